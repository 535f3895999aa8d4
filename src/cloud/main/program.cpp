#include "cloud/main/program.h"

#include <signal.h>

#include <cstdlib>

#include "cloud/config/config.h"
#include "cloud/main/startup.h"
#include "common/env.h"
#include "common/filelimit.h"
#include "common/logstd.h"
#include "common/service/service.h"
#include "common/signals.h"

namespace zc::cloud::main {

int RunProgram(int argc, char** argv, ServerOptions opts, const std::function<Error()>& register_schema) {
  // Signals are taken by one thread; block them before any other thread exists.
  zc::BlockTerminationSignals();
  zc::SetProcessArgs(argc, argv);
  zc::RaiseOpenFileLimit();

  // The optional environment file comes first, so that every record sees its values.
  zc::InitEnvironmentIfNeeded();
  config::Config cfg = config::ReadConfig();
  cfg.App().AppName = "zezer-avivo";
  setActualLogDirs(cfg, {});
  // The VMS API schema the program carries, registered in its fixed order.
  if (register_schema) zc::FatalCheckIf({"failed register VMS API schema"}, register_schema());

  auto [ctx, cancel] = zc::WithCancel(zc::Context());
  // Every signal the runner takes as a stop ends start-up too, also before the runner listens
  // (while start-up waits for the database): on a console each one is a stop; under a service
  // manager a hang-up only asks for the status.
  auto interactive = zc::service::IsInteractive();
  const bool console = interactive && *interactive;
  zc::OnSignal([cancel = cancel, console](int sig) {
    if (sig == SIGHUP && !console) return;
    cancel();
  });

  // A stop request ends the run through an orderly stop (listeners, what runs beside them, the
  // child processes), after which the process exits with status 0.
  zc::Error err = RunServer(ctx, cfg, opts, [] { std::exit(0); });
  if (err) {
    zc::log::StdLog("stopped: " + err.Message());
    return 1;
  }
  return 0;
}

}  // namespace zc::cloud::main
