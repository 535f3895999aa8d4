#include "common/time/time.h"

#include <ostream>

#include <fmt/format.h>

namespace zc {
namespace {

constexpr int64_t kSecondsPerDay = 86'400;

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// a - FloorDiv(a, b) * b for b > 0, without the product (which leaves int64 near its ends).
int64_t FloorMod(int64_t a, int64_t b) {
  int64_t r = a % b;
  return r < 0 ? r + b : r;
}

// Days since 0001-01-01 of a proleptic Gregorian date (any year; Howard Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;                              // [0, 399]
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // [0, 365]
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;      // [0, 146096]
  // era * 146097 + doe counts days since 0000-03-01; 0001-01-01 is day 306 of that count.
  return era * 146097 + doe - 306;
}

void CivilFromDays(int64_t days, CivilTime& c) {
  const int64_t z = days + 306;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.year = static_cast<int>(yoe + era * 400 + (c.month <= 2));
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

Error RangeError(std::string_view what) { return NewError(fmt::format("{} out of range", what)); }

// Writes v in exactly width digits (v fits them) and returns the end.
char* PutDigits(char* p, int64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + width;
}

std::string Format(const Time& t, int offset_seconds, bool nano) {
  // The designator holds whole minutes; the wall clock is read at that same offset, so the text
  // names the instant exactly (a zone's local mean time such as +00:53:28 is written +00:53).
  offset_seconds = offset_seconds / 60 * 60;
  CivilTime c = t.Civil(offset_seconds);
  if (c.year > 9999) {
    // RFC 3339 has four-digit years: the last hours of 9999 at an eastern offset are written in UTC.
    offset_seconds = 0;
    c = t.UTC();
  }
  char buf[40];
  char* p = PutDigits(buf, c.year, 4);
  *p++ = '-';
  p = PutDigits(p, c.month, 2);
  *p++ = '-';
  p = PutDigits(p, c.day, 2);
  *p++ = 'T';
  p = PutDigits(p, c.hour, 2);
  *p++ = ':';
  p = PutDigits(p, c.minute, 2);
  *p++ = ':';
  p = PutDigits(p, c.second, 2);
  if (nano && c.nanosecond != 0) {
    *p++ = '.';
    int digits = 9;
    int frac = c.nanosecond;
    while (frac % 10 == 0) {
      frac /= 10;
      --digits;
    }
    p = PutDigits(p, frac, digits);
  }
  int minutes = offset_seconds / 60;
  if (minutes == 0) {
    *p++ = 'Z';
  } else {
    *p++ = minutes < 0 ? '-' : '+';
    if (minutes < 0) minutes = -minutes;
    p = PutDigits(p, minutes / 60, 2);
    *p++ = ':';
    p = PutDigits(p, minutes % 60, 2);
  }
  return std::string(buf, p);
}

// The strict RFC 3339 reader. It walks the layout 2006-01-02T15:04:05Z07:00 element by element
// and reports the first mismatch as Go's parser does.
class RFC3339Reader {
 public:
  explicit RFC3339Reader(std::string_view text) : text_(text), rest_(text) {}

  bool Digits(int width, std::string_view elem, int& out) {
    if (err_) return false;
    if (rest_.size() < static_cast<size_t>(width)) return Bad(elem);
    int v = 0;
    for (int i = 0; i < width; ++i) {
      char ch = rest_[i];
      if (ch < '0' || ch > '9') return Bad(elem);
      v = v * 10 + (ch - '0');
    }
    out = v;
    rest_.remove_prefix(width);
    return true;
  }

  // One of the given characters (upper and lower case of a letter, or a punctuation mark).
  bool Char(char a, char b, std::string_view elem) {
    if (err_) return false;
    if (rest_.empty() || (rest_[0] != a && rest_[0] != b)) return Bad(elem);
    rest_.remove_prefix(1);
    return true;
  }

  // An optional fraction: a point and at least one digit; the first nine digits count.
  void Fraction(int& nsec) {
    nsec = 0;
    if (err_ || rest_.size() < 2 || rest_[0] != '.' || rest_[1] < '0' || rest_[1] > '9') return;
    size_t i = 1;
    int scale = 100'000'000;
    for (; i < rest_.size() && rest_[i] >= '0' && rest_[i] <= '9'; ++i) {
      nsec += (rest_[i] - '0') * scale;
      scale /= 10;
    }
    rest_.remove_prefix(i);
  }

  // "Z" (or "z"), or "+hh:mm" / "-hh:mm".
  void Zone(int& offset) {
    offset = 0;
    if (err_) return;
    if (!rest_.empty() && (rest_[0] == 'Z' || rest_[0] == 'z')) {
      rest_.remove_prefix(1);
      return;
    }
    constexpr std::string_view kElem = "Z07:00";
    auto dig = [&](size_t i) { return rest_[i] >= '0' && rest_[i] <= '9'; };
    if (rest_.size() < 6 || (rest_[0] != '+' && rest_[0] != '-') || !dig(1) || !dig(2) || rest_[3] != ':' ||
        !dig(4) || !dig(5)) {
      Bad(kElem);
      return;
    }
    int hh = (rest_[1] - '0') * 10 + (rest_[2] - '0');
    int mm = (rest_[4] - '0') * 10 + (rest_[5] - '0');
    if (hh > 23 || mm > 59) {
      err_ = Errorf("parsing time {}: time zone offset out of range", QuoteTimeText(text_));
      return;
    }
    offset = (hh * 3600 + mm * 60) * (rest_[0] == '-' ? -1 : 1);
    rest_.remove_prefix(6);
  }

  void End() {
    if (!err_ && !rest_.empty()) {
      err_ = Errorf("parsing time {}: extra text: {}", QuoteTimeText(text_), QuoteTimeText(rest_));
    }
  }

  const Error& Err() const { return err_; }
  std::string_view Text() const { return text_; }

 private:
  bool Bad(std::string_view elem) {
    err_ = Errorf("parsing time {} as \"2006-01-02T15:04:05Z07:00\": cannot parse {} as {}", QuoteTimeText(text_),
                  QuoteTimeText(rest_), QuoteTimeText(elem));
    return false;
  }

  std::string_view text_;
  std::string_view rest_;
  Error err_;
};

}  // namespace

const Error& ErrTimeOutOfRange() {
  static const Error& err = *new Error(NewError("time outside the years 1 to 9999"));
  return err;
}

Result<Time> Time::Checked(int64_t sec, int64_t nsec) {
  if (sec < 0 || sec >= kEndSeconds) return Fail(ErrTimeOutOfRange());
  return Time(sec, static_cast<int32_t>(nsec));
}

Result<Time> Time::FromUnix(int64_t seconds, int64_t nanoseconds) {
  if (nanoseconds < 0 || nanoseconds >= kNanosPerSecond) {
    int64_t carry = FloorDiv(nanoseconds, kNanosPerSecond);
    if (__builtin_add_overflow(seconds, carry, &seconds)) return Fail(ErrTimeOutOfRange());
    nanoseconds -= carry * kNanosPerSecond;
  }
  int64_t sec = 0;
  if (__builtin_add_overflow(seconds, kUnixEpochSeconds, &sec)) return Fail(ErrTimeOutOfRange());
  return Checked(sec, nanoseconds);
}

Result<Time> Time::FromUnixMilli(int64_t ms) {
  return FromUnix(FloorDiv(ms, 1000), FloorMod(ms, 1000) * 1'000'000);
}

Result<Time> Time::FromUnixMicro(int64_t us) {
  return FromUnix(FloorDiv(us, 1'000'000), FloorMod(us, 1'000'000) * 1000);
}

Result<Time> Time::FromPostgresMicros(int64_t us) {
  int64_t sec = FloorDiv(us, 1'000'000);
  int64_t nsec = FloorMod(us, 1'000'000) * 1000;
  // |sec| < 2^63 / 10^6, so adding the epoch cannot overflow.
  return Checked(sec + kPostgresEpochSeconds, nsec);
}

Result<Time> Time::FromCivil(const CivilTime& c, int offset_seconds) {
  if (c.month < 1 || c.month > 12) return Fail(RangeError("month"));
  // Years far outside the range are refused before any arithmetic; an offset moves an instant
  // by less than a day, so only years 0 and 10000 need the full check below.
  if (c.year < 0 || c.year > 10000) return Fail(ErrTimeOutOfRange());
  if (c.day < 1 || c.day > DaysIn(c.month, c.year)) return Fail(RangeError("day"));
  if (c.hour < 0 || c.hour > 23) return Fail(RangeError("hour"));
  if (c.minute < 0 || c.minute > 59) return Fail(RangeError("minute"));
  if (c.second < 0 || c.second > 59) return Fail(RangeError("second"));
  if (c.nanosecond < 0 || c.nanosecond >= kNanosPerSecond) return Fail(RangeError("nanosecond"));
  if (offset_seconds <= -kSecondsPerDay || offset_seconds >= kSecondsPerDay) return Fail(RangeError("time zone offset"));
  int64_t sec = DaysFromCivil(c.year, c.month, c.day) * kSecondsPerDay + c.hour * 3600 + c.minute * 60 + c.second -
                offset_seconds;
  return Checked(sec, c.nanosecond);
}

Result<Time> Time::Date(int year, int month, int day, int hour, int minute, int second, int nanosecond) {
  return FromCivil(CivilTime{year, month, day, hour, minute, second, nanosecond});
}

Result<int64_t> Time::UnixNano() const {
  // Near the lower end the whole seconds alone overflow while the sum still fits.
  __int128 ns = static_cast<__int128>(Unix()) * kNanosPerSecond + nsec_;
  if (ns < std::numeric_limits<int64_t>::min() || ns > std::numeric_limits<int64_t>::max()) {
    return Fail(Errorf("time {} does not fit 64-bit nanoseconds since 1970", *this));
  }
  return static_cast<int64_t>(ns);
}

Result<std::chrono::system_clock::time_point> Time::ToTimePoint() const {
  auto ns = UnixNano();
  if (!ns) {
    return Fail(Errorf("time {} is outside the range of std::chrono::system_clock (years 1677 to 2262)", *this));
  }
  return std::chrono::system_clock::time_point(std::chrono::nanoseconds(*ns));
}

CivilTime Time::Civil(int offset_seconds) const {
  int64_t local = sec_ + offset_seconds;
  int64_t days = FloorDiv(local, kSecondsPerDay);
  int64_t rem = local - days * kSecondsPerDay;
  CivilTime c;
  CivilFromDays(days, c);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem % 3600 / 60);
  c.second = static_cast<int>(rem % 60);
  c.nanosecond = nsec_;
  return c;
}

