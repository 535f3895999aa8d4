#include "uploader/thumbnailer/image.h"
#include "uploader/thumbnailer/jpeg_scans.h"
#include "uploader/thumbnailer/video.h"

#include <vips/vips.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "common/log.h"

namespace zc::uploader::thumbnailer {
namespace {

// The loaders that may run: one per accepted format (BMP through ImageMagick, reached only for
// content that begins "BM").
constexpr const char* kAllowedLoaders[] = {"VipsForeignLoadJpeg", "VipsForeignLoadPng", "VipsForeignLoadNsgif",
                                           "VipsForeignLoadTiff", "VipsForeignLoadMagick"};

enum class Format { kUnknown, kJPEG, kPNG, kGIF, kBMP, kTIFF };

// The bytes that tell the format, and the header fields read here (BMP and GIF sizes).
constexpr size_t kSniffBytes = kFormatBytes;

Format Sniff(std::string_view s) {
  auto starts = [&](std::string_view magic) { return s.substr(0, magic.size()) == magic; };
  if (starts("\xFF\xD8\xFF")) return Format::kJPEG;
  if (starts(std::string_view("\x89PNG\r\n\x1A\n", 8))) return Format::kPNG;
  if (starts("GIF87a") || starts("GIF89a")) return Format::kGIF;
  if (starts("BM")) return Format::kBMP;
  if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4))) return Format::kTIFF;
  return Format::kUnknown;
}

uint32_t LE(std::string_view s, size_t at, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n && at + i < s.size(); ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
  return v;
}

// The size a BMP or GIF header states (0 x 0 when the bytes are too few to tell).
Size StatedSize(Format f, std::string_view head) {
  if (f == Format::kGIF && head.size() >= 10) return {LE(head, 6, 2), LE(head, 8, 2)};
  if (f == Format::kBMP && head.size() >= 26) {
    if (LE(head, 14, 4) == 12) return {LE(head, 18, 2), LE(head, 20, 2)};  // the oldest header
    auto w = static_cast<int32_t>(LE(head, 18, 4)), h = static_cast<int32_t>(LE(head, 22, 4));
    return {std::abs(static_cast<int64_t>(w)), std::abs(static_cast<int64_t>(h))};
  }
  return {};
}

class TooManyPixels final : public ErrorImpl {
 public:
  TooManyPixels(Size s, int64_t limit) : s_(s), limit_(limit) {}
  std::string Message() const override {
    return fmt::format("image: {} x {} pixels is more than the limit of {}", s_.width, s_.height, limit_);
  }

 private:
  Size s_;
  int64_t limit_;
};

// An image above a limit on its stored bytes.
class TooManyBytes final : public ErrorImpl {
 public:
  explicit TooManyBytes(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};

// A progressive JPEG whose scans would decode more pixels than the limit allows.
class TooMuchWork final : public ErrorImpl {
 public:
  TooMuchWork(const JpegScanWalk& walk, int64_t limit)
      : width_(walk.Width()), height_(walk.Height()), scans_(walk.ComponentScans()), limit_(limit) {}
  std::string Message() const override {
    return fmt::format(
        "image: a progressive JPEG of {} x {} pixels in {} or more component scans is more decoding than the limit "
        "of {} pixels",
        width_, height_, scans_, limit_);
  }

 private:
  int64_t width_, height_, scans_, limit_;
};

// An image libvips could not decode: its bytes are broken or no image of its format.
class Undecodable final : public ErrorImpl {
 public:
  explicit Undecodable(Error cause) : cause_(std::move(cause)) {}
  std::string Message() const override { return cause_.Message(); }
  std::vector<Error> Causes() const override { return {cause_}; }

