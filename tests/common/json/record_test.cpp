#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "common/json/codec.h"
#include "common/json/number.h"
#include "common/json/record.h"

namespace {

using zc::json::Field;
using zc::json::SqlNull;

struct Inner {
  int64_t ID = 0;
  std::string Name;
  bool operator==(const Inner&) const = default;
};

struct Base {
  std::string Kind;
  bool operator==(const Base&) const = default;
};

enum class Color : int { Red = 0, Blue = 2 };

struct Sample {
  Base base;
  int64_t ID = 0;
  std::string Name;
  std::string Empty;
  std::optional<std::string> Nick;
  std::optional<int64_t> Parent;
  SqlNull<std::string> Phone;
  SqlNull<int64_t> Age;
  SqlNull<bool> Active;
  zc::json::Time Created;
  zc::json::Time Deleted;
  std::vector<uint8_t> Secret;
  std::vector<std::string> Tags;
  std::vector<Inner> Items;
  std::map<std::string, std::string> Attrs;
  uint64_t Big = 0;
  int64_t DomainID = 0;
  double Ratio = 0;
  Color Shade = Color::Red;
  std::string Password;
  bool operator==(const Sample&) const = default;
};

struct Stamps {
  zc::Time At;
  std::optional<zc::Time> Maybe;
  SqlNull<zc::Time> Valid;
};

}  // namespace

template <>
struct zc::json::Describe<Stamps> {
  static constexpr auto fields =
      zc::Fields(Field("at", &Stamps::At), Field("maybe", &Stamps::Maybe), Field("valid", &Stamps::Valid));
};

template <>
struct zc::json::Describe<Inner> {
  static constexpr auto fields = zc::Fields(Field("id", &Inner::ID), Field("name", &Inner::Name));
};

template <>
struct zc::json::Describe<Base> {
  static constexpr auto fields = zc::Fields(Field("kind", &Base::Kind));
};

template <>
struct zc::json::Describe<Sample> {
  static constexpr auto fields = zc::Fields(
      zc::json::Embed(&Sample::base), Field("id", &Sample::ID), Field("name", &Sample::Name),
      Field("empty", &Sample::Empty, zc::json::kOmitEmpty), Field("nick", &Sample::Nick, zc::json::kOmitEmpty),
      Field("parent", &Sample::Parent), Field("phone", &Sample::Phone), Field("age", &Sample::Age),
      Field("active", &Sample::Active), Field("created", &Sample::Created),
      Field("deleted", &Sample::Deleted, zc::json::kOmitEmpty), Field("secret", &Sample::Secret),
      Field("tags", &Sample::Tags, zc::json::kNullWhenEmpty), Field("items", &Sample::Items),
      Field("attrs", &Sample::Attrs), Field("big", &Sample::Big),
      Field("domain_id", &Sample::DomainID, zc::json::kAsString), Field("ratio", &Sample::Ratio),
      Field("shade", &Sample::Shade), Field("password", &Sample::Password, zc::json::kNoWrite));
};

ZC_JSON_INSTANTIATE(Sample);
ZC_JSON_INSTANTIATE(Stamps);
ZC_JSON_INSTANTIATE(Inner);

namespace {

Sample MakeSample() {
  Sample s;
  s.base.Kind = "k<1>";
  s.ID = -7;
  s.Name = "Ann & Bob";
  s.Nick = std::nullopt;
  s.Parent = 12;
  s.Phone = std::string("+100");
  s.Active = SqlNull<bool>{};
  s.Created = *zc::Time::ParseRFC3339("2024-03-05T07:08:09.120000001Z");
  s.Secret = {0x00, 0xFF, 0x10};
  s.Items = {Inner{1, "a"}, Inner{2, "b"}};
  s.Attrs = {{"z", "1"}, {"a", "2"}};
  s.Big = 18446744073709551615ULL;
  s.DomainID = 9007199254740993;  // not exact as a double
  s.Ratio = 0.5;
  s.Shade = Color::Blue;
  return s;
}

TEST(JsonRecord, WritesDeclaredFormExactly) {
  EXPECT_EQ(zc::json::Marshal(MakeSample()),
            R"({"kind":"k\u003c1\u003e","id":-7,"name":"Ann \u0026 Bob","nick":null,"parent":12,)"
            R"("phone":{"String":"+100","Valid":true},"age":{"Int64":0,"Valid":false},)"
            R"("active":{"Bool":false,"Valid":false},"created":"2024-03-05T07:08:09.120000001Z",)"
            R"("deleted":"0001-01-01T00:00:00Z","secret":"AP8Q","tags":null,)"
            R"("items":[{"id":1,"name":"a"},{"id":2,"name":"b"}],"attrs":{"a":"2","z":"1"},)"
            R"("big":18446744073709551615,"domain_id":"9007199254740993","ratio":0.5,"shade":2})");
}

TEST(JsonRecord, RoundTripsToAnEqualRecord) {
  Sample s = MakeSample();
  auto back = zc::json::Unmarshal<Sample>(zc::json::Marshal(s));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, s);
}

