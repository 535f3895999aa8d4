// UUIDs: random (version 4) ones, and the canonical text of one given in another form.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace zc {

// A random version-4 UUID in its canonical 36-character lower-case form
// ("3f2a9c1e-7b4d-4c2a-9e1f-0a1b2c3d4e5f"). Fails only when the system's random source does.
Result<std::string> NewUUIDv4();

// A UUID in one of its usual text forms (36 characters with hyphens, 32 hexadecimal digits, with
// "urn:uuid:" or between braces) as its canonical lower-case text. Fails with "invalid UUID
// length: N" or "invalid UUID format".
Result<std::string> CanonicalUUID(std::string_view s);

}  // namespace zc
