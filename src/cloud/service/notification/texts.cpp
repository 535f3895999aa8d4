/*
 * Turns VMS event types, push subtitles and event times into text for a phone's language and time
 * zone. The text lookups reduce their input to a snake-case key and search a per-locale table; a
 * miss is logged and hands the input back, so a caller gets some text either way. The tables are
 * built from constant rows on first use and not changed afterwards. Times take another path: the
 * compact timestamp is parsed as UTC, moved to the wall clock of the requested zone and written
 * with day and month names picked by index.
 */
#include "cloud/service/notification/texts.h"

#include <array>
#include <map>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "cloud/util/text.h"
#include "cloud/util/timeutil.h"
#include "common/strings.h"
#include "common/time/layout.h"

namespace zc::service::notification {

namespace {

using Table = std::map<std::string, std::string, std::less<>>;

// One row per event type: the key, then its text in "en", "ru" and "zh".
struct TypeRow {
  // The views point at string literals, which live as long as the program. Rows are filled by
  // position, so the order key, en, ru, zh must match the rows below.
  std::string_view key, en, ru, zh;
};

// Keys are compared exactly with the output of util::Underscore, so a new row needs its key in
// that form. The spelling is part of the match: "apearance_in_zone" is found under just those
// letters. Different keys may share a text, as "motion" and "motion_mask" do.
constexpr TypeRow kEventTypes[] = {
    {"quality_degraded", "Quality degraded", "Ухудшение качества", "质量下降"},
    {"disconnected", "Disconnected", "Разрыв соединения", "断开"},
    {"motion", "Motion start", "Начало движения", "运动开始"},
    {"motion_detected", "Motion detected", "Обнаружено движение", "检测到运动"},
    {"motion_mask", "Motion start", "Начало движения", "运动开始"},
    {"audio_null", "Audio null", "Нет звука", "无音频"},
    {"audio_noise", "Audio noise", "Звуковой шум", "音频噪声"},
    {"noise_audio", "Audio noise", "Звуковой шум", "音频噪声"},
    {"audio_signal", "Audio signal", "Звуковой сигнал", "音频信号"},
    {"ray", "Ray", "Луч", "射线"},
    {"one_line", "Cross one line", "Пересечение линии", "越过一条线"},
    {"come_in_zone", "Come in zone", "Вход в зону", "进入区域"},
    {"lost_object", "Lost object", "Пропажа предмета", "物品丢失"},
    {"out_of_zone", "Out of zone", "Выход из зоны", "离开区域"},
    {"long_in_zone", "Long in zone", "Долгое пребывание в зоне", "区域内长时间停留"},
    {"move_in_zone", "Move in zone", "Движение в зоне", "区域内移动"},
    {"stop_in_zone", "Stop in zone", "Остановка в зоне", "区域内停止"},
    {"stopping_in_zone", "Stopping in zone", "Остановка в зоне", "区域内停留"},
    {"apearance_in_zone", "Appearance in zone", "Появление в зоне", "区域内出现"},
    {"loitering", "Loitering", "Праздношатание", "徘徊"},
    {"cross_line", "Cross line", "Пересечение линии", "越线"},
    {"line", "Line touch", "Касание линии", "Line touch"},
    {"disapearance_in_zone", "Disappearance in zone", "Исчезновение в зоне", "区域内消失"},
    {"abandoned_object", "Abandoned object", "Оставленный предмет", "遗留物品"},
    {"position_change", "Position change", "Изменение положения", "位置变化"},
    {"scene_change", "Scene change", "Смена сцены", "场景变化"},
    {"camera_blind_detected", "Camera blind detected", "Ослепление камеры", "检测到摄像机遮挡"},
    {"alert", "Alert", "Тревога", "报警"},
    {"user_alert", "User alert", "Тревога пользователя", "用户报警"},
    {"face_appeared", "Face appeared", "Появилось лицо", "出现人脸"},
    {"scene_change_detected", "Scene change detected", "Обнаружена смена сцены", "检测到场景变化"},
    {"null_audio_detection", "Audio lack detection", "Обнаружено отсутствие звука", "检测到无音频"},
    {"signal_audio_detection", "Audio detection", "Обнаружен звук", "检测到音频"},
    {"null_audio", "Audio signal lost", "Потеря звукового сигнала", "音频信号丢失"},
    {"signal_audio", "Audio signal", "Звуковой сигнал", "音频信号"},
    {"began", "began", "началось", "开始"},
    {"ended", "ended", "закончилось", "结束"},
    {"happened", "happened", "произошло", "发生"},
    {"embedded", "Embedded detector", "Встроенный детектор", "Embedded detector"},
    {"plate_recognized", "Car number recognized", "Распознан номер автомобиля", "Car number recognized"},
    {"smoke_detected", "Smoke detected", "Обнаружен дым", "Smoke detected"},
    {"fire_detected", "Fire detected", "Обнаружен огонь", "Fire detected"},
    {"image_degradation", "Image degradation", "Ухудшение изображения", "Image degradation"},
    {"blurred_degradation", "Image blurred degradation", "Размытие изображения", "Image blurred degradation"},
    {"compressed_degradation", "Image compressed degradation", "Ухудшение изображения от сжатия",
     "Image compressed degradation"},
    {"listed_face_detected", "Known face detected from list", "Обнаружено лицо из списка",
     "Known face detected from list"},
    {"listed_lpr_detected", "Known car number detected", "Обнаружен номер из списка", "Known car number detected"},
};

// These keys match "TheConnectionIsLost" and "TheConnectionIsEstablished" once they are in snake
// case.
constexpr TypeRow kSubtitles[] = {
    {"the_connection_is_lost", "The connection is lost", "Разрыв соединения", "断开"},
    {"the_connection_is_established", "The connection is established", "Соединение установлено", "连接建立"},
};

// Turns the rows sideways into one key-to-text table per language. N is deduced from the array, so
// adding a row needs no other change. If a key appears twice, emplace keeps the first row's text.
// std::less<> lets the maps be searched with a string_view without building a std::string.
template <size_t N>
std::map<std::string, Table, std::less<>> BuildTables(const TypeRow (&rows)[N]) {
  std::map<std::string, Table, std::less<>> out;
  for (const auto& r : rows) {
    out["en"].emplace(r.key, r.en);
    out["ru"].emplace(r.key, r.ru);
    out["zh"].emplace(r.key, r.zh);
  }
  return out;
}

// The function-local static is built once, at the first call, even when several threads arrive
// together. It is const from then on, so pointers into it stay valid while the program runs.
const std::map<std::string, Table, std::less<>>& EventTypeTables() {
  static const auto tables = BuildTables(kEventTypes);
  return tables;
}

const std::map<std::string, Table, std::less<>>& SubtitleTables() {
  static const auto tables = BuildTables(kSubtitles);
  return tables;
}

// Null means that the locale has no table, and the callers choose the fallback. The match is
// exact: "en" is found, "en-US" is not.
const Table* Find(const std::map<std::string, Table, std::less<>>& tables, std::string_view locale) {
  auto it = tables.find(locale);
  return it == tables.end() ? nullptr : &it->second;
}

// at() cannot throw here, because BuildTables creates the "en" table from the first row.
const Table& English() { return EventTypeTables().at("en"); }

// Day arrays start at Sunday to fit ZonedClock::weekday, where 0 is Sunday. Month arrays start at
// January and are read with month - 1.
constexpr std::array<std::string_view, 7> kEnDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kEnMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Russian month names follow the day number, hence the genitive "мая" in "9 мая".
constexpr std::array<std::string_view, 7> kRuDays = {"Вс", "Пн", "Вт", "Ср", "Чт", "Пт", "Сб"};
constexpr std::array<std::string_view, 12> kRuMonths = {"янв", "фев", "мар", "апр", "мая", "июн",
                                                        "июл", "авг", "сен", "окт", "ноя", "дек"};
constexpr std::array<std::string_view, 7> kZhDays = {"周日", "周一", "周二", "周三", "周四", "周五", "周六"};
constexpr std::array<std::string_view, 12> kZhMonths = {"1月", "2月", "3月", "4月",  "5月",  "6月",
                                                        "7月", "8月", "9月", "10月", "11月", "12月"};

// Accepts ASCII digits alone. An empty text passes too, so the caller has to check the length
// itself.
bool Digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// For example, "oneLine" in "ru" becomes the key "one_line" and gives "Пересечение линии".
std::string LocalizeEventType(const log::Logger& log, std::string_view locale, std::string_view eventType) {
  const Table* table = Find(EventTypeTables(), locale);
  if (!table) {
    log.WithField("locale", std::string(locale)).Warn("no event type map for such locale, default locale is used");
    table = &English();
  }
  const std::string key = util::Underscore(eventType);
  if (auto it = table->find(key); it != table->end()) return it->second;
  log.WithFields({{"eventType", std::string(eventType)}, {"underscoredEventType", key}})
      .Error("no translation for such eventType, raw eventType is used");
  return std::string(eventType);
}

std::string LocalizeEventSubtitle(const log::Logger& log, std::string_view locale, std::string_view subtitle) {
  const Table* table = Find(SubtitleTables(), locale);
  if (!table) {
    log.WithField("locale", std::string(locale)).Warn("No event type map for such locale, default locale is used");
    table = &English();
  }
  // The first ": " ends the name. "Gate: TheConnectionIsLost" in "en" has sep 4, so the key text
  // starts at 6 and the result is "Gate: The connection is lost".
  const size_t sep = subtitle.find(": ");
  std::string key;
  if (sep == std::string_view::npos) {
    key = util::Underscore(subtitle);
    if (auto it = table->find(key); it != table->end()) return it->second;
  } else {
    std::string_view rest = subtitle.substr(sep + 2);
    // Without a second separator find returns npos, and substr then keeps the whole rest.
    rest = rest.substr(0, rest.find(": "));
    key = util::Underscore(rest);
    if (auto it = table->find(key); it != table->end()) {
      // The name is copied as it came; just the key part is translated. A miss falls through to
      // the log below and returns the full subtitle, including parts dropped for the lookup.
      return std::string(subtitle.substr(0, sep)) + ": " + it->second;
    }
  }
  log.WithFields({{"eventSubtitle", std::string(subtitle)}, {"underscoredEventSubtitle", key}})
      .Error("no translation for such eventSubtitle, raw eventType is used");
  return std::string(subtitle);
}

// Nanoseconds are cut to microseconds, not rounded: 123456789 is written as ".123456". A
// four-digit year gives the 22 characters that ParseCompact6 expects.
std::string FormatCompact6(Time t) {
  const CivilTime c = t.UTC();
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}.{:06}", c.year, c.month, c.day, c.hour, c.minute, c.second,
                     c.nanosecond / 1000);
}

