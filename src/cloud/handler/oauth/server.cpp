// Set-up, the two metadata documents, client registration and the small pieces the authorization
// and token endpoints share.
#include "cloud/handler/oauth/server.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "cloud/appservices/infrastructure/audit/audit.h"
#include "cloud/appservices/user/service.h"
#include "cloud/errors/entity.h"
#include "cloud/errors/store.h"
#include "cloud/model/appcontext/appcontext.h"
#include "cloud/model/audit.h"
#include "cloud/store/postgres/oauth_store.h"
#include "cloud/store/postgres/store.h"
#include "cloud/util/errorsutil/httperror/httperror.h"
#include "common/boostlib/json_parse.h"
#include "common/http/clientip.h"
#include "common/json/codec.h"
#include "common/jwt/jwt.h"
#include "common/slowhash/slowhash.h"
#include "common/unavailable.h"
#include "common/uuid.h"

namespace zc::oauth {

using namespace std::chrono_literals;

namespace {

// These two apply through Lifetime when the setting is zero or less. The warning in
// InitOAuthHandlers spells both values out and must change with them.
constexpr auto kDefaultAuthCodeTTL = std::chrono::nanoseconds(60s);
constexpr auto kDefaultLoginReqTTL = std::chrono::nanoseconds(10min);
// bcrypt's cost is an exponent of two: 10 means 1024 rounds, and each step up doubles the hashing
// time of a registration that gets a secret.
constexpr int kSecretHashCost = 10;

// Serialized here because the callers pass the text to log::RawJSON as finished JSON. An empty
// list gives "[]".
std::string JSONList(const std::vector<std::string>& items) {
  boost::json::array a;
  for (const auto& s : items) a.emplace_back(s);
  return boost::json::serialize(a);
}

// Adapter through which the OAuth server reaches the Postgres store as an OAuthClientStore. It
// shares ownership, so the store lives at least as long as the adapter.
class StoreClients final : public OAuthClientStore {
 public:
  explicit StoreClients(std::shared_ptr<store::Store> s) : store_(std::move(s)) {}
  Error CreateOAuthClient(model::DBContext& ctx, const model::auth::OAuthClient& client) override {
    return store_->CreateOAuthClient(ctx, client);
  }
  Result<model::auth::OAuthClient> GetOAuthClientByClientID(model::DBContext& ctx,
                                                           const std::string& clientID) override {
    return store_->GetOAuthClientByClientID(ctx, clientID);
  }
  Result<UserAndClient> GetUserAndClient(model::DBContext& ctx, int64_t userID, const std::string& clientID,
                                         const std::function<void()>& meanwhile) override {
    // This lookup goes through an OAuthPQStore made around the shared store for the one call; the
    // meanwhile callback is passed on as it came.
    auto both = store::OAuthPQStore(*store_).GetUserAndOAuthClient(ctx, userID, clientID, meanwhile);
    if (!both) return Fail(both.error());
    return UserAndClient{.User = std::move(both->User), .Client = std::move(both->Client)};
  }

 private:
  std::shared_ptr<store::Store> store_;
};

// Returns the 32 raw bytes, not hex text; callers encode them. The length is passed along, so zero
// bytes in data are hashed like others.
std::array<unsigned char, 32> SHA256(std::string_view data) {
  std::array<unsigned char, 32> md{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md.data(), &n, EVP_sha256(), nullptr);
  return md;
}

// The view borrows the array. StoreKey and verifyPKCE pass a temporary, which lives until the end
// of the full expression and so outlasts the encoding; a view kept in a variable would dangle.
std::string_view View(const std::array<unsigned char, 32>& md) {
  return {reinterpret_cast<const char*>(md.data()), md.size()};
}

// A lifetime of the settings; zero or negative would keep codes for ever in Redis.
std::chrono::nanoseconds Lifetime(std::chrono::nanoseconds configured, std::chrono::nanoseconds fallback) {
  return configured > std::chrono::nanoseconds::zero() ? configured : fallback;
}

}  // namespace

// StoreClients sits in the unnamed namespace, so other files can get one only through this
// function, and only as the interface.
std::shared_ptr<OAuthClientStore> NewStoreClients(std::shared_ptr<store::Store> store) {
  return std::make_shared<StoreClients>(std::move(store));
}

// n counts random bytes, not characters: 32 bytes become 43 characters of Base64URL. When the
// random source fails, the caller gets an error and no token.
Result<std::string> generateOpaqueToken(size_t n) {
  std::string bytes(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) {
    return Fail(NewError("failed read the random source"));
  }
  return jwt::Base64URLEncode(bytes);
}

// Gives a digest of fixed length, so a store keyed by it need not hold the secret itself. The same
// secret gives the same key each time, which is what makes a later lookup possible.
std::string StoreKey(std::string_view secret) { return jwt::Base64URLEncode(View(SHA256(secret))); }

// HMAC-SHA256 with secret as the key and sessionKey as the message. Both parameters have the same
// type, so swapped arguments would compile and give a different signature.
std::string signCSRF(std::string_view sessionKey, std::string_view secret) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int n = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(sessionKey.data()), sessionKey.size(), md.data(), &n);
  // The buffer has room for OpenSSL's largest digest; n says how much of it was written, 32 bytes
  // for SHA-256, and only that part is encoded.
  return jwt::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(md.data()), n));
}

