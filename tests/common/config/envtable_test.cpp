#include "common/config/envtable.h"

#include <gtest/gtest.h>

namespace zc::config {
namespace {

using namespace std::chrono_literals;

struct Inner {
  std::string Name;
  int64_t Count = 0;
};

struct Outer {
  std::string First;
  Inner In;
  bool Flag = false;
  std::string Unkeyed;
  int64_t Custom = 0;
  std::vector<std::string> List;
  TrimmedList Trimmed;
  StringMap Map;
  std::chrono::nanoseconds Wait{0};
  int32_t Small = 0;
};

const EnvTable<Inner> kInner = {
    {"INNER_NAME", ZC_ENV_FIELD(Inner, Name), "anon"},
    {"INNER_COUNT", ZC_ENV_FIELD(Inner, Count)},
};

const EnvTable<Outer> kOuter = {
    {"FIRST", ZC_ENV_FIELD(Outer, First)},
    {&Outer::In, kInner},
    {"FLAG", ZC_ENV_FIELD(Outer, Flag), "true"},
    {"", ZC_ENV_FIELD(Outer, Unkeyed)},
    {"CUSTOM", ZC_ENV_FIELD(Outer, Custom), "7",
     [](std::string_view s) -> Result<int64_t> {  // a parser of its own: the text's length
       return static_cast<int64_t>(s.size());
     }},
    {"LIST", ZC_ENV_FIELD(Outer, List)},
    {"TRIMMED", ZC_ENV_FIELD(Outer, Trimmed)},
    {"MAP", ZC_ENV_FIELD(Outer, Map)},
    {"WAIT", ZC_ENV_FIELD(Outer, Wait), "1h"},
    {"SMALL", ZC_ENV_FIELD(Outer, Small)},
};

Result<Outer> Read(std::map<std::string, std::string> vars) {
  Outer o;
  if (auto err = kOuter.Read(o, {.prefix = "APP_", .lookup = MapLookup(std::move(vars))}); err) return Fail(err);
  return o;
}

TEST(EnvTable, LookupOrderDefaultsAndEmptyValues) {
  auto o = Read({{"APP_FIRST", "prefixed"}, {"FIRST", "bare"}, {"INNER_COUNT", "0b11"}, {"APP_INNER_NAME", ""},
                 {"APP_UNKEYED", "u"}, {"UNKEYED", "not looked up"}, {"CUSTOM", "abcd"}});
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(o->First, "prefixed");
  EXPECT_EQ(o->In.Name, "");  // exists, empty: no default
  EXPECT_EQ(o->In.Count, 3);
  EXPECT_TRUE(o->Flag);       // default
  EXPECT_EQ(o->Unkeyed, "u");
  EXPECT_EQ(o->Custom, 4);
  EXPECT_EQ(o->Wait, 1h);

  auto d = Read({});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->In.Name, "anon");
  EXPECT_EQ(d->Custom, 1);  // the default text goes through the parser too
  EXPECT_EQ(d->Unkeyed, "");
  EXPECT_TRUE(d->List.empty());
}

TEST(EnvTable, ListsAndMaps) {
  auto o = Read({{"LIST", "a, b ,c"}, {"TRIMMED", "a, b ,c"}, {"MAP", "k:v,x:"}});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->List, (std::vector<std::string>{"a", " b ", "c"}));
  EXPECT_EQ(o->Trimmed.values, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(o->Map, (StringMap{{"k", "v"}, {"x", ""}}));
  EXPECT_TRUE(SplitList("  ").empty());
  EXPECT_EQ(SplitTrimmedList(" , "), (std::vector<std::string>{"", ""}));
  EXPECT_TRUE(ParseMap("")->empty());
  for (auto bad : {"a", "a:b:c", "a:b,"}) EXPECT_FALSE(ParseMap(bad)) << bad;
  TrimmedList t;
  EXPECT_FALSE(t.Decode(" x ,y"));
  EXPECT_EQ(t.values, (std::vector<std::string>{"x", "y"}));
}

TEST(EnvTable, FirstConversionErrorStopsReading) {
  auto o = Read({{"FLAG", "yes"}, {"SMALL", "x"}});
  ASSERT_FALSE(o);
  auto conv = As<ConversionError>(o.error());
  ASSERT_TRUE(conv);
  EXPECT_EQ(conv->Variable(), "FLAG");
  EXPECT_EQ(conv->Field(), "Flag");
  EXPECT_EQ(o.error().Message(),
            "env: failed to read variable FLAG into field \"Flag\" of type bool from \"yes\": strconv.ParseBool: "
            "parsing \"yes\": invalid syntax");
  EXPECT_EQ(Read({{"SMALL", "2147483648"}}).error().Message(),
            "env: failed to read variable SMALL into field \"Small\" of type int32 from \"2147483648\": "
            "strconv.ParseInt: parsing \"2147483648\": value out of range");
  EXPECT_EQ(Read({{"APP_WAIT", "5"}}).error().Message(),
            "env: failed to read variable APP_WAIT into field \"Wait\" of type time.Duration from \"5\": time: missing "
            "unit in duration \"5\"");
}

TEST(EnvTable, ReadsTheProcessEnvironmentByDefault) {
  ::setenv("APP_FIRST", "from-env", 1);
  Outer o;
  ASSERT_FALSE(kOuter.Read(o, {.prefix = "APP_"}));
  EXPECT_EQ(o.First, "from-env");
  ::unsetenv("APP_FIRST");
}

}  // namespace
}  // namespace zc::config
