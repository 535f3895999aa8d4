// The queue's spool: the messages a Queue keeps for the server (see Queue::PublishEventKept),
// written to a folder of the process's own so that they outlive it.
//
// The folder holds three files: "kept.lock" (an exclusive flock for the life of the process, with
// its pid), "kept.spool" (the records) and, only while it is rewritten, "kept.spool.new". The
// records file starts with the 8 bytes "ZCSPOOL1"; each record is its payload's length and the
// CRC-32 of the payload (4 bytes each, little-endian), then the payload: a kind byte and a
// sequence number (8 bytes), and for a message its subject (2-byte length), its message id (1-byte
// length) and its body (the rest). A message record keeps a message; a "taken" record names the
// sequence number of one the server took. A record cut short or whose CRC does not match ends the
// file there: what follows is ignored (a write a crash cut short).
//
// Everything is written before the caller goes on: a message is on the disk (fdatasync) before
// Append returns. The file is rewritten (its messages still kept, into kept.spool.new, flushed,
// renamed over kept.spool, the folder flushed) when it starts, when every message is taken and
// when the taken records outweigh the kept ones; a crash at any point leaves one whole file.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/log.h"

namespace zc::queue {

struct SpooledMessage {
  uint64_t seq = 0;
  std::string subject, id, body;
};

// What a records file holds.
struct SpoolContents {
  bool readable = true;        // false: not a records file (its header is not ours)
  std::vector<SpooledMessage> kept;  // the messages not taken, in the order they were written
  size_t good_bytes = 0;       // the length of the whole records at its start
  uint64_t next_seq = 1;       // above every sequence number read
};

// Reads the records of a file's bytes; a torn tail ends them (good_bytes < bytes.size()).
SpoolContents ReadSpool(std::string_view bytes);

// The record of a message, as Append writes it, and that of its taking.
std::string SpoolMessageRecord(const SpooledMessage& m);
std::string SpoolTakenRecord(uint64_t seq);
// The first bytes of every records file.
inline constexpr std::string_view kSpoolHeader = "ZCSPOOL1";

class Spool {
 public:
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Opens the folder (made with mode 0700 when missing) and takes its lock: another process that
  // holds it makes this fail. What an earlier run kept comes back in *left (at most most_kept
  // messages and most_bytes of bodies; the rest is logged as lost). A file that cannot be read is
  // moved aside (logged), never a reason to fail; nor is a full disk: the file is then used as it
  // stands (its torn tail cut off), Behind until a rewrite succeeds.
  static Result<std::unique_ptr<Spool>> Open(const std::string& dir, const log::Logger& logger, size_t most_kept,
                                             size_t most_bytes, std::vector<SpooledMessage>* left);

  // Writes the message (giving it its sequence number) and flushes it to the disk.
  Error Append(SpooledMessage& m);
  // Records that the server took the message of seq; rewrites the file when what is still kept
  // (given) is much smaller than the file, or when it is Behind.
  void Taken(uint64_t seq, std::deque<SpooledMessage>& kept, size_t kept_bytes);
  // Whether the file is not what the queue keeps: a message, a taking or the opening's rewrite
  // could not be written (a full disk). The next start would send again messages the server
  // took; a Rewrite of what is kept, once the disk has room, puts it right.
  bool Behind() const { return behind_; }
  // Writes the file afresh with the messages given, in their order, those that could not be
  // written before (sequence number 0) among them: from the first of those on, each gets a new
  // sequence number, set in kept once the file is whole. A failure leaves the file and kept as
  // they were.
  Error Rewrite(std::deque<SpooledMessage>& kept);

  const std::string& Dir() const { return dir_; }

 private:
  Spool() = default;
  Error OpenAppend();

  std::string dir_;
  log::Logger logger_;
  int dir_fd_ = -1;
  int lock_fd_ = -1;
  int fd_ = -1;          // the records file, for appending
  size_t size_ = 0;      // its length
  uint64_t next_seq_ = 1;
  bool broken_ = false;  // a write failed and could not be undone: nothing more is written
  bool behind_ = false;  // see Behind
};

}  // namespace zc::queue
