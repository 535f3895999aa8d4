// Errors of the shared records that many services recognise by identity.
#pragma once

#include "common/error.h"

namespace zc::model {

// "entity not found": a missing or expired key of a key-value store or memoizer, and the
// not-found answer of other look-ups; recognised through any wrapping with zc::Is.
const Error& ErrEntityNotFound();

}  // namespace zc::model
