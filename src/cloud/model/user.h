// Records of people and what hangs on them: users, one-time codes and their check results, user
// groups, mobile devices, notification settings, saved list settings, TOTP records,
// confirmation tokens, sessions and their pages, and the input of an internal user creation.
// Plain values: no method touches the store.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/model/domainroles/records.h"
#include "cloud/model/globalroles/records.h"
#include "common/error.h"
#include "common/json/record.h"
#include "common/pg/record.h"

namespace date {
class time_zone;
}

namespace zc::model {

using zc::json::SqlNull;
using zc::json::Time;

// One row of the user table. Fields marked "-" are never written to or read from JSON.
// Whether an e-mail an outside identity names is an address (a local part, "@", a domain) that
// mail can reach: no control character (CR, LF, tab, NUL...) and no blank inside it. An
// account's "email" also holds the logins of the built-in administrators and of directory users,
// which no outside identity may name to find or make an account.
bool NamesAnAddress(std::string_view email);

struct User {
  int64_t ID = 0;                         // "id", id
  Time Created{};                         // "created", create_time
  std::string Name;                       // "name", name
  SqlNull<std::string> Surname;           // "surname", surname
  SqlNull<std::string> MiddleName;        // "middleName", middle_name
  std::string Password;                   // -, password (hash)
  std::vector<std::string> OldPasswords;  // -, old_passwords, newest first
  std::string Salt;                       // -, salt
  std::string Email;                      // "email", email
  SqlNull<std::string> LocalUserInfo;     // -, local_user_info
  std::string Locale;                     // "locale", locale
  std::string Timezone;                   // "time_zone", time_zone
  SqlNull<bool> TwoFactorAuth;            // "two_factor_auth", two_factor_auth
  std::optional<Time> HistoryTime;        // -, history_time
  SqlNull<std::string> AvatarKey;         // -, avatar_key
  SqlNull<bool> DemoProfile;              // -, is_demo
  SqlNull<std::string> PhoneNumber;       // "phone_number", phone_number
  SqlNull<std::string> VkID;              // -, vk_id
  SqlNull<std::string> FacebookID;        // -, fb_id
  SqlNull<std::string> GoogleID;          // -, google_id
  SqlNull<std::string> AppleID;           // -, apple_id
  SqlNull<std::string> BrevikSub;         // -, brevik_sub
  SqlNull<std::string> OktaID;            // -, okta_id
  SqlNull<std::string> ReveDUID;          // -, radu_vo_id
  std::optional<std::string> LdapLogin;   // "ldap_login", ldap_login
  std::optional<int64_t> LdapSourceId;    // "ldap_source_id", ldap_source_id
  std::optional<std::string> LdapDN;      // "ldap_dn", ldap_dn
  std::string ZNPassword;                 // -, zn_password (encrypted value form)
  std::string ZNPasswordHash;             // -, zn_password_hash
  Time ZNChangeTime{};                    // -, zn_change_time
  bool UserSpecifiedPassword = false;     // "userSpecifiedPassword", user_specified_password
  bool IsBlocked = false;                 // -, is_blocked
  std::optional<Time> LastActivityTime;   // -, last_activity_time
  SqlNull<int64_t> IndicesLimit;          // -, indices_limit
  SqlNull<int64_t> UserGroupIdDeprecated;  // -, user_group_id_deprecated
  SqlNull<int64_t> SessionCountMobile;    // -, session_count_mobile
  SqlNull<int64_t> SessionCountWeb;       // -, session_count_web
  SqlNull<int64_t> SessionCountDesktop;   // -, session_count_desktop
  SqlNull<int64_t> InactiveLogoutTTLMin;  // -, inactive_logout_ttl_min
  SqlNull<bool> UseLdapAuth;              // -, use_ldap_auth
  SqlNull<std::string> Comments;          // -, comments

