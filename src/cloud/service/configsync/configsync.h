// The older service layer's configuration sync service: the back end's client of the
// configuration sync API as the domain service and the notification service ask for it (object
// counts per VMS node, the group names of a camera).
#pragma once

#include <memory>
#include <string>

#include "cloud/service/domain/ports.h"
#include "cloud/service/notification/ports.h"

namespace zc::configsync::client {
class Client;
}

namespace zc::service::configsync {

class Service final : public domain::ConfigSync, public notification::ConfigSync {
 public:
  explicit Service(std::shared_ptr<const zc::configsync::client::Client> client) : client_(std::move(client)) {}

  // "failed get objects amount from configsync: %w".
  Result<domain::ObjectsAmounts> GetVMSObjectsAmount(model::DBContext& ctx, const std::vector<int64_t>& domainIDs,
                                                     const std::vector<std::string>& include) override;
  // "failed get group names from configsync: %w"; the call is not cut short by the caller's end.
  Result<std::vector<std::string>> GetGroupNamesByCameraAccessPoint(model::DBContext& ctx, int64_t domainID,
                                                                    const std::string& cameraID) override;
  // The not-found error "error.not.found" when no camera of the domain is of that device; else
  // "failed get camera uid from configsync: %w".
  Result<std::string> GetCameraUIDByDeviceID(model::DBContext& ctx, int64_t domainID, const std::string& deviceID);

 private:
  std::shared_ptr<const zc::configsync::client::Client> client_;
};

// Over the configuration sync service at address (CONFIG_SYNC_ADDR), sending the back end's
// internal token. Error: "failed init configsync client: %w".
Result<std::shared_ptr<Service>> NewConfigSyncService(const std::string& address, const std::string& internal_token);

}  // namespace zc::service::configsync
