// The gRPC port's HTTP/2 path: an answer of 64 MiB streamed in 16 KiB pieces from a server
// session to a client session over loopback TCP (both in this process, each with its reading task
// and the handler's task), beside its anchor, the same bytes in the same pieces through one plain
// TCP connection; and the same answer as gRPC messages carried by the media path's terminating
// forwarder (the caller's session, the forwarder taking each message apart and framing it again,
// a channel's session to the site) beside its anchor, a plain TCP relay of two hops.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <thread>

#include "cloud/zarnexrp/grpcproxy/channel.h"
#include "cloud/zarnexrp/grpcproxy/forwarder.h"
#include "cloud/zarnexrp/util/h2.h"
#include "common/netconn/netconn.h"

namespace {

namespace nc = zc::netconn;
using zc::zrp::util::H2Session;
using zc::zrp::util::H2Stream;

constexpr size_t kTotal = 64u << 20;
constexpr size_t kPiece = 16u << 10;

std::pair<std::shared_ptr<nc::TCPConn>, std::shared_ptr<nc::TCPConn>> Pair() {
  auto ln = nc::Listener::Listen("127.0.0.1", 0);
  auto client = nc::DialTCP("127.0.0.1", (*ln)->Port());
  auto server = (*ln)->Accept();
  return {*client, *server};
}

// One call with no body on a client session: the bytes of its answer (none without an answer).
std::optional<size_t> ReadAnswer(H2Session& client, std::vector<char>& buf) {
  auto st = client.Submit({{":method", "POST"},
                           {":scheme", "http"},
                           {":authority", "b"},
                           {":path", "/s/M"},
                           {"content-type", "application/grpc"},
                           {"te", "trailers"}},
                          true);
  if (!st || !(*st)->WaitHead()) return std::nullopt;
  size_t got = 0;
  for (;;) {
    auto n = (*st)->Read(buf.data(), buf.size());
    if (!n || *n == 0) break;
    got += *n;
  }
  return got;
}

// The pieces written into one plain TCP connection and read from it, or (relay) read from it by
// a relay thread that writes them into a second one, from which they are read.
void PlainTCP(benchmark::State& state, bool relay) {
  const std::string piece(kPiece, 'v');
  std::vector<char> buf(64 << 10);
  for (auto _ : state) {
    auto [a, b] = Pair();
    std::thread writer([&, b = b] {
      for (size_t sent = 0; sent < kTotal; sent += kPiece) (void)b->Write(piece);
      b->Close();
    });
    std::shared_ptr<nc::TCPConn> from = a;
    std::thread relayer;
    if (relay) {
      auto [c, d] = Pair();
      from = c;
      relayer = std::thread([a = a, d = d] {
        std::vector<char> rbuf(64 << 10);
        for (;;) {
          auto n = a->Read(rbuf.data(), rbuf.size());
          if (!n || *n == 0) break;
          if (d->Write(std::string_view(rbuf.data(), *n))) break;
        }
        d->Close();
      });
    }
    size_t got = 0;
    for (;;) {
      auto n = from->Read(buf.data(), buf.size());
      if (!n || *n == 0) break;
      got += *n;
    }
    writer.join();
    if (relayer.joinable()) relayer.join();
    if (got != kTotal) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void BM_PlainTCPAnchor(benchmark::State& state) { PlainTCP(state, false); }
BENCHMARK(BM_PlainTCPAnchor)->Unit(benchmark::kMillisecond)->UseRealTime();

// Anchor of the forwarder: as many hops as a forwarded call makes.
void BM_PlainTCPRelayAnchor(benchmark::State& state) { PlainTCP(state, true); }
BENCHMARK(BM_PlainTCPRelayAnchor)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_H2Answer(benchmark::State& state) {
  const std::string piece(kPiece, 'v');
  std::vector<char> buf(64 << 10);
  for (auto _ : state) {
    auto [a, b] = Pair();
    auto server = H2Session::Start(
        b, H2Session::Role::Server,
        [&piece](std::shared_ptr<H2Stream> st) {
          if (!st->WaitHead()) return;
          if (st->SendHead({{":status", "200"}, {"content-type", "application/grpc"}}, false)) return;
          for (size_t sent = 0; sent < kTotal; sent += kPiece) {
            if (st->SendData(piece)) return;
          }
          (void)st->Finish({{"grpc-status", "0"}});
        },
        zc::log::Logger());
    auto client = H2Session::Start(a, H2Session::Role::Client, nullptr, zc::log::Logger());
    auto got = ReadAnswer(**client, buf);
    if (!got) {
      state.SkipWithError("no answer");
      break;
    }
    if (*got != kTotal) state.SkipWithError("short answer");
    (*client)->Close();
    (*server)->Close();
    (*client)->Wait();
    (*server)->Wait();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_H2Answer)->Unit(benchmark::kMillisecond)->UseRealTime();

// A site's server session that answers every call with 64 MiB in 16 KiB gRPC messages.
H2Session::OnRequest MessagesSite(const std::string& frame) {
  return [&frame](std::shared_ptr<H2Stream> st) {
    if (!st->WaitHead()) return;
    char buf[4096];
    for (;;) {
      auto n = st->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
    }
    if (st->SendHead({{":status", "200"}, {"content-type", "application/grpc"}}, false)) return;
    for (size_t sent = 0; sent < kTotal; sent += kPiece) {
      if (st->SendData(frame)) return;
    }
    (void)st->Finish({{"grpc-status", "0"}});
  };
}

void BM_GrpcForwardedAnswer(benchmark::State& state) {
  namespace gp = zc::zrp::grpcproxy;
  const std::string frame = gp::GrpcFrame(std::string(kPiece, 'v'));
  std::vector<char> buf(64 << 10);
  for (auto _ : state) {
    auto [site_near, site_far] = Pair();
    auto site = H2Session::Start(site_far, H2Session::Role::Server, MessagesSite(frame), zc::log::Logger());
    gp::DialOptions o;
    o.dialer = [c = site_near]() -> zc::Result<nc::ConnPtr> { return nc::ConnPtr(c); };
    auto ch = gp::Channel::Dial("d_n", o);
    if (!ch) {
      state.SkipWithError("no channel");
      break;
    }
    gp::Forwarder fwd([ch = *ch](const zc::Context&, std::string_view, const gp::Metadata& md)
                          -> zc::Result<gp::Outgoing> { return gp::Outgoing{md, ch}; },
                      nullptr, zc::log::Logger());
    auto [a, b] = Pair();
    auto port = H2Session::Start(
        b, H2Session::Role::Server,
        [&fwd](std::shared_ptr<H2Stream> st) {
          auto head = st->WaitHead();
          if (head) fwd.Serve(zc::Context(), st, *head);
        },
        zc::log::Logger());
    auto client = H2Session::Start(a, H2Session::Role::Client, nullptr, zc::log::Logger());
    auto got = ReadAnswer(**client, buf);
    if (!got) {
      state.SkipWithError("no answer");
      break;
    }
    if (*got != kTotal / kPiece * frame.size()) state.SkipWithError("short answer");
    (*client)->Close();
    (*port)->Close();
    (*ch)->Close();
    (*site)->Close();
    (*client)->Wait();
    (*port)->Wait();
    (*site)->Wait();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_GrpcForwardedAnswer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
