#include <gtest/gtest.h>

#include "common/json/codec.h"
#include "common/loosejson/cast.h"
#include "common/loosejson/from_boost.h"
#include "common/loosejson/value.h"

namespace zc::loose {
namespace {

Object Parse(std::string_view json) {
  auto v = ParseJSON(json);
  EXPECT_TRUE(v) << json;
  Object o;
  if (v) EXPECT_FALSE(o.Scan(Value(Bytes(json.begin(), json.end()))));
  return o;
}

TEST(Object, PathGettersNeverFail) {
  Object o = Parse(R"({"a":{"b":1,"n":3.7,"hex":"0x1F","blank":"12 ","t":"2024-01-02T03:04:05",
                       "id":"{6ba7b810-9dad-11d1-80b4-00c04fd430c8}"},"x":5,"s":"text"})");
  EXPECT_EQ(o.GetFieldAsInt("a.b"), 1);
  EXPECT_EQ(o.GetFieldAsInt("a.n"), 3);
  EXPECT_EQ(o.GetFieldAsInt("a.hex"), 31);
  EXPECT_EQ(o.GetFieldAsInt("a.blank"), 0);
  EXPECT_EQ(o.GetFieldAsInt("missing.path"), 0);
  EXPECT_EQ(o.GetFieldAsString("s"), "text");
  EXPECT_EQ(o.GetFieldAsString("a.n"), "3.7");
  EXPECT_EQ(o.GetFieldAsUint8("x"), 5);
  EXPECT_EQ(o.GetFieldAsFloat64("a.n"), 3.7);
  EXPECT_EQ(o.GetFieldAsUUID("a.id"), "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}");
  EXPECT_TRUE(o.GetField("x.y").IsNull());  // 5 is no object
  ASSERT_TRUE(o.GetFieldAsTime("a.t"));
  EXPECT_EQ(cast::FormatRFC3339(*o.GetFieldAsTime("a.t")), "2024-01-02T03:04:05Z");
  EXPECT_FALSE(o.GetFieldAsTime("s"));
  EXPECT_FALSE(o.GetFieldAsTime("a.t", {"02 January 2006"}));
  EXPECT_FALSE(o.GetFieldAsObject("x"));
  Object ids = Parse(R"({"ids":[3,10,42],"text":"[4,5]","bad":[1,"x"],"n":5})");
  EXPECT_EQ(ids.GetFieldAsInt64Array("ids"), (std::vector<int64_t>{3, 10, 42}));
  EXPECT_EQ(ids.GetFieldAsInt64Array("text"), (std::vector<int64_t>{4, 5}));
  EXPECT_TRUE(ids.GetFieldAsInt64Array("bad").empty());
  EXPECT_TRUE(ids.GetFieldAsInt64Array("n").empty());
  EXPECT_TRUE(ids.GetFieldAsInt64Array("missing").empty());

  auto missing = o.MustGetFieldAsInt("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "unable to cast <nil> of type <nil> to int64");
  EXPECT_EQ(*o.MustGetFieldAsString("s"), "text");
  EXPECT_EQ(o.MustGetFieldAsTime("x").error().Message(), "unable to cast 5 of type float64 to Time");
}

TEST(Object, GetFieldAsTimeUsesTheFirstLayoutGiven) {
  Object o = Parse(R"({"de":"05.03.2024 07:08","dots":"2024.03.05","frac":"05.03.2024 07:08:09,250",
                       "iso":"2024-03-05T07:08:09.5","zoned":"2024-03-05 07:08:09 +0200","old":"01.01.0001 00:00"})");
  struct Case {
    const char* path;
    std::vector<std::string> layouts;
    const char* want;  // the instant, RFC 3339; "" for none
  };
  const Case cases[] = {
      // "." between day, month and year is text, not a fraction of a second.
      {"de", {"02.01.2006 15:04"}, "2024-03-05T07:08:00Z"},
      {"dots", {"2006.01.02"}, "2024-03-05T00:00:00Z"},
      {"frac", {"02.01.2006 15:04:05,000"}, "2024-03-05T07:08:09.25Z"},
      {"zoned", {"2006-01-02 15:04:05 -0700"}, "2024-03-05T05:08:09Z"},
      {"old", {"02.01.2006 15:04"}, "0001-01-01T00:00:00Z"},
      // Only the first layout counts.
      {"de", {"2006.01.02", "02.01.2006 15:04"}, ""},
      {"dots", {"2006.01.02", "02.01.2006 15:04"}, "2024-03-05T00:00:00Z"},
      // No layout: the default one, which the other texts do not match.
      {"iso", {}, "2024-03-05T07:08:09.5Z"},
      {"de", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + (c.layouts.empty() ? "" : c.layouts.front()));
    auto t = o.GetFieldAsTime(c.path, c.layouts);
    if (std::string_view(c.want).empty()) {
      EXPECT_FALSE(t) << t->instant;
      continue;
    }
    ASSERT_TRUE(t);
    EXPECT_EQ(t->instant.FormatRFC3339Nano(), c.want);
  }
  EXPECT_EQ(o.GetFieldAsTime("zoned", {"2006-01-02 15:04:05 -0700"})->offset_seconds, 7200);
}

