// SAML logins with responses signed by a test identity provider's key: xmlsec1 signs a response
// template (the whole response, or its assertion); the Azure side reads the provider's metadata
// from a fake on loopback and parks identities in Redis.
#include <unistd.h>

#include <gmock/gmock.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "cloud/errors/apperror.h"
#include "cloud/model/appcontext/appcontext.h"
#include "cloud/services/auth/fake_support.h"
#include "cloud/services/error_key.h"
#include "cloud/services/auth/saml_logins.h"
#include "common/crypto/encryption.h"
#include "support/http_server.h"
#include "support/saml_idp.h"
#include "support/servers.h"

namespace zc::services::auth {
namespace {

using ::testing::HasSubstr;
using testing::Now;
using testing::Quiet;

using zc::services::testing::Key;

using zc::testing::TestIdP;

CustomerSAMLSettings Customer(const TestIdP& prod, const TestIdP& at, const TestIdP& qt) {
  return {.Production = {"https://prod.idp.example", prod.Cert()},
          .AcceptanceTest = {"https://at.idp.example", at.Cert()},
          .QualityTest = {"https://qt.idp.example", qt.Cert()},
          .MailDomain = "customer.example"};
}

TEST(CustomerSAML, AcceptsTheResponseOfAnyTrustedProvider) {
  TestIdP prod("prod"), at("at"), qt("qt");
  auto settings = Customer(prod, at, qt);
  auto test = SAMLAuthenticator::New("https://cloud-test.example.org", "cloud.example.org", settings).value();
  ASSERT_EQ(test->Providers(), 2u);
  TestIdP::Shape s;
  s.issuer = "https://at.idp.example";
  s.attributes = {{"name", "Ann"}, {"TAZO_CUSTOMER_ID", "C-42"}};
  auto user = test->ProcessSAMLResponse(Context(), at.Base64(s));
  ASSERT_TRUE(user) << user.error().Message();
  EXPECT_EQ(user->Email, "C-42@customer.example");
  EXPECT_EQ(user->Name, "Ann");
  EXPECT_EQ(user->RODERCustomerID, "C-42");
  // The operator's own address: it finds the customer's account at the next login.
  EXPECT_TRUE(user->EmailVerified);
  // The same identity as a partner names the customer, with the customer id for a name.
  auto named = CustomerUserInfo("C-42", "", "customer.example");
  EXPECT_EQ(named.Email, "C-42@customer.example");
  EXPECT_EQ(named.Name, "C-42");
  EXPECT_EQ(named.RODERCustomerID, "C-42");
  EXPECT_TRUE(named.EmailVerified);

  s.issuer = "https://prod.idp.example";
  EXPECT_EQ(Key(test->ProcessSAMLResponse(Context(), prod.Base64(s)).error()), "error.forbidden") << "production is not trusted here";
  auto prodAuth = SAMLAuthenticator::New("https://cloud.example.org", "", settings).value();
  EXPECT_TRUE(prodAuth->ProcessSAMLResponse(Context(), prod.Base64(s))) << "an empty production path chooses production";
}

TEST(CustomerSAML, RefusesWhatIsNotSignedOrNotCurrent) {
  TestIdP prod("prod"), at("at"), qt("qt");
  auto a = SAMLAuthenticator::New("https://cloud.example.org", "cloud.example.org", Customer(prod, at, qt)).value();
  TestIdP::Shape base;
  base.issuer = "https://prod.idp.example";
  base.attributes = {{"name", "Ann"}, {"TAZO_CUSTOMER_ID", "C-42"}};
  ASSERT_TRUE(a->ProcessSAMLResponse(Context(), prod.Base64(base)));

  struct Row {
    std::string name;
    std::function<std::string()> response;
  };
  const std::vector<Row> rows = {
      {"unsigned", [&] { auto s = base; s.sign = TestIdP::Shape::Sign::None; return prod.Base64(s); }},
      {"signed by another key", [&] { return at.Base64(base); }},
      {"changed after signing",
       [&] {
         std::string xml = prod.Response(base);
         xml.replace(xml.find("C-42"), 4, "C-43");
         return encryption::Base64Encode(encryption::AsBytes(xml));
       }},
      {"expired", [&] { auto s = base; s.notBefore = Now() - 3600; s.notOnOrAfter = Now() - 600; return prod.Base64(s); }},
      {"not yet valid", [&] { auto s = base; s.notBefore = Now() + 600; s.notOnOrAfter = Now() + 900; return prod.Base64(s); }},
      {"another issuer", [&] { auto s = base; s.issuer = "https://evil.example"; return prod.Base64(s); }},
      {"a second, forged assertion",
       [&] {
         auto s = base;
         s.extraAssertion = R"(<saml:Assertion ID="_a2" Version="2.0" IssueInstant="x"><saml:Issuer>https://prod.idp.example</saml:Issuer></saml:Assertion>)";
         return prod.Base64(s);
       }},
      {"a wrong destination", [&] { auto s = base; s.destination = "https://elsewhere.example/acs"; return prod.Base64(s); }},
      // Its ID is what a login is used once by: without one, it could not be told from another.
      {"an assertion without an ID", [&] { auto s = base; s.assertionWithoutID = true; return prod.Base64(s); }},
      {"not Base64", [&] { return std::string("%%%"); }},
      // Signed by the trusted key, but with a transform no SAML signature has: it is never
      // worked out (an XPath is evaluated for each node of the document, as long as it takes).
      {"signed through an XPath transform",
       [&] {
         auto s = base;
         s.transforms = R"(<ds:Transform Algorithm="http://www.w3.org/2000/09/xmldsig#enveloped-signature"/>)"
                        R"(<ds:Transform Algorithm="http://www.w3.org/TR/1999/REC-xpath-19991116"><ds:XPath>1</ds:XPath></ds:Transform>)";
         return prod.Base64(s);
       }},
      {"signed through three transforms",
       [&] {
         auto s = base;
         s.transforms += R"(<ds:Transform Algorithm="http://www.w3.org/2001/10/xml-exc-c14n#"/>)";
         return prod.Base64(s);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = a->ProcessSAMLResponse(Context(), row.response());
    ASSERT_FALSE(r);
    EXPECT_EQ(Key(r.error()), "error.forbidden");
  }
}

// The signatures identity providers make: the inclusive or exclusive canonicalisation, SHA-1 to
// SHA-512, the enveloped-signature transform alone or with a canonicalisation.
TEST(CustomerSAML, TheSignatureFormsOfIdentityProvidersAreRead) {
  TestIdP prod("prod"), at("at"), qt("qt");
  auto a = SAMLAuthenticator::New("https://cloud.example.org", "cloud.example.org", Customer(prod, at, qt)).value();
  TestIdP::Shape base;
  base.issuer = "https://prod.idp.example";
  base.attributes = {{"name", "Ann"}, {"TAZO_CUSTOMER_ID", "C-42"}};
  const std::string enveloped = R"(<ds:Transform Algorithm="http://www.w3.org/2000/09/xmldsig#enveloped-signature"/>)";
  struct Row {
    std::string name, canonicalization, signatureMethod, digestMethod, transforms;
  };
  const std::vector<Row> rows = {
      {"SHA-1, inclusive", "http://www.w3.org/TR/2001/REC-xml-c14n-20010315", "http://www.w3.org/2000/09/xmldsig#rsa-sha1",
       "http://www.w3.org/2000/09/xmldsig#sha1", enveloped + R"(<ds:Transform Algorithm="http://www.w3.org/TR/2001/REC-xml-c14n-20010315"/>)"},
      {"SHA-512, enveloped alone", "http://www.w3.org/2001/10/xml-exc-c14n#", "http://www.w3.org/2001/04/xmldsig-more#rsa-sha512",
       "http://www.w3.org/2001/04/xmlenc#sha512", enveloped},
      {"SHA-384, exclusive", "http://www.w3.org/2001/10/xml-exc-c14n#", "http://www.w3.org/2001/04/xmldsig-more#rsa-sha384",
       "http://www.w3.org/2001/04/xmldsig-more#sha384",
       enveloped + R"(<ds:Transform Algorithm="http://www.w3.org/2001/10/xml-exc-c14n#"/>)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (auto sign : {TestIdP::Shape::Sign::Response, TestIdP::Shape::Sign::Assertion}) {
      auto s = base;
      s.sign = sign;
      s.canonicalization = row.canonicalization;
      s.signatureMethod = row.signatureMethod;
      s.digestMethod = row.digestMethod;
      s.transforms = row.transforms;
      auto user = a->ProcessSAMLResponse(Context(), prod.Base64(s));
      EXPECT_TRUE(user) << (user ? "" : user.error().Message());
    }
  }
}

// Identity providers that lay their documents out on lines sign them so, the line breaks between
// the elements included: their responses are read as signed, and a change after signing is still
// seen.
TEST(CustomerSAML, AResponseLaidOutOnLinesIsReadAsSigned) {
  TestIdP prod("prod"), at("at"), qt("qt");
  auto a = SAMLAuthenticator::New("https://cloud.example.org", "cloud.example.org", Customer(prod, at, qt)).value();
  for (auto sign : {TestIdP::Shape::Sign::Response, TestIdP::Shape::Sign::Assertion}) {
    SCOPED_TRACE(sign == TestIdP::Shape::Sign::Response ? "response signed" : "assertion signed");
    TestIdP::Shape s;
    s.issuer = "https://prod.idp.example";
    s.sign = sign;
    s.lines = true;
    s.attributes = {{"name", "Ann"}, {"TAZO_CUSTOMER_ID", "C-42"}};
    const std::string xml = prod.Response(s);
    ASSERT_NE(xml.find(">\n  <saml:Subject>"), std::string::npos) << xml;
    auto user = a->ProcessSAMLResponse(Context(), encryption::Base64Encode(encryption::AsBytes(xml)));
    ASSERT_TRUE(user) << user.error().Message();
    EXPECT_EQ(user->RODERCustomerID, "C-42");
    s.assertionID.clear();
    std::string changed = prod.Response(s);
    changed.replace(changed.find("C-42"), 4, "C-43");
    auto r = a->ProcessSAMLResponse(Context(), encryption::Base64Encode(encryption::AsBytes(changed)));
    ASSERT_FALSE(r);
    EXPECT_EQ(Key(r.error()), "error.forbidden");
  }
}

// Comments are left out of what is signed, so anyone may add them to a signed response: a value
// is read as it was signed, never cut short at a comment nor lengthened by one's text.
TEST(CustomerSAML, ACommentAddedToASignedValueChangesNothing) {
  TestIdP prod("prod"), at("at"), qt("qt");
  auto a = SAMLAuthenticator::New("https://cloud.example.org", "cloud.example.org", Customer(prod, at, qt)).value();
  for (auto sign : {TestIdP::Shape::Sign::Response, TestIdP::Shape::Sign::Assertion}) {
    for (const std::string commented : {"C-4<!---->2", "C-4<!--3-->2", "<!--C-43-->C-42", "C-42<!--3-->"}) {
      SCOPED_TRACE(commented + (sign == TestIdP::Shape::Sign::Response ? ", response signed" : ", assertion signed"));
      TestIdP::Shape s;
      s.issuer = "https://prod.idp.example";
      s.sign = sign;
      s.attributes = {{"name", "Ann"}, {"TAZO_CUSTOMER_ID", "C-42"}};
      std::string xml = prod.Response(s);
      xml.replace(xml.find("C-42"), 4, commented);
      auto user = a->ProcessSAMLResponse(Context(), encryption::Base64Encode(encryption::AsBytes(xml)));
      if (!user) {
        EXPECT_EQ(Key(user.error()), "error.forbidden");
        continue;
      }
      EXPECT_EQ(user->RODERCustomerID, "C-42");
      EXPECT_EQ(user->Email, "C-42@customer.example");
    }
  }
}

// An assertion that an identity provider made for another service (its bearer confirmation names
// that service's consumer address) is not taken here, even when only the assertion is signed and
// the response around it names no destination: anyone that service shows it to could log in here.
TEST(CustomerSAML, AnAssertionConfirmedForAnotherServiceIsRefused) {
  TestIdP prod("prod"), at("at"), qt("qt");
  auto a = SAMLAuthenticator::New("https://cloud.example.org", "cloud.example.org", Customer(prod, at, qt)).value();
  struct Row {
    std::string name, recipient;
    bool accepted;
  };
  const std::vector<Row> rows = {
      {"names this consumer", "https://cloud.example.org/api/v1/users/loginBySAML", true},
      {"names no consumer", "", true},
      {"names another service's consumer", "https://other-app.example/saml/acs", false},
      {"names this consumer with a longer path", "https://cloud.example.org/api/v1/users/loginBySAML/x", false},
      {"names this consumer in other letter case", "https://cloud.example.org/api/v1/users/loginbysaml", false},
  };
  for (auto sign : {TestIdP::Shape::Sign::Assertion, TestIdP::Shape::Sign::Response}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name + (sign == TestIdP::Shape::Sign::Assertion ? ", assertion signed" : ", response signed"));
      TestIdP::Shape s;
      s.issuer = "https://prod.idp.example";
      s.sign = sign;
      s.audience = "https://other-app.example";
      s.recipient = row.recipient;
      s.attributes = {{"name", "Ann"}, {"TAZO_CUSTOMER_ID", "C-42"}};
      auto r = a->ProcessSAMLResponse(Context(), prod.Base64(s));
      if (row.accepted) {
        EXPECT_TRUE(r) << r.error().Message();
        continue;
      }
      ASSERT_FALSE(r);
      EXPECT_EQ(Key(r.error()), "error.forbidden");
    }
  }
}

// A signed response logs in once: the same response again is refused, in this process (memory)
// and in another that shares Redis, where its assertion is kept until it expires.
TEST(CustomerSAML, AResponseLogsInOnce) {
  TestIdP prod("prod"), at("at"), qt("qt");
  auto settings = Customer(prod, at, qt);
  TestIdP::Shape s;
  s.issuer = "https://prod.idp.example";
  s.attributes = {{"name", "Ann"}, {"TAZO_CUSTOMER_ID", "C-42"}};
  auto rc = redis::NewClient({.Addr = zc::testing::RedisAddr()});
  ASSERT_TRUE(rc) << rc.error().Message();
  for (bool withRedis : {false, true}) {
    SCOPED_TRACE(withRedis ? "Redis" : "memory");
    auto used = std::make_shared<UsedAssertions>(withRedis ? *rc : nullptr);
    auto a = SAMLAuthenticator::New("https://cloud.example.org", "", settings, {}, used).value();
    s.assertionID = fmt::format("_once-{}-{}", getpid(), withRedis);
    const std::string response = prod.Base64(s);
    ASSERT_TRUE(a->ProcessSAMLResponse(Context(), response));
    for (int again = 0; again < 2; ++again) {
      auto r = a->ProcessSAMLResponse(Context(), response);
      ASSERT_FALSE(r);
      EXPECT_EQ(Key(r.error()), "error.forbidden");
      EXPECT_TRUE(Is(r.error(), ErrAssertionReplayed()));
    }
    // Another response of the same provider passes.
    auto other = s;
    other.assertionID.clear();
    EXPECT_TRUE(a->ProcessSAMLResponse(Context(), prod.Base64(other)));
    if (withRedis) {
      // Another process on the same Redis knows it too; the key lives until the assertion
      // expires, with the clock skew (180 s): its lifetime left is measured against the
      // assertion's own end and the moment of the look, not against the start of the test: the
      // case takes 3 s on a quiet machine and 6 to 18 s with other tests crowding two cores, and
      // a crowded run saw 40 s pass between the assertion's making and the look.
      auto b = SAMLAuthenticator::New("https://cloud.example.org", "", settings, {},
                                      std::make_shared<UsedAssertions>(*rc)).value();
      EXPECT_TRUE(Is(b->ProcessSAMLResponse(Context(), response).error(), ErrAssertionReplayed()));
      const int64_t looked_from = Now();
      auto ttl = (*rc)->Do(Context(), {"TTL", "SAMLUsedAssertions:" + s.assertionID});
      const int64_t looked_until = Now();
      ASSERT_TRUE(ttl);
      // Whole seconds on both sides: a second of rounding either way.
      EXPECT_GE(ttl->integer, s.notOnOrAfter + 180 - looked_until - 1);
      EXPECT_LE(ttl->integer, s.notOnOrAfter + 180 - looked_from + 1);
      EXPECT_LE(ttl->integer, 300 + 180);
      (void)(*rc)->Do(Context(), {"DEL", "SAMLUsedAssertions:" + s.assertionID});
    }
  }
  // An assertion with no end of validity could be used for ever: it is refused.
  auto a = SAMLAuthenticator::New("https://cloud.example.org", "", settings).value();
  auto forever = s;
  forever.assertionID.clear();
  forever.notOnOrAfter = 0;
  auto r = a->ProcessSAMLResponse(Context(), prod.Base64(forever));
  ASSERT_FALSE(r);
  EXPECT_EQ(Key(r.error()), "error.forbidden");
}

// A customer id that makes an e-mail longer than an account holds is refused as the provider's
// (400) before the assertion is spent: the login could only fail after it.
TEST(CustomerSAML, AnIDNoAccountCanHoldIsRefusedUnspent) {
  TestIdP prod("prod"), at("at"), qt("qt");
  TestIdP::Shape s;
  s.issuer = "https://prod.idp.example";
  s.attributes = {{"name", "Ann"}, {"TAZO_CUSTOMER_ID", std::string(120, 'c')}};
  s.assertionID = fmt::format("_long-{}", getpid());
  auto a = SAMLAuthenticator::New("https://cloud.example.org", "", Customer(prod, at, qt)).value();
  const std::string response = prod.Base64(s);
  for (int post = 0; post < 2; ++post) {
    SCOPED_TRACE(post);
    auto r = a->ProcessSAMLResponse(Context(), response);
    ASSERT_FALSE(r);
    EXPECT_EQ(Key(r.error()), "error.bad.request") << "refused for its length, not as replayed: " << r.error().Message();
  }
}

TEST(UsedAssertions, MemoryForgetsAnAssertionOnceItExpired) {
  int64_t now = 1'000'000;
  UsedAssertions used(nullptr, [&] { return now; });
  EXPECT_FALSE(used.Use(Context(), "_x", now + 60, std::chrono::seconds(10)));
  EXPECT_EQ(used.Use(Context(), "_x", now + 60, std::chrono::seconds(10)), ErrAssertionReplayed());
  now += 69;
  EXPECT_EQ(used.Use(Context(), "_x", now, std::chrono::seconds(10)), ErrAssertionReplayed()) << "still checkable";
  now += 1;
  EXPECT_FALSE(used.Use(Context(), "_x", now + 60, std::chrono::seconds(10))) << "no check takes it any more";
}

class AzureSAMLTest : public ::testing::Test {
 protected:
  TestIdP idp{"azure"};
  std::string metadata;
  zc::testing::LoopbackServer server{[this](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(200);
    (void)w.Write(metadata);
  }};
  cloud::config::Config cfg;
  redis::ClientPtr rc;
  appcontext::AppContext ctx{Quiet(), Context()};

  void SetUp() override {
    metadata = R"(<md:EntityDescriptor xmlns:md="urn:oasis:names:tc:SAML:2.0:metadata" xmlns:ds="http://www.w3.org/2000/09/xmldsig#" entityID="https://idp.example.org"><md:IDPSSODescriptor protocolSupportEnumeration="urn:oasis:names:tc:SAML:2.0:protocol"><md:KeyDescriptor use="signing"><ds:KeyInfo><ds:X509Data><ds:X509Certificate>)" +
               idp.Cert() +
               R"(</ds:X509Certificate></ds:X509Data></ds:KeyInfo></md:KeyDescriptor><md:SingleLogoutService Binding="b" Location="https://idp.example.org/slo"/><md:SingleSignOnService Binding="b" Location="https://idp.example.org/sso"/></md:IDPSSODescriptor></md:EntityDescriptor>)";
    cfg.Auth().AzureSAMLLoginEnabled = true;
    cfg.Auth().AzureSAMLMetadataUrl = fmt::format("http://127.0.0.1:{}/metadata", server.port());
    cfg.Auth().AzureSAMLEntityId = "app-1";
    cfg.App().BasePath = "cloud.example.org";
    cfg.App().SensitiveDataSecretKeyHex = kKeyHex;
    auto c = redis::NewClient({.Addr = zc::testing::RedisAddr()});
    ASSERT_TRUE(c) << c.error().Message();
    rc = *c;
  }
  std::shared_ptr<AzureSAMLRegistrationService> New(bool withRedis = true) {
    auto s = AzureSAMLRegistrationService::New(Quiet(), cfg, withRedis ? rc : nullptr);
    EXPECT_TRUE(s) << s.error().Message();
    return *s;
  }
  TestIdP::Shape Shape(std::string request) {
    TestIdP::Shape s;
    s.sign = TestIdP::Shape::Sign::Assertion;
    s.inResponseTo = std::move(request);
    s.destination = "http://cloud.example.org/api/v1/azureSaml/acs";
    s.attributes = {{kAzureEmailClaim, "ann@corp.example"}};
    return s;
  }
  // A request id as any back-end process of the installation issues it.
  std::string Request() { return LoginRequestIDs::New(kKeyHex).value().Issue(Now()); }
  // The mark that the browser which asked for the request keeps.
  static std::string Mark(const std::string& id) { return LoginRequestIDs::New(kKeyHex).value().BrowserMark(id); }
  static constexpr const char* kKeyHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
};

TEST_F(AzureSAMLTest, ParkedIdentityIsCollectedOnce) {
  auto svc = New();
  EXPECT_EQ(svc->ProviderParams().IdentityProviderSSOURL, "https://idp.example.org/sso");
  EXPECT_EQ(svc->IdpParams().Properties->at("logoutUrl"), "https://idp.example.org/slo");
  EXPECT_EQ(svc->IdpParams().Properties->at("entityId"), "app-1");
  const std::string req = Request();
  auto parked = svc->RegisterUser(ctx, idp.Base64(Shape(req)), Mark(req));
  ASSERT_TRUE(parked) << parked.error().Message();
  EXPECT_EQ(parked->NameId, "user-1");
  EXPECT_EQ(parked->Email, "ann@corp.example");
  auto ttl = rc->Do(Context(), {"TTL", "AzureSAMLLoginStore:" + req});
  ASSERT_TRUE(ttl);
  EXPECT_GT(ttl->integer, 25);
  EXPECT_LE(ttl->integer, 30);

  auto got = svc->GetUserInfo(ctx, req, Mark(req));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Email, "ann@corp.example");
  EXPECT_EQ(Key(svc->GetUserInfo(ctx, req, Mark(req)).error()), "error.azure.saml.no.user.info.related.to.requested.code");
}

TEST_F(AzureSAMLTest, ConcurrentCollectionsGetItOnce) {
  for (bool withRedis : {true, false}) {
    SCOPED_TRACE(withRedis ? "Redis" : "memory");
    auto svc = New(withRedis);
    for (int round = 0; round < 5; ++round) {
      const std::string req = Request();
      ASSERT_TRUE(svc->RegisterUser(ctx, idp.Base64(Shape(req)), Mark(req)));
      std::atomic<int> wins{0}, misses{0};
      std::vector<std::thread> threads;
      for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
          appcontext::AppContext c(Quiet(), Context());
          auto r = svc->GetUserInfo(c, req, Mark(req));
          (r ? wins : misses)++;
        });
      }
      for (auto& t : threads) t.join();
      EXPECT_EQ(wins.load(), 1);
      EXPECT_EQ(misses.load(), 3);
    }
  }
}

