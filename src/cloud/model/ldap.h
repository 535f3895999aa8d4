// Outside LDAP directories from which users and groups are imported: the source with its
// connection data, its encrypted administrator password and its sync schedule, the mirrored
// groups, what the directory returned, and the progress of a sync.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/model/user.h"
#include "common/error.h"
#include "common/json/record.h"

namespace zc::model {

// A scheduled job of the cron manager.
struct CronJob {
  std::string ID;                       // "id", id: a UUID in its 36-character form
  std::string Type;                     // "type", type
  std::string CronCode;                 // "cronCode", cron_code
  std::optional<std::string> Timezone;  // "timeZone", time_zone
  std::string Meta;                     // "meta", meta: JSON bytes
};

inline constexpr std::string_view CronJobTypeSyncWithLdapServer = "sync_with_ldap_server";
inline constexpr std::string_view kZeroUUID = "00000000-0000-0000-0000-000000000000";

struct LdapSyncCronSchedule {
  std::string TimeZone;
  std::string CronCodeRaw;  // minute hour day-of-month month day-of-week
  std::string CronJobId = std::string(kZeroUUID);  // UUID text
};

struct StartTime {
  int64_t Hours = 0;
  int64_t Minutes = 0;
};

struct RepeatInterval {
  std::optional<int> Hours;
  std::optional<std::vector<std::string>> WeekDays;
};

// The older schedule format.
struct LdapSyncSchedule {
  std::string TimeZone;
  std::shared_ptr<model::StartTime> StartTime;
  std::shared_ptr<RepeatInterval> Repeat;
};

struct LdapCronMeta {
  int64_t SourceID = 0;  // "SourceID"
};

struct LdapSyncInfo {
  std::string Status;
  std::string Msg;
  std::optional<Time> TimeStartedUTC;
  std::optional<Time> TimeFinishedUTC;

  // finish - start, or now - start without a finish; none without a start. Whole seconds.
  std::optional<int64_t> GetSyncProcessDurationSec() const;
};

// One configured directory. The administrator password never appears in JSON written to
// clients; it is stored only encrypted.
struct LdapSource {
  int64_t ID = 0;                                  // "id", id
  std::string SourceName;                          // "sourceName", source_name
  std::string LdapServerNetworkName;               // "ldapServerNetworkName"
  int Port = 0;                                    // "port"
  bool UseSSL = false;                             // "useSSL"
  std::string AdminName;                           // "adminName"
  std::string AdminPass;                           // "adminPass": read from input, never written
  std::optional<std::string> AdminPassEncrypted;   // "adminPassEncrypted": never written
  std::string SearchBaseDN;                        // "searchBaseDN"
  std::string SearchFilter;                        // "searchFilter"
  std::string LdapAttrUserLogin;                   // "ldapAttrUserLogin"
  std::optional<std::string> LdapAttrUserName;     // "ldapAttrUserName"
  std::string LdapAttrDN;                          // "ldapAttrDN"
  std::string VmsUID;                              // "vmsUID", not stored
  std::shared_ptr<LdapSyncCronSchedule> SyncCronSchedule;  // "SyncCronSchedule", not stored
  std::optional<std::string> SyncScheduleDbRecord;  // "syncSchedule", sync_schedule
  std::optional<int64_t> UserNodeId;               // "userNodeId"
  std::optional<int64_t> UserGroupId;              // "userGroupId"
  bool ImportNonGroupLdapUsers = false;            // "importNonGroupLdapUsers"
  std::shared_ptr<model::LdapSyncInfo> LdapSyncInfo;  // "LdapSyncInfo", not stored

  // "ldap://host:port" or "ldaps://host:port".
  std::string GetURL() const;
  Error DecryptAdminPass(std::string_view keyHex);
  Error EncryptAdminPass(std::string_view keyHex);
  std::shared_ptr<CronJob> GetNewLdapSourceSyncCronJob() const;
  std::shared_ptr<CronJob> GetLdapSourceSyncCronJob() const;
  std::string GetSourceUserGroupName() const;
  std::string GetLdapGroupUserGroupName(std::string_view groupName) const;
  Error ReadSyncCronScheduleFromDBRecord();
  Result<std::shared_ptr<LdapSyncSchedule>> GetOldSyncScheduleFromDBRecord() const;
  Error UpdateScheduleDBRecord();
};

// DecryptAdminPass of an absent source fails with "ldap source is nil".
Error DecryptAdminPass(LdapSource* source, std::string_view keyHex);

struct LdapSourceWithDeprecated : LdapSource {
  std::string AdminPassDeprecatedInDB;  // "adminPassDeprecated" (read only), admin_pass
};

// The form in which a source travels to a VMS server: the plain administrator password is
// included, since the VMS binds to the directory itself.
struct VMSLdapSource : LdapSource {
  VMSLdapSource() = default;
  explicit VMSLdapSource(const LdapSource& s) : LdapSource(s) {}
};

struct LdapGroup {
  int64_t ID = 0;                     // "id"
  int64_t SourceId = 0;               // "sourceId"
  std::string Name;                   // "name"
  std::string DN;                     // "dn"
  std::vector<uint8_t> GUID;          // "guid"
  std::optional<int64_t> UserNodeId;  // "userNodeId"
  std::optional<int64_t> UserGroupId;  // "userGroupId"
  std::shared_ptr<model::LdapSyncInfo> LdapSyncInfo;  // "LdapSyncInfo"

