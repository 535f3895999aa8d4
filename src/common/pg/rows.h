// Results of statements and their reading into records, tuples and single values.
//
// A ResultSet holds the whole answer of one statement (in text form). Reading it:
// - into a record (a type with Columns<T>, see record.h): result columns are matched to the
//   record's entries by name, strictly;
// - into a std::tuple<A, B, ...>: the columns in order, as many as the tuple has;
// - into any other type: exactly one column.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/pg/record.h"
#include "common/pg/value.h"

struct pg_result;  // libpq's PGresult

namespace zc::pg {

class ResultSet {
 public:
  ResultSet() = default;
  explicit ResultSet(pg_result* res);

  int Rows() const;
  int Cols() const;
  std::string_view ColumnName(int col) const;
  Cell At(int row, int col) const;
  // The type (OID) of a result column, for readers that take values by their type.
  uint32_t ColumnType(int col) const;
  // Rows changed by an INSERT, UPDATE, DELETE (or read by a SELECT); 0 when the command has no
  // count.
  int64_t RowsAffected() const;
  // The command tag, such as "INSERT 0 1" or "ROLLBACK".
  std::string_view CommandTag() const;

 private:
  struct Free {
    void operator()(pg_result* r) const;
  };
  std::unique_ptr<pg_result, Free> res_;
};

namespace detail {

using Descend = void* (*)(void*);
using CDescend = const void* (*)(const void*);
inline constexpr int kMaxDepth = 4;

struct FieldEntry {
  std::string name;
  std::array<Descend, kMaxDepth> path{};
  std::array<CDescend, kMaxDepth> cpath{};
  int depth = 0;
  Error (*decode)(void*, const Cell&) = nullptr;
  void (*encode)(const void*, Arg&) = nullptr;
  unsigned flags = 0;
};

// Looks names up by their view, so that matching a result's columns copies none of them.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct Plan {
  std::string type_name;
  std::vector<FieldEntry> entries;
  std::unordered_map<std::string, int, NameHash, std::equal_to<>> by_name;  // first entry of each name
  std::vector<bool> first;  // whether entries[i] is the first entry of its name

  void Add(FieldEntry e);
  // Index of each result column's entry; "missing destination name ..." for a column with none.
  Result<std::vector<int>> Match(const ResultSet& rs) const;
  // Reads one row; out is the record, as void*.
  Error Scan(const ResultSet& rs, int row, std::span<const int> match, void* out) const;
  // The argument of one entry of a record (a NULL for a field under an absent nested record).
  Arg Encode(const FieldEntry& e, const void* rec) const;
};

// "Scan error on column index %d, name %q: %w".
Error ScanError(int col, std::string_view name, const Error& cause);
// "sql: expected %d destination arguments in Scan, not %d".
Error ColumnCountError(int got, int want);

template <class D>
struct DescKind {
  static constexpr int value = 0;
};
template <class T, class M>
struct DescKind<ColDesc<T, M>> {
  static constexpr int value = 1;
};
template <class T, class M>
struct DescKind<NestedDesc<T, M>> {
  static constexpr int value = 2;
  using Member = M;
};
template <class B>
struct DescKind<BaseDesc<B>> {
  static constexpr int value = 3;
  using BaseType = B;
};

template <class M>
struct NestedRecord {
  using type = M;
  static constexpr bool kShared = false;
};
template <class M>
struct NestedRecord<std::shared_ptr<M>> {
  using type = M;
  static constexpr bool kShared = true;
};

template <class T, size_t I>
Error DecodeAt(void* rec, const Cell& c) {
  constexpr auto f = FieldAt<I>(Columns<T>::fields);
  auto& m = static_cast<T*>(rec)->*(f.member);
  if constexpr ((f.flags & kNullAsZero) != 0) {
    if (c.null) {
      m = std::remove_cvref_t<decltype(m)>{};
      return Error();
    }
  }
  return DecodeCell(c, m);
}

template <class T, size_t I>
void EncodeAt(const void* rec, Arg& a) {
  constexpr auto f = FieldAt<I>(Columns<T>::fields);
  a = ToArg(static_cast<const T*>(rec)->*(f.member));
}

template <class T, size_t I>
void* DescendAt(void* rec) {
  constexpr auto f = FieldAt<I>(Columns<T>::fields);
  auto& m = static_cast<T*>(rec)->*(f.member);
  using M = std::remove_cvref_t<decltype(m)>;
  if constexpr (NestedRecord<M>::kShared) {
    if (!m) m = std::make_shared<typename NestedRecord<M>::type>();
    return m.get();
  } else {
    return &m;
  }
}

template <class T, size_t I>
const void* CDescendAt(const void* rec) {
  constexpr auto f = FieldAt<I>(Columns<T>::fields);
  const auto& m = static_cast<const T*>(rec)->*(f.member);
  using M = std::remove_cvref_t<decltype(m)>;
  if constexpr (NestedRecord<M>::kShared) {
    return m.get();
  } else {
    return &m;
  }
}

template <class T, class B>
void* DescendBase(void* rec) {
  return static_cast<B*>(static_cast<T*>(rec));
}

template <class T, class B>
const void* CDescendBase(const void* rec) {
  return static_cast<const B*>(static_cast<const T*>(rec));
}

struct PathSoFar {
  std::array<Descend, kMaxDepth> path{};
  std::array<CDescend, kMaxDepth> cpath{};
  int depth = 0;

