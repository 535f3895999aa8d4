// The synchronisation service as the older container builds it, against the real tunnel server:
// stand-in agents connect to it over our multiplexer, and behind each stands a stand-in of one
// VMS node (the VMS cannot run here) that records what reaches it. The records live in a
// database of the test's own; the queue reactions run on a nats-server of the process's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "cloud/model/rolesync.h"
#include "cloud/service/container/container.h"
#include "cloud/service/synchronization/service.h"
#include "cloud/services/domainsync/audit_writer.h"
#include "cloud/services/user/service.h"
#include "cloud/services/user/slapd_source.h"
#include "cloud/store/postgres/ldap_store.h"
#include "cloud/util/timeutil.h"
#include "cloud/zarnexrp/tunnel_fixture.h"
#include "common/pg/secrets.h"
#include "common/pg/statement.h"
#include "common/unavailable.h"
#include "support/http_server.h"
#include "support/system.h"
#include "../container/container_world.h"

namespace zc::service::synchronization {
namespace {

using namespace std::chrono_literals;
namespace zt = zc::zrp::testing;

// One VMS node behind its agent: records each call as "METHOD <path after /cc>" with its body and
// answers with the status set.
class StandInNode {
 public:
  StandInNode() : server_(http::Threaded([this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); })) {}
  int Port() const { return server_.port(); }
  std::atomic<int> status{200};
  std::atomic<int> delay_ms{0};
  // While set, a call is recorded and then left unanswered: a site that stalls.
  std::atomic<bool> held{false};

  struct Call {
    std::string what, body, conn_key;
  };
  std::vector<Call> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  std::vector<std::string> Whats() {
    std::vector<std::string> out;
    for (const auto& c : Calls()) out.push_back(c.what);
    return out;
  }

 private:
  void Serve(http::ResponseWriter& w, http::Request& r) {
    std::string path = r.path;
    if (auto at = path.find("/cc/"); at != std::string::npos) path = path.substr(at + 3);
    if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms.load()));
    {
      std::lock_guard lk(mu_);
      calls_.push_back({r.method + " " + path, r.body, std::string(r.header.Get("X-RerozClient-ConnKey"))});
    }
    while (held) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    w.WriteHeader(status.load());
  }
  std::mutex mu_;
  std::vector<Call> calls_;
  ::zc::testing::LoopbackServer server_;
};

// Lets a stalled node answer when it goes, so that a case that ends early does not wait for it.
struct Released {
  StandInNode& node;
  ~Released() { node.held = false; }
};

struct World {
  zc::testing::TempDatabase db;
  zt::StandInBackend backend;
  int internal_port = zc::testing::FreeLoopbackPort();
  std::unique_ptr<zt::Tunnel> tunnel;
  std::map<std::string, std::unique_ptr<StandInNode>> nodes;
  std::vector<std::unique_ptr<zt::FakeAgent>> agents;
  std::shared_ptr<ServicesContext> sc;

  // The container holds the user service: the users' directory data are read, as in the program.
  World() {
    tunnel = std::make_unique<zt::Tunnel>(backend.Addr(), zrp::server::NewConnStore(nullptr), nullptr,
                                          log::Level::Error, internal_port);
    InitOptions o;
    o.open_store = testing::Open;
    o.migrate_roles = [](model::DBContext&) { return Error(); };
    // A local installation asks the tunnel server at its fixed address for the connections.
    auto cfg = testing::BaseConfig(db);
    cfg.App().AppType = "local";
    cfg.App().ZRPServerAddr = "127.0.0.1:" + std::to_string(internal_port);
    o.build_identity = [cfg](ServicesContext& s) -> Error {
      auto users = services::user::Service::New(
          {.Cfg = cfg,
           .Logger = std::make_shared<log::Logger>(s.LogMap().BackendLogs()),
           .Store = std::make_shared<store::UserServicePQStore>(store::UserPQStore(*s.Store()),
                                                                store::LdapPQStore(*s.Store()))});
      if (!users) return users.error();
      s.SetIdentityServices(nullptr, *users, nullptr);
      return Error();
    };
    auto built = InitServices(cfg, testing::Logs(), std::move(o));
    EXPECT_TRUE(built) << built.error().Message();
    if (!built) return;
    sc = built->first;
    // The users the records name.
    Exec("INSERT INTO users (id, name, surname, password, email, zn_password, locale, create_time) VALUES "
         "(7, 'Ann', 'A', 'h', 'ann@example.com', '', 'en', now()), (8, 'Bob', 'B', 'h', 'bob@example.com', '', 'en', now())");
  }

  Service& Sync() { return *sc->Synchronizations(); }

  void Exec(const std::string& sql) {
    Error err = sc->Store()->GetRunnerDB().ExecScript(sql);
    ASSERT_FALSE(err) << err.Message();
  }
  int64_t Count(const std::string& sql) {
    auto n = sc->Store()->GetRunnerDB().Get<int64_t>(pg::Statement::Dynamic(sql));
    EXPECT_TRUE(n) << n.error().Message();
    return n ? *n : -1;
  }
  void Domain(int64_t id, const std::string& type = "vms/on-site") {
    Exec(fmt::format("INSERT INTO domain (id, create_time, name, mm_size, is_service, type) VALUES "
                     "({}, now(), 'domain {}', 0, false, '{}')",
                     id, id, type));
  }
  // A VMS node of the domain online: its agent connected to the tunnel server.
  StandInNode& Connect(int64_t domain, const std::string& node) {
    auto& n = nodes[node];
    n = std::make_unique<StandInNode>();
    const std::string id = std::to_string(domain);
    agents.push_back(std::make_unique<zt::FakeAgent>(
        tunnel->AgentPort(),
        zt::FakeAgentOptions{.domain_info = zt::DomainInfoJSON(id, "good-" + id, node), .site_port = n->Port()}));
    EXPECT_TRUE(agents.back()->WaitMessage("Agent connected with key " + id + "_"));
    return *n;
  }
  void Pending(model::RoleSyncAudits audits) {
    auto ctx = sc->CreateContext();
    Error err = sc->Store()->InsertAudits(*ctx, audits);
    ASSERT_FALSE(err) << err.Message();
  }
  int64_t PendingCount(int64_t domain) {
    return Count(fmt::format("SELECT count(*) FROM role_sync_audit WHERE domain_id = {} AND NOT is_applied", domain));
  }
  // The role node of the built-in scheme that carries the VMS role "admin" (unrestricted access).
  int64_t AdminNode() { return Count("SELECT min(id) FROM role_nodes WHERE vms_role_name = 'admin' AND history_time IS NULL"); }
};

