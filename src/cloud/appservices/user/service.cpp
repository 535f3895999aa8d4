// Construction of the user application service, its shared state and the small helpers every
// use case shares.
#include "cloud/appservices/user/service.h"

#include "cloud/appservices/user/captcha.h"

#include <algorithm>

#include "cloud/appservices/infrastructure/audit/audit.h"
#include "cloud/appservices/user/captcha.h"
#include "cloud/appservices/user/internal.h"
#include "cloud/model/appcontext/appcontext.h"
#include "cloud/services/auth/assembly.h"
#include "cloud/services/otp/service.h"
#include "cloud/services/user/service.h"
#include "common/redis/cmd_exec.h"
#include "common/strings.h"

namespace zc::appservices::user {

namespace {

// Builds a ready service from its dependencies and holds the small helpers that classify clients
// and normalise input. New checks the parameters, prepares what can fail (captcha verifier,
// sealing key), moves the dependencies into the object and then fills in the limiters, stores and
// lock that the constructor leaves empty. One nullable Redis client decides whether the LDAP lock,
// the LDAP states and the parked users live in Redis or in this process. The audit helpers work on
// the message found in the request's context, so what one of them notes there is what a later one
// records.
constexpr std::string_view kLoginLimiter = "loginCountRateLimiter";
constexpr std::string_view kPasswordResetLimiter = "passwordResetRateLimiter";
constexpr std::string_view kTokenRefreshLimiter = "tokenRefreshRateLimiter";

}  // namespace

Error InitParams::Validate() const {
  // Redis, CronJobs, Captcha, Permissions and Uploader are not in this table, so construction
  // accepts them as null. The order of the rows decides which message wins: with both Logger and
  // Cron null, the caller reads "logger is required".
  const std::pair<bool, const char*> checks[] = {
      {Cfg != nullptr, "config is required"},
      {Logger != nullptr, "logger is required"},
      {Transactor != nullptr, "transactor is required"},
      {AuditService != nullptr, "auditService is required"},
      {InternalQueue != nullptr, "internalQueueService is required"},
      {Queue != nullptr, "queueService is required"},
      {User != nullptr, "userBLService is required"},
      {Otp != nullptr, "otpService is required"},
      {UsersGroups != nullptr, "usersGroupsBLService is required"},
      {GlobalRoles != nullptr, "globalRoleBLService is required"},
      {Domains != nullptr, "domainBLService is required"},
      {DomainRoles != nullptr, "domainRoleBLService is required"},
      {DomainSync != nullptr, "domainSyncBLService is required"},
      {Auth != nullptr, "authBLService is required"},
      {GlobalPerms != nullptr, "globalPermsBLService is required"},
      {DomainPerms != nullptr, "domainPermsBLService is required"},
      {Email != nullptr, "emailBLService is required"},
      {Cron != nullptr, "cron is required"},
  };
  for (const auto& [ok, msg] : checks) {
    if (!ok) return NewError(msg);
  }
  return {};
}

// The match is a case-sensitive prefix test, so "mobile.vms.client.2" gives "mobile", while
// "Mobile.vms.client" and an empty id both fall through to "web".
std::string ClientTypeOf(std::string_view clientID) {
  if (clientID.starts_with("mobile.vms.client")) return "mobile";
  if (clientID.starts_with("desktop.vms.client")) return "desktop";
  return "web";
}

Error CheckClientType(std::string_view clientType) {
  // Nothing is trimmed or folded here: "Mobile" or " web" is refused.
  if (clientType.empty() || clientType == "web" || clientType == "mobile" || clientType == "desktop") return {};
  return apperror::NewValidationError("error.bad.request", "bad request",
                                      NewError("clientType must be one of \"web\", \"mobile\" and \"desktop\""));
}

// The list is built on the first call and lives until the program ends, so callers may keep the
// reference. Since entries serve as prefixes, a short one added here would exempt every client id
// that begins with it.
const std::vector<std::string>& CaptchaWhiteList() {
  // The system's own native applications (their reverse-domain identifiers) and the two generic
  // client identifiers.
  static const std::vector<std::string> list{
      "com.zarnex.cloud.ios",          "com.zarnex.cloud.android",      "com.zarnex.cloud.desktop.win",
      "com.zarnex.cloud.desktop.mac",  "com.zarnex.cloud.desktop.linux", "com.zarnex.vms.ios",
      "com.zarnex.vms.android",        "com.zarnex.vms.desktop",        "com.zarnex.viewer.ios",
      "com.zarnex.viewer.android",     "com.zarnex.viewer.desktop",     "com.zarnex.guard.ios",
      "com.zarnex.guard.android",      "com.zarnex.lpr.ios",            "com.zarnex.lpr.android",
      "com.zarnex.face.ios",           "com.zarnex.face.android",       "com.zarnex.install.ios",
      "com.zarnex.install.android",    "com.zarnex.install.android",    "com.zarnex.cloud.tv",
      "desktop.vms.client",            "mobile.vms.client"};
  return list;
}

std::chrono::minutes RenewalWindow(std::chrono::nanoseconds accessTokenTTL) {
  // duration_cast truncates: a lifetime of 15 min 30 s gives 15 minutes, and one of 59 s gives 0.
  return std::chrono::duration_cast<std::chrono::minutes>(accessTokenTTL);
}

std::string SanitizeLocale(std::string_view locale) { return services::user::Service::sanitizeLocale(locale); }

std::string NormalizeEmail(std::string_view email) {
  std::string out(TrimSpace(email));
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Redis and Captcha are not taken over here; New copies both beforehand and uses them itself. An
// object fresh from this constructor has no limiters, stores, lock or sealing key yet, so New is
// the one place that may hand it out.
AppService::AppService(InitParams p)
    : cfg_(std::move(p.Cfg)),
      logger_(std::move(p.Logger)),
      transactor_(std::move(p.Transactor)),
      audit_(std::move(p.AuditService)),
      internalQueue_(std::move(p.InternalQueue)),
      queue_(std::move(p.Queue)),
      otp_(std::move(p.Otp)),
      user_(std::move(p.User)),
      auth_(std::move(p.Auth)),
      usersGroups_(std::move(p.UsersGroups)),
      globalRoles_(std::move(p.GlobalRoles)),
      domains_(std::move(p.Domains)),
      domainRoles_(std::move(p.DomainRoles)),
      domainSync_(std::move(p.DomainSync)),
      globalPerms_(std::move(p.GlobalPerms)),
      domainPerms_(std::move(p.DomainPerms)),
      email_(std::move(p.Email)),
      permissions_(std::move(p.Permissions)),
      uploader_(std::move(p.Uploader)),
      cron_(std::move(p.Cron)),
      cronJobs_(std::move(p.CronJobs)) {}

Result<std::shared_ptr<AppService>> AppService::New(InitParams p) {
  // This must come first: the lines below dereference p.Cfg without testing it.
  if (auto err = p.Validate()) return Fail(Errorf("params validate error: {}", err));
  redis::ClientPtr redisClient = p.Redis;
  const auto& a = p.Cfg->Auth();
  auto captcha = p.Captcha;
  // A verifier supplied by the caller takes precedence, and the Google one is made only when the
  // setting is on and none was given.
  if (a.UseCaptcha && !captcha) {
    // Without a verifier the captcha could not be checked: construction refuses to go on rather
    // than let every login through.
    auto made = NewGoogleReCaptchaEnterprise({.ProjectID = a.ReCaptchaProjectID,
                                              .SiteKey = a.ReCaptchaSiteKey,
                                              .AccountFilePath = a.ReCaptchaAccountFilePath,
                                              .APIURL = a.ReCaptchaAPIURL});
    if (!made) return Fail(Errorf("failed init captcha: {}", made.error()));
    captcha = std::move(*made);
  }
  // The key is read before p is moved from, and a bad key ends construction before any service
  // exists.
  auto secrets = pg::SecretBox::New(p.Cfg->App().SensitiveDataSecretKeyHex);
  if (!secrets) return Fail(Errorf("failed init sensitive data key: {}", secrets.error()));
  // The constructor is private, which rules out std::make_shared. After this line p's moved
  // pointers are null, so the settings are reached through s->cfg_ or through a, whose config
  // object cfg_ now keeps alive.
  std::shared_ptr<AppService> s(new AppService(std::move(p)));
  s->secrets_ = std::move(*secrets);
  // With the setting off, a verifier the caller supplied is dropped and captcha_ stays null.
  if (s->cfg_->Auth().UseCaptcha) s->captcha_ = std::move(captcha);
  const log::Logger& log = *s->logger_;
  const auto window = RenewalWindow(a.AccessTokenTTL.Value);
  auto minutes = [](int64_t m) { return std::chrono::duration_cast<util::Duration>(std::chrono::minutes(m)); };
  // The login and password-reset limiters pass one configured interval for both durations.
  s->loginRateLimiter_ = util::InitRateBlockerOnFloatingTime(
      redisClient, log, std::string(kLoginLimiter), a.BlockUserFailLoginAttempts, a.FailLoginAttemptsLimit,
      minutes(a.FailLoginAttemptsIntervalMinutes), minutes(a.FailLoginAttemptsIntervalMinutes));
  s->passwordResetRateLimiter_ = util::InitRateBlockerOnFloatingTime(
      redisClient, log, std::string(kPasswordResetLimiter), a.BlockTooManyPasswordResetAttempts,
      a.TooManyPasswordResetAttemptsLimit, minutes(a.TooManyPasswordResetAttemptsIntervalMinutes),
      minutes(a.TooManyPasswordResetAttemptsIntervalMinutes));
  // Here the two durations differ: the first is the access-token lifetime in whole minutes, the
  // second a timeout setting of its own.
  s->tokenRefreshRateLimiter_ = util::InitRateBlockerOnFloatingTime(
      redisClient, log, std::string(kTokenRefreshLimiter), a.BlockTooManyTokenRefreshAttempts,
      a.TooManyTokenRefreshAttemptsLimit, std::chrono::duration_cast<util::Duration>(window),
      minutes(a.BlockTooManyTokenRefreshAttemptsTimeoutMinutes));
  // One synchronisation per LDAP source across every instance on the same Redis.
  std::shared_ptr<util::Locker> ldapLocker;
  // The lock and the state store are chosen together, so both have the same reach: every instance
  // on this Redis, or this process alone.
  if (redisClient) {
    ldapLocker = util::NewRedisLocker(redisClient, util::kLdapSyncSchedLocker, util::kLdapSyncSchedLockerTTL);
    s->ldapSyncInfoStore_ = std::make_shared<kvstore::RedisKVStore<LdapSyncState>>(
        kvstore::kUserLdapSyncInfoStorePrefix, redis::RedisCmdExec(redisClient));
  } else {
    ldapLocker = util::NewInMemoryLocker(util::kLdapSyncSchedLockerTTL);
    s->ldapSyncInfoStore_ = std::make_shared<kvstore::InMemoryKVStore<LdapSyncState>>();
  }
  s->ldapSyncLocker_ = std::make_shared<util::DistributedMutex>(ldapLocker);
  // Without Redis a parked user is lost on restart, and the next request of its flow must reach
  // this same process.
  if (redisClient) {
    s->tempUserStore_ = std::make_shared<kvstore::RedisKVStore<ParkedUser>>(kvstore::kUserTempStorePrefix,
                                                                            redis::RedisCmdExec(redisClient));
  } else {
    s->tempUserStore_ = std::make_shared<kvstore::InMemoryKVStore<ParkedUser>>();
  }
  return s;
}

model::LoginTypes AppService::GetLoginTypes() const { return auth_->GetLoginTypes(); }

// The result can be null, so callers test it before writing through it.
model::AuditMessage* AppService::auditOf(model::DBContext& ctx) const {
  auto m = audit_->AuditMessageFromContext(ctx.GetContext());
  return m.get();
}

// Call this before audit for the same request, so that the record carries the user's id and
// e-mail. Without a message in the context it does nothing.
void AppService::noteAuditUser(model::DBContext& ctx, const model::User& user) {
  if (auto* msg = auditOf(ctx)) {
    msg->UserID = user.ID;
    msg->Email = user.Email;
  }
}

void AppService::audit(model::DBContext& ctx, const std::string& key, const Error& err) {
  audit_->LogUserActionByKey(ctx, key, auditOf(ctx), err);
}

// The returned function puts the previous service back. It holds a bare this, so it must not run
// after the service is gone. Nested replacements are undone in reverse order: after A, B, C,
// undoing the second gives B and undoing the first gives A.
std::function<void()> AppService::ReplaceEmailService(std::shared_ptr<EmailService> email) {
  auto previous = email_;
  email_ = std::move(email);
  return [this, previous] { email_ = previous; };
}

// Works as ReplaceEmailService does; the verifier put back may be null when the captcha is off.
std::function<void()> AppService::ReplaceCaptchaVerifier(std::shared_ptr<CaptchaVerifier> captcha) {
  auto previous = captcha_;
  captcha_ = std::move(captcha);
  return [this, previous] { captcha_ = previous; };
}

Error AppService::ResetLoginRateLimiter(model::DBContext& ctx) {
  return loginRateLimiter_->ResetRateBlocker(ctx.GetContext());
}

Error AppService::ResetPasswordResetRateLimiter(model::DBContext& ctx) {
  return passwordResetRateLimiter_->ResetRateBlocker(ctx.GetContext());
}

// Token renewals stay limited: tokenRefreshRateLimiter_ is left running here, and
// StartRateLimiters accordingly restarts just these two.
void AppService::StopRateLimiters() {
  loginRateLimiter_->StopRateBlocker();
  passwordResetRateLimiter_->StopRateBlocker();
}

void AppService::StartRateLimiters() {
  loginRateLimiter_->StartRateBlocker();
  passwordResetRateLimiter_->StartRateBlocker();
}

}  // namespace zc::appservices::user
