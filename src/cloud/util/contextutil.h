// Moving the request id and the request logger between contexts.
#pragma once

#include <string>

#include "common/context.h"
#include "common/log.h"

namespace zc::util {

// ctx with "loggerKey" set to log extended by the field "xRequestId" = reqID (a new RandomID()
// when reqID is empty). "XRequestIDKey" itself is left as it is.
zc::Context ContextWithLoggerAndReqID(const zc::Context& ctx, const zc::log::Logger& log, std::string reqID);

// A fresh context without deadline or cancellation that carries the values of ctx under
// "XRequestIDKey" and "loggerKey" (an absent value stays absent), for work that must outlive
// the request that started it.
zc::Context NewContextWithCurrentContextValues(const zc::Context& ctx);

// The text under "XRequestIDKey"; empty when absent or not a text.
std::string GetXRequestIDFromCtx(const zc::Context& ctx);

}  // namespace zc::util
