// The time type on the record codec's path: RFC 3339 reading and writing, beside Howard Hinnant's
// date library doing the same work on std::chrono time points (the anchor), and the clock read.
#include <benchmark/benchmark.h>

#include <chrono>
#include <sstream>

#include <date/date.h>

#include "common/time/layout.h"
#include "common/time/time.h"

namespace {

// Nine fractional digits, so reading and writing must carry full nanosecond precision.
constexpr const char* kText = "2024-03-05T07:08:09.123456789Z";

void BM_ParseRFC3339(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(zc::Time::ParseRFC3339(kText));
}
BENCHMARK(BM_ParseRFC3339);

void BM_AnchorDateParse(benchmark::State& state) {
  for (auto _ : state) {
    // A stream is used up by one parse, so a new one is built each time and its construction
    // counts in the anchor's time.
    std::istringstream in(kText);
    // The nanosecond duration lets %T take all nine fractional digits; a time point in seconds
    // would not hold them.
    date::sys_time<std::chrono::nanoseconds> t;
    in >> date::parse("%FT%TZ", t);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_AnchorDateParse);

void BM_FormatRFC3339Nano(benchmark::State& state) {
  // Parsed once outside the loop, so only formatting is timed.
  const zc::Time t = *zc::Time::ParseRFC3339(kText);
  for (auto _ : state) benchmark::DoNotOptimize(t.FormatRFC3339Nano());
}
BENCHMARK(BM_FormatRFC3339Nano);

void BM_AnchorDateFormat(benchmark::State& state) {
  // The same instant as kText: 7 h + 8 min + 9,123,456,789 ns gives 07:08:09.123456789. The
  // nanosecond term makes the sum a nanosecond time point, so %T prints nine decimals.
  const auto t = date::sys_days(date::year(2024) / 3 / 5) + std::chrono::hours(7) + std::chrono::minutes(8) +
                 std::chrono::nanoseconds(9'123'456'789);
  for (auto _ : state) benchmark::DoNotOptimize(date::format("%FT%TZ", t));
}
BENCHMARK(BM_AnchorDateFormat);

void BM_ParseLayoutVMS(benchmark::State& state) {
  // The layout has room for nine fractional digits while the text brings two, so the input is
  // shorter than its layout.
  for (auto _ : state) benchmark::DoNotOptimize(zc::ParseLayout("20060102T150405.999999999", "20240305T070809.12"));
}
BENCHMARK(BM_ParseLayoutVMS);

void BM_Now(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(zc::Time::Now());
}
BENCHMARK(BM_Now);

// The standard clock's own read, the anchor for BM_Now.
void BM_AnchorSystemClockNow(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(std::chrono::system_clock::now());
}
BENCHMARK(BM_AnchorSystemClockNow);

}  // namespace
