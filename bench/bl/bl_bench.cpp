// The schema's work on hot paths: the tunnel relays the media stream message by message
// (decode, replace the body of a live sample, encode), and the analytics service turns bridge
// answers from JSON into records.

#include <string>

#include <benchmark/benchmark.h>

#include "cloud/bl/schema.h"
#include "tolvane/bl/domain/Domain.pb.h"
#include "tolvane/bl/media/MediaService.pb.h"

namespace {

std::string SampleWire(size_t body_size) {
  tolvane::bl::media::MediaSample s;
  s.mutable_body()->set_body(std::string(body_size, '\x42'));
  return s.SerializeAsString();
}

// Decode a sample, replace its body with one of the same size, encode it again.
void BM_MediaSampleRelay(benchmark::State& state) {
  const std::string in = SampleWire(static_cast<size_t>(state.range(0)));
  const std::string replacement(static_cast<size_t>(state.range(0)), '\x17');
  tolvane::bl::media::MediaSample sample;
  std::string out;
  for (auto _ : state) {
    if (zc::bl::Decode(in, &sample)) state.SkipWithError("decode failed");
    sample.mutable_body()->set_body(replacement);
    out.clear();
    sample.SerializeToString(&out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_MediaSampleRelay)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);

void BM_MediaRequestDecode(benchmark::State& state) {
  tolvane::bl::media::MediaRequest r;
  r.set_count(10);
  r.mutable_endpoint()->set_access_point("hosts/node-1/DeviceIpint.12/SourceEndpoint.video:0:0");
  r.add_qos()->mutable_onlykeyframes()->set_enabled(true);
  r.set_proposed_channel_idle_ms(5000);
  const std::string in = r.SerializeAsString();
  tolvane::bl::media::MediaRequest out;
  for (auto _ : state) {
    if (zc::bl::Decode(in, &out)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.endpoint().access_point().data());
  }
}
BENCHMARK(BM_MediaRequestDecode);

// A bridge answer of 100 cameras, read under the declared field names.
void BM_ListCamerasFromJSON(benchmark::State& state) {
  tolvane::bl::domain::ListCamerasResponse resp;
  for (int i = 0; i < 100; ++i) {
    auto* c = resp.add_items();
    c->set_access_point("hosts/node-1/DeviceIpint." + std::to_string(i) + "/SourceEndpoint.video:0:0");
    c->set_display_name("Camera " + std::to_string(i));
    c->set_display_id(std::to_string(i));
    c->set_is_activated(true);
    c->add_video_streams()->set_stream_acess_point("hosts/node-1/DeviceIpint." + std::to_string(i) + "/v");
  }
  const std::string json = zc::bl::ToJSON(resp, {.proto_names = true}).value();
  tolvane::bl::domain::ListCamerasResponse out;
  for (auto _ : state) {
    if (zc::bl::FromJSON(json, &out)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(out.items_size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(json.size()));
}
BENCHMARK(BM_ListCamerasFromJSON);

}  // namespace
