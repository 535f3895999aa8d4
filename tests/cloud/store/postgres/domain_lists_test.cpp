// Lists of domains and domain groups by a user's rights, by direct policies and over all domains,
// against the fixture world (tenancy_fixture.h) with the store's clocks pinned to its instant.
#include <map>
#include <set>
#include <string>

#include <fmt/format.h>

#include "cloud/util/paging.h"
#include "common/pg/errors.h"
#include "tenancy_fixture.h"

namespace zc::store::tenancy {
namespace {

class DomainListsTest : public TenancyTest {
 protected:
  // A policy of the user node on the domain node, in force from the pinned instant on.
  void Grant(int64_t userNode, int64_t domainNode) {
    Sql(fmt::format("INSERT INTO policies (tree_users_id, tree_domains_id, tree_roles_id, user_node_path, "
                    "domain_node_path, from_time) SELECT {0}, {1}, 1, u.path, d.path, '{2}'::timestamptz "
                    "FROM user_nodes u, domain_nodes d WHERE u.id = {0} AND d.id = {1}",
                    userNode, domainNode, Now().FormatRFC3339()));
  }
  // The domain ids of records with an embedded domain.
  template <class T>
  static std::vector<int64_t> DomainIDs(const std::vector<T>& v) {
    std::vector<int64_t> out;
    for (const auto& x : v) {
      if constexpr (requires { x->Domain.ID; }) {
        out.push_back(x->Domain.ID);
      } else {
        out.push_back(x.Domain.ID);
      }
    }
    return out;
  }
  static std::vector<int64_t> NodeIDs(const std::vector<model::DomainWithAdditionalData>& v) {
    std::vector<int64_t> out;
    for (const auto& x : v) out.push_back(x.DomainNodeId);
    return out;
  }
  static std::vector<int64_t> GroupIDs(const std::vector<model::domainroles::DomainGroupWithAdditionalData>& v) {
    std::vector<int64_t> out;
    for (const auto& g : v) out.push_back(g.DomainNode->ID);
    return out;
  }
};

// ---- by policies -------------------------------------------------------------------------------

// Olga reaches Region (through Staff) and North's node; Vik South's node (his Region policy ends
// at the pinned instant); Paul South's node (from the pinned instant on; his North policy ends
// then); Nina's only node is deleted.
TEST_F(DomainListsTest, PolicyBoundsAndTheSiblingListsDifferInWhichNodesMustBeLive) {
  struct Row {
    int64_t user;
    std::vector<int64_t> all;         // ListAllDomainsByUser: node history not looked at
    std::vector<int64_t> top;         // ListUserDomainsIfHasPolicy: live nodes, topmost only
    std::vector<int64_t> groups;      // ListUserDomainGroupsIfHasPolicy: node history not looked at
  } rows[] = {
      {kOlga, {kNorth}, {}, {kRegionNode}},  // North lies below Region: not listed on its own
      {kVik, {kSouth}, {kSouth}, {}},
      {kPaul, {kSouth}, {kSouth}, {}},
      {kNina, {kSouth}, {}, {}},  // reached only through her deleted node
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.user);
    auto all = S().ListAllDomainsByUser(Ctx(), UserRec(r.user));
    ASSERT_TRUE(all) << Msg(all.error());
    EXPECT_EQ(Sorted(IDs(*all)), r.all);
    auto top = S().ListUserDomainsIfHasPolicy(Ctx(), UserRec(r.user));
    ASSERT_TRUE(top) << Msg(top.error());
    EXPECT_EQ(DomainIDs(*top), r.top);
    auto groups = S().ListUserDomainGroupsIfHasPolicy(Ctx(), UserRec(r.user));
    ASSERT_TRUE(groups) << Msg(groups.error());
    EXPECT_EQ(GroupIDs(*groups), r.groups);
  }

  Case("the top list carries the node id; a domain with a policy of its own and none above is listed", [&] {
    auto top = S().ListUserDomainsIfHasPolicy(Ctx(), UserRec(kVik));
    ASSERT_TRUE(top);
    EXPECT_EQ(NodeIDs(*top), std::vector<int64_t>{kSouthNode});
    EXPECT_EQ((*top)[0].Domain.Name, "South");
    EXPECT_EQ((*top)[0].Domain.ArchivePath, std::optional<std::string>("/v/a"));
  });

