// The report store and service over a real metadata database: the migrations with their presets,
// groups and default filters (with and without the vendor "darvell"), the default pack, team
// copies with their update marks, the rights that role bindings give, saved filters, and removal.
#include "data/backend/report/report.h"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "data/backend/account/account.h"
#include "data/backend/adapters/adapters.h"
#include "data/backend/assets/packs.h"
#include "data/backend/dashboard/dashboard.h"
#include "common/pg/runner.h"
#include "data/db/postgres.h"
#include "pg_fixture.h"
#include "support/system.h"

namespace zc::data::backend::report {
namespace {

using testing::DatabaseURL;
using testing::Exec;
using testing::QueryText;

constexpr std::string_view kVisitors = "00e2b668-af77-458c-acd9-78debc9e94da";
constexpr std::string_view kDemography = "42b20f41-81e2-429d-bc3a-699b04f22e03";
constexpr std::string_view kEquipment = "4aeba262-c61b-4aa0-aa29-6e7e305cc2b4";

std::atomic<int64_t> next_id{900000};

struct Fixture {
  std::shared_ptr<db::Postgres> md;
  std::shared_ptr<PostgresRepository> repo;
  std::shared_ptr<account::Service> accounts;
  std::shared_ptr<Service> service;
  explicit Fixture(std::string_view vendor = "") {
    auto p = db::ConnectWithPool(DatabaseURL(), std::nullopt);
    EXPECT_TRUE(p);
    md = *p;
    auto arepo = std::make_shared<account::PostgresRepository>(md);
    EXPECT_FALSE(arepo->Migrate());
    accounts = std::make_shared<account::Service>(arepo);
    repo = std::make_shared<PostgresRepository>(md);
    EXPECT_FALSE(repo->Migrate(vendor));
    EXPECT_FALSE(repo->MigrateByVendor(Context(), vendor));
    service = std::make_shared<Service>(repo, std::make_shared<adapters::ReportAccounts>(std::make_shared<account::AccountClient>(accounts)),
                                        nullptr);
  }
  struct Member {
    std::string user, team;
  };
  Member Make(bool can_create = true, bool admin = true) {
    int64_t id = next_id++;
    account::User u{.Name = "u", .RerozID = id};
    account::Team t{.Name = "t", .RerozID = id};
    EXPECT_FALSE(accounts->CreateUser(Context(), u, t, admin, can_create));
    return {u.ID, t.ID};
  }
  Report Copy(const Member& m, std::string_view preset, std::string name = "copy") {
    Report r;
    r.Name = std::move(name);
    r.Content = R"({"q":1})";
    r.Template = "tpl";
    r.TeamID = m.team;
    r.PresetID = std::string(preset);
    auto made = service->CreateReport(Context(), r, m.user, {true, true, true});
    EXPECT_TRUE(made) << made.error().Message();
    return made ? *made : r;
  }
};

TEST(ReportMigrations, FreshDatabaseGetsPresetsGroupsAndDefaultFilters) {
  Fixture f;
  EXPECT_EQ(QueryText("SELECT count(*) FROM report_migrations"), "19");
  EXPECT_EQ(QueryText("SELECT count(*) FROM reports WHERE team_id IS NULL"), "20");
  EXPECT_EQ(QueryText("SELECT count(*) FROM reports_filters WHERE user_id IS NULL"), "20");
  EXPECT_EQ(QueryText("SELECT count(*) FROM reports_groups"), "6");
  EXPECT_EQ(QueryText("SELECT filter::text FROM reports_filters WHERE preset_id = '" + std::string(kEquipment) + "'"),
            R"({"period": {"type": "today"}, "clauses": {"camera": {"op": "in", "field": "camera", "value": []}, )"
            R"("cameraGroup": {"op": "in", "field": "camera.group", "value": []}, "detectorType": {"op": "in", "field": )"
            R"("detector.type", "value": ["NoBodySegment", "NoHeadSegment", "NoHipsSegment", "NoHandSegment", )"
            R"("NoFootSegment", "NoOtherSegment", "NoAllSegment"]}}})");
  EXPECT_EQ(QueryText("SELECT filter::text FROM reports_filters WHERE preset_id = '" + std::string(kVisitors) + "'"),
            R"({"period": {"type": "today"}})");
  EXPECT_EQ(QueryText("SELECT group_id::text FROM reports WHERE id = '285e2164-e305-4dea-8217-7174729e46ba'"),
            "285e2164-e305-4dea-8217-7174729e46ba");
  // The default pack gave every preset its template and version.
  EXPECT_EQ(QueryText("SELECT count(*) FROM reports WHERE team_id IS NULL AND template <> '' AND version = 1785931007"), "20");
  auto list = f.service->GetPredefinedReports(Context(), "en");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 20u);
  EXPECT_EQ(list->front().Name, "Alarms report");
  EXPECT_TRUE(list->front().GroupID);
  EXPECT_FALSE(list->front().Content);
  // A second start runs no migration.
  Exec("UPDATE reports_filters SET filter = '{\"kept\":true}' WHERE preset_id = '" + std::string(kVisitors) + "'");
  EXPECT_FALSE(f.repo->Migrate(""));
  EXPECT_EQ(QueryText("SELECT filter::text FROM reports_filters WHERE preset_id = '" + std::string(kVisitors) + "'"),
            R"({"kept": true})");
}

TEST(ReportMigrations, TheVendorDarvellGetsFourPresetsMore) {
  Fixture f("darvell");
  EXPECT_EQ(QueryText("SELECT count(*) FROM reports WHERE team_id IS NULL"), "24");
  EXPECT_EQ(QueryText("SELECT count(*) FROM reports_filters WHERE user_id IS NULL"), "24");
  // Its own pack fills its four and sixteen of those of every installation.
  EXPECT_EQ(f.service->GetPredefinedReports(Context(), "en")->size(), 20u);
  EXPECT_EQ(QueryText("SELECT count(*) FROM reports WHERE team_id IS NULL AND version = 1785931007"), "20");
  EXPECT_EQ(QueryText("SELECT template FROM reports WHERE id = '9d3fb963-d890-4cc1-be88-07c8ee8cdf2a'"),
            R"({"alias":"Visitors by hour","pages":[{"bands":[{"type":"table","source":"data"}]}]})");
}

size_t Statements(const Result<std::string>& pack, std::string_view what) {
  if (!pack) return 0;
  size_t n = 0;
  for (size_t at = pack->find(what); at != std::string::npos; at = pack->find(what, at + 1)) ++n;
  return n;
}

// Each set of packs is keyed by its own paths, letter case included, and falls back to its own
// default pack: one vendor name can pick a vendor pack in one set and the default in the other.
TEST(VendorPacks, EachSetFallsBackToItsOwnDefault) {
  using assets::kDashboardPacks;
  using assets::kReportPacks;
  using assets::LoadPack;
  EXPECT_EQ(Statements(LoadPack(kReportPacks, "darvell"), "9d3fb963-d890-4cc1-be88-07c8ee8cdf2a"), 1u);
  EXPECT_EQ(Statements(LoadPack(kReportPacks, "Darvell"), "9d3fb963-d890-4cc1-be88-07c8ee8cdf2a"), 0u);
  EXPECT_EQ(Statements(LoadPack(kDashboardPacks, "Darvell"), "INSERT INTO dashboards"), 3u);
  EXPECT_EQ(Statements(LoadPack(kDashboardPacks, "darvell"), "INSERT INTO dashboards"), 6u);
  EXPECT_EQ(Statements(LoadPack(kDashboardPacks, ""), "INSERT INTO dashboards"), 6u);
  EXPECT_EQ(Statements(LoadPack(kDashboardPacks, "x/../Darvell"), "INSERT INTO dashboards"), 3u);
  EXPECT_EQ(Statements(LoadPack(kReportPacks, "x\\..\\darvell"), "9d3fb963"), 1u);
  EXPECT_EQ(Statements(LoadPack(kReportPacks, "..\\darvell"), "9d3fb963"), 0u);  // names no pack: the default
  // The report packs end with their copy refresh: once (stamped) for the default, always for darvell.
  EXPECT_EQ(Statements(LoadPack(kReportPacks, "default"), "updated_at = now() FROM reports p"), 1u);
  EXPECT_EQ(Statements(LoadPack(kReportPacks, "darvell"), "updated_at"), 0u);
  EXPECT_TRUE(assets::Asset("assets\\dashboards\\Darvell_dashboards_templates_update.sql"));
  EXPECT_EQ(assets::Asset("assets/dashboards/darvell_dashboards_templates_update.sql").error().Message(),
            "Asset assets/dashboards/darvell_dashboards_templates_update.sql not found");
}

// Packs are kept compressed: bytes that do not decompress are named with the path asked for.
TEST(VendorPacks, AnUnreadablePackSaysSo) {
  const std::map<std::string, std::string_view, std::less<>> store = {
      {"assets/reports/a.sql", std::string_view("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xcb\x48", 12)},
      {"assets/reports/b.sql", std::string_view("plain text")},
  };
  auto cut = assets::AssetOf(store, "assets\\reports\\a.sql");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Message(),
            "Asset assets\\reports\\a.sql can't read by error: read \"assets/reports/a.sql\": gzip: unexpected EOF");
  auto plain = assets::AssetOf(store, "assets/reports/b.sql");
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().Message().starts_with(
      "Asset assets/reports/b.sql can't read by error: read \"assets/reports/b.sql\": gzip: "))
      << plain.error().Message();
}

