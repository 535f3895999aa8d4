// The lists of tunnel devices, the change of their names and credentials, and their removal.
#include <fmt/format.h>

#include "cloud/errors/apperror.h"
#include "cloud/errors/entity.h"
#include "cloud/errors/store.h"
#include "cloud/service/device/internal.h"
#include "cloud/service/device/service.h"
#include "cloud/service/domain/service.h"
#include "cloud/service/site/service.h"
#include "cloud/service/vsaasmanager/client.h"
#include "cloud/service/zrp/service.h"
#include "cloud/services/domainperms/service.h"
#include "cloud/services/globalperms/service.h"
#include "cloud/store/postgres/store.h"
#include "cloud/util/errorsutil/httperror/httperror.h"

namespace zc::service::device {

using namespace detail;

namespace {

bool RecordNotFound(const Error& err) { return zc::Is(err, store::ErrEntryNotFound()); }

// The mark of a camera change that its VMS (or the hosting manager of a hosted one) did not take.
const Error& ErrCameraNotChanged() {
  static const Error& e = *new Error(NewError("the VMS did not take the camera change"));
  return e;
}
Error CameraNotChanged(std::string text, const Error& cause) {
  return WrapWithText(std::move(text), {cause, ErrCameraNotChanged()});
}

std::string JoinIDs(const std::vector<int64_t>& ids) {
  std::string out;
  for (int64_t id : ids) out += (out.empty() ? "" : ",") + std::to_string(id);
  return out;
}

}  // namespace

// ---- lists ----

Result<std::vector<model::ListUserDevice>> Service::GetUserDevices(model::DBContext& ctx, const model::User& user,
                                                                   const model::QueryParamsGetVideoDevices& q) {
  if (auto err = checkGlobal(ctx, user, kManageVideoDevices)) return Fail(err);
  if (!q.Validate()) return Fail(apperror::ErrBadRequest());
  auto domains = n_.Domains()->ListDomainsByUser(ctx, user);
  if (!domains) return Fail(domains.error());
  auto perms = n_.DomainPerms()->GetUserAccessDomainsWithPermsForShareDevices(ctx, user, *domains);
  if (!perms) return Fail(perms.error());
  std::vector<int64_t> shared;
  if (!perms->empty()) {
    std::vector<int64_t> ids;
    for (const auto& [id, _] : *perms) ids.push_back(id);
    auto binds = db().GetBindDevicesByDomainIDs(ctx, ids);
    if (!binds) return Fail(binds.error());
    for (const auto& b : *binds) shared.push_back(b.DeviceTunnelID);
  }
  auto rows = db().ListUserDevices(ctx, user.ID, shared, q);
  if (!rows) return Fail(Errorf("failed get video devices from store with error: {}", rows.error()));
  for (auto& r : *rows) {
    if (r.AuthorID == user.ID) {
      r.Perms = DevicePermissions();
      continue;
    }
    r.Shared = true;
    if (r.BindDomainID) {
      if (auto it = perms->find(*r.BindDomainID); it != perms->end()) {
        // In the fixed order of the device permissions.
        for (const auto& p : DevicePermissions()) {
          if (std::find(it->second.begin(), it->second.end(), p) != it->second.end()) r.Perms.push_back(p);
        }
      }
    }
  }
  if (auto err = enrich(ctx, *rows)) return Fail(err);
  return filtered(std::move(*rows), q);
}

Result<std::vector<model::ListUserDevice>> Service::GetAllDevices(model::DBContext& ctx, const model::User& user,
                                                                  const model::QueryParamsGetVideoDevices& q) {
  if (auto err = checkGlobal(ctx, user, kManageAllVideoDevices)) return Fail(err);
  if (!q.Validate()) return Fail(apperror::ErrBadRequest());
  auto rows = db().GetVideoDevices(ctx, q);
  if (!rows) return Fail(Errorf("failed get video devices from store with error: {}", rows.error()));
  for (auto& r : *rows) r.Perms = DevicePermissions();
  if (auto err = enrich(ctx, *rows)) return Fail(err);
  return filtered(std::move(*rows), q);
}

Error Service::enrich(model::DBContext& ctx, std::vector<model::ListUserDevice>& rows) {
  if (rows.empty()) return {};
  std::vector<int64_t> domains;
  for (const auto& r : rows) {
    if (std::find(domains.begin(), domains.end(), r.DomainID) == domains.end()) domains.push_back(r.DomainID);
  }
  auto chosen = n_.Tunnel()->SelectConnectionForDomains(ctx, domains);
  if (!chosen) return chosen.error();
  for (auto& r : rows) {
    auto it = chosen->find(r.DomainID);
    if (it != chosen->end() && it->second) {
      r.Online = true;
      r.WebConfiguratorURL = it->second->GetWebConfiguratorURL();
      r.QuilletPublicUrl = it->second->GetQuilletPublicURL();
      if (r.Type && *r.Type == model::DeviceTypeBridge) r.PtyUrl = it->second->GetBridgePtyURL();
    }
    auto mark = shared_->ResetDevicesStore()->Get(ctx.GetContext(), std::to_string(r.ID));
    if (mark) {
      r.IsReset = true;
    } else if (!zc::Is(mark.error(), model::ErrEntityNotFound())) {
      return Errorf("failed get reset device record from store with error: {}", mark.error());
    }
  }
  return {};
}

std::vector<model::ListUserDevice> Service::filtered(std::vector<model::ListUserDevice> rows,
                                                     const model::QueryParamsGetVideoDevices& q) const {
  auto filters = model::BuildDeviceInMemoryFilters(q.MemoryFilterParams);
  if (filters.empty()) return rows;
  std::vector<model::ListUserDevice> kept;
  for (auto& r : rows) {
    if (std::all_of(filters.begin(), filters.end(), [&](const auto& f) { return f(&r); })) kept.push_back(std::move(r));
  }
  return kept;
}

// ---- names and credentials ----

Error Service::UpdateUserFieldsForVideoDevice(model::DBContext& ctx, const model::User& user, int64_t innerID,
                                              model::UpdateDeviceParams p) {
  if (auto err = n_.GlobalPerms()->CheckAnyPerm(ctx, user, {kManageVideoDevices, kManageAllVideoDevices})) {
    return err;
  }
  if (auto err = p.Validate()) return err;
  return db().DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    auto device = db().GetTunnelDeviceByInnerDeviceID(tx, innerID);
    if (!device) {
      if (RecordNotFound(device.error())) return DeviceNotFound(device.error());
      return device.error();
    }
    auto domain = n_.Domains()->FindByIDEnsureExist(tx, device->DomainID);
    if (!domain) return domain.error();
    if (domain->UserID.value_or(0) == user.ID) return updateForOwner(tx, *device, p);
    return updateForSharer(tx, user, *device, p);
  });
}

