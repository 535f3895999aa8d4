// Streams for the storage tests: a deterministic byte pattern of any length, produced in chunks of
// a chosen size, and a reader that fails after some bytes.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

#include "common/io/io.h"

namespace zc::uploader::testing {

inline char PatternByte(int64_t i) { return static_cast<char>((i * 2654435761u) >> 13); }

inline std::string Pattern(int64_t n, int64_t from = 0) {
  std::string s(static_cast<size_t>(n), '\0');
  for (int64_t i = 0; i < n; ++i) s[static_cast<size_t>(i)] = PatternByte(from + i);
  return s;
}

class PatternReader final : public io::Reader {
 public:
  explicit PatternReader(int64_t n, size_t chunk = 1 << 20) : n_(n), chunk_(chunk) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = static_cast<size_t>(std::min<int64_t>({static_cast<int64_t>(n), static_cast<int64_t>(chunk_), n_ - pos_}));
    for (size_t i = 0; i < k; ++i) buf[i] = PatternByte(pos_ + static_cast<int64_t>(i));
    pos_ += static_cast<int64_t>(k);
    return k;
  }
  int64_t Pos() const { return pos_; }

 private:
  int64_t n_;
  size_t chunk_;
  int64_t pos_ = 0;
};

// Reads r to its end, checking every byte against the pattern; returns the length, or -1 at the
// first wrong byte.
inline Result<int64_t> CheckPattern(io::Reader& r) {
  std::string buf(1 << 16, '\0');
  int64_t pos = 0;
  while (true) {
    auto n = r.Read(buf.data(), buf.size());
    if (!n) return Fail(n.error());
    if (*n == 0) return pos;
    for (size_t i = 0; i < *n; ++i) {
      if (buf[i] != PatternByte(pos + static_cast<int64_t>(i))) return -1;
    }
    pos += static_cast<int64_t>(*n);
  }
}

// Starts a new peak of the resident size (VmHWM) from the current size.
inline void ResetPeakRSS() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The peak resident size of this process, in bytes.
inline int64_t PeakRSS() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}

inline int64_t CurrentRSS() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}

}  // namespace zc::uploader::testing
