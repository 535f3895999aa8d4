// Errors of the shared records that many services recognise by identity. They sit below the
// records (cloud/model), in the records' namespace, so that the utilities' key-value stores and
// memoizers can give them without knowing the records.
#pragma once

#include "common/error.h"

namespace zc::model {

// "entity not found": a missing or expired key of a key-value store or memoizer, and the
// not-found answer of other look-ups; recognised through any wrapping with zc::Is.
const Error& ErrEntityNotFound();

// "the platform calculator is not configured": an operation that must place video devices on
// hosted nodes, on an installation whose settings name no platform calculator
// (ZARNEXCLOUD_PLATFORM_CALCULATOR_ADDR empty); recognised through any wrapping with zc::Is.
const Error& ErrPlatformCalculatorNotConfigured();

}  // namespace zc::model
