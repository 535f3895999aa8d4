// Stored files, exported media and the query of their list, and the small records of the watch
// lists (face metadata, face synchronisation state, plate numbers and their import task).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/model/domain.h"
#include "cloud/model/user.h"
#include "cloud/util/paging.h"
#include "common/error.h"
#include "common/json/record.h"
#include "common/pg/record.h"

namespace zc::http {
class Request;
}

namespace zc::model {

// One stored file.
struct FileInfo {
  int64_t ID = 0;                            // -, id
  std::string Key;                           // "fileKey", key
  Time CreationTime{};                       // "createTime", create_time
  std::optional<int64_t> DomainID;           // "domainId", domain_id
  int64_t UploadedSize = 0;                  // "size", uploaded_size
  std::optional<Time> HistoryTime;           // -, history_time
  std::optional<int64_t> HistoryUserID;      // -, history_user_id
  std::optional<std::string> HistoryReason;  // -, history_reason
  std::string MimeType;                      // "mimeType", mime_type
  std::string OriginalName;                  // "name", original_name
  std::string PreviewLink;                   // "previewLink", left out when empty
  std::string ShareLink;                     // "downloadLink", left out when empty
  int64_t PartIndex = 0;                     // -, part_index
  bool Ready = false;                        // -, ready
  int64_t TargetSize = 0;                    // -, target_size
  std::optional<int64_t> UserID;             // "userId", user_id
  std::optional<Time> ExpireTime;            // "expiryTime", expire_time
  std::string StorageLimitType;              // -, storage_limit_type

  void IncrementSize(int64_t n) { UploadedSize += n; }
  FileInfo& GetFileInfo() { return *this; }
  // Does nothing: a FileInfo is its own file info.
  void SetFileInfo(const FileInfo&) {}
  void SetHistoryUser(const User& u) { HistoryUserID = u.ID; }
  void SetHistoryReason(std::string reason) { HistoryReason = std::move(reason); }
  bool IsVideo() const;
  bool IsImage() const;
  bool IsPdf() const;
};

struct File {
  int64_t FileInfoID = 0;  // -, file_info_id
  model::FileInfo FileInfo;  // embedded; columns under "file_info."

