/*
 * Answers a scrape by rendering the whole registry to text first, then choosing the encoding from
 * the request's Accept-Encoding header. The handler shares ownership of the registry, so the
 * registry lives as long as the handler does.
 */
#include "common/metrics/handler.h"

#include <zlib.h>

namespace zc::metrics {
namespace {

bool AcceptsGzip(std::string_view accept) {
  // "gzip", "gzip;q=1.0", "deflate, gzip" ... but not "gzip;q=0".
  size_t pos = 0;
  while (pos <= accept.size()) {
    size_t comma = accept.find(',', pos);
    std::string_view part = accept.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    std::string_view coding = part.substr(0, part.find(';'));
    while (!coding.empty() && coding.back() == ' ') coding.remove_suffix(1);
    if (http::EqualFold(coding, "gzip")) {
      auto q = part.find("q=");
      // A weight made only of zeros and dots means refusal: "q=0.000" gives false, "q=0.5" gives
      // true because of the 5.
      return q == std::string_view::npos || part.substr(q + 2).find_first_not_of("0.") != std::string_view::npos;
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return false;
}

Result<std::string> Gzip(std::string_view in) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail(NewError("gzip: cannot initialise the compressor"));
  }
  // Sized to the worst case so that one deflate call with Z_FINISH can end the stream; any result
  // but Z_STREAM_END counts as failure.
  std::string out(deflateBound(&zs, in.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Fail(NewError("gzip: compression failed"));
  out.resize(zs.total_out);
  return out;
}

}  // namespace

http::Handler Handler(std::shared_ptr<const Registry> registry) {
  return [registry](http::ResponseWriter& w, http::Request& r) {
    std::string text = registry->Exposition();
    w.Header().Set("Content-Type", kTextContentType);
    if (AcceptsGzip(r.header.Get("Accept-Encoding"))) {
      // Content-Encoding is set only once compression has worked; on failure the plain text goes
      // out instead.
      if (auto gz = Gzip(text)) {
        w.Header().Set("Content-Encoding", "gzip");
        (void)w.Write(*gz);
        return;
      }
    }
    (void)w.Write(text);
  };
}

}  // namespace zc::metrics
