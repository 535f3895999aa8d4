// Provisioning from the queue's messages, handler by handler, over real account tables: what each
// message makes or removes, the checks of a cloud user's creation and their order, undecodable
// payloads, keys in other letter cases, the counters of messages and failures, and the report
// steps through a recording report service (the report store is not part of this build).
#include "data/backend/roder/roder.h"

#include <atomic>

#include <gtest/gtest.h>

#include "data/db/postgres.h"
#include "pg_fixture.h"

namespace zc::data::backend::roder {
namespace {

using testing::DatabaseURL;
using testing::QueryText;

std::atomic<int64_t> next_id{700000};

// Presets by id; a copy made per call is recorded.
class RecordingReports final : public ReportsService {
 public:
  Result<Preset> GetReportByID(const Context&, std::string_view id) override {
    if (id == "no-template") return Preset{std::string(id), "empty", "{}", ""};
    if (id == "unknown") return Fail(NewError("report not found"));
    return Preset{std::string(id), "preset " + std::string(id), "{\"c\":1}", "{\"t\":1}"};
  }
  Error ForceCreateReport(const Context&, const ReportCopy& r, std::string_view user_id, Rights rights) override {
    if (!rights.Read || !rights.Update || !rights.Delete) return NewError("rights missing");
    copies.push_back(r.TeamID + "/" + r.PresetID + "/" + std::string(user_id));
    return {};
  }
  Error DeleteUserReports(const Context&, std::string_view user_id, std::string_view team_id) override {
    removed.push_back("all/" + std::string(team_id) + "/" + std::string(user_id));
    return {};
  }
  Error DeleteTeamReportByPresetID(const Context&, std::string_view preset, std::string_view role,
                                   std::string_view team) override {
    removed.push_back(std::string(team) + "/" + std::string(preset) + "/" + std::string(role));
    return {};
  }
  std::vector<std::string> copies, removed;
};

struct Fixture {
  std::shared_ptr<account::Service> accounts;
  zc::metrics::Registry registry;
  std::shared_ptr<metrics::Registry> counters = std::make_shared<metrics::Registry>(registry);
  std::shared_ptr<RecordingReports> reports = std::make_shared<RecordingReports>();
  std::unique_ptr<Service> service;

  explicit Fixture(bool with_reports = true) {
    auto md = db::ConnectWithPool(DatabaseURL(), std::nullopt);
    EXPECT_TRUE(md);
    auto repo = std::make_shared<account::PostgresRepository>(*md);
    EXPECT_FALSE(repo->Migrate());
    accounts = std::make_shared<account::Service>(repo);
    Services s;
    s.accounts = accounts;
    s.metrics = counters;
    if (with_reports) s.reports = reports;
    service = std::make_unique<Service>(std::move(s), std::vector<std::shared_ptr<QueueSubscriber>>{});
  }
  std::string Exposition() const { return registry.Exposition(); }
  std::string Count(std::string_view family, std::string_view subject) const {
    const std::string key = std::string(family) + "{eventType=\"" + std::string(subject) + "\"} ";
    auto text = Exposition();
    auto at = text.find(key);
    if (at == std::string::npos) return "0";
    auto end = text.find('\n', at);
    return text.substr(at + key.size(), end - at - key.size());
  }
};

std::string CreateBody(int64_t id, std::string_view user = "a@b.c", std::string_view org = "a@b.c") {
  return "{\"userID\":" + std::to_string(id) + ",\"userName\":\"" + std::string(user) + "\",\"orgID\":" +
         std::to_string(id) + ",\"orgName\":\"" + std::string(org) + "\"}";
}

TEST(Provisioning, CloudUserCreationChecksAndCounts) {
  Fixture f;
  struct Case {
    std::string payload;
    std::string error;  // "" for success; a text the error begins with
    bool counted, failed;
  } cases[] = {
      {"{\"userID\":5,\"orgID\":0,\"userName\":\"x\",\"orgName\":\"y\"}", "invalid user creation event: OrgID is empty", true, false},
      {"{\"userID\":0,\"orgID\":5,\"userName\":\"x\",\"orgName\":\"y\"}", "invalid user creation event: UserID is empty", true, false},
      // The organisation's name is checked before the user's.
      {"{\"userID\":5,\"orgID\":5}", "invalid user creation event: OrgName is empty", true, false},
      {"{\"userID\":5,\"orgID\":5,\"orgName\":\"y\"}", "invalid user creation event: UserName is empty", true, false},
      {"not json", "unmarshal user creation event: ", false, false},
      {"{\"userID\":\"5\"}", "unmarshal user creation event: ", false, false},
  };
  int processed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto err = f.service->ProcessRerozUserCreateEvents(Context(), c.payload);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with(c.error)) << err.Message();
    if (c.counted) ++processed;
    EXPECT_EQ(f.Count("backend_roder_events_processed_total", kRerozUserCreate), std::to_string(processed));
  }
  EXPECT_EQ(f.Count("backend_roder_events_processing_errors_total", kRerozUserCreate), "0");
  // The three plain counters show 0 from the start.
  for (auto name : {"backend_ack_errors_total 0", "backend_roder_queue_connection_losses_total 0",
                    "backend_dashboard_views_total 0"}) {
    EXPECT_NE(f.Exposition().find(name), std::string::npos) << name;
  }
}