TEST_F(AzureSAMLTest, RefusalsOfTheAssertion) {
  cfg.Auth().AzureSAMLSkipSignatureValidation = true;  // read, and ignored
  auto svc = New();
  struct Row {
    std::string name;
    std::function<void(TestIdP::Shape&)> bend;
    std::string key;
  };
  const std::vector<Row> rows = {
      {"another application", [](TestIdP::Shape& s) { s.audience = "app-2"; }, "errors.user.login.saml.not.in.audience"},
      {"expired", [](TestIdP::Shape& s) { s.notOnOrAfter = Now() - 600; s.notBefore = Now() - 900; }, "error.forbidden"},
      {"no name id", [](TestIdP::Shape& s) { s.nameID = ""; }, "error.azure.saml.response.has.empty.nameId"},
      {"no e-mail", [](TestIdP::Shape& s) { s.attributes.clear(); }, "error.azure.saml.response.no.email.in.response"},
      {"confirmed for another consumer",
       [](TestIdP::Shape& s) { s.recipient = "https://other-app.example/saml/acs"; }, "error.bad.request"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto s = Shape(Request());
    row.bend(s);
    auto r = svc->RegisterUser(ctx, idp.Base64(s), Mark(s.inResponseTo));
    ASSERT_FALSE(r);
    EXPECT_EQ(Key(r.error()), row.key) << r.error().Message();
  }
  auto unsigned_ = Shape(Request());
  unsigned_.sign = TestIdP::Shape::Sign::None;
  auto r = svc->RegisterUser(ctx, idp.Base64(unsigned_), Mark(unsigned_.inResponseTo));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), saml::ErrSignature())) << "the skip switch does not turn the check off";
}

