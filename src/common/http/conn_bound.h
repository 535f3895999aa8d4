// The connections that servers of the frame hold at once, bounded below the process's descriptor
// limit, so that descriptors remain for the program's own work (its database and Redis pools,
// the queue, the tunnel's sessions and streams, files, logs) and for new clients.
//
// A connection accepted at the bound, or one that finds no descriptor left (EMFILE, ENFILE), has
// the oldest idle connection of the servers that share the bound closed for it: one that waits
// between two requests, or for its first one, with nothing of a request read. A connection in the
// middle of a request or of an answer, and one taken over by its handler, is never closed for
// room. Only when none is idle is the newcomer refused (closed at once). So a client that holds
// thousands of idle keep-alive connections cannot lock the others out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/log.h"

namespace zc::http {

class ConnectionBound {
 public:
  // warn_every: the shortest time between two warnings about the bound (each carries the
  // counters so far).
  explicit ConnectionBound(size_t limit, std::chrono::milliseconds warn_every = std::chrono::seconds(10));
  ConnectionBound(const ConnectionBound&) = delete;
  ConnectionBound& operator=(const ConnectionBound&) = delete;

  size_t Limit() const { return limit_.load(std::memory_order_relaxed); }
  void SetLimit(size_t limit) { limit_.store(limit, std::memory_order_relaxed); }
  // Connections held now by the servers that share the bound (those taken over not counted).
  size_t Held() const { return held_.load(std::memory_order_relaxed); }

  // What the bound did so far: idle connections closed to make room, newcomers refused, and
  // accepts that found no descriptor left.
  uint64_t Shed() const { return shed_.load(std::memory_order_relaxed); }
  uint64_t Refused() const { return refused_.load(std::memory_order_relaxed); }
  uint64_t OutOfDescriptors() const { return out_of_descriptors_.load(std::memory_order_relaxed); }

  // For the frame's servers.
  //
  // The idle connections of one event loop. The loop keeps them in the order they became idle
  // and publishes how many there are and since when the oldest waits; CloseOldestIdle, called
  // from any thread, has the loop close its oldest one that was idle at `asked_at` (none when
  // every one left the idle state meanwhile) and then call Closed.
  class IdleSource {
   public:
    virtual ~IdleSource() = default;
    virtual void CloseOldestIdle(std::shared_ptr<ConnectionBound> bound, int64_t asked_at) = 0;

    std::atomic<size_t> idle{0};
    std::atomic<int64_t> oldest_since{INT64_MAX};  // steady clock ticks
    std::atomic<size_t> asked{0};  // closes asked of the loop that it has not done yet
  };
  void Register(IdleSource* source);
  void Unregister(IdleSource* source);

  // Counts an accepted connection; returns how many are held with it.
  size_t Take() { return held_.fetch_add(1, std::memory_order_relaxed) + 1; }
  void Give() { held_.fetch_sub(1, std::memory_order_relaxed); }
  // Asks the loop whose idle connection is the oldest (of those not asked for yet) to close it;
  // false when no loop has one.
  static bool MakeRoom(const std::shared_ptr<ConnectionBound>& bound);
  // From the loop asked by MakeRoom: its close is done (closed: a connection went).
  void Closed(IdleSource* source, bool closed);
  // Closes asked for and not done yet.
  size_t Pending() const { return pending_.load(std::memory_order_relaxed); }
  void NoteRefused() { refused_.fetch_add(1, std::memory_order_relaxed); }
  void NoteOutOfDescriptors() { out_of_descriptors_.fetch_add(1, std::memory_order_relaxed); }
  // Reports the bound's counters on log, at most once per warn_every; cause: what happened now.
  void Warn(const log::Logger& log, std::string_view cause);

 private:
  std::atomic<size_t> limit_;
  const std::chrono::milliseconds warn_every_;
  std::atomic<size_t> held_{0};
  std::atomic<size_t> pending_{0};
  std::atomic<uint64_t> shed_{0};
  std::atomic<uint64_t> refused_{0};
  std::atomic<uint64_t> out_of_descriptors_{0};
  std::atomic<int64_t> last_warning_{INT64_MIN};  // steady clock ticks
  std::mutex mu_;
  std::vector<IdleSource*> sources_;  // under mu_
};

// The bound for a process that may hold `descriptors` open: a quarter of them (at least 64) is
// kept for the program's own sockets and files.
size_t ConnectionLimitFor(uint64_t descriptors);

// The bound every server of the process shares unless given its own. Its limit follows the
// process's descriptor limit (RLIMIT_NOFILE) as it is when each server starts serving.
const std::shared_ptr<ConnectionBound>& ProcessConnectionBound();
// Sets the process's bound from the descriptor limit now.
void FollowDescriptorLimit();

// Accepts the next connection of the listener with the one descriptor kept in reserve for this
// and closes it at once (counted as refused): a client refused when no descriptor is left sees
// its connection end instead of waiting in the backlog. Returns 0 when it refused one, else the
// accept's error (EAGAIN: none waits; EMFILE: no descriptor even so). KeepSpareDescriptor takes
// the reserve (done when a server starts serving).
int RefuseWithSpareDescriptor(int listener, ConnectionBound& bound);
void KeepSpareDescriptor();

}  // namespace zc::http
