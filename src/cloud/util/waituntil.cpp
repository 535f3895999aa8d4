/*
 * Runs an action in a loop, logging each try, and decides after each one whether to return or to
 * wait and go on. The action's stop flag is checked first, then the number of tries; the loop
 * itself looks at ctx only in the wait between tries.
 */
#include "cloud/util/waituntil.h"

#include "common/commonutil/requestid.h"
#include "common/log.h"

namespace zc::util {
namespace {

// The cancel function of a try without a time limit: nothing to end.
void NoopCancel() {}

}  // namespace

zc::Error WaitUntil(const zc::Context& ctx, int times, std::chrono::nanoseconds repeatInterval,
                    std::chrono::nanoseconds timeoutPerTry, std::string_view actionName, const WaitUntilAction& action) {
  const auto* fromCtx = ctx.ValueAs<zc::log::Logger>(zc::commonutil::kLoggerKey);
  zc::log::Logger log = (fromCtx ? *fromCtx : zc::log::StandardLogger()).WithField("actionName", std::string(actionName));
  log.WithFields({{"repeatInterval", zc::log::FormatDuration(repeatInterval)}, {"times", int64_t{times}}})
      .Debug("repeating action started");

  for (int64_t i = 1;; ++i) {
    zc::log::Logger entry = log.WithField("iterationCounter", i);
    entry.Debug("iteration started");

    std::pair<bool, zc::Error> result;
    if (timeoutPerTry > std::chrono::nanoseconds::zero()) {
      auto [tryCtx, cancel] = zc::WithTimeout(ctx, timeoutPerTry);
      result = action(tryCtx);
      cancel();
    } else {
      result = action(ctx);
      NoopCancel();
    }
    auto& [stop, err] = result;
    zc::log::LogWithError(entry, err, "iteration finished");

    if (stop) {
      entry.Debug("repeating action finished, by action stopped");
      return err;
    }
    // With times at 3, waits follow tries 1 and 2 only; at 0 or below, the first try is also the
    // last.
    if (i < times) {
      if (ctx.WaitFor(repeatInterval)) {
        entry.Debug("context canceled");
        // The error of the try before this wait is not passed on; the caller gets only the
        // cancellation.
        return zc::ErrCanceled();
      }
      continue;
    }
    entry.Debug("repeating action finished, by reaching the max retries");
    return err;
  }
}

}  // namespace zc::util
