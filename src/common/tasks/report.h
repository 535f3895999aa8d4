// Logging of exceptions that escape a task (internal to the task runtime).
#pragma once

#include <string_view>

#include "common/log.h"

namespace zc::tasks::detail {

// Logs the exception being handled at error level as "<what> failed: <text>" (or "<what> failed
// with a non-standard exception"). Call only inside a catch block; never throws.
void LogCurrentException(const log::Logger& logger, std::string_view what) noexcept;

}  // namespace zc::tasks::detail
