// What the domain services of both service layers do alike: the domain lists and details with
// the caller's rights, sync flags, managed fields and tunnel state, a domain's connections and web
// client address, the key pair, what the tunnel server learns of a user's access, the connect
// answer's pieces, regions, clusters and video storage, a corvial domain's token and the target of
// a subscription. The newer application service and the older domain service each hold one over
// the same store and services; where the layers differ (texts of a few wrapped errors, a not-found
// rule), the operation is told which layer asks.
//
// Both layers share one named lock ("domainService") and one connect-attempt limiter
// ("getZrpConnLimiter"): in Redis when a client is given, else one pair in process memory that
// the wiring hands to both.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/appservices/domains/service.h"

namespace zc::services::containers {
class Service;
}
namespace zc::service::uploader {
class Quotas;
}
namespace zc::services::auth {
struct UserDomain;
}

namespace zc::appservices::domains {

// Which layer asks, where the layers' texts or rules differ.
enum class Layer { Newer, Older };

// The identity service's domain of a user, with its token and permissions, as this service answers it.
UserDomain FromAuth(services::auth::UserDomain ud);

// The lock "domainService" (10 s, renewed every 5 s, retried every 0.5 s) and the limiter
// "getZrpConnLimiter" with the configured bucket and refill rate (not positive: 4 and 0.07 per
// second, said once on log); Redis forms with a client, else memory forms.
DomainLocks NewDomainLocks(const redis::ClientPtr& redis, const cloud::config::Config& cfg, const log::Logger& log);

// The attempt key of a connect request: per address and domain, and per VMS node and revisions
// when the agent names its node. A key longer than kLongestConnectAttemptKey bytes, which no
// installation's node makes, is the address and domain followed by "-#sha256:" and the digest of
// the whole key, so that what an agent sends does not set the size of the limiter's entries (in
// Redis or in the process) or of its log lines.
inline constexpr size_t kLongestConnectAttemptKey = 1024;
std::string ConnectAttemptKey(const GetZRPConnectAddrParams& p);

// The plate number a VMS's mail names: the rest, trimmed, of the body's first line that begins,
// once trimmed, with "lpr_number:" (exactly so); empty without such a line.
std::string ExtractLPRNumberFromEmailBody(std::string_view body);

// The link lines of a VMS's mail: one per exported file of the domain among fileIDs, in order (a
// file not found, or a failed lookup, gives none), then "Reference image" with the thumbnail link
// of the reference image that the domain's plate lists hold for the plate number the body names
// (none when there is no number, it is refused as a plate, or nothing is found).
std::vector<model::Attachment> MailLines(model::DBContext& ctx, bl::UploaderLinks* files, bl::LPRService* lpr,
                                         int64_t domainID, const std::string& body, const std::vector<int64_t>& fileIDs);

// The rights in a deleted domain of the users who held them there (read before the deletion
// commits) are over: one policy change for those users and the domain, so that what the tunnel
// servers keep of their access goes. Nothing without users; a refused message is logged.
void PublishDomainRightsEnded(model::DBContext& ctx, bl::QueueService& queue, int64_t domainID,
                              const std::vector<int64_t>& userIDs);

// Refuses a domain token that asks for another domain with ErrAnotherDomain, logged with both ids;
// none when tokenDomain is absent or is the domain.
Error RefuseAnotherDomain(model::DBContext& ctx, const model::Domain* tokenDomain, int64_t domainID);
// "domainID can delete only himself": the plain error of RefuseAnotherDomain, which the APIs
// answer as a refusal of the caller (403), not as a failure.
const Error& ErrAnotherDomain();

class DomainCore {
 public:
  struct Deps {
    std::shared_ptr<const cloud::config::Config> Cfg;
    std::shared_ptr<bl::Transactor> Transactor;
    std::shared_ptr<services::domain::Service> Domains;
    std::shared_ptr<services::domainperms::Service> DomainPerms;
    std::shared_ptr<services::globalperms::Service> GlobalPerms;
    std::shared_ptr<services::globalrole::Service> GlobalRoles;
    std::shared_ptr<services::domainrole::Service> DomainRoles;  // GetDomainGroupDomainIDs
    std::shared_ptr<services::auth::Service> Auth;
    std::shared_ptr<services::user::Service> Users;
    std::shared_ptr<bl::ZRPService> Zrp;
    std::shared_ptr<bl::DeviceService> Devices;
    std::shared_ptr<bl::StorageService> Storage;
    std::shared_ptr<services::containers::Service> Containers;
    std::shared_ptr<discovery::ServiceDiscovery> Discovery;  // may be absent
    std::shared_ptr<service::uploader::Quotas> Quotas;
    DomainLocks Locks;
  };
  explicit DomainCore(Deps d) : d_(std::move(d)) {}

