// The configuration sync API over HTTP on loopback, in front of the service of world.h: the
// credentials of each kind of route, the binding answers, the wire records, the layouts and the
// request middleware.
#include <latch>
#include <thread>
#include <tuple>

#include "cloud/configsync/handlers/handlers.h"
#include "common/http/answer_budget.h"
#include "common/http/server.h"
#include "common/http/test_client.h"
#include "world.h"

namespace zc::configsync::testing {
namespace {

struct Served {
  World w;
  config::Config cfg;
  std::unique_ptr<handlers::API> api;
  std::unique_ptr<::zc::testing::LoopbackServer> server;

  explicit Served(bool show_spec = false, std::string token = std::string(40, 's'),
                  std::vector<std::string> allowed = {"127.0.0.0/8"}) {
    cfg.ShowSwaggerSpec = show_spec;
    cfg.InternalAPIToken = std::move(token);
    cfg.InternalAPIAllowedCIDRs = std::move(allowed);
    auto made = handlers::GetHandler(cfg, w.svc, Quiet());
    EXPECT_TRUE(made) << made.error().Message();
    api = std::make_unique<handlers::API>(std::move(*made));
    server = std::make_unique<::zc::testing::LoopbackServer>(api->router);
  }
  // A fresh domain whose one node, node-1, is online behind its agent; its id as text.
  std::string OnlineDomain() {
    const int64_t d = zt::FreshDomain();
    w.site.SetNodes({"node-1"});
    w.Connect(d, "node-1", kAllCaps);
    return std::to_string(d);
  }
  http::testing::Response Do(const std::string& method, const std::string& target, const std::string& headers = "",
                             const std::string& body = "") const {
    std::string raw = method + " /api/v1/configsync" + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + headers;
    if (!body.empty() || method == "POST" || method == "PUT" || method == "DELETE") {
      raw += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return http::testing::RoundTrip(static_cast<uint16_t>(server->port()), raw + "\r\n" + body);
  }
};

std::string Bearer(const std::string& t) { return "Authorization: Bearer " + t + "\r\n"; }

TEST(ConfigSyncAPI, EachKindOfRouteTakesItsOwnCredential) {
  Served s;
  const std::string unauth = R"({"code":401,"description":"error.not.authenticated","key":"error.not.authenticated"})" "\n";
  struct Case {
    const char* name;
    std::string method, target, headers;
    int status;
    std::string body;  // empty: not compared
  };
  const std::vector<Case> cases = {
      {"user route without a token", "GET", "/layouts", "", 401, unauth},
      {"user route with lower-case bearer", "GET", "/layouts", "Authorization: bearer user-5\r\n", 401, unauth},
      {"user route with a refused token", "GET", "/layouts", Bearer("bad"), 401, unauth},
      {"user route with a refresh token", "GET", "/layouts", Bearer("refresh-5"), 401, unauth},
      {"user route with a token of no user", "GET", "/layouts", Bearer("nobody"), 401, unauth},
      {"user route", "GET", "/layouts", Bearer("user-5"), 200, "[]\n"},
      {"domain route without a token", "POST", "/sync", "", 401, unauth},
      {"domain route with a refused token", "POST", "/sync", Bearer("bad"), 401, unauth},
      {"domain route with a user's token", "POST", "/groupsync", Bearer("user-5"), 401, unauth},
      {"domain route", "POST", "/sync", Bearer("domain-" + std::to_string(zt::FreshDomain())), 201, ""},
      {"internal route from loopback", "GET", "/internal/groupNames?domainIds=1", "", 200, "[]\n"},
      {"internal route relayed by a proxy", "GET", "/internal/groupNames?domainIds=1", "X-Forwarded-For: 10.0.0.1\r\n", 401, unauth},
      {"internal route relayed, with the token", "GET", "/internal/groupNames?domainIds=1",
       "X-Forwarded-For: 10.0.0.1\r\nX-Service-Token: " + std::string(40, 's') + "\r\n", 200, "[]\n"},
      {"a bad token before bad parameters", "GET", "/cameras?enabledOnly=maybe", Bearer("bad"), 401, unauth},
      {"health without anything", "GET", "/heartbeat?hostname=other", "", 200, ""},
      {"the document while it is not shown", "GET", "/swagger", "", 404,
       R"({"code":404,"description":"api not found description","key":"api.not.found"})" "\n"},
  };
  for (const auto& c : cases) {
    auto r = s.Do(c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.body.empty()) EXPECT_EQ(r.body, c.body) << c.name;
  }
  // A back end that cannot answer is the service's failure, not the caller's: the caller is asked
  // to come again, with a domain's token and with a user's that was not checked before.
  s.w.cloud.down = true;
  auto away = s.Do("POST", "/sync", Bearer("domain-1"));
  EXPECT_EQ(away.status, 503) << away.body;
  EXPECT_EQ(away.Get("retry-after"), "1");
  EXPECT_EQ(s.Do("GET", "/layouts", Bearer("user-6")).status, 503);
  // An accepted user token is remembered: no new check within its 10 minutes.
  const int before = s.w.cloud.user_checks.load();
  EXPECT_EQ(s.Do("GET", "/layouts", Bearer("user-5")).status, 200);
  EXPECT_EQ(s.w.cloud.user_checks.load(), before);
  // Heartbeats write no request id; other answers echo it.
  EXPECT_TRUE(s.Do("GET", "/heartbeat").Get("x-request-id").empty());
  EXPECT_EQ(s.Do("GET", "/layouts", Bearer("user-5") + "X-Request-Id: r-1\r\n").Get("x-request-id"), "r-1");
}

TEST(ConfigSyncAPI, ParametersBindAsTheGeneratedFrameStates) {
  Served s;
  struct Case {
    const char* name;
    std::string target, headers;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"lists are one comma-separated value", "/internal/objectsamount?domainIds=1,2&include=cameras", "", 200, "null\n"},
      {"a list given twice", "/internal/objectsamount?domainIds=1&domainIds=2&include=cameras", "", 400, ""},
      {"an empty list item", "/internal/cameras?domainIds=", "", 400, ""},
      {"no include", "/internal/objects?domainId=5", "", 400, R"({"msg":"Query argument include is required, but not found"})"},
      {"a word outside the enumeration", "/internal/objects?domainId=5&include=units", "", 200,
       R"({"archives":null,"cameras":null,"detectors":null})" "\n"},
      {"a domain that is no number", "/internal/objects?domainId=x&include=cameras", "", 400, ""},
      {"no device", "/internal/cameras/uid?domainId=1&deviceId=", "", 400,
       R"({"msg":"Query argument deviceId is required, but not found"})"},
      {"a device of no camera", "/internal/cameras/uid?domainId=1&deviceId=abc", "", 404,
       R"({"code":404,"description":"error.not.found","key":"error.not.found"})" "\n"},
      {"no cameras", "/internal/cameras", "", 200, "null\n"},
      {"two request ids", "/internal/groupNames?domainIds=1", "X-Request-Id: a\r\nX-Request-Id: b\r\n", 400,
       R"({"msg":"Expected one value for X-Request-Id, got 2"})"},
  };
  for (const auto& c : cases) {
    auto r = s.Do("GET", c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.body.empty()) EXPECT_EQ(r.body, c.body) << c.name;
    if (c.status == 400 && c.body.empty()) EXPECT_TRUE(r.body.starts_with(R"({"msg":"Invalid format for parameter )")) << c.name << r.body;
  }
  auto bad = s.Do("POST", "/unitsync", Bearer("domain-1"), "{not json");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find(R"("description":"failed decode body: )"), std::string::npos) << bad.body;
  EXPECT_NE(bad.body.find(R"("key":"error.bad.request")"), std::string::npos);
  auto sync = s.Do("POST", "/sync", Bearer("domain-1"));
  EXPECT_EQ(sync.status, 201);
  EXPECT_EQ(sync.body, "");
  EXPECT_TRUE(sync.Get("content-type").empty());
}

TEST(ConfigSyncAPI, TheMirrorIsReadInItsWireForms) {
  Served s;
  const int64_t d = zt::FreshDomain();
  const std::string ap = "hosts/node-1/DeviceDravo.3/SourceEndpoint.video:0:0";
  s.w.site.SetNodes({"node-1"});
  s.w.site.SetCameras("node-1", {CameraJSON(ap, "node-1", "Gate <1>", R"(["g"])")});
  s.w.site.SetGroups(R"({"groups":[{"groupId":"root","name":"Root","description":"","parent":"","groups":["g"]},)"
                     R"({"groupId":"g","name":"Yard","description":"","parent":"root","groups":[]}]})");
  s.w.Connect(d, "node-1", kAllCaps);
  ASSERT_FALSE(s.w.svc->syncConfigForDomain(*s.w.ctx, d));
  ASSERT_FALSE(s.w.svc->syncGroupsForDomain(*s.w.ctx, d));
  const std::string id = std::to_string(d);
  // Units pushed by the VMS: an archive whatever its type says, a unit with both parts a detector,
  // one with neither ignored.
  auto pushed = s.Do("POST", "/unitsync", Bearer("domain-" + id),
                     R"({"nodeName":"node-1","added":[{"uid":"a1","type":"Whatever","archive":{"displayID":"A","size":7}},)"
                     R"({"uid":"d1","type":"AVDetector","archive":{"displayID":"x","size":1},"detector":{"accessPoint":"hosts/node-1/AVDetector.1/EventSupplier","cameraAccessPoint":")" +
                         ap + R"(","detectorType":"motion"}},{"uid":"n","type":"AVDetector"}],"changed":[],"removed":[]})");
  ASSERT_EQ(pushed.status, 201) << pushed.body;

  auto objects = s.Do("GET", "/internal/objects?domainId=" + id + "&include=cameras,archives");
  ASSERT_EQ(objects.status, 200);
  EXPECT_NE(objects.body.find(R"("groupIds":["g"])"), std::string::npos) << objects.body;
  EXPECT_EQ(objects.body.find("countStreams"), std::string::npos);
  EXPECT_NE(objects.body.find(R"("displayName":"Gate \u003c1\u003e")"), std::string::npos);
  EXPECT_NE(objects.body.find(R"("sizeGB":7)"), std::string::npos);
  EXPECT_NE(objects.body.find(R"("detectors":null)"), std::string::npos);
  EXPECT_TRUE(objects.body.ends_with("}\n"));

  auto cams = s.Do("GET", "/internal/cameras?domainId=" + id + "&include=groups,detectors");
  ASSERT_EQ(cams.status, 200);
  EXPECT_NE(cams.body.find(R"("countStreams":2)"), std::string::npos) << cams.body;
  EXPECT_NE(cams.body.find(R"("groups":[{"domainId":0,"groupId":"g","groupName":"Yard"}])"), std::string::npos) << cams.body;
  EXPECT_NE(cams.body.find(R"("type":"motion")"), std::string::npos) << cams.body;
  EXPECT_EQ(cams.body.find("groupIds"), std::string::npos);

  auto amounts = s.Do("GET", "/internal/objectsamount?domainIds=" + id + "&include=cameras,archives,detectors");
  EXPECT_EQ(amounts.body, R"([{"domainId":)" + id +
                              R"(,"nodes":[{"amount":{"archives":7,"cameras":1,"detectors":{"total":1,"types":[{"amount":1,"detectorType":"motion"}]}},"name":"node-1"}]}])" "\n");
  auto names = s.Do("POST", "/internal/cameras/groups", "", R"({"domainId":)" + id + R"(,"accessPoint":")" + ap + "\"}");
  EXPECT_EQ(names.body, R"({"groupNames":["Yard"]})" "\n");
  EXPECT_EQ(s.Do("POST", "/internal/cameras/groups", "", R"({"domainId":)" + id + R"(,"accessPoint":"x:0"})").status, 400);
  EXPECT_EQ(s.Do("GET", "/internal/cameras/uid?domainId=" + id + "&deviceId=3").body,
            R"({"uid":"hosts/node-1/DeviceDravo.3"})" "\n");
  auto groups = s.Do("GET", "/internal/groups", Bearer("domain-" + id));
  EXPECT_NE(groups.body.find(R"({"description":"","groupId":"g","groups":null,"name":"Yard","parent":"root"})"), std::string::npos)
      << groups.body;

  // The map of a user who may view the domain's cameras, and of one who may not.
  s.w.cloud.SetDomains(5, R"([{"domainId":)" + id + R"(,"permissions":{"canViewCameras":true}}])");
  EXPECT_EQ(s.Do("GET", "/cameras?filter[name]=gate", Bearer("user-5")).body,
            R"([{"accessPoint":")" + ap + R"(","coords":{"lat":55.5,"lng":37.5},"domainId":)" + id + R"(,"name":"Gate \u003c1\u003e"}])" "\n");
  EXPECT_EQ(s.Do("GET", "/cameras", Bearer("user-6")).body, "[]\n");
  EXPECT_EQ(s.Do("GET", "/groups", Bearer("user-5")).body.find(R"("groupName":"Root")") != std::string::npos, true);
}

