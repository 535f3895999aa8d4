// The user service on the identity fixture world.
#pragma once

#include <memory>

#include "cloud/errors/apperror.h"
#include "cloud/services/user/service.h"
#include "cloud/store/postgres/identity_fixture.h"
#include "cloud/store/postgres/ldap_store.h"

namespace zc::services::user::testing {

using namespace zc::store::fixture;

// Builds the user service over PostgreSQL stores on the fixture's database, driven by the
// fixture's clock. That clock calls back through this, so a service must not outlive its test.
class UserServiceTest : public IdentityTest {
 protected:
  cloud::config::Config cfg;

  std::shared_ptr<Service> NewService() {
    auto st = std::make_shared<store::UserServicePQStore>(store::UserPQStore(S()), store::LdapPQStore(S()));
    auto svc = Service::New({.Cfg = cfg, .Logger = std::make_shared<log::Logger>(), .Store = st});
    EXPECT_TRUE(svc);
    (*svc)->SetClock([this] { return Now(); });
    return *svc;
  }
  // No error gives an empty string, so a success cannot match an expected key. An error without a
  // key in its chain gives its message, which a failed comparison then prints.
  static std::string Key(const Error& err) {
    if (!err) return "";
    std::string key;
    zc::Walk(err, [&](const Error& e) {
      if (auto k = std::dynamic_pointer_cast<const apperror::Kind>(e.Shared())) {
        key = k->App().Key;
        return true;
      }
      return false;
    });
    return key.empty() ? err.Message() : key;
  }
};

}  // namespace zc::services::user::testing