  File& GetFile() { return *this; }
  model::FileInfo& GetFileInfo() { return FileInfo; }
  void SetFileInfo(const model::FileInfo* info);
};

// The select-list text that maps the columns of the file table aliased by columnPrefix into the
// embedded FileInfo of a File.
std::string generateColumnsStrWithColumnsPrefix(std::string_view columnPrefix, std::string_view aliasPrefix);
// The list built with "f." and ` "file_info.`.
const std::string& FileColumnsStr();

struct MmExportFile {
  int64_t ID = 0;                                   // "id"
  std::string Reason;                               // "reason"
  std::optional<std::string> Username;              // "username"
  std::optional<std::string> Comment;               // "comment"
  Time RecordingStart{};                            // "recordingStart"
  Time RecordingEnd{};                              // "recordingEnd"
  std::optional<Time> RecordingStartLocal;          // "recordingStartLocal"
  std::optional<Time> RecordingEndLocal;            // "recordingEndLocal"
  std::optional<std::string> CameraID;              // "cameraId"
  std::optional<std::string> CameraName;            // "cameraName"
  bool IsManual = false;                            // "IsManual"
  std::string DurationFormatted;                    // "durationFormatted", left out when empty
  std::string SizeFormatted;                        // "sizeFormatted", left out when empty
  std::string SharedLink;                           // "shareLink", left out when empty
  std::optional<Time> LinkExpiryTime;               // "sharingExpireTime"
  std::optional<std::string> AccessPassword;        // -, access_password
  model::File File;                                 // embedded
};

struct MmExportUnreadyFile {
  int64_t ID = 0;                          // "id"
  Time CreationTime{};                     // "createTime"
  int64_t TargetSize = 0;                  // "targetSize"
  int64_t UploadedSize = 0;                // "uploadedSize"
  std::string Name;                        // "name", original_name
  std::optional<std::string> Username;     // "username"
  std::optional<std::string> CameraName;   // "cameraName"
};

// The storage allowances of one owner (a domain or a user) and what its files use of them.
struct StorageQuota {
  int64_t ID = 0;                           // id
  std::optional<int64_t> DomainID;          // domain_id
  std::optional<int64_t> UserID;            // user_id
  std::optional<int64_t> DailyQuota;        // daily_quota
  std::optional<int64_t> MonthlyQuota;      // monthly_quota
  std::optional<int64_t> FixedQuota;        // fixed_quota
  std::optional<Time> DailyStarted;         // daily_started
  std::optional<int64_t> DailyUsed;         // daily_used
  std::optional<Time> MonthlyStarted;       // monthly_started
  std::optional<int64_t> MonthlyUsed;       // monthly_used
  std::optional<int64_t> FixedUsed;         // fixed_used
};

// A storage charge made for an upload whose file record is not written yet (table
// storage_charges_pending): the owner it was charged to, as the record names it, and how much.
struct StorageChargePending {
  int64_t ID = 0;                    // id
  std::string StorageLimitType;      // storage_limit_type
  std::optional<int64_t> DomainID;   // domain_id
  std::optional<int64_t> UserID;     // user_id
  int64_t Amount = 0;                // amount
  Time ChargedAt{};                  // charged_at
};

struct MmExportFilePage : CommonPage {
  std::vector<std::shared_ptr<MmExportFile>> Files;
  const std::vector<std::shared_ptr<MmExportFile>>& Content() const { return Files; }
};

struct MmExportUnreadyFilePage : CommonPage {
  std::vector<std::shared_ptr<MmExportUnreadyFile>> Files;
  const std::vector<std::shared_ptr<MmExportUnreadyFile>>& Content() const { return Files; }
};

// What the store needs of a query of a domain's exported files.
class ListFilesParams {
 public:
  virtual ~ListFilesParams() = default;
  virtual const std::shared_ptr<model::Domain>& GetDomain() const = 0;
  virtual const std::vector<std::string>& MimeTypesFilter() const = 0;
  virtual const std::string& NameFilter() const = 0;
  virtual const std::optional<Time>& CreateTimeStart() const = 0;
  virtual const std::optional<Time>& CreateTimeEnd() const = 0;
  virtual std::vector<std::string> SortBy() const = 0;
  virtual int64_t Limit() const = 0;
  virtual int64_t Offset() const = 0;
};

// The query of the list of a domain's exported files.
class ListMmExportFilesParameters : public ListFilesParams {
 public:
  util::ListPageParamsImpl ListPageParamsImpl;  // "page[offset]", "page[limit]"
  int64_t DomainID = 0;                         // "domainId"
  std::string FieldsToSortBy;                   // "sort"
  std::string FilterFileType;                   // "filter[fileType]"
  std::string FilterName;                       // "filter[name]"
  std::string FilterCreateTimeStartStr;         // "filter[createTime][start]"
  std::string FilterCreateTimeEndStr;           // "filter[createTime][end]"

  // Binds the query, the paging and the path's "domainId", then parses the filters; the first
  // failure is returned (path id, then file kind, then times).
  Error ParseAndValidateParams(const http::Request& r);
  std::vector<std::string> SortBy() const override;
  const std::shared_ptr<model::Domain>& GetDomain() const override { return domain_; }
  void SetDomain(const model::Domain& d) { domain_ = std::make_shared<model::Domain>(d); }
  const std::vector<std::string>& MimeTypesFilter() const override { return mimeTypesFilter_; }
  const std::string& NameFilter() const override { return FilterName; }
  const std::optional<Time>& CreateTimeStart() const override { return createTimeStart_; }
  const std::optional<Time>& CreateTimeEnd() const override { return createTimeEnd_; }
  int64_t Limit() const override { return ListPageParamsImpl.Limit(); }
  int64_t Offset() const override { return ListPageParamsImpl.Offset(); }

