// The trusted-token operations: the partner's secret checked first, then the customer's user and
// domain in one transaction, the tokens in a second, and a security log line on every way out.
#include <fmt/format.h>

#include "cloud/handler/trusted/api.h"
#include "cloud/handler/trusted/trusted.h"
#include "cloud/errors/apperror.h"
#include "cloud/model/appcontext/appcontext.h"
#include "cloud/services/auth/assembly.h"
#include "cloud/store/postgres/store.h"
#include "cloud/util/errorsutil/httperror/httperror.h"
#include "cloud/util/params/params.h"
#include "cloud/util/text.h"
#include "common/config/envtable.h"
#include "common/openapi/spec.h"
#include "common/pg/errors.h"
#include "common/strings.h"
#include "common/xid.h"

namespace zc::trusted {

namespace {

// The response is written after the handler has returned, so the lambda shares ownership of the
// error instead of referring to a local one.
zc::openapi::Response ErrorAnswer(std::shared_ptr<httperror::HTTPError> err) {
  return std::make_unique<zc::openapi::FuncResponse>([err = std::move(err)](http::ResponseWriter& w) {
    return err->WriteResponse(w);
  });
}

// Runs of the provisioning transaction when a concurrent one made the customer's user first.
constexpr int kProvisionAttempts = 3;

// The id as the security log shows it: no longer than an id may be.
std::string_view LoggedID(std::string_view id) { return id.substr(0, std::min(id.size(), kMaxCustomerIDBytes)); }

}  // namespace

// Implements the operations and the middleware interface together, so Mount passes *this twice.
// The routes then refer to this object, which must stay alive as long as they do.
class Handler final : public api::StrictServerInterface, public api::AuthMiddleWares {
 public:
  explicit Handler(Deps deps) : deps_(std::move(deps)) {}

  void Mount(const http::RouteGroup& api_v1) {
    zc::openapi::RegisterOptions opts;
    opts.blocking = true;
    api::RegisterHandlersWithOptions(api_v1, *this, *this, opts);
  }

  // The configuration switch decides whether the document is shown at all. If it cannot be loaded
  // or encoded, the cause goes to the log and the caller sees only the general 500.
  zc::openapi::Response GetApi(zc::openapi::RequestContext& rc, api::GetApiRequestObject) override {
    if (!deps_.Cfg.App().ShowSwaggerAPI) return std::make_unique<api::GetApi404Response>();
    auto fail = [&](const Error& err) {
      appcontext::NewAppContext(rc.request.ctx, deps_.Logger)->Log().WithError(err).Error("request handle error");
      return ErrorAnswer(std::make_shared<httperror::HTTPError>(500, "internal.server.error", "internal.server.error"));
    };
    const auto& spec = api::SpecJSON();
    if (!spec) return fail(Errorf("failed get trusted tokens swagger: {}", spec.error()));
    auto json = zc::openapi::CompactJSON(*spec);
    if (!json) return fail(Errorf("failed encode swagger: {}", json.error()));
    api::Api body;
    body.Api = std::move(*json);
    return std::make_unique<api::GetApi200JSONResponse>(std::move(body));
  }

  // Checks the partner's secret, lets issue find the user and make the tokens, and turns the
  // outcome into an answer. The secret comes first, so a caller without it causes no work in the
  // store.
  zc::openapi::Response Token(zc::openapi::RequestContext& rc, api::TokenRequestObject request) override {
    auto ctx = appcontext::NewAppContext(rc.request.ctx, deps_.Logger);
    const std::string tz(rc.request.header.Get("Time-Zone"));
    const std::string ip = util::GetClientIP(rc.request);
    const std::string customerID = request.Params.CustomerId.value_or("");
    // Stays empty until issue has committed the user. securityLog captures it by reference and
    // reads it when called, so a refused secret is logged without a user, a blocked account with
    // its id and e-mail.
    model::User resolved;
    auto securityLog = [&] {
      return log::LoggerWithSecurityParams(ctx->Log(), resolved.ID, resolved.Email, ip, tz, 0, "")
          .WithField("customerID", std::string(LoggedID(customerID)));
    };

    if (!Admitted(rc.request.header.Get("Authorization"), deps_.Cfg.App().TrustedTokenSecret)) {
      securityLog().Warn("failed user log in");
      return ErrorAnswer(std::make_shared<httperror::HTTPError>(401, "not authenticated", "error.not.authenticated"));
    }

    auto tokens = issue(*ctx, customerID, ip, resolved);
    if (!tokens) {
      const Error err = Errorf("failed generate trusted tokens: {}", tokens.error());
      auto answer = httperror::AppErrToHttpErr(err);
      // A refusal of the caller's request is a warning; a failure of the service an error.
      if (answer->Status() >= 500) {
        ctx->Log().WithError(err).Error("request handle error");
      } else {
        ctx->Log().WithError(err).Warn("request handle error");
      }
      securityLog().Warn("failed user log in");
      return ErrorAnswer(std::move(answer));
    }
    securityLog().Info("successful user log in");
    return std::make_unique<api::Token200JSONResponse>(
        api::AuthTokensResponse{.AccessToken = std::move(tokens->AccessToken), .RefreshToken = std::move(tokens->RefreshToken)});
  }

