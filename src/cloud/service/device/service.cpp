#include "cloud/service/device/service.h"

#include <fmt/format.h>

#include "cloud/errors/apperror.h"
#include "cloud/errors/entity.h"
#include "cloud/model/textutil.h"
#include "cloud/service/device/internal.h"
#include "cloud/service/domain/service.h"
#include "cloud/service/zrp/service.h"
#include "cloud/services/auth/assembly.h"
#include "cloud/services/globalperms/service.h"
#include "cloud/services/domainperms/service.h"
#include "cloud/errors/store.h"
#include "cloud/store/postgres/store.h"
#include "common/crypto/encryption.h"
#include "common/pg/errors.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "common/xid.h"

namespace zc::service::device {

using namespace detail;

namespace {

constexpr size_t kMaxDeviceNameChars = 200;
constexpr int64_t kMaxPendingDevices = 5;
constexpr std::chrono::seconds kRegistrationWindow{900};
constexpr std::chrono::seconds kResetMarkTTL{30};
// The index that keeps a device id to one live device.
constexpr std::string_view kDeviceIDUniqueIndex = "device_tunnels_device_id_unique_index";

Result<std::string> SanitizeDeviceName(std::string_view name) {
  std::string clean(model::text::TrimSpace(name));
  Error inner;
  if (clean.empty()) inner = NewError("device.name.empty");
  else if (utf8::Characters(clean) > kMaxDeviceNameChars) inner = NewError("device.name.too.long");
  if (inner) return Fail(apperror::NewValidationError("error.bad.name.for.device", "bad name for device", inner));
  return clean;
}

Error AuthFailure(std::string key, Error cause = {}) {
  return Error(std::make_shared<model::AuthDeviceError>(std::move(key), std::move(cause)));
}

bool IsNotFound(const Error& err) { return zc::Is(err, store::ErrEntryNotFound()); }

// A live device that has not lapsed holds the device id.
Error DeviceIDTaken(const Error& cause = {}) {
  return apperror::NewForbiddenError("error.already.exist.not.expire.device.with.same.deviceId", "", cause);
}

}  // namespace

const std::vector<std::string>& DevicePermissions() {
  static const std::vector<std::string> perms = {"deviceRename", "deviceUnbind", "deviceChangeCredentials",
                                                 "deviceConfigureBridge", "deviceDownloadSupport"};
  return perms;
}

std::string DeviceLoginChecksum(const std::string& timestampIso, const std::string& nonce, const std::string& mac,
                                const std::string& serial) {
  const std::string text = timestampIso + nonce + mac + serial;
  auto digest = encryption::CalcSHA1(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  return encryption::Base64Encode(digest);
}

Service::Service(Neighbours n) : n_(std::move(n)), shared_(n_.Shared) {}

store::Store& Service::db() const { return *n_.Store; }

Error Service::checkGlobal(model::DBContext& ctx, const model::User& user, const std::string& perm) const {
  return n_.GlobalPerms()->CheckPerm(ctx, user, perm);
}

Error Service::checkInDomain(model::DBContext& ctx, const model::User& user, int64_t domainID) const {
  return n_.DomainPerms()->CheckUserHasAnyPermInDomain(ctx, domainID, user);
}

std::string Service::tunnelLink(const std::string& deviceID) const {
  return fmt::format("zrp://{}/zc/v1/videoDevices/{}/connectInfo", n_.InternalAddr, deviceID);
}

std::string Service::posTunnelLink(const std::string& deviceID) const {
  return fmt::format("zrp://{}/zc/v1/videoDevices/{}/pos/connectInfo", n_.InternalAddr, deviceID);
}

Result<model::DeviceTunnel> Service::opened(model::DeviceTunnel d) const {
  if (d.Password && !d.Password->empty()) {
    auto plain = db().Secrets().Open(*d.Password);
    if (!plain) return Fail(Errorf("failed open device password: {}", plain.error()));
    d.Password = *plain;
  }
  return d;
}

// ---- registration ----

Error Service::CreateInactiveDevice(model::DBContext& ctx, const model::User& user, const std::string& name,
                                    const std::string& mac) {
  auto clean = SanitizeDeviceName(name);
  if (!clean) return clean.error();
  return db().DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    if (auto err = checkGlobal(tx, user, kManageVideoDevices)) return err;
    auto deviceID = model::TruncateMACAddress(mac);
    if (!deviceID) return BadMAC(mac, deviceID.error());
    // The user's registrations are counted one at a time: two at once must not both find room
    // for one more device and take the user past the limit.
    if (auto err = db().LockUserDeviceRegistrations(tx, user.ID)) return err;
    auto pending = db().GetNotExpireAndNotActiveDevicesCount(tx, user.ID);
    if (!pending) return pending.error();
    if (*pending >= kMaxPendingDevices) return apperror::NewForbiddenError("error.too.many.not.connected.devices", "");
    if (auto err = freeDeviceID(tx, *deviceID)) return err;
    model::DomainCreateParams dp;
    dp.DomainType = std::string(model::DomainTypeTunnelDevice);
    dp.DomainName = RandomID() + *clean;
    auto domain = n_.Domains()->CreateDomainWithoutRoleByParams(tx, &user, dp);
    if (!domain) return domain.error();
    model::DeviceTunnel d;
    d.Name = *clean;
    d.DeviceID = *deviceID;
    d.DomainID = domain->ID;
    d.CreateTime = Time::Now();
    d.ExpiresAt = d.CreateTime + kRegistrationWindow;
    if (auto e = db().CreateTunnelDevice(tx, d)) {
      // A registration of the id committed meanwhile holds it: refused as one found above, and the
      // transaction takes the new domain back.
      if (pg::IsUniqueViolation(e) && pg::ConstraintName(e) == kDeviceIDUniqueIndex) return DeviceIDTaken(e);
      return NewError(fmt::format("failed create device with device id {}", *deviceID));
    }
    return {};
  });
}