// Azure names the request it answers twice: on the response and, inside the signed assertion, on
// the bearer confirmation. With only the assertion signed, the response's id is anyone's to
// change: an assertion confirmed for one request is not parked under another, which would let
// the one who asked for that other collect the identity.
TEST_F(AzureSAMLTest, TheRequestAnsweredIsTheOneTheAssertionConfirms) {
  auto svc = New();
  struct Row {
    std::string name;
    bool same;  // the confirmation names the response's request
    bool accepted;
  };
  for (const auto& row : std::vector<Row>{{"confirms the response's request", true, true},
                                          {"confirms another request", false, false}}) {
    SCOPED_TRACE(row.name);
    const std::string asked = Request(), confirmed = row.same ? asked : Request();
    auto s = Shape(asked);
    s.confirmedRequest = confirmed;
    auto r = svc->RegisterUser(ctx, idp.Base64(s), Mark(asked));
    if (row.accepted) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_TRUE(svc->GetUserInfo(ctx, asked, Mark(asked)));
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(Key(r.error()), "error.bad.request") << r.error().Message();
    for (const auto& id : {asked, confirmed}) {
      EXPECT_EQ(Key(svc->GetUserInfo(ctx, id, Mark(id)).error()), "error.azure.saml.no.user.info.related.to.requested.code")
          << "nothing parked under " << id;
    }
  }
}

