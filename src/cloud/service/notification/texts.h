// What a push says in the phone's language and time: the built-in texts of VMS event types and of
// push subtitles in "en", "ru" and "zh", and the moment of an event written in the registration's
// time zone with that language's day and month names.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/log.h"
#include "common/time/time.h"

namespace zc::service::notification {

// The text of a VMS event type ("oneLine", "motion_detected", ...) in locale; the key is the type
// in lower snake case. A locale without a table uses English (warning "no event type map for such
// locale, default locale is used"); a type without a text comes back unchanged (error "no
// translation for such eventType, raw eventType is used").
std::string LocalizeEventType(const log::Logger& log, std::string_view locale, std::string_view eventType);

// The subtitle of a push in locale: "TheConnectionIsLost" gives its text; "<name>: <key>" gives
// the name, ": " and the text of the key (parts after a second separator are dropped). A locale
// without a subtitle table looks the key up among the English event-type texts (warning "No event
// type map for such locale, default locale is used"); a miss comes back unchanged (error "no
// translation for such eventSubtitle, raw eventType is used").
std::string LocalizeEventSubtitle(const log::Logger& log, std::string_view locale, std::string_view subtitle);

// The compact timestamp of a push ("20240331T013000.000000", exactly six fraction digits, UTC)
// written in the zone named timezone (empty or unknown: UTC): "ru" as "Вс, 31 мар 2024 03:30:00
// CEST", "zh" as "周日, 2024 3月 31 03:30:00 CEST", any other locale in the RFC 1123 form "Sun, 31
// Mar 2024 03:30:00 CEST". A timestamp that does not read comes back followed by " UTC".
std::string GetLocalTime(std::string_view timestamp, std::string_view locale, std::string_view timezone);

// The compact layout with exactly six fraction digits, UTC: "20060102T150405.000000".
std::string FormatCompact6(Time t);
// Reads exactly that layout as UTC; anything else is an error
// (`parsing time "..." as "20060102T150405.000000": ...`).
Result<Time> ParseCompact6(std::string_view text);

// The wall clock of t in the zone named zone ("" or "UTC": UTC, "Local": the server's): its
// calendar fields, offset east of UTC in seconds and abbreviation ("CEST", "+07", "UTC").
struct ZonedClock {
  CivilTime civil;
  int offset = 0;
  std::string abbrev;
  int weekday = 0;  // 0 = Sunday
};
ZonedClock ClockInZone(Time t, std::string_view zone);
// The same in the server's zone.
ZonedClock ClockInLocalZone(Time t);

}  // namespace zc::service::notification
