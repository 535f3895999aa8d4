// The domain application service: the domain use cases of API version 3 (and of the older APIs
// that share them). Each operation checks the caller's right first, runs its store work in one
// transaction, sends its audit record once on every way out, and makes its calls to the tunnel
// registry after the commit.
//
// The queue messages that describe a deletion ("reroz.delete.domain") or a new policy
// ("reroz.domain.policy.change") are published inside the transaction: a message the queue does
// not take undoes the change. The in-process events go out after the commit.
//
// The service's named lock ("domainService") and its tunnel connect-attempt limiter
// ("getZrpConnLimiter") live in Redis when a client is given, shared with every back-end
// instance, else in process memory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/appservices/domains/bl.h"
#include "cloud/config/config.h"
#include "cloud/model/domain.h"
#include "cloud/model/domainroles/params.h"
#include "cloud/model/user.h"
#include "common/error.h"
#include "common/log.h"
#include "common/redis/client.h"

namespace zc::model {
class DBContext;
class AuditMessage;
}  // namespace zc::model
namespace zc::util {
class DistributedMutexer;
class BucketRateLimiter;
class ListPageParams;
}  // namespace zc::util
namespace zc::discovery {
class ServiceDiscovery;
}
namespace zc::metrics {
class BackendRegistry;
}
namespace zc::appservices::audit {
class AuditManager;
}
namespace zc::services::auth {
class Service;
}
namespace zc::services::user {
class Service;
}
namespace zc::services::domain {
class Service;
}
namespace zc::services::email {
class Service;
}
namespace zc::services::globalrole {
class Service;
}
namespace zc::services::globalperms {
class Service;
}
namespace zc::services::domainperms {
class Service;
}
namespace zc::services::domainrole {
class Service;
}
namespace zc::services::containers {
class Service;
}
namespace zc::service::uploader {
class Quotas;
}

