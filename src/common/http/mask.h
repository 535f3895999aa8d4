// Credentials that never reach a log in the clear. Every log line that writes a request URL or a
// request dump replaces these values by the fixed mask: the query parameters authToken, token,
// uploaderSign, sign and password; the key segment of a /streaming/keys/{key} path; the headers
// Authorization, Proxy-Authorization, Cookie, Set-Cookie, X-Reroz-Auth, X-Service-Token,
// X-Uploader-Sign, X-ZarnexReroz-Sign, X-Scim-Proxy-Token, X-Reroz-Connkey, X-RerozClient-ConnKey
// and X-Api-Key.
#pragma once

#include <string>
#include <string_view>

namespace zc::http {

inline constexpr std::string_view kMask = "***";

// Whether the value of the query parameter (its name as received, escapes allowed) is masked.
// Names are compared without regard to case.
bool IsMaskedQueryParam(std::string_view raw_name);
// Whether the value of the header is masked (names without regard to case).
bool IsMaskedHeader(std::string_view name);

// The request target with the masked query values and the streaming key replaced by the mask;
// everything else stays as received.
std::string MaskRequestURI(std::string_view target);

}  // namespace zc::http
