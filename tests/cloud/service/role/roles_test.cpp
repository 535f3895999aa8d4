// Role nodes, the service domain's role, the start-up scheme migration, users' own nodes, emptying
// a group and the retrying creators, over the fixture world (access_fixture.h).
#include <algorithm>
#include <functional>

#include "access_fixture.h"

namespace zc::service::role::testing {
namespace {

using namespace std::chrono_literals;

// Sorted, so the comparisons do not depend on the order in which the service returns the roles.
std::vector<std::string> NamesOf(const std::vector<dr::RoleNode>& roles) {
  std::vector<std::string> out;
  for (const auto& r : roles) out.push_back(r.Name);
  std::sort(out.begin(), out.end());
  return out;
}

class RolesTest : public AccessTest {};

// What an actor may hand out depends on the node asked about: ann's policy lies on North, so on
// North-East she gets her own role and the one below it, and on East nothing. Having no authority
// there gives an empty list, not an error, which is why the results can be dereferenced at once.
TEST_F(RolesTest, TheRolesAUserMayHandOutOnANode) {
  auto ctx = Ctx();
  auto all = R().GetRoleNodes(*ctx, U(kVic), kEast, false);
  ASSERT_TRUE(all);
  EXPECT_EQ(NamesOf(*all), (std::vector<std::string>{"admin", "empty", "junior", "manager", "operator", "tech-support"}))
      << "a viewer of policies gets every live role that is not hidden";
  auto mine = R().GetRoleNodes(*ctx, U(kAnn), kNorthEast, false);
  ASSERT_TRUE(mine);
  EXPECT_EQ(NamesOf(*mine), (std::vector<std::string>{"junior", "manager"})) << "his role and the ones below it";
  EXPECT_TRUE(R().GetRoleNodes(*ctx, U(kAnn), kEast, false)->empty());
  EXPECT_TRUE(R().GetRoleNodes(*ctx, U(kBob), kEast, false)->empty()) << "no role with managePolicies";
  Exec("UPDATE role_nodes SET deprecated = true WHERE id = 21");
  // With the last argument true, junior (id 21), deprecated just above, drops out of the list that
  // held it before.
  EXPECT_EQ(NamesOf(*R().GetRoleNodes(*ctx, U(kAnn), kNorthEast, true)), std::vector<std::string>{"manager"});
  EXPECT_EQ(R().ListRoleNodes(*ctx, U(kRoot))->size(), 6u) << "deprecated ones included";
  EXPECT_EQ(Key(ErrOf(R().ListRoleNodes(*ctx, U(kAnn)))), "user.has.not.required.global.permission");
}

// One parameter object is reused and changed step by step, so the state left by each step matters
// to the next one.
TEST_F(RolesTest, CreatingRoleNodes) {
  auto ctx = Ctx();
  dr::DomainRoleNodeParams p;
  p.Name = "Guard";
  p.Permissions = std::vector<std::string>{"viewWebClient"};
  // A list with several values is stored under numbered keys counted from 1, in list order: the
  // second value of FeatureAccess is read back below as FeatureAccess2.
  p.VmsPermissions = std::map<std::string, std::vector<std::string>>{
      {"FeatureAccess", {"FEATURE_ACCESS_EXPORT", "FEATURE_ACCESS_SEARCH"}}, {"DefaultCameraAccess", {"CAMERA_ACCESS_FULL"}}};
  auto made = R().CreateDomainRoleNode(*ctx, U(kRoot), p);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(made->Path, "1.25") << "one more than the largest id ever stored (the deleted role's 23 counts too)";
  // No VMS role name was given, so it is taken from Name.
  EXPECT_EQ(made->VMSRoleName, std::optional<std::string>("Guard"));
  EXPECT_EQ(Text(fmt::format("SELECT vms_permissions->'FeatureAccess2' FROM role_nodes WHERE id = {}", made->ID)),
            "FEATURE_ACCESS_SEARCH");
  EXPECT_EQ(Key(ErrOf(R().CreateDomainRoleNode(*ctx, U(kRoot), p))), "error.domain.role.name.already.exists");
  // Unlike the names of user groups, where "retried" clashes with "Retried", role names that
  // differ only in case may stand side by side.
  p.Name = "GUARD";
  EXPECT_TRUE(R().CreateDomainRoleNode(*ctx, U(kRoot), p)) << "the name test is exact";
  p.Name = "gone";
  EXPECT_TRUE(R().CreateDomainRoleNode(*ctx, U(kRoot), p)) << "the name of a deleted role is free";
  // A fresh name is set first, as the name "gone" is now taken and could be refused for that
  // instead of for the permission.
  p.Name = "x";
  p.Permissions = std::vector<std::string>{"viewDomainPolicies"};
  EXPECT_EQ(Key(ErrOf(R().CreateDomainRoleNode(*ctx, U(kRoot), p))), "error.unknown.domain.permission");
  // The unknown permission is still set, so this answer also shows that the empty name is reported
  // first.
  p.Name = "";
  EXPECT_EQ(Key(ErrOf(R().CreateDomainRoleNode(*ctx, U(kRoot), p))), "error.domain.role.name.is.empty");
  // Both faults are still in the parameters, yet ed is told of his missing right: the actor is
  // checked before the input.
  EXPECT_EQ(Key(ErrOf(R().CreateDomainRoleNode(*ctx, U(kEd), p))), "user.has.not.required.global.permission");
}

// A role's VMS name is also copied into policies as an override and known to domains by that name,
// so a rename has to reach the open policies and the domains as well as the role's own row.
TEST_F(RolesTest, ChangingTheVMSSideOfARoleRenamesOpenOverridesAndAnnouncesTheDomains) {
  auto ctx = Ctx();
  // Three policies carry the old name: 2 and 10, which are open, and a new one that ended two days
  // ago. After the rename two must read "watcher" and one, the ended policy, must still read
  // "operator".
  Exec("UPDATE policies SET vms_role_name_override = 'operator' WHERE id IN (2, 10);"
       "INSERT INTO policies (tree_users_id, tree_domains_id, tree_roles_id, user_node_path, domain_node_path, "
       "from_time, to_time, vms_role_name_override) VALUES (37, 16, 2, '1.u105', '1.2.d4', now() - interval '3 days', "
       "now() - interval '2 days', 'operator')");
  // Fields left unset in the parameters stay as they are in the role; ID only selects the row.
  dr::DomainRoleNodeParams p;
  p.ID = kOperator;
  p.VmsRoleName = "watcher";
  auto changed = R().BulkUpdateRoleNodes(*ctx, U(kRoot), {p});
  ASSERT_TRUE(changed) << changed.error().Message();
  ASSERT_EQ(changed->size(), 1u);
  EXPECT_EQ(changed->at(0).VMSRoleName, std::optional<std::string>("watcher"));
  EXPECT_EQ(Int("SELECT count(*) FROM policies WHERE vms_role_name_override = 'watcher'"), 2);
  EXPECT_EQ(Int("SELECT count(*) FROM policies WHERE vms_role_name_override = 'operator'"), 1) << "the ended one";
  EXPECT_EQ(Int("SELECT count(*) FROM role_sync_audit WHERE type = 'role' AND role_name = 'watcher'"), 2)
      << "one per domain that knows the old name (d3 and d6)";
  auto syncs = Published().On("reroz.domain.need.security.sync");
  ASSERT_EQ(syncs.size(), 2u);
  // A result of 0 from find means the body starts with this text, so the message for d3 comes
  // first.
  EXPECT_EQ(syncs[0].body.find(R"({"domain":{"id":3)"), 0u) << syncs[0].body;
  // VMS permissions alone: the overrides stay, the domains are announced all the same.
  Published().Clear();
  // The role now goes by "watcher", and the domains to announce are those that know its current
  // name. This row makes d3 such a domain, hence the single announcement expected below.
  Exec("INSERT INTO vms_role_names (domain_id, name) VALUES (3, 'watcher')");
  dr::DomainRoleNodeParams perms;
  perms.ID = kOperator;
  perms.VmsPermissions = std::map<std::string, std::vector<std::string>>{{"MapsAccess", {"MAP_ACCESS_FULL"}}};
  ASSERT_TRUE(R().BulkUpdateRoleNodes(*ctx, U(kRoot), {perms}));
  EXPECT_EQ(Int("SELECT count(*) FROM policies WHERE vms_role_name_override = 'watcher'"), 2);
  EXPECT_EQ(Published().On("reroz.domain.need.security.sync").size(), 1u);
  // Ids of no live role: nothing.
  Published().Clear();
  // An id without a live role is passed over and the call succeeds with an empty list, whereas
  // DeleteDomainRoleNode answers the same id with error.domain.role.not.exist.
  dr::DomainRoleNodeParams ghost;
  ghost.ID = kGone;
  ghost.Name = "back";
  auto none = R().BulkUpdateRoleNodes(*ctx, U(kRoot), {ghost});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(Published().On("reroz.domain.need.security.sync").empty());
  // A refused change leaves everything as it was.
  dr::DomainRoleNodeParams bad;
  bad.ID = kOperator;
  // The new name is valid by itself. It is sent with a bad VMS role name to show that a change is
  // applied whole or not at all: the name must still be "operator" afterwards.
  bad.Name = "x";
  bad.VmsRoleName = "";
  EXPECT_EQ(Key(ErrOf(R().BulkUpdateRoleNodes(*ctx, U(kRoot), {bad}))), "error.domain.role.vms.role.name.is.empty");
  EXPECT_EQ(Text("SELECT name FROM role_nodes WHERE id = 2"), "operator");
}

// Two administrators editing one role at once, each a part of it: each wrote the whole role as
// it read it, so the later write put back what the earlier had changed. The role's row, held by
// the test, keeps both between their read and their write; both changes stay.
TEST_F(RolesTest, TwoEditsOfOneRoleAtOnceKeepBothChanges) {
  // Each case has two edits that touch different columns of the same role, and a query that reads
  // both columns into one string, so losing either edit changes the result.
  struct Case {
    std::string name;
    std::function<void(dr::DomainRoleNodeParams&)> first, second;
    std::string query, want;
  };
  // In the first case a lost edit would show as "operator:viewMediaFiles", or as "overseer:"
  // followed by a list that still holds viewWebClient.
  const std::vector<Case> cases{
      {"NameAndPermissions", [](auto& p) { p.Name = "overseer"; },
       [](auto& p) { p.Permissions = std::vector<std::string>{"viewMediaFiles"}; },
       "SELECT name || ':' || array_to_string(akeys(permissions), ',') FROM role_nodes WHERE id = 2",
       "overseer:viewMediaFiles"},
      {"VMSRoleNameAndVMSPermissions", [](auto& p) { p.VmsRoleName = "watcher"; },
       [](auto& p) {
         p.VmsPermissions = std::map<std::string, std::vector<std::string>>{{"MapsAccess", {"MAP_ACCESS_FULL"}}};
       },
       "SELECT vms_role_name || ':' || (vms_permissions->'MapsAccess') FROM role_nodes WHERE id = 2",
       "watcher:MAP_ACCESS_FULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from the same row. The permissions begin with two entries and the edit
    // leaves one, so a stale write that restores the old set can be seen.
    Exec("UPDATE role_nodes SET name = 'operator', permissions = '\"viewWebClient\"=>\"\", \"viewMediaFiles\"=>\"\"', "
         "vms_role_name = 'operator', vms_permissions = NULL WHERE id = 2");
    dr::DomainRoleNodeParams a, b;
    a.ID = b.ID = kOperator;
    c.first(a);
    c.second(b);
    Error first, second;
    // Each call takes a context of its own, since the two edits run at the same time and must not
    // share one. The error goes to a variable that is read once both have finished.
    auto edit = [&](const dr::DomainRoleNodeParams& p, Error& out) {
      auto done = R().BulkUpdateRoleNodes(*Ctx(), U(kRoot), {p});
      if (!done) out = done.error();
    };
    // FOR UPDATE blocks writes to the row but lets plain reads through, so both edits can get as
    // far as their write. Without proof that both waited, the edits might have run one after the
    // other, and the checks below would pass without testing anything.
    ASSERT_TRUE(BothWaitedOn("SELECT id FROM role_nodes WHERE id = 2 FOR UPDATE", [&] { edit(a, first); },
                             [&] { edit(b, second); }))
        << "the two edits did not both wait";
    EXPECT_FALSE(first) << first.Message();
    EXPECT_FALSE(second) << second.Message();
    EXPECT_EQ(Text(c.query), c.want);
  }
}

// The refusals come first and must change nothing: junior's open policy is counted after the first
// one. Only then is the role deprecated and really deleted.
TEST_F(RolesTest, OnlyDeprecatedRolesOtherThanTheAdministratorCanBeDeleted) {
  auto ctx = Ctx();
  EXPECT_EQ(Key(R().DeleteDomainRoleNode(*ctx, U(kRoot), kJunior)), "error.domain.role.is.not.deprecated");
  EXPECT_EQ(Int("SELECT count(*) FROM policies WHERE tree_roles_id = 21 AND to_time IS NULL"), 1);
  // The administrator role (id 1) is deprecated too, so that its refusal below cannot be put down
  // to the missing flag.
  Exec("UPDATE role_nodes SET deprecated = true WHERE id IN (1, 21)");
  EXPECT_EQ(Key(R().DeleteDomainRoleNode(*ctx, U(kRoot), kAdminRole)), "error.not.allowed.to.delete.admin.domain.role");
  EXPECT_EQ(Key(R().DeleteDomainRoleNode(*ctx, U(kRoot), kGone)), "error.domain.role.not.exist");
  // Junior could be deleted by now, so this refusal rests on the actor alone.
  EXPECT_EQ(Key(R().DeleteDomainRoleNode(*ctx, U(kEd), kJunior)), "user.has.not.required.global.permission");
  ASSERT_FALSE(R().DeleteDomainRoleNode(*ctx, U(kRoot), kJunior));
  // The row is kept and only marked with history_time; "t" is how PostgreSQL prints a bare
  // boolean.
  EXPECT_EQ(Text("SELECT history_time IS NOT NULL FROM role_nodes WHERE id = 21"), "t");
  // Policies without an end and those whose end still lies ahead are both counted, so an end date
  // set earlier does not keep a policy alive after its role is gone.
  EXPECT_EQ(Int("SELECT count(*) FROM policies WHERE tree_roles_id = 21 AND (to_time IS NULL OR to_time > now())"), 0);
  EXPECT_EQ(Published().On("reroz.domain.policy.change").size(), 2u) << "cid's and Staff's policies";
  // CheckPermInDomain returns an error when the permission is missing, so EXPECT_TRUE here means
  // that hal has lost it: he held d2 as junior through Staff. EXPECT_FALSE on the same call means
  // that the permission is there.
  EXPECT_TRUE(DP().CheckPermInDomain(*ctx, kD2, U(kHal), "viewPolicies"));
}

TEST_F(RolesTest, TheVMSRoleNamesAUserMaySee) {
  auto ctx = Ctx();
  // The two names in d1 differ in having a site or not, while no name in d2 has one; d2 still
  // shows them all to vic, so the site matters only in the managed domain.
  Exec("INSERT INTO site (id, name, domain_id) VALUES (1, 'main', 1);"
       "INSERT INTO vms_role_names (domain_id, name, site_id) VALUES (1, 'on-site', 1), (1, 'no-site', NULL),"
       "(2, 'manager', NULL), (2, 'junior', NULL), (2, 'admin', NULL), (2, 'custom', NULL)");
  // A failed result is reported and turned into an empty list, so the lambda never dereferences an
  // error.
  auto sorted = [](Result<std::vector<std::string>> r) {
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    auto v = r ? *r : std::vector<std::string>{};
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(R().GetVMSRoleNames(*ctx, U(kVic), kD1)), std::vector<std::string>{"on-site"})
      << "a managed domain shows only names bound to a site";
  EXPECT_EQ(sorted(R().GetVMSRoleNames(*ctx, U(kVic), kD2)),
            (std::vector<std::string>{"admin", "custom", "junior", "manager"}));
  // "custom" belongs to no role of the scheme and stays visible to ann; of the four names only
  // "admin" is held back.
  EXPECT_EQ(sorted(R().GetVMSRoleNames(*ctx, U(kAnn), kD2)), (std::vector<std::string>{"custom", "junior", "manager"}))
      << "the names of roles above his own are left out";
  // Here a missing permission is an error, unlike in GetRoleNodes, which gives bob an empty list.
  EXPECT_EQ(Key(ErrOf(R().GetVMSRoleNames(*ctx, U(kBob), kD3))), "error.user.has.not.required.permission.in.domain");
}

// Only the domain's row is prepared. The call itself has to make the role, a hidden node for the
// domain and one policy for each live user node, and it must be repeatable without adding
// anything.
TEST_F(RolesTest, TheServiceDomainsRoleIsGivenToEveryUsersNode) {
  auto ctx = Ctx();
  Exec("INSERT INTO domain (id, create_time, name, mm_size, is_service) VALUES (50, now(), 'service', 0, true)");
  ASSERT_FALSE(R().AssignServiceDomainRoleToAllUsers(*ctx, D(50)));
  EXPECT_EQ(Text("SELECT path::text FROM role_nodes WHERE name = 'serviceRole'"), "1.6")
      << "after the largest live child of the root role (1.5)";
  EXPECT_EQ(Text("SELECT is_hidden::text || path::text FROM domain_nodes WHERE domain_id = 50"), "true1.d50");
  // Nodes are counted, not users: hal has two live nodes and so gets two policies, each with its
  // own announcement.
  const int64_t users = Int("SELECT count(*) FROM user_nodes WHERE user_id IS NOT NULL AND history_time IS NULL");
  EXPECT_EQ(Int("SELECT count(*) FROM policies p JOIN domain_nodes d ON d.id = p.tree_domains_id WHERE d.domain_id = 50"),
            users);
  EXPECT_EQ(Published().On("reroz.domain.policy.change").size(), static_cast<size_t>(users));
  EXPECT_FALSE(DP().CheckPermInDomain(*ctx, 50, U(kBob), "manageNativeBl"));
  // A second run finds the role by name whatever its case, rebuilds it and gives nothing twice.
  Exec("UPDATE role_nodes SET name = 'SERVICEROLE', permissions = NULL WHERE name = 'serviceRole'");
  // Drops the messages of the first run, so that the empty check below speaks of the second run
  // only.
  Published().Clear();
  ASSERT_FALSE(R().AssignServiceDomainRoleToAllUsers(*ctx, D(50)));
  // The permissions were set to NULL before the run, so "true" shows that they were written again,
  // while the name keeps its stored case and the path is still 1.6. The ? operator tests whether
  // an hstore has the key.
  EXPECT_EQ(Text("SELECT name || ' ' || path::text || ' ' || (permissions ? 'viewWebClient')::text FROM role_nodes "
                 "WHERE lower(name) = 'servicerole'"),
            "SERVICEROLE 1.6 true");
  EXPECT_TRUE(Published().On("reroz.domain.policy.change").empty());
  // A user node that already holds any policy there gets nothing more.
  ASSERT_FALSE(R().AssignServiceDomainRole(*ctx, U(kBob)));
  // Node 33 is bob's; he got his policy in the first run, and the call for him alone must leave it
  // at one.
  EXPECT_EQ(Int("SELECT count(*) FROM policies p JOIN domain_nodes d ON d.id = p.tree_domains_id "
                "WHERE d.domain_id = 50 AND p.tree_users_id = 33"),
            1);
}

// A removed role keeps its path: the service domain's role is made after the largest child of the
// root role ever stored, where it took the path of a removed one (1.4 here, once 1.5 is removed
// too) and the path's unique index refused it, and with it the service domain and the start.
TEST_F(RolesTest, TheServiceDomainsRoleTakesAPathNoRemovedRoleHolds) {
  auto ctx = Ctx();
  Exec("UPDATE role_nodes SET history_time = now() WHERE path = '1.5'");
  Exec("INSERT INTO domain (id, create_time, name, mm_size, is_service) VALUES (50, now(), 'service', 0, true)");
  Error err = R().AssignServiceDomainRoleToAllUsers(*ctx, D(50));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Text("SELECT path::text FROM role_nodes WHERE name = 'serviceRole'"), "1.6");
}

// The service domain's role, first made while an administrator makes a domain role, and that
// role each take a path of their own, even where the next number under the root and the next id
// are one: both are held at their first write into the roles until both have come that far.
TEST_F(RolesTest, TheServiceDomainsRoleAndADomainRoleMadeAtOnceTakeTwoPaths) {
  // Makes the two ways of numbering meet. The service role takes the largest child number plus
  // one, a domain role the largest id plus one; with role 24 at path 1.24 both come to 1.25.
  Exec("UPDATE role_nodes SET path = '1.24' WHERE id = 24");
  Exec("INSERT INTO domain (id, create_time, name, mm_size, is_service) VALUES (50, now(), 'service', 0, true)");
  Error service, domainRole;
  // SHARE mode lets both creators read the table and choose a number, but stops their writes until
  // the lock is released. That is the moment when both could hold the same number.
  const bool waiting = BothWaitedOn(
      "LOCK TABLE role_nodes IN SHARE MODE",
      [&] { service = InTx([&](model::DBContext& tx) { return R().AssignServiceDomainRoleToAllUsers(tx, D(50)); }); },
      [&] {
        dr::DomainRoleNodeParams p;
        p.Name = "Guard";
        p.Permissions = std::vector<std::string>{"viewWebClient"};
        auto made = R().CreateDomainRoleNode(*Ctx(), U(kRoot), p);
        if (!made) domainRole = made.error();
      });
  // A plain expectation, so the errors of both creators are still shown when the overlap did not
  // happen.
  EXPECT_TRUE(waiting) << "the two creations did not both wait";
  EXPECT_FALSE(service) << service.Message();
  EXPECT_FALSE(domainRole) << domainRole.Message();
  // Two distinct paths also prove that both rows exist; a failed creation or a shared path would
  // give 1.
  EXPECT_EQ(Int("SELECT count(DISTINCT path) FROM role_nodes WHERE name IN ('serviceRole', 'Guard')"), 2);
}

TEST_F(RolesTest, TheSchemeIsWrittenOnLocalInstallationsOrIntoAnEmptyUsersTable) {
  auto ctx = Ctx();
  // Spoils the root role in two ways: the migration must restore the permissions but leave the
  // deprecated flag alone.
  Exec("UPDATE role_nodes SET permissions = NULL, deprecated = true WHERE path = '1'");
  ASSERT_FALSE(R().MigrateRoleSchemeIfNeeded(*ctx));
  EXPECT_EQ(Text("SELECT permissions IS NULL FROM role_nodes WHERE path = '1'"), "t") << "users exist: nothing written";
  // A second service is built over the same database with another configuration. The blanks around
  // the type show that it is still recognised as local with spaces on either side.
  auto local = Build([](Service::Params& p) { p.Cfg.App().AppType = " local "; });
  ASSERT_FALSE(local->MigrateRoleSchemeIfNeeded(*ctx));
  // The string joins three checks: the permission is back, the flag is still set and the id is
  // still 1. A boolean cast to text reads "true", not "t".
  EXPECT_EQ(Text("SELECT (permissions ? 'managePolicies')::text || deprecated::text || id FROM role_nodes WHERE path = '1'"),
            "truetrue1")
      << "updated in place: same id, deprecated flag kept";
  EXPECT_EQ(Text("SELECT vms_permissions->'FeatureAccess1' FROM role_nodes WHERE path = '1.1'"),
            "FEATURE_ACCESS_WEB_UI_LOGIN");
  EXPECT_EQ(Int("SELECT count(*) FROM role_nodes WHERE history_time IS NULL"), 6) << "nothing deleted";
}

TEST_F(RolesTest, AUsersOwnNodeAndTheRolesItBringsHim) {
  auto ctx = Ctx();
  Exec("INSERT INTO users (id, name, password, email, zn_password, locale, ldap_source_id, ldap_login) VALUES "
       "(200, 'New', 'h', 'new@example.com', '', 'en', NULL, NULL),"
       "(201, 'Dir', 'h', 'dir@example.com', '', 'en', 3, '')");
  // Without a parent the node goes directly under the root: the path is the parent's path plus "u"
  // and the user id, here 1.u200. The name comes from the email, not from the user's name.
  auto root = R().CreateUserUserNode(*ctx, U(200), nullptr);
  ASSERT_TRUE(root) << root.error().Message();
  EXPECT_EQ(root->Path, "1.u200");
  EXPECT_EQ(root->Name, "new@example.com");
  EXPECT_FALSE(root->Type);
  Exec("UPDATE user_nodes SET history_time = now() WHERE id = " + std::to_string(root->ID));
  auto ops = R().FindUserNodeByID(*ctx, kOps);
  ASSERT_TRUE(ops);
  // The same rule below a group: Ops has the path 1.2, so user 201 gets 1.2.u201.
  auto below = R().CreateUserUserNode(*ctx, U(201), &*ops);
  ASSERT_TRUE(below) << below.error().Message();
  EXPECT_EQ(below->Path, "1.2.u201");
  EXPECT_FALSE(below->Type) << "an LDAP user without a login gets no type";
  // He has no policy of his own; creating the node under Ops is enough to bring him the group's
  // permissions in d3.
  EXPECT_FALSE(DP().CheckPermInDomain(*ctx, kD3, U(201), "viewWebClient")) << "Ops's policy reaches him";
  EXPECT_EQ(Int("SELECT count(*) FROM role_sync_audit WHERE user_id = 201 AND is_active AND type = 'user'"), 2)
      << "he is announced to d3 and d4";
  EXPECT_EQ(Published().On("reroz.domain.need.security.sync").size(), 2u);
}

// Users are removed only together with their last node, so the fixture's mix matters: bob and cid
// have just one node, both inside Ops, while hal has another one in Staff.
TEST_F(RolesTest, EmptyingAGroupRemovesItsUsersNodesAndGroupsButNotItself) {
  auto ctx = Ctx();
  // Ops holds bob (only node), hal's second node and the group Night with cid (only node).
  ASSERT_FALSE(R().DeleteChildUserNodesAndUsersIfLastNode(*ctx, nullptr).Message().empty());
  auto ops = R().FindUserNodeByID(*ctx, kOps);
  ASSERT_TRUE(ops);
  ASSERT_FALSE(R().DeleteChildUserNodesAndUsersIfLastNode(*ctx, &*ops));
  // In ltree, <@ also matches the node itself, so a count of 1 is Ops alone, with Night and all
  // the users' nodes gone.
  EXPECT_EQ(Int("SELECT count(*) FROM user_nodes WHERE path <@ '1.2' AND history_time IS NULL"), 1) << "Ops stays";
  EXPECT_EQ(Int("SELECT count(*) FROM users WHERE id IN (102, 103) AND history_time IS NULL"), 0)
      << "bob and cid went with their last nodes";
  EXPECT_EQ(Int("SELECT count(*) FROM users WHERE id = 109 AND history_time IS NULL"), 1) << "hal keeps his other node";
  // Ops gave hal d3 and Staff gives him d2: the first permission must now be refused, the second
  // must still hold.
  EXPECT_TRUE(DP().CheckPermInDomain(*ctx, kD3, U(kHal), "viewWebClient"));
  EXPECT_FALSE(DP().CheckPermInDomain(*ctx, kD2, U(kHal), "viewWebClient"));
  // hal's removed node was recorded once: one "user" absent record in d3.
  EXPECT_EQ(Int("SELECT count(*) FROM role_sync_audit WHERE user_id = 109 AND domain_id = 3 AND type = 'user'"), 1);
}

// A clash of names does not go away by waiting, so the second call fails on each attempt and
// returns the last refusal only after all its pauses.
TEST_F(RolesTest, TheRetryingCreatorTriesFiveTimesInTransactionsOfItsOwn) {
  auto ctx = Ctx();
  auto made = R().CreateGroupUserNodeRetryIndependentTransaction(*ctx, U(kEd), kStaff, "Retried");
  ASSERT_TRUE(made) << made.error().Message();
  // A steady clock, so a change of the system time cannot distort the measured pauses.
  const auto start = std::chrono::steady_clock::now();
  auto clash = R().CreateGroupUserNodeRetryIndependentTransaction(*ctx, U(kEd), kStaff, "retried");
  EXPECT_EQ(Key(ErrOf(clash)), "error.user.group.name.already.exist");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms) << "four pauses between five attempts";
  // Only the first call's group is there: the failed attempts left no rows behind.
  EXPECT_EQ(Int("SELECT count(*) FROM user_nodes WHERE lower(name) = 'retried'"), 1);
  auto domainNode = R().CreateGroupDomainNodeRetryIndependentTransaction(*ctx, U(kAnn), kNorth, "Retried");
  ASSERT_TRUE(domainNode);
  // The creator for domain groups numbers its node below the parent's path, here 3 under 1.1.
  EXPECT_EQ(domainNode->Path, "1.1.3");
}

}  // namespace
}  // namespace zc::service::role::testing