// A login request's answer is taken, and its identity collected, only from the browser that asked
// for the request (its cookie holds the request's mark): who sends another person to Azure with
// his own request neither parks that person's identity nor collects it, and a stranger's
// collection leaves the identity parked for its own browser.
TEST_F(AzureSAMLTest, OnlyTheBrowserThatAskedIsAnswered) {
  auto svc = New();
  auto asked = svc->NewLoginRequest().value();
  auto other = svc->NewLoginRequest().value();
  EXPECT_EQ(asked.BrowserMark, Mark(asked.RequestID)) << "every process of the installation knows the mark";
  EXPECT_NE(asked.BrowserMark, other.BrowserMark);
  const std::string answer = idp.Base64(Shape(asked.RequestID));
  for (const auto& [what, mark] : std::vector<std::pair<std::string, std::string>>{
           {"no cookie", ""}, {"another request's mark", other.BrowserMark}, {"the request id", asked.RequestID}}) {
    SCOPED_TRACE(what);
    auto r = svc->RegisterUser(ctx, answer, mark);
    ASSERT_FALSE(r);
    EXPECT_EQ(Key(r.error()), "error.forbidden");
    EXPECT_TRUE(Is(r.error(), ErrOtherBrowser())) << r.error().Message();
  }
  ASSERT_TRUE(svc->RegisterUser(ctx, answer, asked.BrowserMark)) << "the answer was not spent by the refusals";
  for (const auto& mark : {std::string(), other.BrowserMark}) {
    auto r = svc->GetUserInfo(ctx, asked.RequestID, mark);
    ASSERT_FALSE(r);
    EXPECT_EQ(Key(r.error()), "error.azure.saml.no.user.info.related.to.requested.code");
    EXPECT_TRUE(Is(r.error(), ErrOtherBrowser()));
  }
  auto got = svc->GetUserInfo(ctx, asked.RequestID, asked.BrowserMark);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Email, "ann@corp.example");
}

