#include "cloud/handler/brevik/params.h"

#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "common/boostlib/json_parse.h"
#include "common/strconv/strconv.h"
#include "common/strings.h"

namespace zc::brevik {

namespace {

// Words split on single spaces: two spaces in a row make an empty word.
std::vector<std::string_view> Words(std::string_view s, size_t most) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < most) {
    size_t sp = s.find(' ');
    if (sp == std::string_view::npos) break;
    out.push_back(s.substr(0, sp));
    s = s.substr(sp + 1);
  }
  out.push_back(s);
  return out;
}

// The JSON string at the front of s ("..." with its escapes), decoded; none when s does not begin
// with a whole one.
std::optional<std::string> LeadingJSONString(std::string_view s) {
  if (s.empty() || s.front() != '"') return std::nullopt;
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
      continue;
    }
    if (s[i] != '"') continue;
    boost::system::error_code ec;
    auto v = boostjson::Parse(s.substr(0, i + 1), ec);
    if (ec || !v.is_string()) return std::nullopt;
    return std::string(v.as_string());
  }
  return std::nullopt;
}

std::string TrimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::optional<std::string> ParseUserNameFilter(std::string_view filter) {
  auto w = Words(filter, 3);
  if (w.size() < 3 || !EqualFold(w[0], "username") || !EqualFold(w[1], "eq") || w[2].empty()) return std::nullopt;
  if (auto quoted = LeadingJSONString(w[2])) return quoted;
  // A bare value: the third word alone.
  return TrimQuotes(Words(w[2], 2).front());
}

ListParamsResult ReadListParams(std::optional<std::string_view> filter, std::optional<std::string_view> startIndex,
                                std::optional<std::string_view> count, bool withFilter) {
  ListParamsResult out;
  auto refuse = [&](std::string detail, std::string type) {
    out.Refused = Refusal{.Status = 400, .Detail = std::move(detail), .ScimType = std::move(type)};
    return out;
  };
  if (withFilter && filter && !filter->empty()) {
    auto name = ParseUserNameFilter(*filter);
    if (!name) return refuse(fmt::format("bad filter format: {}", *filter), "invalidFilter");
    // No user has an empty userName: such a filter matches none, where an empty name means
    // "every user" to the store.
    out.Params.MatchesNone = name->empty();
    out.Params.FilterUserName = std::move(*name);
  }
  if (startIndex) {
    auto v = strconv::Atoi(*startIndex);
    if (!v) return refuse(fmt::format("bad start index: {}", *startIndex), "invalidSyntax");
    out.Params.StartIndex = *v > 0 ? *v : 1;
    out.Params.StartIndexGiven = true;
  }
  if (count) {
    auto v = strconv::Atoi(*count);
    if (!v) return refuse(fmt::format("bad count format: {}", *count), "invalidSyntax");
    out.Params.Count = std::clamp<int64_t>(*v, 0, kMaxListCount);
  }
  return out;
}

int64_t ParseUserID(std::string_view text) {
  auto v = strconv::Atoi(text);
  return v ? *v : 0;
}

Paging PageMembers(const ListParams& params, int64_t total, int64_t returned) {
  Paging p;
  if (params.StartIndexGiven) {
    p.StartIndex = params.StartIndex;
    p.ItemsPerPage = total >= params.StartIndex ? returned : 0;
  } else if (params.Count > 0 && params.Count < total) {
    p.StartIndex = 1;
    p.ItemsPerPage = returned;
  }
  return p;
}

}  // namespace zc::brevik