Error Service::UpdateAnyFieldsForVideoDevice(model::DBContext& ctx, const model::User& user, int64_t innerID,
                                             model::UpdateDeviceParams p) {
  if (auto err = checkGlobal(ctx, user, kManageAllVideoDevices)) return err;
  if (auto err = p.Validate()) {
    return apperror::NewValidationError("error.bad.name.for.device", "bad name for device", err);
  }
  return db().DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    auto device = db().GetTunnelDeviceByInnerDeviceID(tx, innerID);
    if (!device) {
      if (RecordNotFound(device.error())) return DeviceNotFound(device.error());
      return device.error();
    }
    return updateForOwner(tx, *device, p);
  });
}

// The new values go to the camera of every bind of the device, so that no VMS keeps stale ones.
// A camera change that a VMS does not take fails the whole change: the stored values roll back
// with the transaction, and the cameras of the binds that took the new values are given the
// stored ones again (putBack), so that no VMS keeps what the record no longer holds. The VMS's
// refusal is a neighbour's failure: 502 "error.device.camera.change.failed", naming the VMS domain
// that refused ("domainId") and those whose cameras could not be put back ("notRestoredDomainIds").
Error Service::updateForOwner(model::DBContext& ctx, const model::DeviceTunnel& device,
                              const model::UpdateDeviceParams& p) {
  if (auto err = storeFields(ctx, device.ID, p)) return err;
  auto binds = db().ListDeviceBindsByDeviceID(ctx, device.ID);
  if (!binds) return Errorf("failed get device bind by device id {}: {}", device.ID, binds.error());
  std::vector<std::pair<model::Domain, model::DomainDeviceBind>> told;
  for (const auto& bind : *binds) {
    auto domain = n_.Domains()->FindByIDEnsureExist(ctx, bind.DomainID);
    if (!domain) {
      putBack(ctx, device, p, told);
      return domain.error();
    }
    Error err = pushToCamera(ctx, *domain, bind, p);
    if (!err) {
      told.emplace_back(*domain, bind);
      continue;
    }
    const std::vector<int64_t> kept = putBack(ctx, device, p, told);
    if (!zc::Is(err, ErrCameraNotChanged())) return err;
    auto answer = std::make_shared<httperror::HTTPError>(502, "the VMS did not take the change of the device's camera",
                                                         "error.device.camera.change.failed");
    answer->SetValue("domainId", std::to_string(domain->ID));
    if (!kept.empty()) answer->SetValue("notRestoredDomainIds", JoinIDs(kept));
    return WrapWithText(err.Message(), {err, Error(std::shared_ptr<const ErrorImpl>(std::move(answer)))});
  }
  return {};
}

