#include "cloud/handler/shared/multipart.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "common/http/mediatype.h"
#include "common/strings.h"

namespace zc::shared {

namespace {

constexpr size_t kReadChunk = 64 * 1024;

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

Result<std::string> MultipartBoundary(std::string_view contentType) {
  const std::string type = http::MediaType(contentType);
  if (type != "multipart/form-data" && type != "multipart/mixed") {
    return Fail(NewError("request Content-Type isn't multipart/form-data"));
  }
  for (auto& [name, value] : http::HeaderParams(contentType)) {
    if (name != "boundary") continue;
    if (value.empty() || value.size() > 70) return Fail(NewError("invalid multipart boundary"));
    return value;
  }
  return Fail(NewError("no multipart boundary param in Content-Type"));
}

std::string PartFileName(std::string_view contentDisposition) {
  for (auto& [name, value] : http::HeaderParams(contentDisposition)) {
    if (name != "filename") continue;
    const size_t slash = value.find_last_of("/\\");
    return slash == std::string::npos ? value : value.substr(slash + 1);
  }
  return "";
}

class MultipartReader::PartBody final : public io::Reader {
 public:
  explicit PartBody(MultipartReader* r) : r_(r) {}
  Result<size_t> Read(char* buf, size_t n) override { return r_->readBody(buf, n); }

 private:
  MultipartReader* r_;
};

// The window starts with a line break, so that a body that opens with its first delimiter finds
// it like any later one.
MultipartReader::MultipartReader(io::Reader& src, std::string boundary)
    : src_(src), delimiter_("\r\n--" + std::move(boundary)), buf_("\r\n") {}

Result<bool> MultipartReader::fill() {
  if (eof_) return false;
  if (pos_ > 0 && pos_ * 2 >= buf_.size()) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  const size_t old = buf_.size();
  buf_.resize(old + kReadChunk);
  auto n = src_.Read(buf_.data() + old, kReadChunk);
  if (!n) {
    buf_.resize(old);
    return Fail(n.error());
  }
  buf_.resize(old + *n);
  if (*n == 0) eof_ = true;
  return *n > 0;
}

Result<size_t> MultipartReader::readBody(char* out, size_t n) {
  if (failed_) return Fail(failed_);
  if (!inPart_ || partDone_ || n == 0) return size_t{0};
  for (;;) {
    const std::string_view window(buf_.data() + pos_, buf_.size() - pos_);
    const size_t at = window.find(delimiter_);
    size_t avail = 0;
    if (at != std::string_view::npos) {
      if (at == 0) {
        partDone_ = true;
        return size_t{0};
      }
      avail = at;
    } else if (window.size() >= delimiter_.size()) {
      // A delimiter may begin in the last bytes: keep them until more arrives.
      avail = window.size() - (delimiter_.size() - 1);
    }
    if (avail > 0) {
      const size_t take = std::min(n, avail);
      std::copy_n(window.data(), take, out);
      pos_ += take;
      return take;
    }
    auto more = fill();
    if (!more) {
      failed_ = more.error();
      return Fail(failed_);
    }
    if (!*more) {
      failed_ = NewError("multipart: NextPart: EOF");
      return Fail(failed_);
    }
  }
}

Result<std::optional<MultipartReader::Part>> MultipartReader::NextPart() {
  using Out = std::optional<Part>;
  if (failed_) return Fail(failed_);
  if (finished_) return Out();
  auto fail = [&](Error err) -> Result<Out> {
    failed_ = std::move(err);
    return Fail(failed_);
  };
  // What is left of the current part, then its delimiter.
  if (inPart_) {
    char scratch[16 * 1024];
    for (;;) {
      auto n = readBody(scratch, sizeof scratch);
      if (!n) return Fail(n.error());
      if (*n == 0) break;
    }
    pos_ += delimiter_.size();
    inPart_ = false;
  } else if (!started_) {
    // The preamble: anything before the first delimiter.
    for (;;) {
      const std::string_view window(buf_.data() + pos_, buf_.size() - pos_);
      const size_t at = window.find(delimiter_);
      if (at != std::string_view::npos) {
        pos_ += at + delimiter_.size();
        break;
      }
      if (window.size() >= delimiter_.size()) pos_ += window.size() - (delimiter_.size() - 1);
      auto more = fill();
      if (!more) return fail(more.error());
      if (!*more) return fail(NewError("multipart: NextPart: EOF"));
    }
    started_ = true;
  }
  // After a delimiter: "--" ends the body; else optional blanks and a line break.
  auto need = [&](size_t n) -> Result<bool> {
    while (buf_.size() - pos_ < n) {
      auto more = fill();
      if (!more) return Fail(more.error());
      if (!*more) return false;
    }
    return true;
  };
  auto two = need(2);
  if (!two) return fail(two.error());
  if (!*two) return fail(NewError("multipart: NextPart: EOF"));
  if (buf_.compare(pos_, 2, "--") == 0) {
    finished_ = true;
    return Out();
  }
  for (;;) {
    auto one = need(1);
    if (!one) return fail(one.error());
    if (!*one) return fail(NewError("multipart: NextPart: EOF"));
    if (buf_[pos_] != ' ' && buf_[pos_] != '\t') break;
    ++pos_;
  }
  auto crlf = need(2);
  if (!crlf) return fail(crlf.error());
  if (!*crlf || buf_.compare(pos_, 2, "\r\n") != 0) return fail(NewError("multipart: expecting a new Part"));
  pos_ += 2;
  if (++parts_ > kMaxParts) return fail(NewError(fmt::format("multipart: more than {} parts", kMaxParts)));

  // The part's headers, up to the empty line.
  Part part;
  size_t headerBytes = 0;
  for (;;) {
    size_t end = std::string_view(buf_.data() + pos_, buf_.size() - pos_).find("\r\n");
    while (end == std::string_view::npos) {
      if (headerBytes + buf_.size() - pos_ > kMaxHeaderBytes) return fail(NewError("multipart: message too large"));
      auto more = fill();
      if (!more) return fail(more.error());
      if (!*more) return fail(NewError("multipart: NextPart: EOF"));
      end = std::string_view(buf_.data() + pos_, buf_.size() - pos_).find("\r\n");
    }
    headerBytes += end + 2;
    if (headerBytes > kMaxHeaderBytes) return fail(NewError("multipart: message too large"));
    const std::string_view line(buf_.data() + pos_, end);
    pos_ += end + 2;
    if (line.empty()) break;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return fail(NewError("malformed MIME header line"));
    const std::string name = LowerASCII(TrimSpace(line.substr(0, colon)));
    const std::string_view value = TrimSpace(line.substr(colon + 1));
    if (name == "content-disposition") part.FileName = PartFileName(value);
    if (name == "content-type") part.ContentType = std::string(value);
  }
  inPart_ = true;
  partDone_ = false;
  body_ = std::make_unique<PartBody>(this);
  part.Body = body_.get();
  return Out(std::move(part));
}

}  // namespace zc::shared
