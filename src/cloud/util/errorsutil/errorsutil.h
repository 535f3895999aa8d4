// Helpers every service and store uses on errors.
#pragma once

#include <string_view>

#include "common/error.h"

namespace zc::errorsutil {

// Puts a message in front of a cause: "<msg>; error: <cause text>", keeping the cause
// retrievable (zc::Is / zc::As see through it). Nil for a nil err.
zc::Error WrapErr(std::string_view msg, const zc::Error& err);

// The errors with which a single-row read finds nothing. The PostgreSQL store returns (or wraps)
// these two values, and nothing else, when a query that must give one row gives none:
//   ErrNoRows()        "sql: no rows in result set"  (a row scan that found no row)
//   ErrQueryNotFound() "not found"                   (the query runner's not-found)
const zc::Error& ErrNoRows();
const zc::Error& ErrQueryNotFound();

// True when err is, or wraps, ErrNoRows() or ErrQueryNotFound(); false for nil.
bool IsPGNoRowsErr(const zc::Error& err);

}  // namespace zc::errorsutil
