// Domains (the tenants: one VMS installation or one tunnelled device) and the records that travel
// with them, and the events that a domain reports.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/errors/apperror.h"
#include "cloud/model/connection.h"
#include "cloud/model/domainroles/records.h"
#include "cloud/model/user.h"
#include "common/error.h"
#include "common/json/record.h"
#include "common/pg/record.h"

namespace zc::model {

inline constexpr std::string_view DomainTypeVMSOnSite = "vms/on-site";
inline constexpr std::string_view DomainTypeManaged = "vms/managed";
inline constexpr std::string_view DomainTypeOnSiteManaged = "vms/on-site-managed";
inline constexpr std::string_view DomainTypeCorvial = "vms/corvial";
inline constexpr std::string_view DomainTypeTunnelDevice = "device/tunnel";

struct Point {
  double X = 0;
  double Y = 0;
};

// One row of the domain table. Fields marked "-" never appear in JSON; the secret and the keys
// are among them.
struct Domain {
  int64_t ID = 0;                                  // "id", id
  std::optional<int64_t> UserID;                   // "userId", create_user_id
  Time Created{};                                  // "createTime", create_time
  std::string Name;                                // "name", name
  std::optional<std::string> Description;          // "description", description
  std::vector<uint8_t> Secret;                     // -, secret
  int64_t MmSize = 0;                              // "mmSize", mm_size
  int64_t EmailLimitPerDay = 0;                    // "emailLimit", email_limit_per_day
  int EventLimit = 0;                              // "eventLimit", event_limit
  std::optional<int64_t> BackupsMaxCount;          // "backupsMaxCount", backups_max_count
  std::optional<Time> HistoryTime;                 // -, history_time
  std::optional<int64_t> HistoryUserID;            // -, history_user_id
  std::string Type;                                // "type", type
  std::optional<std::string> NodeName;             // -, node_name
  bool RunDataLoader = false;                      // -, run_data_loader
  bool RunProxy = false;                           // -, run_proxy
  bool IsService = false;                          // -, is_service
  bool IsVisible = false;                          // -, is_visible
  std::optional<std::string> PrivateKey;           // -, private_key
  std::optional<std::string> PublicKey;            // -, public_key
  std::string VMSVersion;                          // "vms_version", vms_version
  std::optional<std::string> ArchivePath;          // -, archive_path
  std::optional<std::string> ArchivePasswordEncrypted;  // -, archive_password_encrypted
  std::optional<std::string> Region;               // -, region
  std::shared_ptr<Point> Coordinates;              // -, coordinates
  std::optional<std::string> ClusterName;          // "clusterName", cluster_name
  std::optional<std::string> VmsUID;               // "vmsUID", vms_uid

