// The older layer's domain service: the domain operations that the older services, the older APIs
// and a few version-3 handlers reach through the service container. What it does as the newer
// layer does is the same code (the newer business service for the store's rules, the domain core
// of the application layer for lists, details, connections, keys, the connect answer, storage and
// tokens); this service holds the older layer's own ways:
//   - it opens no transaction where its callers run it in theirs, and publishes no audit record
//     of its own beyond the online and offline records;
//   - a domain it creates gets the creator's administrator role from the older role service,
//     which announces the new policy itself;
//   - a deletion is announced ("domain.deleted" in the process, "reroz.delete.domain" on the
//     queue) once the caller's transaction commits, and a failed queue message is only logged.
//
// It shares the store, the named lock "domainService" and the connect-attempt limiter
// "getZrpConnLimiter" with the newer layer (Locks() is handed to the newer layer's wiring).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cloud/appservices/domains/service.h"
#include "cloud/config/config.h"
#include "cloud/model/audit.h"
#include "cloud/model/domain.h"
#include "cloud/model/domainroles/records.h"
#include "cloud/model/email.h"
#include "cloud/model/queue_events.h"
#include "cloud/model/user.h"
#include "cloud/service/container/container.h"
#include "cloud/service/domain/ports.h"
#include "cloud/util/urlmap.h"
#include "common/error.h"
#include "common/log.h"
#include "common/redis/client.h"

namespace zc::store {
class Store;
}
namespace zc::service::role {
class Service;
}
namespace zc::services::domain {
class Service;
}
namespace zc::appservices::domains {
class DomainCore;
}
namespace zc::util {
class ListPageParams;
}

namespace zc::service::domain {

using appservices::domains::DomainAddInfoJWT;
using appservices::domains::DomainConnsInfo;
using appservices::domains::DomainInfo;
using appservices::domains::DomainWithPermission;
using appservices::domains::DomainZrpConnectAddrInfo;
using appservices::domains::GetZRPConnectAddrParams;
using appservices::domains::SupportedRegions;
using appservices::domains::UserDomainResponse;
using appservices::domains::VideoStoragePath;

// The answer of the tunnel server's check of a new agent connection: its connection key.
struct ZRPValidationResult {
  std::string Key;         // "key"
  int64_t DeviceType = 0;  // "deviceType", filled by the route
  std::string AuthError;   // "auth_error", filled by the route
};

// The parameters of switching a managed domain's nodes.
struct SwitchManagedDomainParams {
  std::string ClusterName;  // not used
  int64_t DomainID = 0;     // 0: by the field
  std::optional<model::DomainManagedFieldParam> Field;
  std::string Status;  // "activate" or "deactivate"
};

// What the single-node managed domain creation made.
struct SingleNodeDomain {
  int64_t DomainID = 0;
  std::vector<int64_t> ContainerIDs;
};

// Whether an archive password is set, and the clear password.
struct ArchivePassword {
  bool IsSet = false;
  std::string Password;
};

class Service final : public service::DomainService {
 public:
  struct Params {
    cloud::config::Config Cfg;
    log::Logger Log;  // "backendLogs"
    std::shared_ptr<store::Store> Store;
    redis::ClientPtr Redis;  // may be null: the lock and the limiter then live in memory
    std::shared_ptr<discovery::ServiceDiscovery> Discovery;  // null in application type "local"
    util::URLMap URLMap;
    std::shared_ptr<role::Service> Roles;
    std::shared_ptr<services::globalperms::Service> GlobalPerms;
    std::shared_ptr<services::domainperms::Service> DomainPerms;
    std::shared_ptr<services::globalrole::Service> GlobalRoles;
    std::shared_ptr<services::auth::Service> Auth;
    std::shared_ptr<services::user::Service> Users;
    std::shared_ptr<appservices::domains::bl::ZRPService> Zrp;
    std::shared_ptr<appservices::domains::bl::QueueService> Queue;  // "reroz.delete.domain"
    std::shared_ptr<event::EventService> Events;
    std::shared_ptr<model::AuditService> Audit;
    std::shared_ptr<metrics::BackendRegistry> Metrics;  // may be null
    Neighbours Others;                                  // what the older layer reaches beyond these
  };
  // Checks nothing and cannot fail: a missing neighbour fails the operations that need it, with
  // its name.
  static std::shared_ptr<Service> New(Params p);
  ~Service() override;