// A browser that asked for several requests (two tabs, a reload) keeps the marks of its last
// few: the login of each ends, and one asked for longer ago, or a mark of another form, is not kept.
TEST_F(AzureSAMLTest, ABrowserThatAskedTwiceEndsEitherLogin) {
  auto svc = New();
  std::vector<AzureLoginRequest> asked;
  std::string cookie = "junk.0123";
  for (size_t i = 0; i < LoginRequestIDs::kMarksKept + 1; ++i) {
    asked.push_back(svc->NewLoginRequest().value());
    cookie = LoginRequestIDs::WithMark(cookie, asked.back().BrowserMark);
  }
  EXPECT_EQ(cookie.find("junk"), std::string::npos) << cookie;
  EXPECT_EQ(LoginRequestIDs::WithMark(cookie, asked.back().BrowserMark), cookie) << "a mark is kept once";
  // The oldest went; the others' answers are taken and collected with the one cookie.
  auto oldest = svc->RegisterUser(ctx, idp.Base64(Shape(asked.front().RequestID)), cookie);
  ASSERT_FALSE(oldest);
  EXPECT_TRUE(Is(oldest.error(), ErrOtherBrowser()));
  for (size_t i = 1; i < asked.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(svc->RegisterUser(ctx, idp.Base64(Shape(asked[i].RequestID)), cookie));
    auto got = svc->GetUserInfo(ctx, asked[i].RequestID, cookie);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Email, "ann@corp.example");
  }
}

