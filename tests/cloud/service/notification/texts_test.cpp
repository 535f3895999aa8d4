#include "cloud/service/notification/texts.h"

#include <gtest/gtest.h>

#include "capture_log.h"

namespace zc::service::notification {
namespace {

using testing::CapturedLog;

TEST(PushTexts, EventTypesByLocale) {
  CapturedLog cap;
  struct Case {
    std::string_view locale, type, want;
  } cases[] = {
      {"en", "oneLine", "Cross one line"},
      {"en", "motion_detected", "Motion detected"},
      {"ru", "disconnected", "Разрыв соединения"},
      {"ru", "plateRecognized", "Распознан номер автомобиля"},
      {"zh", "alert", "报警"},
      {"zh", "disconnected", "断开"},
      // English kept in the Chinese table.
      {"zh", "line", "Line touch"},
      {"zh", "listed_lpr_detected", "Known car number detected"},
      {"ru", "apearance_in_zone", "Появление в зоне"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LocalizeEventType(cap.logger, c.locale, c.type), c.want) << c.locale << " " << c.type;
  }
  EXPECT_EQ(cap.sink->Lines().size(), 0u);
}

TEST(PushTexts, UnknownLocaleAndTypeFallBack) {
  CapturedLog cap;
  // Another language: English, with a warning.
  EXPECT_EQ(LocalizeEventType(cap.logger, "de", "motionDetected"), "Motion detected");
  EXPECT_EQ(cap.sink->Count("no event type map for such locale, default locale is used"), 1u);
  // A type without text comes back as given, not in its underscored form.
  EXPECT_EQ(LocalizeEventType(cap.logger, "ru", "SomethingNew"), "SomethingNew");
  EXPECT_EQ(cap.sink->Count("\"underscoredEventType\":\"something_new\""), 1u);
  // Locales compare exactly.
  EXPECT_EQ(LocalizeEventType(cap.logger, "RU", "alert"), "Alert");
}

TEST(PushTexts, Subtitles) {
  CapturedLog cap;
  struct Case {
    std::string_view locale, subtitle, want;
  } cases[] = {
      {"ru", "Cam 1: TheConnectionIsLost", "Cam 1: Разрыв соединения"},
      {"zh", "TheConnectionIsEstablished", "连接建立"},
      {"en", "TheConnectionIsLost", "The connection is lost"},
      // Parts after the second separator are dropped on a hit.
      {"en", "node: TheConnectionIsLost: extra", "node: The connection is lost"},
      // No table for the locale: the English event-type texts serve.
      {"de", "Cam: motion_detected", "Cam: Motion detected"},
      // Misses come back unchanged.
      {"en", "Cam: motion_detected", "Cam: motion_detected"},
      {"ru", "plain text", "plain text"},
      {"en", "", ""},
      // A name holding template syntax stays text.
      {"ru", "{{.rerozURL}}: TheConnectionIsLost", "{{.rerozURL}}: Разрыв соединения"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LocalizeEventSubtitle(cap.logger, c.locale, c.subtitle), c.want) << c.locale << " " << c.subtitle;
  }
  EXPECT_EQ(cap.sink->Count("No event type map for such locale, default locale is used"), 1u);
  EXPECT_GE(cap.sink->Count("no translation for such eventSubtitle, raw eventType is used"), 2u);
}

TEST(PushTexts, LocalTimeAcrossDaylightSavingEdges) {
  struct Case {
    std::string_view ts, locale, zone, want;
  } cases[] = {
      // Berlin springs forward at 01:00 UTC on 31 March 2024.
      {"20240331T005959.000000", "en", "Europe/Berlin", "Sun, 31 Mar 2024 01:59:59 CET"},
      {"20240331T010000.000000", "en", "Europe/Berlin", "Sun, 31 Mar 2024 03:00:00 CEST"},
      {"20240331T010000.000000", "ru", "Europe/Berlin", "Вс, 31 мар 2024 03:00:00 CEST"},
      {"20240331T010000.000000", "zh", "Europe/Berlin", "周日, 2024 3月 31 03:00:00 CEST"},
      // New York falls back at 06:00 UTC on 3 November 2024: 01:30 happens twice.
      {"20241103T053000.000000", "en", "America/New_York", "Sun, 03 Nov 2024 01:30:00 EDT"},
      {"20241103T063000.000000", "en", "America/New_York", "Sun, 03 Nov 2024 01:30:00 EST"},
      // The local date can be another day than the UTC date.
      {"20241231T230000.000000", "en", "Asia/Tokyo", "Wed, 01 Jan 2025 08:00:00 JST"},
      // No zone, or one the database lacks: UTC.
      {"20240331T010000.000000", "en", "", "Sun, 31 Mar 2024 01:00:00 UTC"},
      {"20240331T010000.000000", "en", "Mars/Olympus_Mons", "Sun, 31 Mar 2024 01:00:00 UTC"},
      {"20240331T010000.000000", "en", "../../../etc/passwd", "Sun, 31 Mar 2024 01:00:00 UTC"},
      // Other layouts are written back as given.
      {"20240331T010000.000", "en", "Europe/Berlin", "20240331T010000.000 UTC"},
      {"20240331T010000", "en", "Europe/Berlin", "20240331T010000 UTC"},
      {"2024-03-31T01:00:00Z", "en", "Europe/Berlin", "2024-03-31T01:00:00Z UTC"},
      {"20241399T010000.000000", "en", "Europe/Berlin", "20241399T010000.000000 UTC"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetLocalTime(c.ts, c.locale, c.zone), c.want) << c.ts << " " << c.zone;
}

TEST(PushTexts, CompactSixDigitLayout) {
  auto t = Time::Date(2024, 3, 31, 1, 2, 3, 4005000);
  ASSERT_TRUE(t);
  EXPECT_EQ(FormatCompact6(*t), "20240331T010203.004005");
  auto back = ParseCompact6("20240331T010203.004005");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *t);
  for (std::string_view bad : {"", "20240331T010203", "20240331T010203.0040050", "20240331 010203.004005",
                               "2024033xT010203.004005", "20240231T250203.004005"}) {
    EXPECT_FALSE(ParseCompact6(bad)) << bad;
  }
}

}  // namespace
}  // namespace zc::service::notification
