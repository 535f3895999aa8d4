/*
 * Turns cron text into schedules that compute their next due time. Parse strips an optional time
 * zone prefix, then builds either a fixed interval or six bit sets (seconds to weekdays), in which
 * bit n stands for value n. A field schedule walks local wall times forward, skipping whole
 * months, days and hours that cannot match, and converts a matching minute to an instant through
 * the zone's offsets. A default-constructed SysTime means "no due time" throughout, and CheckDue
 * turns it into an error. Schedules hold no changing state, so a caller gets a series of runs by
 * passing each result back to Next.
 */
#include "common/cron/schedule.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <date/tz.h>
#include <fmt/format.h>

#include "common/strings.h"

namespace zc::cron {
namespace {

using namespace std::chrono_literals;
using std::chrono::minutes;

constexpr size_t kMaxSpecBytes = 1024;
// Marks a field written as "*" or "?". The largest field value is 59, so bit 63 never collides
// with a value. DayMatches and the handling of a clock set back both depend on this mark, not just
// on the values that are set.
constexpr uint64_t kStarBit = uint64_t{1} << 63;

struct Bounds {
  int min, max;
  const std::array<std::string_view, 13>* names;  // index = value, empty where none
};

constexpr std::array<std::string_view, 13> kMonthNames = {"",    "jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
// Only the first seven entries are filled, and the rest stay empty so that both tables share one
// type. The index equals the weekday's C encoding, Sunday being 0.
constexpr std::array<std::string_view, 13> kDayNames = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

constexpr Bounds kSeconds{0, 59, nullptr};
constexpr Bounds kMinutes{0, 59, nullptr};
constexpr Bounds kHours{0, 23, nullptr};
constexpr Bounds kDom{1, 31, nullptr};
constexpr Bounds kMonths{1, 12, &kMonthNames};
constexpr Bounds kDow{0, 6, &kDayNames};

// Sets a bit for lo and for every step-th value up to hi: Bits(0, 59, 20) sets 0, 20 and 40. The
// step must be positive, or the loop would not end, and hi must stay below 64.
uint64_t Bits(int lo, int hi, int step) {
  uint64_t b = 0;
  for (int i = lo; i <= hi; i += step) b |= uint64_t{1} << i;
  return b;
}
uint64_t All(const Bounds& r) { return Bits(r.min, r.max, 1) | kStarBit; }

// Keeps empty pieces: "1,,2" gives "1", "" and "2", and the empty one later fails as a number. The
// result has at least one element, so ParseRange may read index 0 unchecked. The views point into
// s and must not outlive its text.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// Unlike Split, treats a run of white space as one separator and yields no empty pieces.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !space(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

Result<int> ParseNumber(std::string_view expr) {
  // Nine characters at most keep the value within 999999999, so the int arithmetic below cannot
  // overflow.
  if (expr.empty() || expr.size() > 9) return Fail(NewError(fmt::format("failed to parse int from {}", expr)));
  // True for either sign, since it only decides whether to drop the first character. The test for
  // a real minus comes after the digits are read.
  bool negative = expr.front() == '-' || expr.front() == '+';
  std::string_view digits = negative ? expr.substr(1) : expr;
  if (digits.empty()) return Fail(NewError(fmt::format("failed to parse int from {}", expr)));
  int v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return Fail(NewError(fmt::format("failed to parse int from {}", expr)));
    v = v * 10 + (c - '0');
  }
  if (expr.front() == '-') {
    // "-0" counts as plain 0, while "-2" is refused with its own message.
    if (v == 0) return 0;
    return Fail(NewError(fmt::format("negative number (-{}) not allowed: {}", v, expr)));
  }
  return v;
}

// Tries the names first, ignoring ASCII case, so "MON" in the weekday field gives 1. Text that
// matches no name falls through to ParseNumber, whose error is then the one reported.
Result<int> ParseIntOrName(std::string_view expr, const Bounds& r) {
  if (r.names != nullptr) {
    std::string lower(expr);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (size_t i = 0; i < r.names->size(); ++i) {
      // The tables hold empty entries as padding. Without the first test an empty text would match
      // one of them and pass as a value.
      if (!(*r.names)[i].empty() && (*r.names)[i] == lower) return static_cast<int>(i);
    }
  }
  return ParseNumber(expr);
}

Result<uint64_t> ParseRange(std::string_view expr, const Bounds& r) {
  auto range_and_step = Split(expr, '/');
  auto low_and_high = Split(range_and_step[0], '-');
  const bool single = low_and_high.size() == 1;
  int start = 0, end = 0, step = 1;
  uint64_t extra = 0;
  if (low_and_high[0] == "*" || low_and_high[0] == "?") {
    start = r.min;
    end = r.max;
    extra = kStarBit;
  } else {
    auto s = ParseIntOrName(low_and_high[0], r);
    if (!s) return Fail(s.error());
    start = *s;
    if (low_and_high.size() == 1) {
      end = start;
    } else if (low_and_high.size() == 2) {
      auto e = ParseIntOrName(low_and_high[1], r);
      if (!e) return Fail(e.error());
      end = *e;
    } else {
      return Fail(NewError(fmt::format("too many hyphens: {}", expr)));
    }
  }
  if (range_and_step.size() == 2) {
    auto st = ParseNumber(range_and_step[1]);
    if (!st) return Fail(st.error());
    step = *st;
    if (single) end = r.max;  // "N/step" means N-max/step
    if (step > 1) extra = 0;
  } else if (range_and_step.size() > 2) {
    return Fail(NewError(fmt::format("too many slashes: {}", expr)));
  }
  // These four checks must come before Bits, which would shift by an out-of-range amount or loop
  // forever on a step of 0.
  if (start < r.min) return Fail(NewError(fmt::format("beginning of range ({}) below minimum ({}): {}", start, r.min, expr)));
  if (end > r.max) return Fail(NewError(fmt::format("end of range ({}) above maximum ({}): {}", end, r.max, expr)));
  if (start > end) return Fail(NewError(fmt::format("beginning of range ({}) beyond end of range ({}): {}", start, end, expr)));
  if (step <= 0) return Fail(NewError(fmt::format("step of range should be a positive number: {}", expr)));
  return Bits(start, end, step) | extra;
}

// Unites the comma-separated parts, so "1,10-12" sets 1, 10, 11 and 12. One starred part marks the
// whole field as starred, and the first bad part fails it.
Result<uint64_t> ParseField(std::string_view field, const Bounds& r) {
  uint64_t bits = 0;
  for (std::string_view part : Split(field, ',')) {
    auto b = ParseRange(part, r);
    if (!b) return Fail(b.error());
    bits |= *b;
  }
  return bits;
}

// Go's time.ParseDuration for the units a schedule may use (fractions allowed).
Result<std::chrono::nanoseconds> ParseGoDuration(std::string_view s) {
  // Kept because s is consumed from the front while the messages quote the whole text.
  const std::string orig(s);
  auto bad = [&] { return Fail(NewError(fmt::format("time: invalid duration \"{}\"", orig))); };
  bool neg = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return bad();
  long double total = 0;
  // Each round takes one number with its unit and adds it up: "1h30m" adds 3600 s and 1800 s to
  // give 5400 s. Units may repeat and come in any order. A number needs a digit on at least one
  // side of the dot, so ".5s" is accepted and ".s" is not.
  while (!s.empty()) {
    size_t i = 0;
    long double v = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      ++i;
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        v += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
        digits = true;
      }
    }
    if (!digits) return bad();
    size_t u = i;
    while (u < s.size() && !(s[u] >= '0' && s[u] <= '9') && s[u] != '.') ++u;
    std::string_view unit = s.substr(i, u - i);
    long double mult = 0;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1e3L;
    else if (unit == "ms") mult = 1e6L;
    else if (unit == "s") mult = 1e9L;
    else if (unit == "m") mult = 60e9L;
    else if (unit == "h") mult = 3600e9L;
    else if (unit.empty()) return Fail(NewError(fmt::format("time: missing unit in duration \"{}\"", orig)));
    else return Fail(NewError(fmt::format("time: unknown unit \"{}\" in duration \"{}\"", unit, orig)));
    total += v * mult;
    // The limit lies just under the largest int64_t, about 9.22e18, so the cast after the loop
    // stays in range. Testing in every round also stops a long sum early.
    if (total > 9.2e18L) return Fail(NewError(fmt::format("time: invalid duration \"{}\"", orig)));
    s.remove_prefix(u);
  }
  auto ns = std::chrono::nanoseconds(static_cast<int64_t>(total));
  return neg ? -ns : ns;
}

