// The tunnel server end to end on loopback: agents (our multiplexers, and the Go libraries through
// the Go peer) connect, authenticate through the stand-in back end, are registered and greeted,
// renewed and removed; users' HTTP, WebSocket and RTSP-over-HTTP requests reach the site behind
// the agent through the public side, with the access check in front. Two instances, each a process
// of its own, share one Redis.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "cloud/util/connmuxer/smux/muxer.h"
#include "cloud/util/connmuxer/yamux/muxer.h"
#include "cloud/zarnexrp/registry/conn_client.h"
#include "cloud/zarnexrp/server/connstore.h"
#include "cloud/zarnexrp/zrpagent/handlers/httpclient/agent_client.h"
#include "common/commonutil/requestid.h"
#include "common/redis/client.h"
#include "common/redis/cmd_exec.h"
#include "common/unavailable.h"
#include "support/fault_relay.h"
#include "support/muxpeer.h"
#include "support/redis_server.h"
#include "support/servers.h"
#include "support/system.h"
#include "common/http/test_client.h"
#include "tunnel_fixture.h"

namespace zc::zrp::testing {
namespace {

using http::testing::Conn;

TEST(TunnelServer, AgentRegistersIsGreetedRenewedAndRemovedWhenItGoes) {
  StandInBackend backend;
  Site site;
  auto redis = Redis();
  Tunnel t(backend.Addr(), server::NewConnStore(redis));
  t.srv->UpdateHealthCheckInterval(300ms);
  const int64_t domain = FreshDomain();
  FakeAgent agent(t.AgentPort(), {.domain_info = DomainInfoJSON(std::to_string(domain), fmt::format("good-{}", domain)),
                                  .site_port = site.Port()});
  ASSERT_TRUE(agent.WaitMessage([](const std::string& m) { return m.find("Agent connected with key") != std::string::npos; }));
  const std::string key = agent.Key();
  ASSERT_EQ(key.rfind(fmt::format("{}_0_", domain), 0), 0u) << key;
  ASSERT_EQ(key.size(), std::to_string(domain).size() + 3 + 6);

  // One record under "zrpDomain:<domain>:<node>:<connId>", with its 60 s lifetime, kept alive.
  redis::RedisCmdExec exec(redis);
  const std::string rkey = *server::RedisConnKey(key);
  EXPECT_EQ(rkey, fmt::format("zrpDomain:{}:0:{}", domain, key.substr(key.size() - 6)));
  ASSERT_TRUE(exec.KeySetExpire(Context(), rkey, 5s));
  std::this_thread::sleep_for(800ms);
  auto ttl = exec.KeyTTLMilliSeconds(Context(), rkey);
  ASSERT_TRUE(ttl);
  EXPECT_GT(*ttl, 50s);  // renewed to 60 s
  auto value = exec.GetBytesByKeyCheckExist(Context(), rkey);
  ASSERT_TRUE(value && value->second);
  model::ConnectionInfo info;
  ASSERT_FALSE(server::DecodeConnectionInfo(value->first, info));
  EXPECT_EQ(info.ConnKey, key);
  EXPECT_EQ(info.DomainID, domain);
  EXPECT_EQ(info.NameZrpServer, "zrp-test");
  ASSERT_TRUE(info.DomainInfoMsg);
  EXPECT_EQ(info.DomainInfoMsg->SignToken, "");  // never kept in the registry
  EXPECT_EQ(info.DomainInfoMsg->VMSInfo->CurrentNode.Name, "node-1");

  EXPECT_TRUE(t.queue->WaitEvent(fmt::format("node-online {} node-1", domain)));
  EXPECT_TRUE(t.queue->WaitEvent(fmt::format("domain-online {} node-1", domain)));

  // The agent goes: the connection leaves the pool and the registry, and the node goes offline.
  agent.Kill();
  ASSERT_TRUE(t.WaitPool(0));
  EXPECT_TRUE(t.queue->WaitEvent(fmt::format("node-offline {} node-1", domain)));
  auto gone = exec.GetBytesByKeyCheckExist(Context(), rkey);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->second);
}

TEST(TunnelServer, ARecordDeletedFromOutsideEndsItsConnection) {
  StandInBackend backend;
  auto redis = Redis();
  Tunnel t(backend.Addr(), server::NewConnStore(redis));
  t.srv->UpdateHealthCheckInterval(200ms);
  const int64_t domain = FreshDomain();
  FakeAgent agent(t.AgentPort(), {.domain_info = DomainInfoJSON(std::to_string(domain), fmt::format("good-{}", domain))});
  ASSERT_TRUE(agent.WaitMessage([](const std::string& m) { return m.find("Agent connected") != std::string::npos; }));
  redis::RedisCmdExec exec(redis);
  ASSERT_FALSE(exec.DeleteKeys(Context(), {*server::RedisConnKey(agent.Key())}));
  ASSERT_TRUE(agent.WaitMessage([](const std::string& m) { return m.find("connection.not.in.store") != std::string::npos; }));
  EXPECT_TRUE(t.WaitPool(0));
}

// A Redis that keeps nothing on disk and starts again loses every record: the connections it
// named are alive and checked, so their server writes their records again at their next tick
// rather than throwing every site off. A record deleted from outside after that still ends its
// connection.
TEST(TunnelServer, ARecordTheRegistryLostWithItsRestartIsWrittenAgain) {
  ::zc::testing::RedisServer own;
  ASSERT_TRUE(own.Start());
  redis::InitParams p;
  p.Addr = own.Addr();
  auto redis = redis::InitRedisClient(Context(), p);
  ASSERT_TRUE(redis) << redis.error().Message();
  StandInBackend backend;
  Tunnel t(backend.Addr(), server::NewConnStore(*redis), nullptr, log::Level::Warn);
  t.srv->UpdateHealthCheckInterval(200ms);
  const int64_t domain = FreshDomain();
  FakeAgent agent(t.AgentPort(), {.domain_info = DomainInfoJSON(std::to_string(domain), fmt::format("good-{}", domain))});
  ASSERT_TRUE(agent.WaitMessage([](const std::string& m) { return m.find("Agent connected") != std::string::npos; }));
  redis::RedisCmdExec exec(*redis);
  const std::string rkey = *server::RedisConnKey(agent.Key());
  auto stored = [&] {
    auto got = exec.KeyExist(Context(), rkey);
    return got && *got;
  };
  ASSERT_TRUE(stored());
  own.Stop();
  ASSERT_TRUE(own.Restart());
  EXPECT_TRUE(::zc::testing::Eventually(stored, 10s)) << "the record was not written again";
  EXPECT_FALSE(agent.WaitMessage([](const std::string& m) { return m.find("connection.not.in.store") != std::string::npos; },
                                 1s));
  EXPECT_EQ(t.srv->Conns()->PoolSize(), 1u);
  EXPECT_FALSE(t.Logs({"written again"}).empty());

  ASSERT_FALSE(exec.DeleteKeys(Context(), {rkey}));
  ASSERT_TRUE(agent.WaitMessage([](const std::string& m) { return m.find("connection.not.in.store") != std::string::npos; }));
  EXPECT_TRUE(t.WaitPool(0));
}

// One instance of the tunnel server as a process of its own (tests/cloud/zarnexrp/zrp_host.cpp),
// its connection registry in the test Redis, its internal API on a port of the test's choosing.
struct Instance {
  Instance(const std::string& name, const std::string& backend_addr) : internal(::zc::testing::FreeLoopbackPort()) {
    proc = std::make_unique<::zc::testing::ChildProcess>(
        ZC_ZRP_HOST_PATH, std::vector<std::string>{"-backend", backend_addr, "-redis", ::zc::testing::RedisAddr(),
                                                   "-name", name, "-internal-port", std::to_string(internal)});
    std::string line = proc->ReadLine();
    int internal_seen = 0;
    if (std::sscanf(line.c_str(), "READY %d %d %d", &agent, &pub, &internal_seen) != 3 || internal_seen != internal) {
      ADD_FAILURE() << name << " did not start: " << line;
    }
  }
  std::string Addr() const { return fmt::format("127.0.0.1:{}", internal); }
  std::unique_ptr<::zc::testing::ChildProcess> proc;
  int agent = 0, pub = 0, internal = 0;
};

TEST(TunnelServer, TwoInstancesOnOneRedisSendConnectionBoundCallsToTheInstanceHoldingTheConnection) {
  StandInBackend backend;
  Site site;
  auto redis = Redis();
  Instance a("zrp-a", backend.Addr()), b("zrp-b", backend.Addr());
  ASSERT_TRUE(a.agent && b.agent);
  const int64_t domain = FreshDomain();
  FakeAgent agent(a.agent, {.domain_info = DomainInfoJSON(std::to_string(domain), fmt::format("good-{}", domain)),
                            .site_port = site.Port()});
  ASSERT_TRUE(agent.WaitMessage([](const std::string& m) { return m.find("Agent connected with key") != std::string::npos; }));
  const std::string key = agent.Key();
  redis::RedisCmdExec exec(redis);
  const std::string rkey = *server::RedisConnKey(key);
  auto stored = exec.GetBytesByKeyCheckExist(Context(), rkey);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->second);

