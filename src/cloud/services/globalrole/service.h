// Global roles: the named sets of global permissions that user groups carry. The service answers
// the lookups other services need (a user's roles and rank, the built-in roles, the role of a
// group) and manages roles for administrators: giving a role to a group, listing, creating,
// updating, ranking, deleting and renaming roles, and the role list of the SCIM endpoint. One code
// serves both service layers; the older one moves a deleted role's groups to the default role
// itself (MoveGroupsOnDelete), the newer one leaves that to its callers.
//
// Ranks: 0 is unranked, a larger rank ranks higher; a user's rank is the highest among the roles
// of his live groups. An actor never gives, changes, ranks or deletes a role ranked above him, and
// never changes the role of a group whose current role ranks above him; such a request is refused
// with the shared forbidden error that never says what was missing. Only the administrators rank
// roles above their own rank (all roles start unranked).
//
// Every operation runs on the transaction the request context carries; none opens its own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cloud/model/appcontext/dbcontext.h"
#include "cloud/model/globalroles/permissions.h"
#include "cloud/model/globalroles/records.h"
#include "cloud/model/integrations/brevik.h"
#include "cloud/model/integrations/brevik_scim.h"
#include "cloud/model/user.h"
#include "cloud/services/rolescheme/scheme.h"
#include "common/error.h"
#include "common/log.h"

namespace zc::store {
class Store;
}
namespace zc::services::globalperms {
class Service;
}

namespace zc::services::globalrole {

namespace gr = model::globalroles;

// The empty role's fixed UID: the role without permissions, made when first asked for.
inline constexpr std::string_view kEmptyRoleUID = "0e3f9a52-7c1d-4b8e-9f26-5a4d8c3b2e17";
inline constexpr std::string_view kEmptyRoleName = "reroz-empty";
// The schema of the SCIM role list.
inline constexpr std::string_view kBrevikRoleSchema = "urn:brevik:pelgar:1.0:Roles";

// What the service needs of user groups.
class Groups {
 public:
  virtual ~Groups() = default;
  // The live group; an error of the not-found kind when there is none.
  virtual Result<model::UserGroup> GetUserGroupByID(model::DBContext& ctx, int64_t groupID) = 0;
  // Writes the role of the live group and nothing else of it; an error of the not-found kind when
  // the group is gone.
  virtual Error AssignGlobalRoleToUserGroup(model::DBContext& ctx, int64_t groupID, int64_t roleID) = 0;
  // The live groups that carry the role.
  virtual Result<std::vector<model::UserGroup>> GetUserGroupsByGlobalRoleID(model::DBContext& ctx, int64_t roleID) = 0;
};

// The groups as the store keeps them.
std::shared_ptr<Groups> NewStoreGroups(std::shared_ptr<store::Store> db);

class Service {
 public:
  struct Params {
    std::shared_ptr<store::Store> Store;
    std::shared_ptr<globalperms::Service> Perms;
    std::shared_ptr<globalrole::Groups> Groups;  // null: the store's groups
    // The older layer's deletion: the role's groups get the default role first.
    bool MoveGroupsOnDelete = true;
    // The built-in roles of the configured role scheme, written at start-up; "local" when the
    // installation writes them at every start.
    std::vector<services::rolescheme::BuiltInGlobalRole> BuiltInRoles;
    std::string AppType;
  };
  // "params validate error: store is required" / "... perms is required".
  static Result<std::shared_ptr<Service>> New(Params params);

  // Writes the built-in roles (names and permissions, by UID; rank, deprecated flag and type stay)
  // when the application type is "local" or no user row exists at all. A role without a permission
  // set, or a stored role outside the set that bears one of its names, is refused before anything
  // is written (rolescheme::PlanGlobalWrite).
  Error MigrateRoleSchemeIfNeeded(model::DBContext& ctx);

  // ---- lookups ---------------------------------------------------------------------------------

