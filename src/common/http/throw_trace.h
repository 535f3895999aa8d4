// Call stacks of thrown exceptions, for the log line of a request whose handler threw.
//
// Every throw in the process records the raw return addresses of its call stack in a
// thread-local slot (cheap: no symbol look-up); the request middleware turns them into frames
// with file, line and function when it reports the exception.
#pragma once

#include <string>

namespace zc::http::detail {

// The frames of the exception object `thrown` (its most-derived address) when it was the last
// one thrown on this thread, or of the last throw when `thrown` is null; as a JSON list of
// {"file":...,"function":...,"line":...}. "[]" when nothing was recorded.
std::string ThrowStackJSON(const void* thrown);

}  // namespace zc::http::detail