  const appservices::domains::DomainLocks& Locks() const;
  // The connect-attempt limiter.
  std::shared_ptr<util::BucketRateLimiter> GetRateLimiter() const;

  // ---- creation (in the caller's transaction) --------------------------------------------------

  // A site presents a user's add code: a new domain (the user's administrator role announced by
  // the role service) or the domain the code restores; the code is used up. The context's audit
  // record learns the user and the domain; none is sent.
  Result<DomainAddInfoJWT> AddDomainWithJWTByUserToken(model::DBContext& ctx, const std::string& code,
                                                       const DomainInfo& info);
  // The checked record with a free name among the user's domains, and the user's administrator role.
  Result<model::Domain> CreateDomain(model::DBContext& ctx, const model::User* user, model::DomainCreateParams params);
  // The record as asked, with no role for anyone, no archive, region, cluster or backups count
  // (the region is still checked); user may be null.
  Result<model::Domain> CreateDomainWithoutRoleByParams(model::DBContext& ctx, const model::User* user,
                                                        model::DomainCreateParams params);

  // ---- the service domain ----------------------------------------------------------------------

  // The hidden service domain (made when missing, under a lock shared by the instances) shared
  // with every user through the service-domain role; the domain comes back with the sharing's
  // error.
  std::pair<std::optional<model::Domain>, Error> GetServiceDomainOrCreateIfNeeded(model::DBContext& ctx);
  Result<std::optional<model::Domain>> FindServiceDomainWithCheck(model::DBContext& ctx);

  // ---- the tunnel ------------------------------------------------------------------------------

  Result<DomainZrpConnectAddrInfo> GetZrpConnectAddr(model::DBContext& ctx, const GetZRPConnectAddrParams& p);
  // The agent's sign token must be the domain's own; the key of its VMS node, made on first use.
  Result<ZRPValidationResult> ValidateConnectZrpDomainJWTTokenNotTx(model::DBContext& ctx, const model::Domain& domain,
                                                                    const std::string& signToken,
                                                                    const std::string& nodeName);

  // ---- keys and online state -------------------------------------------------------------------

  Result<std::string> UpdateDomainKeys(model::DBContext& ctx, const model::Domain& domain);
  // The private key in the clear; the store's error for a domain without one.
  Result<std::string> GetDomainPrivateKey(model::DBContext& ctx, const model::Domain& domain);
  Error HandleDomainWentOnline(model::DBContext& ctx, const model::DomainWentOnline& e) override;
  Error HandleDomainNodeWentOffline(model::DBContext& ctx, const model::DomainNodeWentOffline& e) override;
  Error UpdateDomainVersion(model::DBContext& ctx, const model::DomainWentOnline& e);

  // ---- tokens ----------------------------------------------------------------------------------

  Result<UserDomainResponse> GetZrpUserDomainResponseV2(model::DBContext& ctx, const model::User& user,
                                                        int64_t domainID);
  // No transaction: a token made before a refused region stays stored.
  Result<model::DomainAddToken> GetOrGenerateDomainAddToken(model::DBContext& ctx, const model::User& user,
                                                            const std::string& region, int64_t domainID);

  // ---- lists and details -----------------------------------------------------------------------

