#include "cloud/jobrunner/service/service.h"

#include "cloud/util/metrics/backend_metrics.h"

namespace zc::jobrunner::service {

Result<std::shared_ptr<JobRunnerContext>> InitJobrunnerServices(const log::Logger& logger, const config::Config& cfg,
                                                                const Context& ctx) {
  logger.Debug("Initializing db");
  redis::ClientPtr client;
  const auto& app = cfg.App;
  const bool configured = !cfg.RateLimit.RedisAddr.empty() || !app.RedisSentinelHosts.values.empty();
  if (configured && app.AppType != "local") {
    redis::InitParams p;
    p.Addr = cfg.RateLimit.RedisAddr;
    p.Password = app.RedisPassword;
    p.PoolSize = 10;
    p.TLSEnabled = app.RedisTLSEnabled;
    p.TLSSkipVerify = app.RedisTLSSkipVerify;
    p.Sentinel = redis::SentinelParams{.Addrs = app.RedisSentinelHosts.values,
                                       .MasterName = app.RedisSentinelMasterName,
                                       .SentinelUsername = app.RedisSentinelUserName,
                                       .SentinelPassword = app.RedisSentinelPassword,
                                       .RedisUsername = app.RedisUserName,
                                       .RedisPassword = app.RedisPassword};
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
