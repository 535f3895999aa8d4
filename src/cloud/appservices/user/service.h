// The user application service: every identity use case of the newer service layer (password
// logins and sessions, the second factor, token renewal, password changes, sign-up, recovery and
// reactivation). Each use case runs in one order: the caller's global permission, the store work
// in one transaction, the publications and mails after the commit (whose failures are only
// logged), and last the audit record, refusals included.
//
// State that several instances of the back end share lives in Redis when a client is given (the
// three rate blockers, the parked users), else in this process's memory.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/appservices/user/ports.h"
#include "cloud/config/config.h"
#include "cloud/model/audit.h"
#include "cloud/model/claims.h"
#include "cloud/model/login/login.h"
#include "cloud/services/auth/saml_logins.h"
#include "cloud/model/user.h"
#include "cloud/model/user_settings.h"
#include "cloud/store/postgres/ahead.h"
#include "cloud/util/kvstore/kvstore.h"
#include "cloud/util/msgpack/msgpack.h"
#include "cloud/model/integrations/brevik_scim.h"
#include "cloud/model/ldap.h"
#include "cloud/util/distribmutex/distribmutex.h"
#include "cloud/util/ratecontrol/ratecontrol.h"
#include "common/error.h"
#include "common/log.h"
#include "common/pg/secrets.h"
#include "common/redis/client.h"

namespace zc::services::auth {
class AuthService;
}
namespace zc::services::user {
class Service;
}
namespace zc::services::otp {
class Service;
}
namespace zc::appservices::audit {
class AuditManager;
}

namespace zc::appservices::user {

// A user parked between two requests of a flow (a sign-up waiting for its phone code, a login
// waiting for a phone number, a phone change waiting for its code). The password of a pending
// sign-up is kept in the encrypted form of the sensitive-data key, never readable.
struct ParkedUser {
  int64_t ID = 0;
  std::string Email;
  std::string Name;
  std::string Surname;
  std::string Locale;
  std::string Timezone;
  std::string PhoneNumber;
  std::string SealedPassword;
  // The client address of the password step that parked a login waiting for a phone number.
  std::string IP;

  static constexpr auto MsgpackFields() {
    return zc::Fields(msgpack::Field{"ID", &ParkedUser::ID}, msgpack::Field{"Email", &ParkedUser::Email},
                           msgpack::Field{"Name", &ParkedUser::Name}, msgpack::Field{"Surname", &ParkedUser::Surname},
                           msgpack::Field{"Locale", &ParkedUser::Locale},
                           msgpack::Field{"Timezone", &ParkedUser::Timezone},
                           msgpack::Field{"PhoneNumber", &ParkedUser::PhoneNumber},
                           msgpack::Field{"Password", &ParkedUser::SealedPassword},
                           msgpack::Field{"IP", &ParkedUser::IP});
  }
};

// A password login as the handler hands it over.
struct UserAuthParams {
  std::string Email;  // as typed
  std::string Password;
  std::string ClientID;
  std::string ClientType;  // empty counts as "web"
  std::string IP;
  std::optional<std::string> CaptchaCode;
};

// What a password login answers: tokens, or the step that must come first.
struct UserAuthenticateEntity {
  bool NeedProvidePhone = false;
  bool NeedOTPCheck = false;
  bool EnabledTOTP = false;
  bool EnabledOTP = false;
  std::optional<model::OAuthTokens> AuthTokens;
};

struct VerifyTOTPLoginParams {
  std::string TOTP;
  std::string ClientID;
  std::string ClientType;
  std::string Email;
  std::string IP;
};

struct VerifyTOTPCreateParams {
  std::string TOTP;
  int64_t UserID = 0;
};

struct ChangePasswordParams {
  std::string OldPassword, NewPassword, ClientID, IP;
};

struct SetPasswordSocialParams {
  std::string NewPassword, ClientID, IP;
};

struct SignUpParams {
  std::string Email, Password, ClientID, Locale;
  std::optional<std::string> PhoneNumber;
  std::optional<std::string> CaptchaCode;
  std::string Name, Surname, TimeZone;
};

struct UserSignUpResponseEntity {
  bool NeedOTPCheck = false;
};

struct ConfirmUserRegistrationParams {
  std::string Token, IP, ClientID;
};

struct ReactivationConfirmParams {
  std::string Token, Password, IP, ClientID;
};

// A user an administrator creates.
struct UserCreateParams {
  std::string Email;
  std::string Title;  // the display name
  std::string PhoneNumber;
  std::optional<int64_t> IndicesLimit;
  std::string Password;  // empty: one is generated and mailed
  std::optional<int64_t> UserGroupID;
};

// An administrator's change of one user: absent fields stay as they are.
struct UpdateUserParams {
  int64_t UserID = 0;
  std::optional<int64_t> IndicesLimit;
  std::optional<std::string> Name, PhoneNumber, Surname, MiddleName;
  std::optional<int64_t> SessionCountMobile, SessionCountWeb, SessionCountDesktop, InactiveLogoutTTLMin;
  std::optional<bool> UseLdapAuth, UserSpecifiedPassword, IsBlock;
  std::optional<std::string> Comments, LdapDN;
};

// The state of an LDAP synchronisation as the state store keeps it.
struct LdapSyncState {
  std::string Status;
  std::string Msg;
  std::optional<Time> TimeStartedUTC;
  std::optional<Time> TimeFinishedUTC;

