// The configuration sync service inside the started program, over HTTP: a site connects its
// agent through the program's own tunnel, its VMS asks for a camera sync, the cameras come from
// the agent into the mirror, and a user reads them through the service's API with his token
// (refused without one); the back end's own client counts them for the user's diagnostics.
#include <latch>
#include <thread>

#include <boost/json.hpp>

#include "cloud/configsync/world.h"
#include "common/pg/pool.h"
#include "common/pg/runner.h"
#include "started_backend.h"

namespace zc::cloud::main {
namespace {

namespace bj = boost::json;
namespace cst = zc::configsync::testing;
using namespace std::chrono_literals;

const char* kWorld = R"SQL(
INSERT INTO users (id, name, surname, password, email, zn_password, locale, create_time) VALUES
  (101, 'Root', '', 'h', 'root@example.com', '', 'en', now()), (102, 'Cam', '', 'h', 'cam@example.com', '', 'en', now()),
  (103, 'Eve', '', 'h', 'eve@example.com', '', 'en', now());
INSERT INTO user_nodes (id, path, name, user_id) VALUES
  (21, '1.u101', 'root@example.com', 101), (22, '1.u102', 'cam@example.com', 102), (23, '1.u103', 'eve@example.com', 103);
INSERT INTO role_nodes (id, path, name, vms_role_name, permissions) VALUES (30, '1.3', 'cameras', 'cameras', '"viewCameras"=>""');
UPDATE global_roles SET permissions = '"createOnSiteDomains"=>"", "editDomainPolices"=>"", "manageDoaminRoles"=>"",
  "viewDomainPolices"=>"", "viewDiagnostics"=>""' WHERE uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e';
INSERT INTO user_groups (id, name, global_role_id)
  SELECT 60, 'Admins', id FROM global_roles WHERE uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e';
INSERT INTO users_user_groups (user_id, user_group_id) VALUES (101, 60);
)SQL";

const std::string kServiceToken(40, 't');

std::string AgentInfo(int64_t domain, const std::string& token) {
  return fmt::format(
      R"({{"domain_id":"{}","version":"1.0.0","auth_token":"{}","vms_info":{{"version":{{"company_name":"Tolvane",)"
      R"("product_name":"ZarnexNext","version":"4.6.2.0","revision_number":"9"}},"currentNode":{{"name":"node-1"}}}},)"
      R"("private_url_prefixes":["webclient"],"version_protocol":"2","device_type":"vms/on-site",)"
      R"("agent_version":{{"version":"7.1"}},"capabilities":{{"vms_caps":{}}}}})",
      domain, token, cst::kAllCaps);
}

struct Ports {
  int agent = 0, internal = 0, configsync = 0;
};

// The program with its tunnel server and its configuration sync service on a database of its own.
class Program : public RunningBackend {
 public:
  Program(Ports& ports, const zc::testing::TempDatabase& csdb)
      : RunningBackend(
            kWorld,
            [](config::Config& c) {
              c.Queue().JetStreamURLs = {NatsURL()};
              c.App().InternalAPIToken = kServiceToken;
            },
            [&ports, &csdb](ServerOptions& o, config::Config& c, int port) {
              WithTunnel(o, c, port);
              const int internal = o.zrp_ports.internal;
              auto zrp = o.zrp_config;
              // The agent API client calls the tunnel server that holds a connection at this address.
              o.zrp_config = [zrp, internal]() -> Result<zrp::server::Config> {
                auto z = zrp();
                if (z) z->ZRPInstanceS2SAddress = "127.0.0.1:" + std::to_string(internal);
                return z;
              };
              const int cs = WithConfigSync(o, c, port, csdb, kServiceToken, "127.0.0.1:" + std::to_string(internal));
              ports = {o.zrp_ports.agent, internal, cs};
            }) {}

  std::pair<int64_t, std::string> Connect(const std::string& root, const std::string& name) {
    auto code = Do("POST", "/domainAddTokens", root);
    EXPECT_EQ(code.status, 200) << code.body;
    auto site = Do("POST", "/domains", "",
                   R"({"userCode":")" + std::string(bj::parse(code.body).at("token").as_string()) + R"(","name":")" +
                       name + R"(","systemType":"ZarnexNext"})");
    EXPECT_EQ(site.status, 200) << site.body;
    auto o = bj::parse(site.body).as_object();
    return {o.at("domainId").as_int64(), std::string(o.at("domainToken").as_string())};
  }
};

