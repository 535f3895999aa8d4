// The shared in-process cache of the Redis-or-memory building blocks: a least-recently-used map of
// text keys to values with an expiry instant per entry.
//
// Settings (every memory form uses the defaults): at most 5000 entries spread over 16 buckets, each
// with its own readers-writer lock; when an insertion takes the count above the maximum the 500
// least recently used entries (or the whole excess, when larger) go at once; an entry moves to the
// most recently used end on every third read. Recency order, counting and pruning belong to one
// background thread per cache, fed through queues of 1024 pending promotions and removals, so a
// read never waits for it; reads' promotions reach it in batches of 32 (or with the next write).
// An entry past its expiry stays until it is pruned, replaced, deleted or cleared, and the callers
// treat it as absent.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zc::cache {

using Clock = std::chrono::steady_clock;

struct Settings {
  size_t max_size = 5000;
  size_t buckets = 16;
  size_t items_to_prune = 500;
  uint32_t gets_per_promote = 3;
  size_t promote_buffer = 1024;
  size_t delete_buffer = 1024;
};

template <class V>
class LRUCache;

// One entry. The value is fixed once stored; a new value under a key is a new item.
template <class V>
class Item {
 public:
  Item(std::string key, V value, Clock::time_point expires)
      : key_(std::move(key)), value_(std::move(value)), expires_(expires) {}

  const std::string& Key() const { return key_; }
  const V& Value() const { return value_; }
  Clock::time_point Expires() const { return expires_; }
  bool Expired(Clock::time_point now = Clock::now()) const { return expires_ < now; }
  // Time left; zero or negative once expired.
  Clock::duration TTL(Clock::time_point now = Clock::now()) const { return expires_ - now; }

 private:
  friend class LRUCache<V>;
  std::string key_;
  V value_;
  Clock::time_point expires_;
  std::atomic<uint32_t> reads_{0};
  // Owned by the cache's thread.
  bool listed_ = false;
  bool removed_ = false;
  typename std::list<std::shared_ptr<Item>>::iterator pos_;
};

template <class V>
class LRUCache {
 public:
  using ItemPtr = std::shared_ptr<Item<V>>;
  // Called on the cache's thread for every entry that leaves by Delete, replacement or pruning
  // (never for Clear).
  using OnDelete = std::function<void(const V&)>;

  explicit LRUCache(Settings settings = {}, OnDelete on_delete = nullptr)
      : settings_(settings), buckets_(settings.buckets), on_delete_(std::move(on_delete)) {
    worker_ = std::thread([this] { Run(); });
  }
  ~LRUCache() {
    {
      std::lock_guard lock(queue_mu_);
      stop_ = true;
    }
    queue_cv_.notify_all();
    worker_.join();
  }
  LRUCache(const LRUCache&) = delete;
  LRUCache& operator=(const LRUCache&) = delete;

  // The entry under key, expired or not; null when absent. Counts towards promotion.
  ItemPtr Get(std::string_view key) {
    ItemPtr item = Peek(key);
    if (item && (item->reads_.fetch_add(1, std::memory_order_relaxed) + 1) % settings_.gets_per_promote == 0) {
      Enqueue(Op{OpKind::Promote, item}, /*wait=*/false);
    }
    return item;
  }

  // The live entry under key (not past its expiry); null otherwise. Counts towards promotion.
  ItemPtr GetLive(std::string_view key) {
    ItemPtr item = Get(key);
    if (item && item->Expired()) return nullptr;
    return item;
  }

  // The entry under key without touching its recency.
  ItemPtr Peek(std::string_view key) {
    Bucket& b = BucketFor(key);
    std::shared_lock lock(b.mu);
    auto it = b.map.find(key);
    return it == b.map.end() ? nullptr : it->second;
  }

  ItemPtr Set(std::string key, V value, Clock::duration ttl) {
    return SetUntil(std::move(key), std::move(value), Clock::now() + ttl);
  }

