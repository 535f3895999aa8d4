// The cloud's own tokens: HS256 JWTs with one secret per kind, and the RS256 VMS login tokens.
#include <array>
#include <chrono>
#include <functional>
#include <mutex>

#include <openssl/crypto.h>

#include "cloud/config/config.h"
#include "cloud/errors/apperror.h"
#include "cloud/errors/entity.h"
#include "cloud/model/auth/oauth.h"
#include "cloud/model/connection.h"
#include "cloud/services/auth/clientid.h"
#include "cloud/services/auth/service.h"
#include "cloud/store/postgres/store.h"
#include "cloud/util/errors.h"
#include "cloud/util/metrics/backend_metrics.h"
#include "cloud/util/timeutil.h"
#include "common/crypto/encryption.h"
#include "common/httpclient/jws.h"
#include "common/json/codec.h"
#include "common/jwt/jwt.h"
#include "common/log.h"

namespace zc::services::auth {

namespace {

// The longest client id a login may name, in bytes: well within a token of kMaxTokenBytes and
// within the index row of the session it keys (some 2.7 kB).
constexpr size_t kMaxClientIDBytes = 1024;

}  // namespace

const Error& ErrInvalidJWT() {
  static const Error& e = *new Error(NewError("invalid JWT"));
  return e;
}

Result<model::ZarnexRerozClaims> DecodeUnverified(std::string_view token, DecodeStage* stage) {
  DecodeStage ignored;
  DecodeStage& at = stage ? *stage : ignored;
  at = DecodeStage::kSegments;
  if (token.size() > kMaxTokenBytes) return Fail(NewError("too few token segments"));
  const size_t first = token.find('.');
  const size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return Fail(NewError("too few token segments"));
  }
  at = DecodeStage::kBase64;
  auto payload = jwt::Base64URLDecode(token.substr(first + 1, second - first - 1));
  if (!payload) return Fail(payload.error());
  at = DecodeStage::kJSON;
  model::ZarnexRerozClaims claims;
  if (auto err = json::UnmarshalInto(*payload, claims)) return Fail(err);
  return claims;
}

Settings Settings::FromEnv(const cloud::config::AuthEnv& env) {
  Settings s;
  s.AccessTokenSecret = env.AccessTokenSecret;
  s.RefreshTokenSecret = env.RefreshTokenSecret;
  s.DeviceTokenSecret = env.DeviceTokenSecret;
  s.DomainTokenSecret = env.DomainTokenSecret;
  s.ShareTokenSecret = env.ShareTokenSecret;
  s.AccessTokenTTL = env.AccessTokenTTL.Value;
  s.RefreshTokenTTL = env.RefreshTokenTTL.Value;
  s.ShareTokenTTL = env.ShareTokenTTL.Value;
  s.SessionsCloseTokenTTL = env.SessionsCloseTokenTTL.Value;
  s.AccessTokenCurrentTimeDelta = std::chrono::minutes(env.AccessTokenCurrentTimeDeltaMin);
  return s;
}

Service::Service(Settings settings, std::shared_ptr<store::Store> store,
                 std::shared_ptr<metrics::BackendMetrics> metrics, Clock clock)
    : settings_(std::move(settings)), store_(std::move(store)), metrics_(std::move(metrics)),
      clock_(clock ? std::move(clock) : Clock(&util::TimeMachineTimeNow)),
      memo_(std::make_unique<memoize::InMemoryMemoizer<std::optional<model::Time>>>(std::chrono::seconds(60),
                                                                                    Duration::zero())) {}

model::Time Service::Now() const { return clock_(); }

model::Time Service::tokenIssueTime() const { return Now() - settings_.AccessTokenCurrentTimeDelta; }