  int64_t GetID() const { return ID; }
  bool IsTypeManaged() const { return Type == DomainTypeManaged; }
  bool IsTypeOnSiteManaged() const { return Type == DomainTypeOnSiteManaged; }
  bool IsTypeCorvial() const { return Type == DomainTypeCorvial; }
  bool IsTypeTunnelDevice() const { return Type == DomainTypeTunnelDevice; }
  bool IsTypeVMSOnSite() const { return Type == DomainTypeVMSOnSite; }
  bool IsTypeNextDomain() const { return IsTypeManaged() || IsTypeVMSOnSite(); }
  // The region, or "common" when it is empty or unset.
  std::string GetRegion() const;
};

inline bool IsNil(const Domain* d) { return d == nullptr; }

// 1 for a tunnelled camera, 0 for every other agent.
struct ZRPDeviceType {
  int64_t value = 0;
  bool IsCamera() const { return value == 1; }
};

struct CameraDomainProperties {
  bool IsConnected = false;  // "isConnected"
};

struct DomainField {
  int64_t ID = 0;                          // "id", id
  std::string Name;                        // "name", name
  std::string Type;                        // "type", type
  std::optional<std::string> Description;  // "description", description
  bool Required = false;                   // "required", required
  std::vector<std::string> EnumValues;     // "enumValues", enum_values
  std::optional<std::string> Value;        // "value", value
};

// A value of a custom field for one domain. Name (the field's name) is no column.
struct DomainFieldValue {
  int64_t ID = 0;        // id
  int64_t FieldID = 0;   // field_id
  int64_t DomainID = 0;  // domain_id
  std::string Value;     // value
  std::string Name;
};

// The few columns of a domain that lists without the whole row need.
struct BasicDomainData {
  int64_t ID = 0;          // id
  std::string Name;        // name
  std::string Type;        // type
  bool IsService = false;  // is_service
};

// Which columns a domain read by GetActiveByIDCustomResp takes: all of them, or the id with the
// backup depth, or the id with the VMS uid (BackupDepth wins when both are set; none: the id).
struct GetDomainFields {
  bool All = false;
  bool BackupDepth = false;
  bool VMSUID = false;
};

// A domain prepared for display.
struct DomainWithAdditionalData {
  model::Domain Domain;
  std::shared_ptr<domainroles::DomainPerms> Permissions;
  bool IsSynced = false;
  std::string PublicURL;
  std::string PublicZRPURL;
  std::string WebClientURL;
  std::string AdditionalWebClientURL;
  std::string FailoverURL;
  std::string WebConfiguratorURL;
  std::string AdditionalWebConfiguratorURL;
  std::string Status;  // "online" or "offline"
  std::string Reason;
  std::string RerozAuthority;
  std::string RerozConnKey;
  std::string ConnVMSServerName;
  std::vector<DomainField> DomainManagedFields;
  std::shared_ptr<CameraDomainProperties> CameraProperties;
  int64_t DomainNodeId = 0;  // domain_node_id
};

class DomainList : public IDGettersList {
 public:
  std::vector<std::shared_ptr<Domain>> Domains;
  int Len() const override { return static_cast<int>(Domains.size()); }
  int64_t GetID(int i) const override { return Domains.at(static_cast<size_t>(i))->ID; }
};

class DomainPage : public IDGettersList, public CommonPage {
 public:
  std::vector<std::shared_ptr<DomainWithAdditionalData>> Domains;
  int Len() const override { return Count; }
  int64_t GetID(int i) const override { return Domains.at(static_cast<size_t>(i))->Domain.ID; }
  const std::vector<std::shared_ptr<DomainWithAdditionalData>>& Content() const { return Domains; }
};

class DomainsWithGroups : public IDGettersList {
 public:
  std::vector<std::shared_ptr<domainroles::DomainGroupWithAdditionalData>> DomainGroups;
  std::vector<std::shared_ptr<DomainWithAdditionalData>> Domains;
  int Len() const override { return static_cast<int>(Domains.size()); }
  int64_t GetID(int i) const override { return Domains.at(static_cast<size_t>(i))->Domain.ID; }
};

struct DomainManagedFieldParam {
  int64_t ID = 0;
  std::string Name;
  std::string Value;
};

// Package defaults of new domains, set once during start-up.
extern int64_t DefaultMMSize;
extern int64_t DefaultEmailLimit;
extern int DefaultEventLimit;

// The input of domain creation.
struct DomainCreateParams {
  Time CreatedAt{};  // zero: now
  std::string ClusterName;
  std::string DomainName;
  std::vector<uint8_t> Secret;
  std::string NodeName;
  int64_t MMSize = 0;
  int64_t EmailLimit = 0;
  int EventLimit = 0;
  int64_t BackupsDepth = 0;
  std::string DomainType;
  std::string PrivateKey;
  std::string PublicKey;
  std::shared_ptr<bool> RunProxy;  // absent: yes
  std::shared_ptr<std::string> Description;
  std::shared_ptr<std::string> VMSVersionInfo;
  std::string ArchivePath;
  std::string ArchivePasswordEncrypted;
  std::string Region;
  std::vector<DomainManagedFieldParam> DomainManagedFields;

