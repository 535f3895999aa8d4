// The bound of bound.h on every request a router serves, for the programs whose requests work
// with the database.
#pragma once

#include <chrono>

#include "common/http/http.h"

namespace zc::pg {

// Middleware that gives each request's context the bound (WithAnswerBound) before the next
// handler runs, so that no step of its database work waits on a silent server longer than that;
// zero or less passes requests on unchanged.
http::MiddlewareFunc BoundEachRequest(std::chrono::milliseconds bound);

}  // namespace zc::pg