// Resolves the process's zone on the first call and keeps it, so a later change of TZ has no
// effect. The order is TZ, without a leading colon, then the system's zone, then UTC. A TZ name
// that cannot be found is not an error but moves on to the next choice.
const date::time_zone* LocalZone() {
  static const date::time_zone* zone = [] {
    const date::time_zone* z = nullptr;
    try {
      if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
        std::string name = tz[0] == ':' ? tz + 1 : tz;
        z = date::locate_zone(name);
      }
    } catch (...) {
      z = nullptr;
    }
    if (z == nullptr) {
      try {
        z = date::current_zone();
      } catch (...) {
        z = nullptr;
      }
    }
    if (z == nullptr) z = date::locate_zone("UTC");
    return z;
  }();
  return zone;
}

// A schedule given by six bit sets and a zone. NextOnTheClock finds the answer on the wall clock;
// for a starred hour field, InARepeatedHour then looks for an earlier one that this walk passed
// over.
class FieldSchedule final : public Schedule {
 public:
  FieldSchedule(uint64_t second, uint64_t minute, uint64_t hour, uint64_t dom, uint64_t month, uint64_t dow,
                const date::time_zone* zone)
      : second_(second), minute_(minute), hour_(hour), dom_(dom), month_(month), dow_(dow), zone_(zone) {}

