// The client side of OAuth 2.0 and OpenID Connect that the provider logins share: discovery, the
// authorisation-code URL, the code exchange, the provider's key set and the ID-token check.
//
// Every call goes through the HTTP client it is given (the shared 20 s client in production).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/fiber/fiber.h"
#include "common/httpclient/client.h"
#include "common/jwt/jwks.h"

namespace zc::services::auth::oidc {

// The most bytes of a provider's answer that a login reads: discovery documents, key sets, token
// answers and profiles run to a few KiB. A longer answer fails the call ("response body over
// <n> bytes") before it is held whole.
constexpr size_t kMaxAnswerBytes = size_t{1} << 20;

// Causes a failure carries: the provider's token endpoint refused the code (an answer 4xx); the
// provider's key set could not be had (not reached, or an answer that is no key set).
const Error& ErrGrantRefused();
const Error& ErrKeySetUnavailable();

struct Endpoints {
  std::string Issuer, AuthURL, TokenURL, JWKSURL, UserInfoURL;
};

// Reads issuer + "/.well-known/openid-configuration"; the document must name the same issuer.
// Errors: "oidc: failed to get provider configuration: %w", "oidc: issuer did not match the
// issuer returned by provider, expected %q got %q".
Result<Endpoints> Discover(const httpclient::Client& client, std::string issuer);

// The provider's key set, fetched on first use and again when a token names a key it lacks
// (at most once per `refetchAfter`, ten seconds). One fetch runs at a time and no lock is held
// across it: a token whose key the set holds is checked at once while another login waits for a
// fetch (which the client's limit bounds); the logins that need the fetch share it.
class KeySource {
 public:
  KeySource(const httpclient::Client& client, std::string jwksURL,
            std::chrono::steady_clock::duration refetchAfter = std::chrono::seconds(10))
      : client_(client), url_(std::move(jwksURL)), refetchAfter_(refetchAfter) {}
  Result<jwt::VerifiedJWS> Verify(std::string_view token, const std::vector<std::string>& algs);

 private:
  Result<jwt::KeySet> fetch();

  const httpclient::Client& client_;
  std::string url_;
  std::chrono::steady_clock::duration refetchAfter_;
  std::mutex mu_;  // guards what follows, never held across a fetch
  fiber::CondVar fetchEnded_;
  std::shared_ptr<const jwt::KeySet> keys_;
  std::chrono::steady_clock::time_point fetched_{};
  bool fetching_ = false;
  uint64_t fetches_ = 0;  // fetches ended so far
  Error lastFetch_;       // the last fetch's failure, nil after one that served
};

// The claims of an ID token that the logins read; Raw is the whole payload JSON.
struct IDToken {
  std::string Issuer, Subject, Nonce, AtHash;
  std::vector<std::string> Audience;
  int64_t Expiry = 0, IssuedAt = 0;
  std::string Email, Name, Locale;
  bool EmailVerified = false;  // "email_verified" true (or "true")
  std::string Raw;
};

// Reads the claims of a payload ("oidc: malformed jwt payload: %w").
Result<IDToken> ParseClaims(std::string_view payloadJSON);

class IDTokenVerifier {
 public:
  IDTokenVerifier(std::shared_ptr<KeySource> keys, std::string issuer, std::string clientID,
                  std::vector<std::string> algs = {"RS256"}, std::function<int64_t()> unixNow = {});
  // Signature, issuer, audience (the client id among "aud") and expiry. Errors:
  // "oidc: id token issued by a different provider, expected %q got %q", "oidc: expected
  // audience %q got %q", "oidc: token is expired (Token Expiry: %s)", and the key set's.
  Result<IDToken> Verify(std::string_view token) const;

 private:
  std::shared_ptr<KeySource> keys_;
  std::string issuer_, clientID_;
  std::vector<std::string> algs_;
  std::function<int64_t()> now_;
};

// The access token against the ID token's "at_hash": "oidc: id token did not have an access
// token hash", "oidc: access token hash does not match value in ID token".
Error VerifyAccessToken(const IDToken& idToken, std::string_view accessToken);

struct TokenResponse {
  std::string AccessToken, TokenType, RefreshToken;
  std::optional<std::string> IDToken;  // set when "id_token" is a text
  int64_t ExpiresIn = 0;
  std::string Raw;
};

struct OAuth2Config {
  std::string ClientID, ClientSecret, AuthURL, TokenURL, RedirectURL;
  std::vector<std::string> Scopes;
  // The client secret goes as form fields of the token request, not as basic authorisation.
  bool SecretInParams = false;

  // The authorisation-code URL: response_type, client_id, redirect_uri, scope, state and the
  // extra parameters, in key order.
  std::string AuthCodeURL(std::string_view state, const std::map<std::string, std::string>& extra = {}) const;
  // The code exchange. Errors: "oauth2: cannot fetch token: %d\nResponse: %s" and the client's.
  Result<TokenResponse> Exchange(const httpclient::Client& client, const Context& ctx, std::string_view code) const;
};

// "a=1&b=2" of the pairs, keys in order, values query-escaped.
std::string EncodeForm(const std::map<std::string, std::string>& values);

}  // namespace zc::services::auth::oidc
