// A server of the HTTP frame on 127.0.0.1 with a free port, serving on its own thread, and a
// request builder for the raw loopback client of common/http/test_client.h.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/http/server.h"
#include "common/http/test_client.h"

namespace zc::testing {

class LoopbackServer {
 public:
  explicit LoopbackServer(http::Handler h, http::ServerOptions opt = {}) {
    opt.addr = "127.0.0.1:0";
    opt.error_log = log::Logger(std::make_shared<NullSink>(), log::Level::Debug);
    server_ = std::make_unique<http::Server>(std::move(h), std::move(opt));
    auto err = server_->Listen();
    EXPECT_FALSE(err) << err.Message();
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~LoopbackServer() {
    server_->Close();
    if (thread_.joinable()) thread_.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t port() const { return server_->Port(); }

  // One request on a fresh connection; headers are "Name: value\r\n" lines.
  http::testing::Response Do(std::string_view method, std::string_view target, std::string_view headers = "",
                             std::string_view body = "") const {
    std::string raw = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n" +
                      std::string(headers);
    if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    raw += "Connection: close\r\n\r\n";
    raw += body;
    return http::testing::RoundTrip(port(), raw, method == "HEAD");
  }

 private:
  struct NullSink : log::Sink {
    void Write(std::string_view) override {}
  };
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

}  // namespace zc::testing
