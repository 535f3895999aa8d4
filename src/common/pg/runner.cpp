/*
 * Builds the SQL text and COPY data for writes, and runs groups of statements through an Executor.
 * A Pipeline collects statements and arguments, then hands them over as one list; the default
 * RunPipeline executes that list in order and stops at the first failure. Such a failure is
 * wrapped with the position of its statement, which callers can read back or strip. Table and
 * column names pass through QuoteIdentifier before they enter the generated SQL.
 */
#include "common/pg/runner.h"

#include <utility>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "common/pg/failed_statement.h"
#include "common/pg/insert.h"

namespace zc::pg {

namespace {

// Compares ASCII ranges directly, so the answer does not depend on the locale; an empty name or a
// leading digit is refused.
bool PlainIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return !(s[0] >= '0' && s[0] <= '9');
}

void AppendHexBytes(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
}

}  // namespace

namespace {

// Shows the cause's own message, so the index never appears in the text; it is reachable only
// through the functions below.
class FailedStatementError final : public ErrorImpl {
 public:
  FailedStatementError(size_t index, Error cause) : index_(index), cause_(std::move(cause)) {}
  std::string Message() const override { return cause_.Message(); }
  std::vector<Error> Causes() const override { return {cause_}; }
  size_t Index() const { return index_; }
  const Error& Cause() const { return cause_; }

 private:
  size_t index_;
  Error cause_;
};

}  // namespace

Error FailedStatement(size_t index, Error err) {
  if (!err) return err;
  // An index already on err is removed first, so wrapping twice keeps the newer index and a single
  // layer.
  return Error(std::make_shared<FailedStatementError>(index, WithoutStatementIndex(err)));
}

std::optional<size_t> FailedStatementIndex(const Error& err) {
  // Looks at the outermost error only: an index buried under another wrapper is not found.
  auto* f = dynamic_cast<const FailedStatementError*>(err.Get());
  if (!f) return std::nullopt;
  return f->Index();
}

Error WithoutStatementIndex(const Error& err) {
  auto* f = dynamic_cast<const FailedStatementError*>(err.Get());
  return f ? f->Cause() : err;
}

Result<std::vector<ResultSet>> Executor::RunPipeline(const Context& ctx, std::span<const Queued> items,
                                                     const Meanwhile& meanwhile) {
  if (meanwhile) meanwhile();
  std::vector<ResultSet> out;
  out.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    auto rs = Run(ctx, *items[i].stmt, items[i].args);
    if (!rs) return Fail(FailedStatement(i, rs.error()));
    out.push_back(std::move(*rs));
  }
  return out;
}

Pipeline::Pipeline(const Runner& r) : ex_(&r.Exec()), ctx_(r.Ctx()) {}

Result<std::vector<ResultSet>> Pipeline::Run(const Meanwhile& meanwhile) const {
  std::vector<Queued> items(stmts_.size());
  // The spans point into args_, which stays unchanged during this const call.
  for (size_t i = 0; i < stmts_.size(); ++i) items[i] = Queued{stmts_[i], args_[i]};
  if (!meanwhile) return ex_->RunPipeline(ctx_, items);
  bool ran = false;
  const Meanwhile once = [&] {
    // The flag is set before meanwhile runs, so the call after RunPipeline does nothing if the
    // executor has already made it.
    if (std::exchange(ran, true)) return;
    meanwhile();
  };
  auto res = ex_->RunPipeline(ctx_, items, once);
  once();  // when nothing could be sent
  return res;
}

std::string QuoteIdentifier(std::string_view name) {
  std::string out;
  size_t dot = name.find('.');
  // Splits at the first dot only: "a.b" becomes "a"."b", while "a.b.c" leaves "b.c" as the second
  // part, whose dot makes the check below abort. An empty part, as in "a.", aborts too.
  std::string_view parts[2] = {name.substr(0, dot), dot == std::string_view::npos ? "" : name.substr(dot + 1)};
  for (int i = 0; i < (dot == std::string_view::npos ? 1 : 2); ++i) {
    if (!PlainIdentifier(parts[i])) {
      std::fprintf(stderr, "pg: \"%.*s\" is not a plain SQL name\n", static_cast<int>(name.size()), name.data());
      std::abort();
    }
    if (i) out.push_back('.');
    out += '"';
    out += parts[i];
    out += '"';
  }
  return out;
}

std::string CopySQL(std::string_view table, std::span<const std::string_view> columns) {
  std::string sql = "COPY " + QuoteIdentifier(table) + " (";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) sql += ", ";
    sql += QuoteIdentifier(columns[i]);
  }
  sql += ") FROM STDIN";
  return sql;
}

Error AppendCopyRow(std::string& out, std::span<const Arg> row) {
  for (size_t i = 0; i < row.size(); ++i) {
    const Arg& a = row[i];
    // Fields before the failing one are already in out, so after an error the buffer holds a
    // partial line and must not be sent.
    if (a.err) return a.err;
    if (i) out.push_back('\t');
    if (a.null) {
      // Text that happens to be \N has its backslash doubled below, so it stays distinct from this
      // NULL mark.
      out += "\\N";
      continue;
    }
    if (a.binary) {
      // bytea in its hex text form, the backslash doubled for COPY.
      out += "\\\\x";
      AppendHexBytes(out, a.data);
      continue;
    }
    for (char c : a.data) {
      // Raw tabs and line breaks would otherwise read as field and row ends.
      switch (c) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out.push_back(c);
      }
    }
  }
  out.push_back('\n');
  return Error();
}

std::string InsertSQL(std::string_view table, std::span<const std::string_view> columns, size_t rows,
                      std::span<const std::string_view> returning) {
  std::string sql = "INSERT INTO " + QuoteIdentifier(table) + " (";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) sql += ", ";
    sql += QuoteIdentifier(columns[i]);
  }
  sql += ") VALUES ";
  size_t n = 1;
  for (size_t r = 0; r < rows; ++r) {
    if (r) sql += ", ";
    sql += '(';
    for (size_t i = 0; i < columns.size(); ++i) {
      if (i) sql += ", ";
      // Numbering runs on across rows: two columns and two rows give ($1, $2), ($3, $4), so the
      // arguments must be laid out row by row in column order.
      sql += fmt::format("${}", n++);
    }
    sql += ')';
  }
  if (!returning.empty()) {
    sql += " RETURNING ";
    for (size_t i = 0; i < returning.size(); ++i) {
      if (i) sql += ", ";
      sql += QuoteIdentifier(returning[i]);
    }
  }
  return sql;
}

}  // namespace zc::pg
