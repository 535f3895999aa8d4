// Long-lived channels of users through the tunnel: RTSP tunnelled over HTTP and WebSocket
// sessions, as players and browsers open them, to sites that record what reaches them, through
// our agent over either multiplexer (it relays a stream's bytes as they are).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/http/test_client.h"
#include "support/servers.h"
#include "tunnel_fixture.h"

namespace zc::zrp::testing {
namespace {

using http::testing::Conn;

struct RawAgent {
  std::string who, proto;
};
const RawAgent kRawAgents[] = {{"ours", "yamux"}, {"ours", "smux"}};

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

// A player's sending channel is a POST whose body never ends: players announce a large length
// (32767 bytes, most of them) and write their RTSP requests into it as they go. Every byte after
// the head reaches the site, in order, whether it came with the head or after it, over HTTP/1.0
// and 1.1 alike; without a length the bytes after the head are no body to the HTTP server, and
// reach the site as well.
TEST(Channels, EveryByteOfAPlayersSendingChannelReachesTheSite) {
  for (const RawAgent& a : kRawAgents) {
    SCOPED_TRACE(a.who + " " + a.proto);
    StandInBackend backend;
    RecordingSite site;
    Tunnel t(backend.Addr());
    SiteAgent agent(t, a.who, a.proto, FreshDomain(), site.Port());
    ASSERT_FALSE(agent.key.empty());
    const std::string token = Token(51, "accessToken");
    backend.SetRights(token, Rights("[]"));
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
                                     "REQ-WITH-HEAD|",
                                     agent.key, i, token, k.version, i, k.length)));
      ASSERT_TRUE(::zc::testing::Eventually([&] { return site.Got(i).find("\r\n\r\n") != std::string::npos; }))
          << site.Got(i);
      ASSERT_TRUE(c.Send("REQ-AFTER|"));
      const std::string want = "\r\n\r\nREQ-WITH-HEAD|REQ-AFTER|";
      EXPECT_TRUE(::zc::testing::Eventually([&] { return site.Got(i).ends_with(want); })) << site.Got(i);
      EXPECT_NE(site.Got(i).find("x-sessioncookie: s" + std::to_string(i) + "\r\n"), std::string::npos) << site.Got(i);
    }
  }
}

}  // namespace
}  // namespace zc::zrp::testing
