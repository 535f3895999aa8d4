// What the configuration sync service's tests stand it in: the real tunnel server with stand-in
// agents that connect to it over our multiplexer and answer the agent API from a fixture of
// nodes, cameras and groups (the VMS servers cannot run here); the back end's token checks
// played on loopback; a database, the queue on a nats-server of the process's own, and the
// service built over them.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "cloud/configsync/service/clients.h"
#include "cloud/errors/apperror.h"
#include "common/pg/pool.h"
#include "common/pg/runner.h"
#include "common/uuid.h"
#include "cloud/configsync/service/service.h"
#include "cloud/model/appcontext/appcontext.h"
#include "cloud/util/retrier/retrier.h"
#include "cloud/zarnexrp/registry/conn_client.h"
#include "cloud/zarnexrp/tunnel_fixture.h"
#include "common/queue/queue.h"
#include "support/nats_server.h"
#include "support/pgdb.h"
#include "support/system.h"

namespace zc::configsync::testing {

using namespace std::chrono_literals;
namespace zt = zc::zrp::testing;

// One camera of the fixture as an agent reports it; its VMS uid is its access point (the agent
// client keeps what stands before "/SourceEndpoint").
inline std::string CameraJSON(const std::string& ap, const std::string& node, const std::string& name = "Cam",
                              const std::string& groups = "[]", const std::string& extra = "") {
  return fmt::format(
      R"({{"accessPoint":"{}","comment":"","countStreams":2,"displayId":"{}","displayName":"{}","geoAzimuth":0,)"
      R"("geoLatitude":55.5,"geoLongitude":37.5,"groupIds":{},"ipAddress":"10.0.0.9","model":"M1","nodeName":"{}",)"
      R"("serialNumber":"SN","vendor":"V","version":"1.2","vmsUid":"{}"{}}})",
      ap, ap.size(), name, groups, node, ap, extra);
}

// A key no index of the mirror can hold: head, then characters that do not compress, 3,000 in all.
inline std::string Unindexable(const std::string& head) {
  std::mt19937 gen(7);
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string s = head;
  while (s.size() < 3000) s += alphabet[gen() % alphabet.size()];
  return s;
}

// The VMS behind the agents: per node its cameras (JSON items), the domain's nodes and groups.
class AgentSite {
 public:
  AgentSite() : server_(http::Threaded([this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); })) {}
  // A stalled answer still under way ends first: its task uses the site.
  ~AgentSite() {
    ReleaseStalled();
    std::unique_lock lk(mu_);
    release_.wait(lk, [this] { return holding_ == 0; });
  }
  int Port() const { return server_.port(); }

  void SetCameras(const std::string& node, std::vector<std::string> cams) {
    std::lock_guard lk(mu_);
    cameras_[node] = std::move(cams);
  }
  void SetNodes(std::vector<std::string> nodes) {
    std::lock_guard lk(mu_);
    nodes_ = std::move(nodes);
  }
  void SetGroups(std::string json) {
    std::lock_guard lk(mu_);
    groups_ = std::move(json);
  }
  // The node's camera list answered with these bytes as they stand (status line, head and body,
  // then the connection closed), in place of its cameras; empty: its cameras.
  void SetRawCameraAnswer(const std::string& node, std::string raw) {
    std::lock_guard lk(mu_);
    raw_answers_[node] = std::move(raw);
  }
  // The domain's group list ("/domain/groups") or node list ("/domain/nodes") answered with these
  // bytes as they stand, as SetRawCameraAnswer does; empty: the fixture's groups or nodes.
  void SetRawDomainAnswer(const std::string& path, std::string raw) {
    std::lock_guard lk(mu_);
    raw_domain_answers_[path] = std::move(raw);
  }
  // The next answer of the group list sends its head and half its body, then nothing more until
  // ReleaseStalled (the agent's connection staying up); the answers after it are whole.
  void StallNextGroupAnswer() {
    std::lock_guard lk(mu_);
    stall_groups_ = true;
    released_ = false;
  }
  // A stalled answer sends the rest of its body.
  void ReleaseStalled() {
    {
      std::lock_guard lk(mu_);
      released_ = true;
    }
    release_.notify_all();
  }
  // Answers of the camera lists wait this long first.
  std::atomic<int> slow_ms{0};
  // Answers that stalled so far.
  std::atomic<int> stalled{0};
  // Requests seen, as "METHOD path node", in order.
  std::vector<std::string> Seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  // The node is told by the agent's own connection; the stand-in agents send it as a header.
  void Serve(http::ResponseWriter& w, http::Request& r) {
    const std::string node(r.header.Get("X-Test-Node"));
    std::string body;
    bool stall = false;
    {
      std::lock_guard lk(mu_);
      seen_.push_back(r.method + " " + r.path + " " + node);
      auto list = [](const std::vector<std::string>& items) {
        std::string out = "[";
        for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
        return out + "]";
      };
      std::string raw = r.path.ends_with("/node/cameras") ? raw_answers_[node] : std::string();
      for (const auto& [path, answer] : raw_domain_answers_) {
        if (r.path.ends_with(path)) raw = answer;
      }
      if (!raw.empty()) {
        body = raw;
        if (auto* hj = http::AsHijacker(w)) {
          if (auto conn = hj->Hijack()) {
            (void)(*conn)->WriteAll(body);
            (*conn)->Close();
          }
        }
        return;
      }
      if (r.path.ends_with("/domain/groups") && std::exchange(stall_groups_, false)) {
        body = groups_;
        stall = true;
      } else if (r.path.ends_with("/node/cameras")) {
        body = list(cameras_[node]);
      } else if (r.path.ends_with("/domain/cameras")) {
        std::vector<std::string> all;
        for (const auto& [n, cams] : cameras_) all.insert(all.end(), cams.begin(), cams.end());
        body = R"({"nodeName":"","cameras":)" + list(all) + "}";
      } else if (r.path.ends_with("/domain/nodes")) {
        std::vector<std::string> items;
        for (const auto& n : nodes_) items.push_back(fmt::format(R"({{"name":"{}","displayName":"{}","state":1}})", n, n));
        body = list(items);
      } else if (r.path.ends_with("/domain/groups")) {
        body = groups_;
      } else {
        w.WriteHeader(404);
        return;
      }
    }
    if (stall) return Stall(w, body);
    if (r.path.ends_with("cameras") && slow_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(slow_ms.load()));
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write(body);
  }

