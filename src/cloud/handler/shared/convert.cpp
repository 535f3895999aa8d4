#include "cloud/handler/shared/convert.h"
#include "common/http/texts.h"

#include <memory>
#include <string>

#include "cloud/errors/apperror.h"
#include "common/http/middleware.h"
#include "common/json/record.h"

namespace zc::shared {

model::ZCContext& ConvertContext(http::ResponseWriter& w, http::Request& r, const log::Logger& log) {
  if (const auto* held = r.ctx.ValueAs<std::shared_ptr<model::ZCContext>>(kZarnexCloudContextKey)) return **held;
  const log::Logger* reqLog = r.ctx.ValueAs<log::Logger>(http::kLoggerKey);
  auto c = std::make_shared<model::ZCContext>(w, r, reqLog ? *reqLog : log);
  if (const auto* id = r.ctx.ValueAs<std::string>(model::kXRequestIDKey)) c->SetKey(model::kXRequestIDKey, *id);
  model::ZCContext& ref = *c;
  r.SetContext(r.ctx.WithValue(std::string(kZarnexCloudContextKey), std::move(c)));
  return ref;
}

zc::openapi::Response NotImplementedAnswer(http::Request& r, std::string_view operation, const log::Logger& log) {
  std::string op(operation);
  return std::make_unique<zc::openapi::FuncResponse>([&r, op, log](http::ResponseWriter& w) {
    auto& c = ConvertContext(w, r, log);
    c.Log().WithField("operation", op).Debug("operation not implemented in this installation");
    util::ResultHolder body;
    body.Result = util::ActionResultError;
    body.MessageKey = "error.not.implemented";
    body.StatusCode = http::StatusNotImplemented;
    w.Header().Set("Content-Type", "application/json; charset=utf-8");
    if (const auto* id = c.Get(model::kXRequestIDKey)) {
      if (const auto* s = std::any_cast<std::string>(id)) w.Header().Set("X-Request-Id", *s);
    }
    w.WriteHeader(http::StatusNotImplemented);
    (void)w.Write(zc::json::Marshal(body));
    return Error();
  });
}

void WriteBindingError(http::ResponseWriter& w, http::Request& r, const Error& err, int status, const log::Logger& log) {
  auto& c = ConvertContext(w, r, log);
  if (status >= 500) {
    c.ResponseJSONError(apperror::NewAppError("internal.server.error", "internal server error", err));
    return;
  }
  c.ResponseJSONError(apperror::NewValidationError("error.bad.request", "bad request", err));
}

http::Handler RefuseBadText(http::Handler next, const log::Logger& log) {
  return [next = std::move(next), log](http::ResponseWriter& w, http::Request& r) {
    if (auto bad = http::FindBadText(r)) {
      ConvertContext(w, r, log).ResponseJSONError(apperror::NewValidationError("error.bad.request", bad.Message(), bad));
      return;
    }
    next(w, r);
  };
}

}  // namespace zc::shared
