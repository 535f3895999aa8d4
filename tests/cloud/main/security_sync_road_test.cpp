// A user's role in a domain travels to the domain's site through the started back end, its tunnel
// server and a site's agent on loopback (a VMS cannot run here: a stand-in answers for it). A
// role given while the site is offline reaches it once it connects, and the user's domain tells
// whether his access is on the site yet. The site takes a push but its answer does not come back
// (502); the role is then withdrawn before the site answers again: the site, which holds the
// role, is told to drop it. A push the tunnel cut leaves nothing marked done, and the site gets
// it once its agent connects again. A role given while the VMS behind a connected agent restarts
// (answering 503 for longer than the queue would offer one failed message) reaches it once it
// answers again. A role the VMS refuses with a long text stays pending until the next push. A
// site whose agent connects before its VMS answers is synchronised once the VMS does.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "cloud/zarnexrp/fake_agent.h"
#include "common/http/http.h"
#include "started_backend.h"
#include "support/http_server.h"
#include "support/system.h"

namespace zc::cloud::main {
namespace {

// root administers the installation; ann is given the role "manager" in North, then loses it.
const char* kSecurityWorld = R"SQL(
INSERT INTO users (id, name, surname, password, email, zn_password, locale, create_time) VALUES
  (101, 'Root', '', 'h', 'root@example.com', '', 'en', now()),
  (102, 'Ann', 'Archer', 'h', 'ann@example.com', '', 'en', now());
INSERT INTO domain (id, create_time, name, mm_size, type) VALUES (201, now(), 'North', 0, 'vms/on-site');
INSERT INTO domain_nodes (id, path, name, domain_id) VALUES (11, '1.d201', 'North', 201);
INSERT INTO user_nodes (id, path, name, user_id) VALUES
  (21, '1.u101', 'root@example.com', 101), (22, '1.u102', 'ann@example.com', 102);
INSERT INTO role_nodes (id, path, name, vms_role_name, permissions, vms_permissions, deprecated) VALUES
  (20, '1.2', 'manager', 'manager', '"viewWebClient"=>""', NULL, false);
INSERT INTO user_groups (id, name, global_role_id)
  SELECT 60, 'Admins', id FROM global_roles WHERE uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e';
INSERT INTO users_user_groups (user_id, user_group_id) VALUES (101, 60);
)SQL";

// The VMS behind the agent: records each security push it takes and answers it with the status
// set; its other calls (the pulls asked of it) it answers 200.
class StandInVMS {
 public:
  StandInVMS() : server_(http::Threaded([this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); })) {}
  int Port() const { return server_.port(); }
  std::atomic<int> security_status{200};
  // The body of a refused push's answer (none when empty).
  std::string refusal;
  // While set, a security push is recorded and left unanswered: a site that stalls.
  std::atomic<bool> held{false};
  struct Push {
    std::string body;
    int answered = 0;
  };
  std::vector<Push> Pushes() {
    std::lock_guard lk(mu_);
    return pushes_;
  }
  // Every call, as "METHOD <path after /cc>", in the order taken.
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  void Serve(http::ResponseWriter& w, http::Request& r) {
    int status = 200;
    {
      std::lock_guard lk(mu_);
      const auto at = r.path.find("/cc/");
      calls_.push_back(r.method + " " + (at == std::string::npos ? r.path : r.path.substr(at + 3)));
    }
    if (r.path.ends_with("/domain/security")) {
      status = security_status.load();
      {
        std::lock_guard lk(mu_);
        pushes_.push_back({r.body, status});
      }
      while (held) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    w.WriteHeader(status);
    if (status != 200 && !refusal.empty()) (void)w.Write(refusal);
  }
  std::mutex mu_;
  std::vector<Push> pushes_;
  std::vector<std::string> calls_;
  ::zc::testing::LoopbackServer server_;
};

// Whether the user's access to the domain is on its site yet, as his domain answer tells it.
bool Synced(RunningBackend& b, const std::string& user) {
  auto got = b.Do("GET", "/domains/201", user);
  EXPECT_EQ(got.status, 200) << got.body;
  auto v = boost::json::parse(got.body.empty() ? "{}" : got.body);
  const auto* flag = v.is_object() ? v.as_object().if_contains("isSynced") : nullptr;
  EXPECT_TRUE(flag && flag->is_bool()) << got.body;
  return flag && flag->is_bool() && flag->as_bool();
}

void OnTheTestsQueue(config::Config& c) { c.Queue().JetStreamURLs = {NatsURL()}; }

// The server options of a back end with its tunnel server; agentPort gets the agents' port.
auto WithTunnelAt(int& agentPort) {
  return [&agentPort](ServerOptions& o, config::Config& c, int port) {
    WithTunnel(o, c, port);
    agentPort = o.zrp_ports.agent;
  };
}

// The pushes that carry a link of ann's, with the status each was answered.
std::vector<int> AnnsPushes(StandInVMS& vms) {
  std::vector<int> got;
  for (const auto& p : vms.Pushes()) {
    if (p.body.find("\"UserRoles\"") != std::string::npos) got.push_back(p.answered);
  }
  return got;
}

const char* kGrantAnn = R"({"domainNodeId":11,"roleNodeId":20,"userEmail":"ann@example.com"})";

// A back end whose site's agent has connected, the push of its coming online taken (nothing
// pending: an empty change set).
struct OnlineSite {
  int agentPort = 0;
  RunningBackend b{kSecurityWorld, OnTheTestsQueue, WithTunnelAt(agentPort)};
  const std::string root = b.Bearer(b.Login(101, "root-web").AccessToken);
  StandInVMS vms;
  zrp::testing::FakeAgent agent{
      agentPort, zrp::testing::FakeAgentOptions{
                     .domain_info = AgentDomainInfo(201, b.Auth().GenerateDomainToken(model::Domain{.ID = 201})),
                     .site_port = vms.Port()}};
  OnlineSite() {
    EXPECT_TRUE(agent.WaitMessage("Agent connected with key 201_0_"));
    EXPECT_TRUE(zc::testing::Eventually([&] { return !vms.Pushes().empty(); }));
  }
  // ann is given the role in North while the VMS answers its pushes with status.
  void GrantAnn(int status) {
    vms.security_status = status;
    auto granted = b.Do("POST", "/policies", root, kGrantAnn);
    ASSERT_EQ(granted.status, 200) << granted.body;
  }
};

TEST(StartedBackend, ARoleGivenWhileTheSiteIsOfflineReachesItWhenItConnects) {
  int agentPort = 0;
  RunningBackend b(kSecurityWorld, OnTheTestsQueue, WithTunnelAt(agentPort));
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  auto granted = b.Do("POST", "/policies", root, kGrantAnn);
  ASSERT_EQ(granted.status, 200) << granted.body;
  const auto ann = b.Bearer(b.Login(102, "ann-web").AccessToken);
  // The push found no connection; the request is settled and the records wait for the site.
  ASSERT_TRUE(zc::testing::Eventually(
      [&] { return b.Int("SELECT count(*) FROM role_sync_audit WHERE domain_id = 201 AND NOT is_applied") > 0; }));
  EXPECT_FALSE(Synced(b, ann)) << "the site has not heard of ann's role yet";

  StandInVMS vms;
  const std::string token = b.Auth().GenerateDomainToken(model::Domain{.ID = 201});
  zrp::testing::FakeAgent agent(agentPort, {.domain_info = AgentDomainInfo(201, token), .site_port = vms.Port()});
  ASSERT_TRUE(agent.WaitMessage("Agent connected with key 201_0_"));
  ASSERT_TRUE(zc::testing::Eventually([&] {
    return b.Int("SELECT count(*) FROM role_sync_audit WHERE domain_id = 201 AND NOT is_applied") == 0;
  })) << "the site that connected was never given ann's role";
  EXPECT_TRUE(Synced(b, ann));
  // The site that came online was synchronised whole: security, then its face and plate lists.
  ASSERT_TRUE(zc::testing::Eventually([&] { return vms.Calls().size() >= 3; }));
  EXPECT_EQ(vms.Calls(), (std::vector<std::string>{"POST /domain/security", "POST /faces/sync", "POST /lpr/sync"}));
  const auto pushes = vms.Pushes();
  ASSERT_FALSE(pushes.empty());
  auto body = boost::json::parse(pushes.front().body.empty() ? "{}" : pushes.front().body).as_object();
  ASSERT_TRUE(body.contains("UserRoles")) << pushes.front().body;
  EXPECT_EQ(body["UserRoles"].as_array()[0].as_object()["UserID"].as_int64(), 102) << pushes.front().body;
  ASSERT_TRUE(body.contains("Users")) << pushes.front().body;
  EXPECT_EQ(body["Users"].as_array()[0].as_object()["login"].as_string(), "ann@example.com") << pushes.front().body;
}

// The site's agent connects while the VMS behind it is still starting (the agent answers 503 for
// it, for more tries than the queue gives a failed message): the role given while the site was
// offline reaches the VMS once it answers, and its face and plate lists are pulled then.
TEST(StartedBackend, ARoleGivenWhileTheSiteIsOfflineReachesItsVMSThatStartsAfterTheAgent) {
  int agentPort = 0;
  RunningBackend b(kSecurityWorld, OnTheTestsQueue, WithTunnelAt(agentPort));
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  auto granted = b.Do("POST", "/policies", root, kGrantAnn);
  ASSERT_EQ(granted.status, 200) << granted.body;
  ASSERT_TRUE(zc::testing::Eventually(
      [&] { return b.Int("SELECT count(*) FROM role_sync_audit WHERE domain_id = 201 AND NOT is_applied") > 0; }));

  StandInVMS vms;
  vms.security_status = 503;
  const std::string token = b.Auth().GenerateDomainToken(model::Domain{.ID = 201});
  zrp::testing::FakeAgent agent(agentPort, {.domain_info = AgentDomainInfo(201, token), .site_port = vms.Port()});
  ASSERT_TRUE(agent.WaitMessage("Agent connected with key 201_0_"));
  ASSERT_TRUE(zc::testing::Eventually([&] { return AnnsPushes(vms).size() >= 6; }, std::chrono::minutes(3)))
      << "the coming online was given up while the site was still connected: " << AnnsPushes(vms).size() << " tries";

  vms.security_status = 200;
  ASSERT_TRUE(zc::testing::Eventually(
      [&] { return b.Int("SELECT count(*) FROM role_sync_audit WHERE domain_id = 201 AND NOT is_applied") == 0; },
      std::chrono::minutes(2)))
      << "ann's role never reached the VMS that started after its agent";
  const auto ann = b.Bearer(b.Login(102, "ann-web").AccessToken);
  EXPECT_TRUE(Synced(b, ann));
  ASSERT_TRUE(zc::testing::Eventually([&] {
    auto calls = vms.Calls();
    return std::count(calls.begin(), calls.end(), "POST /lpr/sync") > 0;
  })) << "the site's lists were never pulled";
  auto calls = vms.Calls();
  calls.erase(std::remove(calls.begin(), calls.end(), "POST /domain/security"), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"POST /faces/sync", "POST /lpr/sync"}));
}

