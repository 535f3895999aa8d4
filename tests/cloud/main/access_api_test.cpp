// The road of access control through the started back end over HTTP: an administrator makes a
// manager of a domain group, the manager hands out his role and the roles below it and nothing
// above, others are refused with the shared errors that name nothing, a domain's VMS reports its
// roles, and closing a policy takes the right away from the next request on; the policy events
// and the audit records reach nats-server.
#include <boost/json.hpp>

#include <atomic>
#include <set>
#include <thread>

#include "common/pg/pool.h"
#include "common/pg/tx.h"
#include "json_keys.h"
#include "started_backend.h"
#include "support/held_transaction.h"
#include "support/system.h"

namespace zc::cloud::main {
namespace {

const char* kAccessWorld = R"SQL(
INSERT INTO users (id, name, surname, password, email, zn_password, locale, create_time) VALUES
  (101, 'Root', '', 'h', 'root@example.com', '', 'en', now()), (102, 'Ann', '', 'h', 'ann@example.com', '', 'en', now()),
  (103, 'Bob', '', 'h', 'bob@example.com', '', 'en', now()), (104, 'Cid', '', 'h', 'cid@example.com', '', 'en', now());
INSERT INTO domain (id, create_time, name, mm_size) VALUES (201, now(), 'North', 0), (202, now(), 'East', 0);
INSERT INTO domain_nodes (id, path, name, domain_id) VALUES
  (10, '1.1', 'North group', NULL), (11, '1.1.d201', 'North', 201), (12, '1.d202', 'East', 202);
INSERT INTO user_nodes (id, path, name, user_id) VALUES
  (21, '1.u101', 'root@example.com', 101), (22, '1.u102', 'ann@example.com', 102),
  (23, '1.u103', 'bob@example.com', 103), (24, '1.u104', 'cid@example.com', 104);
INSERT INTO role_nodes (id, path, name, vms_role_name, permissions) VALUES
  (20, '1.2', 'manager', 'manager', '"share"=>"", "managePolicies"=>"", "viewVmsRoleNames"=>""'),
  (21, '1.2.1', 'junior', 'junior', '"viewWebClient"=>""');
UPDATE global_roles SET permissions = '"editDomainPolices"=>"", "manageDoaminRoles"=>"", "viewDomainPolices"=>""'
  WHERE uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e';
INSERT INTO user_groups (id, name, global_role_id)
  SELECT 60, 'Admins', id FROM global_roles WHERE uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e';
INSERT INTO users_user_groups (user_id, user_group_id) VALUES (101, 60);
)SQL";

TEST(StartedBackend, AccessControlRoadOverHTTP) {
  RunningBackend b(kAccessWorld, [](config::Config& c) {
    c.Queue().JetStreamURLs = {NatsURL()};
    c.App().AuditMode = true;
  });
  SubjectReader policyEvents("access-road-policies", "reroz.domain.policy.change");
  SubjectReader audits("access-road-audit", "zd.reroz.audit");
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  const auto ann = b.Bearer(b.Login(102, "ann-web").AccessToken);
  const auto bob = b.Bearer(b.Login(103, "bob-web").AccessToken);
  const auto cid = b.Bearer(b.Login(104, "cid-web").AccessToken);

  // The administrator makes ann the manager of the North group (her address in other letters).
  auto made = b.Do("POST", "/policies/bulk", root, R"([{"domainNodeId":10,"roleNodeId":20,"userEmail":"ANN@example.com"}])");
  ASSERT_EQ(made.status, 200) << made.body;
  // ann hands out her role's junior role on her group; not the administrator role above hers.
  auto junior = b.Do("POST", "/policies/bulk", ann, R"([{"domainNodeId":10,"roleNodeId":21,"userEmail":"bob@example.com"}])");
  ASSERT_EQ(junior.status, 200) << junior.body;
  auto above = b.Do("POST", "/policies/bulk", ann, R"([{"domainNodeId":10,"roleNodeId":1,"userEmail":"cid@example.com"}])");
  EXPECT_EQ(above.status, 403) << above.body;
  EXPECT_EQ(Key(above), "error.forbidden.assign.role.to.domain.node");
  // Nor herself, whatever the spelling of her address.
  auto self = b.Do("POST", "/policies/bulk", ann, R"([{"domainNodeId":10,"roleNodeId":21,"userEmail":"Ann@Example.com"}])");
  EXPECT_EQ(self.status, 403) << self.body;
  EXPECT_EQ(Key(self), "error.forbidden");
  // bob manages nothing: the node refusal, which names neither the node nor the permission.
  auto bobs = b.Do("POST", "/policies/bulk", bob, R"([{"domainNodeId":10,"roleNodeId":21,"userEmail":"cid@example.com"}])");
  EXPECT_EQ(bobs.status, 403) << bobs.body;
  EXPECT_EQ(Key(bobs), "error.user.do.not.have.permission.for.domain.node");
  EXPECT_EQ(bobs.body.find("managePolicies"), std::string::npos) << bobs.body;
  EXPECT_EQ(b.Int("SELECT count(*) FROM policies WHERE tree_users_id = 24"), 0);

  // The domain's VMS reports its roles with the domain's token: a new name is made.
  const std::string domain = "Authorization: " + b.Auth().GenerateDomainToken(model::Domain{.ID = 201}) + "\r\n";
  auto report = b.Do("PUT", "/sync/security", domain, R"({"roles":[{"rerozId":7,"name":"Guard","comment":""}]})");
  ASSERT_EQ(report.status, 200) << report.body;
  EXPECT_EQ(report.body, "{}\n");
  EXPECT_EQ(b.Do("PUT", "/sync/security", ann, R"({"roles":[]})").status, 401) << "a user token is no domain token";
  // Who may read a domain's VMS role names: the manager, not cid; a domain that does not exist is
  // refused exactly like one out of reach.
  auto names = b.Do("GET", "/trees/vmsRoleNames?domainId=201", ann);
  EXPECT_EQ(names.status, 200) << names.body;
  EXPECT_EQ(names.body, R"(["Guard"])" "\n");
  auto outOfReach = b.Do("GET", "/trees/vmsRoleNames?domainId=201", cid);
  auto missing = b.Do("GET", "/trees/vmsRoleNames?domainId=999999", cid);
  EXPECT_EQ(outOfReach.status, 403);
  EXPECT_EQ(Key(outOfReach), "error.user.has.not.required.permission.in.domain");
  EXPECT_EQ(outOfReach.body, missing.body);
  EXPECT_EQ(outOfReach.body.find("viewVmsRoleNames"), std::string::npos);
  // The catalogue needs a global right; the refusal is the shared one.
  auto catalogue = b.Do("GET", "/roles/domain/permissions", root);
  ASSERT_EQ(catalogue.status, 200) << catalogue.body;
  EXPECT_NE(catalogue.body.find(R"("manageChildDomainNodes")"), std::string::npos);
  EXPECT_NE(catalogue.body.find(R"("DefaultCameraAccess":[)"), std::string::npos);
  auto refused = b.Do("GET", "/roles/domain/permissions", ann);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(Key(refused), "user.has.not.required.global.permission");
  EXPECT_EQ(refused.body.find("manageDoaminRoles"), std::string::npos);
  EXPECT_EQ(Key(b.Do("GET", "/roles?domainId=202", ann)), "error.access.not.allowed");

  // Closing bob's policy: the ids closed come back; an unknown id is skipped.
  const int64_t granted = b.Int("SELECT id FROM policies WHERE tree_users_id = 23");
  auto closed = b.Do("DELETE", "/policies/bulk", root, "[" + std::to_string(granted) + ",424242]");
  ASSERT_EQ(closed.status, 200) << closed.body;
  EXPECT_EQ(closed.body, R"({"deletedPoliciesIDs":[)" + std::to_string(granted) + "]}\n");
  EXPECT_EQ(b.Do("DELETE", "/policies/bulk", root, "[424242]").body, "{}\n");
  const int64_t anns = b.Int("SELECT id FROM policies WHERE tree_users_id = 22");
  EXPECT_EQ(Key(b.Do("DELETE", "/policies/" + std::to_string(anns), bob)),
            "error.user.do.not.have.permission.for.domain.node");

  // The reader gives each event as its members read back (in byte order of the keys).
  const std::string deleted = R"({"domainIds":[201],"editorId":101,"policyId":)" + std::to_string(granted) +
                              R"(,"type":"zdEventDeletePolicy","userIds":[103]})";
  // The end of bob's policy is announced inside its transaction and again once it has committed.
  auto events = policyEvents.Collect([&](const std::vector<std::string>& seen) {
    return std::count(seen.begin(), seen.end(), deleted) >= 2;
  });
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const std::string& e) { return e.find("zdEventCreatePolicy") != std::string::npos; }),
            2)
      << fmt::format("{}", fmt::join(events, "\n"));
  EXPECT_EQ(std::count(events.begin(), events.end(), deleted), 2) << fmt::format("{}", fmt::join(events, "\n"));
  auto trail = audits.Collect([](const std::vector<std::string>& seen) {
    return std::any_of(seen.begin(), seen.end(),
                       [](const std::string& e) { return e.find("audit.bulk.policy.delete.success") != std::string::npos; });
  });
  EXPECT_TRUE(std::any_of(trail.begin(), trail.end(), [](const std::string& e) {
    return e.find("audit.policy.create.failed") != std::string::npos &&
           e.find(R"("vmsRoleNameOverride":"")") != std::string::npos;
  }));
}


