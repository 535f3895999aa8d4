// Image work of the thumbnailer, on libvips: thumbnails fitted into a box and conversions before
// storing. Sources are decoded by their content in one of JPEG, PNG, GIF, BMP and TIFF; libvips'
// other loaders are blocked in this process. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace zc::uploader::thumbnailer {

struct Size {
  int64_t width = 0;
  int64_t height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// Starts libvips once per process and restricts its loaders; later calls do nothing. Fails when
// libvips cannot start.
Error InitImageLibrary();

// The size a W x H image takes in a w x h box: never enlarged; when it does not fit, the side that
// binds takes the box's length and the other follows in whole-number proportion (the width binds
// on ties). A box side of 0 follows the other side in proportion; a box of 0 x 0 keeps the size.
Size FitIntoBox(Size image, Size box);

// The size after scaling so that the shorter side is s, when s is given, not 0, and both sides
// are longer than s; otherwise the size itself.
Size ScaleShorterSide(Size image, std::optional<int64_t> s);

// The JPEG (quality 70) thumbnail of an image fitted into the box, resized with the Lanczos filter.
// No EXIF orientation is applied.
Result<std::string> MakeThumbnail(std::string_view source, Size box);

// Decodes an image (turned upright by its EXIF orientation), scales its shorter side to scale_to
// (ScaleShorterSide) with the Lanczos filter and encodes it as "image/png" (default compression) or
// "image/jpeg" (quality 70); another target fails with "unsupported mime type".
Result<std::string> Convert(std::string_view source, std::string_view target_mime, std::optional<int64_t> scale_to);

// The size of an encoded image, read from its header.
Result<Size> ImageSize(std::string_view source);

// "image: unknown format" for content in none of the five formats.
const Error& ErrUnknownFormat();

}  // namespace zc::uploader::thumbnailer
