// Global roles: who may give, change, rank and delete which role (ranks included), the rules of
// names, permissions and the built-in roles, and the lookups.
#include <functional>
#include <sstream>

#include "access_fixture.h"
#include "cloud/errors/store.h"
#include "cloud/services/globalrole/service.h"

namespace zc::service::role::testing {
namespace {

namespace gr = model::globalroles;
using services::globalrole::Service;

// Too low a rank and a missing permission are refused with the same key, so the answer does not
// tell the two apart.
constexpr std::string_view kRefused = "user.has.not.required.global.permission";

// Puts the global role service on top of the shared access fixture, over the same store and
// permission service, so a role changed through svc_ can be checked at once through G().
class GlobalRolesTest : public AccessTest {
 protected:
  // The base must be set up first, since the store and the permission service come from it. User
  // 101 is ann, in group 70 with rank 10, and 102 is bob, in group 71 with rank 20. Group 75 and
  // role 24 are of the ldap type, for the rules on directory objects.
  void SetUp() override {
    AccessTest::SetUp();
    // G() returns a reference to an object owned by the fixture. The shared pointer therefore gets
    // a deleter that does nothing; an ordinary one would destroy the service a second time.
    auto s = Service::New({.Store = db_, .Perms = std::shared_ptr<services::globalperms::Service>(&G(), [](auto*) {})});
    // A fatal failure here keeps googletest from running the test body, so svc_ is never used
    // while null.
    ASSERT_TRUE(s) << s.error().Message();
    svc_ = *s;
    // Role managers of ranks 10 (ann) and 20 (bob); a group to give roles to, now holding the
    // policy viewer's role (rank 10); a deprecated role of rank 5 and one of rank 30.
    Exec(R"SQL(
INSERT INTO global_roles (id, uid, name, permissions, rank, deprecated) VALUES
  (20, '00000000-0000-4000-8000-000000000020', 'manager-10',
   '"assignGlobalRole"=>"", "manageGlobalRoles"=>"", "viewUsers"=>""', 10, false),
  (21, '00000000-0000-4000-8000-000000000021', 'manager-20',
   '"assignGlobalRole"=>"", "manageGlobalRoles"=>"", "viewUsers"=>""', 20, false),
  (22, '00000000-0000-4000-8000-000000000022', 'old-5', NULL, 5, true),
  (23, '00000000-0000-4000-8000-000000000023', 'old-30', NULL, 30, true),
  (24, '00000000-0000-4000-8000-000000000024', 'directory', NULL, 0, false);
UPDATE global_roles SET type = 'ldap' WHERE id = 24;
INSERT INTO user_groups (id, name, global_role_id) VALUES (70, 'Managers10', 20), (71, 'Managers20', 21),
  (72, 'Target', 10), (73, 'High', 12), (74, 'OldFolk', 22);
INSERT INTO user_groups (id, name, global_role_id, type) VALUES (75, 'FromDirectory', 10, 'ldap');
INSERT INTO users_user_groups (user_id, user_group_id) VALUES (101, 70), (102, 71), (103, 74);
)SQL");
  }
  // Reads the table directly, as RankOf does, so what the role service claims is compared with
  // what was really stored.
  int64_t RoleOf(int64_t group) { return Int(fmt::format("SELECT global_role_id FROM user_groups WHERE id = {}", group)); }
  int64_t RankOf(int64_t role) { return Int(fmt::format("SELECT rank FROM global_roles WHERE id = {}", role)); }
  // Every role's rank as it stands.
  std::map<int64_t, int64_t> Ranks() {
    std::map<int64_t, int64_t> out;
    std::stringstream pairs(Text("SELECT string_agg(id || ' ' || rank, ' ') FROM global_roles"));
    // The query yields one line of alternating numbers, such as "10 10 11 20", which becomes {10:
    // 10, 11: 20}. The loop ends when no further pair can be read, so an empty text gives an empty
    // map.
    for (int64_t id, rank; pairs >> id >> rank;) out[id] = rank;
    return out;
  }
  // The built-in roles are looked up by uid, as the name can change: the last test renames the
  // administrator role and still finds it this way.
  int64_t AdminID() { return Int("SELECT id FROM global_roles WHERE uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e'"); }
  int64_t DefaultID() { return Int("SELECT id FROM global_roles WHERE uid = 'f14e888d-f0da-4900-9454-969bdfb8697b'"); }

