#include "data/query/budget.h"

#include <algorithm>

#include "common/fiber/trim.h"

namespace zc::data::query {

const Error& ErrResultsBusy() {
  static const Error& e =
      *new Error(NewError("query results held at once are at the service's bound: ask again shortly"));
  return e;
}

ResultBudget::Share::~Share() {
  if (budget_) budget_->GiveBack(rows_, large_, true, taken_);
}

void ResultBudget::Share::Shrink(size_t rows) {
  if (!budget_ || rows >= rows_) return;
  budget_->GiveBack(rows_ - rows, large_, false, taken_);
  rows_ = rows;
}

bool ResultBudget::Fits(size_t rows, bool large) const {
  if (held_ + rows > opts_.rows) return false;
  return !large || held_large_ + rows <= LargeRoom();
}

Result<ResultBudget::SharePtr> ResultBudget::Take(const Context& ctx, size_t rows) {
  if (opts_.rows == 0) return SharePtr(new Share(nullptr, rows, false));
  const bool large = Large(rows);
  rows = std::min(rows, large ? LargeRoom() : opts_.rows);
  const auto until = std::chrono::steady_clock::now() + opts_.patience;
  fiber::CondWait waiting(ctx, until);
  std::unique_lock lock(mu_);
  while (!Fits(rows, large)) {
    if (auto err = ctx.Err(); err) return Fail(err);
    if (std::chrono::steady_clock::now() >= until) return Fail(ErrResultsBusy());
    waiting.Wait(cv_, lock);
  }
  held_ += rows;
  if (large) held_large_ += rows;
  return SharePtr(new Share(shared_from_this(), rows, large));
}

void ResultBudget::GiveBack(size_t rows, bool large, bool last, size_t taken) {
  bool trim = false;
  {
    std::lock_guard lock(mu_);
    held_ -= rows;
    if (large) held_large_ -= rows;
    trim = last && opts_.trim_after > 0 && taken >= opts_.trim_after && held_large_ == 0;
  }
  cv_.notify_all();
  if (!trim) return;
  (void)fiber::TrimFreePagesDetached([self = shared_from_this()] {
    std::lock_guard lock(self->mu_);
    ++self->trims_;
  });
}

size_t ResultBudget::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

size_t ResultBudget::Trims() const {
  std::lock_guard lock(mu_);
  return trims_;
}

}  // namespace zc::data::query
