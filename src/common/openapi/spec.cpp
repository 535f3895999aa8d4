#include "common/openapi/spec.h"

#include <fmt/format.h>

#include "common/gzip.h"
#include "common/json/codec.h"

namespace zc::openapi {

Result<std::string> DecodeSpec(const std::vector<std::string_view>& pieces) {
  std::string joined;
  for (auto p : pieces) joined.append(p);
  auto raw = zc::json::Base64Decode(joined);
  if (!raw) return Fail(NewError(fmt::format("error base64 decoding spec: {}", raw.error().Message())));
  auto json = Gunzip(*raw);
  if (!json) return Fail(NewError(fmt::format("error decompressing spec: {}", json.error().Message())));
  return json;
}

Result<std::string> CompactJSON(std::string_view json) {
  auto v = zc::json::ParseText(json);
  if (!v) return Fail(v.error());
  std::string out;
  zc::json::Writer w(out);
  w.Value(*v);
  return out;
}

}  // namespace zc::openapi
