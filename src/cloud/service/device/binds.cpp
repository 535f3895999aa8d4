// Binds of tunnel devices to VMS domains, and the point-of-sale event sources of bound bridges.
#include <fmt/format.h>

#include "cloud/errors/apperror.h"
#include "cloud/errors/store.h"
#include "cloud/service/device/internal.h"
#include "cloud/service/device/service.h"
#include "cloud/service/domain/service.h"
#include "cloud/service/site/service.h"
#include "cloud/service/vsaasmanager/client.h"
#include "cloud/service/zrp/service.h"
#include "cloud/services/domainperms/service.h"
#include "cloud/services/globalperms/service.h"
#include "cloud/store/postgres/role_store.h"
#include "cloud/store/postgres/store.h"

namespace zc::service::device {

using namespace detail;

namespace {

// The container slot type a device takes: a camera a "quillet" slot, a bridge a "bridge" slot;
// any other kind none.
std::string SlotTypeFor(const model::DeviceTunnel& d) {
  if (d.IsCamera()) return std::string(model::DeviceTypeQuillet);
  if (d.IsBridge()) return std::string(model::DeviceTypeBridge);
  return "";
}

bool BindNotFound(const Error& err) { return zc::Is(err, store::ErrEntryNotFound()); }

// The error of a hosted domain without a free slot of the device's type.
Error NoFreeSlot(const Error& cause) {
  return apperror::NewForbiddenError("error.not.found.free.container.device", "not.found.container.device.by.type", cause);
}

// Inside a bind's transaction: the device's row is held and the bind looked for again, so of two
// binds of one device to one domain made at once (both past the first check, each with a camera
// made on the VMS) the second is refused here and its caller deletes the camera it made. A device
// deleted while its camera was made is not bound either ("error.not.found.device"), nor a device
// whose domain was deleted meanwhile: the domain's row is held too, as its deletion holds it
// before it deletes the domain's binds.
Error NotBoundYet(store::Store& db, model::DBContext& tx, int64_t deviceID, int64_t domainID) {
  auto live = db.LockDeviceTunnel(tx, deviceID);
  if (!live) return Errorf("failed lock device with error: {}", live.error());
  if (!*live) return DeviceNotFound(NewError("the device was deleted while it was bound"));
  if (auto domain = db.GetActiveByIDForUpdate(tx, domainID); !domain) {
    if (BindNotFound(domain.error())) return apperror::NewDomainWithIDNotFound(domainID);
    return Errorf("failed lock domain with error: {}", domain.error());
  }
  auto bound = db.IsDeviceDomainBindExists(tx, deviceID, domainID);
  if (!bound) return bound.error();
  if (*bound) return ForbiddenSame("error.device.already.bind");
  return {};
}

}  // namespace

Error Service::BindDomainToDevice(model::DBContext& ctx, const model::User& user, int64_t deviceDomainID,
                                  int64_t bindToDomainID, const std::string& login, const std::string& password) {
  if (auto err = checkInDomain(ctx, user, bindToDomainID)) return err;
  return bindChecked(ctx, &user, deviceDomainID, bindToDomainID, login, password);
}

Error Service::BindDeviceToDomainGlobalScope(model::DBContext& ctx, const model::User& user, int64_t deviceDomainID,
                                             int64_t bindToDomainID, const std::string& login,
                                             const std::string& password) {
  if (auto err = checkGlobal(ctx, user, kManageAllVideoDevices)) return err;
  return bindChecked(ctx, nullptr, deviceDomainID, bindToDomainID, login, password);
}

Error Service::bindChecked(model::DBContext& ctx, const model::User* owner, int64_t deviceDomainID,
                           int64_t bindToDomainID, const std::string& login, const std::string& password) {
  auto deviceDomain = n_.Domains()->FindByIDEnsureExist(ctx, deviceDomainID);
  if (!deviceDomain) return deviceDomain.error();
  if (!deviceDomain->IsTypeTunnelDevice()) return apperror::ErrDeviceDomainBadType();
  if (owner && deviceDomain->UserID.value_or(0) != owner->ID) return apperror::ErrDeviceForbiddenForUser();

  auto device = GetTunnelDeviceByDomainID(ctx, deviceDomainID);
  if (!device) return device.error();
  if (!device->IsActive()) return ForbiddenSame("error.device.not.active");
  auto online = n_.Tunnel()->IsDomainOnline(ctx, deviceDomainID);
  if (!online) return Errorf("error while chcking online device status: {}", online.error());
  if (!*online) return ForbiddenSame("error.device.not.online");
  auto bound = db().IsDeviceDomainBindExists(ctx, device->ID, bindToDomainID);
  if (!bound) return bound.error();
  if (*bound) return ForbiddenSame("error.device.already.bind");
  auto target = n_.Domains()->FindByIDEnsureExist(ctx, bindToDomainID);
  if (!target) return target.error();
  if (target->IsTypeManaged()) return bindDeviceToManagedDomain(ctx, *device, *target, login, password);
  if (target->IsTypeOnSiteManaged()) return bindDeviceToOnSiteManagedDomain(ctx, *device, *target, login, password);
  return apperror::NewValidationError("error.to.bind.domain.bad.type", "domain for bind has bad.type");
}

Result<std::pair<model::Container, model::ContainerVideoDevice>> Service::freeSlot(model::DBContext& ctx, int64_t domainID,
                                                                                   const std::string& type) {
  auto free = n_.Sites()->GetFreeDeviceFromAnyActiveContainer(ctx, domainID, type);
  if (free) return free;
  if (zc::Is(free.error(), site::ErrActiveContainersNotFound())) {
    return Fail(apperror::NewForbiddenError("error.not.found.active.containers", "not.found.active.containers", free.error()));
  }
  if (zc::Is(free.error(), site::ErrContainerDeviceNotFound())) return Fail(NoFreeSlot(free.error()));
  return Fail(Errorf("failed get free container device with error: {}", free.error()));
}

Error Service::bindDeviceToManagedDomain(model::DBContext& ctx, model::DeviceTunnel device, const model::Domain& domain,
                                         const std::string& login, const std::string& password) {
  auto free = freeSlot(ctx, domain.ID, SlotTypeFor(device));
  if (!free) return free.error();
  auto open = opened(device);
  if (!open) return open.error();
  const std::string oldLogin = open->Login.value_or("");
  const std::string oldPassword = open->Password.value_or("");
  open->Login = login;
  open->Password = password;
  const bool storeCreds = !login.empty() && !password.empty();
  if (storeCreds) {
    if (auto err = SetDeviceCreds(ctx, device.ID, login, password)) return Errorf("error during setting device creds: {}", err);
  }
  auto restoreCreds = [&] {
    if (!storeCreds) return;
    if (auto err = SetDeviceCreds(ctx, device.ID, oldLogin, oldPassword)) {
      ctx.Log().WithError(err).Error("failed rollback login and password after failed create device on vms");
    }
  };
  const std::string cluster = domain.ClusterName.value_or("");
  auto manager = n_.HostingManager();
  // The slot drawn is not held while the camera is made: a bind made meanwhile may have taken it,
  // and then another free one is drawn (its camera made on that slot's node), a few times at most.
  constexpr int kSlotDraws = 3;
  for (int draw = 1;; ++draw) {
    const auto& [container, slot] = *free;
    auto uid = manager->CreateCamera(ctx, cluster, container.VMSNodeName, *open);
    if (!uid) {
      restoreCreds();
      return Errorf("failed create onvif device on vms with error: {}", uid.error());
    }
    bool taken = false;
    Error err = db().DoInTx(ctx, [&](model::DBContext& tx) -> Error {
      if (auto e = NotBoundYet(db(), tx, device.ID, domain.ID)) return e;
      auto stillFree = db().LockFreeContainerVideoDevice(tx, slot.ID);
      if (!stillFree) return Errorf("failed lock container device with error: {}", stillFree.error());
      if (!*stillFree) {
        taken = true;
        return NoFreeSlot(site::ErrContainerDeviceNotFound());
      }
      model::DomainDeviceBind bind;
      bind.DomainID = domain.ID;
      bind.DeviceTunnelsID = device.ID;
      bind.ContainerID = container.ID;
      bind.ContainerDeviceID = slot.ID;
      bind.CameraVMSUID = *uid;
      if (auto e = db().SaveDomainDeviceBind(tx, bind)) return Errorf("failed create bind record in store with error: {}", e);
      if (auto e = n_.Sites()->UpdateContainerDevice(tx, slot.ID, *uid)) {
        return Errorf("failed update container device with error: {}", e);
      }
      return {};
    });
    if (!err) return {};
    if (auto e = manager->DeleteCamera(ctx, cluster, container.VMSNodeName, *uid)) {
      ctx.Log().WithError(e).Error("failed delete device camera via vsaasmanager");
    }
    if (!taken) return err;
    if (draw < kSlotDraws) free = freeSlot(ctx, domain.ID, SlotTypeFor(device));
    if (draw == kSlotDraws || !free) {
      restoreCreds();
      return draw == kSlotDraws ? err : free.error();
    }
  }
}

Error Service::bindDeviceToOnSiteManagedDomain(model::DBContext& ctx, model::DeviceTunnel device,
                                               const model::Domain& domain, const std::string& login,
                                               const std::string& password) {
  auto open = opened(device);
  if (!open) return open.error();
  open->Login = login;
  open->Password = password;
  auto zrp = n_.Tunnel();
  auto uid = zrp->CreateDeviceCamera(ctx, domain, *open);
  if (!uid) return Errorf("failed create device camera via zrpserver with error: {}", uid.error());
  Error err = db().DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    if (auto e = NotBoundYet(db(), tx, device.ID, domain.ID)) return e;
    model::DomainDeviceBind bind;
    bind.DomainID = domain.ID;
    bind.DeviceTunnelsID = device.ID;
    bind.CameraVMSUID = *uid;
    if (auto e = db().SaveDomainDeviceBind(tx, bind)) return Errorf("failed create bind record in store with error: {}", e);
    if (!login.empty() && !password.empty()) {
      if (auto e = SetDeviceCreds(tx, device.ID, login, password)) return Errorf("error during setting device creds: {}", e);
    }
    return {};
  });
  if (err) {
    if (auto e = zrp->DeleteDeviceCamera(ctx, domain, *uid)) {
      ctx.Log().WithError(e).Error("failed delete device camera via zrpserver");
    }
    return err;
  }
  return {};
}

