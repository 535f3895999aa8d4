// The device-binding and role-audit steps the site service asks of services this build does not
// carry, served here over the store and the hosting manager's client.
#pragma once

#include <functional>
#include <memory>

#include "cloud/service/site/ports.h"

namespace zc::store {
class Store;
}

namespace zc::service::site {

class StoreDeviceBinds final : public DeviceBinds {
 public:
  StoreDeviceBinds(std::shared_ptr<store::Store> db, std::function<std::shared_ptr<domain::Service>()> domains,
                   std::function<std::shared_ptr<vsaasmanager::RODERManagerService>()> manager)
      : db_(std::move(db)), domains_(std::move(domains)), manager_(std::move(manager)) {}
  // Deletes the binding that uses the device, then the bound camera on the node through the
  // hosting manager ("failed delete device from domain server %s with error: ..."). In the
  // caller's transaction the binding goes with it, and the camera once it has committed (a
  // failure then is logged, "failed PostRemoveContainerDevice").
  Error PostRemoveContainerDevice(model::DBContext& ctx, int64_t containerDeviceID, const std::string& nodeName) override;

 private:
  std::shared_ptr<store::Store> db_;
  std::function<std::shared_ptr<domain::Service>()> domains_;
  std::function<std::shared_ptr<vsaasmanager::RODERManagerService>()> manager_;
};

class StoreSecurityAudits final : public SecurityAudits {
 public:
  explicit StoreSecurityAudits(std::shared_ptr<store::Store> db) : db_(std::move(db)) {}
  Error ResetAuditRecordsForDomain(model::DBContext& ctx, int64_t domainID) override;

 private:
  std::shared_ptr<store::Store> db_;
};

}  // namespace zc::service::site
