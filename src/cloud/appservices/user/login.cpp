// Password login and sessions: the captcha gate, blocked accounts, the login blocker, the
// password check, the session limits, the second-factor decision and the session itself; logout
// and the closing of sessions.
#include <fmt/format.h>

#include "cloud/appservices/infrastructure/audit/audit.h"
#include "cloud/appservices/user/internal.h"
#include "cloud/appservices/user/service.h"
#include "cloud/errors/store.h"
#include "cloud/services/auth/assembly.h"
#include "cloud/services/otp/service.h"
#include "cloud/services/user/service.h"
#include "cloud/util/timeutil.h"

namespace zc::appservices::user {

namespace {

constexpr auto kParkedPhoneLoginTTL = std::chrono::seconds(70);

Error CaptchaNotVerified(const Error& cause) {
  return apperror::NewForbiddenError("error.captcha.not.verified", "captcha is not verified", cause);
}

}  // namespace

Error AppService::checkCaptchaIfNeeded(model::DBContext& ctx, const std::string& clientID,
                                       const std::optional<std::string>& code) {
  if (!Cfg().Auth().UseCaptcha) return {};
  for (const auto& prefix : CaptchaWhiteList()) {
    if (clientID.starts_with(prefix)) return {};
  }
  if (!code) return CaptchaNotVerified(NewError("empty captcha code"));
  if (!captcha_) return CaptchaNotVerified(NewError("no captcha verifier is configured"));
  auto [valid, err] = captcha_->Verify(ctx.GetContext(), *code);
  if (err) return CaptchaNotVerified(err);
  if (!valid) return CaptchaNotVerified(NewError("very likely a bot"));
  return {};
}

Error AppService::checkSessionsLimit(model::DBContext& ctx, const model::User& user, const std::string& clientType) {
  const std::string type = clientType.empty() ? "web" : clientType;
  // In the transaction that writes the session, a second login of the user waits here for the
  // first one's end, and counts the session it wrote.
  if (auto err = auth_->LockUserSessions(ctx, user.ID)) return Errorf("failed list user sessions: {}", err);
  auto sessions = auth_->ListActiveSessionsByUser(ctx, user);
  if (!sessions) return Errorf("failed list user sessions: {}", sessions.error());
  return services::auth::CheckSessionsLimit(*sessions, user, type,
                                            [&] { return usersGroups_->GetUserSessionCountLimit(ctx, user.ID, type); });
}

void AppService::createAndSendUserSessionsClosingToken(model::DBContext& ctx, const model::User& user) {
  Error err;
  auto token = auth_->CreateUserSessionsClosingToken(ctx, user.Email, user.Locale);
  if (!token) {
    err = Errorf("feiled create user sessions closing token with err: {}", token.error());
  } else if (auto sent = email_->SendUserSessionsClosingConfirm(ctx, token->Email, token->Token, user.Locale)) {
    err = Errorf("failed publish sessions closing confirm with err: {}", sent);
  }
  if (err) ctx.Log().WithError(err).Error("failed create and send user sessions closing token");
}

Result<model::OAuthTokens> AppService::createUserSession(model::DBContext& ctx, const model::User& user,
                                                         const std::string& clientID, const std::string& clientType,
                                                         const std::string& ip) {
  model::OAuthTokens out;
  Error err = transactor_->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    // Counted again where the session is written: another login of the user may have written one
    // since the count that let this login on.
    if (auto limit = checkSessionsLimit(tx, user, clientType)) return limit;
    auto tokens = auth_->GenerateTokens(tx, user, clientID, clientType, ip);
    if (!tokens) return Errorf("failed generate user auth tokens: {}", tokens.error());
    if (auto e = user_->UpdateLastActivityTime(tx, user.ID, util::TimeMachineTimeNow())) {
      return Errorf("failed update last activity time: {}", e);
    }
    out = std::move(*tokens);
    return {};
  });
  if (err) return Fail(err);
  return out;
}

