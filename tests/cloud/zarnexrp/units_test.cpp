// The tunnel server's parts on their own: settings, agent records, the registry's stored form and
// both registry forms, the directors and answer rewriting, the token and request helpers, the
// frame-sharing hook and its caches, the answers read from a site's stream.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "cloud/model/connection.h"
#include "cloud/zarnexrp/server/config.h"
#include "cloud/zarnexrp/server/connstore.h"
#include "cloud/zarnexrp/server/directors.h"
#include "cloud/zarnexrp/server/public_auth.h"
#include "cloud/zarnexrp/util/h2.h"
#include "cloud/zarnexrp/util/streamproxy.h"
#include "cloud/zarnexrp/util/util.h"
#include "cloud/zarnexrp/util/websocket.h"
#include "cloud/util/connmuxer/connmuxer.h"
#include "cloud/zarnexrp/wsproxy/hook.h"
#include "cloud/httpspeedtest/speedt.h"
#include "cloud/yamux/yamux.h"
#include "common/json/codec.h"
#include "common/jwt/jwt.h"
#include "common/redis/client.h"
#include "support/muxpeer.h"
#include "support/servers.h"
#include "h2_site.h"

namespace zc::zrp {
namespace {

using namespace std::chrono_literals;

server::EnvLookup Env(std::map<std::string, std::string> m) {
  return [m](std::string_view k) -> std::optional<std::string> {
    auto it = m.find(std::string(k));
    return it == m.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
}

TEST(Config, ReadsPlainNamesAndValidatesAsTheSettingsSay) {
  auto c = server::ReadConfig(Env({{"HOSTNAME", "host-1"},
                                   {"ZARNEXRP_PUBLIC_HANDLER_PORT", " 08888 "},
                                   {"ZARNEXRP_FOR_DOMAIN_TYPES", " vms/on-site , device/tunnel"},
                                   {"ZARNEXRP_CONN_CHECK_ENABLE", "TRUE"},
                                   {"ZARNEXRP_WS_PROXY_V2_DISABLE", "yes"},
                                   {"ZARNEXRP_REDIS_SD_TTL_SECONDS", "-3"},
                                   {"ZARNEXCLOUD_CONN_CHECK_ENABLE", "true"}}));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->ZRPInstanceName, "host-1");  // HOSTNAME when no server name
  EXPECT_EQ(c->ZRPPublicHandlerPort, 8888);
  EXPECT_EQ(c->ZRPInstanceAddress, "host-1:8888");
  EXPECT_EQ(c->ZRPInstanceS2SAddress, "host-1:8889");
  EXPECT_EQ(c->ForDomainTypes, (std::vector<std::string>{"vms/on-site", "device/tunnel"}));
  EXPECT_TRUE(c->ConnCheckEnable);
  EXPECT_FALSE(c->WSProxyV2Disabled);
  EXPECT_EQ(c->Region, "common");
  EXPECT_EQ(c->JetStreamUrls, std::vector<std::string>{""});  // unset: one empty address
  // No program-prefix fallback: a ZARNEXCLOUD_ form of a tunnel key changes nothing.
  EXPECT_EQ(server::ReadConfig(Env({{"ZARNEXCLOUD_PUBLIC_HANDLER_PORT", "9"}}))->ZRPPublicHandlerPort, 8888);

  struct Bad {
    std::map<std::string, std::string> env;
    std::string want;
  };
  for (const auto& b : std::vector<Bad>{
           {{{"ZARNEXRP_FOR_DOMAIN_TYPES", "vms/on-site,,device/tunnel"}},
            "failed parse env param [ZARNEXRP_FOR_DOMAIN_TYPES] with error: unknown for domain type: "},
           {{{"ZARNEXRP_FOR_DOMAIN_TYPES", "VMS/on-site"}},
            "failed parse env param [ZARNEXRP_FOR_DOMAIN_TYPES] with error: unknown for domain type: VMS/on-site"},
           {{{"ZARNEXRP_PUBLIC_HANDLER_PORT", "0"}},
            "bad value for param: ZARNEXRP_PUBLIC_HANDLER_PORT, must be in interval [1..65535]"},
           {{{"ZARNEXRP_PUBLIC_HANDLER_PORT", "65536"}},
            "bad value for param: ZARNEXRP_PUBLIC_HANDLER_PORT, must be in interval [1..65535]"},
           {{{"ZARNEXRP_PUBLIC_HANDLER_PORT", "-1"}},
            "bad value for param: ZARNEXRP_PUBLIC_HANDLER_PORT, must be in interval [1..65535]"},
           {{{"ZARNEXRP_REDIS_SD_TTL_SECONDS", "x"}},
            "failed parse env param [ZARNEXRP_REDIS_SD_TTL_SECONDS] with error: failed parse param "
            "[ZARNEXRP_REDIS_SD_TTL_SECONDS] as int with error: strconv.Atoi: parsing \"x\": invalid syntax"}}) {
    auto r = server::ReadConfig(Env(b.env));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), b.want);
  }

  struct V {
    std::map<std::string, std::string> env;
    std::string err, public_host;
  };
  const std::map<std::string, std::string> ok = {{"ZARNEXRP_PUBLIC_ADDR", "tunnel.example"},
                                                 {"ZARNEXRP_ZARNEXCLOUD_ADDR", "127.0.0.1:8000"}};
  auto with = [&](std::map<std::string, std::string> extra) {
    auto m = ok;
    for (auto& [k, v] : extra) m[k] = v;
    return m;
  };
  for (const auto& v : std::vector<V>{
           {ok, "", "tunnel.example:443"},
           {with({{"ZARNEXRP_PUBLIC_ADDR", "tunnel.example:8443"}}), "", "tunnel.example:8443"},
           {with({{"ZARNEXRP_PUBLIC_ADDR", "::1"}}), "bad value ::1 for param [ZARNEXRP_PUBLIC_ADDR]", ""},
           {{{"ZARNEXRP_ZARNEXCLOUD_ADDR", "x:1"}}, "param [ZARNEXRP_PUBLIC_ADDR] not set", ""},
           {{{"ZARNEXRP_PUBLIC_ADDR", "t"}}, "reroz addr not specified", ""},
           {with({{"ZARNEXRP_INTERNAL_AGENT_ADDRESS", "h:8080"}}), "", "tunnel.example:443"},
           {with({{"ZARNEXRP_INTERNAL_AGENT_ADDRESS", "h:9090"}}),
            "bad port for ZARNEXRP_INTERNAL_AGENT_ADDRESS: h:9090, need port 8080", ""},
           {with({{"ZARNEXRP_INTERNAL_AGENT_ADDRESS", "h"}}),
            "bad format for ZARNEXRP_INTERNAL_AGENT_ADDRESS: h, need host:port format", ""},
           {with({{"ZARNEXRP_CONSUL_ADDRESS", "consul"}}), "bad format for ZARNEXRP_CONSUL_ADDRESS: consul, need host:port format", ""},
       }) {
    auto c2 = server::ReadConfig(Env(v.env));
    ASSERT_TRUE(c2);
    Error err = c2->Validate();
    EXPECT_EQ(err ? err.Message() : "", v.err);
    if (!err) {
      EXPECT_EQ(c2->ZRPPublicHost, v.public_host);
      EXPECT_EQ(c2->ZRPInstanceS2SAddress, "");  // no Redis, no ZARNEXCLOUD_ZRP_SERVER_ADDR
      EXPECT_EQ(c2->RedisServiceDiscoveryTTLSeconds, 5);
    }
  }
  auto sd = server::ReadConfig(Env(with({{"ZARNEXRP_REDIS_SD_TTL_SECONDS", "-3"}, {"ZARNEXRP_OTEL_ENABLE", "true"}})));
  ASSERT_FALSE(sd->Validate());
  EXPECT_EQ(sd->RedisServiceDiscoveryTTLSeconds, 1);
  EXPECT_EQ(sd->OTelCollectorGRPCHost, "localhost:4317");
  // A Redis that cannot be reached fails validation; a reachable one is opened.
  auto bad_redis = server::ReadConfig(Env(with({{"ZARNEXRP_DOMAIN_CONN_REDIS_ADDR", "127.0.0.1:1"}})));
  Error e = bad_redis->Validate();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message().rfind("unable to connect to redis with error: ", 0), 0u) << e.Message();
  auto good_redis = server::ReadConfig(Env(with({{"ZARNEXRP_DOMAIN_CONN_REDIS_ADDR", zc::testing::RedisAddr()},
                                                  {"ZARNEXCLOUD_ZRP_SERVER_ADDR", "x:1"}})));
  ASSERT_FALSE(good_redis->Validate());
  EXPECT_TRUE(good_redis->RedisClient);
}