 private:
  // Provisions the user and domain in one transaction and makes the tokens in a second, so the
  // user and role remain even if the tokens fail. resolved is an output for the caller's security
  // log and may be set although the result is a failure.
  Result<model::OAuthTokens> issue(model::DBContext& ctx, const std::string& customerID, const std::string& ip,
                                   model::User& resolved) {
    if (customerID.empty()) {
      return Fail(apperror::NewNotFoundError("customer_id not found", "customer_id not found"));
    }
    if (auto bad = CheckCustomerID(customerID)) return Fail(apperror::NewValidationError("error.bad.request", "bad request", bad));
    const model::AuthUserInfo info = deps_.Auth->GetUserInfoByCustomerID(customerID);

    handler::shared::RoderObjects made;
    // A customer's first calls at once each find no user and make one: the commit that comes
    // second meets the unique e-mail, and its next run finds the user the first one made.
    Error err;
    // After a third unique violation the loop ends with err still set, and that error is returned.
    // Each run needs a new transaction, because PostgreSQL refuses further statements in one that
    // has failed.
    for (int attempt = 0; attempt < kProvisionAttempts; ++attempt) {
      err = deps_.Store->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
        auto got = handler::shared::RoderCreateObjects(tx, deps_.Roder, info);
        if (!got) return got.error();
        // Each run replaces made as a whole. It counts only once DoInTx has returned no error,
        // since a failed commit leaves it filled too.
        made = std::move(*got);
        return Error();
      });
      if (!err || !pg::IsUniqueViolation(err)) break;
      ctx.Log().WithError(err).Debug("trusted tokens: the customer's user was made meanwhile; looking again");
    }
    if (err) return Fail(err);
    resolved = made.User;
    // Waits for the commit, so nothing is announced that a rollback takes back. A run that lost
    // the race finds the user on its next try and does not announce it again.
    if (made.UserMade && deps_.AfterUserMade) deps_.AfterUserMade(ctx, made.User);
    // A blocked account gets no session, whoever asks for it.
    if (made.User.IsBlocked) return Fail(apperror::NewForbiddenError("error.user.blocked", "user is blocked"));

    model::OAuthTokens tokens;
    // The random part makes the client id differ between calls: customer "acme" gets
    // "trusted-acme-" and a new suffix each time.
    const std::string clientID = "trusted-" + customerID + "-" + RandomID();
    if (auto err = deps_.Store->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
          auto pair = deps_.Auth->GenerateTokens(tx, made.User, clientID, "web", ip);
          if (!pair) return pair.error();
          tokens = std::move(*pair);
          return Error();
        })) {
      return Fail(err);
    }
    return tokens;
  }

  Deps deps_;
};

// Tests the configuration and the dependencies before a route is mounted, so a wrong setup is
// refused at start and not at a customer's first login. The checks read deps, which is moved from
// only afterwards.
Result<std::shared_ptr<Handler>> InitTrustedHandlers(const http::RouteGroup& api_v1, Deps deps) {
  if (auto err = zc::config::CheckDoorSecret("ZARNEXCLOUD_TRUSTED_TOKEN_SECRET", deps.Cfg.App().TrustedTokenSecret)) {
    return Fail(err);
  }
  if (TrimSpace(deps.Cfg.Auth().DarvellSamlMailDomain).empty()) {
    return Fail(NewError("ZARNEXCLOUD_AUTH_DARVELL_SAML_MAIL_DOMAIN is empty: the customers' users need a mail domain"));
  }
  if (!deps.Store) return Fail(NewError("store is required"));
  if (!deps.Auth) return Fail(NewError("auth service is required"));
  if (!deps.Roder.GetOrCreateUser || !deps.Roder.Store || !deps.Roder.Roles) {
    return Fail(NewError("user, store and role services are required"));
  }
  auto h = std::make_shared<Handler>(std::move(deps));
  h->Mount(api_v1);
  return h;
}

}  // namespace zc::trusted
