// The system's one time type.
//
// A `zc::Time` is an instant in UTC from 0001-01-01T00:00:00Z to 9999-12-31T23:59:59.999999999Z
// at nanosecond precision: the range that clients, other programs and the database write. The
// default value is the zero time 0001-01-01T00:00:00Z (Go's zero time, which the other programs
// write for "no time"); it is not the Unix epoch, and `IsZero` is true for it alone.
//
// Every value lies in that range: what comes from outside (texts, Unix counts, calendar fields,
// database values, std::chrono time points of wider types) passes a checked factory that refuses
// an instant outside it with an error for which `Is(err, ErrTimeOutOfRange())` holds. Nothing is
// ever wrapped around. Arithmetic with std::chrono durations has a checked form (`Add`) and
// operators that stop at the ends of the range (as Go's Sub does for durations).
//
// Representation: whole seconds since the zero time and the nanoseconds within the second, so the
// zero-filled value is the zero time and comparison is member-wise.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/error.h"

namespace zc {

// The cause of every refusal of an instant outside the years 1 to 9999; its text is
// "time outside the years 1 to 9999".
const Error& ErrTimeOutOfRange();

// Calendar and clock fields of an instant read at some UTC offset. The year may be 0 or 10000
// when the offset moves an instant at an end of the range across the new year.
struct CivilTime {
  int year = 1;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanosecond = 0;  // 0..999999999
  friend bool operator==(const CivilTime&, const CivilTime&) = default;
};

class Time {
 public:
  static constexpr int64_t kNanosPerSecond = 1'000'000'000;
  // Seconds from the zero time to 1970-01-01T00:00:00Z and to 2000-01-01T00:00:00Z.
  static constexpr int64_t kUnixEpochSeconds = 62'135'596'800;
  static constexpr int64_t kPostgresEpochSeconds = 63'082'281'600;
  // Seconds from the zero time to 10000-01-01T00:00:00Z, just past the range.
  static constexpr int64_t kEndSeconds = 315'537'897'600;

  // The zero time.
  constexpr Time() = default;

  // The first and last instants of the range (Min() is the zero time).
  static constexpr Time Min() { return Time(); }
  static constexpr Time Max() { return Time(kEndSeconds - 1, kNanosPerSecond - 1); }

  // The system clock's current time.
  static Time Now();

  // Unix seconds plus nanoseconds (any sign and size; normalised as Go's time.Unix does).
  static Result<Time> FromUnix(int64_t seconds, int64_t nanoseconds = 0);
  static Result<Time> FromUnixMilli(int64_t milliseconds);
  static Result<Time> FromUnixMicro(int64_t microseconds);
  // Every 64-bit count of nanoseconds since 1970 lies in the range (years 1677 to 2262).
  static Time FromUnixNano(int64_t nanoseconds);

  // A std::chrono::system_clock time point always lies in the range (nanoseconds since 1970).
  static Time FromTimePoint(std::chrono::system_clock::time_point tp);
  // A UTC time point of any integral duration; checked.
  template <class Duration>
  static Result<Time> FromSysTime(std::chrono::sys_time<Duration> tp);

  // Calendar fields read at a UTC offset (seconds east of UTC). Fields must be valid (month 1 to
  // 12, a day of that month, hour 0 to 23, minute and second 0 to 59, nanosecond 0 to 999999999):
  // errors "month out of range", "day out of range", ...; then the instant must lie in the range.
  static Result<Time> FromCivil(const CivilTime& fields, int offset_seconds = 0);
  // FromCivil in UTC.
  static Result<Time> Date(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                           int nanosecond = 0);

  // Microseconds since 2000-01-01T00:00:00Z, PostgreSQL's timestamp count. Its "infinity" and
  // "-infinity" (the largest and smallest 64-bit counts) are outside the range and refused.
  static Result<Time> FromPostgresMicros(int64_t microseconds);

  // RFC 3339: "2006-01-02T15:04:05Z" or with "+hh:mm"/"-hh:mm", an optional fraction of any
  // length after the seconds (the first nine digits count), "T" and "Z" in either letter case.
  // Errors read like Go's time parser:
  //   parsing time "2024-13-01T00:00:00Z": month out of range
  //   parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006"
  // When offset_seconds is given it receives the text's UTC offset.
  static Result<Time> ParseRFC3339(std::string_view text, int* offset_seconds = nullptr);

  // True for the zero time 0001-01-01T00:00:00Z only.
  constexpr bool IsZero() const { return sec_ == 0 && nsec_ == 0; }

  // Unix counts; whole units are rounded towards the past (floor), as in Go.
  constexpr int64_t Unix() const { return sec_ - kUnixEpochSeconds; }
  constexpr int64_t UnixMilli() const { return Unix() * 1000 + nsec_ / 1'000'000; }
  constexpr int64_t UnixMicro() const { return Unix() * 1'000'000 + nsec_ / 1000; }
  // Fails outside the years 1677 to 2262, where the count does not fit 64 bits.
  Result<int64_t> UnixNano() const;
  // The nanoseconds within the second, 0 to 999999999.
  constexpr int Nanosecond() const { return nsec_; }
  // Microseconds since 2000-01-01T00:00:00Z, rounded towards the past. Always fits.
  constexpr int64_t PostgresMicros() const { return (sec_ - kPostgresEpochSeconds) * 1'000'000 + nsec_ / 1000; }

