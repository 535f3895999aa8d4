// The job runner's context: its configuration, logger, metrics, queue and Redis client, built
// once at start and shared by the senders through SenderService.
#pragma once

#include <memory>
#include <string>

#include "cloud/jobrunner/config/config.h"
#include "cloud/jobrunner/queue/queue.h"
#include "common/error.h"
#include "common/log.h"
#include "common/redis/client.h"

namespace zc::metrics {
class BackendRegistry;
}
namespace zc::http {
class ResponseWriter;
class Request;
}  // namespace zc::http

namespace zc::jobrunner::service {

class SenderService {
 public:
  virtual ~SenderService() = default;
  virtual config::Config Config() const = 0;
  virtual const log::Logger& Log() const = 0;
  virtual std::shared_ptr<metrics::BackendRegistry> Metrics() const = 0;
  virtual std::shared_ptr<queue::QueueService> QueueService() const = 0;
  // Null without Redis (the limiters then keep their buckets in this process).
  virtual redis::ClientPtr RedisClient() const = 0;
};

class JobRunnerContext final : public SenderService {
 public:
  JobRunnerContext(config::Config cfg, log::Logger logger, std::shared_ptr<metrics::BackendRegistry> metrics,
                   std::shared_ptr<queue::QueueService> queue, redis::ClientPtr redis)
      : cfg_(std::move(cfg)), log_(std::move(logger)), metrics_(std::move(metrics)), queue_(std::move(queue)),
        redis_(std::move(redis)) {}
  config::Config Config() const override { return cfg_; }
  const log::Logger& Log() const override { return log_; }
  std::shared_ptr<metrics::BackendRegistry> Metrics() const override { return metrics_; }
  std::shared_ptr<queue::QueueService> QueueService() const override { return queue_; }
  redis::ClientPtr RedisClient() const override { return redis_; }

 private:
  config::Config cfg_;
  log::Logger log_;
  std::shared_ptr<metrics::BackendRegistry> metrics_;
  std::shared_ptr<queue::QueueService> queue_;
  redis::ClientPtr redis_;
};

// Builds the Redis client (none for application type "local" or without an address; "fail connect
// to redis. Check ZARNEXCLOUD_JOBRUNNER_REDIS_ADDRESS variable: <cause>"), the metrics registry and
// the queue service ("fail init queue service for jobrunner: <cause>").
Result<std::shared_ptr<JobRunnerContext>> InitJobrunnerServices(const log::Logger& logger, const config::Config& cfg,
                                                                const Context& ctx = Context());

// 400 when the query parameter "hostname" is set and differs from host, else 200; empty bodies.
int HeartBeatStatus(std::string_view hostname_param, const std::string& host);

}  // namespace zc::jobrunner::service
