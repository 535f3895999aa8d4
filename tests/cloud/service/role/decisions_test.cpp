// Permission decisions over the fixture world (access_fixture.h): for each user, permission and
// object the allow or deny that the rules of access control give, every global and every domain
// permission of the catalogue among them. A refusal is always one of the three shared forbidden
// errors, the same whatever was missing, and an object that does not exist is refused exactly as
// one the user may not act in.
#include <algorithm>

#include "access_fixture.h"
#include "cloud/model/domainroles/catalogue.h"
#include "cloud/model/globalroles/catalogue.h"

namespace zc::service::role::testing {
namespace {

using namespace std::chrono_literals;
namespace gp = model::globalroles::perm;
namespace dp = model::domainroles::perm;

// The kind of question a row asks. Decide turns each value into one service call, and Refusal
// names the error a denied row must get; Domain and AnyInDomain share one error.
enum class Check { Global, Domain, Node, AnyInDomain };

// One row of a decision table. perm is empty for AnyInDomain, and object goes unread for Global,
// where the rows pass 0.
struct Decision {
  std::string why;
  int64_t user;
  Check check;
  std::string perm;
  int64_t object;  // domain id or domain-node id
  bool allow;
  // Last in the struct, so a row may leave it out and is then judged at T0 itself; -2h means two
  // hours before T0.
  std::chrono::nanoseconds at{0};  // offset from T0
};

// Gives the error a denied row must match. The errors are built once, on first use, so the
// returned reference stays valid after the call. Whatever is neither Global nor Node falls through
// to the domain error, and that is how AnyInDomain gets it.
const Error& Refusal(Check c) {
  static const Error global = apperror::ErrUserHasNotRequiredGlobalPermission();
  static const Error domain = apperror::ErrUserHasNotRequiredPermissionInDomain();
  static const Error node = apperror::ErrUserDoNotHavePermissionForDomainNode();
  return c == Check::Global ? global : c == Check::Node ? node : domain;
}

class DecisionsTest : public AccessTest {
 protected:
  // Puts one row to the service and returns its answer unchanged: an empty error means allowed.
  // Run must pin the clock first, because the row's time offset is not read here.
  Error Decide(const Decision& d) {
    auto ctx = Ctx();
    const auto user = U(d.user);
    switch (d.check) {
      case Check::Global:
        return G().CheckPerm(*ctx, user, d.perm);
      case Check::Domain:
        return DP().CheckPermInDomain(*ctx, d.object, user, d.perm);
      case Check::Node:
        return DP().CheckPermInDomainNode(*ctx, d.object, user, d.perm);
      case Check::AnyInDomain:
        return DP().CheckUserHasAnyPermInDomain(*ctx, d.object, user);
    }
    // Reached only by a value outside the enum. It is an error of its own and none of the shared
    // refusals, so neither an allow row nor a deny row should pass on it.
    return NewError("unknown check");
  }