// The program and a site, "Harbour", that its administrator (user 101) has added.
struct Harbour {
  zc::testing::TempDatabase csdb;
  Ports ports;
  Program b{ports, csdb};
  std::string root = b.Login(101, "root-web").AccessToken;
  std::pair<int64_t, std::string> added = b.Connect(b.Bearer(root), "Harbour");
  int64_t domain = added.first;
  std::string domainToken = added.second;
  std::string d = std::to_string(domain);
};

http::testing::Response ConfigSync(int port, const std::string& method, const std::string& target,
                                   const std::string& headers = "") {
  std::string raw = method + " /api/v1/configsync" + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + headers;
  if (method != "GET") raw += "Content-Length: 0\r\n";
  return http::testing::RoundTrip(static_cast<uint16_t>(port), raw + "\r\n");
}

TEST(ConfigSyncRoad, ADomainsCamerasAreMirroredFromItsAgentAndReadWithAUsersToken) {
  Harbour h;
  Program& b = h.b;
  const Ports& ports = h.ports;
  const std::string &root = h.root, &domainToken = h.domainToken, &d = h.d;
  const int64_t domain = h.domain;
  const int64_t node = b.Int("SELECT id FROM domain_nodes WHERE domain_id = " + d);
  auto given = b.Do("POST", "/policies/bulk", b.Bearer(root),
                    fmt::format(R"([{{"domainNodeId":{},"roleNodeId":30,"userEmail":"cam@example.com"}}])", node));
  ASSERT_EQ(given.status, 200) << given.body;

  // The site: one node with one camera, behind its agent.
  cst::AgentSite site;
  const std::string ap = "hosts/node-1/DeviceDravo.4/SourceEndpoint.video:0:0";
  site.SetNodes({"node-1"});
  site.SetCameras("node-1", {cst::CameraJSON(ap, "node-1", "Quay")});
  cst::NodeProxy proxy(site.Port(), "node-1");
  zrp::testing::FakeAgent agent(ports.agent, {.domain_info = AgentInfo(domain, domainToken), .site_port = proxy.Port()});
  ASSERT_TRUE(agent.WaitMessage("Agent connected with key " + d + "_0_"));

  // The VMS asks for a sync with its domain token: refused without it, scheduled with it.
  EXPECT_EQ(ConfigSync(ports.configsync, "POST", "/sync").status, 401);
  EXPECT_EQ(ConfigSync(ports.configsync, "POST", "/sync", "Authorization: Bearer " + root + "\r\n").status, 401);
  auto sync = ConfigSync(ports.configsync, "POST", "/sync", "Authorization: Bearer " + domainToken + "\r\n");
  ASSERT_EQ(sync.status, 201) << sync.body;

  // The mirror holds the camera once the run is done. The node's coming online asked for a sync
  // 30 to 59 s later first: this request makes one more run right after that one.
  http::testing::Response cams;
  for (int i = 0; i < 3500; ++i) {
    cams = ConfigSync(ports.configsync, "GET", "/internal/cameras?domainId=" + d);
    if (cams.body.find(ap) != std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(cams.body.find(R"("displayName":"Quay")"), std::string::npos) << cams.body;
  EXPECT_NE(cams.body.find(R"("vmsUid":"hosts/node-1/DeviceDravo.4")"), std::string::npos);
  // A relayed internal call needs the internal token.
  EXPECT_EQ(ConfigSync(ports.configsync, "GET", "/internal/cameras?domainId=" + d, "X-Real-IP: 10.1.1.1\r\n").status, 401);
  EXPECT_EQ(ConfigSync(ports.configsync, "GET", "/internal/cameras?domainId=" + d,
                       "X-Real-IP: 10.1.1.1\r\nX-Service-Token: " + kServiceToken + "\r\n")
                .status,
            200);

  // Cam, who may view the domain's cameras, sees the camera on his map with his access token;
  // without a token, or with his refresh token, nothing.
  const auto cam = b.Login(102, "cam-web");
  auto map = ConfigSync(ports.configsync, "GET", "/cameras?filter[name]=quay", "Authorization: Bearer " + cam.AccessToken + "\r\n");
  EXPECT_EQ(map.status, 200) << map.body;
  EXPECT_EQ(map.body, R"([{"accessPoint":")" + ap + R"(","coords":{"lat":55.5,"lng":37.5},"domainId":)" + d +
                          R"(,"name":"Quay"}])" "\n");
  EXPECT_EQ(ConfigSync(ports.configsync, "GET", "/cameras").status, 401);
  EXPECT_EQ(ConfigSync(ports.configsync, "GET", "/cameras", "Authorization: Bearer " + cam.RefreshToken + "\r\n").status, 401);
  EXPECT_EQ(ConfigSync(ports.configsync, "GET", "/cameras", "Authorization: Bearer " + root + "\r\n").body, "[]\n");

  // His layouts are his own.
  const std::string body = R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","n":1})";
  auto layout = http::testing::RoundTrip(
      static_cast<uint16_t>(ports.configsync),
      "POST /api/v1/configsync/layouts HTTP/1.1\r\nHost: t\r\nConnection: close\r\nAuthorization: Bearer " + root +
          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(layout.status, 201) << layout.body;
  EXPECT_NE(ConfigSync(ports.configsync, "GET", "/layouts", "Authorization: Bearer " + root + "\r\n").body.find("0f8fad5b"),
            std::string::npos);

  // The back end counts the domain's cameras per node through its client of the service.
  auto summary = b.Do("GET", "/diagnostics/summary", b.Bearer(root));
  EXPECT_EQ(summary.status, 200) << summary.body;
  EXPECT_NE(summary.body.find("node-1"), std::string::npos) << summary.body;
  EXPECT_NE(summary.body.find(R"("cameras":1)"), std::string::npos) << summary.body;

  // The camera of a video device, for a user with a right in the domain: its UID from the mirror.
  const std::string camBearer = b.Bearer(cam.AccessToken);
  auto uid = b.Do("GET", "/cameras/uid?deviceId=4&domainId=" + d, camBearer);
  EXPECT_EQ(uid.status, 200) << uid.body;
  EXPECT_EQ(uid.body, R"({"uid":"hosts/node-1/DeviceDravo.4"})" "\n");
  const struct {
    std::string query, who;
    int status;
    std::string key;
  } refused[] = {
      {"?deviceId=5&domainId=" + d, camBearer, 404, "error.not.found"},
      {"?deviceId=4a&domainId=" + d, camBearer, 400, "error.bad.request"},
      {"?deviceId=4&domainId=" + d, b.Bearer(b.Login(103, "eve-web").AccessToken), 403,
       "error.user.has.not.required.permission.in.domain"},
      {"?deviceId=4&domainId=" + d, "", 401, "error.not.authenticated"},
  };
  for (const auto& r : refused) {
    auto got = b.Do("GET", "/cameras/uid" + r.query, r.who);
    EXPECT_EQ(got.status, r.status) << r.query << ": " << got.body;
    EXPECT_EQ(Key(got), r.key) << got.body;
  }
  // Without the domain the question is not asked.
  EXPECT_EQ(b.Do("GET", "/cameras/uid?deviceId=4", camBearer).status, 400);
}

// A layout to make: the maker's access token and the body.
struct Made {
  std::string token, body;
};

// Each layout made by a client of its own, all let go together; the answers in the same order.
std::vector<http::testing::Response> LayoutsMadeAtOnce(int port, const std::vector<Made>& posts) {
  std::vector<http::testing::Response> answers(posts.size());
  std::latch start(static_cast<std::ptrdiff_t>(posts.size()));
  std::vector<std::jthread> clients;
  for (size_t i = 0; i < posts.size(); ++i) {
    clients.emplace_back([&, i] {
      const auto& p = posts[i];
      start.arrive_and_wait();
      answers[i] = http::testing::RoundTrip(
          static_cast<uint16_t>(port),
          "POST /api/v1/configsync/layouts HTTP/1.1\r\nHost: t\r\nConnection: close\r\nAuthorization: Bearer " + p.token +
              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(p.body.size()) + "\r\n\r\n" +
              p.body);
    });
  }
  clients.clear();
  return answers;
}

// How many of the answers made a layout; every other must be the refusal.
int MadeOthersRefused(const std::vector<http::testing::Response>& answers, const std::string& refusal) {
  int made = 0;
  for (const auto& a : answers) {
    if (a.status == 201) {
      ++made;
      continue;
    }
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(a.body, refusal);
  }
  return made;
}

// A user with one layout left to make whose clients make several at once, through the service as
// the program starts it: one is made and the others are refused 400, where all were made.
TEST(ConfigSyncRoad, LayoutsMadeAtOnceStayWithinTheUsersLimit) {
  Harbour h;
  auto made = zc::configsync::store::Store::InitPostgresStore({.DBURL = h.csdb.URL()}, cst::Quiet());
  ASSERT_TRUE(made) << made.error().Message();
  auto ctx = appcontext::NewAppContext(Context(), cst::Quiet());
  const int64_t kLimit = zc::configsync::store::Store::kMaxLayoutsPerUser;
  for (int64_t i = 1; i < kLimit; ++i) {
    ASSERT_FALSE((*made)->InsertUserLayout(*ctx, {.ID = *NewUUIDv4(), .UserID = 101, .Data = "{}"}));
  }
  constexpr int kAtOnce = 12;
  std::vector<std::string> ids(kAtOnce);
  for (auto& id : ids) id = *NewUUIDv4();
  std::vector<Made> posts;
  for (const auto& id : ids) posts.push_back({h.root, R"({"id":")" + id + R"("})"});
  EXPECT_EQ(MadeOthersRefused(LayoutsMadeAtOnce(h.ports.configsync, posts),
                              R"({"code":400,"description":"too many layouts","key":"error.bad.request"})" "\n"),
            1);
  auto count = (*made)->CountUserLayouts(*ctx, 101);
  ASSERT_TRUE(count) << count.error().Message();
  EXPECT_EQ(*count, kLimit);
}

// Three users whose clients make a layout of one id at once, through the service as the program
// starts it: one is made and every other is refused as a duplicate (400), where those that passed
// the check together failed on the table's key and were answered 500.
TEST(ConfigSyncRoad, CreatesOfOneLayoutIdAtOnceGetTheDuplicatesAnswer) {
  Harbour h;
  const std::string tokens[] = {h.root, h.b.Login(102, "cam-web").AccessToken, h.b.Login(103, "eve-web").AccessToken};
  constexpr int kAtOnce = 12;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string id = *NewUUIDv4();
    std::vector<Made> posts;
    for (int i = 0; i < kAtOnce; ++i) posts.push_back({tokens[i % 3], R"({"id":")" + id + R"("})"});
    EXPECT_EQ(MadeOthersRefused(LayoutsMadeAtOnce(h.ports.configsync, posts),
                                R"({"code":400,"description":"layout already exists","key":"error.bad.request"})" "\n"),
              1);
  }
}

// A site one of whose cameras is named with a NUL character ("\u0000" in its agent's JSON): the
// VMS asks for syncs as it does, and the mirror takes that camera without the character and goes
// on following the site's other cameras.
TEST(ConfigSyncRoad, ACameraNamedWithANulCharacterStopsNoneOfTheSitesChanges) {
  Harbour h;
  const std::string& d = h.d;
  cst::AgentSite site;
  const std::string quay = "hosts/node-1/DeviceDravo.4/SourceEndpoint.video:0:0";
  const std::string pier = "hosts/node-1/DeviceDravo.5/SourceEndpoint.video:0:0";
  site.SetNodes({"node-1"});
  site.SetCameras("node-1", {cst::CameraJSON(quay, "node-1", "Quay"), cst::CameraJSON(pier, "node-1", R"(Pi\u0000er)")});
  cst::NodeProxy proxy(site.Port(), "node-1");
  zrp::testing::FakeAgent agent(h.ports.agent, {.domain_info = AgentInfo(h.domain, h.domainToken), .site_port = proxy.Port()});
  ASSERT_TRUE(agent.WaitMessage("Agent connected with key " + d + "_0_"));

  // The names the mirror serves, once they are the ones wanted (the node's coming online asked for
  // a run 30 to 59 s later first: a sync asked meanwhile runs right after that one).
  auto served = [&](const std::map<std::string, std::string>& wanted) {
    std::map<std::string, std::string> names;
    for (int i = 0; i < 3500 && names != wanted; ++i) {
      if (i) std::this_thread::sleep_for(20ms);
      auto cams = ConfigSync(h.ports.configsync, "GET", "/internal/cameras?domainId=" + d);
      EXPECT_EQ(cams.status, 200) << cams.body;
      names.clear();
      auto list = bj::parse(cams.body);
      if (!list.is_array()) continue;
      for (const auto& c : list.as_array()) {
        names[std::string(c.at("accessPoint").as_string())] = std::string(c.at("displayName").as_string());
      }
    }
    return names;
  };
  auto sync = ConfigSync(h.ports.configsync, "POST", "/sync", "Authorization: Bearer " + h.domainToken + "\r\n");
  ASSERT_EQ(sync.status, 201) << sync.body;
  const std::map<std::string, std::string> first = {{quay, "Quay"}, {pier, "Pier"}};
  ASSERT_EQ(served(first), first);

  site.SetCameras("node-1", {cst::CameraJSON(quay, "node-1", "Main quay"), cst::CameraJSON(pier, "node-1", R"(Pi\u0000er)")});
  sync = ConfigSync(h.ports.configsync, "POST", "/sync", "Authorization: Bearer " + h.domainToken + "\r\n");
  ASSERT_EQ(sync.status, 201) << sync.body;
  const std::map<std::string, std::string> renamed = {{quay, "Main quay"}, {pier, "Pier"}};
  EXPECT_EQ(served(renamed), renamed);
}

// A site that names a camera or a group by a key longer than the mirror's keys take, or one group
// twice: the VMS's POST /sync and POST /groupsync to the started service still bring the rest of
// the site's changes into the mirror it serves.
TEST(ConfigSyncRoad, AKeyTooLongOrAGroupNamedTwiceStopsNoneOfTheSitesChanges) {
  Harbour h;
  const std::string& d = h.d;
  cst::AgentSite site;
  const std::string quay = "hosts/node-1/DeviceDravo.4/SourceEndpoint.video:0:0";
  const std::string tall = cst::Unindexable("hosts/node-1/DeviceDravo.5/SourceEndpoint.video.") + ":0:0";
  auto group = [](const std::string& id, const std::string& name, const std::string& parent) {
    return fmt::format(R"({{"groupId":"{}","name":"{}","description":"","parent":"{}","groups":[]}})", id, name, parent);
  };
  site.SetNodes({"node-1"});
  site.SetCameras("node-1", {cst::CameraJSON(quay, "node-1", "Quay")});
  site.SetGroups(R"({"groups":[)" + group("root", "Root", "") + "]}");
  cst::NodeProxy proxy(site.Port(), "node-1");
  zrp::testing::FakeAgent agent(h.ports.agent, {.domain_info = AgentInfo(h.domain, h.domainToken), .site_port = proxy.Port()});
  ASSERT_TRUE(agent.WaitMessage("Agent connected with key " + d + "_0_"));

  using Names = std::map<std::string, std::string>;
  auto names = [](const std::string& body, const char* key, const char* name) {
    Names out;
    auto v = bj::parse(body);
    const bj::value* list = v.is_object() ? v.as_object().if_contains("groups") : &v;
    if (!list || !list->is_array()) return out;
    for (const auto& i : list->as_array()) out[std::string(i.at(key).as_string())] = std::string(i.at(name).as_string());
    return out;
  };
  // The mirror's cameras and groups, once they are the ones wanted (the node's coming online asked
  // for a camera sync 30 to 59 s later first: one asked meanwhile runs right after it).
  auto served = [&](const Names& cameras, const Names& groups) {
    std::pair<Names, Names> got;
    for (int i = 0; i < 3500 && got != std::pair{cameras, groups}; ++i) {
      if (i) std::this_thread::sleep_for(20ms);
      auto cams = ConfigSync(h.ports.configsync, "GET", "/internal/cameras?domainId=" + d);
      EXPECT_EQ(cams.status, 200) << cams.body;
      auto grs = ConfigSync(h.ports.configsync, "GET", "/internal/groups", "Authorization: Bearer " + h.domainToken + "\r\n");
      EXPECT_EQ(grs.status, 200) << grs.body;
      got = {names(cams.body, "accessPoint", "displayName"), names(grs.body, "groupId", "name")};
    }
    return got;
  };
  auto sync = [&] {
    for (const char* route : {"/sync", "/groupsync"}) {
      auto asked = ConfigSync(h.ports.configsync, "POST", route, "Authorization: Bearer " + h.domainToken + "\r\n");
      EXPECT_EQ(asked.status, 201) << route << ": " << asked.body;
    }
  };
  sync();
  const std::pair<Names, Names> first = {{{quay, "Quay"}}, {{"root", "Root"}}};
  ASSERT_EQ(served(first.first, first.second), first);

  site.SetCameras("node-1", {cst::CameraJSON(quay, "node-1", "Main quay"), cst::CameraJSON(tall, "node-1", "Tall")});
  site.SetGroups(R"({"groups":[)" + group("root", "Main", "") + "," + group(cst::Unindexable("g"), "Long", "root") + "," +
                 group("yard", "Yard", "root") + "," + group("yard", "Back yard", "root") + "]}");
  sync();
  const std::pair<Names, Names> changed = {{{quay, "Main quay"}}, {{"root", "Main"}, {"yard", "Back yard"}}};
  EXPECT_EQ(served(changed.first, changed.second), changed);
}

// A VMS pushes its node's units with its domain token to the service as the program starts it:
// sizes whose sum leaves the 64-bit range are stored and counted, the same push sent again stores
// nothing twice, and a push of more units than the domain's reads take is refused whole, the
// mirror and its counts still served.
TEST(ConfigSyncRoad, UnitsAVmsPushesAreKeptWholeAndCounted) {
  Harbour h;
  const std::string& d = h.d;
  cst::AgentSite site;
  site.SetNodes({"node-1"});
  cst::NodeProxy proxy(site.Port(), "node-1");
  zrp::testing::FakeAgent agent(h.ports.agent, {.domain_info = AgentInfo(h.domain, h.domainToken), .site_port = proxy.Port()});
  ASSERT_TRUE(agent.WaitMessage("Agent connected with key " + d + "_0_"));

  // A push of a hundred thousand units is some seconds of the checking build's work, and minutes
  // of a loaded machine's.
  auto push = [&](const std::string& added) {
    const std::string body = R"({"nodeName":"node-1","added":[)" + added + R"(],"changed":[],"removed":[]})";
    http::testing::Conn c(static_cast<uint16_t>(h.ports.configsync));
    c.Send("POST /api/v1/configsync/unitsync HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
           "Authorization: Bearer " + h.domainToken + "\r\nContent-Type: application/json\r\n"
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    return c.ReadResponse(false, std::chrono::minutes(5));
  };
  auto archive = [](const std::string& uid, const std::string& size) {
    return R"({"uid":")" + uid + R"(","archive":{"displayID":")" + uid + R"(","size":)" + size + "}}";
  };
  const std::string big = archive("Store-A", "9000000000000000000") + "," + archive("store-a", "9000000000000000000");
  for (int i = 0; i < 2; ++i) {
    auto pushed = push(big);
    ASSERT_EQ(pushed.status, 201) << pushed.body;
  }
  auto count = [&] {
    auto objects = ConfigSync(h.ports.configsync, "GET", "/internal/objects?domainId=" + d + "&include=archives");
    EXPECT_EQ(objects.status, 200) << objects.body;
    return bj::parse(objects.body).at("archives").as_array().size();
  };
  EXPECT_EQ(count(), 2u);
  auto amounts = ConfigSync(h.ports.configsync, "GET", "/internal/objectsamount?domainIds=" + d + "&include=archives");
  EXPECT_EQ(amounts.status, 200) << amounts.body;
  EXPECT_NE(amounts.body.find(R"("archives":9223372036854775807)"), std::string::npos) << amounts.body;
  auto summary = h.b.Do("GET", "/diagnostics/summary", h.b.Bearer(h.root));
  EXPECT_EQ(summary.status, 200) << summary.body;

  std::string many;
  for (int i = 0; i < 100000; ++i) many += archive("m" + std::to_string(i), "1") + ",";
  many.pop_back();
  auto refused = push(many);
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(refused.body, R"({"code":400,"description":"too many units for one domain","key":"error.bad.request"})" "\n");
  EXPECT_EQ(count(), 2u);
  EXPECT_EQ(ConfigSync(h.ports.configsync, "GET", "/internal/objectsamount?domainIds=" + d + "&include=archives").status, 200);
  EXPECT_EQ(push(archive("Store-B", "1")).status, 201);
  EXPECT_EQ(count(), 3u);
}

// A site whose own database restarts answers half-started for a while: its node list with nodes
// without a name, its group list with a group without an id. The VMS's pushes are still taken and
// its group sync still asked for, and the started service keeps serving the units of the site's
// other node and its groups as they were (the same rows), until the site answers whole again.
TEST(ConfigSyncRoad, ASiteAnsweringHalfStartedLosesNoneOfItsMirror) {
  Harbour h;
  const std::string& d = h.d;
  cst::AgentSite site;
  const std::string quay = "hosts/node-1/DeviceDravo.4/SourceEndpoint.video:0:0";
  site.SetNodes({"node-1", "node-2"});
  site.SetCameras("node-1", {cst::CameraJSON(quay, "node-1", "Quay")});
  site.SetGroups(R"({"groups":[{"groupId":"root","name":"Root","description":"","parent":"","groups":[]}]})");
  cst::NodeProxy proxy(site.Port(), "node-1");
  zrp::testing::FakeAgent agent(h.ports.agent, {.domain_info = AgentInfo(h.domain, h.domainToken), .site_port = proxy.Port()});
  ASSERT_TRUE(agent.WaitMessage("Agent connected with key " + d + "_0_"));
  const std::string domainAuth = "Authorization: Bearer " + h.domainToken + "\r\n";

  auto push = [&](const std::string& node, const std::string& uid) {
    const std::string body = R"({"nodeName":")" + node + R"(","added":[{"uid":")" + uid +
                             R"(","archive":{"displayID":")" + uid + R"(","size":1}}],"changed":[],"removed":[]})";
    http::testing::Conn c(static_cast<uint16_t>(h.ports.configsync));
    c.Send("POST /api/v1/configsync/unitsync HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + domainAuth +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    return c.ReadResponse(false, std::chrono::minutes(1)).status;
  };
  auto archives = [&] {
    std::set<std::string> nodes;
    auto objects = ConfigSync(h.ports.configsync, "GET", "/internal/objects?domainId=" + d + "&include=archives");
    EXPECT_EQ(objects.status, 200) << objects.body;
    const auto v = bj::parse(objects.body);
    for (const auto& a : v.at("archives").as_array()) {
      nodes.insert(std::string(a.at("nodeName").as_string()));
    }
    return nodes;
  };
  ASSERT_EQ(push("node-1", "a1"), 201);
  ASSERT_EQ(push("node-2", "a2"), 201);
  const std::set<std::string> both = {"node-1", "node-2"};
  ASSERT_EQ(archives(), both);

  auto groups = [&] {
    std::map<std::string, std::string> out;
    auto got = ConfigSync(h.ports.configsync, "GET", "/internal/groups", domainAuth);
    EXPECT_EQ(got.status, 200) << got.body;
    auto v = bj::parse(got.body);
    if (const auto* list = v.as_object().if_contains("groups"); list && list->is_array()) {
      for (const auto& g : list->as_array()) out[std::string(g.at("groupId").as_string())] = std::string(g.at("name").as_string());
    }
    return out;
  };
  auto served = [&](const std::map<std::string, std::string>& want) {
    std::map<std::string, std::string> got;
    for (int i = 0; i < 1500 && got != want; ++i) {
      if (i) std::this_thread::sleep_for(20ms);
      got = groups();
    }
    return got;
  };
  auto asked = [&](std::string_view path) {
    const auto seen = site.Seen();
    return std::count_if(seen.begin(), seen.end(), [&](const std::string& s) { return s.find(path) != std::string::npos; });
  };
  ASSERT_EQ(ConfigSync(h.ports.configsync, "POST", "/groupsync", domainAuth).status, 201);
  const std::map<std::string, std::string> root = {{"root", "Root"}};
  ASSERT_EQ(served(root), root);
  auto pool = pg::Pool::New(h.csdb.URL(), {.max_open = 1, .max_idle = 1});
  ASSERT_TRUE(pool) << pool.error().Message();
  auto rootRow = [&] {
    auto id = pg::Runner(**pool, Context()).Get<std::string>(
        pg::Statement::Dynamic("SELECT id::text FROM cf_groups WHERE group_id = 'root' AND domain_id = " + d));
    return id ? *id : std::string();
  };
  const std::string rootID = rootRow();
  ASSERT_FALSE(rootID.empty());
  auto cameras = [&](const std::string& want) {
    std::string got;
    for (int i = 0; i < 3500 && got != want; ++i) {
      if (i) std::this_thread::sleep_for(20ms);
      auto cams = ConfigSync(h.ports.configsync, "GET", "/internal/cameras?domainId=" + d);
      EXPECT_EQ(cams.status, 200) << cams.body;
      const auto v = bj::parse(cams.body);
      got.clear();
      if (v.is_array()) {
        for (const auto& c : v.as_array()) got += std::string(c.at("displayName").as_string()) + ";";
      }
    }
    return got;
  };
  ASSERT_EQ(ConfigSync(h.ports.configsync, "POST", "/sync", domainAuth).status, 201);
  ASSERT_EQ(cameras("Quay;"), "Quay;");
  auto quayRow = [&] {
    auto id = pg::Runner(**pool, Context()).Get<std::string>(
        pg::Statement::Dynamic("SELECT id::text FROM cf_cameras WHERE domain_id = " + d));
    return id ? *id : std::string();
  };
  const std::string quayID = quayRow();
  ASSERT_FALSE(quayID.empty());

  // Half-started: the push is taken, node-2's units stay.
  const auto answer = [](const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  };
  site.SetRawDomainAnswer("/domain/nodes", answer(R"([{"displayName":"node-1","state":1}])"));
  EXPECT_EQ(push("node-1", "a3"), 201);
  EXPECT_EQ(archives(), both);
  // The group list with a group without an id is asked for and not taken.
  const auto before = asked("/domain/groups");
  site.SetRawDomainAnswer("/domain/groups", answer(R"({"groups":[{"name":"Root"}]})"));
  ASSERT_EQ(ConfigSync(h.ports.configsync, "POST", "/groupsync", domainAuth).status, 201);
  for (int i = 0; i < 1500 && asked("/domain/groups") == before; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_GT(asked("/domain/groups"), before);

  // The node's camera list answered as JSON null, then with a camera without its access point.
  for (const std::string& list : {std::string("null"), "[" + cst::CameraJSON("", "node-1", "Quay") + "]"}) {
    const auto seen = asked("/node/cameras");
    site.SetRawCameraAnswer("node-1", answer(list));
    ASSERT_EQ(ConfigSync(h.ports.configsync, "POST", "/sync", domainAuth).status, 201);
    for (int i = 0; i < 1500 && asked("/node/cameras") == seen; ++i) std::this_thread::sleep_for(20ms);
    ASSERT_GT(asked("/node/cameras"), seen) << list;
  }

  // Whole again: the root renamed is the root kept, not one made anew; the camera too.
  site.SetRawCameraAnswer("node-1", "");
  site.SetCameras("node-1", {cst::CameraJSON(quay, "node-1", "Main quay")});
  ASSERT_EQ(ConfigSync(h.ports.configsync, "POST", "/sync", domainAuth).status, 201);
  EXPECT_EQ(cameras("Main quay;"), "Main quay;");
  EXPECT_EQ(quayRow(), quayID);
  site.SetRawDomainAnswer("/domain/nodes", "");
  site.SetRawDomainAnswer("/domain/groups", "");
  site.SetGroups(R"({"groups":[{"groupId":"root","name":"Main","description":"","parent":"","groups":[]}]})");
  ASSERT_EQ(ConfigSync(h.ports.configsync, "POST", "/groupsync", domainAuth).status, 201);
  const std::map<std::string, std::string> main = {{"root", "Main"}};
  EXPECT_EQ(served(main), main);
  EXPECT_EQ(rootRow(), rootID);
  // And a whole node list without node-2 still tells that node-2 left.
  site.SetNodes({"node-1"});
  EXPECT_EQ(push("node-1", "a1"), 201);
  EXPECT_EQ(archives(), std::set<std::string>{"node-1"});
}

