// What the older domain service needs of the older layer's other services, declared here by it.
// The container hands in the services it has; a service this build does not carry is left empty,
// and the operations that need it fail naming it (the online handler goes on without the
// synchronisation).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/model/containers.h"
#include "cloud/model/domain.h"
#include "cloud/model/email.h"
#include "cloud/model/user.h"
#include "common/error.h"
#include "common/time/time.h"

namespace zc::model {
class DBContext;
}
namespace zc::services::containers {
class Service;
}
namespace zc::appservices::domains::bl {
class StorageService;
class DeviceService;
class LPRService;
class UploaderLinks;
}  // namespace zc::appservices::domains::bl
namespace zc::service::uploader {
class Quotas;
}

namespace zc::service::domain {

// The VMS security, face and plate-list synchronisation of one domain.
class Synchronization {
 public:
  virtual ~Synchronization() = default;
  // Security first (its failure ends it), then faces and plate lists; nothing for a tunnel device.
  virtual Error SynchronizeWithDomain(model::DBContext& ctx, int64_t domainID) = 0;
};

// The status pushes of a domain's users.
class StatusNotifier {
 public:
  virtual ~StatusNotifier() = default;
  virtual Error HandlerSentStatusDomainEvent(model::DBContext& ctx, const model::Domain& domain,
                                             const std::string& serverName, const std::string& eventType, Time at) = 0;
};

// One hosted container to make, with its video devices.
using StreamParams = model::StreamParams;
using VideoDeviceChannelParams = model::VideoDeviceChannelParams;
using VideoDeviceParams = model::VideoDeviceParams;
using ContainerParams = model::ContainerParams;

// The hosted VMS containers of managed domains.
class Sites {
 public:
  virtual ~Sites() = default;
  // "activate" or "deactivate" every container of the domain.
  virtual Error SwitchDomainContainers(model::DBContext& ctx, int64_t domainID, const std::string& status) = 0;
  // The node of a domain the user has just made with the single-node right (in the same
  // transaction): the ids of the containers made. That right stands for the container rights the
  // maker's role in the new domain may lack.
  virtual Result<std::vector<int64_t>> CreateContainers(model::DBContext& ctx, const model::User& user,
                                                        const ContainerParams& params) = 0;
};

// The objects the configuration sync service mirrors of a domain's VMS servers.
struct VMSDetectorTypesAmount {
  std::string DetectorType;
  int64_t Amount = 0;
};
struct VMSDetectorsAmount {
  int64_t Total = 0;
  std::vector<VMSDetectorTypesAmount> Types;
};
struct VMSObjectsAmount {
  int64_t Cameras = 0;
  int64_t Archives = 0;
  std::optional<VMSDetectorsAmount> Detectors;
};
// Domain id -> VMS server name -> amounts.
using ObjectsAmounts = std::map<int64_t, std::map<std::string, VMSObjectsAmount>>;

class ConfigSync {
 public:
  virtual ~ConfigSync() = default;
  virtual Result<ObjectsAmounts> GetVMSObjectsAmount(model::DBContext& ctx, const std::vector<int64_t>& domainIDs,
                                                     const std::vector<std::string>& include) = 0;
};

// The video devices behind tunnel-device domains.
class Devices {
 public:
  virtual ~Devices() = default;
  virtual Error CompleteVideoDeviceFirmwareUpdating(model::DBContext& ctx, const model::Domain& domain,
                                                    const std::string& firmwareVersion) = 0;
};

// The domain mails of the older layer, published after the caller's commit.
class DomainMails {
 public:
  virtual ~DomainMails() = default;
  virtual Error SendDomainEmail(model::DBContext& ctx, int64_t domainID, const std::string& subject,
                                const std::string& body, const std::vector<std::string>& recipients,
                                const std::vector<model::Attachment>& lines, int64_t limit) = 0;
};

struct Neighbours {
  std::shared_ptr<Synchronization> Sync;            // absent: the online handler does not synchronise
  std::shared_ptr<StatusNotifier> Notifications;
  // Qualified: a member named like its type would change the name's meaning in this scope.
  std::shared_ptr<domain::Sites> Sites;
  std::shared_ptr<domain::ConfigSync> ConfigSync;
  std::shared_ptr<domain::Devices> Devices;        // absent: a bridge's firmware report is only logged
  std::shared_ptr<DomainMails> Mails;
  std::shared_ptr<appservices::domains::bl::UploaderLinks> Files;  // exported files and signed links
  std::shared_ptr<uploader::Quotas> Quotas;
  std::shared_ptr<appservices::domains::bl::LPRService> LPR;
  std::shared_ptr<appservices::domains::bl::DeviceService> DeviceBinds;
  std::shared_ptr<appservices::domains::bl::StorageService> Storage;
  std::shared_ptr<services::containers::Service> Containers;
};

}  // namespace zc::service::domain
