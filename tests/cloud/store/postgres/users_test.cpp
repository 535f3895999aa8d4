// The users table: lookups, existence checks, creation, listings, updates and sweeps.
#include "common/pg/errors.h"
#include "identity_fixture.h"

namespace zc::store::fixture {
namespace {

using namespace std::chrono_literals;

// Exercises the user store against a real PostgreSQL database, mostly through tables of named
// cases that each run a bit of setup SQL, one store call and a comparison. The fixture's users are
// Admin 101, Ann 102, Bob 103, Cid 104 and the soft-deleted 105, and raw SQL uses these numbers
// where the C++ code uses the constants. A row is soft-deleted once its history_time is set. Cases
// count on earlier cases leaving no rows behind: two of them insert the same bulk e-mails, which
// the unique index would otherwise refuse.
class UsersTest : public IdentityTest {
 protected:
  // Leaves the id and the indices limit alone, since the insert writes the id back into the
  // caller's object. The e-mail is the one parameter because two live users may not share it.
  model::User NewUser(const std::string& email) {
    model::User u;
    u.Name = "New";
    u.Email = email;
    u.Password = "hash";
    u.Locale = "en";
    u.Created = Now();
    u.ZNChangeTime = Now();
    u.Timezone = "Europe/Berlin";
    return u;
  }
};

TEST_F(UsersTest, SingleUserLookupsFindLiveUsersOnly) {
  using Lookup = std::function<Result<model::User>(UserPQStore&, model::DBContext&)>;
  // One row per lookup path. The setup runs before the lookup, so a row can give a fixture user
  // the identity it then searches for.
  struct LookupCase {
    const char* name;
    // The loop reads the first character to decide whether there is SQL to run, so this must never
    // be a null pointer.
    const char* setup;
    Lookup lookup;
    int64_t want;  // 0: not found
  } cases[] = {
      {"by id", "", [](auto& s, auto& c) { return s.GetUserByID(c, kAnn); }, kAnn},
      {"a soft-deleted user by id", "", [](auto& s, auto& c) { return s.GetUserByID(c, kDel); }, 0},
      {"by e-mail, letter case ignored", "", [](auto& s, auto& c) { return s.GetUserByEmail(c, "ANN@Example.com"); },
       kAnn},
      {"a soft-deleted user by e-mail", "", [](auto& s, auto& c) { return s.GetUserByEmail(c, "del@example.com"); },
       0},
      // Two live logins that differ in case alone (a directory may hold both): the one written as
      // asked wins, else the oldest.
      {"by e-mail written as one of two stands", "UPDATE users SET email = 'Ann@Example.com' WHERE id = 103",
       [](auto& s, auto& c) { return s.GetUserByEmail(c, "Ann@Example.com"); }, kBob},
      {"by e-mail written as the other stands", "UPDATE users SET email = 'Ann@Example.com' WHERE id = 103",
       [](auto& s, auto& c) { return s.GetUserByEmail(c, "ann@example.com"); }, kAnn},
      {"by e-mail written as neither stands", "UPDATE users SET email = 'Ann@Example.com' WHERE id = 103",
       [](auto& s, auto& c) { return s.GetUserByEmail(c, "ANN@EXAMPLE.COM"); }, kAnn},
      {"by LDAP login and source", "UPDATE users SET ldap_login = 'Cid.L', ldap_source_id = 7 WHERE id = 104",
       [](auto& s, auto& c) { return s.GetUserByLdapLoginAndSourceId(c, "cid.l", 7); }, kCid},
      {"by LDAP login of another source", "UPDATE users SET ldap_login = 'cid', ldap_source_id = 7 WHERE id = 104",
       [](auto& s, auto& c) { return s.GetUserByLdapLoginAndSourceId(c, "cid", 8); }, 0},
      {"by VK id", "UPDATE users SET vk_id = 'vk1' WHERE id = 103",
       [](auto& s, auto& c) { return s.GetUserByVk(c, "vk1"); }, kBob},
      {"by Facebook id", "UPDATE users SET fb_id = 'fb1' WHERE id = 103",
       [](auto& s, auto& c) { return s.GetUserByFbID(c, "fb1"); }, kBob},
      {"by Google id", "UPDATE users SET google_id = 'g1' WHERE id = 103",
       [](auto& s, auto& c) { return s.GetUserByGoogleID(c, "g1"); }, kBob},
      {"by Apple id", "UPDATE users SET apple_id = 'a1' WHERE id = 103",
       [](auto& s, auto& c) { return s.GetUserByApple(c, "a1"); }, kBob},
      {"by Okta id", "UPDATE users SET okta_id = 'o1' WHERE id = 103",
       [](auto& s, auto& c) { return s.GetUserByOktaID(c, "o1"); }, kBob},
      {"by ReveDU id", "UPDATE users SET radu_vo_id = 'r1' WHERE id = 103",
       [](auto& s, auto& c) { return s.GetUserByReveDUID(c, "r1"); }, kBob},
      {"a soft-deleted user by VK id", "UPDATE users SET vk_id = 'vk2' WHERE id = 105",
       [](auto& s, auto& c) { return s.GetUserByVk(c, "vk2"); }, 0},
  };
  for (const auto& c : cases) {
    Case(c.name, [&] {
      if (*c.setup) Sql(c.setup);
      auto got = c.lookup(Users(), Ctx());
      // A miss has to be exactly the not-found error; a broken statement also yields no user but
      // must not pass as a miss.
      if (c.want == 0) {
        EXPECT_EQ(ErrOf(got), ErrEntryNotFound());
      } else {
        ASSERT_TRUE(got) << Msg(ErrOf(got));
        EXPECT_EQ(got->ID, c.want);
      }
    });
  }
  Case("whole rows read every column", [&] {
    auto ann = *Users().GetUserByID(Ctx(), kAnn);
    EXPECT_EQ(ann.Name, "Anna");
    EXPECT_EQ(ann.Surname, model::SqlNull<std::string>("Ant"));
    EXPECT_EQ(ann.PhoneNumber, model::SqlNull<std::string>("+100"));
    EXPECT_EQ(ann.LocalUserInfo, model::SqlNull<std::string>("local-ann"));
    // Three ids go in and one user comes out: the deleted and the unknown id are dropped without
    // an error. An empty list, by contrast, is an error in itself.
    EXPECT_EQ(Users().GetUserByIDs(Ctx(), {kAnn, kDel, 999})->size(), 1u);
    EXPECT_EQ(ErrOf(Users().GetUserByIDs(Ctx(), {})), pg::ErrEmptyList());
  });
  Case("a soft-deleted user still holds its VK id", [&] {
    // Here the deleted user 105 takes the id first and the live user 101 is then refused. The
    // constraint therefore looks at deleted rows too, unlike the one on e-mails, which frees the
    // address of a deleted user.
    Sql("UPDATE users SET vk_id = 'vk3' WHERE id = 105");
    auto err = R().ExecScript("UPDATE users SET vk_id = 'vk3' WHERE id = 101");
    EXPECT_EQ(pg::ConstraintName(err), "users__vk_id_unique");
  });
}

TEST_F(UsersTest, ChosenColumnsAndLocalIdentities) {
  Case("e-mail and name chosen: only id and e-mail come back", [&] {
    // Name is asked for as well, yet it stays empty below: with these two flags the id and the
    // e-mail are what gets filled. A caller who needs the name has to ask for the whole row, as
    // the next lookup does.
    auto u = Users().GetUserByIDCustomResp(Ctx(), kAnn, model::GetUserFields{.Email = true, .Name = true});
    ASSERT_TRUE(u) << Msg(ErrOf(u));
    EXPECT_EQ(u->ID, kAnn);
    EXPECT_EQ(u->Email, "ann@example.com");
    EXPECT_EQ(u->Name, "");
    auto all = Users().GetUserByEmailCustomResp(Ctx(), "ANN@example.com", model::GetUserFields{.All = true});
    EXPECT_EQ(all->Name, "Anna");
    auto login = Users().GetUserByIDCustomResp(Ctx(), kAnn, model::GetUserFields{.LdapLogin = true});
    ASSERT_TRUE(login) << Msg(ErrOf(login));
    // The column is NULL for Ann, so choosing it must give an empty optional and not a read error.
    EXPECT_EQ(login->LdapLogin, std::nullopt);
    // Even with no field chosen the lookup still filters out deleted users.
    EXPECT_EQ(ErrOf(Users().GetUserByIDCustomResp(Ctx(), kDel, {})), ErrEntryNotFound());
  });
  Case("a local identity: found lower-cased, or no user and no error", [&] {
    auto ann = Users().GetUserByLocalUserInfo(Ctx(), "LOCAL-ANN");
    ASSERT_TRUE(ann);
    EXPECT_EQ((*ann)->ID, kAnn);
    // Two layers are checked here: the outer result says that the query worked, the inner optional
    // says whether a user was found. The variant that also takes a domain has no inner optional
    // and reports the same miss as an error.
    auto none = Users().GetUserByLocalUserInfo(Ctx(), "nobody");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    EXPECT_EQ(ErrOf(Users().GetUserByLocalUserInfoAndDomain(Ctx(), "nobody", DomainRec(kNorth1))),
              ErrEntryNotFound());
  });
  Case("a local identity on a domain needs a policy in force now that reaches both", [&] {
    EXPECT_EQ(Users().GetUserByLocalUserInfoAndDomain(Ctx(), "local-ann", DomainRec(kNorth1))->ID, kAnn);
    EXPECT_EQ(ErrOf(Users().GetUserByLocalUserInfoAndDomain(Ctx(), "local-ann", DomainRec(kSouth2))),
              ErrEntryNotFound());
    // Cid reaches the second domain through a policy that starts at this very moment, while
    // another one ends at it. The start is inclusive and the end exclusive, so one policy is in
    // force at the boundary and not two.
    Sql("UPDATE users SET local_user_info = 'local-cid' WHERE id = 104");
    EXPECT_EQ(Users().GetUserByLocalUserInfoAndDomain(Ctx(), "local-cid", DomainRec(kSouth2))->ID, kCid);
    // Retiring the role node, with the policy itself left untouched, is enough to cut off access.
    Sql("UPDATE role_nodes SET history_time = now() WHERE id = 32");
    EXPECT_EQ(ErrOf(Users().GetUserByLocalUserInfoAndDomain(Ctx(), "local-cid", DomainRec(kSouth2))),
              ErrEntryNotFound())
        << "the policy that ends now does not count, the one that starts now lost its role";
  });
  Case("a user with two user nodes makes the statement fail", [&] {
    // The added node is already retired, yet it still counts as a second one for Ann. SQLSTATE
    // 21000 is PostgreSQL's cardinality violation, raised when a subquery used as a single value
    // returns more than one row.
    Sql("INSERT INTO user_nodes (path, name, user_id, history_time) VALUES ('1.2.u102', 'old', 102, now())");
    EXPECT_EQ(pg::SqlState(ErrOf(Users().GetUserByLocalUserInfoAndDomain(Ctx(), "local-ann", DomainRec(kNorth1)))),
              "21000");
  });
}

TEST_F(UsersTest, ExistenceChecks) {
  // The two checks by id differ in what they count. The first is satisfied by one known id,
  // deleted or not, so {105, 999} gives true. The second wants as many live users as ids passed,
  // so Ann given twice gives false: one user against two ids.
  struct CheckCase {
    const char* name;
    std::function<Result<bool>()> check;
    bool want;
  } cases[] = {
      {"an e-mail in capitals", [&] { return Users().IsUserExistByEmail(Ctx(), "BOB@EXAMPLE.COM"); }, true},
      {"the e-mail of a deleted user", [&] { return Users().IsUserExistByEmail(Ctx(), "del@example.com"); }, false},
      {"a phone number exactly", [&] { return Users().IsPhoneNumberExist(Ctx(), "+200"); }, true},
      {"a phone number written otherwise", [&] { return Users().IsPhoneNumberExist(Ctx(), " +200"); }, false},
      {"any user", [&] { return Users().CheckIfExistUsers(Ctx()); }, true},
      {"a deleted user by id", [&] { return Users().CheckIfExistUsersByID(Ctx(), {kDel, 999}); }, true},
      {"unknown ids", [&] { return Users().CheckIfExistUsersByID(Ctx(), {998, 999}); }, false},
      {"all live", [&] { return Users().CheckIfExistAllUsersByID(Ctx(), {kAnn, kBob}); }, true},
      {"one repeated id", [&] { return Users().CheckIfExistAllUsersByID(Ctx(), {kAnn, kAnn}); }, false},
      {"one deleted", [&] { return Users().CheckIfExistAllUsersByID(Ctx(), {kAnn, kDel}); }, false},
  };
  for (const auto& c : cases) {
    Case(c.name, [&] {
      auto got = c.check();
      // This tests whether the query succeeded, not its answer; a check that answers false still
      // passes here and is compared on the next line.
      ASSERT_TRUE(got) << Msg(ErrOf(got));
      EXPECT_EQ(*got, c.want);
    });
  }
}

TEST_F(UsersTest, Creation) {
  Case("one user: id, the null indices limit and the time zone come back", [&] {
    auto u = NewUser("new@example.com");
    // The secret has to be sealed before the insert, which refuses readable text, as the next case
    // shows.
    u.ZNPassword = Sealed("vms-secret");
    // The insert returns an error value, so false means success.
    ASSERT_FALSE(Users().InsertUser(Ctx(), u));
    // The bound lies far above the hand-given ids such as 101 to 105, so a generated id cannot be
    // mistaken for one of them.
    EXPECT_GT(u.ID, 1000);
    EXPECT_FALSE(u.IndicesLimit.valid);
    // Reads the column directly, so that a null limit in the object cannot hide some number stored
    // in the row.
    EXPECT_EQ(Text("SELECT indices_limit FROM users WHERE id = " + std::to_string(u.ID)), "<null>");
    EXPECT_EQ(u.Timezone, "Europe/Berlin");
    auto back = *Users().GetUserByID(Ctx(), u.ID);
    // The value read back is still sealed and has to be opened before it can be compared.
    EXPECT_EQ(*S().Secrets().Open(back.ZNPassword), "vms-secret");
  });
  Case("a readable VMS password is refused before anything is written", [&] {
    auto u = NewUser("plain@example.com");
    u.ZNPassword = "plain-text";
    auto err = Users().InsertUser(Ctx(), u);
    EXPECT_NE(Msg(err).find("keeps secrets only in encrypted form"), std::string::npos) << Msg(err);
  });
  Case("a live user's e-mail is taken", [&] {
    // The index covers live users, so a new row may repeat the address of the deleted user 105,
    // while Ann's address is refused below.
    auto reuse = NewUser("del@example.com");
    EXPECT_FALSE(Users().InsertUser(Ctx(), reuse)) << "a deleted user's e-mail is free";
    auto u = NewUser("ann@example.com");
    EXPECT_EQ(pg::ConstraintName(Users().InsertUser(Ctx(), u)), "users_email_unique_history_not_null_idx");
  });
  Case("2500 users: ids in input order", [&] {
    std::vector<model::User> users;
    // With 100 users to a statement this makes 25 batches, so the order of ids has to hold across
    // batches as well as inside one.
    for (int i = 0; i < 2500; ++i) users.push_back(NewUser("bulk" + std::to_string(i) + "@example.com"));
    ASSERT_FALSE(Users().InsertUsers(Ctx(), users));
    auto stored = R().Select<std::tuple<int64_t, std::string>>(
        pg::Statement::Dynamic("SELECT id, email FROM users WHERE email LIKE 'bulk%'"));
    // The select has no ORDER BY, so its rows come in no promised order. Keying them by e-mail
    // lets each input user be matched with its own stored id.
    std::map<std::string, int64_t> byEmail;
    for (auto& [id, email] : *stored) byEmail[email] = id;
    ASSERT_EQ(byEmail.size(), 2500u);
    for (const auto& u : users) EXPECT_EQ(byEmail[u.Email], u.ID) << u.Email;
  });
  Case("a failure names the positions of its statement's batch (100 users each)", [&] {
    std::vector<model::User> users;
    for (int i = 0; i < 2500; ++i) users.push_back(NewUser("bulk" + std::to_string(i) + "@example.com"));
    // Position 2400 is the first of the 25th batch, 2400 / 100 = 24 batches having gone before.
    // The range in the message is half-open, so [2400:2500] covers positions 2400 to 2499 of the
    // whole input.
    users[2400].Email = "ann@example.com";
    auto err = Users().InsertUsers(Ctx(), users);
    // rfind with position 0 can match at the start alone, which makes this a prefix test; the
    // database's own text follows the prefix.
    EXPECT_EQ(Msg(err).rfind("failed to insert users batch [2400:2500]: ", 0), 0u) << Msg(err);
    // The added prefix must not hide the cause: callers can still recognise a unique violation in
    // the wrapped error.
    EXPECT_TRUE(pg::IsUniqueViolation(err));
    // An empty list to insert is a success with nothing to do, whereas adding no users to a group
    // is an error.
    std::vector<model::User> none;
    EXPECT_FALSE(Users().InsertUsers(Ctx(), none));
  });
}

TEST_F(UsersTest, CreatedUsersJoinAGroup) {
  Case("users written in the transaction join a live group once; a deleted group takes none", [&] {
    std::vector<model::User> users{NewUser("made1@example.com"), NewUser("made2@example.com")};
    ASSERT_FALSE(Users().InsertUsers(Ctx(), users));
    // The ids exist only after the insert above has written them into the vector.
    const std::vector<int64_t> ids{users[0].ID, users[1].ID};
    const std::string links =
        fmt::format("SELECT count(*) FROM users_user_groups WHERE user_id IN ({}, {})", ids[0], ids[1]);
    // The second round repeats the same links and must succeed without adding any: the count below
    // stays at 2, not 4.
    for (int i = 0; i < 2; ++i) ASSERT_EQ(Msg(Users().AddCreatedUsersToGroup(Ctx(), ids, kStaffGroup)), "");
    EXPECT_EQ(Int(links + fmt::format(" AND user_group_id = {}", kStaffGroup)), 2);
    // Adding to a deleted group is no error; it just writes nothing. The count that follows has no
    // group filter, so links to the old group would raise it above 2.
    ASSERT_EQ(Msg(Users().AddCreatedUsersToGroup(Ctx(), ids, kOldGroup)), "");
    EXPECT_EQ(Int(links), 2) << "the deleted group took none";
    EXPECT_EQ(Users().AddCreatedUsersToGroup(Ctx(), {}, kStaffGroup), pg::ErrEmptyList());
  });
  Case("an id of no user fails the foreign key", [&] {
    auto err = Users().AddCreatedUsersToGroup(Ctx(), {987654}, kStaffGroup);
    EXPECT_EQ(pg::ConstraintName(err), "users_user_groups_user_id_fkey") << Msg(err);
  });
}

// ---- listings ------------------------------------------------------------------------------------

TEST_F(UsersTest, AdministrationList) {
  // Keeps the order of the listing, so comparing with the wanted vector checks sorting as well as
  // membership.
  auto ids = [&](const model::GetAllUsersParams& p) {
    auto got = Users().GetAllActiveUsersWithFilterAndPagination(Ctx(), p);
    EXPECT_TRUE(got) << Msg(ErrOf(got));
    std::vector<int64_t> out;
    for (const auto& u : *got) out.push_back(u.ID);
    return out;
  };
  // Fields not named in a row keep their defaults. The offset counts rows, not pages: over Cid,
  // Bob, Ann, Admin, a limit of 2 with offset 1 gives Bob and Ann, where skipping one whole page
  // would give Ann and Admin. An unknown sort key falls back to creation time but still honours
  // the direction; without any key the direction is ignored.
  struct ListCase {
    const char* name;
    model::GetAllUsersParams params;
    std::vector<int64_t> want;
  } cases[] = {
      {"newest first by default", {.PageLimit = 10}, {kCid, kBob, kAnn, kAdmin}},
      {"e-mail ascending", {.PageLimit = 10, .SortBy = "email", .OrderBy = "asc"}, {kAdmin, kAnn, kBob, kCid}},
      {"only exactly asc turns the direction", {.PageLimit = 10, .SortBy = "email", .OrderBy = "ASC"},
       {kCid, kBob, kAnn, kAdmin}},
      {"an unknown sort key sorts by creation", {.PageLimit = 10, .SortBy = "name", .OrderBy = "asc"},
       {kAdmin, kAnn, kBob, kCid}},
      {"no sort key ignores the direction", {.PageLimit = 10, .OrderBy = "asc"}, {kCid, kBob, kAnn, kAdmin}},
      {"paging", {.PageLimit = 2, .PageOffset = 1}, {kBob, kAnn}},
      {"e-mail contains the text, any case", {.SearchByEmail = "B@EX", .PageLimit = 10}, {kBob}},
      {"members of live groups with the roles", {.FilterRole = {kAuditor}, .PageLimit = 10}, {kBob, kAnn}},
      {"a role held only through a deleted group", {.FilterRole = {kManager}, .PageLimit = 10}, {kAdmin}},
  };
  for (const auto& c : cases) {
    Case(c.name, [&] { EXPECT_EQ(ids(c.params), c.want); });
  }
  Case("underscore and percent in the search match themselves", [&] {
    // The addresses are picked so that unescaped LIKE wildcards would show: "a_b" would also find
    // axb, and a lone "%" would find everyone instead of the one address that contains it.
    Sql("UPDATE users SET email = 'a_b@example.com' WHERE id = 102; UPDATE users SET email = 'axb@example.com' "
        "WHERE id = 103; UPDATE users SET email = '50%off@example.com' WHERE id = 104");
    EXPECT_EQ(ids({.SearchByEmail = "a_b", .PageLimit = 10}), std::vector<int64_t>{kAnn});
    EXPECT_EQ(ids({.SearchByEmail = "50%", .PageLimit = 10}), std::vector<int64_t>{kCid});
    EXPECT_EQ(ids({.SearchByEmail = "%", .PageLimit = 10}), std::vector<int64_t>{kCid});
  });
  Case("online users: a session that ends exactly now counts", [&] {
    model::UserSession s;
    s.UserID = kBob;
    s.ClientID = "c";
    s.ClientType = "web";
    s.RefreshToken = "t";
    s.IP = "ip";
    s.ExpiresAt = Now();
    ASSERT_FALSE(S().UpsertSession(Ctx(), s));
    s.UserID = kAnn;
    // The session object is reused with a new owner and an expiry one second in the past, so the
    // two sessions lie on either side of the limit.
    s.ExpiresAt = Now() - 1s;
    ASSERT_FALSE(S().UpsertSession(Ctx(), s));
    EXPECT_EQ(ids({.PageLimit = 10, .IsOnlineOnly = true}), std::vector<int64_t>{kBob});
  });
  // Users made by one import share their creation time, and users who never signed in share an
  // empty last activity: page after page, each user is listed once.
  Case("users of one sort value are paged each once", [&] {
    std::vector<model::User> users;
    for (int i = 0; i < 60; ++i) users.push_back(NewUser("import" + std::to_string(i) + "@example.com"));
    ASSERT_FALSE(Users().InsertUsers(Ctx(), users));
    // Forces ties: 60 rows share one creation time and have no last activity. PostgreSQL may
    // return equal rows in a different order for each LIMIT/OFFSET query, so without a unique last
    // sort key a user could show up on two pages or on none.
    Sql("UPDATE users SET create_time = '2024-03-01 10:00:00+00', last_activity_time = NULL WHERE email LIKE 'import%'");
    // The key "name" is not a known one and so sorts by the tied creation time, while e-mails are
    // all different and have no ties.
    for (const auto& [sort, order] : std::vector<std::pair<std::string, std::string>>{
             {"", ""}, {"lastActivity", "asc"}, {"lastActivity", "desc"}, {"email", "asc"}, {"name", "asc"}}) {
      SCOPED_TRACE(sort + " " + order);
      std::map<int64_t, int> seen;
      const int64_t limit = 7;
      // Ten pages of 7, at offsets 0 to 63, cover 70 places for 64 users: the 60 imported ones and
      // the four live fixture users. The last page holds a single row. Since 7 does not divide 60,
      // page borders fall inside the tied rows.
      for (int64_t offset = 0; offset < 70; offset += limit) {
        for (int64_t id : ids({.PageLimit = limit, .PageOffset = offset, .SortBy = sort, .OrderBy = order})) ++seen[id];
      }
      EXPECT_EQ(seen.size(), 64u);
      for (const auto& u : users) EXPECT_EQ(seen[u.ID], 1) << u.ID;
    }
  });
}

TEST_F(UsersTest, UsersOfADomainWithTheirRoles) {
  // Gives a user node a role on the second southern domain. The policy starts an hour ago, so it
  // is in force when the listing runs.
  auto grant = [&](int64_t userNode, const std::string& path, int64_t role) {
    auto p = MakePolicy(userNode, path, kSouth2Node, "1.d202", role, Now() - 1h);
    auto r = Roles().InsertPolicy(Ctx(), p);
    EXPECT_TRUE(r) << Msg(ErrOf(r));
  };
  util::ListPageParamsImpl page(0, 20);
  Case("a caller without a role in the domain sees nothing", [&] {
    // Having no role there is not an error: the call succeeds with an empty page and a total of
    // zero.
    auto got = Users().ListUsersByDomainWithRoles(Ctx(), DomainRec(kSouth2), UserRec(kAdmin), page, "");
    ASSERT_TRUE(got) << Msg(ErrOf(got));
    EXPECT_EQ(got->Total, 0);
    EXPECT_EQ(got->Count, 0);
  });
  Case("the users at or below the caller's role, ordered by node path", [&] {
    // Node paths decide the order of the result, whatever the order of the grants: 1.1.u102 (Ann),
    // 1.2.u104 (Cid), 1.u101 (Admin). The indexes 0, 1 and 2 below rely on this.
    grant(kAdminNode, "1.u101", kAdminRole);
    grant(kAnnNode, "1.1.u102", kViewer);
    grant(kCidNode, "1.2.u104", kViewer);
    // Gives Ann a subscription to be joined to her entry and soft-deletes Cid, whose policy stays
    // in place.
    Sql("INSERT INTO domain_subscriptions (domain_id, user_id, type, subscribe_on_detectors) VALUES (202, 102, "
        "'email', true); UPDATE users SET history_time = now() WHERE id = 104");
    auto got = Users().ListUsersByDomainWithRoles(Ctx(), DomainRec(kSouth2), UserRec(kAdmin), page, "");
    ASSERT_TRUE(got) << Msg(ErrOf(got));
    EXPECT_EQ(got->Total, 3);
    ASSERT_EQ(got->UserNodes.size(), 3u);
    const auto& ann = *got->UserNodes[0];
    EXPECT_EQ(ann.UserNode->Path, "1.1.u102");
    EXPECT_EQ(ann.UserNode->Name, "Anna");
    EXPECT_EQ(ann.RoleNode->Name, "viewer");
    EXPECT_EQ(ann.RoleNode->VMSRoleName, std::optional<std::string>("viewer"));
    EXPECT_EQ(ann.DomainSubscription->Type, std::optional<std::string>("email"));
    ASSERT_TRUE(ann.User);
    EXPECT_EQ(ann.User->Email, "ann@example.com");
    EXPECT_EQ(got->UserNodes[1]->User->ID, kCid) << "a soft-deleted user is still carried";
    // The last entry is the caller itself, whose role sits at the root path; a caller's own level
    // is part of the list.
    EXPECT_EQ(got->UserNodes[2]->RoleNode->Path, "1");
    // The filter works on e-mails in any letter case and shrinks the total too, not just the page.
    // It finds Cid although he is deleted by now.
    auto filtered = Users().ListUsersByDomainWithRoles(Ctx(), DomainRec(kSouth2), UserRec(kAdmin), page, "CID@");
    EXPECT_EQ(filtered->Total, 1);
    // As an unescaped wildcard the underscore would match the "i" of cid; taken literally it
    // matches nobody.
    auto literal = Users().ListUsersByDomainWithRoles(Ctx(), DomainRec(kSouth2), UserRec(kAdmin), page, "c_d");
    EXPECT_EQ(literal->Total, 0);
  });
  Case("a caller with a role below another's does not see the higher one", [&] {
    grant(kAdminNode, "1.u101", kAdminRole);
    grant(kAnnNode, "1.1.u102", kViewer);
    // Ann is a viewer, so she finds herself, while the administrator's entry is left out of the
    // total as well.
    auto got = Users().ListUsersByDomainWithRoles(Ctx(), DomainRec(kSouth2), UserRec(kAnn), page, "");
    ASSERT_TRUE(got);
    ASSERT_EQ(got->Total, 1);
    EXPECT_EQ(got->UserNodes[0]->UserNode->UserID, std::optional<int64_t>(kAnn));
  });
  Case("a caller with two roles there gets the database's error", [&] {
    grant(kAdminNode, "1.u101", kAdminRole);
    // A caller's role is looked up through user nodes, so a second node with its own policy on the
    // same domain gives two roles where the statement expects one value.
    Sql("INSERT INTO user_nodes (id, path, name, user_id) VALUES (70, '1.3.u101', 'admin again', 101)");
    grant(70, "1.3.u101", kViewer);
    auto got = Users().ListUsersByDomainWithRoles(Ctx(), DomainRec(kSouth2), UserRec(kAdmin), page, "");
    EXPECT_EQ(pg::SqlState(ErrOf(got)), "21000");
  });
}

TEST_F(UsersTest, OtherListings) {
  Case("subscribers of a live domain", [&] {
    // Two rows are written but one subscriber is expected, because user 105 is deleted.
    Sql("INSERT INTO domain_subscriptions (domain_id, user_id, type, subscribe_on_disconnections) VALUES "
        "(201, 102, 'sms', false), (201, 105, 'email', NULL)");
    auto subs = Users().GetUsersDomainSubscriptions(Ctx(), kNorth1);
    ASSERT_TRUE(subs) << Msg(ErrOf(subs));
    ASSERT_EQ(subs->size(), 1u);
    EXPECT_EQ(subs->front().ID, kAnn);
    EXPECT_EQ(subs->front().Locale, "en");
    EXPECT_EQ(subs->front().DomainSubscription.Type, std::optional<std::string>("sms"));
    // A stored false has to stay distinct from NULL, which would come back as an empty optional.
    EXPECT_EQ(subs->front().DomainSubscription.SubscribeOnDisconnections, std::optional<bool>(false));
    // Retires the domain and leaves the subscription alone; the result is then an empty list, not
    // an error.
    Sql("UPDATE domain SET history_time = now() WHERE id = 201");
    EXPECT_TRUE(Users().GetUsersDomainSubscriptions(Ctx(), kNorth1)->empty());
  });
  Case("owners of push devices in a domain, whatever the device's state", [&] {
    // Bob owns two devices here, one of them retired, and must still be listed once. The owner of
    // the third device is a deleted user and is left out.
    Sql("INSERT INTO user_device (user_id, domain_id, device_type, device_token, create_time, history_time) VALUES "
        "(103, 201, 'apple_push', 't1', now(), now()), (103, 201, 'apple_push', 't2', now(), NULL),"
        "(105, 201, 'apple_push', 't3', now(), NULL)");
    auto users = Users().ListUsersHavingUserDevicesInDomain(Ctx(), DomainRec(kNorth1));
    ASSERT_EQ(users->size(), 1u);
    EXPECT_EQ(users->front().ID, kBob);
  });
  Case("users of a directory source", [&] {
    Sql("UPDATE users SET ldap_source_id = 9 WHERE id IN (103, 105)");
    EXPECT_EQ(Users().GetLdapUsersBySource(Ctx(), 9)->size(), 1u);
    EXPECT_TRUE(*Users().IsExistsUsersByLdapSource(Ctx(), 9));
    // With Bob gone too, both users of source 9 are deleted, and the source counts as having none.
    Sql("UPDATE users SET history_time = now() WHERE id = 103");
    EXPECT_FALSE(*Users().IsExistsUsersByLdapSource(Ctx(), 9));
  });
  Case("e-mails: one, and distinct ones of live users", [&] {
    EXPECT_EQ(*Users().GetUserEmailByID(Ctx(), kAnn), "ann@example.com");
    EXPECT_EQ(ErrOf(Users().GetUserEmailByID(Ctx(), kDel)), ErrEntryNotFound());
    // Possible because 105 is deleted and so outside the unique index on live e-mails.
    Sql("UPDATE users SET email = 'ann@example.com' WHERE id = 105");
    EXPECT_EQ(*Users().GetUsersEmailsByIDs(Ctx(), {kAnn, kDel}), std::vector<std::string>{"ann@example.com"});
    // Deleted ids give an empty list here, while the lookup of a single e-mail answers not found.
    EXPECT_EQ(*Users().GetUsersEmailsByIDs(Ctx(), {kDel}), std::vector<std::string>{});
    EXPECT_EQ(Users().GetUsersByIDs(Ctx(), {kAnn, kDel})->size(), 1u);
  });
  Case("reminders due before the cut-off", [&] {
    // Each row tests one rule against a cut-off 24 hours ago: 101 was never notified and is due,
    // 102 was notified two days ago and is due, 103 was notified just now, 104 has zero days set,
    // and 105 is deleted.
    Sql("INSERT INTO user_notify (user_id, notify_before_days, last_notify_time) VALUES (101, 3, NULL),"
        " (102, 3, now() - interval '2 days'), (103, 3, now()), (104, 0, NULL), (105, 3, NULL)");
    auto due = Users().GetUsersNeedNotify(Ctx(), Now() - 24h);
    ASSERT_TRUE(due) << Msg(ErrOf(due));
    std::vector<int64_t> ids;
    for (const auto& n : *due) {
      ids.push_back(n.UserID);
      // The row's own id is not filled in by this query, so callers have to go by the user id.
      EXPECT_EQ(n.ID, 0);
    }
    // Sorted before comparing, so the test does not depend on the order in which reminders are
    // returned.
    EXPECT_EQ(Sorted(ids), (std::vector<int64_t>{kAdmin, kAnn}));
  });
}

}  // namespace
}  // namespace zc::store::fixture
