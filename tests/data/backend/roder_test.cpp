// Provisioning from the queue's messages, handler by handler, over real account tables: what each
// message makes or removes, the checks of a cloud user's creation and their order, undecodable
// payloads, keys in other letter cases, the counters of messages and failures, and the report
// steps through a recording report service (the report store is not part of this build); and,
// through the loopback nats-server, how often a message that can never be handled is delivered.
#include "data/backend/roder/roder.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <utility>

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "common/http/server.h"
#include "common/queue/queue.h"
#include "common/unavailable.h"
#include "data/client/scheduler.h"
#include "data/db/postgres.h"
#include "pg_fixture.h"
#include "support/http_server.h"
#include "support/servers.h"
#include "test_support.h"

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
    if (before_copy && copies.size() + 1 == before_copy_at) std::exchange(before_copy, nullptr)();
    if (fail_at_copy > 0 && copies.size() + 1 == fail_at_copy) {
      fail_at_copy = 0;  // once
      return WrapWithText("the database is restarting", {ErrUnavailable()});
    }
    copies.push_back(r.TeamID + "/" + r.PresetID + "/" + std::string(user_id));
    bound.insert(r.TeamID + "/" + r.PresetID);
    return {};
  }
  Result<bool> RoleHoldsTeamCopy(const Context&, std::string_view preset, std::string_view,
                                 std::string_view team) override {
    return bound.contains(std::string(team) + "/" + std::string(preset));
  }
  Result<bool> TeamHasPresetCopy(const Context&, std::string_view preset, std::string_view team) override {
    const std::string prefix = std::string(team) + "/" + std::string(preset) + "/";
    return std::any_of(copies.begin(), copies.end(), [&](const std::string& c) { return c.starts_with(prefix); });
  }
  Error DeleteUserReports(const Context&, std::string_view user_id, std::string_view team_id) override {
    removed.push_back("all/" + std::string(team_id) + "/" + std::string(user_id));
    return {};
  }
  Error DeleteTeamReportByPresetID(const Context&, std::string_view preset, std::string_view role,
                                   std::string_view team) override {
    removed.push_back(std::string(team) + "/" + std::string(preset) + "/" + std::string(role));
    bound.erase(std::string(team) + "/" + std::string(preset));
    return {};
  }
  std::vector<std::string> copies, removed;
  std::set<std::string> bound;  // "<team>/<preset>" of the copies the team's role holds
  size_t fail_at_copy = 0;  // the copy (counted from 1) that fails once; 0: none
  std::function<void()> before_copy;  // run once, before the copy counted before_copy_at
  size_t before_copy_at = 0;
};

// The scheduler's cleanup of a user's deliveries: the cloud ids asked for, failing while down.
class RecordingScheduler final : public SchedulerClient {
 public:
  Error DeleteUserTasks(const Context&, int64_t user_reroz_id) override {
    if (down) return NewError("scheduler unreachable");
    dropped.push_back(user_reroz_id);
    return {};
  }
  bool down = false;
  std::vector<int64_t> dropped;
};

struct Fixture {
  std::shared_ptr<account::Service> accounts;
  zc::metrics::Registry registry;
  std::shared_ptr<metrics::Registry> counters = std::make_shared<metrics::Registry>(registry);
  std::shared_ptr<RecordingReports> reports = std::make_shared<RecordingReports>();
  std::shared_ptr<RecordingScheduler> scheduler = std::make_shared<RecordingScheduler>();
  std::unique_ptr<Service> service;

