// What the site service needs of the older layer's other services, declared here by it. Several
// are built after the site service, so every getter gives the service at the moment of the call;
// a getter may give none for a service this build does not carry, and the operations that need
// it then fail naming it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cloud/model/appcontext/dbcontext.h"
#include "common/error.h"

namespace zc::model {
class AuditService;
}
namespace zc::services::auth {
class Service;
}
namespace zc::services::domainperms {
class Service;
}
namespace zc::service::domain {
class Service;
class ConfigSync;
}  // namespace zc::service::domain
namespace zc::service::calculator {
class CalculatorService;
}
namespace zc::service::queue {
class QueueService;
}
namespace zc::service::email {
class Service;
}
namespace zc::service::vsaasmanager {
class RODERManagerService;
}
namespace zc::event {
class EventService;
}

namespace zc::service::site {

// The device service's side of a container device that goes away: the domain binding that uses
// it and the bound camera on the VMS node.
class DeviceBinds {
 public:
  virtual ~DeviceBinds() = default;
  // Nothing when no binding uses the device.
  virtual Error PostRemoveContainerDevice(model::DBContext& ctx, int64_t containerDeviceID,
                                          const std::string& nodeName) = 0;
};

// The role-synchronisation audit of a domain.
class SecurityAudits {
 public:
  virtual ~SecurityAudits() = default;
  // Deletes the domain's audit records and VMS role names, then records the roles it holds now.
  virtual Error ResetAuditRecordsForDomain(model::DBContext& ctx, int64_t domainID) = 0;
};

class Neighbours {
 public:
  virtual ~Neighbours() = default;
  virtual std::shared_ptr<domain::Service> Domains() const = 0;
  virtual std::shared_ptr<services::domainperms::Service> DomainPerms() const = 0;
  virtual std::shared_ptr<calculator::CalculatorService> Calculator() const = 0;
  virtual std::shared_ptr<queue::QueueService> Queue() const = 0;
  virtual std::shared_ptr<model::AuditService> Audit() const = 0;
  virtual std::shared_ptr<services::auth::Service> Auth() const = 0;
  virtual std::shared_ptr<email::Service> Email() const = 0;
  virtual std::shared_ptr<domain::ConfigSync> ConfigSync() const = 0;
  virtual std::shared_ptr<vsaasmanager::RODERManagerService> HostingManager() const = 0;
  virtual std::shared_ptr<event::EventService> Events() const = 0;
  virtual std::shared_ptr<DeviceBinds> Devices() const = 0;
  virtual std::shared_ptr<SecurityAudits> Sync() const = 0;
  // A fresh context for work without a request.
  virtual std::shared_ptr<model::DBContext> CreateContext() const = 0;
};

}  // namespace zc::service::site