// The time of a change, h hours into a fixed day.
Time At(int h) { return *Time::FromUnix(1'700'000'000 + h * 3600); }

model::Domain D(int64_t id) {
  model::Domain d;
  d.ID = id;
  return d;
}

// The VMS password as the user record keeps it: sealed with the sensitive-data key.
std::string Sealed(const std::string& plain) {
  return *pg::SecretBox::New(std::string(64, 'a'))->Seal(plain);
}

// A user given a VMS role in domain 101: his record, the role's and the link's.
model::RoleSyncAudits Grant(int64_t user, const std::string& login, const std::string& password, int64_t role,
                            const std::string& name, int64_t node, Time t = At(1)) {
  model::RoleSyncAudits a;
  model::User u;
  u.ID = user;
  u.Email = login;
  u.ZNPassword = Sealed(password);
  u.ZNPasswordHash = "hash:" + password;
  a.AddActiveUserAudit(t, 101, u);
  model::domainroles::VMSRoleName r;
  r.ID = role;
  r.Name = name;
  a.AddActiveRoleAudit(t, 101, node, r);
  a.AddActiveUserRoleAudit(t, 101, user, r);
  return a;
}

boost::json::object Body(const StandInNode::Call& c) {
  auto v = boost::json::parse(c.body.empty() ? "{}" : c.body);
  return v.as_object();
}

TEST(SecuritySync, PendingRecordsReachTheVMSOnceAndAreMarkedApplied) {
  World w;
  ASSERT_TRUE(w.sc);
  w.Domain(101);
  auto& node = w.Connect(101, "node-1");
  const int64_t admin = w.AdminNode();
  ASSERT_GT(admin, 0);
  // A user given the admin role, whose password then changed before anything was pushed.
  auto first = Grant(7, "ann@example.com", "old-secret", 55, "admin", admin);
  w.Pending(first);
  model::RoleSyncAudits changed;
  model::User u;
  u.ID = 7;
  u.Email = "ann@example.com";
  u.ZNPassword = Sealed("new-secret");
  u.ZNPasswordHash = "hash:new-secret";
  changed.AddActiveUserAudit(At(2), 101, u);
  w.Pending(changed);
  ASSERT_EQ(w.PendingCount(101), 4);

  auto ctx = w.sc->CreateContext();
  Error err = w.Sync().SynchronizeSecurityWithDomain(*ctx, D(101));
  ASSERT_FALSE(err) << err.Message();
  auto calls = node.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].what, "POST /domain/security");
  EXPECT_FALSE(calls[0].conn_key.empty());
  auto body = Body(calls[0]);
  ASSERT_EQ(body["Users"].as_array().size(), 1u);
  auto user = body["Users"].as_array()[0].as_object();
  EXPECT_EQ(user["id"].as_int64(), 7);
  EXPECT_EQ(user["login"].as_string(), "ann@example.com");
  EXPECT_EQ(user["email"].as_string(), "ann@example.com");
  EXPECT_EQ(user["password"].as_string(), "new-secret");  // the newest record of the user, readable
  EXPECT_EQ(user["znPasswordHash"].as_string(), "hash:new-secret");
  EXPECT_TRUE(user["isActive"].as_bool());
  EXPECT_FALSE(user.contains("userLdapInfo"));
  ASSERT_EQ(body["Roles"].as_array().size(), 1u);
  auto role = body["Roles"].as_array()[0].as_object();
  EXPECT_EQ(role["id"].as_int64(), 55);
  EXPECT_EQ(role["name"].as_string(), "admin");
  EXPECT_FALSE(role.contains("rerozRoleID"));  // the cloud role stays in the cloud
  ASSERT_TRUE(role.contains("vmsPermissions")) << calls[0].body;
  EXPECT_EQ(role["vmsPermissions"].as_object()["UnrestrictedAccess"].as_string(), "UNRESTRICTED_ACCESS_YES");
  ASSERT_EQ(body["UserRoles"].as_array().size(), 1u);
  auto link = body["UserRoles"].as_array()[0].as_object();
  EXPECT_EQ(link["UserID"].as_int64(), 7);
  EXPECT_EQ(link["RoleID"].as_int64(), 55);
  EXPECT_FALSE(body.contains("UserRolesDeleted"));
  EXPECT_FALSE(body.contains("LdapSources"));
  EXPECT_EQ(w.PendingCount(101), 0);

  // Nothing pending: the empty change set goes all the same, and nothing more is marked.
  ASSERT_FALSE(w.Sync().SynchronizeSecurityWithDomain(*ctx, D(101)));
  calls = node.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(Body(calls[1]).empty()) << calls[1].body;
  EXPECT_EQ(w.Count("SELECT count(*) FROM role_sync_audit WHERE domain_id = 101 AND is_applied"), 4);

  // The diff over every record folds applied and pending ones alike.
  auto all = w.Sync().GetDiffFromAllAudits(*ctx, D(101));
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(all->IDs.size(), 4u);
  ASSERT_EQ(all->Sync.Diffs.Roles.size(), 1u);
  ASSERT_TRUE(all->Sync.Diffs.Roles[0].VMSPermissions);
  EXPECT_FALSE(all->Sync.Diffs.LdapSources);
}

// The inactivity job blocks a user whose role the VMS already holds: the domain he reaches is
// left to be announced, and its next push switches his account off there with his login and
// password, his role kept, as an administrator's block does. A user who was active of late, or
// never, is left alone.
TEST(SecuritySync, TheInactivityJobSwitchesTheBlockedAccountOffAtTheVMS) {
  World w;
  ASSERT_TRUE(w.sc);
  w.Domain(101);
  auto& node = w.Connect(101, "node-1");
  const int64_t admin = w.AdminNode();
  ASSERT_GT(admin, 0);
  w.Exec(fmt::format(
      "UPDATE users SET zn_password = '{}', zn_password_hash = 'hash:pw' WHERE id = 7;"
      "INSERT INTO user_nodes (path, name, user_id) VALUES ('1.u7', 'ann', 7), ('1.u8', 'bob', 8);"
      "INSERT INTO domain_nodes (path, name, domain_id, is_hidden) VALUES ('1.d101', 'domain 101', 101, false);"
      "INSERT INTO policies (tree_users_id, tree_domains_id, tree_roles_id, from_time, user_node_path, "
      "domain_node_path) SELECT u.id, d.id, {}, now() - interval '1 day', u.path, d.path FROM user_nodes u, "
      "domain_nodes d WHERE u.user_id IN (7, 8) AND d.domain_id = 101",
      Sealed("pw"), admin));
  w.Pending(Grant(7, "ann@example.com", "pw", 55, "admin", admin));
  auto ctx = w.sc->CreateContext();
  ASSERT_FALSE(w.Sync().SynchronizeSecurityWithDomain(*ctx, D(101)));
  ASSERT_EQ(w.PendingCount(101), 0);

  auto cfg = testing::BaseConfig(w.db);
  cfg.Auth().BlockInActiveUser = true;
  cfg.Auth().BlockInActiveUserAfterDays = 90;
  auto users = services::user::Service::New(
      {.Cfg = cfg,
       .Logger = std::make_shared<log::Logger>(w.sc->LogMap().BackendLogs()),
       .Store = std::make_shared<store::UserServicePQStore>(store::UserPQStore(*w.sc->Store()),
                                                            store::LdapPQStore(*w.sc->Store()))});
  ASSERT_TRUE(users) << users.error().Message();
  w.Exec("UPDATE users SET last_activity_time = now() - interval '91 days' WHERE id = 7;"
         "UPDATE users SET last_activity_time = now() - interval '89 days' WHERE id = 8");
  auto job = w.sc->CreateContext();
  Error err = (*users)->BlockInactiveUsersIfNeeded(*job);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(w.Count("SELECT count(*) FROM users WHERE is_blocked AND id IN (7, 8)"), 1);
  const auto* announce = services::domainsync::SyncDomains(*job);
  ASSERT_TRUE(announce);
  EXPECT_EQ(*announce, std::vector<int64_t>{101});
  EXPECT_EQ(w.PendingCount(101), 1);

  ASSERT_FALSE(w.Sync().SynchronizeSecurityWithDomain(*ctx, D(101)));
  auto calls = node.Calls();
  ASSERT_EQ(calls.size(), 2u);
  auto body = Body(calls[1]);
  ASSERT_EQ(body["Users"].as_array().size(), 1u) << calls[1].body;
  auto user = body["Users"].as_array()[0].as_object();
  EXPECT_EQ(user["id"].as_int64(), 7);
  EXPECT_FALSE(user["isActive"].as_bool());
  EXPECT_EQ(user["login"].as_string(), "ann@example.com");
  EXPECT_EQ(user["password"].as_string(), "pw");
  EXPECT_FALSE(body.contains("UserRolesDeleted")) << calls[1].body;
  EXPECT_EQ(w.PendingCount(101), 0);
}

