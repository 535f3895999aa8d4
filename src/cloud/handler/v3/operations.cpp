// The description operations (/swagger, /about, /ready, /settings), the service operations
// (/users/sessionsClosingConfirmation, /reroz-scope/domains/:domainId/sync, /diagnostics/summary,
// /audit, /quota) and the Azure SAML login request of API version 3.
#include <fmt/format.h>

#include "cloud/handler/v3/handlers.h"
#include "common/http/cookies.h"
#include "cloud/services/auth/saml_logins.h"
#include "cloud/util/errorsutil/errorsutil.h"
#include "common/openapi/bind.h"
#include "common/openapi/spec.h"
#include "common/queue/backend.h"
#include "common/process/supervisor.h"
#include "common/queue/health.h"
#include "common/version/version.h"

namespace zc::v3 {

// ---- description -------------------------------------------------------------------------------

zc::openapi::Response backendV3Handlers::GetApi(zc::openapi::RequestContext& ctx, bp::GetApiRequestObject) {
  createContext(ctx.Context())->Log().Debug("zc-GetApi");
  // With ShowSwaggerAPI off the operation answers 404 with error.not.found and returns before the
  // spec is asked for.
  if (!cfg_.App().ShowSwaggerAPI) {
    return ErrorResponse(std::make_shared<httperror::HTTPError>(http::StatusNotFound, "not found", "error.not.found"));
  }
  // Getting the spec and compacting it can each fail with an error of its own; both go out through
  // handleError, so a broken spec is never sent in part.
  const auto& spec = bp::SpecJSON();
  if (!spec) return handleError(ctx.Context(), spec.error());
  auto json = zc::openapi::CompactJSON(*spec);
  if (!json) return handleError(ctx.Context(), json.error());
  auto resp = std::make_unique<bp::GetApi200ApplicationjsonResponse>();
  // The length has to be taken before the next line moves the text away: after the move
  // json->size() would no longer be the size of what is sent.
  resp->ContentLength = static_cast<int64_t>(json->size());
  resp->Body.data = std::move(*json);
  return resp;
}

// The full version data goes out only when ShowAboutDetails is on; otherwise the short form is
// given. In both cases the data is turned to JSON text first and put into the one Description
// field.
zc::openapi::Response backendV3Handlers::GetAbout(zc::openapi::RequestContext& ctx, bp::GetAboutRequestObject) {
  createContext(ctx.Context())->Log().Debug("zc-GetAbout");
  bp::About about;
  about.Description = cfg_.App().ShowAboutDetails ? version::ToJSON(version::GetVersionInfo())
                                                  : version::ToJSON(version::GetVersionInfoShort());
  return std::make_unique<bp::GetAbout200JSONResponse>(std::move(about));
}

// Answered from memory: the queue library keeps whether each connection of the process is up, the
// child supervisors whether each child (the uploader) runs.
zc::openapi::Response backendV3Handlers::GetReadiness(zc::openapi::RequestContext&, bp::GetReadinessRequestObject) {
  // Each call gives the names as one text, and an empty text means that nothing of that kind is
  // down. Both are read before anything is decided, so that a single answer can name failures of
  // both kinds.
  const std::string down = zc::queue::DownConnectionNames();
  const std::string children = zc::process::DownChildNames();
  if (down.empty() && children.empty()) return std::make_unique<bp::GetReadiness200Response>();
  bp::HTTPError e;
  e.Code = 503;
  // A queue that is down decides the key even when a child is down too. A caller that gets
  // error.service.unavailable can therefore conclude that only child processes are down.
  e.Key = down.empty() ? "error.service.unavailable" : "error.queue.unavailable";
  if (!down.empty()) e.Description = "queue connection down: " + down;
  // With down "a" and children "b" the text is "queue connection down: a; child process down: b";
  // with children alone there is no leading "; ". The inner parentheses are needed: they make a
  // std::string first, where otherwise two character pointers would be added, which does not
  // compile.
  if (!children.empty()) e.Description += (e.Description.empty() ? "" : "; ") + ("child process down: " + children);
  return std::make_unique<bp::GetReadiness503JSONResponse>(std::move(e));
}

// Answers callers with and without a token. The map keys are filled in only for a token that
// resolves to a user; a missing or unknown token is no error here, it just leaves them out, and
// the rest of the settings is the same for both.
zc::openapi::Response backendV3Handlers::Settings(zc::openapi::RequestContext& ctx, bp::SettingsRequestObject) {
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-Settings");
  const auto& app = cfg_.App();
  bp::Settings s;
  std::string_view auth = ctx.request.header.Get("Authorization");
  // The match is case-sensitive and includes the space, seven characters in all, which substr(7)
  // then cuts off: "Bearer abc" gives "abc". Without the access_tokens service the header is
  // ignored.
  if (auth.starts_with("Bearer ") && services_.access_tokens) {
    // The lookup can fail, or succeed with an empty pointer when there is no such user, so both
    // layers are tested. Either way the request goes on as an anonymous one.
    auto user = services_.access_tokens->GetUserByAccessToken(*dbctx, std::string(auth.substr(7)));
    if (user && *user) {
      // One key of each group: the first that is set.
      if (!app.GoogleMapAPIKEY.empty()) s.GoogleMapAPIKey = app.GoogleMapAPIKEY;
      else if (!app.YandexMapAPIKEY.empty()) s.YandexMapAPIKey = app.YandexMapAPIKEY;
      else if (!app.OpenStreetMapAPIKEY.empty()) s.OpenStreetMapAPIKey = app.OpenStreetMapAPIKEY;
      else if (!app.OpenStreetMapTilesSrc.empty()) s.OpenStreetMapTilesSrc = app.OpenStreetMapTilesSrc;
      // This chain is independent of the one above, so a Mapbox value can go out beside one of the
      // four others. Within a chain the order is the priority: with both the Google and the Yandex
      // key set, only the Google key is sent.
      if (!app.MapboxAPIKEY.empty()) s.MapboxAPIKey = app.MapboxAPIKEY;
      else if (!app.MapboxTilesSrc.empty()) s.MapboxTilesSrc = app.MapboxTilesSrc;
    }
  }
  s.RerozUIAutoLogoutTTLMin = cfg_.Settings().RerozUIAutoLogoutTTLMin;
  s.WebclientAutoLogoutTTLMin = cfg_.Settings().WebclientAutoLogoutTTLMin;
  s.InstallationType = cfg_.Settings().InstallationType;
  // With Enable2FA off the field keeps its default, whatever Mode2FA holds.
  if (cfg_.Auth().Enable2FA) s.OtpDeliveryMethod = cfg_.Auth().Mode2FA;
  s.PlatformCalculatorURL = fmt::format("{}://{}", app.PlatformCalculatorScheme, app.PlatformCalculatorAddr);
  // The client learns only whether storage paths are configured; the paths themselves stay on the
  // server.
  s.NasSelectionForManagedDomain = !app.VideoStoragePaths.empty();
  return std::make_unique<bp::Settings200JSONResponse>(std::move(s));
}

// ---- services ------------------------------------------------------------------------------------

zc::openapi::Response backendV3Handlers::SessionsClosingConfirm(zc::openapi::RequestContext& ctx,
                                                                bp::SessionsClosingConfirmRequestObject request) {
  // The services are optional, so this handler and those below test the pointers they need before
  // anything else and answer through NotImplemented when one is absent.
  if (!services_.sessions) return NotImplemented(ctx, "SessionsClosingConfirm");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-SessionsClosingConfirm");
  // The token from the body is all that this handler passes on: it reads no user from the request
  // context, so the service has to find out from the token whose sessions are meant.
  if (auto err = services_.sessions->ConfirmClosing(*dbctx, request.Body.ConfirmToken); err) {
    return handleError(dbctx->GetContext(), err);
  }
  return std::make_unique<bp::SessionsClosingConfirm200JSONResponse>();
}

zc::openapi::Response backendV3Handlers::RestartSynchronization(zc::openapi::RequestContext& ctx,
                                                                bp::RestartSynchronizationRequestObject request) {
  if (!services_.synchronization) return NotImplemented(ctx, "RestartSynchronization");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-RestartSynchronization");
  auto user = getUserFromRequestCtx(ctx);
  // A 200 says only that this call returned no error. The handler does not wait for the
  // synchronization or look at how it ends.
  if (auto err = services_.synchronization->PublishNeedSecuritySyncWithAuditResetByUser(
          *dbctx, *user, request.DomainId, request.Params.ResetSyncInfo);
      err) {
    return handleError(dbctx->GetContext(), Errorf("failed restart sync for domain: {}", err));
  }
  return std::make_unique<bp::RestartSynchronization200Response>();
}

// Turns the nested map (domain, then node name, then amounts) into nested lists for the answer.
// The lists follow the map's own iteration order and nothing is sorted here, so a reader should go
// by DomainId and Name, not by position.
std::vector<bp::DomainObjectsAmount> convertObjectsAmountMapToResp(const ObjectsAmountMap& amounts) {
  std::vector<bp::DomainObjectsAmount> out;
  out.reserve(amounts.size());
  for (const auto& [domain_id, nodes] : amounts) {
    bp::DomainObjectsAmount d;
    d.DomainId = domain_id;
    for (const auto& [name, amount] : nodes) {
      bp::NodeAmount n;
      n.Name = name;
      n.Amount.Cameras = amount.Cameras;
      n.Amount.Archives = amount.Archives;
      // A node without detector data is still listed with its cameras and archives; its detector
      // part then keeps the defaults of a fresh NodeAmount.
      if (amount.Detectors) {
        n.Amount.Detectors.Total = amount.Detectors->Total;
        for (const auto& t : amount.Detectors->Types) {
          // Empty entries are skipped, but Total was copied as it stands and is not summed up
          // again from the types that remain.
          if (!t) continue;
          n.Amount.Detectors.Types.push_back(bp::DetectorAmountType{.DetectorType = t->DetectorType, .Amount = t->Amount});
        }
      }
      d.Nodes.push_back(std::move(n));
    }
    out.push_back(std::move(d));
  }
  return out;
}

zc::openapi::Response backendV3Handlers::GetDiagnosticsSummary(zc::openapi::RequestContext& ctx,
                                                               bp::GetDiagnosticsSummaryRequestObject) {
  if (!services_.diagnostics) return NotImplemented(ctx, "GetDiagnosticsSummary");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc- GetDiagnosticsSummary");
  auto user = getUserFromRequestCtx(ctx);
  auto amounts = services_.diagnostics->GetDiagnosticsSummary(*dbctx, *user);
  if (!amounts) {
    return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed get diagnostics summary", amounts.error()));
  }
  // The converter takes the map by const reference and copies what it needs, so the answer does
  // not depend on the map once it is built.
  return std::make_unique<bp::GetDiagnosticsSummary200JSONResponse>(convertObjectsAmountMapToResp(*amounts));
}

// Records an action that the client itself reports. The order is validation, domain check,
// building and publishing, and a failure in one step stops those after it. User id, email, time
// zone and address are taken from the signed-in user and the request, not from the body, so a
// caller cannot report under another user's name.
zc::openapi::Response backendV3Handlers::SendAuditMessage(zc::openapi::RequestContext& ctx,
                                                          bp::SendAuditMessageRequestObject request) {
  // The domain named in the message is checked against the caller's access, so the service that
  // checks it is needed as well as the audit service.
  if (!services_.audit || !services_.domain_access) return NotImplemented(ctx, "SendAuditMessage");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-SendAuditMessage");
  RequestMeta meta = getMetaFromRequest(ctx.request);
  auto user = getUserFromRequestCtx(ctx);
  const auto& body = request.Body;
  if (auto err = validate(body); err) return handleError(dbctx->GetContext(), err);
  // The name from the body stands when no id is given (DomainId 0). With an id the stored name
  // replaces it: an id whose domain is stored as "Office" is recorded as "Office" even if the body
  // says "Home".
  std::string domain_name = body.Domain;
  if (body.DomainId != 0) {
    // A user reports actions only for a domain he has access to; its name is the stored one.
    auto domain = services_.domain_access->GetUserDomain(*dbctx, *user, body.DomainId);
    if (!domain) return handleError(dbctx->GetContext(), domain.error());
    if (*domain) domain_name = (*domain)->Name;
  }
  // This is the outcome of the client's own operation, not of this request. An empty text becomes
  // an empty Error, which stands for success in the record.
  Error reported = body.Error.empty() ? Error() : NewError(body.Error);
  auto msg = model::NewAuditMessage(body.Key, reported);
  msg->UserID = user->ID;
  msg->Email = user->Email;
  msg->DomainID = body.DomainId;
  msg->Domain = domain_name;
  // The resolved name goes both into the record's own field and into its additional parameters, so
  // both must be set from domain_name and not from the body.
  msg->WithAdditionalParam("domain name", loose::Value(domain_name));
  msg->TimeZone = meta.TimeZone;
  msg->IPAddress = meta.IP;
  // The record is the whole request: one the queue does not take is refused, never answered 200.
  if (Error err = services_.audit->PublishUserAction(*dbctx, *msg); err) {
    // Size is tested apart from other failures because it lies with the message: sending the same
    // one again would fail again. Other failures become a 503, after which a repeat can succeed.
    if (Is(err, queue::ErrPayloadTooLarge())) {
      return handleError(dbctx->GetContext(),
                         apperror::NewLimitExceededError("error.audit.message.too.large",
                                                         "audit message is larger than the queue takes", err));
    }
    // The answer below carries a fixed text, so this line is what keeps the real cause.
    logErr(dbctx->GetContext(), err);
    return ErrorResponse(std::make_shared<httperror::HTTPError>(
        http::StatusServiceUnavailable, "audit message could not be published", "error.queue.unavailable"));
  }
  return std::make_unique<bp::SendAuditMessage200Response>();
}

// The caller's own quota, when userID names the user his token claims: the listing's first read.
std::shared_ptr<store::AheadRead> backendV3Handlers::quotaRequestAhead(const http::Request& r,
                                                                       int64_t claimedUserID) const {
  // A null result is no error: it means that nothing is read ahead, and QuotaRequest then runs
  // without an OwnQuota.
  if (!services_.uploader) return nullptr;
  std::optional<int64_t> named;
  // An error from binding counts as true and ends the attempt, and an optional left empty is
  // unequal to any number. For a claimed id of 5, userID=5 starts the read, while userID=6 or a
  // value that does not parse gives null.
  if (zc::openapi::oas3::BindQuery(r, "userID", named) || named != claimedUserID) return nullptr;
  return services_.uploader->OwnQuotaAhead(claimedUserID);
}

zc::openapi::Response backendV3Handlers::QuotaRequest(zc::openapi::RequestContext& ctx,
                                                      bp::QuotaRequestRequestObject request) {
  if (!services_.uploader) return NotImplemented(ctx, "QuotaRequest");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-QuotaRequest");
  auto user = getUserFromRequestCtx(ctx);
  QuotaRequestParams params;
  if (request.Params.DomainsId) params.DomainsID = *request.Params.DomainsId;
  params.UserID = request.Params.UserID;
  // The context holds a value under this key only when a read was started for the request. The
  // cast checks its real type, so a read of another kind leaves OwnQuota null instead of being
  // misread.
  if (const auto* ahead = ctx.Context().ValueAs<std::shared_ptr<store::AheadRead>>(kAheadReadKey)) {
    params.OwnQuota = std::dynamic_pointer_cast<const store::UserQuotaAhead>(*ahead);
  }
  auto quotas = services_.uploader->GetQuotaForAllDomainAndUser(*dbctx, *user, params);
  if (!quotas) return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed get quota for all users", quotas.error()));
  std::vector<bp::QuotaResponse> out;
  out.reserve(quotas->size());
  for (const auto& q : *quotas) {
    // The figures are copied unchanged. Designated initializers must follow the order in which the
    // struct declares its fields, so a new field has to go in at its declared place.
    out.push_back(bp::QuotaResponse{.DailySize = q.DailySize,
                                    .DailyStarted = q.DailyStarted,
                                    .DailyUsed = q.DailyUsed,
                                    .EntityId = q.EntityID,
                                    .EntityType = q.EntityType,
                                    .FixedSize = q.FixedSize,
                                    .FixedUsed = q.FixedUsed,
                                    .MonthlySize = q.MonthlySize,
                                    .MonthlyStarted = q.MonthlyStarted,
                                    .MonthlyUsed = q.MonthlyUsed});
  }
  return std::make_unique<bp::QuotaRequest200JSONResponse>(std::move(out));
}

// ---- logins ----------------------------------------------------------------------------------------

zc::openapi::Response backendV3Handlers::AzureSamlLoginRequest(zc::openapi::RequestContext& ctx,
                                                               bp::AzureSamlLoginRequestRequestObject) {
  if (!services_.azure_saml_requests) return NotImplemented(ctx, "AzureSamlLoginRequest");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-AzureSamlLoginRequest");
  auto req = services_.azure_saml_requests->NewAzureSAMLLoginRequest();
  if (!req) return handleError(dbctx->GetContext(), req.error());
  bp::AzureSAMLLoginRequest out;
  // Only the id and the address are moved out for the body. BrowserMark stays in req because the
  // cookie below still needs it, and it is not part of the JSON answer.
  out.RequestId = std::move(req->RequestID);
  out.LoginUrl = std::move(req->LoginURL);
  // The browser that asks keeps the request's mark: Azure's answer is taken, and the identity
  // collected, only with it.
  // A browser that asked for several (two tabs, a reload) keeps the marks of its last few.
  const std::string marks = services::auth::LoginRequestIDs::WithMark(
      http::CookieValue(ctx.request, services::auth::kAzureSAMLBrowserCookie).value_or(""), req->BrowserMark);
  // The login comes back from another site, so the cookie needs SameSite=None, which browsers
  // accept only together with Secure. HttpOnly keeps page scripts from reading the marks. Max-Age
  // is in seconds, so kRequestLifetime has to count seconds.
  std::string cookie = fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly; Secure; SameSite=None",
                                   services::auth::kAzureSAMLBrowserCookie, marks,
                                   services::auth::LoginRequestIDs::kRequestLifetime.count());
  // The JSON answer is wrapped because it has to go out with one more header. The function owns
  // both the answer and the cookie text, since it runs after this handler has returned.
  return std::make_unique<zc::openapi::FuncResponse>(
      [answer = std::make_shared<bp::AzureSamlLoginRequest200JSONResponse>(std::move(out)),
       cookie = std::move(cookie)](http::ResponseWriter& w) {
        // The header is added before WriteResponse, which sends the headers ahead of the body;
        // afterwards it would come too late.
        w.Header().Add("Set-Cookie", cookie);
        return answer->WriteResponse(w);
      });
}

}  // namespace zc::v3
