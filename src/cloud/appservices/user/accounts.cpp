// A person's own account: password and phone-number changes, sign-up with the confirmation of
// the address (and of a phone number when codes go by SMS), password recovery and the
// reactivation of a blocked account.
#include <fmt/format.h>

#include <random>

#include "cloud/appservices/infrastructure/audit/audit.h"
#include "cloud/appservices/user/internal.h"
#include "cloud/appservices/user/service.h"
#include "cloud/errors/entity.h"
#include "cloud/errors/store.h"
#include "cloud/services/auth/assembly.h"
#include "cloud/services/otp/service.h"
#include "cloud/services/user/service.h"
#include "cloud/util/random.h"
#include "cloud/util/text.h"
#include "cloud/util/timeutil.h"
#include "common/strings.h"

namespace zc::appservices::user {

namespace {

// Counted from the save in SendOTPForAddingPhoneNumber, which starts it afresh on each call. A
// code brought to VerifyOTPAndAddPhoneNumberAs 20 seconds after that save still finds the parked
// login; one brought after 40 seconds finds no entry and the login has to start over.
constexpr auto kParkedPhoneLoginAfterCodeTTL = std::chrono::seconds(30);
// A pending sign-up waiting for its phone code lives as long as the address confirmation would.
constexpr auto kParkedSignUpTTL = std::chrono::hours(1);
constexpr size_t kMaxPhoneBytes = 64;
constexpr size_t kMaxLocaleBytes = 64;

// Also the answer of SetPasswordAfterSocialLogin to an account that already has a password of its
// own, although no old password was sent there.
Error WrongOldPassword() {
  return apperror::NewForbiddenError("error.wrong.old.password", "wrong old password", NewError("wrong password"));
}

// One answer for several causes: an expired or absent parked entry, an entry that names another
// user, and an address whose text fails CheckText. The cause travels inside the error, so callers
// have to pass the real one for the logs to tell them apart.
Error UserNotFound(const Error& cause) {
  return apperror::NewForbiddenError("error.user.not.found", "user not found", cause);
}

bool IsLdapUser(const model::User& u) { return u.IsRerozLdapUser(); }

// The security fields of a step a person takes on their own account: the person is both the
// source and the affected user.
log::Logger SelfSecurityLog(const log::Logger& log, const model::AuditMessage* msg, const model::User& user) {
  // The request may carry no audit message; the address and time zone are then logged as empty
  // strings instead of dereferencing null.
  return audit::LoggerWithSecurityParams(log, user.ID, user.Email, msg ? msg->IPAddress : "", msg ? msg->TimeZone : "",
                                         user.ID, user.Email);
}

// The lookup by address can report a missing user in two ways, by its error key or by the store's
// not-found error. Code that treats "no such user" as a normal outcome must test through here, or
// one of the two forms would pass for a store failure.
bool NotFoundByEmail(const Error& err) {
  return HasKey(err, "error.user.not.found.by.email") || Is(err, store::ErrEntryNotFound());
}

// A phone number bound for the store or a sender.
Error CheckPhone(const std::string& phone) {
  // An over-long or malformed number becomes a validation error before it reaches the uniqueness
  // query, the temporary store or the code sender.
  if (auto bad = CheckText("phone number", phone, kMaxPhoneBytes)) {
    return apperror::NewValidationError("error.bad.request", "bad request", bad);
  }
  return {};
}

}  // namespace

// ---- password changes ----

Result<model::OAuthTokens> AppService::ChangePassword(model::DBContext& ctx, const model::User& user,
                                                      const ChangePasswordParams& params) {
  // The work runs in a lambda so that each return, the missing permission included, comes back as
  // one err, and the single audit call below records it. A return placed outside the lambda and
  // before that call would leave the attempt without its audit outcome.
  model::OAuthTokens tokens;
  Error err = [&]() -> Error {
    if (auto e = globalPerms_->CheckPerm(ctx, user, "changePassword")) return e;
    // The old password is always asked for: an empty one matches nothing.
    Error bad;
    // An empty old password and one with unacceptable text get the same refusal and stop here,
    // without opening a transaction. The empty case matters because changePassword is also called
    // with "" by SetPasswordAfterSocialLogin, where no old password exists.
    if (params.OldPassword.empty() || CheckText("password", params.OldPassword, kMaxPasswordBytes)) bad = WrongOldPassword();
    if (!bad) {
      auto made = changePassword(ctx, user, params.OldPassword, params.NewPassword, params.ClientID, params.IP);
      if (made) {
        tokens = std::move(*made);
        return {};
      }
      bad = made.error();
    }
    return Errorf("failed change password: {}", bad);
  }();
  audit(ctx, "audit.auth.change.password", err);
  if (err) return Fail(err);
  return tokens;
}

Result<model::OAuthTokens> AppService::SetPasswordAfterSocialLogin(model::DBContext& ctx, const model::User& user,
                                                                   const SetPasswordSocialParams& params) {
  model::OAuthTokens tokens;
  Error err = [&]() -> Error {
    // A first password only: an account with a password of its own changes it with the old one.
    // Asked again once the user's row is held, so that of first passwords set at once one wins.
    auto stored = user_->GetUserByID(ctx, user.ID);
    // The stored row decides, not the user object the caller brought, whose flag may be older than
    // a password set in the meantime.
    if (!stored) return Wrap("failed get user", stored.error());
    if (stored->UserSpecifiedPassword) return WrongOldPassword();
    // The empty old password goes together with firstOnly = true, which is passed down to the user
    // service so that the "no password yet" condition is tested again inside the transaction.
    auto made = changePassword(ctx, *stored, "", params.NewPassword, params.ClientID, params.IP, true);
    if (!made) return made.error();
    tokens = std::move(*made);
    return {};
  }();
  audit(ctx, "audit.auth.change.password", err);
  if (err) return Fail(err);
  return tokens;
}

Result<model::OAuthTokens> AppService::changePassword(model::DBContext& ctx, const model::User& user,
                                                      const std::string& oldPassword, const std::string& newPassword,
                                                      const std::string& clientID, const std::string& ip,
                                                      bool firstOnly) {
  // Shared by the change with an old password and the first password after a social login, so the
  // text check of the new password sits here, ahead of the transaction, and is answered like a
  // password that fails the complexity policies.
  if (auto bad = CheckText("password", newPassword, kMaxPasswordBytes)) {
    return Fail(apperror::NewValidationError("error.compliance.password.complexity.policies",
                                             "insufficient password complexity", bad));
  }
  model::OAuthTokens tokens;
  model::User changed;
  // The new password, the ended sessions and the new tokens commit or roll back together. If
  // making the tokens fails, the old password stays in force and the caller gets the error.
  Error err = transactor_->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    auto u = changePasswordTxPart(tx, user.ID, newPassword, oldPassword, firstOnly);
    if (!u) return Errorf("failed change password tx part: {}", u.error());
    changed = std::move(*u);
    // Must follow changePasswordTxPart, which finishes all sessions of the user: made earlier, the
    // session handed to the caller would be among those ended.
    auto made = auth_->GenerateTokens(tx, changed, clientID, ClientTypeOf(clientID), ip);
    if (!made) return made.error();
    tokens = std::move(*made);
    return {};
  });
  if (err) return Fail(err);
  // Announced after the commit, so that whoever reacts to it reads the changed user rather than
  // the row as it was before.
  publishDomainsNeedSync(ctx);
  // The password is already committed at this point, so a mail that cannot be sent is logged and
  // the caller still receives the tokens.
  if (auto mail = email_->SendPasswordChanged(ctx, changed)) {
    ctx.Log().WithError(mail).Error("failed send password changed email");
  }
  return tokens;
}

