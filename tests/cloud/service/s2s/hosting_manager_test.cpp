// The hosting manager's client against a stand-in of its REST API: what each operation sends,
// and how each kind of answer comes back.
#include <gtest/gtest.h>

#include <functional>

#include "cloud/model/appcontext/appcontext.h"
#include "cloud/service/vsaasmanager/client.h"
#include "common/commonutil/requestid.h"
#include "common/json/codec.h"
#include "hosting_manager.h"
#include "support/system.h"

namespace zc::service::s2s {
namespace {

using vsaasmanager::Client;

// Brings the result of a call down to one string, so that calls of different return types fit the
// same table column. An Error converts to true when it holds a failure, so a default one gives
// "ok".
std::string Outcome(const Error& err) { return err ? "error: " + err.Message() : "ok"; }
// The value follows "ok " even when it is empty: a camera created with an empty UID reads "ok ",
// trailing space included, and a node size of 12 reads "ok 12". T has to be a type that fmt can
// format.
template <class T>
std::string Outcome(const Result<T>& r) {
  if (!r) return "error: " + r.error().Message();
  return fmt::format("ok {}", *r);
}

TEST(HostingManagerClient, RequestsAndAnswers) {
  HostingManager hm;
  auto client = Client::NewRODERManagerClient(hm.Addr());
  ASSERT_TRUE(client);
  // Borrowed from client, which has to outlive it; the lambdas of the table capture c by
  // reference.
  auto& c = **client;
  // The id travels in the context, not as an argument. The camera and event source operations send
  // it as X-Request-Id; GetNodeSize is given the same context and its expected lines have "-" in
  // that place.
  auto with_id = appcontext::NewAppContext(
      Context::Background().WithValue(std::string(commonutil::kXRequestIDKey), std::string("rq-9")));
  // Type, Login, Password and Platform stay unset here, and the expected body then has no such
  // keys. The cluster and node names differ: they are sent even when empty, as "clusterName":"".
  model::DeviceTunnel bare;
  bare.ZRPLink = "zrp://t/zc/v1/videoDevices/AABB/connectInfo";
  bare.DeviceID = "AABB";
  bare.Name = "Gate";
  // Copied from bare, so the two expected bodies differ by just the four fields set below.
  model::DeviceTunnel full = bare;
  full.Type = "camera";
  full.Login = "admin";
  full.Password = "pw";
  full.Platform = "onvif";
  // One call and what it should lead to. The field sent has the form that HostingManager records:
  // method and target, request id, content type, then the body if there is one, with "-" for an
  // absent header.
  struct Case {
    std::string what;
    int status;
    std::string body, type;
    std::function<std::string()> call;
    std::string sent, outcome;
  };
  // This local does not get in the way of json::Marshal further down: a name before :: is looked
  // up among namespaces and types only.
  const std::string json = "application/json";
  // An empty body marked as JSON decodes to an empty value, while text/plain is refused where a
  // value is expected. A size of 0 is refused just as a missing one is. In the oversized row the
  // x's alone take 16 << 20 = 16777216 bytes, so the JSON around them passes the bound.
  for (const auto& k : std::vector<Case>{
           {"a camera of a bare device", 200, R"({"cameraUID":"cam-1"})", json,
            [&] { return Outcome(c.CreateCamera(*with_id, "east", "node-1", bare)); },
            R"(POST /api/v1/vsaasmgr/nodes/cameras X-Request-Id=rq-9 application/json {"zrpLink":"zrp://t/zc/v1/videoDevices/AABB/connectInfo","clusterName":"east","deviceId":"AABB","displayName":"Gate","nodeName":"node-1"})",
            "ok cam-1"},
           {"a camera of a full device, refused", 404, R"({"message":"no node"})", json,
            [&] { return Outcome(c.CreateCamera(*with_id, "east", "node-1", full)); },
            R"(POST /api/v1/vsaasmgr/nodes/cameras X-Request-Id=rq-9 application/json {"zrpLink":"zrp://t/zc/v1/videoDevices/AABB/connectInfo","clusterName":"east","deviceId":"AABB","deviceType":"camera","displayName":"Gate","login":"admin","nodeName":"node-1","password":"pw","platform":"onvif"})",
            R"(error: failed exec create onvif camera request: error entity not found status code: 404, body: {"message":"no node"} )"},
           {"a camera answered with an empty JSON body", 200, "", json,
            [&] { return Outcome(c.CreateCamera(*with_id, "", "", bare)); },
            R"(POST /api/v1/vsaasmgr/nodes/cameras X-Request-Id=rq-9 application/json {"zrpLink":"zrp://t/zc/v1/videoDevices/AABB/connectInfo","clusterName":"","deviceId":"AABB","displayName":"Gate","nodeName":""})",
            "ok "},
           {"an event source answered without JSON", 200, R"({"uid":"pos-1"})", "text/plain",
            [&] {
              return Outcome(c.CreatePosEventsSource(
                  *with_id, {.ClusterName = "east", .Name = "Till", .NodeName = "n", .TerminalID = "7", .ZrpLink = "zrp://x"}));
            },
            R"(POST /api/v1/vsaasmgr/nodes/event-source/pos X-Request-Id=rq-9 application/json {"zrpLink":"zrp://x","clusterName":"east","name":"Till","nodeName":"n","terminalId":"7"})",
            "error: failed exec create pos event source request: empty http body for correct status code"},
           {"an event source", 200, R"({"uid":"pos-1"})", json,
            [&] { return Outcome(c.CreatePosEventsSource(*with_id, {.ZrpLink = "zrp://x"})); },
            R"(POST /api/v1/vsaasmgr/nodes/event-source/pos X-Request-Id=rq-9 application/json {"zrpLink":"zrp://x","clusterName":"","name":"","nodeName":"","terminalId":""})",
            "ok pos-1"},
           {"a deletion answered 204", 204, "", "",
            [&] { return Outcome(c.DeleteCamera(*with_id, "east", "n", "cam-1")); },
            R"(DELETE /api/v1/vsaasmgr/nodes/cameras X-Request-Id=rq-9 application/json {"clusterName":"east","nodeName":"n","uid":"cam-1"})",
            "error: failed exec deelte camera request: error internal error status code: 204, body:  "},
           {"a deletion answered 200 without JSON", 200, "done", "text/plain",
            [&] { return Outcome(c.DeleteCamera(*with_id, "east", "n", "cam-1")); },
            R"(DELETE /api/v1/vsaasmgr/nodes/cameras X-Request-Id=rq-9 application/json {"clusterName":"east","nodeName":"n","uid":"cam-1"})",
            "ok"},
           {"camera fields, none but the filter", 200, "", "text/plain",
            [&] { return Outcome(c.ChangeCameraFields(*with_id, "east", "", "cam-1", "", "", "")); },
            R"(PUT /api/v1/vsaasmgr/camera X-Request-Id=rq-9 application/json {"filter":{"clusterName":"east","uid":"cam-1"}})",
            "ok"},
           {"camera fields, all", 200, "", "",
            [&] { return Outcome(c.ChangeCameraFields(*with_id, "east", "n", "cam-1", "Gate", "admin", "pw")); },
            R"(PUT /api/v1/vsaasmgr/camera X-Request-Id=rq-9 application/json {"Login":"admin","Password":"pw","displayName":"Gate","filter":{"clusterName":"east","nodeName":"n","uid":"cam-1"}})",
            "ok"},
           {"camera fields refused with a body that is not JSON", 400, "not json", json,
            [&] { return Outcome(c.ChangeCameraFields(*with_id, "east", "n", "cam-1", "", "", "")); },
            R"(PUT /api/v1/vsaasmgr/camera X-Request-Id=rq-9 application/json {"filter":{"clusterName":"east","nodeName":"n","uid":"cam-1"}})",
            "error: failed exec change camera fields request: failed parse request response; error: "},
           {"a node's size", 200, R"({"sizeGb":12})", json, [&] { return Outcome(c.GetNodeSize(*with_id, "node/1")); },
            "GET /api/v1/vsaasmgr/nodes/archiveSize/node%2F1 - application/json {}", "ok 12"},
           {"a node's size of 0", 200, R"({"sizeGb":0})", json, [&] { return Outcome(c.GetNodeSize(*with_id, "node-1")); },
            "GET /api/v1/vsaasmgr/nodes/archiveSize/node-1 - application/json {}", "error: GetNodeSize response is not valid"},
           {"a node's size missing", 200, "{}", json, [&] { return Outcome(c.GetNodeSize(*with_id, "node-1")); },
            "GET /api/v1/vsaasmgr/nodes/archiveSize/node-1 - application/json {}", "error: GetNodeSize response is not valid"},
           {"a node's size past the most an answer may hold (16 MiB)", 200,
            R"({"sizeGb":12,"note":")" + std::string(16 << 20, 'x') + R"("})", json,
            [&] { return Outcome(c.GetNodeSize(*with_id, "node-1")); },
            "GET /api/v1/vsaasmgr/nodes/archiveSize/node-1 - application/json {}",
            "error: failed exec node size request: failed exec request; error: "},
       }) {
    SCOPED_TRACE(k.what);
    hm.Answer(k.status, k.body, k.type);
    const std::string got = k.call();
    // An expected text that ends in "error: " is only a prefix, as the parser's or the transport's
    // own words follow. "error: GetNodeSize response is not valid" merely begins that way, so it
    // is compared whole.
    if (k.outcome.ends_with("error: ")) {
      EXPECT_TRUE(got.starts_with(k.outcome)) << got;
    } else {
      EXPECT_EQ(got, k.outcome);
    }
    auto asked = hm.Asked();
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back(), k.sent);
  }

