// The tunnel server under test with what stands around it: a stand-in for the back end's
// service-to-service routes (the back end's side of these routes is not part of this build), a
// site server behind the agents (HTTP, WebSocket echo, raw RTSP echo) and users' tokens.
#pragma once

#include <algorithm>
#include <deque>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cloud/zarnexrp/server/server.h"
#include "cloud/zarnexrp/util/websocket.h"
#include "common/http/router.h"
#include "common/http/test_client.h"
#include "common/redis/client.h"
#include "common/jwt/jwt.h"
#include "common/netconn/netconn.h"
#include "fake_agent.h"
#include "support/http_server.h"
#include "support/muxpeer.h"
#include "support/servers.h"

namespace zc::zrp::testing {

using namespace std::chrono_literals;

// An unsigned user token of the given kind ("accessToken", "device", ...).
inline std::string Token(int64_t user, std::string type, int64_t exp = 0, int64_t domain = 0) {
  std::string payload = fmt::format(R"({{"UserID":{},"Type":"{}","DomainID":{})", user, type, domain);
  if (exp != 0) payload += fmt::format(R"(,"exp":{})", exp);
  payload += "}";
  return jwt::Base64URLEncode(R"({"alg":"HS256","typ":"JWT"})") + "." + jwt::Base64URLEncode(payload) + ".sig";
}

// The back end's routes that the tunnel server calls.
class StandInBackend {
 public:
  StandInBackend() : server_(Routes()) {}
  int Port() const { return server_.port(); }
  std::string Addr() const { return fmt::format("127.0.0.1:{}", Port()); }
  // The rights answer (JSON) of a user token in every domain, or in the one domain given (the
  // token is refused in the others).
  void SetRights(const std::string& token, std::string json, const std::string& domain = "") {
    std::lock_guard lk(mu_);
    rights_[domain.empty() ? token : token + "@" + domain] = std::move(json);
  }
  // The status the access answers of a user token come with from now on, with the back end's
  // error envelope (0: its rights, as SetRights gave them).
  void SetUserDomainStatus(const std::string& token, int status) {
    std::lock_guard lk(mu_);
    statuses_[token] = status;
  }
  // Holds the answers on a user's access to a domain from now on: each reads the rights as they
  // are when it comes, then waits for ReleaseUserDomainAnswers before it is sent.
  void HoldUserDomainAnswers() {
    std::lock_guard lk(mu_);
    hold_ = true;
  }
  void ReleaseUserDomainAnswers() {
    {
      std::lock_guard lk(mu_);
      hold_ = false;
    }
    held_.notify_all();
  }
  std::atomic<int> validations{0}, user_domain_requests{0}, tokenize_requests{0};
  // The VMS token that the domain's access answer gives a caller with the user token.
  static std::string VMSTokenOf(const std::string& token) {
    return fmt::format("vms-int-{:x}", std::hash<std::string>{}(token));
  }