// A vendor's dashboard pack makes its templates; the default pack, applied later, makes the rest
// and resets what both hold, leaving the public flag as it was.
TEST(VendorPacks, DashboardPacksMakeAndResetTheirTemplates) {
  auto p = db::ConnectWithPool(DatabaseURL(), std::nullopt);
  ASSERT_TRUE(p);
  dashboard::PostgresRepository repo(*p);
  ASSERT_FALSE(repo.Migrate());
  repo.MigrateByVendor("Darvell");
  EXPECT_EQ(QueryText("SELECT count(*) FROM dashboards WHERE user_id IS NULL"), "3");
  Exec("UPDATE dashboards SET title = 'changed', public = false WHERE id = '94aec2e8-0de4-472c-b7dc-c8135bde33b7'");
  repo.MigrateByVendor("darvell");  // no dashboard pack of that spelling: the default one
  EXPECT_EQ(QueryText("SELECT count(*) FROM dashboards WHERE user_id IS NULL"), "6");
  EXPECT_EQ(QueryText("SELECT title || '/' || public FROM dashboards WHERE id = '94aec2e8-0de4-472c-b7dc-c8135bde33b7'"),
            "Visitors/false");
}

// Darvell's report pack carries its presets into every team copy at every application, even a
// copy its team has edited; the default pack leaves such a copy alone.
TEST(VendorPacks, DarvellsCopyRefreshReachesEveryCopy) {
  Fixture f("darvell");
  auto m = f.Make();
  Report copy = f.Copy(m, kVisitors, "edited copy");
  const std::string id = copy.ID;
  ASSERT_FALSE(id.empty());
  EXPECT_FALSE(f.repo->MigrateByVendor(Context(), "default"));
  EXPECT_EQ(QueryText("SELECT name FROM reports WHERE id = '" + id + "'"), "edited copy");
  EXPECT_FALSE(f.repo->MigrateByVendor(Context(), "darvell"));
  EXPECT_EQ(QueryText("SELECT r.name = p.name AND r.content = p.content AND r.version = 1785931007 FROM reports r "
                      "JOIN reports p ON p.id = r.preset_id WHERE r.id = '" + id + "'"),
            "t");
}

