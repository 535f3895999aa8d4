// HS256 tokens: the signature is HMAC-SHA-256 of the header and payload under the secret, as
// OpenSSL's own HMAC computes it, for secrets of every length and with many secrets in turn.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <vector>

#include "common/jwt/jwt.h"

namespace zc::jwt {
namespace {

std::string LibraryMAC(const std::string& secret, std::string_view data) {
  unsigned char out[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return Base64URLEncode(std::string_view(reinterpret_cast<const char*>(out), len));
}

TEST(HS256, SignatureIsTheHMACOfHeaderAndPayload) {
  // Shorter than a digest block, one block exactly, one byte over (hashed first), far over; and
  // more secrets than a thread keeps keyed, used in turn twice over.
  std::vector<std::string> secrets{"k", std::string(32, 's'), std::string(64, 'b'), std::string(65, 'c'),
                                   std::string(300, 'd')};
  for (int i = 0; i < 10; ++i) secrets.push_back("secret-number-" + std::to_string(i));
  const std::vector<std::string> payloads{R"({})", R"({"sub":"x","exp":1})", std::string(200, 'p')};
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& secret : secrets) {
      for (const auto& payload : payloads) {
        SCOPED_TRACE(secret.size());
        const std::string token = SignHS256(payload, secret);
        const size_t dot = token.rfind('.');
        EXPECT_EQ(token.substr(dot + 1), LibraryMAC(secret, std::string_view(token).substr(0, dot)));
        auto read = VerifyHS256(token, secret);
        ASSERT_TRUE(read) << read.error().Message();
        EXPECT_EQ(*read, payload);
      }
    }
  }
  // A secret of the same length but other bytes does not verify the token.
  const std::string token = SignHS256(R"({"sub":"x"})", std::string(32, 's'));
  EXPECT_FALSE(VerifyHS256(token, std::string(31, 's') + "t"));
  EXPECT_FALSE(VerifyHS256(token, std::string(32, 's') + "s"));
}

}  // namespace
}  // namespace zc::jwt