// The e-mail is parked as an account is made with it: blanks around it (a value laid out on
// lines) are no part of it. One longer than an account holds is refused before the assertion is
// spent, so no login that must fail for it uses the assertion up.
TEST_F(AzureSAMLTest, TheAddressIsParkedAsAnAccountHoldsIt) {
  auto svc = New();
  const std::string req = Request();
  auto s = Shape(req);
  s.attributes = {{kAzureEmailClaim, "\n    ann@corp.example \n  "}};
  auto parked = svc->RegisterUser(ctx, idp.Base64(s), Mark(req));
  ASSERT_TRUE(parked) << parked.error().Message();
  EXPECT_EQ(parked->Email, "ann@corp.example");
  EXPECT_EQ(svc->GetUserInfo(ctx, req, Mark(req)).value().Email, "ann@corp.example");

  const std::string longReq = Request();
  auto tooLong = Shape(longReq);
  tooLong.attributes = {{kAzureEmailClaim, std::string(90, 'a') + "@corp.example"}};
  const std::string response = idp.Base64(tooLong);
  for (int post = 0; post < 2; ++post) {
    SCOPED_TRACE(post);
    auto r = svc->RegisterUser(ctx, response, Mark(longReq));
    ASSERT_FALSE(r);
    EXPECT_EQ(Key(r.error()), "error.bad.request") << "refused for its length, not as replayed: " << r.error().Message();
  }
  EXPECT_EQ(Key(svc->GetUserInfo(ctx, longReq, Mark(longReq)).error()), "error.azure.saml.no.user.info.related.to.requested.code");
}