// Two starts at once on one database: the migrations run under a lock, so every built-in preset
// and default filter is made once.
TEST(ReportMigrations, ConcurrentStartsMigrateOnce) {
  auto p = db::ConnectWithPool(DatabaseURL(), std::nullopt);
  ASSERT_TRUE(p);
  std::vector<std::thread> starts;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i) {
    starts.emplace_back([&] {
      if (PostgresRepository(*p).Migrate("")) ++failures;
    });
  }
  for (auto& t : starts) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(QueryText("SELECT count(*) FROM report_migrations"), "19");
  EXPECT_EQ(QueryText("SELECT count(*) FROM reports_filters WHERE user_id IS NULL"), "20");
  EXPECT_EQ(QueryText("SELECT count(*) FROM reports"), "20");
}

// A pack the database refuses leaves the presets as they were and is reported to the caller who
// asked for it.
TEST(ReportMigrations, AFailingPackIsReported) {
  Fixture f;
  const std::string before = QueryText("SELECT string_agg(template, '|' ORDER BY id) FROM reports");
  Exec("ALTER TABLE reports ADD CONSTRAINT short_templates CHECK (length(template) < 10) NOT VALID");
  auto err = f.service->ChangeVendor(Context(), "default");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("failed to migrate reports by vendor default: ")) << err.Message();
  EXPECT_EQ(QueryText("SELECT string_agg(template, '|' ORDER BY id) FROM reports"), before);
  Exec("ALTER TABLE reports DROP CONSTRAINT short_templates");
  EXPECT_FALSE(f.service->ChangeVendor(Context(), "no such vendor"));
}

