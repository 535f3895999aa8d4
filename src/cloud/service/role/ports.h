// What the domain role service needs of its neighbours, declared here by it: the user and domain
// services, the security synchronisation of domains, the queue and the in-process events, the
// mails of domain sharing, the push devices, the support group and the cron manager. The wiring
// hands in the services of the back end; neighbours.h serves those that are not built yet over
// the store, the queue and the mail templates.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/model/appcontext/dbcontext.h"
#include "cloud/model/domain.h"
#include "cloud/model/domainroles/params.h"
#include "cloud/model/domainroles/records.h"
#include "cloud/model/ldap.h"
#include "cloud/model/user.h"
#include "cloud/service/event/event.h"
#include "cloud/util/paging.h"
#include "common/error.h"
#include "common/queue/model.h"
#include "common/time/time.h"

namespace zc::service::role {

namespace dr = model::domainroles;

// Domain id -> the users' VMS roles there.
using VMSRolesByDomain = std::map<int64_t, dr::VMSRolesByUser>;

class UserService {
 public:
  virtual ~UserService() = default;
  // The live user whose e-mail equals the text without regard to case; the store's not-found error
  // when there is none.
  virtual Result<model::User> GetUserByEmail(model::DBContext& ctx, const std::string& email) = 0;
  // The live user; the store's not-found error when there is none.
  virtual Result<model::User> GetUserByID(model::DBContext& ctx, int64_t id) = 0;
  // Whether the users table holds any row at all, deleted users included.
  virtual Result<bool> CheckIfExistUsers(model::DBContext& ctx) = 0;
  // The users holding a policy in force directly on the domain's node whose role lies at or below
  // the acting user's role there, e-mail containing search (any case), paged.
  virtual Result<model::UsersNodesPage> ListByDomain(model::DBContext& ctx, const model::Domain& domain,
                                                     const model::User& actor, const util::ListPageParams& page,
                                                     const std::string& search) = 0;
  // Deletes the user in the caller's transaction: his user nodes with their policies, his group
  // memberships, the user, his sessions.
  virtual Error DeleteUser(model::DBContext& ctx, int64_t userID) = 0;
};

class DomainService {
 public:
  virtual ~DomainService() = default;
  // The live domain; "domain with id [%d] not found" (apperror::NewDomainWithIDNotFound, answered
  // 404) when there is none.
  virtual Result<model::Domain> FindByIDEnsureExist(model::DBContext& ctx, int64_t id) = 0;
  // The live domain; the store's not-found error when there is none.
  virtual Result<model::Domain> FindByID(model::DBContext& ctx, int64_t id) = 0;
  // The domain whether deleted or not.
  virtual Result<model::Domain> GetDomainAnyByID(model::DBContext& ctx, int64_t id) = 0;
  // The hidden service domain; none when there is none; "multiple service domains created" for
  // several.
  virtual Result<std::optional<model::Domain>> FindServiceDomainWithCheck(model::DBContext& ctx) = 0;
  // The live domain with the id of its domain-tree node; the store's not-found error for a missing
  // domain or one without a node.
  virtual Result<model::DomainWithAdditionalData> FindDomainWithAdditionalDataAndConnectionInfoByIDAndUserID(
      model::DBContext& ctx, int64_t domainID, int64_t userID) = 0;
  // Domain id -> type, for the domains of the ids that exist (deleted ones included).
  virtual Result<std::map<int64_t, std::string>> GetDomainsTypes(model::DBContext& ctx,
                                                                 const std::vector<int64_t>& ids) = 0;
  // Domain id -> coordinates, for the domains of the ids that have coordinates.
  virtual Result<std::map<int64_t, dr::Point>> GetDomainsCoordinates(model::DBContext& ctx,
                                                                     const std::vector<int64_t>& ids) = 0;
  // Domain id -> links, for every id: online with the web client's address (and the web
  // configurator's where the agent offers it) when the domain has a tunnel connection, else
  // offline with empty addresses.
  virtual Result<std::map<int64_t, dr::DomainLinksData>> GetDomainsLinks(model::DBContext& ctx,
                                                                         const std::vector<int64_t>& ids) = 0;
};

// The security synchronisation of domains: role-sync audit records, and the requests that each
// domain's VMS be brought in line, sent after the commit.
class SynchronizationService {
 public:
  virtual ~SynchronizationService() = default;
  // Records what changed between the snapshots (either may be null) and asks for a security sync
  // of every domain present in either, changed or not.
  virtual Error CreateAuditRecordsOnVMSRolesChange(model::DBContext& ctx, Time t, const VMSRolesByDomain* before,
                                                   const VMSRolesByDomain* after) = 0;
  // One "role" record per row, for the row's domain, with the role's id and new VMS role name.
  virtual Error CreateAuditRecordsOnDomainRoleUpdate(model::DBContext& ctx, const std::vector<dr::VMSRoleName>& rows,
                                                     const dr::RoleNode& role) = 0;
  // One "role" record per row for the domain.
  virtual Error CreateAuditRecordsOnNewVMSRoles(model::DBContext& ctx, int64_t domainID,
                                                const std::vector<dr::VMSRoleName>& rows) = 0;
  // One request "reroz.domain.need.security.sync" per domain after the commit, however often a
  // domain is asked for within one transaction.
  virtual void PublishNeedSecuritySync(model::DBContext& ctx, const std::vector<model::Domain>& domains) = 0;
};

class QueueService {
 public:
  virtual ~QueueService() = default;
  // Publishes at once (not after the commit) on "reroz.domain.policy.change".
  virtual Error PublishDomainPolicyChangedEvent(model::DBContext& ctx, const zc::queue::model::PolicyChangeEvent& ev) = 0;
  // Publishes at once on "reroz.domain.need.security.sync".
  virtual Error PublishDomainNeedSecuritySynchronization(model::DBContext& ctx, const model::Domain& domain) = 0;
};

// The in-process events of the domain tree ("domain.node.moved", "domain.node.deleted") go on
// the back end's event bus (event::EventService).
using event::DomanNodeMovedInfo;

// One line of the access-granted mail.
struct AnalizedDomain {
  std::string DomainLink;
  std::string DomainName;
  std::string RoleName;
  bool IsRoleNew = false;
};

class EmailService {
 public:
  virtual ~EmailService() = default;
  // The access-granted mail to the target (nothing for a blank address), queued after the commit;
  // assigner may be null.
  virtual Error SendGrantedAccessToDomains(model::DBContext& ctx, const model::User* assigner,
                                           const model::User& target, const std::string& roleName,
                                           const std::vector<AnalizedDomain>& domains) = 0;
  // The access-revoked mail to the target, queued after the commit.
  virtual Error SendRevokeAccessToDomain(model::DBContext& ctx, const model::Domain& domain,
                                         const model::User& unassigner, const model::User& target,
                                         const std::string& roleName) = 0;
};

class NotificationService {
 public:
  virtual ~NotificationService() = default;
  // Removes the user's push-device registrations for the domain / all of them.
  virtual Error DeleteAllUserDevicesForDomain(model::DBContext& ctx, int64_t domainID, int64_t userID) = 0;
  virtual Error DeleteAllUserDevices(model::DBContext& ctx, int64_t userID) = 0;
};

class UserGroupsService {
 public:
  virtual ~UserGroupsService() = default;
  // Whether the user is a member of the live support group; the not-found error
  // "error.not.found" (404) when there is no support group.
  virtual Result<bool> IsUserInSupportGroup(model::DBContext& ctx, int64_t userID) = 0;
};

// The part of the cron manager that the service needs: housekeeping jobs that every instance
// schedules at its start, run only on the instance that holds the cron leader lock.
class LeaderJobs {
 public:
  virtual ~LeaderJobs() = default;
  // Schedules fn under the job's five-field cron expression without storing the job (an empty id
  // gets a fresh UUID); fn runs only while this instance is the cron leader.
  virtual Error RunJob(const model::CronJob& job, std::function<void()> fn) = 0;
};

}  // namespace zc::service::role
