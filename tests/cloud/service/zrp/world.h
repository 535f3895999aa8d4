// The tunnel-connection service against a real tunnel server on loopback: sites' agents (the
// tunnel server tests' stand-in agent) dial it, it keeps their connections in the registry on the
// test Redis and answers the service's questions on its internal API, and it carries the agent
// and bridge calls through the connections to a recording site.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cloud/model/appcontext/appcontext.h"
#include "cloud/service/event/event.h"
#include "cloud/service/zrp/service.h"
#include "cloud/zarnexrp/registry/conn_client.h"
#include "cloud/zarnexrp/server/connstore.h"
#include "cloud/zarnexrp/tunnel_fixture.h"
#include "cloud/zarnexrp/zrpagent/handlers/httpclient/bridge_client.h"
#include "support/system.h"

namespace zc::service::tunnel::testing {

using namespace std::chrono_literals;

// The site behind every agent: it answers each "METHOD path" from a table (404 otherwise), fails
// every call through the connections told to, and keeps what it saw.
class RecordingSite {
 public:
  struct Seen {
    std::string method, path, target, conn_key, body;
  };
  struct Answer {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::map<std::string, std::string> headers;
  };

  RecordingSite() : server_(http::Threaded([this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); })) {}
  int Port() const { return server_.port(); }

  void Set(const std::string& method_path, Answer a) {
    std::lock_guard lk(mu_);
    answers_[method_path] = std::move(a);
  }
  // Every call through the connection answers status.
  void FailThrough(const std::string& conn_key, int status) {
    std::lock_guard lk(mu_);
    failing_[conn_key] = status;
  }
  // Calls of the path wait this long before they answer.
  void Delay(const std::string& path, std::chrono::milliseconds d) {
    std::lock_guard lk(mu_);
    delays_[path] = d;
  }
  // What was seen of the paths that contain part.
  std::vector<Seen> Calls(const std::string& part = "") {
    std::lock_guard lk(mu_);
    std::vector<Seen> out;
    for (const auto& s : seen_) {
      if (s.path.find(part) != std::string::npos) out.push_back(s);
    }
    return out;
  }
  int MaxInFlight() const { return max_in_flight_.load(); }

 private:
  void Serve(http::ResponseWriter& w, http::Request& r) {
    Answer a;
    std::chrono::milliseconds delay{0};
    std::string key(r.header.Get("X-RerozClient-ConnKey"));
    if (key.empty()) key = r.header.Get("X-Reroz-Connkey");
    {
      std::lock_guard lk(mu_);
      seen_.push_back({r.method, r.path, r.target, key, r.body});
      auto it = answers_.find(r.method + " " + r.path);
      if (it == answers_.end()) {
        a = {.status = 404, .content_type = "text/plain", .body = "no route"};
      } else {
        a = it->second;
      }
      for (const auto& [k, status] : failing_) {
        if (k == key || r.target.find(k) != std::string::npos) a = {.status = status, .content_type = "text/plain", .body = "refused"};
      }
      if (auto d = delays_.find(r.path); d != delays_.end()) delay = d->second;
    }
    const int now = ++in_flight_;
    for (int m = max_in_flight_.load(); now > m && !max_in_flight_.compare_exchange_weak(m, now);) {
    }
    std::this_thread::sleep_for(delay);
    --in_flight_;
    if (!a.content_type.empty()) w.Header().Set("Content-Type", a.content_type);
    for (const auto& [k, v] : a.headers) w.Header().Set(k, v);
    w.WriteHeader(a.status);
    (void)w.Write(a.body);
  }

  std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::map<std::string, int> failing_;
  std::map<std::string, std::chrono::milliseconds> delays_;
  std::vector<Seen> seen_;
  std::atomic<int> in_flight_{0}, max_in_flight_{0};
  ::zc::testing::LoopbackServer server_;
};

