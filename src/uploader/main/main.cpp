// uploader: the upload service. Stores files whole or in parts on local disk or in S3-compatible
// object storage, keeps their metadata in PostgreSQL, serves them back and makes thumbnails.
// Started by local-zarnexcloud as a child process with its environment.
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.h"
#include "common/filelimit.h"
#include "common/log.h"
#include "common/signals.h"
#include "uploader/config/config.h"
#include "uploader/main/program.h"

extern char** environ;

int main(int argc, char** argv) {
  using namespace zc::uploader;
  // Signals are taken by one thread; block them before any other thread exists.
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
  // A misspelt key leaves its setting at its default: said once, at start.
  {
    std::vector<std::string> names;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string_view entry(*e);
      names.emplace_back(entry.substr(0, entry.find('=')));
    }
    for (const auto& name : config::UnknownSettings(names)) {
      shared.WithField("setting", name).Warn("setting is not known: no part of the program reads it");
    }
  }

  // The first interrupt or termination signal starts the shutdown; later ones change nothing.
  auto stopper = std::make_shared<program::Stopper>();
  zc::OnSignal([stopper](int) { stopper->Signal(); });
  return program::Run(*cfg, shared, {.stopper = stopper});
}
