// Thumbnail of a 12-megapixel JPEG (4000 x 3000) into the 300 x 400 box: the uploader's function
// on the file's bytes, beside libvips' own vipsthumbnail tool on the same file with the same box
// and quality. vipsthumbnail is given 20 copies per run, so that its start-up is shared out over
// 20 images and the per-image figure compares the work itself.
//
//   build/bench/uploader_thumbnail_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/process/process.h"
#include "uploader/thumbnailer/image.h"

namespace {

namespace fs = std::filesystem;
using namespace zc;

constexpr int kCopies = 20;

struct Fixture {
  fs::path dir;
  std::string source;
  std::vector<std::string> copies;

  Fixture() {
    dir = fs::temp_directory_path() / ("zc-thumb-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "out");
    fs::path src = dir / "source.jpg";
    process::Command cmd;
    cmd.path = "ffmpeg";
    cmd.args = {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=4000x3000:rate=1", "-frames:v", "1",
                "-q:v", "3", src.string()};
    auto out = process::Run(Context(), cmd);
    if (!out || !out->status.Success()) std::abort();
    std::ifstream in(src, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    source = ss.str();
    for (int i = 0; i < kCopies; ++i) {
      fs::path c = dir / ("copy" + std::to_string(i) + ".jpg");
      fs::copy_file(src, c, fs::copy_options::overwrite_existing);
      copies.push_back(c.string());
    }
  }
  ~Fixture() { fs::remove_all(dir); }
};

Fixture& F() {
  static Fixture f;
  return f;
}

void BM_UploaderThumbnail(benchmark::State& state) {
  (void)uploader::thumbnailer::InitImageLibrary();
  const std::string& source = F().source;
  for (auto _ : state) {
    auto thumb = uploader::thumbnailer::MakeThumbnail(source, {300, 400});
    if (!thumb) state.SkipWithError(thumb.error().Message().c_str());
    benchmark::DoNotOptimize(thumb);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UploaderThumbnail)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Vipsthumbnail(benchmark::State& state) {
  process::Command cmd;
  cmd.path = "vipsthumbnail";
  cmd.args = {"-s", "300x400", "-o", (F().dir / "out" / "%s.jpg[Q=70,strip]").string()};
  for (const auto& c : F().copies) cmd.args.push_back(c);
  for (auto _ : state) {
    auto out = process::Run(Context(), cmd);
    if (!out || !out->status.Success()) state.SkipWithError("vipsthumbnail failed");
  }
  state.SetItemsProcessed(state.iterations() * kCopies);
}
BENCHMARK(BM_Vipsthumbnail)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
