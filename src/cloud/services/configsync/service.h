// The newer service layer's configuration sync service: what the API asks of the configuration
// sync service's mirror, over the back end's client of its API. Each question is one domain's,
// and the caller must hold a right in that domain (a domain out of reach is refused like one that
// does not exist).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cloud/model/appcontext/dbcontext.h"
#include "cloud/model/user.h"
#include "common/error.h"

namespace zc::configsync::client {
class Client;
}
namespace zc::services::domainperms {
class Service;
}

namespace zc::services::configsync {

class Service {
 public:
  Service(std::shared_ptr<const zc::configsync::client::Client> client,
          std::shared_ptr<domainperms::Service> perms)
      : client_(std::move(client)), perms_(std::move(perms)) {}

  // The UID of the domain's camera of that video device. The device id must be decimal digits
  // ("error.bad.request" otherwise, nothing asked); a caller without a right in the domain gets the
  // domain check's refusal; no such camera is the not-found error "error.not.found"; other
  // failures "failed get camera uid from configsync: %w".
  Result<std::string> GetCameraUIDByDeviceID(model::DBContext& ctx, const model::User& user, int64_t domainID,
                                             const std::string& deviceID);

  // The lookup alone, without a caller (the older layer's services ask it for their own work).
  Result<std::string> CameraUID(model::DBContext& ctx, int64_t domainID, const std::string& deviceID);

 private:
  std::shared_ptr<const zc::configsync::client::Client> client_;
  std::shared_ptr<domainperms::Service> perms_;
};

}  // namespace zc::services::configsync
