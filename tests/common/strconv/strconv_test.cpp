/*
 * Pins down how text becomes integers, booleans, floating-point numbers and durations, and the
 * exact wording of the errors for text that is refused. The larger tests walk a table of accepted
 * spellings, then check refused ones, many by their whole message. Messages carry the function
 * name, the quoted input and the reason, so a change of wording fails here just as a wrong value
 * does. The cases share no state and can run in any order.
 */
#include "common/strconv/strconv.h"

#include <cmath>

#include <gtest/gtest.h>

namespace zc::strconv {
namespace {

using namespace std::chrono_literals;

// The prefix picks the base: 0x, 0o, 0b, or a bare leading zero for octal, so "017" is 1*8 + 7 =
// 15 and "08" further down is a syntax error, 8 being no octal digit. An underscore may stand
// between digits or right after a prefix, but not first, last or doubled.
TEST(ParseInt, ProgramLiterals) {
  struct Case {
    std::string in;
    int bits;
    int64_t want;
  } ok[] = {
      {"0", 64, 0},         {"12", 64, 12},       {"-12", 64, -12},      {"+7", 64, 7},
      {"0x1F", 64, 31},     {"0X1f", 64, 31},     {"0o17", 64, 15},      {"017", 64, 15},
      {"0b101", 64, 5},     {"-0x10", 64, -16},   {"1_000", 64, 1000},   {"0x_1F", 64, 31},
      {"0b1_0", 64, 2},     {"127", 8, 127},      {"-128", 8, -128},     {"2147483647", 32, 2147483647},
      {"9223372036854775807", 64, INT64_MAX},     {"-9223372036854775808", 64, INT64_MIN},
  };
  for (const auto& c : ok) {
    auto r = ParseInt(c.in, c.bits);
    ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.in;
  }
  // Range errors start one step past the limits accepted above: 128 and -129 for 8 bits, INT64_MAX
  // + 1 for 64.
  struct Bad {
    std::string in;
    int bits;
    std::string error;
  } bad[] = {
      {"", 64, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"abc", 64, "strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {" 12", 64, "strconv.ParseInt: parsing \" 12\": invalid syntax"},
      {"12 ", 64, "strconv.ParseInt: parsing \"12 \": invalid syntax"},
      {"08", 64, "strconv.ParseInt: parsing \"08\": invalid syntax"},
      {"0x", 64, "strconv.ParseInt: parsing \"0x\": invalid syntax"},
      {"1__0", 64, "strconv.ParseInt: parsing \"1__0\": invalid syntax"},
      {"_10", 64, "strconv.ParseInt: parsing \"_10\": invalid syntax"},
      {"10_", 64, "strconv.ParseInt: parsing \"10_\": invalid syntax"},
      {"-", 64, "strconv.ParseInt: parsing \"-\": invalid syntax"},
      {"128", 8, "strconv.ParseInt: parsing \"128\": value out of range"},
      {"-129", 8, "strconv.ParseInt: parsing \"-129\": value out of range"},
      {"9223372036854775808", 64, "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"99999999999999999999999", 64, "strconv.ParseInt: parsing \"99999999999999999999999\": value out of range"},
  };
  for (const auto& c : bad) {
    auto r = ParseInt(c.in, c.bits);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

// With no width given, the full 64-bit range is accepted. A minus sign is a syntax error, not a
// range error.
TEST(ParseUint, RangeAndSign) {
  EXPECT_EQ(*ParseUint("255", 8), 255u);
  EXPECT_EQ(*ParseUint("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(ParseUint("256", 8).error().Message(), "strconv.ParseUint: parsing \"256\": value out of range");
  EXPECT_EQ(ParseUint("-1", 8).error().Message(), "strconv.ParseUint: parsing \"-1\": invalid syntax");
}

// Prefixes and underscores that ParseInt takes are refused here, and the message names Atoi.
TEST(Atoi, DecimalOnly) {
  EXPECT_EQ(*Atoi("389"), 389);
  EXPECT_EQ(*Atoi("-5"), -5);
  EXPECT_EQ(Atoi("0x10").error().Message(), "strconv.Atoi: parsing \"0x10\": invalid syntax");
  EXPECT_FALSE(Atoi(""));
  EXPECT_FALSE(Atoi("1_0"));
}

TEST(ParseBool, GoSpellingsOnly) {
  for (auto s : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*ParseBool(s)) << s;
  for (auto s : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*ParseBool(s)) << s;
  for (auto s : {"", "yes", "tRUE", " true", "2"}) {
    auto r = ParseBool(s);
    ASSERT_FALSE(r) << s;
    EXPECT_EQ(r.error().Message(), fmt::format("strconv.ParseBool: parsing \"{}\": invalid syntax", s));
  }
}

TEST(ParseFloat, Syntax) {
  struct Case {
    std::string in;
    double want;
  } ok[] = {{"0.07", 0.07}, {"1", 1}, {"-2.5e3", -2500}, {".5", 0.5}, {"5.", 5}, {"0x1p-2", 0.25}, {"0x_1p4", 16}};
  // Values are compared exactly, so parsing must round to the same double as the compiler. In hex
  // forms the exponent is a power of two: "0x1p-2" is 1/4. Without the p exponent, "0x1" is
  // refused below.
  for (const auto& c : ok) {
    auto r = ParseFloat(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(*r, c.want) << c.in;
  }
  // NaN compares unequal to itself, so EXPECT_EQ could not check it.
  EXPECT_TRUE(std::isnan(*ParseFloat("NaN")));
  EXPECT_EQ(*ParseFloat("-Infinity"), -INFINITY);
  EXPECT_EQ(*ParseFloat("inf"), INFINITY);
  for (auto s : {"", "abc", "1e", "1.2.3", " 1", "1_0.5", "0x1", "nan(1)", "-nan"}) EXPECT_FALSE(ParseFloat(s)) << s;
  EXPECT_EQ(ParseFloat("1e400").error().Message(), "strconv.ParseFloat: parsing \"1e400\": value out of range");
  EXPECT_FALSE(ParseFloat("1e39", 32));
  EXPECT_EQ(*ParseFloat("0.1", 32), static_cast<double>(0.1f));
}

// Parts add up and a leading sign covers the sum. "0" needs no unit, though "1" does. The bytes C2
// B5 are the micro sign in UTF-8.
TEST(ParseDuration, GoForms) {
  struct Case {
    std::string in;
    std::chrono::nanoseconds want;
  } ok[] = {{"0", 0ns},      {"0s", 0ns},         {"60s", 60s},       {"10m", 10min},    {"1h30m", 90min},
            {"-1.5h", -90min}, {"300ms", 300ms},  {"2us", 2us},       {"2\xC2\xB5s", 2us}, {"1ns", 1ns},
            {".5s", 500ms},  {"+5s", 5s}};
  for (const auto& c : ok) {
    auto r = ParseDuration(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.in;
  }
  EXPECT_EQ(ParseDuration("").error().Message(), "time: invalid duration \"\"");
  EXPECT_EQ(ParseDuration("1").error().Message(), "time: missing unit in duration \"1\"");
  EXPECT_EQ(ParseDuration("1d").error().Message(), "time: unknown unit \"d\" in duration \"1d\"");
  EXPECT_FALSE(ParseDuration("s"));
  EXPECT_FALSE(ParseDuration("1h 2m"));
  // 3000000 hours are 1.08e19 ns, more than the 9.22e18 that 64-bit nanoseconds hold.
  EXPECT_FALSE(ParseDuration("3000000h"));
}

}  // namespace
}  // namespace zc::strconv
