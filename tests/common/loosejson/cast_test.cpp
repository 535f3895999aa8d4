/*
 * Pins down how a loosely typed Value is turned into integers, floats, text, times, UUIDs, int64
 * arrays and JSON. Each conversion gives either a result or an error. Numbers outside the target's
 * range give the shared ErrOverflow value, whereas unreadable texts and unsuitable kinds give a
 * message that callers may see, so its wording is compared. Several tests feed a result back in or
 * compare two conversions, because the rules for numbers, texts and references differ between
 * targets.
 */
#include "common/loosejson/cast.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace zc::cast {
namespace {

using zc::loose::List;
using zc::loose::PlainMap;

// Fractions are cut towards zero, but the range is judged on the uncut number: -3.9 gives -3,
// while 2147483647.5 is refused although cutting it would give the largest int32.
TEST(Cast, IntegerRangesAreExact) {
  struct Case {
    Value in;
    std::optional<int64_t> want;  // none: the overflow error
  } int32_cases[] = {
      {Value(int64_t{2147483647}), 2147483647},
      {Value(int64_t{-2147483648LL}), -2147483648LL},
      {Value(int64_t{2147483648LL}), std::nullopt},
      {Value(uint64_t{2147483647}), 2147483647},
      {Value(uint64_t{2147483648ULL}), std::nullopt},
      {Value(2147483647.0), 2147483647},
      {Value(2147483647.5), std::nullopt},
      {Value(2147483648.0), std::nullopt},
      {Value(-2147483648.0), -2147483648LL},
      {Value(-3.9), -3},
      {Value(3.7f), 3},
      {Value(std::nan("")), std::nullopt},
  };
  for (const auto& c : int32_cases) {
    auto r = TryInt32(c.in);
    if (c.want) {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a successful result.
      ASSERT_TRUE(r) << c.in.GoSyntax() << ": " << r.error().Message();
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r) << c.in.GoSyntax();
      EXPECT_TRUE(r.error() == ErrOverflow());  // the one shared error value
    }
  }
  // This double is 2^63, one above INT64_MAX. INT64_MAX itself has no exact double and rounds up
  // to 2^63, so a plain "greater than INT64_MAX" test on doubles would let it through. The lower
  // bound -2^63 is exact and fits.
  EXPECT_EQ(TryInt64(Value(9223372036854775808.0)).error(), ErrOverflow());
  EXPECT_EQ(TryInt64(Value(uint64_t{9223372036854775808ULL})).error(), ErrOverflow());
  EXPECT_EQ(*TryInt64(Value(-9223372036854775808.0)), INT64_MIN);
  EXPECT_EQ(TryUInt8(Value(int32_t{-1})).error(), ErrOverflow());
  EXPECT_EQ(*TryUInt8(Value(254.9)), 254);
  EXPECT_EQ(TryUInt8(Value(255.5)).error(), ErrOverflow());
  // Cutting -0.5 would give 0, yet it is below the range of an unsigned type and so refused, just
  // as 255.5 is above it.
  EXPECT_EQ(TryUInt8(Value(-0.5)).error(), ErrOverflow());
  // 2^64 - 2048 is the largest double below 2^64; the next one is 2^64 itself and overflows.
  EXPECT_EQ(*TryUInt64(Value(18446744073709549568.0)), 18446744073709549568ULL);
  EXPECT_EQ(TryUInt64(Value(18446744073709551616.0)).error(), ErrOverflow());
  EXPECT_EQ(*TryInt8(Value(int64_t{-128})), -128);
  EXPECT_EQ(TryInt16(Value(int64_t{32768})).error(), ErrOverflow());
}

