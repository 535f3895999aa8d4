// The tunnel server inside the started program: local-zarnexcloud as main runs it (RunServer), with
// its listeners on free loopback ports; a site's agent connects, a user's request reaches the site
// through the public side, the internal API lists the connection, and the stop ends everything.
#include <unistd.h>

#include <future>
#include <random>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <gtest/gtest.h>

#include "cloud/main/startup.h"
#include "cloud/zarnexrp/grpc_peer.h"
#include "cloud/zarnexrp/tunnel_fixture.h"
#include "common/http/test_client.h"
#include "common/httpclient/loopback_server.h"
#include "common/tracing/trace.h"
#include "install_fixture.h"
#include "support/muxpeer.h"
#include "support/system.h"

namespace zc::cloud::main {
namespace {

using namespace std::chrono_literals;
using zrp::testing::FakeAgent;

config::Config TestConfig() {
  config::Config cfg;
  cfg.App().AppName = "zezer-avivo";
  cfg.Logs().LogLevel = "error";
  return cfg;
}

// local-zarnexcloud as main runs it, with the tunnel server on free loopback ports over the
// stand-in back end; running once its public, agent and internal ports take connections.
// edit: changes to the tunnel server's settings; batch: how spans wait for their export.
struct StartedProgram {
  explicit StartedProgram(const zrp::testing::StandInBackend& backend,
                          std::function<void(zrp::server::Config&)> edit = nullptr, tracing::BatchOptions batch = {}) {
    opts.backend_addr = "127.0.0.1:0";
    opts.child_paths = inst.Paths();
    opts.open_store = nullptr;
    opts.configsync_config = nullptr;
    opts.tracing_batch = batch;
    opts.zrp_config = [addr = backend.Addr(), edit]() -> Result<zrp::server::Config> {
      auto c = zrp::testing::TestConfig(addr);
      if (edit) edit(c);
      return c;
    };
    opts.zrp_ports = {.agent = zc::testing::FreeLoopbackPort(), .internal = zc::testing::FreeLoopbackPort(),
                      .pub = zc::testing::FreeLoopbackPort(), .grpc = zc::testing::FreeLoopbackPort()};
    auto [c, cancel_fn] = WithCancel(Context());
    cancel = cancel_fn;
    run = std::async(std::launch::async, [this, c = c] { return RunServer(c, TestConfig(), opts, [] {}); });
    auto listening = [](int port) { return static_cast<bool>(netconn::DialTCP("127.0.0.1", port)); };
    for (int i = 0; i < 1000 && !(listening(opts.zrp_ports.pub) && listening(opts.zrp_ports.agent) &&
                                  listening(opts.zrp_ports.internal));
         ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }
  // A test that ends early still stops the program.
  ~StartedProgram() {
    if (cancel) cancel();
    if (run.valid()) run.wait_for(30s);
  }
  Install inst;
  ServerOptions opts;
  std::function<void()> cancel;
  std::future<Error> run;
};

TEST(TunnelRoad, AnAgentConnectsAndAUsersRequestsReachItsSiteThroughTheStartedProgram) {
  zrp::testing::StandInBackend backend;
  zrp::testing::Site site;
  StartedProgram p(backend);
  auto& opts = p.opts;
  auto& run = p.run;
  auto& cancel = p.cancel;

  FakeAgent agent(opts.zrp_ports.agent, {.domain_info = zrp::testing::DomainInfoJSON("77", "good-77"), .site_port = site.Port()});
  ASSERT_TRUE(agent.WaitMessage("Agent connected with key 77_0_"));
  const std::string user = zrp::testing::Token(5, "accessToken");
  backend.SetRights(user, R"({"domain":{"Domain":{"type":"vms/on-site"},"token":"vms-t","permissions":["viewWebClient"]}})");
  auto r = http::testing::RoundTrip(static_cast<uint16_t>(opts.zrp_ports.pub),
                                    "GET /zrp-test/" + agent.Key() + "/webclient/index.html HTTP/1.1\r\nHost: h\r\n"
                                    "Authorization: Bearer " + user + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("GET /webclient/index.html"), std::string::npos) << r.body;
  auto list = http::testing::RoundTrip(static_cast<uint16_t>(opts.zrp_ports.internal),
                                       "GET /zrp/api/v1/fullConnectionsInfo HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_NE(list.body.find("\"conn_key\":\"" + agent.Key() + "\""), std::string::npos) << list.body;

