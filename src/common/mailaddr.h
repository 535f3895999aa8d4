// Mail addresses as a user writes them in one header field.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace zc::mail {

// The bare address of "Name <addr>" or "addr"; errors like "mail: no address".
Result<std::string> ParseAddress(std::string_view text);

}  // namespace zc::mail
