// The road of a hosted domain through the started back end over HTTP: root makes a managed
// domain with a single node, the platform calculator (a stand-in on loopback) places its sixteen
// cameras, the hosting manager (played on the queue) reads the create command and answers, and
// root switches the domain off; bob may do neither, and every step is audited.
#include <boost/json.hpp>

#include "admit_refuse.h"
#include "support/calculator_standin.h"

namespace zc::cloud::main {
namespace {

// root may create managed domains, also with a single node; bob holds nothing.
const char* kSitesWorld = R"SQL(
INSERT INTO users (id, name, surname, password, email, zn_password, locale, create_time) VALUES
  (101, 'Root', '', 'h', 'root@example.com', '', 'en', now()), (103, 'Bob', '', 'h', 'bob@example.com', '', 'en', now());
INSERT INTO user_nodes (id, path, name, user_id) VALUES
  (21, '1.u101', 'root@example.com', 101), (23, '1.u103', 'bob@example.com', 103);
UPDATE global_roles SET permissions = '"createManagedDomains"=>"", "createManagedDomainsWithSingleNode"=>""'
  WHERE uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e';
INSERT INTO user_groups (id, name, global_role_id)
  SELECT 60, 'Admins', id FROM global_roles WHERE uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e';
INSERT INTO users_user_groups (user_id, user_group_id) VALUES (101, 60);
)SQL";

TEST(StartedBackend, AHostedDomainFromItsSingleNodeToItsSwitchOverHTTP) {
  zc::testing::CalculatorStandIn calc;
  calc.SetPerNode(16);
  RunningBackend b(kSitesWorld, [&](config::Config& c) {
    c.Queue().JetStreamURLs = {NatsURL()};
    c.App().AuditMode = true;
    // The scheme whose administrator holds the container rights.
    c.App().RoleSchemeName = "test";
    c.App().PlatformCalculatorAddr = calc.Addr();
    c.App().PlatformCalculatorScheme = "http";
    c.App().RODERModeDomainWithSingleNodeMaxNumber = 3;
  });
  SubjectReader commands("sites-road-commands", "reroz.container.modify");
  SubjectReader audits("sites-road-audit", "zd.reroz.audit");
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  const auto bob = b.Bearer(b.Login(103, "bob-web").AccessToken);
  const std::string field = std::to_string(b.Int("SELECT id FROM domain_fields WHERE name = 'name'"));
  const std::string body = R"({"domainManagedFields":[{"id":)" + field + R"(,"value":"Corner Kiosk"}]})";

  EXPECT_EQ(b.Do("POST", "/domainWithNode", bob, body).status, 403);
  auto made = b.Do("POST", "/domainWithNode", root + "Time-Zone: Europe/Berlin\r\nX-Real-Ip: 192.0.2.7\r\n", body);
  ASSERT_EQ(made.status, 201) << made.body;
  auto answer = boost::json::parse(made.body).as_object();
  const int64_t domain = answer.at("domainId").as_int64();
  ASSERT_EQ(answer.at("siteId").as_array().size(), 1u) << made.body;
  const int64_t container = answer.at("siteId").as_array()[0].as_int64();
  EXPECT_EQ(b.Text("SELECT status FROM containers WHERE id = " + std::to_string(container)), "creating");
  EXPECT_EQ(b.Int("SELECT count(*) FROM container_video_devices WHERE container_id = " + std::to_string(container)), 16);
  EXPECT_EQ(calc.AskedFor("/calc/api/v1/nodesAllocation").size(), 1u);

  // The hosting manager reads the create command and answers that the container runs.
  zc::queue::NewQueueParams qp;
  qp.ServiceName = "sites-road-manager";
  qp.Logger = log::Logger(log::StderrSink(), log::Level::Error);
  qp.JetStreamURLs = {NatsURL()};
  auto manager = zc::queue::NewQueueV2(qp);
  ASSERT_TRUE(manager) << manager.error().Message();
  ASSERT_FALSE((*manager)->PublishEventJSON(
      Context(), "vsaasmanager.container.status",
      R"({"containerId":)" + std::to_string(container) + R"(,"event":"success","error_key":"","error_description":""})"));
  for (int i = 0; i < 500 && b.Text("SELECT status FROM containers WHERE id = " + std::to_string(container)) != "active"; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(b.Text("SELECT status FROM containers WHERE id = " + std::to_string(container)), "active");

  // Switching: bob is refused, a bad status is a bad request, root's switch sends the command.
  const std::string sw = R"({"domainId":)" + std::to_string(domain) + R"(,"status":"deactivate"})";
  EXPECT_EQ(b.Do("POST", "/domains/managed/switch", bob, sw).status, 403);
  auto bad = b.Do("POST", "/domains/managed/switch", root, R"({"domainId":)" + std::to_string(domain) + R"(,"status":"pause"})");
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_EQ(Key(bad), "error.container.status.switch.bad.event");
  auto switched = b.Do("POST", "/domains/managed/switch", root, sw);
  ASSERT_EQ(switched.status, 200) << switched.body;
  EXPECT_EQ(b.Text("SELECT status FROM containers WHERE id = " + std::to_string(container)), "deactivating");

  auto seen = commands.Collect([](const std::vector<std::string>& s) { return s.size() >= 2; });
  ASSERT_EQ(seen.size(), 2u);
  auto create = boost::json::parse(seen[0]).as_object();
  EXPECT_EQ(create.at("command").as_string(), "create");
  EXPECT_EQ(create.at("vmsDomainName").as_string(), "Corner Kiosk");
  EXPECT_FALSE(create.at("rerozDomainToken").as_string().empty());
  const auto& entry = create.at("containers_params").as_array()[0].as_object();
  EXPECT_EQ(entry.at("containerID").as_int64(), container);
  EXPECT_EQ(entry.at("videoDevicesParams").as_object().at("addedDevices").as_array().size(), 16u);
  auto off = boost::json::parse(seen[1]).as_object();
  EXPECT_EQ(off.at("command").as_string(), "deactivate");
  EXPECT_EQ(off.at("containers_params").as_array()[0].as_object().at("switchStatus").as_string(), "deactivate");

  auto trail = audits.Collect([](const std::vector<std::string>& s) {
    return std::count_if(s.begin(), s.end(), [](const std::string& e) {
             return e.find("audit.managed.domain.switch.success") != std::string::npos;
           }) >= 1;
  });
  auto count = [&](std::string_view kind) {
    return std::count_if(trail.begin(), trail.end(), [&](const std::string& e) { return e.find(kind) != std::string::npos; });
  };
  EXPECT_EQ(count("audit.managed.domain.create.success"), 1) << fmt::format("{}", fmt::join(trail, "\n"));
  EXPECT_EQ(count("audit.managed.domain.create.failed"), 1);
  EXPECT_EQ(count("audit.managed.domain.switch.success"), 1);
  EXPECT_EQ(count("audit.managed.domain.switch.failed"), 2);
  for (const auto& e : trail) {
    if (e.find("audit.managed.domain.create.success") == std::string::npos) continue;
    EXPECT_NE(e.find("192.0.2.7"), std::string::npos) << e;
    EXPECT_NE(e.find(R"("domain_id":)" + std::to_string(domain)), std::string::npos) << e;
  }
}

}  // namespace
}  // namespace zc::cloud::main