TEST(JsonRecord, ReadingIgnoresUnknownKeysMatchesCaseAndReadsSecrets) {
  auto s = zc::json::Unmarshal<Sample>(R"({"ID":5,"unknown":{"x":[1,2]},"password":"p","tags":[]})");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->ID, 5);
  EXPECT_EQ(s->Password, "p");
  EXPECT_EQ(zc::json::Marshal(*s).find("password"), std::string::npos);
}

TEST(JsonRecord, ReadErrorsNameTheField) {
  struct Case {
    const char* text;
    const char* want;
  };
  for (auto c : {Case{R"({"id":"x"})", "field id of type integer"},
                 Case{R"({"items":[{"id":1},{"name":3}]})", "field items[1].name of type string"},
                 Case{R"({"created":"2024-13-01T00:00:00Z"})", "parsing time"},
                 Case{R"({"domain_id":"12a"})", "field domain_id"},
                 Case{R"({"big":-1})", "unsigned integer"},
                 Case{R"({"id":1)", "json:"}}) {
    auto s = zc::json::Unmarshal<Sample>(c.text);
    ASSERT_FALSE(s) << c.text;
    EXPECT_NE(s.error().Message().find(c.want), std::string::npos) << s.error().Message();
  }
}

TEST(JsonRecord, TimesAcrossTheYears1To9999) {
  // Each text is read into a time, a nullable time and an optional time and written back in UTC.
  struct Case {
    const char* in;
    const char* out;
  };
  for (auto c : {Case{"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
                 Case{"0001-01-01T01:00:00.5+01:00", "0001-01-01T00:00:00.5Z"},
                 Case{"1677-09-21T00:12:43.145224191Z", "1677-09-21T00:12:43.145224191Z"},
                 Case{"1678-01-01T00:00:00-00:30", "1678-01-01T00:30:00Z"},
                 Case{"1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59.999999999Z"},
                 Case{"1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
                 Case{"2024-03-05T10:08:09.5+03:00", "2024-03-05T07:08:09.5Z"},
                 Case{"2261-12-31T23:59:59.000000001Z", "2261-12-31T23:59:59.000000001Z"},
                 Case{"2262-04-11T23:47:16.854775808Z", "2262-04-11T23:47:16.854775808Z"},
                 Case{"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
                 Case{"9999-12-31T20:59:59.999999999-03:00", "9999-12-31T23:59:59.999999999Z"}}) {
    SCOPED_TRACE(c.in);
    std::string text = std::string(R"({"at":")") + c.in + R"(","maybe":")" + c.in + R"(","valid":{"Time":")" + c.in +
                       R"(","Valid":true}})";
    auto s = zc::json::Unmarshal<Stamps>(text);
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(zc::json::Marshal(*s), std::string(R"({"at":")") + c.out + R"(","maybe":")" + c.out +
                                         R"(","valid":{"Time":")" + c.out + R"(","Valid":true}})");
    EXPECT_EQ(s->At, s->Maybe);
    EXPECT_EQ(s->At, s->Valid.value);
  }

  // The zero time and the epoch are two times, each read back as itself.
  Stamps zero;
  EXPECT_EQ(zc::json::Marshal(zero),
            R"({"at":"0001-01-01T00:00:00Z","maybe":null,"valid":{"Time":"0001-01-01T00:00:00Z","Valid":false}})");
  auto epoch = zc::json::Unmarshal<Stamps>(R"({"at":"1970-01-01T00:00:00Z"})");
  ASSERT_TRUE(epoch);
  EXPECT_FALSE(epoch->At.IsZero());
  EXPECT_EQ(epoch->At.Unix(), 0);
  auto back = zc::json::Unmarshal<Stamps>(zc::json::Marshal(zero));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->At.IsZero());

  // Texts that are not RFC 3339, and instants outside the years 1 to 9999, are refused with the
  // field named.
  struct Bad {
    const char* in;
    const char* error;
  };
  for (auto b : {Bad{"2024-03-05 07:08:09Z", R"(at: parsing time "2024-03-05 07:08:09Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 07:08:09Z" as "T")"},
                 Bad{"2024-03-05T07:08:09", R"(at: parsing time "2024-03-05T07:08:09" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
                 Bad{"2024-02-30T00:00:00Z", R"(at: parsing time "2024-02-30T00:00:00Z": day out of range)"},
                 Bad{"0000-12-31T23:59:59Z", R"(at: parsing time "0000-12-31T23:59:59Z": time outside the years 1 to 9999)"},
                 Bad{"0001-01-01T00:00:00+00:01", R"(at: parsing time "0001-01-01T00:00:00+00:01": time outside the years 1 to 9999)"},
                 Bad{"9999-12-31T23:59:59-01:00", R"(at: parsing time "9999-12-31T23:59:59-01:00": time outside the years 1 to 9999)"},
                 Bad{"10000-01-01T00:00:00Z", R"(at: parsing time "10000-01-01T00:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse "0-01-01T00:00:00Z" as "-")"}}) {
    SCOPED_TRACE(b.in);
    auto s = zc::json::Unmarshal<Stamps>(std::string(R"({"at":")") + b.in + R"("})");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), b.error);
  }
}

