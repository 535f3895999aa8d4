// Sites, the hosted VMS containers placed in them with their devices, channels and streams, the
// devices that reach the system through a tunnel of their own, and the filters and checks of
// device lists.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/model/domainroles/records.h"
#include "common/error.h"
#include "common/json/record.h"
#include "common/pg/record.h"

namespace zc::model {

using zc::json::Time;

struct Site {
  int64_t ID = 0;                       // "id"
  int64_t DomainID = 0;                 // "domainId"
  std::string Name;                     // "name"
  std::optional<std::string> Description;  // "description"
  std::optional<std::string> Contacts;  // "contacts"
  std::optional<std::string> Address;   // "address"
  Time CreateTime{};                    // "createTime"
  std::optional<Time> HistoryTime;      // -
};

struct ContainerVideoDeviceStream {
  int64_t ID = 0;                      // "id"
  int64_t ChannelID = 0;               // "channelId"
  std::string Resolution;              // "resolution"
  int64_t FPS = 0;                     // "fps"
  std::string Codec;                   // "codec"
  double Bitrate = 0;                  // "bitrate"
  std::vector<std::string> Detectors;  // "detectors"
};

struct ContainerVideoDeviceChannel {
  int64_t ID = 0;                      // "id"
  int64_t ContainerVideoDeviceID = 0;  // "containerVideoDeviceId"
  std::string Name;                    // "name"
  std::optional<std::string> VmsUID;   // "vmsUID"
  std::vector<std::shared_ptr<ContainerVideoDeviceStream>> Streams;  // "streams"
};

inline constexpr std::string_view DeviceTypeCamera = "camera";
inline constexpr std::string_view DeviceTypeNVR = "nvr";
inline constexpr std::string_view DeviceTypeBridge = "bridge";
inline constexpr std::string_view DeviceTypeQuillet = "quillet";

struct ContainerVideoDevice {
  int64_t ID = 0;                      // "id"
  int64_t ContainerID = 0;             // "containerId"
  std::string Name;                    // "name"
  int64_t ArchiveDepthDays = 0;        // "archive_depth_days"
  std::string Type;                    // "type"
  int64_t ChannelsCount = 0;           // "channelsCount"
  int64_t PercentRecordsPerDay = 0;    // "percentRecordsPerDay"
  std::optional<std::string> VmsUID;   // "vmsUID"
  std::optional<Time> CreateTime;      // "createTime"
  std::vector<std::shared_ptr<ContainerVideoDeviceChannel>> Channels;  // "channels"

  bool IsTypeQuillet() const { return Type == DeviceTypeQuillet; }
  bool IsTypeBridge() const { return Type == DeviceTypeBridge; }
  bool IsTypeCamera() const { return Type == DeviceTypeCamera; }
  bool IsTypeNVR() const { return Type == DeviceTypeNVR; }
  std::vector<std::shared_ptr<ContainerVideoDeviceStream>> GetStreamsAsList() const;
};

// The life-cycle status of a hosted container, kept as its text in containers.status (whose check
// constraint admits exactly these eleven texts).
enum class ContainerStatus {
  NotCreated,    // "not_created"
  Creating,      // "creating"
  Updating,      // "updating"
  Deleting,      // "deleting"
  Activating,    // "activating"
  Deactivating,  // "deactivating"
  Encrypting,    // "encrypting"
  Active,        // "active": the column default
  NotActive,     // "not_active"
  Error,         // "error"
  Deleted,       // "deleted": written together with history_time when a container is removed
};

// Every status, in the order above.
std::span<const ContainerStatus> AllContainerStatuses();
// The text form ("not_created" ...).
std::string_view ToString(ContainerStatus s);
// The status of a text form; "unknown container status \"x\"" for any other text.
Result<ContainerStatus> ParseContainerStatus(std::string_view text);
// A container that is being changed: creating, updating, deleting, activating, deactivating,
// encrypting.
bool IsInProgress(ContainerStatus s);
// A container that may take new devices: every status except not_created, error and creating.
bool IsReadyToAddDevices(ContainerStatus s);
// The two sets as lists, in the order of the enumeration.
const std::vector<ContainerStatus>& InProgressContainerStatuses();
const std::vector<ContainerStatus>& ReadyToAddDevicesContainerStatuses();

struct Container {
  int64_t ID = 0;                                // "id"
  ContainerStatus Status = ContainerStatus::Active;  // "status"
  int64_t DomainID = 0;                          // "domainId"
  std::string Name;                              // "name"
  std::optional<std::string> Description;       // "description"
  std::optional<std::string> Contacts;          // "contacts"
  std::optional<std::string> Address;           // "address"
  std::optional<std::string> ErrorKey;          // "errorKey"
  std::optional<std::string> ErrorDescription;  // "errorDescription"
  std::string VMSNodeName;                       // "vmsNodeName"
  std::vector<std::shared_ptr<ContainerVideoDevice>> VideoDevices;  // "videoDevices"
  Time Created{};                                // "createTime"
  std::optional<Time> HistoryTime;               // -
  std::optional<Time> ObjectsLimitExceededTime;  // "objectsLimitExceededTime"
  std::optional<int64_t> ArchiveSizeInGB;        // "archiveSizeInGB"
  bool ArchiveEncrypted = false;                 // "archiveEncrypted"
  int64_t CreatedCamerasCount = 0;               // "CreatedCamerasCount"
  uint64_t MaxArchiveDepth = 0;                  // "MaxArchiveDepth"