  // For "mobile", "web" or "desktop" the matching session count when set; none otherwise.
  std::optional<int64_t> GetSessionCountByClientType(std::string_view clientType) const;
  // Equal after lower-casing and trimming white space from both.
  bool IsEmailEqual(std::string_view email) const;
  // LastActivityTime in UTC as RFC 3339 without fraction; empty when unset.
  std::string LastActivityTimeUTCString() const;
  bool IsRerozLdapUser() const;
  bool IsReveDUUser() const;
  bool IsOAuthEnabled() const;
  bool IsSocialNetworkEnabled() const;
  bool IsEqualPhoneNumber(std::string_view phone) const;
  bool IsPhoneExists() const;
  bool HasEmail() const;
  bool IsPopulated() const;
  // Shifts the history one place towards the end and puts hash first; an empty history first
  // becomes 8 empty entries. The length is kept.
  void AddOldPassword(const std::string& hash);
  bool IsPasswordUsed(std::string_view hash) const;
};

// A user's notification subscription for one domain.
struct DomainSubscription {
  int64_t ID = 0;                                  // "id", id
  int64_t UserID = 0;                              // "userId", user_id
  int64_t DomainID = 0;                            // "domainId", domain_id
  std::optional<std::string> Type;                 // "type", type
  std::optional<bool> SubscribeOnDetectors;        // "subscribeOnDetectors"
  std::optional<bool> SubscribeOnDisconnections;   // "subscribeOnDisconnections"
};

struct UserExtended : User {
  std::vector<int64_t> UserGroupIDs;
  std::vector<std::string> UserGroupNames;
  std::vector<std::string> UserSessionIPs;
};

// What the system's services learn of one user: the id and, when asked for, the time zone.
struct S2sUserInfo {
  int64_t UserID = 0;    // "userId"
  std::string TimeZone;  // "timeZone"
};

struct UserWithDomainSubscription : User {
  model::DomainSubscription DomainSubscription;
};

// A one-time code sent by e-mail, SMS or the portal.
struct OTP {
  std::string Code;
  Time ExpiresAt{};
  int SendCount = 0;
  int ExpireIntervalSec = 0;

  bool EqualTo(std::string_view code) const { return code == Code; }
  bool IsExpired() const;
  // A new six-digit code and a new expiry; nothing changes when the random source fails.
  Error GenAndSetNewCode();
  void IncSendCount() { ++SendCount; }
  int GetSendCount() const { return SendCount; }
};

// A new code of six digits valid for lifetimeSec seconds from now.
Result<OTP> NewOTP(int lifetimeSec);

class OTPVerifyStatus {
 public:
  void SetSuccess() { success_ = true; }
  bool IsSuccess() const { return success_; }
  void SetWrongOTPReason() { notVerifyReason_ = 1; }
  bool IsWrongOTP() const { return notVerifyReason_ == 1; }
  void SetExpiredReason() { notVerifyReason_ = 2; }
  bool IsExpired() const { return notVerifyReason_ == 2; }
  void SetTooManyFailedAttempts() { notVerifyReason_ = 3; }
  bool IsTooManyFailedAttempts() const { return notVerifyReason_ == 3; }
  void SetComment(std::string c) { comment_ = std::move(c); }
  const std::string& GetComment() const { return comment_; }
  void SetLoginAttemptsLeft(int64_t n) { loginAttemptsLeft_ = n; }
  int64_t GetLoginAttemptsLeft() const { return loginAttemptsLeft_; }
  void SetLoginSuspendTimeLeft(int n) { loginSuspendTimeLeft_ = n; }
  int GetLoginSuspendTimeLeft() const { return loginSuspendTimeLeft_; }

 private:
  bool success_ = false;
  int notVerifyReason_ = 0;
  std::string comment_;
  int64_t loginAttemptsLeft_ = 0;
  int loginSuspendTimeLeft_ = 0;
};

class OTPResendStatus {
 public:
  void SetSuccess() { success_ = true; }
  bool IsSuccess() const { return success_; }
  void SetLimitReachedReason() { notSendReason_ = 1; }
  bool IsLimitReachedReason() const { return notSendReason_ == 1; }

