// Throughput of yamux and smux over loopback TCP (1 GiB in 32 KiB writes through 1, 8 and 64
// streams, both ends in this process), beside raw TCP (one connection per stream) and the Go
// libraries of the same protocols (the Go peer program, Go against Go, started here), and the
// memory that idle stream pairs hold. Ours run three ways: with a reading and a writing thread
// per stream, with two threads for all streams (reads driven by the streams' readiness), and with
// a reading and a writing fiber per stream on the shared loops. Prints the ratios at the end,
// beside raw TCP through as many connections as streams and through one connection. The
// repetitions of all of them run in a shuffled order.
//
//   nice build/bench/tunnel_bench            (ZC_TUNNEL_BENCH_BYTES to change the 1 GiB)
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <latch>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cloud/smux/smux.h"
#include "cloud/util/connmuxer/connmuxer.h"
#include "cloud/util/connmuxer/smux/muxer.h"
#include "cloud/util/connmuxer/yamux/muxer.h"
#include "cloud/yamux/yamux.h"
#include "common/netconn/netconn.h"

namespace {

namespace nc = zc::netconn;
constexpr size_t kWrite = 32 * 1024;

int64_t TotalBytes() {
  const char* v = std::getenv("ZC_TUNNEL_BENCH_BYTES");
  return v ? std::atoll(v) : int64_t{1} << 30;
}

std::map<std::string, double> g_mibps;  // "yamux/8" -> MiB/s (best of the repetitions)
std::map<std::string, double> g_cpu;    // "yamux/8" -> MiB per CPU-second of the process (best)

double CPUSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}
std::map<std::string, double> g_idle;   // "yamux" -> bytes per idle pair
std::map<std::string, double> g_idle_growth;  // heap growth while 10,000 pairs idle 2 s

void Record(std::map<std::string, double>& m, const std::string& key, double v, bool higher_better = true) {
  auto it = m.find(key);
  if (it == m.end() || (higher_better ? v > it->second : v < it->second)) m[key] = v;
}

std::pair<std::shared_ptr<nc::TCPConn>, std::shared_ptr<nc::TCPConn>> TcpPair() {
  auto ln = nc::Listener::Listen("127.0.0.1", 0);
  std::shared_ptr<nc::TCPConn> server;
  std::thread t([&] { server = *(*ln)->Accept(); });
  auto client = *nc::DialTCP("127.0.0.1", (*ln)->Port());
  t.join();
  return {client, server};
}

// One stream's reader and writer: `per` bytes in 32 KiB pieces.
void Drain(const nc::ConnPtr& r, int64_t per) {
  std::vector<char> buf(kWrite);
  int64_t got = 0;
  while (got < per) {
    auto n = r->Read(buf.data(), buf.size());
    if (!n || *n == 0) break;
    got += static_cast<int64_t>(*n);
  }
}
void Fill(const nc::ConnPtr& w, int64_t per) {
  std::vector<char> buf(kWrite, 'x');
  for (int64_t sent = 0; sent < per; sent += kWrite) {
    if (w->Write(std::string_view(buf.data(), buf.size()))) break;
  }
}