 private:
  http::Router Routes() {
    http::Router r;
    r.POST("/zc/v1/zrp/domainLocations", [this](http::ResponseWriter& w, http::Request& req) {
      ++validations;
      std::string domain(req.header.Get("X-ZarnexReroz-DomainId"));
      bool good = req.body.find("\"signToken\":\"good-" + domain + "\"") != std::string::npos;
      std::string node = req.body.find("\"nodeName\":\"node-2\"") != std::string::npos ? "1" : "0";
      w.Header().Set("Content-Type", "application/json");
      (void)w.Write(fmt::format(R"({{"resultObject":{{"key":"{}_{}","deviceType":0,"auth_error":"{}"}}}})", domain, node,
                                good ? "" : "sign.token.invalid"));
    });
    r.GET("/zc/v1/zrp/domains/:id", [this](http::ResponseWriter& w, http::Request& req) {
      ++user_domain_requests;
      std::string token(req.header.Get("Authorization"));
      if (token.starts_with("Bearer ")) token.erase(0, 7);
      std::unique_lock lk(mu_);
      if (auto st = statuses_.find(token); st != statuses_.end() && st->second != 0) {
        w.Header().Set("Content-Type", "application/json");
        w.WriteHeader(st->second);
        (void)w.Write(R"({"key":"error.database","description":"the database failed"})");
        return;
      }
      auto it = rights_.find(token + "@" + std::string(req.PathParam("id")));
      if (it == rights_.end()) it = rights_.find(token);
      if (it == rights_.end()) {
        w.WriteHeader(401);
        (void)w.Write("bad token");
        return;
      }
      const std::string rights = it->second;
      held_.wait(lk, [&] { return !hold_; });
      lk.unlock();
      w.Header().Set("Content-Type", "application/json");
      (void)w.Write(rights);
    });
    // The domain's VMS access: "vms-token-int" for the back end's own calls, and one token of
    // each caller's own (VMSTokenOf) for a call with a user's token.
    r.GET("/zc/v1/zrp/domain/:id", [this](http::ResponseWriter& w, http::Request& req) {
      ++tokenize_requests;
      std::string token(req.header.Get("Authorization"));
      const std::string vms = token.starts_with("Bearer ") ? VMSTokenOf(token.substr(7)) : "vms-token-int";
      w.Header().Set("Content-Type", "application/json");
      (void)w.Write(fmt::format(R"({{"domains":[{{"token":"{}"}}],"login":"admin","password":"pw"}})", vms));
    });
    r.POST("/api/v1/auth/introspect", [](http::ResponseWriter& w, http::Request& req) {
      w.Header().Set("Content-Type", "application/json");
      if (req.body.find("device-17") != std::string::npos) return (void)w.Write(R"({"resultObject":{"DomainID":17}})");
      w.WriteHeader(401);
    });
    return r;
  }

  std::mutex mu_;
  std::condition_variable held_;
  bool hold_ = false;
  std::map<std::string, std::string> rights_;
  std::map<std::string, int> statuses_;
  ::zc::testing::LoopbackServer server_;
};

// The byte at offset i of a site's /pattern/ answer: bytes lost, doubled or moved on their way
// show as bytes out of place.
inline char SitePattern(size_t i) { return static_cast<char>((i * 31 + 7) % 251); }

// A digest of a body (FNV-1a, 64 bits, in hex): what the site got against what was sent.
inline std::string BodyDigest(std::string_view body) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char ch : body) h = (h ^ ch) * 1099511628211ull;
  return fmt::format("{:016x}", h);
}