  // The registry, asked through the instance without the connection, names the one with it.
  const auto ctx = Context::Background().WithValue(std::string(::zc::commonutil::kXRequestIDKey), std::string("two-inst"));
  ::zc::zrp::registry::ConnServiceHTTPClient registry(b.Addr());
  auto conn = registry.GetAnyZrpDomainConnection(ctx, domain);
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ((*conn)->ConnKey, key);
  EXPECT_EQ((*conn)->ZRPInstanceS2SAddress, a.Addr());
  auto online = registry.FindOnlineDomainsFrom(ctx, {domain});
  ASSERT_TRUE(online);
  EXPECT_EQ(*online, std::vector<int64_t>{domain});

  // The back end's call goes to that instance and through the connection to the site.
  zrpagent::httpclient::Client agent_api(false);
  ASSERT_FALSE(agent_api.EditDomain(ctx, **conn, "Site A"));
  EXPECT_NE(site.LastHead().find("PUT /api/v1/cc/domain\n"), std::string::npos) << site.LastHead();
  EXPECT_NE(site.LastHead().find("X-Request-Id: two-inst"), std::string::npos) << site.LastHead();

  // The other instance holds no such connection and forwards nothing, on either side.
  auto r = http::testing::RoundTrip(static_cast<uint16_t>(b.internal),
                                    "GET /api/v1/cc/domain/nodes HTTP/1.1\r\nHost: i\r\nX-RerozClient-ConnKey: " + key +
                                        "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "Proxy with key " + key + " not found");
  const std::string user = Token(5, "accessToken");
  backend.SetRights(user, Rights(R"(["viewWebClient"])"));
  const int before = site.requests.load();
  r = Get(b.pub, "/zrp-b/" + key + "/webclient/index.html", "Authorization: Bearer " + user + "\r\n");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(site.requests.load(), before);
  r = Get(a.pub, "/zrp-a/" + key + "/webclient/index.html", "Authorization: Bearer " + user + "\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(site.requests.load(), before + 1);

  // The agent goes: its instance removes the record, and the other's registry no longer has it.
  agent.Kill();
  Result<std::shared_ptr<model::ConnectionInfo>> after = conn;
  for (int i = 0; i < 500 && after; ++i) {
    std::this_thread::sleep_for(20ms);
    after = registry.GetAnyZrpDomainConnection(ctx, domain);
  }
  ASSERT_FALSE(after);
  EXPECT_TRUE(Is(after.error(), model::ErrDomainNotConnected())) << after.error().Message();
  auto gone = exec.GetBytesByKeyCheckExist(Context(), rkey);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->second);

  // An instance that ends takes its connections' records with it.
  FakeAgent again(a.agent, {.domain_info = DomainInfoJSON(std::to_string(domain), fmt::format("good-{}", domain)),
                            .site_port = site.Port()});
  ASSERT_TRUE(again.WaitMessage([](const std::string& m) { return m.find("Agent connected with key") != std::string::npos; }));
  const std::string rkey2 = *server::RedisConnKey(again.Key());
  a.proc->Signal(SIGTERM);
  EXPECT_EQ(a.proc->Wait(), 0);
  EXPECT_TRUE(again.WaitMessage("server shutdown"));
  auto ended = exec.GetBytesByKeyCheckExist(Context(), rkey2);
  ASSERT_TRUE(ended);
  EXPECT_FALSE(ended->second);
  EXPECT_FALSE(registry.GetAnyZrpDomainConnection(ctx, domain));
}

TEST(TunnelServer, RefusedAgentsAreToldWhyAndLeaveNothingRegistered) {
  StandInBackend backend;
  Tunnel t(backend.Addr());
  struct Case {
    std::string name, info, want;
  };
  const std::string d = std::to_string(FreshDomain());
  std::vector<Case> cases = {
      {"wrong key", DomainInfoJSON(d, "bad-key"), "connection is not authenticated: sign.token.invalid"},
      {"the same wrong key again, from the refusal cache", DomainInfoJSON(d, "bad-key"),
       "connection is not authenticated: auth error by cache: sign.token.invalid"},
      {"handshake version", DomainInfoJSON(d, "good-" + d, "node-1", "1.0.1"),
       "connection is not authenticated: version of agent and server doesn't match"},
      {"domain info that is not JSON", "<html>", "unable to unmarshal json while getting conn info"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAgent agent(t.AgentPort(), {.domain_info = c.info});
    EXPECT_TRUE(agent.WaitMessage([&](const std::string& m) { return m.find(c.want) != std::string::npos; }))
        << fmt::format("{}", fmt::join(agent.Messages(), " | "));
    EXPECT_EQ(t.srv->Conns()->PoolSize(), 0u);
  }
  EXPECT_EQ(backend.validations.load(), 1);  // the cached refusal and the bad version asked nothing
  // A bad key of the domain does not block its agent that has the right one.
  FakeAgent good(t.AgentPort(), {.domain_info = DomainInfoJSON(d, "good-" + d)});
  EXPECT_TRUE(good.WaitMessage([](const std::string& m) { return m.find("Agent connected with key") != std::string::npos; }));
  auto all = t.srv->Conns()->store()->GetAllConnectionInfos(Context());
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front().Connections.size(), 1u);
}

// An agent writes its domain id as text. One that writes a decimal number in another form is that
// domain in every use the tunnel server makes of the id: the back end is asked about the number
// (the stand-in keys the connection by the id it was asked about), a user's rights are asked for
// in it, his kept answer goes with a policy change of that domain, and the registry and the
// events name it. One whose id is no decimal number is refused before the back end is asked, and
// leaves nothing registered.
TEST(TunnelServer, AnAgentsDomainIdIsItsNumberInEveryUseOrTheAgentIsRefused) {
  StandInBackend backend;
  Site site;
  Tunnel t(backend.Addr());
  const int64_t domain = FreshDomain();
  const std::string d = std::to_string(domain);
  std::function<Error(const Context&, const server::PolicyChangeEvent&)> changed;
  {
    std::lock_guard lk(t.queue->mu);
    changed = t.queue->handler;
  }
  ASSERT_TRUE(changed);

  for (const std::string& form : {" " + d, d + " ", fmt::format("0x{:x}", domain), fmt::format("0X{:X}", domain),
                                  d + ".0", d + "abc", std::string("\uff12"), std::string(""),
                                  std::string("9223372036854775808")}) {
    SCOPED_TRACE("\"" + form + "\"");
    FakeAgent agent(t.AgentPort(), {.domain_info = DomainInfoJSON(form, "good-" + form), .site_port = site.Port()});
    EXPECT_TRUE(agent.WaitMessage("bad domain id in conn info: domain id ")) << fmt::format("{}", fmt::join(agent.Messages(), " | "));
    EXPECT_EQ(agent.Key(), "");
    EXPECT_EQ(t.srv->Conns()->PoolSize(), 0u);
  }
  EXPECT_EQ(backend.validations.load(), 0) << "the back end was asked about an id that is no number";

  int64_t user = 70;
  for (const std::string& form : {"0" + d, "+" + d, "000" + d}) {
    SCOPED_TRACE(form);
    FakeAgent agent(t.AgentPort(), {.domain_info = DomainInfoJSON(form, "good-" + d), .site_port = site.Port()});
    ASSERT_TRUE(agent.WaitMessage("Agent connected with key " + d + "_0_")) << fmt::format("{}", fmt::join(agent.Messages(), " | "));
    auto all = t.srv->Conns()->store()->GetAllConnectionInfos(Context());
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ(all->front().ID, domain);
    ASSERT_EQ(all->front().Connections.size(), 1u);
    ASSERT_TRUE(all->front().Connections.front().DomainInfoMsg);
    EXPECT_EQ(all->front().Connections.front().DomainInfoMsg->DomainID, d);

    // His rights are the domain's (the stand-in refuses him in any other); taken away there, his
    // kept answer serves him until the policy change of the domain drops it.
    const std::string token = Token(++user, "accessToken");
    backend.SetRights(token, Rights(R"(["viewWebClient"])"), d);
    auto get = [&] {
      return Get(t.PublicPort(), "/zrp-test/" + agent.Key() + "/webclient/", "Authorization: Bearer " + token + "\r\n").status;
    };
    EXPECT_EQ(get(), 200);
    backend.SetRights(token, Rights("[]"), d);
    EXPECT_EQ(get(), 200);
    server::PolicyChangeEvent ev;
    ev.UserIDs = std::vector<int64_t>{user};
    ev.DomainIDs = std::vector<int64_t>{domain};
    EXPECT_FALSE(changed(Context(), ev));
    EXPECT_EQ(get(), 403);
    agent.Kill();
    ASSERT_TRUE(t.WaitPool(0));
  }
  ASSERT_TRUE(t.queue->WaitEvent(fmt::format("node-offline {} node-1", d)));
  for (const auto& e : t.queue->Events()) EXPECT_EQ(e.substr(e.find(' ') + 1), d + " node-1") << e;
}

TEST(TunnelServer, ASecondConnectionUnderAKeyInUseIsRefusedAndTheFirstKeepsIt) {
  StandInBackend backend;
  auto redis = Redis();
  Tunnel t(backend.Addr(), server::NewConnStore(redis));
  const std::string d = std::to_string(FreshDomain());
  auto attach = [&](const std::string& id) {
    auto [a, b] = [] {
      int fds[2];
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
      return std::pair{std::make_shared<netconn::TCPConn>(fds[0]), std::make_shared<netconn::TCPConn>(fds[1])};
    }();
    auto res = std::async(std::launch::async, [&, a = a] { return t.srv->AddConn(a, id); });
    auto agent_side = std::make_unique<FakeAgent>(b, FakeAgentOptions{.domain_info = DomainInfoJSON(d, "good-" + d)});
    return std::pair{std::move(agent_side), res.get()};
  };
  auto [first, c1] = attach("aaaaaa");
  ASSERT_TRUE(c1) << c1.error().Message();
  auto [second, c2] = attach("aaaaaa");
  ASSERT_FALSE(c2);
  EXPECT_EQ(c2.error().Message(), "unable to save connection info. Err: already.online");
  EXPECT_TRUE(second->WaitMessage("unable to save connection info. Err: already.online"));
  // The record of the first stays, and so does its connection.
  redis::RedisCmdExec exec(redis);
  auto v = exec.GetBytesByKeyCheckExist(Context(), fmt::format("zrpDomain:{}:0:aaaaaa", d));
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->second);
  EXPECT_EQ(t.srv->Conns()->PoolSize(), 1u);
}

