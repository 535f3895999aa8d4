// The second login step (a code sent by the system, a TOTP or a reserved code), the re-sending
// of codes, and the management of a user's TOTP.
#include <fmt/format.h>

#include "cloud/appservices/infrastructure/audit/audit.h"
#include "cloud/appservices/user/internal.h"
#include "cloud/appservices/user/service.h"
#include "cloud/errors/entity.h"
#include "cloud/services/auth/assembly.h"
#include "cloud/services/otp/service.h"
#include "cloud/services/user/service.h"
#include "cloud/util/timeutil.h"

namespace zc::appservices::user {

namespace {

// Keeps the cause inside the error while the client sees a forbidden answer with a key of its own.
Error OtpNotExist(const Error& cause) {
  return apperror::NewForbiddenError("error.otp.not.exist.for.user", "otp not exist for user", cause);
}

// A code that no sender ever makes is answered as a wrong code without reaching the stores.
Error CheckCode(const std::string& code) {
  if (auto bad = CheckText("code", code, kMaxCodeBytes)) {
    return apperror::NewValidationError("error.totp.invalid.code", "totp invalid code", bad);
  }
  return {};
}

}  // namespace

// Turns the verdict on a code into an error, which is empty on success. The status's own comment
// is preferred as the description, and the key stands in when there is none. The remaining
// suspension in seconds and the attempts left travel with the error as text values.
Error AppService::OtpStatusGetHTTPErrorIfAny(const model::OTPVerifyStatus& status) {
  if (status.IsSuccess()) return {};
  std::string key;
  if (status.IsWrongOTP()) key = "error.otp.wrong";
  else if (status.IsExpired()) key = "error.otp.expired";
  else if (status.IsTooManyFailedAttempts()) key = "error.otp.too.many.failed.attempts";
  std::string desc = status.GetComment().empty() ? key : status.GetComment();
  auto err = apperror::NewForbiddenError(key, desc);
  err.WithValue("otpLoginRetryAfterSec", std::to_string(status.GetLoginSuspendTimeLeft()));
  err.WithValue("otpLoginAttemptsLeft", std::to_string(status.GetLoginAttemptsLeft()));
  return err;
}

// Separates two kinds of failure: outcome.Err says that the check could not be made, while
// outcome.Status holds the verdict on the code.
Error AppService::verifyOTPSimple(model::DBContext& ctx, const model::User& user, const std::string& code,
                                  const std::string& ip) {
  if (auto bad = CheckText("code", code, kMaxCodeBytes)) {
    // A malformed code gets the same error key as a wrong one, through a status made on the spot.
    // The otp service is not called, so the attempts left in this answer come from a fresh status
    // and not from the user's own count.
    model::OTPVerifyStatus wrong;
    wrong.SetWrongOTPReason();
    return OtpStatusGetHTTPErrorIfAny(wrong);
  }
  auto outcome = otp_->VerifyAnyTypeOTP(ctx, user, code, ip);
  if (outcome.Err) {
    if (Is(outcome.Err, model::ErrEntityNotFound())) return OtpNotExist(outcome.Err);
    return outcome.Err;
  }
  // A missing verdict must be an error: an empty return here would count as a passed code.
  if (!outcome.Status) return NewError("no verification status");
  return OtpStatusGetHTTPErrorIfAny(*outcome.Status);
}

Result<model::OAuthTokens> AppService::VerifyOTP(model::DBContext& ctx, const std::string& email,
                                                 const std::string& code, const std::string& clientID,
                                                 const std::string& ip) {
  model::OAuthTokens tokens;
  // The steps run in a lambda called at once, so that every early return leads to the single audit
  // and log step below, whether the login succeeded or not.
  Error err = [&]() -> Error {
    auto user = getUserAndCheck(ctx, email);
    if (!user) return user.error();
    // Filled in before the code is checked, so that a failed attempt is also recorded with its
    // user.
    if (auto* msg = auditOf(ctx)) {
      msg->UserID = user->ID;
      msg->Email = user->Email;
    }
    if (auto e = verifyOTPSimple(ctx, *user, code, ip)) return e;
    // The code is checked before this transaction, which covers just the tokens and the last
    // activity time. Both are kept or neither is.
    return transactor_->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
      auto made = auth_->GenerateTokens(tx, *user, clientID, ClientTypeOf(clientID), ip);
      if (!made) return Errorf("failed geneat auth tokens: {}", made.error());
      if (auto e = user_->UpdateLastActivityTime(tx, user->ID, util::TimeMachineTimeNow())) return e;
      // Handed over last, after the activity time is stored, so tokens stays empty when any step
      // fails.
      tokens = std::move(*made);
      return {};
    });
  }();
  audit(ctx, "audit.user.login", err);
  auto log = audit::LoggerWithPrincipal(ctx.Log(), auditOf(ctx));
  if (err) {
    log.WithError(err).Error("failed user login log in via otp");
    return Fail(err);
  }
  log.Info("successful user login log in via otp");
  return tokens;
}

