// Sites, the hosted VMS containers placed in them with their devices, channels and streams, the
// devices that reach the system through a tunnel of their own, and the filters and checks of
// device lists.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/model/domainroles/records.h"
#include "common/error.h"
#include "common/json/record.h"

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

struct Container {
  int64_t ID = 0;                                // "id"
  std::string Status;                            // "status"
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
  bool IsActive() const { return Status == "active"; }
  int64_t GetArchiveDepthDaysForVideoDevicesWithID(int64_t deviceID) const;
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
  std::optional<std::string> Password;   // "password": read only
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
      std::make_tuple(Field("id", &T::ID), Field("domainId", &T::DomainID), Field("name", &T::Name),
                      Field("description", &T::Description), Field("contacts", &T::Contacts),
                      Field("address", &T::Address), Field("createTime", &T::CreateTime));
};
template <>
struct zc::json::Describe<zc::model::ContainerVideoDeviceStream> {
  using T = zc::model::ContainerVideoDeviceStream;
  static constexpr auto fields = std::make_tuple(
      Field("id", &T::ID), Field("channelId", &T::ChannelID), Field("resolution", &T::Resolution),
      Field("fps", &T::FPS), Field("codec", &T::Codec), Field("bitrate", &T::Bitrate),
      Field("detectors", &T::Detectors, kNullWhenEmpty));
};
template <>
struct zc::json::Describe<zc::model::ContainerVideoDeviceChannel> {
  using T = zc::model::ContainerVideoDeviceChannel;
  static constexpr auto fields =
      std::make_tuple(Field("id", &T::ID), Field("containerVideoDeviceId", &T::ContainerVideoDeviceID),
                      Field("name", &T::Name), Field("vmsUID", &T::VmsUID), Field("streams", &T::Streams, kNullWhenEmpty));
};
template <>
struct zc::json::Describe<zc::model::ContainerVideoDevice> {
  using T = zc::model::ContainerVideoDevice;
  static constexpr auto fields = std::make_tuple(
      Field("id", &T::ID), Field("containerId", &T::ContainerID), Field("name", &T::Name),
      Field("archive_depth_days", &T::ArchiveDepthDays), Field("type", &T::Type),
      Field("channelsCount", &T::ChannelsCount), Field("percentRecordsPerDay", &T::PercentRecordsPerDay),
      Field("vmsUID", &T::VmsUID), Field("createTime", &T::CreateTime), Field("channels", &T::Channels, kNullWhenEmpty));
};
template <>
struct zc::json::Describe<zc::model::Container> {
  using T = zc::model::Container;
  static constexpr auto fields = std::make_tuple(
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
  static constexpr auto fields = std::make_tuple(
      Field("id", &T::ID), Field("name", &T::Name), Field("deviceId", &T::DeviceID), Field("domainId", &T::DomainID),
      Field("createTime", &T::CreateTime), Field("brand", &T::Brand), Field("model", &T::Model),
      Field("firmware", &T::Firmware), Field("platform", &T::Platform), Field("type", &T::Type),
      Field("login", &T::Login), Field("password", &T::Password, kNoWrite), Field("zrpLink", &T::ZRPLink));
};
template <>
struct zc::json::Describe<zc::model::DomainDeviceBind> {
  using T = zc::model::DomainDeviceBind;
  static constexpr auto fields = std::make_tuple(
      Field("id", &T::ID), Field("domainId", &T::DomainID), Field("deviceTunnelsId", &T::DeviceTunnelsID),
      Field("containerId", &T::ContainerID), Field("containerDeviceId", &T::ContainerDeviceID),
      Field("cameraVmsUid", &T::CameraVMSUID), Field("eventSourceUid", &T::EventSourceUID));
};