// What a site serves behind its agent: an echo of each request as text (a path ending in
// "/digest": the body's digest and size), a WebSocket echo and a raw echo for RTSP tunnelled over
// HTTP.
class Site {
 public:
  Site() : server_(http::Threaded([this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); })) {}
  int Port() const { return server_.port(); }
  std::atomic<int> requests{0};
  std::string LastHead() {
    std::lock_guard lk(mu_);
    return last_;
  }
  // The last request whose head starts with start ("GET ", "POST /api/..."), and how many came:
  // a back end that synchronises the site calls it on its own meanwhile.
  std::string LastHeadOf(std::string_view start) {
    std::lock_guard lk(mu_);
    for (auto it = heads_.rbegin(); it != heads_.rend(); ++it) {
      if (it->starts_with(start)) return *it;
    }
    return "";
  }
  int CountOf(std::string_view start) {
    std::lock_guard lk(mu_);
    return static_cast<int>(std::count_if(heads_.begin(), heads_.end(), [&](const std::string& h) { return h.starts_with(start); }));
  }
  // How long /slow waits.
  std::atomic<int> slow_ms{300};

 private:
  void Serve(http::ResponseWriter& w, http::Request& r) {
    ++requests;
    std::string head = r.method + " " + r.target + "\n";
    for (const auto& f : r.header.Fields()) head += f.name + ": " + f.value + "\n";
    {
      std::lock_guard lk(mu_);
      last_ = head;
      heads_.push_back(head);
      if (heads_.size() > 1024) heads_.pop_front();
    }
    if (!r.header.Get("x-sessioncookie").empty()) {
      auto h = http::AsHijacker(w)->Hijack();
      if (!h) return;
      std::string early = (*h)->TakeBuffered();
      auto c = std::make_shared<netconn::TCPConn>((*h)->Release());
      (void)c->Write("HTTP/1.1 200 OK\r\nContent-Type: application/x-rtsp-tunnelled\r\n\r\n" + head + "--\n" + early);
      char buf[4096];
      for (;;) {
        auto n = c->Read(buf, sizeof buf);
        if (!n || *n == 0 || c->Write(std::string_view(buf, *n))) break;
      }
      c->Close();
      return;
    }
    if (r.header.Get("Upgrade") == "websocket") {
      auto h = http::AsHijacker(w)->Hijack();
      if (!h) return;
      auto c = std::make_shared<netconn::TCPConn>((*h)->Release());
      http::Header extra;
      if (auto p = r.header.Get("Sec-Websocket-Protocol"); !p.empty()) extra.Set("Sec-Websocket-Protocol", p);
      auto ws = util::AcceptWebSocket(r, c, (*h)->TakeBuffered(), extra, 1 << 24);
      if (!ws) return;
      // On the paths whose frames the tunnel may share (those holding "ws") the site's own
      // message ends with the meta byte of an ordinary message, as an agent that shares frames
      // sends it; what it echoes carries the user's meta bytes.
      (void)(*ws)->WriteMessage(util::WSOpcode::Text, r.path.find("ws") != std::string::npos ? head + "\xF0" : head);
      for (;;) {
        auto m = (*ws)->ReadMessage();
        if (!m) break;
        if (m->data == "close-4000") {
          (void)(*ws)->WriteClose(4000, "bye");
          continue;
        }
        if ((*ws)->WriteMessage(m->type, m->data)) break;
      }
      (*ws)->Close();
      return;
    }
    if (r.path.ends_with("/slow")) std::this_thread::sleep_for(std::chrono::milliseconds(slow_ms.load()));
    if (r.path == "/status/503") {
      w.WriteHeader(503);
      return;
    }
    if (r.path == "/unauthorized") {
      w.Header().Add("WWW-Authenticate", "Basic realm=\"vms\"");
      w.Header().Set("Access-Control-Allow-Origin", "*");
      w.WriteHeader(401);
      return;
    }
    // n bytes: "x" each, or SitePattern's byte for each place.
    if (const bool pattern = r.path.starts_with("/pattern/"); pattern || r.path.starts_with("/bytes/")) {
      size_t n = std::stoul(r.path.substr(r.path.find('/', 1) + 1));
      w.Header().Set("Content-Length", std::to_string(n));
      std::string chunk(64 * 1024, 'x');
      for (size_t sent = 0; sent < n;) {
        size_t k = std::min(chunk.size(), n - sent);
        if (pattern) {
          for (size_t i = 0; i < k; ++i) chunk[i] = SitePattern(sent + i);
        }
        if (!w.Write(std::string_view(chunk.data(), k))) return;
        sent += k;
      }
      return;
    }
    w.Header().Set("Content-Type", "text/plain");
    if (r.path.ends_with("/digest")) {
      (void)w.Write("digest " + BodyDigest(r.body) + " " + std::to_string(r.body.size()));
      return;
    }
    (void)w.Write(head + "body " + std::to_string(r.body.size()));
  }

  std::mutex mu_;
  std::string last_;
  std::deque<std::string> heads_;  // the latest ones
  ::zc::testing::LoopbackServer server_;
};

