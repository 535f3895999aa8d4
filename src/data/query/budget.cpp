/*
 * Counts the rows and bytes held by all shares under one mutex, and makes a caller wait on a
 * condition variable while its claim does not fit. Take admits a share by its rows, Grow then adds
 * bytes to it piece by piece, and Shrink and the share's destructor return what was counted
 * through GiveBack, which wakes the waiters. Every counter must go down by exactly what it went
 * up, so a share remembers its sizes and whether it was counted as large. A share holds its budget
 * by shared pointer, so the budget outlives it.
 */
#include "data/query/budget.h"

#include <algorithm>

#include "common/fiber/trim.h"

namespace zc::data::query {

const Error& ErrResultsBusy() {
  static const Error& e =
      *new Error(NewError("query results held at once are at the service's bound: ask again shortly"));
  return e;
}

const Error& ErrAnswerBytes() {
  static const Error& e = *new Error(NewError("query result beyond the bytes an answer holds"));
  return e;
}

ResultBudget::Share::~Share() {
  if (budget_) budget_->GiveBack(rows_, large_, true, taken_, bytes_);
}

Error ResultBudget::Share::Grow(const Context& ctx, size_t bytes) {
  if (!budget_ || bytes == 0) return {};
  ResultBudget& b = *budget_;
  // Compared by subtraction so that the sum cannot overflow: with a bound of 100 and 70 held, 40
  // more is refused because 70 > 100 - 40.
  if (const size_t bound = b.AnswerBytes(); bound > 0 && (bytes > bound || bytes_ > bound - bytes)) {
    return ErrAnswerBytes();
  }
  const auto until = std::chrono::steady_clock::now() + b.opts_.patience;
  fiber::CondWait waiting(ctx, until);
  std::unique_lock lock(b.mu_);
  while (!b.FitsBytes(bytes_, bytes)) {
    if (auto err = ctx.Err(); err) return err;
    if (std::chrono::steady_clock::now() >= until) return ErrResultsBusy();
    waiting.Wait(b.cv_, lock);
  }
  b.held_bytes_ += bytes;
  // Only the growth past the small bytes counts as large: with 8 MiB small, going from 6 to 11 MiB
  // adds 3 here and 5 above.
  b.held_large_bytes_ += b.LargeBytes(bytes_ + bytes) - b.LargeBytes(bytes_);
  bytes_ += bytes;
  return {};
}

void ResultBudget::Share::Shrink(size_t rows) {
  if (!budget_ || rows >= rows_) return;
  budget_->GiveBack(rows_ - rows, large_, false, taken_);
  rows_ = rows;
}

bool ResultBudget::Fits(size_t rows, bool large) const {
  if (opts_.rows == 0) return true;
  if (held_ + rows > opts_.rows) return false;
  return !large || held_large_ + rows <= LargeRoom();
}

Result<ResultBudget::SharePtr> ResultBudget::Take(const Context& ctx, size_t rows) {
  if (opts_.rows == 0 && !CountsBytes()) return SharePtr(new Share(nullptr, rows, false));
  const bool large = opts_.rows > 0 && Large(rows);
  // Without this cap an oversized request could never fit and would wait in vain. With a budget of
  // 1000 and small at 100, a request for 5000 is counted as 900.
  if (opts_.rows > 0) rows = std::min(rows, large ? LargeRoom() : opts_.rows);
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

bool ResultBudget::FitsBytes(size_t from, size_t more) const {
  if (opts_.bytes == 0) return true;
  if (held_bytes_ + more > opts_.bytes) return false;
  return held_large_bytes_ + (LargeBytes(from + more) - LargeBytes(from)) <= LargeBytesRoom();
}

size_t ResultBudget::AnswerBytes() const {
  size_t bound = opts_.answer_bytes;
  if (opts_.bytes > 0) {
    // What a share alone may come to: its small bytes and the room of the large ones.
    const size_t alone = std::min(opts_.bytes, opts_.small_bytes + LargeBytesRoom());
    bound = bound > 0 ? std::min(bound, alone) : alone;
  }
  return bound;
}

void ResultBudget::GiveBack(size_t rows, bool large, bool last, size_t taken, size_t bytes) {
  bool trim = false;
  {
    std::lock_guard lock(mu_);
    held_ -= rows;
    if (large) held_large_ -= rows;
    held_bytes_ -= bytes;
    // Equals the sum of the differences Grow added, since those telescope from zero; Shrink passes
    // no bytes and so leaves this count alone.
    held_large_bytes_ -= LargeBytes(bytes);
    const bool many = (opts_.trim_after > 0 && taken >= opts_.trim_after) ||
                      (opts_.trim_after_bytes > 0 && bytes >= opts_.trim_after_bytes);
    trim = last && many && held_large_ == 0 && held_large_bytes_ == 0;
  }
  // Waiters ask for different amounts, so all are woken and each checks again whether it fits.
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

size_t ResultBudget::HeldBytes() const {
  std::lock_guard lock(mu_);
  return held_bytes_;
}

size_t ResultBudget::Trims() const {
  std::lock_guard lock(mu_);
  return trims_;
}

}  // namespace zc::data::query