namespace zc::appservices::domains {

// The names of the service's lock and limiter.
inline constexpr std::string_view kLockerName = "domainService";
inline constexpr std::string_view kConnLimiterName = "getZrpConnLimiter";
// The policy-change type of a new policy.
inline constexpr std::string_view kCreatePolicyEventType = "zdEventCreatePolicy";

// What a connecting site says of itself.
struct DomainInfo {
  std::string DomainType;   // "domain_type"
  std::string DomainName;   // "domain_name"
  std::string CompanyName;  // "company_name"
  std::string ProductName;  // "product_name"
};

// The answer to a site that connected with a user's code.
struct DomainAddInfoJWT {
  int64_t ID = 0;         // "id"
  int64_t UserID = 0;     // "userId"
  std::string AuthToken;  // "authToken"
  std::string PublicKey;  // "publicKey"
};

// One domain of a user's permission table.
struct DomainWithPermission {
  int64_t DomainID = 0;                                   // "domainId"
  model::domainroles::DomainPermsResponse Permissions;  // "permissions"
};

// A domain's live tunnel connections.
struct DomainConnInfo {
  std::string PublicURL;      // "publicUrl"
  std::string ZrpServerName;  // "zrpServerName"
  std::string ConnKey;        // "connKey"
  std::string NodeName;       // "nodeName"
};
struct DomainConnsInfo {
  std::string Status;  // "online" or "offline"
  std::vector<DomainConnInfo> Conns;
};

// The regions new domains may take, remote (on-site) ones first.
struct SupportedRegions {
  std::vector<std::string> Remote;
  std::vector<std::string> Managed;
};

// A video storage path with the bytes its volume has beyond what live domains' containers claim;
// Err when the volume could not be read (its total then counts 0).
struct VideoStoragePath {
  std::string Path;
  int64_t FreeSize = 0;
  Error Err;
};

// A domain with one user's VMS login token ("token", empty when the domain allows none) and the
// user's permission names there.
struct UserDomain {
  model::Domain Domain;
  std::string Token;
  std::vector<std::string> Permissions;
};

// A tunnel device's domain with the device permissions a user holds.
struct TunnelDeviceDomainListWithPerms {
  int64_t DomainID = 0;            // "domain_id"
  std::vector<std::string> Perms;  // "perms"
  bool IsFullAccess = false;       // "isFullAccess"
};

// What the tunnel server learns of a user's access to one domain.
struct UserDomainResponse {
  std::optional<UserDomain> Domain;                                // "domain", VMS domains
  std::optional<TunnelDeviceDomainListWithPerms> DeviceWithPerms;  // "deviceWithPerms", tunnel devices
  std::string Login;                                               // "login": the e-mail
  std::string Password;  // "password": the VMS-side password value, for internal callers only
};

struct UserDomainsResponse {
  std::vector<UserDomain> Domains;
  std::vector<TunnelDeviceDomainListWithPerms> UserTunnelDeviceDomainIDsWithPerms;
  std::string Login;
  std::string Password;
};

// What a site's tunnel agent asks with (the body of its connect-address request).
struct ZrpConnectAgent {
  std::string BranchName, BuildNumber, PlanKey, RevisionNumber;
};
struct ZrpConnectVms {
  std::string NodeName, ProductName, RevisionNumber, Version, DomainVmsUID;
};
struct GetZRPConnectAddrBody {
  std::string Area;                                // "external", "internal" or else
  std::string Version;
  std::vector<std::string> AcceptZrpTunnelProtocol;
  ZrpConnectAgent ZrpAgent;
  std::optional<ZrpConnectVms> Vms;
  std::optional<std::string> BridgeFirmwareVersion;
};
struct GetZRPConnectAddrParams {
  int64_t DomainID = 0;  // from the domain token
  std::string IP;        // the request's client address
  GetZRPConnectAddrBody Body;
};

// Which tunnel server the agent dials and with which settings; Reason says why it may not.
struct DomainZrpConnectAddrInfo {
  std::string ZrpConnectAddr;
  bool ZrpConnectSecured = false;
  int64_t ZrpAgentPoolSize = 0;
  std::string ZrpTunnelProtocol;
  int64_t RepeatAfterMs = 0;
  std::string Reason;
  bool RunProxy = false;
  bool RunDataLoader = false;
  bool RunConfigSync = false;
  std::string GetAllUnitsInterval;
  int64_t SyncSecurityIntervalMinutes = 0;
  bool SubscribeIPDeviceStateEvents = false;
  bool OTelTraceEnable = false;
  std::string OTelApiKey;
};

// The limiter's refusal of a connect attempt: "too.many.connection.attempts" with "RateTTLSec".
bool IsTooManyConnectionAttempts(const Error& err);

// The named lock and the connect-attempt limiter that both layers' domain services share.
struct DomainLocks {
  std::shared_ptr<util::DistributedMutexer> Mutex;
  std::shared_ptr<util::BucketRateLimiter> ConnLimiter;
};

class DomainCore;

struct InitParams {
  std::shared_ptr<const cloud::config::Config> Cfg;
  std::shared_ptr<log::Logger> Logger;
  std::shared_ptr<bl::Transactor> Transactor;
  std::shared_ptr<audit::AuditManager> AuditService;
  std::shared_ptr<bl::InternalQueueService> InternalQueueService;
  std::shared_ptr<bl::QueueService> QueueService;
  std::shared_ptr<bl::StorageService> StorageService;
  std::shared_ptr<discovery::ServiceDiscovery> ServiceDiscovery;  // may be absent
  std::shared_ptr<metrics::BackendRegistry> Metrics;
  std::shared_ptr<services::auth::Service> AuthBLService;
  std::shared_ptr<services::user::Service> UserBLService;
  std::shared_ptr<services::domain::Service> DomainBLService;
  std::shared_ptr<services::email::Service> EmailBLService;
  std::shared_ptr<bl::LPRService> LPRBLService;
  std::shared_ptr<bl::DeviceService> DeviceBLService;
  std::shared_ptr<bl::ZRPService> ZrpBLService;
  std::shared_ptr<services::globalrole::Service> GlobalRolesBLService;
  std::shared_ptr<services::globalperms::Service> GlobalPermsBLService;
  std::shared_ptr<services::domainperms::Service> DomainPermsBLService;
  std::shared_ptr<services::domainrole::Service> DomainRoleBLService;
  std::shared_ptr<bl::DomainSyncService> DomainSyncBLService;
  std::shared_ptr<services::containers::Service> ContainerBLService;
  std::shared_ptr<service::uploader::Quotas> UploaderBLService;
  // The uploader's exported-file lines and signed links (the rest of the uploader business service).
  std::shared_ptr<bl::UploaderLinks> UploaderLinks;
  redis::ClientPtr Redis;  // may be absent: lock and limiter then live in memory
  // The lock and limiter of the older layer's domain service, when the process has one: the two
  // layers then share them also in memory. Made by the constructor otherwise.
  std::optional<DomainLocks> Locks;

