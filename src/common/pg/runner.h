// Running statements: the Executor interface (served by the pool and by a transaction) and the
// Runner that store operations use.
//
//   const pg::Statement kGetSite("SELECT * FROM site WHERE id = $1 AND history_time IS NULL");
//   const pg::Statement kListSites("SELECT * FROM site WHERE domain_id = ANY($1)");
//
//   Result<model::Site> GetSite(pg::Runner& r, int64_t id) { return r.Get<model::Site>(kGetSite, id); }
//   r.Select<model::Site>(kListSites, pg::In(domain_ids));   // empty list: ErrEmptyList, nothing sent
//   r.Exec(kRename, name, id);                                // rows affected
//   r.Get<std::tuple<int64_t, std::string>>(kStmt, ...);      // one row's values, in order
//
// Get fails with ErrNoRows() when no row comes back (and reads the first row when several do);
// Select gives an empty list for no rows.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/pg/errors.h"
#include "common/pg/rows.h"
#include "common/pg/statement.h"
#include "common/pg/value.h"

namespace zc::pg {

// "schema"."table" or "table" quoted for SQL; name must be a plain identifier (letters, digits,
// underscores) with at most one dot, else the program aborts: names come from code only.
std::string QuoteIdentifier(std::string_view name);
// COPY table (columns) FROM STDIN.
std::string CopySQL(std::string_view table, std::span<const std::string_view> columns);
// One line of the COPY text form.
Error AppendCopyRow(std::string& out, std::span<const Arg> row);

// One statement of a pipeline: the statement and its arguments, which must outlive the run.
struct Queued {
  const Statement* stmt = nullptr;
  std::span<const Arg> args;
};

// What a caller does while a pipeline's statements travel to the server and back: work on other
// connections (a question to Redis, say), run after the statements have left and before their
// answers are read. Pipeline::Run runs it exactly once, at the end when nothing could be sent.
using Meanwhile = std::function<void()>;

class Executor {
 public:
  virtual ~Executor() = default;
  virtual Result<ResultSet> Run(const Context& ctx, const Statement& stmt, std::span<const Arg> args) = 0;
  // Statements whose answers do not depend on each other, sent together and answered in one
  // round trip on one connection: every answer in order, or the first failure (the statements
  // after it are not run). This default runs them one at a time (meanwhile first).
  virtual Result<std::vector<ResultSet>> RunPipeline(const Context& ctx, std::span<const Queued> items,
                                                     const Meanwhile& meanwhile = {});
  // Fixed SQL in the simple protocol (several statements, no arguments).
  virtual Error RunScript(const Context& ctx, std::string_view sql) = 0;
  // "COPY ... FROM STDIN" with data in the COPY text form; the rows copied.
  virtual Result<int64_t> CopyIn(const Context& ctx, std::string_view copy_sql, std::string_view data) = 0;
};

class Runner;

// Reads that go to the server together, in one round trip, where one operation needs several
// answers that do not depend on each other:
//
//   pg::Pipeline p(r);
//   const size_t roles = p.Add(kGetUserRoles, user_id);
//   const size_t totp = p.Add(kGetUserTOTP, user_id);
//   auto sets = p.Run();                  // every answer, or the first failure
//   if (!sets) return Fail(sets.error());
//   ScanAll((*sets)[roles], out.roles);
class Pipeline {
 public:
  explicit Pipeline(const Runner& r);

  template <class... A>
  size_t Add(const Statement& s, const A&... a) {
    stmts_.push_back(&s);
    args_.push_back(MakeArgs(a...));
    return stmts_.size() - 1;
  }
  // The statement is kept by reference until Run: a temporary one is refused.
  template <class... A>
  size_t Add(const Statement&& s, const A&... a) = delete;
  Result<std::vector<ResultSet>> Run() const { return Run({}); }
  // The same, with meanwhile run once while the statements are on their way.
  Result<std::vector<ResultSet>> Run(const Meanwhile& meanwhile) const;

 private:
  Executor* ex_;
  Context ctx_;
  std::vector<const Statement*> stmts_;
  std::vector<Args> args_;
};

// An executor bound to the context of one operation. Cheap to copy.
class Runner {
 public:
  Runner(Executor& ex, Context ctx) : ex_(&ex), ctx_(std::move(ctx)) {}

  const Context& Ctx() const { return ctx_; }
  Executor& Exec() const { return *ex_; }

  Result<ResultSet> Query(const Statement& s, std::span<const Arg> args) const { return ex_->Run(ctx_, s, args); }

  template <class... A>
  Result<ResultSet> QueryArgs(const Statement& s, const A&... a) const {
    Args args = MakeArgs(a...);
    return ex_->Run(ctx_, s, args);
  }

  // Runs the statement for its effect; the rows it changed.
  template <class... A>
  Result<int64_t> Exec(const Statement& s, const A&... a) const {
    auto rs = QueryArgs(s, a...);
    if (!rs) return Fail(rs.error());
    return rs->RowsAffected();
  }

  template <class T, class... A>
  Error GetInto(T& out, const Statement& s, const A&... a) const {
    auto rs = QueryArgs(s, a...);
    if (!rs) return rs.error();
    return ScanFirst(*rs, out);
  }

  template <class T, class... A>
  Result<T> Get(const Statement& s, const A&... a) const {
    T out{};
    if (auto err = GetInto(out, s, a...); err) return Fail(err);
    return out;
  }

  template <class T, class... A>
  Error SelectInto(std::vector<T>& out, const Statement& s, const A&... a) const {
    auto rs = QueryArgs(s, a...);
    if (!rs) return rs.error();
    return ScanAll(*rs, out);
  }

  template <class T, class... A>
  Result<std::vector<T>> Select(const Statement& s, const A&... a) const {
    std::vector<T> out;
    if (auto err = SelectInto(out, s, a...); err) return Fail(err);
    return out;
  }

  Error ExecScript(std::string_view sql) const { return ex_->RunScript(ctx_, sql); }

  // Copies rows into table with COPY: the named columns of each record. The fastest way to write
  // many rows when no value needs to come back.
  template <Record T>
  Result<int64_t> CopyFrom(std::string_view table, std::span<const std::string_view> columns,
                           std::span<const T> rows) const {
    std::string data;
    for (const T& row : rows) {
      auto args = RecordArgs(row, columns);
      if (!args) return Fail(args.error());
      if (auto err = AppendCopyRow(data, *args); err) return Fail(err);
    }
    return ex_->CopyIn(ctx_, CopySQL(table, columns), data);
  }

 private:
  Executor* ex_;
  Context ctx_;
};

}  // namespace zc::pg