// Gives the cameras of the binds told the device's stored values of the fields the change set,
// best effort; the VMS domains whose cameras keep the new values (a value the record does not hold,
// or a VMS that refuses again) are logged and returned.
std::vector<int64_t> Service::putBack(model::DBContext& ctx, const model::DeviceTunnel& device,
                                      const model::UpdateDeviceParams& p,
                                      const std::vector<std::pair<model::Domain, model::DomainDeviceBind>>& told) {
  std::vector<int64_t> kept;
  if (told.empty()) return kept;
  model::UpdateDeviceParams old;
  bool whole = true;
  if (!p.Name.empty()) {
    old.Name = device.Name;
    whole = whole && !old.Name.empty();
  }
  if (!p.Login.empty()) {
    old.Login = device.Login.value_or("");
    whole = whole && !old.Login.empty();
  }
  if (!p.Password.empty()) {
    auto opened = this->opened(device);
    if (opened) old.Password = opened->Password.value_or("");
    whole = whole && !old.Password.empty();
  }
  for (const auto& [domain, bind] : told) {
    auto log = ctx.Log().WithField("deviceInnerId", device.ID).WithField("domainId", domain.ID);
    if (!whole) {
      // An empty value tells the camera to keep what it has: what the record does not hold cannot
      // be given back.
      log.Error("the camera keeps the device's new values: the record holds no earlier value to give back");
      kept.push_back(domain.ID);
      continue;
    }
    if (Error err = pushToCamera(ctx, domain, bind, old)) {
      log.WithError(err).Error("failed give the camera the device's earlier values back");
      kept.push_back(domain.ID);
      continue;
    }
    log.Info("the camera has the device's earlier values back");
  }
  return kept;
}

Error Service::updateForSharer(model::DBContext& ctx, const model::User& user, const model::DeviceTunnel& device,
                               const model::UpdateDeviceParams& p) {
  auto first = db().GetDeviceBindByDeviceID(ctx, device.ID);
  if (!first) {
    if (RecordNotFound(first.error())) return NotOwner(first.error());
    return Errorf("failed get device bind by device id {}: {}", device.ID, first.error());
  }
  // A name needs "deviceRename", a login and password "deviceChangeCredentials".
  const char* right = p.Name.empty() ? "deviceChangeCredentials" : "deviceRename";
  if (auto err = n_.DomainPerms()->CheckPermInDomain(ctx, first->DomainID, user, right)) return NotOwner(err);
  return updateForOwner(ctx, device, p);
}

