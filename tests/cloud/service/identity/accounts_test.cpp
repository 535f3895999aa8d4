// The older layer's account deletion and the extended profile.
#include "older_fixture.h"

namespace zc::appservices::user::testing {
namespace {

// Runs account deletion, the extended profile and the start-up conversion of directory sources
// through the older layer's user service, against a real database. A deletion is checked in three
// places: the rows left in the tables, the messages published on reroz.user.delete, and the count
// of events per user heard on the process's bus. The last two must agree with the first, so
// refused or rolled-back deletions are expected to leave all three untouched. Users are made by
// the fixture's helpers, and rows those cannot make are written with SQL.
class OlderAccountsTest : public OlderTest {};

TEST_F(OlderAccountsTest, DeletionByAnAdministratorAndItsRefusals) {
  auto l = NewLayers();
  const int64_t deleters = MakeRoleGroup("deleters", {"deleteUsers"}, 10);
  auto admin = MakeUser("admin", kPass, {deleters});
  auto plain = MakeUser("plain", kPass);
  auto ldap = MakeUser("ldap", kPass);
  // A source id and a login set in the row are what make this user a directory user.
  Exec("UPDATE users SET ldap_source_id = 1, ldap_login = 'ldap1' WHERE id = " + std::to_string(ldap.ID));
  struct Row {
    std::string name;
    model::User actor;
    int64_t target;
    std::string key;
  } rows[] = {
      {"without the permission", plain, ldap.ID, "user.has.not.required.global.permission"},
      {"oneself", admin, admin.ID, "error.bad.request"},
      {"an unknown user", admin, 987654321012, "error.not.found"},
      {"a directory user", admin, ldap.ID, "error.forbidden.delete.ldap.user"},
  };
  // The rows can share their users because no attempt succeeds. The first one also targets the
  // directory user, yet expects the permission key, so the permission must be checked before the
  // directory link.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto ctx = Ctx();
    auto res = l.users->DeleteUserByAdmin(*ctx, r.target, r.actor);
    ASSERT_FALSE(res);
    EXPECT_EQ(KeyOf(res.error()), r.key);
  }
  // Covers all four refusals at once: none of them may have published anything.
  EXPECT_TRUE(l.newer.published->On("reroz.user.delete").empty());

  // A user with a session and a group: all of it goes, and the deletion is announced.
  auto gone = MakeUser("gone", kPass, {951});
  auto ctx = Ctx();
  // Opens a session first, so that the checks below have one to end and an access token to try.
  auto tokens = l.newer.auth->GenerateTokens(*ctx, gone, "web-gone", "web", "10.0.0.1");
  ASSERT_TRUE(tokens);
  auto deleted = l.users->DeleteUserByAdmin(*ctx, gone.ID, admin);
  ASSERT_TRUE(deleted) << deleted.error().Message();
  EXPECT_EQ(deleted->ID, gone.ID);
  const std::string id = std::to_string(gone.ID);
  // The user's row stays and is only stamped with history_time, while his group rows are really
  // removed. For sessions the query counts just the unexpired ones, so an ended row may remain.
  EXPECT_EQ(Text("SELECT (history_time IS NOT NULL)::text FROM users WHERE id = " + id), "true");
  EXPECT_EQ(Text("SELECT count(*)::text FROM users_user_groups WHERE user_id = " + id), "0");
  EXPECT_EQ(Text("SELECT count(*)::text FROM user_session WHERE expires_at > now() AND user_id = " + id), "0");
  auto announced = l.newer.published->On("reroz.user.delete");
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].body, R"({"userId":)" + id + "}");
  // The plate-list and face services hear it once, on the process's event bus.
  EXPECT_EQ(l.newer.deleted->Settled(), (std::map<int64_t, int>{{gone.ID, 1}}));
  // The token was issued before the deletion; it is refused because its session is over.
  EXPECT_EQ(KeyOf(l.auth->GetUserByAccessToken(*ctx, tokens->AccessToken).error()), "error.session.is.inactive");
  // Deleting him again finds nobody.
  EXPECT_EQ(KeyOf(l.users->DeleteUser(*ctx, gone.ID).error()), "error.bad.request");
}