// The part of a password change that ConfirmRecovery shares with changePassword. It expects to run
// inside the caller's transaction, and an error returned from it has to end that transaction.
// Making tokens, marking a recovery token, announcing the domains and sending the mail are left to
// the callers.
Result<model::User> AppService::changePasswordTxPart(model::DBContext& ctx, int64_t userID,
                                                     const std::string& newPassword, const std::string& oldPassword,
                                                     bool firstOnly) {
  auto user = user_->ChangePassword(ctx, userID, newPassword, oldPassword, firstOnly);
  if (!user) return Fail(Errorf("failed change password bl part: {}", user.error()));
  if (auto err = auth_->FinishAllSessions(ctx, {user->ID})) {
    ctx.Log().WithError(err).Debug("Cannot finish all user sessions on password change");
  }
  // So do the logins waiting for their second factor, which checked the old password; before the
  // commit, so that a second step that comes after it finds nothing to end it with.
  if (auto err = otp_->EndPendingLogins(ctx, *user)) return Fail(Errorf("failed end pending logins: {}", err));
  // The key must be built exactly as in SendOTPForAddingPhoneNumber and
  // VerifyOTPAndAddPhoneNumberAs, prefix and normalised address alike; otherwise a login parked
  // before the change could still be completed after it. The temporary store is not part of the
  // transaction, so a later rollback does not bring the entry back and that login has to start
  // again.
  if (auto err = tempUserStore_->Delete(ctx.GetContext(), "phoneNumber-" + NormalizeEmail(user->Email))) {
    return Fail(Errorf("failed end the pending phone login: {}", err));
  }
  publishEndedSessionsAccess(ctx, {user->ID});
  // Written within the same transaction: if these records cannot be made, the password change is
  // undone with them.
  if (auto err = domainSync_->CreateAuditRecordsOnUserChange(ctx, *user)) {
    return Fail(Errorf("failed create audit record on user: {}", err));
  }
  return user;
}

// ---- phone numbers ----

