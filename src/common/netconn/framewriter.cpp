/*
 * Gathers frames from many threads into batches and writes them to one connection, one batch at a
 * time. A writer that finds the connection idle sends its own frame and whatever is queued;
 * otherwise frames wait in per-class queues for the thread in Serve or for the current writer. The
 * mutex guards the queues and counters and is released during the write itself, when the writing_
 * flag keeps other writers out. The first failure, or Stop, ends the writer for good, and later
 * calls return that error.
 */
#include "common/netconn/framewriter.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace zc::netconn {

namespace {
constexpr size_t kMaxBatch = 256;
constexpr int kExtraRounds = 2;
}

FrameWriter::FrameWriter(ConnPtr conn, Options options)
    : conn_(std::move(conn)), opts_(std::move(options)), queues_(std::max(1, opts_.classes)) {}

bool FrameWriter::Stopped() const {
  std::lock_guard lk(mu_);
  return stopped_;
}

size_t FrameWriter::Queued() const {
  std::lock_guard lk(mu_);
  return pending_;
}

// Drains the queues in class order, lowest index first, and first in, first out within a class.
// Marking a waiter taken tells its thread that the frame can no longer be withdrawn.
void FrameWriter::takeAllLocked(std::vector<Pending>& batch) {
  size_t before = batch.size();
  for (auto& q : queues_) {
    while (!q.empty() && batch.size() < kMaxBatch) {
      Pending p = std::move(q.front());
      q.pop_front();
      --pending_;
      if (p.waiter) p.waiter->taken = true;
      batch.push_back(std::move(p));
    }
  }
  // Wake as many writers waiting for room as there is new room.
  for (size_t i = before; i < batch.size(); ++i) space_cv_.notify_one();
}

// Runs without the lock. iov_ is a shared member, so only the thread that set writing_ may call
// this.
Error FrameWriter::writeBatch(const std::vector<Pending>& batch) {
  iov_.clear();
  for (const auto& p : batch) {
    iov_.push_back({const_cast<char*>(p.hdr), p.hlen});
    if (p.blen > 0) iov_.push_back({const_cast<char*>(p.body), p.blen});
  }
  conn_->SetWriteDeadline(opts_.write_timeout > std::chrono::nanoseconds::zero() ? Clock::now() + opts_.write_timeout
                                                                             : kNoDeadline);
  return conn_->WriteBuffers(iov_);
}

// Settles a written or failed batch: returns copied bytes to the budget, keeps their buffers for
// reuse while the spare total allows, and wakes the waiting writers. self is the calling thread's
// own waiter, which gets the result directly.
void FrameWriter::finishLocked(std::vector<Pending>& batch, const Error& err, const Waiter* self) {
  for (auto& p : batch) {
    if (p.owned) {
      copied_ -= p.blen;
      if (spare_bytes_ + p.owned_cap <= kCopyBudget) {
        spare_bytes_ += p.owned_cap;
        spare_.push_back({std::move(p.owned), p.owned_cap});
      }
    }
    if (p.waiter && p.waiter != self) {
      p.waiter->done = true;
      p.waiter->err = err;
      // Notified under the lock: the waiter lives on its thread's stack and could be gone once the
      // lock is released.
      p.waiter->cv.notify_one();
    }
  }
  batch.clear();
}

bool FrameWriter::removeLocked(const Waiter* w) {
  for (auto& q : queues_) {
    auto it = std::find_if(q.begin(), q.end(), [w](const Pending& p) { return p.waiter == w; });
    if (it != q.end()) {
      q.erase(it);
      --pending_;
      space_cv_.notify_one();
      return true;
    }
  }
  return false;
}

// Returns true only for the call that stops the writer. A batch being written is no longer in the
// queues, so its waiters hear from finishLocked instead.
bool FrameWriter::failLocked(const Error& err) {
  if (stopped_) return false;
  stopped_ = true;
  stop_err_ = err;
  for (auto& q : queues_) {
    for (auto& p : q) {
      if (p.waiter) {
        p.waiter->done = true;
        p.waiter->err = err;
        p.waiter->cv.notify_one();
      }
    }
    q.clear();
  }
  pending_ = 0;
  serve_cv_.notify_all();
  space_cv_.notify_all();
  return true;
}