TEST(Object, GetFieldAsObjectSharesTheMember) {
  // A nested object read from JSON (a plain map) and one stored as Object: both come back by
  // handle, so a change through the result is a change of the document.
  Object o = Parse(R"({"camera":{"site":{"name":"north"}},"x":5})");
  auto camera = o.GetFieldAsObject("camera");
  ASSERT_TRUE(camera);
  camera->Put("id", Value(7.0));
  auto site = o.GetFieldAsObject("camera.site");
  ASSERT_TRUE(site);
  site->Put("name", Value("south")).Remove("missing");
  EXPECT_EQ(*o.JSON(), R"({"camera":{"id":7,"site":{"name":"south"}},"x":5})");
  EXPECT_EQ(o.GetFieldAsString("camera.site.name"), "south");

  o.PutField("stored.inner", Value(1.0));
  auto stored = o.GetFieldAsObject("stored");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->SameAs(*o.GetField("stored").As<Object>()));
  stored->Put("more", Value(true));
  EXPECT_EQ(*o.JSON(), R"({"camera":{"id":7,"site":{"name":"south"}},"stored":{"inner":1,"more":true},"x":5})");
  EXPECT_FALSE(o.GetFieldAsObject("x"));
  EXPECT_FALSE(o.GetFieldAsObject("camera.id"));

  // PutField through a plain map keeps the members shared with what was read before.
  o.PutField("camera.site.zone", Value("Z"));
  EXPECT_EQ(site->GetFieldAsString("zone"), "Z");
}

TEST(Object, NumbersBeyondDoubleAreRefused) {
  // 1e400 would read as an infinity that JSON cannot write back.
  for (std::string json : {R"({"n":1e400})", R"({"a":[1,-1e999]})", R"({"a":{"b":2e308}})"}) {
    SCOPED_TRACE(json);
    auto v = ParseJSON(json);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Message(), "json: cannot unmarshal a number beyond the float64 range");
    Object o;
    o.Put("kept", Value(true));
    EXPECT_TRUE(o.Scan(Value(Bytes(json.begin(), json.end()))));
    EXPECT_EQ(*o.JSON(), R"({"kept":true})");
  }
  // The largest double and the smallest subnormal are fine.
  auto big = ParseJSON(R"({"n":1.7976931348623157e308,"m":5e-324})");
  ASSERT_TRUE(big);
  EXPECT_EQ(*ToJSON(*big), R"({"m":5e-324,"n":1.7976931348623157e+308})");
}

// A text of many small values makes at most the read's budget, as a record's read does: 8 MiB
// of `[]` would be some 330 MiB of tree and values. Within it, the same text of larger members
// reads.
TEST(Object, AReadMakesNoMoreThanItsBudget) {
  std::string lists = R"({"a":[[])";
  while (lists.size() < (size_t{8} << 20)) lists += ",[]";
  lists += "]}";
  auto v = ParseJSON(lists);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "json: the document takes more than 268435456 bytes once read");
  // One list of more values than the whole budget holds: the read is marked as past it, so that
  // it fails rather than read the list cut short.
  {
    boost::json::value many(boost::json::array(zc::json::kMinReadBytes / sizeof(Value) + 1));
    zc::json::detail::ReadBudget budget(0);
    bool finite = true;
    (void)FromBoost(many, finite);
    EXPECT_TRUE(budget.Over());
  }
  std::string texts = R"({"a":["a long enough text of an event")";
  while (texts.size() < (size_t{8} << 20)) texts += R"(,"a long enough text of an event")";
  texts += "]}";
  auto read = ParseJSON(texts);
  ASSERT_TRUE(read) << read.error().Message();
}

TEST(Object, PutFieldMakesObjectsOnTheWay) {
  Object o = Parse(R"({"a":5})");
  Object same = o;  // a handle: changes are seen through every copy
  o.PutField("a.b", Value(2.0));
  EXPECT_EQ(*same.JSON(), R"({"a":{"b":2}})");
  o.PutField("c.d.e", Value("x")).Put("k.l", Value(true)).Remove("nothing");
  EXPECT_EQ(*o.JSON(), R"({"a":{"b":2},"c":{"d":{"e":"x"}},"k.l":true})");
  EXPECT_TRUE(o.GetField("c.d").As<Object>());  // stored as Object
  o.Remove("k.l");
  EXPECT_EQ(o.GetField("k.l").IsNull(), true);
}

