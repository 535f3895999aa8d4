// The gRPC port end to end: a user's gRPC client (Debian's grpcio) calls a site's gRPC server
// (grpcio too) behind an agent, through the tunnel server: unary and streaming calls with large
// messages, the site's trailers and statuses, the caller's credentials replaced by the site's,
// the refusals of the checks, media Stream calls counted and measured as video, and what is left
// once the agent goes.
#include <gtest/gtest.h>

#include "grpc_peer.h"
#include "support/system.h"
#include "tunnel_fixture.h"

namespace zc::zrp::testing {
namespace {

TEST(GrpcPort, CallsReachTheSitesGrpcServerWithTheSitesCredentials) {
  GrpcSite grpc_site;
  StandInBackend backend;
  Tunnel t(backend.Addr());
  t.srv->GetMetrics()->SetReportInterval(std::chrono::milliseconds(200));
  const std::string domain = std::to_string(FreshDomain());
  FakeAgent agent(t.AgentPort(), {.domain_info = DomainInfoJSON(domain, "good-" + domain), .site_port = grpc_site.Port()});
  ASSERT_TRUE(agent.WaitMessage("Agent connected with key"));
  const std::string user = Token(42, "accessToken");
  backend.SetRights(user, Rights(R"(["viewWebClient"])"));

  auto got = Calls(t.srv->GrpcPort(), agent.Key(), user);
  // The site saw its own token, a request id, and none of the cloud's headers.
  EXPECT_TRUE(got["unary"].starts_with("authorization=Bearer vms-token|x-request-id=")) << got["unary"];
  EXPECT_TRUE(got["unary"].ends_with("|body=hello")) << got["unary"];
  EXPECT_EQ(got["unary"].find("x-reroz"), std::string::npos) << got["unary"];
  // A call without a request id reaches the site with a new one of 20 characters.
  const auto rid = got["unary"].find("x-request-id=");
  EXPECT_EQ(got["unary"].find('|', rid) - rid - 13, 20u) << got["unary"];
  EXPECT_EQ(got["unary-big"], std::to_string(3000000 + got["unary"].size() - 5));
  EXPECT_EQ(got["stream"], "[200001, 2, 70001] trailer=t1");
  EXPECT_EQ(got["fail"], "error NOT_FOUND nope");
  // The checks answer in plain HTTP, which gRPC clients read as the status of their HTTP code.
  EXPECT_TRUE(got["unknown-key"].starts_with("error UNIMPLEMENTED")) << got["unknown-key"];
  EXPECT_TRUE(got["no-token"].starts_with("error UNAUTHENTICATED")) << got["no-token"];

  // The media call was video: measured for the native client, and nothing stays open.
  auto text = Get(t.InternalPort(), "/zc/v1/metrics").body;
  for (int i = 0; i < 100 && text.find("zarnex_next_client") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    text = Get(t.InternalPort(), "/zc/v1/metrics").body;
  }
  EXPECT_NE(text.find(fmt::format(
                R"(bytes_sent_total_by_socket_type{{type="video",platform="zarnex_next_client",domain_id="{}",user_id="42"}} )",
                domain)),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("opened_zarnex_next_client_video_channels 0\n"), std::string::npos);
  EXPECT_NE(text.find("public_requests_inflight 0\n"), std::string::npos);

  // While a media call runs it is a heavy request of its connection and an open native-client
  // video channel; both go back when it ends.
  auto heavy = [&] {
    auto infos = t.srv->Conns()->store()->GetConnectionInfosByDomainIDs(Context(), {std::stoll(domain)}, false);
    return infos && !infos->empty() && !infos->front().Connections.empty()
               ? infos->front().Connections.front().HighLoadedRequestsCount
               : -1;
  };
  std::thread slow([&] {
    auto r = ::zc::testing::RunShell(fmt::format("/usr/bin/python3 {} call {} {} {} slow 2>/dev/null", GRPC_PEER_SCRIPT,
                                                 t.srv->GrpcPort(), agent.Key(), user));
    EXPECT_NE(r.out.find("slow [2]"), std::string::npos) << r.out;
  });
  bool seen = false;
  for (int i = 0; i < 200 && !seen; ++i) {
    seen = heavy() == 1 &&
           Get(t.InternalPort(), "/zc/v1/metrics").body.find("opened_zarnex_next_client_video_channels 1\n") !=
               std::string::npos;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(seen);
  slow.join();
  for (int i = 0; i < 200 && heavy() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(heavy(), 0);

  // All calls of the connection went over one tunnel stream (besides the handshake's).
  EXPECT_LE(agent.StreamsSeen(), 3);
  // The agent goes: the next call is answered without a site.
  agent.Kill();
  ASSERT_TRUE(t.WaitPool(0));
  got = Calls(t.srv->GrpcPort(), agent.Key(), user);
  EXPECT_TRUE(got["unary"].starts_with("error UNIMPLEMENTED")) << got["unary"];
}

// Live media calls of an agent that shares frames get each frame rebuilt: the data stored under
// its key and delivered, a reference delivered as the data it names; other calls, and agents
// without the capability, get the samples as the site sent them; a sample the sharing cannot
// read ends the call with status Internal.
TEST(GrpcPort, LiveMediaFromAnAgentThatSharesFramesIsRebuiltForTheCaller) {
  GrpcSite grpc_site;
  StandInBackend backend;
  const std::string user = Token(42, "accessToken");
  backend.SetRights(user, Rights(R"(["viewWebClient"])"));
  const std::string shares = R"(["agent.cap.grpc.video.optimization"])";
  struct Case {
    std::string name, caps, node;
    bool disabled;
    std::map<std::string, std::string> want;
  };
  const std::string raw = R"([b'frame-1K001\xf0', b'K001\xf1', None, None])";
  const std::vector<Case> cases{
      {"sharing", shares, "node-1", false,
       {{"live", "[b'frame-1', b'frame-1', None, None]"},
        {"not-live", raw},
        {"broken", "error INTERNAL failed proxying c2s: modify message to client error: wrong meta byte recieved wrong "
                   "meta byte 1110001"}}},
      // The site is not asked to share (it echoes the requests, which are no samples).
      {"switched off", shares, "node-1", true, {{"live", "[None]"}, {"not-live", "[None]"}}},
      {"an agent without the capability", "[]", "node-1", false, {{"live", "[None]"}, {"not-live", "[None]"}}},
      {"no node name", shares, "", false,
       {{"live", "error INTERNAL grpc proxy director error: failed acquire grpc channel: empty node name for conn "}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Tunnel t(backend.Addr(), server::NewConnStore(nullptr),
             [&](server::Config& c) { c.GRPCVideoTrafficOptDisable = tc.disabled; });
    const std::string domain = std::to_string(FreshDomain());
    FakeAgent agent(t.AgentPort(), {.domain_info = DomainInfoJSON(domain, "good-" + domain, tc.node, "1.0.0", tc.caps),
                                    .site_port = grpc_site.Port()});
    ASSERT_TRUE(agent.WaitMessage("Agent connected with key"));
    auto got = Calls(t.srv->GrpcPort(), agent.Key(), user, "media", 3);
    for (const auto& [name, want] : tc.want) {
      EXPECT_TRUE(got[name].starts_with(want)) << name << ": " << got[name];
    }
  }
}

// The tunnel server's end with a call under way: the port takes no new call and closes its
// connections within 5 s; the call, whose tunnel the stop removes, ends with an error rather than
// hanging.
TEST(GrpcPort, ACallUnderWayEndsWhenTheServerStops) {
  GrpcSite grpc_site;
  StandInBackend backend;
  auto t = std::make_unique<Tunnel>(backend.Addr());
  const std::string domain = std::to_string(FreshDomain());
  FakeAgent agent(t->AgentPort(), {.domain_info = DomainInfoJSON(domain, "good-" + domain), .site_port = grpc_site.Port()});
  ASSERT_TRUE(agent.WaitMessage("Agent connected with key"));
  const std::string user = Token(42, "accessToken");
  backend.SetRights(user, Rights(R"(["viewWebClient"])"));
  std::string out;
  std::thread slow([&] {
    out = ::zc::testing::RunShell(fmt::format("/usr/bin/python3 {} call {} {} {} slow 2>/dev/null", GRPC_PEER_SCRIPT,
                                              t->srv->GrpcPort(), agent.Key(), user))
              .out;
  });
  // Once the slow media call runs, the server stops.
  for (int i = 0; i < 500 && t->srv->GetMetrics()->Registry()->Exposition().find(
                                 "opened_zarnex_next_client_video_channels 1\n") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto start = std::chrono::steady_clock::now();
  t.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  slow.join();
  EXPECT_NE(out.find("slow error"), std::string::npos) << out;
}

// curl over cleartext HTTP/2: the status, then the body.
std::pair<int, std::string> Curl(int port, const std::string& path, const std::string& headers = "") {
  auto r = ::zc::testing::RunShell(fmt::format(
      "curl -s --http2-prior-knowledge -X POST -H 'content-type: application/grpc' {} -w '\\n%{{http_code}}' "
      "'http://127.0.0.1:{}{}'",
      headers, port, path));
  auto nl = r.out.rfind('\n');
  if (nl == std::string::npos) return {0, r.out};
  return {std::atoi(r.out.substr(nl + 1).c_str()), r.out.substr(0, nl)};
}

TEST(GrpcPort, RefusalsAndBrokenSitesAnswerInPlainHTTPAndServingGoesOn) {
  StandInBackend backend;
  Tunnel t(backend.Addr());
  const int port = t.srv->GrpcPort();
  const std::string user = Token(42, "accessToken");
  backend.SetRights(user, Rights(R"(["viewWebClient"])"));
  // A site that is not there: the agent closes each stream it cannot carry on.
  auto [fd, dead_port] = ::zc::testing::RefusingLoopbackPort();
  const std::string domain = std::to_string(FreshDomain());
  FakeAgent agent(t.AgentPort(), {.domain_info = DomainInfoJSON(domain, "good-" + domain), .site_port = dead_port});
  ASSERT_TRUE(agent.WaitMessage("Agent connected with key"));
  const std::string key = agent.Key();
  struct Case {
    std::string name, path, headers;
    int status;
    std::string body;
  };
  const std::vector<Case> cases{
      // Without the header the second path segment is the key: here the method's name.
      {"a media call without the key", "/tolvane.bl.media.MediaService/Stream", "", 404, "Proxy with key Stream not found"},
      {"one segment", "/x", "", 404, "Conn key not found in request"},
      {"no token", "/test.Echo/Unary", "-H 'x-reroz-connkey: " + key + "'", 401,
       "User not authorized to have access to this url "},
      {"a refresh token", "/test.Echo/Unary",
       "-H 'x-reroz-connkey: " + key + "' -H 'authorization: Bearer " + Token(42, "refreshToken") + "'", 401,
       "User not authorized to have access to this url "},
      {"the site's end of stream", "/test.Echo/Unary",
       "-H 'x-reroz-connkey: " + key + "' -H 'authorization: Bearer " + user + "'", 503, "Unexpected disconnection"},
      // A static-file path needs no token; it still goes to the site.
      {"a static path", "/zrp/" + key + "/app.js", "", 503, "Unexpected disconnection"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [status, body] = Curl(port, tc.path, tc.headers);
    EXPECT_EQ(status, tc.status) << body;
    EXPECT_EQ(body, tc.body);
  }
  // Bytes that are no HTTP/2 end their connection only.
  auto junk = netconn::DialTCP("127.0.0.1", port);
  ASSERT_TRUE(junk);
  ASSERT_FALSE((*junk)->Write("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  char buf[256];
  for (int i = 0; i < 10; ++i) {
    auto n = (*junk)->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
  }
  EXPECT_EQ(Curl(port, "/x").first, 404);
  close(fd);
}

// Users' connections to the gRPC port that carry nothing are closed after the idle limit, the
// preface included, while calls go on being served.
TEST(GrpcPort, ConnectionsThatCarryNothingAreClosed) {
  StandInBackend backend;
  Tunnel t(backend.Addr(), server::NewConnStore(nullptr));
  t.srv->UpdateGrpcIdleTimeout(std::chrono::milliseconds(300));
  // A third send nothing, a third the preface and then nothing, a third a request head that
  // never completes (a HEADERS frame without END_HEADERS, the CONTINUATION never sent).
  const std::string preface("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  const std::string field("\x00\x05:path\x02/x", 10);
  const std::string open_head = std::string("\x00\x00\x0a\x01\x00\x00\x00\x00\x01", 9) + field;
  std::vector<std::shared_ptr<netconn::TCPConn>> idle;
  for (int i = 0; i < 201; ++i) {
    auto c = netconn::DialTCP("127.0.0.1", t.srv->GrpcPort());
    ASSERT_TRUE(c);
    if (i % 3 >= 1) ASSERT_FALSE((*c)->Write(preface + std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9)));
    if (i % 3 == 2) ASSERT_FALSE((*c)->Write(open_head));
    idle.push_back(*c);
  }
  EXPECT_EQ(Curl(t.srv->GrpcPort(), "/x").first, 404);
  int closed = 0;
  for (auto& c : idle) {
    (void)c->SetReadDeadline(netconn::Clock::now() + std::chrono::seconds(10));
    char buf[4096];
    for (;;) {
      auto n = c->Read(buf, sizeof buf);
      if (!n || *n == 0) {
        closed += n ? 1 : 0;
        break;
      }
    }
  }
  EXPECT_EQ(closed, 201);
}

}  // namespace
}  // namespace zc::zrp::testing
