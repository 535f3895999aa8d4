#include "common/http/texts.h"

#include <fmt/format.h>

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

// The member whose string value (or name) decodes to a NUL, by a scan of the JSON text: "" when
// none does. The scan follows strings and their escapes only; the text's syntax is the decoder's
// business, so a broken text gives what the scan found so far.
std::optional<std::string> MemberWithNul(std::string_view s) {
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
      if (nul) {
        // A NUL in a member's name is named by the name before it; in a value by its member.
        size_t j = i + 1;
        while (j < s.size() && (s[j] == ' ' || s[j] == '\t' || s[j] == '\n' || s[j] == '\r')) ++j;
        if (j < s.size() && s[j] == ':') return std::string("a member name");
        return last_key.empty() ? std::string("body") : last_key;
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

Error FindBadText(const Request& r) {
  if (auto err = CheckText("the path", r.path)) return err;
  for (const auto& p : r.Query().Pairs()) {
    if (auto err = CheckText("a query parameter's name", p.name)) return err;
    if (auto err = CheckText(fmt::format("query parameter {}", p.name), p.value)) return err;
  }
  if (r.body.empty() || !JSONBody(r)) return {};
  if (!utf8::Valid(r.body)) return NewError("body is not valid UTF-8");
  if (auto member = MemberWithNul(r.body)) return Errorf("{} holds a NUL character", *member);
  return {};
}

}  // namespace zc::http
