// The authorization server's handler record and what its three parts share (set-up and
// registration in server.cpp, the authorization endpoint in authorize.cpp, the token endpoint in
// token.cpp). Internal to the module.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "cloud/handler/oauth/api.h"
#include "cloud/handler/oauth/oauth.h"
#include "cloud/handler/oauth/parse.h"
#include "cloud/model/claims.h"
#include "cloud/model/user.h"
#include "cloud/util/kvstore/kvstore.h"
#include "cloud/util/msgpack/msgpack.h"
#include "cloud/util/ratecontrol/ratecontrol.h"
#include "common/cache/lru_cache.h"
#include "common/http/http.h"
#include "common/http/cookies.h"
#include "common/time/time.h"

namespace zc::oauth {

// A parked authorization request, under the session key in "oauth:login_req".
struct OAuthLoginRequest {
  std::string ClientID;
  std::string RedirectURI;
  std::string State;
  std::string CodeChallenge;
  std::string CodeChallengeMethod;
  std::string Scope;
  std::string Nonce;

  static constexpr auto MsgpackFields() {
    using T = OAuthLoginRequest;
    return zc::Fields(msgpack::Field{"client_id", &T::ClientID}, msgpack::Field{"redirect_uri", &T::RedirectURI},
                      msgpack::Field{"state", &T::State}, msgpack::Field{"code_challenge", &T::CodeChallenge},
                      msgpack::Field{"code_challenge_method", &T::CodeChallengeMethod},
                      msgpack::Field{"scope", &T::Scope}, msgpack::Field{"nonce", &T::Nonce});
  }
};

// An authorization code's record, under the code in "oauth:code". The code itself is not kept in
// it ("code" stays empty): the store's key names it.
struct OAuthAuthorizationCode {
  std::string Code;
  std::string ClientID;
  int64_t UserID = 0;
  std::string RedirectURI;
  std::string CodeChallenge;
  std::string CodeChallengeMethod;
  std::string Scope;
  Time IssuedAt{};

  static constexpr auto MsgpackFields() {
    using T = OAuthAuthorizationCode;
    return zc::Fields(msgpack::Field{"code", &T::Code}, msgpack::Field{"client_id", &T::ClientID},
                      msgpack::Field{"user_id", &T::UserID}, msgpack::Field{"redirect_uri", &T::RedirectURI},
                      msgpack::Field{"code_challenge", &T::CodeChallenge},
                      msgpack::Field{"code_challenge_method", &T::CodeChallengeMethod},
                      msgpack::Field{"scope", &T::Scope}, msgpack::Field{"issued_at", &T::IssuedAt});
  }
};

// What a redeemed code gave, under the code in "oauth:code_spent" for kSpentCodeLifetime: a second
// redemption of the code ends that grant (RFC 6749 section 4.1.2).
struct OAuthSpentCode {
  std::string ClientID;
  int64_t UserID = 0;

