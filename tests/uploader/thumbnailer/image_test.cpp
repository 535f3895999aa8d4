#include "uploader/thumbnailer/image.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <vips/vips.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "uploader/thumbnailer/jpeg_scans.h"
#include "uploader/thumbnailer/video.h"
#include "fixtures.h"
#include "support/system.h"

namespace zc::uploader::thumbnailer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::IsJPEG;
using testing::IsPNG;
using testing::MakeImage;

class Media : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zc-media-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    ASSERT_FALSE(InitImageLibrary());
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST(Box, FitIntoTheBoxNeverEnlarging) {
  struct Case {
    Size image, box, want;
  };
  for (const auto& c : std::vector<Case>{
           {{3000, 2000}, {300, 400}, {300, 200}},
           {{1000, 4000}, {300, 400}, {100, 400}},
           {{200, 1000}, {300, 400}, {80, 400}},
           {{1000, 200}, {300, 400}, {300, 60}},
           {{200, 100}, {300, 400}, {200, 100}},
           {{300, 400}, {300, 400}, {300, 400}},
           {{600, 800}, {300, 400}, {300, 400}},  // a tie: the width binds
           {{5000, 1}, {300, 400}, {300, 1}},     // never a side of 0
           {{1000, 500}, {200, 0}, {200, 100}},   // a 0 side follows the other
           {{100, 50}, {0, 200}, {400, 200}},
           {{640, 480}, {0, 0}, {640, 480}},
       }) {
    EXPECT_EQ(FitIntoBox(c.image, c.box), c.want) << c.image.width << "x" << c.image.height;
  }
}

TEST(Box, ShorterSideScaling) {
  struct Case {
    Size image;
    std::optional<int64_t> s;
    Size want;
  };
  for (const auto& c : std::vector<Case>{
           {{1024, 768}, 256, {341, 256}},
           {{768, 1024}, 256, {256, 341}},
           {{200, 1000}, 256, {200, 1000}},
           {{512, 512}, 256, {256, 256}},
           {{1024, 768}, 0, {1024, 768}},
           {{1024, 768}, std::nullopt, {1024, 768}},
       }) {
    EXPECT_EQ(ScaleShorterSide(c.image, c.s), c.want) << c.image.width << "x" << c.image.height;
  }
}

TEST_F(Media, ThumbnailsOfEveryAcceptedFormat) {
  struct Case {
    std::string ext;
    int w, h;
    Size want;
  };
  for (const auto& c : std::vector<Case>{
           {"jpg", 3000, 2000, {300, 200}},
           {"png", 1000, 4000, {100, 400}},
           {"gif", 200, 1000, {80, 400}},
           {"bmp", 1000, 200, {300, 60}},
           {"tiff", 200, 100, {200, 100}},
       }) {
    SCOPED_TRACE(c.ext);
    std::string source = MakeImage(dir_, c.w, c.h, c.ext);
    auto thumb = MakeThumbnail(source, {300, 400});
    ASSERT_TRUE(thumb) << thumb.error().Message();
    EXPECT_TRUE(IsJPEG(*thumb));
    auto size = ImageSize(*thumb);
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, c.want);
  }
}

