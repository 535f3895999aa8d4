#include "cloud/appservices/infrastructure/transactor/transactor.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "cloud/store/postgres/store.h"
#include "common/pg/errors.h"

namespace zc::appservices::infrastructure {

namespace {

// Each round of a race has one winner: sixteen changes of one row at once took more than twelve
// runs for some of them.
constexpr int kRetriedTxAttempts = 32;
// The most of the pause before the next run grows by this much with each run, up to the longest,
// drawn at random so that the losers of one race do not meet again.
constexpr auto kRetriedTxPauseStep = std::chrono::milliseconds(5);
constexpr auto kRetriedTxLongestPause = std::chrono::milliseconds(100);

bool LostRace(const Error& err) {
  const std::string state = pg::SqlState(err);
  return state == "40001" || state == "40P01";
}

class StoreTransactor final : public Transactor {
 public:
  explicit StoreTransactor(std::shared_ptr<store::Store> db) : db_(std::move(db)) {}
  Error DoInTx(model::DBContext& ctx, const TxFunc& fn) override { return db_->DoInTx(ctx, fn); }
  Error DoInTxIsolationRepeatableRead(model::DBContext& ctx, const TxFunc& fn) override {
    return db_->DoInTxIsolationRepeatableRead(ctx, fn);
  }
  Error DoInTxIsolationReadCommitted(model::DBContext& ctx, const TxFunc& fn) override {
    return db_->DoInTxIsolationReadCommitted(ctx, fn);
  }

 private:
  std::shared_ptr<store::Store> db_;
};

}  // namespace

Error RunAgainOnLostRace(model::DBContext& ctx, const std::function<Error()>& run,
                         const std::function<bool(const Error&)>& also) {
  const bool own = !ctx.GetStoreTx().has_value();
  Error err;
  for (int attempt = 0; attempt < kRetriedTxAttempts; ++attempt) {
    err = run();
    if (!err || !own || !(LostRace(err) || (also && also(err))) || attempt + 1 == kRetriedTxAttempts) break;
    ctx.Log().WithError(err).WithField("attempt", int64_t(attempt + 1)).Debug("a concurrent change came first; running again");
    thread_local std::minstd_rand spread(std::random_device{}());
    std::uniform_int_distribution<int64_t> pause(
        0, std::min<int64_t>(kRetriedTxPauseStep.count() * (attempt + 1), kRetriedTxLongestPause.count()));
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(spread)));
  }
  return err;
}

Error RetriedRepeatableRead(Transactor& t, model::DBContext& ctx, const Transactor::TxFunc& fn,
                            const std::function<bool(const Error&)>& also) {
  return RunAgainOnLostRace(ctx, [&] { return t.DoInTxIsolationRepeatableRead(ctx, fn); }, also);
}

Error RetriedInTx(Transactor& t, model::DBContext& ctx, const Transactor::TxFunc& fn) {
  return RunAgainOnLostRace(ctx, [&] { return t.DoInTx(ctx, fn); });
}

Error RetriedReadCommitted(Transactor& t, model::DBContext& ctx, const Transactor::TxFunc& fn) {
  return RunAgainOnLostRace(ctx, [&] { return t.DoInTxIsolationReadCommitted(ctx, fn); });
}

std::shared_ptr<Transactor> NewStoreTransactor(std::shared_ptr<store::Store> db) {
  return std::make_shared<StoreTransactor>(std::move(db));
}

}  // namespace zc::appservices::infrastructure
