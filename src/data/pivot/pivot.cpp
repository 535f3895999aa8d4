#include "data/pivot/pivot.h"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "common/json/record.h"

namespace zc::data::pivot {
namespace {

// A column text names a path of nested members, one level per dot: no deeper than a JSON
// document may nest, since the nesting is undone member by member, level by level.
constexpr size_t kMaxColumnLevels = static_cast<size_t>(zc::json::kMaxDepth);

std::string Underscored(std::string s) {
  std::replace(s.begin(), s.end(), '.', '_');
  return s;
}

}  // namespace

Result<std::vector<loose::Object>> ConvertJSONData(const std::vector<loose::Object>& rows,
                                                   std::vector<std::string> row_keys, std::string column_key,
                                                   std::string value_field) {
  if (row_keys.empty() || column_key.empty() || value_field.empty()) {
    return Fail(NewError("no keys for pivot transformation"));
  }
  for (auto& k : row_keys) k = Underscored(std::move(k));
  column_key = Underscored(std::move(column_key));
  value_field = Underscored(std::move(value_field));

  // Groups are keyed by their row-key texts, each written with its length first, so that the
  // tuples (a_b, c) and (a, b_c) stay apart.
  std::unordered_map<std::string, size_t> index;
  std::vector<loose::Object> out;
  std::vector<std::vector<std::string>> sort_keys;
  std::string group;
  for (const auto& row : rows) {
    group.clear();
    for (const auto& key : row_keys) {
      // A key the row holds with no value (NULL in the store) is a group of its own.
      if (auto held = row.Members().find(key); held != row.Members().end() && held->second.IsNull()) {
        group += "-:";
        continue;
      }
      auto text = row.MustGetFieldAsString(key);
      if (!text) return Fail(Errorf("failed casting row key '{}' to string: {}", key, text.error()));
      group += fmt::format("{}:", text->size());
      group += *text;
    }
    auto [it, fresh] = index.try_emplace(group, out.size());
    if (fresh) {
      loose::Object o;
      for (const auto& key : row_keys) o.Put(key, row.GetField(key));
      out.push_back(std::move(o));
    }
    auto column = row.MustGetFieldAsString(column_key);
    if (!column) return Fail(Errorf("pivot column contains non-string value: {}", column.error()));
    if (static_cast<size_t>(std::count(column->begin(), column->end(), '.')) >= kMaxColumnLevels) {
      return Fail(NewError(fmt::format("pivot column value nested too deep: more than {} levels", kMaxColumnLevels)));
    }
    out[it->second].PutField(*column, row.GetField(value_field));
  }
  // Sorted by the row-key values as text (empty where a value has no text form), byte-wise.
  sort_keys.reserve(out.size());
  for (const auto& o : out) {
    std::vector<std::string> texts;
    for (const auto& key : row_keys) texts.push_back(o.GetFieldAsString(key));
    sort_keys.push_back(std::move(texts));
  }
  std::vector<size_t> order(out.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return sort_keys[a] < sort_keys[b]; });
  std::vector<loose::Object> sorted;
  sorted.reserve(out.size());
  for (size_t i : order) sorted.push_back(std::move(out[i]));
  return sorted;
}

}  // namespace zc::data::pivot