TEST_F(Media, ContentOutsideTheFiveFormatsIsRefused) {
  struct Case {
    std::string bytes, what;
  };
  std::string jpeg = MakeImage(dir_, 64, 48, "jpg");
  for (const auto& c : std::vector<Case>{
           {"%PDF-1.4\n", "pdf"},
           {"RIFF\x10\0\0\0WEBPVP8 ", "webp"},
           {"<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "svg"},
           {"", "empty"},
           {jpeg.substr(0, 40), "truncated jpeg"},
           {"\xFF\xD8\xFF" + std::string(100, 'x'), "garbage behind a jpeg mark"},
       }) {
    auto thumb = MakeThumbnail(c.bytes, {300, 400});
    EXPECT_FALSE(thumb) << c.what;
  }
  EXPECT_EQ(MakeThumbnail("%PDF-1.4", {300, 400}).error(), ErrUnknownFormat());
}

TEST_F(Media, Conversions) {
  std::string landscape = MakeImage(dir_, 1024, 768, "jpg");
  struct Case {
    std::string target;
    std::optional<int64_t> s;
    Size want;
  };
  for (const auto& c : std::vector<Case>{
           {"image/png", 256, {341, 256}},
           {"image/jpeg", 256, {341, 256}},
           {"image/jpeg", 0, {1024, 768}},
           {"image/png", 2000, {1024, 768}},
       }) {
    auto out = Convert(landscape, c.target, c.s);
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_TRUE(c.target == "image/png" ? IsPNG(*out) : IsJPEG(*out));
    EXPECT_EQ(*ImageSize(*out), c.want) << c.target;
  }
  auto gif = Convert(landscape, "image/gif", 256);
  ASSERT_FALSE(gif);
  EXPECT_EQ(gif.error().Message(), "unsupported mime type");
  EXPECT_FALSE(Convert("not an image", "image/png", std::nullopt));
}

TEST_F(Media, ConversionTurnsImagesUprightButThumbnailsDoNot) {
  // A 400x300 JPEG whose EXIF orientation says "rotate 90 degrees".
  std::string source = MakeImage(dir_, 400, 300, "jpg");
  VipsImage* im = vips_image_new_from_buffer(source.data(), source.size(), "", nullptr);
  ASSERT_NE(im, nullptr);
  VipsImage* copy = nullptr;
  ASSERT_EQ(vips_copy(im, &copy, nullptr), 0);
  vips_image_set_int(copy, VIPS_META_ORIENTATION, 6);
  void* buf = nullptr;
  size_t len = 0;
  ASSERT_EQ(vips_jpegsave_buffer(copy, &buf, &len, nullptr), 0);
  std::string oriented(static_cast<char*>(buf), len);
  g_free(buf);
  g_object_unref(copy);
  g_object_unref(im);

  auto converted = Convert(oriented, "image/jpeg", std::nullopt);
  ASSERT_TRUE(converted);
  EXPECT_EQ(*ImageSize(*converted), (Size{300, 400}));
  auto thumb = MakeThumbnail(oriented, {300, 400});
  ASSERT_TRUE(thumb);
  EXPECT_EQ(*ImageSize(*thumb), (Size{300, 225}));
}

// A stored file of any size, made as it is read, that counts the bytes handed out and the
// streams opened.
class CountingSource final : public ImageSource {
 public:
  CountingSource(std::string head, int64_t size) : head_(std::move(head)), size_(size) {}
  int64_t Size() const override { return size_; }
  Result<std::unique_ptr<io::Reader>> OpenAt(int64_t offset) override {
    ++opened;
    return std::unique_ptr<io::Reader>(std::make_unique<Reader>(*this, offset));
  }
  int64_t served = 0;
  int opened = 0;

 private:
  class Reader final : public io::Reader {
   public:
    Reader(CountingSource& s, int64_t pos) : s_(s), pos_(pos) {}
    Result<size_t> Read(char* buf, size_t n) override {
      size_t k = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), s_.size_ - pos_));
      for (size_t i = 0; i < k; ++i) {
        int64_t at = pos_ + static_cast<int64_t>(i);
        buf[i] = at < static_cast<int64_t>(s_.head_.size()) ? s_.head_[static_cast<size_t>(at)] : static_cast<char>(at * 7);
      }
      pos_ += static_cast<int64_t>(k);
      s_.served += static_cast<int64_t>(k);
      return k;
    }

   private:
    CountingSource& s_;
    int64_t pos_;
  };
  std::string head_;
  int64_t size_;
};

