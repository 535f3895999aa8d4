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
  };

  // Rows of the budget, given back when it goes.
  class Share {
   public:
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share();
    size_t Rows() const { return rows_; }
    // The share made the rows actually held (no more than it was): the rest is given back.
    void Shrink(size_t rows);

   private:
    friend class ResultBudget;
    Share(std::shared_ptr<ResultBudget> budget, size_t rows, bool large)
        : budget_(std::move(budget)), rows_(rows), taken_(rows), large_(large) {}
    std::shared_ptr<ResultBudget> budget_;
    size_t rows_;
    size_t taken_;  // the rows first taken, for the trim
    bool large_;    // counted among the large shares (as it was taken)
  };
  using SharePtr = std::shared_ptr<Share>;

  static std::shared_ptr<ResultBudget> New(Options o) { return std::shared_ptr<ResultBudget>(new ResultBudget(o)); }

  // A share of rows, waiting up to the patience (and while ctx lasts) for it to fit. Errors:
  // ErrResultsBusy, ctx's error.
  Result<SharePtr> Take(const Context& ctx, size_t rows);

  size_t Held() const;
  size_t Capacity() const { return opts_.rows; }
  // The trims made so far.
  size_t Trims() const;

 private:
  explicit ResultBudget(Options o) : opts_(o) {}
  bool Large(size_t rows) const { return rows > opts_.small; }
  size_t LargeRoom() const { return opts_.rows - opts_.rows / 10; }
  bool Fits(size_t rows, bool large) const;
  // Gives rows back; with last, the share's end (taken: its rows when it was taken).
  void GiveBack(size_t rows, bool large, bool last, size_t taken);

  const Options opts_;
  mutable std::mutex mu_;
  fiber::CondVar cv_;
  size_t held_ = 0;        // every share
  size_t held_large_ = 0;  // the large ones
  size_t trims_ = 0;
};

}  // namespace zc::data::query
