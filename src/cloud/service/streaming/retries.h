// Throwing the publisher of a deleted key off the media server once more, later. When the media
// server cannot be reached or fails while a key is deleted, the deletion stands and is answered
// as done: the media server asks the back end before it admits a connection, and admits nobody on
// a deleted key. What may be left is a publisher that was already on the key's path; this queue
// tries again to throw it off, in the background, a few times over a few minutes.
//
// One thread of its own, started with the first path queued. The queue holds at most `capacity`
// paths; a path beyond that, and one whose attempts are all spent, is given up with a warning.
// Paths still pending when the queue is destroyed are dropped; an attempt in progress then is
// cancelled through its context.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/log.h"

namespace zc::service::streaming {

struct ThrowOffRetryOptions {
  // The wait before each further attempt, in order: as many attempts as waits.
  std::vector<std::chrono::milliseconds> waits = {std::chrono::seconds(10), std::chrono::seconds(60),
                                                  std::chrono::minutes(3)};
  // The most paths waiting at once.
  size_t capacity = 256;
};

class ThrowOffRetries {
 public:
  // One attempt at the path: nil when nobody publishes there any more; an error to try again.
  // An error that carries `final_err` is not tried again.
  using Attempt = std::function<Error(const Context& ctx, const std::string& path)>;

  ThrowOffRetries(ThrowOffRetryOptions options, Attempt attempt, Error final_err, log::Logger log);
  ~ThrowOffRetries();
  ThrowOffRetries(const ThrowOffRetries&) = delete;
  ThrowOffRetries& operator=(const ThrowOffRetries&) = delete;

  // Queues the path for its next attempt after the first wait. The key's row id names it in the
  // log (the path holds the key, a secret, and is never logged). False, with a warning, when the
  // queue is full or no attempt is configured.
  bool Add(std::string path, int64_t key_id);
  // Blocks until no path is pending and no attempt runs.
  void WaitIdle();

 private:
  struct Entry {
    std::string path;
    int64_t key_id = 0;
    size_t attempts = 0;  // made so far by this queue
    std::chrono::steady_clock::time_point due;
  };
  void run();

  const ThrowOffRetryOptions options_;
  const Attempt attempt_;
  const Error final_err_;
  const log::Logger log_;
  Context ctx_;
  CancelFunc cancel_;

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Entry> pending_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace zc::service::streaming