// ---- unbinding ----

Error Service::DeleteBindDeviceFromDomain(model::DBContext& ctx, const model::User& user, int64_t deviceDomainID,
                                          int64_t bindToDomainID) {
  if (auto err = checkInDomain(ctx, user, bindToDomainID)) return err;
  return unbindChecked(ctx, user, false, deviceDomainID, bindToDomainID);
}

Error Service::DeleteBindAnyDeviceFromDomain(model::DBContext& ctx, const model::User& user, int64_t deviceDomainID,
                                             int64_t bindToDomainID) {
  if (auto err = checkGlobal(ctx, user, kManageAllVideoDevices)) return err;
  return unbindChecked(ctx, user, true, deviceDomainID, bindToDomainID);
}

Error Service::unbindChecked(model::DBContext& ctx, const model::User& user, bool admin, int64_t deviceDomainID,
                             int64_t bindToDomainID) {
  auto deviceDomain = n_.Domains()->FindByIDEnsureExist(ctx, deviceDomainID);
  if (!deviceDomain) return deviceDomain.error();
  if (!deviceDomain->IsTypeTunnelDevice()) {
    return apperror::NewValidationError("error.to.bind.domain.bad.type", "domain for bind has bad.type");
  }
  auto device = GetTunnelDeviceByDomainID(ctx, deviceDomainID);
  if (!device) return Errorf("failed get device by domain with error: {}", device.error());
  if (!admin && deviceDomain->UserID.value_or(0) != user.ID) {
    // A user who does not own the device unbinds it from a domain where he holds "deviceUnbind".
    if (n_.DomainPerms()->CheckPermInDomain(ctx, bindToDomainID, user, "deviceUnbind")) {
      return apperror::ErrDeviceForbiddenForUser();
    }
  }
  auto target = n_.Domains()->FindByIDEnsureExist(ctx, bindToDomainID);
  if (!target) return target.error();
  auto exists = db().IsDeviceDomainBindExists(ctx, device->ID, bindToDomainID);
  if (!exists) return exists.error();
  if (!*exists) return {};
  auto bind = db().GetDeviceBindByParams(ctx, device->ID, bindToDomainID);
  if (!bind) return Errorf("failed get domain device bind with error: {}", bind.error());
  if (!target->IsTypeManaged() && !target->IsTypeOnSiteManaged()) {
    return apperror::NewValidationError("error.to.bind.domain.bad.type", "domain for bind has bad.type");
  }
  // The users who hold rights in the domain held the device's through it: read before the bind
  // goes, their access to the device ends with it.
  auto holders = store::RolePQStore(*n_.Store).ListUserIDsOfDomainDirectPolicies(ctx, bindToDomainID);
  if (!holders) return Errorf("failed list the users with rights in the domain: {}", holders.error());
  Error err = target->IsTypeManaged() ? deleteBindFromManagedDomain(ctx, *bind)
                                      : deleteBindFromOnSiteManagedDomain(ctx, *target, *bind);
  if (err) return err;
  if (!n_.AnnounceAccessEnded || holders->empty()) return {};
  ctx.AddAfterCommitFunc("deviceUnbound-" + std::to_string(deviceDomainID),
                         [this, &ctx, deviceDomainID, users = std::move(*holders)] {
                           if (auto e = n_.AnnounceAccessEnded(ctx, users, deviceDomainID)) {
                             ctx.Log().WithField("domainId", deviceDomainID).WithError(e)
                                 .Error("failed publish the end of the access to the unbound device");
                           }
                         });
  return {};
}

