// The analytics back end's dashboard tables and the users' parking templates.
//
// Tables (metadata database, migrations table "dashboard_migrations"): dashboards,
// users_dashboards, dashboards_downloads, parking_templates. A parking template is a user's saved
// set of parking-report settings (name, licence plates, entry and exit cameras, period), owned by
// the user's cloud id; each user lists, changes and deletes only their own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "data/backend/common/common.h"
#include "common/time/time.h"

namespace zc::data::db {
class Postgres;
}

namespace zc::data::backend::dashboard {

using common::ListSize;

// A dashboard: a preset (no owner) or a user's; a user's public dashboard is in the marketplace.
// The JSON documents are the client's and kept as they are given.
struct Dashboard {
  std::string ID;
  std::string Title;
  std::string Description;
  std::string Tags;
  std::string Lang;
  std::optional<std::string> ForkID;
  int64_t Version = 0;
  std::string Revision;
  std::optional<std::string> UserID;
  bool Public = false;
  bool ServiceMode = false;
  std::optional<std::string> Widgets;  // JSON text; absent: NULL
  std::optional<std::string> Layout;
  std::optional<std::string> Style;
  bool CommonFilter = false;
  std::optional<std::string> CommonFilterValue;
  // Read only, computed by the reads.
  std::optional<std::string> ForkRevision;
  int64_t Downloads = 0;
  int64_t Trend = 0;
  std::string Owner;  // the owner's name
  int64_t RowsCount = 0;
  bool Installed = false;
  bool UpdateInstalled = false;
};

// "dashboard not found"
const Error& ErrDashboardNotFound();
// "dashboard access denied"
const Error& ErrDashboardAccessDenied();
// "dashboard update not allowed"
const Error& ErrDashboardUpdateNotAllowed();
// "failed to install own dashboard"
const Error& ErrInstallOwnDashboard();
// "dashboard was not installed"
const Error& ErrDashboardNotInstalled();

// A page of the marketplace and the ids of the owners of its dashboards.
struct MarketPage {
  std::vector<Dashboard> dashboards;
  std::vector<std::string> owners;
};

struct ParkingTemplate {
  std::string ID;
  int64_t UserRerozID = 0;
  std::string Name;
  std::optional<std::vector<std::string>> LicensePlates;
  std::optional<std::vector<std::string>> ExitCameras;
  std::optional<std::vector<std::string>> EntryCameras;
  std::string PeriodType;
  std::optional<zc::Time> PeriodFrom;
  std::optional<zc::Time> PeriodTo;
  friend bool operator==(const ParkingTemplate&, const ParkingTemplate&) = default;
};

// The input of the template operations: period bounds as RFC 3339 text, empty for not set.
struct ParkingTemplateParams {
  std::string Name;
  std::optional<std::vector<std::string>> LicensePlates;
  std::optional<std::vector<std::string>> EntryCameras;
  std::optional<std::vector<std::string>> ExitCameras;
  std::string PeriodType;
  std::string PeriodFrom;
  std::string PeriodTo;
};

// A period bound that is not RFC 3339 date-time text (zone designator required): the caller's
// fault. Errors "failed to parse period from: %w" and "failed to parse period to: %w" wrap it.
const Error& ErrBadPeriod();

class PostgresRepository {
 public:
  explicit PostgresRepository(std::shared_ptr<db::Postgres> db) : db_(std::move(db)) {}
  // "migrate dashboard schema: %w"
  Error Migrate();
  Result<std::vector<ParkingTemplate>> GetParkingTemplates(const Context& ctx, int64_t user_reroz_id);
  Result<std::string> CreateParkingTemplate(const Context& ctx, const ParkingTemplate& t);
  // Rewrites the live template with that id and that owner; nothing when there is none.
  Error UpdateParkingTemplate(const Context& ctx, std::string_view id, const ParkingTemplate& t);
  // Soft-deletes the live template with that id and that owner; nothing when there is none.
  Error DeleteParkingTemplate(const Context& ctx, std::string_view id, int64_t user_reroz_id);

  // Applies the vendor's dashboard pack (the default pack when the vendor has none): the preset
  // dashboards are made or reset. Every failure is logged, none returned.
  void MigrateByVendor(std::string_view vendor);

  Result<std::optional<Dashboard>> GetDashboardByID(const Context& ctx, std::string_view id);
  Result<std::vector<std::string>> GetDashboardUsers(const Context& ctx, std::string_view id);
  Result<std::pair<bool, bool>> IsDashboardInstalledForUser(const Context& ctx, std::string_view user_id,
                                                            std::string_view id);
  // The marketplace: presets and public dashboards, newest first; search over title and
  // description when search is not empty.
  Result<MarketPage> GetMarketplace(const Context& ctx, std::string_view search, int64_t page, int64_t rows,
                                    bool hide_service_mode);
  Result<std::vector<Dashboard>> GetDashboardsForUser(const Context& ctx, std::string_view user_id);
  // What GetDashboardsForUser would read now: its rows and the bytes of their texts.
  Result<ListSize> SizeOfDashboardsForUser(const Context& ctx, std::string_view user_id);
  Error CreateDashboard(const Context& ctx, Dashboard& d);
  Error CreateDashboardFork(const Context& ctx, std::string_view source_id, std::string_view user_id, Dashboard& d);
  // A soft-deleted entry of the user is made live again (installed) instead of a second one; an
  // entry the user holds already is kept as it is (a repeated install is done, with no second
  // download), also when it was made by another install at the same moment.
  Error InstallDashboard(const Context& ctx, std::string_view user_id, Dashboard& d);
  Error InstallDashboardForUsers(const Context& ctx, const std::vector<std::string>& user_ids, const Dashboard& d);
  // ErrDashboardNotFound() when the user holds no live entry, also when another uninstall removed
  // it after this one read it; ErrDashboardNotInstalled() for the user's own entry.
  Error UninstallDashboard(const Context& ctx, std::string_view id, std::string_view user_id);
  // Removes the installed and shared entries of those users; the owner's own entry stays.
  Error UninstallDashboardForUsers(const Context& ctx, std::string_view id, const std::vector<std::string>& user_ids);
  Error UpdateDashboard(const Context& ctx, const Dashboard& d);
  Error DeleteDashboard(const Context& ctx, std::string_view id);
  Error DeleteUserDashboards(const Context& ctx, std::string_view user_id);
  Error SetServiceMode(const Context& ctx, std::string_view id, bool mode);
  Error SetUpdateInstalled(const Context& ctx, std::string_view id);

