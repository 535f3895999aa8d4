// The role, policy, tree and global-role operations of API version 3 through the started back end
// over HTTP: each operation with a caller it admits and one it refuses (the refusal names neither
// the node, the domain nor the right it lacks), the keys of every answer as clients read them, the
// audit records of the changes, and the road of an administrator who groups domains, makes a role
// and lets a user into the group for a while.
#include <boost/json.hpp>

#include <set>
#include <thread>

#include "admit_refuse.h"
#include "subject_reader.h"
#include "common/pg/pool.h"
#include "common/pg/tx.h"
#include "support/system.h"

namespace zc::cloud::main {
namespace {

// root administers the installation (the administrators' global role holds every global right).
// ann manages the group "Sites" (North and East) with the role "manager"; bob holds nothing; cid
// is a user to act on; sup is in the support group. West stands outside the group.
const char* kRolesWorld = R"SQL(
INSERT INTO users (id, name, surname, password, email, zn_password, locale, create_time, phone_number) VALUES
  (101, 'Root', '', 'h', 'root@example.com', '', 'en', now(), NULL),
  (102, 'Ann', 'Archer', 'h', 'ann@example.com', '', 'en', now(), '+10000000001'),
  (103, 'Bob', '', 'h', 'bob@example.com', '', 'en', now(), NULL),
  (104, 'Cid', '', 'h', 'cid@example.com', '', 'en', now(), NULL),
  (105, 'Sup', '', 'h', 'sup@example.com', '', 'en', now(), NULL);
INSERT INTO domain (id, create_time, name, mm_size, type) VALUES
  (201, now(), 'North', 0, 'vms/on-site'), (202, now(), 'East', 0, 'vms/on-site'), (203, now(), 'West', 0, 'vms/on-site');
INSERT INTO domain_nodes (id, path, name, domain_id) VALUES
  (10, '1.5', 'Sites', NULL), (11, '1.5.d201', 'North', 201), (12, '1.5.d202', 'East', 202), (13, '1.d203', 'West', 203),
  (14, '1.6', 'Spare sites', NULL), (15, '1.10', 'Old sites', NULL);
INSERT INTO user_nodes (id, path, name, user_id) VALUES
  (21, '1.u101', 'root@example.com', 101), (22, '1.u102', 'ann@example.com', 102),
  (23, '1.u103', 'bob@example.com', 103), (24, '1.u104', 'cid@example.com', 104), (25, '1.u105', 'sup@example.com', 105),
  (30, '1.7', 'Staff', NULL), (31, '1.8', 'Spare staff', NULL);
INSERT INTO role_nodes (id, path, name, vms_role_name, permissions, vms_permissions, deprecated) VALUES
  (20, '1.2', 'manager', 'manager',
   '"share"=>"", "managePolicies"=>"", "manageChildDomainNodes"=>"", "viewPolicies"=>"", "viewVmsRoleNames"=>"", "canCallSupport"=>""',
   '"MapsAccess"=>"MAP_ACCESS_FULL"', false),
  (21, '1.2.1', 'junior', 'junior', '"viewWebClient"=>""', NULL, false),
  (22, '1.3', 'tech-support', 'tech-support', '"viewWebClient"=>""', NULL, false),
  (23, '1.4', 'old', 'old', '"viewWebClient"=>""', NULL, true),
  (24, '1.9', 'spare', 'spare', '"viewWebClient"=>""', NULL, false);
INSERT INTO global_roles (id, uid, name, permissions, deprecated) VALUES
  (900, '6c1f3a52-7d0e-4b8f-9a21-3e5c7b9d1f00', 'Old auditors', '"viewUsers"=>""', true),
  (901, '6c1f3a52-7d0e-4b8f-9a21-3e5c7b9d1f01', 'Watchers', '"viewUsers"=>""', false);
INSERT INTO user_groups (id, name, global_role_id)
  SELECT 60, 'Admins', id FROM global_roles WHERE uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e';
INSERT INTO user_groups (id, name, global_role_id)
  SELECT 62, 'Support', id FROM global_roles WHERE uid = 'f14e888d-f0da-4900-9454-969bdfb8697b';
INSERT INTO user_groups (id, name, global_role_id) VALUES (61, 'Watch', 900);
UPDATE user_groups SET is_support = true WHERE id = 62;
INSERT INTO users_user_groups (user_id, user_group_id) VALUES (101, 60), (105, 62);
)SQL";

config::Config& RoleSettings(config::Config& c) {
  c.Queue().JetStreamURLs = {NatsURL()};
  c.App().AuditMode = true;
  c.Email().En.GrantedAccessToDomain = "en/granted.html";
  c.Email().En.RevokeAccessToDomain = "en/revoked.html";
  return c;
}

// As root: ann manages the group "Sites" and North itself, where cid holds the role "junior".
void GrantNorth(RunningBackend& b, const std::string& root) {
  for (const char* policy : {R"([{"domainNodeId":10,"roleNodeId":20,"userEmail":"ann@example.com"}])",
                             R"([{"domainNodeId":11,"roleNodeId":20,"userEmail":"ann@example.com"}])",
                             R"([{"domainNodeId":11,"roleNodeId":21,"userEmail":"cid@example.com"}])"}) {
    ASSERT_EQ(b.Do("POST", "/policies/bulk", root, policy).status, 200) << policy;
  }
}

std::vector<std::string> Matching(const std::vector<std::string>& all, std::string_view part) {
  std::vector<std::string> out;
  std::copy_if(all.begin(), all.end(), std::back_inserter(out),
               [&](const std::string& e) { return e.find(part) != std::string::npos; });
  return out;
}

TEST(StartedBackend, RoleTreeAndPolicyOperationsAdmitAndRefuseTheirCallers) {
  // The program's tunnel server answers which domains are connected (the domain lookups ask).
  RunningBackend b(kRolesWorld, [](config::Config& c) { RoleSettings(c); }, WithTunnel);
  SubjectReader audits("roles-table-audit", "zd.reroz.audit");
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  const auto ann = b.Bearer(b.Login(102, "ann-web").AccessToken);
  const auto bob = b.Bearer(b.Login(103, "bob-web").AccessToken);
  const std::string noToken;
  const auto north = DomainBearer(b, 201);
  // sup is let into North for support.
  // ann manages the group and North itself (only a grant on the domain's own node lets her share
  // North); cid holds the junior role on the group and in West.
  for (const char* policy : {R"([{"domainNodeId":10,"roleNodeId":20,"userEmail":"ann@example.com"}])",
                             R"([{"domainNodeId":11,"roleNodeId":20,"userEmail":"ann@example.com"}])",
                             R"([{"domainNodeId":10,"roleNodeId":21,"userEmail":"cid@example.com"}])",
                             R"([{"domainNodeId":13,"roleNodeId":21,"userEmail":"cid@example.com"}])"}) {
    auto made = b.Do("POST", "/policies/bulk", root, policy);
    ASSERT_EQ(made.status, 200) << made.body;
  }
  auto support = b.Do("POST", "/policies/support", ann, R"({"domainId":201,"userId":105,"durationInHours":2})");
  ASSERT_EQ(support.status, 200) << support.body;
  const std::string supportId = std::to_string(boost::json::parse(support.body).at("id").as_int64());
  const std::string cids = std::to_string(b.Int("SELECT id FROM policies WHERE tree_users_id = 24 AND tree_domains_id = 10"));
  const std::string wests = std::to_string(b.Int("SELECT id FROM policies WHERE tree_users_id = 24 AND tree_domains_id = 13"));

  const std::string forbidden = "user.has.not.required.global.permission";
  const std::string notInDomain = "error.user.has.not.required.permission.in.domain";
  const std::string notOnNode = "error.user.do.not.have.permission.for.domain.node";
  const std::vector<AdmitRefuseCase> cases = {
      // Domain roles, the VMS's roles and who holds roles in a domain.
      {"RolesAndUserRoles", "PUT", "/sync/security", R"({"roles":[]})", north, 200, "={}\n", ann, 401,
       "error.not.authenticated"},
      {"ListUniqueRoleNamesByDomainId", "GET", "/roles?domainId=201", "", ann, 200, "=[\"manager\"]\n", bob, 403,
       "error.access.not.allowed"},
      {"ListVMSRoles", "GET", "/vmsRoles?domainIds=201,202", "", ann, 200, "[", bob, 403, "error.access.not.allowed"},
      {"BulkAssignRolesForUser", "POST", "/roles/bulk",
       R"({"domainIds":[201],"name":"junior","user":{"email":"cid@example.com"}})", ann, 200, "", bob, 403,
       "error.access.not.allowed"},
      {"UnassignRole", "DELETE", "/roles/unassign", R"({"domainId":201,"roleName":"junior","userId":104})", ann, 200, "",
       bob, 403, "errors.user.cant.share.domain"},
      {"ListUsersWithRolesByDomain", "GET", "/domains/201/users", "", ann, 200, "countInPage,totalCount,usersNodes", bob,
       403, notInDomain},
      {"ListDomainPermissions", "GET", "/roles/domain/permissions", "", root, 200, "rerozPermissions,vmsPermissions", ann,
       403, forbidden},
      {"ListDomainRoles", "GET", "/roles/domain", "", root, 200, "domainOnly,id,name,path,permissions,vmsPermissions,vmsRoleName",
       ann, 403, forbidden},
      {"CreateDomainRole", "POST", "/roles/domain",
       R"({"id":77,"deprecated":true,"name":"viewer","permissions":["viewWebClient"],"vmsPermissions":{"MapsAccess":["MAP_ACCESS_FULL"]}})",
       root, 201, "domainOnly,id,name,path,permissions,vmsPermissions,vmsRoleName", ann, 403, forbidden},
      {"UpdateDomainRoles", "PATCH", "/roles/domain", R"([{"id":24,"name":"spare two"}])", root, 200,
       "domainOnly,id,name,path,permissions,vmsRoleName", ann, 403, forbidden},
      {"DeleteDomainRole", "DELETE", "/roles/domain/23", "", root, 200, "", ann, 403, forbidden},
      {"GetRoles", "GET", "/trees/roles/10", "", ann, 200, "domainOnly,id,name,path,permissions,vmsPermissions,vmsRoleName",
       noToken, 401,
       "error.not.authenticated"},
      {"GetVMSRoleNames", "GET", "/trees/vmsRoleNames?domainId=201", "", ann, 200, "[", bob, 403, notInDomain},
      // Policies and support access.
      {"ListPolicies", "GET", "/policies?domainNodeId=10&sortBy=name", "", ann, 200,
       "domainNode,fromTime,fromUserId,id,roleNode,userNode,vmsRoleNameOverride", noToken, 401, "error.not.authenticated"},
      {"CreatePolicy", "POST", "/policies", R"({"domainNodeId":14,"roleNodeId":21,"userEmail":"bob@example.com"})", root,
       200, "domainNode,fromTime,fromUserId,id,roleNode,userNode", ann, 403, forbidden},
      {"BulkCreatePolicies", "POST", "/policies/bulk", R"([{"domainNodeId":12,"roleNodeId":21,"userEmail":"bob@example.com"}])",
       ann, 200, "", bob, 403, "error.forbidden"},
      {"DeletePolicy", "DELETE", "/policies/" + cids, "", ann, 200, "", bob, 403, notOnNode},
      {"BulkDeletePolicies", "DELETE", "/policies/bulk", "[" + wests + "]", root, 200,
       R"(={"deletedPoliciesIDs":[)" + wests + "]}\n", bob, 403, notOnNode},
      {"DeleteSupportPolicy", "DELETE", "/policies/" + supportId + "/support", "", ann, 200, "", bob, 403, notInDomain},
      {"CreateSupportPolicy", "POST", "/policies/support", R"({"domainId":202,"userId":105,"durationInHours":1})", ann,
       200, "domainNode,fromTime,fromUserId,id,roleNode,toTime,userNode", bob, 403, notInDomain},
      // The user tree.
      {"ListUserNodeTree", "GET", "/trees/users", "", root, 200, "children,id,name,path", ann, 403, forbidden},
      {"CreateUserNodeTree", "POST", "/trees/users", R"({"name":"Guards","parentId":1})", root, 200, "id,name,path", ann,
       403, forbidden},
      {"MoveUserNodesTree", "POST", "/trees/users/move", R"({"newParentId":30,"userNodeIds":[24]})", root, 200, "", ann,
       403, forbidden},
      {"UpdateUserNodeParams", "PATCH", "/trees/users/30", R"({"name":"Staff two"})", root, 200, "", ann, 403, forbidden},
      {"ListUserNodeParents", "GET", "/trees/users/24/parents", "", root, 200, "id,name,path", ann, 403, forbidden},
      {"DeleteUserNodeTree", "DELETE", "/trees/users/31", "", root, 200, "", ann, 403, forbidden},
      // The search and the domain tree in both scopes.
      {"GetUserDomainNodesBasedOnDomainPermissions", "GET", "/domain-scope/trees/search?name=nor", "", ann, 200,
       "domainNodesList", noToken, 401, "error.not.authenticated"},
      {"GetUserDomainNodesBasedOnGlobalPermissions", "GET", "/reroz-scope/trees/search?name=staff", "", root, 200,
       "userNodesList", ann, 403, forbidden},
      {"GetDomainNodeTreeBasedOnDomainPermissions", "GET", "/domain-scope/trees/domains?fillLinks=false", "", ann, 200,
       "childs,domainData,domainNode,userDomainPermissions", noToken, 401, "error.not.authenticated"},
      {"GetDomainNodeTreeBasedOnGlobalPermissions", "GET", "/reroz-scope/trees/domains", "", root, 200,
       "childs,domainData,domainNode,userDomainPermissions", ann, 403, forbidden},
      {"GetDomainNodeParentsBasedOnDomainPermissions", "GET", "/domain-scope/trees/domains/11/parents", "", ann, 200,
       "id,name,path", noToken, 401, "error.not.authenticated"},
      {"GetDomainNodeParentsBasedOnGlobalPermissions", "GET", "/reroz-scope/trees/domains/11/parents", "", root, 200,
       "id,name,path", ann, 403, forbidden},
      {"CreateDomainNode", "POST", "/domain-scope/trees/domains", R"({"name":"Depot","parentId":10})", ann, 200,
       "id,name,path", bob, 403, notOnNode},
      {"UpdateDomainNodeParams", "PATCH", "/trees/domains/10", R"({"name":"Sites two"})", ann, 200, "", bob, 403, notOnNode},
      {"MoveDomainNodesTree", "POST", "/trees/domains/move", R"({"domainNodeIds":[12],"newParentId":14})", root, 200, "",
       bob, 403, notOnNode},
      {"DeleteDomainNodeTree", "DELETE", "/trees/domains/15", "", root, 200, "", bob, 403, notOnNode},
      // Global roles.
      {"ListGlobalPermissions", "GET", "/roles/global/permissions", "", root, 200, "[", ann, 403, forbidden},
      {"CreateGlobalRole", "POST", "/roles/global", R"({"name":"Auditors","permissions":["viewUsers"],"isLdapRole":true})",
       root, 201, "id,name,permissions", ann, 403, forbidden},
      {"ListGlobalRoles", "GET", "/roles/global?hideDeprecated=true", "", root, 200, "id,name,permissions", ann, 403, forbidden},
      {"UpdateGlobalRoles", "PATCH", "/roles/global", R"([{"id":901,"name":"Watchers two"}])", root, 200,
       "id,name,permissions", ann, 403, forbidden},
      {"AssignGlobalRole", "POST", "/roles/global/assign", R"({"globalRoleId":901,"userGroupId":61})", root, 200, "", ann,
       403, forbidden},
      {"DeleteGlobalRole", "DELETE", "/roles/global/900", "", root, 200, "", ann, 403, forbidden},
      {"UpdateGlobalRolesRanks", "PATCH", "/roles/global/ranks", R"([{"roleId":901,"rank":1}])", root, 200, "", ann, 403,
       forbidden},
  };
  // The refusals say nothing of the nodes, domains or rights.
  CheckAdmitsAndRefuses(b, cases,
                        {"North", "Sites", "manager", "junior", "managePolicies", "editDomainPolices", "manageDoaminRoles",
                         "manageGlobalRoles", "viewDomainPolices", "Watchers", "201"});
  // What the changes did.
  EXPECT_EQ(b.Text("SELECT string_agg(tree_domains_id::text, ',' ORDER BY tree_domains_id) FROM policies "
                   "WHERE tree_users_id = 23 AND to_time IS NULL"),
            "12,14")
      << "bob's policies from the two creations";
  EXPECT_EQ(b.Text("SELECT coalesce(string_agg(tree_domains_id::text, ',' ORDER BY tree_domains_id), '') FROM policies "
                   "WHERE tree_users_id = 24 AND (to_time IS NULL OR to_time > now())"),
            "")
      << "cid's policies: the group's deleted, the direct one taken back, West's deleted in bulk";
  EXPECT_EQ(b.Text("SELECT name FROM role_nodes WHERE id = 24"), "spare two");
  EXPECT_EQ(b.Int("SELECT count(*) FROM role_nodes WHERE id = 23 AND history_time IS NOT NULL"), 1)
      << "the deprecated role is gone";
  EXPECT_EQ(b.Text("SELECT path FROM domain_nodes WHERE id = 12"), "1.6.d202");
  EXPECT_EQ(b.Text("SELECT name FROM user_nodes WHERE id = 30"), "Staff two");
  EXPECT_EQ(b.Text("SELECT path FROM user_nodes WHERE id = 24 AND history_time IS NULL"), "1.7.u104");
  EXPECT_EQ(b.Text("SELECT name FROM global_roles WHERE id = 901") + ":" +
                b.Text("SELECT rank::text FROM global_roles WHERE id = 901"),
            "Watchers two:1");
  EXPECT_EQ(b.Int("SELECT global_role_id FROM user_groups WHERE id = 61"), 901);
  EXPECT_EQ(b.Int("SELECT count(*) FROM global_roles WHERE id = 900"), 0);
  EXPECT_EQ(b.Text("SELECT coalesce(type, 'none') FROM global_roles WHERE name = 'Auditors'"), "none")
      << "a role made over the API is never a directory's";

  // Each change wrote one record per outcome, the refused ones too.
  auto trail = audits.Collect([](const std::vector<std::string>& seen) {
    return std::any_of(seen.begin(), seen.end(),
                       [](const std::string& e) { return e.find("audit.global.role.delete.success") != std::string::npos; });
  });
  const auto all = fmt::format("{}", fmt::join(trail, "\n"));
  struct Recorded {
    const char* key;
    size_t failed, succeeded;
  };
  for (const auto& r : std::vector<Recorded>{
           {"audit.domain.role.create", 1, 1}, {"audit.domain.role.update", 1, 1}, {"audit.domain.role.delete", 1, 1},
           // The four grants made before the table, then one refused and one made by each creation.
           {"audit.policy.create", 2, 6}, {"audit.support.policy.create", 1, 2},
           // A support policy's removal is recorded as a policy's.
           {"audit.policy.delete", 2, 2}, {"audit.bulk.policy.delete", 1, 1},
           {"audit.group.user.node.create", 1, 1}, {"audit.user.nodes.move", 1, 1}, {"audit.user.node.update", 1, 1},
           {"audit.user.node.delete", 1, 1}, {"audit.group.domain.node.create", 1, 1},
           {"audit.domain.node.update", 1, 1}, {"audit.domain.nodes.move", 1, 1}, {"audit.domain.node.delete", 1, 1},
           {"audit.global.role.create", 1, 1}, {"audit.global.role.update", 1, 1}, {"audit.role.change", 1, 1},
           {"audit.global.role.delete", 1, 1}}) {
    const std::string quoted = std::string("\"") + r.key;
    EXPECT_EQ(Matching(trail, quoted + ".failed\"").size(), r.failed) << r.key << "\n" << all;
    EXPECT_EQ(Matching(trail, quoted + ".success\"").size(), r.succeeded) << r.key << "\n" << all;
  }
  for (const auto& e : Matching(trail, "audit.domain.role.create.")) {
    EXPECT_NE(e.find(R"("roleName":"viewer")"), std::string::npos) << e;
  }
  for (const auto& e : Matching(trail, "audit.domain.role.delete.")) {
    EXPECT_NE(e.find(R"("roleId":23)"), std::string::npos) << e;
  }
  for (const auto& e : Matching(trail, "audit.user.node.update.success")) {
    EXPECT_NE(e.find(R"("newUserNodeName":"Staff two")"), std::string::npos) << e;
    EXPECT_NE(e.find(R"("userNodeName":"Staff")"), std::string::npos) << e;
  }
  for (const auto& e : Matching(trail, "audit.role.change.success")) {
    EXPECT_NE(e.find(R"("updatedGroup":"Watch")"), std::string::npos) << e;
    EXPECT_NE(e.find(R"("roleName":"Watchers two")"), std::string::npos) << e;
  }
  for (const auto& e : Matching(trail, "audit.global.role.delete.success")) {
    EXPECT_NE(e.find(R"("roleId":900)"), std::string::npos) << e;
  }
}

// What the handlers decide themselves (the rules of the request records, the list that must be
// there, the parameters that do not bind), what each passes on unchanged, and the records they
// write or do not write for requests refused before the service.
TEST(StartedBackend, RoleHandlersOwnChecksAndRecords) {
  // The program's tunnel server answers which domains are connected (the domain lookups ask).
  RunningBackend b(kRolesWorld, [](config::Config& c) { RoleSettings(c); }, WithTunnel);
  SubjectReader audits("roles-checks-audit", "zd.reroz.audit");
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  const auto ann = b.Bearer(b.Login(102, "ann-web").AccessToken);
  // ann manages the group; she and cid hold roles on North itself.
  GrantNorth(b, root);
  b.Sql("UPDATE global_roles SET type = 'ldap' WHERE id = 900");

  struct Refusal {
    const char* what;
    std::string method, path, headers, body;
    std::string key;          // of the 400 answer; "" for a binding failure {"msg"}
    std::string description;  // a part of the answer
  };
  const std::string json = "Content-Type: application/json\r\n";
  for (const auto& c : std::vector<Refusal>{
           {"a role name of 257 characters", "POST", "/roles/domain", root,
            R"({"name":")" + std::string(257, 'r') + R"("})", "error.bad.request", "name"},
           {"no list of roles", "PATCH", "/roles/domain", root, "null", "error.bad.request", "required"},
           {"a role name of 257 characters in a list", "PATCH", "/roles/domain", root,
            R"([{"id":24,"name":")" + std::string(257, 'r') + R"("}])", "error.bad.request", "name"},
           {"a role renamed to another live role's name", "PATCH", "/roles/domain", root, R"([{"id":24,"name":"manager"}])",
            "error.domain.role.name.already.exists", "domain role name 'manager' already exists"},
           {"two roles renamed to one name", "PATCH", "/roles/domain", root,
            R"([{"id":24,"name":"spare one"},{"id":22,"name":"spare one"}])", "error.domain.role.name.already.exists",
            "domain role name 'spare one' already exists"},
           {"no page", "GET", "/domains/201/users?page[limit]=0", ann, "", "error.bad.request", "page[limit]"},
           {"too long a page", "GET", "/domains/201/users?page[limit]=10001", ann, "", "error.bad.request", "page[limit]"},
           {"a page before the first", "GET", "/domains/201/users?page[offset]=-1", ann, "", "error.bad.request",
            "page[offset]"},
           {"no domains", "GET", "/vmsRoles", ann, "", "", "Query argument domainIds is required, but not found"},
           {"support for no hours", "POST", "/policies/support", ann, R"({"domainId":201,"userId":105,"durationInHours":0})",
            "error.bad.request", "durationInHours"},
           {"support for more than a week", "POST", "/policies/support", ann,
            R"({"domainId":201,"userId":105,"durationInHours":169})", "error.bad.request", "durationInHours"},
           {"support for a time not given", "POST", "/policies/support", ann, R"({"domainId":201,"userId":105})",
            "error.bad.request", "durationInHours"},
           {"a group of blanks", "POST", "/trees/users", root, R"({"name":"   ","parentId":1})", "error.bad.request", "name"},
           {"a group without name", "POST", "/trees/users", root, R"({"parentId":1})", "error.bad.request", "name"},
           {"a group name of 201 characters", "POST", "/trees/users", root,
            R"({"name":")" + std::string(201, 'g') + R"(","parentId":1})", "error.bad.request", "name"},
           {"a rename to blanks", "PATCH", "/trees/users/30", root, R"({"name":" "})", "error.bad.request", "name"},
           {"a global role without permissions", "POST", "/roles/global", root, R"({"name":"Empty","permissions":[]})",
            "error.bad.request", "permissions"},
           {"a body that is no JSON", "POST", "/roles/global", root, "{name", "error.bad.request", "failed decode body: "},
           {"a flag that is no boolean", "GET", "/roles/global?hideDeprecated=yes", root, "", "",
            "Invalid format for parameter hideDeprecated: "},
           {"the flag twice", "GET", "/roles/global?hideDeprecated=true&hideDeprecated=false", root, "", "",
            "Invalid format for parameter hideDeprecated: "},
           {"a role id that is no number", "DELETE", "/roles/global/abc", root, "", "",
            "Invalid format for parameter roleId: "},
           // The service's own refusals of a policy list that names no node.
           {"all policies of no node", "GET", "/policies", root, "", "error.query.params.not.set", ""},
           {"a manager's policies of no node", "GET", "/policies?userNodeId=22", ann, "",
            "error.query.domain.id.param.is.not.set", ""},
       }) {
    SCOPED_TRACE(c.what);
    auto got = b.Do(c.method, c.path, c.headers, c.body);
    EXPECT_EQ(got.status, 400) << got.body;
    if (c.key.empty()) {
      EXPECT_NE(got.body.find(R"({"msg":)"), std::string::npos) << got.body;
    } else {
      EXPECT_EQ(Key(got), c.key) << got.body;
    }
    EXPECT_NE(got.body.find(c.description), std::string::npos) << got.body;
  }

  // What the handlers pass on: a new role takes neither id nor deprecated flag; an empty list of
  // roles changes none; an element without permissions keeps them, an empty list empties them.
  auto made = b.Do("POST", "/roles/domain", root, R"({"id":77,"deprecated":true,"name":"viewer","domainOnly":true})");
  ASSERT_EQ(made.status, 201) << made.body;
  auto role = boost::json::parse(made.body).as_object();
  EXPECT_NE(role.at("id").as_int64(), 77);
  EXPECT_FALSE(role.contains("deprecated")) << made.body;
  EXPECT_FALSE(role.contains("permissions")) << made.body;
  EXPECT_EQ(role.at("domainOnly"), true) << made.body;
  EXPECT_EQ(role.at("vmsRoleName"), "viewer") << "the VMS role name defaults to the name";
  EXPECT_EQ(b.Do("PATCH", "/roles/domain", root, "[]").body, "[]\n");
  auto kept = b.Do("PATCH", "/roles/domain", root, R"([{"id":20,"vmsRoleName":"Manager"}])");
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_NE(kept.body.find(R"("permissions":[)"), std::string::npos) << kept.body;
  EXPECT_EQ(b.Int("SELECT count(*) FROM (SELECT skeys(permissions) FROM role_nodes WHERE id = 20) k"), 6);
  auto emptied = b.Do("PATCH", "/roles/domain", root, R"([{"id":24,"permissions":[]}])");
  ASSERT_EQ(emptied.status, 200) << emptied.body;
  EXPECT_EQ(emptied.body.find("permissions"), std::string::npos) << emptied.body;
  // Three roles the service refuses together (one names a permission that does not exist): three
  // records of the failure, and none of the three changed.
  auto refused = b.Do("PATCH", "/roles/domain", root,
                      R"([{"id":21,"name":"a"},{"id":24,"name":"b","permissions":["noSuchRight"]},{"id":22,"name":"c"}])");
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(b.Text("SELECT string_agg(name, ',' ORDER BY id) FROM role_nodes WHERE id IN (21, 22, 24)"),
            "junior,tech-support,spare");

  // A page of the holders of roles, and the search of the caller's branches without a name.
  auto page = b.Do("GET", "/domains/201/users?page[limit]=1", ann);
  ASSERT_EQ(page.status, 200) << page.body;
  const auto holders = boost::json::parse(page.body);
  EXPECT_EQ(holders.at("countInPage"), 1) << page.body;
  EXPECT_EQ(holders.at("totalCount"), 2) << page.body;
  auto searched = b.Do("GET", "/domain-scope/trees/search", ann);
  EXPECT_EQ(searched.status, 200) << searched.body;
  EXPECT_EQ(searched.body.find("userNodesList"), std::string::npos) << searched.body;
  // A name as long as a node's may be is found; a longer one can be no node's name and finds
  // nothing, in both scopes, however long.
  std::string longest;
  for (int i = 0; i < 256; ++i) longest += "\xd0\xb4";  // "д", two bytes
  auto depot = b.Do("POST", "/domain-scope/trees/domains", ann,
                    R"({"name":")" + longest + R"(","parentId":10})");
  ASSERT_EQ(depot.status, 200) << depot.body;
  const std::string depotID = std::to_string(boost::json::parse(depot.body).at("id").as_int64());
  auto escaped = [](const std::string& s) {
    std::string out;
    for (unsigned char c : s) out += fmt::format("%{:02X}", c);
    return out;
  };
  for (const auto& [scope, caller] : {std::pair{"/domain-scope", ann}, std::pair{"/reroz-scope", root}}) {
    for (const auto& [name, found] : {std::pair{longest, true}, std::pair{longest + "\xd0\xb4", false},
                                      std::pair{std::string(60000, 'x'), false}}) {
      SCOPED_TRACE(std::string(scope) + " with a name of " + std::to_string(name.size()) + " bytes");
      auto r = b.Do("GET", std::string(scope) + "/trees/search?name=" + escaped(name), caller);
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(r.body.find(R"("id":)" + depotID + ",") != std::string::npos, found) << r.body;
    }
  }
  auto sorted = b.Do("GET", "/policies?domainNodeId=10&sort=other&sortBy=nothing", ann);
  EXPECT_NE(sorted.status, 500) << "the sort values reach the service as given: " << sorted.body;

  // Global roles: the catalogue in byte order; deprecated roles hidden on request.
  auto catalogue = b.Do("GET", "/roles/global/permissions", root);
  ASSERT_EQ(catalogue.status, 200) << catalogue.body;
  std::vector<std::string> names;
  const auto listed = boost::json::parse(catalogue.body);
  for (const auto& n : listed.as_array()) names.emplace_back(n.as_string());
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << catalogue.body;
  EXPECT_NE(std::find(names.begin(), names.end(), "manageGlobalRoles"), names.end());
  EXPECT_NE(b.Do("GET", "/roles/global", root).body.find("Old auditors"), std::string::npos);
  auto shown = b.Do("GET", "/roles/global?hideDeprecated=true", root);
  EXPECT_EQ(shown.body.find("Old auditors"), std::string::npos) << shown.body;
  EXPECT_EQ(shown.body.find("membersCount"), std::string::npos) << shown.body;
  // A change of several roles is all or nothing: a directory's role renamed refuses the request
  // and the role before it keeps its name. An element without permissions keeps them.
  auto partly = b.Do("PATCH", "/roles/global", root, R"([{"id":901,"name":"Renamed"},{"id":900,"name":"Other"}])");
  EXPECT_EQ(partly.status, 403) << partly.body;
  EXPECT_EQ(Key(partly), "error.forbidden.edit.ldap.global.role");
  EXPECT_EQ(b.Text("SELECT name FROM global_roles WHERE id = 901"), "Watchers");
  auto renamed = b.Do("PATCH", "/roles/global", root, R"([{"id":901,"name":"Renamed"}])");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_NE(renamed.body.find(R"("permissions":["viewUsers"])"), std::string::npos) << renamed.body;
  // The ranks: the whole ranking, a role named twice keeps its last rank.
  const int64_t admin = b.Int("SELECT id FROM global_roles WHERE uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e'");
  auto ranked = b.Do("PATCH", "/roles/global/ranks", root,
                     fmt::format(R"([{{"roleId":{},"rank":100}},{{"roleId":901,"rank":5}},{{"roleId":901,"rank":7}}])", admin));
  ASSERT_EQ(ranked.status, 200) << ranked.body;
  EXPECT_EQ(ranked.body, "");
  EXPECT_EQ(b.Text("SELECT string_agg(rank::text, ',' ORDER BY id) FROM global_roles WHERE id IN (900, 901)") + ":" +
                std::to_string(b.Int(fmt::format("SELECT rank FROM global_roles WHERE id = {}", admin))),
            "0,7:100");

  auto trail = audits.Collect([](const std::vector<std::string>& seen) {
    return std::any_of(seen.begin(), seen.end(),
                       [](const std::string& e) { return e.find("audit.global.role.update.success") != std::string::npos; });
  });
  const auto all = fmt::format("{}", fmt::join(trail, "\n"));
  // Requests refused by the rules of their records write nothing; but a global role's creation,
  // whose record is made before its rules are checked (a body that does not decode never reaches
  // the handler).
  EXPECT_EQ(Matching(trail, "audit.domain.role.create.failed").size(), 0u) << all;
  EXPECT_EQ(Matching(trail, "audit.support.policy.create").size(), 0u) << all;
  EXPECT_EQ(Matching(trail, "audit.group.user.node.create").size(), 0u) << all;
  EXPECT_EQ(Matching(trail, "audit.user.node.update").size(), 0u) << all;
  auto created = Matching(trail, "audit.global.role.create.failed");
  ASSERT_EQ(created.size(), 1u) << all;
  EXPECT_NE(created[0].find(R"("roleName":"Empty")"), std::string::npos) << created[0];
  // One for each role of a list the service refused: the rename to a name in use, the two of the
  // list that gives one name twice, and the three of the list with an unknown right.
  EXPECT_EQ(Matching(trail, "audit.domain.role.update.failed").size(), 6u) << all;
  EXPECT_EQ(Matching(trail, "audit.domain.role.update.success").size(), 2u) << all;
  EXPECT_EQ(Matching(trail, "audit.global.role.update.failed").size(), 2u) << all;
}


// A role taken back through API version 3, whose body names the domain by its id alone: the mail
// its user gets names the domain.
TEST(StartedBackend, ARoleTakenBackIsMailedWithItsDomainsName) {
  RunningBackend b(kRolesWorld, [](config::Config& c) { RoleSettings(c); }, WithTunnel);
  SubjectReader mails("roles-revoked-mail", "reroz.notification.email");
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  const auto ann = b.Bearer(b.Login(102, "ann-web").AccessToken);
  // ann manages North, where cid holds the junior role.
  GrantNorth(b, root);
  auto taken = b.Do("DELETE", "/roles/unassign", ann, R"({"domainId":201,"roleName":"junior","userId":104})");
  ASSERT_EQ(taken.status, 200) << taken.body;
  auto revoked = [](const std::string& m) { return m.find("en/revoked.html") != std::string::npos; };
  auto seen = mails.Collect([&](const std::vector<std::string>& all) { return std::any_of(all.begin(), all.end(), revoked); });
  std::vector<std::string> sent;
  std::copy_if(seen.begin(), seen.end(), std::back_inserter(sent), revoked);
  ASSERT_EQ(sent.size(), 1u) << fmt::format("{}", fmt::join(seen, "\n"));
  EXPECT_NE(sent[0].find(R"(\"domain\":\"North\")"), std::string::npos) << sent[0];
  EXPECT_NE(sent[0].find("cid@example.com"), std::string::npos) << sent[0];
}

// An administrator restarts a domain's security synchronisation over HTTP: with the reset, the
// domain's role-sync records are made again from what its users hold now, under new VMS role
// names, and one request follows the commit; a user without "restartDomainSync" is refused and
// nothing happens.
// Two administrators create domain roles at the same moment: with one name, one role is made and
// the other creation is refused as a name that is taken; with two names, both are made, each on a
// path of its own. The test holds the roles' table against writes until both requests wait, so
// that each creation reaches its write before the other has committed; and a rename to the name
// committed while a creation waits to write refuses the creation in the same words.
TEST(StartedBackend, TwoCreationsOfDomainRolesAtOnceAreMadeInTurn) {
  RunningBackend b(kRolesWorld, [](config::Config& c) { c.Queue().JetStreamURLs = {NatsURL()}; });
  // New roles take ids past the ones the world was written with, as they would in service.
  b.Sql("SELECT setval(pg_get_serial_sequence('role_nodes', 'id'), 100)");
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  auto pool = pg::Pool::New(b.Config().Db().URL, {.max_open = 2, .max_idle = 2});
  ASSERT_TRUE(pool) << pool.error().Message();
  const struct {
    const char* what;
    std::string first, second;
    std::multiset<int> statuses;
  } cases[] = {
      {"one name", "twin", "twin", {201, 400}},
      {"two names", "left", "right", {201, 201}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto lock = pg::Tx::Begin(*pool, Context());
    ASSERT_TRUE(lock) << lock.error().Message();
    ASSERT_FALSE((*lock)->RunScript(Context(), "LOCK TABLE role_nodes IN SHARE MODE"));
    http::testing::Response one, two;
    std::thread first([&] { one = b.Do("POST", "/roles/domain", root, fmt::format(R"({{"name":"{}"}})", c.first)); });
    std::thread second([&] { two = b.Do("POST", "/roles/domain", root, fmt::format(R"({{"name":"{}"}})", c.second)); });
    const bool waiting = zc::testing::Eventually([&] {
      return b.Int("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = current_database()") == 2;
    });
    EXPECT_FALSE((*lock)->Rollback(Context()));
    first.join();
    second.join();
    EXPECT_TRUE(waiting) << "the two creations did not both wait";
    EXPECT_EQ((std::multiset<int>{one.status, two.status}), c.statuses) << one.body << two.body;
    if (c.first == c.second) {
      const auto& refused = one.status == 400 ? one : two;
      EXPECT_EQ(Key(refused), "error.domain.role.name.already.exists") << refused.body;
      EXPECT_NE(refused.body.find("domain role name 'twin' already exists"), std::string::npos) << refused.body;
    }
    EXPECT_EQ(b.Int(fmt::format("SELECT count(*) FROM role_nodes WHERE name IN ('{}', '{}') AND history_time IS NULL",
                                c.first, c.second)),
              c.first == c.second ? 1 : 2);
  }
  EXPECT_EQ(b.Int("SELECT count(DISTINCT path) FROM role_nodes"), b.Int("SELECT count(*) FROM role_nodes"));

  // Another role renamed to the name while a creation of it waits to write, the rename committed
  // before the creation writes: the creation is refused as a name that is taken, and one live
  // role bears the name.
  auto rename = pg::Tx::Begin(*pool, Context());
  ASSERT_TRUE(rename) << rename.error().Message();
  ASSERT_FALSE((*rename)->RunScript(Context(), "UPDATE role_nodes SET name = 'dual' WHERE id = 24"));
  http::testing::Response made;
  std::thread create([&] { made = b.Do("POST", "/roles/domain", root, R"({"name":"dual"})"); });
  const bool waiting = zc::testing::Eventually([&] {
    return b.Int("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = current_database()") == 1;
  });
  EXPECT_FALSE((*rename)->Commit(Context()));
  create.join();
  EXPECT_TRUE(waiting) << "the creation did not wait";
  EXPECT_EQ(made.status, 400) << made.body;
  EXPECT_EQ(Key(made), "error.domain.role.name.already.exists") << made.body;
  EXPECT_EQ(b.Int("SELECT count(*) FROM role_nodes WHERE name = 'dual' AND history_time IS NULL"), 1);
}

// Two administrators create user groups (or global roles) of one name at the same moment: one is
// made and the other creation is refused as a second creation of the name is. The test holds the
// table against writes until both requests wait, so that each passed its look for the name before
// the other committed. A change that renames one to the name another bears is refused the same
// way, and nothing of its list is changed.
TEST(StartedBackend, AGroupsOrGlobalRolesNameIsTakenOnceWhetherMadeAtOnceOrByARename) {
  RunningBackend b(kRolesWorld, [](config::Config& c) { RoleSettings(c); });
  b.Sql("SELECT setval(pg_get_serial_sequence('user_groups', 'id'), 100);"
        "SELECT setval(pg_get_serial_sequence('global_roles', 'id'), 1000)");
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  auto pool = pg::Pool::New(b.Config().Db().URL, {.max_open = 1, .max_idle = 1});
  ASSERT_TRUE(pool) << pool.error().Message();
  const struct {
    const char* what;
    std::string table, create, body;
    int made;
    std::string key, text, rename, renameBody, kept;
  } cases[] = {
      {"user groups", "user_groups", "/user-group", R"({"name":"Night","globalRoleID":901})", 200,
       "error.duplicated.user.group.name", "user group with name: Night already exists", "/user-groups",
       R"({"userGroupUpdate":[{"id":61,"sessionCountWeb":3},{"id":60,"name":"Night"}]})",
       "SELECT string_agg(name || ':' || COALESCE(session_count_web::text, '-'), ',' ORDER BY id) FROM user_groups "
       "WHERE id IN (60, 61)"},
      {"global roles", "global_roles", "/roles/global", R"({"name":"Night","permissions":["viewUsers"]})", 201,
       "error.duplicated.global.role.name", "request had role name that duplicates existing role name: Night",
       "/roles/global", R"([{"id":901,"permissions":["viewUsers","editUsers"]},{"id":900,"name":"Night"}])",
       "SELECT string_agg(name || ':' || array_to_string(akeys(permissions), '+'), ',' ORDER BY id) FROM global_roles "
       "WHERE id IN (900, 901)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string kept = b.Text(c.kept);
    auto lock = pg::Tx::Begin(*pool, Context());
    ASSERT_TRUE(lock) << lock.error().Message();
    ASSERT_FALSE((*lock)->RunScript(Context(), "LOCK TABLE " + c.table + " IN SHARE MODE"));
    http::testing::Response one, two;
    std::thread first([&] { one = b.Do("POST", c.create, root, c.body); });
    std::thread second([&] { two = b.Do("POST", c.create, root, c.body); });
    const bool waiting = zc::testing::Eventually([&] {
      return b.Int("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = current_database()") == 2;
    });
    EXPECT_FALSE((*lock)->Rollback(Context()));
    first.join();
    second.join();
    EXPECT_TRUE(waiting) << "the two creations did not both wait";
    EXPECT_EQ((std::multiset<int>{one.status, two.status}), (std::multiset<int>{c.made, 400})) << one.body << two.body;
    const auto& refused = one.status == 400 ? one : two;
    EXPECT_EQ(Key(refused), c.key) << refused.body;
    EXPECT_NE(refused.body.find(c.text), std::string::npos) << refused.body;
    EXPECT_EQ(b.Int("SELECT count(*) FROM " + c.table + " WHERE name = 'Night'"), 1);

    auto renamed = b.Do("PATCH", c.rename, root, c.renameBody);
    EXPECT_EQ(renamed.status, 400) << renamed.body;
    EXPECT_EQ(Key(renamed), c.key) << renamed.body;
    EXPECT_NE(renamed.body.find(c.text), std::string::npos) << renamed.body;
    EXPECT_EQ(b.Text(c.kept), kept);
  }
}

TEST(StartedBackend, AnAdministratorRestartsADomainsSecuritySyncOverHTTP) {
  RunningBackend b(kRolesWorld, [](config::Config& c) { RoleSettings(c); }, WithTunnel);
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  const auto bob = b.Bearer(b.Login(103, "bob-web").AccessToken);
  auto granted = b.Do("POST", "/policies", root, R"({"domainNodeId":11,"roleNodeId":20,"userEmail":"ann@example.com"})");
  ASSERT_EQ(granted.status, 200) << granted.body;
  const int64_t firstName = b.Int("SELECT id FROM vms_role_names WHERE domain_id = 201 AND name = 'manager' AND history_time IS NULL");

  SubjectReader requests("roles-restart-sync", "reroz.domain.need.security.sync");
  auto refused = b.Do("POST", "/reroz-scope/domains/201/sync?resetSyncInfo=true", bob);
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(Key(refused), "user.has.not.required.global.permission");
  EXPECT_EQ(b.Int("SELECT count(*) FROM vms_role_names WHERE domain_id = 201 AND history_time IS NOT NULL"), 0);

  auto restarted = b.Do("POST", "/reroz-scope/domains/201/sync?resetSyncInfo=true", root);
  ASSERT_EQ(restarted.status, 200) << restarted.body;
  const int64_t newName = b.Int("SELECT id FROM vms_role_names WHERE domain_id = 201 AND name = 'manager' AND history_time IS NULL");
  EXPECT_NE(newName, firstName) << "the VMS receives its roles under new ids";
  // ann, her role and her link, all pending; the records of before are gone.
  EXPECT_EQ(b.Text("SELECT string_agg(type || ':' || coalesce(user_id, 0) || ':' || coalesce(role_id, 0) || ':' || is_applied, "
                   "',' ORDER BY index) FROM role_sync_audit WHERE domain_id = 201"),
            fmt::format("user:102:0:false,role:0:{0}:false,user_role:102:{0}:false", newName));
  auto seen = requests.Collect(
      [](const std::vector<std::string>& all) { return !all.empty(); }, 1s);
  ASSERT_EQ(seen.size(), 1u) << fmt::format("{}", fmt::join(seen, "\n"));
  EXPECT_TRUE(seen[0].starts_with(R"({"domain":{)")) << seen[0];
  EXPECT_NE(seen[0].find(R"("id":201,)"), std::string::npos) << seen[0];
}

// A grant to a group of the user tree over a group of domains, and its end: in each domain every
// user new there is recorded with his VMS role (the role's record beside it), a user who held
// another role there gains only the role, a blocked one is recorded switched off, one who is gone
// is left out; the role's VMS name is asked for once per domain, and each domain is told once to
// synchronise. Closing the grant records each user's lost role, and the end of those left with
// nothing there (the one who is gone among them).
TEST(StartedBackend, AGroupsGrantOverAGroupOfDomainsRecordsEachUsersVMSRoleOncePerDomain) {
  RunningBackend b(kRolesWorld, [](config::Config& c) { RoleSettings(c); });
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  b.Sql("INSERT INTO users (id, name, surname, password, email, zn_password, locale, create_time, history_time, is_blocked) "
        "VALUES (106, 'Gus', '', 'h', 'gus@example.com', '', 'en', now(), now(), false), "
        "(107, 'Kit', '', 'h', 'kit@example.com', '', 'en', now(), NULL, true);"
        "INSERT INTO user_nodes (id, path, name, user_id) VALUES (32, '1.u106', 'gus@example.com', 106), "
        "(33, '1.u107', 'kit@example.com', 107)");
  ASSERT_EQ(b.Do("POST", "/trees/users/move", root, R"({"newParentId":30,"userNodeIds":[23,24,32,33]})").status, 200);
  ASSERT_EQ(b.Do("POST", "/policies", root, R"({"domainNodeId":11,"roleNodeId":21,"userEmail":"cid@example.com"})").status,
            200);
  const int64_t earlier = b.Int("SELECT coalesce(max(id), 0) FROM role_sync_audit");
  // Each statement that gets or makes a VMS role name, counted by its domain and name.
  b.Sql("CREATE TABLE names_asked (domain_id bigint, name text);"
        "CREATE FUNCTION count_name_asked() RETURNS trigger LANGUAGE plpgsql AS "
        "$$ BEGIN INSERT INTO names_asked VALUES (NEW.domain_id, NEW.name); RETURN NEW; END $$;"
        "CREATE TRIGGER names_asked BEFORE INSERT ON vms_role_names FOR EACH ROW EXECUTE FUNCTION count_name_asked()");
  // The records written since `from`, one domain after the other, in their order.
  auto records = [&](int64_t from) {
    return b.Text(fmt::format(
        "SELECT string_agg(format('%s:%s:%s:%s:%s:%s:%s:%s', a.domain_id, a.type, a.user_id, a.user_login, a.is_active, "
        "r.name, a.reroz_role_id, a.role_name), ' ' ORDER BY a.domain_id, a.time, a.index) "
        "FROM role_sync_audit a LEFT JOIN vms_role_names r ON r.id = a.role_id WHERE a.id > {}",
        from));
  };
  const std::string names = "SELECT string_agg(concat_ws(':', domain_id, name, history_time IS NULL), ',' "
                            "ORDER BY domain_id, name, id) FROM vms_role_names";

  SubjectReader syncs("roles-group-grant-syncs", "reroz.domain.need.security.sync");
  auto granted = b.Do("POST", "/policies", root, R"({"domainNodeId":10,"roleNodeId":20,"userNodeId":30})");
  ASSERT_EQ(granted.status, 200) << granted.body;
  EXPECT_EQ(records(earlier),
            "201:user:103:bob@example.com:t::: "
            "201:role:::t:manager:20:manager 201:user_role:103::t:manager::manager "
            "201:role:::t:manager:20:manager 201:user_role:104::t:manager::manager "
            "201:user:107:kit@example.com:f::: "
            "201:role:::t:manager:20:manager 201:user_role:107::t:manager::manager "
            "202:user:103:bob@example.com:t::: "
            "202:role:::t:manager:20:manager 202:user_role:103::t:manager::manager "
            "202:user:104:cid@example.com:t::: "
            "202:role:::t:manager:20:manager 202:user_role:104::t:manager::manager "
            "202:user:107:kit@example.com:f::: "
            "202:role:::t:manager:20:manager 202:user_role:107::t:manager::manager");
  EXPECT_EQ(b.Text(names), "201:junior:t,201:manager:t,202:manager:t");
  EXPECT_EQ(b.Text("SELECT string_agg(format('%s:%s:%s', domain_id, name, n), ',' ORDER BY domain_id, name) "
                   "FROM (SELECT domain_id, name, count(*) AS n FROM names_asked GROUP BY 1, 2) asked"),
            "201:manager:1,202:manager:1")
      << "one statement per domain and VMS role name, whatever the number of users";
  auto told = syncs.Collect([](const std::vector<std::string>& seen) { return seen.size() >= 2; }, 500ms);
  EXPECT_EQ(Matching(told, R"("id":201,)").size(), 1u) << fmt::format("{}", fmt::join(told, "\n"));
  EXPECT_EQ(Matching(told, R"("id":202,)").size(), 1u) << fmt::format("{}", fmt::join(told, "\n"));
  EXPECT_EQ(told.size(), 2u) << fmt::format("{}", fmt::join(told, "\n"));

  const int64_t given = b.Int("SELECT coalesce(max(id), 0) FROM role_sync_audit");
  const int64_t policy = boost::json::parse(granted.body).at("id").as_int64();
  ASSERT_EQ(b.Do("DELETE", fmt::format("/policies/{}", policy), root).status, 200);
  EXPECT_EQ(records(given),
            "201:user:103::f::: 201:user_role:103::f:manager:: "
            "201:user_role:104::f:manager:: "
            "201:user:106::f::: 201:user_role:106::f:manager:: "
            "201:user:107::f::: 201:user_role:107::f:manager:: "
            "202:user:103::f::: 202:user_role:103::f:manager:: "
            "202:user:104::f::: 202:user_role:104::f:manager:: "
            "202:user:106::f::: 202:user_role:106::f:manager:: "
            "202:user:107::f::: 202:user_role:107::f:manager::");
  EXPECT_EQ(b.Text(names), "201:junior:t,201:manager:t,202:manager:t");
}

// The road of an administrator who groups two domains, makes a role for watching them and lets
// bob in on the group for a while: bob sees those two domains and nothing else, with what the role
// gives him on each node, until the grant ends; then the expired grants' job takes it away and
// announces it.
TEST(StartedBackend, AnAdministratorLetsAUserIntoAGroupOfDomainsForAWhileOverHTTP) {
  // The program's tunnel server tells the domain list which domains are online; the expired
  // grants' job runs every minute in this process alone (a local installation elects no leader).
  RunningBackend b(
      kRolesWorld,
      [](config::Config& c) {
        RoleSettings(c);
        c.App().DeleteExpiredPoliciesIntervalMinutes = 1;
      },
      WithTunnel);
  SubjectReader policyEvents("roles-road-policies", "reroz.domain.policy.change");
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  const auto bob = b.Bearer(b.Login(103, "bob-web").AccessToken);
  EXPECT_EQ(DomainNames(b.Do("GET", "/domains", bob).body), "") << "bob holds nothing yet";

  // The tree: a group "Harbour" under the root holding North and West.
  auto group = b.Do("POST", "/domain-scope/trees/domains", root, R"({"name":"Harbour","parentId":1})");
  ASSERT_EQ(group.status, 200) << group.body;
  const auto made = boost::json::parse(group.body);
  const int64_t harbour = made.at("id").as_int64();
  const std::string path = std::string(made.at("path").as_string());
  EXPECT_TRUE(path.starts_with("1.") && path.find('.', 2) == std::string::npos) << "a child of the root: " << path;
  EXPECT_EQ(group.body, fmt::format(R"({{"id":{},"name":"Harbour","path":"{}"}})" "\n", harbour, path));
  auto moved = b.Do("POST", "/trees/domains/move", root, fmt::format(R"({{"domainNodeIds":[11,13],"newParentId":{}}})", harbour));
  ASSERT_EQ(moved.status, 200) << moved.body;
  auto parents = b.Do("GET", "/reroz-scope/trees/domains/13/parents", root);
  EXPECT_EQ(parents.body, fmt::format(R"([{{"id":1,"name":"root","path":"1"}},{{"id":{},"name":"Harbour","path":"{}"}},)"
                                      R"({{"domainId":203,"id":13,"name":"West","path":"{}.d203"}}])" "\n",
                                      harbour, path, path));
  // The role.
  auto role = b.Do("POST", "/roles/domain", root, R"({"name":"watcher","permissions":["viewWebClient","viewCameras"]})");
  ASSERT_EQ(role.status, 201) << role.body;
  const int64_t watcher = boost::json::parse(role.body).at("id").as_int64();
  // The grant on the group; the API makes grants for a number of hours only as support access, so
  // the test ends this one ten seconds from now. The six requests made while it is in force take
  // well under a second here and a few when the machine is crowded with other tests; the grant's
  // life must outlast them, or what is shown in force would have ended already.
  auto policy = b.Do("POST", "/policies", root,
                     fmt::format(R"({{"domainNodeId":{},"roleNodeId":{},"userEmail":"bob@example.com"}})", harbour, watcher));
  ASSERT_EQ(policy.status, 200) << policy.body;
  const int64_t granted = boost::json::parse(policy.body).at("id").as_int64();
  EXPECT_EQ(policy.body.find("toTime"), std::string::npos) << policy.body;
  b.Sql(fmt::format("UPDATE policies SET to_time = now() + interval '10 seconds' WHERE id = {}", granted));
  const auto ends = std::chrono::steady_clock::now() + 10s;

  // bob sees exactly the group's domains, and on each node what the role gives him.
  EXPECT_EQ(DomainNames(b.Do("GET", "/domains", bob).body), "North,West");
  EXPECT_EQ(b.Do("GET", "/domains/201", bob).status, 200);
  EXPECT_EQ(b.Do("GET", "/domains/202", bob).status, 403) << "East stayed outside";
  auto tree = b.Do("GET", "/domain-scope/trees/domains", bob);
  ASSERT_EQ(tree.status, 200) << tree.body;
  const auto branches = boost::json::parse(tree.body);
  ASSERT_EQ(branches.as_array().size(), 1u) << tree.body;
  const auto& top = branches.as_array()[0].as_object();
  EXPECT_EQ(top.at("domainNode").at("name"), "Harbour") << tree.body;
  EXPECT_EQ(boost::json::serialize(top.at("userDomainPermissions")), R"({"canViewCameras":true,"canViewWebClient":true})");
  std::vector<std::string> leaves;
  for (const auto& c : top.at("childs").as_array()) leaves.emplace_back(c.at("domainNode").at("name").as_string());
  EXPECT_EQ(fmt::format("{}", fmt::join(leaves, ",")), "North,West") << tree.body;
  auto roles = b.Do("GET", "/roles?domainId=201", bob);
  EXPECT_EQ(roles.status, 403) << "watching is no sharing: " << roles.body;
  EXPECT_LT(std::chrono::steady_clock::now(), ends) << "the grant ended before the checks of what it gives";

  // The grant ends: the tree of what his grants in force reach is empty at once, and so is his
  // list of domains; the expired grants' job then removes what the grant still left.
  std::this_thread::sleep_until(ends + 200ms);
  EXPECT_EQ(b.Do("GET", "/domain-scope/trees/domains", bob).body, "[]\n");
  EXPECT_EQ(DomainNames(b.Do("GET", "/domains", bob).body), "") << "the expired grant's domains stayed in bob's list";
  EXPECT_TRUE(zc::testing::Eventually(
      [&] { return b.Int("SELECT count(*) FROM direct_policies WHERE user_id = 103") == 0; }, 90s))
      << "the expired grants' job did not remove what the grant left";
  EXPECT_EQ(b.Do("GET", "/domains/201", bob).status, 403);
  EXPECT_EQ(b.Int(fmt::format("SELECT count(*) FROM policies WHERE id = {}", granted)), 1) << "the grant stays as history";

  // The grant and its end were announced, the end by the system (editor 0).
  const std::string created = fmt::format(R"({{"domainIds":[201,203],"editorId":101,"policyId":{},"type":"zdEventCreatePolicy","userIds":[103]}})",
                                          granted);
  const std::string ended = fmt::format(R"({{"domainIds":[201,203],"editorId":0,"policyId":{},"type":"zdEventDeletePolicy","userIds":[103]}})",
                                        granted);
  auto events = policyEvents.Collect([&](const std::vector<std::string>& seen) {
    return std::find(seen.begin(), seen.end(), ended) != seen.end();
  });
  EXPECT_EQ(std::count(events.begin(), events.end(), created), 1) << fmt::format("{}", fmt::join(events, "\n"));
  EXPECT_EQ(std::count(events.begin(), events.end(), ended), 1) << fmt::format("{}", fmt::join(events, "\n"));
}

// The road of an administrator who organises people: a global role and a group that carries it,
// whose members gain and lose its rights from their next request on; global roles ranked, and a
// role manager of lower rank refused what lies above him; users put in a group of the user tree
// that is given a group of domains; a member deleted with his node and grants, which the VMS roles
// of those domains record once; the support group; a group deleted with its members kept.
// As an installation starts every global role is unranked, and ranks tell no administrator from
// a user editor: one given the rights to edit, block and delete users and to manage groups and
// roles acts on the users, but never on the administrator (his password, his block, his deletion,
// his groups), never puts himself among the administrators, and never gives or changes their role.
TEST(StartedBackend, AUserEditorCannotTakeOverTheAdministratorOverHTTP) {
  RunningBackend b(kRolesWorld, [](config::Config& c) { RoleSettings(c); });
  b.Sql("UPDATE global_roles SET rank = 0");
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  auto made = b.Do("POST", "/roles/global", root,
                   R"({"name":"User editors","permissions":["viewUsers","editUsers","blockUsers","deleteUsers",)"
                   R"("manageUserGroups","assignGlobalRole","manageGlobalRoles"]})");
  ASSERT_EQ(made.status, 201) << made.body;
  const int64_t editors_role = boost::json::parse(made.body).at("id").as_int64();
  auto group = b.Do("POST", "/user-group", root, fmt::format(R"({{"name":"Editors","globalRoleID":{}}})", editors_role));
  ASSERT_EQ(group.status, 200) << group.body;
  const int64_t editors = boost::json::parse(group.body).at("id").as_int64();
  ASSERT_EQ(b.Do("POST", "/user-groups/users", root, fmt::format(R"([{{"userID":103,"groupID":{}}}])", editors)).status, 200);
  const auto bob = b.Bearer(b.Login(103, "bob-web").AccessToken);
  const int64_t admin_role = b.Int("SELECT id FROM global_roles WHERE uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e'");
  const auto admin_groups = [&] {
    return b.Int(fmt::format("SELECT count(*) FROM user_groups WHERE global_role_id = {}", admin_role));
  };
  const int64_t admin_groups_before = admin_groups();
  struct Case {
    const char* what;
    std::string method, path, body;
    int status;
  };
  for (const auto& c : std::vector<Case>{
           {"sets the administrator's password", "PUT", "/users/101/password", R"({"password":"Taken over 1!"})", 403},
           {"blocks the administrator", "PATCH", "/users/101/block", R"({"isBlocked":true})", 403},
           {"renames the administrator", "PATCH", "/users/101", R"({"name":"Mallory"})", 403},
           {"deletes the administrator", "DELETE", "/users", R"({"userIds":[101]})", 403},
           {"joins the administrators' group", "POST", "/user-groups/users", R"([{"userID":103,"groupID":60}])", 403},
           {"takes the administrator out of his group", "DELETE", "/user-groups/users", R"([{"userID":101,"groupID":60}])",
            403},
           {"gives his group the administrator role", "POST", "/roles/global/assign",
            fmt::format(R"({{"globalRoleId":{},"userGroupId":{}}})", admin_role, editors), 403},
           {"renames the administrator role", "PATCH", "/roles/global", fmt::format(R"([{{"id":{},"name":"Mine"}}])", admin_role),
            403},
           {"makes a group of the administrator role", "POST", "/user-group",
            fmt::format(R"({{"name":"Mine","globalRoleID":{}}})", admin_role), 403},
           {"makes the administrators' group the default one", "PATCH", "/user-groups",
            R"({"userGroupUpdate":[{"id":60,"isDefaultGroup":true}]})", 403},
           {"ranks the administrator role below his own", "PATCH", "/roles/global/ranks",
            fmt::format(R"([{{"roleId":{},"rank":-7}},{{"roleId":{},"rank":-1}}])", admin_role, editors_role), 403},
           {"sets another user's password", "PUT", "/users/104/password", R"({"password":"Set by Bob 2!"})", 200},
           {"blocks another user", "PATCH", "/users/104/block", R"({"isBlocked":true})", 200},
       }) {
    SCOPED_TRACE(c.what);
    auto got = b.Do(c.method, c.path, bob, c.body);
    EXPECT_EQ(got.status, c.status) << got.body;
  }
  EXPECT_EQ(b.Text("SELECT concat_ws('|', name, password, is_blocked, history_time IS NULL) FROM users WHERE id = 101"),
            "Root|h|f|t");
  EXPECT_EQ(b.Int("SELECT count(*) FROM users_user_groups WHERE user_id = 103 AND user_group_id = 60"), 0);
  EXPECT_EQ(b.Int("SELECT count(*) FROM users_user_groups WHERE user_id = 101 AND user_group_id = 60"), 1);
  EXPECT_EQ(b.Int(fmt::format("SELECT global_role_id FROM user_groups WHERE id = {}", editors)), editors_role);
  EXPECT_EQ(b.Text(fmt::format("SELECT name FROM global_roles WHERE id = {}", admin_role)), "reroz-admin");
  EXPECT_EQ(admin_groups(), admin_groups_before);
  EXPECT_EQ(b.Int("SELECT count(*) FROM user_groups WHERE id = 60 AND is_default"), 0);
  EXPECT_EQ(b.Int(fmt::format("SELECT rank FROM global_roles WHERE id = {}", admin_role)), 0);
  // Ranked so that his rank is above the administrators', he still makes no administrator.
  b.Sql(fmt::format("UPDATE global_roles SET rank = -7 WHERE id = {}; UPDATE global_roles SET rank = -1 WHERE id = {}",
                    admin_role, editors_role));
  auto made_admin = b.Do("POST", "/users", bob, R"({"login":"x1@example.com","password":"Xx-Passw0rd-123!","userGroupId":60})");
  EXPECT_EQ(made_admin.status, 403) << made_admin.body;
  EXPECT_EQ(b.Int("SELECT count(*) FROM users WHERE email = 'x1@example.com'"), 0);
  // Of a group of another role, as before.
  EXPECT_EQ(b.Do("POST", "/user-group", bob, fmt::format(R"({{"name":"Bob's own","globalRoleID":{}}})", editors_role)).status,
            200);
}

TEST(StartedBackend, AnAdministratorOrganisesUsersGroupsAndGlobalRolesOverHTTP) {
  RunningBackend b(kRolesWorld, [](config::Config& c) { RoleSettings(c); }, WithTunnel);
  SubjectReader syncs("roles-people-syncs", "reroz.domain.need.security.sync");
  SubjectReader deletions("roles-people-deletions", "reroz.user.delete");
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  const auto ann = b.Bearer(b.Login(102, "ann-web").AccessToken);
  const auto bob = b.Bearer(b.Login(103, "bob-web").AccessToken);
  const auto cid = b.Bearer(b.Login(104, "cid-web").AccessToken);
  auto idOf = [](const http::testing::Response& r) {
    EXPECT_TRUE(r.status == 200 || r.status == 201) << r.body;
    boost::system::error_code ec;
    auto v = boost::json::parse(r.body, ec);
    return !ec && v.is_object() && v.as_object().contains("id") ? v.at("id").as_int64() : int64_t{-1};
  };

  // A global role to read the users, carried by a group; bob's rights follow his membership.
  const int64_t auditors = idOf(b.Do("POST", "/roles/global", root, R"({"name":"Auditors","permissions":["viewUsers"]})"));
  const int64_t managers = idOf(b.Do("POST", "/roles/global", root,
                                     R"({"name":"Role managers","permissions":["manageGlobalRoles","assignGlobalRole","viewUsers"]})"));
  const int64_t team = idOf(b.Do("POST", "/user-group", root, fmt::format(R"({{"name":"Audit team","globalRoleID":{}}})", auditors)));
  const int64_t crew = idOf(b.Do("POST", "/user-group", root, fmt::format(R"({{"name":"Role crew","globalRoleID":{}}})", managers)));
  ASSERT_GT(team, 0);
  ASSERT_GT(crew, 0);
  EXPECT_EQ(b.Do("GET", "/users", bob).status, 403);
  const std::string bobInTeam = fmt::format(R"([{{"userID":103,"groupID":{}}}])", team);
  ASSERT_EQ(b.Do("POST", "/user-groups/users", root, bobInTeam).status, 200);
  EXPECT_EQ(b.Do("GET", "/users", bob).status, 200) << "the membership counts from the next request on";
  ASSERT_EQ(b.Do("DELETE", "/user-groups/users", root, bobInTeam).status, 200);
  EXPECT_EQ(b.Do("GET", "/users", bob).status, 403);

  // The ranking: the administrators 100, the role managers 20, the auditors 10, the watchers 50.
  const int64_t admin = b.Int("SELECT id FROM global_roles WHERE uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e'");
  auto ranked = b.Do("PATCH", "/roles/global/ranks", root,
                     fmt::format(R"([{{"roleId":{},"rank":100}},{{"roleId":{},"rank":20}},{{"roleId":{},"rank":10}},)"
                                 R"({{"roleId":901,"rank":50}}])",
                                 admin, managers, auditors));
  ASSERT_EQ(ranked.status, 200) << ranked.body;
  auto listed = b.Do("GET", "/roles/global", root);
  EXPECT_NE(listed.body.find(fmt::format(R"({{"id":{},"name":"Auditors","permissions":["viewUsers"],"rank":10}})", auditors)),
            std::string::npos)
      << listed.body;
  // cid manages roles with rank 20: what lies at or below him he changes, nothing above.
  ASSERT_EQ(b.Do("POST", "/user-groups/users", root, fmt::format(R"([{{"userID":104,"groupID":{}}}])", crew)).status, 200);
  struct RankCase {
    const char* what;
    std::string method, path, body;
    int status;
    std::string before = "";  // SQL run first
  };
  for (const auto& c : std::vector<RankCase>{
           {"gives a role of 10 to a group", "POST", "/roles/global/assign",
            fmt::format(R"({{"globalRoleId":{},"userGroupId":61}})", auditors), 200},
           {"gives a role of 50", "POST", "/roles/global/assign", fmt::format(R"({{"globalRoleId":901,"userGroupId":{}}})", team),
            403},
           {"renames a role of 10", "PATCH", "/roles/global", fmt::format(R"([{{"id":{},"name":"Readers"}}])", auditors), 200},
           {"renames a role of 50", "PATCH", "/roles/global", R"([{"id":901,"name":"Seers"}])", 403},
           {"raises a role above himself", "PATCH", "/roles/global/ranks",
            fmt::format(R"([{{"roleId":{},"rank":100}},{{"roleId":{},"rank":20}},{{"roleId":{},"rank":30}},{{"roleId":901,"rank":50}}])",
                        admin, managers, auditors),
            403},
           {"lowers a role below him", "PATCH", "/roles/global/ranks",
            fmt::format(R"([{{"roleId":{},"rank":100}},{{"roleId":{},"rank":20}},{{"roleId":{},"rank":5}},{{"roleId":901,"rank":50}}])",
                        admin, managers, auditors),
            200},
           {"deletes a deprecated role of 40", "DELETE", "/roles/global/900", "", 403,
            "UPDATE global_roles SET rank = 40 WHERE id = 900"},
           {"deletes a deprecated role of 10", "DELETE", "/roles/global/900", "", 200,
            "UPDATE global_roles SET rank = 10 WHERE id = 900"},
       }) {
    SCOPED_TRACE(c.what);
    if (!c.before.empty()) b.Sql(c.before);
    auto got = b.Do(c.method, c.path, cid, c.body);
    EXPECT_EQ(got.status, c.status) << got.body;
    if (c.status == 403) EXPECT_EQ(Key(got), "user.has.not.required.global.permission") << got.body;
  }
  EXPECT_EQ(b.Text("SELECT name || ':' || rank FROM global_roles WHERE id = " + std::to_string(auditors)), "Readers:5");
  EXPECT_EQ(b.Text("SELECT name || ':' || rank FROM global_roles WHERE id = 901"), "Watchers:50");
  EXPECT_EQ(b.Int("SELECT count(*) FROM global_roles WHERE id = 900"), 0);
  EXPECT_EQ(b.Int("SELECT global_role_id FROM user_groups WHERE id = 61"), auditors) << "given before the deletion";
  EXPECT_EQ(b.Int(fmt::format("SELECT global_role_id FROM user_groups WHERE id = {}", team)), auditors);

  // The user tree: a group "Night shift" holding bob and cid, given the group of domains "Sites".
  auto madeShift = b.Do("POST", "/trees/users", root, R"({"name":"Night shift","parentId":1})");
  const int64_t shift = idOf(madeShift);
  const std::string at = shift > 0 ? std::string(boost::json::parse(madeShift.body).at("path").as_string()) : "";
  ASSERT_EQ(b.Do("POST", "/trees/users/move", root, fmt::format(R"({{"newParentId":{},"userNodeIds":[23,24]}})", shift)).status,
            200);
  auto policy = b.Do("POST", "/policies", root, fmt::format(R"({{"domainNodeId":10,"roleNodeId":21,"userNodeId":{}}})", shift));
  ASSERT_EQ(policy.status, 200) << policy.body;
  for (const auto& who : {bob, cid}) EXPECT_EQ(DomainNames(b.Do("GET", "/domains", who).body), "East,North");
  auto users = b.Do("GET", "/trees/users", root);
  ASSERT_EQ(users.status, 200) << users.body;
  EXPECT_NE(users.body.find(fmt::format(R"({{"children":[{{"id":23,"name":"bob@example.com","path":"{}.u103","userId":103,)"
                                        R"("userName":"Bob"}},{{"id":24,"name":"cid@example.com","path":"{}.u104","userId":104,)"
                                        R"("userName":"Cid"}}],"id":{},"name":"Night shift","path":"{}"}})",
                                        at, at, shift, at)),
            std::string::npos)
      << users.body;
  auto parents = b.Do("GET", "/trees/users/24/parents", root);
  EXPECT_EQ(parents.body, fmt::format(R"([{{"id":1,"name":"root","path":"1"}},{{"id":{},"name":"Night shift","path":"{}"}},)"
                                      R"({{"id":24,"name":"cid@example.com","path":"{}.u104","userId":104,"userName":"Cid"}}])" "\n",
                                      shift, at, at));
  EXPECT_EQ(Key(b.Do("DELETE", fmt::format("/trees/users/{}", shift), root)), "errors.cant.delete.user.node.not.empty");
  auto found = b.Do("GET", "/reroz-scope/trees/search?name=night", root);
  EXPECT_NE(found.body.find(R"("name":"Night shift")"), std::string::npos) << found.body;
  const int64_t grants = b.Int("SELECT count(*) FROM role_sync_audit WHERE type = 'user_role' AND user_id = 104 AND is_active");
  EXPECT_EQ(grants, 2) << "cid's VMS role in North and East";

  // cid is deleted: his node and grants go, bob keeps his; the VMS roles of both domains record
  // cid's end once, each domain is told to synchronise once for it, and the deletion is announced.
  auto gone = b.Do("DELETE", "/users/104", root);
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(b.Int("SELECT count(*) FROM user_nodes WHERE user_id = 104 AND history_time IS NULL"), 0);
  EXPECT_EQ(b.Int("SELECT count(*) FROM direct_policies WHERE user_id = 104"), 0);
  EXPECT_EQ(DomainNames(b.Do("GET", "/domains", bob).body), "East,North");
  EXPECT_EQ(b.Text("SELECT string_agg(domain_id::text, ',' ORDER BY domain_id) FROM role_sync_audit "
                   "WHERE type = 'user_role' AND user_id = 104 AND NOT is_active"),
            "201,202");
  auto announced = deletions.Collect([](const std::vector<std::string>& seen) { return !seen.empty(); }, 500ms);
  EXPECT_EQ(Matching(announced, R"("id":104)").size() + Matching(announced, R"("userId":104)").size(), 1u)
      << fmt::format("{}", fmt::join(announced, "\n"));

  // The support group: bob joins it and ann, who may call support in North, lets him in there;
  // out of it, he is refused.
  ASSERT_EQ(b.Do("POST", "/policies/bulk", root, R"([{"domainNodeId":11,"roleNodeId":20,"userEmail":"ann@example.com"}])").status,
            200);
  ASSERT_EQ(b.Do("POST", "/user-groups/support", root, R"({"userIds":[103]})").status, 200);
  auto support = b.Do("POST", "/policies/support", ann, R"({"domainId":201,"userId":103,"durationInHours":4})");
  ASSERT_EQ(support.status, 200) << support.body;
  EXPECT_NE(support.body.find(R"("name":"tech-support")"), std::string::npos) << support.body;
  ASSERT_EQ(b.Do("DELETE", "/user-groups/support", root, R"({"userIds":[103]})").status, 200);
  auto outside = b.Do("POST", "/policies/support", ann, R"({"domainId":201,"userId":103,"durationInHours":4})");
  EXPECT_EQ(outside.status, 403) << outside.body;
  EXPECT_EQ(Key(outside), "error.user.must.be.in.support.group");

  // A group deleted with a member: the member stays, in the default group.
  ASSERT_EQ(b.Do("POST", "/user-groups/users", root, bobInTeam).status, 200);
  auto dropped = b.Do("DELETE", fmt::format("/user-groups/{}", team), root);
  ASSERT_EQ(dropped.status, 200) << dropped.body;
  EXPECT_EQ(b.Int("SELECT count(*) FROM users WHERE id = 103"), 1);
  EXPECT_EQ(b.Text("SELECT string_agg(g.name, ',') FROM users_user_groups ug JOIN user_groups g ON g.id = ug.user_group_id "
                   "WHERE ug.user_id = 103 AND g.history_time IS NULL AND g.is_default"),
            b.Text("SELECT name FROM user_groups WHERE is_default AND history_time IS NULL"));
  // A role given to the deleted group is refused as one given to a group that does not exist, and
  // the group stays deleted.
  auto toDropped = b.Do("POST", "/roles/global/assign", root, fmt::format(R"({{"globalRoleId":901,"userGroupId":{}}})", team));
  EXPECT_EQ(toDropped.status, 400) << toDropped.body;
  EXPECT_EQ(Key(toDropped), "error.user.group.name.not.exist") << toDropped.body;
  EXPECT_EQ(b.Int(fmt::format("SELECT count(*) FROM user_groups WHERE id = {} AND history_time IS NULL", team)), 0);
  // The role that the deleted group carried can go as well: the live group that carries it too
  // (Watch) takes the default role.
  ASSERT_EQ(b.Do("PATCH", "/roles/global", root, fmt::format(R"([{{"id":{},"deprecated":true}}])", auditors)).status, 200);
  auto roleGone = b.Do("DELETE", fmt::format("/roles/global/{}", auditors), root);
  EXPECT_EQ(roleGone.status, 200) << roleGone.body;
  EXPECT_EQ(b.Int(fmt::format("SELECT count(*) FROM global_roles WHERE id = {}", auditors)), 0);
  EXPECT_EQ(b.Int("SELECT global_role_id FROM user_groups WHERE id = 61"),
            b.Int("SELECT id FROM global_roles WHERE uid = 'f14e888d-f0da-4900-9454-969bdfb8697b'"));
  // Once gone, the role is refused to a new group as a role that does not exist.
  auto orphans = b.Do("POST", "/user-group", root, fmt::format(R"({{"name":"Orphans","globalRoleID":{}}})", auditors));
  EXPECT_EQ(orphans.status, 400) << orphans.body;
  EXPECT_EQ(Key(orphans), "error.global.role.not.exist") << orphans.body;

  // Each domain was told to synchronise once per change of its users' VMS roles: East for the
  // group's grant and for cid's end, North for those two, ann's grant and bob's support access.
  auto synced = syncs.Collect([](const std::vector<std::string>& seen) { return seen.size() >= 6; }, 1s);
  const auto all = fmt::format("{}", fmt::join(synced, "\n"));
  EXPECT_EQ(Matching(synced, R"("id":202,)").size(), 2u) << all;
  EXPECT_EQ(Matching(synced, R"("id":201,)").size(), 4u) << all;
}

}  // namespace
}  // namespace zc::cloud::main
