// How a user's connection to the gRPC port begins: the HTTP/2 preface, or an HTTP/1.1 request that
// asks for HTTP/2 by upgrade (Upgrade: h2c, HTTP2-Settings, a bounded body), read before the
// session starts; an upgrade then starts a server session with that request as stream 1 and the
// rest of the input as frames. Nothing may crash or hang; what the reader accepts keeps its
// promises (a preface stays in front, an upgrade has a path and whole settings entries).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "cloud/zarnexrp/util/h2.h"
#include "../zrp/bytes_conn.h"
#include "fuzz/check.h"

namespace {

using zc::fuzz::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zc::zrp::util::H2Session;
  using zc::zrp::util::H2Stream;
  auto conn = std::make_shared<zc::zrp::fuzz::BytesConn>(std::string(reinterpret_cast<const char*>(data), size));
  auto opening = zc::zrp::util::ReadH2Opening(*conn, zc::netconn::kNoDeadline, 4096);
  if (!opening) return 0;
  if (!opening->upgrade) {
    Check(opening->initial.starts_with("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"), "prior knowledge without the preface");
    return 0;
  }
  Check(opening->settings.size() % 6 == 0, "settings of a broken length");
  Check(zc::zrp::util::H2Get(opening->head, ":path").starts_with("/"), "an upgrade without a path");
  Check(opening->body.size() <= 4096, "an upgrade body over the limit");
  auto handlers = std::make_shared<int>(0);
  auto s = H2Session::Start(
      conn, H2Session::Role::Server,
      [handlers](std::shared_ptr<H2Stream> st) {
        if (!st->WaitHead()) return;
        char buf[4096];
        for (;;) {
          auto n = st->Read(buf, sizeof buf);
          if (!n || *n == 0) break;
        }
        if (st->SendHead({{":status", "200"}}, false)) return;
        (void)st->Finish({{"grpc-status", "0"}});
      },
      zc::log::Logger(), std::chrono::seconds(60), std::move(*opening));
  if (!s) return 0;
  (*s)->Wait();
  (*s)->Close();
  s->reset();
  while (handlers.use_count() > 1) std::this_thread::yield();
  return 0;
}
