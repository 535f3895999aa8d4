#include "uploader/model/context.h"

#include "common/xid.h"

namespace zc::uploader::model {

UContext NewContext(const Context& ctx, const log::Logger& service_log) {
  std::string id;
  Context c = ctx;
  if (const auto* v = ctx.ValueAs<std::string>(kRequestIDKey); v != nullptr && !v->empty()) {
    id = *v;
  } else {
    id = RandomID();
    c = ctx.WithValue(std::string(kRequestIDKey), id);
  }
  return UContext(std::move(c), service_log.WithField("requestID", id), id);
}

}  // namespace zc::uploader::model
