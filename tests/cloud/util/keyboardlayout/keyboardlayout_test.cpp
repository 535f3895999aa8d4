#include "cloud/util/keyboardlayout/keyboardlayout.h"

#include <set>

#include <gtest/gtest.h>

namespace zc::keyboardlayout {
namespace {

std::set<std::string> AsSet(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

TEST(KeyboardLayout, ConvertersFollowTheDictionaries) {
  auto ru = Create("ru");
  ASSERT_TRUE(ru);
  EXPECT_EQ((*ru)->FromEn("Ghbdtn"), "Привет");
  EXPECT_EQ((*ru)->FromEn("ghbdtn 123"), "привет 123");  // digits have no entry for "ru"
  EXPECT_EQ((*ru)->ToEn("привет"), "ghbdtn");
  EXPECT_EQ((*ru)->FromEn("[{"), "хХ");
  EXPECT_EQ((*ru)->ToEn("Х"), "{");  // the entry of its own wins over "[" upper-cased
  EXPECT_EQ((*ru)->ToEn("Ё~"), "~~");
  EXPECT_EQ((*Create("RU"))->FromEn("q"), "й");  // Create lower-cases the name
  auto kr = Create("kr");
  EXPECT_EQ((*kr)->FromEn("Qq"), "ㅃㅂ");
  EXPECT_EQ((*Create("by"))->FromEn("ob]"), "ўі'");
  EXPECT_EQ((*Create("uk"))->FromEn("s'\""), "ієЄ");
  EXPECT_EQ((*Create("de"))->FromEn("yz-"), "zyß");
  EXPECT_EQ((*Create("fa"))->FromEn("`"), "\u200D\u200D\u200D\u200D`");
  EXPECT_EQ((*Create("kk"))->FromEn("2@"), "әӘ");
  for (std::string bad : {"en", "xx", ""}) {
    auto c = Create(bad);
    ASSERT_FALSE(c) << bad;
    EXPECT_EQ(c.error().Message(), "keyboard layout not found");
  }
}

TEST(KeyboardLayout, SearchOptions) {
  auto ru = NewKBLayout("ru");
  ASSERT_TRUE(ru);
  auto opts = (*ru)->GetSearchStringOptions("ghbdtn");
  ASSERT_GE(opts.size(), 2u);
  EXPECT_EQ(opts[0], "ghbdtn");
  EXPECT_TRUE(AsSet(opts).contains("привет"));
  EXPECT_EQ(AsSet(opts).size(), opts.size());  // nothing twice

  // Typed in Cyrillic: itself, its US form, and the Russian form of that.
  auto cyr = (*ru)->GetSearchStringOptions("руддщ");
  EXPECT_EQ(cyr[0], "руддщ");
  EXPECT_TRUE(AsSet(cyr).contains("hello"));

  auto en = NewKBLayout("");
  ASSERT_TRUE(en);
  auto en_opts = (*en)->GetSearchStringOptions("руддщ");
  EXPECT_EQ(en_opts[0], "руддщ");
  EXPECT_TRUE(AsSet(en_opts).contains("hello"));
  EXPECT_EQ(AsSet(en_opts).size(), en_opts.size());
  // No layout types a US digit with another key, so US digits have no other reading under "en";
  // "fa" types Persian digits with the digit keys, and "kk" types letters with them.
  EXPECT_EQ((*en)->GetSearchStringOptions("123"), (std::vector<std::string>{"123"}));
  EXPECT_EQ((*en)->GetSearchStringOptions("۱۲۳"), (std::vector<std::string>{"۱۲۳", "123"}));
  auto kk = NewKBLayout("kk");
  ASSERT_TRUE(kk);
  EXPECT_EQ((*kk)->GetSearchStringOptions("123"), (std::vector<std::string>{"123", "\"әі"}));
}

TEST(KeyboardLayout, DefaultLayoutMustBeKnownAndLowerCase) {
  EXPECT_TRUE(NewKBLayout("en"));
  EXPECT_TRUE(NewKBLayout("kr"));
  for (std::string bad : {"RU", "xx"}) {
    auto s = NewKBLayout(bad);
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error().Message(), "keyboard layout not found, check DEFAULT_SEARCH_LANGUAGE value in env vars");
  }
}

}  // namespace
}  // namespace zc::keyboardlayout

namespace zc::util {
namespace {

TEST(PlateText, Normalisation) {
  struct Case {
    std::string in, want;
  } ok[] = {
      {"а123вс77", "A123BC77"},  // Cyrillic а, в, с
      {"ab-12", "AB-12"},
      {"я", "Я"},
      {"ABC123", "ABC123"},
      {"", ""},
      {"кМнОрТуХ", "KMHOPTYX"},
      {"é1", "É1"},
  };
  for (const auto& c : ok) {
    auto r = ReplaceCyrillicLetters(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want);
  }
  struct Bad {
    std::string in, symbol;
  } bad[] = {{"Ж1", "Ж"}, {"a ж", "ж"}, {"№5", "№"}, {"A#1", "#"}, {"x\\y", "\\\\"}, {"A.B", "."}, {"ЩA", "Щ"}};
  for (const auto& c : bad) {
    auto r = ReplaceCyrillicLetters(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Message(), "incorrect symbol '" + c.symbol + "' in plate number");
  }
  EXPECT_EQ(ToUpperUnicode("ёїґäñ"), "ЁЇҐÄÑ");
}

}  // namespace
}  // namespace zc::util
