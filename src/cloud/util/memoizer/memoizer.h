// Remembers, per key and for a while, what an expensive loader produced (value and error), in
// this process's memory on the shared cache. Successes and failures have their own lifetimes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <tuple>

#include "cloud/errors/entity.h"
#include "common/cache/lru_cache.h"
#include "common/error.h"

namespace zc::memoize {

using Duration = std::chrono::nanoseconds;

template <class T>
class Memoizer {
 public:
  using Loader = std::function<std::pair<T, Error>()>;
  using LoaderWithTTL = std::function<std::tuple<T, Duration, Error>()>;
  virtual ~Memoizer() = default;
  virtual void Clear() = 0;
  virtual void Delete(const std::string& key) = 0;
  virtual std::pair<T, Error> Memoize(const std::string& key, const Loader& loader) = 0;
  virtual std::pair<T, Error> MemoizeWithTTL(const std::string& key, const LoaderWithTTL& loader) = 0;
};

template <class T>
class InMemoryMemoizer : public Memoizer<T> {
 public:
  using Loader = typename Memoizer<T>::Loader;
  using LoaderWithTTL = typename Memoizer<T>::LoaderWithTTL;
  // Called on the cache's thread for every outcome that leaves by Delete, replacement or pruning.
  using OnDelete = std::function<void(const T&, const Error&)>;

  struct Entry {
    T value;
    Error err;
  };

  InMemoryMemoizer(Duration value_expiration, Duration err_expiration, OnDelete on_delete = nullptr)
      : storage_(cache::Settings{},
                 on_delete ? typename cache::LRUCache<Entry>::OnDelete(
                                 [cb = std::move(on_delete)](const Entry& e) { cb(e.value, e.err); })
                           : nullptr),
        value_expiration_(value_expiration), err_expiration_(err_expiration) {}

  std::pair<T, Error> Memoize(const std::string& key, const Loader& loader) override {
    if (auto item = storage_.GetLive(key)) return {item->Value().value, item->Value().err};
    auto [value, err] = loader();
    Duration ttl = err ? err_expiration_ : value_expiration_;
    if (ttl > Duration::zero()) Store(key, value, err, ttl);
    return {std::move(value), std::move(err)};
  }

  std::pair<T, Error> MemoizeWithTTL(const std::string& key, const LoaderWithTTL& loader) override {
    if (auto item = storage_.GetLive(key)) return {item->Value().value, item->Value().err};
    auto [value, ttl, err] = loader();
    if (ttl > Duration::zero()) Store(key, value, err, ttl);
    return {std::move(value), std::move(err)};
  }

  // The remembered outcome; model::ErrEntityNotFound() when none is live. Never loads.
  std::pair<T, Error> Get(const std::string& key) {
    if (auto item = storage_.GetLive(key)) return {item->Value().value, item->Value().err};
    return {T{}, model::ErrEntityNotFound()};
  }

  void Delete(const std::string& key) override { storage_.Delete(key); }
  void Clear() override { storage_.Clear(); }

  // Visits every held key and value (expired ones too) until visit returns false; visit must not
  // write to this memoizer.
  template <class F>
  void ForEachFunc(F&& visit) {
    storage_.ForEach([&](const std::string& k, const Entry& e) { return visit(k, e.value); });
  }

  cache::LRUCache<Entry>& Storage() { return storage_; }

 private:
  void Store(const std::string& key, const T& value, const Error& err, Duration ttl) {
    storage_.Set(key, Entry{value, err}, std::chrono::duration_cast<cache::Clock::duration>(ttl));
  }

  cache::LRUCache<Entry> storage_;
  Duration value_expiration_;
  Duration err_expiration_;
};

template <class T>
std::shared_ptr<InMemoryMemoizer<T>> NewInMemoryMemoizer(Duration value_expiration, Duration err_expiration) {
  return std::make_shared<InMemoryMemoizer<T>>(value_expiration, err_expiration);
}

template <class T>
std::shared_ptr<InMemoryMemoizer<T>> NewInMemoizerOnDelete(Duration value_expiration, Duration err_expiration,
                                                           typename InMemoryMemoizer<T>::OnDelete on_delete) {
  return std::make_shared<InMemoryMemoizer<T>>(value_expiration, err_expiration, std::move(on_delete));
}

}  // namespace zc::memoize