TEST(AgentRecords, ReadLenientlyWrittenAsAgentsExpect) {
  auto m = json::Unmarshal<model::DomainInfoMsg>(
      R"({"DOMAIN_ID":"42","version":"1.0.0","auth_token":"jwt","unknown":1,)"
      R"("vms_info":{"version":{"product_name":"ZarnexNext","version":"4.10.0.0"},"currentNode":{"name":"n1"},)"
      R"("domainInfo":{"DomainUID":"u","Name":"D"}},"agent_version":{"version":"7"},)"
      R"("capabilities":{"vms_caps":["agent.cap.web.server ","agent.cap.nbl.proxy"]}})");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->GetIDInt64(), 42);
  EXPECT_EQ(model::DomainInfoMsg::GetAuthToken(&*m), "");  // the sign token only
  EXPECT_EQ(model::VMSInfo::GetNodeName(m->VMSInfo.get()), "n1");
  EXPECT_EQ(model::AgentVersionInfo::GetVersion(m->AgentVersion.get()), "7");
  EXPECT_FALSE(model::AgentCapabilities::HasWebServerCap(m->Capabilities.get()));  // the blank counts
  EXPECT_TRUE(model::AgentCapabilities::HasNblProxyCap(m->Capabilities.get()));
  EXPECT_FALSE(model::AgentCapabilities::HasNblProxyCap(nullptr));
  EXPECT_EQ(model::VMSInfo::String(m->VMSInfo.get()),
            "version info:\ncompany name: \nproduct name: ZarnexNext\nversion: 4.10.0.0\nrevision: \nnode name: n1\n");
  EXPECT_EQ(model::VMSInfo::String(nullptr), "nil");
  model::DomainInfoMsg bare;
  bare.DomainID = "abc";
  EXPECT_EQ(bare.GetIDInt64(), 0);
  EXPECT_EQ(json::Marshal(bare),
            R"({"domain_id":"abc","version":"","vms_info":null,"private_url_prefixes":[],"version_protocol":"",)"
            R"("device_type":"","agent_version":null,"capabilities":null})");
  for (auto [v, want] : std::vector<std::pair<std::string, bool>>{
           {R"({"product_name":"ZarnexNext","version":"4.5.0.0"})", true},
           {R"({"product_name":"ZarnexNext","version":"4.4.99.99"})", false},
           {R"({"product_name":"ZarnexNext","version":"4.10.0.0"})", true},
           {R"({"product_name":"ZarnexNext","version":"4.5"})", false},
           {R"({"product_name":"ZarnexNext","version":"4.5.0.x"})", false},
           {"", true},
           {"not json", true},
           {R"({"product_name":"ZarnexOne","version":"1.0"})", true}}) {
    EXPECT_EQ(model::IsZNTokenAllowed(v), want) << v;
  }
}

model::ConnectionInfo Record(std::string key, int64_t domain) {
  model::ConnectionInfo c;
  c.ConnKey = std::move(key);
  c.DomainID = domain;
  c.ZrpPrefix = "zrp-1";
  c.DomainInfoMsg = std::make_shared<model::DomainInfoMsg>();
  c.DomainInfoMsg->DomainID = std::to_string(domain);
  c.DomainInfoMsg->SignToken = "secret";
  return c;
}

TEST(Registry, StoredFormIsMessagePackKeyedByFieldNames) {
  model::ConnectionInfo c = Record("17_0_qeabkx", 17);
  c.HTTPErrTimestamp = 5;
  std::string b = server::EncodeConnectionInfo(c);
  // A map of the 13 fields; integers in the 8-byte signed form.
  EXPECT_EQ(static_cast<uint8_t>(b[0]), 0x8d);
  const std::string domain_id = std::string("\xa8") + "DomainID" + "\xd3" + std::string(7, '\0') + "\x11";
  EXPECT_EQ(b.substr(1, domain_id.size()), domain_id);
  EXPECT_NE(b.find(std::string("\xb0") + "HTTPErrTimestamp" + "\xd3" + std::string(7, '\0') + "\x05"), std::string::npos);
  model::ConnectionInfo back;
  ASSERT_FALSE(server::DecodeConnectionInfo(b, back));
  EXPECT_EQ(json::Marshal(back), json::Marshal(c));
  // Readers take any integer form and skip keys they do not know.
  std::string other = "\x83\xa8" "DomainID" "\x11" "\xa5" "Extra" "\xc0" "\xa7" "ConnKey" "\xa3" "a_b";
  ASSERT_FALSE(server::DecodeConnectionInfo(other, back));
  EXPECT_EQ(back.DomainID, 17);
  EXPECT_EQ(back.ConnKey, "a_b");
  EXPECT_TRUE(server::DecodeConnectionInfo("\x83\xa8", back));
}

redis::ClientPtr Redis() {
  redis::InitParams p;
  p.Addr = zc::testing::RedisAddr();
  auto c = redis::InitRedisClient(Context(), p);
  EXPECT_TRUE(c) << c.error().Message();
  return c ? *c : nullptr;
}

TEST(Registry, BothFormsKeepTheContract) {
  const int64_t base = 700000000 + (static_cast<int64_t>(::getpid()) % 100000) * 100;
  for (bool with_redis : {false, true}) {
    SCOPED_TRACE(with_redis ? "redis" : "memory");
    auto store = server::NewConnStore(with_redis ? Redis() : nullptr);
    const Context ctx;
    const int64_t d = base + (with_redis ? 1 : 2);
    const std::string k1 = fmt::format("{}_1_aaaaaa", d), k10 = fmt::format("{}_10_bbbbbb", d);
    for (const std::string& bad : {std::string("17_0"), std::string("17_0_ab_cd")}) {
      Error err = store->SaveConnectionInfo(ctx, Record(bad, 17));
      ASSERT_TRUE(err);
      EXPECT_NE(err.Message().find("bad conn key format: " + bad), std::string::npos) << err.Message();
      EXPECT_TRUE(store->ExtendConnectionInfoTTL(ctx, bad));
      EXPECT_TRUE(store->IncConnHighLoadedRequestsCounter(ctx, bad));
    }
    ASSERT_FALSE(store->SaveConnectionInfo(ctx, Record(k1, d)));
    ASSERT_FALSE(store->SaveConnectionInfo(ctx, Record(k10, d)));
    EXPECT_EQ(*store->DomainConnsCount(ctx, d), 2);
    EXPECT_EQ(*store->DomainNodeConnsCount(ctx, d, "1"), 1);  // node 1 is not node 10
    EXPECT_EQ(*store->FindOnlineDomainsFrom(ctx, {d, d + 50, d}), (std::vector<int64_t>{d, d}));
    EXPECT_TRUE(store->FindOnlineDomainsFrom(ctx, {})->empty());
    // Counters: never below 0; the error stamp orders the sorted list.
    ASSERT_FALSE(store->DecConnHighLoadedRequestsCounter(ctx, k1));
    ASSERT_FALSE(store->IncConnHighLoadedRequestsCounter(ctx, k10));
    ASSERT_FALSE(store->MarkConnInfoAsError(ctx, k1));
    auto list = store->GetConnectionInfosByDomainIDs(ctx, {d + 50, d}, true);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    ASSERT_EQ(list->front().Connections.size(), 2u);
    EXPECT_EQ(list->front().Connections[0].ConnKey, k10);  // no error first
    EXPECT_EQ(list->front().Connections[0].HighLoadedRequestsCount, 1);
    EXPECT_EQ(list->front().Connections[1].HighLoadedRequestsCount, 0);
    EXPECT_GT(list->front().Connections[1].HTTPErrTimestamp, 0);
    EXPECT_EQ(list->front().Connections[1].DomainInfoMsg->SignToken, "");
    // A second save of a key: refused in Redis, replaced in memory.
    Error again = store->SaveConnectionInfo(ctx, Record(k1, d));
    EXPECT_EQ(again ? again.Message() : "", with_redis ? "already.online" : "");
    ASSERT_FALSE(store->DeleteConnectionInfo(ctx, d, k1));
    if (!with_redis) ASSERT_FALSE(store->DeleteConnectionInfo(ctx, d, k1));  // the second copy
    EXPECT_EQ(store->ExtendConnectionInfoTTL(ctx, k1), server::ErrConnectionNotInStore());
    ASSERT_FALSE(store->ExtendConnectionInfoTTL(ctx, k10));
    ASSERT_FALSE(store->DeleteConnectionInfo(ctx, d, k10));
    EXPECT_EQ(*store->DomainConnsCount(ctx, d), 0);
  }
  // A Redis record without a lifetime cannot be changed.
  auto redis = Redis();
  auto store = server::NewConnStore(redis);
  const std::string k = fmt::format("{}_0_cccccc", base + 3);
  ASSERT_TRUE(redis->Do(Context(), {"SET", *server::RedisConnKey(k), server::EncodeConnectionInfo(Record(k, base + 3))}));
  Error err = store->IncConnHighLoadedRequestsCounter(Context(), k);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("conn with key: " + k + " has not expire time"), std::string::npos) << err.Message();
  (void)redis->Do(Context(), {"DEL", *server::RedisConnKey(k)});
}

