#include "cloud/services/user/directory_passwords.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "common/crypto/encryption.h"

namespace zc::services::user {

// Passwords are numbered from 0 in the order asked; slots_ holds those from first_ on (the ones
// taken are dropped from its front), each with whether it is made. A batch is claimed under the
// lock, made outside it and stored under it again.
struct DirectoryPasswords::Impl {
  struct Slot {
    DirectoryPassword password;
    bool made = false;
  };

  MakeFn make;
  size_t maxHelpers;
  size_t usersPerHelper;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<Slot> slots;
  size_t first = 0;    // the number of the front slot (all before it taken)
  size_t asked = 0;    // slots [first, asked) exist
  size_t claimed = 0;  // slots before it are made or being made
  Error failed;
  bool stopping = false;
  std::vector<std::thread> helpers;

  // Claims the next batch below limit and makes it; false when there is none (lock held on entry
  // and on return).
  bool MakeNext(std::unique_lock<std::mutex>& lock, size_t limit) {
    if (failed || claimed >= limit) return false;
    const size_t from = claimed;
    const size_t n = std::min(encryption::kVMSPasswordLanes, limit - from);
    claimed += n;
    lock.unlock();
    DirectoryPassword made[encryption::kVMSPasswordLanes];
    Error err = make(std::span(made, n));
    lock.lock();
    if (err) {
      if (!failed) failed = std::move(err);
    } else {
      // Slots not made yet are never taken, so the batch's are still there.
      for (size_t k = 0; k < n; ++k) {
        auto& slot = slots[from + k - first];
        slot.password = std::move(made[k]);
        slot.made = true;
      }
    }
    cv.notify_all();
    return true;
  }

  void Helper() {
    std::unique_lock lock(mu);
    while (true) {
      cv.wait(lock, [&] { return stopping || failed || claimed < asked; });
      if (stopping || failed) return;
      MakeNext(lock, asked);
    }
  }

  // The lock is held.
  void Grow(size_t total) {
    if (total <= asked) return;
    slots.resize(slots.size() + (total - asked));
    asked = total;
    const size_t want = std::min(maxHelpers, asked / std::max<size_t>(1, usersPerHelper));
    while (helpers.size() < want) helpers.emplace_back([this] { Helper(); });
    cv.notify_all();
  }
};

DirectoryPasswords::DirectoryPasswords(MakeFn make, size_t maxHelpers, size_t usersPerHelper)
    : impl_(std::make_unique<Impl>()) {
  impl_->make = std::move(make);
  impl_->maxHelpers = maxHelpers;
  impl_->usersPerHelper = usersPerHelper;
}

DirectoryPasswords::~DirectoryPasswords() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  for (auto& h : impl_->helpers) h.join();
}

void DirectoryPasswords::Ask(size_t n) {
  if (n == 0) return;
  std::lock_guard lock(impl_->mu);
  impl_->Grow(impl_->asked + n);
}

void DirectoryPasswords::AskAhead(size_t n) {
  std::lock_guard lock(impl_->mu);
  impl_->Grow(impl_->first + n);
}

Error DirectoryPasswords::Take(std::span<DirectoryPassword> out) {
  auto& s = *impl_;
  std::unique_lock lock(s.mu);
  const size_t end = s.first + out.size();
  s.Grow(end);
  while (true) {
    if (s.failed) return s.failed;
    bool ready = true;
    for (size_t i = s.first; i < end && ready; ++i) ready = s.slots[i - s.first].made;
    if (ready) break;
    // Waiting anyway: make one of the missing batches here, else wait for the helpers'.
    if (!s.MakeNext(lock, end)) s.cv.wait(lock);
  }
  for (auto& p : out) {
    p = std::move(s.slots.front().password);
    s.slots.pop_front();
    ++s.first;
  }
  return {};
}

size_t DirectoryPasswords::Asked() const {
  std::lock_guard lock(impl_->mu);
  return impl_->asked;
}

size_t DirectoryPasswords::Taken() const {
  std::lock_guard lock(impl_->mu);
  return impl_->first;
}

size_t DirectoryPasswords::Helpers() const {
  std::lock_guard lock(impl_->mu);
  return impl_->helpers.size();
}

}  // namespace zc::services::user
