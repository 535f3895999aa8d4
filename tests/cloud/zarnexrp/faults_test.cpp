// The network between a site's agent and the tunnel server going bad while users are served:
// the agent's connection passes through a relay on loopback (support/fault_relay.h) that stalls
// it, trickles it one byte at a time or cuts it (a reset to one side or both), and the agent
// connects again at once. Every answer of the site names its request (its path with a nonce, in
// a header and all through its body), so an answer that reaches the wrong user or the wrong
// request shows, and so does one cut short yet framed as whole. A user whose site's connection
// was cut gets an error or his connection's end, never a wait without end; the registry forgets
// the cut connection, and the site's next connection is served as its own.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "cloud/zarnexrp/server/connstore.h"
#include "cloud/zarnexrp/util/websocket.h"
#include "common/http/test_client.h"
#include "common/redis/client.h"
#include "common/redis/cmd_exec.h"
#include "support/fault_relay.h"
#include "support/servers.h"
#include "tunnel_fixture.h"

namespace zc::zrp::testing {
namespace {

using ::zc::testing::Eventually;
using ::zc::testing::FaultRelay;
using http::testing::Conn;
using http::testing::Response;

// The body of the answer to target: the target and a separator again and again, size bytes.
std::string AnswerBody(const std::string& target, size_t size) {
  const std::string unit = target + ";";
  std::string out;
  out.reserve(size + unit.size());
  while (out.size() < size) out += unit;
  out.resize(size);
  return out;
}

// A site that answers each request on a kept connection with /<how>/<framing>/<size>/<nonce>:
// framing "len" (Content-Length), "chunked" or "close" (no length: the body ends with the
// connection); how "a" answers whole, "h" sends the head and half the body and then holds the
// rest until the connection ends (held counts those). Every answer carries X-Echo: its target.
class NamingSite {
 public:
  NamingSite() : site_([this](const std::shared_ptr<netconn::TCPConn>& c) { Serve(c); }) {}
  int Port() const { return site_.Port(); }
  std::atomic<int> held{0}, answered{0};

 private:
  void Serve(const std::shared_ptr<netconn::TCPConn>& c) {
    std::string in;
    char buf[16384];
    for (;;) {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        auto n = c->Read(buf, sizeof buf);
        if (!n || *n == 0) return (void)c->Close();
        in.append(buf, *n);
      }
      const std::string head = in.substr(0, end + 4);
      in.erase(0, end + 4);
      const std::string method = head.substr(0, head.find(' '));
      const size_t t0 = method.size() + 1;
      const std::string target = head.substr(t0, head.find(' ', t0) - t0);
      // The request's body (the tests' uploads have a length), read and dropped.
      if (auto p = head.find("\r\nContent-Length: "); p != std::string::npos) {
        size_t left = std::stoul(head.substr(p + 18));
        size_t have = std::min(left, in.size());
        in.erase(0, have);
        left -= have;
        while (left > 0) {
          auto n = c->Read(buf, std::min(left, sizeof buf));
          if (!n || *n == 0) return (void)c->Close();
          left -= *n;
        }
      }
      std::vector<std::string> parts;
      for (size_t p = 1; p <= target.size();) {
        size_t q = target.find('/', p);
        if (q == std::string::npos) q = target.size();
        parts.push_back(target.substr(p, q - p));
        p = q + 1;
      }
      // The tunnel's prefix (/zrp-test/<key>) is the agent's to remove; ours leaves it.
      while (parts.size() > 4) parts.erase(parts.begin());
      if (parts.size() != 4) return (void)c->Close();
      const bool hold = parts[0] == "h";
      const std::string& framing = parts[1];
      const size_t size = std::stoul(parts[2]);
      const std::string body = method == "HEAD" ? "" : AnswerBody(target, size);
      std::string out = "HTTP/1.1 200 OK\r\nX-Echo: " + target + "\r\n";
      if (framing == "len") out += fmt::format("Content-Length: {}\r\n\r\n", size);
      if (framing == "chunked") out += "Transfer-Encoding: chunked\r\n\r\n";
      if (framing == "close") out += "Connection: close\r\n\r\n";
      auto framed = [&](std::string_view b) {
        if (framing == "chunked" && !b.empty()) return fmt::format("{:x}\r\n{}\r\n", b.size(), b);
        return std::string(b);
      };
      const size_t half = hold ? body.size() / 2 : body.size();
      for (size_t off = 0; off < half; off += 4096) {
        out += framed(std::string_view(body).substr(off, std::min<size_t>(4096, half - off)));
      }
      if (c->Write(out)) return (void)c->Close();
      if (hold) {
        ++held;
        while (true) {
          auto n = c->Read(buf, sizeof buf);
          if (!n || *n == 0) break;
        }
        return (void)c->Close();
      }
      if (framing == "chunked" && method != "HEAD" && c->Write("0\r\n\r\n")) return (void)c->Close();
      ++answered;
      if (framing == "close") return (void)c->Close();
    }
  }