TEST(Cast, TextsAreProgramLiterals) {
  // The prefix sets the base (0x1F is 31, 0b101 is 5, 0o17 is 15), and underscores may separate
  // digits.
  EXPECT_EQ(*TryInt64(Value("0x1F")), 31);
  EXPECT_EQ(*TryInt32(Value("-0b101")), -5);
  EXPECT_EQ(*TryInt16(Value("0o17")), 15);
  EXPECT_EQ(*TryInt64(Value("1_000")), 1000);
  EXPECT_EQ(*TryUInt32(Value("4294967295")), 4294967295u);
  // Blanks are not trimmed, so one trailing space makes the text unreadable.
  EXPECT_EQ(TryInt64(Value("12 ")).error().Message(), "unable to cast \"12 \" of type string to int64");
  // A text out of range does not give ErrOverflow as a number does. Signed targets report only the
  // failed cast; unsigned ones append the parser's reason.
  EXPECT_EQ(TryInt8(Value("128")).error().Message(), "unable to cast \"128\" of type string to int8");
  EXPECT_EQ(TryUInt8(Value("256")).error().Message(),
            "unable to cast \"256\" to uint8: strconv.ParseUint: parsing \"256\": value out of range");
  // In a text for an unsigned target the minus sign is a syntax error, while the number -1 is an
  // overflow.
  EXPECT_EQ(TryUInt16(Value("-1")).error().Message(),
            "unable to cast \"-1\" to uint16: strconv.ParseUint: parsing \"-1\": invalid syntax");
  // Kinds that never convert.
  EXPECT_EQ(TryInt64(Value()).error().Message(), "unable to cast <nil> of type <nil> to int64");
  EXPECT_EQ(TryInt32(Value(true)).error().Message(), "unable to cast true of type bool to int32");
  EXPECT_EQ(TryUInt32(Value(List{})).error().Message(), "unable to cast []interface {}{} of type []interface {} to uint32");
  EXPECT_EQ(TryInt64(Value(PlainMap{{"a", Value(1.0)}})).error().Message(),
            "unable to cast map[string]interface {}{\"a\":1} of type map[string]interface {} to int64");
}

TEST(Cast, FloatsAndStrings) {
  // 16777217 is 2^24 + 1, which needs one bit more than a float holds; the tie goes to the even
  // neighbour 16777216.
  EXPECT_EQ(*TryFloat32(Value(int64_t{16777217})), 16777216.0f);  // rounded to the nearest float
  EXPECT_EQ(TryFloat32(Value(1e39)).error(), ErrOverflow());
  // "Inf" can be read as a number and is then refused as overflow; "1e39" already fails as a text
  // for float32.
  EXPECT_EQ(TryFloat32(Value("Inf")).error(), ErrOverflow());
  EXPECT_EQ(TryFloat32(Value("1e39")).error().Message(), "unable to cast \"1e39\" of type string to float32");
  // NaN passes for floats, though the integer casts refuse it. It is tested with isnan because NaN
  // never equals itself.
  EXPECT_TRUE(std::isnan(*TryFloat64(Value("nan"))));
  EXPECT_EQ(*TryFloat64(Value("0x1p-2")), 0.25);
  EXPECT_EQ(TryFloat64(Value("-infinity")).error(), ErrOverflow());
  EXPECT_EQ(TryFloat64(Value("1e400")).error().Message(), "unable to cast \"1e400\" of type string to float64");
  EXPECT_EQ(TryFloat64(Value(false)).error().Message(), "unable to cast false of type bool to float64");

  EXPECT_EQ(*TryString(Value(2.50)), "2.5");
  // The text form writes all digits, without the exponent that the JSON form uses for 1e21.
  EXPECT_EQ(*TryString(Value(1e21)), "1000000000000000000000");
  EXPECT_EQ(*TryString(Value(0.1)), "0.1");
  // A float is printed with the digits a float needs; widened to double first, it would read
  // 0.10000000149011612.
  EXPECT_EQ(*TryString(Value(0.1f)), "0.1");
  EXPECT_EQ(*TryString(Value(int64_t{-42})), "-42");
  EXPECT_EQ(*TryString(Value(uint8_t{200})), "200");
  EXPECT_EQ(*TryString(Value(-INFINITY)), "-Inf");
  EXPECT_EQ(*TryString(Value(zc::loose::Bytes{'h', 'i'})), "hi");
  EXPECT_EQ(TryString(Value(true)).error().Message(), "unable to cast true of type bool to string");
  EXPECT_EQ(TryString(Value(NewError("boom"))).error().Message(),
            "unable to cast &errors.errorString{s:\"boom\"} of type *errors.errorString to string");
  auto text = std::make_shared<Value>("pointed");
  // References are followed through more than one level, here two. A null one is an error for
  // text, but an empty result for TryInt64Array.
  EXPECT_EQ(*TryString(Value::RefTo(std::make_shared<Value>(Value::RefTo(text)))), "pointed");
  EXPECT_FALSE(TryString(Value::RefTo(nullptr)));
}

