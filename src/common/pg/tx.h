// Transactions, and running work inside the one transaction that a request carries.
//
// A request's context object carries a slot for its open transaction and the functions to run
// once that transaction has committed (TxCarrier; the back end's DBContext is one). RunInTx:
// - joins the carried transaction when there is one (no commit, no rollback, the isolation level
//   asked for is ignored);
// - otherwise begins one (with the isolation level asked for), puts it into the slot, runs fn,
//   rolls back when fn fails or throws (the exception continues upward), else commits;
// - empties the slot whatever happens, then, after a commit only, takes the after-commit
//   functions out of the carrier and runs each once. A function that uses the store through the
//   same carrier therefore runs on the pool (or opens a transaction of its own). Functions
//   registered in a transaction that did not commit are dropped.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "common/pg/pool.h"

namespace zc::pg {

// BEGIN is not sent on its own: it goes to the server in one round trip with the transaction's
// first statement (a transaction that runs nothing sends nothing), so a transaction costs one
// round trip more than its statements, its COMMIT. A statement that fails with a failure of the
// session (the server restarted or went away) leaves nothing of the transaction behind, and its
// error carries zc::ErrUnavailable() (SessionLostWithNothingDone); a COMMIT that fails so may
// have been applied, and its error does not.
class Tx final : public Executor {
 public:
  // isolation: "" (the server's default) or a level RunInTx accepts.
  static Result<std::shared_ptr<Tx>> Begin(const std::shared_ptr<Pool>& pool, const Context& ctx,
                                           std::string_view isolation = "");
  // A transaction that was neither committed nor rolled back is rolled back by closing its
  // connection.
  ~Tx() override;

  Result<ResultSet> Run(const Context& ctx, const Statement& stmt, std::span<const Arg> args) override;
  Result<std::vector<ResultSet>> RunPipeline(const Context& ctx, std::span<const Queued> items,
                                             const Meanwhile& meanwhile = {}) override;
  Error RunScript(const Context& ctx, std::string_view sql) override;
  Result<int64_t> CopyIn(const Context& ctx, std::string_view copy_sql, std::string_view data) override;
  // A copy in steps (see Conn::CopyStart). No other statement may run between its start and end.
  Error CopyStart(const Context& ctx, std::string_view copy_sql);
  Error CopyPut(const Context& ctx, std::string_view data);
  Result<int64_t> CopyEnd(const Context& ctx, const char* abort_reason = nullptr);

  // "commit unexpectedly resulted in rollback" when the transaction had failed.
  Error Commit(const Context& ctx);
  // Rolling back a finished transaction does nothing.
  Error Rollback(const Context& ctx);

 private:
  Tx(std::shared_ptr<Pool> pool, Pool::Lease lease, const Statement* begin)
      : pool_(std::move(pool)), lease_(std::move(lease)), begin_(begin) {}
  Error End(const Context& ctx, bool commit);
  // Sends BEGIN alone when it has not gone yet (for the copy and script forms).
  Error BeginAlone(const Context& ctx);
  // After a failed first statement: BEGIN is pending again when the server never saw it.
  void KeepBeginIfUnsent(const Statement* begin);

  std::shared_ptr<Pool> pool_;
  // One statement at a time on the connection; held while the statement waits (a fiber yields).
  fiber::Mutex mu_;
  Pool::Lease lease_;
  const Statement* begin_;  // BEGIN with its isolation level; null once sent
  bool done_ = false;
};

using AfterCommitFunc = std::function<void()>;

// The request object that carries a transaction.
class TxCarrier {
 public:
  virtual ~TxCarrier() = default;
  virtual Context GetContext() const = 0;
  // The slot: an empty any when no transaction is open, else a std::shared_ptr<Tx>.
  virtual std::any GetStoreTx() const = 0;
  virtual void SetStoreTx(std::any tx) = 0;
  virtual void ClearStoreTx() = 0;
  // The functions registered to run after the commit, taken out (the carrier keeps none).
  virtual std::vector<AfterCommitFunc> TakeAfterCommitFuncs() = 0;
};

// "transaction context set but is nil": the slot holds something that is not a transaction.
const Error& ErrNilTxInContext();

// The transaction in the carrier's slot; null when the slot is empty; ErrNilTxInContext() when
// it holds something else.
Result<std::shared_ptr<Tx>> CarriedTx(const TxCarrier& carrier);

// isolation: "" (the server's default), "READ COMMITTED", "REPEATABLE READ" or "SERIALIZABLE".
Error RunInTx(const std::shared_ptr<Pool>& pool, TxCarrier& carrier, std::string_view isolation,
              const std::function<Error()>& fn);

}  // namespace zc::pg
