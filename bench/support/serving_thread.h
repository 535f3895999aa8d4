// A server of the HTTP frame on 127.0.0.1 with a free port, serving on its own thread until it is
// destroyed, for the loopback benchmarks; and a log sink that drops every line.
#pragma once

#include <memory>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#include "common/http/router.h"
#include "common/http/server.h"
#include "common/log.h"

namespace zc::bench {

struct NullSink : log::Sink {
  void Write(std::string_view) override {}
};

class ServingThread {
 public:
  // The router must outlive the server.
  explicit ServingThread(const http::Router& router, http::ServerOptions opt = {}) {
    opt.addr = "127.0.0.1:0";
    server_ = std::make_unique<http::Server>(router, std::move(opt));
    if (auto err = server_->Listen(); err) throw std::runtime_error(err.Message());
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~ServingThread() {
    server_->Close();
    thread_.join();
  }
  ServingThread(const ServingThread&) = delete;
  ServingThread& operator=(const ServingThread&) = delete;

  uint16_t port() const { return server_->Port(); }

 private:
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

}  // namespace zc::bench
