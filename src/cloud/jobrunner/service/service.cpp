#include "cloud/jobrunner/service/service.h"

#include "cloud/util/metrics/backend_metrics.h"
#include "cloud/util/redis/init_params.h"

namespace zc::jobrunner::service {

Result<std::shared_ptr<JobRunnerContext>> InitJobrunnerServices(const log::Logger& logger, const config::Config& cfg,
                                                                const Context& ctx) {
  logger.Debug("Initializing db");
  redis::ClientPtr client;
  const auto& app = cfg.App;
  if (redis::Configured(app, cfg.RateLimit.RedisAddr) && app.AppType != "local") {
    auto p = redis::ParamsFromApp(app, cfg.RateLimit.RedisAddr, 10);
    auto c = redis::InitRedisClient(ctx, p);
    if (!c) {
      return Fail(Errorf("fail connect to redis. Check ZARNEXCLOUD_JOBRUNNER_REDIS_ADDRESS variable: {}", c.error()));
    }
    client = *c;
  }
  auto metrics = metrics::InitBackendMetrics();
  auto q = queue::Service::New(logger, metrics, cfg);
  if (!q) return Fail(Errorf("fail init queue service for jobrunner: {}", q.error()));
  return std::make_shared<JobRunnerContext>(cfg, logger, std::move(metrics), std::move(*q), std::move(client));
}

int HeartBeatStatus(std::string_view hostname_param, const std::string& host) {
  return !hostname_param.empty() && hostname_param != host ? 400 : 200;
}

}  // namespace zc::jobrunner::service