  LoopbackSite site_;
};

struct AgentKind {
  std::string who, proto;
};
const AgentKind kAgents[] = {{"ours", "yamux"}, {"ours", "smux"}, {"go", "yamux"}, {"go", "smux"}};

// A tunnel server over the test Redis with one site behind a relay; the agent connects (again)
// through the relay.
struct RelayedSite {
  StandInBackend backend;
  NamingSite site;
  Site ws_site;  // the fixture's site: a WebSocket echo
  redis::ClientPtr redis = Redis();
  Tunnel t;
  FaultRelay relay;
  int64_t domain = FreshDomain();
  std::optional<SiteAgent> agent;
  const std::string token = Token(61, "accessToken");
  AgentKind kind;
  bool websocket;

  // websocket: the agent's streams go to ws_site. edit: the tunnel server's settings.
  explicit RelayedSite(AgentKind k, bool ws = false, std::function<void(server::Config&)> edit = nullptr)
      : t(backend.Addr(), server::NewConnStore(redis), std::move(edit)),
        relay(t.AgentPort()),
        kind(std::move(k)),
        websocket(ws) {
    backend.SetRights(token, Rights(R"(["viewWebClient"])"));
    Connect();
  }
  void Connect() {
    agent.reset();
    agent.emplace(t, kind.who, kind.proto, domain, websocket ? ws_site.Port() : site.Port(), std::vector<std::string>{},
                  relay.Port());
  }
  std::string Key() const { return agent->key; }
  bool Registered(const std::string& key) {
    redis::RedisCmdExec exec(redis);
    auto v = exec.GetBytesByKeyCheckExist(Context(), *server::RedisConnKey(key));
    return v && v->second;
  }
  std::string Request(const std::string& method, const std::string& key, const std::string& path) const {
    return fmt::format("{} /zrp-test/{}{} HTTP/1.1\r\nHost: tunnel.example\r\nAuthorization: Bearer {}\r\n\r\n", method, key,
                       path, token);
  }
};

// What a user made of one answer: whole (and then its status, echo and body), or cut (his
// connection ended before the answer's end), or none (nothing came for kPatience).
struct Got {
  enum { Whole, Cut, Waiting } how = Whole;
  Response r;
  std::string what;
};
Got ReadAnswer(Conn& c, bool head = false) {
  Got g;
  try {
    g.r = c.ReadResponse(head, ::zc::testing::kPatience);
  } catch (const std::exception& e) {
    g.what = e.what();
    g.how = g.what.starts_with("connection closed") ? Got::Cut : Got::Waiting;
  }
  return g;
}

// An answer whose site's connection is cut mid-body reaches the user as cut short, never as a
// whole answer: a length it does not fill, a chunked body without its last chunk, whatever the
// site's framing (also a body that the site ends with its connection); and no user is left
// waiting. The cut connection leaves the pool and the registry, and the agent's next connection,
// made at once, serves its own requests while the old key names nothing.
TEST(TunnelFaults, AnAnswerCutWithItsConnectionReachesTheUserCutShortAndTheSiteComesBack) {
  for (const AgentKind& a : kAgents) {
    for (const auto side : {FaultRelay::Side::Both, FaultRelay::Side::Server}) {
      SCOPED_TRACE(fmt::format("{} {} {}", a.who, a.proto, side == FaultRelay::Side::Both ? "both cut" : "server's side cut"));
      RelayedSite s(a);
      ASSERT_FALSE(s.Key().empty());
      for (const std::string framing : {"len", "chunked", "close"}) {
        SCOPED_TRACE(framing);
        const std::string old_key = s.Key();
        ASSERT_TRUE(s.Registered(old_key));
        const int held = s.site.held.load();
        Conn c(static_cast<uint16_t>(s.t.PublicPort()));
        const std::string path = fmt::format("/h/{}/300000/n{}", framing, held);
        ASSERT_TRUE(c.Send(s.Request("GET", old_key, path)));
        ASSERT_TRUE(Eventually([&] { return s.site.held.load() == held + 1; }));
        s.relay.Cut(side);
        Got g = ReadAnswer(c);
        EXPECT_NE(g.how, Got::Waiting) << g.what;
        if (g.how == Got::Whole) {
          // Only an error of the tunnel's may come whole, never the site's 200.
          EXPECT_GE(g.r.status, 500) << g.r.status << " " << g.r.body.size() << " bytes";
        }
        EXPECT_TRUE(s.t.WaitPool(0));
        EXPECT_TRUE(Eventually([&] { return !s.Registered(old_key); }));

        s.Connect();
        ASSERT_FALSE(s.Key().empty());
        ASSERT_NE(s.Key(), old_key);
        EXPECT_TRUE(s.Registered(s.Key()));
        Conn next(static_cast<uint16_t>(s.t.PublicPort()));
        const std::string again = fmt::format("/a/{}/100000/m{}", framing, held);
        ASSERT_TRUE(next.Send(s.Request("GET", s.Key(), again)));
        Got n = ReadAnswer(next);
        ASSERT_EQ(n.how, Got::Whole) << n.what;
        EXPECT_EQ(n.r.status, 200);
        EXPECT_TRUE(n.r.Get("x-echo").ends_with(again)) << n.r.Get("x-echo");
        EXPECT_EQ(n.r.body, AnswerBody(n.r.Get("x-echo"), 100000));
        Conn gone(static_cast<uint16_t>(s.t.PublicPort()));
        ASSERT_TRUE(gone.Send(s.Request("GET", old_key, again)));
        Got o = ReadAnswer(gone);
        ASSERT_EQ(o.how, Got::Whole) << o.what;
        EXPECT_EQ(o.r.status, 404);
        EXPECT_EQ(o.r.body, fmt::format("Proxy with key {} not found", old_key));
      }
    }
  }
}

// One request of a user's pipeline and what its answer must be.
struct Asked {
  std::string method, path;
  size_t size;
};

// A pipeline of n requests named by user and round: GETs of every framing but the one that
// ends the connection, and HEADs, of sizes from nothing to beyond a stream's window.
std::vector<Asked> Pipeline(int user, int round, int n, const std::vector<size_t>& sizes) {
  std::vector<Asked> out;
  for (int i = 0; i < n; ++i) {
    const size_t size = sizes[static_cast<size_t>(user + i) % sizes.size()];
    const std::string framing = (user + i) % 3 == 0 ? "chunked" : "len";
    const std::string method = i % 5 == 4 ? "HEAD" : "GET";
    out.push_back({method, fmt::format("/a/{}/{}/u{}r{}i{}", framing, size, user, round, i), size});
  }
  return out;
}

// Sends the user's pipeline at once and reads its answers in order; between the first answer and
// the rest, meanwhile runs (once, for the first user who gets there). Each answer must be whole and
// its own.
void RunPipeline(const RelayedSite& s, const std::string& key, const std::vector<Asked>& asked,
                 const std::function<void()>& meanwhile) {
  Conn c(static_cast<uint16_t>(s.t.PublicPort()));
  std::string wire;
  for (const Asked& a : asked) wire += s.Request(a.method, key, a.path);
  ASSERT_TRUE(c.Send(wire));
  for (size_t i = 0; i < asked.size(); ++i) {
    const Asked& a = asked[i];
    SCOPED_TRACE(a.method + " " + a.path);
    Got g = ReadAnswer(c, a.method == "HEAD");
    ASSERT_EQ(g.how, Got::Whole) << g.what;
    EXPECT_EQ(g.r.status, 200);
    const std::string echo = g.r.Get("x-echo");
    ASSERT_TRUE(echo.ends_with(a.path)) << echo;
    if (a.method == "HEAD") {
      EXPECT_TRUE(g.r.body.empty());
    } else {
      EXPECT_EQ(g.r.body.size(), a.size);
      EXPECT_TRUE(g.r.body == AnswerBody(echo, a.size)) << "the body of another answer, or bytes out of place";
    }
    if (i == 0 && meanwhile) meanwhile();
  }
}

// Users who pipeline requests while the site's connection stalls (nothing passes either way for
// a while) and then trickles one byte at a time get every answer whole and their own, in order.
TEST(TunnelFaults, PipelinedAnswersComeWholeAndTheirOwnThroughAStallAndATrickle) {
  for (const AgentKind& a : kAgents) {
    SCOPED_TRACE(a.who + " " + a.proto);
    RelayedSite s(a);
    ASSERT_FALSE(s.Key().empty());
    constexpr int kUsers = 4;
    // The stall: the first user to have his first answer stops the relay, and lets it go on
    // after a while, as the others' answers wait.
    std::once_flag stall;
    auto stall_once = [&] {
      std::call_once(stall, [&] {
        s.relay.Stall();
        std::this_thread::sleep_for(1500ms);
        s.relay.Resume();
      });
    };
    std::vector<std::thread> users;
    for (int u = 0; u < kUsers; ++u) {
      users.emplace_back([&, u] { RunPipeline(s, s.Key(), Pipeline(u, 0, 12, {0, 1, 1000, 70000, 300000}), stall_once); });
    }
    for (auto& t : users) t.join();
    // One byte at a time each way: frames' heads and bodies split at every place.
    s.relay.Trickle(true);
    users.clear();
    for (int u = 0; u < kUsers; ++u) {
      users.emplace_back([&, u] { RunPipeline(s, s.Key(), Pipeline(u, 1, 6, {0, 1, 700, 5000}), nullptr); });
    }
    for (auto& t : users) t.join();
    s.relay.Trickle(false);
    // The connection lived through it all.
    EXPECT_EQ(s.relay.Accepted(), 1);
    EXPECT_TRUE(s.Registered(s.Key()));
    EXPECT_EQ(s.t.srv->Conns()->PoolSize(), 1u);
  }
}

// Users whose pipelines are under way when the site's connection is cut get, each, their answers
// whole and their own up to the cut, and then an error or their connection's end, never another's
// answer nor a wait without end; the agent connects again at once and the users' next pipelines
// are all answered, through the new connection only.
TEST(TunnelFaults, PipelinesCutWithTheirConnectionEndAndTheNextConnectionServesTheirOwn) {
  for (const AgentKind& a : kAgents) {
    for (const auto side : {FaultRelay::Side::Both, FaultRelay::Side::Server}) {
      SCOPED_TRACE(fmt::format("{} {} {}", a.who, a.proto, side == FaultRelay::Side::Both ? "both cut" : "server's side cut"));
      RelayedSite s(a);
      ASSERT_FALSE(s.Key().empty());
      const std::string old_key = s.Key();
      // What the connection holds, to be let go once it is cut.
      std::weak_ptr<server::Conn> conn = s.t.srv->Conns()->getConn(old_key);
      ASSERT_FALSE(conn.expired());
      std::weak_ptr<connmuxer::Muxer> mux = conn.lock()->connMuxer;
      constexpr int kUsers = 6;
      std::atomic<int> cut_short{0}, refused{0};
      std::once_flag cut;
      std::vector<std::thread> users;
      for (int u = 0; u < kUsers; ++u) {
        users.emplace_back([&, u] {
          Conn c(static_cast<uint16_t>(s.t.PublicPort()));
          const auto asked = Pipeline(u, 0, 16, {0, 1000, 70000, 300000, 1000000});
          std::string wire;
          for (const Asked& q : asked) wire += s.Request(q.method, old_key, q.path);
          ASSERT_TRUE(c.Send(wire));
          for (size_t i = 0; i < asked.size(); ++i) {
            const Asked& q = asked[i];
            // The second answer of the first user to get there cuts the connection.
            if (i == 1) std::call_once(cut, [&] { s.relay.Cut(side); });
            Got g = ReadAnswer(c, q.method == "HEAD");
            ASSERT_NE(g.how, Got::Waiting) << q.path << ": " << g.what;
            if (g.how == Got::Cut) {
              ++cut_short;
              return;
            }
            if (g.r.status != 200) {
              // The tunnel's own answer once the connection has gone (502, or the connection's
              // key unknown), after which the user's connection may end.
              EXPECT_TRUE(g.r.status == 502 || g.r.status == 404) << q.path << " " << g.r.status << " " << g.r.body;
              EXPECT_FALSE(g.r.Has("x-echo"));
              ++refused;
              continue;
            }
            const std::string echo = g.r.Get("x-echo");
            ASSERT_TRUE(echo.ends_with(q.path)) << echo;
            if (q.method != "HEAD") EXPECT_TRUE(g.r.body == AnswerBody(echo, q.size)) << q.path;
          }
        });
      }
      for (auto& t : users) t.join();
      EXPECT_GT(cut_short.load() + refused.load(), 0) << "the cut came after every answer";
      EXPECT_TRUE(s.t.WaitPool(0));
      EXPECT_TRUE(Eventually([&] { return !s.Registered(old_key); }));
      EXPECT_TRUE(Eventually([&] { return conn.expired() && mux.expired(); }))
          << "held: the connection " << conn.use_count() << " times, its session " << mux.use_count();
      s.Connect();
      ASSERT_FALSE(s.Key().empty());
      users.clear();
      for (int u = 0; u < kUsers; ++u) {
        users.emplace_back([&, u] { RunPipeline(s, s.Key(), Pipeline(u, 1, 8, {0, 1000, 70000, 300000}), nullptr); });
      }
      for (auto& t : users) t.join();
      EXPECT_EQ(s.t.srv->Conns()->PoolSize(), 1u);
    }
  }
}

// A user's WebSocket session through the tunnel: the site's first message names the session's
// path, and each message the user sends comes back as it went.
struct WebSocketUser {
  netconn::ConnPtr raw;
  std::unique_ptr<util::WSConn> ws;
  std::string path;

