// How the start-up writer meets stored rows: what it writes, renames out of the way, leaves
// removed, and refuses.
#include <gtest/gtest.h>

#include "cloud/services/rolescheme/writer.h"

namespace zc::services::rolescheme {
namespace {

namespace dr = model::domainroles;
namespace gr = model::globalroles;

// A removed node is told by HistoryTime being set. The value given here is default-constructed, so
// the tests depend on its presence and not on a date.
dr::RoleNode Node(int64_t id, std::string path, std::string name, bool removed = false) {
  dr::RoleNode n;
  n.ID = id;
  n.Path = std::move(path);
  n.Name = std::move(name);
  if (removed) n.HistoryTime = json::Time{};
  return n;
}

// Keeps the order of the nodes, so comparing two results also checks the order of writes and
// renames. The ID is left out, but for a renamed node it still shows as the suffix of the
// temporary name.
std::vector<std::string> Paths(const std::vector<dr::RoleNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.Path + ":" + n.Name);
  return out;
}

TEST(RoleSchemeWriter, ATreeOverwritesByPathRenamesSwapsAndKeepsRemovedPathsRemoved) {
  const auto chain = NewRoleScheme("zarnexOneGeneric").RoleNodes;  // admin > tech-support > manager > operator
  struct Case {
    std::string what;
    std::vector<dr::RoleNode> stored;
    // written and renamed hold "path:name" as Paths gives it; skipped holds bare paths.
    std::vector<std::string> written, renamed, skipped;
  };
  const std::vector<Case> cases = {
      {"an empty tree takes every node",
       {},
       {"1:admin", "1.1:tech-support", "1.1.1:manager", "1.1.1.1:operator"},
       {},
       {}},
      {"the same tree again: everything overwritten in place, nothing renamed",
       {Node(1, "1", "admin"), Node(2, "1.1", "tech-support"), Node(3, "1.1.1", "manager"),
        Node(4, "1.1.1.1", "operator")},
       {"1:admin", "1.1:tech-support", "1.1.1:manager", "1.1.1.1:operator"},
       {},
       {}},
      {"names moving between the scheme's own paths are renamed out of the way first",
       {Node(1, "1", "admin"), Node(2, "1.1", "operator"), Node(3, "1.1.1", "tech-support"),
        Node(4, "1.1.1.1", "manager")},
       {"1:admin", "1.1:tech-support", "1.1.1:manager", "1.1.1.1:operator"},
       {"1.1.1:~role-scheme-3", "1.1.1.1:~role-scheme-4", "1.1:~role-scheme-2"},
       {}},
      {"a removed leaf stays removed; nodes above it are written",
       {Node(1, "1", "admin"), Node(2, "1.1", "tech-support"), Node(3, "1.1.1", "manager"),
        Node(4, "1.1.1.1", "operator", true)},
       {"1:admin", "1.1:tech-support", "1.1.1:manager"},
       {},
       {"1.1.1.1"}},
      {"below a removed node only the live ones are written",
       {Node(1, "1", "admin"), Node(2, "1.1", "tech-support"), Node(3, "1.1.1", "old", true)},
       {"1:admin", "1.1:tech-support"},
       {},
       {"1.1.1", "1.1.1.1"}},
      {"a removed row beside a live one at the same path does not count",
       {Node(1, "1", "admin"), Node(9, "1.1", "was", true), Node(2, "1.1", "tech-support")},
       {"1:admin", "1.1:tech-support", "1.1.1:manager", "1.1.1.1:operator"},
       {},
       {}},
      {"nodes of other paths are left alone",
       {Node(1, "1", "admin"), Node(5, "1.2", "custom"), Node(6, "1.3", "serviceRole")},
       {"1:admin", "1.1:tech-support", "1.1.1:manager", "1.1.1.1:operator"},
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto plan = PlanTreeWrite(chain, c.stored);
    // A refused plan has no value to look into, so the test ends here, and the cases after it are
    // not run.
    ASSERT_TRUE(plan) << plan.error().Message();
    EXPECT_EQ(Paths(plan->Write), c.written);
    EXPECT_EQ(Paths(plan->Renames), c.renamed);
    EXPECT_EQ(plan->Skipped, c.skipped);
  }
}

TEST(RoleSchemeWriter, ATreeWhoseNameALiveNodeElsewhereBearsIsRefused) {
  // zarnexDataLocal puts "operator" at 1.1, where a former zarnexOneGeneric tree keeps it deeper.
  const auto stored = std::vector<dr::RoleNode>{Node(1, "1", "admin"), Node(2, "1.1", "tech-support"),
                                                Node(3, "1.1.1", "manager"), Node(4, "1.1.1.1", "operator")};
  auto plan = PlanTreeWrite(NewRoleScheme("zarnexDataLocal").RoleNodes, stored);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().Message(),
            "the role node \"operator\" at 1.1.1.1 bears the name of the built-in role node at 1.1: rename or remove "
            "it first");
  // A removed node's name is free.
  auto freed = PlanTreeWrite(NewRoleScheme("zarnexDataLocal").RoleNodes,
                             {Node(1, "1", "admin"), Node(2, "1.1", "tech-support"), Node(4, "1.1.1.1", "operator", true)});
  ASSERT_TRUE(freed) << freed.error().Message();
  // The live tech-support row at 1.1 is no obstacle: its path belongs to the scheme, so operator
  // is written over it.
  EXPECT_EQ(Paths(freed->Write), (std::vector<std::string>{"1:admin", "1.1:operator"}));
}

// Rank 7 differs from the 0 expected in the plan, so a rank carried over from a stored row would
// show.
gr::GlobalRole Stored(int64_t id, std::string_view uid, std::string name) {
  return gr::GlobalRole{.ID = id, .UID = std::string(uid), .Name = std::move(name), .Rank = 7};
}

TEST(RoleSchemeWriter, AGlobalSetIsWrittenByUIDAndRefusedWhereItCannotBe) {
  const auto test = NewGlobalRoleScheme("test").Roles;  // reroz-admin, reroz-user, Auditor, Tech-Support
  // Names swapped among the set's own UIDs are renamed out of the way; others are left.
  auto plan = PlanGlobalWrite(test, {Stored(1, uid::kAdmin, "reroz-admin"), Stored(2, uid::kDefault, "Tech-Support"),
                                     Stored(3, uid::kTechSupport, "reroz-user"), Stored(4, "other", "Mine")});
  ASSERT_TRUE(plan) << plan.error().Message();
  // Auditor has no stored row here and still counts among the four: a role is written whether or
  // not its UID is stored.
  ASSERT_EQ(plan->Write.size(), 4u);
  EXPECT_EQ(plan->Write[0].Permissions, gr::GlobalPermsSet());
  EXPECT_EQ(plan->Write[0].Rank, 0) << "rank, flag and type are not written";
  // Row 3 comes before row 2 because the name it holds, reroz-user, precedes Tech-Support in the
  // set. Row 4 has neither a UID nor a name of the set, so it causes no rename and no refusal.
  ASSERT_EQ(plan->Renames.size(), 2u);
  EXPECT_EQ(plan->Renames[0].ID, 3);
  EXPECT_EQ(plan->Renames[0].Name, "~role-scheme-3");
  EXPECT_EQ(plan->Renames[1].ID, 2);

  // A stored role outside the set that bears a name of the set: the set cannot be written. This is
  // a switch from rerozManagedVMS (whose Operator has a UID of its own) to zarnexOneGeneric.
  std::vector<gr::GlobalRole> managed;
  int64_t id = 0;
  for (const auto& r : NewGlobalRoleScheme("rerozManagedVMS").Roles) managed.push_back(Stored(++id, r.UID, r.Name));
  // The stored Operator's UID is not in the new set, so no write would replace its name. Unlike
  // the swapped names above, it is not renamed; the whole plan is refused.
  auto refused = PlanGlobalWrite(NewGlobalRoleScheme("zarnexOneGeneric").Roles, managed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "the global role \"Operator\" (uid 1391a686-becf-4a58-8a0f-1397d800fb49) bears the name of the built-in "
            "role with uid f14e888d-f0da-4900-9454-969bdfb8697b: rename or remove it first");

  // A role without a permission set is refused before anything else.
  auto bare = test;
  // Index 2 is the Auditor that the message names. The stored list passed next is empty, so no
  // name clash can be the cause of the refusal.
  bare[2].Permissions.reset();
  auto none = PlanGlobalWrite(bare, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "the built-in global role \"Auditor\" (uid aa3d1a62-6bcc-4fab-b090-358d65a52560) has no permission set");
  // An empty set is a set.
  auto brevik = PlanGlobalWrite(NewGlobalRoleScheme("brevik").Roles, {});
  ASSERT_TRUE(brevik);
  EXPECT_TRUE(brevik->Write[4].Permissions.empty());
}

}  // namespace
}  // namespace zc::services::rolescheme