TEST(SecuritySync, AFailedPushLeavesTheRecordsPendingForTheNextOne) {
  World w;
  ASSERT_TRUE(w.sc);
  w.Domain(101);
  w.Domain(102);
  w.Pending(Grant(7, "ann@example.com", "pw", 55, "operator", 0));
  auto ctx = w.sc->CreateContext();
  // No connection of the domain.
  Error err = w.Sync().SynchronizeSecurityWithDomain(*ctx, D(101));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("failed get any domain connection: ")) << err.Message();
  EXPECT_EQ(w.PendingCount(101), 3);
  // The VMS refuses.
  auto& node = w.Connect(101, "node-1");
  node.status = 500;
  err = w.Sync().SynchronizeSecurityWithDomain(*ctx, D(101));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("failed apply domain sercurity config by HTTP: "), std::string::npos) << err.Message();
  EXPECT_EQ(w.PendingCount(101), 3);
  // Records written meanwhile travel with the next push.
  model::RoleSyncAudits removed;
  removed.AddInactiveUserAudit(At(3), 101, 8);
  w.Pending(removed);
  node.status = 200;
  ASSERT_FALSE(w.Sync().SynchronizeSecurityWithDomain(*ctx, D(101)));
  auto calls = node.Calls();
  ASSERT_EQ(calls.size(), 2u);
  auto body = Body(calls[1]);
  ASSERT_EQ(body["Users"].as_array().size(), 2u) << calls[1].body;
  EXPECT_FALSE(body["Users"].as_array()[1].as_object()["isActive"].as_bool());
  EXPECT_FALSE(body["Roles"].as_array()[0].as_object().contains("vmsPermissions"));  // no cloud role behind it
  EXPECT_EQ(w.PendingCount(101), 0);
}

// A push that reached the VMS but was taken as failed leaves its records pending: the answer lost
// on the way back (the stand-in takes the change set and answers 502), or the marking refused by
// a database that went away meanwhile. When the user's role is then withdrawn and he is removed
// before the next push, the VMS, which may hold both, is told to drop them: the withdrawal does
// not cancel the grant out.
TEST(SecuritySync, AWithdrawalAfterAPushTakenAsFailedReachesTheVMS) {
  struct Case {
    const char* name;
    int status;          // what the stand-in answers to the first push, having taken it
    bool refuseMarking;  // the marking as applied fails
  };
  for (const Case& c : {Case{"the answer lost", 502, false}, Case{"the marking refused", 200, true}}) {
    SCOPED_TRACE(c.name);
    World w;
    ASSERT_TRUE(w.sc);
    w.Domain(101);
    auto& node = w.Connect(101, "node-1");
    w.Pending(Grant(7, "ann@example.com", "pw", 55, "operator", 0));
    node.status = c.status;
    if (c.refuseMarking) {
      w.Exec("CREATE FUNCTION refuse_marking() RETURNS trigger LANGUAGE plpgsql AS "
             "$$ BEGIN RAISE EXCEPTION 'the database went away'; END $$;"
             "CREATE TRIGGER refuse_marking BEFORE UPDATE OF is_applied ON role_sync_audit "
             "FOR EACH ROW EXECUTE FUNCTION refuse_marking()");
    }
    auto ctx = w.sc->CreateContext();
    ASSERT_TRUE(w.Sync().SynchronizeSecurityWithDomain(*ctx, D(101)));
    auto calls = node.Calls();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(Body(calls[0])["UserRoles"].as_array().size(), 1u) << calls[0].body;  // the VMS took the grant
    EXPECT_EQ(w.PendingCount(101), 3);

    if (c.refuseMarking) w.Exec("DROP TRIGGER refuse_marking ON role_sync_audit");
    node.status = 200;
    model::RoleSyncAudits withdrawn;
    model::domainroles::VMSRoleName role;
    role.ID = 55;
    role.Name = "operator";
    withdrawn.AddInactiveUserRoleAudit(At(2), 101, 7, role);
    withdrawn.AddInactiveUserAudit(At(2), 101, 7);
    w.Pending(withdrawn);
    Error err = w.Sync().SynchronizeSecurityWithDomain(*ctx, D(101));
    ASSERT_FALSE(err) << err.Message();
    calls = node.Calls();
    ASSERT_EQ(calls.size(), 2u);
    auto body = Body(calls[1]);
    ASSERT_TRUE(body.contains("Users")) << calls[1].body;
    ASSERT_EQ(body["Users"].as_array().size(), 1u) << calls[1].body;
    EXPECT_EQ(body["Users"].as_array()[0].as_object()["id"].as_int64(), 7);
    EXPECT_FALSE(body["Users"].as_array()[0].as_object()["isActive"].as_bool()) << calls[1].body;
    ASSERT_TRUE(body.contains("UserRolesDeleted")) << calls[1].body;
    ASSERT_EQ(body["UserRolesDeleted"].as_array().size(), 1u) << calls[1].body;
    EXPECT_EQ(body["UserRolesDeleted"].as_array()[0].as_object()["UserID"].as_int64(), 7);
    EXPECT_EQ(body["UserRolesDeleted"].as_array()[0].as_object()["RoleID"].as_int64(), 55);
    EXPECT_FALSE(body.contains("UserRoles")) << calls[1].body;
    EXPECT_EQ(w.PendingCount(101), 0);
  }
}

