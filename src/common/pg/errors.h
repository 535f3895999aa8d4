// Errors of the PostgreSQL layer.
//
// A statement that the server refuses comes back as a ServerError: its text is the server's
// message followed by the SQLSTATE code ("ERROR: duplicate key value violates unique constraint
// \"users__vk_id_unique\" (SQLSTATE 23505)"), and the fields stay readable for callers that
// branch on the kind of failure (SqlState, IsUniqueViolation).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace zc::pg {

// "no rows in result set": a single-row read that found no row.
const Error& ErrNoRows();
// "length of slice is 0. length must be >= 1": an empty list given for an "= ANY($n)" test;
// the statement is not sent.
const Error& ErrEmptyList();
// "tx is closed": a statement on a transaction that has been committed or rolled back.
const Error& ErrTxClosed();
// "the connection's settings are refused": a cause of a connection that libpq refused on its
// settings alone (an option's value it does not know, a port that is no number), before anything
// was sent: a setting to mend, never a server to wait for.
const Error& ErrBadConnectionSetting();

// An error answer of the server.
class ServerError final : public ErrorImpl {
 public:
  std::string severity;    // ERROR, FATAL, PANIC
  std::string code;        // SQLSTATE, such as "23505"
  std::string message;     // primary message
  std::string detail;
  std::string hint;
  std::string schema, table, column, constraint;

  std::string Message() const override;
  // zc::ErrUnavailable() for 57P03 (the server is starting, stopping or recovering) and for the
  // server's insufficient resources (class 53 but 53400: its disk full, its memory, its
  // connections), which refuse the statement, and do none of it, until they are back.
  std::vector<Error> Causes() const override;
};

// The SQLSTATE of the first ServerError in err's chain; empty when there is none.
std::string SqlState(const Error& err);
// 23505: a unique index or constraint refused the row.
bool IsUniqueViolation(const Error& err);
// 23503: a foreign key refused the change.
bool IsForeignKeyViolation(const Error& err);
// 23P01: an exclusion constraint refused the row.
bool IsExclusionViolation(const Error& err);
// The constraint or index named by the first ServerError in err's chain; empty when none.
std::string ConstraintName(const Error& err);

// A failure of the session rather than of the statement: the server could not be reached or
// would not take a session, or the socket failed or closed under a statement. Its text is
// libpq's ("pg: connect: ...", "pg: receive: server closed the connection unexpectedly ...").
// An unreachable server's carries zc::ErrUnavailable() (common/unavailable.h) as its cause.
class ConnectionError final : public ErrorImpl {
 public:
  // kUnreachable: no session was had, so nothing was sent. kLost: a session went away.
  enum Kind { kUnreachable, kLost };
  ConnectionError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  std::string Message() const override { return text_; }
  std::vector<Error> Causes() const override;
  Kind GetKind() const { return kind_; }

 private:
  Kind kind_;
  std::string text_;
};

// Whether err's chain says the session is gone or could not be had: a ConnectionError, or a
// ServerError of SQLSTATE class 08 (connection exception), 57P01 (admin shutdown), 57P02 (crash
// shutdown) or 57P03 (cannot connect now). A connection that failed so is never used again.
bool IsConnectionFailure(const Error& err);
// Whether err's chain says the server could not be reached or refused a session (connecting
// failed, 57P03): the statement never reached it, and a later try may succeed.
bool IsUnreachable(const Error& err);
// A SQLSTATE of a session's end (class 08, 57P01, 57P02, 57P03).
bool IsSessionEndState(std::string_view code);

// err with zc::ErrUnavailable() as one more cause (its text and its other causes as they are)
// when it is a failure of the session (IsConnectionFailure); err itself otherwise. For work that
// cannot have taken effect, such as a statement of a transaction that had not committed (the
// server undoes it with the session): its caller may be asked to come again.
Error SessionLostWithNothingDone(const Error& err);

}  // namespace zc::pg