TEST(Provisioning, CloudUserMadeWithPresetCopiesThenRemoved) {
  Fixture f;
  const int64_t id = next_id++;
  // Keys in other letter cases fill the same fields.
  const std::string payload = "{\"USERID\":" + std::to_string(id) + ",\"username\":\"u@x.y\",\"OrgId\":" +
                              std::to_string(id) + ",\"orgname\":\"u@x.y\"}";
  ASSERT_FALSE(f.service->ProcessRerozUserCreateEvents(Context(), payload));
  auto user = f.accounts->GetUserByRerozID(Context(), id);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->Name, "u@x.y");
  auto team = f.accounts->GetTeamByRerozID(Context(), id);
  ASSERT_TRUE(team);
  auto roles = f.accounts->GetUserRoles(Context(), user->ID);
  ASSERT_TRUE(roles);
  ASSERT_EQ(roles->size(), 1u);
  EXPECT_TRUE((*roles)[0].IsAdmin && (*roles)[0].CanCreateReports);
  ASSERT_EQ(f.reports->copies.size(), CloudUserPresets().size());
  EXPECT_EQ(f.reports->copies.front(), team->ID + "/42b20f41-81e2-429d-bc3a-699b04f22e03/" + user->ID);
  EXPECT_EQ(f.Count("backend_roder_events_processed_total", kRerozUserCreate), "1");

  // The same user again: refused by the account store, counted as a failure, nothing changed.
  auto err = f.service->ProcessRerozUserCreateEvents(Context(), CreateBody(id));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("failed to create user: create user: ")) << err.Message();
  EXPECT_EQ(f.Count("backend_roder_events_processing_errors_total", kRerozUserCreate), "1");
  EXPECT_EQ(f.reports->copies.size(), CloudUserPresets().size());

  ASSERT_FALSE(f.service->ProcessRerozUserDeleteEvents(Context(), "{\"userId\":" + std::to_string(id) + "}"));
  EXPECT_TRUE(Is(f.accounts->GetUserByRerozID(Context(), id).error(), account::ErrUserNotFound()));
  EXPECT_EQ(f.reports->removed, std::vector<std::string>{"all/" + team->ID + "/" + user->ID});
  // A second deletion finds no account.
  err = f.service->ProcessRerozUserDeleteEvents(Context(), "{\"userId\":" + std::to_string(id) + "}");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "failed to get user role and team: user not found");
  EXPECT_EQ(f.Count("backend_roder_events_processing_errors_total", kRerozUserDelete), "1");
  // A cloud user removed may come back.
  EXPECT_FALSE(f.service->ProcessRerozUserCreateEvents(Context(), CreateBody(id)));
}

