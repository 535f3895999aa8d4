// Hosted containers: creation with their node names and device trees, reads by status sets,
// updates of caller-chosen columns (from a fixed list), removal, archive depths and the
// roll-back to a saved state.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "cloud/store/postgres/queries.h"
#include "cloud/store/postgres/shared_statements.h"
#include "cloud/store/postgres/store.h"
#include "cloud/util/random.h"
#include "common/pg/insert.h"

namespace zc::store {

namespace {

using model::Container;
using model::ContainerStatus;

// Every column of containers, id first.
constexpr std::array<std::string_view, 15> kContainerColumns = {
    "id",          "status",        "domain_id",   "name",
    "description", "contacts",      "address",     "error_key",
    "error_description", "vms_node_name", "create_time", "history_time",
    "objects_limit_exceeded_time", "archive_size_gbytes", "archive_encrypted"};

// The columns UpdateContainer and UpdateContainerWithReturn may set.
constexpr std::array<std::string_view, 11> kUpdatableContainerColumns = {
    "status",        "name",          "description", "contacts", "address", "error_key", "error_description",
    "vms_node_name", "objects_limit_exceeded_time", "archive_size_gbytes", "archive_encrypted"};

// Leaves create_time to the database. The vms_node_name written here is only provisional, as
// CreateContainerWithPlatform replaces it once the id is known.
const pg::Insert<Container> kInsertContainer(
    "containers",
    {"name", "status", "description", "domain_id", "vms_node_name", "address", "contacts", "archive_encrypted"},
    {"id"});
const pg::Statement kSetContainerNodeName(
    "UPDATE containers SET vms_node_name = $2 WHERE id = $1 RETURNING vms_node_name");

// A set history_time marks a removed container, so the reads with this condition treat it as
// absent although its row still exists.
const pg::Statement kGetContainerByID("SELECT * FROM containers WHERE id = $1 AND history_time IS NULL");
const pg::Statement kGetContainerByName(
    "SELECT * FROM containers WHERE name = $1 AND domain_id = $2 AND history_time IS NULL");
const pg::Statement kGetAnyContainerWithStatus(
    "SELECT * FROM containers WHERE domain_id = $1 AND status = $2 AND history_time IS NULL LIMIT 1");
const pg::Statement kGetAnyContainerWithStatusExcept(
    "SELECT * FROM containers WHERE domain_id = $1 AND status = $2 AND id <> $3 AND history_time IS NULL LIMIT 1");
const pg::Statement kGetContainersByDomain(
    "SELECT * FROM containers WHERE domain_id = $1 AND history_time IS NULL ORDER BY name");
const pg::Statement kGetContainersByDomainWithStatus(
    "SELECT * FROM containers WHERE domain_id = $1 AND status = $2 AND history_time IS NULL ORDER BY name");
// At most one row comes back, so the result tells whether the domain has a container in one of
// these statuses, not how many it has.
const pg::Statement kGetModifyContainersForDomain(
    "SELECT * FROM containers WHERE domain_id = $1 AND status = ANY($2::text[]) AND history_time IS NULL LIMIT 1");
const pg::Statement kGetActiveContainersWithNullArchiveSize(
    "SELECT * FROM containers WHERE status = $1 AND archive_size_gbytes IS NULL AND history_time IS NULL");
// Reads three columns only; the other fields of each Container are not filled, so such a record
// must not be handed to a method that overwrites the whole row.
const pg::Statement kGetContainersByParams(
    "SELECT id, name, vms_node_name FROM containers "
    "WHERE domain_id = $1 AND ($2::text = '' OR vms_node_name = $2::text) AND history_time IS NULL");
const pg::Statement kGetContainersByIDs("SELECT * FROM containers WHERE id = ANY($1) AND history_time IS NULL");
const pg::Statement kGetContainersByDomainIDs(
    "SELECT * FROM containers WHERE domain_id = ANY($1) AND history_time IS NULL");
// Channels are summed over devices: two devices with 1 and 4 channels give 5. The inner join
// leaves out a container that has no devices, so it is missing from the result rather than listed
// with 0.
const pg::Statement kGetContainersWithCamerasCount(R"(
SELECT c.*, sum(d.channels_count) AS full_cameras_count
FROM containers c JOIN container_video_devices d ON d.container_id = c.id
WHERE c.domain_id = $1 AND c.history_time IS NULL
GROUP BY c.id)");
const pg::Statement kGetContainersWithCamerasCountInStatuses(R"(
SELECT c.*, sum(d.channels_count) AS full_cameras_count
FROM containers c JOIN container_video_devices d ON d.container_id = c.id
WHERE c.domain_id = $1 AND c.status = ANY($2::text[]) AND c.history_time IS NULL
GROUP BY c.id)");
// A domain without live containers has no row here, so the caller has to read a missing domain as
// zero.
const pg::Statement kGetDomainsContainersCount(
    "SELECT domain_id, count(*) AS containers_count FROM containers "
    "WHERE domain_id = ANY($1) AND history_time IS NULL GROUP BY domain_id");
const pg::Statement kGetContainersByDomainInStatuses(
    "SELECT * FROM containers WHERE domain_id = $1 AND status = ANY($2::text[]) AND history_time IS NULL");

const pg::Statement kSetContainerArchiveSize("UPDATE containers SET archive_size_gbytes = $2 WHERE id = $1");
const pg::Statement kMarkContainerAsRemoved(
    "UPDATE containers SET status = $2, history_time = $3 WHERE id = $1");
// $1 is the id because id stands first in kContainerColumns, the same list from which
// OverwriteContainer takes its arguments. Other columns may change places there, but id must stay
// first.
const pg::Statement kOverwriteContainer("UPDATE containers SET " + SetList(kContainerColumns) + " WHERE id = $1");
const pg::Statement kSetDeviceVmsUID("UPDATE container_video_devices SET vms_uid = $2 WHERE id = $1");
const pg::Statement kSetChannelVmsUID("UPDATE container_video_device_channels SET vms_uid = $2 WHERE id = $1");
const pg::Statement kDeleteContainer("DELETE FROM containers WHERE id = $1");

// An aggregate without GROUP BY gives exactly one row: depths of 7, 30 and 14 give 30, and no
// devices at all give null.
const pg::Statement kGetMaxArchiveDepthInDomain(R"(
SELECT max(d.archive_depth_days) FROM container_video_devices d
JOIN containers c ON c.id = d.container_id
WHERE c.domain_id = $1 AND c.history_time IS NULL)");
// Does not look at containers, so it also answers for one that is marked as removed.
const pg::Statement kGetMaxArchiveDepthInContainer(
    "SELECT max(archive_depth_days) FROM container_video_devices WHERE container_id = $1");

// The columns and values of an update of caller-chosen columns, refused for a name off the list.
Result<std::pair<std::vector<std::string_view>, pg::Args>> ContainerChanges(const ColumnChanges& changes) {
  // An UPDATE needs something in its SET list, so an empty change is refused before any SQL is
  // built.
  if (changes.empty()) return Fail(NewError("a container update needs at least one column"));
  std::vector<std::string_view> columns;
  pg::Args args;
  for (const auto& [name, value] : changes) {
    // Column names become part of the SQL text and cannot be bound, so only names found in the
    // fixed list go further. A change of name together with domain_id is refused whole, and name
    // is not written either.
    auto allowed = std::find(kUpdatableContainerColumns.begin(), kUpdatableContainerColumns.end(), name);
    if (allowed == kUpdatableContainerColumns.end()) {
      return Fail(NewError(fmt::format("container column \"{}\" cannot be updated", name)));
    }
    // Keeps the view from the constant list, not the caller's string, so it stays valid however
    // long the changes live. Column and value are added in the same step, which keeps position i
    // of one matched to position i of the other.
    columns.push_back(*allowed);
    args.push_back(value);
  }
  return std::pair{std::move(columns), std::move(args)};
}

// The pointers lead into the vector itself, so Load fills its elements in place. They hold only as
// long as the vector is neither resized nor destroyed.
std::vector<Container*> Pointers(std::vector<Container>& containers) {
  std::vector<Container*> out;
  out.reserve(containers.size());
  for (auto& c : containers) out.push_back(&c);
  return out;
}

// Writes every column, status and history_time included, so the record must come from a full read.
// Writing back a state saved while the container was live clears history_time, and thereby brings
// a removed container back.
Error OverwriteContainer(const pg::Runner& r, const Container& c) {
  auto args = pg::RecordArgs(c, kContainerColumns);
  if (!args) return args.error();
  auto rs = r.Query(kOverwriteContainer, *args);
  return rs ? Error() : rs.error();
}

}  // namespace

// Creates the container, its node name and its device tree in one transaction. The ids, and the
// node name as stored, are written into the caller's record as the steps go, so after an error the
// record may hold values that belong to no row.
Error Store::CreateContainerWithPlatform(model::DBContext& ctx, model::Container& c) {
  const auto now = HostNow();
  return doInTxWithConn(ctx, [&](const pg::Runner& r) -> Error {
    if (auto err = kInsertContainer.One(r, c); err) return err;
    // The name contains the container's id, which exists only after the insert; hence the separate
    // update. For domain 4 and container 27 it starts with Node-, continues with the random part
    // and ends in -4-27.
    const std::string nodeName = fmt::format("Node-{}-{}-{}", util::RandString(10), c.DomainID, c.ID);
    if (auto err = r.GetInto(c.VMSNodeName, kSetContainerNodeName, c.ID, nodeName); err) return err;
    // The devices come last, as their container_id must name a row that exists.
    return devicetree::Create(r, c.ID, c.VideoDevices, now);
  });
}

Result<model::Container> Store::GetContainerByID(model::DBContext& ctx, int64_t id) {
  return getOne<Container>(ctx, kGetContainerByID, id);
}

Result<model::Container> Store::GetContainerByName(model::DBContext& ctx, const std::string& name, int64_t domainID) {
  return getOne<Container>(ctx, kGetContainerByName, name, domainID);
}

Result<model::Container> Store::GetAnyActiveContainerForDomain(model::DBContext& ctx, int64_t domainID) {
  return getOne<Container>(ctx, kGetAnyContainerWithStatus, domainID, ContainerStatus::Active);
}

Result<model::Container> Store::GetAnyErrorContainerForDomain(model::DBContext& ctx, int64_t domainID) {
  return getOne<Container>(ctx, kGetAnyContainerWithStatus, domainID, ContainerStatus::Error);
}

// Excluding one id lets a caller ask for another active container while the one at hand is itself
// still active.
Result<model::Container> Store::GetAnyActiveContainerForDomainExcept(model::DBContext& ctx, int64_t domainID,
                                                                     int64_t exceptID) {
  return getOne<Container>(ctx, kGetAnyContainerWithStatusExcept, domainID, ContainerStatus::Active, exceptID);
}

Result<model::Container> Store::GetAnyErrorContainerForDomainExcept(model::DBContext& ctx, int64_t domainID,
                                                                    int64_t exceptID) {
  return getOne<Container>(ctx, kGetAnyContainerWithStatusExcept, domainID, ContainerStatus::Error, exceptID);
}

Result<std::vector<model::Container>> Store::GetContainersByDomain(model::DBContext& ctx, int64_t domainID) {
  return selectAll<Container>(ctx, kGetContainersByDomain, domainID);
}

Result<std::vector<model::Container>> Store::GetActiveContainersByDomain(model::DBContext& ctx, int64_t domainID) {
  return selectAll<Container>(ctx, kGetContainersByDomainWithStatus, domainID, ContainerStatus::Active);
}

Result<std::vector<model::Container>> Store::GetModifyContainersForDomain(model::DBContext& ctx, int64_t domainID) {
  return selectAll<Container>(ctx, kGetModifyContainersForDomain, domainID,
                              pg::In(model::InProgressContainerStatuses()));
}

// The key is made per domain, such as domainContainers:42, so different domains do not block each
// other. An advisory lock holds no rows: it keeps out only code that takes the same lock, and it
// lasts until the transaction ends, so call it inside one before reading the containers.
Error Store::LockDomainContainers(model::DBContext& ctx, int64_t domainID) {
  return exec(ctx, sql::kAdvisoryXactLock, fmt::format("domainContainers:{}", domainID));
}

Result<std::vector<model::Container>> Store::GetActiveContainersWithNullArchiveSize(model::DBContext& ctx) {
  return selectAll<Container>(ctx, kGetActiveContainersWithNullArchiveSize, ContainerStatus::Active);
}

Result<std::vector<model::Container>> Store::GetContainersByParams(model::DBContext& ctx, int64_t domainID,
                                                                  const std::string& nodeName) {
  return selectAll<Container>(ctx, kGetContainersByParams, domainID, nodeName);
}

Result<std::vector<model::Container>> Store::GetContainersByIDs(model::DBContext& ctx, const std::vector<int64_t>& ids) {
  return selectAll<Container>(ctx, kGetContainersByIDs, pg::In(ids));
}

Result<std::map<int64_t, std::vector<model::Container>>> Store::GetContainersByDomainIDs(
    model::DBContext& ctx, const std::vector<int64_t>& domainIDs) {
  auto rows = selectAll<Container>(ctx, kGetContainersByDomainIDs, pg::In(domainIDs));
  if (!rows) return Fail(rows.error());
  std::map<int64_t, std::vector<Container>> out;
  // Only domains with a live container get an entry, so look a domain up with find, not at. The
  // order of the containers within a domain is not fixed.
  for (auto& c : *rows) out[c.DomainID].push_back(std::move(c));
  return out;
}

Result<std::vector<model::ContainerWithCamerasCount>> Store::GetContainersWithCamerasCountByDomain(
    model::DBContext& ctx, int64_t domainID) {
  return selectAll<model::ContainerWithCamerasCount>(ctx, kGetContainersWithCamerasCount, domainID);
}

Result<std::vector<model::ContainerWithCamerasCount>> Store::GetContainersWithCamerasCountByDomainReadyToAddDevices(
    model::DBContext& ctx, int64_t domainID) {
  return selectAll<model::ContainerWithCamerasCount>(ctx, kGetContainersWithCamerasCountInStatuses, domainID,
                                                     pg::In(model::ReadyToAddDevicesContainerStatuses()));
}

Result<std::vector<model::DomainContainersCount>> Store::GetDomainsContainersCount(
    model::DBContext& ctx, const std::vector<int64_t>& domainIDs) {
  return selectAll<model::DomainContainersCount>(ctx, kGetDomainsContainersCount, pg::In(domainIDs));
}

Result<model::Container> Store::GetContainerWithPlatformByID(model::DBContext& ctx, int64_t id) {
  Container c;
  auto err = doWithConn(ctx, [&](const pg::Runner& r) -> Error {
    if (auto err = r.GetInto(c, kGetContainerByID, id); err) return err;
    // Load takes a list of pointers; an array with one entry lets a single container use the same
    // code.
    Container* one[] = {&c};
    return devicetree::Load(r, one, false);
  });
  if (err) return Fail(err);
  return c;
}

Result<std::vector<model::Container>> Store::GetContainersWithPlatformByDomain(model::DBContext& ctx,
                                                                              int64_t domainID) {
  std::vector<Container> out;
  auto err = doWithConn(ctx, [&](const pg::Runner& r) -> Error {
    // The container query sorts by name, and Load does not reorder the containers, so the result
    // keeps that order.
    if (auto err = r.SelectInto(out, kGetContainersByDomain, domainID); err) return err;
    return devicetree::Load(r, Pointers(out), false);
  });
  if (err) return Fail(err);
  return out;
}

Result<std::vector<model::Container>> Store::GetContainersReadyToAddDevicesByDomainID(model::DBContext& ctx,
                                                                                     int64_t domainID) {
  std::vector<Container> out;
  auto err = doWithConn(ctx, [&](const pg::Runner& r) -> Error {
    if (auto err = r.SelectInto(out, kGetContainersByDomainInStatuses, domainID,
                                pg::In(model::ReadyToAddDevicesContainerStatuses()));
        err) {
      return err;
    }
    // Asks for wrapped errors, unlike the two reads above, so a failure names the container,
    // device or channel it concerns.
    return devicetree::Load(r, Pointers(out), true);
  });
  if (err) return Fail(err);
  return out;
}

Error Store::UpdateContainer(model::DBContext& ctx, int64_t id, const ColumnChanges& changes) {
  // The names are checked before a connection is asked for, so a refused change does not touch the
  // database.
  auto update = ContainerChanges(changes);
  if (!update) return update.error();
  return doWithConn(ctx, [&](const pg::Runner& r) {
    return UpdateByID(r, "containers", update->first, std::move(update->second), id);
  });
}

// Only the eight columns after RETURNING are filled in the result; archive_encrypted, for example,
// is not read back even if this call has just set it. Use GetContainerByID where the full record
// is needed.
Result<model::Container> Store::UpdateContainerWithReturn(model::DBContext& ctx, int64_t id,
                                                          const ColumnChanges& changes) {
  auto update = ContainerChanges(changes);
  if (!update) return Fail(update.error());
  Container c;
  auto err = doWithConn(ctx, [&](const pg::Runner& r) {
    return UpdateByID(r, "containers", update->first, std::move(update->second), id,
                      "RETURNING id, name, status, description, address, contacts, domain_id, vms_node_name", &c);
  });
  if (err) return Fail(err);
  return c;
}

Error Store::SetContainerArchiveSize(model::DBContext& ctx, int64_t id, int64_t sizeGB) {
  return exec(ctx, kSetContainerArchiveSize, id, sizeGB);
}

// Keeps the row and the whole device tree and only sets the status and the time. From then on, the
// reads that require a null history_time pass it over, while FullDeleteContainer can still delete
// it.
Error Store::MarkContainerAsRemoved(model::DBContext& ctx, int64_t id) {
  return exec(ctx, kMarkContainerAsRemoved, id, ContainerStatus::Deleted, HostNow());
}

// Overwrites the container's row but takes only vms_uid from its devices and channels.
// UpdateContainerWithPlatform is the counterpart: it writes names, counts, depths and stream
// settings and leaves vms_uid alone. Changing both kinds of value takes both calls.
Error Store::UpdateContainerByModel(model::DBContext& ctx, const model::Container& c) {
  return doInTxWithConn(ctx, [&](const pg::Runner& r) -> Error {
    if (auto err = OverwriteContainer(r, c); err) return err;
    for (const auto& d : c.VideoDevices) {
      if (!d) continue;
      if (auto err = ExecOn(r, kSetDeviceVmsUID, d->ID, d->VmsUID); err) return err;
      for (const auto& ch : d->Channels) {
        if (!ch) continue;
        if (auto err = ExecOn(r, kSetChannelVmsUID, ch->ID, ch->VmsUID); err) return err;
      }
    }
    return {};
  });
}

Error Store::UpdateContainerWithPlatform(model::DBContext& ctx, const model::Container& c) {
  return doInTxWithConn(ctx, [&](const pg::Runner& r) -> Error {
    if (auto err = OverwriteContainer(r, c); err) return err;
    return devicetree::Update(r, c.VideoDevices);
  });
}

Error Store::FullDeleteContainer(model::DBContext& ctx, int64_t id) {
  return doInTxWithConn(ctx, [&](const pg::Runner& r) -> Error {
    // The tree goes whether the container is live or already removed.
    if (auto err = devicetree::DeleteAll(r, id, false); err) return err;
    // The statements for the tree join containers, so if this row went first they would match
    // nothing and leave the devices behind.
    return ExecOn(r, kDeleteContainer, id);
  });
}

Result<uint64_t> Store::GetMaxArchiveDepthInDomain(model::DBContext& ctx, int64_t domainID) {
  return getOne<uint64_t>(ctx, kGetMaxArchiveDepthInDomain, domainID);
}

Result<uint64_t> Store::GetMaxArchiveDepthInContainer(model::DBContext& ctx, int64_t containerID) {
  return getOne<uint64_t>(ctx, kGetMaxArchiveDepthInContainer, containerID);
}

// Puts a container back to a saved state in one transaction: the present tree is deleted, the row
// overwritten, and the saved tree inserted with its former ids. The saved record must therefore
// hold the full row and the full tree, and the container's row must still exist, as it is updated
// and not inserted.
Result<model::Container> Store::RollbackContainer(model::DBContext& ctx, const model::Container& saved,
                                                  const std::string& tempKey) {
  Container back;
  auto err = DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    // Bindings in domain_device_bind may point at the devices about to be deleted. With the check
    // deferred, a binding to device 15 may stand while that row is gone, as long as device 15 is
    // back before the check.
    if (auto err = DisableTriggersForRollbackContainerVideoDevices(tx); err) return err;
    if (auto err = doWithConn(tx, [&](const pg::Runner& r) -> Error {
          // The tree goes even if the container has been marked as removed since the state was
          // saved; otherwise the old rows would remain and clash with the restored ids.
          if (auto err = devicetree::DeleteAll(r, saved.ID, false); err) return err;
          if (auto err = OverwriteContainer(r, saved); err) return err;
          return devicetree::Restore(r, saved.ID, saved.VideoDevices);
        });
        err) {
      return err;
    }
    // Deleted through the same transaction, so the entry under tempKey and the roll-back take
    // effect together or not at all.
    if (auto err = DeleteTempData(tx, tempKey); err) return err;
    // Runs the postponed checks now, while an error can still end the roll-back here and not first
    // appear at commit. A binding to a device that the saved tree lacks is caught at this point.
    if (auto err = EnableTriggersForRollbackContainerVideoDevices(tx); err) return err;
    // Read through tx, because the restored rows are not yet visible outside the transaction. The
    // caller thus gets what the tables hold, not a copy of the saved record.
    auto c = GetContainerWithPlatformByID(tx, saved.ID);
    if (!c) return c.error();
    back = std::move(*c);
    return Error();
  });
  if (err) return Fail(err);
  return back;
}

}  // namespace zc::store