// The bound of the rows one read takes holds for each domain of a list, not for the list: a map
// or list over domains that together hold more cameras than one domain may is answered whole, and
// a domain that holds more is refused as asked for (400, naming the bound), not failed with 500.
TEST(ConfigSyncAPI, ListsOverManyDomainsAreBoundedPerDomain) {
  Served s;
  const size_t max = store::kMaxRowsPerDomain;
  const int64_t a = zt::FreshDomain(), b = zt::FreshDomain();
  const auto add = [&](int64_t domain, size_t from, size_t n) {
    ASSERT_EQ(s.w.Count(fmt::format(
                  "WITH i AS (INSERT INTO cf_cameras (id, node_name, domain_id, access_point, display_id, display_name, "
                  "model, vendor, geo_latitude, geo_longitude) SELECT gen_random_uuid(), 'node-1', {}, "
                  "'hosts/node-1/DeviceDravo.' || g || '/SourceEndpoint.video:0:0', g::text, 'Cam ' || g, 'M', 'V', 1, 2 "
                  "FROM generate_series({}, {}) g RETURNING 1) SELECT COUNT(*) FROM i",
                  domain, from, from + n - 1)),
              static_cast<int64_t>(n));
  };
  ASSERT_NO_FATAL_FAILURE(add(a, 1, max / 2 + 10'000));
  ASSERT_NO_FATAL_FAILURE(add(b, 1, max / 2));
  const std::string ids = fmt::format("{},{}", a, b);
  s.w.cloud.SetDomains(5, fmt::format(R"([{{"domainId":{},"permissions":{{"canViewCameras":true}}}},)"
                                      R"({{"domainId":{},"permissions":{{"canViewCameras":true}}}}])",
                                      a, b));
  const auto count = [](const std::string& body) {
    size_t n = 0;
    for (size_t at = body.find("\"accessPoint\""); at != std::string::npos; at = body.find("\"accessPoint\"", at + 1)) ++n;
    return n;
  };
  const struct {
    const char* name;
    std::string target, headers;
  } routes[] = {
      {"a user's map", "/cameras", Bearer("user-5")},
      {"the cameras of a list of domains", "/internal/cameras?domainIds=" + ids, ""},
  };
  for (const auto& r : routes) {
    auto got = s.Do("GET", r.target, r.headers);
    ASSERT_EQ(got.status, 200) << r.name << ": " << got.body.substr(0, 300);
    EXPECT_EQ(count(got.body), max + 10'000) << r.name;
  }

  // One domain over the bound.
  ASSERT_NO_FATAL_FAILURE(add(a, max / 2 + 10'001, max / 2 - 10'000 + 1));
  for (const auto& r : routes) {
    auto got = s.Do("GET", r.target, r.headers);
    EXPECT_EQ(got.status, 400) << r.name << ": " << got.body.substr(0, 300);
    EXPECT_EQ(got.body, fmt::format(R"({{"code":400,"description":"too many rows for one domain: more than {}",)"
                                    R"("key":"error.bad.request"}})" "\n",
                                    max))
        << r.name;
  }
  // The other domain alone is still answered.
  EXPECT_EQ(s.Do("GET", fmt::format("/internal/cameras?domainId={}", b)).status, 200);

  // The groups of a list of domains, and of a user's domains, alike.
  const int64_t c = zt::FreshDomain(), d = zt::FreshDomain();
  const auto groups = [&](int64_t domain, size_t n) {
    ASSERT_EQ(s.w.Count(fmt::format("WITH i AS (INSERT INTO cf_groups (id, domain_id, group_id, name) SELECT gen_random_uuid(), "
                                    "{}, 'g' || g, 'Group ' || g FROM generate_series(1, {}) g RETURNING 1) SELECT COUNT(*) FROM i",
                                    domain, n)),
              static_cast<int64_t>(n));
  };
  ASSERT_NO_FATAL_FAILURE(groups(c, max / 2 + 10'000));
  ASSERT_NO_FATAL_FAILURE(groups(d, max / 2));
  s.w.cloud.SetDomains(6, fmt::format(R"([{{"domainId":{},"permissions":{{"canViewCameras":true}}}},)"
                                      R"({{"domainId":{},"permissions":{{"canViewCameras":true}}}}])",
                                      c, d));
  const auto named = [](const std::string& body) {
    size_t n = 0;
    for (size_t at = body.find("Group "); at != std::string::npos; at = body.find("Group ", at + 1)) ++n;
    return n;
  };
  for (const auto& [name, target, headers] : {std::tuple<const char*, std::string, std::string>{
                                                  "the groups of a list of domains",
                                                  fmt::format("/internal/groupNames?domainIds={},{}", c, d), ""},
                                              {"a user's groups", "/groups", Bearer("user-6")}}) {
    auto got = s.Do("GET", target, headers);
    ASSERT_EQ(got.status, 200) << name << ": " << got.body.substr(0, 300);
    EXPECT_EQ(named(got.body), max + 10'000) << name;
  }
}

// While the breaker of the camera syncs refuses runs (open after repeated time-outs, or half-open
// with its trial runs taken), a site asking for a sync is asked to come again, not told a run is
// scheduled that would never take place.
TEST(ConfigSyncAPI, ASyncTheBreakerWouldRefuseIsAskedForAgainLater) {
  Served s;
  const std::string id = std::to_string(zt::FreshDomain());
  ASSERT_EQ(s.Do("POST", "/sync", Bearer("domain-" + id)).status, 201);
  for (int i = 0; i < 4; ++i) {
    s.w.breaker->Execute([] { return service::ErrSyncTimeout(); }, [](const Error&) { return true; });
  }
  ASSERT_EQ(s.w.breaker->CurrentState(), service::CircuitBreaker::State::kOpen);
  auto held = s.Do("POST", "/sync", Bearer("domain-" + id));
  EXPECT_EQ(held.status, 503) << held.body;
  EXPECT_EQ(held.body, R"({"code":503,"description":"service.unavailable","key":"service.unavailable"})" "\n");
  EXPECT_FALSE(held.Get("retry-after").empty());
}

// Units a node pushes without a uid (empty or absent) are left out, in every list, while the others
// of the push are written; a full list keeps none of them either.
TEST(ConfigSyncAPI, PushedUnitsWithoutAUidAreLeftOut) {
  Served s;
  const std::string id = s.OnlineDomain();
  struct Push {
    const char* name;
    std::string body;
  } pushes[] = {
      {"added", R"({"nodeName":"node-1","added":[{"uid":"","type":"MultimediaStorage","archive":{"displayID":"NoUid","size":3}},)"
                R"({"type":"AVDetector","detector":{"accessPoint":"hosts/node-1/AVDetector.9/EventSupplier","detectorType":"nouid"}},)"
                R"({"uid":"a1","type":"MultimediaStorage","archive":{"displayID":"Kept","size":7}}],"changed":[],"removed":[]})"},
      {"changed", R"({"nodeName":"node-1","added":[],"changed":[{"uid":"","type":"MultimediaStorage","archive":{"displayID":"NoUid","size":4}}],"removed":[]})"},
      {"a full list", R"({"nodeName":"node-1","notCache":true,"added":[{"uid":"","type":"MultimediaStorage","archive":{"displayID":"NoUid","size":5}},)"
                      R"({"uid":"a1","type":"MultimediaStorage","archive":{"displayID":"Kept","size":8}}],"changed":[],"removed":[]})"},
  };
  for (const auto& p : pushes) {
    SCOPED_TRACE(p.name);
    auto pushed = s.Do("POST", "/unitsync", Bearer("domain-" + id), p.body);
    ASSERT_EQ(pushed.status, 201) << pushed.body;
    auto objects = s.Do("GET", "/internal/objects?domainId=" + id + "&include=archives,detectors");
    ASSERT_EQ(objects.status, 200);
    EXPECT_EQ(objects.body.find("NoUid"), std::string::npos) << objects.body;
    EXPECT_EQ(objects.body.find("nouid"), std::string::npos) << objects.body;
    EXPECT_NE(objects.body.find(R"("displayID":"Kept")"), std::string::npos) << objects.body;
    EXPECT_NE(objects.body.find(R"("detectors":null)"), std::string::npos) << objects.body;
  }
}

// Pushes that are odd but legal JSON are stored whole; those holding texts the store cannot keep
// (a NUL, bytes that are not UTF-8) or nested past any sense are refused whole with a 400, and
// nothing of them is written.
TEST(ConfigSyncAPI, OddPushesAreStoredWholeOrRefusedWhole) {
  Served s;
  auto archive = [](const std::string& uid, const std::string& display, const std::string& size = "1") {
    return R"({"uid":")" + uid + R"(","type":"MultimediaStorage","archive":{"displayID":")" + display + R"(","size":)" + size + "}}";
  };
  auto push = [](const std::string& node, const std::string& added) {
    return R"({"nodeName":")" + node + R"(","added":[)" + added + R"(],"changed":[],"removed":[]})";
  };
  const std::string long_text(1 << 20, 'x');
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += '[';
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::vector<std::string> stored;  // texts the domain's archives list holds afterwards
    std::vector<std::string> absent;  // texts it must not hold
  } cases[] = {
      {"uids that differ only in letter case are two units",
       push("node-1", archive("Ab", "Upper") + "," + archive("aB", "Lower")), 201,
       {R"("displayID":"Upper")", R"("displayID":"Lower")"}, {}},
      {"a megabyte-long display name", push("node-1", archive("long", long_text)), 201, {long_text}, {}},
      {"a NUL in a uid", push("node-1", archive("nu\\u0000l", "NulUid") + "," + archive("ok1", "Beside")), 400, {},
       {"NulUid", "Beside"}},
      {"a NUL in the node name", push("no\\u0000de", archive("ok2", "NulNode")), 400, {}, {"NulNode"}},
      {"bytes that are not UTF-8", push("node-1", archive("bad", "Bad\xff\xfe") + "," + archive("ok3", "Beside")), 400, {},
       {"Beside"}},
      {"nesting without end", R"({"nodeName":"node-1","added":[)" + archive("ok4", "Deep") + R"(],"extra":)" + deep + "}", 400,
       {}, {"Deep"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = s.OnlineDomain();
    auto pushed = s.Do("POST", "/unitsync", Bearer("domain-" + id), c.body);
    EXPECT_EQ(pushed.status, c.status) << pushed.body.substr(0, 300);
    auto objects = s.Do("GET", "/internal/objects?domainId=" + id + "&include=archives");
    ASSERT_EQ(objects.status, 200) << objects.body.substr(0, 300);
    for (const auto& t : c.stored) EXPECT_NE(objects.body.find(t), std::string::npos) << objects.body.substr(0, 300);
    for (const auto& t : c.absent) EXPECT_EQ(objects.body.find(t), std::string::npos) << objects.body.substr(0, 300);
  }
}

// The archive statistic of a node is the sum of its archives' sizes, which the VMS reports as
// signed 64-bit numbers: sizes whose sum leaves that range are still stored and counted, the push
// answered 201 and the counts read, the sum held at the end of the range it passed.
TEST(ConfigSyncAPI, ArchiveSizesWhoseSumLeavesTheRangeAreKeptAndCounted) {
  Served s;
  struct Case {
    const char* name;
    std::string a, b, sum;
  } cases[] = {
      {"above", "9000000000000000000", "9000000000000000000", "9223372036854775807"},
      {"below", "-9000000000000000000", "-9000000000000000000", "-9223372036854775808"},
      {"within", "9000000000000000000", "-8999999999999999999", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = s.OnlineDomain();
    auto pushed = s.Do("POST", "/unitsync", Bearer("domain-" + id),
                       R"({"nodeName":"node-1","added":[{"uid":"a","type":"MultimediaStorage","archive":{"displayID":"A","size":)" + c.a +
                           R"(}},{"uid":"b","type":"MultimediaStorage","archive":{"displayID":"B","size":)" + c.b +
                           R"(}}],"changed":[],"removed":[]})");
    EXPECT_EQ(pushed.status, 201) << pushed.body;
    auto objects = s.Do("GET", "/internal/objects?domainId=" + id + "&include=archives");
    EXPECT_NE(objects.body.find(R"("displayID":"B")"), std::string::npos) << objects.body;
    auto amounts = s.Do("GET", "/internal/objectsamount?domainIds=" + id + "&include=archives");
    EXPECT_EQ(amounts.status, 200) << amounts.body;
    const std::string want = R"("archives":)" + c.sum;
    const size_t at = amounts.body.find(want);
    ASSERT_NE(at, std::string::npos) << amounts.body;
    EXPECT_TRUE(amounts.body[at + want.size()] == ',' || amounts.body[at + want.size()] == '}') << amounts.body;
  }
}

// Creates that arrive together when a user has one layout left to make: one of them is made, the
// others are refused, where each counted the layouts before any had made its own and all passed.
TEST(ConfigSyncAPI, LayoutsMadeAtOnceStayWithinTheUsersLimit) {
  Served s;
  const int64_t user = 71;
  const std::string token = Bearer("user-" + std::to_string(user));
  for (int64_t i = 1; i < store::Store::kMaxLayoutsPerUser; ++i) {
    ASSERT_FALSE(s.w.store->InsertUserLayout(*s.w.ctx, {.ID = *NewUUIDv4(), .UserID = user, .Data = "{}"}));
  }
  constexpr int kAtOnce = 12;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::string> ids(kAtOnce);
    for (auto& id : ids) id = *NewUUIDv4();
    std::vector<int> statuses(kAtOnce);
    std::vector<std::string> bodies(kAtOnce);
    {
      std::latch start(kAtOnce);
      std::vector<std::jthread> creators;
      for (int i = 0; i < kAtOnce; ++i) {
        creators.emplace_back([&, i] {
          start.arrive_and_wait();
          auto r = s.Do("POST", "/layouts", token, R"({"id":")" + ids[i] + "\"}");
          statuses[i] = r.status;
          bodies[i] = r.body;
        });
      }
    }
    int made = -1;
    for (int i = 0; i < kAtOnce; ++i) {
      if (statuses[i] == 201) {
        EXPECT_EQ(made, -1) << "a second layout was made past the limit";
        made = i;
      } else {
        EXPECT_EQ(bodies[i], R"({"code":400,"description":"too many layouts","key":"error.bad.request"})" "\n");
      }
    }
    ASSERT_NE(made, -1);
    auto count = s.w.store->CountUserLayouts(*s.w.ctx, user);
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, store::Store::kMaxLayoutsPerUser);
    // One gone again, for the next round.
    ASSERT_EQ(s.Do("DELETE", "/layouts", token, R"([")" + ids[made] + R"("])").status, 200);
  }
}

// Creates of one layout id that arrive together, from several users or from one: one is made and
// every other gets the answer a later duplicate gets, where those that passed the check together
// failed on the table's key and were answered 500.
TEST(ConfigSyncAPI, CreatesOfOneIdAtOnceGetTheDuplicatesAnswer) {
  Served s;
  struct Case {
    const char* name;
    bool one_user;
  };
  const Case cases[] = {{"several users", false}, {"one user", true}};
  constexpr int kAtOnce = 12;
  int64_t next_user = 7100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 8; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      const std::string id = *NewUUIDv4();
      std::vector<int64_t> users(kAtOnce);
      for (auto& u : users) u = c.one_user ? next_user : next_user + (&u - users.data());
      next_user += kAtOnce;
      std::vector<http::testing::Response> answers(kAtOnce);
      {
        std::latch start(kAtOnce);
        std::vector<std::jthread> creators;
        for (int i = 0; i < kAtOnce; ++i) {
          creators.emplace_back([&, i] {
            const std::string body = R"({"id":")" + id + R"(","by":)" + std::to_string(i) + "}";
            start.arrive_and_wait();
            answers[i] = s.Do("POST", "/layouts", Bearer("user-" + std::to_string(users[i])), body);
          });
        }
      }
      int made = -1;
      for (int i = 0; i < kAtOnce; ++i) {
        if (answers[i].status == 201) {
          EXPECT_EQ(made, -1) << "one id made twice";
          made = i;
          continue;
        }
        EXPECT_EQ(answers[i].body, R"({"code":400,"description":"layout already exists","key":"error.bad.request"})" "\n");
      }
      ASSERT_NE(made, -1);
      // The one made is its maker's, as he sent it.
      EXPECT_EQ(s.Do("GET", "/layouts", Bearer("user-" + std::to_string(users[made]))).body,
                R"([{"by": )" + std::to_string(made) + R"(, "id": ")" + id + R"("}])" "\n");
      ASSERT_EQ(s.Do("DELETE", "/layouts", Bearer("user-" + std::to_string(users[made])), R"([")" + id + R"("])").status,
                200);
    }
  }
}

TEST(ConfigSyncAPI, LayoutsAreKeptPerUserAndChangedAllOrNothing) {
  Served s(true);
  const std::string a = *NewUUIDv4(), b = *NewUUIDv4();
  auto upper = a;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  auto created = s.Do("POST", "/layouts", Bearer("user-5"), R"({"id":"{)" + upper + R"(}","cells":[1,2]})");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.body, R"({"id":")" + a + "\"}\n");
  EXPECT_EQ(s.Do("POST", "/layouts", Bearer("user-6"), R"({"id":")" + a + "\"}").body,
            R"({"code":400,"description":"layout already exists","key":"error.bad.request"})" "\n");
  EXPECT_EQ(s.Do("POST", "/layouts", Bearer("user-5"), R"({"name":"no id"})").status, 400);
  EXPECT_EQ(s.Do("POST", "/layouts", Bearer("user-5"), R"({"id":17})").status, 400);
  EXPECT_EQ(s.Do("POST", "/layouts", Bearer("user-5"), R"(["not an object"])").status, 400);
  ASSERT_EQ(s.Do("POST", "/layouts", Bearer("user-6"), R"({"id":")" + b + "\"}").status, 201);
  auto listed = s.Do("GET", "/layouts", Bearer("user-5"));
  EXPECT_EQ(listed.body, R"([{"id": "{)" + upper + R"(}", "cells": [1, 2]}])" "\n");

  // An update of another user's layout changes none of the list.
  auto upd = s.Do("PUT", "/layouts", Bearer("user-5"),
                  R"([{"id":")" + a + R"(","cells":[3]},{"id":")" + b + R"(","stolen":true}])");
  EXPECT_EQ(upd.body, R"({"code":404,"description":"layout for user not found","key":"error.not.found"})" "\n");
  EXPECT_NE(s.Do("GET", "/layouts", Bearer("user-5")).body.find("[1, 2]"), std::string::npos);
  // A deletion naming another's layout deletes nothing and names it.
  auto del = s.Do("DELETE", "/layouts", Bearer("user-5"), R"([")" + a + R"(",")" + b + R"("])");
  EXPECT_EQ(del.body, R"({"code":403,"description":"layout not belong to user","key":"error.forbidden","values":{"id":")" + b +
                          R"("}})" "\n");
  EXPECT_EQ(s.Do("DELETE", "/layouts", Bearer("user-5"), R"(["nope"])").body,
            R"({"code":400,"description":"wrong uid","key":"error.bad.request"})" "\n");
  EXPECT_EQ(s.Do("DELETE", "/layouts", Bearer("user-5"), "[]").status, 200);
  EXPECT_EQ(s.Do("DELETE", "/layouts", Bearer("user-5"), R"([")" + a + R"("])").status, 200);
  EXPECT_EQ(s.Do("GET", "/layouts", Bearer("user-5")).body, "[]\n");
  EXPECT_EQ(s.Do("GET", "/layouts", Bearer("user-6")).body.find(b) != std::string::npos, true);

  // The document is served when the setting shows it.
  auto spec = s.Do("GET", "/swagger");
  EXPECT_EQ(spec.status, 200);
  EXPECT_EQ(spec.Get("content-type"), "application/json");
  EXPECT_NE(spec.body.find("Configuration synchronizer"), std::string::npos);
}

