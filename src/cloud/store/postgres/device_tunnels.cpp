// Devices that reach the system through a tunnel of their own, their lists, and their binds to
// customer domains.
#include <fmt/format.h>

#include "cloud/store/postgres/queries.h"
#include "cloud/store/postgres/shared_statements.h"
#include "cloud/store/postgres/store.h"
#include "common/pg/insert.h"

namespace zc::store {

namespace {

// The column list decides what is taken from the record; platform is not in it, so a platform set
// on a new record is not stored by this insert. UpdateDeviceInfo can write it later.
const pg::Insert<model::DeviceTunnel> kInsertTunnelDevice(
    "device_tunnels",
    {"device_id", "name", "domain_id", "brand", "type", "model", "firmware", "login", "password", "create_time",
     "expires_at", "history_time"},
    {"id"});
// A row counts as live while history_time is NULL. Deleting only stamps that column, so a lookup
// that must not see deleted devices has to repeat this test.
const pg::Statement kGetTunnelDeviceByDeviceID(
    "SELECT * FROM device_tunnels WHERE device_id = $1 AND history_time IS NULL");
const pg::Statement kGetTunnelDeviceByInnerDeviceID("SELECT * FROM device_tunnels WHERE id = $1 AND history_time IS NULL");
const pg::Statement kGetTunnelDeviceByDomainID(
    "SELECT * FROM device_tunnels WHERE domain_id = $1 AND history_time IS NULL");
const pg::Statement kListDevicesByType("SELECT * FROM device_tunnels WHERE type = $1 AND history_time IS NULL");
// Type and expiry change in one statement, so no reader sees the new type with the old expiry. A
// NULL expires_at means the device does not expire.
const pg::Statement kSetDeviceNotExpired(
    "UPDATE device_tunnels SET type = $2, expires_at = NULL WHERE id = $1 AND history_time IS NULL");
// The history_time test keeps the first deletion time: marking an already deleted device again
// matches no row.
const pg::Statement kMarkDeviceAsDelete(
    "UPDATE device_tunnels SET history_time = $2 WHERE device_id = ANY($1::text[]) AND history_time IS NULL");
const pg::Statement kMarkDeviceAsDeleteByInnerIDs(
    "UPDATE device_tunnels SET history_time = $2 WHERE id = ANY($1) AND history_time IS NULL");
// Counts the user's live devices whose expiry still lies ahead. A NULL expires_at makes the
// comparison NULL, so devices without an expiry are left out: with expiries of NULL, an hour ago
// and in an hour, the count is 1. The owner is the creator of the device's own domain.
const pg::Statement kGetNotExpireAndNotActiveDevicesCount(R"(
SELECT count(*) FROM device_tunnels dt JOIN domain d ON d.id = dt.domain_id
WHERE dt.history_time IS NULL AND dt.expires_at > $2 AND d.create_user_id = $1)");

const pg::Statement kIsDeviceDomainBindExists(
    "SELECT EXISTS (SELECT 1 FROM domain_device_bind WHERE device_tunnels_id = $1 AND domain_id = $2)");
// FOR UPDATE holds the row until the surrounding transaction ends, so a check made after it stays
// true until then; outside a transaction the lock ends with the statement. The value is true for a
// live device and false for a deleted one, and an unknown id gives no row at all.
const pg::Statement kLockDeviceTunnel("SELECT history_time IS NULL FROM device_tunnels WHERE id = $1 FOR UPDATE");
const pg::Statement kIsDeviceDomainSomeBindExists(
    "SELECT EXISTS (SELECT 1 FROM domain_device_bind WHERE device_tunnels_id = $1)");
const pg::Insert<model::DomainDeviceBind> kSaveDomainDeviceBind(
    "domain_device_bind",
    {"domain_id", "device_tunnels_id", "container_id", "camera_vms_uid", "event_source_uid", "container_device_id"});
const pg::Statement kGetDeviceBindByParams(
    "SELECT * FROM domain_device_bind WHERE device_tunnels_id = $1 AND domain_id = $2 LIMIT 1");
const pg::Statement kListDeviceBindsByDeviceID(
    "SELECT * FROM domain_device_bind WHERE device_tunnels_id = $1 ORDER BY id");
const pg::Statement kDeleteDomainDeviceBind(
    "DELETE FROM domain_device_bind WHERE device_tunnels_id = $1 AND domain_id = $2");
const pg::Statement kDeleteDomainDeviceBindByID("DELETE FROM domain_device_bind WHERE id = $1");
// An empty event source uid is stored as NULL, so "no source" has one form in the table.
const pg::Statement kUpdateDeviceBind("UPDATE domain_device_bind SET event_source_uid = NULLIF($2::text, '') WHERE id = $1");
// Two kinds of domain meet here: dt.domain_id is the device's own, ddb.domain_id the one it is
// bound to. If the device with own domain 10 is bound to domain 20, asking for 10 gives 20.
const pg::Statement kGetBindDomainIDByDeviceDomainID(R"(
SELECT ddb.domain_id FROM domain_device_bind ddb
JOIN device_tunnels dt ON dt.id = ddb.device_tunnels_id
WHERE dt.domain_id = $1 LIMIT 1)");
// The LEFT JOIN keeps a bind even when no device row matches it; device_domain_id is then NULL.
const pg::Statement kGetBindDevicesByDomainIDs(R"(
SELECT ddb.device_tunnels_id AS device_tunnel_id, ddb.domain_id AS bind_domain_id, dt.domain_id AS device_domain_id
FROM domain_device_bind ddb
LEFT JOIN device_tunnels dt ON dt.id = ddb.device_tunnels_id
WHERE ddb.domain_id = ANY($1))");

// Ends inside a WHERE clause on purpose, so that each later condition can be appended as another
// AND. The bind joins are LEFT joins: an unbound device still gives one row, with NULL bind
// columns, while a device with two binds gives two rows.
constexpr std::string_view kDeviceListSelect = R"(
SELECT d.id AS domain_id, dt.id, dt.name, dt.type, dt.create_time, dt.expires_at, dt.device_id, dt.firmware,
       coalesce(d.create_user_id, 0) AS create_user_id, ddb.domain_id AS bind_domain_id, bd.name AS bind_domain_name
FROM domain d
JOIN device_tunnels dt ON dt.domain_id = d.id
LEFT JOIN domain_device_bind ddb ON ddb.device_tunnels_id = dt.id
LEFT JOIN domain bd ON bd.id = ddb.domain_id
WHERE (d.history_time IS NULL))";

// The sort columns of the device lists, by the list's row name.
std::string_view SortColumn(const std::string& rowName) {
  // The result is pasted into the SQL text, since a column name cannot be a parameter. Only these
  // fixed names may therefore come back; an unknown row name gives an empty view, and the list is
  // then left unsorted.
  if (rowName == "device_name") return "dt.name";
  if (rowName == "domain_name") return "bd.name";
  if (rowName == "device_address") return "dt.device_id";
  return {};
}

// Builds a device list: every condition in parentheses of its own, every value a parameter.
class DeviceListQuery {
 public:
  DeviceListQuery() : sql_(kDeviceListSelect) {}

