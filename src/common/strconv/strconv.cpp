/*
 * Parses integers, booleans, floats and durations in the manner of Go's strconv and time packages,
 * and quotes strings. ParseUint and ParseInt share ParseUintBase0, which picks the base from the
 * prefix; it also takes the public function's name and the whole input, so that error texts show
 * what the caller passed. Atoi reads decimal digits in a loop of its own, and ParseFloat checks
 * the syntax itself before strtof or strtod computes the value. Input must parse as a whole:
 * trailing characters are an error.
 */
#include "common/strconv/strconv.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace zc::strconv {
namespace {

Error SyntaxError(std::string_view fn, std::string_view s) {
  return NewError(fmt::format("strconv.{}: parsing \"{}\": invalid syntax", fn, s));
}

Error RangeError(std::string_view fn, std::string_view s) {
  return NewError(fmt::format("strconv.{}: parsing \"{}\": value out of range", fn, s));
}

// Sets bit 0x20, so 'X' becomes 'x' and digits stay as they are. Other characters may change, but
// none that is not a letter turns into one, so comparing the result with letters is sound.
char Lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Go's underscoreOK: "_" only between digits, or between a base prefix and a digit.
bool UnderscoreOK(std::string_view s) {
  // The kind of the last character: '^' at the start, '0' for a digit or base prefix, '_' for an
  // underscore, '!' for anything else. "0x_1f" passes because the prefix counts as a digit; "1__2"
  // and "12_" fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Unsigned parse in base 0; fn and whole name the function and input for error texts.
Result<uint64_t> ParseUintBase0(std::string_view s, int bit_size, std::string_view fn, std::string_view whole) {
  if (s.empty()) return Fail(SyntaxError(fn, whole));
  std::string_view s0 = s;
  int base = 10;
  // A leading 0 with no base letter means octal: "017" gives 15 and "08" is a syntax error. "0"
  // alone leaves no digits to read and gives 0. A bare "0x" also lands in octal, where the 'x' is
  // refused.
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // Shifting a 64-bit value by 64 is undefined, so the full width takes its limit directly; 8 bits
  // give 255.
  const uint64_t max_val = bit_size >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bit_size) - 1;
  uint64_t n = 0;
  bool underscores = false;
  bool overflow = false;
  for (char c : s) {
    int d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = Lower(c) - 'a' + 10;
    } else {
      return Fail(SyntaxError(fn, whole));
    }
    if (d >= base) return Fail(SyntaxError(fn, whole));
    // The remaining characters are still checked after an overflow, so a bad one makes it a syntax
    // error and not a range error.
    if (overflow) continue;
    // Tests n * base + d > max_val without a product that could wrap. With a limit of 255 in base
    // 10 and n at 25, d = 5 passes (250 / 10 is 25) and d = 6 overflows (249 / 10 is 24).
    if (n > (max_val - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      overflow = true;
      continue;
    }
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  // s0 still has the base prefix, which UnderscoreOK must see to allow "0x_1".
  if (underscores && !UnderscoreOK(s0)) return Fail(SyntaxError(fn, whole));
  if (overflow) return Fail(RangeError(fn, whole));
  return n;
}

}  // namespace

// Takes no sign: "+5" is a syntax error here.
Result<uint64_t> ParseUint(std::string_view s, int bit_size) {
  return ParseUintBase0(s, bit_size, "ParseUint", s);
}

Result<int64_t> ParseInt(std::string_view s, int bit_size) {
  if (s.empty()) return Fail(SyntaxError("ParseInt", s));
  std::string_view body = s;
  bool neg = false;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  // The magnitude is read at 64 bits whatever bit_size is; the signed limits are applied below. A
  // second sign, as in "+-5", is refused there as a non-digit.
  auto un = ParseUintBase0(body, 64, "ParseInt", s);
  if (!un) {
    // A 64-bit overflow of the magnitude is a range error of the signed value.
    if (un.error().Message().ends_with("value out of range")) return Fail(RangeError("ParseInt", s));
    return Fail(un.error());
  }
  // For 8 bits the cutoff is 128: 127 is the highest positive value, while a magnitude of 128 is
  // still allowed as -128. bit_size must be 1 to 64 for the shift to be defined.
  const uint64_t cutoff = uint64_t{1} << (bit_size - 1);
  if (!neg && *un >= cutoff) return Fail(RangeError("ParseInt", s));
  if (neg && *un > cutoff) return Fail(RangeError("ParseInt", s));
  // Negated while unsigned: for the lowest 64-bit value, negating after the cast would overflow.
  return neg ? static_cast<int64_t>(0 - *un) : static_cast<int64_t>(*un);
}

Result<int64_t> Atoi(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return Fail(SyntaxError("Atoi", s));
  uint64_t n = 0;
  for (char c : body) {
    if (c < '0' || c > '9') return Fail(SyntaxError("Atoi", s));
    // Keeps n * 10 + 9 within 64 bits. Values from 2^63 up can pass here and are caught by the
    // cutoff below.
    if (n > (std::numeric_limits<uint64_t>::max() - 9) / 10) return Fail(RangeError("Atoi", s));
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  const uint64_t cutoff = uint64_t{1} << 63;
  if ((!neg && n >= cutoff) || (neg && n > cutoff)) return Fail(RangeError("Atoi", s));
  return neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return Fail(SyntaxError("ParseBool", s));
}

Result<double> ParseFloat(std::string_view s, int bit_size) {
  const std::string_view fn = "ParseFloat";
  if (s.empty()) return Fail(SyntaxError(fn, s));
  // Special values, in any letter case.
  std::string_view body = s;
  bool neg = false;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  // Folds only a, so b must be given in lower case.
  auto iequals = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
    }
    return true;
  };
  if (iequals(body, "inf") || iequals(body, "infinity")) {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // The sizes differ when a sign was removed, so "+nan" is not taken here and fails in the loop
  // below at its 'n'.
  if (iequals(body, "nan") && body.size() == s.size()) return std::numeric_limits<double>::quiet_NaN();
  // The rest of the syntax: digits, one ".", an exponent, a hex prefix with a "p" exponent, and
  // "_" separators as Go allows them.
  bool hex = body.size() >= 2 && body[0] == '0' && Lower(body[1]) == 'x';
  std::string clean;
  clean.reserve(s.size());
  if (neg) clean.push_back('-');
  bool underscores = false;
  bool digits = false, dot = false, exp = false;
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    // The prefix's 0 is copied without counting as a digit, so "0xp1" fails for having none.
    if (hex && i < 2) {
      clean.push_back(c);
      continue;
    }
    if (c == '_') {
      underscores = true;
      continue;
    }
    // A hex float's exponent is decimal, so a to f stop being digits after the 'p': "0x1p4" is 16.
    bool is_digit = (c >= '0' && c <= '9') || (hex && !exp && Lower(c) >= 'a' && Lower(c) <= 'f');
    if (is_digit) {
      digits = true;
    } else if (c == '.' && !dot && !exp) {
      dot = true;
    } else if (!exp && digits && ((!hex && Lower(c) == 'e') || (hex && Lower(c) == 'p'))) {
      // A sign is taken only here, right after the exponent letter. "1e" and "1e+" fail for having
      // nothing after it.
      exp = true;
      clean.push_back(c);
      if (i + 1 < body.size() && (body[i + 1] == '+' || body[i + 1] == '-')) clean.push_back(body[++i]);
      if (i + 1 >= body.size()) return Fail(SyntaxError(fn, s));
      continue;
    } else {
      return Fail(SyntaxError(fn, s));
    }
    clean.push_back(c);
  }
  // Hex needs its exponent: "0x1.8" fails, "0x1.8p1" gives 3.
  if (!digits || (hex && !exp)) return Fail(SyntaxError(fn, s));
  // Underscores need the hex prefix: "1_000" fails, "0x_1p4" gives 16.
  if (underscores && (!hex || !UnderscoreOK(s))) return Fail(SyntaxError(fn, s));
  errno = 0;
  char* end = nullptr;
  double v = 0;
  if (bit_size == 32) {
    // strtof rounds once, straight to float; going through double could round twice. Widening the
    // result is exact.
    float f = std::strtof(clean.c_str(), &end);
    v = f;
  } else {
    v = std::strtod(clean.c_str(), &end);
  }
  if (end != clean.c_str() + clean.size()) return Fail(SyntaxError(fn, s));
  // ERANGE may also report a value too small to hold, which is no error here: "1e-999" gives 0,
  // "1e999" fails.
  if (errno == ERANGE && std::isinf(v)) return Fail(RangeError(fn, s));
  return v;
}

