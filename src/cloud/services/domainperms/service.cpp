/*
 * Answers permission questions by asking the store for the user's permission sets and reducing the
 * answer to a yes or no, a refusal or a filtered list. The checks on a single domain share one
 * path: a lookup of the user's set there, then a test that at least one accepted name is in it.
 * Node checks differ, since the store itself decides whether the permission is held. A store
 * failure is returned as an error of its own and not as a refusal, so callers can tell "could not
 * check" from "not permitted". The object keeps no state between calls beyond its two shared
 * pointers.
 */
#include "cloud/services/domainperms/service.h"

#include "cloud/errors/apperror.h"
#include "cloud/model/globalroles/catalogue.h"
#include "cloud/services/globalperms/service.h"
#include "cloud/store/postgres/store.h"

namespace zc::services::domainperms {

namespace perm = dr::perm;

// Only the store is required here. A null GlobalPerms is accepted, and then ListAllDomainPerms
// fails while the other methods work. Plain new is used because the constructor is private, out of
// reach of std::make_shared.
Result<std::shared_ptr<Service>> Service::New(Params params) {
  if (!params.Store) return Fail(Errorf("params validate error: {}", NewError("store is required")));
  return std::shared_ptr<Service>(new Service(std::move(params.Store), std::move(params.GlobalPerms)));
}

// Two kinds of absence give the same empty optional: the store returning no map at all, and a map
// without this domain. A set that is present but empty is still returned as a set.
Result<std::optional<dr::DomainPerms>> Service::setInDomain(model::DBContext& ctx, int64_t domainID,
                                                            const model::User& user) {
  auto perms = store_->ListUserDomainsPermissions(ctx, user, {domainID});
  if (!perms) return Fail(Errorf("failed check user permission in domain with error: {}", perms.error()));
  if (!*perms) return std::optional<dr::DomainPerms>();
  auto it = (*perms)->find(domainID);
  if (it == (*perms)->end()) return std::optional<dr::DomainPerms>();
  return std::optional<dr::DomainPerms>(std::move(it->second));
}

// One match among names is enough. The empty optional must be tested before **set is read, as the
// || does.
Error Service::checkInDomain(model::DBContext& ctx, int64_t domainID, const model::User& user,
                             std::initializer_list<std::string_view> names) {
  auto set = setInDomain(ctx, domainID, user);
  if (!set) return set.error();
  if (!*set || !dr::ContainsOneOf(**set, names)) return apperror::ErrUserHasNotRequiredPermissionInDomain();
  return {};
}

Error Service::CheckPermInDomain(model::DBContext& ctx, int64_t domainID, const model::User& user,
                                 std::string_view perm) {
  return checkInDomain(ctx, domainID, user, {perm});
}

// Edit or delete implies view: a user holding only deleteContainers passes.
Error Service::CheckUserCanInDomainViewContainers(model::DBContext& ctx, int64_t domainID, const model::User& user) {
  return checkInDomain(ctx, domainID, user, {perm::kViewContainers, perm::kEditContainers, perm::kDeleteContainers});
}

Error Service::CheckUserCanInDomainToViewSites(model::DBContext& ctx, int64_t domainID, const model::User& user) {
  return checkInDomain(ctx, domainID, user, {perm::kViewSites, perm::kEditSites, perm::kDeleteSites});
}

// The presence of a set is what counts here, so an empty one passes, whereas
// IsUserHasAnyPermInDomain answers false for it.
Error Service::CheckUserHasAnyPermInDomain(model::DBContext& ctx, int64_t domainID, const model::User& user) {
  auto set = setInDomain(ctx, domainID, user);
  if (!set) return set.error();
  if (!*set) return apperror::ErrUserHasNotRequiredPermissionInDomain();
  return {};
}

// Having no permission is a plain false, not an error, and a store error is passed on without
// added text.
Result<bool> Service::IsUserHasAnyPermInDomain(model::DBContext& ctx, const model::Domain& domain,
                                               const model::User& user) {
  auto perms = store_->ListUserDomainsPermissions(ctx, user, {domain.ID});
  if (!perms) return Fail(perms.error());
  if (!*perms) return false;
  auto it = (*perms)->find(domain.ID);
  return it != (*perms)->end() && !it->second.empty();
}

Error Service::CheckPermInDomainNode(model::DBContext& ctx, int64_t domainNodeID, const model::User& user,
                                     std::string_view perm) {
  auto has = store_->IsUserHasPermInDomainNode(ctx, user, domainNodeID, std::string(perm));
  if (!has) return Errorf("failed check user permission in domain node with error: {}", has.error());
  if (!*has) return apperror::ErrUserDoNotHavePermissionForDomainNode();
  return {};
}

Result<std::map<int64_t, dr::DomainPerms>> Service::ListUserDomainsPerms(model::DBContext& ctx,
                                                                         const model::User& user,
                                                                         const std::vector<int64_t>& domainIDs) {
  auto perms = store_->ListUserDomainsPermissions(ctx, user, domainIDs);
  if (!perms) return Fail(perms.error());
  // No map from the store becomes an empty map, so callers need not handle a missing one.
  if (!*perms) return std::map<int64_t, dr::DomainPerms>();
  return std::move(**perms);
}

Result<std::optional<dr::DomainPerms>> Service::ListUserDomainNodePerms(model::DBContext& ctx, int64_t domainNodeID,
                                                                        const model::User& user) {
  auto perms = store_->ListUserDomainNodePermissions(ctx, user, domainNodeID);
  if (!perms) return Fail(Errorf("failed list user domain node perms from store: {}", perms.error()));
  return std::move(*perms);
}

Result<std::map<int64_t, dr::DomainPerms>> Service::ListUserDomainNodesPerms(model::DBContext& ctx,
                                                                            const std::vector<int64_t>& domainNodeIDs,
                                                                            const model::User& user) {
  auto perms = store_->ListUserDomainNodesPermissions(ctx, user, domainNodeIDs);
  if (!perms) return Fail(Errorf("failed list user domain node perms from store: {}", perms.error()));
  return std::move(*perms);
}

Result<AccessDomainIDsWithPerms> Service::GetUserAccessDomainsWithPermsForShareDevices(
    model::DBContext& ctx, const model::User& user, const std::vector<model::Domain>& domains) {
  std::vector<int64_t> ids;
  ids.reserve(domains.size());
  for (const auto& d : domains) ids.push_back(d.ID);
  auto perms = store_->ListUserDomainsPermissions(ctx, user, ids);
  if (!perms) return Fail(Errorf("failed list domain permissions from store: {}", perms.error()));
  AccessDomainIDsWithPerms out;
  if (!*perms) return out;
  // Looping over the share-device list, not over the user's set, gives rights their fixed order. A
  // domain with none of these rights gets no entry, so a user with only viewSites in domain 7
  // would find 7 missing unless that permission is on the list.
  for (const auto& [domainID, set] : **perms) {
    std::vector<std::string> rights;
    for (auto p : dr::ShareDevicePerms()) {
      if (set.contains(std::string(p))) rights.emplace_back(p);
    }
    if (!rights.empty()) out.emplace(domainID, std::move(rights));
  }
  return out;
}

Result<Service::DomainPermsCatalogue> Service::ListAllDomainPerms(model::DBContext& ctx, const model::User& user) {
  if (!global_) return Fail(NewError("global permission service is not set"));
  // The global right is checked before the catalogue is read, and its error goes back unchanged.
  if (auto err = global_->CheckPerm(ctx, user, model::globalroles::perm::kManageDoaminRoles)) return Fail(err);
  const auto& set = dr::DomainPermsSet();
  return DomainPermsCatalogue{std::vector<std::string>(set.begin(), set.end()), dr::VmsPermAllowedValues()};
}

}  // namespace zc::services::domainperms
