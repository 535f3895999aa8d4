#include "common/http/answer_budget.h"

#include <algorithm>

#include "common/fiber/trim.h"

namespace zc::http {

AnswerBudget::Lease& AnswerBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Release();
    budget_ = std::move(other.budget_);
    bytes_ = other.bytes_;
    ahead_ = other.ahead_;
    other.bytes_ = 0;
  }
  return *this;
}

void AnswerBudget::Lease::Grow(size_t n) {
  if (!budget_ || n == 0) return;
  budget_->Add(n, ahead_);
  bytes_ += n;
}

void AnswerBudget::Lease::Resize(size_t n) {
  if (!budget_) return;
  if (n > bytes_) {
    Grow(n - bytes_);
  } else if (n < bytes_) {
    budget_->GivePart(bytes_ - n, ahead_);
    bytes_ = n;
  }
}

void AnswerBudget::Lease::Release() {
  if (!budget_) return;
  budget_->Give(bytes_, ahead_);
  budget_.reset();
  bytes_ = 0;
}

bool AnswerBudget::GoesAheadLocked(size_t n, uint64_t ticket) const {
  if (n > limit_ / kSmallShare || held_ + n > limit_) return false;
  // The first large request waiting must still fit beside all that went ahead of it.
  for (const Waiter& w : queue_) {
    if (w.ticket == ticket || w.bytes <= limit_ / kSmallShare) continue;
    return w.bytes <= limit_ && ahead_held_ + n + w.bytes <= limit_;
  }
  return true;
}

Result<AnswerBudget::Lease> AnswerBudget::Take(const Context& ctx, size_t n) {
  fiber::CondWait waiter(ctx);
  std::unique_lock lock(mu_);
  constexpr uint64_t kNoTicket = ~uint64_t{0};
  if (queue_.empty() && FitsLocked(n)) {
    held_ += n;
    peak_ = std::max(peak_, held_);
    return Lease(shared_from_this(), n, false);
  }
  if (GoesAheadLocked(n, kNoTicket)) {
    held_ += n;
    ahead_held_ += n;
    peak_ = std::max(peak_, held_);
    return Lease(shared_from_this(), n, true);
  }
  const uint64_t ticket = next_ticket_++;
  queue_.push_back({ticket, n});
  auto leave = [&] {
    queue_.erase(std::find_if(queue_.begin(), queue_.end(), [&](const Waiter& w) { return w.ticket == ticket; }));
  };
  for (;;) {
    const bool first = queue_.front().ticket == ticket;
    if ((first && FitsLocked(n)) || (!first && GoesAheadLocked(n, ticket))) {
      leave();
      held_ += n;
      if (!first) ahead_held_ += n;
      peak_ = std::max(peak_, held_);
      // The next in line may fit beside this one.
      if (!queue_.empty()) cv_.notify_all();
      return Lease(shared_from_this(), n, !first);
    }
    if (Error err = ctx.Err()) {
      leave();
      cv_.notify_all();
      return Fail(err);
    }
    waiter.Wait(cv_, lock);
  }
}

void AnswerBudget::Add(size_t n, bool ahead) {
  std::lock_guard lock(mu_);
  held_ += n;
  if (ahead) ahead_held_ += n;
  peak_ = std::max(peak_, held_);
}

void AnswerBudget::GivePart(size_t n, bool ahead) {
  {
    std::lock_guard lock(mu_);
    held_ -= std::min(n, held_);
    if (ahead) ahead_held_ -= std::min(n, ahead_held_);
  }
  cv_.notify_all();
}

void AnswerBudget::Give(size_t n, bool ahead) {
  bool trim = false;
  {
    std::lock_guard lock(mu_);
    held_ -= std::min(n, held_);
    if (ahead) ahead_held_ -= std::min(n, ahead_held_);
    trim = trim_after_ > 0 && n >= trim_after_;
  }
  cv_.notify_all();
  if (trim && fiber::TrimFreePagesDetached()) {
    std::lock_guard lock(mu_);
    ++trims_;
  }
}

size_t AnswerBudget::Limit() const {
  std::lock_guard lock(mu_);
  return limit_;
}

void AnswerBudget::SetLimit(size_t limit) {
  {
    std::lock_guard lock(mu_);
    limit_ = limit;
  }
  cv_.notify_all();
}

size_t AnswerBudget::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

size_t AnswerBudget::Peak() const {
  std::lock_guard lock(mu_);
  return peak_;
}

void AnswerBudget::ResetPeak() {
  std::lock_guard lock(mu_);
  peak_ = held_;
}

size_t AnswerBudget::Waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

size_t AnswerBudget::Trims() const {
  std::lock_guard lock(mu_);
  return trims_;
}

const std::shared_ptr<AnswerBudget>& ProcessAnswerBudget() {
  static const auto& budget = *new std::shared_ptr<AnswerBudget>(std::make_shared<AnswerBudget>(kDefaultAnswerBudgetBytes));
  return budget;
}

}  // namespace zc::http
