// The standard log: plain text lines on standard error, each starting with the local date and
// time ("2006/01/02 15:04:05 "). Start-up failures and service messages that have nowhere else to
// go are written here.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/error.h"

namespace zc::log {

// "2006/01/02 15:04:05 " in local time.
std::string StdLogPrefix(std::chrono::system_clock::time_point t);

// Writes prefix + text to standard error, adding a line feed when text has none.
void StdLog(std::string_view text);

template <class... A>
void StdLogf(fmt::format_string<A...> f, A&&... args) {
  StdLog(fmt::format(f, std::forward<A>(args)...));
}

}  // namespace zc::log

namespace zc {

// Ends the process the way an unrecovered panic does: the standard-log line `text`, then
// "panic: <text>" on standard error and exit status 2. Nothing started so far is stopped.
[[noreturn]] void AbortWithPanic(std::string_view text);

// "[msg1 msg2] <error text>": the line of a failed start-up check.
std::string FatalCheckText(const std::vector<std::string>& msgs, const Error& err);

// A start-up step that cannot continue: writes FatalCheckText to the standard log and aborts.
[[noreturn]] void FatalCheck(const std::vector<std::string>& msgs, const Error& err);

// Convenience for the common `if (err) FatalCheck({...}, err);`.
inline void FatalCheckIf(const std::vector<std::string>& msgs, const Error& err) {
  if (err) FatalCheck(msgs, err);
}

}  // namespace zc
