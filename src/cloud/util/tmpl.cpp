/*
 * Expands placeholders in a single pass over the text. ExecuteTemplate copies literal text, cuts
 * out each action between double braces, checks its form and passes a valid path to Lookup, whose
 * value FormatValue turns into text. A line counter runs along for error messages. Malformed
 * actions end the run with an error, whereas missing keys only leave a marker in the output.
 */
#include "cloud/util/tmpl.h"

#include <algorithm>

#include <fmt/format.h>

namespace zc::util {
namespace {

bool IsIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

zc::Error ParseError(int line, std::string_view what) {
  return zc::NewError(fmt::format("template: strTemplate:{}: {}", line, what));
}

// Looks up ".a.b" in data; false when a step is missing.
bool Lookup(const AnyMap& data, std::string_view path, const std::any*& out) {
  // Relies on the caller's check that path starts with a point and has a name after every point.
  // For ".a.b" the first round finds "a" and leaves ".b", the second finds "b" in the nested map.
  const AnyMap* m = &data;
  while (!path.empty()) {
    path.remove_prefix(1);  // the point
    size_t end = std::find(path.begin(), path.end(), '.') - path.begin();
    std::string key(path.substr(0, end));
    path.remove_prefix(end);
    if (!m) return false;
    auto it = m->find(key);
    if (it == m->end()) return false;
    out = &it->second;
    // The pointer form of any_cast gives null instead of throwing when the value is not a map.
    m = path.empty() ? nullptr : std::any_cast<AnyMap>(&it->second);
    if (!path.empty() && !m) return false;
  }
  return true;
}

}  // namespace

zc::Result<std::string> ExecuteTemplate(std::string_view text, const AnyMap& data) {
  std::string out;
  out.reserve(text.size());
  int line = 1;
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find("{{", i);
    std::string_view lit = text.substr(i, open == std::string_view::npos ? std::string_view::npos : open - i);
    out += lit;
    line += static_cast<int>(std::count(lit.begin(), lit.end(), '\n'));
    if (open == std::string_view::npos) break;
    size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) return zc::Fail(ParseError(line, "unclosed action"));
    std::string_view action = text.substr(open + 2, close - open - 2);
    // Kept before the action's own line breaks are counted, so errors name the line where the
    // action opens.
    int actionLine = line;
    line += static_cast<int>(std::count(action.begin(), action.end(), '\n'));
    i = close + 2;
    std::string_view body = Trim(action);
    if (body.size() >= 4 && body.substr(0, 2) == "/*" && body.substr(body.size() - 2) == "*/") continue;
    if (body.empty()) return zc::Fail(ParseError(actionLine, "missing value for command"));
    bool ok = body[0] == '.';
    for (size_t k = 0; ok && k < body.size(); ++k) {
      if (body[k] == '.') {
        // Rejects "..a" and ".a.", where a point has no name after it.
        ok = k + 1 < body.size() && IsIdentChar(body[k + 1]);
      } else {
        ok = IsIdentChar(body[k]);
      }
    }
    // Must come before the test of ok, because a lone point fails the loop above; it prints the
    // whole map.
    if (body == ".") {
      out += FormatValue(data);
      continue;
    }
    if (!ok) return zc::Fail(ParseError(actionLine, fmt::format("unsupported action \"{}\"", body)));
    const std::any* value = nullptr;
    if (!Lookup(data, body, value)) {
      out += "<no value>";
      continue;
    }
    out += FormatValue(*value);
  }
  return out;
}

}  // namespace zc::util
