// Readiness of multiplexed streams, so that one thread can serve many of them: a stream tells
// its ReadyListener when it may have become readable, and reads with a past read deadline
// return at once (bytes, the end, or a time-out error) instead of waiting.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "common/netconn/netconn.h"

namespace zc::netconn {

// Told when a stream may have become readable: bytes came, the peer closed or reset it, or its
// session ended (and, needlessly, on some other events of the stream). The session's threads
// call it with the stream's lock held: it notes the tag and returns, and never calls the stream.
class ReadyListener {
 public:
  virtual void Readable(uint64_t tag) = 0;

 protected:
  ~ReadyListener() = default;
};

// The readable streams of the one thread that serves them, by tag: a tag is queued once until
// it is taken. The thread reads each stream it takes until the read reports a time-out (with a
// past read deadline), then takes again.
class ReadyQueue final : public ReadyListener {
 public:
  void Readable(uint64_t tag) override;
  // Moves the queued tags into out (cleared first), waiting for one until `until`; false when
  // none came in time.
  bool Take(std::vector<uint64_t>& out, Deadline until = kNoDeadline);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<uint64_t> tags_;
  std::vector<uint64_t> queued_;  // the tags in tags_, sorted
  bool waiting_ = false;
};

// A read deadline that has passed: reads with it never wait.
inline constexpr Deadline kPastDeadline = Deadline{} + std::chrono::nanoseconds(1);

}  // namespace zc::netconn