  Result<model::DomainPage> ListDomainsByUserPagedNotTx(model::DBContext& ctx, const std::vector<std::string>& types,
                                                        const model::User& user, const util::ListPageParams& page,
                                                        const model::ExcludeDomainInfoParams* exclude);
  Result<model::DomainsWithGroups> ListDomainsWithGroupsByUserNotTx(model::DBContext& ctx, const model::User& user,
                                                                    std::optional<int64_t> parentGroupID);
  // Another user's tree level as read: no counts, fields, flags, rights or tunnel state.
  Result<model::DomainsWithGroups> ListDomainsWithGroupsForUserNotTxInternal(model::DBContext& ctx, int64_t userID,
                                                                             int64_t parentGroupID);
  Result<std::vector<DomainWithPermission>> GetUserDomainPermissions(model::DBContext& ctx, int64_t userID);
  Result<model::DomainPage> ListAllDomains(model::DBContext& ctx, const model::User& user, std::optional<int64_t> limit,
                                           std::optional<int64_t> offset);
  Result<model::DomainWithAdditionalData> FindDomainWithAdditionalDataAndConnectionInfoByIDAndUserID(
      model::DBContext& ctx, int64_t domainID, int64_t userID);
  Result<DomainConnsInfo> GetDomainConnsInfo(model::DBContext& ctx, const model::User& user, int64_t domainID,
                                             const std::string& connKey);
  // Checks no right.
  Result<std::string> GetPublicURLForDomain(model::DBContext& ctx, int64_t domainID);
  Result<std::vector<model::Domain>> ListDomainsByUser(model::DBContext& ctx, const model::User& user);
  Result<std::vector<model::Domain>> ListDomainsVMSVersionInfo(model::DBContext& ctx, const model::User& user,
                                                               const std::string& sortKey, const std::string& search);

  // ---- lookups ---------------------------------------------------------------------------------

  Result<model::Domain> FindByID(model::DBContext& ctx, int64_t id);
  Result<model::BasicDomainData> FindByIDBasicData(model::DBContext& ctx, int64_t id);
  // None: "domain with id [<id>] not found" (apperror::NewDomainWithIDNotFound, answered 404).
  Result<model::Domain> FindByIDEnsureExist(model::DBContext& ctx, int64_t id);
  Result<model::Domain> GetDomainAnyByID(model::DBContext& ctx, int64_t id);
  Result<model::Domain> GetDomainByIDCustomResp(model::DBContext& ctx, int64_t id, bool all, bool backupDepth,
                                                bool vmsUID);
  Result<std::vector<model::Domain>> GetDomainsByIDs(model::DBContext& ctx, const std::vector<int64_t>& ids);
  Result<std::vector<model::Domain>> ListDomainsByCreateUserIDs(model::DBContext& ctx,
                                                                const std::vector<int64_t>& userIDs);
  // None with that name: no domain and no error; several: "too many domains with name <name>".
  Result<std::optional<model::Domain>> FindSingleByNameEnsure(model::DBContext& ctx, const std::string& name);
  // The same among the managed domains only ("vms/managed", a hosted customer's): a site a user
  // connected is never found here, whatever its name.
  Result<std::optional<model::Domain>> FindSingleManagedByNameEnsure(model::DBContext& ctx, const std::string& name);
  Result<model::Domain> FindDomainByUploadedFileID(model::DBContext& ctx, int64_t exportFileID);
  Result<model::Domain> FindDomainByFileInfoID(model::DBContext& ctx, int64_t fileInfoID);
  Result<std::vector<model::Domain>> ListAllDomainsByTypes(model::DBContext& ctx, const std::vector<std::string>& types);
  Result<std::vector<model::BasicDomainData>> ListAllDomainsBasicData(model::DBContext& ctx);
  Result<std::vector<model::BasicDomainData>> ListAllRemoteDomainsIDs(model::DBContext& ctx);
  // Live rows, deleted rows.
  Result<std::pair<int64_t, int64_t>> CountDomains(model::DBContext& ctx);
  Result<std::vector<int64_t>> GetDomainIDsInDomainNode(model::DBContext& ctx, const model::domainroles::DomainNode& node);
  // Needs the global "viewDiagnostics"; the object amounts of the user's domains per VMS server.
  Result<ObjectsAmounts> GetDiagnosticsSummary(model::DBContext& ctx, const model::User& user);

