#include "uploader/thumbnailer/image.h"

#include <vips/vips.h>

#include <cmath>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace zc::uploader::thumbnailer {
namespace {

// The loaders that may run: one per accepted format (BMP through ImageMagick, reached only for
// content that begins "BM").
constexpr const char* kAllowedLoaders[] = {"VipsForeignLoadJpeg", "VipsForeignLoadPng", "VipsForeignLoadNsgif",
                                           "VipsForeignLoadTiff", "VipsForeignLoadMagick"};

enum class Format { kUnknown, kJPEG, kPNG, kGIF, kBMP, kTIFF };

Format Sniff(std::string_view s) {
  auto starts = [&](std::string_view magic) { return s.substr(0, magic.size()) == magic; };
  if (starts("\xFF\xD8\xFF")) return Format::kJPEG;
  if (starts(std::string_view("\x89PNG\r\n\x1A\n", 8))) return Format::kPNG;
  if (starts("GIF87a") || starts("GIF89a")) return Format::kGIF;
  if (starts("BM")) return Format::kBMP;
  if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4))) return Format::kTIFF;
  return Format::kUnknown;
}

// libvips' error text, taken and cleared.
Error VipsError(std::string_view what) {
  std::string text = vips_error_buffer();
  vips_error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.empty()) return NewError(std::string(what));
  return NewError(fmt::format("{}: {}", what, text));
}

struct Unref {
  void operator()(VipsImage* im) const { g_object_unref(im); }
};
using Image = std::unique_ptr<VipsImage, Unref>;

struct GFree {
  void operator()(void* p) const { g_free(p); }
};

Result<Image> Load(std::string_view source) {
  if (auto err = InitImageLibrary(); err) return Fail(err);
  if (Sniff(source) == Format::kUnknown) return Fail(ErrUnknownFormat());
  VipsImage* im = vips_image_new_from_buffer(source.data(), source.size(), "", "access", VIPS_ACCESS_SEQUENTIAL,
                                             nullptr);
  if (im == nullptr) return Fail(VipsError("image decoding failed"));
  return Image(im);
}

int64_t Rounded(double v) { return std::max<int64_t>(1, static_cast<int64_t>(std::floor(v + 0.5))); }

Result<std::string> Save(VipsImage* im, bool png) {
  void* buf = nullptr;
  size_t len = 0;
  int rc = png ? vips_pngsave_buffer(im, &buf, &len, "compression", 6, nullptr)
               : vips_jpegsave_buffer(im, &buf, &len, "Q", 70, "strip", TRUE, nullptr);
  if (rc != 0) return Fail(VipsError("image encoding failed"));
  std::unique_ptr<void, GFree> owned(buf);
  return std::string(static_cast<const char*>(buf), len);
}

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

const Error& ErrUnknownFormat() {
  static const Error err = NewError("image: unknown format");
  return err;
}

Error InitImageLibrary() {
  static const Error err = [] {
    if (VIPS_INIT("uploader") != 0) return VipsError("failed to start libvips");
    vips_operation_block_set("VipsForeignLoad", TRUE);
    for (const char* name : kAllowedLoaders) vips_operation_block_set(name, FALSE);
    // Thumbnails are made one at a time per request; libvips' own threads follow the core count.
    return Error();
  }();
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
  auto im = Load(source);
  if (!im) return Fail(im.error());
  return Size{(*im)->Xsize, (*im)->Ysize};
}

Result<std::string> MakeThumbnail(std::string_view source, Size box) {
  auto im = Load(source);
  if (!im) return Fail(im.error());
  Size target = FitIntoBox({(*im)->Xsize, (*im)->Ysize}, box);
  if (target.width <= 0 || target.height <= 0) return Fail(NewError("invalid thumbnail box"));
  im->reset();
  // The thumbnail operation shrinks while it decodes (JPEG, for one, at a fraction of the cost of
  // a full decode); "force" keeps the exact target size.
  VipsImage* out = nullptr;
  if (vips_thumbnail_buffer(const_cast<char*>(source.data()), source.size(), &out, static_cast<int>(target.width),
                            "height", static_cast<int>(target.height), "size", VIPS_SIZE_FORCE, "no_rotate", TRUE,
                            nullptr) != 0) {
    return Fail(VipsError("thumbnail making failed"));
  }
  Image thumb(out);
  return Save(thumb.get(), false);
}

Result<std::string> Convert(std::string_view source, std::string_view target_mime, std::optional<int64_t> scale_to) {
  bool png = target_mime == "image/png";
  if (!png && target_mime != "image/jpeg") return Fail(NewError("unsupported mime type"));
  auto im = Load(source);
  if (!im) return Fail(im.error());
  VipsImage* upright = nullptr;
  if (vips_autorot(im->get(), &upright, nullptr) != 0) return Fail(VipsError("image decoding failed"));
  Image rotated(upright);
  Size target = ScaleShorterSide({rotated->Xsize, rotated->Ysize}, scale_to);
  auto resized = ResizeTo(rotated.get(), target);
  if (!resized) return Fail(resized.error());
  return Save(resized->get(), png);
}

}  // namespace zc::uploader::thumbnailer
