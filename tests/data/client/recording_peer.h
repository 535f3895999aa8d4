// A loopback peer for the clients' tests: it answers each of its routes with a fixed body, or every
// request with the status the test sets, and records what each request sent.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "common/http/router.h"
#include "support/http_server.h"

namespace zc::data::client::testing {

struct Route {
  std::string method, pattern, body;
};

class RecordingPeer {
 public:
  // headers: the request header fields recorded, in this order.
  RecordingPeer(std::vector<Route> routes, std::vector<std::string> headers, std::string failure_body = "")
      : headers_(std::move(headers)), failure_body_(std::move(failure_body)), server_(Routes(routes)) {}
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  // "METHOD target|<header>|...|<body>" of every request, in order.
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Answers every request with this status from now on (200: the routes' bodies again).
  void Fail(int status) { status_ = status; }

 private:
  http::Router Routes(const std::vector<Route>& routes) {
    http::Router r;
    for (const auto& route : routes) {
      r.Handle(route.method, route.pattern, [this, body = route.body](http::ResponseWriter& w, http::Request& req) {
        std::string seen = req.method + " " + req.target;
        for (const auto& h : headers_) seen += "|" + std::string(req.header.Get(h));
        {
          std::lock_guard lock(mu_);
          seen_.push_back(seen + "|" + req.body);
        }
        if (status_ != 200) {
          w.WriteHeader(status_);
          if (!failure_body_.empty()) (void)w.Write(failure_body_);
          return;
        }
        w.Header().Set("Content-Type", "application/json");
        (void)w.Write(body);
      });
    }
    return r;
  }

  const std::vector<std::string> headers_;
  const std::string failure_body_;
  std::mutex mu_;
  std::vector<std::string> seen_;
  std::atomic<int> status_{200};
  zc::testing::LoopbackServer server_;
};

}  // namespace zc::data::client::testing
