// Backups of a domain's VMS configuration: one backup per run, one node backup per VMS server in
// it, the tasks that make and restore backups, and the schedule of the runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json/record.h"
#include "common/pg/record.h"

namespace zc::model::backup {

using zc::json::Time;

// Task statuses, in both task tables.
inline constexpr std::string_view kTaskStatusQueue = "queue";
inline constexpr std::string_view kTaskStatusRunning = "running";
inline constexpr std::string_view kTaskStatusDone = "done";
inline constexpr std::string_view kTaskStatusWarning = "warning";
inline constexpr std::string_view kTaskStatusError = "error";

// The id of the one row of domain_backups_schedule.
inline constexpr std::string_view kScheduleID = "71ae1e94-dc80-49f1-8c18-0f8621f2913c";

struct DomainBackup {
  int64_t ID = 0;                              // "id", id
  std::optional<int64_t> CreatorUserID;        // "creatorUserId", creator_user_id
  std::string Title;                           // "title", title
  Time CreateTime{};                           // "createTime", create_time
  int64_t DomainID = 0;                        // "domainId", domain_id
  bool IsNeedKeep = false;                     // "IsNeedKeep", is_need_keep
  bool IsManual = false;                       // "IsManual", is_manual
  // Set once a deletion has begun deleting the backup's archives: no restore is made of it.
  bool IsBeingDeleted = false;                 // -, is_being_deleted
  std::vector<std::string> AffectedNodes;      // "affectedNodes": not stored
};

struct NodeBackup {
  int64_t ID = 0;               // "id", id
  int64_t DomainBackupID = 0;   // "domainBackupId", domain_backup_id
  std::string NodeName;         // "nodeName", node_name
  std::string FileKey;          // -, file_key
  Time CreatedUTC{};            // "createTime", create_time
  std::string HashMD5;          // "hashMd5", hash_md5
};

struct DomainBackupRestoreTask {
  int64_t ID = 0;                        // "id"
  int64_t DomainID = 0;                  // "domainId"
  int64_t BackupID = 0;                  // "backupId"
  std::string Status;                    // "status"
  std::optional<std::string> Message;    // "message"
  Time CreateTime{};                     // "createTime"
  std::vector<std::string> RestoreNodes; // "restoreNodes"
};

struct DomainMakeBackupTask {
  int64_t ID = 0;                        // "id"
  int64_t DomainID = 0;                  // "domainId"
  std::string Status;                    // "status"
  std::optional<std::string> Message;    // "message"
  std::optional<int64_t> BackupID;       // "backupId"
  Time CreateTime{};                     // "createTime"
  bool IsManual = false;                 // "isManual"
};

struct ScheduleStoreEntity {
  std::string ID;            // "id"
  json::RawMessage Schedule; // "schedule"
};

// Given fields are written; absent ones stay as they are.
struct UpdateDomainBackupParams {
  std::optional<std::string> Title;
  std::optional<bool> IsNeedKeep;
};

// RestoreNodes is written when not empty; Status and Message when given (an empty message is
// stored as an empty text).
struct UpdateRestoreTaskParams {
  std::vector<std::string> RestoreNodes;
  std::optional<std::string> Status;
  std::optional<std::string> Message;
};

// An empty text or a zero id leaves its column as it is.
struct UpdateMakeTaskParams {
  std::string Status;
  std::string Message;
  int64_t BackupID = 0;
};

}  // namespace zc::model::backup