 private:
  bool success_ = false;
  int notSendReason_ = 0;
};

struct UserGroupUpdateParams {
  int64_t GroupID = 0;
  std::string Name;  // empty: unchanged
  bool IsDefaultGroup = false;
  int64_t GlobalRoleID = 0;
  std::optional<int64_t> SessionCountMobile;
  std::optional<int64_t> SessionCountWeb;
  std::optional<int64_t> SessionCountDesktop;
  std::optional<int64_t> MaxInactiveLogoutTTLMin;
};

// One row of the user-group table.
struct UserGroup {
  int64_t ID = 0;
  std::string Name;
  bool IsDefaultGroup = false;
  bool IsSupportGroup = false;
  std::optional<std::string> Type;  // "ldap" for a group mirrored from a directory
  int64_t GlobalRoleID = 0;
  SqlNull<int64_t> SessionCountMobile;
  SqlNull<int64_t> SessionCountWeb;
  SqlNull<int64_t> SessionCountDesktop;
  SqlNull<int64_t> MaxInactiveLogoutTTLMin;
  std::optional<Time> HistoryTime;

  std::optional<int64_t> GetSessionCountByClientType(std::string_view clientType) const;
};

// Group tests that also take an absent group.
bool IsLdapGroup(const UserGroup* g);
// An LDAP group can neither take another name nor become the default group.
bool IsCanUpdate(const UserGroup* g, const UserGroupUpdateParams& p);

struct Members {
  int64_t ID = 0;     // id
  std::string Email;  // email
};

struct UserGroupWithMembers {
  std::shared_ptr<model::UserGroup> UserGroup;
  std::vector<std::shared_ptr<model::Members>> Members;
};

// A registered mobile device for pushes.
struct UserDevice {
  int64_t ID = 0;
  std::optional<int64_t> UserID;
  std::string DeviceType;  // "apple_push" or "android_gcm"
  std::string DeviceToken;
  std::optional<int64_t> DomainID;
  std::optional<std::string> ServerName;
  std::optional<std::string> Locale;
  std::string MobileAppServerID;
  std::optional<int64_t> Sandbox;
  std::optional<std::string> BundleID;
  std::optional<std::string> Timezone;
  std::string MessageType;
  std::optional<Time> SnoozeUntil;
  std::optional<Time> SnoozeFrom;
  std::optional<Time> SnoozeTo;
  Time CreateTime{};
  std::optional<Time> DeleteTime;  // history_time

  std::optional<int64_t> GetFCMServerIDForDomainNotification() const { return DomainID; }
  std::string GetServerName() const { return ServerName.value_or(""); }
};

struct UserNotifySettings {
  int64_t ID = 0;
  int64_t UserID = 0;
  int64_t NotifyBeforeDays = 0;
  std::optional<Time> LastNotifyTime;
  std::string Timezone;
  bool NeedNotify = false;  // not stored

  // The zone named by Timezone; "failed parse timezone with error: %w" when unknown.
  Result<const date::time_zone*> GetTimezoneLocation() const;
};

struct Param {
  std::string Key;    // "key"
  std::string Value;  // "value"
  friend bool operator==(const Param&, const Param&) = default;
};

// Saved list settings of one web-client operation, stored in one JSON column.
struct UserPreDefinedAPIData {
  std::vector<Param> Sorts;     // "sorts", left out when empty
  std::vector<Param> Filters;   // "filters", left out when empty
  std::vector<Param> Searches;  // "searches", left out when empty

  // Reads a database value: bytes (std::string or std::vector<uint8_t>) as JSON; anything
  // else, SQL NULL (an empty std::any) included, fails with "type assertion to []byte failed".
  Error Scan(const std::any& value);
  // The record's JSON as bytes.
  Result<std::string> Value() const;
  friend bool operator==(const UserPreDefinedAPIData&, const UserPreDefinedAPIData&) = default;
};

struct UserPredefinedAPISetting {
  int64_t ID = 0;              // "id", id
  int64_t UserID = 0;          // "user_id", user_id
  std::string OperationID;     // "operation_id", operation_id
  UserPreDefinedAPIData Data;  // "data", data
  Time CreateTime{};           // "create_time", create_time

