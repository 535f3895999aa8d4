// The small directory that scripts/servers.d/60-slapd.sh serves, as a source defines it.
#pragma once

#include <string>

#include "cloud/model/ldap.h"
#include "support/servers.h"

namespace zc::services::user::testing {

// The sensitive-data key of these tests.
inline const std::string kLdapKeyHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The port of a URL "ldap://127.0.0.1:PORT".
inline int PortOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

// Users with a login under dc=example,dc=test, over ldaps:// with ssl; the administrator's
// password as given, not yet encrypted.
inline model::LdapSource SlapdSource(bool ssl = false) {
  model::LdapSource s;
  s.LdapServerNetworkName = "127.0.0.1";
  s.Port = PortOf(zc::testing::RequiredEnv(ssl ? "ZC_TEST_LDAPS_URL" : "ZC_TEST_LDAP_URL"));
  s.UseSSL = ssl;
  s.AdminName = "cn=admin,dc=example,dc=test";
  s.AdminPass = "admin-secret";
  s.SearchBaseDN = "dc=example,dc=test";
  s.SearchFilter = "(&(objectClass=inetOrgPerson)(uid=*))";
  s.LdapAttrDN = "entryDN";
  s.LdapAttrUserLogin = "uid";
  s.LdapAttrUserName = "cn";
  return s;
}

}  // namespace zc::services::user::testing
