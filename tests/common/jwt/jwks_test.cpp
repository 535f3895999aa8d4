// Asymmetric tokens against key sets: the algorithm a token names must be allowed and fit the
// key; RS256 and ES256 signatures verify and tampering does not.
#include <gtest/gtest.h>

#include "common/jwt/jwks.h"
#include "common/jwt/jwt.h"

namespace zc::jwt {
namespace {

KeySet SetOf(const PKey& key, const std::string& kid, const std::string& alg) {
  auto set = KeySet::Parse(R"({"keys":[{"kty":"oct","k":"AA"},)" + PublicJWK(key, kid, alg).value() + "]}");
  EXPECT_TRUE(set) << set.error().Message();
  return *set;
}

TEST(JWKS, SignaturesOfBothKindsVerify) {
  for (auto [alg, key] : {std::pair{std::string("RS256"), GenerateRSAKey().value()},
                          std::pair{std::string("ES256"), GenerateP256Key().value()}}) {
    SCOPED_TRACE(alg);
    KeySet set = SetOf(key, "k1", alg);
    ASSERT_EQ(set.Keys().size(), 1u) << "the symmetric key is skipped";
    auto token = SignJWS(R"({"alg":")" + alg + R"(","kid":"k1"})", R"({"sub":"x"})", key, alg).value();
    auto v = VerifyJWS(token, set, {alg});
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(v->PayloadJSON, R"({"sub":"x"})");
    std::string tampered = token;
    tampered[tampered.find('.') + 2] ^= 1;
    EXPECT_FALSE(VerifyJWS(tampered, set, {alg}));
    auto otherKid = SignJWS(R"({"alg":")" + alg + R"(","kid":"k2"})", "{}", key, alg).value();
    EXPECT_EQ(VerifyJWS(otherKid, set, {alg}).error().Message(), "no key of the key set fits the token");
  }
}

TEST(JWKS, TokenCannotChooseItsCheck) {
  auto key = GenerateRSAKey().value();
  KeySet set = SetOf(key, "k1", "RS256");
  // HMAC with the public key as secret, "none", and an algorithm the caller does not allow.
  std::string hs = SignHS256(R"({"sub":"x"})", PublicJWK(key, "k1", "RS256").value());
  EXPECT_EQ(VerifyJWS(hs, set, {"RS256"}).error().Message(),
            "unexpected signature algorithm \"HS256\"; expected [RS256]");
  std::string none = Base64URLEncode(R"({"alg":"none"})") + "." + Base64URLEncode("{}") + ".";
  EXPECT_FALSE(VerifyJWS(none, set, {"RS256"}));
  auto es = SignJWS(R"({"alg":"ES256","kid":"k1"})", "{}", GenerateP256Key().value(), "ES256").value();
  EXPECT_FALSE(VerifyJWS(es, set, {"RS256"}));
  EXPECT_EQ(VerifyJWS(es, set, {"RS256", "ES256"}).error().Message(), "no key of the key set fits the token");
  EXPECT_EQ(VerifyJWS("a.b", set, {"RS256"}).error().Message(),
            "malformed jwt: token contains an invalid number of segments");
}

TEST(JWKS, AccessTokenHash) {
  // The example of OpenID Connect Core's test vectors: at_hash of "jHkWEdUXMU1BwAsC4vtUsZwnNvTIxEl0z9K3vx5KF0Y".
  EXPECT_EQ(AccessTokenHash("jHkWEdUXMU1BwAsC4vtUsZwnNvTIxEl0z9K3vx5KF0Y"), "77QmUPtjPfzWtF2AnpK9RQ");
}

}  // namespace
}  // namespace zc::jwt
