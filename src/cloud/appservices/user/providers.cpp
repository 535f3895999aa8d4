// Logins by outside identity providers: the provider's answer about the person, the account it
// belongs to (made at a first login from most providers), the session limit and the tokens, all
// store work in one transaction and the announcements after it.
#include <fmt/format.h>

#include "cloud/appservices/infrastructure/audit/audit.h"
#include "cloud/appservices/user/internal.h"
#include "cloud/appservices/user/service.h"
#include "cloud/errors/store.h"
#include "cloud/services/auth/assembly.h"
#include "cloud/services/user/service.h"
#include "cloud/util/random.h"
#include "cloud/util/timeutil.h"
#include "common/boostlib/json_parse.h"
#include "common/jwt/jwks.h"
#include "common/pg/errors.h"
#include "common/strings.h"

#include <boost/json.hpp>

namespace zc::appservices::user {

namespace {

constexpr std::string_view kReveDULabel = "ReveDU";
constexpr std::string_view kReveDUPrefix = "ReveDU access: ";
// The roads join several fields into one string before the check, so this bounds their sum, not
// each field.
constexpr size_t kMaxProviderTokenBytes = 16384;

// The refusal used by loginBySocialNetwork and the ReveDU road; the Azure, SAML and Brevik roads
// answer with apperror::ErrUserBlocked instead.
Error BlockedForSocial() { return apperror::NewValidationError("error.user.blocked", "user is blocked"); }

// A provider step's failure: a refused login is answered as on the other roads; a provider out
// of reach stays the back end's failure.
Error ProviderStepFailed(const Error& err) {
  // Used by the Okta and ReveDU callbacks. The Google, VK, Facebook, Apple and Azure code roads
  // turn every failure of their provider step into a refused login.
  return Is(err, services::auth::ErrLoginRefused()) ? NotAuthenticated(err) : err;
}

// A first login that lost the making of a new person's account to another login at once (the
// other's row took the e-mail or the outside id first): the account is there for a second go.
bool LostTheMaking(const Error& err) { return pg::IsUniqueViolation(err) || HasKey(err, "error.user.already.exists"); }

// How often a login goes at finding or making its account.
constexpr int kMakingAttempts = 2;

// A conflict no second go settles is the account's, not the back end's.
Error AccountConflict(const Error& err) {
  // An error that is no unique violation, or that already has the key, passes unchanged. Otherwise
  // both errors are joined under the old text: callers find the conflict's key and the store's
  // cause is kept.
  if (!pg::IsUniqueViolation(err) || HasKey(err, "error.user.already.exists")) return err;
  return WrapWithText(err.Message(), {err, apperror::NewConflictError("error.user.already.exists", "user already exists").Err()});
}

// Outside text a provider step hands on: bounded, without NUL bytes, valid UTF-8.
Error CheckProviderText(std::string_view what, std::string_view v) {
  // An Error tests true when it holds a failure, so callers write "if (auto bad = ...)". Text that
  // breaks the rules is answered as a refused login.
  if (auto bad = CheckText(what, v, kMaxProviderTokenBytes)) return NotAuthenticated(bad);
  return {};
}

}  // namespace

// The frame of nearly every road in these logins: it runs the road, then leaves one audit record
// and one log line whatever the outcome. The words in via finish the log sentence, as in "failed
// user login via azure". BrevikLogin does its own auditing and does not come through here.
Result<model::OAuthTokens> AppService::providerLogin(model::DBContext& ctx, std::string_view via,
                                                     const std::function<Result<model::OAuthTokens>()>& road) {
  auto out = road();
  Error err = out ? Error() : out.error();
  audit(ctx, "audit.user.login", err);
  // Taken after the road has run, because it is inside the roads that noteAuditUser is called.
  auto log = audit::LoggerWithPrincipal(ctx.Log(), auditOf(ctx));
  if (err) {
    log.WithError(err).Error(fmt::format("failed user {}", via));
  } else {
    log.Info(fmt::format("successful user {}", via));
  }
  return out;
}

// Sends the mail for closing sessions at once, and only when the limit is what failed; an error
// while counting is returned without mail. It is meant for use outside a transaction: roads that
// count inside one keep a flag and leave the mail to afterProviderLogin.
Error AppService::checkLimitOrMail(model::DBContext& ctx, const model::User& user, const std::string& clientType) {
  auto limit = checkSessionsLimit(ctx, user, clientType);
  if (limit && LimitReached(limit)) createAndSendUserSessionsClosingToken(ctx, user);
  return limit;
}

// The common end of the roads, called once DoInTx has returned, so that mail and events follow the
// store work's outcome. The user must be the one the last attempt worked on. limitReached matters
// only beside an error, and created only without one.
Result<model::OAuthTokens> AppService::afterProviderLogin(model::DBContext& ctx, const Error& err, bool limitReached,
                                                          const model::User& user, bool created, model::OAuthTokens tokens) {
  if (err) {
    if (limitReached) createAndSendUserSessionsClosingToken(ctx, user);
    return Fail(err);
  }
  // Only an account made by this very login is announced; a login that found its account goes
  // straight to the tokens.
  if (created) AfterUserMadeByInfo(ctx, user);
  return tokens;
}

void AppService::AfterUserMadeByInfo(model::DBContext& ctx, const model::User& user) {
  publishCreateZDUser(ctx, user);
  publishDomainsNeedSync(ctx);
  // A person who has chosen no password is asked by mail to set one. The account is already stored
  // by now, so a mail that fails is logged and the login still succeeds.
  if (!user.UserSpecifiedPassword) {
    if (auto mail = sendNeedSetupPasswordEmail(ctx, user, "")) ctx.Log().WithError(mail).Error("failed to send need setup password");
  }
}

// The flag in the pair is true only when this call made the account. Making it takes several
// writes that belong together, so the callers run this inside a transaction and hand any error
// back to it.
Result<std::pair<model::User, bool>> AppService::getOrCreateUserByAuthInfo(model::DBContext& ctx,
                                                                           const model::AuthUserInfo& info) {
  auto found = user_->GetUserByOAuthInfo(ctx, info);
  // There are three outcomes: a failed lookup, a lookup that found nobody (an empty optional) and
  // an account. Only the second goes on to the making below.
  if (!found) return Fail(Errorf("failed get user by oauth info: {}", found.error()));
  if (*found) {
    // The account takes the identity's ids it lacks: a provider's person who found it by the
    // address the provider vouches for is bound to it, and another person of that provider who
    // names the same address later is refused.
    auto bound = user_->updateUserFromInfoIfNeeded(ctx, std::move(**found), info);
    if (!bound) return Fail(Errorf("failed get user by oauth info: {}", bound.error()));
    return std::make_pair(std::move(*bound), false);
  }
  auto made = user_->CreateUserByOAuthInfo(ctx, info);
  if (!made) return Fail(Errorf("failed create user by oauth info: {}", made.error()));
  // The default group, the user's node and the sharing all build on the new account, so they come
  // after it. Any one failing fails the whole making, which keeps an account from being left with
  // half of its surroundings.
  if (auto err = usersGroups_->AddUserToDefaultGroup(ctx, *made)) {
    return Fail(Errorf("failed add user to default group with err: {}", err));
  }
  if (auto err = domainRoles_->CreateUserUserNode(ctx, *made, std::nullopt)) return Fail(Errorf("failed create user node: {}", err));
  if (auto err = shareUsersForServiceDomainIfNeeded(ctx, {*made})) {
    return Fail(Errorf("failed share user for service domain: {}", err));
  }
  // The account is moved out only here, since each step above still reads it.
  return std::make_pair(std::move(*made), true);
}

// The end shared by the Google, VK, Facebook, Apple and Okta roads. By now info is the provider's
// answer, already checked by the road; what remains is to find or make the account, test it, and
// write the session.
Result<model::OAuthTokens> AppService::loginBySocialNetwork(model::DBContext& ctx, const model::AuthUserInfo& info,
                                                            const std::string& clientID, const std::string& clientType,
                                                            const std::string& ip) {
  // These live outside the lambda because the transaction fills them and afterProviderLogin reads
  // them once it is over.
  model::OAuthTokens tokens;
  model::User user;
  bool created = false, limitReached = false;
  Error err;
  for (int attempt = 0; attempt < kMakingAttempts; ++attempt) {
    // Reset for each attempt: a first go may set created and then lose its account to another
    // login, and a flag left over from it would speak of work that did not last.
    created = limitReached = false;
    // Each attempt has its own transaction, as PostgreSQL accepts no further statements in one
    // where a statement has failed. Say two first logins race for one address: the loser gets a
    // unique violation, starts anew, finds the winner's row with created false, and gets tokens
    // without announcing anyone.
    err = transactor_->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
      auto got = getOrCreateUserByAuthInfo(tx, info);
      if (!got) return Errorf("failed get or create user: {}", got.error());
      // Set before the tests below, because the mail about a reached limit needs the user even
      // though the login is refused.
      user = std::move(got->first);
      created = got->second;
      // Blocked comes before the session limit, so a blocked person is refused with limitReached
      // still false and gets no mail for closing sessions.
      if (user.IsBlocked) return BlockedForSocial();
      // Counted in the transaction that also writes the new session, ahead of GenerateTokens, so
      // the session being made is not yet there to be counted.
      if (auto limit = checkSessionsLimit(tx, user, clientType)) {
        limitReached = LimitReached(limit);
        return limit;
      }
      noteAuditUser(tx, user);
      auto made = auth_->GenerateTokens(tx, user, clientID, clientType, ip);
      if (!made) return Errorf("failed generate tokens: {}", made.error());
      tokens = std::move(*made);
      return {};
    });
    // Success and every failure other than a lost race leave the loop at once. A refused or
    // blocked login is therefore not tried twice.
    if (!err || !LostTheMaking(err)) break;
  }
  // Translated only after the loop, because LostTheMaking must see the store's own error to decide
  // on a second go.
  if (err) err = AccountConflict(err);
  return afterProviderLogin(ctx, err, limitReached, user, created, std::move(tokens));
}

