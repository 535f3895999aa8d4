// The identity core's token and session service: issues and checks the cloud's HS256 tokens,
// keeps one session per client and user, and makes the session-closing confirmation token.
//
// Every operation may run on any request thread at once: settings, secrets and lifetimes are
// fixed at construction, and the session memo is a thread-safe cache of this process.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cloud/model/appcontext/dbcontext.h"
#include "cloud/model/claims.h"
#include "cloud/model/domain.h"
#include "cloud/model/user.h"
#include "cloud/util/memoizer/memoizer.h"
#include "common/error.h"

namespace zc::cloud::config {
struct AuthEnv;
}
namespace zc::metrics {
class BackendMetrics;
}
namespace zc::store {
class Store;
}

namespace zc::services::auth {

using Duration = std::chrono::nanoseconds;
using Clock = std::function<model::Time()>;

// The settings the service reads (section AuthEnv); the secrets have no built-in values.
struct Settings {
  std::string AccessTokenSecret, RefreshTokenSecret, DeviceTokenSecret, DomainTokenSecret, ShareTokenSecret;
  Duration AccessTokenTTL = std::chrono::hours(24);
  Duration RefreshTokenTTL = std::chrono::hours(24 * 30);
  Duration ShareTokenTTL = std::chrono::hours(24 * 30);
  Duration SessionsCloseTokenTTL = std::chrono::hours(1);
  // User tokens are back-dated by this much.
  Duration AccessTokenCurrentTimeDelta{0};

  static Settings FromEnv(const cloud::config::AuthEnv& env);
};

// A domain with the VMS login token of one user ("token", empty when none could be made).
struct UserDomain {
  model::Domain Domain;
  std::string Token;
  std::vector<std::string> Permissions;
};

// What a confirmation token carries for its user.
struct CreateEmailConfirmTokenParams {
  std::string Email;
  std::string Password;
  std::optional<std::string> PhoneNumber;
  std::string Locale;
  std::string Name;
  std::string Surname;
  std::string TimeZone;
};

// The parameters of a confirmation token.
struct CreateTokenConfirmParams : CreateEmailConfirmTokenParams {
  model::Time Created{};
  model::TokenType TokenType;
  Duration TTL{0};
};

// Makes a confirmation token: 32 characters from the CSPRNG, status "TokenStatusCreated", the
// parameters copied (the phone number only when given), stored with the store's CreateToken.
Result<model::TokenConfirm> CreateEmailConfirmTokenWithTTL(store::Store& store, model::DBContext& ctx,
                                                           const CreateTokenConfirmParams& params);

// A session that ended, as its announcement names it.
struct EndedSession {
  std::string ClientID;  // "clientID"
  int64_t UserID = 0;    // "userID"
  friend bool operator==(const EndedSession&, const EndedSession&) = default;
};

// The announcement's JSON form, {"sessions":[{"clientID":"web-1","userID":7}]}; reading ignores
// unknown keys and refuses any other form.
std::string EndedSessionsJSON(const std::vector<EndedSession>& sessions);
Result<std::vector<EndedSession>> ReadEndedSessions(std::string_view eventJSON);

// Sends an announcement of work already committed: subject and JSON.
using AnnouncementPublisher =
    std::function<Error(const Context& ctx, std::string_view subject, std::string_view eventJSON)>;

class Service {
 public:
  // metrics may be null; clock is the process clock (TimeMachineTimeNow when empty).
  Service(Settings settings, std::shared_ptr<store::Store> store, std::shared_ptr<metrics::BackendMetrics> metrics,
          Clock clock = {});

