// User operations of the user service on PostgreSQL: creation, directory imports, updates with
// their audit parameters, blocking, listings.
#include <algorithm>

#include <gmock/gmock.h>

#include "cloud/model/audit.h"
#include "cloud/services/user/passwords.h"
#include "common/crypto/encryption.h"
#include "user_fixture.h"

namespace zc::services::user::testing {
namespace {

// Drives the user service against real tables and then reads the rows back, so the checks cover
// what was stored as well as what was returned. Tests set cfg first, make a service, call it, and
// compare through Load, Int and Key; Plain opens the sealed password so that it can be checked
// against the stored hash. An audit record has to be put into the context before the call that
// fills it in. Methods that return an Error succeed with an empty one, hence the many ASSERT_FALSE
// checks on calls expected to work.
class UsersTest : public UserServiceTest {
 protected:
  model::User Load(int64_t id) { return Users().GetUserByID(Ctx(), id).value(); }
  // The fallback text matches no password the tests expect, so a value that cannot be opened shows
  // up as a failed comparison that names the cause.
  std::string Plain(const std::string& sealed) { return S().Secrets().Open(sealed).value_or("<not sealed>"); }
  // The audit record the request carries.
  std::shared_ptr<model::AuditMessage> Audit() {
    // The context and the caller share one record, so parameters the service adds during a later
    // call can be read here afterwards.
    auto m = model::NewAuditMessage("audit.user.settings.update");
    Ctx().AddValueToContext("audit", std::any(m));
    return m;
  }
  // An empty password asks the service to make one; the creation then returns it beside the user.
  static model::UserCreateInternalParams Params(std::string email, std::string password = "") {
    model::UserCreateInternalParams p;
    p.Email = std::move(email);
    p.Name = "Eve";
    p.Password = std::move(password);
    p.Locale = "de";
    return p;
  }
};

TEST_F(UsersTest, Creation) {
  Case("without a password one of 8 characters is made, and the stored hash takes it", [&] {
    auto svc = NewService();
    auto made = svc->CreateUser(Ctx(), Params("  Eve@Example.ORG "));
    ASSERT_TRUE(made) << made.error().Message();
    auto& [user, password] = *made;
    EXPECT_EQ(password.size(), 8u);
    auto stored = Load(user.ID);
    EXPECT_EQ(stored.Email, "eve@example.org");
    EXPECT_THAT(stored.Password, ::testing::StartsWith("$y$"));
    EXPECT_FALSE(svc->CheckPassword(Ctx(), stored, password));
    EXPECT_EQ(Plain(stored.ZNPassword), password) << "the VMS-side password is kept sealed";
    // The first of the eight slots for former passwords already holds the current one, so a new
    // user's history starts with the password just set.
    EXPECT_TRUE(MatchesFormerPassword(stored.OldPasswords.at(0), password));
    EXPECT_EQ(stored.OldPasswords.size(), 8u);
    EXPECT_EQ(stored.IndicesLimit.value, cfg.App().UserClassifierIndicesLimit);
    // No notification settings were passed in, so this row with 3 days comes from the creation
    // itself.
    EXPECT_EQ(Int(fmt::format("SELECT notify_before_days FROM user_notify WHERE user_id = {}", user.ID)), 3);
  });
  struct Row {
    const char* name;
    model::UserCreateInternalParams params;
    std::string key;
  } rows[] = {
      {"an e-mail of a live user in other letters and with blanks", Params(" ANN@example.org "),
       "error.user.already.exists"},
      {"a password that breaks the character rules", Params("new@example.org", "short"),
       "error.compliance.password.complexity.policies"},
  };
  for (auto& r : rows) {
    Case(r.name, [&] {
      // cfg belongs to the fixture, so these rules still hold in the cases after the loop. The
      // password given in the hidden-passwords case has to satisfy them too: "Pass word 1!" has 12
      // characters with both letter cases, digits and a sign.
      cfg.Auth().EnablePasswordCharRequirements = true;
      cfg.Auth().PasswordUTF8MinLength = 8;
      Sql("UPDATE users SET email = 'ann@example.org' WHERE id = 102");
      // Counts rows with and without a history_time, so a refused creation that left any row
      // behind would be noticed.
      auto before = Int("SELECT count(*) FROM users");
      EXPECT_EQ(Key(NewService()->CreateUser(Ctx(), r.params).error()), r.key);
      EXPECT_EQ(Int("SELECT count(*) FROM users"), before) << "nothing written";
    });
  }
  Case("a phone number of a live user", [&] {
    Sql("UPDATE users SET phone_number = '+100' WHERE id = 102");
    auto p = Params("new@example.org");
    p.PhoneNumber = "+100";
    EXPECT_EQ(Key(NewService()->CreateUser(Ctx(), p).error()), "error.phone.number.already.exist");
  });
  Case("hidden passwords leave the VMS-side password empty", [&] {
    cfg.Auth().HidePasswords = true;
    auto svc = NewService();
    auto made = svc->CreateUser(Ctx(), Params("hid@example.org", "Pass word 1!")).value();
    EXPECT_EQ(Load(made.first.ID).ZNPassword, "");
    // The inner braces are DN, login and name; then come the source id and the index limit.
    // Imports make their own passwords, so they need this check apart from CreateUser.
    auto imported = svc->CreateUsersByLdapParams(Ctx(), {{{"uid=x,o=t", "x", "X"}, 7, 0}}).value();
    EXPECT_EQ(Load(imported.at(0).ID).ZNPassword, "");
  });
}

// A creation or change whose looks ran before another one took the same login or phone number
// and committed: the write is refused as the looks refuse it, not as a failure of the store.
TEST_F(UsersTest, AWriteThatLosesARaceIsRefusedAsADuplicate) {
  auto svc = NewService();
  // Wraps a creation so that a row can run it in whichever context it is given. The parameters are
  // captured by value because the returned function outlives this call's argument.
  auto create = [&](model::UserCreateInternalParams p) {
    return [&svc, p](model::DBContext& c) -> Error {
      auto made = svc->CreateUser(c, p);
      return made ? Error() : made.error();
    };
  };
  // The same wrapping for a change of phone number; the user as read before the change is dropped
  // and just the error is kept.
  auto phone = [&](int64_t user, std::string number) {
    return [&svc, user, number](model::DBContext& c) -> Error {
      model::UserUpdateParams p;
      p.PhoneNumber = number;
      auto changed = svc->UpdateUser(c, user, p);
      return changed ? Error() : changed.error();
    };
  };
  auto withPhone = [](model::UserCreateInternalParams p, std::string number) {
    p.PhoneNumber = std::move(number);
    return p;
  };
  // first runs in a context of its own while the transaction of second is open; key is what second
  // must be refused with.
  struct Row {
    const char* name;
    std::function<Error(model::DBContext&)> first, second;
    std::string key;
  } rows[] = {
      {"a creation of the same login in other letters", create(Params("race@example.org")),
       create(Params(" Race@Example.ORG")), "error.user.already.exists"},
      {"a creation with the same phone number", create(withPhone(Params("race-a@example.org"), "+4915550001")),
       create(withPhone(Params("race-b@example.org"), "+4915550001")), "error.phone.number.already.exist"},
      {"a change to a phone number another user took", phone(103, "+4915550002"), phone(102, "+4915550002"),
       "error.phone.number.already.exist"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto ctx = PlainCtx();
    // Repeatable read keeps one snapshot for the whole transaction. Under read committed each
    // statement would see newly committed rows, so the second write's looks would find the
    // duplicate and the constraint in the store would go untested.
    Error lost = S().DoInTransactionIsolationRepeatableRead(*ctx, [&](model::DBContext& tx) -> Error {
      // The snapshot is taken before the other write commits, so the looks miss it.
      EXPECT_TRUE(Users().GetUserByID(tx, 102));
      // A separate context keeps the first write out of tx. It has to succeed and be committed
      // before the second write starts, or there would be no conflict to lose.
      auto other = PlainCtx();
      EXPECT_FALSE(r.first(*other));
      return r.second(tx);
    });
    EXPECT_EQ(Key(lost), r.key) << lost.Message();
    // The first write was committed, so it is undone by hand before the next row. Notification
    // rows go first, as they are found through the e-mails of users that the second statement
    // deletes.
    for (const char* undo : {"DELETE FROM user_notify WHERE user_id IN (SELECT id FROM users WHERE email LIKE 'race%')",
                             "DELETE FROM users WHERE email LIKE 'race%@example.org'",
                             "UPDATE users SET phone_number = '+200' WHERE id = 103"}) {
      (void)S().GetRunnerDB().Exec(pg::Statement::Dynamic(undo));
    }
  }
}

TEST_F(UsersTest, DirectoryImports) {
  Case("each imported user gets its own unpredictable password", [&] {
    // Differs from the 5 given to the first user, so the checks below can tell an explicit limit
    // from the default.
    cfg.App().UserClassifierIndicesLimit = 3;
    Sql("INSERT INTO ldap_sources (id, source_name, ldap_server_network_name, port, admin_name, search_base_dn, "
        "search_filter, ldap_attr_user_login, ldap_attr_dn, admin_pass_encrypted) "
        "VALUES (7, 's', 'h', 389, 'a', 'b', 'f', 'uid', 'entryDN', 'x')");
    std::vector<model::CreateLdapUserParams> list;
    for (int i = 0; i < 25; ++i) {
      // Only u0 carries a limit of its own; the other 24 pass 0.
      list.push_back({{fmt::format("uid=u{},o=t", i), fmt::format("u{}", i), fmt::format("User {}", i)}, 7, i == 0 ? 5 : 0});
    }
    auto users = NewService()->CreateUsersByLdapParams(Ctx(), list);
    ASSERT_TRUE(users) << users.error().Message();
    ASSERT_EQ(users->size(), 25u);
    auto first = Load(users->at(0).ID), second = Load(users->at(1).ID);
    EXPECT_EQ(first.Email, "u0");
    EXPECT_EQ(first.LdapLogin.value_or(""), "u0");
    EXPECT_EQ(first.LdapDN.value_or(""), "uid=u0,o=t");
    EXPECT_EQ(first.LdapSourceId.value_or(0), 7);
    EXPECT_EQ(first.Name, "User 0");
    EXPECT_EQ(first.Locale, "en");
    EXPECT_TRUE(first.UseLdapAuth.valid && first.UseLdapAuth.value);
    EXPECT_TRUE(first.UserSpecifiedPassword);
    EXPECT_EQ(first.IndicesLimit.value, 5);
    EXPECT_EQ(second.IndicesLimit.value, 3) << "0 takes the configured default";
    // An import records no former password: an empty list and eight empty slots both count as
    // none.
    EXPECT_TRUE(first.OldPasswords.empty() || first.OldPasswords == std::vector<std::string>(8));
    auto p1 = Plain(first.ZNPassword), p2 = Plain(second.ZNPassword);
    EXPECT_EQ(p1.size(), 20u);
    // Identifiers that begin with a timestamp would share their first characters within one
    // import, which would make one user's password a hint to another's.
    EXPECT_NE(p1.substr(0, 6), p2.substr(0, 6)) << "not time-ordered ids made in the same second";
    // Ties the two stored forms together: the password opened from the sealed column must pass
    // against the hash and salt of the same user.
    EXPECT_TRUE(VerifyPassword(first.Password, first.Salt, p1).ok);

    model::GetAllUsersParams page;
    // The import alone left 25 live users, so 20 shows that the default limit really cut the list.
    EXPECT_EQ(NewService()->GetAllUsers(Ctx(), page).value().size(), 20u) << "limit 0 reads 20";
    page.PageLimit = 50000;
    EXPECT_EQ(NewService()->GetAllUsers(Ctx(), page).value().size(),
              static_cast<size_t>(Int("SELECT count(*) FROM users WHERE history_time IS NULL")));
  });
}

TEST_F(UsersTest, LargeDirectoryImportsAreWrittenInSlices) {
  Sql("INSERT INTO ldap_sources (id, source_name, ldap_server_network_name, port, admin_name, search_base_dn, "
      "search_filter, ldap_attr_user_login, ldap_attr_dn, admin_pass_encrypted) "
      "VALUES (7, 's', 'h', 389, 'a', 'b', 'f', 'uid', 'entryDN', 'x')");
  // User i has login "dir-i", so a position in the result or in an error can be traced back to its
  // login.
  auto listOf = [](int n) {
    std::vector<model::CreateLdapUserParams> list;
    for (int i = 0; i < n; ++i) {
      list.push_back({{fmt::format("uid=dir-{},o=t", i), fmt::format("dir-{}", i), "D"}, 7, 0});
    }
    return list;
  };
  Case("600 users: every one stored under its own login, ids in list order", [&] {
    auto users = NewService()->CreateUsersByLdapParams(Ctx(), listOf(600));
    ASSERT_TRUE(users) << users.error().Message();
    ASSERT_EQ(users->size(), 600u);
    // The first and last positions of both slices: without a hand-over, 600 users are written as 0
    // to 499 and 500 to 599. A shift at the border would pair a user with another's login.
    for (size_t i : {size_t{0}, size_t{499}, size_t{500}, size_t{599}}) {
      EXPECT_EQ(Load(users->at(i).ID).LdapLogin.value_or(""), fmt::format("dir-{}", i));
    }
    EXPECT_TRUE(std::ranges::is_sorted(*users, {}, &model::User::ID));
    // As many distinct hashes as users means that no password was used twice, within a slice or
    // across slices.
    EXPECT_EQ(Int("SELECT count(DISTINCT zn_password_hash) FROM users WHERE email LIKE 'dir-%'"), 600);
  });
  Case("each slice is handed on once written, in order; the hand-over's error ends the import", [&] {
    std::vector<std::pair<size_t, int64_t>> seen;  // slice size, users of the slice found stored
    auto svc = NewService();
    auto users = svc->CreateUsersByLdapParams(Ctx(), listOf(1100), [&](std::span<const model::User> slice) -> Error {
      int64_t stored = 0;
      // The id is tested first, so Load is not asked for a user that has none yet. Loading inside
      // the hand-over proves that the slice can already be read at that moment.
      for (const auto& u : slice) stored += u.ID > 0 && Load(u.ID).LdapLogin == u.LdapLogin;
      seen.emplace_back(slice.size(), stored);
      return {};
    });
    ASSERT_TRUE(users) << users.error().Message();
    // With a hand-over the first slice is smaller: 1100 users go out as 100, 500 and 500.
    EXPECT_EQ(seen, (std::vector<std::pair<size_t, int64_t>>{{100, 100}, {500, 500}, {500, 500}}));
    // The next import uses the same logins, which would be refused as duplicates, and its count of
    // 100 must cover its own rows alone.
    Sql("DELETE FROM users WHERE email LIKE 'dir-%'");
    size_t calls = 0;
    auto stopped = svc->CreateUsersByLdapParams(Ctx(), listOf(1100), [&](std::span<const model::User>) -> Error {
      return ++calls == 1 ? NewError("linking failed") : Error{};
    });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().Message(), "linking failed");
    EXPECT_EQ(calls, 1u);
    // The slice whose hand-over failed stays stored; the import ends there without taking it back.
    EXPECT_EQ(Int("SELECT count(*) FROM users WHERE email LIKE 'dir-%'"), 100) << "no slice written after the failure";
  });
  Case("a run's passwords asked ahead serve its imports in turn; what they lack is asked for", [&] {
    auto svc = NewService();
    auto passwords = svc->NewDirectoryPasswords();
    passwords->Ask(300);
    auto first = svc->CreateUsersByLdapParams(Ctx(), listOf(200), {}, passwords.get());
    ASSERT_TRUE(first) << first.error().Message();
    auto more = listOf(350);
    // Dropping the first 200 leaves dir-200 to dir-349: 150 new users whose logins do not meet
    // those of the first import.
    more.erase(more.begin(), more.begin() + 200);
    auto second = svc->CreateUsersByLdapParams(Ctx(), more, {}, passwords.get());
    ASSERT_TRUE(second) << second.error().Message();
    EXPECT_EQ(passwords->Taken(), 350u);
    EXPECT_EQ(passwords->Asked(), 350u) << "the second import asked for the 50 beyond the 100 left";
    // 350 users can give at most 350 distinct hashes and 350 distinct salts, so 700 is reached
    // only when neither repeats.
    EXPECT_EQ(Int("SELECT count(DISTINCT zn_password_hash) + count(DISTINCT salt) FROM users WHERE email LIKE 'dir-%'"), 700);
    // One user from the passwords asked ahead and one from the end of the second import, which
    // needed more than were left.
    for (const auto& u : {first->front(), second->back()}) {
      auto stored = Load(u.ID);
      const std::string plain = Plain(stored.ZNPassword);
      EXPECT_TRUE(VerifyPassword(stored.Password, stored.Salt, plain).ok) << stored.Email;
      EXPECT_EQ(stored.ZNPasswordHash, encryption::EncryptVMSPassword(plain).value()) << "the forms of one password";
    }
  });
  Case("a login taken in the second slice: the error names that slice", [&] {
    // Position 550 lies in the second slice, so the first one is written without trouble and the
    // error has to name 500 to 600.
    Sql("INSERT INTO users (name, password, email, zn_password, locale, create_time) "
        "VALUES ('taken', 'h', 'dir-550', '', 'en', now())");
    auto users = NewService()->CreateUsersByLdapParams(Ctx(), listOf(600));
    ASSERT_FALSE(users);
    // rfind with position 0 tests for a prefix; the store's own text after it is left open.
    EXPECT_EQ(users.error().Message().rfind("failed insert users to store: failed to insert users batch [500:600]: ", 0),
              0u)
        << users.error().Message();
  });
}

TEST_F(UsersTest, UpdatesAndTheirAuditParameters) {
  Case("an administrator's update with the current phone number checks nothing", [&] {
    Sql("UPDATE users SET phone_number = '+1' WHERE id = 102");
    auto audit = Audit();
    model::UserUpdateParams p;
    p.PhoneNumber = "+1";
    p.Name = "Annie";
    // Returns the user as it was before the change, so the new name has to be read back with Load.
    auto before = NewService()->UpdateUser(Ctx(), kAnn, p);
    ASSERT_TRUE(before);
    EXPECT_NE(before->Name, "Annie") << "the user as read before";
    EXPECT_EQ(Load(kAnn).Name, "Annie");
    EXPECT_EQ(audit->Parameters.GetFieldAsString("user"), Load(kAnn).Email);
    // Sending the number the user already has is no change, so no new number is audited.
    EXPECT_EQ(audit->Parameters.GetFieldAsString("newPhoneNumber"), "");
  });
  Case("a new phone number: checked, and both numbers audited even when refused", [&] {
    Sql("UPDATE users SET phone_number = '+1' WHERE id = 102; UPDATE users SET phone_number = '+2' WHERE id = 103");
    auto audit = Audit();
    model::UserUpdateParams p;
    p.PhoneNumber = "+2";
    EXPECT_EQ(Key(NewService()->UpdateUser(Ctx(), kAnn, p).error()), "error.phone.number.already.exist");
    EXPECT_EQ(audit->Parameters.GetFieldAsString("user"), Load(kAnn).Email) << "audited on the way out";
    p.PhoneNumber = "+3";
    ASSERT_TRUE(NewService()->UpdateUser(Ctx(), kAnn, p));
    // Still "+1", as the refused "+2" was not stored.
    EXPECT_EQ(audit->Parameters.GetFieldAsString("oldPhoneNumber"), "+1");
    EXPECT_EQ(audit->Parameters.GetFieldAsString("newPhoneNumber"), "+3");
  });
  Case("an unknown user", [&] {
    EXPECT_EQ(Key(NewService()->UpdateUser(Ctx(), 999999, {}).error()), "error.not.found");
  });
  Case("own settings and notifications", [&] {
    auto audit = Audit();
    model::UserSelfUpdateParams p;
    p.Timezone = "Europe/Berlin";
    p.Locale = "de";
    p.InactiveLogoutTTLMin = 15;
    p.TwoFactorAuth = model::UpdateSelfUpdatePTwoFactorAuth{"123456", true};
    model::UserNotifySettings notify;
    notify.NeedNotify = true;
    notify.NotifyBeforeDays = 9;
    notify.UserID = kBob;  // the caller's own id is used whatever the request says
    p.UserNotify = notify;
    ASSERT_FALSE(NewService()->UpdateUserSelfSettings(Ctx(), Load(kAnn), p));
    auto ann = Load(kAnn);
    EXPECT_EQ(ann.Timezone, "Europe/Berlin");
    EXPECT_EQ(ann.Locale, "de");
    EXPECT_EQ(ann.InactiveLogoutTTLMin.value, 15);
    EXPECT_EQ(Int("SELECT notify_before_days FROM user_notify WHERE user_id = 102"), 9);
    // Bob's id in the request must not create a row for him; the 9 days went to Ann, whose
    // settings were changed.
    EXPECT_EQ(Int("SELECT count(*) FROM user_notify WHERE user_id = 103"), 0);
    for (const char* key : {"timezone", "locale", "inactive_logout_ttl_min", "two_factor_auth_state",
                            "notify_before_days"}) {
      EXPECT_FALSE(audit->Parameters.GetField(key).IsNull()) << key;
    }
    auto off = NewService()->GetUserNotifySettings(Ctx(), kAnn);
    // Two levels: the outer value says that the read worked, the inner one that settings exist.
    ASSERT_TRUE(off && *off);
    model::UserSelfUpdateParams stop;
    // Default-made settings are still a value, unlike an unset UserNotify, and they remove what
    // was stored before.
    stop.UserNotify = model::UserNotifySettings{};
    ASSERT_FALSE(NewService()->UpdateUserSelfSettings(Ctx(), Load(kAnn), stop));
    auto none = NewService()->GetUserNotifySettings(Ctx(), kAnn);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none) << "no settings is no error";
  });
}

TEST_F(UsersTest, BlockingDeletionAndLookups) {
  Case("block and unblock answer for the state they find", [&] {
    auto svc = NewService();
    // The user is loaded afresh for each call, so the argument carries the state that the previous
    // call left.
    ASSERT_FALSE(svc->BlockUser(Ctx(), Load(kAnn)));
    EXPECT_TRUE(Load(kAnn).IsBlocked);
    auto again = svc->BlockUser(Ctx(), Load(kAnn));
    EXPECT_EQ(Key(again), "error.user.already.blocked");
    EXPECT_THAT(zc::As<apperror::ValidationError>(again)->App().Desc, ::testing::EndsWith(" already blocked"));
    ASSERT_FALSE(svc->UnBlockUser(Ctx(), Load(kAnn)));
    EXPECT_EQ(Key(svc->UnBlockUser(Ctx(), Load(kAnn))), "error.user.not.blocked");
  });
  Case("deletion and lookups", [&] {
    auto svc = NewService();
    auto live = Int("SELECT count(*) FROM users WHERE history_time IS NULL");
    // An empty list is accepted and deletes nobody; it must not be taken as a missing filter.
    ASSERT_FALSE(svc->DeleteUsers(Ctx(), {}));
    EXPECT_EQ(Int("SELECT count(*) FROM users WHERE history_time IS NULL"), live);
    ASSERT_FALSE(svc->DeleteUsers(Ctx(), {kBob, kCid}));
    EXPECT_EQ(Int("SELECT count(*) FROM users WHERE history_time IS NULL"), live - 2);
    EXPECT_EQ(Key(svc->GetUserByEmail(Ctx(), "nobody@example.org").error()), "error.user.not.found.by.email");
    auto only = svc->GetUserByIDCustomResp(Ctx(), kAnn, {.Email = true});
    ASSERT_TRUE(only);
    EXPECT_EQ(only->Email, Load(kAnn).Email);
    // Email was the one field asked for, so Name stays empty although Ann's row is the one read.
    EXPECT_EQ(only->Name, "");
  });
  // Blanks are trimmed and letters lowered, and what is then empty becomes "en": " DE " gives
  // "de", while two blanks give "en".
  struct Row {
    const char* in;
    const char* want;
  } locales[] = {{"", "en"}, {"  ", "en"}, {" DE ", "de"}, {"pt-BR", "pt-br"}};
  for (const auto& l : locales) EXPECT_EQ(Service::sanitizeLocale(l.in), l.want) << l.in;
}

}  // namespace
}  // namespace zc::services::user::testing
