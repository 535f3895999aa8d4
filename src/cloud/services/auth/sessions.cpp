// User sessions: one live session per client and user, holding the current refresh token.
#include <atomic>

#include <fmt/format.h>

#include "cloud/errors/apperror.h"
#include "cloud/errors/store.h"
#include "cloud/model/queue_subjects.h"
#include "cloud/services/auth/clientid.h"
#include "cloud/services/auth/service.h"
#include "cloud/store/postgres/store.h"
#include "cloud/util/errors.h"
#include "cloud/util/errorsutil/errorsutil.h"
#include "cloud/util/metrics/backend_metrics.h"
#include "cloud/util/text.h"
#include "common/json/codec.h"
#include "common/pg/secrets.h"
#include "common/jwt/jwt.h"

namespace zc::services::auth {
namespace {

struct EndedSessions {
  std::vector<EndedSession> Sessions;
};

}  // namespace
}  // namespace zc::services::auth

template <>
struct zc::json::Describe<zc::services::auth::EndedSession> {
  using T = zc::services::auth::EndedSession;
  static constexpr auto fields = zc::Fields(Field("clientID", &T::ClientID), Field("userID", &T::UserID));
};
template <>
struct zc::json::Describe<zc::services::auth::EndedSessions> {
  using T = zc::services::auth::EndedSessions;
  static constexpr auto fields = zc::Fields(Field("sessions", &T::Sessions));
};

