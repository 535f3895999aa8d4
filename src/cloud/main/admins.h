// The two built-in administrator accounts, made at start when they are missing. Their passwords
// are deployment settings; an account whose setting is empty is not made (start-up warns).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/log.h"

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

// What the accounts need of the user service.
class AdminUsers {
 public:
  virtual ~AdminUsers() = default;
  // nil when the user exists; the store's ErrEntryNotFound (possibly wrapped) when it does not.
  virtual Error GetUserByEmail(std::string_view email) = 0;
  virtual Error CreateAdminUserByEmail(const BuiltInAdmin& admin) = 0;
};

// Runs in one transaction (`in_tx` runs its function inside one): for each account, a missing
// user is created; an existing one is left unchanged; any other lookup error, or a creation
// error, ends the transaction with that error.
Error createUsers(AdminUsers& users, const std::vector<BuiltInAdmin>& admins,
                  const std::function<Error(const std::function<Error()>&)>& in_tx);

// The start-up task's view of a createUsers failure: nil for none and for the duplicate-e-mail
// error ("error.confirm.email.user.exists"), else "failed create test user: <cause>".
Error CreateUsersStartupError(const Error& err);

}  // namespace zc::cloud::main