  static constexpr auto MsgpackFields() {
    return zc::Fields(msgpack::Field{"Status", &LdapSyncState::Status}, msgpack::Field{"Msg", &LdapSyncState::Msg},
                           msgpack::Field{"TimeStartedUTC", &LdapSyncState::TimeStartedUTC},
                           msgpack::Field{"TimeFinishedUTC", &LdapSyncState::TimeFinishedUTC});
  }
};

inline constexpr std::string_view kLdapSyncNotStarted = "not.started.yet";
inline constexpr std::string_view kLdapSyncInProgress = "in.progress";
inline constexpr std::string_view kLdapSyncCompleted = "completed.successfully";
inline constexpr std::string_view kLdapSyncFailed = "failed";

// Reads the synchronisation state under `key` (a source's or a group's; `sourceID` names the
// source whose lock tells whether a run is under way). A key without a record gets one saying
// "not.started.yet"; a record saying "in.progress" whose source is not locked is from a run that
// is gone and is replaced by one saying "not.started.yet". Anything else is returned as read and
// not written back: a listing that wrote back what it had read could put a run's "in.progress"
// over the outcome that run wrote meanwhile, and the next reading, with the lock gone, would then
// show the finished run as never started.
Result<model::LdapSyncInfo> ReadLdapSyncInfo(kvstore::KVStore<LdapSyncState>& store, util::DistributedMutexer& locker,
                                             const std::string& key, int64_t sourceID);

// The state-store keys (also the lock of a source).
std::string LdapSourceKey(int64_t sourceID);
std::string LdapGroupKey(int64_t groupID);

// Outside-provider logins as the handlers hand them over.
struct GoogleLoginParams {
  std::string AccessToken, ClientID, ClientType, ExpiresIn, Locale, RefreshToken, TokenType, IP;
};
// The web logins by code (VK, Facebook, Azure).
struct SocialCodeLoginParams {
  std::string ClientID, ClientType, Code, Locale, IP;
};
struct AzureSAMLLoginParams {
  std::string Code, Locale, ClientId, Ip;
  // What the collecting browser keeps of the login request (its cookie).
  std::string BrowserMark;
};
struct OktaCallbackParams {
  std::string ClientID, ClientType, Code, Locale, IP;
  model::OktaAuthCallbackParams Callback;
};
struct ReveDUCallbackParams {
  std::string ClientID, ClientType, Code, Locale, IP;
  std::optional<std::string> ResidentID;
  // The state of the query and of the caller's cookie.
  std::string QueryState, CookieState;
};
struct BrevikLoginParams {
  std::string ClientID, Locale, IP;
  std::optional<std::string> AuthToken;
  // The client id registered with the brevik identity provider: the token's audience.
  std::string ClientType;
};

// A person's own profile as clients show it.
struct UserExtendedInfo {
  model::User User;
  // Whether the second factor applies: none when the user never chose and the settings decide
  // nothing for him.
  std::optional<bool> Enabled2FA;
  bool EnabledTOTP = false;
  std::string Permissions;  // the signed client permission record
  std::string AvatarDownloadLink;
  std::vector<model::DomainField> DomainManagedFields;
  std::vector<model::UserPredefinedAPISetting> APISettings;
  std::optional<model::UserNotifySettings> NotifySettings;
  int64_t MaxLogoutTTLLimit = 0;
  std::string TwoFactorAuthType;
};

struct InitParams {
  // Read at each use, so a changed setting counts from the next request on.
  std::shared_ptr<cloud::config::Config> Cfg;
  std::shared_ptr<log::Logger> Logger;
  redis::ClientPtr Redis;  // may be null: the memory forms
  std::shared_ptr<user::Transactor> Transactor;
  std::shared_ptr<audit::AuditManager> AuditService;
  std::shared_ptr<InternalQueueService> InternalQueue;
  std::shared_ptr<QueueService> Queue;
  std::shared_ptr<services::user::Service> User;
  std::shared_ptr<services::auth::AuthService> Auth;
  std::shared_ptr<services::otp::Service> Otp;
  std::shared_ptr<user::UsersGroups> UsersGroups;
  std::shared_ptr<user::GlobalRoles> GlobalRoles;
  std::shared_ptr<user::Domains> Domains;
  std::shared_ptr<user::DomainRoles> DomainRoles;
  std::shared_ptr<user::DomainSync> DomainSync;
  std::shared_ptr<user::GlobalPerms> GlobalPerms;
  std::shared_ptr<user::DomainPerms> DomainPerms;
  std::shared_ptr<EmailService> Email;
  std::shared_ptr<user::Cron> Cron;
  // Where the sync jobs of LDAP sources are stored along with their source; without it the cron
  // manager stores them after the commit.
  std::shared_ptr<user::CronJobs> CronJobs;
  // The captcha verifier; needed when the captcha setting is on.
  std::shared_ptr<CaptchaVerifier> Captcha;
  // The client permission records of the profile; the profile goes without one when absent.
  std::shared_ptr<ClientPermissions> Permissions;
  // The upload service (avatars); avatar uploads are refused when absent.
  std::shared_ptr<user::Uploader> Uploader;

