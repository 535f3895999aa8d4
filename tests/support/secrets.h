// The token secrets a test configuration of the back end carries: each kind its own, each long
// enough for start-up to take it.
#pragma once

#include <map>
#include <string>

namespace zc::testing {

inline const std::map<std::string, std::string>& TokenSecretVars() {
  static const std::map<std::string, std::string> vars = {
      {"ZARNEXCLOUD_AUTH_ACCESS_TOKEN_SECRET", "access-token-secret-of-the-tests-0123456789"},
      {"ZARNEXCLOUD_AUTH_REFRESH_TOKEN_SECRET", "refresh-token-secret-of-the-tests-0123456789"},
      {"ZARNEXCLOUD_AUTH_DEVICE_TOKEN_SECRET", "device-token-secret-of-the-tests-0123456789"},
      {"ZARNEXCLOUD_AUTH_DOMAIN_TOKEN_SECRET", "domain-token-secret-of-the-tests-0123456789"},
      {"ZARNEXCLOUD_AUTH_SHARE_TOKEN_SECRET", "share-token-secret-of-the-tests-0123456789"},
  };
  return vars;
}

}  // namespace zc::testing
