// The one place where the database layer blocks on the server.
//
// Every wait of a connection (connecting, sending, reading an answer, copying) goes through
// WaitSocket. It uses poll(2) today; a coroutine-aware wait replaces this function alone, and no
// other code of the layer changes.
#pragma once

#include <optional>

#include "common/context.h"
#include "common/error.h"

namespace zc::pg {

enum WaitEvents : int {
  kWaitRead = 1,
  kWaitWrite = 2,
};

// Waits until fd is ready for one of the events asked for and returns those that are ready.
// Fails with ctx.Err() when ctx ends first, with "pg: timed out" when `until` passes first, and
// with the system's error when the wait itself fails.
Result<int> WaitSocket(int fd, int events, const Context& ctx, std::optional<SteadyTime> until = std::nullopt);

// "pg: timed out".
const Error& ErrWaitTimedOut();

}  // namespace zc::pg