TEST(JsonRecord, NumbersInGoForms) {
  struct D {
    double v;
    const char* out;
  };
  for (auto d : {D{1e21, "1e+21"}, D{1e-7, "1e-7"}, D{123456789.0, "123456789"}, D{0.1, "0.1"}, D{-0.000001, "-0.000001"}}) {
    std::string out;
    zc::json::Writer w(out);
    w.Double(d.v);
    EXPECT_EQ(out, d.out);
  }
}

// Numbers are read exactly, so what is read and written again stays the same text; the
// Boost.JSON of Debian rounds these to a neighbouring double.
TEST(JsonRecord, NumbersReadExactly) {
  struct Case {
    const char* text;
    double want;
  };
  for (auto c : {Case{"1.1111111111111111e+21", 1.1111111111111111e+21}, Case{"1111111111111111111111", 1.1111111111111111e+21},
                 Case{"0.30000000000000004", 0.30000000000000004}, Case{"2.2250738585072014e-308", 2.2250738585072014e-308},
                 Case{"9007199254740993.0", 9007199254740992.0}, Case{"-1.7976931348623157e308", -1.7976931348623157e308},
                 Case{"4.9406564584124654e-324", 4.9406564584124654e-324}}) {
    auto v = zc::json::Unmarshal<double>(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(*v, c.want) << c.text;
    EXPECT_EQ(zc::json::Unmarshal<double>(zc::json::Marshal(*v)).value(), c.want) << c.text;
  }
  // Too large for a double: refused, never read as infinity (which no JSON text can carry).
  for (const char* text : {"1e309", "-1e3091", "1.8e308"}) EXPECT_FALSE(zc::json::Unmarshal<double>(text)) << text;
  EXPECT_EQ(zc::json::Unmarshal<double>("1e-400").value(), 0.0);
  EXPECT_TRUE(std::signbit(zc::json::Unmarshal<double>("-0").value()));
}

// Whole numbers written as doubles read as integers only inside the type's range: 2^63 is one
// past int64's largest value, though numeric_limits' maximum converted to double equals it.
TEST(JsonRecord, DoublesBecomeIntegersOnlyInRange) {
  struct Case {
    const char* text;
    std::optional<int64_t> lenient;  // NumberAs: a fraction cut toward zero
    bool exact;                      // the codec: whole numbers only
  };
  // Past 2^53 a double no longer tells which integer was written: the codec takes none there.
  for (auto c : {Case{"9223372036854775808.0", std::nullopt, false}, Case{"9.2233720368547748e18", 9223372036854774784, false},
                 Case{"-9223372036854775808.0", INT64_MIN, false}, Case{"-9.223372036854777e18", std::nullopt, false},
                 Case{"9007199254740993.0", 9007199254740992, false}, Case{"9007199254740991.0", 9007199254740991, true},
                 Case{"-9007199254740991.0", -9007199254740991, true}, Case{"1e3", 1000, true}, Case{"7.0", 7, true},
                 Case{"7.5555555555555555e31", std::nullopt, false}, Case{"18446744073709551615", std::nullopt, false},
                 Case{"3.7", 3, false}, Case{"-3.7", -3, false}, Case{"42", 42, true}, Case{"\"5\"", std::nullopt, false}}) {
    SCOPED_TRACE(c.text);
    auto v = zc::json::ParseText(c.text);
    ASSERT_TRUE(v);
    EXPECT_EQ(zc::json::NumberAs<int64_t>(*v), c.lenient);
    EXPECT_EQ(static_cast<bool>(zc::json::Unmarshal<int64_t>(c.text)), c.exact);
  }
  EXPECT_EQ(zc::json::NumberAs<uint8_t>(zc::json::ParseText("255.9").value()), uint8_t{255});
  EXPECT_EQ(zc::json::NumberAs<uint8_t>(zc::json::ParseText("256.0").value()), std::nullopt);
  EXPECT_EQ(zc::json::NumberAs<uint8_t>(zc::json::ParseText("-0.5").value()), uint8_t{0});
  EXPECT_EQ(zc::json::NumberAs<uint8_t>(zc::json::ParseText("-1").value()), std::nullopt);
  EXPECT_FALSE(zc::json::DoubleFits<int64_t>(std::nan("")));
  EXPECT_FALSE(zc::json::DoubleFits<uint64_t>(18446744073709551616.0));
  EXPECT_TRUE(zc::json::DoubleFits<uint64_t>(18446744073709549568.0));
  EXPECT_FALSE(zc::json::DoubleFits<int32_t>(2147483648.0));
  EXPECT_TRUE(zc::json::DoubleFits<int32_t>(-2147483648.0));
}

struct Refs {
  std::shared_ptr<Inner> One;
  std::shared_ptr<Inner> None;
  std::map<int64_t, std::shared_ptr<Inner>> ByID;
  std::vector<std::shared_ptr<Inner>> List;
};

struct Counted {
  int n = 0;
};

}  // namespace