TEST(StartedBackend, ARoleWithdrawnAfterAPushWhoseAnswerWasLostLeavesTheSite) {
  OnlineSite site;
  auto& b = site.b;
  auto& vms = site.vms;
  // ann is given the role; the site takes the push, and its answer is lost.
  ASSERT_NO_FATAL_FAILURE(site.GrantAnn(502));
  ASSERT_TRUE(zc::testing::Eventually([&] { return !AnnsPushes(vms).empty(); })) << "the grant never reached the site";

  // The role withdrawn; the site answers again.
  const int64_t policy = b.Int("SELECT id FROM policies WHERE tree_users_id = 22 AND tree_domains_id = 11");
  auto withdrawn = b.Do("DELETE", "/policies/" + std::to_string(policy), site.root);
  ASSERT_EQ(withdrawn.status, 200) << withdrawn.body;
  vms.security_status = 200;
  ASSERT_TRUE(zc::testing::Eventually([&] {
    return b.Int("SELECT count(*) FROM role_sync_audit WHERE domain_id = 201 AND NOT is_applied") == 0;
  })) << "the records never reached the site";
  // The push the site took last tells it to drop ann's link, and ann.
  const auto pushes = vms.Pushes();
  ASSERT_FALSE(pushes.empty());
  const auto& last = pushes.back();
  EXPECT_EQ(last.answered, 200);
  auto body = boost::json::parse(last.body.empty() ? "{}" : last.body).as_object();
  ASSERT_TRUE(body.contains("UserRolesDeleted")) << last.body;
  ASSERT_EQ(body["UserRolesDeleted"].as_array().size(), 1u) << last.body;
  EXPECT_EQ(body["UserRolesDeleted"].as_array()[0].as_object()["UserID"].as_int64(), 102) << last.body;
  EXPECT_FALSE(body.contains("UserRoles")) << last.body;
  ASSERT_TRUE(body.contains("Users")) << last.body;
  EXPECT_FALSE(body["Users"].as_array()[0].as_object()["isActive"].as_bool()) << last.body;
}

