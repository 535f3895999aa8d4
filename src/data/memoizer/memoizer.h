// Remembers the result of a call, its error included, per key for a fixed time, in a
// least-recently-used cache (5000 entries unless bounded otherwise), and merges overlapping calls
// for one key into one. A memo of texts may also bound the size of a text it keeps: a larger one
// is returned to its callers and not kept, so that the memo holds at most entries × that size.
// Keys are often made of what callers sent (a site id, a camera, a list of ids): a key longer than
// kLongestKeptKey bytes is kept, merged and named in errors by its SHA-256 digest (one no caller
// can make two chosen keys share)
// ("#sha256:<64 hex digits>"), so that an entry's key costs a bounded size whatever came in.
#pragma once

#include <algorithm>
#include <any>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "common/cache/lru_cache.h"
#include "common/context.h"
#include "common/crypto/encryption.h"
#include "common/error.h"
#include "common/fiber/fiber.h"

namespace zc::data::memoizer {

// The longest key kept as it is.
inline constexpr size_t kLongestKeptKey = 1024;

// The key an entry is kept under: the key itself, or the digest of a longer one (and of one that
// begins as a digest does, so that no key given as it is stands for a digested one).
inline std::string KeptKey(const std::string& key) {
  static constexpr std::string_view kDigested = "#sha256:";
  if (key.size() <= kLongestKeptKey && !key.starts_with(kDigested)) return key;
  return std::string(kDigested) + encryption::HexEncode(encryption::CalcSHA256(encryption::AsBytes(key)));
}

template <class T>
class LRUMemoizer {
 public:
  using Func = std::function<Result<T>()>;

  // Values and errors both live `lifetime`; 0 or less stores nothing.
  explicit LRUMemoizer(std::chrono::nanoseconds lifetime) : value_expiration_(lifetime), err_expiration_(lifetime) {}
  LRUMemoizer(std::chrono::nanoseconds value_lifetime, std::chrono::nanoseconds err_lifetime)
      : value_expiration_(value_lifetime), err_expiration_(err_lifetime) {}

  struct Bounds {
    size_t entries = 5000;
    size_t value_bytes = 0;  // texts only: the largest kept; 0 for any
  };
  LRUMemoizer(std::chrono::nanoseconds lifetime, Bounds bounds)
      : storage_(Storage(bounds.entries)),
        value_expiration_(lifetime),
        err_expiration_(lifetime),
        value_bytes_(bounds.value_bytes) {}

  // A live entry's value or stored error as they are; else one call per key at a time (callers
  // that come meanwhile wait and share its result). A new error is returned as
  // "memoize key %q: %w" with the kept key. ttl_for_error, when given, chooses the lifetime of an
  // error; one of no lifetime is not kept. A caller that waited and got such an error, which its
  // own ttl_for_error would keep, takes it for the leading caller's own failure (that caller's
  // request ended) rather than an answer about the key, and calls once itself. An exception of
  // fn reaches its own caller and keeps nothing; those that waited for that call are given
  // "the call ended by an exception" (kept by none), and the next caller calls anew.
  Result<T> Memoize(const std::string& given, const Func& fn,
                    const std::function<std::chrono::nanoseconds(const Error&)>& ttl_for_error = {}) {
    return Memoize(Context::Background(), given, fn, ttl_for_error);
  }

  // The same for a caller whose request is ctx: while it waits for another caller's call it stops
  // waiting when ctx ends, with "memoize key %q: %w" of ctx's error, and that call goes on for
  // the others. ctx does not reach fn: the leading caller's fn carries its own context.
  Result<T> Memoize(const Context& ctx, const std::string& given, const Func& fn,
                    const std::function<std::chrono::nanoseconds(const Error&)>& ttl_for_error = {}) {
    const std::string key = KeptKey(given);
    for (bool first = true;; first = false) {
      if (auto live = storage_.GetLive(key)) return Unpack(live->Value());
      std::shared_ptr<Call> call;
      bool leader = false;
      {
        std::lock_guard lock(mu_);
        auto& slot = calls_[key];
        if (!slot) {
          slot = std::make_shared<Call>();
          leader = true;
        } else {
          ++slot->waiting;
        }
        call = slot;
      }
      if (!leader) {
        fiber::CondWait wait(ctx);  // before the lock: its registration goes after the lock's release
        std::unique_lock lock(call->mu);
        while (!call->done) {
          if (ctx.Done()) {
            lock.unlock();
            std::lock_guard table(mu_);
            --call->waiting;
            return Fail(Wrap(key, ctx.Err()));
          }
          wait.Wait(call->cv, lock);
        }
        if (call->result) return *call->result;
        if (first && !call->kept && ttl_for_error &&
            ttl_for_error(call->result.error()) > std::chrono::nanoseconds::zero()) {
          continue;
        }
        return Fail(Wrap(key, call->result.error()));
      }
      return Lead(key, *call, fn, ttl_for_error);
    }
  }