  explicit Fixture(bool with_reports = true, bool with_scheduler = false) {
    auto md = db::ConnectWithPool(DatabaseURL(), std::nullopt);
    EXPECT_TRUE(md);
    auto repo = std::make_shared<account::PostgresRepository>(*md);
    EXPECT_FALSE(repo->Migrate());
    accounts = std::make_shared<account::Service>(repo);
    Services s;
    s.accounts = accounts;
    s.metrics = counters;
    if (with_reports) s.reports = reports;
    if (with_scheduler) s.scheduler = scheduler;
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

// The queue hands a message whose handling failed to its handler again. A cloud user's creation
// that failed part way (the database restarting after the account and four copies) is completed
// by the next delivery: each preset's copy once. A delivery after that finds nothing left to do
// and is refused as before, changing nothing.
TEST(Provisioning, ACreationThatFailedPartWayIsCompletedWhenHandledAgain) {
  Fixture f;
  const int64_t id = next_id++;
  f.reports->fail_at_copy = 5;
  auto err = f.service->ProcessRerozUserCreateEvents(Context(), CreateBody(id));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("faield to add report touser: failed to create report: ")) << err.Message();
  EXPECT_TRUE(Is(err, ErrUnavailable())) << "the queue is to hand it again";
  EXPECT_EQ(f.reports->copies.size(), 4u);

  ASSERT_FALSE(f.service->ProcessRerozUserCreateEvents(Context(), CreateBody(id)));
  auto team = f.accounts->GetTeamByRerozID(Context(), id);
  ASSERT_TRUE(team);
  auto user = f.accounts->GetUserByRerozID(Context(), id);
  ASSERT_TRUE(user);
  std::vector<std::string> want;
  for (auto preset : CloudUserPresets()) want.push_back(team->ID + "/" + std::string(preset) + "/" + user->ID);
  auto got = f.reports->copies;
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(QueryText("SELECT count(*) FROM users WHERE reroz_id = " + std::to_string(id)), "1");

  err = f.service->ProcessRerozUserCreateEvents(Context(), CreateBody(id));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("failed to create user: create user: ")) << err.Message();
  EXPECT_EQ(f.reports->copies.size(), CloudUserPresets().size());
  EXPECT_EQ(f.Count("backend_roder_events_processing_errors_total", kRerozUserCreate), "2");
  // Another cloud user's message naming this team is no earlier delivery: refused, nothing made.
  err = f.service->ProcessRerozUserCreateEvents(
      Context(), "{\"userID\":" + std::to_string(next_id++) + ",\"userName\":\"x\",\"orgID\":" + std::to_string(id) +
                     ",\"orgName\":\"x\"}");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("failed to create user: create user: ")) << err.Message();
  EXPECT_EQ(f.reports->copies.size(), CloudUserPresets().size());
}

// The cloud user's deletion, on its own subject, handled while his creation gives the new account
// its copies: the creation ends there, done, and is not handed again, which would make the
// account anew for a user the cloud has deleted. A deletion handled before the creation made the
// account fails and comes again, and then deletes it.
TEST(Provisioning, ACreationOvertakenByTheUsersDeletionLeavesHimDeleted) {
  for (const size_t at : {size_t{1}, size_t{3}}) {
    SCOPED_TRACE(at);
    Fixture f;
    const int64_t id = next_id++;
    const std::string deletion = "{\"userId\":" + std::to_string(id) + "}";
    Error deleted = NewError("not handled");
    f.reports->before_copy_at = at;
    f.reports->before_copy = [&] { deleted = f.service->ProcessRerozUserDeleteEvents(Context(), deletion); };
    EXPECT_FALSE(f.service->ProcessRerozUserCreateEvents(Context(), CreateBody(id)));
    EXPECT_FALSE(deleted) << deleted.Message();
    EXPECT_TRUE(Is(f.accounts->GetUserByRerozID(Context(), id).error(), account::ErrUserNotFound()));
    EXPECT_EQ(f.reports->copies.size(), at) << "the copies end with the account";
    EXPECT_EQ(f.Count("backend_roder_events_processing_errors_total", kRerozUserCreate), "0");
  }
  // The other order: the deletion finds nothing yet, and its next delivery deletes the account.
  Fixture f;
  const int64_t id = next_id++;
  const std::string deletion = "{\"userId\":" + std::to_string(id) + "}";
  auto early = f.service->ProcessRerozUserDeleteEvents(Context(), deletion);
  ASSERT_TRUE(early);
  EXPECT_EQ(early.Message(), "failed to get user role and team: user not found");
  ASSERT_FALSE(f.service->ProcessRerozUserCreateEvents(Context(), CreateBody(id)));
  ASSERT_FALSE(f.service->ProcessRerozUserDeleteEvents(Context(), deletion));
  EXPECT_TRUE(Is(f.accounts->GetUserByRerozID(Context(), id).error(), account::ErrUserNotFound()));
}

