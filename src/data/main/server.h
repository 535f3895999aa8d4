// zarnexdata's frame: the service control handler, the assembly of its services (the dictionary,
// the event writer, the supplier, the query service, the analytics back end and the report
// scheduler) and the child nginx. The handles of the services, their stop in a fixed order and
// the start of each service are in services.h, below this frame.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/http/server.h"
#include "common/service/service.h"
#include "data/config/config.h"
#include "data/main/services.h"

namespace zc::data::main {

// Builds and starts everything; every failure ends the process (fatal log line, status 1). Once
// stop has ended, nothing more is started (a wait for another instance's schema changes ends at
// once) and what has started is returned, for the caller to stop.
std::shared_ptr<Server> Run(const config::Config& cfg, const Context& stop = Context());

// The profiling listener's options: the loopback interface, read and write limits of 15 s, idle
// limit of 60 s.
http::ServerOptions ProfilingServerOptions(int64_t port);
// Binds and serves the profiling routes under "/secured/debug/pprof" on a thread of its own. A
// failure to listen or to serve is logged ("debug and profiler web-server start error") and ends
// the process with status 1.
std::shared_ptr<http::Server> StartProfilingListener(int64_t port);

// The service control handler, the same under the console runner and a service manager. A stop
// or shutdown asked for while the services start ends the start-up: what had started is stopped
// in order and the handler returns with exit code 0; an interrogation is answered meanwhile.
class WinServiceWrapper final : public service::ServiceHandler {
 public:
  WinServiceWrapper(config::Config cfg, service::OneSlot<std::shared_ptr<Server>>& srv_ch,
                    service::OneSlot<Error>& err_ch)
      : cfg_(std::move(cfg)), srv_ch_(srv_ch), err_ch_(err_ch) {}
  std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args, service::RequestQueue& requests,
                                    const service::StatusReporter& status) override;

 private:
  config::Config cfg_;
  service::OneSlot<std::shared_ptr<Server>>& srv_ch_;
  service::OneSlot<Error>& err_ch_;
};

// Picks the runner, starts it on its own thread (which ends the process with status 0 when the
// runner returns without error) and waits for a started Server or the start error.
Result<std::shared_ptr<Server>> RunServer(const config::Config& cfg);

}  // namespace zc::data::main