  Case("a second later Vik's Region policy has ended; a second earlier it is in force", [&] {
    Pin(Now() - std::chrono::seconds(1));
    EXPECT_EQ(Sorted(IDs(*S().ListAllDomainsByUser(Ctx(), UserRec(kVik)))), (std::vector<int64_t>{kNorth, kSouth}));
    EXPECT_EQ(GroupIDs(*S().ListUserDomainGroupsIfHasPolicy(Ctx(), UserRec(kVik))),
              std::vector<int64_t>{kRegionNode});
    EXPECT_EQ(IDs(*S().ListAllDomainsByUser(Ctx(), UserRec(kPaul))), std::vector<int64_t>{kNorth});  // not yet South
  });

  Case("a deleted user node still reaches groups; the domain list ignores it", [&] {
    Grant(14, kSubNode);  // Nina's deleted node on Sub
    Grant(14, kOldGroupNode);  // and on the deleted group Old
    EXPECT_EQ(Sorted(GroupIDs(*S().ListUserDomainGroupsIfHasPolicy(Ctx(), UserRec(kNina)))),
              (std::vector<int64_t>{kSubNode, kOldGroupNode}));
    EXPECT_TRUE(S().ListUserDomainsIfHasPolicy(Ctx(), UserRec(kNina))->empty());
  });

  Case("groups below another group of the user's policies are left out; order by name", [&] {
    Grant(13, kSubNode);     // Vik on Sub
    Grant(13, kOldGroupNode);  // and on Old
    EXPECT_EQ(GroupIDs(*S().ListUserDomainGroupsIfHasPolicy(Ctx(), UserRec(kVik))),
              (std::vector<int64_t>{kOldGroupNode, kSubNode}));
    Grant(12, kSubNode);  // Olga on Sub, below her Region
    EXPECT_EQ(GroupIDs(*S().ListUserDomainGroupsIfHasPolicy(Ctx(), UserRec(kOlga))),
              std::vector<int64_t>{kRegionNode});
  });

