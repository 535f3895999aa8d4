// The profiling listener: what the process can tell about itself, served on the loopback
// interface only (port 25835 in the uploader), under the prefix "/debug/pprof":
//   "/"                   an index of the routes
//   "/cmdline"            the command line, arguments separated by NUL bytes
//   "/heap", "/allocs"    the allocator's state (glibc malloc_info, XML)
//   "/threads"            the process's threads with their names and states
//   "/threadcreate"       the number of threads
//   "/profile", "/trace", "/symbol", "/block", "/mutex"
//                         answered 501: this runtime has no sampling profiler built in
#pragma once

#include <memory>
#include <string>

#include "common/http/http.h"

namespace zc::uploader::metrics {

// The uploader's profiling address.
inline constexpr std::string_view kDebugAddr = "127.0.0.1:25835";

// The handler of the profiling routes under prefix.
http::Handler GetDebugHandler(std::string prefix);

// Serves GetDebugHandler("/debug/pprof") on addr in a thread of its own for the rest of the
// process; an empty address does nothing. A failure to listen ends that thread silently. Returns
// the bound port (0 when nothing listens), for tests.
uint16_t RunDebugHandlerIfNeeded(const std::string& addr);

}  // namespace zc::uploader::metrics
