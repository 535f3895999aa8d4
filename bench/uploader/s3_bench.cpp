// The uploader on object storage (moto_server) beside its anchors in the same run, each pair taken
// in turns within one benchmark so that both meet the same load (the ratio is a counter):
//   - a 1 GiB download through GET /api/v1/uploader/file/{key} beside a direct curl GET of the same
//     object from the store (signed by curl with the same key pair), both written to /dev/null;
//   - the thumbnail of a 7.6 MB JPEG stored in S3 beside the same JPEG stored on local disk (the
//     thumbnailer's work for one file: read it from its store, decode, shrink, encode, store the
//     thumbnail and record it).
// The uploader runs in this process with a database of its own beside ZC_BENCH_PG_URL (else
// ZC_TEST_PG_URL) and a bucket of its own on the moto_server of ZC_TEST_S3_ENDPOINT,
// ZC_TEST_S3_ACCESS_KEY and ZC_TEST_S3_SECRET_KEY (what scripts/test starts).
//
//   nice build/bench/uploader_s3_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/http/server.h"
#include "common/process/process.h"
#include "common/uuid.h"
#include "support/pg_server.h"
#include "uploader/authorizer/sign.h"
#include "uploader/handler/api.h"
#include "uploader/handler/server.h"
#include "uploader/service/uploader.h"
#include "uploader/storage/storage.h"

namespace {

namespace fs = std::filesystem;
using namespace zc;
using bench::Must;

constexpr int64_t kDownloadSize = int64_t{1} << 30;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') throw std::runtime_error(std::string("set ") + name + " (scripts/test starts moto_server)");
  return v;
}

// Noise that does not compress, made as it is read.
class Noise final : public io::Reader {
 public:
  explicit Noise(int64_t n) : left_(n) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), left_)) & ~size_t{7};
    if (k == 0 && left_ > 0) k = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), left_));
    for (size_t i = 0; i < k; i += 8) {
      x_ ^= x_ << 13, x_ ^= x_ >> 7, x_ ^= x_ << 17;
      std::memcpy(buf + i, &x_, std::min<size_t>(8, k - i));
    }
    left_ -= static_cast<int64_t>(k);
    return k;
  }

 private:
  int64_t left_;
  uint64_t x_ = 88172645463325252ull;
};