// ---- the common road ----

Result<model::OAuthTokens> AppService::GoogleLogin(model::DBContext& ctx, const GoogleLoginParams& p) {
  return providerLogin(ctx, "log in via Google", [&]() -> Result<model::OAuthTokens> {
    // The lifetime the client reports must be a number of seconds before Google is asked.
    const bool number = !p.ExpiresIn.empty() && p.ExpiresIn.size() <= 18 &&
                        p.ExpiresIn.find_first_not_of("0123456789") == std::string::npos;
    // Eighteen digits at most keep the number within a signed 64-bit integer: the largest is
    // 999999999999999999. So "3600" passes, while an empty text, "-1" and "3.5" are refused. The
    // value is only checked here and used for nothing further on this road.
    if (!number) {
      // At most 32 characters of the client's text go into the error, quoted and escaped, so that
      // a long or odd value cannot flood or break a log line.
      return Fail(apperror::NewValidationError("error.bad.request", "bad request",
                                               NewError(fmt::format("bad expires in {:?}", p.ExpiresIn.substr(0, 32)))));
    }
    if (auto bad = CheckProviderText("access token", p.AccessToken)) return Fail(bad);
    // The info counts only when err is empty, hence the test before it is touched. The locale is
    // then set from the client's request.
    auto [info, err] = auth_->GetUserInfoByGoogleToken(ctx, p.AccessToken);
    if (err) return Fail(NotAuthenticated(err));
    info.Locale = p.Locale;
    return loginBySocialNetwork(ctx, info, p.ClientID, p.ClientType, p.IP);
  });
}