Error AppService::checkPhoneNumberUnique(model::DBContext& ctx, const std::string& phone) {
  // Three outcomes: a failed lookup is returned as it is, a number in use is a validation error,
  // and an empty error means the number is free at the time of the call.
  auto exists = user_->IsPhoneNumberExist(ctx, phone);
  if (!exists) return exists.error();
  if (*exists) return apperror::NewValidationError("error.phone.number.already.exist", "error.phone.number.already.exist");
  return {};
}

// Returns true when a code was sent and the change waits for VerifyPhoneNumber, and false when no
// confirmation is needed and the number is already stored. The uniqueness test comes first on both
// ways, so no code goes out for a number that is taken.
Result<bool> AppService::ChangePhoneNumber(model::DBContext& ctx, const model::User& user, const std::string& phone) {
  if (auto bad = CheckPhone(phone)) return Fail(bad);
  if (auto err = checkPhoneNumberUnique(ctx, phone)) return Fail(err);
  if (otp_->IsNeedPhoneConfirm(phone)) {
    ParkedUser parked = Park(user);
    parked.PhoneNumber = phone;
    // The parked change lives as long as the code that confirms it.
    const auto ttl = std::chrono::seconds(std::max<int64_t>(1, Cfg().Auth().OtpExpireSeconds));
    // The entry is saved before the code is sent, so a person who has the code also has something
    // to confirm. The lifetime follows the setting but is at least one second: 300 gives 300
    // seconds, while 0 or a negative value gives 1.
    if (auto err = tempUserStore_->Save(ctx.GetContext(), user.Email, parked, ttl)) return Fail(err);
    model::User target = Unpark(parked);
    // If the code could not be sent, the entry is taken back, since nobody can confirm it. A
    // failure of that removal is logged, and the caller gets the error of the sending, which is
    // the one that matters.
    if (auto err = otp_->RerozBasedOTPGenerateAndSend(ctx, &target)) {
      if (auto del = tempUserStore_->Delete(ctx.GetContext(), user.Email)) {
        ctx.Log().WithError(del).Error("failed delete temp user from store");
      }
      return Fail(err);
    }
    return true;
  }
  Error err = transactor_->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    model::UserUpdateParams upd;
    upd.PhoneNumber = phone;
    if (auto u = user_->UpdateUser(tx, user.ID, upd); !u) return Errorf("failed update user phone: {}", u.error());
    return {};
  });
  if (err) return Fail(err);
  return false;
}

Error AppService::VerifyPhoneNumber(model::DBContext& ctx, const model::User& user, const std::string& code) {
  // The key is the address exactly as ChangePhoneNumber used it, without the "phoneNumber-" prefix
  // of the parked logins, so the two kinds of entry for one account do not overwrite each other.
  auto parked = tempUserStore_->Get(ctx.GetContext(), user.Email);
  if (!parked) {
    if (Is(parked.error(), model::ErrEntityNotFound())) return UserNotFound(parked.error());
    return parked.error();
  }
  // The entry is the caller's own: its key is the caller's address and it names the caller.
  if (parked->ID != user.ID) return UserNotFound(NewError("parked user is another user"));
  // The code is checked against the parked copy, which carries the new number; the caller's own
  // user object may still hold the old one. Nothing is written to the database until this passes.
  if (auto err = verifyOTPSimple(ctx, Unpark(*parked), code, "")) return err;
  Error err = transactor_->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    model::UserUpdateParams upd;
    upd.PhoneNumber = parked->PhoneNumber;
    if (auto u = user_->UpdateUser(tx, user.ID, upd); !u) return Errorf("failed update user phone: {}", u.error());
    return {};
  });
  if (err) return err;
  // The number is stored by now, so a failed removal does not fail the call; the entry runs out
  // with the lifetime it was saved with.
  if (auto del = tempUserStore_->Delete(ctx.GetContext(), user.Email)) {
    ctx.Log().WithFields({{"tempUserEmail", user.Email}, {"error", del.Message()}}).Error("failed delete temp user from store");
  }
  return {};
}

