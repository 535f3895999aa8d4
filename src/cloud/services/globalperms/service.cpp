/*
 * Answers whether a user holds global permissions, either as a yes or no or as an error that
 * refuses him. Two paths lead to the store: IsHasPerm asks it about one name per query, while
 * holdsAny fetches the user's permissions once and compares names in memory. The named checks are
 * fixed lists handed to checkAny, or to holdsAny where the caller wants a bool. On both paths a
 * store failure stays an error of its own, so it isn't mistaken for a missing permission.
 */
#include "cloud/services/globalperms/service.h"

#include <algorithm>

#include "cloud/errors/apperror.h"
#include "cloud/model/globalroles/catalogue.h"
#include "cloud/store/postgres/store.h"

namespace zc::services::globalperms {

namespace perm = model::globalroles::perm;

Result<std::shared_ptr<Service>> Service::New(Params params) {
  if (!params.Store) return Fail(Errorf("params validate error: {}", NewError("store is required")));
  // The constructor is private, so std::make_shared can't reach it and the pointer is built from
  // new here.
  return std::shared_ptr<Service>(new Service(std::move(params.Store)));
}

Result<bool> Service::IsHasPerm(model::DBContext& ctx, const model::User& user, std::string_view perm) {
  auto has = store_->HasUserGlobalPermission(ctx, user, std::string(perm));
  if (!has) return Fail(Errorf("failed check user has global permission is store with error: {}", has.error()));
  return *has;
}

Error Service::CheckPerm(model::DBContext& ctx, const model::User& user, std::string_view perm) {
  auto has = IsHasPerm(ctx, user, perm);
  if (!has) return Errorf("failed check user global permission with error: {}", has.error());
  if (!*has) return apperror::ErrUserHasNotRequiredGlobalPermission();
  return {};
}

Error Service::CheckAnyPerm(model::DBContext& ctx, const model::User& user, const std::vector<std::string>& perms) {
  // With names a, b, c and a user who holds b, two queries run and c isn't asked about. A failed
  // query ends the loop at once, even if a later name would have passed.
  for (const auto& p : perms) {
    auto has = IsHasPerm(ctx, user, p);
    if (!has) return Errorf("failed check user global permission with error: {}", has.error());
    if (*has) return {};
  }
  return apperror::ErrUserHasNotRequiredGlobalPermission();
}

Result<bool> Service::holdsAny(model::DBContext& ctx, const model::User& user,
                               std::initializer_list<std::string_view> names) {
  auto perms = store_->GetGlobalRolePermissionsByUser(ctx, user.ID);
  if (!perms) return Fail(Errorf("failed get global role permissions with error: {}", perms.error()));
  // A user for whom the store hands back no set holds nothing: a plain false, not an error.
  if (!*perms) return false;
  for (auto n : names) {
    if ((*perms)->contains(std::string(n))) return true;
  }
  return false;
}

Error Service::checkAny(model::DBContext& ctx, const model::User& user, std::initializer_list<std::string_view> names) {
  auto has = holdsAny(ctx, user, names);
  if (!has) return has.error();
  if (!*has) return apperror::ErrUserHasNotRequiredGlobalPermission();
  return {};
}

Error Service::CheckUserCanManageFaces(model::DBContext& ctx, const model::User& user) {
  return checkAny(ctx, user, {perm::kManageAllFaces, perm::kEditFaces});
}
Error Service::CheckUserCanManageLPR(model::DBContext& ctx, const model::User& user) {
  return checkAny(ctx, user, {perm::kManageAllLPR, perm::kEditLPR});
}
Error Service::CheckUserCanCreateAnyDomains(model::DBContext& ctx, const model::User& user) {
  return checkAny(ctx, user, {perm::kCreateOnSiteDomains, perm::kCreateManagedDomains, perm::kCreateCorvialDomains});
}
// Whoever may edit these may also view them. The bool form below repeats the same two names, so a
// change here belongs there too.
Error Service::CheckUserCanViewDomainPolices(model::DBContext& ctx, const model::User& user) {
  return checkAny(ctx, user, {perm::kViewDomainPolices, perm::kEditDomainPolices});
}
Result<bool> Service::IsUserCanViewDomainPolices(model::DBContext& ctx, const model::User& user) {
  return holdsAny(ctx, user, {perm::kViewDomainPolices, perm::kEditDomainPolices});
}
// ListRoles of the globalrole service asks this check as well, so a name added here also opens
// that list.
Error Service::CheckUserCanViewUsers(model::DBContext& ctx, const model::User& user) {
  return checkAny(ctx, user, {perm::kEditUsers, perm::kViewUsers, perm::kAssignGlobalRole});
}
Error Service::CheckUserCanViewDomainBackups(model::DBContext& ctx, const model::User& user) {
  return checkAny(ctx, user, {perm::kDomainBackupDownload, perm::kEditDomainBackupUpdate, perm::kDomainBackupRestore});
}
Error Service::CheckUserCanDeleteUsers(model::DBContext& ctx, const model::User& user) {
  return checkAny(ctx, user, {perm::kDeleteUsers, perm::kEditUsers});
}
Error Service::CheckUserCanBlockUsers(model::DBContext& ctx, const model::User& user) {
  return checkAny(ctx, user, {perm::kBlockUsers});
}

Result<std::vector<std::string>> Service::ListAllGlobalPermissions(model::DBContext& ctx, const model::User& user) {
  if (auto err = CheckPerm(ctx, user, perm::kManageGlobalRoles)) return Fail(err);
  const auto& set = model::globalroles::GlobalPermsSet();
  std::vector<std::string> names(set.begin(), set.end());
  // The order of the set isn't relied on: a copy is sorted, and the shared catalogue stays as it
  // was.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace zc::services::globalperms
