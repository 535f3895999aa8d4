/*
 * Turns C++ values into the text or bytes of a bound parameter and parses the text of a result
 * cell back into C++ values. ToArg in value.h handles null before it calls Encode, and DecodeCell
 * does so before Decode, so the scalar codecs here see present values. Encode returns nothing, so
 * a value that cannot be sent is reported through Arg::err. Decode returns its error and assigns
 * the destination only once the whole text has been accepted. The hstore codecs for maps and sets
 * share one parser and one formatter in detail.
 */
#include "common/pg/value.h"

#include <cxxabi.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "common/pg/array.h"

namespace zc::pg {

namespace {

// Go's strconv text for a failed decimal parse, which the array reader reports per element.
Error ParseIntError(std::string_view text, bool range) {
  return NewError(fmt::format("strconv.ParseInt: parsing \"{}\": {}", text, range ? "value out of range" : "invalid syntax"));
}

// Parses the whole text as a decimal of type I; out keeps its old value on any error. For int16_t,
// "+12" gives 12, "40000" is a range error, and "12a" is a syntax error because parsing stops
// before the end.
template <class I>
Error ParseDecimal(std::string_view text, I& out) {
  I v{};
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // from_chars does not accept a leading plus sign, so it is stepped over here; the error text
  // still quotes the input with it.
  if (first != last && *first == '+') ++first;
  auto [p, ec] = std::from_chars(first, last, v);
  if (ec == std::errc::result_out_of_range) return ParseIntError(text, true);
  if (ec != std::errc() || p != last || text.empty()) return ParseIntError(text, false);
  out = v;
  return Error();
}

template <class I>
void FormatDecimal(I v, Arg& out) {
  // The longest 64-bit values take 20 characters, such as -9223372036854775808, so to_chars cannot
  // run out of room and ec needs no check.
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.data.assign(buf, p);
}

// Returns 0 to 15 for a hex digit of either case, and -1 for any other character so that the
// caller can reject it.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Error NullIntoError(std::string_view what) { return NewError(fmt::format("cannot scan NULL into {}", what)); }

// Falls back to the mangled name when demangling fails, so an error message still names the type.
// The demangler allocates its result with malloc, hence the copy into a string followed by free.
std::string TypeName(const char* mangled) {
  int status = 0;
  char* name = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  if (status != 0 || name == nullptr) return mangled;
  std::string out(name);
  std::free(name);
  return out;
}

void Codec<int64_t>::Encode(const int64_t& v, Arg& out) { FormatDecimal(v, out); }
Error Codec<int64_t>::Decode(std::string_view text, int64_t& out) { return ParseDecimal(text, out); }
void Codec<int32_t>::Encode(const int32_t& v, Arg& out) { FormatDecimal(v, out); }
Error Codec<int32_t>::Decode(std::string_view text, int32_t& out) { return ParseDecimal(text, out); }
void Codec<int16_t>::Encode(const int16_t& v, Arg& out) { FormatDecimal(v, out); }
Error Codec<int16_t>::Decode(std::string_view text, int16_t& out) { return ParseDecimal(text, out); }

void Codec<uint64_t>::Encode(const uint64_t& v, Arg& out) {
  // The parameter is declared as bigint, which is signed: 9223372036854775807 is the last value
  // sent, and 9223372036854775808 sets err and leaves data empty.
  if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out.err = NewError(fmt::format("pg: {} is outside the bigint range", v));
    return;
  }
  FormatDecimal(v, out);
}
Error Codec<uint64_t>::Decode(std::string_view text, uint64_t& out) { return ParseDecimal(text, out); }

void Codec<bool>::Encode(const bool& v, Arg& out) { out.data = v ? "t" : "f"; }
Error Codec<bool>::Decode(std::string_view text, bool& out) {
  if (text == "t" || text == "true") {
    out = true;
  } else if (text == "f" || text == "false") {
    out = false;
  } else {
    return NewError(fmt::format("pg: invalid boolean text \"{}\"", text));
  }
  return Error();
}

void Codec<double>::Encode(const double& v, Arg& out) {
  if (std::isnan(v)) {
    out.data = "NaN";
  } else if (std::isinf(v)) {
    out.data = v > 0 ? "Infinity" : "-Infinity";
  } else {
    // to_chars without a precision writes the shortest text that reads back as the same double, 24
    // characters at most, so the buffer suffices.
    char buf[32];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.data.assign(buf, p);
  }
}
Error Codec<double>::Decode(std::string_view text, double& out) {
  if (text == "NaN") {
    out = std::numeric_limits<double>::quiet_NaN();
    return Error();
  }
  if (text == "Infinity") {
    out = std::numeric_limits<double>::infinity();
    return Error();
  }
  if (text == "-Infinity") {
    out = -std::numeric_limits<double>::infinity();
    return Error();
  }
  double v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Trailing characters are an error, and so is a number a double cannot represent, such as
  // "1e400", which a numeric column can hold.
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) {
    return NewError(fmt::format("pg: invalid number text \"{}\"", text));
  }
  out = v;
  return Error();
}