 private:
  Error cause_;
};

Error CheckPixels(Size s, int64_t limit) {
  int64_t pixels = 0;
  if (__builtin_mul_overflow(s.width, s.height, &pixels) || pixels > limit) {
    return Error(std::make_shared<TooManyPixels>(s, limit));
  }
  return {};
}

// libvips' error text, taken and cleared.
std::string TakeVipsError() {
  std::string text = vips_error_buffer();
  vips_error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

Error VipsError(std::string_view what) {
  std::string text = TakeVipsError();
  if (text.empty()) return NewError(std::string(what));
  return NewError(fmt::format("{}: {}", what, text));
}

struct Unref {
  void operator()(void* object) const { g_object_unref(object); }
};
using Image = std::unique_ptr<VipsImage, Unref>;
using Source = std::unique_ptr<VipsSourceCustom, Unref>;

struct GFree {
  void operator()(void* p) const { g_free(p); }
};

// One decoding: a libvips source over an ImageSource, its limits and its deadline.
//
// Reads go to a stream opened where libvips reads; a seek elsewhere opens another. The first
// kHeadBytes read are kept, so the loaders' second look at the header (libvips reads a header
// once to choose how to shrink, then again to decode) costs no new stream.
//
// The loaders are told to fail on the first damaged or missing bytes. A loader that goes on past
// them (libvips' default) fills the rest of the image and the whole pipeline still computes it:
// a failed read, at the deadline, when the context ended or when the store failed, then only
// changed the pixels, not the work, and a 900-megapixel PNG given 500 ms decoded for 3.8 s
// (38 s on a loaded machine), all of it after its reads had stopped. A decoding that failed on
// damage of the image itself (no read of ours failed) is made again with loaders that go on, by
// `Again`, so a truncated or damaged image gives the thumbnail it always gave.
class Decoding {
 public:
  Decoding(const Context& ctx, ImageSource& src, const ImageLimits& limits)
      : ctx_(ctx), src_(src), limits_(limits), deadline_(std::chrono::steady_clock::now() + limits.time_limit) {
    source_.reset(vips_source_custom_new());
    g_signal_connect(source_.get(), "read", G_CALLBACK(OnRead), this);
    g_signal_connect(source_.get(), "seek", G_CALLBACK(OnSeek), this);
  }
  ~Decoding() {
    // libvips keeps no operation (its cache is off); the callbacks go with this object anyway.
    g_signal_handlers_disconnect_by_data(source_.get(), this);
  }
  Decoding(const Decoding&) = delete;
  Decoding& operator=(const Decoding&) = delete;

  VipsSource* Src() { return VIPS_SOURCE(source_.get()); }

  // Tells the format from the first bytes and checks what the header of a GIF or BMP states,
  // before libvips reads anything.
  Error Open() {
    std::string first(std::min<int64_t>(kSniffBytes, src_.Size()), '\0');
    for (size_t got = 0; got < first.size();) {
      auto n = Read(first.data() + got, first.size() - got);
      if (!n) return n.error();
      if (*n == 0) break;
      got += *n;
    }
    pos_ = 0;
    Format f = Sniff(first);
    if (f == Format::kUnknown) return ErrUnknownFormat();
    if (f == Format::kGIF || f == Format::kBMP) {
      if (src_.Size() > kMaxWholeReadBytes) {
        return Error(std::make_shared<TooManyBytes>(fmt::format("image: {} file of {} bytes is more than the limit of {}",
                                                                f == Format::kGIF ? "GIF" : "BMP", src_.Size(),
                                                                kMaxWholeReadBytes)));
      }
      if (auto err = CheckPixels(StatedSize(f, first), limits_.max_pixels); err) return err;
    }
    if (f == Format::kJPEG) {
      if (auto err = CheckScanWork(); err) return err;
    }
    if (f == Format::kBMP) {
      // ImageMagick, which reads BMP, takes its input in memory only.
      whole_.resize(static_cast<size_t>(src_.Size()));
      for (size_t got = 0; got < whole_.size();) {
        auto n = Read(whole_.data() + got, whole_.size() - got);
        if (!n) return n.error();
        if (*n == 0) return NewError("image: the stored file ended early");
        got += *n;
      }
      pos_ = 0;
    }
    return {};
  }

  // Walks a JPEG's markers before it is decoded: a progressive one whose scans, each over the
  // whole frame, would decode more than kScanWorkPerPixel times the pixel limit is refused (a
  // photograph's progressive coding takes about ten scans of its components).
  Error CheckScanWork() {
    int64_t limit = std::numeric_limits<int64_t>::max();
    if (limits_.max_pixels <= limit / kScanWorkPerPixel) limit = limits_.max_pixels * kScanWorkPerPixel;
    JpegScanWalk walk;
    std::string buf(64 * 1024, '\0');
    while (walk.Work() <= limit) {
      auto n = Read(buf.data(), buf.size());
      if (!n) return n.error();
      if (*n == 0 || !walk.Feed(std::string_view(buf.data(), *n))) break;
    }
    pos_ = 0;
    if (walk.Progressive() && walk.Work() > limit) return Error(std::make_shared<TooMuchWork>(walk, limit));
    return {};
  }

  // The image's header (nothing decoded yet), once its size is within the limit.
  Result<Image> Header() {
    VipsImage* im = whole_.empty() ? vips_image_new_from_source(Src(), "", "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                                                fail_on_, nullptr)
                                   : vips_image_new_from_buffer(whole_.data(), whole_.size(), "", "access",
                                                                VIPS_ACCESS_SEQUENTIAL, "fail_on", fail_on_, nullptr);
    if (im == nullptr) return Fail(DecodingFailure());
    Image header(im);
    if (auto err = CheckPixels({header->Xsize, header->Ysize}, limits_.max_pixels); err) return Fail(err);
    return header;
  }

  // The image shrunk (while it is decoded where the format allows) to exactly the target size.
  Result<Image> Thumbnail(Size target) {
    VipsImage* out = nullptr;
    int w = static_cast<int>(target.width), h = static_cast<int>(target.height);
    // The loader's options go in its option string: libvips 8.14's thumbnail of a source does not
    // hand its own "fail_on" to the loader.
    const char* options = fail_on_ == VIPS_FAIL_ON_NONE ? "" : "fail_on=truncated";
    int rc = whole_.empty() ? vips_thumbnail_source(Src(), &out, w, "height", h, "size", VIPS_SIZE_FORCE, "no_rotate",
                                                    TRUE, "option_string", options, nullptr)
                            : vips_thumbnail_buffer(whole_.data(), whole_.size(), &out, w, "height", h, "size",
                                                    VIPS_SIZE_FORCE, "no_rotate", TRUE, "option_string", options, nullptr);
    if (rc != 0) return Fail(PipelineFailure("thumbnail making failed"));
    return Image(out);
  }

  // Stops the computation of im once the context ends or the deadline passes.
  void Watch(VipsImage* im) {
    vips_image_set_progress(im, TRUE);
    g_signal_connect(im, "eval", G_CALLBACK(OnEval), this);
  }

  // The encoded image, as PNG (default compression) or JPEG (quality 70).
  Result<std::string> Save(VipsImage* im, bool png) {
    Watch(im);
    void* buf = nullptr;
    size_t len = 0;
    int rc = png ? vips_pngsave_buffer(im, &buf, &len, "compression", 6, nullptr)
                 : vips_jpegsave_buffer(im, &buf, &len, "Q", 70, "strip", TRUE, nullptr);
    g_signal_handlers_disconnect_by_data(im, this);
    if (rc != 0) return Fail(PipelineFailure("image encoding failed"));
    std::unique_ptr<void, GFree> owned(buf);
    return std::string(static_cast<const char*>(buf), len);
  }

  // What made a libvips call fail: the end of the context, the deadline, the stored bytes, or
  // libvips' own words.
  Error Failure(std::string_view what) {
    if (ctx_.Err() || err_ || timed_out_) {
      std::string text = TakeVipsError();
      if (auto err = ctx_.Err(); err) return err;
      if (timed_out_) {
        return NewError(fmt::format("image decoding ran longer than {}", log::FormatDuration(limits_.time_limit)));
      }
      return Errorf("{}: {}", what, err_);
    }
    vips_refused_ = true;
    return VipsError(what);
  }

  // A failure to decode the image: when libvips refused the bytes themselves (no read, end or
  // deadline of ours), the content is at fault.
  Error DecodingFailure() {
    Error err = Failure("image decoding failed");
    if (!vips_refused_) return err;
    return Error(std::make_shared<Undecodable>(std::move(err)));
  }

  // A failure of work that decodes as it goes (a thumbnail, an encoding: the loader reads the
  // pixels only then). Once the loaders go on past damage, a failure in libvips' own words (no
  // read of ours failed, no deadline, the context alive) is the stored bytes' own: a TIFF whose
  // strips are shorter than its header says, which libtiff will not fill in. Memory that libvips
  // could not have stays ours.
  Error PipelineFailure(std::string_view what) {
    if (fail_on_ == VIPS_FAIL_ON_NONE && !ctx_.Err() && !err_ && !timed_out_) {
      std::string text = vips_error_buffer();
      if (text.find("out of memory") == std::string::npos) {
        vips_refused_ = true;
        return Error(std::make_shared<Undecodable>(VipsError("image decoding failed")));
      }
    }
    return Failure(what);
  }

  // Whether the work that failed may be made again with loaders that go on past damage: libvips
  // refused the image itself while they stopped at it (no read of ours failed). Then they go on
  // from here.
  bool Again() {
    if (!vips_refused_ || fail_on_ == VIPS_FAIL_ON_NONE) return false;
    vips_refused_ = false;
    fail_on_ = VIPS_FAIL_ON_NONE;
    return true;
  }

 private:
  // Reads n bytes at the position, fewer only at the end: some decoders (libtiff) take a short
  // read for a broken file.
  Result<size_t> Read(char* buf, size_t n) {
    size_t done = 0;
    while (done < n && pos_ < src_.Size()) {
      if (auto err = Stopped(); err) return Fail(err);
      if (pos_ < static_cast<int64_t>(head_.size())) {
        size_t k = std::min(n - done, head_.size() - static_cast<size_t>(pos_));
        std::memcpy(buf + done, head_.data() + pos_, k);
        pos_ += static_cast<int64_t>(k);
        done += k;
        continue;
      }
      if (!reader_ || reader_pos_ != pos_) {
        auto r = src_.OpenAt(pos_);
        if (!r) return Fail(r.error());
        reader_ = std::move(*r);
        reader_pos_ = pos_;
      }
      auto got = reader_->Read(buf + done, n - done);
      if (!got) return Fail(got.error());
      if (*got == 0) break;  // shorter than it was recorded: the decoder sees the end
      if (pos_ == static_cast<int64_t>(head_.size()) && head_.size() < kHeadBytes) {
        head_.append(buf + done, std::min(*got, kHeadBytes - head_.size()));
      }
      pos_ += static_cast<int64_t>(*got);
      reader_pos_ += static_cast<int64_t>(*got);
      done += *got;
    }
    return done;
  }

  Error Stopped() {
    if (auto err = ctx_.Err(); err) return err;
    if (std::chrono::steady_clock::now() > deadline_) {
      timed_out_ = true;
      return NewError("time limit");
    }
    return {};
  }

  static gint64 OnRead(VipsSourceCustom*, void* buffer, gint64 length, Decoding* d) {
    if (length <= 0) return 0;
    auto n = d->Read(static_cast<char*>(buffer), static_cast<size_t>(length));
    if (!n) {
      if (!d->err_) d->err_ = n.error();
      return -1;
    }
    return static_cast<gint64>(*n);
  }

  static gint64 OnSeek(VipsSourceCustom*, gint64 offset, int whence, Decoding* d) {
    int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? d->pos_ : whence == SEEK_END ? d->src_.Size() : -1;
    if (base < 0) return -1;
    int64_t to = 0;
    if (__builtin_add_overflow(base, static_cast<int64_t>(offset), &to) || to < 0 || to > d->src_.Size()) return -1;
    d->pos_ = to;
    return to;
  }

  static void OnEval(VipsImage* im, VipsProgress*, Decoding* d) {
    if (d->Stopped()) vips_image_set_kill(im, TRUE);
  }

  Context ctx_;
  ImageSource& src_;
  ImageLimits limits_;
  std::chrono::steady_clock::time_point deadline_;
  Source source_;
  std::string whole_;  // the whole file, for a format libvips reads from memory only
  int64_t pos_ = 0;
  std::string head_;
  std::unique_ptr<io::Reader> reader_;
  int64_t reader_pos_ = -1;
  Error err_;  // the first failure of the stored bytes
  std::atomic<bool> timed_out_{false};
  VipsFailOn fail_on_ = VIPS_FAIL_ON_TRUNCATED;
  bool vips_refused_ = false;  // a libvips call failed in libvips' own words
};

int64_t Rounded(double v) { return std::max<int64_t>(1, static_cast<int64_t>(std::floor(v + 0.5))); }

// Resizes to exactly the target size with the Lanczos filter.
Result<Image> ResizeTo(VipsImage* in, Size target) {
  if (target.width == in->Xsize && target.height == in->Ysize) {
    g_object_ref(in);
    return Image(in);
  }
  double h = static_cast<double>(target.width) / in->Xsize;
  double v = static_cast<double>(target.height) / in->Ysize;
  VipsImage* out = nullptr;
  if (vips_resize(in, &out, h, "vscale", v, "kernel", VIPS_KERNEL_LANCZOS3, nullptr) != 0) {
    return Fail(VipsError("image resizing failed"));
  }
  return Image(out);
}

}  // namespace

Result<std::unique_ptr<io::Reader>> MemorySource::OpenAt(int64_t offset) {
  if (offset < 0 || offset > Size()) return Fail(NewError("read beyond the image"));
  return std::unique_ptr<io::Reader>(std::make_unique<io::ViewReader>(bytes_.substr(static_cast<size_t>(offset))));
}

const Error& ErrUnknownFormat() {
  static const Error& err = *new Error(NewError("image: unknown format"));
  return err;
}

bool IsTooManyPixels(const Error& err) { return As<TooManyPixels>(err) != nullptr; }

const Error& ErrUnsupportedMimeType() {
  static const Error& err = *new Error(NewError("unsupported mime type"));
  return err;
}

bool IsRefusedContent(const Error& err) {
  return Is(err, ErrUnknownFormat()) || Is(err, ErrUnsupportedMimeType()) || IsTooManyPixels(err) ||
         As<TooManyBytes>(err) != nullptr || As<TooMuchWork>(err) != nullptr || As<Undecodable>(err) != nullptr ||
         IsUnreadableVideo(err);
}

Error InitImageLibrary() {
  static const Error& err = *new Error([] {
    if (VIPS_INIT("uploader") != 0) return VipsError("failed to start libvips");
    vips_operation_block_set("VipsForeignLoad", TRUE);
    for (const char* name : kAllowedLoaders) vips_operation_block_set(name, FALSE);
    // Every image is decoded once: a cache would only hold memory (and the sources of requests
    // that have ended).
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
    vips_cache_set_max_files(0);
    return Error();
  }());
  return err;
}

Size FitIntoBox(Size image, Size box) {
  const int64_t W = image.width, H = image.height, w = box.width, h = box.height;
  if (w == 0 && h == 0) return image;
  if (w == 0) return {Rounded(static_cast<double>(h) * W / H), h};
  if (h == 0) return {w, Rounded(static_cast<double>(w) * H / W)};
  if (H > h || W > w) {
    if (h * W < w * H) return {std::max<int64_t>(1, W * h / H), h};
    return {w, std::max<int64_t>(1, H * w / W)};
  }
  return image;
}

Size ScaleShorterSide(Size image, std::optional<int64_t> s) {
  if (!s || *s == 0 || image.width <= *s || image.height <= *s) return image;
  if (image.height > image.width) return {*s, std::max<int64_t>(1, image.height * *s / image.width)};
  return {std::max<int64_t>(1, image.width * *s / image.height), *s};
}

Result<Size> ImageSize(std::string_view source) {
  if (auto err = InitImageLibrary(); err) return Fail(err);
  MemorySource src(source);
  Context ctx;
  Decoding d(ctx, src, {.max_pixels = std::numeric_limits<int64_t>::max()});
  if (auto err = d.Open(); err) return Fail(err);
  auto header = d.Header();
  if (!header && d.Again()) header = d.Header();
  if (!header) return Fail(header.error());
  return Size{(*header)->Xsize, (*header)->Ysize};
}

Result<std::string> MakeThumbnail(const Context& ctx, ImageSource& source, Size box, const ImageLimits& limits) {
  if (auto err = InitImageLibrary(); err) return Fail(err);
  Decoding d(ctx, source, limits);
  if (auto err = d.Open(); err) return Fail(err);
  auto make = [&]() -> Result<std::string> {
    Size target;
    {
      auto header = d.Header();
      if (!header) return Fail(header.error());
      target = FitIntoBox({(*header)->Xsize, (*header)->Ysize}, box);
    }
    if (target.width <= 0 || target.height <= 0 || target.width > INT32_MAX || target.height > INT32_MAX) {
      return Fail(NewError("invalid thumbnail box"));
    }
    // The thumbnail operation shrinks while it decodes (JPEG, for one, at a fraction of the cost
    // of a full decode); "force" keeps the exact target size.
    auto thumb = d.Thumbnail(target);
    if (!thumb) return Fail(thumb.error());
    return d.Save(thumb->get(), false);
  };
  auto made = make();
  if (!made && d.Again()) made = make();
  return made;
}

Result<std::string> MakeThumbnail(std::string_view source, Size box) {
  MemorySource src(source);
  return MakeThumbnail(Context(), src, box);
}

Error CheckConvertible(std::string_view head, std::string_view target_mime) {
  if (target_mime != "image/png" && target_mime != "image/jpeg") return ErrUnsupportedMimeType();
  if (Sniff(head) == Format::kUnknown) return ErrUnknownFormat();
  return {};
}

Result<std::string> Convert(const Context& ctx, std::string_view source, std::string_view target_mime,
                            std::optional<int64_t> scale_to, const ImageLimits& limits) {
  bool png = target_mime == "image/png";
  if (auto err = CheckConvertible(source.substr(0, kFormatBytes), target_mime); err) return Fail(err);
  if (auto err = InitImageLibrary(); err) return Fail(err);
  MemorySource src(source);
  Decoding d(ctx, src, limits);
  if (auto err = d.Open(); err) return Fail(err);
  auto convert = [&]() -> Result<std::string> {
    auto im = d.Header();
    if (!im) return Fail(im.error());
    VipsImage* upright = nullptr;
    if (vips_autorot(im->get(), &upright, nullptr) != 0) return Fail(d.DecodingFailure());
    Image rotated(upright);
    Size target = ScaleShorterSide({rotated->Xsize, rotated->Ysize}, scale_to);
    auto resized = ResizeTo(rotated.get(), target);
    if (!resized) return Fail(resized.error());
    return d.Save(resized->get(), png);
  };
  auto converted = convert();
  if (!converted && d.Again()) converted = convert();
  return converted;
}

Result<std::string> Convert(std::string_view source, std::string_view target_mime, std::optional<int64_t> scale_to) {
  return Convert(Context(), source, target_mime, scale_to);
}

}  // namespace zc::uploader::thumbnailer