  SysTime Next(SysTime after) const override {
    const SysTime next = NextOnTheClock(after);
    if ((hour_ & kStarBit) == 0) return next;
    return InARepeatedHour(after, next);
  }
  // "*", or every one of the 24 hours written out ("0-23", "*/1"): the same schedule.
  bool EveryHour() const override {
    const uint64_t all = Bits(0, 23, 1);
    return (hour_ & kStarBit) != 0 || (hour_ & all) == all;
  }

 private:
  // The first due time after `after` by the walk of the local clock's wall times: a wall time the
  // clock skips runs when the skip is over (at fixed hours), and one it shows twice (a clock set
  // back) runs once.
  SysTime NextOnTheClock(SysTime after) const {
    using date::days;
    const auto after_sec = std::chrono::floor<std::chrono::seconds>(after);
    date::local_time<minutes> t;
    try {
      const auto now_local = std::chrono::floor<minutes>(zone_->to_local(after_sec));
      // The minute of `after` itself may still hold a due second (only when seconds are given:
      // second 0 of it is never after `after`), at the offset in effect at `after`.
      if (second_ != 1 && MinuteMatches(now_local)) {
        const auto minute_start = std::chrono::floor<minutes>(after_sec);
        for (unsigned sec = 0; sec < 60; ++sec) {
          if (!Has(second_, sec)) continue;
          const SysTime at(minute_start + std::chrono::seconds(sec));
          if (at > after) return at;
        }
      }
      t = now_local + minutes(1);
    } catch (...) {
      return SysTime();
    }
    // Bounds the search for dates that never come, such as 30 February: a walk that starts in 2025
    // gives up after the end of 2029.
    const int limit = static_cast<int>(date::year_month_day(std::chrono::floor<days>(t)).year()) + 5;
    for (int guard = 0; guard < 200000; ++guard) {
      const auto day = std::chrono::floor<days>(t);
      const date::year_month_day ymd(day);
      if (static_cast<int>(ymd.year()) > limit) return SysTime();
      const unsigned mon = static_cast<unsigned>(ymd.month());
      if (!Has(month_, mon)) {
        // Jumps to midnight on the first of the next month; adding the month to a year_month also
        // carries December into the next year. Like the other jumps, it lands on the start of the
        // unit so that no earlier match is passed over, and goes back to the top because the new
        // time needs its month and day checked again.
        const date::year_month_day nm{(date::year_month(ymd.year(), ymd.month()) + date::months(1)) / 1};
        t = date::local_days(nm);
        continue;
      }
      if (!DayMatches(ymd, date::weekday(day))) {
        t = day + days(1);
        continue;
      }
      const auto in_day = t - day;
      const int hh = static_cast<int>(std::chrono::floor<std::chrono::hours>(in_day).count());
      const int mm = static_cast<int>((in_day - std::chrono::hours(hh)).count());
      if (!Has(hour_, static_cast<unsigned>(hh))) {
        // After hour 23 this is midnight of the next day, which is why the loop starts again with
        // the month and day.
        t = day + std::chrono::hours(hh + 1);
        continue;
      }
      if (!Has(minute_, static_cast<unsigned>(mm))) {
        t += minutes(1);
        continue;
      }
      // A matching local minute: the first instant of a due second of it after `after`.
      const date::local_seconds ls(t);
      const date::local_info info = zone_->get_info(ls);
      std::chrono::seconds offsets[2];
      int n = 0;
      switch (info.result) {
        case date::local_info::unique:
          offsets[n++] = info.first.offset;
          break;
        case date::local_info::ambiguous:
          // The first offset is the one before the change, so it gives the earlier instant. If
          // wall time 02:30 occurs at +2h and again at +1h, the candidates are 00:30 and 01:30
          // UTC, and the second counts only when the first is not after `after`.
          offsets[n++] = info.first.offset;
          offsets[n++] = info.second.offset;
          break;
        case date::local_info::nonexistent:
          // A wall time the clock skips. At fixed hours it runs when the skip is over, at the
          // instant of the change (every due time in the skip then runs once, there). A schedule of
          // every hour runs on at its next wall time after the skip, as cron runs such a job: its
          // runs keep their spacing in real time, as in the repeated hour of a clock set back.
          if (EveryHour()) break;
          if (const SysTime at(info.first.end); at > after) return at;
          break;
      }
      for (int i = 0; i < n; ++i) {
        for (unsigned sec = 0; sec < 60; ++sec) {
          if (!Has(second_, sec)) continue;
          // UTC is local time minus the offset. The comparison uses the full precision of `after`,
          // so a due second equal to `after` is not returned again.
          const SysTime at(std::chrono::sys_seconds(ls.time_since_epoch() - offsets[i] + std::chrono::seconds(sec)));
          if (at > after) return at;
        }
      }
      t += minutes(1);
    }
    return SysTime();
  }

