/*
 * Runs a transaction on one leased connection and ties it to the request object that carries it.
 * BEGIN waits in begin_ until the first statement takes it along, or goes alone ahead of a script
 * or copy; from then on begin_ is null and statements go out as they are. A mutex lets one
 * operation at a time use the lease, and done_ turns away whatever comes after the end. RunInTx
 * sits on top: it joins a carried transaction or begins, ends and unhooks its own.
 */
#include "common/pg/tx.h"

#include <string>
#include <utility>
#include <vector>

#include "common/pg/failed_statement.h"

namespace zc::pg {

namespace {

// BEGIN with an isolation level RunInTx accepts; null for any other.
const Statement* BeginStmt(std::string_view isolation) {
  // Static, because a Tx keeps the pointer until its first statement. The level is matched
  // exactly, so "serializable" in lower case gives null, and the caller's text never becomes part
  // of the SQL.
  static const Statement plain = Statement::Dynamic("BEGIN");
  static const Statement read_committed = Statement::Dynamic("BEGIN ISOLATION LEVEL READ COMMITTED");
  static const Statement repeatable_read = Statement::Dynamic("BEGIN ISOLATION LEVEL REPEATABLE READ");
  static const Statement serializable = Statement::Dynamic("BEGIN ISOLATION LEVEL SERIALIZABLE");
  static const Statement read_uncommitted = Statement::Dynamic("BEGIN ISOLATION LEVEL READ UNCOMMITTED");
  if (isolation.empty()) return &plain;
  if (isolation == "READ COMMITTED") return &read_committed;
  if (isolation == "REPEATABLE READ") return &repeatable_read;
  if (isolation == "SERIALIZABLE") return &serializable;
  if (isolation == "READ UNCOMMITTED") return &read_uncommitted;
  return nullptr;
}
const Statement& CommitStmt() {
  static const Statement s = Statement::Dynamic("COMMIT");
  return s;
}
const Statement& RollbackStmt() {
  static const Statement s = Statement::Dynamic("ROLLBACK");
  return s;
}

const Error& ErrCommitRollback() {
  // Allocated and never freed, so the reference stays valid while other statics are destroyed at
  // exit.
  static const Error& err = *new Error(NewError("commit unexpectedly resulted in rollback"));
  return err;
}

}  // namespace

const Error& ErrNilTxInContext() {
  static const Error& err = *new Error(NewError("transaction context set but is nil"));
  return err;
}

Result<std::shared_ptr<Tx>> Tx::Begin(const std::shared_ptr<Pool>& pool, const Context& ctx,
                                      std::string_view isolation) {
  const Statement* begin = BeginStmt(isolation);
  if (!begin) return Fail(NewError("pg: unknown isolation level \"" + std::string(isolation) + "\""));
  // Takes the connection now, although nothing is sent yet: the transaction occupies it from here
  // until it ends or is destroyed.
  auto lease = pool->Acquire(ctx);
  if (!lease) return Fail(lease.error());
  return std::shared_ptr<Tx>(new Tx(pool, std::move(*lease), begin));
}

Tx::~Tx() { lease_.Reset(); }

// The caller holds mu_. Does nothing once BEGIN has gone, so each script or copy may call it
// first.
Error Tx::BeginAlone(const Context& ctx) {
  if (!begin_) return Error();
  auto res = lease_->Run(ctx, *std::exchange(begin_, nullptr), {}, false);
  return res ? Error() : res.error();
}

void Tx::KeepBeginIfUnsent(const Statement* begin) {
  // A statement refused before anything went to the server (an argument that failed its check)
  // leaves the connection outside a transaction: BEGIN must still go first, with the next
  // statement, or that statement would run and stay on its own.
  if (lease_->Idle()) begin_ = begin;
}

Result<ResultSet> Tx::Run(const Context& ctx, const Statement& stmt, std::span<const Arg> args) {
  std::lock_guard lock(mu_);
  if (done_) return Fail(ErrTxClosed());
  if (!begin_) {
    auto res = lease_->Run(ctx, stmt, args, !pool_->ExecMode());
    if (!res) return Fail(SessionLostWithNothingDone(res.error()));
    return res;
  }
  // BEGIN takes place 0 and the statement place 1, which is why the result returned below is the
  // second one.
  const Queued items[] = {{std::exchange(begin_, nullptr), {}}, {&stmt, args}};
  auto res = lease_->RunPipeline(ctx, items, !pool_->ExecMode());
  if (!res) {
    KeepBeginIfUnsent(items[0].stmt);
    // The index counts places in a pipeline that the caller of Run did not make, so it is taken
    // off the error.
    return Fail(SessionLostWithNothingDone(WithoutStatementIndex(res.error())));
  }
  return std::move((*res)[1]);
}

Result<std::vector<ResultSet>> Tx::RunPipeline(const Context& ctx, std::span<const Queued> items,
                                               const Meanwhile& meanwhile) {
  std::lock_guard lock(mu_);
  if (done_) return Fail(ErrTxClosed());
  if (!begin_) {
    auto res = lease_->RunPipeline(ctx, items, !pool_->ExecMode(), meanwhile);
    if (!res) return Fail(SessionLostWithNothingDone(res.error()));
    return res;
  }
  std::vector<Queued> all;
  all.reserve(items.size() + 1);
  all.push_back({std::exchange(begin_, nullptr), {}});
  all.insert(all.end(), items.begin(), items.end());
  auto res = lease_->RunPipeline(ctx, all, !pool_->ExecMode(), meanwhile);
  if (!res) {
    KeepBeginIfUnsent(all[0].stmt);
    // The places the caller knows: BEGIN's own failure belongs to no statement of its.
    auto at = FailedStatementIndex(res.error());
    // With BEGIN in front, the caller's items[2] ran at place 3, so a failure at 3 is reported as
    // 2. Place 0 is BEGIN itself and is reported without an index.
    if (!at || *at == 0) return Fail(SessionLostWithNothingDone(WithoutStatementIndex(res.error())));
    return Fail(FailedStatement(*at - 1, res.error()));
  }
  // Drops BEGIN's result, so that result n belongs to items[n] again.
  res->erase(res->begin());
  return res;
}

Error Tx::RunScript(const Context& ctx, std::string_view sql) {
  std::lock_guard lock(mu_);
  if (done_) return ErrTxClosed();
  if (auto err = BeginAlone(ctx); err) return SessionLostWithNothingDone(err);
  return SessionLostWithNothingDone(lease_->RunScript(ctx, sql));
}

Result<int64_t> Tx::CopyIn(const Context& ctx, std::string_view copy_sql, std::string_view data) {
  std::lock_guard lock(mu_);
  if (done_) return Fail(ErrTxClosed());
  // A copy cannot join BEGIN in a pipeline of statements, so BEGIN costs a round trip of its own
  // here when it is still pending.
  if (auto err = BeginAlone(ctx); err) return Fail(SessionLostWithNothingDone(err));
  auto res = lease_->CopyIn(ctx, copy_sql, data);
  if (!res) return Fail(SessionLostWithNothingDone(res.error()));
  return res;
}

// mu_ is held for each step and released between them, so the lock does not keep other statements
// out of a running copy; the caller has to.
Error Tx::CopyStart(const Context& ctx, std::string_view copy_sql) {
  std::lock_guard lock(mu_);
  if (done_) return ErrTxClosed();
  if (auto err = BeginAlone(ctx); err) return err;
  return lease_->CopyStart(ctx, copy_sql);
}

Error Tx::CopyPut(const Context& ctx, std::string_view data) {
  std::lock_guard lock(mu_);
  if (done_) return ErrTxClosed();
  // Sends no BEGIN: CopyStart has already done so.
  return lease_->CopyPut(ctx, data);
}

Result<int64_t> Tx::CopyEnd(const Context& ctx, const char* abort_reason) {
  std::lock_guard lock(mu_);
  if (done_) return Fail(ErrTxClosed());
  return lease_->CopyEnd(ctx, abort_reason);
}

Error Tx::End(const Context& ctx, bool commit) {
  std::lock_guard lock(mu_);
  if (done_) return commit ? ErrTxClosed() : Error();
  // Set before anything is sent, so a COMMIT that fails cannot be tried again and a later Rollback
  // does nothing.
  done_ = true;
  if (begin_) {
    // Nothing was sent: there is nothing to end.
    lease_.Reset();
    return Error();
  }
  auto res = lease_->Run(ctx, commit ? CommitStmt() : RollbackStmt(), {}, false);
  lease_.Reset();
  if (!res) return res.error();
  // PostgreSQL answers COMMIT in a failed transaction with the tag ROLLBACK and no error, so the
  // tag is the only sign that nothing was kept.
  if (commit && res->CommandTag() == "ROLLBACK") return ErrCommitRollback();
  return Error();
}

Error Tx::Commit(const Context& ctx) { return End(ctx, true); }
Error Tx::Rollback(const Context& ctx) { return End(ctx, false); }

Result<std::shared_ptr<Tx>> CarriedTx(const TxCarrier& carrier) {
  std::any slot = carrier.GetStoreTx();
  if (!slot.has_value()) return std::shared_ptr<Tx>();
  // The pointer form of any_cast gives null for another type instead of throwing; a null Tx
  // pointer in the slot is refused as well.
  const auto* tx = std::any_cast<std::shared_ptr<Tx>>(&slot);
  if (!tx || !*tx) return Fail(ErrNilTxInContext());
  return *tx;
}

Error RunInTx(const std::shared_ptr<Pool>& pool, TxCarrier& carrier, std::string_view isolation,
              const std::function<Error()>& fn) {
  auto carried = CarriedTx(carrier);
  if (!carried) return carried.error();
  // Only the call that began the transaction ends it. An error from fn here undoes the work only
  // if the outer fn returns an error too.
  if (*carried) return fn();

  if (!BeginStmt(isolation)) return NewError("pg: unknown isolation level \"" + std::string(isolation) + "\"");
  const Context ctx = carrier.GetContext();
  auto began = Tx::Begin(pool, ctx, isolation);
  if (!began) return began.error();
  std::shared_ptr<Tx> tx = std::move(*began);

  // Whatever way fn ends, the slot is emptied; only a commit lets the after-commit functions run.
  auto abandon = [&] {
    // The result of the rollback is dropped, so the caller sees the error or exception of fn that
    // led here.
    tx->Rollback(ctx);
    carrier.ClearStoreTx();
    carrier.TakeAfterCommitFuncs();
  };
  carrier.SetStoreTx(std::any(tx));
  Error err;
  try {
    err = fn();
  } catch (...) {
    abandon();
    throw;
  }
  if (err) {
    abandon();
    return err;
  }
  // No rollback follows a failed commit, because End has already marked the transaction done and
  // given up the lease.
  if (auto cerr = tx->Commit(ctx); cerr) {
    carrier.ClearStoreTx();
    carrier.TakeAfterCommitFuncs();
    return cerr;
  }
  // Must come before the functions run: a RunInTx inside one of them would otherwise join the
  // finished transaction and get ErrTxClosed from its statements.
  carrier.ClearStoreTx();
  for (auto& f : carrier.TakeAfterCommitFuncs()) {
    // Calling an empty std::function throws, so empty ones are skipped. An exception from f leaves
    // RunInTx with the commit already applied and the remaining functions not run.
    if (f) f();
  }
  return Error();
}

}  // namespace zc::pg