std::string Service::newJWTToken(model::ZarnexRerozClaims claims, std::string_view kind, Duration lifetime,
                                 const std::string& secret, model::Time t0, std::optional<model::Time> created) const {
  claims.CreatedAt = created ? *created : t0;
  claims.Type = std::string(kind);
  claims.Version = std::string(model::TokenVersion);
  claims.Issuer = std::string(model::TokenIssuer);
  claims.Subject.clear();
  claims.Audience.clear();
  claims.NotBefore = 0;
  claims.ID.clear();
  claims.ExpiresAt = (t0 + lifetime).Unix();
  claims.IssuedAt = t0.Unix();
  return jwt::SignHS256(json::Marshal(claims), secret);
}

model::OAuthTokens Service::newOAuthTokens(const model::User& user, const std::string& clientID,
                                           const std::string& clientType, const std::string& azureNameID,
                                           const std::string& oktaNameID) const {
  model::ZarnexRerozClaims claims;
  claims.UserID = user.ID;
  claims.UserName = user.Name;
  claims.ClientID = clientID;
  claims.ClientType = clientType;
  claims.AzureSamlNameId = azureNameID;
  claims.OktaOIDCNameId = oktaNameID;
  // One issue time for both: the session the refresh token opens starts then, and its access
  // token must not date from before it.
  const model::Time t0 = tokenIssueTime();
  // Tokens dated before the user's last password change are refused. A clock set back since that
  // change would date the tokens of a login made after it before it: they are dated from the
  // change then (their "iat" and lifetime still from the clock), as the login does come after it.
  std::optional<model::Time> created;
  if (const model::Time after_change = user.ZNChangeTime - settings_.AccessTokenCurrentTimeDelta; t0 < after_change) {
    created = after_change;
  }
  model::OAuthTokens out;
  out.AccessToken =
      newJWTToken(claims, model::TokenKindAccess, settings_.AccessTokenTTL, settings_.AccessTokenSecret, t0, created);
  out.RefreshToken =
      newJWTToken(claims, model::TokenKindRefresh, settings_.RefreshTokenTTL, settings_.RefreshTokenSecret, t0, created);
  return out;
}

Result<model::OAuthTokens> Service::generateTokens(model::DBContext& ctx, const model::User& user,
                                                   const std::string& clientID, const std::string& clientType,
                                                   const std::string& clientAddr, const std::string& azureNameID,
                                                   const std::string& oktaNameID) {
  // The client id goes into both tokens and keys the session's row: one too long for either is
  // the client's mistake, refused before anything is signed or written.
  if (clientID.size() > kMaxClientIDBytes) {
    return Fail(apperror::NewValidationError("error.bad.request", "client id is too long"));
  }
  if (auto err = CheckClientID(clientID)) return Fail(err);
  auto tokens = newOAuthTokens(user, clientID, clientType, azureNameID, oktaNameID);
  if (auto s = createSession(ctx, tokens.RefreshToken, clientAddr, user.ZNChangeTime); !s) {
    return Fail(Errorf("failed to create session: {}", s.error()));
  }
  return tokens;
}

Result<model::OAuthTokens> Service::GenerateTokens(model::DBContext& ctx, const model::User& user,
                                                   const std::string& clientID, const std::string& clientType,
                                                   const std::string& clientAddr) {
  return generateTokens(ctx, user, clientID, clientType, clientAddr, "", "");
}

Result<model::OAuthTokens> Service::GenerateTokensAzureSaml(model::DBContext& ctx, const model::User& user,
                                                            const std::string& samlNameID, const std::string& clientID,
                                                            const std::string& clientAddr) {
  return generateTokens(ctx, user, clientID, "web", clientAddr, samlNameID, "");
}

Result<model::OAuthTokens> Service::GenerateTokensOktaOIDC(model::DBContext& ctx, const model::User& user,
                                                           const std::string& oktaNameID, const std::string& clientID,
                                                           const std::string& clientAddr) {
  return generateTokens(ctx, user, clientID, "web", clientAddr, "", oktaNameID);
}

