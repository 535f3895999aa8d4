// A site that is broken or hostile, behind our agent (which relays a stream's bytes as they are)
// over both multiplexers: whatever it answers, its user gets a clear answer of the tunnel's or
// the site's answer made safe, the tunnel keeps serving, and the users of another domain are
// served meanwhile. Streams the agent opens towards the tunnel are refused at once.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "cloud/util/connmuxer/connmuxer.h"
#include "cloud/util/connmuxer/yamux/muxer.h"
#include "cloud/yamux/yamux.h"
#include "cloud/zarnexrp/util/util.h"
#include "cloud/zarnexrp/util/websocket.h"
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


// ---- users who leave a session whose site goes on sending ----

// The head of a request read off a raw connection, and the bytes that came after it.
std::pair<std::string, std::string> ReadHead(netconn::Conn& c) {
  std::string in;
  char buf[4096];
  while (in.find("\r\n\r\n") == std::string::npos) {
    auto n = c.Read(buf, sizeof buf);
    if (!n || *n == 0) return {};
    in.append(buf, *n);
  }
  const size_t end = in.find("\r\n\r\n") + 4;
  return {in.substr(0, end), in.substr(end)};
}

// The messages a WebSocket user reads before he goes.
constexpr int kUserReads = 4;

// A site whose sessions send without end, 64 KiB at a time, until a write fails, on a WebSocket
// (binary messages) or on an RTSP channel tunnelled over HTTP (raw bytes after its answer's
// head). One that heeds the end of its session reads what comes meanwhile and stops at the close
// (which it answers, as the standard asks) or at the end of its connection; on a WebSocket it
// sends only a few messages before it waits for that. One that goes on reads what comes, and
// records it, but sends on after the end until a write fails (on a WebSocket, frames written
// past its own close's answer). A deaf one never reads a WebSocket. Both read an RTSP channel
// without stopping. What each session got at its end is recorded: on a WebSocket "close <code>
// <reason>", "end" or "error"; on an RTSP channel the bytes that came after the head, then
// "|end" or "|error".
enum class Mind { Heeds, GoesOn, Deaf };

std::string_view MindName(Mind m) {
  return m == Mind::Heeds ? "heeding site" : m == Mind::GoesOn ? "site that reads and sends on" : "deaf site";
}