 private:
  std::shared_ptr<model::Domain> domain_;
  std::vector<std::string> mimeTypesFilter_;
  std::optional<Time> createTimeStart_;
  std::optional<Time> createTimeEnd_;
};

// MIME types of the comma-separated file kinds "video", "image", "pdf"; "unknown.field" for any
// other piece.
Result<std::vector<std::string>> MimeTypesOfFileKinds(std::string_view kinds);

inline constexpr std::string_view GenderMale = "male";
inline constexpr std::string_view GenderFemale = "female";
inline constexpr std::string_view GenderUnknown = "unknown";

struct FaceMetaParams {
  std::optional<std::string> Name;               // "name"
  std::optional<std::string> Surname;            // "surname", left out when absent
  std::optional<std::string> Comment;            // "comment"
  std::optional<std::string> AdditionalComment;  // "additionalComment", left out when absent
  std::optional<int> Age;                        // "age", left out when absent
  std::optional<std::string> Gender;             // "gender", left out when absent
  std::optional<std::string> Department;         // "department", left out when absent
  std::optional<std::string> Title;              // "title", left out when absent

  Error Validate() const;
};

struct DomainFaceSynchronizationStatus {
  int64_t DomainID = 0;                    // -, domain_id
  Time DomainVersion{};                    // -, domain_version
  std::shared_ptr<std::string> ServerName;  // "serverName"
  // The zone of the shifted version (the local zone); null until shifted.
  const date::time_zone* DomainVersionZone = nullptr;

  void AddLocalZoneToVersionWithSaveOffset();
};

// The version of a domain's plate-list data that one VMS server has taken over (the zero time:
// nothing yet).
struct DomainLPRSyncStatus {
  int64_t DomainID = 0;      // domain_id
  Time DomainVersion{};      // domain_version
  std::string ServerName;    // server_name
};

struct AddNumberToLPRListParams {
  std::shared_ptr<std::string> Comment;
  std::string Number;
  std::shared_ptr<Time> ExpiresAt;

  Error Validate() const;
};

struct AddNumbersFromFileTask {
  std::string Status;               // "status": "running", "done" or "error"
  std::vector<std::string> Errors;  // "errors"

  bool IsStatusRunning() const { return Status == "running"; }
};

struct LPRNumber {
  int64_t ID = 0;                            // "id"
  std::string Number;                        // "number"
  std::string VmsID;                         // "vmsId"
  std::optional<std::string> LPRListVmsID;   // "lprListVmsId"
  std::optional<std::string> Comment;        // "comment"
  int64_t LPRListID = 0;                     // "lprListId"
  Time CreateTime{};                         // -
  Time ChangeTime{};                         // -
  std::optional<Time> HistoryTime;           // -
  std::optional<Time> ExpiresAt;             // "expiresAt"
  std::optional<int64_t> FileInfoId;         // "fileInfoId"
  std::string PreviewLink;                   // "previewLink", left out when empty

  bool IsHasImage() const { return FileInfoId.has_value(); }
};

}  // namespace zc::model

