// What the tunnel server's gRPC port reads from outside: users' HTTP/2 connections (frames, heads,
// bodies, trailers, resets) served by the port's HTTP/2 session, and the gRPC message streams of
// media calls (the caller's first request, the agent's shared samples). The first byte picks the
// reader. Nothing may crash or hang; a message written as a gRPC frame reads back the same.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "cloud/zarnexrp/server/grpc_proxy.h"
#include "cloud/zarnexrp/util/h2.h"
#include "tolvane/bl/media/MediaService.pb.h"
#include "../zrp/bytes_conn.h"
#include "fuzz/check.h"

namespace {

using zc::fuzz::Check;

const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t pick = data[0] % 2;
  std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (pick == 0) {
    // A user's connection: the preface, then the input as frames.
    auto handlers = std::make_shared<int>(0);
    auto s = zc::zrp::util::H2Session::Start(
        std::make_shared<zc::zrp::fuzz::BytesConn>(kPreface + in), zc::zrp::util::H2Session::Role::Server,
        [handlers](std::shared_ptr<zc::zrp::util::H2Stream> st) {
          auto head = st->WaitHead();
          if (!head) return;
          char buf[4096];
          size_t total = 0;
          for (;;) {
            auto n = st->Read(buf, sizeof buf);
            if (!n || *n == 0) break;
            total += *n;
          }
          (void)st->Trailers();
          if (st->SendHead({{":status", "200"}}, false)) return;
          (void)st->SendData(std::to_string(total));
          (void)st->Finish({{"grpc-status", "0"}});
        },
        zc::log::Logger());
    if (!s) return 0;
    (*s)->Wait();
    (*s)->Close();
    s->reset();
    // Every handler and the session (which keeps the handler function) have ended before the
    // next input.
    while (handlers.use_count() > 1) std::this_thread::yield();
    return 0;
  }
  // A media call's messages: the caller's requests and the agent's samples.
  zc::zrp::server::GrpcFrames frames;
  frames.Put(in);
  for (int i = 0; i < 64; ++i) {
    auto m = frames.Next(1 << 20);
    if (!m || !*m) break;
    const std::string& msg = (*m)->data;
    (void)zc::zrp::server::IsStartLiveVideoReq(msg);
    zc::zrp::server::GrpcFrames back;
    back.Put(zc::zrp::server::GrpcFrame(msg));
    auto again = back.Next(1 << 20);
    Check(again && *again && (*again)->data == msg, "a framed message does not read back");
    // References wait for their data; only stored data and other samples are taken here.
    tolvane::bl::media::MediaSample sample;
    if (sample.ParseFromString(msg) && sample.has_body() && !sample.body().body().empty() &&
        (static_cast<uint8_t>(sample.body().body().back()) & 0x01)) {
      continue;
    }
    auto out = zc::zrp::server::HandleMediaSample(msg, "c", 1);
    if (out && sample.ParseFromString(msg) && sample.has_body() && sample.body().body().size() >= 5) {
      tolvane::bl::media::MediaSample rebuilt;
      Check(rebuilt.ParseFromString(*out), "a rebuilt sample does not read");
      Check(rebuilt.body().body().size() + 5 == sample.body().body().size(), "a stored sample changed its size");
    }
  }
  return 0;
}
