#include "cloud/model/appcontext/appcontext.h"

#include "common/commonutil/requestid.h"
#include "common/xid.h"

namespace zc::appcontext {

using zc::commonutil::kLoggerKey;
using zc::commonutil::kXRequestIDKey;

void AppContext::AddAfterCommitFunc(std::string name, zc::model::AfterCommitFunc fn) {
  std::lock_guard lock(mu_);
  if (store_tx_.has_value()) {
    after_commit_funcs_[std::move(name)] = std::move(fn);
    return;
  }
  if (fn) fn();
}

zc::Context AppContext::AddValueToContext(std::string key, std::any value) {
  ctx_ = ctx_.WithValue(std::move(key), std::move(value));
  return ctx_;
}

zc::model::AfterCommitFuncs& AppContext::GetAfterCommitFuncs() {
  std::lock_guard lock(mu_);
  return after_commit_funcs_;
}

std::string AppContext::GetXRequestID() const { return zc::commonutil::GetRequestIdFromCtx(ctx_); }

std::shared_ptr<AppContext> NewAppContext(const zc::Context& ctx, std::optional<zc::log::Logger> log) {
  std::string id;
  if (const auto* v = ctx.ValueAs<std::string>(kXRequestIDKey)) {
    id = *v;
  } else {
    id = zc::RandomID();
  }
  if (!log) {
    if (const auto* l = ctx.ValueAs<zc::log::Logger>(kLoggerKey)) {
      log = *l;
    } else {
      log = zc::log::StandardLogger();
    }
  }
  return std::make_shared<AppContext>(std::move(*log), ctx.WithValue(std::string(kXRequestIDKey), std::move(id)));
}

}  // namespace zc::appcontext
