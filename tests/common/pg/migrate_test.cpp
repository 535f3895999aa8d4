// The migration runner against the loopback server.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/pg/migrate.h"
#include "common/pg/pool.h"
#include "common/pg/tx.h"
#include "support/pgdb.h"

namespace zc::pg {
namespace {

// Shares the standard logger's sink but raises the level to Panic, so what the runner logs below
// that level stays out of the test output.
log::Logger Quiet() { return log::Logger(log::StandardLogger().GetSink(), log::Level::Panic); }

// A set of n migrations; migration i creates table t<i>.
struct TestSet {
  std::vector<std::string> names, texts;
  // Entry i pairs names[i] with texts[i], so a test that changes one of those directly has to keep
  // the entry here in step.
  std::vector<EmbeddedFile> files;

  explicit TestSet(int n) {
    // Like the program's own set, the sets have no number 20 (see the ignored prefix below).
    for (int i = 1; i <= n + (n >= 20 ? 1 : 0); ++i) {
      // From n = 20 on the loop runs one number further to make up for this gap: n = 30 goes up to
      // 31 and still gives 30 files, while n = 5 ends at 5.
      if (i == 20) continue;
      // The zero-padded number makes the text order of the names their numeric order, which
      // comparing names with Records (ORDER BY id) relies on.
      Add(fmt::format("{:03}_table_{}.sql", i, i), fmt::format("-- +migrate Up\nCREATE TABLE t{} (id int);\n-- +migrate Down\nDROP TABLE t{};\n", i, i));
    }
  }
  void Add(std::string name, std::string text) {
    names.push_back(std::move(name));
    texts.push_back(std::move(text));
    // Growing names or texts may move their strings, so the entries are all made anew instead of
    // one being appended; this holds even if an entry refers to a string rather than copying it.
    files.clear();
    for (size_t i = 0; i < names.size(); ++i) files.push_back({names[i], texts[i]});
  }
  MigrationSource Source() const {
    return MigrationSource{files, "test_migration_lock", "test_migrations", {"020_"}};
  }
};

// Ids come in id order, not in the order they were applied. A failed read fails the test and
// yields an empty list, as ASSERT cannot be used in a function that returns a value.
std::vector<std::string> Records(Pool& pool) {
  auto ids = Runner(pool, Context()).Select<std::string>(Statement::Dynamic("SELECT id FROM test_migrations ORDER BY id"));
  EXPECT_TRUE(ids) << ids.error().Message();
  return ids ? *ids : std::vector<std::string>{};
}

// Looks in every schema of the database; a failed query counts as false.
bool TableExists(Pool& pool, const std::string& name) {
  auto n = Runner(pool, Context())
               .Get<int64_t>(Statement::Dynamic("SELECT count(*) FROM information_schema.tables WHERE table_name = $1"), name);
  return n && *n == 1;
}

TEST(Migrate, FromEmptyThenNothingLeft) {
  testing::TempDatabase db;
  auto pool = *Pool::New(db.URL());
  TestSet set(5);
  // An Error is true when it holds a failure, so ASSERT_FALSE here asserts success.
  ASSERT_FALSE(MigrateWithExplicitLock(pool, Quiet(), set.Source()));
  EXPECT_EQ(Records(*pool), set.names);
  EXPECT_TRUE(TableExists(*pool, "t5"));
  EXPECT_TRUE(TableExists(*pool, "test_migration_lock"));
  // A second run changes nothing.
  ASSERT_FALSE(MigrateWithExplicitLock(pool, Quiet(), set.Source()));
  EXPECT_EQ(Records(*pool), set.names);
  auto pending = PendingMigrations(pool, set.Source());
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->empty());
}

TEST(Migrate, AppliesTheRestInOrderAndToleratesTheWithdrawnRecord) {
  testing::TempDatabase db;
  auto pool = *Pool::New(db.URL());
  TestSet first(3);
  ASSERT_FALSE(MigrateWithExplicitLock(pool, Quiet(), first.Source()));
  ASSERT_TRUE(Runner(*pool, Context()).Exec(Statement::Dynamic("INSERT INTO test_migrations (id) VALUES ('020_old.sql')")));
  // Its first three names equal those already recorded, so 004 to 006 are what is left to apply.
  TestSet all(6);
  ASSERT_FALSE(MigrateWithExplicitLock(pool, Quiet(), all.Source()));
  auto applied = Runner(*pool, Context()).Select<std::string>(
      Statement::Dynamic("SELECT id FROM test_migrations WHERE id NOT LIKE '020_%' ORDER BY applied_at, id"));
  EXPECT_EQ(*applied, all.names);
}

TEST(Migrate, RefusesForeignAndNewerDatabases) {
  testing::TempDatabase db;
  auto pool = *Pool::New(db.URL());
  TestSet set(3);
  ASSERT_FALSE(MigrateWithExplicitLock(pool, Quiet(), set.Source()));

  TestSet other(3);
  // Only the name differs, the text still creates t2, so the refusal rests on the id alone.
  other.names[1] = "002_renamed.sql";
  other.files[1].name = other.names[1];
  other.Add("004_more.sql", "-- +migrate Up\nCREATE TABLE t4 (id int);\n");
  Error err = MigrateWithExplicitLock(pool, Quiet(), other.Source());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "wrong applied migration was found: id of migration record does not match the id of migration from "
            "list: 002_table_2.sql != 002_renamed.sql ");
  EXPECT_FALSE(TableExists(*pool, "t4")) << "nothing is applied after a failed check";

  // Both names match the first two records; what sets this database apart is its third record,
  // which the set does not have.
  TestSet older(2);
  err = MigrateWithExplicitLock(pool, Quiet(), older.Source());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("migrated by a newer build"), std::string::npos) << err.Message();
}