  // The stop ends the tunnel server too: the agent hears it.
  cancel();
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(run.get());
  EXPECT_TRUE(agent.WaitMessage("server shutdown"));
}

// A user's road through the started program's public side: the about answer and the speed test
// without a token, refused without a token or with a smuggling head, a site page and a mobile
// video stream with the token, and what the internal port's metrics then show.
TEST(TunnelRoad, AUsersRoadThroughThePublicSideIsServedRefusedAndCounted) {
  zrp::testing::StandInBackend backend;
  zrp::testing::Site site;
  StartedProgram p(backend);
  auto& opts = p.opts;
  auto& run = p.run;
  auto& cancel = p.cancel;

  const auto pub = static_cast<uint16_t>(opts.zrp_ports.pub);
  auto call = [&](const std::string& head) {
    return http::testing::RoundTrip(pub, head + "Host: tunnel.example\r\nConnection: close\r\n\r\n");
  };
  auto about = call("GET /api/v1/about HTTP/1.1\r\n");
  EXPECT_EQ(about.status, 200);
  EXPECT_EQ(about.body, "OK!!!");
  auto download = call("GET /debug/download?size=1024 HTTP/1.1\r\n");
  EXPECT_EQ(download.status, 200);
  EXPECT_EQ(download.Get("content-type"), "text/plain");
  EXPECT_EQ(download.body.size(), 1024u);

  FakeAgent agent(opts.zrp_ports.agent, {.domain_info = zrp::testing::DomainInfoJSON("78", "good-78"), .site_port = site.Port()});
  ASSERT_TRUE(agent.WaitMessage("Agent connected with key 78_0_"));
  const std::string base = "/zrp-test/" + agent.Key();
  const std::string user = zrp::testing::Token(6, "accessToken");
  backend.SetRights(user, R"({"domain":{"Domain":{"type":"vms/on-site"},"token":"vms-t","permissions":["viewWebClient"]}})");

  auto refused = call("GET " + base + "/webclient/index.html HTTP/1.1\r\n");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, R"("User not authorized to have access to this url ")");
  auto smuggled = call("POST " + base + "/webclient/x HTTP/1.1\r\nAuthorization: Bearer " + user +
                       "\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
  EXPECT_EQ(smuggled.status, 400);
  // A request that names two hosts reaches no site either.
  auto two_hosts = http::testing::RoundTrip(pub, "GET " + base + "/webclient/index.html HTTP/1.1\r\nHost: tunnel.example\r\n"
                                                 "Authorization: Bearer " + user + "\r\nHost: other.example\r\n"
                                                 "Connection: close\r\n\r\n");
  EXPECT_EQ(two_hosts.status, 400);
  EXPECT_EQ(site.requests.load(), 0);

  auto page = call("GET " + base + "/webclient/index.html HTTP/1.1\r\nAuthorization: Bearer " + user + "\r\n");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Authorization: Bearer vms-t"), std::string::npos) << page.body;
  auto video = call("GET " + base + "/webclient/live/media?bundle=com.tolvane.zn3&authToken=" + user + " HTTP/1.1\r\n");
  EXPECT_EQ(video.status, 200);
  EXPECT_EQ(video.body.find(user), std::string::npos) << "the user's token reached the site";

  const std::string series = R"(bytes_sent_total_by_socket_type{type="video",platform="android",domain_id="78",user_id="6"} )";
  std::string metrics;
  for (int i = 0; i < 200; ++i) {
    metrics = http::testing::RoundTrip(static_cast<uint16_t>(opts.zrp_ports.internal),
                                       "GET /zc/v1/metrics HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")
                  .body;
    if (metrics.find(series) != std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(metrics.find(series + std::to_string(video.body.size()) + "\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("http_requests_total{status=\"401\"} 1\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("public_requests_inflight 0\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("connected_agents 1\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find(R"(domain_status{domain_id="78",domain_type="vms/on-site"} 1)"), std::string::npos) << metrics;

  // The speed test delivers its default size and refuses more than its bound before sending any.
  auto whole = call("GET /debug/download HTTP/1.1\r\n");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), 10485760u);
  auto beyond = call("GET /debug/download?size=10485761 HTTP/1.1\r\n");
  EXPECT_EQ(beyond.status, 400);
  EXPECT_EQ(beyond.body, "size must be at most 10485760 bytes\n");

  // An upload as curl sends one (Expect: 100-continue, larger than a stream's window) gets the
  // interim answer, sends its body and gets its own answer; the next request on the same
  // connection gets its own, not what the site said to the upload.
  {
    http::testing::Conn conn(pub);
    const std::string body(300 * 1024, 'u');
    conn.Send("PUT " + base + "/webclient/upload HTTP/1.1\r\nHost: tunnel.example\r\nAuthorization: Bearer " + user +
              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nExpect: 100-continue\r\n\r\n");
    auto interim = conn.ReadResponse(false, 30s);
    EXPECT_EQ(interim.status, 100);
    conn.Send(body);
    auto upload = conn.ReadResponse(false, 30s);
    EXPECT_EQ(upload.status, 200);
    EXPECT_NE(upload.body.find("PUT /webclient/upload"), std::string::npos) << upload.body.substr(0, 200);
    EXPECT_NE(upload.body.find("body " + std::to_string(body.size())), std::string::npos);
    conn.Send("GET " + base + "/webclient/after HTTP/1.1\r\nHost: tunnel.example\r\nAuthorization: Bearer " + user +
              "\r\n\r\n");
    auto after = conn.ReadResponse(false, 30s);
    EXPECT_EQ(after.status, 200);
    EXPECT_NE(after.body.find("GET /webclient/after"), std::string::npos) << after.body.substr(0, 200);
  }

  // An HTTP/1.0 upload framed by chunks reaches the site whole; the connection ends with its
  // answer, and what was sent behind it is no request.
  {
    http::testing::Conn conn(pub);
    conn.Send("POST " + base + "/webclient/old HTTP/1.0\r\nHost: tunnel.example\r\nConnection: keep-alive\r\n"
              "Authorization: Bearer " + user + "\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"
              "GET " + base + "/webclient/behind HTTP/1.1\r\nHost: tunnel.example\r\nAuthorization: Bearer " + user +
              "\r\n\r\n");
    auto old = conn.ReadResponse(false, 30s);
    EXPECT_EQ(old.status, 200);
    EXPECT_NE(old.body.find("POST /webclient/old"), std::string::npos) << old.body.substr(0, 200);
    EXPECT_NE(old.body.find("body 5"), std::string::npos) << old.body.substr(0, 200);
    EXPECT_EQ(old.Get("connection"), "close");
    EXPECT_TRUE(conn.WaitClosed(30s));
    EXPECT_EQ(site.CountOf("GET /webclient/behind"), 0);
  }

  // The same user's native client on the gRPC port reaches a site's gRPC server behind another
  // agent of the domain, with the site's credentials; a wrong key is refused.
  zrp::testing::GrpcSite grpc_site;
  FakeAgent grpc_agent(opts.zrp_ports.agent, {.domain_info = zrp::testing::DomainInfoJSON("78", "good-78", "node-2"),
                                              .site_port = grpc_site.Port()});
  ASSERT_TRUE(grpc_agent.WaitMessage("Agent connected with key 78_1_"));
  auto calls = zrp::testing::Calls(opts.zrp_ports.grpc, grpc_agent.Key(), user);
  EXPECT_TRUE(calls["unary"].starts_with("authorization=Bearer vms-t|")) << calls["unary"];
  EXPECT_EQ(calls["stream"], "[200001, 2, 70001] trailer=t1");
  EXPECT_TRUE(calls["unknown-key"].starts_with("error UNIMPLEMENTED")) << calls["unknown-key"];
  EXPECT_TRUE(calls["no-token"].starts_with("error UNAUTHENTICATED")) << calls["no-token"];
  // Calls with large bodies refused before their bodies were taken leave the caller's connection
  // able to carry the next body; a call given up while its messages wait for a site that takes
  // none of them is cancelled at the site.
  auto grpc_refused = zrp::testing::Calls(opts.zrp_ports.grpc, grpc_agent.Key(), user, "refused", 4);
  for (const char* kind : {"unknown-key", "no-token", "bad-token", "site-refuses"}) {
    EXPECT_TRUE(grpc_refused[kind].ends_with(" served=ok")) << kind << ": " << grpc_refused[kind];
  }
  auto sink = zrp::testing::Calls(opts.zrp_ports.grpc, grpc_agent.Key(), user, "sink", 1, "plain");
  EXPECT_EQ(sink["sink"], "open=0 given-up=1 stuck=True");

  cancel();
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(run.get());
}

// Users of four domains at once through the started program, each domain's site behind its own
// agent (ours and Go's, over both multiplexers): every user goes from domain to domain on one
// kept connection, with small requests, uploads and downloads, some of them pipelined, and every
// answer is the one to his own request from the site he asked; no site hears another's requests.
TEST(TunnelRoad, UsersOfFourDomainsGetOnlyTheirOwnAnswersThroughTheStartedProgram) {
  zrp::testing::StandInBackend backend;
  StartedProgram p(backend);
  const auto pub = static_cast<uint16_t>(p.opts.zrp_ports.pub);
  struct Domain {
    std::string id, who, proto;
    zrp::testing::Site site;
    std::unique_ptr<FakeAgent> ours;
    std::unique_ptr<zc::testing::MuxPeer> go;
    std::string key;
  };
  std::vector<std::unique_ptr<Domain>> domains;
  for (auto [id, who, proto] : {std::tuple{"79", "ours", "yamux"}, std::tuple{"80", "go", "smux"},
                                std::tuple{"81", "ours", "smux"}, std::tuple{"82", "go", "yamux"}}) {
    auto d = std::make_unique<Domain>();
    d->id = id, d->who = who, d->proto = proto;
    if (d->who == "ours") {
      d->ours = std::make_unique<FakeAgent>(p.opts.zrp_ports.agent,
                                            zrp::testing::FakeAgentOptions{.protocol = d->proto,
                                                                           .domain_info = zrp::testing::DomainInfoJSON(d->id, "good-" + d->id),
                                                                           .site_port = d->site.Port()});
      ASSERT_TRUE(d->ours->WaitMessage("Agent connected with key " + d->id + "_0_"));
      d->key = d->ours->Key();
    } else {
      d->go = std::make_unique<zc::testing::MuxPeer>(std::vector<std::string>{
          "-mode", "agent", "-proto", d->proto, "-connect", "127.0.0.1:" + std::to_string(p.opts.zrp_ports.agent), "-count",
          "1", "-domain", d->id, "-domaininfo", zrp::testing::DomainInfoJSON("{domain}", "{token}"), "-target",
          "127.0.0.1:" + std::to_string(d->site.Port())});
      std::string line;
      for (int i = 0; i < 20 && line.rfind("AGENTS", 0) != 0; ++i) line = d->go->ReadLine();
      ASSERT_EQ(line, "AGENTS 1");
      // Its key, from the internal API's list of connections.
      const std::string mark = "\"conn_key\":\"" + d->id + "_0_";
      for (int i = 0; i < 500 && d->key.empty(); ++i) {
        auto list = http::testing::RoundTrip(static_cast<uint16_t>(p.opts.zrp_ports.internal),
                                             "GET /zrp/api/v1/fullConnectionsInfo HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
        if (auto at = list.body.find(mark); at != std::string::npos) {
          at += mark.size() - d->id.size() - 3;
          d->key = list.body.substr(at, list.body.find('"', at) - at);
        } else {
          std::this_thread::sleep_for(10ms);
        }
      }
      ASSERT_FALSE(d->key.empty());
    }
    domains.push_back(std::move(d));
  }

  constexpr int kUsers = 4, kRounds = 40;
  std::mutex mu;
  std::vector<std::string> wrong;
  std::atomic<int> own{0};
  std::vector<std::thread> users;
  for (int u = 0; u < kUsers; ++u) {
    users.emplace_back([&, u] {
      const std::string token = zrp::testing::Token(100 + u, "accessToken");
      backend.SetRights(token, R"({"domain":{"Domain":{"type":"vms/on-site"},"token":"vms-t","permissions":["viewWebClient"]}})");
      std::mt19937 rng(static_cast<unsigned>(u));
      auto conn = std::make_unique<http::testing::Conn>(pub);
      auto fail = [&](std::string what) {
        std::lock_guard lk(mu);
        if (wrong.size() < 10) wrong.push_back(std::move(what));
      };
      for (int round = 0; round < kRounds; ++round) {
        // Three requests at once: a GET, an upload and a download, each to a domain of its own choice.
        struct Ask {
          Domain* d;
          std::string path, body;
          size_t download = 0;
        };
        std::vector<Ask> asks;
        std::string wire;
        for (int k = 0; k < 3; ++k) {
          Ask a{domains[rng() % domains.size()].get(), "", "", 0};
          const std::string id = "d" + a.d->id + "/u" + std::to_string(u) + "-" + std::to_string(round) + "-" + std::to_string(k);
          std::string head;
          if (k == 0) {
            a.path = "/" + id;
            head = "GET /zrp-test/" + a.d->key + a.path + " HTTP/1.1\r\n";
          } else if (k == 1) {
            a.path = "/" + id;
            a.body = std::string(rng() % 2 == 0 ? 1000 : 200000, static_cast<char>('a' + round % 26));
            head = "POST /zrp-test/" + a.d->key + a.path + " HTTP/1.1\r\nContent-Length: " + std::to_string(a.body.size()) + "\r\n";
          } else {
            a.download = 100000 + static_cast<size_t>(rng() % 300000);
            a.path = "/pattern/" + std::to_string(a.download);
            head = "GET /zrp-test/" + a.d->key + a.path + "?" + id.substr(id.find('/') + 1) + " HTTP/1.1\r\n";
          }
          wire += head + "Host: tunnel.example\r\nAuthorization: Bearer " + token + "\r\n\r\n" + a.body;
          asks.push_back(std::move(a));
        }
        if (!conn->Send(wire)) return fail("send failed");
        for (const Ask& a : asks) {
          http::testing::Response r;
          try {
            r = conn->ReadResponse(false, 30s);
          } catch (const std::exception& e) {
            return fail(a.path + ": " + e.what());
          }
          bool mine = r.status == 200;
          if (a.download > 0) {
            mine = mine && r.body.size() == a.download;
            for (size_t i = 0; mine && i < r.body.size(); ++i) mine = r.body[i] == zrp::testing::SitePattern(i);
          } else {
            const std::string method = a.body.empty() ? "GET " : "POST ";
            mine = mine && r.body.starts_with(method + a.path + "\n") &&
                   r.body.ends_with("body " + std::to_string(a.body.size()));
          }
          if (mine) {
            ++own;
          } else {
            fail(a.path + " of domain " + a.d->id + " got " + std::to_string(r.status) + " " + r.body.substr(0, 120));
          }
        }
      }
    });
  }
  for (auto& t : users) t.join();
  std::string all;
  for (const auto& w : wrong) all += w + "\n";
  EXPECT_TRUE(wrong.empty()) << all;
  EXPECT_EQ(own.load(), kUsers * kRounds * 3);
  // Each site heard only the requests meant for its own domain.
  for (const auto& d : domains) {
    for (const auto& other : domains) {
      if (other != d) EXPECT_EQ(d->site.CountOf("GET /d" + other->id + "/") + d->site.CountOf("POST /d" + other->id + "/"), 0);
    }
    EXPECT_GT(d->site.CountOf("GET /d" + d->id + "/") + d->site.CountOf("POST /d" + d->id + "/"), 0) << d->id;
  }
}

TEST(TunnelRoad, ATunnelListenerThatCannotListenStopsTheProgram) {
  zrp::testing::StandInBackend backend;
  Install inst;
  ServerOptions opts;
  opts.configsync_config = nullptr;
  opts.backend_addr = "127.0.0.1:0";
  opts.child_paths = inst.Paths();
  opts.open_store = nullptr;
  opts.zrp_config = [&]() -> Result<zrp::server::Config> { return zrp::testing::TestConfig(backend.Addr()); };
  // The agents' port is held by someone else.
  auto held = netconn::Listener::Listen("0.0.0.0", 0);
  ASSERT_TRUE(held);
  opts.zrp_ports = {.agent = (*held)->Port(), .internal = 0, .pub = 0, .grpc = 0};
  auto run = std::async(std::launch::async, [&] { return RunServer(Context(), TestConfig(), opts, [] {}); });
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
  Error err = run.get();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("zrpserver stopped with error: zrpserver main runner finish: "), std::string::npos)
      << err.Message();
  EXPECT_NE(err.Message().find("agent connections handler finish: faled listen addr"), std::string::npos) << err.Message();
  // The children were killed on the way out; their end may take a moment to show.
  for (int i = 0; i < 100 && inst.AnyChildAlive(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(inst.AnyChildAlive());
}

TEST(TunnelRoad, SettingsThatDoNotValidateStopStartUpWithTheirText) {
  ::unsetenv("ZARNEXRP_PUBLIC_ADDR");
  ::setenv("ZARNEXRP_ZARNEXCLOUD_ADDR", "127.0.0.1:8000", 1);
  auto cfg = ReadZrpConfig();
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Message(), "param [ZARNEXRP_PUBLIC_ADDR] not set");
  ::setenv("ZARNEXRP_PUBLIC_HANDLER_PORT", "eighty", 1);
  cfg = ReadZrpConfig();
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Message(),
            "failed init zrp server config: failed parse param [ZARNEXRP_PUBLIC_HANDLER_PORT] as int with error: "
            "strconv.Atoi: parsing \"eighty\": invalid syntax");
  ::unsetenv("ZARNEXRP_PUBLIC_HANDLER_PORT");
  ::unsetenv("ZARNEXRP_ZARNEXCLOUD_ADDR");
}

// A stand-in for a collector's OTLP/HTTP receiver: keeps the body of every export.
struct Collector {
  std::mutex mu;
  std::vector<std::string> bodies;
  zc::testing::LoopbackPeer server{[this](http::ResponseWriter& w, http::Request& r) {
    if (r.method == "POST" && r.path == "/v1/traces") {
      std::lock_guard lock(mu);
      bodies.push_back(r.body);
    }
    w.WriteHeader(r.path == "/v1/traces" ? 200 : 404);
  }};
  std::vector<std::string> Bodies() {
    std::lock_guard lock(mu);
    return bodies;
  }
  // Every span exported so far, with its resource's service name.
  std::vector<std::pair<std::string, boost::json::object>> Spans() {
    std::vector<std::pair<std::string, boost::json::object>> out;
    for (const auto& b : Bodies()) {
      const boost::json::value body = boost::json::parse(b);
      for (const auto& rs : body.at("resourceSpans").as_array()) {
        std::string service;
        for (const auto& a : rs.at("resource").at("attributes").as_array()) {
          if (a.at("key") == "service.name") service = std::string(a.at("value").at("stringValue").as_string());
        }
        for (const auto& ss : rs.at("scopeSpans").as_array()) {
          for (const auto& sp : ss.at("spans").as_array()) out.emplace_back(service, sp.as_object());
        }
      }
    }
    return out;
  }
  // The spans of one trace.
  std::vector<boost::json::object> Trace(const std::string& trace_id) {
    std::vector<boost::json::object> out;
    for (auto& [service, sp] : Spans()) {
      if (sp.at("traceId").as_string() == trace_id) out.push_back(sp);
    }
    return out;
  }
};

constexpr const char* kViewer =
    R"({"domain":{"Domain":{"type":"vms/on-site"},"token":"vms-t","permissions":["viewWebClient"]}})";

std::function<void(zrp::server::Config&)> TracingTo(int port) {
  return [port](zrp::server::Config& c) {
    c.OTelTraceEnable = true;
    c.OTelCollectorGRPCHost = "127.0.0.1:" + std::to_string(port);
  };
}

std::string Traced(const std::string& request_line, const std::string& trace, const std::string& parent,
                   const std::string& more = "") {
  return request_line + "\r\nHost: h\r\ntraceparent: 00-" + trace + "-" + parent + "-01\r\n" + more +
         "Connection: close\r\n\r\n";
}

// With the tunnel server's tracing switch on, the started program exports the spans of traced
// requests to the collector in the background: a user's request through the public side and a
// back end's call on the internal side arrive as spans of the caller's trace, children of the
// caller's span, under the program's service name, and the site is sent the trace on. The user's
// token, given in the query, is in no span.
TEST(TunnelRoad, TracedRequestsReachTheCollectorAsSpansOfTheCallersTrace) {
  zrp::testing::StandInBackend backend;
  zrp::testing::Site site;
  Collector collector;
  StartedProgram p(backend, TracingTo(collector.server.Port()),
                   {.max_queue_size = 2048, .max_export_batch_size = 512, .schedule_delay = 200ms});
  FakeAgent agent(p.opts.zrp_ports.agent,
                  {.domain_info = zrp::testing::DomainInfoJSON("79", "good-79"), .site_port = site.Port()});
  ASSERT_TRUE(agent.WaitMessage("Agent connected with key 79_0_"));
  const std::string user = zrp::testing::Token(7, "accessToken");
  backend.SetRights(user, kViewer);

  const std::string trace = "0af7651916cd43dd8448eb211c80319c", parent = "b7ad6b7169203331";
  const std::string path = "/zrp-test/" + agent.Key() + "/webclient/index.html";
  auto r = http::testing::RoundTrip(static_cast<uint16_t>(p.opts.zrp_ports.pub),
                                    Traced("GET " + path + "?authToken=" + user + " HTTP/1.1", trace, parent));
  EXPECT_EQ(r.status, 200);
  // The site is sent the trace, under the tunnel's own span.
  EXPECT_NE(site.LastHead().find("00-" + trace + "-"), std::string::npos) << site.LastHead();
  const std::string call = "4bf92f3577b34da6a3ce929d0e0e4736", call_parent = "00f067aa0ba902b7";
  auto cc = http::testing::RoundTrip(static_cast<uint16_t>(p.opts.zrp_ports.internal),
                                     Traced("GET /api/v1/cc/domain/nodes HTTP/1.1", call, call_parent,
                                            "X-RerozClient-ConnKey: " + agent.Key() + "\r\n"));
  EXPECT_EQ(cc.status, 200);

  // Both arrive while the program runs, with no stop to push them out.
  ASSERT_TRUE(zc::testing::Eventually(
      [&] { return !collector.Trace(trace).empty() && !collector.Trace(call).empty(); }, 15s));
  int server_spans = 0;
  for (const auto& sp : collector.Trace(trace)) {
    if (sp.at("name").as_string() != "OTelMiddleware:" + path) continue;
    ++server_spans;
    EXPECT_EQ(sp.at("parentSpanId").as_string(), parent);
    EXPECT_EQ(sp.at("kind").as_int64(), 2);  // server
  }
  EXPECT_EQ(server_spans, 1);
  int call_children = 0;
  for (const auto& sp : collector.Trace(call)) call_children += sp.at("parentSpanId").as_string() == call_parent;
  EXPECT_GE(call_children, 1);
  for (const auto& [service, sp] : collector.Spans()) EXPECT_EQ(service, "local-zarnexcloud");
  for (const auto& b : collector.Bodies()) EXPECT_EQ(b.find(user), std::string::npos) << "a user's token in a span";

  p.cancel();
  ASSERT_EQ(p.run.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(p.run.get());
}

// Spans still waiting for their batch when the program stops are sent by the stop.
TEST(TunnelRoad, TheStopSendsTheSpansThatWaitForTheirBatch) {
  zrp::testing::StandInBackend backend;
  Collector collector;
  StartedProgram p(backend, TracingTo(collector.server.Port()),
                   {.max_queue_size = 2048, .max_export_batch_size = 512, .schedule_delay = 1h});
  const std::string trace = "5bf92f3577b34da6a3ce929d0e0e4737", parent = "00f067aa0ba902b7";
  auto r = http::testing::RoundTrip(static_cast<uint16_t>(p.opts.zrp_ports.pub),
                                    Traced("GET /zrp-test/77_0_nobody/webclient/ HTTP/1.1", trace, parent));
  EXPECT_EQ(r.status, 404);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(collector.Bodies().empty());
  p.cancel();
  ASSERT_EQ(p.run.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(p.run.get());
  const auto spans = collector.Trace(trace);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].at("parentSpanId").as_string(), parent);
}

// A collector that is away, or that takes the export and never answers, costs the requests
// nothing: every answer is as usual and quick while the spans beyond the queue are dropped, and
// the stop gives the export up within its bound.
TEST(TunnelRoad, ACollectorAwayOrStalledLeavesTheAnswersAndTheirTimesAsTheyAre) {
  auto [refusing, away] = zc::testing::RefusingLoopbackPort();
  auto [listening, stalled] = zc::testing::ListenLoopback();  // takes connections, never reads
  int domain = 80;
  for (const auto& [name, port] : {std::pair<std::string, int>{"away", away}, {"stalled", stalled}}) {
    SCOPED_TRACE(name);
    zrp::testing::StandInBackend backend;
    zrp::testing::Site site;
    StartedProgram p(backend, TracingTo(port),
                     {.max_queue_size = 8, .max_export_batch_size = 4, .schedule_delay = 50ms});
    const std::string d = std::to_string(domain++);
    FakeAgent agent(p.opts.zrp_ports.agent,
                    {.domain_info = zrp::testing::DomainInfoJSON(d, "good-" + d), .site_port = site.Port()});
    ASSERT_TRUE(agent.WaitMessage("Agent connected with key " + d + "_0_"));
    const std::string user = zrp::testing::Token(8, "accessToken");
    backend.SetRights(user, kViewer);
    auto slowest = std::chrono::steady_clock::duration::zero();
    for (int i = 0; i < 40; ++i) {
      const auto start = std::chrono::steady_clock::now();
      auto r = http::testing::RoundTrip(
          static_cast<uint16_t>(p.opts.zrp_ports.pub),
          Traced("GET /zrp-test/" + agent.Key() + "/webclient/index.html HTTP/1.1", "6bf92f3577b34da6a3ce929d0e0e47" +
                     fmt::format("{:02x}", i), "00f067aa0ba902b7", "Authorization: Bearer " + user + "\r\n"));
      slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
      EXPECT_EQ(r.status, 200);
      EXPECT_NE(r.body.find("GET /webclient/index.html"), std::string::npos);
    }
    EXPECT_LT(slowest, 1s);
    const auto stop = std::chrono::steady_clock::now();
    p.cancel();
    ASSERT_EQ(p.run.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(p.run.get());
    EXPECT_LT(std::chrono::steady_clock::now() - stop, 8s);
  }
  ::close(refusing);
  ::close(listening);
}

}  // namespace
}  // namespace zc::cloud::main