  // The first missing dependency: "config is required", "logger is required", ...
  Error Validate() const;
};

// The client type of a client id: "mobile" for one that begins with "mobile.vms.client",
// "desktop" for "desktop.vms.client", "web" otherwise.
std::string ClientTypeOf(std::string_view clientID);

// A login's client type as a client names it: empty (the web client), "web", "mobile" or
// "desktop", exactly as written. Anything else is refused with 400 "error.bad.request", so that
// no session escapes the limit of its type.
Error CheckClientType(std::string_view clientType);

// The client-id prefixes of the system's own applications, which skip the captcha.
const std::vector<std::string>& CaptchaWhiteList();

// The token-renewal window: the access-token lifetime cut to whole minutes.
std::chrono::minutes RenewalWindow(std::chrono::nanoseconds accessTokenTTL);

// Lower case, trimmed; "en" when empty.
std::string SanitizeLocale(std::string_view locale);

class AppService {
 public:
  // "params validate error: <first missing dependency>"; "failed init captcha: <cause>".
  static Result<std::shared_ptr<AppService>> New(InitParams params);
  // Waits for the LDAP synchronisations under way: their tasks work on this service.
  ~AppService();

  // Start-up: clear administrator passwords encrypted, older LDAP schedules converted, the LDAP
  // synchronisation jobs and the security-policies job scheduled.
  Error Start();
  // The security-policies job as the schedule runs it (twice a day): passwords due for a change
  // marked, users inactive too long blocked, and the domains of those users announced after the
  // commit, so that their VMS switch the accounts off.
  void UpdateSecurityPolicies(model::DBContext& ctx);

  // ---- password login and sessions ----
  model::LoginTypes GetLoginTypes() const;
  Result<UserAuthenticateEntity> Authenticate(model::DBContext& ctx, const UserAuthParams& params);
  Error Logout(model::DBContext& ctx, const std::string& clientID, int64_t userID);
  Error DeleteAllUserSessions(model::DBContext& ctx, const model::User& user);
  Error FinishUserSpecificSessions(model::DBContext& ctx, const model::User& caller, int64_t userID,
                                   const std::vector<int64_t>& sessionIDs);

  // ---- users named by an outside party ----
  // The user an outside identity names, made when missing (with its default group, its user
  // node and its share of the service domain) inside the caller's transaction; second: whether
  // it was made here.
  Result<std::pair<model::User, bool>> GetOrCreateUserByInfo(model::DBContext& ctx, const model::AuthUserInfo& info) {
    return getOrCreateUserByAuthInfo(ctx, info);
  }
  // After the commit that made such a user: its announcements and, when it never chose a
  // password, the set-up mail. Failures are only logged.
  void AfterUserMadeByInfo(model::DBContext& ctx, const model::User& user);

  // ---- second factor ----
  Result<model::OAuthTokens> VerifyOTP(model::DBContext& ctx, const std::string& email, const std::string& code,
                                       const std::string& clientID, const std::string& ip);
  Result<model::OAuthTokens> LoginVerifyTotp(model::DBContext& ctx, const VerifyTOTPLoginParams& params);
  Error ResendOTP(model::DBContext& ctx, const std::string& email);
  Error ResendOTPTempUser(model::DBContext& ctx, const std::string& email);
  Error GenerateOtpForUser(model::DBContext& ctx, const model::User& user);
  // The QR code of the new (still disabled) TOTP as a PNG data URI.
  Result<std::string> CreateTotp(model::DBContext& ctx, const model::User& user);
  Error CreateVerifyTotp(model::DBContext& ctx, const VerifyTOTPCreateParams& params);
  Error DeleteVerifyTotp(model::DBContext& ctx, const VerifyTOTPCreateParams& params);
  Error RenewTotpReservedCodes(model::DBContext& ctx, int64_t userID);
  Result<std::vector<model::UserTOTPReservedCode>> GetTotpReservedCodes(model::DBContext& ctx, int64_t userID);
  Result<std::string> GetTotpReservedCodesPDF(model::DBContext& ctx, int64_t userID);
  // The error a failed code check answers; nil for a success.
  static Error OtpStatusGetHTTPErrorIfAny(const model::OTPVerifyStatus& status);

