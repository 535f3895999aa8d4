// Global permission checks: whether a user holds a global permission (or one of several) through
// the global roles of his live user groups. One code serves both service layers; every guarded
// operation asks before it touches the store.
//
// A refusal is the one shared forbidden error "user.has.not.required.global.permission": it never
// says which permission was missing. Nothing is cached: a change of a user's groups or of a role's
// permissions counts from the next check on (a check inside a transaction sees its changes).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/model/appcontext/dbcontext.h"
#include "cloud/model/user.h"
#include "common/error.h"

namespace zc::store {
class Store;
}

namespace zc::services::globalperms {

class Service {
 public:
  struct Params {
    std::shared_ptr<store::Store> Store;
  };
  // "params validate error: store is required" without a store.
  static Result<std::shared_ptr<Service>> New(Params params);

  // One query per call.
  Error CheckPerm(model::DBContext& ctx, const model::User& user, std::string_view perm);
  Result<bool> IsHasPerm(model::DBContext& ctx, const model::User& user, std::string_view perm);
  // One query per name until one passes; an empty list is refused without a query.
  Error CheckAnyPerm(model::DBContext& ctx, const model::User& user, const std::vector<std::string>& perms);

  // One query each: the union of the user's roles, then the names in their order.
  Error CheckUserCanManageFaces(model::DBContext& ctx, const model::User& user);
  Error CheckUserCanManageLPR(model::DBContext& ctx, const model::User& user);
  Error CheckUserCanCreateAnyDomains(model::DBContext& ctx, const model::User& user);
  Error CheckUserCanViewDomainPolices(model::DBContext& ctx, const model::User& user);
  Result<bool> IsUserCanViewDomainPolices(model::DBContext& ctx, const model::User& user);
  Error CheckUserCanViewUsers(model::DBContext& ctx, const model::User& user);
  Error CheckUserCanViewDomainBackups(model::DBContext& ctx, const model::User& user);
  Error CheckUserCanDeleteUsers(model::DBContext& ctx, const model::User& user);
  Error CheckUserCanBlockUsers(model::DBContext& ctx, const model::User& user);

  // Needs "manageGlobalRoles": the 52 names of the catalogue in byte order.
  Result<std::vector<std::string>> ListAllGlobalPermissions(model::DBContext& ctx, const model::User& user);

 private:
  explicit Service(std::shared_ptr<store::Store> s) : store_(std::move(s)) {}
  // Whether the union of the user's roles holds one of names (in their order).
  Result<bool> holdsAny(model::DBContext& ctx, const model::User& user, std::initializer_list<std::string_view> names);
  Error checkAny(model::DBContext& ctx, const model::User& user, std::initializer_list<std::string_view> names);

  std::shared_ptr<store::Store> store_;
};

}  // namespace zc::services::globalperms