  // The first missing dependency, "<name> is required", in the order of the fields.
  Error Validate() const;
};

class AppService {
 public:
  // "params validate error: <first missing> is required".
  static Result<std::shared_ptr<AppService>> New(InitParams p);
  ~AppService();

  // ---- creation and add codes ------------------------------------------------------------------

  // A site presents a user's add code: a new domain (with the user's administrator role), or the
  // domain the code restores; the code is used up. Audited as "audit.domain.connect".
  Result<DomainAddInfoJWT> AddDomainWithJWTByUserToken(model::DBContext& ctx, const std::string& code,
                                                       const DomainInfo& info);
  // The user's code for a new domain (domainID <= 0) or for restoring one, with a region from the
  // remote set when one is named.
  Result<model::DomainAddToken> ObtainDomainAddToken(model::DBContext& ctx, const model::User& user,
                                                     const std::string& region, int64_t domainID);

  // ---- VMS login tokens ------------------------------------------------------------------------

  // One 10-minute token per live user with a registered device for the domain (empty strings when
  // the domain allows none; a user whose token cannot be signed is left out).
  Result<std::vector<std::string>> GenerateDomainsTokenByDomainUser(model::DBContext& ctx, const model::Domain& domain);
  Result<UserDomainResponse> GetZrpUserDomainResponseV2(model::DBContext& ctx, const model::User& user,
                                                        int64_t domainID);
  // Without a user (a service admitted by the frame), the domain's creator when he is live. The
  // caller refuses requests whose token did not verify: none arrives here as "no user".
  Result<UserDomainsResponse> GetTokenizeDomain(model::DBContext& ctx, const model::User* user, int64_t domainID);

  // ---- tunnel connect address ------------------------------------------------------------------

  // A deleted domain and an online tunnel device get a Reason and no error; a corvial domain gets
  // "forbidden domain type" with an error; too many attempts of one key fail with the refusal.
  Result<DomainZrpConnectAddrInfo> ResolveZrpConnectInfo(model::DBContext& ctx, const GetZRPConnectAddrParams& p);

  // ---- lookups ---------------------------------------------------------------------------------

  // The live domain; none is "error.not.found" (not found).
  Result<model::Domain> GetDomainByID(model::DBContext& ctx, int64_t id);
  // id, name and type of every live domain but the service domain.
  Result<std::vector<model::BasicDomainData>> ListAllDomainsBasicData(model::DBContext& ctx);

  // ---- keys ------------------------------------------------------------------------------------

  // The domain's public key, the pair made on first use under the lock "updateDomainKeys-<id>".
  Result<std::string> UpdateDomainKeys(model::DBContext& ctx, const model::Domain& domain);

  // ---- lists -----------------------------------------------------------------------------------

  Result<model::DomainPage> ListDomainsByUserPagedNotTx(model::DBContext& ctx, const std::vector<std::string>& types,
                                                        const model::User& user, const util::ListPageParams& page,
                                                        const model::ExcludeDomainInfoParams* exclude);
  Result<model::DomainsWithGroups> ListDomainsWithGroupsByUserNotTx(model::DBContext& ctx, const model::User& user,
                                                                    std::optional<int64_t> parentGroupID);
  Result<std::vector<DomainWithPermission>> GetUserDomainPermissions(model::DBContext& ctx, int64_t userID);
  // Administrators only: every row, deleted ones too (limit 20 by default, 10000 at most).
  Result<model::DomainPage> ListAllDomains(model::DBContext& ctx, const model::User& user,
                                           std::optional<int64_t> limit, std::optional<int64_t> offset);
  // One domain with the caller's rights, sync flag, tunnel state and managed fields.
  Result<model::DomainWithAdditionalData> FindDomainWithAdditionalDataAndConnectionInfoByIDAndUserID(
      model::DBContext& ctx, int64_t domainID, int64_t userID);

