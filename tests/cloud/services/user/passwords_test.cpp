// Login hashes, the password rules, password changes, the security job and initial passwords.

#include <gmock/gmock.h>

#include "support/system.h"

#include "cloud/errors/apperror.h"
#include "cloud/services/user/passwords.h"
#include "cloud/util/passwordgenerator/passwordgenerator.h"
#include "common/crypto/encryption.h"
#include "user_fixture.h"

namespace zc::services::user::testing {
namespace {


TEST(PasswordHashes, SlowFormCheckedByPythonAndTheEarlierFormByAGoldenVector) {
  auto h = HashPassword("pa ss");
  ASSERT_TRUE(h);
  EXPECT_THAT(*h, ::testing::StartsWith("$y$"));
  EXPECT_NE(*h, HashPassword("pa ss").value()) << "each hash has its own salt";
  std::string py = "/usr/bin/python3 -W ignore -c 'import crypt,sys; print(crypt.crypt(sys.argv[1], sys.argv[2]) == "
                   "sys.argv[2])' 'pa ss' '" + *h + "'";
  EXPECT_EQ(zc::testing::RunShell(py).out, "True\n");
  EXPECT_TRUE(VerifyPassword(*h, "", "pa ss").ok);
  EXPECT_FALSE(VerifyPassword(*h, "", "pa ss").legacy);
  EXPECT_FALSE(VerifyPassword(*h, "", "pa  ss").ok);
  EXPECT_FALSE(VerifyPassword(*h, "", "Pa ss").ok);

  // SHA-512 over the salt followed by the password, lower-case hex (Python's hashlib).
  const std::string golden =
      "6b0ae0fb23ef2f9a3411e5636417f9a3596a3c2a99485d549008d6899d9cc67af75c81ac11d94aa20bd0bf7941a5982adc25925c4b9bd04da1a64d03ed62f6ac";
  EXPECT_EQ(hashPasswordWithSalt("pa ss", "NaCl"), golden);
  auto legacy = VerifyPassword(golden, "NaCl", "pa ss");
  EXPECT_TRUE(legacy.ok);
  EXPECT_TRUE(legacy.legacy);
  EXPECT_FALSE(VerifyPassword(hashPasswordWithSalt("NaCl", "pa ss"), "NaCl", "pa ss").ok) << "password then salt";
  EXPECT_FALSE(VerifyPassword(golden, "NaCl", " pa ss").ok) << "a leading space is part of the password";
  EXPECT_FALSE(VerifyPassword("", "", "").ok) << "an empty stored hash never matches";
  EXPECT_FALSE(VerifyPassword("$y$broken", "", "x").ok);
  EXPECT_TRUE(MatchesFormerPassword(hashPasswordUnsalted("old"), "old")) << "earlier former-password entries";
  EXPECT_TRUE(MatchesFormerPassword(HashPassword("old").value(), "old"));
  EXPECT_FALSE(MatchesFormerPassword("", ""));
}

TEST(PasswordRules, CharacterClassesAndLength) {
  struct Row {
    const char* password;
    bool want;
  } rows[] = {
      {"Ab1!xyzq", true},             // eight: each class once
      {"Ab1!xyz", false},             // seven
      {"ABCDEFGH1234!", false},       // no lower-case letter
      {"\xCE\x94\xCE\xB4" "1!aaaa", true},  // Greek capital and small delta
      {"\xC7\x85" "b1!cdef", true},   // U+01C5, title case, counts as upper
      {"Ab1_cdef", true},             // low line is punctuation
      {"Ab1 cdef", false},            // a space is no class
      {"Ab1 cde!", true},             // ... but counts for the length
      {"Ab1$cdef", true},             // a symbol (Sc)
      {"Ab12cdef", false},            // no special
      {"\xE4\xB8\xAD" "b1!cdefA", true},  // a letter of no case counts for the length only
  };
  for (const auto& r : rows) EXPECT_EQ(matchPasswordCharRequirements(r.password, 8), r.want) << r.password;
}

TEST(PasswordGenerator, LengthsAndClasses) {
  auto short_ = passwordgenerator::NewPassword(3);
  ASSERT_FALSE(short_);
  EXPECT_EQ(short_.error().Message(), "too short password length");
  for (size_t len : {4u, 8u, 32u}) {
    for (int i = 0; i < 50; ++i) {
      auto p = passwordgenerator::NewPassword(len);
      ASSERT_TRUE(p);
      ASSERT_EQ(p->size(), len);
      EXPECT_TRUE(matchPasswordCharRequirements(*p, static_cast<int64_t>(len))) << *p;
      for (char c : *p) EXPECT_TRUE(c > 0x20 && c < 0x7f) << *p;
    }
  }
}

class PasswordsTest : public UserServiceTest {
 protected:
  void SetLegacy(int64_t id, const std::string& password) {
    Sql("UPDATE users SET salt = 'NaCl', password = '" + hashPasswordWithSalt(password, "NaCl") +
        "' WHERE id = " + std::to_string(id));
  }
  model::User Load(int64_t id) { return Users().GetUserByID(Ctx(), id).value(); }
};

TEST_F(PasswordsTest, LoginRewritesTheEarlierFormOnce) {
  Case("an earlier hash verifies, is rewritten, and the new one verifies", [&] {
    auto svc = NewService();
    SetLegacy(kAnn, "secret one");
    auto wrong = svc->CheckPassword(Ctx(), Load(kAnn), "secret two");
    EXPECT_EQ(Key(wrong), "error.wrong.password");
    EXPECT_EQ(Text("SELECT salt FROM users WHERE id = 102"), "NaCl") << "a failed login rewrites nothing";
    ASSERT_FALSE(svc->CheckPassword(Ctx(), Load(kAnn), "secret one"));
    auto after = Load(kAnn);
    EXPECT_THAT(after.Password, ::testing::StartsWith("$y$"));
    EXPECT_EQ(after.Salt, "");
    EXPECT_FALSE(svc->CheckPassword(Ctx(), after, "secret one"));
    EXPECT_EQ(Key(svc->CheckPassword(Ctx(), after, "secret one ")), "error.wrong.password");
  });
  Case("the rewrite yields to a password changed meanwhile", [&] {
    auto svc = NewService();
    SetLegacy(kAnn, "secret one");
    auto stale = Load(kAnn);
    ASSERT_TRUE(svc->ChangePassword(Ctx(), kAnn, "Brand new 1!", ""));
    auto current = Load(kAnn).Password;
    ASSERT_FALSE(svc->CheckPassword(Ctx(), stale, "secret one"));
    EXPECT_EQ(Load(kAnn).Password, current);
  });
}

TEST_F(PasswordsTest, ChangeAndItsRules) {
  Case("a change keeps slow hashes, the VMS hash, the sealed plain password and the time", [&] {
    auto svc = NewService();
    SetLegacy(kAnn, "old one");
    auto wrongOld = svc->ChangePassword(Ctx(), kAnn, "new one", "not the old one");
    EXPECT_EQ(Key(wrongOld.error()), "error.wrong.old.password");
    EXPECT_EQ(Text("SELECT salt FROM users WHERE id = 102"), "NaCl") << "nothing written";
    auto changed = svc->ChangePassword(Ctx(), kAnn, "new one", "old one");
    ASSERT_TRUE(changed) << changed.error().Message();
    EXPECT_TRUE(changed->UserSpecifiedPassword);
    EXPECT_EQ(changed->ZNChangeTime, Now());
    EXPECT_THAT(changed->Password, ::testing::StartsWith("$y$"));
    ASSERT_FALSE(changed->OldPasswords.empty());
    EXPECT_THAT(changed->OldPasswords[0], ::testing::StartsWith("$y$"));
    EXPECT_NE(changed->OldPasswords[0], changed->Password) << "former entries have their own salt";
    EXPECT_EQ(changed->ZNPasswordHash, encryption::EncryptVMSPassword("new one").value());
    EXPECT_NE(Text("SELECT zn_password FROM users WHERE id = 102"), "new one") << "never in the clear";
    EXPECT_FALSE(svc->CheckPassword(Ctx(), *changed, "new one"));
    EXPECT_TRUE(svc->ChangePassword(Ctx(), kAnn, "third", "")) << "an empty old password skips the check";
    cfg.Auth().HidePasswords = true;
    ASSERT_TRUE(svc->ChangePassword(Ctx(), kAnn, "fourth", ""));
    EXPECT_EQ(Text("SELECT zn_password FROM users WHERE id = 102"), "");
  });
  Case("LDAP users and missing users", [&] {
    auto svc = NewService();
    Sql("UPDATE users SET ldap_source_id = 1, ldap_login = 'ann' WHERE id = 102");
    EXPECT_EQ(Key(svc->ChangePassword(Ctx(), kAnn, "x", "").error()), "error.can.not.change.ldap.password");
    EXPECT_EQ(Key(svc->ChangePassword(Ctx(), 999999, "x", "").error()), "error.not.found");
  });
  Case("the used-passwords rule covers the current password and the seven before it", [&] {
    cfg.Auth().EnableUsedPasswordsCheck = true;
    auto svc = NewService();
    for (int i = 0; i < 9; ++i) ASSERT_TRUE(svc->ChangePassword(Ctx(), kAnn, "pw-" + std::to_string(i), ""));
    auto again = svc->ChangePassword(Ctx(), kAnn, "pw-8", "");
    EXPECT_EQ(Key(again.error()), "error.password.was.used");
    EXPECT_EQ(Key(svc->ChangePassword(Ctx(), kAnn, "pw-1", "").error()), "error.password.was.used");
    EXPECT_TRUE(svc->ChangePassword(Ctx(), kAnn, "pw-0", "")) << "eight changes back is free again";
    Sql("UPDATE users SET old_passwords = ARRAY['" + hashPasswordUnsalted("legacy") + "'] WHERE id = 102");
    EXPECT_EQ(Key(svc->ChangePassword(Ctx(), kAnn, "legacy", "").error()), "error.password.was.used");
  });
  Case("an empty new password is refused under every setting, and nothing is written", [&] {
    auto svc = NewService();
    ASSERT_TRUE(svc->ChangePassword(Ctx(), kAnn, "Before 1!", ""));
    const std::string stored = Text("SELECT password FROM users WHERE id = 102");
    for (bool rules : {false, true}) {
      cfg.Auth().EnablePasswordCharRequirements = rules;
      auto changed = svc->ChangePassword(Ctx(), kAnn, "", "");
      ASSERT_FALSE(changed);
      EXPECT_EQ(Key(changed.error()), "error.compliance.password.complexity.policies");
      EXPECT_EQ(Key(svc->CheckPasswordPolicies(Ctx(), nullptr, "")), "error.compliance.password.complexity.policies");
    }
    EXPECT_EQ(Text("SELECT password FROM users WHERE id = 102"), stored);
    EXPECT_FALSE(svc->CheckPassword(Ctx(), Load(kAnn), "Before 1!"));
    cfg.Auth().EnablePasswordCharRequirements = false;
  });
  Case("the complexity rule names the minimum length", [&] {
    cfg.Auth().EnablePasswordCharRequirements = true;
    cfg.Auth().PasswordUTF8MinLength = 8;
    auto svc = NewService();
    auto err = svc->CheckPasswordPolicies(Ctx(), nullptr, "short");
    auto v = zc::As<apperror::ValidationError>(err);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->App().Key, "error.compliance.password.complexity.policies");
    EXPECT_EQ(v->App().Values->at("minPasswordLength"), "8");
    EXPECT_FALSE(svc->CheckPasswordPolicies(Ctx(), nullptr, "Ab1!xyzq"));
  });
  Case("a password longer than the users row keeps is refused under every setting, and changes nothing", [&] {
    std::string wide;  // 43 three-byte letters: 129 bytes, 43 characters
    for (int i = 0; i < 43; ++i) wide += "\xe2\x82\xac";
    for (bool hidden : {false, true}) {
      cfg.Auth().HidePasswords = hidden;
      auto svc = NewService();
      const std::string longest = "Ab1!" + std::string(kMaxNewPasswordBytes - 4, hidden ? 'h' : 'x');
      struct Row {
        std::string password;
        bool accepted;
      } rows[] = {{longest, true}, {longest + "y", false}, {wide, false}, {std::string(1000, 'z'), false}};
      for (const auto& row : rows) {
        const auto before = Text("SELECT password || zn_password FROM users WHERE id = 102");
        auto changed = svc->ChangePassword(Ctx(), kAnn, row.password, "");
        auto policy = svc->CheckPasswordPolicies(Ctx(), nullptr, row.password);
        EXPECT_EQ(bool(changed), row.accepted) << row.password.size() << (changed ? "" : changed.error().Message());
        EXPECT_EQ(!policy, row.accepted) << row.password.size();
        if (row.accepted) {
          EXPECT_FALSE(svc->CheckPassword(Ctx(), *changed, row.password));
          continue;
        }
        auto v = zc::As<apperror::ValidationError>(policy);
        ASSERT_TRUE(v) << policy.Message();
        EXPECT_EQ(v->App().Key, "error.compliance.password.complexity.policies");
        EXPECT_EQ(v->App().Values->at("maxPasswordBytes"), "128");
        EXPECT_EQ(Key(changed.error()), "error.compliance.password.complexity.policies");
        EXPECT_EQ(Text("SELECT password || zn_password FROM users WHERE id = 102"), before);
      }
    }
  });
}

TEST_F(PasswordsTest, SecurityJobFollowsItsSwitches) {
  Case("force change and the inactivity block act only when switched on", [&] {
    auto svc = NewService();
    Sql("UPDATE users SET user_specified_password = true, zn_change_time = now() - interval '46 days', "
        "is_blocked = false, last_activity_time = now() - interval '100 days' WHERE id = 102");
    svc->UpdateSecurityPolices(Ctx());
    EXPECT_EQ(Text("SELECT user_specified_password::text || is_blocked::text FROM users WHERE id = 102"), "truefalse");
    cfg.Auth().EnableForcePasswordChange = true;
    cfg.Auth().ForcePasswordChangeInterval = 45;
    cfg.Auth().BlockInActiveUser = true;
    cfg.Auth().BlockInActiveUserAfterDays = 90;
    svc->UpdateSecurityPolices(Ctx());
    EXPECT_EQ(Text("SELECT user_specified_password::text || is_blocked::text FROM users WHERE id = 102"), "falsetrue");
  });
}

// Two password changes of one account at once, the second one's look at the stored password made
// while the first has written but not committed: the second is judged by what the first left, as
// it would be one after the other. With the same old password it is refused as a wrong old
// password and the first one's password stays; with the password the first set, or without an old
// password (an administrator's, a recovery), it passes and its password is the one that works.
TEST_F(PasswordsTest, ChangesAtOnceAreJudgedOneAfterTheOther) {
  auto svc = NewService();
  auto db = pg::Runner(*World::Get().base->DBPool(), Context());
  const std::string kept = "(SELECT password, salt, zn_password, zn_password_hash, old_passwords, "
                           "user_specified_password, zn_change_time FROM users WHERE id = 104)";
  auto saved = db.Get<std::string>(pg::Statement::Dynamic("SELECT row_to_json(k)::text FROM " + kept + " k"));
  ASSERT_TRUE(saved) << saved.error().Message();
  std::string quoted;
  for (char c : *saved) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  const std::string restore =
      "UPDATE users u SET password = s.password, salt = s.salt, zn_password = s.zn_password, "
      "zn_password_hash = s.zn_password_hash, old_passwords = s.old_passwords, "
      "user_specified_password = s.user_specified_password, zn_change_time = s.zn_change_time "
      "FROM json_populate_record(NULL::users, '" + quoted + "'::json) s WHERE u.id = 104";
  auto change = [&](std::string newPassword, std::string oldPassword) {
    return [&svc, newPassword, oldPassword](model::DBContext& c) -> Error {
      auto changed = svc->ChangePassword(c, kCid, newPassword, oldPassword);
      return changed ? Error() : changed.error();
    };
  };
  struct Row {
    const char* what;
    std::string secondOld;
    std::string key;  // the second change's refusal, "" when it passes
  } rows[] = {
      {"the same old password", "Same old 1!", "error.wrong.old.password"},
      {"the password the first change set", "First new 1!", ""},
      {"no old password", "", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_FALSE(db.ExecScript("UPDATE users SET salt = '', password = '" + HashPassword("Same old 1!").value() +
                               "' WHERE id = 104"));
    auto raced = WriteWhileAnotherWrites(change("First new 1!", "Same old 1!"), change("Second new 1!", r.secondOld));
    EXPECT_TRUE(raced.met) << "the second change did not wait for the first";
    EXPECT_EQ(Key(raced.second), r.key) << raced.second.Message();
    auto plain = PlainCtx();
    auto stored = Users().GetUserByID(*plain, kCid);
    ASSERT_TRUE(stored) << stored.error().Message();
    const std::string works = r.key.empty() ? "Second new 1!" : "First new 1!";
    for (const std::string pw : {"Same old 1!", "First new 1!", "Second new 1!"}) {
      EXPECT_EQ(svc->CheckPassword(*plain, *stored, pw).IsNil(), pw == works) << pw;
    }
    ASSERT_FALSE(db.ExecScript(restore));
  }
}

}  // namespace
}  // namespace zc::services::user::testing