  Error ValidateAndClean();
  std::optional<std::string> NullablePrivateKey() const;
  std::optional<std::string> NullablePublicKey() const;
  std::optional<std::string> NullableArchivePath() const;
  std::optional<std::string> NullableArchivePassword() const;
  std::optional<std::string> NullableRegion() const;
  std::optional<std::string> NullableDescription() const;
  bool GetRunProxy() const { return RunProxy ? *RunProxy : true; }
  // A new RSA key pair into PrivateKey and PublicKey.
  Error WithKeys();
  DomainCreateParams& WithSecret(std::vector<uint8_t> secret) { Secret = std::move(secret); return *this; }
  DomainCreateParams& WithName(std::string name) { DomainName = std::move(name); return *this; }
  DomainCreateParams& WithMMSize(int64_t size) { MMSize = size; return *this; }
  DomainCreateParams& WithVmsVersion(std::shared_ptr<std::string> v) { VMSVersionInfo = std::move(v); return *this; }
};

// The input of a managed domain's creation; its name comes from the "name" field.
struct CreateManagedDomainParams {
  std::string ArchivePath;
  bool ArchiveEncryptionNeeded = false;
  std::string ClusterName;
  std::string Region;
  std::vector<DomainManagedFieldParam> DomainManagedFields;
};

// Which managed domain to delete: by id, else by the value of one of its fields.
struct DeleteManagedDomainParams {
  std::string ClusterName;
  int64_t DomainID = 0;
  std::optional<DomainManagedFieldParam> Field;
};

struct RSAKeys {
  std::string Public;
  std::string Private;
};

// The input of a domain update.
struct DomainUpdateParams {
  std::shared_ptr<double> Lat;
  std::shared_ptr<double> Lng;
  std::string NewName;
  std::string Region;
  std::string VmsDomainUID;
  int64_t MmSize = 0;
  int64_t CreateUserID = 0;
  int64_t BackupsMaxCount = 0;
  std::shared_ptr<bool> DataLoaderState;
  std::shared_ptr<RSAKeys> Keys;
  std::shared_ptr<VMSVersionInfo> VmsVersion;

  // No position and no new name; the other fields are not considered.
  bool IsEmpty() const { return !Lat && !Lng && NewName.empty(); }
};

struct ExcludeDomainInfoParams {
  bool ManagedFields = false;
  bool SecuritySyncedStatus = false;
  bool UserDomainPermissions = false;
  bool ZrpInfo = false;
};

// The exclusion tests also take absent parameters (then false).
inline bool IsExcludeZrpInfo(const ExcludeDomainInfoParams* p) { return p != nullptr && p->ZrpInfo; }
inline bool IsExcludeManagedFields(const ExcludeDomainInfoParams* p) { return p != nullptr && p->ManagedFields; }
inline bool IsExcludeUserDomainPermissions(const ExcludeDomainInfoParams* p) {
  return p != nullptr && p->UserDomainPermissions;
}
inline bool IsExcludeSecuritySyncedStatus(const ExcludeDomainInfoParams* p) {
  return p != nullptr && p->SecuritySyncedStatus;
}

// A token with which a site adds itself to a user's account.
struct DomainAddToken {
  Time Created{};
  int64_t UserID = 0;
  std::string Token;
  std::optional<std::string> Region;
  std::optional<int64_t> DomainID;

  bool IsForAddExistDomain() const { return DomainID && *DomainID > 0; }
};

class AccessDomainIDsWithPerms : public std::map<int64_t, std::vector<domainroles::DomainPermName>> {
 public:
  std::vector<int64_t> GetDomainIDs() const;
  std::vector<domainroles::DomainPermName> GetDomainPerm(int64_t domainID) const;
};

// An event reported by a domain.
struct DomainEvent {
  int64_t ID = 0;                                // "id"
  int64_t DomainID = 0;                          // "domainId"
  Time Timestamp{};                              // "timestamp"
  std::string Type;                              // "type"
  std::optional<std::string> ObjectID;           // "object_id"
  std::optional<std::string> VideoSourceID;      // "video_source_id"
  std::optional<std::string> VideoSourceName;    // "videoSourceName"
  std::optional<std::string> DetectorType;       // "detectorType"
  std::optional<std::string> DeviceState;        // "deviceState"
  Time CreateTime{};                             // -, create_time
  std::optional<std::string> AlertID;            // "alertId"
  std::optional<std::string> DetectorEventID;    // "detectorEventId"
  std::optional<std::string> DetectorEventType;  // "detectorEventType"
  std::optional<std::string> ListName;           // "listName"

