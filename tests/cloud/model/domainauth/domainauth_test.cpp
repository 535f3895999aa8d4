#include <gtest/gtest.h>

#include <openssl/hmac.h>

#include "cloud/errors/apperror.h"
#include "cloud/model/domainauth/domainauth.h"
#include "cloud/model/zccontext/fakes.h"
#include "common/http/target.h"

namespace zc::model {
namespace {

using testing::FakeServices;

// The signature as a site computes it, written here independently of the code under test.
std::string SiteSign(const EVP_MD* md, const std::string& secret, const std::string& payload) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(payload.data()),
       payload.size(), mac, &len);
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  for (unsigned int i = 0; i < len; i += 3) {
    uint32_t n = static_cast<uint32_t>(mac[i]) << 16;
    if (i + 1 < len) n |= static_cast<uint32_t>(mac[i + 1]) << 8;
    if (i + 2 < len) n |= mac[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < len ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < len ? kAlphabet[n & 63] : '=';
  }
  return out;
}

struct Fixture {
  Fixture() {
    auto d = std::make_shared<Domain>();
    d->ID = 17;
    d->Name = "Site";
    const std::string secret = "domain-secret";
    d->Secret.assign(secret.begin(), secret.end());
    services.domains[17] = d;
    services.tokens["good-token"] = 17;
    services.tokens["orphan-token"] = 99;
  }

  // Runs the authorization and a handler behind it; returns whether the handler ran.
  bool Run(http::Request& r, http::ResponseRecorder& w, bool hmacOnly = false) {
    bool ran = false;
    auto step = hmacOnly ? auth.HmacFunc() : auth.Func();
    auto handler = Handle(services, {step, [&](ZCContext& c) {
                                       ran = true;
                                       seenBody = c.Request().body;
                                       seenDomain = c.GetDomainFromContext()->ID;
                                       c.ResponseJSONSuccessStatusRaw(200, "\"ok\"");
                                     }});
    handler(w, r);
    return ran;
  }