  // ---- changes -------------------------------------------------------------------------------

  // Needs "rename": a new name (unique among the user's domains, told to the site after the
  // commit) and/or a place. Audited as "audit.domain.update".
  Result<model::Domain> UpdateDomainByUser(model::DBContext& ctx, const model::User& user, int64_t domainID,
                                           const model::DomainUpdateParams& p);
  // The domain its token names renames itself (managed domains may not). Audited as
  // "audit.domain.update".
  Result<model::Domain> UpdateDomainByVms(model::DBContext& ctx, const model::Domain& domain,
                                          const model::DomainUpdateParams& p);
  // Needs "rename"; the region must be of the domain type's set; disconnect drops the tunnels.
  Error UpdateDomainRegion(model::DBContext& ctx, const model::User& user, int64_t domainID, const std::string& region,
                           bool disconnect);
  // Needs the global "editDomainBackupUpdate".
  Error UpdateBackupDepthByUserGlobalMode(model::DBContext& ctx, const model::User& user, int64_t domainID,
                                          int64_t count);
  // Needs the global "updateUploadQuota" (and "updateUploadFixedQuota" for a fixed size). With a
  // user and a size, the domain's media size and the budget of the domain's quota row (else the
  // user's) become the size; a fixed size goes to the domain's quota row. A size without a user
  // changes nothing; sizes below 0, and a size of 0 that would be written, are refused. Audited as
  // "audit.domain.quota.update".
  Error UpdateQuotaByDomainID(model::DBContext& ctx, const model::User& user, int64_t domainID,
                              std::optional<int64_t> userID, std::optional<int64_t> size,
                              std::optional<int64_t> fixedSize);
  // Needs "rename"; the site is told after the row is written. Audited as
  // "audit.domain.change.data.loader".
  Error ChangeDomainDataLoaderStateNotTx(model::DBContext& ctx, const model::User& user, int64_t domainID, bool enabled);

  // ---- connections -----------------------------------------------------------------------------

  // Any right in the domain; connKey (when given) keeps that connection only.
  Result<DomainConnsInfo> GetDomainConnsInfo(model::DBContext& ctx, const model::User& user, int64_t domainID,
                                             const std::string& connKey);
  // The web client URL of one connection whose agent serves the web server.
  Result<std::string> GetPublicURLForDomain(model::DBContext& ctx, const model::User& user, int64_t domainID);
  Result<std::vector<model::Domain>> ListDomainsVMSVersionInfo(model::DBContext& ctx, const model::User& user,
                                                               const std::string& sortKey, const std::string& search);

  // ---- regions, clusters, video storage ----------------------------------------------------------

  Result<SupportedRegions> ListSupportDomainRegions(model::DBContext& ctx, const model::User& user);
  Result<std::vector<std::string>> GetListClusterNames(model::DBContext& ctx, const model::User& user);
  Result<std::vector<VideoStoragePath>> ListVideoStoragePaths(model::DBContext& ctx, const model::User& user);
  Result<int64_t> GetVideoStorageFreeSpaceLeftBytes(model::DBContext& ctx, const model::User& user, int64_t domainID);

  // ---- deletion --------------------------------------------------------------------------------

  // Needs "delete" in the domain. Audited as "audit.domain.delete".
  Error DeleteDomainByUser(model::DBContext& ctx, const model::User& user, int64_t domainID);
  // A domain deletes itself (tokenDomain may be absent: the caller was admitted otherwise).
  Error DeleteDomainByDomain(model::DBContext& ctx, const model::Domain* tokenDomain, int64_t domainID);

  // ---- managed and corvial domains ------------------------------------------------------------

