// A site that is broken or hostile, behind our agent (which relays a stream's bytes as they are)
// over both multiplexers: whatever it answers, its user gets a clear answer of the tunnel's or
// the site's answer made safe, the tunnel keeps serving, and the users of another domain are
// served meanwhile. Streams the agent opens towards the tunnel are refused at once.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "common/http/test_client.h"
#include "support/muxpeer.h"
#include "support/system.h"
#include "tunnel_fixture.h"

namespace zc::zrp::testing {
namespace {

using http::testing::Conn;

// A site on a loopback port that answers each request with the bytes its path names (the last
// segment), then ends the connection.
class HostileSite : public LoopbackSite {
 public:
  using Answers = std::function<std::string(const std::string& name)>;
  explicit HostileSite(Answers answers)
      : LoopbackSite([this](const std::shared_ptr<netconn::TCPConn>& c) { Serve(c); }), answers_(std::move(answers)) {}

 private:
  void Serve(const std::shared_ptr<netconn::TCPConn>& c) {
    std::string in;
    char buf[4096];
    while (in.find("\r\n\r\n") == std::string::npos) {
      auto n = c->Read(buf, sizeof buf);
      if (!n || *n == 0) return c->Close(), void();
      in.append(buf, *n);
    }
    const std::string target = in.substr(in.find(' ') + 1, in.find(' ', in.find(' ') + 1) - in.find(' ') - 1);
    (void)c->Write(answers_(target.substr(target.rfind('/') + 1)));
    c->CloseWrite();
    // The rest of what comes is read and dropped, so that the end reaches the other side whole.
    for (;;) {
      auto n = c->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
    }
    c->Close();
  }

  Answers answers_;
};

// What the user got: the raw bytes up to the end of his connection, split at the head's end.
struct Got {
  int status = 0;
  std::string head, body;
};

Got Ask(int port, const std::string& path, const std::string& token) {
  Conn c(static_cast<uint16_t>(port));
  c.Send(fmt::format("GET {} HTTP/1.1\r\nHost: tunnel.example\r\nAuthorization: Bearer {}\r\nConnection: close\r\n\r\n",
                     path, token));
  std::string all;
  for (;;) {
    bool closed = false;
    std::string more = c.ReadSome(::zc::testing::kPatience, &closed);
    if (more.empty()) break;
    all += more;
  }
  Got g;
  const size_t end = all.find("\r\n\r\n");
  if (end == std::string::npos || !all.starts_with("HTTP/1.1 ")) return g;
  g.head = all.substr(0, end + 2);
  g.body = all.substr(end + 4);
  g.status = std::stoi(all.substr(9, 3));
  return g;
}

struct Case {
  const char* name;
  std::string answer;  // what the site sends
  int status;          // what its user gets
  std::function<void(const Got&)> check = nullptr;
};

std::string Fields(size_t count, size_t value_size) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += fmt::format("X-Pad-{}: {}\r\n", i, std::string(value_size, 'v'));
  return out;
}

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"a head that never ends", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Half: ", 502},
      {"a head larger than 1 MiB", "HTTP/1.1 200 OK\r\n" + Fields(4096, 300) + "\r\n", 502},
      {"a status line that is no HTTP", "SSH-2.0-OpenSSH_9.2p1\r\n\r\n", 502},
      {"a status of four digits", "HTTP/1.1 2000 OK\r\nContent-Length: 0\r\n\r\n", 502},
      {"a NUL inside a value", std::string("HTTP/1.1 200 OK\r\nX-A: a\0b\r\nContent-Length: 2\r\n\r\nok", 50), 502},
      {"a bare CR inside a value", "HTTP/1.1 200 OK\r\nX-A: a\rSet-Cookie: planted=1\r\nContent-Length: 2\r\n\r\nok", 502},
      {"a bare LF inside a value", "HTTP/1.1 200 OK\r\nX-A: a\nSet-Cookie: planted=1\r\nContent-Length: 2\r\n\r\nok", 502},
      {"a folded value",
       "HTTP/1.1 200 OK\r\nX-A: a\r\n Set-Cookie: planted=1\r\nContent-Length: 2\r\n\r\nok",
       200,
       [](const Got& g) {
         // The folded line is joined to its field: one line, no field of the site's planting.
         EXPECT_NE(g.head.find("\r\nX-A: a Set-Cookie: planted=1\r\n"), std::string::npos) << g.head;
         EXPECT_EQ(g.head.find("\r\nSet-Cookie"), std::string::npos) << g.head;
         EXPECT_EQ(g.body, "ok");
       }},
      {"a length and chunked both",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 40\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 502},
      {"two lengths that differ", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 5\r\n\r\nokabc", 502},
      {"a length that is no number", "HTTP/1.1 200 OK\r\nContent-Length: 2x\r\n\r\nok", 502},
      {"fewer bytes than its length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nten bytes.", 200,
       [](const Got& g) {
         // The answer breaks off: the user's connection ends before the length said.
         EXPECT_NE(g.head.find("Content-Length: 100\r\n"), std::string::npos) << g.head;
         EXPECT_EQ(g.body, "ten bytes.");
       }},
      {"more bytes than its length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\n\r\nplanted", 200,
       [](const Got& g) { EXPECT_EQ(g.body, "ok"); }},
      {"a chunk size that is no number", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", 200,
       [](const Got& g) {
         // The head has gone when the body breaks: the user's connection ends with no last chunk.
         EXPECT_EQ(g.body.find("0\r\n\r\n"), std::string::npos) << g.body;
       }},
      {"hop-by-hop fields and a cookie",
       "HTTP/1.1 200 OK\r\nConnection: keep-alive, X-Secret\r\nX-Secret: s\r\nKeep-Alive: timeout=5\r\n"
       "Proxy-Connection: keep-alive\r\nUpgrade: h2c\r\nProxy-Authenticate: Basic realm=\"site\"\r\n"
       "Set-Cookie: sid=1; HttpOnly\r\nAccess-Control-Allow-Origin: *\r\nContent-Length: 2\r\n\r\nok",
       200,
       [](const Got& g) {
         for (const char* gone : {"X-Secret", "Keep-Alive", "Proxy-Connection", "Upgrade", "Proxy-Authenticate",
                                  "Access-Control-Allow-Origin"}) {
           EXPECT_EQ(g.head.find(std::string("\r\n") + gone + ":"), std::string::npos) << gone << "\n" << g.head;
         }
         EXPECT_NE(g.head.find("\r\nSet-Cookie: sid=1; HttpOnly\r\n"), std::string::npos) << g.head;
         EXPECT_EQ(g.body, "ok");
       }},
      {"many fields within the head's limit", "HTTP/1.1 200 OK\r\n" + Fields(20000, 8) + "Content-Length: 2\r\n\r\nok", 200,
       [](const Got& g) { EXPECT_EQ(g.body, "ok"); }},
  };
  return cases;
}

