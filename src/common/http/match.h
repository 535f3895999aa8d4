// Routers that read a request's method and path in other ways than the plain one before they look
// for the route (the Swagger-frame services of zarnexdata).
#pragma once

#include <string>
#include <string_view>

#include "common/http/router.h"

namespace zc::http {

// How a router reads a request's method and path before it looks for the route.
struct MatchRules {
  // The method is looked up in upper case: "get" finds the GET route (the handler still sees the
  // method as sent).
  bool upper_method = false;
  // The path is looked up cleaned (CleanPath), and so are the router's patterns: "/a//b/",
  // "/a/./b" and "/a/c/../b" find the route "/a/b". The 404 answer still names the path as sent.
  bool clean_path = false;
  // HEAD uses the GET route of a path without a HEAD route; when false such a HEAD is answered
  // 405 with the path's Allow header, as any other method the path has no route for.
  bool head_by_get = true;
};

// A router that reads methods and paths by the rules (a handle, as every Router).
Router NewRouter(MatchRules rules);

// A slash-separated path cleaned: repeated slashes collapse to one, "." segments go, a ".."
// segment takes the segment before it away (none above the root), and no trailing slash stays;
// what is left begins with "/" ("/" itself when nothing is). Escapes are left as they are
// ("/a/%2e%2e" stays), so the path is cleaned as it came, not as it decodes.
std::string CleanPath(std::string_view path);

}  // namespace zc::http
