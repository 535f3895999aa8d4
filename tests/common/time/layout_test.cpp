/*
 * Checks parsing and formatting of times by layouts written in Go's style, where the reference
 * moment 2006-01-02 15:04:05 shows the shape of the text. One table reads text into an instant
 * plus a zone offset, one compares error messages word for word, and one writes a fixed civil time
 * through many layouts. The last test then joins both directions by reading back what it wrote.
 * Tables are walked in order, with the layout in the failure trace, since rows have no names.
 */
#include "common/time/layout.h"

#include <gtest/gtest.h>

namespace zc {
namespace {

// The expected instant is in UTC, with the offset kept apart: 07:08:09 +0130 is 05:38:09Z and 5400
// seconds. A zone abbreviation such as PST moves nothing, so 7:54pm stays 19:54Z with offset 0.
// Two-digit years split between centuries: 24 is 2024 but 69 is 1969.
TEST(LayoutTest, ReadsGoLayouts) {
  struct Case {
    const char* layout;
    const char* text;
    const char* utc;  // the instant, RFC 3339
    int offset;
  };
  // Day-of-year 060 in 2024 is 31 + 29, hence February 29. In "_2006" the underscore is literal
  // text before a four-digit year, not the start of a space-padded day. Fractions longer than nine
  // digits are cut.
  const Case cases[] = {
      // Points between day, month and year are literal text, not fractions.
      {"02.01.2006 15:04", "05.03.2024 07:08", "2024-03-05T07:08:00Z", 0},
      {"2006.01.02", "2024.03.05", "2024-03-05T00:00:00Z", 0},
      {"01.02.06", "03.05.24", "2024-03-05T00:00:00Z", 0},
      {"01.02.06", "03.05.69", "1969-03-05T00:00:00Z", 0},
      // A fraction after the seconds is read even when the layout has none.
      {"2006-01-02T15:04:05", "2024-03-05T07:08:09.5", "2024-03-05T07:08:09.5Z", 0},
      {"2006-01-02T15:04:05", "2024-03-05T07:08:09,123456789123", "2024-03-05T07:08:09.123456789Z", 0},
      // ".000" wants that many digits; ".999" any number or none.
      {"2006-01-02T15:04:05.000", "2024-03-05T07:08:09.120", "2024-03-05T07:08:09.12Z", 0},
      {"2006-01-02T15:04:05.999", "2024-03-05T07:08:09", "2024-03-05T07:08:09Z", 0},
      {"20060102T150405.999999999", "20240305T070809,5", "2024-03-05T07:08:09.5Z", 0},
      {"Jan 2, 2006 at 3:04pm (MST)", "Feb 3, 2013 at 7:54pm (PST)", "2013-02-03T19:54:00Z", 0},
      {"Jan 2, 2006 at 3:04pm", "feb 3, 2013 at 12:04am", "2013-02-03T00:04:00Z", 0},
      {"Monday, 02-Jan-06 15:04:05 MST", "Sunday, 03-Feb-13 19:54:00 UTC", "2013-02-03T19:54:00Z", 0},
      {"January _2 2006 03:04:05PM", "March  5 2024 12:00:00PM", "2024-03-05T12:00:00Z", 0},
      {"2006-01-02 15:04:05 -0700", "2024-03-05 07:08:09 +0130", "2024-03-05T05:38:09Z", 5400},
      {"2006-01-02 15:04:05 -07", "2024-03-05 07:08:09 -03", "2024-03-05T10:08:09Z", -10800},
      {"2006-01-02T15:04:05Z07:00", "2024-03-05T07:08:09Z", "2024-03-05T07:08:09Z", 0},
      {"2006-002", "2024-060", "2024-02-29T00:00:00Z", 0},
      {"_2006", "_2024", "2024-01-01T00:00:00Z", 0},
      // Fields the layout lacks are those of the zero time.
      {"15:04", "07:08", "0001-01-01T07:08:00Z", 0},
      // Both ends of the range.
      {"2006-01-02T15:04:05", "0001-01-01T00:00:00", "0001-01-01T00:00:00Z", 0},
      {"2006-01-02T15:04:05", "9999-12-31T23:59:59.999999999", "9999-12-31T23:59:59.999999999Z", 0},
      {"2006-01-02T15:04:05", "1677-09-21T00:12:43", "1677-09-21T00:12:43Z", 0},
      {"2006-01-02T15:04:05", "2262-04-12T00:00:00", "2262-04-12T00:00:00Z", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.layout) + " | " + c.text);
    auto got = ParseLayout(c.layout, c.text);
    // An ASSERT, because the lines below dereference the result; a failing row therefore also ends
    // the table.
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->time.FormatRFC3339Nano(), c.utc);
    EXPECT_EQ(got->offset_seconds, c.offset);
  }
}

