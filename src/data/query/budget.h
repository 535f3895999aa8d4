// The rows of results the query service holds at once, across all requests. A query takes its
// share (the rows it may read: its limit, or the bound of an answer for a query without one)
// before the store is asked, and gives it back once its answer has been written or its request
// has ended; while the rows read are held the share is their number. A share that does not fit
// waits a short, bounded time for others to be given back, and the caller is then refused
// (ErrResultsBusy), so that no number of clients at once makes the process hold more than the
// budget of rows.
//
// Shares of at most `small` rows (a page, a grouped count) may fill the whole budget; the larger
// ones leave a tenth of it to the small ones, so that an ordinary query is not held behind large
// ones. A large share beyond what the large ones may hold together is counted as that much: it
// runs alone.
//
// The bytes of the rows are bounded the same way, as they are read: a share grows by the bytes
// of each piece of rows read (Grow), and a share that would pass the bytes one answer may hold is
// refused at once (ErrAnswerBytes: the caller's to narrow), one that does not fit beside the
// others waits as a share of rows does and is then refused (ErrResultsBusy). The first
// `small_bytes` of every share may fill the whole budget of bytes; beyond them the shares together
// leave a tenth of it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>

#include "common/context.h"
#include "common/error.h"
#include "common/fiber/fiber.h"

namespace zc::data::query {

// "query results held at once are at the service's bound: ask again shortly".
const Error& ErrResultsBusy();
// "query result beyond the bytes an answer holds": a share grown past the answer's bound.
const Error& ErrAnswerBytes();

class ResultBudget : public std::enable_shared_from_this<ResultBudget> {
 public:
  struct Options {
    size_t rows = 0;       // the budget; 0: no bound
    size_t small = 10000;  // the most rows of a small share
    std::chrono::milliseconds patience{2000};  // the longest a share waits to fit
    // Once a share of at least this many rows has been given back and no large share is held,
    // the allocator's free pages go back to the system (malloc_trim, off the caller's path);
    // 0: never.
    size_t trim_after = 100000;
    size_t bytes = 0;         // the bytes of rows held at once; 0: no bound
    size_t answer_bytes = 0;  // the bytes of rows one share may hold; 0: no bound but the budget's
    size_t small_bytes = 8u << 20;  // the bytes of every share that may fill the whole budget
    // The trim, also once a share of at least this many bytes has been given back; 0: never.
    size_t trim_after_bytes = 16u << 20;
  };

  // Rows of the budget, given back when it goes.
  class Share {
   public:
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share();
    size_t Rows() const { return rows_; }
    size_t Bytes() const { return bytes_; }
    // The share made the rows actually held (no more than it was): the rest is given back.
    void Shrink(size_t rows);
    // The share holds `bytes` more of rows, waiting up to the patience (and while ctx lasts) for
    // them to fit. Errors, the share left as it was: ErrAnswerBytes when the share would hold
    // more than an answer may, ErrResultsBusy, ctx's error.
    Error Grow(const Context& ctx, size_t bytes);

   private:
    friend class ResultBudget;
    Share(std::shared_ptr<ResultBudget> budget, size_t rows, bool large)
        : budget_(std::move(budget)), rows_(rows), taken_(rows), large_(large) {}
    std::shared_ptr<ResultBudget> budget_;
    size_t rows_;
    size_t taken_;  // the rows first taken, for the trim
    bool large_;    // counted among the large shares (as it was taken)
    size_t bytes_ = 0;
  };
  using SharePtr = std::shared_ptr<Share>;

  static std::shared_ptr<ResultBudget> New(Options o) { return std::shared_ptr<ResultBudget>(new ResultBudget(o)); }

  // A share of rows, waiting up to the patience (and while ctx lasts) for it to fit. Errors:
  // ErrResultsBusy, ctx's error.
  Result<SharePtr> Take(const Context& ctx, size_t rows);

  size_t Held() const;
  size_t HeldBytes() const;
  size_t Capacity() const { return opts_.rows; }
  // The most bytes of rows one share may hold (0: no bound).
  size_t AnswerBytes() const;
  bool CountsBytes() const { return opts_.bytes > 0 || opts_.answer_bytes > 0; }
  // The trims made so far.
  size_t Trims() const;

 private:
  explicit ResultBudget(Options o) : opts_(o) {}
  bool Large(size_t rows) const { return rows > opts_.small; }
  size_t LargeRoom() const { return opts_.rows - opts_.rows / 10; }
  bool Fits(size_t rows, bool large) const;
  // The part of a share's bytes beyond its small ones, and the room of those parts together.
  size_t LargeBytes(size_t bytes) const { return bytes > opts_.small_bytes ? bytes - opts_.small_bytes : 0; }
  size_t LargeBytesRoom() const { return opts_.bytes - opts_.bytes / 10; }
  bool FitsBytes(size_t from, size_t more) const;
  // Gives rows and bytes back; with last, the share's end (taken: its rows when it was taken).
  void GiveBack(size_t rows, bool large, bool last, size_t taken, size_t bytes = 0);

  const Options opts_;
  mutable std::mutex mu_;
  fiber::CondVar cv_;
  size_t held_ = 0;        // every share
  size_t held_large_ = 0;  // the large ones
  size_t held_bytes_ = 0;
  size_t held_large_bytes_ = 0;  // the shares' bytes beyond their small ones
  size_t trims_ = 0;
};

}  // namespace zc::data::query
