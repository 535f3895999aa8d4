// The HTTP server's check of a request head for folded lines, fed as a connection's reads feed
// it: the input's last bytes choose how the rest (a head and what follows it) is cut into reads
// and how much of the buffer the parser takes after each look.
//
// What must hold besides "no crash, no sanitizer report": however the bytes are cut and taken,
// the check finds a folded line, and the head's end, exactly when it does on the whole input at
// once, and it judges no byte after the head's end.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "../check.h"
#include "common/http/head_fold.h"

namespace {

struct Verdict {
  bool folded = false;
  bool ended = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const size_t reads = in.ConsumeIntegralInRange<size_t>(1, 8);
  std::vector<std::pair<size_t, uint8_t>> cuts;  // each read's length, and the share of the buffer taken after it
  for (size_t i = 0; i + 1 < reads; ++i) {
    cuts.emplace_back(in.ConsumeIntegralInRange<size_t>(0, 96), in.ConsumeIntegral<uint8_t>());
  }
  const std::string text = in.ConsumeRemainingBytesAsString();

  Verdict whole;
  {
    zc::http::frame::HeadFoldScan scan;
    whole.folded = scan.Folded(text);
    whole.ended = scan.HeadEnded();
    zc::fuzz::Check(whole.folded || !scan.Folded(text), "a second look at the same bytes finds nothing new");
  }

  // In reads: the buffer holds what the parser has not taken yet.
  zc::http::frame::HeadFoldScan scan;
  std::string buf;
  size_t at = 0;
  Verdict pieces;
  for (size_t i = 0; i <= cuts.size() && !pieces.folded; ++i) {
    const size_t n = i < cuts.size() ? std::min(cuts[i].first, text.size() - at) : text.size() - at;
    buf.append(text, at, n);
    at += n;
    pieces.folded = scan.Folded(buf);
    if (pieces.folded || i == cuts.size()) break;
    const size_t taken = buf.size() * cuts[i].second / 255;
    buf.erase(0, taken);
    scan.Consumed(taken);
  }
  pieces.ended = scan.HeadEnded();
  zc::fuzz::Check(pieces.folded == whole.folded, "a folded line is found whatever the reads' boundaries");
  zc::fuzz::Check(pieces.folded || pieces.ended == whole.ended,
                  "the head's end is found whatever the reads' boundaries");

  // Nothing after the head's end counts: a head that ended without a fold keeps its verdict
  // whatever follows it.
  if (whole.ended && !whole.folded) {
    zc::http::frame::HeadFoldScan more;
    zc::fuzz::Check(!more.Folded(text + "\n \n\t"), "bytes after the head's end are never judged");
  }
  return 0;
}