template <>
struct zc::json::Describe<Refs> {
  static constexpr auto fields = zc::Fields(Field("one", &Refs::One), Field("none", &Refs::None),
                                                 Field("byId", &Refs::ByID), Field("list", &Refs::List));
};

template <>
struct zc::json::Codec<Counted> {
  static void Write(Writer& w, const Counted& v) { w.Int(v.n); }
  static Error Read(const Reader& r, Counted& out) {
    out.n = static_cast<int>(r.value.as_int64());
    return {};
  }
  static bool IsEmpty(const Counted& v) { return v.n < 0; }
};

namespace {

struct WithCounted {
  Counted c;
};

}  // namespace

template <>
struct zc::json::Describe<WithCounted> {
  static constexpr auto fields = zc::Fields(Field("c", &WithCounted::c, zc::json::kOmitEmpty));
};

namespace {

TEST(JsonRecord, ReferencesAndIntegerKeyedMaps) {
  Refs r;
  r.One = std::make_shared<Inner>(Inner{1, "a"});
  r.ByID[10] = std::make_shared<Inner>(Inner{10, "ten"});
  r.ByID[9] = nullptr;
  r.List = {std::make_shared<Inner>(Inner{2, "b"}), nullptr};
  // Keys sorted as texts: "10" before "9".
  const std::string want =
      R"({"one":{"id":1,"name":"a"},"none":null,"byId":{"10":{"id":10,"name":"ten"},"9":null},)"
      R"("list":[{"id":2,"name":"b"},null]})";
  EXPECT_EQ(zc::json::Marshal(r), want);
  auto back = zc::json::Unmarshal<Refs>(want);
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->One);
  EXPECT_EQ(*back->One, *r.One);
  EXPECT_FALSE(back->None);
  ASSERT_EQ(back->ByID.size(), 2u);
  EXPECT_EQ(back->ByID.at(10)->Name, "ten");
  EXPECT_FALSE(back->ByID.at(9));
  EXPECT_EQ(zc::json::Marshal(*back), want);
  EXPECT_FALSE(zc::json::Unmarshal<Refs>(R"({"byId":{"x":null}})"));
}

