/*
 * Builds one migrated database for the media tests, fills it by script and shares a single Store
 * between them. SetUp takes that store, makes a backups store over it and begins the transaction.
 * As the Store is shared, clocks pinned by one case would stay pinned for later ones, so AfterCase
 * resets them.
 */
#include "media_fixture.h"


#include "cloud/store/postgres/init.h"
#include "support/pgdb.h"

namespace zc::store::fixture {

namespace {

// Fixed ids stay below the sequences, which continue at 1001. Node 24 is itself live, although its
// domain 12 and its parent node 23 are deleted.
const char* kWorldSQL = R"SQL(
INSERT INTO users (id, name, password, email, zn_password, locale, history_time) VALUES
  (1, 'Ann', 'h', 'Ann@Example.com', '', 'ru', NULL),
  (2, 'Bob', 'h', 'bob@example.com', '', 'en', NULL),
  (3, 'Gone', 'h', 'gone@example.com', '', 'de', '2021-01-01Z');
SELECT setval('users_id_seq', 1000);

INSERT INTO domain (id, create_time, name, mm_size, history_time) VALUES
  (10, now(), 'north', 0, NULL), (11, now(), 'south', 0, NULL), (12, now(), 'closed', 0, '2021-01-01Z');
SELECT setval('domain_id_seq', 1000);

INSERT INTO domain_nodes (id, path, name, domain_id, history_time) VALUES
  (20, '1.2', 'group', NULL, NULL), (21, '1.2.3', 'north', 10, NULL), (22, '1.4', 'south', 11, NULL),
  (23, '1.5', 'old group', NULL, '2021-01-01Z'), (24, '1.5.6', 'closed', 12, NULL);
SELECT setval('domain_nodes_id_seq', 1000);

INSERT INTO containers (domain_id, name, vms_node_name, status) VALUES
  (10, 'Hall', 'vms-hall', 'active'), (12, 'Gone', 'vms-gone', 'deleted');
)SQL";


std::shared_ptr<Store> World() {
  static testing::TempDatabase db{Migrations()};
  // Runs once, on the first call, after db exists. A failing script ends the run through Fatal.
  static std::shared_ptr<Store> store = [] {
    auto s = OpenStore(db.URL(), std::string(64, 'c'), "media");
    if (auto err = s->GetRunnerDB().ExecScript(kWorldSQL); err) Fatal("media", "world", err);
    return s;
  }();
  return store;
}

}  // namespace

void MediaTest::SetUp() {
  store_ = World();
  backups_ = std::make_unique<BackupsPQStore>(store_);
  Begin();
}

std::shared_ptr<pg::Pool> MediaTest::CasePool() { return store_->DBPool(); }

void MediaTest::AfterCase() { store_->SetClocks(nullptr, nullptr); }

void MediaTest::Pin(model::Time t) {
  auto clock = [t] { return t; };
  store_->SetClocks(clock, clock);
}

// Within one transaction PostgreSQL's now() stays at the transaction's start, so repeated reads
// there agree.
model::Time MediaTest::DbNow() {
  auto t = R().Get<model::Time>(pg::Statement::Dynamic("SELECT now()"));
  EXPECT_TRUE(t) << t.error().Message();
  return t ? *t : model::Time();
}

// A failed read marks the test and returns false, the same value as for a non-NULL result.
bool MediaTest::IsNull(const std::string& sql) {
  auto t = R().Get<std::optional<std::string>>(pg::Statement::Dynamic(sql));
  EXPECT_TRUE(t) << t.error().Message() << "\n" << sql;
  return t && !t->has_value();
}

std::shared_ptr<Store> MediaTest::Base() const { return store_; }

}  // namespace zc::store::fixture