// The installation's role scheme through the started back end: set up for the brevik edition, it
// writes that edition's global roles and domain role tree at its first start; each user then holds
// what his group's built-in role gives him, and a built-in domain role handed out on a domain
// gives what that role holds there and nothing more.
const char* kSchemeWorld = R"SQL(
INSERT INTO users (id, name, surname, password, email, zn_password, locale, create_time) VALUES
  (101, 'Root', '', 'h', 'root@example.com', '', 'en', now()), (102, 'Olga', '', 'h', 'olga@example.com', '', 'en', now()),
  (103, 'Aud', '', 'h', 'aud@example.com', '', 'en', now());
INSERT INTO domain (id, create_time, name, mm_size) VALUES (201, now(), 'North', 0);
INSERT INTO domain_nodes (id, path, name, domain_id) VALUES (11, '1.d201', 'North', 201);
INSERT INTO user_nodes (id, path, name, user_id) VALUES
  (21, '1.u101', 'root@example.com', 101), (22, '1.u102', 'olga@example.com', 102), (23, '1.u103', 'aud@example.com', 103);
INSERT INTO user_groups (id, name, global_role_id)
  SELECT 60, 'Administrators', id FROM global_roles WHERE uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e';
INSERT INTO user_groups (id, name, global_role_id)
  SELECT 61, 'Operators', id FROM global_roles WHERE uid = 'f14e888d-f0da-4900-9454-969bdfb8697b';
