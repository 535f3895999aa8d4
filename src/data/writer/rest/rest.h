// The event writer's REST frame: the four common routes of zarnexdata's services (version,
// health, metrics, the API document) under /api/v1/zd-writer, behind the middleware chain. The
// process builds it and never serves it (events reach the writer through the queue only).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "common/error.h"
#include "common/http/router.h"
#include "common/http/server.h"
#include "data/middleware/middleware.h"

namespace zc::data::writer::rest {

inline constexpr int kPort = 8705;

// The routes, each bound to its plain handler, behind recovery, request id and request metrics.
std::shared_ptr<http::Router> NewHandler(std::shared_ptr<middleware::RequestMetricsRegistry> registry,
                                         http::Handler metrics_handler, bool show_swagger_api);

// The listener frame of a generated REST surface: Serve listens and serves until Shutdown;
// Shutdown only signals (once) and never fails.
class Server {
 public:
  Server(std::shared_ptr<http::Router> router, int port, std::chrono::seconds graceful = std::chrono::seconds(15))
      : router_(std::move(router)), port_(port), graceful_(graceful) {}
  Error Serve();
  Error Shutdown();
  bool ShuttingDown() const { return shutting_down_.load(); }

 private:
  std::shared_ptr<http::Router> router_;
  int port_;
  std::chrono::seconds graceful_;
  std::atomic<bool> shutting_down_{false};
  std::mutex mu_;
  std::shared_ptr<http::Server> server_;
};

}  // namespace zc::data::writer::rest