namespace {

// The claims of the tokens verified lately, by their whole text and the secret that verified
// them: a client sends the same token with each of its requests, so its signature is checked and
// its claims parsed once instead of on every request (a quarter of the instructions of an
// authenticated read). The same text under the same secret always verifies alike; only tokens
// that verified are kept, and the time checks run on every call. A token's slot is chosen by a
// hash of its text (a slot holds the last token that fell there; another token only evicts it);
// the texts are then compared in constant time, so the kept tokens' bytes cannot be learnt by
// timing guesses. Slots are shared by every thread of the process (the handler pool has dozens),
// each under one of a few locks.
struct VerifiedToken {
  size_t hash = 0;
  std::string secret;
  std::string token;
  model::ZarnexRerozClaims claims;
};
constexpr size_t kVerifiedSlots = 1024;
constexpr size_t kVerifiedLocks = 32;
struct VerifiedTokens {
  std::array<VerifiedToken, kVerifiedSlots> slots;
  std::array<std::mutex, kVerifiedLocks> locks;
};
VerifiedTokens& Verified() {
  static VerifiedTokens* kept = new VerifiedTokens();  // never destroyed: threads may read it at exit
  return *kept;
}

bool SameText(const std::string& kept, std::string_view given) {
  return kept.size() == given.size() && CRYPTO_memcmp(kept.data(), given.data(), given.size()) == 0;
}

bool KeptClaims(std::string_view token, std::string_view secret, size_t hash, model::ZarnexRerozClaims& out) {
  auto& kept = Verified();
  const size_t slot = hash % kVerifiedSlots;
  std::lock_guard lock(kept.locks[slot % kVerifiedLocks]);
  const VerifiedToken& v = kept.slots[slot];
  if (v.token.empty() || v.hash != hash || !SameText(v.token, token) || !SameText(v.secret, secret)) return false;
  out = v.claims;
  return true;
}

void KeepClaims(std::string_view token, std::string_view secret, size_t hash, const model::ZarnexRerozClaims& claims) {
  if (token.size() > kMaxTokenBytes) return;
  auto& kept = Verified();
  const size_t slot = hash % kVerifiedSlots;
  std::lock_guard lock(kept.locks[slot % kVerifiedLocks]);
  VerifiedToken& v = kept.slots[slot];
  OPENSSL_cleanse(v.secret.data(), v.secret.size());
  v.hash = hash;
  v.secret.assign(secret);
  v.token.assign(token);
  v.claims = claims;
}

}  // namespace

Result<model::ZarnexRerozClaims> Service::parseTokenBare(std::string_view token, const std::string& secret) const {
  model::ZarnexRerozClaims claims;
  const size_t hash = std::hash<std::string_view>{}(token);
  if (!KeptClaims(token, secret, hash, claims)) {
    auto payload = jwt::VerifyHS256(token, secret);
    if (!payload) return Fail(payload.error());
    if (auto err = json::UnmarshalInto(*payload, claims)) {
      return Fail(WrapWithText(
          fmt::format("{}: could not JSON decode claim: {}", jwt::ErrTokenMalformed().Message(), err.Message()),
          {jwt::ErrTokenMalformed(), err}));
    }
    KeepClaims(token, secret, hash, claims);
  }
  // The time checks read the machine's wall clock, not the process clock.
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  if (auto err = jwt::CheckTimes({claims.ExpiresAt, claims.IssuedAt, claims.NotBefore}, now)) return Fail(err);
  return claims;
}

Result<model::ZarnexRerozClaims> Service::parseToken(std::string_view token, const std::string& secret) const {
  auto claims = parseTokenBare(token, secret);
  if (claims) return claims;
  const Error& reason = claims.error();
  return Fail(
      WrapWithText(fmt::format("{}:{}", reason.Message(), ErrInvalidJWT().Message()), {reason, ErrInvalidJWT()}));
}

Result<model::ZarnexRerozClaims> Service::parseTokenOfKind(std::string_view token, const std::string& secret,
                                                           std::string_view kind, const char* badType) const {
  auto claims = parseToken(token, secret);
  if (!claims) return claims;
  if (claims->Type != kind) return Fail(NewError(badType));
  return claims;
}

