// The shared caches of video frames that agents send once for several viewers: byte strings by
// key in a fixed amount of memory, the oldest entries overwritten when it is full. Keys are
// scoped by the agent connection that stored them, so a reference resolves only within that
// connection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/error.h"

namespace zc::zrp::wsproxy {

// Frames of 65,528 bytes or more are big.
inline constexpr size_t kBigDataSize = 65528;

// A ring of bytes: entries are written one after the other and a later write overwrites the
// oldest; an entry reads back only while none of its bytes has been overwritten.
class RingCache {
 public:
  explicit RingCache(size_t capacity);
  void Set(const std::string& key, std::string_view value);
  std::optional<std::string> Get(const std::string& key) const;
  size_t Capacity() const { return cap_; }

 private:
  struct Entry {
    uint64_t start;  // absolute offset of the first byte
    uint32_t len;
  };
  void purgeLocked();

  size_t cap_;
  std::unique_ptr<char[]> buf_;
  uint64_t written_ = 0;  // absolute offset of the next byte
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Entry> index_;
};

// Whether data of `len` bytes fits the size class `big` names: "mismatch data len: %d and is big
// data attribute: %v" when the size and the flag disagree.
Error CheckSampleSize(size_t len, bool big);

// The cache of one kind of traffic: small and big entries apart (a read finds only an entry of
// the kind it names).
class SharedSampleCache {
 public:
  explicit SharedSampleCache(size_t capacity_bytes);
  // "mismatch data len: %d and is big data attribute: %v" when the size and the flag disagree.
  Error add(std::string_view scope, std::string_view key, std::string_view value, bool big);
  std::optional<std::string> get(std::string_view scope, std::string_view key, bool big) const;

 private:
  RingCache small_, big_;
};

// The process's cache of WebSocket frames and of gRPC media samples, each made by its first
// caller with that caller's size in MiB (at least 1 MiB).
std::shared_ptr<SharedSampleCache> getZrpSrvSharedCache(int64_t size_mb);
std::shared_ptr<SharedSampleCache> getGrpcSharedCache(int64_t size_mb);

}  // namespace zc::zrp::wsproxy
