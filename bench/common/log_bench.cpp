// Cost of one log line with a few fields: formatting alone (a sink that drops the line) and
// formatting plus the write into a rotating log file.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "common/logfile.h"
#include "common/logmap.h"

namespace {

using zc::log::Level;
using zc::log::Logger;

// Passing the pointer to DoNotOptimize makes the formatted line count as used, so the compiler
// cannot drop the formatting even though nothing is stored.
class NullSink final : public zc::log::Sink {
 public:
  void Write(std::string_view line) override { benchmark::DoNotOptimize(line.data()); }
};

// Attaches the request id and four fields, three strings and one integer, to the given logger.
// Each benchmark calls it once before its loop, so attaching them is not timed.
Logger RequestLogger(Logger base) {
  return zc::log::LoggerWithXRequestID(base, "cq2v8k9h0u8s73a1b2c0")
      .WithFields({{"method", std::string("GET")},
                   {"path", std::string("/api/v3/sites/42/devices")},
                   {"status", int64_t{200}},
                   {"duration", std::string("1.234ms")}});
}

void BM_LogLineNullSink(benchmark::State& state) {
  Logger logger = RequestLogger(Logger(std::make_shared<NullSink>(), Level::Info));
  for (auto _ : state) logger.Info("request served");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLineNullSink);

// Debug ranks below the logger's Info level, so this times a call whose line is not wanted,
// against the same logger and fields as BM_LogLineNullSink.
void BM_LogLineDisabledLevel(benchmark::State& state) {
  Logger logger = RequestLogger(Logger(std::make_shared<NullSink>(), Level::Info));
  for (auto _ : state) logger.Debug("request served");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLineDisabledLevel);

void BM_LogLineRotatingFile(benchmark::State& state) {
  // mkdtemp overwrites the six X's in place, so the template has to be a writable string that
  // outlives the call.
  std::string tmpl = (std::filesystem::temp_directory_path() / "zc-bench-XXXXXX").string();
  std::filesystem::path dir = ::mkdtemp(tmpl.data());
  {
    // The inner block ends this logger's life before remove_all deletes the directory it logs
    // into.
    Logger logger = RequestLogger(zc::log::NewFileLog(dir.string(), Level::Info, "backend", "bench"));
    for (auto _ : state) logger.Info("request served");
    state.SetItemsProcessed(state.iterations());
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LogLineRotatingFile);
// Each of the four threads runs the whole function, so each makes its own directory and logger;
// the threads share the disk, not one log file.
BENCHMARK(BM_LogLineRotatingFile)->Threads(4);

}  // namespace
