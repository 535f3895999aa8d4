#include "common/pg/tx.h"

namespace zc::pg {

namespace {

const Statement& BeginStmt() {
  static const Statement s = Statement::Dynamic("BEGIN");
  return s;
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
  static const Error err = NewError("commit unexpectedly resulted in rollback");
  return err;
}

}  // namespace

const Error& ErrNilTxInContext() {
  static const Error err = NewError("transaction context set but is nil");
  return err;
}

Result<std::shared_ptr<Tx>> Tx::Begin(const std::shared_ptr<Pool>& pool, const Context& ctx) {
  auto lease = pool->Acquire(ctx);
  if (!lease) return Fail(lease.error());
  auto res = (*lease)->Run(ctx, BeginStmt(), {}, false);
  if (!res) return Fail(res.error());
  return std::shared_ptr<Tx>(new Tx(pool, std::move(*lease)));
}

Tx::~Tx() { lease_.Reset(); }

Result<ResultSet> Tx::Run(const Context& ctx, const Statement& stmt, std::span<const Arg> args) {
  std::lock_guard lock(mu_);
  if (done_) return Fail(ErrTxClosed());
  return lease_->Run(ctx, stmt, args, !pool_->ExecMode());
}

Error Tx::RunScript(const Context& ctx, std::string_view sql) {
  std::lock_guard lock(mu_);
  if (done_) return ErrTxClosed();
  return lease_->RunScript(ctx, sql);
}

Result<int64_t> Tx::CopyIn(const Context& ctx, std::string_view copy_sql, std::string_view data) {
  std::lock_guard lock(mu_);
  if (done_) return Fail(ErrTxClosed());
  return lease_->CopyIn(ctx, copy_sql, data);
}

Error Tx::CopyStart(const Context& ctx, std::string_view copy_sql) {
  std::lock_guard lock(mu_);
  if (done_) return ErrTxClosed();
  return lease_->CopyStart(ctx, copy_sql);
}

Error Tx::CopyPut(const Context& ctx, std::string_view data) {
  std::lock_guard lock(mu_);
  if (done_) return ErrTxClosed();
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
  done_ = true;
  auto res = lease_->Run(ctx, commit ? CommitStmt() : RollbackStmt(), {}, false);
  lease_.Reset();
  if (!res) return res.error();
  if (commit && res->CommandTag() == "ROLLBACK") return ErrCommitRollback();
  return Error();
}

Error Tx::Commit(const Context& ctx) { return End(ctx, true); }
Error Tx::Rollback(const Context& ctx) { return End(ctx, false); }

Result<std::shared_ptr<Tx>> CarriedTx(const TxCarrier& carrier) {
  std::any slot = carrier.GetStoreTx();
  if (!slot.has_value()) return std::shared_ptr<Tx>();
  const auto* tx = std::any_cast<std::shared_ptr<Tx>>(&slot);
  if (!tx || !*tx) return Fail(ErrNilTxInContext());
  return *tx;
}

Error RunInTx(const std::shared_ptr<Pool>& pool, TxCarrier& carrier, std::string_view isolation,
              const std::function<Error()>& fn) {
  auto carried = CarriedTx(carrier);
  if (!carried) return carried.error();
  if (*carried) return fn();

  if (!isolation.empty() && isolation != "READ COMMITTED" && isolation != "REPEATABLE READ" &&
      isolation != "SERIALIZABLE" && isolation != "READ UNCOMMITTED") {
    return NewError("pg: unknown isolation level \"" + std::string(isolation) + "\"");
  }
  const Context ctx = carrier.GetContext();
  auto began = Tx::Begin(pool, ctx);
  if (!began) return began.error();
  std::shared_ptr<Tx> tx = std::move(*began);
  if (!isolation.empty()) {
    auto res = tx->Run(ctx, Statement::Dynamic("SET TRANSACTION ISOLATION LEVEL " + std::string(isolation)), {});
    if (!res) {
      tx->Rollback(ctx);
      return Errorf("failed set isolation level: {}", res.error());
    }
  }

  // Whatever way fn ends, the slot is emptied; only a commit lets the after-commit functions run.
  auto abandon = [&] {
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
  if (auto cerr = tx->Commit(ctx); cerr) {
    carrier.ClearStoreTx();
    carrier.TakeAfterCommitFuncs();
    return cerr;
  }
  carrier.ClearStoreTx();
  for (auto& f : carrier.TakeAfterCommitFuncs()) {
    if (f) f();
  }
  return Error();
}

}  // namespace zc::pg
