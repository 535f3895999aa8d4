/*
 * Hands socket waits to the fiber layer, either on a bare descriptor or through a watch, and
 * passes both outcomes through LayerResult so that callers see the same errors either way.
 */
#include "common/pg/wait.h"

#include "common/fiber/fiber.h"

namespace zc::pg {

// WaitSocket passes the event bits on and returns the ready ones without translation, so both
// enums must agree.
static_assert(static_cast<int>(kWaitRead) == static_cast<int>(fiber::kWaitRead));
static_assert(static_cast<int>(kWaitWrite) == static_cast<int>(fiber::kWaitWrite));

const Error& ErrWaitTimedOut() {
  // Allocated once and never destroyed, so the reference stays valid even during program exit.
  static const Error& err = *new Error(NewError("pg: timed out"));
  return err;
}

namespace {

// Ready events and the context's own error pass unchanged, so callers can still compare the latter
// with ctx.Err().
Result<int> LayerResult(Result<int> ready, const Context& ctx) {
  if (ready) return ready;
  if (ready.error() == fiber::ErrTimedOut()) return Fail(ErrWaitTimedOut());
  // A failure of the wait itself is the layer's ("pg: poll: ...").
  if (ready.error() != ctx.Err()) return Fail(NewError("pg: " + ready.error().Message()));
  return ready;
}

}  // namespace

Result<int> WaitSocket(int fd, int events, const Context& ctx, std::optional<SteadyTime> until) {
  return LayerResult(fiber::WaitFd(fd, events, ctx, until), ctx);
}

Result<int> WaitSocket(fiber::FdWatch& watch, int events, const Context& ctx, std::optional<SteadyTime> until) {
  return LayerResult(watch.Wait(events, ctx, until), ctx);
}

}  // namespace zc::pg