  PathSoFar Then(Descend d, CDescend c) const {
    PathSoFar p = *this;
    if (p.depth >= kMaxDepth) std::abort();  // records nest at most kMaxDepth levels
    p.path[p.depth] = d;
    p.cpath[p.depth] = c;
    ++p.depth;
    return p;
  }
};

template <class T>
void AddEntries(Plan& plan, const std::string& prefix, const PathSoFar& path);

template <class T, size_t I>
void AddEntry(Plan& plan, const std::string& prefix, const PathSoFar& path) {
  using D = FieldType<I, decltype(Columns<T>::fields)>;
  constexpr auto f = FieldAt<I>(Columns<T>::fields);
  if constexpr (DescKind<D>::value == 1) {
    FieldEntry e;
    e.name = prefix + std::string(f.name);
    e.path = path.path;
    e.cpath = path.cpath;
    e.depth = path.depth;
    e.decode = &DecodeAt<T, I>;
    e.encode = &EncodeAt<T, I>;
    e.flags = f.flags;
    plan.Add(std::move(e));
  } else if constexpr (DescKind<D>::value == 2) {
    using R = typename NestedRecord<typename DescKind<D>::Member>::type;
    AddEntries<R>(plan, prefix + std::string(f.prefix), path.Then(&DescendAt<T, I>, &CDescendAt<T, I>));
  } else if constexpr (DescKind<D>::value == 3) {
    using B = typename DescKind<D>::BaseType;
    AddEntries<B>(plan, prefix, path.Then(&DescendBase<T, B>, &CDescendBase<T, B>));
  } else {
    static_assert(DescKind<D>::value != 0, "Columns<T>::fields holds only Col, Nested and Base entries");
  }
}

template <class T, size_t... I>
void AddAll(Plan& plan, const std::string& prefix, const PathSoFar& path, std::index_sequence<I...>) {
  (AddEntry<T, I>(plan, prefix, path), ...);
}

template <class T>
void AddEntries(Plan& plan, const std::string& prefix, const PathSoFar& path) {
  constexpr size_t n = FieldCount<decltype(Columns<T>::fields)>;
  AddAll<T>(plan, prefix, path, std::make_index_sequence<n>());
}

template <class T>
const Plan& PlanOf() {
  static const Plan plan = [] {
    Plan p;
    p.type_name = TypeName(typeid(T).name());
    AddEntries<T>(p, std::string(), PathSoFar{});
    return p;
  }();
  return plan;
}

template <class T>
struct IsTuple : std::false_type {};
template <class... A>
struct IsTuple<std::tuple<A...>> : std::true_type {};

template <class Tup, size_t... I>
Error ScanTuple(const ResultSet& rs, int row, Tup& out, std::index_sequence<I...>) {
  Error err;
  ((err ? void() : void(err = [&] {
     Error e = DecodeCell(rs.At(row, static_cast<int>(I)), std::get<I>(out));
     return e ? ScanError(static_cast<int>(I), rs.ColumnName(static_cast<int>(I)), e) : Error();
   }())),
   ...);
  return err;
}

}  // namespace detail

