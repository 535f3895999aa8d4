// The uploader's profiling listener: the profiling routes of common/metrics/profiler.h under the
// prefix "/debug/pprof", served on the loopback interface only (port 25835).
#pragma once

#include <memory>
#include <string>

#include "common/http/http.h"

namespace zc::uploader::metrics {

// The uploader's profiling address.
inline constexpr std::string_view kDebugAddr = "127.0.0.1:25835";

// Serves the profiling routes on addr in a thread of its own for the rest of the
// process; an empty address does nothing. A failure to listen ends that thread silently. Returns
// the bound port (0 when nothing listens), for tests.
uint16_t RunDebugHandlerIfNeeded(const std::string& addr);

}  // namespace zc::uploader::metrics
