// The older layer's device service: cameras and bridge boxes that carry the tunnel agent
// themselves. Each device owns a one-device domain of type "device/tunnel" whose creator owns the
// device; the owner binds it to VMS domains (a hosted "vms/managed" domain takes it into a free
// slot of one of its containers through the hosting manager, an "vms/on-site-managed" domain's
// agent makes it a camera through the tunnel), renames it, changes the credentials the VMS
// reaches it with, deletes it while it is unbound, and maintains it through its own tunnel (NTP,
// time zone, reboot, firmware).
//
// A device logs in with a checksum over what it reports and receives its domain's token; it holds
// one login session, and a device that logs in again while its session lives is refused and
// marked as reset for 30 s, until its owner ends the session.
//
// Device passwords are kept encrypted and opened only where they are handed on (the hosting
// manager, the site's agent, the connect info of the device's tunnel link).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cloud/appservices/domains/service.h"
#include "cloud/model/appcontext/dbcontext.h"
#include "cloud/model/domain.h"
#include "cloud/model/site.h"
#include "cloud/model/user.h"
#include "cloud/services/devices/service.h"
#include "cloud/zarnexrp/zrpmodels/bridge.h"
#include "common/error.h"
#include "common/json/record.h"

namespace zc::store {
class Store;
}
namespace zc::services::auth {
class Service;
}
namespace zc::services::globalperms {
class Service;
}
namespace zc::services::domainperms {
class Service;
}
namespace zc::service::domain {
class Service;
}
namespace zc::service::site {
class Service;
}
namespace zc::service::tunnel {
class Service;
}
namespace zc::service::vsaasmanager {
class RODERManagerService;
}

namespace zc::service::device {

// The device's login request as the device sends it.
struct AuthVideoDeviceParams {
  struct DeviceInfo {
    std::string FirmwareVersion, Licence, MacAddress, PluginPlatform, PluginVersion, DeviceModel, Serial, Type;
  };
  std::string Checksum;
  DeviceInfo Info;
  std::string Nonce;
  std::string TimestampIso;
};

// What a device connected by a user's add code says of itself.
struct TunnelDeviceDescription {
  std::string Name, Brand, Model, Firmware, DeviceID;
};

// How the hosting manager or a site's agent reaches a device: its tunnel address, its device
// token and its credentials.
struct DeviceTunnelConnectionInfo {
  std::string Brand;            // "brand"
  std::string DeviceID;         // "deviceId"
  std::string DeviceToken;      // "deviceToken"
  int64_t DomainID = 0;         // "domainId"
  std::string Firmware;         // "firmware"
  std::string FullURL;          // "fullUrl"
  std::string Host;             // "host"
  std::string Path;             // "path"
  std::string ID;               // "id"
  std::string Login;            // "login"
  std::string Model;            // "model"
  std::string Password;         // "password"
  std::string ProtocolVersion;  // "protocolVersion"
  std::string Schema;           // "schema"
  bool IsConnected = false;     // "isConnected", always written
};

// A firmware-update log entry as the caller reads it: its time in the caller's zone.
struct FirmwareLogReading {
  services::devices::FirmwareUpdatingLog Log;
  int OffsetSeconds = 0;
};

// The device permissions, in their fixed order; an owner holds all five.
const std::vector<std::string>& DevicePermissions();

// The digest a device sends: standard Base64 of SHA-1 over the timestamp, the nonce, the MAC
// address as sent and the serial, joined without separator.
std::string DeviceLoginChecksum(const std::string& timestampIso, const std::string& nonce, const std::string& mac,
                                const std::string& serial);

// What the service reaches, each sibling asked for at the call (several are built after it).
struct Neighbours {
  std::shared_ptr<store::Store> Store;
  std::function<std::shared_ptr<domain::Service>()> Domains;
  std::function<std::shared_ptr<services::globalperms::Service>()> GlobalPerms;
  std::function<std::shared_ptr<services::domainperms::Service>()> DomainPerms;
  std::function<std::shared_ptr<site::Service>()> Sites;
  std::function<std::shared_ptr<vsaasmanager::RODERManagerService>()> HostingManager;
  std::function<std::shared_ptr<tunnel::Service>()> Tunnel;
  std::function<std::shared_ptr<services::auth::Service>()> Auth;
  // The firmware-update logs and reset marks, shared with the newer layer.
  std::shared_ptr<services::devices::Service> Shared;
  // The back end's internal address, in the devices' tunnel links (ZARNEXCLOUD_APP_INTERNAL_ADDR).
  std::string InternalAddr;
  // The login and password written for a device connected by a user's add code.
  std::string PlaceholderCredential;
  // Tells the tunnel servers that the users' access to a device's domain has ended, so that they
  // drop what they keep of it (none: nothing is told).
  std::function<Error(model::DBContext&, const std::vector<int64_t>& userIDs, int64_t domainID)> AnnounceAccessEnded;
};

class Service {
 public:
  explicit Service(Neighbours n);