  // Stores value under key with the given expiry instant, replacing any entry.
  ItemPtr SetUntil(std::string key, V value, Clock::time_point expires) {
    auto item = std::make_shared<Item<V>>(key, std::move(value), expires);
    ItemPtr old;
    {
      Bucket& b = BucketFor(item->key_);
      std::unique_lock lock(b.mu);
      auto [it, inserted] = b.map.try_emplace(item->key_, item);
      if (!inserted) {
        old = std::move(it->second);
        it->second = item;
      }
    }
    if (old) Enqueue(Op{OpKind::Remove, std::move(old)}, true);
    Enqueue(Op{OpKind::Promote, item}, true);
    return item;
  }

  // Read-modify-write of one key under its bucket's write lock. fn gets the current entry (null
  // when absent) and returns the new value and expiry, or nothing to leave the entry as it is.
  // fn must not call back into the cache.
  template <class F>
  ItemPtr Update(const std::string& key, F&& fn) {
    ItemPtr old, item;
    {
      Bucket& b = BucketFor(key);
      std::unique_lock lock(b.mu);
      auto it = b.map.find(key);
      const Item<V>* cur = it == b.map.end() ? nullptr : it->second.get();
      std::optional<std::pair<V, Clock::time_point>> next = fn(cur);
      if (!next) return it == b.map.end() ? nullptr : it->second;
      item = std::make_shared<Item<V>>(key, std::move(next->first), next->second);
      if (it == b.map.end()) {
        b.map.emplace(key, item);
      } else {
        old = std::move(it->second);
        it->second = item;
      }
    }
    if (old) Enqueue(Op{OpKind::Remove, std::move(old)}, true);
    Enqueue(Op{OpKind::Promote, item}, true);
    return item;
  }

  // Removes the entry under key; true when there was one.
  bool Delete(std::string_view key) {
    ItemPtr old;
    {
      Bucket& b = BucketFor(key);
      std::unique_lock lock(b.mu);
      auto it = b.map.find(key);
      if (it == b.map.end()) return false;
      old = std::move(it->second);
      b.map.erase(it);
    }
    Enqueue(Op{OpKind::Remove, std::move(old)}, true);
    return true;
  }

  // Visits every entry (expired ones too), bucket by bucket, while the bucket is held for reading;
  // stops when visit returns false. visit must not write to this cache.
  template <class F>
  void ForEach(F&& visit) {
    for (auto& b : buckets_) {
      std::shared_lock lock(b.mu);
      for (auto& [k, item] : b.map) {
        if (!visit(k, item->value_)) return;
      }
    }
  }

  // Drops every entry and pending bookkeeping; returns once done.
  void Clear() { Control(OpKind::Clear); }
  // Returns once every operation queued before it has been applied (tests and benchmarks).
  void Sync() { Control(OpKind::Sync); }

  // Entries counted by the cache's thread (applied operations only).
  size_t Size() const { return size_.load(); }

 private:
  static constexpr size_t kReadPromotionBatch = 32;
  enum class OpKind { Promote, Remove, Clear, Sync };
  struct Op {
    OpKind kind;
    ItemPtr item;
    std::shared_ptr<std::promise<void>> done = nullptr;
  };
  struct Bucket {
    struct Hash {
      using is_transparent = void;
      size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::shared_mutex mu;
    std::unordered_map<std::string, ItemPtr, Hash, std::equal_to<>> map;
  };

  Bucket& BucketFor(std::string_view key) {
    // FNV-1a, independent of the map's own hash.
    uint32_t h = 2166136261u;
    for (unsigned char c : key) h = (h ^ c) * 16777619u;
    return buckets_[h % buckets_.size()];
  }

  void Enqueue(Op op, bool wait) {
    std::unique_lock lock(queue_mu_);
    const bool read = op.kind == OpKind::Promote && !wait;
    size_t& count = op.kind == OpKind::Promote ? promotes_ : removes_;
    size_t limit = op.kind == OpKind::Promote ? settings_.promote_buffer : settings_.delete_buffer;
    if (count >= limit) {
      if (!wait) return;
      space_cv_.wait(lock, [&] { return count < limit || stop_; });
      if (stop_) return;
    }
    ++count;
    queue_.push_back(std::move(op));
    // A read's promotion only reorders the list: the thread takes them in batches, woken by every
    // kReadPromotionBatch-th one or by the next write, so that the reads of a hot entry do not
    // wake it (a thread switch each) every third time.
    if (read && count % kReadPromotionBatch != 0) return;
    queue_cv_.notify_one();
  }

