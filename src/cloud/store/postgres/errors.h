// Errors of the PostgreSQL store that callers test for by identity.
#pragma once

#include "common/error.h"

namespace zc::store {

// The not-found error of single-row reads: "entry not found in store".
const Error& ErrEntryNotFound();

// True when err is, or wraps, the no-rows error of a single-row read or ErrEntryNotFound itself.
bool IsPGNoRowsErr(const Error& err);

}  // namespace zc::store