int Time::Weekday() const {
  // 0001-01-01 was a Monday.
  return static_cast<int>((sec_ / kSecondsPerDay + 1) % 7);
}

std::string Time::FormatRFC3339(int offset_seconds) const { return Format(*this, offset_seconds, false); }
std::string Time::FormatRFC3339Nano(int offset_seconds) const { return Format(*this, offset_seconds, true); }

Time Time::Truncate(std::chrono::nanoseconds d) const {
  if (d <= std::chrono::nanoseconds::zero()) return *this;
  const int64_t n = d.count();
  if (n % kNanosPerSecond == 0) {
    int64_t step = n / kNanosPerSecond;
    return Time(sec_ - sec_ % step, 0);
  }
  if (kNanosPerSecond % n == 0) return Time(sec_, static_cast<int32_t>(nsec_ - nsec_ % n));
  // A step that does not divide a second: the remainder of (sec * 1e9 + nsec) mod n, computed
  // without overflow.
  __int128 total = static_cast<__int128>(sec_) * kNanosPerSecond + nsec_;
  total -= total % n;
  return Time(static_cast<int64_t>(total / kNanosPerSecond), static_cast<int32_t>(total % kNanosPerSecond));
}

std::chrono::nanoseconds operator-(Time a, Time b) {
  using std::chrono::nanoseconds;
  __int128 d = (static_cast<__int128>(a.sec_) - b.sec_) * Time::kNanosPerSecond + (a.nsec_ - b.nsec_);
  if (d > std::numeric_limits<int64_t>::max()) return nanoseconds::max();
  if (d < std::numeric_limits<int64_t>::min()) return nanoseconds::min();
  return nanoseconds(static_cast<int64_t>(d));
}

Result<Time> Time::ParseRFC3339(std::string_view text, int* offset_seconds) {
  RFC3339Reader r(text);
  CivilTime c;
  int offset = 0;
  r.Digits(4, "2006", c.year);
  r.Char('-', '-', "-");
  r.Digits(2, "01", c.month);
  r.Char('-', '-', "-");
  r.Digits(2, "02", c.day);
  r.Char('T', 't', "T");
  r.Digits(2, "15", c.hour);
  r.Char(':', ':', ":");
  r.Digits(2, "04", c.minute);
  r.Char(':', ':', ":");
  r.Digits(2, "05", c.second);
  r.Fraction(c.nanosecond);
  r.Zone(offset);
  r.End();
  if (r.Err()) return Fail(r.Err());
  auto t = FromCivil(c, offset);
  if (!t) return Fail(Errorf("parsing time {}: {}", QuoteTimeText(text), t.error()));
  if (offset_seconds) *offset_seconds = offset;
  return *t;
}

std::string QuoteTimeText(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::ostream& operator<<(std::ostream& os, const Time& t) { return os << t.FormatRFC3339Nano(); }

}  // namespace zc