  static const std::vector<std::string>& Columns();
};

Result<UserPredefinedAPISetting> NewUserPredefinedAPISetting(int64_t userID, std::string operationID,
                                                             std::vector<Param> sorts, std::vector<Param> filters,
                                                             std::vector<Param> searches);

// A user's TOTP second factor. The shared secret never appears in JSON.
struct UserTOTP {
  int64_t ID = 0;      // "id", id
  int64_t UserID = 0;  // "userId", user_id
  std::string Secret;  // -, secret
  bool Enabled = false;  // "enabled", enabled
  Time CreateTime{};     // "createTime", create_time

  static const std::vector<std::string>& Columns();
};

// One reserve code of the TOTP factor; written as JSON only in the answer that hands the owner
// his own codes.
struct UserTOTPReservedCode {
  int64_t ID = 0;      // -, id
  int64_t UserID = 0;  // "userId", user_id
  std::string Code;    // "code", code

  static const std::vector<std::string>& Columns();
};

using TokenType = std::string;
inline constexpr std::string_view TokenTypeEmailConfirm = "TokenTypeEmailConfirm";
inline constexpr std::string_view TokenTypePassRecoveryConfirm = "TokenTypePassRecoveryConfirm";
inline constexpr std::string_view TokenTypeUserReactivationConfirm = "TokenTypeUserReactivationConfirm";
inline constexpr std::string_view TokenTypeUserSessionClosedConfirm = "TokenTypeUserSessionClosedConfirm";
using TokenStatus = std::string;
inline constexpr std::string_view TokenStatusCreated = "TokenStatusCreated";
inline constexpr std::string_view TokenStatusUsed = "TokenStatusUsed";

// A single-use confirmation token (no JSON form).
struct TokenConfirm {
  int64_t ID = 0;
  Time Created{};
  int64_t TTL = 0;  // nanoseconds
  std::string Email;
  std::string Password;
  std::optional<std::string> PhoneNumber;
  std::string Token;
  model::TokenType TokenType;
  model::TokenStatus TokenStatus;
  std::optional<Time> Used;  // use_time
  std::string Locale;
  std::string Name;
  std::string Surname;
  std::string TimeZone;