Result<UserAuthenticateEntity> AppService::Authenticate(model::DBContext& ctx, const UserAuthParams& params) {
  std::optional<model::User> user;
  auto result = authenticate(ctx, params, user);
  model::AuditMessage* msg = auditOf(ctx);
  if (result && user && msg) {
    msg->UserID = user->ID;
    msg->Email = user->Email;
  }
  Error err = result ? Error() : result.error();
  if (!result || !result->NeedOTPCheck) audit(ctx, "audit.user.login", err);
  auto log = audit::LoggerWithSource(ctx.Log(), msg);
  if (err) {
    log.WithError(err).Warn("failed user log in");
  } else {
    log.Info("successful user log in");
  }
  return result;
}

Result<UserAuthenticateEntity> AppService::authenticate(model::DBContext& ctx, const UserAuthParams& params,
                                                        std::optional<model::User>& found) {
  if (auto err = CheckClientType(params.ClientType)) return Fail(err);
  if (auto err = checkCaptchaIfNeeded(ctx, params.ClientID, params.CaptchaCode)) return Fail(err);
  // An address no account can have never reaches the store.
  if (auto bad = CheckText("email", params.Email, kMaxEmailBytes)) {
    return Fail(Errorf("failed get user: {}",
                       apperror::NewUnauthenticatedError("error.user.not.found.by.email", "user not found by email", bad)));
  }
  if (auto bad = CheckText("password", params.Password, kMaxPasswordBytes)) {
    return Fail(apperror::NewUnauthenticatedError("error.wrong.password", "wrong password", bad));
  }
  auto user = user_->GetUserByEmail(ctx, params.Email);
  if (!user) return Fail(Errorf("failed get user: {}", user.error()));
  if (user->IsBlocked) return Fail(apperror::ErrUserBlocked());

  // Failed attempts count under the stored e-mail, whatever spelling was typed, and the right
  // password clears the count: failures in a row are counted. Once the limit is reached the next
  // attempt blocks the account, whatever its password. Right passwords never count, so any
  // number of them at once leave the account open. An attempt whose failure Redis could not take
  // now is asked to come again before its password is looked at. Attempts at once wait for those
  // under way where these might fill the limit, so a burst of guesses gets no more of them checked.
  auto [check, blockErr, attempt] = loginRateLimiter_->CheckBeforeAttempt(ctx.GetContext(), user->Email);
  if (blockErr) return Fail(blockErr);
  if (check.blocked_now) {
    audit::LoggerWithSecurityParams(ctx.Log(), 0, "", "", "", user->ID, user->Email).Info("user was temporarily blocked");
    if (auto err = email_->SendFailLoginAttempts(ctx, user->Email, user->Locale)) {
      ctx.Log().WithError(err).Error(fmt::format("failed send many failed login mail to [{}]\n", user->Email));
    }
  }
  if (check.blocked) {
    return Fail(apperror::NewForbiddenError(
        "error.user.temporarily.blocked.for.login",
        fmt::format("user {} blocked for login for {} seconds", params.Email, check.seconds_left)));
  }
  if (auto err = user_->CheckPassword(ctx, *user, params.Password)) {
    // A check that could not be made (the directory away) is no failed attempt of the user's.
    if (services::user::PasswordRefused(err)) {
      if (auto counted = loginRateLimiter_->CountFailedAttempt(ctx.GetContext(), user->Email)) {
        ctx.Log().WithError(counted).Error("failed count the failed login attempt");
      }
    }
    return Fail(err);
  }
  if (Cfg().Auth().BlockUserFailLoginAttempts) {
    if (auto err = loginRateLimiter_->ResetRateBlockerForKey(ctx.GetContext(), user->Email)) return Fail(err);
  }
  attempt.End();
  found = *user;

  if (auto limit = checkLimitOrMail(ctx, *user, params.ClientType)) return Fail(limit);

  auto isAdmin = globalRoles_->IsUserHasRole(ctx, user->ID, kAdminGlobalRoleUID);
  if (!isAdmin) return Fail(isAdmin.error());
  auto mfa = otp_->GetMfaUserSettings(ctx, *user, *isAdmin);
  if (mfa.Err) return Fail(mfa.Err);

  UserAuthenticateEntity out;
  if (mfa.Settings.IsNeed2FA()) {
    out.NeedOTPCheck = true;
    out.EnabledOTP = mfa.Settings.IsRerozBasedOTPEnabled();
    out.EnabledTOTP = mfa.Settings.IsTotpEnabled();
    if (out.EnabledTOTP) {
      if (auto err = otp_->TOTPSaveUser(ctx, params.Email, params.IP)) {
        return Fail(Errorf("failed to save user TOTP in kv store: {}", err));
      }
    }
    if (!out.EnabledOTP) return out;
    if (Cfg().Auth().SMSPortalName == "tervalis" && !user->IsPhoneExists()) {
      // The phone step ends the login with a code sent to a number the caller types, which
      // proves nothing beyond the password: a user with TOTP answers with TOTP instead.
      if (out.EnabledTOTP) {
        out.EnabledOTP = false;
        return out;
      }
      ParkedUser parked = Park(*user);
      parked.IP = params.IP;
      if (auto err = tempUserStore_->Save(ctx.GetContext(), "phoneNumber-" + NormalizeEmail(user->Email), parked,
                                          kParkedPhoneLoginTTL)) {
        return Fail(Errorf("failed save user in temp store: {}", err));
      }
      out.NeedProvidePhone = true;
      out.NeedOTPCheck = false;
      return out;
    }
    if (auto err = otp_->RerozBasedOTPGenerateAndSend(ctx, &*user)) {
      return Fail(Errorf("failed generate and send otp: {}", err));
    }
    return out;
  }

  auto tokens = createUserSession(ctx, *user, params.ClientID, params.ClientType.empty() ? "web" : params.ClientType,
                                  params.IP);
  if (!tokens) {
    if (LimitReached(tokens.error())) {
      createAndSendUserSessionsClosingToken(ctx, *user);
      return Fail(tokens.error());
    }
    return Fail(Errorf("failed create user session: {}", tokens.error()));
  }
  out.AuthTokens = std::move(*tokens);
  return out;
}

