// A stand-in of a domain's VMS web server on loopback (the VMS is a product of others and cannot
// run here): each request is recorded and answered by the test's function, and the cloud's
// connection info that points at it.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/http/http.h"
#include "data/query/clients.h"
#include "support/http_server.h"
#include "support/system.h"

namespace zc::data::client::testing {

struct Seen {
  std::string method, target, authorization, token_type, content_type, body;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string location;
};

class VMSWebServer {
 public:
  using Answer = std::function<Reply(const Seen&)>;
  explicit VMSWebServer(Answer answer) : answer_(std::move(answer)), server_(http::Threaded([this](auto& w, auto& r) {
                                                                             Serve(w, r);
                                                                           })) {}
  // The web server's address as the cloud writes it: scheme-relative, under a path prefix.
  std::string CloudURL() const { return "//127.0.0.1:" + std::to_string(server_.port()) + "/web/"; }
  std::vector<Seen> Seen_() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return seen_.size();
  }
  int MaxInFlight() const { return max_in_flight_; }
  std::chrono::milliseconds delay{0};
  // When set, each request is held until this many have been in flight at once (or, should they
  // never be, for a minute), before its delay: a client's parallelism shows however late a loaded
  // machine starts its workers.
  int gather = 0;

 private:
  void Serve(http::ResponseWriter& w, http::Request& r) {
    Seen s{r.method, r.target, std::string(r.header.Get("Authorization")), std::string(r.header.Get("X-Token-Type")),
           std::string(r.header.Get("Content-Type")), r.body};
    {
      std::lock_guard lock(mu_);
      seen_.push_back(s);
    }
    {
      std::unique_lock lock(mu_);
      max_in_flight_ = std::max(max_in_flight_.load(), ++in_flight_);
      if (max_in_flight_ >= gather) {
        gathered_.notify_all();
      } else {
        gathered_.wait_for(lock, std::chrono::minutes(1), [&] { return max_in_flight_ >= gather; });
      }
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    Reply reply = answer_(s);
    {
      std::lock_guard lock(mu_);
      --in_flight_;
    }
    if (!reply.location.empty()) w.Header().Set("Location", reply.location);
    w.WriteHeader(reply.status);
    (void)w.Write(reply.body);
  }

  Answer answer_;
  std::mutex mu_;
  std::condition_variable gathered_;
  std::vector<Seen> seen_;
  std::atomic<int> in_flight_{0}, max_in_flight_{0};
  zc::testing::LoopbackServer server_;
};

// A web server that misbehaves below HTTP: each request is read (its head and announced body)
// and answered with the test's bytes as they are; then repeat, when set, is written again and
// again until the client goes away; then the connection is closed, or, with hold, kept open
// without another byte until the server ends.
class RawVMSWebServer {
 public:
  struct Behaviour {
    std::string bytes;
    std::string repeat;
    bool hold = false;
  };
  explicit RawVMSWebServer(Behaviour b) : b_(std::move(b)) {
    auto [fd, port] = zc::testing::ListenLoopback();
    fd_ = fd;
    port_ = port;
    accept_ = std::thread([this] { Accept(); });
  }
  ~RawVMSWebServer() {
    {
      std::lock_guard lock(mu_);
      ending_ = true;
    }
    ended_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    accept_.join();
    for (auto& t : conns_) t.join();
  }
  std::string CloudURL() const { return "//127.0.0.1:" + std::to_string(port_) + "/web/"; }
  int Requests() const { return requests_; }

 private:
  void Accept() {
    while (true) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::lock_guard lock(mu_);
      if (ending_) {
        ::close(c);
        return;
      }
      conns_.emplace_back([this, c] { Serve(c); });
    }
  }
  void Serve(int c) {
    std::string in;
    char buf[4096];
    size_t head_end = std::string::npos;
    while (head_end == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      head_end = in.find("\r\n\r\n");
    }
    if (head_end != std::string::npos) {
      ++requests_;
      auto lower = in.substr(0, head_end);
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      size_t want = 0;
      if (auto at = lower.find("content-length:"); at != std::string::npos) want = std::stoul(lower.substr(at + 15));
      while (in.size() < head_end + 4 + want) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
      }
      if (SendAll(c, b_.bytes) && !b_.repeat.empty()) {
        while (SendAll(c, b_.repeat)) {
        }
      }
      if (b_.hold) {
        std::unique_lock lock(mu_);
        ended_.wait(lock, [&] { return ending_; });
      }
    }
    ::close(c);
  }
  static bool SendAll(int c, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  Behaviour b_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::mutex mu_;
  std::condition_variable ended_;
  bool ending_ = false;
  std::thread accept_;
  std::vector<std::thread> conns_;
};

// The cloud's connection info: each domain listed points at its web server (both URLs), or at
// what the test sets; the lookups are counted.
class ConnInfo final : public query::ZarnexNetClient {
 public:
  std::function<Result<std::vector<query::DomainInfo>>(int64_t)> answer;
  std::atomic<int> lookups{0};

  Result<std::vector<query::DomainInfo>> GetDomainConnInfo(const std::vector<int64_t>& domains) override {
    ++lookups;
    return answer(domains.at(0));
  }
  Result<std::vector<query::Domain>> GetDomains(std::string_view, int64_t) override { return None<std::vector<query::Domain>>(); }
  Result<std::vector<query::Domain>> GetDomainsByUserID(int64_t) override { return None<std::vector<query::Domain>>(); }
  Result<std::vector<query::DetectorItemList>> GetFacesLists(std::string_view) override { return None<Lists>(); }
  Result<std::vector<query::DetectorItemList>> GetFacesListsByUserID(int64_t) override { return None<Lists>(); }
  Result<std::vector<query::FacePreview>> GetFacesPreviews(const std::vector<std::string>&) override {
    return None<std::vector<query::FacePreview>>();
  }
  Result<std::vector<query::DetectorItemList>> GetLPRLists(std::string_view, std::optional<int64_t>,
                                                           std::optional<int64_t>) override {
    return None<Lists>();
  }
  Result<std::vector<query::DetectorItemList>> GetLPRListsByUserID(int64_t, std::optional<int64_t>,
                                                                   std::optional<int64_t>) override {
    return None<Lists>();
  }
  Result<std::vector<query::NumberInfo>> GetLprNumberInfo(const std::vector<std::string>&) override {
    return None<std::vector<query::NumberInfo>>();
  }

 private:
  using Lists = std::vector<query::DetectorItemList>;
  template <class T>
  static Result<T> None() {
    return Fail(NewError("not asked of the cloud here"));
  }
};

}  // namespace zc::data::client::testing