  const Deps& deps() const { return d_; }
  void ReplaceZrpService(std::shared_ptr<bl::ZRPService> z) { d_.Zrp = std::move(z); }

  // ---- keys ----------------------------------------------------------------------------------

  // The domain's public key; the pair is made on first use under "updateDomainKeys-<id>".
  Result<std::string> UpdateDomainKeys(model::DBContext& ctx, int64_t domainID);

  // ---- what the tunnel server learns ---------------------------------------------------------

  Result<UserDomainResponse> GetZrpUserDomainResponseV2(model::DBContext& ctx, const model::User& user,
                                                        int64_t domainID);

  // ---- connect answer ------------------------------------------------------------------------

  // The limiter's refusal of the key ("too.many.connection.attempts" with "RateTTLSec"), logged
  // (newer: on the request's logger with the key; older: on the limiter's), or none.
  Error CheckConnectRate(model::DBContext& ctx, const std::string& key, Layer layer);
  // The answer for a domain that may connect: its switches, the agent settings, the multiplexer
  // and the tunnel server's address; a discovery failure as "failed get zrpserver addr from
  // service discovery service: ...".
  Result<DomainZrpConnectAddrInfo> ConnectReply(const model::Domain& domain, const GetZRPConnectAddrBody& body);

  // ---- lists and details ---------------------------------------------------------------------

  // The newer layer wraps the failures of the sync and permission reads, the older passes them on.
  Result<model::DomainPage> ListDomainsByUserPagedNotTx(model::DBContext& ctx, const std::vector<std::string>& types,
                                                        const model::User& user, const util::ListPageParams& page,
                                                        const model::ExcludeDomainInfoParams* exclude, Layer layer);
  Result<model::DomainsWithGroups> ListDomainsWithGroupsByUserNotTx(model::DBContext& ctx, const model::User& user,
                                                                    std::optional<int64_t> parentGroupID);
  Result<std::vector<DomainWithPermission>> GetUserDomainPermissions(model::DBContext& ctx, int64_t userID);
  // Administrators only. The newer layer attaches every field definition to managed domains, the
  // older only those with a value.
  Result<model::DomainPage> ListAllDomains(model::DBContext& ctx, const model::User& user, std::optional<int64_t> limit,
                                           std::optional<int64_t> offset, Layer layer);
  // A missing domain: "error.domain.not.found" (newer), the store's not-found error (older).
  Result<model::DomainWithAdditionalData> FindDomainWithAdditionalDataAndConnectionInfoByIDAndUserID(
      model::DBContext& ctx, int64_t domainID, int64_t userID, Layer layer);
  // The tunnel fields of each record from one connection of its domain ("offline" without one).
  Error FillZrpDomainConnections(model::DBContext& ctx, std::vector<std::shared_ptr<model::DomainWithAdditionalData>>& list);
  Result<std::vector<model::Domain>> ListDomainsVMSVersionInfo(model::DBContext& ctx, const model::User& user,
                                                               const std::string& sortKey, const std::string& search);

  // ---- connections ---------------------------------------------------------------------------

  Result<DomainConnsInfo> GetDomainConnsInfo(model::DBContext& ctx, const model::User& user, int64_t domainID,
                                             const std::string& connKey, Layer layer);
  // The web client URL of one connection whose agent serves the web server; checks nothing.
  Result<std::string> WebClientURL(model::DBContext& ctx, int64_t domainID);

  // ---- regions, clusters, video storage ------------------------------------------------------

