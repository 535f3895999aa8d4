// What the handlers of API version 3 call of the service layers, declared here by their caller.
// The service layers serve these interfaces as they are built; until one is wired, the
// operations that need it answer 501 and a scheme that needs it refuses every token (it cannot
// be checked).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cloud/model/appcontext/dbcontext.h"
#include "cloud/model/audit.h"
#include "cloud/model/domain.h"
#include "cloud/model/domainroles/params.h"
#include "cloud/model/login/login.h"
#include "cloud/model/user.h"
#include "cloud/model/zccontext/services.h"
#include "cloud/store/postgres/ahead.h"
#include "common/error.h"
#include "common/json/record.h"

namespace zc::appservices::domains {
class AppService;
}
namespace zc::appservices::user {
class AppService;
}
namespace zc::service::role {
class Service;
}
namespace zc::services::domainperms {
class Service;
}
namespace zc::services::globalperms {
class Service;
}
namespace zc::services::globalrole {
class Service;
}
namespace zc::services::configsync {
class Service;
}
namespace zc::service::backup {
class Service;
}
namespace zc::service::uploader {
class MMExportFileService;
}
namespace zc::service::site {
class Service;
}
namespace zc::service::calculator {
class CalculatorService;
}
namespace zc::service::notification {
class Service;
}
namespace zc::appservices::lpr {
class AppService;
}
namespace zc::service::face {
class Service;
}
namespace zc::service::synchronization {
class Service;
}
namespace zc::service::streaming {
class Service;
}
namespace zc::service::device {
class Service;
}

