// SQL statements.
//
// A store declares each statement once, as a constant beside the operation that runs it:
//
//   const zc::pg::Statement kGetSiteByID("SELECT * FROM site WHERE id = $1 AND history_time IS NULL");
//
// Declared statements are prepared on each pooled connection at their first use there (unless
// the pool runs in exec mode) and then run by name. Statements built at run time (by a query
// builder) are made with Statement::Dynamic and sent unprepared, parsed by the server each time.
//
// Values never go into the text: they are the statement's $n parameters. A list for a
// membership test is one array parameter, "col = ANY($1)" with pg::In(list); "IN $1" is refused
// (a declared statement aborts the program at start, a dynamic one fails when run).
//
// A statement that only reads (ReadOnly) may be run again on a fresh connection when its own
// was lost under it (pool.h); which statements count is decided from the text once, when the
// statement is made.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace zc::pg {

class Statement {
 public:
  explicit Statement(std::string sql);
  static Statement Dynamic(std::string sql);

  const std::string& SQL() const { return sql_; }
  // A small number that names the statement on every connection; 0 for a dynamic statement.
  uint32_t Id() const { return id_; }
  // Why the statement cannot be run; nil when it can.
  const Error& Check() const { return err_; }
  // Running it twice leaves the database as running it once: see ReadsOnly.
  bool ReadOnly() const { return read_only_; }

 private:
  Statement() = default;
  std::string sql_;
  uint32_t id_ = 0;
  Error err_;
  bool read_only_ = false;
};

// Whether sql (one statement or a script) only reads: it begins with SELECT, WITH, VALUES, TABLE
// or SHOW (after blanks, comments and opening parentheses), or is empty, and names no word that
// writes or has an effect outside the transaction anywhere (INSERT, UPDATE, DELETE, MERGE, INTO,
// TRUNCATE, COPY, CALL, DO, nextval, setval, pg_notify, set_config, pg_terminate_backend,
// pg_cancel_backend, also inside a literal). The UPDATE of a locking clause (FOR UPDATE, FOR NO
// KEY UPDATE) is no write: its row locks end with the statement's transaction, so on its own such
// a read changes nothing. A statement it wrongly calls a write is only never run twice.
bool ReadsOnly(std::string_view sql);

// The refusal of "IN $n" in sql; nil when sql has none.
Error CheckNoInPlaceholder(std::string_view sql);

}  // namespace zc::pg
