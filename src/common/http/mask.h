// Credentials that never reach a log in the clear. Every log line that writes a request URL or a
// request dump replaces these values by the fixed mask: the query parameters authToken, token,
// uploaderSign, sign and password; the key segment of a /streaming/keys/{key} path, also in a path
// slightly off (letter case, empty, "." and ".." names, escaped letters and slashes); the headers
// Authorization, Proxy-Authorization, Cookie, Set-Cookie, X-Reroz-Auth, X-Service-Token,
// X-Uploader-Sign, X-ZarnexReroz-Sign, X-Scim-Proxy-Token, X-Reroz-Connkey, X-RerozClient-ConnKey
// and X-Api-Key.
//
// A log line also takes a bounded share of what a client sends: a request target, a path or a
// header value longer than its bound is cut, with a mark that says how long it was, so that no
// request can make a line (and the retained log) as long as its head.
#pragma once

#include <cstddef>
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

// A line that another program writes to a log of ours (nginx's error log, with its request lines,
// upstream URLs and referrers) with what MaskRequestURI masks masked in every word of it (the
// words between blanks and double quotes): a word as a request target, and one with an "=" but
// no "?" (the rest of a query that a quote of the client's cut off) as a query of its own.
std::string MaskLogLine(std::string_view line);

// The bounds of what a log line takes of one value a client gave: a request target or path, and
// any other value (a header's, a name).
inline constexpr size_t kMostLoggedTargetBytes = 2048;
inline constexpr size_t kMostLoggedValueBytes = 512;

// The value whole when it has at most `most` bytes; else its first bytes up to `most` (cut before
// a UTF-8 character that would not fit whole) and the mark "...(cut, <n> bytes in all)".
std::string CutForLog(std::string_view value, size_t most = kMostLoggedValueBytes);

// MaskRequestURI of the target, cut to kMostLoggedTargetBytes: the form of a target in a log line.
std::string LoggedRequestURI(std::string_view target);
// A request's path (decoded or as received) as a log line takes it: the streaming key masked as
// MaskRequestURI masks it, cut to kMostLoggedTargetBytes.
std::string LoggedPath(std::string_view path);

}  // namespace zc::http
