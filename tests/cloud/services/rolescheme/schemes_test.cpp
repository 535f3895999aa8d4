// The built-in role schemes against the counts and names the product documents: roles per scheme,
// permissions per role, VMS permissions per node; every name known to the catalogues; and the
// relations between sets that the documentation states apart from the tables.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/model/domainroles/catalogue.h"
#include "cloud/model/globalroles/catalogue.h"
#include "cloud/model/globalroles/records.h"
#include "cloud/services/rolescheme/scheme.h"

namespace zc::services::rolescheme {
namespace {

namespace dr = model::domainroles;
namespace gr = model::globalroles;

using Names = std::set<std::string>;

// A negative number cannot be a real count, so rows can use it to ask for equality with the whole
// catalogue. Such rows need no edit when the catalogue grows.
constexpr int kAll = -1;  // every permission of the catalogue

// One expected node. The rows of the table are filled by position, so reordering these fields
// changes their meaning.
struct NodeCase {
  // The path is dotted, with the parent's path as its prefix. The VMS role name is separate from
  // the node name because they can differ: vendor2-admin carries admin.
  std::string path, name, vms;
  bool domainOnly;
  // vmsEntries counts the whole VMS permission map and features only its FeatureAccess keys. For
  // tech-support in the test scheme, 27 entries with 19 features leave 8 of other kinds.
  int perms, vmsEntries, features;
};
struct TreeCase {
  std::string scheme;
  // Expected AdminVMSRoleName of the scheme. It is admin in every row but brevik's, which has
  // administrator.
  std::string adminVMS;
  std::vector<NodeCase> nodes;
};

// Nodes are compared by index, so their order within a scheme is part of the expectation. The
// order of the schemes is not, since each is looked up by name.
const std::vector<TreeCase>& Trees() {
  // Built on the first call and kept, so the returned reference stays valid and later calls cost
  // nothing.
  static const std::vector<TreeCase> trees = {
      {"default", "admin", {{"1", "admin", "admin", false, 14, 1, 0}, {"1.1", "operator", "operator", false, 2, 1, 1}}},
      {"test",
       "admin",
       {{"1", "admin", "admin", false, kAll, 1, 0},
        {"1.1", "tech-support", "tech-support", false, 10, 27, 19},
        {"1.1.1", "customer-admin", "customer-admin", false, 8, 23, 15},
        {"1.1.1.1", "customer-operator", "customer-operator", true, 5, 1, 1},
        {"1.1.1.2", "customer-group-operator", "customer-operator", false, 2, 1, 1},
        {"2", "vendor2-admin", "admin", false, kAll, 1, 0},
        {"2.1", "vendor2-tech-support", "tech-support", false, 9, 27, 19},
        {"2.1.1", "vendor2-customer-admin", "customer-admin", false, 8, 23, 15},
        {"2.1.1.1", "vendor2-customer-operator", "customer-operator", true, 2, 1, 1}}},
      {"zarnexOneGeneric",
       "admin",
       {{"1", "admin", "admin", false, 18, 1, 0},
        {"1.1", "tech-support", "tech-support", false, 15, 1, 1},
        {"1.1.1", "manager", "manager", false, 5, 1, 1},
        {"1.1.1.1", "operator", "operator", true, 4, 1, 1}}},
      {"zarnexDatacenterGeneric",
       "admin",
       {{"1", "admin", "admin", false, 18, 1, 0},
        {"1.1", "tech-support", "tech-support", false, 15, 1, 1},
        {"1.1.1", "manager", "manager", false, 8, 1, 1},
        {"1.1.1.1", "operator", "operator", true, 4, 1, 1}}},
      {"datacenterHybrid",
       "admin",
       {{"1", "admin", "admin", false, 19, 1, 0},
        {"1.1", "tech-support", "tech-support", false, 15, 1, 1},
        {"1.1.1", "manager", "manager", false, 7, 1, 1},
        {"1.1.1.1", "operator", "operator", true, 4, 1, 1}}},
      {"datacenterHybridWithBridge",
       "admin",
       {{"1", "admin", "admin", false, 24, 1, 0},
        {"1.1", "tech-support", "tech-support", false, 20, 1, 1},
        {"1.1.1", "manager", "manager", false, 12, 1, 1},
        {"1.1.1.1", "operator", "operator", true, 4, 1, 1}}},
      {"zarnexDataLocal",
       "admin",
       {{"1", "admin", "admin", false, 21, 1, 0}, {"1.1", "operator", "operator", true, 13, 1, 1}}},
      {"halvane",
       "admin",
       {{"1", "admin", "admin", false, 14, 35, 25},
        {"1.1", "tech-support", "tech-support", false, 10, 34, 25},
        {"1.1.1", "customer-admin", "customer-admin", false, 5, 28, 19},
        {"1.1.1.1", "customer-operator", "customer-operator", true, 2, 25, 16}}},
      {"ostrada",
       "admin",
       {{"1", "admin", "admin", false, 16, 35, 25},
        {"1.1", "tech-support", "tech-support", false, 13, 33, 24},
        {"1.1.1", "customer-admin", "customer-admin", false, 5, 27, 18},
        {"1.1.1.1", "customer-operator", "customer-operator", true, 2, 25, 16}}},
      {"mirelta",
       "admin",
       {{"1", "admin", "admin", false, 16, 1, 0},
        {"1.1", "tech-support", "tech-support", false, 12, 1, 1},
        {"1.1.1", "customer-admin", "customer-admin", false, 5, 1, 1},
        {"1.1.1.1", "customer-operator", "customer-operator", true, 2, 1, 1}}},
      {"darvell", "admin", {{"1", "admin", "admin", false, 4, 1, 0}}},
      {"ostrada-lpr",
       "admin",
       {{"1", "admin", "admin", false, 18, 1, 0},
        {"1.1", "tech-support", "tech-support", false, 14, 18, 11},
        {"1.1.1", "customer-admin", "customer-admin", false, 8, 16, 10},
        {"1.1.1.1", "customer-operator", "customer-operator", true, 2, 16, 10}}},
      {"quenby_roder",
       "admin",
       {{"1", "admin", "admin", false, 16, 1, 0},
        {"1.1", "tech-support", "tech-support", false, 12, 1, 1},
        {"1.1.1", "customer-admin", "customer-admin", false, 5, 1, 1},
        {"1.1.1.1", "customer-operator", "customer-operator", true, 2, 1, 1}}},
      {"varkel",
       "admin",
       {{"1", "admin", "admin", false, 8, 1, 0},
        {"1.1", "security", "security", false, 4, 17, 8},
        {"1.1.1", "ohrana-web", "ohrana-web", false, 2, 15, 6},
        {"1.1.1.1", "manager", "manager", false, 2, 17, 8},
        {"1.1.1.1.1", "defectrate", "defectrate", false, 2, 15, 6},
        {"1.1.1.1.1.1", "supervisor", "supervisor", false, 2, 15, 6},
        {"1.1.1.1.1.1.1", "stockman", "stockman", false, 2, 15, 6},
        {"1.1.1.1.1.1.1.1", "mechanic", "mechanic", false, 2, 15, 6},
        {"1.1.1.1.1.1.1.1.1", "baker", "baker", false, 2, 15, 6},
        {"1.1.1.1.1.1.1.1.1.1", "drug", "drug", false, 2, 15, 6},
        {"1.1.1.1.1.1.1.1.1.1.1", "viewer", "viewer", false, 2, 15, 6},
        {"1.1.1.1.1.1.1.1.1.1.1.1", "chop", "chop", false, 2, 15, 6}}},
      {"brevik",
       "administrator",
       {{"1", "administrator", "administrator", false, 10, 18, 9},
        {"1.1", "superadmin", "admin", false, 11, 1, 0},
        {"1.1.1", "supervisor", "supervisor", false, 2, 24, 15},
        {"1.1.1.1", "operator TSV/SKUD TQZ", "operator TSV/SKUD TQZ", false, 2, 23, 14},
        {"1.1.1.1.1", "auditor", "auditor", false, 2, 17, 8},
        {"1.1.1.1.1.1", "operator TSV TQZ", "operator TSV TQZ", false, 2, 19, 10}}},
      {"rerozManagedVMS",
       "admin",
       {{"1", "admin", "admin", false, 25, 1, 0},
        {"1.1", "tech-support", "tech-support", false, 22, 1, 0},
        {"1.1.1", "manager", "manager", false, 17, 1, 0},
        {"1.1.1.1", "operator", "operator", true, 4, 1, 1}}},
      {"zarnexNetCom",
       "admin",
       {{"1", "admin", "admin", false, 20, 1, 0}, {"1.1", "operator", "operator", false, 8, 1, 1}}},
      {"norvale",
       "admin",
       {{"1", "admin", "admin", false, 19, 1, 0},
        {"1.1", "manager", "manager", false, 12, 2, 1},
        {"1.1.1", "operator", "operator", true, 2, 1, 1}}},
  };
  return trees;
}

// Counts keys by prefix alone and does not look at the number after it. The numbering is checked
// separately, using this count as its upper bound.
int FeatureCount(const dr::RoleNode& n) {
  return static_cast<int>(std::count_if(n.VmsPermissions.begin(), n.VmsPermissions.end(),
                                        [](const auto& kv) { return kv.first.starts_with("FeatureAccess"); }));
}

TEST(RoleSchemes, EveryDomainTreeHasTheDocumentedNodesPermissionsAndVMSRights) {
  // SchemeNames() leaves out the default scheme, hence the extra one. A scheme added without a row
  // here fails at this point.
  ASSERT_EQ(Trees().size(), SchemeNames().size() + 1) << "every scheme and the default one";
  for (const auto& tc : Trees()) {
    // Puts the scheme name into the message of any failure below, which would otherwise show only
    // values.
    SCOPED_TRACE(tc.scheme);
    const RoleScheme s = NewRoleScheme(tc.scheme);
    EXPECT_EQ(s.AdminRolePath, "1");
    EXPECT_EQ(s.AdminVMSRoleName, tc.adminVMS);
    // Has to be an ASSERT: the loop indexes RoleNodes by the table's length and would run past the
    // end of a shorter tree.
    ASSERT_EQ(s.RoleNodes.size(), tc.nodes.size());
    for (size_t i = 0; i < tc.nodes.size(); ++i) {
      const auto& want = tc.nodes[i];
      const auto& got = s.RoleNodes[i];
      SCOPED_TRACE(want.path);
      EXPECT_EQ(got.Path, want.path);
      EXPECT_EQ(got.Name, want.name);
      // The field is optional, so the expected name is wrapped to make an absent name count as a
      // mismatch.
      EXPECT_EQ(got.VMSRoleName, std::optional<std::string>(want.vms));
      EXPECT_EQ(got.DomainOnly, want.domainOnly);
      // A built-in node is a plain definition: it carries no ID or history time and is neither
      // hidden nor deprecated.
      EXPECT_FALSE(got.IsHidden || got.Deprecated || got.HistoryTime || got.ID);
      // A row with kAll compares the sets themselves. Other rows compare only the size, so
      // swapping one permission for another passes here; the relation tests further down compare
      // members for many of these roles.
      if (want.perms == kAll) {
        EXPECT_EQ(got.Permissions, dr::DomainPermsSet());
      } else {
        EXPECT_EQ(got.Permissions.size(), static_cast<size_t>(want.perms));
      }
      EXPECT_EQ(got.VmsPermissions.size(), static_cast<size_t>(want.vmsEntries));
      EXPECT_EQ(FeatureCount(got), want.features);
    }
  }
}

// Works in two passes: the first checks the shape of each tree and collects its nodes, the second
// checks the permissions of all collected nodes against the catalogues.
TEST(RoleSchemes, EveryNameAndValueOfTheTreesIsKnownAndEveryTreeIsWellFormed) {
  std::vector<std::string> schemes(SchemeNames().begin(), SchemeNames().end());
  // The default scheme is not in SchemeNames() and would be skipped without this.
  schemes.push_back("default");
  std::vector<dr::RoleNode> nodes;
  for (const auto& name : schemes) {
    SCOPED_TRACE(name);
    const RoleScheme s = NewRoleScheme(name);
    // Declared inside the loop because paths and names must be unique within one scheme only;
    // admin, for example, occurs in many.
    Names paths, names;
    for (const auto& n : s.RoleNodes) {
      // Cuts the last part of the path: 1.1.2 gives 1.1, and a root such as 1 or 2 gives an empty
      // parent.
      const std::string parent = n.Path.find('.') == std::string::npos ? "" : n.Path.substr(0, n.Path.rfind('.'));
      // The set holds only the nodes already visited, so this checks the order as well as the
      // existence of the parent.
      EXPECT_TRUE(parent.empty() || paths.contains(parent)) << n.Path << ": parents come first";
      // The second member of the insert result is false for a duplicate.
      EXPECT_TRUE(paths.insert(n.Path).second) << n.Path;
      EXPECT_TRUE(names.insert(n.Name).second) << n.Name;
      nodes.push_back(n);
    }
    // The admin path must lead to a node that exists in the tree.
    EXPECT_TRUE(paths.contains(s.AdminRolePath));
  }
  // Added after the shape checks because this role belongs to no built-in tree, yet its
  // permissions must satisfy the same catalogues.
  nodes.push_back(ServiceDomainRole("1.9", "serviceRole"));
  for (const auto& n : nodes) {
    SCOPED_TRACE(n.Name);
    for (const auto& p : n.Permissions) EXPECT_TRUE(dr::IsDomainPerm(p)) << p;
    const int features = FeatureCount(n);
    for (const auto& [key, value] : n.VmsPermissions) {
      // Stops the test before the dereferences below when a key has no value.
      ASSERT_TRUE(value) << key;
      if (key.starts_with("FeatureAccess")) {
        // 13 is the length of FeatureAccess. A key with no digits after it makes stoi throw, which
        // fails the test.
        const int number = std::stoi(key.substr(13));
        // Map keys are distinct, so as many numbers as there are features, all between 1 and that
        // count, leave no gap: keys 1, 2 and 4 fail because 4 exceeds 3. Rebuilding the key
        // rejects forms such as FeatureAccess01, which stoi would read as 1.
        EXPECT_TRUE(number >= 1 && number <= features && key == "FeatureAccess" + std::to_string(number))
            << key << ": numbered from 1 without gaps";
        // The users' rights set-up is a feature of the enumeration that the role API does not take
        // (it has a kind of its own); built-in trees carry it all the same.
        EXPECT_TRUE(dr::IsVmsPermValueAllowed(dr::vmsperm::kFeatureAccess, *value) ||
                    *value == "FEATURE_ACCESS_USERS_RIGHTS_SETUP")
            << *value;
      } else {
        // Outside the features, the key itself names the kind, so both the key and its value are
        // looked up.
        EXPECT_TRUE(dr::FindVmsPermKind(key)) << key;
        EXPECT_TRUE(dr::IsVmsPermValueAllowed(key, *value)) << key << "=" << *value;
      }
    }
  }
}

// A name that is not an exact match yields the default scheme rather than an error. A misspelt
// scheme name therefore shows up only as the wrong roles.
TEST(RoleSchemes, ANameSelectsItsSchemeOnlyWhenItMatchesExactly) {
  const auto defaultNodes = NewRoleScheme("default").RoleNodes;
  const auto defaultRoles = NewGlobalRoleScheme("default").Roles;
  // The near misses vary one thing each: letter case, a space at either end, an underscore for the
  // dash. datacenterHybridWith lies between two real names, being longer than one and a prefix of
  // the other, so prefix matching in either direction would be caught.
  for (const char* name : {"", "Test", "test ", " test", "Darvell", " darvell", "darvell ", "BREVIK", "ostrada-LPR",
                           "ostrada_lpr", "datacenterHybridWith", "unknown"}) {
    SCOPED_TRACE(name);
    const RoleScheme s = NewRoleScheme(name);
    EXPECT_EQ(s.AdminRolePath, "1");
    EXPECT_EQ(s.AdminVMSRoleName, "admin");
    ASSERT_EQ(s.RoleNodes.size(), defaultNodes.size());
    for (size_t i = 0; i < defaultNodes.size(); ++i) EXPECT_EQ(s.RoleNodes[i].Name, defaultNodes[i].Name);
    const auto roles = NewGlobalRoleScheme(name).Roles;
    // Guards the two indexed reads below.
    ASSERT_EQ(roles.size(), 2u);
    EXPECT_EQ(roles[0].Name, "reroz-admin");
    // The second role separates the default set from others that also have two roles: it holds 13
    // permissions here, 14 in zarnexNetCom and 2 in darvell.
    EXPECT_EQ(roles[1].Permissions, defaultRoles[1].Permissions);
  }
  // The other half of the rule: exact names do select their own schemes, even where one name is
  // the beginning of another.
  EXPECT_EQ(NewRoleScheme("brevik").AdminVMSRoleName, "administrator");
  // Index 1 is tech-support in both trees, with 13 permissions in one and 14 in the other.
  EXPECT_NE(NewRoleScheme("ostrada").RoleNodes[1].Permissions, NewRoleScheme("ostrada-lpr").RoleNodes[1].Permissions);
  EXPECT_NE(NewGlobalRoleScheme("datacenterHybrid").Roles[0].Permissions,
            NewGlobalRoleScheme("datacenterHybridWithBridge").Roles[0].Permissions);
}

// ---- the relations the documentation states beside the tree tables ------------------------------

Names PermsOf(std::string_view scheme, std::string_view role) {
  // The loop binds to a data member of the returned scheme, which keeps a temporary alive until
  // the loop ends. The result is returned by value and does not depend on the scheme afterwards.
  for (const auto& n : NewRoleScheme(scheme).RoleNodes) {
    if (n.Name == role) return n.Permissions;
  }
  // Records the failure without leaving the function, as an ASSERT cannot be used where a value is
  // returned. It also keeps two missing roles from passing as equal empty sets.
  ADD_FAILURE() << scheme << " has no node " << role;
  return {};
}

// Returns the whole VMS map of one node. After a missing role the map is empty, so an at() call on
// it throws and ends the test.
std::map<std::string, std::optional<std::string>> VmsOf(std::string_view scheme, std::string_view role) {
  for (const auto& n : NewRoleScheme(scheme).RoleNodes) {
    if (n.Name == role) return n.VmsPermissions;
  }
  ADD_FAILURE() << scheme << " has no node " << role;
  return {};
}

// The first set is taken by value, so the caller's set is left alone. A name that is already
// present goes unnoticed: the result proves that the name is there, not that it was missing
// before.
Names Plus(Names a, const Names& b) {
  a.insert(b.begin(), b.end());
  return a;
}
// Stricter than Plus: each name to remove must be present, so a misspelt or outdated name fails
// even when the resulting sets are equal.
Names Minus(Names a, const Names& b) {
  // On a set, erase returns 1 when the name was found and 0 when it was not.
  for (const auto& n : b) EXPECT_EQ(a.erase(n), 1u) << n << " was not there to take away";
  return a;
}

// The tables check mostly sizes; these relations check members, by deriving one role's set from
// another's. Changing a role used as a base can therefore fail several lines at once.
TEST(RoleSchemes, TheTreesRelateAsDocumented) {
  const Names bridge = {"deviceRename", "deviceUnbind", "deviceChangeCredentials", "deviceConfigureBridge",
                        "deviceDownloadSupport"};
  // Five added permissions turn 19, 15 and 7 into the 24, 20 and 12 of the tree table. The
  // operator gains none and is compared separately.
  for (const char* role : {"admin", "tech-support", "manager"}) {
    SCOPED_TRACE(role);
    EXPECT_EQ(PermsOf("datacenterHybridWithBridge", role), Plus(PermsOf("datacenterHybrid", role), bridge));
  }
  EXPECT_EQ(PermsOf("datacenterHybridWithBridge", "operator"), PermsOf("datacenterHybrid", "operator"));
  for (const char* role : {"admin", "tech-support", "operator"}) {
    EXPECT_EQ(PermsOf("zarnexOneGeneric", role), PermsOf("zarnexDatacenterGeneric", role)) << role;
  }
  // Three additions account for the step from 5 to 8 permissions.
  EXPECT_EQ(PermsOf("zarnexDatacenterGeneric", "manager"),
            Plus(PermsOf("zarnexOneGeneric", "manager"), {"managePolicies", "viewVmsRoleNames", "manageChildDomainNodes"}));
  EXPECT_EQ(PermsOf("datacenterHybrid", "admin"), Plus(PermsOf("zarnexDatacenterGeneric", "admin"), {"deleteMediaFiles"}));
  EXPECT_EQ(PermsOf("datacenterHybrid", "manager"),
            Minus(PermsOf("zarnexDatacenterGeneric", "manager"), {"manageChildDomainNodes"}));
  // Halvane and ostrada.
  EXPECT_EQ(PermsOf("ostrada", "admin"),
            Plus(PermsOf("halvane", "admin"), {"viewZrpClientUpdateStatus", "requestRestartZrpClient"}));
  EXPECT_EQ(PermsOf("ostrada", "tech-support"),
            Plus(PermsOf("halvane", "tech-support"), {"deleteContainers", "deleteSites", "delete"}));
  // Two removed and two added leave the size at 5, so the tree table alone could not tell these
  // two roles apart.
  EXPECT_EQ(PermsOf("ostrada", "customer-admin"),
            Plus(Minus(PermsOf("halvane", "customer-admin"), {"viewVmsRoleNames", "managePolicies"}),
                 {"viewZrpClientUpdateStatus", "requestRestartZrpClient"}));
  const auto halvaneTech = VmsOf("halvane", "tech-support");
  const auto ostradaTech = VmsOf("ostrada", "tech-support");
  EXPECT_EQ(halvaneTech.at("FeatureAccess20"), "FEATURE_ACCESS_USERS_RIGHTS_SETUP");
  // The ostrada role lacks the users' rights feature that halvane has as number 20, so the later
  // ones move down by one: its 20 to 24 equal halvane's 21 to 25.
  for (int i = 20; i <= 24; ++i) {
    EXPECT_EQ(ostradaTech.at("FeatureAccess" + std::to_string(i)), halvaneTech.at("FeatureAccess" + std::to_string(i + 1)));
  }
  for (const char* role : {"admin", "tech-support", "customer-admin", "customer-operator"}) {
    SCOPED_TRACE(role);
    // Separate copies, because the next steps erase entries from them.
    auto h = VmsOf("halvane", role), o = VmsOf("ostrada", role);
    // Feature numbers differ between the two schemes, so the features are dropped and only the
    // other kinds are compared. For tech-support, 34 - 25 and 33 - 24 both leave 9.
    std::erase_if(h, [](const auto& kv) { return kv.first.starts_with("FeatureAccess"); });
    std::erase_if(o, [](const auto& kv) { return kv.first.starts_with("FeatureAccess"); });
    EXPECT_EQ(h, o);
    // The admin role has this one extra kind, which makes 10 where the other roles have 9. The
    // string_view makes the comparison look at the text instead of the pointers.
    EXPECT_EQ(h.contains("UnrestrictedAccess"), std::string_view(role) == "admin");
    EXPECT_EQ(h.at("DefaultMicrophoneAccess"), "MICROPHONE_ACCESS_UNSPECIFIED");
  }
  // The test tree's second branch.
  EXPECT_EQ(PermsOf("test", "vendor2-tech-support"), Minus(PermsOf("test", "tech-support"), {"deviceUnbind"}));
  // Three of five permissions go, leaving the 2 of the tree table.
  EXPECT_EQ(PermsOf("test", "vendor2-customer-operator"),
            Minus(PermsOf("test", "customer-operator"), {"deviceUnbind", "deviceChangeCredentials", "deviceRename"}));
  // Compares whole maps, so the feature numbers must agree here too, unlike in the halvane and
  // ostrada comparison.
  EXPECT_EQ(VmsOf("test", "vendor2-customer-admin"), VmsOf("test", "customer-admin"));
  EXPECT_EQ(VmsOf("test", "customer-admin").at("DefaultMicrophoneAccess"), "MICROPHONE_ACCESS_UNSPECIFIED");
  // The smaller customer trees.
  EXPECT_EQ(PermsOf("quenby_roder", "tech-support"),
            Minus(PermsOf("quenby_roder", "admin"),
                  {"delete", "viewSuperVisor", "viewZrpClientUpdateStatus", "requestRestartZrpClient"}));
  // Seven container and site permissions separate the admin's 19 from the manager's 12.
  EXPECT_EQ(PermsOf("norvale", "manager"),
            Minus(PermsOf("norvale", "admin"), {"viewContainers", "editContainers", "encryptContainers",
                                                "deleteContainers", "viewSites", "editSites", "deleteSites"}));
  // The child node has more permissions than its parent, 11 against 10, so a node's set need not
  // be contained in that of the node above it.
  EXPECT_EQ(PermsOf("brevik", "superadmin"), Plus(PermsOf("brevik", "administrator"), {"viewWebClient"}));
  EXPECT_EQ(VmsOf("ostrada-lpr", "customer-admin"), VmsOf("ostrada-lpr", "customer-operator"));
  EXPECT_EQ(VmsOf("ostrada-lpr", "tech-support").at("FeatureAccess11"), "FEATURE_ACCESS_DEVICES_SETUP");
  // Varkel: the same eight or six features under other numbers; telemetry and maps drop down the chain.
  auto featureSet = [](std::string_view role) {
    // Collects feature values and ignores their numbers, so that roles listing the same features
    // in a different order compare equal.
    Names out;
    for (const auto& [k, v] : VmsOf("varkel", role)) {
      if (k.starts_with("FeatureAccess")) out.insert(*v);
    }
    return out;
  };
  EXPECT_EQ(featureSet("security"), featureSet("manager"));
  // Without the two export features, 8 become 6.
  EXPECT_EQ(featureSet("ohrana-web"),
            Minus(featureSet("security"), {"FEATURE_ACCESS_EXPORT", "FEATURE_ACCESS_ALLOW_UNPROTECTED_EXPORT"}));
  EXPECT_EQ(featureSet("chop"), featureSet("ohrana-web"));
  // supervisor, stockman and mechanic follow one another in the chain, and the table gives each
  // the same 15 entries and 6 features. Only these values show where the rights drop.
  EXPECT_EQ(VmsOf("varkel", "supervisor").at("DefaultTelemetryPriority"), "TELEMETRY_PRIORITY_HIGHEST");
  EXPECT_EQ(VmsOf("varkel", "stockman").at("DefaultTelemetryPriority"), "TELEMETRY_PRIORITY_HIGH");
  EXPECT_EQ(VmsOf("varkel", "stockman").at("MapsAccess"), "MAP_ACCESS_VIEW_SCALE");
  EXPECT_EQ(VmsOf("varkel", "mechanic").at("MapsAccess"), "MAP_ACCESS_FORBID");
}

TEST(RoleSchemes, TheServiceDomainRoleIsHiddenAndCarriesOnlyTheKnownVMSKinds) {
  // The caller chooses path and name; the name is also used as the VMS role name.
  const dr::RoleNode n = ServiceDomainRole("1.3", "serviceRole");
  EXPECT_EQ(n.Path, "1.3");
  EXPECT_EQ(n.Name, "serviceRole");
  EXPECT_EQ(n.VMSRoleName, std::optional<std::string>("serviceRole"));
  EXPECT_TRUE(n.IsHidden);
  EXPECT_FALSE(n.DomainOnly || n.Deprecated || n.ID);
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(n.Permissions, (Names{"viewWebClient", "manageNativeBl"}));
  // Nineteen features and ten kinds: the macros access is not a kind a role node carries.
  EXPECT_EQ(n.VmsPermissions.size(), 29u);
  EXPECT_EQ(FeatureCount(n), 19);
  // With 19 features numbered from 1, key 20 must be absent.
  EXPECT_FALSE(n.VmsPermissions.contains("FeatureAccess20"));
  EXPECT_FALSE(n.VmsPermissions.contains("DefaultMacrosAccess"));
  EXPECT_EQ(n.VmsPermissions.at("FeatureAccess17"), "FEATURE_ACCESS_CONFIDENTIAL_BOOKMARKS");
  EXPECT_EQ(n.VmsPermissions.at("UnrestrictedAccess"), "UNRESTRICTED_ACCESS_NO");
  EXPECT_EQ(n.VmsPermissions.at("DefaultTelemetryPriority"), "TELEMETRY_PRIORITY_NO_ACCESS");
}

// ---- global role sets ------------------------------------------------------------------------------

struct RoleCase {
  std::string name;
  // A view holds no copy, so the text it points to must outlive the static table below.
  std::string_view uid;
  // Either a count or kAll. Zero is a real expectation: two brevik operators have an empty set.
  int perms;
};
struct SetCase {
  std::string scheme;
  // Compared by index, so the order of the roles is fixed; the admin role comes first.
  std::vector<RoleCase> roles;
};

// The UID identifies a role, not its name or position. kDefault belongs to the second of four
// roles in the test scheme and to Manager in rerozManagedVMS, where Operator has kManagedOperator
// instead.
const std::vector<SetCase>& Sets() {
  static const std::vector<SetCase> sets = {
      {"default", {{"reroz-admin", uid::kAdmin, kAll}, {"reroz-user", uid::kDefault, 13}}},
      {"test",
       {{"reroz-admin", uid::kAdmin, kAll},
        {"reroz-user", uid::kDefault, 8},
        {"Auditor", uid::kAuditor, 9},
        {"Tech-Support", uid::kTechSupport, 17}}},
      {"zarnexNetCom", {{"reroz-admin", uid::kAdmin, kAll}, {"reroz-user", uid::kDefault, 14}}},
      {"darvell", {{"reroz-admin", uid::kAdmin, kAll}, {"reroz-user", uid::kDefault, 2}}},
      {"zarnexOneGeneric",
       {{"Admin", uid::kAdmin, 28},
        {"Tech-Support", uid::kTechSupport, 20},
        {"Manager", uid::kManager, 13},
        {"Operator", uid::kDefault, 11}}},
      {"zarnexDatacenterGeneric",
       {{"Admin", uid::kAdmin, 26},
        {"Tech-Support", uid::kTechSupport, 19},
        {"Manager", uid::kManager, 15},
        {"Operator", uid::kDefault, 11}}},
      {"datacenterHybrid",
       {{"Admin", uid::kAdmin, 28},
        {"Tech-Support", uid::kTechSupport, 21},
        {"Manager", uid::kManager, 17},
        {"Operator", uid::kDefault, 11}}},
      {"datacenterHybridWithBridge",
       {{"Admin", uid::kAdmin, 33},
        {"Tech-Support", uid::kTechSupport, 22},
        {"Manager", uid::kManager, 16},
        {"Operator", uid::kDefault, 11}}},
      {"rerozManagedVMS",
       {{"Admin", uid::kAdmin, 31},
        {"Tech-Support", uid::kTechSupport, 17},
        {"Manager", uid::kDefault, 18},
        {"Operator", uid::kManagedOperator, 11}}},
      {"zarnexDataLocal", {{"Admin", uid::kAdmin, 26}, {"Operator", uid::kDefault, 15}}},
      {"halvane",
       {{"Admin", uid::kAdmin, 24},
        {"Tech-Support", uid::kTechSupport, 15},
        {"Customer-Admin", uid::kCustomerAdmin, 9},
        {"Customer-Operator", uid::kDefault, 1}}},
      {"varkel", {{"Admin", uid::kAdmin, 30}, {"Security", uid::kSecurity, 4}, {"User", uid::kDefault, 1}}},
      {"mirelta",
       {{"Admin", uid::kAdmin, 24},
        {"Tech-Support", uid::kTechSupport, 11},
        {"Customer-admin", uid::kCustomerAdmin, 11},
        {"Customer-operator", uid::kDefault, 1}}},
      {"ostrada",
       {{"Admin", uid::kAdmin, 24},
        {"Tech-Support", uid::kTechSupport, 10},
        {"Customer-Admin", uid::kCustomerAdmin, 11},
        {"Customer-Operator", uid::kDefault, 1}}},
      {"ostrada-lpr",
       {{"Admin", uid::kAdmin, 25},
        {"Tech-Support", uid::kTechSupport, 15},
        {"Customer-admin", uid::kCustomerAdmin, 11},
        {"Customer-operator", uid::kDefault, 1}}},
      {"quenby_roder",
       {{"Admin", uid::kAdmin, 16},
        {"Tech-Support", uid::kTechSupport, 4},
        {"Customer-admin", uid::kCustomerAdmin, 4},
        {"Customer-operator", uid::kDefault, 1}}},
      {"brevik",
       {{"Administrator", uid::kAdmin, 10},
        {"Supervisor", uid::kSupervisor, 2},
        {"Operator TSV/SKUD QVD", uid::kOperatorTcb, 0},
        {"Auditor", uid::kAuditor, 11},
        {"Operator TSV QVD", uid::kDefault, 0}}},
      {"norvale", {{"Admin", uid::kAdmin, 4}, {"Manager", uid::kManager, 16}, {"Operator", uid::kDefault, 10}}},
  };
  return sets;
}

// Checks each set twice over: against its table row, and against rules that hold for all sets,
// such as distinct UIDs and exactly one default role.
TEST(RoleSchemes, EveryGlobalSetHasTheDocumentedRolesUIDsAndPermissions) {
  ASSERT_EQ(Sets().size(), SchemeNames().size() + 1);
  for (const auto& sc : Sets()) {
    SCOPED_TRACE(sc.scheme);
    const auto roles = NewGlobalRoleScheme(sc.scheme).Roles;
    // Both lists are indexed together below, so a difference in length must end the test here.
    ASSERT_EQ(roles.size(), sc.roles.size());
    // Fresh for each scheme, since the same UIDs and role names recur from one scheme to the next.
    Names uids, names;
    int defaults = 0;
    for (size_t i = 0; i < roles.size(); ++i) {
      SCOPED_TRACE(sc.roles[i].name);
      EXPECT_EQ(roles[i].Name, sc.roles[i].name);
      EXPECT_EQ(roles[i].UID, sc.roles[i].uid);
      // The set is optional. An empty set passes, but an absent one must stop the test before it
      // is dereferenced below.
      ASSERT_TRUE(roles[i].Permissions) << "every built-in role carries a set";
      if (sc.roles[i].perms == kAll) {
        EXPECT_EQ(*roles[i].Permissions, gr::GlobalPermsSet());
      } else {
        EXPECT_EQ(roles[i].Permissions->size(), static_cast<size_t>(sc.roles[i].perms));
      }
      for (const auto& p : *roles[i].Permissions) EXPECT_TRUE(gr::IsGlobalPerm(p)) << p;
      // 36 characters is the length of a UUID in its dashed text form.
      EXPECT_EQ(roles[i].UID.size(), 36u);
      EXPECT_TRUE(uids.insert(roles[i].UID).second);
      EXPECT_TRUE(names.insert(roles[i].Name).second);
      // The comparison is evaluated first and adds 1 for a match, so this counts the default roles
      // of the set.
      defaults += roles[i].UID == gr::kDefaultRoleUID;
    }
    // Ties the first role to the UID that the globalroles records define for the admin, on top of
    // the constant used in the table.
    EXPECT_EQ(roles[0].UID, gr::kAdminRoleUID);
    // Neither a set without a default role nor one with two is accepted.
    EXPECT_EQ(defaults, 1);
  }
}

// The counterpart of PermsOf for global roles. Names must match exactly, including case: halvane
// has Customer-Admin where mirelta has Customer-admin.
Names SetOf(std::string_view scheme, std::string_view role) {
  for (const auto& r : NewGlobalRoleScheme(scheme).Roles) {
    if (r.Name == role) return *r.Permissions;
  }
  ADD_FAILURE() << scheme << " has no role " << role;
  return {};
}

// As with the trees, sets are derived from one another: hybrid is the base for the other
// administrators and hybridTech for the other support roles, so an edit to either spreads through
// several checks.
TEST(RoleSchemes, TheGlobalSetsRelateAsDocumented) {
  const Names dashboards = {"viewDashboards",  "editDashboards",   "exportDashboards", "importDashboards",
                            "shareDashboards", "createDashboards", "loadDashboards",   "viewDashboardsInMarketplace"};
  // Eight dashboard permissions and three more make the 11 that the table gives for Operator.
  const Names operators = Plus(dashboards, {"changePassword", "viewReports", "useManualExport"});
  for (const char* scheme :
       {"zarnexOneGeneric", "zarnexDatacenterGeneric", "datacenterHybrid", "datacenterHybridWithBridge", "rerozManagedVMS"}) {
    EXPECT_EQ(SetOf(scheme, "Operator"), operators) << scheme;
  }
  // Administrators.
  const Names hybrid = SetOf("datacenterHybrid", "Admin");
  // One added and one removed keep the size at 28, equal to the hybrid admin, so only this line
  // tells the two sets apart.
  EXPECT_EQ(SetOf("zarnexOneGeneric", "Admin"), Minus(Plus(hybrid, {"deleteUsers"}), {"createManagedDomains"}));
  EXPECT_EQ(SetOf("zarnexDatacenterGeneric", "Admin"), Minus(hybrid, {"createOnSiteDomains", "createCorvialDomains"}));
  // Kept as a set of its own because the next two checks both use it: 28 + 5 = 33 for the bridge
  // scheme, then 33 - 2 = 31 for rerozManagedVMS.
  const Names bridge = Plus(hybrid, {"manageVideoDevices", "editDomainBackupSchedule", "domainBackupDownload",
                                     "domainBackupRestore", "editDomainBackupUpdate"});
  EXPECT_EQ(SetOf("datacenterHybridWithBridge", "Admin"), bridge);
  EXPECT_EQ(SetOf("rerozManagedVMS", "Admin"), Minus(bridge, {"editFaces", "manageAllFaces"}));
  // Support roles.
  const Names hybridTech = SetOf("datacenterHybrid", "Tech-Support");
  EXPECT_EQ(SetOf("zarnexOneGeneric", "Tech-Support"), Minus(hybridTech, {"createManagedDomains"}));
  EXPECT_EQ(SetOf("zarnexDatacenterGeneric", "Tech-Support"),
            Minus(hybridTech, {"createOnSiteDomains", "createCorvialDomains"}));
  EXPECT_EQ(SetOf("datacenterHybridWithBridge", "Tech-Support"), Plus(hybridTech, {"manageVideoDevices"}));
  // Six removed and two added: 21 - 6 + 2 = 17.
  EXPECT_EQ(SetOf("rerozManagedVMS", "Tech-Support"),
            Plus(Minus(hybridTech, {"createManagedDomains", "editFaces", "viewUsers", "assignGlobalRole",
                                    "viewDomainPolices", "editDomainPolices"}),
                 {"manageVideoDevices", "viewUserRights"}));
  // Managers.
  EXPECT_EQ(SetOf("zarnexDatacenterGeneric", "Manager"),
            Plus(SetOf("zarnexOneGeneric", "Manager"), {"editUsers", "viewUserRights"}));
  // The two backup permissions raise 15 to 17.
  EXPECT_EQ(SetOf("datacenterHybrid", "Manager"),
            Plus(SetOf("zarnexDatacenterGeneric", "Manager"), {"domainBackupDownload", "domainBackupRestore"}));
  // Built on the zarnexDatacenterGeneric manager, not the datacenterHybrid one. It has 16
  // permissions, one fewer than the hybrid manager, and does not gain the two backup permissions.
  EXPECT_EQ(SetOf("datacenterHybridWithBridge", "Manager"),
            Plus(SetOf("zarnexDatacenterGeneric", "Manager"), {"manageVideoDevices"}));
  // Starts from the hybrid manager with its backup permissions: 17 + 2 - 1 = 18.
  EXPECT_EQ(SetOf("rerozManagedVMS", "Manager"),
            Minus(Plus(SetOf("datacenterHybrid", "Manager"), {"createOnSiteDomains", "manageVideoDevices"}), {"editFaces"}));
  // Customers.
  EXPECT_EQ(SetOf("halvane", "Admin"), SetOf("mirelta", "Admin"));
  // One added and one removed keep the size at 24, the same as halvane's admin.
  const Names ostrada = Minus(Plus(SetOf("halvane", "Admin"), {"createOnSiteDomains"}), {"deleteUsers"});
  EXPECT_EQ(SetOf("ostrada", "Admin"), ostrada);
  // Four backup permissions added and three others removed: 24 + 4 - 3 = 25.
  EXPECT_EQ(SetOf("ostrada-lpr", "Admin"),
            Minus(Plus(ostrada, {"editDomainBackupSchedule", "domainBackupDownload", "domainBackupRestore",
                                 "editDomainBackupUpdate"}),
                  {"createManagedDomains", "manageGlobalRoles", "manageDoaminRoles"}));
  // The same set serves four roles in three schemes, and two more roles are derived from it.
  const Names eleven = Plus(dashboards, {"changePassword", "editLPR", "viewReports"});
  EXPECT_EQ(SetOf("mirelta", "Tech-Support"), eleven);
  EXPECT_EQ(SetOf("mirelta", "Customer-admin"), eleven);
  EXPECT_EQ(SetOf("ostrada", "Customer-Admin"), eleven);
  EXPECT_EQ(SetOf("ostrada-lpr", "Customer-admin"), eleven);
  EXPECT_EQ(SetOf("ostrada-lpr", "Tech-Support"), Plus(eleven, {"editDomainBackupSchedule", "domainBackupDownload",
                                                                 "domainBackupRestore", "editDomainBackupUpdate"}));
  // Three dashboard permissions removed and one other added: 11 - 3 + 1 = 9.
  EXPECT_EQ(SetOf("halvane", "Customer-Admin"),
            Plus(Minus(eleven, {"editDashboards", "exportDashboards", "createDashboards"}), {"viewUserRights"}));
  EXPECT_EQ(SetOf("quenby_roder", "Tech-Support"), SetOf("quenby_roder", "Customer-admin"));
  // Scheme and role are listed in pairs because the spelling of the role differs between schemes.
  for (const auto& [scheme, role] : std::vector<std::pair<std::string, std::string>>{
           {"halvane", "Customer-Operator"}, {"ostrada", "Customer-Operator"}, {"mirelta", "Customer-operator"},
           {"ostrada-lpr", "Customer-operator"}, {"quenby_roder", "Customer-operator"}, {"varkel", "User"}}) {
    EXPECT_EQ(SetOf(scheme, role), Names{"changePassword"}) << scheme;
  }
  // The cloud-role sets.
  const Names user = SetOf("default", "reroz-user");
  // One permission more than the default user, 14 against 13.
  EXPECT_EQ(SetOf("zarnexNetCom", "reroz-user"), Plus(user, {"createCorvialDomains"}));
  EXPECT_EQ(SetOf("test", "Auditor"), Plus(SetOf("test", "reroz-user"), {"viewFullAudit"}));
  // The default user's 13 permissions and three for users make 16.
  EXPECT_EQ(SetOf("norvale", "Manager"), Plus(user, {"viewUsers", "editUsers", "viewUserRights"}));
  EXPECT_EQ(SetOf("darvell", "reroz-user"), (Names{"viewReports", "runMiniConfigurator"}));
  // SetOf also returns an empty set for a missing role, but it records a failure then, so a
  // renamed role cannot pass here.
  EXPECT_TRUE(SetOf("brevik", "Operator TSV QVD").empty());
  EXPECT_TRUE(SetOf("brevik", "Operator TSV/SKUD QVD").empty());
}

}  // namespace
}  // namespace zc::services::rolescheme
