/*
 * Splits a request target into path and query, and separately normalises a path. ReadTarget
 * rewrites the request in place and keeps the undecoded path beside the decoded one. CleanPath
 * works on text alone and is not called by ReadTarget, so r.path may still hold dot segments.
 */
#include "common/http/target.h"

#include "common/http/match.h"

#include <string>
#include <string_view>

namespace zc::http {

namespace {

// Whether t starts with the scheme and "://"; schemes are case-insensitive ("HTTP://host/").
bool HasScheme(std::string_view t, std::string_view scheme) {
  return t.size() >= scheme.size() + 3 && EqualFold(t.substr(0, scheme.size()), scheme) &&
         t.substr(scheme.size(), 3) == "://";
}

}  // namespace

bool ReadTarget(Request& r) {
  std::string_view t = r.target;
  if (HasScheme(t, "http") || HasScheme(t, "https")) {
    size_t scheme_end = t.find("://") + 3;
    size_t path_start = t.find_first_of("/?", scheme_end);
    if (r.host.empty()) r.host = std::string(t.substr(scheme_end, path_start == t.npos ? t.npos : path_start - scheme_end));
    t = path_start == t.npos ? std::string_view("/") : t.substr(path_start);
  }
  size_t q = t.find('?');
  std::string_view raw = t.substr(0, q);
  r.raw_query.clear();
  if (q != std::string_view::npos) {
    std::string_view query = t.substr(q + 1);
    r.raw_query.assign(query.substr(0, query.find('#')));
  }
  if (raw.empty()) raw = "/";
  r.raw_path.assign(raw);
  if (raw.find('%') == std::string_view::npos) {
    r.path.assign(raw);
    return true;
  }
  auto decoded = Unescape(raw, false);
  // On failure raw_path and raw_query are already replaced, while path keeps its former value.
  if (!decoded) return false;
  r.path = std::move(*decoded);
  return true;
}

std::string CleanPath(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 1);
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(i, end - i);
    i = end;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      size_t last = out.rfind('/');
      // Drops the last segment with its slash; at the root nothing is left to drop, so
      // "/a/../../b" gives "/b".
      out.resize(last == std::string::npos ? 0 : last);
      continue;
    }
    out += '/';
    out += seg;
  }
  if (out.empty()) out = "/";
  return out;
}

}  // namespace zc::http