  // The placeholder number is the count of arguments after the push, so the first call returns
  // "$1" and the second "$2". The returned text may be used several times in the query without
  // adding the value again.
  std::string Param(pg::Arg value) {
    args_.push_back(std::move(value));
    return "$" + std::to_string(args_.size());
  }
  void Where(std::string_view condition) {
    // AND binds tighter than OR. Without the parentheses, a condition such as "a OR b" would let
    // rows matching b skip the conditions before it.
    sql_ += "\n  AND (";
    sql_ += condition;
    sql_ += ")";
  }
  // Search, filters and order of the request.
  void Finish(const model::QueryParamsGetVideoDevices& p) {
    if (p.SearchParam) {
      // One parameter serves all three comparisons through {0}. The surrounding percent signs make
      // it a substring match, and the text is escaped first so that the user's own wildcards are
      // meant to match literally; the ESCAPE clause names the backslash for that.
      const std::string like = Param(pg::ToArg("%" + EscapeLike(*p.SearchParam) + "%"));
      Where(fmt::format("dt.name LIKE {0} ESCAPE '\\' OR dt.device_id LIKE {0} ESCAPE '\\' OR bd.name LIKE {0} ESCAPE '\\'",
                        like));
    }
    const auto& f = p.DBFilterParams;
    if (f.DeviceType) Where("dt.type = " + Param(pg::ToArg(*f.DeviceType)));
    // Three cases: unset lists every device, true only bound ones, false only unbound ones. The
    // last works because the LEFT JOIN leaves the bind's domain_id NULL.
    if (f.DomainBound) Where(*f.DomainBound ? "ddb.domain_id IS NOT NULL" : "ddb.domain_id IS NULL");
    // Both date limits are inclusive, and either may be given alone.
    if (f.StartDate) Where("dt.create_time >= " + Param(pg::ToArg(*f.StartDate)));
    if (f.EndDate) Where("dt.create_time <= " + Param(pg::ToArg(*f.EndDate)));
    // ORDER BY closes the statement, so Where must not be called after Finish.
    if (p.SortParams.RowName) {
      const auto column = SortColumn(*p.SortParams.RowName);
      if (!column.empty()) {
        // Only the exact lower-case "desc" sorts downwards; a missing order or any other text
        // sorts upwards.
        const bool desc = p.SortParams.Order && *p.SortParams.Order == "desc";
        // PostgreSQL puts NULLs first when sorting downwards. NULLS LAST keeps unbound devices,
        // which have no bd.name, at the end in both directions.
        sql_ += fmt::format("\nORDER BY {} {} NULLS LAST", column, desc ? "DESC" : "ASC");
      }
    }
  }