  // ---- token renewal and resolution ----
  Result<model::OAuthTokens> RenewTokenByRefreshToken(model::DBContext& ctx, const std::string& refreshToken,
                                                      const std::string& ip);
  // How a renewal reads the user its refresh token names, once the token verified and its session
  // is active: the user's row alone unless the caller reads more of the store in the same round
  // trip (the OAuth token endpoint reads the token's client so, and refuses a client that does not
  // prove itself there). The read asks `block` (is the address blocked from renewing?) while its
  // statements travel, and returns its refusal before it checks anything of the caller's: a
  // blocked address learns nothing. A failure counts as a failed renewal.
  // block asks the renewal blocker once; later calls give the same answer.
  using RenewalBlock = std::function<Error()>;
  using RenewalRead = std::function<Result<model::User>(model::DBContext&, const model::ZarnexRerozClaims&,
                                                        const RenewalBlock& block)>;
  // The same renewal (behind the blocker of failed renewals), with the user the pair belongs to.
  Result<std::pair<model::User, model::OAuthTokens>> RenewTokenPairByRefreshToken(model::DBContext& ctx,
                                                                                 const std::string& refreshToken,
                                                                                 const std::string& ip,
                                                                                 const RenewalRead& read = {});
  Result<std::pair<model::User, model::ZarnexRerozClaims>> GetUserWithClaimsByAccessToken(model::DBContext& ctx,
                                                                                         const std::string& token);
  Result<std::string> GetRerozDomainZNToken(model::DBContext& ctx, const model::User& user, int64_t domainID);
  std::chrono::nanoseconds GetAccessTokenTTL() const;
  Result<model::ZarnexRerozClaims> ParseOAuthAccessToken(std::string_view token) const;
  // The token pair of a redeemed authorization code; the unauthenticated error when its user has
  // been blocked or deleted since the sign-in.
  Result<std::pair<model::User, model::OAuthTokens>> IssueTokensForOAuthCode(model::DBContext& ctx, int64_t userID,
                                                                            const std::string& clientID,
                                                                            const std::string& ip);
  Result<model::User> GetUserByRefreshToken(model::DBContext& ctx, const std::string& refreshToken);
  // The claims of a refresh token this back end issued; the unauthenticated error otherwise.
  Result<model::ZarnexRerozClaims> ParseOAuthRefreshToken(std::string_view token) const;
  // Ends the session of the client and user: its access and refresh tokens stop working.
  Error RevokeOAuthGrant(model::DBContext& ctx, const std::string& clientID, int64_t userID);
  Result<model::OAuthTokens> RenewTokensByRefreshToken(model::DBContext& ctx, const std::string& refreshToken,
                                                       const model::User& user, const std::string& ip);
  const std::shared_ptr<audit::AuditManager>& AuditManager() const { return audit_; }

  // ---- outside identity providers ----
  Result<model::OAuthTokens> GoogleLogin(model::DBContext& ctx, const GoogleLoginParams& params);
  Result<model::OAuthTokens> GoogleLoginMobile(model::DBContext& ctx, const model::GoogleLoginMobileParams& params);
  Result<model::OAuthTokens> VKLogin(model::DBContext& ctx, const SocialCodeLoginParams& params);
  Result<model::OAuthTokens> VKLoginMobile(model::DBContext& ctx, const model::VKLoginMobileParams& params);
  Result<model::OAuthTokens> FacebookLogin(model::DBContext& ctx, const SocialCodeLoginParams& params);
  Result<model::OAuthTokens> FBLoginMobile(model::DBContext& ctx, const model::FBLoginMobileParams& params);
  Result<model::OAuthTokens> AppleLoginIOSMobile(model::DBContext& ctx, const model::AppleLoginMobileParams& params);
  Result<model::OAuthTokens> OktaLoginCallback(model::DBContext& ctx, const OktaCallbackParams& params);
  Result<model::OktaRedirectInfo> OktaLoginRedirect(model::DBContext& ctx);
  Result<model::OAuthTokens> AzureLogin(model::DBContext& ctx, const SocialCodeLoginParams& params);
  Result<services::auth::SamlAssertionInfo> AzureSAMLRegistration(model::DBContext& ctx, std::string_view samlResponse,
                                                                  std::string_view browserMark);
  Result<model::OAuthTokens> AzureSAMLGetTokens(model::DBContext& ctx, const AzureSAMLLoginParams& params);
  Result<model::OIDCRedirectInfo> ReveDULoginRedirect();
  Result<model::OAuthTokens> ReveDULoginCallback(model::DBContext& ctx, const ReveDUCallbackParams& params);
  Result<model::OAuthTokens> BrevikLogin(model::DBContext& ctx, const BrevikLoginParams& params);

  // ---- users provisioned by the brevik edition's directory (SCIM) ----
  // ErrBrevikUserAlreadyExists for a known userName. Replace, patch and delete act only on users
  // provisioned this way (others are the not-found error), and the userName stays the user's own.
  Result<model::brevik::User> CreateUserForBrevik(model::DBContext& ctx, model::brevik::User rec);
  Result<model::brevik::User> UpdateBrevikUserAll(model::DBContext& ctx, int64_t userID, model::brevik::User rec);
  Result<model::brevik::User> PatchBrevikUser(model::DBContext& ctx, int64_t userID, const model::brevik::PatchBody& body);
  Error DeleteBrevikUser(model::DBContext& ctx, int64_t userID);
  Result<model::brevik::User> GetBrevikUserByID(model::DBContext& ctx, int64_t userID);
  Result<std::pair<std::vector<model::brevik::User>, int64_t>> GetBrevikUsers(model::DBContext& ctx,
                                                                             const model::brevik::GetParams& params);