Error Service::freeDeviceID(model::DBContext& tx, const std::string& deviceID) {
  auto existing = GetTunnelDeviceByDeviceID(tx, deviceID);
  if (existing) {
    if (!existing->IsExpired()) return DeviceIDTaken();
    return deleteExpireDevice(tx, *existing);
  }
  return IsNotFound(existing.error()) ? Error() : existing.error();
}

Error Service::deleteExpireDevice(model::DBContext& ctx, const model::DeviceTunnel& device) {
  auto basic = n_.Domains()->FindByIDBasicData(ctx, device.DomainID);
  if (!basic) return Errorf("failed get domain basic data from store: {}", basic.error());
  if (auto err = db().MarkDeviceAsDeleteByInnerIDs(ctx, {device.ID})) {
    return Errorf("failed delete device by id from store: {}", err);
  }
  if (auto err = n_.Domains()->DropDomainWithoutUser(ctx, model::Domain{.ID = basic->ID})) {
    return Errorf("failed drop device domain: {}", err);
  }
  return {};
}

// ---- the device's own login ----

Result<std::string> Service::AuthDeviceByDeviceID(model::DBContext& ctx, const AuthVideoDeviceParams& p) {
  auto sent = encryption::Base64Decode(p.Checksum);
  const std::string want = DeviceLoginChecksum(p.TimestampIso, p.Nonce, p.Info.MacAddress, p.Info.Serial);
  auto wantBytes = encryption::Base64Decode(want);
  if (!sent || !wantBytes || *sent != *wantBytes) return Fail(AuthFailure("error.bad.request.error", NewError("bad checksum")));
  auto deviceID = model::TruncateMACAddress(p.Info.MacAddress);
  if (!deviceID) return Fail(AuthFailure("error.bad.request.error", NewError("bad mac address")));
  int64_t domainID = 0;
  Error err = db().DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    auto device = db().GetTunnelDeviceByDeviceID(tx, *deviceID);
    if (!device) {
      if (IsNotFound(device.error())) return AuthFailure("error.device.not.found", device.error());
      return AuthFailure("error.internal.server.error", device.error());
    }
    // The device's row held until the login commits, and read again: a deletion or another login
    // of the device made meanwhile comes wholly before this one.
    auto live = db().LockDeviceTunnel(tx, device->ID);
    if (!live) return AuthFailure("error.internal.server.error", live.error());
    if (!*live) return AuthFailure("error.device.not.found");
    device = db().GetTunnelDeviceByInnerDeviceID(tx, device->ID);
    if (!device) return AuthFailure("error.internal.server.error", device.error());
    if (device->IsExpired()) return AuthFailure("error.device.not.found");
    domainID = device->DomainID;
    auto session = db().IsExistDomainSessionExist(tx, domainID, device->DeviceID);
    if (!session) return AuthFailure("error.internal.server.error", session.error());
    if (*session) {
      if (device->IsActive()) {
        if (auto saved = shared_->ResetDevicesStore()->Save(tx.GetContext(), std::to_string(device->ID), device->DeviceID, kResetMarkTTL)) {
          return AuthFailure("error.internal.server.error", Errorf("failed save in redis reset device: {}", saved));
        }
      }
      return AuthFailure("error.device.forbidden.error");
    }
    model::UpdateDeviceParams info;
    info.Model = p.Info.DeviceModel;
    info.Platform = p.Info.PluginPlatform;
    if (auto e = db().UpdateDeviceInfo(tx, device->ID, info)) {
      return AuthFailure("error.internal.server.error", Errorf("failed set device model: {}", e));
    }
    if (auto e = db().SetDeviceNotExpired(tx, device->ID, p.Info.Type)) return AuthFailure("error.internal.server.error", e);
    model::DomainSession s;
    s.DomainID = domainID;
    s.ClientID = device->DeviceID;
    if (auto e = db().UpsertDomainSession(tx, s)) return AuthFailure("error.internal.server.error", e);
    return {};
  });
  if (err) return Fail(err);
  return n_.Auth()->GenerateDomainToken(model::Domain{.ID = domainID});
}

