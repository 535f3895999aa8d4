// The one place where the database layer waits on the server.
//
// Every wait of a connection (connecting, sending, reading an answer, copying) goes through
// WaitSocket. In a fiber (a request of a blocking route, common/fiber) it suspends the fiber and
// lets its event loop serve other connections until the socket is ready; elsewhere it blocks the
// calling thread in poll(2). No other code of the layer knows the difference. An open connection
// waits through its fiber::FdWatch, which keeps the socket in the loop's epoll set from one
// statement to the next; connecting, when libpq may still change sockets, waits on the socket
// alone.
#pragma once

#include <optional>

#include "common/context.h"
#include "common/error.h"

namespace zc::fiber {
class FdWatch;
}  // namespace zc::fiber

namespace zc::pg {

enum WaitEvents : int {
  kWaitRead = 1,
  kWaitWrite = 2,
};

// Waits until fd is ready for one of the events asked for and returns those that are ready.
// Fails with ctx.Err() when ctx ends first, with "pg: timed out" when `until` passes first, and
// with the system's error when the wait itself fails.
Result<int> WaitSocket(int fd, int events, const Context& ctx, std::optional<SteadyTime> until = std::nullopt);
// The same through a watch of the socket.
Result<int> WaitSocket(fiber::FdWatch& watch, int events, const Context& ctx,
                       std::optional<SteadyTime> until = std::nullopt);

// "pg: timed out".
const Error& ErrWaitTimedOut();

}  // namespace zc::pg