  // Created + TTL lies strictly before the process clock's now.
  bool IsExpired() const;
  // Created + TTL lies strictly before now.
  bool IsExpiredAt(Time now) const;
};

struct UserSession {
  int64_t ID = 0;            // "id", id
  std::string IP;            // "ip", ip
  std::string ClientID;      // "client_id", client_id
  std::string ClientType;    // "client_type": "mobile", "web" or "desktop"
  std::string RefreshToken;  // -, refresh_token
  int64_t UserID = 0;        // -, user_id
  Time ExpiresAt{};          // "expires_at", expires_at
  // -, started_at: the issue time of the tokens of the login that opened the session (NULL in
  // rows written before it was kept). Tokens issued before it belong to an earlier session.
  std::optional<Time> StartedAt;
  std::string OldRefreshToken;  // in memory only
};

// A client's session for a domain (a tunnel device signs in with its device id as client id).
struct DomainSession {
  int64_t ID = 0;                     // id
  int64_t DomainID = 0;               // domain_id
  std::string ClientID;               // client_id
  std::optional<Time> ExpiresAt;      // expires_at
};

struct CommonPage {
  int Count = 0;
  int64_t Total = 0;
  int CountInPage() const { return Count; }
  int64_t TotalCount() const { return Total; }
};

struct UserSessionsPage : CommonPage {
  std::vector<std::shared_ptr<UserSession>> Sessions;
  const std::vector<std::shared_ptr<UserSession>>& Content() const { return Sessions; }
};

// Four rows read in one query; each member's columns come back under its table's name and a
// point ("user_nodes.path").
struct UserNodes {
  std::shared_ptr<model::User> User;                              // users
  std::shared_ptr<domainroles::UserNode> UserNode;                // user_nodes
  std::shared_ptr<domainroles::RoleNode> RoleNode;                // role_nodes
  std::shared_ptr<model::DomainSubscription> DomainSubscription;  // domain_subscriptions
};

struct UsersNodesPage : CommonPage {
  std::vector<std::shared_ptr<model::UserNodes>> UserNodes;
  const std::vector<std::shared_ptr<model::UserNodes>>& Content() const { return UserNodes; }
};

// Which columns a user read fills: every column, or the id and the first chosen one of e-mail,
// name, surname and LDAP login.
struct GetUserFields {
  bool All = false;
  bool Email = false;
  bool Name = false;
  bool Surname = false;
  bool LdapLogin = false;
};

// A partial user update: only the given fields are written.
struct UserUpdateParams {
  std::optional<std::string> Name;
  std::optional<std::string> Surname;
  std::optional<std::string> MiddleName;
  std::optional<std::string> BrevikSub;
  std::optional<std::string> Email;
  std::optional<std::string> PhoneNumber;
  std::optional<std::string> TimeZone;
  std::optional<std::string> Locale;
  std::optional<int64_t> SessionCountMobile;
  std::optional<int64_t> SessionCountWeb;
  std::optional<int64_t> SessionCountDesktop;
  std::optional<int64_t> InactiveLogoutTTLMin;
  std::optional<int64_t> IndicesLimit;
  std::optional<bool> UseLdapAuth;
  std::optional<bool> UserSpecifiedPassword;
  std::optional<bool> TwoFactorAuth;  // not written: the state below is
  std::optional<bool> IsBlock;
  std::optional<bool> TwoFactorAuthState;
  std::optional<std::string> Comments;
  std::optional<std::string> LdapDN;
};

// The user-list request of the administration screens.
struct GetAllUsersParams {
  std::string SearchByEmail;
  std::vector<int64_t> FilterRole;  // global-role ids
  int64_t PageLimit = 0;
  int64_t PageOffset = 0;
  std::string SortBy;   // "email", "lastActivity"; anything else: creation time
  std::string OrderBy;  // "asc"; anything else: descending
  bool IsOnlineOnly = false;
};

class IDGettersList {
 public:
  virtual ~IDGettersList() = default;
  virtual int Len() const = 0;
  virtual int64_t GetID(int i) const = 0;
};

std::vector<int64_t> GetIDs(const IDGettersList& list);

// The input of a user creation inside the system.
class UserCreateInternalParams {
 public:
  std::string Email;
  std::string Name;
  std::string MiddleName;
  std::string Surname;
  std::string Title;
  std::string PhoneNumber;
  std::optional<int64_t> IndicesLimit;
  std::string Password;
  std::string Locale;
  std::string Timezone;
  bool SpecifyPassword = false;

  void SetIsEmailCaseSensitive(bool v) { isEmailCaseSensitive_ = v; }
  // Trimmed, and lower-cased unless the e-mail is case-sensitive.
  std::string GetEmail() const;

 private:
  bool isEmailCaseSensitive_ = false;
};

// The permission answer built from the user's roles, with CanChangePassword cleared for users
// who change their password at their directory or identity provider (LDAP and ReveDU users).
std::shared_ptr<globalroles::UserPermissionResponse> UserPermissionResponseFromRoleAndUser(
    globalroles::UserPermissionResponse fromRoles, const User& user);

}  // namespace zc::model

template <>
struct zc::json::Describe<zc::model::User> {
  using T = zc::model::User;
  static constexpr auto fields = zc::Fields(
      Field("id", &T::ID), Field("created", &T::Created), Field("name", &T::Name), Field("surname", &T::Surname),
      Field("middleName", &T::MiddleName), Field("email", &T::Email), Field("locale", &T::Locale),
      Field("time_zone", &T::Timezone), Field("two_factor_auth", &T::TwoFactorAuth),
      Field("phone_number", &T::PhoneNumber), Field("ldap_login", &T::LdapLogin),
      Field("ldap_source_id", &T::LdapSourceId), Field("ldap_dn", &T::LdapDN),
      Field("userSpecifiedPassword", &T::UserSpecifiedPassword));
};