// One signed Azure response posted three times parks its identity once; the identity is
// collected once.
TEST_F(AzureSAMLTest, AResponsePostedAgainIsRefused) {
  for (bool withRedis : {true, false}) {
    SCOPED_TRACE(withRedis ? "Redis" : "memory");
    auto svc = New(withRedis);
    const std::string req = Request();
    const std::string response = idp.Base64(Shape(req));
    ASSERT_TRUE(svc->RegisterUser(ctx, response, Mark(req)));
    for (int again = 0; again < 2; ++again) {
      auto r = svc->RegisterUser(ctx, response, Mark(req));
      ASSERT_FALSE(r);
      EXPECT_EQ(Key(r.error()), "error.forbidden");
      EXPECT_TRUE(Is(r.error(), ErrAssertionReplayed()));
    }
    EXPECT_TRUE(svc->GetUserInfo(ctx, req, Mark(req)));
    EXPECT_EQ(Key(svc->GetUserInfo(ctx, req, Mark(req)).error()), "error.azure.saml.no.user.info.related.to.requested.code");
  }
  // A second back-end process on the same Redis refuses it as well.
  auto first = New(), second = New();
  const std::string id = Request();
  const std::string response = idp.Base64(Shape(id));
  ASSERT_TRUE(first->RegisterUser(ctx, response, Mark(id)));
  EXPECT_TRUE(Is(second->RegisterUser(ctx, response, Mark(id)).error(), ErrAssertionReplayed()));
}