class EndlessSessionSite : public LoopbackSite {
 public:
  explicit EndlessSessionSite(Mind mind)
      : LoopbackSite([this](const std::shared_ptr<netconn::TCPConn>& c) { Serve(c); }),
        heeds_(mind == Mind::Heeds),
        reads_(mind != Mind::Deaf) {}
  ~EndlessSessionSite() {
    while (running_.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<std::string> Records() {
    std::lock_guard lk(mu_);
    return records_;
  }
  // Bytes the session that began n-th (from 0) has written, and those it has read on an RTSP
  // channel after its head.
  int64_t Sent(int n) { return Counts(n).first; }
  int64_t Received(int n) { return Counts(n).second; }
  std::atomic<int> sessions{0}, stopped{0};

 private:
  void Serve(const std::shared_ptr<netconn::TCPConn>& c) {
    ++running_;
    auto counts = std::make_shared<Count>();
    auto [head, early] = ReadHead(*c);
    {
      std::lock_guard lk(mu_);
      counts_.push_back(counts);
    }
    counts->received += static_cast<int64_t>(early.size());
    std::string lower = head;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const bool ws = lower.find("\r\nupgrade: websocket\r\n") != std::string::npos;
    std::atomic<bool> stop{false};
    std::thread reader;
    std::unique_ptr<util::WSConn> conn;
    std::function<Error()> send;
    const std::string chunk(64 * 1024, 's');
    if (ws) {
      const size_t k = lower.find("\r\nsec-websocket-key: ") + 2;
      const std::string key = head.substr(k + 19, head.find("\r\n", k) - k - 19);
      (void)c->Write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Accept: " + util::WSAcceptKey(key) + "\r\n\r\n");
      conn = std::make_unique<util::WSConn>(c, false, early, 1 << 24);
      send = [&] { return conn->WriteMessage(util::WSOpcode::Binary, chunk); };
      if (!heeds_) {
        // Whole binary frames of the chunk's size (64 KiB: the 8-byte length), also after a close.
        static const std::string frame =
            std::string("\x82\x7f\0\0\0\0\0\x01\0\0", 10) + std::string(64 * 1024, 's');
        send = [c] { return c->Write(frame); };
      }
      if (reads_) {
        reader = std::thread([&] {
          Error err;
          for (;;) {
            auto m = conn->ReadMessage();
            if (!m) {
              err = m.error();
              break;
            }
          }
          const auto* close = util::AsCloseError(err);
          Record(close ? fmt::format("close {} {}", close->code(), close->reason())
                       : Is(err, netconn::ErrEOF()) ? "end" : "error");
          if (heeds_) stop = true;
        });
      }
    } else {
      (void)c->Write("HTTP/1.0 200 OK\r\nContent-Type: application/x-rtsp-tunnelled\r\n\r\n");
      send = [&] { return c->Write(chunk); };
      reader = std::thread([&, got = early]() mutable {
        char buf[4096];
        for (;;) {
          auto n = c->Read(buf, sizeof buf);
          if (!n || *n == 0) {
            Record(got + (n ? "|end" : "|error"));
            break;
          }
          if (got.size() < 4096) got.append(buf, *n);
          counts->received += static_cast<int64_t>(*n);
        }
        if (heeds_) stop = true;
      });
    }
    ++sessions;
    // A WebSocket site that heeds its end sends a few messages (those its user reads), then waits
    // for it.
    const int64_t most = ws && heeds_ ? kUserReads * static_cast<int64_t>(chunk.size()) : INT64_MAX;
    while (!stop.load() && counts->sent.load() < most && !send()) counts->sent += static_cast<int64_t>(chunk.size());
    while (!stop.load() && counts->sent.load() >= most) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    c->Close();
    if (reader.joinable()) reader.join();
    // Counted once what its session got is recorded: a reader that saw the end only when the
    // connection was closed here records it after the sending stopped.
    ++stopped;
    --running_;
  }
  struct Count {
    std::atomic<int64_t> sent{0}, received{0};
  };
  std::pair<int64_t, int64_t> Counts(int n) {
    std::lock_guard lk(mu_);
    if (n >= static_cast<int>(counts_.size())) return {0, 0};
    return {counts_[n]->sent.load(), counts_[n]->received.load()};
  }
  void Record(std::string r) {
    std::lock_guard lk(mu_);
    records_.push_back(std::move(r));
  }

  const bool heeds_, reads_;
  std::atomic<int> running_{0};
  std::mutex mu_;
  std::vector<std::string> records_;
  std::vector<std::shared_ptr<Count>> counts_;
};

// How a user leaves: he closes his connection (its end goes first), or it is reset, or (on a
// WebSocket, where the caller has sent it) he sends a close first and then closes. The caller
// then lets the socket go.
enum class Leave { Close, Reset, CloseFrame };

void LeaveBy(int fd, Leave how) {
  if (how != Leave::Reset) {
    ::shutdown(fd, SHUT_WR);
  } else {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
}

// A tunnel server (its WebSocket proxy of either version) with one agent of a site, ours or Go's
// over either multiplexer (Go's with reads that a moved deadline ends, which a WebSocket through
// its reverse proxy needs over Debian's yamux: net/http's hijack waits for the stream's next byte
// otherwise, as that yamux's deadlines do not wake a waiting read).
struct EndlessTunnel {
  StandInBackend backend;
  EndlessSessionSite site;
  Tunnel t;
  SiteAgent agent;
  const std::string& key = agent.key;
  const std::string token = Token(50, "accessToken");

  EndlessTunnel(Mind mind, bool v1, const std::string& who, const std::string& proto)
      : site(mind),
        t(backend.Addr(), server::NewConnStore(nullptr), [v1](server::Config& cfg) { cfg.WSProxyV2Disabled = v1; }),
        agent(t, who, proto, FreshDomain(), site.Port(), {"-wakereads"}) {
    backend.SetRights(token, Rights(R"(["viewWebClient"])"));
  }
};

struct EndlessAgent {
  std::string who, proto;
};

// A user who leaves a WebSocket session (he closes his connection, or it is reset, or he sends a
// close first) while the site sends without end: the site gets what it got before, the close with
// the user's end in its reason (version 1) or the end of its connection alone (version 2, which
// passes no close for a connection that broke), or the user's own close with its code and reason,
// and a site that heeds it stops there. A site that takes no notice has the session's stream
// reset a while after, so that its agent lets it go, and one that reads what comes meanwhile has
// got the same as a heeding one by then: the reset overtakes nothing. Only half closed, the
// stream would take the site's bytes until its window (16 MB) was full and hold them for the
// close time-out of five minutes (and version 2 went on reading them without end, for nobody).
// Our agent over both multiplexers, with a site that takes no notice over yamux only (smux
// version 1 has no word to stop an agent's writing: the tunnel drops the bytes, and ours goes on
// relaying them); Go's over both, which lets the site go at the stream's end.
TEST(HostileSite, AUserWhoLeavesAWebSocketSessionHasTheSiteToldAndThenStopped) {
  const EndlessAgent agents[] = {{"ours", "yamux"}, {"ours", "smux"}, {"go", "yamux"}, {"go", "smux"}};
  for (const bool v1 : {true, false}) {
    for (const Mind mind : {Mind::Heeds, Mind::GoesOn, Mind::Deaf}) {
      for (const EndlessAgent& a : agents) {
        if (mind != Mind::Heeds && a.proto == "smux" && a.who == "ours") continue;
        SCOPED_TRACE(fmt::format("{} {} {} {}", v1 ? "v1" : "v2", MindName(mind), a.who, a.proto));
        EndlessTunnel e(mind, v1, a.who, a.proto);
        ASSERT_FALSE(e.key.empty());
        int n = 0;
        const Leave leaves[] = {Leave::Close, Leave::Reset, Leave::CloseFrame};
        for (const Leave how : leaves) {
          auto conn = netconn::DialTCP("127.0.0.1", e.t.PublicPort());
          ASSERT_TRUE(conn);
          http::Header h;
          h.Set("Authorization", "Bearer " + e.token);
          auto ws = util::DialWebSocket(*conn, "tunnel.example", fmt::format("/zrp-test/{}/webclient/live/{}", e.key, n),
                                        h, 1 << 24, nullptr);
          ASSERT_TRUE(ws) << ws.error().Message();
          // The user takes a few of the site's messages, then goes.
          for (int i = 0; i < kUserReads; ++i) ASSERT_TRUE(ws->conn->ReadMessage());
          if (how == Leave::CloseFrame) ASSERT_TRUE(ws->conn->WriteClose(1001, "bye"));
          LeaveBy((*conn)->Fd(), how);
          ws->conn.reset();
          conn->reset();
          const int64_t before = e.site.Sent(n);
          ++n;
          ASSERT_TRUE(::zc::testing::Eventually([&] { return e.site.stopped.load() == n; })) << e.site.stopped.load();
          // What the site sent after he went: at most a window and what lies in the sockets.
          EXPECT_LT(e.site.Sent(n - 1) - before, int64_t{64} << 20);
        }
        if (mind != Mind::Deaf) {
          const auto records = e.site.Records();
          ASSERT_EQ(records.size(), std::size(leaves));
          for (size_t i = 0; i < records.size(); ++i) {
            const std::string& r = records[i];
            // Go's agent (its reverse proxy) ends the site's connection at the first end of either
            // direction, with a reset when the site sends on: what came last may not reach it.
            if (mind == Mind::GoesOn && a.who == "go" && r == "error") continue;
            if (leaves[i] == Leave::CloseFrame) {
              EXPECT_EQ(r, "close 1001 bye");
            } else if (v1) {
              EXPECT_TRUE(r.starts_with("close 1000 failed read message from client: ")) << r;
            } else {
              EXPECT_EQ(r, "end");
            }
          }
        }
      }
    }
  }
}

// A player who leaves an RTSP channel tunnelled over HTTP (he closes his connection, or it is
// reset) while the site sends without end: the site gets every byte he sent, a TEARDOWN last, and
// then the end of its connection, and a site that heeds the end stops there; one that takes no
// notice has the stream reset a while after, where a half-closed stream would hold its window
// for five minutes. A TEARDOWN sent just before the player closed used to be lost when the
// tunnel's next write to him failed first: his connection was closed before what he had sent was
// read. A site that takes no notice has got the same, TEARDOWN and end, before the reset. The
// receiving channel (nothing after its head) and the sending one. Our agent (which relays the
// channel's bytes as they are); over smux only a site that heeds the end.
TEST(HostileSite, APlayerWhoLeavesAnRTSPChannelHasTheSiteToldAndThenStopped) {
  // "TEARDOWN rtsp://cam/1 RTSP/1.0", its CSeq and Session, as a player sends it: in base64.
  const std::string teardown = "VEVBUkRPV04gcnRzcDovL2NhbS8xIFJUU1AvMS4wDQpDU2VxOiA3DQpTZXNzaW9uOiAxMjM0NTY3OA0KDQo=";
  for (const Mind mind : {Mind::Heeds, Mind::GoesOn}) {
    for (const std::string proto : {"yamux", "smux"}) {
      if (mind != Mind::Heeds && proto == "smux") continue;
      SCOPED_TRACE(fmt::format("{} {}", MindName(mind), proto));
      EndlessTunnel e(mind, false, "ours", proto);
      ASSERT_FALSE(e.key.empty());
      int n = 0;
      std::vector<std::string> want;
      for (const bool sending : {false, true}) {
        for (const Leave how : {Leave::Close, Leave::Reset}) {
          SCOPED_TRACE(fmt::format("{} channel, {}", sending ? "sending" : "receiving", how == Leave::Close ? "closed" : "reset"));
          Conn c(static_cast<uint16_t>(e.t.PublicPort()));
          ASSERT_TRUE(c.Send(fmt::format("{} /zrp-test/{}/rtsp/stream{}?authToken={} HTTP/1.0\r\nHost: tunnel.example\r\n"
                                         "X-SessionCookie: c{}\r\nContent-Type: application/x-rtsp-tunnelled\r\n\r\n",
                                         sending ? "POST" : "GET", e.key, n, e.token, n)));
          std::string got;
          while (got.size() < 200'000) {
            std::string more = c.ReadSome(::zc::testing::kPatience);
            ASSERT_FALSE(more.empty()) << got.size();
            got += more;
          }
          if (sending) {
            ASSERT_TRUE(c.Send(teardown));
            // A reset may drop what the tunnel has not yet read off the connection: the player's
            // last request is there before his connection is.
            if (how == Leave::Reset) {
              ASSERT_TRUE(::zc::testing::Eventually(
                  [&] { return e.site.Received(n) == static_cast<int64_t>(teardown.size()); }));
            }
          }
          want.push_back((sending ? teardown : "") + "|end");
          LeaveBy(c.fd(), how);
          c.Close();
          const int64_t before = e.site.Sent(n);
          ++n;
          ASSERT_TRUE(::zc::testing::Eventually([&] { return e.site.stopped.load() == n; })) << e.site.stopped.load();
          EXPECT_LT(e.site.Sent(n - 1) - before, int64_t{64} << 20);
        }
      }
      EXPECT_EQ(e.site.Records(), want);
    }
  }
}

// Users of one site, each on a channel of his own, while one after another leaves a channel whose
// site sends on without end (a WebSocket session of version 2 and an RTSP receiving channel, each
// reset): the channel of the user who stays goes on carrying the site's bytes, and the session of
// the site's agent carries the left channel's stream no longer once it has ended, then none of
// them once he leaves too. Ours and Go's agent over both multiplexers (over smux the stream is
// closed both ways at once).
TEST(HostileSite, OtherUsersOfASiteAreServedWhileTheStreamOfOneWhoLeftEnds) {
  const EndlessAgent agents[] = {{"ours", "yamux"}, {"go", "yamux"}, {"ours", "smux"}, {"go", "smux"}};
  for (const EndlessAgent& a : agents) {
    SCOPED_TRACE(fmt::format("{} {}", a.who, a.proto));
    EndlessTunnel e(Mind::Deaf, false, a.who, a.proto);
    ASSERT_FALSE(e.key.empty());
    auto conns = e.t.srv->Conns()->getAllConns();
    ASSERT_EQ(conns.size(), 1u);
    const connmuxer::MuxerPtr mux = conns.front()->connMuxer;
    // The handshake's streams end.
    ASSERT_TRUE(::zc::testing::Eventually([&] { return mux->NumStreams() == 0; })) << mux->NumStreams();
    auto open_rtsp = [&](Conn& c, int n) {
      ASSERT_TRUE(c.Send(fmt::format("GET /zrp-test/{}/rtsp/stream{}?authToken={} HTTP/1.0\r\nHost: tunnel.example\r\n"
                                     "X-SessionCookie: c{}\r\nAccept: application/x-rtsp-tunnelled\r\n\r\n",
                                     e.key, n, e.token, n)));
      for (size_t got = 0; got < 200'000;) {
        std::string more = c.ReadSome(::zc::testing::kPatience);
        ASSERT_FALSE(more.empty()) << got;
        got += more.size();
      }
    };
    // The user who stays reads his channel on a thread of his own.
    Conn stays(static_cast<uint16_t>(e.t.PublicPort()));
    open_rtsp(stays, 0);
    ASSERT_EQ(mux->NumStreams(), 1u);
    std::atomic<int64_t> stays_got{0};
    std::atomic<bool> stays_done{false};
    std::thread reader([&] {
      while (!stays_done.load()) {
        std::string more = stays.ReadSome(std::chrono::milliseconds(200));
        stays_got += static_cast<int64_t>(more.size());
      }
    });
    auto still_served = [&] {
      const int64_t at = stays_got.load();
      return ::zc::testing::Eventually([&] { return stays_got.load() >= at + (4 << 20); });
    };
    int n = 1;
    for (const bool ws : {true, false}) {
      SCOPED_TRACE(ws ? "a WebSocket session" : "an RTSP channel");
      if (ws) {
        auto conn = netconn::DialTCP("127.0.0.1", e.t.PublicPort());
        ASSERT_TRUE(conn);
        http::Header h;
        h.Set("Authorization", "Bearer " + e.token);
        auto w = util::DialWebSocket(*conn, "tunnel.example", fmt::format("/zrp-test/{}/webclient/live/{}", e.key, n), h,
                                     1 << 24, nullptr);
        ASSERT_TRUE(w) << w.error().Message();
        for (int i = 0; i < kUserReads; ++i) ASSERT_TRUE(w->conn->ReadMessage());
        EXPECT_EQ(mux->NumStreams(), 2u);
        LeaveBy((*conn)->Fd(), Leave::Reset);
      } else {
        Conn c(static_cast<uint16_t>(e.t.PublicPort()));
        open_rtsp(c, n);
        EXPECT_EQ(mux->NumStreams(), 2u);
        LeaveBy(c.fd(), Leave::Reset);
      }
      ++n;
      EXPECT_TRUE(::zc::testing::Eventually([&] { return mux->NumStreams() == 1; })) << mux->NumStreams();
      EXPECT_TRUE(still_served()) << stays_got.load();
    }
    stays_done = true;
    reader.join();
    LeaveBy(stays.fd(), Leave::Reset);
    stays.Close();
    EXPECT_TRUE(::zc::testing::Eventually([&] { return mux->NumStreams() == 0; })) << mux->NumStreams();
  }
}

// A stream whose session is over, over Go's yamux, whose site goes on sending as fast as it can:
// the tunnel reads and drops a few MiB of it, then takes no more and holds none of what still
// comes in the window it had granted (16 MB, which it held until the reset, and the reset kept).
// A site that never ends its side has the stream reset at the end of the time given; one that
// ends it has the stream closed then, at once, without a reset. Either way the session has the
// stream no longer.
TEST(HostileSite, TheBytesASiteSendsAfterItsSessionAreDroppedNotHeld) {
  constexpr size_t kRead = 8u << 20, kDropped = 4u << 20;
  struct Case {
    const char* name;
    int64_t sends;  // what the site sends in all
    bool ends;
  };
  const Case cases[] = {{"a site that sends without end", 1'000'000'000'000, false},
                        {"a site that sends a little past what is read, then ends", kRead + kDropped + (2 << 20), true}};
  ::zc::testing::MuxPeer peer({"-proto", "yamux", "-mux", "server", "-listen", "127.0.0.1:0"});
  auto mux = connmuxer::GetMuxer(peer.Dial(), "yamux", true);
  ASSERT_TRUE(mux);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = (*mux)->Open();
    ASSERT_TRUE(st);
    ASSERT_FALSE((*st)->Write(fmt::format("source {}\n", c.sends)));
    // The session carried a few MiB: the window the tunnel grants has grown to its largest.
    std::string buf(64 * 1024, '\0');
    for (size_t got = 0; got < kRead;) {
      auto n = (*st)->Read(buf.data(), std::min(buf.size(), kRead - got));
      ASSERT_TRUE(n && *n > 0);
      got += *n;
    }
    auto* ys = dynamic_cast<yamux::Stream*>(st->get());
    ASSERT_NE(ys, nullptr);
    std::atomic<bool> ended{false};
    const auto start = netconn::Clock::now();
    // A site that ends its side is not waited for to the end of the time given.
    const auto until = start + (c.ends ? std::chrono::seconds(600) : std::chrono::seconds(2));
    std::thread end([&] {
      util::EndStream(**st, until, kDropped);
      ended = true;
    });
    // What the stream holds in the second half of the time, long after the few MiB were read
    // (while they are, the site's bytes wait a moment for each read).
    size_t most = 0;
    if (c.ends) {
      EXPECT_TRUE(::zc::testing::Eventually([&] { return ended.load(); }));
    } else {
      while (!ended.load()) {
        if (netconn::Clock::now() - start > std::chrono::seconds(1)) most = std::max(most, ys->Buffered());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    end.join();
    EXPECT_LT(most, size_t{256} << 10);
    EXPECT_EQ(ys->State(), c.ends ? yamux::StreamState::Closed : yamux::StreamState::Reset);
    EXPECT_EQ(ys->Buffered(), 0u);
    // The session lets go of the stream on its own loop, just after the stream's end.
    EXPECT_TRUE(::zc::testing::Eventually([&] { return (*mux)->NumStreams() == 0u; })) << (*mux)->NumStreams();
  }
}

// ---- a site whose agent takes the heads of uploads and never their bodies ----

// The streams of uploads whose agent takes the request's head and nothing more: it grants their
// windows no room, as a site that is stuck (or busy) and never reads does.
struct StuckUploads {
  std::mutex mu;
  std::vector<nc::ConnPtr> streams;

  bool Take(const nc::ConnPtr& st, const std::string& head) {
    if (!head.starts_with("POST ")) return false;
    st->DropReads();
    std::lock_guard lk(mu);
    streams.push_back(st);
    return true;
  }
  size_t Count() {
    std::lock_guard lk(mu);
    return streams.size();
  }
  // Whether the tunnel has ended the i-th of them (a reset or its end of the stream).
  bool Ended(size_t i) {
    std::lock_guard lk(mu);
    if (i >= streams.size()) return false;
    const auto s = static_cast<yamux::Stream*>(streams[i].get())->State();
    return s == yamux::StreamState::Reset || s == yamux::StreamState::RemoteClose || s == yamux::StreamState::Closed;
  }
};

std::string UploadHead(const std::string& key, const std::string& name, const std::string& token, size_t length) {
  return fmt::format("POST /zrp-test/{}/{} HTTP/1.1\r\nHost: tunnel.example\r\nAuthorization: Bearer {}\r\n"
                     "Content-Length: {}\r\n\r\n",
                     key, name, token, length);
}

// Sends body bytes without waiting, until `most` have gone or the connection has taken none for
// half a second (the tunnel holds what its site does not take); returns how many went.
size_t SendWhileTaken(int fd, size_t most) {
  const std::string chunk(64 << 10, 'u');
  size_t sent = 0;
  auto last = std::chrono::steady_clock::now();
  while (sent < most && std::chrono::steady_clock::now() - last < std::chrono::milliseconds(500)) {
    const ssize_t n = ::send(fd, chunk.data(), std::min(chunk.size(), most - sent), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      last = std::chrono::steady_clock::now();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return sent;
}

// A site's agent that takes the heads of many uploads at once and never their bodies holds up
// only its own users: the users of another site are served meanwhile, their uploads as well as
// their plain requests. The uploads waiting for room at the stuck site held a thread of the
// public side's handler pool each, which every request with a body needs: some 64 of them left
// every other site's uploads unanswered, for as long as the stuck site's users stayed.
TEST(HostileSite, AStuckSiteHoldingManyUploadsHoldsUpNoOtherSitesUploads) {
  StandInBackend backend;
  HostileSite site([](const std::string& name) {
    return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", name.size(), name);
  });
  Tunnel t(backend.Addr());
  const std::string good_domain = std::to_string(FreshDomain()), stuck_domain = std::to_string(FreshDomain());
  FakeAgent good(t.AgentPort(), {.domain_info = DomainInfoJSON(good_domain, "good-" + good_domain), .site_port = site.Port()});
  StuckUploads stuck;
  FakeAgent stuck_agent(t.AgentPort(), {.domain_info = DomainInfoJSON(stuck_domain, "good-" + stuck_domain),
                                        .site_port = site.Port(),
                                        .take = [&](const nc::ConnPtr& st, const std::string& head) {
                                          return stuck.Take(st, head);
                                        }});
  ASSERT_TRUE(good.WaitMessage("Agent connected with key"));
  ASSERT_TRUE(stuck_agent.WaitMessage("Agent connected with key"));
  const std::string token = Token(51, "accessToken");
  backend.SetRights(token, Rights("[]"));
  constexpr size_t kStuck = 100;
  std::vector<std::unique_ptr<Conn>> users;
  for (size_t i = 0; i < kStuck; ++i) {
    users.push_back(std::make_unique<Conn>(static_cast<uint16_t>(t.PublicPort())));
    ASSERT_TRUE(users.back()->Send(UploadHead(stuck_agent.Key(), fmt::format("up{}", i), token, 3'000'000)));
    // More than the stream's first window: the tunnel's sending waits for the site.
    SendWhileTaken(users.back()->fd(), 300 << 10);
  }
  EXPECT_TRUE(::zc::testing::Eventually([&] { return stuck.Count() == kStuck; }, std::chrono::seconds(20)))
      << stuck.Count();
  struct Ask {
    const char* name;
    size_t body;
  } asks[] = {{"plain", 0}, {"short-upload", 1000}, {"long-upload", 200'000}};
  for (const Ask& a : asks) {
    SCOPED_TRACE(a.name);
    Conn c(static_cast<uint16_t>(t.PublicPort()));
    ASSERT_TRUE(c.Send(a.body == 0 ? fmt::format("GET /zrp-test/{}/{} HTTP/1.1\r\nHost: tunnel.example\r\n"
                                                 "Authorization: Bearer {}\r\n\r\n",
                                                 good.Key(), a.name, token)
                                   : UploadHead(good.Key(), a.name, token, a.body) + std::string(a.body, 'b')));
    http::testing::Response r;
    ASSERT_NO_THROW(r = c.ReadResponse(false, std::chrono::seconds(20)));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, a.name);
  }
}

// An agent that opens a stream on the id of one the tunnel opened for a user's request breaks
// the protocol: the session ends, as Go's yamux ends it, and the user gets the tunnel's 502. Reset
// at the agent alone, the stream could get no answer, and its user waited for ever.
TEST(HostileSite, AnAgentThatOpensAStreamOnTheTunnelsOwnIdEndsItsSession) {
  StandInBackend backend;
  Tunnel t(backend.Addr());
  const std::string domain = std::to_string(FreshDomain());
  // Before the agent: its thread may still be storing it when the user has his answer, and the
  // agent's end waits for that thread.
  std::atomic<bool> opened{false};
  std::unique_ptr<FakeAgent> agent;
  agent = std::make_unique<FakeAgent>(
      t.AgentPort(), FakeAgentOptions{.domain_info = DomainInfoJSON(domain, "good-" + domain),
                                      .take = [&](const nc::ConnPtr& st, const std::string&) {
                                        auto* y = dynamic_cast<connmuxer::yamuxmuxer::Muxer*>(agent->Mux().get());
                                        if (y == nullptr) return false;
                                        y->Session()->SetNextStreamIDForTest(static_cast<yamux::Stream*>(st.get())->StreamID());
                                        opened = static_cast<bool>(agent->Mux()->Open());
                                        return true;
                                      }});
  ASSERT_TRUE(agent->WaitMessage("Agent connected with key"));
  const std::string token = Token(53, "accessToken");
  backend.SetRights(token, Rights("[]"));
  Conn user(static_cast<uint16_t>(t.PublicPort()));
  ASSERT_TRUE(user.Send(fmt::format("GET /zrp-test/{}/dup HTTP/1.1\r\nHost: tunnel.example\r\nAuthorization: Bearer {}\r\n\r\n",
                                    agent->Key(), token)));
  http::testing::Response r;
  ASSERT_NO_THROW(r = user.ReadResponse(false, std::chrono::seconds(20)));
  EXPECT_TRUE(::zc::testing::Eventually([&] { return opened.load(); }));
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(::zc::testing::Eventually([&] { return agent->Mux()->IsClosed(); }));
}

}  // namespace
}  // namespace zc::zrp::testing
