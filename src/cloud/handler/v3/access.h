// What the access-control operations of API version 3 share: the audit record a handler writes on
// the way out, after the service's transaction has ended, whatever the outcome.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "cloud/handler/v3/handlers.h"
#include "cloud/model/audit.h"

namespace zc::v3 {

// The audit record of one operation: the caller, the request's time zone and address, made before
// the service call. A record the service completes itself ("prepared") goes into the request's
// context under "audit", where the service adds what it found. Done gives it its key with the
// outcome and publishes it.
class AuditScope {
 public:
  AuditScope(const backendV3Handlers& h, model::DBContext& ctx, const model::User& user, const RequestMeta& meta,
             std::string key, bool prepared);
  model::AuditMessage& Msg() { return *msg_; }
  void Done(const Error& err);

 private:
  const backendV3Handlers& h_;
  model::DBContext& ctx_;
  std::string key_;
  std::shared_ptr<model::AuditMessage> msg_;
};

// Runs fn (a service call giving Result<T>) in one transaction of the older layer's transaction
// service and gives its result once the transaction has committed; its error or the transaction's
// otherwise.
template <class T, class F>
Result<T> InTransaction(const backendV3Handlers& h, model::DBContext& ctx, F&& fn) {
  std::optional<T> kept;
  Error err = h.services().older->TransactionService().DoInTransactionMode(ctx, [&](model::DBContext& tx) -> Error {
    auto r = fn(tx);
    if (!r) return r.error();
    kept.emplace(std::move(*r));
    return Error();
  });
  if (err) return Fail(err);
  return std::move(*kept);
}

// Whether a write of policies failed because another change of the same nodes, users or policies
// came first at the same moment (a deadlock, the overlap of two live policies the table refuses,
// a node path that moved under it): that change has committed, and a new run of the write sees it.
bool MetAConcurrentChange(const Error& err);
// A pause before the next run of a write that met a concurrent change: random, longer with each run.
void PauseBeforeRunningAgain(int run);

// InTransaction, run again in a new transaction while it meets a concurrent change, a few times:
// the new run sees what the other change did, and succeeds or is refused as it would be after it.
template <class T, class F>
Result<T> InTransactionRunAgainOnRace(const backendV3Handlers& h, model::DBContext& ctx, F&& fn) {
  constexpr int kRuns = 8;
  for (int run = 1;; ++run) {
    auto r = InTransaction<T>(h, ctx, fn);
    if (r || run == kRuns || !MetAConcurrentChange(r.error())) return r;
    ctx.Log().WithError(r.error()).WithField("attempt", int64_t{run}).Debug("a concurrent change came first; running again");
    PauseBeforeRunningAgain(run);
  }
}

// The same for a service call that gives only an error.
template <class F>
Error InTransactionDo(const backendV3Handlers& h, model::DBContext& ctx, F&& fn) {
  return h.services().older->TransactionService().DoInTransactionMode(
      ctx, [&](model::DBContext& tx) -> Error { return fn(tx); });
}

}  // namespace zc::v3
