// What the notification service uses of its neighbours, each declared here as it needs it.
// neighbours.h serves them over the store and the container's services until the domain, role,
// site and configuration sync services of the older layer take their places.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cloud/model/appcontext/dbcontext.h"
#include "cloud/model/domain.h"
#include "cloud/model/email.h"
#include "cloud/model/user.h"
#include "common/error.h"
#include "common/time/time.h"

namespace zc::service::queue {
class QueueService;
}

namespace zc::service::notification {

class Users {
 public:
  virtual ~Users() = default;
  // The live user with that address; the store's not-found error when none.
  virtual Result<model::User> GetUserByEmail(model::DBContext& ctx, const std::string& email) = 0;
  // The live user whose VMS login (local user info) is login and who holds a policy in force on
  // the domain; the store's not-found error when none.
  virtual Result<model::User> GetUserByLocalUserInfoAndDomain(model::DBContext& ctx, const std::string& login,
                                                              const model::Domain& domain) = 0;
  // The user with that address, made when there is none (with login as its VMS login).
  virtual Result<model::User> GetOrCreateByInfo(model::DBContext& ctx, const std::string& email,
                                                const std::string& login) = 0;
  // One entry per subscription of a live user to the live domain.
  virtual Result<std::vector<model::UserWithDomainSubscription>> GetDomainSubscribers(model::DBContext& ctx,
                                                                                     int64_t domainID) = 0;
};

class Roles {
 public:
  virtual ~Roles() = default;
  // Whether the user holds any permission set in the domain.
  virtual Result<bool> IsUserHasRoleInDomain(model::DBContext& ctx, const model::Domain& domain,
                                             const model::User& user) = 0;
  // Shares the domain with the user under the role scheme's default role, without mail.
  virtual Error AssignDefaultRole(model::DBContext& ctx, Time at, const model::Domain& domain,
                                  const model::User& user) = 0;
};

class Domains {
 public:
  virtual ~Domains() = default;
  // The domain, deleted or not.
  virtual Result<model::Domain> GetDomainAnyByID(model::DBContext& ctx, int64_t id) = 0;
  // The names of the domain's sites.
  virtual Result<std::vector<std::string>> ListSiteNames(model::DBContext& ctx, int64_t domainID) = 0;
};

class ConfigSync {
 public:
  virtual ~ConfigSync() = default;
  // The names of the camera's groups. "failed get group names from configsync: %w".
  virtual Result<std::vector<std::string>> GetGroupNamesByCameraAccessPoint(model::DBContext& ctx, int64_t domainID,
                                                                           const std::string& cameraID) = 0;
};

class Mails {
 public:
  virtual ~Mails() = default;
  // One "SendVMSEvent" mail per recipient in the recipient's locale, outside the daily limit.
  virtual Result<std::vector<model::Email>> SendDomainEmailUnLimited(model::DBContext& ctx, int64_t domainID,
                                                                     const model::DetectorEventParams& params,
                                                                     const std::vector<model::EmailsRecipient>& to,
                                                                     const std::vector<model::Attachment>& links) = 0;
};

struct Neighbours {
  std::shared_ptr<Users> users;
  std::shared_ptr<Roles> roles;
  std::shared_ptr<Domains> domains;
  std::shared_ptr<ConfigSync> configsync;  // may be absent: alerts then name no sites
  std::shared_ptr<Mails> mails;
  // The queue service in the container's slot at the time of the call.
  std::function<std::shared_ptr<service::queue::QueueService>()> queue;
};

}  // namespace zc::service::notification
