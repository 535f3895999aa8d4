// The uploader's run from its loaded configuration to its exit line: the start line, the service,
// the HTTP server until the stop context ends, the graceful shutdown, and the order of what
// follows it. The entry point (main.cpp) reads the command line and the configuration and turns
// the interrupt and termination signals into the end of the stop context.
//
// Order at the end: the server stops accepting and lets requests in progress finish within the
// graceful limit; then their contexts end, and the run waits until every handler has returned
// (what a handler undoes runs in a context of its own, bounded in time). Only then is the
// service shut down (queued thumbnail work stops, the queue closes) and the exit line written.
#pragma once

#include <functional>
#include <mutex>
#include <memory>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/log.h"
#include "uploader/config/config.h"
#include "uploader/handler/server.h"
#include "uploader/metrics/debug.h"
#include "uploader/service/uploader.h"

namespace zc::uploader::program {

inline constexpr const char* kProgramName = "uploader";

// What the interrupt and termination signals of the process call: the first one starts the
// shutdown ("Shutting down... "), later ones are logged ("Server already shutting down") and
// change nothing. Safe to call from any thread.
class Stopper {
 public:
  Stopper();
  void Signal();
  // Ends when the first signal came.
  const Context& Stop() const { return stop_; }
  // The logger of those lines (the service's, once it stands).
  void SetLog(log::Logger log);

 private:
  Context stop_;
  CancelFunc request_stop_;
  std::mutex mu_;
  bool stopping_ = false;  // under mu_
  log::Logger log_;        // under mu_
};

struct Options {
  std::shared_ptr<Stopper> stopper = std::make_shared<Stopper>();
  std::string listen_addr = std::string(handler::kListenAddr);
  // The profiling listener's address; empty: none.
  std::string debug_addr = std::string(metrics::kDebugAddr);
  // Called once the API listener is open, with its port.
  std::function<void(uint16_t)> on_listening;
};

// Runs the uploader; returns the process's exit status: 0 after a clean shutdown (also when the
// stop came while start-up waited for the database), 2 when the service cannot be built or the
// listener cannot be opened (the error then goes to the standard
// log and the exit line reads "exited with error"). A failing service shutdown ends the process
// (fatal "Error during shutdown"), without the exit line. shared is the logger of the start and
// exit lines and of the access log.
int Run(const config::Config& cfg, const log::Logger& shared, Options options);

}  // namespace zc::uploader::program
