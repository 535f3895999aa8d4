#include "common/pg/wait.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zc::pg {

namespace {
// A context can end by cancellation, which no file descriptor announces: the wait wakes up at
// least this often to look at it.
constexpr auto kCancelCheck = std::chrono::milliseconds(100);
}  // namespace

const Error& ErrWaitTimedOut() {
  static const Error err = NewError("pg: timed out");
  return err;
}

Result<int> WaitSocket(int fd, int events, const Context& ctx, std::optional<SteadyTime> until) {
  pollfd p{};
  p.fd = fd;
  if (events & kWaitRead) p.events |= POLLIN;
  if (events & kWaitWrite) p.events |= POLLOUT;
  const auto deadline = ctx.Deadline();
  for (;;) {
    if (auto err = ctx.Err(); err) return Fail(err);
    auto now = std::chrono::steady_clock::now();
    auto end = now + kCancelCheck;
    if (deadline) end = std::min(end, *deadline);
    if (until) {
      if (now >= *until) return Fail(ErrWaitTimedOut());
      end = std::min(end, *until);
    }
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(end - now, SteadyTime::duration::zero()));
    p.revents = 0;
    int n = ::poll(&p, 1, static_cast<int>(ms.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(NewError(std::string("pg: poll: ") + std::strerror(errno)));
    }
    if (n == 0) continue;
    int ready = 0;
    // Errors and hang-ups count as readable: reading then reports what happened.
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) ready |= kWaitRead;
    if (p.revents & POLLOUT) ready |= kWaitWrite;
    if (p.revents & POLLNVAL) return Fail(NewError("pg: poll: socket is not open"));
    if (ready & events) return ready & events;
    if (ready) return ready;
  }
}

}  // namespace zc::pg