// The VMS refuses the push of ann's role with a long text of its own (a fault report far longer
// than any the back end reads): nothing is marked done, the back end serves on, and once the VMS
// takes pushes again a restart of the domain's synchronisation brings it the role, once.
TEST(StartedBackend, ARoleRefusedByTheVMSAtLengthStaysPendingAndReachesItOnTheNextPush) {
  OnlineSite site;
  auto& b = site.b;
  auto& vms = site.vms;
  vms.refusal = std::string(size_t{4} << 20, 'e');
  ASSERT_NO_FATAL_FAILURE(site.GrantAnn(500));
  ASSERT_TRUE(zc::testing::Eventually([&] { return !AnnsPushes(vms).empty(); })) << "the grant never reached the site";
  EXPECT_GT(b.Int("SELECT count(*) FROM role_sync_audit WHERE domain_id = 201 AND NOT is_applied"), 0)
      << "a refused push is not done";
  const auto ann = b.Bearer(b.Login(102, "ann-web").AccessToken);
  EXPECT_FALSE(Synced(b, ann));

  vms.security_status = 200;
  auto restarted = b.Do("POST", "/reroz-scope/domains/201/sync", site.root);
  ASSERT_EQ(restarted.status, 200) << restarted.body;
  ASSERT_TRUE(zc::testing::Eventually([&] {
    return b.Int("SELECT count(*) FROM role_sync_audit WHERE domain_id = 201 AND NOT is_applied") == 0;
  })) << "the role never reached the VMS once it took pushes again";
  const auto tries = AnnsPushes(vms);
  ASSERT_FALSE(tries.empty());
  EXPECT_EQ(tries.back(), 200);
  EXPECT_EQ(std::count(tries.begin(), tries.end(), 200), 1);
  EXPECT_TRUE(Synced(b, ann));
}