TEST(PublicSide, HTTPReachesTheSiteWithTheSitesCredentialsAndAUserWithoutTheRightIsStoppedBeforeIt) {
  for (std::string protocol : {"yamux", "smux"}) {
    SCOPED_TRACE(protocol);
    Connected c(nullptr, protocol);
    const std::string viewer = Token(42, "accessToken");
    const std::string stranger = Token(43, "accessToken");
    c.backend.SetRights(viewer, Rights(R"(["viewWebClient"])"));
    c.backend.SetRights(stranger, Rights(R"(["viewSuperVisor"])"));

    auto r = Get(c.t->PublicPort(), c.Path("/webclient/index.html?a=1&authToken=" + viewer + "&b=2"));
    ASSERT_EQ(r.status, 200) << r.body;
    // The tunnel prefix and the user's token are gone; the site's own token took its place.
    EXPECT_NE(r.body.find("GET /webclient/index.html?a=1&b=2\n"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("Authorization: Bearer vms-token\n"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("Host: tunnel.example\n"), std::string::npos) << r.body;

    // A bearer header works the same; the answer is kept, so the back end is asked once.
    r = Get(c.t->PublicPort(), c.Path("/webclient/"), "Authorization: Bearer " + viewer + "\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(c.backend.user_domain_requests.load(), 1);

    // Without the right: 403, and nothing reaches the site.
    const int before = c.site.requests.load();
    r = Get(c.t->PublicPort(), c.Path("/webclient/"), "Authorization: Bearer " + stranger + "\r\n");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "User has no valid permissions to access this url ");
    // No token, an unknown token and a refresh token: 401; the site sees none of them.
    EXPECT_EQ(Get(c.t->PublicPort(), c.Path("/webclient/")).status, 401);
    EXPECT_EQ(Get(c.t->PublicPort(), c.Path("/webclient/"), "Authorization: Bearer " + Token(44, "accessToken") + "\r\n").status, 401);
    EXPECT_EQ(Get(c.t->PublicPort(), c.Path("/webclient/"), "Authorization: Bearer " + Token(42, "refreshToken") + "\r\n").status, 401);
    EXPECT_EQ(c.site.requests.load(), before);

    // A static file needs no token and carries no site credentials.
    r = Get(c.t->PublicPort(), c.Path("/webclient/app.css"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.find("Authorization"), std::string::npos) << r.body;

    // Unknown connection key and no key at all.
    r = Get(c.t->PublicPort(), "/zrp-test/17_0_zzzzzz/webclient/");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "Proxy with key 17_0_zzzzzz not found");
    EXPECT_EQ(Get(c.t->PublicPort(), "/zrp-test").body, "Conn key not found in request");

    // The site's answers are rewritten: no Basic challenge, no CORS headers.
    r = Get(c.t->PublicPort(), c.Path("/unauthorized"), "Authorization: Bearer " + viewer + "\r\n");
    EXPECT_EQ(r.status, 401);
    EXPECT_FALSE(r.Has("www-authenticate"));
    EXPECT_FALSE(r.Has("access-control-allow-origin"));

    // A body travels whole; many requests share the connection's streams.
    std::string body(300000, 'b');
    auto post = http::testing::RoundTrip(static_cast<uint16_t>(c.t->PublicPort()),
                                         "POST " + c.Path("/upload") + " HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " +
                                             viewer + "\r\nContent-Length: 300000\r\nConnection: close\r\n\r\n" + body);
    EXPECT_EQ(post.status, 200);
    EXPECT_NE(post.body.find("body 300000"), std::string::npos);

    // Answers of a known length on either side of the proxy's copy buffer sizes arrive whole.
    for (size_t n : {size_t{0}, size_t{1}, size_t{4095}, size_t{65535}, size_t{65536}, size_t{200000}}) {
      SCOPED_TRACE(n);
      r = Get(c.t->PublicPort(), c.Path("/bytes/" + std::to_string(n)), "Authorization: Bearer " + viewer + "\r\n");
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body.size(), n);
      EXPECT_EQ(r.body.find_first_not_of('x'), std::string::npos);
    }
  }
}

// A back end that cannot tell a user's rights now has the user come again when it said so itself
// (503, its database away) or gave no answer within the client's time-out, and is an internal
// failure otherwise (an error answer, or an answer that says nothing); the site sees none of those
// requests, and none is kept: once the back end serves again, so does the tunnel. A back end away
// is logged as such, a warning; an internal failure as an error.
TEST(PublicSide, ABackEndThatCannotServeNowHasTheUserComeAgain) {
  Connected c(nullptr, "yamux", "[]", log::Level::Warn);
  struct Case {
    int status;  // of the back end's answer; 0: an answer of 200 that is no rights answer; -1: none
    int want;
    std::string body;
  };
  const Case cases[] = {
      {503, 503, "\"service.unavailable\""},
      {-1, 503, "\"service.unavailable\""},
      {500, 500, "\"internal.server.error\""},
      {0, 500, "\"internal.server.error\""},
  };
  int user = 60;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.status);
    const std::string token = Token(++user, "accessToken");
    c.backend.SetRights(token, k.status == 0 ? "not a rights answer" : Rights(R"(["viewWebClient"])"));
    if (k.status > 0) c.backend.SetUserDomainStatus(token, k.status);
    if (k.status < 0) c.backend.HoldUserDomainAnswers();
    const int before = c.site.requests.load();
    const std::string id = "rights-" + std::to_string(user);
    auto r = Get(c.t->PublicPort(), c.Path("/webclient/"),
                 "Authorization: Bearer " + token + "\r\nX-Request-Id: " + id + "\r\n");
    if (k.status < 0) c.backend.ReleaseUserDomainAnswers();
    EXPECT_EQ(r.status, k.want);
    EXPECT_EQ(r.body, k.body);
    EXPECT_EQ(r.Get("retry-after"), k.want == 503 ? "1" : "");
    EXPECT_EQ(c.site.requests.load(), before);
    const auto refusal = c.t->Logs({"failed auth public request", "\"xRequestId\":\"" + id + "\""});
    ASSERT_EQ(refusal.size(), 1u);
    EXPECT_NE(refusal[0].find(k.want == 503 ? "\"level\":\"warning\"" : "\"level\":\"error\""), std::string::npos)
        << refusal[0];
    c.backend.SetUserDomainStatus(token, 0);
    c.backend.SetRights(token, Rights(R"(["viewWebClient"])"));
    EXPECT_EQ(Get(c.t->PublicPort(), c.Path("/webclient/"), "Authorization: Bearer " + token + "\r\n").status, 200);
  }
}

