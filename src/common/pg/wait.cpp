#include "common/pg/wait.h"

#include "common/fiber/fiber.h"

namespace zc::pg {

static_assert(static_cast<int>(kWaitRead) == static_cast<int>(fiber::kWaitRead));
static_assert(static_cast<int>(kWaitWrite) == static_cast<int>(fiber::kWaitWrite));

const Error& ErrWaitTimedOut() {
  static const Error err = NewError("pg: timed out");
  return err;
}

Result<int> WaitSocket(int fd, int events, const Context& ctx, std::optional<SteadyTime> until) {
  auto ready = fiber::WaitFd(fd, events, ctx, until);
  if (ready) return ready;
  if (ready.error() == fiber::ErrTimedOut()) return Fail(ErrWaitTimedOut());
  // A failure of the wait itself is the layer's ("pg: poll: ...").
  if (ready.error() != ctx.Err()) return Fail(NewError("pg: " + ready.error().Message()));
  return ready;
}

}  // namespace zc::pg
