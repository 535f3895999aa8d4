// A small OpenID Connect provider of the tests' own on loopback, for the Okta and ReveDU logins:
// its discovery document, key set, token endpoint and (ReveDU) administration API, its ID tokens
// signed with a test key.
#pragma once

#include <boost/json.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "common/http/http.h"
#include "common/jwt/jwks.h"
#include "common/jwt/jwt.h"
#include "cloud/services/auth/fake_support.h"
#include "support/http_server.h"

namespace zc::services::auth::testing {

inline std::string Param(const std::string& url, const std::string& name) {
  auto q = url.find('?');
  auto [values, err] = http::ParseQuery(url.substr(q + 1));
  return std::string(values.Get(name));
}

// An OpenID Connect provider: discovery at "/.well-known/openid-configuration" (Okta) or fixed
// "/oidc/..." paths (ReveDU), both served. The next ID token's claims can be bent by a test.
class FakeOIDC {
 public:
  FakeOIDC() {
    key_ = jwt::GenerateRSAKey().value();
    stranger_ = jwt::GenerateRSAKey().value();
  }
  std::string Issuer() const { return fmt::format("http://127.0.0.1:{}", server.port()); }
  std::string Domain() const { return fmt::format("127.0.0.1:{}", server.port()); }

  std::mutex mu;
  std::string clientID = "client-1";
  std::string nonce;                 // the nonce of the next ID token (taken from the auth URL by tests)
  std::string audience;              // empty: clientID
  std::string issuer;                // empty: Issuer()
  int64_t expOffset = 300;           // seconds from now
  bool emailVerified = true;
  bool signWithStranger = false;
  bool badAtHash = false;
  bool omitIDToken = false;
  std::string discoveryIssuer;       // empty: Issuer()
  std::string userType = "resident";
  // The next ID token: its subject, e-mail and name, the claims left out, and how it is signed
  // ("RS256" with the set's key, "none" unsigned, "HS256" keyed with the set's public key).
  std::string sub = "sub-42", email = "ann@example.org", name = "Ann";
  std::set<std::string> omit;
  std::string alg = "RS256";
  int tokenStatus = 200, jwksStatus = 200;
  // The answers of this path carry a member "pad" of padBytes bytes beside their own (still JSON
  // that a login could read whole).
  std::string padPath;
  size_t padBytes = 0;
  std::atomic<int> tokenCalls{0}, gqlCalls{0};
  std::string lastTokenForm, lastTokenAuth, lastGQL;

  zc::testing::LoopbackServer server{[this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); }};

 private:
  void JSON(http::ResponseWriter& w, int status, const std::string& body) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    if (padding_ && body.starts_with("{")) {
      (void)w.Write(R"({"pad":")" + std::string(padBytes, 'x') + "\"," + body.substr(1));
      return;
    }
    (void)w.Write(body);
  }
  void Serve(http::ResponseWriter& w, http::Request& r) {
    std::lock_guard lock(mu);
    padding_ = !padPath.empty() && r.path == padPath;
    if (r.path == "/.well-known/openid-configuration") {
      boost::json::object d;
      d["issuer"] = discoveryIssuer.empty() ? Issuer() + "/" : discoveryIssuer;
      d["authorization_endpoint"] = Issuer() + "/oauth2/v1/authorize";
      d["token_endpoint"] = Issuer() + "/oidc/token";
      d["jwks_uri"] = Issuer() + "/oidc/jwks";
      return JSON(w, 200, boost::json::serialize(d));
    }
    if (r.path == "/oidc/jwks") {
      if (jwksStatus != 200) return JSON(w, jwksStatus, "{}");
      return JSON(w, 200, R"({"keys":[)" + jwt::PublicJWK(key_, "k1", "RS256").value() + "]}");
    }
    if (r.path == "/oidc/token") {
      ++tokenCalls;
      if (tokenStatus != 200) return JSON(w, tokenStatus, R"({"error":"invalid_grant"})");
      lastTokenForm = r.body;
      lastTokenAuth = std::string(r.header.Get("Authorization"));
      const std::string access = "access-" + std::to_string(tokenCalls.load());
      boost::json::object claims;
      claims["iss"] = issuer.empty() ? Issuer() : issuer;
      claims["sub"] = sub;
      claims["aud"] = audience.empty() ? clientID : audience;
      claims["exp"] = Now() + expOffset;
      claims["iat"] = Now();
      claims["nonce"] = nonce;
      claims["email"] = email;
      claims["email_verified"] = emailVerified;
      claims["name"] = name;
      claims["locale"] = "en";
      claims["at_hash"] = badAtHash ? jwt::AccessTokenHash("other") : jwt::AccessTokenHash(access);
      for (const auto& c : omit) claims.erase(c);
      const std::string payload = boost::json::serialize(claims);
      std::string id;
      if (alg == "none") {
        id = jwt::Base64URLEncode(R"({"alg":"none","kid":"k1"})") + "." + jwt::Base64URLEncode(payload) + ".";
      } else if (alg == "HS256") {
        id = jwt::SignHS256(payload, jwt::PublicJWK(key_, "k1", "RS256").value());
      } else {
        id = jwt::SignJWS(R"({"alg":"RS256","kid":"k1","typ":"JWT"})", payload, signWithStranger ? stranger_ : key_, "RS256")
                 .value();
      }
      boost::json::object t;
      t["access_token"] = access;
      t["token_type"] = "Bearer";
      if (!omitIDToken) t["id_token"] = id;
      return JSON(w, 200, boost::json::serialize(t));
    }
    if (r.path == "/admin/api") {
      ++gqlCalls;
      lastGQL = r.body + "|" + std::string(r.header.Get("Authorization"));
      if (r.body.find("authenticatedUser") != std::string::npos) {
        return JSON(w, 200, R"({"data":{"authenticatedUser":{"id":"rd-7","name":"Ann","locale":"ru","email":"ann@example.org","phone":"+7900","type":")" +
                                userType + R"("}}})");
      }
      return JSON(w, 200,
                  R"({"data":{"Resident":{"unitName":"12","address":"Main st 1","isVerifiedByManagingCompany":true,
                  "property":{"map":{"sections":[{"name":"A","floors":[{"units":[{"label":"11"}]}]},
                  {"name":"B","floors":[{"units":[{"label":"10"}]},{"units":[{"label":"12"}]}]},
                  {"name":"C","floors":[{"units":[{"label":"12"}]}]}]}}}}})");
    }
    w.WriteHeader(404);
  }

  jwt::PKey key_, stranger_;
  bool padding_ = false;
};

}  // namespace zc::services::auth::testing
