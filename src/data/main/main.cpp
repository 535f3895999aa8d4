// zarnexdata: the analytics program, run from a console or under a service manager.
#include <chrono>
#include <iostream>
#include <thread>

#include "common/env.h"
#include "common/filelimit.h"
#include "common/service/service.h"
#include "data/main/server.h"
#include "data/config/config.h"
#include "data/logger/logger.h"

int main(int argc, char** argv) {
  zc::service::BlockTerminationSignals();
  zc::SetProcessArgs(argc, argv);
  zc::RaiseOpenFileLimit();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (auto err = zc::data::config::SetEnvFromFile(args, std::cerr); err) {
    if (err.Message() == "flag: help requested") return 0;
    if (err.Message().starts_with("flag") || err.Message().starts_with("bad flag syntax")) return 2;
    zc::data::logger::Log().Fatal("Failed to set environment variables from provided file: " + err.Message());
  }
  auto cfg = zc::data::config::LoadConfig();
  if (!cfg) zc::data::logger::Log().Fatal("Failed to load configuration: " + cfg.error().Message());
  auto srv = zc::data::main::RunServer(*cfg);
  if (!srv) {
    zc::data::logger::Log().WithError(srv.error()).Error("ZarnexData server start failed");
    return 1;
  }
  // The runner's thread ends the process.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}