// Second step of a login that was parked because the account needs a phone number. It adds the
// number to the existing entry and sends a code to it; without an entry it refuses, so it cannot
// start a login by itself. VerifyOTPAndAddPhoneNumber completes it.
Result<bool> AppService::SendOTPForAddingPhoneNumber(model::DBContext& ctx, const std::string& email,
                                                     const std::string& phone) {
  if (phone.empty()) return Fail(apperror::NewValidationError("error.bad.request", "phoneNumber is empty").Err());
  if (auto bad = CheckPhone(phone)) return Fail(bad);
  if (auto bad = CheckText("email", email, kMaxEmailBytes)) return Fail(UserNotFound(bad));
  const std::string key = "phoneNumber-" + NormalizeEmail(email);
  auto parked = tempUserStore_->Get(ctx.GetContext(), key);
  if (!parked) {
    if (Is(parked.error(), model::ErrEntityNotFound())) return Fail(UserNotFound(parked.error()));
    return Fail(Errorf("failed get temp user: {}", parked.error()));
  }
  // Tested before the number is put into the entry: a refused number leaves the parked login as it
  // was, and the person can try another one while the entry lasts.
  if (auto err = checkPhoneNumberUnique(ctx, phone)) return Fail(Errorf("failed check phone number: {}", err));
  parked->PhoneNumber = phone;
  // Saved ahead of the sending because the verification reads the number from this entry and not
  // from its request. When the sending fails the entry stays, so the same step can be repeated
  // within its lifetime.
  if (auto err = tempUserStore_->Save(ctx.GetContext(), key, *parked, kParkedPhoneLoginAfterCodeTTL)) {
    return Fail(Errorf("failed save user in temp store: {}", err));
  }
  model::User target = Unpark(*parked);
  if (auto err = otp_->RerozBasedOTPGenerateAndSend(ctx, &target)) return Fail(Errorf("failed send OTP to user: {}", err));
  return true;
}

Result<model::OAuthTokens> AppService::VerifyOTPAndAddPhoneNumber(model::DBContext& ctx, const std::string& email,
                                                                  const std::string& code, const std::string& clientID,
                                                                  const std::string& ip) {
  // The plain form: the client type is derived from the client id, and the user that comes back
  // with the tokens is dropped.
  auto done = VerifyOTPAndAddPhoneNumberAs(ctx, email, code, clientID, ClientTypeOf(clientID), ip);
  if (!done) return Fail(done.error());
  return std::move(done->first);
}

Result<std::pair<model::OAuthTokens, model::User>> AppService::VerifyOTPAndAddPhoneNumberAs(
    model::DBContext& ctx, const std::string& email, const std::string& code, const std::string& clientID,
    const std::string& clientType, const std::string& ip) {
  model::OAuthTokens tokens;
  model::User user;
  Error err = [&]() -> Error {
    if (auto bad = CheckText("email", email, kMaxEmailBytes)) {
      // The address is left out of the message, with an empty string in its place, because this
      // text has just failed its check and the error is logged below.
      return Errorf("failed to get tempUser with email {}: {}", "", UserNotFound(bad));
    }
    const std::string key = "phoneNumber-" + NormalizeEmail(email);
    auto parked = tempUserStore_->Get(ctx.GetContext(), key);
    if (!parked) return Errorf("failed to get tempUser with email {}: {}", email, parked.error());
    // Filled in before the address and code checks, so that a refused attempt is also recorded
    // under the account it was aimed at. Until here the record knows no user, as the request comes
    // from someone not yet logged in.
    if (auto* msg = auditOf(ctx)) {
      msg->UserID = parked->ID;
      msg->Email = parked->Email;
    }
    // The login that parked the account came from one address; its end must come from there too.
    if (!parked->IP.empty() && parked->IP != ip) return apperror::ErrForbiddenWrongIP();
    const model::User target = Unpark(*parked);
    if (auto e = verifyOTPSimple(ctx, target, code, ip)) return e;
    // The number, the tokens and the activity time are one transaction, so there is no session for
    // an account whose number was not saved.
    Error e = transactor_->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
      model::UserUpdateParams upd;
      upd.PhoneNumber = parked->PhoneNumber;
      auto before = user_->UpdateUser(tx, parked->ID, upd);
      if (!before) return Errorf("failed update user phone: {}", before.error());
      // Read again after the update in the same transaction, so that the tokens and the returned
      // user are made from the row that already has the new number.
      auto stored = user_->GetUserByID(tx, parked->ID);
      if (!stored) return Errorf("failed update user phone: {}", stored.error());
      auto made = auth_->GenerateTokens(tx, *stored, clientID, clientType, ip);
      if (!made) return Errorf("failed generate auth tokens: {}", made.error());
      if (auto u = user_->UpdateLastActivityTime(tx, stored->ID, util::TimeMachineTimeNow())) return u;
      tokens = std::move(*made);
      user = std::move(*stored);
      return {};
    });
    if (e) return e;
    if (auto del = tempUserStore_->Delete(ctx.GetContext(), key)) {
      return Errorf("failed to delete tempUser with email {}: {}", email, del);
    }
    return {};
  }();
  audit(ctx, "audit.user.login", err);
  auto log = audit::LoggerWithSource(ctx.Log(), auditOf(ctx));
  if (err) {
    log.WithError(err).Error("failed user login log in via otp");
    return Fail(err);
  }
  log.Info("successful user login log in via otp");
  return std::make_pair(std::move(tokens), std::move(user));
}

// ---- sign-up ----