Result<model::OAuthTokens> AppService::GoogleLoginMobile(model::DBContext& ctx, const model::GoogleLoginMobileParams& p) {
  return providerLogin(ctx, "login via Google from mobile clients", [&]() -> Result<model::OAuthTokens> {
    // Both tokens are checked as one text, so a flaw in either refuses the login before
    // verification begins.
    if (auto bad = CheckProviderText("id token", p.IDToken + p.AccessToken)) return Fail(bad);
    auto token = auth_->VerifyGoogleIDToken(p);
    if (!token) return Fail(NotAuthenticated(token.error()));
    model::AuthUserInfo info;
    // The id, the address and its verified mark are all taken from the verified token, not from
    // the request. The mark matters: an unverified address does not lead to an existing account.
    info.GoogleID = token->UserID;
    info.Email = token->Email;
    info.EmailVerified = token->VerifiedEmail;
    info.Locale = p.Locale;
    return loginBySocialNetwork(ctx, info, p.ClientID, p.ClientType, p.IP);
  });
}

Result<model::OAuthTokens> AppService::VKLogin(model::DBContext& ctx, const SocialCodeLoginParams& p) {
  return providerLogin(ctx, "log in via VK", [&]() -> Result<model::OAuthTokens> {
    // Checked before the code is handed to the auth service, which exchanges it for the person's
    // identity. Facebook's code road below has the same shape.
    if (auto bad = CheckProviderText("code", p.Code)) return Fail(bad);
    auto info = auth_->GetUserInfoFromVkByCode(ctx, p.Code);
    if (!info) return Fail(NotAuthenticated(info.error()));
    info->Locale = p.Locale;
    return loginBySocialNetwork(ctx, *info, p.ClientID, p.ClientType, p.IP);
  });
}

