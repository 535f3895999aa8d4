// The token and session service on the identity fixture world.
#pragma once

#include <memory>
#include <string>

#include "cloud/services/auth/service.h"
#include "common/jwt/jwt.h"
#include "cloud/store/postgres/identity_fixture.h"

namespace zc::services::auth::testing {

using namespace zc::store::fixture;

inline Settings TestSettings() {
  Settings s;
  s.AccessTokenSecret = "access-secret";
  s.RefreshTokenSecret = "refresh-secret";
  s.DeviceTokenSecret = "device-secret";
  s.DomainTokenSecret = "domain-secret";
  s.ShareTokenSecret = "share-secret";
  return s;
}

class AuthTest : public IdentityTest {
 protected:
  // A service over the case's store; clock empty means the real process clock.
  std::unique_ptr<Service> NewService(Settings s = TestSettings(), Clock clock = {}) {
    return std::make_unique<Service>(std::move(s), std::shared_ptr<store::Store>(std::shared_ptr<store::Store>{}, &S()),
                                     nullptr, std::move(clock));
  }
  model::User Ann() const {
    model::User u;
    u.ID = kAnn;
    u.Name = "ann";
    u.Email = "ann@example.org";
    return u;
  }
  // The decoded payload JSON of a token.
  static std::string Payload(const std::string& token) {
    auto d1 = token.find('.');
    auto d2 = token.find('.', d1 + 1);
    return jwt::Base64URLDecode(token.substr(d1 + 1, d2 - d1 - 1)).value_or("");
  }
  static std::string Header(const std::string& token) {
    return jwt::Base64URLDecode(token.substr(0, token.find('.'))).value_or("");
  }
};

}  // namespace zc::services::auth::testing
