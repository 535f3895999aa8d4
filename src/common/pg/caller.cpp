#include "common/pg/caller.h"

#include "common/pg/caller_mark.h"

namespace zc::pg {

namespace {
const std::string kCallerKey = "zc.pg.caller";
}  // namespace

Context WithCaller(const Context& ctx, std::string caller) {
  if (caller.empty()) return ctx;
  auto mark = std::make_shared<CallerMark>();
  mark->key = std::move(caller);
  return ctx.WithValue(kCallerKey, std::move(mark));
}

Context WithCallerOf(const Context& ctx, const Context& from) {
  const auto* mark = CallerMarkOf(from);
  if (!mark) return ctx;
  if (const auto* own = CallerMarkOf(ctx); own && own->get() == mark->get()) return ctx;
  return ctx.WithValue(kCallerKey, *mark);
}

Context WithoutCaller(const Context& ctx) {
  if (!CallerMarkOf(ctx)) return ctx;
  return ctx.WithValue(kCallerKey, std::shared_ptr<CallerMark>());
}

std::string_view CallerOf(const Context& ctx) {
  const auto* mark = CallerMarkOf(ctx);
  return mark ? std::string_view((*mark)->key) : std::string_view();
}

const std::shared_ptr<CallerMark>* CallerMarkOf(const Context& ctx) {
  const auto* mark = ctx.ValueAs<std::shared_ptr<CallerMark>>(kCallerKey);
  return mark && *mark ? mark : nullptr;
}

}  // namespace zc::pg