  void Stall(http::ResponseWriter& w, const std::string& body) {
    auto* hj = http::AsHijacker(w);
    if (!hj) return;
    auto conn = hj->Hijack();
    if (!conn) return;
    const auto half = body.size() / 2;
    (void)(*conn)->WriteAll(fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                                        body.size(), body.substr(0, half)));
    std::unique_lock lk(mu_);
    ++holding_;
    ++stalled;
    release_.wait(lk, [this] { return released_; });
    lk.unlock();
    (void)(*conn)->WriteAll(body.substr(half));
    (*conn)->Close();
    lk.lock();
    --holding_;
    release_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable release_;
  bool stall_groups_ = false, released_ = false;
  int holding_ = 0;
  std::map<std::string, std::vector<std::string>> cameras_;
  std::map<std::string, std::string> raw_answers_;
  std::map<std::string, std::string> raw_domain_answers_;
  std::vector<std::string> nodes_;
  std::string groups_ = R"({"groups":[]})";
  std::vector<std::string> seen_;
  ::zc::testing::LoopbackServer server_;
};

// A stand-in agent of one node: the stream bytes go to the site with the node's name added to
// each request head (as the real agent serves its own node).
class NodeProxy {
 public:
  NodeProxy(int site_port, std::string node) : node_(std::move(node)), site_port_(site_port) {
    auto ln = netconn::Listener::Listen("127.0.0.1", 0);
    EXPECT_TRUE(ln);
    ln_ = std::move(*ln);
    thread_ = std::thread([this] {
      for (;;) {
        auto c = ln_->Accept();
        if (!c) return;
        std::thread([this, c = netconn::ConnPtr(*c)] { Pipe(c); }).detach();
      }
    });
  }
  ~NodeProxy() {
    ln_->Close();
    thread_.join();
  }
  int Port() const { return ln_->Port(); }

 private:
  void Pipe(netconn::ConnPtr c) {
    auto s = netconn::DialTCP("127.0.0.1", site_port_);
    if (!s) return (void)c->Close();
    netconn::ConnPtr site = *s;
    std::string head;
    char buf[16 * 1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto n = c->Read(buf, sizeof buf);
      if (!n || *n == 0) return (void)c->Close();
      head.append(buf, *n);
    }
    const auto line_end = head.find("\r\n");
    head.insert(line_end + 2, "X-Test-Node: " + node_ + "\r\nConnection: close\r\n");
    if (site->Write(head)) return (void)c->Close();
    std::thread up([c, site] {
      char b[16 * 1024];
      for (;;) {
        auto n = c->Read(b, sizeof b);
        if (!n || *n == 0 || site->Write(std::string_view(b, *n))) break;
      }
    });
    for (;;) {
      auto n = site->Read(buf, sizeof buf);
      if (!n || *n == 0 || c->Write(std::string_view(buf, *n))) break;
    }
    c->Close();
    site->Close();
    up.join();
  }
  std::string node_;
  int site_port_;
  std::unique_ptr<netconn::Listener> ln_;
  std::thread thread_;
};

