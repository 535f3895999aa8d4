// A push of 100 second-schema detector events through the supplier's intake service (camera id
// form, conversion and date-time checks, time copy, each event checked against its table's column
// types, the events message built and handed to the queue library, which publishes it on
// JetStream in the background), beside raw libnats
// js_Publish of the same message bytes, one acknowledgement at a time, in the same run; and the
// service's work alone, without the queue.
//
//   ZC_BENCH_NATS_URL=nats://127.0.0.1:PORT build/bench/data_supplier_bench
#include <benchmark/benchmark.h>
#include <nats/nats.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "common/queue/jetstream.h"
#include "common/queue/queue.h"
#include "common/xid.h"
#include "data/event/events_dto.h"
#include "data/logger/logger.h"
#include "data/supplier/service.h"

namespace {

using namespace zc;
using namespace zc::data;

constexpr int kPushes = 100;
constexpr int kEventsPerPush = 100;

std::string ServerURL() {
  for (const char* name : {"ZC_BENCH_NATS_URL", "ZC_TEST_NATS_URL"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return v;
  }
  throw std::runtime_error("set ZC_BENCH_NATS_URL to a nats-server with JetStream");
}

std::vector<loose::Object> Push(int n) {
  std::vector<loose::Object> events;
  for (int i = 0; i < n; ++i) {
    auto v = loose::ParseJSON(fmt::format(
        R"({{"type":"detector","detector_type":"faceAppeared","id":"{}","server_id":"srv-1","server_name":"north",)"
        R"("camera_id":"hosts/cam-{}","camera_name":"{}.Entrance","datetime":"2024-05-10T15:00:0{}.125",)"
        R"("time_utc":"2024-05-10T12:00:0{}.125","phase":"begin","rectangle_x":0.25,"rectangle_y":0.5,)"
        R"("rectangle_w":0.1,"rectangle_h":0.2,"detector_face_age":31,"detectors_group":["a","b"]}})",
        RandomID(), i % 16, i % 16, i % 10, i % 10));
    events.emplace_back(*v->As<std::shared_ptr<loose::PlainMap>>());
  }
  return events;
}

// The column types the pushes are checked against, as the events store's catalog gives them for
// the columns the events hold (read once, then kept).
supplier::ColumnTypesSource ColumnTypes() {
  return [](const Context&) -> Result<storage::datatype::StorageColumnsTypes> {
    storage::datatype::StorageColumnsTypes types;
    for (const char* c : {"type", "id", "detector_type", "server_id", "server_name", "camera_id", "camera_name",
                          "phase", "detectors_group", "team__id"}) {
      types[std::string("events.") + c] = "String";
    }
    for (const char* c : {"datetime", "time_utc", "time_utc_full"}) types[std::string("events.") + c] = "DateTime64";
    for (const char* c : {"rectangle_x", "rectangle_y", "rectangle_w", "rectangle_h"}) {
      types[std::string("events.") + c] = "Float64";
    }
    types["events.detector_face_age"] = "Int32";
    types["events.domain__id"] = "Int64";
    return types;
  };
}

data::queue::Config QueueConfig() {
  data::queue::Config c;
  c.HostName = "bench";
  c.JetStreamURLs = {ServerURL()};
  return c;
}

// kPushes pushes of a fresh copy of the same events per iteration (the copies are not timed).
void RunPushes(benchmark::State& state, supplier::Service& service) {
  const auto events = Push(kEventsPerPush);
  for (auto _ : state) {
    for (int i = 0; i < kPushes; ++i) {
      state.PauseTiming();
      std::vector<loose::Object> copy;
      for (const auto& e : events) copy.emplace_back(loose::PlainMap(e.Members()));
      state.ResumeTiming();
      if (auto err = service.ProcessDataloaderEvents(Context(), "team", 7, 5, std::move(copy)); err) {
        state.SkipWithError(err.Message().c_str());
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kPushes * kEventsPerPush);
}

void BM_SupplierPush(benchmark::State& state) {
  logger::Init("error", {});
  const std::string subject = "bench.supplier." + RandomID();
  auto pub = QueueConfig().NewClient("zd-supplier", subject, false);
  if (!pub) throw std::runtime_error(pub.error().Message());
  supplier::Collaborators c;
  c.eventsPub = supplier::PublisherOf(std::shared_ptr<data::queue::Client>(std::move(*pub)));
  c.rerozPub = c.eventsPub;
  c.columnTypes = ColumnTypes();
  supplier::Service service(std::move(c));
  RunPushes(state, service);
}
BENCHMARK(BM_SupplierPush)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The service's own work of the same pushes: everything but the queue (the events message is
// written, then dropped).
void BM_SupplierPushWithoutQueue(benchmark::State& state) {
  logger::Init("error", {});
  struct Drop final : supplier::QueuePublisher {
    size_t bytes = 0;
    Error PublishEvent(const Context&, std::string_view json) override {
      bytes += json.size();
      return {};
    }
  };
  auto drop = std::make_shared<Drop>();
  supplier::Collaborators c;
  c.eventsPub = drop;
  c.rerozPub = drop;
  c.columnTypes = ColumnTypes();
  supplier::Service service(std::move(c));
  RunPushes(state, service);
  state.counters["message_bytes"] = static_cast<double>(drop->bytes) / static_cast<double>(state.iterations() * kPushes);
}
BENCHMARK(BM_SupplierPushWithoutQueue)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// The anchor: the same message bytes (as the supplier publishes them) with js_Publish.
void BM_RawPublishSync(benchmark::State& state) {
  const std::string subject = "bench.supplier.raw." + RandomID();
  auto pub = QueueConfig().NewClient("zd-supplier", subject, false);
  if (!pub) throw std::runtime_error(pub.error().Message());
  event::EventsDTO dto;
  dto.TeamID = "team";
  dto.TeamRerozID = 5;
  dto.DomainID = 7;
  dto.Events = Push(kEventsPerPush);
  const std::string json = event::ToJSON(dto);
  if (auto err = (*pub)->PublishEvent(Context(), json); err) throw std::runtime_error(err.Message());  // the stream
  auto body = zc::queue::WrapQueueEvent("bench-request", json);
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  if (natsConnection_ConnectTo(&nc, ServerURL().c_str()) != NATS_OK) throw std::runtime_error("connect");
  natsConnection_JetStream(&js, nc, nullptr);
  const std::string stream_subject = zc::queue::jetstream::StreamSubject(subject);
  for (auto _ : state) {
    for (int i = 0; i < kPushes; ++i) {
      js_Publish(nullptr, js, stream_subject.c_str(), body->data(), static_cast<int>(body->size()), nullptr, nullptr);
    }
  }
  state.SetItemsProcessed(state.iterations() * kPushes * kEventsPerPush);
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
}
BENCHMARK(BM_RawPublishSync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