// An absent entry can show up as Postgres's "no rows" or as the model's own error, and both count
// here. False for another error means that the lookup failed, not that the entry exists.
bool NoSuchEntry(const Error& err) { return store::IsPGNoRowsErr(err) || Is(err, model::ErrEntityNotFound()); }

bool EqualSecrets(std::string_view a, std::string_view b) {
  // The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both sides. Its
  // running time does not depend on where the contents differ, which == would not promise.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Does the S256 transform only: the verifier is hashed and encoded, and the resulting text must
// equal the challenge. A challenge that is simply the verifier itself does not match.
bool verifyPKCE(std::string_view verifier, std::string_view challenge) {
  return EqualSecrets(jwt::Base64URLEncode(View(SHA256(verifier))), challenge);
}

// Writes a duration the way Go prints one, for the log fields: 90 seconds become "1m30s" and ten
// minutes "10m0s". Below one second a single unit is used, from "ns" to "ms".
std::string GoDuration(std::chrono::nanoseconds d) {
  if (d == std::chrono::nanoseconds::zero()) return "0s";
  std::string sign = d < std::chrono::nanoseconds::zero() ? "-" : "";
  uint64_t ns = static_cast<uint64_t>(d < std::chrono::nanoseconds::zero() ? -d.count() : d.count());
  auto fraction = [](uint64_t whole, uint64_t rest, int digits) {
    std::string out = std::to_string(whole);
    if (rest == 0) return out;
    // The padding keeps the place value before trailing zeros go: 1050 ns has whole 1 and rest 50,
    // which becomes "050", then "05", and gives "1.05µs". Unpadded it would read 1.5.
    std::string f = fmt::format("{:0{}}", rest, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    return out + "." + f;
  };
  if (ns < 1000) return sign + std::to_string(ns) + "ns";
  if (ns < 1000000) return sign + fraction(ns / 1000, ns % 1000, 3) + "µs";
  if (ns < 1000000000) return sign + fraction(ns / 1000000, ns % 1000000, 6) + "ms";
  uint64_t h = ns / 3600000000000ULL;
  uint64_t m = ns / 60000000000ULL % 60;
  uint64_t s = ns % 60000000000ULL;
  std::string out = sign;
  if (h > 0) out += std::to_string(h) + "h";
  // Once there are hours, minutes are written even when zero, so one hour reads "1h0m0s".
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  return out + fraction(s / 1000000000, s % 1000000000, 9) + "s";
}

// Collects what a token says about itself. The signature is not checked, so the fields prove
// nothing about the token. There is no error result: a part that does not decode or parse leaves
// its fields empty or zero.
JWTInfo jwtInfo(std::string_view token) {
  JWTInfo info;
  std::vector<std::string_view> parts;
  for (size_t start = 0; parts.size() < 3;) {
    // After two parts the search stops and the third takes the rest, dots included: "a.b.c.d"
    // gives "a", "b" and "c.d", counted as 3. An empty token still counts as one part.
    size_t dot = parts.size() < 2 ? token.find('.', start) : std::string_view::npos;
    parts.push_back(token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  info.parts = static_cast<int>(parts.size());
  // A token without a dot, such as an opaque one, reports only its count of 1.
  if (parts.size() < 2) return info;
  auto object = [](std::string_view part) -> boost::json::object {
    auto raw = jwt::Base64URLDecode(part);
    if (!raw) return {};
    boost::system::error_code ec;
    boost::json::parse_options opts;
    // Deeper nesting makes the parse fail, and the part then reads as an empty object.
    opts.max_depth = 16;
    auto v = boostjson::Parse(*raw, ec, opts);
    if (ec || !v.is_object()) return {};
    return v.as_object();
  };
  auto text = [](const boost::json::object& o, std::string_view k) -> std::string {
    auto it = o.find(k);
    return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : std::string();
  };
  // Zero stands for a missing claim and also for one that is not held as an integer: Boost.JSON
  // keeps 1.7e9 as a double, so it reads as 0 here.
  auto number = [](const boost::json::object& o, std::string_view k) -> int64_t {
    auto it = o.find(k);
    if (it == o.end()) return 0;
    if (it->value().is_int64()) return it->value().as_int64();
    if (it->value().is_uint64()) return static_cast<int64_t>(it->value().as_uint64());
    return 0;
  };
  auto head = object(parts[0]);
  info.alg = text(head, "alg");
  info.typ = text(head, "typ");
  auto claims = object(parts[1]);
  info.sub = text(claims, "sub");
  info.exp = number(claims, "exp");
  info.iat = number(claims, "iat");
  return info;
}

// The one writer of OAuth error bodies in this file, used by the generated routes' error handler
// and by RegisterClient. The headers are set before WriteJSON because they have to go out ahead of
// the body.
void WriteOAuthError(http::ResponseWriter& w, int status, std::string_view error, std::string_view description) {
  api::OAuthError body;
  body.Error = std::string(error);
  body.ErrorDescription = std::string(description);
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Pragma", "no-cache");
  (void)zc::openapi::WriteJSON(w, status, json::Marshal(body));
}

// ---- set-up ----

Server::Server(Deps deps) : deps_(std::move(deps)) {
  const auto& o = deps_.Cfg.OAuth();
  // Endpoint addresses are made by appending paths that begin with "/", so this value is expected
  // to have no slash at its end.
  baseURL_ = o.BaseURL.empty() ? deps_.Cfg.App().BasePath : o.BaseURL;
  dcrEnabled_ = o.DCREnabled;
  if (deps_.Redis) {
    // The three stores share one Redis connection object, so each kind of entry needs a key prefix
    // of its own to stay apart from the others.
    authCodes_ = kvstore::NewRedisKVStore<OAuthAuthorizationCode>(deps_.Redis, kvstore::kOAuthCodePrefix);
    loginReqs_ = kvstore::NewRedisKVStore<OAuthLoginRequest>(deps_.Redis, kvstore::kOAuthLoginRequestPrefix);
    spentCodes_ = kvstore::NewRedisKVStore<OAuthSpentCode>(deps_.Redis, kSpentCodePrefix);
    deps_.Logger.Debug("oauth AS: using Redis-backed KV stores");
  } else {
    // These live inside the process: a restart loses codes and parked sign-ins, and another
    // instance cannot find them.
    authCodes_ = kvstore::NewInMemoryKVStore<OAuthAuthorizationCode>();
    loginReqs_ = kvstore::NewInMemoryKVStore<OAuthLoginRequest>();
    spentCodes_ = kvstore::NewInMemoryKVStore<OAuthSpentCode>();
    deps_.Logger.Warn(
        "oauth AS: Redis unavailable, falling back to in-memory KV stores (not suitable for multi-instance deployments)");
  }
  // Registrations per client address: a burst of DCRRateLimit, refilled over an hour.
  if (o.DCRRateLimit > 0) {
    // A limit of 36 refills 36 / 3600 = 0.01 registrations a second, one every 100 seconds. With a
    // limit of zero or less dcrLimiter_ stays null, and RegisterClient skips the check.
    dcrLimiter_ = util::InitRateLimiterOnBucketCounter(deps_.Redis, deps_.Logger, "oauthDCRRateLimiter", o.DCRRateLimit,
                                                       static_cast<double>(o.DCRRateLimit) / 3600.0);
  }
  // Sign-ins parked per client address (each holds its request in Redis for the login request's
  // lifetime, for anyone who knows a client id): a burst of LoginRequestRateLimit, refilled over
  // that lifetime, so that one address holds about that many at a time.
  if (o.LoginRequestRateLimit > 0) {
    // Calling loginReqTTL here works because the initializer list has already filled deps_. Its
    // result is above zero, so the division below is defined: a limit of 30 over the default 600
    // seconds refills 0.05 a second.
    const double seconds = std::chrono::duration<double>(loginReqTTL()).count();
    loginReqLimiter_ = util::InitRateLimiterOnBucketCounter(deps_.Redis, deps_.Logger, "oauthLoginRequestRateLimiter",
                                                            o.LoginRequestRateLimit,
                                                            static_cast<double>(o.LoginRequestRateLimit) / seconds);
  }
}

std::chrono::nanoseconds Server::authCodeTTL() const {
  return Lifetime(deps_.Cfg.OAuth().AuthCodeTTL, kDefaultAuthCodeTTL);
}

std::chrono::nanoseconds Server::loginReqTTL() const {
  return Lifetime(deps_.Cfg.OAuth().LoginRequestTTL, kDefaultLoginReqTTL);
}

std::shared_ptr<model::DBContext> Server::newContext(const http::Request& r) const {
  return appcontext::NewAppContext(r.ctx, deps_.Logger);
}

void Server::Mount(const http::RouteGroup& root) {
  // Needs a shared_ptr that already owns the server, so Mount cannot run from the constructor;
  // InitOAuthHandlers calls it after make_shared. The copies held by the handlers below keep the
  // server alive as long as those handlers exist.
  auto self = shared_from_this();
  zc::openapi::RegisterOptions opts;
  // Gives failures reported by the generated routes the same JSON shape as the errors the handlers
  // write themselves.
  opts.error_handler = [](http::ResponseWriter& w, http::Request&, const Error& err, int status) {
    WriteOAuthError(w, status, "invalid_request", err.Message());
  };
  // Registration hashes a secret and reaches the rate counter, the store and the audit queue: it
  // waits as a fiber. The two metadata documents answer from memory and stay inline.
  opts.blocking = true;
  api::RegisterHandlersWithOptions(root, *this, *this, opts);
  root.GET("/oauth/authorize", http::Blocking([self](http::ResponseWriter& w, http::Request& r) { self->authorizeGET(w, r); }));
  root.POST("/oauth/authorize/login",
            http::Blocking([self](http::ResponseWriter& w, http::Request& r) { self->authorizePOST(w, r); }));
  http::RouteHandler token = http::Blocking([self](http::ResponseWriter& w, http::Request& r) { self->token(w, r); });
  // Caps the token request's body at 65536 bytes. It has to be set before the handler is moved
  // into the route.
  token.max_body_bytes = 64 * 1024;
  root.POST("/oauth/token", std::move(token));
}

// Checks the required dependencies before anything is built, so an error here means that no route
// was registered. Redis is not among them, since the Server's constructor has a fallback for it.
Result<std::shared_ptr<Server>> InitOAuthHandlers(const http::RouteGroup& root, Deps deps) {
  if (!deps.App) return Fail(NewError("user application service is required"));
  if (!deps.Clients) return Fail(NewError("client store is required"));
  // This may refer into deps, whose contents move into the server further down. From then on the
  // settings are read through server->deps() instead.
  const auto& o = deps.Cfg.OAuth();
  deps.Logger
      .WithFields({{"ZARNEXCLOUD_OAUTH_AS_ENABLED", o.Enabled},
                   {"ZARNEXCLOUD_OAUTH_AS_BASE_URL", o.BaseURL},
                   {"ZARNEXCLOUD_OAUTH_DCR_ENABLED", o.DCREnabled},
                   {"ZARNEXCLOUD_OAUTH_AUTH_CODE_TTL", GoDuration(o.AuthCodeTTL)},
                   {"ZARNEXCLOUD_OAUTH_LOGIN_REQUEST_TTL", GoDuration(o.LoginRequestTTL)}})
      .Debug("oauth AS initializing");
  // Only tells the operator and does not stop the start: authCodeTTL and loginReqTTL make the
  // replacement themselves through Lifetime.
  if (o.AuthCodeTTL <= std::chrono::nanoseconds::zero() || o.LoginRequestTTL <= std::chrono::nanoseconds::zero()) {
    deps.Logger.Warn("oauth AS: a lifetime of zero or less is taken as its default (60s for codes, 10m for sign-ins)");
  }
  auto server = std::make_shared<Server>(std::move(deps));
  server->Mount(root);
  const auto& d = server->deps();
  if (d.Cfg.OAuth().DCREnabled) d.Logger.Debug("oauth AS registered route: POST /oauth/register (DCR)");
  // Logs the lifetimes in effect, while the first entry shows them as configured: a code lifetime
  // of 0 appears there as "0s" and here as "1m0s".
  d.Logger
      .WithFields({{"base_url", server->BaseURL()},
                   {"auth_code_ttl", GoDuration(Lifetime(d.Cfg.OAuth().AuthCodeTTL, kDefaultAuthCodeTTL))},
                   {"login_req_ttl", GoDuration(Lifetime(d.Cfg.OAuth().LoginRequestTTL, kDefaultLoginReqTTL))}})
      .Info("oauth AS started — routes registered: /.well-known/oauth-authorization-server, "
            "/.well-known/oauth-protected-resource, /oauth/authorize, /oauth/authorize/login, /oauth/token");
  return server;
}

// ---- metadata ----

zc::openapi::Response Server::GetAuthorizationServerMetadata(zc::openapi::RequestContext& ctx,
                                                            api::GetAuthorizationServerMetadataRequestObject) {
  deps_.Logger.WithField("remote_addr", ctx.request.remote_addr).Debug("oauth discovery: request received");
  auto resp = std::make_unique<api::GetAuthorizationServerMetadata200JSONResponse>();
  auto& m = resp->Body;
  m.Issuer = baseURL_;
  m.AuthorizationEndpoint = baseURL_ + "/oauth/authorize";
  m.TokenEndpoint = baseURL_ + "/oauth/token";
  // Left unset while registration is off, in step with RegisterClient, which then answers as if
  // the path did not exist.
  if (dcrEnabled_) m.RegistrationEndpoint = baseURL_ + "/oauth/register";
  m.ResponseTypesSupported = {"code"};
  m.GrantTypesSupported = {"authorization_code", "refresh_token"};
  // Must stay in step with verifyPKCE, which handles S256 and no other method.
  m.CodeChallengeMethodsSupported = {"S256"};
  m.TokenEndpointAuthMethodsSupported = {"none", "client_secret_basic"};
  deps_.Logger.WithFields({{"issuer", baseURL_}, {"dcr_enabled", dcrEnabled_}}).Debug("oauth discovery: returning metadata");
  return resp;
}

zc::openapi::Response Server::GetProtectedResourceMetadata(zc::openapi::RequestContext& ctx,
                                                          api::GetProtectedResourceMetadataRequestObject) {
  deps_.Logger.WithField("remote_addr", ctx.request.remote_addr)
      .Debug("oauth protected-resource metadata: request received");
  auto resp = std::make_unique<api::GetProtectedResourceMetadata200JSONResponse>();
  // The resource names its own base URL as its one authorization server, which leads a client on
  // to the other metadata document.
  resp->Body.AuthorizationServers = {baseURL_};
  resp->Body.Resource = baseURL_;
  return resp;
}

// ---- registration ----

zc::openapi::Response Server::RegisterClient(zc::openapi::RequestContext& ctx, api::RegisterClientRequestObject request) {
  // The returned response writes itself only after this method has ended, so the lambda captures
  // its values by copy; references to these parameters would dangle by then.
  auto error = [](int status, std::string error, std::string description = {}) {
    return std::make_unique<zc::openapi::FuncResponse>([=](http::ResponseWriter& w) {
      WriteOAuthError(w, status, error, description);
      return Error();
    });
  };
  if (!dcrEnabled_) {
    // No registration route: the router's own answer to a path it does not know.
    return std::make_unique<zc::openapi::FuncResponse>([&r = ctx.request](http::ResponseWriter& w) {
      http::NotFound(w, r);
      return Error();
    });
  }
  auto dbctx = newContext(ctx.request);
  // A reference into dbctx, which therefore has to stay alive to the end of the method.
  const log::Logger& log = dbctx->Log();
  const std::string ip = http::ClientIP(ctx.request);
  log.WithFields({{"remote_addr", ctx.request.remote_addr}, {"ip", ip}}).Debug("oauth dcr: registration request received");

  if (dcrLimiter_) {
    // Runs before the body is parsed, so malformed registrations count too. When no client IP is
    // found, the connection's address is the key, so that such requests do not all share an empty
    // one.
    if (auto err = dcrLimiter_->CheckRate(dbctx->GetContext(), ip.empty() ? ctx.request.remote_addr : ip); err) {
      // Both errors mean that the limit is reached. Testing for just one would send the other to
      // the 500 below.
      if (Is(err, util::ErrBucketLimitExceededFirstTime()) || Is(err, util::ErrBucketLimitOverThreshold())) {
        log.WithField("ip", ip).Debug("oauth dcr: rejected — too many registrations from this address");
        auto resp = error(429, "temporarily_unavailable", "too many client registrations from this address");
        return resp;
      }
      // Registrations are counted in Redis: while it cannot count one, none is taken, and the
      // client is asked to come again.
      if (Is(err, ErrUnavailable())) {
        log.WithError(err).Warn("oauth dcr: the registration rate cannot be checked for the moment");
        // Built by hand because the error helper cannot add Retry-After, which must be set before
        // WriteOAuthError sends the answer.
        return std::make_unique<zc::openapi::FuncResponse>([](http::ResponseWriter& w) {
          w.Header().Set("Retry-After", httperror::kRetryAfterSeconds);
          WriteOAuthError(w, 503, "temporarily_unavailable", "client registration is unavailable for the moment");
          return Error();
        });
      }
      // Another limiter failure also refuses the registration instead of letting it through
      // uncounted.
      log.WithError(err).Error("oauth dcr: failed to check the registration rate");
      return error(500, "server_error");
    }
  }

  api::OAuthDCRRequest body;
  if (auto err = json::UnmarshalInto(request.Body.Data(), body); err) {
    log.WithError(err).Debug("oauth dcr: failed to parse registration request body");
    return error(400, "invalid_client_metadata", err.Message());
  }
  log.WithFields({{"client_name", body.ClientName},
                  {"redirect_uris", log::RawJSON{JSONList(body.RedirectUris)}},
                  {"grant_types", log::RawJSON{JSONList(body.GrantTypes)}},
                  {"token_endpoint_auth_method", body.TokenEndpointAuthMethod}})
      .Debug("oauth dcr: parsed registration request");
  if (body.RedirectUris.empty()) {
    log.Debug("oauth dcr: rejected — redirect_uris is empty");
    return error(400, "invalid_redirect_uri", "redirect_uris is required");
  }
  // One bad URI refuses the whole registration; the list is never stored in part.
  for (const auto& uri : body.RedirectUris) {
    if (auto err = CheckRedirectURI(uri); err) {
      log.WithError(err).Debug("oauth dcr: rejected — a redirect URI is not acceptable");
      return error(400, "invalid_redirect_uri", err.Message());
    }
  }
  // Sizes are in bytes, so a name of 128 two-byte letters just fits. A zero byte is refused here
  // because a Postgres text value cannot hold one, and the insert would turn the client's mistake
  // into a 500. Redirect URIs need no such test, as CheckRedirectURI already refuses control
  // characters.
  if (body.ClientName.size() > 256 || body.ClientName.find('\0') != std::string::npos ||
      body.TokenEndpointAuthMethod.size() > 64 || body.GrantTypes.size() > 16 || body.RedirectUris.size() > 32) {
    log.Debug("oauth dcr: rejected — client metadata too long");
    return error(400, "invalid_client_metadata", "client metadata too long");
  }
  for (const auto& g : body.GrantTypes) {
    if (g.size() > 64 || g.find('\0') != std::string::npos) return error(400, "invalid_client_metadata", "bad grant type");
  }
  if (body.TokenEndpointAuthMethod.find('\0') != std::string::npos) {
    return error(400, "invalid_client_metadata", "bad token_endpoint_auth_method");
  }

  model::auth::OAuthClient client;
  client.Name = body.ClientName;
  client.RedirectURIs = body.RedirectUris;
  // An omitted method becomes "none", so such a client is registered without a secret.
  client.TokenEndpointAuthMethod = body.TokenEndpointAuthMethod.empty() ? "none" : body.TokenEndpointAuthMethod;
  // The default matches the grant types that the metadata document lists.
  client.GrantTypes = body.GrantTypes.empty() ? std::vector<std::string>{"authorization_code", "refresh_token"}
                                              : body.GrantTypes;
  client.IsDynamic = true;
  // Two independent identifiers: ClientID is the public one returned to the client, ID belongs to
  // the stored record and is not part of the answer.
  auto clientID = NewUUIDv4();
  auto recordID = NewUUIDv4();
  if (!clientID || !recordID) {
    log.Error("oauth dcr: failed to generate client id");
    return error(500, "server_error");
  }
  client.ClientID = *clientID;
  client.ID = *recordID;
  // One clock reading serves both record times and the answer's issue time, so the three agree.
  const Time now = Time::Now();
  client.CreatedAt = now;
  client.UpdatedAt = now;
  // Decided by "none" alone: whatever other method name was sent, the client gets a secret.
  const bool hasSecret = client.TokenEndpointAuthMethod != "none";
  log.WithFields({{"client_id", client.ClientID},
                  {"auth_method", client.TokenEndpointAuthMethod},
                  {"grant_types", log::RawJSON{JSONList(client.GrantTypes)}},
                  {"has_secret", hasSecret}})
      .Debug("oauth dcr: creating client record");
  std::string secret;
  if (hasSecret) {
    auto made = generateOpaqueToken(32);
    if (!made) {
      log.Error("oauth dcr: failed to generate client secret");
      return error(500, "server_error");
    }
    secret = std::move(*made);
    // bcrypt takes in at most 72 bytes of its input; the 43 characters made from 32 random bytes
    // stay below that, so the whole secret counts. Only this hash goes into the record.
    auto hash = slowhash::HashBcrypt(secret, kSecretHashCost);
    if (!hash) {
      log.Error("oauth dcr: failed to hash client secret");
      return error(500, "server_error");
    }
    client.ClientSecretHash = std::move(*hash);
    log.WithField("client_id", client.ClientID).Debug("oauth dcr: client secret generated and hashed");
  }
  // The first write of the client record. The earlier returns leave no client behind, and a
  // failure here means the generated secret is never sent.
  if (auto err = deps_.Clients->CreateOAuthClient(*dbctx, client); err) {
    log.WithError(err).Error("oauth dcr: failed to create client");
    return error(500, "server_error");
  }
  log.WithFields({{"client_id", client.ClientID}, {"client_name", client.Name}})
      .Debug("oauth dcr: client successfully registered");

  // Logged after the record is stored, so a refused registration leaves no such entry. The secret
  // is kept out of the parameters.
  auto audit = model::NewAuditMessage("audit.oauth.register");
  audit->WithIP(ip).WithAdditionalParams({{"client_id", client.ClientID}, {"client_name", client.Name}});
  deps_.App->AuditManager()->LogUserAction(*dbctx, *audit);

  auto resp = std::make_unique<api::RegisterClient201JSONResponse>();
  auto& out = resp->Body;
  out.ClientId = client.ClientID;
  out.ClientSecret = secret;
  out.ClientIdIssuedAt = now.Unix();
  // Zero is RFC 7591's value for a secret that does not expire. Without a secret the field stays
  // unset.
  if (hasSecret) out.ClientSecretExpiresAt = 0;
  // Answered from the record instead of the request, so the client sees the defaults it was given:
  // a request without grant types gets both back.
  out.ClientName = client.Name;
  out.RedirectUris = client.RedirectURIs;
  out.TokenEndpointAuthMethod = client.TokenEndpointAuthMethod;
  out.GrantTypes = client.GrantTypes;
  // The answer carries the client's one copy of its secret.
  ctx.writer.Header().Set("Cache-Control", "no-store");
  ctx.writer.Header().Set("Pragma", "no-cache");
  return resp;
}

}  // namespace zc::oauth
