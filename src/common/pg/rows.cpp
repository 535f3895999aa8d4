/*
 * Reads libpq results and maps their columns to record fields. A ResultSet owns its pg_result, so
 * the names, tags and cell data it hands out point into that result and must not outlive it. A
 * Plan is filled through Add; Match then pairs columns with entries once per result, and Scan
 * applies that pairing to a row. Encode goes the other way, from a field to an argument.
 */
#include "common/pg/rows.h"

#include <libpq-fe.h>

#include <charconv>

#include <fmt/format.h>

#include "common/pg/secrets.h"

namespace zc::pg {

ResultSet::ResultSet(pg_result* res) : res_(res) {}

void ResultSet::Free::operator()(pg_result* r) const { PQclear(r); }

int ResultSet::Rows() const { return res_ ? PQntuples(res_.get()) : 0; }
int ResultSet::Cols() const { return res_ ? PQnfields(res_.get()) : 0; }

std::string_view ResultSet::ColumnName(int col) const {
  const char* name = res_ ? PQfname(res_.get(), col) : nullptr;
  return name ? std::string_view(name) : std::string_view();
}

Cell ResultSet::At(int row, int col) const {
  Cell c;
  // libpq returns an empty string for a NULL too, so only this test tells NULL from empty text.
  if (PQgetisnull(res_.get(), row, col)) return c;
  c.null = false;
  c.data = PQgetvalue(res_.get(), row, col);
  c.len = PQgetlength(res_.get(), row, col);
  return c;
}

int64_t ResultSet::RowsAffected() const {
  if (!res_) return 0;
  const char* n = PQcmdTuples(res_.get());
  int64_t v = 0;
  if (n && *n) std::from_chars(n, n + std::char_traits<char>::length(n), v);
  return v;
}

std::string_view ResultSet::CommandTag() const {
  const char* tag = res_ ? PQcmdStatus(res_.get()) : nullptr;
  return tag ? std::string_view(tag) : std::string_view();
}

namespace detail {

void Plan::Add(FieldEntry e) {
  // A repeated name keeps its earlier index: adding id, name, id gives first = {true, true, false}
  // and maps id to 0. This must run before the push_back, which changes the size used as index and
  // moves the name away.
  first.push_back(by_name.emplace(e.name, static_cast<int>(entries.size())).second);
  entries.push_back(std::move(e));
}

Result<std::vector<int>> Plan::Match(const ResultSet& rs) const {
  const int cols = rs.Cols();
  std::vector<int> match(static_cast<size_t>(cols));
  for (int c = 0; c < cols; ++c) {
    auto name = rs.ColumnName(c);
    // Statements that list the record's columns (or SELECT * of its table) give them in the
    // record's order: the entry at the column's place is the one, unless another of its name
    // comes first.
    const auto at = static_cast<size_t>(c);
    if (at < entries.size() && first[at] && entries[at].name == name) {
      match[at] = c;
      continue;
    }
    auto it = by_name.find(name);
    if (it == by_name.end()) {
      return Fail(NewError(fmt::format("missing destination name {} in {}", name, type_name)));
    }
    match[static_cast<size_t>(c)] = it->second;
  }
  return match;
}

Error Plan::Scan(const ResultSet& rs, int row, std::span<const int> match, void* out) const {
  for (size_t c = 0; c < match.size(); ++c) {
    const FieldEntry& e = entries[static_cast<size_t>(match[c])];
    void* p = out;
    // Walks from the outer record to the one that holds the field; "user_node.id" takes one step.
    // A step through an empty shared_ptr creates its record, even when the cell is NULL.
    for (int k = 0; k < e.depth; ++k) p = e.path[static_cast<size_t>(k)](p);
    if (auto err = e.decode(p, rs.At(row, static_cast<int>(c))); err) {
      return ScanError(static_cast<int>(c), rs.ColumnName(static_cast<int>(c)), err);
    }
  }
  return Error();
}

Arg Plan::Encode(const FieldEntry& e, const void* rec) const {
  const void* p = rec;
  for (int k = 0; k < e.depth && p; ++k) p = e.cpath[static_cast<size_t>(k)](p);
  Arg a;
  if (!p) return a;  // an absent nested record: NULL
  e.encode(p, a);
  // The failure travels inside the Arg, so whoever consumes the arguments has to look at err, as
  // AppendCopyRow does.
  if ((e.flags & kSealed) && !a.null && !a.err) a.err = CheckSealed(e.name, a.data);
  return a;
}

Error ScanError(int col, std::string_view name, const Error& cause) {
  return Errorf("Scan error on column index {}, name \"{}\": {}", col, name, cause);
}

Error ColumnCountError(int got, int want) {
  return NewError(fmt::format("sql: expected {} destination arguments in Scan, not {}", got, want));
}

}  // namespace detail

uint32_t ResultSet::ColumnType(int col) const { return res_ ? static_cast<uint32_t>(PQftype(res_.get(), col)) : 0; }

}  // namespace zc::pg