  int64_t FullCamerasAmount() const;
  bool IsObjectsLimitExceeded() const { return ObjectsLimitExceededTime.has_value(); }
  void MarkObjectsLimitExceeded(Time t) { ObjectsLimitExceededTime = t; }
  void UnMarkObjectsLimitExceeded() { ObjectsLimitExceededTime.reset(); }
  bool IsActive() const { return Status == ContainerStatus::Active; }
  int64_t GetArchiveDepthDaysForVideoDevicesWithID(int64_t deviceID) const;
};

// A container with the number of cameras of its devices (the sum of their channels).
struct ContainerWithCamerasCount : Container {
  int64_t FullCamerasCount = 0;  // full_cameras_count
};

struct DomainContainersCount {
  int64_t DomainID = 0;         // domain_id
  int64_t ContainersCount = 0;  // containers_count
};

struct DomainSitesCount {
  int64_t DomainID = 0;    // domain_id
  int64_t SitesCount = 0;  // sites_count
};

// An entry of the short-lived key-value store.
struct TempData {
  std::string Key;             // key
  std::vector<uint8_t> Value;  // value
};

// A device that reaches the system through its own tunnel. Its password is never written to JSON
// (it is still read from the client's input).
struct DeviceTunnel {
  int64_t ID = 0;                        // "id"
  std::string Name;                      // "name"
  std::string DeviceID;                  // "deviceId"
  int64_t DomainID = 0;                  // "domainId"
  Time CreateTime{};                     // "createTime"
  std::optional<Time> ExpiresAt;         // -
  std::optional<Time> DeleteTime;        // -, history_time
  std::optional<std::string> Brand;      // "brand"
  std::optional<std::string> Model;      // "model"
  std::optional<std::string> Firmware;   // "firmware"
  std::optional<std::string> Platform;   // "platform"
  std::optional<std::string> Type;       // "type": "camera" or "bridge"
  std::optional<std::string> Login;      // "login"
  std::optional<std::string> Password;   // "password": read only; kept in the encrypted form
  std::string ZRPLink;                   // "zrpLink"

  bool IsExpired() const;
  bool IsActive() const;
  bool IsBridge() const { return Type && *Type == DeviceTypeBridge; }
  bool IsCamera() const { return Type && *Type == DeviceTypeCamera; }
  bool IsEqualFirmwareVersion(std::string_view v) const { return Firmware && *Firmware == v; }
};

struct DomainDeviceBind {
  int64_t ID = 0;                               // "id"
  int64_t DomainID = 0;                         // "domainId"
  int64_t DeviceTunnelsID = 0;                  // "deviceTunnelsId"
  std::optional<int64_t> ContainerID;           // "containerId"
  std::optional<int64_t> ContainerDeviceID;     // "containerDeviceId"
  std::string CameraVMSUID;                     // "cameraVmsUid"
  std::optional<std::string> EventSourceUID;    // "eventSourceUid"

  bool IsExistPos() const { return EventSourceUID && !EventSourceUID->empty(); }
};

// One bind of a tunnelled device: the device's row id, the bound domain and the device's own
// domain.
struct DeviceWithRelatedDomains {
  int64_t DeviceTunnelID = 0;  // device_tunnel_id
  int64_t BindDomainID = 0;    // bind_domain_id
  int64_t DeviceDomainID = 0;  // device_domain_id
};

struct ListUserDevice {
  std::optional<int64_t> BindDomainID;
  std::optional<std::string> BindDomainName;
  Time CreateTime{};
  std::optional<Time> ExpiresAt;
  std::string DeviceID;
  int64_t DomainID = 0;
  int64_t ID = 0;
  std::string Name;
  std::optional<std::string> Type;
  int64_t AuthorID = 0;  // create_user_id
  std::optional<std::string> Firmware;
  bool Online = false;
  bool IsReset = false;
  std::string WebConfiguratorURL;
  std::string QuilletPublicUrl;
  std::string PtyUrl;
  std::vector<domainroles::DomainPermName> Perms;
  bool Shared = false;