Result<model::OAuthTokens> AppService::VKLoginMobile(model::DBContext& ctx, const model::VKLoginMobileParams& p) {
  return providerLogin(ctx, "login via VK mobile client", [&]() -> Result<model::OAuthTokens> {
    // The e-mail is joined in because it too is text from the client that goes on into the account
    // lookup.
    if (auto bad = CheckProviderText("access token", p.AccessToken + p.Email)) return Fail(bad);
    auto info = auth_->VerifyVkAccessToken(p);
    if (!info) return Fail(NotAuthenticated(info.error()));
    // The e-mail here is the client's word, not VK's: it never finds an existing account.
    info->EmailVerified = false;
    info->Locale = p.Locale;
    return loginBySocialNetwork(ctx, *info, p.ClientID, p.ClientType, p.IP);
  });
}

Result<model::OAuthTokens> AppService::FacebookLogin(model::DBContext& ctx, const SocialCodeLoginParams& p) {
  return providerLogin(ctx, "login via facebook", [&]() -> Result<model::OAuthTokens> {
    if (auto bad = CheckProviderText("code", p.Code)) return Fail(bad);
    auto info = auth_->GetUserInfoFromFacebookByCode(ctx, p.Code);
    if (!info) return Fail(NotAuthenticated(info.error()));
    info->Locale = p.Locale;
    return loginBySocialNetwork(ctx, *info, p.ClientID, p.ClientType, p.IP);
  });
}

Result<model::OAuthTokens> AppService::FBLoginMobile(model::DBContext& ctx, const model::FBLoginMobileParams& p) {
  // The mobile road starts from an access token the client already holds, so it is verified rather
  // than exchanged from a code. After that it ends like the browser road.
  return providerLogin(ctx, "login via facebook mobile client", [&]() -> Result<model::OAuthTokens> {
    if (auto bad = CheckProviderText("access token", p.AccessToken)) return Fail(bad);
    auto info = auth_->VerifyFbAccessToken(p);
    if (!info) return Fail(NotAuthenticated(info.error()));
    info->Locale = p.Locale;
    return loginBySocialNetwork(ctx, *info, p.ClientID, p.ClientType, p.IP);
  });
}

Result<model::OAuthTokens> AppService::AppleLoginIOSMobile(model::DBContext& ctx, const model::AppleLoginMobileParams& p) {
  return providerLogin(ctx, "login via iOS mobile client", [&]() -> Result<model::OAuthTokens> {
    // The bundle id comes from the client just as the code does, so it is held to the same rules.
    if (auto bad = CheckProviderText("code", p.Code + p.BundleID)) return Fail(bad);
    auto info = auth_->VerifyAppleAccessToken(ctx, p);
    if (!info) return Fail(NotAuthenticated(info.error()));
    info->Locale = p.Locale;
    return loginBySocialNetwork(ctx, *info, p.ClientID, p.ClientType, p.IP);
  });
}

// Nobody has logged in at this point, so this does not pass through providerLogin and leaves no
// login audit; OktaLoginCallback does that.
Result<model::OktaRedirectInfo> AppService::OktaLoginRedirect(model::DBContext& ctx) { return auth_->GenerateOktaAuthURL(ctx); }

Result<model::OAuthTokens> AppService::OktaLoginCallback(model::DBContext& ctx, const OktaCallbackParams& p) {
  return providerLogin(ctx, "login via okta", [&]() -> Result<model::OAuthTokens> {
    // The state from the query and the one from the cookie travel on with the code, so all three
    // are checked together before the auth service sees them.
    if (auto bad = CheckProviderText("code", p.Callback.QueryCode + p.Callback.QueryState + p.Callback.CookieState)) {
      return Fail(bad);
    }
    auto info = auth_->GetUserInfoFromOktaByCode(ctx, p.Callback);
    // Only a refusal becomes "not authenticated" here. Other failures go up unchanged, so trouble
    // on the provider's side is not reported as the person's fault.
    if (!info) return Fail(ProviderStepFailed(info.error()));
    info->Locale = p.Locale;
    return loginBySocialNetwork(ctx, *info, p.ClientID, p.ClientType, p.IP);
  });
}

// ---- Azure ----

