// The gRPC port's HTTP/2 path: an answer of 64 MiB streamed in 16 KiB pieces from a server
// session to a client session over loopback TCP (both in this process, each with its reading task
// and the handler's task), beside its anchor, the same bytes in the same pieces through one plain
// TCP connection.
#include <benchmark/benchmark.h>

#include <string>
#include <thread>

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

void BM_PlainTCPAnchor(benchmark::State& state) {
  const std::string piece(kPiece, 'v');
  std::vector<char> buf(64 << 10);
  for (auto _ : state) {
    auto [a, b] = Pair();
    std::thread writer([&, b = b] {
      for (size_t sent = 0; sent < kTotal; sent += kPiece) (void)b->Write(piece);
      b->Close();
    });
    size_t got = 0;
    for (;;) {
      auto n = a->Read(buf.data(), buf.size());
      if (!n || *n == 0) break;
      got += *n;
    }
    writer.join();
    if (got != kTotal) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_PlainTCPAnchor)->Unit(benchmark::kMillisecond)->UseRealTime();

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
    auto st = (*client)->Submit({{":method", "POST"}, {":scheme", "http"}, {":authority", "b"}, {":path", "/s/M"}}, true);
    if (!st || !(*st)->WaitHead()) {
      state.SkipWithError("no answer");
      break;
    }
    size_t got = 0;
    for (;;) {
      auto n = (*st)->Read(buf.data(), buf.size());
      if (!n || *n == 0) break;
      got += *n;
    }
    if (got != kTotal) state.SkipWithError("short answer");
    (*client)->Close();
    (*server)->Close();
    (*client)->Wait();
    (*server)->Wait();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_H2Answer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