  bool IsOnline() const { return Online; }
  bool IsOffline() const;
  bool NotAdded() const;
  bool HasLostToken() const { return IsReset; }
  bool NoLostToken() const { return !IsReset; }
};

using FilterListUserDeviceFn = std::function<bool(const ListUserDevice*)>;

struct MemoryFilterParams {
  std::shared_ptr<bool> LostToken;
  std::shared_ptr<std::string> DeviceStatus;
};

std::vector<FilterListUserDeviceFn> BuildDeviceInMemoryFilters(const MemoryFilterParams& p);

// An error of device authentication.
class AuthDeviceError : public zc::ErrorImpl {
 public:
  AuthDeviceError(std::string key, zc::Error err = {}) : Err(std::move(err)), Key(std::move(key)) {}
  zc::Error Err;
  std::string Key;
  std::string Message() const override;
  std::vector<zc::Error> Causes() const override;
};

struct UpdateDeviceParams {
  std::string Login;
  std::string Password;
  std::string Name;
  std::string Model;
  std::string Platform;
  std::string Firmware;

  // Trims Name, Login and Password; more than 200 characters is a validation error.
  Error Validate();
};

// The device id of a MAC address: ":" and "-" removed, upper case, exactly 12 hexadecimal digits;
// otherwise the error "invalid MAC address".
Result<std::string> TruncateMACAddress(std::string_view mac);

// An NTP server address: an IP address or a host name (dot-separated labels of 1 to 63 letters,
// digits and hyphens that begin and end with a letter or digit), optionally followed by ":" and a
// port of 1 to 65535 (an empty port is accepted); an IPv6 address with a port in brackets.
bool IsValidNTPAddress(std::string_view addr);

struct SortParams {
  std::shared_ptr<std::string> DataType;
  std::shared_ptr<std::string> RowName;
  std::shared_ptr<std::string> Order;
};

struct DBFilterParams {
  std::shared_ptr<std::string> DeviceType;
  std::shared_ptr<bool> DomainBound;
  std::shared_ptr<Time> StartDate;
  std::shared_ptr<Time> EndDate;
};

struct QueryParamsGetVideoDevices {
  std::shared_ptr<std::string> SearchParam;
  model::SortParams SortParams;
  model::DBFilterParams DBFilterParams;
  model::MemoryFilterParams MemoryFilterParams;

  bool Validate() const;
};

}  // namespace zc::model