// Shared by both kinds of user. A reached limit comes back as a status and not as an error, so it
// needs its own test; without it the caller would take the refusal for a sent code.
Error AppService::resend(model::DBContext& ctx, const model::User& user) {
  auto status = otp_->RerozBasedOTPResend(ctx, user);
  if (!status) {
    if (Is(status.error(), model::ErrEntityNotFound())) return OtpNotExist(status.error());
    return status.error();
  }
  if (status->IsLimitReachedReason()) {
    return apperror::NewForbiddenError("error.otp.resend.limit.reached", "error.otp.resend.limit.reached");
  }
  return {};
}

Error AppService::ResendOTP(model::DBContext& ctx, const std::string& email) {
  auto user = getUserAndCheck(ctx, email);
  if (!user) return user.error();
  return resend(ctx, *user);
}

Error AppService::ResendOTPTempUser(model::DBContext& ctx, const std::string& email) {
  // The address is normalized because it is the key of the temporary store. Such a person is
  // looked up there and not through getUserAndCheck, and Unpark makes a User of the stored entry
  // for the common resend.
  auto parked = tempUserStore_->Get(ctx.GetContext(), NormalizeEmail(email));
  if (!parked) {
    if (Is(parked.error(), model::ErrEntityNotFound())) {
      return apperror::NewForbiddenError("error.user.not.found", "user not found", parked.error());
    }
    return parked.error();
  }
  return resend(ctx, Unpark(*parked));
}

Error AppService::GenerateOtpForUser(model::DBContext& ctx, const model::User& user) {
  return otp_->RerozBasedOTPGenerateAndSend(ctx, &user);
}

// The form checks come first, and the transaction is skipped if either fails. The mail and the
// audit records follow after the transaction, for which found and limitReached carry its result
// out of the body.
Result<model::OAuthTokens> AppService::LoginVerifyTotp(model::DBContext& ctx, const VerifyTOTPLoginParams& p) {
  model::OAuthTokens tokens;
  std::optional<model::User> found;
  bool limitReached = false;
  Error err = CheckClientType(p.ClientType);
  if (!err) err = CheckCode(p.TOTP);
  if (!err) {
    err = transactor_->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
      auto user = getUserAndCheck(tx, p.Email);
      if (!user) return Errorf("error while getting user: {}", user.error());
      // The session limit, and the mail that offers to close sessions, are for the person who
      // passed the password step: without it the code step below refuses the attempt (and counts
      // it), so that one who only knows the address cannot have the mail sent.
      auto pending = otp_->TOTPLoginPending(tx, p.Email, p.IP);
      if (!pending) return Wrap("failed check user and verify totp", pending.error());
      if (*pending) {
        if (auto limit = checkSessionsLimit(tx, *user, p.ClientType)) {
          // checkSessionsLimit can also fail for other reasons. Only a reached limit sets found
          // here, so another failure does not lead to the mail that offers to close sessions.
          limitReached = LimitReached(limit);
          if (limitReached) found = *user;
          return limit;
        }
      }
      // The service's error keys are translated into the ones this API answers with, for example
      // "error.disabled.totp" into "error.totp.disabled". An error with none of the listed keys is
      // passed on wrapped.
      if (auto e = otp_->TOTPVerifyOnLoginAttempt(tx, p.Email, p.IP, {.TOTP = p.TOTP, .UserID = user->ID}, true)) {
        if (HasKey(e, "error.totp.not.found")) return apperror::NewValidationError("error.totp.not.found", "totp not found");
        if (HasKey(e, "error.disabled.totp")) return apperror::NewValidationError("error.totp.disabled", "totp disabled");
        if (HasKey(e, "error.invalid.code")) return apperror::NewValidationError("error.totp.invalid.code", "totp invalid code");
        if (HasKey(e, "error.reached.login.attempts.limit")) return apperror::ErrLoginAttemptsLimitReached();
        if (HasKey(e, "error.wrong.ip")) return apperror::ErrForbiddenWrongIP();
        return Wrap("failed check user and verify totp", e);
      }
      // An empty client type counts as "web" when the tokens are made.
      auto made = auth_->GenerateTokens(tx, *user, p.ClientID, p.ClientType.empty() ? "web" : p.ClientType, p.IP);
      if (!made) return Errorf("failed generate auth tokens: {}", made.error());
      if (auto e = user_->UpdateLastActivityTime(tx, user->ID, util::TimeMachineTimeNow())) return e;
      tokens = std::move(*made);
      found = *user;
      return {};
    });
  }
  // Sent after the transaction, on ctx, because the limit error has ended the body with a failure
  // and work done on tx would be undone with it.
  if (err && limitReached && found) createAndSendUserSessionsClosingToken(ctx, *found);
  // One attempt gives two records, one for the code check and one for the login, both with the
  // same result. Without an audit message in the context nothing is recorded.
  if (auto* msg = auditOf(ctx)) {
    model::AuditArray records;
    auto verify = model::NewAuditMessage("audit.totp.login.verify", err);
    // The address is the client's own text and may belong to no user, so it is normalized and cut
    // to kMaxEmailBytes before it is recorded.
    verify->Email = NormalizeEmail(p.Email).substr(0, kMaxEmailBytes);
    auto login = model::NewAuditMessage("audit.user.login", err);
    // After a reached limit found is set as well, so err is tested too: the login record names the
    // user only when the login succeeded.
    if (!err && found) {
      login->UserID = found->ID;
      login->Email = found->Email;
    }
    // The new messages do not know the request, so its address and time zone are copied from the
    // message in the context.
    for (auto* m : {verify.get(), login.get()}) {
      m->IPAddress = msg->IPAddress;
      m->TimeZone = msg->TimeZone;
    }
    records.push_back(verify);
    records.push_back(login);
    audit_->LogUserActions(ctx, records);
  }
  if (err) return Fail(err);
  return tokens;
}

