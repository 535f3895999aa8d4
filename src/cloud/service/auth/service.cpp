// The users behind cloud tokens, the introspection of tokens and the VMS login tokens of a
// domain's users.
#include "cloud/service/auth/service.h"

#include <fmt/format.h>

#include "cloud/errors/apperror.h"
#include "cloud/errors/store.h"
#include "cloud/model/appcontext/appcontext.h"
#include "cloud/model/globalroles/permissions.h"
#include "cloud/services/auth/service.h"
#include "cloud/services/user/service.h"
#include "cloud/store/postgres/role_store.h"
#include "cloud/store/postgres/store.h"
#include "cloud/util/errorsutil/errorsutil.h"
#include "common/json/codec.h"
#include "common/jwt/jwt.h"

namespace zc::service::auth {

namespace {

using services::auth::DecodeStage;
// The limit is the token core's own constant, so both layers refuse the same lengths. The checks
// below use "greater than", so a token of exactly this size still goes to the parser.
constexpr size_t kMaxTokenBytes = services::auth::kMaxTokenBytes;
constexpr auto kDomainUserZNTokenTTL = std::chrono::minutes(10);

// Turns whatever made a token unacceptable into one kind of refusal. The reason goes along as the
// cause, while the key and text stay the same for a forged token, an overlong one and a deleted
// user.
Error NotAuthenticated(const Error& cause) {
  return apperror::NewUnauthenticatedError("error.not.authenticated", "not authenticated", cause);
}

}  // namespace

const Error& ErrNotAUserToken() {
  // Built once on first use and never destroyed, so the reference stays valid even while other
  // static objects are torn down at exit.
  static const Error& e = *new Error(NewError("not a user's token"));
  return e;
}

// The three shared pointers are dereferenced below without a null check, so all of them must be
// set.
Service::Service(cloud::config::Config cfg, log::Logger logger, std::shared_ptr<services::auth::Service> tokens,
                 std::shared_ptr<services::user::Service> users, std::shared_ptr<store::Store> store)
    : cfg_(std::move(cfg)),
      logger_(std::move(logger)),
      tokens_(std::move(tokens)),
      users_(std::move(users)),
      store_(std::move(store)) {}

// A missing user is sorted out before failedLookup is applied, so the prefix only reaches real
// lookup failures. With "failed get user" and a cause reading "timeout" the error reads "failed
// get user: timeout"; with a null prefix the cause is returned unchanged.
Result<model::User> Service::liveUser(model::DBContext& ctx, int64_t userID, const char* failedLookup) {
  auto user = users_->GetUserByID(ctx, userID);
  if (!user) {
    if (Is(user.error(), store::ErrEntryNotFound())) return Fail(NotAuthenticated(user.error()));
    if (failedLookup) return Fail(Errorf("{}: {}", failedLookup, user.error()));
    return Fail(user.error());
  }
  // A blocked account is shut out at once, whatever tokens and sessions it still holds.
  if (user->IsBlocked) return Fail(apperror::ErrUserBlocked());
  return user;
}

// The parser passed in fixes which kind of token is accepted. Length is tested first, so an
// overlong text costs no parsing.
Result<model::ZarnexRerozClaims> Service::verifiedClaims(const std::string& token, ParseFunc parse) const {
  if (token.size() > kMaxTokenBytes) return Fail(NotAuthenticated(NewError("token is too long")));
  auto claims = ((*tokens_).*parse)(token);
  if (!claims) return Fail(NotAuthenticated(claims.error()));
  return claims;
}

// Verifies the token, then leaves session, user and password change to signedInUser. With the
// default arguments a lookup failure keeps its own text and the session check is the ordinary one.
Result<model::User> Service::GetUserByAccessToken(model::DBContext& ctx, const std::string& token) {
  auto claims = verifiedClaims(token, &services::auth::Service::ParseAccessToken);
  if (!claims) return Fail(claims.error());
  return signedInUser(ctx, *claims);
}

Result<model::User> Service::GetUserByAccessTokenForKeeping(model::DBContext& ctx, const std::string& token) {
  auto claims = verifiedClaims(token, &services::auth::Service::ParseAccessToken);
  if (!claims) return Fail(claims.error());
  // The null prefix is passed only to reach the last argument, which selects the session check
  // that reads the store.
  return signedInUser(ctx, *claims, nullptr, true);
}

// Neither length nor signature is looked at here, so the claims must come from a parser that has
// already accepted the token.
Result<model::User> Service::GetSignedInUserByTokenClaims(model::DBContext& ctx, const model::ZarnexRerozClaims& claims) {
  return signedInUser(ctx, claims, "failed get user");
}

// Runs the three checks that follow parsing, in a fixed order: session, user, password change. The
// first refusal is the one reported, so an ended session of a blocked user reads as a session
// error and not as a blocked account.
Result<model::User> Service::signedInUser(model::DBContext& ctx, const model::ZarnexRerozClaims& claims,
                                          const char* failedLookup, bool sessionInStore) {
  Error session = sessionInStore ? tokens_->CheckSessionIsActiveInStore(ctx, claims)
                                 : tokens_->CheckSessionIsActive(ctx, claims);
  if (session) return Fail(session);
  auto user = liveUser(ctx, claims.UserID, failedLookup);
  if (!user) return user;
  // Compares the claims with the user record, so it can only run once liveUser has returned one.
  if (auto err = tokens_->CheckIssuedSincePasswordChange(claims, *user)) return Fail(err);
  return user;
}

Result<model::User> Service::GetUserByRefreshToken(model::DBContext& ctx, const std::string& token) {
  if (token.size() > kMaxTokenBytes) return Fail(NotAuthenticated(NewError("token is too long")));
  auto claims = tokens_->ParseRefreshToken(token);
  // A refresh token that does not verify (forged, expired, of another kind, no token at all) is
  // the caller's fault, refused as any token that does not verify.
  if (!claims) return Fail(NotAuthenticated(claims.error()));
  if (auto err = tokens_->CheckSessionIsActive(ctx, *claims)) return Fail(err);
  auto user = users_->GetUserByID(ctx, claims->UserID);
  if (!user) {
    // The wrapped text is used for both outcomes below, but the not-found test looks at the
    // original error.
    Error err = errorsutil::WrapErr("failed get user by id", user.error());
    // A deleted user's refresh token renews nothing: refused as a token that does not verify.
    if (Is(user.error(), store::ErrEntryNotFound())) return Fail(NotAuthenticated(err));
    return Fail(err);
  }
  if (user->IsBlocked) return Fail(apperror::ErrUserBlocked());
  return user;
}

// After the parse only the user's state counts: a deleted or blocked user is refused by liveUser,
// and no session is consulted.
Result<model::User> Service::GetUserByShareToken(model::DBContext& ctx, const std::string& token) {
  auto claims = verifiedClaims(token, &services::auth::Service::ParseShareToken);
  if (!claims) return Fail(claims.error());
  return liveUser(ctx, claims->UserID);
}

// Errors are passed on untouched, so that callers can recognise ErrEntryNotFound and turn it into
// a refusal. A blocked user is not refused here: callers must read IsBlocked from the record they
// get through found.
Result<model::globalroles::UserPermissionResponse> Service::userPermissions(model::DBContext& ctx, int64_t userID,
                                                                            model::User* found) {
  auto user = users_->GetUserByID(ctx, userID);
  if (!user) return Fail(user.error());
  auto roles = store::RolePQStore(*store_).GetUserRoles(ctx, userID);
  if (!roles) return Fail(roles.error());
  // Written only after both lookups succeeded; on failure the caller's record keeps its initial
  // state and must not be used.
  if (found) *found = *user;
  return model::globalroles::UserPermissionResponseFromRoleAndUser(
      model::globalroles::ClientPermissionSettings::From(cfg_), *roles, *user);
}

// The kind is first read from the unverified token, merely to choose a parser; nothing from that
// decoding but the kind reaches the answer. The other fields come from claims the chosen parser
// has accepted, or from records looked up by them.
Result<CommonClaims> Service::IntrospectJWT(model::DBContext& ctx, const std::string& token) {
  // A token that does not verify is the caller's fault, never a failure of the service: every
  // such refusal is "error.not.authenticated" with the reason as its cause.
  if (token.size() > kMaxTokenBytes) return Fail(NotAuthenticated(NewError("token is too long")));
  // Needed by the call but not read here, since each decoding failure gets the same refusal.
  // IntrospectUserToken uses it to word its answer.
  DecodeStage stage;
  auto unverified = services::auth::DecodeUnverified(token, &stage);
  if (!unverified) return Fail(NotAuthenticated(unverified.error()));
  const std::string type = unverified->Type;
  CommonClaims out;
  // The live domain a token names, read on a context of its own, outside whatever the caller
  // runs. Deleting a domain revokes its domain and device tokens: one of a domain that is gone is
  // refused like a token that does not verify.
  auto liveDomain = [&](int64_t domainID) -> Result<model::Domain> {
    auto fresh = appcontext::NewAppContext(Context(), logger_);
    model::Domain domain;
    Error err = store_->DoInTx(*fresh, [&](model::DBContext& tx) -> Error {
      auto d = store_->GetActiveByID(tx, domainID);
      if (!d) return d.error();
      // The callback can return only an Error, so the record leaves through the captured variable,
      // which is read only after err has been checked.
      domain = std::move(*d);
      return {};
    });
    // Only a missing domain is the token's fault. Other store errors go back as they are, so an
    // outage is not mistaken for a bad token.
    if (err && Is(err, store::ErrEntryNotFound())) {
      return Fail(NotAuthenticated(NewError("the token's domain does not exist")));
    }
    if (err) return Fail(err);
    return domain;
  };
  if (type == model::TokenKindDevice) {
    auto claims = tokens_->ParseDeviceToken(token);
    if (!claims) return Fail(NotAuthenticated(claims.error()));
    // The lookup serves only as a proof that the domain still exists; its record is not used for a
    // device token.
    if (auto domain = liveDomain(claims->DomainID); !domain) return Fail(domain.error());
    out.DomainID = claims->DomainID;
    out.TokenType = type;
    return out;
  }
  // Both kinds name a user and get the same answer with permissions. The session and
  // password-change checks are added for access tokens alone.
  if (type == model::TokenKindShare || type == model::TokenKindAccess) {
    auto claims = type == model::TokenKindShare ? tokens_->ParseShareToken(token) : tokens_->ParseAccessToken(token);
    if (!claims) return Fail(NotAuthenticated(claims.error()));
    // An ended session no longer vouches for its access tokens.
    if (type == model::TokenKindAccess) {
      if (auto err = tokens_->CheckSessionIsActive(ctx, *claims)) return Fail(err);
    }
    // Filled by userPermissions, which saves a second lookup for the blocked and password-change
    // checks below.
    model::User user;
    auto perms = userPermissions(ctx, claims->UserID, &user);
    // A deleted user's tokens vouch for nothing, as those of one who never was.
    if (!perms && Is(perms.error(), store::ErrEntryNotFound())) return Fail(NotAuthenticated(perms.error()));
    if (!perms) return Fail(perms.error());
    if (user.IsBlocked) return Fail(apperror::ErrUserBlocked());
    if (type == model::TokenKindAccess) {
      if (auto err = tokens_->CheckIssuedSincePasswordChange(*claims, user)) return Fail(err);
    }
    out.UserID = claims->UserID;
    out.UserName = claims->UserName;
    out.Permissions = std::move(*perms);
    // A user's token has the user as its organization: user 42 is answered with UserID 42 and
    // OrganizationID 42.
    out.OrganizationID = claims->UserID;
    out.OrganizationName = claims->UserName;
    out.TokenType = type;
    return out;
  }
  // A refresh token is answered without permissions, so liveUser is enough and the roles are not
  // read.
  if (type == model::TokenKindRefresh) {
    auto claims = tokens_->ParseRefreshToken(token);
    if (!claims) return Fail(NotAuthenticated(claims.error()));
    // Nor does an ended session for its refresh token, which renews nothing any more, nor the
    // session for a refresh token that it no longer holds (renewed, or replaced by a login).
    if (auto err = tokens_->CheckRefreshTokenIsCurrent(ctx, *claims, token)) return Fail(err);
    // A blocked account's refresh tokens vouch for nothing either.
    if (auto user = liveUser(ctx, claims->UserID); !user) return Fail(user.error());
    out.UserID = claims->UserID;
    out.UserName = claims->UserName;
    out.OrganizationID = claims->UserID;
    out.OrganizationName = claims->UserName;
    out.TokenType = type;
    return out;
  }
  // A token that names no kind is tried as a domain token, and ParseDomainToken decides whether it
  // holds. TokenType is then set to an empty text instead of being left absent.
  if (type == model::TokenKindDomain || type.empty()) {
    auto claims = tokens_->ParseDomainToken(token);
    if (!claims) return Fail(NotAuthenticated(claims.error()));
    auto domain = liveDomain(claims->DomainID);
    if (!domain) return Fail(domain.error());
    out.DomainID = claims->DomainID;
    // For a domain token the organization's id is the domain's user while its name is the domain's
    // own. A domain without a user gives 0, not an absent value.
    out.OrganizationID = domain->UserID.value_or(0);
    out.OrganizationName = domain->Name;
    out.TokenType = type;
    return out;
  }
  return Fail(NotAuthenticated(NewError("unrecognized token type")));
}

// There are two ways to say no. What is wrong with the token or its user is a successful result
// with Status 0 and a text in Error; a kind that is no user's, or a failure of the service, is a
// failed Result. Status starts at 0 and is raised only at the very end, so each early return of
// out is a refusal.
Result<UserAccessControlDataByJWTResp> Service::IntrospectUserToken(model::DBContext& ctx, const std::string& token) {
  UserAccessControlDataByJWTResp out;
  DecodeStage stage;
  auto unverified = services::auth::DecodeUnverified(token, &stage);
  if (!unverified) {
    Error failure;
    // The step at which decoding stopped selects the wording. A token with too few parts reads
    // "failed decode token with error: too few token segments: ", followed by the message of
    // ErrInvalidJWT. The other two stages also include the decoder's own message.
    switch (stage) {
      case DecodeStage::kSegments:
        failure = WrapWithText(fmt::format("too few token segments: {}", services::auth::ErrInvalidJWT().Message()),
                               {services::auth::ErrInvalidJWT()});
        break;
      case DecodeStage::kBase64:
      case DecodeStage::kJSON: {
        const char* what = stage == DecodeStage::kBase64 ? "failed decode token segment" : "failed unmarshal token segment";
        failure = WrapWithText(fmt::format("{}: {}:{}", what, unverified.error().Message(),
                                           services::auth::ErrInvalidJWT().Message()),
                               {unverified.error(), services::auth::ErrInvalidJWT()});
        break;
      }
    }
    out.Error = fmt::format("failed decode token with error: {}", failure.Message());
    return out;
  }
  const std::string type = unverified->Type;
  // Starts as a failure because the parser is chosen below; each branch either replaces it or
  // returns.
  Result<model::ZarnexRerozClaims> claims = Fail(NewError(""));
  if (type == model::TokenKindAccess) {
    claims = tokens_->ParseAccessToken(token);
  } else if (type == model::TokenKindRefresh) {
    claims = tokens_->ParseRefreshToken(token);
  } else if (type == model::TokenKindShare) {
    claims = tokens_->ParseShareToken(token);
  } else {
    // Domain and device tokens end here unverified, as does a token that names no kind, which
    // IntrospectJWT would try as a domain token.
    return Fail(WrapWithText(fmt::format("unknown token type: {}", type), {ErrNotAUserToken()}));
  }
  if (!claims) {
    // Only errors that match ErrInvalidJWT are told as an answer; another parser error is returned
    // as a failure.
    if (Is(claims.error(), services::auth::ErrInvalidJWT())) {
      out.Error = fmt::format("failed parse token with error: {}", claims.error().Message());
      return out;
    }
    return Fail(Errorf("failed parse token with type {} with error: {}", type, claims.error()));
  }
  // Both tokens of a session that has ended (a logout, its expiry) vouch for nobody, nor does a
  // refresh token that its session no longer holds (renewed, or replaced by a login).
  if (type == model::TokenKindAccess || type == model::TokenKindRefresh) {
    Error err = type == model::TokenKindAccess ? tokens_->CheckSessionIsActive(ctx, *claims)
                                               : tokens_->CheckRefreshTokenIsCurrent(ctx, *claims, token);
    if (err) {
      auto refused = As<apperror::UnauthenticatedError>(err);
      // These two keys mean that the token was judged and refused. An error of another type or
      // key, such as a store failure, is returned as a failure so that it does not pass for a
      // verdict on the token. The test of refused comes first because As finds nothing for other
      // error types.
      const bool told = refused && (refused->App().Key == "error.session.is.inactive" ||
                                    refused->App().Key == "error.not.authenticated");
      if (!told) return Fail(err);
      out.Error = fmt::format("failed check session with error: {}", err.Message());
      return out;
    }
  }
  model::User user;
  auto perms = userPermissions(ctx, claims->UserID, &user);
  if (!perms && Is(perms.error(), store::ErrEntryNotFound())) {
    out.Error = fmt::format("failed get user with error: {}", perms.error().Message());
    return out;
  }
  if (!perms) {
    // The two wrappers nest: a cause "timeout" reads "fail to make user auth info: failed get user
    // permissions: timeout".
    return Fail(Errorf("fail to make user auth info: {}", Errorf("failed get user permissions: {}", perms.error())));
  }
  if (user.IsBlocked) {
    out.Error = "user is blocked";
    return out;
  }
  if (type == model::TokenKindAccess || type == model::TokenKindRefresh) {
    if (auto err = tokens_->CheckIssuedSincePasswordChange(*claims, user)) {
      out.Error = fmt::format("failed check session with error: {}", err.Message());
      return out;
    }
  }
  // Status and TokenType are set together, after the last check. A refusal therefore carries an
  // empty "tokenType", which its JSON description does not leave out.
  out.Status = 1;
  out.TokenType = type;
  out.AccessData = UserAccessControlData{
      .AuthData = UserAuthData{.UserID = claims->UserID, .UserName = claims->UserName, .Permissions = std::move(*perms)}};
  return out;
}

// The result may be shorter than the list of users and does not say whose token is whose. With
// three users of whom the second gets no token, two tokens come back, so positions must not be
// matched to users.
Result<std::vector<std::string>> Service::GenerateDomainsTokenByDomainUser(model::DBContext& ctx,
                                                                          const model::Domain& domain) {
  auto users = users_->ListUsersHavingUserDevicesInDomain(ctx, domain);
  if (!users) return Fail(users.error());
  std::vector<std::string> out;
  out.reserve(users->size());
  for (const auto& u : *users) {
    // One domain is passed, so the first entry made is the one wanted. A user whose token fails is
    // skipped and the others still get theirs; only a failed user listing fails the whole call.
    auto [made, err] = tokens_->GenerateDomainTokensByUserForDomain(u, {domain}, kDomainUserZNTokenTTL);
    if (!err && !made.empty()) out.push_back(std::move(made.front().Token));
  }
  return out;
}

}  // namespace zc::service::auth