// Many uploads at once through the public side, each longer than what is sent before the site's
// answer is read (so each body goes from a task of its own while the answer is awaited): every
// one arrives whole and is answered, with a length or chunked, over both protocols; clients that
// leave halfway through their body at the same time end only their own requests.
TEST(PublicSide, ManyLongUploadsAtOnceArriveWholeAndOnesLeftHalfwayEndOnlyThemselves) {
  constexpr int kUploads = 24;
  constexpr size_t kBody = 1 << 20;
  for (std::string protocol : {"yamux", "smux"}) {
    SCOPED_TRACE(protocol);
    Connected c(nullptr, protocol);
    const std::string viewer = Token(42, "accessToken");
    c.backend.SetRights(viewer, Rights(R"([])"));
    const std::string body(kBody, 'u');
    auto head = [&](int i, bool chunked) {
      return "POST " + c.Path("/upload/" + std::to_string(i)) + " HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " +
             viewer + "\r\n" +
             (chunked ? std::string("Transfer-Encoding: chunked\r\n")
                      : "Content-Length: " + std::to_string(kBody) + "\r\n") +
             "Connection: close\r\n\r\n";
    };
    std::vector<std::future<http::testing::Response>> uploads;
    for (int i = 0; i < kUploads; ++i) {
      const bool chunked = i % 4 == 3;
      uploads.push_back(std::async(std::launch::async, [&, i, chunked] {
        if (!chunked) return http::testing::RoundTrip(static_cast<uint16_t>(c.t->PublicPort()), head(i, false) + body);
        std::string raw = head(i, true);
        for (size_t at = 0; at < kBody; at += 100000) {
          const size_t n = std::min<size_t>(100000, kBody - at);
          raw += fmt::format("{:x}\r\n", n) + body.substr(at, n) + "\r\n";
        }
        return http::testing::RoundTrip(static_cast<uint16_t>(c.t->PublicPort()), raw + "0\r\n\r\n");
      }));
    }
    std::vector<std::thread> leavers;
    for (int i = 0; i < 8; ++i) {
      leavers.emplace_back([&, i] {
        http::testing::Conn conn(static_cast<uint16_t>(c.t->PublicPort()));
        conn.Send(head(100 + i, i % 2 == 1) + (i % 2 == 1 ? "80000\r\n" : "") + body.substr(0, kBody / 2));
      });
    }
    for (auto& th : leavers) th.join();
    for (int i = 0; i < kUploads; ++i) {
      auto r = uploads[i].get();
      EXPECT_EQ(r.status, 200) << i;
      EXPECT_NE(r.body.find("POST /upload/" + std::to_string(i) + "\n"), std::string::npos) << i;
      EXPECT_NE(r.body.find("body " + std::to_string(kBody)), std::string::npos) << i << ": " << r.body.substr(r.body.size() > 64 ? r.body.size() - 64 : 0);
    }
    // The server goes on serving.
    auto r = http::testing::RoundTrip(static_cast<uint16_t>(c.t->PublicPort()), head(999, false) + body);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("body " + std::to_string(kBody)), std::string::npos);
  }
}

// Where the body's first byte out of place is (npos: none).
size_t FirstWrongByte(std::string_view body) {
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] != SitePattern(i)) return i;
  }
  return std::string_view::npos;
}

// Long answers leave the tunnel server as the stream's chunks came, several in one write to the
// client. Every byte arrives once and in order, on either side of the sizes that matter (the
// chunk, the copy buffer, the session's and the stream's windows), also to a client that reads
// slowly (the socket then takes part of a write and the rest waits); a client that goes away
// mid-body ends its request and nobody else's.
TEST(PublicSide, LongDownloadsArriveWholeAtFastAndSlowClientsAndAVanishingClientEndsOnlyItsOwn) {
  for (std::string protocol : {"yamux", "smux"}) {
    SCOPED_TRACE(protocol);
    Connected c(nullptr, protocol, "[]", log::Level::Debug);
    const std::string viewer = Token(42, "accessToken");
    c.backend.SetRights(viewer, Rights(R"([])"));
    const std::string auth = "Authorization: Bearer " + viewer + "\r\n";
    for (size_t n : {(size_t{1} << 20) - 1, (size_t{1} << 20) + 1, (size_t{4} << 20) + 1, size_t{16'000'001}}) {
      SCOPED_TRACE(n);
      auto r = Get(c.t->PublicPort(), c.Path("/pattern/" + std::to_string(n)), auth);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body.size(), n);
      EXPECT_EQ(FirstWrongByte(r.body), std::string_view::npos);
    }

    // A client whose receive buffer is small and that reads its first 2 MiB in small pieces.
    {
      const size_t n = (size_t{8} << 20) + 12'345;
      Conn slow(static_cast<uint16_t>(c.t->PublicPort()));
      int small = 16 * 1024;
      ::setsockopt(slow.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
      ASSERT_TRUE(slow.Send("GET " + c.Path("/pattern/" + std::to_string(n)) +
                            " HTTP/1.1\r\nHost: tunnel.example\r\n" + auth + "Connection: close\r\n\r\n"));
      std::string got;
      bool closed = false;
      while (!closed) {
        std::string piece = slow.ReadSome(::zc::testing::kPatience, &closed);
        if (piece.empty() && !closed) break;  // nothing for that long
        got += piece;
        if (got.size() < (size_t{2} << 20)) std::this_thread::sleep_for(2ms);
      }
      const size_t head = got.find("\r\n\r\n");
      ASSERT_NE(head, std::string::npos);
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got.substr(0, head);
      EXPECT_NE(got.substr(0, head).find(fmt::format("Content-Length: {}", n)), std::string::npos);
      const std::string_view body = std::string_view(got).substr(head + 4);
      EXPECT_EQ(body.size(), n);
      EXPECT_EQ(FirstWrongByte(body), std::string_view::npos);
    }

    // A client that reads a megabyte of 64 MiB and closes: its request ends (the proxy gives up
    // on the answer) while the next requests through the same tunnel are served whole.
    {
      Conn gone(static_cast<uint16_t>(c.t->PublicPort()));
      ASSERT_TRUE(gone.Send("GET " + c.Path("/pattern/67108864") + " HTTP/1.1\r\nHost: tunnel.example\r\n" + auth +
                            "Connection: close\r\n\r\n"));
      size_t got = 0;
      while (got < (size_t{1} << 20)) {
        std::string piece = gone.ReadSome(::zc::testing::kPatience);
        ASSERT_FALSE(piece.empty());
        got += piece.size();
      }
      gone.Close();
      EXPECT_TRUE(::zc::testing::Eventually([&] { return !c.t->Logs({"ErrAbortHandler"}).empty(); }));
      auto r = Get(c.t->PublicPort(), c.Path("/pattern/300000"), auth);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body.size(), 300000u);
      EXPECT_EQ(FirstWrongByte(r.body), std::string_view::npos);
    }
  }
}

