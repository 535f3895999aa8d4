// The Prometheus federation targets over what they read: the hosting manager (a stand-in of its
// REST API on loopback: it runs outside the system), the bridges and on-site domains on
// PostgreSQL, and the connections of a real tunnel server that sites' agents have dialled.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "cloud/model/appcontext/appcontext.h"
#include "cloud/service/container/container.h"
#include "cloud/service/s2s/s2s.h"
#include "cloud/service/vsaasmanager/client.h"
#include "cloud/store/postgres/init.h"
#include "cloud/store/postgres/store.h"
#include "cloud/zarnexrp/registry/conn_client.h"
#include "cloud/zarnexrp/tunnel_fixture.h"
#include "common/commonutil/requestid.h"
#include "common/json/codec.h"
#include "hosting_manager.h"
#include "support/pgdb.h"
#include "support/system.h"

namespace zc::service::s2s {
namespace {

using zrp::testing::DomainInfoJSON;
using zrp::testing::FakeAgent;

// Domains 301 and 302 on site (302 never connects), 303 the hidden service domain (connected),
// 304 a deleted on-site domain (connected), 310 a bridge's own domain (two nodes connected), 311
// a deleted bridge's, 312 a camera's, both connected.
const char* kWorld = R"SQL(
INSERT INTO domain (id, create_time, name, mm_size, type, is_service, history_time) VALUES
  (301, now(), 'Harbour <b>one</b>', 1, 'vms/on-site', false, NULL),
  (302, now(), 'Quiet', 1, 'vms/on-site', false, NULL),
  (303, now(), 'service', 1, 'vms/on-site', true, NULL),
  (304, now(), 'Gone', 1, 'vms/on-site', false, now()),
  (310, now(), 'bridge AABBCCDDEEFF', 1, 'device/tunnel', false, NULL),
  (311, now(), 'bridge old', 1, 'device/tunnel', false, NULL),
  (312, now(), 'camera', 1, 'device/tunnel', false, NULL);
INSERT INTO device_tunnels (id, name, device_id, domain_id, type, create_time, history_time) VALUES
  (801, 'Gate bridge', 'AABBCCDDEEFF', 310, 'bridge', now(), NULL),
  (802, 'Old bridge', '001122334455', 311, 'bridge', now(), now()),
  (803, 'Gate camera', '665544332211', 312, 'camera', now(), NULL);
)SQL";

struct World {
  World() {
    cloud::config::Config c;
    c.Db().URL = db.URL();
    auto s = store::InitPostgresStore(c.Db(), std::string(64, 'a'), log::Logger(log::StderrSink(), log::Level::Fatal),
                                      Context());
    EXPECT_TRUE(s) << s.error().Message();
    if (!s) return;
    st = *s;
    Error seeded = st->GetRunnerDB().ExecScript(kWorld);
    EXPECT_FALSE(seeded) << seeded.Message();
    // The agents: two nodes of 301, one of 303 and of 304, two nodes of the bridge's domain, one
    // of the deleted bridge's and of the camera's.
    for (auto [domain, node] : std::vector<std::pair<int, std::string>>{
             {301, "node-1"}, {301, "node-2"}, {303, "node-1"}, {304, "node-1"},
             {310, "node-1"}, {310, "node-2"}, {311, "node-1"}, {312, "node-1"}}) {
      agents.push_back(std::make_unique<FakeAgent>(
          tunnel.AgentPort(),
          zrp::testing::FakeAgentOptions{.domain_info = DomainInfoJSON(std::to_string(domain),
                                                                        fmt::format("good-{}", domain), node)}));
      EXPECT_TRUE(agents.back()->WaitMessage("Agent connected with key")) << domain << " " << node;
    }
  }

  // The service in a container of the given application type, asking this world's registry
  // (or the one at registry_addr) and hosting manager.
  std::string Targets(const std::string& app_type, std::string registry_addr = "") {
    cloud::config::Config cfg;
    cfg.App().AppType = app_type;
    cfg.App().InternalAddr = "backend.internal:8000";
    ServicesContext sc(cfg, log::InitLogs("fatal", "", "test"), nullptr, st);
    auto manager = vsaasmanager::Client::NewRODERManagerClient(hosting.Addr());
    EXPECT_TRUE(manager);
    sc.SetRODERManagerService(*manager);
    if (registry_addr.empty()) registry_addr = fmt::format("127.0.0.1:{}", tunnel.InternalPort());
    sc.SetZRPConnections(std::make_shared<zc::zrp::registry::ConnServiceHTTPClient>(registry_addr));
    Service svc(&sc, st);
    auto ctx = appcontext::NewAppContext(
        Context::Background().WithValue(std::string(commonutil::kXRequestIDKey), std::string("fed-1")));
    auto got = svc.GetFederatePrometheusTargets(*ctx);
    if (!got) return "error: " + got.error().Message();
    return json::Marshal(*got);
  }

