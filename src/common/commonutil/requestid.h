// The two context keys every program shares and the reader of the request id.
#pragma once

#include <string>
#include <string_view>

#include "common/context.h"

namespace zc::commonutil {

// The request id (std::string) of a request, a queue message or a job run.
inline constexpr std::string_view kXRequestIDKey = "XRequestIDKey";
// The request's logger (zc::log::Logger), already carrying the field "xRequestId".
inline constexpr std::string_view kLoggerKey = "loggerKey";
// The log field that carries the request id.
inline constexpr std::string_view kXRequestIDField = "xRequestId";

// The request id under "XRequestIDKey"; empty when absent (or, defensively, not a text).
std::string GetRequestIdFromCtx(const zc::Context& ctx);

}  // namespace zc::commonutil
