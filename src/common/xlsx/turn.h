// Workbooks read at once in the process, bounded together.
//
// A workbook is unpacked in memory, up to its Options::max_unpacked_bytes (shared strings a
// hundred times the size of the file that holds them), and held so while its rows are read. Each
// reader bounds its own workbook; what many readers hold at once (imports of several users, a
// device workbook beside them) is bounded by the process's unpack budget: a reader takes its
// turn, a lease of its workbook's bound, before it opens the workbook and keeps it until the
// workbook and its rows are gone. A reader whose turn does not come waits (in order of arrival);
// past its wait it is refused as a service that is busy now, never as the sender's fault. The
// allocator's free pages go back to the system once a turn is given back (the budget's trim).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "common/context.h"
#include "common/error.h"
#include "common/http/answer_budget.h"
#include "common/xlsx/xlsx.h"

namespace zc::xlsx {

// Two workbooks at the default bound at once.
inline constexpr size_t kUnpackBudgetBytes = 400u << 20;
const std::shared_ptr<http::AnswerBudget>& ProcessUnpackBudget();

using Turn = http::AnswerBudget::Lease;

// Waits until a workbook read with opts fits beside those being read, at most `wait` (and while
// ctx lives), and holds its bound. Past the wait, an error with ErrUnavailable() among its causes
// ("workbooks being read at once are at the process's bound"); ctx's error when ctx ends first.
Result<Turn> WaitTurn(const Context& ctx, std::chrono::nanoseconds wait, const Options& opts = {},
                      const std::shared_ptr<http::AnswerBudget>& budget = ProcessUnpackBudget());

}  // namespace zc::xlsx