// A layout is bound alike when it is made and when it is replaced: a replacement the size of a
// layout that could not be made is refused, so a user's layouts never add up to more than their
// number of layouts of that size, and what was kept stays.
TEST(ConfigSyncAPI, ALayoutTooBigToBeMadeCannotBeKeptByAReplacementEither) {
  Served s;
  const std::string a = *NewUUIDv4();
  ASSERT_EQ(s.Do("POST", "/layouts", Bearer("user-5"), R"({"id":")" + a + R"(","n":1})").status, 201);
  auto sized = [](const std::string& id, size_t bytes) {
    const std::string head = R"({"id":")" + id + R"(","cells":")";
    return head + std::string(bytes - head.size() - 2, 'x') + R"("})";
  };
  constexpr size_t kMade = 128 * 1024;  // the most a layout's creation takes
  auto made = s.Do("POST", "/layouts", Bearer("user-5"), sized(*NewUUIDv4(), kMade + 1));
  EXPECT_EQ(made.status / 100, 4) << made.body;
  auto put = s.Do("PUT", "/layouts", Bearer("user-5"), "[" + sized(a, kMade + 1) + "]");
  EXPECT_EQ(put.status, 400) << put.body.substr(0, 200);
  EXPECT_TRUE(put.body == R"({"code":400,"description":"layout too large","key":"error.bad.request"})" "\n")
      << put.body.substr(0, 200);
  const std::string kept = s.Do("GET", "/layouts", Bearer("user-5")).body;
  EXPECT_TRUE(kept == R"([{"n": 1, "id": ")" + a + R"("}])" "\n") << kept.substr(0, 200);
  // One the size creation takes is replaced.
  put = s.Do("PUT", "/layouts", Bearer("user-5"), "[" + sized(a, kMade) + "]");
  EXPECT_EQ(put.status, 200) << put.body;
  EXPECT_NE(s.Do("GET", "/layouts", Bearer("user-5")).body.find("xxxx"), std::string::npos);
}