  // ---- registration, login, sessions ----
  // A pending device of the user, whose registration window is 15 minutes.
  Error CreateInactiveDevice(model::DBContext& ctx, const model::User& user, const std::string& name,
                             const std::string& mac);
  // The device's domain token; every failure an model::AuthDeviceError with its key.
  Result<std::string> AuthDeviceByDeviceID(model::DBContext& ctx, const AuthVideoDeviceParams& p);
  Result<appservices::domains::DomainAddInfoJWT> ConnectTunnelDevice(model::DBContext& ctx, const std::string& code,
                                                                      const std::string& name,
                                                                      const TunnelDeviceDescription& d);
  Error DeleteDeviceSession(model::DBContext& ctx, const model::User& user, const std::string& mac);

  // ---- records ----
  Result<model::DeviceTunnel> GetTunnelDeviceByDeviceID(model::DBContext& ctx, const std::string& deviceID);
  // With its tunnel link.
  Result<model::DeviceTunnel> GetTunnelDeviceByDomainID(model::DBContext& ctx, int64_t domainID);
  Result<DeviceTunnelConnectionInfo> MakeConnectionInfo(model::DBContext& ctx, const std::string& deviceID);
  Result<DeviceTunnelConnectionInfo> MakePosConnectionInfo(model::DBContext& ctx, const std::string& deviceID);
  Error ActivateDevice(model::DBContext& ctx, const std::string& type, int64_t innerID);
  Error CreateDeviceTunnel(model::DBContext& ctx, model::DeviceTunnel& d);
  Error BulkDeleteTunnelDeviceByDeviceIDs(model::DBContext& ctx, const std::vector<std::string>& deviceIDs);
  // The password is stored encrypted.
  Error SetDeviceCreds(model::DBContext& ctx, int64_t innerID, const std::string& login, const std::string& password);
  Result<std::vector<model::DeviceTunnel>> GetBridgeDevices(model::DBContext& ctx);

  // ---- binds to VMS domains ----
  Error BindDomainToDevice(model::DBContext& ctx, const model::User& user, int64_t deviceDomainID, int64_t bindToDomainID,
                           const std::string& login, const std::string& password);
  Error BindDeviceToDomainGlobalScope(model::DBContext& ctx, const model::User& user, int64_t deviceDomainID,
                                      int64_t bindToDomainID, const std::string& login, const std::string& password);
  Error DeleteBindDeviceFromDomain(model::DBContext& ctx, const model::User& user, int64_t deviceDomainID,
                                   int64_t bindToDomainID);
  Error DeleteBindAnyDeviceFromDomain(model::DBContext& ctx, const model::User& user, int64_t deviceDomainID,
                                      int64_t bindToDomainID);
  Error CreatePosEventSource(model::DBContext& ctx, const model::User& user, int64_t innerID, int64_t bindToDomainID,
                             const std::string& terminalID);
  Error DeletePosEventSource(model::DBContext& ctx, const model::User& user, int64_t innerID, int64_t bindToDomainID);
  Result<std::vector<model::DeviceWithRelatedDomains>> GetBindDevicesByDomainIDs(model::DBContext& ctx,
                                                                                 const std::vector<int64_t>& domainIDs);
  Result<int64_t> GetBindDomainIDByDeviceDomainID(model::DBContext& ctx, int64_t deviceDomainID);