  Case("a policy onto a deleted domain node counts for the full list only", [&] {
    Sql("UPDATE domain_nodes SET history_time = now() WHERE id = 23");
    EXPECT_EQ(IDs(*S().ListAllDomainsByUser(Ctx(), UserRec(kVik))), std::vector<int64_t>{kSouth});
    EXPECT_TRUE(S().ListUserDomainsIfHasPolicy(Ctx(), UserRec(kVik))->empty());
  });
}

TEST_F(DomainListsTest, VMSVersions) {
  // Vik reaches North (through Region) and South; East lies below Region too but is deleted.
  Grant(13, kRegionNode);
  struct Row {
    std::string sort, search;
    std::vector<std::string> names;
  } rows[] = {
      {"", "", {"North", "South"}},
      {"name", "", {"North", "South"}},
      {"-name", "", {"South", "North"}},
      {"version", "", {"North", "South"}},    // "4.5.1" < "5.0"
      {"-version", "", {"South", "North"}},
      {"abc", "", {"North", "South"}},        // unknown keys order by name
      {"", "4.5", {"North"}},                 // the version text
      {"", "SOUTH", {"South"}},               // the name, in any letter case
      {"", "nor", {"North"}},
      {"", "7", {}},                          // the revision number is not searched
      {"", "4_5", {}},                        // '_' and '%' match only themselves
      {"", "%", {}},
      {"-version", "o", {"South", "North"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.sort + " / " + r.search);
    auto got = S().ListUserDomainsVMSVersion(Ctx(), UserRec(kVik), r.sort, r.search);
    ASSERT_TRUE(got) << Msg(got.error());
    std::vector<std::string> names;
    for (const auto& d : *got) names.push_back(d.Name);
    EXPECT_EQ(names, r.names);
  }

  auto got = S().ListUserDomainsVMSVersion(Ctx(), UserRec(kVik), "name", "");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  const auto& north = (*got)[0];
  EXPECT_EQ(north.ID, kNorth);
  EXPECT_EQ(north.Type, "vms/on-site");
  EXPECT_NE(north.VMSVersion.find("4.5.1"), std::string::npos);
  EXPECT_EQ(north.MmSize, 0);  // only the six columns are read
  EXPECT_EQ(north.ArchivePath, std::nullopt);

  Case("domains reached through a deleted user node are not listed", [&] {
    EXPECT_TRUE(S().ListUserDomainsVMSVersion(Ctx(), UserRec(kNina), "", "")->empty());
  });
}

TEST_F(DomainListsTest, FirstLevelOfAGroup) {
  Sql("UPDATE domain SET history_time = NULL WHERE id = 203");  // East lives below Sub
  Sql("INSERT INTO domain_nodes (id, path, name, domain_id, history_time) VALUES "
      "(29, '1.1.9', 'Gone', NULL, now()), (30, '1.1.0', 'Alpha', NULL, NULL)");
  struct Row {
    int64_t user, group;
    std::vector<int64_t> domains, domainNodes, groups;
  } rows[] = {
      {kOlga, kRegionNode, {kNorth}, {kNorthNode}, {30, kSubNode}},  // no grandchild, no deleted group
      {kOlga, kSubNode, {kEast}, {kEastNode}, {}},                   // reached through Region above
      {kOlga, kNorthNode, {}, {}, {}},
      {kOlga, 9999, {}, {}, {}},
      {kVik, kRegionNode, {}, {}, {}},  // his Region policy has ended
      {kPaul, kRegionNode, {}, {}, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(fmt::format("user {} group {}", r.user, r.group));
    auto domains = S().ListUserFirstLevelDomainsInGroupIfHasPolicy(Ctx(), UserRec(r.user), r.group);
    ASSERT_TRUE(domains) << Msg(domains.error());
    EXPECT_EQ(DomainIDs(*domains), r.domains);
    EXPECT_EQ(NodeIDs(*domains), r.domainNodes);
    auto groups = S().ListUserFirstLevelChildrenGroupsInGroupIfHasPolicy(Ctx(), UserRec(r.user), r.group);
    ASSERT_TRUE(groups) << Msg(groups.error());
    EXPECT_EQ(GroupIDs(*groups), r.groups);
  }

  auto groups = S().ListUserFirstLevelChildrenGroupsInGroupIfHasPolicy(Ctx(), UserRec(kOlga), kRegionNode);
  ASSERT_TRUE(groups);
  const auto& sub = *(*groups)[1].DomainNode;
  EXPECT_EQ(sub.Path, "1.1.2");
  EXPECT_EQ(sub.Name, "Sub");
  EXPECT_EQ(sub.DomainID, std::nullopt);
  EXPECT_EQ((*groups)[1].DomainsCount, 0);
}

// ---- by direct policies ------------------------------------------------------------------------

TEST_F(DomainListsTest, ListDomainsByDirectPolicies) {
  // Olga holds two rows on North already; add South, the deleted East and a device domain.
  Sql("INSERT INTO direct_policies (policy_id, user_id, domain_id, role_id) VALUES "
      "(33, 101, 202, 1), (33, 101, 203, 1), (33, 101, 205, 1)");
  struct Row {
    std::vector<std::string> types;
    int64_t limit, offset;
    std::vector<int64_t> ids;
    int64_t total;
  } rows[] = {
      {{}, 10, 0, {kNorth, kSouth, kCamDomain}, 3},
      {{"vms/on-site", "vms/managed"}, 10, 0, {kNorth, kSouth}, 2},
      {{"vms/managed"}, 10, 0, {kSouth}, 1},
      {{"vms/on-site", "vms/managed"}, 1, 1, {kSouth}, 2},
      {{"device/tunnel"}, 10, 5, {}, 1},
      {{"no such type"}, 10, 0, {}, 0},
      {{"x') OR true --"}, 10, 0, {}, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(fmt::format("{} {} {}", fmt::join(r.types, ","), r.limit, r.offset));
    util::ListPageParamsImpl page;
    page.SetLimit(r.limit);
    page.SetOffset(r.offset);
    auto got = S().ListDomains(Ctx(), r.types, UserRec(kOlga), page);
    ASSERT_TRUE(got) << Msg(got.error());
    EXPECT_EQ(DomainIDs(got->Domains), r.ids);
    EXPECT_EQ(got->Count, static_cast<int>(r.ids.size()));
    EXPECT_EQ(got->Total, r.total);
    for (const auto& d : got->Domains) EXPECT_EQ(d->DomainNodeId, 0);
  }
}

// ---- over all domains --------------------------------------------------------------------------

TEST_F(DomainListsTest, AllDomains) {
  Case("every row, deleted ones too, four columns, with the total", [&] {
    auto all = S().ListAllDomains(Ctx(), 100, 0);
    ASSERT_TRUE(all) << Msg(all.error());
    EXPECT_EQ(all->Total, 8);
    EXPECT_EQ(all->Count, 8);
    EXPECT_EQ(Sorted(DomainIDs(all->Domains)),
              (std::vector<int64_t>{kNorth, kSouth, kEast, kService, kCamDomain, kWaitingDomain, kWest, kLapsedDomain}));
    for (size_t i = 1; i < all->Domains.size(); ++i) {
      EXPECT_EQ(Int(fmt::format("SELECT ('{}' <= '{}')::int", all->Domains[i - 1]->Domain.Name,
                                all->Domains[i]->Domain.Name)),
                1);
    }
    for (const auto& d : all->Domains) {
      EXPECT_FALSE(d->Domain.Name.empty());
      EXPECT_FALSE(d->Domain.Type.empty());
      EXPECT_EQ(d->Domain.MmSize, 0);
    }
    auto page = S().ListAllDomains(Ctx(), 3, 6);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->Count, 2);
    EXPECT_EQ(page->Total, 8);
  });

  // Every domain a VMS connects without a name is called "Default": page boundaries fall inside
  // runs of one name, and each page must go on where the one before it stopped.
  Case("pages through many domains of one name give each domain once", [&] {
    Sql("INSERT INTO domain (create_user_id, create_time, name, mm_size, type) "
        "SELECT 101, now(), 'Default', 0, 'vms/on-site' FROM generate_series(1, 40)");
    const int64_t total = Int("SELECT count(*) FROM domain");
    for (int64_t limit : {1, 3, 7, 20}) {
      std::vector<int64_t> seen;
      for (int64_t offset = 0; offset < total; offset += limit) {
        auto page = S().ListAllDomains(Ctx(), limit, offset);
        ASSERT_TRUE(page) << Msg(page.error());
        EXPECT_EQ(page->Total, total);
        for (const auto& d : page->Domains) seen.push_back(d->Domain.ID);
      }
      const std::set<int64_t> distinct(seen.begin(), seen.end());
      EXPECT_EQ(static_cast<int64_t>(seen.size()), total) << "limit " << limit;
      EXPECT_EQ(static_cast<int64_t>(distinct.size()), total) << "domains on two pages or on none, limit " << limit;
    }
  });

  Case("basic data, remote domains, by types", [&] {
    auto remote = S().ListAllRemoteDomainsIDs(Ctx());
    ASSERT_TRUE(remote) << Msg(remote.error());
    EXPECT_EQ(Sorted(IDs(*remote)), (std::vector<int64_t>{kNorth, kService, kWest}));
    for (const auto& d : *remote) {
      EXPECT_EQ(d.IsService, d.ID == kService);
      EXPECT_EQ(d.Type, "");
    }
    auto basic = S().ListAllDomainsBasicData(Ctx());
    ASSERT_TRUE(basic) << Msg(basic.error());
    EXPECT_EQ(Sorted(IDs(*basic)),
              (std::vector<int64_t>{kNorth, kSouth, kCamDomain, kWaitingDomain, kWest, kLapsedDomain}));
    for (const auto& d : *basic) EXPECT_FALSE(d.Type.empty());

    EXPECT_TRUE(S().ListAllDomainsByTypes(Ctx(), {})->empty());
    EXPECT_EQ(Sorted(IDs(*S().ListAllDomainsByTypes(Ctx(), {"device/tunnel", "vms/managed"}))),
              (std::vector<int64_t>{kSouth, kCamDomain, kWaitingDomain, kLapsedDomain}));
  });

  Case("archive paths: live domains only; an empty list is refused", [&] {
    Sql("UPDATE domain SET archive_path = '/v/a' WHERE id = 203");
    Sql("UPDATE domain SET archive_path = '/v/b' WHERE id = 207");
    auto got = S().GetDomainsByArchivePaths(Ctx(), {"/v/a", "/v/b", "/none"});
    ASSERT_TRUE(got) << Msg(got.error());
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ(Sorted(IDs(got->at("/v/a"))), (std::vector<int64_t>{kNorth, kSouth}));
    EXPECT_EQ(IDs(got->at("/v/b")), std::vector<int64_t>{kWest});
    EXPECT_EQ(ErrOf(S().GetDomainsByArchivePaths(Ctx(), {})), pg::ErrEmptyList());
  });

  Case("domains at or below a node: live, visible nodes; the domains themselves may be deleted", [&] {
    const int64_t root = Int("SELECT id FROM domain_nodes WHERE path = '1'");
    EXPECT_EQ(Sorted(*S().GetDomainIDsInDomainNode(Ctx(), root)),
              (std::vector<int64_t>{kNorth, kSouth, kEast, kCamDomain}));  // not the hidden Service
    EXPECT_EQ(Sorted(*S().GetDomainIDsInDomainNode(Ctx(), kRegionNode)), (std::vector<int64_t>{kNorth, kEast}));
    EXPECT_EQ(*S().GetDomainIDsInDomainNode(Ctx(), kNorthNode), std::vector<int64_t>{kNorth});
    EXPECT_TRUE(S().GetDomainIDsInDomainNode(Ctx(), 9999)->empty());
    Sql("UPDATE domain_nodes SET is_hidden = NULL WHERE id = 27");
    Sql("UPDATE domain_nodes SET history_time = now() WHERE id = 26");
    EXPECT_EQ(Sorted(*S().GetDomainIDsInDomainNode(Ctx(), root)), (std::vector<int64_t>{kNorth, kSouth}));
  });

  Case("a domain with its node; none without a node or when deleted", [&] {
    auto got = S().FindDomainWithAdditionalData(Ctx(), kNorth, kVik);
    ASSERT_TRUE(got) << Msg(got.error());
    EXPECT_EQ(got->Domain.ID, kNorth);
    EXPECT_EQ(got->Domain.Name, "North");
    EXPECT_EQ(got->DomainNodeId, kNorthNode);
    EXPECT_EQ(ErrOf(S().FindDomainWithAdditionalData(Ctx(), kWest, kOlga)), ErrEntryNotFound());
    EXPECT_EQ(ErrOf(S().FindDomainWithAdditionalData(Ctx(), kEast, kOlga)), ErrEntryNotFound());
  });
}

TEST_F(DomainListsTest, SecuritySyncedStatus) {
  // Olga: pending on North, applied on South; Vik: pending on South.
  struct Row {
    int64_t user;
    std::vector<int64_t> ids;
    std::map<int64_t, bool> want;
  } rows[] = {
      {kOlga, {kNorth, kSouth, kEast, 9999}, {{kNorth, false}, {kSouth, true}, {kEast, true}}},
      {kVik, {kNorth, kSouth}, {{kNorth, true}, {kSouth, false}}},
      {kVik, {}, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.user);
    auto got = S().ListSecuritySyncedStatus(Ctx(), r.user, r.ids);
    ASSERT_TRUE(got) << Msg(got.error());
    EXPECT_EQ(*got, r.want);
  }
}

// The status reads only the user's records still pending, however long the journal of applied
// ones grows (they are kept), on the plan the store's prepared statement is run with for any
// user: it scanned the whole journal, or every record of each domain asked about.
TEST_F(DomainListsTest, SecuritySyncedStatusReadsOnlyTheUsersPendingRecords) {
  // 20,000 applied records of the four users over four domains beside the fixture's three.
  Sql("INSERT INTO role_sync_audit (domain_id, time, type, index, user_id, is_active, is_applied) "
      "SELECT (ARRAY[201, 202, 203, 207])[1 + g % 4], '2024-01-01Z'::timestamptz + g * interval '1 second', "
      "'user_role', 0, (ARRAY[101, 102, 103, 104])[1 + g / 4 % 4], true, true FROM generate_series(1, 20000) g");
  Sql("ANALYZE role_sync_audit");
  Sql("SET LOCAL plan_cache_mode = force_generic_plan");
  // What this transaction has read of the journal so far: its scans of the table, and the records
  // read by them and fetched through its indexes.
  auto reads = [&] {
    return Text("SELECT seq_scan || ' ' || (seq_tup_read + coalesce(idx_tup_fetch, 0)) FROM pg_stat_xact_user_tables "
                "WHERE relname = 'role_sync_audit'");
  };
  auto scanned = [](const std::string& r) { return std::stoll(r.substr(0, r.find(' '))); };
  auto records = [](const std::string& r) { return std::stoll(r.substr(r.find(' ') + 1)); };
  const std::string before = reads();
  auto got = S().ListSecuritySyncedStatus(Ctx(), kOlga, {kNorth, kSouth, kEast, kWest});
  ASSERT_TRUE(got) << Msg(got.error());
  EXPECT_EQ(*got, (std::map<int64_t, bool>{{kNorth, false}, {kSouth, true}, {kEast, true}, {kWest, true}}));
  const std::string after = reads();
  EXPECT_EQ(scanned(after), scanned(before)) << "the journal was scanned";
  // Olga's one pending record, at most.
  EXPECT_LE(records(after) - records(before), 1) << before << " -> " << after;
}

}  // namespace
}  // namespace zc::store::tenancy