void Shell(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

// One uploader service over a store, with its file rows.
struct Service {
  uploader::config::Config cfg;
  std::shared_ptr<uploader::service::Uploader> svc;

  Service(const std::string& db_url, const std::string& storage, const fs::path& dir) {
    cfg.LogDir = (dir / ("log-" + storage)).string();
    cfg.LogLevel = "error";
    cfg.DBURL = db_url;
    cfg.StorageType = storage;
    cfg.LocalStorageDir = (dir / "files").string();
    cfg.NatsThumbsWorkersCount = 0;
    cfg.AuthorizerType = "test";
    cfg.RequestsSignSecret = "bench-sign-secret-of-the-uploader-benchmarks";
    if (storage == "aws") {
      cfg.MinioEndpoint = Env("ZC_TEST_S3_ENDPOINT");
      cfg.MinioAccessKey = Env("ZC_TEST_S3_ACCESS_KEY");
      cfg.MinioSecretKey = Env("ZC_TEST_S3_SECRET_KEY");
      cfg.MinioDefaultBucket = "zc-bench-" + NewUUIDv4()->substr(0, 13);
    }
    auto s = uploader::service::Init(cfg);
    Must(s ? Error() : s.error(), "uploader service");
    svc = *s;
  }

  // Stores bytes of the reader as a ready file and records it.
  uploader::model::File Store(io::Reader& body, int64_t size, const std::string& mime) {
    uploader::model::File f;
    f.Key = *NewUUIDv4();
    f.Type = "bench";
    f.MimeType = mime;
    f.OriginalName = "bench";
    f.Size = size;
    Must(svc->Storage().WriteFileFromStream(Context(), f, body), "store the file");
    f.State = uploader::model::kStateReady;
    auto ctx = svc->CreateContext();
    Must(svc->Repository().CreateFileMetadata(ctx, f), "record the file");
    return f;
  }
};

struct Setup {
  fs::path dir = fs::temp_directory_path() / fmt::format("zc-s3-bench-{}", ::getpid());
  bench::RunDatabase db{fmt::format("zc_s3_bench_{}", ::getpid())};
  std::unique_ptr<Service> local, s3;
  std::unique_ptr<uploader::handler::UploaderHandlers> handlers, local_handlers;
  std::unique_ptr<http::Server> server, local_server;
  std::thread serving, local_serving;
  uploader::model::File big_local;  // 1 GiB on disk
  uploader::model::File big;                   // 1 GiB in S3
  std::string direct;                          // its curl command without the uploader
  uploader::model::File jpeg_local, jpeg_s3;  // the same JPEG in each store
  int64_t jpeg_size = 0;

  Setup() {
    fs::create_directories(dir / "files");
    local = std::make_unique<Service>(db.URL(), "local", dir);
    s3 = std::make_unique<Service>(db.URL(), "aws", dir);
    handlers = std::make_unique<uploader::handler::UploaderHandlers>(*s3->svc);
    log::Logger quiet(log::StderrSink(), log::Level::Panic);
    server = std::make_unique<http::Server>(uploader::handler::BindAPI(*handlers, quiet),
                                            uploader::handler::ServerOptionsFor("127.0.0.1:0", quiet));
    Must(server->Listen(), "listen");
    serving = std::thread([this] { (void)server->Serve(); });
    local_handlers = std::make_unique<uploader::handler::UploaderHandlers>(*local->svc);
    local_server = std::make_unique<http::Server>(uploader::handler::BindAPI(*local_handlers, quiet),
                                                  uploader::handler::ServerOptionsFor("127.0.0.1:0", quiet));
    Must(local_server->Listen(), "listen");
    local_serving = std::thread([this] { (void)local_server->Serve(); });
    {
      Noise disk_noise(kDownloadSize);
      big_local = local->Store(disk_noise, kDownloadSize, "application/octet-stream");
    }

    Noise noise(kDownloadSize);
    big = s3->Store(noise, kDownloadSize, "application/octet-stream");
    direct = fmt::format("curl -sS -f -o /dev/null -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' --aws-sigv4 aws:amz:us-east-1:s3 --user '{}:{}' http://{}/{}/{}",
                         s3->cfg.MinioAccessKey, s3->cfg.MinioSecretKey, s3->cfg.MinioEndpoint,
                         s3->cfg.MinioDefaultBucket, uploader::storage::ObjectName(big.KeyText()));

    // A 6000 x 4000 photograph-like JPEG of about 7.6 MB (the size of the one that was measured slow).
    fs::path src = dir / "photo.jpg";
    Shell(fmt::format("ffmpeg -v error -y -f lavfi -i testsrc2=size=6000x4000:rate=1 -vf noise=alls=13:allf=t "
                      "-frames:v 1 -q:v 3 {}", src.string()));
    std::ifstream in(src, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string bytes = ss.str();
    jpeg_size = static_cast<int64_t>(bytes.size());
    io::StringReader a(bytes), b(bytes);
    jpeg_local = local->Store(a, jpeg_size, "image/jpeg");
    jpeg_s3 = s3->Store(b, jpeg_size, "image/jpeg");
  }

  ~Setup() {
    server->Close();
    serving.join();
    local_server->Close();
    local_serving.join();
    (void)s3->svc->Storage().RemoveFile(Context(), big);
    (void)s3->svc->Storage().RemoveFile(Context(), jpeg_s3);
    (void)local->svc->Shutdown();
    (void)s3->svc->Shutdown();
    fs::remove_all(dir);
  }
};

Setup& S() {
  static Setup s;
  return s;
}

double Seconds(const std::function<void()>& fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The download through the uploader and its anchor, the direct GET, taken in turns so that both
// meet the same load on the machine; the ratio is the anchor's time over the uploader's.
void BM_Download1GiB(benchmark::State& state) {
  Setup& s = S();
  std::string key = s.big.KeyText();
  std::string through = fmt::format(
      "curl -sS -f -o /dev/null -H 'X-Uploader-Sign: {}' http://127.0.0.1:{}/api/v1/uploader/file/{}",
      uploader::authorizer::HMACSign(s.s3->cfg.RequestsSignSecret, key), s.server->Port(), key);
  double direct = 0, uploader = 0;
  for (auto _ : state) {
    direct += Seconds([&] { Shell(s.direct); });
    uploader += Seconds([&] { Shell(through); });
  }
  double n = static_cast<double>(state.iterations());
  state.counters["direct_ms"] = direct / n * 1e3;
  state.counters["uploader_ms"] = uploader / n * 1e3;
  state.counters["ratio"] = direct / uploader;
  state.SetBytesProcessed(state.iterations() * 2 * kDownloadSize);
}

// The store's reader alone, read in 1 MiB pieces and dropped: the uploader's side of the transfer.
void BM_S3ReaderOnly(benchmark::State& state) {
  Setup& s = S();
  std::string buf(1 << 20, '\0');
  for (auto _ : state) {
    auto r = s.s3->svc->Storage().GetFileStream(Context(), s.big);
    Must(r ? Error() : r.error(), "open");
    int64_t total = 0;
    while (true) {
      auto n = (*r)->Read(buf.data(), buf.size());
      Must(n ? Error() : n.error(), "read");
      if (*n == 0) break;
      total += static_cast<int64_t>(*n);
    }
    if (total != kDownloadSize) throw std::runtime_error("short read");
  }
  state.SetBytesProcessed(state.iterations() * kDownloadSize);
}

// The same download from local disk: what the HTTP frame and the handler cost without the store.
void BM_UploaderDiskDownload(benchmark::State& state) {
  Setup& s = S();
  std::string key = s.big_local.KeyText();
  std::string cmd = fmt::format("curl -sS -f -o /dev/null -H 'X-Uploader-Sign: {}' http://127.0.0.1:{}/api/v1/uploader/file/{}",
                                uploader::authorizer::HMACSign(s.local->cfg.RequestsSignSecret, key),
                                s.local_server->Port(), key);
  for (auto _ : state) Shell(cmd);
  state.SetBytesProcessed(state.iterations() * kDownloadSize);
}

// One thumbnail of a stored file, as a whole upload or a queued job makes it; the thumbnail is
// removed again afterwards (a file has one), outside the time.
double ThumbnailSeconds(Service& svc, const uploader::model::File& file) {
  auto ctx = svc.svc->CreateContext();
  double t = Seconds([&] { Must(svc.svc->Thumbnailer().Thumbnail(ctx, file.ID), "thumbnail"); });
  auto row = svc.svc->Repository().GetFileMetadataByID(ctx, file.ID);
  Must(row ? Error() : row.error(), "file row");
  auto thumb = svc.svc->Repository().GetThumbnail(ctx, row->ThumbnailID.value_or(0));
  Must(thumb ? Error() : thumb.error(), "thumbnail row");
  Must(svc.svc->Storage().RemoveFile(Context(), thumb->ConvertToFile()), "remove thumbnail");
  Must(svc.svc->Repository().DeleteThumbnail(ctx, *thumb), "delete thumbnail");
  return t;
}

// The thumbnail of the JPEG in S3 and of the same JPEG on local disk, in turns; the ratio is the
// S3 time over the disk time.
void BM_Thumbnail(benchmark::State& state) {
  Setup& s = S();
  double disk = 0, s3 = 0;
  for (auto _ : state) {
    disk += ThumbnailSeconds(*s.local, s.jpeg_local);
    s3 += ThumbnailSeconds(*s.s3, s.jpeg_s3);
  }
  double n = static_cast<double>(state.iterations());
  state.counters["disk_ms"] = disk / n * 1e3;
  state.counters["s3_ms"] = s3 / n * 1e3;
  state.counters["ratio"] = s3 / disk;
  state.counters["jpeg_MB"] = static_cast<double>(s.jpeg_size) / 1e6;
}

BENCHMARK(BM_Download1GiB)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_S3ReaderOnly)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UploaderDiskDownload)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Thumbnail)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