  FakeServices services;
  DomainAuthHandler auth{services};
  std::string seenBody;
  int64_t seenDomain = 0;
};

http::Request Signed(const std::string& target, const std::string& body, std::string domainID = "17") {
  http::Request r;
  r.method = "POST";
  r.target = target;
  EXPECT_TRUE(http::ReadTarget(r)) << target;
  r.body = body;
  r.header.Add("X-ZarnexReroz-DomainId", domainID);
  r.header.Add("X-ZarnexReroz-Sign", SiteSign(EVP_sha256(), "domain-secret", body + target));
  return r;
}

std::string Key(const http::ResponseRecorder& w) {
  auto pos = w.Body().find(R"("messageKey":")");
  if (pos == std::string::npos) return "";
  pos += 14;
  return w.Body().substr(pos, w.Body().find('"', pos) - pos);
}

TEST(DomainAuth, SignedRequestPassesWithBodyIntact) {
  Fixture f;
  auto r = Signed("/zn/v1/events?camera=a%20b&x=1", R"({"event":"motion"})");
  http::ResponseRecorder w;
  ASSERT_TRUE(f.Run(r, w));
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(f.seenBody, R"({"event":"motion"})");
  EXPECT_EQ(f.seenDomain, 17);
  EXPECT_EQ(f.services.transactions, 1);

  auto empty = Signed("/zn/v1/ping", "");
  http::ResponseRecorder w2;
  EXPECT_TRUE(f.Run(empty, w2, true));
}

TEST(DomainAuth, SignatureFailures) {
  struct Case {
    const char* name;
    std::function<void(http::Request&)> change;
    int status;
    const char* key;
    bool logged;
  };
  const Case cases[] = {
      {"query byte changed", [](http::Request& r) { r.target.back() = '2'; }, 403, "error.forbidden", true},
      {"body changed", [](http::Request& r) { r.body += " "; }, 403, "error.forbidden", true},
      {"sign missing", [](http::Request& r) { r.header.Del("X-ZarnexReroz-Sign"); }, 400, "header.not.found", true},
      {"sign empty", [](http::Request& r) { r.header.Set("X-ZarnexReroz-Sign", ""); }, 400, "header.not.found", true},
      {"id missing", [](http::Request& r) { r.header.Del("X-ZarnexReroz-DomainId"); }, 400, "header.not.found", false},
      {"id letters", [](http::Request& r) { r.header.Set("X-ZarnexReroz-DomainId", "abc"); }, 400, "value.not.parsed",
       false},
      {"unknown domain", [](http::Request& r) { r.header.Set("X-ZarnexReroz-DomainId", "5"); }, 403, "error.forbidden",
       false},
      {"sha1 signature", [](http::Request& r) {
         r.header.Set("X-ZarnexReroz-Sign", SiteSign(EVP_sha1(), "domain-secret", r.body + r.target));
       }, 403, "error.forbidden", true},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto r = Signed("/zn/v1/events?x=1", "body");
    c.change(r);
    http::ResponseRecorder w;
    EXPECT_FALSE(f.Run(r, w)) << c.name;
    EXPECT_EQ(w.Code(), c.status) << c.name;
    EXPECT_EQ(Key(w), c.key) << c.name;
    EXPECT_EQ(!f.services.sink->Lines().empty(), c.logged) << c.name;
  }
}

// A domain without a secret: a signature with the empty key, which anyone can compute, is
// refused like a wrong one.
TEST(DomainAuth, ADomainWithoutASecretTakesNoSignature) {
  Fixture f;
  f.services.domains[17]->Secret.clear();
  auto r = Signed("/zn/v1/events?x=1", "body");
  r.header.Set("X-ZarnexReroz-Sign", SiteSign(EVP_sha256(), "", r.body + r.target));
  http::ResponseRecorder w;
  EXPECT_FALSE(f.Run(r, w, /*hmacOnly=*/true));
  EXPECT_EQ(w.Code(), 403);
  EXPECT_EQ(Key(w), "error.forbidden");
}

TEST(DomainAuth, TokenDecidesAlone) {
  {
    Fixture f;
    auto r = Signed("/zn/v1/x", "b");
    r.header.Set("X-ZarnexReroz-Sign", "garbage");
    r.header.Add("Authorization", "Bearer good-token");
    http::ResponseRecorder w;
    EXPECT_TRUE(f.Run(r, w));
    EXPECT_EQ(f.seenDomain, 17);
    EXPECT_EQ(f.services.transactions, 0);
  }
  {
    Fixture f;
    auto r = Signed("/zn/v1/x?authToken=bad-token", "b");  // valid signature, but a token was given
    http::ResponseRecorder w;
    EXPECT_FALSE(f.Run(r, w));
    EXPECT_EQ(w.Code(), 403);
    auto lines = f.services.sink->Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("fail to parse domain token in checkDomainJWT, with error: "), std::string::npos);
    EXPECT_NE(lines[0].find(R"("level":"error")"), std::string::npos);
  }
  {
    Fixture f;  // a valid token for a domain that no longer exists: no error line, only the answer
    http::Request r;
    r.method = "GET";
    r.target = "/zn/v1/x";
    r.header.Add("Authorization", "Bearer orphan-token");
    http::ResponseRecorder w;
    EXPECT_FALSE(f.Run(r, w));
    EXPECT_EQ(w.Code(), 403);
    EXPECT_EQ(f.services.sink->Lines().size(), 1u);
  }
  {
    Fixture f;  // a store failure is logged
    f.services.storeErr = NewError("connection refused");
    http::Request r;
    r.method = "GET";
    r.target = "/zn/v1/x";
    r.header.Add("Authorization", "Bearer good-token");
    http::ResponseRecorder w;
    EXPECT_FALSE(f.Run(r, w));
    EXPECT_EQ(w.Code(), 403);
    auto lines = f.services.sink->Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("fail to find domain by ID during checkDomainJWT, with error: connection refused"),
              std::string::npos);
  }
}

TEST(DomainSignatures, SharedFunctions) {
  const std::string sig1 = CalculateSign("k", "payload");
  const std::string sig2 = CalculateSignV2("k", "payload");
  EXPECT_EQ(sig1.size(), 28u);
  EXPECT_EQ(sig2.size(), 44u);
  EXPECT_TRUE(sig1.ends_with("=") && !sig1.ends_with("=="));
  EXPECT_TRUE(sig2.ends_with("=") && !sig2.ends_with("=="));
  EXPECT_EQ(sig1, SiteSign(EVP_sha1(), "k", "payload"));
  EXPECT_EQ(sig2, SiteSign(EVP_sha256(), "k", "payload"));

  http::Values form;
  form.Add("b", "2");
  form.Add("a", "1");
  form.Add("sign", "s");
  form.Add("a", "9");
  auto [payload, sign, err] = ExtractParamsForSign(form);
  EXPECT_EQ(payload, "12");
  EXPECT_EQ(sign, "s");
  EXPECT_FALSE(err);
  auto [p2, s2, e2] = ExtractParamsForSign(http::Values{});
  EXPECT_EQ(p2, "");
  EXPECT_EQ(s2, "");
}

}  // namespace
}  // namespace zc::model
