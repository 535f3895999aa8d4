#include "cloud/main/admins.h"

#include "cloud/store/postgres/errors.h"

namespace zc::cloud::main {

std::vector<BuiltInAdmin> BuiltInAdmins(const std::function<std::optional<std::string>(std::string_view)>& lookup,
                                        const log::Logger& log) {
  std::vector<BuiltInAdmin> out;
  const std::pair<const char*, const char*> accounts[] = {{"Admin1", kAdmin1PasswordEnv}, {"Admin2", kAdmin2PasswordEnv}};
  for (const auto& [name, setting] : accounts) {
    std::string password = lookup(setting).value_or("");
    if (password.empty()) {
      log.WithField("setting", std::string(setting))
          .Warn("built-in administrator is not created: its password setting is empty");
      continue;
    }
    out.push_back(BuiltInAdmin{name, name, std::move(password)});
  }
  return out;
}

Error createUsers(AdminUsers& users, const std::vector<BuiltInAdmin>& admins,
                  const std::function<Error(const std::function<Error()>&)>& in_tx) {
  return in_tx([&]() -> Error {
    for (const auto& admin : admins) {
      Error err = users.GetUserByEmail(admin.email);
      if (!err) continue;
      if (!Is(err, store::ErrEntryNotFound())) return err;
      if (auto created = users.CreateAdminUserByEmail(admin); created) return created;
    }
    return Error();
  });
}

Error CreateUsersStartupError(const Error& err) {
  if (!err || err.Message().find("error.confirm.email.user.exists") != std::string::npos) return Error();
  return Errorf("failed create test user: {}", err);
}

}  // namespace zc::cloud::main
