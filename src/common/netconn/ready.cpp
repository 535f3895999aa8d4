/*
 * Passes stream tags from notifying threads to one taking thread in arrival order, with a sorted
 * copy beside the list to drop repeats.
 */
#include "common/netconn/ready.h"

#include <algorithm>

namespace zc::netconn {

void ReadyQueue::Readable(uint64_t tag) {
  std::lock_guard lk(mu_);
  auto it = std::lower_bound(queued_.begin(), queued_.end(), tag);
  if (it != queued_.end() && *it == tag) return;
  queued_.insert(it, tag);
  tags_.push_back(tag);
  if (waiting_) cv_.notify_one();
}

bool ReadyQueue::Take(std::vector<uint64_t>& out, Deadline until) {
  out.clear();
  std::unique_lock lk(mu_);
  while (tags_.empty()) {
    if (until != kNoDeadline && Clock::now() >= until) return false;
    // Set and cleared under mu_, so Readable skips the notify when nobody waits.
    waiting_ = true;
    if (until == kNoDeadline) {
      cv_.wait(lk);
    } else {
      cv_.wait_until(lk, until);
    }
    waiting_ = false;
  }
  out.swap(tags_);
  queued_.clear();
  return true;
}

}  // namespace zc::netconn