TEST_F(OlderAccountsTest, DeletionsAreAnnouncedOnlyOnceTheCallersTransactionCommits) {
  auto l = NewLayers();
  auto a = MakeUser("a", kPass);
  auto b = MakeUser("b", kPass);
  auto n = NewStoreNeighbours(l.newer.cfg, AppWorld::Get().db, l.newer.published, log);
  // A transaction that deletes two users and then fails: both stay, nothing is announced.
  auto ctx = Ctx();
  // The error returned at the end makes DoInTx roll back, although both deletions succeeded inside
  // it. The check within the body shows that nothing is published before the commit, and those
  // after it that nothing is published late.
  Error err = n.Transactor->DoInTx(*ctx, [&](model::DBContext& tx) -> Error {
    EXPECT_TRUE(l.users->DeleteUser(tx, a.ID));
    EXPECT_TRUE(l.users->DeleteUser(tx, b.ID));
    EXPECT_TRUE(l.newer.published->On("reroz.user.delete").empty());
    return NewError("later step failed");
  });
  ASSERT_TRUE(err);
  EXPECT_TRUE(l.newer.published->On("reroz.user.delete").empty());
  EXPECT_TRUE(l.newer.deleted->Settled().empty());
  EXPECT_EQ(Text("SELECT count(*)::text FROM users WHERE history_time IS NULL AND id IN (" + std::to_string(a.ID) +
                 ", " + std::to_string(b.ID) + ")"),
            "2");
  // The same transaction committed announces both.
  auto ok = Ctx();
  // The same two users can be deleted again only because the rollback left them live. Returning an
  // empty Error commits.
  ASSERT_FALSE(n.Transactor->DoInTx(*ok, [&](model::DBContext& tx) -> Error {
    if (auto r = l.users->DeleteUser(tx, a.ID); !r) return r.error();
    if (auto r = l.users->DeleteUser(tx, b.ID); !r) return r.error();
    return {};
  }));
  auto announced = l.newer.published->On("reroz.user.delete");
  ASSERT_EQ(announced.size(), 2u);
  // Searches the text of all messages, so the order of the two announcements does not matter.
  EXPECT_NE(l.newer.published->All().find(R"({"userId":)" + std::to_string(a.ID) + "}"), std::string::npos);
  EXPECT_NE(l.newer.published->All().find(R"({"userId":)" + std::to_string(b.ID) + "}"), std::string::npos);
  EXPECT_EQ(l.newer.deleted->Settled(), (std::map<int64_t, int>{{a.ID, 1}, {b.ID, 1}}));
}

TEST_F(OlderAccountsTest, TheExtendedProfileIsTheCallersOwn) {
  auto l = NewLayers();
  auto ann = MakeUser("ann", kPass);
  auto bob = MakeUser("bob", kPass);
  auto ctx = Ctx();
  auto own = l.users->GetExtendedUserInfo(*ctx, ann, ann.ID);
  ASSERT_TRUE(own) << own.error().Message();
  EXPECT_EQ(own->User.ID, ann.ID);
  EXPECT_EQ(own->TwoFactorAuthType, "email");
  // Bob exists and is refused as someone else's profile, while an unknown id is reported as not
  // found, so existence is checked before ownership.
  EXPECT_EQ(KeyOf(l.users->GetExtendedUserInfo(*ctx, ann, bob.ID).error()), "error.not.authenticated");
  EXPECT_EQ(KeyOf(l.users->GetExtendedUserInfo(*ctx, ann, 987654321012).error()), "error.user.not.found");
}

// A directory source kept from an older version: its administrator password in the clear column
// and its schedule in the older form. The start converts both and goes on.
TEST_F(OlderAccountsTest, StartConvertsALegacyDirectorySource) {
  auto l = NewLayers();
  // Puts back the clear-text column of the older form, which the conversion is expected to drop
  // again.
  Exec("ALTER TABLE ldap_sources ADD COLUMN IF NOT EXISTS admin_pass TEXT NULL");
  const std::string id = Text(
      "INSERT INTO ldap_sources (source_name, ldap_server_network_name, port, admin_name, admin_pass, search_base_dn, "
      "search_filter, ldap_attr_user_login, ldap_attr_dn, sync_schedule) VALUES ('legacy " + Unique("s") +
      "', 'localhost', 389, 'cn=admin', 'clear-secret', 'dc=example', '(objectClass=person)', 'uid', 'dn', "
      "'{\"TimeZone\":\"UTC\",\"StartTime\":{\"Hours\":4,\"Minutes\":30},\"Repeat\":null}') RETURNING id::text");
  // The source must be in the table before this call, since the conversion happens during the
  // start.
  auto started = l.users->StartSubServices();
  ASSERT_FALSE(started) << started.Message();
  // Cron writes the minute first, so Hours 4 and Minutes 30 become "30 4 * * *", 04:30 each day.
  EXPECT_EQ(Text("SELECT sync_schedule::json->>'CronCodeRaw' FROM ldap_sources WHERE id = " + id), "30 4 * * *");
  const std::string sealed = Text("SELECT coalesce(admin_pass_encrypted, '') FROM ldap_sources WHERE id = " + id);
  EXPECT_NE(sealed, "");
  EXPECT_EQ(sealed.find("clear-secret"), std::string::npos);
  // Emptying the old column would not be enough: the column itself has to be gone.
  EXPECT_EQ(Text("SELECT count(*)::text FROM information_schema.columns WHERE table_name = 'ldap_sources' AND "
                 "column_name = 'admin_pass'"),
            "0");
  // Removes any scheduled job that names the source, then the source, so neither is left for other
  // tests.
  Exec("DELETE FROM cron_jobs WHERE meta->>'SourceID' = '" + id + "'");
  Exec("DELETE FROM ldap_sources WHERE id = " + id);
}

}  // namespace
}  // namespace zc::appservices::user::testing
