#include "common/pg/bound.h"

#include <string>

namespace zc::pg {

namespace {
const std::string kBoundKey = "zc.pg.answer-bound";
}  // namespace

Context WithAnswerBound(const Context& ctx, std::chrono::milliseconds bound) {
  if (bound.count() <= 0) return ctx;
  return ctx.WithValue(kBoundKey, bound);
}

std::optional<std::chrono::milliseconds> AnswerBound(const Context& ctx) {
  const auto* bound = ctx.ValueAs<std::chrono::milliseconds>(kBoundKey);
  if (!bound) return std::nullopt;
  return *bound;
}

std::optional<SteadyTime> AnswerDeadline(const Context& ctx) {
  auto bound = AnswerBound(ctx);
  if (!bound) return std::nullopt;
  return std::chrono::steady_clock::now() + *bound;
}

const Error& ErrNoAnswer() {
  static const Error& err = *new Error(NewError("pg: the server did not answer in time"));
  return err;
}

}  // namespace zc::pg
