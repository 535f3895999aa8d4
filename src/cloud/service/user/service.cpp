#include "cloud/service/user/service.h"

#include <fmt/format.h>

#include "cloud/appservices/infrastructure/audit/audit.h"
#include "cloud/appservices/user/internal.h"
#include "cloud/appservices/user/storeports.h"
#include "cloud/errors/apperror.h"
#include "cloud/errors/store.h"
#include "cloud/service/session/service.h"
#include "cloud/services/auth/service.h"
#include "cloud/services/otp/service.h"
#include "cloud/services/user/service.h"
#include "cloud/util/kvstore/kvstore.h"
#include "cloud/util/ratecontrol/ratecontrol.h"
#include "cloud/util/timeutil.h"
#include "common/redis/cmd_exec.h"

namespace zc::service::user {

namespace {

using appservices::user::CheckText;
using appservices::user::kMaxEmailBytes;
using appservices::user::kMaxPasswordBytes;
using appservices::user::NormalizeEmail;

constexpr auto kParkedPhoneLoginTTL = std::chrono::seconds(70);

Error CaptchaNotVerified(const Error& cause) {
  return apperror::NewForbiddenError("error.captcha.not.verified", "captcha is not verified", cause);
}

Error WrongPassword(const Error& cause) {
  return apperror::NewUnauthenticatedError("error.wrong.password", "wrong password", cause);
}

Error UserNotFound(const Error& cause) {
  return apperror::NewUnauthenticatedError("error.user.not.found.by.email", "user not found by email", cause);
}

}  // namespace

Result<std::shared_ptr<Service>> Service::New(Params p) {
  auto missing = [](const char* what) {
    return Fail(Errorf("user service params validate error: {} is required", what));
  };
  if (!p.Cfg) return missing("cfg");
  if (!p.Logger) return missing("logger");
  if (!p.Users) return missing("users");
  if (!p.Tokens) return missing("tokens");
  if (!p.Otp) return missing("otp");
  if (!p.Sessions) return missing("sessions");
  if (!p.Transactor) return missing("transactor");
  if (!p.GlobalRoles) return missing("global roles");
  if (!p.Email) return missing("email");
  if (!p.App) return missing("app");
  if (!p.UsersGroups) return missing("users groups");
  if (!p.DomainRoles) return missing("domain roles");
  if (!p.Queue) return missing("queue");
  if (!p.InternalQueue) return missing("internal queue");
  if (p.Cfg->Auth().UseCaptcha && !p.Captcha) {
    return Fail(Errorf("failed init captcha: {}", NewError("no captcha verifier is configured")));
  }
  std::shared_ptr<Service> s(new Service(p));
  s->cfg_ = *p.Cfg;
  s->log_ = *p.Logger;
  const auto& a = s->cfg_.Auth();
  const auto interval = std::chrono::minutes(a.FailLoginAttemptsIntervalMinutes);
  s->loginRateLimiter_ =
      util::InitRateBlockerOnFloatingTime(p.Redis, s->log_, util::kLoginCountRateLimiter, a.BlockUserFailLoginAttempts,
                                          a.FailLoginAttemptsLimit, interval, interval);
  if (p.Redis) {
    s->tempUserStore_ = std::make_shared<kvstore::RedisKVStore<appservices::user::ParkedUser>>(
        kvstore::kUserTempStorePrefix, redis::RedisCmdExec(p.Redis));
  } else {
    s->tempUserStore_ = std::make_shared<kvstore::InMemoryKVStore<appservices::user::ParkedUser>>();
  }
  return s;
}

Error Service::checkCaptcha(model::DBContext& ctx, const std::string& clientID, const std::optional<std::string>& code) {
  if (!cfg_.Auth().UseCaptcha) return {};
  // Native applications cannot show the captcha; an empty client id matches no prefix.
  if (!clientID.empty()) {
    for (const auto& prefix : appservices::user::CaptchaWhiteList()) {
      if (clientID.starts_with(prefix)) return {};
    }
  }
  if (!code) return CaptchaNotVerified(NewError("empty captcha code"));
  auto [valid, err] = p_.Captcha->Verify(ctx.GetContext(), *code);
  if (err) return CaptchaNotVerified(err);
  if (!valid) return CaptchaNotVerified(NewError("very likely a bot"));
  return {};
}

Error Service::checkTemporaryBlock(model::DBContext& ctx, const model::User& user, const std::string& typedEmail,
                                   util::AttemptUnderWay& attempt) {
  // Only failed attempts count (checkPassword counts them); this one only asks, and holds the
  // attempt's place among those under way until the password is checked.
  auto [check, err, taken] = loginRateLimiter_->CheckBeforeAttempt(ctx.GetContext(), user.Email);
  if (err) return err;
  attempt = std::move(taken);
  if (check.blocked_now) {
    appservices::audit::LoggerWithSecurityParams(ctx.Log(), 0, "", "", "", user.ID, user.Email)
        .Info("user was temporarily blocked");
    if (auto sent = p_.Email->SendFailLoginAttempts(ctx, user.Email, user.Locale)) {
      ctx.Log().WithError(sent).Error(fmt::format("failed send many failed login mail to [{}]\n", user.Email));
    }
  }
  if (!check.blocked) return {};
  return apperror::NewForbiddenError(
      "error.user.temporarily.blocked.for.login",
      fmt::format("user {} blocked for login for {} seconds", typedEmail, check.seconds_left));
}

Error Service::checkPassword(model::DBContext& ctx, const model::User& user, const std::string& password) {
  auto err = p_.Users->CheckPassword(ctx, user, password);
  if (!err) return {};
  // Only a refused password counts: a check the directory kept from being made does not.
  if (!services::user::PasswordRefused(err)) return WrongPassword(err);
  if (auto counted = loginRateLimiter_->CountFailedAttempt(ctx.GetContext(), user.Email)) {
    ctx.Log().WithError(counted).Error("failed count the failed login attempt");
  }
  return err;
}

Error Service::sendReactivationLink(model::DBContext& ctx, const model::User& user) {
  const std::string email = NormalizeEmail(user.Email);
  auto token = p_.Users->CreateUserReactivationToken(ctx, email, user.Locale);
  if (!token) return token.error();
  ctx.Log().WithField("email", email).Debug("user reactivation attempt");
  if (auto err = p_.Email->SendUserReactivationConfirm(ctx, token->Email, token->Token, user.Locale)) {
    ctx.Log().WithField("email", email).WithField("error", err.Message()).Error("failed publish reactivation confirm");
    return err;
  }
  return {};
}

Error Service::authenticateInTx(model::DBContext& tx, const model::User& user, const std::string& email,
                                const std::string& password, const std::string& clientID, const std::string& ip,
                                UserAuthenticateEntity& out) {
  if (user.IsBlocked) {
    if (cfg_.App().IsBrevikProject()) return apperror::ErrUserBlocked();
    return sendReactivationLink(tx, user);
  }
  if (auto err = checkPassword(tx, user, password)) return err;
  if (auto err = p_.Sessions->CheckSessionsLimit(tx, user)) return err;
  auto isAdmin = p_.GlobalRoles->IsUserHasRole(tx, user.ID, appservices::user::kAdminGlobalRoleUID);
  if (!isAdmin) return isAdmin.error();
  auto mfa = p_.Otp->GetMfaUserSettings(tx, user, *isAdmin);
  if (mfa.Err) return mfa.Err;
  const bool totp = mfa.Settings.IsTotpEnabled();
  const bool code = mfa.Settings.IsRerozBasedOTPEnabled();
  if (totp || code) {
    out.NeedOTPCheck = true;
  } else {
    auto tokens = p_.Tokens->GenerateTokens(tx, user, clientID, "web", ip);
    if (!tokens) return tokens.error();
    out.AuthTokens = std::move(*tokens);
  }
  if (totp) {
    out.EnabledTOTP = true;
    if (auto err = p_.Otp->TOTPSaveUser(tx, email, ip)) return Errorf("failed to save user TOTP in kv store: {}", err);
  }
  const bool noPhone = cfg_.Auth().SMSPortalName == "tervalis" && !user.IsPhoneExists();
  // The phone step ends the login with a code sent to a number the caller types, which proves
  // nothing beyond the password: a user with TOTP answers with TOTP instead.
  if (code && noPhone && !totp) {
    auto parked = appservices::user::Park(user);
    parked.IP = ip;
    if (auto err = tempUserStore_->Save(tx.GetContext(), "phoneNumber-" + NormalizeEmail(user.Email), parked,
                                        kParkedPhoneLoginTTL)) {
      return Errorf("failed save user in temp store: {}", err);
    }
    out.NeedProvidePhone = true;
    out.NeedOTPCheck = false;
    return {};
  }
  if (code && !noPhone) {
    out.EnabledOTP = true;
    if (auto err = p_.Otp->RerozBasedOTPGenerateAndSend(tx, &user)) return err;
  }
  if (cfg_.Auth().BlockUserFailLoginAttempts) {
    if (auto err = loginRateLimiter_->ResetRateBlockerForKey(tx.GetContext(), user.Email)) return err;
  }
  return p_.Users->UpdateLastActivityTime(tx, user.ID, util::TimeMachineTimeNow());
}

AuthenticateOutcome Service::Authenticate(model::DBContext& ctx, const std::string& email, const std::string& password,
                                          const std::string& clientID, const std::optional<std::string>& captcha,
                                          const std::string& ip) {
  AuthenticateOutcome out;
  if ((out.Err = checkCaptcha(ctx, clientID, captcha))) return out;
  // An address or password no account can have never reaches the store or the directory.
  if (auto bad = CheckText("email", email, kMaxEmailBytes)) {
    out.Err = UserNotFound(bad);
    return out;
  }
  if (auto bad = CheckText("password", password, kMaxPasswordBytes)) {
    out.Err = WrongPassword(bad);
    return out;
  }
  auto user = p_.Users->GetUserByEmail(ctx, email);
  if (!user) {
    out.Err = user.error();
    return out;
  }
  out.User = *user;
  // The blocker is asked before the transaction: its notice mail leaves on commit, and the
  // refusal of a blocked attempt would roll it back, so the user would never learn of the block.
  util::AttemptUnderWay attempt;
  if (!user->IsBlocked) {
    if ((out.Err = checkTemporaryBlock(ctx, *user, email, attempt))) return out;
  }
  UserAuthenticateEntity entity;
  Error err = p_.Transactor->DoInTx(
      ctx, [&](model::DBContext& tx) { return authenticateInTx(tx, *user, email, password, clientID, ip, entity); });
  if (err) {
    if (Is(err, apperror::ErrNumberOfConnectionUserSessionsExceeded())) {
      if (auto sent = p_.Sessions->CreateAndSendUserSessionsClosingToken(ctx, *user)) err = sent;
    }
    out.Err = err;
    return out;
  }
  if (user->IsBlocked) {
    out.Err = apperror::ErrUserBlocked();
    return out;
  }
  out.Entity = std::move(entity);
  return out;
}

Result<model::User> Service::CheckPassword(model::DBContext& ctx, const std::string& email, const std::string& password,
                                           const std::optional<std::string>& captcha) {
  if (auto err = checkCaptcha(ctx, "", captcha)) return Fail(err);
  if (auto bad = CheckText("email", email, kMaxEmailBytes)) return Fail(UserNotFound(bad));
  if (auto bad = CheckText("password", password, kMaxPasswordBytes)) return Fail(WrongPassword(bad));
  auto user = p_.Users->GetUserByEmail(ctx, email);
  if (!user) return Fail(user.error());
  if (user->IsBlocked) return Fail(apperror::ErrUserBlocked());
  util::AttemptUnderWay attempt;
  if (auto err = checkTemporaryBlock(ctx, *user, email, attempt)) return Fail(err);
  // A right password counts nothing, and clears nothing either: the failures of the window stay.
  if (auto err = checkPassword(ctx, *user, password)) return Fail(err);
  attempt.End();
  if (auto err = p_.Users->UpdateLastActivityTime(ctx, user->ID, util::TimeMachineTimeNow())) return Fail(err);
  return user;
}

Result<model::brevik::User> Service::CreateUserForBrevik(model::DBContext& ctx, model::brevik::User rec) {
  return p_.App->CreateUserForBrevik(ctx, std::move(rec));
}

Result<model::brevik::User> Service::UpdateBrevikUserAll(model::DBContext& ctx, int64_t userID,
                                                         model::brevik::User rec) {
  return p_.App->UpdateBrevikUserAll(ctx, userID, std::move(rec));
}

Result<model::brevik::User> Service::PatchBrevikUser(model::DBContext& ctx, int64_t userID,
                                                     const model::brevik::PatchBody& body) {
  return p_.App->PatchBrevikUser(ctx, userID, body);
}

Result<model::brevik::User> Service::GetBrevikUserByID(model::DBContext& ctx, int64_t userID) {
  return p_.App->GetBrevikUserByID(ctx, userID);
}

Result<std::pair<std::vector<model::brevik::User>, int64_t>> Service::GetBrevikUsers(
    model::DBContext& ctx, const model::brevik::GetParams& params) {
  return p_.App->GetBrevikUsers(ctx, params);
}

Error Service::DeleteBrevikUser(model::DBContext& ctx, int64_t userID) {
  auto sessions = p_.Sessions->IsExistSessionsForUser(ctx, userID);
  if (!sessions) return Errorf("failed check exists sessions: {}", sessions.error());
  if (*sessions) return NewError("forbidden");
  return p_.App->DeleteBrevikUser(ctx, userID);
}

Result<std::vector<model::LdapSource>> Service::GetLdapSources(model::DBContext& ctx, const model::User& actor) {
  return p_.App->GetLdapSources(ctx, actor);
}

Result<model::LdapSource> Service::CreateLdapSource(model::DBContext& ctx, const model::User& actor,
                                                    model::LdapSource source) {
  return p_.App->CreateLdapSource(ctx, actor, std::move(source));
}

Error Service::UpdateLdapSource(model::DBContext& ctx, const model::User& actor, model::LdapSource source) {
  return p_.App->UpdateLdapSource(ctx, actor, std::move(source));
}

Error Service::DeleteLdapSource(model::DBContext& ctx, const model::User& actor, int64_t sourceID) {
  return p_.App->DeleteLdapSource(ctx, actor, sourceID);
}

Result<std::vector<model::LdapUser>> Service::GetLdapUsersFromLdap(model::DBContext& ctx, const model::User& actor,
                                                                   int64_t sourceID) {
  return p_.App->GetLdapUsersFromLdap(ctx, actor, sourceID);
}

Result<std::vector<model::LdapGroupInLdap>> Service::GetLdapGroupsFromLdap(model::DBContext& ctx,
                                                                           const model::User& actor, int64_t sourceID) {
  return p_.App->GetLdapGroupsFromLdap(ctx, actor, sourceID);
}

Error Service::CreateLdapGroups(model::DBContext& ctx, const model::User& actor, int64_t sourceID,
                                const std::vector<std::string>& groupDNs) {
  return p_.App->CreateLdapGroups(ctx, actor, sourceID, groupDNs);
}

Result<std::vector<model::LdapGroup>> Service::GetLdapGroups(model::DBContext& ctx, const model::User& actor,
                                                             int64_t sourceID) {
  return p_.App->GetLdapGroups(ctx, actor, sourceID);
}

Error Service::DeleteLdapGroups(model::DBContext& ctx, const model::User& actor, int64_t sourceID,
                                const std::vector<int64_t>& groupIDs) {
  return p_.App->DeleteLdapGroups(ctx, actor, sourceID, groupIDs);
}

Error Service::StartSyncLdapSourceByUser(model::DBContext& ctx, const model::User& actor, int64_t sourceID) {
  return p_.App->StartSyncLdapSourceByUser(ctx, actor, sourceID);
}

Error Service::StartSyncLdapSource(model::DBContext& ctx, int64_t sourceID) {
  return p_.App->StartSyncLdapSource(ctx, sourceID);
}

Result<model::LdapSource> Service::GetLdapSourceById(model::DBContext& ctx, int64_t sourceID) {
  return p_.Users->GetLdapSourceById(ctx, sourceID);
}

Result<model::LdapSource> Service::GetLdapSourceWithDecryptedPass(model::DBContext& ctx, int64_t sourceID) {
  return p_.Users->GetLdapSourceWithDecryptedPass(ctx, sourceID);
}

Result<std::string> Service::GetLdapSourceVmsUID(model::DBContext& ctx, int64_t sourceID, int64_t domainID) {
  return p_.Users->GetLdapSourceVmsUID(ctx, sourceID, domainID);
}

Result<model::LdapUser> Service::FindLdapExternalUser(const model::LdapSource& source, const std::string& login) {
  return p_.Users->FindLdapExternalUser(source, login);
}

Error Service::StartSubServices() { return p_.App->Start(); }

Error Service::ResetLoginRateLimiter(model::DBContext& ctx) {
  return loginRateLimiter_->ResetRateBlocker(ctx.GetContext());
}

Result<std::pair<model::OAuthTokens, model::User>> Service::VerifyOTPAndAddPhoneNumber(model::DBContext& ctx,
                                                                                       const std::string& email,
                                                                                       const std::string& code,
                                                                                       const std::string& clientID,
                                                                                       const std::string& ip) {
  return p_.App->VerifyOTPAndAddPhoneNumberAs(ctx, email, code, clientID, "web", ip);
}

Error Service::VerifyOTPSimple(model::DBContext& ctx, const model::User& user, const std::string& code,
                               const std::string& ip) {
  return p_.App->VerifyOTPSimple(ctx, user, code, ip);
}

Result<bool> Service::EnabledTOTP(model::DBContext& ctx, int64_t userID) {
  return p_.Otp->IsEnabledTOTP(ctx, userID);
}

Error Service::SetIfNeededPasswordsNeedChange(model::DBContext& ctx) { return p_.Users->SetIfNeededPasswordsNeedChange(ctx); }

Error Service::BlockInactiveUsersIfNeeded(model::DBContext& ctx) { return p_.Users->BlockInactiveUsersIfNeeded(ctx); }

Result<model::User> Service::DeleteUserByAdmin(model::DBContext& ctx, int64_t userID, const model::User& actor) {
  if (auto err = p_.UsersGroups->CheckUserCanDeleteUsers(ctx, actor)) return Fail(err);
  if (userID == actor.ID) {
    return Fail(apperror::NewValidationError("error.bad.request", "bad request", NewError("cant.delete.yourself")));
  }
  auto user = p_.Users->GetUserByID(ctx, userID);
  if (!user) {
    if (Is(user.error(), store::ErrEntryNotFound())) return Fail(apperror::ErrNotFound());
    return Fail(appservices::user::Wrap("failed find user to delete", user.error()));
  }
  // Nobody deletes a user who ranks above him.
  auto mine = p_.GlobalRoles->GetUserRoleRank(ctx, actor.ID);
  if (!mine) return Fail(Errorf("failed to get global role for current user: {}", mine.error()));
  auto theirs = p_.GlobalRoles->GetUserRoleRank(ctx, userID);
  if (!theirs) return Fail(Errorf("failed to get global role for target user: {}", theirs.error()));
  if (*theirs > *mine) {
    return Fail(apperror::NewForbiddenError(
        "error.forbidden", "error.forbidden",
        NewError(fmt::format("user with id={} and rank={} has higher rank than current user with id={} and rank={}",
                             userID, *theirs, actor.ID, *mine))));
  }
  if (user->LdapSourceId.value_or(0) != 0 && user->LdapLogin && !user->LdapLogin->empty()) {
    return Fail(apperror::ErrForbiddenDeleteLdapUser());
  }
  return DeleteUser(ctx, userID);
}

Result<model::User> Service::DeleteUser(model::DBContext& ctx, int64_t userID) {
  model::User deleted;
  Error err = p_.Transactor->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    // A deletion of the user by another request at the same moment ends first; he is gone then.
    auto live = p_.Users->LockLiveUsers(tx, {userID});
    if (!live) return live.error();
    Result<model::User> user = Fail(store::ErrEntryNotFound());
    if (*live > 0) user = p_.Users->GetUserByID(tx, userID);
    if (!user) {
      if (Is(user.error(), store::ErrEntryNotFound())) {
        return apperror::NewValidationError("error.bad.request", "bad request",
                                            Errorf("user for delete with id: {} not found", userID));
      }
      return user.error();
    }
    if (auto e = p_.DomainRoles->DeleteLeafUserNodesByUsers(tx, {userID})) return e;
    if (auto e = p_.UsersGroups->DeleteUsersFromAllGroups(tx, {userID})) {
      return appservices::user::Wrap("failed delete user from all user groups", e);
    }
    if (auto e = p_.Users->DeleteUsers(tx, {userID})) return e;
    if (auto e = p_.Tokens->FinishAllSessions(tx, {userID})) tx.Log().WithError(e).Debug("failed finish user sessions");
    deleted = std::move(*user);
    return {};
  });
  if (err) return Fail(err);
  // One function per user: a transaction that deletes several users announces every one of them.
  ctx.AddAfterCommitFunc("PublishUserDeleted:" + std::to_string(userID), [this, &ctx, userID] {
    p_.InternalQueue->PublishUserDeleted(ctx, userID);
    if (auto e = p_.Queue->PublishDeleteUserEvent(ctx, userID)) {
      ctx.Log().WithField("userId", userID).WithError(e).Error("failed to send user delete event");
    }
    if (auto e = p_.Queue->PublishUsersPoliciesEnded(ctx, {userID})) {
      ctx.Log().WithError(e).Error("failed publish the deleted users' policy change");
    }
    if (appservices::user::SyncDomains(ctx)) {
      if (auto e = p_.Queue->PublishDomainsNeedSyncFromCtx(ctx)) {
        ctx.Log().WithError(e).Error("publish domains need sync from ctx error");
      }
    }
  });
  return deleted;
}

Result<appservices::user::UserExtendedInfo> Service::GetExtendedUserInfo(model::DBContext& ctx,
                                                                         const model::User& actor, int64_t userID) {
  return p_.App->GetExtendedUserInfoByUserID(ctx, actor, userID);
}

}  // namespace zc::service::user
