/*
 * Writes and reads times by walking a Go reference layout one element at a time. NextChunk splits
 * off the literal text before the next element, and both FormatLayout and ParseLayout loop on it,
 * going on with the chunk's suffix until kNone marks the end. FormatLayout appends the text for
 * each element to a string. ParseLayout consumes the text from the front in step with the layout,
 * collects the fields, and settles AM/PM and the day of the year after the loop, since these
 * depend on fields that may come in any order. Time::FromCivil then makes the final range checks
 * and builds the instant. No state is kept between calls.
 */
#include "common/time/layout.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace zc {
namespace {

// The kinds of layout element. NextChunk picks one, and the switches in FormatLayout and
// ParseLayout act on it, so a new element needs a case in all three. kNone means that only literal
// text is left.
enum class Elem {
  kNone,
  kLongMonth, kMonth, kNumMonth, kZeroMonth,
  kLongWeekDay, kWeekDay,
  kDay, kUnderDay, kZeroDay, kZeroYearDay,
  kHour, kHour12, kZeroHour12,
  kMinute, kZeroMinute,
  kSecond, kZeroSecond,
  kLongYear, kYear,
  kPM, kpm,
  kTZ,
  kISO8601ColonTZ, kISO8601TZ, kISO8601ShortTZ,
  kNumColonTZ, kNumTZ, kNumShortTZ,
  kFracSecond0, kFracSecond9,
};

// One step through a layout. prefix, token and suffix together cover the layout in order with no
// gap. The views don't own their characters, so a chunk is good only while the layout's buffer
// lives.
struct Chunk {
  std::string_view prefix;  // literal text before the element
  Elem elem = Elem::kNone;
  std::string_view token;   // the element as written in the layout
  // Counts the digits without the point: 3 for ".000". It stays 0 for elements that are not
  // fractions.
  int frac_digits = 0;      // for fractions
  std::string_view suffix;  // the rest of the layout
};

// An index past the end gives false, so callers can probe the next character or loop over a run of
// digits without a size check of their own.
bool IsDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Tells a short name from the start of a longer word. The end of the layout counts as "no
// lowercase letter", so a final "Jan" is still an element.
bool StartsLower(std::string_view s, size_t i) { return i < s.size() && s[i] >= 'a' && s[i] <= 'z'; }

// The next element of a layout, as Go's nextStdChunk finds it.
Chunk NextChunk(std::string_view layout) {
  // Cuts the layout around an element of n characters at i. n is at least 1 in each call, so the
  // suffix is shorter than the layout and the callers' loops must end.
  auto found = [&](size_t i, size_t n, Elem e) {
    return Chunk{layout.substr(0, i), e, layout.substr(i, n), 0, layout.substr(i + n)};
  };
  // The leftmost match wins. A character that starts no element is passed over and ends up in the
  // prefix of whichever chunk is found later.
  for (size_t i = 0; i < layout.size(); ++i) {
    std::string_view rest = layout.substr(i);
    switch (layout[i]) {
      case 'J':
        if (rest.starts_with("Jan")) {
          // The long name is tested first; the lowercase check below would otherwise turn
          // "January" into literal text.
          if (rest.starts_with("January")) return found(i, 7, Elem::kLongMonth);
          if (!StartsLower(layout, i + 3)) return found(i, 3, Elem::kMonth);
        }
        break;
      case 'M':
        if (rest.starts_with("Mon")) {
          if (rest.starts_with("Monday")) return found(i, 6, Elem::kLongWeekDay);
          // "Month" has a lowercase letter after "Mon", so it stays literal text and is not read
          // as a weekday followed by "th".
          if (!StartsLower(layout, i + 3)) return found(i, 3, Elem::kWeekDay);
        }
        if (rest.starts_with("MST")) return found(i, 3, Elem::kTZ);
        break;
      case '0':
        if (rest.size() >= 2 && rest[1] >= '1' && rest[1] <= '6') {
          static constexpr Elem kZero[] = {Elem::kZeroMonth, Elem::kZeroDay, Elem::kZeroHour12, Elem::kZeroMinute,
                                           Elem::kZeroSecond, Elem::kYear};
          // The second digit indexes the table: "04" gives '4' - '1' = 3, which is kZeroMinute,
          // and "06" gives 5, the two-digit year.
          return found(i, 2, kZero[rest[1] - '1']);
        }
        // Reached only when the second character is outside '1' to '6', as it is here, so the test
        // above can't take "002" apart.
        if (rest.starts_with("002")) return found(i, 3, Elem::kZeroYearDay);
        break;
      case '1':
        if (rest.starts_with("15")) return found(i, 2, Elem::kHour);
        // Any "1" not followed by "5" is the month, even inside a longer number: "10" is the month
        // and then a literal "0".
        return found(i, 1, Elem::kNumMonth);
      case '2':
        // Must come before the plain day, or "2006" would be read as the day followed by the
        // literal "00" and further text.
        if (rest.starts_with("2006")) return found(i, 4, Elem::kLongYear);
        return found(i, 1, Elem::kDay);
      case '_':
        if (rest.starts_with("_2")) {
          // "_2006" is a literal "_" followed by the year.
          if (rest.starts_with("_2006")) return Chunk{layout.substr(0, i + 1), Elem::kLongYear, "2006", 0,
                                                      layout.substr(i + 5)};
          return found(i, 2, Elem::kUnderDay);
        }
        break;
      case '3': return found(i, 1, Elem::kHour12);
      case '4': return found(i, 1, Elem::kMinute);
      case '5': return found(i, 1, Elem::kSecond);
      case 'P':
        if (rest.starts_with("PM")) return found(i, 2, Elem::kPM);
        break;
      case 'p':
        if (rest.starts_with("pm")) return found(i, 2, Elem::kpm);
        break;
      case '-':
        // The longest form goes first. If "-07" were tested first, "-07:00" would match it and
        // leave ":00" behind as literal text. The 'Z' forms below follow the same order.
        if (rest.starts_with("-07:00")) return found(i, 6, Elem::kNumColonTZ);
        if (rest.starts_with("-0700")) return found(i, 5, Elem::kNumTZ);
        if (rest.starts_with("-07")) return found(i, 3, Elem::kNumShortTZ);
        break;
      case 'Z':
        if (rest.starts_with("Z07:00")) return found(i, 6, Elem::kISO8601ColonTZ);
        if (rest.starts_with("Z0700")) return found(i, 5, Elem::kISO8601TZ);
        if (rest.starts_with("Z07")) return found(i, 3, Elem::kISO8601ShortTZ);
        break;
      case '.':
      case ',':
        // A run of one digit, "0" or "9", that no other digit follows is a fraction of a second;
        // ".01" or ".2006" are not.
        if (rest.size() >= 2 && (rest[1] == '0' || rest[1] == '9')) {
          char ch = rest[1];
          size_t j = 1;
          while (j < rest.size() && rest[j] == ch) ++j;
          // When another digit follows, the point is left as literal text and the scan goes on
          // after it, so ".01" is a point and then the month.
          if (!IsDigit(rest, j)) {
            Chunk c = found(i, j, ch == '0' ? Elem::kFracSecond0 : Elem::kFracSecond9);
            // j also counts the point: for ".000" the run ends at j = 4, which gives 3 digits.
            c.frac_digits = static_cast<int>(j - 1);
            return c;
          }
        }
        break;
      default: break;
    }
  }
  // Nothing found: the whole layout is literal text and the suffix is empty.
  return Chunk{layout, Elem::kNone, {}, 0, {}};
}

// In calendar order, since the index is the month minus one. The short form is the first three
// letters of each name.
constexpr std::array<std::string_view, 12> kLongMonths = {"January", "February", "March",     "April",
                                                          "May",     "June",     "July",      "August",
                                                          "September", "October", "November", "December"};
// Starts with Sunday at index 0, to match the weekday number that FormatLayout takes.
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};