INSERT INTO user_groups (id, name, global_role_id)
  SELECT 62, 'Auditors', id FROM global_roles WHERE uid = 'aa3d1a62-6bcc-4fab-b090-358d65a52560';
INSERT INTO users_user_groups (user_id, user_group_id) VALUES (101, 60), (102, 61), (103, 62);
)SQL";

TEST(StartedBackend, TheInstallationsRoleSchemeOverHTTP) {
  RunningBackend b(kSchemeWorld, [](config::Config& c) { c.App().RoleSchemeName = "brevik"; });
  EXPECT_EQ(b.Text("SELECT string_agg(name, ',' ORDER BY path) FROM role_nodes WHERE history_time IS NULL"),
            "administrator,superadmin,supervisor,operator TSV/SKUD TQZ,auditor,operator TSV TQZ");
  EXPECT_EQ(b.Text("SELECT string_agg(name, ',' ORDER BY name) FROM global_roles"),
            "Administrator,Auditor,Operator TSV QVD,Operator TSV/SKUD QVD,Supervisor");
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  const auto olga = b.Bearer(b.Login(102, "olga-web").AccessToken);
  const auto aud = b.Bearer(b.Login(103, "aud-web").AccessToken);

  // What each built-in global role gives: the administrator lists the users and reads the domain
  // permission catalogue; the auditor and the operator are refused both, with the shared refusal.
  struct Case {
    const char* who;
    std::string bearer;
    bool allowed;
  };
  for (const auto& c : {Case{"administrator", root, true}, Case{"auditor", aud, false}, Case{"operator", olga, false}}) {
    SCOPED_TRACE(c.who);
    for (const char* path : {"/users", "/roles/domain/permissions"}) {
      auto r = b.Do("GET", path, c.bearer);
      EXPECT_EQ(r.status, c.allowed ? 200 : 403) << path << ": " << r.body;
      if (!c.allowed) EXPECT_EQ(Key(r), "user.has.not.required.global.permission") << path;
    }
  }

  // The administrator hands out two roles of the brevik tree on the domain: the supervisor does not
  // see the domain's VMS role names, the superadmin does.
  const int64_t supervisor = b.Int("SELECT id FROM role_nodes WHERE name = 'supervisor'");
  const int64_t superadmin = b.Int("SELECT id FROM role_nodes WHERE name = 'superadmin'");
  for (const auto& [role, email] : {std::pair{supervisor, "olga@example.com"}, std::pair{superadmin, "aud@example.com"}}) {
    auto given = b.Do("POST", "/policies/bulk", root,
                      fmt::format(R"([{{"domainNodeId":11,"roleNodeId":{},"userEmail":"{}"}}])", role, email));
    ASSERT_EQ(given.status, 200) << given.body;
  }
  auto notSeen = b.Do("GET", "/trees/vmsRoleNames?domainId=201", olga);
  EXPECT_EQ(notSeen.status, 403) << notSeen.body;
  EXPECT_EQ(Key(notSeen), "error.user.has.not.required.permission.in.domain");
  EXPECT_EQ(b.Do("GET", "/trees/vmsRoleNames?domainId=201", aud).status, 200);
  // The operator may not hand out roles.
  auto handOut = b.Do("POST", "/policies/bulk", olga,
                      fmt::format(R"([{{"domainNodeId":11,"roleNodeId":{},"userEmail":"root@example.com"}}])", supervisor));
  EXPECT_EQ(handOut.status, 403) << handOut.body;
}

// Tenants of one installation in the domain tree: the group Parent holds the domain P1 and the
// group Child with C1; Sibling (S1) and Other (O1) stand beside it, Other's names marked. pam
// manages Parent, cal Child, sid Sibling and oli Other, each with the role "manager"; eve and bob
// hold nothing yet.
const char* kTenantsWorld = R"SQL(
INSERT INTO users (id, name, surname, password, email, zn_password, locale, create_time) VALUES
  (101, 'Root', '', 'h', 'root@example.com', '', 'en', now()), (102, 'Pam', '', 'h', 'pam@example.com', '', 'en', now()),
  (103, 'Cal', '', 'h', 'cal@example.com', '', 'en', now()), (104, 'Sid', '', 'h', 'sid@example.com', '', 'en', now()),
  (105, 'Oli Qzvmark', '', 'h', 'oli-qzvmark@other.example', '', 'en', now()),
  (106, 'Bob', '', 'h', 'bob@example.com', '', 'en', now()), (107, 'Eve', '', 'h', 'eve@example.com', '', 'en', now());
INSERT INTO domain (id, create_time, name, mm_size, type) VALUES (201, now(), 'C1', 0, 'vms/on-site'),
  (202, now(), 'P1', 0, 'vms/on-site'), (203, now(), 'S1', 0, 'vms/on-site'), (204, now(), 'O1 Qzvmark', 0, 'vms/on-site');
