// What the face uploads read of outside input: a multipart body read as a stream (in reads of a
// size the input picks), the Content-Type that names its boundary, the file name each part
// declares and the person's names taken from it. The first byte picks the read size and the
// form: odd, the rest is a Content-Type line and a raw body; even, the rest describes parts that
// are written as a body and must read back as they were written.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cloud/handler/shared/multipart.h"
#include "cloud/service/face/names.h"
#include "common/strings.h"
#include "common/io/io.h"
#include "fuzz/check.h"

namespace {

using zc::fuzz::Check;

// Hands out at most n bytes a read.
class SmallReads final : public zc::io::Reader {
 public:
  SmallReads(std::string_view data, size_t n) : data_(data), n_(n) {}
  zc::Result<size_t> Read(char* buf, size_t n) override {
    const size_t take = std::min({n, n_, data_.size()});
    std::copy_n(data_.data(), take, buf);
    data_.remove_prefix(take);
    return take;
  }

 private:
  std::string_view data_;
  size_t n_;
};

void CheckNames(const std::string& fileName) {
  auto names = zc::service::face::NamesFromFileName(fileName);
  Check(names.Name.size() <= fileName.size() * 2, "a name longer than its file name allows");
  Check(!names.Department || names.Surname, "a department without a surname");
  (void)zc::service::face::checkAndGetPartMIMEType(fileName, fileName);
  (void)zc::service::face::faceListNameValidation(fileName);
}

struct Written {
  std::string fileName, type, body;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = 1 + data[0] / 2;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 1) {
    const size_t eol = rest.find('\n');
    const std::string_view header = rest.substr(0, eol);
    const std::string_view body = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    auto boundary = zc::shared::MultipartBoundary(header);
    Check(!boundary || (!boundary->empty() && boundary->size() <= 70), "a boundary out of bounds");
    SmallReads src(body, chunk);
    zc::shared::MultipartReader reader(src, boundary ? *boundary : std::string("B"));
    size_t total = 0;
    for (int parts = 0; parts < 64; ++parts) {
      auto part = reader.NextPart();
      if (!part || !*part) break;
      Check((*part)->FileName.find_first_of("/\\") == std::string::npos, "a file name with a path");
      CheckNames((*part)->FileName);
      char buf[97];
      for (;;) {
        auto n = (*part)->Body->Read(buf, sizeof buf);
        if (!n || *n == 0) break;
        total += *n;
      }
      Check(total <= body.size(), "more bytes read than the body holds");
    }
    return 0;
  }

  FuzzedDataProvider fdp(reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
  const std::string boundary = "fz" + std::to_string(fdp.ConsumeIntegral<uint32_t>());
  std::vector<Written> parts;
  std::string body = fdp.ConsumeRandomLengthString(64);  // a preamble
  if (body.find("--" + boundary) != std::string::npos) return 0;
  body = body.empty() ? "" : body + "\r\n";
  while (parts.size() < 8 && fdp.remaining_bytes() > 0) {
    Written w;
    w.fileName = fdp.ConsumeRandomLengthString(32);
    w.type = fdp.ConsumeRandomLengthString(24);
    w.body = fdp.ConsumeRandomLengthString(4096);
    for (char c : w.fileName + w.type) {
      if (c == '\r' || c == '\n' || c == '"' || c == '\\' || c == '/' || c == ';') return 0;
    }
    if (w.body.find("\r\n--" + boundary) != std::string::npos || w.body.ends_with("\r\n-") ||
        w.body.ends_with("\r") || w.body.ends_with("\r\n")) {
      return 0;
    }
    const std::string type = std::string(zc::TrimSpace(w.type));
    w.type = type;
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"" + w.fileName + "\"\r\n";
    if (!w.type.empty()) body += "Content-Type: " + w.type + "\r\n";
    body += "\r\n" + w.body + "\r\n";
    parts.push_back(std::move(w));
  }
  body += "--" + boundary + "--\r\n";
  SmallReads src(body, chunk);
  zc::shared::MultipartReader reader(src, boundary);
  for (const auto& w : parts) {
    auto part = reader.NextPart();
    Check(part && *part, "a written part is not read");
    Check((*part)->FileName == w.fileName, "the file name changed");
    Check((*part)->ContentType == w.type, "the type changed");
    std::string got;
    char buf[61];
    for (;;) {
      auto n = (*part)->Body->Read(buf, sizeof buf);
      Check(bool(n), "a written body fails to read");
      if (*n == 0) break;
      got.append(buf, *n);
    }
    Check(got == w.body, "the body changed");
    CheckNames(w.fileName);
  }
  auto end = reader.NextPart();
  Check(end && !*end, "the closing delimiter is not the end");
  return 0;
}