TEST(Provisioning, VmsManagerCustomers) {
  Fixture f;
  const int64_t org = next_id++, user = next_id++;
  ASSERT_FALSE(f.service->ProcessVmsManagerCreateCustomerEvents(
      Context(), "{\"userID\":" + std::to_string(user) + ",\"orgID\":" + std::to_string(org) +
                     ",\"userName\":\"operator\",\"tazoCustomerId\":\"cust-17\"}"));
  auto team = f.accounts->GetTeamByRerozID(Context(), org);
  ASSERT_TRUE(team);
  EXPECT_EQ(team->Name, "cust-17");
  auto who = f.accounts->GetUserRoleAndTeam(Context(), org);
  ASSERT_TRUE(who);
  const auto& [user_id, role_id, team_id] = *who;
  EXPECT_EQ(QueryText("SELECT can_create_reports::text || is_admin::text FROM roles WHERE id = '" + role_id + "'"),
            "falsefalse");
  EXPECT_TRUE(f.reports->copies.empty());

  const std::string o = std::to_string(org);
  struct Case {
    std::string_view subject;
    std::string payload;
    std::string error;
    size_t copies, removed;
  } cases[] = {
      {kVmsManagerBindRolePreset, "{\"orgID\":" + o + ",\"presetID\":\"p-1\"}", "", 1, 0},
      {kVmsManagerBindRolePreset, "{\"orgID\":" + o + ",\"presetID\":\"no-template\"}", "", 1, 0},
      {kVmsManagerBindRolePreset, "{\"orgID\":" + o + ",\"presetID\":\"unknown\"}",
       "failed to add report to user: failed to get report by id: report not found", 1, 0},
      {kVmsManagerBindRolePreset, "{\"orgID\":1,\"presetID\":\"p-1\"}",
       "failed to add report to user: get user role and team: user not found", 1, 0},
      {kVmsManagerUnbindRolePreset, "{\"orgID\":" + o + ",\"presetID\":\"p-9\"}", "", 1, 1},
      {kVmsManagerDeleteCustomer, "{\"orgID\":" + o + ",\"tazoCustomerId\":\"cust-17\"}", "", 1, 2},
      {kVmsManagerDeleteCustomer, "{\"orgID\":" + o + "}", "failed to get user role and team: user not found", 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    Error err;
    if (c.subject == kVmsManagerBindRolePreset) err = f.service->ProcessVmsManagerBindRolePresetEvents(Context(), c.payload);
    if (c.subject == kVmsManagerUnbindRolePreset) err = f.service->ProcessVmsManagerUnbindRolePresetEvents(Context(), c.payload);
    if (c.subject == kVmsManagerDeleteCustomer) err = f.service->ProcessVmsManagerDeleteCustomerEvents(Context(), c.payload);
    EXPECT_EQ(err ? err.Message() : "", c.error);
    EXPECT_EQ(f.reports->copies.size(), c.copies);
    EXPECT_EQ(f.reports->removed.size(), c.removed);
  }
  EXPECT_EQ(f.reports->copies[0], team_id + "/p-1/" + user_id);
  EXPECT_EQ(f.reports->removed[0], team_id + "/p-9/" + role_id);
  EXPECT_EQ(f.Count("backend_roder_events_processed_total", kVmsManagerBindRolePreset), "4");
  EXPECT_EQ(f.Count("backend_roder_events_processing_errors_total", kVmsManagerBindRolePreset), "2");
}

TEST(Provisioning, WithoutAReportStore) {
  Fixture f(false);
  const int64_t id = next_id++;
  ASSERT_FALSE(f.service->ProcessRerozUserCreateEvents(Context(), CreateBody(id)));
  EXPECT_TRUE(f.accounts->GetUserByRerozID(Context(), id));
  auto err = f.service->ProcessVmsManagerBindRolePresetEvents(
      Context(), "{\"orgID\":" + std::to_string(id) + ",\"presetID\":\"p\"}");
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, ErrNoReportStore()));
  ASSERT_FALSE(f.service->ProcessRerozUserDeleteEvents(Context(), "{\"userId\":" + std::to_string(id) + "}"));
  EXPECT_FALSE(f.accounts->GetUserByRerozID(Context(), id));
}

}  // namespace
}  // namespace zc::data::backend::roder