INSERT INTO domain_nodes (id, path, name, domain_id) VALUES
  (10, '1.1', 'Parent', NULL), (11, '1.1.1', 'Child', NULL), (12, '1.1.1.d201', 'C1', 201), (13, '1.1.d202', 'P1', 202),
  (14, '1.2', 'Sibling', NULL), (15, '1.2.d203', 'S1', 203), (16, '1.3', 'Other Qzvmark', NULL),
  (17, '1.3.d204', 'O1 Qzvmark', 204);
SELECT setval(pg_get_serial_sequence('domain_nodes', 'id'), 100);
INSERT INTO user_nodes (id, path, name, user_id) VALUES
  (21, '1.u101', 'root@example.com', 101), (22, '1.u102', 'pam@example.com', 102), (23, '1.u103', 'cal@example.com', 103),
  (24, '1.u104', 'sid@example.com', 104), (25, '1.u105', 'oli-qzvmark@other.example', 105),
  (26, '1.u106', 'bob@example.com', 106), (27, '1.u107', 'eve@example.com', 107);
INSERT INTO role_nodes (id, path, name, vms_role_name, permissions) VALUES
  (20, '1.2', 'manager', 'manager',
   '"share"=>"", "managePolicies"=>"", "manageChildDomainNodes"=>"", "viewPolicies"=>"", "viewWebClient"=>""'),
  (21, '1.2.1', 'junior', 'junior', '"viewWebClient"=>""'), (22, '1.2.2', 'watcher', 'watcher', '"viewWebClient"=>""');
INSERT INTO user_groups (id, name, global_role_id)
  SELECT 60, 'Admins', id FROM global_roles WHERE uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e';
INSERT INTO users_user_groups (user_id, user_group_id) VALUES (101, 60);
)SQL";

constexpr const char* kManagers =
    R"([{"domainNodeId":10,"roleNodeId":20,"userEmail":"pam@example.com"},)"
    R"({"domainNodeId":11,"roleNodeId":20,"userEmail":"cal@example.com"},)"
    R"({"domainNodeId":14,"roleNodeId":20,"userEmail":"sid@example.com"},)"
    R"({"domainNodeId":16,"roleNodeId":20,"userEmail":"oli-qzvmark@other.example"}])";