TEST(ReportMigrations, PacksByVendorName) {
  struct Case {
    std::string_view vendor;
    bool found;
  } cases[] = {{"default", true}, {"", true}, {"DEFAULT", true}, {"x/../default", true}, {"..\\default", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vendor);
    auto pack = LoadReportsPresetsUpdates(c.vendor);
    ASSERT_TRUE(pack);
    EXPECT_NE(pack->find("1785931007"), std::string::npos);
  }
  EXPECT_EQ(Asset("assets/reports/nobody_reports_presets_update.sql").error().Message(),
            "Asset assets/reports/nobody_reports_presets_update.sql not found");
}

TEST(Reports, RightsComeFromTheBindingsOfTheCallersTeam) {
  Fixture f;
  auto a = f.Make(), b = f.Make();
  auto no_create = f.Make(false);
  Report mine = f.Copy(a, kDemography, "A's demography");
  const Context ctx;

  // Creation: the right to create, an existing preset, a role in the team.
  Report r;
  r.Name = "x";
  r.Content = "{}";
  r.TeamID = no_create.team;
  r.PresetID = std::string(kDemography);
  EXPECT_EQ(f.service->CreateReport(ctx, r, no_create.user, {true, true, true}).error().Message(),
            "user has no reports creation permission, report creation failed :report operation not allowed");
  r.TeamID = a.team;
  r.PresetID = "0b4c3e3a-0000-4000-8000-000000000000";
  EXPECT_TRUE(Is(f.service->CreateReport(ctx, r, a.user, {true, true, true}).error(), ErrPresetNotFound()));
  r.PresetID = std::string(kDemography);
  r.TeamID = b.team;  // a's user holds no role in b's team
  EXPECT_FALSE(f.service->ForceCreateReport(ctx, r, a.user, {true, true, true}));

  struct Case {
    const char* what;
    Fixture::Member who;
    bool allowed;
  } cases[] = {{"other team", b, false}, {"owner team", a, true}};  // the owner last: it deletes
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto list = f.service->GetUserReports(ctx, c.who.user, c.who.team, "en");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), c.allowed ? 1u : 0u);
    auto content = f.service->GetReportContent(ctx, mine.ID, c.who.user, c.who.team);
    EXPECT_EQ(content.has_value(), c.allowed);
    if (!c.allowed) EXPECT_TRUE(Is(content.error(), ErrReportOperationNotAllowed()));
    // A caller naming the other team as its own still holds no binding there.
    EXPECT_FALSE(f.service->GetReportTemplate(ctx, mine.ID, c.who.user, a.team).has_value() != c.allowed);
    auto full = f.service->GetUserFullReports(ctx, c.who.user, c.who.team, {});
    EXPECT_EQ(full->size(), c.allowed ? 1u : 0u);
    Report upd;
    upd.ID = mine.ID;
    upd.TeamID = c.who.team;
    upd.Content = R"({"q":2})";
    auto err = f.service->UpdateReport(ctx, upd, c.who.user);
    EXPECT_EQ(!err, c.allowed) << (err ? err.Message() : "");
    if (!c.allowed) EXPECT_EQ(err.Message(), "update failed: report operation not allowed");
    err = f.service->DeleteReport(ctx, mine.ID, c.who.user, c.who.team);
    if (!c.allowed) EXPECT_EQ(err.Message(), "delete failed: report operation not allowed");
  }
  // The owner's update kept the name and template it did not send; the delete removed it.
  EXPECT_TRUE(Is(f.service->GetReportByID(ctx, mine.ID).error(), ErrReportNotFound()));
  EXPECT_TRUE(Is(f.service->DeleteReport(ctx, mine.ID, a.user, a.team), ErrReportNotFound()));
  // Presets: read by anyone, changed by no one.
  EXPECT_TRUE(f.service->GetReportContent(ctx, kDemography, b.user, b.team));
  Report preset;
  preset.ID = std::string(kDemography);
  preset.TeamID = a.team;
  EXPECT_EQ(f.service->UpdateReport(ctx, preset, a.user).Message(), "update failed: report operation not allowed");
}

