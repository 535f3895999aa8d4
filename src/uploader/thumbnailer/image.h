// Image work of the thumbnailer, on libvips: thumbnails fitted into a box and conversions before
// storing. Sources are decoded by their content in one of JPEG, PNG, GIF, BMP and TIFF; libvips'
// other loaders are blocked in this process, and its cache of operations is off. Safe for
// concurrent use.
//
// Bounds, so that no upload can make a decoding take unbounded memory or time:
//   - the format is told from the first bytes before anything else is read; content in none of
//     the five formats fails with "image: unknown format" having read those bytes only;
//   - a stored image is read where the decoder asks, through a bounded stream (the first
//     kHeadBytes kept for the decoders' second look at the header), never whole: JPEG, PNG and
//     TIFF decode as they read; GIF and BMP, which libvips decodes from memory, are refused above
//     kMaxWholeReadBytes;
//   - an image of more pixels (width x height, read from its header) than the limit is refused
//     before it is decoded;
//   - a decoding that runs past its time limit, or whose context ends, is stopped.
// How many decodings run at once is the thumbnailer's business (thumbnailer.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "common/io/io.h"

namespace zc::uploader::thumbnailer {

struct Size {
  int64_t width = 0;
  int64_t height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// The default limit of pixels of an image to decode: 2^27, about 134 megapixels (a 108-megapixel
// photograph passes).
inline constexpr int64_t kDefaultMaxPixels = int64_t{1} << 27;
// The longest one image may take to decode and encode.
inline constexpr std::chrono::seconds kDecodeTimeLimit{60};
// A progressive JPEG may decode at most this many times the pixel limit over all its scans
// (each scan of a component counts its frame's pixels once).
inline constexpr int64_t kScanWorkPerPixel = 64;
// The largest GIF or BMP file to decode (libvips holds these whole in memory).
inline constexpr int64_t kMaxWholeReadBytes = int64_t{64} << 20;
// What a stored image keeps of its first bytes while it is decoded.
inline constexpr size_t kHeadBytes = 256 * 1024;

struct ImageLimits {
  int64_t max_pixels = kDefaultMaxPixels;
  std::chrono::milliseconds time_limit = kDecodeTimeLimit;
};

// The bytes of an encoded image with random access: a stored file read where the decoder asks.
class ImageSource {
 public:
  virtual ~ImageSource() = default;
  virtual int64_t Size() const = 0;
  // A reader of the bytes from offset (0 to Size()) to the end.
  virtual Result<std::unique_ptr<io::Reader>> OpenAt(int64_t offset) = 0;
};

// Bytes someone else keeps in memory for as long as the source is used.
class MemorySource final : public ImageSource {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  int64_t Size() const override { return static_cast<int64_t>(bytes_.size()); }
  Result<std::unique_ptr<io::Reader>> OpenAt(int64_t offset) override;

 private:
  std::string_view bytes_;
};

// Starts libvips once per process, restricts its loaders and turns its cache off; later calls do
// nothing. Fails when libvips cannot start.
Error InitImageLibrary();

// The size a W x H image takes in a w x h box: never enlarged; when it does not fit, the side that
// binds takes the box's length and the other follows in whole-number proportion (the width binds
// on ties). A box side of 0 follows the other side in proportion; a box of 0 x 0 keeps the size.
Size FitIntoBox(Size image, Size box);

// The size after scaling so that the shorter side is s, when s is given, not 0, and both sides
// are longer than s; otherwise the size itself.
Size ScaleShorterSide(Size image, std::optional<int64_t> s);

// The JPEG (quality 70) thumbnail of an image fitted into the box, resized with the Lanczos filter
// (shrinking while decoding where the format allows). No EXIF orientation is applied.
Result<std::string> MakeThumbnail(const Context& ctx, ImageSource& source, Size box, const ImageLimits& limits = {});
Result<std::string> MakeThumbnail(std::string_view source, Size box);

// Decodes an image (turned upright by its EXIF orientation), scales its shorter side to scale_to
// (ScaleShorterSide) with the Lanczos filter and encodes it as "image/png" (default compression) or
// "image/jpeg" (quality 70); another target fails with "unsupported mime type".
Result<std::string> Convert(const Context& ctx, std::string_view source, std::string_view target_mime,
                            std::optional<int64_t> scale_to, const ImageLimits& limits = {});
Result<std::string> Convert(std::string_view source, std::string_view target_mime, std::optional<int64_t> scale_to);

// The size of an encoded image, read from its header.
Result<Size> ImageSize(std::string_view source);

// How many first bytes tell an image's format.
inline constexpr size_t kFormatBytes = 32;

// Whether a conversion to target_mime of an image that begins with head can be tried, before
// the rest of it is read: "unsupported mime type" for a target other than PNG and JPEG, then
// ErrUnknownFormat for a head in none of the five formats.
Error CheckConvertible(std::string_view head, std::string_view target_mime);

// "image: unknown format" for content in none of the five formats.
const Error& ErrUnknownFormat();

// Whether err is the refusal of an image of more pixels than the limit ("image: W x H pixels is
// more than the limit of N").
bool IsTooManyPixels(const Error& err);

// "unsupported mime type": a conversion to a type other than PNG and JPEG.
const Error& ErrUnsupportedMimeType();

// Whether err refuses the content or the asked conversion itself (no known image format, a target
// type that cannot be made, more pixels or bytes than the limits, bytes libvips cannot decode, a
// video ffmpeg cannot read as its type: video.h), not a failure of the service:
// the same request fails again however often it is sent.
bool IsRefusedContent(const Error& err);

}  // namespace zc::uploader::thumbnailer
