// A 1 GiB upload to local disk through the uploader's HTTP API (curl -T of a file, streamed to
// storage), beside two anchors on the same file in the same run: curl -T of it into an nginx PUT
// location (the DAV module writes the body to a temporary file in the same folder tree and renames
// it into place, no copy) and cp of it. The uploader's resident-size rise during its upload is
// reported as `rss_rise_MiB` (peak VmRSS sampled every 5 ms, over the size before the upload).
// The server runs in this process, against a database of its own made beside ZC_BENCH_PG_URL
// (else ZC_TEST_PG_URL); nginx listens on ZC_PORT_BASE + 882.
//
//   ZC_BENCH_PG_URL=postgres://postgres@127.0.0.1:5432/postgres?sslmode=disable \
//     build/bench/uploader_upload_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/http/server.h"
#include "common/pg/pool.h"
#include "support/pg_server.h"
#include "uploader/authorizer/sign.h"
#include "uploader/handler/api.h"
#include "uploader/handler/server.h"
#include "uploader/service/uploader.h"

namespace {

namespace fs = std::filesystem;
using namespace zc;
using bench::Must;

// Keep this a multiple of the 1 MiB block in Setup, which writes whole blocks: 1 GiB is 1024 of
// them. The same number is sent to the uploader as fileSize, so it has to equal the length of the
// source file.
constexpr int64_t kSize = int64_t{1} << 30;

int64_t ResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The six characters of the label are cut off; stoll then skips the blanks and stops at the
    // unit. "VmRSS:  20480 kB" gives 20480 * 1024 = 20971520 bytes.
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}

// Directories stay in place, since the next upload writes into the same tree.
void RemoveFilesIn(const fs::path& dir) {
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) fs::remove(e.path());
  }
}

// Members are initialised in this order: source is built from dir, so dir must stay above it.
struct Setup {
  fs::path dir = fs::temp_directory_path() / fmt::format("zc-upload-bench-{}", ::getpid());
  std::string source = (dir / "source.bin").string();
  bench::RunDatabase db{fmt::format("zc_upload_bench_{}", ::getpid())};
  uint16_t nginx_port = 0;
  pid_t nginx = -1;
  uploader::config::Config cfg;
  std::shared_ptr<uploader::service::Uploader> svc;
  std::unique_ptr<uploader::handler::UploaderHandlers> handlers;
  std::unique_ptr<http::Server> server;
  std::thread serving;

  Setup() {
    fs::create_directories(dir / "files");
    fs::create_directories(dir / "www" / "put");
    fs::create_directories(dir / "copies");
    {
      // Noise that does not compress, written once.
      std::ofstream out(source, std::ios::binary);
      std::string block(1 << 20, '\0');
      // The state must not be zero, because xorshift would then yield zeros for ever. It lives
      // outside the loop, so each block continues the sequence instead of repeating the first one.
      uint64_t x = 88172645463325252ull;
      for (int64_t off = 0; off < kSize; off += static_cast<int64_t>(block.size())) {
        for (size_t i = 0; i < block.size(); i += 8) {
          x ^= x << 13, x ^= x >> 7, x ^= x << 17;
          std::memcpy(block.data() + i, &x, 8);
        }
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
      }
    }
    cfg.LogDir = (dir / "log").string();
    cfg.LogLevel = "error";
    cfg.DBURL = db.URL();
    cfg.StorageType = "local";
    cfg.LocalStorageDir = (dir / "files").string();
    cfg.NatsThumbsWorkersCount = 0;
    cfg.AuthorizerType = "test";
    cfg.RequestsSignSecret = "bench-sign-secret-of-the-uploader-benchmarks";
    auto s = uploader::service::Init(cfg);
    Must(s ? Error() : s.error(), "uploader service");
    svc = *s;
    handlers = std::make_unique<uploader::handler::UploaderHandlers>(*svc);
    log::Logger quiet(log::StderrSink(), log::Level::Panic);
    server = std::make_unique<http::Server>(uploader::handler::BindAPI(*handlers, quiet),
                                            uploader::handler::ServerOptionsFor("127.0.0.1:0", quiet));
    // Port 0 leaves the choice to the system, so Listen comes before the serving thread and
    // BM_UploaderAPI asks Port() for the result.
    Must(server->Listen(), "listen");
    serving = std::thread([this] { (void)server->Serve(); });

    const char* base = std::getenv("ZC_PORT_BASE");
    // Without ZC_PORT_BASE this is 15000 + 882 = 15882.
    nginx_port = static_cast<uint16_t>((base ? std::atoi(base) : 15000) + 882);
    fs::create_directories(dir / "nginx" / "logs");
    // The temporary stream closes at the end of this statement, so the configuration is on disk
    // before nginx starts. Doubled braces are fmt's escape for single ones. "daemon off" keeps
    // nginx as the direct child whose pid is stored, and a body limit of 0 lifts nginx's default,
    // which 1 GiB would exceed.
    std::ofstream(dir / "nginx" / "nginx.conf") << fmt::format(R"(
worker_processes 1;
daemon off;
{user}
error_log {d}/nginx/logs/error.log error;
pid {d}/nginx/nginx.pid;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {d}/www/put;
  server {{
    listen 127.0.0.1:{port};
    location /put/ {{
      root {d}/www;
      dav_methods PUT;
      client_max_body_size 0;
    }}
  }}
}}
)", fmt::arg("d", dir.string()), fmt::arg("port", nginx_port), fmt::arg("user", ::geteuid() == 0 ? "user root;" : ""));
    nginx = ::fork();
    // If exec fails, _exit ends the child without running the exit handlers and static destructors
    // it inherited from the benchmark.
    if (nginx == 0) {
      ::execlp("nginx", "nginx", "-p", (dir / "nginx").c_str(), "-c", (dir / "nginx" / "nginx.conf").c_str(), nullptr);
      ::_exit(127);
    }
    // Gives nginx time to bind its port before the first curl.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }

  ~Setup() {
    // A failed fork leaves -1 here, and kill(-1) would signal every process this user may signal.
    if (nginx > 0) {
      ::kill(nginx, SIGTERM);
      ::waitpid(nginx, nullptr, 0);
    }
    // Close comes before join, which waits for Serve to return; a thread still joinable at
    // destruction would terminate the program.
    server->Close();
    serving.join();
    (void)svc->Shutdown();
    // The handlers were built on *svc, so they go first.
    handlers.reset();
    svc.reset();
    fs::remove_all(dir);
  }
};