void FrameWriter::Stop(const Error& err) {
  std::lock_guard lk(mu_);
  failLocked(err);
}

Error FrameWriter::writeQueuedLocked(std::unique_lock<std::mutex>& lk, std::vector<Pending>& batch) {
  takeAllLocked(batch);
  lk.unlock();
  Error err = writeBatch(batch);
  lk.lock();
  finishLocked(batch, err, nullptr);
  return err;
}

// Returns with the lock released, so the callback may call back into this writer. It runs at most
// once, and not at all after Stop.
void FrameWriter::failWithLocked(std::unique_lock<std::mutex>& lk, const Error& err) {
  bool first = failLocked(err);
  lk.unlock();
  if (first && opts_.on_write_error) opts_.on_write_error(err);
}

// reserved_ counts frames still being copied outside the lock: with a limit of 4, 3 queued and 1
// reserved means full. Also returns true when stopped, so callers must check stopped_ next.
bool FrameWriter::waitForRoomLocked(std::unique_lock<std::mutex>& lk, Deadline deadline) {
  while (!stopped_ && pending_ + reserved_ >= opts_.max_pending) {
    if (deadline == kNoDeadline) {
      space_cv_.wait(lk);
    } else if (space_cv_.wait_until(lk, deadline) == std::cv_status::timeout &&
               pending_ + reserved_ >= opts_.max_pending && !stopped_) {
      return false;
    }
  }
  return true;
}

void FrameWriter::Wake() {
  std::lock_guard lk(mu_);
  // The flag stays set until Serve sees it, so a wake-up sent while no thread is in Serve is not
  // lost.
  wake_ = true;
  serve_cv_.notify_all();
}