namespace {
// Shared by the string, string_view and JSON codecs. On a NUL byte data stays untouched and only
// err is set.
void EncodeText(std::string_view v, Arg& out) {
  if (v.find('\0') != std::string_view::npos) {
    out.err = NewError("pg: a text value holds a NUL byte, which PostgreSQL cannot store");
    return;
  }
  out.data.assign(v);
}
}  // namespace

void Codec<std::string>::Encode(const std::string& v, Arg& out) { EncodeText(v, out); }
Error Codec<std::string>::Decode(std::string_view text, std::string& out) {
  out.assign(text);
  return Error();
}
void Codec<std::string_view>::Encode(const std::string_view& v, Arg& out) { EncodeText(v, out); }

void Codec<std::vector<uint8_t>>::Encode(const std::vector<uint8_t>& v, Arg& out) {
  // The raw bytes go out unescaped, zero bytes included, so the argument has to be flagged as
  // binary.
  out.binary = true;
  out.data.assign(reinterpret_cast<const char*>(v.data()), v.size());
}
Error Codec<std::vector<uint8_t>>::Decode(std::string_view text, std::vector<uint8_t>& out) {
  // bytea_output is hex for every session of this layer: "\x" then two digits per byte.
  if (text.size() < 2 || text[0] != '\\' || text[1] != 'x' || text.size() % 2 != 0) {
    return NewError("pg: bytea value is not in hex form");
  }
  std::vector<uint8_t> bytes;
  bytes.reserve((text.size() - 2) / 2);
  for (size_t i = 2; i < text.size(); i += 2) {
    int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return NewError("pg: bytea value is not in hex form");
    // The first digit is the high half of the byte: "\x0aff" gives 10 and then 15 << 4 | 15, which
    // is 255.
    bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  out = std::move(bytes);
  return Error();
}

// The text is not checked for being valid JSON, only for NUL bytes; empty text is already turned
// into NULL by IsNull.
void Codec<zc::json::RawMessage>::Encode(const zc::json::RawMessage& v, Arg& out) { EncodeText(v.text, out); }
Error Codec<zc::json::RawMessage>::Decode(std::string_view text, zc::json::RawMessage& out) {
  out.text.assign(text);
  return Error();
}

// ---- arrays ----------------------------------------------------------------------------------

namespace detail {

void AppendArrayQuoted(std::string& out, std::string_view elem) { AppendArrayQuotedBytes(out, elem); }

// The comma matches the separator that the vector codec in value.h writes.
Result<std::vector<std::optional<std::string>>> ArrayElements(std::string_view text, std::string_view type_name) {
  return ScanLinearArray(text, ",", type_name);
}

Error ArrayElementError(size_t index, const Error& cause) {
  return Errorf("{}parsing array element index {}: {}", kArrayTag, index, cause);
}

// Used when an array holds a NULL but the codec of its element type has no SetNull; index counts
// from zero.
Error ArrayNullElementError(size_t index, std::string_view what) {
  return NewError(fmt::format("{}parsing array element index {}: cannot convert nil to {}", kArrayTag, index, what));
}

// ---- hstore ----------------------------------------------------------------------------------

namespace {

Error HstoreError(std::string_view text, size_t at) {
  return NewError(fmt::format("pg: unable to parse hstore at offset {} of \"{}\"", at, text));
}

// One token of the hstore text: a quoted text with backslash escapes, or a bare word.
bool ReadHstoreToken(std::string_view s, size_t& i, std::string& out, bool& quoted) {
  out.clear();
  quoted = false;
  if (i < s.size() && s[i] == '"') {
    quoted = true;
    for (++i; i < s.size(); ++i) {
      // The character after a backslash is taken literally, so an escaped quote does not end the
      // token.
      if (s[i] == '\\' && i + 1 < s.size()) {
        out.push_back(s[++i]);
      } else if (s[i] == '"') {
        ++i;
        return true;
      } else {
        out.push_back(s[i]);
      }
    }
    // The text ended before the closing quote; i now equals the text's length, which is the offset
    // the error reports.
    return false;
  }
  size_t start = i;
  while (i < s.size() && s[i] != '=' && s[i] != ',' && s[i] != ' ') ++i;
  out.assign(s.substr(start, i - start));
  // An empty bare word is an error, while the quoted empty text "" is a valid token.
  return !out.empty();
}

void SkipSpaces(std::string_view s, size_t& i) {
  while (i < s.size() && s[i] == ' ') ++i;
}

}  // namespace

// Reads key=>value pairs separated by commas, with optional spaces around each token. For example,
// "a"=>"1", b=>NULL gives a with the text 1 and b with nullopt. Empty or blank text gives an empty
// map, and a repeated key keeps its last value.
Result<HstoreMap> ParseHstore(std::string_view s) {
  HstoreMap m;
  size_t i = 0;
  std::string key, value;
  bool quoted = false;
  SkipSpaces(s, i);
  while (i < s.size()) {
    if (!ReadHstoreToken(s, i, key, quoted)) return Fail(HstoreError(s, i));
    SkipSpaces(s, i);
    if (s.substr(i, 2) != "=>") return Fail(HstoreError(s, i));
    i += 2;
    SkipSpaces(s, i);
    if (!ReadHstoreToken(s, i, value, quoted)) return Fail(HstoreError(s, i));
    // Only the bare word means null; "NULL" in quotes is an ordinary four-letter text. The flag
    // describes the value here, since the second token read has overwritten what the key left in
    // it.
    if (!quoted && value == "NULL") {
      m[key] = std::nullopt;
    } else {
      m[key] = value;
    }
    SkipSpaces(s, i);
    if (i < s.size()) {
      if (s[i] != ',') return Fail(HstoreError(s, i));
      ++i;
      SkipSpaces(s, i);
    }
  }
  return m;
}

namespace {
// Escapes quotes and backslashes, the inverse of what ReadHstoreToken undoes: a"b is written as
// "a\"b".
void AppendHstoreQuoted(std::string& out, std::string_view v) {
  out.push_back('"');
  for (char c : v) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}
}  // namespace

// Appends to out without clearing it. Keys come out in the map's sorted order, so equal maps give
// equal text.
void FormatHstore(const HstoreMap& m, std::string& out) {
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ", ";
    first = false;
    AppendHstoreQuoted(out, k);
    out += "=>";
    if (v) {
      AppendHstoreQuoted(out, *v);
    } else {
      out += "NULL";
    }
  }
}

}  // namespace detail

Error Codec<HstoreMap>::Decode(std::string_view text, HstoreMap& out) {
  auto m = detail::ParseHstore(text);
  if (!m) return m.error();
  out = std::move(*m);
  return Error();
}

void Codec<std::set<std::string>>::Encode(const std::set<std::string>& v, Arg& out) {
  HstoreMap m;
  // The value is a present but empty string, not nullopt, so the set {a, b} is written as "a"=>"",
  // "b"=>"" rather than with NULLs.
  for (const auto& k : v) m.emplace(k, std::string());
  detail::FormatHstore(m, out.data);
}

Error Codec<std::set<std::string>>::Decode(std::string_view text, std::set<std::string>& out) {
  auto m = detail::ParseHstore(text);
  if (!m) return m.error();
  std::set<std::string> keys;
  // The values are ignored, so a key whose value is NULL or non-empty still counts as a member.
  for (auto& [k, v] : *m) keys.insert(k);
  out = std::move(keys);
  return Error();
}

}  // namespace zc::pg
