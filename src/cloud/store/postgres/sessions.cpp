// User and domain sessions. Now is the process clock, read when the statement is built. Refresh
// tokens are kept as their SHA-256 (hex): the table never holds a usable token.
#include "cloud/store/postgres/pgcustomtypes/arrays.h"
#include "cloud/store/postgres/store.h"

namespace zc::store {

namespace {

// Insert-or-update on the client and user in one statement: a sign-in whose row another sign-in
// of the same client is inserting at the same moment waits for it and then writes over it, where
// an update followed by an insert would collide with it (not every sign-in holds the user's
// sessions first). A login onto a row whose session has ended starts a new session there; onto a
// live one it keeps its start (two windows of one client share a session), unless this login's
// tokens date from before it (another instance whose clock is behind), so that they pass too. A
// live session from before starts were kept keeps none.
const pg::Statement kUpsertSession(
    "INSERT INTO user_session AS s (client_id, client_type, refresh_token, user_id, expires_at, ip, started_at) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7) "
    "ON CONFLICT (client_id, user_id) DO UPDATE SET client_type = EXCLUDED.client_type, "
    "refresh_token = EXCLUDED.refresh_token, expires_at = EXCLUDED.expires_at, ip = EXCLUDED.ip, "
    "started_at = CASE WHEN s.expires_at <= $8 THEN EXCLUDED.started_at "
    "WHEN s.started_at IS NULL THEN NULL ELSE LEAST(s.started_at, EXCLUDED.started_at) END");
// A login's session is written only while the user's password is still the one the login checked
// (the change time it read with the user): the user's row is held first, as a password change holds
// it from its read of the stored password to its commit. A change that held the row first has
// committed when the lock is granted, and the time read then is its own, so the session is not
// written; one that comes after waits for the login's commit and ends the session with the others.
const pg::Statement kLockUserPasswordUnchanged(
    "SELECT zn_change_time = $2 FROM users WHERE id = $1 FOR NO KEY UPDATE");
// A renewal goes on with its session; its tokens are dated from the session's start at the
// earliest, as a login's onto a live session. It holds the session's row before it reads the
// clock it compares the expiry with (kLockSession): an end of the session (a logout, a password
// change, a block) that reached the row first has committed by then, and the expiry it wrote is
// not later than that reading, so the renewal is refused; one that comes after waits for the
// renewal and ends the renewed session.
const pg::Statement kLockSession(
    "SELECT id FROM user_session WHERE client_id = $1 AND user_id = $2 FOR NO KEY UPDATE");
const pg::Statement kUpdateSession(
    "UPDATE user_session SET refresh_token = $1, expires_at = $2, "
    "started_at = CASE WHEN started_at IS NULL THEN NULL ELSE LEAST(started_at, $7) END "
    "WHERE client_id = $3 AND user_id = $4 AND refresh_token = $5 AND expires_at > $6");
const pg::Statement kMarkSessionExpired("UPDATE user_session SET expires_at = $1 WHERE client_id = $2 AND user_id = $3");
const pg::Statement kMarkAllSessionsExpired("UPDATE user_session SET expires_at = $1 WHERE user_id = ANY($2)");
const pg::Statement kDeleteSessionsByUser("DELETE FROM user_session WHERE user_id = $1");
const pg::Statement kDeleteSessionByUserIdAndSessionIds(
    "DELETE FROM user_session WHERE user_id = $1 AND id = ANY($2) AND expires_at > $3");
const pg::Statement kGetSession("SELECT * FROM user_session WHERE user_id = $1 AND client_id = $2");
const pg::Statement kGetActiveSessionByClient(
    "SELECT * FROM user_session WHERE client_id = $1 AND user_id = $2 AND expires_at > $3");
const pg::Statement kGetSessionsByUserIdAndSessionId(
    "SELECT * FROM user_session WHERE user_id = $1 AND id = ANY($2) AND expires_at > $3");
const pg::Statement kLockUserSessions("SELECT id FROM users WHERE id = $1 FOR NO KEY UPDATE");
const pg::Statement kListActiveSessionsByUser("SELECT * FROM user_session WHERE user_id = $1 AND expires_at >= $2");
constexpr std::string_view kListSessionsByUser =
    "SELECT {SELECT_COLUMNS} FROM user_session WHERE user_id = $1 AND expires_at >= $2";
const pg::Statement kGetSessionsByUserIDs("SELECT * FROM user_session WHERE user_id = ANY($1) AND expires_at >= $2");
const pg::Statement kGetUserSessionIPsByUserIDs(
    "SELECT user_id, array_agg(ip ORDER BY expires_at DESC) AS ips FROM user_session "
    "WHERE user_id = ANY($1) AND expires_at >= $2 GROUP BY user_id");
const pg::Statement kIsExistSessionsForUser("SELECT EXISTS (SELECT 1 FROM user_session WHERE user_id = $1)");
// Insert-or-update on the client and domain: a write that meets another one making the same row
// waits for it and then writes its expiry over it, where an update followed by an insert would
// collide with it. (A device's sign-in, its one caller, also updates the device's row first.)
const pg::Statement kUpsertDomainSession(
    "INSERT INTO domain_session (client_id, domain_id, expires_at) VALUES ($1, $2, $3) "
    "ON CONFLICT (client_id, domain_id) DO UPDATE SET expires_at = EXCLUDED.expires_at");
const pg::Statement kIsExistDomainSessionExist(
    "SELECT EXISTS (SELECT 1 FROM domain_session WHERE domain_id = $1 AND client_id = $2)");
const pg::Statement kDeleteDomainSession("DELETE FROM domain_session WHERE domain_id = $1");

struct userIPs {
  int64_t UserID = 0;
  pgcustomtypes::StringArray IPs;
};

}  // namespace

}  // namespace zc::store