  std::string GetCameraID() const { return VideoSourceID.value_or(""); }
  std::string GetVideoSourceID() const { return VideoSourceID.value_or(""); }
  std::string GetCameraName() const { return VideoSourceName.value_or(""); }
  std::string GetEventType() const { return DetectorEventType.value_or(""); }
  std::string GetDetectorEventID() const { return DetectorEventID.value_or(""); }
  bool MustBeSentAsNotification() const { return Type == "alert"; }
};

// Storage quota errors (limit exceeded, no description), recognised by identity.
const apperror::Ref<apperror::LimitExceededError>& ErrMonthlyQuotaExceeded();
const apperror::Ref<apperror::LimitExceededError>& ErrDailyQuotaExceeded();
const apperror::Ref<apperror::LimitExceededError>& ErrFixedQuotaExceeded();

// Event of the queue asking for a domain's security sync.
struct DomainNeedSecuritySync {
  model::Domain Domain;  // "domain"
};

struct DeleteDomainEvent {
  int64_t DomainID = 0;  // "domainId"
};

struct DomainsEvent {
  std::vector<int64_t> DomainIDs;  // "domainIds"
};

}  // namespace zc::model

template <>
struct zc::json::Describe<zc::model::Domain> {
  using T = zc::model::Domain;
  static constexpr auto fields = zc::Fields(
      Field("id", &T::ID), Field("userId", &T::UserID), Field("createTime", &T::Created), Field("name", &T::Name),
      Field("description", &T::Description), Field("mmSize", &T::MmSize), Field("emailLimit", &T::EmailLimitPerDay),
      Field("eventLimit", &T::EventLimit), Field("backupsMaxCount", &T::BackupsMaxCount), Field("type", &T::Type),
      Field("vms_version", &T::VMSVersion), Field("clusterName", &T::ClusterName), Field("vmsUID", &T::VmsUID));
};
// The column form of a domain row: every column of the domain table.
template <>
struct zc::pg::Columns<zc::model::Domain> {
  using T = zc::model::Domain;
  static constexpr auto fields = zc::Fields(
      Col("id", &T::ID), Col("create_user_id", &T::UserID), Col("create_time", &T::Created), Col("name", &T::Name),
      Col("description", &T::Description), Col("secret", &T::Secret), Col("mm_size", &T::MmSize),
      Col("email_limit_per_day", &T::EmailLimitPerDay), Col("event_limit", &T::EventLimit),
      Col("backups_max_count", &T::BackupsMaxCount), Col("history_time", &T::HistoryTime),
      Col("history_user_id", &T::HistoryUserID), Col("type", &T::Type), Col("node_name", &T::NodeName),
      Col("run_data_loader", &T::RunDataLoader), Col("run_proxy", &T::RunProxy), Col("is_service", &T::IsService),
      Col("is_visible", &T::IsVisible), Col("private_key", &T::PrivateKey, zc::pg::kSealed),
      Col("public_key", &T::PublicKey), Col("vms_version", &T::VMSVersion), Col("archive_path", &T::ArchivePath),
      Col("archive_password_encrypted", &T::ArchivePasswordEncrypted), Col("region", &T::Region),
      Col("coordinates", &T::Coordinates), Col("cluster_name", &T::ClusterName), Col("vms_uid", &T::VmsUID));
};