  // Needs the global "createManagedDomains"; the creator gets the administrator role (announced in
  // the transaction). Audited as "audit.managed.domain.create".
  Result<model::Domain> CreateManagedDomain(model::DBContext& ctx, const model::User& user,
                                            const model::CreateManagedDomainParams& p);
  // Needs the global "createCorvialDomains".
  Result<model::Domain> CreateCorvialDomain(model::DBContext& ctx, const model::User& user, const std::string& name);
  // By id or by a field's value; needs "delete" there. The deleting user is recorded. Audited as
  // "audit.managed.domain.delete".
  Error DeleteManagedDomain(model::DBContext& ctx, const model::User& user, const model::DeleteManagedDomainParams& p);
  Error DeleteCorvialDomain(model::DBContext& ctx, const model::User& user, int64_t domainID);
  // The domain's never-expiring token: the global "createCorvialDomains", a corvial domain, and
  // the caller its creator or holding a role in it.
  Result<std::pair<int64_t, std::string>> GenerateTokenCorvialDomain(model::DBContext& ctx, const model::User& user,
                                                                     int64_t domainID);

  // ---- custom fields, subscriptions, coordinates -----------------------------------------------

  // Needs "rename". Audited as "audit.domain.fields.update".
  Error UpsertDomainFields(model::DBContext& ctx, const model::User& user, int64_t domainID,
                           const std::vector<model::DomainManagedFieldParam>& fields);
  // The one live domain whose field has the value, when the user holds any right there.
  Result<int64_t> GetDomainIDByField(model::DBContext& ctx, const model::User& user, const std::string& name,
                                     const std::string& value);
  // Needs "share"; the subscribed user must hold a role in the domain, and a phone for "sms".
  Error CreateDomainSubscription(model::DBContext& ctx, const model::User& user, int64_t subscribedUserID,
                                 int64_t domainID, const std::string& type, bool onDetectors, bool onDisconnections);
  Error DeleteDomainSubscription(model::DBContext& ctx, const model::User& user, int64_t subscribedUserID,
                                 int64_t domainID);
  // Needs "rename".
  Error DeleteDomainCoords(model::DBContext& ctx, const model::User& user, int64_t domainID);

  // ---- e-mail relay ----------------------------------------------------------------------------

  // The mail of a VMS for its domain, with a link line per exported file found and the plate
  // number's reference image, within the domain's daily limit. "domain.not.found.by.id.<id>" for
  // a missing domain.
  Error SendMail(model::DBContext& ctx, int64_t domainID, const std::string& subject, const std::string& body,
                 const std::vector<std::string>& recipients, const std::vector<int64_t>& fileIDs);

  // ---- replaceable neighbours (before requests run) --------------------------------------------

  void ReplaceQueueService(std::shared_ptr<bl::QueueService> q) { p_.QueueService = std::move(q); }
  void ReplaceZrpService(std::shared_ptr<bl::ZRPService> z);
  // Gives back a function that puts the former e-mail service back.
  std::function<void()> ReplaceEmailService(std::shared_ptr<services::email::Service> e);

  const std::shared_ptr<util::DistributedMutexer>& Mutex() const { return locks_.Mutex; }
  const std::shared_ptr<util::BucketRateLimiter>& ConnLimiter() const { return locks_.ConnLimiter; }
  const DomainLocks& Locks() const { return locks_; }

 private:
  explicit AppService(InitParams p);

  model::AuditMessage* auditOf(model::DBContext& ctx) const;
  void audit(model::DBContext& ctx, const std::string& key, const Error& err);
  Result<model::Domain> liveDomain(model::DBContext& ctx, int64_t id, bool asValidation, bool held = false);
  Error deleteDomain(model::DBContext& ctx, const model::User* user, const model::Domain& domain);
  void handleDomainNodeDeleteEvent(model::DBContext& ctx);
  Error deleteAndAnnounceRead(model::DBContext& tx, const model::User* deleter, const model::Domain& domain,
                              bool announceDeleted);
  Error announceNewPolicy(model::DBContext& tx, int64_t policyID);
  Error assignCreatorRole(model::DBContext& tx, const model::Domain& domain, const model::User& user);
  Error deleteAndAnnounce(model::DBContext& ctx, const model::User* user, int64_t domainID, const model::User* deleter);

  InitParams p_;
  DomainLocks locks_;
  std::shared_ptr<DomainCore> core_;
};

}  // namespace zc::appservices::domains
