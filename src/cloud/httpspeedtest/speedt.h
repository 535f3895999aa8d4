// A download of random bytes of a requested size, for measuring the throughput between a client
// and the server that offers it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "common/http/http.h"

namespace zc::speedt {

// Called once per finished download: elapsed time, size and FormatSpeed of the two.
using SpeedLogFunc = std::function<void(std::chrono::nanoseconds, uint64_t, const std::string&)>;

// The most bytes one download delivers unless told otherwise: the default size.
inline constexpr int64_t kDefaultMaxSize = 10485760;

// The handler: form value "size" (default 10485760) random bytes as text/plain; a size of 0 or
// below answers no body; a size above max_size is refused with 400 ("size must be at most <n>
// bytes") before anything is sent.
http::Handler GetHandlerFunc(SpeedLogFunc log, int64_t max_size = kDefaultMaxSize);

// The form value read as a decimal integer after trimming; def when absent or not a number.
int64_t getIntValue(const http::Request& r, std::string_view name, int64_t def);

// "%f b/s", "%f Kib/s", "%f Mib/s" or "%f Gib/s" (the numbers are bytes per second).
std::string FormatSpeed(uint64_t size, std::chrono::nanoseconds elapsed);

namespace humanize {
// "9 B", "1.0 KiB", "10 MiB".
std::string IBytes(uint64_t n);
}  // namespace humanize

}  // namespace zc::speedt
