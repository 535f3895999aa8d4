/*
 * Sorts failures of the PostgreSQL layer by what a caller can do next: branch on a SQLSTATE, wait
 * for the server, or give up. The tests look for typed errors through As, so an error wrapped on
 * its way up is still recognised. Causes() ties some server codes and one connection kind to
 * ErrUnavailable, and SessionLostWithNothingDone adds that cause to session failures that lack it.
 */
#include "common/pg/errors.h"

#include "common/unavailable.h"

namespace zc::pg {

const Error& ErrNoRows() {
  // The object is allocated once and never deleted, so the reference stays valid even for code
  // that runs during static destruction.
  static const Error& err = *new Error(NewError("no rows in result set"));
  return err;
}

const Error& ErrEmptyList() {
  static const Error& err = *new Error(NewError("length of slice is 0. length must be >= 1"));
  return err;
}

const Error& ErrTxClosed() {
  static const Error& err = *new Error(NewError("tx is closed"));
  return err;
}

const Error& ErrBadConnectionSetting() {
  static const Error& err = *new Error(NewError("the connection's settings are refused"));
  return err;
}

std::string ServerError::Message() const {
  return severity + ": " + message + " (SQLSTATE " + code + ")";
}

std::vector<Error> ServerError::Causes() const {
  if (code == "57P03") return {ErrUnavailable()};
  // Insufficient resources (class 53: a full disk, no memory, no connection free) refuse the
  // statement for the moment only; a limit of the server's configuration (53400) stays.
  if (code.starts_with("53") && code != "53400") return {ErrUnavailable()};
  return {};
}

std::vector<Error> ConnectionError::Causes() const {
  if (kind_ == kUnreachable) return {ErrUnavailable()};
  return {};
}

std::string SqlState(const Error& err) {
  auto e = As<ServerError>(err);
  return e ? e->code : std::string();
}

bool IsUniqueViolation(const Error& err) { return SqlState(err) == "23505"; }
bool IsForeignKeyViolation(const Error& err) { return SqlState(err) == "23503"; }
bool IsExclusionViolation(const Error& err) { return SqlState(err) == "23P01"; }

std::string ConstraintName(const Error& err) {
  auto e = As<ServerError>(err);
  return e ? e->constraint : std::string();
}

bool IsSessionEndState(std::string_view code) {
  return code.starts_with("08") || code == "57P01" || code == "57P02" || code == "57P03";
}

bool IsConnectionFailure(const Error& err) {
  if (!err) return false;
  if (As<ConnectionError>(err)) return true;
  auto se = As<ServerError>(err);
  return se && IsSessionEndState(se->code);
}

Error SessionLostWithNothingDone(const Error& err) {
  // A 57P03 already carries the cause and comes back as it is; a 57P01 or a lost socket gets it
  // added, with err kept as a cause so that its code stays readable.
  if (!IsConnectionFailure(err) || Is(err, ErrUnavailable())) return err;
  return WrapWithText(err.Message(), {err, ErrUnavailable()});
}

bool IsUnreachable(const Error& err) {
  if (!err) return false;
  if (auto ce = As<ConnectionError>(err); ce && ce->GetKind() == ConnectionError::kUnreachable) return true;
  auto se = As<ServerError>(err);
  return se && se->code == "57P03";
}

}  // namespace zc::pg
