#include "common/json/repair.h"

#include "common/utf8.h"

namespace zc::json {

namespace {

constexpr std::string_view kReplacementUTF8 = "\xEF\xBF\xBD";

int RepairHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the escape "\uXXXX" at s[i], or -1 when none is there.
int EscapedUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const int h = RepairHexDigit(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

bool HighSurrogate(int u) { return u >= 0xD800 && u <= 0xDBFF; }
bool LowSurrogate(int u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::optional<std::string> RepairedUTF8(std::string_view s) {
  std::string out;
  size_t replaced = 0;
  size_t copied = 0;  // s[copied, i) is still to be copied to out
  auto replace = [&](size_t i, size_t n, std::string_view with) {
    if (replaced++ == 0) out.reserve(s.size() + 16);
    out.append(s.substr(copied, i - copied)).append(with);
    copied = i + n;
  };
  bool in_string = false;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      char32_t cp;
      const size_t n = utf8::Decode(s, i, cp);
      if (n == 0) {
        replace(i, 1, kReplacementUTF8);
        ++i;
      } else {
        i += n;
      }
      continue;
    }
    if (c == '"') {
      in_string = !in_string;
      ++i;
      continue;
    }
    if (c != '\\' || !in_string) {
      ++i;
      continue;
    }
    const int unit = EscapedUnit(s, i);
    if (unit < 0) {
      // Another escape ("\"", "\\", "\n"...), or a malformed one the reader refuses; a byte of
      // a character after the backslash is looked at as any other.
      i += i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0x80 ? 2 : 1;
      continue;
    }
    if (HighSurrogate(unit) && LowSurrogate(EscapedUnit(s, i + 6))) {
      i += 12;
    } else if (HighSurrogate(unit) || LowSurrogate(unit)) {
      replace(i, 6, "\\ufffd");
      i += 6;
    } else {
      i += 6;
    }
  }
  if (replaced == 0) return std::nullopt;
  out.append(s.substr(copied));
  return out;
}

}  // namespace zc::json
