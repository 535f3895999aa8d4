// The configuration sync service's PostgreSQL store: the mirror tables (cf_cameras, cf_groups,
// cf_archives, cf_detectors), the record of sync runs (cf_syncs) and the users' layouts
// (cf_layouts), with the thirteen numbered migrations applied at start under the lock table
// "configsync_migration_lock".
//
// Every operation takes the request's CFAppContext first and runs on the transaction that the
// context carries, else on the pool; a single-row read that finds nothing fails with
// store::ErrEntryNotFound() ("entry not found in store"). The apply operations write several
// tables and are run inside DoInTransactionMode by their callers. Lists are bound as one array
// parameter ("= ANY($1)"); an empty list fails before the database is reached.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cloud/configsync/model/model.h"
#include "cloud/model/appcontext/dbcontext.h"
#include "common/error.h"
#include "common/log.h"
#include "common/pg/migrate.h"
#include "common/pg/rows.h"

namespace zc::pg {
class Pool;
class Runner;
}  // namespace zc::pg

namespace zc::configsync::store {

using Ctx = model::CFAppContext;

// The most rows one domain's list of cameras, groups or units may hold in memory; a list read
// beyond it fails with ErrTooManyRows(). A list over several domains reads each domain on its own,
// the bound holding for each.
inline constexpr size_t kMaxRowsPerDomain = 100000;
// "too many rows for one domain".
const Error& ErrTooManyRows();

// The migration files compiled into the program, and the set with its lock and records tables
// (the records table "configsync_schema_migrations", in `scheme` when that is set).
std::span<const pg::EmbeddedFile> MigrationFiles();
pg::MigrationSource Migrations(const std::string& scheme);

struct Settings {
  std::string DBURL;
  std::string Scheme;  // schema of the migration records table; empty: the connection's default
};

class Store {
 public:
  Store(std::shared_ptr<pg::Pool> pool, std::string scheme, log::Logger logger);

  // Parses the URL ("can't parse postgres connection config: %w"), opens the pool, waits for the
  // database with back-off ("could not ping database"; ctx's error when ctx ends first) and sets
  // the limits: 4 idle, 16 open, 30 s lifetime.
  static Result<std::shared_ptr<Store>> InitPostgresStore(const Settings& s, const log::Logger& logger,
                                                          const Context& ctx = Context());
  // The schema's migrations, waiting for the server again when it restarts under them
  // (pg::MigrateAtStart; db_url names it in the log).
  Error ApplyMigrations(const std::string& db_url = "", const Context& ctx = Context());

  const std::shared_ptr<pg::Pool>& Pool() const { return pool_; }

  // ---- transactions ----
  using TxFunc = std::function<Error(Ctx&)>;
  // Joins the context's transaction, else runs fn in one of its own (rolled back on an error or
  // an exception, the slot cleared in every case).
  Error DoInTransactionMode(Ctx& ctx, const TxFunc& fn);
  Error DoInTransactionIsolationRepeatableRead(Ctx& ctx, const TxFunc& fn);

  // ---- cameras ----
  Result<std::vector<CFCamera>> ListCameras(Ctx& ctx, int64_t domain_id);
  Result<std::vector<std::string>> GetNodesFromCameras(Ctx& ctx, int64_t domain_id);
  // The cameras a map shows, with what it tells of them only (id, domain, access point, name,
  // position, enabled); the other fields stay empty.
  Result<std::vector<CFCamera>> ListGeoCamerasByParams(Ctx& ctx, const std::vector<int64_t>& domain_ids,
                                                       const QueryParamsGetCamerasList& q);
  Result<std::vector<CameraResponse>> GetCamerasByParams(Ctx& ctx, const GetCamerasParams& p);
  Result<std::vector<std::string>> GetCameraGroupsByAccessPointPart(Ctx& ctx, int64_t domain_id,
                                                                    const std::string& part);
  // The vms_uid of the domain's cameras of the VMS device object of that device id.
  Result<std::vector<std::string>> GetCameraUIDsByDeviceID(Ctx& ctx, int64_t domain_id, const std::string& device_id);
  Result<std::vector<CFObjectsAmountDB>> GetCamerasAmount(Ctx& ctx, const std::vector<int64_t>& domain_ids);
  Error DeleteCamerasByParams(Ctx& ctx, int64_t domain_id, const std::vector<std::string>& node_names);
  Error ApplyCameraChanges(Ctx& ctx, const CFSync& sync, std::vector<CFCamera>& added,
                           const std::vector<CFCamera>& changed, const std::vector<CFCamera>& removed);

  // ---- groups ----
  Result<std::vector<CFGroup>> ListGroups(Ctx& ctx, int64_t domain_id);
  Result<std::vector<GroupShortInfo>> ListGroupShortInfoByDomainIDs(Ctx& ctx, const std::vector<int64_t>& domain_ids);
  Result<std::vector<std::string>> GetGroupNamesByGroupIds(Ctx& ctx, int64_t domain_id,
                                                           const std::vector<std::string>& group_ids);
  Result<CFGroupTree> GetGroupsTree(Ctx& ctx, int64_t domain_id);
  Error DeleteGroupsByParams(Ctx& ctx, int64_t domain_id);
  Error ApplyGroupChanges(Ctx& ctx, const CFSync& sync, std::vector<CFGroup>& added,
                          const std::vector<CFGroup>& changed, const std::vector<CFGroup>& removed);

