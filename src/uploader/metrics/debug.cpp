#include "uploader/metrics/debug.h"

#include <thread>

#include "common/http/server.h"
#include "common/metrics/profiler.h"

namespace zc::uploader::metrics {

uint16_t RunDebugHandlerIfNeeded(const std::string& addr) {
  if (addr.empty()) return 0;
  // Lives as long as the process: it is never shut down.
  http::ServerOptions opts;
  opts.addr = addr;
  auto* server = new http::Server(zc::metrics::ProfilingHandler("/debug/pprof"), opts);
  if (server->Listen()) return 0;
  uint16_t port = server->Port();
  std::thread([server] { (void)server->Serve(); }).detach();
  return port;
}

}  // namespace zc::uploader::metrics