// A change of a report deleted while the change was under way (its checks read it live, its
// write found it deleted) changes nothing and is not answered as done: the report is not found.
// The deletion holds the row until the change's write waits on it, then commits.
TEST(Reports, AChangeOfAReportDeletedMeanwhileIsNotFound) {
  Fixture f;
  auto a = f.Make();
  Report mine = f.Copy(a, kDemography, "kept");
  std::promise<void> deleted, commit;
  auto commit_now = commit.get_future().share();
  std::thread deletion([&] {
    auto err = f.md->RunTransaction(Context(), [&](pg::Executor& ex) -> Error {
      auto n = pg::Runner(ex, Context())
                   .Exec(pg::Statement("UPDATE reports SET deleted_at = now() WHERE id = $1::uuid"), mine.ID);
      deleted.set_value();
      commit_now.wait();
      return n ? Error() : n.error();
    });
    EXPECT_FALSE(err) << err.Message();
  });
  deleted.get_future().wait();
  Report change;
  change.ID = mine.ID;
  change.TeamID = a.team;
  change.Name = "changed";
  Error answer;
  std::thread update([&] { answer = f.service->UpdateReport(Context(), change, a.user); });
  const bool waits = zc::testing::Eventually([] {
    return QueryText("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                     "AND wait_event_type = 'Lock' AND query LIKE 'UPDATE reports SET name%'") == "1";
  });
  commit.set_value();
  deletion.join();
  update.join();
  ASSERT_TRUE(waits) << "the change never waited on the deletion";
  EXPECT_TRUE(Is(answer, ErrReportNotFound())) << (answer ? answer.Message() : "answered as done");
  EXPECT_EQ(QueryText("SELECT name FROM reports WHERE id = '" + mine.ID + "'"), "kept");
}

TEST(Reports, BindingsFiltersAndCopiesFollowingPresets) {
  Fixture f;
  auto a = f.Make(true, false);
  Report copy = f.Copy(a, kVisitors);
  const Context ctx;
  auto list = f.service->GetUserReports(ctx, a.user, a.team, "en");
  ASSERT_EQ(list->size(), 1u);
  EXPECT_TRUE(list->front().NeedUpdate);  // version 0 below the preset's
  EXPECT_TRUE(list->front().CanBeUpdated && list->front().CanBeDeleted);
  // Only a team's administrator brings its copies up to their presets.
  EXPECT_EQ(f.service->UpdateReportsFromPresets(ctx, a.user, a.team).Message(), "report user not admin in team ");
  auto admin = f.Make();
  EXPECT_FALSE(f.service->UpdateReportsFromPresets(ctx, admin.user, a.team).Message().empty());
  Exec("UPDATE roles SET is_admin = true WHERE team_id = '" + a.team + "'");
  ASSERT_FALSE(f.service->UpdateReportsFromPresets(ctx, a.user, a.team));
  list = f.service->GetUserReports(ctx, a.user, a.team, "en");
  EXPECT_FALSE(list->front().NeedUpdate);
  EXPECT_EQ(list->front().Name, "Visitors");

  // Unbinding takes the report off the role's list; binding again brings the old flags back.
  auto roles = f.accounts->GetUserTeamRoles(ctx, a.user, a.team);
  ASSERT_TRUE(roles);
  const std::string role = roles->front().ID;
  ASSERT_FALSE(f.service->DeleteTeamReportByPresetID(ctx, kVisitors, role, a.team));
  EXPECT_TRUE(f.service->GetUserReports(ctx, a.user, a.team, "en")->empty());
  EXPECT_EQ(*f.repo->GetUserReportPermissions(ctx, copy.ID, {role}), Permissions{});
  Report again = copy;
  again.ID.clear();
  Exec("UPDATE reports_roles SET deleted_at = NULL WHERE report_id = '" + copy.ID + "'");
  EXPECT_EQ(*f.repo->GetUserReportPermissions(ctx, copy.ID, {role}), (Permissions{true, true, true}));
  // A preset the team has no copy of unbinds nothing and is no failure.
  EXPECT_FALSE(f.service->DeleteTeamReportByPresetID(ctx, kDemography, role, a.team));
  // A team holding several copies of one preset (bound twice, or again after an unbinding): the
  // unbinding takes the role off each of them.
  EXPECT_FALSE(*f.service->RoleHoldsTeamCopy(ctx, kDemography, role, a.team));
  Report first = f.Copy(a, kDemography, "first"), second = f.Copy(a, kDemography, "second");
  ASSERT_EQ(f.service->GetUserReports(ctx, a.user, a.team, "en")->size(), 3u);
  EXPECT_TRUE(*f.service->RoleHoldsTeamCopy(ctx, kDemography, role, a.team));
  EXPECT_FALSE(*f.service->RoleHoldsTeamCopy(ctx, kDemography, role, f.Make().team));
  ASSERT_FALSE(f.service->DeleteTeamReportByPresetID(ctx, kDemography, role, a.team));
  EXPECT_FALSE(*f.service->RoleHoldsTeamCopy(ctx, kDemography, role, a.team));
  auto left = f.service->GetUserReports(ctx, a.user, a.team, "en");
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().ID, copy.ID);
  for (const auto& r : {first, second}) EXPECT_EQ(*f.repo->GetUserReportPermissions(ctx, r.ID, {role}), Permissions{});
  Exec("UPDATE reports SET deleted_at = now() WHERE id IN ('" + first.ID + "', '" + second.ID + "')");

  // Filters: the preset's default until the user saves one; saving twice keeps one row.
  auto filter = f.service->GetUserReportFilters(ctx, copy.ID, a.user);
  ASSERT_TRUE(filter);
  EXPECT_EQ(**filter, R"({"period":{"type":"today"}})");
  ASSERT_FALSE(f.service->EditReportFilters(ctx, copy.ID, a.user, R"({"period":{"type":"yesterday"}})"));
  ASSERT_FALSE(f.service->EditReportFilters(ctx, copy.ID, a.user, R"({"period":{"type":"this_week"}})"));
  EXPECT_EQ(QueryText("SELECT count(*) FROM reports_filters WHERE preset_id = '" + copy.ID + "'"), "1");
  EXPECT_EQ(**f.service->GetUserReportFilters(ctx, copy.ID, a.user), R"({"period":{"type":"this_week"}})");
  // A preset gives its default filter even to a user who saved one under its id.
  ASSERT_FALSE(f.service->EditReportFilters(ctx, kVisitors, a.user, R"({"mine":1})"));
  EXPECT_EQ(**f.service->GetUserReportFilters(ctx, kVisitors, a.user), R"({"period":{"type":"today"}})");
  const std::string unknown = "0b4c3e3a-0000-4000-8000-000000000000";
  EXPECT_TRUE(Is(f.service->EditReportFilters(ctx, unknown, a.user, "{}"), ErrReportFilterNotFound()));
  EXPECT_EQ(f.service->GetUserReportFilters(ctx, unknown, a.user).error().Message(),
            "failed to fetch report filter: report '" + unknown + "' not found");
  EXPECT_TRUE(Is(f.service->GetUserReportFilters(ctx, unknown, a.user).error(), ErrReportNotFound()));
  EXPECT_EQ(*f.service->GetUserReportTemplate(ctx, unknown, std::nullopt), "");

  // Removing the user's reports takes every binding of them; the reports stay.
  ASSERT_FALSE(f.service->DeleteUserReports(ctx, a.user, a.team));
  EXPECT_TRUE(f.service->GetUserReports(ctx, a.user, a.team, "en")->empty());
  EXPECT_TRUE(f.service->GetReportByID(ctx, copy.ID));
  // Deleting the copy removes its saved filters; the preset's default stays.
  Exec("UPDATE reports_roles SET deleted_at = NULL WHERE report_id = '" + copy.ID + "'");
  ASSERT_FALSE(f.service->DeleteReport(ctx, copy.ID, a.user, a.team));
  EXPECT_EQ(QueryText("SELECT count(*) FROM reports_filters WHERE preset_id = '" + copy.ID + "'"), "0");
  EXPECT_EQ(QueryText("SELECT count(*) FROM reports_filters WHERE preset_id = '" + std::string(kVisitors) +
                      "' AND user_id IS NULL"),
            "1");
}

}  // namespace
}  // namespace zc::data::backend::report
