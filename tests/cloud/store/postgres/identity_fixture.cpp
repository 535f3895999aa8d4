/*
 * Builds one migrated database with a fixed identity world on first use and gives each test its
 * own stores over it. World::Get fills the plain tables with a script, then inserts four policies
 * through RolePQStore and keeps their generated ids. One instant read from the database serves as
 * World::now, as the boundary of those policies and as the time SetUp pins into the stores'
 * clocks. SetUp has to create the stores before Pin, which walks over all four. AfterCase pins
 * them again, so a case may move time without affecting the next.
 */
#include "identity_fixture.h"

#include <chrono>

#include <fmt/format.h>

#include "cloud/store/postgres/init.h"
#include "support/pgdb.h"

namespace zc::store::fixture {

namespace {

using namespace std::chrono_literals;

// The ids match the constants in the header. Each setval moves a sequence to 1000, so the next
// generated id is 1001 and can't collide with a fixed one. Ancestry is held in the dotted paths:
// 1.1.1.u103 lies under 1.1.1 and 1.1. The tree roots and roles 1 and 2 are not inserted here, so
// they must exist once the migrations have run.
const char* kWorldSQL = R"SQL(
INSERT INTO users (id, name, surname, password, email, zn_password, locale, local_user_info, phone_number,
                   create_time, history_time) VALUES
  (101, 'Admin', 'Root', 'h', 'admin@example.com', '', 'en', NULL, NULL, '2020-01-01Z', NULL),
  (102, 'Anna', 'Ant', 'h', 'ann@example.com', '', 'en', 'local-ann', '+100', '2020-01-02Z', NULL),
  (103, 'Bob', 'Bee', 'h', 'bob@example.com', '', 'de', NULL, '+200', '2020-01-03Z', NULL),
  (104, 'Cid', NULL, 'h', 'cid@example.com', '', 'en', NULL, NULL, '2020-01-04Z', NULL),
  (105, 'Del', 'Gone', 'h', 'del@example.com', '', 'en', NULL, NULL, '2020-01-05Z', '2021-01-01Z');
SELECT setval('users_id_seq', 1000);

INSERT INTO domain (id, create_time, name, mm_size, is_service) VALUES
  (201, now(), 'North-1', 0, false), (202, now(), 'South-2', 0, false), (203, now(), 'Service', 0, true);
SELECT setval('domain_id_seq', 1000);

INSERT INTO user_nodes (id, path, name, user_id, type) VALUES
  (11, '1.1', 'Staff', NULL, NULL), (12, '1.1.1', 'Night shift', NULL, NULL),
  (13, '1.1.1.u103', 'bob@example.com', 103, NULL), (14, '1.1.u102', 'ann@example.com', 102, NULL),
  (15, '1.2', 'Contractors', NULL, 'ldap'), (16, '1.2.u104', 'cid@example.com', 104, NULL),
  (17, '1.u101', 'admin@example.com', 101, NULL);
SELECT setval('user_nodes_id_seq', 1000);

INSERT INTO domain_nodes (id, path, name, domain_id, is_hidden) VALUES
  (21, '1.1', 'North', NULL, false), (22, '1.1.d201', 'north-1', 201, false),
  (23, '1.d202', 'south-2', 202, false), (24, '1.d203', 'service', 203, true);
SELECT setval('domain_nodes_id_seq', 1000);

INSERT INTO role_nodes (id, path, name, vms_role_name, permissions) VALUES
  (31, '1.1.1', 'viewer', 'viewer', '"viewWebClient"=>""'),
  (32, '1.2', 'guard', 'guard', '"viewMediaFiles"=>"", "share"=>""');
SELECT setval('role_nodes_id_seq', 1000);

INSERT INTO global_roles (id, uid, name, permissions, rank) VALUES
  (41, 'uid-auditor', 'auditor', '"viewUsers"=>"", "a"=>""', 10),
  (42, 'uid-manager', 'manager', '"editUsers"=>"", "b"=>""', 20);
SELECT setval('global_roles_id_seq', 1000);

INSERT INTO user_groups (id, name, is_default, global_role_id, history_time) VALUES
  (51, 'Admins', false, 42, NULL), (52, 'Staff', true, 41, NULL), (53, 'Old', false, 42, '2021-01-01Z');
SELECT setval('user_groups_id_seq', 1000);

INSERT INTO users_user_groups (user_id, user_group_id) VALUES (101, 51), (102, 52), (103, 52), (103, 53);
)SQL";

// Adds the fixture's label. The call is qualified because this overload hides the three-argument
// one of the enclosing namespace.
[[noreturn]] void Fatal(const std::string& what, const Error& err) { fixture::Fatal("identity", what, err); }

}  // namespace


