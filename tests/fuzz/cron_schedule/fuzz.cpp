// Cron schedule texts as users give them for scheduled jobs (an LDAP source's sync schedule):
// a text either parses or is refused with an error, and every due time a parsed schedule gives
// lies strictly after the instant asked about.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "cloud/service/cron/schedule.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto s = zc::cron::ParseSchedule(text);
  if (!s) {
    if (s.error().Message().empty()) {
      std::fprintf(stderr, "refusal without a message\n");
      std::abort();
    }
    return 0;
  }
  zc::cron::SysTime t(std::chrono::seconds(1700000000));
  for (int i = 0; i < 3; ++i) {
    auto n = (*s)->Next(t);
    if (n == zc::cron::SysTime()) break;
    if (n <= t) {
      std::fprintf(stderr, "due time not after the instant\n");
      std::abort();
    }
    t = n;
  }
  return 0;
}
