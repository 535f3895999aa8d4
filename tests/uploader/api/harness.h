// The upload service assembled as the program assembles it, serving on a free loopback port:
// its own PostgreSQL database, local storage in a fresh folder or S3 on moto_server with buckets of
// its own, and a nats-server with JetStream of its own (the thumbnail subject is shared by every
// uploader on a server, so each test gets its server).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/http/server.h"
#include "common/http/test_client.h"
#include "common/process/process.h"
#include "support/nats_server.h"
#include "support/pgdb.h"
#include "uploader/config/config.h"
#include "uploader/handler/api.h"
#include "uploader/repository/repository.h"
#include "uploader/service/uploader.h"
#include "uploader/storage/storage.h"

namespace zc::uploader::testing {

struct HarnessOptions {
  std::string storage = "local";  // or "aws"
  std::string authorizer = "test";
  std::string authorizer_url;
  bool queue = true;
  bool show_swagger = false;
  std::function<void(config::Config&)> tweak;
  std::function<void(http::ServerOptions&)> tweak_server;
  // The metadata repository the service uses, made from the one it built.
  std::function<std::shared_ptr<repository::Repository>(std::shared_ptr<repository::Repository>)> wrap_repository;
  // The blob store the service uses, made from the one it built.
  std::function<std::shared_ptr<storage::Storage>(std::shared_ptr<storage::Storage>)> wrap_storage;
  // The thumbnailer reads stored images through that wrapped store too (built anew on it, as the
  // program builds it on its store); without the queue only.
  bool thumbnails_from_wrapped_storage = false;
};

class Harness {
 public:
  explicit Harness(HarnessOptions opts = {});
  ~Harness();

  // One request on a fresh connection; headers are "Name: value\r\n" lines. A body is sent with
  // its Content-Length (also when empty, for POST and PUT).
  http::testing::Response Do(std::string_view method, std::string_view target, std::string_view headers = "",
                             std::string_view body = "") const;
  // The target under the API's base path.
  static std::string Path(std::string_view p) { return "/api/v1/uploader" + std::string(p); }

  std::string Sign(std::string_view text) const;
  // "X-Uploader-Sign: <sign>\r\n"
  std::string SignHeader(std::string_view text) const { return "X-Uploader-Sign: " + Sign(text) + "\r\n"; }

  // Uploads bytes whole, signed; returns the key (empty and a test failure otherwise).
  std::string Upload(const std::string& bytes, const std::string& mime, const std::string& name,
                     const std::string& type = "mmexport", const std::string& extra_query = "");

  // The service log so far.
  std::string ServiceLog() const;
  const config::Config& Cfg() const { return cfg_; }
  service::Uploader& Service() const { return *svc_; }
  const std::filesystem::path& Dir() const { return dir_; }
  uint16_t Port() const { return server_ ? server_->Port() : 0; }
  // The server's handler pool: chains that gave their threads' places up, requests queued.
  http::Server::PoolStats Pool() const { return server_ ? server_->Pool() : http::Server::PoolStats{}; }
  // The test's nats-server (none without the queue), which a test may stop or freeze.
  zc::testing::NatsServer* Nats() const { return nats_.get(); }

 private:
  std::filesystem::path dir_;
  zc::testing::TempDatabase db_;
  std::unique_ptr<zc::testing::NatsServer> nats_;
  config::Config cfg_;
  std::shared_ptr<service::Uploader> svc_;
  std::unique_ptr<handler::UploaderHandlers> handlers_;
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
};

}  // namespace zc::uploader::testing
