#include "common/openapi/spec.h"

#include <zlib.h>

#include <fmt/format.h>

#include "common/json/codec.h"

namespace zc::openapi {

namespace {

Result<std::string> Gunzip(std::string_view in) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return Fail(NewError("zlib init failed"));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      std::string msg = zs.msg ? zs.msg : (rc == Z_BUF_ERROR ? "unexpected EOF" : "invalid data");
      inflateEnd(&zs);
      return Fail(NewError(msg));
    }
    out.append(buf, sizeof(buf) - zs.avail_out);
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
      inflateEnd(&zs);
      return Fail(NewError("unexpected EOF"));
    }
  }
  inflateEnd(&zs);
  return out;
}

}  // namespace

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