// The back end's routes the configuration sync service calls: domain tokens "domain-<id>" are
// active for that domain; user tokens "user-<id>" belong to that user ("refresh-<id>" are refresh
// tokens), and the user's domains with their camera right come from SetDomains.
class StandInCloud {
 public:
  StandInCloud() : server_(Routes()) {}
  std::string Addr() const { return fmt::format("127.0.0.1:{}", server_.port()); }
  void SetDomains(int64_t user, std::string json) {
    std::lock_guard lk(mu_);
    domains_[user] = std::move(json);
  }
  std::atomic<int> user_checks{0}, domain_checks{0};
  std::atomic<bool> down{false};
  std::string last_service_token;

 private:
  static std::string Token(const http::Request& r) {
    auto at = r.body.find("\"token\":\"");
    if (at == std::string::npos) return "";
    at += 9;
    return r.body.substr(at, r.body.find('"', at) - at);
  }
  http::Router Routes() {
    http::Router r;
    r.POST("/api/v1/auth/introspect", [this](http::ResponseWriter& w, http::Request& req) {
      ++domain_checks;
      if (down) return w.WriteHeader(503);
      std::string t = Token(req);
      w.Header().Set("Content-Type", "application/json");
      if (t.starts_with("domain-")) {
        (void)w.Write(R"({"resultObject":{"active":true,"DomainID":)" + t.substr(7) + "}}");
      } else if (t.starts_with("user-")) {
        (void)w.Write(R"({"resultObject":{"active":true,"UserID":)" + t.substr(5) + "}}");  // no domain
      } else {
        w.WriteHeader(401);
        (void)w.Write(R"({"result":"Error"})");
      }
    });
    r.POST("/api/v1/auth/introspect-user-token", [this](http::ResponseWriter& w, http::Request& req) {
      ++user_checks;
      if (down) return w.WriteHeader(503);
      std::string t = Token(req);
      w.Header().Set("Content-Type", "application/json");
      if (t.starts_with("user-")) {
        (void)w.Write(R"({"status":1,"tokenType":"accessToken","accessData":{"authData":{"userId":)" + t.substr(5) +
                      R"(,"userName":"u"}}})");
      } else if (t.starts_with("refresh-")) {
        (void)w.Write(R"({"status":1,"tokenType":"refreshToken","accessData":{"authData":{"userId":)" + t.substr(8) +
                      R"(,"userName":"u"}}})");
      } else if (t == "nobody") {
        (void)w.Write(R"({"status":1,"tokenType":"accessToken","accessData":{"authData":{"userId":0}}})");
      } else {
        (void)w.Write(R"({"status":0,"error":"bad token"})");
      }
    });
    r.GET("/zc/v1/users/domains/permissions", [this](http::ResponseWriter& w, http::Request& req) {
      std::lock_guard lk(mu_);
      last_service_token = std::string(req.header.Get("X-Service-Token"));
      int64_t user = std::stoll(std::string(req.Query().Get("userId")));
      w.Header().Set("Content-Type", "application/json");
      auto it = domains_.find(user);
      (void)w.Write(it == domains_.end() ? "null" : it->second);
    });
    return r;
  }
  std::mutex mu_;
  std::map<int64_t, std::string> domains_;
  ::zc::testing::LoopbackServer server_;
};

inline log::Logger Quiet() { return log::Logger(log::StderrSink(), log::Level::Error); }

// The tunnel server with the site behind its agents, and the service over it all.
struct World {
  zt::StandInBackend tunnel_backend;
  AgentSite site;
  StandInCloud cloud;
  zc::testing::TempDatabase db{store::Migrations("")};
  int internal_port = zc::testing::FreeLoopbackPort();
  std::unique_ptr<zt::Tunnel> tunnel;
  std::vector<std::unique_ptr<NodeProxy>> proxies;
  std::vector<std::unique_ptr<zt::FakeAgent>> agents;
  std::shared_ptr<service::QueueImpl> queue;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<service::Service> svc;
  std::shared_ptr<service::CircuitBreaker> breaker;
  std::shared_ptr<appcontext::AppContext> ctx = appcontext::NewAppContext(Context(), Quiet());
  service::Deps deps;