TEST_F(Media, FormatIsToldFromTheFirstBytesOnly) {
  struct Case {
    std::string name, head;
    int64_t size;
    std::string error;
  };
  const int64_t gib = int64_t{1} << 30;
  for (const auto& c : std::vector<Case>{
           {"noise labelled as an image", "\x01\x02noise", gib, "image: unknown format"},
           {"a GIF too large to hold", "GIF89a\x10\x00\x10\x00", gib,
            "image: GIF file of 1073741824 bytes is more than the limit of 67108864"},
           {"a BMP too large to hold", "BM", 100 << 20, "image: BMP file of 104857600 bytes is more than the limit of 67108864"},
           {"a BMP that states too many pixels", std::string("BM\0\0\0\0\0\0\0\0\0\0\0\0\x28\0\0\0\x30\x75\0\0\x30\x75\0\0", 26), 4096,
            "image: 30000 x 30000 pixels is more than the limit of 134217728"},
       }) {
    SCOPED_TRACE(c.name);
    CountingSource src(c.head, c.size);
    auto start = std::chrono::steady_clock::now();
    auto thumb = MakeThumbnail(Context(), src, {300, 400});
    ASSERT_FALSE(thumb);
    EXPECT_EQ(thumb.error().Message(), c.error);
    EXPECT_LE(src.served, 32) << "read beyond the bytes that tell the format";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }
}

// The processor time this process has used so far, on all its threads (libvips' workers too).
std::chrono::microseconds ProcessorTime() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto us = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return us(ru.ru_utime) + us(ru.ru_stime);
}