  std::shared_ptr<Service> svc_;
};

// A role above the actor's rank is out of his reach in every operation: giving it, replacing it on
// a group, changing, deleting or ranking it. An equal rank is enough, as in the rows where 10 acts
// on 10 and 20 on 20.
TEST_F(GlobalRolesTest, NobodyGivesChangesRanksOrDeletesARoleAboveHisRank) {
  // Roles: policy-viewer 10, policy-editor 20, user-editor 30, old-5 and old-30 deprecated.
  enum Op { Assign, AssignOverHigher, Update, Delete, Rank };
  // A role of -1 stands for the administrator role, and the loop swaps in its real id before the
  // case runs.
  struct Case {
    const char* name;
    int64_t actor;  // ann ranks 10, bob 20, root 100
    Op op;
    int64_t role;   // the role given, changed or deleted; for Rank the role moved
    int64_t value;  // the new rank for Rank
    bool allowed;
  };
  // Replacing looks at both roles: ann may give role 10, but not to a group that now holds one of
  // 30. Ranking looks at the old and the new rank: 10 to 11 is refused for the new one, 30 to 1
  // for the old one. The administrator is not held to his own rank of 100 and may set 150.
  const std::vector<Case> cases = {
      {"10 gives a role of 10", kAnn, Assign, 10, 0, true},
      {"10 gives a role of 20", kAnn, Assign, 11, 0, false},
      {"10 gives the administrator's role to his own group", kAnn, Assign, -1, 0, false},
      {"20 gives a role of 20", kBob, Assign, 11, 0, true},
      {"10 replaces a group's role of 30", kAnn, AssignOverHigher, 10, 0, false},
      {"100 replaces a group's role of 30", kRoot, AssignOverHigher, 10, 0, true},
      {"10 changes a role of 10", kAnn, Update, 10, 0, true},
      {"10 changes a role of 30", kAnn, Update, 12, 0, false},
      {"20 changes a role of 30", kBob, Update, 12, 0, false},
      {"10 deletes a deprecated role of 5", kAnn, Delete, 22, 0, true},
      {"10 deletes a deprecated role of 30", kAnn, Delete, 23, 0, false},
      {"100 deletes a deprecated role of 30", kRoot, Delete, 23, 0, true},
      {"10 lowers a role of 10 to 5", kAnn, Rank, 10, 5, true},
      {"10 raises a role of 10 to 11", kAnn, Rank, 10, 11, false},
      {"10 lowers a role of 30", kAnn, Rank, 12, 1, false},
      {"100 raises a role to 90", kRoot, Rank, 10, 90, true},
      {"the administrator raises a role above himself", kRoot, Rank, 10, 150, true},
      {"20 lowers the administrators' role of 100", kBob, Rank, -1, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t role = c.role == -1 ? AdminID() : c.role;
    // The lambda always ends in an error, which makes the transaction undo its work. A case that
    // succeeded is therefore known by the text "roll back", while a refused one comes out with its
    // own error.
    Error err = InTx([&](model::DBContext& tx) -> Error {
      Error e;
      switch (c.op) {
        case Assign:
          // Ann acts on group 70, which she belongs to, so the row about giving the
          // administrator's role to one's own group really is that. The other actors use group 72.
          e = svc_->AssignRoleByUser(tx, U(c.actor), c.actor == kAnn ? 70 : 72, role);
          break;
        case AssignOverHigher:
          // Group 73 carries role 12 of rank 30. The role given is within the actor's rank here,
          // so only the role being replaced can cause a refusal.
          e = svc_->AssignRoleByUser(tx, U(c.actor), 73, role);
          break;
        case Update: {
          gr::GlobalRoleParams p;
          p.ID = role;
          // Built from the id, so that the new name differs for each role: role names are unique,
          // and a clash would be refused for another reason than rank.
          p.Name = fmt::format("renamed-{}", role);
          auto r = svc_->UpdateRoles(tx, {p}, U(c.actor));
          e = r ? Error() : r.error();
          break;
        }
        case Delete:
          e = svc_->DeleteRoleByUser(tx, role, U(c.actor));
          break;
        case Rank: {
          // The whole map: every role keeps its rank but the one moved.
          std::map<int64_t, int64_t> ranks = Ranks();
          // The map also carries roles far above the actor, at the ranks they already have. Ann
          // sends the administrator role as 100 and may still lower role 10 to 5, so only ranks
          // that really change are judged.
          ranks[role] = c.value;
          e = svc_->UpdateGlobalRolesRanks(tx, U(c.actor), ranks);
          break;
        }
      }
      // Nothing of a case stays for the next.
      return e ? e : NewError("roll back");
    });
    if (c.allowed) {
      EXPECT_EQ(err.Message(), "roll back");
    } else {
      EXPECT_EQ(Key(err), kRefused);
      EXPECT_EQ(services::testing::Status(err), 403);
    }
  }
  // A partial rank map sets the others to 0: refused to whom it would move a role above him.
  EXPECT_EQ(Key(InTx([&](model::DBContext& tx) { return svc_->UpdateGlobalRolesRanks(tx, U(kBob), {{10, 10}}); })),
            kRefused);
  // This one is kept, as the lambda returns the service's own result and no error to undo it. Role
  // 10 goes to 7 and the roles left out of the map go to 0, the administrator role among them, and
  // the next step starts from that state.
  ASSERT_FALSE(InTx([&](model::DBContext& tx) { return svc_->UpdateGlobalRolesRanks(tx, U(kRoot), {{10, 7}}); }));
  EXPECT_EQ(RankOf(10), 7);
  EXPECT_EQ(RankOf(AdminID()), 0) << "the whole map is replaced";
  // As on a new installation, where every role is unranked: the administrator still ranks them.
  ASSERT_FALSE(InTx([&](model::DBContext& tx) {
    // The administrator's own role has rank 0 at this point, yet he may set ranks of 100 and 20.
    // His right to rank roles therefore cannot come from his rank.
    return svc_->UpdateGlobalRolesRanks(tx, U(kRoot), {{AdminID(), 100}, {10, 3}, {21, 20}});
  }));
  EXPECT_EQ(RankOf(AdminID()), 100);
  EXPECT_EQ(RankOf(10), 3);
}

// As an installation starts, every role unranked: ranks then tell no administrator from a role
// manager, and the administrator role is given, taken from a group or changed by an
// administrator alone.
TEST_F(GlobalRolesTest, WithEveryRoleUnrankedTheAdministratorRoleIsAnAdministratorsToGive) {
  // With all ranks equal, a comparison of 0 with 0 refuses nobody. Any refusal below must come
  // from the administrator role being treated as a special one.
  Exec("UPDATE global_roles SET rank = 0");
  struct Case {
    const char* name;
    int64_t actor;
    std::function<Error(model::DBContext&)> run;
    bool allowed;
  };
  // Changes nothing but the name, and reduces the result to its error so that a case can return it
  // directly.
  auto rename = [&](model::DBContext& tx, int64_t actor, int64_t role) -> Error {
    gr::GlobalRoleParams p;
    p.ID = role;
    p.Name = fmt::format("renamed-{}", role);
    auto r = svc_->UpdateRoles(tx, {p}, U(actor));
    return r ? Error() : r.error();
  };
  // Group 60 is the administrators' group, so giving it role 10 would take the administrator role
  // away from it. That is refused to bob just as giving the role is, although role 10 is one he
  // may hand to group 72.
  const Case cases[] = {
      {"a role manager gives the administrator role to his own group", kBob,
       [&](model::DBContext& tx) { return svc_->AssignRoleByUser(tx, U(kBob), 71, AdminID()); }, false},
      {"a role manager gives another role to the administrators' group", kBob,
       [&](model::DBContext& tx) { return svc_->AssignRoleByUser(tx, U(kBob), 60, 10); }, false},
      {"a role manager changes the administrator role", kBob,
       [&](model::DBContext& tx) { return rename(tx, kBob, AdminID()); }, false},
      {"a role manager gives another role", kBob,
       [&](model::DBContext& tx) { return svc_->AssignRoleByUser(tx, U(kBob), 72, 10); }, true},
      {"a role manager changes another role", kBob, [&](model::DBContext& tx) { return rename(tx, kBob, 10); }, true},
      {"the administrator gives the administrator role", kRoot,
       [&](model::DBContext& tx) { return svc_->AssignRoleByUser(tx, U(kRoot), 72, AdminID()); }, true},
      {"the administrator changes the administrator role", kRoot,
       [&](model::DBContext& tx) { return rename(tx, kRoot, AdminID()); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = InTx([&](model::DBContext& tx) -> Error {
      Error e = c.run(tx);
      // As in the rank test, success is turned into an error so that each case starts from the
      // same data.
      return e ? e : NewError("roll back");
    });
    if (c.allowed) {
      EXPECT_EQ(err.Message(), "roll back");
    } else {
      EXPECT_EQ(Key(err), kRefused) << err.Message();
      EXPECT_EQ(services::testing::Status(err), 403);
    }
  }
  // Neither the refused calls nor the undone ones left a trace: bob's group still has his manager
  // role, and the administrators' group has theirs.
  EXPECT_EQ(RoleOf(71), 21);
  EXPECT_EQ(RoleOf(60), AdminID());
}

// Goes through the refusals first, each with its own key, and then one assignment that succeeds,
// following it into the audit and into the permission check.
TEST_F(GlobalRolesTest, GivingARoleToAGroup) {
  auto ctx = AuditCtx();
  EXPECT_EQ(Key(svc_->AssignRoleByUser(*ctx, U(kNobody), 72, 10)), kRefused);
  EXPECT_EQ(Key(svc_->AssignRoleByUser(*ctx, U(kRoot), 75, 10)), "error.forbidden.assign.global.role.to.ldap.user.group");
  EXPECT_EQ(Key(svc_->AssignRoleByUser(*ctx, U(kRoot), 9999, 10)), "error.user.group.name.not.exist");
  EXPECT_EQ(Key(svc_->AssignRoleByUser(*ctx, U(kRoot), 72, 9999)), "error.global.role.not.exist");
  Error old = svc_->AssignRoleByUser(*ctx, U(kRoot), 72, 22);
  EXPECT_EQ(Key(old), "error.global.role.is.deprecated");
  // The key stays the same for every deprecated role, while the message says which role it was.
  // The search looks for a part of the text, so words around it do not matter.
  EXPECT_NE(old.Message().find("global role with name old-5 is marked as deprecated"), std::string::npos);
  // None of the refused calls above changed the group, including those that failed late because of
  // the role and not the group.
  EXPECT_EQ(RoleOf(72), 10);
  // A fresh audit context, so that the record read below holds this one assignment and nothing of
  // the refused attempts.
  auto actx = AuditCtx();
  ASSERT_FALSE(svc_->AssignRoleByUser(*actx, U(kRoot), 72, 11));
  EXPECT_EQ(RoleOf(72), 11);
  const std::string audit = model::ToJSON(*AuditOf(*actx));
  // The record gives the role by id and by name and the group by name.
  EXPECT_NE(audit.find(R"("roleID":11)"), std::string::npos) << audit;
  EXPECT_NE(audit.find(R"("roleName":"policy-editor")"), std::string::npos) << audit;
  EXPECT_NE(audit.find(R"("updatedGroup":"Target")"), std::string::npos) << audit;
  // The next permission check sees the group's new role.
  Exec("INSERT INTO users_user_groups (user_id, user_group_id) VALUES (115, 72)");
  // User 115 has just joined the group. Role 10 only views policies, so editing them is allowed
  // only if the check sees role 11.
  EXPECT_FALSE(G().CheckPerm(*Ctx(), U(kNobody), "editDomainPolices"));
}

// Creation is tried with bad input first and then with good input that needs adjusting; after
// that, one update call changes three roles in three different ways.
TEST_F(GlobalRolesTest, CreatingAndUpdatingRoles) {
  auto ctx = Ctx();
  struct Bad {
    gr::GlobalRoleParams params;
    std::string key, text;
  };
  // The second row mixes a valid name with one that differs only in case, and the message must
  // name the invalid one. The last row shows that a deprecated role still occupies its name.
  const std::vector<Bad> bad = {
      {{.Name = ""}, "error.global.role.name.is.empty", "name of global role can't be empty"},
      {{.Name = "x", .Permissions = std::vector<std::string>{"viewUsers", "viewusers"}},
       "error.unknown.global.permission", "unknown global permission: viewusers"},
      {{.Name = "policy-viewer"}, "error.duplicated.global.role.name",
       "request had role name that duplicates existing role name: policy-viewer"},
      {{.Name = "old-5"}, "error.duplicated.global.role.name",
       "request had role name that duplicates existing role name: old-5"},
  };
  for (const auto& b : bad) {
    auto r = svc_->CreateRoleByUser(*ctx, b.params, U(kRoot));
    EXPECT_EQ(Key(ErrOf(r)), b.key);
    EXPECT_NE(ErrOf(r).Message().find(b.text), std::string::npos) << ErrOf(r).Message();
  }
  EXPECT_EQ(Key(ErrOf(svc_->CreateRoleByUser(*ctx, {.Name = "new"}, U(kVic)))), kRefused);
  auto made = svc_->CreateRoleByUser(
      *ctx, {.Name = "watchers", .Deprecated = true, .IsLdapRole = true, .Permissions = std::vector<std::string>{"viewUsers", "viewUsers"}},
      U(kRoot));
  ASSERT_TRUE(made) << ErrOf(made).Message();
  // The permission was sent twice and is kept once.
  EXPECT_EQ(made->Permissions, (gr::GlobalPerms{"viewUsers"}));
  // Reads back rank, deprecated flag, type and uid length. The request asked for a deprecated role
  // and got a live one: a new role starts at rank 0 and not deprecated, whatever is sent. The ldap
  // flag is honoured, and 36 is the length of a UUID written as text.
  EXPECT_EQ(Text(fmt::format("SELECT rank || ':' || deprecated || ':' || type || ':' || length(uid) "
                             "FROM global_roles WHERE id = {}", made->ID)),
            "0:false:ldap:36");

  // The administrator keeps what lets it manage; an absent list keeps a set, an empty one clears it.
  gr::GlobalRoleParams admin{.ID = AdminID(), .Permissions = std::vector<std::string>{}};
  // Permissions is left out here and present but empty in the line below. The service must tell
  // the two apart: the first leaves the stored set alone, the second removes it.
  gr::GlobalRoleParams keep{.ID = 10, .Name = "viewers"};
  gr::GlobalRoleParams clear{.ID = 11, .Permissions = std::vector<std::string>{}};
  auto updated = svc_->UpdateRoles(*ctx, {admin, keep, clear}, U(kRoot));
  ASSERT_TRUE(updated) << ErrOf(updated).Message();
  // An empty list was sent for the administrator role, yet four permissions remain. The count
  // together with the names checked next proves that it is exactly these four.
  EXPECT_EQ(Int(fmt::format("SELECT array_length(akeys(permissions), 1) FROM global_roles WHERE id = {}", AdminID())), 4);
  EXPECT_EQ(Int(fmt::format("SELECT count(*) FROM global_roles WHERE id = {} AND permissions ?& "
                            "ARRAY['manageGlobalRoles','manageDoaminRoles','editUsers','deleteUsers']",
                            AdminID())),
            1);
  // An absent hstore key yields NULL, and joining NULL to text makes the whole text NULL. So
  // "viewers:" proves that the key is still there, with its empty value, beside the new name.
  EXPECT_EQ(Text("SELECT name || ':' || (permissions -> 'viewDomainPolices') FROM global_roles WHERE id = 10"),
            "viewers:");
  // A cleared set is stored as NULL and not as an empty hstore.
  EXPECT_EQ(Int("SELECT count(*) FROM global_roles WHERE id = 11 AND permissions IS NULL"), 1);
  // A directory role keeps its name and flag.
  EXPECT_EQ(Key(ErrOf(svc_->UpdateRoles(*ctx, {{.ID = 24, .Name = "renamed"}}, U(kRoot)))),
            "error.forbidden.edit.ldap.global.role");
  // Sending the name it already has does not count as an edit, and the permissions of a directory
  // role may be changed.
  EXPECT_TRUE(svc_->UpdateRoles(*ctx, {{.ID = 24, .Name = "directory",
                                        .Permissions = std::vector<std::string>{"viewUsers"}}},
                                U(kRoot)));
  EXPECT_EQ(Key(ErrOf(svc_->UpdateRoles(*ctx, {{.ID = 10, .Permissions = std::vector<std::string>{"nope"}}},
                                        U(kRoot)))),
            "error.unknown.global.permission");
}

// Two administrators editing one global role at once, each a part of it: each wrote the whole
// role as it read it, so the later write put back what the earlier had changed. The role's row,
// held by the test, keeps both between their read and their write; both changes stay.
TEST_F(GlobalRolesTest, TwoEditsOfOneRoleAtOnceKeepBothChanges) {
  struct Case {
    std::string name;
    // Each edit fills in only the part it changes. Whatever it leaves out must come from the row
    // as it stands at the write, not from an earlier read.
    gr::GlobalRoleParams first, second;
    std::string want;  // name:permissions:deprecated
  };
  // In the second case the role starts as old-5 with no permissions and deprecated. One edit adds
  // viewUsers, the other clears the flag, and only "old-5:viewUsers:false" shows both.
  const std::vector<Case> cases{
      {"NameAndPermissions", {.ID = 22, .Name = "retired"}, {.ID = 22, .Permissions = std::vector<std::string>{"viewUsers"}},
       "retired:viewUsers:true"},
      {"PermissionsAndFlag", {.ID = 22, .Permissions = std::vector<std::string>{"viewUsers"}},
       {.ID = 22, .Deprecated = false}, "old-5:viewUsers:false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The edits here are committed and not undone, so the role is put back before each case.
    Exec("UPDATE global_roles SET name = 'old-5', permissions = NULL, deprecated = true WHERE id = 22");
    // Each call opens a transaction of its own, which the two edits need in order to meet at the
    // row lock.
    auto edit = [&](const gr::GlobalRoleParams& p) {
      return InTx([&](model::DBContext& tx) -> Error {
        auto done = svc_->UpdateRoles(tx, {p}, U(kRoot));
        return done ? Error() : done.error();
      });
    };
    Error first, second;
    // If the edits did not both wait, they may simply have run one after the other, and a correct
    // result would prove nothing about edits made at once. That is why the test stops here.
    ASSERT_TRUE(BothWaitedOn("SELECT id FROM global_roles WHERE id = 22 FOR UPDATE", [&] { first = edit(c.first); },
                             [&] { second = edit(c.second); }))
        << "the two edits did not both wait";
    EXPECT_FALSE(first) << first.Message();
    EXPECT_FALSE(second) << second.Message();
    // The coalesce keeps the name and flag readable when no permissions are stored, since one NULL
    // would otherwise blank the whole text.
    EXPECT_EQ(Text("SELECT name || ':' || coalesce(array_to_string(akeys(permissions), ','), '') || ':' || deprecated "
                   "FROM global_roles WHERE id = 22"),
              c.want);
  }
}

// Tries each reason for refusing a deletion before one deletion that goes through, and then the
// separate rename call, which takes no user.
TEST_F(GlobalRolesTest, DeletingAndRenamingRoles) {
  auto ctx = Ctx();
  EXPECT_EQ(Key(svc_->DeleteRoleByUser(*ctx, AdminID(), U(kRoot))), "error.not.allowed.to.delete.admin.global.role");
  EXPECT_EQ(Key(svc_->DeleteRoleByUser(*ctx, DefaultID(), U(kRoot))), "error.not.allowed.to.delete.default.global.role");
  EXPECT_EQ(Key(svc_->DeleteRoleByUser(*ctx, 10, U(kRoot))), "error.global.role.is.not.deprecated");
  // This role is not deprecated either, so the key shows that the directory rule is applied ahead
  // of the deprecation rule.
  EXPECT_EQ(Key(svc_->DeleteRoleByUser(*ctx, 24, U(kRoot))), "error.forbidden.delete.ldap.global.role");
  EXPECT_EQ(Key(svc_->DeleteRoleByUser(*ctx, 9999, U(kRoot))), "error.global.role.not.exist");
  // A deprecated role's groups go to the default role before it goes.
  ASSERT_FALSE(svc_->DeleteRoleByUser(*ctx, 22, U(kRoot)));
  EXPECT_EQ(Int("SELECT count(*) FROM global_roles WHERE id = 22"), 0);
  // Group 74 held the deleted role, and it now carries the built-in default one.
  EXPECT_EQ(RoleOf(74), DefaultID());

  EXPECT_EQ(svc_->RenameGlobalRole(*ctx, AdminID(), "boss").Message(), "forbidden.rename.admin.global.role");
  EXPECT_EQ(svc_->RenameGlobalRole(*ctx, 10, "").Message(), "new.global.role.name.is.empty");
  EXPECT_EQ(Key(svc_->RenameGlobalRole(*ctx, 9999, "x")), "error.global.role.not.exist");
  // Renaming a directory role is allowed here, although UpdateRoles refuses it.
  EXPECT_FALSE(svc_->RenameGlobalRole(*ctx, 24, "directory-2"));
  EXPECT_EQ(Text("SELECT name FROM global_roles WHERE id = 24"), "directory-2");
  EXPECT_TRUE(svc_->RenameGlobalRole(*ctx, 24, "policy-viewer")) << "names are unique";
}

// A deleted group still names the role it last carried; that does not keep the role from going,
// in either layer (the newer one's callers move only the live groups), and the deleted group
// stays deleted, naming the default role.
TEST_F(GlobalRolesTest, ARoleThatDeletedGroupsCarriedCanBeDeleted) {
  // A history_time marks a group as deleted. Role 22 is now named by two deleted groups and by the
  // live group 74, while role 24 is named by a deleted group only.
  Exec(R"SQL(
INSERT INTO user_groups (id, name, global_role_id, history_time) VALUES
  (80, 'Gone', 22, now()), (81, 'Gone too', 22, now()), (82, 'Gone directory', 24, now());
)SQL");
  struct Case {
    const char* layer;
    bool moveGroups;
    int64_t role;
    std::vector<int64_t> deletedGroups;
  };
  // The newer layer gets role 24 because no live group carries it: there is nothing its callers
  // would have had to move first, so only the deleted group could stand in the way.
  for (const auto& c : std::vector<Case>{{"older", true, 22, {80, 81}}, {"newer", false, 24, {82}}}) {
    SCOPED_TRACE(c.layer);
    // Whether groups are moved is fixed when the service is made, so each case builds its own and
    // leaves svc_ unused.
    auto s = Service::New({.Store = db_,
                           .Perms = std::shared_ptr<services::globalperms::Service>(&G(), [](auto*) {}),
                           .MoveGroupsOnDelete = c.moveGroups});
    ASSERT_TRUE(s) << s.error().Message();
    auto ctx = Ctx();
    // The call names no acting user. Role 24 goes through here although DeleteRoleByUser refuses
    // it as a directory role, so that rule belongs to the user-facing call.
    const Error err = (*s)->DeleteRole(*ctx, c.role, false);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(Int(fmt::format("SELECT count(*) FROM global_roles WHERE id = {}", c.role)), 0);
    for (int64_t g : c.deletedGroups) {
      EXPECT_EQ(RoleOf(g), DefaultID()) << g;
      // Pointing the group at another role must not bring it back: its history_time has to stay
      // set.
      EXPECT_EQ(Int(fmt::format("SELECT count(*) FROM user_groups WHERE id = {} AND history_time IS NOT NULL", g)), 1)
          << g;
    }
  }
  EXPECT_EQ(RoleOf(74), DefaultID()) << "the live group of the older layer's role";
}

// Read-only lookups for the most part, except that the empty role is created when it is first
// asked for.
TEST_F(GlobalRolesTest, Lookups) {
  auto ctx = Ctx();
  auto empty = svc_->GetOrCreateEmptyRole(*ctx);
  ASSERT_TRUE(empty) << ErrOf(empty).Message();
  EXPECT_EQ(empty->Name, "reroz-empty");
  EXPECT_TRUE(empty->Permissions.empty());
  // The second call finds the role that the first one made. The same id and the single row below
  // show that asking again adds nothing.
  EXPECT_EQ(svc_->GetOrCreateEmptyRole(*ctx)->ID, empty->ID);
  EXPECT_EQ(Int("SELECT count(*) FROM global_roles WHERE name = 'reroz-empty'"), 1);

  EXPECT_EQ(*svc_->GetUserRoleRank(*ctx, kAnn), 10);
  // A user in no group has rank 0 and gets no error.
  EXPECT_EQ(*svc_->GetUserRoleRank(*ctx, kNobody), 0);
  EXPECT_EQ(*svc_->GetUserRoleRank(*ctx, kOld), 0) << "a deleted group counts for nothing";
  EXPECT_TRUE(*svc_->IsUserHasRole(*ctx, kRoot, std::string(gr::kAdminRoleUID)));
  EXPECT_FALSE(*svc_->IsUserHasRole(*ctx, kOld, std::string(gr::kAdminRoleUID)));
  Exec("INSERT INTO user_groups (id, name, global_role_id) VALUES (76, 'Managers10b', 20)");
  Exec("INSERT INTO users_user_groups (user_id, user_group_id) VALUES (101, 76)");
  // Both groups carry role 20, so the list repeats the role and is not reduced to distinct ones.
  // Code that counts roles from it counts memberships.
  EXPECT_EQ(svc_->GetUserRoles(*ctx, kAnn)->size(), 2u) << "one entry per group";
  EXPECT_FALSE(svc_->GetTechSupportRole(*ctx).second);
  // The message wraps the store's error in more text, and the check below relies on the cause
  // surviving that.
  Error missing = ErrOf(svc_->GetRoleByID(*ctx, 9999));
  EXPECT_EQ(missing.Message(), "failed get global role with error: entry not found in store");
  EXPECT_TRUE(Is(missing, store::ErrEntryNotFound())) << "the cause is still recognised";
  // Lookup by name also finds deprecated roles, unlike the lookup by group below, which accepts
  // only a live role.
  EXPECT_EQ(svc_->GetRoleByName(*ctx, "old-30")->ID, 23);
  EXPECT_TRUE(svc_->GetActiveGlobalRoleByUserGroupID(*ctx, 72));
  EXPECT_FALSE(svc_->GetActiveGlobalRoleByUserGroupID(*ctx, 74)) << "its role is deprecated";

  // The editor may list roles because his role includes viewUsers, which the viewer refused below
  // lacks. Two deprecated roles are stored, so a list that did not filter them out would fail in
  // the loop.
  auto listed = svc_->ListRoles(*ctx, U(kEd), true);
  ASSERT_TRUE(listed) << ErrOf(listed).Message();
  for (const auto& r : *listed) EXPECT_FALSE(r.Deprecated) << r.Name;
  EXPECT_EQ(Key(ErrOf(svc_->ListRoles(*ctx, U(kVic), false))), kRefused);

  auto page = svc_->GetRolesForBrevik(*ctx, {.StartIndex = 1, .Count = 2});
  ASSERT_TRUE(page) << ErrOf(page).Message();
  EXPECT_EQ(page->first.size(), 2u);
  // The second value is the number of roles in the whole table and not on this page, so a caller
  // can work out how many pages there are.
  EXPECT_EQ(page->second, Int("SELECT count(*) FROM global_roles"));
  auto all = svc_->GetRolesForBrevik(*ctx, {.StartIndex = 1, .Count = 100});
  bool archived = false;
  for (const auto& item : all->first) {
    // The id given out is the role's name and not its database number, which is why old-30 can be
    // found by it two lines on.
    EXPECT_EQ(item.ID, item.DisplayName);
    EXPECT_EQ(item.Schemas, std::vector<std::string>{"urn:brevik:pelgar:1.0:Roles"});
    // Collects over the whole list: one entry named old-30 with Archive set is enough. That role
    // is deprecated in the table, and this is how the flag appears here.
    archived |= item.ID == "old-30" && item.Archive;
  }
  EXPECT_TRUE(archived);
}

// Two built-in roles are offered: one has the uid of the stored administrator role and must update
// it, the other has a new uid and must be added.
TEST_F(GlobalRolesTest, TheBuiltInRolesAreWrittenOnALocalInstallationOrIntoAnEmptyOne) {
  services::rolescheme::BuiltInGlobalRole admin{
      .UID = std::string(gr::kAdminRoleUID), .Name = "reroz-admin-v2", .Permissions = gr::GlobalPerms{"viewUsers"}};
  services::rolescheme::BuiltInGlobalRole auditor{
      .UID = "00000000-0000-4000-8000-0000000000aa", .Name = "auditor", .Permissions = gr::GlobalPerms{"viewFullAudit"}};
  const std::string before = Text("SELECT string_agg(name, ',' ORDER BY id) FROM global_roles");
  // The order matters: the installation that must write nothing goes first, while the names still
  // match the snapshot. The spaces around "local" show that the type is recognised despite them.
  for (const char* type : {"unification", " local "}) {
    SCOPED_TRACE(type);
    auto s = Service::New({.Store = db_,
                           .Perms = std::shared_ptr<services::globalperms::Service>(&G(), [](auto*) {}),
                           .BuiltInRoles = {admin, auditor},
                           .AppType = type});
    ASSERT_TRUE(s);
    // The lambda hands back the service's own result, so a successful migration is committed and
    // can be read by the queries below.
    ASSERT_FALSE(InTx([&](model::DBContext& tx) { return (*s)->MigrateRoleSchemeIfNeeded(tx); }));
    // Users exist: another installation writes nothing.
    if (std::string_view(type) == "unification") {
      EXPECT_EQ(Text("SELECT string_agg(name, ',' ORDER BY id) FROM global_roles"), before);
    }
  }
  // The local installation wrote; rank and flags stay.
  EXPECT_EQ(Text(fmt::format("SELECT name || ':' || array_to_string(akeys(permissions), ',') || ':' || rank "
                             "FROM global_roles WHERE id = {}", AdminID())),
            "reroz-admin-v2:viewUsers:100");
  // Exactly one row, although the migration ran for two installations, and it starts unranked and
  // live like a role made by a user.
  EXPECT_EQ(Int("SELECT count(*) FROM global_roles WHERE name = 'auditor' AND rank = 0 AND NOT deprecated"), 1);
}

}  // namespace
}  // namespace zc::service::role::testing
