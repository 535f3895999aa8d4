// The case frame shared by the store fixtures: every case runs in a transaction of its own that
// is rolled back afterwards, so cases see the fixture's world and never each other's changes;
// raw SQL runs on that transaction for set-up and checks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/model/appcontext/appcontext.h"
#include "cloud/model/domain.h"
#include "cloud/model/user.h"
#include "cloud/store/postgres/store.h"
#include "common/error.h"
#include "common/pg/pool.h"
#include "common/pg/runner.h"
#include "common/pg/tx.h"

namespace zc::store::fixture {

class StoreCase : public ::testing::Test {
 protected:
  // Rolls the last case back.
  void TearDown() override;

  // The pool the cases' transactions are begun on.
  virtual std::shared_ptr<pg::Pool> CasePool() = 0;
  // Puts back what a case may change outside its transaction (the stores' clocks); runs after
  // every rollback.
  virtual void AfterCase() {}

  // Begins the case's transaction on CasePool(), in a fresh context that carries it.
  void Begin();
  // Rolls the case's transaction back (nothing when none is open), then AfterCase().
  void Rollback();
  // Runs body in a fresh transaction that is rolled back afterwards; the name marks failures.
  void Case(std::string_view name, const std::function<void()>& body);

  model::DBContext& Ctx() { return *ctx_; }

  // Raw SQL on the case's transaction.
  pg::Runner R();
  void Sql(const std::string& sql);
  int64_t Int(const std::string& sql);
  // "<null>" for NULL.
  std::string Text(const std::string& sql);

  // A user or a domain record with only its id, for operations that take whole records.
  model::User UserRec(int64_t id) const;
  model::Domain DomainRec(int64_t id) const;

  // A fresh context without a transaction (for commits and concurrency); the caller cleans up.
  std::shared_ptr<appcontext::AppContext> PlainCtx() const;

  // Two writes of one key at once, each in a transaction of its own on CasePool(), both
  // committed: first runs and keeps its transaction open; second runs on a thread of its own
  // until it waits for a lock (the one first holds), then first commits and second once it has
  // returned. What second returned, and whether it waited for first. The caller cleans up.
  // whileWaiting, when given, runs on first's transaction once second waits, before the commit
  // (what first does after the other reached its lock); an error it returns rolls first back.
  struct Raced {
    Error second;
    bool met = false;
  };
  Raced WriteWhileAnotherWrites(const std::function<Error(model::DBContext&)>& first,
                                const std::function<Error(model::DBContext&)>& second,
                                const std::function<Error(model::DBContext&)>& whileWaiting = {});

 private:
  std::shared_ptr<appcontext::AppContext> ctx_;
  std::shared_ptr<pg::Tx> tx_;
};

// Opens the store on an empty database (its schema migrated) with the secrets key key_hex and a
// logger that writes nothing; a failure ends the test binary, naming the fixture.
std::shared_ptr<Store> OpenStore(const std::string& url, const std::string& key_hex, std::string_view fixture);

// Migrates the database of pool as the schema stood before the named migration (for the tests of
// what that migration does to rows an earlier schema held); an error when there is no such one.
Error MigrateUpTo(const std::shared_ptr<pg::Pool>& pool, std::string_view migration);

// Ends the test binary when a fixture's world cannot be built.
[[noreturn]] void Fatal(std::string_view fixture, const std::string& what, const Error& err);

// The text of an error, or "" for none.
std::string Msg(const Error& err);

template <class T>
std::vector<T> Sorted(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The error of a result, nil when it holds a value.
template <class T>
Error ErrOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

}  // namespace zc::store::fixture