  // A clock set back shows an hour (or half an hour) of wall times again. A schedule of every hour
  // ("*" for the hours) runs in that repeated hour as in any other, as cron does, where the walk of
  // the wall times above has seen them already: the first due time there after `after` and before
  // `next` (the walk's answer), else `next`. A schedule at fixed hours still runs once.
  SysTime InARepeatedHour(SysTime after, SysTime next) const {
    using std::chrono::seconds;
    const auto after_sec = std::chrono::floor<seconds>(after);
    // An empty answer from the walk is the epoch, which would end the search before it began, so
    // it becomes the largest time instead.
    const auto limit = next == SysTime() ? date::sys_seconds::max() : std::chrono::ceil<seconds>(next);
    try {
      date::sys_info info = zone_->get_info(after_sec);
      // Looks at no more than four offset changes, and only at those before the walk's answer, as
      // a later one cannot yield an earlier run.
      for (int changes = 0; changes < 4 && info.end < limit; ++changes) {
        const date::sys_info later = zone_->get_info(info.end);
        if (later.offset < info.offset) {
          // The repeated span lasts as long as the clock went back. Take "30 * * * *" with a
          // change from +2h to +1h at 01:00 UTC and `after` at 00:30 UTC: the walk goes on from
          // 02:31 and answers 02:30 UTC, but the span from 01:00 to 02:00 UTC shows 02:30 again,
          // so 01:30 UTC is returned.
          const date::sys_seconds until = info.end + (info.offset - later.offset);
          for (auto m = std::max(std::chrono::floor<minutes>(after_sec), std::chrono::floor<minutes>(info.end));
               m < until && m < limit; m += minutes(1)) {
            const auto wall = std::chrono::floor<minutes>(date::local_seconds((m + later.offset).time_since_epoch()));
            if (!MinuteMatches(wall)) continue;
            for (unsigned sec = 0; sec < 60; ++sec) {
              if (!Has(second_, sec)) continue;
              const date::sys_seconds at = m + seconds(sec);
              if (at < until && at < limit && SysTime(at) > after) return SysTime(at);
            }
          }
        }
        info = later;
      }
    } catch (...) {
      // If the zone lookup fails, the walk's answer still stands.
      return next;
    }
    return next;
  }

  static bool Has(uint64_t bits, unsigned v) { return (bits >> v) & 1u; }