// ---- connection by a user's add code ----

Result<appservices::domains::DomainAddInfoJWT> Service::ConnectTunnelDevice(model::DBContext& ctx,
                                                                             const std::string& code,
                                                                             const std::string& name,
                                                                             const TunnelDeviceDescription& d) {
  appservices::domains::DomainAddInfoJWT out;
  Error err = db().DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    appservices::domains::DomainInfo info;
    info.DomainType = std::string(model::DomainTypeTunnelDevice);
    info.DomainName = name;
    auto domains = n_.Domains();
    if (!domains) return NewError("no domain service to add the device's domain");
    auto added = domains->AddDomainWithJWTByUserToken(tx, code, info);
    if (!added) return added.error();
    // A device id that a live device holds is refused as registration refuses it, and only to a
    // caller whose code holds (nobody learns without one which ids are in use); the transaction
    // then keeps the code unused. A lapsed registration's id is taken over, as registration does.
    if (!d.DeviceID.empty()) {
      if (auto e = freeDeviceID(tx, d.DeviceID)) return e;
    }
    model::DeviceTunnel device;
    device.DeviceID = d.DeviceID;
    if (device.DeviceID.empty()) {
      auto id = NewUUIDv4();
      if (!id) return id.error();
      device.DeviceID = *id;
    }
    device.DomainID = added->ID;
    device.CreateTime = Time::Now();
    device.Brand = d.Brand;
    device.Model = d.Model;
    device.Firmware = d.Firmware;
    auto sealed = db().Secrets().Seal(n_.PlaceholderCredential);
    if (!sealed) return sealed.error();
    device.Login = n_.PlaceholderCredential;
    device.Password = *sealed;
    if (auto e = db().CreateTunnelDevice(tx, device)) {
      // A device with the id connected meanwhile; the transaction takes the new domain back.
      if (pg::IsUniqueViolation(e) && pg::ConstraintName(e) == kDeviceIDUniqueIndex) return DeviceIDTaken(e);
      return e;
    }
    out = *added;
    return {};
  });
  if (err) return Fail(err);
  return out;
}

// ---- the owner ends the device's session ----

Error Service::DeleteDeviceSession(model::DBContext& ctx, const model::User& user, const std::string& mac) {
  return db().DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    if (auto err = checkGlobal(tx, user, kManageVideoDevices)) return err;
    auto deviceID = model::TruncateMACAddress(mac);
    if (!deviceID) return BadMAC(mac, deviceID.error());
    auto device = db().GetTunnelDeviceByDeviceID(tx, *deviceID);
    if (!device) {
      if (IsNotFound(device.error())) return DeviceNotFound(device.error());
      return Errorf("failed get device from store with error: {}", device.error());
    }
    auto domain = n_.Domains()->FindByIDEnsureExist(tx, device->DomainID);
    if (!domain) return domain.error();
    if (domain->UserID.value_or(0) != user.ID) return NotOwner();
    // The device's row held until the reset commits: a login of the device that comes meanwhile
    // waits for it and finds the session gone, rather than reading the session and marking the
    // device reset again after the mark was removed here.
    auto live = db().LockDeviceTunnel(tx, device->ID);
    if (!live) return Errorf("failed lock device with error: {}", live.error());
    if (!*live) return DeviceNotFound(store::ErrEntryNotFound());
    if (auto err = shared_->ResetDevicesStore()->Delete(tx.GetContext(), std::to_string(device->ID))) {
      return Errorf("failed delete device record from reset store with error: {}", err);
    }
    if (auto err = deleteDeviceConnections(tx, device->DomainID)) return Errorf("failed delete device connections: {}", err);
    return db().DeleteDomainSession(tx, device->DomainID);
  });
}

Error Service::deleteDeviceConnections(model::DBContext& ctx, int64_t domainID) {
  auto zrp = n_.Tunnel();
  if (!zrp) return NewError("no tunnel-connection service");
  auto conns = zrp->ListZrpDomainConnections(ctx, {domainID});
  if (!conns) return Errorf("failed get domain zrp connections: {}", conns.error());
  auto it = conns->find(domainID);
  if (it == conns->end()) return {};
  for (const auto& c : it->second) {
    if (!c) continue;
    if (auto err = zrp->DeleteConnections(ctx, c->ConnKey, c->ZRPInstanceS2SAddress)) {
      ctx.Log().WithError(err).WithField("connKey", c->ConnKey).Error("failed delete connection");
    }
  }
  return {};
}

