#include "cloud/appservices/lpr/builds.h"

#include <malloc.h>

#include <algorithm>

namespace zc::appservices::lpr {

ChangeSetBuilds& ChangeSetBuilds::Process() {
  static ChangeSetBuilds& builds = *new ChangeSetBuilds();
  return builds;
}

Result<std::shared_ptr<void>> ChangeSetBuilds::Take(const Context& ctx) {
  {
    fiber::CondWait waiting(ctx);
    std::unique_lock lock(mu_);
    ++waiting_;
    while (building_ >= limit_) {
      if (auto err = ctx.Err(); err) {
        --waiting_;
        return Fail(err);
      }
      waiting.Wait(cv_, lock);
    }
    --waiting_;
    ++building_;
    most_ = std::max(most_, building_);
  }
  // The handle owns nothing of its own: its deleter gives the place back.
  return std::shared_ptr<void>(static_cast<void*>(this), [](void* self) { static_cast<ChangeSetBuilds*>(self)->GiveBack(); });
}

void ChangeSetBuilds::GiveBack() {
  bool trim = false;
  {
    std::lock_guard lock(mu_);
    --building_;
    if (building_ == 0 && large_ && !trimming_) {
      trimming_ = trim = true;
      large_ = false;
    }
  }
  cv_.notify_all();
  if (!trim) return;
  // malloc_trim walks every arena of the allocator: on the pool of blocking work, never on a loop;
  // a thread outside any loop trims itself.
  auto done = [this] {
    ::malloc_trim(0);
    std::lock_guard lock(mu_);
    trimming_ = false;
    ++trims_;
  };
  if (fiber::InFiber()) {
    if (fiber::RunDetached(done)) return;
    std::lock_guard lock(mu_);
    trimming_ = false;
    return;
  }
  done();
}

void ChangeSetBuilds::NoteRows(size_t rows) {
  if (rows < kTrimAfterRows) return;
  std::lock_guard lock(mu_);
  large_ = true;
}

void ChangeSetBuilds::SetLimit(size_t limit) {
  {
    std::lock_guard lock(mu_);
    limit_ = limit == 0 ? 1 : limit;
  }
  cv_.notify_all();
}

size_t ChangeSetBuilds::Limit() const {
  std::lock_guard lock(mu_);
  return limit_;
}

size_t ChangeSetBuilds::Building() const {
  std::lock_guard lock(mu_);
  return building_;
}

size_t ChangeSetBuilds::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

size_t ChangeSetBuilds::MostAtOnce() const {
  std::lock_guard lock(mu_);
  return most_;
}

void ChangeSetBuilds::ResetMost() {
  std::lock_guard lock(mu_);
  most_ = building_;
}

size_t ChangeSetBuilds::Trims() const {
  std::lock_guard lock(mu_);
  return trims_;
}

}  // namespace zc::appservices::lpr
