/*
 * Decodes, checks, measures, cuts and encodes UTF-8 text held in plain byte strings. Decode is the
 * strict base on which Valid and TrimSpace step from character to character. Characters and Prefix
 * only look at the top bits of each byte, so they accept malformed input without noticing it.
 */
#include "common/utf8.h"

namespace zc::utf8 {

// i must be below s.size(). A return of 0 means malformed input, and cp may then hold a partial
// value.
size_t Decode(std::string_view s, size_t i, char32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t len;
  // The smallest code point that needs this length. It refuses overlong forms: C0 80 decodes to 0,
  // which is below 0x80.
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool Valid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    const size_t n = Decode(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

size_t Characters(std::string_view s) {
  size_t n = 0;
  // Counts the bytes that are not continuation bytes (10xxxxxx), which in valid text is one per
  // character.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string_view Prefix(std::string_view s, size_t n) {
  size_t seen = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Cuts before the start of character n + 1, so no character is split: "héllo" with n = 2 gives
    // the three bytes of "hé".
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && seen++ == n) return s.substr(0, i);
  }
  return s;
}

namespace {

bool IsSpace(char32_t c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    char32_t cp = 0;
    const size_t n = Decode(s, start, cp);
    if (n == 0 || !IsSpace(cp)) break;
    start += n;
  }
  // kept follows the end of the last character that is not a space, so inner spaces survive and
  // trailing ones fall away. A malformed byte counts as content and is stepped over singly.
  size_t end = start, kept = start;
  while (end < s.size()) {
    char32_t cp = 0;
    const size_t n = Decode(s, end, cp);
    end += n == 0 ? 1 : n;
    if (n == 0 || !IsSpace(cp)) kept = end;
  }
  return s.substr(start, kept - start);
}

// Picks the shortest form and puts the high bits first: U+20AC becomes E2 82 AC.
void Append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace zc::utf8
