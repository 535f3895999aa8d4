/*
 * Stores and reads the rows of cf_cameras: whole domains, map points, filtered cameras with their
 * groups and detectors, and counts per node. Each method hands doWithConn a lambda that fills a
 * local vector, then returns that vector or the error. Reads of full camera rows carry RowLimit()
 * in the SQL and are checked against the bound afterwards; over a list of domains,
 * SelectEachDomain applies that bound to each domain alone. ApplyCameraChanges writes inserts,
 * updates and deletes in that order and ends with the sync record.
 */
#include <map>
#include <set>

#include "cloud/configsync/store/internal.h"
#include "cloud/configsync/store/store.h"

namespace zc::configsync::store {

namespace {

const std::string& CameraColumns() {
  static const std::string cols = pg::ColumnList<CFCamera>();
  return cols;
}

const pg::Insert<CFCamera>& InsertCameras() {
  static const pg::Insert<CFCamera> ins(
      "cf_cameras", {"id", "vms_uid", "node_name", "domain_id", "access_point", "display_id", "display_name", "comment",
                     "group_ids", "geo_latitude", "geo_longitude", "geo_azimuth", "model", "vendor", "version",
                     "ip_address", "serial_number", "count_streams", "enabled", "created", "updated"});
  return ins;
}

// Every column but the keys (id, domain_id, access_point).
Error UpdateCamera(const pg::Runner& r, const CFCamera& c) {
  // $1 is the id and $2 to $19 follow the SET list, so the arguments of Exec must keep that order:
  // $9 is the ninth argument, c.GeoLongitude. A column added in the middle shifts each number
  // after it.
  static const pg::Statement kUpdate(
      "UPDATE cf_cameras SET vms_uid = $2, node_name = $3, display_id = $4, display_name = $5, comment = $6, "
      "group_ids = $7, geo_latitude = $8, geo_longitude = $9, geo_azimuth = $10, model = $11, vendor = $12, "
      "version = $13, ip_address = $14, serial_number = $15, count_streams = $16, enabled = $17, created = $18, "
      "updated = $19 WHERE id = $1");
  auto done = r.Exec(kUpdate, c.ID, c.VmsUid, c.NodeName, c.DisplayID, c.DisplayName, c.Comment, c.GroupsIDs,
                     c.GeoLatitude, c.GeoLongitude, c.GeoAzimuth, c.Model, c.Vendor, c.Version, c.IpAddress,
                     c.SerialNumber, c.CountStreams, c.Enabled, c.Created, c.Updated);
  return done ? Error() : done.error();
}

// The domains of a list, each once, in the list's order.
std::vector<int64_t> EachDomainOnce(const std::vector<int64_t>& ids) {
  std::vector<int64_t> out;
  std::set<int64_t> seen;
  for (int64_t d : ids) {
    // insert() tells in .second whether the value was new, so {7, 3, 7} comes out as {7, 3}. A
    // domain left in twice would have its rows read and appended twice.
    if (seen.insert(d).second) out.push_back(d);
  }
  return out;
}

// Runs sql (whose last argument, in args, is the domain) for each domain in turn, appending the
// rows to out: the bound of one domain's rows holds for each domain, not for the whole list.
// ErrTooManyRows() when one domain has more.
Error SelectEachDomain(const pg::Runner& r, const std::string& sql, pg::Args args, const std::vector<int64_t>& domain_ids,
                       std::vector<CFCamera>& out) {
  const pg::Statement stmt = pg::Statement::Dynamic(sql);
  for (int64_t d : EachDomainOnce(domain_ids)) {
    // The last argument is a slot for the domain, overwritten on each turn; args is taken by
    // value, so the caller's list stays as it was. It must not be empty, since back() needs an
    // element.
    args.back() = pg::ToArg(d);
    auto rs = r.Query(stmt, args);
    if (!rs) return rs.error();
    // Checked before the rows become records, so a domain over the bound costs no conversion. On
    // an error, out keeps the rows of earlier domains; both callers drop them.
    if (static_cast<size_t>(rs->Rows()) > kMaxRowsPerDomain) return ErrTooManyRows();
    if (Error err = pg::ScanAll(*rs, out)) return err;
  }
  return Error();
}

}  // namespace

Result<std::vector<CFCamera>> Store::ListCameras(Ctx& ctx, int64_t domain_id) {
  static const pg::Statement kList("SELECT " + CameraColumns() + " FROM cf_cameras WHERE domain_id = $1" + RowLimit());
  std::vector<CFCamera> out;
  Error err = doWithConn(ctx, [&](const pg::Runner& r) { return r.SelectInto(out, kList, domain_id); });
  if (err) return Fail(err);
  // RowLimit() lets one row past the bound through. That extra row makes this check fail, where a
  // plain cut at the bound would pass for a complete list.
  if (Error e = CheckRowLimit(out.size())) return Fail(e);
  return out;
}

Result<std::vector<std::string>> Store::GetNodesFromCameras(Ctx& ctx, int64_t domain_id) {
  static const pg::Statement kNodes(
      "SELECT DISTINCT node_name FROM cf_cameras WHERE domain_id = $1 AND node_name IS NOT NULL");
  std::vector<std::string> out;
  Error err = doWithConn(ctx, [&](const pg::Runner& r) { return r.SelectInto(out, kNodes, domain_id); });
  if (err) return Fail(Errorf("failed exec get nodes from cameras: {}", err));
  return out;
}

Result<std::vector<CFCamera>> Store::ListGeoCamerasByParams(Ctx& ctx, const std::vector<int64_t>& domain_ids,
                                                            const QueryParamsGetCamerasList& q) {
  // Only what a map tells of a camera: a row's other texts (its comment above all) may be many
  // times its place on the map, and each read of the map would hold them all at once.
  std::string sql =
      "SELECT id, domain_id, access_point, display_name, geo_latitude, geo_longitude, enabled"
      " FROM cf_cameras WHERE geo_latitude IS NOT NULL AND geo_longitude IS NOT NULL";
  pg::Args args;
  if (q.SearchName) {
    // The argument is pushed first, so args.size() is its placeholder number. A search for "gate"
    // binds "%gate%" as $1 and, as ILIKE ignores case, finds "Main Gate".
    args.push_back(pg::ToArg("%" + EscapeLike(*q.SearchName) + "%"));
    sql += " AND display_name ILIKE $" + std::to_string(args.size()) + " ESCAPE '\\'";
  }
  // A camera whose enabled is NULL counts as enabled; only an explicit false drops it.
  if (q.EnabledOnly) sql += " AND (enabled IS NULL OR enabled)";
  std::vector<CFCamera> out;
  Error err;
  // An empty list sets no condition on the domain: cameras of every domain are read, under one
  // bound for them all. In GetCamerasByParams an empty list means the single DomainID instead.
  if (domain_ids.empty()) {
    sql += RowLimit();
    err = doWithConn(ctx, [&](const pg::Runner& r) {
      auto rs = r.Query(pg::Statement::Dynamic(sql), args);
      if (!rs) return rs.error();
      if (Error e = CheckRowLimit(static_cast<size_t>(rs->Rows()))) return e;
      return pg::ScanAll(*rs, out);
    });
  } else {
    // The user's map over many domains: each domain's rows bounded on their own.
    args.push_back(pg::ToArg(int64_t{0}));
    // The 0 just pushed reserves the last place, which SelectEachDomain fills with each domain in
    // turn. With a name to search the domain is $2, without one $1.
    sql += " AND domain_id = $" + std::to_string(args.size()) + RowLimit();
    err = doWithConn(ctx, [&](const pg::Runner& r) { return SelectEachDomain(r, sql, args, domain_ids, out); });
  }
  // Passed on unwrapped, so that the caller can still compare it with ErrTooManyRows() as this
  // line does.
  if (err == ErrTooManyRows()) return Fail(err);
  if (err) return Fail(Errorf("failed exec list cameras with geo attrs: {}", err));
  return out;
}

Result<std::vector<CameraResponse>> Store::GetCamerasByParams(Ctx& ctx, const GetCamerasParams& p) {
  std::string sql = "SELECT " + CameraColumns() + " FROM cf_cameras WHERE ";
  pg::Args args;
  // Adds an argument and returns its placeholder, so the numbers follow the order of the calls
  // whichever filters are set: with NodeName and AccessPoints but no DisplayID, they are $1 and $2
  // and the domain is $3.
  auto next = [&](pg::Arg a) {
    args.push_back(std::move(a));
    return "$" + std::to_string(args.size());
  };
  sql += "TRUE";
  if (p.NodeName) sql += " AND node_name = " + next(pg::ToArg(*p.NodeName));
  if (p.Filters) {
    if (p.Filters->DisplayID) {
      sql += " AND display_id LIKE " + next(pg::ToArg("%" + EscapeLike(*p.Filters->DisplayID) + "%")) + " ESCAPE '\\'";
    }
    // An empty list of access points is taken as no filter, not as one that matches nothing.
    if (p.Filters->AccessPoints && !p.Filters->AccessPoints->empty()) {
      sql += " AND access_point = ANY(" + next(pg::ToArg(pg::In(*p.Filters->AccessPoints))) + ")";
    }
  }
  // The domain last: each domain of a list is read on its own, its rows bounded on their own.
  sql += " AND domain_id = " + next(pg::ToArg(p.DomainID)) + RowLimit();
  std::vector<CFCamera> cams;
  const std::vector<int64_t> domains_asked = p.DomainIDs.empty() ? std::vector<int64_t>{p.DomainID} : p.DomainIDs;
  Error err = doWithConn(ctx, [&](const pg::Runner& r) { return SelectEachDomain(r, sql, args, domains_asked, cams); });
  if (err == ErrTooManyRows()) return Fail(err);
  if (err) return Fail(Errorf("failed get cameras by params: {}", Errorf("failed exec get query from cf_cameras: {}", err)));
  std::vector<CameraResponse> out;
  out.reserve(cams.size());
  for (auto& c : cams) {
    CameraResponse cr;
    static_cast<CFCamera&>(cr) = std::move(c);
    out.push_back(std::move(cr));
  }
  // Each camera is told the groups and detectors of its own domain, whichever of the single
  // domain and the list chose it: one domain's names never reach another's cameras.
  std::set<int64_t> domains;
  // Taken from the rows found and not from the domains asked for, so a domain with no matching
  // cameras costs no further query.
  for (const auto& c : out) domains.insert(c.DomainID);
  for (const auto& inc : p.Include) {
    if (inc == "groups") {
      std::map<int64_t, CFGroupTree> trees;
      for (int64_t d : domains) {
        auto tree = GetGroupsTree(ctx, d);
        if (!tree) return Fail(Errorf("failed get groups from store with error: {}", tree.error()));
        trees.emplace(d, std::move(*tree));
      }
      for (auto& c : out) {
        // Clearing first makes a repeated "groups" in Include give the same list again, not a
        // doubled one.
        c.Groups.clear();
        const CFGroupTree& tree = trees.at(c.DomainID);
        for (const auto& id : c.GroupsIDs) {
          // An id that the domain's tree doesn't hold is skipped, so Groups may be shorter than
          // GroupsIDs.
          if (const GroupNode* n = CFGroupTree::FindNode(&tree, id)) c.Groups.push_back({n->GroupID, n->Name, 0});
        }
      }
    } else if (inc == "detectors") {
      std::map<std::pair<int64_t, std::string>, std::vector<CFDetector>> by_camera;
      for (int64_t d : domains) {
        std::string dsql = "SELECT " + pg::ColumnList<CFDetector>() + " FROM cf_detectors WHERE domain_id = $1";
        pg::Args dargs{pg::ToArg(d)};
        if (p.NodeName && !p.NodeName->empty()) {
          dsql += " AND node_name = $2";
          dargs.push_back(pg::ToArg(*p.NodeName));
        }
        dsql += RowLimit();
        std::vector<CFDetector> dets;
        Error derr = doWithConn(ctx, [&](const pg::Runner& r) {
          auto rs = r.Query(pg::Statement::Dynamic(dsql), dargs);
          if (!rs) return rs.error();
          return pg::ScanAll(*rs, dets);
        });
        if (derr) {
          return Fail(Errorf("failed get detectors with error: {}",
                             Errorf("failed exec get query from cf_detectors: {}", derr)));
        }
        if (Error e = CheckRowLimit(dets.size())) return Fail(e);
        // The key is copied out of det before push_back moves the record into the list.
        for (auto& det : dets) by_camera[{d, det.CameraAccessPoint.value_or("")}].push_back(std::move(det));
      }
      for (auto& c : out) {
        auto it = by_camera.find({c.DomainID, c.AccessPoint});
        if (it != by_camera.end()) c.Detectors = it->second;
      }
    }
  }
  return out;
}

Result<std::vector<std::string>> Store::GetCameraGroupsByAccessPointPart(Ctx& ctx, int64_t domain_id,
                                                                         const std::string& part) {
  // Only one camera is read: when several access points contain part, LIMIT 1 without ORDER BY
  // leaves the choice to the database.
  static const pg::Statement kGroups(
      "SELECT group_ids FROM cf_cameras WHERE domain_id = $1 AND access_point LIKE $2 ESCAPE '\\' LIMIT 1");
  std::vector<std::string> ids;
  Error err = doWithConn(ctx, [&](const pg::Runner& r) {
    return r.GetInto(ids, kGroups, domain_id, "%" + EscapeLike(part) + "%");
  });
  if (err) return Fail(err);
  // A camera without groups is an error as well, so a returned list is never empty.
  if (ids.empty()) return Fail(NewError("no groups found"));
  return ids;
}

// The VMS names the object of an IP device "DeviceDravo.<n>": its cameras' ids end with it.
Result<std::vector<std::string>> Store::GetCameraUIDsByDeviceID(Ctx& ctx, int64_t domain_id,
                                                                const std::string& device_id) {
  // The only % is in front, so device 5 matches ids ending in "DeviceDravo.5", but neither
  // "DeviceDravo.51" nor "DeviceDravo.15". Matches beyond 100 are left out without an error.
  static const pg::Statement kUIDs(
      "SELECT vms_uid FROM cf_cameras WHERE domain_id = $1 AND vms_uid LIKE $2 ESCAPE '\\' LIMIT 100");
  std::vector<std::string> out;
  Error err = doWithConn(ctx, [&](const pg::Runner& r) {
    return r.SelectInto(out, kUIDs, domain_id, "%" + EscapeLike("DeviceDravo." + device_id));
  });
  if (err) return Fail(Errorf("failed exec select query from cf_cameras: {}", err));
  return out;
}

Result<std::vector<CFObjectsAmountDB>> Store::GetCamerasAmount(Ctx& ctx, const std::vector<int64_t>& domain_ids) {
  // GROUP BY 1, 2 groups after COALESCE: two cameras with a NULL node and one with '' give one row
  // with count 3. GROUP BY node_name would take the table's column and split them.
  static const pg::Statement kAmount(
      "SELECT domain_id, COALESCE(node_name, '') AS node_name, COUNT(*) AS count FROM cf_cameras "
      "WHERE domain_id = ANY($1) GROUP BY 1, 2");
  std::vector<CFObjectsAmountDB> out;
  Error err = doWithConn(ctx, [&](const pg::Runner& r) { return r.SelectInto(out, kAmount, pg::In(domain_ids)); });
  if (err) return Fail(Errorf("failed exec get to cf_cameras: {}", err));
  return out;
}

Error Store::DeleteCamerasByParams(Ctx& ctx, int64_t domain_id, const std::vector<std::string>& node_names) {
  static const pg::Statement kAll("DELETE FROM cf_cameras WHERE domain_id = $1");
  static const pg::Statement kNodes("DELETE FROM cf_cameras WHERE domain_id = $1 AND node_name = ANY($2)");
  Error err = doWithConn(ctx, [&](const pg::Runner& r) {
    // No node names means the whole domain, so a caller with no nodes to delete must not pass an
    // empty list here.
    auto done = node_names.empty() ? r.Exec(kAll, domain_id) : r.Exec(kNodes, domain_id, pg::In(node_names));
    return done ? Error() : done.error();
  });
  if (err) return Errorf("failed exec delete query from cf_cameras: {}", err);
  return Error();
}

Error Store::ApplyCameraChanges(Ctx& ctx, const CFSync& sync, std::vector<CFCamera>& added,
                                const std::vector<CFCamera>& changed, const std::vector<CFCamera>& removed) {
  if (added.empty() && changed.empty() && removed.empty()) return Error();
  return doWithConn(ctx, [&](const pg::Runner& r) -> Error {
    if (!added.empty()) {
      if (Error err = InsertCameras().Many(r, std::span<CFCamera>(added))) {
        return Errorf("failed insert cameras: {}", Errorf("failed exec insert query to store: {}", err));
      }
    }
    for (const auto& c : changed) {
      if (Error err = UpdateCamera(r, c)) {
        return Errorf("failed update cameras: {}", Errorf("failed exec update query to store: {}", err));
      }
    }
    if (!removed.empty()) {
      static const pg::Statement kDelete("DELETE FROM cf_cameras WHERE id = ANY($1)");
      std::vector<std::string> ids;
      ids.reserve(removed.size());
      for (const auto& c : removed) ids.push_back(c.ID);
      if (auto done = r.Exec(kDelete, pg::In(ids)); !done) {
        return Errorf("failed delete cameras: {}", Errorf("failed exec delete query: {}", done.error()));
      }
    }
    // Written last, so it is reached only after each change before it has succeeded.
    if (Error err = InsertSync(r, sync)) return Errorf("failed insert cfsync: {}", err);
    return Error();
  });
}

}  // namespace zc::configsync::store
