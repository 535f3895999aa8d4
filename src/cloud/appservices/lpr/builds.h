// The bound on the change sets of VMS servers that the process holds at once. A change set is
// read and encoded whole (a server that has never synchronised receives every number of every
// list that reaches its domain, hundreds of megabytes for a large list), so each one takes a share
// of the process's budget of large answers (http::ProcessAnswerBudget) from before its rows are
// read until its answer has left and its memory is freed. Its size is not known before it is
// read, and most sets are small (the changes since a server's last pull), so a set is first read
// under a small share, which goes ahead of the large ones waiting (a small domain's server is not
// held behind another domain's full sets); a set that turns out to have more than
// kSmallChangeSetRows numbers ends that read and is read again under a large share: 3/8 of the
// budget, so that no more than two are built at once and a quarter stays for the small ones. The
// large ones wait their turn as long as their context lasts. What is given back of a large set
// leaves the allocator's free pages to the system (the budget's trim).
#pragma once

#include <cstddef>
#include <functional>

#include "common/context.h"
#include "common/error.h"
#include "common/http/answer_budget.h"

namespace zc::appservices::lpr {

// The most numbers a set read under a small share may have.
inline constexpr size_t kSmallChangeSetRows = 10000;
// A change set of at least this many rows is large: giving back its share leaves the freed pages
// to the system; a smaller one gives its share back without it.
inline constexpr size_t kLargeChangeSetRows = 100000;

// The error a read under a small share ends with when its set has more than kSmallChangeSetRows
// numbers.
const Error& ErrChangeSetNeedsLargeShare();

// Takes a small share into place, runs read(rowsBound) with rowsBound kSmallChangeSetRows, and,
// when it ends with ErrChangeSetNeedsLargeShare, gives that share back, waits for a large one and
// runs read(0) (no bound). place holds the share of the read that ended (for the caller to keep
// until its answer has left). Waits only as long as ctx lasts (its error then).
template <class T>
Result<T> ReadWithChangeSetShare(const Context& ctx, http::AnswerBudget::Lease& place,
                                 const std::function<Result<T>(size_t rowsBound)>& read);

// A change set's share of the process's budget; waits its turn until ctx ends (its error then).
Result<http::AnswerBudget::Lease> TakeChangeSetShare(const Context& ctx, bool large);

// The end of a share whose set read so many rows.
void GiveBackChangeSetShare(http::AnswerBudget::Lease& share, size_t rows);

template <class T>
Result<T> ReadWithChangeSetShare(const Context& ctx, http::AnswerBudget::Lease& place,
                                 const std::function<Result<T>(size_t rowsBound)>& read) {
  auto under = [&](bool large) -> Result<T> {
    place.Release();
    auto share = TakeChangeSetShare(ctx, large);
    if (!share) return Fail(share.error());
    place = std::move(*share);
    return read(large ? 0 : kSmallChangeSetRows);
  };
  auto got = under(false);
  if (got || !Is(got.error(), ErrChangeSetNeedsLargeShare())) return got;
  return under(true);
}

}  // namespace zc::appservices::lpr
