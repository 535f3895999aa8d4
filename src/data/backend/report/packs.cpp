// The report packs compiled into the program. This build ships the default pack: it gives each of
// the twenty built-in presets a query list (or the empty object for the presets whose data the
// query service builds itself), a designer template and a version, and then carries the presets
// into the team copies that no one has touched yet.
#include <map>

#include <fmt/format.h>

#include "common/pg/runner.h"
#include "data/backend/report/report.h"
#include "data/db/postgres.h"
#include "data/logger/logger.h"

namespace zc::data::backend::report {
namespace {

constexpr int64_t kPackVersion = 1785931007;

struct Refresh {
  std::string_view id, label;
  bool query;  // a query list, else the empty object
};

constexpr Refresh kDefaultRefresh[] = {
    {"75850a1f-3411-494d-a042-b4c2ad0a81d4", "Alarms (light report)", false},
    {"6661af42-39e6-4266-9744-e50c5c1e0c5a", "Alarms", true},
    {"c5335b44-8f38-4c45-ab22-38bb63f6f2b9", "All vehicles", true},
    {"42b20f41-81e2-429d-bc3a-699b04f22e03", "Demography", true},
    {"68f905ad-f247-4d78-b3c7-f781f2d3caa1", "TXT export people count", true},
    {"4aeba262-c61b-4aa0-aa29-6e7e305cc2b4", "PPE Violations", true},
    {"285e2164-e305-4dea-8217-7174729e46ba", "Vehicles in parking lot", true},
    {"1a8841c5-e0eb-4a66-bdda-4bcc5edec2ed", "Visitor count per day (by hour)", false},
    {"96205ba9-211e-4277-a746-601f5d488291", "Visitors table", true},
    {"29850751-b277-4943-b9cb-d8959fb93ab1", "Face mask absence", true},
    {"71bfe27d-1465-4bb0-b7d4-fb7859c7907c", "Faces list", true},
    {"f493d185-0ef1-410e-8785-d7273fc1a7d7", "Line Crossing Count", true},
    {"33f12f32-6db8-47a2-9aa7-b07f51b8699a", "Visitor total count", true},
    {"74e3b4a5-7c5e-4f09-b474-cdf3bb4d51aa", "QueueLength", true},
    {"5811d98e-eb1b-433d-8091-079b13e79c3c", "Social distance violation", true},
    {"00e2b668-af77-458c-acd9-78debc9e94da", "Visitors", true},
    {"7f43928d-e3f3-400c-8fde-fbf4af7cf6e5", "ConsolidatedHeatmap", false},
    {"0ce5ee9c-a076-49cf-a971-4689439bff86", "Elevated temperature", true},
    {"68955233-314c-4ba8-946b-be188e5628bf", "Lists of license plates", true},
    {"685c8ec6-2f2f-4f5c-9a68-796901489e64", "Total PPE violations", true},
};

// One query of the query service's model: the events of the period, counted by day.
constexpr std::string_view kQueryList =
    R"([{"table":"events","fields":[{"field":"time","function":"day","alias":"@day"},)"
    R"({"field":"id","function":"count","alias":"@count"}],"filter":{"period":{"type":"today"},"clauses":[]},)"
    R"("groupBy":["@day"],"orderBy":[{"field":"@day"}]}])";

std::string DefaultPack() {
  std::string sql;
  for (const auto& r : kDefaultRefresh) {
    const std::string tmpl = fmt::format(R"({{"alias":"{}","pages":[{{"bands":[{{"type":"table","source":"data"}}]}}]}})",
                                         r.label);
    sql += fmt::format("UPDATE reports SET content = '{}'::jsonb, template = '{}', version = {} WHERE id = '{}';\n",
                       r.query ? kQueryList : std::string_view("{}"), tmpl, kPackVersion, r.id);
  }
  sql +=
      "UPDATE reports r SET name = p.name, content = p.content, template = p.template, version = p.version, "
      "updated_at = now() FROM reports p WHERE r.preset_id = p.id AND p.team_id IS NULL AND r.updated_at IS NULL;\n";
  return sql;
}

const std::map<std::string, std::string, std::less<>>& Packs() {
  static const std::map<std::string, std::string, std::less<>> kPacks = {
      {"assets/reports/default_reports_presets_update.sql", DefaultPack()},
  };
  return kPacks;
}

// A slash-separated path with repeated slashes and "." and ".." elements resolved.
std::string CleanPath(std::string_view path) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(at, end - at);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    at = end + 1;
  }
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

}  // namespace

Result<std::string> Asset(std::string_view path) {
  std::string key(path);
  for (auto& c : key) {
    if (c == '\\') c = '/';
  }
  auto it = Packs().find(key);
  if (it == Packs().end()) return Fail(NewError(fmt::format("Asset {} not found", path)));
  return it->second;
}

Result<std::string> LoadReportsPresetsUpdates(std::string_view vendor) {
  std::string name(vendor);
  for (auto& c : name) {
    if (c == '\\') c = '/';
  }
  auto l = logger::Log().WithField("vendor", std::string(vendor));
  auto pack = Asset(CleanPath("assets/reports/" + name + "_reports_presets_update.sql"));
  if (pack) {
    l.WithField("length", static_cast<int64_t>(pack->size())).Debug("Vendor runtime reports presets updates successfully loaded");
    return pack;
  }
  l.WithError(pack.error()).Error("failed to load vendor runtime reports presets updates");
  auto def = Asset("assets/reports/default_reports_presets_update.sql");
  if (!def) {
    l.WithError(def.error()).Error("failed to load default runtime reports presets updates");
    return Fail(def.error());
  }
  l.WithField("length", static_cast<int64_t>(def->size())).Debug("Default runtime reports presets updates successfully loaded");
  return def;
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
