// What the domain application service needs of its neighbours that it does not take as they
// are: the transaction runner, the queue messages it sends, the tunnel registry, the role-sync
// records, the disk and the plate lists. Each names only what the domain use cases call; the
// wiring puts the back end's services behind them and tests put their own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "cloud/appservices/infrastructure/transactor/transactor.h"
#include "cloud/model/connection.h"
#include "cloud/model/email.h"
#include "common/error.h"
#include "common/queue/model.h"

namespace zc::model {
class DBContext;
struct Domain;
struct DeleteDomainEvent;
}  // namespace zc::model

namespace zc::appservices::domains::bl {

using Transactor = infrastructure::Transactor;

// The queue messages about domains. Each returns the error that kept the message from the queue.
class QueueService {
 public:
  virtual ~QueueService() = default;
  // "reroz.delete.domain" {"domainId"}.
  virtual Error PublishDeleteDomainEvent(model::DBContext& ctx, const model::DeleteDomainEvent& e) = 0;
  // "reroz.domain.policy.change".
  virtual Error PublishDomainPolicyChangedEvent(model::DBContext& ctx, const queue::model::PolicyChangeEvent& e) = 0;
};

// The in-process events of the back end.
class InternalQueueService {
 public:
  virtual ~InternalQueueService() = default;
  virtual void PublishDomainDeleted(model::DBContext& ctx, int64_t domainID) = 0;
  virtual void PublishDomainNodeDeleted(model::DBContext& ctx, int64_t domainNodeID) = 0;
};

// The tunnel servers' registry of live connections.
class ZRPService {
 public:
  virtual ~ZRPService() = default;
  // The ids among domainIDs that have a live connection.
  virtual Result<bool> IsDomainOnline(model::DBContext& ctx, int64_t domainID) = 0;
  virtual Result<std::vector<int64_t>> FindOnlineDomainsFrom(model::DBContext& ctx,
                                                            const std::vector<int64_t>& domainIDs) = 0;
  virtual Result<model::DomainConns> ListZrpDomainConnections(model::DBContext& ctx,
                                                             const std::vector<int64_t>& domainIDs) = 0;
  // One connection per domain among those whose agent has every capability asked for (none
  // asked: any), the least loaded first, at random among equals; domains without one are absent.
  virtual Result<std::map<int64_t, std::shared_ptr<model::ConnectionInfo>>> SelectConnectionForDomains(
      model::DBContext& ctx, const std::vector<int64_t>& domainIDs, const std::vector<std::string>& capabilities) = 0;
  // Tells the site its domain's new name, through one live connection ("domain not connected"
  // without one).
  virtual Error UpdateDomainFriendlyName(model::DBContext& ctx, int64_t domainID, const std::string& name) = 0;
  // Asks every live connection of the domain to go.
  virtual Error DisconnectDomain(model::DBContext& ctx, int64_t domainID) = 0;
  // Switches the site's data loader through one connection of each VMS node in turn, stopping at
  // the first failure; a domain without connections succeeds.
  virtual Error ChangeDomainDataLoaderState(model::DBContext& ctx, int64_t domainID, bool enabled) = 0;
};

// The role-sync records of domains.
class DomainSyncService {
 public:
  virtual ~DomainSyncService() = default;
  virtual Error DeleteAuditRecordsForDomain(model::DBContext& ctx, int64_t domainID) = 0;
};

// The size of the disk volumes that hold video archives.
class StorageService {
 public:
  virtual ~StorageService() = default;
  virtual Result<uint64_t> GetTotalSizeInBytes(const std::string& path) = 0;
};

// The plate lists' reference images.
class LPRService {
 public:
  virtual ~LPRService() = default;
  virtual Result<std::string> GetLPRReferenceImageFileKeyByDomainAndNumber(model::DBContext& ctx, int64_t domainID,
                                                                           const std::string& number) = 0;
};

// The signed links of a stored file.
struct FileLinks {
  std::string DownloadLink;
  std::string ThumbnailLink;
};

// The exported media files of domains and the signed links of stored files.
class UploaderLinks {
 public:
  virtual ~UploaderLinks() = default;
  // The link line of the domain's exported media file (its name and the address of the domain's
  // exports page); none when the domain has no such ready file.
  virtual Result<std::optional<model::Attachment>> GetMMExportFileAttachment(model::DBContext& ctx, int64_t domainID,
                                                                             int64_t fileID) = 0;
  // The signed download and thumbnail links of a stored file.
  virtual FileLinks CreateLinks(const std::string& fileKey) = 0;
};

// The tunnel devices' binds to VMS domains.
class DeviceService {
 public:
  virtual ~DeviceService() = default;
  // The VMS domain the device whose own domain is deviceDomainID is bound to.
  virtual Result<int64_t> GetBindDomainIDByDeviceDomainID(model::DBContext& ctx, int64_t deviceDomainID) = 0;
  // A bridge that reconnects reporting its firmware ends its firmware update: a changed version
  // is stored and its log cleared, the same version marks an update in progress as failed.
  virtual Error CompleteVideoDeviceFirmwareUpdating(model::DBContext& ctx, int64_t deviceDomainID,
                                                    const std::string& version) = 0;
};

}  // namespace zc::appservices::domains::bl