  // Fails outside the years 1677 to 2262 (system_clock counts nanoseconds since 1970 in 64 bits).
  Result<std::chrono::system_clock::time_point> ToTimePoint() const;
  // Whole Unix seconds (rounded towards the past): always fits, for calendar and zone libraries.
  constexpr std::chrono::sys_seconds ToSysSeconds() const { return std::chrono::sys_seconds(std::chrono::seconds(Unix())); }

  // Calendar fields in UTC, or read at an offset (seconds east of UTC).
  CivilTime UTC() const { return Civil(0); }
  CivilTime Civil(int offset_seconds) const;
  // 0 = Sunday ... 6 = Saturday (UTC).
  int Weekday() const;

  // RFC 3339 with whole seconds ("2006-01-02T15:04:05Z"), or with up to nine fraction digits and
  // trailing zeros removed. A non-zero offset (seconds east of UTC) writes the wall clock at that
  // offset with "+hh:mm"/"-hh:mm"; seconds beyond the minute are dropped from both, so the text
  // always reads back as the same instant. Where that wall clock would read year 10000, the text
  // is in UTC.
  std::string FormatRFC3339(int offset_seconds = 0) const;
  std::string FormatRFC3339Nano(int offset_seconds = 0) const;

  // The instant d later (earlier for a negative d); fails with ErrTimeOutOfRange() when the
  // result leaves the range. Integral durations only.
  template <class Rep, class Period>
  Result<Time> Add(std::chrono::duration<Rep, Period> d) const;

  // The instant rounded down to a multiple of d since the zero time (d <= 0: unchanged), as Go's
  // Truncate. Truncate(1us) gives what PostgreSQL keeps.
  Time Truncate(std::chrono::nanoseconds d) const;

  // Arithmetic that stops at the ends of the range: t + d is Max() when it would pass it and
  // Min() when it would go before it.
  template <class Rep, class Period>
  friend Time operator+(Time t, std::chrono::duration<Rep, Period> d) {
    return t.AddSaturating(d);
  }
  template <class Rep, class Period>
  friend Time operator+(std::chrono::duration<Rep, Period> d, Time t) {
    return t.AddSaturating(d);
  }
  template <class Rep, class Period>
  friend Time operator-(Time t, std::chrono::duration<Rep, Period> d) {
    return t.AddSaturating(d, true);
  }
  template <class Rep, class Period>
  Time& operator+=(std::chrono::duration<Rep, Period> d) {
    return *this = AddSaturating(d);
  }
  template <class Rep, class Period>
  Time& operator-=(std::chrono::duration<Rep, Period> d) {
    return *this = AddSaturating(d, true);
  }
  // a - b; stops at the largest or smallest std::chrono::nanoseconds (about 292 years), as Go's Sub.
  friend std::chrono::nanoseconds operator-(Time a, Time b);

  friend constexpr auto operator<=>(const Time&, const Time&) = default;
  friend constexpr bool operator==(const Time&, const Time&) = default;

  // Seconds since the zero time, for hashing and compact storage.
  constexpr int64_t SecondsSinceZero() const { return sec_; }

 private:
  constexpr Time(int64_t sec, int32_t nsec) : sec_(sec), nsec_(nsec) {}

  // seconds since zero and nanoseconds 0..999999999, when in the range.
  static Result<Time> Checked(int64_t sec, int64_t nsec);

  // d as whole seconds (floor) and nanoseconds 0..999999999; false when the seconds overflow.
  template <class Rep, class Period>
  static bool Split(std::chrono::duration<Rep, Period> d, int64_t& sec, int32_t& nsec);
  // Adds sec and nsec (0..999999999); false when the result leaves the range (out is unchanged).
  bool AddParts(int64_t sec, int32_t nsec, Time& out) const;

  // -(sec + nsec); false when it does not fit.
  static bool Negate(int64_t& sec, int32_t& nsec);

  // this + d, or this - d when negate; stops at the ends of the range.
  template <class Rep, class Period>
  Time AddSaturating(std::chrono::duration<Rep, Period> d, bool negate = false) const;

