// Cron schedules: when a job is due next.
//
// A schedule text is five fields (minute, hour, day of month, month, day of week; no seconds),
// each "*", "?", a value, a range "a-b", either with a step "/n", or a comma list of these; months
// and week days may be written by their English three-letter names in any letter case. A
// descriptor may stand instead of the fields: "@yearly" ("@annually"), "@monthly", "@weekly",
// "@daily" ("@midnight"), "@hourly", or "@every <duration>" (such as "90s", "1h30m"; whole
// seconds, at least one). A leading "CRON_TZ=<zone>" or "TZ=<zone>" names the IANA zone in which
// the fields are read; without it they are read in the server's local zone. When both day fields
// are restricted a day matches either of them; when one of them is "*" or "?" the other decides.
// Where the zone's clock skips wall times, a job at fixed hours due in the skip runs when the skip
// is over (at the instant of the change, once however many of its due times the skip holds), and
// one of every hour ("*" for the hours) runs on at its next wall time after it; where the clock is
// set back and shows wall times twice, a job at fixed hours runs once, and one of every hour runs
// in the repeated hour too, as cron does.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace zc::cron {

using SysTime = std::chrono::sys_time<std::chrono::nanoseconds>;

class Schedule {
 public:
  virtual ~Schedule() = default;
  // The first due time strictly after `after`; the zero time point when none falls within the
  // next five years (a day that never comes, such as the 30th of February).
  virtual SysTime Next(SysTime after) const = 0;
  // The interval of an "@every" schedule, which counts from each registration; none for the others,
  // whose due times are fixed instants.
  virtual std::optional<std::chrono::seconds> Every() const { return std::nullopt; }
  // The interval as the text gives it, before it is made whole seconds of at least one ("0s",
  // "-5s" and "1ns" run every second): for callers that refuse such texts.
  virtual std::optional<std::chrono::nanoseconds> EveryAsWritten() const { return std::nullopt; }
  // Whether the fields run at every hour ("*" for the hours, or all 24 written out): such a
  // schedule runs in wall times that a clock set back shows again, as cron does; one at fixed
  // hours runs once.
  virtual bool EveryHour() const { return false; }
};

// Reads a schedule text. Errors name what is wrong ("expected exactly 5 fields, found 3: ...",
// "provided bad location Mars/Base: ...", "end of range (61) above maximum (59): 0-61").
// Texts longer than 1024 bytes are refused.
Result<std::shared_ptr<const Schedule>> ParseSchedule(std::string_view text);

// "interval shorter than one second": the cause that CheckInterval's refusals carry.
const Error& ErrIntervalTooShort();

// Refuses an "@every" schedule whose interval as written is shorter than one second (no time,
// less than none, a fraction: "@every 0s", "@every -5s", "@every 1ns"), which would run every
// second: "the interval of <text> is shorter than one second", carrying ErrIntervalTooShort().
// Nil for every other schedule. text names the schedule as its caller was given it.
Error CheckInterval(const Schedule& schedule, std::string_view text);

// "no due time within five years": the cause that CheckDue's refusals carry.
const Error& ErrNeverDue();

// Refuses a schedule that has no due time within five years of `from` (Next gives the zero time):
// a day that never comes ("0 3 30 2 *", the 30th of February), or an "@every" beyond five years.
// Such a schedule would be taken and never run: "the schedule <text> has no due time within five
// years", carrying ErrNeverDue(). Nil for every other schedule. text names the schedule as its
// caller was given it.
Error CheckDue(const Schedule& schedule, std::string_view text, SysTime from);

// The same, and six fields too, the first of them then the seconds (0-59); five fields run at
// second 0. A wrong count reads "expected 5 to 6 fields, found 3: ...".
Result<std::shared_ptr<const Schedule>> ParseScheduleWithSeconds(std::string_view text);

}  // namespace zc::cron
