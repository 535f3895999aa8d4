// The rows of a permission catalogue (name and client key) and what both catalogues build from
// them: the table of permissions with empty values, the set of names and the lookups.
#pragma once

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zc::model::permrows {

struct Row {
  std::string_view name;
  std::string_view client_key;  // empty: not shown to clients
};

inline const Row* Find(std::span<const Row> rows, std::string_view name) {
  auto it = std::ranges::find(rows, name, &Row::name);
  return it == rows.end() ? nullptr : &*it;
}

inline std::string_view ClientKey(std::span<const Row> rows, std::string_view name) {
  const Row* r = Find(rows, name);
  return r ? r->client_key : std::string_view();
}

// Perm is a record {Name, Value}; every row gets the empty value.
template <class Perm>
std::vector<Perm> Table(std::span<const Row> rows) {
  std::vector<Perm> table;
  table.reserve(rows.size());
  for (const auto& r : rows) table.push_back({std::string(r.name), std::string()});
  return table;
}

template <class Set, class Perm>
Set NameSet(const std::vector<Perm>& table) {
  Set set;
  for (const auto& row : table) set.insert(row.Name);
  return set;
}

}  // namespace zc::model::permrows
