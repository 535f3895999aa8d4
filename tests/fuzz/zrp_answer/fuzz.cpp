// What the tunnel's HTTP transport reads from a site as its answer to one request: interim
// answers, the final head, bodies of a length, chunked with trailers or to the end of the stream,
// and whatever follows them. The first byte picks the request (HEAD or GET, with or without a
// body); the rest is the site's bytes. Nothing may crash; interim answers are never taken for the
// final one, a body read whole has the length its head announced, and a stream is kept for the
// next request only when its answer was read to its end.
#include <cstddef>
#include <cstdint>
#include <string>

#include "cloud/zarnexrp/util/streamproxy.h"
#include "common/io/io.h"
#include "fuzz/check.h"
#include "fuzz/zrp/bytes_conn.h"

namespace {

using zc::fuzz::Check;

class StringReader final : public zc::io::Reader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  zc::Result<size_t> Read(char* buf, size_t n) override {
    n = std::min(n, s_.size() - off_);
    std::copy_n(s_.data() + off_, n, buf);
    off_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t off_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t pick = data[0];
  const std::string site(reinterpret_cast<const char*>(data) + 1, size - 1);
  int dials = 0;
  auto transport = std::make_shared<zc::zrp::util::StreamTransport>([&]() -> zc::Result<zc::netconn::ConnPtr> {
    ++dials;
    return std::make_shared<zc::zrp::fuzz::BytesConn>(site);
  });
  for (int round = 0; round < 2; ++round) {
    zc::zrp::util::OutRequest req;
    req.method = (pick & 1) ? "HEAD" : "GET";
    StringReader body("a body of the request");
    if (pick & 2) {
      req.method = "POST";
      req.body = &body;
      req.content_length = (pick & 4) ? -1 : 21;
    }
    int interims = 0;
    req.on_interim = [&](int status, const zc::http::Header&) {
      ++interims;
      Check(status >= 100 && status < 200 && status != 101, "a final answer was taken for an interim one");
    };
    auto resp = transport->RoundTrip(req);
    Check(interims <= 16, "more interim answers than the limit were read");
    if (!resp) continue;
    const int status = (*resp)->status;
    Check(status < 100 || status >= 200 || status == 101, "an interim answer was taken for the final one");
    char buf[4096];
    size_t total = 0;
    bool whole = false;
    for (;;) {
      auto n = (*resp)->Read(buf, sizeof buf);
      if (!n) break;
      if (*n == 0) {
        whole = true;
        break;
      }
      total += *n;
      Check(total <= site.size(), "more body than the site sent");
    }
    if (whole && req.method == "HEAD") Check(total == 0, "a body was read for HEAD");
    if (whole && req.method != "HEAD" && (*resp)->content_length >= 0 && status != 204 && status != 304 &&
        status >= 200) {
      Check(total == static_cast<size_t>((*resp)->content_length), "a body read whole is not its announced length");
    }
    if (!whole) Check(transport->IdleCount() == 0, "a stream whose answer was not read whole was kept");
  }
  Check(dials <= 3, "more streams were opened than the requests and one retry need");
  return 0;
}
