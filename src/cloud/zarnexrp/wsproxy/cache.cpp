/*
 * Keeps recent samples in a fixed amount of memory. A ring of bytes overwrites its oldest values,
 * while an index remembers where each key's value began. Positions count all bytes ever written,
 * so the place in the ring is the position modulo cap_, and age is the distance to written_.
 * SharedSampleCache puts big and small samples in separate rings, so neither kind pushes out the
 * other.
 */
#include "cloud/zarnexrp/wsproxy/cache.h"

#include <cstring>
#include <mutex>

#include <fmt/format.h>

namespace zc::zrp::wsproxy {

RingCache::RingCache(size_t capacity) : cap_(std::max<size_t>(capacity, 1)), buf_(new char[cap_]) {}

void RingCache::Set(const std::string& key, std::string_view value) {
  if (value.size() > cap_) return;  // never fits
  std::unique_lock lk(mu_);
  const uint64_t start = written_;
  size_t off = static_cast<size_t>(start % cap_);
  size_t first = std::min(value.size(), cap_ - off);
  std::memcpy(buf_.get() + off, value.data(), first);
  // A value may wrap: with cap_ 10 and written_ 8, five bytes go to 8 and 9, then 0 to 2.
  if (first < value.size()) std::memcpy(buf_.get(), value.data() + first, value.size() - first);
  written_ += value.size();
  index_[key] = Entry{start, static_cast<uint32_t>(value.size())};
  // Entries whose bytes are gone only take room in the index: drop them now and then.
  if (index_.size() > 4096 && index_.size() > cap_ / 1024) purgeLocked();
}

// The caller holds mu_ exclusively.
void RingCache::purgeLocked() {
  for (auto it = index_.begin(); it != index_.end();) {
    if (written_ - it->second.start > cap_) {
      it = index_.erase(it);
    } else {
      ++it;
    }
  }
}

std::optional<std::string> RingCache::Get(const std::string& key) const {
  std::shared_lock lk(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  const Entry& e = it->second;
  // With cap_ 100 and written_ 250, a value begun at 150 is still whole; one begun at 149 has lost
  // its first byte.
  if (written_ - e.start > cap_) return std::nullopt;  // overwritten
  std::string out(e.len, '\0');
  size_t off = static_cast<size_t>(e.start % cap_);
  size_t first = std::min<size_t>(e.len, cap_ - off);
  std::memcpy(out.data(), buf_.get() + off, first);
  if (first < e.len) std::memcpy(out.data() + first, buf_.get(), e.len - first);
  return out;
}

namespace {
std::string ScopedKey(std::string_view scope, std::string_view key) {
  std::string k;
  k.reserve(scope.size() + 1 + key.size());
  k.append(scope);
  // The zero byte keeps scope "ab" with key "c" apart from "a" with "bc".
  k.push_back('\0');
  k.append(key);
  return k;
}
}  // namespace

SharedSampleCache::SharedSampleCache(size_t capacity_bytes)
    : small_(capacity_bytes / 2), big_(capacity_bytes - capacity_bytes / 2) {}

Error CheckSampleSize(size_t len, bool big) {
  // The flag must agree with the size, since it alone picks the ring here and in get.
  if (big == (len >= kBigDataSize)) return {};
  return Errorf("mismatch data len: {} and is big data attribute: {}", len, big);
}

Error SharedSampleCache::add(std::string_view scope, std::string_view key, std::string_view value, bool big) {
  if (auto err = CheckSampleSize(value.size(), big); err) return err;
  (big ? big_ : small_).Set(ScopedKey(scope, key), value);
  return {};
}

std::optional<std::string> SharedSampleCache::get(std::string_view scope, std::string_view key, bool big) const {
  if (big) {
    auto v = big_.Get(ScopedKey(scope, key));
    if (v && v->empty()) return std::nullopt;
    return v;
  }
  return small_.Get(ScopedKey(scope, key));
}

namespace {
std::shared_ptr<SharedSampleCache> Once(std::once_flag& flag, std::shared_ptr<SharedSampleCache>& slot, int64_t mb) {
  // The first call fixes the size, at least 1 MiB; later sizes are ignored.
  std::call_once(flag, [&] { slot = std::make_shared<SharedSampleCache>(static_cast<size_t>(std::max<int64_t>(mb, 1)) << 20); });
  return slot;
}
}  // namespace

std::shared_ptr<SharedSampleCache> getZrpSrvSharedCache(int64_t size_mb) {
  static std::once_flag flag;
  static std::shared_ptr<SharedSampleCache> cache;
  return Once(flag, cache, size_mb);
}

std::shared_ptr<SharedSampleCache> getGrpcSharedCache(int64_t size_mb) {
  static std::once_flag flag;
  static std::shared_ptr<SharedSampleCache> cache;
  return Once(flag, cache, size_mb);
}

}  // namespace zc::zrp::wsproxy