// A push's body in one line: users "id:on|off", links added and removed "user-role".
std::string Told(const boost::json::object& body) {
  std::string out = "users";
  auto list = [&](const char* key) -> boost::json::array {
    const auto* v = body.if_contains(key);
    return v && v->is_array() ? v->as_array() : boost::json::array{};
  };
  for (const auto& u : list("Users")) {
    out += fmt::format(" {}:{}", u.at("id").as_int64(), u.at("isActive").as_bool() ? "on" : "off");
  }
  for (const auto* key : {"UserRoles", "UserRolesDeleted"}) {
    out += std::string(" | ") + key;
    for (const auto& l : list(key)) {
      const auto* role = l.as_object().if_contains("RoleID");
      out += fmt::format(" {}-{}", l.at("UserID").as_int64(), role ? role->as_int64() : 0);
    }
  }
  return out;
}

// What the VMS is told of a user and of his links agrees. A user it never heard of, added and
// removed again before a push, comes to nothing, his links with him, even when his removal carried
// no withdrawal of a link (its VMS role name dropped meanwhile, as a VMS's report of its roles
// does). A user it holds from an earlier push, whose account changed and who was then removed, is
// removed there with his links: his newer records do not cancel out as a new user's would.
TEST(SecuritySync, WhatTheVMSIsToldOfAUserAndOfHisLinksAgrees) {
  model::domainroles::VMSRoleName operatorRole;
  operatorRole.ID = 55;
  operatorRole.Name = "operator";
  model::User changedAnn;
  changedAnn.ID = 7;
  changedAnn.Email = "ann@example.com";
  changedAnn.ZNPassword = Sealed("new-pw");
  struct Row {
    const char* name;
    bool pushedFirst;  // the grant reached the VMS in a push of its own
    std::function<void(model::RoleSyncAudits&)> then;
    std::string want;
  } rows[] = {
      {"never told, removed without his link's withdrawal", false,
       [&](model::RoleSyncAudits& a) { a.AddInactiveUserAudit(At(2), 101, 7); },
       "users | UserRoles | UserRolesDeleted"},
      {"never told, removed with his link's withdrawal", false,
       [&](model::RoleSyncAudits& a) {
         a.AddInactiveUserAudit(At(2), 101, 7);
         a.AddInactiveUserRoleAudit(At(2), 101, 7, operatorRole);
       },
       "users | UserRoles | UserRolesDeleted"},
      {"held by the VMS, changed, then removed", true,
       [&](model::RoleSyncAudits& a) {
         a.AddActiveUserAudit(At(2), 101, changedAnn);
         a.AddInactiveUserAudit(At(3), 101, 7);
         a.AddInactiveUserRoleAudit(At(3), 101, 7, operatorRole);
       },
       "users 7:off | UserRoles | UserRolesDeleted 7-55"},
      {"held by the VMS, removed, added again and changed", true,
       [&](model::RoleSyncAudits& a) {
         a.AddInactiveUserAudit(At(2), 101, 7);
         a.AddInactiveUserRoleAudit(At(2), 101, 7, operatorRole);
         a.AddActiveUserAudit(At(3), 101, changedAnn);
         a.AddActiveUserRoleAudit(At(3), 101, 7, operatorRole);
         a.AddActiveUserAudit(At(4), 101, changedAnn);
       },
       "users 7:on | UserRoles | UserRolesDeleted"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    ASSERT_TRUE(w.sc);
    w.Domain(101);
    auto& node = w.Connect(101, "node-1");
    auto ctx = w.sc->CreateContext();
    w.Pending(Grant(7, "ann@example.com", "pw", 55, "operator", 0));
    if (row.pushedFirst) ASSERT_FALSE(w.Sync().SynchronizeSecurityWithDomain(*ctx, D(101)));
    model::RoleSyncAudits then;
    row.then(then);
    w.Pending(then);
    ASSERT_FALSE(w.Sync().SynchronizeSecurityWithDomain(*ctx, D(101)));
    auto calls = node.Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(Told(Body(calls.back())), row.want) << calls.back().body;
    EXPECT_EQ(w.PendingCount(101), 0);
  }
}

// A grant withdrawn before any push went out never reached the VMS: the two records cancel out,
// and the VMS is told nothing of the link. A push that found no connection sent nothing either.
TEST(SecuritySync, AGrantWithdrawnBeforeAnythingWentOutIsNotTold) {
  World w;
  ASSERT_TRUE(w.sc);
  w.Domain(101);
  w.Pending(Grant(7, "ann@example.com", "pw", 55, "operator", 0));
  auto ctx = w.sc->CreateContext();
  ASSERT_TRUE(w.Sync().SynchronizeSecurityWithDomain(*ctx, D(101)));  // no connection yet
  EXPECT_EQ(w.Count("SELECT count(*) FROM role_sync_audit WHERE is_sent"), 0);
  model::RoleSyncAudits withdrawn;
  model::domainroles::VMSRoleName role;
  role.ID = 55;
  role.Name = "operator";
  withdrawn.AddInactiveUserRoleAudit(At(2), 101, 7, role);
  w.Pending(withdrawn);
  auto& node = w.Connect(101, "node-1");
  ASSERT_FALSE(w.Sync().SynchronizeSecurityWithDomain(*ctx, D(101)));
  auto calls = node.Calls();
  ASSERT_EQ(calls.size(), 1u);
  auto body = Body(calls[0]);
  EXPECT_FALSE(body.contains("UserRoles")) << calls[0].body;
  EXPECT_FALSE(body.contains("UserRolesDeleted")) << calls[0].body;
  EXPECT_EQ(w.Count("SELECT count(*) FROM role_sync_audit WHERE is_sent AND is_applied"), 4);
}

// Users of a directory source go with their directory data: the DN as stored, or found on the
// directory by login (the test slapd); their source once, with the readable administrator password
// the VMS binds with and the id the domain's VMS gave it. A user whose record is gone goes without.
TEST(SecuritySync, DirectoryUsersGoWithTheirSourceAndDN) {
  World w;
  ASSERT_TRUE(w.sc);
  w.Domain(101);
  auto& node = w.Connect(101, "node-1");
  auto source = services::user::testing::SlapdSource();
  source.SourceName = "corp";
  ASSERT_FALSE(source.EncryptAdminPass(std::string(64, 'a')));
  auto ctx = w.sc->CreateContext();
  ASSERT_FALSE(store::LdapPQStore(*w.sc->Store()).InsertLdapSource(*ctx, source));
  ASSERT_GT(source.ID, 0);
  w.Exec(fmt::format("INSERT INTO ldap_sources_domain_vms_uid (source_id, domain_id, vms_uid) VALUES ({0}, 101, 'vms-77');"
                     "INSERT INTO users (id, name, surname, password, email, zn_password, locale, create_time, ldap_login, "
                     "ldap_source_id, ldap_dn) VALUES "
                     "(9, 'Alice', 'A', 'h', 'alice@example.com', '', 'en', now(), 'alice', {0}, NULL), "
                     "(10, 'Carl', 'C', 'h', 'carl@example.com', '', 'en', now(), 'carl', {0}, 'uid=carl,ou=staff,dc=example,dc=test'), "
                     "(11, 'Gone', 'G', 'h', 'gone@example.com', '', 'en', now(), 'gone', {0}, NULL);"
                     "UPDATE users SET history_time = now() WHERE id = 11",
                     source.ID));
  model::RoleSyncAudits audits;
  for (int64_t id : {7, 9, 10, 11}) {
    model::User u;
    u.ID = id;
    u.Email = fmt::format("user{}@example.com", id);
    audits.AddActiveUserAudit(At(1), 101, u);
  }
  w.Pending(audits);

  Error err = w.Sync().SynchronizeSecurityWithDomain(*ctx, D(101));
  ASSERT_FALSE(err) << err.Message();
  auto calls = node.Calls();
  ASSERT_EQ(calls.size(), 1u);
  auto body = Body(calls[0]);
  ASSERT_TRUE(body.contains("LdapSources")) << calls[0].body;
  auto& sources = body["LdapSources"].as_array();
  ASSERT_EQ(sources.size(), 1u);
  auto src = sources[0].as_object();
  EXPECT_EQ(src["rerozId"].as_int64(), source.ID);
  EXPECT_EQ(src["rerozName"].as_string(), "corp");
  EXPECT_EQ(src["adminDn"].as_string(), "cn=admin,dc=example,dc=test");
  EXPECT_EQ(src["adminPassword"].as_string(), "admin-secret");
  EXPECT_EQ(src["serverAddress"].as_string(), "127.0.0.1");
  EXPECT_EQ(src["port"].as_int64(), source.Port);
  EXPECT_EQ(src["searchBaseDn"].as_string(), "dc=example,dc=test");
  EXPECT_EQ(src["searchUserNameField"].as_string(), "uid");
  EXPECT_EQ(src["vmsUID"].as_string(), "vms-77");
  std::map<int64_t, std::string> ldap;
  for (const auto& u : body["Users"].as_array()) {
    const auto& o = u.as_object();
    std::string info = "-";
    if (o.contains("userLdapInfo")) {
      const auto& l = o.at("userLdapInfo").as_object();
      info = fmt::format("{} {} {}", l.at("rerozServerId").as_int64(), std::string(l.at("login").as_string()),
                         std::string(l.at("dn").as_string()));
    }
    ldap[o.at("id").as_int64()] = info;
  }
  const std::map<int64_t, std::string> want = {
      {7, "-"},
      {9, fmt::format("{} alice uid=alice,ou=people,dc=example,dc=test", source.ID)},
      {10, fmt::format("{} carl uid=carl,ou=staff,dc=example,dc=test", source.ID)},
      {11, "-"}};
  EXPECT_EQ(ldap, want);
  EXPECT_EQ(w.PendingCount(101), 0);

  // A login the directory does not know stops the push before anything is sent; the records stay.
  w.Exec(fmt::format("INSERT INTO users (id, name, surname, password, email, zn_password, locale, create_time, "
                     "ldap_login, ldap_source_id) VALUES (12, 'Nemo', 'N', 'h', 'nemo@example.com', '', 'en', now(), "
                     "'nobody-here', {})",
                     source.ID));
  model::RoleSyncAudits more;
  model::User nemo;
  nemo.ID = 12;
  more.AddActiveUserAudit(At(2), 101, nemo);
  w.Pending(more);
  err = w.Sync().SynchronizeSecurityWithDomain(*ctx, D(101));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("diff get not applied audits from store: failed fill diffs by LDAP info, with "
                                        "error: failed find ldap user with login nobody-here: "))
      << err.Message();
  EXPECT_EQ(node.Calls().size(), 1u);
  EXPECT_EQ(w.PendingCount(101), 1);
}

