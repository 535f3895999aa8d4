// Push-device registrations (user_device), and the display name of a hosted VMS container.
#include <fmt/format.h>

#include "cloud/store/postgres/shared_statements.h"
#include "cloud/store/postgres/store.h"
#include "common/pg/insert.h"

namespace zc::store {

namespace {

// history_time is not among the written columns, so an insert leaves it to the table. The lists
// and lookups below take a row as live while it is NULL. The id stands in the separate second
// list, not with the values written.
const pg::Insert<model::UserDevice> kInsertDevice(
    "user_device",
    {"user_id", "domain_id", "device_type", "device_token", "create_time", "server_name", "locale",
     "mobile_app_server_id", "sandbox", "bundle_id", "snooze_until", "snooze_from", "snooze_to", "timezone",
     "message_type"},
    {"id"});
// The key is the domain and the token, without the user, so the registration is refreshed
// whichever user it names.
const pg::Statement kUpdateCreateTime(
    "UPDATE user_device SET create_time = $3, timezone = $4 WHERE domain_id = $1 AND device_token = $2");
// Active: live, with a bundle id that is not empty (NULL does not count).
const std::string kActive = "ud.history_time IS NULL AND ud.bundle_id <> ''";
// kActive is joined in while this object is initialised, so it must stay defined above the
// statements that use it: namespace-scope objects of one source are initialised in the order of
// their definition. It also fixes the alias ud for the table.
const pg::Statement kListActiveByUser("SELECT ud.* FROM user_device ud WHERE ud.user_id = $1 AND " + kActive);
const pg::Statement kListActiveByUserAndDomain(
    "SELECT ud.* FROM user_device ud WHERE ud.user_id = $1 AND ud.domain_id = $2 AND " + kActive);
// The domain's own registrations, and every registration of the users with a direct policy there
// of a policy in force at $2 (one that has ended grants nothing, though its direct policies stay
// until the expired grants' job removes them).
const pg::Statement kListByDomain(
    "SELECT ud.* FROM user_device ud WHERE " + kActive +
    " AND (ud.domain_id = $1 OR ud.user_id IN (SELECT dp.user_id FROM direct_policies dp "
    "JOIN policies p ON p.id = dp.policy_id WHERE dp.domain_id = $1 "
    "AND p.from_time <= $2 AND (p.to_time IS NULL OR p.to_time > $2)))");
const pg::Statement kGetByUserTokenAndType(
    "SELECT * FROM user_device WHERE user_id = $1 AND device_token = $2 AND device_type = $3 AND domain_id = $4 "
    "AND history_time IS NULL LIMIT 1");
// Here the device type is $2 and the token $3, the reverse of kGetByUserTokenAndType. Both are
// text, so swapped arguments would still compile and run, and simply match the wrong columns.
const pg::Statement kGetByDomainTokenAndType(
    "SELECT * FROM user_device WHERE domain_id = $1 AND device_type = $2 AND device_token = $3 "
    "AND history_time IS NULL LIMIT 1");
const pg::Statement kGetByToken(
    "SELECT * FROM user_device WHERE device_token = $1 AND domain_id = $2 AND history_time IS NULL LIMIT 1");
// A deletion keeps the row and stamps history_time, after which the lists and lookups above, which
// ask for NULL there, no longer return it.
const pg::Statement kDeleteUserDevice(
    "UPDATE user_device SET history_time = $4 WHERE user_id = $1 AND domain_id = $2 AND device_token = $3");
// The token alone is the key, so its registrations are ended under whichever user and domain they
// stand.
const pg::Statement kDeleteByToken("UPDATE user_device SET history_time = $2 WHERE device_token = $1");
// The test on history_time limits the update to live rows: a registration that ended earlier keeps
// the time of its own end.
const pg::Statement kDeleteAllForDomain(
    "UPDATE user_device SET history_time = $3 WHERE user_id = $1 AND domain_id = $2 AND history_time IS NULL");
const pg::Statement kDeleteAll("UPDATE user_device SET history_time = $2 WHERE user_id = $1 AND history_time IS NULL");
// The new value comes first here and the key second, unlike the other updates, whose keys start at
// $1.
const pg::Statement kSetSnooze("UPDATE user_device SET snooze_until = $1 WHERE device_token = $2");
const pg::Statement kNodeFriendlyName("SELECT c.name FROM containers c WHERE c.vms_node_name = $1 LIMIT 1");

}  // namespace

Error Store::Save(model::DBContext& ctx, model::UserDevice& device) const {
  // The insert needs a runner rather than a context, so doWithConn supplies one for the length of
  // the callback. The lambda holds the device by reference, which lets the insert work on the
  // caller's own record.
  return doWithConn(ctx, [&](const pg::Runner& r) { return kInsertDevice.One(r, device); });
}

Error Store::UpdateCreateTime(model::DBContext& ctx, const model::UserDevice& device) const {
  return exec(ctx, kUpdateCreateTime, device.DomainID, device.DeviceToken, device.CreateTime,
                     device.Timezone);
}

Result<std::vector<model::UserDevice>> Store::ListActiveByUser(model::DBContext& ctx, const model::User& user) const {
  return selectAll<model::UserDevice>(ctx, kListActiveByUser, user.ID);
}

Result<std::vector<model::UserDevice>> Store::ListActiveDevicesByUserIDAndDomainID(
    model::DBContext& ctx, int64_t userID, const model::Domain& domain) const {
  return selectAll<model::UserDevice>(ctx, kListActiveByUserAndDomain, userID, domain.ID);
}

Result<std::vector<model::UserDevice>> Store::ListDevicesByDomain(model::DBContext& ctx, int64_t domainID) const {
  // One reading of the host clock serves both ends of the policy range. The start is inclusive and
  // the end exclusive: a policy from 10:00 to 11:00 counts at 10:00 and no longer at 11:00.
  return selectAll<model::UserDevice>(ctx, kListByDomain, domainID, HostNow());
}

Error Store::LockPushRegistrations(model::DBContext& ctx, int64_t domainID) {
  // The key carries the domain's id, for example "pushRegistrations:42", so work on different
  // domains does not wait for each other. The lock is advisory and lasts until the transaction
  // ends: it holds back only callers that take the same key, and it must be taken before the reads
  // it is meant to protect.
  return exec(ctx, sql::kAdvisoryXactLock, fmt::format("pushRegistrations:{}", domainID));
}

Result<model::UserDevice> Store::GetByUserTokenAndType(model::DBContext& ctx, const model::User& user,
                                                             const std::string& deviceType, const std::string& token,
                                                             const model::Domain& domain) const {
  return getOne<model::UserDevice>(ctx, kGetByUserTokenAndType, user.ID, token, deviceType, domain.ID);
}

Result<model::UserDevice> Store::GetByDomainTokenAndType(model::DBContext& ctx, const model::Domain& domain,
                                                               const std::string& deviceType,
                                                               const std::string& token) const {
  return getOne<model::UserDevice>(ctx, kGetByDomainTokenAndType, domain.ID, deviceType, token);
}

Result<model::UserDevice> Store::GetDeviceByToken(model::DBContext& ctx, const std::string& token,
                                                        const model::Domain& domain) const {
  return getOne<model::UserDevice>(ctx, kGetByToken, token, domain.ID);
}

Error Store::DeleteUserDevice(model::DBContext& ctx, int64_t domainID, int64_t userID, const std::string& token) const {
  // The method takes the domain before the user, while the statement wants the user as $1 and the
  // domain as $2. Both are int64_t, so the compiler would not notice a swap.
  return exec(ctx, kDeleteUserDevice, userID, domainID, token, ProcessNow());
}

Error Store::DeleteUserDeviceByToken(model::DBContext& ctx, const std::string& token) const {
  return exec(ctx, kDeleteByToken, token, ProcessNow());
}

Error Store::DeleteAllUserDevicesForDomain(model::DBContext& ctx, int64_t domainID, int64_t userID) const {
  // The ids change places here too: the user is $1 and the domain $2.
  return exec(ctx, kDeleteAllForDomain, userID, domainID, ProcessNow());
}

Error Store::DeleteAllUserDevices(model::DBContext& ctx, int64_t userID) const {
  return exec(ctx, kDeleteAll, userID, ProcessNow());
}

Error Store::SetSnoozeUserDevice(model::DBContext& ctx, const std::optional<Time>& until, const std::string& token) const {
  return exec(ctx, kSetSnooze, until, token);
}

Result<std::string> Store::GetNodeFriendlyName(model::DBContext& ctx, const std::string& vmsNodeName) const {
  return getOne<std::string>(ctx, kNodeFriendlyName, vmsNodeName);
}

}  // namespace zc::store
