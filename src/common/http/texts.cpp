#include "common/http/texts.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/utf8.h"

namespace zc::http {

namespace {

// A media type names JSON in any letter case ("Application/JSON", "application/problem+json").
bool JSONBody(const Request& r) {
  auto type = r.header.Get("Content-Type");
  for (size_t i = 0; i + 4 <= type.size(); ++i) {
    if (EqualFold(type.substr(i, 4), "json")) return true;
  }
  return false;
}

// The most digits a stored document's number keeps before and after the point (PostgreSQL's
// numeric type, in which jsonb holds numbers).
constexpr int64_t kStoredDigitsBefore = 131072;
constexpr int64_t kStoredDigitsAfter = 16383;
// The exponent it reads, also of a zero, is below this in size.
constexpr int64_t kStoredExponent = 1073741823;

// What the number whose text starts at `at` has more of than a stored document keeps ("" when
// it fits); *end is set where its text ends.
std::string_view NumberBeyondTheStore(std::string_view s, size_t at, size_t* end) {
  size_t i = at;
  if (i < s.size() && s[i] == '-') ++i;
  int64_t before = 0, after = 0, leading_zeros = 0;
  bool significant = false;
  auto digit = [&](size_t j) { return j < s.size() && s[j] >= '0' && s[j] <= '9'; };
  auto count = [&](int64_t& n) {
    for (; digit(i); ++i) {
      ++n;
      if (!significant && s[i] == '0') ++leading_zeros;
      else significant = true;
    }
  };
  count(before);
  if (i < s.size() && s[i] == '.') {
    ++i;
    count(after);
  }
  int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    // Past the bound the exponent is held there, not overflowed.
    for (; digit(i); ++i) exponent = std::min<int64_t>(exponent * 10 + (s[i] - '0'), kStoredExponent);
    if (negative) exponent = -exponent;
  }
  *end = i;
  if (after - exponent > kStoredDigitsAfter) return "16383 digits after the point";
  if (exponent >= kStoredExponent) return "an exponent of more than 1073741822";
  // Zero has no digits before the point, however it is written.
  if (significant && before - leading_zeros + exponent > kStoredDigitsBefore) return "131072 digits before the point";
  return {};
}

// The first string value (or name) that decodes to a NUL or, with numbers, the first number that
// a stored document cannot hold, by a scan of the JSON text, named by the member it belongs to
// ("body" outside any member; "a member name" for a name): none when there is none. The scan
// follows strings with their escapes, and numbers; the text's syntax is the decoder's business,
// so a broken text gives what the scan found so far.
struct Found {
  std::string member;
  std::string_view number;  // what the number exceeds; empty for a NUL
};
std::optional<Found> FirstUnstorable(std::string_view s, bool numbers) {
  std::string last_key;  // the last string that a ':' followed
  std::string current;   // the current string's raw text, kept while it may be a key
  bool in_string = false;
  bool nul = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (!in_string) {
      if (c == '"') {
        in_string = true;
        nul = false;
        current.clear();
      } else if (c == ':') {
        last_key = current;
      } else if (numbers && (c == '-' || (c >= '0' && c <= '9'))) {
        size_t end = i;
        if (auto beyond = NumberBeyondTheStore(s, i, &end); !beyond.empty()) {
          return Found{last_key.empty() ? std::string("body") : last_key, beyond};
        }
        i = std::max(end, i + 1) - 1;
      }
      continue;
    }
    if (c == '\\') {
      if (i + 5 < s.size() && s[i + 1] == 'u' && s.substr(i + 2, 4) == "0000") nul = true;
      if (current.size() < 256) current.append(s.substr(i, 2));
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      if (nul && !numbers) {
        // A NUL in a member's name is named by the name before it; in a value by its member.
        size_t j = i + 1;
        while (j < s.size() && (s[j] == ' ' || s[j] == '\t' || s[j] == '\n' || s[j] == '\r')) ++j;
        if (j < s.size() && s[j] == ':') return Found{"a member name", {}};
        return Found{last_key.empty() ? std::string("body") : last_key, {}};
      }
      continue;
    }
    if (current.size() < 256) current.push_back(c);
  }
  return std::nullopt;
}

}  // namespace

Error CheckText(std::string_view what, std::string_view value) {
  if (value.find('\0') != std::string_view::npos) return Errorf("{} holds a NUL byte", what);
  if (!utf8::Valid(value)) return Errorf("{} is not valid UTF-8", what);
  return {};
}

bool HeaderValueSafe(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
}

Error CheckHeaderText(std::string_view what, std::string_view value) {
  if (auto err = CheckText(what, value)) return err;
  if (!HeaderValueSafe(value)) return Errorf("{} holds a control character", what);
  return {};
}

Error FindBadText(const Request& r) {
  if (auto err = CheckText("the path", r.path)) return err;
  for (const auto& p : r.Query().Pairs()) {
    if (auto err = CheckText("a query parameter's name", p.name)) return err;
    if (auto err = CheckText(fmt::format("query parameter {}", p.name), p.value)) return err;
  }
  if (r.body.empty() || !JSONBody(r)) return {};
  return FindBadTextInJSON(r.body);
}

Error FindBadTextInJSON(std::string_view json) {
  if (!utf8::Valid(json)) return NewError("body is not valid UTF-8");
  if (auto found = FirstUnstorable(json, false)) return Errorf("{} holds a NUL character", found->member);
  return {};
}

Error FindNumberBeyondTheStore(const Request& r) {
  if (r.body.empty() || !JSONBody(r)) return {};
  if (auto found = FirstUnstorable(r.body, true)) {
    return Errorf("{} holds a number with more than {}", found->member, found->number);
  }
  return {};
}

}  // namespace zc::http