TEST(StartedBackend, APushTheTunnelCutReachesTheSiteWhenItsAgentConnectsAgain) {
  int agentPort = 0;
  RunningBackend b(kSecurityWorld, OnTheTestsQueue, WithTunnelAt(agentPort));
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  StandInVMS vms;
  const std::string token = b.Auth().GenerateDomainToken(model::Domain{.ID = 201});
  auto agent = std::make_unique<zrp::testing::FakeAgent>(
      agentPort, zrp::testing::FakeAgentOptions{.domain_info = AgentDomainInfo(201, token), .site_port = vms.Port()});
  ASSERT_TRUE(agent->WaitMessage("Agent connected with key 201_0_"));
  ASSERT_TRUE(zc::testing::Eventually([&] { return !vms.Pushes().empty(); }));

  // The site holds the push of ann's role, and its tunnel is cut meanwhile.
  vms.held = true;
  auto granted = b.Do("POST", "/policies", root, kGrantAnn);
  ASSERT_EQ(granted.status, 200) << granted.body;
  ASSERT_TRUE(zc::testing::Eventually([&] { return vms.Pushes().size() >= 2; }));
  agent->Kill();
  vms.held = false;
  agent.reset();
  EXPECT_GT(b.Int("SELECT count(*) FROM role_sync_audit WHERE domain_id = 201 AND NOT is_applied"), 0)
      << "a push the tunnel cut is not done";

  agent = std::make_unique<zrp::testing::FakeAgent>(
      agentPort, zrp::testing::FakeAgentOptions{.domain_info = AgentDomainInfo(201, token), .site_port = vms.Port()});
  ASSERT_TRUE(agent->WaitMessage("Agent connected with key 201_"));
  ASSERT_TRUE(zc::testing::Eventually([&] {
    return b.Int("SELECT count(*) FROM role_sync_audit WHERE domain_id = 201 AND NOT is_applied") == 0;
  })) << "the role never reached the site after its agent connected again";
  const auto pushes = vms.Pushes();
  auto body = boost::json::parse(pushes.back().body.empty() ? "{}" : pushes.back().body).as_object();
  ASSERT_TRUE(body.contains("UserRoles")) << pushes.back().body;
  EXPECT_EQ(body["UserRoles"].as_array()[0].as_object()["UserID"].as_int64(), 102) << pushes.back().body;
}

TEST(StartedBackend, ARoleGivenWhileTheVMSBehindAConnectedAgentRestartsReachesItOnceItAnswers) {
  OnlineSite site;
  auto& b = site.b;
  auto& vms = site.vms;
  // The VMS restarts; its agent stays connected and answers for it that it is not there yet. It
  // stays away for more tries than the queue gives a failed message (five deliveries).
  ASSERT_NO_FATAL_FAILURE(site.GrantAnn(503));
  ASSERT_TRUE(zc::testing::Eventually([&] { return AnnsPushes(vms).size() >= 6; }, std::chrono::minutes(3)))
      << "the grant was given up while its site was still connected: " << AnnsPushes(vms).size() << " tries";

  vms.security_status = 200;
  ASSERT_TRUE(zc::testing::Eventually(
      [&] { return b.Int("SELECT count(*) FROM role_sync_audit WHERE domain_id = 201 AND NOT is_applied") == 0; },
      std::chrono::minutes(2)))
      << "ann's role never reached the VMS that came back";
  const auto tries = AnnsPushes(vms);
  ASSERT_FALSE(tries.empty());
  EXPECT_EQ(tries.back(), 200);
  const auto ann = b.Bearer(b.Login(102, "ann-web").AccessToken);
  EXPECT_TRUE(Synced(b, ann));
}

}  // namespace
}  // namespace zc::cloud::main