// The list of a user's layouts is the texts the database writes for them, joined into one array as
// they are, with its length: for no layouts, nested and Unicode ones, and lists longer than what
// a connection sends in one piece.
TEST(ConfigSyncAPI, ALayoutListIsTheStoredTextsJoinedAsTheyAre) {
  Served s;
  // A layout of about 120 KiB in the database's text form, from a body within what a create takes.
  auto large = [](const std::string& id) {
    std::string cells;
    for (int i = 0; i < 30000; ++i) cells += i ? ",[]" : "[]";
    return R"({"id":")" + id + R"(","a":[)" + cells + "]}";
  };
  struct Case {
    const char* name;
    std::vector<std::string> bodies;  // "%ID%" stands for a fresh id
    const char* want;                 // the answer of a single layout, as today's is ("" for none)
  };
  const Case cases[] = {
      {"no layouts", {}, "[]\n"},
      {"nested", {R"({"id":"%ID%","a":{"b":[1,{"c":null}],"d":true}})"},
       R"([{"a": {"b": [1, {"c": null}], "d": true}, "id": "%ID%"}])" "\n"},
      {"unicode and escapes", {R"({"id":"%ID%","name":"Камера ☃ 😀","q":"a\"b\\c\u0001"})"},
       R"([{"q": "a\"b\\c\u0001", "id": "%ID%", "name": "Камера ☃ 😀"}])" "\n"},
      {"several small", {R"({"id":"%ID%","n":1})", R"({"id":"%ID%","n":[]})", R"({"id":"%ID%"})"}, ""},
      {"large", {"large", "large", "large", "large"}, ""},
  };
  int64_t user = 9100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string token = Bearer("user-" + std::to_string(++user));
    std::string last_id;
    for (const auto& b : c.bodies) {
      last_id = *NewUUIDv4();
      std::string body = b == "large" ? large(last_id) : b;
      if (auto at = body.find("%ID%"); at != std::string::npos) body.replace(at, 4, last_id);
      ASSERT_LE(body.size(), store::Store::kMaxLayoutBytes);
      auto made = s.Do("POST", "/layouts", token, body);
      ASSERT_EQ(made.status, 201) << made.body.substr(0, 200);
    }
    // Today's answer: the stored texts joined, and a line feed.
    auto stored = s.w.store->ListUserLayoutsData(*s.w.ctx, user);
    ASSERT_TRUE(stored);
    std::string joined = "[";
    for (size_t i = 0; i < stored->size(); ++i) joined += (i ? "," : "") + (*stored)[i];
    joined += "]\n";
    auto listed = s.Do("GET", "/layouts", token);
    ASSERT_EQ(listed.status, 200);
    EXPECT_EQ(listed.Get("content-type"), "application/json");
    EXPECT_TRUE(listed.body == joined) << listed.body.size() << " bytes, not " << joined.size();
    if (!listed.chunked) {
      EXPECT_EQ(listed.Get("content-length"), std::to_string(listed.body.size()));
    }
    if (*c.want) {
      std::string want = c.want;
      if (auto at = want.find("%ID%"); at != std::string::npos) want.replace(at, 4, last_id);
      EXPECT_EQ(listed.body, want);
    }
    if (std::string_view(c.name) == "large") EXPECT_GT(listed.body.size(), 400u * 1024);
  }
  EXPECT_EQ(http::ProcessAnswerBudget()->Held(), 0u);
}

