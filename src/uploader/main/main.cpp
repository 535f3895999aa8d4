// uploader: the upload service. Stores files whole or in parts on local disk or in S3-compatible
// object storage, keeps their metadata in PostgreSQL, serves them back and makes thumbnails.
// Started by local-zarnexcloud as a child process with its environment.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "common/env.h"
#include "common/log.h"
#include "common/logstd.h"
#include "common/signals.h"
#include "uploader/config/config.h"
#include "uploader/handler/server.h"
#include "uploader/metrics/debug.h"
#include "uploader/service/uploader.h"

namespace {

using namespace zc::uploader;

constexpr const char* kProgram = "uploader";

// Logs the start line; the returned function logs the end line of a run that did not end fatally.
std::function<void(const zc::Error&)> LogStartStop(const zc::log::Logger& log, const config::VersionInfo& version,
                                                   const std::string& app) {
  log.WithFields({{"version", zc::log::RawJSON{config::VersionJSON(version)}}, {"app", app}})
      .Debug("application starting");
  return [log, version, app](const zc::Error& err) {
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

int main(int argc, char** argv) {
  // Signals are taken by one thread; block them before any other thread exists.
  zc::BlockTerminationSignals();
  zc::SetProcessArgs(argc, argv);
  const zc::log::Logger& shared = zc::log::StandardLogger();

  if (auto err = config::SetEnvFromFile(std::vector<std::string>(argv, argv + argc), std::cerr); err) {
    if (auto cl = zc::As<config::CommandLineError>(err)) return cl->Help() ? 0 : 2;
    shared.Fatal("Failed to set environment variables from provided file: " + err.Message());
  }
  auto cfg = config::LoadConfig();
  if (!cfg) shared.Fatal("Failed to load configuration: " + cfg.error().Message());
  auto exit_fn = LogStartStop(shared, cfg->Version(), kProgram);

  auto svc = service::Init(*cfg);
  if (!svc) {
    zc::log::StdLog(svc.error().Message());
    exit_fn(svc.error());
    return 2;
  }

  auto [stop, request_stop] = zc::WithCancel(zc::Context());
  std::atomic<bool> stopping{false};
  zc::OnSignal([&, request_stop = request_stop](int) {
    if (stopping.exchange(true)) {
      (*svc)->Log().Debug("Server already shutting down");
      return;
    }
    (*svc)->Log().Debug("Shutting down... ");
    request_stop();
  });

  handler::UploaderHandlers handlers(**svc);
  zc::http::Router router = handler::BindAPI(handlers, shared);
  zc::http::Server server(router, handler::ServerOptionsFor(std::string(handler::kListenAddr), (*svc)->Log()));
  metrics::RunDebugHandlerIfNeeded(std::string(metrics::kDebugAddr));

  if (auto err = handler::Serve(server, stop, std::chrono::seconds(cfg->GracefulShutdownTimeoutSec), (*svc)->Log());
      err) {
    zc::log::StdLog(err.Message());
    (void)(*svc)->Shutdown();
    exit_fn(err);
    return 2;
  }
  if (auto err = (*svc)->Shutdown(); err) shared.WithError(err).Fatal("Error during shutdown");
  exit_fn({});
  return 0;
}
