// The customer SAML login of the version-1 API through the started back end over HTTP: a test
// identity provider (its key made here, its responses signed with xmlsec1) vouches for a
// customer; the customer's user is made with a role in the customer's domain and leaves with a
// web session in two short-lived cookies; a customer without a domain goes back without cookies;
// what the provider did not sign, or signed once already, logs nobody in.
#include <map>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "common/http/test_client.h"
#include "started_backend.h"
#include "support/saml_idp.h"

namespace zc::cloud::main {
namespace {

// The customer "cust-42" has its domain; "lone" has none.
const char* kWorld = R"SQL(
INSERT INTO domain (id, create_time, name, mm_size, is_service, history_time) VALUES
  (401, now(), 'cust-42', 1000, false, NULL);
INSERT INTO domain_nodes (id, path, name, domain_id, is_hidden) VALUES (41, '1.d401', 'cust-42', 401, false);
)SQL";

std::string Form(std::string_view value) { return "SAMLResponse=" + http::QueryEscape(value); }

TEST(SAMLRoad, ACustomersProviderLogsItsUserIntoTheCustomersDomain) {
  zc::testing::TestIdP at("at");
  RunningBackend b(kWorld, [&](config::Config& c) {
    c.App().Mode = "test";
    c.Queue().JetStreamURLs = {NatsURL()};  // the role given is announced
    c.App().TrustedTokenSecret = "saml-road-trusted-secret-0123456789abcdef";
    c.App().BasePath = "https://video-test.customer.example:8443";
    c.Auth().DarvellSamlProdPath = "video.customer.example";
    c.Auth().DarvellSamlAcceptanceIssuer = "https://at.idp.example";
    c.Auth().DarvellSamlAcceptanceCertificate = at.Cert();
    c.Auth().DarvellSamlMailDomain = "customers.example";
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
  EXPECT_EQ(b.Int("SELECT count(*) FROM user_session"), 0);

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

}  // namespace
}  // namespace zc::cloud::main
