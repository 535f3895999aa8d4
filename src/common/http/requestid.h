// The request id every program's request frame carries: taken from the client's X-Request-Id
// when that is a short token, made anew otherwise. The id is the operator's handle on a request
// and goes into every log line of it and into the answer, so a client may name it but not fill
// it: an id of another form (too long, blanks, line breaks, quotes, bytes outside ASCII) is
// replaced by a fresh one, as for a request that came without one; the request itself is served
// as usual.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/http/http.h"

namespace zc::http {

// The longest client id taken. The system's own peers send far shorter ones: the request ids of
// its programs are 20 characters, nginx's $request_id 32, a UUID 36.
inline constexpr size_t kMostRequestIDBytes = 128;

// Whether a client's id is taken as it is: 1 to kMostRequestIDBytes characters of A-Z, a-z,
// 0-9, ".", "_", ":" and "-".
bool IsRequestIDToken(std::string_view id);

// The id of a request with these header fields: the value of X-Request-Id when it is a token
// (IsRequestIDToken), else a new RandomID.
std::string RequestIDOf(const Header& header);

}  // namespace zc::http