template <>
struct zc::json::Describe<zc::model::FileInfo> {
  using T = zc::model::FileInfo;
  static constexpr auto fields = zc::Fields(
      Field("fileKey", &T::Key), Field("createTime", &T::CreationTime), Field("domainId", &T::DomainID),
      Field("size", &T::UploadedSize), Field("mimeType", &T::MimeType), Field("name", &T::OriginalName),
      Field("previewLink", &T::PreviewLink, kOmitEmpty), Field("downloadLink", &T::ShareLink, kOmitEmpty),
      Field("userId", &T::UserID), Field("expiryTime", &T::ExpireTime));
};
template <>
struct zc::json::Describe<zc::model::File> {
  static constexpr auto fields = zc::Fields(Embed(&zc::model::File::FileInfo));
};
template <>
struct zc::json::Describe<zc::model::MmExportFile> {
  using T = zc::model::MmExportFile;
  static constexpr auto fields = zc::Fields(
      Field("id", &T::ID), Field("reason", &T::Reason), Field("username", &T::Username), Field("comment", &T::Comment),
      Field("recordingStart", &T::RecordingStart), Field("recordingEnd", &T::RecordingEnd),
      Field("recordingStartLocal", &T::RecordingStartLocal), Field("recordingEndLocal", &T::RecordingEndLocal),
      Field("cameraId", &T::CameraID), Field("cameraName", &T::CameraName), Field("IsManual", &T::IsManual),
      Field("durationFormatted", &T::DurationFormatted, kOmitEmpty),
      Field("sizeFormatted", &T::SizeFormatted, kOmitEmpty), Field("shareLink", &T::SharedLink, kOmitEmpty),
      Field("sharingExpireTime", &T::LinkExpiryTime), Embed(&T::File));
};
template <>
struct zc::json::Describe<zc::model::MmExportUnreadyFile> {
  using T = zc::model::MmExportUnreadyFile;
  static constexpr auto fields = zc::Fields(
      Field("id", &T::ID), Field("createTime", &T::CreationTime), Field("targetSize", &T::TargetSize),
      Field("uploadedSize", &T::UploadedSize), Field("name", &T::Name), Field("username", &T::Username),
      Field("cameraName", &T::CameraName));
};
// Column forms. A file record read beside another row comes back under the aliases
// "file_info.<column>" (FileColumnsStr()).
template <>
struct zc::pg::Columns<zc::model::FileInfo> {
  using T = zc::model::FileInfo;
  static constexpr auto fields = zc::Fields(
      Col("id", &T::ID), Col("key", &T::Key), Col("create_time", &T::CreationTime),
      Col("uploaded_size", &T::UploadedSize), Col("history_time", &T::HistoryTime),
      Col("history_user_id", &T::HistoryUserID), Col("history_reason", &T::HistoryReason),
      Col("domain_id", &T::DomainID), Col("mime_type", &T::MimeType), Col("original_name", &T::OriginalName),
      Col("part_index", &T::PartIndex), Col("ready", &T::Ready), Col("target_size", &T::TargetSize),
      Col("user_id", &T::UserID), Col("expire_time", &T::ExpireTime),
      Col("storage_limit_type", &T::StorageLimitType));
};
template <>
struct zc::pg::Columns<zc::model::File> {
  using T = zc::model::File;
  static constexpr auto fields =
      zc::Fields(Col("file_info_id", &T::FileInfoID), Nested("file_info.", &T::FileInfo));
};
template <>
struct zc::pg::Columns<zc::model::MmExportFile> {
  using T = zc::model::MmExportFile;
  static constexpr auto fields = zc::Fields(
      Col("id", &T::ID), Col("reason", &T::Reason), Col("recording_start", &T::RecordingStart),
      Col("recording_end", &T::RecordingEnd), Col("username", &T::Username), Col("comment", &T::Comment),
      Col("recording_start_local", &T::RecordingStartLocal), Col("recording_end_local", &T::RecordingEndLocal),
      Col("camera_id", &T::CameraID), Col("camera_name", &T::CameraName), Col("is_manual", &T::IsManual),
      Col("link_expiry_time", &T::LinkExpiryTime), Col("access_password", &T::AccessPassword),
      Nested("", &T::File));
};
template <>
struct zc::pg::Columns<zc::model::MmExportUnreadyFile> {
  using T = zc::model::MmExportUnreadyFile;
  static constexpr auto fields = zc::Fields(
      Col("id", &T::ID), Col("create_time", &T::CreationTime), Col("target_size", &T::TargetSize),
      Col("uploaded_size", &T::UploadedSize), Col("original_name", &T::Name), Col("username", &T::Username),
      Col("camera_name", &T::CameraName));
};
template <>
struct zc::pg::Columns<zc::model::StorageQuota> {
  using T = zc::model::StorageQuota;
  static constexpr auto fields = zc::Fields(
      Col("id", &T::ID), Col("domain_id", &T::DomainID), Col("daily_quota", &T::DailyQuota),
      Col("monthly_quota", &T::MonthlyQuota), Col("user_id", &T::UserID), Col("daily_started", &T::DailyStarted),
      Col("daily_used", &T::DailyUsed), Col("monthly_started", &T::MonthlyStarted),
      Col("monthly_used", &T::MonthlyUsed), Col("fixed_quota", &T::FixedQuota), Col("fixed_used", &T::FixedUsed));
};
template <>
struct zc::pg::Columns<zc::model::StorageChargePending> {
  using T = zc::model::StorageChargePending;
  static constexpr auto fields = zc::Fields(
      Col("id", &T::ID), Col("storage_limit_type", &T::StorageLimitType), Col("domain_id", &T::DomainID),
      Col("user_id", &T::UserID), Col("amount", &T::Amount), Col("charged_at", &T::ChargedAt));
};
template <>
struct zc::pg::Columns<zc::model::LPRNumber> {
  using T = zc::model::LPRNumber;
  static constexpr auto fields = zc::Fields(
      Col("id", &T::ID), Col("number", &T::Number), Col("vms_id", &T::VmsID), Col("lpr_list_id", &T::LPRListID),
      Col("change_time", &T::ChangeTime), Col("history_time", &T::HistoryTime),
      Col("lpr_list_vms_id", &T::LPRListVmsID), Col("comment", &T::Comment), Col("create_time", &T::CreateTime),
      Col("expires_at", &T::ExpiresAt), Col("file_info_id", &T::FileInfoId));
};

