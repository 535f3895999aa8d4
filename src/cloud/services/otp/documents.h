// What the second-factor set-up hands to people: the QR code of the authenticator URL and the
// sheet of reserved codes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace zc::services::otp {

// A QR symbol: width × width modules, row by row, true for dark.
struct QrCode {
  int Width = 0;
  std::vector<bool> Modules;

  bool Dark(int x, int y) const { return Modules[static_cast<size_t>(y) * Width + x]; }
  // A square grey-scale PNG of about sizePx pixels, with the standard quiet zone of four modules.
  Result<std::string> PNG(int sizePx = 256) const;
  // "data:image/png;base64," and the PNG in standard Base64.
  Result<std::string> PNGDataURI(int sizePx = 256) const;
};

// Encodes text (8-bit mode) with error-correction level Q.
Result<QrCode> EncodeQR(std::string_view text);

// A4 portrait, Helvetica (the metric twin of Arial) 14 pt, two codes per line in cells 10 mm
// high starting at the default 10 mm margins, the second code 40 mm right of the margin.
Result<std::string> ReservedCodesPDF(const std::vector<std::string>& codes);

}  // namespace zc::services::otp