  // ---- lists, fields, removal ----
  Result<std::vector<model::ListUserDevice>> GetUserDevices(model::DBContext& ctx, const model::User& user,
                                                            const model::QueryParamsGetVideoDevices& q);
  Result<std::vector<model::ListUserDevice>> GetAllDevices(model::DBContext& ctx, const model::User& user,
                                                           const model::QueryParamsGetVideoDevices& q);
  // A sharer needs "deviceRename" in the bound domain for a name and "deviceChangeCredentials" for
  // login and password.
  Error UpdateUserFieldsForVideoDevice(model::DBContext& ctx, const model::User& user, int64_t innerID,
                                       model::UpdateDeviceParams p);
  Error UpdateAnyFieldsForVideoDevice(model::DBContext& ctx, const model::User& user, int64_t innerID,
                                      model::UpdateDeviceParams p);
  Error DeleteUserDevice(model::DBContext& ctx, const model::User& user, int64_t innerID);
  Error DeleteAnyUnbindedDevice(model::DBContext& ctx, const model::User& user, int64_t innerID);

  // ---- maintenance through the device's tunnel ----
  Result<zrpmodels::NTPInfo> GetVideoDeviceNTP(model::DBContext& ctx, const model::User& user, int64_t innerID);
  Error SetVideoDeviceNTP(model::DBContext& ctx, const model::User& user, int64_t innerID, zrpmodels::NTPInfo info);
  Result<zrpmodels::TimeZoneInfo> GetVideoDeviceTimeZone(model::DBContext& ctx, const model::User& user, int64_t innerID);
  Error SetVideoDeviceTimeZone(model::DBContext& ctx, const model::User& user, int64_t innerID,
                               const zrpmodels::TimeZoneInfo& info);
  Error RebootVideoDevice(model::DBContext& ctx, const model::User& user, int64_t innerID);
  Error UpdateVideoDeviceFirmware(model::DBContext& ctx, const model::User& user, int64_t innerID, const std::string& url);
  Error SetVideoDeviceFirmwareUpdatingLog(model::DBContext& ctx, const model::Domain& domain, int64_t level,
                                          const std::string& message);
  Result<FirmwareLogReading> GetVideoDeviceFirmwareUpdatingLog(model::DBContext& ctx, const model::User& user,
                                                               int64_t innerID);
  Error CompleteVideoDeviceFirmwareUpdating(model::DBContext& ctx, const model::Domain& domain, const std::string& version);

 private:
  store::Store& db() const;
  Error checkGlobal(model::DBContext& ctx, const model::User& user, const std::string& perm) const;
  Error checkInDomain(model::DBContext& ctx, const model::User& user, int64_t domainID) const;
  std::string tunnelLink(const std::string& deviceID) const;
  std::string posTunnelLink(const std::string& deviceID) const;
  Result<DeviceTunnelConnectionInfo> connectionInfo(model::DBContext& ctx, const std::string& deviceID);
  Error deleteExpireDevice(model::DBContext& ctx, const model::DeviceTunnel& device);
  // Makes the device id free for a new device: a lapsed registration holding it is deleted; a live
  // device holding it refuses (403 "error.already.exist.not.expire.device.with.same.deviceId").
  Error freeDeviceID(model::DBContext& tx, const std::string& deviceID);
  Error deleteDeviceConnections(model::DBContext& ctx, int64_t domainID);
  Error deleteDevice(model::DBContext& ctx, const model::DeviceTunnel& device, const model::Domain& domain);
  // The device with its password opened, as it is handed on.
  Result<model::DeviceTunnel> opened(model::DeviceTunnel d) const;

