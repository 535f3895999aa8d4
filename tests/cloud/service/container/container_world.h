// What the tests of the older layer's container build it on: the loopback PostgreSQL (a database
// of the test's own), Redis and a nats-server of the process's own, with quiet logs.
#pragma once

#include <unistd.h>

#include <memory>
#include <string>

#include "cloud/config/config.h"
#include "cloud/store/postgres/init.h"
#include "cloud/store/postgres/store.h"
#include "common/log.h"
#include "common/logmap.h"
#include "common/queue/queue.h"
#include "support/nats_server.h"
#include "support/pgdb.h"
#include "support/servers.h"

namespace zc::service::testing {

inline log::LogMap Logs() { return log::InitLogs("fatal", "", "test"); }

inline Result<std::shared_ptr<store::Store>> Open(const cloud::config::Config& c, const log::Logger& l,
                                                  const Context& x) {
  auto s = store::InitPostgresStore(c.Db(), c.App().SensitiveDataSecretKeyHex, l, x);
  if (!s) return Fail(Errorf("failed init postgres store: {}", s.error()));
  return *s;
}

inline cloud::config::Config BaseConfig(const zc::testing::TempDatabase& db) {
  cloud::config::Config cfg;
  // The queue group of the reactions is the application name: one of its own per test process.
  // The subjects are the back end's own, which other test processes publish to as well, so the
  // queue is a nats-server of this process's own.
  cfg.App().AppName = "zezer-avivo-test-" + std::to_string(::getpid());
  cfg.App().AppType = "unification";
  cfg.App().SecuritySyncSubsCount = 2;
  cfg.Db().URL = db.URL();
  cfg.App().SensitiveDataSecretKeyHex = std::string(64, 'a');
  cfg.Notifications().UnsubscribeTokenSecretHex = std::string(64, 'b');
  cfg.RateLimit().RedisAddr = zc::testing::RedisAddr();
  cfg.Queue().JetStreamURLs = {zc::testing::OwnNatsURL()};
  return cfg;
}

// A connection to this process's nats-server.
inline std::unique_ptr<zc::queue::Queue> OwnQueue(std::string service) {
  zc::queue::NewQueueParams p;
  p.Logger = log::Logger(log::StandardLogger().GetSink(), log::Level::Panic);
  p.ServiceName = std::move(service);
  p.JetStreamURLs = {zc::testing::OwnNatsURL()};
  auto q = zc::queue::NewQueueV2(std::move(p));
  return q ? std::move(*q) : nullptr;
}

}  // namespace zc::service::testing
