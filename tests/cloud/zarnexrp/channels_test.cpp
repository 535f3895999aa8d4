// Long-lived channels of users through the tunnel: RTSP tunnelled over HTTP and WebSocket
// sessions, as players and browsers open them, to sites that record what reaches them, through
// our agent over either multiplexer (it relays a stream's bytes as they are).
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cloud/zarnexrp/util/streamproxy.h"
#include "common/http/test_client.h"
#include "support/servers.h"
#include "support/system.h"
#include "tunnel_fixture.h"

namespace zc::zrp::testing {
namespace {

using http::testing::Conn;

const AgentKind kRawAgents[] = {{"ours", "yamux"}, {"ours", "smux"}};

// A site that keeps every byte each stream brought it, in the order of the streams.
class RecordingSite : public LoopbackSite {
 public:
  RecordingSite() : LoopbackSite([this](const std::shared_ptr<netconn::TCPConn>& c) { Serve(c); }) {}
  // What the n-th stream has brought so far.
  std::string Got(size_t n) {
    std::lock_guard lk(mu_);
    return n < got_.size() ? got_[n] : std::string();
  }

 private:
  void Serve(const std::shared_ptr<netconn::TCPConn>& c) {
    size_t me;
    {
      std::lock_guard lk(mu_);
      me = got_.size();
      got_.emplace_back();
    }
    char buf[4096];
    for (;;) {
      auto n = c->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      std::lock_guard lk(mu_);
      got_[me].append(buf, *n);
    }
    c->Close();
  }

