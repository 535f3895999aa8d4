// Publish and consume throughput through the queue library beside the same traffic sent with a
// raw libnats loop, against a nats-server with JetStream (ZC_BENCH_NATS_URL, else
// ZC_TEST_NATS_URL), so that the library's own cost is known. Also the envelope's CPU cost.
// Publishing on both sides sends every message asynchronously and then awaits all their
// acknowledgements; "cxx_allocs_per_msg" counts the C++ allocations of the calling thread per
// message (the client library's own, in C, are not counted).
//
//   nats-server -a 127.0.0.1 -p 4333 -js -sd /tmp/js &
//   ZC_BENCH_NATS_URL=nats://127.0.0.1:4333 build/bench/queue_bench
#include <benchmark/benchmark.h>
#include <nats/nats.h>

#include <atomic>
#include <cstdio>
#include <new>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <time.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "common/fiber/loop.h"
#include "common/queue/jetstream.h"
#include "common/commonutil/requestid.h"
#include "common/queue/queue.h"
#include "common/xid.h"

// C++ allocations made by this thread, counted while counting is on.
thread_local bool counting = false;
thread_local uint64_t allocations = 0;

void* operator new(std::size_t n) {
  if (counting) ++allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace zc::queue;

constexpr int kMessages = 2000;
// In flight at once at most, on both sides (every message of a round).
constexpr int kInFlight = 4096;
const std::string kEvent =
    R"({"domainID":42,"events":[{"camera":"cam-0007","site":"north gate","type":"motion","ts":"2024-05-01T10:11:12.345Z","score":0.93}]})";

std::string ServerURL() {
  for (const char* name : {"ZC_BENCH_NATS_URL", "ZC_TEST_NATS_URL"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return v;
  }
  throw std::runtime_error("set ZC_BENCH_NATS_URL to a nats-server with JetStream");
}

zc::log::Logger QuietLogger() {
  struct Null : zc::log::Sink {
    void Write(std::string_view) override {}
  };
  return zc::log::Logger(std::make_shared<Null>(), zc::log::Level::Info);
}

std::unique_ptr<Queue> MakeQueue(const std::string& service) {
  NewQueueParams p;
  p.Logger = QuietLogger();
  p.ServiceName = service;
  p.Hostname = "bench";
  p.JetStreamURLs = {ServerURL()};
  auto q = NewQueueV2(p);
  if (!q) throw std::runtime_error(q.error().Message());
  return std::move(*q);
}

struct Raw {
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  Raw() {
    if (natsConnection_ConnectTo(&nc, ServerURL().c_str()) != NATS_OK) throw std::runtime_error("connect");
    jsOptions o;
    jsOptions_Init(&o);
    o.PublishAsync.MaxPending = kInFlight;
    natsConnection_JetStream(&js, nc, &o);
  }
  ~Raw() {
    jsCtx_Destroy(js);
    natsConnection_Destroy(nc);
  }
  uint64_t StreamMsgs(const std::string& subject) {
    jsStreamInfo* si = nullptr;
    const std::string name = jetstream::PurifyStreamName(jetstream::StreamSubject(subject));
    if (js_GetStreamInfo(&si, js, name.c_str(), nullptr, nullptr) != NATS_OK) return 0;
    uint64_t n = si->State.Msgs;
    jsStreamInfo_Destroy(si);
    return n;
  }
  void DeleteStream(const std::string& subject) {
    const std::string name = jetstream::PurifyStreamName(jetstream::StreamSubject(subject));
    js_DeleteStream(js, name.c_str(), nullptr, nullptr);
  }
  // Fills the subject's stream (made by the library) with n wrapped events.
  void Fill(const std::string& subject, int n) {
    auto body = WrapQueueEvent("", kEvent);
    const std::string streamSubject = jetstream::StreamSubject(subject);
    for (int i = 0; i < n; ++i) {
      // A full window makes the call give up after its stall wait: send that one again.
      while (js_PublishAsync(js, streamSubject.c_str(), body->data(), int(body->size()), nullptr) != NATS_OK) {
      }
    }
    js_PublishAsyncComplete(js, nullptr);
  }
};

void WaitFor(const std::function<bool()>& cond) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) throw std::runtime_error("timed out");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Raw rounds of kMessages wrapped events, each with a message id ("Nats-Msg-Id", as the library
// sends), then every acknowledgement awaited.
struct IdPublisher {
  explicit IdPublisher(const std::string& subject)
      : body(*WrapQueueEvent("", kEvent)), streamSubject(jetstream::StreamSubject(subject)), prefix(zc::RandomID()) {}
  void Round(jsCtx* js) {
    char id[48];
    for (int i = 0; i < kMessages; ++i) {
      jsPubOptions po;
      jsPubOptions_Init(&po);
      std::snprintf(id, sizeof(id), "%s-%llu", prefix.c_str(), static_cast<unsigned long long>(n++));
      po.MsgId = id;
      js_PublishAsync(js, streamSubject.c_str(), body.data(), int(body.size()), &po);
    }
    js_PublishAsyncComplete(js, nullptr);
  }
  std::string body;
  std::string streamSubject;
  std::string prefix;
  uint64_t n = 0;
};

// Library: every message published asynchronously (envelope, stream subject, message id, the
// acknowledgement's slot), then every acknowledgement awaited.
void BM_LibraryPublish(benchmark::State& state) {
  auto q = MakeQueue("benchPub");
  Raw raw;
  const std::string subject = "bench." + zc::RandomID() + ".pub";
  q->PublishEvent(zc::Context(), subject, RawJSONEvent{kEvent});
  std::vector<Publication> sent;
  sent.reserve(kMessages);
  uint64_t allocs = 0;
  for (auto _ : state) {
    counting = true;
    allocations = 0;
    for (int i = 0; i < kMessages; ++i) sent.push_back(q->PublishWrittenEventAsync(zc::Context(), subject, kEvent));
    counting = false;
    allocs += allocations;
    for (auto& p : sent) {
      if (auto err = p.Wait(zc::Context()); err) state.SkipWithError(err.Message().c_str());
    }
    sent.clear();
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
  state.counters["cxx_allocs_per_msg"] = static_cast<double>(allocs) / static_cast<double>(state.iterations() * kMessages);
  raw.DeleteStream(subject);
}
BENCHMARK(BM_LibraryPublish)->Unit(benchmark::kMillisecond)->UseRealTime();

// Library: one publish at a time, each awaited before the next is sent.
void BM_LibraryPublishOneByOne(benchmark::State& state) {
  auto q = MakeQueue("benchPub");
  Raw raw;
  const std::string subject = "bench." + zc::RandomID() + ".pubsync";
  q->PublishEvent(zc::Context(), subject, RawJSONEvent{kEvent});
  for (auto _ : state) {
    for (int i = 0; i < kMessages; ++i) {
      if (auto err = q->PublishWrittenEventJSON(zc::Context(), subject, kEvent); err) {
        state.SkipWithError(err.Message().c_str());
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
  raw.DeleteStream(subject);
}
BENCHMARK(BM_LibraryPublishOneByOne)->Unit(benchmark::kMillisecond)->UseRealTime();

// Raw: the same bodies with js_Publish, one waiting for its acknowledgement at a time.
void BM_RawPublishSync(benchmark::State& state) {
  auto q = MakeQueue("benchPub");
  Raw raw;
  const std::string subject = "bench." + zc::RandomID() + ".rawsync";
  q->PublishEvent(zc::Context(), subject, RawJSONEvent{kEvent});  // makes the stream
  WaitFor([&] { return raw.StreamMsgs(subject) == 1; });
  auto body = WrapQueueEvent("bench-request", kEvent);
  const std::string streamSubject = jetstream::StreamSubject(subject);
  for (auto _ : state) {
    for (int i = 0; i < kMessages; ++i) {
      js_Publish(nullptr, raw.js, streamSubject.c_str(), body->data(), int(body->size()), nullptr, nullptr);
    }
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
  raw.DeleteStream(subject);
}
BENCHMARK(BM_RawPublishSync)->Unit(benchmark::kMillisecond)->UseRealTime();

// Raw: js_PublishAsync of the same wrapped bodies, then js_PublishAsyncComplete.
void BM_RawPublishAsync(benchmark::State& state) {
  auto q = MakeQueue("benchPub");
  Raw raw;
  const std::string subject = "bench." + zc::RandomID() + ".rawasync";
  q->PublishEvent(zc::Context(), subject, RawJSONEvent{kEvent});
  WaitFor([&] { return raw.StreamMsgs(subject) == 1; });
  for (auto _ : state) raw.Fill(subject, kMessages);
  state.SetItemsProcessed(state.iterations() * kMessages);
  raw.DeleteStream(subject);
}
BENCHMARK(BM_RawPublishAsync)->Unit(benchmark::kMillisecond)->UseRealTime();

// Raw: the same with a message id on each message ("Nats-Msg-Id", as the library sends), so that
// the server's duplicate check is on both sides.
void BM_RawPublishAsyncWithIds(benchmark::State& state) {
  auto q = MakeQueue("benchPub");
  Raw raw;
  const std::string subject = "bench." + zc::RandomID() + ".rawasyncids";
  q->PublishEvent(zc::Context(), subject, RawJSONEvent{kEvent});
  WaitFor([&] { return raw.StreamMsgs(subject) == 1; });
  IdPublisher pub(subject);
  for (auto _ : state) pub.Round(raw.js);
  state.SetItemsProcessed(state.iterations() * kMessages);
  raw.DeleteStream(subject);
}
BENCHMARK(BM_RawPublishAsyncWithIds)->Unit(benchmark::kMillisecond)->UseRealTime();

// Library: range(0) publishers as fibers on one event loop (as requests of blocking routes run),
// each sending its share of the messages one at a time and awaiting each acknowledgement; their
// waits yield the loop to the others.
void BM_LibraryPublishInFibers(benchmark::State& state) {
  auto q = MakeQueue("benchPub");
  Raw raw;
  const std::string subject = "bench." + zc::RandomID() + ".pubfibers";
  q->PublishEvent(zc::Context(), subject, RawJSONEvent{kEvent});
  const int publishers = static_cast<int>(state.range(0));
  boost::asio::io_context ioc;
  zc::fiber::Loop loop(ioc);
  struct Publisher final : zc::fiber::Task {
    Queue* q = nullptr;
    const std::string* subject = nullptr;
    int n = 0;
    int* left = nullptr;
    boost::asio::io_context* ioc = nullptr;
    std::string error;
    void Run() override {
      for (int i = 0; i < n; ++i) {
        if (auto err = q->PublishWrittenEventJSON(zc::Context(), *subject, kEvent); err) error = err.Message();
      }
    }
    void Done() noexcept override {
      if (--*left == 0) ioc->stop();
    }
  };
  std::vector<Publisher> tasks(static_cast<size_t>(publishers));
  for (auto _ : state) {
    int left = publishers;
    for (int i = 0; i < publishers; ++i) {
      auto& t = tasks[static_cast<size_t>(i)];
      t.q = q.get();
      t.subject = &subject;
      t.n = kMessages / publishers;
      t.left = &left;
      t.ioc = &ioc;
      boost::asio::post(ioc, [&loop, &t] { loop.Start(&t); });
    }
    auto work = boost::asio::make_work_guard(ioc);
    ioc.restart();
    ioc.run();
    for (auto& t : tasks) {
      if (!t.error.empty()) state.SkipWithError(t.error.c_str());
    }
  }
  state.SetItemsProcessed(state.iterations() * (kMessages / publishers) * publishers);
  raw.DeleteStream(subject);
}
BENCHMARK(BM_LibraryPublishInFibers)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

// Raw: js_PublishAsync with message ids and at most range(0) messages in flight (a publish waits
// for room, as range(0) publishers that each await their acknowledgement do), then
// js_PublishAsyncComplete.
void BM_RawPublishAsyncWindow(benchmark::State& state) {
  auto q = MakeQueue("benchPub");
  const std::string subject = "bench." + zc::RandomID() + ".rawwindow";
  q->PublishEvent(zc::Context(), subject, RawJSONEvent{kEvent});
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  if (natsConnection_ConnectTo(&nc, ServerURL().c_str()) != NATS_OK) throw std::runtime_error("connect");
  jsOptions o;
  jsOptions_Init(&o);
  o.PublishAsync.MaxPending = state.range(0);
  o.PublishAsync.StallWait = 10000;
  natsConnection_JetStream(&js, nc, &o);
  IdPublisher pub(subject);
  for (auto _ : state) pub.Round(js);
  state.SetItemsProcessed(state.iterations() * kMessages);
  Raw raw;
  raw.DeleteStream(subject);
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
}
BENCHMARK(BM_RawPublishAsyncWindow)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

// Consuming: both sides read the same stream of kConsumeMessages wrapped events, filled once per
// benchmark, each round through a consumer of its own that delivers it all from the start; the
// time runs from the subscription (consumer look-ups and creation included) until the last
// message has been handled and acknowledged. "cpu_us_per_msg" is the process's CPU time (every
// thread: the fetch loop, libnats' reader, the handlers) per message.
constexpr int kConsumeMessages = 10000;

double ProcessCPUSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// One stream for a consume benchmark, filled with kConsumeMessages and deleted at the end.
struct ConsumeStream {
  Raw raw;
  std::string subject = "bench." + zc::RandomID() + ".consume";
  std::string stream;
  std::string streamSubject;
  ConsumeStream() {
    auto q = MakeQueue("benchFill");
    q->PublishEvent(zc::Context(), subject, RawJSONEvent{kEvent});
    WaitFor([&] { return raw.StreamMsgs(subject) == 1; });
    raw.Fill(subject, kConsumeMessages - 1);
    WaitFor([&] { return raw.StreamMsgs(subject) == kConsumeMessages; });
    stream = jetstream::PurifyStreamName(jetstream::StreamSubject(subject));
    streamSubject = jetstream::StreamSubject(subject);
  }
  ~ConsumeStream() { raw.DeleteStream(subject); }
};

// Library: a group subscription (a consumer of its own each round: the queue's service name is
// new) with range(0) workers; the handler sees each unwrapped event with its fresh context, and
// the library acknowledges each message once its handler has returned.
void BM_LibraryConsume(benchmark::State& state) {
  ConsumeStream cs;
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto q = MakeQueue("benchCon" + zc::RandomID());
    std::atomic<int> handled{0};
    std::mutex mu;
    std::condition_variable cv;
    model::ListenEventParams params;
    params.HandleInNumberThreads = state.range(0);
    params.EventsDeliverPolicy = model::DeliverAllPolicy;
    const double cpu0 = ProcessCPUSeconds();
    state.ResumeTiming();
    auto err = q->ListenEventInQueueGroup(zc::Context(), cs.subject, &params, [&](const zc::Context& ctx, std::string_view ev) {
      benchmark::DoNotOptimize(ctx.Done());
      benchmark::DoNotOptimize(ev.data());
      if (handled.fetch_add(1) + 1 == kConsumeMessages) {
        std::lock_guard lock(mu);
        cv.notify_all();
      }
      return zc::Error();
    });
    if (err) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    {
      // Woken by the last handler, so that the time ends when it does.
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::seconds(60), [&] { return handled.load() >= kConsumeMessages; });
    }
    state.PauseTiming();
    cpu += ProcessCPUSeconds() - cpu0;
    if (handled.load() < kConsumeMessages) state.SkipWithError("not every message was handled");
    q.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kConsumeMessages);
  state.counters["cpu_us_per_msg"] = cpu * 1e6 / static_cast<double>(state.iterations() * kConsumeMessages);
}
BENCHMARK(BM_LibraryConsume)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// Raw: one thread on a pull subscription of its own (a new durable consumer each round), pulling
// batches of 100 and acknowledging each message.
void BM_RawConsume(benchmark::State& state) {
  ConsumeStream cs;
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string durable = "raw" + zc::RandomID();
    const double cpu0 = ProcessCPUSeconds();
    state.ResumeTiming();
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Stream = cs.stream.c_str();
    so.Config.AckPolicy = js_AckExplicit;
    so.Config.DeliverPolicy = js_DeliverAll;
    natsSubscription* sub = nullptr;
    if (js_PullSubscribe(&sub, cs.raw.js, cs.streamSubject.c_str(), durable.c_str(), nullptr, &so, nullptr) != NATS_OK) {
      state.SkipWithError("pull subscribe failed");
      break;
    }
    int got = 0;
    while (got < kConsumeMessages) {
      natsMsgList list{nullptr, 0};
      if (natsSubscription_Fetch(&list, sub, 100, 2000, nullptr) != NATS_OK) continue;
      for (int i = 0; i < list.Count; ++i) {
        benchmark::DoNotOptimize(natsMsg_GetData(list.Msgs[i]));
        natsMsg_Ack(list.Msgs[i], nullptr);
      }
      got += list.Count;
      natsMsgList_Destroy(&list);
    }
    state.PauseTiming();
    cpu += ProcessCPUSeconds() - cpu0;
    natsSubscription_Destroy(sub);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kConsumeMessages);
  state.counters["cpu_us_per_msg"] = cpu * 1e6 / static_cast<double>(state.iterations() * kConsumeMessages);
}
BENCHMARK(BM_RawConsume)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WrapEvent(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(WrapQueueEvent("9m4e2mr0ui3e8a215n4g", kEvent));
}
BENCHMARK(BM_WrapEvent);

void BM_UnwrapEvent(benchmark::State& state) {
  auto body = *WrapQueueEvent("9m4e2mr0ui3e8a215n4g", kEvent);
  for (auto _ : state) benchmark::DoNotOptimize(UnwrapRawQueueMsg(body));
}
BENCHMARK(BM_UnwrapEvent);

}  // namespace