  // ---- managed, corvial and single-node domains ------------------------------------------------

  Result<model::Domain> CreateManagedDomain(model::DBContext& ctx, const model::User& user,
                                            const model::CreateManagedDomainParams& p);
  // The domain as read before its deletion.
  Result<model::Domain> DeleteManagedDomain(model::DBContext& ctx, const model::User& user,
                                            const model::DeleteManagedDomainParams& p);
  Result<model::Domain> CreateCorvialDomain(model::DBContext& ctx, const model::User& user, const std::string& name);
  Error DeleteCorvialDomain(model::DBContext& ctx, const model::User& user, int64_t domainID);
  Result<std::pair<int64_t, std::string>> GenerateTokenCorvialDomain(model::DBContext& ctx, const model::User& user,
                                                                     int64_t domainID);
  // Needs "editContainers"; the site service switches the containers after the check's commit.
  Error SwitchManagedDomain(model::DBContext& ctx, const model::User& user, const SwitchManagedDomainParams& p);
  Result<SingleNodeDomain> CreateSingleNodeManagedDomain(model::DBContext& ctx, const model::User& user,
                                                         const std::vector<model::DomainManagedFieldParam>& fields);
  // Never replaces a password already set.
  Error GenAndSetDomainArchivesPasswordIfNeeded(model::DBContext& ctx, int64_t domainID);
  Result<ArchivePassword> GetDomainArchivePassword(model::DBContext& ctx, int64_t domainID);

  // ---- deletion --------------------------------------------------------------------------------

  // In the caller's transaction: by the domain itself (tokenDomain), by a user with "delete", or
  // by the system (neither). Announced after the commit.
  Error DeleteDomain(model::DBContext& ctx, const model::Domain* tokenDomain, const model::User* user, int64_t domainID);
  // The tree leaf, then the row; nothing announced.
  Error DropDomainWithoutUser(model::DBContext& ctx, const model::Domain& domain);
  Error UnmarkDomainAsDeleted(model::DBContext& ctx, int64_t domainID);

  // ---- video storage, regions and clusters ----------------------------------------------------

  Result<SupportedRegions> ListSupportDomainRegions(model::DBContext& ctx, const model::User& user);
  Result<std::vector<VideoStoragePath>> ListVideoStoragePaths(model::DBContext& ctx, const model::User& user);
  Result<int64_t> GetVideoStorageFreeSpaceLeftBytes(model::DBContext& ctx, int64_t domainID, const model::User& user);
  Result<std::vector<std::string>> GetListClusterNames(model::DBContext& ctx, const model::User& user);
  Result<std::string> GetActiveClusterNameByDomainID(model::DBContext& ctx, int64_t domainID);
  Result<std::string> GetClusterNameByDomainID(model::DBContext& ctx, int64_t domainID);

  // ---- e-mail relay ----------------------------------------------------------------------------

  // The mail of a VMS, within the domain's daily limit, published after the caller's commit.
  Error Send(model::DBContext& ctx, int64_t domainID, const std::string& subject, const std::string& body,
             const std::vector<std::string>& recipients, const std::vector<int64_t>& fileIDs);

  // ---- updates ---------------------------------------------------------------------------------

  Result<model::DomainWithAdditionalData> UpdateDomainByUser(model::DBContext& ctx, const model::User& user,
                                                             int64_t domainID, const model::DomainUpdateParams& p);
  Result<model::DomainWithAdditionalData> UpdateDomainByVms(model::DBContext& ctx, const model::Domain& domain,
                                                            const model::DomainUpdateParams& p);
  Error UpdateDomainRegion(model::DBContext& ctx, const model::User& user, int64_t domainID, const std::string& region,
                           bool disconnect);
  Error UpdateBackupDepthByUserGlobalMode(model::DBContext& ctx, const model::User& user, int64_t domainID,
                                          int64_t count);
  Error UpdateQuotaByDomainID(model::DBContext& ctx, const model::User& user, int64_t domainID,
                              std::optional<int64_t> userID, std::optional<int64_t> size,
                              std::optional<int64_t> fixedSize);
  Error ChangeDomainDataLoaderStateNotTx(model::DBContext& ctx, const model::User& user, int64_t domainID, bool enabled);
  // Checks no right: the system's own call.
  Error UpdateCreateUser(model::DBContext& ctx, int64_t domainID, int64_t userID);

