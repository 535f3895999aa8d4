/*
 * Retries failed throw-offs on one worker thread that sleeps until the earliest due entry. Add
 * fills the deque and run takes entries out, calls the attempt without the lock, and puts an entry
 * back with a later due time if it may be tried again. The mutex guards the deque and both flags,
 * and one condition variable serves the worker and WaitIdle alike, so each change is announced
 * with notify_all.
 */
#include "cloud/service/streaming/retries.h"

#include <algorithm>
#include <tuple>
#include <utility>

namespace zc::service::streaming {

ThrowOffRetries::ThrowOffRetries(ThrowOffRetryOptions options, Attempt attempt, Error final_err, log::Logger log)
    : options_(std::move(options)), attempt_(std::move(attempt)), final_err_(std::move(final_err)), log_(std::move(log)) {
  std::tie(ctx_, cancel_) = WithCancel(Context::Background());
}

ThrowOffRetries::~ThrowOffRetries() {
  {
    // Set under the lock so the worker cannot check the flag, miss the notification and then sleep
    // for good, which would hang the join.
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cancel_();
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
}

bool ThrowOffRetries::Add(std::string path, int64_t key_id) {
  const auto log = log_.WithField("streaming key id", key_id);
  if (options_.waits.empty()) {
    log.Warn("the publisher of a deleted streaming key is not thrown off the media server again: no attempts are set");
    return false;
  }
  {
    std::lock_guard lk(mu_);
    if (stopping_) return false;
    if (pending_.size() < options_.capacity) {
      pending_.push_back({.path = std::move(path),
                          .key_id = key_id,
                          .due = std::chrono::steady_clock::now() + options_.waits.front()});
      if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
      changed_.notify_all();
      return true;
    }
  }
  log.Warn("too many publishers of deleted streaming keys wait to be thrown off the media server; not retried");
  return false;
}

void ThrowOffRetries::WaitIdle() {
  std::unique_lock lk(mu_);
  // Stopping also ends the wait, even with paths still pending.
  changed_.wait(lk, [this] { return stopping_ || (pending_.empty() && !busy_); });
}

void ThrowOffRetries::run() {
  std::unique_lock lk(mu_);
  while (!stopping_) {
    if (pending_.empty()) {
      changed_.wait(lk);
      continue;
    }
    auto next = std::min_element(pending_.begin(), pending_.end(),
                                 [](const Entry& a, const Entry& b) { return a.due < b.due; });
    if (next->due > std::chrono::steady_clock::now()) {
      // A new entry or a stop can wake it early, so the loop picks the minimum afresh.
      changed_.wait_until(lk, next->due);
      continue;
    }
    Entry e = std::move(*next);
    pending_.erase(next);
    // Keeps WaitIdle blocked while the entry is out of the deque.
    busy_ = true;
    lk.unlock();
    Error err = attempt_(ctx_, e.path);
    ++e.attempts;
    const auto log = log_.WithField("streaming key id", e.key_id).WithField("attempt", static_cast<int64_t>(e.attempts));
    if (!err) {
      log.Info("threw the publisher of a deleted streaming key off the media server");
    } else if (Is(err, final_err_) || e.attempts >= options_.waits.size()) {
      log.WithError(err).Warn("gave up throwing the publisher of a deleted streaming key off the media server");
    } else {
      log.WithError(err).Debug("failed to throw the publisher of a deleted streaming key off the media server; trying again");
    }
    lk.lock();
    busy_ = false;
    if (err && !Is(err, final_err_) && e.attempts < options_.waits.size() && !stopping_) {
      // attempts, already incremented, indexes the next wait: with waits of 10 s, 60 s and 3 min,
      // the first failure gives waits[1], 60 s; the third reaches the size and ends it.
      e.due = std::chrono::steady_clock::now() + options_.waits[e.attempts];
      pending_.push_back(std::move(e));
    }
    changed_.notify_all();
  }
}

}  // namespace zc::service::streaming