template <>
struct zc::json::Describe<zc::model::backup::DomainBackup> {
  using T = zc::model::backup::DomainBackup;
  static constexpr auto fields = zc::Fields(
      Field("id", &T::ID), Field("creatorUserId", &T::CreatorUserID), Field("title", &T::Title),
      Field("createTime", &T::CreateTime), Field("domainId", &T::DomainID), Field("IsNeedKeep", &T::IsNeedKeep),
      Field("IsManual", &T::IsManual), Field("affectedNodes", &T::AffectedNodes));
};
template <>
struct zc::json::Describe<zc::model::backup::NodeBackup> {
  using T = zc::model::backup::NodeBackup;
  static constexpr auto fields =
      zc::Fields(Field("id", &T::ID), Field("domainBackupId", &T::DomainBackupID),
                      Field("nodeName", &T::NodeName), Field("createTime", &T::CreatedUTC),
                      Field("hashMd5", &T::HashMD5));
};
template <>
struct zc::json::Describe<zc::model::backup::DomainBackupRestoreTask> {
  using T = zc::model::backup::DomainBackupRestoreTask;
  static constexpr auto fields = zc::Fields(
      Field("id", &T::ID), Field("domainId", &T::DomainID), Field("backupId", &T::BackupID),
      Field("status", &T::Status), Field("message", &T::Message), Field("createTime", &T::CreateTime),
      Field("restoreNodes", &T::RestoreNodes));
};
template <>
struct zc::json::Describe<zc::model::backup::DomainMakeBackupTask> {
  using T = zc::model::backup::DomainMakeBackupTask;
  static constexpr auto fields = zc::Fields(
      Field("id", &T::ID), Field("domainId", &T::DomainID), Field("status", &T::Status),
      Field("message", &T::Message), Field("backupId", &T::BackupID), Field("createTime", &T::CreateTime),
      Field("isManual", &T::IsManual));
};
template <>
struct zc::json::Describe<zc::model::backup::ScheduleStoreEntity> {
  using T = zc::model::backup::ScheduleStoreEntity;
  static constexpr auto fields = zc::Fields(Field("id", &T::ID), Field("schedule", &T::Schedule));
};

template <>
struct zc::pg::Columns<zc::model::backup::DomainBackup> {
  using T = zc::model::backup::DomainBackup;
  static constexpr auto fields = zc::Fields(
      Col("id", &T::ID), Col("title", &T::Title), Col("domain_id", &T::DomainID), Col("create_time", &T::CreateTime),
      Col("is_need_keep", &T::IsNeedKeep), Col("is_manual", &T::IsManual),
      Col("creator_user_id", &T::CreatorUserID), Col("is_being_deleted", &T::IsBeingDeleted));
};
template <>
struct zc::pg::Columns<zc::model::backup::NodeBackup> {
  using T = zc::model::backup::NodeBackup;
  static constexpr auto fields = zc::Fields(
      Col("id", &T::ID), Col("node_name", &T::NodeName), Col("domain_backup_id", &T::DomainBackupID),
      Col("file_key", &T::FileKey), Col("hash_md5", &T::HashMD5), Col("create_time", &T::CreatedUTC));
};
template <>
struct zc::pg::Columns<zc::model::backup::DomainBackupRestoreTask> {
  using T = zc::model::backup::DomainBackupRestoreTask;
  static constexpr auto fields = zc::Fields(
      Col("id", &T::ID), Col("backup_id", &T::BackupID), Col("domain_id", &T::DomainID), Col("status", &T::Status),
      Col("create_time", &T::CreateTime), Col("restore_nodes", &T::RestoreNodes), Col("message", &T::Message));
};
template <>
struct zc::pg::Columns<zc::model::backup::DomainMakeBackupTask> {
  using T = zc::model::backup::DomainMakeBackupTask;
  static constexpr auto fields = zc::Fields(
      Col("id", &T::ID), Col("domain_id", &T::DomainID), Col("backup_id", &T::BackupID), Col("status", &T::Status),
      Col("create_time", &T::CreateTime), Col("is_manual", &T::IsManual), Col("message", &T::Message));
};
template <>
struct zc::pg::Columns<zc::model::backup::ScheduleStoreEntity> {
  using T = zc::model::backup::ScheduleStoreEntity;
  static constexpr auto fields = zc::Fields(Col("id", &T::ID), Col("schedule", &T::Schedule));
};