// An agent that reconnects at once: its new connection is saved before the old one's second
// removal (its go-away removes it, its session's end again). The domain keeps the new one: it is
// listed, counted and online, where the memory form dropped the domain's whole list.
TEST(Registry, AGoneConnectionRemovedAgainLeavesTheDomainsNewOne) {
  const int64_t base = 700000000 + (static_cast<int64_t>(::getpid()) % 100000) * 100;
  for (bool with_redis : {false, true}) {
    SCOPED_TRACE(with_redis ? "redis" : "memory");
    auto store = server::NewConnStore(with_redis ? Redis() : nullptr);
    const Context ctx;
    const int64_t d = base + (with_redis ? 4 : 5);
    const std::string old_key = fmt::format("{}_0_oldold", d), new_key = fmt::format("{}_0_newnew", d);
    ASSERT_FALSE(store->SaveConnectionInfo(ctx, Record(old_key, d)));
    ASSERT_FALSE(store->DeleteConnectionInfo(ctx, d, old_key));
    ASSERT_FALSE(store->SaveConnectionInfo(ctx, Record(new_key, d)));
    ASSERT_FALSE(store->DeleteConnectionInfo(ctx, d, old_key));
    EXPECT_EQ(*store->DomainConnsCount(ctx, d), 1);
    EXPECT_EQ(*store->DomainNodeConnsCount(ctx, d, "0"), 1);
    EXPECT_EQ(*store->FindOnlineDomainsFrom(ctx, {d}), (std::vector<int64_t>{d}));
    auto list = store->GetConnectionInfosByDomainIDs(ctx, {d}, false);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    ASSERT_EQ(list->front().Connections.size(), 1u);
    EXPECT_EQ(list->front().Connections[0].ConnKey, new_key);
    ASSERT_FALSE(store->ExtendConnectionInfoTTL(ctx, new_key));
    ASSERT_FALSE(store->DeleteConnectionInfo(ctx, d, new_key));
    EXPECT_EQ(*store->DomainConnsCount(ctx, d), 0);
  }
}

TEST(Directors, RewriteRequestsAndAnswersForTheSite) {
  EXPECT_EQ(server::replacePath("/zrp/17_0_a/webclient/x", 0), "/webclient/x");
  EXPECT_EQ(server::replacePath("/zrp/17_0_a", 0), "/");
  EXPECT_EQ(server::replacePath("/zrp/17_0_a/rtspproxy/stream", 1), "/stream");
  EXPECT_EQ(server::replacePath("/zrp/17_0_a/rtspproxy/stream", 0), "/rtspproxy/stream");
  EXPECT_EQ(server::replacePath("/zrp/17_0_a/rtspproxy", 1), "");
  EXPECT_EQ(server::QueryWithoutAuthToken("b=2&authToken=x&a=1&authToken=y"), "a=1&b=2");

  struct Case {
    std::string auth;
    std::string login, password, token;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"Bearer cloud", "admin", "pw", "vms", "Bearer vms"},
           {"Bearer cloud", "admin", "pw", "", "Basic " + json::Base64Encode("admin:pw")},
           {"Bearer cloud", "admin", "", "", ""},
           {"", "", "", "vms", "Bearer vms"},
           {"Basic dXNlcjpwdw==", "admin", "pw", "vms", "Basic dXNlcjpwdw=="},
       }) {
    http::Request r;
    r.path = r.raw_path = "/zrp/k/api";
    r.ctx = util::WithZNCredentials(Context(), c.login, c.password, c.token);
    util::OutRequest out;
    out.path = r.raw_path;
    if (!c.auth.empty()) out.header.Set("Authorization", c.auth);
    out.header.Set("X-Reroz-Auth", "t");
    server::httpDirector(out, r);
    EXPECT_EQ(out.header.Get("Authorization"), c.want) << c.auth;
    EXPECT_FALSE(out.header.Has("X-Reroz-Auth"));
    EXPECT_EQ(out.path, "/api");
  }
  // An NBL request loses the cloud's headers and takes the VMS token.
  http::Header h;
  for (auto n : {"X-Reroz-Connkey", "X-Reroz-Authority", "Authorization"}) h.Set(n, "v");
  server::modifyNBLRequest(h, util::WithZNCredentials(Context(), "", "", "vms"));
  EXPECT_FALSE(h.Has("X-Reroz-Connkey"));
  EXPECT_FALSE(h.Has("X-Reroz-Authority"));
  EXPECT_EQ(h.Get("Authorization"), "Bearer vms");

  // The back end's own cookies (the user's tokens after a SAML login, a login's state) never go
  // through the tunnel, on any of its roads; the site's own cookies go on as they came.
  struct CookieCase {
    std::vector<std::string> sent, want;
  };
  for (const auto& c : std::vector<CookieCase>{
           {{"site=1; accessToken=T; refreshToken=R; lang=en"}, {"site=1; lang=en"}},
           {{"accessToken=T", "site=2"}, {"site=2"}},
           {{" okta_session_state = s ;oauth_session=o"}, {}},
           {{"revedu_session_state=r; site=3; azure_saml_login=m"}, {"site=3"}},
           {{"AccessToken=site-own; accessTokenX=y"}, {"AccessToken=site-own; accessTokenX=y"}},
           {{"site=a=b;;"}, {"site=a=b;;"}},
       }) {
    SCOPED_TRACE(c.sent.front());
    auto with = [&] {
      http::Header h;
      for (const auto& v : c.sent) h.Add("Cookie", v);
      return h;
    };
    http::Request r;
    r.path = r.raw_path = "/zrp/k/api";
    util::OutRequest out;
    out.path = r.raw_path;
    out.header = with();
    server::httpDirector(out, r);
    auto values = [](const http::Header& h) {
      std::vector<std::string> v;
      for (auto x : h.Values("Cookie")) v.emplace_back(x);
      return v;
    };
    EXPECT_EQ(values(out.header), c.want) << "http";
    http::Header ws = with();
    server::wsDirector(r, ws, false);
    EXPECT_EQ(values(ws), c.want) << "websocket";
    http::Header nbl = with();
    server::modifyNBLRequest(nbl, Context());
    EXPECT_EQ(values(nbl), c.want) << "nbl";
    util::RawRequest raw;
    raw.header = with();
    server::rtspDirector(raw, r);
    EXPECT_EQ(values(raw.header), c.want) << "rtsp";
  }

  // Origins of WebSocket upgrades.
  auto origin = [](std::string o, std::string host) {
    http::Request r;
    r.host = host;
    if (!o.empty()) r.header.Set("Origin", o);
    return server::CheckWebSocketOrigin(r, "tunnel.example:443", "alt.example", {"https://app.example"});
  };
  EXPECT_TRUE(origin("", "x"));
  EXPECT_TRUE(origin("https://tunnel.example", "tunnel.example:8888"));
  EXPECT_TRUE(origin("https://alt.example:1", "x"));
  EXPECT_TRUE(origin("https://app.example", "x"));
  EXPECT_FALSE(origin("https://evil.example", "tunnel.example"));
  EXPECT_FALSE(origin("not a url", "tunnel.example"));
}