Error Service::deleteBindFromManagedDomain(model::DBContext& ctx, const model::DomainDeviceBind& bind) {
  int64_t containerID = bind.ContainerID.value_or(0);
  std::string cameraUID = bind.CameraVMSUID;
  bool slotFound = false;
  const int64_t slotID = bind.ContainerDeviceID.value_or(0);
  auto slot = n_.Sites()->GetVideoDeviceByID(ctx, slotID);
  if (!slot) {
    if (!BindNotFound(slot.error())) return Errorf("failed get bind container video device with error: {}", slot.error());
    ctx.Log().Error(fmt::format("bind container video device with id {} not found", slotID));
  } else {
    slotFound = true;
    containerID = slot->ContainerID;
    cameraUID = slot->VmsUID.value_or("");
  }
  auto container = n_.Sites()->FindContainerByID(ctx, containerID);
  if (!container) {
    if (BindNotFound(container.error())) return NewError(fmt::format("bind container with id {} not found", containerID));
    return Errorf("failed get bind container with error: {}", container.error());
  }
  auto cluster = n_.Domains()->GetActiveClusterNameByDomainID(ctx, bind.DomainID);
  if (!cluster) return cluster.error();
  if (auto err = n_.HostingManager()->DeleteCamera(ctx, *cluster, container->VMSNodeName, cameraUID)) {
    return Errorf("failed delete device from domain server {} with error: {}", container->VMSNodeName, err);
  }
  return db().DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    if (auto e = db().DeleteDomainDeviceBind(tx, bind.DeviceTunnelsID, bind.DomainID)) {
      return Errorf("failed delete device domain bind with error: {}", e);
    }
    if (slotFound) {
      if (auto e = n_.Sites()->UpdateContainerDevice(tx, slotID, "")) {
        return Errorf("failed update container device with error: {}", e);
      }
    }
    return {};
  });
}