  static constexpr auto MsgpackFields() {
    using T = OAuthSpentCode;
    return zc::Fields(msgpack::Field{"client_id", &T::ClientID}, msgpack::Field{"user_id", &T::UserID});
  }
};

inline constexpr const char* kSpentCodePrefix = "oauth:code_spent";
// As long as a refresh token may live: a replay a day later still ends the grant.
inline constexpr std::chrono::hours kSpentCodeLifetime{24 * 30};
inline constexpr std::string_view kSessionCookie = http::kOAuthSessionCookie;

// n random bytes in URL-safe Base64 without padding (24 bytes: 32 characters; 32: 43).
Result<std::string> generateOpaqueToken(size_t n);
// The key a code or session key is stored under: its SHA-256 in URL-safe Base64, so that what the
// store holds opens nothing.
std::string StoreKey(std::string_view secret);
// HMAC-SHA-256 of the session key with the access-token secret, URL-safe Base64 (43 characters).
std::string signCSRF(std::string_view sessionKey, std::string_view secret);
// Whether a store or key-value store error says that no such record exists.
bool NoSuchEntry(const Error& err);
// Equal texts, compared in a time that does not depend on where they differ.
bool EqualSecrets(std::string_view a, std::string_view b);
// The S256 check of RFC 7636: Base64url(SHA-256(verifier)) equals the challenge.
bool verifyPKCE(std::string_view verifier, std::string_view challenge);
// A duration as Go writes it ("1m0s", "10m0s", "1.5s").
std::string GoDuration(std::chrono::nanoseconds d);

// The values of the success log line of the token endpoint.
struct JWTInfo {
  int parts = 0;
  std::string alg, typ, sub;
  int64_t exp = 0, iat = 0;
};
JWTInfo jwtInfo(std::string_view token);

class Server final : public api::StrictServerInterface, public api::AuthMiddleWares,
                     public std::enable_shared_from_this<Server> {
 public:
  explicit Server(Deps deps);
  void Mount(const http::RouteGroup& root);

  // The generated operations.
  zc::openapi::Response GetAuthorizationServerMetadata(zc::openapi::RequestContext& ctx,
                                                      api::GetAuthorizationServerMetadataRequestObject request) override;
  zc::openapi::Response GetProtectedResourceMetadata(zc::openapi::RequestContext& ctx,
                                                    api::GetProtectedResourceMetadataRequestObject request) override;
  zc::openapi::Response RegisterClient(zc::openapi::RequestContext& ctx, api::RegisterClientRequestObject request) override;

  // The routes of their own.
  void authorizeGET(http::ResponseWriter& w, http::Request& r);
  void authorizePOST(http::ResponseWriter& w, http::Request& r);
  void token(http::ResponseWriter& w, http::Request& r);

  const std::string& BaseURL() const { return baseURL_; }
  const Deps& deps() const { return deps_; }

 private:
  std::chrono::nanoseconds authCodeTTL() const;
  std::chrono::nanoseconds loginReqTTL() const;
  std::shared_ptr<model::DBContext> newContext(const http::Request& r) const;

  // Authorization endpoint (authorize.cpp).
  void renderErrorPage(http::ResponseWriter& w, int status, std::string_view message) const;
  void redirectError(http::ResponseWriter& w, std::string_view uri, std::string_view state, std::string_view error,
                     std::string_view description) const;
  bool validateAuthorizeRequest(http::ResponseWriter& w, model::DBContext& ctx, std::string_view redirectURI,
                                std::string_view state, std::string_view responseType, std::string_view challenge,
                                std::string_view method) const;
  void issueAuthCodeAndRedirect(http::ResponseWriter& w, model::DBContext& ctx, const OAuthLoginRequest& req,
                                int64_t userID);

  // Token endpoint (token.cpp).
  // Secrets that clients proved, as their SHA-256 per client id and stored hash: a client that
  // authenticates again costs no second bcrypt.
  struct ClientCheck {
    cache::LRUCache<std::string> proven;
  };
  // Whether the client may go on (a client id that names no registered client may); else the
  // answer is written.
  bool authenticateClient(http::ResponseWriter& w, model::DBContext& ctx, const http::Request& r,
                          const std::string& clientID);
  // Whether the request proves the registered client: one registered with "none" needs nothing,
  // any other its secret by HTTP Basic under its own id.
  bool clientProven(const http::Request& r, const std::string& clientID, const model::auth::OAuthClient& client);
  // The refusal of a client that did not prove itself, logged and written.
  void refuseClient(http::ResponseWriter& w, model::DBContext& ctx, const http::Request& r, const std::string& clientID);
  void tokenAuthorizationCode(http::ResponseWriter& w, model::DBContext& ctx, const http::Request& r,
                              TokenRequest req);
  void tokenRefresh(http::ResponseWriter& w, model::DBContext& ctx, const http::Request& r, TokenRequest req);
  void revokeSpentCode(model::DBContext& ctx, const std::string& code);
  void writeTokens(http::ResponseWriter& w, model::DBContext& ctx, const model::OAuthTokens& tokens,
                   std::string_view logText, const log::Logger& line);

  Deps deps_;
  std::string baseURL_;
  bool dcrEnabled_ = true;
  std::shared_ptr<kvstore::KVStore<OAuthAuthorizationCode>> authCodes_;
  std::shared_ptr<kvstore::KVStore<OAuthLoginRequest>> loginReqs_;
  std::shared_ptr<kvstore::KVStore<OAuthSpentCode>> spentCodes_;
  std::shared_ptr<util::BucketRateLimiter> dcrLimiter_;
  std::shared_ptr<util::BucketRateLimiter> loginReqLimiter_;
  std::unique_ptr<ClientCheck> checks_ = std::make_unique<ClientCheck>();
};

// Answers of the JSON endpoints: {"error", "error_description"} with the status, never cached.
void WriteOAuthError(http::ResponseWriter& w, int status, std::string_view error, std::string_view description = {});

}  // namespace zc::oauth