TEST(Helpers, TokensRequestsAndRawTexts) {
  EXPECT_EQ(util::WriteResp(502, "short read"),
            "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: 10\r\n\r\nshort read");
  util::RawRequest req{"GET", "/a", "x=1", {}};
  req.header.Add("X-Two", "1");
  req.header.Add("X-Two", "2");
  EXPECT_EQ(util::WriteReq(req), "GET /a?x=1 HTTP/1.1\r\nX-Two: 1\r\n\r\n");
  auto bearer = [](std::string v) {
    http::Request r;
    r.header.Set("Authorization", v);
    return util::ExtractBearerToken(r);
  };
  EXPECT_EQ(bearer("Bearer"), "");
  EXPECT_EQ(bearer("bearer abc"), "");
  EXPECT_EQ(bearer("Basic abc"), "");
  EXPECT_EQ(bearer("Bearer abc"), "abc");
  auto tok = [](std::string payload) { return "h." + jwt::Base64URLEncode(payload) + ".s"; };
  EXPECT_EQ(util::ExtractUserIDFromToken(tok(R"({"userid":42})")), "42");
  EXPECT_EQ(util::ExtractUserIDFromToken(tok(R"({"UserID":"42"})")), "");
  EXPECT_EQ(util::ExtractUserIDFromToken("a.b"), "");
  EXPECT_EQ(util::ExtractUserIDFromToken(tok(R"({"userid":42})") + ".x"), "");  // four parts
  EXPECT_EQ(util::ExtractUserIDFromToken(tok(R"({"userid":null})")), "");
  EXPECT_EQ(bearer("Bearer "), "");
  EXPECT_EQ(bearer("BEARER abc"), "");
  EXPECT_EQ(util::ExtractUserIDFromToken("h." + jwt::Base64URLEncode(R"({"UserID":7})") + "=.s"), "");
  http::Request ws;
  ws.header.Set("Connection", "keep-alive, Upgrade");
  ws.header.Set("Upgrade", "WebSocket");
  EXPECT_TRUE(util::IsWebSocketRequest(ws));
  ws.header.Del("Upgrade");
  EXPECT_FALSE(util::IsWebSocketRequest(ws));
  // Lines of a list field are one list: the tokens may stand on any of them.
  http::Request lines;
  lines.header.Add("Connection", "keep-alive");
  lines.header.Add("Connection", "Upgrade");
  lines.header.Add("Upgrade", "foo");
  lines.header.Add("Upgrade", "websocket");
  EXPECT_TRUE(util::IsWebSocketRequest(lines));
  lines.header.Del("Connection");
  lines.header.Add("Connection", "keep-alive");
  lines.header.Add("Connection", "close");
  EXPECT_FALSE(util::IsWebSocketRequest(lines));
  http::Request rtsp;
  rtsp.header.Set("Content-Type", "application/x-rtsp-tunnelled; x=1");
  EXPECT_FALSE(util::IsRTSPOverHTTPRequest(rtsp));
  rtsp.header.Set("X-SessionCookie", "c");
  EXPECT_TRUE(util::IsRTSPOverHTTPRequest(rtsp));

  // The speed test delivers at most its bound: more is refused before a byte of it is made.
  EXPECT_EQ(server::ReadConfig(Env({}))->DebugDownloadMaxBytes, 10485760);
  EXPECT_EQ(server::ReadConfig(Env({{"ZARNEXRP_DEBUG_DOWNLOAD_MAX_BYTES", "2048"}}))->DebugDownloadMaxBytes, 2048);
  struct Download {
    std::string query;
    int status;
    std::string body;  // a size, or the refusal's text
  };
  auto download = speedt::GetHandlerFunc(nullptr, 2048);
  for (const auto& d : std::vector<Download>{{"size=2048", 200, "2048"},
                                             {"size=0", 200, "0"},
                                             {"size=2049", 400, "size must be at most 2048 bytes\n"},
                                             {"", 400, "size must be at most 2048 bytes\n"},  // the default size
                                             {"size=99999999999999999999", 400, "size must be at most 2048 bytes\n"}}) {
    SCOPED_TRACE(d.query);
    http::Request r;
    r.method = "GET";
    r.path = "/debug/download";
    r.raw_query = d.query;
    http::ResponseRecorder w;
    download(w, r);
    EXPECT_EQ(w.Code(), d.status);
    EXPECT_EQ(d.status == 200 ? std::to_string(w.Body().size()) : w.Body(), d.body);
  }

  EXPECT_EQ(speedt::FormatSpeed(2048, 1s), "2.000000 Kib/s");
  EXPECT_EQ(speedt::FormatSpeed(500, 1s), "500.000000 b/s");
  EXPECT_EQ(speedt::humanize::IBytes(9), "9 B");
  EXPECT_EQ(speedt::humanize::IBytes(1023), "1023 B");
  EXPECT_EQ(speedt::humanize::IBytes(1024), "1.0 KiB");
  EXPECT_EQ(speedt::humanize::IBytes(10485760), "10 MiB");
  EXPECT_EQ(speedt::humanize::IBytes(1536), "1.5 KiB");
}

TEST(AccessRules, PathsAndPermissions) {
  using server::HasAccessToDeviceResource;
  using server::HasAccessToDomainResource;
  EXPECT_TRUE(HasAccessToDomainResource("/webclient/", {"viewWebConfigurator"}));
  EXPECT_FALSE(HasAccessToDomainResource("/configurator/", {"viewWebClient"}));
  EXPECT_FALSE(HasAccessToDomainResource("/failover/configurator", {"viewWebConfigurator"}));
  EXPECT_TRUE(HasAccessToDomainResource("/failover/configurator", {"viewSuperVisor"}));
  EXPECT_TRUE(HasAccessToDomainResource("/other", {}));
  EXPECT_FALSE(HasAccessToDeviceResource("/x/bridge/pty", {"deviceConfigureBridge", "deviceDownloadSupport"}));
  EXPECT_TRUE(HasAccessToDeviceResource("/quillet/support", {"deviceDownloadSupport"}));
  // A site's web server on Windows reads a path in any letter case and with back slashes; the
  // guarded parts are guarded in every such spelling.
  for (const char* path : {"/WebClient/index.html", "/WEBCLIENT/", "/x\\webclient\\index.html"}) {
    EXPECT_FALSE(HasAccessToDomainResource(path, {"viewCameras"})) << path;
    EXPECT_TRUE(HasAccessToDomainResource(path, {"viewWebClient"})) << path;
  }
  for (const char* path : {"/Configurator/", "/webclient\\CONFIGURATOR/x"}) {
    EXPECT_FALSE(HasAccessToDomainResource(path, {"viewWebClient"})) << path;
  }
  EXPECT_FALSE(HasAccessToDomainResource("/FailOver/", {"viewWebConfigurator"}));
  EXPECT_FALSE(HasAccessToDeviceResource("/x/Bridge/PTY", {"deviceConfigureBridge", "deviceDownloadSupport"}));
  EXPECT_FALSE(HasAccessToDeviceResource("/x\\bridge\\pty", {"deviceConfigureBridge", "deviceDownloadSupport"}));
  EXPECT_FALSE(HasAccessToDeviceResource("/Quillet/Support", {"deviceConfigureBridge"}));
  EXPECT_FALSE(HasAccessToDeviceResource("/CONFIGURATOR/", {"deviceDownloadSupport"}));
  EXPECT_EQ(server::UnverifiedParseToken("").error().Message(), "auth.token.is.empty");
  http::Request r;
  r.target = "/p?authToken=q";
  r.raw_query = "authToken=q";
  r.header.Set("Authorization", "Bearer h");
  EXPECT_EQ(server::GetAuthTokenFromRequest(r), "q");
  r.raw_query.clear();
  http::Request r2;
  r2.header.Set("Authorization", "Bearer h");
  EXPECT_EQ(server::GetAuthTokenFromRequest(r2), "h");
  r2.header.Set("Authorization", "whole");
  EXPECT_EQ(server::GetAuthTokenFromRequest(r2), "whole");
}

TEST(FrameSharing, StoredFramesAreRebuiltForEachViewerWithinTheirConnection) {
  auto cache = std::make_shared<wsproxy::SharedSampleCache>(4 << 20);
  wsproxy::ZrpServerHook a(cache, "conn-a", log::Logger()), b(cache, "conn-b", log::Logger());
  auto meta = [](std::string payload, std::string key, uint8_t m) { return payload + key + std::string(1, char(m)); };
  // An ordinary message loses its meta byte, whatever bits 1 and 2 say.
  for (uint8_t m : {0xF0, 0xF2, 0xF4, 0xF6}) EXPECT_EQ(*a.ModifyMessage("plain" + std::string(1, char(m))), "plain");
  for (uint8_t m : {0xE1, 0x01}) EXPECT_FALSE(a.ModifyMessage("x" + std::string(1, char(m))));
  // Store a 1,000-byte frame, then a reference with a 10-byte stream id.
  std::string frame(1000, 'f');
  EXPECT_EQ(*a.ModifyMessage(meta(frame, "KEY1", 0xF1)), frame);
  auto rebuilt = a.ModifyMessage(meta("0123456789", "KEY1", 0xF3));
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->size(), 1000u);
  EXPECT_EQ(rebuilt->substr(3, 10), "0123456789");
  EXPECT_EQ(rebuilt->substr(13), std::string(987, 'f'));
  EXPECT_EQ(*a.ModifyMessage(meta("ab", "KEY1", 0xF3)), "fffab" + std::string(995, 'f'));  // the store is untouched
  // Another connection's agent with the same key gets its own data only.
  EXPECT_EQ(*b.ModifyMessage(meta(std::string(500, 'g'), "KEY1", 0xF1)), std::string(500, 'g'));
  EXPECT_EQ(a.ModifyMessage(meta("id", "KEY1", 0xF3))->size(), 1000u);
  // Sizes and the big flag must agree; a big read finds no small entry (after its retries).
  EXPECT_FALSE(a.ModifyMessage(meta(std::string(65528, 'x'), "BIG1", 0xF1)));
  EXPECT_FALSE(a.ModifyMessage(meta(std::string(65527, 'x'), "BIG1", 0xF5)));
  EXPECT_TRUE(a.ModifyMessage(meta(std::string(65527, 'x'), "BIG1", 0xF1)));
  EXPECT_TRUE(a.ModifyMessage(meta(std::string(65528, 'y'), "BIG2", 0xF5)));
  EXPECT_FALSE(a.ModifyMessage(meta("id", "BIG1", 0xF7)));
  // A reference that arrives before its frame is answered once the frame is stored.
  std::thread later([&] {
    std::this_thread::sleep_for(100ms);
    (void)a.ModifyMessage(meta(std::string(100, 'l'), "LATE", 0xF1));
  });
  auto waited = a.ModifyMessage(meta("id", "LATE", 0xF3));
  later.join();
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->size(), 100u);
  // Fixed capacity: the oldest frames are overwritten.
  auto small = std::make_shared<wsproxy::SharedSampleCache>(64 * 1024);
  ASSERT_FALSE(small->add("c", "OLD1", std::string(20000, 'o'), false));
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(small->add("c", "NEW" + std::to_string(i), std::string(20000, 'n'), false));
  EXPECT_FALSE(small->get("c", "OLD1", false));
  EXPECT_TRUE(small->get("c", "NEW3", false));
}