Error Service::deleteBindFromOnSiteManagedDomain(model::DBContext& ctx, const model::Domain& domain,
                                                 const model::DomainDeviceBind& bind) {
  if (auto err = n_.Tunnel()->DeleteDeviceCamera(ctx, domain, bind.CameraVMSUID)) {
    return Errorf("failed delete device camera on site managed domain {} with error: {}", domain.ID, err);
  }
  if (auto err = db().DeleteDomainDeviceBind(ctx, bind.DeviceTunnelsID, bind.DomainID)) {
    return Errorf("failed delete device domain bind with error: {}", err);
  }
  return {};
}

// ---- point-of-sale event sources ----

Result<model::DeviceTunnel> Service::posDevice(model::DBContext& ctx, const model::User& user, int64_t innerID,
                                               int64_t bindToDomainID) {
  if (auto err = checkGlobal(ctx, user, kManageVideoDevices)) return Fail(err);
  if (auto err = checkInDomain(ctx, user, bindToDomainID)) return Fail(err);
  auto d = db().GetTunnelDeviceByInnerDeviceID(ctx, innerID);
  if (!d) {
    if (BindNotFound(d.error())) return Fail(DeviceNotFound(d.error()));
    return Fail(Errorf("failed get device from store: {}", d.error()));
  }
  return d;
}

