// The check of the client id a login names, shared by the tokens and the sessions.
#pragma once

#include <string_view>

#include "common/error.h"

namespace zc::services::auth {

// A client id is text a client chose: one that holds a NUL byte or is not UTF-8 (which the store
// neither keeps nor compares, and a token would carry changed) is bad input, "error.bad.request",
// refused before anything is signed or any statement is sent.
Error CheckClientID(std::string_view clientID);

}  // namespace zc::services::auth