  WebSocketUser(const RelayedSite& s, const std::string& key, const std::string& name) {
    auto c = netconn::DialTCP("127.0.0.1", s.t.PublicPort());
    if (!c) return;
    raw = *c;
    http::Header h;
    h.Set("Authorization", "Bearer " + s.token);
    path = fmt::format("/zrp-test/{}/webclient/events/{}", key, name);
    auto d = util::DialWebSocket(raw, "tunnel.example", path, h, 1 << 24, nullptr);
    EXPECT_TRUE(d) << d.error().Message();
    if (!d) return;
    ws = std::move(d->conn);
    // A wait without end shows as a time-out.
    (void)raw->SetReadDeadline(netconn::Clock::now() + ::zc::testing::kPatience);
    auto first = ws->ReadMessage();
    EXPECT_TRUE(first);
    if (first) EXPECT_NE(first->data.find(path.substr(path.find("/webclient/"))), std::string::npos) << first->data;
  }
  // Each message with the session's name and its place, of the sizes given, comes back as it went.
  void Echo(const std::vector<size_t>& sizes, const std::string& round) {
    for (size_t i = 0; i < sizes.size(); ++i) {
      std::string m = AnswerBody(fmt::format("{}#{}#{}", path, round, i), sizes[i]);
      ASSERT_FALSE(ws->WriteMessage(util::WSOpcode::Binary, m));
      auto got = ws->ReadMessage();
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_TRUE(got->data == m) << "message " << i << " of " << round << " came back as " << got->data.size() << " other bytes";
    }
  }
};

// WebSocket sessions echo every message whole and their own through a stall and a trickle of the
// site's connection; when the connection is then cut, every session ends for its user (no wait
// without end), and the site's next connection opens sessions of its own. Both proxy versions;
// Go's agent over Go's yamux is left out: its HTTP server waits on a read that library does not
// wake.
TEST(TunnelFaults, WebSocketSessionsEchoThroughAStallAndATrickleAndEndWithACut) {
  for (const bool v1 : {false, true}) {
    for (const AgentKind& a : {AgentKind{"ours", "yamux"}, AgentKind{"ours", "smux"}, AgentKind{"go", "smux"}}) {
      for (const auto side : {FaultRelay::Side::Both, FaultRelay::Side::Server}) {
        SCOPED_TRACE(fmt::format("{} {} {} {}", v1 ? "v1" : "v2", a.who, a.proto,
                                 side == FaultRelay::Side::Both ? "both cut" : "server's side cut"));
        RelayedSite s(a, true, [v1](server::Config& cfg) { cfg.WSProxyV2Disabled = v1; });
        ASSERT_FALSE(s.Key().empty());
        constexpr int kUsers = 3;
        std::vector<std::unique_ptr<WebSocketUser>> users;
        for (int u = 0; u < kUsers; ++u) {
          users.push_back(std::make_unique<WebSocketUser>(s, s.Key(), fmt::format("u{}", u)));
          ASSERT_TRUE(users.back()->ws);
        }
        std::vector<std::thread> run;
        for (auto& u : users) run.emplace_back([&u] { u->Echo({1, 100, 70000, 300000, 5}, "before"); });
        s.relay.Stall();
        std::this_thread::sleep_for(1500ms);
        s.relay.Resume();
        for (auto& t : run) t.join();
        s.relay.Trickle(true);
        run.clear();
        for (auto& u : users) run.emplace_back([&u] { u->Echo({1, 300, 2000}, "trickled"); });
        for (auto& t : run) t.join();
        s.relay.Trickle(false);
        EXPECT_EQ(s.relay.Accepted(), 1);

        s.relay.Cut(side);
        for (auto& u : users) {
          auto m = u->ws->ReadMessage();
          ASSERT_FALSE(m) << "a message after the cut: " << m->data.size() << " bytes";
          EXPECT_FALSE(netconn::IsTimeout(m.error())) << "the session did not end for its user";
        }
        EXPECT_TRUE(s.t.WaitPool(0));
        s.Connect();
        ASSERT_FALSE(s.Key().empty());
        WebSocketUser next(s, s.Key(), "next");
        ASSERT_TRUE(next.ws);
        next.Echo({10, 70000}, "next");
        // Nothing of the cut sessions is still counted as served.
        EXPECT_TRUE(Eventually([&] {
          const std::string m = Get(s.t.InternalPort(), "/zc/v1/metrics").body;
          return m.find("\npublic_requests_inflight 1\n") != std::string::npos;
        })) << "only the next session is served";
      }
    }
  }
}

}  // namespace
}  // namespace zc::zrp::testing
