#include "uploader/thumbnailer/image.h"

#include <sys/stat.h>
#include <vips/vips.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "uploader/thumbnailer/video.h"
#include "fixtures.h"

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

TEST_F(Media, VideoFrames) {
  log::Logger quiet(log::StderrSink(), log::Level::Panic);
  auto frame = VideoFrame(Context(), quiet, testing::MakeVideo(dir_, "2"), "mp4");
  ASSERT_TRUE(frame) << frame.error().Message();
  EXPECT_TRUE(IsJPEG(*frame));
  EXPECT_EQ(*ImageSize(*frame), (Size{320, 240}));

  // Shorter than the second the frame is taken at.
  EXPECT_FALSE(VideoFrame(Context(), quiet, testing::MakeVideo(dir_, "0.5"), "mp4"));
  EXPECT_FALSE(VideoFrame(Context(), quiet, (dir_ / "missing.mp4").string(), "mp4"));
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
