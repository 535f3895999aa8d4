/*
 * Checks how built-in administrator accounts are read from settings and created, using an
 * in-memory user store. The creation tests fill the fake, hand it to createUsers with a runner
 * that counts transactions, then read back what the fake recorded. CreateUsersStartupError then
 * decides whether a returned error should stop start-up.
 */
#include "cloud/main/admins.h"

#include <map>

#include <gtest/gtest.h>

#include "cloud/errors/store.h"
#include "cloud/model/appcontext/appcontext.h"

namespace zc::cloud::main {
namespace {

class FakeUsers : public AdminUsers {
 public:
  Error GetUserByEmail(model::DBContext&, std::string_view email) override {
    if (lookup_error) return lookup_error;
    // The not-found error carries a prefix, so createUsers has to recognise it inside a longer
    // error before it creates the account.
    return existing.count(std::string(email)) ? Error() : Errorf("user lookup: {}", store::ErrEntryNotFound());
  }
  Error CheckPasswordPolicies(model::DBContext&, const std::string& password) override {
    // Three characters ("abc") are refused and four ("pass") accepted, which lets the
    // creation-failure test get as far as create_error.
    return password.size() < 4 ? NewError("error.compliance.password.complexity.policies") : Error();
  }
  Error CreateAdminUserByEmail(model::DBContext&, const BuiltInAdmin& admin) override {
    // Failing before anything is recorded keeps created a list of successes only.
    if (create_error) return create_error;
    created.push_back(admin.email);
    // Makes the account visible to later lookups, so a second run over the same fake creates
    // nothing.
    existing[admin.email] = admin.password;
    return Error();
  }
  std::map<std::string, std::string> existing;
  std::vector<std::string> created;
  Error lookup_error, create_error;
};

auto InTx(int& runs) {
  // The counter is captured by reference and must outlive the returned runner.
  return [&runs](const std::function<Error(model::DBContext&)>& fn) {
    runs++;
    auto ctx = appcontext::NewAppContext(Context());
    return fn(*ctx);
  };
}

log::Logger Quiet() { return log::Logger(log::StderrSink(), log::Level::Fatal); }

TEST(BuiltInAdmins, PasswordsComeFromSettingsAndEmptyOnesAreSkipped) {
  std::map<std::string, std::string, std::less<>> env = {{kAdmin1PasswordEnv, "s3cret"}, {kAdmin2PasswordEnv, ""}};
  auto admins = BuiltInAdmins(
      [&](std::string_view k) -> std::optional<std::string> {
        auto it = env.find(k);
        return it == env.end() ? std::nullopt : std::optional(it->second);
      },
      log::Logger(log::StderrSink(), log::Level::Error));
  ASSERT_EQ(admins.size(), 1u);
  EXPECT_EQ(admins[0].email, "Admin1");
  EXPECT_EQ(admins[0].name, "Admin1");
  EXPECT_EQ(admins[0].password, "s3cret");
}

TEST(BuiltInAdmins, MissingAccountsAreCreatedExistingOnesKept) {
  FakeUsers users;
  users.existing["Admin1"] = "old";
  int runs = 0;
  std::vector<BuiltInAdmin> admins = {{"Admin1", "Admin1", "new-1"}, {"Admin2", "Admin2", "new-2"}};
  // An Error converts to true when it holds a failure, so EXPECT_FALSE here means success.
  EXPECT_FALSE(createUsers(users, admins, InTx(runs), Quiet()));
  // Two accounts but one run: both are handled in a single transaction.
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(users.created, std::vector<std::string>{"Admin2"});
  EXPECT_EQ(users.existing["Admin1"], "old");
  // Both present: nothing changes.
  EXPECT_FALSE(createUsers(users, admins, InTx(runs), Quiet()));
  EXPECT_EQ(users.created.size(), 1u);
}

TEST(BuiltInAdmins, LookupAndCreationFailuresEndTheRun) {
  std::vector<BuiltInAdmin> admins = {{"Admin1", "Admin1", "pass"}};
  int runs = 0;
  FakeUsers broken;
  broken.lookup_error = NewError("connection refused");
  EXPECT_EQ(createUsers(broken, admins, InTx(runs), Quiet()), broken.lookup_error);
  // A lookup failure other than not-found must not be taken for a missing account.
  EXPECT_TRUE(broken.created.empty());
  FakeUsers refusing;
  refusing.create_error = NewError("error.confirm.email.user.exists: taken");
  Error err = createUsers(refusing, admins, InTx(runs), Quiet());
  EXPECT_EQ(err, refusing.create_error);
  // A duplicate e-mail does not stop start-up; other failures do, with the cause kept.
  EXPECT_FALSE(CreateUsersStartupError(err));
  Error other = CreateUsersStartupError(broken.lookup_error);
  EXPECT_EQ(other.Message(), "failed create test user: connection refused");
  EXPECT_TRUE(Is(other, broken.lookup_error));
  EXPECT_FALSE(CreateUsersStartupError(Error()));
}

TEST(BuiltInAdmins, APasswordTheRulesRefuseSkipsOnlyThatAccount) {
  FakeUsers users;
  int runs = 0;
  // The first password is one character short, yet the run reports success and goes on to Admin2.
  std::vector<BuiltInAdmin> admins = {{"Admin1", "Admin1", "abc"}, {"Admin2", "Admin2", "long-enough"}};
  EXPECT_FALSE(createUsers(users, admins, InTx(runs), Quiet()));
  EXPECT_EQ(users.created, std::vector<std::string>{"Admin2"});
}

}  // namespace
}  // namespace zc::cloud::main
