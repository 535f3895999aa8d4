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
using Time = zc::Time;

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
  // Microseconds, the server's precision, rounded towards the past; the zero time is the first
  // instant of year 1.
  CivilTime c = v.UTC();
  out.data = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}+00", c.year, c.month, c.day, c.hour, c.minute,
                         c.second, c.nanosecond / 1000);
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
  if (h > 23 || mi > 59 || s > 60) return BadTime(text);
  // A leap second (60) is read as the first second of the next minute.
  const bool leap = s == 60;
  auto t = Time::FromCivil(CivilTime{y, mo, d, h, mi, leap ? 59 : s, static_cast<int>(frac_ns)}, offset_s);
  if (t && leap) t = t->Add(seconds(1));
  if (!t) {
    if (Is(t.error(), ErrTimeOutOfRange())) return Errorf("pg: cannot read the time \"{}\": {}", text, t.error());
    return BadTime(text);
  }
  out = *t;
  return Error();
}

}  // namespace zc::pg
