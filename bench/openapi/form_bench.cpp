// Binding a form body of many fields, as the generated frame does before any handler (and any
// login) runs: the body parsed into pairs, then grouped by name into the JSON object the record
// decoder reads. The anchor is the parse alone (the frame's floor), in the same run; beside it the
// grouping the frame had before, which searched the names seen so far for every field.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "common/http/http.h"
#include "common/json/codec.h"
#include "common/openapi/bind.h"

namespace {

// "f0=0&f1=1&...": n distinct fields (10,000 are about 79 KB, 100,000 about 1 MB).
std::string Body(int64_t n) {
  std::string out;
  for (int64_t i = 0; i < n; ++i) {
    if (i > 0) out += '&';
    out += "f" + std::to_string(i) + "=" + std::to_string(i);
  }
  return out;
}

// The pairs of a body past the frame's field limit, read as the parser reads the first of them:
// the benchmarks of 100,000 fields look at the binding's cost beyond what a request may carry.
zc::http::Values Pairs(const std::string& body) {
  zc::http::Values v;
  std::string_view rest = body;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    size_t eq = pair.find('=');
    v.Add(std::string(pair.substr(0, eq)), std::string(pair.substr(eq + 1)));
  }
  return v;
}

void SetCounters(benchmark::State& state, const std::string& body) {
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}

// The parse alone: what any reading of the body costs.
void BM_ParseFormBody(benchmark::State& state) {
  const std::string body = Body(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(Pairs(body));
  }
  SetCounters(state, body);
}

// Parse and grouping into the JSON object: the frame's form binding.
void BM_BindFormBody(benchmark::State& state) {
  const std::string body = Body(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(zc::openapi::oas3::FormValuesToJSON(Pairs(body)));
  }
  SetCounters(state, body);
}

// The grouping before: for every field, a search of the names seen so far and of all pairs.
std::string QuadraticFormValuesToJSON(const zc::http::Values& values) {
  std::string out;
  zc::json::Writer w(out);
  w.BeginObject();
  std::vector<std::string_view> seen;
  for (const auto& p : values.Pairs()) {
    if (std::find(seen.begin(), seen.end(), p.name) != seen.end()) continue;
    seen.push_back(p.name);
    auto all = values.All(p.name);
    w.Key(p.name);
    if (all.size() == 1) {
      w.String(all.front());
    } else {
      w.BeginArray();
      for (auto v : all) w.String(v);
      w.EndArray();
    }
  }
  w.EndObject();
  return out;
}

void BM_BindFormBodyBefore(benchmark::State& state) {
  const std::string body = Body(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(QuadraticFormValuesToJSON(Pairs(body)));
  }
  SetCounters(state, body);
}

// A whole request through the frame's reader: the limit stops a body past it at the parse.
void BM_FrameFormBody(benchmark::State& state) {
  const std::string body = Body(state.range(0));
  for (auto _ : state) {
    zc::http::Request r;
    r.method = "POST";
    r.header.Add("Content-Type", "application/x-www-form-urlencoded");
    r.body = body;
    if (zc::openapi::CheckFieldCount(r, true)) {
      benchmark::DoNotOptimize(r);
      continue;
    }
    benchmark::DoNotOptimize(zc::openapi::oas3::JSONBodyText(r));
  }
  SetCounters(state, body);
}

BENCHMARK(BM_ParseFormBody)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BindFormBody)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BindFormBodyBefore)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameFormBody)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