// Only answers to requests this back end issued are parked: another id, a changed one, one
// issued with another installation's key or too long ago is refused, and nothing is parked.
TEST_F(AzureSAMLTest, OnlyRequestsThisBackEndIssuedAreAnswered) {
  auto svc = New();
  const std::string good = Request();
  std::string changed = good;
  changed.back() = changed.back() == '0' ? '1' : '0';
  auto foreign = LoginRequestIDs::New(std::string(64, 'f')).value().Issue(Now());
  auto late = LoginRequestIDs::New(kKeyHex).value().Issue(Now() - 16 * 60);
  auto early = LoginRequestIDs::New(kKeyHex).value().Issue(Now() + 10 * 60);
  for (const auto& [what, req] : std::vector<std::pair<std::string, std::string>>{
           {"never issued", "req-1"}, {"changed", changed}, {"another key", foreign},
           {"issued 16 minutes ago", late}, {"issued in the future", early}, {"empty-looking", "_"}}) {
    SCOPED_TRACE(what);
    auto r = svc->RegisterUser(ctx, idp.Base64(Shape(req)), Mark(req));
    ASSERT_FALSE(r);
    EXPECT_EQ(Key(r.error()), "error.forbidden");
    EXPECT_TRUE(Is(r.error(), ErrRequestNotIssued())) << r.error().Message();
    EXPECT_EQ(Key(svc->GetUserInfo(ctx, req, Mark(req)).error()), "error.azure.saml.no.user.info.related.to.requested.code");
  }
  EXPECT_TRUE(svc->RegisterUser(ctx, idp.Base64(Shape(good)), Mark(good)));
}

// The request the client sends the user to Azure with: the SSO URL with the AuthnRequest
// deflated and in Base64, read back here by Python's zlib.
TEST_F(AzureSAMLTest, TheLoginRequestCarriesAnIssuedID) {
  auto svc = New();
  auto req = svc->NewLoginRequest();
  ASSERT_TRUE(req) << req.error().Message();
  EXPECT_THAT(req->RequestID, ::testing::MatchesRegex("_[0-9a-f]{80}"));
  ASSERT_TRUE(req->LoginURL.starts_with("https://idp.example.org/sso?SAMLRequest=")) << req->LoginURL;
  const std::string encoded = req->LoginURL.substr(req->LoginURL.find('=') + 1);
  std::string xml;
  {
    FILE* p = ::popen(("/usr/bin/python3 -c 'import sys,zlib,base64,urllib.parse; "
                       "sys.stdout.write(zlib.decompress(base64.b64decode(urllib.parse.unquote_plus(sys.argv[1])), -15).decode())' '" +
                       encoded + "'")
                          .c_str(),
                      "r");
    ASSERT_NE(p, nullptr);
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof(buf), p)) > 0;) xml.append(buf, n);
    ::pclose(p);
  }
  for (const std::string& part : {std::string(R"(<samlp:AuthnRequest )"), "ID=\"" + req->RequestID + "\"", std::string(R"( Version="2.0")"),
                                  std::string(R"(Destination="https://idp.example.org/sso")"),
                                  std::string(R"(AssertionConsumerServiceURL="http://cloud.example.org/api/v1/azureSaml/acs")"),
                                  std::string("<saml:Issuer>app-1</saml:Issuer>")}) {
    EXPECT_NE(xml.find(part), std::string::npos) << part << " in " << xml;
  }
  // Its answer is taken; two requests never share an id.
  EXPECT_TRUE(svc->RegisterUser(ctx, idp.Base64(Shape(req->RequestID)), req->BrowserMark));
  EXPECT_NE(svc->NewLoginRequest()->RequestID, req->RequestID);
}

TEST_F(AzureSAMLTest, MetadataDecidesStartUp) {
  metadata = "<not metadata/>";
  auto s = AzureSAMLRegistrationService::New(Quiet(), cfg, rc);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "error.initiate.Azure.SAML.provider");
  // Metadata past 4 MiB is not read whole (here a valid document with a long comment).
  metadata = "";
  SetUp();
  const std::string good = metadata;
  metadata = good.substr(0, good.size() - std::string_view("</md:EntityDescriptor>").size()) + "<!--" +
             std::string(5u << 20, 'x') + "--></md:EntityDescriptor>";
  auto huge = AzureSAMLRegistrationService::New(Quiet(), cfg, rc);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().Message(), "error.initiate.Azure.SAML.provider");
  metadata = good.substr(0, good.size() - std::string_view("</md:EntityDescriptor>").size()) + "<!--" +
             std::string(1000, 'x') + "--></md:EntityDescriptor>";
  EXPECT_TRUE(AzureSAMLRegistrationService::New(Quiet(), cfg, rc)) << "a comment of usual size is read as before";
  metadata = "";
  SetUp();
  cfg.App().SensitiveDataSecretKeyHex = "";
  EXPECT_EQ(AzureSAMLRegistrationService::New(Quiet(), cfg, rc).error().Message(), "error.initiate.Azure.SAML.provider")
      << "no key for the request ids";
  cfg.Auth().AzureSAMLLoginEnabled = false;
  EXPECT_FALSE(AzureSAMLRegistrationService::New(Quiet(), cfg, rc).value());
}

}  // namespace
}  // namespace zc::services::auth
