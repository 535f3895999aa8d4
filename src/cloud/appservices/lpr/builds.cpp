#include "cloud/appservices/lpr/builds.h"

#include <algorithm>

namespace zc::appservices::lpr {

const Error& ErrChangeSetNeedsLargeShare() {
  static const Error err = NewError("the change set is larger than its share");
  return err;
}

Result<http::AnswerBudget::Lease> TakeChangeSetShare(const Context& ctx, bool large) {
  const auto& budget = http::ProcessAnswerBudget();
  const size_t limit = budget->Limit();
  return budget->Take(ctx, std::max<size_t>(large ? limit / 8 * 3 : limit / http::AnswerBudget::kSmallShare, 1));
}

void GiveBackChangeSetShare(http::AnswerBudget::Lease& share, size_t rows) {
  // The budget trims after a large share is given back whole; a small set's share goes without.
  if (rows < kLargeChangeSetRows) share.Resize(0);
  share.Release();
}

}  // namespace zc::appservices::lpr