Result<model::ZarnexRerozClaims> Service::ParseAccessToken(std::string_view token) const {
  return parseTokenOfKind(token, settings_.AccessTokenSecret, model::TokenKindAccess, "bad type for access token");
}

Result<model::ZarnexRerozClaims> Service::ParseRefreshToken(std::string_view token) const {
  return parseTokenOfKind(token, settings_.RefreshTokenSecret, model::TokenKindRefresh, "bad type for refresh token");
}

Result<model::ZarnexRerozClaims> Service::ParseShareToken(std::string_view token) const {
  return parseTokenOfKind(token, settings_.ShareTokenSecret, model::TokenKindShare, "bad type for share token");
}

Result<model::ZarnexRerozClaims> Service::ParseDeviceToken(std::string_view token) const {
  auto claims = parseTokenBare(token, settings_.DeviceTokenSecret);
  if (!claims) return claims;
  if (claims->Type != model::TokenKindDevice) return Fail(NewError("bad type for device token"));
  return claims;
}

std::string Service::GenerateShareToken(int64_t userID) const {
  model::Time now = Now();
  model::ZarnexRerozClaims claims;
  claims.UserID = userID;
  claims.Type = std::string(model::TokenKindShare);
  claims.Version = std::string(model::TokenVersion);
  claims.Issuer = std::string(model::TokenIssuer);
  claims.CreatedAt = now;
  claims.ExpiresAt = (now + settings_.ShareTokenTTL).Unix();
  claims.IssuedAt = now.Unix();
  return jwt::SignHS256(json::Marshal(claims), settings_.ShareTokenSecret);
}

std::string Service::GenerateDeviceToken(int64_t domainID) const {
  model::ZarnexRerozClaims claims;
  claims.DomainID = domainID;
  claims.Type = std::string(model::TokenKindDevice);
  claims.Version = std::string(kDeviceTokenVersion);
  claims.Issuer = std::string(kDeviceTokenIssuer);
  // Sites keep device tokens for ever; only "iat" dates them, from the wall clock.
  claims.IssuedAt = model::Time::Now().Unix();
  return jwt::SignHS256(json::Marshal(claims), settings_.DeviceTokenSecret);
}

Result<model::ZarnexRerozClaims> Service::ParseDomainToken(std::string_view token) const {
  auto claims = parseToken(token, settings_.DomainTokenSecret);
  if (!claims) return Fail(Errorf("fail to parse JWT token to domain claims: {}", claims.error()));
  if (!claims->Type.empty() && claims->Type != model::TokenKindDomain) {
    return Fail(NewError(fmt::format("bad type for domain token, for domainId {}, has claim type: {}", claims->DomainID,
                                     claims->Type)));
  }
  return claims;
}

namespace {

Error RenewalNotAuthenticated(const Error& cause) {
  return apperror::NewUnauthenticatedError("error.not.authenticated", "not authenticated", cause).Err();
}

}  // namespace

Result<model::OAuthTokens> Service::RenewTokensByRefreshToken(model::DBContext& ctx, const std::string& refreshToken,
                                                              const model::User& user, const std::string& clientAddr) {
  auto old = ParseRefreshToken(refreshToken);
  if (!old) return Fail(RenewalNotAuthenticated(old.error()));
  if (auto err = CheckRenewableWithoutClientSecret(ctx, old->ClientID)) return Fail(err);
  return RenewTokensByRefreshToken(ctx, refreshToken, *old, user, clientAddr);
}

Error Service::CheckRenewableWithoutClientSecret(model::DBContext& ctx, const std::string& clientID) {
  if (!model::auth::RegistrableOAuthClientID(clientID)) return {};
  auto client = store_->GetOAuthClientByClientID(ctx, clientID);
  if (!client) return Is(client.error(), model::ErrEntityNotFound()) ? Error() : client.error();
  if (client->TokenEndpointAuthMethod == "none") return {};
  return RenewalNotAuthenticated(NewError("the refresh token of a confidential OAuth client renews at the token endpoint only"));
}

