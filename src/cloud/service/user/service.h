// The older layer's sign-in: the e-mail and password login with its captcha, login blocker,
// reactivation of blocked accounts, web-session limit and second-factor decision, and the bare
// password check of the older APIs.
//
// The pieces it shares with the newer layer are the same code: the password check, the one-time
// codes, the tokens and sessions, the captcha white list, and the Redis state (login counts under
// "loginCountRateLimiter", users parked for a phone number under "userTempStore"), so a login
// counted or parked by one layer is seen by the other.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "cloud/appservices/user/service.h"
#include "cloud/config/config.h"
#include "cloud/model/appcontext/dbcontext.h"
#include "cloud/model/user.h"
#include "common/error.h"
#include "common/log.h"
#include "common/redis/client.h"

namespace zc::services::auth {
class Service;
}
namespace zc::services::user {
class Service;
}
namespace zc::services::otp {
class Service;
}
namespace zc::service::session {
class Service;
}
namespace zc::util {
class RateBlockerOnFloatingTime;
}

namespace zc::service::user {

using UserAuthenticateEntity = appservices::user::UserAuthenticateEntity;

struct Params {
  std::optional<cloud::config::Config> Cfg;
  std::optional<log::Logger> Logger;
  redis::ClientPtr Redis;  // may be null: the memory forms
  std::shared_ptr<services::user::Service> Users;
  std::shared_ptr<services::auth::Service> Tokens;
  std::shared_ptr<services::otp::Service> Otp;
  std::shared_ptr<service::session::Service> Sessions;
  std::shared_ptr<appservices::user::Transactor> Transactor;
  std::shared_ptr<appservices::user::GlobalRoles> GlobalRoles;
  std::shared_ptr<appservices::user::EmailService> Email;
  // Needed when the captcha setting is on.
  std::shared_ptr<appservices::user::CaptchaVerifier> Captcha;
  // The account operations whose rules both layers share, and the neighbours of deletion.
  std::shared_ptr<appservices::user::AppService> App;
  std::shared_ptr<appservices::user::UsersGroups> UsersGroups;
  std::shared_ptr<appservices::user::DomainRoles> DomainRoles;
  std::shared_ptr<appservices::user::QueueService> Queue;
  std::shared_ptr<appservices::user::InternalQueueService> InternalQueue;
};

// What a login answers: the entity when it went through, the user once found, the refusal.
struct AuthenticateOutcome {
  std::optional<UserAuthenticateEntity> Entity;
  std::optional<model::User> User;
  Error Err;
};

class Service {
 public:
  // "user service params validate error: <what> is required"; "failed init captcha: <cause>".
  static Result<std::shared_ptr<Service>> New(Params params);

  AuthenticateOutcome Authenticate(model::DBContext& ctx, const std::string& email, const std::string& password,
                                   const std::string& clientID, const std::optional<std::string>& captcha,
                                   const std::string& ip);
  // The captcha always applies; never clears the login count.
  Result<model::User> CheckPassword(model::DBContext& ctx, const std::string& email, const std::string& password,
                                    const std::optional<std::string>& captcha);

  Error ResetLoginRateLimiter(model::DBContext& ctx);

  // ---- second factor and the security policies ----
  // The newer layer's operations of the same rules (one implementation): the code checked for the
  // user parked by a login that needs a phone number, from the address of that login, then in one
  // transaction the number stored, a web session made and the last activity noted; the parked
  // user is taken once.
  Result<std::pair<model::OAuthTokens, model::User>> VerifyOTPAndAddPhoneNumber(model::DBContext& ctx,
                                                                                const std::string& email,
                                                                                const std::string& code,
                                                                                const std::string& clientID,
                                                                                const std::string& ip);
  // "error.otp.not.exist.for.user" when the user has no code; the refusal of a wrong, expired or
  // too often tried one with the seconds to wait and the attempts left.
  Error VerifyOTPSimple(model::DBContext& ctx, const model::User& user, const std::string& code, const std::string& ip);
  // Whether the user's TOTP is enabled (false without one).
  Result<bool> EnabledTOTP(model::DBContext& ctx, int64_t userID);
  // The two rules of the twice-daily security-policies job: passwords older than the renewal
  // interval must be changed; users inactive for the set days are blocked. Each does nothing
  // when its setting is off.
  Error SetIfNeededPasswordsNeedChange(model::DBContext& ctx);
  Error BlockInactiveUsersIfNeeded(model::DBContext& ctx);

  // ---- users provisioned by the brevik edition's identity system ----
  // The newer layer's operations of the same names, which follow the same rules: one
  // implementation.
  Result<model::brevik::User> CreateUserForBrevik(model::DBContext& ctx, model::brevik::User rec);
  Result<model::brevik::User> UpdateBrevikUserAll(model::DBContext& ctx, int64_t userID, model::brevik::User rec);
  Result<model::brevik::User> PatchBrevikUser(model::DBContext& ctx, int64_t userID, const model::brevik::PatchBody& body);
  Result<model::brevik::User> GetBrevikUserByID(model::DBContext& ctx, int64_t userID);
  Result<std::pair<std::vector<model::brevik::User>, int64_t>> GetBrevikUsers(model::DBContext& ctx,
                                                                             const model::brevik::GetParams& params);
  // This layer keeps a user who has any session row, ended or not: the plain error "forbidden".
  Error DeleteBrevikUser(model::DBContext& ctx, int64_t userID);

