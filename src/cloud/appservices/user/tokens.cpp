// Token renewal behind the blocker of failed renewals, the user of an access token, the VMS login
// token of one domain, and the narrow operations of the OAuth authorization server.
#include <optional>

#include <fmt/format.h>

#include "cloud/appservices/user/internal.h"
#include "cloud/appservices/user/service.h"
#include "cloud/errors/store.h"
#include "cloud/services/auth/assembly.h"
#include "cloud/services/user/service.h"

namespace zc::appservices::user {

namespace {

constexpr auto kZNTokenLifetime = std::chrono::seconds(60);
// Longer texts are no token this back end issued.
constexpr size_t kMaxTokenBytes = 8192;

}  // namespace

Error AppService::renewalLimitError(int64_t secondsLeft) const {
  return apperror::NewLoadError("error.tokens.refresh.attempts.limit.reached",
                                "number of allowed tokens refresh attempts is reached")
      .WithValue("BlockedTimeLeftSec", std::to_string(secondsLeft));
}

Error AppService::countFailedRenewal(model::DBContext& ctx, const std::string& ip, const Error& failure) {
  auto [check, err] = tokenRefreshRateLimiter_->CheckAndTemporaryBlockKeyIfNeeded(ctx.GetContext(), ip);
  if (err) return err;
  if (check.blocked) return renewalLimitError(check.seconds_left);
  return failure;
}

Result<model::OAuthTokens> AppService::RenewTokenByRefreshToken(model::DBContext& ctx, const std::string& refreshToken,
                                                                const std::string& ip) {
  auto renewed = RenewTokenPairByRefreshToken(ctx, refreshToken, ip);
  if (!renewed) return Fail(renewed.error());
  return std::move(renewed->second);
}

Result<std::pair<model::User, model::OAuthTokens>> AppService::RenewTokenPairByRefreshToken(
    model::DBContext& ctx, const std::string& refreshToken, const std::string& ip, const RenewalRead& read) {
  if (refreshToken.empty() || refreshToken == "null") {
    return Fail(apperror::NewValidationError("error.token.is.empty", "token is empty"));
  }
  // Whether the address is blocked decides first. A read of the caller's asks it while its own
  // statements travel, and again before it acts on what it read (the same answer); or after it,
  // when it ends before it could ask.
  std::optional<Error> refusal;
  const RenewalBlock block = [&]() -> Error {
    if (!refusal) {
      auto [blocked, left, err] = tokenRefreshRateLimiter_->CheckIfAlreadyBlocked(ctx.GetContext(), ip);
      refusal = err ? err : blocked ? renewalLimitError(left) : Error();
    }
    return *refusal;
  };
  if (!read) {
    if (auto err = block()) return Fail(err);
  }
  model::ZarnexRerozClaims claims;
  auto user = getUserByRefreshToken(ctx, refreshToken, read, block, &claims);
  if (auto err = block()) return Fail(err);
  if (!user) return Fail(countFailedRenewal(ctx, ip, user.error()));
  // A caller without a read of its own presents the token alone, with no client that proves itself.
  if (!read) {
    if (auto err = auth_->CheckRenewableWithoutClientSecret(ctx, claims.ClientID)) {
      return Fail(countFailedRenewal(ctx, ip, err));
    }
  }
  model::OAuthTokens out;
  Error err = transactor_->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    auto renewed = auth_->RenewTokensByRefreshToken(tx, refreshToken, claims, *user, ip);
    if (!renewed) return renewed.error();
    out = std::move(*renewed);
    return {};
  });
  if (err) return Fail(countFailedRenewal(ctx, ip, err));
  return std::make_pair(std::move(*user), std::move(out));
}

Result<model::User> AppService::getUserByRefreshToken(model::DBContext& ctx, const std::string& refreshToken,
                                                      const RenewalRead& read, const RenewalBlock& block,
                                                      model::ZarnexRerozClaims* claimsOut) {
  if (refreshToken.size() > kMaxTokenBytes) return Fail(NotAuthenticated(NewError("token is too long")));
  auto claims = auth_->ParseRefreshToken(refreshToken);
  // An expired, forged or other kind of token is a refused caller, never an internal failure.
  if (!claims) return Fail(NotAuthenticated(claims.error()));
  if (auto err = auth_->CheckSessionIsActive(ctx, *claims)) return Fail(err);
  auto user = read ? read(ctx, *claims, block) : user_->GetUserByID(ctx, claims->UserID);
  if (!user) return Fail(Wrap("failed get user by id", user.error()));
  // A blocked account renews nothing, whatever sessions it still holds.
  if (user->IsBlocked) return Fail(apperror::ErrUserBlocked());
  if (claimsOut) *claimsOut = std::move(*claims);
  return user;
}

Result<model::User> AppService::GetUserByRefreshToken(model::DBContext& ctx, const std::string& refreshToken) {
  return getUserByRefreshToken(ctx, refreshToken);
}

