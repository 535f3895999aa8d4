/*
 * Pins the JSON text of a field descriptor in both directions: a table of descriptors is encoded
 * and the same text decoded back, and a second test gives the decoder input with an unknown key, a
 * JSON null and malformed texts. Decoding yields two layers, a result that fails on bad input and,
 * inside it, an optional that is empty for JSON null, so a caller has to check both before using
 * the descriptor.
 */
#include "data/engine/descriptor.h"

#include <gtest/gtest.h>

namespace zc::data::engine {
namespace {

TEST(FieldDescriptor, EncodesKeysInOrderLeavingOutEmptyOnes) {
  struct Case {
    const char* name;
    FieldDescriptor d;
    const char* json;
  } cases[] = {
      {"bare", {.Key = "camera_id", .Type = "set"}, R"({"key":"camera_id","type":"set","tables":null})"},
      {"empty table list", {.Key = "k", .Type = "string", .Tables = std::vector<std::string>{}},
       R"({"key":"k","type":"string","tables":[]})"},
      {"every member",
       {.Key = "camera_id", .Value = "camera_name", .Type = "dictionary", .Parent = "site", .Children = {"zone"},
        .Fields = {"date", "@time"}, .ResultType = "datetime", .Tables = std::vector<std::string>{"events", "alerts"},
        .ExternalSource = "roder.site.cameras"},
       R"({"key":"camera_id","value":"camera_name","type":"dictionary","parent":"site","childs":["zone"],)"
       R"("fields":["date","@time"],"result_type":"datetime","tables":["events","alerts"],)"
       R"("external_source":"roder.site.cameras"})"},
      {"texts escaped", {.Key = "a\"b", .Type = "set"}, R"({"key":"a\"b","type":"set","tables":null})"},
  };
  // The text is compared byte for byte, so the order of keys counts. An absent table list is
  // written as null and an empty one as [], while other empty members are left out.
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeFieldDescriptor(c.d), c.json) << c.name;
    auto back = DecodeFieldDescriptor(c.json);
    ASSERT_TRUE(back && *back) << c.name;
    EXPECT_EQ(**back, c.d) << c.name;
  }
}

TEST(FieldDescriptor, DecodingIgnoresUnknownKeysAndRefusesWrongTypes) {
  auto seeded = DecodeFieldDescriptor(R"({"key":"datetime","type":"composite","format":"2006-01-02","fields":["date","time"]})");
  ASSERT_TRUE(seeded && *seeded);
  EXPECT_EQ((*seeded)->Fields, (std::vector<std::string>{"date", "time"}));
  EXPECT_FALSE((*seeded)->Tables) << "no tables key: every event table";

  auto none = DecodeFieldDescriptor("null");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // Wrong member types, a top-level array, a cut-off object and an empty text fail outright,
  // unlike the JSON null above, which decodes to an empty optional.
  for (const char* bad : {R"({"key":1})", R"({"tables":"events"})", R"({"childs":[1]})", "[1]", "{", ""}) {
    EXPECT_FALSE(DecodeFieldDescriptor(bad)) << bad;
  }
}

}  // namespace
}  // namespace zc::data::engine