Setup& S() {
  // Built on first use and shared by the benchmarks, so the source file is written once per
  // process.
  static Setup s;
  return s;
}

void BM_CopyFile(benchmark::State& state) {
  Setup& s = S();
  std::string target = (s.dir / "copies" / "copy.bin").string();
  for (auto _ : state) {
    bench::Run("cp " + s.source + " " + target);
    // Removal stays outside the timing, and each cp creates a new file instead of overwriting the
    // last.
    state.PauseTiming();
    fs::remove(target);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_NginxPut(benchmark::State& state) {
  Setup& s = S();
  std::string cmd = fmt::format("curl -sS -f -o /dev/null -T {} http://127.0.0.1:{}/put/upload.bin", s.source,
                                s.nginx_port);
  for (auto _ : state) {
    bench::Run(cmd);
    state.PauseTiming();
    RemoveFilesIn(s.dir / "www" / "put");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_UploaderAPI(benchmark::State& state) {
  Setup& s = S();
  std::string size = std::to_string(kSize);
  // -T alone would send a PUT, hence -X POST. The URL is quoted because the shell would take & as
  // a command separator. The signature covers the size text, the same string that goes into
  // fileSize.
  std::string cmd = fmt::format(
      "curl -sS -f -o /dev/null -X POST -T {} -H 'Content-Type: application/octet-stream' -H 'X-Uploader-Sign: {}' "
      "'http://127.0.0.1:{}/api/v1/uploader/file?fileSize={}&mimeType=application%2Fzip&name=upload.bin&type=bench'",
      s.source, uploader::authorizer::HMACSign(s.cfg.RequestsSignSecret, size), s.server->Port(), size);
  int64_t rise = 0;
  for (auto _ : state) {
    int64_t base = ResidentBytes();
    // Starting at base keeps the rise from going negative.
    std::atomic<int64_t> peak{base};
    std::atomic<bool> done{false};
    std::thread sampler([&] {
      while (!done) {
        peak = std::max<int64_t>(peak, ResidentBytes());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    bench::Run(cmd);
    // The sampler sees the flag after at most one more sleep; joining it before peak is read makes
    // the value final.
    done = true;
    sampler.join();
    // The largest rise of the iterations is kept, not their mean.
    rise = std::max<int64_t>(rise, peak - base);
    state.PauseTiming();
    RemoveFilesIn(s.dir / "files");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kSize);
  state.counters["rss_rise_MiB"] = static_cast<double>(rise) / (1 << 20);
}

// Real time is used because the copying and sending run in child processes, whose CPU time is not
// counted as this one's.
BENCHMARK(BM_CopyFile)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NginxPut)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UploaderAPI)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
