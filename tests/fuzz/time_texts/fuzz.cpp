// Times as outside text brings them: RFC 3339 instants of JSON bodies, queries and peers' answers,
// and texts read with a Go layout (the VMS's dates, a validator's "datetime" rule, the loose JSON
// casts). The first byte picks the form:
//   0: the rest is an RFC 3339 text: what reads lies in the range, and its writings (whole
//      seconds and with the fraction, in UTC and at the text's own offset) read back to the same
//      instant, or to the same whole second;
//   1: the rest is a layout, a NUL byte and a text, read with that layout: what reads lies in the
//      range, and is written with the layout again without a fault;
//   2: the rest is a text read with the fixed layouts the product reads with: what reads, written
//      with the layout, reads back to the same instant.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/time/layout.h"
#include "common/time/time.h"
#include "fuzz/check.h"

namespace {

using zc::fuzz::Check;
using zc::Time;

void CheckRFC3339(std::string_view text) {
  int offset = 0;
  auto t = Time::ParseRFC3339(text, &offset);
  if (!t) {
    Check(!t.error().Message().empty(), "a refusal without a text");
    return;
  }
  Check(*t >= Time::Min() && *t <= Time::Max(), "an instant outside the range read");
  Check(offset > -86400 && offset < 86400, "an offset of a day or more read");
  for (int off : {0, offset}) {
    auto nano = Time::ParseRFC3339(t->FormatRFC3339Nano(off));
    Check(nano.has_value(), "the written instant does not read");
    Check(*nano == *t, "the written instant reads back as another");
    auto whole = Time::ParseRFC3339(t->FormatRFC3339(off));
    Check(whole.has_value(), "the written whole second does not read");
    Check(whole->Unix() == t->Unix(), "the written whole second reads back as another");
  }
}

// roundTrip: the precision the layout writes; zero: the written text is not read back.
void CheckLayout(std::string_view layout, std::string_view text, std::chrono::nanoseconds roundTrip) {
  auto t = zc::ParseLayout(layout, text);
  if (!t) {
    Check(!t.error().Message().empty(), "a refusal without a text");
    return;
  }
  Check(t->time >= Time::Min() && t->time <= Time::Max(), "an instant outside the range read");
  const std::string written = zc::FormatLayout(layout, t->time.Civil(t->offset_seconds),
                                               (t->time + std::chrono::seconds(t->offset_seconds)).Weekday(),
                                               t->offset_seconds, "");
  if (roundTrip.count() == 0) return;
  auto again = zc::ParseLayout(layout, written);
  Check(again.has_value(), "the written time does not read with its layout");
  Check(again->time == t->time.Truncate(roundTrip), "the written time reads back as another");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 4096) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      CheckRFC3339(rest);
      break;
    case 1: {
      const size_t nul = rest.find('\0');
      if (nul == std::string_view::npos) return 0;
      CheckLayout(rest.substr(0, nul), rest.substr(nul + 1), {});
      break;
    }
    default:
      // Layouts the product reads and writes with, and the precision each writes (a fraction
      // after the seconds is read even where the layout writes none).
      using std::chrono::milliseconds, std::chrono::nanoseconds, std::chrono::seconds;
      const std::pair<std::string_view, nanoseconds> layouts[] = {
          {"2006-01-02T15:04:05.000Z07:00", milliseconds(1)}, {"2006-01-02 15:04:05", seconds(1)},
          {"2006-01-02T15:04:05Z07:00", seconds(1)},          {"20060102T150405.999999999", nanoseconds(1)},
          {"02.01.2006 15:04:05", seconds(1)}};
      for (const auto& [layout, precision] : layouts) CheckLayout(layout, rest, precision);
      break;
  }
  return 0;
}
