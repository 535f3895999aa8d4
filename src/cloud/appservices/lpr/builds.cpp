#include "cloud/appservices/lpr/builds.h"

#include <algorithm>

namespace zc::appservices::lpr {

Result<http::AnswerBudget::Lease> TakeChangeSetShare(const Context& ctx) {
  const auto& budget = http::ProcessAnswerBudget();
  return budget->Take(ctx, std::max<size_t>(budget->Limit() / kChangeSetsAtOnce, 1));
}

void GiveBackChangeSetShare(http::AnswerBudget::Lease& share, size_t rows) {
  // The budget trims after a large share is given back whole; a small set's share goes without.
  if (rows < kLargeChangeSetRows) share.Resize(0);
  share.Release();
}

}  // namespace zc::appservices::lpr
