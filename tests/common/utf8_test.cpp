// The character counts and cuts the store's text bounds rely on.
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace zc::utf8 {
namespace {

// A cut never splits a character, counts as a varchar column counts, and keeps a shorter text
// whole.
TEST(UTF8, PrefixCutsOnCharacterBoundaries) {
  struct Case {
    std::string text;
    size_t n;
    std::string want;
  };
  const Case cases[] = {
      {"harbour", 4, "harb"},
      {"harbour", 7, "harbour"},
      {"harbour", 100, "harbour"},
      {"harbour", 0, ""},
      {"", 3, ""},
      {"Jörg", 2, "Jö"},
      {"Jörg", 1, "J"},
      {"日本語", 2, "日本"},
      {"a😀b", 2, "a😀"},
      // A byte that is no UTF-8 counts as a character of its own, as Characters counts it.
      {"a\xffz", 2, "a\xff"},
      {std::string("a\0b", 3), 2, std::string("a\0", 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " to " + std::to_string(c.n));
    const std::string_view got = Prefix(c.text, c.n);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(Characters(got), std::min(c.n, Characters(c.text)));
  }
}

}  // namespace
// Each code point's form decodes back to it, at every length's edges.
TEST(UTF8, AppendWritesTheFormDecodeReads) {
  for (char32_t cp : {U'\0', U'A', U'\x7F', U'\x80', U'\u07FF', U'\u0800', U'\uD7FF', U'\uE000', U'\uFFFF',
                      U'\U00010000', U'\U0010FFFF'}) {
    std::string out;
    utf8::Append(out, cp);
    char32_t back = 0;
    EXPECT_EQ(utf8::Decode(out, 0, back), out.size()) << static_cast<uint32_t>(cp);
    EXPECT_EQ(back, cp);
  }
}

}  // namespace zc::utf8
