// Cron schedule texts as users give them for scheduled jobs (an LDAP source's sync schedule, a
// scheduled report task with its optional seconds field): a text either parses or is refused with
// an error, and every due time a parsed schedule gives lies strictly after the instant asked
// about. Both forms of the parser read every input.
#include <chrono>
#include <cstdint>
#include <string_view>

#include "common/cron/schedule.h"
#include "fuzz/check.h"

namespace {

using zc::fuzz::Check;

void CheckSchedule(const zc::Result<std::shared_ptr<const zc::cron::Schedule>>& s) {
  if (!s) {
    Check(!s.error().Message().empty(), "refusal without a message");
    return;
  }
  zc::cron::SysTime t(std::chrono::seconds(1700000000));
  for (int i = 0; i < 3; ++i) {
    auto n = (*s)->Next(t);
    if (n == zc::cron::SysTime()) break;
    Check(n > t, "due time not after the instant");
    t = n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto five = zc::cron::ParseSchedule(text);
  CheckSchedule(five);
  auto six = zc::cron::ParseScheduleWithSeconds(text);
  CheckSchedule(six);
  // What the five-field form takes, the other takes too.
  Check(!five || six, "a five-field schedule refused by the form with seconds");
  return 0;
}