// Reads the rows of rs into T, one value per row, appending to out.
template <class T>
Error ScanAll(const ResultSet& rs, std::vector<T>& out) {
  const int rows = rs.Rows();
  out.reserve(out.size() + static_cast<size_t>(rows));
  if constexpr (Record<T>) {
    const auto& plan = detail::PlanOf<T>();
    auto match = plan.Match(rs);
    if (!match) return match.error();
    for (int r = 0; r < rows; ++r) {
      T v{};
      if (auto err = plan.Scan(rs, r, *match, &v); err) return err;
      out.push_back(std::move(v));
    }
  } else if constexpr (detail::IsTuple<T>::value) {
    constexpr int n = static_cast<int>(std::tuple_size_v<T>);
    if (rs.Cols() != n) return detail::ColumnCountError(rs.Cols(), n);
    for (int r = 0; r < rows; ++r) {
      T v{};
      if (auto err = detail::ScanTuple(rs, r, v, std::make_index_sequence<n>()); err) return err;
      out.push_back(std::move(v));
    }
  } else {
    if (rs.Cols() != 1) return detail::ColumnCountError(rs.Cols(), 1);
    for (int r = 0; r < rows; ++r) {
      T v{};
      if (auto err = DecodeCell(rs.At(r, 0), v); err) return detail::ScanError(0, rs.ColumnName(0), err);
      out.push_back(std::move(v));
    }
  }
  return Error();
}

// Reads the first row of rs into out; ErrNoRows() when there is none.
template <class T>
Error ScanFirst(const ResultSet& rs, T& out) {
  if (rs.Rows() == 0) return ErrNoRows();
  if constexpr (Record<T>) {
    const auto& plan = detail::PlanOf<T>();
    auto match = plan.Match(rs);
    if (!match) return match.error();
    return plan.Scan(rs, 0, *match, &out);
  } else if constexpr (detail::IsTuple<T>::value) {
    constexpr int n = static_cast<int>(std::tuple_size_v<T>);
    if (rs.Cols() != n) return detail::ColumnCountError(rs.Cols(), n);
    return detail::ScanTuple(rs, 0, out, std::make_index_sequence<n>());
  } else {
    if (rs.Cols() != 1) return detail::ColumnCountError(rs.Cols(), 1);
    auto err = DecodeCell(rs.At(0, 0), out);
    return err ? detail::ScanError(0, rs.ColumnName(0), err) : Error();
  }
}

// The arguments for the named columns of a record, in that order; an unknown column name fails.
template <Record T>
Result<Args> RecordArgs(const T& rec, std::span<const std::string_view> columns) {
  const auto& plan = detail::PlanOf<T>();
  Args out;
  out.reserve(columns.size());
  for (auto col : columns) {
    auto it = plan.by_name.find(std::string(col));
    if (it == plan.by_name.end()) {
      return Fail(NewError("pg: " + plan.type_name + " has no column \"" + std::string(col) + "\""));
    }
    out.push_back(plan.Encode(plan.entries[static_cast<size_t>(it->second)], &rec));
  }
  return out;
}

// The select list of a flat record's columns in declaration order, each written as
// qualifier."name" (or "name" without a qualifier): for tables whose rows carry columns that a
// record does not map, where "SELECT *" would fail the strict read.
template <Record T>
std::string ColumnList(std::string_view qualifier = {}) {
  const auto& plan = detail::PlanOf<T>();
  std::string out;
  for (const auto& e : plan.entries) {
    if (!out.empty()) out += ", ";
    if (!qualifier.empty()) {
      out += qualifier;
      out += '.';
    }
    out += '"';
    out += e.name;
    out += '"';
  }
  return out;
}

// Whether a record type declares the column.
template <Record T>
bool HasColumn(std::string_view column) {
  return detail::PlanOf<T>().by_name.contains(std::string(column));
}

}  // namespace zc::pg