  // Tests everything except the seconds, which both callers go through themselves.
  bool MinuteMatches(date::local_time<minutes> t) const {
    const auto day = std::chrono::floor<date::days>(t);
    const date::year_month_day ymd(day);
    const auto in_day = t - day;
    const auto hh = std::chrono::floor<std::chrono::hours>(in_day);
    return Has(month_, static_cast<unsigned>(ymd.month())) && DayMatches(ymd, date::weekday(day)) &&
           Has(hour_, static_cast<unsigned>(hh.count())) && Has(minute_, static_cast<unsigned>((in_day - hh).count()));
  }

  // With a star in either day field both must match, so "0 0 13 * *" runs on the 13th only. With
  // both restricted, one match is enough: "0 0 13 * 5" runs on every 13th and on every Friday.
  bool DayMatches(const date::year_month_day& ymd, date::weekday wd) const {
    const bool dom = Has(dom_, static_cast<unsigned>(ymd.day()));
    const bool dow = Has(dow_, wd.c_encoding());
    if ((dom_ & kStarBit) != 0 || (dow_ & kStarBit) != 0) return dom && dow;
    return dom || dow;
  }

  uint64_t second_, minute_, hour_, dom_, month_, dow_;
  const date::time_zone* zone_;
};

// Runs at a fixed distance from the time asked about, without regard to zone or wall clock. It
// keeps both the whole-second delay it runs by and the duration as written, because CheckInterval
// must see the latter.
class EverySchedule final : public Schedule {
 public:
  EverySchedule(std::chrono::seconds delay, std::chrono::nanoseconds written) : delay_(delay), written_(written) {}
  SysTime Next(SysTime after) const override {
    // A delay beyond five years is never due (and would overflow the clock).
    if (delay_ > std::chrono::days(5 * 366)) return SysTime();
    // Dropping the fraction keeps due times on whole seconds: with a delay of 5 s, 10:00:00.7
    // leads to 10:00:05, which is 4.3 s later.
    const auto whole = std::chrono::floor<std::chrono::seconds>(after);
    return SysTime(whole + delay_);
  }
  std::optional<std::chrono::seconds> Every() const override { return delay_; }
  std::optional<std::chrono::nanoseconds> EveryAsWritten() const override { return written_; }

 private:
  std::chrono::seconds delay_;
  std::chrono::nanoseconds written_;
};

}  // namespace

