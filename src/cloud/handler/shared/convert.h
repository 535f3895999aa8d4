// The request context of the older APIs on the generated frames: every step of one request (the
// scheme checks, the rate limits, the handler method) works on the one ZCContext kept in the
// request's context under "ZARNEXCLOUD_CONTEXT", so what a step stores there (the user, the
// domain) the later steps see.
//
//   void AccessTokenAuthMiddleWare(w, r, next) override {
//     model::ZCContext& c = shared::ConvertContext(w, r, log_);
//     ...; c.SetUser(user); next(w, r);
//   }
#pragma once

#include <string_view>

#include "cloud/model/zccontext/zccontext.h"
#include "common/error.h"
#include "common/http/http.h"
#include "common/log.h"
#include "common/openapi/runtime.h"

namespace zc::shared {

inline constexpr std::string_view kZarnexCloudContextKey = "ZARNEXCLOUD_CONTEXT";

// The request's ZCContext, made on the first call: its logger is the request logger (under
// "loggerKey") or log, and it echoes the request id that the request logger stored under
// "XRequestIDKey". Later calls with the same request give the same context.
model::ZCContext& ConvertContext(http::ResponseWriter& w, http::Request& r, const log::Logger& log);

// What a handler method returns once it wrote its answer through the ZCContext.
inline zc::openapi::Response Written() { return nullptr; }

// The older envelope of an operation whose service is not part of this installation: 501
// {"result":"Error","resultObject":null,"messageKey":"error.not.implemented","statusCode":501}.
zc::openapi::Response NotImplementedAnswer(http::Request& r, std::string_view operation, const log::Logger& log);

// Binding failures of the generated frame (a path parameter that is not a number) in the older
// envelope: 400 "error.bad.request".
void WriteBindingError(http::ResponseWriter& w, http::Request& r, const Error& err, int status, const log::Logger& log);

// next, unless the request holds a text the store cannot hold (FindBadText: a NUL or bytes that
// are not UTF-8 in the path, a query parameter or a JSON body): that is answered before any work,
// 400 "error.bad.request" in the older envelope, its description naming the text.
http::Handler RefuseBadText(http::Handler next, const log::Logger& log);

}  // namespace zc::shared
