// The bound on the change sets of VMS servers that the process holds at once. A change set is
// read and encoded whole (a server that has never synchronised receives every number of every
// list that reaches its domain, hundreds of megabytes for a large list), so each one holds its
// place from before its rows are read until its answer has left and its memory is freed; the
// others wait for a place as long as their context lasts. When the last place held is given back
// after a large change set (kTrimAfterRows), the allocator's free pages go back to the system
// (malloc_trim, off the caller's path), so that a burst of large pulls leaves no memory behind.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

#include "common/context.h"
#include "common/error.h"
#include "common/fiber/fiber.h"

namespace zc::appservices::lpr {

class ChangeSetBuilds {
 public:
  // Places held at once by default.
  static constexpr size_t kDefaultLimit = 2;
  // A change set of at least this many rows is large.
  static constexpr size_t kTrimAfterRows = 100000;

  // The process's bound, which every plate-list service shares.
  static ChangeSetBuilds& Process();

  explicit ChangeSetBuilds(size_t limit = kDefaultLimit) : limit_(limit == 0 ? 1 : limit) {}
  ChangeSetBuilds(const ChangeSetBuilds&) = delete;
  ChangeSetBuilds& operator=(const ChangeSetBuilds&) = delete;

  // A place, given back when the last copy of the handle goes; waits while every place is held,
  // until ctx ends (its error then).
  Result<std::shared_ptr<void>> Take(const Context& ctx);

  // A place holder read so many rows: a large set asks for a trim once no place is held.
  void NoteRows(size_t rows);

  void SetLimit(size_t limit);
  size_t Limit() const;
  size_t Building() const;
  size_t Waiting() const;
  // The most places held at once since the last ResetMost.
  size_t MostAtOnce() const;
  void ResetMost();
  // The trims started so far.
  size_t Trims() const;

 private:
  void GiveBack();

  mutable std::mutex mu_;
  fiber::CondVar cv_;
  size_t limit_;
  size_t building_ = 0, waiting_ = 0, most_ = 0, trims_ = 0;
  bool trimming_ = false, large_ = false;
};

}  // namespace zc::appservices::lpr