TEST(JsonRecord, CodecDecidesEmptiness) {
  EXPECT_EQ(zc::json::Marshal(WithCounted{Counted{-1}}), "{}");
  EXPECT_EQ(zc::json::Marshal(WithCounted{Counted{0}}), R"({"c":0})");
}

TEST(JsonRecord, LenientScalarsOnlyInsideTheScope) {
  EXPECT_FALSE(zc::json::Unmarshal<Inner>(R"({"id":"5"})"));
  {
    zc::json::LenientScalarsScope scope;
    auto in = zc::json::Unmarshal<Inner>(R"({"id":"5","name":["a","b"]})");
    ASSERT_TRUE(in);
    EXPECT_EQ(in->ID, 5);
    EXPECT_EQ(in->Name, "a");
    auto empty = zc::json::Unmarshal<Inner>(R"({"id":""})");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->ID, 0);
    EXPECT_FALSE(zc::json::Unmarshal<Inner>(R"({"id":"five"})"));
  }
  EXPECT_FALSE(zc::json::Unmarshal<Inner>(R"({"id":"5"})"));
}

// An untyped value keeps every number as the document wrote it: read back and written again, the
// text of each number is the same (a double would write 12.50 as 12.5, Boost as 1.25E1), inside
// objects and lists, under repeated keys (the last counts) and in a record read inside another.
struct Untyped {
  zc::json::RawMessage Value;
  std::vector<zc::json::RawMessage> List;
};

}  // namespace

template <>
struct zc::json::Describe<Untyped> {
  static constexpr auto fields = zc::Fields(zc::json::Field("value", &Untyped::Value), zc::json::Field("list", &Untyped::List));
};

namespace {

TEST(JsonRecord, UntypedValuesKeepTheirNumbersText) {
  struct Case {
    std::string in, value;
  } cases[] = {
      {R"({"value":12.50})", "12.50"},
      {R"({"value": {"a": 1.10, "b": [ -0, 1e2, 2E-3, 7, 18446744073709551616 ], "c": "12.50"}})",
       R"({"a":1.10,"b":[-0,1e2,2E-3,7,18446744073709551616],"c":"12.50"})"},
      {R"({"value":{"a":1.5,"a":2.50}})", R"({"a":2.50})"},
      {R"({"value":{"a":[1.5],"a":0.10}})", R"({"a":0.10})"},
      {R"({"value":{"k\"ey":3.0}})", R"({"k\"ey":3.0})"},
      {R"({"value":[true,null,"x",{"n":12}]})", R"([true,null,"x",{"n":12}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = zc::json::Unmarshal<Untyped>(c.in);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Value.text, c.value);
  }
  auto list = zc::json::Unmarshal<Untyped>(R"({"list":[12.50, {"x": 0.000001000}]})");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->List.size(), 2u);
  EXPECT_EQ(list->List[0].text, "12.50");
  EXPECT_EQ(list->List[1].text, R"({"x":0.000001000})");
  EXPECT_EQ(zc::json::Marshal(*list), R"({"value":null,"list":[12.50,{"x":0.000001000}]})");
}

}  // namespace

namespace {

// A record far larger than the `{}` that stands for it in a text.
struct Wide {
  std::string Name;
  char pad[4096] = {};
};

}  // namespace

template <>
struct zc::json::Describe<Wide> {
  static constexpr auto fields = zc::Fields(zc::json::Field("name", &Wide::Name));
};