TEST(Cast, DateTimesAcrossTheYears1To9999) {
  // The default layout has no zone: the text is read as UTC, never wrapped around.
  struct Case {
    const char* text;
    const char* rfc3339;  // FormatRFC3339Nano of the instant
  };
  // A signed 64-bit count of nanoseconds from 1970 reaches from 1677-09-21T00:12:43.145224192 to
  // 2262-04-11T23:47:16.854775807. Two cases lie one nanosecond outside those ends and would wrap
  // around in such a count.
  for (auto c : {Case{"0001-01-01T00:00:00", "0001-01-01T00:00:00Z"},
                 Case{"1677-09-21T00:12:43.145224191", "1677-09-21T00:12:43.145224191Z"},
                 Case{"1678-01-01T00:00:00", "1678-01-01T00:00:00Z"},
                 Case{"1970-01-01T00:00:00", "1970-01-01T00:00:00Z"},
                 Case{"2261-12-31T23:59:59.5", "2261-12-31T23:59:59.5Z"},
                 Case{"2262-04-11T23:47:16.854775808", "2262-04-11T23:47:16.854775808Z"},
                 Case{"9999-12-31T23:59:59", "9999-12-31T23:59:59Z"}}) {
    SCOPED_TRACE(c.text);
    auto t = TryDateTime(Value(c.text));
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(t->instant.FormatRFC3339Nano(), c.rfc3339);
    EXPECT_EQ(t->offset_seconds, 0);
  }
  // The zero time is the start of year 1, not the 1970 epoch.
  EXPECT_TRUE(TryDateTime(Value("0001-01-01T00:00:00"))->instant.IsZero());
  EXPECT_FALSE(TryDateTime(Value("1970-01-01T00:00:00"))->instant.IsZero());
  auto year0 = TryDateTime(Value("0000-12-31T23:59:59"));
  ASSERT_FALSE(year0);
  EXPECT_EQ(year0.error().Message(), "parsing time \"0000-12-31T23:59:59\": time outside the years 1 to 9999");

  // With zones: the text form keeps the offset and whole seconds; the JSON form adds the fraction.
  struct Zoned {
    const char* text;
    const char* string_form;
    const char* json_form;
  };
  // The first and last cases lie at the edges in UTC: 05:30:00.25+05:30 is
  // 0001-01-01T00:00:00.25Z, and 22:59:59.999-01:00 is 9999-12-31T23:59:59.999Z.
  for (auto z : {Zoned{"0001-01-01T05:30:00.25+05:30", "0001-01-01T05:30:00+05:30", "\"0001-01-01T05:30:00.25+05:30\""},
                 Zoned{"1677-09-21T00:00:00-08:00", "1677-09-21T00:00:00-08:00", "\"1677-09-21T00:00:00-08:00\""},
                 Zoned{"2262-04-12T01:00:00.000000001+01:00", "2262-04-12T01:00:00+01:00",
                       "\"2262-04-12T01:00:00.000000001+01:00\""},
                 Zoned{"9999-12-31T22:59:59.999-01:00", "9999-12-31T22:59:59-01:00", "\"9999-12-31T22:59:59.999-01:00\""}}) {
    SCOPED_TRACE(z.text);
    auto t = ParseDateTimeLayout("2006-01-02T15:04:05Z07:00", z.text);
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(*TryString(Value(*t)), z.string_form);
    EXPECT_EQ(*loose::ToJSON(Value(*t)), z.json_form);
  }
  // The range applies to the instant, not the written year: 23:30 at -01:00 is 00:30 UTC on the
  // first day of year 10000.
  auto beyond = ParseDateTimeLayout("2006-01-02T15:04:05Z07:00", "9999-12-31T23:30:00-01:00");
  ASSERT_FALSE(beyond);
  EXPECT_TRUE(Is(beyond.error(), ErrTimeOutOfRange()));
}

