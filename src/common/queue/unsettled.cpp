/*
 * Keeps a mutex-guarded map of handed-over messages by stream sequence and tells their owner by
 * epoch: entries at epoch_ belong to the live consumer, older ones are offered from here. Handed
 * and Failed update entries, ConsumerRemade advances the epoch, and TakeDue and Retry then work on
 * the older entries. own_ and earliestFailed_ let TakeDue and FailedDueBy return without scanning
 * the map.
 */
#include "common/queue/unsettled.h"

namespace zc::queue::detail {

bool Unsettled::Handed(uint64_t seq, uint64_t delivered, Clock::time_point now, int64_t stored) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(seq); it != entries_.end()) {
    // A redelivery moves the entry to the current epoch and clears its failure, so TakeDue passes
    // over it; a stored of 0 keeps the time already known.
    it->second = Entry{delivered, epoch_, false, {}, stored != 0 ? stored : it->second.stored};
    return true;
  }
  if (entries_.size() >= bound_) {
    std::erase_if(entries_, [&](const auto& kv) { return Stale(kv.second, now); });
    if (entries_.size() >= bound_) {
      ++untracked_;
      return false;
    }
  }
  entries_.emplace(seq, Entry{delivered, epoch_, false, {}, stored});
  return true;
}

void Unsettled::Settled(uint64_t seq) {
  std::lock_guard lock(mu_);
  entries_.erase(seq);
}

void Unsettled::Failed(uint64_t seq, uint64_t delivered, Clock::time_point due) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(seq);
  if (it == entries_.end() || it->second.delivered != delivered) return;
  it->second.failed = true;
  it->second.due = due;
  // A lower bound only: erasing an entry does not raise it, which costs FailedDueBy a scan but
  // hides no due message.
  if (it->second.epoch == epoch_) earliestFailed_ = std::min(earliestFailed_, due);
}

size_t Unsettled::ConsumerRemade(Clock::time_point now, Redelivered redelivered) {
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [&](const auto& kv) { return Stale(kv.second, now); });
  // With epoch_ at 3, lost is 3 and the new consumer gets 4; an entry still at 2 was already own.
  const uint64_t lost = epoch_++;
  size_t own = 0;
  for (auto& [seq, e] : entries_) {
    if (e.epoch != lost) {
      ++own;  // already the subscription's own
    } else if (seq >= redelivered.fromSeq || e.stored >= redelivered.storedFrom) {
      e.epoch = epoch_;  // the new consumer delivers it: held as one it handed over
      if (e.failed) earliestFailed_ = std::min(earliestFailed_, e.due);
    } else {
      ++own;
    }
  }
  own_ = own > 0;
  return own;
}

bool Unsettled::FailedDueBy(Clock::time_point t) const {
  std::lock_guard lock(mu_);
  if (earliestFailed_ > t) return false;
  auto earliest = Clock::time_point::max();
  bool any = false;
  for (const auto& [seq, e] : entries_) {
    if (!e.failed || e.epoch != epoch_) continue;
    earliest = std::min(earliest, e.due);
    any = any || e.due <= t;
  }
  earliestFailed_ = earliest;
  return any;
}

size_t Unsettled::ForgetFailedDueBy(Clock::time_point t) {
  std::lock_guard lock(mu_);
  const size_t n = std::erase_if(entries_, [&](const auto& kv) {
    return kv.second.failed && kv.second.epoch == epoch_ && kv.second.due <= t;
  });
  earliestFailed_ = Clock::time_point::min();  // found again by the next look
  return n;
}

size_t Unsettled::Clear() {
  std::lock_guard lock(mu_);
  const size_t n = entries_.size();
  entries_.clear();
  own_ = false;
  earliestFailed_ = Clock::time_point::max();
  return n;
}

std::vector<Unsettled::Offer> Unsettled::TakeDue(Clock::time_point now, size_t most) {
  std::vector<Offer> out;
  std::lock_guard lock(mu_);
  if (!own_) return out;
  bool any = false;
  for (auto& [seq, e] : entries_) {
    if (e.epoch == epoch_) continue;
    // Set before the skips below, so own_ stays true while an own message is in its handler or
    // waiting out its delay.
    any = true;
    if (out.size() >= most || !e.failed || e.due > now) continue;
    e.failed = false;
    ++e.delivered;
    out.push_back(Offer{seq, e.delivered});
  }
  own_ = any;
  return out;
}

void Unsettled::Retry(uint64_t seq, Clock::time_point due) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(seq);
  if (it == entries_.end() || it->second.epoch == epoch_ || it->second.failed) return;
  // Undoes TakeDue's increment: 3 became 4, goes back to 3, and the next offer is 4 again. The
  // failed check above stops a second decrement.
  --it->second.delivered;
  it->second.failed = true;
  it->second.due = due;
}

size_t Unsettled::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

uint64_t Unsettled::Untracked() const {
  std::lock_guard lock(mu_);
  return untracked_;
}

}  // namespace zc::queue::detail
