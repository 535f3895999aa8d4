// The CSV records of imports and exports.
#include <gtest/gtest.h>

#include "cloud/appservices/lpr/csv.h"

namespace zc::appservices::lpr {
namespace {

// Gathers records until Next gives false for the end of the text or an error. Records read before
// an error are kept, so a case can check them together with the message. failure is written only
// on an error, so a caller's empty string left empty means the text was read through.
std::vector<std::vector<std::string>> ReadAllRecords(std::string_view text, std::string* failure = nullptr) {
  CSVReader r(text);
  std::vector<std::vector<std::string>> out;
  std::vector<std::string> fields;
  while (true) {
    auto more = r.Next(fields);
    if (!more) {
      if (failure) *failure = more.error().Message();
      break;
    }
    if (!*more) break;
    out.push_back(fields);
  }
  return out;
}

// A blank line gives no record, while a pair of quotes alone gives a record with one empty field.
// In "a,b\r\rc,\rd" the second carriage return ends a blank line and is skipped, and the comma
// before the third leaves an empty last field, so the records are a,b then c with an empty field,
// then d.
TEST(PlateCSV, RecordsAsRFC4180HasThem) {
  using R = std::vector<std::vector<std::string>>;
  struct Case {
    std::string text;
    R want;
    std::string failure;
  } cases[] = {
      {"a,b\nc\n", {{"a", "b"}, {"c"}}, ""},
      {"a,b", {{"a", "b"}}, ""},
      {"\n\r\na\r\n\n", {{"a"}}, ""},
      {"a,,\n", {{"a", "", ""}}, ""},
      {"a,", {{"a", ""}}, ""},
      {"\"x,y\",\"he said \"\"hi\"\"\"\n", {{"x,y", "he said \"hi\""}}, ""},
      {"\"two\r\nlines\",z", {{"two\nlines", "z"}}, ""},
      {"\"\"", {{""}}, ""},
      // A text that ends in a carriage return alone ends its last record there, quoted or not.
      {"a,b\r", {{"a", "b"}}, ""},
      {"a,\"b\"\r", {{"a", "b"}}, ""},
      {"\"a\"\r\n\"b\"\r", {{"a"}, {"b"}}, ""},
      // A carriage return alone ends a line as a line feed does; inside quotes it is kept.
      {"CR1\rCR2\rCR3\r", {{"CR1"}, {"CR2"}, {"CR3"}}, ""},
      {"a,b\r\rc,\rd", {{"a", "b"}, {"c", ""}, {"d"}}, ""},
      {"a\r\nb\rc\nd", {{"a"}, {"b"}, {"c"}, {"d"}}, ""},
      {"\"a\"\rb", {{"a"}, {"b"}}, ""},
      {"\"x\ry\"\r\"z\r\nw\"\r", {{"x\ry"}, {"z\nw"}}, ""},
      {"\"a\"\r\"b", {{"a"}}, "extraneous or missing \" in quoted-field"},
      {"ok\nb\"ad\nnever", {{"ok"}}, "bare \" in non-quoted-field"},
      {"\"open", {}, "extraneous or missing \" in quoted-field"},
      {"\"q\"x", {}, "extraneous or missing \" in quoted-field"},
  };
  for (const auto& c : cases) {
    std::string failure;
    EXPECT_EQ(ReadAllRecords(c.text, &failure), c.want) << c.text;
    EXPECT_EQ(failure, c.failure) << c.text;
  }
}

TEST(PlateCSV, FieldsAreQuotedOnlyWhereTheyMustBe) {
  struct Case {
    std::vector<std::string_view> fields;
    std::string want;
  } cases[] = {
      {{"A1", "", ""}, "A1,,\n"},
      {{"A1", "a, b", "t"}, "A1,\"a, b\",t\n"},
      {{"q\"q"}, "\"q\"\"q\"\n"},
      {{" lead"}, "\" lead\"\n"},
      {{"\xc2\xa0nbsp"}, "\"\xc2\xa0nbsp\"\n"},
      {{"trail "}, "trail \n"},
      {{"\\."}, "\"\\.\"\n"},
      {{"a\nb"}, "\"a\nb\"\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendCSVRecord(out, c.fields);
    EXPECT_EQ(out, c.want);
    // What is written reads back as it was.
    std::vector<std::string> want(c.fields.begin(), c.fields.end());
    // No failure string is passed here, so a read error shows up as a missing record. The reader
    // turns a quoted "\r\n" into "\n", as the test above expects, so a field holding that pair
    // would not fit this equality.
    auto back = ReadAllRecords(out);
    // Fatal, because front() on an empty vector is undefined.
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back.front(), want);
  }
}

}  // namespace
}  // namespace zc::appservices::lpr
