// The built-in role schemes as an installation meets them through the started back end over HTTP:
// the roles each configured name brings, what the administrator and the everyday user of each can
// and cannot do, a domain's creator given the scheme's administrator role, and the starts of one
// database: again, under another scheme, and by two programs at once.
#include <boost/json.hpp>

#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "cloud/model/globalroles/catalogue.h"
#include "cloud/services/rolescheme/scheme.h"
#include "common/pg/pool.h"
#include "common/pg/tx.h"
#include "started_backend.h"
#include "support/system.h"

namespace zc::cloud::main {
namespace {

namespace rs = services::rolescheme;
namespace gperm = model::globalroles::perm;

// root holds the installation's administrator role (its fixed UID in every scheme), ada the
// everyday users' role (the default UID).
const char* kSchemeWorld = R"SQL(
INSERT INTO users (id, name, surname, password, email, zn_password, locale, create_time) VALUES
  (101, 'Root', '', 'h', 'root@example.com', '', 'en', now()),
  (102, 'Ada', '', 'h', 'ada@example.com', '', 'en', now());
INSERT INTO user_nodes (id, path, name, user_id) VALUES
  (21, '1.u101', 'root@example.com', 101), (22, '1.u102', 'ada@example.com', 102);
INSERT INTO user_groups (id, name, global_role_id)
  SELECT 60, 'Admins', id FROM global_roles WHERE uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e';
INSERT INTO user_groups (id, name, global_role_id)
  SELECT 61, 'Everyone', id FROM global_roles WHERE uid = 'f14e888d-f0da-4900-9454-969bdfb8697b';
INSERT INTO users_user_groups (user_id, user_group_id) VALUES (101, 60), (102, 61);
)SQL";

using Names = std::set<std::string>;

Names Strings(const boost::json::value& v) {
  Names out;
  if (!v.is_array()) return out;
  for (const auto& e : v.as_array()) out.insert(std::string(e.as_string()));
  return out;
}

// A domain role as the answer gives it and as the scheme builds it, in one comparable text.
std::string NodeText(const std::string& path, const std::string& name, const std::string& vms, bool domainOnly,
                     const Names& perms, const std::map<std::string, std::string>& vmsPerms) {
  std::string out = fmt::format("{} {} vms={} domainOnly={} perms={}", path, name, vms, domainOnly, fmt::join(perms, ","));
  for (const auto& [k, v] : vmsPerms) out += " " + k + "=" + v;
  return out;
}

std::vector<std::string> AnsweredTree(const std::string& body) {
  std::vector<std::string> out;
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  if (ec || !v.is_array()) return {"not a list: " + body};
  for (const auto& e : v.as_array()) {
    const auto& o = e.as_object();
    std::map<std::string, std::string> vms;
    if (const auto* m = o.if_contains("vmsPermissions"); m && m->is_object()) {
      for (const auto& kv : m->as_object()) vms[std::string(kv.key())] = std::string(kv.value().as_string());
    }
    const auto* vmsName = o.if_contains("vmsRoleName");
    out.push_back(NodeText(std::string(o.at("path").as_string()), std::string(o.at("name").as_string()),
                           vmsName && vmsName->is_string() ? std::string(vmsName->as_string()) : "<none>",
                           o.at("domainOnly").as_bool(),
                           o.contains("permissions") ? Strings(o.at("permissions")) : Names{}, vms));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The scheme's tree as a new installation holds it: the rows the store's migrations seed (the
// default tree) overwritten by path, the seeded ones at paths the scheme lacks kept.
std::vector<std::string> SchemeTree(const std::string& scheme) {
  std::vector<std::string> out;
  auto nodes = rs::NewRoleScheme(scheme).RoleNodes;
  for (const auto& seeded : rs::NewRoleScheme("default").RoleNodes) {
    if (std::none_of(nodes.begin(), nodes.end(), [&](const auto& n) { return n.Path == seeded.Path; })) {
      nodes.push_back(seeded);
    }
  }
  for (const auto& n : nodes) {
    std::map<std::string, std::string> vms;
    for (const auto& [k, v] : n.VmsPermissions) vms[k] = v.value_or("<null>");
    out.push_back(NodeText(n.Path, n.Name, n.VMSRoleName.value_or("<none>"), n.DomainOnly,
                           Names(n.Permissions.begin(), n.Permissions.end()), vms));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::map<std::string, Names> AnsweredGlobal(const std::string& body) {
  std::map<std::string, Names> out;
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  if (ec || !v.is_array()) return {{"not a list: " + body, {}}};
  for (const auto& e : v.as_array()) {
    const auto& o = e.as_object();
    out[std::string(o.at("name").as_string())] = o.contains("permissions") ? Strings(o.at("permissions")) : Names{};
  }
  return out;
}

std::map<std::string, Names> SchemeGlobal(const std::string& scheme) {
  std::map<std::string, Names> out;
  for (const auto& r : rs::NewGlobalRoleScheme(scheme).Roles) out[r.Name] = Names(r.Permissions->begin(), r.Permissions->end());
  return out;
}

// The permission set of the scheme's role with the UID.
Names HeldBy(const std::string& scheme, std::string_view uid) {
  for (const auto& r : rs::NewGlobalRoleScheme(scheme).Roles) {
    if (r.UID == uid) return Names(r.Permissions->begin(), r.Permissions->end());
  }
  return {};
}

bool AnyOf(const Names& held, std::initializer_list<std::string_view> names) {
  return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return held.contains(std::string(n)); });
}

TEST(StartedBackend, EveryConfiguredSchemeBringsItsRolesAndItsAdministratorsRights) {
  struct Case {
    std::string configured, scheme;  // the setting, and the scheme it selects
  };
  std::vector<Case> cases;
  for (auto name : rs::SchemeNames()) cases.push_back({std::string(name), std::string(name)});
  // A name no scheme bears exactly selects the default one.
  for (const char* other : {"default", "", "Test", "test ", " brevik", "BREVIK", "unknown-edition"}) {
    cases.push_back({other, "default"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE("ROLE_SCHEME_NAME=\"" + c.configured + "\"");
    RunningBackend b(kSchemeWorld, [&](config::Config& cfg) {
      cfg.Queue().JetStreamURLs = {NatsURL()};
      cfg.App().RoleSchemeName = c.configured;
    });
    const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
    const auto ada = b.Bearer(b.Login(102, "ada-web").AccessToken);
    const Names admin = HeldBy(c.scheme, rs::uid::kAdmin);
    const Names everyday = HeldBy(c.scheme, rs::uid::kDefault);

    // The domain role tree, to those who manage domain roles.
    for (const auto& [who, header, held] : {std::tuple{"administrator", root, admin}, std::tuple{"user", ada, everyday}}) {
      SCOPED_TRACE(who);
      auto tree = b.Do("GET", "/roles/domain", header);
      if (held.contains(std::string(gperm::kManageDoaminRoles))) {
        ASSERT_EQ(tree.status, 200) << tree.body;
        EXPECT_EQ(AnsweredTree(tree.body), SchemeTree(c.scheme));
      } else {
        EXPECT_EQ(tree.status, 403) << tree.body;
        EXPECT_EQ(Key(tree), "user.has.not.required.global.permission") << tree.body;
      }
      // The global roles, to those who see the users.
      auto global = b.Do("GET", "/roles/global", header);
      if (AnyOf(held, {gperm::kEditUsers, gperm::kViewUsers, gperm::kAssignGlobalRole})) {
        ASSERT_EQ(global.status, 200) << global.body;
        EXPECT_EQ(AnsweredGlobal(global.body), SchemeGlobal(c.scheme));
      } else {
        EXPECT_EQ(global.status, 403) << global.body;
        EXPECT_EQ(Key(global), "user.has.not.required.global.permission") << global.body;
      }
    }
    for (const auto& [who, header, held] : {std::tuple{"administrator", root, admin}, std::tuple{"user", ada, everyday}}) {
      SCOPED_TRACE(who);
      // A global role made, to those who manage them.
      auto made = b.Do("POST", "/roles/global", header, fmt::format(R"({{"name":"Made by {}","permissions":["viewUsers"]}})", who));
      EXPECT_EQ(made.status, held.contains(std::string(gperm::kManageGlobalRoles)) ? 201 : 403) << made.body;
      // The list of users, to those who see them.
      auto users = b.Do("GET", "/users", header);
      EXPECT_EQ(users.status, AnyOf(held, {gperm::kEditUsers, gperm::kViewUsers, gperm::kAssignGlobalRole}) ? 200 : 403)
          << users.body;
    }
  }
}

// The test's own way into the database of a back end it starts and stops: a store opened once the
// database is migrated, and logins with the back end's token secrets (BackendConfig's).
class RunningStore {
 public:
  explicit RunningStore(const zc::testing::TempDatabase& db) : cfg_(BackendConfig(db)) {}
  bool Open() {
    auto st = OpenStore(cfg_, log::InitLogs("fatal", "", "test").BackendLogs());
    EXPECT_TRUE(st) << st.error().Message();
    if (!st) return false;
    store_ = *st;
    auth_ = std::make_unique<services::auth::Service>(services::auth::Settings::FromEnv(cfg_.Auth()), store_, nullptr);
    return true;
  }
  std::string Login(int64_t id) {
    model::User u;
    u.ID = id;
    u.Name = "user";
    auto pair = auth_->GenerateTokens(*ctx_, u, "web-" + std::to_string(id), "web", "127.0.0.1");
    EXPECT_TRUE(pair) << pair.error().Message();
    return pair ? pair->AccessToken : "";
  }
  std::string Text(const std::string& sql) {
    auto v = store_->GetRunnerDB().Get<std::optional<std::string>>(pg::Statement::Dynamic(sql));
    EXPECT_TRUE(v) << sql << ": " << (v ? "" : v.error().Message());
    return v && *v ? **v : "<null>";
  }
  int64_t Int(const std::string& sql) {
    auto v = store_->GetRunnerDB().Get<int64_t>(pg::Statement::Dynamic(sql));
    EXPECT_TRUE(v) << sql;
    return v ? *v : -1;
  }
  void Sql(const std::string& sql) {
    Error err = store_->GetRunnerDB().ExecScript(sql);
    EXPECT_FALSE(err) << sql << ": " << err.Message();
  }

 private:
  config::Config cfg_;
  std::shared_ptr<store::Store> store_;
  std::unique_ptr<services::auth::Service> auth_;
  std::shared_ptr<appcontext::AppContext> ctx_ = appcontext::NewAppContext(Context());
};

// The stored global roles: each name with its permission names.
std::map<std::string, Names> AnsweredGlobalRows(RunningStore& s) {
  std::map<std::string, Names> out;
  const std::string rows = s.Text(
      "SELECT string_agg(name || ':' || COALESCE(array_to_string(akeys(permissions), ','), ''), E'\\n') FROM global_roles");
  std::istringstream in(rows);
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.rfind(':');
    Names perms;
    std::istringstream list(line.substr(colon + 1));
    for (std::string p; std::getline(list, p, ',');) perms.insert(p);
    out[line.substr(0, colon)] = perms;
  }
  return out;
}

// A domain connected by the administrator: its creator holds the scheme's administrator role on
// it, the node at the path "1" (named "administrator" in the brevik tree).
TEST(StartedBackend, ADomainsCreatorHoldsTheSchemesAdministratorRoleOnIt) {
  for (const char* scheme : {"default", "brevik", "ostrada-lpr", "zarnexOneGeneric", "varkel"}) {
    SCOPED_TRACE(scheme);
    ASSERT_TRUE(HeldBy(scheme, rs::uid::kAdmin).contains(std::string(gperm::kCreateOnSiteDomains)));
    RunningBackend b(
        kSchemeWorld,
        [&](config::Config& cfg) {
          cfg.Queue().JetStreamURLs = {NatsURL()};
          cfg.App().RoleSchemeName = scheme;
        },
        WithTunnel);
    const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
    auto [site, token] = ConnectOnSiteDomain(b, root, "North");
    ASSERT_NE(site, 0);
    EXPECT_EQ(b.Text(fmt::format("SELECT string_agg(r.path::text || ' ' || r.name, ',') FROM policies p "
                                 "JOIN role_nodes r ON r.id = p.tree_roles_id JOIN user_nodes u ON u.id = p.tree_users_id "
                                 "JOIN domain_nodes d ON d.id = p.tree_domains_id "
                                 "WHERE u.user_id = 101 AND d.domain_id = {} AND p.to_time IS NULL",
                                 site)),
              "1 " + rs::NewRoleScheme(scheme).RoleNodes[0].Name);
  }
}

// Every row of both role tables, every column but the ids the rows were given.
std::string RoleRows(RunningStore& s) {
  return s.Text("SELECT string_agg(concat_ws('|', path, name, vms_role_name, permissions, vms_permissions, domain_only, "
                "is_hidden, deprecated, history_time), E'\\n' ORDER BY path) FROM role_nodes") +
         "\n--\n" +
         s.Text("SELECT string_agg(concat_ws('|', uid, name, permissions, rank, deprecated, type), E'\\n' ORDER BY uid) "
                "FROM global_roles");
}

TEST(StartedBackend, AStartAgainOrUnderAnotherSchemeDoublesNothingAndKeepsAnInstallationInUse) {
  zc::testing::TempDatabase db;
  RunningStore s(db);
  auto start = [&](const std::string& scheme, const std::string& appType) {
    config::Config cfg = BackendConfig(db);
    cfg.Queue().JetStreamURLs = {NatsURL()};
    cfg.App().RoleSchemeName = scheme;
    cfg.App().AppType = appType;
    return std::make_unique<ServingBackend>(cfg);
  };
  start("zarnexOneGeneric", "unification").reset();
  ASSERT_TRUE(s.Open());
  const std::string first = RoleRows(s);
  EXPECT_EQ(s.Int("SELECT count(*) FROM role_nodes"), 4);
  EXPECT_EQ(s.Int("SELECT count(*) FROM global_roles"), 4);
  // A second start, before and after the first users came: the same rows.
  start("zarnexOneGeneric", "unification").reset();
  EXPECT_EQ(RoleRows(s), first);
  s.Sql(kSchemeWorld);
  start("zarnexOneGeneric", "unification").reset();
  EXPECT_EQ(RoleRows(s), first);
  // Another scheme named on an installation in use that is not local: its roles stay as they are.
  {
    auto b = start("brevik", "unification");
    EXPECT_EQ(RoleRows(s), first);
    auto global = b->Send("GET", "/api/v3/zc-backend/roles/global", RunningBackend::Bearer(s.Login(101)));
    ASSERT_EQ(global.status, 200) << global.body;
    EXPECT_EQ(AnsweredGlobal(global.body), SchemeGlobal("zarnexOneGeneric"));
  }
  // A local installation takes it at its next start: the brevik roles under their UIDs and paths,
  // what brevik lacks kept.
  {
    auto b = start("brevik", "local");
    auto global = b->Send("GET", "/api/v3/zc-backend/roles/global", RunningBackend::Bearer(s.Login(101)));
    ASSERT_EQ(global.status, 200) << global.body;
    auto want = SchemeGlobal("brevik");
    want["Tech-Support"] = SchemeGlobal("zarnexOneGeneric")["Tech-Support"];
    want["Manager"] = SchemeGlobal("zarnexOneGeneric")["Manager"];
    EXPECT_EQ(AnsweredGlobal(global.body), want);
    auto tree = b->Send("GET", "/api/v3/zc-backend/roles/domain", RunningBackend::Bearer(s.Login(101)));
    ASSERT_EQ(tree.status, 200) << tree.body;
    EXPECT_EQ(AnsweredTree(tree.body), SchemeTree("brevik"));
  }
  const std::string brevik = RoleRows(s);
  start("brevik", "local").reset();
  EXPECT_EQ(RoleRows(s), brevik) << "a second start of a local installation rewrites the same rows";
}

// With the hidden service domain on, the service role stands beside each scheme's tree, once,
// and every user holds it there; a second start of a local installation writes the scheme again
// and keeps the one service role.
TEST(StartedBackend, TheServiceRoleStandsBesideEachSchemesTreeOnce) {
  for (const char* scheme : {"default", "test", "varkel", "brevik"}) {
    SCOPED_TRACE(scheme);
    zc::testing::TempDatabase db;
    RunningStore s(db);
    auto start = [&] {
      config::Config cfg = BackendConfig(db);
      cfg.Queue().JetStreamURLs = {NatsURL()};
      cfg.App().RoleSchemeName = scheme;
      cfg.App().AppType = "local";
      cfg.App().ServiceDomainEnable = true;
      cfg.App().ServiceDomainRoleName = "serviceRole";
      return std::make_unique<ServingBackend>(cfg);
    };
    start().reset();
    ASSERT_TRUE(s.Open());
    s.Sql(kSchemeWorld);
    start().reset();
    EXPECT_EQ(s.Text("SELECT string_agg(path::text || ':' || is_hidden, ',') FROM role_nodes WHERE name = 'serviceRole'"),
              "1.2:true");
    EXPECT_EQ(s.Int("SELECT count(*) FROM role_nodes WHERE NOT is_hidden"),
              static_cast<int64_t>(SchemeTree(scheme).size()));
    EXPECT_EQ(s.Text("SELECT string_agg(DISTINCT u.user_id::text, ',') FROM policies p JOIN role_nodes r ON r.id = p.tree_roles_id "
                     "JOIN user_nodes u ON u.id = p.tree_users_id WHERE r.name = 'serviceRole' AND p.to_time IS NULL"),
              "101,102");
  }
}

TEST(StartedBackend, TwoProgramsStartingAtOnceOnOneDatabaseBothServeAndWriteTheSchemeOnce) {
  zc::testing::TempDatabase db;
  RunningStore s(db);
  ASSERT_TRUE(s.Open()) << "the database migrated before the starts";
  auto pool = pg::Pool::New(db.URL(), {.max_open = 1, .max_idle = 1});
  ASSERT_TRUE(pool) << pool.error().Message();
  // Both starts read the stored roles, then wait to write them until the test lets them.
  auto gate = pg::Tx::Begin(*pool, Context());
  ASSERT_TRUE(gate) << gate.error().Message();
  ASSERT_FALSE((*gate)->RunScript(Context(), "LOCK TABLE global_roles IN SHARE MODE"));
  std::unique_ptr<ServingBackend> one, two;
  auto start = [&](std::unique_ptr<ServingBackend>& into, const std::string& name) {
    config::Config cfg = BackendConfig(db.URL(), db.Name() + "-" + name);
    cfg.Queue().JetStreamURLs = {NatsURL()};
    cfg.App().RoleSchemeName = "test";
    cfg.App().AppType = "local";
    into = std::make_unique<ServingBackend>(cfg);
  };
  std::thread first([&] { start(one, "one"); });
  std::thread second([&] { start(two, "two"); });
  const bool waiting = zc::testing::Eventually([&] {
    return s.Int("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = current_database() "
                 "AND backend_type = 'client backend' AND query NOT LIKE 'LOCK TABLE%migration_lock%'") == 2;
  });
  EXPECT_FALSE((*gate)->Rollback(Context()));
  first.join();
  second.join();
  EXPECT_TRUE(waiting) << "the two starts did not both wait";
  ASSERT_TRUE(one && two);
  for (auto* b : {one.get(), two.get()}) {
    auto settings = b->Get("/api/v3/zc-backend/settings");
    EXPECT_EQ(settings.status, 200) << settings.body;
  }
  EXPECT_EQ(AnsweredGlobalRows(s), SchemeGlobal("test"));
  EXPECT_EQ(s.Int("SELECT count(*) FROM role_nodes"), static_cast<int64_t>(rs::NewRoleScheme("test").RoleNodes.size()));
  EXPECT_EQ(s.Int("SELECT count(DISTINCT path) FROM role_nodes"), s.Int("SELECT count(*) FROM role_nodes"));
}

}  // namespace
}  // namespace zc::cloud::main
