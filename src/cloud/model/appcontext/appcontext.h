// AppContext: the DBContext of a request, a queue message or a scheduled job run.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "cloud/model/appcontext/dbcontext.h"

namespace zc::appcontext {

class AppContext final : public zc::model::DBContext {
 public:
  AppContext(zc::log::Logger log, zc::Context ctx) : log_(std::move(log)), ctx_(std::move(ctx)) {}

  void AddAfterCommitFunc(std::string name, zc::model::AfterCommitFunc fn) override;
  zc::Context AddValueToContext(std::string key, std::any value) override;
  void ClearStoreTx() override { store_tx_.reset(); }
  zc::model::AfterCommitFuncs& GetAfterCommitFuncs() override;
  zc::Context GetContext() const override { return ctx_; }
  std::any GetStoreTx() const override { return store_tx_; }
  std::string GetXRequestID() const override;
  zc::log::Logger Log() const override { return log_; }
  void SetContext(zc::Context ctx) override { ctx_ = std::move(ctx); }
  void SetLog(zc::log::Logger log) override { log_ = std::move(log); }
  void SetStoreTx(std::any tx) override { store_tx_ = std::move(tx); }

 private:
  zc::log::Logger log_;
  std::any store_tx_;
  zc::Context ctx_;
  zc::model::AfterCommitFuncs after_commit_funcs_;
  // Guards after_commit_funcs_. Recursive so that a function run at once (no transaction open)
  // that registers another one on the same context does not deadlock.
  std::recursive_mutex mu_;
};

// A new AppContext over ctx:
// - the request id is the text under "XRequestIDKey" of ctx, or a new RandomID() when absent;
// - the logger is log, else the logger under "loggerKey" of ctx, else the standard logger (the
//   request id is not added to it: a request logger already carries it);
// - the carried context is ctx with "XRequestIDKey" set to the request id.
std::shared_ptr<AppContext> NewAppContext(const zc::Context& ctx,
                                          std::optional<zc::log::Logger> log = std::nullopt);

}  // namespace zc::appcontext