Result<UserSignUpResponseEntity> AppService::RegisterTempUser(model::DBContext& ctx, const SignUpParams& p) {
  // Sign-up has two ways. If the phone must be confirmed, the data is parked, NeedOTPCheck is set
  // and VerifyOTPSignUP goes on from there; otherwise the address confirmation is created and
  // mailed at once. Both end in the same kind of confirm token, and the account itself comes into
  // being in ConfirmUserRegistration.
  UserSignUpResponseEntity out;
  Error err = [&]() -> Error {
    // The captcha goes first, so a request that fails it costs no lookup, no stored entry and no
    // mail.
    if (auto e = checkCaptchaIfNeeded(ctx, p.ClientID, p.CaptchaCode)) return e;
    // Outside text is checked before anything is looked up, stored or mailed.
    for (const auto& [what, value, max] : {std::tuple<const char*, const std::string*, size_t>{"email", &p.Email, kMaxEmailBytes},
                                           {"password", &p.Password, kMaxPasswordBytes},
                                           {"name", &p.Name, kMaxNameBytes},
                                           {"surname", &p.Surname, kMaxNameBytes},
                                           {"locale", &p.Locale, kMaxLocaleBytes},
                                           {"time zone", &p.TimeZone, kMaxNameBytes}}) {
      if (auto bad = CheckText(what, *value, max)) return apperror::NewValidationError("error.bad.request", "bad request", bad);
    }
    if (p.PhoneNumber) {
      if (auto bad = CheckPhone(*p.PhoneNumber)) return bad;
    }
    const std::string email = NormalizeEmail(p.Email);
    // Spaces around the password are dropped before the policies see it: "  abc  " is judged and
    // kept as "abc". The length check above was made on the text as sent.
    const std::string password(TrimSpace(p.Password));
    const std::string locale = SanitizeLocale(p.Locale);
    // A person who gives no name is called by the address as typed, not by its normalised form.
    const std::string name = p.Name.empty() ? p.Email : p.Name;
    std::string zone = p.TimeZone;
    // An unknown time zone does not stop the sign-up; it is emptied and the registration goes on
    // without one.
    if (!zone.empty() && !util::LoadLocation(zone)) zone.clear();
    if (auto e = util::ValidateEmail(email)) return e;
    if (auto e = user_->CheckPasswordPolicies(ctx, nullptr, password)) return e;
    // Here a successful lookup is the refusal: the address already has an account. Of the errors,
    // "not found" alone lets the sign-up continue; a store failure has to be returned, or it would
    // pass for a free address.
    auto existing = user_->GetUserByEmail(ctx, email);
    if (existing) {
      return apperror::NewValidationError("error.register.user.already.exists", "register user has already been existed");
    }
    if (!NotFoundByEmail(existing.error())) return existing.error();

    if (otp_->IsNeedPhoneConfirm(p.PhoneNumber)) {
      ParkedUser parked;
      std::random_device rd;
      // A random number stands in for the id, as no account exists yet. Two 32-bit draws fill 64
      // bits, and the shift by one clears the top bit, so the result lies between 0 and
      // 9223372036854775807 and does not turn negative in the cast.
      parked.ID = static_cast<int64_t>(((static_cast<uint64_t>(rd()) << 32) | rd()) >> 1);
      parked.Email = email;
      parked.Name = name;
      parked.Surname = p.Surname;
      parked.Locale = locale;
      parked.Timezone = zone;
      parked.PhoneNumber = p.PhoneNumber.value_or("");
      // The password has to survive until the code arrives, up to an hour in the temporary store,
      // so it is parked encrypted. VerifyOTPSignUP opens it with the same secrets_.
      auto sealed = secrets_->Seal(password);
      if (!sealed) return Errorf("failed encrypt password of pending sign-up: {}", sealed.error());
      parked.SealedPassword = std::move(*sealed);
      if (auto e = tempUserStore_->Save(ctx.GetContext(), email, parked, kParkedSignUpTTL)) return e;
      model::User target = Unpark(parked);
      // Without a sent code the parked sign-up cannot be completed, so it is removed again and the
      // sending error is returned.
      if (auto e = otp_->RerozBasedOTPGenerateAndSend(ctx, &target)) {
        if (auto del = tempUserStore_->Delete(ctx.GetContext(), email)) {
          ctx.Log().WithError(del).Error("failed delete temp user from store");
        }
        return e;
      }
      out.NeedOTPCheck = true;
      return {};
    }
    services::user::CreateEmailConfirmTokenParams tp;
    tp.Email = email;
    tp.Password = password;
    tp.PhoneNumber = p.PhoneNumber;
    tp.Locale = locale;
    tp.Name = name;
    tp.Surname = p.Surname;
    tp.TimeZone = zone;
    auto token = user_->CreateEmailConfirmToken(ctx, tp);
    if (!token) return token.error();
    ctx.Log().WithField("email", email).Debug("TempUser registered");
    // The token is already created, so a failed mail is logged and the sign-up still reports
    // success. VerifyOTPSignUP differs here: it returns the mail error.
    if (auto e = email_->SendEmailConfirm(ctx, token->Email, token->Token, locale)) {
      ctx.Log().WithFields({{"email", email}, {"error", e.Message()}}).Error("TempUser error");
    }
    return {};
  }();
  audit(ctx, "audit.auth.signup", err);
  if (err) return Fail(err);
  return out;
}