// The length test must come first, since the indexing and substr calls after it rely on 22
// characters: 8 for the date, "T", 6 for the time, "." and 6 for the fraction.
Result<Time> ParseCompact6(std::string_view text) {
  // YYYYMMDDTHHMMSS.ffffff: the general reader of the compact layout checks the fields once the
  // shape (exactly six fraction digits) is right.
  const bool shaped = text.size() == 22 && text[8] == 'T' && text[15] == '.' && Digits(text.substr(0, 8)) &&
                      Digits(text.substr(9, 6)) && Digits(text.substr(16));
  if (!shaped) {
    return Fail(NewError(fmt::format("parsing time {} as \"20060102T150405.000000\": cannot parse", QuoteTimeText(text))));
  }
  return util::ParseVMSTime(text);
}

// A zone that does not load leaves z null, and the result is then plain UTC with offset 0 instead
// of an error.
ZonedClock ClockInZone(Time t, std::string_view zone) {
  auto loaded = util::LoadLocation(zone);
  const date::time_zone* z = loaded ? *loaded : nullptr;
  ZonedClock out;
  if (z) {
    // The offset is the one in force at this very instant, daylight saving included. In
    // Europe/Berlin 2024-03-31 01:30 UTC lies after the change at 01:00 UTC, so the offset is 7200
    // and the clock shows 03:30 CEST.
    const date::sys_info info = z->get_info(t.ToSysSeconds());
    out.offset = static_cast<int>(info.offset.count());
    out.abbrev = info.abbrev;
  } else {
    out.abbrev = "UTC";
  }
  // The weekday below must be shifted by the same offset as the calendar fields, or they disagree
  // around midnight: Saturday 23:30 UTC at +3600 is Sunday 00:30.
  out.civil = t.Civil(out.offset);
  // The weekday of the wall clock: the UTC weekday of the shifted instant.
  out.weekday = (t + std::chrono::seconds(out.offset)).Weekday();
  return out;
}