// Leaves ID at its default, since InsertPolicy fills it in. An empty end time means an open
// policy. The paths are taken as given and not looked up, so the caller must pass the ones stored
// for the two nodes.
dr::Policy MakePolicy(int64_t userNode, std::string userPath, int64_t domainNode, std::string domainPath, int64_t role,
                      model::Time from, std::optional<model::Time> to) {
  dr::Policy p;
  p.UserNodeID = userNode;
  p.UserNodePath = std::move(userPath);
  p.DomainNodeID = domainNode;
  p.DomainNodePath = std::move(domainPath);
  p.RoleNodeID = role;
  p.FromTime = from;
  p.ToTime = to;
  return p;
}

World& World::Get() {
  // Initialised before world, whose initialiser needs its URL. Both are function-local statics, so
  // the set-up runs once, on the first call. The World is never deleted.
  static testing::TempDatabase db{Migrations()};
  static World* world = [] {
    auto* w = new World();
    w->base = OpenStore(db.URL(), std::string(64, 'c'), "identity");
    auto runner = w->base->GetRunnerDB();
    // Whole seconds, so the instant has no fraction that could be lost on the way through a
    // timestamp column. Policies that end or start exactly now depend on it comparing equal.
    auto now = runner.Get<model::Time>(pg::Statement::Dynamic("SELECT date_trunc('second', now())"));
    if (!now) Fatal("now", now.error());
    w->now = *now;
    if (auto err = runner.ExecScript(kWorldSQL); err) Fatal("world", err);

    RolePQStore roles(*w->base);
    const model::Time t = w->now;
    // Both clocks return the same copied instant, so the inserts below run at the very time that
    // ends Old and starts New.
    roles.SetClocks([t] { return t; }, [t] { return t; });
    auto ctx = appcontext::NewAppContext(Context());
    auto err = roles.DoInTx(*ctx, [&](model::DBContext& c) -> Error {
      // The id member points into w->policies, where the generated id is stored after the insert.
      // Paths are written out by hand and must agree with the script: node 11 is 1.1, node 23 is
      // 1.d202. 720h is 30 days.
      struct Grant {
        int64_t* id;
        int64_t user_node, domain_node, role;
        std::string user_path, domain_path;
        model::Time from;
        std::optional<model::Time> to;
      } grants[] = {
          {&w->policies.Staff, kStaff, kNorth, kOperator, "1.1", "1.1", t - 720h, std::nullopt},
          {&w->policies.Admin, kAdminNode, kDomainRoot, kAdminRole, "1.u101", "1", t - 720h, std::nullopt},
          {&w->policies.Old, kContractors, kSouth2Node, kViewer, "1.2", "1.d202", t - 720h, t},
          {&w->policies.New, kContractors, kSouth2Node, kGuard, "1.2", "1.d202", t, std::nullopt},
      };
      // The script writes no direct_policies rows; those the tests read come from these inserts.
      // The first error leaves the loop and ends in Fatal below.
      for (auto& g : grants) {
        auto p = MakePolicy(g.user_node, g.user_path, g.domain_node, g.domain_path, g.role, g.from, g.to);
        auto reach = roles.InsertPolicy(c, p);
        if (!reach) return reach.error();
        *g.id = p.ID;
      }
      return Error();
    });
    if (err) Fatal("policies", err);
    return w;
  }();
  return *world;
}

void IdentityTest::SetUp() {
  auto& w = World::Get();
  // New stores for each test, built on the shared base, so the database is not set up again.
  store_ = std::make_unique<Store>(*w.base);
  users_ = std::make_unique<UserPQStore>(*w.base);
  roles_ = std::make_unique<RolePQStore>(*w.base);
  ldap_ = std::make_unique<LdapPQStore>(*w.base);
  Pin(w.now);
  Begin();
}

void IdentityTest::Pin(model::Time t) {
  auto clock = [t] { return t; };
  // The element type is spelled out because the four pointers have different types, from which no
  // common one could be deduced.
  for (Store* s : std::initializer_list<Store*>{store_.get(), users_.get(), roles_.get(), ldap_.get()}) {
    s->SetClocks(clock, clock);
  }
}

std::shared_ptr<pg::Pool> IdentityTest::CasePool() { return World::Get().base->DBPool(); }

// Undoes whatever Pin the case made.
void IdentityTest::AfterCase() { Pin(World::Get().now); }

// The set drops order and duplicates, so callers compare just which pairs exist. A failed query
// marks the test as failed and gives an empty set.
std::set<std::pair<int64_t, int64_t>> IdentityTest::DirectOfUser(int64_t user) {
  auto rows = R().Select<std::tuple<int64_t, int64_t>>(pg::Statement::Dynamic(
      "SELECT domain_id, role_id FROM direct_policies WHERE user_id = " + std::to_string(user)));
  EXPECT_TRUE(rows) << Msg(ErrOf(rows));
  std::set<std::pair<int64_t, int64_t>> out;
  if (rows) {
    for (auto& [d, r] : *rows) out.insert({d, r});
  }
  return out;
}

// On failure the test is marked and an empty string comes back, so the caller goes on without a
// crash.
std::string IdentityTest::Sealed(const std::string& plain) {
  auto s = store_->Secrets().Seal(plain);
  EXPECT_TRUE(s);
  return s ? *s : std::string();
}

}  // namespace zc::store::fixture
