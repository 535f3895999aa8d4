// Hand-written list queries: the paged query over a "{SELECT_COLUMNS}" anchor, and the query
// builder that turns API sort keys and optional filters into SQL without putting any request
// text into it (sort keys go through an allow-list, filter values become parameters).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/util/paging.h"
#include "common/error.h"
#include "common/pg/runner.h"

namespace zc::dao {

inline constexpr std::string_view kSelectColumnsAnchor = "{SELECT_COLUMNS}";

// Every occurrence of from in s replaced by to.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// The page's text: query with the anchor replaced by "*", the ORDER BY tail, and LIMIT and
// OFFSET as the two parameters after `args_before` ones.
std::string PageSQL(std::string_view query, std::string_view tail, size_t args_before);

// Counts the rows of query (anchor replaced by "count(*)") into total; when there are any, reads
// the page (limit and offset of `page` appended to args) into dest. A count of 0 leaves dest
// untouched and runs no second statement.
template <class T>
Error PageQuery(const pg::Runner& r, std::string_view query, std::string_view tail, const util::ListPageParams& page,
                int64_t& total, std::vector<T>& dest, pg::Args args) {
  auto counted = r.Get<int64_t>(pg::Statement::Dynamic(ReplaceAll(query, kSelectColumnsAnchor, "count(*)")), args);
  if (!counted) return counted.error();
  total = *counted;
  if (total == 0) return Error();
  const size_t before = args.size();
  args.push_back(pg::ToArg(static_cast<int64_t>(page.Limit())));
  args.push_back(pg::ToArg(page.Offset()));
  return r.SelectInto(dest, pg::Statement::Dynamic(PageSQL(query, tail, before)), args);
}

class QueryBuilder {
 public:
  int64_t parameterIndex = 1;  // the number of the next placeholder
  pg::Args parameters;         // the arguments in placeholder order
  std::string sqlStr;          // the SQL text, holding filter anchors until they are replaced
  // Allow-list of sort keys: "name" -> "u.name ASC", "-name" -> "u.name DESC".
  std::map<std::string, std::string> fieldToColumnSortingMapping;

  // "" for no keys; else "\nORDER BY " and the mapped expressions joined by ",". A key outside
  // the allow-list fails with util::ErrUnknownField() ("unknown.field").
  Result<std::string> GenerateOrderBy(const std::vector<std::string>& sortKeys) const;

  // When present: value becomes the next parameter and every anchor in sqlStr becomes fragment
  // (which the caller wrote with "$" and the current parameterIndex); otherwise every anchor is
  // removed and nothing else changes.
  template <class V>
  void replaceFilterAnchor(std::string_view anchor, std::string_view fragment, const V& value, bool present) {
    if (present) {
      parameters.push_back(pg::ToArg(value));
      ++parameterIndex;
      sqlStr = ReplaceAll(sqlStr, anchor, fragment);
    } else {
      sqlStr = ReplaceAll(sqlStr, anchor, "");
    }
  }
};

}  // namespace zc::dao
