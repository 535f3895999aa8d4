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
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "common/http/test_client.h"
#include "cloud/zarnexrp/server/connstore.h"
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
      auto piece = [&](std::string_view b) {
        if (framing == "chunked" && !b.empty()) return fmt::format("{:x}\r\n{}\r\n", b.size(), b);
        return std::string(b);
      };
      const size_t half = hold ? body.size() / 2 : body.size();
      for (size_t off = 0; off < half; off += 4096) out += piece(std::string_view(body).substr(off, std::min<size_t>(4096, half - off)));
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
  redis::ClientPtr redis = Redis();
  Tunnel t{backend.Addr(), server::NewConnStore(redis)};
  FaultRelay relay{t.AgentPort()};
  int64_t domain = FreshDomain();
  std::optional<SiteAgent> agent;
  const std::string token = Token(61, "accessToken");
  AgentKind kind;

  explicit RelayedSite(AgentKind k) : kind(std::move(k)) {
    backend.SetRights(token, Rights("[]"));
    Connect();
  }
  void Connect() {
    agent.reset();
    agent.emplace(t, kind.who, kind.proto, domain, site.Port(), relay.Port());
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

}  // namespace
}  // namespace zc::zrp::testing