  // The queue on the nats-server at nats_url (the process's own when empty), the store on the
  // database at db_url (a fresh one of the loopback server when empty).
  explicit World(std::chrono::milliseconds sync_limit = 10s, const std::string& nats_url = "",
                 const std::string& db_url = "") {
    tunnel = std::make_unique<zt::Tunnel>(tunnel_backend.Addr(), zrp::server::NewConnStore(nullptr), nullptr,
                                          log::Level::Error, internal_port);
    auto st = store::Store::InitPostgresStore({.DBURL = db_url.empty() ? db.URL() : db_url}, Quiet());
    EXPECT_TRUE(st) << st.error().Message();
    store = *st;
    EXPECT_FALSE(store->ApplyMigrations());
    config::Config cfg;
    cfg.JetStreamUrls = {nats_url.empty() ? zc::testing::OwnNatsURL() : nats_url};
    auto q = service::NewQueue(Quiet(), "cs-test", cfg);
    EXPECT_TRUE(q) << q.error().Message();
    queue = *q;
    breaker = std::make_shared<service::CircuitBreaker>(service::CircuitBreaker::Settings{}, Quiet());
    service::Deps& d = deps;
    d.cfg = cfg;
    d.logger = Quiet();
    d.queue = queue;
    d.backend = service::NewBackendClient(cloud.Addr(), std::string(40, 't'));
    d.zrp = service::NewZRPServiceClient(
        std::make_shared<zc::zrp::registry::ConnServiceHTTPClient>("127.0.0.1:" + std::to_string(tunnel->InternalPort())));
    d.store = store;
    d.retrier = retrier::NewNonBlockingRetrierForKey("ConfigSyncRetrier", retrier::NewLocalKeyStore(20min));
    d.breaker = breaker;
    d.sync_limit = sync_limit;
    svc = std::make_shared<service::Service>(d);
  }

  // An answer the site still holds ends before the agents go: each waits for its streams.
  ~World() { site.ReleaseStalled(); }

  // The service made again over a client of the agents that wraps the real one.
  void WrapAgents(const std::function<std::shared_ptr<service::ZRPService>(std::shared_ptr<service::ZRPService>)>& wrap) {
    deps.zrp = wrap(deps.zrp);
    svc = std::make_shared<service::Service>(deps);
  }

  // An agent of the domain's node, with the capabilities given (a JSON list).
  void Connect(int64_t domain, const std::string& node, const std::string& caps) {
    proxies.push_back(std::make_unique<NodeProxy>(site.Port(), node));
    const std::string id = std::to_string(domain);
    agents.push_back(std::make_unique<zt::FakeAgent>(
        tunnel->AgentPort(), zt::FakeAgentOptions{.domain_info = zt::DomainInfoJSON(id, "good-" + id, node, "1.0.0", caps),
                                                  .site_port = proxies.back()->Port()}));
    EXPECT_TRUE(agents.back()->WaitMessage("Agent connected with key " + id + "_"));
  }

  int64_t Count(const std::string& sql) {
    return *pg::Runner(*store->Pool(), Context()).Get<int64_t>(pg::Statement::Dynamic(sql));
  }
};

inline const std::string kAllCaps =
    R"(["agent.cap.node.list.cameras","agent.cap.list.cameras","agent.cap.list.nodes","agent.cap.list.groups"])";

// A reader of one queue subject on the process's own nats-server.
class Subject {
 public:
  explicit Subject(std::string_view subject) {
    queue::NewQueueParams p;
    p.ServiceName = "cs-reader";
    p.Logger = Quiet();
    p.JetStreamURLs = {zc::testing::OwnNatsURL()};
    auto q = queue::NewQueueV2(p);
    EXPECT_TRUE(q) << q.error().Message();
    q_ = std::move(*q);
    queue::model::ListenEventParams lp;
    Error err = q_->ListenEvent(Context(), subject, &lp, [this](const Context&, std::string_view e) {
      std::lock_guard lk(mu_);
      seen_.emplace_back(e);
      return Error();
    });
    EXPECT_FALSE(err) << err.Message();
  }
  ~Subject() { q_->StopListening(); }
  // Waits until n messages came (10 s at most) and gives them.
  std::vector<std::string> Wait(size_t n, std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lk(mu_);
        if (seen_.size() >= n) return seen_;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  std::unique_ptr<queue::Queue> q_;
  std::mutex mu_;
  std::vector<std::string> seen_;
};

}  // namespace zc::configsync::testing