template <>
struct zc::json::Describe<zc::model::FaceMetaParams> {
  using T = zc::model::FaceMetaParams;
  static constexpr auto fields = zc::Fields(
      Field("name", &T::Name), Field("surname", &T::Surname, kOmitNull), Field("comment", &T::Comment),
      Field("additionalComment", &T::AdditionalComment, kOmitNull), Field("age", &T::Age, kOmitNull),
      Field("gender", &T::Gender, kOmitNull), Field("department", &T::Department, kOmitNull),
      Field("title", &T::Title, kOmitNull));
};
template <>
struct zc::json::Describe<zc::model::DomainFaceSynchronizationStatus> {
  static constexpr auto fields =
      zc::Fields(Field("serverName", &zc::model::DomainFaceSynchronizationStatus::ServerName));
};
template <>
struct zc::json::Describe<zc::model::AddNumbersFromFileTask> {
  using T = zc::model::AddNumbersFromFileTask;
  static constexpr auto fields = zc::Fields(Field("status", &T::Status), Field("errors", &T::Errors));
};
template <>
struct zc::json::Describe<zc::model::LPRNumber> {
  using T = zc::model::LPRNumber;
  static constexpr auto fields = zc::Fields(
      Field("id", &T::ID), Field("number", &T::Number), Field("vmsId", &T::VmsID),
      Field("lprListVmsId", &T::LPRListVmsID), Field("comment", &T::Comment), Field("lprListId", &T::LPRListID),
      Field("expiresAt", &T::ExpiresAt), Field("fileInfoId", &T::FileInfoId),
      Field("previewLink", &T::PreviewLink, kOmitEmpty));
};

template <>
struct zc::pg::Columns<zc::model::DomainFaceSynchronizationStatus> {
  using T = zc::model::DomainFaceSynchronizationStatus;
  static constexpr auto fields = zc::Fields(Col("domain_id", &T::DomainID),
                                                 Col("domain_version", &T::DomainVersion),
                                                 Col("server_name", &T::ServerName));
};
template <>
struct zc::pg::Columns<zc::model::DomainLPRSyncStatus> {
  using T = zc::model::DomainLPRSyncStatus;
  static constexpr auto fields = zc::Fields(Col("domain_id", &T::DomainID),
                                                 Col("domain_version", &T::DomainVersion),
                                                 Col("server_name", &T::ServerName));
};