// A directory user who cannot be read (here his table away, as in a database outage) is not sent
// without his directory details: the push waits, and the next one carries them.
TEST(SecuritySync, AUserWhoCannotBeReadHoldsThePushBackUntilHeCan) {
  World w;
  ASSERT_TRUE(w.sc);
  w.Domain(101);
  auto& node = w.Connect(101, "node-1");
  auto source = services::user::testing::SlapdSource();
  ASSERT_FALSE(source.EncryptAdminPass(std::string(64, 'a')));
  auto ctx = w.sc->CreateContext();
  ASSERT_FALSE(store::LdapPQStore(*w.sc->Store()).InsertLdapSource(*ctx, source));
  w.Exec(fmt::format("INSERT INTO ldap_sources_domain_vms_uid (source_id, domain_id, vms_uid) VALUES ({0}, 101, 'vms-77');"
                     "INSERT INTO users (id, name, surname, password, email, zn_password, locale, create_time, ldap_login, "
                     "ldap_source_id, ldap_dn) VALUES (10, 'Carl', 'C', 'h', 'carl@example.com', '', 'en', now(), 'carl', "
                     "{0}, 'uid=carl,ou=staff,dc=example,dc=test')",
                     source.ID));
  model::RoleSyncAudits audits;
  model::User carl;
  carl.ID = 10;
  carl.Email = "carl@example.com";
  audits.AddActiveUserAudit(At(1), 101, carl);
  w.Pending(audits);

  w.Exec("ALTER TABLE users RENAME TO users_away");
  Error err = w.Sync().SynchronizeSecurityWithDomain(*ctx, D(101));
  w.Exec("ALTER TABLE users_away RENAME TO users");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("failed get user 10: "), std::string::npos) << err.Message();
  EXPECT_TRUE(node.Calls().empty());
  EXPECT_EQ(w.PendingCount(101), 1);

  err = w.Sync().SynchronizeSecurityWithDomain(*ctx, D(101));
  ASSERT_FALSE(err) << err.Message();
  auto calls = node.Calls();
  ASSERT_EQ(calls.size(), 1u);
  auto body = Body(calls[0]);
  ASSERT_EQ(body["Users"].as_array().size(), 1u) << calls[0].body;
  const auto& user = body["Users"].as_array()[0].as_object();
  ASSERT_TRUE(user.contains("userLdapInfo")) << calls[0].body;
  EXPECT_EQ(user.at("userLdapInfo").at("dn").as_string(), "uid=carl,ou=staff,dc=example,dc=test");
  EXPECT_EQ(w.PendingCount(101), 0);
}

// Two handlers of one domain at once: the second waits for the first and then finds nothing
// pending, so the VMS receives the records once.
TEST(SecuritySync, TwoHandlersOfOneDomainPushItsRecordsOnce) {
  World w;
  ASSERT_TRUE(w.sc);
  w.Domain(101);
  auto& node = w.Connect(101, "node-1");
  node.delay_ms = 1500;
  w.Pending(Grant(7, "ann@example.com", "pw", 55, "operator", 0));
  std::vector<Error> errs(2);
  std::vector<std::thread> handlers;
  for (int i = 0; i < 2; ++i) {
    handlers.emplace_back([&, i] { errs[i] = w.Sync().SynchronizeSecurityWithDomain(*w.sc->CreateContext(), D(101)); });
  }
  for (auto& t : handlers) t.join();
  EXPECT_FALSE(errs[0]) << errs[0].Message();
  EXPECT_FALSE(errs[1]) << errs[1].Message();
  auto calls = node.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(Body(calls[0]).contains("Users")) << calls[0].body;
  EXPECT_TRUE(Body(calls[1]).empty()) << calls[1].body;
  EXPECT_EQ(w.PendingCount(101), 0);
}