// A PostgreSQL point, "(x,y)".
template <>
struct zc::pg::Codec<zc::model::Point> {
  static constexpr Oid kType = oid::kUnknown;
  static void Encode(const zc::model::Point& v, Arg& out);
  static Error Decode(std::string_view text, zc::model::Point& out);
};

template <>
struct zc::json::Describe<zc::model::CameraDomainProperties> {
  static constexpr auto fields = zc::Fields(Field("isConnected", &zc::model::CameraDomainProperties::IsConnected));
};
template <>
struct zc::json::Describe<zc::model::DomainField> {
  using T = zc::model::DomainField;
  static constexpr auto fields =
      zc::Fields(Field("id", &T::ID), Field("name", &T::Name), Field("type", &T::Type),
                      Field("description", &T::Description), Field("required", &T::Required),
                      Field("enumValues", &T::EnumValues), Field("value", &T::Value));
};
template <>
struct zc::json::Describe<zc::model::DomainEvent> {
  using T = zc::model::DomainEvent;
  static constexpr auto fields = zc::Fields(
      Field("id", &T::ID), Field("domainId", &T::DomainID), Field("timestamp", &T::Timestamp), Field("type", &T::Type),
      Field("object_id", &T::ObjectID), Field("video_source_id", &T::VideoSourceID),
      Field("videoSourceName", &T::VideoSourceName), Field("detectorType", &T::DetectorType),
      Field("deviceState", &T::DeviceState), Field("alertId", &T::AlertID),
      Field("detectorEventId", &T::DetectorEventID), Field("detectorEventType", &T::DetectorEventType),
      Field("listName", &T::ListName));
};
template <>
struct zc::json::Describe<zc::model::DomainNeedSecuritySync> {
  static constexpr auto fields = zc::Fields(Field("domain", &zc::model::DomainNeedSecuritySync::Domain));
};
template <>
struct zc::json::Describe<zc::model::DeleteDomainEvent> {
  static constexpr auto fields = zc::Fields(Field("domainId", &zc::model::DeleteDomainEvent::DomainID));
};
template <>
struct zc::json::Describe<zc::model::DomainsEvent> {
  static constexpr auto fields = zc::Fields(Field("domainIds", &zc::model::DomainsEvent::DomainIDs));
};

// A domain with the id of its node in the domain tree.
template <>
struct zc::pg::Columns<zc::model::DomainWithAdditionalData> {
  using T = zc::model::DomainWithAdditionalData;
  static constexpr auto fields =
      zc::Fields(zc::pg::Nested("", &T::Domain), Col("domain_node_id", &T::DomainNodeId));
};
template <>
struct zc::pg::Columns<zc::model::BasicDomainData> {
  using T = zc::model::BasicDomainData;
  static constexpr auto fields = zc::Fields(Col("id", &T::ID), Col("name", &T::Name), Col("type", &T::Type),
                                                 Col("is_service", &T::IsService));
};
template <>
struct zc::pg::Columns<zc::model::DomainAddToken> {
  using T = zc::model::DomainAddToken;
  static constexpr auto fields =
      zc::Fields(Col("user_id", &T::UserID), Col("create_time", &T::Created), Col("token", &T::Token),
                      Col("region", &T::Region), Col("domain_id", &T::DomainID));
};
template <>
struct zc::pg::Columns<zc::model::DomainField> {
  using T = zc::model::DomainField;
  static constexpr auto fields =
      zc::Fields(Col("id", &T::ID), Col("name", &T::Name), Col("type", &T::Type), Col("required", &T::Required),
                      Col("enum_values", &T::EnumValues), Col("description", &T::Description), Col("value", &T::Value));
};
template <>
struct zc::pg::Columns<zc::model::DomainFieldValue> {
  using T = zc::model::DomainFieldValue;
  static constexpr auto fields = zc::Fields(Col("id", &T::ID), Col("field_id", &T::FieldID),
                                                 Col("domain_id", &T::DomainID), Col("value", &T::Value));
};
