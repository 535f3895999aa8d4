// The streaming multipart reader of the photo uploads: parts read back whole whatever the size of
// the source's reads, and a body that breaks its form fails without reading past what it holds.
#include "cloud/handler/shared/multipart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/io/io.h"

namespace zc::shared {
namespace {

// Hands out at most n bytes a read.
class TrickleReader final : public io::Reader {
 public:
  // The cap must be at least 1: with 0 each read would return nothing, which the caller takes for
  // the end of the data.
  TrickleReader(std::string data, size_t n) : data_(std::move(data)), n_(n) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // The smallest of the caller's room, the cap and what is left. As at_ never passes the size,
    // the subtraction cannot wrap, and once the data is used up the result is 0, the end.
    const size_t take = std::min({n, n_, data_.size() - at_});
    std::copy_n(data_.data() + at_, take, buf);
    at_ += take;
    return take;
  }

 private:
  std::string data_;
  size_t at_ = 0;
  size_t n_;
};

// Owns copies of the part's texts, so they stay valid after the reader moves on to the next part.
struct ReadPart {
  std::string file, type, body;
};

Result<std::vector<ReadPart>> ReadAllParts(const std::string& body, const std::string& boundary, size_t chunk) {
  TrickleReader src(body, chunk);
  MultipartReader reader(src, boundary);
  std::vector<ReadPart> out;
  for (;;) {
    // Three outcomes: an error, a null part after the closing delimiter, or a part whose body has
    // to be read before the next call, which would skip it.
    auto part = reader.NextPart();
    if (!part) return Fail(part.error());
    if (!*part) return out;
    auto data = io::ReadAll(*(*part)->Body);
    if (!data) return Fail(data.error());
    out.push_back({(*part)->FileName, (*part)->ContentType, *data});
  }
}

TEST(MultipartReader, PartsReadBackWholeWhateverTheReadSize) {
  // The first body holds CR LF "--Xy" and then a blank: a delimiter's beginning that must be given
  // back as data. The second delimiter has trailing blanks and a header name in lower case, and
  // the third part has neither headers nor content.
  const std::string body =
      "preamble to skip\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"files\"; filename=\"C:\\\\photos\\\\ivan_petrov.png\"\r\n"
      "Content-Type: image/png\r\n\r\n\x89PNG\r\n--Xy almost a delimiter\r\n"
      "--XyZ  \r\ncontent-disposition: form-data; name=\"note\"\r\n\r\nplain text\r\n"
      "--XyZ\r\n\r\n\r\n"
      "--XyZ--\r\nepilogue";
  // With 1 each delimiter is split across reads; 100000 exceeds the whole body, which then arrives
  // in one read.
  for (size_t chunk : {1, 2, 3, 7, 64, 100000}) {
    auto parts = ReadAllParts(body, "XyZ", chunk);
    ASSERT_TRUE(parts) << chunk << ": " << parts.error().Message();
    ASSERT_EQ(parts->size(), 3u) << chunk;
    // The quoted name is unescaped first, then only what follows the last backslash is kept.
    EXPECT_EQ((*parts)[0].file, "ivan_petrov.png");
    EXPECT_EQ((*parts)[0].type, "image/png");
    // The line break before a delimiter belongs to the delimiter, so the body does not end with
    // one.
    EXPECT_EQ((*parts)[0].body, "\x89PNG\r\n--Xy almost a delimiter");
    EXPECT_EQ((*parts)[1].file, "");
    EXPECT_EQ((*parts)[1].type, "");
    EXPECT_EQ((*parts)[1].body, "plain text");
    EXPECT_EQ((*parts)[2].body, "");
  }
  // A part left unread is skipped by the next call.
  TrickleReader src(body, 5);
  MultipartReader reader(src, "XyZ");
  // The first part's body is deliberately not read here.
  ASSERT_TRUE(reader.NextPart());
  auto second = reader.NextPart();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(io::ReadAll(*(*second)->Body).value_or(""), "plain text");
}

TEST(MultipartReader, BrokenBodiesFail) {
  // A complete delimiter and header block, so the case that uses it fails in the body and not
  // earlier.
  const std::string head = "--B\r\nContent-Type: image/png\r\n\r\n";
  struct Case {
    const char* what;
    std::string body;
    std::string error;
  } cases[] = {
      {"cut short in a part", head + "abc", "multipart: NextPart: EOF"},
      {"no delimiter at all", "just bytes", "multipart: NextPart: EOF"},
      {"a header line without a colon", "--B\r\nbroken\r\n\r\nx\r\n--B--", "malformed MIME header line"},
      {"headers beyond the bound", "--B\r\nX-Long: " + std::string(MultipartReader::kMaxHeaderBytes, 'a') + "\r\n\r\n",
       "multipart: message too large"},
      {"a delimiter followed by garbage", "--Bgarbage\r\n\r\n", "multipart: expecting a new Part"},
  };
  for (const auto& c : cases) {
    // Reads of three bytes make the errors show up across read boundaries as well.
    auto parts = ReadAllParts(c.body, "B", 3);
    ASSERT_FALSE(parts) << c.what;
    EXPECT_EQ(parts.error().Message(), c.error) << c.what;
  }
  // Past the bound of parts.
  std::string many;
  // The "<=" makes one part more than the bound, 10001 in all. Each is a delimiter line, the blank
  // line ending its empty headers, and the line break before the next delimiter.
  for (size_t i = 0; i <= MultipartReader::kMaxParts; ++i) many += "--B\r\n\r\n\r\n";
  auto parts = ReadAllParts(many + "--B--", "B", 4096);
  ASSERT_FALSE(parts);
  EXPECT_EQ(parts.error().Message(), "multipart: more than 10000 parts");
}

TEST(MultipartReader, BoundaryAndFileNameOfHeaders) {
  EXPECT_EQ(MultipartBoundary("multipart/form-data; boundary=abc").value_or(""), "abc");
  // The media type is matched in any letter case, and inside quotes a blank and a semicolon belong
  // to the boundary.
  EXPECT_EQ(MultipartBoundary("Multipart/Form-Data; charset=x; boundary=\"a b;c\"").value_or(""), "a b;c");
  // Other multipart types such as mixed are accepted too, although the error text speaks of
  // form-data only.
  EXPECT_EQ(MultipartBoundary("multipart/mixed;boundary=z").value_or(""), "z");
  for (const char* bad : {"", "application/json", "multipart/form-data", "multipart/form-data; boundary=",
                          "text/plain; boundary=abc"}) {
    EXPECT_FALSE(MultipartBoundary(bad)) << bad;
  }
  EXPECT_EQ(MultipartBoundary("image/png").error().Message(), "request Content-Type isn't multipart/form-data");
  // One character over the 70 that RFC 2046 allows.
  EXPECT_FALSE(MultipartBoundary("multipart/form-data; boundary=" + std::string(71, 'x')));
  // Directories are cut off, so a name sent by a client cannot point outside the folder it is used
  // in.
  EXPECT_EQ(PartFileName("form-data; name=\"f\"; filename=\"../../etc/passwd\""), "passwd");
  EXPECT_EQ(PartFileName("form-data; filename=a.png"), "a.png");
  // In the header itself the inner quotes are written as backslash and quote; they must not end
  // the value.
  EXPECT_EQ(PartFileName("form-data; filename=\"say \\\"hi\\\".png\""), "say \"hi\".png");
  EXPECT_EQ(PartFileName("form-data; name=\"f\""), "");
}

}  // namespace
}  // namespace zc::shared