  zc::testing::TempDatabase db;
  std::shared_ptr<store::Store> st;
  zrp::testing::StandInBackend backend;
  zrp::testing::Tunnel tunnel{backend.Addr()};
  std::vector<std::unique_ptr<FakeAgent>> agents;
  HostingManager hosting;
};

constexpr const char* kClusters =
    R"([{"clusterName":"east","prometheusHosts":[{"host":"10.1.0.5:9090","clusterNodeName":"east-a"},)"
    R"({"host":"10.1.0.6:9090","clusterNodeName":"east-b"}]},{"clusterName":"west","prometheusHosts":[]}])";

const std::string kDatacenter =
    R"({"targets":["10.1.0.5:9090"],"labels":{"cluster":"east","node_name":"east-a","type":"datacenter"}},)"
    R"({"targets":["10.1.0.6:9090"],"labels":{"cluster":"east","node_name":"east-b","type":"datacenter"}})";
const std::string kBridges =
    R"({"targets":["backend.internal:8000"],"labels":{"__metrics_path__":"/zc/v1/domains/310/node/node-1/prometheus/federate",)"
    R"("bridge_mac":"AABBCCDDEEFF","bridge_name":"Gate bridge","node_name":"node-1","type":"bridge"}},)"
    R"({"targets":["backend.internal:8000"],"labels":{"__metrics_path__":"/zc/v1/domains/310/node/node-2/prometheus/federate",)"
    R"("bridge_mac":"AABBCCDDEEFF","bridge_name":"Gate bridge","node_name":"node-2","type":"bridge"}})";
const std::string kRemote =
    R"({"targets":["backend.internal:8000"],"labels":{"__metrics_path__":"/zc/v1/domains/301/node/node-1/prometheus/federate",)"
    R"("domain_id":"301","domain_name":"Harbour \u003cb\u003eone\u003c/b\u003e","node_name":"node-1","type":"remote"}},)"
    R"({"targets":["backend.internal:8000"],"labels":{"__metrics_path__":"/zc/v1/domains/301/node/node-2/prometheus/federate",)"
    R"("domain_id":"301","domain_name":"Harbour \u003cb\u003eone\u003c/b\u003e","node_name":"node-2","type":"remote"}})";

// Each application type takes its kinds of groups, in the order data-centre hosts, bridges,
// on-site nodes: one per connected node; a domain that never connected, the service domain,
// deleted domains and devices and a camera give none. Other types are refused as configured.
TEST(FederationTargets, EachApplicationTypeListsItsGroups) {
  World w;
  w.hosting.Answer(200, kClusters);
  struct Case {
    std::string type, want;
    size_t asked;  // requests the hosting manager saw
  };
  for (const auto& c : std::vector<Case>{
           {"unification", "[" + kRemote + "]", 0},
           {"datacenter", "[" + kDatacenter + "," + kBridges + "]", 1},
           {"hybrid", "[" + kDatacenter + "," + kBridges + "," + kRemote + "]", 1},
           {"local", "error: wrong app type [local] in settings", 0},
           {" hybrid", "error: wrong app type [ hybrid] in settings", 0},
       }) {
    SCOPED_TRACE(c.type);
    const size_t before = w.hosting.Asked().size();
    EXPECT_EQ(w.Targets(c.type), c.want);
    auto asked = w.hosting.Asked();
    ASSERT_EQ(asked.size() - before, c.asked);
    if (c.asked) EXPECT_EQ(asked.back(), "GET /api/v1/vsaasmgr/cluster/prometheus/hosts X-Request-Id=fed-1 -");
  }
}

// A failed read ends the list with no partial answer; nothing connected gives an empty list.
TEST(FederationTargets, FailuresAndNothingConnected) {
  World w;
  struct Case {
    std::string what, type;
    int status;
    std::string body, content_type, registry, want;
    bool prefix = false;  // the cause after want is the transport's or the decoder's own text
  };
  const std::string unreachable = fmt::format("127.0.0.1:{}", ::zc::testing::FreeLoopbackPort());
  zrp::testing::Tunnel empty(w.backend.Addr());
  const std::string nobody = fmt::format("127.0.0.1:{}", empty.InternalPort());
  for (const auto& c : std::vector<Case>{
           {"the hosting manager fails", "hybrid", 500, R"({"message":"down"})", "application/json", "",
            R"(error: failed get prometheus urls with error: failed exec get prometheus hosts request: error internal error status code: 500, body: {"message":"down"} )"},
           {"the hosting manager answers an object", "datacenter", 200, "", "application/json", "",
            "error: failed get prometheus urls with error: failed exec get prometheus hosts request: failed parse request "
            "response; error: ", true},
           {"the hosting manager answers no JSON", "datacenter", 200, "[]", "text/plain", "",
            "error: failed get prometheus urls with error: failed exec get prometheus hosts request: empty http body for "
            "correct status code"},
           {"the registry is unreachable (bridges)", "datacenter", 200, "[]", "application/json", unreachable,
            "error: failed get prometheus urls with error: failed get domain conns with error: ", true},
           {"the registry is unreachable (on site)", "unification", 200, "[]", "application/json", unreachable,
            "error: failed get prometheus urls with error: failed get domain conns with error: ", true},
           {"nothing connected", "hybrid", 200, "[]", "application/json", nobody, "[]"},
       }) {
    SCOPED_TRACE(c.what);
    w.hosting.Answer(c.status, c.body, c.content_type);
    const std::string got = w.Targets(c.type, c.registry);
    if (c.prefix) {
      EXPECT_TRUE(got.starts_with(c.want)) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

}  // namespace
}  // namespace zc::service::s2s