TEST(Object, FlattenAndNested) {
  Object o = Parse(R"({"a_b":{"c":1,"d":{"e":2}},"f":[1,2],"g":{}})");
  Object flat = o.Flatten();
  EXPECT_EQ(*flat.JSON(), R"({"a__b_c":1,"a__b_d_e":2,"f":[1,2]})");
  EXPECT_EQ(*flat.Nested().JSON(), R"({"a_b":{"c":1,"d":{"e":2}},"f":[1,2]})");
  EXPECT_EQ(*o.Flatten(".").JSON(), R"({"a__b.c":1,"a__b.d.e":2,"f":[1,2]})");
  Object empty;
  EXPECT_TRUE(empty.Flatten().SameAs(empty));
  EXPECT_TRUE(empty.Nested().SameAs(empty));

  struct Case {
    std::string key;
    std::vector<std::string> want;
  } cases[] = {
      {"abc", {"abc"}}, {"a_b__c", {"a", "b_c"}}, {"a_", {"a_"}}, {"__a_b", {"_", "a", "b"}}, {"a__b_d_e", {"a_b", "d", "e"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitFlatKey(c.key), c.want) << c.key;
}

TEST(Object, OmitJSONAndDatabaseForms) {
  Object o = Parse(R"({"n":null,"e":"","z":0,"l":[],"o":{},"k":"<&>"})");
  o.OmitEmpty();
  EXPECT_EQ(*o.JSON(), R"({"e":"","k":"\u003c\u0026\u003e","l":[],"o":{},"z":0})");
  o.OmitKey({"e", "z", "absent"});
  EXPECT_EQ(*o.JSON(), R"({"k":"\u003c\u0026\u003e","l":[],"o":{}})");

  EXPECT_EQ(*Object().ToDBValue(), std::nullopt);
  EXPECT_EQ(**o.ToDBValue(), R"({"k":"\u003c\u0026\u003e","l":[],"o":{}})");
  Object bad;
  bad.Put("f", Value(std::nan("")));
  EXPECT_FALSE(bad.ToDBValue());

  Object target = Parse(R"({"keep":1,"over":1})");
  std::string more = R"({"over":2,"new":"x"})";
  ASSERT_FALSE(target.Scan(Value(Bytes(more.begin(), more.end()))));
  EXPECT_EQ(*target.JSON(), R"({"keep":1,"new":"x","over":2})");
  std::string null_json = "null";
  ASSERT_FALSE(target.Scan(Value(Bytes(null_json.begin(), null_json.end()))));
  EXPECT_EQ(target.Size(), 3u);
  EXPECT_EQ(target.Scan(Value()).Message(), "Failed to unmarshal JSONB value:<nil>");
  EXPECT_EQ(target.Scan(Value("text")).Message(), "Failed to unmarshal JSONB value:text");
  std::string broken = "{";
  EXPECT_TRUE(target.Scan(Value(Bytes(broken.begin(), broken.end()))));
  std::string array = "[1]";
  EXPECT_EQ(target.Scan(Value(Bytes(array.begin(), array.end()))).Message(),
            "json: cannot unmarshal array into Go value of type json.Object");
}

TEST(Object, JSONNumbersAndKinds) {
  Object o;
  o.Put("big", Value(1e21)).Put("small", Value(1e-7)).Put("i", Value(int64_t{-3})).Put("u", Value(uint64_t{7}))
      .Put("b", Value(Bytes{1, 2, 3})).Put("list", Value(List{Value(1.5), Value("x"), Value()}));
  EXPECT_EQ(*o.JSON(), R"({"b":"AQID","big":1e+21,"i":-3,"list":[1.5,"x",null],"small":1e-7,"u":7})");
  EXPECT_EQ(Value(1e21).GoSyntax(), "1e+21");
  EXPECT_EQ(Value("a\"b").GoSyntax(), "\"a\\\"b\"");
  EXPECT_EQ(Value(Object()).TypeName(), "json.Object");
  EXPECT_EQ(Value::RefTo(std::make_shared<Value>("s")).TypeName(), "*string");

  // Read exactly: written again, the text does not drift.
  for (const char* text : {"1111111111111111111111", "[1.1111111111111111e+21,0.30000000000000004]", "-0.0", "[-0,0]"}) {
    auto v = ParseJSON(text);
    ASSERT_TRUE(v) << text;
    auto once = ToJSON(*v);
    ASSERT_TRUE(once);
    EXPECT_EQ(ToJSON(*ParseJSON(*once)).value(), *once) << text;
  }
  EXPECT_EQ(*ParseJSON("1.1111111111111111e+21")->As<double>(), 1.1111111111111111e+21);
  EXPECT_EQ(ToJSON(*ParseJSON("-0")).value(), "-0");
  EXPECT_FALSE(ParseJSON(R"({"k":1e3091})"));
}

}  // namespace
}  // namespace zc::loose
