/*
 * Checks how incoming requests are read for client address and bearer token, how RS256 tokens are
 * built and signed, how MAC and NTP addresses are judged, and how a response recorder behaves.
 * Most tests walk a table of inputs and expected answers; in the bearer and MAC tables a null
 * expected value means the input must be refused. The signing test takes a fresh token apart with
 * its own decoder and verifies it through OpenSSL directly, so it does not lean on the code that
 * encoded it.
 */
#include <openssl/evp.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "common/crypto/encryption.h"
#include "common/httpclient/address.h"
#include "common/httpclient/incoming.h"
#include "common/httpclient/jws.h"

namespace zc::httpclient {
namespace {

// Add keeps repeated names, which the case with two X-Real-IP values relies on: the first one
// counts.
http::Request WithHeaders(std::initializer_list<std::pair<const char*, const char*>> headers) {
  http::Request r;
  for (auto [k, v] : headers) r.header.Add(k, v);
  return r;
}

TEST(Incoming, ClientIP) {
  struct Case {
    http::Request req;
    const char* want;
  } cases[] = {
      {WithHeaders({{"X-Forwarded-For", "10.0.0.1, 10.0.0.2"}}), "10.0.0.1"},
      {WithHeaders({{"X-Real-IP", " 192.168.1.9 "}, {"X-Forwarded-For", "10.0.0.1"}}), "192.168.1.9"},
      {WithHeaders({{"X-Real-IP", "  "}, {"X-Forwarded-For", " 10.0.0.3 "}}), "10.0.0.3"},
      {WithHeaders({{"X-Real-IP", "1.1.1.1"}, {"X-Real-IP", "2.2.2.2"}}), "1.1.1.1"},
      {WithHeaders({}), "127.0.0.1"},
  };
  for (auto& c : cases) {
    c.req.remote_addr = "127.0.0.1:5555";  // the proxy in front
    EXPECT_EQ(GetClientIPFromRequest(c.req), c.want);
    EXPECT_EQ(GetClientIPByRequest(c.req), c.want);
  }
}

TEST(Incoming, ClientIPIgnoresForwardingHeadersFromUntrustedPeers) {
  // A client that reaches the service directly cannot name its own address.
  auto r = WithHeaders({{"X-Real-IP", "10.0.0.7"}, {"X-Forwarded-For", "10.0.0.8"}});
  // The peer is not loopback here, so both headers lose to the connection's own address.
  r.remote_addr = "203.0.113.5:40000";
  EXPECT_EQ(GetClientIPFromRequest(r), "203.0.113.5");
}

// The scheme is matched exactly, case and space included: "Bearer " yields an empty token and no
// error, while "Bearer" and "bearer abc" are invalid. An empty header gives the same error as an
// absent one.
TEST(Incoming, BearerToken) {
  struct Case {
    const char* header;  // null: absent
    const char* token;   // null: error
    const Error* err;
  } cases[] = {
      {"Bearer abc.def.ghi", "abc.def.ghi", nullptr},
      {"Bearer ", "", nullptr},
      {"Bearer", nullptr, &ErrInvalidAuthHeader()},
      {"bearer abc", nullptr, &ErrInvalidAuthHeader()},
      {"Basic dXNlcjpwdw==", nullptr, &ErrInvalidAuthHeader()},
      {"", nullptr, &ErrEmptyAuthHeader()},
      {nullptr, nullptr, &ErrEmptyAuthHeader()},
  };
  for (const auto& c : cases) {
    http::Request r;
    if (c.header) r.header.Set("Authorization", c.header);
    auto got = GetJWTFromRequest(r);
    if (c.token) {
      ASSERT_TRUE(got) << c.header;
      EXPECT_EQ(*got, c.token);
    } else {
      // The absent case has a null header, which must not be streamed as a C string, so a text
      // takes its place.
      ASSERT_FALSE(got) << (c.header ? c.header : "(absent)");
      EXPECT_EQ(got.error(), *c.err);
    }
  }
  EXPECT_EQ(ErrEmptyAuthHeader().Message(), "empty auth header");
  EXPECT_EQ(ErrInvalidAuthHeader().Message(), "invalid auth header");
}

// Maps the URL alphabet back to the standard one and restores the padding, because EVP_DecodeBlock
// takes whole groups of four characters. The input must not be empty, as the last two characters
// are looked at below.
std::string FromBase64URL(std::string s) {
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4) s += '=';
  std::string out(s.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  // EVP_DecodeBlock counts padding as decoded zero bytes, so these are taken off: "Zg==" returns
  // 3, two '=' are subtracted and one byte is left.
  out.resize(n - std::count(s.end() - 2, s.end(), '='));
  return out;
}

TEST(Tokens, JWSTokenIsSignedRS256WithTheVMSClaims) {
  auto pems = encryption::CreateRSAKeys();
  ASSERT_TRUE(pems);
  auto priv = encryption::ParsePrivateKey(pems->private_pem);
  auto pub = encryption::ParsePublicKey(pems->public_pem);
  ASSERT_TRUE(priv && pub);
  auto before = std::chrono::system_clock::now();
  auto token = CreateJWSToken(*priv, std::chrono::hours(1), "alice@example.com");
  ASSERT_TRUE(token) << token.error().Message();

  auto dot1 = token->find('.');
  auto dot2 = token->rfind('.');
  // With one dot or none both searches give the same position, so a difference proves at least two
  // dots.
  ASSERT_NE(dot1, dot2);
  EXPECT_EQ(FromBase64URL(token->substr(0, dot1)), R"({"alg":"RS256","typ":"JWT"})");
  std::string claims = FromBase64URL(token->substr(dot1 + 1, dot2 - dot1 - 1));
  auto v = boost::json::parse(claims).as_object();
  EXPECT_EQ(v.at("iss").as_string(), "thirdparty/Reroz");
  EXPECT_EQ(v.at("Type").as_string(), "vmssec");
  EXPECT_EQ(v.at("Version").as_string(), "v1");
  EXPECT_EQ(v.at("lgn").as_string(), "alice@example.com");
  int64_t iat = v.at("iat").as_int64();
  EXPECT_EQ(v.at("exp").as_int64() - iat, 3600);
  // iat holds whole seconds and may lie up to a second before the clock reading, hence the
  // tolerance.
  EXPECT_NEAR(static_cast<double>(iat), std::chrono::duration<double>(before.time_since_epoch()).count(), 2);
  EXPECT_FALSE(v.contains("sub") || v.contains("aud") || v.contains("nbf") || v.contains("jti"));
  // Lookups by key do not notice order, so the text itself is compared to fix the order of the
  // claims.
  EXPECT_TRUE(claims.starts_with(R"({"iss":"thirdparty/Reroz","exp":)")) << claims;
  EXPECT_TRUE(claims.ends_with(R"(,"Type":"vmssec","Version":"v1","lgn":"alice@example.com"})")) << claims;

  // The signature verifies with the public key over "<header>.<claims>".
  std::string signing = token->substr(0, dot2);
  std::string sig = FromBase64URL(token->substr(dot2 + 1));
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pub->get()), 1);
  EXPECT_EQ(EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(signing.data()), signing.size()),
            1);
  // A changed claim no longer verifies.
  signing.back() ^= 1;
  // The context is set up again because the one-shot verification above has finished it. The
  // signed text ends with the claims, so the flipped bit touches neither header nor signature.
  ASSERT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pub->get()), 1);
  // A failed verification may return 0 or a negative value, so anything but 1 passes.
  EXPECT_NE(EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(signing.data()), signing.size()),
            1);
  EVP_MD_CTX_free(md);
}