// Creations of many cloud users queue up behind their copies while their deletions, on their own
// subject, come through at once: each deletion finds no account, and its deliveries may all be
// spent long before the creation comes. The creation then makes no account for the deleted user,
// whenever it comes; the deletion handled again has nothing left to do. A cloud user whose
// account was made and deleted here before is not held off by a later deletion message.
TEST(Provisioning, ACreationThatComesAfterTheUsersDeletionMakesNoAccount) {
  Fixture f(true, true);
  const int64_t id = next_id++;
  const std::string deletion = "{\"userId\":" + std::to_string(id) + "}";
  auto early = f.service->ProcessRerozUserDeleteEvents(Context(), deletion);
  ASSERT_TRUE(early) << "handed again, in case a creation under way has not committed its account yet";
  EXPECT_EQ(early.Message(), "failed to get user role and team: user not found");
  ASSERT_FALSE(f.service->ProcessRerozUserCreateEvents(Context(), CreateBody(id)));
  EXPECT_EQ(QueryText("SELECT count(*) FROM users WHERE reroz_id = " + std::to_string(id)), "0");
  EXPECT_EQ(QueryText("SELECT count(*) FROM teams WHERE reroz_id = " + std::to_string(id)), "0");
  EXPECT_TRUE(f.reports->copies.empty());
  EXPECT_EQ(f.Count("backend_roder_events_processed_total", kRerozUserCreate), "1");
  EXPECT_EQ(f.Count("backend_roder_events_processing_errors_total", kRerozUserCreate), "0");
  // A creation handled again makes none either.
  ASSERT_FALSE(f.service->ProcessRerozUserCreateEvents(Context(), CreateBody(id)));
  EXPECT_EQ(QueryText("SELECT count(*) FROM users WHERE reroz_id = " + std::to_string(id)), "0");
  EXPECT_FALSE(f.service->ProcessRerozUserDeleteEvents(Context(), deletion));
  EXPECT_EQ(f.scheduler->dropped, (std::vector<int64_t>{id, id})) << "each delivery drops the scheduled ones";

  // Made, deleted, a deletion message once more, made again: the account is there.
  const int64_t back = next_id++;
  const std::string gone = "{\"userId\":" + std::to_string(back) + "}";
  ASSERT_FALSE(f.service->ProcessRerozUserCreateEvents(Context(), CreateBody(back)));
  ASSERT_FALSE(f.service->ProcessRerozUserDeleteEvents(Context(), gone));
  EXPECT_TRUE(f.service->ProcessRerozUserDeleteEvents(Context(), gone));
  ASSERT_FALSE(f.service->ProcessRerozUserCreateEvents(Context(), CreateBody(back)));
  EXPECT_TRUE(f.accounts->GetUserByRerozID(Context(), back));
}

