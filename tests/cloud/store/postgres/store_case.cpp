/*
 * Gives store tests a context bound to an open transaction, plus the start-up steps their fixtures
 * share. Begin puts the same transaction into both tx_ and ctx_, so store calls made through the
 * context and raw SQL made through R() see each other's uncommitted rows. Rollback undoes both,
 * and Case chains the two around a test body. WriteWhileAnotherWrites works apart from that pair,
 * with two contexts and transactions of its own that it commits for real.
 */
#include "store_case.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "cloud/store/postgres/init.h"
#include "support/system.h"

namespace zc::store::fixture {

void StoreCase::TearDown() { Rollback(); }

void StoreCase::Begin() {
  ctx_ = appcontext::NewAppContext(Context());
  auto tx = pg::Tx::Begin(CasePool(), ctx_->GetContext());
  ASSERT_TRUE(tx) << tx.error().Message();
  tx_ = *tx;
  ctx_->SetStoreTx(tx_);
}

void StoreCase::Rollback() {
  if (tx_) {
    auto err = tx_->Rollback(Context());
    EXPECT_FALSE(err) << err.Message();
  }
  // Clearing tx_ makes a second call harmless: TearDown after an explicit Rollback skips the
  // database and only runs AfterCase again.
  tx_.reset();
  if (ctx_) ctx_->ClearStoreTx();
  AfterCase();
}

// The leading Rollback drops whatever SetUp or the previous case left open. This body's own
// transaction stays open until the next Case or TearDown.
void StoreCase::Case(std::string_view name, const std::function<void()>& body) {
  SCOPED_TRACE(std::string(name));
  Rollback();
  Begin();
  body();
}

pg::Runner StoreCase::R() { return pg::Runner(*tx_, ctx_->GetContext()); }

void StoreCase::Sql(const std::string& sql) {
  auto err = R().ExecScript(sql);
  ASSERT_FALSE(err) << sql << ": " << err.Message();
}

int64_t StoreCase::Int(const std::string& sql) {
  auto v = R().Get<int64_t>(pg::Statement::Dynamic(sql));
  EXPECT_TRUE(v) << sql << ": " << (v ? "" : v.error().Message());
  // A failed query has already marked the test, so -1 only lets it carry on.
  return v ? *v : -1;
}

std::string StoreCase::Text(const std::string& sql) {
  // The optional lets a NULL column count as a successful read; a failed query also yields
  // "<null>" but marks the test as well.
  auto v = R().Get<std::optional<std::string>>(pg::Statement::Dynamic(sql));
  EXPECT_TRUE(v) << sql << ": " << (v ? "" : v.error().Message());
  return v && *v ? **v : std::string("<null>");
}

model::User StoreCase::UserRec(int64_t id) const {
  model::User u;
  u.ID = id;
  return u;
}

model::Domain StoreCase::DomainRec(int64_t id) const {
  model::Domain d;
  d.ID = id;
  return d;
}

std::shared_ptr<appcontext::AppContext> StoreCase::PlainCtx() const { return appcontext::NewAppContext(Context()); }

StoreCase::Raced StoreCase::WriteWhileAnotherWrites(const std::function<Error(model::DBContext&)>& first,
                                                    const std::function<Error(model::DBContext&)>& second,
                                                    const std::function<Error(model::DBContext&)>& whileWaiting) {
  auto begin = [&](std::shared_ptr<appcontext::AppContext>& ctx) -> std::shared_ptr<pg::Tx> {
    ctx = PlainCtx();
    auto tx = pg::Tx::Begin(CasePool(), ctx->GetContext());
    EXPECT_TRUE(tx) << (tx ? std::string() : tx.error().Message());
    if (!tx) return nullptr;
    ctx->SetStoreTx(*tx);
    return *tx;
  };
  Raced out;
  std::shared_ptr<appcontext::AppContext> one, two;
  auto tx1 = begin(one);
  auto tx2 = begin(two);
  if (!tx1 || !tx2) return out;
  if (Error err = first(*one)) {
    ADD_FAILURE() << "the first write: " << err.Message();
    EXPECT_FALSE(tx1->Rollback(Context()));
    EXPECT_FALSE(tx2->Rollback(Context()));
    return out;
  }
  std::atomic<bool> returned = false;
  std::thread other([&] {
    out.second = second(*two);
    returned = true;
  });
  // Until second waits, or has returned without waiting.
  zc::testing::Eventually([&] {
    // Runs on the pool itself, outside both transactions, so the pool must have a connection to
    // spare beyond those two. The count covers the whole database: a lock wait from elsewhere
    // would make it 2 and leave met false.
    auto n = pg::Runner(*CasePool(), Context())
                 .Get<int64_t>(pg::Statement::Dynamic("SELECT count(*) FROM pg_stat_activity WHERE "
                                                      "wait_event_type = 'Lock' AND datname = current_database()"));
    out.met = n && *n == 1;
    return out.met || returned;
  });
  Error late = whileWaiting ? whileWaiting(*one) : Error();
  if (late) {
    ADD_FAILURE() << "the first write, while the second waits: " << late.Message();
    EXPECT_FALSE(tx1->Rollback(Context()));
  } else {
    // Must come before the join: second may be blocked on a lock that only the end of this
    // transaction releases.
    EXPECT_FALSE(tx1->Commit(Context()));
  }
  // After the join out.second is final and tx2 is no longer used by the other thread.
  other.join();
  if (out.second) {
    EXPECT_FALSE(tx2->Rollback(Context()));
  } else {
    EXPECT_FALSE(tx2->Commit(Context()));
  }
  return out;
}

Error MigrateUpTo(const std::shared_ptr<pg::Pool>& pool, std::string_view migration) {
  const auto files = MigrationFiles();
  const auto change =
      std::find_if(files.begin(), files.end(), [&](const pg::EmbeddedFile& f) { return f.name == migration; });
  if (change == files.end()) return NewError("no migration " + std::string(migration));
  auto before = Migrations();
  // Keeps the files listed ahead of the named one: a match at index 2 leaves files 0 and 1. The
  // named migration itself is not applied.
  before.files = files.first(static_cast<size_t>(change - files.begin()));
  return pg::MigrateWithExplicitLock(pool, log::Logger(log::StandardLogger().GetSink(), log::Level::Panic), before);
}

std::shared_ptr<Store> OpenStore(const std::string& url, const std::string& key_hex, std::string_view fixture) {
  if (url.empty()) Fatal(fixture, "no database", Error());
  cloud::config::DbEnv env;
  env.URL = url;
  env.MaxIdleConns = 4;
  env.MaxOpenConns = 16;
  auto s = InitPostgresStore(env, key_hex, log::Logger(log::StandardLogger().GetSink(), log::Level::Panic));
  if (!s) Fatal(fixture, "open", s.error());
  return *s;
}

void Fatal(std::string_view fixture, const std::string& what, const Error& err) {
  // A string_view need not end in a null byte, hence the explicit length.
  std::fprintf(stderr, "%.*s fixture: %s: %s\n", static_cast<int>(fixture.size()), fixture.data(), what.c_str(),
               err ? err.Message().c_str() : "");
  std::abort();
}

std::string Msg(const Error& err) { return err ? err.Message() : std::string(); }

}  // namespace zc::store::fixture