  Error bindChecked(model::DBContext& ctx, const model::User* owner, int64_t deviceDomainID, int64_t bindToDomainID,
                    const std::string& login, const std::string& password);
  Error bindDeviceToManagedDomain(model::DBContext& ctx, model::DeviceTunnel device, const model::Domain& domain,
                                  const std::string& login, const std::string& password);
  // A free slot of the type in an active container of the hosted domain, drawn at random among the
  // containers; "error.not.found.active.containers" or "error.not.found.free.container.device".
  Result<std::pair<model::Container, model::ContainerVideoDevice>> freeSlot(model::DBContext& ctx, int64_t domainID,
                                                                             const std::string& type);
  Error bindDeviceToOnSiteManagedDomain(model::DBContext& ctx, model::DeviceTunnel device, const model::Domain& domain,
                                        const std::string& login, const std::string& password);
  Error unbindChecked(model::DBContext& ctx, const model::User& user, bool admin, int64_t deviceDomainID,
                      int64_t bindToDomainID);
  Error deleteBindFromManagedDomain(model::DBContext& ctx, const model::DomainDeviceBind& bind);
  Error deleteBindFromOnSiteManagedDomain(model::DBContext& ctx, const model::Domain& domain,
                                          const model::DomainDeviceBind& bind);
  // The device of a point-of-sale request, after the caller's rights.
  Result<model::DeviceTunnel> posDevice(model::DBContext& ctx, const model::User& user, int64_t innerID,
                                        int64_t bindToDomainID);
  // The device's bind to the domain with (withSource) or without an event source, and its active
  // container.
  Result<std::pair<model::DomainDeviceBind, model::Container>> posBindAndContainer(model::DBContext& ctx,
                                                                                 const model::DeviceTunnel& device,
                                                                                 int64_t bindToDomainID, bool withSource);

  Error enrich(model::DBContext& ctx, std::vector<model::ListUserDevice>& rows);
  std::vector<model::ListUserDevice> filtered(std::vector<model::ListUserDevice> rows,
                                              const model::QueryParamsGetVideoDevices& q) const;
  Error updateForOwner(model::DBContext& ctx, const model::DeviceTunnel& device, const model::UpdateDeviceParams& p);
  Error updateForSharer(model::DBContext& ctx, const model::User& user, const model::DeviceTunnel& device,
                        const model::UpdateDeviceParams& p);
  std::vector<int64_t> putBack(model::DBContext& ctx, const model::DeviceTunnel& device,
                               const model::UpdateDeviceParams& p,
                               const std::vector<std::pair<model::Domain, model::DomainDeviceBind>>& told);
  Error pushToCamera(model::DBContext& ctx, const model::Domain& domain, const model::DomainDeviceBind& bind,
                     const model::UpdateDeviceParams& p);
  Error storeFields(model::DBContext& ctx, int64_t innerID, const model::UpdateDeviceParams& p);

  Result<model::Domain> maintenanceAccess(model::DBContext& ctx, const model::User& user, int64_t innerID);
  Result<model::Domain> firmwareAccess(model::DBContext& ctx, const model::User& user, int64_t innerID);

  Neighbours n_;
  std::shared_ptr<services::devices::Service> shared_;
};

}  // namespace zc::service::device

template <>
struct zc::json::Describe<zc::service::device::DeviceTunnelConnectionInfo> {
  using T = zc::service::device::DeviceTunnelConnectionInfo;
  static constexpr auto fields = zc::Fields(
      Field("brand", &T::Brand, kOmitEmpty), Field("deviceId", &T::DeviceID, kOmitEmpty),
      Field("deviceToken", &T::DeviceToken, kOmitEmpty), Field("domainId", &T::DomainID, kOmitEmpty),
      Field("firmware", &T::Firmware, kOmitEmpty), Field("fullUrl", &T::FullURL, kOmitEmpty),
      Field("host", &T::Host, kOmitEmpty), Field("path", &T::Path, kOmitEmpty), Field("id", &T::ID, kOmitEmpty),
      Field("login", &T::Login, kOmitEmpty), Field("model", &T::Model, kOmitEmpty),
      Field("password", &T::Password, kOmitEmpty), Field("protocolVersion", &T::ProtocolVersion, kOmitEmpty),
      Field("schema", &T::Schema, kOmitEmpty), Field("isConnected", &T::IsConnected));
};
