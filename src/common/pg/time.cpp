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

// The calendar fields and UTC offset (seconds east) of a server time text.
Error ParseServerTime(std::string_view text, CivilTime& f, int& offset_s) {
  if (text == "infinity" || text == "-infinity") {
    return NewError(fmt::format("pg: cannot read the time \"{}\": infinite times are not supported", text));
  }
  size_t i = 0;
  // The year has four digits or more.
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  if (i < 4 || i > 6) return BadTime(text);
  std::from_chars(text.data(), text.data() + i, f.year);
  if (i >= text.size() || text[i++] != '-' || !Digits(text, i, 2, f.month) || i >= text.size() ||
      text[i++] != '-' || !Digits(text, i, 2, f.day)) {
    return BadTime(text);
  }
  offset_s = 0;
  if (i + 1 < text.size() && text[i] == ' ' && text[i + 1] != 'B') {
    ++i;
    if (!Digits(text, i, 2, f.hour) || i >= text.size() || text[i++] != ':' || !Digits(text, i, 2, f.minute) ||
        i >= text.size() || text[i++] != ':' || !Digits(text, i, 2, f.second)) {
      return BadTime(text);
    }
    if (i < text.size() && text[i] == '.') {
      ++i;
      int scale = 100000000;
      size_t start = i;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        f.nanosecond += (text[i] - '0') * scale;
        scale /= 10;
        ++i;
      }
      if (i == start || i - start > 9) return BadTime(text);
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
    return WrapWithText(fmt::format("pg: cannot read the time \"{}\": years before 1 are not supported", text),
                        {ErrTimeOutOfRange()});
  }
  if (i != text.size()) return BadTime(text);
  return Error();
}

}  // namespace

void Codec<Time>::Encode(const Time& v, Arg& out) {
  // The server keeps microseconds: what is sent is what reads back.
  const CivilTime f = v.Truncate(std::chrono::microseconds(1)).UTC();
  out.data = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}+00", f.year, f.month, f.day, f.hour, f.minute,
                         f.second, f.nanosecond / 1000);
}

Error Codec<Time>::Decode(std::string_view text, Time& out) {
  CivilTime f;
  int offset = 0;
  if (auto err = ParseServerTime(text, f, offset); err) return err;
  if (f.hour > 23 || f.minute > 59 || f.second > 60) return BadTime(text);
  // A leap second (60) is read as the first second of the next minute.
  const bool leap = f.second == 60;
  if (leap) f.second = 59;
  auto t = Time::FromCivil(f, offset);
  if (t && leap) t = t->Add(std::chrono::seconds(1));
  if (!t) {
    if (Is(t.error(), ErrTimeOutOfRange())) return Errorf("pg: cannot read the time \"{}\": {}", text, t.error());
    return BadTime(text);
  }
  out = *t;
  return Error();
}

}  // namespace zc::pg
