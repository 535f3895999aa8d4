/*
 * Returns a copy of the id, so the result may outlive ctx.
 */
#include "common/commonutil/requestid.h"

namespace zc::commonutil {

std::string GetRequestIdFromCtx(const zc::Context& ctx) {
  const auto* id = ctx.ValueAs<std::string>(kXRequestIDKey);
  return id ? *id : std::string();
}

}  // namespace zc::commonutil
