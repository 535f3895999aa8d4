// The pivot of query rows into a cross table.
#include "data/pivot/pivot.h"

#include <gtest/gtest.h>

namespace zc::data::pivot {
namespace {

std::vector<loose::Object> Rows(std::initializer_list<const char*> jsons) {
  std::vector<loose::Object> out;
  for (const char* j : jsons) out.push_back(loose::Object(**loose::ParseJSON(j)->As<std::shared_ptr<loose::PlainMap>>()));
  return out;
}

std::string Text(const Result<std::vector<loose::Object>>& r) {
  if (!r) return "error: " + r.error().Message();
  std::string out;
  for (const auto& o : *r) out += *o.JSON() + "\n";
  return out;
}

TEST(Pivot, GroupsSortsAndNests) {
  auto rows = Rows({R"({"camera_id":"c1","hour":10,"count":5})", R"({"camera_id":"c1","hour":11,"count":7})",
                    R"({"camera_id":"c0","hour":10,"count":2})"});
  EXPECT_EQ(Text(ConvertJSONData(rows, {"camera.id"}, "hour", "count")),
            "{\"10\":2,\"camera_id\":\"c0\"}\n{\"10\":5,\"11\":7,\"camera_id\":\"c1\"}\n");
  EXPECT_EQ(Text(ConvertJSONData({}, {"a"}, "b", "c")), "");
  EXPECT_EQ(Text(ConvertJSONData(rows, {}, "hour", "count")), "error: no keys for pivot transformation");
  EXPECT_EQ(Text(ConvertJSONData(rows, {"a"}, "", "count")), "error: no keys for pivot transformation");
  // Texts order: 10 before 9.
  EXPECT_EQ(Text(ConvertJSONData(Rows({R"({"k":9,"c":"x","v":1})", R"({"k":10,"c":"x","v":2})"}), {"k"}, "c", "v")),
            "{\"k\":10,\"x\":2}\n{\"k\":9,\"x\":1}\n");
  // Row-key tuples that join alike stay apart.
  EXPECT_EQ(Text(ConvertJSONData(Rows({R"({"a":"a_b","b":"c","c":"x","v":1})", R"({"a":"a","b":"b_c","c":"x","v":2})"}),
                                 {"a", "b"}, "c", "v")),
            "{\"a\":\"a\",\"b\":\"b_c\",\"x\":2}\n{\"a\":\"a_b\",\"b\":\"c\",\"x\":1}\n");
  // A dotted column value nests; a column named like a row key overwrites it; a missing value is
  // null.
  EXPECT_EQ(Text(ConvertJSONData(Rows({R"({"k":"r","c":"1.5","v":3})", R"({"k":"r","c":"k","v":4})",
                                       R"({"k":"r","c":"z"})"}),
                                 {"k"}, "c", "v")),
            "{\"1\":{\"5\":3},\"k\":4,\"z\":null}\n");
  EXPECT_EQ(Text(ConvertJSONData(Rows({R"({"c":"x","v":1})"}), {"k"}, "c", "v")).substr(0, 38),
            "error: failed casting row key 'k' to s");
  EXPECT_EQ(Text(ConvertJSONData(Rows({R"({"k":"a","c":true,"v":1})"}), {"k"}, "c", "v")).substr(0, 51),
            "error: pivot column contains non-string value: unab");
  // A row key held without a value (NULL in the store) is a group of its own, apart from the empty
  // text, and sorts as the empty text does.
  EXPECT_EQ(Text(ConvertJSONData(Rows({R"({"k":null,"c":"x","v":1})", R"({"k":"","c":"x","v":2})",
                                       R"({"k":null,"c":"y","v":3})", R"({"k":"b","c":"x","v":4})"}),
                                 {"k"}, "c", "v")),
            "{\"k\":null,\"x\":1,\"y\":3}\n{\"k\":\"\",\"x\":2}\n{\"k\":\"b\",\"x\":4}\n");
}

// A column value nests one level per dot, as deep as a JSON document may nest: a site's event whose
// value holds a long run of dots is refused, not nested level by level until the undoing of the
// nesting runs out of stack and ends the process.
TEST(Pivot, AColumnValueNestsNoDeeperThanADocument) {
  auto dotted = [](size_t dots) {
    std::string text;
    for (size_t i = 0; i < dots; ++i) text += "a.";
    return text + "z";
  };
  const struct {
    size_t dots;
    bool kept;
  } cases[] = {{1, true}, {63, true}, {64, false}, {100'000, false}};
  for (const auto& c : cases) {
    loose::Object row;
    row.Put("k", loose::Value(std::string("r")));
    row.Put("c", loose::Value(dotted(c.dots)));
    row.Put("v", loose::Value(int64_t{1}));
    auto pivoted = ConvertJSONData({row}, {"k"}, "c", "v");
    if (!c.kept) {
      EXPECT_EQ(Text(pivoted), "error: pivot column value nested too deep: more than 64 levels") << c.dots;
      continue;
    }
    ASSERT_TRUE(pivoted) << c.dots << ": " << pivoted.error().Message();
    ASSERT_EQ(pivoted->size(), 1u);
    std::string path;
    for (size_t i = 0; i < c.dots; ++i) path += "a.";
    EXPECT_EQ(pivoted->front().GetFieldAsInt64(path + "z"), 1) << c.dots;
  }
}

}  // namespace
}  // namespace zc::data::pivot
