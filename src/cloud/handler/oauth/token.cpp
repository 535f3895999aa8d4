// The token endpoint: an authorization code redeemed once against its client, redirect URI and
// PKCE verifier, and refresh tokens renewed behind the blocker of failed renewals. A confidential
// client authenticates with HTTP Basic on both grants.
#include <fmt/format.h>

#include "cloud/appservices/infrastructure/audit/audit.h"
#include "cloud/appservices/user/service.h"
#include "cloud/handler/oauth/server.h"
#include "cloud/errors/apperror.h"
#include "cloud/model/audit.h"
#include "cloud/model/auth/oauth.h"
#include "cloud/errors/entity.h"
#include "common/http/clientip.h"
#include "common/http/mask.h"
#include "common/json/codec.h"
#include "common/slowhash/slowhash.h"

namespace zc::oauth {

namespace {

// Answers 401 with a Basic challenge, which HTTP asks of a 401. The header has to be set before
// WriteOAuthError writes the answer. Both a clash of client names in token() and a failed proof in
// refuseClient end here, so a client sees the same answer for either.
void WriteInvalidClient(http::ResponseWriter& w) {
  w.Header().Set("WWW-Authenticate", "Basic realm=\"oauth\"");
  WriteOAuthError(w, http::StatusUnauthorized, "invalid_client");
}

}  // namespace

// Settles which client the request speaks for, then hands the parsed request to one grant handler
// by move, so req must not be read after the dispatch. Each path writes exactly one answer.
void Server::token(http::ResponseWriter& w, http::Request& r) {
  auto dbctx = newContext(r);
  const log::Logger& log = dbctx->Log();
  log.WithFields({{"remote_addr", r.remote_addr},
                  {"content_type", http::CutForLog(r.header.Get("Content-Type"))},
                  {"user_agent", http::CutForLog(r.header.Get("User-Agent"))},
                  {"has_authorization_header", r.header.Has("Authorization")}})
      .Debug("oauth token: request received");
  auto req = ReadTokenRequest(r.header.Get("Content-Type"), r.body);
  if (!req) {
    log.WithError(req.error()).Debug("oauth token: failed to parse token request body");
    return WriteOAuthError(w, http::StatusBadRequest, "invalid_request", req.error().Message());
  }
  log.WithFields({{"grant_type", req->GrantType}, {"client_id", req->ClientID}})
      .Debug("oauth token: dispatching to grant handler");
  // The client named by HTTP Basic stands for one that the body leaves out (RFC 6749 section
  // 2.3.1); two different names are no client at all.
  if (auto basic = ParseBasicAuth(r.header.Get("Authorization"))) {
    // Only names are compared here; the secret is checked later, in clientProven. A body without
    // client_id and a Basic header naming "app1" goes on as "app1"; a body naming "app1" with a
    // header naming "app2" is answered 401.
    if (req->ClientID.empty()) {
      req->ClientID = basic->ClientID;
    } else if (req->ClientID != basic->ClientID) {
      log.Debug("oauth token: rejected — client_id differs from the authenticated client");
      return WriteInvalidClient(w);
    }
  }
  // The grant type is matched exactly and with regard to case: "Refresh_Token" matches neither
  // line and is answered unsupported_grant_type.
  if (req->GrantType == "refresh_token") return tokenRefresh(w, *dbctx, r, std::move(*req));
  if (req->GrantType == "authorization_code") return tokenAuthorizationCode(w, *dbctx, r, std::move(*req));
  log.WithField("grant_type", req->GrantType).Debug("oauth token: rejected — unsupported grant_type");
  WriteOAuthError(w, http::StatusBadRequest, "unsupported_grant_type");
}

// On false the answer has already been written, so the caller must return at once and write
// nothing more.
bool Server::authenticateClient(http::ResponseWriter& w, model::DBContext& ctx, const http::Request& r,
                                const std::string& clientID) {
  // An id refused by this test goes on without a lookup and without a secret. What binds such a
  // client are the checks of the code itself: client id, redirect URI and PKCE verifier.
  if (!model::auth::RegistrableOAuthClientID(clientID)) return true;
  auto client = deps_.Clients->GetOAuthClientByClientID(ctx, clientID);
  if (!client) {
    // Only a definite "no such record" counts as an unregistered client. Any other failure must
    // stop the request with 500: if an outage of the store were read as a missing record, a client
    // that has a secret would pass without proving it.
    if (NoSuchEntry(client.error())) return true;
    ctx.Log().WithError(client.error()).Error("oauth token: failed to fetch client");
    WriteOAuthError(w, http::StatusInternalServerError, "server_error");
    return false;
  }
  if (clientProven(r, clientID, *client)) return true;
  refuseClient(w, ctx, r, clientID);
  return false;
}

// The tests run from cheap to costly: the registered method, the shape of the header, the cache,
// and last the bcrypt check. It writes no answer, because tokenRefresh calls it from inside the
// renewal, where the answer is still to be decided.
bool Server::clientProven(const http::Request& r, const std::string& clientID, const model::auth::OAuthClient& client) {
  if (client.TokenEndpointAuthMethod == "none") return true;
  auto basic = ParseBasicAuth(r.header.Get("Authorization"));
  const std::string& stored = client.ClientSecretHash;
  // The Basic name must be this client's own, so the valid credentials of another client prove
  // nothing here. "$2" is how bcrypt hashes begin; a client whose stored hash is empty or of
  // another form is refused.
  if (!basic || basic->ClientID != clientID || !stored.starts_with("$2")) return false;
  // The stored hash is part of the key, so a changed secret makes a new key and a proof made with
  // the old secret no longer matches. The separator keeps the id and the hash from running
  // together.
  const std::string key = clientID + '\x1f' + stored;
  const std::string presented = StoreKey(basic->Secret);
  // The cache can only say yes. A missing entry or a different secret falls through to bcrypt,
  // which decides.
  if (auto known = checks_->proven.GetLive(key); known && EqualSecrets(known->Value(), presented)) return true;
  if (!slowhash::CheckPassword(stored, basic->Secret).ok) return false;
  // Reached only after bcrypt accepted the secret, so a wrong one is not remembered. What is kept
  // is the digest of the secret, not its text.
  checks_->proven.Set(key, presented, std::chrono::minutes(10));
  return true;
}

// The log line tells whether a readable Basic header came at all, which separates a client that
// sent no credentials from one that sent wrong ones. The credentials themselves are not logged.
void Server::refuseClient(http::ResponseWriter& w, model::DBContext& ctx, const http::Request& r,
                          const std::string& clientID) {
  ctx.Log()
      .WithFields({{"client_id", clientID}, {"has_credentials", ParseBasicAuth(r.header.Get("Authorization")).has_value()}})
      .Debug("oauth token: rejected — client authentication failed");
  WriteInvalidClient(w);
}

// Called when a code is not in the store. A code that was made up, or that expired unused, has no
// spent record either, and nothing happens. The outcome of the revocation goes to the log only;
// the caller answers invalid_grant in either case.
void Server::revokeSpentCode(model::DBContext& ctx, const std::string& code) {
  auto spent = spentCodes_->Get(ctx.GetContext(), StoreKey(code));
  if (!spent) return;
  // A code presented again after it gave tokens: whoever holds it, the grant it gave ends.
  Error err = deps_.App->RevokeOAuthGrant(ctx, spent->ClientID, spent->UserID);
  ctx.Log().WithFields({{"client_id", spent->ClientID}, {"user_id", spent->UserID}}).WithError(err)
      .Warn("oauth token: a redeemed authorization code was presented again; its grant is revoked");
}

// The common end of both grants. The caller passes the log text and a logger that already carries
// its own fields.
void Server::writeTokens(http::ResponseWriter& w, model::DBContext& ctx, const model::OAuthTokens& tokens,
                         std::string_view logText, const log::Logger& line) {
  api::TokenResponse body;
  body.AccessToken = tokens.AccessToken;
  body.TokenType = "Bearer";
  // expires_in is in whole seconds and a fraction is cut off: a lifetime of 15 minutes gives 900,
  // one of 1.5 seconds gives 1.
  body.ExpiresIn = std::chrono::duration_cast<std::chrono::seconds>(deps_.App->GetAccessTokenTTL()).count();
  body.RefreshToken = tokens.RefreshToken;
  // The token is taken apart only when the debug line will be written. The line holds its length
  // and some of its claims, not the token.
  if (line.Enabled(log::Level::Debug)) {
    const JWTInfo info = jwtInfo(tokens.AccessToken);
    line.WithFields({{"expires_in", body.ExpiresIn},
                     {"access_token_len", int64_t(tokens.AccessToken.size())},
                     {"jwt_parts", int64_t(info.parts)},
                     {"jwt_alg", info.alg},
                     {"jwt_typ", info.typ},
                     {"jwt_sub", info.sub},
                     {"jwt_exp", info.exp},
                     {"jwt_iat", info.iat},
                     {"has_refresh_token", !tokens.RefreshToken.empty()}})
        .Debug(std::string(logText));
  }
  // The answer carries tokens, so no cache may keep it. The headers must be in place before
  // WriteJSON sends the answer.
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Pragma", "no-cache");
  (void)zc::openapi::WriteJSON(w, http::StatusOK, json::Marshal(body));
}

// The order of the steps matters: whatever can be refused without the code is refused first,
// because reading the code uses it up.
void Server::tokenAuthorizationCode(http::ResponseWriter& w, model::DBContext& ctx, const http::Request& r,
                                    TokenRequest req) {
  const log::Logger& log = ctx.Log();
  const std::string ip = http::ClientIP(r);
  log.WithFields({{"client_id", req.ClientID},
                  {"redirect_uri", req.RedirectURI},
                  {"has_code", !req.Code.empty()},
                  {"has_code_verifier", !req.CodeVerifier.empty()}})
      .Debug("oauth token: authorization_code grant — validating parameters");
  // token() has already filled in the client id from the Basic header, so a body without client_id
  // passes here when the header named one.
  if (req.Code.empty() || req.RedirectURI.empty() || req.ClientID.empty() || req.CodeVerifier.empty()) {
    log.WithFields({{"code_empty", req.Code.empty()},
                    {"redirect_uri_empty", req.RedirectURI.empty()},
                    {"client_id_empty", req.ClientID.empty()},
                    {"code_verifier_empty", req.CodeVerifier.empty()}})
        .Debug("oauth token: rejected — missing required parameters");
    return WriteOAuthError(w, http::StatusBadRequest, "invalid_request", "missing required parameters");
  }
  // This must come before the code is taken: a request that fails to prove the client then leaves
  // the code unused for the client that can.
  if (!authenticateClient(w, ctx, r, req.ClientID)) return;

  log.WithField("client_id", req.ClientID).Debug("oauth token: retrieving authorization code from Redis");
  // The code is removed as it is read, so the checks below work on a code that is already gone.
  // One wrong verifier or redirect URI ends it, and the client must start a new authorization. No
  // spent record is written in that case, since no tokens were given.
  auto code = authCodes_->Take(ctx.GetContext(), StoreKey(req.Code));
  if (!code) {
    // A store that failed says nothing about the code, so it is answered 500 and no grant is
    // revoked. Only a missing code leads on to revokeSpentCode.
    if (!Is(code.error(), model::ErrEntityNotFound())) {
      log.WithError(code.error()).Error("oauth token: failed to retrieve auth code");
      return WriteOAuthError(w, http::StatusInternalServerError, "server_error");
    }
    log.WithField("client_id", req.ClientID).Debug("oauth token: rejected — authorization code not found or expired");
    revokeSpentCode(ctx, req.Code);
    return WriteOAuthError(w, http::StatusBadRequest, "invalid_grant", "code not found or expired");
  }
  log.WithFields({{"client_id", req.ClientID},
                  {"code_client_id", code->ClientID},
                  {"user_id", code->UserID},
                  {"scope", code->Scope}})
      .Debug("oauth token: authorization code retrieved and deleted (single-use)");
  if (req.ClientID != code->ClientID) {
    log.WithFields({{"req_client_id", req.ClientID}, {"code_client_id", code->ClientID}})
        .Debug("oauth token: rejected — client_id mismatch");
    return WriteOAuthError(w, http::StatusBadRequest, "invalid_grant", "client_id mismatch");
  }
  if (req.RedirectURI != code->RedirectURI) {
    log.WithFields({{"req_redirect_uri", req.RedirectURI}, {"code_redirect_uri", code->RedirectURI}})
        .Debug("oauth token: rejected — redirect_uri mismatch");
    return WriteOAuthError(w, http::StatusBadRequest, "invalid_grant", "redirect_uri mismatch");
  }
  log.WithField("client_id", req.ClientID).Debug("oauth token: verifying PKCE code_verifier");
  // The verifier is hashed and compared with the challenge parked at the authorization step, so
  // whoever holds only the code cannot redeem it. verifyPKCE knows S256 alone, so the record must
  // hold an S256 challenge.
  if (!verifyPKCE(req.CodeVerifier, code->CodeChallenge)) {
    log.WithField("client_id", req.ClientID)
        .Debug("oauth token: rejected — PKCE code_verifier does not match code_challenge");
    return WriteOAuthError(w, http::StatusBadRequest, "invalid_grant", "code_verifier does not match code_challenge");
  }
  log.WithField("user_id", code->UserID).Debug("oauth token: PKCE verified, fetching user");
  auto issued = deps_.App->IssueTokensForOAuthCode(ctx, code->UserID, req.ClientID, ip);

  // Success and failure of the issuing are both audited, before the answer is written; the
  // refusals above are only logged. The user is attached on success alone, as a failed result
  // holds none.
  auto audit = model::NewAuditMessage("audit.oauth.token", issued ? Error() : issued.error());
  if (issued) audit->WithUser(&issued->first);
  audit->WithIP(ip).WithAdditionalParams({{"grant_type", "authorization_code"}, {"client_id", req.ClientID}});
  deps_.App->AuditManager()->LogUserAction(ctx, *audit);
  if (!issued) {
    // A user blocked or deleted since the sign-in: the grant is no longer valid (RFC 6749
    // section 5.2).
    if (As<apperror::UnauthenticatedError>(issued.error())) {
      log.WithError(issued.error()).WithField("user_id", code->UserID)
          .Debug("oauth token: rejected — the code's user is blocked or gone");
      return WriteOAuthError(w, http::StatusBadRequest, "invalid_grant", "the user is blocked or no longer exists");
    }
    log.WithError(issued.error()).WithField("user_id", code->UserID).Error("oauth token: failed to issue tokens");
    return WriteOAuthError(w, http::StatusInternalServerError, "server_error");
  }
  // Remembered so that a second presentation of this code ends what it gave.
  if (auto err = spentCodes_->Save(ctx.GetContext(), StoreKey(req.Code),
                                   OAuthSpentCode{.ClientID = req.ClientID, .UserID = code->UserID},
                                   kSpentCodeLifetime);
      err) {
    // Not fatal: the tokens exist and the code is gone, so an error answer would leave the client
    // with neither. Without the record, a second presentation of this code finds no grant to end.
    log.WithError(err).Warn("oauth token: failed to remember the redeemed authorization code");
  }
  writeTokens(w, ctx, issued->second, "oauth token: authorization_code grant succeeded, returning tokens",
              log.WithFields({{"user_id", code->UserID}, {"client_id", req.ClientID}, {"scope", code->Scope}}));
}

// Unlike the code grant, the client is not authenticated up front, because the token says which
// client it belongs to. That check runs inside the renewal through a callback, whose flags tell
// this method afterwards why the renewal stopped.
void Server::tokenRefresh(http::ResponseWriter& w, model::DBContext& ctx, const http::Request& r, TokenRequest req) {
  const log::Logger& log = ctx.Log();
  const std::string ip = http::ClientIP(r);
  log.WithFields({{"has_refresh_token", !req.RefreshToken.empty()}, {"ip", ip}})
      .Debug("oauth token: refresh_token grant — validating parameters");
  if (req.RefreshToken.empty()) {
    log.Debug("oauth token: rejected — refresh_token is required");
    return WriteOAuthError(w, http::StatusBadRequest, "invalid_request", "refresh_token is required");
  }
  log.Debug("oauth token: looking up user by refresh token");
  // The renewal verifies the token and its session, then reads the token's user and client in one
  // round trip while the renewal blocker is asked about the address; a refresh token serves the
  // client it was issued to, which proves itself there (when it has a secret, and only from an
  // address that is not blocked) before the session rotates.
  bool userFound = false, otherClient = false, clientRefused = false;
  // Copied out of the claims for use after the renewal. The request may have named no client, so a
  // refusal is logged under the token's client id.
  std::string tokenClientID;
  int64_t userID = 0;
  // The callback captures this frame by reference and must not be kept beyond the renewal call
  // below.
  const appservices::user::AppService::RenewalRead readWithClient =
      [&](model::DBContext& c, const model::ZarnexRerozClaims& token,
          const appservices::user::AppService::RenewalBlock& block) -> Result<model::User> {
    // A request that names no client is accepted and judged by the token's own client. A different
    // name is refused before anything is read for it.
    if (!req.ClientID.empty() && req.ClientID != token.ClientID) {
      otherClient = true;
      log.WithFields({{"req_client_id", req.ClientID}, {"token_client_id", token.ClientID}})
          .Debug("oauth token: rejected — refresh token of another client");
      return Fail(NewError("refresh token of another client"));
    }
    tokenClientID = token.ClientID;
    userID = token.UserID;
    // The result of the block() call made during the read is dropped; the second call, after the
    // read, is the one that decides.
    auto both = deps_.Clients->GetUserAndClient(c, token.UserID, token.ClientID, [&] { block(); });
    if (!both) return Fail(both.error());
    // A blocked address tries no client secret.
    if (auto err = block()) return Fail(err);
    // Set only once the user is read and the address is not blocked. It later separates a plain
    // invalid token from a renewal that failed for a known user, which is audited.
    userFound = true;
    // A token whose client has no record goes on without a secret, as in authenticateClient.
    if (both->Client && !clientProven(r, token.ClientID, *both->Client)) {
      clientRefused = true;
      return Fail(NewError("the client did not prove itself"));
    }
    log.WithField("user_id", both->User.ID).Debug("oauth token: user found, renewing tokens");
    return std::move(both->User);
  };
  auto renewed = deps_.App->RenewTokenPairByRefreshToken(ctx, req.RefreshToken, ip, readWithClient);
  // The two flags are tested before the error itself. Otherwise a token of another client, which
  // leaves userFound false, would be reported as an invalid token, and a refused client would miss
  // its Basic challenge.
  if (otherClient) {
    return WriteOAuthError(w, http::StatusBadRequest, "invalid_grant", "refresh token was issued to another client");
  }
  if (clientRefused) return refuseClient(w, ctx, r, tokenClientID);
  // Must stand before the userFound test: a blocked address stops the callback before that flag is
  // set, and would be told that its token is invalid instead of to try again later.
  if (!renewed && As<apperror::LoadError>(renewed.error())) {
    log.WithError(renewed.error()).Debug("oauth token: rejected — too many failed renewals from this address");
    return WriteOAuthError(w, 429, "temporarily_unavailable", "too many failed token renewals; try again later");
  }
  if (!renewed && !userFound) {
    log.WithError(renewed.error()).Debug("oauth token: rejected — refresh token invalid or expired");
    return WriteOAuthError(w, http::StatusUnauthorized, "invalid_grant", "invalid refresh token");
  }

  // Reached only by a renewal that succeeded or that failed after the user was known, so unknown
  // tokens and blocked addresses leave no audit entry.
  auto audit = model::NewAuditMessage("audit.oauth.token", renewed ? Error() : renewed.error());
  if (renewed) audit->WithUser(&renewed->first);
  audit->WithIP(ip).WithAdditionalParam("grant_type", "refresh_token");
  deps_.App->AuditManager()->LogUserAction(ctx, *audit);
  // Both answers are 401 invalid_grant; only an UnauthenticatedError adds a description. The cause
  // of any other failure stays in the log.
  if (!renewed) {
    log.WithError(renewed.error()).WithField("user_id", userID).Error("oauth token: failed to renew tokens");
    if (As<apperror::UnauthenticatedError>(renewed.error())) {
      return WriteOAuthError(w, http::StatusUnauthorized, "invalid_grant", "invalid refresh token");
    }
    return WriteOAuthError(w, http::StatusUnauthorized, "invalid_grant");
  }
  writeTokens(w, ctx, renewed->second, "oauth token: refresh_token grant succeeded, returning new tokens",
              log.WithField("user_id", renewed->first.ID));
}

}  // namespace zc::oauth