  // ---- tokens ----
  Result<model::OAuthTokens> GenerateTokens(model::DBContext& ctx, const model::User& user, const std::string& clientID,
                                            const std::string& clientType, const std::string& clientAddr);
  Result<model::OAuthTokens> GenerateTokensAzureSaml(model::DBContext& ctx, const model::User& user,
                                                     const std::string& samlNameID, const std::string& clientID,
                                                     const std::string& clientAddr);
  // The same for a user who logged in through Okta: client type "web", the name id in the tokens.
  Result<model::OAuthTokens> GenerateTokensOktaOIDC(model::DBContext& ctx, const model::User& user,
                                                    const std::string& oktaNameID, const std::string& clientID,
                                                    const std::string& clientAddr);
  // A pair without a session.
  model::OAuthTokens NewOAuthTokens(const model::User& user, const std::string& clientID, const std::string& clientType,
                                    const std::string& azureNameID, const std::string& oktaNameID) const {
    return newOAuthTokens(user, clientID, clientType, azureNameID, oktaNameID);
  }
  // A share token of the user: expires after the share lifetime, signed with the share secret.
  std::string GenerateShareToken(int64_t userID) const;
  // A device token of the domain: never expires, "Version" "3", issuer "zuzudado", no creation
  // time; "iat" is read from the wall clock.
  std::string GenerateDeviceToken(int64_t domainID) const;
  // Rotates the pair; "error.not.authenticated" for a bad, used or finished refresh token.
  Result<model::OAuthTokens> RenewTokensByRefreshToken(model::DBContext& ctx, const std::string& refreshToken,
                                                       const model::User& user, const std::string& clientAddr);
  // The same for a caller that has just verified this very refresh token with ParseRefreshToken:
  // its claims are not verified again.
  Result<model::OAuthTokens> RenewTokensByRefreshToken(model::DBContext& ctx, const std::string& refreshToken,
                                                       const model::ZarnexRerozClaims& verified,
                                                       const model::User& user, const std::string& clientAddr);
  // Whether a refresh token of this client renews where it is presented alone. An OAuth client
  // registered with a token-endpoint authentication method other than "none" proves itself with
  // its secret at the token endpoint, and its refresh tokens renew only there: elsewhere
  // "error.not.authenticated". The system's own clients and public OAuth clients renew anywhere.
  Error CheckRenewableWithoutClientSecret(model::DBContext& ctx, const std::string& clientID);
  // "<reason>:invalid JWT" when the token does not verify; "bad type for access token".
  Result<model::ZarnexRerozClaims> ParseAccessToken(std::string_view token) const;
  Result<model::ZarnexRerozClaims> ParseRefreshToken(std::string_view token) const;
  // "<reason>:invalid JWT" when the token does not verify; "bad type for share token".
  Result<model::ZarnexRerozClaims> ParseShareToken(std::string_view token) const;
  // The verifier's own error when the token does not verify (no "invalid JWT" around it);
  // "bad type for device token".
  Result<model::ZarnexRerozClaims> ParseDeviceToken(std::string_view token) const;
  // A VMS installation's domain token: "fail to parse JWT token to domain claims: <reason>" when it
  // does not verify; the kind "domainToken" or none passes, another gives "bad type for domain
  // token, for domainId <id>, has claim type: <type>".
  Result<model::ZarnexRerozClaims> ParseDomainToken(std::string_view token) const;
  Result<model::TokenConfirm> CreateUserSessionsClosingToken(model::DBContext& ctx, const std::string& email,
                                                             const std::string& locale);
  Duration GetAccessTokenTTL() const { return settings_.AccessTokenTTL; }
  // Keeps the domains whose token could be made (or was not wanted), in input order.
  std::pair<std::vector<UserDomain>, Error> GenerateDomainTokensByUserForDomain(const model::User& user,
                                                                                const std::vector<model::Domain>& domains,
                                                                                Duration lifetime) const;
  std::pair<UserDomain, Error> GenerateDomainTokenByUserForDomain(const model::User& user, const model::Domain& domain,
                                                                  Duration lifetime) const;
  // Never expires; signed with the domain secret.
  std::string GenerateDomainToken(const model::Domain& domain) const;
  Result<model::TokenConfirm> CreateEmailConfirmTokenWithTTL(model::DBContext& ctx,
                                                             const CreateTokenConfirmParams& params);

  // ---- sessions ----
  // nil when the token's client and user hold a live session and the token was issued since that
  // session began ("error.session.is.inactive" else): a token of an ended session stays refused
  // after the same client logs in again. The session's start is remembered for 60 seconds in
  // this process.
  Error CheckSessionIsActive(model::DBContext& ctx, const model::ZarnexRerozClaims& claims);
  // The same as the store has it now, never as remembered: for an answer its caller keeps longer
  // than this process remembers a session (the tunnel server keeps a user's access for hours),
  // as another instance may have ended the session meanwhile. An ended session is forgotten here
  // too.
  Error CheckSessionIsActiveInStore(model::DBContext& ctx, const model::ZarnexRerozClaims& claims);
  // nil when the refresh token is the one its live session holds now, as the store has it: one
  // renewed since, or replaced by a newer login from the same client, renews nothing any more
  // ("error.not.authenticated"); no live session gives "error.session.is.inactive".
  Error CheckRefreshTokenIsCurrent(model::DBContext& ctx, const model::ZarnexRerozClaims& claims,
                                   std::string_view refreshToken);
  // nil unless the token was issued before the user's password last changed: that change ended
  // the session the token came from, though a later login from the same client, or the change
  // itself, opened one for that client again ("error.session.is.inactive" then).
  Error CheckIssuedSincePasswordChange(const model::ZarnexRerozClaims& claims, const model::User& user) const;
  Error FinishSession(model::DBContext& ctx, const std::string& clientID, int64_t userID);
  Error FinishAllSessions(model::DBContext& ctx, const std::vector<int64_t>& userIDs);
  Error DeleteUserSpecificSessions(model::DBContext& ctx, const model::User& user, const std::vector<int64_t>& ids);
  Result<std::vector<model::UserSession>> ListActiveSessionsByUser(model::DBContext& ctx, const model::User& user);
  // Orders the logins of one user that count his sessions and then write one: in a transaction,
  // a second caller waits here until the first one's transaction has ended, and then counts the
  // session it wrote. Outside a transaction it orders nothing.
  Error LockUserSessions(model::DBContext& ctx, int64_t userID);
  // The renewal step: "no.such.session" when the row no longer holds the old refresh token.
  Error ReplaceSession(model::DBContext& ctx, const model::UserSession& session);