// The lines a logger wrote.
struct LogLines : log::Sink {
  void Write(std::string_view line) override {
    std::lock_guard lk(mu);
    lines.emplace_back(line);
  }
  // The lines that hold every part.
  std::vector<std::string> With(const std::vector<std::string>& parts) {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (std::all_of(parts.begin(), parts.end(), [&](const auto& p) { return l.find(p) != std::string::npos; })) {
        out.push_back(l);
      }
    }
    return out;
  }
  bool Wait(const std::vector<std::string>& parts, std::chrono::milliseconds limit = 10s) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (!With(parts).empty()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// A new-connection request seen on the bus.
struct NewConnRequest {
  int64_t domain = 0;
  std::vector<std::string> keys;
};

class World {
 public:
  explicit World(Settings limits = {})
      : redis_(::zc::zrp::testing::Redis()),
        store(::zc::zrp::server::NewConnStore(redis_)),
        tunnel(backend.Addr(), store, nullptr, log::Level::Error, ::zc::testing::FreeLoopbackPort()),
        registry(std::make_shared<zc::zrp::registry::ConnServiceHTTPClient>(fmt::format("127.0.0.1:{}", tunnel.InternalPort()))),
        events(std::make_shared<event::Service>(std::make_shared<event::Bus>())) {
    EXPECT_FALSE(events->SubscribeDomainNeedCreateNewConn(
        [this](int64_t domain, const std::shared_ptr<const model::ConnsSet>& conns) {
          NewConnRequest r{.domain = domain};
          for (const auto& c : *conns) r.keys.push_back(c->ConnKey);
          std::lock_guard lk(mu_);
          requests_.push_back(std::move(r));
        }));
    service = std::make_unique<Service>(Service::Params{
        .Registry = registry,
        .Agents = std::make_shared<zrpagent::httpclient::Client>(false),
        .Bridges = std::make_shared<zrpagent::httpclient::BridgeClient>(),
        .Events = events,
        .CreateContext = [this](const Context& ctx) { return Ctx(ctx); },
        .Limits = limits});
    EXPECT_FALSE(service->StartSubServices());
  }
  ~World() {
    service.reset();
    agents_.clear();
  }

  // A request context on ctx whose logger writes into log.
  std::shared_ptr<model::DBContext> Ctx(const Context& ctx = Context()) {
    return appcontext::NewAppContext(ctx, log::Logger(log, log::Level::Debug));
  }

  // Connects one more agent of the domain on the node, in front of the site on site_port (0: the
  // world's site); its connection key.
  std::string Connect(int64_t domain, const std::string& node, const std::string& caps = "[]", int site_port = 0) {
    auto a = std::make_unique<::zc::zrp::testing::FakeAgent>(
        tunnel.AgentPort(),
        ::zc::zrp::testing::FakeAgentOptions{
            .domain_info = ::zc::zrp::testing::DomainInfoJSON(std::to_string(domain), fmt::format("good-{}", domain),
                                                              node, "1.0.0", caps),
            .site_port = site_port != 0 ? site_port : site.Port()});
    EXPECT_TRUE(a->WaitMessage("Agent connected with key")) << domain << " " << node;
    std::string key = a->Key();
    agents_.push_back(std::move(a));
    return key;
  }
  // Raises the connection's count of heavy requests n times.
  void Heavy(const std::string& key, int n) {
    for (int i = 0; i < n; ++i) EXPECT_FALSE(store->IncConnHighLoadedRequestsCounter(Context(), key));
  }

  // The new-connection requests announced on the bus for the domain, once there are at least n.
  std::vector<NewConnRequest> Requests(int64_t domain, size_t n = 0) {
    std::vector<NewConnRequest> out;
    for (auto until = std::chrono::steady_clock::now() + 5s;;) {
      out.clear();
      {
        std::lock_guard lk(mu_);
        for (const auto& r : requests_) {
          if (r.domain == domain) out.push_back(r);
        }
      }
      if (out.size() >= n || std::chrono::steady_clock::now() >= until) return out;
      std::this_thread::sleep_for(10ms);
    }
  }

  ::zc::zrp::testing::StandInBackend backend;
  RecordingSite site;
  std::shared_ptr<LogLines> log = std::make_shared<LogLines>();

 private:
  redis::ClientPtr redis_;

 public:
  ::zc::zrp::server::ConnStorePtr store;
  ::zc::zrp::testing::Tunnel tunnel;
  std::shared_ptr<zc::zrp::registry::ConnServiceHTTPClient> registry;
  std::shared_ptr<event::Service> events;
  std::unique_ptr<Service> service;

 private:
  std::mutex mu_;
  std::vector<NewConnRequest> requests_;
  std::vector<std::unique_ptr<::zc::zrp::testing::FakeAgent>> agents_;
};

inline model::Domain Domain(int64_t id) {
  model::Domain d;
  d.ID = id;
  return d;
}

}  // namespace zc::service::tunnel::testing
