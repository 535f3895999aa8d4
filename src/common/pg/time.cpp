// Times between C++ and PostgreSQL text. Every session of this layer runs with DateStyle ISO and
// TimeZone UTC, so the server writes "2024-05-06 07:08:09.123456+00" (timestamptz),
// "2024-05-06 07:08:09.123456" (timestamp) or "2024-05-06" (date), with " BC" after years
// before 1 and "infinity" / "-infinity" for the two infinite values.
#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "common/pg/value.h"

namespace zc::pg {

namespace {

using namespace std::chrono;
using Time = zc::json::Time;

// Reads exactly n digits at text[i].
bool Digits(std::string_view text, size_t& i, size_t n, int& out) {
  if (i + n > text.size()) return false;
  int v = 0;
  for (size_t k = 0; k < n; ++k) {
    char c = text[i + k];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  i += n;
  out = v;
  return true;
}

Error BadTime(std::string_view text) { return NewError(fmt::format("pg: cannot read time \"{}\"", text)); }

}  // namespace

void Codec<Time>::Encode(const Time& v, Arg& out) {
  if (v == Time{}) {
    // The zero time of the records is the first instant of year 1.
    out.data = "0001-01-01 00:00:00+00";
    return;
  }
  auto us = floor<microseconds>(v);
  auto day = floor<days>(us);
  year_month_day ymd(day);
  hh_mm_ss<microseconds> tod(us - day);
  out.data = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}+00", static_cast<int>(ymd.year()),
                         static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), tod.hours().count(),
                         tod.minutes().count(), tod.seconds().count(), tod.subseconds().count());
}

Error Codec<Time>::Decode(std::string_view text, Time& out) {
  if (text == "infinity" || text == "-infinity") {
    return NewError(fmt::format("pg: cannot read the time \"{}\": infinite times are not supported", text));
  }
  size_t i = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // The year has four digits or more.
  size_t ystart = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  if (i - ystart < 4) return BadTime(text);
  auto [p, ec] = std::from_chars(text.data() + ystart, text.data() + i, y);
  if (ec != std::errc()) return BadTime(text);
  if (i >= text.size() || text[i++] != '-' || !Digits(text, i, 2, mo) || i >= text.size() || text[i++] != '-' ||
      !Digits(text, i, 2, d)) {
    return BadTime(text);
  }
  int64_t frac_ns = 0;
  int offset_s = 0;
  if (i < text.size() && text[i] == ' ' && i + 1 < text.size() && text[i + 1] != 'B') {
    ++i;
    if (!Digits(text, i, 2, h) || i >= text.size() || text[i++] != ':' || !Digits(text, i, 2, mi) ||
        i >= text.size() || text[i++] != ':' || !Digits(text, i, 2, s)) {
      return BadTime(text);
    }
    if (i < text.size() && text[i] == '.') {
      ++i;
      int64_t scale = 100000000;
      size_t fstart = i;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        frac_ns += (text[i] - '0') * scale;
        scale /= 10;
        ++i;
      }
      if (i == fstart || i - fstart > 9) return BadTime(text);
    }
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      int sign = text[i++] == '-' ? -1 : 1;
      int oh = 0, om = 0, os = 0;
      if (!Digits(text, i, 2, oh)) return BadTime(text);
      if (i < text.size() && text[i] == ':') {
        ++i;
        if (!Digits(text, i, 2, om)) return BadTime(text);
        if (i < text.size() && text[i] == ':') {
          ++i;
          if (!Digits(text, i, 2, os)) return BadTime(text);
        }
      }
      offset_s = sign * (oh * 3600 + om * 60 + os);
    }
  }
  if (text.substr(i) == " BC") {
    return NewError(fmt::format("pg: cannot read the time \"{}\": years before 1 are not supported", text));
  }
  if (i != text.size()) return BadTime(text);
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return BadTime(text);
  if (y == 1 && mo == 1 && d == 1 && h == 0 && mi == 0 && s == 0 && frac_ns == 0 && offset_s == 0) {
    out = Time{};
    return Error();
  }
  // The time type of the records holds 1678 to 2262 (nanoseconds in 64 bits).
  if (y < 1678 || y > 2261) {
    return NewError(fmt::format("pg: cannot read the time \"{}\": outside the range of the time type", text));
  }
  auto tp = sys_days(ymd) + hours(h) + minutes(mi) + seconds(s) - seconds(offset_s);
  out = time_point_cast<Time::duration>(tp) + duration_cast<Time::duration>(nanoseconds(frac_ns));
  return Error();
}

}  // namespace zc::pg
