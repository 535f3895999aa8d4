// The provisioning step of a hosted customer's login, shared by the logins that name a customer
// of the operator (the customer's SAML login and the trusted partners' token API): the customer's
// cloud user, found or made, holds a role in the customer's domain (the managed domain named by
// the customer id) and is recorded as that domain's creating user.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "cloud/model/domain.h"
#include "cloud/model/login/login.h"
#include "cloud/model/user.h"
#include "common/error.h"

namespace zc::model {
class DBContext;
}
namespace zc::store {
class Store;
}
namespace zc::service::role {
class Service;
}

namespace zc::handler::shared {

struct RoderDeps {
  // The user the information names, made when missing; second: whether it was made.
  std::function<Result<std::pair<model::User, bool>>(model::DBContext&, const model::AuthUserInfo&)> GetOrCreateUser;
  std::shared_ptr<store::Store> Store;
  std::shared_ptr<service::role::Service> Roles;  // the default role in the customer's domain
};

struct RoderObjects {
  model::User User;
  model::Domain Domain;
  bool UserMade = false;  // the user was made here: announce it after the commit
};

// Runs on the caller's transaction. The customer's domain is the live managed domain ("vms/managed",
// what the customers' provisioning makes) named exactly as the customer id; a domain of another
// type (a site a user connected) is never taken, whatever its name. None fails with the
// unauthenticated error "domain.not.found.for.customer" ("domain not found for customer"), more
// than one with the conflict (409) "too many domains with name <id>" as key and text. A user without a
// role there gets the default role, and the domain's pending role-sync records are marked
// applied. Store failures come back as they are.
Result<RoderObjects> RoderCreateObjects(model::DBContext& ctx, const RoderDeps& deps, const model::AuthUserInfo& info);

// The refusal of a customer without a domain (unauthenticated "domain.not.found.for.customer"),
// one error that RoderCreateObjects gives and callers compare with zc::Is.
const Error& ErrDomainNotFoundForCustomer();

}  // namespace zc::handler::shared