// The connections of these tests: no addresses, deadlines that change nothing.
class ScriptedConn : public netconn::Conn {
 public:
  std::optional<netconn::Addr> LocalAddr() const override { return std::nullopt; }
  std::optional<netconn::Addr> RemoteAddr() const override { return std::nullopt; }
  Error SetDeadline(netconn::Deadline) override { return {}; }
  Error SetReadDeadline(netconn::Deadline) override { return {}; }
  Error SetWriteDeadline(netconn::Deadline) override { return {}; }
};

// A connection whose reads give fixed bytes (a peer that has sent them and stopped).
class BytesConn final : public ScriptedConn {
 public:
  explicit BytesConn(std::string data) : data_(std::move(data)) {}
  using Conn::Write;
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  Error Write(std::string_view d, size_t* w) override {
    written += d;
    if (w) *w = d.size();
    return {};
  }
  Error Close() override { return {}; }
  std::string written;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// A connection whose peer ends it while a write is under way: the reads wait until the write
// numbered `end_at`, which then lets them see the end, waits until its owner has closed the
// connection and fails as a closed stream does.
class EndsDuringAWriteConn final : public ScriptedConn {
 public:
  explicit EndsDuringAWriteConn(int end_at) : end_at_(end_at) {}
  using Conn::Write;
  Result<size_t> Read(char*, size_t) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return ended_; });
    return size_t{0};
  }
  Error Write(std::string_view d, size_t* w) override {
    std::unique_lock lk(mu_);
    if (closed_) return NewError("stream closed");
    if (++writes_ == end_at_) {
      ended_ = true;
      cv_.notify_all();
      cv_.wait(lk, [&] { return closed_; });
      return NewError("stream closed");
    }
    if (w) *w = d.size();
    return {};
  }
  Error Close() override {
    std::lock_guard lk(mu_);
    closed_ = ended_ = true;
    cv_.notify_all();
    return {};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const int end_at_;
  int writes_ = 0;
  bool ended_ = false;
  bool closed_ = false;
};

// What a peer sends, taken apart frame by frame as the bytes come: the data of its DATA frames
// by stream, without their padding, and the streams its frames end; other frames carry no data.
TEST(H2Client, TheFrameTapHandsEachStreamItsDataAndItsEnd) {
  using testing::H2Frame;
  const struct {
    const char* name;
    std::string bytes;
    std::map<int32_t, std::string> data;
    std::vector<int32_t> ended;
  } cases[] = {
      {"data of two streams, interleaved", H2Frame(0, 0, 1, "ab") + H2Frame(0, 0, 3, "xy") + H2Frame(0, 0, 1, "cd"),
       {{1, "abcd"}, {3, "xy"}}, {}},
      {"padded data", H2Frame(0, 0x8, 1, std::string("\x03", 1) + "data" + std::string(3, '\0')), {{1, "data"}}, {}},
      {"padding that claims more than the frame", H2Frame(0, 0x8, 1, std::string("\x09", 1) + "data"), {}, {}},
      {"heads, settings and pings carry none", H2Frame(4, 0, 0, "") + H2Frame(1, 0x4, 1, "head") +
                                                    H2Frame(6, 0, 0, std::string(8, 'p')) + H2Frame(0, 0, 1, "d"),
       {{1, "d"}}, {}},
      {"the end of a body, of trailers and a reset",
       H2Frame(0, 0x1, 1, "last") + H2Frame(1, 0x5, 3, "trailers") + H2Frame(3, 0, 5, std::string(4, '\0')),
       {{1, "last"}}, {1, 3, 5}},
      {"an empty DATA frame", H2Frame(0, 0x1, 7, ""), {}, {7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole, and a byte at a time.
    for (size_t step : {c.bytes.size(), size_t{1}}) {
      util::H2FrameTap tap;
      std::map<int32_t, std::string> data;
      std::vector<int32_t> ended;
      for (size_t at = 0; at < c.bytes.size(); at += step) {
        tap.Feed(std::string_view(c.bytes).substr(at, step), [&](int32_t id, std::string_view d) { data[id].append(d); },
                 [&](int32_t id) { ended.push_back(id); });
      }
      EXPECT_EQ(data, c.data);
      EXPECT_EQ(ended, c.ended);
    }
  }
}

// The gRPC port answers a site's end of stream with 503 "Unexpected disconnection" and other
// failures with 502: a request whose head was being written when the site's end arrived fails
// with the end of stream, not with the connection its session closed meanwhile.
TEST(H2Client, ARequestWrittenAsThePeerEndsFailsWithTheEndOfStream) {
  auto conn = std::make_shared<EndsDuringAWriteConn>(2);  // the first write is the preface
  auto session = util::H2Session::Start(conn, util::H2Session::Role::Client, nullptr, log::Logger());
  ASSERT_TRUE(session) << session.error().Message();
  const util::H2Fields head{{":method", "POST"}, {":scheme", "http"}, {":authority", "site"}, {":path", "/x.Y/Z"}};
  auto st = (*session)->Submit(head, true);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), util::ErrH2EOF())) << st.error().Message();
  EXPECT_FALSE((*session)->Alive());
  // Later requests fail the same way, at once.
  auto again = (*session)->Submit(head, true);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), util::ErrH2EOF())) << again.error().Message();
  (*session)->Wait();
}

// A client's session carries the calls of every caller of a site over one connection: an answer
// that is never read to its end (its caller has gone) gives back to the connection what of it came,
// so the calls after more such answers than the connection's window holds still get their bodies.
TEST(H2Client, AnswersLeftUnreadGiveTheConnectionsWindowBack) {
  auto ln = netconn::Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(ln);
  // An answer that fits its stream's window of 1 MiB with its end, so it ends unread.
  constexpr size_t kAnswer = (1 << 20) - (16 << 10);
  std::shared_ptr<util::H2Session> site;
  std::thread accept([&] {
    auto c = (*ln)->Accept();
    if (!c) return;
    auto s = util::H2Session::Start(
        *c, util::H2Session::Role::Server,
        [](std::shared_ptr<util::H2Stream> st) {
          if (!st->WaitHead() || st->SendHead({{":status", "200"}}, false)) return;
          if (!st->SendData(std::string(kAnswer, 'a'))) (void)st->Finish();
        },
        log::Logger());
    if (s) site = *s;
  });
  auto conn = netconn::DialTCP("127.0.0.1", (*ln)->Port());
  ASSERT_TRUE(conn);
  auto session = util::H2Session::Start(*conn, util::H2Session::Role::Client, nullptr, log::Logger());
  accept.join();
  ASSERT_TRUE(session) << session.error().Message();
  ASSERT_TRUE(site);
  const util::H2Fields head{{":method", "GET"}, {":scheme", "http"}, {":authority", "site"}, {":path", "/x"}};
  // 1100 answers of almost 1 MiB, more than the connection's window of 1 GiB: each is left
  // unread once its head has come.
  for (int i = 0; i < 1100; ++i) {
    auto st = (*session)->Submit(head, true);
    ASSERT_TRUE(st) << st.error().Message();
    ASSERT_TRUE((*st)->WaitHead()) << i;
  }
  auto last = (*session)->Submit(head, true);
  ASSERT_TRUE(last);
  auto body = std::async(std::launch::async, [st = *last] {
    std::vector<char> buf(64 << 10);
    size_t got = 0;
    for (;;) {
      auto n = st->Read(buf.data(), buf.size());
      if (!n || *n == 0) return got;
      got += *n;
    }
  });
  // A bound on the wait, so that a stalled connection fails the test instead of holding it.
  if (body.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the last answer's body did not come";
    (*session)->Close();
  }
  EXPECT_EQ(body.get(), kAnswer);
  (*session)->Close();
  site->Close();
}

