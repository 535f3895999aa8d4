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
  // A router's routes, each run inline or on the handler pool as registered.
  explicit LoopbackServer(const http::Router& router, http::ServerOptions opt = {}) {
    Start(std::make_unique<http::Server>(router, Options(std::move(opt))));
  }
  explicit LoopbackServer(http::RouteHandler h, http::ServerOptions opt = {}) {
    Start(std::make_unique<http::Server>(std::move(h), Options(std::move(opt))));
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
  static http::ServerOptions Options(http::ServerOptions opt) {
    opt.addr = "127.0.0.1:0";
    opt.error_log = log::Logger(std::make_shared<NullSink>(), log::Level::Debug);
    return opt;
  }
  void Start(std::unique_ptr<http::Server> server) {
    server_ = std::move(server);
    auto err = server_->Listen();
    EXPECT_FALSE(err) << err.Message();
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

}  // namespace zc::testing