  // Every process remembers live sessions for a minute. Once set (before the first request), the
  // sessions that FinishSession, FinishAllSessions and DeleteUserSpecificSessions end are
  // announced on kUserSessionsEndedSubject after the commit (at once outside a transaction), so
  // that every process forgets them. A failed announcement is logged and changes nothing else:
  // the session has ended, and other processes stop answering from memory within the minute.
  void AnnounceEndedSessions(AnnouncementPublisher publish);
  // What an announcement named: their memo entries are forgotten in this process.
  void ForgetEndedSessions(const std::vector<EndedSession>& sessions);

  // The memo key of a session: the client id, the unit separator 0x1F, the user id.
  static std::string SessionMemoKey(std::string_view clientID, int64_t userID);

 private:
  model::Time Now() const;
  // Now, back-dated by the configured delta.
  model::Time tokenIssueTime() const;
  // "iat" and the lifetime from issuedAt; the creation time ("CreatedAt", which the session and
  // password-change checks compare) from `created` when given, else issuedAt.
  std::string newJWTToken(model::ZarnexRerozClaims claims, std::string_view kind, Duration lifetime,
                          const std::string& secret, model::Time issuedAt,
                          std::optional<model::Time> created = std::nullopt) const;
  model::OAuthTokens newOAuthTokens(const model::User& user, const std::string& clientID, const std::string& clientType,
                                    const std::string& azureNameID, const std::string& oktaNameID) const;
  Result<model::OAuthTokens> generateTokens(model::DBContext& ctx, const model::User& user, const std::string& clientID,
                                            const std::string& clientType, const std::string& clientAddr,
                                            const std::string& azureNameID, const std::string& oktaNameID);
  Result<model::ZarnexRerozClaims> parseToken(std::string_view token, const std::string& secret) const;
  // The verifier's errors as they are.
  Result<model::ZarnexRerozClaims> parseTokenBare(std::string_view token, const std::string& secret) const;
  Result<model::ZarnexRerozClaims> parseTokenOfKind(std::string_view token, const std::string& secret,
                                                    std::string_view kind, const char* badType) const;
  // The start of the client's live session as the store has it (nullopt for a row from before
  // starts were kept), "error.session.is.inactive" when none is live.
  Result<std::optional<model::Time>> readSessionStart(model::DBContext& ctx, const std::string& clientID,
                                                      int64_t userID);
  Result<model::UserSession> newUserSession(const std::string& refreshToken, const std::string& clientAddr);
  // Writes the session of a login whose user record carries passwordChangedAt (zero: unknown),
  // refused ("error.wrong.password") when the password changed since that record was read.
  Result<model::UserSession> createSession(model::DBContext& ctx, const std::string& refreshToken,
                                           const std::string& clientAddr, model::Time passwordChangedAt);
  // Forgets the sessions here and announces them after the commit.
  void endedSessions(model::DBContext& ctx, std::vector<EndedSession> sessions);

  Settings settings_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<metrics::BackendMetrics> metrics_;
  Clock clock_;
  std::unique_ptr<memoize::InMemoryMemoizer<std::optional<model::Time>>> memo_;
  AnnouncementPublisher announce_;
};

// The sentinel that every token parse failure wraps: "invalid JWT".
const Error& ErrInvalidJWT();

// Longer texts are no token this back end issued; they are refused before any decoding.
inline constexpr size_t kMaxTokenBytes = 8192;

// Where reading a token without verification stopped.
enum class DecodeStage { kSegments, kBase64, kJSON };
// The claims of a token read without verification, to learn its kind before choosing the key:
// "too few token segments" for anything but three parts (or a text over kMaxTokenBytes), the
// Base64url and JSON failures of the payload as they are; stage tells which step failed.
Result<model::ZarnexRerozClaims> DecodeUnverified(std::string_view token, DecodeStage* stage = nullptr);

// The issuer of device tokens.
inline constexpr std::string_view kDeviceTokenIssuer = "zuzudado";
inline constexpr std::string_view kDeviceTokenVersion = "3";

// The web-session limit of a login, shared by both service layers. sessions are the user's live
// sessions; only those of clientType count. The user's own limit for the type decides when set (0
// means none: the groups are not asked); else groupLimit() gives the largest limit among the
// user's groups (0 for none). At the limit: ForbiddenError
// "error.number.of.connection.user.sessions.exceeded" for the user's own limit,
// "error.number.of.user.sessions.in.group.exceeded" for a group's.
Error CheckSessionsLimit(const std::vector<model::UserSession>& sessions, const model::User& user,
                         std::string_view clientType, const std::function<Result<int64_t>()>& groupLimit);

}  // namespace zc::services::auth