  void Control(OpKind kind) {
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    {
      std::lock_guard lock(queue_mu_);
      control_.push_back(Op{kind, nullptr, done});
    }
    queue_cv_.notify_one();
    fut.wait();
  }

  void Run() {
    std::unique_lock lock(queue_mu_);
    while (true) {
      queue_cv_.wait(lock, [&] { return stop_ || !queue_.empty() || !control_.empty(); });
      if (stop_) return;
      if (!control_.empty()) {
        Op op = std::move(control_.front());
        control_.pop_front();
        if (op.kind == OpKind::Clear) {
          // Pending promotions and removals belong to entries that are about to go.
          queue_.clear();
          promotes_ = removes_ = 0;
          space_cv_.notify_all();
          lock.unlock();
          DoClear();
          lock.lock();
        } else {
          // Sync: everything queued before it is still ahead in queue_; drain first.
          std::deque<Op> pending;
          pending.swap(queue_);
          promotes_ = removes_ = 0;
          space_cv_.notify_all();
          lock.unlock();
          for (auto& p : pending) Apply(p);
          lock.lock();
        }
        op.done->set_value();
        continue;
      }
      Op op = std::move(queue_.front());
      queue_.pop_front();
      (op.kind == OpKind::Promote ? promotes_ : removes_)--;
      space_cv_.notify_one();
      lock.unlock();
      Apply(op);
      lock.lock();
    }
  }

  // Runs on the cache's thread only.
  void Apply(Op& op) {
    auto& item = op.item;
    if (op.kind == OpKind::Remove) {
      if (!item->removed_) {
        item->removed_ = true;
        if (item->listed_) {
          list_.erase(item->pos_);
          item->listed_ = false;
          size_.fetch_sub(1);
        }
        if (on_delete_) on_delete_(item->value_);
      }
      return;
    }
    if (item->removed_) return;
    if (item->listed_) {
      list_.splice(list_.begin(), list_, item->pos_);
      return;
    }
    list_.push_front(item);
    item->pos_ = list_.begin();
    item->listed_ = true;
    if (size_.fetch_add(1) + 1 > settings_.max_size) Prune();
  }

  void Prune() {
    size_t size = size_.load();
    size_t n = std::max(settings_.items_to_prune, size - settings_.max_size);
    for (size_t i = 0; i < n && !list_.empty(); ++i) {
      ItemPtr victim = list_.back();
      list_.pop_back();
      victim->listed_ = false;
      victim->removed_ = true;
      size_.fetch_sub(1);
      Bucket& b = BucketFor(victim->key_);
      {
        std::unique_lock lock(b.mu);
        auto it = b.map.find(victim->key_);
        if (it != b.map.end() && it->second == victim) b.map.erase(it);
      }
      if (on_delete_) on_delete_(victim->value_);
    }
  }

  void DoClear() {
    std::vector<std::unique_lock<std::shared_mutex>> locks;
    locks.reserve(buckets_.size());
    for (auto& b : buckets_) locks.emplace_back(b.mu);
    for (auto& b : buckets_) b.map.clear();
    for (auto& item : list_) {
      item->listed_ = false;
      item->removed_ = true;
    }
    list_.clear();
    size_.store(0);
  }

  Settings settings_;
  std::vector<Bucket> buckets_;
  OnDelete on_delete_;

  std::mutex queue_mu_;
  std::condition_variable queue_cv_, space_cv_;
  std::deque<Op> queue_, control_;
  size_t promotes_ = 0, removes_ = 0;
  bool stop_ = false;

  std::list<ItemPtr> list_;
  std::atomic<size_t> size_{0};
  std::thread worker_;
};

}  // namespace zc::cache