TEST_F(Media, DecompressionBombsAreBounded) {
  const std::string bomb = testing::MakePNGBomb(30000, 30000);
  ASSERT_LT(bomb.size(), 8u << 20);  // 900 megapixels
  {
    // Refused from its header, before any pixel is decoded.
    auto start = std::chrono::steady_clock::now();
    auto thumb = MakeThumbnail(bomb, {300, 400});
    ASSERT_FALSE(thumb);
    EXPECT_TRUE(IsTooManyPixels(thumb.error()));
    EXPECT_EQ(thumb.error().Message(), "image: 30000 x 30000 pixels is more than the limit of 134217728");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    auto converted = Convert(bomb, "image/jpeg", 100);
    ASSERT_FALSE(converted);
    EXPECT_TRUE(IsTooManyPixels(converted.error()));
  }
  // Allowed in, from a store that hands out its bytes slowly, the decoding is stopped by its
  // time limit, or by its context.
  struct Slow final : public ImageSource {
    explicit Slow(std::string_view b) : inner(b) {}
    int64_t Size() const override { return inner.Size(); }
    Result<std::unique_ptr<io::Reader>> OpenAt(int64_t offset) override {
      auto r = inner.OpenAt(offset);
      if (!r) return r;
      return std::unique_ptr<io::Reader>(std::make_unique<Reader>(std::move(*r), read));
    }
    struct Reader final : public io::Reader {
      Reader(std::unique_ptr<io::Reader> r, std::atomic<size_t>& read) : r(std::move(r)), read(read) {}
      Result<size_t> Read(char* buf, size_t n) override {
        std::this_thread::sleep_for(5ms);
        auto got = r->Read(buf, std::min<size_t>(n, 4096));
        if (got) read += *got;
        return got;
      }
      std::unique_ptr<io::Reader> r;
      std::atomic<size_t>& read;
    };
    MemorySource inner;
    std::atomic<size_t> read{0};
  } src(bomb);
  // Once its reads stop, the decoding stops too: the processor time it takes shows that, where a
  // loaded machine stretches the time it takes. A loader that went on past its failed reads left
  // the pipeline shrinking the rest of the 900 megapixels: 2.8 to 3.2 s of processor time, 3.8 s
  // at ease and 38 s on a loaded machine; stopped, it takes 0.05 to 0.15 s and 0.4 to 0.7 s, at
  // ease or loaded.
  auto start = std::chrono::steady_clock::now();
  auto used = ProcessorTime();
  auto slow = MakeThumbnail(Context(), src, {300, 400}, {.max_pixels = int64_t{1} << 40, .time_limit = 500ms});
  used = ProcessorTime() - used;
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().Message(), "image decoding ran longer than 500ms");
  // Reading the whole bomb takes the slow store seconds: the limit stopped the reading well before
  // (a bound on the bytes read, which a loaded machine does not move, unlike the time taken).
  EXPECT_LT(src.read.load(), bomb.size() / 2) << "of " << bomb.size();
  EXPECT_LT(used, 1s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s * zc::testing::kTimeSlack * 2);
  auto [ctx, cancel] = WithCancel(Context());
  std::thread stopper([&, cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  start = std::chrono::steady_clock::now();
  used = ProcessorTime();
  src.read = 0;
  auto cancelled = MakeThumbnail(ctx, src, {300, 400}, {.max_pixels = int64_t{1} << 40});
  used = ProcessorTime() - used;
  stopper.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(Is(cancelled.error(), ErrCanceled())) << cancelled.error().Message();
  // As above: the bytes read show that the cancellation stopped the reading, the processor time
  // that the decoding stopped with it; the time, which a loaded machine stretches, only that it
  // came at all.
  EXPECT_LT(src.read.load(), bomb.size() / 2) << "of " << bomb.size();
  EXPECT_LT(used, 1s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s * zc::testing::kTimeSlack * 2);

  // A conversion, read from memory at full speed, stops at its limit in the same way (2.6 s of
  // processor time when it went on, 0.05 to 0.2 s stopped).
  used = ProcessorTime();
  auto converted = Convert(Context(), bomb, "image/jpeg", 300, {.max_pixels = int64_t{1} << 40, .time_limit = 300ms});
  used = ProcessorTime() - used;
  ASSERT_FALSE(converted);
  EXPECT_EQ(converted.error().Message(), "image decoding ran longer than 300ms");
  EXPECT_LT(used, 1s);
}

// The same JPEG, re-encoded by libvips with progressive coding (its scans as libjpeg writes them).
std::string Progressive(const std::string& jpeg) {
  VipsImage* im = vips_image_new_from_buffer(jpeg.data(), jpeg.size(), "", nullptr);
  EXPECT_NE(im, nullptr);
  if (im == nullptr) return "";
  void* buf = nullptr;
  size_t len = 0;
  EXPECT_EQ(vips_jpegsave_buffer(im, &buf, &len, "interlace", TRUE, nullptr), 0);
  g_object_unref(im);
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

// The walk over a JPEG's markers counts the same whatever sizes its bytes come in, skips what
// decoders skip (stuffed bytes, restarts, fill bytes, bytes of no marker) and ends at the frame
// header of an image read once.
TEST_F(Media, AJPEGsScansAreCountedWhateverTheReadSizes) {
  const std::string baseline = MakeImage(dir_, 640, 480, "jpg");
  struct Case {
    std::string name, bytes;
    bool progressive;
    int64_t width, height;
    int64_t min_scans, max_scans;
  };
  const std::vector<Case> cases = {
      {"one coefficient a scan", testing::MakeJPEGScanBomb(1024, 3), true, 1024, 1024, 43, 43},
      {"with bytes of no marker before each scan", testing::MakeJPEGScanBomb(1024, 3, 5), true, 1024, 1024, 43, 43},
      {"as libjpeg writes progressive coding", Progressive(MakeImage(dir_, 800, 600, "jpg")), true, 800, 600, 6, 20},
      {"baseline", baseline, false, 640, 480, 0, 0},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, c.bytes.size()}) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
      JpegScanWalk walk;
      for (size_t at = 0; at < c.bytes.size() && walk.Feed(std::string_view(c.bytes).substr(at, piece)); at += piece) {
      }
      EXPECT_TRUE(walk.Ended());
      EXPECT_EQ(walk.Progressive(), c.progressive);
      EXPECT_EQ(walk.Width(), c.width);
      EXPECT_EQ(walk.Height(), c.height);
      EXPECT_GE(walk.ComponentScans(), c.min_scans);
      EXPECT_LE(walk.ComponentScans(), c.max_scans);
    }
  }
  // Bytes that are no JPEG end the walk at once, with nothing counted.
  for (const std::string bad : {std::string("GIF89a"), std::string("\xFF\xD8\xFF\xC2\x00\x01", 6), std::string()}) {
    JpegScanWalk walk;
    walk.Feed(bad);
    EXPECT_FALSE(walk.Progressive());
    EXPECT_EQ(walk.Work(), 0);
  }
}