// Layout lists read at once hold no more than the process's budget of large answers: those that
// find no room wait their turn (not answered 5xx) and are answered whole once there is room; the
// bytes are given back when the answers have left.
TEST(ConfigSyncAPI, LayoutListsReadAtOnceHoldNoMoreThanTheAnswerBudget) {
  Served s;
  const int64_t user = 9200;
  const std::string token = Bearer("user-" + std::to_string(user));
  for (int i = 0; i < 6; ++i) {
    const std::string id = *NewUUIDv4();
    ASSERT_EQ(s.Do("POST", "/layouts", token, R"({"id":")" + id + R"(","cells":")" + std::string(100000, 'x') + "\"}").status,
              201);
  }
  const std::string want = s.Do("GET", "/layouts", token).body;
  ASSERT_GT(want.size(), 600000u);
  const auto& budget = http::ProcessAnswerBudget();
  // Room for one list of six layouts as large as they may be read, and a half: no two of them
  // are taken at once.
  const size_t limit = 6 * store::Store::kMaxLayoutTextBytes * 3 / 2;
  budget->SetLimit(limit);
  auto blocker = budget->Take(Context(), limit);
  ASSERT_TRUE(blocker);
  budget->ResetPeak();

  constexpr int kAtOnce = 4;
  std::atomic<int> answered{0};
  std::vector<http::testing::Response> answers(kAtOnce);
  {
    std::vector<std::jthread> readers;
    for (int i = 0; i < kAtOnce; ++i) {
      readers.emplace_back([&, i] {
        answers[i] = s.Do("GET", "/layouts", token);
        ++answered;
      });
    }
    for (int i = 0; i < 1000 && budget->Waiting() < kAtOnce; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(budget->Waiting(), static_cast<size_t>(kAtOnce));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(answered.load(), 0) << "a list was answered without room for it";
    blocker->Release();
    budget->ResetPeak();
  }
  for (const auto& a : answers) {
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(a.body == want) << a.body.size() << " bytes, not " << want.size();
  }
  EXPECT_LE(budget->Peak(), limit);
  EXPECT_GE(budget->Peak(), want.size());
  EXPECT_EQ(budget->Held(), 0u);
  EXPECT_EQ(budget->Waiting(), 0u);
  budget->SetLimit(http::kDefaultAnswerBudgetBytes);
}