  // ---- units ----
  Result<std::vector<CFArchive>> ListArchives(Ctx& ctx, int64_t domain_id);
  Result<std::vector<CFDetector>> ListDetectors(Ctx& ctx, int64_t domain_id);
  // The node's detectors, then its archives.
  Result<CFUnits> ListUnits(Ctx& ctx, int64_t domain_id, const std::string& node_name);
  Result<std::vector<std::string>> GetNodesFromUnits(Ctx& ctx, int64_t domain_id);
  Result<std::vector<CFObjectsAmountDB>> GetArchivesAmount(Ctx& ctx, const std::vector<int64_t>& domain_ids);
  Result<std::vector<CFObjectsAmountDB>> GetDetectorsAmount(Ctx& ctx, const std::vector<int64_t>& domain_ids);
  Result<std::vector<CFDetectorTypesAmountDB>> GetDetectorTypesAmount(Ctx& ctx, const std::vector<int64_t>& domain_ids);
  Error DeleteArchivesByParams(Ctx& ctx, int64_t domain_id, const std::vector<std::string>& node_names);
  Error DeleteDetectorsByParams(Ctx& ctx, int64_t domain_id, const std::vector<std::string>& node_names);
  // Within a transaction: waits until no other transaction holds the units of the domain's node,
  // and holds them until this one ends (the pushes of one node are read and applied one after
  // another; other nodes' go on meanwhile).
  Error LockNodeUnits(Ctx& ctx, int64_t domain_id, const std::string& node_name);
  // Whether the domain's units fit the lists its reads take whole (kMaxRowsPerDomain rows each):
  // its archives, its detectors, and the node's units of both kinds together.
  Result<bool> UnitsWithinBound(Ctx& ctx, int64_t domain_id, const std::string& node_name);
  // Units of a type other than an archive's or a detector's are left out.
  Error ApplyUnitChanges(Ctx& ctx, const CFUnits& added, const CFUnits& changed, const CFUnits& removed);

  // ---- syncs ----
  Error DeleteSyncsByParams(Ctx& ctx, int64_t domain_id);

  // ---- deleted domains ----
  // Within a transaction: holds the domain against its deletion until the transaction ends (the
  // writes of syncs and pushes share the hold; a deletion waits for them, and they for it), and
  // answers whether the domain was deleted before.
  Result<bool> HoldDomainIfLive(Ctx& ctx, int64_t domain_id);
  // Within a transaction: waits until no write holds the domain, and records it deleted, so that
  // no sync or push begun before writes its objects back.
  Error MarkDomainDeleted(Ctx& ctx, int64_t domain_id);

  // ---- layouts ----
  Error InsertUserLayout(Ctx& ctx, const CFUserLayout& l);
  Result<std::vector<std::string>> ListUserLayoutsData(Ctx& ctx, int64_t user_id);
  // The texts of the user's layouts as ListUserLayoutsData reads them, left where the database's
  // answer put them: a list is written out from there, never copied whole.
  class LayoutTexts {
   public:
    LayoutTexts() = default;
    explicit LayoutTexts(pg::ResultSet rs);
    size_t size() const { return static_cast<size_t>(rows_); }
    std::string_view operator[](size_t i) const { return rs_.At(static_cast<int>(i), 0).text(); }
    // The bytes of all the texts.
    size_t Bytes() const { return bytes_; }

   private:
    pg::ResultSet rs_;
    int rows_ = 0;
    size_t bytes_ = 0;
  };
  Result<LayoutTexts> ListUserLayoutTexts(Ctx& ctx, int64_t user_id);
  Error UpdateUserLayout(Ctx& ctx, const CFUserLayout& l);
  Error DeleteLayouts(Ctx& ctx, const std::vector<std::string>& ids);
  Result<bool> IsLayoutExist(Ctx& ctx, const std::string& id);
  Result<bool> IsLayoutBelongToUser(Ctx& ctx, const std::string& id, int64_t user_id);
  // The most layouts one user keeps; a create beyond it fails with a validation error.
  static constexpr int64_t kMaxLayoutsPerUser = 1000;
  // The most bytes of one layout: what its creation's body may hold (api/configsync/openapi.yaml),
  // held to by its replacements too, so that a user's layouts are read within that many of them.
  static constexpr size_t kMaxLayoutBytes = 128 * 1024;
  // The most bytes of a layout's text as the database writes it, which a list of layouts is
  // made of: twice what its creation takes, room for the spaces the database writes after every
  // ":" and ",", but not for numbers whose exponent it writes out in full ("1e308" becomes 309
  // digits), by which a layout of 128 KiB would come to be read as megabytes.
  static constexpr size_t kMaxLayoutTextBytes = 2 * kMaxLayoutBytes;
  // The bytes of the text the database would write for the layout, were it stored.
  Result<int64_t> LayoutTextBytes(Ctx& ctx, std::string_view layout_json);
  // Holds the user's layouts until the transaction ends: pg_advisory_xact_lock on "cfLayouts:<user>".
  Error LockUserLayouts(Ctx& ctx, int64_t user_id);
  Result<int64_t> CountUserLayouts(Ctx& ctx, int64_t user_id);

 private:
  Error doWithConn(Ctx& ctx, const std::function<Error(const pg::Runner&)>& fn) const;
  Error doInTransactionMode(Ctx& ctx, std::string_view level, const TxFunc& fn);

  std::shared_ptr<pg::Pool> pool_;
  std::string scheme_;
  log::Logger logger_;
};

}  // namespace zc::configsync::store