Result<model::OAuthTokens> AppService::AzureLogin(model::DBContext& ctx, const SocialCodeLoginParams& p) {
  // This road only lets in people who already have an account, found by the identity's unique name
  // taken as an e-mail. It makes none, and therefore needs no second attempt and announces nobody.
  return providerLogin(ctx, "login via azure", [&]() -> Result<model::OAuthTokens> {
    if (auto bad = CheckProviderText("code", p.Code)) return Fail(bad);
    auto info = auth_->GetUserInfoFromAzureByCode(ctx, p.Code);
    if (!info) return Fail(NotAuthenticated(info.error()));
    if (!model::NamesAnAddress(TrimSpace(info->UniqueName))) {
      return Fail(NotAuthenticated(NewError("the identity's name is not an address")));
    }
    auto user = user_->GetUserByEmail(ctx, info->UniqueName);
    if (!user) {
      // An unknown address is a refused login; any other lookup failure stays an error of the
      // store.
      if (HasKey(user.error(), "error.user.not.found.by.email")) return Fail(NotAuthenticated(user.error()));
      return Fail(Errorf("failed get user: {}", user.error()));
    }
    // A blocked account logs in by no road.
    if (user->IsBlocked) return Fail(apperror::ErrUserBlocked());
    // The count and the new session in one transaction, so that two logins at once are counted
    // one after the other.
    model::OAuthTokens tokens;
    bool limitReached = false;
    Error err = transactor_->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
      if (auto limit = checkSessionsLimit(tx, *user, p.ClientType)) {
        limitReached = LimitReached(limit);
        return limit;
      }
      noteAuditUser(tx, *user);
      auto made = auth_->GenerateTokens(tx, *user, p.ClientID, p.ClientType, p.IP);
      if (!made) return Errorf("failed generate tokens: {}", made.error());
      tokens = std::move(*made);
      return {};
    });
    return afterProviderLogin(ctx, err, limitReached, *user, false, std::move(tokens));
  });
}

// Takes in the assertion and makes no tokens. They come from AzureSAMLGetTokens, which presents a
// code and again a browser mark.
Result<services::auth::SamlAssertionInfo> AppService::AzureSAMLRegistration(model::DBContext& ctx,
                                                                           std::string_view samlResponse,
                                                                           std::string_view browserMark) {
  return auth_->AzureSAMLRegistration(ctx, samlResponse, browserMark);
}

Result<model::OAuthTokens> AppService::AzureSAMLGetTokens(model::DBContext& ctx, const AzureSAMLLoginParams& p) {
  return providerLogin(ctx, "login via azure saml", [&]() -> Result<model::OAuthTokens> {
    // A code here is short, so its bound is 256 bytes instead of the 16384 for provider tokens.
    // Malformed text is answered as a code that nobody's info belongs to.
    if (auto bad = CheckText("code", p.Code, 256)) {
      return Fail(apperror::NewValidationError("error.azure.saml.no.user.info.related.to.requested.code",
                                               "no user info related to requested code", bad));
    }
    auto info = auth_->GetUserInfoByAzureSAML(ctx, p.Code, p.BrowserMark);
    // The auth service's error goes up as it is, unlike on the roads that turn it into a refused
    // login.
    if (!info) return Fail(info.error());
    // The address as the account is made with it: blanks around it are no part of it.
    const std::string email(TrimSpace(info->Email));
    if (!model::NamesAnAddress(email)) {
      return Fail(apperror::NewForbiddenError("error.forbidden", "error.forbidden",
                                              NewError("the assertion's e-mail is not an address")));
    }
    model::OAuthTokens tokens;
    model::User user;
    bool created = false, limitReached = false;
    Error err;
    // The info was fetched once, above the loop; a second go repeats only the store work and does
    // not present the code again.
    for (int attempt = 0; attempt < kMakingAttempts; ++attempt) {
      created = limitReached = false;
      err = transactor_->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
        // The lookup is inside the transaction, so a repeated attempt looks afresh and can find
        // the account that another login made meanwhile.
        auto found = user_->GetUserByEmail(tx, email);
        if (found) {
          user = std::move(*found);
        } else if (HasKey(found.error(), "error.user.not.found.by.email")) {
          // The account's first password is never told to anyone: drawn from the strong generator,
          // not from the time-ordered ids.
          auto password = util::GenerateRandomString(20);
          if (!password) return password.error();
          // The cast to unsigned char is needed because tolower is undefined for negative values,
          // which a plain char may hold.
          for (auto& c : *password) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          model::UserCreateInternalParams cp;
          cp.Email = email;
          cp.Name = email;
          cp.Password = *password;
          cp.Locale = p.Locale;
          // Makes the account within the transaction already open here. The events and the mail
          // for it wait until afterProviderLogin, hence the created flag.
          auto made = createUserTxPart(tx, cp);
          if (!made) return Errorf("failed create user: {}", made.error());
          user = std::move(*made);
          created = true;
        } else {
          // Only "not found" may lead to a new account. Any other lookup failure ends the attempt,
          // since the account might exist after all.
          return found.error();
        }
        // The blocked check and the session limit hold here as on every other road.
        if (user.IsBlocked) return apperror::ErrUserBlocked();
        // Sessions on this road are counted as "web" whatever the request says.
        if (auto limit = checkSessionsLimit(tx, user, "web")) {
          limitReached = LimitReached(limit);
          return limit;
        }
        noteAuditUser(tx, user);
        // The assertion's name id goes along with the session's tokens; this is what sets this
        // call apart from GenerateTokens on the other roads.
        auto made = auth_->GenerateTokensAzureSaml(tx, user, info->NameId, p.ClientId, p.Ip);
        if (!made) return Errorf("failed generate tokens: {}", made.error());
        tokens = std::move(*made);
        return {};
      });
      if (!err || !LostTheMaking(err)) break;
    }
    if (err) err = AccountConflict(err);
    return afterProviderLogin(ctx, err, limitReached, user, created, std::move(tokens));
  });
}

