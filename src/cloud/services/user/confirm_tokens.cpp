// Single-use confirmation tokens: sign-up, password recovery and reactivation links.
#include "cloud/errors/apperror.h"
#include "cloud/errors/store.h"
#include "cloud/services/user/passwords.h"
#include "cloud/services/user/service.h"
#include "cloud/store/postgres/ldap_store.h"
#include "common/pg/secrets.h"

namespace zc::services::user {

// Both token builders below end here, with the type, creation time and lifetime already set; this
// step adds nothing to them.
Result<model::TokenConfirm> Service::CreateEmailConfirmTokenWithTTL(model::DBContext& ctx,
                                                                    const auth::CreateTokenConfirmParams& p) {
  return auth::CreateEmailConfirmTokenWithTTL(store_->User(), ctx, p);
}

Result<model::TokenConfirm> Service::CreateEmailConfirmToken(model::DBContext& ctx,
                                                             const CreateEmailConfirmTokenParams& p) {
  auth::CreateTokenConfirmParams q;
  // Assigns just the base part of q. Created, TokenType and TTL are outside it and are filled
  // further down.
  static_cast<CreateEmailConfirmTokenParams&>(q) = p;
  // Drops the readable password the assignment copied, so q holds either nothing or the sealed
  // form, whichever way the code below goes.
  q.Password.clear();
  // The token row never holds the readable password: it keeps it encrypted with the
  // sensitive-data key until the confirmation makes the account with it.
  if (!p.Password.empty()) {
    auto sealed = store_->User().Secrets().Seal(p.Password);
    // A password that can't be sealed stops the sign-up; no token is written without it.
    if (!sealed) return Fail(Errorf("failed encrypt password of sign-up token: {}", sealed.error()));
    q.Password = std::move(*sealed);
  }
  // Sign-up tokens whose lifetime ended go, with the passwords they kept.
  if (auto gone = store_->User().DeleteExpiredTokens(ctx, std::string(model::TokenTypeEmailConfirm), Now()); !gone) {
    return Fail(Errorf("failed delete expired sign-up tokens: {}", gone.error()));
  }
  q.Created = Now();
  q.TokenType = std::string(model::TokenTypeEmailConfirm);
  q.TTL = emailConfirmationTTL;
  return CreateEmailConfirmTokenWithTTL(ctx, q);
}

// The reverse of the Seal in CreateEmailConfirmToken, for the moment the confirmed account is
// made.
Result<std::string> Service::OpenTokenPassword(const model::TokenConfirm& token) const {
  // A value not in sealed form is refused instead of being passed on as a readable password. The
  // answer has the same key as an unknown token.
  if (!pg::IsSealedSecret(token.Password)) {
    return Fail(apperror::NewValidationError("error.confirm.token.not.found", "confirm token does not found",
                                             NewError("the sign-up token holds no password")));
  }
  auto plain = store_->User().Secrets().Open(token.Password);
  // A sealed value that won't open is no mistake of the user, so it is returned as a plain failure
  // and not as a validation error.
  if (!plain) return Fail(Errorf("failed decrypt password of sign-up token: {}", plain.error()));
  return plain;
}

// Recovery and reactivation tokens carry only the e-mail and the locale.
Result<model::TokenConfirm> Service::createEmailOnlyToken(model::DBContext& ctx, const std::string& email,
                                                          const std::string& locale, std::string_view type,
                                                          Duration ttl) {
  // Password is left unset. The type stored here has to be the one later given to checkToken,
  // which passes it to the look-up with the token.
  auth::CreateTokenConfirmParams q;
  q.Email = email;
  q.Locale = locale;
  q.Created = Now();
  q.TokenType = std::string(type);
  q.TTL = ttl;
  return CreateEmailConfirmTokenWithTTL(ctx, q);
}

// Differs from the reactivation token below in type and lifetime alone.
Result<model::TokenConfirm> Service::CreateRecoveryConfirmToken(model::DBContext& ctx, const std::string& email,
                                                                const std::string& locale) {
  return createEmailOnlyToken(ctx, email, locale, model::TokenTypePassRecoveryConfirm, passwordRecoveryTTL);
}

Result<model::TokenConfirm> Service::CreateUserReactivationToken(model::DBContext& ctx, const std::string& email,
                                                                 const std::string& locale) {
  return createEmailOnlyToken(ctx, email, locale, model::TokenTypeUserReactivationConfirm, userReactivationTTL);
}

// Checks in a fixed order: malformed, unknown, used, expired. The row is put into found as soon as
// it is read, so a caller can have both a token and an error.
Error Service::checkToken(model::DBContext& ctx, const std::string& token, const std::string& tokenType,
                          std::optional<model::TokenConfirm>& found) {
  // A token comes from a link this service mailed; one that holds a NUL byte (which the store
  // keeps in no text) is bad input, refused before any statement is sent.
  if (token.find('\0') != std::string::npos) {
    return apperror::NewValidationError("error.bad.request", "confirm token holds a NUL byte");
  }
  auto t = store_->User().FindTokenByToken(ctx, token, tokenType);
  if (!t) {
    // An absent token is the user's bad link and becomes a validation error; other store errors go
    // back unchanged.
    if (Is(t.error(), store::ErrEntryNotFound())) {
      return apperror::NewValidationError("error.confirm.token.not.found", "confirm token does not found", t.error());
    }
    return t.error();
  }
  found = std::move(*t);
  // Comes before the expiry check, so a token both used and expired is reported as used and its
  // row is not deleted here.
  if (found->Used) return apperror::NewValidationError("error.confirm.token.already.used", "confirm token already used");
  if (found->IsExpiredAt(Now())) {
    // An expired sign-up token is deleted with the password it kept.
    if (found->TokenType == model::TokenTypeEmailConfirm) {
      // After this, the same link is answered as not found rather than expired. If the delete
      // fails, its error replaces the expiry answer. The copy in found outlives the row.
      if (auto err = store_->User().DeleteToken(ctx, found->ID)) return err;
    }
    return apperror::NewValidationError("error.confirm.token.expired", "confirm token expired");
  }
  return {};
}

Result<model::TokenConfirm> Service::FindAndCheckValidByToken(model::DBContext& ctx, const std::string& token,
                                                              const std::string& tokenType) {
  std::optional<model::TokenConfirm> found;
  if (auto err = checkToken(ctx, token, tokenType, found)) return Fail(err);
  // No error from checkToken means found was filled, so it can be dereferenced.
  return std::move(*found);
}

// Returns a pair rather than a Result because both halves can be set: a used or expired token
// gives its e-mail together with the error, an unknown one an empty string and the error.
std::pair<std::string, Error> Service::GetEmailByToken(model::DBContext& ctx, const std::string& token,
                                                       const std::string& tokenType) {
  std::optional<model::TokenConfirm> found;
  Error err = checkToken(ctx, token, tokenType, found);
  return {found ? found->Email : std::string(), err};
}

Result<model::TokenConfirm> Service::MarkTokenAsUsed(model::DBContext& ctx, model::TokenConfirm token) {
  // The Used flag seen by checkToken is not enough: two requests with one link can both pass that
  // check. The store's answer here decides, and false is reported as already used. Callers should
  // act on the token after this succeeds.
  auto taken = store_->User().TakeToken(ctx, token);
  if (!taken) return Fail(taken.error());
  if (!*taken) {
    return Fail(apperror::NewValidationError("error.confirm.token.already.used", "confirm token already used"));
  }
  return token;
}

}  // namespace zc::services::user
