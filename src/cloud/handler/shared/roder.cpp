/*
 * Ties a hosted customer's user to the customer's domain: it gets the user, picks the one managed
 * domain named by the customer id, grants the default role if the user has none there and records
 * the user as the domain's creator. The steps write as they go, so a later failure relies on the
 * caller rolling its transaction back, which also undoes a user made here.
 */
#include "cloud/handler/shared/roder.h"

#include <vector>

#include <fmt/format.h>

#include "cloud/errors/apperror.h"
#include "cloud/model/appcontext/dbcontext.h"
#include "cloud/service/role/service.h"
#include "cloud/store/postgres/store.h"
#include "cloud/util/timeutil.h"

namespace zc::handler::shared {

const Error& ErrDomainNotFoundForCustomer() {
  static const Error& err =
      *new Error(apperror::NewUnauthenticatedError("domain.not.found.for.customer", "domain not found for customer").Err());
  return err;
}

Result<RoderObjects> RoderCreateObjects(model::DBContext& ctx, const RoderDeps& deps, const model::AuthUserInfo& info) {
  if (!deps.GetOrCreateUser || !deps.Store || !deps.Roles) return Fail(NewError("roder provisioning is not wired"));
  const std::string customerID = info.RODERCustomerID.value_or("");
  auto got = deps.GetOrCreateUser(ctx, info);
  if (!got) return Fail(got.error());
  RoderObjects out{.User = std::move(got->first), .Domain = {}, .UserMade = got->second};

  auto named = deps.Store->GetByName(ctx, customerID);
  if (!named) return Fail(named.error());
  // Only a domain the cloud hosts (the type the customers' provisioning makes) is a customer's:
  // a site that a user connects himself carries whatever name he gives it, and is never one.
  std::vector<model::Domain> domains;
  // Filtering comes before counting, so a connected site of the same name neither causes the
  // conflict nor gets picked.
  for (auto& d : *named) {
    if (d.IsTypeManaged()) domains.push_back(std::move(d));
  }
  if (domains.size() > 1) {
    const std::string text = fmt::format("too many domains with name {}", customerID);
    return Fail(apperror::NewConflictError(text, text).Err());
  }
  if (domains.empty()) return Fail(ErrDomainNotFoundForCustomer());
  out.Domain = std::move(domains.front());

  auto has = deps.Roles->IsUserHasRoleInDomain(ctx, out.Domain, out.User);
  if (!has) return Fail(has.error());
  if (!*has) {
    if (auto err = deps.Roles->AssignDefaultRole(ctx, util::TimeMachineTimeNow(), out.Domain, out.User)) return Fail(err);
    if (auto err = deps.Store->SetDomainAuditsAsApplied(ctx, out.Domain.ID)) return Fail(err);
  }
  // Runs on each call, also when the role was already there; the returned copy is then changed to
  // match the stored row.
  model::DomainUpdateParams creator;
  creator.CreateUserID = out.User.ID;
  if (auto err = deps.Store->UpdateDomain(ctx, out.Domain.ID, creator)) return Fail(err);
  out.Domain.UserID = out.User.ID;
  return out;
}

}  // namespace zc::handler::shared
