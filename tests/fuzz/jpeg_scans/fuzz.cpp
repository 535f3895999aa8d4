// The walk over a stored JPEG's markers, which reads a device's upload before any decoder does:
// the first byte picks the size of the pieces the rest comes in. The walk must count the same
// whatever the pieces, never count once it has ended, and its work must never go below zero.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/check.h"
#include "uploader/thumbnailer/jpeg_scans.h"

using zc::fuzz::Check;
using zc::uploader::thumbnailer::JpegScanWalk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  JpegScanWalk whole;
  whole.Feed(bytes);
  JpegScanWalk pieces;
  for (size_t at = 0; at < bytes.size(); at += piece) {
    const bool more = pieces.Feed(bytes.substr(at, piece));
    Check(more == !pieces.Ended(), "Feed's answer disagrees with Ended");
    if (!more) {
      const int64_t scans = pieces.ComponentScans();
      pieces.Feed(bytes.substr(at));
      Check(pieces.ComponentScans() == scans, "an ended walk counted more");
      break;
    }
  }
  Check(whole.Ended() == pieces.Ended(), "the pieces ended the walk elsewhere");
  Check(whole.ComponentScans() == pieces.ComponentScans(), "the pieces counted other scans");
  Check(whole.Progressive() == pieces.Progressive() && whole.Width() == pieces.Width() &&
            whole.Height() == pieces.Height(),
        "the pieces read another frame");
  Check(whole.Work() >= 0 && whole.ComponentScans() >= 0, "negative work");
  return 0;
}
