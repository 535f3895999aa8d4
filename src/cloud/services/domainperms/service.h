// Domain permission checks: whether a user holds a domain permission in a domain (through the
// direct policies of policies in force now) or on a node of the domain tree (through the policies
// that reach the node and one of the user's nodes now). One code serves both service layers.
//
// Refusals are the two shared forbidden errors "error.user.has.not.required.permission.in.domain"
// and "error.user.do.not.have.permission.for.domain.node": neither names the permission, the
// domain or the node, and a domain or node that does not exist is refused the same way as one the
// user may not act in. Nothing is cached: a change of policies, trees or role nodes counts from
// the next check on.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/model/appcontext/dbcontext.h"
#include "cloud/model/domain.h"
#include "cloud/model/domainroles/catalogue.h"
#include "cloud/model/user.h"
#include "common/error.h"

namespace zc::store {
class Store;
}
namespace zc::services::globalperms {
class Service;
}

namespace zc::services::domainperms {

namespace dr = model::domainroles;

// Domain id -> the share-device rights the user holds there, in their fixed order.
using AccessDomainIDsWithPerms = std::map<int64_t, std::vector<std::string>>;

class Service {
 public:
  struct Params {
    std::shared_ptr<store::Store> Store;
    // Asked by ListAllDomainPerms only.
    std::shared_ptr<globalperms::Service> GlobalPerms;
  };
  // "params validate error: store is required" without a store.
  static Result<std::shared_ptr<Service>> New(Params params);

  Error CheckPermInDomain(model::DBContext& ctx, int64_t domainID, const model::User& user, std::string_view perm);
  Error CheckPermInDomainNode(model::DBContext& ctx, int64_t domainNodeID, const model::User& user,
                              std::string_view perm);
  // viewContainers, editContainers or deleteContainers / viewSites, editSites or deleteSites.
  Error CheckUserCanInDomainViewContainers(model::DBContext& ctx, int64_t domainID, const model::User& user);
  Error CheckUserCanInDomainToViewSites(model::DBContext& ctx, int64_t domainID, const model::User& user);
  // Any set at all in the domain.
  Error CheckUserHasAnyPermInDomain(model::DBContext& ctx, int64_t domainID, const model::User& user);
  Result<bool> IsUserHasAnyPermInDomain(model::DBContext& ctx, const model::Domain& domain, const model::User& user);
  // The store's answer unchanged (an empty list: an empty map, no query).
  Result<std::map<int64_t, dr::DomainPerms>> ListUserDomainsPerms(model::DBContext& ctx, const model::User& user,
                                                                  const std::vector<int64_t>& domainIDs);
  // None when no policy reaches the node.
  Result<std::optional<dr::DomainPerms>> ListUserDomainNodePerms(model::DBContext& ctx, int64_t domainNodeID,
                                                                 const model::User& user);
  // The same for many nodes in one read: only the nodes some policy reaches are in the map.
  Result<std::map<int64_t, dr::DomainPerms>> ListUserDomainNodesPerms(model::DBContext& ctx,
                                                                      const std::vector<int64_t>& domainNodeIDs,
                                                                      const model::User& user);
  Result<AccessDomainIDsWithPerms> GetUserAccessDomainsWithPermsForShareDevices(
      model::DBContext& ctx, const model::User& user, const std::vector<model::Domain>& domains);
  // Needs the global "manageDoaminRoles": the 38 names (no fixed order) and the VMS kinds with
  // the values each accepts.
  struct DomainPermsCatalogue {
    std::vector<std::string> Names;
    dr::VmsPermAllowedValuesMap VmsPerms;
  };
  Result<DomainPermsCatalogue> ListAllDomainPerms(model::DBContext& ctx, const model::User& user);

 private:
  Service(std::shared_ptr<store::Store> s, std::shared_ptr<globalperms::Service> g)
      : store_(std::move(s)), global_(std::move(g)) {}
  // The user's set in the one domain; none when he has none there.
  Result<std::optional<dr::DomainPerms>> setInDomain(model::DBContext& ctx, int64_t domainID, const model::User& user);
  Error checkInDomain(model::DBContext& ctx, int64_t domainID, const model::User& user,
                      std::initializer_list<std::string_view> names);

  std::shared_ptr<store::Store> store_;
  std::shared_ptr<globalperms::Service> global_;
};

}  // namespace zc::services::domainperms