template <>
struct zc::json::Describe<zc::model::Site> {
  using T = zc::model::Site;
  static constexpr auto fields =
      zc::Fields(Field("id", &T::ID), Field("domainId", &T::DomainID), Field("name", &T::Name),
                      Field("description", &T::Description), Field("contacts", &T::Contacts),
                      Field("address", &T::Address), Field("createTime", &T::CreateTime));
};
template <>
struct zc::json::Describe<zc::model::ContainerVideoDeviceStream> {
  using T = zc::model::ContainerVideoDeviceStream;
  static constexpr auto fields = zc::Fields(
      Field("id", &T::ID), Field("channelId", &T::ChannelID), Field("resolution", &T::Resolution),
      Field("fps", &T::FPS), Field("codec", &T::Codec), Field("bitrate", &T::Bitrate),
      Field("detectors", &T::Detectors, kNullWhenEmpty));
};
template <>
struct zc::json::Describe<zc::model::ContainerVideoDeviceChannel> {
  using T = zc::model::ContainerVideoDeviceChannel;
  static constexpr auto fields =
      zc::Fields(Field("id", &T::ID), Field("containerVideoDeviceId", &T::ContainerVideoDeviceID),
                      Field("name", &T::Name), Field("vmsUID", &T::VmsUID), Field("streams", &T::Streams, kNullWhenEmpty));
};
template <>
struct zc::json::Describe<zc::model::ContainerVideoDevice> {
  using T = zc::model::ContainerVideoDevice;
  static constexpr auto fields = zc::Fields(
      Field("id", &T::ID), Field("containerId", &T::ContainerID), Field("name", &T::Name),
      Field("archive_depth_days", &T::ArchiveDepthDays), Field("type", &T::Type),
      Field("channelsCount", &T::ChannelsCount), Field("percentRecordsPerDay", &T::PercentRecordsPerDay),
      Field("vmsUID", &T::VmsUID), Field("createTime", &T::CreateTime), Field("channels", &T::Channels, kNullWhenEmpty));
};
template <>
struct zc::json::Describe<zc::model::Container> {
  using T = zc::model::Container;
  static constexpr auto fields = zc::Fields(
      Field("id", &T::ID), Field("status", &T::Status), Field("domainId", &T::DomainID), Field("name", &T::Name),
      Field("description", &T::Description), Field("contacts", &T::Contacts), Field("address", &T::Address),
      Field("errorKey", &T::ErrorKey), Field("errorDescription", &T::ErrorDescription),
      Field("vmsNodeName", &T::VMSNodeName), Field("videoDevices", &T::VideoDevices, kNullWhenEmpty),
      Field("createTime", &T::Created), Field("objectsLimitExceededTime", &T::ObjectsLimitExceededTime),
      Field("archiveSizeInGB", &T::ArchiveSizeInGB), Field("archiveEncrypted", &T::ArchiveEncrypted),
      Field("CreatedCamerasCount", &T::CreatedCamerasCount), Field("MaxArchiveDepth", &T::MaxArchiveDepth));
};
template <>
struct zc::json::Describe<zc::model::DeviceTunnel> {
  using T = zc::model::DeviceTunnel;
  static constexpr auto fields = zc::Fields(
      Field("id", &T::ID), Field("name", &T::Name), Field("deviceId", &T::DeviceID), Field("domainId", &T::DomainID),
      Field("createTime", &T::CreateTime), Field("brand", &T::Brand), Field("model", &T::Model),
      Field("firmware", &T::Firmware), Field("platform", &T::Platform), Field("type", &T::Type),
      Field("login", &T::Login), Field("password", &T::Password, kNoWrite), Field("zrpLink", &T::ZRPLink));
};
template <>
struct zc::json::Describe<zc::model::DomainDeviceBind> {
  using T = zc::model::DomainDeviceBind;
  static constexpr auto fields = zc::Fields(
      Field("id", &T::ID), Field("domainId", &T::DomainID), Field("deviceTunnelsId", &T::DeviceTunnelsID),
      Field("containerId", &T::ContainerID), Field("containerDeviceId", &T::ContainerDeviceID),
      Field("cameraVmsUid", &T::CameraVMSUID), Field("eventSourceUid", &T::EventSourceUID));
};

// The JSON and column forms of a container status: its text.
namespace zc::json {
class Writer;
struct Reader;
}  // namespace zc::json
template <>
struct zc::json::Codec<zc::model::ContainerStatus> {
  static void Write(Writer& w, const zc::model::ContainerStatus& v);
  static Error Read(const Reader& r, zc::model::ContainerStatus& out);
};
template <>
struct zc::pg::Codec<zc::model::ContainerStatus> {
  static constexpr Oid kType = oid::kUnknown;
  static void Encode(const zc::model::ContainerStatus& v, Arg& out);
  static Error Decode(std::string_view text, zc::model::ContainerStatus& out);
};

// ---- column forms ----------------------------------------------------------------------------