TEST(Tokens, AnyClaimsAndBadKeys) {
  auto pems = encryption::CreateRSAKeys();
  ASSERT_TRUE(pems);
  auto priv = encryption::ParsePrivateKey(pems->private_pem);
  ASSERT_TRUE(priv);
  auto token = CreateRS256JWTToken(*priv, R"({"perm":["a","b"]})");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->substr(0, token->find('.')), "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9");
  // A default-made key holds nothing to sign with; this must come back as an error value.
  auto bad = CreateRS256JWTToken(encryption::RSAKey{}, "{}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "key is invalid");
  // Filled by position with distinct values, so a swapped pair would show: exp is 3, nbf 2, iat 1.
  ZarnexNextClaims all{"i", "s", "a", 3, 2, 1, "j", "T", "V", "L"};
  EXPECT_EQ(ClaimsJSON(all),
            R"({"iss":"i","sub":"s","aud":"a","exp":3,"nbf":2,"iat":1,"jti":"j","Type":"T","Version":"V","lgn":"L"})");
}

// No padding is written: one byte gives two characters, two bytes give three. The last case covers
// both URL characters: fb ff splits into the six-bit values 62, 63 and 60, written '-', '_' and
// '8'.
TEST(Tokens, Base64URL) {
  EXPECT_EQ(Base64URL(""), "");
  EXPECT_EQ(Base64URL("f"), "Zg");
  EXPECT_EQ(Base64URL("fo"), "Zm8");
  EXPECT_EQ(Base64URL("foo"), "Zm9v");
  EXPECT_EQ(Base64URL("\xfb\xff"), "-_8");
}