  // The hosts of the clusters, in the order received; an unreachable manager fails the call.
  hm.Answer(200, R"([{"clusterName":"east","prometheusHosts":[{"host":"h1","clusterNodeName":"a"}]},{"clusterName":"west"}])");
  auto hosts = c.GetClusterPrometheusHosts(*with_id);
  ASSERT_TRUE(hosts) << hosts.error().Message();
  ASSERT_EQ(hosts->size(), 2u);
  // Marshalling compares fields and order at once. The list arrives as "prometheusHosts" and is
  // written as "prometheuses"; "west" came without one and gets [] rather than null.
  EXPECT_EQ(json::Marshal(*hosts),
            R"([{"clusterName":"east","prometheuses":[{"host":"h1","clusterNodeName":"a"}]},{"clusterName":"west","prometheuses":[]}])");
  // Creating a client succeeds with nobody listening at the address; the failure shows only when a
  // call is made.
  auto nowhere = Client::NewRODERManagerClient(fmt::format("127.0.0.1:{}", ::zc::testing::FreeLoopbackPort()));
  ASSERT_TRUE(nowhere);
  auto down = (*nowhere)->GetClusterPrometheusHosts(*with_id);
  ASSERT_FALSE(down);
  // Only the client's own wrapping is fixed, since the cause after it comes from the transport.
  // The oversized answer above fails with the same "failed exec request", unlike a body that
  // cannot be parsed.
  EXPECT_TRUE(down.error().Message().starts_with("failed exec get prometheus hosts request: failed exec request; error: "))
      << down.error().Message();
}

}  // namespace
}  // namespace zc::service::s2s