  Result<SupportedRegions> ListSupportDomainRegions(model::DBContext& ctx, const model::User& user);
  Result<std::vector<std::string>> GetListClusterNames(model::DBContext& ctx, const model::User& user);
  Result<std::vector<VideoStoragePath>> ListVideoStoragePaths(model::DBContext& ctx, const model::User& user);
  // A domain without an archive path: "archive.path.is.not.set.for.domain" (newer); the older
  // layer reads the empty path and answers what it finds.
  Result<int64_t> GetVideoStorageFreeSpaceLeftBytes(model::DBContext& ctx, const model::User& user, int64_t domainID,
                                                    Layer layer);

  // ---- corvial token and subscriptions -------------------------------------------------------

  Result<std::pair<int64_t, std::string>> GenerateTokenCorvialDomain(model::DBContext& ctx, const model::User& user,
                                                                     int64_t domainID);
  // The live domain (none: "error.domain.not.found" as a validation error), the acting user's
  // "share" there, and the subscribed user (none: "error.subscribed.user.not.found").
  Result<model::User> SubscriptionTarget(model::DBContext& ctx, const model::User& user, int64_t subscribedUserID,
                                         int64_t domainID);

  // ---- changes -------------------------------------------------------------------------------

  // Needs "rename"; the region must be of the domain type's set (an empty one writes nothing);
  // disconnect then drops the domain's tunnels, a failure only logged.
  Error UpdateDomainRegion(model::DBContext& ctx, const model::User& user, int64_t domainID, const std::string& region,
                           bool disconnect);
  // Needs the global "editDomainBackupUpdate"; the domain is not read (a count of 0 writes nothing).
  Error UpdateBackupDepthByUserGlobalMode(model::DBContext& ctx, const model::User& user, int64_t domainID,
                                          int64_t count);

  // ---- add codes, quotas, subscriptions ------------------------------------------------------

  // The live domain a code restores, whose default role the user must hold ("error.forbidden").
  Result<model::Domain> AcquireExistsDomain(model::DBContext& ctx, int64_t domainID, const model::User& user);
  // A region the request names and the code does not hold yet: it must be of the remote set, and
  // is written to the code.
  Error ApplyAddTokenRegion(model::DBContext& ctx, model::DomainAddToken& token, const std::string& region);
  // Needs the global "updateUploadQuota" (and "updateUploadFixedQuota" for a fixed size). The newer
  // layer runs it in one transaction and answers a missing domain "error.domain.not.found"; the
  // older runs it in the caller's and answers "domain with id [<id>] not found" (404).
  Error UpdateQuotaByDomainID(model::DBContext& ctx, const model::User& user, int64_t domainID,
                              std::optional<int64_t> userID, std::optional<int64_t> size,
                              std::optional<int64_t> fixedSize, Layer layer);
  // The subscribed user's subscription to the domain, in one transaction; holdsRole is the layer's
  // test that he holds a role there.
  using RoleTest = std::function<Error(model::DBContext&, const model::User& target)>;
  Error SubscribeToDomain(model::DBContext& ctx, const model::User& user, int64_t subscribedUserID, int64_t domainID,
                          const std::string& type, bool onDetectors, bool onDisconnections, const RoleTest& holdsRole);
  Error UnsubscribeFromDomain(model::DBContext& ctx, const model::User& user, int64_t subscribedUserID,
                              int64_t domainID);

  // The live domain; none found is "error.domain.not.found" (a validation error where asked, else
  // not found), another failure as it came. Held, its row stays locked to the end of the caller's
  // transaction.
  Result<model::Domain> LiveDomain(model::DBContext& ctx, int64_t id, bool asValidation, bool held = false);

 private:
  Error fillRightsAndSync(model::DBContext& ctx, const model::User& user,
                          std::vector<std::shared_ptr<model::DomainWithAdditionalData>>& list, bool rights, bool sync,
                          bool wrap);
  Result<TunnelDeviceDomainListWithPerms> deviceWithBindDomainPerms(model::DBContext& ctx, const model::User& user,
                                                                    const model::Domain& device);
  Result<std::pair<std::string, bool>> zrpConnectAddr(const model::Domain& domain, const std::string& area);
  Result<int64_t> claimedArchiveGB(model::DBContext& ctx, const std::vector<int64_t>& domainIDs);
  Result<VideoStoragePath> unclaimedOnPath(model::DBContext& ctx, const std::string& path,
                                           const std::vector<int64_t>& domainIDs);

  Deps d_;
};

}  // namespace zc::appservices::domains
