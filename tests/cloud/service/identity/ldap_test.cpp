// The older layer's directory operations against the test slapd: sources managed through the one
// implementation both layers share, what the VMS security synchronisation reads, and one
// directory user found by login with the login escaped.
#include <future>

#include "cloud/services/user/ldap.h"
#include "cloud/services/user/slapd_source.h"
#include "older_fixture.h"
#include "private_slapd.h"

namespace zc::appservices::user::testing {
namespace {

class OlderLdapTest : public OlderTest {};

TEST_F(OlderLdapTest, SourcesTheirSyncAndWhatTheSecuritySyncReads) {
  auto l = NewLayers();
  auto admin = MakeUser("ldap-admin", kPass, {MakeRoleGroup("ldap", {"manageLdapSources"}, 50)});
  auto nobody = MakeUser("nobody", kPass);
  auto src = services::user::testing::SlapdSource();
  src.SourceName = Unique("corp");
  auto ctx = Ctx();
  EXPECT_EQ(KeyOf(l.users->CreateLdapSource(*ctx, nobody, src).error()), "user.has.not.required.global.permission");
  auto made = l.users->CreateLdapSource(*ctx, admin, src);
  ASSERT_TRUE(made) << made.error().Message();
  const int64_t id = made->ID;
  auto listed = l.users->GetLdapSources(*ctx, admin);
  ASSERT_TRUE(listed) << listed.error().Message();
  bool seen = false;
  for (const auto& s : *listed) {
    if (s.ID != id) continue;
    seen = true;
    EXPECT_EQ(s.AdminPass, "********");
    ASSERT_TRUE(s.LdapSyncInfo);
    EXPECT_EQ(s.LdapSyncInfo->Status, "not.started.yet");
  }
  EXPECT_TRUE(seen);

  // What the security synchronisation reads.
  auto clear = l.users->GetLdapSourceWithDecryptedPass(*ctx, id);
  ASSERT_TRUE(clear) << clear.error().Message();
  EXPECT_EQ(clear->AdminPass, "admin-secret");
  EXPECT_EQ(KeyOf(l.users->GetLdapSourceById(*ctx, 2000000001).error()), "error.ldap.source.not.found");
  EXPECT_NE(l.users->GetLdapSourceWithDecryptedPass(*ctx, 2000000001).error().Message().find("failed get ldap source by id: 2000000001"),
            std::string::npos);
  const int64_t domain = MakeDomain("Site " + Unique("d"), admin.ID);
  auto none = l.users->GetLdapSourceVmsUID(*ctx, id, domain);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(*none, "");
  Exec("INSERT INTO ldap_sources_domain_vms_uid (source_id, domain_id, vms_uid) VALUES (" + std::to_string(id) + ", " +
       std::to_string(domain) + ", 'vms-77')");
  EXPECT_EQ(*l.users->GetLdapSourceVmsUID(*ctx, id, domain), "vms-77");

  struct Row {
    std::string login, dn, name, error;
  } rows[] = {
      {"alice", "uid=alice,ou=people,dc=example,dc=test", "Alice Adams", ""},
      {"star*(user)", "uid=star\\2A\\28user\\29,ou=people,dc=example,dc=test", "", ""},
      {"twin", "", "", "expected 1, received 2 response"},
      {"nobody-here", "", "", "expected 1, received 0 response"},
      // A login is a value, never a filter: these reach nobody.
      {"*", "", "", "expected 1, received 0 response"},
      {"alice)(uid=*", "", "", "expected 1, received 0 response"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.login);
    auto found = l.users->FindLdapExternalUser(*clear, r.login);
    if (!r.error.empty()) {
      ASSERT_FALSE(found);
      EXPECT_NE(found.error().Message().find(r.error), std::string::npos) << found.error().Message();
      continue;
    }
    ASSERT_TRUE(found) << found.error().Message();
    EXPECT_EQ(found->Login, r.login);
    if (r.login == "alice") {
      EXPECT_EQ(found->DN, r.dn);
      EXPECT_EQ(found->Name, r.name);
    }
  }

  // Synchronisation: by a user with the permission only; of two starts at once one is refused.
  EXPECT_EQ(KeyOf(l.users->StartSyncLdapSourceByUser(*ctx, nobody, id)), "user.has.not.required.global.permission");
  ASSERT_FALSE(l.users->StartSyncLdapSourceByUser(*ctx, admin, id));
  EXPECT_EQ(KeyOf(l.users->StartSyncLdapSource(*ctx, id)), "error.ldap.sync.process.already.in.progres");
  l.newer.app->WaitLdapSyncs();
  listed = l.users->GetLdapSources(*ctx, admin);
  ASSERT_TRUE(listed);
  for (const auto& s : *listed) {
    if (s.ID == id) EXPECT_EQ(s.LdapSyncInfo->Status, "completed.successfully") << s.LdapSyncInfo->Msg;
  }
  ASSERT_FALSE(l.users->DeleteLdapSource(*ctx, admin, id));
}

// An older-layer login of a directory's user while the directory is down is answered as the
// layer answers every failed check ("error.wrong.password"), but counts no failed attempt: the
// right password works at once when the directory is back. Passwords the directory refuses
// still count.
TEST_F(OlderLdapTest, ADirectoryAwayCountsNoFailedLoginAgainstItsUsers) {
  PrivateSlapd directory(2, 1);
  auto l = NewLayers();
  l.newer.users->ReplaceLdapRequester(services::user::NewLdapV3Impl(
      log, l.newer.cfg.App().SensitiveDataSecretKeyHex, {.limits = {.connect = std::chrono::seconds(1), .login = std::chrono::seconds(1)}}));
  auto admin = MakeUser("ldap-admin", kPass, {MakeRoleGroup("ldap", {"manageLdapSources"}, 50)});
  auto made = l.newer.app->CreateLdapSource(*Ctx(), admin, directory.Source(Unique("away")));
  ASSERT_TRUE(made) << made.error().Message();
  ASSERT_FALSE(l.newer.app->CreateLdapGroups(*Ctx(), admin, made->ID, {"cn=group0,ou=groups,dc=sync,dc=test"}));
  std::promise<void> synced;
  ASSERT_FALSE(l.newer.app->StartSyncLdapSource(*Ctx(), made->ID, [&] { synced.set_value(); }));
  synced.get_future().wait();
  const std::string email = Text("SELECT email FROM users WHERE ldap_source_id = " + std::to_string(made->ID) +
                                 " AND ldap_login = 'user00000' AND history_time IS NULL");
  ASSERT_FALSE(email.empty());
  ASSERT_FALSE(OlderLogin(l, email, "pass-00000").Err);

  directory.Kill();
  for (int i = 0; i < 7; ++i) {
    auto r = OlderLogin(l, email, "pass-00000");
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(KeyOf(r.Err), "error.wrong.password") << r.Err.Message();
  }
  directory.Start();
  auto back = OlderLogin(l, email, "pass-00000");
  EXPECT_FALSE(back.Err) << back.Err.Message();

  for (int i = 0; i < 5; ++i) EXPECT_EQ(KeyOf(OlderLogin(l, email, "wrong-pass").Err), "error.wrong.password");
  EXPECT_EQ(KeyOf(OlderLogin(l, email, "pass-00000").Err), "error.user.temporarily.blocked.for.login");
}

}  // namespace
}  // namespace zc::appservices::user::testing
