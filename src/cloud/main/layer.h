// The service layer of the back end as far as it is built: the identity services, made once at
// start on the store and the Redis client, and what the API handlers reach of them and of the
// store.
#pragma once

#include <memory>

#include "cloud/config/config.h"
#include "cloud/handler/v3/services.h"
#include "common/error.h"
#include "common/logmap.h"
#include "common/redis/client.h"

namespace zc::store {
class Store;
class UserPQStore;
}  // namespace zc::store
namespace zc::queue {
class Queue;
}
namespace zc::services::auth {
class AuthService;
}
namespace zc::metrics {
class BackendMetrics;
}
namespace zc::services::user {
class Service;
}
namespace zc::services::otp {
class Service;
}

namespace zc::appservices::user {
class AppService;
}
namespace zc::cron {
class Service;
}
namespace zc::appservices::audit {
class AuditManager;
}

namespace zc::cloud::main {

struct IdentityServices {
  std::shared_ptr<services::auth::AuthService> Auth;  // tokens, sessions, login methods, outside providers
  std::shared_ptr<services::user::Service> User;  // passwords, confirmation tokens
  std::shared_ptr<services::otp::Service> Otp;    // TOTP and reserved codes
  std::shared_ptr<store::UserPQStore> Users;
};

// Builds the services over the store; redis may be null (the services' memory forms).
// "failed init auth bl service: <cause>" (a configured outside provider that cannot be reached
// is one), "failed init user service: <cause>", "failed init otp service: <cause>".
// queue may be null: the one-time codes then cannot be sent, with a clear error.
Result<IdentityServices> NewIdentityServices(const config::Config& cfg, const log::LogMap& logs,
                                             std::shared_ptr<store::Store> db, redis::ClientPtr redis,
                                             std::shared_ptr<queue::Queue> queue,
                                             std::shared_ptr<metrics::BackendMetrics> metrics);

// The user application service with its audit manager and the back end's cron manager, started.
struct UserApp {
  std::shared_ptr<appservices::audit::AuditManager> Audit;
  std::shared_ptr<cron::Service> Cron;
  std::shared_ptr<appservices::user::AppService> App;
};

// "failed init audit manager: <cause>", "failed init user app service: <cause>", "failed start
// user app service subservices: <cause>". queue may be null: audit records and mails then fail
// to go out, each logged.
Result<UserApp> NewUserApp(const config::Config& cfg, const IdentityServices& identity, const log::LogMap& logs,
                           std::shared_ptr<store::Store> db, redis::ClientPtr redis, std::shared_ptr<queue::Queue> queue);

// What API version 3 calls: the user of an access token (with its live session), the closing of
// every session by a confirmation token, the domain-token check and live domains, the domains a
// user reaches, the storage quotas, the login methods and the audit trail (published on the
// queue, which may be null).
v3::Services NewV3Services(const config::Config& cfg, const IdentityServices& identity, const UserApp& app,
                           const log::LogMap& logs, std::shared_ptr<store::Store> db);

// The queue when JetStream servers or a queue URL are set; null otherwise. "failed init queue:
// <cause>" when it cannot be reached.
Result<std::shared_ptr<queue::Queue>> OpenQueue(const config::Config& cfg, const log::Logger& log);

// The Redis client of the back end when the rate-limit address or Sentinel hosts are set; null
// otherwise. "failed init redis client: <cause>" when it cannot be reached.
Result<redis::ClientPtr> OpenRedis(const config::Config& cfg, const Context& ctx);

}  // namespace zc::cloud::main