Error AppService::VerifyOTPSignUP(model::DBContext& ctx, const std::string& emailIn, const std::string& code) {
  Error err = [&]() -> Error {
    // Refused as an unknown user, the same answer as for an address with no pending sign-up.
    if (auto bad = CheckText("email", emailIn, kMaxEmailBytes)) return UserNotFound(bad);
    const std::string email = NormalizeEmail(emailIn);
    auto parked = tempUserStore_->Get(ctx.GetContext(), email);
    if (!parked) {
      if (Is(parked.error(), model::ErrEntityNotFound())) return UserNotFound(parked.error());
      return parked.error();
    }
    // Comes before the password is opened and the confirm token created: without the right code
    // the parked data is not used for anything.
    if (auto e = verifyOTPSimple(ctx, Unpark(*parked), code, "")) return e;
    auto password = secrets_->Open(parked->SealedPassword);
    if (!password) return Errorf("failed decrypt password of pending sign-up: {}", password.error());
    services::user::CreateEmailConfirmTokenParams tp;
    tp.Email = parked->Email;
    tp.Name = parked->Name;
    tp.Surname = parked->Surname;
    tp.Password = std::move(*password);
    tp.Locale = parked->Locale;
    // The parked form has no "absent" state, so RegisterTempUser stored a missing number as an
    // empty string; here that is turned back into no number.
    if (!parked->PhoneNumber.empty()) tp.PhoneNumber = parked->PhoneNumber;
    tp.TimeZone = parked->Timezone;
    auto token = user_->CreateEmailConfirmToken(ctx, tp);
    if (!token) return token.error();
    ctx.Log().WithField("email", parked->Email).Debug("TempUser registered");
    if (auto e = email_->SendEmailConfirm(ctx, token->Email, token->Token, parked->Locale)) {
      ctx.Log().WithFields({{"email", parked->Email}, {"error", e.Message()}}).Error("TempUser error");
      // Returning before the removal below keeps the parked sign-up until its lifetime ends.
      return e;
    }
    if (auto del = tempUserStore_->Delete(ctx.GetContext(), email)) {
      ctx.Log().WithFields({{"tempUserEmail", email}, {"error", del.Message()}}).Error("failed delete temp user from store");
    }
    return {};
  }();
  audit(ctx, "audit.auth.signup", err);
  return err;
}

Result<model::OAuthTokens> AppService::ConfirmUserRegistration(model::DBContext& ctx,
                                                               const ConfirmUserRegistrationParams& p) {
  model::OAuthTokens tokens;
  Error err = [&]() -> Error {
    if (auto bad = CheckText("token", p.Token, kMaxCodeBytes)) {
      return apperror::NewValidationError("error.confirm.token.not.found", "confirm token does not found", bad);
    }
    // This first look rejects a bad token before a transaction is opened. What it finds can change
    // before the commit, which is why the token is also marked as used inside the transaction.
    auto token = user_->FindAndCheckValidByToken(ctx, p.Token, std::string(model::TokenTypeEmailConfirm));
    if (!token) return Errorf("failed check token: {}", token.error());
    model::User created;
    Error e = transactor_->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
      // The password the person chose at sign-up, kept encrypted in the token until now.
      auto password = user_->OpenTokenPassword(*token);
      if (!password) return password.error();
      model::UserCreateInternalParams cp;
      cp.Email = token->Email;
      cp.Name = token->Name;
      cp.Surname = token->Surname;
      cp.Title = token->Name;
      cp.PhoneNumber = token->PhoneNumber.value_or("");
      cp.Password = std::move(*password);
      cp.Locale = token->Locale;
      cp.Timezone = token->TimeZone;
      cp.SpecifyPassword = true;
      auto user = createUserTxPart(tx, cp);
      if (!user) return user.error();
      created = std::move(*user);
      // The request comes with a token and no logged-in user, so the audit record learns the
      // account's id and address as soon as they exist.
      if (auto* msg = auditOf(tx)) {
        msg->UserID = created.ID;
        msg->Email = created.Email;
      }
      // Taken once: of two confirmations at once, one account and one refusal.
      if (auto used = user_->MarkTokenAsUsed(tx, *token); !used) return Errorf("failed mark token as used: {}", used.error());
      auto made = auth_->GenerateTokens(tx, created, p.ClientID, ClientTypeOf(p.ClientID), p.IP);
      if (!made) return made.error();
      tokens = std::move(*made);
      return {};
    });
    if (e) return e;
    // Both announcements wait for the commit: a confirmation that was rolled back, for instance
    // because its token was already taken, announces no user.
    publishCreateZDUser(ctx, created);
    publishDomainsNeedSync(ctx);
    return {};
  }();
  // Wrapped ahead of the audit call, so that the record and the caller carry the same error.
  if (err) err = Errorf("failed confirm registration: {}", err);
  audit(ctx, "audit.auth.confirm.email", err);
  if (err) return Fail(err);
  return tokens;
}