// Sends `per` bytes through each of the writers and drains each reader; wall seconds, and the
// process's CPU seconds through *cpu.
double Transfer(const std::vector<nc::ConnPtr>& writers, const std::vector<nc::ConnPtr>& readers, int64_t per,
                double* cpu) {
  double cpu0 = CPUSeconds();
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> ts;
  for (auto& r : readers) ts.emplace_back([r, per] { Drain(r, per); });
  for (auto& w : writers) ts.emplace_back([w, per] { Fill(w, per); });
  for (auto& t : ts) t.join();
  *cpu = CPUSeconds() - cpu0;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The same through two threads whatever the number of streams: one writes 32 KiB to each stream
// in turn, one reads every stream as it becomes readable (a ReadyQueue, reads that never wait).
double TransferServed(const std::vector<nc::ConnPtr>& writers, const std::vector<nc::ConnPtr>& readers, int64_t per,
                      double* cpu) {
  double cpu0 = CPUSeconds();
  auto start = std::chrono::steady_clock::now();
  const nc::Deadline past = nc::kPastDeadline;
  nc::ReadyQueue q;
  for (size_t i = 0; i < readers.size(); ++i) {
    readers[i]->SetReadDeadline(past);
    if (!zc::connmuxer::SetReadyListener(readers[i], &q, i)) std::abort();
  }
  std::thread reader([&] {
    std::vector<char> buf(kWrite);
    std::vector<int64_t> got(readers.size(), 0);
    std::vector<uint64_t> tags;
    size_t open = readers.size();
    while (open > 0 && q.Take(tags, nc::Clock::now() + std::chrono::seconds(30))) {
      for (uint64_t t : tags) {
        while (got[t] < per) {
          auto n = readers[t]->Read(buf.data(), buf.size());
          if (!n || *n == 0) break;
          got[t] += static_cast<int64_t>(*n);
          if (got[t] >= per) --open;
        }
      }
    }
  });
  std::thread writer([&] {
    std::vector<char> buf(kWrite, 'x');
    for (int64_t sent = 0; sent < per; sent += kWrite) {
      for (auto& w : writers) {
        if (w->Write(std::string_view(buf.data(), buf.size()))) return;
      }
    }
  });
  writer.join();
  reader.join();
  for (auto& r : readers) zc::connmuxer::SetReadyListener(r, nullptr, 0);
  *cpu = CPUSeconds() - cpu0;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The same with each stream's reader and writer as fibers on the process's shared loops (the
// loops the sessions run on), as the tunnel server serves its requests: Go's goroutines are
// the Go libraries' counterpart.
double TransferFibers(const std::vector<nc::ConnPtr>& writers, const std::vector<nc::ConnPtr>& readers, int64_t per,
                      double* cpu) {
  double cpu0 = CPUSeconds();
  auto start = std::chrono::steady_clock::now();
  std::latch done(static_cast<std::ptrdiff_t>(writers.size() + readers.size()));
  for (size_t i = 0; i < readers.size(); ++i) {
    nc::Spawn({[r = readers[i], per, &done] {
                 Drain(r, per);
                 done.count_down();
               },
               [w = writers[i], per, &done] {
                 Fill(w, per);
                 done.count_down();
               }});
  }
  done.wait();
  *cpu = CPUSeconds() - cpu0;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Report(benchmark::State& state, const std::string& key, double secs, double cpu, int64_t total) {
  double mibps = static_cast<double>(total) / secs / (1 << 20);
  double per_cpu = static_cast<double>(total) / cpu / (1 << 20);
  state.SetIterationTime(secs);
  state.counters["MiBps"] = mibps;
  state.counters["MiB_per_cpu_s"] = per_cpu;
  Record(g_mibps, key, mibps);
  Record(g_cpu, key, per_cpu);
}

void BM_RawTCP(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  int64_t total = TotalBytes();
  for (auto _ : state) {
    std::vector<nc::ConnPtr> w, r;
    for (int i = 0; i < n; ++i) {
      auto [c, s] = TcpPair();
      w.push_back(c);
      r.push_back(s);
    }
    double cpu = 0;
    double secs = Transfer(w, r, total / n, &cpu);
    Report(state, "tcp/" + std::to_string(n), secs, cpu, total);
  }
}

template <class Session>
void RunMux(benchmark::State& state, const std::string& name, auto make_client, auto make_server) {
  const int form = static_cast<int>(state.range(1));
  int n = static_cast<int>(state.range(0));
  int64_t total = TotalBytes();
  for (auto _ : state) {
    auto [c, s] = TcpPair();
    std::shared_ptr<Session> client = make_client(c);
    std::shared_ptr<Session> server = make_server(s);
    std::vector<nc::ConnPtr> w, r;
    for (int i = 0; i < n; ++i) {
      auto o = client->OpenStream();
      w.push_back(*o);
      (*o)->Write("s");
      auto a = server->AcceptStream();
      char b;
      (*a)->Read(&b, 1);
      r.push_back(*a);
    }
    double cpu = 0;
    double secs = form == 1   ? TransferServed(w, r, total / n, &cpu)
                  : form == 2 ? TransferFibers(w, r, total / n, &cpu)
                              : Transfer(w, r, total / n, &cpu);
    static const char* const kForm[] = {"/", "-served/", "-fibers/"};
    Report(state, name + kForm[form] + std::to_string(n), secs, cpu, total);
    client->Close();
    server->Close();
  }
}

void BM_Yamux(benchmark::State& state) {
  auto cfg = zc::connmuxer::yamuxmuxer::DefaultConfig();
  RunMux<zc::yamux::Session>(
      state, "yamux", [&](auto c) { return *zc::yamux::Session::Client(c, cfg); },
      [&](auto s) { return *zc::yamux::Session::Server(s, cfg); });
}

void BM_Smux(benchmark::State& state) {
  auto cfg = zc::connmuxer::smuxmuxer::DefaultConfig();
  RunMux<zc::smux::Session>(
      state, "smux", [&](auto c) { return *zc::smux::Session::Client(c, cfg); },
      [&](auto s) { return *zc::smux::Session::Server(s, cfg); });
}

std::string RunPeer(const std::string& args) {
  std::string cmd = std::string(ZC_MUXPEER_PATH) + " -mode bench " + args;
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof(buf), f)) out += buf;
    ::pclose(f);
  }
  return out;
}

double Field(const std::string& out, const std::string& key) {
  auto p = out.find(key);
  return p == std::string::npos ? 0 : std::atof(out.c_str() + p + key.size());
}

void BM_Go(benchmark::State& state, const char* proto) {
  int n = static_cast<int>(state.range(0));
  int64_t total = TotalBytes();
  for (auto _ : state) {
    auto out = RunPeer(fmt::format("-proto {} -bytes {} -streams {}", proto, total, n));
    double mibps = Field(out, "MiBps ");
    if (mibps <= 0) {
      state.SkipWithError(("the Go peer did not run: " + out).c_str());
      return;
    }
    double cpu = Field(out, "cpu ");
    double per_cpu = cpu > 0 ? static_cast<double>(total) / cpu / (1 << 20) : 0;
    state.SetIterationTime(static_cast<double>(total) / (1 << 20) / mibps);
    state.counters["MiBps"] = mibps;
    state.counters["MiB_per_cpu_s"] = per_cpu;
    Record(g_mibps, std::string("go-") + proto + "/" + std::to_string(n), mibps);
    Record(g_cpu, std::string("go-") + proto + "/" + std::to_string(n), per_cpu);
  }
}

// Idle stream pairs: heap held per pair, both ends in this process (one byte through each).
template <class Session>
double IdleBytesPerPair(std::shared_ptr<Session> client, std::shared_ptr<Session> server, int pairs, double* growth) {
  std::vector<nc::ConnPtr> keep;
  keep.reserve(2 * pairs);
  malloc_trim(0);
  auto before = mallinfo2().uordblks;
  std::thread acceptor([&] {
    for (int i = 0; i < pairs; ++i) {
      auto a = server->AcceptStream();
      char b;
      (*a)->Read(&b, 1);
      keep.push_back(*a);
    }
  });
  std::vector<nc::ConnPtr> opened;
  opened.reserve(pairs);
  for (int i = 0; i < pairs; ++i) {
    auto o = client->OpenStream();
    (*o)->Write("i");
    opened.push_back(*o);
  }
  acceptor.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto after = mallinfo2().uordblks;
  double per = (static_cast<double>(after) - static_cast<double>(before) -
                static_cast<double>(sizeof(nc::ConnPtr)) * 2 * pairs) /
               pairs;
  // Held idle for a while longer (keep-alive running): the heap must not grow.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  *growth = static_cast<double>(mallinfo2().uordblks) - static_cast<double>(after);
  client->Close();
  server->Close();
  return per;
}

void BM_IdleStreams(benchmark::State& state, const char* proto) {
  constexpr int kPairs = 10000;
  for (auto _ : state) {
    auto [c, s] = TcpPair();
    double per, growth = 0;
    if (std::string(proto) == "yamux") {
      auto cfg = zc::connmuxer::yamuxmuxer::DefaultConfig();
      cfg->AcceptBacklog = kPairs;
      cfg->KeepAliveInterval = std::chrono::milliseconds(100);  // pings while the streams idle
      per = IdleBytesPerPair(*zc::yamux::Session::Client(c, cfg), *zc::yamux::Session::Server(s, cfg), kPairs,
                             &growth);
    } else {
      auto cfg = zc::connmuxer::smuxmuxer::DefaultConfig();
      cfg->KeepAliveInterval = std::chrono::milliseconds(100);
      cfg->KeepAliveTimeout = std::chrono::milliseconds(300);
      per = IdleBytesPerPair(*zc::smux::Session::Client(c, cfg), *zc::smux::Session::Server(s, cfg), kPairs, &growth);
    }
    state.counters["bytes_per_pair"] = per;
    state.counters["growth_bytes_idle_2s"] = growth;
    g_idle_growth[proto] = growth;
    Record(g_idle, proto, per, false);
    auto go = RunPeer(fmt::format("-proto {} -idle {}", proto, kPairs));
    double go_per = Field(go, "bytes-per-pair ");
    state.counters["go_bytes_per_pair"] = go_per;
    Record(g_idle, std::string("go-") + proto, go_per, false);
  }
}

void Streams(benchmark::internal::Benchmark* b) {
  b->Arg(1)->Arg(8)->Arg(64)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_RawTCP)->Apply(Streams);
// Second argument: 0, a reading and a writing thread per stream; 1, two threads for all streams;
// 2, a reading and a writing fiber per stream on the shared loops.
void MuxStreams(benchmark::internal::Benchmark* b) {
  b->ArgsProduct({{1, 8, 64}, {0, 1, 2}})->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Yamux)->Apply(MuxStreams);
BENCHMARK_CAPTURE(BM_Go, yamux, "yamux")->Apply(Streams);
BENCHMARK(BM_Smux)->Apply(MuxStreams);
BENCHMARK_CAPTURE(BM_Go, smux, "smux")->Apply(Streams);
BENCHMARK_CAPTURE(BM_IdleStreams, yamux, "yamux")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_IdleStreams, smux, "smux")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The host's speed moves within a minute, and a run takes several: the repetitions of all the
  // benchmarks run in a shuffled order (unless the command line says otherwise), so that ours and
  // the Go libraries' and raw TCP's figures are each drawn from the whole run, not each from a
  // minute of its own.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  bool given = false;
  for (int i = 1; i < argc; ++i) given = given || std::string_view(argv[i]).starts_with("--benchmark_enable_random_interleaving");
  if (!given) args.insert(args.begin() + 1, interleave.data());
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nbest of the repetitions, MiB/s, and ratios (goal: >= 1.5x Go, >= 0.8x raw TCP)\n");
  std::printf("raw TCP gives each stream its own connection; a multiplexer carries all streams through one,\n"
              "so beside the figure of as many connections as streams stands that of one connection (tcp1)\n");
  for (const char* p : {"yamux", "smux"}) {
    for (int n : {1, 8, 64}) {
      auto k = std::to_string(n);
      double go = g_mibps[std::string("go-") + p + "/" + k], tcp = g_mibps["tcp/" + k], tcp1 = g_mibps["tcp/1"];
      double cgo = g_cpu[std::string("go-") + p + "/" + k];
      std::printf("%-5s %2d streams: go %7.1f (per CPU-second %6.1f)  tcp %7.1f  tcp1 %7.1f  go/tcp %.2f  go/tcp1 %.2f\n",
                  p, n, go, cgo, tcp, tcp1, tcp > 0 ? go / tcp : 0, tcp1 > 0 ? go / tcp1 : 0);
      for (auto [form, label] : {std::pair{"/", "thread per reader and writer"}, std::pair{"-served/", "two threads for all"},
                                 std::pair{"-fibers/", "fibers on the shared loops"}}) {
        double ours = g_mibps[std::string(p) + form + k], cours = g_cpu[std::string(p) + form + k];
        std::printf("      %-28s ours %7.1f  ours/go %.2f  ours/tcp %.2f  ours/tcp1 %.2f; per CPU-second %6.1f  ours/go %.2f\n",
                    label, ours, go > 0 ? ours / go : 0, tcp > 0 ? ours / tcp : 0, tcp1 > 0 ? ours / tcp1 : 0, cours,
                    cgo > 0 ? cours / cgo : 0);
      }
    }
    if (g_idle.count(p)) {
      std::printf("%-5s idle: %.0f bytes per stream pair, go %.0f (ratio %.2f, goal <= 0.5); growth over 2 s idle: %.0f bytes\n",
                  p, g_idle[p], g_idle[std::string("go-") + p], g_idle[p] / g_idle[std::string("go-") + p],
                  g_idle_growth[p]);
    }
  }
  return 0;
}