  // ---- password and phone-number changes ----
  // The old password is always checked: an empty one matches nothing.
  Result<model::OAuthTokens> ChangePassword(model::DBContext& ctx, const model::User& user,
                                            const ChangePasswordParams& params);
  // Only while the user has no password of their own (an account an outside provider made).
  Result<model::OAuthTokens> SetPasswordAfterSocialLogin(model::DBContext& ctx, const model::User& user,
                                                         const SetPasswordSocialParams& params);
  // Whether a code went to the new number and must be confirmed.
  Result<bool> ChangePhoneNumber(model::DBContext& ctx, const model::User& user, const std::string& phone);
  Error VerifyPhoneNumber(model::DBContext& ctx, const model::User& user, const std::string& code);
  Result<bool> SendOTPForAddingPhoneNumber(model::DBContext& ctx, const std::string& email, const std::string& phone);
  Result<model::OAuthTokens> VerifyOTPAndAddPhoneNumber(model::DBContext& ctx, const std::string& email,
                                                        const std::string& code, const std::string& clientID,
                                                        const std::string& ip);
  // The same step with the session's client type given (the older layer's is always "web"):
  // the tokens and the user with the new phone number.
  Result<std::pair<model::OAuthTokens, model::User>> VerifyOTPAndAddPhoneNumberAs(
      model::DBContext& ctx, const std::string& email, const std::string& code, const std::string& clientID,
      const std::string& clientType, const std::string& ip);
  // A code of any kind of the user (e-mail, SMS or TOTP) checked: "error.otp.not.exist.for.user"
  // when none was made, else the refusal of a wrong, expired or too often tried code.
  Error VerifyOTPSimple(model::DBContext& ctx, const model::User& user, const std::string& code, const std::string& ip) {
    return verifyOTPSimple(ctx, user, code, ip);
  }

  // ---- user administration ----
  Result<model::User> CreateUser(model::DBContext& ctx, const model::User& creator, const UserCreateParams& params);
  Error UpdateUser(model::DBContext& ctx, const UpdateUserParams& params, const model::User& actor);
  Error UpdateUserSelfSettings(model::DBContext& ctx, const model::UserSelfUpdateParams& params,
                               const model::User& user);
  Error DeleteUserByUserID(model::DBContext& ctx, const model::User& actor, int64_t userID);
  // The caller's own account.
  Error DeleteUser(model::DBContext& ctx, const model::User& user);
  Error DeleteUsersByUserIDs(model::DBContext& ctx, const model::User& actor, const std::vector<int64_t>& userIDs);
  Error ChangePasswordForUser(model::DBContext& ctx, const model::User& actor, int64_t userID,
                              const std::string& password);
  // block: true blocks, false unblocks.
  Error BlockUser(model::DBContext& ctx, const model::User& actor, int64_t userID, bool block);
  Result<std::vector<model::UserExtended>> GetAllUsers(model::DBContext& ctx, const model::User& viewer,
                                                       const model::GetAllUsersParams& params);
  // The caller's own profile. ahead, when given, is what OwnProfileAhead made for him, answered:
  // its answers stand for the profile's first reads.
  Result<UserExtendedInfo> GetExtendedUserInfo(model::DBContext& ctx, const model::User& caller,
                                               const store::AheadRead* ahead = nullptr);
  // The first reads of the user's own profile, to be sent ahead in the round trip of his user's
  // row (store::AheadRead); none when the neighbours read them apart.
  std::shared_ptr<store::AheadRead> OwnProfileAhead(int64_t userID);
  // The profile of the user with the id, which must be the caller: another's is refused
  // "error.not.authenticated", an unknown id "error.user.not.found".
  Result<UserExtendedInfo> GetExtendedUserInfoByUserID(model::DBContext& ctx, const model::User& caller,
                                                       int64_t userID);
  // Stores the picture as the caller's avatar; its download link.
  Result<std::string> UploadAvatar(model::DBContext& ctx, const std::string& bytes, const model::User& user);

  // ---- LDAP sources, groups and synchronisation ----
  // Every AdminPass reads "********".
  Result<std::vector<model::LdapSource>> GetLdapSources(model::DBContext& ctx, const model::User& user);
  Result<model::LdapSource> CreateLdapSource(model::DBContext& ctx, const model::User& user, model::LdapSource source);
  Error UpdateLdapSource(model::DBContext& ctx, const model::User& user, model::LdapSource source);
  Error UpdateLdapSourceVmsUID(model::DBContext& ctx, const model::Domain& domain, int64_t sourceID,
                               const std::string& vmsUID);
  Error DeleteLdapSource(model::DBContext& ctx, const model::User& user, int64_t sourceID);
  Result<std::vector<model::LdapUser>> GetLdapUsersFromLdap(model::DBContext& ctx, const model::User& user,
                                                            int64_t sourceID);
  Result<std::vector<model::LdapGroupInLdap>> GetLdapGroupsFromLdap(model::DBContext& ctx, const model::User& user,
                                                                    int64_t sourceID);
  Error CreateLdapGroups(model::DBContext& ctx, const model::User& user, int64_t sourceID,
                         const std::vector<std::string>& dns);
  Result<std::vector<model::LdapGroup>> GetLdapGroups(model::DBContext& ctx, const model::User& user, int64_t sourceID);
  Error DeleteLdapGroups(model::DBContext& ctx, const model::User& user, int64_t sourceID,
                         const std::vector<int64_t>& groupIDs);
  Error StartSyncLdapSourceByUser(model::DBContext& ctx, const model::User& user, int64_t sourceID);
  // Starts a run in a task of its own and returns at once: "error.ldap.sync.process.already.in.progres"
  // while one holds the source's lock. done (tests) is called when the run task ends.
  Error StartSyncLdapSource(model::DBContext& ctx, int64_t sourceID, std::function<void()> done = {});
  // The job of a scheduled source.
  Error cronLdapSyncFunc(const model::CronJob& job);
  // Blocks until no synchronisation runs in this process (tests, shut-down).
  void WaitLdapSyncs();

