// The two built-in administrator accounts, made at start when they are missing, and the first
// user groups of an installation that they are made in. Their passwords are deployment settings;
// an account whose setting is empty, or whose password the password rules in force refuse, is
// not made (start-up warns and goes on).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/config/config.h"
#include "cloud/model/appcontext/dbcontext.h"
#include "common/error.h"
#include "common/log.h"

namespace zc::store {
class Store;
}
namespace zc::services::user {
class Service;
}
namespace zc::queue {
class Queue;
}

namespace zc::cloud::main {

inline constexpr const char* kAdmin1PasswordEnv = "ZARNEXCLOUD_ADMIN1_PASSWORD";
inline constexpr const char* kAdmin2PasswordEnv = "ZARNEXCLOUD_ADMIN2_PASSWORD";

struct BuiltInAdmin {
  std::string email;
  std::string name;
  std::string password;
};

// "Admin1" and "Admin2" with the passwords found by lookup; an empty or missing password drops
// that account with the warning "built-in administrator is not created: its password setting is
// empty" (field "setting").
std::vector<BuiltInAdmin> BuiltInAdmins(const std::function<std::optional<std::string>(std::string_view)>& lookup,
                                        const log::Logger& log);

// What the accounts need of the user services.
class AdminUsers {
 public:
  virtual ~AdminUsers() = default;
  // nil when the user exists; the store's ErrEntryNotFound (possibly wrapped) when it does not.
  virtual Error GetUserByEmail(model::DBContext& ctx, std::string_view email) = 0;
  // nil when the password rules in force let an account have the password.
  virtual Error CheckPasswordPolicies(model::DBContext& ctx, const std::string& password) = 0;
  virtual Error CreateAdminUserByEmail(model::DBContext& ctx, const BuiltInAdmin& admin) = 0;
  // Holds, until the transaction ends, another start on the same database that would make the
  // accounts at the same moment: it then finds them made.
  virtual Error LockBuiltInAdmins(model::DBContext&) { return Error(); }
  // Announces again, after the commit, the accounts made by an earlier start whose announcement
  // the queue server never took (that process ended first).
  virtual Error AnnounceUnannounced(model::DBContext&) { return Error(); }
};

// Runs in one transaction (`in_tx` runs its function inside one): the accounts still to announce
// are announced again first; then, one start at a time (LockBuiltInAdmins), for each account, a
// missing user is created; an existing one
// is left unchanged; any other lookup error, or a creation
// error, ends the transaction with that error. A missing account whose password the rules refuse
// is skipped with the warning "built-in administrator is not created: its password does not meet
// the password rules" (fields "email", "error").
Error createUsers(AdminUsers& users, const std::vector<BuiltInAdmin>& admins,
                  const std::function<Error(const std::function<Error(model::DBContext&)>&)>& in_tx,
                  const log::Logger& log);

// The start-up task's view of a createUsers failure: nil for none and for the duplicate-e-mail
// error ("error.confirm.email.user.exists"), else "failed create test user: <cause>".
Error CreateUsersStartupError(const Error& err);

// The accounts over the store and the user service. CreateAdminUserByEmail puts the user in the
// first live group of the administrator global role ("no user group carries the administrator
// global role" when there is none), gives it its node under the root of the user tree, stores
// its notification settings (3 days) and, after the commit, announces it on the queue (when
// there is one) on "reroz.user.create". The account is noted as still to announce in its
// transaction, and the note goes once the queue server has taken the announcement: an account
// whose announcement was only kept in memory, or not yet sent, when the process ended is
// announced at the next start.
std::unique_ptr<AdminUsers> NewAdminUsers(std::shared_ptr<store::Store> db,
                                          std::shared_ptr<services::user::Service> users,
                                          std::shared_ptr<queue::Queue> queue, const config::Config& cfg,
                                          log::Logger log);

// The first user groups of an installation: when the store holds no user group at all (deleted
// ones included), one group per global role, named like the role and carrying it, the default
// role's group marked default; the users' legacy roles become memberships and the legacy column
// goes. Runs in the caller's transaction; "failed to check existing user groups: %w", "failed to
// get default global role: %w", "failed to get global roles: %w", "failed insert users groups:
// %w", "failed to migrate global role id to user group id: %w", "failed to remove global_role_id
// from users: %w".
Error MigrateUserGroupsIfNeeded(store::Store& db, model::DBContext& ctx);

}  // namespace zc::cloud::main