// The column form of a user row: every column of the users table, zn_password in its encrypted
// form. A salt may be NULL in rows of users who never had a password; it reads as empty.
template <>
struct zc::pg::Columns<zc::model::User> {
  using T = zc::model::User;
  static constexpr auto fields = zc::Fields(
      Col("id", &T::ID), Col("create_time", &T::Created), Col("name", &T::Name), Col("surname", &T::Surname),
      Col("middle_name", &T::MiddleName), Col("password", &T::Password), Col("old_passwords", &T::OldPasswords),
      Col("salt", &T::Salt, zc::pg::kNullAsZero), Col("email", &T::Email), Col("local_user_info", &T::LocalUserInfo),
      Col("locale", &T::Locale), Col("time_zone", &T::Timezone), Col("two_factor_auth", &T::TwoFactorAuth),
      Col("history_time", &T::HistoryTime), Col("avatar_key", &T::AvatarKey), Col("is_demo", &T::DemoProfile),
      Col("phone_number", &T::PhoneNumber), Col("vk_id", &T::VkID), Col("fb_id", &T::FacebookID),
      Col("google_id", &T::GoogleID), Col("apple_id", &T::AppleID), Col("brevik_sub", &T::BrevikSub),
      Col("okta_id", &T::OktaID), Col("radu_vo_id", &T::ReveDUID), Col("ldap_login", &T::LdapLogin),
      Col("ldap_source_id", &T::LdapSourceId), Col("ldap_dn", &T::LdapDN),
      Col("zn_password", &T::ZNPassword, zc::pg::kSealed), Col("zn_password_hash", &T::ZNPasswordHash),
      Col("zn_change_time", &T::ZNChangeTime), Col("user_specified_password", &T::UserSpecifiedPassword),
      Col("is_blocked", &T::IsBlocked), Col("last_activity_time", &T::LastActivityTime),
      Col("indices_limit", &T::IndicesLimit), Col("user_group_id_deprecated", &T::UserGroupIdDeprecated),
      Col("session_count_mobile", &T::SessionCountMobile), Col("session_count_web", &T::SessionCountWeb),
      Col("session_count_desktop", &T::SessionCountDesktop), Col("inactive_logout_ttl_min", &T::InactiveLogoutTTLMin),
      Col("use_ldap_auth", &T::UseLdapAuth), Col("comments", &T::Comments));
};

template <>
struct zc::pg::Columns<zc::model::UserDevice> {
  using T = zc::model::UserDevice;
  static constexpr auto fields = zc::Fields(
      Col("id", &T::ID), Col("user_id", &T::UserID), Col("domain_id", &T::DomainID),
      Col("device_type", &T::DeviceType), Col("device_token", &T::DeviceToken), Col("create_time", &T::CreateTime),
      Col("history_time", &T::DeleteTime), Col("server_name", &T::ServerName), Col("locale", &T::Locale),
      Col("mobile_app_server_id", &T::MobileAppServerID), Col("sandbox", &T::Sandbox), Col("bundle_id", &T::BundleID),
      Col("snooze_until", &T::SnoozeUntil), Col("snooze_from", &T::SnoozeFrom), Col("snooze_to", &T::SnoozeTo),
      Col("timezone", &T::Timezone), Col("message_type", &T::MessageType));
};

// refresh_token holds the SHA-256 (hex) of the token; OldRefreshToken has no column.
template <>
struct zc::pg::Columns<zc::model::UserSession> {
  using T = zc::model::UserSession;
  static constexpr auto fields =
      zc::Fields(Col("id", &T::ID), Col("ip", &T::IP), Col("client_id", &T::ClientID),
                      Col("client_type", &T::ClientType), Col("refresh_token", &T::RefreshToken),
                      Col("user_id", &T::UserID), Col("expires_at", &T::ExpiresAt),
                      Col("started_at", &T::StartedAt));
};