  // A store error, not found included, as "failed get global role with error: %w".
  Result<gr::GlobalRole> GetRoleByID(model::DBContext& ctx, int64_t id);
  Result<gr::GlobalRole> GetRoleByName(model::DBContext& ctx, const std::string& name);
  Result<gr::GlobalRole> GetDefaultRole(model::DBContext& ctx);
  Result<gr::GlobalRole> GetAdminRole(model::DBContext& ctx);
  // The role of the group when it is not deprecated.
  Result<gr::GlobalRole> GetActiveGlobalRoleByUserGroupID(model::DBContext& ctx, int64_t groupID);
  // One entry per live group of the user.
  Result<std::vector<gr::GlobalRole>> GetUserRoles(model::DBContext& ctx, int64_t userID);
  Result<bool> IsUserHasRole(model::DBContext& ctx, int64_t userID, const std::string& uid);
  // The highest rank among the roles of the user's live groups; 0 without any.
  Result<int64_t> GetUserRoleRank(model::DBContext& ctx, int64_t userID);
  // There is no tech-support global role: none, not found, no error.
  std::pair<std::optional<gr::GlobalRole>, bool> GetTechSupportRole(model::DBContext& ctx);
  Result<gr::GlobalRole> GetOrCreateEmptyRole(model::DBContext& ctx);
  Result<std::vector<gr::GlobalRole>> GetAllGlobalRoles(model::DBContext& ctx);
  Error RemoveGlobalRoleIDFromUsers(model::DBContext& ctx);

  // ---- management ------------------------------------------------------------------------------

  // Needs "assignGlobalRole" and a rank at or above both the role's and the group's current role's.
  Error AssignRoleByUser(model::DBContext& ctx, const model::User& actor, int64_t groupID, int64_t roleID);
  // Needs "editUsers", "viewUsers" or "assignGlobalRole": the roles by id, at most 1000.
  Result<std::vector<gr::GlobalRole>> ListRoles(model::DBContext& ctx, const model::User& actor, bool hideDeprecated);
  // Needs "manageGlobalRoles".
  Result<gr::GlobalRole> CreateRoleByUser(model::DBContext& ctx, const gr::GlobalRoleParams& params,
                                          const model::User& actor);
  Result<gr::GlobalRole> CreateRole(model::DBContext& ctx, const gr::GlobalRoleParams& params);
  // Needs "manageGlobalRoles"; the roles as written, in the order processed.
  Result<std::vector<gr::GlobalRole>> UpdateRoles(model::DBContext& ctx, const std::vector<gr::GlobalRoleParams>& params,
                                                  const model::User& actor);
  // Needs "manageGlobalRoles"; only a deprecated role.
  Error DeleteRoleByUser(model::DBContext& ctx, int64_t roleID, const model::User& actor);
  Error DeleteRole(model::DBContext& ctx, int64_t roleID, bool onlyDeprecated);
  Error RenameGlobalRole(model::DBContext& ctx, int64_t roleID, const std::string& name);
  // The page at StartIndex (from 1) of at most Count roles, and the count of all roles.
  Result<std::pair<std::vector<model::brevik::ListRolesItem>, int64_t>> GetRolesForBrevik(
      model::DBContext& ctx, const model::brevik::GetParams& params);
  // Needs "manageGlobalRoles": every role gets the rank the map gives it, 0 where it gives none.
  // An actor without the administrators' role moves no role above his rank nor one ranked above
  // him.
  Error UpdateGlobalRolesRanks(model::DBContext& ctx, const model::User& actor, const std::map<int64_t, int64_t>& ranks);

 private:
  explicit Service(Params p) : p_(std::move(p)) {}
  Result<gr::GlobalRole> lookup(model::DBContext& ctx, Result<gr::GlobalRole> found);
  // The role by id: "error.global.role.not.exist" when there is none; other errors wrapped. hold:
  // its row is held to the end of the transaction against every other writer.
  Result<gr::GlobalRole> roleForChange(model::DBContext& ctx, int64_t id, std::string_view wrap, bool hold = false);
  Error assignRole(model::DBContext& ctx, const model::UserGroup& group, int64_t roleID);
  // The shared refusal unless the actor's rank is at least every rank given.
  Error checkRank(model::DBContext& ctx, const model::User& actor, std::initializer_list<int64_t> ranks);
  // The actor holds the built-in administrator role (giving, taking or changing it needs it).
  Error checkAdministers(model::DBContext& ctx, const model::User& actor);

  Params p_;
};

}  // namespace zc::services::globalrole
