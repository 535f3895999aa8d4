#include "common/json/repair.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "common/json/codec.h"

namespace zc::json {
namespace {

using Named = std::map<std::string, std::string>;

// What a peer's text that is no UTF-8 reads as: U+FFFD in place of each byte that begins no
// character and of each surrogate escape that is half of no pair; everything else as it was.
TEST(JsonRepair, TextsThatAreNoUTF8ReadWithTheReplacementCharacter) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    const char* name;
    std::string text;  // the JSON text's name
    std::string read;  // what it reads as
    bool repaired;     // whether the text needed repair
  } cases[] = {
      {"plain", "Gate", "Gate", false},
      {"characters of every length", "G\xC3\xA5te \xE2\x82\xAC \xF0\x9F\x98\x80", "G\xC3\xA5te \xE2\x82\xAC \xF0\x9F\x98\x80",
       false},
      {"a pair of surrogate escapes", R"(G\ud83d\ude00)", "G\xF0\x9F\x98\x80", false},
      {"other escapes", R"(\"\\\/\n\u0041\u00e5)", "\"\\/\nA\xC3\xA5", false},
      {"an escaped backslash before a u", R"(\\ud800)", "\\ud800", false},
      {"a stray byte", "G\xFF" "ate", "G" + r + "ate", true},
      {"a continuation byte alone", "G\x80", "G" + r, true},
      {"a character cut short", "G\xE2\x82" "ate", "G" + r + r + "ate", true},
      {"a character cut short at the end", "G\xF0\x9F\x98", "G" + r + r + r, true},
      {"an overlong form", "\xC0\xAF", r + r, true},
      {"an encoded surrogate", "\xED\xA0\x80", r + r + r, true},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r, true},
      {"a lone first half", R"(G\ud800ate)", "G" + r + "ate", true},
      {"a lone second half", R"(G\uDC00)", "G" + r, true},
      {"a first half before another first half", R"(\ud83d\ud83d\ude00)", r + "\xF0\x9F\x98\x80", true},
      {"a first half before another escape", R"(\ud800\u0041)", r + "A", true},
  };
  for (const auto& c : cases) {
    const std::string doc = "{\"name\":\"" + c.text + "\"}";
    auto repaired = RepairedUTF8(doc);
    EXPECT_EQ(repaired.has_value(), c.repaired) << c.name;
    auto got = Unmarshal<Named>(repaired ? *repaired : doc);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->at("name"), c.read) << c.name;
  }
  // Keys are repaired as values are; a surrogate escape outside a string is no escape.
  EXPECT_EQ(RepairedUTF8("{\"n\xFF\":1}"), std::optional<std::string>("{\"n" + r + "\":1}"));
  EXPECT_EQ(RepairedUTF8(R"([\ud800])"), std::nullopt);
}

}  // namespace
}  // namespace zc::json
