// What a live video sample costs on the gRPC port when the agent shares samples between viewers
// (HandleMediaSample: decode, store the data under its key in the connection's part of the shared
// cache or resolve a reference from it, encode again), beside its anchors in the same run:
// copying the sample's bytes as they are (what a call passed through unchanged costs at least)
// and decoding and encoding it without the cache (what any proxy that reads messages pays).
//
//   nice build/bench/grpc_media_bench --benchmark_repetitions=3
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "cloud/zarnexrp/server/grpc_proxy.h"
#include "cloud/zarnexrp/wsproxy/cache.h"
#include "tolvane/bl/media/MediaService.pb.h"

namespace {

namespace media = tolvane::bl::media;

constexpr int kKeys = 256;
constexpr int64_t kCacheMB = 150;  // the setting's default

std::string Key(int i) {
  std::string k(4, '\0');
  std::memcpy(k.data(), &i, 4);
  return k;
}

uint8_t Meta(size_t n, bool reference) {
  return 0xF0 | (n >= zc::zrp::wsproxy::kBigDataSize ? 2 : 0) | (reference ? 1 : 0);
}

// The wire form of a sample with n bytes of data under key (none for a reference).
std::string Wire(size_t n, int key, bool reference) {
  media::MediaSample s;
  std::string body = reference ? std::string() : std::string(n, static_cast<char>('a' + key % 26));
  body += Key(key);
  body += static_cast<char>(Meta(n, reference));
  s.mutable_body()->set_body(std::move(body));
  return s.SerializeAsString();
}

void BM_AnchorCopyBytes(benchmark::State& st) {
  const size_t n = static_cast<size_t>(st.range(0));
  std::vector<std::string> wires;
  for (int k = 0; k < kKeys; ++k) wires.push_back(Wire(n, k, false));
  std::string out;
  int k = 0;
  for (auto _ : st) {
    out.assign(wires[k++ % kKeys]);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * n));
}

void BM_AnchorDecodeEncode(benchmark::State& st) {
  const size_t n = static_cast<size_t>(st.range(0));
  std::vector<std::string> wires;
  for (int k = 0; k < kKeys; ++k) wires.push_back(Wire(n, k, false));
  std::string out;
  int k = 0;
  for (auto _ : st) {
    media::MediaSample s;
    s.ParseFromString(wires[k++ % kKeys]);
    out.clear();
    s.SerializeToString(&out);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * n));
}

// range(1): 0 = a sample with data (stored, then delivered), 1 = a reference (resolved).
void BM_LiveSample(benchmark::State& st) {
  const size_t n = static_cast<size_t>(st.range(0));
  const bool reference = st.range(1) == 1;
  const std::string scope = "bench-" + std::to_string(n);
  std::vector<std::string> wires;
  for (int k = 0; k < kKeys; ++k) {
    if (!zc::zrp::server::HandleMediaSample(Wire(n, k, false), scope, kCacheMB)) st.SkipWithError("store failed");
    wires.push_back(Wire(n, k, reference));
  }
  int k = 0;
  for (auto _ : st) {
    auto out = zc::zrp::server::HandleMediaSample(wires[k++ % kKeys], scope, kCacheMB);
    if (!out) {
      st.SkipWithError("sample failed");
      break;
    }
    benchmark::DoNotOptimize(out->data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * n));
}

BENCHMARK(BM_AnchorCopyBytes)->Arg(16 << 10)->Arg(60 << 10)->Arg(256 << 10);
BENCHMARK(BM_AnchorDecodeEncode)->Arg(16 << 10)->Arg(60 << 10)->Arg(256 << 10);
BENCHMARK(BM_LiveSample)->ArgsProduct({{16 << 10, 60 << 10, 256 << 10}, {0, 1}});

}  // namespace