Error AppService::Logout(model::DBContext& ctx, const std::string& clientID, int64_t userID) {
  Error err = auth_->FinishSession(ctx, clientID, userID);
  audit(ctx, "audit.user.logout", err);
  if (!err) {
    audit::LoggerWithSource(ctx.Log(), auditOf(ctx)).Info("user log out");
    publishEndedSessionsAccess(ctx, {userID});
  }
  return err;
}

Error AppService::DeleteAllUserSessions(model::DBContext& ctx, const model::User& user) {
  if (auto err = auth_->FinishAllSessions(ctx, {user.ID})) return err;
  publishEndedSessionsAccess(ctx, {user.ID});
  return {};
}

Error AppService::FinishUserSpecificSessions(model::DBContext& ctx, const model::User& caller, int64_t userID,
                                             const std::vector<int64_t>& sessionIDs) {
  auto user = user_->GetUserByID(ctx, userID);
  if (!user) {
    if (Is(user.error(), store::ErrEntryNotFound())) return apperror::NewValidationError("error.user.not.found", "user not found");
    return Wrap("failed get user from store", user.error());
  }
  if (user->ID != caller.ID) return apperror::ErrForbidden();
  return transactor_->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    if (auto err = auth_->DeleteUserSpecificSessions(tx, *user, sessionIDs)) return err;
    publishEndedSessionsAccess(tx, {user->ID});
    return {};
  });
}

Result<model::User> AppService::getUserAndCheck(model::DBContext& ctx, const std::string& email) {
  if (auto bad = CheckText("email", email, kMaxEmailBytes)) {
    return Fail(apperror::NewUnauthenticatedError("error.user.not.found.by.email", "user not found by email", bad));
  }
  auto user = user_->GetUserByEmail(ctx, email);
  if (!user) return Fail(user.error());
  if (user->IsBlocked) return Fail(apperror::ErrUserBlocked());
  return user;
}

}  // namespace zc::appservices::user