Error Service::pushToCamera(model::DBContext& ctx, const model::Domain& domain, const model::DomainDeviceBind& bind,
                            const model::UpdateDeviceParams& p) {
  if (domain.IsTypeManaged()) {
    if (!bind.ContainerID) {
      return NewError(fmt::format("conatainer empty for bind with id: {} and domain id: {}", bind.ID, domain.ID));
    }
    auto container = n_.Sites()->FindContainerByIDNotTx(ctx, *bind.ContainerID);
    if (!container) return container.error();
    if (auto err = n_.HostingManager()->ChangeCameraFields(ctx, domain.ClusterName.value_or(""),
                                                                  container->VMSNodeName, bind.CameraVMSUID, p.Name,
                                                                  p.Login, p.Password)) {
      return CameraNotChanged(fmt::format("failed change device camera params via vsaasmanager: {}", err.Message()), err);
    }
    return {};
  }
  if (domain.IsTypeOnSiteManaged()) {
    model::ChangeDeviceCameraParams change;
    change.Uid = bind.CameraVMSUID;
    change.Login = p.Login;
    change.Password = p.Password;
    change.DisplayName = p.Name;
    if (auto err = n_.Tunnel()->ChangeDeviceCameraParams(ctx, domain, change)) {
      return CameraNotChanged(fmt::format("failed change device camera params via zrp server: {}", err.Message()), err);
    }
    return {};
  }
  return NewError(fmt::format("bad domain type for bind domain: {}", domain.Type));
}

// ---- removal ----

Error Service::DeleteUserDevice(model::DBContext& ctx, const model::User& user, int64_t innerID) {
  if (auto err = checkGlobal(ctx, user, kManageVideoDevices)) return err;
  auto device = db().GetTunnelDeviceByInnerDeviceID(ctx, innerID);
  if (!device) return device.error();
  auto domain = n_.Domains()->FindByIDEnsureExist(ctx, device->DomainID);
  if (!domain) return domain.error();
  if (domain->UserID.value_or(0) != user.ID) return NotOwner();
  auto bound = db().IsDeviceDomainSomeBindExists(ctx, device->ID);
  if (!bound) return bound.error();
  if (*bound) return ForbiddenSame("error.device.binded.to.domain");
  return deleteDevice(ctx, *device, *domain);
}

Error Service::DeleteAnyUnbindedDevice(model::DBContext& ctx, const model::User& user, int64_t innerID) {
  if (auto err = checkGlobal(ctx, user, kManageAllVideoDevices)) return err;
  auto device = db().GetTunnelDeviceByInnerDeviceID(ctx, innerID);
  if (!device) return device.error();
  auto domain = n_.Domains()->FindByIDEnsureExist(ctx, device->DomainID);
  if (!domain) return domain.error();
  auto bound = db().IsDeviceDomainSomeBindExists(ctx, device->ID);
  if (!bound) return bound.error();
  if (*bound) return ForbiddenSame("error.device.binded.to.domain");
  return deleteDevice(ctx, *device, *domain);
}

Error Service::deleteDevice(model::DBContext& ctx, const model::DeviceTunnel& device, const model::Domain& domain) {
  Error err = db().DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    // The device's row held, its binds are looked for again: a bind stored since the caller's
    // check refuses the deletion, and a bind that waits for the row finds the device deleted. A
    // deletion made meanwhile leaves nothing more to do.
    auto live = db().LockDeviceTunnel(tx, device.ID);
    if (!live) return Errorf("failed lock device with error: {}", live.error());
    if (!*live) return {};
    auto bound = db().IsDeviceDomainSomeBindExists(tx, device.ID);
    if (!bound) return bound.error();
    if (*bound) return ForbiddenSame("error.device.binded.to.domain");
    if (auto e = db().MarkDeviceAsDeleteByInnerIDs(tx, {device.ID})) return e;
    if (auto e = n_.Domains()->DropDomainWithoutUser(tx, domain)) return e;
    return db().DeleteDomainSession(tx, domain.ID);
  });
  if (err) return err;
  if (auto e = deleteDeviceConnections(ctx, domain.ID)) return Errorf("failed delete device connections: {}", e);
  return {};
}

}  // namespace zc::service::device
