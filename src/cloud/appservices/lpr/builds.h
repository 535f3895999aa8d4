// The bound on the change sets of VMS servers that the process holds at once. A change set is
// read and encoded whole (a server that has never synchronised receives every number of every
// list that reaches its domain, hundreds of megabytes for a large list), so each one takes a share
// of the process's budget of large answers (http::ProcessAnswerBudget) from before its rows are
// read until its answer has left and its memory is freed: half of the budget, so that no more
// than two are built at once; the others wait their turn as long as their context lasts. What is
// given back of a large set leaves the allocator's free pages to the system (the budget's trim).
#pragma once

#include <cstddef>

#include "common/context.h"
#include "common/error.h"
#include "common/http/answer_budget.h"

namespace zc::appservices::lpr {

// How many change sets the budget takes at once when nothing else holds it.
inline constexpr size_t kChangeSetsAtOnce = 2;
// A change set of at least this many rows is large: giving back its share leaves the freed pages
// to the system; a smaller one gives its share back without it.
inline constexpr size_t kLargeChangeSetRows = 100000;

// A change set's share of the process's budget; waits its turn until ctx ends (its error then).
Result<http::AnswerBudget::Lease> TakeChangeSetShare(const Context& ctx);

// The end of a share whose set read so many rows.
void GiveBackChangeSetShare(http::AnswerBudget::Lease& share, size_t rows);

}  // namespace zc::appservices::lpr