template <>
struct zc::pg::Columns<zc::store::userIPs> {
  using T = zc::store::userIPs;
  static constexpr auto fields = zc::Fields(Col("user_id", &T::UserID), Col("ips", &T::IPs));
};

namespace zc::store {

Error Store::UpsertSession(model::DBContext& ctx, const model::UserSession& s) {
  return exec(ctx, kUpsertSession, s.ClientID, s.ClientType, pg::TokenHash(s.RefreshToken), s.UserID, s.ExpiresAt,
              s.IP, s.StartedAt, ProcessNow());
}

Result<bool> Store::UpsertSessionOfPassword(model::DBContext& ctx, const model::UserSession& s,
                                            model::Time passwordChangedAt) {
  bool written = false;
  Error err = doInTxWithConn(ctx, [&](const pg::Runner& r) -> Error {
    auto unchanged = r.Get<bool>(kLockUserPasswordUnchanged, s.UserID, passwordChangedAt);
    if (!unchanged) {
      if (IsPGNoRowsErr(unchanged.error())) return Error();  // no such user: no session
      return unchanged.error();
    }
    if (!*unchanged) return Error();
    auto done = r.Exec(kUpsertSession, s.ClientID, s.ClientType, pg::TokenHash(s.RefreshToken), s.UserID, s.ExpiresAt,
                       s.IP, s.StartedAt, ProcessNow());
    if (!done) return done.error();
    written = true;
    return Error();
  });
  if (err) return Fail(err);
  return written;
}

Result<int64_t> Store::UpdateSession(model::DBContext& ctx, const model::UserSession& s) {
  int64_t n = 0;
  Error err = doInTxWithConn(ctx, [&](const pg::Runner& r) -> Error {
    if (auto locked = r.Exec(kLockSession, s.ClientID, s.UserID); !locked) return locked.error();
    // Now, once the row is held: not before an end of the session that held it.
    const model::Time now = ProcessNow();
    auto changed = r.Exec(kUpdateSession, pg::TokenHash(s.RefreshToken), s.ExpiresAt, s.ClientID, s.UserID,
                          pg::TokenHash(s.OldRefreshToken), now, s.StartedAt);
    if (!changed) return changed.error();
    n = *changed;
    return Error();
  });
  if (err) return Fail(err);
  return n;
}

Error Store::MarkSessionExpired(model::DBContext& ctx, const std::string& clientID, int64_t userID) {
  return exec(ctx, kMarkSessionExpired, ProcessNow(), clientID, userID);
}

Error Store::MarkAllSessionsExpired(model::DBContext& ctx, const std::vector<int64_t>& userIDs) {
  return exec(ctx, kMarkAllSessionsExpired, ProcessNow(), pg::In(userIDs));
}

Error Store::DeleteSessionsByUser(model::DBContext& ctx, const model::User& user) {
  return exec(ctx, kDeleteSessionsByUser, user.ID);
}

Error Store::DeleteSessionByUserIdAndSessionIds(model::DBContext& ctx, int64_t userID,
                                                const std::vector<int64_t>& ids) {
  return exec(ctx, kDeleteSessionByUserIdAndSessionIds, userID, pg::In(ids), ProcessNow());
}

Result<model::UserSession> Store::GetSession(model::DBContext& ctx, int64_t userID, const std::string& clientID) {
  return getOne<model::UserSession>(ctx, kGetSession, userID, clientID);
}

Result<model::UserSession> Store::GetActiveSessionByClient(model::DBContext& ctx, const std::string& clientID,
                                                           int64_t userID) {
  return getOne<model::UserSession>(ctx, kGetActiveSessionByClient, clientID, userID, ProcessNow());
}

Result<std::vector<model::UserSession>> Store::GetSessionsByUserIdAndSessionId(model::DBContext& ctx, int64_t userID,
                                                                               const std::vector<int64_t>& ids) {
  return selectAll<model::UserSession>(ctx, kGetSessionsByUserIdAndSessionId, userID, pg::In(ids), ProcessNow());
}

Result<std::vector<model::UserSession>> Store::ListActiveSessionsByUser(model::DBContext& ctx,
                                                                        const model::User& user) {
  return selectAll<model::UserSession>(ctx, kListActiveSessionsByUser, user.ID, ProcessNow());
}

Error Store::LockUserSessions(model::DBContext& ctx, int64_t userID) { return exec(ctx, kLockUserSessions, userID); }

Result<model::UserSessionsPage> Store::ListSessionsByUser(model::DBContext& ctx, const model::User& user,
                                                          const util::ListPageParams& page) {
  std::vector<model::UserSession> rows;
  int64_t total = 0;
  auto err = doWithConn(ctx, [&](const pg::Runner& r) {
    return pageQuery(r, kListSessionsByUser, "ORDER BY id DESC", page, total, rows,
                     pg::MakeArgs(user.ID, ProcessNow()));
  });
  if (err) return Fail(err);
  model::UserSessionsPage out;
  out.Total = total;
  out.Count = static_cast<int>(rows.size());
  for (auto& s : rows) out.Sessions.push_back(std::make_shared<model::UserSession>(std::move(s)));
  return out;
}

Result<std::vector<model::UserSession>> Store::GetSessionsByUserIDs(model::DBContext& ctx,
                                                                    const std::vector<int64_t>& userIDs) {
  return selectAll<model::UserSession>(ctx, kGetSessionsByUserIDs, pg::In(userIDs), ProcessNow());
}

Result<std::map<int64_t, std::vector<std::string>>> Store::GetUserSessionIPsByUserIDs(
    model::DBContext& ctx, const std::vector<int64_t>& userIDs) {
  std::map<int64_t, std::vector<std::string>> out;
  if (userIDs.empty()) return out;
  auto rows = selectAll<userIPs>(ctx, kGetUserSessionIPsByUserIDs, pg::In(userIDs), ProcessNow());
  if (!rows) return Fail(rows.error());
  for (auto& row : *rows) out[row.UserID] = row.IPs.list.value_or(std::vector<std::string>{});
  return out;
}

Result<bool> Store::IsExistSessionsForUser(model::DBContext& ctx, int64_t userID) {
  return getOne<bool>(ctx, kIsExistSessionsForUser, userID);
}

Error Store::UpsertDomainSession(model::DBContext& ctx, const model::DomainSession& s) {
  return exec(ctx, kUpsertDomainSession, s.ClientID, s.DomainID, s.ExpiresAt);
}

Result<bool> Store::IsExistDomainSessionExist(model::DBContext& ctx, int64_t domainID, const std::string& clientID) {
  return getOne<bool>(ctx, kIsExistDomainSessionExist, domainID, clientID);
}

Error Store::DeleteDomainSession(model::DBContext& ctx, int64_t domainID) {
  return exec(ctx, kDeleteDomainSession, domainID);
}

}  // namespace zc::store
