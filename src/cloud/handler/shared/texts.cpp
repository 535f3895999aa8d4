#include "cloud/handler/shared/texts.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

#include "cloud/util/text.h"

namespace zc::shared {

namespace {

constexpr size_t kNoLimit = static_cast<size_t>(-1);

bool JSONBody(const http::Request& r) {
  auto type = r.header.Get("Content-Type");
  return type.find("json") != std::string_view::npos;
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

Error FindBadText(const http::Request& r) {
  if (auto err = util::CheckText("the path", r.path, kNoLimit)) return err;
  for (const auto& p : r.Query().Pairs()) {
    if (auto err = util::CheckText("a query parameter's name", p.name, kNoLimit)) return err;
    if (auto err = util::CheckText(fmt::format("query parameter {}", p.name), p.value, kNoLimit)) return err;
  }
  if (r.body.empty() || !JSONBody(r)) return {};
  if (!util::ValidUTF8(r.body)) return NewError("body is not valid UTF-8");
  if (auto member = MemberWithNul(r.body)) return Errorf("{} holds a NUL character", *member);
  return {};
}

}  // namespace zc::shared