TEST(PublicSide, WebSocketSessionsOfBothVersionsCarryMessagesAndCloses) {
  for (bool v1 : {true, false}) {
    SCOPED_TRACE(v1 ? "v1" : "v2");
    Connected c([v1](server::Config& cfg) { cfg.WSProxyV2Disabled = v1; });
    const std::string viewer = Token(42, "accessToken");
    c.backend.SetRights(viewer, Rights(R"(["viewWebClient"])"));
    auto dial = [&](const std::string& origin) {
      auto conn = netconn::DialTCP("127.0.0.1", c.t->PublicPort());
      EXPECT_TRUE(conn);
      http::Header h;
      h.Set("Authorization", "Bearer " + viewer);
      if (!origin.empty()) h.Set("Origin", origin);
      std::optional<util::WSHandshakeRefusal> refusal;
      auto ws = util::DialWebSocket(*conn, "tunnel.example", c.Path("/webclient/events"), h, 1 << 24, &refusal);
      return std::pair{std::move(ws), refusal};
    };
    auto [ws, refusal] = dial("");
    ASSERT_TRUE(ws) << (refusal ? refusal->body : ws.error().Message());
    // The site's first message shows the handshake it got.
    auto first = ws->conn->ReadMessage();
    ASSERT_TRUE(first);
    EXPECT_NE(first->data.find("GET /webclient/events"), std::string::npos) << first->data;
    EXPECT_NE(first->data.find("Authorization: Bearer vms-token"), std::string::npos) << first->data;
    EXPECT_EQ(first->data.find(viewer), std::string::npos);
    EXPECT_EQ(first->data.find("X-Wsproxy-Version: v2") != std::string::npos || first->data.find("X-WSProxy-Version: v2") != std::string::npos, !v1);
    // Text stays text, binary stays binary, sizes up to megabytes pass.
    ASSERT_FALSE(ws->conn->WriteMessage(util::WSOpcode::Text, "hello"));
    auto m = ws->conn->ReadMessage();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, util::WSOpcode::Text);
    EXPECT_EQ(m->data, "hello");
    std::string big(3 << 20, '\x07');
    ASSERT_FALSE(ws->conn->WriteMessage(util::WSOpcode::Binary, big));
    m = ws->conn->ReadMessage();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, util::WSOpcode::Binary);
    EXPECT_EQ(m->data, big);
    // The site closes with 4000 "bye": the user gets the same.
    ASSERT_FALSE(ws->conn->WriteMessage(util::WSOpcode::Text, "close-4000"));
    m = ws->conn->ReadMessage();
    ASSERT_FALSE(m);
    auto* close = util::AsCloseError(m.error());
    ASSERT_NE(close, nullptr) << m.error().Message();
    EXPECT_EQ(close->code(), 4000);
    EXPECT_EQ(close->reason(), "bye");

    // A foreign origin is refused before anything is opened; the same host is accepted.
    auto [evil, evil_refusal] = dial("https://evil.example");
    ASSERT_FALSE(evil);
    ASSERT_TRUE(evil_refusal);
    EXPECT_EQ(evil_refusal->status, 403);
    auto [same, same_refusal] = dial("https://tunnel.example");
    EXPECT_TRUE(same);
  }
}

// An agent that shares video frames sends each one whole once, marked for storing, and as a
// short reference on every other session: each viewer gets the whole frame with his own stream
// id. Without the capability, or with sharing switched off, the bytes pass as they came.
TEST(PublicSide, ASharedVideoFrameReachesEveryViewerWithHisStreamID) {
  struct Case {
    const char* what;
    bool v1, disabled;
    std::string caps;
    bool shared;
  } cases[] = {
      {"v2 sharing", false, false, R"(["agent.cap.ws.video.optimization"])", true},
      {"v1 sharing", true, false, R"(["agent.cap.ws.video.optimization"])", true},
      {"switched off", false, true, R"(["agent.cap.ws.video.optimization"])", false},
      {"no capability", false, false, "[]", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Connected c(
        [&](server::Config& cfg) {
          cfg.WSProxyV2Disabled = k.v1;
          cfg.WSVideoTrafficOptDisable = k.disabled;
        },
        "yamux", k.caps);
    const std::string viewer = Token(43, "accessToken");
    c.backend.SetRights(viewer, Rights(R"(["viewWebClient"])"));
    auto dial = [&] {
      auto conn = netconn::DialTCP("127.0.0.1", c.t->PublicPort());
      EXPECT_TRUE(conn);
      http::Header h;
      h.Set("Authorization", "Bearer " + viewer);
      auto ws = util::DialWebSocket(*conn, "tunnel.example", c.Path("/webclient/ws/live/cam1"), h, 1 << 24, nullptr);
      EXPECT_TRUE(ws) << (ws ? "" : ws.error().Message());
      return ws;
    };
    auto first = dial(), second = dial();
    ASSERT_TRUE(first && second);
    for (auto* ws : {&*first, &*second}) {
      auto head = ws->conn->ReadMessage();
      ASSERT_TRUE(head);
      EXPECT_EQ(head->data.back() == '\xF0', !k.shared) << "the ordinary message keeps its meta byte only unshared";
    }
    const std::string frame = "hdr" + std::string(1000, 'f');
    const std::string store = frame + "KEY9" + "\xF1";
    const std::string reference = std::string("stream-B") + "KEY9" + "\xF3";
    ASSERT_FALSE(first->conn->WriteMessage(util::WSOpcode::Binary, store));
    auto got = first->conn->ReadMessage();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->type, util::WSOpcode::Binary);
    EXPECT_EQ(got->data, k.shared ? frame : store);
    ASSERT_FALSE(second->conn->WriteMessage(util::WSOpcode::Binary, reference));
    got = second->conn->ReadMessage();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->type, util::WSOpcode::Binary);
    EXPECT_EQ(got->data, k.shared ? "hdrstream-B" + std::string(992, 'f') : reference);
    // The stored frame is not changed by a viewer's copy.
    ASSERT_FALSE(first->conn->WriteMessage(util::WSOpcode::Binary, std::string("A") + "KEY9" + "\xF3"));
    got = first->conn->ReadMessage();
    ASSERT_TRUE(got);
    if (k.shared) EXPECT_EQ(got->data, "hdrA" + std::string(999, 'f'));
    if (!k.shared) continue;
    // A message with a meta byte that is not one ends that session only.
    ASSERT_FALSE(second->conn->WriteMessage(util::WSOpcode::Text, std::string("bad") + "\x01"));
    EXPECT_FALSE(second->conn->ReadMessage());
    ASSERT_FALSE(first->conn->WriteMessage(util::WSOpcode::Text, std::string("still") + "\xF0"));
    got = first->conn->ReadMessage();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, "still");
  }
}