  std::string GetUserGroupExpectedName() const;
};

struct LdapUser {
  std::string DN;     // "dn"
  std::string Login;  // "login"
  std::string Name;   // "name"
};

struct LdapGroupMember {
  std::string DN;     // "dn"
  std::string Login;  // "login"
};

struct LdapGroupInLdap {
  std::vector<uint8_t> GUID;            // "guid"
  std::string DN;                       // "dn"
  std::string Name;                     // "name"
  std::vector<LdapGroupMember> Member;  // "member"
};

struct LdapGroupInLdapWithUsers {
  LdapGroupInLdap Group;
  std::vector<LdapUser> Users;
};

struct LdapSourceGroupsInfo {
  std::vector<LdapGroup> GroupsInternal;
  std::vector<LdapGroupInLdap> GroupsInLDAP;
};

struct LdapSourceWithUsersInfo {
  LdapSource Source;
  std::vector<LdapUser> ExternalUsers;
  std::vector<User> InternalUsers;
};

struct CreateLdapUserParams {
  LdapUser LDAPUser;
  int64_t LDAPSourceId = 0;
  int64_t IndicesLimit = 0;
};

// Day names to day-of-week numbers of the cron format.
const std::map<std::string, int>& WeekDays();

// The older schedule as a cron schedule (zero job id); none for none.
std::shared_ptr<LdapSyncCronSchedule> ConvertOldShedFormatToCronFormat(const LdapSyncSchedule* old);

}  // namespace zc::model

template <>
struct zc::json::Describe<zc::model::CronJob> {
  using T = zc::model::CronJob;
  static constexpr auto fields = zc::Fields(Field("id", &T::ID), Field("type", &T::Type),
                                                 Field("cronCode", &T::CronCode), Field("timeZone", &T::Timezone),
                                                 Field("meta", &T::Meta));
};
template <>
struct zc::json::Describe<zc::model::LdapSyncCronSchedule> {
  using T = zc::model::LdapSyncCronSchedule;
  static constexpr auto fields = zc::Fields(Field("TimeZone", &T::TimeZone),
                                                 Field("CronCodeRaw", &T::CronCodeRaw),
                                                 Field("CronJobId", &T::CronJobId));
};
template <>
struct zc::json::Describe<zc::model::StartTime> {
  using T = zc::model::StartTime;
  static constexpr auto fields = zc::Fields(Field("Hours", &T::Hours), Field("Minutes", &T::Minutes));
};
template <>
struct zc::json::Describe<zc::model::RepeatInterval> {
  using T = zc::model::RepeatInterval;
  static constexpr auto fields = zc::Fields(Field("Hours", &T::Hours), Field("WeekDays", &T::WeekDays));
};
template <>
struct zc::json::Describe<zc::model::LdapSyncSchedule> {
  using T = zc::model::LdapSyncSchedule;
  static constexpr auto fields = zc::Fields(Field("TimeZone", &T::TimeZone), Field("StartTime", &T::StartTime),
                                                 Field("Repeat", &T::Repeat));
};
template <>
struct zc::json::Describe<zc::model::LdapCronMeta> {
  static constexpr auto fields = zc::Fields(Field("SourceID", &zc::model::LdapCronMeta::SourceID));
};
template <>
struct zc::json::Describe<zc::model::LdapSyncInfo> {
  using T = zc::model::LdapSyncInfo;
  static constexpr auto fields = zc::Fields(Field("Status", &T::Status), Field("Msg", &T::Msg),
                                                 Field("TimeStartedUTC", &T::TimeStartedUTC),
                                                 Field("TimeFinishedUTC", &T::TimeFinishedUTC));
};

namespace zc::model::detail {
// The fields of a source; adminFlags applies to the two password fields.
template <class T>
constexpr auto LdapSourceFields(unsigned adminFlags) {
  using zc::json::Field;
  return zc::Fields(
      Field("id", &T::ID), Field("sourceName", &T::SourceName),
      Field("ldapServerNetworkName", &T::LdapServerNetworkName), Field("port", &T::Port), Field("useSSL", &T::UseSSL),
      Field("adminName", &T::AdminName), Field("adminPass", &T::AdminPass, adminFlags),
      Field("adminPassEncrypted", &T::AdminPassEncrypted, zc::json::kNoWrite), Field("searchBaseDN", &T::SearchBaseDN),
      Field("searchFilter", &T::SearchFilter), Field("ldapAttrUserLogin", &T::LdapAttrUserLogin),
      Field("ldapAttrUserName", &T::LdapAttrUserName), Field("ldapAttrDN", &T::LdapAttrDN),
      Field("vmsUID", &T::VmsUID), Field("SyncCronSchedule", &T::SyncCronSchedule),
      Field("syncSchedule", &T::SyncScheduleDbRecord), Field("userNodeId", &T::UserNodeId),
      Field("userGroupId", &T::UserGroupId), Field("importNonGroupLdapUsers", &T::ImportNonGroupLdapUsers),
      Field("LdapSyncInfo", &T::LdapSyncInfo));
}
}  // namespace zc::model::detail