  Result<std::vector<model::ListUserDevice>> Run(const Store& s, model::DBContext& ctx) const {
    std::vector<model::ListUserDevice> out;
    auto err = s.doWithConn(ctx, [&](const pg::Runner& r) {
      // The text differs with the filters chosen, so it is run as a dynamic statement rather than
      // one of the constants above. args_ must hold exactly the values that Param numbered, in
      // that order.
      auto rs = r.Query(pg::Statement::Dynamic(sql_), args_);
      return rs ? pg::ScanAll(*rs, out) : rs.error();
    });
    if (err) return Fail(err);
    return out;
  }

 private:
  std::string sql_;
  pg::Args args_;
};

}  // namespace

Error Store::CreateTunnelDevice(model::DBContext& ctx, model::DeviceTunnel& d) {
  return doWithConn(ctx, [&](const pg::Runner& r) { return kInsertTunnelDevice.One(r, d); });
}

Result<model::DeviceTunnel> Store::GetTunnelDeviceByDeviceID(model::DBContext& ctx, const std::string& deviceID) {
  return getOne<model::DeviceTunnel>(ctx, kGetTunnelDeviceByDeviceID, deviceID);
}

Result<model::DeviceTunnel> Store::GetTunnelDeviceByInnerDeviceID(model::DBContext& ctx, int64_t id) {
  return getOne<model::DeviceTunnel>(ctx, kGetTunnelDeviceByInnerDeviceID, id);
}

Result<model::DeviceTunnel> Store::GetTunnelDeviceByDomainID(model::DBContext& ctx, int64_t domainID) {
  return getOne<model::DeviceTunnel>(ctx, kGetTunnelDeviceByDomainID, domainID);
}

Result<std::vector<model::DeviceTunnel>> Store::ListDevicesByType(model::DBContext& ctx, const std::string& type) {
  return selectAll<model::DeviceTunnel>(ctx, kListDevicesByType, type);
}

Error Store::SetDeviceNotExpired(model::DBContext& ctx, int64_t id, const std::string& type) {
  return exec(ctx, kSetDeviceNotExpired, id, type);
}

// An empty string in the parameters means "leave as it is", so this method cannot clear a field.
// With only Model and Login set, the columns are model and login and nothing else in the row
// changes.
Error Store::UpdateDeviceInfo(model::DBContext& ctx, int64_t id, const model::UpdateDeviceParams& p) {
  // The values travel in a device record, so that the password is written only in its
  // encrypted form.
  model::DeviceTunnel values;
  std::vector<std::string_view> columns;
  // Sets the field in the record and lists its column together; a column listed without its value,
  // or the reverse, would write the wrong thing or nothing.
  auto add = [&](std::string_view column, const std::string& value, std::optional<std::string>& field) {
    if (value.empty()) return;
    field = value;
    columns.push_back(column);
  };
  add("model", p.Model, values.Model);
  add("platform", p.Platform, values.Platform);
  // Name is assigned directly because add expects an optional string field.
  if (!p.Name.empty()) {
    values.Name = p.Name;
    columns.push_back("name");
  }
  add("login", p.Login, values.Login);
  add("password", p.Password, values.Password);
  add("firmware", p.Firmware, values.Firmware);
  // With nothing to change the call succeeds without reaching the database; an UPDATE with an
  // empty SET list would be a syntax error.
  if (columns.empty()) return {};
  auto args = pg::RecordArgs(values, columns);
  if (!args) return args.error();
  return doWithConn(ctx, [&](const pg::Runner& r) {
    // The columns and arguments come from the same list, so their order agrees. The extra
    // condition keeps a deleted device from being changed.
    return UpdateByID(r, "device_tunnels", columns, *args, id, "AND history_time IS NULL");
  });
}

Error Store::MarkDeviceAsDelete(model::DBContext& ctx, const std::vector<std::string>& deviceIDs) {
  return exec(ctx, kMarkDeviceAsDelete, pg::In(deviceIDs), HostNow());
}

Error Store::MarkDeviceAsDeleteByInnerIDs(model::DBContext& ctx, const std::vector<int64_t>& ids) {
  return exec(ctx, kMarkDeviceAsDeleteByInnerIDs, pg::In(ids), HostNow());
}

Result<int64_t> Store::GetNotExpireAndNotActiveDevicesCount(model::DBContext& ctx, int64_t userID) {
  return getOne<int64_t>(ctx, kGetNotExpireAndNotActiveDevicesCount, userID, HostNow());
}

