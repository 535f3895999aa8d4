#include "cloud/util/distribmutex/distribmutex.h"

#include <thread>

namespace zc::util {

DistributedMutex::DistributedMutex(std::shared_ptr<Locker> locker, Timing timing)
    : locker_(std::move(locker)), timing_(timing) {}

DistributedMutex::~DistributedMutex() {
  std::lock_guard lock(mu_);
  for (auto& [key, cancel] : renew_cancel_fns_) cancel();
}

Result<bool> DistributedMutex::IsLocked(const Context& ctx, const std::string& key) {
  return locker_->IsLocked(ctx, key);
}

void DistributedMutex::StartRenewal(const Context& ctx, const std::string& key) {
  auto [child, cancel] = WithCancel(ctx);
  std::lock_guard lock(mu_);
  // An earlier renewal of a lapsed lock is not cancelled here; it ends at its next refused renewal.
  renew_cancel_fns_[key] = cancel;
  std::thread([locker = locker_, child = child, key, timing = timing_] {
    while (!child.WaitFor(timing.renew_interval)) {
      auto held = locker->RenewLockTTL(child, key, timing.expiration_time);
      if (!held || !*held) return;
    }
  }).detach();
}

Error DistributedMutex::TryLock(const Context& ctx, const std::string& key) {
  if (auto err = locker_->Lock(ctx, key); err) return err;
  StartRenewal(ctx, key);
  return {};
}

Error DistributedMutex::Lock(const Context& ctx, const std::string& key) {
  while (true) {
    if (auto err = ctx.Err(); err) return err;
    Error err = locker_->Lock(ctx, key);
    if (!err) {
      StartRenewal(ctx, key);
      return {};
    }
    if (err != ErrAlreadyLocked()) return err;
    if (ctx.WaitFor(timing_.lock_retry_interval)) return ctx.Err();
  }
}

Error DistributedMutex::Unlock(const Context& ctx, const std::string& key) {
  std::lock_guard lock(mu_);
  Error noted;
  if (auto it = renew_cancel_fns_.find(key); it != renew_cancel_fns_.end()) {
    it->second();
    renew_cancel_fns_.erase(it);
  } else {
    noted = NewError(fmt::format("failed to cancel renew expire ttl, cancel func for key '{}' not found", key));
  }
  if (Error err = locker_->Reset(ctx, key); err) {
    return Join({Errorf("failed to unlock mutex: {}", err), noted});
  }
  return noted;
}

std::shared_ptr<DistributedMutex> New(std::shared_ptr<Locker> locker) {
  return std::make_shared<DistributedMutex>(std::move(locker));
}

}  // namespace zc::util
