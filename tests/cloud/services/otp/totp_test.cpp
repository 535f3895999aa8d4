// RFC 6238 codes, base32, single use, the window, the QR code and the reserved-codes sheet.
#include <regex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloud/services/otp/documents.h"
#include "cloud/services/otp/service.h"
#include "cloud/services/otp/totp.h"
#include "common/crypto/encryption.h"

namespace zc::services::otp {
namespace {

TEST(TOTPCodes, RFC6238Vectors) {
  // The SHA-1 vectors of RFC 6238 appendix B, last six of the eight digits.
  const std::string key = "12345678901234567890";
  struct Row {
    // The last row, 20000000000 seconds, does not fit in 32 bits.
    int64_t t;
    const char* code;
  } rows[] = {{59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
              {1234567890, "005924"}, {2000000000, "279037"}, {20000000000, "353130"}};
  // TOTPCodeAt takes a step number, so seconds are divided by 30 first: 59 gives step 1, while
  // 1111111109 and 1111111111 fall in neighbouring steps 37037036 and 37037037.
  for (const auto& r : rows) EXPECT_EQ(TOTPCodeAt(key, r.t / 30), r.code) << r.t;
}

TEST(TOTPCodes, Base32) {
  // Ten bytes are 80 bits, exactly 16 characters of 5 bits, so no padding is involved.
  EXPECT_EQ(Base32Encode("Hello!\xDE\xAD\xBE\xEF"), "JBSWY3DPEHPK3PXP");
  EXPECT_EQ(Base32Decode("jbswy3dpehpk3pxp").value(), "Hello!\xDE\xAD\xBE\xEF");
  EXPECT_EQ(Base32Encode("12345678901234567890"), "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
  EXPECT_EQ(Base32Encode("abcdefghijklmnopqrst").size(), 32u) << "twenty letters give 32 characters";
  // The digit 1 is not in the base32 alphabet, which uses A to Z and 2 to 7.
  EXPECT_FALSE(Base32Decode("ABC1"));
}

// One verifier serves the valid secret throughout and remembers used steps, so the order of the
// calls matters. Accepting step - 1 after step shows that it keeps more than the highest step
// used.
TEST(TOTPCodes, EachStepOnceWithinTheWindow) {
  const std::string key = "12345678901234567890";
  TOTPConfig conf(Base32Encode(key));
  const int64_t now = 1111111111;
  const int64_t step = now / 30;
  EXPECT_TRUE(conf.Validate(TOTPCodeAt(key, step), now).value());
  EXPECT_FALSE(conf.Validate(TOTPCodeAt(key, step), now).value()) << "a code works once";
  EXPECT_TRUE(conf.Validate(TOTPCodeAt(key, step - 1), now).value()) << "the step before";
  EXPECT_TRUE(conf.Validate(TOTPCodeAt(key, step + 1), now).value()) << "the step after";
  EXPECT_FALSE(conf.Validate(TOTPCodeAt(key, step - 2), now).value()) << "two steps old";
  // At now + 30 the current step is step + 1, whose code was already spent above.
  EXPECT_FALSE(conf.Validate(TOTPCodeAt(key, step + 1), now + 30).value()) << "used, even when seen as current";
  // Strings such as +12345 have six characters and would pass a lenient number parser. Calling
  // value() also requires a plain false, not an error.
  for (const char* bad : {"", "12345", "1234567", " 12345", "12345a", "+12345", "-12345"}) {
    EXPECT_FALSE(conf.Validate(bad, now).value()) << bad;
  }
  // The constructor takes a secret that cannot be decoded; the error comes out of Validate, hence
  // no value() call.
  TOTPConfig broken("not base32!");
  EXPECT_FALSE(broken.Validate("123456", now));
}

TEST(TOTPCodes, ConcurrentUsesOfOneCodeLetOneThrough) {
  const std::string key = "12345678901234567890";
  TOTPConfigStore store;
  auto code = TOTPCodeAt(key, 1000);
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      // Each thread fetches the verifier itself, so a single success needs the calls to share one
      // record of used steps. Time 30000 is step 1000, the step of the code.
      if (store.Get(7, Base32Encode(key))->Validate(code, 30000).value()) ok++;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 1);
  // A new secret for the user replaces the cached verifier.
  auto first = store.Get(7, Base32Encode(key));
  auto second = store.Get(7, Base32Encode("another secret 12345"));
  EXPECT_NE(first, second);
  EXPECT_EQ(second->Secret(), Base32Encode("another secret 12345"));
}

TEST(TOTPDocuments, URLForms) {
  auto u = Service::GenerateURL("GEZDGNBV", "", "https://cloud.example.org:8443/base", "ann+x@example.org");
  ASSERT_TRUE(u);
  EXPECT_EQ(*u, "otpauth://totp/cloud.example.org:ann+x@example.org?issuer=&secret=GEZDGNBV");
  auto v = Service::GenerateURL("S", "Zarnex Cloud", "http://10.0.0.1", "a b/c");
  ASSERT_TRUE(v);
  // The label escapes a space as %20 and a slash as %2F, while the query writes a space as a plus
  // sign.
  EXPECT_EQ(*v, "otpauth://totp/10.0.0.1:a%20b%2Fc?issuer=Zarnex+Cloud&secret=S");
  auto bad = Service::GenerateURL("S", "", "http://[::1", "a");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), ::testing::StartsWith("error while parsing rerozBasePath: "));
}

TEST(TOTPDocuments, QRCodeAsPNGDataURI) {
  auto qr = EncodeQR("otpauth://totp/cloud.example.org:ann@example.org?issuer=Zarnex&secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
  ASSERT_TRUE(qr);
  EXPECT_GE(qr->Width, 21);
  EXPECT_EQ((qr->Width - 17) % 4, 0) << "a QR symbol is 17 + 4 × version modules wide";
  // The finder pattern's corner modules are dark.
  EXPECT_TRUE(qr->Dark(0, 0));
  EXPECT_TRUE(qr->Dark(qr->Width - 1, 0));
  auto uri = qr->PNGDataURI(256);
  ASSERT_TRUE(uri);
  ASSERT_THAT(*uri, ::testing::StartsWith("data:image/png;base64,"));
  auto png = encryption::Base64Decode(uri->substr(22));
  ASSERT_TRUE(png);
  // The 8-byte signature, the chunk length and type, and the two 4-byte sizes end at byte 24, so
  // this guards the reads at 16 and 20.
  ASSERT_GT(png->size(), 24u);
  EXPECT_EQ(std::string(png->begin(), png->begin() + 8), "\x89PNG\r\n\x1a\n");
  // Width and height from the IHDR chunk: the whole modules of the quiet-zoned symbol, scaled.
  auto be32 = [&](size_t at) { return ((*png)[at] << 24) | ((*png)[at + 1] << 16) | ((*png)[at + 2] << 8) | (*png)[at + 3]; };
  EXPECT_EQ(be32(16), be32(20));
  // Eight extra modules are a margin of four on each side. With 37 modules the full width is 45,
  // so an image of 225 pixels would pass and one of 256 would not.
  EXPECT_EQ(be32(16) % (qr->Width + 8), 0);
}

TEST(TOTPDocuments, ReservedCodesSheetHasTwoCodesPerLine) {
  // The odd count leaves a last line with a single code.
  for (size_t n : {10u, 5u}) {
    std::vector<std::string> codes;
    for (size_t i = 0; i < n; ++i) codes.push_back(fmt::format("a{:04d}-b{:04d}", i, i));
    auto pdf = ReservedCodesPDF(codes);
    ASSERT_TRUE(pdf) << pdf.error().Message();
    ASSERT_THAT(*pdf, ::testing::StartsWith("%PDF-"));
    EXPECT_THAT(*pdf, ::testing::HasSubstr("/MediaBox [ 0 0 595"));
    EXPECT_THAT(*pdf, ::testing::HasSubstr("/BaseFont /Helvetica"));
    // Captures x, y and the text of each positioned string, which works only while the page
    // content is stored uncompressed.
    std::regex re(R"(([0-9.]+) ([0-9.]+) Td\s*\(([^)]*)\) Tj)");
    std::set<double> xs, ys;
    std::vector<std::string> texts;
    for (std::sregex_iterator it(pdf->begin(), pdf->end(), re), end; it != end; ++it) {
      xs.insert(std::stod((*it)[1]));
      ys.insert(std::stod((*it)[2]));
      texts.push_back((*it)[3]);
    }
    EXPECT_EQ(texts, codes) << "every code, in list order";
    EXPECT_EQ(xs.size(), 2u);
    // Rounds up: 10 codes take 5 lines and 5 codes take 3.
    EXPECT_EQ(ys.size(), (n + 1) / 2);
    // The second column starts 40 mm right of the first.
    ASSERT_EQ(xs.size(), 2u);
    double x0 = *xs.begin(), x1 = *xs.rbegin();
    // PDF units are 1/72 inch, so 40 mm is about 113.39 units.
    EXPECT_NEAR(x1 - x0, 40 * 72 / 25.4, 0.01);
    EXPECT_NEAR(x0, 11 * 72 / 25.4, 0.01);
  }
}

}  // namespace
}  // namespace zc::services::otp
