// JSON text of a value for log lines and messages.
//
// Callers build the value with Boost.JSON (boost::json::value_from for records with a
// tag_invoke, or an object built by hand); this header only forward-declares it.
#pragma once

#include <string>

#include <boost/json/fwd.hpp>

#include "common/error.h"

namespace zc::log {

// Compact JSON as Go's encoding/json writes it: <, > and & in strings become \u003c, \u003e and
// \u0026, invalid UTF-8 becomes \ufffd, members keep their order, numbers in Go's float form.
// Error for a value JSON cannot hold: "json: unsupported value: NaN" (or +Inf, -Inf).
Result<std::string> EncodeJSON(const boost::json::value& value);

// EncodeJSON's text. A value that cannot be encoded never ends the process: the error is logged
// on the standard logger and the placeholder "null" is returned.
std::string GetJSON(const boost::json::value& value);

}  // namespace zc::log
