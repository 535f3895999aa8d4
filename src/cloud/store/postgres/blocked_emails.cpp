// Addresses to which no mail is sent, and the locale of an address's user.
#include "cloud/store/postgres/store.h"
#include "common/pg/insert.h"

namespace zc::store {

namespace {

// Keeps the addresses that must get no mail in blocked_email, and looks up the locale of the user
// who has a given address. Each method runs one statement through the store's helpers, so the
// calls need no set order.
const pg::Insert<model::BlockedEmail> kInsertBlocked("blocked_email", {"email", "reason", "time_created"}, {"id"});
const pg::Statement kListBlocked("SELECT id, email, time_created, reason FROM blocked_email");
// EXISTS gives one row either way, so an unknown address yields false, not a missing row.
const pg::Statement kIsBlocked("SELECT EXISTS (SELECT 1 FROM blocked_email WHERE email = $1)");
// Lowering both sides lets an address typed in capitals find its user.
const pg::Statement kUserLocale(
    "SELECT u.locale FROM users u WHERE LOWER(u.email) = LOWER($1) AND u.history_time IS NULL LIMIT 1");

}  // namespace

Error Store::SaveBlocked(model::DBContext& ctx, model::BlockedEmail& blocked) const {
  return doWithConn(ctx, [&](const pg::Runner& r) { return kInsertBlocked.One(r, blocked); });
}

Result<std::vector<model::BlockedEmail>> Store::ListAllBlocked(model::DBContext& ctx) const {
  return selectAll<model::BlockedEmail>(ctx, kListBlocked);
}

Result<bool> Store::IsBlockedExists(model::DBContext& ctx, const std::string& email) const {
  return getOne<bool>(ctx, kIsBlocked, email);
}

Result<std::string> Store::GetUserLocaleByEmail(model::DBContext& ctx, const std::string& email) const {
  return getOne<std::string>(ctx, kUserLocale, email);
}

}  // namespace zc::store