  // ---- directory sources, their groups and their synchronisation ----
  // The management operations are the newer layer's of the same names (one implementation); each
  // needs the global permission "manageLdapSources".
  Result<std::vector<model::LdapSource>> GetLdapSources(model::DBContext& ctx, const model::User& actor);
  Result<model::LdapSource> CreateLdapSource(model::DBContext& ctx, const model::User& actor, model::LdapSource source);
  Error UpdateLdapSource(model::DBContext& ctx, const model::User& actor, model::LdapSource source);
  Error DeleteLdapSource(model::DBContext& ctx, const model::User& actor, int64_t sourceID);
  Result<std::vector<model::LdapUser>> GetLdapUsersFromLdap(model::DBContext& ctx, const model::User& actor,
                                                            int64_t sourceID);
  Result<std::vector<model::LdapGroupInLdap>> GetLdapGroupsFromLdap(model::DBContext& ctx, const model::User& actor,
                                                                    int64_t sourceID);
  Error CreateLdapGroups(model::DBContext& ctx, const model::User& actor, int64_t sourceID,
                         const std::vector<std::string>& groupDNs);
  Result<std::vector<model::LdapGroup>> GetLdapGroups(model::DBContext& ctx, const model::User& actor, int64_t sourceID);
  Error DeleteLdapGroups(model::DBContext& ctx, const model::User& actor, int64_t sourceID,
                         const std::vector<int64_t>& groupIDs);
  Error StartSyncLdapSourceByUser(model::DBContext& ctx, const model::User& actor, int64_t sourceID);
  Error StartSyncLdapSource(model::DBContext& ctx, int64_t sourceID);
  // What the VMS security synchronisation reads: "error.ldap.source.not.found" for an unknown
  // source; the source with its clear administrator password; the source's id at a domain's VMS
  // (empty when none); one directory user by login.
  Result<model::LdapSource> GetLdapSourceById(model::DBContext& ctx, int64_t sourceID);
  Result<model::LdapSource> GetLdapSourceWithDecryptedPass(model::DBContext& ctx, int64_t sourceID);
  Result<std::string> GetLdapSourceVmsUID(model::DBContext& ctx, int64_t sourceID, int64_t domainID);
  Result<model::LdapUser> FindLdapExternalUser(const model::LdapSource& source, const std::string& login);

  // The start-up steps: clear directory administrator passwords encrypted, schedules of the older
  // format converted, the directory sync jobs and the security-policies job scheduled. The
  // newer layer runs the same steps at start (one implementation); the wiring calls one of them.
  Error StartSubServices();

  // ---- accounts ----
  // The acting user needs "deleteUsers" or "editUsers"; "error.bad.request" for oneself,
  // "error.not.found" for an unknown user, "error.forbidden.delete.ldap.user" for a directory user.
  Result<model::User> DeleteUserByAdmin(model::DBContext& ctx, int64_t userID, const model::User& actor);
  // In one transaction: the user's tree node with its policies and push registrations, his group
  // memberships, the user himself (marked deleted) and his sessions. Once the caller's
  // transaction commits (at once without one), "user.deleted" in the process and
  // "reroz.user.delete" on the queue announce him.
  Result<model::User> DeleteUser(model::DBContext& ctx, int64_t userID);
  // The caller's own profile only ("error.not.authenticated" for another user's id).
  Result<appservices::user::UserExtendedInfo> GetExtendedUserInfo(model::DBContext& ctx, const model::User& actor,
                                                                  int64_t userID);

 private:
  explicit Service(Params p) : p_(std::move(p)) {}
  Error checkCaptcha(model::DBContext& ctx, const std::string& clientID, const std::optional<std::string>& code);
  Error checkTemporaryBlock(model::DBContext& ctx, const model::User& user, const std::string& typedEmail,
                            util::AttemptUnderWay& attempt);
  Error checkPassword(model::DBContext& ctx, const model::User& user, const std::string& password);
  Error sendReactivationLink(model::DBContext& ctx, const model::User& user);
  Error authenticateInTx(model::DBContext& tx, const model::User& user, const std::string& email,
                         const std::string& password, const std::string& clientID, const std::string& ip,
                         UserAuthenticateEntity& out);

  Params p_;
  cloud::config::Config cfg_;
  log::Logger log_;
  std::shared_ptr<util::RateBlockerOnFloatingTime> loginRateLimiter_;
  std::shared_ptr<kvstore::KVStore<appservices::user::ParkedUser>> tempUserStore_;
};

}  // namespace zc::service::user