// ---- ReveDU ----

Result<model::OIDCRedirectInfo> AppService::ReveDULoginRedirect() { return auth_->GetReveDUAuthRedirectURL(); }

// Brings the account in line with what ReveDU says, at every login and not just the first. Trouble
// with the phone number is only logged, but a role or policy that cannot be assigned is returned
// and fails the login.
Error AppService::applyReveDUAccess(model::DBContext& ctx, const model::ReveDUUserInfo& info, const model::User& user) {
  auto warn = [&](const std::string& text) { return ctx.Log().WithField("userID", user.ID); };
  // The number fills a gap only: one the account already has is not replaced, and one in use
  // elsewhere is not taken.
  if (!info.PhoneNumber.empty() && !user.IsPhoneExists()) {
    auto exists = user_->IsPhoneNumberExist(ctx, info.PhoneNumber);
    if (!exists) {
      ctx.Log().WithError(exists.error()).Warn(std::string(kReveDUPrefix) + "failed to check phone number uniq");
    } else if (*exists) {
      warn("").Warn(std::string(kReveDUPrefix) + "phone number already in use");
    } else {
      model::UserUpdateParams upd;
      upd.PhoneNumber = info.PhoneNumber;
      if (auto u = user_->UpdateUser(ctx, user.ID, upd); !u) {
        ctx.Log().WithError(u.error()).Warn(std::string(kReveDUPrefix) + "failed to save phone number");
      }
    }
  }
  // The user type chooses the access: "staff" gets the global Manager role, "resident" a policy
  // tied to an address and section, and any other type nothing.
  if (info.CondoUserType == "staff") {
    if (auto err = assignRoleByNameToUser(ctx, user.ID, "Manager")) {
      return Errorf("{}failed to assign global manager role: {}", kReveDUPrefix, err);
    }
  } else if (info.CondoUserType == "resident") {
    // A resident needs to be verified and to have both an address and a section. If one of these
    // is missing, the login goes on without the policy and a warning is logged. For example, a
    // verified resident with an address but an empty section gets none.
    if (!info.CondoVerified) {
      ctx.Log().Warn(std::string(kReveDUPrefix) + "resident not verified by managing company");
    } else if (info.CondoAddress.empty() || info.CondoSectionName.empty()) {
      ctx.Log().WithFields({{"address", info.CondoAddress}, {"section", info.CondoSectionName}})
          .Warn(std::string(kReveDUPrefix) + "resident address or section not resolved");
    } else if (auto err = domainRoles_->AssignReveDUResidentPolicy(ctx, user, info.CondoAddress, info.CondoSectionName,
                                                                      "operator")) {
      return Errorf("{}failed to assign resident domain policy (address {:?}, section {:?}): {}", kReveDUPrefix,
                    info.CondoAddress, info.CondoSectionName, err);
    }
  } else {
    // An unknown type does not refuse the login; the person enters with whatever access the
    // account already had.
    ctx.Log().WithField("condoUserType", info.CondoUserType).Warn(std::string(kReveDUPrefix) + "unknown user type, no role assigned");
  }
  return {};
}

