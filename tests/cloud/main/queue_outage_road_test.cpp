// The started back end while its nats-server (the test's own) is stopped, killed or frozen and comes
// back: what the back end answered 2xx for while the queue was away is announced once it is back.
// A forgotten password's mail, a deleted user's notice to the analytics side and the plate lists'
// need of a sync reach the stream, each exactly once, without a restart of the back end; a request
// whose work is not done yet (a VMS's event for its users' phones) is told to come again rather
// than answered and lost.
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "started_backend.h"
#include "vms_world.h"
#include "support/nats_server.h"
#include "support/system.h"

namespace zc::cloud::main {
namespace {

using namespace std::chrono_literals;

// Root may delete users; Ann forgets her password; Bob, Cid and Dan are deleted, one for each way
// the server goes away. Each of them owns a plate list bound to the domain's node, so that a
// deletion also tells the domain's VMS servers to fetch the plate lists again.
const char* kWorld = R"SQL(
INSERT INTO users (id, name, surname, password, email, zn_password, locale, create_time) VALUES
  (101, 'Root', '', 'h', 'root@example.com', '', 'en', now()),
  (102, 'Ann', '', 'h', 'ann@example.com', '', 'en', now()), (103, 'Bob', '', 'h', 'bob@example.com', '', 'en', now()),
  (104, 'Cid', '', 'h', 'cid@example.com', '', 'en', now()), (105, 'Dan', '', 'h', 'dan@example.com', '', 'en', now());
INSERT INTO user_nodes (id, path, name, user_id) VALUES
  (21, '1.u101', 'root@example.com', 101), (22, '1.u102', 'ann@example.com', 102),
  (23, '1.u103', 'bob@example.com', 103), (24, '1.u104', 'cid@example.com', 104),
  (25, '1.u105', 'dan@example.com', 105);
INSERT INTO global_roles (id, uid, name, permissions, rank) VALUES
  (10, '00000000-0000-4000-8000-000000000010', 'user-admin', '"deleteUsers"=>""', 100);
INSERT INTO user_groups (id, name, global_role_id) VALUES (60, 'UserAdmins', 10);
INSERT INTO users_user_groups (user_id, user_group_id) VALUES (101, 60);
INSERT INTO domain (id, create_time, name, mm_size, create_user_id) VALUES (201, now(), 'North', 0, 101);
INSERT INTO domain_nodes (id, path, name, domain_id) VALUES
  (10, '1.1', 'North group', NULL), (11, '1.1.d201', 'North', 201);
INSERT INTO lpr_list (id, owner_id, name) VALUES (31, 103, 'Bob gate'), (32, 104, 'Cid gate'), (33, 105, 'Dan gate');
INSERT INTO lpr_list_domain_node_bind (lpr_list_id, domain_node_id, create_time) VALUES
  (31, 11, now()), (32, 11, now()), (33, 11, now());
)SQL";

size_t CountHolding(const std::vector<std::string>& seen, const std::string& text) {
  return static_cast<size_t>(std::count_if(seen.begin(), seen.end(),
                                           [&](const std::string& m) { return m.find(text) != std::string::npos; }));
}

TEST(StartedBackend, WhatWasAnsweredWhileTheQueueWasAwayIsAnnouncedOnceItIsBack) {
  zc::testing::NatsServer nats;
  ASSERT_TRUE(nats.Start());
  RunningBackend b(kWorld, [&](config::Config& c) {
    c.Queue().JetStreamURLs = {nats.URL()};
    c.Email().En.RecoveryConfirm = "en/recovery.html";
    c.App().BasePath = "https://cloud.example.test";
  });
  SubjectReader mails("queue-outage-mails", "reroz.notification.email", nats.URL());
  SubjectReader deletions("queue-outage-deletions", "reroz.user.delete", nats.URL());
  SubjectReader syncs("queue-outage-syncs", "reroz.domain.needlprsync", nats.URL());
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);

  // While the server is up, for the baseline: Ann's first recovery mail.
  auto asked = b.Do("POST", "/users/passwordRecovery", "", R"("ann@example.com")");
  ASSERT_EQ(asked.status, 201) << asked.body;
  ASSERT_TRUE(mails.WaitFor([](const auto& seen) { return CountHolding(seen, "ann@example.com") == 1; }, zc::testing::kPatience));

  struct Away {
    const char* how;
    std::function<void()> leave, back;
    int64_t deleted;
  };
  const std::vector<Away> outages = {
      {"stopped", [&] { nats.Stop(); }, [&] { ASSERT_TRUE(nats.Start()); }, 103},
      {"killed", [&] { nats.Kill(); }, [&] { ASSERT_TRUE(nats.Start()); }, 104},
      {"frozen", [&] { nats.Freeze(); }, [&] { nats.Thaw(); }, 105},
  };
  size_t recoveries = 1;
  for (const auto& away : outages) {
    SCOPED_TRACE(away.how);
    away.leave();
    auto again = b.Do("POST", "/users/passwordRecovery", "", R"("ann@example.com")");
    ASSERT_EQ(again.status, 201) << again.body;
    ++recoveries;
    auto gone = b.Do("DELETE", "/users/" + std::to_string(away.deleted), root);
    ASSERT_EQ(gone.status, 200) << gone.body;
    away.back();
    const std::string user = "\"userId\":" + std::to_string(away.deleted);
    EXPECT_TRUE(mails.WaitFor([&](const auto& seen) { return CountHolding(seen, "ann@example.com") >= recoveries; },
                              zc::testing::kPatience))
        << "the recovery mail answered 201 never came";
    EXPECT_TRUE(deletions.WaitFor([&](const auto& seen) { return CountHolding(seen, user) >= 1; }, zc::testing::kPatience))
        << "the deleted user was never announced";
    // Each outage's announcements are through before the next outage: a nats-server killed a
    // moment after it acknowledged a message may not have written it yet.
    const size_t deleted = static_cast<size_t>(&away - outages.data()) + 1;
    EXPECT_TRUE(syncs.WaitFor([&](const auto& seen) { return CountHolding(seen, "\"domainIds\":[201]") >= deleted; },
                              zc::testing::kPatience))
        << "a deletion's plate-list sync was never announced";
  }

