#include "common/xlsx/turn.h"

#include "common/unavailable.h"

namespace zc::xlsx {

const std::shared_ptr<http::AnswerBudget>& ProcessUnpackBudget() {
  static const auto budget = std::make_shared<http::AnswerBudget>(kUnpackBudgetBytes);
  return budget;
}

Result<Turn> WaitTurn(const Context& ctx, std::chrono::nanoseconds wait, const Options& opts,
                      const std::shared_ptr<http::AnswerBudget>& budget) {
  if (auto err = ctx.Err()) return Fail(err);
  auto [bounded, cancel] = WithTimeout(ctx, wait);
  auto turn = budget->Take(bounded, static_cast<size_t>(opts.max_unpacked_bytes));
  cancel();
  if (turn) return std::move(*turn);
  if (auto err = ctx.Err()) return Fail(err);
  return Fail(Errorf("workbooks being read at once are at the process's bound of {} bytes: {}", budget->Limit(),
                     ErrUnavailable()));
}

}  // namespace zc::xlsx