// Adds up pairs of number and unit: "1h30m" is 3600 s + 1800 s = 5400 s. One sign in front covers
// the whole sum, so "-1m30s" is -90 s; a sign further on becomes part of a unit and fails.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  auto invalid = [&] { return Fail(NewError(fmt::format("time: invalid duration \"{}\"", s))); };
  std::string_view rest = s;
  bool neg = false;
  if (!rest.empty() && (rest[0] == '-' || rest[0] == '+')) {
    neg = rest[0] == '-';
    rest.remove_prefix(1);
  }
  // Zero, with or without a sign, is the one number that needs no unit.
  if (rest == "0") return std::chrono::nanoseconds(0);
  if (rest.empty()) return invalid();
  // Sum in long double nanoseconds, then check the 64-bit range.
  long double total = 0;
  while (!rest.empty()) {
    if (!(rest[0] == '.' || (rest[0] >= '0' && rest[0] <= '9'))) return invalid();
    size_t i = 0;
    uint64_t whole = 0;
    bool pre = false, post = false, overflow = false;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') {
      // whole may wrap while the rest of the digits are read; it is unsigned, so that is defined,
      // and the value is dropped after the loop.
      if (whole > (std::numeric_limits<int64_t>::max() - 9) / 10) overflow = true;
      whole = whole * 10 + static_cast<uint64_t>(rest[i] - '0');
      ++i;
      pre = true;
    }
    if (overflow) return invalid();
    long double frac = 0, scale = 1;
    if (i < rest.size() && rest[i] == '.') {
      ++i;
      while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') {
        scale /= 10;
        // For "1.25", 2 * 0.1 + 5 * 0.01 gives 0.25.
        frac += static_cast<long double>(rest[i] - '0') * scale;
        ++i;
        post = true;
      }
    }
    // A lone "." has no digit on either side; ".5s" and "1.s" each have one and pass.
    if (!pre && !post) return invalid();
    // The unit runs up to the next digit or dot, where the next pair begins.
    size_t u = i;
    while (u < rest.size() && rest[u] != '.' && !(rest[u] >= '0' && rest[u] <= '9')) ++u;
    std::string_view unit = rest.substr(i, u - i);
    if (unit.empty()) return Fail(NewError(fmt::format("time: missing unit in duration \"{}\"", s)));
    long double mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1e3L;
    else if (unit == "ms") mult = 1e6L;
    else if (unit == "s") mult = 1e9L;
    else if (unit == "m") mult = 60e9L;
    else if (unit == "h") mult = 3600e9L;
    else return Fail(NewError(fmt::format("time: unknown unit \"{}\" in duration \"{}\"", unit, s)));
    total += (static_cast<long double>(whole) + frac) * mult;
    rest.remove_prefix(u);
  }
  if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return invalid();
  // The cast drops fractions of a nanosecond: "1.5ns" becomes 1.
  auto ns = static_cast<int64_t>(total);
  return std::chrono::nanoseconds(neg ? -ns : ns);
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  // As unsigned char, bytes from 0x80 up are not below 0x20, so UTF-8 text passes through
  // unchanged. Control bytes without a short escape become two hex digits: byte 1 is written \x01.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
        else out.push_back(static_cast<char>(c));
    }
  }
  out += '"';
  return out;
}

}  // namespace zc::strconv