template <>
struct zc::json::Describe<zc::model::LdapSource> {
  static constexpr auto fields = zc::model::detail::LdapSourceFields<zc::model::LdapSource>(kNoWrite);
};
template <>
struct zc::json::Describe<zc::model::VMSLdapSource> {
  static constexpr auto fields = zc::model::detail::LdapSourceFields<zc::model::LdapSource>(kNone);
};
template <>
struct zc::json::Describe<zc::model::LdapSourceWithDeprecated> {
  using T = zc::model::LdapSourceWithDeprecated;
  static constexpr auto fields = zc::ConcatFields(
      zc::model::detail::LdapSourceFields<zc::model::LdapSource>(kNoWrite),
      zc::Fields(Field("adminPassDeprecated", &T::AdminPassDeprecatedInDB, kNoWrite)));
};
template <>
struct zc::json::Describe<zc::model::LdapGroup> {
  using T = zc::model::LdapGroup;
  static constexpr auto fields = zc::Fields(
      Field("id", &T::ID), Field("sourceId", &T::SourceId), Field("name", &T::Name), Field("dn", &T::DN),
      Field("guid", &T::GUID), Field("userNodeId", &T::UserNodeId), Field("userGroupId", &T::UserGroupId),
      Field("LdapSyncInfo", &T::LdapSyncInfo));
};
template <>
struct zc::json::Describe<zc::model::LdapUser> {
  using T = zc::model::LdapUser;
  static constexpr auto fields = zc::Fields(Field("dn", &T::DN), Field("login", &T::Login), Field("name", &T::Name));
};
template <>
struct zc::json::Describe<zc::model::LdapGroupMember> {
  using T = zc::model::LdapGroupMember;
  static constexpr auto fields = zc::Fields(Field("dn", &T::DN), Field("login", &T::Login));
};
template <>
struct zc::json::Describe<zc::model::LdapGroupInLdap> {
  using T = zc::model::LdapGroupInLdap;
  static constexpr auto fields = zc::Fields(Field("guid", &T::GUID), Field("dn", &T::DN), Field("name", &T::Name),
                                                 Field("member", &T::Member));
};
template <>
struct zc::json::Describe<zc::model::LdapGroupInLdapWithUsers> {
  using T = zc::model::LdapGroupInLdapWithUsers;
  static constexpr auto fields = zc::Fields(Field("Group", &T::Group), Field("Users", &T::Users));
};

// The stored columns of a source; the plain password, the decoded schedule, the VMS id and the
// sync state have none.
template <>
struct zc::pg::Columns<zc::model::LdapSource> {
  using T = zc::model::LdapSource;
  static constexpr auto fields = zc::Fields(
      Col("id", &T::ID), Col("source_name", &T::SourceName), Col("ldap_server_network_name", &T::LdapServerNetworkName),
      Col("port", &T::Port), Col("use_ssl", &T::UseSSL), Col("admin_name", &T::AdminName),
      Col("admin_pass_encrypted", &T::AdminPassEncrypted), Col("search_base_dn", &T::SearchBaseDN),
      Col("search_filter", &T::SearchFilter), Col("ldap_attr_user_login", &T::LdapAttrUserLogin),
      Col("ldap_attr_user_name", &T::LdapAttrUserName), Col("ldap_attr_dn", &T::LdapAttrDN),
      Col("sync_schedule", &T::SyncScheduleDbRecord), Col("user_node_id", &T::UserNodeId),
      Col("user_group_id", &T::UserGroupId), Col("import_non_group_ldap_users", &T::ImportNonGroupLdapUsers));
};

// admin_pass (the password of sources from before encryption) may be NULL; it reads as empty.
template <>
struct zc::pg::Columns<zc::model::LdapSourceWithDeprecated> {
  using T = zc::model::LdapSourceWithDeprecated;
  static constexpr auto fields = zc::Fields(
      zc::pg::Base<zc::model::LdapSource>(), Col("admin_pass", &T::AdminPassDeprecatedInDB, zc::pg::kNullAsZero));
};

template <>
struct zc::pg::Columns<zc::model::LdapGroup> {
  using T = zc::model::LdapGroup;
  static constexpr auto fields = zc::Fields(
      Col("id", &T::ID), Col("source_id", &T::SourceId), Col("name", &T::Name), Col("dn", &T::DN),
      Col("guid", &T::GUID), Col("user_node_id", &T::UserNodeId), Col("user_group_id", &T::UserGroupId));
};

// meta is JSON text; the store reads a NULL as the empty text and writes the empty text as NULL.
template <>
struct zc::pg::Columns<zc::model::CronJob> {
  using T = zc::model::CronJob;
  static constexpr auto fields = zc::Fields(Col("id", &T::ID), Col("type", &T::Type),
                                                 Col("cron_code", &T::CronCode), Col("time_zone", &T::Timezone),
                                                 Col("meta", &T::Meta));
};
