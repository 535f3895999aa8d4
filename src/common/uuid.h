// Random (version 4) UUIDs.
#pragma once

#include <string>

#include "common/error.h"

namespace zc {

// A random version-4 UUID in its canonical 36-character lower-case form
// ("3f2a9c1e-7b4d-4c2a-9e1f-0a1b2c3d4e5f"). Fails only when the system's random source does.
Result<std::string> NewUUIDv4();

}  // namespace zc
