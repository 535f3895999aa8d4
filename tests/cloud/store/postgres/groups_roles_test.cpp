// User groups, their members, and the global roles that users hold through them.
#include <map>

#include "common/pg/errors.h"
#include "identity_fixture.h"

namespace zc::store::fixture {
namespace {

using namespace std::chrono_literals;

// These tests drive the store's group, membership and role calls against PostgreSQL and check the
// outcome through the store or by direct SQL. They lean on the fixture's rows: Admins (51) with
// the manager role (42, rank 20), Staff (52) with the auditor role (41, rank 10), and the deleted
// group Old (53), also with manager. Ann (102) is in Staff, Bob (103) in Staff and Old, Cid (104)
// in none, and 105 is a deleted user. Cases in one test expect these starting rows whatever an
// earlier case changed, so a case does its own setup.
class GroupsTest : public IdentityTest {
 protected:
  // Reads the link table directly, so links of deleted users or deleted groups show up here even
  // where the store's reads would hide them. Sorted by user id, so callers can compare with a
  // fixed list. EXPECT is used because ASSERT cannot return from a function that yields a value; a
  // failed query records a failure and gives an empty list.
  std::vector<int64_t> MembersOf(int64_t group) {
    std::vector<int64_t> ids;
    auto rows = R().Select<int64_t>(pg::Statement::Dynamic(
        "SELECT user_id FROM users_user_groups WHERE user_group_id = " + std::to_string(group) + " ORDER BY 1"));
    EXPECT_TRUE(rows);
    return rows ? *rows : ids;
  }
  // Builds an unsaved group with a web session count of 3, a logout limit of 45 and type "ldap".
  // The mobile session count is left unset so that a test can see NULL survive the round trip. The
  // role id is not checked here, which lets a case pass a missing role such as 999.
  model::UserGroup NewGroup(const std::string& name, int64_t role) {
    model::UserGroup g;
    g.Name = name;
    g.GlobalRoleID = role;
    g.SessionCountWeb = model::SqlNull<int64_t>(3);
    g.MaxInactiveLogoutTTLMin = model::SqlNull<int64_t>(45);
    g.Type = "ldap";
    return g;
  }
};

TEST_F(GroupsTest, GroupRowsLiveUntilDeleted) {
  Case("a new group reads back with its columns and a generated id", [&] {
    auto g = NewGroup("Guards", kAuditor);
    g.IsSupportGroup = true;
    // The insert writes the generated id back into g, and the reads below depend on it.
    ASSERT_EQ(Msg(S().InsertUserGroup(Ctx(), g)), "");
    // Generated ids lie above 1000, clear of the small ids that the fixture and the setup SQL
    // assign by hand.
    EXPECT_GT(g.ID, 1000);
    auto got = S().GetUserGroupByID(Ctx(), g.ID);
    ASSERT_TRUE(got) << Msg(ErrOf(got));
    EXPECT_EQ(got->Name, "Guards");
    EXPECT_EQ(got->GlobalRoleID, kAuditor);
    EXPECT_EQ(got->SessionCountWeb, model::SqlNull<int64_t>(3));
    EXPECT_FALSE(got->SessionCountMobile.valid);
    EXPECT_EQ(got->MaxInactiveLogoutTTLMin, model::SqlNull<int64_t>(45));
    EXPECT_EQ(got->Type, std::optional<std::string>("ldap"));
    EXPECT_TRUE(got->IsSupportGroup);
    // An empty deletion time is what marks a group as live.
    EXPECT_FALSE(got->HistoryTime);
    EXPECT_EQ(S().GetSupportGroup(Ctx())->ID, g.ID);
    EXPECT_TRUE(*S().IsSupportGroup(Ctx(), g.ID));
    EXPECT_FALSE(*S().IsSupportGroup(Ctx(), kStaffGroup));
  });
  Case("a deleted group is gone from the live reads, not from a user's own list", [&] {
    // Moves the time the store stamps with one hour ahead, while Now() stays put. The deletion
    // time must therefore equal Now() + 1h, which tells it apart from a stamp taken at the
    // fixture's usual time.
    Pin(Now() + 1h);
    ASSERT_EQ(Msg(S().DeleteUserGroup(Ctx(), *S().GetUserGroupByID(Ctx(), kAdminsGroup))), "");
    // Deleting keeps the row and sets history_time, so the row has to be read by SQL; the store's
    // lookup by id no longer finds it.
    auto deleted = R().Get<model::Time>(pg::Statement::Dynamic("SELECT history_time FROM user_groups WHERE id = 51"));
    ASSERT_TRUE(deleted);
    EXPECT_EQ(*deleted, Now() + 1h);
    EXPECT_EQ(ErrOf(S().GetUserGroupByID(Ctx(), kAdminsGroup)), ErrEntryNotFound());
    EXPECT_EQ(ErrOf(S().GetUserGroupByName(Ctx(), "Admins")), ErrEntryNotFound());
    EXPECT_FALSE(*S().CheckIfUserGroupWithNameExist(Ctx(), "Admins"));
    EXPECT_FALSE(*S().CheckIfUserGroupWithIdExist(Ctx(), kAdminsGroup));
    EXPECT_EQ(IDsOf(S().ListActiveUserGroups(Ctx())), (std::vector<int64_t>{kStaffGroup}));
    // Of the three ids asked for, 51 is now deleted and 999 never existed. Both are left out
    // without an error and 52 remains.
    EXPECT_EQ(IDsOf(S().GetUserGroupsByIDs(Ctx(), {kAdminsGroup, kStaffGroup, 999})),
              (std::vector<int64_t>{kStaffGroup}));
    // Admins and Old both carry the manager role, and with both deleted no live group is left for
    // it.
    EXPECT_EQ(IDsOf(S().GetUserGroupsByGlobalRoleID(Ctx(), kManager)), std::vector<int64_t>{});
    // The user's own list does not filter on the deletion time, so Admin still sees the group he
    // was in.
    EXPECT_EQ(IDsOf(S().GetUserUserGroups(Ctx(), kAdmin)), (std::vector<int64_t>{kAdminsGroup}));
    EXPECT_EQ(MembersOf(kAdminsGroup), (std::vector<int64_t>{kAdmin}));  // links stay
    EXPECT_TRUE(*S().IsExistsUserGroups(Ctx()));
  });
  Case("lookups by name are exact, and the live list carries no deletion time", [&] {
    EXPECT_EQ(S().GetUserGroupByName(Ctx(), "Staff")->ID, kStaffGroup);
    EXPECT_EQ(ErrOf(S().GetUserGroupByName(Ctx(), "staff")), ErrEntryNotFound());
    EXPECT_EQ(ErrOf(S().GetUserGroupByName(Ctx(), "Old")), ErrEntryNotFound());
    EXPECT_TRUE(*S().CheckIfUserGroupWithNameExist(Ctx(), "Staff"));
    EXPECT_FALSE(*S().CheckIfUserGroupWithNameExist(Ctx(), "STAFF"));
    EXPECT_TRUE(*S().CheckIfUserGroupWithIdExist(Ctx(), kStaffGroup));
    EXPECT_EQ(IDsOf(S().ListActiveUserGroups(Ctx())), (std::vector<int64_t>{kAdminsGroup, kStaffGroup}));
    EXPECT_EQ(IDsOf(S().GetUserGroupsByGlobalRoleID(Ctx(), kAuditor)), (std::vector<int64_t>{kStaffGroup}));
    // An empty id list is an error here, not an empty result.
    EXPECT_EQ(ErrOf(S().GetUserGroupsByIDs(Ctx(), {})), pg::ErrEmptyList());
  });
  Case("update writes every column but the type, deletion time included; rename reaches deleted rows", [&] {
    auto g = *S().GetUserGroupByID(Ctx(), kStaffGroup);
    g.Name = "Staff 2";
    // The changed type is there to be ignored: the row must keep its NULL type after the update.
    g.Type = "ldap";
    g.SessionCountMobile = model::SqlNull<int64_t>(2);
    // Setting the deletion time through an ordinary update deletes the group just as
    // DeleteUserGroup would, which is why the lookup by id below finds nothing.
    g.HistoryTime = Now();
    ASSERT_EQ(Msg(S().UpdateUserGroup(Ctx(), g)), "");
    // In SQL, joining text with NULL gives NULL, so coalesce turns the missing type into "-". The
    // expected text reads as name "Staff 2", no type, mobile session count 2.
    EXPECT_EQ(Text("SELECT name || ' ' || coalesce(type, '-') || ' ' || session_count_mobile FROM user_groups "
                   "WHERE id = 52"),
              "Staff 2 - 2");
    EXPECT_EQ(ErrOf(S().GetUserGroupByID(Ctx(), kStaffGroup)), ErrEntryNotFound());
    // Old was deleted before this case began, yet the rename still changes its row: renaming goes
    // by id alone and does not ask whether the group is live.
    ASSERT_EQ(Msg(S().RenameUserGroup(Ctx(), kOldGroup, "Older")), "");
    EXPECT_EQ(Text("SELECT name FROM user_groups WHERE id = 53"), "Older");
  });
  Case("a deleted group's name may be taken again", [&] {
    // Old exists as a deleted row, so name uniqueness has to cover live groups alone for this
    // insert to pass. The lookup by name must then return the new row and not the deleted one.
    auto g = NewGroup("Old", kAuditor);
    ASSERT_EQ(Msg(S().InsertUserGroup(Ctx(), g)), "");
    EXPECT_EQ(S().GetUserGroupByName(Ctx(), "Old")->ID, g.ID);
  });
  Case("a live group's name is refused", [&] {
    auto g = NewGroup("Staff", kAuditor);
    auto err = S().InsertUserGroup(Ctx(), g);
    EXPECT_TRUE(pg::IsUniqueViolation(err)) << Msg(err);
  });
  Case("a group of a missing global role is refused", [&] {
    auto g = NewGroup("Ghosts", 999);
    EXPECT_TRUE(pg::IsForeignKeyViolation(S().InsertUserGroup(Ctx(), g)));
  });
  Case("an empty table has no groups", [&] {
    // Links go first so that none is left pointing at a removed group.
    Sql("DELETE FROM users_user_groups; DELETE FROM user_groups");
    EXPECT_FALSE(*S().IsExistsUserGroups(Ctx()));
    EXPECT_EQ(ErrOf(S().GetSupportGroup(Ctx())), ErrEntryNotFound());
  });
}

TEST_F(GroupsTest, OneDefaultGroup) {
  // One row per state of the default flag. When several groups are flagged, found lists each
  // acceptable answer, since the lookup may return either one.
  struct DefaultCase {
    const char* name;
    const char* setup;
    bool single;
    std::vector<int64_t> found;  // empty: not found
  } cases[] = {
      {"the fixture's one default", "", true, {kStaffGroup}},
      {"two flagged groups", "UPDATE user_groups SET is_default = true WHERE id = 51", false,
       {kAdminsGroup, kStaffGroup}},
      {"a deleted flagged group does not count", "UPDATE user_groups SET is_default = true WHERE id = 53", true,
       {kStaffGroup}},
      {"none flagged", "UPDATE user_groups SET is_default = false", false, {}},
  };
  for (const auto& c : cases) {
    Case(c.name, [&] {
      // An empty setup string means the case runs on the fixture's rows as they are.
      if (*c.setup) Sql(c.setup);
      EXPECT_EQ(*S().CheckIfDefaultGroupIsSingleWithNoDuplicates(Ctx()), c.single);
      auto got = S().GetDefaultGroup(Ctx());
      if (c.found.empty()) {
        EXPECT_EQ(ErrOf(got), ErrEntryNotFound());
      } else {
        ASSERT_TRUE(got) << Msg(ErrOf(got));
        EXPECT_TRUE(std::ranges::count(c.found, got->ID)) << got->ID;
      }
    });
  }
  Case("drop for all, then set one", [&] {
    // Staff starts as the default. Clearing the flag first is what leaves Admins as the sole
    // default after the next call, so the single-default check can hold.
    ASSERT_EQ(Msg(S().DropForAllDefaultGroup(Ctx())), "");
    EXPECT_EQ(Int("SELECT count(*) FROM user_groups WHERE is_default AND history_time IS NULL"), 0);
    ASSERT_EQ(Msg(S().SetDefaultGroupByID(Ctx(), kAdminsGroup)), "");
    EXPECT_EQ(S().GetDefaultGroup(Ctx())->ID, kAdminsGroup);
    EXPECT_TRUE(*S().CheckIfDefaultGroupIsSingleWithNoDuplicates(Ctx()));
  });
}

TEST_F(GroupsTest, GroupsOnOffer) {
  // Lists the groups whose role ranks at or below the given rank. With manager at 20 and auditor
  // at 10, rank 20 offers both live groups, 15 offers Staff alone and 5 offers none. Old never
  // appears although its role would qualify at 20.
  struct RankCase {
    const char* name;
    const char* setup;
    int64_t rank;
    std::vector<int64_t> want;
  } cases[] = {
      {"ranks at or below", "", 20, {kAdminsGroup, kStaffGroup}},
      {"a lower rank", "", 15, {kStaffGroup}},
      {"below every role", "", 5, {}},
      {"a role of rank 0 never", "UPDATE global_roles SET rank = 0 WHERE id = 41", 20, {kAdminsGroup}},
      {"a deprecated role never", "UPDATE global_roles SET deprecated = true WHERE id = 41", 20, {kAdminsGroup}},
      {"a role whose flag is NULL never", "UPDATE global_roles SET deprecated = NULL WHERE id = 41", 20,
       {kAdminsGroup}},
  };
  for (const auto& c : cases) {
    Case(c.name, [&] {
      if (*c.setup) Sql(c.setup);
      EXPECT_EQ(IDsOf(S().ListAvailableUserGroupsByRoleRank(Ctx(), c.rank)), c.want);
    });
  }
}

TEST_F(GroupsTest, Memberships) {
  Case("adding users twice keeps one link each and skips deleted users", [&] {
    // The second pass meets links that the first pass made and must leave them alone without an
    // error. The deleted user and the unknown id 999 are skipped, so Ann and Cid join Admin.
    for (int i = 0; i < 2; ++i) ASSERT_EQ(Msg(S().AddUsersToGroup(Ctx(), {kCid, kDel, kAnn, 999}, kAdminsGroup)), "");
    EXPECT_EQ(MembersOf(kAdminsGroup), (std::vector<int64_t>{kAdmin, kAnn, kCid}));
    // Adding to a deleted group succeeds but creates no link: Bob's older link is still the one
    // found there.
    ASSERT_EQ(Msg(S().AddUsersToGroup(Ctx(), {kCid}, kOldGroup)), "");  // a deleted group
    EXPECT_EQ(MembersOf(kOldGroup), (std::vector<int64_t>{kBob}));
    EXPECT_EQ(S().AddUsersToGroup(Ctx(), {}, kAdminsGroup), pg::ErrEmptyList());
  });
  Case("one user to several groups", [&] {
    // Old is deleted, so just two of the three groups get a link.
    ASSERT_EQ(Msg(S().AddUserToGroups(Ctx(), kCid, {kAdminsGroup, kStaffGroup, kOldGroup})), "");
    EXPECT_EQ(IDsOf(S().GetUserUserGroups(Ctx(), kCid)), (std::vector<int64_t>{kAdminsGroup, kStaffGroup}));
    ASSERT_EQ(Msg(S().AddUserToGroups(Ctx(), kCid, {kAdminsGroup})), "");
    // A deleted user gets no link, and the call still reports success.
    ASSERT_EQ(Msg(S().AddUserToGroups(Ctx(), kDel, {kAdminsGroup})), "");
    EXPECT_EQ(MembersOf(kAdminsGroup), (std::vector<int64_t>{kAdmin, kCid}));
    // An empty group list is accepted here, whereas AddUsersToGroup above rejects an empty user
    // list. Callers cannot treat the two the same way.
    EXPECT_EQ(Msg(S().AddUserToGroups(Ctx(), kCid, {})), "");
  });
  Case("deleting links", [&] {
    // Puts Ann and Cid in Admins and Cid in Staff as well, so each delete below has a link to
    // remove and another that must stay.
    Sql("INSERT INTO users_user_groups (user_id, user_group_id) VALUES (102, 51), (104, 51), (104, 52)");
    ASSERT_EQ(Msg(S().DeleteUsersFromGroup(Ctx(), {kAnn, kCid}, kAdminsGroup)), "");
    EXPECT_EQ(MembersOf(kAdminsGroup), (std::vector<int64_t>{kAdmin}));
    // Links to a deleted group can still be removed; Bob keeps his Staff link.
    ASSERT_EQ(Msg(S().DeleteUserFromGroups(Ctx(), kBob, {kOldGroup})), "");
    EXPECT_EQ(IDsOf(S().GetUserUserGroups(Ctx(), kBob)), (std::vector<int64_t>{kStaffGroup}));
    ASSERT_EQ(Msg(S().DeleteUserFromAllGroups(Ctx(), kCid)), "");
    EXPECT_EQ(IDsOf(S().GetUserUserGroups(Ctx(), kCid)), std::vector<int64_t>{});
    // Cid's Staff link went in the step before, so removing Ann and Bob empties Staff.
    ASSERT_EQ(Msg(S().DeleteUsersFromAllGroups(Ctx(), {kAnn, kBob})), "");
    EXPECT_EQ(MembersOf(kStaffGroup), std::vector<int64_t>{});
    // Empty lists are no-ops for the deletes. The check after the loop guards against an empty
    // list being taken as "no filter", which would wipe links.
    for (auto err : {S().DeleteUsersFromGroup(Ctx(), {}, kStaffGroup), S().DeleteUserFromGroups(Ctx(), kAnn, {}),
                     S().DeleteUsersFromAllGroups(Ctx(), {})}) {
      EXPECT_EQ(Msg(err), "");
    }
    EXPECT_EQ(MembersOf(kAdminsGroup), (std::vector<int64_t>{kAdmin}));
  });
  Case("set groups of a user adds live groups only", [&] {
    // Cid holds no links at this point, so the call can insert without a clash. Old is skipped as
    // deleted.
    ASSERT_EQ(Msg(S().SetUserGroupsByUser(Ctx(), kCid, {kAdminsGroup, kOldGroup})), "");
    EXPECT_EQ(IDsOf(S().GetUserUserGroups(Ctx(), kCid)), (std::vector<int64_t>{kAdminsGroup}));
    EXPECT_EQ(S().SetUserGroupsByUser(Ctx(), kCid, {}), pg::ErrEmptyList());
  });
  Case("set groups of a user with a link it holds fails whole", [&] {
    // Ann is already in Staff. Unlike AddUserToGroups, this call does not tolerate an existing
    // link, and the clash is reported although the Admins link alone would have been fine.
    auto err = S().SetUserGroupsByUser(Ctx(), kAnn, {kAdminsGroup, kStaffGroup});
    EXPECT_TRUE(pg::IsUniqueViolation(err)) << Msg(err);
  });
  Case("move one user to one group", [&] {
    // Bob begins in Staff and Old and ends in Admins alone, so the move drops his link to the
    // deleted group too.
    ASSERT_EQ(Msg(S().MoveUserToOneGroup(Ctx(), kBob, kAdminsGroup)), "");
    EXPECT_EQ(IDsOf(S().GetUserUserGroups(Ctx(), kBob)), (std::vector<int64_t>{kAdminsGroup}));
  });
  Case("move users between groups leaves their other links alone", [&] {
    // Admin is not in Staff, so nothing of his moves and his existing Admins link causes no clash.
    // Bob moves over but keeps his link to Old, because just links from the named source group are
    // touched.
    ASSERT_EQ(Msg(S().MoveUsersToGroup(Ctx(), {kBob, kAdmin}, kStaffGroup, kAdminsGroup)), "");
    EXPECT_EQ(MembersOf(kAdminsGroup), (std::vector<int64_t>{kAdmin, kBob}));
    EXPECT_EQ(MembersOf(kStaffGroup), (std::vector<int64_t>{kAnn}));
    EXPECT_EQ(MembersOf(kOldGroup), (std::vector<int64_t>{kBob}));
    EXPECT_EQ(S().MoveUsersToGroup(Ctx(), {}, kStaffGroup, kAdminsGroup), pg::ErrEmptyList());
  });
  Case("a move onto a link the user holds moves nobody", [&] {
    // Bob now holds both the source and the target link, so moving his Staff link would make a
    // duplicate. Ann has no such clash, but she shares the call with him.
    Sql("INSERT INTO users_user_groups (user_id, user_group_id) VALUES (103, 51)");
    auto err = S().MoveUsersToGroup(Ctx(), {kAnn, kBob}, kStaffGroup, kAdminsGroup);
    EXPECT_TRUE(pg::IsUniqueViolation(err)) << Msg(err);
  });
  Case("links from the users' old global-role column", [&] {
    // Existing links are cleared so that what is found afterwards comes from the migration. Ann
    // and the deleted user 105 point at role 41, Admin at role 42.
    Sql("DELETE FROM users_user_groups; UPDATE users SET global_role_id = 41 WHERE id IN (102, 105);"
        "UPDATE users SET global_role_id = 42 WHERE id = 101");
    // Each user is linked to the live group that carries the user's role: 41 leads to Staff and 42
    // to Admins. Old also carries 42 but is deleted and gets no member, and neither does 105 get a
    // link.
    ASSERT_EQ(Msg(S().MigrateGlobalRoleIdToUserGroupId(Ctx())), "");
    EXPECT_EQ(MembersOf(kStaffGroup), (std::vector<int64_t>{kAnn}));
    EXPECT_EQ(MembersOf(kAdminsGroup), (std::vector<int64_t>{kAdmin}));
    EXPECT_EQ(MembersOf(kOldGroup), std::vector<int64_t>{});
  });
}

TEST_F(GroupsTest, MemberListsAndPerUserViews) {
  Case("members of a live group are its live users", [&] {
    // Adds the deleted user to Staff, so the lists below must leave out a link that does exist.
    Sql("INSERT INTO users_user_groups (user_id, user_group_id) VALUES (105, 52)");
    auto users = S().ListUsersByUserGroupID(Ctx(), kStaffGroup);
    ASSERT_TRUE(users) << Msg(ErrOf(users));
    std::vector<std::pair<int64_t, std::string>> got;
    for (const auto& u : *users) {
      got.emplace_back(u.ID, u.Email);
      EXPECT_EQ(u.Name, "");
    }
    EXPECT_EQ(Sorted(got), (std::vector<std::pair<int64_t, std::string>>{{kAnn, "ann@example.com"},
                                                                          {kBob, "bob@example.com"}}));
    auto members = S().GetMembersByGroupID(Ctx(), kStaffGroup);
    ASSERT_TRUE(members);
    EXPECT_EQ(members->size(), 2u);
    // A deleted group gives an empty list, not an error, even though Bob is still linked to it.
    EXPECT_EQ(S().ListUsersByUserGroupID(Ctx(), kOldGroup)->size(), 0u);
    EXPECT_EQ(S().GetMembersByGroupID(Ctx(), kOldGroup)->size(), 0u);
  });
  Case("group ids per user include deleted groups, names only live ones", [&] {
    auto ids = S().GetUserGroupIDsByUserIDs(Ctx(), {kBob, kAnn, kCid});
    ASSERT_TRUE(ids) << Msg(ErrOf(ids));
    // Cid belongs to no group and so has no key in the map at all; callers must not expect an
    // empty entry for each id they pass.
    EXPECT_EQ(*ids, (std::map<int64_t, std::vector<int64_t>>{{kAnn, {kStaffGroup}},
                                                             {kBob, {kStaffGroup, kOldGroup}}}));
    // Bob now has links to Admins, Staff and Old. The names come back in alphabetical order
    // without Old.
    Sql("INSERT INTO users_user_groups (user_id, user_group_id) VALUES (103, 51)");
    auto names = S().GetUserGroupNamesByUserIDs(Ctx(), {kBob, kCid});
    ASSERT_TRUE(names) << Msg(ErrOf(names));
    EXPECT_EQ(*names, (std::map<int64_t, std::vector<std::string>>{{kBob, {"Admins", "Staff"}}}));
    EXPECT_TRUE(S().GetUserGroupIDsByUserIDs(Ctx(), {})->empty());
    EXPECT_TRUE(S().GetUserGroupNamesByUserIDs(Ctx(), {})->empty());
  });
}

TEST_F(GroupsTest, LogoutLimits) {
  // The result is the smallest limit among the user's live groups, and NULL when none of them sets
  // one.
  struct TTLCase {
    const char* name;
    const char* setup;
    int64_t user;
    model::SqlNull<int64_t> want;
  } cases[] = {
      {"no groups", "", kCid, {}},
      {"no group sets one", "", kAnn, {}},
      {"the strictest of 30, NULL and 15",
       "UPDATE user_groups SET max_inactive_logout_ttl_min = 30 WHERE id = 51;"
       "UPDATE user_groups SET max_inactive_logout_ttl_min = 15 WHERE id = 52;"
       "INSERT INTO user_groups (id, name, global_role_id) VALUES (54, 'Unset', 41);"
       "INSERT INTO users_user_groups (user_id, user_group_id) VALUES (102, 51), (102, 54)",
       kAnn, model::SqlNull<int64_t>(15)},
      {"a deleted group's limit does not count",
       "UPDATE user_groups SET max_inactive_logout_ttl_min = 5 WHERE id = 53;"
       "UPDATE user_groups SET max_inactive_logout_ttl_min = 60 WHERE id = 52",
       kBob, model::SqlNull<int64_t>(60)},
  };
  for (const auto& c : cases) {
    Case(c.name, [&] {
      if (*c.setup) Sql(c.setup);
      auto got = S().GetUserMaxInactiveLogoutTTLMin(Ctx(), c.user);
      ASSERT_TRUE(got) << Msg(ErrOf(got));
      EXPECT_EQ(*got, c.want);
    });
  }
  Case("members whose own limit is above a new group limit", [&] {
    // Gives Ann and the deleted user a limit of 90 and Bob one of 30, then adds the deleted user
    // and Cid to Staff.
    Sql("UPDATE users SET inactive_logout_ttl_min = 90 WHERE id IN (102, 105);"
        "UPDATE users SET inactive_logout_ttl_min = 30 WHERE id = 103;"
        "INSERT INTO users_user_groups (user_id, user_group_id) VALUES (105, 52), (104, 52)");
    // The comparison is strict: at a group limit of 30 Bob's own 30 is not above it, while at 20
    // it is. The deleted user's 90 never counts, and Cid is in neither list.
    EXPECT_EQ(Sorted(*S().GetUserIDsWithHigherLogoutTTL(Ctx(), kStaffGroup, 30)), (std::vector<int64_t>{kAnn}));
    EXPECT_EQ(Sorted(*S().GetUserIDsWithHigherLogoutTTL(Ctx(), kStaffGroup, 20)), (std::vector<int64_t>{kAnn, kBob}));
  });
}

// Adds nothing to its base; it gives the role tests a suite name of their own while they keep the
// same rows and helpers.
class GlobalRolesTest : public GroupsTest {};

TEST_F(GlobalRolesTest, Lookups) {
  Case("by id, name and uid", [&] {
    auto byID = Roles().GetGlobalRoleByID(Ctx(), kAuditor);
    ASSERT_TRUE(byID) << Msg(ErrOf(byID));
    EXPECT_EQ(byID->UID, "uid-auditor");
    EXPECT_EQ(byID->Name, "auditor");
    EXPECT_EQ(byID->Rank, 10);
    EXPECT_EQ(byID->Permissions, (gr::GlobalPerms{"a", "viewUsers"}));
    EXPECT_EQ(Roles().GetGlobalRoleByName(Ctx(), "manager")->ID, kManager);
    EXPECT_EQ(Roles().GetGlobalRoleByUID(Ctx(), "uid-manager")->ID, kManager);
    // The unknown id 999 is left out of the result without failing the call.
    EXPECT_EQ(IDsOf(Roles().GetGlobalRoles(Ctx(), {kManager, kAuditor, 999})),
              (std::vector<int64_t>{kAuditor, kManager}));
    EXPECT_TRUE(*S().CheckIfGlobalRoleWithNameExist(Ctx(), "auditor"));
  });
  // The lookups return different result types, so each lambda reduces its result to the error
  // alone, which lets one table and one loop cover them.
  struct MissCase {
    const char* name;
    std::function<Error(RolePQStore&, model::DBContext&)> call;
    Error want;
  } misses[] = {
      {"unknown id", [](auto& s, auto& c) { return ErrOf(s.GetGlobalRoleByID(c, 999)); }, ErrEntryNotFound()},
      {"a name in other letter case", [](auto& s, auto& c) { return ErrOf(s.GetGlobalRoleByName(c, "Auditor")); },
       ErrEntryNotFound()},
      {"unknown uid", [](auto& s, auto& c) { return ErrOf(s.GetGlobalRoleByUID(c, "uid-x")); }, ErrEntryNotFound()},
      {"an empty id list", [](auto& s, auto& c) { return ErrOf(s.GetGlobalRoles(c, {})); }, pg::ErrEmptyList()},
  };
  for (const auto& m : misses) {
    Case(m.name, [&] { EXPECT_EQ(m.call(Roles(), Ctx()), m.want); });
  }
  Case("the active role of a group", [&] {
    EXPECT_EQ(S().GetActiveGlobalRoleByUserGroupID(Ctx(), kOldGroup)->ID, kManager);  // a deleted group too
    // Manager becomes deprecated and auditor gets a NULL flag. Both count as not active, so
    // neither group has an active role any more, and the answer is the same as for an unknown
    // group.
    Sql("UPDATE global_roles SET deprecated = true WHERE id = 42; UPDATE global_roles SET deprecated = NULL "
        "WHERE id = 41");
    EXPECT_EQ(ErrOf(S().GetActiveGlobalRoleByUserGroupID(Ctx(), kAdminsGroup)), ErrEntryNotFound());
    EXPECT_EQ(ErrOf(S().GetActiveGlobalRoleByUserGroupID(Ctx(), kStaffGroup)), ErrEntryNotFound());
    EXPECT_EQ(ErrOf(S().GetActiveGlobalRoleByUserGroupID(Ctx(), 999)), ErrEntryNotFound());
  });
}

TEST_F(GlobalRolesTest, RolesAndRankOfAUser) {
  // The roles come from the user's live groups, and the rank is the highest among them, or 0 when
  // there is none.
  struct UserCase {
    const char* name;
    const char* setup;
    int64_t user;
    std::vector<int64_t> roles;  // one entry per live group
    int64_t rank;
  } cases[] = {
      {"one group", "", kAnn, {kAuditor}, 10},
      {"a deleted group counts for nothing", "", kBob, {kAuditor}, 10},
      {"no group at all has rank 0", "", kCid, {}, 0},
      {"only a deleted group has rank 0", "DELETE FROM users_user_groups WHERE user_id = 103 AND user_group_id = 52",
       kBob, {}, 0},
      {"a role shared by two groups comes twice",
       "INSERT INTO user_groups (id, name, global_role_id) VALUES (54, 'Auditors 2', 41);"
       "INSERT INTO users_user_groups (user_id, user_group_id) VALUES (102, 54)",
       kAnn, {kAuditor, kAuditor}, 10},
      {"the highest rank of two", "INSERT INTO users_user_groups (user_id, user_group_id) VALUES (102, 51)", kAnn,
       {kAuditor, kManager}, 20},
  };
  for (const auto& c : cases) {
    Case(c.name, [&] {
      if (*c.setup) Sql(c.setup);
      EXPECT_EQ(IDsOf(Roles().GetUserRoles(Ctx(), c.user)), c.roles);
      auto rank = Roles().GetUserRoleRank(Ctx(), c.user);
      ASSERT_TRUE(rank) << Msg(ErrOf(rank));
      EXPECT_EQ(*rank, c.rank);
      // The expected answer is derived from the same role list, so a role reached through a
      // deleted group must be denied here as well.
      EXPECT_EQ(*Roles().IsUserHasRole(Ctx(), c.user, "uid-auditor"), std::ranges::count(c.roles, kAuditor) > 0);
      EXPECT_EQ(*Roles().IsUserHasRole(Ctx(), c.user, "uid-manager"), std::ranges::count(c.roles, kManager) > 0);
    });
  }
}

TEST_F(GlobalRolesTest, ListsAndPages) {
  Case("the bounded list stops at 1000 rows, the full one does not", [&] {
    // With 1500 rows added to the fixture's roles, the table is well past the bound of 1000.
    Sql("INSERT INTO global_roles (uid, name, rank) SELECT 'u' || g, 'role ' || g, 1 FROM generate_series(1, 1500) g");
    const int64_t all = Int("SELECT count(*) FROM global_roles");
    ASSERT_GT(all, 1500);
    auto bounded = Roles().ListGlobalRoles(Ctx(), false);
    ASSERT_TRUE(bounded) << Msg(ErrOf(bounded));
    ASSERT_EQ(bounded->size(), 1000u);
    EXPECT_EQ(bounded->front().ID, Int("SELECT min(id) FROM global_roles"));
    EXPECT_TRUE(std::ranges::is_sorted(*bounded, {}, &gr::GlobalRole::ID));
    // Offset 999 skips 999 rows and yields the 1000th by id, so the bounded list must be the first
    // 1000 ids without gaps.
    EXPECT_EQ(bounded->back().ID, Int("SELECT id FROM global_roles ORDER BY id OFFSET 999 LIMIT 1"));
    EXPECT_EQ(static_cast<int64_t>(S().GetAllGlobalRoles(Ctx())->size()), all);
    // The start index counts from 1, and the total is the size of the whole table, not of the
    // page.
    auto [page, total] = *S().GetAllGlobalRolesForBrevik(Ctx(), model::brevik::GetParams{.StartIndex = 1, .Count = 10});
    EXPECT_EQ(page.size(), 10u);
    EXPECT_EQ(total, all);
    // Starting at all - 2 leaves three rows: with 1502 roles these are numbers 1500, 1501 and
    // 1502. The page is cut short at the end and the total is unchanged.
    auto [tail, total2] =
        *S().GetAllGlobalRolesForBrevik(Ctx(), model::brevik::GetParams{.StartIndex = all - 2, .Count = 10});
    EXPECT_EQ(tail.size(), 3u);
    EXPECT_EQ(total2, all);
  });
  Case("a start index below 1 reads from the first row", [&] {
    const int64_t all = Int("SELECT count(*) FROM global_roles");
    // Index 0 is treated as 1. The count of 100 is larger than the fixture's number of roles, so
    // the whole table fits on the page.
    auto [page, total] = *S().GetAllGlobalRolesForBrevik(Ctx(), model::brevik::GetParams{.StartIndex = 0, .Count = 100});
    EXPECT_EQ(static_cast<int64_t>(page.size()), all);
    EXPECT_EQ(total, all);
  });
  // A directory pages through the roles while roles it has read are renamed: every role comes on
  // exactly one page.
  Case("pages read while the roles read are renamed show each role once", [&] {
    const int64_t all = Int("SELECT count(*) FROM global_roles");
    for (const int64_t count : {1, 3}) {
      SCOPED_TRACE("count " + std::to_string(count));
      std::map<int64_t, int> seen;
      // The renames do not change the number of roles, so the total taken at the start stays a
      // valid end for the loop.
      for (int64_t start = 1; start <= all; start += count) {
        auto got = S().GetAllGlobalRolesForBrevik(Ctx(), model::brevik::GetParams{.StartIndex = start, .Count = count});
        ASSERT_TRUE(got) << Msg(ErrOf(got));
        for (const auto& role : got->first) {
          ++seen[role.ID];
          // The rename comes between two page reads on purpose. Paging by name could move a role
          // across a page boundary, and without a fixed order PostgreSQL may return an updated row
          // in another place. Either could repeat one role and skip another.
          ASSERT_EQ(Msg(S().RenameGlobalRole(Ctx(), role.ID, role.Name + "'")), "");
        }
      }
      // The size shows that no role was missed; the loop below shows that none came twice.
      EXPECT_EQ(static_cast<int64_t>(seen.size()), all);
      for (const auto& [id, times] : seen) EXPECT_EQ(times, 1) << "role " << id;
    }
  });
  Case("without deprecated roles, a NULL flag counts as deprecated", [&] {
    Sql("UPDATE global_roles SET deprecated = NULL WHERE id = 41;"
        "INSERT INTO global_roles (id, uid, name, deprecated) VALUES (43, 'uid-d', 'dep', true)");
    auto live = IDsOf(Roles().ListGlobalRoles(Ctx(), true));
    auto all = IDsOf(Roles().ListGlobalRoles(Ctx(), false));
    EXPECT_EQ(static_cast<int64_t>(all.size()), Int("SELECT count(*) FROM global_roles"));
    EXPECT_TRUE(std::ranges::count(live, kManager));
    EXPECT_FALSE(std::ranges::count(live, kAuditor));
    EXPECT_FALSE(std::ranges::count(live, 43));
    // Exactly two roles are missing from the live list: auditor with its NULL flag and the new
    // role 43.
    EXPECT_EQ(live.size() + 2, all.size());
  });
}

TEST_F(GlobalRolesTest, Writes) {
  Case("insert sets the id and leaves rank and flag at their defaults", [&] {
    // The rank of 7 is set so that the test can see it ignored: the stored row has rank 0. The
    // type, in contrast, is written on insert.
    gr::GlobalRole role{.UID = "uid-new", .Name = "new", .Permissions = {"x"}, .Rank = 7, .Type = "ldap"};
    ASSERT_EQ(Msg(Roles().InsertGlobalRole(Ctx(), role)), "");
    EXPECT_GT(role.ID, 1000);
    auto got = *Roles().GetGlobalRoleByID(Ctx(), role.ID);
    EXPECT_EQ(got.Rank, 0);
    EXPECT_FALSE(got.Deprecated);
    EXPECT_EQ(got.Type, std::optional<std::string>("ldap"));
    EXPECT_EQ(got.Permissions, gr::GlobalPerms{"x"});
  });
  Case("upsert of a known uid keeps rank, flag and type; of a new uid inserts", [&] {
    Sql("UPDATE global_roles SET deprecated = true, type = 'ldap' WHERE id = 41");
    // The uid decides which row is meant. The id 777 and the rank 99 are decoys: the existing row
    // keeps its own id 41 and its rank 10, and just the name and permissions change.
    gr::GlobalRole role{.ID = 777, .UID = "uid-auditor", .Name = "auditors", .Permissions = {"p"}, .Rank = 99};
    ASSERT_EQ(Msg(S().UpsertGlobalRole(Ctx(), role)), "");
    auto got = *Roles().GetGlobalRoleByID(Ctx(), kAuditor);
    EXPECT_EQ(got.Name, "auditors");
    EXPECT_EQ(got.Permissions, gr::GlobalPerms{"p"});
    EXPECT_EQ(got.Rank, 10);
    EXPECT_TRUE(got.Deprecated);
    EXPECT_EQ(got.Type, std::optional<std::string>("ldap"));
    role.UID = "uid-fresh";
    role.Name = "fresh";
    ASSERT_EQ(Msg(S().UpsertGlobalRole(Ctx(), role)), "");
    auto fresh = *Roles().GetGlobalRoleByUID(Ctx(), "uid-fresh");
    // On the insert path the passed id is not used either, and the rank is again 0 instead of 99.
    EXPECT_NE(fresh.ID, 777);
    EXPECT_EQ(fresh.Rank, 0);
    EXPECT_EQ(fresh.Type, std::nullopt);
  });
  Case("update writes all but the type; rename; ranks in one go", [&] {
    auto role = *Roles().GetGlobalRoleByID(Ctx(), kAuditor);
    role.Name = "auditor 2";
    role.Rank = 15;
    role.Deprecated = true;
    // The type must stay NULL: an update does not write it, though insert does.
    role.Type = "ldap";
    ASSERT_EQ(Msg(S().UpdateGlobalRole(Ctx(), role)), "");
    auto got = *Roles().GetGlobalRoleByID(Ctx(), kAuditor);
    EXPECT_EQ(got.Name, "auditor 2");
    EXPECT_EQ(got.Rank, 15);
    EXPECT_TRUE(got.Deprecated);
    EXPECT_EQ(got.Type, std::nullopt);
    ASSERT_EQ(Msg(S().RenameGlobalRole(Ctx(), kManager, "boss")), "");
    EXPECT_TRUE(*S().CheckIfGlobalRoleWithNameExist(Ctx(), "boss"));
    EXPECT_FALSE(*S().CheckIfGlobalRoleWithNameExist(Ctx(), "manager"));
    // Swaps the order of the two roles in one call. Id 999 matches no row and is passed over
    // without an error, so a caller does not learn that it was missing.
    ASSERT_EQ(Msg(S().UpdateGlobalRolesRanks(Ctx(), {gr::GlobalRole{.ID = kAuditor, .Rank = 20},
                                                     gr::GlobalRole{.ID = kManager, .Rank = 10},
                                                     gr::GlobalRole{.ID = 999, .Rank = 5}})),
              "");
    EXPECT_EQ(Roles().GetGlobalRoleByID(Ctx(), kAuditor)->Rank, 20);
    EXPECT_EQ(Roles().GetGlobalRoleByID(Ctx(), kManager)->Rank, 10);
    EXPECT_EQ(Msg(S().UpdateGlobalRolesRanks(Ctx(), {})), "");
    // Updating an unknown id changes nothing and still succeeds.
    EXPECT_EQ(Msg(S().UpdateGlobalRole(Ctx(), gr::GlobalRole{.ID = 999, .UID = "z", .Name = "z"})), "");
  });
  Case("a role still held by a group is not deleted", [&] {
    // Staff still refers to auditor, so the foreign key blocks the delete.
    EXPECT_TRUE(pg::IsForeignKeyViolation(S().DeleteGlobalRole(Ctx(), kAuditor)));
  });
  Case("delete", [&] {
    Sql("INSERT INTO global_roles (id, uid, name) VALUES (43, 'uid-d', 'spare')");
    ASSERT_EQ(Msg(S().DeleteGlobalRole(Ctx(), 43)), "");
    EXPECT_EQ(ErrOf(Roles().GetGlobalRoleByID(Ctx(), 43)), ErrEntryNotFound());
    // Deleting a role that is already gone is no error, so the call can be repeated.
    EXPECT_EQ(Msg(S().DeleteGlobalRole(Ctx(), 43)), "");
  });
  Case("a name another role holds is refused", [&] {
    EXPECT_TRUE(pg::IsUniqueViolation(S().RenameGlobalRole(Ctx(), kAuditor, "manager")));
  });
  Case("an upsert of a new uid onto a name another role holds is refused", [&] {
    // The uid is new, so the upsert takes its insert path and hits the unique name. A clash on the
    // name is not turned into an update of the manager role.
    EXPECT_TRUE(pg::IsUniqueViolation(
        S().UpsertGlobalRole(Ctx(), gr::GlobalRole{.UID = "uid-other", .Name = "manager", .Permissions = {"p"}})));
  });
  Case("the users' old column is dropped once, then the call does nothing", [&] {
    ASSERT_EQ(Msg(S().RemoveGlobalRoleIDFromUsers(Ctx())), "");
    EXPECT_EQ(Int("SELECT count(*) FROM information_schema.columns WHERE table_name = 'users' "
                  "AND column_name = 'global_role_id'"),
              0);
    // The column no longer exists at this point, so the call must cope with that and succeed
    // again.
    EXPECT_EQ(Msg(S().RemoveGlobalRoleIDFromUsers(Ctx())), "");
  });
}

// Two first writes of one role at once: the second waits for the first one's uid and, once that
// commits, writes its name and permissions over that row.
TEST_F(GlobalRolesTest, ConcurrentFirstWritesOfARoleLeaveOneRowHoldingTheLaterOne) {
  // Both writes share one uid but differ in name and permissions, so the surviving row shows whose
  // values it holds.
  const gr::GlobalRole first{.UID = "uid-race", .Name = "racers", .Permissions = {"a"}};
  const gr::GlobalRole later{.UID = "uid-race", .Name = "racers 2", .Permissions = {"b"}};
  auto raced = WriteWhileAnotherWrites([&](model::DBContext& c) { return S().UpsertGlobalRole(c, first); },
                                       [&](model::DBContext& c) { return S().UpsertGlobalRole(c, later); });
  // Without this check the test could pass with the two writes merely running one after the other,
  // which would prove nothing about the race.
  EXPECT_TRUE(raced.met) << "the second write did not meet the first";
  EXPECT_FALSE(raced.second) << Msg(raced.second);

  // The race commits its row, so the reading and the clean-up use a separate context instead of
  // the one from Ctx().
  auto plain = PlainCtx();
  auto rows = S().GetAllGlobalRoles(*plain);
  ASSERT_TRUE(rows) << Msg(rows.error());
  // Collects each row with the uid instead of looking one up, so that a duplicate would show.
  std::vector<gr::GlobalRole> raced_rows;
  for (const auto& r : *rows) {
    if (r.UID == "uid-race") raced_rows.push_back(r);
  }
  // Has to be an ASSERT, because front() on an empty vector is undefined.
  ASSERT_EQ(raced_rows.size(), 1u);
  EXPECT_EQ(raced_rows.front().Name, "racers 2");
  EXPECT_EQ(raced_rows.front().Permissions, gr::GlobalPerms{"b"});
  // The row was committed, so the test removes it itself; otherwise it would stay in the table for
  // whatever runs next.
  ASSERT_EQ(Msg(S().DeleteGlobalRole(*plain, raced_rows.front().ID)), "");
}

}  // namespace
}  // namespace zc::store::fixture