Error Store::LockUserDeviceRegistrations(model::DBContext& ctx, int64_t userID) {
  // The key contains the user id, for example "deviceRegistrations:42", so registrations of
  // different users do not share a key.
  return exec(ctx, sql::kAdvisoryXactLock, fmt::format("deviceRegistrations:{}", userID));
}

Result<std::vector<model::ListUserDevice>> Store::ListUserDevices(model::DBContext& ctx, int64_t userID,
                                                                  const std::vector<int64_t>& ids,
                                                                  const model::QueryParamsGetVideoDevices& params) {
  DeviceListQuery q;
  // Expiry is judged here by the database clock, while GetVideoDevices passes the host clock as a
  // parameter. A device without an expiry is listed in both.
  q.Where("dt.expires_at IS NULL OR dt.expires_at > now()");
  // Taken first, so the user is $1. For user 7 with ids 3 and 4, the array becomes $2 and a search
  // text $3. Keeping this call out of the concatenation below also keeps the numbering independent
  // of the order in which operands are evaluated.
  const std::string user = q.Param(pg::ToArg(userID));
  if (ids.empty()) {
    q.Where("d.create_user_id = " + user);
  } else {
    // The ids widen the list to devices created by others, but the expiry test and the request's
    // filters still apply to them.
    q.Where("d.create_user_id = " + user + " OR dt.id = ANY(" + q.Param(pg::ToArg(ids)) + ")");
  }
  q.Finish(params);
  return q.Run(*this, ctx);
}

Result<std::vector<model::ListUserDevice>> Store::GetVideoDevices(model::DBContext& ctx,
                                                                  const model::QueryParamsGetVideoDevices& params) {
  DeviceListQuery q;
  q.Where("dt.expires_at IS NULL OR dt.expires_at > " + q.Param(pg::ToArg(HostNow())));
  q.Finish(params);
  return q.Run(*this, ctx);
}

Result<bool> Store::IsDeviceDomainBindExists(model::DBContext& ctx, int64_t deviceID, int64_t domainID) {
  return getOne<bool>(ctx, kIsDeviceDomainBindExists, deviceID, domainID);
}

Result<bool> Store::LockDeviceTunnel(model::DBContext& ctx, int64_t deviceID) {
  return getOne<bool>(ctx, kLockDeviceTunnel, deviceID);
}

Result<bool> Store::IsDeviceDomainSomeBindExists(model::DBContext& ctx, int64_t deviceID) {
  return getOne<bool>(ctx, kIsDeviceDomainSomeBindExists, deviceID);
}

Error Store::SaveDomainDeviceBind(model::DBContext& ctx, const model::DomainDeviceBind& bind) {
  // The insert is given a mutable copy, so the caller's bind stays unchanged whatever is done to
  // the row.
  auto row = bind;
  return doWithConn(ctx, [&](const pg::Runner& r) { return kSaveDomainDeviceBind.One(r, row); });
}

Result<model::DomainDeviceBind> Store::GetDeviceBindByParams(model::DBContext& ctx, int64_t deviceID,
                                                             int64_t domainID) {
  return getOne<model::DomainDeviceBind>(ctx, kGetDeviceBindByParams, deviceID, domainID);
}

Result<std::vector<model::DomainDeviceBind>> Store::ListDeviceBindsByDeviceID(model::DBContext& ctx, int64_t deviceID) {
  return selectAll<model::DomainDeviceBind>(ctx, kListDeviceBindsByDeviceID, deviceID);
}

Error Store::DeleteDomainDeviceBind(model::DBContext& ctx, int64_t deviceID, int64_t domainID) {
  return exec(ctx, kDeleteDomainDeviceBind, deviceID, domainID);
}

Error Store::DeleteDomainDeviceBindByID(model::DBContext& ctx, int64_t id) {
  return exec(ctx, kDeleteDomainDeviceBindByID, id);
}

Error Store::UpdateDeviceBind(model::DBContext& ctx, int64_t id, const std::string* eventSourceUID) {
  // A null pointer leaves the bind alone, an empty string clears the event source, and any other
  // text replaces it.
  if (eventSourceUID == nullptr) return {};
  return exec(ctx, kUpdateDeviceBind, id, *eventSourceUID);
}

Result<int64_t> Store::GetBindDomainIDByDeviceDomainID(model::DBContext& ctx, int64_t domainID) {
  return getOne<int64_t>(ctx, kGetBindDomainIDByDeviceDomainID, domainID);
}

Result<std::vector<model::DeviceWithRelatedDomains>> Store::GetBindDevicesByDomainIDs(
    model::DBContext& ctx, const std::vector<int64_t>& domainIDs) {
  // An empty list is reported as an error, not answered with an empty result, so callers must
  // check before asking.
  if (domainIDs.empty()) return Fail(NewError("empty domains"));
  return selectAll<model::DeviceWithRelatedDomains>(ctx, kGetBindDevicesByDomainIDs, pg::In(domainIDs));
}

}  // namespace zc::store
