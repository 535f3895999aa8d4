/*
 * Builds contexts that carry the request logger and request id under the keys of commonutil, and
 * reads the id back.
 */
#include "cloud/util/contextutil.h"

#include "common/commonutil/requestid.h"
#include "common/xid.h"

namespace zc::util {

using zc::commonutil::kLoggerKey;
using zc::commonutil::kXRequestIDField;
using zc::commonutil::kXRequestIDKey;

zc::Context ContextWithLoggerAndReqID(const zc::Context& ctx, const zc::log::Logger& log, std::string reqID) {
  if (reqID.empty()) reqID = zc::RandomID();
  // The id goes into the logger's field only, so a newly made one shows in log lines but not
  // through GetXRequestIDFromCtx.
  return ctx.WithValue(std::string(kLoggerKey), log.WithField(std::string(kXRequestIDField), std::move(reqID)));
}

zc::Context NewContextWithCurrentContextValues(const zc::Context& ctx) {
  zc::Context out = zc::Context::Background();
  // The std::any is passed on as it is, whatever type it holds.
  if (const std::any* id = ctx.Value(kXRequestIDKey)) out = out.WithValue(std::string(kXRequestIDKey), *id);
  if (const std::any* log = ctx.Value(kLoggerKey)) out = out.WithValue(std::string(kLoggerKey), *log);
  return out;
}

std::string GetXRequestIDFromCtx(const zc::Context& ctx) { return zc::commonutil::GetRequestIdFromCtx(ctx); }

}  // namespace zc::util