// ---- recovery ----

Error AppService::PasswordRecoveryRequest(model::DBContext& ctx, const std::string& emailIn, const std::string& ip) {
  Error err = [&]() -> Error {
    auto* msg = auditOf(ctx);
    // Cut to the limit because the address has not been checked yet; the full text replaces it
    // once CheckText has passed.
    if (msg) msg->Email = emailIn.substr(0, kMaxEmailBytes);
    // Each request the address makes counts once it is answered by what it asked (a mail, or
    // none for an address we do not mail) or refused for what it sent; one the server could not
    // answer now (the database away) is asked to come again and counts nothing. Requests at once
    // wait for those under way where these might fill the limit.
    auto [check, blockErr, attempt] = passwordResetRateLimiter_->CheckBeforeAttempt(ctx.GetContext(), ip);
    if (blockErr) return blockErr;
    if (check.blocked) {
      return apperror::NewLoadError("error.password.reset.attempts.limit.reached",
                                    "number of allowed password reset attempts is reached")
          .WithValue("BlockedTimeLeftSec", std::to_string(check.seconds_left));
    }
    // The limiter's failure to count is logged and does not change the answer. End comes after the
    // count, so requests waiting for this attempt see it counted when they go on.
    auto count = [&] {
      if (auto err = passwordResetRateLimiter_->CountFailedAttempt(ctx.GetContext(), ip)) {
        ctx.Log().WithError(err).Error("failed count the password recovery attempt");
      }
      attempt.End();
    };
    if (auto bad = CheckText("email", emailIn, kMaxEmailBytes)) {
      count();
      return apperror::NewValidationError("invalid.email", "invalid email", bad);
    }
    if (msg) msg->Email = emailIn;
    const std::string email = NormalizeEmail(emailIn);
    // Stays empty when the address has no account or belongs to a directory user. Both then end
    // without an error, just as when a mail is sent, so the answer does not tell the caller which
    // case it was.
    std::optional<model::TokenConfirm> token;
    std::string locale;
    Error e = transactor_->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
      auto user = user_->GetUserByEmail(tx, email);
      if (!user) {
        if (NotFoundByEmail(user.error())) return {};
        return user.error();
      }
      // Directory users change their password at the directory.
      if (IsLdapUser(*user)) return {};
      if (auto* m = auditOf(tx)) {
        m->UserID = user->ID;
        m->Email = user->Email;
      }
      locale = user->Locale;
      auto made = user_->CreateRecoveryConfirmToken(tx, user->Email, user->Locale);
      if (!made) return made.error();
      token = std::move(*made);
      return {};
    });
    if (e) return e;
    // Placed after the commit and before the mail: a failed transaction returns above and counts
    // nothing, while a mail that could not be sent still counts.
    count();
    if (token) {
      ctx.Log().WithField("email", token->Email).Debug("Password recovery attempt");
      if (auto mail = email_->SendRecoveryConfirm(ctx, token->Email, token->Token, locale)) {
        ctx.Log().WithFields({{"email", token->Email}, {"error", mail.Message()}}).Error("TempUser error");
      }
    }
    return {};
  }();
  audit(ctx, "audit.auth.password.recovery", err);
  return err;
}

Error AppService::ConfirmRecovery(model::DBContext& ctx, const std::string& tokenText, const std::string& newPassword) {
  model::User changed;
  Error err = [&]() -> Error {
    if (auto bad = CheckText("token", tokenText, kMaxCodeBytes)) {
      return apperror::NewValidationError("error.confirm.token.not.found", "confirm token does not found", bad);
    }
    if (auto bad = CheckText("password", newPassword, kMaxPasswordBytes)) {
      return apperror::NewValidationError("error.compliance.password.complexity.policies",
                                          "insufficient password complexity", bad);
    }
    const std::string type(model::TokenTypePassRecoveryConfirm);
    // The token yields the address, so the new password goes to the account the token was made for
    // and the request has no say in which one that is.
    auto [email, checkErr] = user_->GetEmailByToken(ctx, tokenText, type);
    if (checkErr) return checkErr;
    Error e = transactor_->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
      auto user = user_->GetUserByEmail(tx, email);
      // A missing user is not reported yet. The token is checked first, so an invalid or used
      // token is answered as such, and "not found" is returned only for a valid token whose
      // account has gone.
      if (!user && !NotFoundByEmail(user.error())) return user.error();
      auto token = user_->FindAndCheckValidByToken(tx, tokenText, type);
      if (!token) return token.error();
      if (!user) return NewError(fmt::format("user with email {} not found", email));
      if (auto* m = auditOf(tx)) {
        m->UserID = user->ID;
        m->Email = user->Email;
      }
      // The old password is empty because the recovery token takes its place. Sessions and pending
      // logins end here as on an ordinary change, and no tokens are made: the person logs in with
      // the new password.
      auto u = changePasswordTxPart(tx, user->ID, newPassword, "");
      if (!u) return u.error();
      changed = std::move(*u);
      // In the same transaction as the password, so the token is spent exactly when the change
      // takes effect; a password refused by the step above leaves it usable for another try.
      if (auto used = user_->MarkTokenAsUsed(tx, *token); !used) return used.error();
      return {};
    });
    if (e) return e;
    publishDomainsNeedSync(ctx);
    if (auto mail = email_->SendPasswordChanged(ctx, changed)) {
      ctx.Log().WithError(mail).Error("failed to send password changed email");
    }
    return {};
  }();
  audit(ctx, "audit.auth.confirm.recovery", err);
  if (!err) SelfSecurityLog(ctx.Log(), auditOf(ctx), changed).Info("user reset password");
  return err;
}

