/*
 * Replaces each request's context with a bounded one before calling the wrapped handler; a bound
 * of zero or less returns that handler unwrapped.
 */
#include "common/pg/request_bound.h"

#include <utility>

#include "common/pg/bound.h"

namespace zc::pg {

http::MiddlewareFunc BoundEachRequest(std::chrono::milliseconds bound) {
  return [bound](http::Handler next) -> http::Handler {
    if (bound.count() <= 0) return next;
    return [bound, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      r.SetContext(WithAnswerBound(r.ctx, bound));
      next(w, r);
    };
  };
}

}  // namespace zc::pg
