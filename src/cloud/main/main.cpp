// local-zarnexcloud: the back end, the tunnel server, the configuration sync service and the
// job runner in one process, run from a console or under a service manager.
#include <signal.h>

#include <cstdlib>

#include "cloud/bl/schema.h"
#include "cloud/config/config.h"
#include "cloud/main/startup.h"
#include "common/env.h"
#include "common/logstd.h"
#include "common/signals.h"

int main(int argc, char** argv) {
  using namespace zc::cloud::main;
  // Signals are taken by one thread; block them before any other thread exists.
  zc::BlockTerminationSignals();
  zc::SetProcessArgs(argc, argv);

  // The optional environment file comes first, so that every record sees its values.
  zc::InitEnvironmentIfNeeded();
  zc::cloud::config::Config cfg = zc::cloud::config::ReadConfig();
  cfg.App().AppName = "zezer-avivo";
  setActualLogDirs(cfg, {});
  // The VMS API schema the program carries, registered in its fixed order.
  zc::FatalCheckIf({"failed register VMS API schema"}, zc::bl::RegisterSchema());

  auto [ctx, cancel] = zc::WithCancel(zc::Context());
  zc::OnSignal([cancel = cancel](int sig) {
    if (sig == SIGINT || sig == SIGTERM) cancel();
  });

  zc::Error err = RunServer(ctx, cfg, ServerOptions{}, [] { std::exit(0); });
  if (err) {
    zc::log::StdLog("stopped: " + err.Message());
    return 1;
  }
  return 0;
}
