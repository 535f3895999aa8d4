/*
 * Builds a small access-control world in a temporary PostgreSQL database and wires the role
 * service to it for tests. SetUp runs strictly in order: migrated database, store, world script,
 * pinned clocks, permission checks, neighbours, then the role service, each step using what the
 * earlier ones made. The script's times are written relative to one instant, and the store's
 * clocks start at that same instant, so whether a policy is current does not depend on when the
 * test runs. The remaining helpers read or change the committed rows through the shared store, and
 * one of them arranges lock contention between two threads.
 */
#include "access_fixture.h"

#include <atomic>
#include <cstdio>

#include <fmt/format.h>

#include "cloud/model/domainroles/catalogue.h"
#include "cloud/model/globalroles/catalogue.h"
#include "cloud/store/postgres/init.h"
#include "common/pg/runner.h"
#include "common/pg/tx.h"
#include "support/system.h"

namespace zc::service::role::testing {

using namespace std::chrono_literals;

namespace {

// Writes names as the inside of an hstore literal, each name a key with an empty value: a and b
// give "a"=>"", "b"=>"". The surrounding single quotes belong to the script, and names go in
// unescaped, so they must hold no quotes or backslashes. An empty set gives an empty string.
template <class Names>
std::string Hstore(const Names& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += fmt::format("\"{}\"=>\"\"", n);
  }
  return out;
}

// {T0} is the world's instant as a timestamptz literal.
const char* kWorld = R"SQL(
INSERT INTO domain (id, create_time, name, mm_size, type) VALUES
  (1, {T0}, 'd-north', 0, 'vms/managed'), (2, {T0}, 'd-north-east', 0, 'vms/on-site'),
  (3, {T0}, 'd-east-1', 0, 'vms/on-site'), (4, {T0}, 'd-east-2', 0, 'vms/on-site'),
  (5, {T0}, 'd-support', 0, 'vms/on-site'), (6, {T0}, 'd-shared', 0, 'vms/on-site'),
  (7, {T0}, 'd-lonely', 0, 'vms/on-site');
SELECT setval('domain_id_seq', 100);
INSERT INTO domain_nodes (id, path, name, domain_id) VALUES
  (10, '1.1', 'North', NULL), (11, '1.1.d1', 'd-north', 1), (12, '1.1.2', 'North-East', NULL),
  (13, '1.1.2.d2', 'd-north-east', 2), (14, '1.2', 'East', NULL), (15, '1.2.d3', 'd-east-1', 3),
  (16, '1.2.d4', 'd-east-2', 4), (17, '1.d5', 'd-support', 5), (18, '1.d6', 'd-shared', 6),
  (19, '1.d7', 'd-lonely', 7);
SELECT setval('domain_nodes_id_seq', 100);

UPDATE role_nodes SET permissions = '{ALL_DOMAIN}', vms_role_name = 'admin' WHERE path = '1';
UPDATE role_nodes SET permissions = '"viewWebClient"=>"", "viewMediaFiles"=>""', vms_role_name = 'operator'
  WHERE path = '1.1';
INSERT INTO role_nodes (id, path, name, vms_role_name, permissions, history_time) VALUES
  (20, '1.2', 'manager', 'manager', '"share"=>"", "managePolicies"=>"", "manageChildDomainNodes"=>"",
     "viewVmsRoleNames"=>"", "viewPolicies"=>"", "rename"=>"", "canCallSupport"=>""', NULL),
  (21, '1.2.1', 'junior', 'junior', '"viewWebClient"=>"", "viewPolicies"=>""', NULL),
  (22, '1.3', 'tech-support', 'tech-support', '"viewWebClient"=>"", "viewCameras"=>""', NULL),
  (23, '1.4', 'gone', 'gone', '"delete"=>"", "rename"=>""', {T0} - interval '1 day'),
  (24, '1.5', 'empty', 'empty', NULL, NULL);
SELECT setval('role_nodes_id_seq', 100);

INSERT INTO users (id, name, surname, password, email, zn_password, locale, create_time) VALUES
  (101, 'Ann', '', 'h', 'ann@example.com', '', 'en', {T0}), (102, 'Bob', '', 'h', 'bob@example.com', '', 'en', {T0}),
  (103, 'Cid', '', 'h', 'cid@example.com', '', 'en', {T0}), (104, 'Dan', '', 'h', 'dan@example.com', '', 'en', {T0}),
  (105, 'Eve', '', 'h', 'eve@example.com', '', 'en', {T0}), (106, 'Sup', '', 'h', 'sup@example.com', '', 'en', {T0}),
  (107, 'Del', '', 'h', 'del@example.com', '', 'en', {T0}), (108, 'Gus', '', 'h', 'gus@example.com', '', 'en', {T0}),
  (109, 'Hal', '', 'h', 'hal@example.com', '', 'en', {T0}), (110, 'Ivy', '', 'h', 'ivy@example.com', '', 'en', {T0}),
  (111, 'Root', '', 'h', 'root@example.com', '', 'en', {T0}), (112, 'Vic', '', 'h', 'vic@example.com', '', 'en', {T0}),
  (113, 'Ed', '', 'h', 'ed@example.com', '', 'en', {T0}), (114, 'Old', '', 'h', 'old@example.com', '', 'en', {T0}),
  (115, 'Nobody', '', 'h', 'nobody@example.com', '', 'en', {T0}),
  (116, 'Emp', '', 'h', 'emp@example.com', '', 'en', {T0}), (117, 'All', '', 'h', 'all@example.com', '', 'en', {T0}),
  (118, 'Uma', '', 'h', 'uma@example.com', '', 'en', {T0});
SELECT setval('users_id_seq', 1000);

INSERT INTO user_nodes (id, path, name, user_id) VALUES
  (30, '1.1', 'Staff', NULL), (31, '1.1.u101', 'ann@example.com', 101), (32, '1.2', 'Ops', NULL),
  (33, '1.2.u102', 'bob@example.com', 102), (34, '1.2.1', 'Night', NULL), (35, '1.2.1.u103', 'cid@example.com', 103),
  (36, '1.u104', 'dan@example.com', 104), (37, '1.u105', 'eve@example.com', 105),
  (38, '1.u106', 'sup@example.com', 106), (39, '1.u107', 'del@example.com', 107),
  (40, '1.u108', 'gus@example.com', 108), (41, '1.1.u109', 'hal@example.com', 109),
  (42, '1.2.u109', 'hal@example.com', 109), (43, '1.u110', 'ivy@example.com', 110),
  (44, '1.u111', 'root@example.com', 111), (45, '1.u112', 'vic@example.com', 112),
  (46, '1.u113', 'ed@example.com', 113), (47, '1.u114', 'old@example.com', 114),
  (48, '1.u115', 'nobody@example.com', 115), (49, '1.u116', 'emp@example.com', 116),
  (50, '1.u117', 'all@example.com', 117), (51, '1.u118', 'uma@example.com', 118);
SELECT setval('user_nodes_id_seq', 100);

INSERT INTO policies (id, tree_users_id, tree_domains_id, tree_roles_id, user_node_path, domain_node_path,
                      from_time, to_time, from_user_id) VALUES
  (1, 31, 10, 20, '1.1.u101', '1.1', {T0} - interval '30 days', NULL, NULL),
  (2, 32, 14, 2, '1.2', '1.2', {T0} - interval '30 days', NULL, NULL),
  (3, 35, 11, 21, '1.2.1.u103', '1.1.d1', {T0} - interval '1 hour', {T0} + interval '1 hour', 101),
  (4, 36, 16, 1, '1.u104', '1.2.d4', {T0} - interval '2 days', {T0} - interval '1 day', NULL),
  (5, 37, 16, 1, '1.u105', '1.2.d4', {T0} + interval '1 day', NULL, NULL),
  (6, 38, 17, 22, '1.u106', '1.d5', {T0} - interval '1 hour', {T0} + interval '1 hour', NULL),
  (7, 39, 18, 23, '1.u107', '1.d6', {T0} - interval '30 days', NULL, NULL),
  (8, 40, 18, 1, '1.u108', '1.d6', {T0} - interval '10 days', {T0} - interval '1 hour', NULL),
  (9, 30, 12, 21, '1.1', '1.1.2', {T0} - interval '30 days', NULL, NULL),
  (10, 43, 18, 2, '1.u110', '1.d6', {T0} - interval '30 days', NULL, 101),
  (11, 49, 19, 24, '1.u116', '1.d7', {T0} - interval '30 days', NULL, NULL),
  (12, 50, 10, 1, '1.u117', '1.1', {T0} - interval '30 days', NULL, NULL);
SELECT setval('policies_id_seq', 100);
INSERT INTO vms_role_names (domain_id, name) VALUES (3, 'operator'), (4, 'admin'), (6, 'operator');
-- Every policy but the closed one keeps its direct policies, also the ended one and the one that
-- starts tomorrow: the permission checks must test the policy's time themselves.
INSERT INTO direct_policies (policy_id, user_id, domain_id, role_id)
  SELECT p.id, un.user_id, dn.domain_id, p.tree_roles_id FROM policies p
  JOIN user_nodes un ON un.path <@ p.user_node_path AND un.user_id IS NOT NULL
  JOIN domain_nodes dn ON dn.path <@ p.domain_node_path AND dn.domain_id IS NOT NULL
  WHERE p.id <> 8;

UPDATE global_roles SET permissions = '{ALL_GLOBAL}', rank = 100 WHERE uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e';
UPDATE global_roles SET rank = 1 WHERE uid = 'f14e888d-f0da-4900-9454-969bdfb8697b';
INSERT INTO global_roles (id, uid, name, permissions, rank) VALUES
  (10, '00000000-0000-4000-8000-000000000010', 'policy-viewer', '"viewDomainPolices"=>""', 10),
  (11, '00000000-0000-4000-8000-000000000011', 'policy-editor', '"editDomainPolices"=>"", "viewUsers"=>""', 20),
  (12, '00000000-0000-4000-8000-000000000012', 'user-editor', '"editUsers"=>""', 30);
INSERT INTO user_groups (id, name, global_role_id, history_time, is_support) VALUES
  (60, 'Admins', (SELECT id FROM global_roles WHERE uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e'), NULL, false),
  (61, 'Viewers', 10, NULL, false), (62, 'Editors', 11, NULL, false), (63, 'UserEditors', 12, NULL, false),
  (64, 'OldAdmins', (SELECT id FROM global_roles WHERE uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e'),
   {T0} - interval '1 day', false),
  (65, 'Support', (SELECT id FROM global_roles WHERE uid = 'f14e888d-f0da-4900-9454-969bdfb8697b'), NULL, true);
INSERT INTO users_user_groups (user_id, user_group_id) VALUES
  (111, 60), (112, 61), (113, 62), (118, 63), (114, 64), (106, 65);
)SQL";

// The search resumes after the inserted text, so a replacement that contains the placeholder is
// not expanded again and the loop ends. The placeholder itself must not be empty, since an empty
// one matches at every position.
std::string ReplaceAll(std::string s, std::string_view what, std::string_view with) {
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size())) {
    s.replace(at, what.size(), with);
  }
  return s;
}

}  // namespace

std::shared_ptr<store::Store> OpenMigratedStore(const std::string& url, int maxOpenConns) {
  cloud::config::DbEnv env;
  env.URL = url;
  env.MaxIdleConns = 4;
  env.MaxOpenConns = maxOpenConns;
  auto opened =
      store::InitPostgresStore(env, std::string(64, 'a'), log::Logger(log::StandardLogger().GetSink(), log::Level::Panic));
  // EXPECT rather than ASSERT, because gtest's fatal assertions need a void function. The streamed
  // message is evaluated only on failure, so error() is not read from a successful result.
  EXPECT_TRUE(opened) << opened.error().Message();
  return opened ? *opened : nullptr;
}

// The global checks come first because the domain checks take them as a parameter. If the global
// ones fail, both fields are null; if only the domain ones fail, Global is set and Domain is null,
// so a caller has to test both.
PermissionChecks NewPermissionChecks(std::shared_ptr<store::Store> db) {
  auto g = services::globalperms::Service::New({.Store = db});
  EXPECT_TRUE(g);
  if (!g) return {};
  auto d = services::domainperms::Service::New({.Store = db, .GlobalPerms = *g});
  EXPECT_TRUE(d);
  return {*g, d ? *d : nullptr};
}

// A failed ASSERT here returns at once; gtest then skips the test body but still calls TearDown,
// which must cope with members that were not yet set.
void AccessTest::SetUp() {
  database_ = std::make_unique<zc::testing::TempDatabase>(store::Migrations());
  db_ = OpenMigratedStore(database_->URL(), 24);
  ASSERT_TRUE(db_);
  // Cuts the clock to a whole second, taking its ticks as nanoseconds: 1700000000123456789 becomes
  // 1700000000000000000. PostgreSQL keeps microseconds, so a whole second comes back from a
  // timestamptz column unchanged and can be compared exactly.
  t0_ = Time::FromUnixNano((std::chrono::system_clock::now().time_since_epoch().count() / 1000000000) * 1000000000LL);
  const auto& globals = model::globalroles::GlobalPermsSet();
  const auto& domains = model::domainroles::DomainPermsSet();
  // {T0} brings its own quotes and cast, so that {T0} - interval '1 day' is timestamptz
  // arithmetic. The two permission placeholders already stand inside quotes in the script and
  // receive only the hstore text.
  std::string sql = ReplaceAll(kWorld, "{T0}", "'" + t0_.FormatRFC3339Nano() + "'::timestamptz");
  sql = ReplaceAll(sql, "{ALL_GLOBAL}", Hstore(globals));
  sql = ReplaceAll(sql, "{ALL_DOMAIN}", Hstore(domains));
  // The script updates role and global role rows it does not insert, so it has to run after the
  // migrations. Its direct policies are the product of the users and domains below a policy's two
  // nodes: policy 2 covers bob, cid and hal's second node, times domains 3 and 4, which makes six
  // rows. The setval calls move the sequences past the fixed ids, so rows added by a test do not
  // collide with them.
  ASSERT_FALSE(db_->GetRunnerDB().ExecScript(sql)) << "world";
  Pin(t0_);
  roles_ = std::make_unique<store::RolePQStore>(*db_);
  auto checks = NewPermissionChecks(db_);
  ASSERT_TRUE(checks.Global && checks.Domain);
  global_ = checks.Global;
  domain_ = checks.Domain;
  published_ = std::make_shared<RecordingPublisher>();
  cloud::config::Config cfg;
  cfg.App().DefaultSearchLanguage = "en";
  cfg.App().AppType = "unification";
  cfg.App().ServiceDomainRoleName = "serviceRole";
  cfg.App().DeleteExpiredPoliciesIntervalMinutes = 5;
  cfg.App().BasePath = "https://cloud.example.com";
  cfg.Email().En.GrantedAccessToDomain = "tpl-granted";
  cfg.Email().En.RevokeAccessToDomain = "tpl-revoked";
  // The neighbours and the role service need each other. The neighbours are made first and put
  // into the parameters by Fill; the finished role service is handed back to them by
  // SetRoleService at the end.
  neighbours_ = NewStoreNeighbours(cfg, db_, published_);
  Service::Params p;
  p.Cfg = cfg;
  p.Store = db_;
  p.BackendLog = log::Logger(log::StandardLogger().GetSink(), log::Level::Panic);
  p.GlobalPerms = global_;
  p.DomainPerms = domain_;
  neighbours_.Fill(p);
  events_ = std::make_shared<event::Service>(std::make_shared<event::Bus>());
  p.Events = events_;
  // Kept before p is moved from, with neighbours and events already filled in, so that Build
  // starts from a complete set.
  params_ = p;
  auto r = Service::NewRoleService(std::move(p));
  ASSERT_TRUE(r) << r.error().Message();
  role_ = *r;
  neighbours_.SetRoleService(role_);
}

// adjust changes a copy, so neither params_ nor the fixture's own role service is affected. The
// neighbours are shared and still refer to the role service from SetUp, not to the one built here.
// Returns null, with a test failure, when the service cannot be made.
std::shared_ptr<Service> AccessTest::Build(const std::function<void(Service::Params&)>& adjust) {
  Service::Params p = params_;
  adjust(p);
  auto r = Service::NewRoleService(std::move(p));
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : nullptr;
}

void AccessTest::TearDown() {
  role_.reset();
  roles_.reset();
  // params_ still shares the store, so resetting db_ would not destroy it; the pool is closed
  // explicitly to end its connections before the database object goes. db_ is null when SetUp
  // stopped before opening it.
  if (db_) db_->DBPool()->Close();
  db_.reset();
  database_.reset();
}

void AccessTest::Pin(Time t) {
  // Each reading is a microsecond after the one before, as a real clock moves on between two
  // operations; the first reading after Pin is t itself.
  auto ticks = std::make_shared<std::atomic<int64_t>>(0);
  // Both clocks are copies of one lambda sharing one counter, so a reading of either advances
  // both: the first gives t, the next t plus 1 µs, whichever clock is asked. The counter is atomic
  // because threads of a test may read it at once. Another Pin starts a new counter at zero.
  auto clock = [t, ticks] { return t + std::chrono::microseconds(ticks->fetch_add(1)); };
  db_->SetClocks(clock, clock);
}

std::shared_ptr<appcontext::AppContext> AccessTest::Ctx() {
  log::Logger quiet(log::StandardLogger().GetSink(), log::Level::Panic);
  return appcontext::NewAppContext(Context().WithValue("loggerKey", quiet), quiet);
}

std::shared_ptr<appcontext::AppContext> AccessTest::AuditCtx() {
  auto ctx = Ctx();
  // Stored as a shared_ptr, the very type AuditOf asks for, so a test reads the same message
  // object that the called code filled in.
  ctx->AddValueToContext("audit", std::make_shared<model::AuditMessage>());
  return ctx;
}

std::shared_ptr<model::AuditMessage> AccessTest::AuditOf(model::DBContext& ctx) const {
  // ValueAs yields a pointer to the stored value, or null if the context carries none, as with one
  // from plain Ctx(); the result is then null too.
  const auto* m = ctx.GetContext().ValueAs<std::shared_ptr<model::AuditMessage>>("audit");
  return m ? *m : nullptr;
}

// Reads the row anew at each call, so a test sees its own changes. A failed read marks the test as
// failed and returns a default user, and the test goes on.
model::User AccessTest::U(int64_t id) {
  auto ctx = Ctx();
  auto u = store::UserPQStore(*db_).GetUserByID(*ctx, id);
  EXPECT_TRUE(u) << "user " << id;
  return u ? *u : model::User{};
}

model::Domain AccessTest::D(int64_t id) {
  auto ctx = Ctx();
  auto d = db_->GetAnyByID(*ctx, id);
  EXPECT_TRUE(d) << "domain " << id;
  return d ? *d : model::Domain{};
}

// The ASSERT leaves only this function; the calling test continues after a failed statement.
void AccessTest::Exec(const std::string& sql) { ASSERT_FALSE(db_->GetRunnerDB().ExecScript(sql)) << sql; }

int64_t AccessTest::Int(const std::string& sql) {
  auto v = db_->GetRunnerDB().Get<int64_t>(pg::Statement::Dynamic(sql));
  EXPECT_TRUE(v) << sql << ": " << (v ? "" : v.error().Message());
  // A failed query gives -1 besides the test failure, so a comparison with an expected count does
  // not pass by accident.
  return v ? *v : -1;
}

std::string AccessTest::Text(const std::string& sql) {
  auto v = db_->GetRunnerDB().Get<std::optional<std::string>>(pg::Statement::Dynamic(sql));
  EXPECT_TRUE(v) << sql << ": " << (v ? "" : v.error().Message());
  // SQL NULL and a failed query both read as "<null>", but only the failure also fails the test.
  // An empty string stays empty and so can be told from NULL.
  return v && *v ? **v : "<null>";
}

Error AccessTest::InTx(const std::function<Error(model::DBContext&)>& fn) {
  auto ctx = Ctx();
  return db_->DoInTransactionMode(*ctx, fn);
}

// Needs four connections at the same time: the holder, one for each thread and one for the polling
// query. The pool of 24 opened in SetUp leaves room for that.
bool AccessTest::BothWaitedOn(const std::string& hold, const std::function<void()>& first,
                              const std::function<void()>& second) {
  auto held = pg::Tx::Begin(S().DBPool(), Context());
  EXPECT_TRUE(held) << held.error().Message();
  if (!held) return false;
  EXPECT_FALSE((*held)->RunScript(Context(), hold)) << hold;
  std::thread one(first), two(second);
  const bool waiting = zc::testing::Eventually([&] {
    // Runs outside the holding transaction, since PostgreSQL keeps one snapshot of
    // pg_stat_activity for a whole transaction and polling inside it would keep seeing the first
    // answer. The database filter leaves out waiters elsewhere on the server. Exactly two must
    // wait; one, three or a failed query (-1) keeps the poll going.
    return Int("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = current_database()") == 2;
  });
  // Must come before the joins, or threads blocked on the held locks would never finish. It
  // happens even when the wait was not seen, and it undoes whatever hold changed, so only its
  // locks matter. The check is not fatal because both threads have to be joined: destroying a
  // joinable std::thread ends the program.
  EXPECT_FALSE((*held)->Rollback(Context()));
  one.join();
  two.join();
  return waiting;
}

}  // namespace zc::service::role::testing