// A site that stalls holds its domain's push for as long as the agent call allows. The queue's
// handlers (two here) are not all left waiting behind it: a request of the same domain waits a
// while for the push and is then offered again later, so another domain's change reaches its
// site while the first site still stalls; once it answers, what was asked of it meanwhile goes.
TEST(SyncReactions, ASiteThatStallsHoldsNoOtherDomainsSecurity) {
  World w;
  ASSERT_TRUE(w.sc);
  w.Domain(101);
  w.Domain(102);
  auto& stalled = w.Connect(101, "node-1");
  auto& other = w.Connect(102, "node-2");
  stalled.held = true;
  w.Pending(Grant(7, "ann@example.com", "pw", 55, "operator", 0));
  auto pub = testing::OwnQueue("sync-test-publisher");
  ASSERT_TRUE(pub);
  ASSERT_FALSE(pub->PublishEventJSON(Context(), "reroz.domain.need.security.sync", R"({"domain":{"id":101}})"));
  ASSERT_TRUE(zc::testing::Eventually([&] { return stalled.Calls().size() == 1; }));
  // A change of the stalled domain made meanwhile, and one of another domain.
  model::RoleSyncAudits later;
  model::User u;
  u.ID = 8;
  u.Email = "bob@example.com";
  later.AddActiveUserAudit(At(2), 101, u);
  w.Pending(later);
  ASSERT_FALSE(pub->PublishEventJSON(Context(), "reroz.domain.need.security.sync", R"({"domain":{"id":101}})"));
  model::RoleSyncAudits theirs;
  u.ID = 7;
  u.Email = "ann@example.com";
  theirs.AddActiveUserAudit(At(2), 102, u);
  w.Pending(theirs);
  ASSERT_FALSE(pub->PublishEventJSON(Context(), "reroz.domain.need.security.sync", R"({"domain":{"id":102}})"));
  EXPECT_TRUE(zc::testing::Eventually([&] { return other.Calls().size() == 1; }))
      << "the other domain's push waited behind the stalled site";
  EXPECT_TRUE(zc::testing::Eventually([&] { return w.PendingCount(102) == 0; }));
  EXPECT_EQ(stalled.Calls().size(), 1u);  // nothing went to the stalled site beside its first push
  // What a handler of the stalled domain is told, for the queue to offer its request again.
  Error busy = w.Sync().SynchronizeSecurityWithDomain(*w.sc->CreateContext(), D(101));
  EXPECT_EQ(busy.Message(),
            "failed lock security sync of domain 101: another push of the domain is under way: service unavailable");
  EXPECT_TRUE(Is(busy, ErrUnavailable()));

  stalled.held = false;
  EXPECT_TRUE(zc::testing::Eventually([&] { return w.PendingCount(101) == 0; }))
      << "the change made while the site stalled never reached it";
  auto calls = stalled.Calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_NE(calls[1].body.find("bob@example.com"), std::string::npos) << calls[1].body;
}

// A site's agent connects before the VMS behind it is up (it answers 503 for longer than the queue
// offers a failed message): the domain's coming online is offered again until the VMS takes it,
// so what changed while the site was offline reaches it, and its face and plate lists are pulled.
TEST(SyncReactions, ADomainThatCameOnlineBeforeItsVMSIsSynchronisedOnceTheVMSAnswers) {
  World w;
  ASSERT_TRUE(w.sc);
  w.Domain(101);
  auto& node = w.Connect(101, "node-1");
  node.status = 503;
  w.Pending(Grant(7, "ann@example.com", "pw", 55, "operator", 0));
  auto pub = testing::OwnQueue("sync-test-publisher");
  ASSERT_TRUE(pub);
  ASSERT_FALSE(pub->PublishEventJSON(Context(), "reroz.domain.wentonline", R"({"domainId":101})"));
  auto pushes = [&] {
    auto whats = node.Whats();
    return std::count(whats.begin(), whats.end(), "POST /domain/security");
  };
  ASSERT_TRUE(zc::testing::Eventually([&] { return pushes() >= 6; }, std::chrono::minutes(3)))
      << "the coming online was given up while the site was still connected: " << pushes() << " tries";

  node.status = 200;
  ASSERT_TRUE(zc::testing::Eventually([&] { return w.PendingCount(101) == 0; }, std::chrono::minutes(2)))
      << "what changed while the site was offline never reached its VMS";
  ASSERT_TRUE(zc::testing::Eventually([&] {
    auto whats = node.Whats();
    return std::count(whats.begin(), whats.end(), "POST /lpr/sync") > 0;
  }));
  auto whats = node.Whats();
  whats.erase(std::remove(whats.begin(), whats.end(), "POST /domain/security"), whats.end());
  EXPECT_EQ(whats, (std::vector<std::string>{"POST /faces/sync", "POST /lpr/sync"}));
}

// Records made pending again travel with the next push, and only those; an empty list changes
// nothing.
TEST(SecuritySync, RecordsMarkedNotAppliedTravelAgain) {
  World w;
  ASSERT_TRUE(w.sc);
  w.Domain(101);
  auto& node = w.Connect(101, "node-1");
  w.Pending(Grant(7, "ann@example.com", "pw", 55, "operator", 0));
  auto ctx = w.sc->CreateContext();
  ASSERT_FALSE(w.Sync().SynchronizeSecurityWithDomain(*ctx, D(101)));
  ASSERT_EQ(w.PendingCount(101), 0);

  ASSERT_FALSE(w.Sync().MarkAuditsAsNotApplied(*ctx, {}));
  EXPECT_EQ(w.PendingCount(101), 0);
  const int64_t user_record =
      w.Count("SELECT id FROM role_sync_audit WHERE domain_id = 101 AND type = 'user' ORDER BY id LIMIT 1");
  const int64_t role_record =
      w.Count("SELECT id FROM role_sync_audit WHERE domain_id = 101 AND type = 'role' ORDER BY id LIMIT 1");
  Error err = w.Sync().MarkAuditsAsNotApplied(*ctx, {user_record, role_record});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(w.PendingCount(101), 2);

  ASSERT_FALSE(w.Sync().SynchronizeSecurityWithDomain(*ctx, D(101)));
  auto calls = node.Calls();
  ASSERT_EQ(calls.size(), 2u);
  auto body = Body(calls[1]);
  ASSERT_EQ(body["Users"].as_array().size(), 1u) << calls[1].body;
  EXPECT_EQ(body["Users"].as_array()[0].as_object()["id"].as_int64(), 7);
  ASSERT_EQ(body["Roles"].as_array().size(), 1u) << calls[1].body;
  EXPECT_EQ(body["Roles"].as_array()[0].as_object()["id"].as_int64(), 55);
  EXPECT_FALSE(body.contains("UserRoles")) << calls[1].body;  // the link stayed applied
  EXPECT_EQ(w.PendingCount(101), 0);
}