Result<std::string> AppService::CreateTotp(model::DBContext& ctx, const model::User& user) {
  std::string uri;
  // The picture is made inside the transaction, so if drawing or encoding it fails, the new secret
  // is rolled back and the user is not left with a TOTP whose QR code was never shown.
  Error err = transactor_->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    auto secret = otp_->CreateTotp(tx, user);
    if (!secret) return Errorf("failed create totp: {}", secret.error());
    auto qr = otp_->GenerateTotpQrCode(tx, user, *secret);
    if (!qr) return Errorf("failed generate totp qr code: {}", qr.error());
    auto png = qr->PNGDataURI();
    if (!png) return Errorf("failed generate totp qr code: {}", png.error());
    uri = std::move(*png);
    return {};
  });
  if (err) return Fail(err);
  return uri;
}

Error AppService::CreateVerifyTotp(model::DBContext& ctx, const VerifyTOTPCreateParams& p) {
  if (auto bad = CheckCode(p.TOTP)) return bad;
  // Called on ctx directly, with no transaction opened here, unlike the deletion below.
  return otp_->CreateVerifyTotp(ctx, {.TOTP = p.TOTP, .UserID = p.UserID});
}

// Needs a code as well as the user's ID, so a session alone is not enough to remove the second
// factor. The check of the code and the deletion share one transaction.
Error AppService::DeleteVerifyTotp(model::DBContext& ctx, const VerifyTOTPCreateParams& p) {
  if (auto bad = CheckCode(p.TOTP)) return bad;
  return transactor_->DoInTx(
      ctx, [&](model::DBContext& tx) { return otp_->DeleteVerifyTotp(tx, {.TOTP = p.TOTP, .UserID = p.UserID}); });
}

// Runs in a transaction so that a failure partway leaves the previous reserved codes in place.
Error AppService::RenewTotpReservedCodes(model::DBContext& ctx, int64_t userID) {
  return transactor_->DoInTx(ctx, [&](model::DBContext& tx) { return otp_->RenewTotpReservedCodes(tx, userID); });
}

Result<std::vector<model::UserTOTPReservedCode>> AppService::GetTotpReservedCodes(model::DBContext& ctx,
                                                                                   int64_t userID) {
  return otp_->GetTotpReservedCodes(ctx, userID);
}

Result<std::string> AppService::GetTotpReservedCodesPDF(model::DBContext& ctx, int64_t userID) {
  return otp_->GetTotpReservedCodesPDF(ctx, userID);
}

}  // namespace zc::appservices::user
