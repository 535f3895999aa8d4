/*
 * Manages global roles and their link to user groups: writing the built-in ones, lookups,
 * creation, update, ranking, assignment and deletion. Operations that take an actor ask Perms for
 * a permission first and, where they change an existing role or its use, compare ranks as well.
 * Methods without an actor check no rights and leave that to their caller. Assignment and deletion
 * meet on the role's row: assignRole holds it shared, DeleteRole for update, so neither overlooks
 * the other. PostgreSQL keeps such row locks until the transaction ends, so the steps of one
 * operation belong in one transaction.
 */
#include "cloud/services/globalrole/service.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cloud/errors/apperror.h"
#include "cloud/errors/store.h"
#include "cloud/model/audit.h"
#include "cloud/model/globalroles/catalogue.h"
#include "cloud/services/rolescheme/writer.h"
#include "cloud/services/globalperms/service.h"
#include "cloud/store/postgres/role_store.h"
#include "cloud/store/postgres/store.h"
#include "cloud/store/postgres/user_store.h"
#include "cloud/util/errorsutil/errorsutil.h"
#include "common/pg/errors.h"
#include "common/strings.h"
#include "common/uuid.h"

namespace zc::services::globalrole {

namespace perm = gr::perm;

namespace {

Error Wrap(std::string_view msg, const Error& err) { return errorsutil::WrapErr(msg, err); }

// The refusal of a name another role bears, as the look before a creation gives it.
Error NameTaken(const std::string& name, const Error& cause = {}) {
  return apperror::NewValidationError("error.duplicated.global.role.name",
                                      fmt::format("request had role name that duplicates existing role name: {}", name),
                                      cause)
      .Err();
}

// The roles' unique name refused a write: a creation made at the same moment, or a rename to the
// name of another role, took it first.
bool IsNameTaken(const Error& err) {
  // Both conditions count: a clash on some other unique constraint must not be answered as a taken
  // name.
  return pg::IsUniqueViolation(err) && pg::ConstraintName(err) == "global_roles_name_unique";
}

Error RoleNotExist(int64_t id, const Error& cause = {}) {
  return apperror::NewValidationError("error.global.role.not.exist", fmt::format("global role with id: {} not found", id),
                                      cause);
}

// The permissions the administrator role always keeps.
constexpr std::string_view kAdminKeeps[] = {perm::kManageGlobalRoles, perm::kManageDoaminRoles, perm::kEditUsers,
                                            perm::kDeleteUsers};

// Serves groups from the store itself. It turns the store's not-found error into the one for a
// missing user group; other store errors pass through unchanged.
class StoreGroups final : public Groups {
 public:
  explicit StoreGroups(std::shared_ptr<store::Store> db) : db_(std::move(db)) {}
  Result<model::UserGroup> GetUserGroupByID(model::DBContext& ctx, int64_t groupID) override {
    auto g = db_->GetUserGroupByID(ctx, groupID);
    if (!g && Is(g.error(), store::ErrEntryNotFound())) return Fail(apperror::ErrUserGroupNameNotExist().Err());
    return g;
  }
  // Only the role of a live group is written: a group deleted since it was read stays deleted (and
  // is answered as a missing one), a rename made meanwhile stays.
  Error AssignGlobalRoleToUserGroup(model::DBContext& ctx, int64_t groupID, int64_t roleID) override {
    Error err = db_->SetUserGroupGlobalRole(ctx, groupID, roleID);
    if (err && Is(err, store::ErrEntryNotFound())) return apperror::ErrUserGroupNameNotExist().Err();
    return err;
  }
  Result<std::vector<model::UserGroup>> GetUserGroupsByGlobalRoleID(model::DBContext& ctx, int64_t roleID) override {
    return db_->GetUserGroupsByGlobalRoleID(ctx, roleID);
  }