TEST(Addresses, MAC) {
  struct Case {
    const char* in;
    const char* want;  // null: ErrInvalidMACAddress
  } cases[] = {
      {"aa:bb:cc:dd:ee:0f", "AABBCCDDEE0F"},
      {"AA-BB-CC-DD-EE-FF", "AABBCCDDEEFF"},
      {"aabbccddeeff", "AABBCCDDEEFF"},
      {"aa-bb-cc-dd-ee-f", nullptr},
      {"aa:bb:cc:dd:ee:gg", nullptr},
      {"aa:bb:cc:dd:ee:ff:00", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto got = TruncateMACAddress(c.in);
    if (c.want) {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error(), ErrInvalidMACAddress());
    }
  }
  EXPECT_EQ(ErrInvalidMACAddress().Message(), "invalid MAC address");
}

// A port may be left out, or even be empty after the colon, but otherwise must be plain digits
// from 1 to 65535. IPv6 stands bare without a port and in brackets with one. A host label may not
// be empty, nor begin or end with a dash.
TEST(Addresses, NTP) {
  struct Case {
    const char* in;
    bool want;
  } cases[] = {
      {"pool.ntp.org", true},
      {"192.168.1.1:123", true},
      {"[::1]:123", true},
      {"::1", true},
      {"time-a.example", true},
      {"ntp1", true},
      {"host:", true},
      {":123", false},
      {"host:0", false},
      {"host:70000", false},
      {"host:65535", true},
      {"-bad.example", false},
      {"bad-.example", false},
      {"trailing.dot.", false},
      {"a..b", false},
      {"[::1]", false},
      {"host:12x", false},
      {"under_score.example", false},
      {"", false},
      {"1.2.3.4:+5", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidNTPAddress(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zc::httpclient

#include "common/httpclient/recorder.h"

namespace zc::httpclient {
namespace {

TEST(Recorder, RecordsTheAnswerAndRefusesHijack) {
  CloseNotifyingRecorder rec;
  EXPECT_EQ(rec.Code(), 200);  // until set
  EXPECT_FALSE(rec.CloseNotify().Done());
  http::ResponseWriter& w = rec;
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(201);
  (void)w.Write("{}");
  ASSERT_NE(http::AsFlusher(w), nullptr);
  http::AsFlusher(w)->Flush();
  EXPECT_EQ(rec.Code(), 201);
  EXPECT_EQ(rec.ResultHeader().Get("Content-Type"), "application/json");
  EXPECT_EQ(rec.Body(), "{}");
  EXPECT_TRUE(rec.Flushed());
  // The recorder does hand out a hijacker; the refusal comes from Hijack itself, as an error.
  auto h = http::AsHijacker(w)->Hijack();
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Message(), "hijack method is not supported");

  auto [ctx, cancel] = WithCancel(Context());
  // A recorder given a context reports the close once that context is cancelled.
  CloseNotifyingRecorder watched(ctx);
  cancel();
  EXPECT_TRUE(watched.CloseNotify().Done());
}

}  // namespace
}  // namespace zc::httpclient
