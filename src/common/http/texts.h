// The texts of a request that the store cannot hold: a NUL byte, or bytes that are not UTF-8.
#pragma once

#include "common/error.h"
#include "common/http/http.h"

namespace zc::http {

// The first text of the request that holds a NUL byte or is not valid UTF-8, named: the decoded
// path, a query parameter's name or value, and in a JSON body the whole body (JSON text is UTF-8)
// and each string that decodes to a NUL ("\u0000"), named by the member it belongs to. nil when
// every text is fine. Other bodies are their handlers' to read.
Error FindBadText(const Request& r);

// One text: nil, or "<what> holds a NUL byte" or "<what> is not valid UTF-8".
Error CheckText(std::string_view what, std::string_view value);

}  // namespace zc::http