Result<std::pair<model::User, model::ZarnexRerozClaims>> AppService::GetUserWithClaimsByAccessToken(
    model::DBContext& ctx, const std::string& token) {
  if (token.size() > kMaxTokenBytes) return Fail(NotAuthenticated(NewError("token is too long")));
  auto claims = auth_->ParseAccessToken(token);
  if (!claims) return Fail(NotAuthenticated(claims.error()));
  if (auto err = auth_->CheckSessionIsActive(ctx, *claims)) return Fail(err);
  auto user = user_->GetUserByID(ctx, claims->UserID);
  if (!user) {
    if (Is(user.error(), store::ErrEntryNotFound())) return Fail(NotAuthenticated(user.error()));
    return Fail(user.error());
  }
  // A blocked account is shut out at once, whatever sessions it still holds.
  if (user->IsBlocked) return Fail(apperror::ErrUserBlocked());
  if (auto err = auth_->CheckIssuedSincePasswordChange(*claims, *user)) return Fail(err);
  return std::make_pair(std::move(*user), std::move(*claims));
}

Result<std::string> AppService::GetRerozDomainZNToken(model::DBContext& ctx, const model::User& user,
                                                      int64_t domainID) {
  auto domain = domains_->GetDomainByID(ctx, domainID);
  if (!domain) {
    if (Is(domain.error(), store::ErrEntryNotFound())) {
      return Fail(Errorf("cant find domain by ID: {}, with erorr: {}", domainID,
                         Error(apperror::ErrNotFound())));
    }
    return Fail(Errorf("failed find domain by ID: {}, with erorr: {}", domainID, domain.error()));
  }
  auto allowed = domainPerms_->IsUserHasAnyPermInDomain(ctx, *domain, user);
  if (!allowed) {
    return Fail(Errorf("failed to check user role for domain with ID: {}, with erorr: {}", domainID, allowed.error()));
  }
  if (!*allowed) return Fail(apperror::ErrUserHasNotRequiredPermissionInDomain());
  if (Error err = domains_->OpenPrivateKey(*domain)) {
    return Fail(Errorf("failed generate cloud domain token with erorr: {}", err));
  }
  auto [made, err] = auth_->GenerateDomainTokensByUserForDomain(user, {*domain}, kZNTokenLifetime);
  if (err) return Fail(Errorf("failed generate cloud domain token with erorr: {}", err));
  // A domain whose key could not be read or signed with is left out of the answer.
  if (made.empty()) return Fail(Errorf("failed generate cloud domain token for domain {}", domainID));
  return made.front().Token;
}

std::chrono::nanoseconds AppService::GetAccessTokenTTL() const { return auth_->GetAccessTokenTTL(); }

Result<model::ZarnexRerozClaims> AppService::ParseOAuthAccessToken(std::string_view token) const {
  return auth_->ParseAccessToken(token);
}

Result<std::pair<model::User, model::OAuthTokens>> AppService::IssueTokensForOAuthCode(model::DBContext& ctx,
                                                                                      int64_t userID,
                                                                                      const std::string& clientID,
                                                                                      const std::string& ip) {
  auto user = user_->GetUserByID(ctx, userID);
  if (!user) {
    // Deleted since the sign-in: the grant went with the user.
    if (store::IsPGNoRowsErr(user.error())) return Fail(NotAuthenticated(Errorf("failed to get user: {}", user.error())));
    return Fail(Errorf("failed to get user: {}", user.error()));
  }
  // Blocked since the sign-in: no tokens, as no renewal or request would take them.
  if (user->IsBlocked) return Fail(apperror::ErrUserBlocked());
  auto tokens = auth_->GenerateTokens(ctx, *user, clientID, "web", ip);
  if (!tokens) return Fail(Errorf("failed to generate tokens: {}", tokens.error()));
  return std::make_pair(std::move(*user), std::move(*tokens));
}

Result<model::ZarnexRerozClaims> AppService::ParseOAuthRefreshToken(std::string_view token) const {
  if (token.size() > kMaxTokenBytes) return Fail(NotAuthenticated(NewError("token is too long")));
  auto claims = auth_->ParseRefreshToken(token);
  if (!claims) return Fail(NotAuthenticated(claims.error()));
  return claims;
}

Error AppService::RevokeOAuthGrant(model::DBContext& ctx, const std::string& clientID, int64_t userID) {
  if (auto err = auth_->FinishSession(ctx, clientID, userID)) return err;
  publishEndedSessionsAccess(ctx, {userID});
  return {};
}

Result<model::OAuthTokens> AppService::RenewTokensByRefreshToken(model::DBContext& ctx, const std::string& refreshToken,
                                                                 const model::User& user, const std::string& ip) {
  return auth_->RenewTokensByRefreshToken(ctx, refreshToken, user, ip);
}

}  // namespace zc::appservices::user
