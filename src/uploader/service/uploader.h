// The upload service's one service object: the blob store, the metadata repository, the
// thumbnailer, the authorizer, the metrics registry, the service logger and the configuration,
// built once at start-up (Init) and then only read by the request handlers and the thumbnail
// workers.
#pragma once

#include <memory>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/log.h"
#include "uploader/authorizer/authorizer.h"
#include "uploader/config/config.h"
#include "uploader/metrics/metrics.h"
#include "uploader/model/context.h"
#include "uploader/repository/repository.h"
#include "uploader/storage/storage.h"
#include "uploader/thumbnailer/thumbnailer.h"

namespace zc::uploader::service {

struct Parts {
  std::shared_ptr<storage::Storage> storage;
  std::shared_ptr<repository::Repository> repository;
  std::shared_ptr<thumbnailer::Thumbnailer> thumbnailer;
  std::shared_ptr<const authorizer::Authorizer> authorizer;
  std::shared_ptr<metrics::MetricsRegistry> metrics;
  log::Logger log;
  config::Config cfg;
};

class Uploader {
 public:
  explicit Uploader(Parts parts) : p_(std::move(parts)) {}

  // A request's context over ctx (the request id found there, or a new one).
  model::UContext CreateContext(const Context& ctx = Context()) const { return model::NewContext(ctx, p_.log); }
  const config::Config& GetConfig() const { return p_.cfg; }
  const std::string& GetHostName() const { return p_.cfg.HostName; }
  const log::Logger& Log() const { return p_.log; }

  storage::Storage& Storage() const { return *p_.storage; }
  repository::Repository& Repository() const { return *p_.repository; }
  thumbnailer::Thumbnailer& Thumbnailer() const { return *p_.thumbnailer; }
  const authorizer::Authorizer& Authorizer() const { return *p_.authorizer; }
  metrics::MetricsRegistry& Metrics() const { return *p_.metrics; }
  // What the service was built of (a test assembles one with a part of its own).
  const Parts& GetParts() const { return p_; }

  // Stops the store's background work, then closes the thumbnailer ("shutdown failed.
  // thumbnailer closing error: %w").
  Error Shutdown();

 private:
  Parts p_;
};

// Builds the service from the configuration, in order: service logger ("Init in progress" with
// the masked configuration), blob store, metrics, metadata repository (database and migrations),
// thumbnailer (with its queue connection), authorizer. The first failure is returned. The waits
// for the database end when stop does (a stop request during start-up).
Result<std::shared_ptr<Uploader>> Init(const config::Config& cfg, const Context& stop = Context());

}  // namespace zc::uploader::service