namespace zc::services::auth {

namespace {

// An announcement stays well below the queue's largest message (a client id is at most a
// token's length); more sessions go out in several.
constexpr size_t kAnnouncementBytes = 64 * 1024;

// Names each after-commit announcement apart: a transaction that ends sessions twice sends both.
std::atomic<uint64_t> announcements{0};

// The password a login checked is no longer the user's: it is refused as a wrong one.
Error PasswordChangedSinceTheLogin() {
  return apperror::NewUnauthenticatedError("error.wrong.password", "wrong password",
                                           NewError("the password changed after the login checked it"))
      .Err();
}

Error SessionIsInactive() {
  return apperror::NewUnauthenticatedError("error.session.is.inactive", "session is inactive").Err();
}

// When a user token was issued. The creation time is back-dated by the configured delta, as
// "iat" is. A token without one (none of this system's user tokens) is dated by the end of the
// second its "iat" names.
Result<model::Time> IssuedAt(const model::ZarnexRerozClaims& claims) {
  if (!claims.CreatedAt.IsZero()) return claims.CreatedAt;
  return model::Time::FromUnix(claims.IssuedAt, model::Time::kNanosPerSecond);
}

// nil when the token dates from the session's start or later; a session from before starts
// were kept dates no token.
Error CheckIssuedSinceSessionStart(const model::ZarnexRerozClaims& claims, const std::optional<model::Time>& start) {
  if (!start) return {};
  auto issued = IssuedAt(claims);
  if (!issued) return issued.error();
  if (*issued >= *start) return {};
  return SessionIsInactive();
}

}  // namespace

Error CheckClientID(std::string_view clientID) {
  // Its length is the token's business; the text is the store's ("client id holds a NUL byte",
  // "client id is not valid UTF-8").
  Error bad = util::CheckText("client id", clientID, std::string_view::npos);
  if (!bad) return {};
  return apperror::NewValidationError("error.bad.request", bad.Message()).Err();
}

Error CheckSessionsLimit(const std::vector<model::UserSession>& sessions, const model::User& user,
                         std::string_view clientType, const std::function<Result<int64_t>()>& groupLimit) {
  int64_t count = 0;
  for (const auto& s : sessions) {
    if (s.ClientType == clientType) ++count;
  }
  if (auto own = user.GetSessionCountByClientType(clientType)) {
    if (*own > 0 && count >= *own) return apperror::ErrNumberOfConnectionUserSessionsExceeded();
    return {};
  }
  auto group = groupLimit();
  if (!group) return group.error();
  if (*group > 0 && count >= *group) return apperror::ErrNumberOfUserSessionsInGroupExceeded();
  return {};
}

std::string Service::SessionMemoKey(std::string_view clientID, int64_t userID) {
  // Client ids never hold the unit separator, so ("a7", 15) and ("a71", 5) stay apart.
  std::string key(clientID);
  key += '\x1f';
  key += std::to_string(userID);
  return key;
}

Result<model::UserSession> Service::newUserSession(const std::string& refreshToken, const std::string& clientAddr) {
  auto claims = parseToken(refreshToken, settings_.RefreshTokenSecret);
  if (!claims) return Fail(claims.error());
  if (auto err = CheckClientID(claims->ClientID)) return Fail(err);
  if (metrics_) metrics_->CountUserSessionCreated();
  model::UserSession s;
  s.IP = clientAddr;
  s.ClientID = claims->ClientID;
  s.ClientType = claims->ClientType.empty() ? "web" : claims->ClientType;
  s.RefreshToken = refreshToken;
  s.UserID = claims->UserID;
  auto exp = model::Time::FromUnix(claims->ExpiresAt);
  if (!exp) return Fail(exp.error());
  s.ExpiresAt = *exp;
  // As the store keeps it (whole microseconds, rounded down), so that the tokens of this very
  // login, issued at this instant, are never dated before it.
  auto issued = IssuedAt(*claims);
  if (!issued) return Fail(issued.error());
  s.StartedAt = issued->Truncate(std::chrono::microseconds(1));
  return s;
}

Result<model::UserSession> Service::createSession(model::DBContext& ctx, const std::string& refreshToken,
                                                  const std::string& clientAddr, model::Time passwordChangedAt) {
  auto s = newUserSession(refreshToken, clientAddr);
  if (!s) return Fail(Errorf("error creating new session: {}", s.error()));
  if (passwordChangedAt.IsZero()) {
    // A user record not read from the store (none of the logins' own) carries no change time.
    if (auto err = store_->UpsertSession(ctx, *s)) return Fail(Errorf("error upserting session: {}", err));
  } else {
    // A change of the password ends every session of the user: a login that checked the password
    // before the change and writes its session after it gets none, as a login after it would.
    auto written = store_->UpsertSessionOfPassword(ctx, *s, passwordChangedAt);
    if (!written) return Fail(Errorf("error upserting session: {}", written.error()));
    if (!*written) return Fail(PasswordChangedSinceTheLogin());
  }
  // A start remembered here may be that of a session which ran out and has just been replaced.
  memo_->Delete(SessionMemoKey(s->ClientID, s->UserID));
  return s;
}

Error Service::ReplaceSession(model::DBContext& ctx, const model::UserSession& session) {
  auto n = store_->UpdateSession(ctx, session);
  if (!n) return n.error();
  if (*n == 0) return util::ErrNoSuchSession();
  memo_->Delete(SessionMemoKey(session.ClientID, session.UserID));  // its start may be earlier now
  return {};
}

Result<std::optional<model::Time>> Service::readSessionStart(model::DBContext& ctx, const std::string& clientID,
                                                             int64_t userID) {
  auto s = store_->GetActiveSessionByClient(ctx, clientID, userID);
  if (s) return s->StartedAt;
  if (Is(s.error(), store::ErrEntryNotFound())) return Fail(SessionIsInactive());
  return Fail(s.error());
}

Error Service::CheckSessionIsActive(model::DBContext& ctx, const model::ZarnexRerozClaims& claims) {
  if (auto err = CheckClientID(claims.ClientID)) return err;
  auto [start, err] = memo_->Memoize(
      SessionMemoKey(claims.ClientID, claims.UserID), [&]() -> std::pair<std::optional<model::Time>, Error> {
        auto read = readSessionStart(ctx, claims.ClientID, claims.UserID);
        if (!read) return {std::nullopt, read.error()};
        return {*read, Error()};
      });
  if (err) return err;
  return CheckIssuedSinceSessionStart(claims, start);
}

Error Service::CheckRefreshTokenIsCurrent(model::DBContext& ctx, const model::ZarnexRerozClaims& claims,
                                          std::string_view refreshToken) {
  if (auto err = CheckClientID(claims.ClientID)) return err;
  auto s = store_->GetActiveSessionByClient(ctx, claims.ClientID, claims.UserID);
  if (!s) {
    if (Is(s.error(), store::ErrEntryNotFound())) return SessionIsInactive();
    return s.error();
  }
  // The session keeps its refresh token as a digest.
  if (s->RefreshToken != pg::TokenHash(refreshToken)) {
    return apperror::NewUnauthenticatedError("error.not.authenticated", "not authenticated").Err();
  }
  return {};
}

Error Service::CheckSessionIsActiveInStore(model::DBContext& ctx, const model::ZarnexRerozClaims& claims) {
  if (auto err = CheckClientID(claims.ClientID)) return err;
  auto start = readSessionStart(ctx, claims.ClientID, claims.UserID);
  if (!start) {
    memo_->Delete(SessionMemoKey(claims.ClientID, claims.UserID));
    return start.error();
  }
  return CheckIssuedSinceSessionStart(claims, *start);
}

Error Service::CheckIssuedSincePasswordChange(const model::ZarnexRerozClaims& claims, const model::User& user) const {
  auto issued = IssuedAt(claims);
  if (!issued) return issued.error();
  if (*issued + settings_.AccessTokenCurrentTimeDelta >= user.ZNChangeTime) return {};
  return SessionIsInactive();
}

std::string EndedSessionsJSON(const std::vector<EndedSession>& sessions) {
  return json::Marshal(EndedSessions{sessions});
}

Result<std::vector<EndedSession>> ReadEndedSessions(std::string_view eventJSON) {
  EndedSessions read;
  if (auto err = json::UnmarshalInto(eventJSON, read)) return Fail(Errorf("cannot parse ended sessions: {}", err));
  return std::move(read.Sessions);
}

void Service::AnnounceEndedSessions(AnnouncementPublisher publish) { announce_ = std::move(publish); }

void Service::ForgetEndedSessions(const std::vector<EndedSession>& sessions) {
  for (const auto& s : sessions) memo_->Delete(SessionMemoKey(s.ClientID, s.UserID));
}

void Service::endedSessions(model::DBContext& ctx, std::vector<EndedSession> sessions) {
  ForgetEndedSessions(sessions);
  if (!announce_ || sessions.empty()) return;
  std::vector<std::vector<EndedSession>> parts(1);
  size_t bytes = 0;
  for (auto& s : sessions) {
    const size_t size = s.ClientID.size() + 64;
    if (!parts.back().empty() && bytes + size > kAnnouncementBytes) {
      parts.emplace_back();
      bytes = 0;
    }
    bytes += size;
    parts.back().push_back(std::move(s));
  }
  // After the commit only: a process that checked the session in between would find it still
  // live and remember it again.
  ctx.AddAfterCommitFunc(fmt::format("sessionsEnded{}", ++announcements),
                         [publish = announce_, on = ctx.GetContext(), log = ctx.Log(), parts = std::move(parts)] {
                           for (const auto& part : parts) {
                             if (auto err = publish(on, service::queue::kUserSessionsEndedSubject,
                                                    EndedSessionsJSON(part))) {
                               log.WithError(err).Error("failed announce the ended sessions");
                             }
                           }
                         });
}

Error Service::FinishSession(model::DBContext& ctx, const std::string& clientID, int64_t userID) {
  if (auto err = CheckClientID(clientID)) return err;
  if (auto err = store_->MarkSessionExpired(ctx, clientID, userID)) {
    return Errorf("failed mark session as expired: {}", err);
  }
  endedSessions(ctx, {{.ClientID = clientID, .UserID = userID}});
  return {};
}

namespace {

std::vector<EndedSession> Ended(const std::vector<model::UserSession>& sessions) {
  std::vector<EndedSession> out;
  out.reserve(sessions.size());
  for (const auto& s : sessions) out.push_back({.ClientID = s.ClientID, .UserID = s.UserID});
  return out;
}

}  // namespace

Error Service::FinishAllSessions(model::DBContext& ctx, const std::vector<int64_t>& userIDs) {
  if (userIDs.empty()) return {};
  auto sessions = store_->GetSessionsByUserIDs(ctx, userIDs);
  if (!sessions) return Errorf("failed get user sessions: {}", sessions.error());
  if (auto err = store_->MarkAllSessionsExpired(ctx, userIDs)) {
    return Errorf("failed mark user sessions as expired: {}", err);
  }
  endedSessions(ctx, Ended(*sessions));
  return {};
}

Error Service::DeleteUserSpecificSessions(model::DBContext& ctx, const model::User& user,
                                          const std::vector<int64_t>& ids) {
  if (ids.empty()) return {};
  auto sessions = store_->GetSessionsByUserIdAndSessionId(ctx, user.ID, ids);
  if (!sessions) return errorsutil::WrapErr("failed get session with err", sessions.error());
  if (auto err = store_->DeleteSessionByUserIdAndSessionIds(ctx, user.ID, ids)) {
    return errorsutil::WrapErr("failed delete session", err);
  }
  endedSessions(ctx, Ended(*sessions));
  return {};
}

Result<std::vector<model::UserSession>> Service::ListActiveSessionsByUser(model::DBContext& ctx,
                                                                          const model::User& user) {
  return store_->ListActiveSessionsByUser(ctx, user);
}

Error Service::LockUserSessions(model::DBContext& ctx, int64_t userID) { return store_->LockUserSessions(ctx, userID); }

}  // namespace zc::services::auth
