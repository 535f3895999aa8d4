#include "cloud/service/site/neighbours.h"

#include <fmt/format.h>

#include "cloud/service/domain/service.h"
#include "cloud/service/vsaasmanager/client.h"
#include "cloud/services/domainsync/audit_writer.h"
#include "cloud/store/postgres/role_store.h"
#include "cloud/store/postgres/store.h"

namespace zc::service::site {

Error StoreDeviceBinds::PostRemoveContainerDevice(model::DBContext& ctx, int64_t containerDeviceID,
                                                  const std::string& nodeName) {
  auto bind = db_->GetDeviceBindByContainerDeviceID(ctx, containerDeviceID);
  if (!bind) return Is(bind.error(), store::ErrEntryNotFound()) ? Error() : bind.error();
  if (auto err = db_->DeleteDomainDeviceBindByID(ctx, bind->ID)) return err;
  auto domains = domains_ ? domains_() : nullptr;
  auto manager = manager_ ? manager_() : nullptr;
  if (!domains || !manager) return NewError("no domain service or hosting-manager client in this build");
  auto cluster = domains->GetActiveClusterNameByDomainID(ctx, bind->DomainID);
  if (!cluster) return cluster.error();
  auto deleteCamera = [manager, cluster = std::move(*cluster), nodeName, uid = bind->CameraVMSUID](model::DBContext& c) {
    if (auto err = manager->DeleteCamera(c, cluster, nodeName, uid)) {
      return Errorf("failed delete device from domain server {} with error: {}", nodeName, err);
    }
    return Error();
  };
  if (!ctx.GetStoreTx().has_value()) return deleteCamera(ctx);
  // The camera leaves its node once the change that lets go of the device has committed: a change
  // undone keeps the binding, and the camera it names with it.
  ctx.AddAfterCommitFunc(fmt::format("deleteBoundCamera-{}", bind->ID), [&ctx, deleteCamera, containerDeviceID] {
    if (auto err = deleteCamera(ctx)) {
      ctx.Log().WithError(err).WithField("containerDeviceId", containerDeviceID).Error("failed PostRemoveContainerDevice");
    }
  });
  return {};
}

Error StoreSecurityAudits::ResetAuditRecordsForDomain(model::DBContext& ctx, int64_t domainID) {
  return services::domainsync::ResetDomainAudits(ctx, *db_, domainID);
}

}  // namespace zc::service::site
