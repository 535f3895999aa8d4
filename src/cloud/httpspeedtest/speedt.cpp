/*
 * Serves a download of random bytes and times it, so that a client and the log callback can judge
 * the link's speed. The handler reads the wanted size from the request, refuses one above its
 * limit, then streams the body chunk by chunk. Once the loop ends, it passes the elapsed time, the
 * size and a formatted rate to the callback.
 */
#include "cloud/httpspeedtest/speedt.h"

#include <openssl/rand.h>

#include <cctype>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "common/logstd.h"

namespace zc::speedt {

int64_t getIntValue(const http::Request& r, std::string_view name, int64_t def) {
  auto v = r.FormValue(name);
  if (!v) return def;
  std::string_view s = *v;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t out = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must be a number: "12abc", an empty value or one that overflows int64_t gives
  // the default.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return def;
  return out;
}

std::string FormatSpeed(uint64_t size, std::chrono::nanoseconds elapsed) {
  double secs = std::chrono::duration<double>(elapsed).count();
  // For example, 10485760 bytes in 2 seconds is 5242880 per second, printed as "5.000000 Mib/s".
  double speed = static_cast<double>(size) / secs;
  if (speed < 1024) return fmt::format("{:f} b/s", speed);
  if (speed < 1048576) return fmt::format("{:f} Kib/s", speed / 1024);
  if (speed < 1073741824) return fmt::format("{:f} Mib/s", speed / 1048576);
  return fmt::format("{:f} Gib/s", speed / 1073741824);
}

namespace humanize {
std::string IBytes(uint64_t n) {
  if (n < 10) return fmt::format("{} B", n);
  static const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  int e = static_cast<int>(std::floor(std::log(static_cast<double>(n)) / std::log(1024.0)));
  // Rounds to one decimal: 1536 has e = 1 and gives "1.5 KiB"; from 10 up the decimal is dropped.
  double v = std::floor(static_cast<double>(n) / std::pow(1024.0, e) * 10 + 0.5) / 10;
  if (v < 10) return fmt::format("{:.1f} {}", v, kUnits[e]);
  return fmt::format("{:.0f} {}", v, kUnits[e]);
}
}  // namespace humanize

http::Handler GetHandlerFunc(SpeedLogFunc log, int64_t max_size) {
  return [log, max_size](http::ResponseWriter& w, http::Request& r) {
    int64_t size = getIntValue(r, "size", 10485760);
    // Checked before any header is written, since the status can't change afterwards. Zero and
    // negative sizes pass and get an empty 200.
    if (size > max_size) {
      http::WriteErrorText(w, fmt::format("size must be at most {} bytes", max_size), http::StatusBadRequest);
      return;
    }
    auto start = std::chrono::steady_clock::now();
    w.Header().Set("Content-Type", "text/plain");
    if (size > 0) w.Header().Set("Content-Length", std::to_string(size));
    w.WriteHeader(http::StatusOK);
    if (size <= 0) {
      log::StdLog("size <= 0");
    } else {
      auto* flusher = http::AsFlusher(w);
      // One buffer is refilled for each chunk, so memory doesn't grow with the size asked for.
      std::string buf(256 * 1024, '\0');
      int64_t left = size;
      while (left > 0) {
        size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
        // Random data doesn't compress, so compression along the way can't inflate the measured
        // speed.
        if (RAND_bytes(reinterpret_cast<unsigned char*>(buf.data()), static_cast<int>(n)) != 1) {
          log::StdLog(fmt::format("read size {} not equal to toReadSize {}", 0, n));
          break;
        }
        if (auto wr = w.Write(std::string_view(buf.data(), n)); !wr) {
          log::StdLog(wr.error().Message());
          break;
        }
        if (flusher) flusher->Flush();
        left -= static_cast<int64_t>(n);
      }
    }
    auto elapsed = std::chrono::steady_clock::now() - start;
    // A negative size is clamped to 0, as the unsigned cast would turn it into a huge number.
    if (log) log(elapsed, static_cast<uint64_t>(std::max<int64_t>(size, 0)), FormatSpeed(static_cast<uint64_t>(std::max<int64_t>(size, 0)), elapsed));
  };
}

}  // namespace zc::speedt
