// The report exporter, a service outside the system, played by a loopback peer: POST
// /api/v1/zd-exporter/export answers the Base64 text of a small archive, or 500 for as many calls
// as it is told to fail first.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "common/crypto/encryption.h"
#include "common/http/router.h"
#include "support/http_server.h"

namespace zc::data::testing {

class FakeExporter {
 public:
  // The bytes of the archive it answers.
  static constexpr std::string_view kArchive = "PK\x03\x04 exported reports";

  FakeExporter() : server_(Router()) {}
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_.port()) + "/api/v1/zd-exporter"; }
  // The bodies asked for, failed calls included.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void FailFirst(int n) { fail_.store(n); }

 private:
  http::Router Router() {
    http::Router r;
    r.POST("/api/v1/zd-exporter/export", [this](http::ResponseWriter& w, http::Request& req) {
      {
        std::lock_guard lock(mu_);
        calls_.push_back(req.body);
      }
      if (fail_.fetch_sub(1) > 0) {
        w.WriteHeader(500);
        return;
      }
      w.Header().Set("Content-Type", "text/plain");
      (void)w.Write(encryption::Base64Encode(
          std::span(reinterpret_cast<const uint8_t*>(kArchive.data()), kArchive.size())));
    });
    return r;
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::atomic<int> fail_{0};
  zc::testing::LoopbackServer server_;
};

}  // namespace zc::data::testing