// A progressive JPEG of a few hundred kilobytes can decode its frame a thousand times, one scan
// after another (20 s of processor time for 127 megapixels, each one holding a place of the image
// work): one whose scans would decode more than 64 times the pixel limit is refused from its
// markers, before any of it is decoded. Photographs' progressive coding, and a frame decoded a
// few dozen times, pass.
TEST_F(Media, ProgressiveJPEGsOfTooManyScansAreRefusedBeforeDecoding) {
  for (size_t junk : {size_t{0}, size_t{3}}) {
    SCOPED_TRACE("bytes of no marker before each scan: " + std::to_string(junk));
    const std::string bomb = testing::MakeJPEGScanBomb(4096, 63, junk);
    ASSERT_LT(bomb.size(), 2u << 20);
    auto used = ProcessorTime();
    auto thumb = MakeThumbnail(bomb, {300, 400});
    ASSERT_FALSE(thumb);
    EXPECT_TRUE(IsRefusedContent(thumb.error())) << thumb.error().Message();
    EXPECT_TRUE(thumb.error().Message().starts_with("image: a progressive JPEG of 4096 x 4096 pixels in "))
        << thumb.error().Message();
    auto converted = Convert(bomb, "image/jpeg", 100);
    ASSERT_FALSE(converted);
    EXPECT_TRUE(IsRefusedContent(converted.error())) << converted.error().Message();
    EXPECT_LT(ProcessorTime() - used, 1s);
  }
  // 71 scans of a frame pass; under a pixel limit that the frame just fits, the bound on its
  // scans is lower with it.
  const std::string few = testing::MakeJPEGScanBomb(4096, 5);
  auto thumb = MakeThumbnail(few, {300, 400});
  ASSERT_TRUE(thumb) << thumb.error().Message();
  EXPECT_EQ(*ImageSize(*thumb), FitIntoBox({4096, 4096}, {300, 400}));
  MemorySource src(few);
  auto lower = MakeThumbnail(Context(), src, {300, 400}, {.max_pixels = 4096 * 4096});
  ASSERT_FALSE(lower);
  EXPECT_TRUE(IsRefusedContent(lower.error())) << lower.error().Message();
  EXPECT_TRUE(lower.error().Message().starts_with("image: a progressive JPEG")) << lower.error().Message();
  const std::string photo = Progressive(MakeImage(dir_, 4000, 3000, "jpg"));
  auto made = MakeThumbnail(photo, {300, 400});
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(*ImageSize(*made), FitIntoBox({4000, 3000}, {300, 400}));
}

// An image cut short still gives the thumbnail and the conversion libvips makes of what is there
// (the rest filled in), which a decoding that stopped at the first damage would not.
TEST_F(Media, DamagedImagesStillDecode) {
  struct Case {
    std::string ext;
    int w, h;
  };
  for (const auto& c : std::vector<Case>{{"jpg", 1200, 800}, {"png", 800, 1200}}) {
    SCOPED_TRACE(c.ext);
    std::string whole = MakeImage(dir_, c.w, c.h, c.ext);
    std::string cut = whole.substr(0, whole.size() * 2 / 3);
    auto thumb = MakeThumbnail(cut, {300, 400});
    ASSERT_TRUE(thumb) << thumb.error().Message();
    EXPECT_EQ(*ImageSize(*thumb), FitIntoBox({c.w, c.h}, {300, 400}));
    auto converted = Convert(cut, "image/png", 256);
    ASSERT_TRUE(converted) << converted.error().Message();
    EXPECT_EQ(*ImageSize(*converted), ScaleShorterSide({c.w, c.h}, 256));
  }
}

