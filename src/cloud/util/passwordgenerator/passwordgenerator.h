// Initial passwords: random ASCII texts holding at least one upper-case letter, one lower-case
// letter, one digit and one symbol, every draw from the system's cryptographic random source.
#pragma once

#include <string>

#include "common/error.h"

namespace zc::passwordgenerator {

// The 92 characters of the base part: a-z, A-Z, 0-9, then the 30 symbols of kSymbols.
inline constexpr std::string_view kSymbols = "~!@#$%^&*()_+`-={}|[]\\:\"<>?,./";

// A password of exactly length characters (at least 4, else "too short password length").
Result<std::string> NewPassword(size_t length);

}  // namespace zc::passwordgenerator