TEST(HostileSite, EveryAnswerOfABrokenSiteReachesItsUserSafeAndOthersAreServed) {
  for (std::string proto : {"yamux", "smux"}) {
    SCOPED_TRACE(proto);
    StandInBackend backend;
    HostileSite hostile([](const std::string& name) {
      for (const auto& c : Cases()) {
        if (fmt::format("{}", static_cast<const void*>(&c)) == name) return c.answer;
      }
      return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    });
    HostileSite good([](const std::string& name) {
      return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", name.size(), name);
    });
    Tunnel t(backend.Addr());
    const std::string bad_domain = std::to_string(FreshDomain()), good_domain = std::to_string(FreshDomain());
    FakeAgent bad(t.AgentPort(), {.protocol = proto,
                                  .domain_info = DomainInfoJSON(bad_domain, "good-" + bad_domain),
                                  .site_port = hostile.Port()});
    FakeAgent other(t.AgentPort(), {.protocol = proto,
                                    .domain_info = DomainInfoJSON(good_domain, "good-" + good_domain),
                                    .site_port = good.Port()});
    ASSERT_TRUE(bad.WaitMessage("Agent connected with key"));
    ASSERT_TRUE(other.WaitMessage("Agent connected with key"));
    const std::string token = Token(47, "accessToken");
    backend.SetRights(token, Rights("[]"));
    int round = 0;
    for (const auto& c : Cases()) {
      SCOPED_TRACE(c.name);
      Got g = Ask(t.PublicPort(), fmt::format("/zrp-test/{}/{}", bad.Key(), static_cast<const void*>(&c)), token);
      EXPECT_EQ(g.status, c.status) << g.head;
      if (c.check) c.check(g);
      const std::string mark = fmt::format("other-{}", ++round);
      Got o = Ask(t.PublicPort(), fmt::format("/zrp-test/{}/{}", other.Key(), mark), token);
      EXPECT_EQ(o.status, 200);
      EXPECT_EQ(o.body, mark);
    }
  }
}