// The other lists of a size known only once they are read take their share of the same budget
// before their read: while it is full they wait their turn, and are answered as before once
// there is room.
TEST(ConfigSyncAPI, OtherListsWaitForRoomInTheAnswerBudgetAndAreAnsweredAsBefore) {
  Served s;
  const int64_t d = zt::FreshDomain();
  const std::string ap = "hosts/node-1/DeviceDravo.3/SourceEndpoint.video:0:0";
  s.w.site.SetNodes({"node-1"});
  s.w.site.SetCameras("node-1", {CameraJSON(ap, "node-1", "Gate", R"(["g"])")});
  s.w.site.SetGroups(R"({"groups":[{"groupId":"root","name":"Root","description":"","parent":"","groups":["g"]},)"
                     R"({"groupId":"g","name":"Yard","description":"","parent":"root","groups":[]}]})");
  s.w.Connect(d, "node-1", kAllCaps);
  ASSERT_FALSE(s.w.svc->syncConfigForDomain(*s.w.ctx, d));
  ASSERT_FALSE(s.w.svc->syncGroupsForDomain(*s.w.ctx, d));
  const std::string id = std::to_string(d);
  s.w.cloud.SetDomains(5, R"([{"domainId":)" + id + R"(,"permissions":{"canViewCameras":true}}])");
  struct Case {
    const char* name;
    std::string target, headers;
    const char* shows;  // a text the answer holds
  };
  const Case cases[] = {
      {"a user's cameras", "/cameras", Bearer("user-5"), "Gate"},
      {"a user's groups", "/groups", Bearer("user-5"), "Yard"},
      {"a domain's cameras", "/internal/cameras?domainId=" + id + "&include=groups,detectors", "", "Gate"},
      {"the group names of domains", "/internal/groupNames?domainIds=" + id, "", "Yard"},
      {"a domain's groups", "/internal/groups", Bearer("domain-" + id), "Yard"},
      {"a domain's objects", "/internal/objects?domainId=" + id + "&include=cameras,archives", "", "Gate"},
  };
  const auto& budget = http::ProcessAnswerBudget();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto want = s.Do("GET", c.target, c.headers);
    ASSERT_EQ(want.status, 200) << want.body;
    ASSERT_NE(want.body.find(c.shows), std::string::npos) << want.body;
    EXPECT_EQ(budget->Held(), 0u);
    auto blocker = budget->Take(Context(), budget->Limit());
    ASSERT_TRUE(blocker);
    std::atomic<bool> answered{false};
    http::testing::Response got;
    std::jthread reader([&] {
      got = s.Do("GET", c.target, c.headers);
      answered = true;
    });
    for (int i = 0; i < 1000 && budget->Waiting() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(budget->Waiting(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(answered.load()) << "a list was read without room for it";
    blocker->Release();
    reader.join();
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, want.body);
    EXPECT_EQ(budget->Held(), 0u);
  }

  // Beside large answers waiting for room (another service's, another tenant's), these lists are
  // not held behind them.
  auto held = budget->Take(Context(), budget->Limit() / 4 * 3);
  ASSERT_TRUE(held);
  std::jthread large([&] { EXPECT_TRUE(budget->Take(Context(), budget->Limit() / 2)); });
  for (int i = 0; i < 1000 && budget->Waiting() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(budget->Waiting(), 1u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> answered{false};
    http::testing::Response got;
    std::jthread reader([&] {
      got = s.Do("GET", c.target, c.headers);
      answered = true;
    });
    for (int i = 0; i < 1000 && !answered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(answered.load()) << "a small list waited behind a large answer";
    if (!answered) held->Release();  // lets it go
    reader.join();
    EXPECT_EQ(got.status, 200) << got.body;
  }
  held->Release();
  large.join();
}

// A layout is bound by the text the database writes for it too, which is what its list is made of:
// numbers whose exponent the database writes out in full ("1e308" comes back as 309 digits) would
// make a layout that a create takes read as megabytes. Ordinary documents near the limit, whose
// text only gains the spaces after ":" and ",", are kept.
TEST(ConfigSyncAPI, ALayoutWhoseStoredTextWouldBeFarLargerIsRefused) {
  Served s;
  const std::string token = Bearer("user-9300");
  const std::string too_large = R"({"code":400,"description":"layout too large","key":"error.bad.request"})" "\n";
  auto numbers = [](const std::string& id, const char* n, size_t count) {
    std::string out = R"({"id":")" + id + R"(","a":[)";
    for (size_t i = 0; i < count; ++i) out += (i ? "," : "") + std::string(n);
    return out + "]}";
  };
  const std::string kept_id = *NewUUIDv4();
  // Zeros near the most a create takes: their text is half as long again, and kept.
  const std::string zeros = numbers(kept_id, "0", 64000);
  ASSERT_LE(zeros.size(), store::Store::kMaxLayoutBytes);
  auto made = s.Do("POST", "/layouts", token, zeros);
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string kept = s.Do("GET", "/layouts", token).body;
  ASSERT_GT(kept.size(), 180000u);

  struct Case {
    const char* name;
    const char* number;
    size_t count;
  };
  const Case cases[] = {
      {"the largest exponent", "1e308", 20000},
      {"exponents written out to a few times their length", "1e99", 25000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = *NewUUIDv4();
    const std::string body = numbers(id, c.number, c.count);
    ASSERT_LE(body.size(), store::Store::kMaxLayoutBytes);
    auto create = s.Do("POST", "/layouts", token, body);
    EXPECT_EQ(create.status, 400);
    EXPECT_EQ(create.body, too_large);
    auto put = s.Do("PUT", "/layouts", token, "[" + numbers(kept_id, c.number, c.count) + "]");
    EXPECT_EQ(put.status, 400);
    EXPECT_EQ(put.body, too_large);
    const std::string now = s.Do("GET", "/layouts", token).body;
    EXPECT_TRUE(now == kept) << now.size() << " bytes, not " << kept.size();
  }
}

}  // namespace
}  // namespace zc::configsync::testing