// A stored image is read where the decoder asks, once, through its first bytes kept for the
// second look at the header.
TEST_F(Media, StoredImagesAreReadAsStreams) {
  std::string jpeg = MakeImage(dir_, 3000, 2000, "jpg");
  struct Stored final : public ImageSource {
    explicit Stored(const std::string& b) : bytes(b) {}
    int64_t Size() const override { return static_cast<int64_t>(bytes.size()); }
    Result<std::unique_ptr<io::Reader>> OpenAt(int64_t offset) override {
      ++opened;
      return std::unique_ptr<io::Reader>(std::make_unique<io::ViewReader>(std::string_view(bytes).substr(offset)));
    }
    const std::string& bytes;
    int opened = 0;
  } src(jpeg);
  auto thumb = MakeThumbnail(Context(), src, {300, 400});
  ASSERT_TRUE(thumb) << thumb.error().Message();
  EXPECT_EQ(*ImageSize(*thumb), (Size{300, 200}));
  EXPECT_EQ(src.opened, 1);
}

TEST_F(Media, VideoFrames) {
  log::Logger quiet(log::StderrSink(), log::Level::Panic);
  auto frame = VideoFrame(Context(), quiet, testing::MakeVideo(dir_, "2"), "mp4");
  ASSERT_TRUE(frame) << frame.error().Message();
  EXPECT_TRUE(IsJPEG(*frame));
  EXPECT_EQ(*ImageSize(*frame), (Size{320, 240}));

  // Shorter than the second the frame is taken at: told apart from a file that is not there.
  auto short_clip = VideoFrame(Context(), quiet, testing::MakeVideo(dir_, "0.5"), "mp4");
  ASSERT_FALSE(short_clip);
  EXPECT_TRUE(IsNoFrameAtOneSecond(short_clip.error())) << short_clip.error().Message();
  auto missing = VideoFrame(Context(), quiet, (dir_ / "missing.mp4").string(), "mp4");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(IsNoFrameAtOneSecond(missing.error())) << missing.error().Message();
}

TEST(Video, TheDemuxerComesFromTheStoredType) {
  struct Case {
    std::string mime, want;
  };
  for (const auto& c : std::vector<Case>{{"video/mp4", "mp4"},
                                         {"Video/MP4; codecs=avc1", "mp4"},
                                         {"video/quicktime", "mov"},
                                         {"video/x-matroska", "matroska"},
                                         {"video/webm", "webm"},
                                         {"video/mp2t", "mpegts"},
                                         {"video/x-msvideo", "avi"},
                                         // Types whose readers open further inputs, or no type ffmpeg reads.
                                         {"application/vnd.apple.mpegurl", ""},
                                         {"application/x-mpegurl", ""},
                                         {"video/x-unknown", ""},
                                         {"video/", ""},
                                         {"", ""}}) {
    EXPECT_EQ(DemuxerFor(c.mime), c.want) << c.mime;
  }
  // A frame is never taken without a demuxer named.
  log::Logger quiet(log::StderrSink(), log::Level::Panic);
  EXPECT_FALSE(VideoFrame(Context(), quiet, "/dev/null", ""));
}

TEST_F(Media, StalledFFmpegIsKilledAtTheLimit) {
  // Opening a FIFO that nobody writes blocks ffmpeg for ever.
  std::string fifo = (dir_ / "stalled.mp4").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  log::Logger quiet(log::StderrSink(), log::Level::Panic);
  auto start = std::chrono::steady_clock::now();
  auto frame = VideoFrame(Context(), quiet, fifo, "mp4", 1s);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(frame);
  EXPECT_NE(frame.error().Message().find("ffmpeg ran longer than 1s"), std::string::npos) << frame.error().Message();
  EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace zc::uploader::thumbnailer
