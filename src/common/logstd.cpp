/*
 * Writes time-stamped lines to standard error and ends the process on fatal errors. FatalCheck
 * joins its messages and the error into one text, which AbortWithPanic logs, repeats after "panic:
 * " and follows with exit status 2.
 */
#include "common/logstd.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

namespace zc::log {
namespace {

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string StdLogPrefix(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void StdLog(std::string_view text) {
  std::string line = StdLogPrefix(std::chrono::system_clock::now());
  line.append(text);
  // The prefix keeps line from being empty, so back() is valid even for an empty text.
  if (line.back() != '\n') line.push_back('\n');
  // One write per line, so lines of concurrent writers never interleave.
  WriteAll(2, line);
}

}  // namespace zc::log

namespace zc {

void AbortWithPanic(std::string_view text) {
  // _Exit does not flush stdio buffers, so pending output would be lost without this.
  std::fflush(nullptr);
  log::StdLog(text);
  std::string panic = "panic: ";
  panic.append(text);
  panic.push_back('\n');
  log::WriteAll(2, panic);
  std::_Exit(2);
}

// {"open", "db"} with the error "refused" gives "[open db] refused"; an empty list gives "[]
// refused".
std::string FatalCheckText(const std::vector<std::string>& msgs, const Error& err) {
  std::string text = "[";
  for (size_t i = 0; i < msgs.size(); ++i) {
    if (i) text.push_back(' ');
    text += msgs[i];
  }
  text += "] ";
  text += err.Message();
  return text;
}

void FatalCheck(const std::vector<std::string>& msgs, const Error& err) { AbortWithPanic(FatalCheckText(msgs, err)); }

}  // namespace zc