Result<std::pair<model::DomainDeviceBind, model::Container>> Service::posBindAndContainer(
    model::DBContext& ctx, const model::DeviceTunnel& device, int64_t bindToDomainID, bool withSource) {
  auto bind = db().GetDeviceBindByParams(ctx, device.ID, bindToDomainID);
  if (!bind) {
    if (BindNotFound(bind.error())) {
      return Fail(apperror::NewForbiddenError("error.device.not.bind.to.domain", "device not bind to domain", bind.error()));
    }
    return Fail(Errorf("failed get device domain bind from store: {}", bind.error()));
  }
  if (withSource && !bind->IsExistPos()) return Fail(ForbiddenSame("error.not.exist.pos"));
  if (!withSource && bind->IsExistPos()) return Fail(ForbiddenSame("error.already.exist.pos"));
  // An on-site bind has no container and fails here.
  auto container = n_.Sites()->FindContainerByIDNotTx(ctx, bind->ContainerID.value_or(0));
  if (!container) return Fail(Errorf("failed get to bind container from store: {}", container.error()));
  if (!container->IsActive()) return Fail(apperror::NewForbiddenError("error.container.not.active", "container not active"));
  return std::make_pair(*bind, *container);
}

Error Service::CreatePosEventSource(model::DBContext& ctx, const model::User& user, int64_t innerID,
                                    int64_t bindToDomainID, const std::string& terminalID) {
  auto checked = posDevice(ctx, user, innerID, bindToDomainID);
  if (!checked) return checked.error();
  const model::DeviceTunnel& device = *checked;
  if (!device.IsActive() || device.IsCamera()) {
    return apperror::NewValidationError("error.wrong.device.or.state", "error.wrong.device.or.state");
  }
  auto bound = posBindAndContainer(ctx, device, bindToDomainID, false);
  if (!bound) return bound.error();
  auto& [bind, container] = *bound;
  auto cluster = n_.Domains()->GetActiveClusterNameByDomainID(ctx, bind.DomainID);
  if (!cluster) return cluster.error();
  auto manager = n_.HostingManager();
  vsaasmanager::CreatePosEventSourceParams p{.ClusterName = *cluster,
                                            .Name = fmt::format("{}-{}", "BridgePosSource", device.Name),
                                            .NodeName = container.VMSNodeName,
                                            .TerminalID = terminalID,
                                            .ZrpLink = posTunnelLink(device.DeviceID)};
  auto uid = manager->CreatePosEventsSource(ctx, p);
  if (!uid) return Errorf("failed create pos event source by vsaasmanager: {}", uid.error());
  if (auto err = db().UpdateDeviceBind(ctx, bind.ID, &*uid)) {
    if (auto e = manager->DeleteCamera(ctx, *cluster, container.VMSNodeName, *uid)) {
      ctx.Log().WithError(e).Error("failed delete pos event source by rollback");
    }
    return Errorf("failed update device bind: {}", err);
  }
  return {};
}

Error Service::DeletePosEventSource(model::DBContext& ctx, const model::User& user, int64_t innerID,
                                    int64_t bindToDomainID) {
  auto checked = posDevice(ctx, user, innerID, bindToDomainID);
  if (!checked) return checked.error();
  const model::DeviceTunnel& device = *checked;
  auto bound = posBindAndContainer(ctx, device, bindToDomainID, true);
  if (!bound) return bound.error();
  auto& [bind, container] = *bound;
  // The cluster is read before the uid is cleared, so that a failed read changes nothing.
  auto cluster = n_.Domains()->GetActiveClusterNameByDomainID(ctx, bind.DomainID);
  if (!cluster) return cluster.error();
  const std::string oldUID = *bind.EventSourceUID;
  const std::string none;
  if (auto err = db().UpdateDeviceBind(ctx, bind.ID, &none)) return Errorf("failed update device bind: {}", err);
  if (auto err = n_.HostingManager()->DeleteCamera(ctx, *cluster, container.VMSNodeName, oldUID)) {
    if (auto e = db().UpdateDeviceBind(ctx, bind.ID, &oldUID)) {
      ctx.Log().WithError(e).Error("failed update pos event source by rollback");
    }
    return Errorf("failed delete pos event source by vsaasmanager: {}", err);
  }
  return {};
}

}  // namespace zc::service::device
