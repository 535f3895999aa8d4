// The customer SAML login of the version-1 API through the started back end over HTTP: a test
// identity provider (its key made here, its responses signed with xmlsec1) vouches for a
// customer; the customer's user is made with a role in the customer's domain and leaves with a
// web session in two short-lived cookies; a customer without a domain goes back without cookies;
// what the provider did not sign, signed once already or confirmed for another of its services
// logs nobody in.
#include <map>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "common/crypto/encryption.h"
#include "common/http/test_client.h"
#include "started_backend.h"
#include "support/http_server.h"
#include "support/saml_idp.h"

namespace zc::cloud::main {
namespace {

// The customer "cust-42" has its (managed) domain; "lone" has none.
const char* kWorld = R"SQL(
INSERT INTO domain (id, create_time, name, mm_size, is_service, history_time, type) VALUES
  (401, now(), 'cust-42', 1000, false, NULL, 'vms/managed');
INSERT INTO domain_nodes (id, path, name, domain_id, is_hidden) VALUES (41, '1.d401', 'cust-42', 401, false);
)SQL";

std::string Form(std::string_view value) { return "SAMLResponse=" + http::QueryEscape(value); }

std::string B64(std::string_view text) { return encryption::Base64Encode(encryption::AsBytes(text)); }

// One post to the Azure assertion route of version 1, with the body of the content type.
// headers: "Name: value\r\n" lines (the browser's cookie).
http::testing::Response PostAssertion(const RunningBackend& b, std::string_view type, std::string_view body,
                                      std::string_view headers = "") {
  return http::testing::RoundTrip(static_cast<uint16_t>(b.Port()),
                                  "POST /api/v1/azureSaml/acs HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" +
                                      std::string(headers) + "Content-Type: " + std::string(type) +
                                      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                                      std::string(body));
}
constexpr std::string_view kUrlencoded = "application/x-www-form-urlencoded";
constexpr std::string_view kMultipart = "multipart/form-data; boundary=x";
// A multipart form of one field.
std::string Multipart(std::string_view name, std::string_view value) {
  return "--x\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n" + std::string(value) +
         "\r\n--x--\r\n";
}

// The identity provider's metadata as Azure publishes it, for the test provider's certificate.
std::string AzureMetadata(const zc::testing::TestIdP& idp) {
  return R"(<md:EntityDescriptor xmlns:md="urn:oasis:names:tc:SAML:2.0:metadata" xmlns:ds="http://www.w3.org/2000/09/xmldsig#" entityID="https://idp.example.org"><md:IDPSSODescriptor protocolSupportEnumeration="urn:oasis:names:tc:SAML:2.0:protocol"><md:KeyDescriptor use="signing"><ds:KeyInfo><ds:X509Data><ds:X509Certificate>)" +
         idp.Cert() +
         R"(</ds:X509Certificate></ds:X509Data></ds:KeyInfo></md:KeyDescriptor><md:SingleLogoutService Binding="b" Location="https://idp.example.org/slo"/><md:SingleSignOnService Binding="b" Location="https://idp.example.org/sso"/></md:IDPSSODescriptor></md:EntityDescriptor>)";
}

// What a browser or a stranger may post in place of Azure's signed answer: each is refused as
// the sender's (4xx), never answered as the server's failure, and parks nobody.
struct Hostile {
  std::string name;
  std::string_view type;
  std::string body;
};
std::vector<Hostile> HostileAssertions() {
  return {
      {"a multipart form cut short", kMultipart, std::string("--x\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n") + '\0'},
      {"a multipart form cut short in its value", kMultipart,
       "--x\r\nContent-Disposition: form-data; name=\"SAMLResponse\"\r\n\r\nPHg+"},
      {"a multipart form without its boundary", "multipart/form-data", Multipart("SAMLResponse", B64("<a/>"))},
      {"a urlencoded form with a bad escape", kUrlencoded, "SAMLResponse=%zz"},
      {"no SAMLResponse", kUrlencoded, "other=1"},
      {"no body at all", kUrlencoded, ""},
      {"an empty SAMLResponse", kUrlencoded, "SAMLResponse="},
      {"an empty SAMLResponse in a multipart form", kMultipart, Multipart("SAMLResponse", "")},
      {"not Base64", kUrlencoded, Form("%%% not base64 %%%")},
      {"Base64 of what is not XML", kUrlencoded, Form(B64("hello, not XML"))},
      {"Base64 of XML of another root", kUrlencoded, Form(B64("<a xmlns=\"urn:other\"><b/></a>"))},
      {"a response without an assertion", kUrlencoded,
       Form(B64(R"(<samlp:Response xmlns:samlp="urn:oasis:names:tc:SAML:2.0:protocol" ID="_r" Version="2.0"/>)"))},
      {"a document type that expands", kUrlencoded,
       Form(B64(R"(<?xml version="1.0"?><!DOCTYPE r [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;">]><r>&b;</r>)"))},
      {"a NUL byte in the value", kUrlencoded, "SAMLResponse=%00"},
      {"a NUL byte inside the XML", kUrlencoded, Form(B64(std::string("<samlp:Response>") + '\0' + "</samlp:Response>"))},
      {"a NUL byte in a multipart value", kMultipart, Multipart("SAMLResponse", std::string("PH") + '\0' + "g+")},
      {"bytes that are not UTF-8", kUrlencoded, "SAMLResponse=%ff%fe"},
      {"a value near the body's limit", kUrlencoded, "SAMLResponse=" + std::string(1000000, 'A')},
      {"a body over the limit", kUrlencoded, "SAMLResponse=" + std::string(1100000, 'A')},
      {"JSON in place of a form", "application/json", R"({"SAMLResponse":"PHg+"})"},
  };
}

void ExpectRefusedAsTheSenders(RunningBackend& b) {
  for (const auto& h : HostileAssertions()) {
    SCOPED_TRACE(h.name);
    auto r = PostAssertion(b, h.type, h.body);
    EXPECT_GE(r.status, 400) << r.body;
    EXPECT_LT(r.status, 500) << r.body;
    EXPECT_FALSE(r.Has("location")) << r.Get("location");
  }
  EXPECT_EQ(b.Int("SELECT count(*) FROM users WHERE email LIKE '%@corp.example'"), 0);
}

// The default set-up has no Azure SAML login: a post to its route is refused as the sender's,
// whatever it carries.

// The settings of a back end whose customers log in through the acceptance provider at (the role
// given is announced on the queue).
void CustomersProvider(config::Config& c, zc::testing::TestIdP& at, const std::string& base) {
  c.App().Mode = "test";
  c.Queue().JetStreamURLs = {NatsURL()};
  c.App().TrustedTokenSecret = "saml-road-trusted-secret-0123456789abcdef";
  c.App().BasePath = base;
  c.Auth().DarvellSamlProdPath = "video.customer.example";
  c.Auth().DarvellSamlAcceptanceIssuer = "https://at.idp.example";
  c.Auth().DarvellSamlAcceptanceCertificate = at.Cert();
  c.Auth().DarvellSamlMailDomain = "customers.example";
}

TEST(SAMLRoad, TheAzureAssertionRouteWithoutAzureRefusesEveryPost) {
  RunningBackend b("");
  ExpectRefusedAsTheSenders(b);
  auto r = PostAssertion(b, kUrlencoded, Form(B64("<a/>")));
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_NE(r.body.find("error.azure.saml.login.disabled"), std::string::npos) << r.body;
}

// An Azure SAML login through the started back end: the client asks for a login request, Azure's
// signed answer to it is posted to the assertion route of version 1 (urlencoded or multipart, as
// a browser posts it), which parks the identity and sends the browser on; the client logs in with
// the request's id once. What is not Azure's signed answer to an issued request parks nothing and
// is refused as the sender's.
TEST(SAMLRoad, AnAzureAnswerParksItsIdentityAndNothingElseDoes) {
  zc::testing::TestIdP idp("azure");
  const std::string metadata = AzureMetadata(idp);
  zc::testing::LoopbackServer published([&](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(200);
    (void)w.Write(metadata);
  });
  RunningBackend b("", [&](config::Config& c) {
    c.Auth().AzureSAMLLoginEnabled = true;
    c.Auth().AzureSAMLMetadataUrl = "http://127.0.0.1:" + std::to_string(published.port()) + "/metadata";
    c.Auth().AzureSAMLEntityId = "app-1";
    c.App().BasePath = "https://cloud.example.org";
  });
  ExpectRefusedAsTheSenders(b);

  // The browser that asks keeps the request's mark in a cookie, sent with what it posts.
  std::map<std::string, std::string> cookies;
  auto request = [&] {
    auto r = b.Do("GET", "/users/loginByAzureSAML/request");
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = boost::json::parse(r.body, boost::json::storage_ptr(), {});
    std::string id(v.as_object().at("requestId").as_string());
    const std::string set = r.Get("set-cookie");
    EXPECT_TRUE(set.starts_with("azure_saml_login=")) << set;
    EXPECT_NE(set.find("; Path=/; Max-Age=900; HttpOnly; Secure; SameSite=None"), std::string::npos) << set;
    cookies[id] = "Cookie: " + set.substr(0, set.find(';')) + "\r\n";
    return id;
  };
  auto cookie = [&](const std::string& id) { return cookies.count(id) ? cookies[id] : std::string(); };
  auto shape = [&](std::string id, std::string email) {
    zc::testing::TestIdP::Shape s;
    s.sign = zc::testing::TestIdP::Shape::Sign::Assertion;
    s.inResponseTo = std::move(id);
    s.destination = "https://cloud.example.org/api/v1/azureSaml/acs";
    s.attributes = {{"http://schemas.xmlsoap.org/ws/2005/05/identity/claims/emailaddress", std::move(email)}};
    return s;
  };
  auto login = [&](const std::string& code, std::optional<std::string> headers = std::nullopt) {
    return b.Do("POST", "/users/loginByAzureSAML", headers.value_or(cookie(code)),
                boost::json::serialize(boost::json::object{{"clientID", "azure-web"}, {"code", code}}));
  };

  // Signed answers that are still refused: to a request never issued, unsigned, for another
  // application, confirmed for another request than the one they name.
  {
    auto stranger = shape("_not-issued", "ann@corp.example");
    auto unsigned_ = shape(request(), "ann@corp.example");
    unsigned_.sign = zc::testing::TestIdP::Shape::Sign::None;
    auto elsewhere = shape(request(), "ann@corp.example");
    elsewhere.audience = "app-2";
    // Another's answer, its assertion confirmed for that other's request, re-pointed at one's own.
    auto repointed = shape(request(), "ann@corp.example");
    repointed.confirmedRequest = request();
    for (const auto* s : {&stranger, &unsigned_, &elsewhere, &repointed}) {
      auto r = PostAssertion(b, kUrlencoded, Form(idp.Base64(*s)), cookie(s->inResponseTo));
      EXPECT_GE(r.status, 400) << r.body;
      EXPECT_LT(r.status, 500) << r.body;
      EXPECT_EQ(login(s->inResponseTo).status, 400) << "nothing parked for " << s->inResponseTo;
    }
  }

  // Someone asks for a request and sends another person to Azure with it: Azure's answer for that
  // person, posted by the person's browser (which holds no mark of the request), parks nothing
  // that the asker could collect.
  {
    const std::string id = request();
    auto posted = PostAssertion(b, kUrlencoded, Form(idp.Base64(shape(id, "victim@corp.example"))));
    EXPECT_EQ(posted.status, 403) << posted.body;
    EXPECT_EQ(login(id).status, 400) << "nothing parked for the asker";
    EXPECT_EQ(b.Int("SELECT count(*) FROM users WHERE email = 'victim@corp.example'"), 0);
  }

  // Azure's answers, posted as a browser posts them: the identity is parked, the browser goes on
  // to the sign-in page, and the request's id logs the user in once.
  for (bool multipart : {false, true}) {
    SCOPED_TRACE(multipart ? "multipart" : "urlencoded");
    const std::string id = request();
    const std::string email = std::string(multipart ? "bea" : "ann") + "@corp.example";
    const std::string answer = idp.Base64(shape(id, email));
    auto posted = multipart ? PostAssertion(b, kMultipart, Multipart("SAMLResponse", answer), cookie(id))
                            : PostAssertion(b, kUrlencoded, Form(answer), cookie(id));
    ASSERT_EQ(posted.status, 303) << posted.body;
    EXPECT_EQ(posted.Get("location"), "https://cloud.example.org/social_auth_success");
    auto again = PostAssertion(b, kUrlencoded, Form(answer), cookie(id));
    EXPECT_EQ(again.status / 100, 4) << "an answer posted again: " << again.body;
    auto stranger = login(id, "");
    EXPECT_EQ(stranger.status, 400) << "collected without the asking browser's cookie: " << stranger.body;
    auto tokens = login(id);
    ASSERT_EQ(tokens.status, 200) << tokens.body;
    EXPECT_NE(tokens.body.find("accessToken"), std::string::npos) << tokens.body;
    EXPECT_EQ(login(id).status, 400) << "the parked identity serves once";
    EXPECT_EQ(b.Int("SELECT count(*) FROM users WHERE email = '" + email + "'"), 1);
  }
}

TEST(SAMLRoad, ACustomersProviderLogsItsUserIntoTheCustomersDomain) {
  zc::testing::TestIdP at("at");
  RunningBackend b(kWorld, [&](config::Config& c) {
    CustomersProvider(c, at, "https://video-test.customer.example:8443");
  });
  auto post = [&](const std::string& body) {
    return http::testing::RoundTrip(
        static_cast<uint16_t>(b.Port()),
        "POST /api/v1/users/loginBySAML HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  zc::testing::TestIdP::Shape shape;
  shape.issuer = "https://at.idp.example";
  shape.attributes = {{"name", "Ann"}, {"TAZO_CUSTOMER_ID", "cust-42"}};

  // Refusals: no response, one nobody signed, one without a customer.
  auto none = post("other=1");
  EXPECT_EQ(none.status, 400) << none.body;
  EXPECT_NE(none.body.find("SAMLResponse not found"), std::string::npos) << none.body;
  auto unsigned_shape = shape;
  unsigned_shape.sign = zc::testing::TestIdP::Shape::Sign::None;
  auto forged = post(Form(at.Base64(unsigned_shape)));
  EXPECT_EQ(forged.status, 401) << forged.body;
  EXPECT_NE(forged.body.find("error.not.authenticated"), std::string::npos) << forged.body;
  auto anonymous_shape = shape;
  anonymous_shape.attributes = {{"name", "Ann"}};
  auto anonymous = post(Form(at.Base64(anonymous_shape)));
  EXPECT_EQ(anonymous.status, 401) << anonymous.body;
  // The provider's assertion for another of its services (only the assertion signed, no
  // destination on the response), posted here by that service or by one it showed it to.
  auto forwarded_shape = shape;
  forwarded_shape.sign = zc::testing::TestIdP::Shape::Sign::Assertion;
  forwarded_shape.audience = "https://other-app.example";
  forwarded_shape.recipient = "https://other-app.example/saml/acs";
  auto forwarded = post(Form(at.Base64(forwarded_shape)));
  EXPECT_EQ(forwarded.status, 401) << forwarded.body;
  EXPECT_FALSE(forwarded.Has("set-cookie"));
  EXPECT_EQ(b.Int("SELECT count(*) FROM user_session"), 0);
  EXPECT_EQ(b.Int("SELECT count(*) FROM users WHERE email = 'cust-42@customers.example'"), 0);

  // A customer without a domain goes back to the web client without cookies, and no session.
  auto lone_shape = shape;
  lone_shape.attributes = {{"name", "Lone"}, {"TAZO_CUSTOMER_ID", "lone"}};
  auto lone = post(Form(at.Base64(lone_shape)));
  EXPECT_EQ(lone.status, 302) << lone.body;
  EXPECT_EQ(lone.Get("location"), "https://video-test.customer.example:8443");
  EXPECT_FALSE(lone.Has("set-cookie"));
  EXPECT_EQ(b.Int("SELECT count(*) FROM user_session"), 0);

  // The customer's login: its user is made with the domain's role and gets a web session, whose
  // pair comes back in two cookies of ten seconds for the web client's host (no port).
  const std::string response = at.Base64(shape);
  auto login = post(Form("  " + response + "\r\n"));
  ASSERT_EQ(login.status, 302) << login.body;
  EXPECT_EQ(login.Get("location"), "https://video-test.customer.example:8443");
  std::map<std::string, std::string> cookies;
  for (auto [it, end] = login.headers.equal_range("set-cookie"); it != end; ++it) {
    const std::string& c = it->second;
    cookies[c.substr(0, c.find('='))] = c;
  }
  ASSERT_EQ(cookies.size(), 2u);
  for (const auto& [name, cookie] : cookies) {
    SCOPED_TRACE(cookie);
    EXPECT_NE(cookie.find("; Path=/; Domain=video-test.customer.example; Max-Age=10; Secure"), std::string::npos);
    EXPECT_EQ(cookie.find("HttpOnly"), std::string::npos);
  }
  const std::string access = cookies["accessToken"].substr(12, cookies["accessToken"].find(';') - 12);
  const int64_t user = b.Int("SELECT id FROM users WHERE email = 'cust-42@customers.example'");
  ASSERT_GT(user, 0);
  EXPECT_EQ(b.Int("SELECT create_user_id FROM domain WHERE id = 401"), user);
  EXPECT_EQ(b.Int("SELECT count(*) FROM direct_policies WHERE user_id = " + std::to_string(user) + " AND domain_id = 401"), 1);
  EXPECT_EQ(b.Int("SELECT count(*) FROM user_session WHERE user_id = " + std::to_string(user) +
                  " AND client_type = 'web' AND client_id ~ '^saml-cust-42-[0-9a-v]{20}$'"),
            1);
  auto me = b.Do("GET", "/me", RunningBackend::Bearer(access));
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_NE(me.body.find("cust-42@customers.example"), std::string::npos) << me.body;

  // The same signed response posted again logs nobody in.
  auto replay = post(Form(response));
  EXPECT_EQ(replay.status, 401) << replay.body;
  EXPECT_FALSE(replay.Has("set-cookie"));
  // A new one finds the same user and the role already given: one more session.
  auto again = post(Form(at.Base64(shape)));
  EXPECT_EQ(again.status, 302) << again.body;
  EXPECT_EQ(b.Int("SELECT count(*) FROM users WHERE email = 'cust-42@customers.example'"), 1);
  EXPECT_EQ(b.Int("SELECT count(*) FROM user_session WHERE user_id = " + std::to_string(user)), 2);
  // A blocked account gets no session.
  b.Sql("UPDATE users SET is_blocked = true WHERE id = " + std::to_string(user));
  auto blocked = post(Form(at.Base64(shape)));
  EXPECT_EQ(blocked.status, 401) << blocked.body;
  EXPECT_NE(blocked.body.find("error.user.blocked"), std::string::npos) << blocked.body;
  EXPECT_FALSE(blocked.Has("set-cookie"));
  EXPECT_EQ(b.Int("SELECT count(*) FROM user_session WHERE user_id = " + std::to_string(user)), 2);
}

// An ordinary user's own sites, one named after the customer "cust-42" beside the customer's
// managed domain 401, one after "cust-9", who has no domain.
const char* kSitesNamedAfterCustomers = R"SQL(
INSERT INTO users (id, name, surname, password, email, zn_password, locale, create_time) VALUES
  (151, 'Normal', '', 'h', 'normal1@x.example', '', 'en', now());
INSERT INTO domain (id, create_time, name, mm_size, is_service, type, create_user_id) VALUES
  (401, now(), 'cust-42', 1000, false, 'vms/managed', NULL), (402, now(), 'cust-42', 0, false, 'vms/on-site', 151),
  (403, now(), 'cust-9', 0, false, 'vms/on-site', 151);
INSERT INTO domain_nodes (id, path, name, domain_id, is_hidden) VALUES
  (41, '1.d401', 'cust-42', 401, false), (42, '1.d402', 'cust-42', 402, false), (43, '1.d403', 'cust-9', 403, false);
)SQL";

// A user's site named after a customer is never the customer's domain: the customer with his
// managed domain logs in there, and one without a domain goes back without cookies.
TEST(SAMLRoad, ASiteAUserConnectedIsNeverACustomersDomain) {
  zc::testing::TestIdP at("at");
  RunningBackend b(kSitesNamedAfterCustomers, [&](config::Config& c) {
    CustomersProvider(c, at, "https://video-test.customer.example");
  });
  auto login = [&](const std::string& customer) {
    zc::testing::TestIdP::Shape shape;
    shape.issuer = "https://at.idp.example";
    shape.attributes = {{"name", "Ann"}, {"TAZO_CUSTOMER_ID", customer}};
    const std::string body = Form(at.Base64(shape));
    return http::testing::RoundTrip(
        static_cast<uint16_t>(b.Port()),
        "POST /api/v1/users/loginBySAML HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body);
  };

  auto out = login("cust-9");
  EXPECT_EQ(out.status, 302) << out.body;
  EXPECT_FALSE(out.Has("set-cookie"));
  EXPECT_EQ(b.Int("SELECT count(*) FROM users WHERE email = 'cust-9@customers.example'"), 0);

  auto in = login("cust-42");
  EXPECT_EQ(in.status, 302) << in.body;
  EXPECT_TRUE(in.Has("set-cookie"));
  const int64_t customer = b.Int("SELECT id FROM users WHERE email = 'cust-42@customers.example'");
  ASSERT_GT(customer, 0);
  EXPECT_EQ(b.Int("SELECT create_user_id FROM domain WHERE id = 401"), customer);
  EXPECT_EQ(b.Int("SELECT count(*) FROM direct_policies WHERE user_id = " + std::to_string(customer) + " AND domain_id = 401"), 1);

  // The user's sites stay his, and nobody was given a role there.
  EXPECT_EQ(b.Int("SELECT count(*) FROM domain WHERE id IN (402, 403) AND create_user_id = 151"), 2);
  EXPECT_EQ(b.Int("SELECT count(*) FROM direct_policies WHERE domain_id IN (402, 403)"), 0);
  EXPECT_EQ(b.Int("SELECT count(*) FROM user_session us JOIN users u ON u.id = us.user_id WHERE u.id <> " +
                  std::to_string(customer)),
            0);
}

// A provider that lays its signed documents out on lines, one element a line: its user logs in
// as any other's, whether it signs the response or the assertion.
TEST(SAMLRoad, AProviderThatWritesItsDocumentsOnLinesLogsItsUserIn) {
  zc::testing::TestIdP at("at");
  RunningBackend b(kWorld, [&](config::Config& c) {
    CustomersProvider(c, at, "https://video-test.customer.example");
  });
  int sessions = 0;
  for (auto sign : {zc::testing::TestIdP::Shape::Sign::Response, zc::testing::TestIdP::Shape::Sign::Assertion}) {
    zc::testing::TestIdP::Shape shape;
    shape.issuer = "https://at.idp.example";
    shape.sign = sign;
    shape.lines = true;
    shape.attributes = {{"name", "Ann"}, {"TAZO_CUSTOMER_ID", "cust-42"}};
    const std::string body = Form(at.Base64(shape));
    auto login = http::testing::RoundTrip(
        static_cast<uint16_t>(b.Port()),
        "POST /api/v1/users/loginBySAML HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(login.status, 302) << login.body;
    EXPECT_TRUE(login.Has("set-cookie"));
    EXPECT_EQ(b.Int("SELECT count(*) FROM user_session us JOIN users u ON u.id = us.user_id "
                    "WHERE u.email = 'cust-42@customers.example'"),
              ++sessions);
  }
}

}  // namespace
}  // namespace zc::cloud::main