// The manager of the child group, as a hostile user: every change of what lies above, beside or
// outside his group is refused with the node refusal, which names nothing of the other tenants,
// and changes nothing; a request of his that spans several nodes is his mistake (400), not the
// server's, and closes nothing.
TEST(StartedBackend, AChildGroupsManagerReachesNothingAboveOrBesideHisGroup) {
  RunningBackend b(kTenantsWorld, [](config::Config& c) { c.Queue().JetStreamURLs = {NatsURL()}; }, WithTunnel);
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  const auto cal = b.Bearer(b.Login(103, "cal-web").AccessToken);
  ASSERT_EQ(b.Do("POST", "/policies/bulk", root, kManagers).status, 200);
  auto given = b.Do("POST", "/policies/bulk", cal, R"([{"domainNodeId":11,"roleNodeId":21,"userEmail":"eve@example.com"}])");
  ASSERT_EQ(given.status, 200) << given.body;
  auto sub = b.Do("POST", "/domain-scope/trees/domains", cal, R"({"name":"Sub","parentId":11})");
  ASSERT_EQ(sub.status, 200) << sub.body;
  const int64_t subNode = boost::json::parse(sub.body).at("id").as_int64();
  auto onSub = b.Do("POST", "/policies/bulk", cal,
                    fmt::format(R"([{{"domainNodeId":{},"roleNodeId":21,"userEmail":"bob@example.com"}}])", subNode));
  ASSERT_EQ(onSub.status, 200) << onSub.body;
  auto policyOf = [&](int userNode) {
    return std::to_string(b.Int(fmt::format("SELECT id FROM policies WHERE tree_users_id = {} AND to_time IS NULL", userNode)));
  };
  const std::string pams = policyOf(22), olis = policyOf(25), eves = policyOf(27), bobs = policyOf(26);
  const std::string before = b.Text(
      "SELECT concat_ws('|', (SELECT string_agg(concat_ws(',', id, path, name, history_time), ';' ORDER BY id) FROM domain_nodes), "
      "(SELECT string_agg(concat_ws(',', id, to_time), ';' ORDER BY id) FROM policies))");

  const std::string node = "error.user.do.not.have.permission.for.domain.node";
  const struct {
    const char* what;
    std::string method, path, body;
    int status;
    std::string key;
  } cases[] = {
      {"a group under the parent", "POST", "/domain-scope/trees/domains", R"({"name":"X","parentId":10})", 403, node},
      {"a group under the other tenant's", "POST", "/domain-scope/trees/domains", R"({"name":"X","parentId":16})", 403, node},
      {"the parent renamed", "PATCH", "/trees/domains/10", R"({"name":"Mine"})", 403, node},
      {"the other tenant's group renamed", "PATCH", "/trees/domains/16", R"({"name":"Mine"})", 403, node},
      {"his group moved under the sibling", "POST", "/trees/domains/move", R"({"domainNodeIds":[11],"newParentId":14})", 403, node},
      {"the other tenant's domain taken in", "POST", "/trees/domains/move", R"({"domainNodeIds":[17],"newParentId":11})", 403, node},
      {"his domain moved to the top", "POST", "/trees/domains/move", R"({"domainNodeIds":[12],"newParentId":1})", 403, node},
      {"the parent removed", "DELETE", "/trees/domains/10", "", 403, node},
      {"the other tenant's group removed", "DELETE", "/trees/domains/16", "", 403, node},
      {"a grant on the parent", "POST", "/policies/bulk", R"([{"domainNodeId":10,"roleNodeId":21,"userEmail":"bob@example.com"}])", 403, node},
      {"a grant on the other tenant's group", "POST", "/policies/bulk", R"([{"domainNodeId":16,"roleNodeId":21,"userEmail":"bob@example.com"}])", 403, node},
      {"a role above his own", "POST", "/policies/bulk", R"([{"domainNodeId":11,"roleNodeId":1,"userEmail":"bob@example.com"}])", 403,
       "error.forbidden.assign.role.to.domain.node"},
      {"his own role again, his address in capitals", "POST", "/policies/bulk",
       R"([{"domainNodeId":12,"roleNodeId":20,"userEmail":"CAL@example.com"}])", 403, "error.forbidden"},
      {"the parent's manager's grant closed", "DELETE", "/policies/" + pams, "", 403, node},
      {"the other tenant's manager's grant closed", "DELETE", "/policies/" + olis, "", 403, node},
      {"his grant and the other tenant's closed at once", "DELETE", "/policies/bulk", "[" + eves + "," + olis + "]", 400,
       "error.bad.request"},
      {"his grants on two of his nodes closed at once", "DELETE", "/policies/bulk", "[" + eves + "," + bobs + "]", 400,
       "error.bad.request"},
      {"every id there may be closed at once", "DELETE", "/policies/bulk", [] {
         std::string all = "[";
         for (int i = 1; i <= 100000; ++i) all += (i > 1 ? "," : "") + std::to_string(i);
         return all + "]";
       }(), 400, "error.bad.request"},
      {"the other tenant's manager's role taken back", "DELETE", "/roles/unassign",
       R"({"domainId":204,"userId":105,"roleName":"manager"})", 403, "errors.user.cant.share.domain"},
      {"a role given on the other tenant's domain", "POST", "/roles/bulk",
       R"({"domainIds":[204],"name":"junior","user":{"email":"bob@example.com"}})", 403, "error.access.not.allowed"},
      {"who holds roles in the other tenant's domain", "GET", "/domains/204/users", "", 403,
       "error.user.has.not.required.permission.in.domain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = b.Do(c.method, c.path, cal, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(Key(r), c.key) << r.body;
    EXPECT_EQ(r.body.find("Qzvmark"), std::string::npos) << r.body;
    for (const char* id : {"\"16\"", "\"17\"", " 16", " 17"}) EXPECT_EQ(r.body.find(id), std::string::npos) << r.body;
  }
  EXPECT_EQ(Key(b.Do("DELETE", "/policies/bulk", cal, "[" + eves + "," + olis + "]")), "error.bad.request");
  EXPECT_EQ(b.Do("DELETE", "/policies/bulk", cal, "[" + eves + "," + olis + "]").body,
            R"({"code":400,"description":"the policies of one request must stand on one domain node","key":"error.bad.request"})" "\n");
  const std::string after = b.Text(
      "SELECT concat_ws('|', (SELECT string_agg(concat_ws(',', id, path, name, history_time), ';' ORDER BY id) FROM domain_nodes), "
      "(SELECT string_agg(concat_ws(',', id, to_time), ';' ORDER BY id) FROM policies))");
  EXPECT_EQ(after, before) << "a refused request changed the trees or the grants";
  // What lies outside his group does not show in what he reads.
  for (const char* path : {"/domains", "/domain-scope/trees/domains", "/policies?domainNodeId=16", "/trees/roles/16",
                           "/domain-scope/trees/domains/17/parents"}) {
    auto r = b.Do("GET", path, cal);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    EXPECT_EQ(r.body.find("Qzvmark"), std::string::npos) << path << ": " << r.body;
  }
  // One node's grants at a time are his to close.
  auto closed = b.Do("DELETE", "/policies/bulk", cal, "[" + eves + "]");
  EXPECT_EQ(closed.body, R"({"deletedPoliciesIDs":[)" + eves + "]}\n");
}

// Two administrators change one user's role on one node at the same moment: both changes are
// made, one after the other, and one grant is left in force, the later one's. The test holds the
// grant in force locked until both requests wait, so that both read it before either closes it.
TEST(StartedBackend, TwoChangesOfOneUsersGrantOnOneNodeAtOnceAreBothMadeInTurn) {
  RunningBackend b(kTenantsWorld, [](config::Config& c) { c.Queue().JetStreamURLs = {NatsURL()}; });
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  auto first = b.Do("POST", "/policies", root, R"({"domainNodeId":14,"roleNodeId":20,"userEmail":"eve@example.com"})");
  ASSERT_EQ(first.status, 200) << first.body;
  const int64_t held = boost::json::parse(first.body).at("id").as_int64();

  auto pool = pg::Pool::New(b.Config().Db().URL, {.max_open = 2, .max_idle = 2});
  ASSERT_TRUE(pool) << pool.error().Message();
  auto lock = pg::Tx::Begin(*pool, Context());
  ASSERT_TRUE(lock) << lock.error().Message();
  ASSERT_FALSE((*lock)->RunScript(Context(), fmt::format("SELECT 1 FROM policies WHERE id = {} FOR UPDATE", held)));
  http::testing::Response junior, watcher;
  std::thread one([&] {
    junior = b.Do("POST", "/policies", root, R"({"domainNodeId":14,"roleNodeId":21,"userEmail":"eve@example.com"})");
  });
  std::thread two([&] {
    watcher = b.Do("POST", "/policies", root, R"({"domainNodeId":14,"roleNodeId":22,"userEmail":"eve@example.com"})");
  });
  const bool waiting = zc::testing::Eventually([&] {
    return b.Int("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = current_database()") == 2;
  });
  EXPECT_FALSE((*lock)->Rollback(Context()));
  one.join();
  two.join();
  ASSERT_TRUE(waiting) << "the two requests did not both wait";
  ASSERT_EQ(junior.status, 200) << junior.body;
  ASSERT_EQ(watcher.status, 200) << watcher.body;

  // One grant in force, made by the request served last, whose start is the other's end.
  EXPECT_EQ(b.Int("SELECT count(*) FROM policies WHERE tree_users_id = 27 AND tree_domains_id = 14 AND to_time IS NULL"), 1);
  EXPECT_EQ(b.Int("SELECT count(*) FROM policies WHERE tree_users_id = 27 AND tree_domains_id = 14"), 3);
  const int64_t last = b.Int("SELECT max(id) FROM policies WHERE tree_users_id = 27");
  EXPECT_EQ(b.Int(fmt::format("SELECT count(*) FROM policies WHERE id = {} AND to_time IS NULL", last)), 1);
  EXPECT_EQ(b.Int("SELECT count(*) FROM policies a JOIN policies b ON b.from_time = a.to_time AND b.id = a.id + 1 "
                  "WHERE a.tree_users_id = 27"),
            2)
      << "each grant ends where the next begins";
  // The user's direct grants follow the grant in force alone.
  EXPECT_EQ(b.Text(fmt::format("SELECT string_agg(concat_ws(',', policy_id, domain_id), ';') FROM direct_policies "
                               "WHERE user_id = 107")),
            fmt::format("{},203", last));
}

// An administrator changes a user's grant while another deletes the user: each change is made
// before the deletion or refused as for a user who is gone, never failed.
TEST(StartedBackend, GrantsOfAUserBeingDeletedAreMadeOrRefusedNeverFailed) {
  RunningBackend b(kTenantsWorld, [](config::Config& c) { c.Queue().JetStreamURLs = {NatsURL()}; });
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  ASSERT_EQ(b.Do("POST", "/policies", root, R"({"domainNodeId":14,"roleNodeId":20,"userEmail":"eve@example.com"})").status,
            200);
  constexpr int kGrants = 12;
  std::atomic<int> ready = 0;
  std::vector<http::testing::Response> grants(kGrants);
  http::testing::Response deletion;
  std::vector<std::thread> threads;
  for (int i = 0; i <= kGrants; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() <= kGrants) std::this_thread::yield();
      if (i == kGrants) {
        deletion = b.Do("DELETE", "/users/107", root);
        return;
      }
      grants[i] = b.Do("POST", "/policies", root,
                       fmt::format(R"({{"domainNodeId":14,"roleNodeId":{},"userEmail":"eve@example.com"}})", 21 + i % 2));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(deletion.status, 200) << deletion.body;
  for (const auto& g : grants) {
    EXPECT_TRUE(g.status == 200 || (g.status >= 400 && g.status < 500)) << g.status << " " << g.body;
  }
  EXPECT_EQ(b.Int("SELECT count(*) FROM users WHERE id = 107 AND history_time IS NULL"), 0);
}

// A list of grants holds one per user and node, however it names the user: two users named by
// their e-mails on one node are both given theirs, one user named twice (by e-mail and by node,
// or in other letters) is the caller's mistake and nothing of the list is made.
TEST(StartedBackend, ABulkListOfGrantsNamesEachUserOnceHoweverItNamesHim) {
  RunningBackend b(kTenantsWorld, [](config::Config& c) { c.Queue().JetStreamURLs = {NatsURL()}; });
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  const struct {
    const char* what;
    std::string list;
    int status;
    std::string given;  // the grants in force on the node afterwards: user node, role
  } cases[] = {
      {"two users by e-mail",
       R"([{"domainNodeId":14,"roleNodeId":21,"userEmail":"bob@example.com"},)"
       R"({"domainNodeId":14,"roleNodeId":22,"userEmail":"eve@example.com"}])",
       200, "26,21;27,22"},
      {"one user by e-mail and by node",
       R"([{"domainNodeId":14,"roleNodeId":21,"userEmail":"bob@example.com"},)"
       R"({"domainNodeId":14,"roleNodeId":22,"userNodeId":26}])",
       400, ""},
      {"one user in other letters",
       R"([{"domainNodeId":14,"roleNodeId":21,"userEmail":"eve@example.com"},)"
       R"({"domainNodeId":14,"roleNodeId":22,"userEmail":"EVE@example.com"}])",
       400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    b.Sql("DELETE FROM direct_policies; DELETE FROM policies");
    auto made = b.Do("POST", "/policies/bulk", root, c.list);
    EXPECT_EQ(made.status, c.status) << made.body;
    if (c.status == 400) EXPECT_EQ(Key(made), "error.validate.policy.create.params") << made.body;
    EXPECT_EQ(b.Text("SELECT COALESCE(string_agg(concat_ws(',', tree_users_id, tree_roles_id), ';' ORDER BY tree_users_id), '') "
                     "FROM policies WHERE tree_domains_id = 14 AND to_time IS NULL"),
              c.given);
  }
}

// Two administrators hand out grants to the same two users at the same moment, naming them in
// opposite order: both lists are made, one after the other, where each held the user it opened
// first and waited for the other's. The test holds the policies against writes until both
// requests wait, so that each has taken its first user before either writes.
TEST(StartedBackend, TwoBulkGrantsToTheSameUsersInOppositeOrderAreBothMade) {
  RunningBackend b(kTenantsWorld, [](config::Config& c) { c.Queue().JetStreamURLs = {NatsURL()}; });
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  auto pool = pg::Pool::New(b.Config().Db().URL, {.max_open = 2, .max_idle = 2});
  ASSERT_TRUE(pool) << pool.error().Message();
  const struct {
    const char* what;
    std::string bob, eve;  // how a list names each user
  } cases[] = {
      {"by e-mail", R"("userEmail":"bob@example.com")", R"("userEmail":"eve@example.com")"},
      {"by user node", R"("userNodeId":26)", R"("userNodeId":27)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto grant = [](const std::string& user, int role) {
      return fmt::format(R"({{"domainNodeId":14,"roleNodeId":{},{}}})", role, user);
    };
    const std::string forward = "[" + grant(c.bob, 21) + "," + grant(c.eve, 21) + "]";
    const std::string backward = "[" + grant(c.eve, 22) + "," + grant(c.bob, 22) + "]";
    auto lock = pg::Tx::Begin(*pool, Context());
    ASSERT_TRUE(lock) << lock.error().Message();
    ASSERT_FALSE((*lock)->RunScript(Context(), "LOCK TABLE policies IN SHARE MODE"));
    http::testing::Response one, two;
    std::thread first([&] { one = b.Do("POST", "/policies/bulk", root, forward); });
    std::thread second([&] { two = b.Do("POST", "/policies/bulk", root, backward); });
    const bool waiting = zc::testing::Eventually([&] {
      return b.Int("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = current_database()") == 2;
    });
    EXPECT_FALSE((*lock)->Rollback(Context()));
    first.join();
    second.join();
    EXPECT_TRUE(waiting) << "the two lists did not both wait";
    EXPECT_EQ(one.status, 200) << one.body;
    EXPECT_EQ(two.status, 200) << two.body;
    // Each user holds one grant in force on the node, of the list served last.
    const int last = b.Int("SELECT tree_roles_id FROM policies ORDER BY id DESC LIMIT 1");
    EXPECT_EQ(b.Text("SELECT string_agg(concat_ws(',', tree_users_id, tree_roles_id), ';' ORDER BY tree_users_id) "
                     "FROM policies WHERE tree_domains_id = 14 AND to_time IS NULL"),
              fmt::format("26,{0};27,{0}", last));
    b.Sql("DELETE FROM direct_policies; DELETE FROM policies");
  }
}

// Two administrators rename two sibling groups to one name at the same moment, in the domain tree
// and in the user tree: one rename is made, the other is refused as a name that is taken, and one
// group of that name is left. The test holds both groups' rows locked until both requests wait,
// so that each rename reaches its write before the other has committed.
TEST(StartedBackend, TwoRenamesOfSiblingGroupsToOneNameAtOnceLeaveOneGroupOfThatName) {
  RunningBackend b(kTenantsWorld, [](config::Config& c) { c.Queue().JetStreamURLs = {NatsURL()}; });
  b.Sql("INSERT INTO user_nodes (id, path, name, user_id) VALUES (30, '1.7', 'Staff', NULL), (31, '1.8', 'Guards', NULL)");
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  auto pool = pg::Pool::New(b.Config().Db().URL, {.max_open = 2, .max_idle = 2});
  ASSERT_TRUE(pool) << pool.error().Message();
  const struct {
    const char* tree;
    std::string lock, first, second, taken, live;
  } cases[] = {
      {"domains", "SELECT 1 FROM domain_nodes WHERE id IN (10, 14) FOR UPDATE", "/trees/domains/10", "/trees/domains/14",
       "error.domain.group.name.exist", "SELECT count(*) FROM domain_nodes WHERE name = 'Twin' AND history_time IS NULL"},
      {"users", "SELECT 1 FROM user_nodes WHERE id IN (30, 31) FOR UPDATE", "/trees/users/30", "/trees/users/31",
       "error.user.group.name.already.exist", "SELECT count(*) FROM user_nodes WHERE name = 'Twin' AND history_time IS NULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tree);
    auto lock = pg::Tx::Begin(*pool, Context());
    ASSERT_TRUE(lock) << lock.error().Message();
    ASSERT_FALSE((*lock)->RunScript(Context(), c.lock));
    http::testing::Response one, two;
    std::thread first([&] { one = b.Do("PATCH", c.first, root, R"({"name":"Twin"})"); });
    std::thread second([&] { two = b.Do("PATCH", c.second, root, R"({"name":"Twin"})"); });
    const bool waiting = zc::testing::Eventually([&] {
      return b.Int("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = current_database()") == 2;
    });
    EXPECT_FALSE((*lock)->Rollback(Context()));
    first.join();
    second.join();
    EXPECT_TRUE(waiting) << "the two renames did not both wait";
    std::multiset<int> statuses{one.status, two.status};
    EXPECT_EQ(statuses, (std::multiset<int>{200, 400})) << one.body << two.body;
    EXPECT_EQ((one.status == 400 ? Key(one) : Key(two)), c.taken) << one.body << two.body;
    EXPECT_EQ(b.Int(c.live), 1);
  }
}

// A grant ends (as support access of a number of hours does; here the test ends it): its domains
// leave the user's domain list at once, as they leave his tree and his rights, though its direct
// grants stay until the expired grants' job has run.
TEST(StartedBackend, AnEndedGrantsDomainsLeaveTheUsersListAtOnce) {
  RunningBackend b(kTenantsWorld, [](config::Config& c) { c.Queue().JetStreamURLs = {NatsURL()}; }, WithTunnel);
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  const auto eve = b.Bearer(b.Login(107, "eve-web").AccessToken);
  ASSERT_EQ(b.Do("POST", "/policies/bulk", root, R"([{"domainNodeId":10,"roleNodeId":21,"userEmail":"eve@example.com"}])").status,
            200);
  EXPECT_EQ(DomainNames(b.Do("GET", "/domains", eve).body), "C1,P1");
  EXPECT_EQ(DomainNames(b.Do("GET", "/domains?type=on-site", eve).body), "C1,P1");
  b.Sql("UPDATE policies SET to_time = now() WHERE tree_users_id = 27 AND to_time IS NULL");
  EXPECT_EQ(b.Int("SELECT count(*) FROM direct_policies WHERE user_id = 107"), 2) << "the job has not run";
  EXPECT_EQ(b.Do("GET", "/domains", eve).body, R"({"countInPage":0,"domains":[],"totalCount":0})" "\n");
  EXPECT_EQ(DomainNames(b.Do("GET", "/domains?type=on-site", eve).body), "");
  EXPECT_EQ(b.Do("GET", "/domains/201", eve).status, 403);
  EXPECT_EQ(b.Do("GET", "/domain-scope/trees/domains", eve).body, "[]\n");
}

// A grant on a domain node that another administrator moves at the same moment, singly or in a
// list, by an administrator or by a manager: the grant is made on the node where it now stands,
// or refused as it would be there, never failed. The test holds the move's transaction open until
// the grant waits on the node it read before the move, so that its write meets the moved path.
TEST(StartedBackend, AGrantOnANodeThatMovesAtTheSameMomentIsMadeWhereTheNodeNowStands) {
  RunningBackend b(kTenantsWorld, [](config::Config& c) { c.Queue().JetStreamURLs = {NatsURL()}; });
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  ASSERT_EQ(b.Do("POST", "/policies/bulk", root, kManagers).status, 200);
  const auto pam = b.Bearer(b.Login(102, "pam-web").AccessToken);
  const std::string single = R"({"domainNodeId":13,"roleNodeId":21,"userEmail":"eve@example.com"})";
  const std::string list = "[" + single + "]";
  const struct {
    const char* what;
    std::string caller, path, body;
    std::string to;  // where P1 moves, from 1.1.d202 under Parent
    int status;
  } cases[] = {
      {"one grant by the administrator", root, "/policies", single, "1.2.d202", 200},
      {"a list by the administrator", root, "/policies/bulk", list, "1.2.d202", 200},
      {"a list by Parent's manager, the node moved within Parent", pam, "/policies/bulk", list, "1.1.1.d202", 200},
      {"a list by Parent's manager, the node moved out of Parent", pam, "/policies/bulk", list, "1.2.d202", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zc::testing::HeldTransaction move(b.Config().Db().URL,
                                      fmt::format("UPDATE domain_nodes SET path = '{}' WHERE id = 13", c.to));
    http::testing::Response got;
    std::thread grant([&] { got = b.Do("POST", c.path, c.caller, c.body); });
    const bool met = zc::testing::Eventually([&] {
      return b.Int("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = current_database()") == 1;
    });
    move.Commit();
    grant.join();
    EXPECT_TRUE(met) << "the grant did not meet the move";
    EXPECT_EQ(got.status, c.status) << got.body;
    EXPECT_EQ(b.Text("SELECT coalesce(string_agg(domain_node_path::text || ' ' || tree_roles_id, ';'), '') FROM policies "
                     "WHERE tree_users_id = 27 AND to_time IS NULL"),
              c.status == 200 ? c.to + " 21" : "");
    EXPECT_EQ(b.Text("SELECT coalesce(string_agg(domain_id::text, ','), '') FROM direct_policies WHERE user_id = 107"),
              c.status == 200 ? "202" : "");
    b.Sql("DELETE FROM direct_policies WHERE user_id = 107; DELETE FROM policies WHERE tree_users_id = 27; "
          "UPDATE domain_nodes SET path = '1.1.d202' WHERE id = 13");
  }
}

}  // namespace
}  // namespace zc::cloud::main
