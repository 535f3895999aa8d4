// What the access-control operations of API version 3 share: the audit record a handler writes on
// the way out, after the service's transaction has ended, whatever the outcome.
#pragma once

#include <functional>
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

// fn's result (a service call giving Result<T>) through run, which runs a body in a transaction
// and gives its error or the transaction's: the result once the transaction has committed.
template <class T, class Run, class F>
Result<T> KeptThrough(Run&& run, F&& fn) {
  std::optional<T> kept;
  Error err = run([&](model::DBContext& tx) -> Error {
    auto r = fn(tx);
    if (!r) return r.error();
    kept.emplace(std::move(*r));
    return Error();
  });
  if (err) return Fail(err);
  return std::move(*kept);
}

// Runs fn (a service call giving Result<T>) in one transaction of the older layer's transaction
// service and gives its result once the transaction has committed; its error or the transaction's
// otherwise.
template <class T, class F>
Result<T> InTransaction(const backendV3Handlers& h, model::DBContext& ctx, F&& fn) {
  return KeptThrough<T>(
      [&](const auto& body) { return h.services().older->TransactionService().DoInTransactionMode(ctx, body); },
      std::forward<F>(fn));
}

// fn in one transaction of the older layer's transaction service, as InTransaction runs it, and
// again in a new one while it meets a concurrent change of the same nodes, users or policies (a
// lost race of the store, the overlap of two live policies the table refuses, a node path that
// moved under it): that change has committed, and the new run sees it and succeeds or is refused
// as it would be after it.
Error InTransactionDoRunAgainOnRace(const backendV3Handlers& h, model::DBContext& ctx,
                                    const std::function<Error(model::DBContext&)>& fn);

template <class T, class F>
Result<T> InTransactionRunAgainOnRace(const backendV3Handlers& h, model::DBContext& ctx, F&& fn) {
  return KeptThrough<T>([&](const auto& body) { return InTransactionDoRunAgainOnRace(h, ctx, body); },
                        std::forward<F>(fn));
}

// The same for a service call that gives only an error.
template <class F>
Error InTransactionDo(const backendV3Handlers& h, model::DBContext& ctx, F&& fn) {
  return h.services().older->TransactionService().DoInTransactionMode(
      ctx, [&](model::DBContext& tx) -> Error { return fn(tx); });
}

}  // namespace zc::v3
