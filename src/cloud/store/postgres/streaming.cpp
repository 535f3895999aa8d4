// Streaming keys of users.
#include "cloud/store/postgres/store.h"
#include "common/pg/insert.h"

namespace zc::store {

namespace {

using model::streaming::Info;

// A row with history_time set counts as deleted, so the reads here ask for NULL. There is no ORDER
// BY: the order of the keys is up to the database.
const pg::Statement kListStreamingInfo("SELECT * FROM streaming_info WHERE user_id = $1 AND history_time IS NULL");
const pg::Statement kGetStreamingInfo(
    "SELECT * FROM streaming_info WHERE user_id = $1 AND key = $2 AND history_time IS NULL");
const pg::Statement kGetStreamingInfoByKey("SELECT * FROM streaming_info WHERE key = $1 AND history_time IS NULL");
// Joined to the owner so that the live key of a deleted or blocked user finds no row. Selecting
// s.* keeps the columns of users, which has an id and a history_time too, out of the Info.
const pg::Statement kGetAdmissibleStreamingInfoByKey(
    "SELECT s.* FROM streaming_info s JOIN users u ON u.id = s.user_id "
    "WHERE s.key = $1 AND s.history_time IS NULL AND u.history_time IS NULL AND NOT u.is_blocked");
const pg::Insert<Info> kInsertStreamingInfo("streaming_info", {"key", "name", "user_id", "create_time"}, {"id"});
// Both select by key alone: the streaming service checks the caller's own live key first.
const pg::Statement kDeleteStreamingInfo("UPDATE streaming_info SET history_time = $2 WHERE key = $1");
const pg::Statement kChangeStreamingName("UPDATE streaming_info SET name = $2 WHERE key = $1");

}  // namespace

Result<std::vector<model::streaming::Info>> Store::ListStreamingInfo(model::DBContext& ctx, int64_t userID) {
  return selectAll<Info>(ctx, kListStreamingInfo, userID);
}

// Both the user and the key must match, so a key held by another user matches no row.
Result<model::streaming::Info> Store::GetStreamingInfo(model::DBContext& ctx, int64_t userID, const std::string& key) {
  return getOne<Info>(ctx, kGetStreamingInfo, userID, key);
}

// Looks at the key's own row only: the key of a blocked user is still found here, while
// GetAdmissibleStreamingInfoByKey leaves it out.
Result<model::streaming::Info> Store::GetStreamingInfoByKey(model::DBContext& ctx, const std::string& key) {
  return getOne<Info>(ctx, kGetStreamingInfoByKey, key);
}

Result<model::streaming::Info> Store::GetAdmissibleStreamingInfoByKey(model::DBContext& ctx, const std::string& key) {
  return getOne<Info>(ctx, kGetAdmissibleStreamingInfoByKey, key);
}

Error Store::InsertStreamingInfo(model::DBContext& ctx, model::streaming::Info& info) {
  return doWithConn(ctx, [&](const pg::Runner& r) { return kInsertStreamingInfo.One(r, info); });
}

// The row is kept and only dated, which takes it out of every read above. The key is $1 and the
// time $2, though the statement names them in the other order.
Error Store::DeleteStreamingInfo(model::DBContext& ctx, const std::string& key) {
  return exec(ctx, kDeleteStreamingInfo, key, ProcessNow());
}

Error Store::ChangeStreamingName(model::DBContext& ctx, const std::string& key, const std::string& name) {
  return exec(ctx, kChangeStreamingName, key, name);
}

}  // namespace zc::store
