// What a subscription has handed to its handler and not yet settled for good (acknowledged, or
// dropped), by stream sequence. A message whose handler failed waits on the consumer for its next
// delivery, and one still in its handler may yet fail: a consumer the server loses takes both
// with it, and the consumer made again starts after the last message handed over. The
// subscription then offers them again itself, read from the stream by sequence once their
// put-off delay is over, counting their deliveries on from where they were.
//
// A consumer made again by another instance of a group, or by hand, may start further back than
// where this subscription had got to: what it delivers itself (from its start on) is its own
// again, and only the rest is the subscription's to offer.
//
// A failed message the server offered to another instance of a group instead of this one never
// comes back to this record: once this subscription has pulled from the same consumer after the
// message was due, and was not handed it, another instance has it, and it is forgotten
// (ForgetFailedDueBy), so a consumer lost later does not have it offered twice.
//
// Bounded: a consumer holds at most its max ack pending unsettled at once, so the record keeps at
// most twice that (those of the consumer now, and those of one that was lost). A failed message
// that has been due for a whole acknowledgement wait gives its room up when room is needed. Past
// the bound a message is handed over untracked (counted): it is not offered again if its
// consumer is lost.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace zc::queue::detail {

class Unsettled {
 public:
  using Clock = std::chrono::steady_clock;

  // bound: entries kept at most; staleAfter: how long a failed message that did not come back is
  // kept past its due time.
  Unsettled(size_t bound, Clock::duration staleAfter) : bound_(bound), staleAfter_(staleAfter) {}

  // The consumer handed seq over for its delivered-th time (stored: when the stream stored it, the
  // server's time in ns since the epoch); false when the record is full (the message is not kept,
  // and counted).
  bool Handed(uint64_t seq, uint64_t delivered, Clock::time_point now, int64_t stored = 0);
  // Done with for good.
  void Settled(uint64_t seq);
  // Its delivered-th delivery failed: offered again from due. A settlement of another delivery
  // than the one the record holds (a late one, overtaken by a redelivery) changes nothing.
  void Failed(uint64_t seq, uint64_t delivered, Clock::time_point due);
  // What a consumer made again delivers itself of what the stream held before it was made: the
  // messages from sequence fromSeq on, and those stored from storedFrom on (the server's time).
  // By default nothing: every message the lost one handed over is the subscription's to offer.
  struct Redelivered {
    uint64_t fromSeq = UINT64_MAX;
    int64_t storedFrom = INT64_MAX;
  };
  // The consumer was made again: every message the record holds that the new consumer does not
  // deliver itself is now the subscription's own to offer (those still in a handler once they
  // fail); the rest the new consumer holds as if it had handed them over. Failed ones long past
  // due are forgotten. Returns how many are the subscription's own.
  size_t ConsumerRemade(Clock::time_point now, Redelivered redelivered);
  size_t ConsumerRemade(Clock::time_point now) { return ConsumerRemade(now, Redelivered{}); }
  // The stream was made anew: what the record held went with it. Returns how many it held.
  size_t Clear();

  struct Offer {
    uint64_t seq = 0;
    uint64_t delivered = 0;  // the number of the delivery about to be made
  };
  // Up to most of the subscription's own messages whose delay is over, in stream order, each
  // counted as delivered once more and held as in its handler.
  std::vector<Offer> TakeDue(Clock::time_point now, size_t most);
  // An offer that could not be made (the stream did not answer): offered again from due, its
  // delivery not counted.
  void Retry(uint64_t seq, Clock::time_point due);

  // Whether a failed message of the consumer now was due at or before t and has not come back.
  bool FailedDueBy(Clock::time_point t) const;
  // Forgets those (the server offered them to another instance of the group); how many.
  size_t ForgetFailedDueBy(Clock::time_point t);

  size_t Size() const;
  // Messages handed over while the record was full.
  uint64_t Untracked() const;

 private:
  struct Entry {
    uint64_t delivered = 0;
    uint64_t epoch = 0;  // of the consumer that handed it over; an older one: the subscription's own
    bool failed = false;
    Clock::time_point due{};
    int64_t stored = 0;
  };
  bool Stale(const Entry& e, Clock::time_point now) const {
    return e.failed && e.epoch == epoch_ && e.due + staleAfter_ <= now;
  }

  const size_t bound_;
  const Clock::duration staleAfter_;
  mutable std::mutex mu_;
  std::map<uint64_t, Entry> entries_;
  uint64_t epoch_ = 1;
  bool own_ = false;  // some entry may be the subscription's own
  // No failed entry of the consumer now was due before this.
  mutable Clock::time_point earliestFailed_ = Clock::time_point::max();
  uint64_t untracked_ = 0;
};

}  // namespace zc::queue::detail