ZonedClock ClockInLocalZone(Time t) { return ClockInZone(t, "Local"); }

// An unreadable timestamp is still shown, as "abc UTC" for "abc". The fraction of a second is not
// written.
std::string GetLocalTime(std::string_view timestamp, std::string_view locale, std::string_view timezone) {
  auto t = ParseCompact6(timestamp);
  if (!t) return std::string(timestamp) + " UTC";
  const ZonedClock z = ClockInZone(*t, timezone);
  const CivilTime& c = z.civil;
  const std::string clock = fmt::format("{:02}:{:02}:{:02}", c.hour, c.minute, c.second);
  // Locales are compared exactly, and the zone abbreviation stays as the time zone data has it in
  // each language.
  if (locale == "ru") {
    return fmt::format("{}, {:02} {} {:04} {} {}", kRuDays[z.weekday], c.day, kRuMonths[c.month - 1], c.year, clock,
                       z.abbrev);
  }
  // Chinese puts the year first, so this branch orders the fields differently from the other two.
  if (locale == "zh") {
    return fmt::format("{}, {:04} {} {:02} {} {}", kZhDays[z.weekday], c.year, kZhMonths[c.month - 1], c.day, clock,
                       z.abbrev);
  }
  return fmt::format("{}, {:02} {} {:04} {} {}", kEnDays[z.weekday], c.day, kEnMonths[c.month - 1], c.year, clock,
                     z.abbrev);
}

}  // namespace zc::service::notification
