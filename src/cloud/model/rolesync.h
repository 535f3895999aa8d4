// How the cloud's security settings reach the VMS servers of a domain: pending role-sync audit
// records, the change set folded from them, and the VMS access values of a domain role.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/model/domainroles/records.h"
#include "cloud/model/ldap.h"
#include "cloud/model/user.h"
#include "cloud/util/timeutil.h"
#include "common/json/record.h"

namespace zc::model {

// One pending security change of a domain; its JSON form names the keys as the members.
struct RoleSyncAudit {
  int64_t ID = 0;
  zc::json::Time Time{};
  int64_t DomainID = 0;
  int64_t Index = 0;
  std::string Type;  // "user", "role" or "user_role"
  std::optional<int64_t> UserID;
  std::optional<std::string> UserName;
  std::optional<std::string> UserLogin;
  std::optional<std::string> UserPassword;  // the encrypted form held in the user's ZNPassword
  std::optional<std::string> ZNPasswordHash;
  std::optional<int64_t> RoleID;
  std::optional<std::string> RoleName;
  std::optional<int64_t> RerozRoleID;
  bool IsApplied = false;
  bool IsActive = false;
  // Set before a push that carries the record goes to the VMS: from then on the VMS may hold it,
  // whether or not the push was taken as done.
  bool IsSent = false;
};

class RoleSyncAudits : public std::vector<std::shared_ptr<RoleSyncAudit>> {
 public:
  void AddInactiveUserAudit(zc::json::Time t, int64_t domainID, int64_t userID);
  void AddInactiveUserRoleAudit(zc::json::Time t, int64_t domainID, int64_t userID,
                                const domainroles::VMSRoleName& role);
  // The user's account as the VMS is to hold it: login, passwords, and active unless he is
  // blocked (a blocked account keeps its roles there, switched off).
  void AddActiveUserAudit(zc::json::Time t, int64_t domainID, const User& user);
  void AddActiveRoleAudit(zc::json::Time t, int64_t domainID, int64_t rerozRoleID,
                          const domainroles::VMSRoleName& role);
  void AddActiveUserRoleAudit(zc::json::Time t, int64_t domainID, int64_t userID,
                              const domainroles::VMSRoleName& role);
  int Len() const { return static_cast<int>(size()); }
  std::vector<int64_t> GetAuditIDs() const;
};

struct UserLdapInfo {
  int64_t ServerID = 0;  // "serverId"
  std::string Name;      // "name"
  std::string DN;        // "dn"
};

struct UserDiff {
  int64_t ID = 0;                          // "id"
  std::string Name;                        // "name"
  std::string Login;                       // "login"
  std::string Email;                       // "email"
  std::string Password;                    // "password"
  std::string ZNPasswordHash;              // "znPasswordHash"
  bool IsActive = false;                   // "isActive"
  std::shared_ptr<UserLdapInfo> LdapInfo;  // "ldapInfo"
};

// The access values of one VMS role (names of VMS API enumeration values).
struct VMSAccessValues {
  std::string AlertAccess;               // "alertAccess"
  std::string DefaultArchiveAccess;      // "defaultArchiveAccess"
  std::string DefaultCameraAccess;       // "defaultCameraAccess"
  std::string DefaultVideowallAccess;    // "defaultVideowallAccess"
  std::string DefaultTelemetryPriority;  // "defaultTelemetryPriority"
  std::vector<std::string> FeatureAccess;  // "featureAccess", null when empty
  std::string MapsAccess;                // "mapsAccess"
  std::string BookmarkAccess;            // "bookmarkAccess"
  std::string DefaultMicrophoneAccess;   // "defaultMicrophoneAccess"
  std::string UserRightsSetupAccess;     // "userRightsSetupAccess", always written
  std::string UnrestrictedAccess;        // "unrestrictedAccess"
};

VMSAccessValues NewVMSAccessValuesFromDomainVMSPerms(const domainroles::DomainVMSPerms& perms);

struct RoleDiff {
  int64_t ID = 0;                                  // "id"
  std::string Name;                                // "name"
  bool IsActive = false;                           // "isActive"
  int64_t RerozRoleID = 0;                         // "rerozRoleID"
  std::shared_ptr<VMSAccessValues> VMSPermissions;  // "vmsPermissions"
};

struct UserRoleDiff {
  int64_t UserID = 0;             // "userId"
  std::optional<int64_t> RoleID;  // "roleId"
  bool IsActive = false;          // "isActive"
};

// The change set of one domain.
struct UserRolesDiffs {
  std::vector<UserDiff> Users;                 // "users"
  std::vector<RoleDiff> Roles;                 // "roles"
  std::vector<UserRoleDiff> UserRoles;         // "userRoles"
  std::vector<UserRoleDiff> UserRolesDeleted;  // "userRolesDeleted"
  // "LdapSources": id -> source, in the form a VMS reads (with the plain admin password).
  std::optional<std::map<int64_t, std::shared_ptr<VMSLdapSource>>> LdapSources;

  void AddLdapConfig(int64_t sourceID, const LdapSource& source);
  std::shared_ptr<VMSLdapSource> GetLdapConfig(int64_t sourceID) const;
  // One line for the logs; passwords are not written.
  std::string String() const;
};

// The message of one security sync.
struct Sync {
  UserRolesDiffs Diffs;      // "diffs"
  util::ZNTime Timestamp;    // "timestamp"
};

}  // namespace zc::model

