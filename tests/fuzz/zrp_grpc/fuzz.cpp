// What the tunnel server's gRPC port reads from outside: users' HTTP/2 connections (frames, heads,
// bodies, trailers, resets) served by the port's HTTP/2 session, a site's answers to a call on
// the session into it (the site's frames after the call has gone, and the frames' DATA as the
// call's tap sees them), and the gRPC message streams
// of media calls (the caller's first request, the agent's shared samples). The first byte picks
// the reader. Nothing may crash or hang; a message written as a gRPC frame reads back the same.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cloud/zarnexrp/server/grpc_proxy.h"
#include "cloud/zarnexrp/util/h2.h"
#include "tolvane/bl/media/MediaService.pb.h"
#include "../zrp/bytes_conn.h"
#include "fuzz/check.h"

namespace {

using zc::fuzz::Check;

const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// The input's bytes once the gate opens: a client's session sends its call before the site's
// answer is read.
class GatedConn final : public zc::netconn::Conn {
 public:
  explicit GatedConn(std::string data) : in_(std::move(data)) {}
  using Conn::Write;
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  zc::Result<size_t> Read(char* buf, size_t n) override {
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return open_ || closed_; });
    }
    return in_.Read(buf, n);
  }
  zc::Error Write(std::string_view d, size_t* w) override { return in_.Write(d, w); }
  zc::Error Close() override {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      cv_.notify_all();
    }
    return in_.Close();
  }
  std::optional<zc::netconn::Addr> LocalAddr() const override { return std::nullopt; }
  std::optional<zc::netconn::Addr> RemoteAddr() const override { return std::nullopt; }
  zc::Error SetDeadline(zc::netconn::Deadline) override { return {}; }
  zc::Error SetReadDeadline(zc::netconn::Deadline) override { return {}; }
  zc::Error SetWriteDeadline(zc::netconn::Deadline) override { return {}; }

 private:
  zc::zrp::fuzz::BytesConn in_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false, closed_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t pick = data[0] % 3;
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
  if (pick == 2) {
    // The DATA payloads the frames carry, stream by stream, are the same however the bytes are
    // cut.
    {
      std::map<int32_t, std::string> whole, cut;
      std::vector<int32_t> ended_whole, ended_cut;
      zc::zrp::util::H2FrameTap a, b;
      a.Feed(in, [&](int32_t id, std::string_view d) { whole[id].append(d); },
             [&](int32_t id) { ended_whole.push_back(id); });
      for (size_t i = 0, step = 1; i < in.size(); i += step, step = step % 7 + 1) {
        b.Feed(std::string_view(in).substr(i, step), [&](int32_t id, std::string_view d) { cut[id].append(d); },
               [&](int32_t id) { ended_cut.push_back(id); });
      }
      Check(whole == cut && ended_whole == ended_cut, "a frame tap reads differently when its bytes are cut");
    }
    // A site's answer to one call: its frames, read as they come; the call may be given up. What
    // the call reads is what its tap saw first.
    auto conn = std::make_shared<GatedConn>(in);
    struct Tapped {
      std::mutex mu;
      std::string bytes;
    };
    auto tapped = std::make_shared<Tapped>();
    auto s = zc::zrp::util::H2Session::Start(conn, zc::zrp::util::H2Session::Role::Client, nullptr, zc::log::Logger());
    if (!s) return 0;
    auto st = (*s)->Submit({{":method", "POST"},
                            {":scheme", "http"},
                            {":authority", "x"},
                            {":path", "/tolvane.bl.media.MediaService/Stream"},
                            {"content-type", "application/grpc"},
                            {"te", "trailers"}},
                           false, [tapped](std::string_view d) {
                             std::lock_guard lk(tapped->mu);
                             tapped->bytes.append(d);
                           });
    conn->Open();
    if (st) {
      (void)(*st)->SendData(zc::zrp::server::GrpcFrame("request"));
      (void)(*st)->Finish();
      if ((*st)->WaitHead()) {
        char buf[4096];
        std::string read;
        for (;;) {
          auto n = (*st)->Read(buf, sizeof buf);
          if (!n || *n == 0) break;
          read.append(buf, *n);
        }
        std::lock_guard lk(tapped->mu);
        Check(std::string_view(tapped->bytes).starts_with(read), "a call read what its tap did not see");
        (void)(*st)->Trailers();
      }
      (*st)->Release();
      (void)(*st)->WaitGivenUp();
      (*st)->Reset(8);
    }
    (*s)->Wait();
    (*s)->Close();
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