template <>
struct zc::json::Describe<zc::model::DomainSubscription> {
  using T = zc::model::DomainSubscription;
  static constexpr auto fields = zc::Fields(
      Field("id", &T::ID), Field("userId", &T::UserID), Field("domainId", &T::DomainID), Field("type", &T::Type),
      Field("subscribeOnDetectors", &T::SubscribeOnDetectors),
      Field("subscribeOnDisconnections", &T::SubscribeOnDisconnections));
};

template <>
struct zc::json::Describe<zc::model::Param> {
  using T = zc::model::Param;
  static constexpr auto fields = zc::Fields(Field("key", &T::Key), Field("value", &T::Value));
};

template <>
struct zc::json::Describe<zc::model::UserPreDefinedAPIData> {
  using T = zc::model::UserPreDefinedAPIData;
  static constexpr auto fields =
      zc::Fields(Field("sorts", &T::Sorts, kOmitEmpty), Field("filters", &T::Filters, kOmitEmpty),
                      Field("searches", &T::Searches, kOmitEmpty));
};

template <>
struct zc::json::Describe<zc::model::UserPredefinedAPISetting> {
  using T = zc::model::UserPredefinedAPISetting;
  static constexpr auto fields =
      zc::Fields(Field("id", &T::ID), Field("user_id", &T::UserID), Field("operation_id", &T::OperationID),
                      Field("data", &T::Data), Field("create_time", &T::CreateTime));
};

template <>
struct zc::json::Describe<zc::model::UserTOTP> {
  using T = zc::model::UserTOTP;
  static constexpr auto fields = zc::Fields(Field("id", &T::ID), Field("userId", &T::UserID),
                                                 Field("enabled", &T::Enabled), Field("createTime", &T::CreateTime));
};

template <>
struct zc::json::Describe<zc::model::UserTOTPReservedCode> {
  using T = zc::model::UserTOTPReservedCode;
  static constexpr auto fields = zc::Fields(Field("userId", &T::UserID), Field("code", &T::Code));
};

template <>
struct zc::json::Describe<zc::model::UserSession> {
  using T = zc::model::UserSession;
  static constexpr auto fields =
      zc::Fields(Field("id", &T::ID), Field("ip", &T::IP), Field("client_id", &T::ClientID),
                      Field("client_type", &T::ClientType), Field("expires_at", &T::ExpiresAt));
};

// name and surname may be NULL in rows written before those columns existed; they read as empty.
template <>
struct zc::pg::Columns<zc::model::TokenConfirm> {
  using T = zc::model::TokenConfirm;
  static constexpr auto fields = zc::Fields(
      Col("id", &T::ID), Col("create_time", &T::Created), Col("ttl", &T::TTL), Col("email", &T::Email),
      Col("password", &T::Password), Col("phone_number", &T::PhoneNumber), Col("token", &T::Token),
      Col("token_type", &T::TokenType), Col("token_status", &T::TokenStatus), Col("use_time", &T::Used),
      Col("locale", &T::Locale), Col("name", &T::Name, zc::pg::kNullAsZero),
      Col("surname", &T::Surname, zc::pg::kNullAsZero), Col("time_zone", &T::TimeZone));
};

// is_default and is_support are nullable flags whose NULL means false.
template <>
struct zc::pg::Columns<zc::model::UserGroup> {
  using T = zc::model::UserGroup;
  static constexpr auto fields = zc::Fields(
      Col("id", &T::ID), Col("name", &T::Name), Col("is_default", &T::IsDefaultGroup, zc::pg::kNullAsZero),
      Col("is_support", &T::IsSupportGroup, zc::pg::kNullAsZero), Col("type", &T::Type),
      Col("global_role_id", &T::GlobalRoleID), Col("session_count_mobile", &T::SessionCountMobile),
      Col("session_count_web", &T::SessionCountWeb), Col("session_count_desktop", &T::SessionCountDesktop),
      Col("max_inactive_logout_ttl_min", &T::MaxInactiveLogoutTTLMin), Col("history_time", &T::HistoryTime));
};