// A deletion whose last step failed (the scheduler away) is handled again with the account gone:
// the cloud user's scheduled deliveries go then, and the message still reads as finding no account.
TEST(Provisioning, ADeletionHandledAgainDropsTheDeliveriesItCouldNotDropBefore) {
  Fixture f(true, true);
  const int64_t id = next_id++;
  ASSERT_FALSE(f.service->ProcessRerozUserCreateEvents(Context(), CreateBody(id)));
  const std::string payload = "{\"userId\":" + std::to_string(id) + "}";
  f.scheduler->down = true;
  auto err = f.service->ProcessRerozUserDeleteEvents(Context(), payload);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "failed to delete user tasks: scheduler unreachable");
  EXPECT_FALSE(f.accounts->GetUserByRerozID(Context(), id));
  EXPECT_TRUE(f.scheduler->dropped.empty());

  f.scheduler->down = false;
  err = f.service->ProcessRerozUserDeleteEvents(Context(), payload);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "failed to get user role and team: user not found");
  EXPECT_EQ(f.scheduler->dropped, std::vector<int64_t>{id});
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

// A bind handled again (done once, its message not settled before a restart) makes no second copy
// of the preset; after an unbinding, a bind makes the team a copy again.
TEST(Provisioning, ABindHandledAgainMakesNoSecondCopy) {
  Fixture f;
  const std::string org = std::to_string(next_id++);
  ASSERT_FALSE(f.service->ProcessVmsManagerCreateCustomerEvents(
      Context(), "{\"userID\":" + std::to_string(next_id++) + ",\"orgID\":" + org +
                     ",\"userName\":\"operator\",\"tazoCustomerId\":\"cust\"}"));
  const std::string bind = "{\"orgID\":" + org + ",\"presetID\":\"p-1\"}";
  ASSERT_FALSE(f.service->ProcessVmsManagerBindRolePresetEvents(Context(), bind));
  ASSERT_FALSE(f.service->ProcessVmsManagerBindRolePresetEvents(Context(), bind));
  EXPECT_EQ(f.reports->copies.size(), 1u);
  ASSERT_FALSE(f.service->ProcessVmsManagerUnbindRolePresetEvents(Context(), bind));
  ASSERT_FALSE(f.service->ProcessVmsManagerBindRolePresetEvents(Context(), bind));
  EXPECT_EQ(f.reports->copies.size(), 2u);
  EXPECT_EQ(f.Count("backend_roder_events_processing_errors_total", kVmsManagerBindRolePreset), "0");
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

// One subscription on the loopback nats-server, under a subject of the test's own, counting the
// deliveries of each payload before the handler has it.
class CountingSubscriber final : public QueueSubscriber {
 public:
  CountingSubscriber(std::shared_ptr<zc::queue::Queue> q, std::string subject)
      : q_(std::move(q)), subject_(std::move(subject)) {}
  Error Subscribe(const Context& ctx, int64_t batch_size,
                  std::function<Error(const Context&, std::string_view)> handler) override {
    zc::queue::model::ListenEventParams p;
    p.EventsBatchSizeCount = batch_size;
    p.EventsDeliverPolicy = zc::queue::model::DeliverAllPolicy;
    return q_->ListenEvent(ctx, subject_, &p, [this, handler](const Context& c, std::string_view body) {
      {
        std::lock_guard lock(mu_);
        ++deliveries_[std::string(body)];
      }
      return handler(c, body);
    });
  }
  Error Unsubscribe() override {
    q_->StopListening();
    return {};
  }
  int Deliveries(const std::string& body) {
    std::lock_guard lock(mu_);
    return deliveries_[body];
  }
  const std::string& Subject() const { return subject_; }

 private:
  std::shared_ptr<zc::queue::Queue> q_;
  std::string subject_;
  std::mutex mu_;
  std::map<std::string, int> deliveries_;
};

// A message no delivery can ever handle (a payload that does not decode into its record, a cloud
// user's creation that fails its checks) is dropped at its first delivery: handed again it would
// fail again, be counted again and hold its subscription's turn meanwhile. The messages behind it
// are handled.
TEST(Provisioning, AMessageThatCanNeverBeHandledIsDroppedAtItsFirstDelivery) {
  zc::queue::testing::CapturedLog log;
  zc::queue::NewQueueParams p;
  p.Logger = log.logger;
  p.ServiceName = "roder-" + std::to_string(next_id++);
  p.Hostname = "test.host";
  p.JetStreamURLs = {zc::testing::NatsURL()};
  p.FailedMessageMaxDeliveries = 5;
  p.FailedMessageRedeliveryDelay = std::chrono::milliseconds(1);
  auto opened = zc::queue::NewQueueV2(p);
  ASSERT_TRUE(opened) << opened.error().Message();
  std::shared_ptr<zc::queue::Queue> q(std::move(*opened));

  Fixture f;
  std::vector<std::shared_ptr<CountingSubscriber>> subs;
  std::vector<std::shared_ptr<QueueSubscriber>> clients;
  for (auto subject : kSubjects) {
    subs.push_back(std::make_shared<CountingSubscriber>(q, zc::queue::testing::UniqueSubject(std::string(subject))));
    clients.push_back(subs.back());
  }
  Services s;
  s.accounts = f.accounts;
  s.reports = f.reports;
  s.metrics = f.counters;
  Service service(std::move(s), clients);
  ASSERT_FALSE(service.Start());

  const int64_t id = next_id++;
  struct Case {
    size_t subject;  // index in kSubjects
    std::string payload;
  } cases[] = {
      {4, "\"a text, not a record\""},
      {4, "{\"userID\":\"5\"}"},
      {4, "{\"orgID\":0,\"orgName\":\"y\",\"userID\":5,\"userName\":\"x\"}"},
      {4, "{\"orgID\":5,\"userID\":5}"},
      {5, "[1,2,3]"},
      {5, "{\"userId\":{\"a\":[[[[1]]]]}}"},
      {0, "{\"orgID\":true}"},
      {1, "{\"orgID\":\"seven\"}"},
      {2, "{\"presetID\":42}"},
      {3, "{\"orgID\":[]}"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(q->PublishEventJSON(Context(), subs[c.subject]->Subject(), c.payload)) << c.payload;
  }
  // Payloads as the queue carries them: compact, keys in order.
  const std::string good = "{\"orgID\":" + std::to_string(id) + ",\"orgName\":\"a@b.c\",\"userID\":" +
                           std::to_string(id) + ",\"userName\":\"a@b.c\"}";
  ASSERT_FALSE(q->PublishEventJSON(Context(), subs[4]->Subject(), good));

  const size_t poison = std::size(cases);
  ASSERT_TRUE(zc::queue::testing::WaitUntil(std::chrono::seconds(60), [&] {
    return log.sink->Count({"message on subject", "dropped"}) >= poison && subs[4]->Deliveries(good) > 0;
  }));
  EXPECT_FALSE(service.Stop());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(kSubjects[c.subject]) + " " + c.payload);
    EXPECT_EQ(subs[c.subject]->Deliveries(c.payload), 1);
  }
  EXPECT_EQ(log.sink->Count({"dropped: it cannot be handled"}), poison);
  EXPECT_EQ(log.sink->Count({"dropped after"}), 0u);
  EXPECT_EQ(subs[4]->Deliveries(good), 1);
  EXPECT_TRUE(f.accounts->GetUserByRerozID(Context(), id));
  // The creations that decoded are counted once each: the two refused and the one made.
  EXPECT_EQ(f.Count("backend_roder_events_processed_total", kRerozUserCreate), "3");
}