TEST(Nudges, EveryNodeOfEachLiveDomainIsAskedToPull) {
  World w;
  ASSERT_TRUE(w.sc);
  w.Domain(101);
  w.Domain(102);
  w.Domain(103);  // offline
  w.Domain(104);
  w.Exec("UPDATE domain SET history_time = now() WHERE id = 104");  // deleted
  auto& a = w.Connect(101, "node-a");
  auto& b = w.Connect(101, "node-b");
  auto& c = w.Connect(102, "node-c");
  auto ctx = w.sc->CreateContext();

  ASSERT_FALSE(w.Sync().SynchronizeFacesWithDomain(*ctx, {}));
  EXPECT_TRUE(a.Calls().empty());

  Error err = w.Sync().SynchronizeFacesWithDomain(*ctx, {101, 102, 103, 104, 999});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("failed sync faces for domain 103 with error: cannot synchronize faces for domain with "
                               "error: failed list domain 103 connections: "),
            std::string::npos)
      << err.Message();
  EXPECT_EQ(err.Message().find("104"), std::string::npos) << err.Message();
  EXPECT_EQ(err.Message().find("999"), std::string::npos) << err.Message();
  EXPECT_EQ(err.Message().find("101"), std::string::npos) << err.Message();
  for (auto* n : {&a, &b, &c}) EXPECT_EQ(n->Whats(), std::vector<std::string>{"POST /faces/sync"});

  // A node that refuses fails its domain alone; the other node of the domain is still asked.
  b.status = 503;
  err = w.Sync().SynchronizeLPRWithDomain(*ctx, {101, 102});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("failed sync lps lists for domain 101 with error: cannot synchronize lpr for "
                                        "domain with error: "))
      << err.Message();
  EXPECT_EQ(err.Message().find("domain 102"), std::string::npos) << err.Message();
  EXPECT_EQ(a.Whats(), (std::vector<std::string>{"POST /faces/sync", "POST /lpr/sync"}));
  EXPECT_EQ(b.Whats(), (std::vector<std::string>{"POST /faces/sync", "POST /lpr/sync"}));
  EXPECT_EQ(c.Whats(), (std::vector<std::string>{"POST /faces/sync", "POST /lpr/sync"}));
}

// A site that stalls on a nudge holds it for as long as the agent call allows. Requests of its
// domain that come meanwhile do not wait behind it, each holding one of the queue's handlers (two
// here): another domain's servers are asked at once, and once the stalled site answers, it is
// asked once more for all that came meanwhile.
TEST(SyncReactions, ASiteThatStallsOnANudgeHoldsNoOtherDomainsNudges) {
  struct Case {
    std::string subject, call;
  };
  for (const Case& c : {Case{"reroz.domain.needlprsync", "POST /lpr/sync"},
                        Case{"reroz.domain.needfacesync", "POST /faces/sync"}}) {
    SCOPED_TRACE(c.subject);
    World w;
    ASSERT_TRUE(w.sc);
    w.Domain(101);
    w.Domain(102);
    w.Domain(103);
    auto& stalled = w.Connect(101, "node-1");
    auto& other = w.Connect(102, "node-2");
    auto& third = w.Connect(103, "node-3");
    stalled.held = true;
    Released released{stalled};
    auto pub = testing::OwnQueue("sync-test-publisher");
    ASSERT_TRUE(pub);
    ASSERT_FALSE(pub->PublishEventJSON(Context(), c.subject, R"({"domainIds":[101]})"));
    ASSERT_TRUE(zc::testing::Eventually([&] { return stalled.Calls().size() == 1; }));
    // More requests that reach the stalled site than the queue has handlers, then another domain's.
    for (int i = 0; i < 4; ++i) {
      ASSERT_FALSE(pub->PublishEventJSON(Context(), c.subject, R"({"domainIds":[101,103]})"));
    }
    ASSERT_FALSE(pub->PublishEventJSON(Context(), c.subject, R"({"domainIds":[102]})"));
    EXPECT_TRUE(zc::testing::Eventually([&] { return other.Calls().size() == 1; }))
        << "the other domain's nudge waited behind the stalled site";
    EXPECT_TRUE(zc::testing::Eventually([&] { return third.Calls().size() == 4; }))
        << "a domain asked beside the stalled one waited behind it: " << third.Calls().size() << " calls";
    EXPECT_EQ(stalled.Calls().size(), 1u);

    stalled.held = false;
    EXPECT_TRUE(zc::testing::Eventually([&] { return stalled.Calls().size() >= 2; }))
        << "what was asked of the stalled site meanwhile never reached it";
    std::this_thread::sleep_for(500ms);  // a further call would show now
    EXPECT_EQ(stalled.Whats(), (std::vector<std::string>{c.call, c.call}));
    EXPECT_EQ(other.Whats(), std::vector<std::string>{c.call});
  }
}

// A request for a domain whose servers are being asked returns at once; the call under way asks
// them once more when it ends, and its caller gets that call's failure, for the queue to offer its
// request again.
TEST(Nudges, ARequestMeetingANudgeUnderWayIsCarriedByIt) {
  World w;
  ASSERT_TRUE(w.sc);
  w.Domain(101);
  w.Domain(102);
  auto& slow = w.Connect(101, "node-1");
  auto& other = w.Connect(102, "node-2");
  slow.held = true;
  std::future<Error> first, met;
  Released released{slow};  // before the calls wait out, whatever ends the case
  first = std::async(std::launch::async, [&] { return w.Sync().SynchronizeLPRWithDomain(*w.sc->CreateContext(), {101}); });
  ASSERT_TRUE(zc::testing::Eventually([&] { return slow.Calls().size() == 1; }));

  met = std::async(std::launch::async, [&] { return w.Sync().SynchronizeLPRWithDomain(*w.sc->CreateContext(), {101, 102}); });
  ASSERT_EQ(met.wait_for(zc::testing::kPatience), std::future_status::ready) << "the request waited behind the stalled call";
  Error err = met.get();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(other.Whats(), std::vector<std::string>{"POST /lpr/sync"});
  EXPECT_EQ(slow.Calls().size(), 1u);
  // The faces of the domain are asked apart from its plate lists.
  ASSERT_FALSE(w.Sync().SynchronizeFacesWithDomain(*w.sc->CreateContext(), {102}));

  slow.status = 503;
  slow.held = false;
  err = first.get();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("failed sync lps lists for domain 101 with error: ")) << err.Message();
  EXPECT_EQ(slow.Whats(), (std::vector<std::string>{"POST /lpr/sync", "POST /lpr/sync"}));

  // Nothing is left under way: the next request asks the site itself.
  slow.status = 200;
  ASSERT_FALSE(w.Sync().SynchronizeLPRWithDomain(*w.sc->CreateContext(), {101}));
  EXPECT_EQ(slow.Calls().size(), 3u);
}

