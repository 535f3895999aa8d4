// Inserting records: the statement is declared once with the record's columns, and the values
// come from the record's column form (record.h), so a column and its field cannot drift apart.
//
//   const pg::Insert<model::Site> kInsertSite(
//       "site", {"domain_id", "name", "description", "contacts", "address", "create_time"}, {"id"});
//   kInsertSite.One(r, site);    // site.ID is read back
//   kInsertUsers.Many(r, users); // multi-row statements, ids read back in order
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/pg/runner.h"

namespace zc::pg {

// INSERT INTO table (columns) VALUES (rows of placeholders) [RETURNING returning].
std::string InsertSQL(std::string_view table, std::span<const std::string_view> columns, size_t rows,
                      std::span<const std::string_view> returning);

// The server takes at most this many parameters in one statement.
inline constexpr size_t kMaxParams = 65535;

template <Record T>
class Insert {
 public:
  // batch: the most rows Many puts into one statement (fewer when the parameters would not fit).
  Insert(std::string table, std::vector<std::string_view> columns, std::vector<std::string_view> returning = {},
         size_t batch = 1000)
      : table_(std::move(table)),
        columns_(std::move(columns)),
        returning_(std::move(returning)),
        batch_(std::max<size_t>(1, std::min(batch, kMaxParams / std::max<size_t>(1, columns_.size())))),
        stmt_(InsertSQL(table_, columns_, 1, returning_)) {
    for (auto c : columns_) CheckColumn(c);
    for (auto c : returning_) CheckColumn(c);
  }

  const Statement& Stmt() const { return stmt_; }

  // Inserts rec and reads the returned columns back into it.
  Error One(const Runner& r, T& rec) const {
    auto args = RecordArgs(rec, columns_);
    if (!args) return args.error();
    auto rs = r.Query(stmt_, *args);
    if (!rs) return rs.error();
    if (returning_.empty()) return Error();
    return ScanFirst(*rs, rec);
  }

  // Inserts recs in statements of at most `batch` rows and reads the returned columns back into
  // each record, in order. A whole batch runs a statement prepared once per connection; the rest
  // is sent unprepared.
  Error Many(const Runner& r, std::span<T> recs) const {
    for (size_t start = 0; start < recs.size(); start += batch_) {
      const size_t n = std::min(batch_, recs.size() - start);
      Args args;
      args.reserve(n * columns_.size());
      for (size_t i = start; i < start + n; ++i) {
        auto row = RecordArgs(recs[i], columns_);
        if (!row) return row.error();
        std::move(row->begin(), row->end(), std::back_inserter(args));
      }
      auto rs = n == batch_ ? r.Query(FullBatch(), args)
                            : r.Query(Statement::Dynamic(InsertSQL(table_, columns_, n, returning_)), args);
      if (!rs) return rs.error();
      if (returning_.empty()) continue;
      const auto& plan = detail::PlanOf<T>();
      auto match = plan.Match(*rs);
      if (!match) return match.error();
      if (static_cast<size_t>(rs->Rows()) != n) return NewError("pg: insert returned fewer rows than it was given");
      for (size_t i = 0; i < n; ++i) {
        if (auto err = plan.Scan(*rs, static_cast<int>(i), *match, &recs[start + i]); err) return err;
      }
    }
    return Error();
  }

 private:
  const Statement& FullBatch() const {
    std::call_once(full_once_, [&] { full_ = std::make_unique<Statement>(InsertSQL(table_, columns_, batch_, returning_)); });
    return *full_;
  }

  void CheckColumn(std::string_view c) const {
    if (!HasColumn<T>(c)) {
      std::fprintf(stderr, "pg: insert into %s names column \"%.*s\", which its record does not declare\n",
                   table_.c_str(), static_cast<int>(c.size()), c.data());
      std::abort();
    }
  }

  std::string table_;
  std::vector<std::string_view> columns_;
  std::vector<std::string_view> returning_;
  size_t batch_;
  Statement stmt_;
  mutable std::once_flag full_once_;
  mutable std::unique_ptr<Statement> full_;
};

}  // namespace zc::pg