  // ---- custom fields ---------------------------------------------------------------------------

  Error UpsertDomainFields(model::DBContext& ctx, const model::User& user, int64_t domainID,
                           const std::vector<model::DomainManagedFieldParam>& fields);
  Result<int64_t> FindDomainIDByField(model::DBContext& ctx, const std::string& name, const std::string& value);
  Result<std::vector<model::DomainField>> GetDomainFieldsValues(model::DBContext& ctx, int64_t domainID);
  Result<std::vector<model::DomainField>> GetDomainFields(model::DBContext& ctx);
  Result<model::DomainField> SaveDomainField(model::DBContext& ctx, model::DomainField field);
  Result<model::DomainFieldValue> SaveDomainFieldValue(model::DBContext& ctx, model::DomainFieldValue value);

  // ---- subscriptions ---------------------------------------------------------------------------

  Error CreateDomainSubscription(model::DBContext& ctx, const model::User& user, int64_t subscribedUserID,
                                 int64_t domainID, const std::string& type, bool onDetectors, bool onDisconnections);
  Error DeleteDomainSubscription(model::DBContext& ctx, const model::User& user, int64_t subscribedUserID,
                                 int64_t domainID);
  Result<model::DomainSubscription> GetDomainSubscription(model::DBContext& ctx, int64_t userID, int64_t domainID);

  // ---- coordinates and map ---------------------------------------------------------------------

  Error AssignDomainCoords(model::DBContext& ctx, const model::User& user, int64_t domainID, double lat, double lng);
  Error DeleteDomainCoords(model::DBContext& ctx, const model::User& user, int64_t domainID);
  Result<std::map<int64_t, model::domainroles::Point>> GetDomainsCoordinates(model::DBContext& ctx,
                                                                             const std::vector<int64_t>& ids);
  Result<std::map<int64_t, model::domainroles::DomainLinksData>> GetDomainsLinks(model::DBContext& ctx,
                                                                                 const std::vector<int64_t>& ids);
  Result<std::map<int64_t, std::string>> GetDomainsTypes(model::DBContext& ctx, const std::vector<int64_t>& ids);

 private:
  explicit Service(Params p);

  Error inTx(model::DBContext& ctx, const std::function<Error(model::DBContext&)>& fn);
  Result<model::Domain> createServiceDomain(model::DBContext& ctx);
  // Held, the domain's row stays locked to the end of the caller's transaction.
  Result<model::Domain> resolveManagedDomain(model::DBContext& ctx, int64_t domainID,
                                             const std::optional<model::DomainManagedFieldParam>& field,
                                             bool held = false);
  Error checkEditDomainCoords(model::DBContext& ctx, const model::User& user, int64_t domainID);
  Error deleteAuditRecordsForDomain(model::DBContext& ctx, int64_t domainID);
  // "domain.deleted" (unless told otherwise), "reroz.delete.domain" and the end of the rights of
  // the users who held any in the domain (read now) once the caller commits; a refused queue
  // message is logged.
  Error announceDeletion(model::DBContext& ctx, int64_t domainID, bool domainDeleted);
  void audit(model::DBContext& ctx, const std::string& key, const model::Domain& domain, Time at);
  void countCreated();

  Params p_;
  std::string sensitiveDataSecretKeyHex_;
  std::shared_ptr<services::domain::Service> biz_;
  std::shared_ptr<appservices::domains::DomainCore> core_;
  std::shared_ptr<appservices::infrastructure::Transactor> tx_;
};

}  // namespace zc::service::domain