// A request its site provably did not take fails so that it may go again over another session:
// refused (REFUSED_STREAM), above the last stream id of the site's GOAWAY, or never written at
// all once the session had ended; one the site may have taken fails with the end of stream
// alone, as it must not be sent twice.
TEST(H2Client, ARequestTheSiteDidNotTakeFailsAsRefused) {
  using testing::H2GoAway;
  using testing::H2Reset;
  struct Case {
    const char* name;
    testing::ScriptedH2Site::Script script;
    bool refused;
  };
  const std::vector<Case> cases{
      {"GOAWAY below its id, connection kept", {[](uint32_t) { return H2GoAway(0); }, false}, true},
      {"GOAWAY below its id, connection ended", {[](uint32_t) { return H2GoAway(0); }, true}, true},
      {"REFUSED_STREAM", {[](uint32_t id) { return H2Reset(id, 7); }, false}, true},
      {"GOAWAY naming it, connection ended", {[](uint32_t id) { return H2GoAway(id); }, true}, false},
      {"connection ended without GOAWAY", {[](uint32_t) { return std::string(); }, true}, false},
      {"CANCEL", {[](uint32_t id) { return H2Reset(id, 8); }, false}, false},
  };
  const util::H2Fields head{{":method", "POST"}, {":scheme", "http"}, {":authority", "site"}, {":path", "/x.Y/Z"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testing::ScriptedH2Site site({tc.script});
    auto conn = netconn::DialTCP("127.0.0.1", site.Port());
    ASSERT_TRUE(conn);
    auto session = util::H2Session::Start(*conn, util::H2Session::Role::Client, nullptr, log::Logger());
    ASSERT_TRUE(session) << session.error().Message();
    // The request fails as it is written, when the site's word has come first (its session
    // ending with it), or as its answer is awaited.
    auto st = (*session)->Submit(head, true);
    Error failed;
    if (st) {
      auto got = (*st)->WaitHead();
      ASSERT_FALSE(got);
      failed = got.error();
    } else {
      failed = st.error();
    }
    EXPECT_EQ(Is(failed, util::ErrH2Refused()), tc.refused) << failed.Message();
    if (tc.script.end) {
      // Once the session has ended, a request written nowhere was not taken either.
      (*session)->Wait();
      auto late = (*session)->Submit(head, true);
      ASSERT_FALSE(late);
      EXPECT_TRUE(Is(late.error(), util::ErrH2Refused())) << late.error().Message();
    }
    (*session)->Close();
    EXPECT_EQ(site.Heads(), 1);
  }
}

TEST(WebSocketFrames, HostileLengthsAndMasksAreRefused) {
  using namespace std::string_literals;
  struct Case {
    std::string name, bytes, want;
  };
  for (const auto& c : std::vector<Case>{
           // A first fragment, then a continuation whose 64-bit length would wrap the sum.
           {"length that wraps the limit",
            "\x01\x82"s + "abcd" + "xy" + "\x80\xff"s + "\x00\x00\x00\x00\xff\xff\xff\xf0"s + "abcd",
            "websocket: read limit exceeded"},
           {"length with the high bit", "\x82\xff"s + std::string(8, '\xff') + "abcd", "websocket: bad frame length"},
           {"over the limit", "\x82\xfe\x10\x00"s + "abcd", "websocket: read limit exceeded"},
           {"unmasked from a client", "\x81\x02hi", "websocket: bad MASK"},
           {"long control frame", "\x89\xfe\x00\x80"s + "abcd", "websocket: bad control frame"},
           {"continuation first", "\x80\x80"s + "abcd", "websocket: continuation after final message frame"},
       }) {
    SCOPED_TRACE(c.name);
    auto conn = std::make_shared<BytesConn>(c.bytes);
    util::WSConn ws(conn, false, "", 1024);
    auto m = ws.ReadMessage();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(), c.want);
    // A message over the limit is closed with "message too big" (1009) before the error.
    if (c.want == "websocket: read limit exceeded") EXPECT_EQ(conn->written, "\x88\x02\x03\xf1"s);
  }
  // A fragmented masked message within the limit reads whole; a ping between is answered.
  std::string frames = "\x01\x82"s + std::string(4, '\0') + "he" + "\x89\x80"s + std::string(4, '\0') + "\x80\x83"s +
                       std::string(4, '\0') + "llo";
  auto conn = std::make_shared<BytesConn>(frames);
  util::WSConn ws(conn, false, "", 1024);
  auto m = ws.ReadMessage();
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->data, "hello");
  EXPECT_EQ(conn->written, "\x8a\x00"s);
}

// A peer that has sent some bytes and then keeps silent: once they are taken, a read waits until
// the connection is closed (and then meets its end); `waiting` counts the reads that wait.
class SilentAfterConn final : public ScriptedConn {
 public:
  explicit SilentAfterConn(std::string data) : data_(std::move(data)) {}
  using Conn::Write;
  Result<size_t> Read(char* buf, size_t n) override {
    std::unique_lock lk(mu_);
    if (pos_ < data_.size()) {
      size_t k = std::min(n, data_.size() - pos_);
      std::memcpy(buf, data_.data() + pos_, k);
      pos_ += k;
      return k;
    }
    ++waiting;
    cv_.notify_all();
    cv_.wait(lk, [&] { return closed_; });
    return size_t{0};
  }
  Error Write(std::string_view, size_t* w) override {
    if (w) *w = 0;
    return {};
  }
  Error Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  bool WaitWaiting() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, ::zc::testing::kPatience, [&] { return waiting > 0; });
  }
  int waiting = 0;  // under mu_

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;
  size_t pos_ = 0;
  bool closed_ = false;
};

size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// A frame's header announces its length before its bytes come, and the length is only the
// peer's word: peers that announce messages of 16 MiB (the limit), send a few bytes of each and
// keep silent hold no more memory than they sent, not 16 MiB each. Masked as a user's browser
// sends them and unmasked as a site's, a single frame and a fragment after a first one.
TEST(WebSocketFrames, AnAnnouncedLengthTakesNoMemoryBeforeItsBytesCome) {
  using namespace std::string_literals;
  constexpr size_t kLimit = 16u << 20;
  const std::string len16m = "\x00\x00\x00\x00\x01\x00\x00\x00"s;
  struct Case {
    std::string name;
    bool client;  // the side reading: a client reads a site's unmasked frames
    std::string bytes;
  };
  const Case cases[] = {
      {"masked from a user", false, "\x82\xff"s + len16m + "abcd" + "first bytes"},
      {"unmasked from a site", true, "\x82\x7f"s + len16m + "first bytes"},
      {"a fragment after a first one", true, "\x02\x02hi"s + "\x80\x7f" + "\x00\x00\x00\x00\x00\xff\xff\xf0"s + "more"},
  };
  constexpr int kPeers = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = ResidentBytes();
    std::vector<std::shared_ptr<SilentAfterConn>> conns;
    std::vector<std::thread> readers;
    for (int i = 0; i < kPeers; ++i) {
      conns.push_back(std::make_shared<SilentAfterConn>(c.bytes));
      readers.emplace_back([conn = conns.back(), client = c.client] {
        util::WSConn ws(conn, client, "", kLimit);
        auto m = ws.ReadMessage();
        EXPECT_FALSE(m);
      });
    }
    for (auto& conn : conns) ASSERT_TRUE(conn->WaitWaiting());
    // Every reader has its frame's header and first bytes and waits for the rest.
    const size_t grown = ResidentBytes() > before ? ResidentBytes() - before : 0;
    for (auto& conn : conns) (void)conn->Close();
    for (auto& t : readers) t.join();
    EXPECT_LT(grown, size_t{kPeers} * (2u << 20)) << "held " << grown / (1 << 20) << " MiB for " << kPeers << " peers";
  }
}

TEST(FrameSharing, GrpcSampleBodies) {
  wsproxy::SharedSampleCache cache(4 << 20);
  std::string data(1000, 'd');
  auto stored = wsproxy::HandleMediaBody(cache, "c", data + "KEY1" + "\xF0");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, data);
  auto ref = wsproxy::HandleMediaBody(cache, "c", std::string("KEY1") + "\xF1");
  ASSERT_TRUE(ref);
  EXPECT_EQ(*ref, data);
  auto wrong = wsproxy::HandleMediaBody(cache, "c", "x\x71");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "wrong meta byte recieved wrong meta byte 1110001");
  auto big = wsproxy::HandleMediaBody(cache, "c", data + "KEY2" + "\xF2");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "failed write body to shared cache: mismatch data len: 1000 and is big data attribute: true");
}