TEST(PublicSide, RTSPOverHTTPTravelsRawBothWays) {
  Connected c;
  const std::string viewer = Token(42, "accessToken");
  c.backend.SetRights(viewer, Rights(R"([])"));
  Conn conn(static_cast<uint16_t>(c.t->PublicPort()));
  ASSERT_TRUE(conn.Send("POST " + c.Path("/rtsp/stream?authToken=" + viewer) +
                        " HTTP/1.0\r\nHost: tunnel.example\r\nX-SessionCookie: abc\r\nContent-Type: "
                        "application/x-rtsp-tunnelled\r\nX-Two: a\r\nX-Two: b\r\n\r\nUkVRMQ"));
  std::string got;
  auto until = std::chrono::steady_clock::now() + 5s;
  while (got.find("UkVRMQ") == std::string::npos && std::chrono::steady_clock::now() < until) got += conn.ReadSome(500ms);
  // The site got the rewritten head (no token, session cookie in lower case, one value per
  // header), then the bytes that came with the head.
  EXPECT_NE(got.find("POST /rtsp/stream\n"), std::string::npos) << got;
  EXPECT_NE(got.find("x-sessioncookie: abc\n"), std::string::npos) << got;
  EXPECT_NE(got.find("X-Two: a\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("X-Two: b"), std::string::npos) << got;
  EXPECT_NE(got.find("--\nUkVRMQ"), std::string::npos) << got;
  ASSERT_TRUE(conn.Send("UlRTUEJZVEVT"));
  got.clear();
  until = std::chrono::steady_clock::now() + 5s;
  while (got.find("UlRTUEJZVEVT") == std::string::npos && std::chrono::steady_clock::now() < until) got += conn.ReadSome(500ms);
  EXPECT_EQ(got, "UlRTUEJZVEVT");
}

TEST(Faults, TheAgentVanishingMidRequestEndsTheRequestAndTheConnectionOnce) {
  Connected c;
  const std::string viewer = Token(42, "accessToken");
  c.backend.SetRights(viewer, Rights(R"([])"));
  c.site.slow_ms = 2000;
  auto pending = std::async(std::launch::async, [&] {
    return Get(c.t->PublicPort(), c.Path("/slow"), "Authorization: Bearer " + viewer + "\r\n");
  });
  std::this_thread::sleep_for(300ms);
  c.agent->Kill();
  auto r = pending.get();
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(c.t->WaitPool(0));
  // Later requests for the key find no connection.
  EXPECT_EQ(Get(c.t->PublicPort(), c.Path("/x"), "Authorization: Bearer " + viewer + "\r\n").status, 404);
}

TEST(Faults, AnAgentSendingGarbageIsDroppedAndOthersGoOn) {
  Connected c;
  const std::string viewer = Token(42, "accessToken");
  c.backend.SetRights(viewer, Rights(R"([])"));
  const std::string d2 = std::to_string(FreshDomain());
  auto raw = netconn::DialTCP("127.0.0.1", c.t->AgentPort());
  ASSERT_TRUE(raw);
  ASSERT_FALSE((*raw)->Write("zrp-agent-hello!!"));
  std::this_thread::sleep_for(20ms);
  ASSERT_FALSE((*raw)->Write("yamux"));
  std::this_thread::sleep_for(50ms);
  std::string garbage(4096, '\xff');
  (void)(*raw)->Write(garbage);
  char b[1024];
  (void)(*raw)->SetReadDeadline(netconn::Clock::now() + 5s);
  for (;;) {
    auto n = (*raw)->Read(b, sizeof b);
    if (!n || *n == 0) break;  // the server ends the connection
  }
  // The other agent still serves.
  EXPECT_EQ(Get(c.t->PublicPort(), c.Path("/ok"), "Authorization: Bearer " + viewer + "\r\n").status, 200);
  EXPECT_EQ(c.t->srv->Conns()->PoolSize(), 1u);
}

TEST(Faults, ASlowSiteHoldsOnlyItsOwnRequests) {
  Connected c;
  const std::string viewer = Token(42, "accessToken");
  c.backend.SetRights(viewer, Rights(R"([])"));
  c.site.slow_ms = 3000;
  std::vector<std::future<http::testing::Response>> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(std::async(std::launch::async, [&] {
      return Get(c.t->PublicPort(), c.Path("/slow"), "Authorization: Bearer " + viewer + "\r\n");
    }));
  }
  // Once the site holds all eight, a request of its own is answered before any of them: one that
  // waited behind them would come after. The order shows it on a machine of any speed; the
  // site's 3 s leave the fast request room (it took 15-60 ms with our cores loaded five times
  // over, and once 1.5 s with the load average at 250).
  auto until = std::chrono::steady_clock::now() + ::zc::testing::kPatience;
  while (c.site.requests.load() < 8 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(c.site.requests.load(), 8);
  EXPECT_EQ(Get(c.t->PublicPort(), c.Path("/fast"), "Authorization: Bearer " + viewer + "\r\n").status, 200);
  for (auto& f : slow) EXPECT_NE(f.wait_for(0s), std::future_status::ready) << "a slow request was answered first";
  for (auto& f : slow) EXPECT_EQ(f.get().status, 200);
}

TEST(InternalAPI, ListsDropsAndForwardsThroughTheConnection) {
  Connected c;
  const int port = c.t->InternalPort();
  auto call = [&](std::string method, std::string target, std::string body = "", std::string headers = "") {
    return http::testing::RoundTrip(static_cast<uint16_t>(port),
                                    method + " " + target + " HTTP/1.1\r\nHost: i\r\n" + headers +
                                        "Content-Length: " + std::to_string(body.size()) +
                                        "\r\nConnection: close\r\n\r\n" + body);
  };
  auto r = call("GET", "/zrp/api/v1/onlineDomains", fmt::format(R"({{"domainIds":[{},5]}})", c.domain));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, fmt::format(R"({{"onlineDomains":[{}]}})", c.domain));
  EXPECT_EQ(call("GET", "/zrp/api/v1/onlineDomains").status, 400);
  EXPECT_EQ(call("GET", "/zrp/api/v1/onlineDomains", R"({"domainIds":[]})").body, R"({"onlineDomains":[]})");
  r = call("GET", "/zrp/api/v1/zrpDomainConnections", fmt::format(R"({{"domain_ids":[{}],"needSort":true}})", c.domain));
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\"conn_key\":\"" + c.key + "\""), std::string::npos) << r.body;
  r = call("GET", "/zrp/api/v1/fullConnectionsInfo");
  EXPECT_NE(r.body.find("\"owned_ids\":[\"" + c.domain + "\"]"), std::string::npos) << r.body;
  // The agent's cloud-client API through the connection.
  r = call("GET", "/api/v1/cc/domain/nodes", "", "X-RerozClient-ConnKey: " + c.key + "\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("GET /api/v1/cc/domain/nodes"), std::string::npos) << r.body;
  EXPECT_EQ(call("GET", "/api/v1/cc/domain/nodes").body, "Proxy with key  not found");
  // The internal token a caller is admitted by is this server's: it never goes on to the site,
  // on any road through the connection.
  for (const std::string& target : {std::string("/api/v1/cc/domain/nodes"), "/zrp-test/" + c.key + "/webclient/t"}) {
    SCOPED_TRACE(target);
    r = call("GET", target, "", "X-RerozClient-ConnKey: " + c.key + "\r\nX-Service-Token: internal-secret-1\r\n" +
                                    "x-service-token: internal-secret-2\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("GET "), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("internal-secret"), std::string::npos) << r.body;
  }
  // A pass-through request gets the domain's VMS access from the back end, once per minute.
  r = call("GET", "/zrp-test/" + c.key + "/webclient/x");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("Authorization: Bearer vms-token-int"), std::string::npos) << r.body;
  (void)call("GET", "/zrp-test/" + c.key + "/webclient/y");
  EXPECT_EQ(c.backend.tokenize_requests.load(), 1);
  // Heartbeat.
  EXPECT_EQ(call("GET", "/zc/v1/heartbeat/zrpserver?hostname=other").status, 400);
  EXPECT_EQ(call("GET", "/zc/v1/heartbeat/zrpserver?hostname=zrp-host").body, "OK hostname zrp-host");
  // A foreign address without the service token is refused.
  EXPECT_EQ(call("GET", "/zrp/api/v1/fullConnectionsInfo", "", "X-Forwarded-For: 203.0.113.5\r\n").status, 401);
  // Dropping with the message: the agent hears why, the connection goes.
  r = call("DELETE", "/zrp/api/v1/zrpConnections/disconnect/" + c.key);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "null");
  EXPECT_TRUE(c.agent->WaitMessage("manual request to disconnect zrp-agent"));
  EXPECT_TRUE(c.t->WaitPool(0));
  EXPECT_EQ(call("DELETE", "/zrp/api/v1/zrpConnections/" + c.key).body, "null");
}

