// A stand-in of a domain's VMS web server on loopback (the VMS is a product of others and cannot
// run here): each request is recorded and answered by the test's function, and the cloud's
// connection info that points at it.
#pragma once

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
