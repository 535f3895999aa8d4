// Reading times with Go's reference-time layouts ("2006-01-02 15:04:05", "02.01.2006 15:04",
// "20060102T150405.999999999"), the notation in which other programs and settings name formats.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/time/time.h"

namespace zc {

// An instant and the UTC offset its text carried (0 when it carried none or "Z").
struct LayoutTime {
  Time time;
  int offset_seconds = 0;
};

// Reads text in a Go layout. Elements: 2006 06 | January Jan 01 1 | Monday Mon (checked, not
// used) | 02 _2 2 | 002 (day of year) | 15 03 3 | 04 4 | 05 5 | PM pm | fractions: a run of "0"s or
// "9"s after "." or "," that no other digit follows (".000" exactly that many digits, ".999" any
// number or none) | zones Z07:00 Z0700 Z07 -07:00 -0700 -07 and MST (an abbreviation, read as
// UTC). Everything else is literal text. A fraction after the seconds is read even when the
// layout has none. Fields the layout lacks are those of 0001-01-01T00:00:00 UTC. Errors read like
// Go's parser (`parsing time "x" as "layout": cannot parse "x" as "2006"`, `parsing time "x":
// month out of range`); an instant outside the years 1 to 9999 fails with ErrTimeOutOfRange() as
// a cause.
Result<LayoutTime> ParseLayout(std::string_view layout, std::string_view text);

// A wall-clock reading written with a Go layout: the calendar fields, the weekday (0 = Sunday),
// the offset east of UTC in seconds and the zone's abbreviation (for "MST"; without one the
// numeric offset is written, as Go does). Elements as for ParseLayout; ".000" writes exactly that
// many digits, ".999" drops trailing zeros (and the point with them); the rest is literal text.
std::string FormatLayout(std::string_view layout, const CivilTime& c, int weekday, int offset_seconds,
                         std::string_view abbrev);

}  // namespace zc
