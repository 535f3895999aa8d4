// A transaction of a test's own on a database, begun with the given statements and held open until
// Commit (or the end of the object, which rolls it back): the rows or locks it takes stand in the
// way of the requests under test, so that a race is met in a known order.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/context.h"
#include "common/pg/pool.h"
#include "common/pg/tx.h"

namespace zc::testing {

class HeldTransaction {
 public:
  HeldTransaction(const std::string& url, const std::string& sql) {
    auto pool = pg::Pool::New(url, {.max_open = 1, .max_idle = 1});
    EXPECT_TRUE(pool) << pool.error().Message();
    if (!pool) return;
    pool_ = *pool;
    auto tx = pg::Tx::Begin(pool_, Context());
    EXPECT_TRUE(tx) << tx.error().Message();
    if (!tx) return;
    tx_ = *tx;
    EXPECT_FALSE(tx_->RunScript(Context(), sql)) << sql;
  }
  // More of the change, in its transaction.
  Error Run(const std::string& sql) { return tx_ ? tx_->RunScript(Context(), sql) : NewError("no transaction"); }
  void Commit() {
    if (tx_) EXPECT_FALSE(tx_->Commit(Context()));
  }

 private:
  std::shared_ptr<pg::Pool> pool_;
  std::shared_ptr<pg::Tx> tx_;
};

}  // namespace zc::testing