// A domain that came online: security, then faces, then plate lists; a failed security push stops
// it; a tunnel device and an unknown domain get nothing.
TEST(Nudges, ADomainThatCameOnlineIsSynchronisedWhole) {
  World w;
  ASSERT_TRUE(w.sc);
  w.Domain(101);
  w.Domain(102, "device/tunnel");
  auto& node = w.Connect(101, "node-1");
  auto& device = w.Connect(102, "cam-1");
  w.Pending(Grant(7, "ann@example.com", "pw", 55, "operator", 0));
  auto ctx = w.sc->CreateContext();

  Error err = w.Sync().SynchronizeWithDomain(*ctx, 5);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "domain with id 5 not exists");
  ASSERT_FALSE(w.Sync().SynchronizeWithDomain(*ctx, 102));
  EXPECT_TRUE(device.Calls().empty());

  node.status = 500;
  err = w.Sync().SynchronizeWithDomain(*ctx, 101);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("failed sync domain security config: ")) << err.Message();
  EXPECT_EQ(node.Whats(), std::vector<std::string>{"POST /domain/security"});

  node.status = 200;
  ASSERT_FALSE(w.Sync().SynchronizeWithDomain(*ctx, 101));
  EXPECT_EQ(node.Whats(), (std::vector<std::string>{"POST /domain/security", "POST /domain/security",
                                                    "POST /faces/sync", "POST /lpr/sync"}));
  EXPECT_EQ(w.PendingCount(101), 0);
}

// The versions the VMS servers report, one per domain and server name, from nothing to a reset.
TEST(StoredVersions, OnePerServerFromTheFirstReportToAReset) {
  World w;
  ASSERT_TRUE(w.sc);
  w.Domain(101);
  w.Domain(102);
  auto ctx = w.sc->CreateContext();
  auto& s = w.Sync();

  // Plate lists: nothing reported yet is the zero time under the name asked for.
  auto lpr = s.GetLPRSyncStatus(*ctx, D(101), "srv-a");
  ASSERT_TRUE(lpr) << lpr.error().Message();
  EXPECT_TRUE(lpr->DomainVersion.IsZero());
  EXPECT_EQ(lpr->ServerName, "srv-a");
  ASSERT_FALSE(s.SaveLPRSyncStatus(*ctx, D(101), "srv-a", At(1)));
  ASSERT_FALSE(s.SaveLPRSyncStatus(*ctx, D(101), "srv-a", At(2)));  // replaces the first
  ASSERT_FALSE(s.SaveLPRSyncStatus(*ctx, D(101), "srv-b", At(3)));  // a second row
  ASSERT_FALSE(s.SaveLPRSyncStatus(*ctx, D(102), "srv-a", At(4)));
  EXPECT_EQ(s.GetLPRSyncStatus(*ctx, D(101), "srv-a")->DomainVersion, At(2));
  EXPECT_EQ(s.GetLPRSyncStatus(*ctx, D(101), "srv-b")->DomainVersion, At(3));
  EXPECT_EQ(w.Count("SELECT count(*) FROM zn_sync_lpr WHERE domain_id = 101"), 2);
  ASSERT_FALSE(s.ResetLPRSyncStatus(*ctx, 101));
  EXPECT_TRUE(s.GetLPRSyncStatus(*ctx, D(101), "srv-a")->DomainVersion.IsZero());
  EXPECT_TRUE(s.GetLPRSyncStatus(*ctx, D(101), "srv-b")->DomainVersion.IsZero());
  EXPECT_EQ(s.GetLPRSyncStatus(*ctx, D(102), "srv-a")->DomainVersion, At(4)) << "another domain keeps its version";
  EXPECT_EQ(w.Count("SELECT count(*) FROM zn_sync_lpr WHERE domain_id = 101"), 2) << "a reset deletes nothing";

  // Faces: the version is read back as it was stored, a UTC reading, in any zone.
  auto faces = s.GetFacesSyncStatus(*ctx, D(101), "srv-a");
  ASSERT_TRUE(faces) << faces.error().Message();
  EXPECT_TRUE(faces->DomainVersion.IsZero());
  ASSERT_TRUE(faces->ServerName);
  EXPECT_EQ(*faces->ServerName, "srv-a");
  ASSERT_FALSE(s.SaveFacesSyncStatus(*ctx, D(101), "srv-a", "20240131T101500.123"));
  auto stored = w.sc->Store()->GetFacesDomainStatusWithServerName(*ctx, 101, "srv-a");
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(stored->DomainVersion, *Time::FromUnixMilli(1706696100123));  // 2024-01-31 10:15:00.123 UTC
  EXPECT_EQ(s.GetFacesSyncStatus(*ctx, D(101), "srv-a")->DomainVersion, stored->DomainVersion);
  Error bad = s.SaveFacesSyncStatus(*ctx, D(101), "srv-a", "2024-01-31T10:15:00Z");
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad.Message().starts_with("failed convert str time to time with error: ")) << bad.Message();
  EXPECT_EQ(w.sc->Store()->GetFacesDomainStatusWithServerName(*ctx, 101, "srv-a")->DomainVersion, stored->DomainVersion);
  ASSERT_FALSE(s.ResetFaceSyncStatus(*ctx, 101));
  EXPECT_TRUE(w.sc->Store()->GetFacesDomainStatusWithServerName(*ctx, 101, "srv-a")->DomainVersion.IsZero());
}

// The queue reactions of the older container reach the service: a security sync request, a face
// and a plate-list sync request, and a domain coming online, each published as the other programs
// publish them.
TEST(SyncReactions, QueueRequestsReachTheDomainsVMS) {
  World w;
  ASSERT_TRUE(w.sc);
  w.Domain(101);
  auto& node = w.Connect(101, "node-1");
  w.Pending(Grant(7, "ann@example.com", "pw", 55, "operator", 0));
  auto pub = testing::OwnQueue("sync-test-publisher");
  ASSERT_TRUE(pub);
  auto wait = [&](size_t n) {
    for (int i = 0; i < 500 && node.Calls().size() < n; ++i) std::this_thread::sleep_for(20ms);
    return node.Whats();
  };
  ASSERT_FALSE(pub->PublishEventJSON(Context(), "reroz.domain.need.security.sync", R"({"domain":{"id":101}})"));
  ASSERT_EQ(wait(1), std::vector<std::string>{"POST /domain/security"});
  for (int i = 0; i < 100 && w.PendingCount(101) != 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(w.PendingCount(101), 0);
  EXPECT_TRUE(Body(node.Calls()[0]).contains("UserRoles"));

  ASSERT_FALSE(pub->PublishEventJSON(Context(), "reroz.domain.needfacesync", R"({"domainIds":[101]})"));
  ASSERT_EQ(wait(2).back(), "POST /faces/sync");
  ASSERT_FALSE(pub->PublishEventJSON(Context(), "reroz.domain.needlprsync", R"({"domainIds":[101]})"));
  ASSERT_EQ(wait(3).back(), "POST /lpr/sync");
  std::this_thread::sleep_for(500ms);  // a second handling would show now
  EXPECT_EQ(node.Calls().size(), 3u);
}

}  // namespace
}  // namespace zc::service::synchronization
