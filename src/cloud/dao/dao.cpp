/*
 * Builds the text of list queries: it fills column and filter anchors, numbers the paging
 * placeholders and maps sort keys to SQL expressions.
 */
#include "cloud/dao/dao.h"

#include <fmt/format.h>

#include "cloud/util/errors.h"

namespace zc::dao {

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  // An empty from would match at pos without ever moving pos on, so the loop would not end.
  if (from.empty()) return std::string(s);
  size_t pos = 0;
  for (;;) {
    size_t at = s.find(from, pos);
    if (at == std::string_view::npos) break;
    out.append(s.substr(pos, at - pos));
    out.append(to);
    pos = at + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

std::string PageSQL(std::string_view query, std::string_view tail, size_t args_before) {
  // With args_before 2 this ends in LIMIT $3 and OFFSET $4, so limit must be appended to the
  // arguments before offset.
  return fmt::format("{} {} \nLIMIT ${} \nOFFSET ${}", ReplaceAll(query, kSelectColumnsAnchor, "*"), tail,
                     args_before + 1, args_before + 2);
}

Result<std::string> QueryBuilder::GenerateOrderBy(const std::vector<std::string>& sortKeys) const {
  if (sortKeys.empty()) return std::string();
  std::string out = "\nORDER BY ";
  for (size_t i = 0; i < sortKeys.size(); ++i) {
    auto it = fieldToColumnSortingMapping.find(sortKeys[i]);
    // One unknown key fails the whole call; the clauses gathered so far are dropped.
    if (it == fieldToColumnSortingMapping.end()) return Fail(util::ErrUnknownField());
    if (i) out += ',';
    out += it->second;
  }
  return out;
}

}  // namespace zc::dao