  // Judges the rows in order, each at its own moment. A row that should be allowed but is refused
  // is recorded and the table goes on; a row that should be refused but is allowed ends the table
  // there, because ASSERT_TRUE returns from this function.
  void Run(const std::vector<Decision>& table) {
    for (const auto& d : table) {
      // Must come before Decide: the time-bound rows depend on the moment of the check, and the
      // previous row may have left another one pinned.
      Pin(T0() + d.at);
      Error err = Decide(d);
      const std::string what = d.why + " [" + d.perm + " on " + std::to_string(d.object) + "]";
      if (d.allow) {
        EXPECT_FALSE(err) << what << ": " << err.Message();
        continue;
      }
      ASSERT_TRUE(err) << what << ": allowed";
      // The one shared refusal, which names neither the permission nor the object.
      EXPECT_TRUE(Is(err, Refusal(d.check))) << what << ": " << err.Message();
      // Is alone is not enough, since an error wrapped in more text can still be recognised by its
      // cause. Equal messages prove that nothing was added to the shared text.
      EXPECT_EQ(err.Message(), Refusal(d.check).Message()) << what;
      // AnyInDomain rows have an empty perm, and searching for an empty string succeeds at
      // position 0, which would fail every such row. They search for a control character instead,
      // which the message is not expected to hold.
      EXPECT_EQ(err.Message().find(d.perm.empty() ? std::string("\x01") : d.perm), std::string::npos) << what;
    }
    // Rows may have moved the clock by hours, so whatever follows in the same test starts from T0
    // again.
    Pin(T0());
  }
};

// The catalogue itself drives the first four rows of each permission, so a permission added there
// is tested here without a change to this table. The rows after the loop use roles that hold only
// a few permissions, to show that a right is matched by name and not by merely having a role.
TEST_F(DecisionsTest, EveryGlobalPermissionThroughTheRolesOfLiveGroups) {
  std::vector<Decision> t;
  for (const auto& row : model::globalroles::GlobalPermsTable()) {
    t.push_back({"the admin role holds every global permission", kRoot, Check::Global, row.Name, 0, true});
    t.push_back({"a user in no group holds none", kNobody, Check::Global, row.Name, 0, false});
    t.push_back({"a deleted group gives nothing", kOld, Check::Global, row.Name, 0, false});
    // The same user holds every domain permission on North in the next test, so this refusal shows
    // that the two kinds of rights are kept apart.
    t.push_back({"policies give no global right", kAll, Check::Global, row.Name, 0, false});
  }
  t.push_back({"a viewer of policies", kVic, Check::Global, std::string(gp::kViewDomainPolices), 0, true});
  t.push_back({"a viewer is no editor", kVic, Check::Global, std::string(gp::kEditDomainPolices), 0, false});
  t.push_back({"an editor of policies", kEd, Check::Global, std::string(gp::kEditDomainPolices), 0, true});
  // With the row above, this shows a role of two permissions giving both of them, while the row
  // below shows that viewUsers does not bring editUsers with it.
  t.push_back({"the editor's second permission", kEd, Check::Global, std::string(gp::kViewUsers), 0, true});
  t.push_back({"nothing beyond the role", kEd, Check::Global, std::string(gp::kEditUsers), 0, false});
  // The user holds every global permission, so only the spelling can cause this refusal: the
  // stored name is editUsers with a small e.
  t.push_back({"names are case-sensitive", kRoot, Check::Global, "EditUsers", 0, false});
  // The stored name is manageDoaminRoles, letters swapped, and it must stay so. The correctly
  // spelled name matches nothing, even for the administrator.
  t.push_back({"the misspelt name is the stored one", kRoot, Check::Global, "manageDomainRoles", 0, false});
  Run(t);
}

// Ten rows for each permission in the domain catalogue. One admin policy on North must reach d1
// and d2 and the nodes beneath it, and must stop at East and d3.
TEST_F(DecisionsTest, EveryDomainPermissionPerDomainAndPerNode) {
  std::vector<Decision> t;
  for (const auto& row : model::domainroles::DomainPermsTable()) {
    const std::string& p = row.Name;
    t.push_back({"admin role on North reaches its domain", kAll, Check::Domain, p, kD1, true});
    t.push_back({"and the domains of groups below it", kAll, Check::Domain, p, kD2, true});
    t.push_back({"the node of the policy", kAll, Check::Node, p, kNorth, true});
    t.push_back({"a group node below it", kAll, Check::Node, p, kNorthEast, true});
    t.push_back({"a leaf below it", kAll, Check::Node, p, kD2Node, true});
    t.push_back({"nothing outside North", kAll, Check::Domain, p, kD3, false});
    t.push_back({"no node outside North", kAll, Check::Node, p, kEast, false});
    // Object 1 is the root node. A policy reaches down from its node and never up, so even an
    // admin role on North gives nothing here.
    t.push_back({"the root node is above the policy", kAll, Check::Node, p, 1, false});
    t.push_back({"a user without policies", kNobody, Check::Domain, p, kD1, false});
    // Global and domain rights do not mix in this direction either: the user who passes every
    // global check above is refused on a node where no policy names him.
    t.push_back({"a global administrator holds no domain right by himself", kRoot, Check::Node, p, kD1Node, false});
  }
  Run(t);
}

// Rights from several sources add up per domain. Ann's own manager role on North gives share on d1
// and d2 but not viewWebClient; a policy of her group adds viewWebClient on d2 alone. So the same
// question is allowed on d2 and refused on d1.
TEST_F(DecisionsTest, PoliciesReachDownBothTreesWhileInForce) {
  const std::string view(dp::kViewWebClient), share(dp::kShare), policiesView(dp::kViewPolicies);
  const std::string manage(dp::kManagePolicies);
  // No row gives an offset, so all are judged at T0. The any-permission rows carry an empty name
  // and ask only whether some permission is held: emp's policy has a role with an empty set and so
  // counts as nothing, while deleted roles and closed policies are refused on the domain and on
  // the node alike.
  Run({
      {"a manager shares his domain", kAnn, Check::Domain, share, kD1, true},
      {"and the domains of groups below", kAnn, Check::Domain, share, kD2, true},
      {"the group's policy reaches its member too", kAnn, Check::Domain, view, kD2, true},
      {"the manager role lacks viewWebClient", kAnn, Check::Domain, view, kD1, false},
      {"manages the policies of his node", kAnn, Check::Node, manage, kNorth, true},
      {"and of nodes below it", kAnn, Check::Node, manage, kD2Node, true},
      {"nothing in another branch", kAnn, Check::Node, manage, kEast, false},
      {"nothing in another domain", kAnn, Check::Domain, share, kD3, false},
      {"a group's policy over a domain group", kBob, Check::Domain, view, kD3, true},
      {"every domain of the group", kBob, Check::Domain, view, kD4, true},
      {"the group node itself", kBob, Check::Node, view, kEast, true},
      {"a leaf below it", kBob, Check::Node, view, kD3Node, true},
      {"the operator may not share", kBob, Check::Domain, share, kD3, false},
      {"nothing elsewhere", kBob, Check::Domain, view, kD1, false},
      {"two levels below the group", kCid, Check::Domain, view, kD3, true},
      {"a user with two live nodes holds what each gives: Staff", kHal, Check::Domain, view, kD2, true},
      {"and Ops", kHal, Check::Domain, view, kD3, true},
      {"through either node on the node check", kHal, Check::Node, view, kD2Node, true},
      {"and the other", kHal, Check::Node, view, kD3Node, true},
      {"a shared domain", kIvy, Check::Domain, view, kD6, true},
      {"with the shared role only", kIvy, Check::Domain, share, kD6, false},
      {"a role without permissions gives no set at all", kEmp, Check::AnyInDomain, "", kD7, false},
      {"any set passes the any-permission check", kAll, Check::AnyInDomain, "", kD1, true},
      {"nor does it outside the user's domains", kAll, Check::AnyInDomain, "", kD3, false},
      {"a deleted role grants nothing per domain", kDel, Check::Domain, std::string(dp::kDelete), kD6, false},
      {"nor per node", kDel, Check::Node, std::string(dp::kRename), kD6Node, false},
      {"nor any set", kDel, Check::AnyInDomain, "", kD6, false},
      {"a closed policy grants nothing", kGus, Check::Domain, view, kD6, false},
      {"nor on the node", kGus, Check::Node, view, kD6Node, false},
  });
}

// A window includes its start and excludes its end. For cid's [T0-1h, T0+1h) the offset -1h is
// allowed, 1h-1us is allowed and 1h is refused. One microsecond is the finest step of a PostgreSQL
// timestamp, so that row is the last moment that can be stored before the end.
TEST_F(DecisionsTest, TimeBoundPoliciesCountOnlyWithinTheirHalfOpenWindow) {
  const std::string view(dp::kViewWebClient), policiesView(dp::kViewPolicies);
  // The window is judged at the check itself and not by which rows are left in the tables: dan is
  // refused at T0 although his direct policies remain, and the same rows allow him at -36h. The
  // domain, node and any-permission checks must agree at each edge.
  Run({
      // cid's own policy on d1: [T0-1h, T0+1h)
      {"before the window", kCid, Check::Domain, view, kD1, false, -2h},
      {"before the window, on the node", kCid, Check::Node, view, kD1Node, false, -2h},
      {"at its start", kCid, Check::Domain, view, kD1, true, -1h},
      {"within", kCid, Check::Domain, policiesView, kD1, true},
      {"within, on the node", kCid, Check::Node, policiesView, kD1Node, true},
      {"the last instant", kCid, Check::Domain, view, kD1, true, 1h - 1us},
      {"at its end", kCid, Check::Domain, view, kD1, false, 1h},
      {"at its end, on the node", kCid, Check::Node, view, kD1Node, false, 1h},
      {"any set ends with it", kCid, Check::AnyInDomain, "", kD1, false, 1h},
      // dan's policy ended yesterday; its direct policies are still there (the job has not run)
      {"an ended policy with direct policies left", kDan, Check::Domain, view, kD4, false},
      {"nor on the node", kDan, Check::Node, view, kD4Node, false},
      {"nor any set", kDan, Check::AnyInDomain, "", kD4, false},
      {"while it was in force", kDan, Check::Domain, view, kD4, true, -36h},
      {"while it was in force, on the node", kDan, Check::Node, view, kD4Node, true, -36h},
      // eve's policy starts tomorrow
      {"a policy that has not started", kEve, Check::Domain, view, kD4, false},
      {"nor on the node", kEve, Check::Node, view, kD4Node, false},
      {"from its start", kEve, Check::Domain, view, kD4, true, 24h},
      {"from its start, on the node", kEve, Check::Node, view, kD4Node, true, 24h},
      // sup's support access: [T0-1h, T0+1h)
      {"support access within its hours", kSup, Check::Domain, std::string(dp::kViewCameras), kD5, true},
      {"support access after its hours", kSup, Check::Domain, std::string(dp::kViewCameras), kD5, false, 1h},
  });
}

// Asks each question twice, once about an object that exists out of ann's reach and once about id
// 9999, and requires the same answer. A difference would tell a caller which ids exist.
TEST_F(DecisionsTest, ObjectsThatDoNotExistAreRefusedLikeObjectsOutOfReach) {
  auto ctx = Ctx();
  const auto ann = U(kAnn);
  // d7 exists and ann has nothing there; 9999 exists nowhere.
  Error reachable = DP().CheckPermInDomain(*ctx, kD7, ann, "share");
  Error missing = DP().CheckPermInDomain(*ctx, 9999, ann, "share");
  // Both must be refusals before their texts are compared; two calls that succeeded could compare
  // equal as well.
  ASSERT_TRUE(reachable && missing);
  EXPECT_EQ(reachable.Message(), missing.Message());
  EXPECT_TRUE(Is(missing, apperror::ErrUserHasNotRequiredPermissionInDomain()));
  Error nodeOut = DP().CheckPermInDomainNode(*ctx, kD7Node, ann, "share");
  Error nodeMissing = DP().CheckPermInDomainNode(*ctx, 9999, ann, "share");
  EXPECT_EQ(nodeOut.Message(), nodeMissing.Message());
  // Only the missing node is matched against the shared error. The equal messages just above carry
  // the result over to the node that exists.
  EXPECT_TRUE(Is(nodeMissing, apperror::ErrUserDoNotHavePermissionForDomainNode()));
  // The role service's answers give no more away.
  auto names = R().ListUniqueRoleNamesByDomain(*ctx, ann, D(kD7));
  // No such row exists to load, so the domain is built by hand with nothing but its id set.
  model::Domain ghost;
  ghost.ID = 9999;
  auto ghostNames = R().ListUniqueRoleNamesByDomain(*ctx, ann, ghost);
  // The two role queries refuse with different keys, access not allowed here and the domain
  // permission key below. What must hold is that each gives one key for the known and the unknown
  // domain.
  EXPECT_EQ(Key(ErrOf(names)), "error.access.not.allowed");
  EXPECT_EQ(Key(ErrOf(ghostNames)), "error.access.not.allowed");
  auto vmsKnown = R().GetVMSRoleNames(*ctx, ann, kD7);
  auto vmsGhost = R().GetVMSRoleNames(*ctx, ann, 9999);
  EXPECT_EQ(Key(ErrOf(vmsKnown)), "error.user.has.not.required.permission.in.domain");
  EXPECT_EQ(Key(ErrOf(vmsGhost)), "error.user.has.not.required.permission.in.domain");
}

// Covers the named checks, which accept one of several permissions, and then the lists of
// permission names. A passing row shows which single permission is enough: viewing users works
// through viewUsers or editUsers, deleting them through editUsers but not viewUsers.
TEST_F(DecisionsTest, ChecksOfSeveralNamesAndTheCatalogues) {
  auto ctx = Ctx();
  struct Case {
    const char* why;
    // Held as a function so that the call happens in the loop, next to its own description. The
    // lambdas capture by reference, which is sound because they run before the test body ends.
    std::function<Error()> run;
    bool allow;
  } cases[] = {
      {"view policies: a viewer", [&] { return G().CheckUserCanViewDomainPolices(*ctx, U(kVic)); }, true},
      {"view policies: an editor", [&] { return G().CheckUserCanViewDomainPolices(*ctx, U(kEd)); }, true},
      {"view policies: a user editor", [&] { return G().CheckUserCanViewDomainPolices(*ctx, U(kUma)); }, false},
      {"view users through viewUsers", [&] { return G().CheckUserCanViewUsers(*ctx, U(kEd)); }, true},
      {"view users through editUsers", [&] { return G().CheckUserCanViewUsers(*ctx, U(kUma)); }, true},
      {"view users: a policy viewer", [&] { return G().CheckUserCanViewUsers(*ctx, U(kVic)); }, false},
      {"delete users through editUsers", [&] { return G().CheckUserCanDeleteUsers(*ctx, U(kUma)); }, true},
      {"delete users: viewUsers is not enough", [&] { return G().CheckUserCanDeleteUsers(*ctx, U(kEd)); }, false},
      {"block users", [&] { return G().CheckUserCanBlockUsers(*ctx, U(kRoot)); }, true},
      {"block users: editUsers is not enough", [&] { return G().CheckUserCanBlockUsers(*ctx, U(kUma)); }, false},
      {"faces", [&] { return G().CheckUserCanManageFaces(*ctx, U(kRoot)); }, true},
      {"faces: nobody", [&] { return G().CheckUserCanManageFaces(*ctx, U(kNobody)); }, false},
      {"plates", [&] { return G().CheckUserCanManageLPR(*ctx, U(kRoot)); }, true},
      {"plates: nobody", [&] { return G().CheckUserCanManageLPR(*ctx, U(kOld)); }, false},
      {"create domains", [&] { return G().CheckUserCanCreateAnyDomains(*ctx, U(kRoot)); }, true},
      {"create domains: nobody", [&] { return G().CheckUserCanCreateAnyDomains(*ctx, U(kEd)); }, false},
      {"view backups", [&] { return G().CheckUserCanViewDomainBackups(*ctx, U(kRoot)); }, true},
      {"view backups: nobody", [&] { return G().CheckUserCanViewDomainBackups(*ctx, U(kVic)); }, false},
      {"any of a list", [&] { return G().CheckAnyPerm(*ctx, U(kEd), {"editUsers", "viewUsers"}); }, true},
      {"any of an empty list", [&] { return G().CheckAnyPerm(*ctx, U(kRoot), {}); }, false},
      {"containers in a managed domain", [&] { return DP().CheckUserCanInDomainViewContainers(*ctx, kD1, U(kAll)); }, true},
      {"containers: an operator", [&] { return DP().CheckUserCanInDomainViewContainers(*ctx, kD3, U(kBob)); }, false},
      {"sites", [&] { return DP().CheckUserCanInDomainToViewSites(*ctx, kD1, U(kAll)); }, true},
      {"sites: an operator", [&] { return DP().CheckUserCanInDomainToViewSites(*ctx, kD3, U(kBob)); }, false},
  };
  for (auto& c : cases) {
    Error err = c.run();
    if (c.allow) {
      EXPECT_FALSE(err) << c.why << ": " << err.Message();
    } else {
      // The table mixes global and domain checks without marking which is which, so either key is
      // accepted. The exact error for each kind is matched in Run.
      EXPECT_TRUE(Key(err) == "user.has.not.required.global.permission" ||
                  Key(err) == "error.user.has.not.required.permission.in.domain")
          << c.why << ": " << Key(err);
    }
  }
  // The star takes the boolean out of the result. Without it the assertion would test whether the
  // call succeeded, and here a missing right is a false answer and not an error.
  EXPECT_TRUE(*G().IsUserCanViewDomainPolices(*ctx, U(kVic)));
  EXPECT_FALSE(*G().IsUserCanViewDomainPolices(*ctx, U(kNobody)));

  auto names = G().ListAllGlobalPermissions(*ctx, U(kRoot));
  ASSERT_TRUE(names) << names.error().Message();
  // The size is fixed on purpose: a permission added to or dropped from the catalogue must be
  // changed here too. With the sorted order and the names at both ends, this pins down the shape
  // of the list.
  ASSERT_EQ(names->size(), 52u);
  EXPECT_EQ((*names)[0], "assignGlobalRole");
  EXPECT_EQ((*names)[1], "blockUsers");
  EXPECT_EQ((*names)[2], "changePassword");
  EXPECT_EQ(names->back(), "viewUsers");
  EXPECT_TRUE(std::is_sorted(names->begin(), names->end()));
  EXPECT_EQ(Key(ErrOf(G().ListAllGlobalPermissions(*ctx, U(kVic)))), "user.has.not.required.global.permission");

  auto domainCatalogue = DP().ListAllDomainPerms(*ctx, U(kRoot));
  ASSERT_TRUE(domainCatalogue);
  // The names and the VMS permissions come back as two separate lists, each with a fixed size of
  // its own.
  EXPECT_EQ(domainCatalogue->Names.size(), 38u);
  EXPECT_EQ(domainCatalogue->VmsPerms.size(), 11u);
  // Without the global right the global refusal, not a domain one.
  EXPECT_EQ(Key(ErrOf(DP().ListAllDomainPerms(*ctx, U(kAnn)))), "user.has.not.required.global.permission");

  // Takes two keys out of the role so that the expected list holds just the three device rights
  // that remain. The text casts matter: hstore would otherwise read a bare literal as another
  // hstore and not as a key to remove.
  Exec("UPDATE role_nodes SET permissions = permissions - 'deviceUnbind'::text - 'deviceConfigureBridge'::text WHERE id = 1");
  auto share = DP().GetUserAccessDomainsWithPermsForShareDevices(*ctx, U(kAll), {D(kD1), D(kD3)});
  ASSERT_TRUE(share);
  // Both d1 and d3 were asked for. A domain where the user holds none of these rights is left out
  // of the map altogether and does not appear with an empty list.
  EXPECT_EQ(*share, (services::domainperms::AccessDomainIDsWithPerms{
                        {kD1, {"deviceRename", "deviceChangeCredentials", "deviceDownloadSupport"}}}));
  auto none = DP().GetUserAccessDomainsWithPermsForShareDevices(*ctx, U(kBob), {D(kD3)});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty()) << "an operator holds no share-device right";
}

// The same context serves the checks before and after each change, so an answer remembered from
// the earlier check would show up as a failure.
TEST_F(DecisionsTest, AChangeOfGroupsOrPoliciesCountsFromTheNextCheck) {
  auto ctx = Ctx();
  EXPECT_FALSE(G().CheckPerm(*ctx, U(kRoot), "editUsers"));
  // Written straight to the table and not through a service, so nothing tells the permission
  // service of the change. The next check has to find it by itself.
  Exec("DELETE FROM users_user_groups WHERE user_id = 111");
  EXPECT_TRUE(Is(G().CheckPerm(*ctx, U(kRoot), "editUsers"), apperror::ErrUserHasNotRequiredGlobalPermission()));
  EXPECT_FALSE(DP().CheckPermInDomain(*ctx, kD3, U(kBob), "viewWebClient"));
  // Policy 2 is what gives bob his reach to d3. If the deletion failed, the two refusals expected
  // below would say nothing, hence the ASSERT.
  ASSERT_FALSE(R().BulkDeletePolicies(*ctx, {2}));
  EXPECT_TRUE(DP().CheckPermInDomain(*ctx, kD3, U(kBob), "viewWebClient"));
  EXPECT_TRUE(DP().CheckPermInDomainNode(*ctx, kD3Node, U(kBob), "viewWebClient"));
}

}  // namespace
}  // namespace zc::service::role::testing