 private:
  std::shared_ptr<db::Postgres> db_;
};

// What the dashboard service asks of the accounts. The two look-ups between cloud and local ids
// read live accounts only: a dashboard is shared with, and listed for, the account a cloud id
// names now, never the removed one it named before.
class AccountClient {
 public:
  virtual ~AccountClient() = default;
  virtual Result<std::map<std::string, std::string>> GetUsersNames(const Context& ctx,
                                                                   const std::vector<std::string>& ids) = 0;
  virtual Result<std::vector<std::string>> GetUserIDsByRerozIDs(const Context& ctx, const std::vector<int64_t>& ids) = 0;
  virtual Result<std::vector<int64_t>> GetUserRerozIDsByUserIDs(const Context& ctx,
                                                                const std::vector<std::string>& ids) = 0;
};

// Who asks: the local user and the right to create and edit marketplace dashboards.
struct Caller {
  std::string UserID;
  bool Marketplace = false;
};

// The rules of the dashboards: the marketplace, who may read, change, copy, install and share.
class Service {
 public:
  Service(std::shared_ptr<PostgresRepository> repo, std::shared_ptr<AccountClient> accounts)
      : repo_(std::move(repo)), accounts_(std::move(accounts)) {}
  Result<std::vector<Dashboard>> GetPredefinedDashboards(const Context& ctx, std::string_view search, int64_t page,
                                                         int64_t rows, bool hide_service_mode);
  Result<Dashboard> CreateDashboard(const Context& ctx, Dashboard d);
  // The owner changes their own dashboard; the marketplace right covers presets and public
  // dashboards, never another user's private one, and ownership never moves.
  Result<Dashboard> UpdateDashboard(const Context& ctx, Dashboard d, bool marketplace);
  Error DeleteDashboard(const Context& ctx, std::string_view id);
  Error DeleteUserDashboards(const Context& ctx, std::string_view user_id);
  Result<Dashboard> GetDashboardByID(const Context& ctx, std::string_view id);
  Result<Dashboard> GetDashboard(const Context& ctx, std::string_view id, std::string_view user_id);
  Result<std::vector<Dashboard>> GetUserDashboards(const Context& ctx, std::string_view user_id);
  // The size of that list as stored now, before it is read.
  Result<ListSize> SizeOfUserDashboards(const Context& ctx, std::string_view user_id);
  Result<Dashboard> ForkDashboard(const Context& ctx, std::string_view id, std::string_view user_id);
  Result<Dashboard> CloneDashboard(const Context& ctx, std::string_view id, std::string_view user_id);
  Result<Dashboard> InstallDashboard(const Context& ctx, std::string_view id, std::string_view user_id);
  Error UninstallDashboard(const Context& ctx, std::string_view id, std::string_view user_id);
  // Sharing and its withdrawal need the owner of a public dashboard or, for a preset, the
  // marketplace right; the owner's own entry is never removed.
  Error ManageDashboardSharing(const Context& ctx, std::string_view id, const Caller& caller,
                               const std::vector<int64_t>& share_with, const std::vector<int64_t>& remove_from);
  // Listing a dashboard's users needs the same.
  Result<std::vector<int64_t>> GetDashboardUsers(const Context& ctx, std::string_view id, const Caller& caller);
  Error SetServiceMode(const Context& ctx, std::string_view id, bool mode);

 private:
  Result<Dashboard> Read(const Context& ctx, std::string_view id);
  Error CheckSharer(const Dashboard& d, const Caller& caller);
  Result<Dashboard> Copy(const Context& ctx, std::string_view id, std::string_view user_id, bool fork);
  std::shared_ptr<PostgresRepository> repo_;
  std::shared_ptr<AccountClient> accounts_;
};

class ParkingTemplates {
 public:
  explicit ParkingTemplates(std::shared_ptr<PostgresRepository> repo) : repo_(std::move(repo)) {}
  // "failed to get parking templates: %w"
  Result<std::vector<ParkingTemplate>> Get(const Context& ctx, int64_t user_reroz_id);
  // "failed to parse period from: %w", "failed to parse period to: %w", "failed to create parking template: %w"
  Result<std::string> Create(const Context& ctx, int64_t user_reroz_id, const ParkingTemplateParams& p);
  // The two parse failures, "failed to update parking template: %w"
  Error Update(const Context& ctx, std::string_view id, int64_t user_reroz_id, const ParkingTemplateParams& p);
  // "failed to delete parking template: %w"
  Error Delete(const Context& ctx, std::string_view id, int64_t user_reroz_id);

 private:
  std::shared_ptr<PostgresRepository> repo_;
};

}  // namespace zc::data::backend::dashboard