// While the registry's Redis does not answer, its reads over the internal API are answered as a
// server away (503 and a pause), which the back end's client takes as a request to come again,
// not as an internal error; once Redis answers again, so do they.
TEST(InternalAPI, RegistryReadsWhileRedisDoesNotAnswerAreAnsweredAsAway) {
  StandInBackend backend;
  const std::string hostport = ::zc::testing::RedisHostPort();
  const std::string db = ::zc::testing::RedisAddr().substr(::zc::testing::RedisAddr().rfind('/'));
  ::zc::testing::FaultRelay relay(std::stoi(hostport.substr(hostport.rfind(':') + 1)));
  redis::InitParams params;
  params.Addr = fmt::format("redis://127.0.0.1:{}{}?read_timeout=1s&max_retries=0", relay.Port(), db);
  auto redis = redis::InitRedisClient(Context(), params);
  ASSERT_TRUE(redis) << redis.error().Message();
  Tunnel t(backend.Addr(), server::NewConnStore(*redis));
  const int64_t domain = FreshDomain();
  auto call = [&](std::string target, std::string body = "") {
    return http::testing::RoundTrip(static_cast<uint16_t>(t.InternalPort()),
                                    "GET " + target + " HTTP/1.1\r\nHost: i\r\nContent-Length: " +
                                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  };
  const std::string online = fmt::format(R"({{"domainIds":[{}]}})", domain);
  const std::string conns = fmt::format(R"({{"domain_ids":[{}],"needSort":true}})", domain);
  ASSERT_EQ(call("/zrp/api/v1/zrpDomainConnections", conns).status, 200);
  relay.Stall();
  for (const auto& [target, body] : std::vector<std::pair<std::string, std::string>>{
           {"/zrp/api/v1/onlineDomains", online},
           {"/zrp/api/v1/zrpDomainConnections", conns},
           {"/zrp/api/v1/fullConnectionsInfo", ""}}) {
    auto r = call(target, body);
    EXPECT_EQ(r.status, 503) << target << ": " << r.body;
    EXPECT_EQ(r.Get("retry-after"), "1") << target;
  }
  // The back end's client of the registry hears a server away.
  registry::ConnServiceHTTPClient client(fmt::format("127.0.0.1:{}", t.InternalPort()));
  auto listed = client.ListZrpDomainConnections(Context(), {domain});
  ASSERT_FALSE(listed);
  EXPECT_TRUE(Is(listed.error(), ErrUnavailable())) << listed.error().Message();
  relay.Resume();
  EXPECT_TRUE(::zc::testing::Eventually([&] { return call("/zrp/api/v1/zrpDomainConnections", conns).status == 200; }));
  EXPECT_EQ(call("/zrp/api/v1/onlineDomains", online).body, R"({"onlineDomains":[]})");
}

TEST(GoPeer, AgentsOfTheReferenceLibrariesConnectAndServe) {
  for (std::string proto : {"yamux", "smux"}) {
    SCOPED_TRACE(proto);
    StandInBackend backend;
    Site site;
    Tunnel t(backend.Addr());
    const int64_t domain = FreshDomain();
    const std::string info = DomainInfoJSON("{domain}", "{token}");
    ::zc::testing::MuxPeer peer({"-mode", "agent", "-proto", proto, "-connect", fmt::format("127.0.0.1:{}", t.AgentPort()),
                                 "-count", "3", "-domain", std::to_string(domain), "-domaininfo", info, "-target",
                                 fmt::format("127.0.0.1:{}", site.Port())});
    std::string line;
    for (int i = 0; i < 20 && line.rfind("AGENTS", 0) != 0; ++i) line = peer.ReadLine();
    ASSERT_EQ(line, "AGENTS 3");
    ASSERT_TRUE(t.WaitPool(3));
    auto conns = t.srv->Conns()->getAllConns();
    const std::string viewer = Token(42, "accessToken");
    backend.SetRights(viewer, Rights(R"([])"));
    // One after the other, the requests travel through a stream the tunnel server keeps between
    // them: the agent's server must take each one on the kept stream as a new request.
    for (int i = 0; i < 5; ++i) {
      auto r = Get(t.PublicPort(), fmt::format("/zrp-test/{}/hello/{}", conns.front()->Key, i),
                   "Authorization: Bearer " + viewer + "\r\n");
      EXPECT_EQ(r.status, 200);
      EXPECT_NE(r.body.find(fmt::format("GET /hello/{}", i)), std::string::npos) << r.body;
    }
    EXPECT_EQ(site.requests.load(), 5);
  }
}

// An agent that says go away (yamux's graceful end: no new streams) and keeps its connection
// open: that connection leaves the pool and the registry at once, the request it is carrying
// still gets its answer, and the site's users reach it through the agent's next connection.
TEST(GoPeer, AnAgentGoingAwayLeavesThePoolAndItsNextConnectionServes) {
  StandInBackend backend;
  Site site;
  site.slow_ms = 3000;
  Tunnel t(backend.Addr());
  t.srv->UpdateHealthCheckInterval(200ms);
  const int64_t domain = FreshDomain();
  const std::string info = DomainInfoJSON("{domain}", "{token}");
  auto connect = [&] {
    auto peer = std::make_unique<::zc::testing::MuxPeer>(std::vector<std::string>{
        "-mode", "agent", "-proto", "yamux", "-connect", fmt::format("127.0.0.1:{}", t.AgentPort()), "-count", "1",
        "-domain", std::to_string(domain), "-domaininfo", info, "-target", fmt::format("127.0.0.1:{}", site.Port())});
    std::string line;
    for (int i = 0; i < 20 && line.rfind("AGENTS", 0) != 0; ++i) line = peer->ReadLine();
    EXPECT_EQ(line, "AGENTS 1");
    return peer;
  };
  const std::string viewer = Token(42, "accessToken");
  backend.SetRights(viewer, Rights(R"([])"));
  auto get = [&](const std::string& key, const std::string& rest) {
    return Get(t.PublicPort(), "/zrp-test/" + key + rest, "Authorization: Bearer " + viewer + "\r\n");
  };
  auto registered = [&] {
    std::vector<std::string> keys;
    auto all = t.srv->Conns()->store()->GetConnectionInfosByDomainIDs(Context(), {domain}, false);
    EXPECT_TRUE(all);
    if (all) {
      for (const auto& d : *all) {
        for (const auto& c : d.Connections) keys.push_back(c.ConnKey);
      }
    }
    return keys;
  };

  auto first = connect();
  ASSERT_TRUE(t.WaitPool(1));
  // Only the key: the test keeps no connection alive.
  const std::string old = t.srv->Conns()->getAllConns().front()->Key;
  ASSERT_EQ(registered(), std::vector<std::string>{old});

  // A request under way when the agent says it.
  auto pending = std::async(std::launch::async, [&] { return get(old, "/slow"); });
  auto until = std::chrono::steady_clock::now() + ::zc::testing::kPatience;
  while (site.requests.load() < 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(site.requests.load(), 1);
  auto bye = get(old, "/_goaway");
  ASSERT_EQ(bye.status, 200);
  EXPECT_EQ(bye.body, "going away");

  // Its connection stays open, yet it is no longer the site's: no 502 for the site's users.
  // Its record goes right after it leaves the pool.
  ASSERT_TRUE(t.WaitPool(0));
  EXPECT_TRUE(::zc::testing::Eventually([&] { return registered().empty(); }));
  EXPECT_EQ(get(old, "/x").status, 404);
  EXPECT_EQ(pending.get().status, 200);
  // With nothing left to carry, the session ends without the agent's help, and the site, which
  // has no other connection, is announced offline.
  EXPECT_TRUE(t.queue->WaitEvent(fmt::format("node-offline {} node-1", domain), ::zc::testing::kPatience));

  // The agent's next connection takes the site's requests.
  auto second = connect();
  ASSERT_TRUE(t.WaitPool(1));
  const server::ConnPtr now = t.srv->Conns()->getAllConns().front();
  EXPECT_NE(now->Key, old);
  EXPECT_EQ(registered(), std::vector<std::string>{now->Key});
  auto r = get(now->Key, "/ok");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("GET /ok"), std::string::npos) << r.body;
}

// A session that has used its last stream id can carry no new stream while its agent keeps it up:
// the connection leaves the pool and the registry as at the agent's go-away, its session ends
// once it carries nothing, and the agent's next connection takes the site's requests. Kept in
// the pool, it answered every request that needed a new stream 502, for as long as the agent
// stayed.
TEST(Faults, AConnectionOutOfStreamIdsGivesWayToTheAgentsNextOne) {
  for (std::string proto : {"yamux", "smux"}) {
    SCOPED_TRACE(proto);
    StandInBackend backend;
    Site site;
    site.slow_ms = 1000;
    Tunnel t(backend.Addr());
    t.srv->UpdateHealthCheckInterval(200ms);
    const std::string domain = std::to_string(FreshDomain());
    auto connect = [&] {
      auto a = std::make_unique<FakeAgent>(
          t.AgentPort(),
          FakeAgentOptions{.protocol = proto, .domain_info = DomainInfoJSON(domain, "good-" + domain), .site_port = site.Port()});
      EXPECT_TRUE(a->WaitMessage("Agent connected with key"));
      return a;
    };
    const std::string viewer = Token(43, "accessToken");
    backend.SetRights(viewer, Rights(R"([])"));
    auto get = [&](const std::string& key, const std::string& rest) {
      return Get(t.PublicPort(), "/zrp-test/" + key + rest, "Authorization: Bearer " + viewer + "\r\n");
    };
    auto first = connect();
    ASSERT_TRUE(t.WaitPool(1));
    const std::string old = first->Key();
    {
      auto c = t.srv->Conns()->getConn(old);
      ASSERT_TRUE(c);
      // The next stream takes the last id there is.
      if (auto y = std::dynamic_pointer_cast<connmuxer::yamuxmuxer::Muxer>(c->connMuxer)) {
        y->Session()->SetNextStreamIDForTest(4294967293u);
      } else if (auto s = std::dynamic_pointer_cast<connmuxer::smuxmuxer::Muxer>(c->connMuxer)) {
        s->Session()->SetNextStreamIDForTest(4294967293u);
      } else {
        FAIL() << "no session of ours";
      }
    }
    // The last stream carries a request under way; the next request needs a stream there is no id for.
    const int before = site.requests.load();
    auto pending = std::async(std::launch::async, [&] { return get(old, "/slow"); });
    ASSERT_TRUE(::zc::testing::Eventually([&] { return site.requests.load() > before; }));
    EXPECT_EQ(get(old, "/x").status, 502);
    ASSERT_TRUE(t.WaitPool(0));
    EXPECT_EQ(pending.get().status, 200);
    EXPECT_EQ(get(old, "/x").status, 404);
    // With nothing left to carry, the session ends, and the site, which has no other
    // connection, is announced offline.
    EXPECT_TRUE(t.queue->WaitEvent(fmt::format("node-offline {} node-1", domain), ::zc::testing::kPatience));
    auto second = connect();
    ASSERT_TRUE(t.WaitPool(1));
    auto r = get(second->Key(), "/ok");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("GET /ok"), std::string::npos) << r.body;
  }
}

