#include "cloud/handler/v3/identity_world.h"

#include <gtest/gtest.h>

#include "cloud/appservices/user/service.h"
#include "cloud/main/layer.h"
#include "cloud/main/startup.h"
#include "cloud/service/cron/cron.h"
#include "cloud/service/usergroups/service.h"
#include "cloud/util/metrics/backend_metrics.h"
#include "common/logmap.h"

namespace zc::v3::testing {

struct IdentityWorld::Parts {
  cloud::main::UserApp app;
};

IdentityWorld::IdentityWorld() : parts_(std::make_unique<Parts>()) { Build(); }

void IdentityWorld::Build() {
  cloud::config::Config cfg;
  cfg.App().AppName = "zezer-avivo";
  cfg.App().SensitiveDataSecretKeyHex = std::string(64, 'a');
  cfg.Db().URL = db_.URL();
  auto& a = cfg.Auth();
  a.LoginPassword = true;
  a.AccessTokenSecret = "access-secret-access-secret-access-1";
  a.RefreshTokenSecret = "refresh-secret-refresh-secret-refresh";
  a.DomainTokenSecret = "domain-secret-domain-secret-domain-12";
  a.DeviceTokenSecret = "device-secret-device-secret-device-12";
  a.ShareTokenSecret = "share-secret-share-secret-share-12345";
  a.AccessTokenTTL.Value = std::chrono::hours(1);
  a.RefreshTokenTTL.Value = std::chrono::hours(24);
  a.Mode2FA = "email";
  auto logs = log::InitLogs("fatal", "", "test");
  auto db = cloud::main::OpenStore(cfg, logs.BackendLogs());
  ASSERT_TRUE(db) << db.error().Message();
  auto identity = cloud::main::NewIdentityServices(cfg, logs, *db, nullptr, nullptr, metrics::InitBackendMetrics());
  ASSERT_TRUE(identity) << identity.error().Message();
  auto cron = cron::Service::New("test", cron::NewPQStore(*db), {cron::WithLogger(logs.BackendLogs())});
  ASSERT_TRUE(cron) << cron.error().Message();
  ASSERT_FALSE((*cron)->Start());
  auto app = cloud::main::NewUserApp(cfg, *identity, logs, *db, nullptr, nullptr, *cron);
  ASSERT_TRUE(app) << app.error().Message();
  parts_->app = std::move(*app);
}

IdentityWorld::~IdentityWorld() {
  if (parts_->app.App) parts_->app.App->WaitLdapSyncs();
}

v3::Services IdentityWorld::Services() const {
  v3::Services s;
  s.user_app = parts_->app.App;
  s.user_groups = parts_->app.Groups;
  return s;
}

}  // namespace zc::v3::testing