template <>
struct zc::json::Describe<zc::model::RoleSyncAudit> {
  using T = zc::model::RoleSyncAudit;
  static constexpr auto fields = zc::Fields(
      Field("ID", &T::ID), Field("Time", &T::Time), Field("DomainID", &T::DomainID), Field("Index", &T::Index),
      Field("Type", &T::Type), Field("UserID", &T::UserID), Field("UserName", &T::UserName),
      Field("UserLogin", &T::UserLogin), Field("UserPassword", &T::UserPassword),
      Field("ZNPasswordHash", &T::ZNPasswordHash), Field("RoleID", &T::RoleID), Field("RoleName", &T::RoleName),
      Field("RerozRoleID", &T::RerozRoleID), Field("IsApplied", &T::IsApplied), Field("IsActive", &T::IsActive));
};
template <>
struct zc::json::Describe<zc::model::UserLdapInfo> {
  using T = zc::model::UserLdapInfo;
  static constexpr auto fields = zc::Fields(Field("serverId", &T::ServerID), Field("name", &T::Name),
                                                 Field("dn", &T::DN));
};
template <>
struct zc::json::Describe<zc::model::UserDiff> {
  using T = zc::model::UserDiff;
  static constexpr auto fields = zc::Fields(
      Field("id", &T::ID), Field("name", &T::Name), Field("login", &T::Login), Field("email", &T::Email),
      Field("password", &T::Password), Field("znPasswordHash", &T::ZNPasswordHash), Field("isActive", &T::IsActive),
      Field("ldapInfo", &T::LdapInfo));
};
template <>
struct zc::json::Describe<zc::model::VMSAccessValues> {
  using T = zc::model::VMSAccessValues;
  static constexpr auto fields = zc::Fields(
      Field("alertAccess", &T::AlertAccess, kOmitEmpty), Field("defaultArchiveAccess", &T::DefaultArchiveAccess, kOmitEmpty),
      Field("defaultCameraAccess", &T::DefaultCameraAccess, kOmitEmpty),
      Field("defaultVideowallAccess", &T::DefaultVideowallAccess, kOmitEmpty),
      Field("defaultTelemetryPriority", &T::DefaultTelemetryPriority, kOmitEmpty),
      Field("featureAccess", &T::FeatureAccess, kNullWhenEmpty), Field("mapsAccess", &T::MapsAccess, kOmitEmpty),
      Field("bookmarkAccess", &T::BookmarkAccess, kOmitEmpty),
      Field("defaultMicrophoneAccess", &T::DefaultMicrophoneAccess, kOmitEmpty),
      Field("userRightsSetupAccess", &T::UserRightsSetupAccess),
      Field("unrestrictedAccess", &T::UnrestrictedAccess, kOmitEmpty));
};
template <>
struct zc::json::Describe<zc::model::RoleDiff> {
  using T = zc::model::RoleDiff;
  static constexpr auto fields =
      zc::Fields(Field("id", &T::ID), Field("name", &T::Name), Field("isActive", &T::IsActive),
                      Field("rerozRoleID", &T::RerozRoleID), Field("vmsPermissions", &T::VMSPermissions));
};
template <>
struct zc::json::Describe<zc::model::UserRoleDiff> {
  using T = zc::model::UserRoleDiff;
  static constexpr auto fields =
      zc::Fields(Field("userId", &T::UserID), Field("roleId", &T::RoleID), Field("isActive", &T::IsActive));
};
template <>
struct zc::json::Describe<zc::model::UserRolesDiffs> {
  using T = zc::model::UserRolesDiffs;
  static constexpr auto fields = zc::Fields(
      Field("users", &T::Users), Field("roles", &T::Roles, kNullWhenEmpty),
      Field("userRoles", &T::UserRoles, kNullWhenEmpty), Field("userRolesDeleted", &T::UserRolesDeleted, kNullWhenEmpty),
      Field("LdapSources", &T::LdapSources));
};
template <>
struct zc::json::Describe<zc::model::Sync> {
  using T = zc::model::Sync;
  static constexpr auto fields = zc::Fields(Field("diffs", &T::Diffs), Field("timestamp", &T::Timestamp));
};

// user_password keeps the VMS password in its encrypted form.
template <>
struct zc::pg::Columns<zc::model::RoleSyncAudit> {
  using T = zc::model::RoleSyncAudit;
  static constexpr auto fields = zc::Fields(
      Col("id", &T::ID), Col("time", &T::Time), Col("domain_id", &T::DomainID), Col("index", &T::Index),
      Col("type", &T::Type), Col("user_id", &T::UserID), Col("user_name", &T::UserName),
      Col("user_login", &T::UserLogin), Col("user_password", &T::UserPassword, zc::pg::kSealed),
      Col("zn_password_hash", &T::ZNPasswordHash), Col("role_id", &T::RoleID), Col("role_name", &T::RoleName),
      Col("reroz_role_id", &T::RerozRoleID), Col("is_applied", &T::IsApplied), Col("is_active", &T::IsActive),
      Col("is_sent", &T::IsSent));
};
