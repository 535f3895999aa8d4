// A stand-in for a site's agent on loopback: it dials the tunnel server's agent port, sends its
// hello and protocol word, and accepts the streams the server opens, speaking our multiplexers as
// the accepting side. It answers the agent's own paths (domain information, messages) and pipes
// every other stream, bytes as they are, to a server of the site.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cloud/util/connmuxer/connmuxer.h"
#include "common/netconn/netconn.h"
#include "support/system.h"

namespace zc::zrp::testing {

namespace nc = zc::netconn;

inline std::string DomainInfoJSON(std::string domain, std::string token, std::string node = "node-1",
                                  std::string version = "1.0.0", std::string caps = "[]") {
  return fmt::format(
      R"({{"domain_id":"{}","version":"{}","sign_token":"{}","vms_info":{{"version":{{"company_name":"Tolvane",)"
      R"("product_name":"ZarnexNext","version":"4.5.0.0","revision_number":"1"}},"currentNode":{{"name":"{}"}}}},)"
      R"("private_url_prefixes":["webclient"],"version_protocol":"2","device_type":"vms/on-site",)"
      R"("agent_version":{{"version":"7.1"}},"capabilities":{{"vms_caps":{}}}}})",
      domain, version, token, node, caps);
}

struct FakeAgentOptions {
  std::string protocol = "yamux";  // empty: no protocol word
  std::string domain_info;         // the JSON answer of the domain-info request
  int site_port = 0;               // where other streams go
  std::string hello = "zrp-agent-hello!!";  // 17 bytes
  // Takes a users' stream instead of piping it, given its request's head (and what came after
  // it): true when it has (a site's agent that misbehaves). Runs on the stream's own thread.
  std::function<bool(const nc::ConnPtr& stream, const std::string& head)> take;
};

class FakeAgent {
 public:
  FakeAgent(int agent_port, FakeAgentOptions o) : FakeAgent(Dial(agent_port), std::move(o)) {}
  // Over a connection the server side takes as accepted.
  FakeAgent(nc::ConnPtr conn, FakeAgentOptions o) : o_(std::move(o)) {
    if (!conn) return;
    raw_ = std::move(conn);
    if (!o_.hello.empty() && raw_->Write(o_.hello)) return;
    if (!o_.protocol.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (raw_->Write(o_.protocol)) return;
    }
    auto mux = connmuxer::GetMuxer(raw_, o_.protocol.empty() ? "yamux" : o_.protocol, false);
    if (!mux) return;
    mux_ = *mux;
    accept_ = std::thread([this] { Accept(); });
  }
  ~FakeAgent() {
    Kill();
    if (accept_.joinable()) accept_.join();
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return running_ == 0; });
  }

  // A site's agent dials again while nothing listens: a tunnel server started beside a back end
  // binds its ports on a task of its own, maybe after the back end already answers. A refusal
  // that lasts 20 s is taken as it is.
  static std::shared_ptr<nc::TCPConn> Dial(int port) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      auto c = nc::DialTCP("127.0.0.1", port);
      if (c || std::chrono::steady_clock::now() >= until) return c ? *c : nullptr;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  bool WaitMessage(const std::string& part, std::chrono::milliseconds limit = ::zc::testing::kPatience) {
    return WaitMessage([&](const std::string& m) { return m.find(part) != std::string::npos; }, limit);
  }

  // Ends the tunnel at once (the agent vanishes).
  void Kill() {
    if (mux_) mux_->Close();
    if (raw_) raw_->Close();
  }
  const connmuxer::MuxerPtr& Mux() const { return mux_; }
  const nc::ConnPtr& Raw() const { return raw_; }

  // Waits for a message of the tunnel server that satisfies pred.
  bool WaitMessage(const std::function<bool(const std::string&)>& pred,
                   std::chrono::milliseconds limit = ::zc::testing::kPatience) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      for (const auto& m : messages_) {
        if (pred(m)) return true;
      }
      return false;
    });
  }
  std::vector<std::string> Messages() {
    std::lock_guard lk(mu_);
    return messages_;
  }
  // The connection key the server greeted with ("" before).
  std::string Key() {
    std::lock_guard lk(mu_);
    for (const auto& m : messages_) {
      auto p = m.find("Agent connected with key ");
      if (p != std::string::npos) return m.substr(p + 25, m.find('"', p + 25) - p - 25);
    }
    return "";
  }
  int StreamsSeen() const { return streams_.load(); }
  // Bytes of the site's piped into the tunnel so far.
  size_t PipedFromSite() const { return piped_.load(); }
  // Returns once the tunnel server has read every frame the agent wrote before: it reads them in
  // order, so a stream the agent opens now reaches it after them, and it refuses that stream (a
  // reset over yamux, an end over smux) once it has.
  bool Flush() {
    if (!mux_) return false;
    auto st = mux_->Open();
    if (!st) return false;
    char b[64];
    for (;;) {
      auto n = (*st)->Read(b, sizeof b);
      if (!n || *n == 0) break;
    }
    (*st)->Close();
    return true;
  }

 private:
  void Accept() {
    for (;;) {
      auto st = mux_->Accept();
      if (!st) return;
      ++streams_;
      {
        std::lock_guard lk(mu_);
        ++running_;
      }
      std::thread([this, st = *st] {
        Serve(st);
        std::lock_guard lk(mu_);
        --running_;
        cv_.notify_all();
      }).detach();
    }
  }

  void Serve(nc::ConnPtr st) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto n = st->Read(buf, sizeof buf);
      if (!n || *n == 0) return (void)st->Close();
      head.append(buf, *n);
      if (head.size() > 1 << 20) return (void)st->Close();
    }
    if (head.starts_with("GET /_zarnexcloud/domainInfo ")) {
      (void)st->Write(fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                                  o_.domain_info.size(), o_.domain_info));
      return (void)st->Close();
    }
    if (head.starts_with("POST /_zarnexcloud/agentMessage ")) {
      size_t end = head.find("\r\n\r\n") + 4;
      size_t cl = 0;
      auto p = head.find("Content-Length: ");
      if (p != std::string::npos) cl = std::stoul(head.substr(p + 16));
      std::string body = head.substr(end);
      while (body.size() < cl) {
        auto n = st->Read(buf, sizeof buf);
        if (!n || *n == 0) break;
        body.append(buf, *n);
      }
      {
        std::lock_guard lk(mu_);
        messages_.push_back(body);
      }
      cv_.notify_all();
      (void)st->Write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
      return (void)st->Close();
    }
    if (o_.take && o_.take(st, head)) return;
    auto site = nc::DialTCP("127.0.0.1", o_.site_port);
    if (!site) return (void)st->Close();
    nc::ConnPtr s = *site;
    if (s->Write(head)) return (void)st->Close();
    std::thread up([st, s] {
      char b[32 * 1024];
      for (;;) {
        auto n = st->Read(b, sizeof b);
        if (!n || *n == 0 || s->Write(std::string_view(b, *n))) break;
      }
      static_cast<nc::TCPConn*>(s.get())->CloseWrite();
    });
    char b[32 * 1024];
    for (;;) {
      auto n = s->Read(b, sizeof b);
      if (!n || *n == 0 || st->Write(std::string_view(b, *n))) break;
      piped_ += *n;
    }
    st->Close();
    s->Close();
    up.join();
  }

  FakeAgentOptions o_;
  nc::ConnPtr raw_;
  connmuxer::MuxerPtr mux_;
  std::thread accept_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> messages_;
  int running_ = 0;
  std::atomic<int> streams_{0};
  std::atomic<size_t> piped_{0};
};

}  // namespace zc::zrp::testing