  // How many callers wait now for the call under way for key (none when no call is); one whose
  // context ended while it waited has left.
  size_t Waiting(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = calls_.find(KeptKey(key));
    return it == calls_.end() ? 0 : it->second->waiting;
  }

  // The value of a live entry (a stored error gives nothing).
  std::optional<T> Get(const std::string& key) {
    auto live = storage_.GetLive(KeptKey(key));
    if (!live || live->Value().err) return std::nullopt;
    return live->Value().value;
  }
  void Delete(const std::string& key) { storage_.Delete(KeptKey(key)); }

 private:
  struct Entry {
    std::optional<T> value;
    Error err;
  };
  struct Call {
    std::mutex mu;
    fiber::CondVar cv;  // a caller in a fiber waits for the first one as a fiber
    bool done = false;
    bool kept = true;    // false: a failure that was given no lifetime
    size_t waiting = 0;  // callers that wait for it (under the memo's mu_)
    Result<T> result = Fail(NewError("not run"));
  };

  // The call of the leading caller of key: its result kept as its lifetime says, then given to
  // the callers that waited. A call that throws keeps nothing: the exception goes on to the
  // leading caller, the waiting ones are given an error, and the key is free for the next call.
  Result<T> Lead(const std::string& key, Call& call, const Func& fn,
                 const std::function<std::chrono::nanoseconds(const Error&)>& ttl_for_error) {
    Result<T> result = Fail(NewError("not run"));
    bool kept = true;
    try {
      if (auto live = storage_.GetLive(key)) {
        result = Unpack(live->Value());
      } else {
        result = fn();
        auto ttl = result ? value_expiration_ : (ttl_for_error ? ttl_for_error(result.error()) : err_expiration_);
        kept = result || ttl > std::chrono::nanoseconds::zero();
        if (ttl > std::chrono::nanoseconds::zero() && (!result || Keeps(*result))) {
          storage_.Set(key,
                       Entry{result ? std::optional<T>(*result) : std::nullopt, result ? Error() : result.error()},
                       std::chrono::duration_cast<cache::Clock::duration>(ttl));
        }
      }
    } catch (...) {
      Finish(key, call, Fail(NewError("the call ended by an exception")), false);
      throw;
    }
    Finish(key, call, result, kept);
    if (!result) return Fail(Wrap(key, result.error()));
    return result;
  }

  // Ends the call of key: out of the table, its result given to the callers that wait for it.
  void Finish(const std::string& key, Call& call, const Result<T>& result, bool kept) {
    // The call leaves the table before its callers wake: one that calls again for itself then
    // starts a call of its own rather than finding this one, ended, still there.
    {
      std::lock_guard lock(mu_);
      calls_.erase(key);
    }
    {
      std::lock_guard lock(call.mu);
      call.result = result;
      call.kept = kept;
      call.done = true;
    }
    call.cv.notify_all();
  }
  static cache::Settings Storage(size_t entries) {
    cache::Settings s;
    s.max_size = std::max<size_t>(entries, 1);
    s.items_to_prune = std::max<size_t>(s.max_size / 10, 1);
    return s;
  }
  bool Keeps(const T& value) const {
    if constexpr (std::is_same_v<T, std::string>) {
      return value_bytes_ == 0 || value.size() <= value_bytes_;
    } else {
      return true;
    }
  }
  static Result<T> Unpack(const Entry& e) {
    if (e.err) return Fail(e.err);
    return *e.value;
  }
  static Error Wrap(const std::string& key, const Error& err) {
    std::string quoted = "\"";
    for (char c : key) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    return Errorf("memoize key {}\": {}", quoted, err);
  }

  cache::LRUCache<Entry> storage_;
  std::chrono::nanoseconds value_expiration_;
  std::chrono::nanoseconds err_expiration_;
  size_t value_bytes_ = 0;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Call>> calls_;
};

}  // namespace zc::data::memoizer
