// The newer layer's domain role service: no permission checks and no publications of its own; each
// change of who holds which VMS roles is recorded in the caller's transaction and its domains left
// under "syncDomains". The resident policy, the service domain's role, batch and branch removals,
// the default role of a new domain and the clearing of a deleted domain.
#include "access_fixture.h"
#include "cloud/services/domainrole/service.h"
#include "cloud/services/domainsync/audit_writer.h"

namespace zc::service::role::testing {
namespace {

using services::domainrole::Service;

class NewerRolesTest : public AccessTest {
 protected:
  void SetUp() override {
    AccessTest::SetUp();
    cloud::config::Config cfg;
    cfg.App().ServiceDomainRoleName = "serviceRole";
    auto s = Service::NewDomainRolesService({.Cfg = cfg, .Store = db_});
    ASSERT_TRUE(s) << s.error().Message();
    svc_ = *s;
  }
  // Runs fn in a transaction of its own (committed unless it fails); the domains it left to sync.
  std::vector<int64_t> Run(const std::function<Error(model::DBContext&)>& fn, Error* err = nullptr) {
    std::vector<int64_t> sync;
    Error e = InTx([&](model::DBContext& tx) {
      Error inner = fn(tx);
      if (const auto* d = services::domainsync::SyncDomains(tx)) sync = *d;
      return inner;
    });
    if (err) {
      *err = e;
    } else {
      EXPECT_FALSE(e) << e.Message();
    }
    return sync;
  }
  int64_t Audits() { return Int("SELECT count(*) FROM role_sync_audit"); }
  // The records of the user, oldest first: type:domain:VMS role:active.
  std::string AuditsOf(int64_t user) {
    return Text(fmt::format(
        "SELECT coalesce(string_agg(type || ':' || domain_id || ':' || coalesce((SELECT v.name FROM vms_role_names v "
        "WHERE v.id = role_id), '-') || ':' || is_active, ' ' ORDER BY id), '') FROM role_sync_audit WHERE user_id = {}",
        user));
  }
  int64_t OpenPolicies(int64_t userNode) {
    return Int(fmt::format("SELECT count(*) FROM policies WHERE tree_users_id = {} AND to_time IS NULL", userNode));
  }
  std::shared_ptr<Service> svc_;
};

constexpr int64_t kNobodyNode = 48;

TEST_F(NewerRolesTest, AVerifiedResidentSeesHisSection) {
  Exec("INSERT INTO vms_role_names (domain_id, name) VALUES (6, 'Section A'), (6, 'Section B')");
  const int64_t audits = Audits();
  struct Refusal {
    const char* name;
    int64_t user;
    std::string address, section, role;
    std::string message;  // the start of the error's text
  };
  const std::vector<Refusal> refusals = {
      {"no such property", kNobody, "Nowhere 1", "Section A", "operator", R"(no domain matches resident address "Nowhere 1")"},
      {"no such section", kNobody, "d-shared", "Section Z", "operator", R"(vms role "Section Z" not found in domain 6)"},
      {"no such role", kNobody, "d-shared", "Section A", "janitor", R"(find role "janitor": )"},
      {"a user with two nodes", kHal, "d-shared", "Section A", "operator", "find user node: "},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    Error err;
    Run([&](model::DBContext& tx) { return svc_->AssignReveDUResidentPolicy(tx, U(r.user), r.address, r.section, r.role); },
        &err);
    EXPECT_EQ(err.Message().rfind(r.message, 0), 0u) << err.Message();
  }
  EXPECT_EQ(Audits(), audits);

  // A transaction that rolls back keeps neither the policy nor its records.
  Error rolled;
  Run([&](model::DBContext& tx) -> Error {
    if (Error e = svc_->AssignReveDUResidentPolicy(tx, U(kNobody), "d-shared", "Section A", "operator")) return e;
    return NewError("roll back");
  }, &rolled);
  EXPECT_EQ(rolled.Message(), "roll back");
  EXPECT_EQ(Audits(), audits);
  EXPECT_EQ(OpenPolicies(kNobodyNode), 0);

  // The address in other letters and blanks: the policy of the role with the section as VMS role.
  auto sync = Run([&](model::DBContext& tx) {
    return svc_->AssignReveDUResidentPolicy(tx, U(kNobody), "  D-SHARED ", "Section A", "operator");
  });
  EXPECT_EQ(sync, std::vector<int64_t>{6});
  EXPECT_EQ(Text("SELECT tree_domains_id || ':' || tree_roles_id || ':' || vms_role_name_override FROM policies "
                 "WHERE tree_users_id = 48 AND to_time IS NULL"),
            "18:2:Section A");
  EXPECT_EQ(AuditsOf(kNobody), "user:6:-:true user_role:6:Section A:true");
  // The same again: nothing new.
  sync = Run([&](model::DBContext& tx) {
    return svc_->AssignReveDUResidentPolicy(tx, U(kNobody), "d-shared", "Section A", "operator");
  });
  EXPECT_TRUE(sync.empty());
  EXPECT_EQ(OpenPolicies(kNobodyNode), 1);
  EXPECT_EQ(AuditsOf(kNobody), "user:6:-:true user_role:6:Section A:true");
  // Another section: the old policy ends, the new one opens, the records say both.
  Run([&](model::DBContext& tx) {
    return svc_->AssignReveDUResidentPolicy(tx, U(kNobody), "d-shared", "Section B", "operator");
  });
  EXPECT_EQ(OpenPolicies(kNobodyNode), 1);
  EXPECT_EQ(Text("SELECT vms_role_name_override FROM policies WHERE tree_users_id = 48 AND to_time IS NULL"),
            "Section B");
  EXPECT_EQ(AuditsOf(kNobody),
            "user:6:-:true user_role:6:Section A:true user_role:6:Section A:false user_role:6:Section B:true");

  // Two properties of that name: which one is his cannot be told, so none is granted.
  Exec("INSERT INTO domain (id, create_time, name, mm_size, type) VALUES (9, now(), 'D-Shared', 0, 'vms/on-site')");
  Exec("INSERT INTO domain_nodes (id, path, name, domain_id) VALUES (21, '1.d9', 'D-Shared', 9)");
  Exec("INSERT INTO vms_role_names (domain_id, name) VALUES (9, 'Section A')");
  Error err;
  Run([&](model::DBContext& tx) { return svc_->AssignReveDUResidentPolicy(tx, U(kEmp), "d-shared", "Section A", "operator"); },
      &err);
  EXPECT_EQ(err.Message(), R"(ambiguous resident address "d-shared")");
  EXPECT_EQ(OpenPolicies(49), 1) << "only emp's own policy on d7";
}

TEST_F(NewerRolesTest, TheServiceDomainsRole) {
  Exec("INSERT INTO domain (id, create_time, name, mm_size, type, is_service) "
       "VALUES (8, now(), 'service', 0, 'vms/on-site', true)");
  Exec("INSERT INTO domain_nodes (id, path, name, domain_id, is_hidden) VALUES (20, '1.d8', 'service', 8, true)");
  Exec("INSERT INTO role_nodes (id, path, name, vms_role_name, permissions, is_hidden) "
       "VALUES (25, '1.6', 'ServiceRole', 'svc', '\"viewWebClient\"=>\"\"', true)");
  model::Domain service = D(kD1);
  service.ID = 8;
  service.IsService = true;
  Error err;
  Run([&](model::DBContext& tx) { return svc_->AssignServiceDomainRole(tx, U(kAnn), D(kD1)); }, &err);
  EXPECT_EQ(err.Message(), "domain with id 1 is not sevice");

  auto sync = Run([&](model::DBContext& tx) { return svc_->AssignServiceDomainRole(tx, U(kAnn), service); });
  EXPECT_EQ(sync, std::vector<int64_t>{8});
  EXPECT_EQ(Int("SELECT count(*) FROM policies WHERE tree_users_id = 31 AND tree_domains_id = 20 AND to_time IS NULL "
                "AND tree_roles_id = 25 AND vms_role_name_override = 'svc'"),
            1);
  const int64_t first = Int("SELECT id FROM policies WHERE tree_users_id = 31 AND tree_domains_id = 20");
  // Held already: nothing changes.
  Run([&](model::DBContext& tx) { return svc_->AssignServiceDomainRole(tx, U(kAnn), service); });
  EXPECT_EQ(Int("SELECT count(*) FROM policies WHERE tree_domains_id = 20"), 1);
  // Many at once: every current policy there is replaced; each of hal's nodes gets one.
  Run([&](model::DBContext& tx) { return svc_->AssignServiceDomainRoleToUsers(tx, {U(kAnn), U(kHal)}, service); });
  EXPECT_EQ(Int(fmt::format("SELECT count(*) FROM policies WHERE id = {} AND to_time IS NOT NULL", first)), 1);
  EXPECT_EQ(Int("SELECT count(*) FROM policies WHERE tree_domains_id = 20 AND to_time IS NULL"), 3);
  EXPECT_EQ(Int("SELECT count(*) FROM direct_policies WHERE domain_id = 8 AND user_id IN (101, 109)"), 3);
  // Without the role node: a clear error.
  Exec("UPDATE role_nodes SET history_time = now() WHERE id = 25");
  Run([&](model::DBContext& tx) { return svc_->AssignServiceDomainRole(tx, U(kBob), service); }, &err);
  EXPECT_EQ(err.Message(), "service domain role with name serviceRole not exists");
}

TEST_F(NewerRolesTest, BatchAndBranchRemovals) {
  auto ctx = Ctx();
  auto node = [&](int64_t id) { return *Roles().FindUserNodeByID(*ctx, id); };
  // A group and its user's node in one list: refused, nothing changed.
  Error err;
  Run([&](model::DBContext& tx) { return svc_->DeleteUserNodesWithPolicies(tx, {node(kNight), node(kCidNode)}); }, &err);
  EXPECT_EQ(Key(err), "errors.cant.delete.user.node.not.empty");
  EXPECT_NE(err.Message().find("node 34 has children"), std::string::npos) << err.Message();
  EXPECT_EQ(Int("SELECT count(*) FROM user_nodes WHERE id IN (34, 35) AND history_time IS NULL"), 2);

  // Users' own nodes in one batch: bob and hal leave East (d3, d4).
  auto sync = Run([&](model::DBContext& tx) {
    return svc_->DeleteUserNodesWithPolicies(tx, {node(kBobNode), node(kHalSecond)});
  });
  EXPECT_EQ(sync, (std::vector<int64_t>{3, 4}));
  EXPECT_EQ(AuditsOf(kBob), "user:3:-:false user_role:3:operator:false user:4:-:false");
  EXPECT_EQ(Int("SELECT count(*) FROM direct_policies WHERE user_id IN (102, 109) AND domain_id IN (3, 4)"), 0);
  EXPECT_EQ(Int("SELECT count(*) FROM direct_policies WHERE user_id = 109 AND domain_id = 2"), 1) << "hal's other node";

  // A branch: Ops with Night and cid below it; nobody is deleted, the group goes too.
  Run([&](model::DBContext& tx) {
    auto ops = node(kOps);
    return svc_->DeleteTreeBranch(tx, &ops);
  });
  EXPECT_EQ(Int("SELECT count(*) FROM user_nodes WHERE id IN (32, 34, 35) AND history_time IS NULL"), 0);
  EXPECT_EQ(Int("SELECT count(*) FROM users WHERE id = 103 AND history_time IS NULL"), 1);
  EXPECT_EQ(Int("SELECT count(*) FROM policies WHERE id = 2 AND to_time IS NULL"), 0) << "Ops's policy ended";
  // cid left d1 (his own policy) and East (Ops's).
  EXPECT_EQ(AuditsOf(kCid), "user:1:-:false user:3:-:false user_role:3:operator:false user:4:-:false");
  Run([&](model::DBContext& tx) { return svc_->DeleteTreeBranch(tx, nullptr); }, &err);
  EXPECT_EQ(err.Message(), "error.parent.group.not.set");
}

TEST_F(NewerRolesTest, NodesOfUsersAndGroups) {
  auto ctx = Ctx();
  // A group with an empty type has none; a blank name is kept as given.
  dr::UserNode group;
  Run([&](model::DBContext& tx) -> Error {
    auto made = svc_->CreateGroupUserNode(tx, kStaff, "Team", "");
    if (!made) return made.error();
    group = *made;
    return {};
  });
  EXPECT_EQ(Int(fmt::format("SELECT count(*) FROM user_nodes WHERE id = {} AND type IS NULL AND path = '1.1.1'", group.ID)),
            1);
  auto actx = AuditCtx();
  EXPECT_FALSE(svc_->UpdateUserNode(*actx, group, "   "));
  EXPECT_EQ(Text(fmt::format("SELECT name FROM user_nodes WHERE id = {}", group.ID)), "   ");
  const std::string audit = model::ToJSON(*AuditOf(*actx));
  EXPECT_NE(audit.find(R"("newUserNodeName":"   ")"), std::string::npos) << audit;
  EXPECT_NE(audit.find(R"("userNodeName":"Team")"), std::string::npos) << audit;
  EXPECT_EQ(Key(svc_->UpdateUserNode(*ctx, group, "")), "error.user.group.name.empty");
  EXPECT_FALSE(svc_->UpdateUserNode(*ctx, group, "ops")) << "Ops is no sibling";
  ASSERT_TRUE(svc_->CreateGroupUserNode(*ctx, kStaff, "Crew", "ldap"));
  EXPECT_EQ(Key(svc_->UpdateUserNode(*ctx, group, "CREW")), "error.user.group.name.already.exist");
  EXPECT_EQ(Key(ErrOf(svc_->CreateGroupUserNode(*ctx, kStaff, "crew", ""))), "error.user.group.name.already.exist");
  EXPECT_EQ(Key(ErrOf(svc_->CreateGroupUserNode(*ctx, kAnnNode, "x", ""))), "errors.cant.create.node.under.user.node");

  // New users' nodes under Staff: the Staff policy on North-East reaches them, and the records say so.
  Exec("INSERT INTO users (id, name, password, email, zn_password, locale) VALUES "
       "(201, 'New1', 'h', 'new1@example.com', '', 'en'), (202, 'New2', 'h', 'new2@example.com', '', 'en')");
  model::User n1 = U(kAnn), n2 = U(kAnn);
  n1.ID = 201;
  n1.Email = "new1@example.com";
  n2.ID = 202;
  n2.Email = "new2@example.com";
  auto staff = *Roles().FindUserNodeByID(*ctx, kStaff);
  auto sync = Run([&](model::DBContext& tx) -> Error {
    auto made = svc_->CreateUserUserNodes(tx, {n1, n2}, staff);
    return made ? Error() : made.error();
  });
  EXPECT_EQ(sync, std::vector<int64_t>{2});
  EXPECT_EQ(AuditsOf(201), "user:2:-:true user_role:2:junior:true");
  EXPECT_EQ(Text("SELECT string_agg(path::text, ' ' ORDER BY path) FROM user_nodes WHERE user_id IN (201, 202)"),
            "1.1.u201 1.1.u202");
}

TEST_F(NewerRolesTest, TheDefaultRoleOfANewDomainAndTheClearingOfADeletedOne) {
  Exec("INSERT INTO domain (id, create_time, name, mm_size, type) VALUES (9, now(), 'fresh', 0, 'vms/on-site')");
  model::Domain fresh = D(kD1);
  fresh.ID = 9;
  fresh.Name = "fresh";
  const Time t = T0() - std::chrono::hours(1);
  int64_t policy = 0;
  auto sync = Run([&](model::DBContext& tx) -> Error {
    auto id = svc_->AssignDefaultRole(tx, t, fresh, U(kNobody));
    if (!id) return id.error();
    policy = *id;
    return {};
  });
  EXPECT_EQ(sync, std::vector<int64_t>{9});
  EXPECT_EQ(Text(fmt::format("SELECT dn.path::text || ':' || p.tree_roles_id || ':' || p.vms_role_name_override FROM policies p "
                             "JOIN domain_nodes dn ON dn.id = p.tree_domains_id WHERE p.id = {}",
                             policy)),
            "1.d9:1:admin");
  EXPECT_EQ(AuditsOf(kNobody), "user:9:-:true user_role:9:admin:true");
  EXPECT_TRUE(*svc_->IsUserHasDefaultRoleInDomain(*Ctx(), fresh, U(kNobody)));
  EXPECT_FALSE(*svc_->IsUserHasDefaultRoleInDomain(*Ctx(), fresh, U(kAnn)));

  int64_t node = 0;
  Run([&](model::DBContext& tx) -> Error {
    Error err = svc_->DeleteDomainRelatedInfo(tx, kD6);
    if (const auto* v = tx.GetContext().ValueAs<int64_t>(services::domainrole::kDomainNodeIDKey)) node = *v;
    return err;
  });
  EXPECT_EQ(node, kD6Node);
  EXPECT_EQ(Int("SELECT count(*) FROM vms_role_names WHERE domain_id = 6 AND history_time IS NULL"), 0);
  EXPECT_EQ(Int("SELECT count(*) FROM domain_nodes WHERE domain_id = 6 AND history_time IS NULL"), 0);
  Error err;
  Run([&](model::DBContext& tx) { return svc_->DeleteDomainRelatedInfo(tx, kD6); }, &err);
  EXPECT_EQ(err.Message().rfind("failed find domain node by id 6: ", 0), 0u) << err.Message();
}

}  // namespace
}  // namespace zc::service::role::testing
