#include "common/queue/unsettled.h"

namespace zc::queue::detail {

bool Unsettled::Handed(uint64_t seq, uint64_t delivered, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(seq); it != entries_.end()) {
    it->second = Entry{delivered, epoch_, false, {}};
    return true;
  }
  if (entries_.size() >= bound_) {
    std::erase_if(entries_, [&](const auto& kv) { return Stale(kv.second, now); });
    if (entries_.size() >= bound_) {
      ++untracked_;
      return false;
    }
  }
  entries_.emplace(seq, Entry{delivered, epoch_, false, {}});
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
}

size_t Unsettled::ConsumerRemade(Clock::time_point now) {
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [&](const auto& kv) { return Stale(kv.second, now); });
  ++epoch_;
  own_ = !entries_.empty();
  return entries_.size();
}

size_t Unsettled::Clear() {
  std::lock_guard lock(mu_);
  const size_t n = entries_.size();
  entries_.clear();
  own_ = false;
  return n;
}

std::vector<Unsettled::Offer> Unsettled::TakeDue(Clock::time_point now, size_t most) {
  std::vector<Offer> out;
  std::lock_guard lock(mu_);
  if (!own_) return out;
  bool any = false;
  for (auto& [seq, e] : entries_) {
    if (e.epoch == epoch_) continue;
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