Result<model::OAuthTokens> AppService::ReveDULoginCallback(model::DBContext& ctx, const ReveDUCallbackParams& p) {
  return providerLogin(ctx, fmt::format("login via {}", kReveDULabel), [&]() -> Result<model::OAuthTokens> {
    // The resident id is optional and counts as empty text when absent, so the same check serves
    // with and without it.
    if (auto bad = CheckProviderText("code", p.Code + p.ResidentID.value_or("") + p.QueryState + p.CookieState)) {
      return Fail(bad);
    }
    auto info = auth_->GetUserInfoFromReveDUByCode(
        ctx, {.Code = p.Code, .QueryState = p.QueryState, .CookieState = p.CookieState, .ResidentID = p.ResidentID});
    if (!info) return Fail(ProviderStepFailed(info.error()));
    // The provider's locale wins here and the client's only fills a gap; the other roads take the
    // client's.
    if (info->UserInfo.Locale.empty()) info->UserInfo.Locale = p.Locale;
    model::OAuthTokens tokens;
    model::User user;
    bool limitReached = false;
    Error err;
    for (int attempt = 0; attempt < kMakingAttempts; ++attempt) {
      limitReached = false;
      err = transactor_->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
        auto got = getOrCreateUserByAuthInfo(tx, info->UserInfo);
        if (!got) return Errorf("failed get or create user: {}", got.error());
        user = std::move(got->first);
        if (user.IsBlocked) return BlockedForSocial();
        // Runs before the limit and the tokens, in their transaction, so an access error stops the
        // login before a session is written.
        if (auto e = applyReveDUAccess(tx, *info, user)) return e;
        if (auto limit = checkSessionsLimit(tx, user, p.ClientType)) {
          limitReached = LimitReached(limit);
          return limit;
        }
        noteAuditUser(tx, user);
        auto made = auth_->GenerateTokens(tx, user, p.ClientID, p.ClientType, p.IP);
        if (!made) return Errorf("failed generate tokens: {}", made.error());
        tokens = std::move(*made);
        return {};
      });
      if (!err || !LostTheMaking(err)) break;
    }
    if (err) err = AccountConflict(err);
    // No user-created event and no set-up mail on this road, whoever was made.
    auto out = afterProviderLogin(ctx, err, limitReached, user, false, std::move(tokens));
    // Sent after each successful login, since applyReveDUAccess may have changed the access of an
    // old account as well as a new one. A failed login sends nothing.
    if (out) publishDomainsNeedSync(ctx);
    return out;
  });
}

// ---- brevik ----

Result<model::AuthUserInfo> AppService::parseBrevikToken(const BrevikLoginParams& p) const {
  // Reads the caller's token in steps that depend on each other: size, signature, then claims. No
  // claim is looked at before the signature has been verified.
  std::string token = p.AuthToken.value_or("");
  // Seven is the length of "Bearer " with its blank: "Bearer abc" becomes "abc", and "Bearer "
  // alone becomes empty and is refused on the next line. A token without the prefix is taken as it
  // stands.
  if (token.size() > 6 && token.starts_with("Bearer ")) token = token.substr(7);
  if (token.empty()) return Fail(NewError("empty token"));
  if (token.size() > kMaxProviderTokenBytes) return Fail(NewError("token is too long"));
  const std::string& keysJSON = Cfg().App().BrevikIdPKeySet;
  // Without configured keys every token is refused, because there is nothing to check a signature
  // against.
  if (keysJSON.empty()) return Fail(NewError("no key of the brevik identity provider is configured"));
  auto keys = jwt::KeySet::Parse(keysJSON);
  if (!keys) return Fail(Errorf("failed read the brevik identity provider's keys: {}", keys.error()));
  // The accepted algorithms are fixed here and not left to the token's own header, so a token
  // signed in another way does not pass.
  auto verified = jwt::VerifyJWS(token, *keys, {"RS256", "ES256"});
  if (!verified) return Fail(Errorf("failed verify token: {}", verified.error()));
  boost::system::error_code ec;
  auto claims = boostjson::Parse(verified->PayloadJSON, ec);
  if (ec || !claims.is_object()) return Fail(Errorf("failed unmarshal segment: {}", ec.message()));
  const auto& o = claims.as_object();
  // A claim that is missing or not a string reads as empty text. An "aud" given as an array
  // therefore counts as empty too.
  auto text = [&](const char* k) -> std::string {
    auto it = o.find(k);
    return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : std::string();
  };
  const std::string aud = text("aud"), email = text("email"), sub = text("sub");
  // The token must be issued for the very client type that the request names; the comparison is
  // exact, including case.
  if (aud != p.ClientType) return Fail(NewError(fmt::format("juction name {} does not match with {}", aud, p.ClientType)));
  if (email.empty() && sub.empty()) return Fail(NewError("not found email and sub in token"));
  // No account holds a NUL byte: such a claim names nobody.
  if (email.find('\0') != std::string::npos || sub.find('\0') != std::string::npos) {
    return Fail(NewError("email or sub in token holds a NUL byte"));
  }
  auto exp = o.find("exp");
  if (exp == o.end() || !exp->value().is_number()) return Fail(NewError("token has no expiry"));
  // Read as a double because JSON allows a whole or a fractional number here. There is no leeway:
  // at time 1000 an expiry of 1000 still passes, while 999 and 999.5 are refused.
  const double expiry = exp->value().to_number<double>();
  if (expiry < static_cast<double>(util::TimeMachineTimeNow().Unix())) return Fail(NewError("token has expired"));
  model::AuthUserInfo info;
  info.Email = email;
  // Left unset when the token has no sub, so that BrevikLogin can tell "none given" from a value
  // to store.
  if (!sub.empty()) info.BrevikSub = sub;
  info.Locale = p.Locale;
  return info;
}