// The tunnel server only opens streams: each one the agent opens towards it is refused at once
// (reset, or ended), its bytes dropped, however many come, and the tunnel goes on carrying the
// site's answers. Waiting for an accept that never comes, each would hold a window's worth of
// the agent's bytes for as long as the connection lives.
TEST(HostileSite, StreamsTheAgentOpensTowardsTheTunnelAreRefused) {
  for (std::string proto : {"yamux", "smux"}) {
    SCOPED_TRACE(proto);
    StandInBackend backend;
    HostileSite site([](const std::string& name) {
      return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", name.size(), name);
    });
    Tunnel t(backend.Addr());
    const std::string domain = std::to_string(FreshDomain());
    FakeAgent agent(t.AgentPort(),
                    {.protocol = proto, .domain_info = DomainInfoJSON(domain, "good-" + domain), .site_port = site.Port()});
    ASSERT_TRUE(agent.WaitMessage("Agent connected with key"));
    const std::string token = Token(48, "accessToken");
    backend.SetRights(token, Rights("[]"));
    const std::string bytes(64 * 1024, 'h');
    for (int i = 0; i < 300; ++i) {  // more than a backlog of 256
      auto st = agent.Mux()->Open();
      ASSERT_TRUE(st) << i;
      (void)(*st)->Write(bytes);
      ASSERT_FALSE((*st)->SetReadDeadline(netconn::Clock::now() + ::zc::testing::kPatience));
      char b[16];
      auto n = (*st)->Read(b, sizeof b);
      // Reset (an error that is no time-out) or ended, never left waiting.
      if (n) {
        ASSERT_EQ(*n, 0u) << i;
      } else {
        ASSERT_FALSE(netconn::IsTimeout(n.error())) << i << ": " << n.error().Message();
      }
      (*st)->Close();
    }
    Got g = Ask(t.PublicPort(), fmt::format("/zrp-test/{}/still-served", agent.Key()), token);
    EXPECT_EQ(g.status, 200);
    EXPECT_EQ(g.body, "still-served");
  }
}

// A site that sends an endless answer, and counts the connections that ended under it (its
// write failed: the other side went).
class EndlessSite : public LoopbackSite {
 public:
  EndlessSite() : LoopbackSite([this](const std::shared_ptr<netconn::TCPConn>& c) { Serve(c); }) {}
  ~EndlessSite() {
    while (running_.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::atomic<int> ended{0};

 private:
  void Serve(const std::shared_ptr<netconn::TCPConn>& c) {
    ++running_;
    char buf[4096];
    (void)c->Read(buf, sizeof buf);
    if (!c->Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) {
      const std::string chunk = fmt::format("{:x}\r\n{}\r\n", 65536, std::string(65536, 'e'));
      while (!c->Write(chunk)) {
      }
    }
    ++ended;
    c->Close();
    --running_;
  }

  std::atomic<int> running_{0};
};

// A user who leaves an endless answer that he reads slowly, or not at all, has its stream reset:
// the agent's writes fail and it lets the site go. Half closed only, the stream would go on
// taking the site's bytes until its window (16 MB) was full and hold them, unread, for minutes,
// each such user a window more. Our agent and Go's, over yamux (smux has no word for it).
TEST(HostileSite, AUserWhoLeavesAnEndlessAnswerHasTheSiteToldToStop) {
  for (std::string who : {"ours", "go"}) {
    SCOPED_TRACE(who);
    StandInBackend backend;
    EndlessSite site;
    Tunnel t(backend.Addr());
    std::unique_ptr<::zc::testing::MuxPeer> peer;
    std::unique_ptr<FakeAgent> ours;
    std::string key;
    const int64_t domain = FreshDomain();
    if (who == "go") {
      peer = std::make_unique<::zc::testing::MuxPeer>(std::vector<std::string>{
          "-mode", "agent", "-proto", "yamux", "-connect", fmt::format("127.0.0.1:{}", t.AgentPort()), "-count", "1",
          "-domain", std::to_string(domain), "-domaininfo", DomainInfoJSON("{domain}", "{token}"), "-target",
          fmt::format("127.0.0.1:{}", site.Port())});
      std::string line;
      for (int i = 0; i < 20 && line.rfind("AGENTS", 0) != 0; ++i) line = peer->ReadLine();
      ASSERT_EQ(line, "AGENTS 1");
      ASSERT_TRUE(t.WaitPool(1));
      key = t.srv->Conns()->getAllConns().front()->Key;
    } else {
      const std::string d = std::to_string(domain);
      ours = std::make_unique<FakeAgent>(
          t.AgentPort(), FakeAgentOptions{.domain_info = DomainInfoJSON(d, "good-" + d), .site_port = site.Port()});
      ASSERT_TRUE(ours->WaitMessage("Agent connected with key"));
      key = ours->Key();
    }
    const std::string token = Token(49, "accessToken");
    backend.SetRights(token, Rights("[]"));
    constexpr int kUsers = 3;
    for (int i = 0; i < kUsers; ++i) {
      Conn c(static_cast<uint16_t>(t.PublicPort()));
      ASSERT_TRUE(c.Send(fmt::format("GET /zrp-test/{}/endless HTTP/1.1\r\nHost: tunnel.example\r\n"
                                     "Authorization: Bearer {}\r\n\r\n",
                                     key, token)));
      // The answer has begun; the user reads a little of it, then goes.
      std::string got;
      while (got.size() < 100'000) {
        std::string more = c.ReadSome(::zc::testing::kPatience);
        ASSERT_FALSE(more.empty());
        got += more;
      }
      c.Close();
      ASSERT_TRUE(::zc::testing::Eventually([&] { return site.ended.load() == i + 1; })) << site.ended.load();
    }
  }
}

}  // namespace
}  // namespace zc::zrp::testing
