// Reading a request body into its record, as the binding does before any handler runs: the text
// parsed (numbers exactly), its size counted against the read's budget, and the record filled;
// and into loose values, as zarnexdata reads each pushed event. The anchor is Boost.JSON's own
// parse of the same text into a tree, the least any reader does.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "common/json/codec.h"
#include "common/json/record.h"
#include "common/loosejson/value.h"

namespace {

struct Camera {
  int64_t ID = 0;
  std::string Name;
  std::string Address;
  bool Enabled = false;
  std::vector<std::string> Tags;
};

struct Body {
  std::string Name;
  int64_t DomainID = 0;
  double Ratio = 0;
  std::vector<int64_t> NodeIDs;
  std::vector<Camera> Cameras;
};

}  // namespace

template <>
struct zc::json::Describe<Camera> {
  static constexpr auto fields =
      zc::Fields(zc::json::Field("id", &Camera::ID), zc::json::Field("name", &Camera::Name),
                 zc::json::Field("address", &Camera::Address), zc::json::Field("enabled", &Camera::Enabled),
                 zc::json::Field("tags", &Camera::Tags));
};

template <>
struct zc::json::Describe<Body> {
  static constexpr auto fields =
      zc::Fields(zc::json::Field("name", &Body::Name), zc::json::Field("domainId", &Body::DomainID),
                 zc::json::Field("ratio", &Body::Ratio), zc::json::Field("nodeIds", &Body::NodeIDs),
                 zc::json::Field("cameras", &Body::Cameras));
};

namespace {

// A body of n cameras (1: about 200 bytes, a usual request; 1,000: about 100 KB).
std::string Text(int n) {
  std::string s = R"({"name":"North gate","domainId":1234567,"ratio":0.75,"nodeIds":[11,12,13,14],"cameras":[)";
  for (int i = 0; i < n; ++i) {
    if (i > 0) s += ',';
    s += R"({"id":)" + std::to_string(1000 + i) + R"(,"name":"Camera )" + std::to_string(i) +
         R"(","address":"rtsp://10.0.0.1/stream","enabled":true,"tags":["gate","outdoor"]})";
  }
  return s + "]}";
}

void BM_ReadRecord(benchmark::State& state) {
  const std::string text = Text(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Body b;
    if (auto err = zc::json::UnmarshalInto(text, b); err) state.SkipWithError(err.Message().c_str());
    benchmark::DoNotOptimize(b);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_ReadRecord)->Arg(1)->Arg(1000);

void BM_ReadLoose(benchmark::State& state) {
  const std::string text = Text(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto v = zc::loose::ParseJSON(text);
    if (!v) state.SkipWithError(v.error().Message().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_ReadLoose)->Arg(1)->Arg(1000);

// A text into a tree alone, as the queue checks an event it publishes (zc::json::ParseText).
void BM_ParseText(benchmark::State& state) {
  const std::string text = Text(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto v = zc::json::ParseText(text);
    if (!v) state.SkipWithError(v.error().Message().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_ParseText)->Arg(1)->Arg(1000);

void BM_AnchorBoostParse(benchmark::State& state) {
  const std::string text = Text(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(boost::json::parse(text));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_AnchorBoostParse)->Arg(1)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