  int64_t sec_ = 0;   // since 0001-01-01T00:00:00Z, 0 .. kEndSeconds-1
  int32_t nsec_ = 0;  // 0 .. 999999999
};

// Writes FormatRFC3339Nano() (test output, logs).
std::ostream& operator<<(std::ostream& os, const Time& t);

template <class Rep, class Period>
bool Time::Split(std::chrono::duration<Rep, Period> d, int64_t& sec, int32_t& nsec) {
  static_assert(std::is_integral_v<Rep>, "zc::Time arithmetic takes integral durations");
  using namespace std::chrono;
  if constexpr (std::is_unsigned_v<Rep>) {
    if (d.count() > static_cast<std::make_unsigned_t<int64_t>>(std::numeric_limits<int64_t>::max())) return false;
  }
  if constexpr (Period::den == 1) {
    // Whole multiples of a second (seconds, minutes, hours, days ...).
    if (__builtin_mul_overflow(static_cast<int64_t>(d.count()), static_cast<int64_t>(Period::num), &sec)) {
      return false;
    }
    nsec = 0;
  } else if constexpr (std::is_integral_v<Rep> && Period::num == 1 && 1'000'000'000 % Period::den == 0) {
    // Milli-, micro- and nanoseconds in plain integers: near the ends of int64 the whole seconds
    // turned back into the duration's unit would not fit.
    const int64_t c = static_cast<int64_t>(d.count());
    int64_t q = c / Period::den;
    int64_t r = c % Period::den;
    if (r < 0) {
      r += Period::den;
      --q;
    }
    sec = q;
    nsec = static_cast<int32_t>(r * (1'000'000'000 / Period::den));
  } else {
    auto whole = floor<seconds>(d);
    sec = static_cast<int64_t>(whole.count());
    nsec = static_cast<int32_t>(duration_cast<nanoseconds>(d - whole).count());
  }
  return true;
}

inline bool Time::Negate(int64_t& sec, int32_t& nsec) {
  // -(sec + nsec/1e9) = (-sec - 1) + (1e9 - nsec)/1e9 when nsec > 0.
  if (nsec == 0) {
    if (sec == std::numeric_limits<int64_t>::min()) return false;
    sec = -sec;
    return true;
  }
  sec = -sec - 1;  // no overflow: -(INT64_MIN) - 1 == INT64_MAX
  nsec = static_cast<int32_t>(kNanosPerSecond - nsec);
  return true;
}

template <class Rep, class Period>
Result<Time> Time::Add(std::chrono::duration<Rep, Period> d) const {
  int64_t sec = 0;
  int32_t nsec = 0;
  Time out;
  if (!Split(d, sec, nsec) || !AddParts(sec, nsec, out)) return Fail(ErrTimeOutOfRange());
  return out;
}

template <class Rep, class Period>
Time Time::AddSaturating(std::chrono::duration<Rep, Period> d, bool negate) const {
  int64_t sec = 0;
  int32_t nsec = 0;
  Time out;
  if (Split(d, sec, nsec) && (!negate || Negate(sec, nsec)) && AddParts(sec, nsec, out)) return out;
  return (d < std::chrono::duration<Rep, Period>::zero()) != negate ? Min() : Max();
}

inline bool Time::AddParts(int64_t sec, int32_t nsec, Time& out) const {
  int64_t s = 0;
  if (__builtin_add_overflow(sec_, sec, &s)) return false;
  int32_t n = nsec_ + nsec;
  if (n >= kNanosPerSecond) {
    n -= kNanosPerSecond;
    if (__builtin_add_overflow(s, 1, &s)) return false;
  }
  if (s < 0 || s >= kEndSeconds) return false;
  out = Time(s, n);
  return true;
}

template <class Duration>
Result<Time> Time::FromSysTime(std::chrono::sys_time<Duration> tp) {
  int64_t sec = 0;
  int32_t nsec = 0;
  if (!Split(tp.time_since_epoch(), sec, nsec)) return Fail(ErrTimeOutOfRange());
  return FromUnix(sec, nsec);
}

inline Time Time::FromTimePoint(std::chrono::system_clock::time_point tp) {
  static_assert(std::is_same_v<std::chrono::system_clock::duration, std::chrono::nanoseconds>,
                "system_clock counts nanoseconds in 64 bits, which stays within the years 1 to 9999");
  // Whole seconds and the rest in plain integers: near the ends of the range, the seconds
  // turned back into nanoseconds would not fit.
  const int64_t ns = tp.time_since_epoch().count();
  int64_t sec = ns / 1'000'000'000;
  int64_t rest = ns % 1'000'000'000;
  if (rest < 0) {
    rest += 1'000'000'000;
    --sec;
  }
  return Time(sec + kUnixEpochSeconds, static_cast<int32_t>(rest));
}

inline Time Time::FromUnixNano(int64_t nanoseconds) {
  return FromTimePoint(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(nanoseconds))));
}

inline Time Time::Now() { return FromTimePoint(std::chrono::system_clock::now()); }

// A text in double quotes as Go's time errors print it: quotes and backslashes escaped, control
// and non-ASCII bytes as \xNN.
std::string QuoteTimeText(std::string_view text);

}  // namespace zc

template <>
struct std::hash<zc::Time> {
  size_t operator()(const zc::Time& t) const noexcept {
    return std::hash<uint64_t>()(static_cast<uint64_t>(t.SecondsSinceZero()) * 1'000'000'007ULL ^
                                 static_cast<uint64_t>(t.Nanosecond()));
  }
};

// Formats as RFC 3339 with up to nine fraction digits, so Errorf("... {}", t) reads well.
template <>
struct fmt::formatter<zc::Time> : fmt::formatter<std::string_view> {
  auto format(const zc::Time& t, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(t.FormatRFC3339Nano(), ctx);
  }
};
