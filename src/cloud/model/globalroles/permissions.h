// What global roles give a user: the request record from which roles are made and changed, the
// checks of a role's permission set, the client permission record built from the roles of a
// user's live groups, and that record as a signed token (RS256, a PKCS #1 key pair of settings).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/model/globalroles/records.h"
#include "common/error.h"

namespace zc::cloud::config {
class Config;
}
namespace zc::model {
struct User;
}

namespace zc::model::globalroles {

// The create/update request of a global role. Permissions absent and empty differ for updates.
struct GlobalRoleParams {
  int64_t ID = 0;
  std::string Name;
  std::optional<bool> Deprecated;
  bool IsLdapRole = false;
  std::optional<std::vector<GlobalPermName>> Permissions;

  // The set of the request's names (an empty or absent list gives an empty set); the first name
  // outside the catalogue fails with "unknown global permission: <name>".
  Result<GlobalPerms> ConvertRawPermToPermissions() const;
};

// The role is the built-in administrator role: its UID is exactly the fixed one (case counts).
bool IsAdmin(const GlobalRole& role);
// The role is present and its type is exactly "ldap".
bool IsLdapRole(const GlobalRole* role);
// The role's set holds the permission.
inline bool HasPerm(const GlobalRole& role, std::string_view perm) {
  return role.Permissions.contains(std::string(perm));
}

// The settings that take part in the client permission record.
struct ClientPermissionSettings {
  bool Enable2FA = false;            // ZARNEXCLOUD_AUTH_ENABLE_2FA
  std::string Coverage2FA;           // ZARNEXCLOUD_AUTH_2FA_COVERAGE
  bool DomainManualExport = true;    // ZARNEXCLOUD_USER_PERMISSION_DOMAIN_MANUAL_EXPORT

  static ClientPermissionSettings From(const cloud::config::Config& cfg);
};

// The client permission record of the union of the roles' sets: one flag per permission shown to
// clients, CanChangePassword only for a user who is no demo profile, CanSelfManage2FA from the
// settings alone, CanUseManualExport only with the setting on; CanManageSupportGroup and
// CanEditLogoutTTL are always false. No registered claim is set.
UserPermissionResponse UserPermissionResponseFromRole(const ClientPermissionSettings& settings, bool demoProfile,
                                                      const std::vector<GlobalRole>& roles);
// The same for a user: his demo flag, and CanChangePassword cleared for users whose password is
// kept by their directory or identity provider (an LDAP source with a login, or a ReveDU id).
UserPermissionResponse UserPermissionResponseFromRoleAndUser(const ClientPermissionSettings& settings,
                                                             const std::vector<GlobalRole>& roles,
                                                             const model::User& user);

// The key pair of the client permission token: PKCS #1 PEM texts of an RSA key. The halves are
// parsed when the object is made; each operation fails with the parse error of the half it needs.
class PermissionTokenKeys {
 public:
  PermissionTokenKeys(std::string_view privatePEM, std::string_view publicPEM);
  ~PermissionTokenKeys();

  // The record signed with RS256: header {"alg":"RS256","typ":"JWT"}, the record's JSON as the
  // payload. The token carries no expiry: it is a hint for clients, no service acts on it.
  Result<std::string> ToJWT(const UserPermissionResponse& record) const;
  // Fills out from a token signed by the private half (checked with the public half; only RSA
  // signatures count); exp, nbf and iat are checked when present.
  Error FromJWT(std::string_view token, UserPermissionResponse& out) const;

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
};

// The first PEM block as a PKCS #1 RSA key: "private block not found" without a block, the
// parser's error for a block that is no such key.
Error CheckPKCS1PrivateKeyPEM(std::string_view pem);
Error CheckPKCS1PublicKeyPEM(std::string_view pem);

}  // namespace zc::model::globalroles
