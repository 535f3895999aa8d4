// The report packs: the vendor's pack, or the default one, from the packs compiled into the
// program (data/backend/assets), applied as one command.
#include "common/pg/runner.h"
#include "data/backend/assets/packs.h"
#include "data/backend/report/report.h"
#include "data/db/postgres.h"
#include "data/logger/logger.h"

namespace zc::data::backend::report {

Result<std::string> Asset(std::string_view path) { return assets::Asset(path); }

Result<std::string> LoadReportsPresetsUpdates(std::string_view vendor) {
  return assets::LoadPack(assets::kReportPacks, vendor);
}

Error PostgresRepository::MigrateByVendor(const Context& ctx, std::string_view vendor) {
  auto l = logger::Log().WithField("vendor", std::string(vendor));
  l.Info("migrate reports presets by vendor");
  auto pack = LoadReportsPresetsUpdates(vendor);
  if (!pack) {
    l.WithError(pack.error()).Error("failed to load runtime reports presets updates");
    return {};
  }
  if (pack->empty()) return {};
  // One command in the simple protocol: the database applies every statement or none.
  if (auto err = pg::Runner(*db_->GetConnection(), ctx).ExecScript(*pack); err) {
    l.WithError(err).Error("failed to apply runtime reports presets updates");
    return Errorf("apply runtime reports presets updates: {}", err);
  }
  l.Info("runtime reports presets updates successfully applied");
  return {};
}

}  // namespace zc::data::backend::report
