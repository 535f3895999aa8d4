// The mark of a failure that is a neighbour's and says nothing about the request: a server this
// program needs (PostgreSQL, Redis, object storage) could not be reached or would not yet take a
// session, so the work was not begun there. Clients of the layers find it with zc::Is(err, ErrUnavailable()) and
// answer "come again" (503 with Retry-After) rather than an internal failure.
#pragma once

#include "common/error.h"

namespace zc {

// "service unavailable". Errors of the database and Redis layers carry it as a cause when the
// server could not be reached (connecting failed, the server is starting or recovering, no
// pooled connection came).
const Error& ErrUnavailable();

}  // namespace zc
