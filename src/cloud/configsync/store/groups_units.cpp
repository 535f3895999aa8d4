/*
 * Stores the groups of a domain and its units, which are archives and detectors kept in two tables
 * but handed around as one CFUnits list. ListGroups feeds GetGroupsTree, which builds the tree.
 * ListUnits joins the two tables of a node into one list, and ApplyUnitChanges goes the other way:
 * CastUnits splits each list by type, and each part is written with its own statement.
 * LockNodeUnits holds its lock only as long as the transaction, so the reads and writes it is to
 * guard must run in that same transaction. Group changes end with a sync record; unit changes
 * write none.
 */
#include "cloud/configsync/store/internal.h"
#include "cloud/configsync/store/store.h"

#include <set>

#include <string_view>
#include <unordered_map>
#include <vector>

namespace zc::configsync::store {

namespace {

template <class T>
const std::string& Columns() {
  // Each T has a string of its own, built on the first use of that T and then shared by the
  // statements that name its columns.
  static const std::string cols = pg::ColumnList<T>();
  return cols;
}

// The ids of the records as one array.
template <class T>
std::vector<std::string> IDs(const std::vector<T>& recs) {
  std::vector<std::string> ids;
  ids.reserve(recs.size());
  for (const auto& r : recs) ids.push_back(r.ID);
  return ids;
}

// domain_id is written here and left alone by the update in ApplyGroupChanges, so a group stays in
// the domain it was inserted into.
const pg::Insert<CFGroup>& InsertGroups() {
  static const pg::Insert<CFGroup> ins(
      "cf_groups", {"id", "domain_id", "group_id", "name", "description", "parent", "groups", "created", "updated"});
  return ins;
}
const pg::Insert<CFArchive>& InsertArchives() {
  static const pg::Insert<CFArchive> ins(
      "cf_archives", {"id", "domain_id", "display_id", "vms_uid", "node_name", "size", "created", "updated"});
  return ins;
}
const pg::Insert<CFDetector>& InsertDetectors() {
  static const pg::Insert<CFDetector> ins("cf_detectors",
                                          {"id", "domain_id", "vms_uid", "node_name", "type", "detector_type",
                                           "camera_access_point", "access_point", "created", "updated"});
  return ins;
}

}  // namespace

// ---- groups ----

Result<std::vector<CFGroup>> Store::ListGroups(Ctx& ctx, int64_t domain_id) {
  static const pg::Statement kList("SELECT " + Columns<CFGroup>() + " FROM cf_groups WHERE domain_id = $1" + RowLimit());
  std::vector<CFGroup> out;
  Error err = doWithConn(ctx, [&](const pg::Runner& r) { return r.SelectInto(out, kList, domain_id); });
  if (err) return Fail(Errorf("failed exec get groups: {}", err));
  // A domain over the bound gives this error as it is, without the "failed exec" text, so callers
  // can compare it with ErrTooManyRows().
  if (Error e = CheckRowLimit(out.size())) return Fail(e);
  return out;
}

// Each domain's groups are read on their own, so that the bound of one domain's rows holds for each
// domain of the list, not for the whole list.
Result<std::vector<GroupShortInfo>> Store::ListGroupShortInfoByDomainIDs(Ctx& ctx,
                                                                         const std::vector<int64_t>& domain_ids) {
  static const pg::Statement kList(
      "SELECT group_id, COALESCE(name, '') AS group_name, domain_id FROM cf_groups WHERE domain_id = $1" + RowLimit());
  // An empty list is refused, as a list bound to the statement is.
  if (domain_ids.empty()) return Fail(Errorf("failed exec get groups: {}", pg::ErrEmptyList()));
  std::vector<GroupShortInfo> out;
  std::set<int64_t> seen;
  Error err = doWithConn(ctx, [&](const pg::Runner& r) -> Error {
    for (int64_t d : domain_ids) {
      // A domain named twice is read once; otherwise its groups would stand in the result twice.
      if (!seen.insert(d).second) continue;
      // Each domain is read into a list of its own so that its size can be checked alone. Checked
      // on out, two domains that are each within the bound could fail together.
      std::vector<GroupShortInfo> one;
      if (Error e = r.SelectInto(one, kList, d)) return e;
      if (Error e = CheckRowLimit(one.size())) return e;
      out.insert(out.end(), std::make_move_iterator(one.begin()), std::make_move_iterator(one.end()));
    }
    return Error();
  });
  if (err == ErrTooManyRows()) return Fail(err);
  if (err) return Fail(Errorf("failed exec get groups: {}", err));
  return out;
}

Result<std::vector<std::string>> Store::GetGroupNamesByGroupIds(Ctx& ctx, int64_t domain_id,
                                                                const std::vector<std::string>& group_ids) {
  // The names come in no set order, and ids that are unknown or have no name are left out. The
  // result can't be matched to group_ids by position.
  static const pg::Statement kNames(
      "SELECT name FROM cf_groups WHERE domain_id = $1 AND group_id = ANY($2) AND name IS NOT NULL");
  std::vector<std::string> out;
  Error err = doWithConn(ctx, [&](const pg::Runner& r) { return r.SelectInto(out, kNames, domain_id, pg::In(group_ids)); });
  if (err) return Fail(Errorf("failed exec get group names by group ids: {}", err));
  // Finding no name at all is an error, so a caller that gets a list can count on at least one
  // entry.
  if (out.empty()) return Fail(NewError("no group names found"));
  return out;
}

Result<CFGroupTree> Store::GetGroupsTree(Ctx& ctx, int64_t domain_id) {
  auto groups = ListGroups(ctx, domain_id);
  if (!groups) return Fail(groups.error());
  CFGroupTree tree;
  // ListGroups sets no ORDER BY, so a child may be added before its parent; Add must cope with
  // either order.
  for (const auto& g : *groups) tree.Add(g);
  return tree;
}

Error Store::DeleteGroupsByParams(Ctx& ctx, int64_t domain_id) {
  static const pg::Statement kDelete("DELETE FROM cf_groups WHERE domain_id = $1");
  Error err = doWithConn(ctx, [&](const pg::Runner& r) { return Done(r.Exec(kDelete, domain_id)); });
  if (err) return Errorf("failed exec delete query from cf_groups: {}", err);
  return Error();
}

Error Store::ApplyGroupChanges(Ctx& ctx, const CFSync& sync, std::vector<CFGroup>& added,
                               const std::vector<CFGroup>& changed, const std::vector<CFGroup>& removed) {
  if (added.empty() && changed.empty() && removed.empty()) return Error();
  // $1 is the id and $2 to $8 follow the SET list, in the order of the arguments given to Exec
  // below.
  static const pg::Statement kUpdate(
      "UPDATE cf_groups SET group_id = $2, name = $3, description = $4, parent = $5, groups = $6, created = $7, "
      "updated = $8 WHERE id = $1");
  static const pg::Statement kDelete("DELETE FROM cf_groups WHERE id = ANY($1)");
  return doWithConn(ctx, [&](const pg::Runner& r) -> Error {
    if (!added.empty()) {
      if (Error err = InsertGroups().Many(r, std::span<CFGroup>(added))) {
        return Errorf("failed insert groups: {}", Errorf("failed exec insert query to store: {}", err));
      }
    }
    // One statement for each group, matched by id alone. The first failure ends the call, and the
    // deletes and the sync record are then not reached.
    for (const auto& g : changed) {
      if (Error err = Done(r.Exec(kUpdate, g.ID, g.GroupID, g.Name, g.Description, g.Parent, g.Groups, g.Created, g.Updated))) {
        return Errorf("failed update groups: {}", Errorf("failed exec update query to store: {}", err));
      }
    }
    // Skipped when there is nothing to remove, as an empty list bound to ANY is refused and would
    // fail the whole change.
    if (!removed.empty()) {
      if (Error err = Done(r.Exec(kDelete, pg::In(IDs(removed))))) {
        return Errorf("failed delete groups: {}", Errorf("failed exec delete query: {}", err));
      }
    }
    // The sync record goes in after the changes it belongs to, so a failed change leaves it
    // unwritten. When all three lists are empty, the early return above skips it too.
    if (Error err = InsertSync(r, sync)) return Errorf("failed insert cfsync: {}", err);
    return Error();
  });
}

// ---- units ----

Result<std::vector<CFArchive>> Store::ListArchives(Ctx& ctx, int64_t domain_id) {
  static const pg::Statement kList("SELECT " + Columns<CFArchive>() + " FROM cf_archives WHERE domain_id = $1" +
                                   RowLimit());
  std::vector<CFArchive> out;
  Error err = doWithConn(ctx, [&](const pg::Runner& r) { return r.SelectInto(out, kList, domain_id); });
  if (err) return Fail(Errorf("failed exec get archives: {}", err));
  if (Error e = CheckRowLimit(out.size())) return Fail(e);
  return out;
}

Result<std::vector<CFDetector>> Store::ListDetectors(Ctx& ctx, int64_t domain_id) {
  static const pg::Statement kList("SELECT " + Columns<CFDetector>() + " FROM cf_detectors WHERE domain_id = $1" +
                                   RowLimit());
  std::vector<CFDetector> out;
  Error err = doWithConn(ctx, [&](const pg::Runner& r) { return r.SelectInto(out, kList, domain_id); });
  if (err) return Fail(Errorf("failed exec get detectors: {}", err));
  if (Error e = CheckRowLimit(out.size())) return Fail(e);
  return out;
}

Result<CFUnits> Store::ListUnits(Ctx& ctx, int64_t domain_id, const std::string& node_name) {
  static const pg::Statement kDetectors("SELECT " + Columns<CFDetector>() +
                                        " FROM cf_detectors WHERE domain_id = $1 AND node_name = $2" + RowLimit());
  static const pg::Statement kArchives("SELECT " + Columns<CFArchive>() +
                                       " FROM cf_archives WHERE domain_id = $1 AND node_name = $2" + RowLimit());
  std::vector<CFDetector> dets;
  Error err = doWithConn(ctx, [&](const pg::Runner& r) { return r.SelectInto(dets, kDetectors, domain_id, node_name); });
  if (err) return Fail(Errorf("failed exec get detectors: {}", err));
  std::vector<CFArchive> archives;
  err = doWithConn(ctx, [&](const pg::Runner& r) { return r.SelectInto(archives, kArchives, domain_id, node_name); });
  if (err) return Fail(Errorf("failed exec get archives: {}", err));
  // Each query is bounded on its own, but the node's units are bounded together. If the bound were
  // 1000, 600 detectors and 600 archives would each pass their query and be refused here as 1200.
  if (Error e = CheckRowLimit(dets.size() + archives.size())) return Fail(e);
  CFUnits out;
  out.reserve(dets.size() + archives.size());
  // Detectors come first and archives after them. Each record is moved into a shared object, so
  // dets and archives hold only emptied records afterwards.
  for (auto& d : dets) out.push_back(std::make_shared<CFDetector>(std::move(d)));
  for (auto& a : archives) out.push_back(std::make_shared<CFArchive>(std::move(a)));
  return out;
}

Result<std::vector<std::string>> Store::GetNodesFromUnits(Ctx& ctx, int64_t domain_id) {
  // UNION, unlike UNION ALL, drops repeated rows, so a node that has both detectors and archives
  // is named once.
  static const pg::Statement kNodes(
      "SELECT node_name FROM cf_detectors WHERE domain_id = $1 UNION SELECT node_name FROM cf_archives WHERE domain_id = $1");
  std::vector<std::string> out;
  Error err = doWithConn(ctx, [&](const pg::Runner& r) { return r.SelectInto(out, kNodes, domain_id); });
  if (err) return Fail(Errorf("failed exec select from cf_detectors: {}", err));
  return out;
}

// The column called count holds the total size of a node's archives here, not how many there are;
// the name fits the field that GetDetectorsAmount fills with a real count. Two archives of
// 9223372036854775807 sum to 18446744073709551614, which LEAST brings down to 9223372036854775807
// so that the cast to bigint can't overflow. A node whose sizes are all NULL gives 0.
Result<std::vector<CFObjectsAmountDB>> Store::GetArchivesAmount(Ctx& ctx, const std::vector<int64_t>& domain_ids) {
  // The sizes are signed 64-bit numbers as the VMS reports them, and their sum (a numeric) may
  // leave that range: it is held at the end it passed, so the node's units stay countable.
  static const pg::Statement kAmount(
      "SELECT domain_id, node_name, "
      "LEAST(GREATEST(COALESCE(SUM(size), 0), -9223372036854775808), 9223372036854775807)::bigint AS count "
      "FROM cf_archives "
      "WHERE domain_id = ANY($1) GROUP BY domain_id, node_name");
  std::vector<CFObjectsAmountDB> out;
  Error err = doWithConn(ctx, [&](const pg::Runner& r) { return r.SelectInto(out, kAmount, pg::In(domain_ids)); });
  if (err) return Fail(Errorf("failed exec get to cf_archives: {}", err));
  return out;
}

Result<std::vector<CFObjectsAmountDB>> Store::GetDetectorsAmount(Ctx& ctx, const std::vector<int64_t>& domain_ids) {
  // Only groups that have rows appear: a domain or node without detectors is missing from the
  // result rather than listed with 0.
  static const pg::Statement kAmount(
      "SELECT domain_id, node_name, COUNT(*) AS count FROM cf_detectors WHERE domain_id = ANY($1) "
      "GROUP BY domain_id, node_name");
  std::vector<CFObjectsAmountDB> out;
  Error err = doWithConn(ctx, [&](const pg::Runner& r) { return r.SelectInto(out, kAmount, pg::In(domain_ids)); });
  if (err) return Fail(Errorf("failed exec get to cf_detectors: {}", err));
  return out;
}

Result<std::vector<CFDetectorTypesAmountDB>> Store::GetDetectorTypesAmount(Ctx& ctx,
                                                                           const std::vector<int64_t>& domain_ids) {
  // One row for each domain, type and node together: a node with three detectors of one type and
  // two of another gives two rows, with amounts 3 and 2.
  static const pg::Statement kAmount(
      "SELECT domain_id, detector_type, node_name, COUNT(*) AS amount FROM cf_detectors WHERE domain_id = ANY($1) "
      "GROUP BY domain_id, detector_type, node_name");
  std::vector<CFDetectorTypesAmountDB> out;
  Error err = doWithConn(ctx, [&](const pg::Runner& r) { return r.SelectInto(out, kAmount, pg::In(domain_ids)); });
  if (err) return Fail(Errorf("failed exec get to cf_detectors: {}", err));
  return out;
}

Error Store::DeleteArchivesByParams(Ctx& ctx, int64_t domain_id, const std::vector<std::string>& node_names) {
  static const pg::Statement kAll("DELETE FROM cf_archives WHERE domain_id = $1");
  static const pg::Statement kNodes("DELETE FROM cf_archives WHERE domain_id = $1 AND node_name = ANY($2)");
  Error err = doWithConn(ctx, [&](const pg::Runner& r) {
    // An empty node_names selects the statement for the whole domain, so it must never stand for
    // "no nodes". The second statement is thus run only with a list that has entries.
    return Done(node_names.empty() ? r.Exec(kAll, domain_id) : r.Exec(kNodes, domain_id, pg::In(node_names)));
  });
  if (err) return Errorf("failed exec delete query from cf_archives: {}", err);
  return Error();
}

Error Store::DeleteDetectorsByParams(Ctx& ctx, int64_t domain_id, const std::vector<std::string>& node_names) {
  static const pg::Statement kAll("DELETE FROM cf_detectors WHERE domain_id = $1");
  static const pg::Statement kNodes("DELETE FROM cf_detectors WHERE domain_id = $1 AND node_name = ANY($2)");
  Error err = doWithConn(ctx, [&](const pg::Runner& r) {
    // As with archives, an empty list of nodes deletes the detectors of the whole domain.
    return Done(node_names.empty() ? r.Exec(kAll, domain_id) : r.Exec(kNodes, domain_id, pg::In(node_names)));
  });
  if (err) return Errorf("failed exec delete query from cf_detectors: {}", err);
  return Error();
}

namespace {

// The archives and the detectors of a unit list, each in list order; other types are left out.
void CastUnits(const CFUnits& units, std::vector<CFArchive>& archives, std::vector<CFDetector>& detectors) {
  for (const auto& u : units) {
    // Null entries are passed over, since GetType() is called on the unit next.
    if (!u) continue;
    const std::string type = u->GetType();
    if (type == kUnitTypeArchive) {
      // The type text picks the branch and the cast confirms it: a unit that says it is an archive
      // but isn't a CFArchive is left out. The record is copied, so the shared unit stays as the
      // caller has it.
      if (auto* a = dynamic_cast<const CFArchive*>(u.get())) archives.push_back(*a);
    } else if (IsDetectorType(type)) {
      if (auto* d = dynamic_cast<const CFDetector*>(u.get())) detectors.push_back(*d);
    }
  }
}

}  // namespace

namespace {

// The places of the units to write, one for each id: a unit named twice keeps the values named
// last, as writing them in turn would (one statement may change a row only once).
template <class Unit>
std::vector<size_t> LastOfEachID(const std::vector<Unit>& units) {
  // The keys are views into the ID strings of units, which spares a copy of each id. They hold
  // only while units is neither changed nor destroyed, which is why this map stays local.
  std::unordered_map<std::string_view, size_t> last;
  std::vector<size_t> order;
  for (size_t i = 0; i < units.size(); ++i) {
    // The value kept is the id's place in order, not in units. For the ids A, B, A, order grows to
    // {0, 1}; then the second A finds place 0 and puts its own index there, giving {2, 1}. So A
    // keeps its first place but takes its last values.
    auto [it, fresh] = last.try_emplace(units[i].ID, order.size());
    if (fresh) order.push_back(i);
    else order[it->second] = i;
  }
  return order;
}

// One statement over the units' fields, each field a list in the statement's order.
template <class Unit, class... Field>
Error UpdateEach(const pg::Runner& r, const pg::Statement& statement, const std::vector<Unit>& units,
                 Field Unit::*... fields) {
  const std::vector<size_t> order = LastOfEachID(units);
  // Builds one list for one field. Each field walks the same order, so the lists have equal
  // length, and entry i of each belongs to the same unit; unnest relies on this to put the rows
  // back together.
  auto column = [&]<class F>(F Unit::*field) {
    std::vector<F> out;
    out.reserve(order.size());
    for (size_t i : order) out.push_back(units[i].*field);
    return out;
  };
  // The fields become $1, $2 and so on in the order they are passed, so that order must match the
  // arrays in the statement.
  return Done(r.Exec(statement, column(fields)...));
}

}  // namespace

Error Store::LockNodeUnits(Ctx& ctx, int64_t domain_id, const std::string& node_name) {
  static const pg::Statement kLock("SELECT pg_advisory_xact_lock(hashtextextended($1, 0))::text");
  // Domain 7 and node "a" give the key "cfUnits:7:a", which the statement hashes to a 64-bit lock
  // number. Two keys with the same hash would only wait for each other. PostgreSQL lets go of the
  // lock when the transaction ends, so there is no unlock call.
  const std::string key = fmt::format("cfUnits:{}:{}", domain_id, node_name);
  Error err = doWithConn(ctx, [&](const pg::Runner& r) { return Done(r.Exec(kLock, key)); });
  if (err) return Errorf("failed lock units of the node: {}", err);
  return Error();
}

// The three conditions match the limits of ListArchives, ListDetectors and ListUnits in that
// order: the domain's archives, the domain's detectors, and both kinds of this one node together.
// False therefore means that at least one of those reads would be refused. In the last one
// RowLimit() follows the UNION ALL and so cuts the joined rows, not just the detectors.
Result<bool> Store::UnitsWithinBound(Ctx& ctx, int64_t domain_id, const std::string& node_name) {
  // Each count stops one row past the bound: a domain far past it costs no more than one at it.
  static const pg::Statement kCount(
      "SELECT (SELECT COUNT(*) FROM (SELECT 1 FROM cf_archives WHERE domain_id = $1" + RowLimit() + ") a) <= $3 "
      "AND (SELECT COUNT(*) FROM (SELECT 1 FROM cf_detectors WHERE domain_id = $1" + RowLimit() + ") d) <= $3 "
      "AND (SELECT COUNT(*) FROM (SELECT 1 FROM cf_archives WHERE domain_id = $1 AND node_name = $2 "
      "UNION ALL SELECT 1 FROM cf_detectors WHERE domain_id = $1 AND node_name = $2" + RowLimit() + ") n) <= $3");
  bool within = false;
  Error err = doWithConn(ctx, [&](const pg::Runner& r) -> Error {
    auto got = r.Get<bool>(kCount, domain_id, node_name, static_cast<int64_t>(kMaxRowsPerDomain));
    if (!got) return got.error();
    within = *got;
    return Error();
  });
  if (err) return Fail(Errorf("failed count units of the domain: {}", err));
  return within;
}

Error Store::ApplyUnitChanges(Ctx& ctx, const CFUnits& added, const CFUnits& changed, const CFUnits& removed) {
  // Checks the lists as given. A list holding only units of other types gets past this, but
  // CastUnits then leaves the vectors empty and no statement is run.
  if (added.empty() && changed.empty() && removed.empty()) return Error();
  std::vector<CFArchive> add_a, chg_a, rm_a;
  std::vector<CFDetector> add_d, chg_d, rm_d;
  // Inserts, updates and deletes are each split in two, as the two kinds live in separate tables.
  // These are copies, which also gives Many the mutable records its span asks for while added
  // stays const.
  CastUnits(added, add_a, add_d);
  CastUnits(changed, chg_a, chg_d);
  CastUnits(removed, rm_a, rm_d);
  // Each list of changes in one statement, not a round trip a unit: a node that sends its whole
  // list again changes every unit it has.
  static const pg::Statement kUpdateArchives(
      "UPDATE cf_archives AS a SET display_id = v.display_id, vms_uid = v.vms_uid, size = v.size, "
      "created = v.created, updated = v.updated "
      "FROM unnest($1::uuid[], $2::text[], $3::text[], $4::bigint[], $5::timestamptz[], $6::timestamptz[]) "
      "AS v(id, display_id, vms_uid, size, created, updated) WHERE a.id = v.id");
  // unnest with several arrays pairs them by position, so the third entries of all eight make the
  // third row of v. An id that the table doesn't have matches nothing and is passed over.
  // domain_id and node_name aren't set, so an update can't move a detector to another node.
  static const pg::Statement kUpdateDetectors(
      "UPDATE cf_detectors AS d SET vms_uid = v.vms_uid, type = v.type, detector_type = v.detector_type, "
      "camera_access_point = v.camera_access_point, access_point = v.access_point, created = v.created, "
      "updated = v.updated "
      "FROM unnest($1::uuid[], $2::text[], $3::text[], $4::text[], $5::text[], $6::text[], $7::timestamptz[], "
      "$8::timestamptz[]) AS v(id, vms_uid, type, detector_type, camera_access_point, access_point, created, updated) "
      "WHERE d.id = v.id");
  static const pg::Statement kDeleteArchives("DELETE FROM cf_archives WHERE id = ANY($1)");
  static const pg::Statement kDeleteDetectors("DELETE FROM cf_detectors WHERE id = ANY($1)");
  // The order is inserts, updates, deletes, with archives before detectors in each; the first
  // error ends the call and skips the rest.
  return doWithConn(ctx, [&](const pg::Runner& r) -> Error {
    if (!add_a.empty()) {
      if (Error err = InsertArchives().Many(r, std::span<CFArchive>(add_a))) {
        return Errorf("failed insert archives: {}", Errorf("failed exec insert query to cf_archives: {}", err));
      }
    }
    if (!add_d.empty()) {
      if (Error err = InsertDetectors().Many(r, std::span<CFDetector>(add_d))) {
        return Errorf("failed insert detectors: {}", Errorf("failed exec insert query to cf_detectors: {}", err));
      }
    }
    if (!chg_a.empty()) {
      // The members stand in the order of the names in v(...): the fourth, Size, is the list for
      // $4::bigint[].
      if (Error err = UpdateEach(r, kUpdateArchives, chg_a, &CFArchive::ID, &CFArchive::DisplayID, &CFArchive::VmsUid,
                                 &CFArchive::Size, &CFArchive::Created, &CFArchive::Updated)) {
        return Errorf("failed update archives: {}", Errorf("failed exec update query to cf_archives: {}", err));
      }
    }
    if (!chg_d.empty()) {
      // $2 to $6 are all text[], so two of these members in the wrong order would still be
      // accepted by the SQL and would write each value into the other's column.
      if (Error err = UpdateEach(r, kUpdateDetectors, chg_d, &CFDetector::ID, &CFDetector::VmsUid, &CFDetector::Type,
                                 &CFDetector::DetectorType, &CFDetector::CameraAccessPoint, &CFDetector::AccessPoint,
                                 &CFDetector::Created, &CFDetector::Updated)) {
        return Errorf("failed update detectors: {}", Errorf("failed exec update query to cf_detectors: {}", err));
      }
    }
    // The check matters here as well: without it, a change with no removed archives would bind an
    // empty list and fail.
    if (!rm_a.empty()) {
      if (Error err = Done(r.Exec(kDeleteArchives, pg::In(IDs(rm_a))))) {
        return Errorf("failed delete archives: {}", Errorf("failed exec delete query to cf_archives: {}", err));
      }
    }
    if (!rm_d.empty()) {
      if (Error err = Done(r.Exec(kDeleteDetectors, pg::In(IDs(rm_d))))) {
        return Errorf("failed delete detectors: {}", Errorf("failed exec delete query to cf_detectors: {}", err));
      }
    }
    return Error();
  });
}

}  // namespace zc::configsync::store
