// API version 3 as start-up assembles it (identity services, the user application service with the
// profile's permission token, the user groups, the route groups behind the request logger, the
// handler pool of the back end) on
// a database and Redis of the caller's, with one user logged in: for load generators that read
// the caller's own account (GET /api/v3/zc-backend/me) with the access token it prints.
//
//   v3_me_server PORT DB_URL REDIS_ADDR [USERS]
//
// It migrates the database, makes the users (one unless USERS says more), prints each one's access
// token and then its id, each on a line of its own, and serves until killed. bench/cloud/v3/compare_me_nginx.sh runs it beside nginx.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "cloud/handler/reroz/api.h"
#include "cloud/main/layer.h"
#include "cloud/main/startup.h"
#include "cloud/model/appcontext/appcontext.h"
#include "cloud/service/cron/cron.h"
#include "cloud/service/event/event.h"
#include "cloud/services/auth/assembly.h"
#include "cloud/services/user/service.h"
#include "cloud/util/metrics/backend_metrics.h"
#include "common/crypto/encryption.h"
#include "common/http/server.h"
#include "common/logmap.h"
#include "common/redis/client.h"
#include "common/tasks/worker_pool.h"

namespace {

using namespace zc;

int Fail(const std::string& what, const Error& err) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), err.Message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s PORT DB_URL REDIS_ADDR [USERS]\n", argv[0]);
    return 2;
  }
  cloud::config::Config cfg;
  cfg.App().AppName = "zezer-avivo";
  cfg.App().SensitiveDataSecretKeyHex = std::string(64, 'b');
  cfg.Db().URL = argv[2];
  cfg.Db().MaxOpenConns = 16;
  cfg.Db().MaxIdleConns = 16;
  cfg.RateLimit().RedisAddr = argv[3];
  auto& a = cfg.Auth();
  a.LoginPassword = true;
  a.AccessTokenSecret = "access-token-secret-of-the-bench-0123456789";
  a.RefreshTokenSecret = "refresh-token-secret-of-the-bench-0123456789";
  a.DomainTokenSecret = "domain-token-secret-of-the-bench-0123456789";
  a.DeviceTokenSecret = "device-token-secret-of-the-bench-0123456789";
  a.ShareTokenSecret = "share-token-secret-of-the-bench-0123456789";
  a.AccessTokenTTL.Value = std::chrono::hours(24);
  a.RefreshTokenTTL.Value = std::chrono::hours(24);
  a.Mode2FA = "email";
  // The profile's permission token, as a deployment signs it.
  auto permissionKeys = encryption::CreateRSAKeys();
  if (!permissionKeys) return Fail("permission keys", permissionKeys.error());
  a.PermissionsTokenPrivateKey = permissionKeys->private_pem;
  a.PermissionsTokenPublicKey = permissionKeys->public_pem;
  auto logs = log::InitLogs("error", "", "bench");
  auto db = cloud::main::OpenStore(cfg, logs.BackendLogs());
  if (!db) return Fail("store", db.error());
  redis::InitParams rp;
  rp.Addr = argv[3];
  auto rc = redis::InitRedisClient(Context(), rp);
  if (!rc) return Fail("redis", rc.error());
  auto identity = cloud::main::NewIdentityServices(cfg, logs, *db, *rc, nullptr, metrics::InitBackendMetrics());
  if (!identity) return Fail("identity services", identity.error());
  auto cron = cron::Service::New("bench", cron::NewPQStore(*db), {cron::WithLogger(logs.BackendLogs())});
  if (!cron) return Fail("cron", cron.error());
  if (auto err = (*cron)->Start()) return Fail("cron start", err);
  auto app = cloud::main::NewUserApp(cfg, *identity, logs, *db, *rc, nullptr, *cron,
                                     std::make_shared<event::Service>(std::make_shared<event::Bus>()));
  if (!app) return Fail("user app", app.error());
  auto api = reroz::GetAPI(
      cfg, logs, cloud::main::NewV3Services(cfg, *identity, *app, cloud::main::AccessServices{}, logs, *db));
  if (!api) return Fail("api", api.error());

  // The users and the sessions of the load: each one's access token and id, a line each.
  const int users = argc > 4 ? std::max(1, std::atoi(argv[4])) : 1;
  auto ctx = appcontext::NewAppContext(Context(), logs.BackendLogs());
  for (int i = 0; i < users; ++i) {
    model::UserCreateInternalParams p;
    p.Email = "bench-me-" + std::to_string(::getpid()) + "-" + std::to_string(i) + "@example.com";
    p.Name = "Bench";
    p.Password = "Bench-Passw0rd!";
    p.Locale = "en";
    p.SpecifyPassword = true;
    auto user = identity->User->CreateUser(*ctx, p);
    if (!user) return Fail("user", user.error());
    auto tokens = identity->Auth->GenerateTokens(*ctx, user->first, "bench-web", "web", "127.0.0.1");
    if (!tokens) return Fail("tokens", tokens.error());
    std::printf("%s\n%lld\n", tokens->AccessToken.c_str(), static_cast<long long>(user->first.ID));
  }
  std::fflush(stdout);

  http::ServerOptions opt;
  opt.addr = std::string("127.0.0.1:") + argv[1];
  opt.error_log = logs.BackendLogs();
  const size_t threads = 4 * static_cast<size_t>(cfg.Db().MaxOpenConns);
  opt.handler_pool = std::make_shared<tasks::WorkerPool>(tasks::WorkerPool::Options{
      .name = "http-handlers", .threads = threads, .queue_capacity = threads * 64, .logger = logs.BackendLogs()});
  http::Server server(api->router, opt);
  auto err = server.ListenAndServe();
  return Fail("serve", err);
}
