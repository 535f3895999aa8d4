// The profiling routes: what the process can tell about itself, under a prefix (for example
// "/debug/pprof"):
//   "/"                   an index of the routes
//   "/cmdline"            the command line, arguments separated by NUL bytes
//   "/heap", "/allocs"    the allocator's state (glibc malloc_info, XML)
//   "/threads"            the process's threads with their names and states
//   "/threadcreate"       the number of threads
//   "/profile", "/trace", "/symbol", "/block", "/mutex"
//                         answered 501: this runtime has no sampling profiler built in
// The routes check no credentials: serve them on a loopback listener only.
#pragma once

#include <string>

#include "common/http/http.h"

namespace zc::metrics {

http::Handler ProfilingHandler(std::string prefix);

}  // namespace zc::metrics