TEST(Faults, AThousandAgentsConnectingAtOnceAreAllRegistered) {
  StandInBackend backend;
  // Each handshake makes a few commands of the store's Redis client, each with its own time
  // limits: 3 s for an answer, 4 s (and 3 retries) for a connection of the pool. Five connections
  // and these limits served the thousand in time with our cores idle (18 s), but not with them
  // and Redis loaded five times over: 421 of the thousand were refused with "redis: connection
  // pool timeout", and with a pool of 25 still up to 140 with "i/o timeout". A client with a
  // pool five times as large and five times the patience (9 s for the case with our cores idle)
  // leaves a loaded machine more room; the burst still runs through the server's own handshakes,
  // registry and store at once.
  redis::InitParams params;
  params.Addr = ::zc::testing::RedisAddr() + "?read_timeout=15s&write_timeout=15s";
  params.PoolSize = 25;
  auto redis = redis::InitRedisClient(Context(), params);
  ASSERT_TRUE(redis) << redis.error().Message();
  Tunnel t(backend.Addr(), server::NewConnStore(*redis));
  const int64_t domain = 800000000 + (static_cast<int64_t>(::getpid()) % 1000) * 10000;
  ::zc::testing::MuxPeer peer({"-mode", "agent", "-proto", "yamux", "-connect", fmt::format("127.0.0.1:{}", t.AgentPort()),
                               "-count", "1000", "-domain", std::to_string(domain), "-domaininfo",
                               DomainInfoJSON("{domain}", "{token}")});
  std::string line;
  std::string errors;
  for (int i = 0; i < 4000 && line.rfind("AGENTS", 0) != 0; ++i) {
    line = peer.ReadLine();
    if (line.rfind("ERR", 0) == 0) errors += line + "\n";
  }
  // What the server said of the agents it refused, once per reason.
  auto refusals = [&] {
    std::set<std::string> seen;
    for (const auto& l : t.Logs({"Error on adding connection"})) {
      auto p = l.find("\"error\":");
      seen.insert(p == std::string::npos ? l : l.substr(p, l.find("\",\"", p) - p));
    }
    std::string out;
    for (const auto& e : seen) out += e + "\n";
    return out;
  };
  EXPECT_EQ(line, "AGENTS 1000") << errors << refusals();
  EXPECT_TRUE(t.WaitPool(1000, 30s)) << refusals();
  std::vector<int64_t> ids;
  for (int i = 0; i < 1000; ++i) ids.push_back(domain + i);
  auto online = t.srv->Conns()->store()->FindOnlineDomainsFrom(Context(), ids);
  ASSERT_TRUE(online) << online.error().Message();
  EXPECT_EQ(online->size(), 1000u);
}

}  // namespace
}  // namespace zc::zrp::testing