// ---- records ----

Result<model::DeviceTunnel> Service::GetTunnelDeviceByDeviceID(model::DBContext& ctx, const std::string& deviceID) {
  return db().GetTunnelDeviceByDeviceID(ctx, deviceID);
}

Result<model::DeviceTunnel> Service::GetTunnelDeviceByDomainID(model::DBContext& ctx, int64_t domainID) {
  auto d = db().GetTunnelDeviceByDomainID(ctx, domainID);
  if (!d) return Fail(d.error());
  d->ZRPLink = tunnelLink(d->DeviceID);
  return d;
}

Result<DeviceTunnelConnectionInfo> Service::connectionInfo(model::DBContext& ctx, const std::string& deviceID) {
  auto device = db().GetTunnelDeviceByDeviceID(ctx, deviceID);
  if (!device) {
    if (IsNotFound(device.error())) return Fail(DeviceNotFound(device.error()));
    return Fail(device.error());
  }
  auto open = opened(*device);
  if (!open) return Fail(open.error());
  DeviceTunnelConnectionInfo info;
  auto chosen = n_.Tunnel()->SelectConnectionForDomains(ctx, {device->DomainID});
  if (!chosen) {
    return Fail(Errorf("failed select conn for device {} with domain id {}: {}", device->ID, device->DomainID,
                       chosen.error()));
  }
  if (auto it = chosen->find(device->DomainID); it != chosen->end() && it->second) {
    const auto& c = *it->second;
    info.Host = c.ZRPInstanceAddress;
    info.Path = "/" + c.ZrpPrefix + "/" + c.ConnKey;
    info.FullURL = fmt::format("{}://{}{}", "http", info.Host, info.Path);
    info.Schema = "http";
    info.IsConnected = true;
  }
  info.DeviceToken = n_.Auth()->GenerateDeviceToken(device->DomainID);
  info.Brand = open->Brand.value_or("");
  info.Firmware = open->Firmware.value_or("");
  info.Model = open->Model.value_or("");
  info.Login = open->Login.value_or("");
  info.Password = open->Password.value_or("");
  info.DeviceID = info.ID = open->DeviceID;
  info.DomainID = open->DomainID;
  info.ProtocolVersion = "1.0.0";
  return info;
}

Result<DeviceTunnelConnectionInfo> Service::MakeConnectionInfo(model::DBContext& ctx, const std::string& deviceID) {
  return connectionInfo(ctx, deviceID);
}

Result<DeviceTunnelConnectionInfo> Service::MakePosConnectionInfo(model::DBContext& ctx, const std::string& deviceID) {
  auto info = connectionInfo(ctx, deviceID);
  if (!info) return info;
  info->FullURL += "/mixforward";
  info->Path += "/mixforward";
  return info;
}

Error Service::ActivateDevice(model::DBContext& ctx, const std::string& type, int64_t innerID) {
  return db().SetDeviceNotExpired(ctx, innerID, type);
}

Error Service::CreateDeviceTunnel(model::DBContext& ctx, model::DeviceTunnel& d) { return db().CreateTunnelDevice(ctx, d); }

Error Service::BulkDeleteTunnelDeviceByDeviceIDs(model::DBContext& ctx, const std::vector<std::string>& deviceIDs) {
  return db().MarkDeviceAsDelete(ctx, deviceIDs);
}

Error Service::SetDeviceCreds(model::DBContext& ctx, int64_t innerID, const std::string& login,
                              const std::string& password) {
  model::UpdateDeviceParams p;
  p.Login = login;
  p.Password = password;
  return storeFields(ctx, innerID, p);
}

Error Service::storeFields(model::DBContext& ctx, int64_t innerID, const model::UpdateDeviceParams& p) {
  model::UpdateDeviceParams sealed = p;
  if (!p.Password.empty()) {
    auto s = db().Secrets().Seal(p.Password);
    if (!s) return s.error();
    sealed.Password = *s;
  }
  return db().UpdateDeviceInfo(ctx, innerID, sealed);
}

Result<std::vector<model::DeviceTunnel>> Service::GetBridgeDevices(model::DBContext& ctx) {
  return db().ListDevicesByType(ctx, std::string(model::DeviceTypeBridge));
}

Result<std::vector<model::DeviceWithRelatedDomains>> Service::GetBindDevicesByDomainIDs(
    model::DBContext& ctx, const std::vector<int64_t>& domainIDs) {
  return db().GetBindDevicesByDomainIDs(ctx, domainIDs);
}

Result<int64_t> Service::GetBindDomainIDByDeviceDomainID(model::DBContext& ctx, int64_t deviceDomainID) {
  return shared_->GetBindDomainIDByDeviceDomainID(ctx, deviceDomainID);
}

}  // namespace zc::service::device
