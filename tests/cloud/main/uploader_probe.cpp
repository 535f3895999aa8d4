// The uploader as its main runs it (environment, configuration, signals, program::Run), listening
// on the address a test gives in ZC_PROBE_UPLOADER_ADDR (its own port is fixed) and without the
// profiling listener: the child that a started back end's tests put beside it.
#include <cstdlib>
#include <iostream>

#include "common/env.h"
#include "common/filelimit.h"
#include "common/log.h"
#include "common/signals.h"
#include "uploader/config/config.h"
#include "uploader/main/program.h"

int main(int argc, char** argv) {
  using namespace zc::uploader;
  zc::BlockTerminationSignals();
  zc::SetProcessArgs(argc, argv);
  zc::RaiseOpenFileLimit();
  const zc::log::Logger& shared = zc::log::StandardLogger();
  if (auto err = config::SetEnvFromFile(std::vector<std::string>(argv, argv + argc), std::cerr); err) {
    if (auto cl = zc::As<config::CommandLineError>(err)) return cl->Help() ? 0 : 2;
    shared.Fatal("Failed to set environment variables from provided file: " + err.Message());
  }
  auto cfg = config::LoadConfig();
  if (!cfg) shared.Fatal("Failed to load configuration: " + cfg.error().Message());
  auto stopper = std::make_shared<program::Stopper>();
  zc::OnSignal([stopper](int) { stopper->Signal(); });
  const char* addr = std::getenv("ZC_PROBE_UPLOADER_ADDR");
  return program::Run(*cfg, shared, {.stopper = stopper, .listen_addr = addr ? addr : "", .debug_addr = ""});
}
