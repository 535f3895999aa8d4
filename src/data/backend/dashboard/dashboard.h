// The analytics back end's dashboard tables and the users' parking templates.
//
// Tables (metadata database, migrations table "dashboard_migrations"): dashboards,
// users_dashboards, dashboards_downloads, parking_templates. A parking template is a user's saved
// set of parking-report settings (name, licence plates, entry and exit cameras, period), owned by
// the user's cloud id; each user lists, changes and deletes only their own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/time/time.h"

namespace zc::data::db {
class Postgres;
}

namespace zc::data::backend::dashboard {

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

 private:
  std::shared_ptr<db::Postgres> db_;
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
