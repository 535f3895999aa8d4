/*
 * Builds the context a request runs in and the detached one that its undo steps run in.
 */
#include "uploader/model/context.h"

#include "common/xid.h"

namespace zc::uploader::model {

UContext NewContext(const Context& ctx, const log::Logger& service_log) {
  std::string id;
  Context c = ctx;
  // An empty id counts as none, so the log field is never blank.
  if (const auto* v = ctx.ValueAs<std::string>(kRequestIDKey); v != nullptr && !v->empty()) {
    id = *v;
  } else {
    id = RandomID();
    c = ctx.WithValue(std::string(kRequestIDKey), id);
  }
  return UContext(std::move(c), service_log.WithField("requestID", id), id);
}

namespace {

// The order matters: WithoutCancel applied last would also drop the new time limit.
std::pair<Context, CancelFunc> Detached(const Context& ctx, std::chrono::milliseconds limit) {
  return WithTimeout(WithoutCancel(ctx), limit);
}

}  // namespace

UndoContext::UndoContext(const UContext& request, std::chrono::milliseconds limit)
    : UndoContext(Detached(request.GetContext(), limit), request) {}

// The new UContext starts with an empty transaction slot.
UndoContext::UndoContext(std::pair<Context, CancelFunc> detached, const UContext& request)
    : cancel_(std::move(detached.second)), ctx_(std::move(detached.first), request.Log(), request.GetRequestID()) {}

}  // namespace zc::uploader::model