// A user whose token the service accepted is deleted while the token has not run out: his next
// request on each user route that reads his rights in the back end is refused as one of nobody
// (401), not failed as the service's fault, and so are the requests after it.
TEST(ConfigSyncRoad, ADeletedUsersTokenIsRefusedOnTheRoutesThatReadHisRights) {
  Harbour h;
  Program& b = h.b;
  b.Sql(R"(UPDATE global_roles SET permissions = permissions || '"deleteUsers"=>""'::hstore
           WHERE uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e')");
  const int64_t node = b.Int("SELECT id FROM domain_nodes WHERE domain_id = " + h.d);
  auto given = b.Do("POST", "/policies/bulk", b.Bearer(h.root),
                    fmt::format(R"([{{"domainNodeId":{0},"roleNodeId":30,"userEmail":"cam@example.com"}},)"
                                R"({{"domainNodeId":{0},"roleNodeId":30,"userEmail":"eve@example.com"}}])",
                                node));
  ASSERT_EQ(given.status, 200) << given.body;

  for (const auto& [route, user] : {std::pair{"/cameras", 102}, std::pair{"/groups", 103}}) {
    SCOPED_TRACE(route);
    const std::string token = "Authorization: Bearer " + b.Login(user, "web-" + std::to_string(user)).AccessToken + "\r\n";
    auto before = ConfigSync(h.ports.configsync, "GET", route, token);
    ASSERT_EQ(before.status, 200) << before.body;
    auto gone = b.Do("DELETE", "/users/" + std::to_string(user), b.Bearer(h.root));
    ASSERT_EQ(gone.status, 200) << gone.body;
    for (int i = 0; i < 2; ++i) {
      auto after = ConfigSync(h.ports.configsync, "GET", route, token);
      EXPECT_EQ(after.status, 401) << after.body;
      EXPECT_EQ(Key(after), "error.not.authenticated") << after.body;
    }
  }
  // The administrator, who is still there, reads on.
  EXPECT_EQ(ConfigSync(h.ports.configsync, "GET", "/cameras", "Authorization: Bearer " + h.root + "\r\n").status, 200);
}

}  // namespace
}  // namespace zc::cloud::main
