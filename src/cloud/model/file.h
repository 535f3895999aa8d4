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

struct MmExportFilePage : CommonPage {
  std::vector<std::shared_ptr<MmExportFile>> Files;
  const std::vector<std::shared_ptr<MmExportFile>>& Content() const { return Files; }
};

struct MmExportUnreadyFilePage : CommonPage {
  std::vector<std::shared_ptr<MmExportUnreadyFile>> Files;
  const std::vector<std::shared_ptr<MmExportUnreadyFile>>& Content() const { return Files; }
};

// The query of the list of a domain's exported files.
class ListMmExportFilesParameters {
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
  std::vector<std::string> SortBy() const;
  const std::shared_ptr<model::Domain>& GetDomain() const { return domain_; }
  void SetDomain(const model::Domain& d) { domain_ = std::make_shared<model::Domain>(d); }
  const std::vector<std::string>& MimeTypesFilter() const { return mimeTypesFilter_; }
  const std::string& NameFilter() const { return FilterName; }
  const std::optional<Time>& CreateTimeStart() const { return createTimeStart_; }
  const std::optional<Time>& CreateTimeEnd() const { return createTimeEnd_; }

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
  static constexpr auto fields = std::make_tuple(
      Field("fileKey", &T::Key), Field("createTime", &T::CreationTime), Field("domainId", &T::DomainID),
      Field("size", &T::UploadedSize), Field("mimeType", &T::MimeType), Field("name", &T::OriginalName),
      Field("previewLink", &T::PreviewLink, kOmitEmpty), Field("downloadLink", &T::ShareLink, kOmitEmpty),
      Field("userId", &T::UserID), Field("expiryTime", &T::ExpireTime));
};
template <>
struct zc::json::Describe<zc::model::File> {
  static constexpr auto fields = std::make_tuple(Embed(&zc::model::File::FileInfo));
};
template <>
struct zc::json::Describe<zc::model::MmExportFile> {
  using T = zc::model::MmExportFile;
  static constexpr auto fields = std::make_tuple(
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
  static constexpr auto fields = std::make_tuple(
      Field("id", &T::ID), Field("createTime", &T::CreationTime), Field("targetSize", &T::TargetSize),
      Field("uploadedSize", &T::UploadedSize), Field("name", &T::Name), Field("username", &T::Username),
      Field("cameraName", &T::CameraName));
};
template <>
struct zc::json::Describe<zc::model::FaceMetaParams> {
  using T = zc::model::FaceMetaParams;
  static constexpr auto fields = std::make_tuple(
      Field("name", &T::Name), Field("surname", &T::Surname, kOmitNull), Field("comment", &T::Comment),
      Field("additionalComment", &T::AdditionalComment, kOmitNull), Field("age", &T::Age, kOmitNull),
      Field("gender", &T::Gender, kOmitNull), Field("department", &T::Department, kOmitNull),
      Field("title", &T::Title, kOmitNull));
};
template <>
struct zc::json::Describe<zc::model::DomainFaceSynchronizationStatus> {
  static constexpr auto fields =
      std::make_tuple(Field("serverName", &zc::model::DomainFaceSynchronizationStatus::ServerName));
};
template <>
struct zc::json::Describe<zc::model::AddNumbersFromFileTask> {
  using T = zc::model::AddNumbersFromFileTask;
  static constexpr auto fields = std::make_tuple(Field("status", &T::Status), Field("errors", &T::Errors));
};
template <>
struct zc::json::Describe<zc::model::LPRNumber> {
  using T = zc::model::LPRNumber;
  static constexpr auto fields = std::make_tuple(
      Field("id", &T::ID), Field("number", &T::Number), Field("vmsId", &T::VmsID),
      Field("lprListVmsId", &T::LPRListVmsID), Field("comment", &T::Comment), Field("lprListId", &T::LPRListID),
      Field("expiresAt", &T::ExpiresAt), Field("fileInfoId", &T::FileInfoId),
      Field("previewLink", &T::PreviewLink, kOmitEmpty));
};
