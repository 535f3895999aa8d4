// A stand-in of the hosting manager's REST API on loopback (the hosting manager runs outside the
// system): it answers every request alike and records what it was asked.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/http/router.h"
#include "support/http_server.h"

namespace zc::service::s2s {

// What the hosting manager answers, and what it was asked.
class HostingManager {
 public:
  HostingManager()
      : server_(http::RouteHandler([this](http::ResponseWriter& w, http::Request& r) {
          std::lock_guard lk(mu_);
          // "<method> <target> X-Request-Id=<id>|- <content type>|- <body>"
          std::string line = r.method + " " + r.target;
          line += r.header.Has("X-Request-Id") ? " X-Request-Id=" + std::string(r.header.Get("X-Request-Id")) : " -";
          line += r.header.Has("Content-Type") ? " " + std::string(r.header.Get("Content-Type")) : " -";
          if (!r.body.empty()) line += " " + r.body;
          asked_.push_back(std::move(line));
          if (!type_.empty()) w.Header().Set("Content-Type", type_);
          w.WriteHeader(status_);
          (void)w.Write(body_);
        })) {}
  void Answer(int status, std::string body, std::string type = "application/json") {
    std::lock_guard lk(mu_);
    status_ = status;
    body_ = std::move(body);
    type_ = std::move(type);
  }
  std::vector<std::string> Asked() {
    std::lock_guard lk(mu_);
    return asked_;
  }
  std::string Addr() const { return fmt::format("127.0.0.1:{}", server_.port()); }

 private:
  std::mutex mu_;
  std::vector<std::string> asked_;
  int status_ = 200;
  std::string body_ = "[]", type_ = "application/json";
  ::zc::testing::LoopbackServer server_;
};

}  // namespace zc::service::s2s