// A tunnel server on free ports over the given registry, with a recording queue.
class RecordingQueue final : public server::QueueService {
 public:
  Error Disconnect() override { return {}; }
  Error OnDomainPolicyChanged(std::function<Error(const Context&, const server::PolicyChangeEvent&)> h) override {
    std::lock_guard lk(mu);
    handler = std::move(h);
    return {};
  }
  Error PublishDomainNodeWentOffline(const Context&, const model::DomainInfoMsg& m) override { return Add("node-offline", m); }
  Error PublishDomainNodeWentOnline(const Context&, const model::DomainInfoMsg& m) override { return Add("node-online", m); }
  Error PublishDomainWentOnline(const Context&, const model::DomainInfoMsg& m) override { return Add("domain-online", m); }
  std::vector<std::string> Events() {
    std::lock_guard lk(mu);
    return events;
  }
  bool WaitEvent(const std::string& e, std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto ev = Events();
      if (std::find(ev.begin(), ev.end(), e) != ev.end()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::mutex mu;
  std::vector<std::string> events;
  std::function<Error(const Context&, const server::PolicyChangeEvent&)> handler;

 private:
  Error Add(const std::string& kind, const model::DomainInfoMsg& m) {
    std::lock_guard lk(mu);
    events.push_back(kind + " " + m.DomainID + " " + model::VMSInfo::GetNodeName(m.VMSInfo.get()));
    return {};
  }
};

inline server::Config TestConfig(const std::string& backend_addr) {
  server::Config c;
  c.ZRPInstanceName = "zrp-test";
  c.ZRPPublicHost = "tunnel.example:443";
  c.ZarnexRerozAddr = backend_addr;
  c.ZRPInstanceS2SAddress = "127.0.0.1:0";
  c.DockerID = "zrp-host";
  return c;
}

// A site on a loopback port that serves each connection with serve, on a thread of its own, and
// counts the connections that came: a new one is a new stream of the tunnel.
class LoopbackSite {
 public:
  explicit LoopbackSite(std::function<void(const std::shared_ptr<netconn::TCPConn>&)> serve)
      : serve_(std::move(serve)) {
    auto l = netconn::Listener::Listen("127.0.0.1", 0);
    EXPECT_TRUE(l);
    listener_ = std::move(*l);
    thread_ = std::thread([this] {
      for (;;) {
        auto c = listener_->Accept();
        if (!c) return;
        ++connections;
        std::thread([this, c = *c] { serve_(c); }).detach();
      }
    });
  }
  ~LoopbackSite() {
    listener_->Close();
    thread_.join();
  }
  int Port() const { return listener_->Port(); }
  std::atomic<int> connections{0};

 private:
  std::function<void(const std::shared_ptr<netconn::TCPConn>&)> serve_;
  std::unique_ptr<netconn::Listener> listener_;
  std::thread thread_;
};

class Tunnel {
 public:
  // level: what the server's log keeps (Logs() gives its lines).
  // internal_port: the internal API's port (0: any free one; the connections then name no
  // address of it that the agent API client could call).
  explicit Tunnel(const std::string& backend_addr, server::ConnStorePtr store = server::NewConnStore(nullptr),
                  std::function<void(server::Config&)> edit = nullptr, log::Level level = log::Level::Error,
                  int internal_port = 0)
      : queue(std::make_shared<RecordingQueue>()), sink_(std::make_shared<LineSink>()) {
    server::ServerDeps d;
    d.cfg = TestConfig(backend_addr);
    if (internal_port != 0) d.cfg.ZRPInstanceS2SAddress = "127.0.0.1:" + std::to_string(internal_port);
    if (edit) edit(d.cfg);
    d.log = log::Logger(sink_, level);
    d.backend = server::NewBackendClientV1AndS2s(backend_addr);
    d.store = std::move(store);
    d.queue = queue;
    d.admission = *http::ServiceAdmission::New("", http::ServiceAdmission::LoopbackNetworks());
    srv = server::Server::NewCustom(std::move(d));
    srv->UpdateSendDomainWentOnlineMsgDelay(200ms);
    // The server reads an agent's protocol word as soon as it comes, 20 ms after the hello; the
    // wait for it must outlast a loaded machine's pause between the two (no test here leaves
    // the word out).
    srv->UpdateReadZrpProtocolDelay(5s);
    auto [c, cancel] = WithCancel(Context());
    cancel_ = cancel;
    run_ = std::thread([this, c = c, internal_port] { result = srv->Run(c, 0, internal_port, 0, 0); });
    for (int i = 0; i < 500 && !srv->Ready(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(srv->Ready());
  }
  ~Tunnel() {
    cancel_();
    run_.join();
  }
  int AgentPort() const { return srv->AgentPort(); }
  int PublicPort() const { return srv->PublicPort(); }
  int InternalPort() const { return srv->InternalPort(); }
  // Waits until the pool holds n connections.
  bool WaitPool(size_t n, std::chrono::milliseconds limit = ::zc::testing::kPatience) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (srv->Conns()->PoolSize() == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return srv->Conns()->PoolSize() == n;
  }

  // The lines of the server's log that contain every one of the parts.
  std::vector<std::string> Logs(const std::vector<std::string>& parts = {}) const {
    std::lock_guard lk(sink_->mu);
    std::vector<std::string> out;
    for (const auto& l : sink_->lines) {
      if (std::all_of(parts.begin(), parts.end(), [&](const auto& p) { return l.find(p) != std::string::npos; })) {
        out.push_back(l);
      }
    }
    return out;
  }

  // The lines of Logs(parts) once there are at least n of them, or those there are when patience
  // ends: a request's last lines are written after its answer has gone.
  std::vector<std::string> WaitLogs(const std::vector<std::string>& parts, size_t n = 1,
                                    std::chrono::milliseconds limit = ::zc::testing::kPatience) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    auto lines = Logs(parts);
    while (lines.size() < n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
      lines = Logs(parts);
    }
    return lines;
  }

  std::shared_ptr<RecordingQueue> queue;
  std::unique_ptr<server::Server> srv;
  Error result;

 private:
  // Keeps the last 20,000 lines.
  struct LineSink : log::Sink {
    void Write(std::string_view line) override {
      std::lock_guard lk(mu);
      if (lines.size() >= 20000) lines.pop_front();
      lines.emplace_back(line);
    }
    mutable std::mutex mu;
    std::deque<std::string> lines;
  };
  std::shared_ptr<LineSink> sink_;
  std::function<void()> cancel_;
  std::thread run_;
};

inline redis::ClientPtr Redis() {
  redis::InitParams p;
  p.Addr = ::zc::testing::RedisAddr();
  auto c = redis::InitRedisClient(Context(), p);
  EXPECT_TRUE(c) << c.error().Message();
  return *c;
}

// A domain id of this test process's own, so that test processes sharing Redis never meet.
inline int64_t FreshDomain() {
  static std::atomic<int64_t> next{900000000 + (static_cast<int64_t>(::getpid()) % 100000) * 1000};
  return next++;
}

inline http::testing::Response Get(int port, const std::string& target, const std::string& headers = "") {
  return http::testing::RoundTrip(static_cast<uint16_t>(port),
                                  "GET " + target + " HTTP/1.1\r\nHost: tunnel.example\r\n" + headers +
                                      "Connection: close\r\n\r\n");
}

inline std::string Rights(std::string perms, std::string type = "vms/on-site", std::string vms_token = "vms-token") {
  return fmt::format(
      R"({{"domain":{{"Domain":{{"type":"{}"}},"token":"{}","permissions":{}}},"login":"admin","password":"pw"}})", type,
      vms_token, perms);
}

// An agent connected and greeted, with a site behind it.
struct Connected {
  StandInBackend backend;
  Site site;
  std::unique_ptr<Tunnel> t;
  std::unique_ptr<FakeAgent> agent;
  std::string domain = std::to_string(FreshDomain());
  std::string key;
  explicit Connected(std::function<void(server::Config&)> edit = nullptr, std::string protocol = "yamux",
                     std::string caps = "[]", log::Level level = log::Level::Error) {
    t = std::make_unique<Tunnel>(backend.Addr(), server::NewConnStore(nullptr), edit, level);
    agent = std::make_unique<FakeAgent>(
        t->AgentPort(), FakeAgentOptions{.protocol = protocol,
                                         .domain_info = DomainInfoJSON(domain, "good-" + domain, "node-1", "1.0.0", caps),
                                         .site_port = site.Port()});
    EXPECT_TRUE(agent->WaitMessage("Agent connected with key"));
    key = agent->Key();
  }
  std::string Path(const std::string& rest) const { return "/zrp-test/" + key + rest; }
};

// One agent of a site (Go's or ours, over either multiplexer) connected to the tunnel, its streams
// going to the site's port; key is empty when it did not connect. agent_port: where it dials
// (0: the tunnel's agent port; a relay's port puts a network between).
struct SiteAgent {
  std::unique_ptr<::zc::testing::MuxPeer> peer;
  std::unique_ptr<FakeAgent> ours;
  std::string key;

  // go_args: more arguments of Go's agent (see tests/support/muxpeer/main.go).
  SiteAgent(Tunnel& t, const std::string& who, const std::string& proto, int64_t domain, int site_port,
            const std::vector<std::string>& go_args = {}, int agent_port = 0) {
    if (agent_port == 0) agent_port = t.AgentPort();
    if (who == "go") {
      std::vector<std::string> args{
          "-mode", "agent", "-proto", proto, "-connect", fmt::format("127.0.0.1:{}", agent_port), "-count", "1",
          "-domain", std::to_string(domain), "-domaininfo", DomainInfoJSON("{domain}", "{token}"), "-target",
          fmt::format("127.0.0.1:{}", site_port)};
      args.insert(args.end(), go_args.begin(), go_args.end());
      peer = std::make_unique<::zc::testing::MuxPeer>(std::move(args));
      // The greeting comes before "AGENTS 1" and names the connection's key.
      constexpr std::string_view kGreeting = "Agent connected with key ";
      std::string line;
      for (int i = 0; i < 20 && line.rfind("AGENTS", 0) != 0; ++i) {
        line = peer->ReadLine();
        if (auto p = line.find(kGreeting); p != std::string::npos && key.empty()) {
          p += kGreeting.size();
          key = line.substr(p, line.find('"', p) - p);
        }
      }
      EXPECT_EQ(line, "AGENTS 1");
      EXPECT_FALSE(key.empty());
    } else {
      const std::string d = std::to_string(domain);
      ours = std::make_unique<FakeAgent>(
          agent_port, FakeAgentOptions{.protocol = proto, .domain_info = DomainInfoJSON(d, "good-" + d), .site_port = site_port});
      EXPECT_TRUE(ours->WaitMessage("Agent connected with key"));
      key = ours->Key();
    }
  }
};

struct AgentKind {
  std::string who, proto;
};
inline const AgentKind kAgents[] = {{"ours", "yamux"}, {"ours", "smux"}, {"go", "yamux"}, {"go", "smux"}};

// The sites' connections: one slot per agent kind, each its own domain. A slot's agent is
// replaced by Replace: the new connection is made, its key published, then the old one goes,
// and its key is retired.
class Agents {
 public:
  // go_args: more arguments of Go's agents.
  Agents(Tunnel& t, int site_port, std::vector<std::string> go_args = {})
      : t_(t), site_port_(site_port), go_args_(std::move(go_args)) {
    for (const auto& k : kAgents) {
      slots_.push_back(Slot{k, FreshDomain(), nullptr, ""});
      slots_.back().agent = std::make_unique<SiteAgent>(t_, k.who, k.proto, slots_.back().domain, site_port_, go_args_);
    }
  }
  size_t Size() const { return slots_.size(); }
  std::string Key(size_t i) {
    std::lock_guard lk(mu_);
    return slots_[i].agent ? slots_[i].agent->key : slots_[i].gone;
  }
  bool Retired(const std::string& key) {
    std::lock_guard lk(mu_);
    return retired_.count(key) > 0;
  }
  std::string Kind(size_t i) const { return slots_[i].kind.who + " " + slots_[i].kind.proto; }
  // published (when given) runs once the new key is published and the old one retired, before
  // the old connection goes.
  void Replace(size_t i, const std::function<void()>& published = nullptr) {
    auto next = std::make_unique<SiteAgent>(t_, slots_[i].kind.who, slots_[i].kind.proto, slots_[i].domain, site_port_,
                                            go_args_);
    std::unique_ptr<SiteAgent> old;
    {
      std::lock_guard lk(mu_);
      retired_.insert(slots_[i].agent->key);
      old = std::move(slots_[i].agent);
      slots_[i].agent = std::move(next);
    }
    if (published) published();
    old.reset();  // the old connection ends while its requests may be under way
  }
  // The slot's agent dies first, its requests under way, and only then does a new one connect:
  // meanwhile the slot names the key that went.
  void Restart(size_t i) {
    std::unique_ptr<SiteAgent> old;
    {
      std::lock_guard lk(mu_);
      slots_[i].gone = slots_[i].agent->key;
      retired_.insert(slots_[i].gone);
      old = std::move(slots_[i].agent);
    }
    old.reset();
    auto next = std::make_unique<SiteAgent>(t_, slots_[i].kind.who, slots_[i].kind.proto, slots_[i].domain, site_port_,
                                            go_args_);
    std::lock_guard lk(mu_);
    slots_[i].agent = std::move(next);
  }
  // Each slot's key, and the retired ones.
  std::pair<std::vector<std::string>, std::vector<std::string>> Keys() {
    std::lock_guard lk(mu_);
    std::vector<std::string> live;
    for (const auto& s : slots_) live.push_back(s.agent ? s.agent->key : s.gone);
    return {live, std::vector<std::string>(retired_.begin(), retired_.end())};
  }

 private:
  struct Slot {
    AgentKind kind;
    int64_t domain;
    std::unique_ptr<SiteAgent> agent;
    std::string gone;  // the key of an agent restarting
  };
  Tunnel& t_;
  int site_port_;
  std::vector<std::string> go_args_;
  std::mutex mu_;
  std::vector<Slot> slots_;
  std::set<std::string> retired_;
};

// What a crowd of calls through the tunnel came to: answers of their own, failures that a
// replaced connection explains, calls their callers left or gave up, and what went wrong
// (another call's answer, a failure nothing explains).
struct CrowdTally {
  std::atomic<int> own{0}, explained{0}, left{0};
  std::mutex mu;
  std::vector<std::string> wrong;
  void Wrong(const std::string& what) {
    std::lock_guard lk(mu);
    wrong.push_back(what.substr(0, 400));
  }
  // Once the callers have ended: nothing went wrong, and at least `least` calls got their own answer.
  void Expect(int least) const {
    std::string all;
    for (const auto& w : wrong) all += w + "\n";
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong:\n" << all;
    EXPECT_GE(own.load(), least) << explained.load() << " failed with their connection";
  }
};

// Replaces the sites' agents in turn, one every `every`, for as long as any of the `running`
// callers goes on; returns how many were replaced.
inline int ReplaceAgentsWhile(Agents& agents, const std::atomic<int>& running, std::chrono::milliseconds every) {
  int replaced = 0;
  for (size_t i = 0; running.load() > 0; i = (i + 1) % agents.Size()) {
    std::this_thread::sleep_for(every);
    if (running.load() == 0) break;
    agents.Replace(i);
    ++replaced;
  }
  return replaced;
}

}  // namespace zc::zrp::testing
