#include "uploader/main/program.h"

#include <chrono>
#include <cstdio>
#include <thread>
#include <tuple>

#include "common/http/clientip.h"
#include "common/http/server.h"
#include "common/logstd.h"
#include "uploader/handler/api.h"

namespace zc::uploader::program {
namespace {

// Logs the start line; the returned function logs the end line of a run that did not end fatally.
std::function<void(const Error&)> LogStartStop(const log::Logger& log, const config::VersionInfo& version,
                                               const std::string& app) {
  log.WithFields({{"version", log::RawJSON{config::VersionJSON(version)}}, {"app", app}}).Debug("application starting");
  return [log, version, app](const Error& err) {
    if (err) {
      log.WithField("err", err.Message()).Error("exited with error");
      return;
    }
    log.Debug("exit with ok");
    std::printf("application %s with version %s exit with ok\n", app.c_str(), config::FormatVersion(version).c_str());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
}

}  // namespace

Stopper::Stopper() : log_(log::StandardLogger()) { std::tie(stop_, request_stop_) = WithCancel(Context()); }

void Stopper::SetLog(log::Logger log) {
  std::lock_guard lock(mu_);
  log_ = std::move(log);
}

void Stopper::Signal() {
  std::lock_guard lock(mu_);
  if (stopping_) {
    log_.Debug("Server already shutting down");
    return;
  }
  stopping_ = true;
  log_.Debug("Shutting down... ");
  request_stop_();
}

int Run(const config::Config& cfg, const log::Logger& shared, Options options) {
  auto exit_fn = LogStartStop(shared, cfg.Version(), kProgramName);
  // The access log's client address believes forwarding headers only from the named proxies.
  if (Error err = http::SetTrustedProxies(cfg.TrustedProxyCIDRs)) {
    Error failed = Errorf("bad value for param: UPLOADER_TRUSTED_PROXY_CIDRS: {}", err);
    log::StdLog(failed.Message());
    exit_fn(failed);
    return 2;
  }
  // A stop request while start-up waits for the database ends the wait: the run then ends as a
  // stop does, without serving.
  auto svc = service::Init(cfg, options.stopper->Stop());
  if (!svc && options.stopper->Stop().Done()) {
    exit_fn({});
    return 0;
  }
  if (!svc) {
    log::StdLog(svc.error().Message());
    exit_fn(svc.error());
    return 2;
  }
  options.stopper->SetLog((*svc)->Log());
  Error serve_err;
  {
    handler::UploaderHandlers handlers(**svc);
    http::Router router = handler::BindAPI(handlers, shared);
    http::Server server(router, handler::ServerOptionsFor(options.listen_addr, (*svc)->Log()));
    if (!options.debug_addr.empty()) metrics::RunDebugHandlerIfNeeded(options.debug_addr);
    serve_err = handler::Serve(server, options.stopper->Stop(), std::chrono::seconds(cfg.GracefulShutdownTimeoutSec),
                               (*svc)->Log(), options.on_listening);
    // Leaving this scope closes what is left of the server and waits until every handler has
    // returned: they use the service, and the exit line comes after the last of them.
  }
  if (serve_err) {
    log::StdLog(serve_err.Message());
    (void)(*svc)->Shutdown();
    exit_fn(serve_err);
    return 2;
  }
  if (auto err = (*svc)->Shutdown(); err) shared.WithError(err).Fatal("Error during shutdown");
  exit_fn({});
  return 0;
}

}  // namespace zc::uploader::program
