/*
 * Pins the exact results of the text, paging, link, collection and template helpers. Many checks
 * walk a table of inputs and wanted results, and print the input on failure. Values of mixed kinds
 * travel as an AnyMap: JSON text is parsed into one, FormatValue and the map conversion turn its
 * values into Go-style text, and ExecuteTemplate fills placeholders from it. Parsing, comparing
 * and template filling can fail, so their results hold either a value or an error.
 */
#include "cloud/util/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud/errors/apperror.h"
#include "cloud/util/collections.h"
#include "cloud/util/paging.h"
#include "cloud/util/tmpl.h"
#include "cloud/util/urlmap.h"
#include "common/time/time.h"
#include "common/http/http.h"

namespace zc::util {
namespace {

TEST(Text, Underscore) {
  // Capitals in a row stay one word, but the last of them starts the next word when a small letter
  // follows: HTTPServer splits before the S of Server, while ABC has no split. A digit opens no
  // word, and letters outside ASCII are lowered too.
  const std::pair<const char*, const char*> cases[] = {
      {"UserID", "user_id"}, {"HTTPServer", "http_server"}, {"ABC", "abc"},   {"aB", "a_b"},
      {"simple", "simple"},  {"Id7", "id7"},                {"", ""},         {"URLMap", "url_map"},
      {"MotionDetectorStart", "motion_detector_start"},    {"ÄrgerÖl", "ärger_öl"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Underscore(in), want) << in;
}

TEST(Text, EscapesSizesAndUTF8) {
  EXPECT_EQ(EscapeLikePattern("50%_off\\"), "50\\%\\_off\\\\");
  // Units step by 1024. Whole kB are shown, and a half goes to the even number: 1536 / 1024 = 1.5
  // and 2560 / 1024 = 2.5 both give 2. The larger units have two decimals, so INT64_MAX, just
  // under 8 EB, rounds up to 8.00.
  const std::pair<int64_t, const char*> sizes[] = {
      {0, "0 B"},        {1023, "1023 B"},          {1024, "1 kB"},
      {1536, "2 kB"},    {2560, "2 kB"},            {1572864, "1.50 MB"},
      {1073741824, "1.00 GB"}, {-5, "-5 B"},       {INT64_MAX, "8.00 EB"},
  };
  for (const auto& [n, want] : sizes) EXPECT_EQ(FormatFileSize(n), want) << n;

  // The literal is split because the b would otherwise be read as one more digit of the hex
  // escape. The bad byte is dropped, with nothing put in its place.
  EXPECT_EQ(CleanUTF8("a\xff" "b"), "ab");
  EXPECT_EQ(CleanUTF8("ok \xef\xbf\xbd \xd0\x96"), "ok \xef\xbf\xbd \xd0\x96");  // U+FFFD and Ж stay
  EXPECT_EQ(CleanUTF8("\xc0\xaf\xed\xa0\x80x\xe2\x82"), "x");  // overlong, surrogate, cut short
  EXPECT_EQ(Itoa(-42), "-42");

  std::string blank = " \t ";
  std::string text = " name ";
  EXPECT_FALSE(NullStringPtr(nullptr).valid);
  EXPECT_FALSE(NullStringPtr(&blank).valid);
  // Blank text counts as null, yet a value that passes keeps its outer spaces.
  auto v = NullStringPtr(&text);
  EXPECT_TRUE(v.valid);
  EXPECT_EQ(v.value, " name ");
}

TEST(Text, ValidateEmail) {
  EXPECT_FALSE(ValidateEmail("first.last+tag-x_y@my-host.example.com"));
  struct Bad {
    const char* email;
    const char* key;
  };
  const Bad bad[] = {{"", "email.must.not.be.empty"}, {"user@localhost", "invalid.email"},
                     {"user name@example.com", "invalid.email"}, {"@example.com", "invalid.email"}};
  for (const auto& b : bad) {
    auto v = zc::As<apperror::ValidationError>(ValidateEmail(b.email));
    ASSERT_NE(v, nullptr) << b.email;
    EXPECT_EQ(v->App().Key, b.key);
  }
  EXPECT_EQ(ValidateEmail("").Message(), "email.must.not.be.empty: email can not not be empty");
  EXPECT_EQ(ValidateEmail("x").Message(), "invalid.email: invalid email");
}

TEST(Paging, DefaultsCapAndBadValues) {
  struct Case {
    std::optional<std::string_view> offset, limit;
    int64_t wantOffset;
    int64_t wantLimit;
  };
  // An offset or limit that does not parse or is negative sends both back to 0 and 20, so the 7
  // beside abc is lost. A limit of 0 becomes 20, and one above 200 is cut to 200.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 0, 20}, {"5", "500", 5, 200}, {"0", "0", 0, 20},
      {"7", "abc", 0, 20},                 {"x", "10", 0, 20},   {"-3", "-1", 0, 20},
      {"", "", 0, 20},                     {"1", "200", 1, 200}, {"2", "9999999999", 2, 200},
      // A negative offset or limit names no page, also beyond 32 bits; a text beyond 64 bits is bad.
      {"-1", "5", 0, 20}, {"3", "-1", 0, 20}, {"0", "-3000000000", 0, 20}, {"0", "-9223372036854775808", 0, 20},
      {"4", "-9223372036854775809", 0, 20}, {"+6", "+7", 6, 7},
  };
  for (const auto& c : cases) {
    auto p = PageParamsFromValues(c.offset, c.limit);
    EXPECT_EQ(p.Offset(), c.wantOffset) << c.offset.value_or("-") << " " << c.limit.value_or("-");
    EXPECT_EQ(p.Limit(), c.wantLimit) << c.offset.value_or("-") << " " << c.limit.value_or("-");
  }
  zc::http::Request get;
  get.method = "GET";
  // One name has its brackets percent-encoded and the other does not; both must be recognised.
  get.raw_query = "page%5Boffset%5D=40&page[limit]=500";
  auto fromQuery = ParsePageParamsFromContextOrDefault(get);
  EXPECT_EQ(fromQuery.Offset(), 40);
  EXPECT_EQ(fromQuery.Limit(), 200);
  zc::http::Request post;
  post.method = "POST";
  post.header.Set("Content-Type", "application/x-www-form-urlencoded");
  // The bad limit in the body resets both values, so the 9 in the query must not show up as the
  // offset.
  post.body = "page[limit]=abc";
  post.raw_query = "page[offset]=9";
  auto fromForm = ParsePageParamsFromContextOrDefault(post);
  EXPECT_EQ(fromForm.Offset(), 0);
  EXPECT_EQ(fromForm.Limit(), 20);

  ListPageParamsImpl p;
  EXPECT_EQ(p.Limit(), 20);
  p.SetLimit(3);
  p.SetOffset(9);
  EXPECT_EQ(p.LimitInternal, 3);
  EXPECT_EQ(p.OffsetInternal, 9);
}

TEST(URLMap, Links) {
  // A base address set with slashes at its end links the same: a double slash would name another
  // path, which the back end's own routes (the unsubscribe link) answer 404.
  for (const char* base : {"https://cloud.example.com", "https://cloud.example.com/", "https://cloud.example.com//"}) {
    SCOPED_TRACE(base);
    URLMap m{base};
    EXPECT_EQ(m.URLConfirmRegistration("t1"), "https://cloud.example.com/emailConfirmation?token=t1");
    EXPECT_EQ(m.RecoveryConfirmRegistration("t2"), "https://cloud.example.com/recoveryConfirmation?token=t2");
    EXPECT_EQ(m.ReactivationConfirmation("t3"), "https://cloud.example.com/reactivationConfirmation?token=t3");
    EXPECT_EQ(m.URLExportDownload(12, 34), "https://cloud.example.com/dashboard/domain/12/exports?file=34");
    EXPECT_EQ(m.URLDashboard(), "https://cloud.example.com/dashboard");
    EXPECT_EQ(m.SessionsClosingConfirmation("t4"), "https://cloud.example.com/sessionsClosingConfirmation?token=t4");
    EXPECT_EQ(m.URLFCMUnsubscribe("t5"),
              "https://cloud.example.com/api/v3/zc-backend/notification/unsubscribe?token=t5");
  }
  EXPECT_EQ(URLMap{"https://cloud.example.com/portal/"}.URLDashboard(), "https://cloud.example.com/portal/dashboard");
}

TEST(Collections, SortConvertAndFormat) {
  std::vector<std::string> list = {"b", "a", "b", "a"};
  auto& same = SortAndDelDuplicateString(list);
  EXPECT_EQ(&same, &list);
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
  std::vector<std::string> empty;
  EXPECT_TRUE(SortAndDelDuplicateString(empty).empty());

  auto lengths = ConvertSliceToSlice(std::vector<std::string>{"a", "abc"}, [](const std::string& s) { return s.size(); });
  EXPECT_EQ(lengths, (std::vector<size_t>{1, 3}));

  // Nested lists and maps print in Go's form, with map keys sorted: a precedes z in the result
  // although z is given first.
  AnyMap in = {{"s", std::string("text")},
               {"i", int64_t{42}},
               {"f", 0.5},
               {"big", 1e6},
               {"whole", 3.0},
               {"b", true},
               {"l", AnyList{std::string("x"), 1}},
               {"m", AnyMap{{"z", 1}, {"a", std::string("q")}}},
               {"n", std::any()}};
  auto out = ConvertStringInterfaceMapToStringStringMap(in);
  EXPECT_EQ(out, (std::map<std::string, std::string>{{"s", "text"},
                                                     {"i", "42"},
                                                     {"f", "0.5"},
                                                     {"big", "1e+06"},
                                                     {"whole", "3"},
                                                     {"b", "true"},
                                                     {"l", "[x 1]"},
                                                     {"m", "map[a:q z:1]"},
                                                     {"n", "<nil>"}}));
}

TEST(Collections, EveryIntegerKindAndTimesPrintAsGoPrintsThem) {
  // std::any keeps the exact type, so each integer width has to be recognised. The 8-bit ones are
  // usually character types in C++ and would print as characters if streamed as they are; the
  // extremes show that no width is cut or read with the wrong sign.
  const std::pair<std::any, const char*> cases[] = {
      {int8_t{-128}, "-128"},
      {uint8_t{255}, "255"},
      {int16_t{-32768}, "-32768"},
      {uint16_t{65535}, "65535"},
      {int32_t{-7}, "-7"},
      {uint32_t{4294967295u}, "4294967295"},
      {int64_t{INT64_MIN}, "-9223372036854775808"},
      {uint64_t{UINT64_MAX}, "18446744073709551615"},
      {*zc::Time::ParseRFC3339("2024-03-05T07:08:09.12Z"), "2024-03-05 07:08:09.12 +0000 UTC"},
      {zc::Time(), "0001-01-01 00:00:00 +0000 UTC"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(FormatValue(v), want) << want;
  EXPECT_EQ(ConvertStringInterfaceMapToStringStringMap(AnyMap{{"c", uint8_t{7}}, {"p", uint16_t{8080}}}),
            (std::map<std::string, std::string>{{"c", "7"}, {"p", "8080"}}));
}

TEST(Collections, FloatsPrintInTheirShortestForm) {
  // The exponent decides the form: from -4 to 5 the number is plain, outside that it takes an e,
  // so 100000 stays and 1234567 becomes 1.234567e+06. 0.1 + 0.2 needs 17 digits to read back as
  // the same double.
  const std::pair<double, const char*> cases[] = {
      {100000.0, "100000"}, {1234567.0, "1.234567e+06"}, {0.0001, "0.0001"}, {0.00001, "1e-05"},
      {-2.5, "-2.5"},       {1e21, "1e+21"},             {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatValue(d), want) << d;
}

TEST(Collections, JSONBytesEqual) {
  // Key order does not matter and 1 equals 1.0; below, the order in an array and the kind of a
  // value do matter.
  EXPECT_TRUE(*JSONBytesEqual(R"({"a":1,"b":[1,2,{"c":null}]})", R"({"b":[1.0,2,{"c":null}],"a":1.0})"));
  EXPECT_FALSE(*JSONBytesEqual(R"({"a":1})", R"({"a":"1"})"));
  EXPECT_FALSE(*JSONBytesEqual(R"([1,2])", R"([2,1])"));
  EXPECT_FALSE(*JSONBytesEqual(R"({"a":1})", R"({"a":1,"b":2})"));
  // Broken JSON is an error, not a plain false, so callers must look at the result before its
  // value.
  EXPECT_FALSE(JSONBytesEqual("{", "{}").has_value());
}

TEST(Collections, AnyMapFromJSONKeepsEveryKindAndFillsTemplates) {
  auto m = AnyMapFromJSON(R"({"camera":"Gate","id":12345678,"big":18446744073709551615,"ratio":0.5,"on":true,)"
                          R"("none":null,"tags":["a",1],"site":{"name":"HQ"}})");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(FormatValue(m->at("camera")), "Gate");
  EXPECT_EQ(FormatValue(m->at("id")), "12345678");  // a whole number stays whole
  // This is 2^64 - 1: too big for int64_t, and a double would round it to 2^64, so it has to be
  // kept as an unsigned integer.
  EXPECT_EQ(FormatValue(m->at("big")), "18446744073709551615");
  EXPECT_EQ(FormatValue(m->at("ratio")), "0.5");
  EXPECT_EQ(FormatValue(m->at("on")), "true");
  EXPECT_EQ(FormatValue(m->at("none")), "<nil>");
  EXPECT_EQ(FormatValue(m->at("tags")), "[a 1]");
  EXPECT_EQ(*ExecuteTemplate("{{.camera}} at {{.site.name}}", *m), "Gate at HQ");
  EXPECT_TRUE(AnyMapFromJSON("{}").has_value());
  // Only an object is push data; broken or too deep text is refused.
  for (const std::string& bad : std::vector<std::string>{"[]", "5", "\"x\"", "null", "{", std::string(40, '[') + std::string(40, ']')}) {
    EXPECT_FALSE(AnyMapFromJSON(bad).has_value()) << bad;
  }
}

TEST(Template, Placeholders) {
  AnyMap data = {{"serverId", std::string("srv-1")}, {"eventId", int64_t{77}}, {"nested", AnyMap{{"x", 1}}}};
  // Spaces inside the braces are allowed, a dotted name walks into a nested map, and a name
  // missing from the data prints a no-value text rather than failing.
  auto out = ExecuteTemplate(R"({"server":"{{.serverId}}","event":{{ .eventId }},"cam":"{{.cameraId}}","n":{{.nested.x}}})", data);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, R"({"server":"srv-1","event":77,"cam":"<no value>","n":1})");
  EXPECT_EQ(*ExecuteTemplate("no actions {here}", {}), "no actions {here}");
  EXPECT_EQ(*ExecuteTemplate("a{{/* note */}}b", {}), "ab");
  // The number in the message is the line of the open action: the newline before it makes it 2.
  EXPECT_EQ(ExecuteTemplate("line\n{{.a", {}).error().Message(), "template: strTemplate:2: unclosed action");
  // An if block is refused with an error, even when it is closed properly.
  EXPECT_FALSE(ExecuteTemplate("{{if .a}}x{{end}}", data));
}

}  // namespace
}  // namespace zc::util