template <>
struct zc::pg::Columns<zc::model::Site> {
  using T = zc::model::Site;
  static constexpr auto fields = zc::Fields(
      Col("id", &T::ID), Col("domain_id", &T::DomainID), Col("name", &T::Name), Col("description", &T::Description),
      Col("contacts", &T::Contacts), Col("address", &T::Address), Col("create_time", &T::CreateTime),
      Col("history_time", &T::HistoryTime));
};
template <>
struct zc::pg::Columns<zc::model::DomainSitesCount> {
  using T = zc::model::DomainSitesCount;
  static constexpr auto fields = zc::Fields(Col("domain_id", &T::DomainID), Col("sites_count", &T::SitesCount));
};
template <>
struct zc::pg::Columns<zc::model::TempData> {
  using T = zc::model::TempData;
  static constexpr auto fields = zc::Fields(Col("key", &T::Key), Col("value", &T::Value));
};
template <>
struct zc::pg::Columns<zc::model::Container> {
  using T = zc::model::Container;
  static constexpr auto fields = zc::Fields(
      Col("id", &T::ID), Col("status", &T::Status), Col("domain_id", &T::DomainID), Col("name", &T::Name),
      Col("description", &T::Description), Col("contacts", &T::Contacts), Col("address", &T::Address),
      Col("error_key", &T::ErrorKey), Col("error_description", &T::ErrorDescription),
      Col("vms_node_name", &T::VMSNodeName), Col("create_time", &T::Created), Col("history_time", &T::HistoryTime),
      Col("objects_limit_exceeded_time", &T::ObjectsLimitExceededTime),
      Col("archive_size_gbytes", &T::ArchiveSizeInGB), Col("archive_encrypted", &T::ArchiveEncrypted));
};
template <>
struct zc::pg::Columns<zc::model::ContainerWithCamerasCount> {
  using T = zc::model::ContainerWithCamerasCount;
  static constexpr auto fields =
      zc::Fields(zc::pg::Base<zc::model::Container>(), Col("full_cameras_count", &T::FullCamerasCount));
};
template <>
struct zc::pg::Columns<zc::model::DomainContainersCount> {
  using T = zc::model::DomainContainersCount;
  static constexpr auto fields =
      zc::Fields(Col("domain_id", &T::DomainID), Col("containers_count", &T::ContainersCount));
};
template <>
struct zc::pg::Columns<zc::model::ContainerVideoDevice> {
  using T = zc::model::ContainerVideoDevice;
  static constexpr auto fields = zc::Fields(
      Col("id", &T::ID), Col("container_id", &T::ContainerID), Col("name", &T::Name),
      Col("archive_depth_days", &T::ArchiveDepthDays), Col("type", &T::Type), Col("channels_count", &T::ChannelsCount),
      Col("percent_records_per_day", &T::PercentRecordsPerDay), Col("vms_uid", &T::VmsUID),
      Col("create_time", &T::CreateTime));
};
template <>
struct zc::pg::Columns<zc::model::ContainerVideoDeviceChannel> {
  using T = zc::model::ContainerVideoDeviceChannel;
  static constexpr auto fields =
      zc::Fields(Col("id", &T::ID), Col("container_video_device_id", &T::ContainerVideoDeviceID),
                      Col("name", &T::Name), Col("vms_uid", &T::VmsUID));
};
template <>
struct zc::pg::Columns<zc::model::ContainerVideoDeviceStream> {
  using T = zc::model::ContainerVideoDeviceStream;
  static constexpr auto fields =
      zc::Fields(Col("id", &T::ID), Col("channel_id", &T::ChannelID), Col("resolution", &T::Resolution),
                      Col("fps", &T::FPS), Col("codec", &T::Codec), Col("bitrate", &T::Bitrate),
                      Col("detectors", &T::Detectors));
};
// password keeps the device password in its encrypted form.
template <>
struct zc::pg::Columns<zc::model::DeviceTunnel> {
  using T = zc::model::DeviceTunnel;
  static constexpr auto fields = zc::Fields(
      Col("id", &T::ID), Col("name", &T::Name), Col("device_id", &T::DeviceID), Col("domain_id", &T::DomainID),
      Col("brand", &T::Brand), Col("model", &T::Model), Col("firmware", &T::Firmware), Col("type", &T::Type),
      Col("login", &T::Login), Col("password", &T::Password, zc::pg::kSealed), Col("create_time", &T::CreateTime),
      Col("expires_at", &T::ExpiresAt), Col("history_time", &T::DeleteTime), Col("platform", &T::Platform));
};
template <>
struct zc::pg::Columns<zc::model::DomainDeviceBind> {
  using T = zc::model::DomainDeviceBind;
  static constexpr auto fields = zc::Fields(
      Col("id", &T::ID), Col("domain_id", &T::DomainID), Col("device_tunnels_id", &T::DeviceTunnelsID),
      Col("container_id", &T::ContainerID), Col("camera_vms_uid", &T::CameraVMSUID),
      Col("event_source_uid", &T::EventSourceUID), Col("container_device_id", &T::ContainerDeviceID));
};
template <>
struct zc::pg::Columns<zc::model::DeviceWithRelatedDomains> {
  using T = zc::model::DeviceWithRelatedDomains;
  static constexpr auto fields =
      zc::Fields(Col("device_tunnel_id", &T::DeviceTunnelID), Col("bind_domain_id", &T::BindDomainID),
                      Col("device_domain_id", &T::DeviceDomainID));
};
template <>
struct zc::pg::Columns<zc::model::ListUserDevice> {
  using T = zc::model::ListUserDevice;
  static constexpr auto fields = zc::Fields(
      Col("domain_id", &T::DomainID), Col("id", &T::ID), Col("name", &T::Name), Col("type", &T::Type),
      Col("create_time", &T::CreateTime), Col("expires_at", &T::ExpiresAt), Col("device_id", &T::DeviceID),
      Col("firmware", &T::Firmware), Col("create_user_id", &T::AuthorID), Col("bind_domain_id", &T::BindDomainID),
      Col("bind_domain_name", &T::BindDomainName));
};
