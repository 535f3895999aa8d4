// User administration with the rank rules between the acting user and the user or group acted
// on, deletion, blocking, updates, own settings and the list.
#include <boost/json.hpp>


#include "app_fixture.h"
#include "common/boostlib/json_parse.h"

namespace zc::appservices::user::testing {
namespace {

// The groups of the acting users in most tests carry these same four permissions and differ in
// rank, so a refusal there comes from the rank and not from a lacking permission.
const std::vector<std::string> kAdminPerms{"editUsers", "deleteUsers", "blockUsers", "viewUsers"};

class AdminTest : public AppTest {
 protected:
  // Returns the count as text, so callers compare with "0" or "1", not with a number. Both
  // arguments are pasted into the SQL unquoted: `table` may therefore be a whole join with
  // aliases, as in the service-domain test, and `where` must never be empty.
  std::string Count(const std::string& table, const std::string& where) {
    return Text("SELECT count(*)::text FROM " + table + " WHERE " + where);
  }
  std::string Id(int64_t id) { return std::to_string(id); }
};

// The editor has rank 10 and tries each kind of group he may not fill, then his own group, then no
// group at all. The refused rows come first because the audit check after them relies on a failure
// having been published.
TEST_F(AdminTest, CreateUserIntoGroupsByRank) {
  auto in = NewInstance();
  const int64_t editors = MakeRoleGroup("editors", kAdminPerms, 10);
  const int64_t admins = MakeRoleGroup("admins", kAdminPerms, 100);
  const int64_t zero = MakeRoleGroup("zero", {}, 0);
  // Rank 5 is below the editor's 10, so the 400 expected for this group has to come from its
  // deprecation and not from the rank rule.
  const int64_t old = MakeRoleGroup("old", {}, 5, /*deprecated=*/true);
  auto editor = MakeUser("editor", kPass, {editors});

  struct Row {
    // 403 stands for a group the creator may not hand out, 400 for one that nobody can be put
    // into: deprecated or unknown.
    std::string name;
    std::optional<int64_t> group;
    int status;
  } rows[] = {{"group of a higher rank", admins, 403}, {"group of rank 0", zero, 403},
              {"deprecated role", old, 400}, {"unknown group", 987654321, 400}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A new address for each row, so the count of 0 below speaks of this attempt alone and no row
    // can fail as a duplicate of another.
    const std::string email = Unique("refused");
    auto res = in.app->CreateUser(*Ctx(), editor, {.Email = email, .Title = "Refused", .UserGroupID = r.group});
    ASSERT_FALSE(res);
    EXPECT_EQ(StatusOf(res.error()), r.status) << res.error().Message();
    EXPECT_EQ(Count("users", "email = '" + email + "'"), "0");
  }
  EXPECT_NE(in.published->All().find("audit.user.create.failed"), std::string::npos);

  // Into the creator's own rank, without a password: one is made and mailed.
  in.published->Clear();
  const std::string email = Unique("Made.User");
  auto made = in.app->CreateUser(*Ctx(), editor, {.Email = email, .Title = "Made", .UserGroupID = editors});
  ASSERT_TRUE(made) << made.error().Message();
  // Rank 10 against rank 10 is accepted: the limit includes the creator's own rank. The membership
  // and the user's node must both exist once the call returns.
  EXPECT_EQ(Count("users_user_groups", "user_id = " + Id(made->ID) + " AND user_group_id = " + Id(editors)), "1");
  EXPECT_EQ(Count("user_nodes", "user_id = " + Id(made->ID)), "1");
  EXPECT_EQ(in.published->On("reroz.user.create").size(), 1u);
  auto mails = in.published->On("reroz.notification.email");
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_NE(mails[0].body.find("tpl-need-setup"), std::string::npos);
  // The mail is JSON inside JSON: the body is an object whose VarsPayload is a string that itself
  // holds an object, so it takes two parses to reach the password. `at` and `as_string` throw when
  // a field is absent or of another type, which also fails the test.
  boost::system::error_code ec;
  auto mail = boostjson::Parse(mails[0].body, ec);
  ASSERT_FALSE(ec) << mails[0].body;
  auto vars = boostjson::Parse(std::string(mail.at("VarsPayload").as_string()), ec);
  ASSERT_FALSE(ec);
  const std::string generated(vars.at("password").as_string());
  EXPECT_EQ(generated.size(), 8u);
  // The made password may appear in the mail but never in the log.
  EXPECT_EQ(lines->Text().find(generated), std::string::npos);
  // The test knows this password from the mail alone, so a login with it proves that the mailed
  // password is the one that was stored.
  EXPECT_TRUE(in.app->Authenticate(*Ctx(), {.Email = email, .Password = generated, .ClientID = "c", .IP = "10.0.0.1"}));
  // Without a group: the default group, no rank asked.
  auto plain = in.app->CreateUser(*Ctx(), MakeUser("nobody-rank", kPass, {MakeRoleGroup("norank", {"editUsers"}, 0)}),
                                  {.Email = Unique("plain"), .Title = "Plain", .Password = kPass});
  // The creator's rank is 0 here, yet the call succeeds, because no group is named and there is
  // nothing to compare the rank with.
  ASSERT_TRUE(plain) << plain.error().Message();
  // Without the permission.
  auto denied = in.app->CreateUser(*Ctx(), MakeUser("weak", kPass), {.Email = Unique("x"), .Title = "x"});
  EXPECT_EQ(KeyOf(denied.error()), "user.has.not.required.global.permission");
}

// The editor of rank 10 faces an admin of rank 100 and a peer of rank 10. The refusals run first,
// so the peer is still there for the bulk attempt and for the allowed operations at the end.
TEST_F(AdminTest, PasswordAndDeletionFollowTheRankOfTheTarget) {
  auto in = NewInstance();
  const int64_t editors = MakeRoleGroup("editors", kAdminPerms, 10);
  const int64_t admins = MakeRoleGroup("admins", kAdminPerms, 100);
  auto editor = MakeUser("editor", kPass, {editors});
  auto admin = MakeUser("admin", kPass, {admins});
  auto peer = MakeUser("peer", kPass, {editors});

  auto pw = in.app->ChangePasswordForUser(*Ctx(), editor, admin.ID, "Taken over 1!");
  EXPECT_EQ(StatusOf(pw), 403) << pw.Message();
  auto del = in.app->DeleteUserByUserID(*Ctx(), editor, admin.ID);
  EXPECT_EQ(StatusOf(del), 403);
  // The peer alone could be deleted, but one target of a higher rank refuses the whole list. The
  // count of 2 below shows that the peer was not deleted on the way to the refusal.
  auto bulk = in.app->DeleteUsersByUserIDs(*Ctx(), editor, {peer.ID, admin.ID});
  EXPECT_EQ(StatusOf(bulk), 403);
  // Deletion keeps the row and fills history_time, so a live user is one whose history_time is
  // null. Counting by id alone would still find deleted users.
  EXPECT_EQ(Count("users", "id IN (" + Id(admin.ID) + "," + Id(peer.ID) + ") AND history_time IS NULL"), "2");
  EXPECT_TRUE(in.deleted->Settled().empty());
  // The old password still works, so the refused change stored nothing.
  EXPECT_TRUE(in.app->Authenticate(*Ctx(), {.Email = admin.Email, .Password = kPass, .ClientID = "c", .IP = "10.0.0.1"}));

  // The same rank: allowed.
  ASSERT_FALSE(in.app->ChangePasswordForUser(*Ctx(), editor, peer.ID, "Set by peer 2!"));
  EXPECT_TRUE(in.app->Authenticate(*Ctx(), {.Email = peer.Email, .Password = "Set by peer 2!", .ClientID = "c", .IP = "10.0.0.1"}));
  // Drops what the password change published, so that the checks below see only the messages of
  // the deletion.
  in.published->Clear();
  ASSERT_FALSE(in.app->DeleteUserByUserID(*Ctx(), editor, peer.ID));
  EXPECT_EQ(Count("users", "id = " + Id(peer.ID) + " AND history_time IS NULL"), "0");
  EXPECT_EQ(in.published->On("reroz.user.delete").size(), 1u);
  // The plate-list and face services hear of him once, on the process's event bus.
  EXPECT_EQ(in.deleted->Settled(), (std::map<int64_t, int>{{peer.ID, 1}}));
  EXPECT_NE(in.published->All().find("audit.user.delete.success"), std::string::npos);
  EXPECT_NE(lines->Text().find("user was deleted"), std::string::npos);
}

// An administrator's deletion sent several times at once (a double click, a retry): one request
// deletes the user and announces him, the others find him gone, as they would a moment later.
TEST_F(AdminTest, DeletionsOfOneUserAtOnceDeleteAndAnnounceHimOnce) {
  auto in = NewInstance();
  auto editor = MakeUser("editor", kPass, {MakeRoleGroup("editors", kAdminPerms, 10)});
  auto target = MakeUser("twice-deleted", kPass);
  in.published->Clear();
  int deleted = 0;
  // An Error converts to true when something failed, so `!err` counts a success. Of the eight
  // results one must be a success and the other seven must be error.not.found; any other key, such
  // as one from a database conflict, fails the test.
  for (const auto& err : AtOnce(8, [&](int) { return in.app->DeleteUserByUserID(*Ctx(), editor, target.ID); })) {
    if (!err) {
      ++deleted;
    } else {
      EXPECT_EQ(KeyOf(err), "error.not.found") << err.Message();
    }
  }
  EXPECT_EQ(deleted, 1);
  EXPECT_EQ(in.published->On("reroz.user.delete").size(), 1u);
  // The map goes from user id to the number of announcements, so a second announcement would show
  // as 2 and not be hidden by the key.
  EXPECT_EQ(in.deleted->Settled(), (std::map<int64_t, int>{{target.ID, 1}}));
}

TEST_F(AdminTest, ABulkDeletionAnnouncesEveryUserOnce) {
  auto in = NewInstance();
  auto editor = MakeUser("editor", kPass, {MakeRoleGroup("editors", kAdminPerms, 10)});
  auto a = MakeUser("a", kPass);
  auto b = MakeUser("b", kPass);
  // The ids are passed as b, a. The expected map is ordered by key, so the order of the
  // announcements does not matter, only that there is one for each user.
  ASSERT_FALSE(in.app->DeleteUsersByUserIDs(*Ctx(), editor, {b.ID, a.ID}));
  EXPECT_EQ(Count("users", "id IN (" + Id(a.ID) + "," + Id(b.ID) + ") AND history_time IS NULL"), "0");
  // One message for each user, not one for the call: the list of two gives two.
  EXPECT_EQ(in.published->On("reroz.user.delete").size(), 2u);
  EXPECT_EQ(in.deleted->Settled(), (std::map<int64_t, int>{{a.ID, 1}, {b.ID, 1}}));
}

// Every operation on another user follows the rank rule: a target who ranks above the actor, or
// holds the built-in administrator role the actor lacks, is refused with 403 and keeps everything
// (he still logs in); one of the same or a lower rank is acted on.
TEST_F(AdminTest, EveryOperationOnAnotherUserFollowsTheRankRule) {
  auto in = NewInstance();
  const int64_t low = MakeRoleGroup("low", kAdminPerms, 5);
  const int64_t mid = MakeRoleGroup("mid", kAdminPerms, 50);
  const int64_t high = MakeRoleGroup("high", kAdminPerms, 100);
  auto actor = MakeUser("helpdesk", kPass, {mid});
  struct Op {
    std::string name;
    // Unblocking a user who is not blocked is an error of its own, so for that operation the
    // target has to start out blocked; otherwise the allowed ranks would fail for the wrong
    // reason.
    bool blockedFirst;
    // Returns the operation's own Error, so one loop can judge them all. The closures hold `in`
    // and `actor` by reference and are valid only within this test.
    std::function<Error(const model::User&)> run;
  } ops[] = {
      {"update", false,
       [&](const model::User& t) { return in.app->UpdateUser(*Ctx(), {.UserID = t.ID, .Name = "pwned"}, actor); }},
      {"session limit and directory login", false,
       [&](const model::User& t) {
         return in.app->UpdateUser(*Ctx(), {.UserID = t.ID, .SessionCountWeb = 1, .UseLdapAuth = true}, actor);
       }},
      {"inactivity limit", false,
       [&](const model::User& t) { return in.app->UpdateUser(*Ctx(), {.UserID = t.ID, .InactiveLogoutTTLMin = 1}, actor); }},
      {"block by update", false,
       [&](const model::User& t) { return in.app->UpdateUser(*Ctx(), {.UserID = t.ID, .IsBlock = true}, actor); }},
      {"block", false, [&](const model::User& t) { return in.app->BlockUser(*Ctx(), actor, t.ID, true); }},
      {"unblock", true, [&](const model::User& t) { return in.app->BlockUser(*Ctx(), actor, t.ID, false); }},
      {"password", false,
       [&](const model::User& t) { return in.app->ChangePasswordForUser(*Ctx(), actor, t.ID, "Taken over 1!"); }},
      {"delete", false, [&](const model::User& t) { return in.app->DeleteUserByUserID(*Ctx(), actor, t.ID); }},
      {"bulk delete", false, [&](const model::User& t) { return in.app->DeleteUsersByUserIDs(*Ctx(), actor, {t.ID}); }},
  };
  // The built-in administrator role, unranked as it is seeded: above every actor who lacks it.
  const int64_t admins = std::stoll(Text(
      "INSERT INTO user_groups (name, is_default, global_role_id) SELECT 'group " + Unique("admins") +
      "', false, id FROM global_roles WHERE uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e' RETURNING id::text"));
  // Seen from the actor's rank of 50: 100 is refused, 50 and 5 are allowed, and the administrator
  // role is refused although its group is given no rank here.
  struct Rank {
    std::string name;
    int64_t group;
    bool allowed;
  } ranks[] = {{"target ranks higher", high, false},
               {"same rank", mid, true},
               {"target ranks lower", low, true},
               {"target holds the administrator role", admins, false}};
  // One text of all the columns the operations can change, so a single comparison covers each of
  // them. concat_ws leaves out nulls together with their separator: a live user's text ends with
  // the password, and a deletion lengthens it by the time in history_time. A new operation that
  // writes another column needs that column added here, or its allowed rows fail as unchanged.
  const std::string row =
      "SELECT concat_ws('|', name, session_count_web, use_ldap_auth, inactive_logout_ttl_min, is_blocked, password, "
      "history_time) FROM users WHERE id = ";
  // Nine operations against four targets give 36 cases. Each case makes its own target, since a
  // deleted or blocked one would spoil the next.
  for (const auto& op : ops) {
    for (const auto& r : ranks) {
      SCOPED_TRACE(op.name + ", " + r.name);
      auto target = MakeUser("target", kPass, {r.group});
      if (op.blockedFirst) Exec("UPDATE users SET is_blocked = true WHERE id = " + Id(target.ID));
      // The session is opened before the operation, so that a refused one can be shown to have
      // left it alive.
      auto session = in.auth->GenerateTokens(*Ctx(), target, "target-client", "web", "10.0.0.2");
      ASSERT_TRUE(session) << session.error().Message();
      // Taken after the target was blocked for the unblock case, so that preparation does not
      // count as a change made by the operation.
      const std::string before = Text(row + Id(target.ID));
      Error err = op.run(target);
      if (r.allowed) {
        EXPECT_FALSE(err) << err.Message();
        // Success alone is not enough: an operation that reports no error but changes nothing
        // fails here.
        EXPECT_NE(Text(row + Id(target.ID)), before);
        continue;
      }
      EXPECT_EQ(StatusOf(err), 403) << err.Message();
      EXPECT_EQ(KeyOf(err), "error.forbidden");
      EXPECT_EQ(Text(row + Id(target.ID)), before);
      // Nothing of his was touched: his session holds and he still logs in with his password.
      if (!op.blockedFirst) {
        // Skipped for a target blocked beforehand, whose token and login are refused whatever the
        // operation did.
        EXPECT_TRUE(in.app->GetUserWithClaimsByAccessToken(*Ctx(), session->AccessToken));
        auto login = in.app->Authenticate(*Ctx(), {.Email = target.Email, .Password = kPass, .ClientID = "c", .IP = "10.0.0.1"});
        // A login can succeed without handing out tokens, so both are asked for. The message reads
        // the error only when there is one.
        EXPECT_TRUE(login && login->AuthTokens) << (login ? "" : login.error().Message());
      }
    }
  }
  // An administrator acts on another: his role is theirs.
  auto admin = MakeUser("admin", kPass, {admins});
  auto other = MakeUser("other admin", kPass, {admins});
  // Both hold the administrator role, so neither stands above the other. The password is changed
  // before the block, while the target is still an ordinary active user.
  EXPECT_FALSE(in.app->ChangePasswordForUser(*Ctx(), admin, other.ID, "Set by admin 3!"));
  EXPECT_FALSE(in.app->BlockUser(*Ctx(), admin, other.ID, true));
  // Acting on himself: the rank is his own, the self rules apply as before.
  ASSERT_FALSE(in.app->UpdateUser(*Ctx(), {.UserID = actor.ID, .Name = "Helpdesk"}, actor));
  // Blocking or deleting oneself gives error.bad.request and not error.forbidden: one's own rank
  // is no obstacle, the refusal is a rule about acting on oneself.
  EXPECT_EQ(KeyOf(in.app->BlockUser(*Ctx(), actor, actor.ID, true)), "error.bad.request");
  EXPECT_EQ(KeyOf(in.app->DeleteUserByUserID(*Ctx(), actor, actor.ID)), "error.bad.request");
}

// However a user is blocked (the block operation, an update, the directory's SCIM record, the
// inactivity job, or the flag written by another instance), his sessions end with it where the
// road can end them, and his access tokens are refused at once.
TEST_F(AdminTest, EveryRoadOfBlockingShutsTheUserOutAtOnce) {
  auto in = NewInstance([](cloud::config::Config& c) {
    // The inactivity job has to be switched on for its road. With a limit of 30 days, the 90 days
    // written there are well past it, while the users of the other roads are not made inactive.
    c.Auth().BlockInActiveUser = true;
    c.Auth().BlockInActiveUserAfterDays = 30;
  });
  auto editor = MakeUser("editor", kPass, {MakeRoleGroup("editors", kAdminPerms, 10)});
  struct Road {
    std::string name;
    // False for the road that writes the flag by plain SQL: no application code runs, so the
    // session row stays. The access token must be refused even then, from the user's flag alone.
    bool endsSessions;
    std::function<Error(const model::User&)> block;
  } roads[] = {
      {"block operation", true, [&](const model::User& t) { return in.app->BlockUser(*Ctx(), editor, t.ID, true); }},
      {"update", true,
       [&](const model::User& t) { return in.app->UpdateUser(*Ctx(), {.UserID = t.ID, .IsBlock = true}, editor); }},
      {"SCIM record inactive", true,
       [&](const model::User& t) {
         // The update takes the whole record, so it is read first and only Active is flipped; the
         // other fields go back as they were read.
         auto rec = in.app->GetBrevikUserByID(*Ctx(), t.ID);
         if (!rec) return rec.error();
         rec->Active = false;
         auto r = in.app->UpdateBrevikUserAll(*Ctx(), t.ID, *rec);
         return r ? Error() : r.error();
       }},
      {"inactivity job", true,
       [&](const model::User& t) {
         // The job is given no user. It finds the target through this stored time, so the time
         // must be written before the job runs.
         Exec("UPDATE users SET last_activity_time = now() - interval '90 days' WHERE id = " + Id(t.ID));
         return in.users->BlockInactiveUsersIfNeeded(*Ctx());
       }},
      {"flag written elsewhere", false,
       [&](const model::User& t) {
         Exec("UPDATE users SET is_blocked = true WHERE id = " + Id(t.ID));
         return Error();
       }},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    model::User target;
    // The branch goes by the start of the road's name. Renaming that road would silently hand it
    // an ordinary user instead of one created through the SCIM call.
    if (road.name.starts_with("SCIM")) {
      model::brevik::User rec;
      rec.Username = Unique("scim");
      rec.Emails = {{.Value = Unique("scim"), .Type = "external"}};
      rec.Active = true;
      auto made = in.app->CreateUserForBrevik(*Ctx(), rec);
      ASSERT_TRUE(made) << made.error().Message();
      // The SCIM record carries its id as text, while the blocking roads need the user model, so
      // the user is loaded again by number.
      auto u = in.users->GetUserByID(*Ctx(), std::stoll(made->ID));
      ASSERT_TRUE(u);
      target = *u;
    } else {
      target = MakeUser("blocked", kPass);
    }
    auto session = in.auth->GenerateTokens(*Ctx(), target, "blocked-client", "web", "10.0.0.2");
    ASSERT_TRUE(session) << session.error().Message();
    // The token is accepted before the block, so the refusal after it can only come from the
    // block.
    ASSERT_TRUE(in.app->GetUserWithClaimsByAccessToken(*Ctx(), session->AccessToken));
    Error err = road.block(target);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(Text("SELECT is_blocked::text FROM users WHERE id = " + Id(target.ID)), "true");
    auto refused = in.app->GetUserWithClaimsByAccessToken(*Ctx(), session->AccessToken);
    ASSERT_FALSE(refused);
    EXPECT_EQ(StatusOf(refused.error()), 401);
    if (road.endsSessions) {
      // An ended session is one whose expires_at has passed; the row itself may remain, so only
      // unexpired ones are counted.
      EXPECT_EQ(Count("user_session", "user_id = " + Id(target.ID) + " AND expires_at > now()"), "0");
    }
    // Asked of each road, including the one that leaves the session row: otherwise the refresh
    // token would give a blocked user a new access token.
    auto renewed = in.app->RenewTokenByRefreshToken(*Ctx(), session->RefreshToken, "10.0.0.2");
    EXPECT_FALSE(renewed);
  }
}

TEST_F(AdminTest, DeletionRefusals) {
  auto in = NewInstance();
  const int64_t editors = MakeRoleGroup("editors", kAdminPerms, 10);
  auto editor = MakeUser("editor", kPass, {editors});
  auto a = MakeUser("a", kPass);
  auto ldap = MakeUser("ldap", kPass);
  // Turns the user into a directory user in the database only. The local `ldap` object keeps its
  // earlier values, so the refusal by DeleteUser below has to rest on the stored row.
  Exec("UPDATE users SET ldap_source_id = 77, ldap_login = 'ldap-login' WHERE id = " + Id(ldap.ID));

  auto self = in.app->DeleteUserByUserID(*Ctx(), editor, editor.ID);
  EXPECT_EQ(KeyOf(self), "error.bad.request");
  EXPECT_NE(self.Message().find("cant.delete.yourself"), std::string::npos);
  // The same id twice is not folded into one: two were requested, one user is found, and the
  // mismatch refuses the list, as an unknown id in it would.
  auto twice = in.app->DeleteUsersByUserIDs(*Ctx(), editor, {a.ID, a.ID});
  EXPECT_EQ(KeyOf(twice), "error.bad.request");
  EXPECT_NE(twice.Message().find("not all users was found: in request - 2; found - 1"), std::string::npos);
  // An empty list deletes nothing and is no failure.
  auto none = in.app->DeleteUsersByUserIDs(*Ctx(), editor, {});
  EXPECT_FALSE(none) << none.Message();
  // One directory user refuses the whole list. The ordinary user `a` stays too, as the count of 2
  // below confirms.
  auto withLdap = in.app->DeleteUsersByUserIDs(*Ctx(), editor, {a.ID, ldap.ID});
  EXPECT_EQ(KeyOf(withLdap), "error.forbidden.delete.ldap.user");
  EXPECT_EQ(KeyOf(in.app->DeleteUser(*Ctx(), ldap)), "error.forbidden.delete.ldap.user");
  EXPECT_EQ(KeyOf(in.app->DeleteUserByUserID(*Ctx(), editor, 987654321)), "error.not.found");
  EXPECT_EQ(Count("users", "id IN (" + Id(a.ID) + "," + Id(ldap.ID) + ") AND history_time IS NULL"), "2");
  EXPECT_TRUE(in.deleted->Settled().empty());
  // One's own account goes through DeleteUser.
  ASSERT_FALSE(in.app->DeleteUser(*Ctx(), a));
  EXPECT_EQ(Count("users", "id = " + Id(a.ID) + " AND history_time IS NULL"), "0");
  EXPECT_EQ(in.deleted->Settled(), (std::map<int64_t, int>{{a.ID, 1}}));
}

TEST_F(AdminTest, BlockingEndsSessionsAndUpdatesKeepTheGroupLimit) {
  auto in = NewInstance();
  const int64_t editors = MakeRoleGroup("editors", kAdminPerms, 10);
  auto editor = MakeUser("editor", kPass, {editors});
  auto t = MakeUser("target", kPass);
  auto session = in.app->Authenticate(*Ctx(), {.Email = t.Email, .Password = kPass, .ClientID = "c", .IP = "10.0.0.1"});
  ASSERT_TRUE(session && session->AuthTokens);
  EXPECT_EQ(KeyOf(in.app->BlockUser(*Ctx(), editor, editor.ID, true)), "error.bad.request");
  ASSERT_FALSE(in.app->BlockUser(*Ctx(), editor, t.ID, true));
  EXPECT_FALSE(in.app->GetUserWithClaimsByAccessToken(*Ctx(), session->AuthTokens->AccessToken));
  // Blocking and unblocking are not silent when repeated: a call that would change nothing returns
  // an error that names the state the user is already in.
  EXPECT_EQ(KeyOf(in.app->BlockUser(*Ctx(), editor, t.ID, true)), "error.user.already.blocked");
  ASSERT_FALSE(in.app->BlockUser(*Ctx(), editor, t.ID, false));
  EXPECT_EQ(KeyOf(in.app->BlockUser(*Ctx(), editor, t.ID, false)), "error.user.not.blocked");
  EXPECT_NE(lines->Text().find("user was unblocked"), std::string::npos);

  // The idle-logout time above the groups' limit is dropped, the rest stored.
  Exec("UPDATE user_groups SET max_inactive_logout_ttl_min = 30 WHERE id = " + Id(editors));
  auto member = MakeUser("member", kPass, {editors});
  // With a group limit of 30, the value 31 is dropped without an error: the call succeeds, the
  // name is stored and the column stays null, read here as 'none'. The coalesce is needed because
  // joining text with a null gives null in SQL. The value 30 below is stored, so the limit itself
  // is allowed.
  ASSERT_FALSE(in.app->UpdateUser(*Ctx(), {.UserID = member.ID, .Name = "Renamed", .InactiveLogoutTTLMin = 31}, editor));
  EXPECT_EQ(Text("SELECT name || '|' || coalesce(inactive_logout_ttl_min::text, 'none') FROM users WHERE id = " + Id(member.ID)),
            "Renamed|none");
  ASSERT_FALSE(in.app->UpdateUser(*Ctx(), {.UserID = member.ID, .InactiveLogoutTTLMin = 30}, editor));
  EXPECT_EQ(Text("SELECT inactive_logout_ttl_min::text FROM users WHERE id = " + Id(member.ID)), "30");
  EXPECT_EQ(KeyOf(in.app->UpdateUser(*Ctx(), {.UserID = 987654321, .Name = "x"}, editor)), "error.not.found");
}

// An update of a user tells the VMS of each domain he reaches: one pending active-user record per
// such domain, written in the update's transaction, and the domain announced once it commits; a
// user who reaches no domain and an update that fails leave nothing.
TEST_F(AdminTest, AnUpdateReachesTheVMSOfEachDomainOfTheUser) {
  auto in = NewInstance();
  auto editor = MakeUser("editor", kPass, {MakeRoleGroup("editors", kAdminPerms, 10)});
  auto holder = MakeUser("holder", kPass);
  auto loner = MakeUser("loner", kPass);
  const std::string h = Id(holder.ID), tag = std::to_string(holder.ID);
  const std::string domain = Text("INSERT INTO domain (create_time, name, mm_size, is_service, type) VALUES "
                                  "(now(), 'Depot " + tag + "', 0, false, 'vms/on-site') RETURNING id::text");
  // Gives the holder his reach: a node for him, a node for the domain and a policy that joins the
  // two under a role. The policy's ids are selected from the nodes, so if one of them, or the role
  // at path 1.1, is absent, no policy is written and no error is raised. It starts a day back so
  // that it is already in force.
  Exec("INSERT INTO user_nodes (path, name, user_id) VALUES ('1.u" + tag + "', 'holder', " + h + ");"
       "INSERT INTO domain_nodes (path, name, domain_id, is_hidden) VALUES ('1.d" + domain + "', 'depot', " + domain +
       ", false);"
       "INSERT INTO policies (tree_users_id, tree_domains_id, tree_roles_id, from_time, user_node_path, domain_node_path) "
       "SELECT u.id, d.id, r.id, now() - interval '1 day', u.path, d.path FROM user_nodes u, domain_nodes d, role_nodes r "
       "WHERE u.user_id = " + h + " AND d.domain_id = " + domain + " AND r.path = '1.1'");
  // Each record reads domain:type:is_active:is_applied, oldest first and joined by commas, for
  // example "42:user:true:false" for a pending active user in domain 42. string_agg gives null
  // over no rows, so coalesce turns "no records" into an empty text.
  auto records = [&](int64_t user) {
    return Text("SELECT coalesce(string_agg(domain_id || ':' || type || ':' || is_active || ':' || is_applied, ',' "
                "ORDER BY id), '') FROM role_sync_audit WHERE user_id = " + Id(user));
  };
  in.published->Clear();

  ASSERT_FALSE(in.app->UpdateUser(*Ctx(), {.UserID = holder.ID, .Name = "Holder renamed"}, editor));
  EXPECT_EQ(records(holder.ID), domain + ":user:true:false");
  auto syncs = in.published->On("reroz.domain.need.security.sync");
  ASSERT_EQ(syncs.size(), 1u) << in.published->All();
  EXPECT_NE(syncs[0].body.find(R"("id":)" + domain), std::string::npos) << syncs[0].body;

  ASSERT_FALSE(in.app->UpdateUser(*Ctx(), {.UserID = loner.ID, .Name = "Loner renamed"}, editor));
  EXPECT_EQ(records(loner.ID), "");
  // The messages were not cleared since the holder's update, so the count staying at 1 means the
  // loner's update announced nothing.
  EXPECT_EQ(in.published->On("reroz.domain.need.security.sync").size(), 1u);

  // A name too long to be accepted makes the update fail. The holder does reach a domain, so the
  // unchanged records and announcements show that a failed update leaves neither behind.
  const std::string tooLong(5000, 'x');
  EXPECT_EQ(KeyOf(in.app->UpdateUser(*Ctx(), {.UserID = holder.ID, .Name = tooLong}, editor)), "error.bad.request");
  EXPECT_EQ(records(holder.ID), domain + ":user:true:false");
  EXPECT_EQ(in.published->On("reroz.domain.need.security.sync").size(), 1u);
}

// However a user is blocked and unblocked (the block operation, an update, the directory's SCIM
// record, the inactivity job as its schedule runs it), the VMS of each domain he reaches is told:
// his account switched off (his roles stay), then on again with his current password, each as a
// pending user record written with the change and the domain announced once it commits. A later
// change of a blocked user keeps him off there.
TEST_F(AdminTest, BlockingAndUnblockingReachTheVMSOfEachDomainOfTheUser) {
  auto in = NewInstance([](cloud::config::Config& c) {
    c.Auth().BlockInActiveUser = true;
    c.Auth().BlockInActiveUserAfterDays = 30;
  });
  auto editor = MakeUser("editor", kPass, {MakeRoleGroup("editors", kAdminPerms, 10)});
  auto scimSwitch = [&](const model::User& t, bool active) -> Error {
    auto rec = in.app->GetBrevikUserByID(*Ctx(), t.ID);
    if (!rec) return rec.error();
    rec->Active = active;
    auto r = in.app->UpdateBrevikUserAll(*Ctx(), t.ID, *rec);
    return r ? Error() : r.error();
  };
  struct Road {
    std::string name;
    // Called with true to block and then with false to unblock the same user; both directions must
    // leave a record and an announcement.
    std::function<Error(const model::User&, bool block)> set;
  } roads[] = {
      {"block operation", [&](const model::User& t, bool block) { return in.app->BlockUser(*Ctx(), editor, t.ID, block); }},
      {"update",
       [&](const model::User& t, bool block) {
         return in.app->UpdateUser(*Ctx(), {.UserID = t.ID, .IsBlock = block}, editor);
       }},
      {"SCIM record", [&](const model::User& t, bool block) { return scimSwitch(t, !block); }},
      // Unblocked by an administrator, active again since.
      {"inactivity job",
       [&](const model::User& t, bool block) {
         // The time is set back 90 days to be blocked and to the present for the unblocking, so
         // that he no longer counts as inactive.
         Exec("UPDATE users SET last_activity_time = now() - interval '" + std::string(block ? "90 days" : "0 days") +
              "' WHERE id = " + Id(t.ID));
         if (!block) return in.app->BlockUser(*Ctx(), editor, t.ID, false);
         // This call hands back no result to check, so the road reads the stored flag and builds
         // its own Error from it.
         in.app->UpdateSecurityPolicies(*Ctx());
         return Text("SELECT is_blocked::text FROM users WHERE id = " + Id(t.ID)) == "true" ? Error()
                                                                                          : NewError("not blocked");
       }},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    model::User holder;
    if (road.name.starts_with("SCIM")) {
      model::brevik::User rec;
      rec.Username = Unique("scim");
      rec.Emails = {{.Value = Unique("scim"), .Type = "external"}};
      rec.Active = true;
      auto made = in.app->CreateUserForBrevik(*Ctx(), rec);
      ASSERT_TRUE(made) << made.error().Message();
      auto u = in.users->GetUserByID(*Ctx(), std::stoll(made->ID));
      ASSERT_TRUE(u);
      holder = *u;
    } else {
      holder = MakeUser("holder", kPass);
    }
    const std::string h = Id(holder.ID), tag = std::to_string(holder.ID);
    const std::string domain = Text("INSERT INTO domain (create_time, name, mm_size, is_service, type) VALUES "
                                    "(now(), 'Depot " + tag + "', 0, false, 'vms/on-site') RETURNING id::text");
    // The node is added only if the user has no live one. With two, the select below would write
    // two policies for him, and the check for exactly one would fail.
    Exec("INSERT INTO user_nodes (path, name, user_id) SELECT '1.u" + tag + "', 'holder', " + h +
         " WHERE NOT EXISTS (SELECT 1 FROM user_nodes WHERE user_id = " + h + " AND history_time IS NULL);"
         "INSERT INTO domain_nodes (path, name, domain_id, is_hidden) VALUES ('1.d" + domain + "', 'depot', " + domain +
         ", false);"
         "INSERT INTO policies (tree_users_id, tree_domains_id, tree_roles_id, from_time, user_node_path, domain_node_path) "
         "SELECT u.id, d.id, r.id, now() - interval '1 day', u.path, d.path FROM user_nodes u, domain_nodes d, role_nodes r "
         "WHERE u.user_id = " + h + " AND u.history_time IS NULL AND d.domain_id = " + domain + " AND r.path = '1.1'");
    // The user's newest record: its domain, whether he is active there, whether it carries the
    // password he has now.
    auto last = [&] {
      // Picks the newest pending record, so earlier ones do not disturb the comparison. IS NOT
      // DISTINCT FROM counts two null passwords as equal; a plain = would give null there and turn
      // the whole joined text into null.
      return Text("SELECT coalesce((SELECT a.domain_id || ':' || a.type || ':' || a.is_active || ':' || "
                  "(a.user_password IS NOT DISTINCT FROM u.zn_password) FROM role_sync_audit a JOIN users u ON "
                  "u.id = a.user_id WHERE a.user_id = " + h + " AND NOT a.is_applied ORDER BY a.id DESC LIMIT 1), '')");
    };
    auto announced = [&] {
      size_t n = 0;
      for (const auto& m : in.published->On("reroz.domain.need.security.sync")) {
        // The comma after the number ends the id, so domain 4 is not found in a message about
        // domain 42. The count runs from the last Clear and so grows over the steps below.
        if (m.body.find(R"("id":)" + domain + ",") != std::string::npos) ++n;
      }
      return n;
    };
    const int64_t policies = std::stoll(Count("policies", "tree_users_id IN (SELECT id FROM user_nodes WHERE user_id = " + h + ")"));
    // Proves that the setup really gave the user his role, since the insert above would not
    // complain if it wrote nothing. The same count after the block then means that the role was
    // kept.
    ASSERT_EQ(policies, 1);
    in.published->Clear();

    Error err = road.set(holder, true);
    ASSERT_FALSE(err) << err.Message();
    // Read as inactive in the domain, with the password he has now.
    EXPECT_EQ(last(), domain + ":user:false:true");
    EXPECT_EQ(announced(), 1u) << in.published->All();
    // His roles are kept: nothing was removed from the domain.
    EXPECT_EQ(Count("role_sync_audit", "user_id = " + h + " AND type = 'user_role' AND NOT is_active"), "0");
    EXPECT_EQ(Count("policies", "tree_users_id IN (SELECT id FROM user_nodes WHERE user_id = " + h + ")"), "1");

    // Renaming a blocked user writes a new record, which must still say inactive; a record marked
    // active would switch him on again in the domain.
    if (road.name == "block operation") {
      ASSERT_FALSE(in.app->UpdateUser(*Ctx(), {.UserID = holder.ID, .Name = "Blocked renamed"}, editor));
      EXPECT_EQ(last(), domain + ":user:false:true");
      EXPECT_EQ(announced(), 2u);
    }

    err = road.set(holder, false);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(last(), domain + ":user:true:true");
    // Block and unblock make two announcements. The block operation's road has the rename in
    // between and so reaches three.
    EXPECT_EQ(announced(), road.name == "block operation" ? 3u : 2u) << in.published->All();
  }
}

// With the setting on, a new user's node gets the service-domain role towards the hidden service
// domain in the creating transaction; with it off the service domain is not even looked up.
TEST_F(AdminTest, NewUsersShareTheServiceDomainWhenTheSettingIsOn) {
  const std::string role = Unique("service-role");
  Exec("INSERT INTO role_nodes (path, name) VALUES ('1.9871', '" + role + "')");
  // Creates the service domain and its hidden node in one statement, so the node can take the new
  // domain's id, and returns that id.
  const std::string domain = Text(
      "WITH d AS (INSERT INTO domain (create_time, name, mm_size, is_service) VALUES (now(), 'service', 0, true) RETURNING id) "
      "INSERT INTO domain_nodes (path, name, domain_id, is_hidden) SELECT '1.dsvc9871', 'service', id, true FROM d "
      "RETURNING domain_id::text");
  // Both instances work on the same data and differ only in this setting, so any difference
  // between the users they create comes from it. The role is given by name, which is why the name
  // is unique.
  auto on = NewInstance([&](cloud::config::Config& c) {
    c.App().ServiceDomainEnable = true;
    c.App().ServiceDomainRoleName = role;
  });
  auto off = NewInstance();
  const int64_t editors = MakeRoleGroup("editors", kAdminPerms, 10);
  auto editor = MakeUser("editor", kPass, {editors});
  // Counts the open policies that join this user's node to the service domain under the configured
  // role; a null to_time means that the policy has no end.
  auto shared = [&](int64_t userID) {
    return Count("policies p JOIN user_nodes u ON u.id = p.tree_users_id JOIN domain_nodes d ON d.id = p.tree_domains_id "
                 "JOIN role_nodes r ON r.id = p.tree_roles_id",
                 "u.user_id = " + Id(userID) + " AND d.domain_id = " + domain + " AND r.name = '" + role +
                     "' AND p.to_time IS NULL");
  };
  auto made = on.app->CreateUser(*Ctx(), editor, {.Email = Unique("shared"), .Title = "Shared", .Password = kPass});
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(shared(made->ID), "1");
  auto plain = off.app->CreateUser(*Ctx(), editor, {.Email = Unique("alone"), .Title = "Alone", .Password = kPass});
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(shared(plain->ID), "0");

  // A second service domain: sharing fails and the creation rolls back; without the setting
  // nothing notices.
  Exec("INSERT INTO domain (create_time, name, mm_size, is_service) VALUES (now(), 'service two', 0, true)");
  // With two service domains there is no telling which to share. The user's row is written in the
  // same transaction as the sharing, so it must be gone after the failure.
  const std::string refused = Unique("refused");
  auto failed = on.app->CreateUser(*Ctx(), editor, {.Email = refused, .Title = "Refused", .Password = kPass});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Message().find("multiple service domains created"), std::string::npos) << failed.error().Message();
  EXPECT_EQ(Count("users", "email = '" + refused + "'"), "0");
  EXPECT_TRUE(off.app->CreateUser(*Ctx(), editor, {.Email = Unique("still"), .Title = "Still", .Password = kPass}));
  // Retires the service domains through history_time. Two live ones would make later creations
  // with the setting on fail against the same data.
  Exec("UPDATE domain SET history_time = now() WHERE is_service");
}

TEST_F(AdminTest, OwnSettingsAndTheSecondFactorSwitch) {
  auto admins = NewInstance();
  auto u = MakeUser("self", kPass);
  model::UserSelfUpdateParams p;
  p.TwoFactorAuth = model::UpdateSelfUpdatePTwoFactorAuth{.Otp = "123456", .TwoFactorAuthState = true};
  // Under the default coverage the second factor is not the user's to switch, so the request is
  // refused before the code he sent could matter.
  EXPECT_EQ(KeyOf(admins.app->UpdateUserSelfSettings(*Ctx(), p, u)), "error.2fa.is.global");

  auto perUser = NewInstance([](cloud::config::Config& c) { c.Auth().Coverage2FA = "perUser"; });
  // `p` still carries the second-factor part from above. The wrong code refuses the whole update,
  // so the locale stays "en"; once that part is reset, the same parameters store "de".
  p.Locale = "de";
  auto wrong = perUser.app->UpdateUserSelfSettings(*Ctx(), p, u);
  EXPECT_EQ(StatusOf(wrong), 403) << wrong.Message();
  EXPECT_EQ(Text("SELECT locale FROM users WHERE id = " + Id(u.ID)), "en");
  p.TwoFactorAuth.reset();
  ASSERT_FALSE(perUser.app->UpdateUserSelfSettings(*Ctx(), p, u));
  EXPECT_EQ(Text("SELECT locale FROM users WHERE id = " + Id(u.ID)), "de");
  // The one-time code must not travel in any published message, the audit of the refused attempt
  // included.
  EXPECT_EQ(perUser.published->All().find("123456"), std::string::npos);
}

TEST_F(AdminTest, ListWithGroupsOfEachUser) {
  auto in = NewInstance();
  const int64_t viewers = MakeRoleGroup("viewers", {"viewUsers"}, 1);
  auto viewer = MakeUser("viewer", kPass, {viewers});
  // The filter by his own address narrows the list to one user, so the groups can be compared
  // exactly.
  auto page = in.app->GetAllUsers(*Ctx(), viewer, {.SearchByEmail = viewer.Email});
  ASSERT_TRUE(page) << page.error().Message();
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ((*page)[0].UserGroupIDs, std::vector<int64_t>{viewers});
  auto all = in.app->GetAllUsers(*Ctx(), viewer, {});
  ASSERT_TRUE(all);
  // Without parameters the list is still cut to a page of at most 20. Only the upper bound is
  // checked, because the number of users present is not fixed by this test.
  EXPECT_LE(all->size(), 20u);
  EXPECT_EQ(KeyOf(in.app->GetAllUsers(*Ctx(), MakeUser("none", kPass), {}).error()), "user.has.not.required.global.permission");
}

}  // namespace
}  // namespace zc::appservices::user::testing
