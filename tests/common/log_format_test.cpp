/*
 * Checks the exact text a Logger hands to its sink, and the formatting helpers that produce such
 * text. The tests of whole lines attach a fresh MemorySink, log a message, and compare the
 * captured string once WithoutTime has cut out the clock's value. The others call the level,
 * string, duration and time functions directly, with no logger. Each test builds what it needs, so
 * they can run in any order.
 */
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.h"
#include "log_test_util.h"

namespace zc::log {
namespace {

using testutil::MemorySink;
using testutil::WithoutTime;

TEST(LogFormat, KeysSortedAndReservedNamesPrefixed) {
  auto sink = std::make_shared<MemorySink>();
  Logger logger(sink, Level::Debug);
  logger.WithField("xRequestId", std::string("abc"))
      .WithField("msg", std::string("shadow"))
      .WithField("count", int64_t{3})
      .WithError(NewError("boom <&>"))
      .Info("hello");
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_EQ(WithoutTime(sink->lines[0]),
            R"({"count":3,"error":"boom \u003c\u0026\u003e","fields.msg":"shadow","level":"info","msg":"hello","xRequestId":"abc"})");
}

// The offset +01:00 is an hour ahead of UTC, so 23:59:59.5 is printed as 22:59:59.5Z. A default
// Time prints as year 1, which keeps it distinct from Unix time 0.
TEST(LogFormat, TimeFieldsAreRFC3339InUTC) {
  auto sink = std::make_shared<MemorySink>();
  Logger logger(sink, Level::Debug);
  logger.WithField("expiresAt", *Time::ParseRFC3339("9999-12-31T23:59:59.5+01:00"))
      .WithField("created", Time())
      .WithField("epoch", Time::FromUnixNano(0))
      .Info("t");
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_EQ(WithoutTime(sink->lines[0]),
            R"({"created":"0001-01-01T00:00:00Z","epoch":"1970-01-01T00:00:00Z","expiresAt":"9999-12-31T22:59:59.5Z",)"
            R"("level":"info","msg":"t"})");
}

TEST(LogFormat, OneKeyOncePerLineWhenAFieldIsNamedLikeAMovedOne) {
  // A reserved field moved under "fields." meets a field already named so: the line keeps one
  // key, the moved field's value (the reserved name is what the caller logged last).
  auto sink = std::make_shared<MemorySink>();
  Logger logger(sink, Level::Debug);
  struct Case {
    std::vector<Field> fields;
    std::string want;
  };
  // The colliding pair comes in both orders: "fields.level" before "level", and "msg" before
  // "fields.msg". The moved value wins either way, giving 2 and "x".
  const Case cases[] = {
      {{{"time", std::string("t1")}, {"fields.time", std::string("t2")}},
       R"({"fields.time":"t1","level":"info","msg":"m"})"},
      {{{"fields.level", int64_t{1}}, {"level", int64_t{2}}, {"msg", std::string("x")}, {"fields.msg", std::string("y")}},
       R"({"fields.level":2,"fields.msg":"x","level":"info","msg":"m"})"},
      {{{"fields.time", std::string("alone")}}, R"({"fields.time":"alone","level":"info","msg":"m"})"},
  };
  for (const auto& c : cases) {
    // The cases share one sink, so it is emptied for the count of one line to hold.
    sink->lines.clear();
    logger.WithFields(c.fields).Info("m");
    ASSERT_EQ(sink->lines.size(), 1u);
    std::string line = sink->lines[0];
    EXPECT_EQ(WithoutTime(line), c.want);
    // This looks at the full line, since WithoutTime would have removed the first "time" key. The
    // search includes the opening quote, so "fields.time" does not match.
    EXPECT_EQ(line.find("\"time\""), line.rfind("\"time\"")) << line;
  }
}

TEST(LogFormat, LevelFiltersAndDerivingLeavesParentUnchanged) {
  auto sink = std::make_shared<MemorySink>();
  Logger logger(sink, Level::Info);
  Logger child = logger.WithField("a", std::string("1"));
  logger.Debug("dropped");
  logger.Warn("kept");
  EXPECT_EQ(sink->lines.size(), 1u);
  EXPECT_NE(sink->lines[0].find(R"("level":"warning")"), std::string::npos);
  EXPECT_EQ(sink->lines[0].find(R"("a")"), std::string::npos);
  EXPECT_TRUE(logger.Fields().empty());
  EXPECT_EQ(child.Fields().size(), 1u);
}

TEST(LogFormat, ParseLevel) {
  struct Case {
    const char* text;
    Level level;
  };
  for (auto c : {Case{"WARN", Level::Warn}, Case{"warning", Level::Warn}, Case{"Debug", Level::Debug},
                 Case{"trace", Level::Trace}, Case{"panic", Level::Panic}}) {
    auto parsed = ParseLevel(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(*parsed, c.level) << c.text;
  }
  auto bad = ParseLevel("verbose");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), R"(not a valid logrus Level: "verbose")");
}

TEST(LogFormat, JSONStringEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  for (const auto& c : std::vector<Case>{
           {"plain", R"("plain")"},
           {"q\"b\\", R"("q\"b\\")"},
           {"\n\t\x01", R"("\n\t\u0001")"},
           {"a\xFF" "b", R"("a\ufffdb")"},
           {"\xE2\x80\xA8", R"("\u2028")"},
           {"\xD0\x96", "\"\xD0\x96\""},
       }) {
    std::string out;
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

// For example, 123400000000 ns is 123.4 s, hence 2m3.4s. Once hours are shown, zero minutes and
// seconds are kept, as in 1h0m0s.
TEST(LogFormat, GoDurationText) {
  using std::chrono::nanoseconds;
  struct Case {
    int64_t ns;
    const char* text;
  };
  for (auto c : {Case{0, "0s"}, Case{1, "1ns"}, Case{850000, "850\xC2\xB5s"}, Case{12500000, "12.5ms"},
                 Case{1500000000, "1.5s"}, Case{123400000000, "2m3.4s"}, Case{3600000000000, "1h0m0s"},
                 Case{-1500, "-1.5\xC2\xB5s"}}) {
    EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.text) << c.ns;
  }
}

TEST(LogFormat, TimeDropsTrailingFractionZeros) {
  using namespace std::chrono;
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 12;
  // With -1, mktime works out daylight saving itself. The expected text is local time, so the test
  // holds in any time zone.
  tm.tm_isdst = -1;
  auto base = system_clock::from_time_t(std::mktime(&tm));
  EXPECT_EQ(FormatLogTime(base), "2024-03-05T12:00:00");
  EXPECT_EQ(FormatLogTime(base + milliseconds(120)), "2024-03-05T12:00:00.12");
  EXPECT_EQ(FormatLogTime(base + milliseconds(7)), "2024-03-05T12:00:00.007");
}

}  // namespace
}  // namespace zc::log