  std::mutex mu_;
  std::vector<std::string> got_;
};

// A site that records its streams behind our agent, and a user whose token the back end knows.
struct RecordedChannels {
  RecordedChannels(const AgentKind& a, int64_t user)
      : agent(t, a.who, a.proto, FreshDomain(), site.Port()), token(Token(user, "accessToken")) {
    backend.SetRights(token, Rights("[]"));
  }
  StandInBackend backend;
  RecordingSite site;
  Tunnel t{backend.Addr()};
  SiteAgent agent;
  std::string token;
};

// A player's sending channel is a POST whose body never ends: players announce a large length
// (32767 bytes, most of them) and write their RTSP requests into it, in base64, as they go. Every
// byte after the head reaches the site, in order, whether it came with the head or after it, over
// HTTP/1.0 and 1.1 alike; without a length the bytes after the head are no body to the HTTP
// server, and reach the site as well.
TEST(Channels, EveryByteOfAPlayersSendingChannelReachesTheSite) {
  for (const AgentKind& a : kRawAgents) {
    SCOPED_TRACE(a.who + " " + a.proto);
    RecordedChannels w(a, 51);
    ASSERT_FALSE(w.agent.key.empty());
    auto& [backend, site, t, agent, token] = w;
    struct Case {
      std::string version, length;
    };
    const Case cases[] = {{"1.0", "Content-Length: 32767\r\n"}, {"1.1", "Content-Length: 32767\r\n"}, {"1.0", ""}};
    for (size_t i = 0; i < std::size(cases); ++i) {
      const Case& k = cases[i];
      SCOPED_TRACE(fmt::format("HTTP/{} {}", k.version, k.length.empty() ? "no length" : k.length.substr(0, 21)));
      Conn c(static_cast<uint16_t>(t.PublicPort()));
      ASSERT_TRUE(c.Send(fmt::format("POST /zrp-test/{}/rtsp/stream{}?authToken={} HTTP/{}\r\nHost: tunnel.example\r\n"
                                     "x-sessioncookie: s{}\r\nContent-Type: application/x-rtsp-tunnelled\r\n{}\r\n"
                                     "UkVRV0lUSEhFQUQ/",
                                     agent.key, i, token, k.version, i, k.length)));
      ASSERT_TRUE(::zc::testing::Eventually([&] { return site.Got(i).find("\r\n\r\n") != std::string::npos; }))
          << site.Got(i);
      ASSERT_TRUE(c.Send("UkVRQUZURVI/"));
      const std::string want = "\r\n\r\nUkVRV0lUSEhFQUQ/UkVRQUZURVI/";
      EXPECT_TRUE(::zc::testing::Eventually([&] { return site.Got(i).ends_with(want); })) << site.Got(i);
      EXPECT_NE(site.Got(i).find("x-sessioncookie: s" + std::to_string(i) + "\r\n"), std::string::npos) << site.Got(i);
    }
  }
}

// On an RTSP channel the player's part after its head is its requests in base64: nothing else
// travels, so a request put behind the checked head (to the agent's own paths, or to a path the
// user may not reach) never reaches the site, whose agent would serve it as one more request on
// its connection. The session ends there; the channel data before it went on.
TEST(Channels, ARequestBehindAChannelsHeadNeverReachesTheSite) {
  for (const AgentKind& a : kRawAgents) {
    SCOPED_TRACE(a.who + " " + a.proto);
    RecordedChannels w(a, 52);
    ASSERT_FALSE(w.agent.key.empty());
    auto& [backend, site, t, agent, token] = w;
    const std::string smuggled = "GET /_zarnexcloud/domainInfo HTTP/1.1\r\nHost: x\r\n\r\n";
    struct Case {
      std::string what, method, length, with_head, later, reached;  // reached: what the site gets after the head
    };
    const Case cases[] = {
        {"behind a receiving channel's head", "GET", "", smuggled, "", ""},
        {"sent later on a receiving channel", "GET", "", "", smuggled, ""},
        {"after a sending channel's data", "POST", "Content-Length: 32767\r\n", "T1BUSU9OUw==\r\n", smuggled,
         "T1BUSU9OUw==\r\n"},
        {"after a chunked sending channel's end", "POST", "Transfer-Encoding: chunked\r\n", "",
         "c\r\nT1BUSU9OUw==\r\n0\r\n\r\n" + smuggled, ""},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
      const Case& k = cases[i];
      SCOPED_TRACE(k.what);
      Conn c(static_cast<uint16_t>(t.PublicPort()));
      ASSERT_TRUE(c.Send(fmt::format("{} /zrp-test/{}/rtsp/stream{}?authToken={} HTTP/1.1\r\nHost: tunnel.example\r\n"
                                     "x-sessioncookie: q{}\r\nContent-Type: application/x-rtsp-tunnelled\r\n{}\r\n{}",
                                     k.method, agent.key, i, token, i, k.length, k.with_head)));
      ASSERT_TRUE(::zc::testing::Eventually([&] { return site.Got(i).find("\r\n\r\n") != std::string::npos; }))
          << site.Got(i);
      if (!k.later.empty()) {
        ASSERT_TRUE(::zc::testing::Eventually([&] { return site.Got(i).ends_with("\r\n\r\n" + k.reached); }))
            << site.Got(i);
        ASSERT_TRUE(c.Send(k.later));
      }
      // The tunnel ends the player's session, having sent none of it.
      std::string answered;
      for (std::string more; !(more = c.ReadSome(::zc::testing::kPatience)).empty();) answered += more;
      EXPECT_EQ(answered.find("auth_token"), std::string::npos) << answered;
      const std::string got = site.Got(i);
      EXPECT_EQ(got.find("domainInfo"), std::string::npos) << got;
      EXPECT_TRUE(got.ends_with("\r\n\r\n" + k.reached)) << got;
    }
  }
}

// A site's WebSocket server of Debian's websockets (ws_peer.py serve) in a child process, which
// logs how each of its sessions ended.
class WebSocketPeerSite {
 public:
  WebSocketPeerSite() : log_(fmt::format("/tmp/ws-peer-{}-{}.log", ::getpid(), next_++)) {
    std::remove(log_.c_str());
    proc_ = std::make_unique<::zc::testing::ChildProcess>("/usr/bin/python3",
                                                          std::vector<std::string>{WS_PEER_SCRIPT, "serve", log_});
    const std::string line = proc_->ReadLine();
    port_ = line.empty() ? 0 : std::stoi(line);
    EXPECT_GT(port_, 0) << "the site's WebSocket server did not start";
  }
  ~WebSocketPeerSite() {
    proc_.reset();
    std::remove(log_.c_str());
  }
  int Port() const { return port_; }
  // The site's line on the session of path ("<code> <reason>"), once it has ended.
  std::string Ended(const std::string& path) {
    std::string found;
    (void)::zc::testing::Eventually([&] {
      std::ifstream in(log_);
      for (std::string line; std::getline(in, line);) {
        if (line.starts_with(path + " closed ")) found = line.substr(path.size() + 8);
      }
      return !found.empty();
    });
    return found;
  }