namespace zc::v3 {

// The claims of an access token that the frame uses.
struct AccessClaims {
  int64_t UserID = 0;
  std::string ClientID;
};

// The read an operation's handler makes first, made from the id the token claims (store::AheadRead);
// null when the request asks for none.
using AheadReadFor = std::function<std::shared_ptr<store::AheadRead>(int64_t claimedUserID)>;

// The user application service: the user of an access token with a live session.
class UsersAppService {
 public:
  virtual ~UsersAppService() = default;
  // Parses and verifies the token, checks that its session is active and loads its user. A bad
  // token or a user that no longer exists: UnauthenticatedError "error.not.authenticated"; an
  // inactive session: UnauthenticatedError "error.session.is.inactive"; other failures as they
  // are.
  virtual Result<std::pair<std::shared_ptr<model::User>, AccessClaims>> GetUserWithClaimsByAccessToken(
      model::DBContext& ctx, const std::string& token) = 0;
  // The same check, which alone decides, with the read that ahead makes sent in the round trip of
  // the user's row; the read is given its answers only for a user admitted. This default sends
  // none, and the handler reads for itself.
  virtual Result<std::pair<std::shared_ptr<model::User>, AccessClaims>> GetUserWithClaimsReadingAhead(
      model::DBContext& ctx, const std::string& token, const AheadReadFor& /*ahead*/) {
    return GetUserWithClaimsByAccessToken(ctx, token);
  }
  // Whether the token verifies as an access token (signature, kind, times), from memory alone and
  // without waiting: the check a request's head gets before its body is read. A service that
  // cannot tell admits every token (its full check still runs).
  virtual bool AccessTokenVerifies(const std::string& /*token*/) { return true; }
};

// The older layer's managed domains: the switch of their containers and the creation of one
// with a single node of sixteen cameras.
class ManagedDomainsService {
 public:
  virtual ~ManagedDomainsService() = default;
  virtual Error SwitchManagedDomain(model::DBContext& ctx, const model::User& user, int64_t domainID,
                                    std::optional<model::DomainManagedFieldParam> field, const std::string& status) = 0;
  // The new domain's id and the ids of its containers.
  virtual Result<std::pair<int64_t, std::vector<int64_t>>> CreateSingleNodeManagedDomain(
      model::DBContext& ctx, const model::User& user, const std::vector<model::DomainManagedFieldParam>& fields) = 0;
};

// The older auth service's access-token check (the settings operation asks it).
class AccessTokenUsers {
 public:
  virtual ~AccessTokenUsers() = default;
  virtual Result<std::shared_ptr<model::User>> GetUserByAccessToken(model::DBContext& ctx, const std::string& token) = 0;
};

class SessionService {
 public:
  virtual ~SessionService() = default;
  // Checks the confirmation token, ends every session of its user and marks the token used.
  virtual Error ConfirmClosing(model::DBContext& ctx, const std::string& token) = 0;
};

class SynchronizationService {
 public:
  virtual ~SynchronizationService() = default;
  // Checks "restartDomainSync", rebuilds the domain's role-sync records when reset, and
  // schedules the domain's security synchronisation after the transaction commits.
  virtual Error PublishNeedSecuritySyncWithAuditResetByUser(model::DBContext& ctx, const model::User& user,
                                                            int64_t domain_id, bool reset) = 0;
};

struct VMSDetectorTypesAmount {
  std::string DetectorType;
  int64_t Amount = 0;
};

struct VMSDetectorsAmount {
  int64_t Total = 0;
  std::vector<std::shared_ptr<VMSDetectorTypesAmount>> Types;
};

struct VMSObjectsAmount {
  int64_t Cameras = 0;
  int64_t Archives = 0;
  std::shared_ptr<VMSDetectorsAmount> Detectors;  // may be absent
};

// Domain id -> VMS server name -> amounts.
using ObjectsAmountMap = std::map<int64_t, std::map<std::string, VMSObjectsAmount>>;

class DiagnosticsService {
 public:
  virtual ~DiagnosticsService() = default;
  // Checks "viewDiagnostics" and counts the objects of every domain the user can see.
  virtual Result<ObjectsAmountMap> GetDiagnosticsSummary(model::DBContext& ctx, const model::User& user) = 0;
};

// The domains a user may act in.
class DomainAccess {
 public:
  virtual ~DomainAccess() = default;
  // The live domain when the user has access to it; ForbiddenError otherwise.
  virtual Result<std::shared_ptr<model::Domain>> GetUserDomain(model::DBContext& ctx, const model::User& user,
                                                              int64_t domain_id) = 0;
};

struct QuotaRequestParams {
  std::vector<int64_t> DomainsID;
  std::optional<int64_t> UserID;
  // The caller's own quota row as his token's check read it ahead, when it did.
  std::shared_ptr<const store::UserQuotaAhead> OwnQuota;
};

// One storage quota as the upload service keeps it.
struct QuotaRecord {
  int64_t DailySize = 0;
  zc::Time DailyStarted;
  int64_t DailyUsed = 0;
  std::string EntityID;
  std::string EntityType;
  int64_t MonthlySize = 0;
  zc::Time MonthlyStarted;
  int64_t MonthlyUsed = 0;
  int64_t FixedSize = 0;
  int64_t FixedUsed = 0;
};

class UploaderService {
 public:
  virtual ~UploaderService() = default;
  // The quotas of the listed domains the user can see and, for the user's own id, the user's.
  // Nothing found: an HTTPError with code 204 and key "storageQuota.empty".
  virtual Result<std::vector<QuotaRecord>> GetQuotaForAllDomainAndUser(model::DBContext& ctx, const model::User& user,
                                                                       const QuotaRequestParams& params) = 0;
  // The read of the user's own quota row that the listing makes first, to be sent ahead; none
  // when this service reads it otherwise.
  virtual std::shared_ptr<store::UserQuotaAhead> OwnQuotaAhead(int64_t /*userID*/) { return nullptr; }
};

// An Azure SAML login request this back end issued: the id Azure's answer must carry, and the URL
// of Azure's sign-in that carries the request.
struct AzureSAMLLoginRequest {
  std::string RequestID;
  std::string LoginURL;
  std::string BrowserMark;  // for the asking browser's cookie
};

class AzureSAMLRequestService {
 public:
  virtual ~AzureSAMLRequestService() = default;
  // ValidationError "error.azure.saml.login.disabled" when Azure SAML login is off.
  virtual Result<AzureSAMLLoginRequest> NewAzureSAMLLoginRequest() = 0;
};

// A (user, group) pair of a bulk membership change.
struct UserGroupPair {
  int64_t UserID = 0;
  int64_t GroupID = 0;
};

// The user groups as the group operations reach them. Every operation checks the caller's global
// permission itself ("manageUserGroups"; "editUsers" for the available groups; "manageSupportGroup"
// for the support group's members).
class UserGroupsService {
 public:
  virtual ~UserGroupsService() = default;
  virtual Result<model::UserGroup> CreateUserGroup(model::DBContext& ctx, const model::UserGroup& params,
                                                   const model::User& user) = 0;
  // The groups changed, read again after the commit.
  virtual Result<std::vector<model::UserGroup>> UpdateUserGroups(model::DBContext& ctx,
                                                                 const std::vector<model::UserGroupUpdateParams>& params,
                                                                 const model::User& user) = 0;
  virtual Error DeleteUserGroupByUser(model::DBContext& ctx, int64_t groupID, const model::User& user) = 0;
  virtual Result<std::vector<model::UserGroupWithMembers>> ListUserGroupsWithMembers(model::DBContext& ctx,
                                                                                    const model::User& user) = 0;
  // The groups the caller may put users into.
  virtual Result<std::vector<model::UserGroup>> ListAvailableUserGroups(model::DBContext& ctx,
                                                                        const model::User& user) = 0;
  virtual Result<model::UserGroup> GetUserGroupByIDWithCheckPermissions(model::DBContext& ctx, int64_t groupID,
                                                                        const model::User& user) = 0;
  // Append one audit message per (user, group) change to the request's "auditArray" list.
  virtual Error AddUsersToGroupsByUser(model::DBContext& ctx, const model::User& user,
                                       const std::vector<UserGroupPair>& pairs) = 0;
  virtual Error DeleteUsersFromGroups(model::DBContext& ctx, const model::User& user,
                                      const std::vector<UserGroupPair>& pairs) = 0;
  virtual Error MoveUsersToGroupByUser(model::DBContext& ctx, const model::User& user,
                                       const std::vector<int64_t>& userIDs, int64_t fromGroupID, int64_t toGroupID) = 0;
  virtual Error AddUsersToSupportGroup(model::DBContext& ctx, const model::User& user,
                                       const std::vector<int64_t>& userIDs) = 0;
  virtual Error DeleteUsersFromSupportGroup(model::DBContext& ctx, const model::User& user,
                                            const std::vector<int64_t>& userIDs) = 0;
};

// The sort, filter and search choices a user last made on a listing operation.
class UserAPISettings {
 public:
  virtual ~UserAPISettings() = default;
  // Stores them for the user and operation, replacing the earlier ones.
  virtual Error HandleUserPredefinedAPISettings(model::DBContext& ctx, int64_t userID, const std::string& api,
                                                const std::vector<model::Param>& sorts,
                                                const std::vector<model::Param>& filters,
                                                const std::vector<model::Param>& searches) = 0;
};

// The services the handlers reach; absent ones are not built yet.
struct Services {
  std::shared_ptr<model::Services> older;  // ParseDomainToken, FindByID
  std::shared_ptr<UsersAppService> users;
  std::shared_ptr<AccessTokenUsers> access_tokens;
  std::shared_ptr<AzureSAMLRequestService> azure_saml_requests;
  std::shared_ptr<SessionService> sessions;
  std::shared_ptr<SynchronizationService> synchronization;
  std::shared_ptr<DiagnosticsService> diagnostics;
  std::shared_ptr<model::AuditService> audit;  // LogUserAction
  std::shared_ptr<DomainAccess> domain_access;
  std::shared_ptr<UploaderService> uploader;
  // The identity use cases (logins, second factor, renewal, accounts, administration, LDAP, SCIM).
  std::shared_ptr<appservices::user::AppService> user_app;
  // The domain use cases (creation, codes, lists, deletion, fields, subscriptions, keys).
  std::shared_ptr<appservices::domains::AppService> domain_app;
  std::shared_ptr<ManagedDomainsService> managed_domains;
  std::shared_ptr<UserGroupsService> user_groups;
  // Access control: the domain role service (role trees, user and domain trees, policies, domain
  // sharing, VMS role names), the permission checks and catalogues, and the global roles. Each
  // operation checks the caller's rights itself.
  std::shared_ptr<service::role::Service> roles;
  std::shared_ptr<services::domainperms::Service> domain_perms;
  std::shared_ptr<services::globalperms::Service> global_perms;
  std::shared_ptr<services::globalrole::Service> global_roles;
  // Backups of domains' VMS servers, their tasks and the schedule (the older layer's service);
  // each operation checks the caller's global rights itself.
  std::shared_ptr<service::backup::Service> backups;
  // Exported media files with their shared links (the older layer's service); it checks the
  // caller's rights in the file's domain itself.
  std::shared_ptr<service::uploader::MMExportFileService> mm_export;
  // The configuration sync service's mirror, for callers with a right in the domain asked about.
  std::shared_ptr<services::configsync::Service> config_sync;
  // The sites and hosted containers of managed domains (the older layer's site service), which
  // checks the caller's rights in the domain itself, and the platform calculator's lists.
  std::shared_ptr<service::site::Service> sites;
  std::shared_ptr<service::calculator::CalculatorService> calculator;
  // The pushes of a domain's VMS installation and their registrations (the older layer's
  // notification service).
  std::shared_ptr<service::notification::Service> notifications;
  // Users' streaming keys with their links and the live state of their streams (the older
  // layer's streaming service), which checks the caller's right and ownership itself.
  std::shared_ptr<service::streaming::Service> streaming;
  // The plate lists of users and what VMS servers fetch of them (the newer layer's plate-list
  // application service, which checks the caller's rights itself), the versions VMS servers
  // report (the older layer's synchronisation service) and the users' listing choices.
  std::shared_ptr<appservices::lpr::AppService> lpr_app;
  std::shared_ptr<service::synchronization::Service> sync_versions;
  std::shared_ptr<UserAPISettings> user_api_settings;
  // The tunnel devices (the older layer's device service), which checks every right itself.
  std::shared_ptr<service::device::Service> devices;
  // Face lists, their faces and bindings (the older layer's face service, which checks the
  // caller's rights itself); the stored face versions are those of sync_versions.
  std::shared_ptr<service::face::Service> faces;
};

}  // namespace zc::v3