Result<model::OAuthTokens> AppService::ReactivationConfirm(model::DBContext& ctx, const ReactivationConfirmParams& p) {
  if (auto bad = CheckText("token", p.Token, kMaxCodeBytes)) {
    return Fail(Errorf("failed check confirm token: {}",
                       apperror::NewValidationError("error.confirm.token.not.found", "confirm token does not found", bad)));
  }
  // Text that could not be a password gets the same refusal as a password that does not match,
  // only without reaching the database.
  if (auto bad = CheckText("password", p.Password, kMaxPasswordBytes)) {
    return Fail(apperror::NewUnauthenticatedError("error.wrong.password", "wrong password", bad));
  }
  auto token = user_->FindAndCheckValidByToken(ctx, p.Token, std::string(model::TokenTypeUserReactivationConfirm));
  if (!token) return Fail(Errorf("failed check confirm token: {}", token.error()));
  model::OAuthTokens tokens;
  model::User user;
  bool secondFactorDue = false;
  Error err = transactor_->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    auto found = user_->GetUserByEmail(tx, token->Email);
    if (!found) {
      if (NotFoundByEmail(found.error())) return NewError(fmt::format("user with email {} not found", token->Email));
      return Errorf("failed get user from store: {}", found.error());
    }
    user = std::move(*found);
    // Only a blocked account can be reactivated. Without this test the link and the password would
    // give a session to an account that is already enabled, past the ordinary login.
    if (!user.IsBlocked) {
      return apperror::NewValidationError("error.user.not.blocked", fmt::format("user {} not blocked", user.Email));
    }
    // Checked before anything is written; a wrong password ends the transaction with the account
    // still blocked and the token unspent.
    if (auto e = user_->CheckPassword(tx, user, p.Password)) {
      return apperror::NewUnauthenticatedError("error.wrong.password", "wrong password", e);
    }
    if (auto e = user_->UnBlockUser(tx, user)) return Errorf("failed unblock user {}: {}", user.ID, e);
    if (auto used = user_->MarkTokenAsUsed(tx, *token); !used) {
      return Errorf("failed mark confirm token as used: {}", used.error());
    }
    if (auto e = user_->UpdateLastActivityTime(tx, user.ID, util::TimeMachineTimeNow())) {
      return Errorf("failed update user activity status: {}", e);
    }
    // The object was read while the account was blocked and is handed to the steps below, so its
    // flag is brought in line with the row.
    user.IsBlocked = false;
    // The link and the password are not the person's second factor: a person who has one is
    // enabled without a session and logs in where the second factor is asked for.
    auto isAdmin = globalRoles_->IsUserHasRole(tx, user.ID, kAdminGlobalRoleUID);
    if (!isAdmin) return isAdmin.error();
    auto mfa = otp_->GetMfaUserSettings(tx, user, *isAdmin);
    if (mfa.Err) return mfa.Err;
    // Returning without an error commits what was done so far: the account is unblocked and the
    // token spent, but no session is made.
    if (mfa.Settings.IsNeed2FA()) {
      secondFactorDue = true;
      return {};
    }
    auto made = auth_->GenerateTokens(tx, user, p.ClientID, ClientTypeOf(p.ClientID), p.IP);
    if (!made) return Errorf("failed generate tokens: {}", made.error());
    tokens = std::move(*made);
    return {};
  });
  if (err) return Fail(err);
  SelfSecurityLog(ctx.Log(), auditOf(ctx), user).Info("user was enabled");
  if (secondFactorDue) ctx.Log().WithField("userId", user.ID).Info("no session on reactivation: the second factor is due");
  // When the second factor is due these are default, empty tokens in a successful result; a caller
  // must not take success here to mean that a session exists.
  return tokens;
}

}  // namespace zc::appservices::user