  // Each once, not more.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(CountHolding(mails.Seen(), "ann@example.com"), recoveries) << ::testing::PrintToString(mails.Seen());
  for (const auto& away : outages) {
    EXPECT_EQ(CountHolding(deletions.Seen(), "\"userId\":" + std::to_string(away.deleted)), 1u) << away.how;
  }
  EXPECT_EQ(b.Int("SELECT count(*) FROM users WHERE id IN (103, 104, 105) AND history_time IS NOT NULL"), 3);
}

// A VMS's event for its users' phones while the queue is away: the pushes cannot be handed over,
// so the VMS is told to come again (503 with Retry-After), never 201 with the pushes lost nor a
// 500; once the server is back the same event is pushed, once.
TEST(StartedBackend, AVmsEventWhosePushesCannotLeaveIsToldToComeAgain) {
  zc::testing::NatsServer nats;
  ASSERT_TRUE(nats.Start());
  RunningBackend b(kVmsWorld, [&](config::Config& c) { c.Queue().JetStreamURLs = {nats.URL()}; });
  SubjectReader pushes("queue-outage-pushes", "reroz.notification.push", nats.URL());
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  const auto [domain, token] = ConnectOnSiteDomain(b, root, "Depot");
  ASSERT_NE(domain, 0);
  const std::string vms = "Authorization: " + token + "\r\n";
  auto registered = b.Do("POST", "/devices", vms,
                         R"({"deviceToken":"","deviceId":"phone-1","bundleId":"com.zarnex.app","os":"Android",)"
                         R"("messageType":"DATA","vmsLogin":"root@example.com","serverId":7,"serverName":"Depot-1","locale":"en"})");
  ASSERT_EQ(registered.status, 200) << registered.body;
  const std::string event = R"({"title":"Alarm","body":"{{.camera}} moved","category":"motion","eventData":{"camera":"Gate"}})";

  nats.Stop();
  auto away = b.Do("POST", "/notifications/event", vms, event);
  EXPECT_EQ(away.status, 503) << away.body;
  EXPECT_EQ(away.Get("retry-after"), "1");
  ASSERT_TRUE(nats.Start());
  http::testing::Response again;
  ASSERT_TRUE(zc::testing::Eventually([&] { return (again = b.Do("POST", "/notifications/event", vms, event)).status == 200; },
                                      zc::testing::kPatience, 200ms))
      << again.status << " " << again.body;
  ASSERT_TRUE(pushes.WaitFor([](const auto& seen) { return CountHolding(seen, "Gate moved") >= 1; }, zc::testing::kPatience));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(CountHolding(pushes.Seen(), "Gate moved"), 1u) << ::testing::PrintToString(pushes.Seen());
}

// The first start of an installation makes the built-in administrator while the queue server
// takes nothing (frozen from the last step before it), and ends before the server is back: the
// announcement it could only keep in memory is lost with the process. The next start on the same
// database announces the account once, so that the analytics side makes its account after all.
TEST(StartedBackend, ABuiltInAdministratorWhoseAnnouncementDiedWithTheProcessIsAnnouncedAtTheNextStart) {
  zc::testing::NatsServer nats;
  ASSERT_TRUE(nats.Start());
  zc::testing::ScopedEnv admin1(kAdmin1PasswordEnv, "Str0ng-Passw0rd!");
  SubjectReader created("builtin-admin-reader", "reroz.user.create", nats.URL());
  zc::testing::TempDatabase db;
  config::Config cfg = BackendConfig(db);
  cfg.Queue().JetStreamURLs = {nats.URL()};
  bool frozen = false;
  {
    ServingBackend first(cfg, {}, [&](ServerOptions& o, config::Config&, int) {
      o.on_step = [&](std::string_view step) {
        if (step == "initial metric values" && !frozen) {
          nats.Freeze();
          frozen = true;
        }
      };
    });
    ASSERT_TRUE(frozen);
  }
  // What the frozen server had not read yet goes with it.
  nats.Kill();
  ASSERT_TRUE(nats.Start());
  auto st = OpenStore(cfg, log::InitLogs("fatal", "", "test").BackendLogs());
  ASSERT_TRUE(st) << st.error().Message();
  auto id = (*st)->GetRunnerDB().Get<int64_t>(
      pg::Statement::Dynamic("SELECT id FROM users WHERE email = 'admin1' AND history_time IS NULL"));
  ASSERT_TRUE(id) << id.error().Message();
  const std::string user = "\"userID\":" + std::to_string(*id);
  EXPECT_EQ(CountHolding(created.Seen(), user), 0u) << "announced by the first start after all";

  ServingBackend second(cfg);
  EXPECT_TRUE(created.WaitFor([&](const auto& seen) { return CountHolding(seen, user) >= 1; }, zc::testing::kPatience))
      << "the built-in administrator was never announced";
  auto left = (*st)->GetRunnerDB().Get<int64_t>(pg::Statement::Dynamic("SELECT count(*) FROM user_create_announcement"));
  ASSERT_TRUE(left) << left.error().Message();
  EXPECT_EQ(*left, 0);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(CountHolding(created.Seen(), user), 1u) << ::testing::PrintToString(created.Seen());
}

}  // namespace
}  // namespace zc::cloud::main
