// A multipart body read as a stream, part after part, as it arrives: only a part's headers and a
// small window of its bytes are held, so a large upload is never buffered whole.
//
//   auto boundary = shared::MultipartBoundary(r.header.Get("Content-Type"));
//   shared::MultipartReader parts(r.BodyReader(), *boundary);
//   while (auto part = parts.NextPart()) { if (!*part) break; ... (*part)->Body->Read(...) ... }
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/io/io.h"

namespace zc::shared {

// The boundary of a "multipart/..." Content-Type (its parameter "boundary", quoted or not, 1 to 70
// characters); "request Content-Type isn't multipart/form-data" for another type or none.
Result<std::string> MultipartBoundary(std::string_view contentType);

// The file name a part declares in its Content-Disposition (filename="..."), reduced to its last
// element after "/" or "\"; empty when it declares none.
std::string PartFileName(std::string_view contentDisposition);

class MultipartReader {
 public:
  // The most bytes of one part's headers, and the most parts of a body.
  static constexpr size_t kMaxHeaderBytes = 16 * 1024;
  static constexpr size_t kMaxParts = 10000;

  struct Part {
    std::string FileName;     // PartFileName of its Content-Disposition
    std::string ContentType;  // as sent; empty when absent
    io::Reader* Body = nullptr;  // valid until the next NextPart
  };

  MultipartReader(io::Reader& src, std::string boundary);
  MultipartReader(const MultipartReader&) = delete;
  MultipartReader& operator=(const MultipartReader&) = delete;

  // The next part, skipping what is left of the current one; none after the closing delimiter.
  // A body cut short, a part's headers over kMaxHeaderBytes or broken, or more than kMaxParts
  // parts: an error, after which every call fails.
  Result<std::optional<Part>> NextPart();

 private:
  class PartBody;
  friend class PartBody;
  // Reads more of the source into the window; false at its end.
  Result<bool> fill();
  // The bytes of the current part before the delimiter, at most n; 0 at the part's end.
  Result<size_t> readBody(char* out, size_t n);

  io::Reader& src_;
  std::string delimiter_;  // "\r\n--" + boundary
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  bool started_ = false;   // the first delimiter was read
  bool inPart_ = false;    // a part's body is being read
  bool partDone_ = false;  // its delimiter was reached
  bool finished_ = false;
  Error failed_;
  size_t parts_ = 0;
  std::unique_ptr<io::Reader> body_;
};

}  // namespace zc::shared
