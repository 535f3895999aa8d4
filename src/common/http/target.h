// Reading a request's target into its parts, as the server does for every request.
#pragma once

#include "common/http/http.h"

namespace zc::http {

// Fills r.raw_path, r.path and r.raw_query from r.target (an absolute target gives its authority
// to an empty r.host and loses it; an empty path is "/"); false when the path holds a bad escape,
// which the server refuses.
bool ReadTarget(Request& r);

}  // namespace zc::http
