/*
 * Checks and rewrites text: drops or refuses bad UTF-8, turns capitals into underscore names,
 * escapes LIKE wildcards, formats sizes and checks email addresses. The functions share no
 * changing state, only a case table and a pattern built once at first use. Loops that decode
 * characters treat a decoded length of 0 as one bad byte and step over it, so they cannot stall.
 */
#include "cloud/util/text.h"

#include <cstdio>
#include <cwctype>
#include <locale>

#include <re2/re2.h>

#include "cloud/errors/apperror.h"
#include "common/utf8.h"

namespace zc::util {
namespace {

// Unicode case tables of the C.UTF-8 locale; ASCII only when the locale is missing.
const std::ctype<wchar_t>* UnicodeCType() {
  static const std::ctype<wchar_t>* ct = []() -> const std::ctype<wchar_t>* {
    try {
      // The locale is static because it owns the facet: the returned pointer is valid only while a
      // locale holding that facet lives.
      static const std::locale loc("C.UTF-8");
      return &std::use_facet<std::ctype<wchar_t>>(loc);
    } catch (const std::exception&) {
      return nullptr;
    }
  }();
  return ct;
}

bool IsUpper(char32_t cp) {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z';
  const auto* ct = UnicodeCType();
  return ct && ct->is(std::ctype_base::upper, static_cast<wchar_t>(cp));
}

char32_t ToLower(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  const auto* ct = UnicodeCType();
  return ct ? static_cast<char32_t>(ct->tolower(static_cast<wchar_t>(cp))) : cp;
}

}  // namespace

std::string Itoa(int64_t v) { return std::to_string(v); }

zc::json::SqlNull<std::string> NullStringPtr(const std::string* s) {
  if (!s) return {};
  // Empty or blank text becomes null; other text is kept untrimmed, so " a " keeps its spaces.
  if (s->find_first_not_of(" \t\n\v\f\r") == std::string::npos) return {};
  return zc::json::SqlNull<std::string>(*s);
}

std::string CleanUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = utf8::Decode(s, i, cp);
    if (n == 0) {
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

bool ValidUTF8(std::string_view s) { return utf8::Valid(s); }

zc::Error CheckText(std::string_view what, std::string_view value, size_t maxBytes) {
  // The limit counts bytes, not characters: "é" takes two. Testing it first spares the scans below
  // on oversized input.
  if (value.size() > maxBytes) return zc::Errorf("{} is longer than {} bytes", what, maxBytes);
  if (value.find('\0') != std::string_view::npos) return zc::Errorf("{} holds a NUL byte", what);
  if (!ValidUTF8(value)) return zc::Errorf("{} is not valid UTF-8", what);
  return {};
}

// A capital is held back until the next character shows whether it continues a run of capitals or
// starts a word. In "HTTPServer", H, T, T and P are written as "http" while S waits; the "e" after
// it makes S a word start, giving "http_server". "UserID" gives "user_id", its last letter written
// after the loop.
std::string Underscore(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 2);
  bool pending = false;
  char32_t pendingLetter = 0;
  bool inCapitals = false;
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = utf8::Decode(s, i, cp);
    if (n == 0) {  // an invalid byte is written as U+FFFD, as a rune walk reads it
      cp = 0xFFFD;
      n = 1;
    }
    i += n;
    if (IsUpper(cp)) {
      if (pending) {
        if (!inCapitals && !out.empty()) out += '_';
        utf8::Append(out, pendingLetter);
        inCapitals = true;
      }
      pending = true;
      pendingLetter = ToLower(cp);
    } else {
      if (pending) {
        if (!out.empty()) out += '_';
        utf8::Append(out, pendingLetter);
        inCapitals = false;
      }
      utf8::Append(out, cp);
      pending = false;
    }
  }
  if (pending) {
    if (!inCapitals && !out.empty()) out += '_';
    utf8::Append(out, pendingLetter);
  }
  return out;
}

std::string EscapeLikePattern(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (char c : s) {
    // The backslash is escaped too, or one in the input would act on the character after it.
    // "50%_a" becomes "50\%\_a".
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

std::string FormatFileSize(int64_t size) {
  static constexpr const char* kUnits[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  double v = static_cast<double>(size);
  size_t unit = 0;
  // 2560 bytes become 2.5 and print as "2 kB", while 1572864 print as "1.50 MB". A negative size
  // never enters the loop and stays in bytes.
  while (v >= 1024 && unit + 1 < std::size(kUnits)) {
    v /= 1024;
    ++unit;
  }
  char buf[64];
  // printf rounds an exact half to the even neighbour.
  std::snprintf(buf, sizeof buf, unit <= 1 ? "%.0f %s" : "%.2f %s", v, kUnits[unit]);
  return buf;
}

zc::Error ValidateEmail(std::string_view email) {
  if (email.empty()) return apperror::NewValidationError("email.must.not.be.empty", "email can not not be empty");
  static const RE2 re(R"(^[a-zA-Z0-9_\.+-]+@[a-zA-Z0-9-]+\.[a-zA-Z0-9-.]+$)");
  if (!RE2::FullMatch(re2::StringPiece(email.data(), email.size()), re)) {
    return apperror::NewValidationError("invalid.email", "invalid email");
  }
  return {};
}

size_t Characters(std::string_view s) { return utf8::Characters(s); }

}  // namespace zc::util