  // ---- sign-up, confirmation, recovery and reactivation ----
  Result<UserSignUpResponseEntity> RegisterTempUser(model::DBContext& ctx, const SignUpParams& params);
  Error VerifyOTPSignUP(model::DBContext& ctx, const std::string& email, const std::string& code);
  Result<model::OAuthTokens> ConfirmUserRegistration(model::DBContext& ctx, const ConfirmUserRegistrationParams& params);
  Error PasswordRecoveryRequest(model::DBContext& ctx, const std::string& email, const std::string& ip);
  Error ConfirmRecovery(model::DBContext& ctx, const std::string& token, const std::string& newPassword);
  Result<model::OAuthTokens> ReactivationConfirm(model::DBContext& ctx, const ReactivationConfirmParams& params);

  // ---- for test set-ups; the server calls none of these ----
  std::function<void()> ReplaceEmailService(std::shared_ptr<EmailService> email);
  std::function<void()> ReplaceCaptchaVerifier(std::shared_ptr<CaptchaVerifier> captcha);
  // The captcha verifier in use (null while the captcha is off), for the older layer's gates.
  std::shared_ptr<CaptchaVerifier> CaptchaVerifierInUse() const { return captcha_; }
  Error ResetLoginRateLimiter(model::DBContext& ctx);
  Error ResetPasswordResetRateLimiter(model::DBContext& ctx);
  void StopRateLimiters();
  void StartRateLimiters();
  kvstore::KVStore<ParkedUser>& TempUserStore() { return *tempUserStore_; }

 private:
  explicit AppService(InitParams p);

  const cloud::config::Config& Cfg() const { return *cfg_; }
  model::AuditMessage* auditOf(model::DBContext& ctx) const;
  void audit(model::DBContext& ctx, const std::string& key, const Error& err);

  // Password login.
  Result<UserAuthenticateEntity> authenticate(model::DBContext& ctx, const UserAuthParams& params,
                                              std::optional<model::User>& user);
  Error checkCaptchaIfNeeded(model::DBContext& ctx, const std::string& clientID,
                             const std::optional<std::string>& code);
  // Reached user limit, reached group limit: the forbidden error; nil below the limits. The
  // user's sessions are held first (auth::Service::LockUserSessions), so that in the transaction
  // that then writes the session two logins of one user at once are counted one after the other.
  Error checkSessionsLimit(model::DBContext& ctx, const model::User& user, const std::string& clientType);
  void createAndSendUserSessionsClosingToken(model::DBContext& ctx, const model::User& user);
  // Counts the sessions again (checkSessionsLimit) and writes the new one, in one transaction.
  Result<model::OAuthTokens> createUserSession(model::DBContext& ctx, const model::User& user,
                                               const std::string& clientID, const std::string& clientType,
                                               const std::string& ip);
  Result<model::User> getUserAndCheck(model::DBContext& ctx, const std::string& email);
  Error verifyOTPSimple(model::DBContext& ctx, const model::User& user, const std::string& code, const std::string& ip);
  Error resend(model::DBContext& ctx, const model::User& user);
  // The token's verified claims go to claimsOut when given.
  Result<model::User> getUserByRefreshToken(model::DBContext& ctx, const std::string& refreshToken,
                                            const RenewalRead& read = {}, const RenewalBlock& block = {},
                                            model::ZarnexRerozClaims* claimsOut = nullptr);
  Error renewalLimitError(int64_t secondsLeft) const;

  // One REPEATABLE READ transaction, run again (a few times) when it lost a race to a concurrent
  // one (a serialization failure, a deadlock, a unique index filled meanwhile); inside a caller's
  // transaction it runs once, in that one. SCIM's operations and the making of an LDAP source.
  Error retriedTx(model::DBContext& ctx, const std::function<Error(model::DBContext&)>& fn);
  // SCIM: the replace's steps inside the caller's transaction.
  Result<model::brevik::User> replaceBrevikUserTx(model::DBContext& ctx, int64_t userID, model::brevik::User rec);

  // Outside providers.
  // The audit record and the security line of a provider login around its road.
  Result<model::OAuthTokens> providerLogin(model::DBContext& ctx, std::string_view via,
                                           const std::function<Result<model::OAuthTokens>()>& road);
  Result<model::OAuthTokens> loginBySocialNetwork(model::DBContext& ctx, const model::AuthUserInfo& info,
                                                  const std::string& clientID, const std::string& clientType,
                                                  const std::string& ip);
  // The user and whether it was made here, inside the caller's transaction.
  Result<std::pair<model::User, bool>> getOrCreateUserByAuthInfo(model::DBContext& ctx, const model::AuthUserInfo& info);
  Error applyReveDUAccess(model::DBContext& ctx, const model::ReveDUUserInfo& info, const model::User& user);
  Result<model::AuthUserInfo> parseBrevikToken(const BrevikLoginParams& params) const;
  // After a login's transaction: the closing link when a session limit refused it, else a new
  // account's announcements and set-up mail.
  Result<model::OAuthTokens> afterProviderLogin(model::DBContext& ctx, const Error& err, bool limitReached,
                                                const model::User& user, bool created, model::OAuthTokens tokens);
  // The request's audit record names the user.
  void noteAuditUser(model::DBContext& ctx, const model::User& user);
  // The session limit of an existing user before tokens: mails the closing link when reached.
  Error checkLimitOrMail(model::DBContext& ctx, const model::User& user, const std::string& clientType);

