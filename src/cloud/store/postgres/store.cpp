/*
 * Connects a request's context with the PostgreSQL pool: an adapter lets the transaction code keep
 * its state in the context, and getRunnerConn later finds that transaction there, or falls back to
 * the pool. The transaction forms differ only in the isolation level they hand to one shared
 * method. A process-wide table, guarded by a mutex, holds one listener per pool for narrowed
 * global rights. A writer reports the affected users through the context, and the listener hears
 * of them only after the commit. The two clocks can be replaced for a store.
 */
#include "cloud/store/postgres/store.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "cloud/store/postgres/rights_listener.h"
#include "cloud/util/timeutil.h"

namespace zc::store {

namespace {

// The request context as the carrier of its transaction.
class DBContextCarrier final : public pg::TxCarrier {
 public:
  explicit DBContextCarrier(model::DBContext& ctx) : ctx_(ctx) {}
  Context GetContext() const override { return ctx_.GetContext(); }
  std::any GetStoreTx() const override { return ctx_.GetStoreTx(); }
  void SetStoreTx(std::any tx) override { ctx_.SetStoreTx(std::move(tx)); }
  void ClearStoreTx() override { ctx_.ClearStoreTx(); }
  // The exchange leaves the context's list empty, so a function is handed out once and cannot run
  // again after a later commit on the same context.
  std::vector<pg::AfterCommitFunc> TakeAfterCommitFuncs() override {
    model::AfterCommitFuncs funcs = std::exchange(ctx_.GetAfterCommitFuncs(), {});
    std::vector<pg::AfterCommitFunc> out;
    out.reserve(funcs.size());
    for (auto& [name, fn] : funcs) out.push_back(std::move(fn));
    return out;
  }

 private:
  model::DBContext& ctx_;
};

}  // namespace

Error Store::doInTransactionMode(model::DBContext& ctx, std::string_view level, const TxFunc& fn) {
  DBContextCarrier carrier(ctx);
  return pg::RunInTx(dbc_, carrier, level, [&] { return fn(ctx); });
}

Error Store::DoInTx(model::DBContext& ctx, const TxFunc& fn) { return doInTransactionMode(ctx, "", fn); }

Error Store::DoInTxIsolationRepeatableRead(model::DBContext& ctx, const TxFunc& fn) {
  return doInTransactionMode(ctx, "REPEATABLE READ", fn);
}

Error Store::DoInTxIsolationReadCommitted(model::DBContext& ctx, const TxFunc& fn) {
  return doInTransactionMode(ctx, "READ COMMITTED", fn);
}

Error Store::DoInTransactionMode(model::DBContext& ctx, const TxFunc& fn) { return doInTransactionMode(ctx, "", fn); }

Error Store::DoInTransactionIsolationRepeatableRead(model::DBContext& ctx, const TxFunc& fn) {
  return doInTransactionMode(ctx, "REPEATABLE READ", fn);
}

void Store::SetClocks(Clock process, Clock host) {
  process_clock_ = std::move(process);
  host_clock_ = std::move(host);
}

namespace {
// One listener per pool: the copies of a store share it. A pool that is gone leaves an entry that
// names no live pool, never taken for a later pool at the same address.
struct RightsListener {
  std::weak_ptr<pg::Pool> pool;
  RightsNarrowedFunc fn;
};
std::mutex& RightsListenersMu() {
  // Never destroyed, like the map below, so a call made while the process is exiting still finds
  // both.
  static auto* mu = new std::mutex;
  return *mu;
}
std::map<const pg::Pool*, RightsListener>& RightsListeners() {
  static auto* all = new std::map<const pg::Pool*, RightsListener>;
  return *all;
}
}  // namespace

void OnGlobalRightsNarrowed(const Store& store, RightsNarrowedFunc fn) {
  std::lock_guard lk(RightsListenersMu());
  auto& all = RightsListeners();
  // Entries of closed pools are dropped at each registration, which keeps the table from growing
  // as pools come and go.
  std::erase_if(all, [](const auto& e) { return e.second.pool.expired(); });
  all[store.DBPool().get()] = RightsListener{store.DBPool(), std::move(fn)};
}

void GlobalRightsNarrowed(const Store& store, model::DBContext& ctx, std::vector<int64_t> userIDs) {
  if (userIDs.empty()) return;
  RightsNarrowedFunc fn;
  {
    // The listener is copied and the lock released before anything else happens, so no listener
    // runs under this mutex.
    std::lock_guard lk(RightsListenersMu());
    auto& all = RightsListeners();
    auto it = all.find(store.DBPool().get());
    if (it != all.end() && it->second.pool.lock() == store.DBPool()) fn = it->second.fn;
  }
  if (!fn) return;
  // unique removes only equal neighbours, so the sort must come first: {7, 3, 7} becomes {3, 7}.
  std::sort(userIDs.begin(), userIDs.end());
  userIDs.erase(std::unique(userIDs.begin(), userIDs.end()), userIDs.end());
  // Several writes of one transaction each tell their own users.
  static std::atomic<uint64_t> seq{0};
  // The function keeps a reference to ctx, so the context must outlive the commit; the list of
  // users is moved in and owned by the function.
  ctx.AddAfterCommitFunc("globalRightsNarrowed-" + std::to_string(++seq),
                         [&ctx, fn = std::move(fn), users = std::move(userIDs)] { fn(ctx, users); });
}

model::Time Store::ProcessNow() const { return process_clock_ ? process_clock_() : util::TimeMachineTimeNow(); }

namespace {
template <class T>
T SystemNow() {
  if constexpr (requires { T::Now(); }) {
    return T::Now();
  } else {
    return std::chrono::system_clock::now();
  }
}
}  // namespace

model::Time Store::HostNow() const { return host_clock_ ? host_clock_() : SystemNow<model::Time>(); }

pg::Runner Store::getRunnerConn(model::DBContext& ctx) const {
  DBContextCarrier carrier(ctx);
  auto tx = pg::CarriedTx(carrier);
  if (tx && *tx) return pg::Runner(**tx, ctx.GetContext());
  return pg::Runner(*dbc_, ctx.GetContext());
}

}  // namespace zc::store
