// The gRPC port end to end: a user's gRPC client (Debian's grpcio) calls a site's gRPC server
// (grpcio too) behind an agent, through the tunnel server: unary and streaming calls with large
// messages, the site's trailers and statuses, the caller's credentials replaced by the site's,
// the refusals of the checks, media Stream calls counted and measured as video, and what is left
// once the agent goes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <regex>
#include <set>

#include "cloud/zarnexrp/grpcproxy/channel.h"
#include "cloud/zarnexrp/server/grpc_proxy.h"
#include "common/tracing/trace.h"
#include "grpc_peer.h"
#include "h2_site.h"
#include "support/muxpeer.h"
#include "support/system.h"
#include "tunnel_fixture.h"

namespace zc::zrp::testing {
namespace {

using util::H2Fields;

// A caller's HTTP/2 session on a tunnel's gRPC port, closed when the test leaves it; empty when
// the port could not be reached.
struct PortCaller {
  explicit PortCaller(int port) {
    auto c = netconn::DialTCP("127.0.0.1", port);
    if (!c) return;
    auto started = util::H2Session::Start(*c, util::H2Session::Role::Client, nullptr, log::Logger());
    if (started) s = *started;
  }
  ~PortCaller() {
    if (s) s->Close();
  }
  PortCaller(const PortCaller&) = delete;
  PortCaller& operator=(const PortCaller&) = delete;
  util::H2Session* operator->() const { return s.get(); }
  std::shared_ptr<util::H2Session> s;
};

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
  std::atomic<bool> slow_done{false};
  std::thread slow([&] {
    auto r = ::zc::testing::RunShell(fmt::format("/usr/bin/python3 {} call {} {} {} slow 2>/dev/null", GRPC_PEER_SCRIPT,
                                                 t.srv->GrpcPort(), agent.Key(), user));
    EXPECT_NE(r.out.find("slow [2]"), std::string::npos) << r.out;
    slow_done = true;
  });
  // Looked at until the call has ended: the client's start (Python and its gRPC library) takes a
  // loaded machine seconds, and the site holds the call 3 s.
  bool seen = false;
  while (!seen && !slow_done) {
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

// A site's gRPC server behind our agent, whose domain shares live frames (the media path's
// capability), in front of a tunnel whose stand-in back end lets the user watch.
struct SharingSite {
  GrpcSite grpc_site;
  StandInBackend backend;
  const std::string user = Token(42, "accessToken");
  Tunnel tunnel{backend.Addr()};
  const std::string domain = std::to_string(FreshDomain());
  FakeAgent agent{tunnel.AgentPort(),
                  {.domain_info = DomainInfoJSON(domain, "good-" + domain, "node-1", "1.0.0",
                                                 R"(["agent.cap.grpc.video.optimization"])"),
                   .site_port = grpc_site.Port()}};
  SharingSite() { backend.SetRights(user, Rights(R"(["viewWebClient"])")); }
};

// A streaming call that its caller gives up after his last message (he cancels it, with no
// deadline that the site would keep by itself) is cancelled at the site too, while the site sends
// nothing, on the plain path and on the media path; no exchange stays open on the connection's
// HTTP/2 session.
TEST(GrpcPort, ACallThatItsCallerGivesUpIsCancelledAtTheSite) {
  SharingSite s;
  auto& t = s.tunnel;
  auto& agent = s.agent;
  const std::string& user = s.user;
  ASSERT_TRUE(agent.WaitMessage("Agent connected with key"));
  for (const std::string path : {"plain", "media"}) {
    SCOPED_TRACE(path);
    auto got = Calls(t.srv->GrpcPort(), agent.Key(), user, "hold", 1, path == "media" ? "6 media" : "6");
    EXPECT_EQ(got["held"], "open=0 given-up=6");
  }
  auto conn = t.srv->Conns()->getConn(agent.Key());
  ASSERT_TRUE(conn);
  auto session = conn->handlers.nbl->Get();
  ASSERT_TRUE(session);
  for (int i = 0; i < 200 && (*session)->OpenStreams() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ((*session)->OpenStreams(), 0u);
}

// A caller who gives up a streaming call while his messages wait for a site that takes none of
// them (every window on the way full, nothing answered yet) has it cancelled at the site too, on
// the plain path and on the media path, where the call once stayed open at the site, and held its
// tasks, for as long as the site kept it.
TEST(GrpcPort, ACallGivenUpWhileItsMessagesWaitForTheSiteIsCancelledAtTheSite) {
  SharingSite s;
  ASSERT_TRUE(s.agent.WaitMessage("Agent connected with key"));
  for (const std::string path : {"plain", "media"}) {
    SCOPED_TRACE(path);
    auto got = Calls(s.tunnel.srv->GrpcPort(), s.agent.Key(), s.user, "sink", 1, path);
    EXPECT_EQ(got["sink"], "open=0 given-up=1 stuck=True");
  }
}

// A call whose caller sends its head and never a message is ended once the port's idle limit has
// passed without its body: the caller learns it (CANCELLED) and the call is cancelled at the site,
// on the plain path and on the media path, where both once stayed open for as long as the
// caller's connection did.
TEST(GrpcPort, ACallWhoseBodyNeverComesIsEndedAfterTheIdleLimit) {
  SharingSite s;
  s.tunnel.srv->UpdateGrpcIdleTimeout(std::chrono::milliseconds(1000));
  ASSERT_TRUE(s.agent.WaitMessage("Agent connected with key"));
  for (const std::string path : {"plain", "media"}) {
    SCOPED_TRACE(path);
    auto got = Calls(s.tunnel.srv->GrpcPort(), s.agent.Key(), s.user, "silent", 1, path);
    EXPECT_EQ(got["silent"], "CANCELLED open=0 given-up=1");
  }
}

// A caller who does not read what his calls bring (a viewer on a slow link) holds up only his own
// calls: the site's answers to him wait in their streams' windows, and the other callers of the
// same site, whose calls share the connection's one HTTP/2 session with his, are served.
TEST(GrpcPort, ACallerWhoDoesNotReadHoldsUpOnlyHisOwnCalls) {
  GrpcSite grpc_site;
  StandInBackend backend;
  const std::string user = Token(42, "accessToken");
  backend.SetRights(user, Rights(R"(["viewWebClient"])"));
  Tunnel t(backend.Addr());
  const std::string domain = std::to_string(FreshDomain());
  FakeAgent agent(t.AgentPort(), {.domain_info = DomainInfoJSON(domain, "good-" + domain), .site_port = grpc_site.Port()});
  ASSERT_TRUE(agent.WaitMessage("Agent connected with key"));
  // The slow caller: eight calls of 4 MiB each, none of it read past what his windows take.
  PortCaller slow(t.srv->GrpcPort());
  ASSERT_TRUE(slow.s);
  std::vector<std::shared_ptr<util::H2Stream>> calls;
  for (int i = 0; i < 8; ++i) {
    auto st = slow->Submit({{":method", "POST"},
                               {":scheme", "http"},
                               {":authority", "x"},
                               {":path", "/test.Echo/Big"},
                               {"content-type", "application/grpc"},
                               {"te", "trailers"},
                               {"x-reroz-connkey", agent.Key()},
                               {"authorization", "Bearer " + user}},
                              false);
    ASSERT_TRUE(st);
    ASSERT_FALSE((*st)->SendData(server::GrpcFrame("64 65536")));
    ASSERT_FALSE((*st)->Finish());
    calls.push_back(*st);
  }
  // His answers have begun to come.
  for (const auto& st : calls) ASSERT_TRUE(st->WaitHead());
  auto got = Calls(t.srv->GrpcPort(), agent.Key(), user);
  EXPECT_TRUE(got["unary"].ends_with("|body=hello")) << got["unary"];
  EXPECT_EQ(got["unary-big"], std::to_string(3000000 + got["unary"].size() - 5));
  EXPECT_EQ(got["stream"], "[200001, 2, 70001] trailer=t1");
}

// Calls with large bodies that are refused before their bodies are taken, by the port's checks or
// by the site's answer, give back to the caller's connection what of their bodies came: the
// connection's later calls with bodies are served, where each refusal once kept up to a stream's
// window of the connection's and a few of them left it unable to carry a byte more.
TEST(GrpcPort, CallsRefusedBeforeTheirBodiesLeaveTheCallersConnectionUsable) {
  SharingSite s;
  ASSERT_TRUE(s.agent.WaitMessage("Agent connected with key"));
  auto got = Calls(s.tunnel.srv->GrpcPort(), s.agent.Key(), s.user, "refused", 4);
  EXPECT_EQ(got["unknown-key"], "UNIMPLEMENTED served=ok");
  EXPECT_EQ(got["no-token"], "UNAUTHENTICATED served=ok");
  EXPECT_EQ(got["bad-token"], "UNAUTHENTICATED served=ok");
  EXPECT_EQ(got["site-refuses"], "NOT_FOUND served=ok");
}

// Live media of agents that share frames, for callers of two domains whose agents name the same
// VMS node, camera and cache keys: a reference resolves only among the frames of the connection
// that carried them, so a caller never gets another domain's frame; a caller of other rights
// reaches the site with the site's credentials for him, and the site decides what he sees; of two
// viewers of one camera, the one who leaves ends his own call only, the last one's leaving ends
// the site's.
TEST(GrpcPort, SharedLiveMediaStaysWithinItsConnectionAndEachViewerLeavesAlone) {
  GrpcSite grpc_site;
  StandInBackend backend;
  const std::string user = Token(42, "accessToken"), other = Token(43, "accessToken");
  backend.SetRights(user, Rights(R"(["viewWebClient"])"));
  backend.SetRights(other, Rights(R"([])", "vms/on-site", "vms-token-43"));
  Tunnel t(backend.Addr());
  const std::string shares = R"(["agent.cap.grpc.video.optimization"])";
  const std::string a = std::to_string(FreshDomain()), b = std::to_string(FreshDomain());
  FakeAgent agent_a(t.AgentPort(), {.domain_info = DomainInfoJSON(a, "good-" + a, "node-1", "1.0.0", shares),
                                    .site_port = grpc_site.Port()});
  FakeAgent agent_b(t.AgentPort(), {.domain_info = DomainInfoJSON(b, "good-" + b, "node-1", "1.0.0", shares),
                                    .site_port = grpc_site.Port()});
  ASSERT_TRUE(agent_a.WaitMessage("Agent connected with key"));
  ASSERT_TRUE(agent_b.WaitMessage("Agent connected with key"));
  auto got = Calls(t.srv->GrpcPort(), agent_a.Key(), user, "share", 4, agent_b.Key() + " " + other);
  EXPECT_TRUE(got["stored"].starts_with("[b'frame-1', b'frame-1', None, None]")) << got["stored"];
  EXPECT_EQ(got["other-connection"],
            "error INTERNAL failed proxying c2s: modify message to client error: grpc media sample data not found in "
            "shared cache");
  EXPECT_NE(got["other-rights"].find("authorization=Bearer vms-token-43"), std::string::npos) << got["other-rights"];
  EXPECT_EQ(got["leave"], "frames=True one-left=open=1 given-up=+1 both-left=open=0 given-up=+2");
}

// The protobuf field of a length-delimited value.
std::string ProtoField(int number, const std::string& value) {
  std::string out(1, static_cast<char>(number << 3 | 2));
  for (size_t v = value.size();; v >>= 7) {
    if (v < 128) {
      out += static_cast<char>(v);
      break;
    }
    out += static_cast<char>((v & 0x7F) | 0x80);
  }
  return out + value;
}
// A media sample whose body is the bytes given.
std::string SampleOf(const std::string& body) { return ProtoField(1, ProtoField(1, body)); }

// Live media of one camera for two viewers, from an agent that shares frames: the site sends a
// frame's data once, on the first viewer's call, and a reference to it on the second's. The
// first viewer cancels his call before that data comes (the site sent it before it learnt of the
// cancel), while it waits unread behind what he has not read, or after he got it: the second
// viewer gets his frame every time, and his call goes on to its end, where a cancel that came
// before the data was taken from its call once left the reference unresolved and ended the other
// viewer's call with status INTERNAL.
TEST(GrpcPort, AViewerWhoCancelsLeavesTheOtherViewersOfTheCameraTheirFrames) {
  enum class Cancel { BeforeTheData, WhileTheDataWaitsUnread, AfterTheData };
  const struct {
    const char* name;
    Cancel when;
  } cases[] = {{"cancelled before the data came", Cancel::BeforeTheData},
               {"cancelled while the data waited unread", Cancel::WhileTheDataWaitsUnread},
               {"cancelled after the data was read", Cancel::AfterTheData}};
  const std::string live = server::GrpcFrame(ProtoField(2, ProtoField(1, "hosts/node-1/DeviceVorne.1/SourceEndpoint.video:0:0")));
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualH2Site site;
    StandInBackend backend;
    const std::string user = Token(42, "accessToken");
    backend.SetRights(user, Rights(R"(["viewWebClient"])"));
    Tunnel t(backend.Addr());
    const std::string domain = std::to_string(FreshDomain());
    FakeAgent agent(t.AgentPort(), {.domain_info = DomainInfoJSON(domain, "good-" + domain, "node-1", "1.0.0",
                                                                  R"(["agent.cap.grpc.video.optimization"])"),
                                    .site_port = site.Port()});
    struct SiteCloser {
      ManualH2Site& s;
      ~SiteCloser() { s.Close(); }
    } site_closer{site};
    ASSERT_TRUE(agent.WaitMessage("Agent connected with key"));
    PortCaller viewers(t.srv->GrpcPort());
    ASSERT_TRUE(viewers.s);
    // A viewer's call, and the next message or the status it ends with.
    struct Viewer {
      std::shared_ptr<util::H2Stream> st;
      server::GrpcFrames frames;
      std::string Next() {
        char buf[64 << 10];
        for (;;) {
          auto m = frames.Next(64 << 20);
          if (m && *m) return (*m)->data;
          auto n = st->Read(buf, sizeof buf);
          if (!n || *n == 0) {
            auto tr = st->Trailers();
            return "status " + std::string(util::H2Get(tr, "grpc-status")) + " " +
                   std::string(util::H2Get(tr, "grpc-message"));
          }
          frames.Put(std::string_view(buf, *n));
        }
      }
    };
    auto watch = [&](Viewer& v) {
      auto st = viewers->Submit({{":method", "POST"},
                                    {":scheme", "http"},
                                    {":authority", "x"},
                                    {":path", "/tolvane.bl.media.MediaService/Stream"},
                                    {"content-type", "application/grpc"},
                                    {"te", "trailers"},
                                    {"x-reroz-connkey", agent.Key()},
                                    {"authorization", "Bearer " + user}},
                                   false);
      ASSERT_TRUE(st);
      ASSERT_FALSE((*st)->SendData(live));
      v.st = *st;
    };
    const std::vector<std::pair<std::string, std::string>> answer{{":status", "200"}, {"content-type", "application/grpc"}};
    Viewer first, second;
    watch(first);
    if (::testing::Test::HasFatalFailure()) return;
    const uint32_t s1 = site.Opened(0);
    ASSERT_NE(s1, 0u);
    site.Fields(s1, answer, false);
    ASSERT_TRUE(first.st->WaitHead());
    watch(second);
    if (::testing::Test::HasFatalFailure()) return;
    const uint32_t s2 = site.Opened(1);
    ASSERT_NE(s2, 0u);
    site.Fields(s2, answer, false);
    ASSERT_TRUE(second.st->WaitHead());

    const std::string key = "K" + std::to_string(100 + round++);
    const std::string data = "frame of " + std::string(c.name) + std::string(3000, '.');
    const std::string stored = server::GrpcFrame(SampleOf(data + key + "\xF0"));
    auto cancel_first = [&] {
      first.st->Reset(8);  // CANCEL
      EXPECT_TRUE(site.WaitReset(s1));
    };
    switch (c.when) {
      case Cancel::BeforeTheData:
        cancel_first();
        site.Data(s1, stored);
        break;
      case Cancel::WhileTheDataWaitsUnread: {
        // Frames of their own before it, more than the first viewer's window and what the port
        // keeps for him take: the data waits unread in his call's stream from the site.
        std::string before;
        for (int i = 0; before.size() < (2 << 20) + (256 << 10); ++i) {
          before += server::GrpcFrame(SampleOf(std::string(60000, 'f') + "F" + std::to_string(100 + i % 900) + "\xF0"));
        }
        site.Data(s1, before + stored);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel_first();
        break;
      }
      case Cancel::AfterTheData:
        site.Data(s1, stored);
        EXPECT_EQ(first.Next(), SampleOf(data));
        cancel_first();
        break;
    }
    site.Data(s2, server::GrpcFrame(SampleOf(key + "\xF1")));
    EXPECT_EQ(second.Next(), SampleOf(data));
    site.Fields(s2, {{"grpc-status", "0"}}, true);
    EXPECT_EQ(second.Next(), "status 0 ");
  }
}

// HPACK's integer with an n-bit prefix, and a literal field without indexing of a new name.
std::string HpackInt(size_t v, int bits, uint8_t first = 0) {
  const size_t limit = (size_t{1} << bits) - 1;
  if (v < limit) return std::string(1, static_cast<char>(first | v));
  std::string out(1, static_cast<char>(first | limit));
  for (v -= limit; v >= 128; v >>= 7) out += static_cast<char>((v & 0x7F) | 0x80);
  return out + static_cast<char>(v);
}
std::string HpackLiteral(const std::string& name, const std::string& value) {
  return std::string(1, '\0') + HpackInt(name.size(), 7) + name + HpackInt(value.size(), 7) + value;
}
std::string H2Frame(uint8_t type, uint8_t flags, uint32_t id, const std::string& payload) {
  std::string f;
  for (int shift : {16, 8, 0}) f += static_cast<char>((payload.size() >> shift) & 0xFF);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) f += static_cast<char>((id >> shift) & 0xFF);
  return f + payload;
}

// A caller who takes nothing of what he is sent, for the port's idle limit, loses what he holds:
// one whose flow-control windows stay shut has those calls reset, one who does not read his
// connection at all has it closed. Either way his calls end, and they hold none of the calls the
// process serves at once.
TEST(GrpcPort, ACallerWhoTakesNothingOfWhatHeIsSentLosesItAfterTheIdleLimit) {
  GrpcSite grpc_site;
  StandInBackend backend;
  const std::string user = Token(42, "accessToken");
  backend.SetRights(user, Rights(R"(["viewWebClient"])"));
  Tunnel t(backend.Addr());
  t.srv->UpdateGrpcIdleTimeout(std::chrono::milliseconds(300));
  const std::string domain = std::to_string(FreshDomain());
  FakeAgent agent(t.AgentPort(), {.domain_info = DomainInfoJSON(domain, "good-" + domain), .site_port = grpc_site.Port()});
  ASSERT_TRUE(agent.WaitMessage("Agent connected with key"));
  auto inflight = [&] {
    const std::string text = t.srv->GetMetrics()->Registry()->Exposition();
    const auto at = text.find("\npublic_requests_inflight ");
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + 26);
  };
  const H2Fields head{{":method", "POST"},
                      {":scheme", "http"},
                      {":authority", "x"},
                      {":path", "/test.Echo/Big"},
                      {"content-type", "application/grpc"},
                      {"te", "trailers"},
                      {"x-reroz-connkey", agent.Key()},
                      {"authorization", "Bearer " + user}};
  for (const std::string tc : {"windows that stay shut", "a connection never read"}) {
    SCOPED_TRACE(tc);
    std::shared_ptr<util::H2Session> session;
    std::shared_ptr<netconn::TCPConn> raw;
    if (tc == "windows that stay shut") {
      // Our client, whose streams are never read: it takes what their windows let come.
      auto c = netconn::DialTCP("127.0.0.1", t.srv->GrpcPort());
      ASSERT_TRUE(c);
      auto s = util::H2Session::Start(*c, util::H2Session::Role::Client, nullptr, log::Logger());
      ASSERT_TRUE(s);
      session = *s;
      for (int i = 0; i < 2; ++i) {
        auto st = session->Submit(head, false);
        ASSERT_TRUE(st);
        ASSERT_FALSE((*st)->SendData(server::GrpcFrame("64 65536")));
        ASSERT_FALSE((*st)->Finish());
      }
    } else {
      // Windows opened wide, calls of 4 MiB each, and not a byte read.
      auto c = netconn::DialTCP("127.0.0.1", t.srv->GrpcPort());
      ASSERT_TRUE(c);
      raw = *c;
      std::string block;
      for (const auto& f : head) block += HpackLiteral(f.name, f.value);
      std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" +
                        H2Frame(4, 0, 0, std::string("\x00\x04\x7f\xff\xff\xff", 6)) +
                        H2Frame(8, 0, 0, std::string("\x7f\xff\x00\x00", 4));
      for (uint32_t id = 1; id <= 15; id += 2) {
        out += H2Frame(1, 0x4, id, block) + H2Frame(0, 0x1, id, server::GrpcFrame("64 65536"));
      }
      ASSERT_FALSE(raw->Write(out));
    }
    // The calls run, then end with nobody taking their answers.
    for (int i = 0; i < 3000 && inflight() <= 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GT(inflight(), 0);
    for (int i = 0; i < 3000 && inflight() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(inflight(), 0);
    if (session) session->Close();
    if (raw) raw->Close();
  }
  auto got = Calls(t.srv->GrpcPort(), agent.Key(), user);
  EXPECT_TRUE(got["unary"].ends_with("|body=hello")) << got["unary"];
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

// A site that goes silent while a call waits for its answer, the tunnel alive: the site's gRPC
// server frozen behind its agent (whose connection answers the tunnel's keep-alive as before), or
// the agent itself frozen (Go's, SIGSTOP). The call, whose caller set no deadline, ends once the
// keep-alive of the connection's HTTP/2 path finds that session dead, instead of waiting for
// ever; once the site answers again, the next call is served over a new session.
TEST(GrpcPort, ACallIntoASiteThatHasGoneSilentEndsAndTheNextIsServedAnew) {
  for (const std::string frozen : {"site", "agent"}) {
    SCOPED_TRACE(frozen);
    GrpcSite grpc_site;
    StandInBackend backend;
    const std::string user = Token(42, "accessToken");
    backend.SetRights(user, Rights(R"(["viewWebClient"])"));
    Tunnel t(backend.Addr());
    t.srv->UpdateGrpcSiteKeepAlive(std::chrono::milliseconds(200), std::chrono::milliseconds(300));
    const int64_t domain = FreshDomain();
    ::zc::testing::MuxPeer agent({"-mode", "agent", "-proto", "yamux", "-connect",
                                  fmt::format("127.0.0.1:{}", t.AgentPort()), "-count", "1", "-domain",
                                  std::to_string(domain), "-domaininfo", DomainInfoJSON("{domain}", "{token}"),
                                  "-grpctarget", fmt::format("127.0.0.1:{}", grpc_site.Port())});
    std::string line;
    for (int i = 0; i < 20 && line.rfind("AGENTS", 0) != 0; ++i) line = agent.ReadLine();
    ASSERT_EQ(line, "AGENTS 1");
    ASSERT_TRUE(t.WaitPool(1));
    const std::string key = t.srv->Conns()->getAllConns().front()->Key;

    auto c = netconn::DialTCP("127.0.0.1", t.srv->GrpcPort());
    ASSERT_TRUE(c);
    auto caller = util::H2Session::Start(*c, util::H2Session::Role::Client, nullptr, log::Logger());
    ASSERT_TRUE(caller);
    auto call = [&]() -> std::shared_ptr<util::H2Stream> {
      auto st = (*caller)->Submit({{":method", "POST"},
                                   {":scheme", "http"},
                                   {":authority", "x"},
                                   {":path", "/test.Echo/Unary"},
                                   {"content-type", "application/grpc"},
                                   {"te", "trailers"},
                                   {"x-reroz-connkey", key},
                                   {"authorization", "Bearer " + user}},
                                  false);
      EXPECT_TRUE(st);
      if (!st) return nullptr;
      EXPECT_FALSE((*st)->SendData(server::GrpcFrame("hi")));
      EXPECT_FALSE((*st)->Finish());
      return *st;
    };
    auto answered = [&](const std::shared_ptr<util::H2Stream>& st) {
      auto head = st->WaitHead();
      if (!head || util::H2Get(*head, ":status") != "200") return std::string("no answer");
      std::string body;
      char buf[4096];
      for (auto n = st->Read(buf, sizeof buf); n && *n > 0; n = st->Read(buf, sizeof buf)) body.append(buf, *n);
      return body.ends_with("|body=hi") ? std::string("answered") : body;
    };
    auto first = call();
    ASSERT_TRUE(first);
    EXPECT_EQ(answered(first), "answered");

    auto freeze = [&](bool on) {
      if (frozen == "site") {
        on ? grpc_site.Freeze() : grpc_site.Thaw();
      } else {
        agent.Signal(on ? SIGSTOP : SIGCONT);
        // A stop is not taken at once: on a busy machine the agent could carry one more call.
        if (on) EXPECT_TRUE(::zc::testing::Eventually([&] { return ::zc::testing::AllThreadsStopped(agent.Pid()); }));
      }
    };
    freeze(true);
    struct Thaw {
      std::function<void(bool)> f;
      ~Thaw() { f(false); }
    } thaw{freeze};
    auto waiting = call();
    ASSERT_TRUE(waiting);
    auto head = std::async(std::launch::async, [&] { return waiting->WaitHead(); });
    struct Release {  // a call still waiting when the test fails is ended with its session
      std::shared_ptr<util::H2Session> s;
      ~Release() { s->Close(); }
    } release{*caller};
    // A guard only: without the path's keep-alive the site's silence would hold the call for ever.
    ASSERT_EQ(head.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto got = head.get();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE(util::H2Get(*got, ":status").starts_with("50")) << util::H2Get(*got, ":status");
    freeze(false);
    auto next = call();
    ASSERT_TRUE(next);
    EXPECT_EQ(answered(next), "answered");
  }
}

TEST(GrpcPort, RefusalsAndBrokenSitesAnswerInPlainHTTPAndServingGoesOn) {
  StandInBackend backend;
  Tunnel t(backend.Addr());
  const int port = t.srv->GrpcPort();
  const std::string user = Token(42, "accessToken");
  backend.SetRights(user, Rights(R"(["viewWebClient"])"));
  // Users whose rights the back end cannot tell now: it says so itself (503), or fails.
  const std::string unserved = Token(43, "accessToken"), failed = Token(44, "accessToken");
  backend.SetRights(unserved, Rights(R"(["viewWebClient"])"));
  backend.SetUserDomainStatus(unserved, 503);
  backend.SetRights(failed, Rights(R"(["viewWebClient"])"));
  backend.SetUserDomainStatus(failed, 500);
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
      {"a back end that cannot serve now", "/test.Echo/Unary",
       "-H 'x-reroz-connkey: " + key + "' -H 'authorization: Bearer " + unserved + "'", 503, "service.unavailable"},
      {"a back end that fails", "/test.Echo/Unary",
       "-H 'x-reroz-connkey: " + key + "' -H 'authorization: Bearer " + failed + "'", 500, "internal.server.error"},
      {"the site's end of stream", "/test.Echo/Unary",
       "-H 'x-reroz-connkey: " + key + "' -H 'authorization: Bearer " + user + "'", 503, "Unexpected disconnection"},
      // A static-file path needs no token; it still goes to the site.
      {"a static path", "/zrp/" + key + "/app.js", "", 503, "Unexpected disconnection"},
      // The agent's own paths are no site's: refused before the token or any stream, as sent
      // or once the tunnel prefix is removed, a static suffix with no token included.
      {"an agent's own path", "/New-Conn", "-H 'x-reroz-connkey: " + key + "' -H 'authorization: Bearer " + user + "'",
       404, "404 page not found"},
      {"an agent's own path after the prefix", "/zrp/" + key + "/api/v1/cc/x.css", "", 404, "404 page not found"},
      {"an encoded one", "/zrp/" + key + "/api/v1%2Fcc/security", "", 404, "404 page not found"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const int streams = agent.StreamsSeen();
    auto [status, body] = Curl(port, tc.path, tc.headers);
    EXPECT_EQ(status, tc.status) << body;
    EXPECT_EQ(body, tc.body);
    if (tc.body == "404 page not found") EXPECT_EQ(agent.StreamsSeen(), streams);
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

// The media path keeps one gRPC channel per domain and VMS node: the first optimised call dials
// it, later ones reuse it; once it has failed, the next call dials a new one. The site sees the
// call's metadata with the site's credentials, without the cloud's headers or the caller's
// accepted encodings. When the agent goes, its channels are closed with it.
TEST(GrpcPort, TheMediaPathKeepsOneChannelPerNodeAndMakesItAnewOnceItFails) {
  auto grpc_site = std::make_unique<GrpcSite>();
  const int site_port = grpc_site->Port();
  StandInBackend backend;
  const std::string user = Token(42, "accessToken");
  backend.SetRights(user, Rights(R"(["viewWebClient"])"));
  Tunnel t(backend.Addr(), server::NewConnStore(nullptr), nullptr, log::Level::Debug);
  const std::string domain = std::to_string(FreshDomain());
  FakeAgent agent(t.AgentPort(), {.domain_info = DomainInfoJSON(domain, "good-" + domain, "node-7", "1.0.0",
                                                                R"(["agent.cap.grpc.video.optimization"])"),
                                  .site_port = site_port});
  ASSERT_TRUE(agent.WaitMessage("Agent connected with key"));
  const int streams_before = agent.StreamsSeen();

  auto got = Calls(t.srv->GrpcPort(), agent.Key(), user, "media", 2, "metadata");
  const std::string& md = got["metadata"];
  for (const std::string want : {"authorization=Bearer vms-token", "x-grpc-optimization-enable=true", "x-request-id="}) {
    EXPECT_NE(md.find(want), std::string::npos) << want << " in " << md;
  }
  for (const std::string absent : {"grpc-accept-encoding", "x-reroz-auth", "x-reroz-connkey"}) {
    EXPECT_EQ(md.find(absent), std::string::npos) << absent << " in " << md;
  }
  EXPECT_TRUE(got["live"].starts_with("[b'frame-1', b'frame-1', None, None]")) << got["live"];
  got = Calls(t.srv->GrpcPort(), agent.Key(), user, "media", 3);
  EXPECT_TRUE(got["live"].starts_with("[b'frame-1', b'frame-1', None, None]")) << got["live"];

  // Five calls, one channel over one tunnel stream.
  const std::string created = fmt::format("create new grpc channel for node node-7 in domain {}", domain);
  const std::string reused = fmt::format("use existing grpc channel for node node-7 in domain {}", domain);
  EXPECT_EQ(t.Logs({created}).size(), 1u);
  EXPECT_EQ(t.Logs({reused}).size(), 4u);
  EXPECT_EQ(t.Logs({"run grpc director"}).size(), 5u);
  EXPECT_EQ(agent.StreamsSeen() - streams_before, 1);
  auto conn = t.srv->Conns()->getConn(agent.Key());
  ASSERT_TRUE(conn);
  auto media = conn->handlers.nbl_media;
  const std::string key = domain + "_node-7";
  EXPECT_EQ(media->Channels(), (std::map<std::string, grpcproxy::ChannelState>{{key, grpcproxy::ChannelState::Ready}}));

  // The site goes away: the channel's tunnel stream ends and the channel fails; the next call,
  // once the site is back, dials a new channel.
  grpc_site.reset();
  for (int i = 0; i < 500 && media->Channels()[key] != grpcproxy::ChannelState::TransientFailure; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(media->Channels()[key], grpcproxy::ChannelState::TransientFailure);
  grpc_site = std::make_unique<GrpcSite>(site_port);
  got = Calls(t.srv->GrpcPort(), agent.Key(), user, "media", 3);
  EXPECT_TRUE(got["live"].starts_with("[b'frame-1', b'frame-1', None, None]")) << got["live"];
  EXPECT_EQ(t.Logs({created}).size(), 2u);
  EXPECT_EQ(media->Channels()[key], grpcproxy::ChannelState::Ready);

  // A channel that was shut down is replaced too.
  auto ch = media->acquireChannelForDomainNode();
  ASSERT_TRUE(ch);
  (*ch)->Close();
  EXPECT_EQ(media->Channels()[key], grpcproxy::ChannelState::Shutdown);
  auto again = media->acquireChannelForDomainNode();
  ASSERT_TRUE(again);
  EXPECT_NE(again->get(), ch->get());
  EXPECT_EQ(t.Logs({created}).size(), 3u);

  // The agent goes: its channels are closed and none is left.
  conn.reset();
  agent.Kill();
  ASSERT_TRUE(t.WaitPool(0));
  for (int i = 0; i < 500 && (*again)->GetState() != grpcproxy::ChannelState::Shutdown; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ((*again)->GetState(), grpcproxy::ChannelState::Shutdown);
  EXPECT_TRUE(media->Channels().empty());
  EXPECT_FALSE(media->acquireChannelForDomainNode());
}

// A media call on the media path has a span of its own, "grpcMediaProxyHandler", a child of the
// call's "grpcProxyHandler" span, and the site receives the trace context of that child.
TEST(GrpcPort, TheMediaPathTracesItsCallAsAChildSpan) {
  struct Spans : tracing::SpanProcessor {
    void OnEnd(tracing::SpanData s) override {
      std::lock_guard lk(mu);
      ended.push_back(std::move(s));
    }
    Error ForceFlush(const Context&) override { return {}; }
    Error Shutdown(const Context&) override { return {}; }
    std::optional<tracing::SpanData> Find(const std::string& name) {
      std::lock_guard lk(mu);
      for (const auto& s : ended) {
        if (s.name == name) return s;
      }
      return std::nullopt;
    }
    std::mutex mu;
    std::vector<tracing::SpanData> ended;
  };
  auto spans = std::make_shared<Spans>();
  tracing::SetTracerProvider(std::make_shared<tracing::TracerProvider>(
      tracing::TracerProviderOptions{.service_name = "zrpserver", .processor = spans}));
  struct Reset {
    ~Reset() { tracing::SetTracerProvider(nullptr); }
  } reset;
  SharingSite s;
  auto& t = s.tunnel;
  auto& agent = s.agent;
  const std::string& user = s.user;
  ASSERT_TRUE(agent.WaitMessage("Agent connected with key"));
  auto got = Calls(t.srv->GrpcPort(), agent.Key(), user, "media", 2, "metadata");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(got["metadata"], m, std::regex("traceparent=00-([0-9a-f]{32})-([0-9a-f]{16})-01")))
      << got["metadata"];
  std::optional<tracing::SpanData> call, media;
  for (int i = 0; i < 200 && !(call && media); ++i) {
    call = spans->Find("grpcProxyHandler");
    media = spans->Find("grpcMediaProxyHandler");
    if (!(call && media)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(call && media);
  EXPECT_EQ(tracing::HexID(media->context.trace_id), m[1].str());
  EXPECT_EQ(tracing::HexID(call->context.trace_id), m[1].str());
  EXPECT_EQ(tracing::HexID(media->context.span_id), m[2].str()) << "the site's parent is the media span";
  EXPECT_EQ(tracing::HexID(media->parent_span_id), tracing::HexID(call->context.span_id));
  std::map<std::string, std::string> attrs;
  for (const auto& a : media->attributes) {
    if (const auto* v = std::get_if<std::string>(&a.value)) attrs[a.key] = *v;
  }
  EXPECT_EQ(attrs["http.route"], "/tolvane.bl.media.MediaService/Stream");
  EXPECT_EQ(attrs.count("http.target"), 1u);
}

// A listener on loopback whose connections get the server's first SETTINGS frame (or nothing),
// then (300 ms later) the given bytes, and are then read without an answer: a site that stalls.
class StallingPeer {
 public:
  explicit StallingPeer(bool settings, std::string then = "") {
    ln_ = std::move(*netconn::Listener::Listen("127.0.0.1", 0));
    th_ = std::thread([this, settings, then] {
      for (;;) {
        auto c = ln_->Accept();
        if (!c) return;
        if (settings) (void)(*c)->Write(std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9));
        if (!then.empty()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          (void)(*c)->Write(then);
        }
        conns_.push_back(*c);
        std::thread([c = *c] {
          char buf[4096];
          for (;;) {
            auto n = c->Read(buf, sizeof buf);
            if (!n || *n == 0) return;
          }
        }).detach();
      }
    });
  }
  ~StallingPeer() {
    ln_->Close();
    th_.join();
    for (auto& c : conns_) c->Close();
  }
  int Port() const { return ln_->Port(); }

 private:
  std::unique_ptr<netconn::Listener> ln_;
  std::thread th_;
  std::vector<std::shared_ptr<netconn::TCPConn>> conns_;
};

grpcproxy::DialOptions DialTo(int port) {
  grpcproxy::DialOptions o;
  o.dialer = [port]() -> Result<netconn::ConnPtr> {
    auto c = netconn::DialTCP("127.0.0.1", port);
    if (!c) return Fail(c.error());
    return netconn::ConnPtr(*c);
  };
  return o;
}

// Dialling a channel waits for the site's HTTP/2 settings within its limit; a dialer's failure
// comes back at once. Keep-alive pings that are answered keep the channel Ready; a site that
// stops answering them leaves the channel in TransientFailure.
TEST(GrpcChannel, DialLimitAndKeepAlivePings) {
  {
    // Dials that fail: the error, and that it came within the limit (300 ms here).
    StallingPeer mute(false);
    auto closing = netconn::Listener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(closing);
    std::thread closer([&] {
      auto c = (*closing)->Accept();
      if (c) (*c)->Close();
    });
    struct Case {
      std::string name;
      grpcproxy::DialOptions opts;
      std::string error;
    };
    grpcproxy::DialOptions failing;
    failing.dialer = []() -> Result<netconn::ConnPtr> { return Fail(NewError("failed dial by conn muxer: closed ")); };
    // Each bound separates the outcome from the other one: the mute site's dial ends at its
    // 300-ms limit instead of never; a failure or a close comes back at once instead of at the
    // limit of a minute (the closing site's accepting thread takes a loaded machine a while).
    const std::vector<Case> cases{
        {"a site that never sends its settings", DialTo(mute.Port()), "context deadline exceeded"},
        {"a dialer that fails", failing, "failed dial by conn muxer: closed "},
        {"a site that closes at once", DialTo((*closing)->Port()), "connection closed before server preface received"},
    };
    for (auto tc : cases) {
      SCOPED_TRACE(tc.name);
      const bool mute_site = tc.error == "context deadline exceeded";
      tc.opts.timeout = mute_site ? std::chrono::milliseconds(300) : std::chrono::milliseconds(60000);
      const auto start = std::chrono::steady_clock::now();
      auto ch = grpcproxy::Channel::Dial("d_n", tc.opts);
      ASSERT_FALSE(ch);
      EXPECT_EQ(ch.error().Message(), tc.error);
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(mute_site ? 10 : 30));
    }
    closer.join();
  }
  {
    SCOPED_TRACE("a site that answers pings (a gRPC server of grpcio)");
    GrpcSite site;
    auto o = DialTo(site.Port());
    o.keepalive_time = std::chrono::milliseconds(100);
    o.keepalive_timeout = std::chrono::milliseconds(500);
    auto ch = grpcproxy::Channel::Dial("d_n", o);
    ASSERT_TRUE(ch) << ch.error().Message();
    EXPECT_EQ((*ch)->Target(), "d_n");
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ((*ch)->GetState(), grpcproxy::ChannelState::Ready);
    (*ch)->Close();
    EXPECT_EQ((*ch)->GetState(), grpcproxy::ChannelState::Shutdown);
    EXPECT_FALSE((*ch)->NewStream({{":method", "POST"}, {":path", "/a/b"}}));
  }
  {
    SCOPED_TRACE("a site that stops answering");
    StallingPeer stalls(true);
    auto o = DialTo(stalls.Port());
    o.keepalive_time = std::chrono::milliseconds(100);
    o.keepalive_timeout = std::chrono::milliseconds(200);
    auto ch = grpcproxy::Channel::Dial("d_n", o);
    ASSERT_TRUE(ch) << ch.error().Message();
    EXPECT_EQ((*ch)->GetState(), grpcproxy::ChannelState::Ready);
    for (int i = 0; i < 300 && (*ch)->GetState() != grpcproxy::ChannelState::TransientFailure; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ((*ch)->GetState(), grpcproxy::ChannelState::TransientFailure);
  }
  {
    SCOPED_TRACE("a site that takes no new call (GOAWAY) while one is under way");
    const std::string goaway("\x00\x00\x08\x07\x00\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00", 17);
    StallingPeer leaving(true, goaway);
    auto ch = grpcproxy::Channel::Dial("d_n", DialTo(leaving.Port()));
    ASSERT_TRUE(ch) << ch.error().Message();
    auto call = (*ch)->NewStream({{":method", "POST"}, {":scheme", "http"}, {":authority", "d_n"}, {":path", "/a/b"}});
    ASSERT_TRUE(call);
    EXPECT_EQ((*ch)->GetState(), grpcproxy::ChannelState::Ready);
    for (int i = 0; i < 300 && (*ch)->GetState() != grpcproxy::ChannelState::TransientFailure; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ((*ch)->GetState(), grpcproxy::ChannelState::TransientFailure);
  }
}

// A site that opens wide windows (the whole of HTTP/2's largest, for its calls and its
// connection), then takes nothing more of what it is sent: the far end of a tunnel stream that
// has stopped reading. Its receive buffer is small, so the channel's writes soon wait.
class NonReadingSite {
 public:
  NonReadingSite() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "listen: " << std::strerror(errno);
    }
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this] {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      // SETTINGS: INITIAL_WINDOW_SIZE 2^31-1; WINDOW_UPDATE of the connection to 2^31-1.
      const std::string frames("\x00\x00\x06\x04\x00\x00\x00\x00\x00"
                               "\x00\x04\x7f\xff\xff\xff"
                               "\x00\x00\x04\x08\x00\x00\x00\x00\x00"
                               "\x7f\xff\x00\x00",
                               28);
      (void)!::write(c, frames.data(), frames.size());
      std::lock_guard lk(mu_);
      conn_ = c;
    });
  }
  ~NonReadingSite() {
    ::shutdown(fd_, SHUT_RDWR);
    th_.join();
    ::close(fd_);
    std::lock_guard lk(mu_);
    if (conn_ >= 0) ::close(conn_);
  }
  int Port() const { return port_; }

 private:
  int fd_ = -1, port_ = 0;
  std::mutex mu_;
  int conn_ = -1;
  std::thread th_;
};

// A channel whose site stops taking what it is sent is found dead by its keep-alive: the ping
// that cannot go out (a write of a call's body waits on the connection) goes unacknowledged
// within its time-out, the channel falls into TransientFailure and the call's waiting write
// fails, so the media path makes a new channel instead of handing every later call to one that
// carries nothing.
TEST(GrpcChannel, ASiteThatStopsReadingLeavesTheChannelInTransientFailure) {
  NonReadingSite site;
  auto o = DialTo(site.Port());
  o.keepalive_time = std::chrono::milliseconds(100);
  o.keepalive_timeout = std::chrono::milliseconds(300);
  auto ch = grpcproxy::Channel::Dial("d_n", o);
  ASSERT_TRUE(ch) << ch.error().Message();
  auto call = (*ch)->NewStream({{":method", "POST"}, {":scheme", "http"}, {":authority", "d_n"}, {":path", "/a/b"}});
  ASSERT_TRUE(call) << call.error().Message();
  auto wrote_all = std::make_shared<std::atomic<bool>>(false);
  std::thread writer([st = *call, wrote_all] {
    for (int i = 0; i < 256; ++i) {
      if (st->SendData(std::string(1 << 20, 'x'))) return;
    }
    *wrote_all = true;
  });
  // Watched from a task of its own: a channel whose state cannot be told at all is the fault too.
  auto seen = std::make_shared<std::promise<grpcproxy::ChannelState>>();
  auto state = seen->get_future();
  std::thread([c = *ch, seen] {
    auto s = c->GetState();
    for (int i = 0; i < 3000 && s != grpcproxy::ChannelState::TransientFailure; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      s = c->GetState();
    }
    seen->set_value(s);
  }).detach();
  if (state.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the channel's state is never told: its session waits on the stalled write";
    // What waits on the stalled session stays as it is; the process ends with the test run.
    new std::shared_ptr<grpcproxy::Channel>(*ch);
    writer.detach();
    return;
  }
  EXPECT_EQ(state.get(), grpcproxy::ChannelState::TransientFailure);
  writer.join();
  EXPECT_FALSE(*wrote_all) << "256 MiB went to a site that reads nothing";
  (*ch)->Close();
}

// A gRPC call framed for curl: the 5-byte prefix, then the message.
std::string FramedFile(const std::string& message) {
  const std::string path = fmt::format("/tmp/zc-grpc-frame-{}-{}", ::getpid(), message.size());
  FILE* f = std::fopen(path.c_str(), "wb");
  const std::string frame = server::GrpcFrame(message);
  std::fwrite(frame.data(), 1, frame.size(), f);
  std::fclose(f);
  return path;
}

// The gRPC port takes HTTP/2 by upgrade as well as with prior knowledge: curl's h2c upgrade
// carries a call (the request that asked becomes the first stream, later ones follow on the same
// connection). HTTP/1.1 that does not ask properly is answered and closed, and serving goes on.
TEST(GrpcPort, HTTP2ByUpgrade) {
  GrpcSite grpc_site;
  StandInBackend backend;
  Tunnel t(backend.Addr());
  const int port = t.srv->GrpcPort();
  const std::string domain = std::to_string(FreshDomain());
  FakeAgent agent(t.AgentPort(), {.domain_info = DomainInfoJSON(domain, "good-" + domain), .site_port = grpc_site.Port()});
  ASSERT_TRUE(agent.WaitMessage("Agent connected with key"));
  const std::string user = Token(42, "accessToken");
  backend.SetRights(user, Rights(R"(["viewWebClient"])"));
  const std::string file = FramedFile("hello");
  // Two calls in one curl: the first by upgrade, the second on the same HTTP/2 connection.
  auto r = ::zc::testing::RunShell(fmt::format(
      "curl -s --http2 -X POST -H 'content-type: application/grpc' -H 'te: trailers' -H 'x-reroz-connkey: {}' "
      "-H 'authorization: Bearer {}' --data-binary @{} -w '\\n%{{http_code}} %{{http_version}} %{{num_connects}}\\n' "
      "'http://127.0.0.1:{}/test.Echo/Unary' 'http://127.0.0.1:{}/test.Echo/Unary'",
      agent.Key(), user, file, port, port));
  std::remove(file.c_str());
  const auto first = r.out.find("|body=hello\n200 2 1\n");
  ASSERT_NE(first, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("|body=hello\n200 2 0\n", first + 1), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("authorization=Bearer vms-token"), std::string::npos) << r.out;
  // A larger body comes whole with the upgrade request.
  const std::string big = FramedFile(std::string(3000, 'x'));
  r = ::zc::testing::RunShell(fmt::format(
      "curl -s -m 10 --http2 -X POST -H 'content-type: application/grpc' -H 'te: trailers' "
      "-H 'x-reroz-connkey: {}' -H 'authorization: Bearer {}' --data-binary @{} "
      "-w '\n%{{http_code}} %{{http_version}}' 'http://127.0.0.1:{}/test.Echo/Unary'",
      agent.Key(), user, big, port));
  std::remove(big.c_str());
  EXPECT_TRUE(r.out.ends_with(std::string(3000, 'x') + "\n200 2")) << r.out.substr(0, 200);
  // A refusal by upgrade is the same plain answer.
  r = ::zc::testing::RunShell(fmt::format("curl -s --http2 -w '\\n%{{http_code}} %{{http_version}}' http://127.0.0.1:{}/x",
                                          port));
  EXPECT_EQ(r.out, "Conn key not found in request\n404 2");

  const std::string settings = "AAMAAABkAAQAoAAAAAIAAAAA";  // curl's
  const std::string up = "Connection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n";
  struct Case {
    std::string name, request, status;
  };
  const std::vector<Case> cases{
      {"plain HTTP/1.1", "GET /x HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 426 Upgrade Required\r\nUpgrade: h2c\r\n"},
      {"upgrade to another protocol", "GET /x HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
       "HTTP/1.1 426 "},
      {"h2c without Connection: Upgrade", "GET /x HTTP/1.1\r\nHost: a\r\nUpgrade: h2c\r\nHTTP2-Settings: " + settings + "\r\n\r\n",
       "HTTP/1.1 426 "},
      {"no HTTP2-Settings", "GET /x HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n", "HTTP/1.1 400 "},
      {"two HTTP2-Settings", "GET /x HTTP/1.1\r\nHost: a\r\n" + up + "HTTP2-Settings: " + settings +
                                 "\r\nHTTP2-Settings: " + settings + "\r\n\r\n",
       "HTTP/1.1 400 "},
      {"settings that are no base64url", "GET /x HTTP/1.1\r\nHost: a\r\n" + up + "HTTP2-Settings: a*b\r\n\r\n",
       "HTTP/1.1 400 "},
      {"settings of a broken length", "GET /x HTTP/1.1\r\nHost: a\r\n" + up + "HTTP2-Settings: AAMAAABkAA\r\n\r\n",
       "HTTP/1.1 400 "},
      {"a body over the limit", "POST /x HTTP/1.1\r\nHost: a\r\n" + up + "HTTP2-Settings: " + settings +
                                    "\r\nContent-Length: 2000000\r\n\r\n",
       "HTTP/1.1 413 "},
      {"two lengths", "POST /x HTTP/1.1\r\nHost: a\r\n" + up + "HTTP2-Settings: " + settings +
                          "\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "HTTP/1.1 400 "},
      {"a length and chunks", "POST /x HTTP/1.1\r\nHost: a\r\n" + up + "HTTP2-Settings: " + settings +
                                  "\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 "},
      {"an absolute target", "GET http://elsewhere/x HTTP/1.1\r\nHost: a\r\n" + up + "HTTP2-Settings: " + settings +
                                 "\r\n\r\n",
       "HTTP/1.1 400 "},
      {"HTTP/1.0", "GET /x HTTP/1.0\r\nHost: a\r\n" + up + "HTTP2-Settings: " + settings + "\r\n\r\n", "HTTP/1.1 505 "},
      {"NUL bytes", std::string("GET /\0x HTTP/1.1\r\n\r\n", 20), "HTTP/1.1 400 "},
      {"a head over 64 KiB", "GET /x HTTP/1.1\r\nHost: a\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", "HTTP/1.1 400 "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = netconn::DialTCP("127.0.0.1", port);
    ASSERT_TRUE(c);
    (void)(*c)->Write(tc.request);
    (void)(*c)->SetReadDeadline(netconn::Clock::now() + std::chrono::seconds(10));
    std::string got;
    char buf[4096];
    for (;;) {
      auto n = (*c)->Read(buf, sizeof buf);
      if (!n || *n == 0) {
        EXPECT_TRUE(n) << "the connection was not closed";
        break;
      }
      got.append(buf, *n);
    }
    EXPECT_TRUE(got.starts_with(tc.status)) << got;
  }
  {
    SCOPED_TRACE("a client that asks for leave to send its body");
    auto c = netconn::DialTCP("127.0.0.1", port);
    ASSERT_TRUE(c);
    (void)(*c)->SetReadDeadline(netconn::Clock::now() + std::chrono::seconds(10));
    ASSERT_FALSE((*c)->Write("POST /x HTTP/1.1\r\nHost: a\r\n" + up + "HTTP2-Settings: " + settings +
                             "\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
    auto read_until = [&](const std::string& end) {
      std::string got;
      char ch;
      while (!got.ends_with(end)) {
        auto n = (*c)->Read(&ch, 1);
        if (!n || *n == 0) break;
        got += ch;
      }
      return got;
    };
    EXPECT_EQ(read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_FALSE((*c)->Write("hello"));
    EXPECT_TRUE(read_until("\r\n\r\n").starts_with("HTTP/1.1 101 Switching Protocols\r\n"));
  }
  // An upgrade request whose head comes in two reads, split in its last bytes, with a body that
  // holds line feeds followed by blanks and tabs: only the head is read as header text.
  std::string body;
  for (int i = 0; i < 100; ++i) body += "\n a\n\tb\r\n c";
  const std::string head = "POST /x HTTP/1.1\r\nHost: a\r\n" + up + "HTTP2-Settings: " + settings +
                           fmt::format("\r\nContent-Length: {}\r\n\r\n", body.size());
  for (const size_t cut : {1, 2, 3, 5, 10, 30, 60}) {
    SCOPED_TRACE(fmt::format("the head's last {} bytes later", cut));
    auto c = netconn::DialTCP("127.0.0.1", port);
    ASSERT_TRUE(c);
    (void)(*c)->SetReadDeadline(netconn::Clock::now() + std::chrono::seconds(10));
    ASSERT_FALSE((*c)->Write(head.substr(0, head.size() - cut)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE((*c)->Write(head.substr(head.size() - cut) + body));
    std::string got;
    char buf[256];
    while (got.find("\r\n\r\n") == std::string::npos) {
      auto n = (*c)->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      got.append(buf, *n);
    }
    EXPECT_TRUE(got.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << got;
  }
  // Serving goes on.
  EXPECT_EQ(Curl(port, "/x").first, 404);
}

// A request run in process through the gRPC port's handler: a call to the site with its answer,
// trailers included, and the checks' refusals.
TEST(GrpcPort, ServeGrpcRequestRunsOneRequestInProcess) {
  GrpcSite grpc_site;
  StandInBackend backend;
  Tunnel t(backend.Addr());
  const std::string domain = std::to_string(FreshDomain());
  FakeAgent agent(t.AgentPort(), {.domain_info = DomainInfoJSON(domain, "good-" + domain), .site_port = grpc_site.Port()});
  ASSERT_TRUE(agent.WaitMessage("Agent connected with key"));
  const std::string user = Token(42, "accessToken");
  backend.SetRights(user, Rights(R"(["viewWebClient"])"));

  http::Request r;
  r.method = "POST";
  r.target = "/test.Echo/Unary";
  r.header.Set("Content-Type", "application/grpc");
  r.header.Set("TE", "trailers");
  r.header.Set("X-Reroz-Connkey", agent.Key());
  r.header.Set("Authorization", "Bearer " + user);
  r.body = server::GrpcFrame("hello");
  auto w = t.srv->ServeGrpcRequest(r);
  EXPECT_EQ(w->Code(), 200);
  EXPECT_EQ(w->Header().Get("Trailer:grpc-status"), "0");
  server::GrpcFrames frames;
  frames.Put(w->Body());
  auto m = frames.Next(1 << 20);
  ASSERT_TRUE(m && *m) << w->Body();
  EXPECT_TRUE((*m)->data.starts_with("authorization=Bearer vms-token|x-request-id=")) << (*m)->data;
  EXPECT_TRUE((*m)->data.ends_with("|body=hello")) << (*m)->data;

  struct Case {
    std::string name, target, key, token;
    int status;
    std::string body;
  };
  const std::vector<Case> cases{
      {"no key", "/x", "", "", 404, "Conn key not found in request"},
      {"an unknown key", "/test.Echo/Unary", "nokey", user, 404, "Proxy with key nokey not found"},
      {"no token", "/test.Echo/Unary", agent.Key(), "", 401, "User not authorized to have access to this url "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    http::Request q;
    q.method = "POST";
    q.target = tc.target;
    q.header.Set("Content-Type", "application/grpc");
    if (!tc.key.empty()) q.header.Set("X-Reroz-Connkey", tc.key);
    if (!tc.token.empty()) q.header.Set("Authorization", "Bearer " + tc.token);
    auto a = t.srv->ServeGrpcRequest(q);
    EXPECT_EQ(a->Code(), tc.status);
    EXPECT_EQ(a->Body(), tc.body);
  }
}

// What the media path refuses or cannot carry ends the call with a gRPC status (or, for what is
// no gRPC call, a plain answer), and the connection's path goes on serving.
TEST(GrpcPort, TheMediaPathEndsBrokenCallsWithAStatus) {
  SharingSite s;
  auto& t = s.tunnel;
  auto& agent = s.agent;
  const std::string& user = s.user;
  ASSERT_TRUE(agent.WaitMessage("Agent connected with key"));
  const std::string other = server::GrpcFrame(std::string("\x12\x04\x0a\x02xy", 6));  // not live
  struct Case {
    std::string name, content_type, body;
    int status;
    std::string grpc_status, message;
  };
  const std::vector<Case> cases{
      {"a caller's message over 4 MiB", "application/grpc", server::GrpcFrame(std::string(5 << 20, 'm')), 200, "13",
       "failed proxying s2c: grpc message of 5242880 bytes, at most 4194304"},
      {"a message cut short", "application/grpc", other + std::string("\x00\x00\x00\x01\x00xy", 7), 200, "13",
       "failed proxying s2c: unexpected EOF"},
      {"no gRPC content type", "text/plain", other, 415, "", ""},
      {"a whole call", "application/grpc", other, 200, "0", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    http::Request r;
    r.method = "POST";
    r.target = "/tolvane.bl.media.MediaService/Stream";
    r.header.Set("Content-Type", tc.content_type);
    r.header.Set("X-Reroz-Connkey", agent.Key());
    r.header.Set("Authorization", "Bearer " + user);
    r.body = tc.body;
    auto w = t.srv->ServeGrpcRequest(r);
    EXPECT_EQ(w->Code(), tc.status) << w->Body();
    const auto& h = w->Header();
    const std::string status(h.Get("Trailer:grpc-status").empty() ? h.Get("Grpc-Status") : h.Get("Trailer:grpc-status"));
    EXPECT_EQ(status, tc.grpc_status);
    const std::string message(h.Get("Trailer:grpc-message").empty() ? h.Get("Grpc-Message")
                                                                     : h.Get("Trailer:grpc-message"));
    EXPECT_EQ(message, tc.message);
  }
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

// A raw HTTP/2 caller of the gRPC port: what it writes goes as it stands, what it reads is taken
// apart into frames.
class RawCaller {
 public:
  struct Frame {
    uint8_t type, flags;
    uint32_t stream;
  };
  explicit RawCaller(int port) {
    auto c = netconn::DialTCP("127.0.0.1", port);
    EXPECT_TRUE(c);
    if (c) conn_ = *c;
  }
  bool Write(const std::string& bytes) { return conn_ && !conn_->Write(bytes); }
  // Reads frames until one that `done` takes (true), the end of the connection or `until` (false).
  bool ReadUntil(netconn::Deadline until, const std::function<bool(const Frame&)>& done) {
    for (;;) {
      while (buf_.size() >= 9) {
        const auto b = [&](size_t i) { return uint32_t(uint8_t(buf_[i])); };
        const size_t n = (b(0) << 16) | (b(1) << 8) | b(2);
        if (buf_.size() < 9 + n) break;
        const Frame f{uint8_t(b(3)), uint8_t(b(4)), ((b(5) << 24) | (b(6) << 16) | (b(7) << 8) | b(8)) & 0x7fffffff};
        buf_.erase(0, 9 + n);
        seen_.push_back(f);
        if (done(f)) return true;
      }
      if (closed_ || !conn_) return false;
      (void)conn_->SetReadDeadline(until);
      char chunk[16384];
      auto k = conn_->Read(chunk, sizeof chunk);
      if (!k && netconn::IsTimeout(k.error())) return false;
      if (!k || *k == 0) {
        closed_ = true;
        closed_at_ = netconn::Clock::now();
        return false;
      }
      buf_.append(chunk, *k);
    }
  }
  bool Closed() const { return closed_; }
  netconn::Deadline ClosedAt() const { return closed_at_; }
  // The streams of the frames of a type read so far.
  std::set<uint32_t> Streams(uint8_t type) const {
    std::set<uint32_t> out;
    for (const auto& f : seen_) {
      if (f.type == type) out.insert(f.stream);
    }
    return out;
  }

 private:
  std::shared_ptr<netconn::TCPConn> conn_;
  std::string buf_;
  std::vector<Frame> seen_;
  bool closed_ = false;
  netconn::Deadline closed_at_;
};

// A caller's connection to the gRPC port is closed once it has carried nothing for the idle limit
// since its last call ended, however the call ended and whether or not he reads; while a call is
// open, however quiet, or while he pings, it stays. A call whose body never comes is no call that
// keeps it: the port resets it the idle limit after its head.
TEST(GrpcPort, AConnectionIsClosedTheIdleLimitAfterItsLastCallEnds) {
  GrpcSite grpc_site;
  StandInBackend backend;
  const std::string user = Token(42, "accessToken");
  backend.SetRights(user, Rights(R"(["viewWebClient"])"));
  Tunnel t(backend.Addr());
  const auto idle = std::chrono::milliseconds(1000);
  t.srv->UpdateGrpcIdleTimeout(idle);
  const std::string domain = std::to_string(FreshDomain());
  FakeAgent agent(t.AgentPort(), {.domain_info = DomainInfoJSON(domain, "good-" + domain), .site_port = grpc_site.Port()});
  ASSERT_TRUE(agent.WaitMessage("Agent connected with key"));
  auto inflight = [&] {
    const std::string text = t.srv->GetMetrics()->Registry()->Exposition();
    const auto at = text.find("\npublic_requests_inflight ");
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + 26);
  };
  // A call whose request goes whole: its head and its one message.
  auto head_of = [&](uint32_t id, const std::string& path, bool token) {
    H2Fields head{{":method", "POST"},          {":scheme", "http"}, {":authority", "x"},
                  {":path", path},              {"te", "trailers"},  {"content-type", "application/grpc"},
                  {"x-reroz-connkey", agent.Key()}};
    if (token) head.push_back({"authorization", "Bearer " + user});
    std::string block;
    for (const auto& f : head) block += HpackLiteral(f.name, f.value);
    return H2Frame(1, 0x4, id, block);
  };
  auto call = [&](uint32_t id, const std::string& path, const std::string& message, bool token) {
    return head_of(id, path, token) + H2Frame(0, 0x1, id, server::GrpcFrame(message));
  };
  const std::string unary = call(1, "/test.Echo/Unary", "x", true);
  // A call whose head says that its body follows, the body never sent.
  const std::string head_only = head_of(1, "/test.Echo/Sink", true);
  enum Wait { kAnswer, kFirstMessage, kResetByThePort, kNothing };
  enum Then { kSilent, kQuietCall, kPings };
  struct Case {
    std::string name;
    std::string calls;  // sent with the preface in one write
    uint32_t window;    // the caller's streams' window
    Wait wait;          // what ends the call (or, for a call held open, shows it runs)
    Then then;          // what the caller does for three idle limits before he falls silent
    std::set<uint32_t> reset{};  // kResetByThePort: the calls it resets
  };
  const std::vector<Case> cases{
      // Not a byte read, windows nearly shut: the port resets the calls once their answers wait
      // for the idle limit.
      {"never reads", call(1, "/test.Echo/Big", "100 65536", true) + call(3, "/test.Echo/Big", "100 65536", true) +
                          call(5, "/test.Echo/Big", "100 65536", true),
       4096, kResetByThePort, kSilent, {1, 3, 5}},
      // No byte of the body within the idle limit of the head: the port resets the call, whether
      // the caller is silent meanwhile or pings.
      {"a head whose body never comes, then silent", head_only, 65535, kResetByThePort, kSilent, {1}},
      {"a head whose body never comes, while he pings", head_only, 65535, kResetByThePort, kPings, {1}},
      {"answered, then silent", unary, 65535, kAnswer, kSilent},
      {"refused without a token (401), then silent", call(1, "/test.Echo/Unary", "x", false), 65535, kAnswer, kSilent},
      // The site sends one message and holds the call until its caller gives it up.
      {"a long quiet server stream, then given up", call(1, "/test.Echo/Hold", "m", true), 65535, kFirstMessage,
       kQuietCall},
      {"answered, then pings", unary, 65535, kAnswer, kPings},
      {"pings, no call", "", 65535, kNothing, kPings},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawCaller c(t.srv->GrpcPort());
    const std::string settings = H2Frame(4, 0, 0, std::string("\x00\x04", 2) + H2Word(tc.window));
    ASSERT_TRUE(c.Write("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + settings + H2Frame(4, 0x1, 0, std::string()) + tc.calls));
    const auto limit = netconn::Clock::now() + std::chrono::seconds(30);
    if (tc.wait == kAnswer) {
      ASSERT_TRUE(c.ReadUntil(limit, [](const RawCaller::Frame& f) {
        return f.stream == 1 && (f.type == 0 || f.type == 1) && (f.flags & 0x1) != 0;
      }));
    } else if (tc.wait == kFirstMessage) {
      ASSERT_TRUE(c.ReadUntil(limit, [](const RawCaller::Frame& f) { return f.stream == 1 && f.type == 0; }));
    } else if (tc.wait == kResetByThePort) {
      for (int i = 0; i < 3000 && inflight() <= 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_GT(inflight(), 0);
      for (int i = 0; i < 3000 && inflight() != 0; ++i) {
        // A caller who pings meanwhile keeps his connection busy, not the call.
        if (tc.then == kPings && i % 10 == 0) ASSERT_TRUE(c.Write(H2Frame(6, 0, 0, std::string(8, 'w'))));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_EQ(inflight(), 0);
    }
    if (tc.then != kSilent) {
      // Three idle limits of a quiet call, or of pings: the connection stays, the call with it.
      const auto until = netconn::Clock::now() + 3 * idle;
      while (netconn::Clock::now() < until) {
        if (tc.then == kPings) {
          ASSERT_TRUE(c.Write(H2Frame(6, 0, 0, std::string(8, 'p'))));
          ASSERT_TRUE(
              c.ReadUntil(limit, [](const RawCaller::Frame& f) { return f.type == 6 && (f.flags & 0x1) != 0; }));
          std::this_thread::sleep_for(idle / 4);
        } else {
          EXPECT_FALSE(c.ReadUntil(std::min(until, netconn::Clock::now() + idle / 4), [](const RawCaller::Frame& f) {
            return f.type == 3 || f.type == 7 || (f.flags & 0x1) != 0;
          }));
        }
        ASSERT_FALSE(c.Closed());
      }
      if (tc.then == kQuietCall) ASSERT_TRUE(c.Write(H2Reset(1, 8)));
    }
    // Silent from now on: the connection ends once the limit has passed, not before.
    const auto quiet = netconn::Clock::now();
    EXPECT_FALSE(c.ReadUntil(quiet + std::chrono::seconds(15), [](const RawCaller::Frame&) { return false; }));
    EXPECT_TRUE(c.Closed()) << "still open 15 s after the caller fell silent";
    if (c.Closed()) EXPECT_GE(c.ClosedAt() - quiet, idle / 4);
    if (tc.wait == kResetByThePort) EXPECT_EQ(c.Streams(3), tc.reset);
  }
}

// Many callers at once over two users' connections into one site behind the four agents (ours
// and Go's, over yamux and smux), every call naming itself: unary calls and streams beyond a
// stream's window, held calls given up after their first message and calls whose deadline passes
// before the site answers, while the sites' agents are replaced. Every answer is its own call's,
// and a call fails only when the connection it named was going.
TEST(GrpcPort, ManyCallsAtOnceEachGetTheirOwnAnswerWhileCallersGiveUpAndAgentsAreReplaced) {
  GrpcSite grpc_site;
  StandInBackend backend;
  const std::string user = Token(43, "accessToken");
  backend.SetRights(user, Rights(R"(["viewWebClient"])"));
  Tunnel t(backend.Addr());
  Agents agents(t, grpc_site.Port(), {"-grpctarget", fmt::format("127.0.0.1:{}", grpc_site.Port())});
  const std::string keys = fmt::format("/tmp/zc-grpc-crowd-{}.keys", ::getpid());
  auto publish = [&] {
    auto [live, retired] = agents.Keys();
    std::string text;
    for (size_t i = 0; i < live.size(); ++i) text += fmt::format("live {} {}\n", i, live[i]);
    for (const auto& k : retired) text += "retired " + k + "\n";
    std::ofstream(keys + ".new") << text;
    ASSERT_EQ(std::rename((keys + ".new").c_str(), keys.c_str()), 0);
  };
  publish();
  std::atomic<bool> done{false};
  std::string out;
  std::thread callers([&] {
    out = ::zc::testing::RunShell(fmt::format("timeout -k 5 280 /usr/bin/python3 {} crowd {} {} {} 12 80 2>&1",
                                              GRPC_PEER_SCRIPT, t.srv->GrpcPort(), user, keys))
              .out;
    done = true;
  });
  int replaced = 0;
  for (size_t i = 0; !done.load(); i = (i + 1) % agents.Size()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    if (done.load()) break;
    agents.Replace(i, publish);
    ++replaced;
  }
  callers.join();
  std::remove(keys.c_str());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(crowd own=(\d+) explained=(\d+) given-up=(\d+) late=(\d+))")))
      << out;
  EXPECT_EQ(out.find("wrong "), std::string::npos) << out;
  // Enough calls got their own answer to show the crowd was served, not only failed: a tenth. An
  // agent goes every 400 ms whatever the pace of the calls, so on a loaded machine, where each
  // call takes longer, more of them meet a replacement (230 of 960 got their own in one such run).
  EXPECT_GE(std::stoi(m[1]), 12 * 80 / 10) << out;
  EXPECT_GT(std::stoi(m[3]), 0) << out;
  EXPECT_GT(replaced, 0);
  std::printf("%s", out.c_str());
}

// A site's gRPC server that takes no new calls on a connection (GOAWAY: here the connection's
// age limit; a server's graceful stop says the same) while a call of it goes on: the calls that
// come meanwhile go over a new session of the connection, where they failed while the old
// session lived on, for as long as its longest call (a live video) lasted. Each new session ages
// in turn and ends, so calls keep crossing the site's GOAWAY: none fails, as one the site did
// not take goes again (it was answered 502 or 503 now and then, more often on a busy machine).
TEST(GrpcPort, CallsAfterTheSitesServerTakesNoNewOnesGoOverANewSession) {
  GrpcSite grpc_site(0, 300);
  StandInBackend backend;
  const std::string user = Token(44, "accessToken");
  backend.SetRights(user, Rights(R"(["viewWebClient"])"));
  Tunnel t(backend.Addr());
  for (const std::string who : {"ours", "go"}) {
    SCOPED_TRACE(who);
    SiteAgent agent(t, who, "yamux", FreshDomain(), grpc_site.Port(),
                    {"-grpctarget", fmt::format("127.0.0.1:{}", grpc_site.Port())});
    auto got = Calls(t.srv->GrpcPort(), agent.key, user, "aged", 1);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(got["aged"], m, std::regex(R"(^ok=(\d+) failed=(\d+))"))) << got["aged"];
    EXPECT_GT(std::stoi(m[1]), 0) << got["aged"];
    EXPECT_EQ(std::stoi(m[2]), 0) << got["aged"];
  }
}

// A call its site did not take (its GOAWAY named no call) goes again over
// a new session of the connection, its body with it, and is answered, where its caller got 502 or
// 503; a call the site may have taken (its GOAWAY named it, then its connection ended) is not sent
// twice and fails with the end of stream. Then the connection's calls go on as ever. A call whose
// body is longer than what is kept for a second try (3 MB) cannot go again: it fails, and the
// calls after it go on.
TEST(GrpcPort, ACallTheSiteDidNotTakeGoesAgainAndOneItMayHaveTakenDoesNot) {
  GrpcSite grpc_site;
  StandInBackend backend;
  const std::string user = Token(46, "accessToken");
  backend.SetRights(user, Rights(R"(["viewWebClient"])"));
  Tunnel t(backend.Addr());
  // The first connection says it took no call and ends; the second says so and stays.
  const std::vector<ScriptedH2Site::Script> refusing{{[](uint32_t) { return H2GoAway(0); }, true},
                                                     {[](uint32_t) { return H2GoAway(0); }, false}};
  const std::vector<ScriptedH2Site::Script> taking{{[](uint32_t id) { return H2GoAway(id); }, true}};
  // The large call is refused once more of its body has come than is kept for a second try: a
  // refusal at its head could still find all it sent kept, and the call would rightly go again.
  const std::vector<ScriptedH2Site::Script> refusing_late{
      {[](uint32_t) { return H2GoAway(0); }, true, false, 100000}, refusing[1]};
  struct Case {
    bool took;  // whether the site may have taken the first call
    bool big;   // whether the first call is the one with a large body
  };
  for (const std::string who : {"ours", "go"}) {
    for (const Case c : {Case{false, false}, Case{true, false}, Case{false, true}}) {
      const bool took = c.took;
      SCOPED_TRACE(who + (took ? ": the site took the call" : ": the site took no call") + (c.big ? ", a large one" : ""));
      ScriptedH2Site site(took ? taking : c.big ? refusing_late : refusing, grpc_site.Port());
      SiteAgent agent(t, who, "yamux", FreshDomain(), site.Port(), {"-grpctarget", fmt::format("127.0.0.1:{}", site.Port())});
      auto got = Calls(t.srv->GrpcPort(), agent.key, user, "call", 6, c.big ? "big" : "");
      if (took) {
        EXPECT_EQ(got["unary"], "error UNAVAILABLE Received http2 header with status: 503");
      } else {
        EXPECT_TRUE(got["unary"].ends_with("|body=hello")) << got["unary"];
      }
      EXPECT_EQ(got["stream"], "[200001, 2, 70001] trailer=t1");
      EXPECT_EQ(got["fail"], "error NOT_FOUND nope");
      if (c.big) {
        // Refused with more of its body gone than is kept, it cannot go again: it fails, and the
        // calls after it go on.
        EXPECT_TRUE(got["unary-big"].starts_with("error ")) << got["unary-big"];
        continue;
      }
      EXPECT_GT(std::atol(got["unary-big"].c_str()), 3000000) << got["unary-big"];
      // The scripted connections each saw the call's head once, and the next session was piped.
      EXPECT_EQ(site.Heads(), took ? 1 : 2);
      EXPECT_EQ(site.Connections(), took ? 2 : 3);
    }
  }
}

// A live media call of an agent that shares frames goes over the media path's channel; one that
// the site did not take (its GOAWAY named no call, as its connections' age limit or a graceful
// stop says) goes again over a new channel, its first message with it, and is answered, where its
// caller got status INTERNAL. One the site may have taken (its GOAWAY named it, then its
// connection ended) is not sent twice. The calls after it go over a new channel either way.
TEST(GrpcPort, AMediaCallTheSiteDidNotTakeGoesAgainOverANewChannel) {
  GrpcSite grpc_site;
  StandInBackend backend;
  const std::string user = Token(47, "accessToken");
  backend.SetRights(user, Rights(R"(["viewWebClient"])"));
  Tunnel t(backend.Addr());
  const std::string shares = R"(["agent.cap.grpc.video.optimization"])";
  const std::vector<ScriptedH2Site::Script> refusing{{[](uint32_t) { return H2GoAway(0); }, true, true}};
  const std::vector<ScriptedH2Site::Script> taking{{[](uint32_t id) { return H2GoAway(id); }, true, true}};
  for (const std::string who : {"ours", "go"}) {
    for (bool took : {false, true}) {
      SCOPED_TRACE(who + (took ? ": the site took the call" : ": the site took no call"));
      ScriptedH2Site site(took ? taking : refusing, grpc_site.Port());
      const int64_t domain = FreshDomain();
      const std::string d = std::to_string(domain);
      std::unique_ptr<FakeAgent> ours;
      std::unique_ptr<SiteAgent> go;
      std::string key;
      if (who == "ours") {
        ours = std::make_unique<FakeAgent>(
            t.AgentPort(),
            FakeAgentOptions{.domain_info = DomainInfoJSON(d, "good-" + d, "node-1", "1.0.0", shares), .site_port = site.Port()});
        ASSERT_TRUE(ours->WaitMessage("Agent connected with key"));
        key = ours->Key();
      } else {
        go = std::make_unique<SiteAgent>(
            t, who, "yamux", domain, site.Port(),
            std::vector<std::string>{"-grpctarget", fmt::format("127.0.0.1:{}", site.Port()), "-domaininfo",
                                     DomainInfoJSON("{domain}", "{token}", "node-1", "1.0.0", shares)});
        key = go->key;
      }
      auto got = Calls(t.srv->GrpcPort(), key, user, "media", 3);
      if (took) {
        // Its end comes as the call is written or as its answer is awaited.
        EXPECT_TRUE(got["live"].starts_with("error INTERNAL failed proxying c2s") || got["live"] == "error UNAVAILABLE EOF")
            << got["live"];
      } else {
        EXPECT_TRUE(got["live"].starts_with("[b'frame-1', b'frame-1', None, None]")) << got["live"];
      }
      EXPECT_TRUE(got["not-live"].starts_with(R"([b'frame-1K001\xf0', b'K001\xf1', None, None])")) << got["not-live"];
      // The scripted connection saw the call's head once; the next channel was piped.
      EXPECT_EQ(site.Heads(), 1);
      EXPECT_EQ(site.Connections(), 2);
    }
  }
}

// A connection's session into its site that has used its last stream id (some thousand million
// calls) takes no new call: the next calls go over a new session, where every call of the
// connection failed from then on (502) for as long as the agent stayed.
TEST(GrpcPort, CallsAfterTheSessionsLastStreamIdGoOverANewSession) {
  GrpcSite grpc_site;
  StandInBackend backend;
  const std::string user = Token(45, "accessToken");
  backend.SetRights(user, Rights(R"(["viewWebClient"])"));
  Tunnel t(backend.Addr());
  const std::string domain = std::to_string(FreshDomain());
  FakeAgent agent(t.AgentPort(), {.domain_info = DomainInfoJSON(domain, "good-" + domain), .site_port = grpc_site.Port()});
  ASSERT_TRUE(agent.WaitMessage("Agent connected with key"));
  auto conn = t.srv->Conns()->getConn(agent.Key());
  ASSERT_TRUE(conn);
  auto session = conn->handlers.nbl->Get();
  ASSERT_TRUE(session);
  (*session)->SetNextStreamID(0x7fffffff - 2);  // two ids left
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto got = Calls(t.srv->GrpcPort(), agent.Key(), user);
    EXPECT_TRUE(got["unary"].ends_with("|body=hello")) << got["unary"];
    EXPECT_EQ(got["unary-big"], std::to_string(3000000 + got["unary"].size() - 5));
    EXPECT_EQ(got["stream"], "[200001, 2, 70001] trailer=t1");
    EXPECT_EQ(got["fail"], "error NOT_FOUND nope");
  }
  auto now = conn->handlers.nbl->Get();
  ASSERT_TRUE(now);
  EXPECT_NE(*now, *session);
}

}  // namespace
}  // namespace zc::zrp::testing