// Does the work of providerLogin itself, because it wraps the error before auditing it. It looks
// up the account by the token's e-mail and makes none.
Result<model::OAuthTokens> AppService::BrevikLogin(model::DBContext& ctx, const BrevikLoginParams& p) {
  auto out = [&]() -> Result<model::OAuthTokens> {
    auto info = parseBrevikToken(p);
    if (!info) {
      // The token is the caller's: one that does not read is a refused login, not a failure.
      return Fail(apperror::NewUnauthenticatedError("error.not.authenticated",
                                                    fmt::format("parseBrevikToken failed with err: {}", info.error().Message()),
                                                    info.error())
                      .Err());
    }
    auto user = user_->GetUserByEmail(ctx, info->Email);
    if (!user) {
      if (HasKey(user.error(), "error.user.not.found.by.email")) {
        return Fail(apperror::NewUnauthenticatedError("error.user.not.found.by.email", "user not found by email", user.error()));
      }
      return Fail(Errorf("failed get user by email {} with err: {}", info->Email, user.error()));
    }
    // Called as soon as the account is known, ahead of the blocked and limit checks; the other
    // roads call it after them.
    noteAuditUser(ctx, *user);
    if (user->IsBlocked) return Fail(apperror::ErrUserBlocked());
    // A first count outside the transaction, which mails at once and returns. Should the limit be
    // reached only at the second count, afterProviderLogin sends the mail, so one refused login
    // does not mail twice.
    if (auto limit = checkLimitOrMail(ctx, *user, p.ClientType)) return Fail(limit);
    model::OAuthTokens tokens;
    bool limitReached = false;
    Error err = transactor_->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
      // Counted again where the session is written: another login may have written one since.
      if (auto limit = checkSessionsLimit(tx, *user, p.ClientType)) {
        limitReached = LimitReached(limit);
        return limit;
      }
      // The row is written only when something is lacking. An account with a stored sub and a
      // password marked as specified skips this; one lacking either is updated.
      if (!user->BrevikSub.valid || user->BrevikSub.value.empty() || !user->UserSpecifiedPassword) {
        model::UserUpdateParams upd;
        // A token without a sub leaves the stored one as it is; the update then only sets the
        // password mark.
        if (info->BrevikSub) upd.BrevikSub = *info->BrevikSub;
        // This is the mark AfterUserMadeByInfo reads when it decides whether to ask for a password
        // by mail.
        upd.UserSpecifiedPassword = true;
        if (auto u = user_->UpdateUser(tx, user->ID, upd); !u) return Errorf("failed update user: {}", u.error());
      }
      if (auto e = user_->UpdateLastActivityTime(tx, user->ID, util::TimeMachineTimeNow())) {
        return Errorf("failed update last activity time for user: {} with err: {}", user->ID, e);
      }
      // The user passed here is the row as read before the transaction: the update above does not
      // change this copy.
      auto made = auth_->GenerateTokens(tx, *user, p.ClientID, p.ClientType, p.IP);
      if (!made) return Errorf("failed create auth tokens: {}", made.error());
      tokens = std::move(*made);
      return {};
    });
    return afterProviderLogin(ctx, err, limitReached, *user, false, std::move(tokens));
  }();
  Error err = out ? Error() : out.error();
  // Wrapped before the audit so that the audit record and the caller get the same error.
  if (err) err = Errorf("failed user login by brevik: {}", err);
  audit(ctx, "audit.user.login", err);
  if (err) return Fail(err);
  return out;
}

}  // namespace zc::appservices::user