TEST(Migrate, AFailingMigrationKeepsThoseBeforeIt) {
  testing::TempDatabase db;
  auto pool = *Pool::New(db.URL());
  TestSet set(2);
  // The first statement is valid and the second names an unknown type, so t3 has been created by
  // the time the migration fails.
  set.Add("003_broken.sql", "-- +migrate Up\nCREATE TABLE t3 (id int);\nCREATE TABLE nope (id notatype);\n");
  Error err = MigrateWithExplicitLock(pool, Quiet(), set.Source());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("migrations not applied with error: applying migration 003_broken.sql"),
            std::string::npos)
      << err.Message();
  EXPECT_EQ(Records(*pool), (std::vector<std::string>{"001_table_1.sql", "002_table_2.sql"}));
  EXPECT_FALSE(TableExists(*pool, "t3")) << "the failed migration is rolled back whole";
}

TEST(Migrate, CommentedDownAndStatementBlocks) {
  testing::TempDatabase db;
  auto pool = *Pool::New(db.URL());
  TestSet set(0);
  // Without the plus sign "-- migrate Down" is a plain SQL comment, and table b still belongs to
  // the Up part. The real Down marker ends that part, so b is not dropped.
  set.Add("001_mixed.sql",
          "-- +migrate Up\n"
          "CREATE TABLE a (id int);\n"
          "-- migrate Down\n"
          "CREATE TABLE b (id int);\n"
          "-- +migrate StatementBegin\n"
          "INSERT INTO a VALUES (1); INSERT INTO b VALUES (2);\n"
          "-- +migrate StatementEnd\n"
          "-- +migrate Down\n"
          "DROP TABLE b;\n");
  ASSERT_FALSE(MigrateWithExplicitLock(pool, Quiet(), set.Source()));
  EXPECT_TRUE(TableExists(*pool, "b"));
  // 1 + 2 = 3. Had either insert been missed, the sum over its empty table would be NULL, and so
  // would the total.
  auto sum = Runner(*pool, Context()).Get<int64_t>(Statement::Dynamic("SELECT (SELECT sum(id) FROM a) + (SELECT sum(id) FROM b)"));
  EXPECT_EQ(*sum, 3);
}

TEST(Migrate, RacingProcessesMigrateOnce) {
  testing::TempDatabase db;
  TestSet set(30);
  std::vector<pid_t> kids;
  for (int k = 0; k < 3; ++k) {
    // No pool is open in the parent yet: each child opens its own, since a PostgreSQL connection
    // must not be shared across a fork.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto pool = Pool::New(db.URL());
      Error err = pool ? MigrateWithExplicitLock(*pool, Quiet(), set.Source()) : pool.error();
      if (err) std::fprintf(stderr, "child: %s\n", err.Message().c_str());
      // _exit runs no destructors, so the child's copy of db is not torn down while the others
      // still use the database.
      _exit(err ? 1 : 0);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto pool = *Pool::New(db.URL());
  // A migration recorded twice or left out by the race would make the lists differ.
  EXPECT_EQ(Records(*pool), set.names);
}

// A stop request while a migration waits for a lock another client holds on the table it alters
// ends the migration at once: its statement is cancelled, nothing of it is kept, and the next run
// applies it once the lock is gone.
TEST(Migrate, AStopEndsAMigrationThatWaitsAndKeepsNothingOfIt) {
  testing::TempDatabase db;
  auto pool = *Pool::New(db.URL());
  TestSet set(2);
  ASSERT_FALSE(MigrateWithExplicitLock(pool, Quiet(), set.Source()));
  set.Add("003_alter.sql", "-- +migrate Up\nCREATE TABLE t3 (id int);\nALTER TABLE t1 ADD COLUMN c int;\n");
  // Another client's transaction holds t1.
  auto holder = Tx::Begin(pool, Context());
  ASSERT_TRUE(holder) << holder.error().Message();
  // This mode conflicts with every other table lock and lasts until the transaction ends, so the
  // ALTER TABLE below has to wait.
  ASSERT_FALSE(Runner(**holder, Context()).ExecScript("LOCK TABLE t1 IN ACCESS EXCLUSIVE MODE"));
  auto [stop, request_stop] = WithCancel(Context());
  std::thread stopper([&, request = request_stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    request();
  });
  const auto started = std::chrono::steady_clock::now();
  // The holder lets go of t1 only after this call returns, so the migration cannot end by getting
  // its lock; t3 has been created by then and must be undone.
  Error err = MigrateWithExplicitLock(pool, Quiet(), set.Source(), stop);
  const auto took = std::chrono::steady_clock::now() - started;
  // Joined before the first assertion that may return early: destroying a thread that is still
  // joinable ends the whole process.
  stopper.join();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("applying migration 003_alter.sql"), std::string::npos) << err.Message();
  EXPECT_LT(took, std::chrono::seconds(10));
  (*holder)->Rollback(Context());
  EXPECT_FALSE(TableExists(*pool, "t3")) << "nothing of the stopped migration is kept";
  EXPECT_EQ(Records(*pool), (std::vector<std::string>{set.names[0], set.names[1]}));
  ASSERT_FALSE(MigrateWithExplicitLock(pool, Quiet(), set.Source()));
  EXPECT_EQ(Records(*pool), set.names);
  EXPECT_TRUE(TableExists(*pool, "t3"));
}

TEST(Migrate, OneConnectionIsNotEnough) {
  testing::TempDatabase db;
  auto pool = *Pool::New(db.URL(), PoolOptions{.max_open = 1});
  // The temporary set lives until the end of this statement, so its files outlast the call.
  Error err = MigrateWithExplicitLock(pool, Quiet(), TestSet(1).Source());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("at least two connections"), std::string::npos);
}

}  // namespace
}  // namespace zc::pg
