// Repeating an action until it asks to stop or a number of tries is used up.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>
#include <utility>

#include "common/context.h"
#include "common/error.h"

namespace zc::util {

// The action gets the context of its try and returns (stop, error).
using WaitUntilAction = std::function<std::pair<bool, zc::Error>(const zc::Context&)>;

// Runs action at least once and at most `times` times, repeatInterval apart, each try with a
// context that ends after timeoutPerTry (when above 0; ended as soon as the try returns). Returns
// the action's error when it asks to stop or after the last try; "context canceled"
// (zc::ErrCanceled()) when ctx ends during a wait. Logs through the logger under "loggerKey" of
// ctx (else the standard logger) with the field "actionName": "repeating action started",
// "iteration started", "iteration finished", "repeating action finished, by action stopped",
// "repeating action finished, by reaching the max retries", "context canceled".
zc::Error WaitUntil(const zc::Context& ctx, int times, std::chrono::nanoseconds repeatInterval,
                    std::chrono::nanoseconds timeoutPerTry, std::string_view actionName, const WaitUntilAction& action);

}  // namespace zc::util