// Answers read from a site's stream, each form of body: the bytes come whole whatever read size
// the caller uses, the stream is kept for the next exchange only after a body that ended where
// its head said (nothing beyond it), and a body cut short is an error, never a short success.
TEST(StreamTransport, AnswerBodiesOfEveryFormComeWholeAndOnlyCleanEndsKeepTheStream) {
  const std::string big(70000, 'z');
  struct Case {
    std::string name;
    std::string method;
    std::string answer;  // written at once after the request head
    bool close;          // the site closes the stream after the answer
    std::string body;    // what the caller reads
    std::string error;   // the read's error, when the body is cut short
    size_t idle;         // streams kept afterwards
  };
  const std::vector<Case> cases{
      {"a length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n" + big, false, big, "", 1},
      {"a length, and bytes beyond it", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcEXTRA", false, "abc", "", 0},
      {"chunked", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", false,
       "abcde", "", 1},
      {"to the end of the stream", "GET", "HTTP/1.1 200 OK\r\n\r\n" + big, true, big, "", 0},
      {"a length cut short", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n" + big.substr(0, 1000), true,
       big.substr(0, 1000), "failed read response body: unexpected EOF", 0},
      {"no body (204)", "GET", "HTTP/1.1 204 No Content\r\n\r\n", false, "", "", 1},
      {"the head of a HEAD", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n", false, "", "", 1},
  };
  for (const auto& tc : cases) {
    for (size_t read_size : {size_t{1000}, size_t{64 * 1024}}) {
      SCOPED_TRACE(tc.name + ", reads of " + std::to_string(read_size));
      auto ln = netconn::Listener::Listen("127.0.0.1", 0);
      ASSERT_TRUE(ln);
      std::thread site([&] {
        auto c = (*ln)->Accept();
        if (!c) return;
        std::string head;
        char ch;
        while (!head.ends_with("\r\n\r\n")) {
          auto n = (*c)->Read(&ch, 1);
          if (!n || *n == 0) return;
          head += ch;
        }
        (void)(*c)->Write(tc.answer);
        if (tc.close) {
          (*c)->Close();
          return;
        }
        (void)(*c)->Read(&ch, 1);  // until the transport lets the stream go
      });
      auto t = std::make_shared<util::StreamTransport>([port = (*ln)->Port()]() -> Result<netconn::ConnPtr> {
        auto c = netconn::DialTCP("127.0.0.1", port);
        if (!c) return Fail(c.error());
        return netconn::ConnPtr(*c);
      });
      util::OutRequest req;
      req.method = tc.method;
      req.host = "site";
      auto resp = t->RoundTrip(req);
      ASSERT_TRUE(resp) << resp.error().Message();
      std::string got;
      std::vector<char> buf(read_size);
      Error err;
      for (;;) {
        auto n = (*resp)->Read(buf.data(), buf.size());
        if (!n) {
          err = n.error();
          break;
        }
        if (*n == 0) break;
        got.append(buf.data(), *n);
      }
      EXPECT_EQ(got, tc.body);
      EXPECT_EQ(err ? err.Message() : "", tc.error);
      resp->reset();
      EXPECT_EQ(t->IdleCount(), tc.idle);
      t->CloseIdle();
      (*ln)->Close();
      site.join();
    }
  }
}

// The threads of this process now.
size_t ThreadsNow() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A request body of n bytes made as it is read (byte i is i * 7 % 251): never waits.
class PatternBody final : public io::Reader {
 public:
  explicit PatternBody(size_t n) : n_(n) {}
  Result<size_t> Read(char* buf, size_t n) override {
    const size_t k = std::min(n, n_ - at_);
    for (size_t i = 0; i < k; ++i) buf[i] = static_cast<char>((at_ + i) * 7 % 251);
    at_ += k;
    return k;
  }

 private:
  size_t n_;
  size_t at_ = 0;
};

// Many long request bodies at once through one session's streams, as the tunnel's proxy sends
// uploads: each body (beyond what is sent before the answer is read) goes from a fiber of the
// shared loops, so 32 uploads held by the site take no thread of their own beyond what 32 held
// requests without a body take; the site then reads half of them whole (every byte arrives, in
// order) and answers the other half before reading their bodies, and each caller hears its own
// answer while its body is still being sent (nobody waits for a sender). Only yamux's streams
// hold a body back on their own: smux (version 1) has one budget for the whole session, which
// bodies held unread would fill before every head is through, so there the site reads and
// answers each request as it comes.
TEST(StreamTransport, ManyLongBodiesAtOnceTakeNoThreadEachAndAnAnswerBeforeTheBodyIsHeard) {
  constexpr int kRequests = 32;
  constexpr size_t kBody = 1 << 20;  // beyond a stream's window: a sender waits for the site
  for (std::string proto : {"yamux", "smux"}) {
    SCOPED_TRACE(proto);
    const bool hold = proto == "yamux";
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto tunnel = connmuxer::GetMuxer(std::make_shared<netconn::TCPConn>(fds[0]), proto, true);
    auto agent = connmuxer::GetMuxer(std::make_shared<netconn::TCPConn>(fds[1]), proto, false);
    ASSERT_TRUE(tunnel && agent);
    auto t = std::make_shared<util::StreamTransport>([m = *tunnel] { return m->Open(); }, 0);

    // The site: a thread per stream reads the head and waits for the word to go on.
    std::mutex mu;
    std::condition_variable cv;
    int heads = 0;
    bool go = !hold;
    std::vector<std::thread> site_threads;
    std::thread site([&, a = *agent] {
      for (;;) {
        auto s = a->Accept();
        if (!s) return;
        site_threads.emplace_back([&, s = *s] {
          std::string head;
          char ch;
          while (!head.ends_with("\r\n\r\n")) {
            auto n = s->Read(&ch, 1);
            if (!n || *n == 0) return;
            head += ch;
          }
          {
            std::unique_lock lk(mu);
            ++heads;
            cv.notify_all();
            cv.wait(lk, [&] { return go; });
          }
          std::string answer;
          if (head.starts_with("GET")) {
            answer = "HTTP/1.1 204 No Content\r\n\r\n";
          } else if (head.find("X-Read: yes") != std::string::npos) {
            std::vector<char> buf(64 * 1024);
            size_t got = 0;
            bool in_order = true;
            while (got < kBody) {
              auto n = s->Read(buf.data(), std::min(buf.size(), kBody - got));
              if (!n || *n == 0) break;
              for (size_t i = 0; i < *n; ++i) in_order = in_order && buf[i] == static_cast<char>((got + i) * 7 % 251);
              got += *n;
            }
            std::string text = "got " + std::to_string(got) + (in_order ? " in order" : " out of order");
            answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
          } else {
            answer = "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 4\r\nConnection: close\r\n\r\nfull";
          }
          (void)s->Write(answer);
          s->Close();
        });
      }
    });

    auto wait_heads = [&](int n) {
      std::unique_lock lk(mu);
      return cv.wait_for(lk, ::zc::testing::kPatience, [&] { return heads >= n; });
    };
    auto release = [&] {
      std::lock_guard lk(mu);
      go = true;
      cv.notify_all();
    };
    auto rearm = [&] {
      std::lock_guard lk(mu);
      go = !hold;
      heads = 0;
    };
    // The callers' futures wait for their answers when they go: declared before the clean-up,
    // which lets the site go on and ends both sessions, they go after it.
    std::vector<std::future<std::string>> plain, uploads;
    struct Cleanup {
      std::function<void()> fn;
      ~Cleanup() { fn(); }
    } cleanup{[&] {
      release();
      (*tunnel)->Close();
      (*agent)->Close();
      if (site.joinable()) site.join();
      for (auto& th : site_threads) {
        if (th.joinable()) th.join();
      }
    }};
    // The most threads seen over a little while (a sender thread starts just after its head).
    auto most_threads = [] {
      size_t most = 0;
      for (int i = 0; i < 20; ++i) {
        most = std::max(most, ThreadsNow());
        std::this_thread::sleep_for(10ms);
      }
      return most;
    };
    auto exchange = [&](bool with_body, bool read_first) {
      return std::async(std::launch::async, [&, with_body, read_first]() -> std::string {
        util::OutRequest req;
        req.method = with_body ? "POST" : "GET";
        req.host = "site";
        PatternBody body(kBody);
        if (with_body) {
          req.body = &body;
          req.content_length = kBody;
          if (read_first) req.header.Set("X-Read", "yes");
        }
        auto resp = t->RoundTrip(req);
        if (!resp) return "error: " + resp.error().Message();
        std::string text = std::to_string((*resp)->status) + " ";
        char buf[256];
        for (;;) {
          auto n = (*resp)->Read(buf, sizeof buf);
          if (!n) return text + "error: " + n.error().Message();
          if (*n == 0) break;
          text.append(buf, *n);
        }
        return text;
      });
    };

    // Held requests without a body: the threads they take (callers and the site's).
    for (int i = 0; i < kRequests; ++i) plain.push_back(exchange(false, false));
    ASSERT_TRUE(wait_heads(kRequests));
    const size_t held_plain = hold ? most_threads() : 0;
    release();
    for (auto& f : plain) EXPECT_EQ(f.get(), "204 ");
    for (auto& th : site_threads) th.join();
    site_threads.clear();
    rearm();

    // As many uploads held, their bodies waiting on the streams' windows.
    for (int i = 0; i < kRequests; ++i) uploads.push_back(exchange(true, i % 2 == 0));
    ASSERT_TRUE(wait_heads(kRequests));
    if (hold) {
      const size_t held_uploads = most_threads();
      EXPECT_LT(held_uploads, held_plain + kRequests / 2) << "a thread per body";
    }
    release();
    for (int i = 0; i < kRequests; ++i) {
      EXPECT_EQ(uploads[i].get(), i % 2 == 0 ? "200 got 1048576 in order" : "413 full") << i;
    }
  }
}

// A stream of a tunnel kept for the next request, on which a few more bytes came after its
// answer (a site's late interim answer): those bytes answer nobody, so the stream is not used
// again; the next request goes on a stream of its own and gets only its own answer.
TEST(StreamTransport, AKeptStreamOnWhichLateBytesCameIsNotUsedAgain) {
  auto ln = netconn::Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(ln);
  auto ours = netconn::DialTCP("127.0.0.1", (*ln)->Port());
  ASSERT_TRUE(ours);
  auto theirs = (*ln)->Accept();
  ASSERT_TRUE(theirs);
  auto tunnel = yamux::Session::Client(netconn::ConnPtr(*ours));
  auto agent = yamux::Session::Server(netconn::ConnPtr(*theirs));
  ASSERT_TRUE(tunnel && agent);
  std::mutex mu;
  std::condition_variable cv;
  int streams = 0, late_written = 0;
  // The agent's side: each stream answers its requests by their paths, and after the first
  // answer of its first stream writes a late interim answer.
  std::thread site([&] {
    std::vector<std::thread> served;
    for (;;) {
      auto st = (*agent)->AcceptStream();
      if (!st) break;
      const int nth = [&] {
        std::lock_guard lk(mu);
        return ++streams;
      }();
      served.emplace_back([&, st = *st, nth] {
        std::string in;
        char buf[4096];
        for (int answered = 0;; ++answered) {
          size_t end;
          while ((end = in.find("\r\n\r\n")) == std::string::npos) {
            auto n = st->Read(buf, sizeof buf);
            if (!n || *n == 0) return;
            in.append(buf, *n);
          }
          const std::string path = in.substr(in.find(' ') + 1, in.find(' ', in.find(' ') + 1) - in.find(' ') - 1);
          in.erase(0, end + 4);
          if (st->Write(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", path.size(), path))) return;
          if (nth == 1 && answered == 0) {
            std::unique_lock lk(mu);
            cv.wait(lk, [&] { return late_written == -1; });
            lk.unlock();
            (void)st->Write("HTTP/1.1 103 Early Hints\r\nLink: </late.css>; rel=preload\r\n\r\n");
            lk.lock();
            late_written = 1;
            cv.notify_all();
          }
        }
      });
    }
    for (auto& s : served) s.join();
  });
  auto t = std::make_shared<util::StreamTransport>([&]() -> Result<netconn::ConnPtr> {
    auto st = (*tunnel)->OpenStream();
    if (!st) return Fail(st.error());
    return netconn::ConnPtr(*st);
  });
  std::vector<std::string> interims;
  auto ask = [&](const std::string& path) {
    util::OutRequest req;
    req.method = "GET";
    req.path = path;
    req.host = "site";
    req.on_interim = [&](int status, const http::Header& h) { interims.push_back(std::to_string(status) + " " + std::string(h.Get("Link"))); };
    auto resp = t->RoundTrip(req);
    EXPECT_TRUE(resp) << resp.error().Message();
    if (!resp) return std::string();
    std::string got;
    char buf[4096];
    for (;;) {
      auto n = (*resp)->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      got.append(buf, *n);
    }
    return got;
  };
  EXPECT_EQ(ask("/first"), "/first");
  EXPECT_EQ(t->IdleCount(), 1u);
  {
    std::unique_lock lk(mu);
    late_written = -1;
    cv.notify_all();
    cv.wait(lk, [&] { return late_written == 1; });
  }
  // The agent answers a ping after it has sent the late bytes: once it has, they have come.
  ASSERT_TRUE((*tunnel)->Ping());
  EXPECT_EQ(ask("/second"), "/second");
  EXPECT_TRUE(interims.empty()) << interims.front();
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(streams, 2);
  }
  t->CloseIdle();
  (*tunnel)->Close();
  (*agent)->Close();
  site.join();
}

// A site's idle time-out ends all its kept connections at about the same time (a quiet spell after
// a busy one): a request that met it on one kept stream (its 408, then its close) goes again on a
// new stream, never on the next kept one, which the time-out has ended as well; that request was
// answered the 408 of the second.
TEST(StreamTransport, ARequestThatMetTheSitesIdleTimeOutGoesAgainOnANewStream) {
  struct Case {
    std::string method;
    size_t body;
  };
  for (const Case& tc : {Case{"GET", 0}, Case{"PUT", 100}}) {
    SCOPED_TRACE(tc.method);
    auto ln = netconn::Listener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(ln);
    std::mutex mu;
    std::vector<std::thread> served;
    std::vector<std::string> heard;  // the requests' targets, by the connection's number
    // Each connection answers its first request and meets its idle time-out at its second.
    std::thread site([&] {
      for (int conn = 0;; ++conn) {
        auto c = (*ln)->Accept();
        if (!c) break;
        std::lock_guard lk(mu);
        served.emplace_back([&, c = *c, conn] {
          std::string in;
          char buf[4096];
          for (int nth = 0;; ++nth) {
            size_t end;
            while ((end = in.find("\r\n\r\n")) == std::string::npos) {
              auto n = c->Read(buf, sizeof buf);
              if (!n || *n == 0) return (void)c->Close();
              in.append(buf, *n);
            }
            const std::string head = in.substr(0, end + 4);
            size_t length = 0;
            if (auto at = head.find("Content-Length: "); at != std::string::npos) length = std::stoul(head.substr(at + 16));
            while (in.size() < end + 4 + length) {
              auto n = c->Read(buf, sizeof buf);
              if (!n || *n == 0) return (void)c->Close();
              in.append(buf, *n);
            }
            in.erase(0, end + 4 + length);
            if (nth > 0) {
              (void)c->Write("HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
              return (void)c->Close();
            }
            const std::string target = head.substr(head.find(' ') + 1, head.find(' ', head.find(' ') + 1) - head.find(' ') - 1);
            {
              std::lock_guard lk2(mu);
              heard.push_back(std::to_string(conn) + target);
            }
            if (c->Write(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", target.size(), target))) return;
          }
        });
      }
    });
    auto t = std::make_shared<util::StreamTransport>([port = (*ln)->Port()]() -> Result<netconn::ConnPtr> {
      auto c = netconn::DialTCP("127.0.0.1", port);
      if (!c) return Fail(c.error());
      return netconn::ConnPtr(*c);
    });
    auto read_all = [](util::InResponse& r) {
      std::string got;
      char buf[256];
      for (;;) {
        auto n = r.Read(buf, sizeof buf);
        if (!n || *n == 0) return got;
        got.append(buf, *n);
      }
    };
    // Two requests at once leave two kept streams.
    util::OutRequest a, b;
    a.path = "/a";
    b.path = "/b";
    auto ra = t->RoundTrip(a);
    auto rb = t->RoundTrip(b);
    ASSERT_TRUE(ra && rb);
    EXPECT_EQ(read_all(**ra), "/a");
    EXPECT_EQ(read_all(**rb), "/b");
    ra->reset();
    rb->reset();
    ASSERT_EQ(t->IdleCount(), 2u);
    util::OutRequest c;
    c.method = tc.method;
    c.path = "/c";
    PatternBody body(tc.body);
    if (tc.body > 0) {
      c.body = &body;
      c.content_length = static_cast<int64_t>(tc.body);
    }
    auto rc = t->RoundTrip(c);
    ASSERT_TRUE(rc) << rc.error().Message();
    EXPECT_EQ((*rc)->status, 200);
    EXPECT_EQ(read_all(**rc), "/c");
    rc->reset();
    t->CloseIdle();
    (*ln)->Close();
    site.join();
    for (auto& th : served) th.join();
    // The third request was heard once, on a connection of its own.
    EXPECT_EQ(heard, (std::vector<std::string>{"0/a", "1/b", "2/c"}));
  }
}

}  // namespace
}  // namespace zc::zrp
