// Checking outside MessagePack before it is read: our walk, which holds every count to the bytes
// left, beside msgpuck's own mp_check (the anchor) on the same values.
#include <benchmark/benchmark.h>
#include <msgpuck.h>

#include <string>

#include "common/msgpuck/check.h"

namespace {

// A map of `n` entries, each a short key and an array of a string, an integer and a double: the
// shape of the records kept in Redis.
std::string Value(uint32_t n) {
  std::string buf(64 + static_cast<size_t>(n) * 64, '\0');
  char* p = mp_encode_map(buf.data(), n);
  for (uint32_t i = 0; i < n; ++i) {
    std::string key = "key" + std::to_string(i);
    p = mp_encode_str(p, key.data(), static_cast<uint32_t>(key.size()));
    p = mp_encode_array(p, 3);
    p = mp_encode_str(p, "running", 7);
    p = mp_encode_uint(p, 1000u + i);
    p = mp_encode_double(p, 0.5 * i);
  }
  buf.resize(static_cast<size_t>(p - buf.data()));
  return buf;
}

void BM_CheckValue(benchmark::State& state) {
  const std::string v = Value(static_cast<uint32_t>(state.range(0)));
  for (auto _ : state) {
    const char* p = v.data();
    benchmark::DoNotOptimize(zc::msgpuck::CheckValue(&p, v.data() + v.size()));
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * v.size()));
}
BENCHMARK(BM_CheckValue)->Arg(4)->Arg(64)->Arg(4096);

void BM_MpCheck(benchmark::State& state) {
  const std::string v = Value(static_cast<uint32_t>(state.range(0)));
  for (auto _ : state) {
    const char* p = v.data();
    benchmark::DoNotOptimize(mp_check(&p, v.data() + v.size()));
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * v.size()));
}
BENCHMARK(BM_MpCheck)->Arg(4)->Arg(64)->Arg(4096);

}  // namespace
