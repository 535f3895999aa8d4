#include "cloud/util/distribmutex/distribmutex.h"

#include <thread>

#include "common/xid.h"

namespace zc::util {

DistributedMutex::DistributedMutex(std::shared_ptr<Locker> locker, Timing timing)
    : locker_(std::move(locker)), timing_(timing) {}

DistributedMutex::~DistributedMutex() {
  std::lock_guard lock(mu_);
  for (auto& [id, renewal] : renew_cancel_fns_) renewal.cancel();
}

Result<bool> DistributedMutex::IsLocked(const Context& ctx, const std::string& key) {
  return locker_->IsLocked(ctx, key);
}

std::string DistributedMutex::StartRenewal(const Context& ctx, const std::string& key, const std::string& token) {
  auto [child, cancel] = WithCancel(ctx);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mu_);
  // Renewals of this key's earlier locks that have stopped (their locks lapsed) are forgotten;
  // one still running is refused at its next renewal, as its token is no longer the lock's.
  for (auto it = renew_cancel_fns_.lower_bound({key, ""}); it != renew_cancel_fns_.end() && it->first.first == key;) {
    it = it->second.ended->load() ? renew_cancel_fns_.erase(it) : std::next(it);
  }
  renew_cancel_fns_[{key, token}] = Renewal{cancel, ended};
  std::thread([locker = locker_, child = child, key, token, ended, timing = timing_] {
    while (!child.WaitFor(timing.renew_interval)) {
      auto held = locker->RenewLockTTLAs(child, key, timing.expiration_time, token);
      if (!held || !*held) break;
    }
    ended->store(true);
  }).detach();
  return token;
}

Result<std::string> DistributedMutex::TakeOnce(const Context& ctx, const std::string& key) {
  std::string token = RandomID();
  if (Error err = locker_->LockAs(ctx, key, token); err) return Fail(err);
  return StartRenewal(ctx, key, token);
}

Result<std::string> DistributedMutex::TryLock(const Context& ctx, const std::string& key) { return TakeOnce(ctx, key); }

Result<std::string> DistributedMutex::Lock(const Context& ctx, const std::string& key) {
  while (true) {
    if (auto err = ctx.Err(); err) return Fail(err);
    auto token = TakeOnce(ctx, key);
    if (token || token.error() != ErrAlreadyLocked()) return token;
    if (ctx.WaitFor(timing_.lock_retry_interval)) return Fail(ctx.Err());
  }
}

Error DistributedMutex::Unlock(const Context& ctx, const std::string& key, const std::string& token) {
  std::lock_guard lock(mu_);
  Error noted;
  if (auto it = renew_cancel_fns_.find({key, token}); it != renew_cancel_fns_.end()) {
    it->second.cancel();
    renew_cancel_fns_.erase(it);
  } else {
    noted = NewError(fmt::format("failed to cancel renew expire ttl, cancel func for key '{}' not found", key));
  }
  auto released = locker_->ResetAs(ctx, key, token);
  if (!released) return Join({Errorf("failed to unlock mutex: {}", released.error()), noted});
  if (noted) return noted;
  if (!*released) return NewError(fmt::format("failed to unlock mutex: key '{}' is not held with this token", key));
  return {};
}

std::shared_ptr<DistributedMutex> New(std::shared_ptr<Locker> locker) {
  return std::make_shared<DistributedMutex>(std::move(locker));
}

}  // namespace zc::util
