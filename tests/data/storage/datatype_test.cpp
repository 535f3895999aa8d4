/*
 * Checks how JSON values become the values stored in a column, and the small lookup functions for
 * table names, PostgreSQL types and dialects; no database is involved. Conversion cases go through
 * both EncodeValue and CheckValue, which must agree on the verdict and on the error text. Results
 * are compared as text made by Show, so that values and errors fit in one table of cases.
 */
#include "data/storage/datatype/datatype.h"

#include <gtest/gtest.h>

#include "common/loosejson/cast.h"
#include "data/storage/storage.h"

namespace zc::data::storage::datatype {
namespace {

using loose::Value;

// Dereferences the parse result unchecked, so it is only for literals known to be valid JSON.
// Numbers arrive as float64, which is exact for all integers up to 9007199254740992 (2^53); the
// larger UInt64 case is therefore given as a string.
Value JSON(std::string_view text) { return *loose::ParseJSON(text); }

// What an encoded value is, printed for comparison: "<kind>:<text>".
std::string Show(const Value& v) {
  // Times are printed to the second with the nanoseconds after a plus sign, so a fraction cannot
  // get lost unseen: ".123456" must show as 123456000 and ",5" as 500000000.
  if (auto t = v.As<loose::DateTime>()) return "time:" + cast::FormatRFC3339(*t) + "+" +
                                                 std::to_string(t->instant.Nanosecond());
  // The type name is part of the text, so 12 stored as int64 would not pass for the expected int8.
  return v.TypeName() + ":" + v.DefaultText();
}

TEST(EncodeValue, ConvertsPerColumnType) {
  struct Case {
    // Names match exactly, including case: "Json" is known, while "JSON" and the wrapped
    // "Nullable(Int32)" are not.
    const char* type;
    // A quoted number takes another path than a bare one: 12.9 is cut to 12, while the string
    // "0x10" is read as hexadecimal 16 and "010" as octal 8.
    const char* json;
    // Out-of-range numbers are errors and never wrap, so 128 does not become -128 in Int8. Null is
    // refused by String but becomes the text "null" in Json, where objects are written with sorted
    // keys and a string is kept without added quotes. A UUID is checked for length first:
    // "not-a-uuid" fails on its 10 characters, while the one ending in "g" has a valid length and
    // fails on format.
    const char* want;  // Show() of the result, or the error text
  } cases[] = {
      {"Int8", "127", "int8:127"},
      {"Int8", "128", "cast to Int8: desired type overflow"},
      {"Int8", "-129", "cast to Int8: desired type overflow"},
      {"Int8", "12.9", "int8:12"},
      {"Int8", R"("0x10")", "int8:16"},
      {"Int8", R"("010")", "int8:8"},
      {"UInt8", "-1", "cast to UInt8: desired type overflow"},
      {"UInt16", "65535", "uint16:65535"},
      {"Int32", R"("-2147483648")", "int32:-2147483648"},
      {"UInt32", "4294967296", "cast to UInt32: desired type overflow"},
      {"Int64", "9007199254740992", "int64:9007199254740992"},
      {"UInt64", R"("18446744073709551615")", "uint64:18446744073709551615"},
      {"Float32", "1.5", "float32:1.5"},
      {"Float64", R"("2.25")", "float64:2.25"},
      {"String", "1.5", "string:1.5"},
      {"String", R"("text")", "string:text"},
      {"String", "true", "cast to String: unable to cast true of type bool to string"},
      {"String", "null", "cast to String: unable to cast <nil> of type <nil> to string"},
      {"UUID", R"("0191b6f4-8e1c-7d2a-9f00-0a1b2c3d4e5f")", "string:0191b6f4-8e1c-7d2a-9f00-0a1b2c3d4e5f"},
      {"UUID", R"("not-a-uuid")", "cast to UUID: invalid UUID length: 10"},
      // Every form that passes is given to the store as the canonical text, which it reads.
      {"UUID", R"("0191B6F4-8E1C-7D2A-9F00-0A1B2C3D4E5F")", "string:0191b6f4-8e1c-7d2a-9f00-0a1b2c3d4e5f"},
      {"UUID", R"("{0191b6f4-8e1c-7d2a-9f00-0a1b2c3d4e5f}")", "string:0191b6f4-8e1c-7d2a-9f00-0a1b2c3d4e5f"},
      {"UUID", R"("Urn:Uuid:0191b6f4-8e1c-7d2a-9f00-0a1b2c3d4e5f")", "string:0191b6f4-8e1c-7d2a-9f00-0a1b2c3d4e5f"},
      {"UUID", R"("0191b6f48e1c7d2a9f000a1b2c3d4e5f")", "string:0191b6f4-8e1c-7d2a-9f00-0a1b2c3d4e5f"},
      {"UUID", R"("urn:uuid:0191b6f4-8e1c-7d2a-9f00-0a1b2c3d4e5g")", "cast to UUID: invalid UUID format"},
      {"Json", "null", "string:null"},
      {"Json", R"({"b":[1,2],"a":"x"})", R"(string:{"a":"x","b":[1,2]})"},
      {"Json", R"("as is")", "string:as is"},
      {"Date", R"("2024-02-29")", "time:2024-02-29T00:00:00Z+0"},
      {"DateTime64", R"("2024-03-05T07:08:09.123456")", "time:2024-03-05T07:08:09Z+123456000"},
      {"DateTime64", R"("2024-03-05T07:08:09,5")", "time:2024-03-05T07:08:09Z+500000000"},
      {"DateTime64", "5", "unable to cast 5 of type float64 to Time"},
      {"DateTime64", "null", "unable to cast <nil> of type <nil> to Time"},
      {"DateTime", R"("2024-03-05T07:08:09")", "time:2024-03-05T07:08:09Z+0"},
      {"JSON", "1", "unknown type or codec absent"},
      {"Nullable(Int32)", "1", "unknown type or codec absent"},
  };
  for (const auto& c : cases) {
    auto got = EncodeValue(c.type, JSON(c.json));
    std::string shown = got ? Show(*got) : got.error().Message();
    EXPECT_EQ(shown, c.want) << c.type << " " << c.json;
    // The check alone gives the same verdict and the same error.
    auto checked = CheckValue(c.type, JSON(c.json));
    // The two tests for success are opposite: an error object is true when it holds a failure, a
    // result when it holds a value. Success on both sides compares as two empty texts.
    EXPECT_EQ(checked ? checked.Message() : "", got ? "" : got.error().Message()) << c.type << " " << c.json;
  }
}

// A zone suffix, a space instead of the "T" and hour 24 are refused by both types. Only the prefix
// of the message tells which type refused the text.
TEST(EncodeValue, DateTimeKindsAcceptTheSameTextsWithTheirOwnErrors) {
  for (const char* text : {R"("2024-03-05T07:08:09Z")", R"("2024-03-05T07:08:09+02:00")", R"("2024-03-05 07:08:09")",
                           R"("2024-03-05T24:00:00")"}) {
    auto t64 = EncodeValue("DateTime64", JSON(text));
    auto t = EncodeValue("DateTime", JSON(text));
    ASSERT_FALSE(t64) << text;
    ASSERT_FALSE(t) << text;
    EXPECT_TRUE(t64.error().Message().starts_with("parse datetime64 value: ")) << t64.error().Message();
    EXPECT_TRUE(t.error().Message().starts_with("cast to DateTime: ")) << t.error().Message();
    EXPECT_EQ(CheckValue("DateTime64", JSON(text)).Message(), t64.error().Message());
    EXPECT_EQ(CheckValue("DateTime", JSON(text)).Message(), t.error().Message());
  }
  // A pointer to a value converts like the value.
  auto ref = Value::RefTo(std::make_shared<Value>(int64_t{7}));
  // The int64 behind the reference is converted to the column's own width, just as a direct value
  // would be.
  EXPECT_EQ(Show(*EncodeValue("Int16", ref)), "int16:7");
}

// The table list is compared as a vector, so its order is fixed as well as its content.
TEST(StorageTables, ListsAndTypeMap) {
  EXPECT_EQ(StorageTables(), (std::vector<std::string>{"events", "alerts", "pos_events", "audit_events", "psim_events",
                                                       "acfa_events", "analyzer_events", "statuses", "lpr_events"}));
  EXPECT_EQ(PostgresTypeMap().size(), 15u);
  // Json is a valid type for EncodeValue but has no entry here, so code that looks types up in
  // this map has to handle it separately.
  EXPECT_FALSE(PostgresTypeMap().contains("Json"));
  EXPECT_EQ(PostgresTypeMap().at("UInt64"), "bigint");
  // UInt16 reaches 65535, beyond the 32767 of a PostgreSQL smallint, hence the wider integer.
  EXPECT_EQ(PostgresTypeMap().at("UInt16"), "integer");

  struct Case {
    const char* text;
    Dialect want;
  } cases[] = {{"clickhouse", Dialect::ClickHouse}, {"postgres", Dialect::Postgres}, {"timescale", Dialect::Timescale},
               {"ClickHouse", Dialect::Unknown},    {"pg", Dialect::Unknown},         {"", Dialect::Unknown}};
  for (const auto& c : cases) {
    // The error and the Unknown dialect come together: neither appears without the other.
    auto [d, err] = DialectFromString(c.text);
    EXPECT_EQ(d, c.want) << c.text;
    EXPECT_EQ(bool(err), c.want == Dialect::Unknown) << c.text;
    if (err) {
      // The rejected text comes first in the message, so "pg" gives "pg. unknown dialect" and an
      // empty text leaves just ". unknown dialect".
      EXPECT_EQ(err.Message(), std::string(c.text) + ". unknown dialect");
      // The added text does not hide the underlying error, so callers can test for it with Is
      // instead of comparing messages.
      EXPECT_TRUE(Is(err, ErrUnknownDialect()));
    }
  }
}

}  // namespace
}  // namespace zc::data::storage::datatype
