// What the older domain service reads: lookups, lists and details, connections, the map's bulk
// reads, regions, clusters and video storage, and the diagnostics summary.
#include <fmt/format.h>

#include "cloud/appservices/domains/core.h"
#include "cloud/errors/apperror.h"
#include "cloud/errors/store.h"
#include "cloud/model/globalroles/catalogue.h"
#include "cloud/service/domain/service.h"
#include "cloud/services/domain/service.h"
#include "cloud/services/globalperms/service.h"
#include "cloud/services/user/service.h"
#include "cloud/store/postgres/store.h"

namespace zc::service::domain {

namespace gperm = model::globalroles::perm;
using appservices::domains::Layer;

// ---- lookups ---------------------------------------------------------------------------------------

Result<model::Domain> Service::FindByID(model::DBContext& ctx, int64_t id) { return p_.Store->GetActiveByID(ctx, id); }

Result<model::BasicDomainData> Service::FindByIDBasicData(model::DBContext& ctx, int64_t id) {
  return p_.Store->GetActiveBasicDataByID(ctx, id);
}

// Reads like FindByID but turns the store's bare "entry not found" into an application error that
// carries the id, for callers whose answer goes straight to a client.
Result<model::Domain> Service::FindByIDEnsureExist(model::DBContext& ctx, int64_t id) {
  auto d = p_.Store->GetActiveByID(ctx, id);
  // Only the missing entry is translated. A failed query or a cancelled call falls through to the
  // return below with its own error, so an outage isn't reported as a missing domain.
  if (!d && Is(d.error(), store::ErrEntryNotFound())) return Fail(apperror::NewDomainWithIDNotFound(id));
  return d;
}

// Reads through the store's GetAnyByID, where FindByID uses GetActiveByID. The two aren't
// interchangeable, and a caller must not take a result from here as proof that the domain is
// active.
Result<model::Domain> Service::GetDomainAnyByID(model::DBContext& ctx, int64_t id) { return p_.Store->GetAnyByID(ctx, id); }

Result<model::Domain> Service::GetDomainByIDCustomResp(model::DBContext& ctx, int64_t id, bool all, bool backupDepth,
                                                       bool vmsUID) {
  // The three flags arrive as neighbouring bools, which the compiler can't tell apart if they are
  // swapped. Naming the fields here keeps each one tied to its meaning, so keep the names when
  // adding a flag.
  return p_.Store->GetActiveByIDCustomResp(ctx, id, model::GetDomainFields{.All = all, .BackupDepth = backupDepth,
                                                                            .VMSUID = vmsUID});
}

Result<std::vector<model::Domain>> Service::GetDomainsByIDs(model::DBContext& ctx, const std::vector<int64_t>& ids) {
  // An empty id list is answered without a query. GetDomainsCoordinates and GetDomainsLinks pass
  // their ids on unchecked and rely on this guard.
  if (ids.empty()) return std::vector<model::Domain>{};
  return p_.Store->GetDomainsByIDs(ctx, ids);
}

Result<std::vector<model::Domain>> Service::ListDomainsByCreateUserIDs(model::DBContext& ctx,
                                                                       const std::vector<int64_t>& userIDs) {
  if (userIDs.empty()) return std::vector<model::Domain>{};
  return biz_->ListDomainsByCreateUserIDs(ctx, userIDs);
}

// Names aren't assumed to be unique, so the store returns a list and this method narrows it to at
// most one. The caller has two things to check: the error, and then whether the optional holds a
// domain.
Result<std::optional<model::Domain>> Service::FindSingleByNameEnsure(model::DBContext& ctx, const std::string& name) {
  auto found = p_.Store->GetByName(ctx, name);
  if (!found) return Fail(found.error());
  // Ambiguity is an error rather than a pick of the first row. With two domains named "office" the
  // call fails, with none it succeeds with an empty optional, and with one it returns that domain.
  // The two size checks together guarantee that front() is reached with exactly one element.
  if (found->size() > 1) return Fail(Errorf("too many domains with name {}", name));
  if (found->empty()) return std::optional<model::Domain>{};
  return std::optional<model::Domain>(std::move(found->front()));
}

Result<std::optional<model::Domain>> Service::FindSingleManagedByNameEnsure(model::DBContext& ctx,
                                                                           const std::string& name) {
  auto found = p_.Store->GetByName(ctx, name);
  if (!found) return Fail(found.error());
  // The filter has to run before the size check, because domains that aren't managed must not
  // count as duplicates. If three domains are named "shop" and one is managed, one remains and is
  // returned; if two are managed, the call still fails as ambiguous. The list is this call's own
  // result, so erasing from it in place affects nobody else.
  std::erase_if(*found, [](const model::Domain& d) { return !d.IsTypeManaged(); });
  if (found->size() > 1) return Fail(Errorf("too many domains with name {}", name));
  if (found->empty()) return std::optional<model::Domain>{};
  return std::optional<model::Domain>(std::move(found->front()));
}

Result<model::Domain> Service::FindDomainByUploadedFileID(model::DBContext& ctx, int64_t exportFileID) {
  return p_.Store->FindDomainByUploadedFileID(ctx, exportFileID);
}

Result<model::Domain> Service::FindDomainByFileInfoID(model::DBContext& ctx, int64_t fileInfoID) {
  return p_.Store->FindDomainByFileInfoID(ctx, fileInfoID);
}

Result<std::vector<model::Domain>> Service::ListAllDomainsByTypes(model::DBContext& ctx,
                                                                  const std::vector<std::string>& types) {
  // No types means no domains, not "no filter": an empty list must not turn into a read of
  // everything.
  if (types.empty()) return std::vector<model::Domain>{};
  return p_.Store->ListAllDomainsByTypes(ctx, types);
}

Result<std::vector<model::BasicDomainData>> Service::ListAllDomainsBasicData(model::DBContext& ctx) {
  return biz_->ListAllDomainsBasicData(ctx);
}

Result<std::vector<model::BasicDomainData>> Service::ListAllRemoteDomainsIDs(model::DBContext& ctx) {
  return p_.Store->ListAllRemoteDomainsIDs(ctx);
}

Result<std::pair<int64_t, int64_t>> Service::CountDomains(model::DBContext& ctx) { return p_.Store->CountDomains(ctx); }

Result<std::vector<int64_t>> Service::GetDomainIDsInDomainNode(model::DBContext& ctx,
                                                               const model::domainroles::DomainNode& node) {
  // A leaf names its domain, deleted or not.
  if (node.DomainID) return std::vector<int64_t>{*node.DomainID};
  // Only a node without a domain of its own gets here, and the business service resolves it by
  // node id. The result is copied through iterators into the vector this signature promises, in
  // whatever order the source iterates.
  auto ids = biz_->GetDomainIDsInDomainNode(ctx, node.ID);
  if (!ids) return Fail(Errorf("failed get domains in domain node with error: {}", ids.error()));
  return std::vector<int64_t>(ids->begin(), ids->end());
}

// Runs in three steps: the global permission, the list of the user's domains, then the object
// amounts for those ids. The permission comes first, so a user without it costs no further reads
// and learns nothing about the later steps.
Result<ObjectsAmounts> Service::GetDiagnosticsSummary(model::DBContext& ctx, const model::User& user) {
  if (auto err = p_.GlobalPerms->CheckPerm(ctx, user, gperm::kViewDiagnostics)) {
    // An application error is passed on untouched so that a refusal reaches the caller as the
    // check produced it. Other errors are failures of the check itself and get a text saying which
    // step broke.
    if (As<apperror::AppError>(err)) return Fail(err);
    return Fail(Errorf("failed check user global permission with error: {}", err));
  }
  auto domains = p_.Store->ListAllDomainsByUser(ctx, user);
  if (!domains) return Fail(Errorf("failed list user domains; error: {}", domains.error()));
  std::vector<int64_t> ids;
  ids.reserve(domains->size());
  for (const auto& d : *domains) ids.push_back(d.ID);
  // The configuration sync neighbour is optional and may be null, so it is tested before use. The
  // failure carries the same leading text as a failed call below, which lets callers and logs
  // treat both as one kind of problem.
  if (!p_.Others.ConfigSync) {
    return Fail(Errorf("failed get vms objects amount; error: {}",
                       NewError("no configuration sync service in this build")));
  }
  // The ids can be empty here when the user has no domains; the call is still made with the empty
  // list. The three names choose which object kinds are counted, so a new kind has to be added to
  // this list to appear in the summary.
  auto amounts = p_.Others.ConfigSync->GetVMSObjectsAmount(ctx, ids, {"cameras", "detectors", "archives"});
  if (!amounts) return Fail(Errorf("failed get vms objects amount; error: {}", amounts.error()));
  return amounts;
}

// ---- lists and details -------------------------------------------------------------------------------

Result<model::DomainPage> Service::ListDomainsByUserPagedNotTx(model::DBContext& ctx,
                                                               const std::vector<std::string>& types,
                                                               const model::User& user,
                                                               const util::ListPageParams& page,
                                                               const model::ExcludeDomainInfoParams* exclude) {
  // Layer::Older tells the shared core which layer is asking. Keep it on the calls that take it,
  // since the core serves both layers and has no other argument here that says so.
  return core_->ListDomainsByUserPagedNotTx(ctx, types, user, page, exclude, Layer::Older);
}

Result<model::DomainsWithGroups> Service::ListDomainsWithGroupsByUserNotTx(model::DBContext& ctx,
                                                                           const model::User& user,
                                                                           std::optional<int64_t> parentGroupID) {
  return core_->ListDomainsWithGroupsByUserNotTx(ctx, user, parentGroupID);
}

// Shows the tree of the user named by userID. No acting user is passed in, so deciding who may
// look at it is up to the caller.
Result<model::DomainsWithGroups> Service::ListDomainsWithGroupsForUserNotTxInternal(model::DBContext& ctx,
                                                                                    int64_t userID,
                                                                                    int64_t parentGroupID) {
  // The listing takes a whole user record, so the id is resolved first. This also separates an
  // unknown user, answered as not found, from a known user whose level is simply empty.
  auto user = p_.Users->GetUserByID(ctx, userID);
  if (!user) {
    if (Is(user.error(), store::ErrEntryNotFound())) {
      return Fail(apperror::NewNotFoundError("error.not.found", "error.not.found",
                                             Errorf("not found user with id {}", userID))
                      .Err());
    }
    return Fail(Errorf("failed get user by id: {}", user.error()));
  }
  // Goes to the business service directly, while ListDomainsWithGroupsByUserNotTx goes through the
  // core. Switching this to the core would change what the result contains.
  auto read = biz_->ListDomainsWithGroups(ctx, *user, parentGroupID);
  if (!read) return Fail(Errorf("failed list domains for target user: {}", read.error()));
  return read;
}

Result<std::vector<DomainWithPermission>> Service::GetUserDomainPermissions(model::DBContext& ctx, int64_t userID) {
  return core_->GetUserDomainPermissions(ctx, userID);
}

Result<model::DomainPage> Service::ListAllDomains(model::DBContext& ctx, const model::User& user,
                                                  std::optional<int64_t> limit, std::optional<int64_t> offset) {
  return core_->ListAllDomains(ctx, user, limit, offset, Layer::Older);
}

Result<model::DomainWithAdditionalData> Service::FindDomainWithAdditionalDataAndConnectionInfoByIDAndUserID(
    model::DBContext& ctx, int64_t domainID, int64_t userID) {
  return core_->FindDomainWithAdditionalDataAndConnectionInfoByIDAndUserID(ctx, domainID, userID, Layer::Older);
}

Result<DomainConnsInfo> Service::GetDomainConnsInfo(model::DBContext& ctx, const model::User& user, int64_t domainID,
                                                    const std::string& connKey) {
  return core_->GetDomainConnsInfo(ctx, user, domainID, connKey, Layer::Older);
}

Result<std::string> Service::GetPublicURLForDomain(model::DBContext& ctx, int64_t domainID) {
  return core_->WebClientURL(ctx, domainID);
}

Result<std::vector<model::Domain>> Service::ListDomainsByUser(model::DBContext& ctx, const model::User& user) {
  return p_.Store->ListAllDomainsByUser(ctx, user);
}

Result<std::vector<model::Domain>> Service::ListDomainsVMSVersionInfo(model::DBContext& ctx, const model::User& user,
                                                                      const std::string& sortKey,
                                                                      const std::string& search) {
  return core_->ListDomainsVMSVersionInfo(ctx, user, sortKey, search);
}

// ---- the map -----------------------------------------------------------------------------------------

Result<std::map<int64_t, model::domainroles::Point>> Service::GetDomainsCoordinates(model::DBContext& ctx,
                                                                                    const std::vector<int64_t>& ids) {
  std::map<int64_t, model::domainroles::Point> out;
  auto domains = GetDomainsByIDs(ctx, ids);
  if (!domains) return Fail(domains.error());
  for (const auto& d : *domains) {
    // A domain without coordinates is left out instead of being placed at 0,0. For ids 4, 5 and 9,
    // where 5 has no coordinates and 9 isn't returned by the store, the map holds only 4, so
    // callers must look keys up and not assume one per id.
    if (d.Coordinates) out[d.ID] = model::domainroles::Point{d.Coordinates->X, d.Coordinates->Y};
  }
  return out;
}

Result<std::map<int64_t, model::domainroles::DomainLinksData>> Service::GetDomainsLinks(
    model::DBContext& ctx, const std::vector<int64_t>& ids) {
  std::map<int64_t, model::domainroles::DomainLinksData> out;
  auto domains = GetDomainsByIDs(ctx, ids);
  if (!domains) return Fail(domains.error());
  // With no domains found there is nothing to link, so the connection lookup is skipped.
  if (domains->empty()) return out;
  // One call selects connections for the whole batch, which avoids a lookup per domain. It asks
  // for the web server capability only, so any other capability of the chosen connection has to be
  // tested separately.
  auto selected = p_.Zrp->SelectConnectionForDomains(ctx, ids, {std::string(model::AgentCapWebServer)});
  if (!selected) return Fail(Errorf("failed selet domains connections: {}", selected.error()));
  for (const auto& d : *domains) {
    model::domainroles::DomainLinksData links;
    // A domain counts as online only if the selection has an entry and its pointer is set; a null
    // entry is treated like a missing one and is never dereferenced.
    if (auto it = selected->find(d.ID); it != selected->end() && it->second) {
      links.Online = true;
      links.WebClientURL = it->second->GetWebClientURL();
      // The selection didn't ask for the configurator, so its URL is filled only when this
      // connection reports the capability.
      if (it->second->HasWebConfiguratorCapability()) links.WebConfiguratorURL = it->second->GetWebConfiguratorURL();
    }
    // Stored outside the condition, so a domain without a connection still gets an entry. Here,
    // unlike in GetDomainsCoordinates, a missing key means that the domain itself wasn't found.
    out[d.ID] = std::move(links);
  }
  return out;
}

Result<std::map<int64_t, std::string>> Service::GetDomainsTypes(model::DBContext& ctx, const std::vector<int64_t>& ids) {
  if (ids.empty()) return std::map<int64_t, std::string>{};
  return p_.Store->GetDomainsTypesByIDs(ctx, ids);
}

// ---- regions, clusters, video storage --------------------------------------------------------------

Result<SupportedRegions> Service::ListSupportDomainRegions(model::DBContext& ctx, const model::User& user) {
  return core_->ListSupportDomainRegions(ctx, user);
}

Result<std::vector<VideoStoragePath>> Service::ListVideoStoragePaths(model::DBContext& ctx, const model::User& user) {
  return core_->ListVideoStoragePaths(ctx, user);
}

Result<int64_t> Service::GetVideoStorageFreeSpaceLeftBytes(model::DBContext& ctx, int64_t domainID,
                                                           const model::User& user) {
  // The core takes the user before the domain id, the reverse of this method's own order.
  return core_->GetVideoStorageFreeSpaceLeftBytes(ctx, user, domainID, Layer::Older);
}

Result<std::vector<std::string>> Service::GetListClusterNames(model::DBContext& ctx, const model::User& user) {
  return core_->GetListClusterNames(ctx, user);
}

namespace {

// Shared ending of both cluster name lookups: it receives the finished read, lets a success
// through and sorts the failures, so the two methods give the same answers for the same errors.
Result<std::string> ClusterName(Result<std::string> read) {
  if (read) return read;
  // Only a missing entry becomes the not-found answer, with the store's message kept in its text.
  // Everything else stays an internal failure with added context.
  if (Is(read.error(), store::ErrEntryNotFound())) {
    return Fail(apperror::NewNotFoundError("error.cluster.not.found",
                                           fmt::format("cluster name by domainID not found with err: {}",
                                                       read.error().Message()))
                    .Err());
  }
  return Fail(Errorf("get cluster name func failed with err: {}", read.error()));
}

}  // namespace

Result<std::string> Service::GetActiveClusterNameByDomainID(model::DBContext& ctx, int64_t domainID) {
  return ClusterName(p_.Store->GetActiveClusterNameByID(ctx, domainID));
}

Result<std::string> Service::GetClusterNameByDomainID(model::DBContext& ctx, int64_t domainID) {
  return ClusterName(p_.Store->GetClusterNameByID(ctx, domainID));
}

}  // namespace zc::service::domain
