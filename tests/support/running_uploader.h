// The upload service as its program runs it (uploader::program::Run), in the test's process on a
// free loopback port: its own database, files on local disk in a folder of its own, thumbnail work
// on the nats-server of the test's process, signs checked with the given secret, unsigned requests
// refused. Link zc_uploader_program and zc_test_nats.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/uuid.h"
#include "support/nats_server.h"
#include "support/pgdb.h"
#include "uploader/main/program.h"
#include "uploader/repository/store.h"

namespace zc::testing {

class RunningUploader {
 public:
  // adjust changes the configuration before the start.
  explicit RunningUploader(std::string secret, const std::function<void(uploader::config::Config&)>& adjust = {})
      : secret_(std::move(secret)) {
    dir_ = std::filesystem::temp_directory_path() / ("zc-uploads-" + *NewUUIDv4());
    std::filesystem::create_directories(dir_);
    uploader::config::Config cfg;
    cfg.LogDir = "";
    cfg.LogLevel = "panic";
    cfg.DBURL = db_.URL();
    cfg.StorageType = "local";
    cfg.LocalStorageDir = dir_.string();
    cfg.NatsJetStreamURLs = {OwnNatsURL()};
    cfg.AuthorizerType = "test";
    cfg.RequestsSignSecret = secret_;
    cfg.GracefulShutdownTimeoutSec = 2;
    if (adjust) adjust(cfg);
    cfg_ = cfg;
    Start();
  }
  ~RunningUploader() {
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Stops the program as a stop signal would; its port, database and stored files stay for Start.
  void Stop() {
    if (stopper_) stopper_->Signal();
    if (running_.joinable()) running_.join();
  }
  // Starts the program (again) on its former port once it is stopped, on the same database and folder.
  void Start() {
    if (running_.joinable()) return;
    stopper_ = std::make_shared<uploader::program::Stopper>();
    std::promise<uint16_t> listening;
    auto ready = listening.get_future();
    const std::string listen = "127.0.0.1:" + std::to_string(port_);
    running_ = std::thread([cfg = cfg_, stopper = stopper_, listen, p = std::move(listening)]() mutable {
      bool told = false;
      (void)uploader::program::Run(cfg, log::Logger(log::StderrSink(), log::Level::Panic),
                                   {.stopper = stopper,
                                    .listen_addr = listen,
                                    .debug_addr = "",
                                    .on_listening = [&](uint16_t port) {
                                      told = true;
                                      p.set_value(port);
                                    }});
      if (!told) p.set_value(0);
    });
    if (ready.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the uploader did not start";
      return;
    }
    const uint16_t port = ready.get();
    if (port == 0) ADD_FAILURE() << "the uploader did not listen on " << listen;
    if (port_ == 0) port_ = port;
  }

  // "127.0.0.1:<port>": the back end's UPLOADER_ADDR.
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  uint16_t Port() const { return port_; }
  const std::string& Secret() const { return secret_; }
  // The folder of the stored bytes.
  const std::filesystem::path& Dir() const { return dir_; }
  // The files stored in the folder now.
  size_t StoredFiles() const {
    size_t n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_)) n += e.is_regular_file() ? 1 : 0;
    return n;
  }
  TempDatabase& Database() { return db_; }

 private:
  std::string secret_;
  TempDatabase db_{uploader::repository::Migrations()};
  std::filesystem::path dir_;
  uploader::config::Config cfg_;
  std::shared_ptr<uploader::program::Stopper> stopper_;
  std::thread running_;
  uint16_t port_ = 0;
};

}  // namespace zc::testing