 private:
  std::shared_ptr<store::Store> db_;
};

std::string ContextText(model::DBContext& ctx, const char* key) {
  const auto* v = ctx.GetContext().ValueAs<std::string>(key);
  return v ? *v : std::string();
}

}  // namespace

std::shared_ptr<Groups> NewStoreGroups(std::shared_ptr<store::Store> db) {
  return std::make_shared<StoreGroups>(std::move(db));
}

Result<std::shared_ptr<Service>> Service::New(Params params) {
  if (!params.Store) return Fail(NewError("params validate error: store is required"));
  if (!params.Perms) return Fail(NewError("params validate error: perms is required"));
  // Groups is optional. The default has to be made before params is moved into the service, and it
  // gets a copy of the Store pointer, so both use one store.
  if (!params.Groups) params.Groups = NewStoreGroups(params.Store);
  return std::shared_ptr<Service>(new Service(std::move(params)));
}

// Brings the stored roles in line with BuiltInRoles. PlanGlobalWrite works out the changes from
// the two lists; the writes happen here, one by one, and the first failure ends the run.
Error Service::MigrateRoleSchemeIfNeeded(model::DBContext& ctx) {
  // A "local" app (blanks around the word are ignored) runs the migration on each call. For other
  // types a store that already has users is left as it is.
  if (TrimSpace(p_.AppType) != "local") {
    auto exist = store::UserPQStore(*p_.Store).CheckIfExistUsers(ctx);
    if (!exist) return Errorf("failed migrate bacause can't check if DB empty or not: {}", exist.error());
    if (*exist) return {};
  }
  auto stored = p_.Store->GetAllGlobalRoles(ctx);
  if (!stored) return Errorf("failed migrate global roles with error: {}", stored.error());
  auto plan = services::rolescheme::PlanGlobalWrite(p_.BuiltInRoles, *stored);
  if (!plan) return Errorf("failed migrate global roles with error: {}", plan.error());
  // Renames come first: role names are unique, so a name that a rename gives up is free by the
  // time a role below is written with it.
  for (const auto& role : plan->Renames) {
    if (auto err = p_.Store->RenameGlobalRole(ctx, role.ID, role.Name)) {
      return Errorf("failed migrate global roles with error: {}", err);
    }
  }
  for (const auto& role : plan->Write) {
    if (auto err = p_.Store->UpsertGlobalRole(ctx, role)) return Errorf("failed migrate global roles with error: {}", err);
  }
  return {};
}

// ---- lookups -------------------------------------------------------------------------------------

Result<gr::GlobalRole> Service::lookup(model::DBContext&, Result<gr::GlobalRole> found) {
  if (!found) return Fail(Errorf("failed get global role with error: {}", found.error()));
  return found;
}

Result<gr::GlobalRole> Service::GetRoleByID(model::DBContext& ctx, int64_t id) {
  return lookup(ctx, store::RolePQStore(*p_.Store).GetGlobalRoleByID(ctx, id));
}

Result<gr::GlobalRole> Service::GetRoleByName(model::DBContext& ctx, const std::string& name) {
  return lookup(ctx, store::RolePQStore(*p_.Store).GetGlobalRoleByName(ctx, name));
}

Result<gr::GlobalRole> Service::GetDefaultRole(model::DBContext& ctx) {
  return lookup(ctx, store::RolePQStore(*p_.Store).GetGlobalRoleByUID(ctx, std::string(gr::kDefaultRoleUID)));
}

Result<gr::GlobalRole> Service::GetAdminRole(model::DBContext& ctx) {
  return lookup(ctx, store::RolePQStore(*p_.Store).GetGlobalRoleByUID(ctx, std::string(gr::kAdminRoleUID)));
}

Result<gr::GlobalRole> Service::GetActiveGlobalRoleByUserGroupID(model::DBContext& ctx, int64_t groupID) {
  return lookup(ctx, p_.Store->GetActiveGlobalRoleByUserGroupID(ctx, groupID));
}

Result<std::vector<gr::GlobalRole>> Service::GetUserRoles(model::DBContext& ctx, int64_t userID) {
  return store::RolePQStore(*p_.Store).GetUserRoles(ctx, userID);
}

Result<bool> Service::IsUserHasRole(model::DBContext& ctx, int64_t userID, const std::string& uid) {
  return store::RolePQStore(*p_.Store).IsUserHasRole(ctx, userID, uid);
}

// The measure for the rank checks in this service: a higher number outranks a lower one.
Result<int64_t> Service::GetUserRoleRank(model::DBContext& ctx, int64_t userID) {
  return store::RolePQStore(*p_.Store).GetUserRoleRank(ctx, userID);
}

std::pair<std::optional<gr::GlobalRole>, bool> Service::GetTechSupportRole(model::DBContext&) {
  return {std::nullopt, false};
}

Result<gr::GlobalRole> Service::GetOrCreateEmptyRole(model::DBContext& ctx) {
  store::RolePQStore roles(*p_.Store);
  auto found = roles.GetGlobalRoleByUID(ctx, std::string(kEmptyRoleUID));
  // Returns on success and on a failure other than not-found: a role is created only when it is
  // known to be missing, not when its lookup failed.
  if (found || !Is(found.error(), store::ErrEntryNotFound())) return found;
  gr::GlobalRole role;
  role.UID = std::string(kEmptyRoleUID);
  role.Name = std::string(kEmptyRoleName);
  if (auto err = roles.InsertGlobalRole(ctx, role)) return Fail(err);
  return role;
}

Result<std::vector<gr::GlobalRole>> Service::GetAllGlobalRoles(model::DBContext& ctx) {
  auto all = p_.Store->GetAllGlobalRoles(ctx);
  if (!all) return Fail(Errorf("failed get global roles with error: {}", all.error()));
  return all;
}

Error Service::RemoveGlobalRoleIDFromUsers(model::DBContext& ctx) {
  if (auto err = p_.Store->RemoveGlobalRoleIDFromUsers(ctx)) {
    return Errorf("failed remove global_role_id's column from users: {}", err);
  }
  return {};
}

// ---- management ----------------------------------------------------------------------------------

Error Service::checkRank(model::DBContext& ctx, const model::User& actor, std::initializer_list<int64_t> ranks) {
  auto own = GetUserRoleRank(ctx, actor.ID);
  if (!own) return Errorf("failed get user global role rank: {}", own.error());
  // Equal ranks pass. With an own rank of 5, {3, 5} is allowed and {3, 6} is refused.
  for (int64_t r : ranks) {
    if (r > *own) return apperror::ErrUserHasNotRequiredGlobalPermission();
  }
  return {};
}

// Stricter than checkRank: the actor must hold the administrator role itself. By rank alone, an
// actor ranked level with that role could hand it out or edit it.
Error Service::checkAdministers(model::DBContext& ctx, const model::User& actor) {
  auto admin = IsUserHasRole(ctx, actor.ID, std::string(gr::kAdminRoleUID));
  if (!admin) return Errorf("failed check user global role: {}", admin.error());
  if (!*admin) return apperror::ErrUserHasNotRequiredGlobalPermission();
  return {};
}

// Tells a missing role, answered as a validation error with its id, from a failed query, which
// gets the caller's wrap text. With hold the row is read for update, so other writers of it wait
// until the transaction ends.
Result<gr::GlobalRole> Service::roleForChange(model::DBContext& ctx, int64_t id, std::string_view wrap, bool hold) {
  store::RolePQStore roles(*p_.Store);
  auto role = hold ? roles.GetGlobalRoleForUpdate(ctx, id) : roles.GetGlobalRoleByID(ctx, id);
  if (!role) {
    if (Is(role.error(), store::ErrEntryNotFound())) return Fail(RoleNotExist(id, role.error()));
    return Fail(Errorf("{}: {}", wrap, role.error()));
  }
  return role;
}

// The reads here serve the checks alone. The write is left to assignRole, which reads the role
// again under a lock, since it may have changed or gone in the meantime.
Error Service::AssignRoleByUser(model::DBContext& ctx, const model::User& actor, int64_t groupID, int64_t roleID) {
  if (auto err = p_.Perms->CheckPerm(ctx, actor, perm::kAssignGlobalRole)) return err;
  auto group = p_.Groups->GetUserGroupByID(ctx, groupID);
  if (!group) return group.error();
  if (model::IsLdapGroup(&*group)) {
    return apperror::NewForbiddenError("error.forbidden.assign.global.role.to.ldap.user.group", "");
  }
  // The actor ranks at or above the role he gives and the role the group holds now.
  auto role = store::RolePQStore(*p_.Store).GetGlobalRoleByID(ctx, roleID);
  auto current = store::RolePQStore(*p_.Store).GetGlobalRoleByID(ctx, group->GlobalRoleID);
  // A lookup that failed for another reason than not-found must stop here, or the rank check would
  // run on a rank nobody read. A missing role counts as rank 0: a missing current one doesn't
  // stand in the way, and a missing new one is reported by assignRole.
  if (!current && !Is(current.error(), store::ErrEntryNotFound())) return current.error();
  if (!role && !Is(role.error(), store::ErrEntryNotFound())) return role.error();
  if (auto err = checkRank(ctx, actor, {role ? role->Rank : 0, current ? current->Rank : 0})) return err;
  // Either side counts: giving a group the administrator role and taking it away both need an
  // administrator.
  if ((role && gr::IsAdmin(*role)) || (current && gr::IsAdmin(*current))) {
    if (auto err = checkAdministers(ctx, actor)) return err;
  }
  if (auto err = assignRole(ctx, *group, roleID)) return err;
  ctx.Log()
      .WithFields({{"source user ID", actor.ID},
                   {"source user login", actor.Email},
                   {"ip", ContextText(ctx, "ip")},
                   {"tz", ContextText(ctx, "timezone")},
                   {"affected user group ID", groupID},
                   {"new global role id", roleID}})
      .Info("change user group global role");
  return {};
}

// DeleteRole also moves groups through here, so it takes no actor and checks no rights.
Error Service::assignRole(model::DBContext& ctx, const model::UserGroup& group, int64_t roleID) {
  // Held until the group names it: a deletion of the role under way is waited for and the role
  // found gone, and one that starts later finds the group among those it moves.
  auto role = store::RolePQStore(*p_.Store).GetGlobalRoleForShare(ctx, roleID);
  if (!role) {
    if (Is(role.error(), store::ErrEntryNotFound())) return RoleNotExist(roleID);
    return role.error();
  }
  // A deprecated role stays with the groups that have it but isn't given out again. This holds for
  // DeleteRole's moves too, so the default role must not be deprecated while live groups are to be
  // moved to it.
  if (role->Deprecated) {
    return apperror::NewValidationError("error.global.role.is.deprecated",
                                        fmt::format("global role with name {} is marked as deprecated", role->Name));
  }
  // The context may carry no audit entry, or a null pointer under that key; both are skipped. The
  // details are put in before the group is written, so a failed write has them as well.
  if (const auto* m = ctx.GetContext().ValueAs<std::shared_ptr<model::AuditMessage>>("audit"); m && *m) {
    (*m)->Parameters.Put("roleID", loose::Value(roleID));
    (*m)->Parameters.Put("roleName", loose::Value(role->Name));
    (*m)->Parameters.Put("updatedGroup", loose::Value(group.Name));
  }
  return p_.Groups->AssignGlobalRoleToUserGroup(ctx, group.ID, roleID);
}

Result<std::vector<gr::GlobalRole>> Service::ListRoles(model::DBContext& ctx, const model::User& actor,
                                                       bool hideDeprecated) {
  if (auto err = p_.Perms->CheckUserCanViewUsers(ctx, actor)) return Fail(err);
  return store::RolePQStore(*p_.Store).ListGlobalRoles(ctx, hideDeprecated);
}

Result<gr::GlobalRole> Service::CreateRoleByUser(model::DBContext& ctx, const gr::GlobalRoleParams& params,
                                                 const model::User& actor) {
  if (auto err = p_.Perms->CheckPerm(ctx, actor, perm::kManageGlobalRoles)) return Fail(err);
  auto role = CreateRole(ctx, params);
  if (!role) return Fail(Wrap("failed create global role in db", role.error()));
  return role;
}

// Creates a role without asking who wants it; CreateRoleByUser checks the permission. The name and
// the permissions are validated before the store is asked, so bad input costs no query.
Result<gr::GlobalRole> Service::CreateRole(model::DBContext& ctx, const gr::GlobalRoleParams& params) {
  if (params.Name.empty()) {
    return Fail(apperror::NewValidationError("error.global.role.name.is.empty", "name of global role can't be empty").Err());
  }
  auto perms = params.ConvertRawPermToPermissions();
  if (!perms) return Fail(apperror::NewUnknownGlobalPermValidationError(perms.error()).Err());
  // This look gives the usual case a clear answer but can't stop a creation made at the same
  // moment. The unique constraint does that, and IsNameTaken below turns its refusal into the same
  // error.
  auto exists = p_.Store->CheckIfGlobalRoleWithNameExist(ctx, params.Name);
  if (!exists) return Fail(Errorf("failed to check if role with name exists: {}", exists.error()));
  if (*exists) return Fail(NameTaken(params.Name));
  auto uid = NewUUIDv4();
  if (!uid) return Fail(uid.error());
  gr::GlobalRole role;
  role.UID = std::move(*uid);
  role.Name = params.Name;
  role.Permissions = std::move(*perms);
  if (params.IsLdapRole) role.Type = "ldap";
  if (auto err = store::RolePQStore(*p_.Store).InsertGlobalRole(ctx, role)) {
    if (IsNameTaken(err)) return Fail(NameTaken(role.Name, err));
    return Fail(err);
  }
  return role;
}

Result<std::vector<gr::GlobalRole>> Service::UpdateRoles(model::DBContext& ctx,
                                                         const std::vector<gr::GlobalRoleParams>& params,
                                                         const model::User& actor) {
  if (auto err = p_.Perms->CheckPerm(ctx, actor, perm::kManageGlobalRoles)) return Fail(err);
  // The map keeps pointers into params, which outlives it. An ID that comes twice is read once and
  // its last entry wins: IDs 7, 3, 7 give ids {7, 3}, and byID[7] points at the third entry.
  std::map<int64_t, const gr::GlobalRoleParams*> byID;
  std::vector<int64_t> ids;
  for (const auto& p : params) {
    if (!byID.contains(p.ID)) ids.push_back(p.ID);
    byID[p.ID] = &p;
  }
  auto admin = GetAdminRole(ctx);
  if (!admin) return Fail(admin.error());
  // Held: each role is written whole as it is read here, so a second edit of it at the same time
  // waits, and then reads what this one wrote.
  auto roles = store::RolePQStore(*p_.Store).GetGlobalRolesForUpdate(ctx, ids);
  if (!roles) {
    if (Is(roles.error(), store::ErrEntryNotFound())) {
      return Fail(apperror::NewValidationError("error.global.role.not.exist",
                                               fmt::format("global role with id: {} not found", ids), roles.error())
                      .Err());
    }
    return Fail(Errorf("failed to get role by id with error: {}", roles.error()));
  }
  auto own = GetUserRoleRank(ctx, actor.ID);
  if (!own) return Fail(Errorf("failed get user global role rank: {}", own.error()));
  std::vector<gr::GlobalRole> out;
  // Roles are checked and written in turn, so a refusal at the third comes after the first two
  // were written. Undoing those is up to the transaction the caller runs this in.
  for (const auto& role : *roles) {
    const auto& p = *byID.at(role.ID);
    if (role.Rank > *own) return Fail(apperror::ErrUserHasNotRequiredGlobalPermission().Err());
    if (role.ID == admin->ID) {
      if (auto err = checkAdministers(ctx, actor)) return Fail(err);
    }
    // An LDAP role keeps its name and its deprecated flag, while its permissions may change.
    // Sending the present values back is no change: the name "ops" for a role already named "ops"
    // passes.
    if (gr::IsLdapRole(&role) && ((!p.Name.empty() && p.Name != role.Name) ||
                                  (p.Deprecated && *p.Deprecated != role.Deprecated))) {
      return Fail(apperror::NewForbiddenError("error.forbidden.edit.ldap.global.role", "").Err());
    }
    // Starts from the stored role, so what the request leaves out stays as it was: an empty name,
    // or no Deprecated or Permissions. Permissions that are sent replace the whole set rather than
    // add to it.
    gr::GlobalRole updated = role;
    if (!p.Name.empty()) updated.Name = p.Name;
    if (p.Deprecated) updated.Deprecated = *p.Deprecated;
    if (p.Permissions) {
      auto perms = p.ConvertRawPermToPermissions();
      if (!perms) {
        return Fail(Errorf("failed to get updated global role with error: {}",
                           apperror::NewUnknownGlobalPermValidationError(perms.error())));
      }
      updated.Permissions = std::move(*perms);
    }
    // Runs after the replacement above, and also when the request named no permissions. Without it
    // an update could take from the administrator role the permission needed to repair it.
    if (updated.ID == admin->ID) {
      for (auto keep : kAdminKeeps) updated.Permissions.insert(std::string(keep));
    }
    if (auto err = p_.Store->UpdateGlobalRole(ctx, updated)) {
      if (IsNameTaken(err)) return Fail(NameTaken(updated.Name, err));
      return Fail(Errorf("failed update global role with error: {}", err));
    }
    out.push_back(std::move(updated));
  }
  return out;
}

// On a user's demand only a deprecated role goes: the true handed to DeleteRole asks for that.
// LDAP roles and roles ranked above the actor are refused here, the administrator and default
// roles in DeleteRole.
Error Service::DeleteRoleByUser(model::DBContext& ctx, int64_t roleID, const model::User& actor) {
  if (auto err = p_.Perms->CheckPerm(ctx, actor, perm::kManageGlobalRoles)) return err;
  auto role = roleForChange(ctx, roleID, "can not find global role by ID with error");
  if (!role) return role.error();
  if (gr::IsLdapRole(&*role)) return apperror::NewForbiddenError("error.forbidden.delete.ldap.global.role", "");
  if (auto err = checkRank(ctx, actor, {role->Rank})) return err;
  return DeleteRole(ctx, roleID, true);
}

// The order is fixed: refuse the two protected roles, hold the row, move the groups that name it
// to the default role, then delete it. Both protected roles are found by their UID, so a rename
// doesn't expose them.
Error Service::DeleteRole(model::DBContext& ctx, int64_t roleID, bool onlyDeprecated) {
  auto admin = GetAdminRole(ctx);
  if (!admin) return Errorf("failed to get admin global role: {}", admin.error());
  if (admin->ID == roleID) return apperror::ErrNotAllowedToDeleteAdminGlobalRole();
  auto def = GetDefaultRole(ctx);
  if (!def) return Errorf("failed to get default global role: {}", def.error());
  if (def->ID == roleID) return apperror::ErrNotAllowedToDeleteDefaultGlobalRole();
  // The role's row is held before its groups are listed: a group's write that names the role
  // either came first and its group is among them, or waits and then finds the role gone.
  auto role = roleForChange(ctx, roleID, "failed to get role by id with error", true);
  if (!role) return role.error();
  // Judged on the held row, so another edit can't change the flag between this test and the
  // deletion.
  if (onlyDeprecated && !role->Deprecated) {
    return apperror::NewValidationError("error.global.role.is.not.deprecated",
                                        fmt::format("global role with name {} is not marked as deprecated", role->Name));
  }
  // With this off, live groups aren't moved here; the deleted ones below still are.
  if (p_.MoveGroupsOnDelete) {
    auto groups = p_.Groups->GetUserGroupsByGlobalRoleID(ctx, roleID);
    if (!groups) return Errorf("failed to list user groups by global role id: {}", groups.error());
    for (const auto& g : *groups) {
      if (auto err = assignRole(ctx, g, def->ID)) {
        // A group deleted since the list was read is one of the deleted groups moved below.
        auto live = p_.Store->CheckIfUserGroupWithIdExist(ctx, g.ID);
        // Skips only a group known to be gone. If this query fails too, or the group still exists,
        // the assignment's error is returned and the role stays.
        if (live && !*live) continue;
        return Errorf("failed to assign default global role to user group with ids {}: {}", g.ID, err);
      }
    }
  }
  // Deleted groups are nobody's concern but still name the role; in both layers they take the
  // default role here, or the role could never go once a group of it was deleted.
  if (auto err = p_.Store->MoveDeletedUserGroupsToGlobalRole(ctx, roleID, def->ID)) {
    return Errorf("failed to delete global role: {}", err);
  }
  if (auto err = p_.Store->DeleteGlobalRole(ctx, roleID)) return Errorf("failed to delete global role: {}", err);
  return {};
}

// Checks neither permission nor rank. The role is looked up before the name is tested, so an
// unknown id is what gets reported even when the name is empty too. The administrator role is
// recognised by its ID, whatever its present name.
Error Service::RenameGlobalRole(model::DBContext& ctx, int64_t roleID, const std::string& name) {
  auto admin = GetAdminRole(ctx);
  if (!admin) return Wrap("failed find admin global role", admin.error());
  auto role = roleForChange(ctx, roleID, "failed to get role by id with error");
  if (!role) return role.error();
  if (name.empty()) return NewError("new.global.role.name.is.empty");
  if (role->ID == admin->ID) return NewError("forbidden.rename.admin.global.role");
  return p_.Store->RenameGlobalRole(ctx, roleID, name);
}

Result<std::pair<std::vector<model::brevik::ListRolesItem>, int64_t>> Service::GetRolesForBrevik(
    model::DBContext& ctx, const model::brevik::GetParams& params) {
  auto page = p_.Store->GetAllGlobalRolesForBrevik(ctx, params);
  if (!page) return Fail(Errorf("failed get global roles with error: {}", page.error()));
  std::vector<model::brevik::ListRolesItem> items;
  for (const auto& r : page->first) {
    // The name serves as the ID as well, so renaming a role changes the ID given out here; the
    // numeric one isn't part of the item.
    items.push_back({.ID = r.Name, .Schemas = {std::string(kBrevikRoleSchema)}, .DisplayName = r.Name,
                     .Archive = r.Deprecated});
  }
  return std::make_pair(std::move(items), page->second);
}

// The map is the full new picture, not a patch: a role left out drops to 0, and an ID that no role
// bears is ignored. The roles are checked and changed in memory before the one write, so a refusal
// stores nothing.
Error Service::UpdateGlobalRolesRanks(model::DBContext& ctx, const model::User& actor,
                                      const std::map<int64_t, int64_t>& ranks) {
  if (auto err = p_.Perms->CheckPerm(ctx, actor, perm::kManageGlobalRoles)) return err;
  auto all = GetAllGlobalRoles(ctx);
  if (!all) return all.error();
  auto own = GetUserRoleRank(ctx, actor.ID);
  if (!own) return Errorf("failed get user global role rank: {}", own.error());
  // The administrators rank freely: every role starts unranked, so under the rule below nobody
  // could ever rank one.
  auto admin = IsUserHasRole(ctx, actor.ID, std::string(gr::kAdminRoleUID));
  if (!admin) return Errorf("failed check user global role: {}", admin.error());
  for (auto& role : *all) {
    auto it = ranks.find(role.ID);
    // For an actor of rank 5 who is no administrator, 3 to 5 passes, 3 to 6 is refused for the new
    // rank and 7 to 2 for the present one. 7 to 7 passes as no change, so he has to send roles
    // above him with the rank they have: left out, such a role would go to 0 and the call be
    // refused.
    const int64_t next = it == ranks.end() ? 0 : it->second;
    // Nobody else moves a role above himself, or a role ranked above him.
    if (!*admin && next != role.Rank && (next > *own || role.Rank > *own)) {
      return apperror::ErrUserHasNotRequiredGlobalPermission();
    }
    // Nor the administrator role, whose rank is part of it: lowered, it would let the groups
    // below take it in.
    if (!*admin && next != role.Rank && gr::IsAdmin(role)) return apperror::ErrUserHasNotRequiredGlobalPermission();
    role.Rank = next;
  }
  if (auto err = p_.Store->UpdateGlobalRolesRanks(ctx, *all)) return Errorf("failed update global roles ranks: {}", err);
  return {};
}

}  // namespace zc::services::globalrole