// Handles ASCII letters only, so matching names doesn't depend on the process locale.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Index of the name (or its first three letters) at the start of value, matched without regard
// to ASCII letter case; -1 when none.
template <size_t N>
int Lookup(const std::array<std::string_view, N>& names, bool short_form, std::string_view& value) {
  for (size_t k = 0; k < N; ++k) {
    std::string_view name = short_form ? names[k].substr(0, 3) : names[k];
    // Keeps the comparison below from reading past the end of value.
    if (value.size() < name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) same = Lower(value[i]) == Lower(name[i]);
    if (same) {
      // value moves on only after a full match, so on -1 the caller can still quote the text as it
      // stood. With the short form, "January" loses only "Jan", and "uary" must then match what
      // follows in the layout.
      value.remove_prefix(name.size());
      return static_cast<int>(k);
    }
  }
  return -1;
}

// One or two digits; exactly two when fixed.
bool GetNum(std::string_view& value, bool fixed, int& out) {
  if (!IsDigit(value, 0)) return false;
  // A lone digit is enough for elements such as "2" or "15", but not for "02". When two digits are
  // there both are taken even if not fixed: "123" gives 12 and leaves "3".
  if (!IsDigit(value, 1)) {
    if (fixed) return false;
    out = value[0] - '0';
    value.remove_prefix(1);
    return true;
  }
  out = (value[0] - '0') * 10 + (value[1] - '0');
  value.remove_prefix(2);
  return true;
}

