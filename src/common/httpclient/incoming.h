// Reading the client address and the bearer token of an incoming request.
#pragma once

#include <string>

#include "common/error.h"
#include "common/http/http.h"

namespace zc::httpclient {

// The client address as the proxy in front reports it: the first X-Real-IP value, trimmed, when
// not empty; else the first X-Forwarded-For value up to its first comma, trimmed. The headers
// count only when the connection comes from a trusted proxy (http::IsTrustedProxy); otherwise,
// and when a proxy sent neither, the connection's peer address is the client's.
std::string GetClientIPFromRequest(const http::Request& r);
inline std::string GetClientIPByRequest(const http::Request& r) { return GetClientIPFromRequest(r); }

// "empty auth header" and "invalid auth header".
const Error& ErrEmptyAuthHeader();
const Error& ErrInvalidAuthHeader();

// The token of "Authorization: Bearer <token>" (the prefix in exactly this case; the token may
// be empty).
Result<std::string> GetJWTFromRequest(const http::Request& r);

}  // namespace zc::httpclient