template <>
struct zc::pg::Columns<zc::model::Members> {
  using T = zc::model::Members;
  static constexpr auto fields = zc::Fields(Col("id", &T::ID), Col("email", &T::Email));
};

// The TOTP secret is kept in its encrypted form.
template <>
struct zc::pg::Columns<zc::model::UserTOTP> {
  using T = zc::model::UserTOTP;
  static constexpr auto fields =
      zc::Fields(Col("id", &T::ID), Col("user_id", &T::UserID), Col("secret", &T::Secret, zc::pg::kSealed),
                      Col("enabled", &T::Enabled), Col("create_time", &T::CreateTime));
};

// Reserve codes are kept in their encrypted form.
template <>
struct zc::pg::Columns<zc::model::UserTOTPReservedCode> {
  using T = zc::model::UserTOTPReservedCode;
  static constexpr auto fields =
      zc::Fields(Col("id", &T::ID), Col("user_id", &T::UserID), Col("code", &T::Code, zc::pg::kSealed));
};

// time_zone is the user's, filled by reads that join users.
template <>
struct zc::pg::Columns<zc::model::UserNotifySettings> {
  using T = zc::model::UserNotifySettings;
  static constexpr auto fields =
      zc::Fields(Col("id", &T::ID), Col("user_id", &T::UserID), Col("notify_before_days", &T::NotifyBeforeDays),
                      Col("last_notify_time", &T::LastNotifyTime), Col("time_zone", &T::Timezone));
};

// The saved settings travel as JSON text (jsonb column); reading anything but text fails.
template <>
struct zc::pg::Codec<zc::model::UserPreDefinedAPIData> {
  static constexpr Oid kType = oid::kUnknown;
  static void Encode(const zc::model::UserPreDefinedAPIData& v, Arg& out);
  static Error Decode(std::string_view text, zc::model::UserPreDefinedAPIData& out);
};

template <>
struct zc::pg::Columns<zc::model::UserPredefinedAPISetting> {
  using T = zc::model::UserPredefinedAPISetting;
  static constexpr auto fields =
      zc::Fields(Col("id", &T::ID), Col("user_id", &T::UserID), Col("operation_id", &T::OperationID),
                      Col("data", &T::Data), Col("create_time", &T::CreateTime));
};

template <>
struct zc::pg::Columns<zc::model::DomainSubscription> {
  using T = zc::model::DomainSubscription;
  static constexpr auto fields = zc::Fields(
      Col("id", &T::ID), Col("user_id", &T::UserID), Col("domain_id", &T::DomainID), Col("type", &T::Type),
      Col("subscribe_on_detectors", &T::SubscribeOnDetectors),
      Col("subscribe_on_disconnections", &T::SubscribeOnDisconnections));
};

// The user's columns by their names ("id" fills the user's ID), the subscription's under
// "domain_subscriptions.".
template <>
struct zc::pg::Columns<zc::model::UserWithDomainSubscription> {
  using T = zc::model::UserWithDomainSubscription;
  static constexpr auto fields = zc::Fields(zc::pg::Base<zc::model::User>(),
                                                 Nested("domain_subscriptions.", &T::DomainSubscription));
};

template <>
struct zc::pg::Columns<zc::model::UserNodes> {
  using T = zc::model::UserNodes;
  static constexpr auto fields =
      zc::Fields(Nested("users.", &T::User), Nested("user_nodes.", &T::UserNode),
                      Nested("role_nodes.", &T::RoleNode), Nested("domain_subscriptions.", &T::DomainSubscription));
};

template <>
struct zc::pg::Columns<zc::model::DomainSession> {
  using T = zc::model::DomainSession;
  static constexpr auto fields = zc::Fields(Col("id", &T::ID), Col("domain_id", &T::DomainID),
                                                 Col("client_id", &T::ClientID), Col("expires_at", &T::ExpiresAt));
};