Result<model::OAuthTokens> Service::RenewTokensByRefreshToken(model::DBContext& ctx, const std::string& refreshToken,
                                                              const model::ZarnexRerozClaims& verified,
                                                              const model::User& user, const std::string& clientAddr) {
  const model::ZarnexRerozClaims* old = &verified;
  auto tokens = newOAuthTokens(user, old->ClientID, old->ClientType, old->AzureSamlNameId, old->OktaOIDCNameId);
  auto session = newUserSession(tokens.RefreshToken, clientAddr);
  if (!session) return Fail(session.error());
  session->OldRefreshToken = refreshToken;
  if (auto err = ReplaceSession(ctx, *session)) {
    if (Is(err, util::ErrNoSuchSession())) return Fail(RenewalNotAuthenticated(err));
    return Fail(err);
  }
  return tokens;
}

std::string Service::GenerateDomainToken(const model::Domain& domain) const {
  model::Time now = Now();
  model::ZarnexRerozClaims claims;
  claims.DomainID = domain.ID;
  claims.Type = std::string(model::TokenKindDomain);
  claims.Version = std::string(model::TokenVersion);
  claims.Issuer = std::string(model::TokenIssuer);
  claims.CreatedAt = now;
  claims.IssuedAt = now.Unix();
  return jwt::SignHS256(json::Marshal(claims), settings_.DomainTokenSecret);
}

std::pair<UserDomain, Error> Service::GenerateDomainTokenByUserForDomain(const model::User& user,
                                                                        const model::Domain& domain,
                                                                        Duration lifetime) const {
  UserDomain out;
  out.Domain = domain;
  if (!domain.PrivateKey || domain.PrivateKey->empty() || !model::IsZNTokenAllowed(domain.VMSVersion)) {
    return {std::move(out), Error()};
  }
  auto key = encryption::ParsePrivateKey(*domain.PrivateKey);
  if (!key) return {std::move(out), key.error()};
  std::string login = user.Email;
  if (user.LdapSourceId.value_or(0) != 0 && user.LdapLogin && !user.LdapLogin->empty()) login = *user.LdapLogin;
  auto token = httpclient::CreateJWSToken(*key, std::chrono::duration_cast<std::chrono::seconds>(lifetime), login);
  if (!token) return {std::move(out), token.error()};
  out.Token = std::move(*token);
  return {std::move(out), Error()};
}

std::pair<std::vector<UserDomain>, Error> Service::GenerateDomainTokensByUserForDomain(
    const model::User& user, const std::vector<model::Domain>& domains, Duration lifetime) const {
  std::vector<UserDomain> out;
  out.reserve(domains.size());
  for (const auto& d : domains) {
    auto [ud, err] = GenerateDomainTokenByUserForDomain(user, d, lifetime);
    if (!err) out.push_back(std::move(ud));
  }
  return {std::move(out), Error()};
}

Result<model::TokenConfirm> Service::CreateEmailConfirmTokenWithTTL(model::DBContext& ctx,
                                                                    const CreateTokenConfirmParams& params) {
  return auth::CreateEmailConfirmTokenWithTTL(*store_, ctx, params);
}

Result<model::TokenConfirm> Service::CreateUserSessionsClosingToken(model::DBContext& ctx, const std::string& email,
                                                                    const std::string& locale) {
  CreateTokenConfirmParams p;
  p.Email = email;
  p.Locale = locale;
  p.Created = Now();
  p.TokenType = std::string(model::TokenTypeUserSessionClosedConfirm);
  p.TTL = settings_.SessionsCloseTokenTTL;
  return CreateEmailConfirmTokenWithTTL(ctx, p);
}

}  // namespace zc::services::auth