  // Password and phone changes.
  // firstOnly: see services::user::Service::ChangePassword.
  Result<model::OAuthTokens> changePassword(model::DBContext& ctx, const model::User& user,
                                            const std::string& oldPassword, const std::string& newPassword,
                                            const std::string& clientID, const std::string& ip, bool firstOnly = false);
  // Inside the caller's transaction: the new password, every session ended, the change recorded
  // for the security synchronisation of the user's domains.
  Result<model::User> changePasswordTxPart(model::DBContext& ctx, int64_t userID, const std::string& newPassword,
                                           const std::string& oldPassword, bool firstOnly = false);
  Error checkPhoneNumberUnique(model::DBContext& ctx, const std::string& phone);

  // User administration.
  // The change of one user in a transaction of its own, its domains told after the commit.
  Error updateUser(model::DBContext& ctx, const UpdateUserParams& params);
  Error updateUserTx(model::DBContext& ctx, const UpdateUserParams& params);
  // Records the user's account as it now stands (blocked or not, his passwords) for the VMS of
  // each domain he reaches, in the caller's transaction; the domains join those to synchronise.
  Error recordUserStateForVMS(model::DBContext& ctx, int64_t userID);
  // A group the creator may put users into: its role neither deprecated nor above the creator.
  Error checkUserAccessToUserGroupByRoleRank(model::DBContext& ctx, int64_t groupID, int64_t creatorID);
  // The actor may act on the target: the target's highest rank is not above the actor's.
  Error checkUserRankNotBelow(model::DBContext& ctx, const model::User& actor, int64_t targetID);
  // A requested idle-logout time within the limit of the user's groups, none when above it.
  Result<std::optional<int64_t>> limitInactiveLogoutTTL(model::DBContext& ctx, int64_t userID,
                                                        std::optional<int64_t> requested);
  Result<model::User> deleteOneUser(model::DBContext& ctx, int64_t userID);
  Result<std::vector<model::User>> deleteManyUsers(model::DBContext& ctx, const std::vector<int64_t>& userIDs);
  Error deleteUsers(model::DBContext& ctx, const std::vector<int64_t>& userIDs);

  // LDAP.
  struct LdapSyncCtx;
  Result<model::LdapSyncInfo> getLdapSyncInfo(const std::string& key, int64_t sourceID);
  Error saveLdapSyncInfo(const std::string& key, const model::LdapSyncInfo& info);
  Error setLdapSyncInfoStarted(const std::string& key, int64_t sourceID);
  Error setLdapSyncInfoFinished(const std::string& key, std::string_view status, const std::string& msg, int64_t sourceID);
  void setFinalLdapSyncProcessInfo(const std::string& key, const Error& err, int64_t sourceID);
  Error createLdapRoleAndUserGroup(model::DBContext& ctx, const std::string& name, bool forGroup, int64_t& groupID);
  Error createLdapGroup(model::DBContext& ctx, int64_t sourceID, const std::vector<model::LdapGroupInLdap>& inLdap,
                        const std::string& dn);
  // Stores a source's sync job inside the source's transaction (nothing without the job table).
  Error storeSyncJob(model::DBContext& tx, const model::CronJob& job, int64_t sourceID);
  Error updateLdapSourceUserGroupNames(model::DBContext& ctx, const model::LdapSource& source);
  Error deleteLdapGroups(model::DBContext& ctx, LdapSyncCtx& sc, const std::vector<model::LdapGroup>& groups);
  Error deleteLdapFoldersWithAllRelated(model::DBContext& ctx, LdapSyncCtx& sc, int64_t nodeID, int64_t groupID);
  Error deleteRole(model::DBContext& ctx, int64_t roleID, bool force);
  Error deleteLdapGroupWithUserNodeAndUserGroup(model::DBContext& ctx, std::optional<int64_t> nodeID,
                                                std::optional<int64_t> groupID);
  Result<std::vector<model::User>> deleteAllLdapSourceUsers(model::DBContext& ctx, int64_t sourceID);
  Error deleteLdapSourceUsers(model::DBContext& ctx, const std::vector<model::User>& users);
  void publishRemovedUsers(model::DBContext& ctx, const std::vector<model::User>& users);
  Error startLdapSyncSchedTasks(model::DBContext& ctx);
  // The run of a started sync: the lock is held and the start recorded; runCtx keeps the lock alive
  // and cancel ends it.
  void runLdapSync(int64_t sourceID, log::Logger log, std::function<void()> done, Context runCtx, CancelFunc cancel,
                   const std::string& lockToken);
  Error syncLdapSource(model::DBContext& ctx, LdapSyncCtx& sc, int64_t sourceID);
  Error syncUsersOfLdapSourceWithoutGroups(model::DBContext& ctx, LdapSyncCtx& sc, const model::LdapSource& source);
  Error syncUsersOfLdapSourceGroups(model::DBContext& ctx, LdapSyncCtx& sc, const model::LdapSource& source);
  Error syncUsersOfLdapSourceGroup(model::DBContext& ctx, LdapSyncCtx& sc, const model::LdapSource& source,
                                   const std::vector<model::LdapUser>& members, const model::LdapGroup& group);
  Error updateLdapGroup(model::DBContext& ctx, const model::LdapGroup& group);
  Error deleteUsersFromUserGroupsAndUserIfNoMoreGroups(model::DBContext& ctx, LdapSyncCtx& sc,
                                                       const std::vector<model::User>& users,
                                                       const model::domainroles::UserNode& node, int64_t groupID);
  // Makes the users of create (they join the run's view) and links them with those of link.
  Error createAndLinkLdapUsers(model::DBContext& ctx, LdapSyncCtx& sc, const std::vector<model::CreateLdapUserParams>& create,
                               std::vector<model::User> link, const model::domainroles::UserNode& node, int64_t groupID);
  // created: the users were made by this run (their group links need not read them again).
  Error linkLdapUsers(model::DBContext& ctx, const std::vector<model::User>& users,
                      const model::domainroles::UserNode& node, int64_t groupID, bool created);

