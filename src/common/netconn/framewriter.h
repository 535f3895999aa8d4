// Frames of a multiplexed session written onto one connection by many threads. A frame is a
// header and a body written as one piece; frames never interleave. A writer that finds the
// connection idle writes at once, taking along every frame queued meanwhile (one system call
// for the lot); otherwise its frame is queued for the writer before it or for the session's
// send thread (Serve). A queued frame of at most kCopyLimit body bytes is copied and its writer
// goes on at once, as a socket's send buffer would let it (a later failure of the connection
// ends the session); a larger one, or one whose writer must know it was written, refers to its
// caller's bytes until written and its writer waits. Waits yield fibers (common/fiber).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "common/netconn/netconn.h"

namespace zc::netconn {

class FrameWriter {
 public:
  struct Options {
    // Frames that may wait at once; writers wait for room beyond that.
    size_t max_pending = 64;
    // Priority classes: frames of a lower class leave first (class 0 is the most urgent).
    int classes = 1;
    // Limit of one write onto the connection; a connection that takes no bytes for that long
    // fails the write (and so the session). Zero: no limit.
    std::chrono::nanoseconds write_timeout = std::chrono::seconds(20);
    // Called once, outside every lock, with the first write error.
    std::function<void(const Error&)> on_write_error;
  };

  // Bodies up to this size are copied when they have to wait, while the copies waiting hold at
  // most kCopyBudget bytes (beyond it writers wait for their frame instead).
  static constexpr size_t kCopyLimit = 64 * 1024;
  static constexpr size_t kCopyBudget = 4 * 1024 * 1024;

  FrameWriter(ConnPtr conn, Options options);

  // Writes a frame. Fails with timeout_err when the frame could not be queued before the
  // deadline or, when its writer waits, is still queued at it (a frame already being written is
  // waited for), and with the stop error once Stop was called. `wait`: return only once the
  // frame is written (or failed), never after a copy.
  Error Write(std::string_view hdr, std::string_view body, int cls, Deadline deadline, const Error& timeout_err,
              bool wait = false);
  // Queues a frame without a body (the header is copied) without waiting for it to be written;
  // a frame of at most 16 bytes may come whole as the header, its short body included.
  // Fails like Write when it cannot be queued in time; `urgent` frames are queued beyond the
  // limit (the send thread's own, which must never wait for itself).
  Error Post(std::string_view hdr, int cls, Deadline deadline, const Error& timeout_err, bool urgent = false);

  // The send thread's loop: writes queued frames until `until` passes (kNoDeadline: until Wake
  // or Stop) and returns; also returns at once after Wake() or once stopped.
  void Serve(Deadline until);
  void Wake();
  // Fails every frame not yet taken with err (and every later one); wakes everybody.
  void Stop(const Error& err);
  bool Stopped() const;
  // Frames queued and not yet taken for writing.
  size_t Queued() const;

 private:
  struct Waiter {
    fiber::CondVar cv;
    bool taken = false;
    bool done = false;
    Error err;
  };
  struct Pending {
    char hdr[16];
    uint8_t hlen;
    const char* body;
    size_t blen;
    Waiter* waiter;
    std::unique_ptr<char[]> owned;  // the copied body, when its writer went on
    size_t owned_cap = 0;
  };

  // Waits while the queue is full; false when the deadline passes first.
  bool waitForRoomLocked(std::unique_lock<std::mutex>& lk, Deadline deadline);
  void takeAllLocked(std::vector<Pending>& batch);
  Error writeBatch(const std::vector<Pending>& batch);
  void finishLocked(std::vector<Pending>& batch, const Error& err, const Waiter* self);
  bool removeLocked(const Waiter* w);
  bool failLocked(const Error& err);  // whether this call stopped the writer
  // Writes what is queued (writing_ set by the caller; the lock is released meanwhile).
  Error writeQueuedLocked(std::unique_lock<std::mutex>& lk, std::vector<Pending>& batch);
  // Stops on a write error, reports it once, and leaves the lock released.
  void failWithLocked(std::unique_lock<std::mutex>& lk, const Error& err);

  ConnPtr conn_;
  Options opts_;
  mutable std::mutex mu_;
  fiber::CondVar serve_cv_;
  fiber::CondVar space_cv_;
  std::vector<std::deque<Pending>> queues_;
  size_t pending_ = 0;
  size_t reserved_ = 0;  // places held by writers copying their frame
  size_t copied_ = 0;    // bytes of the copies waiting
  bool writing_ = false;
  bool wake_ = false;
  bool stopped_ = false;
  Error stop_err_;
  std::vector<iovec> iov_;  // used by the writing thread only
  // Copy buffers kept for reuse, each the size of the body it was made for rounded up to a power
  // of two, and as many as kCopyBudget bytes of them: the copies waiting at once find theirs
  // here, where a shorter list had them freed and allocated anew by the thousand (the heap then
  // gives the memory back and faults it in again, and each give-back flushes every core's
  // address cache).
  struct Spare {
    std::unique_ptr<char[]> buf;
    size_t cap;
  };
  std::vector<Spare> spare_;
  size_t spare_bytes_ = 0;
};

}  // namespace zc::netconn