// Takes exactly n digits. out and value are written only once all n have been seen, so a failure
// leaves both unchanged. n is at most 4 here, which keeps v far inside an int.
bool GetDigits(std::string_view& value, size_t n, int& out) {
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!IsDigit(value, i)) return false;
    v = v * 10 + (value[i] - '0');
  }
  out = v;
  value.remove_prefix(n);
  return true;
}

// The first nine digits of a fraction; value starts after the point.
int FractionNanos(std::string_view digits) {
  int ns = 0;
  int scale = 100'000'000;
  for (size_t i = 0; i < digits.size() && i < 9; ++i) {
    ns += (digits[i] - '0') * scale;
    scale /= 10;
  }
  return ns;
}

// A time zone abbreviation: "UTC", or three to five capitals (read as UTC).
bool TimeZoneAbbreviation(std::string_view& value) {
  // Tested before the run of capitals, so exactly three letters are taken even when another
  // capital follows.
  if (value.starts_with("UTC")) {
    value.remove_prefix(3);
    return true;
  }
  size_t n = 0;
  while (n < value.size() && n < 5 && value[n] >= 'A' && value[n] <= 'Z') ++n;
  if (n < 3) return false;
  value.remove_prefix(n);
  return true;
}

}  // namespace

// The fields are written as given, without a range check. c.month must be 1 to 12 and weekday not
// negative, since both index the name tables.
std::string FormatLayout(std::string_view layout, const CivilTime& c, int weekday, int offset_seconds,
                         std::string_view abbrev) {
  std::string out;
  out.reserve(layout.size() + 16);
  // Hours 0 and 12 are both written as 12, and 13 as 1.
  const int hour12 = c.hour % 12 == 0 ? 12 : c.hour % 12;
  // Sign and size are kept apart because division and remainder of a negative offset would put a
  // minus into the minutes too.
  const int absOff = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  const char sign = offset_seconds < 0 ? '-' : '+';
  for (;;) {
    Chunk ch = NextChunk(layout);
    // Comes before the kNone test, because the last chunk carries the trailing literal text in its
    // prefix.
    out += ch.prefix;
    if (ch.elem == Elem::kNone) break;
    layout = ch.suffix;
    switch (ch.elem) {
      case Elem::kYear: out += fmt::format("{:02}", c.year % 100); break;
      case Elem::kLongYear: out += fmt::format("{:04}", c.year); break;
      case Elem::kMonth: out += kLongMonths[c.month - 1].substr(0, 3); break;
      case Elem::kLongMonth: out += kLongMonths[c.month - 1]; break;
      case Elem::kNumMonth: out += fmt::format("{}", c.month); break;
      case Elem::kZeroMonth: out += fmt::format("{:02}", c.month); break;
      case Elem::kWeekDay: out += kLongDays[weekday % 7].substr(0, 3); break;
      case Elem::kLongWeekDay: out += kLongDays[weekday % 7]; break;
      case Elem::kDay: out += fmt::format("{}", c.day); break;
      case Elem::kUnderDay: out += fmt::format("{:>2}", c.day); break;
      case Elem::kZeroDay: out += fmt::format("{:02}", c.day); break;
      case Elem::kZeroYearDay: {
        static constexpr int kBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
        const bool leap = (c.year % 4 == 0 && c.year % 100 != 0) || c.year % 400 == 0;
        // Days before the month in a common year, plus the day, plus one once a leap day has
        // passed: 1 March 2024 is 59 + 1 + 1 = 061.
        out += fmt::format("{:03}", kBefore[c.month - 1] + c.day + (leap && c.month > 2 ? 1 : 0));
        break;
      }
      case Elem::kHour: out += fmt::format("{:02}", c.hour); break;
      case Elem::kHour12: out += fmt::format("{}", hour12); break;
      case Elem::kZeroHour12: out += fmt::format("{:02}", hour12); break;
      case Elem::kMinute: out += fmt::format("{}", c.minute); break;
      case Elem::kZeroMinute: out += fmt::format("{:02}", c.minute); break;
      case Elem::kSecond: out += fmt::format("{}", c.second); break;
      case Elem::kZeroSecond: out += fmt::format("{:02}", c.second); break;
      case Elem::kPM: out += c.hour >= 12 ? "PM" : "AM"; break;
      case Elem::kpm: out += c.hour >= 12 ? "pm" : "am"; break;
      case Elem::kTZ:
        if (!abbrev.empty()) {
          out += abbrev;
        } else {
          // Whole minutes only: 19800 seconds is written +0530, and leftover seconds are dropped.
          out += fmt::format("{}{:02}{:02}", sign, absOff / 3600, absOff / 60 % 60);
        }
        break;
      case Elem::kISO8601ColonTZ:
      case Elem::kISO8601TZ:
      case Elem::kISO8601ShortTZ:
      case Elem::kNumColonTZ:
      case Elem::kNumTZ:
      case Elem::kNumShortTZ: {
        const bool iso = ch.elem == Elem::kISO8601ColonTZ || ch.elem == Elem::kISO8601TZ ||
                         ch.elem == Elem::kISO8601ShortTZ;
        // The forms that begin with "Z" in the layout write a bare Z for a zero offset; the "-07"
        // forms write +00 with their minutes.
        if (iso && offset_seconds == 0) {
          out += 'Z';
          break;
        }
        out += fmt::format("{}{:02}", sign, absOff / 3600);
        if (ch.elem == Elem::kISO8601ShortTZ || ch.elem == Elem::kNumShortTZ) break;
        if (ch.elem == Elem::kISO8601ColonTZ || ch.elem == Elem::kNumColonTZ) out += ':';
        out += fmt::format("{:02}", absOff / 60 % 60);
        break;
      }
      case Elem::kFracSecond0:
      case Elem::kFracSecond9: {
        // Padding to nine digits comes first so that leading zeros survive: 5,000,000 ns is
        // "005000000", which ".000" cuts to "005".
        std::string digits = fmt::format("{:09}", c.nanosecond).substr(0, static_cast<size_t>(std::min(ch.frac_digits, 9)));
        if (ch.elem == Elem::kFracSecond9) {
          while (!digits.empty() && digits.back() == '0') digits.pop_back();
          // Leaves before the point is written, so a fraction of only zeros adds nothing at all.
          if (digits.empty()) break;
        }
        // Keeps the layout's own separator, a point or a comma.
        out += ch.token[0];
        out += digits;
        break;
      }
      case Elem::kNone: break;
    }
  }
  return out;
}