namespace {

// Handles both public parsers; optional_seconds affects only the field count, so zone prefixes and
// descriptors work the same in either. Length and NUL bytes are checked first, before the text is
// trimmed or quoted in a message.
Result<std::shared_ptr<const Schedule>> Parse(std::string_view text, bool optional_seconds) {
  if (text.size() > kMaxSpecBytes) return Fail(NewError(fmt::format("spec is longer than {} bytes", kMaxSpecBytes)));
  if (text.find('\0') != std::string_view::npos) return Fail(NewError("spec holds a NUL byte"));
  std::string_view spec = TrimSpace(text);
  if (spec.empty()) return Fail(NewError("empty spec string"));

  const date::time_zone* zone = LocalZone();
  if (spec.starts_with("TZ=") || spec.starts_with("CRON_TZ=")) {
    const size_t eq = spec.find('=');
    const size_t sp = spec.find_first_of(" \t");
    if (sp == std::string_view::npos) return Fail(NewError(fmt::format("missing fields after time zone: {}", spec)));
    const std::string name(spec.substr(eq + 1, sp - eq - 1));
    const date::time_zone* z = nullptr;
    try {
      // An empty name or one containing ".." is not looked up and gets the unknown zone error
      // below. For other names locate_zone throws when it finds nothing.
      z = name.empty() || name.find("..") != std::string::npos ? nullptr : date::locate_zone(name);
    } catch (const std::exception& e) {
      return Fail(NewError(fmt::format("provided bad location {}: {}", name, e.what())));
    }
    if (z == nullptr) return Fail(NewError(fmt::format("provided bad location {}: unknown time zone {}", name, name)));
    zone = z;
    spec = TrimSpace(spec.substr(sp));
  }

  if (spec.starts_with("@")) {
    // The arguments are bit sets, not values: 1 means minute or hour 0, or Sunday, and 1u << 1
    // means the first day or January. @weekly leaves the day of month starred, so DayMatches
    // requires the Sunday.
    auto fixed = [&](uint64_t mi, uint64_t h, uint64_t dom, uint64_t mon, uint64_t dow) {
      return Result<std::shared_ptr<const Schedule>>(std::make_shared<FieldSchedule>(1, mi, h, dom, mon, dow, zone));
    };
    if (spec == "@yearly" || spec == "@annually") return fixed(1, 1, 1u << 1, 1u << 1, All(kDow));
    if (spec == "@monthly") return fixed(1, 1, 1u << 1, All(kMonths), All(kDow));
    if (spec == "@weekly") return fixed(1, 1, All(kDom), All(kMonths), 1);
    if (spec == "@daily" || spec == "@midnight") return fixed(1, 1, All(kDom), All(kMonths), All(kDow));
    if (spec == "@hourly") return fixed(1, All(kHours), All(kDom), All(kMonths), All(kDow));
    if (spec.starts_with("@every ")) {
      std::string_view d = TrimSpace(spec.substr(7));
      auto dur = ParseGoDuration(d);
      if (!dur) return Fail(NewError(fmt::format("failed to parse duration {}: {}", spec, dur.error().Message())));
      auto secs = std::chrono::floor<std::chrono::seconds>(*dur);
      // Anything shorter, even a negative duration, is raised to one second, so Next always moves
      // forward. The written duration is passed on unrounded: "@every 500ms" parses, runs each
      // second, and is refused only by CheckInterval.
      if (secs < std::chrono::seconds(1)) secs = std::chrono::seconds(1);
      return std::shared_ptr<const Schedule>(std::make_shared<EverySchedule>(secs, *dur));
    }
    return Fail(NewError(fmt::format("unrecognized descriptor: {}", spec)));
  }

  auto fields = Fields(spec);
  if (optional_seconds && fields.size() != 5 && fields.size() != 6) {
    return Fail(NewError(fmt::format("expected 5 to 6 fields, found {}: {}", fields.size(), spec)));
  }
  if (!optional_seconds && fields.size() != 5) {
    return Fail(NewError(fmt::format("expected exactly 5 fields, found {}: {}", fields.size(), spec)));
  }
  // Five fields run at second 0; six begin with the seconds.
  uint64_t bits[6] = {1};
  const size_t first = fields.size() == 6 ? 0 : 1;
  const Bounds* bounds[6] = {&kSeconds, &kMinutes, &kHours, &kDom, &kMonths, &kDow};
  for (size_t i = first; i < 6; ++i) {
    // With five fields, first is 1, so fields[0] is parsed as minutes and bits[0] keeps its preset
    // second 0. With six, fields[0] holds the seconds.
    auto b = ParseField(fields[i - first], *bounds[i]);
    if (!b) return Fail(b.error());
    bits[i] = *b;
  }
  return std::shared_ptr<const Schedule>(
      std::make_shared<FieldSchedule>(bits[0], bits[1], bits[2], bits[3], bits[4], bits[5], zone));
}

}  // namespace

const Error& ErrIntervalTooShort() {
  // Allocated once and never freed, so the reference stays valid even while other static objects
  // are being destroyed at exit.
  static const Error& err = *new Error(NewError("interval shorter than one second"));
  return err;
}

// Looks at the interval as written, since the stored delay has already been raised to a second. A
// schedule that reports no written interval passes. The text serves only for the message, and the
// shared error is wrapped as the cause.
Error CheckInterval(const Schedule& schedule, std::string_view text) {
  auto asked = schedule.EveryAsWritten();
  if (!asked || *asked >= 1s) return Error();
  return WrapWithText(fmt::format("the interval of {} is shorter than one second", text), {ErrIntervalTooShort()});
}

const Error& ErrNeverDue() {
  static const Error& err = *new Error(NewError("no due time within five years"));
  return err;
}

// Asks for one due time after `from`, so the result depends on that moment. It fails for "0 0 30 2
// *", and also for "@every 50000h", whose roughly 2083 days exceed the limit of 1830 in
// EverySchedule.
Error CheckDue(const Schedule& schedule, std::string_view text, SysTime from) {
  if (schedule.Next(from) != SysTime()) return Error();
  return WrapWithText(fmt::format("the schedule {} has no due time within five years", text), {ErrNeverDue()});
}

Result<std::shared_ptr<const Schedule>> ParseSchedule(std::string_view text) { return Parse(text, false); }

Result<std::shared_ptr<const Schedule>> ParseScheduleWithSeconds(std::string_view text) { return Parse(text, true); }

}  // namespace zc::cron
