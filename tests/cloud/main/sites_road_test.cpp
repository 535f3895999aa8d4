// The road of a hosted domain through the started back end over HTTP: root makes a managed
// domain with a single node, the platform calculator (a stand-in on loopback) places its sixteen
// cameras, the hosting manager (played on the queue) reads the create command and answers, and
// root switches the domain off; bob may do neither, and every step is audited. Then the sites,
// containers, devices and calculator lists of such a domain, as its administrator manages them,
// its containers as the system's services read and maintain them, and a reply of the hosting
// manager that comes while no back end runs.
#include <boost/json.hpp>

#include "admit_refuse.h"
#include "cloud/service/s2s/hosting_manager.h"
#include "common/http/answer_budget.h"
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

// How many of the records hold the text.
long CountOf(const std::vector<std::string>& records, std::string_view text) {
  return std::count_if(records.begin(), records.end(), [&](const std::string& e) { return e.find(text) != std::string::npos; });
}

// The audit records read until one of the kind came.
std::vector<std::string> ReadAuditsUntil(SubjectReader& audits, std::string_view kind) {
  return audits.Collect([kind](const std::vector<std::string>& seen) { return CountOf(seen, kind) >= 1; });
}

// The hosting manager (played on the queue) answers that the container runs; the container is then
// active.
void ReportContainerRunning(RunningBackend& b, int64_t container) {
  zc::queue::NewQueueParams qp;
  qp.ServiceName = "sites-road-manager-" + std::to_string(::getpid()) + "-" + std::to_string(container);
  qp.Logger = log::Logger(log::StderrSink(), log::Level::Error);
  qp.JetStreamURLs = {NatsURL()};
  auto manager = zc::queue::NewQueueV2(qp);
  ASSERT_TRUE(manager) << manager.error().Message();
  ASSERT_FALSE((*manager)->PublishEventJSON(
      Context(), "vsaasmanager.container.status",
      R"({"containerId":)" + std::to_string(container) + R"(,"event":"success","error_key":"","error_description":""})"));
  const std::string status = "SELECT status FROM containers WHERE id = " + std::to_string(container);
  for (int i = 0; i < 500 && b.Text(status) != "active"; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(b.Text(status), "active");
}

// A managed domain with one node made by the caller, whose container runs: the domain's and the
// container's ids.
std::pair<int64_t, int64_t> RunningSingleNodeDomain(RunningBackend& b, const std::string& caller, const std::string& name) {
  const std::string field = std::to_string(b.Int("SELECT id FROM domain_fields WHERE name = 'name'"));
  auto made = b.Do("POST", "/domainWithNode", caller,
                   R"({"domainManagedFields":[{"id":)" + field + R"(,"value":")" + name + R"("}]})");
  EXPECT_EQ(made.status, 201) << made.body;
  if (made.status != 201) return {0, 0};
  auto answer = boost::json::parse(made.body).as_object();
  const int64_t domain = answer.at("domainId").as_int64();
  const int64_t container = answer.at("siteId").as_array()[0].as_int64();
  ReportContainerRunning(b, container);
  return {domain, container};
}


// The settings of a back end that hosts domains: the calculator stand-in, the scheme whose
// administrator holds the container rights, single-node domains of up to 3 nodes, the queue.
void HostedSettings(config::Config& c, const zc::testing::CalculatorStandIn& calc) {
  c.Queue().JetStreamURLs = {NatsURL()};
  c.App().RoleSchemeName = "test";
  c.App().PlatformCalculatorAddr = calc.Addr();
  c.App().PlatformCalculatorScheme = "http";
  c.App().RODERModeDomainWithSingleNodeMaxNumber = 3;
}

TEST(StartedBackend, AHostedDomainFromItsSingleNodeToItsSwitchOverHTTP) {
  zc::testing::CalculatorStandIn calc;
  calc.SetPerNode(16);
  RunningBackend b(kSitesWorld, [&](config::Config& c) {
    HostedSettings(c, calc);
    c.App().AuditMode = true;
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
  ReportContainerRunning(b, container);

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

  const auto trail = ReadAuditsUntil(audits, "audit.managed.domain.switch.success");
  auto count = [&](std::string_view kind) { return CountOf(trail, kind); };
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

// A calculator that fails the single node's allocation itself (a 5xx) is away for now: the
// creation is answered 503 "service.unavailable" with Retry-After, as a change of a domain's
// devices is, and leaves neither the domain nor a container behind; once the calculator answers
// again, so does the creation.
TEST(StartedBackend, ASingleNodesAllocationTheCalculatorFailsMakesNothingAndIsAskedAgain) {
  zc::testing::CalculatorStandIn calc;
  calc.SetPerNode(16);
  RunningBackend b(kSitesWorld, [&](config::Config& c) {
    HostedSettings(c, calc);
  });
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  const std::string field = std::to_string(b.Int("SELECT id FROM domain_fields WHERE name = 'name'"));
  const std::string body = R"({"domainManagedFields":[{"id":)" + field + R"(,"value":"Night Stall"}]})";
  const int64_t domains = b.Int("SELECT count(*) FROM domain");
  const int64_t nodes = b.Int("SELECT count(*) FROM domain_nodes");
  for (int status : {500, 502, 503}) {
    SCOPED_TRACE(status);
    calc.ScriptAllocation({status, R"({"message":"calculator failed"})"});
    auto refused = b.Do("POST", "/domainWithNode", root, body);
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_EQ(Key(refused), "service.unavailable") << refused.body;
    EXPECT_EQ(refused.Get("retry-after"), "1");
    EXPECT_EQ(b.Int("SELECT count(*) FROM domain"), domains);
    EXPECT_EQ(b.Int("SELECT count(*) FROM domain_nodes"), nodes);
    EXPECT_EQ(b.Int("SELECT count(*) FROM containers"), 0);
    EXPECT_EQ(b.Int("SELECT count(*) FROM container_video_devices"), 0);
  }
  auto made = b.Do("POST", "/domainWithNode", root, body);
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(b.Int("SELECT count(*) FROM domain WHERE name = 'Night Stall'"), 1);
  EXPECT_EQ(b.Int("SELECT count(*) FROM containers"), 1);
}

TEST(StartedBackend, AHostedDomainsSitesContainersAndCalculatorListsOverHTTP) {
  zc::testing::CalculatorStandIn calc;
  calc.SetPerNode(16);
  // The containers' camera counts come from the program's configuration sync service, here on a
  // database of its own (it knows no cameras of the new domain yet).
  zc::testing::TempDatabase mirror;
  const std::string service_token(40, 's');
  RunningBackend b(
      kSitesWorld,
      [&](config::Config& c) {
        HostedSettings(c, calc);
        c.App().AuditMode = true;
        c.App().InternalAPIToken = service_token;
      },
      [&](ServerOptions& o, config::Config& c, int port) { WithConfigSync(o, c, port, mirror, service_token, "127.0.0.1:1"); });
  SubjectReader groups("sites-road-groups", "reroz.domain.site.modify");
  SubjectReader audits("sites-road-site-audit", "zd.reroz.audit");
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  const auto bob = b.Bearer(b.Login(103, "bob-web").AccessToken);
  const auto [domain, container] = RunningSingleNodeDomain(b, root, "Harbour Shop");
  ASSERT_NE(domain, 0);
  const std::string d = std::to_string(domain);

  // The calculator's lists, for any signed-in caller, in the calculator's order.
  EXPECT_EQ(b.Do("GET", "/calc/detectors").status, 401);
  auto detectors = b.Do("GET", "/calc/detectors", bob);
  EXPECT_EQ(detectors.status, 200) << detectors.body;
  EXPECT_EQ(detectors.body, R"([{"definition":"Embedded","id":1},{"definition":"Motion","id":2}])" "\n");
  auto resolutions = b.Do("GET", "/calc/resolutions", bob);
  EXPECT_EQ(resolutions.status, 200) << resolutions.body;
  EXPECT_EQ(resolutions.body,
            R"([{"definition":"","height":0,"id":1,"multiplication":1,"resolution":"1280X720","width":0},)"
            R"({"definition":"","height":0,"id":2,"multiplication":2,"resolution":"1920X1080","width":0}])" "\n");
  EXPECT_EQ(b.Do("GET", "/calc/gpu-models", bob).body, R"x(["Nvidia RTX A2000 (12GB)"])x" "\n");
  // A list the calculator refuses is its failure, not an empty list.
  for (const auto& [path, status] : std::vector<std::pair<std::string, int>>{
           {"/calc/detectors", 500}, {"/calc/resolutions", 404}, {"/calc/gpu-models", 401}}) {
    SCOPED_TRACE(path);
    calc.Script({status, R"({"message":"no"})"});
    auto refused = b.Do("GET", path, bob);
    EXPECT_EQ(refused.status, 503) << refused.body;
  }

  // The domain's containers: its administrator sees the one with its sixteen devices.
  EXPECT_EQ(b.Do("GET", "/domains/" + d + "/containers", bob).status, 403);
  auto listed = b.Do("GET", "/domains/" + d + "/containers", root);
  ASSERT_EQ(listed.status, 200) << listed.body;
  auto containers = boost::json::parse(listed.body).as_array();
  ASSERT_EQ(containers.size(), 1u);
  const auto& c0 = containers[0].as_object();
  EXPECT_EQ(c0.at("id").as_int64(), container);
  EXPECT_EQ(c0.at("status").as_string(), "active");
  EXPECT_EQ(c0.at("description").as_string(), "");
  EXPECT_FALSE(c0.contains("error"));
  ASSERT_EQ(c0.at("videoDevices").as_array().size(), 16u);
  const auto& first = c0.at("videoDevices").as_array()[0].as_object();
  EXPECT_FALSE(first.at("channels").as_array().empty()) << listed.body;

  // Sites: bob holds no right; a name is required and unique in any letter case.
  EXPECT_EQ(b.Do("POST", "/domains/" + d + "/sites", bob, R"({"name":"Gate"})").status, 403);
  auto nameless = b.Do("POST", "/domains/" + d + "/sites", root, "{}");
  EXPECT_EQ(nameless.status, 400) << nameless.body;
  EXPECT_EQ(Key(nameless), "error.site.name.required");
  // Texts longer than a site keeps are the caller's mistake, made or changed.
  for (const auto& [what, body] : std::vector<std::pair<std::string, std::string>>{
           {"name", R"({"name":")" + std::string(201, 'n') + R"("})"},
           {"address", R"({"name":"Long","address":")" + std::string(2049, 'a') + R"("})"},
           {"description", R"({"name":"Long","description":")" + std::string(2049, 'd') + R"("})"},
           {"contacts", R"({"name":"Long","contacts":")" + std::string(2049, 'c') + R"("})"},
       }) {
    SCOPED_TRACE(what);
    auto refused = b.Do("POST", "/domains/" + d + "/sites", root, body);
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(Key(refused), "error.bad.request");
  }
  EXPECT_EQ(b.Do("GET", "/domains/" + d + "/sites", root).body, "[]\n");
  auto made = b.Do("POST", "/domains/" + d + "/sites", root + "X-Real-Ip: 192.0.2.9\r\n", R"({"name":"Gate"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const int64_t site = boost::json::parse(made.body).as_object().at("id").as_int64();
  const std::string s = std::to_string(site);
  EXPECT_EQ(made.body, R"({"domainId":)" + d + R"(,"id":)" + s + R"(,"name":"Gate"})" "\n");
  auto twice = b.Do("POST", "/domains/" + d + "/sites", root, R"({"name":"gATE"})");
  EXPECT_EQ(twice.status, 400) << twice.body;
  EXPECT_EQ(Key(twice), "error.group.with.name.already.exists");
  EXPECT_EQ(b.Do("GET", "/domains/" + d + "/sites", root).body,
            R"([{"domainId":)" + d + R"(,"id":)" + s + R"(,"name":"Gate"}])" "\n");
  // A change writes what it is given, an empty text too; an unknown site is the caller's mistake.
  ASSERT_EQ(b.Do("PATCH", "/sites/" + s, root, R"({"description":"Back door","address":""})").status, 200);
  EXPECT_EQ(b.Text("SELECT description || '|' || address FROM site WHERE id = " + s), "Back door|");
  for (const auto& body : {R"({"name":")" + std::string(201, 'n') + R"("})", R"({"address":")" + std::string(2049, 'a') + R"("})"}) {
    auto refused = b.Do("PATCH", "/sites/" + s, root, body);
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(Key(refused), "error.bad.request");
  }
  EXPECT_EQ(b.Text("SELECT name || '|' || address FROM site WHERE id = " + s), "Gate|");
  auto unknown = b.Do("PATCH", "/sites/999999", root, R"({"name":"X"})");
  EXPECT_EQ(unknown.status, 404) << unknown.body;
  EXPECT_EQ(Key(unknown), "error.not.found");
  EXPECT_EQ(b.Do("DELETE", "/sites/" + s, bob).status, 403);
  auto gone = b.Do("DELETE", "/sites/abc", root);
  EXPECT_EQ(gone.status, 400);
  EXPECT_EQ(gone.body.rfind(R"({"msg":"Invalid format for parameter siteId: )", 0), 0u) << gone.body;
  ASSERT_EQ(b.Do("DELETE", "/sites/" + s, root).status, 200);
  EXPECT_EQ(b.Do("GET", "/domains/" + d + "/sites", root).body, "[]\n");

  // A spreadsheet that is no workbook is refused by its reader.
  auto sheet = b.Send("POST", "/videoDevices/excel", root + "Content-Type: multipart/form-data; boundary=x\r\n", "--x--");
  EXPECT_EQ(sheet.status, 400) << sheet.body;
  // An import holds its share of the process's budget of large answers from before its read
  // until its answer has left: while the budget is full, imports wait their turn.
  {
    const auto& budget = http::ProcessAnswerBudget();
    auto blocker = budget->Take(Context(), budget->Limit());
    ASSERT_TRUE(blocker);
    std::atomic<int> answered{0};
    std::vector<http::testing::Response> waited(3);
    {
      std::vector<std::jthread> importers;
      for (size_t i = 0; i < waited.size(); ++i) {
        importers.emplace_back([&, i] {
          waited[i] = b.Send("POST", "/videoDevices/excel", root + "Content-Type: multipart/form-data; boundary=x\r\n", "--x--");
          ++answered;
        });
      }
      for (int i = 0; i < 1000 && budget->Waiting() < waited.size(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_EQ(budget->Waiting(), waited.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_EQ(answered.load(), 0) << "an import was read without room for it";
      blocker->Release();
    }
    for (const auto& w : waited) EXPECT_EQ(w.status, 400) << w.body;
    EXPECT_EQ(budget->Held(), 0u);
  }
  // A spreadsheet of more than 10 MB is refused in the import's words: read whole when it is one
  // byte over, not read at all when its head announces more (far beyond what the server takes),
  // nor past the limit when it comes in chunks. Without a login it is still a 401.
  auto over = b.Send("POST", "/videoDevices/excel", root, std::string(10485761, 'x'));
  EXPECT_EQ(over.status, 403) << over.body;
  EXPECT_EQ(Key(over), "error.too.big.import.file");
  const std::string head = "POST /api/v3/zc-backend/videoDevices/excel HTTP/1.1\r\nHost: t\r\n";
  auto announced = http::testing::RoundTrip(static_cast<uint16_t>(b.Port()),
                                            head + root + "Content-Length: 70000000\r\n\r\n" + std::string(4096, 'x'));
  EXPECT_EQ(announced.status, 403) << announced.body;
  EXPECT_EQ(Key(announced), "error.too.big.import.file");
  std::string chunked = head + root + "Transfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 10; ++i) chunked += "100000\r\n" + std::string(0x100000, 'x') + "\r\n";
  chunked += "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
  auto grown = http::testing::RoundTrip(static_cast<uint16_t>(b.Port()), chunked + "0\r\n\r\n");
  EXPECT_EQ(grown.status, 403) << grown.body;
  EXPECT_EQ(Key(grown), "error.too.big.import.file");
  auto anonymous = http::testing::RoundTrip(static_cast<uint16_t>(b.Port()), head + "Content-Length: 70000000\r\n\r\n");
  EXPECT_EQ(anonymous.status, 401) << anonymous.body;

  // Archive encryption and its password are the domain administrator's: the running container
  // is switched to an encrypted archive, and runs again once the manager has answered.
  const std::string c = std::to_string(container);
  EXPECT_EQ(b.Do("POST", "/domains/" + d + "/archive-encrypt-password", bob).status, 403);
  EXPECT_EQ(b.Do("POST", "/domains/" + d + "/send-archive-password", bob).status, 403);
  auto encrypt = b.Do("POST", "/domains/" + d + "/archive-encrypt-password", root);
  ASSERT_EQ(encrypt.status, 200) << encrypt.body;
  EXPECT_TRUE(encrypt.body.empty());
  EXPECT_EQ(b.Text("SELECT status || '|' || archive_encrypted::text FROM containers WHERE id = " + c), "encrypting|true");
  ReportContainerRunning(b, container);
  auto encrypted = boost::json::parse(b.Do("GET", "/domains/" + d + "/containers", root).body).as_array();
  EXPECT_TRUE(encrypted[0].as_object().at("archiveEncrypted").as_bool());

  // Device changes: the lists' rules are checked before anything is asked; a valid change removes
  // one device from the running container.
  const std::string device = std::to_string(first.at("id").as_int64());
  auto broken = b.Do("POST", "/containerVideoDevices", root,
                     R"({"domainId":)" + d + R"(,"videoDevices":{"added":[{"name":" ","type":"Camera","percentRecordsPerDay":0,)"
                     R"("vms_uid":"","channels":[]}],"changed":[]}})");
  EXPECT_EQ(broken.status, 400) << broken.body;
  EXPECT_EQ(Key(broken), "error.bad.request");
  EXPECT_NE(broken.body.find("validation error"), std::string::npos) << broken.body;
  // Values the store cannot hold are the caller's mistake too: refused by the body's rules before
  // the calculator is asked or a container is touched.
  auto withDevice = [&](const std::string& depth, const std::string& channel) {
    return R"({"domainId":)" + d + R"(,"videoDevices":{"added":[{"name":"Dock","type":"camera","percentRecordsPerDay":50,)"
           R"("archiveDepthDays":)" + depth + R"(,"vms_uid":"","channels":[{"name":")" + channel +
           R"(","vms_uid":"","streams":[{"id":0,"bitrate":2,"codecName":"H264","detectors":["Embedded"],"fps":25,)"
           R"("resolution":"1280X720"}]}]}],"changed":[],"deleted":[]}})";
  };
  const size_t allocations = calc.AskedFor("/calc/api/v1/nodesAllocation").size();
  for (const auto& [what, body] : std::vector<std::pair<std::string, std::string>>{
           {"a depth past the column", withDevice("3000000000", "Dock.0")},
           {"a channel name past the column", withDevice("30", std::string(256, 'x'))},
           {"a changed depth past the column",
            R"({"domainId":)" + d + R"(,"videoDevices":{"added":[],"deleted":[],"changed":[{"id":)" +
                std::to_string(first.at("id").as_int64()) +
                R"(,"name":"Cam","percentRecordsPerDay":50,"archiveDepthDays":-3000000000,"channels":[{"name":"c","vms_uid":"",)"
                R"("streams":[{"id":0,"bitrate":2,"codecName":"H264","detectors":["Embedded"],"fps":25,"resolution":"1280X720"}]}]}]}})"},
       }) {
    SCOPED_TRACE(what);
    auto refused = b.Do("POST", "/containerVideoDevices", root, body);
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(Key(refused), "error.bad.request");
    EXPECT_NE(refused.body.find("validation error"), std::string::npos) << refused.body;
  }
  EXPECT_EQ(calc.AskedFor("/calc/api/v1/nodesAllocation").size(), allocations);
  EXPECT_EQ(b.Text("SELECT status FROM containers WHERE id = " + c), "active");
  EXPECT_EQ(b.Int("SELECT count(*) FROM containers WHERE domain_id = " + d), 1);
  EXPECT_EQ(b.Do("POST", "/containerVideoDevices", bob,
                 R"({"domainId":)" + d + R"(,"videoDevices":{"added":[],"changed":[],"deleted":[)" + device + "]}}")
                .status,
            403);
  auto changed = b.Do("POST", "/containerVideoDevices", root,
                      R"({"domainId":)" + d + R"(,"videoDevices":{"added":[],"changed":[],"deleted":[)" + device + "]}}");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(boost::json::parse(changed.body).as_array()[0].as_object().at("videoDevices").as_array().size(), 15u);
  EXPECT_EQ(b.Int("SELECT count(*) FROM container_video_devices WHERE container_id = " +
                  std::to_string(container)),
            15);

  auto commands = groups.Collect([](const std::vector<std::string>& seen) { return seen.size() >= 2; });
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_NE(commands[0].find(R"("groupName":"Gate")"), std::string::npos) << commands[0];
  const auto trail = ReadAuditsUntil(audits, "audit.site.delete.success");
  auto count = [&](std::string_view kind) { return CountOf(trail, kind); };
  EXPECT_EQ(count("audit.site.create.success"), 1) << fmt::format("{}", fmt::join(trail, "\n"));
  EXPECT_EQ(count("audit.site.create.failed"), 3);
  EXPECT_EQ(count("audit.site.update.success"), 1);
  EXPECT_EQ(count("audit.site.update.failed"), 1);
  EXPECT_EQ(count("audit.site.delete.success"), 1);
  EXPECT_EQ(count("audit.site.delete.failed"), 1);
  for (const auto& e : trail) {
    if (e.find("audit.site.create.success") == std::string::npos) continue;
    EXPECT_NE(e.find("192.0.2.9"), std::string::npos) << e;
    EXPECT_NE(e.find(R"("domain_id":)" + d), std::string::npos) << e;
    EXPECT_NE(e.find(R"("site name":"Gate")"), std::string::npos) << e;
  }
}

// No archive password is mailed before there is one, a site keeps a name and may change its
// letter case alone, a calculator's allocation that drops a new device, places one twice or gives
// figures beyond those kept stores nothing, a change made is answered without the camera counts
// the configuration sync service could not give, and a device renamed keeps its name unique in
// the domain, as the domain's administrator meets them over HTTP.
TEST(StartedBackend, AHostedDomainsSiteNamesAndMisplacedDevicesOverHTTP) {
  zc::testing::CalculatorStandIn calc;
  calc.SetPerNode(16);
  RunningBackend b(kSitesWorld, [&](config::Config& c) {
    HostedSettings(c, calc);
  });
  SubjectReader groups("sites-road-names-groups", "reroz.domain.site.modify");
  SubjectReader commands("sites-road-names-commands", "reroz.container.modify");
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  const auto [domain, container] = RunningSingleNodeDomain(b, root, "Pier");
  ASSERT_NE(domain, 0);
  const std::string d = std::to_string(domain), c = std::to_string(container);

  // No archive password to mail before encryption was ever asked for: the caller's turn.
  auto early = b.Do("POST", "/domains/" + d + "/send-archive-password", root);
  EXPECT_EQ(early.status, 409) << early.body;
  EXPECT_EQ(Key(early), "error.archive.password.not.set");

  // Two sites; neither can be renamed to nothing, and the hosted VMS hears of no such rename.
  std::vector<std::string> sites;
  for (const std::string name : {"Quay", "Berth"}) {
    auto made = b.Do("POST", "/domains/" + d + "/sites", root, R"({"name":")" + name + R"("})");
    ASSERT_EQ(made.status, 201) << made.body;
    sites.push_back(std::to_string(boost::json::parse(made.body).as_object().at("id").as_int64()));
  }
  for (const auto& s : sites) {
    SCOPED_TRACE(s);
    auto emptied = b.Do("PATCH", "/sites/" + s, root, R"({"name":"","address":"Pier 4"})");
    EXPECT_EQ(emptied.status, 400) << emptied.body;
    EXPECT_EQ(Key(emptied), "error.site.name.required");
  }
  EXPECT_EQ(b.Text("SELECT string_agg(name || '|' || coalesce(address, '-'), ',' ORDER BY id) FROM site WHERE domain_id = " + d),
            "Quay|-,Berth|-");
  ASSERT_EQ(b.Do("PATCH", "/sites/" + sites[0], root, R"({"name":"Dock"})").status, 200);
  // A rename in letter case alone, in letters beyond ASCII too, meets no other site.
  auto oil = b.Do("POST", "/domains/" + d + "/sites", root, R"({"name":"Öl"})");
  ASSERT_EQ(oil.status, 201) << oil.body;
  const std::string oilID = std::to_string(boost::json::parse(oil.body).as_object().at("id").as_int64());
  auto lower = b.Do("PATCH", "/sites/" + oilID, root, R"({"name":"öl"})");
  EXPECT_EQ(lower.status, 200) << lower.body;
  auto renames = groups.Collect([](const std::vector<std::string>& seen) { return seen.size() >= 5; });
  ASSERT_EQ(renames.size(), 5u);
  EXPECT_NE(renames[2].find(R"("groupName":"Quay","newGroupName":"Dock")"), std::string::npos) << renames[2];
  EXPECT_NE(renames[4].find(R"("groupName":"Öl","newGroupName":"öl")"), std::string::npos) << renames[4];

  // Two new cameras, the allocation's answer leaving one out or naming one twice.
  const std::string node = b.Text("SELECT vms_node_name FROM containers WHERE id = " + c);
  auto camera = [](const std::string& name) {
    return R"({"name":")" + name + R"(","type":"camera","percentRecordsPerDay":50,"archiveDepthDays":30,"vms_uid":"",)"
           R"("channels":[{"name":")" + name + R"(.0","vms_uid":"","streams":[{"id":0,"bitrate":2,"codecName":"H264",)"
           R"("detectors":["Embedded"],"fps":25,"resolution":"1280X720"}]}]})";
  };
  const std::string change = R"({"domainId":)" + d + R"(,"videoDevices":{"added":[)" + camera("North") + "," + camera("South") +
                             R"(],"changed":[],"deleted":[]}})";
  auto placed = [](const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ",") + std::string(R"({"videoDeviceId":0,"videoDeviceName":")") + n + R"("})";
    return out;
  };
  const int64_t devices = b.Int("SELECT count(*) FROM container_video_devices");
  for (const auto& [what, answer] : std::vector<std::pair<std::string, std::string>>{
           {"one left out", R"({"existingNodesResponse":[],"newNodes":[{"nodeName":"new-0","devices":[)" + placed({"North"}) +
                                R"(],"archiveGigabytes":10}]})"},
           {"one twice", R"({"existingNodesResponse":[{"nodeName":")" + node + R"(","devices":[)" + placed({"North"}) +
                             R"(]}],"newNodes":[{"nodeName":"new-0","devices":[)" + placed({"North", "South"}) +
                             R"(],"archiveGigabytes":10}]})"},
           {"an archive no container keeps", R"({"existingNodesResponse":[],"newNodes":[{"nodeName":"new-0","devices":[)" +
                                                 placed({"North", "South"}) + R"(],"archiveGigabytes":1e300}]})"},
       }) {
    SCOPED_TRACE(what);
    calc.ScriptAllocation({.body = answer});
    auto refused = b.Do("POST", "/containerVideoDevices", root, change);
    EXPECT_EQ(refused.status, 500) << refused.body;
    EXPECT_EQ(b.Int("SELECT count(*) FROM containers WHERE domain_id = " + d), 1);
    EXPECT_EQ(b.Int("SELECT count(*) FROM container_video_devices"), devices);
    EXPECT_EQ(b.Text("SELECT status FROM containers WHERE id = " + c), "active");
  }
  // The calculator's own placement: both cameras in a new container. The program runs no
  // configuration sync service here, so the containers' camera counts are unknown: the change is
  // answered all the same, with the counts 0.
  auto made = b.Do("POST", "/containerVideoDevices", root, change);
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(b.Int("SELECT count(*) FROM container_video_devices"), devices + 2);
  auto answered = boost::json::parse(made.body).as_array();
  ASSERT_EQ(answered.size(), 2u) << made.body;
  for (const auto& one : answered) EXPECT_EQ(one.as_object().at("createdCamerasCount").as_int64(), 0) << made.body;
  auto seen = commands.Collect([](const std::vector<std::string>& s) { return s.size() >= 2; });
  ASSERT_EQ(seen.size(), 2u) << "the domain's own create command and the new container's";
  EXPECT_NE(seen[1].find(R"("videoDeviceName":"North")"), std::string::npos) << seen[1];
  EXPECT_NE(seen[1].find(R"("videoDeviceName":"South")"), std::string::npos) << seen[1];

  // A device of the first container renamed like one of the new container's is refused.
  ReportContainerRunning(b, b.Int("SELECT id FROM containers WHERE domain_id = " + d + " AND id <> " + c));
  const std::string first = std::to_string(b.Int("SELECT min(id) FROM container_video_devices WHERE container_id = " + c));
  const std::string firstName = b.Text("SELECT name FROM container_video_devices WHERE id = " + first);
  auto rename = [&](const std::string& name) {
    return R"({"domainId":)" + d + R"(,"videoDevices":{"added":[],"deleted":[],"changed":[{"id":)" + first + R"(,"name":")" +
           name + R"(","percentRecordsPerDay":50,"archiveDepthDays":30,"channels":[{"name":")" + name +
           R"(.0","vms_uid":"","streams":[{"id":0,"bitrate":2,"codecName":"H264","detectors":["Embedded"],"fps":25,)"
           R"("resolution":"1280X720"}]}]}]}})";
  };
  auto clash = b.Do("POST", "/containerVideoDevices", root, rename("South"));
  EXPECT_EQ(clash.status, 400) << clash.body;
  EXPECT_EQ(Key(clash), "error.video.device.name.not.unique");
  EXPECT_EQ(b.Text("SELECT name FROM container_video_devices WHERE id = " + first), firstName);
  EXPECT_EQ(b.Text("SELECT status FROM containers WHERE id = " + c), "active");
  auto renamed = b.Do("POST", "/containerVideoDevices", root, rename("Lighthouse"));
  EXPECT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(b.Text("SELECT name FROM container_video_devices WHERE id = " + first), "Lighthouse");
}

// An installation whose settings name no platform calculator serves no hosted node: the
// calculator's lists and the changes of hosted devices are answered as not served there (as the
// domain with a hosted node is), not as a neighbour away that would answer later.
TEST(StartedBackend, WithoutAPlatformCalculatorItsRoutesAreNotServedOverHTTP) {
  RunningBackend b(kSitesWorld, [&](config::Config& c) {
    c.Queue().JetStreamURLs = {NatsURL()};
    c.App().RoleSchemeName = "test";
    c.App().PlatformCalculatorAddr = "";
  });
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  const std::string change = R"({"domainId":1,"videoDevices":{"added":[],"changed":[],"deleted":[]}})";
  for (const auto& [method, path, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"GET", "/calc/detectors", ""},
           {"GET", "/calc/resolutions", ""},
           {"GET", "/calc/gpu-models", ""},
           {"POST", "/containerVideoDevices", change},
       }) {
    SCOPED_TRACE(path);
    auto r = b.Do(method, path, root, body);
    EXPECT_EQ(r.status, 501) << r.body;
    EXPECT_EQ(Key(r), "error.not.implemented") << r.body;
  }
  EXPECT_EQ(b.Do("GET", "/calc/detectors").status, 401);
}

// The system's services read a hosted domain's containers and the counts of a user's domains,
// recalculate a container and run the containers' maintenance through the service-to-service API
// with the internal token; relayed without it they are refused.
TEST(StartedBackend, AHostedDomainsContainersForTheSystemsServicesOverHTTP) {
  zc::testing::CalculatorStandIn calc;
  calc.SetPerNode(16);
  const std::string token(40, 's');
  service::s2s::HostingManager hosting;
  RunningBackend b(kSitesWorld, [&](config::Config& c) {
    HostedSettings(c, calc);
    c.App().InternalAPIToken = token;
    c.App().RODERManagerAddr = hosting.Addr();
  });
  SubjectReader commands("sites-road-s2s-commands", "reroz.container.modify");
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  const auto [domain, container] = RunningSingleNodeDomain(b, root, "Depot");
  ASSERT_NE(domain, 0);
  const std::string d = std::to_string(domain), c = std::to_string(container);
  const std::string relayed = "X-Forwarded-For: 203.0.113.9\r\n";
  const std::string service = relayed + "X-Service-Token: " + token + "\r\n";
  auto call = [&](std::string_view method, const std::string& path, const std::string& headers) {
    return http::testing::RoundTrip(static_cast<uint16_t>(b.Port()),
                                    std::string(method) + " /zc/v1" + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" +
                                        headers + "Content-Length: 0\r\n\r\n");
  };
  auto messageKey = [](const http::testing::Response& r) {
    auto v = boost::json::parse(r.body);
    const auto* key = v.is_object() ? v.as_object().if_contains("messageKey") : nullptr;
    return key && key->is_string() ? std::string(key->as_string()) : std::string();
  };
  const std::string node = b.Text("SELECT vms_node_name FROM containers WHERE id = " + c);
  ASSERT_FALSE(node.empty());

  // The domain's containers, all or those of one node; ids that are no number are bad requests.
  auto all = call("GET", "/domains/" + d + "/containers", service);
  EXPECT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(all.body, R"([{"id":)" + c + R"(,"name":")" + b.Text("SELECT name FROM containers WHERE id = " + c) +
                          R"(","vmsNodeName":")" + node + R"("}])");
  EXPECT_EQ(call("GET", "/domains/" + d + "/containers?nodeName=" + node, service).body, all.body);
  EXPECT_EQ(call("GET", "/domains/" + d + "/containers?nodeName=elsewhere", service).body, "[]");
  EXPECT_EQ(messageKey(call("GET", "/domains/abc/containers", service)), "error.bad.request");

  // The containers root may view in the domain, with their state; bob, who may view none, is
  // refused, and an unknown user or a missing domain is a bad request.
  auto mine = call("GET", "/containers?userId=101&domainId=" + d, service);
  EXPECT_EQ(mine.status, 200) << mine.body;
  auto listed = boost::json::parse(mine.body).as_array();
  ASSERT_EQ(listed.size(), 1u) << mine.body;
  EXPECT_EQ(listed[0].as_object().at("id").as_int64(), container);
  EXPECT_EQ(listed[0].as_object().at("status").as_string(), "active");
  auto bobs = call("GET", "/containers?userId=103&domainId=" + d, service);
  EXPECT_EQ(bobs.status, 403) << bobs.body;
  EXPECT_EQ(messageKey(bobs), "error.user.has.not.required.permission.in.domain");
  for (const auto& q : {"?userId=999999&domainId=" + d, std::string("?userId=101"), std::string("?userId=x&domainId=1")}) {
    SCOPED_TRACE(q);
    auto r = call("GET", "/containers" + q, service);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(messageKey(r), "error.bad.request");
  }

  // Counts per domain of what a user reaches: root's one container and, once it has one, his site.
  EXPECT_EQ(call("GET", "/user/101/containers/count", service).body,
            R"([{"domainId":)" + d + R"(,"containersCount":1}])");
  EXPECT_EQ(call("GET", "/user/103/containers/count", service).body, "[]");
  ASSERT_EQ(b.Do("POST", "/domains/" + d + "/sites", root, R"({"name":"Yard"})").status, 201);
  EXPECT_EQ(call("GET", "/user/101/sites/count", service).body, R"([{"DomainID":)" + d + R"(,"SitesCount":1}])");
  EXPECT_EQ(call("GET", "/user/103/sites/count", service).body, "null");
  for (const auto& path : {"/user/0/containers/count", "/user/abc/containers/count", "/user/0/sites/count",
                           "/user/abc/sites/count"}) {
    SCOPED_TRACE(path);
    auto r = call("GET", path, service);
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(messageKey(r), "internal.server.error");
  }

  // The one-off maintenance: no multi-channel device to migrate here; a running container without
  // an archive size takes its node's size from the hosting manager.
  auto migrated = call("GET", "/containers/migrateMultiChannelDevices", service);
  EXPECT_EQ(migrated.status, 200) << migrated.body;
  EXPECT_EQ(migrated.body, "null");
  b.Sql("UPDATE containers SET archive_size_gbytes = NULL WHERE id = " + c);
  hosting.Answer(200, R"({"sizeGb":512})");
  auto sized = call("PATCH", "/containers/archive/size", service);
  EXPECT_EQ(sized.status, 200) << sized.body;
  EXPECT_EQ(sized.body, "null");
  EXPECT_EQ(b.Int("SELECT archive_size_gbytes FROM containers WHERE id = " + c), 512);
  ASSERT_FALSE(hosting.Asked().empty());
  EXPECT_NE(hosting.Asked().back().find(node), std::string::npos) << hosting.Asked().back();

  // A recalculation sends the container's update command and waits for the manager's reply.
  auto recalculated = call("POST", "/roder/site/recalculate/" + c, service);
  EXPECT_EQ(recalculated.status, 200) << recalculated.body;
  EXPECT_EQ(recalculated.body, "null");
  EXPECT_EQ(b.Text("SELECT status FROM containers WHERE id = " + c), "updating");
  auto sent = commands.Collect([](const std::vector<std::string>& seen) {
    return std::any_of(seen.begin(), seen.end(), [](const std::string& e) { return e.find(R"("command":"update")") != std::string::npos; });
  });
  EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [&](const std::string& e) {
    return e.find(R"("command":"update")") != std::string::npos && e.find(R"("containerID":)" + c) != std::string::npos;
  })) << fmt::format("{}", fmt::join(sent, "\n"));
  auto unknown = call("POST", "/roder/site/recalculate/999999", service);
  EXPECT_EQ(unknown.status, 400) << unknown.body;
  EXPECT_EQ(messageKey(unknown), "error.bad.request");
  EXPECT_EQ(messageKey(call("POST", "/roder/site/recalculate/abc", service)), "error.bad.request");

  // Relayed without the token, nothing is answered and nothing changes.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/domains/" + d + "/containers"}, {"GET", "/containers?userId=101&domainId=" + d},
           {"GET", "/user/101/containers/count"}, {"GET", "/user/101/sites/count"},
           {"POST", "/roder/site/recalculate/" + c}, {"GET", "/containers/migrateMultiChannelDevices"},
           {"PATCH", "/containers/archive/size"}}) {
    SCOPED_TRACE(method + " " + path);
    auto r = call(method, path, relayed);
    EXPECT_EQ(r.status, 401) << r.body;
    EXPECT_EQ(messageKey(r), "error.not.authenticated");
  }
}


// A container whose creation was answered while the hosting manager had not finished stays
// "creating" (the truth) over a stop of the back end; the manager's reply, sent while no back
// end runs, is applied once one runs again on the same database.
TEST(StartedBackend, AReplyWhileTheBackEndIsDownIsAppliedWhenItRunsAgain) {
  zc::testing::CalculatorStandIn calc;
  calc.SetPerNode(16);
  zc::testing::TempDatabase db;
  config::Config cfg = BackendConfig(db);
  cfg.Queue().JetStreamURLs = {NatsURL()};
  cfg.App().RoleSchemeName = "test";
  cfg.App().PlatformCalculatorAddr = calc.Addr();
  cfg.App().PlatformCalculatorScheme = "http";
  cfg.App().RODERModeDomainWithSingleNodeMaxNumber = 3;
  int64_t container = 0;
  std::shared_ptr<store::Store> st;
  {
    ServingBackend first(cfg);
    auto opened = OpenStore(first.Config(), log::InitLogs("fatal", "", "test").BackendLogs());
    ASSERT_TRUE(opened) << opened.error().Message();
    st = *opened;
    ASSERT_FALSE(st->GetRunnerDB().ExecScript(kSitesWorld));
    services::auth::Service auth(services::auth::Settings::FromEnv(first.Config().Auth()), st, nullptr);
    model::User root;
    root.ID = 101;
    root.Name = "user";
    auto tokens = auth.GenerateTokens(*appcontext::NewAppContext(Context()), root, "root-web", "web", "127.0.0.1");
    ASSERT_TRUE(tokens) << tokens.error().Message();
    const std::string field =
        std::to_string(*st->GetRunnerDB().Get<int64_t>(pg::Statement::Dynamic("SELECT id FROM domain_fields WHERE name = 'name'")));
    auto made = first.Send("POST", "/api/v3/zc-backend/domainWithNode",
                           "Authorization: Bearer " + tokens->AccessToken + "\r\nContent-Type: application/json\r\n",
                           R"({"domainManagedFields":[{"id":)" + field + R"(,"value":"Night Shop"}]})");
    ASSERT_EQ(made.status, 201) << made.body;
    container = boost::json::parse(made.body).as_object().at("siteId").as_array()[0].as_int64();
  }
  const std::string status = "SELECT status FROM containers WHERE id = " + std::to_string(container);
  EXPECT_EQ(*st->GetRunnerDB().Get<std::string>(pg::Statement::Dynamic(status)), "creating");

  zc::queue::NewQueueParams qp;
  qp.ServiceName = "sites-road-late-manager-" + std::to_string(::getpid());
  qp.Logger = log::Logger(log::StderrSink(), log::Level::Error);
  qp.JetStreamURLs = {NatsURL()};
  auto manager = zc::queue::NewQueueV2(qp);
  ASSERT_TRUE(manager) << manager.error().Message();
  ASSERT_FALSE((*manager)->PublishEventJSON(
      Context(), "vsaasmanager.container.status",
      R"({"containerId":)" + std::to_string(container) + R"(,"event":"success","error_key":"","error_description":""})"));

  ServingBackend again(cfg);
  std::string now;
  for (int i = 0; i < 500 && (now = *st->GetRunnerDB().Get<std::string>(pg::Statement::Dynamic(status))) != "active"; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(now, "active");
}

}  // namespace
}  // namespace zc::cloud::main