Error FrameWriter::Write(std::string_view hdr, std::string_view body, int cls, Deadline deadline,
                         const Error& timeout_err, bool wait) {
  std::unique_lock lk(mu_);
  if (!waitForRoomLocked(lk, deadline)) return timeout_err;
  if (stopped_) return stop_err_;
  Waiter w;
  Pending p{};
  std::memcpy(p.hdr, hdr.data(), std::min(hdr.size(), sizeof(p.hdr)));
  p.hlen = static_cast<uint8_t>(hdr.size());
  p.body = body.data();
  p.blen = body.size();
  p.waiter = &w;
  // Behind more frames than one batch takes, the frame is queued: written here it would leave
  // before the rest of them, its stream's own earlier frames among them.
  if (!writing_ && pending_ < kMaxBatch) {
    // The connection is idle: write this frame, with whatever waits before it, right here.
    writing_ = true;
    std::vector<Pending> batch;
    takeAllLocked(batch);
    // Fewer than kMaxBatch frames were pending, so the queues are now empty and the batch, this
    // frame included, holds at most 256.
    batch.push_back(std::move(p));
    w.taken = true;
    lk.unlock();
    Error err = writeBatch(batch);
    lk.lock();
    finishLocked(batch, err, &w);
    // Frames queued meanwhile go out from here too, a few rounds at most, sparing the send
    // thread a wake-up for each.
    for (int round = 0; !err && round < kExtraRounds && pending_ > 0; ++round) err = writeQueuedLocked(lk, batch);
    writing_ = false;
    if (err) {
      failWithLocked(lk, err);
      return err;
    }
    // Frames queued while writing_ was set woke nobody, so what is left must be handed to Serve
    // here.
    if (pending_ > 0) serve_cv_.notify_one();
    return {};
  }
  // The frame is copied so that the caller may reuse its body at once. A body over either limit
  // falls through and waits, even with wait false.
  if (!wait && body.size() <= kCopyLimit && copied_ + body.size() <= kCopyBudget) {
    p.waiter = nullptr;
    if (!body.empty()) {
      // The copy is made outside the lock, its place in the queue held meanwhile.
      if (!spare_.empty() && spare_.back().cap >= body.size()) {
        p.owned = std::move(spare_.back().buf);
        p.owned_cap = spare_.back().cap;
        spare_bytes_ -= p.owned_cap;
        spare_.pop_back();
      }
      ++reserved_;
      copied_ += body.size();
      lk.unlock();
      if (!p.owned) {
        // Rounded up so that spares fit later bodies: 100 bytes take 4096, 5000 take 8192.
        p.owned_cap = std::bit_ceil(std::max<size_t>(body.size(), 4096));
        p.owned.reset(new char[p.owned_cap]);
      }
      std::memcpy(p.owned.get(), body.data(), body.size());
      p.body = p.owned.get();
      lk.lock();
      --reserved_;
      // A stop during the copy has already cleared the queues, and nothing would send a frame
      // added now.
      if (stopped_) {
        copied_ -= body.size();
        space_cv_.notify_one();
        return stop_err_;
      }
    }
    queues_[std::clamp(cls, 0, static_cast<int>(queues_.size()) - 1)].push_back(std::move(p));
    ++pending_;
    if (!writing_) serve_cv_.notify_one();  // else the writer hands over when it is done
    return {};
  }
  queues_[std::clamp(cls, 0, static_cast<int>(queues_.size()) - 1)].push_back(std::move(p));
  ++pending_;
  if (!writing_) serve_cv_.notify_one();  // else the writer hands over when it is done
  while (!w.done) {
    if (!w.taken) {
      if (stopped_) return stop_err_;
      if (deadline != kNoDeadline && Clock::now() >= deadline) {
        // The queued entry points at w and at the caller's body, so it must go before this
        // returns.
        removeLocked(&w);
        return timeout_err;
      }
    }
    // Once taken, the body is being read by the writing thread, so the deadline no longer counts
    // and only done ends the wait.
    if (w.taken || deadline == kNoDeadline) {
      w.cv.wait(lk);
    } else {
      w.cv.wait_until(lk, deadline);
    }
  }
  return w.err;
}

// Queues a frame without a body and returns before it is written; a write error shows only in
// later calls. An urgent frame skips the wait for room and may push the queue past max_pending.
Error FrameWriter::Post(std::string_view hdr, int cls, Deadline deadline, const Error& timeout_err, bool urgent) {
  std::unique_lock lk(mu_);
  if (!urgent && !waitForRoomLocked(lk, deadline)) return timeout_err;
  if (stopped_) return stop_err_;
  Pending p{};
  std::memcpy(p.hdr, hdr.data(), std::min(hdr.size(), sizeof(p.hdr)));
  p.hlen = static_cast<uint8_t>(hdr.size());
  p.body = nullptr;
  p.blen = 0;
  p.waiter = nullptr;
  queues_[std::clamp(cls, 0, static_cast<int>(queues_.size()) - 1)].push_back(std::move(p));
  ++pending_;
  if (!writing_) serve_cv_.notify_one();  // else the writer hands over when it is done
  return {};
}

void FrameWriter::Serve(Deadline until) {
  std::unique_lock lk(mu_);
  std::vector<Pending> batch;
  while (!stopped_) {
    // Queued frames come before the wake flag and the time limit, so both are looked at only when
    // there is nothing this thread can write.
    if (pending_ > 0 && !writing_) {
      writing_ = true;
      Error err = writeQueuedLocked(lk, batch);
      writing_ = false;
      if (err) {
        failWithLocked(lk, err);
        return;
      }
      continue;
    }
    if (wake_) {
      wake_ = false;
      return;
    }
    if (until != kNoDeadline && Clock::now() >= until) return;
    if (until == kNoDeadline) {
      serve_cv_.wait(lk);
    } else {
      serve_cv_.wait_until(lk, until);
    }
  }
}

}  // namespace zc::netconn