namespace {

// A read makes at most its budget, counted as it goes: a list of records is refused before it is
// made, a tree of small values while it is parsed. Texts whose records fit read as ever.
TEST(JsonRecord, AReadMakesNoMoreThanItsBudget) {
  const std::string over = "json: the document takes more than 268435456 bytes once read";
  std::string braces = "[{}";
  for (int i = 1; i < 70000; ++i) braces += ",{}";  // 200 KiB of text, 280 MiB of records
  braces += "]";
  std::vector<Wide> wide;
  auto err = zc::json::UnmarshalInto(braces, wide);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), over);
  // 34 MiB of "1," : 16 bytes of tree for each 2 of text.
  std::string ones((size_t{34} << 20) + 1, ',');  // "[1,1,...,1]"
  ones.front() = '[';
  for (size_t i = 1; i < ones.size(); i += 2) ones[i] = '1';
  ones.back() = ']';
  std::vector<int64_t> ids;
  err = zc::json::UnmarshalInto(ones, ids);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), over);
  // Inside a record, at any depth: the same.
  std::vector<std::vector<Wide>> nested;
  err = zc::json::UnmarshalInto("[" + braces + "]", nested);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), over);

  // Numbers, and records of a few bytes more than their texts, read.
  std::string many = "[";
  for (int i = 0; i < 300000; ++i) many += std::to_string(1000000 + i) + ",";
  many.back() = ']';
  ASSERT_FALSE(zc::json::UnmarshalInto(many, ids));
  EXPECT_EQ(ids.size(), 300000u);
  EXPECT_EQ(ids.back(), 1299999);
  ASSERT_FALSE(zc::json::UnmarshalInto(R"([{},{"name":"x"}])", wide));
  ASSERT_EQ(wide.size(), 2u);
  EXPECT_EQ(wide[1].Name, "x");
  // A budget is the read's own: the next read starts afresh.
  ASSERT_TRUE(zc::json::UnmarshalInto(braces, wide));
  ASSERT_FALSE(zc::json::UnmarshalInto(R"([{"name":"y"}])", wide));
  EXPECT_EQ(wide[0].Name, "y");
}

// A tree parsed of outside text (a hook's body, a query) is bounded as a record's read is, and a
// tree that fits is the caller's, past the parse and on any thread.
TEST(JsonRecord, AParsedTreeIsBoundedWhileReadAndOutlivesItsParse) {
  std::string ones((size_t{34} << 20) + 1, ',');  // "[1,1,...,1]": 16 bytes of tree for each 2 of text
  ones.front() = '[';
  for (size_t i = 1; i < ones.size(); i += 2) ones[i] = '1';
  ones.back() = ']';
  boost::system::error_code ec;
  boost::json::value v = zc::json::ParseBounded(ones, ec);
  EXPECT_EQ(ec, zc::json::ReadTooLarge());
  EXPECT_EQ(ec.message(), "the document takes more than its length allows once read");
  EXPECT_TRUE(v.is_null());
  ones.clear();

  // Malformed text fails as the parser has it.
  v = zc::json::ParseBounded(R"({"a":)", ec);
  EXPECT_TRUE(ec);
  EXPECT_NE(ec, zc::json::ReadTooLarge());

  // A million numbers of eight digits fit (9 MiB of text): a large text of real values reads.
  std::string many = "[";
  for (int i = 0; i < 1000000; ++i) many += std::to_string(10000000 + i) + ",";
  many.back() = ']';
  auto read = zc::json::ParseText(many);
  ASSERT_TRUE(read) << read.error().Message();
  ASSERT_EQ(read->as_array().size(), 1000000u);
  many.clear();

  // The tree outlives its parse, grows, is copied, and its copies end on other threads.
  boost::json::value kept = zc::json::ParseBounded(R"({"events":[{"event":"open"}]})", ec);
  ASSERT_FALSE(ec);
  for (int i = 0; i < 1000; ++i) kept.at("events").as_array().push_back(boost::json::object{{"n", i}});
  std::vector<std::thread> ends;
  for (int t = 0; t < 4; ++t) ends.emplace_back([copy = kept]() mutable { copy.at("events").as_array().clear(); });
  for (auto& t : ends) t.join();
  EXPECT_EQ(kept.at("events").as_array().size(), 1001u);
  EXPECT_EQ(kept.at("events").as_array()[0].at("event"), "open");
  read = zc::json::ParseText(R"([1,"two",{"three":3}])");
  ASSERT_TRUE(read);
  EXPECT_EQ(boost::json::serialize(*read), R"([1,"two",{"three":3}])");
}

}  // namespace