 private:
  static inline std::atomic<int> next_{0};
  std::string log_;
  std::unique_ptr<::zc::testing::ChildProcess> proc_;
  int port_ = 0;
};

// What a user's client of Debian's websockets saw in one case (ws_peer.py user): name to value.
std::map<std::string, std::string> WebSocketPeerUser(int port, const std::string& path, const std::string& kase) {
  auto r = ::zc::testing::RunShell(fmt::format("timeout -k 5 120 /usr/bin/python3 {} user {} '{}' {} 2>&1", WS_PEER_SCRIPT,
                                               port, path, kase));
  std::map<std::string, std::string> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    auto sp = line.find(' ');
    if (sp != std::string::npos) out[line.substr(0, sp)] = line.substr(sp + 1);
  }
  if (out.empty()) ADD_FAILURE() << r.out;
  return out;
}

// Browsers' and sites' WebSocket libraries are strict about the protocol; Debian's websockets
// stands for both ends of sessions through either proxy version: messages of both types, one in
// fragments each way and one of 3 MiB, a ping the tunnel answers, closes with their codes and
// reasons from either side, and a subprotocol the user offers (the site chooses; version 1 passes
// its choice on, version 2 answers the user with none).
TEST(Channels, WebSocketSessionsOfDebiansLibraryOnBothEndsKeepTheProtocol) {
  for (const bool v1 : {true, false}) {
    for (const AgentKind& a : kRawAgents) {
      SCOPED_TRACE(fmt::format("{} {} {}", v1 ? "v1" : "v2", a.who, a.proto));
      StandInBackend backend;
      WebSocketPeerSite site;
      Tunnel t(backend.Addr(), server::NewConnStore(nullptr), [v1](server::Config& cfg) { cfg.WSProxyV2Disabled = v1; });
      SiteAgent agent(t, a.who, a.proto, FreshDomain(), site.Port());
      ASSERT_FALSE(agent.key.empty());
      const std::string token = Token(52, "accessToken");
      backend.SetRights(token, Rights(R"(["viewWebClient"])"));
      auto path = [&](const std::string& kase) {
        return fmt::format("/zrp-test/{}/webclient/events/{}?authToken={}", agent.key, kase, token);
      };

      auto got = WebSocketPeerUser(t.PublicPort(), path("messages"), "messages");
      EXPECT_EQ(got["hello"], "-");
      EXPECT_EQ(got["text"], "'text one'");
      EXPECT_EQ(got["binary"], "b'\\x00binary\\xff'");
      EXPECT_EQ(got["fragmented"], "b'fragmented'");
      EXPECT_EQ(got["big"], "same");
      EXPECT_EQ(got["site-fragments"], "'one two three'");
      EXPECT_EQ(got["pong"], "answered");
      EXPECT_EQ(site.Ended("/webclient/events/messages"), "1000 ");

      got = WebSocketPeerUser(t.PublicPort(), path("subprotocol"), "subprotocol");
      EXPECT_EQ(got["hello"], "b");
      EXPECT_EQ(got["chosen"], v1 ? "b" : "-");

      // The side that closes gets the code back; the other side gets the code and the reason.
      got = WebSocketPeerUser(t.PublicPort(), path("user-close"), "user-close");
      EXPECT_TRUE(got["closed"].starts_with("4001 ")) << got["closed"];
      EXPECT_EQ(site.Ended("/webclient/events/user-close"), "4001 user leaves");
      got = WebSocketPeerUser(t.PublicPort(), path("site-close"), "site-close");
      EXPECT_EQ(got["closed"], "4000 site says bye");
      EXPECT_TRUE(site.Ended("/webclient/events/site-close").starts_with("4000 "));
    }
  }
}

size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Sessions opened and ended in every way leave nothing behind: not a socket of the users', the
// tunnel's or the site's side (all of them live in this process), whichever side ended them and
// however: the user's close, the site's close, the user's connection dropped or only shut, and
// RTSP channels (a player's receiving and sending channels) left the same ways. Both proxy
// versions, over either multiplexer.
TEST(Channels, ManySessionsEndedInEveryWayLeaveNoDescriptorBehind) {
  for (const bool v1 : {true, false}) {
    for (const std::string proto : {"yamux", "smux"}) {
      SCOPED_TRACE(fmt::format("{} {}", v1 ? "v1" : "v2", proto));
      Connected c([v1](server::Config& cfg) { cfg.WSProxyV2Disabled = v1; }, proto);
      const std::string viewer = Token(53, "accessToken");
      c.backend.SetRights(viewer, Rights(R"(["viewWebClient"])"));
      enum class End { UserCloses, SiteCloses, UserDrops, UserShuts };
      auto session = [&](End end) {
        auto conn = netconn::DialTCP("127.0.0.1", c.t->PublicPort());
        ASSERT_TRUE(conn);
        http::Header h;
        h.Set("Authorization", "Bearer " + viewer);
        auto ws = util::DialWebSocket(*conn, "tunnel.example", c.Path("/webclient/events"), h, 1 << 24, nullptr);
        ASSERT_TRUE(ws) << ws.error().Message();
        ASSERT_TRUE(ws->conn->ReadMessage());  // the site's first message
        ASSERT_FALSE(ws->conn->WriteMessage(util::WSOpcode::Text, "ping-pong"));
        auto echo = ws->conn->ReadMessage();
        ASSERT_TRUE(echo);
        EXPECT_EQ(echo->data, "ping-pong");
        switch (end) {
          case End::UserCloses:
            ASSERT_TRUE(ws->conn->WriteClose(util::kCloseNormal, "done"));
            EXPECT_FALSE(ws->conn->ReadMessage());
            break;
          case End::SiteCloses:
            ASSERT_FALSE(ws->conn->WriteMessage(util::WSOpcode::Text, "close-4000"));
            EXPECT_FALSE(ws->conn->ReadMessage());
            break;
          case End::UserDrops:
            break;
          case End::UserShuts:
            (void)(*conn)->CloseWrite();
            EXPECT_FALSE(ws->conn->ReadMessage());
            break;
        }
        ws->conn->Close();
      };
      auto rtsp = [&](int i) {
        Conn player(static_cast<uint16_t>(c.t->PublicPort()));
        const bool sending = i % 2 == 1;
        ASSERT_TRUE(player.Send(fmt::format("{} {} HTTP/1.0\r\nHost: tunnel.example\r\nAuthorization: Bearer {}\r\n"
                                            "x-sessioncookie: leak{}\r\nContent-Type: application/x-rtsp-tunnelled\r\n\r\n{}",
                                            sending ? "POST" : "GET", c.Path("/rtsp/stream"), viewer, i,
                                            sending ? "OPTIONS" : "")));
        std::string got;
        while (got.find("--\n") == std::string::npos) {
          std::string more = player.ReadSome(::zc::testing::kPatience);
          ASSERT_FALSE(more.empty()) << got;
          got += more;
        }
        if (i % 4 >= 2) ::shutdown(player.fd(), SHUT_WR);
        player.Close();
      };
      // The first sessions make what lives as long as the connection (its transport's loops);
      // once their own sockets are gone, the count is where it stays.
      const size_t fresh = OpenDescriptors();
      session(End::UserCloses);
      rtsp(0);
      (void)::zc::testing::Eventually([&] { return OpenDescriptors() <= fresh + 4; });
      const size_t before = OpenDescriptors();
      for (int i = 0; i < 40; ++i) {
        session(static_cast<End>(i % 4));
        rtsp(i);
      }
      EXPECT_TRUE(::zc::testing::Eventually([&] { return OpenDescriptors() <= before; }))
          << OpenDescriptors() << " descriptors open, " << before << " before the sessions";
    }
  }
}

// A site whose answer to the WebSocket handshake is not a switch to WebSocket. Version 1 relays
// an HTTP answer of the site to the user (its status, headers and body); a 101 that does not
// complete the handshake (another key's accept, no Upgrade) is no such answer, and the user is
// not told that the protocol switched: he gets 503, as when the site cannot be reached. Version
// 2 has upgraded the user's connection before it asks the site, and closes it with 1011. After
// version 1's answer the user's connection carries his next request.
TEST(Channels, ASiteHandshakeAnswerThatIsNoSwitchReachesTheUserAsNone) {
  struct Answer {
    std::string name, raw;
    int v1_status;  // what version 1 answers the user
    std::string v1_body;
    int next_status;  // what the site's same answer to his next plain request on that connection gives him
  };
  const Answer answers[] = {
      {"101 with another key's accept",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
       "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
       503, "Service Unavailable\n", 502},
      {"101 without Upgrade", "HTTP/1.1 101 Switching Protocols\r\n\r\n", 503, "Service Unavailable\n", 502},
      {"404 with a body", "HTTP/1.1 404 Not Found\r\nContent-Length: 8\r\n\r\nnot here", 404, "not here", 404},
      {"200 with a body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "hello", 200},
  };
  StandInBackend backend;
  const std::string token = Token(54, "accessToken");
  backend.SetRights(token, Rights(R"(["viewWebClient"])"));
  for (const bool v1 : {true, false}) {
    for (const Answer& a : answers) {
      SCOPED_TRACE(fmt::format("{} {}", v1 ? "v1" : "v2", a.name));
      LoopbackSite site([&](const std::shared_ptr<netconn::TCPConn>& c) {
        char buf[4096];
        std::string in;
        while (in.find("\r\n\r\n") == std::string::npos) {
          auto n = c->Read(buf, sizeof buf);
          if (!n || *n == 0) return;
          in.append(buf, *n);
        }
        (void)c->Write(a.raw);
        for (;;) {
          auto n = c->Read(buf, sizeof buf);
          if (!n || *n == 0) break;
        }
        c->Close();
      });
      Tunnel t(backend.Addr(), server::NewConnStore(nullptr), [v1](server::Config& cfg) { cfg.WSProxyV2Disabled = v1; });
      SiteAgent agent(t, "ours", "yamux", FreshDomain(), site.Port());
      ASSERT_FALSE(agent.key.empty());
      auto conn = netconn::DialTCP("127.0.0.1", t.PublicPort());
      ASSERT_TRUE(conn);
      http::Header h;
      h.Set("Authorization", "Bearer " + token);
      std::optional<util::WSHandshakeRefusal> refusal;
      auto ws = util::DialWebSocket(*conn, "tunnel.example", fmt::format("/zrp-test/{}/webclient/events", agent.key), h,
                                    1 << 24, &refusal);
      if (v1) {
        ASSERT_FALSE(ws);
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->status, a.v1_status);
        EXPECT_EQ(refusal->body, a.v1_body);
        // His connection carries his next request, which gets its own answer and nothing of the
        // refused handshake's.
        auto next = util::SimpleExchange(**conn, "GET",
                                         fmt::format("/zrp-test/{}/webclient/plain?authToken={}", agent.key, token),
                                         "tunnel.example", "", "", 1 << 16);
        ASSERT_TRUE(next) << next.error().Message();
        EXPECT_EQ(next->status, a.next_status);
        if (a.next_status != 502) EXPECT_EQ(next->body, a.v1_body);
        continue;
      }
      ASSERT_TRUE(ws) << ws.error().Message();
      auto m = ws->conn->ReadMessage();
      ASSERT_FALSE(m);
      const auto* close = util::AsCloseError(m.error());
      ASSERT_NE(close, nullptr) << m.error().Message();
      EXPECT_EQ(close->code(), util::kCloseInternal);
    }
  }
}

}  // namespace
}  // namespace zc::zrp::testing