  // Steps shared by the use cases.
  // Inside the caller's transaction: the user, its default group, its node and the service
  // domain's role. The password in force is dropped.
  Result<model::User> createUserTxPart(model::DBContext& ctx, const model::UserCreateInternalParams& params);
  Error shareUsersForServiceDomainIfNeeded(model::DBContext& ctx, const std::vector<model::User>& users);
  Error shareUsersForServiceDomainIfNeededBatch(model::DBContext& ctx, const std::vector<model::User>& users);
  Error sendNeedSetupPasswordEmail(model::DBContext& ctx, const model::User& user, const std::string& password);
  // After commit; failures are logged, never returned.
  void publishCreateZDUser(model::DBContext& ctx, const model::User& user);
  void publishDeleteZDUser(model::DBContext& ctx, int64_t userID);
  void publishDomainsNeedSync(model::DBContext& ctx);
  // What the tunnel servers keep of the deleted users' access goes (failures are logged).
  void publishDeletedUsersAccess(model::DBContext& ctx, const std::vector<int64_t>& userIDs);
  // The users' sessions ended: what the tunnel servers keep of their access to the domains they
  // reach goes once the caller's transaction commits (at once without one; failures are logged).
  void publishEndedSessionsAccess(model::DBContext& ctx, const std::vector<int64_t>& userIDs);
  // Moves the user into the first live group that carries the named global role; nothing when
  // no group carries it.
  Error assignRoleByNameToUser(model::DBContext& ctx, int64_t userID, const std::string& roleName);
  // Counts a failed renewal of the address: the limit's error once it blocks, else failure.
  Error countFailedRenewal(model::DBContext& ctx, const std::string& ip, const Error& failure);

  std::shared_ptr<cloud::config::Config> cfg_;
  std::shared_ptr<log::Logger> logger_;
  std::shared_ptr<Transactor> transactor_;
  std::shared_ptr<audit::AuditManager> audit_;
  std::shared_ptr<InternalQueueService> internalQueue_;
  std::shared_ptr<QueueService> queue_;
  std::shared_ptr<services::otp::Service> otp_;
  std::shared_ptr<services::user::Service> user_;
  std::shared_ptr<services::auth::AuthService> auth_;
  std::shared_ptr<UsersGroups> usersGroups_;
  std::shared_ptr<GlobalRoles> globalRoles_;
  std::shared_ptr<Domains> domains_;
  std::shared_ptr<DomainRoles> domainRoles_;
  std::shared_ptr<DomainSync> domainSync_;
  std::shared_ptr<GlobalPerms> globalPerms_;
  std::shared_ptr<DomainPerms> domainPerms_;
  std::shared_ptr<EmailService> email_;
  std::shared_ptr<CaptchaVerifier> captcha_;
  std::shared_ptr<ClientPermissions> permissions_;
  std::shared_ptr<user::Uploader> uploader_;
  std::shared_ptr<util::RateBlockerOnFloatingTime> loginRateLimiter_;
  std::shared_ptr<util::RateBlockerOnFloatingTime> passwordResetRateLimiter_;
  std::shared_ptr<util::RateBlockerOnFloatingTime> tokenRefreshRateLimiter_;
  std::shared_ptr<kvstore::KVStore<ParkedUser>> tempUserStore_;
  std::shared_ptr<user::Cron> cron_;
  std::shared_ptr<user::CronJobs> cronJobs_;
  std::shared_ptr<util::DistributedMutexer> ldapSyncLocker_;
  std::shared_ptr<kvstore::KVStore<LdapSyncState>> ldapSyncInfoStore_;
  // Runs of this process: counted so that tests and shut-down can wait for them.
  std::mutex ldapRunsMu_;
  std::condition_variable ldapRunsCv_;
  int ldapRuns_ = 0;
  // Seals the passwords of pending sign-ups with the sensitive-data key.
  std::optional<pg::SecretBox> secrets_;
};

}  // namespace zc::appservices::user