// Two shapes of message occur. A mismatch quotes the rest of the text and the layout element it
// failed on; a value out of range or trailing text leaves the layout out.
TEST(LayoutTest, ErrorsReadLikeGo) {
  struct Case {
    const char* layout;
    const char* text;
    const char* error;
  };
  // A day-of-year must agree with a month and day given beside it: day 60 of 2024 is February 29,
  // so "2024-03-01-060" fails. The year limits apply to the instant, so midnight on the first day
  // of year 1 at +01:00 is an hour too early.
  const Case cases[] = {
      {"02.01.2006", "05.03.24", R"(parsing time "05.03.24" as "02.01.2006": cannot parse "24" as "2006")"},
      {"2006-01-02", "2024-13-01", R"(parsing time "2024-13-01": month out of range)"},
      {"2006-01-02", "2023-02-29", R"(parsing time "2023-02-29": day out of range)"},
      {"2006-01-02", "2024-03-05x", R"(parsing time "2024-03-05x": extra text: "x")"},
      {"2006-01-02T15:04:05.000", "2024-03-05T07:08:09.12", R"(parsing time "2024-03-05T07:08:09.12" as "2006-01-02T15:04:05.000": cannot parse ".12" as ".000")"},
      {"2006-01-02 15:04:05 -0700", "2024-03-05 07:08:09 +01", R"(parsing time "2024-03-05 07:08:09 +01" as "2006-01-02 15:04:05 -0700": cannot parse "+01" as "-0700")"},
      {"Jan 2006", "Foo 2024", R"(parsing time "Foo 2024" as "Jan 2006": cannot parse "Foo 2024" as "Jan")"},
      {"2006-002", "2023-366", R"(parsing time "2023-366": day-of-year out of range)"},
      {"2006-01-02-002", "2024-03-01-060", R"(parsing time "2024-03-01-060": day-of-year out of range)"},
      {"2006-01-02T15:04:05", "0000-12-31T23:59:59", R"(parsing time "0000-12-31T23:59:59": time outside the years 1 to 9999)"},
      {"2006-01-02T15:04:05Z07:00", "0001-01-01T00:00:00+01:00", R"(parsing time "0001-01-01T00:00:00+01:00": time outside the years 1 to 9999)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.layout) + " | " + c.text);
    auto got = ParseLayout(c.layout, c.text);
    ASSERT_FALSE(got.has_value()) << got->time;
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

TEST(LayoutTest, WritesGoLayoutsAndReadsThemBack) {
  // 2024-03-05 (a Tuesday, day 65 of a leap year) 19:08:09.120 at +05:30.
  const CivilTime c{2024, 3, 5, 19, 8, 9, 120000000};
  struct Case {
    const char* layout;
    const char* abbrev;
    const char* want;
  };
  // On the 12-hour clock 19 becomes 07 or 7. A fraction of zeros keeps its width (.120), while one
  // of nines drops trailing zeros (.12). With no abbreviation, MST falls back to the numeric
  // offset.
  const Case cases[] = {
      {"02 January 2006", "IST", "05 March 2024"},
      {"Mon, 02 Jan 2006 15:04:05 MST", "IST", "Tue, 05 Mar 2024 19:08:09 IST"},
      {"Monday _2 1 06 3:4:5 PM pm", "", "Tuesday  5 3 24 7:8:9 PM pm"},
      {"2006-002 03:04", "", "2024-065 07:08"},
      {"15:04:05.000 .999999 ,00", "", "19:08:09.120 .12 ,12"},
      {"15:04:05.999", "", "19:08:09.12"},
      {"-07:00 -0700 -07 Z07:00 Z0700 Z07", "", "+05:30 +0530 +05 +05:30 +0530 +05"},
      {"MST", "", "+0530"},
      {"literal text only", "IST", "literal text only"},
      {"", "IST", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.layout);
    // The weekday (2, Tuesday) and the offset (19800 s = 5.5 h) are passed in beside the civil
    // time, so a caller has to supply values that match the date.
    EXPECT_EQ(FormatLayout(k.layout, c, 2, 19800, k.abbrev), k.want);
  }
  // Whole seconds drop a ".999" fraction with its point; UTC writes Z for the ISO forms.
  const CivilTime whole{2024, 12, 31, 0, 0, 0, 0};
  EXPECT_EQ(FormatLayout("2006-01-02T15:04:05.999Z07:00", whole, 2, 0, "UTC"), "2024-12-31T00:00:00Z");
  // -12600 s is minus three and a half hours; the sign is written once, for hours and minutes
  // together.
  EXPECT_EQ(FormatLayout("-07:00", whole, 2, -12600, ""), "-03:30");
  // What is written reads back as the same instant.
  const char* layout = "2006-01-02T15:04:05.000000000-07:00";
  auto back = ParseLayout(layout, FormatLayout(layout, c, 2, 19800, ""));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->offset_seconds, 19800);
  EXPECT_EQ(back->time.FormatRFC3339Nano(), "2024-03-05T13:38:09.12Z");
}

}  // namespace
}  // namespace zc