// The scheduler's client as provisioning reaches it in the program.
class SchedulerOverHTTP final : public SchedulerClient {
 public:
  explicit SchedulerOverHTTP(std::shared_ptr<client::SchedulerRestClient> c) : c_(std::move(c)) {}
  Error DeleteUserTasks(const Context& ctx, int64_t user_reroz_id) override {
    return c_->DeleteUserTasks(ctx, user_reroz_id);
  }

 private:
  std::shared_ptr<client::SchedulerRestClient> c_;
};

// A cloud user's deletion while the report scheduler is away (no answer, or its own 5xx, for
// longer than a message's deliveries last): the account goes at once, and the message is handed
// again until the scheduler drops the user's scheduled deliveries, however many deliveries that
// takes. Dropped after its deliveries, it would leave the deleted user's reports mailed on.
TEST(Provisioning, ADeletionWaitsForTheSchedulerToDropTheUsersDeliveries) {
  zc::queue::testing::CapturedLog log;
  zc::queue::NewQueueParams p;
  p.Logger = log.logger;
  p.ServiceName = "roder-" + std::to_string(next_id++);
  p.Hostname = "test.host";
  p.JetStreamURLs = {zc::testing::NatsURL()};
  p.FailedMessageMaxDeliveries = 2;
  p.FailedMessageRedeliveryDelay = std::chrono::milliseconds(1);
  auto opened = zc::queue::NewQueueV2(p);
  ASSERT_TRUE(opened) << opened.error().Message();
  std::shared_ptr<zc::queue::Queue> q(std::move(*opened));

  // The scheduler answers its own failure to the first calls, then takes the deletion.
  std::atomic<int> calls{0};
  std::mutex mu;
  std::vector<std::string> seen;
  const int failing = 6;
  zc::testing::LoopbackServer scheduler(http::RouteHandler([&](http::ResponseWriter& w, http::Request& r) {
    {
      std::lock_guard lock(mu);
      seen.push_back(r.method + " " + r.target);
    }
    if (++calls <= failing) {
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(calls % 2 == 0 ? 503 : 500);
      (void)w.Write(R"({"code":503,"message":"the scheduler's database is restarting"})");
      return;
    }
    w.WriteHeader(204);
  }));
  auto rest = client::SchedulerRestClient::New(
      "http://127.0.0.1:" + std::to_string(scheduler.port()) + "/api/v1/zd-scheduler", {});
  ASSERT_TRUE(rest) << rest.error().Message();

  Fixture f;
  std::vector<std::shared_ptr<CountingSubscriber>> subs;
  std::vector<std::shared_ptr<QueueSubscriber>> clients;
  for (auto subject : kSubjects) {
    subs.push_back(std::make_shared<CountingSubscriber>(q, zc::queue::testing::UniqueSubject(std::string(subject))));
    clients.push_back(subs.back());
  }
  Services s;
  s.accounts = f.accounts;
  s.reports = f.reports;
  s.metrics = f.counters;
  s.scheduler = std::make_shared<SchedulerOverHTTP>(*rest);
  Service service(std::move(s), clients);
  ASSERT_FALSE(service.Start());

  const int64_t id = next_id++;
  ASSERT_FALSE(service.ProcessRerozUserCreateEvents(Context(), CreateBody(id)));
  const std::string removal = "{\"userId\":" + std::to_string(id) + "}";
  ASSERT_FALSE(q->PublishEventJSON(Context(), subs[5]->Subject(), removal));
  // Settled in the end: by the delivery after the scheduler took it (which finds no account), or,
  // were it dropped while the scheduler was away, before.
  const bool settled = zc::queue::testing::WaitUntil(std::chrono::seconds(60), [&] {
    return log.sink->Count({"message on subject", "dropped"}) > 0;
  });
  EXPECT_FALSE(service.Stop());
  ASSERT_TRUE(settled);
  EXPECT_EQ(calls.load(), failing + 1) << "the message was dropped before the scheduler took the deletion";
  EXPECT_EQ(subs[5]->Deliveries(removal), failing + 1);
  EXPECT_FALSE(f.accounts->GetUserByRerozID(Context(), id));
  std::lock_guard lock(mu);
  for (const auto& line : seen) EXPECT_EQ(line, "DELETE /api/v1/zd-scheduler/secured/tasks/user/" + std::to_string(id));
}

}  // namespace
}  // namespace zc::data::backend::roder
