#include "uploader/handler/key_locks.h"

#include <utility>

namespace zc::uploader::handler {

KeyLocks::Hold& KeyLocks::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    Release();
    locks_ = std::exchange(other.locks_, nullptr);
    key_ = std::move(other.key_);
    shared_ = other.shared_;
  }
  return *this;
}

void KeyLocks::Hold::Release() {
  if (auto* locks = std::exchange(locks_, nullptr); locks) locks->Let(key_, shared_);
}

size_t KeyLocks::Keys() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

Result<KeyLocks::Hold> KeyLocks::Take(const Context& ctx, std::string_view key, bool shared) {
  // Before the lock: its registration goes after the lock is let go.
  fiber::CondWait waiting(ctx);
  std::unique_lock lock(mu_);
  // Elements keep their place in the map while others come and go.
  auto it = entries_.try_emplace(std::string(key)).first;
  Entry& e = it->second;
  ++e.users;
  if (!shared) ++e.owners_waiting;
  while (shared ? e.owned || e.owners_waiting > 0 : e.owned || e.sharers > 0) {
    if (auto err = ctx.Err(); err) {
      if (!shared) --e.owners_waiting;
      if (--e.users == 0) {
        entries_.erase(it);
      } else {
        // Sharers may have waited only for this request.
        e.changed.notify_all();
      }
      return Fail(err);
    }
    waiting.Wait(e.changed, lock);
  }
  if (shared) {
    ++e.sharers;
  } else {
    --e.owners_waiting;
    e.owned = true;
  }
  return Hold(this, it->first, shared);
}

void KeyLocks::Let(const std::string& key, bool shared) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  Entry& e = it->second;
  if (shared) {
    --e.sharers;
  } else {
    e.owned = false;
  }
  if (--e.users == 0) {
    entries_.erase(it);
  } else {
    e.changed.notify_all();
  }
}

}  // namespace zc::uploader::handler
