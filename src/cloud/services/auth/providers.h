// The OpenID Connect logins of outside identity providers: an organisation's Okta tenant and
// ReveDU. Each login starts with a fresh random state and nonce sealed (AES-256-GCM under a key
// made at start) into a text that the caller keeps in a cookie; the callback must bring the same
// state back, and the provider's ID token must carry the same nonce, be signed with a key of the
// provider's key set, name the provider as issuer and this client as audience, and not be
// expired. A login started before a restart cannot be finished after it. A state serves one
// callback, within the lifetime of its cookie: a second callback with it, or a later one, is
// refused.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "cloud/config/config.h"
#include "cloud/model/login/login.h"
#include "cloud/services/auth/oidc.h"
#include "common/context.h"
#include "common/error.h"
#include "common/httpclient/client.h"
#include "common/log.h"

namespace zc::services::auth {

// Seals login states for the caller's cookie.
class StateSealer {
 public:
  StateSealer();
  std::string Seal(std::string_view plain) const;
  // The plain text; errors when the text is not Base64 or was not sealed by this process.
  Result<std::string> Open(std::string_view sealed) const;

 private:
  std::string key_;
};

// 24 random bytes in standard Base64 (32 characters): login states and nonces.
std::string NewRandomText();

// A browser that begins several logins of one provider (two tabs, a double click) keeps the
// sealed states of its last kStatesKept in its cookie, newest first, "."-separated; a callback
// is taken with any of them, each still serving one callback within its own lifetime.
inline constexpr size_t kStatesKept = 4;
// The cookie's value once a browser whose cookie holds `cookie` begins the login sealed as
// `sealed`: that state first, then the newest kStatesKept - 1 of the cookie that have the form
// a sealed state has (anything else in it is dropped, so the cookie stays small).
std::string WithState(std::string_view cookie, std::string_view sealed);

// The cause a callback's failure carries when the login is refused (a state that is not this
// browser's, spent or too old, an ID token that does not hold), as against a provider that
// could not be reached: callers answer it as a refused login.
const Error& ErrLoginRefused();

// How long a login's sealed state is taken: the lifetimes of the cookies that keep them.
inline constexpr int64_t kOktaStateLifetimeSec = 30;
inline constexpr int64_t kReveDUStateLifetimeSec = 300;

// The states whose callback came, each kept until it would be too old anyway.
class SpentStates {
 public:
  // False when the state was spent already.
  bool Spend(const std::string& state, int64_t expiresAt, int64_t now);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, int64_t> spent_;
  size_t nextSweep_ = 1024;
};

// How the clients reach their providers; tests point them at a fake provider on loopback.
struct ProviderOptions {
  std::string Scheme = "https";
  // The shared client with the 20 s limit when null.
  const httpclient::Client* Client = nullptr;
  std::function<int64_t()> UnixNow;
};

class OktaAuthenticator {
 public:
  // None when Okta login is off. The provider is discovered at "https://" + OktaDomain + "/";
  // its failure is returned (start-up then stops).
  static Result<std::shared_ptr<OktaAuthenticator>> New(const log::Logger& logger, const cloud::config::Config& cfg,
                                                        ProviderOptions opts = {});

  Result<model::OktaRedirectInfo> GenerateAuthURL(const Context& ctx) const;
  Result<model::AuthUserInfo> GetUserInfoFromOktaByCode(const Context& ctx,
                                                        const model::OktaAuthCallbackParams& params) const;

  const oidc::OAuth2Config& Config() const { return config_; }

 private:
  OktaAuthenticator() = default;
  const httpclient::Client* client_ = nullptr;
  oidc::Endpoints endpoints_;
  oidc::OAuth2Config config_;
  std::unique_ptr<oidc::IDTokenVerifier> verifier_;
  StateSealer sealer_;
  std::function<int64_t()> now_;
  mutable SpentStates spent_;
};

// ReveDU's callback: the code, the state of the query and of the cookie, and the resident id
// the web client chose (none for staff).
struct ReveDUCallbackParams {
  std::string Code;
  std::string QueryState;
  std::string CookieState;
  std::optional<std::string> ResidentID;
};

class ReveDUAuthenticator {
 public:
  // None when ReveDU login is off. The callback BasePath + "/radu-vo/oidc/callback" must begin
  // with "https://".
  static Result<std::shared_ptr<ReveDUAuthenticator>> New(const log::Logger& logger, const cloud::config::Config& cfg,
                                                          ProviderOptions opts = {});

  // The authorisation URL (response in the URL fragment) and the sealed state and nonce.
  Result<model::OIDCRedirectInfo> GetAuthRedirectURL() const;
  Result<model::ReveDUUserInfo> GetUserInfoFromReveDUByCode(const Context& ctx, const ReveDUCallbackParams& params) const;

 private:
  ReveDUAuthenticator() = default;
  // One query of the administration API with the user's access token; the "data" object.
  Result<std::string> graphQL(const std::string& accessToken, const std::string& query,
                              const std::string& variablesJSON) const;

  const httpclient::Client* client_ = nullptr;
  std::string adminAPI_;
  oidc::OAuth2Config config_;
  std::unique_ptr<oidc::IDTokenVerifier> verifier_;
  StateSealer sealer_;
  std::function<int64_t()> now_;
  mutable SpentStates spent_;
};

}  // namespace zc::services::auth