TEST(Cast, DateTimesAndUUIDs) {
  auto t = TryDateTime(Value("2024-03-05T07:08:09.123456789"));
  ASSERT_TRUE(t);
  EXPECT_EQ(FormatRFC3339(*t), "2024-03-05T07:08:09Z");
  EXPECT_EQ(t->instant.Nanosecond(), 123456789);
  // The default layout must match the whole text, so a trailing zone or a missing time of day is
  // refused.
  EXPECT_FALSE(TryDateTime(Value("2024-03-05T07:08:09Z")));
  EXPECT_FALSE(TryDateTime(Value("2024-03-05")));
  EXPECT_EQ(TryDateTime(Value(int64_t{5})).error().Message(), "unable to cast 5 of type int64 to Time");
  EXPECT_EQ(*TryDateTime(Value(*t)), *t);
  auto zoned = ParseDateTimeLayout("2006-01-02T15:04:05Z07:00", "2024-03-05T07:08:09+03:00");
  ASSERT_TRUE(zoned);
  EXPECT_EQ(*TryString(Value(*zoned)), "2024-03-05T07:08:09+03:00");
  // 07:08:09+03:00 is 04:08:09 UTC: three hours before t, and without t's fraction of a second.
  EXPECT_EQ(zoned->instant, t->instant - std::chrono::hours(3) - std::chrono::nanoseconds(123456789));

  const std::string u = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  for (std::string ok : {u, "{" + u + "}", "urn:uuid:" + u, "URN:UUID:" + u, std::string("6BA7B8109DAD11D180B400C04FD430C8"),
                         std::string("6BA7B810-9DAD-11D1-80B4-00C04FD430C8")}) {
    auto r = TryUUID(Value(ok));
    ASSERT_TRUE(r) << ok;
    EXPECT_EQ(*r, ok);  // as given, not normalised
  }
  // The last text has the length of a valid urn form, so only a check of the prefix itself can
  // refuse it.
  for (std::string bad : {std::string("6ba7b810"), u.substr(0, 35) + "g", "urx:uuid:" + u}) EXPECT_FALSE(TryUUID(Value(bad))) << bad;
  EXPECT_EQ(TryUUID(Value(true)).error().Message(), "unable to cast true of type bool to string");
}

TEST(Cast, Int64ArraysFromListsTextsAndNothing) {
  struct Case {
    const char* name;
    Value in;
    std::vector<int64_t> want;
    const char* error;  // the error's start, or null
  } cases[] = {
      {"nothing", Value(), {}, nullptr},
      {"null reference", Value::RefTo(nullptr), {}, nullptr},
      {"list of numbers", Value(List{Value(int64_t{1}), Value(2.0), Value("3")}), {1, 2, 3}, nullptr},
      {"empty list", Value(List{}), {}, nullptr},
      {"JSON text", Value("[1,2,3]"), {1, 2, 3}, nullptr},
      {"JSON text, negative and large", Value("[-7, 9007199254740992]"), {-7, 9007199254740992}, nullptr},
      {"element that is no number", Value(List{Value(int64_t{1}), Value("x")}), {},
       "unable to cast to int64 at index 1: "},
      {"text that is no JSON", Value("[1,"), {}, "unable to cast array as string to int64[]: "},
      {"JSON text of a fraction", Value("[1.5]"), {}, "unable to cast array as string to int64[]: "},
      {"JSON text of an object", Value(R"({"a":1})"), {}, "unable to cast array as string to int64[]: "},
      {"a number", Value(int64_t{5}), {}, "unable to cast 5 of type int64 to int64"},
  };
  // Only the start of an error is compared, as the rest comes from the element's cast or the JSON
  // reader; want is not looked at in those cases. A lone number is not taken as a list of one.
  for (const auto& c : cases) {
    auto got = TryInt64Array(c.in);
    if (c.error == nullptr) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().Message().starts_with(c.error)) << c.name << ": " << got.error().Message();
    }
  }
}

TEST(Cast, DatesAndJSONTexts) {
  auto leap = TryDate(Value("2024-02-29"));
  ASSERT_TRUE(leap) << leap.error().Message();
  // A date is held as midnight UTC. 2024 is a leap year, so 29 February exists; in 2023 it is
  // refused, not moved to 1 March.
  EXPECT_EQ(FormatRFC3339(*leap), "2024-02-29T00:00:00Z");
  EXPECT_FALSE(TryDate(Value("2024-13-01")));
  EXPECT_FALSE(TryDate(Value("2023-02-29")));
  EXPECT_FALSE(TryDate(Value("2024-02-29T00:00:00")));
  EXPECT_EQ(TryDate(Value(true)).error().Message(), "unable to cast true of type bool to Time");
  EXPECT_EQ(*TryDate(Value(*leap)), *leap);

  EXPECT_EQ(*TryJSON(Value(zc::loose::Bytes{'{', '}'})), "{}");
  // Bytes and text are taken as JSON already and returned without a check, so even "not json"
  // succeeds. Lists and the null value are encoded.
  EXPECT_EQ(*TryJSON(Value("not json")), "not json");
  EXPECT_EQ(*TryJSON(Value(List{Value(int64_t{1}), Value("a")})), R"([1,"a"])");
  EXPECT_EQ(*TryJSON(Value()), "null");
}

}  // namespace
}  // namespace zc::cast