Result<LayoutTime> ParseLayout(std::string_view layout_in, std::string_view text) {
  std::string_view layout = layout_in;
  std::string_view value = text;
  CivilTime c;
  // -1 means that the layout gave no day of the year; a parsed one is at least 1.
  int yday = -1;
  bool pm = false, am = false, month_set = false, day_set = false;
  int offset = 0;

  // Quotes value as it stands at the time of the call, so value must still begin at the element
  // that failed.
  auto bad = [&](std::string_view elem) -> Result<LayoutTime> {
    return Fail(Errorf("parsing time {} as {}: cannot parse {} as {}", QuoteTimeText(text), QuoteTimeText(layout_in),
                       QuoteTimeText(value), QuoteTimeText(elem)));
  };
  auto range = [&](std::string_view what) -> Result<LayoutTime> {
    return Fail(Errorf("parsing time {}: {} out of range", QuoteTimeText(text), what));
  };

  for (;;) {
    Chunk ch = NextChunk(layout);
    if (!value.starts_with(ch.prefix)) return bad(ch.prefix);
    value.remove_prefix(ch.prefix.size());
    if (ch.elem == Elem::kNone) {
      if (!value.empty()) return Fail(Errorf("parsing time {}: extra text: {}", QuoteTimeText(text), QuoteTimeText(value)));
      break;
    }
    layout = ch.suffix;
    std::string_view before = value;
    switch (ch.elem) {
      case Elem::kYear: {
        int y = 0;
        if (!GetDigits(value, 2, y)) return bad(ch.token);
        // Two-digit years run from 1969 to 2068: 69 gives 1969 and 68 gives 2068.
        c.year = y >= 69 ? 1900 + y : 2000 + y;
        break;
      }
      case Elem::kLongYear:
        if (!GetDigits(value, 4, c.year)) return bad(ch.token);
        break;
      case Elem::kMonth:
      case Elem::kLongMonth: {
        int m = Lookup(kLongMonths, ch.elem == Elem::kMonth, value);
        if (m < 0) return bad(ch.token);
        c.month = m + 1;
        month_set = true;
        break;
      }
      case Elem::kNumMonth:
      case Elem::kZeroMonth:
        if (!GetNum(value, ch.elem == Elem::kZeroMonth, c.month)) return bad(ch.token);
        if (c.month < 1 || c.month > 12) return range("month");
        month_set = true;
        break;
      case Elem::kWeekDay:
      case Elem::kLongWeekDay:
        // The name must be a real weekday but is not compared with the date.
        if (Lookup(kLongDays, ch.elem == Elem::kWeekDay, value) < 0) return bad(ch.token);
        break;
      case Elem::kDay:
      case Elem::kUnderDay:
      case Elem::kZeroDay:
        if (ch.elem == Elem::kUnderDay && value.starts_with(' ')) value.remove_prefix(1);
        // The day is not checked against the month here, because the month or year may come later
        // in the layout; Time::FromCivil does that at the end.
        if (!GetNum(value, ch.elem == Elem::kZeroDay, c.day)) return bad(ch.token);
        day_set = true;
        break;
      case Elem::kZeroYearDay:
        if (!GetDigits(value, 3, yday)) return bad(ch.token);
        // Only the widest bound can be tested now. Whether 366 is allowed depends on the year,
        // which may not have been read yet.
        if (yday < 1 || yday > 366) return range("day-of-year");
        break;
      case Elem::kHour:
        if (!GetNum(value, false, c.hour)) return bad(ch.token);
        if (c.hour > 23) return range("hour");
        break;
      case Elem::kHour12:
      case Elem::kZeroHour12:
        if (!GetNum(value, ch.elem == Elem::kZeroHour12, c.hour)) return bad(ch.token);
        // GetNum can't give a negative number, so an upper bound is enough. The hour is stored as
        // read, since AM or PM may stand before or after it.
        if (c.hour > 12) return range("hour");
        break;
      case Elem::kMinute:
      case Elem::kZeroMinute:
        if (!GetNum(value, ch.elem == Elem::kZeroMinute, c.minute)) return bad(ch.token);
        if (c.minute > 59) return range("minute");
        break;
      case Elem::kSecond:
      case Elem::kZeroSecond: {
        if (!GetNum(value, ch.elem == Elem::kZeroSecond, c.second)) return bad(ch.token);
        if (c.second > 59) return range("second");
        // A fraction the layout does not name is read here, unless the layout's next element is
        // a fraction itself.
        if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && IsDigit(value, 1)) {
          Elem next = NextChunk(layout).elem;
          if (next == Elem::kFracSecond0 || next == Elem::kFracSecond9) break;
          // n counts the point and the digits. Digits beyond the ninth are consumed as well, or
          // they would be left over and fail to match the rest of the layout.
          size_t n = 1;
          while (IsDigit(value, n)) ++n;
          c.nanosecond = FractionNanos(value.substr(1, n - 1));
          value.remove_prefix(n);
        }
        break;
      }
      case Elem::kPM:
      case Elem::kpm: {
        if (value.size() < 2) return bad(ch.token);
        std::string_view p = value.substr(0, 2);
        bool upper = ch.elem == Elem::kPM;
        // The case of the layout decides: "PM" accepts PM and AM, "pm" accepts pm and am.
        if (p == (upper ? "PM" : "pm")) pm = true;
        else if (p == (upper ? "AM" : "am")) am = true;
        else return bad(ch.token);
        value.remove_prefix(2);
        break;
      }
      case Elem::kISO8601ColonTZ:
      case Elem::kISO8601TZ:
      case Elem::kISO8601ShortTZ:
      case Elem::kNumColonTZ:
      case Elem::kNumTZ:
      case Elem::kNumShortTZ: {
        bool iso = ch.elem == Elem::kISO8601ColonTZ || ch.elem == Elem::kISO8601TZ || ch.elem == Elem::kISO8601ShortTZ;
        if (iso && value.starts_with('Z')) {
          value.remove_prefix(1);
          offset = 0;
          break;
        }
        if (value.empty() || (value[0] != '+' && value[0] != '-')) return bad(ch.token);
        int sign = value[0] == '-' ? -1 : 1;
        value.remove_prefix(1);
        int hh = 0, mm = 0;
        // The sign is already consumed here, so value is put back first and the error quotes the
        // whole zone.
        if (!GetDigits(value, 2, hh)) return (value = before, bad(ch.token));
        bool colon = ch.elem == Elem::kISO8601ColonTZ || ch.elem == Elem::kNumColonTZ;
        bool short_form = ch.elem == Elem::kISO8601ShortTZ || ch.elem == Elem::kNumShortTZ;
        if (!short_form) {
          if (colon) {
            if (!value.starts_with(':')) return (value = before, bad(ch.token));
            value.remove_prefix(1);
          }
          if (!GetDigits(value, 2, mm)) return (value = before, bad(ch.token));
        }
        if (hh > 23 || mm > 59) return range("time zone offset");
        // The sign covers hours and minutes alike: "-07:30" gives -(25200 + 1800) = -27000.
        offset = sign * (hh * 3600 + mm * 60);
        break;
      }
      case Elem::kTZ:
        // The letters never change the offset. With "-0700 MST", the text "+0200 CEST" keeps the
        // 7200 from its numeric part.
        if (!TimeZoneAbbreviation(value)) return bad(ch.token);
        break;
      case Elem::kFracSecond0: {
        // Exactly as many digits as the layout has.
        size_t n = static_cast<size_t>(ch.frac_digits);
        // The text may use a point or a comma, whichever the layout has.
        if (value.size() < n + 1 || (value[0] != '.' && value[0] != ',')) return bad(ch.token);
        for (size_t i = 1; i <= n; ++i) {
          if (!IsDigit(value, i)) return bad(ch.token);
        }
        c.nanosecond = FractionNanos(value.substr(1, n));
        value.remove_prefix(n + 1);
        break;
      }
      case Elem::kFracSecond9: {
        // Any number of digits, or none at all.
        if (value.size() < 2 || (value[0] != '.' && value[0] != ',') || !IsDigit(value, 1)) break;
        size_t n = 1;
        while (IsDigit(value, n)) ++n;
        c.nanosecond = FractionNanos(value.substr(1, n - 1));
        value.remove_prefix(n);
        break;
      }
      case Elem::kNone: break;
    }
  }

  if (pm && c.hour < 12) c.hour += 12;
  if (am && c.hour == 12) c.hour = 0;
  if (yday >= 0) {
    // The day of the year gives the month and the day; where the layout names them too they
    // must agree.
    bool leap = (c.year % 4 == 0 && c.year % 100 != 0) || c.year % 400 == 0;
    // Also bounds the loop below: with at most 365 or 366 days it stops by December, so kDays is
    // never read past its end.
    if (yday > (leap ? 366 : 365)) return range("day-of-year");
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int m = 1, d = yday;
    while (d > kDays[m - 1] + (m == 2 && leap)) d -= kDays[m - 1] + (m == 2 && leap), ++m;
    // Day 60 is 29 February in a leap year and 1 March in a common one. A month or day that was
    // read itself must match that result.
    if ((month_set && c.month != m) || (day_set && c.day != d)) return range("day-of-year");
    c.month = m;
    c.day = d;
  }
  // Catches what the loop left open, such as 30 February, and takes the offset off the wall clock
  // to get the instant.
  auto t = Time::FromCivil(c, offset);
  if (!t) return Fail(Errorf("parsing time {}: {}", QuoteTimeText(text), t.error()));
  return LayoutTime{*t, offset};
}

}  // namespace zc
