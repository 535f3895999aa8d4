/*
 * Answers the heartbeat, metrics, share token, permission, federation and password migration
 * calls, and sets up the authentication in front of the routes. AddRoutes checks the dependencies,
 * builds the admission object and creates the Handler, then calls Mount, which registers that same
 * object for both the operations and the authentication steps. An operation writes its own answer,
 * through the converted context or the raw writer, and returns shared::Written(). Where an
 * optional service is null, NotImplemented answers instead.
 */
#include "cloud/handler/s2s/s2s.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "cloud/appservices/domains/service.h"
#include "cloud/errors/apperror.h"
#include "cloud/handler/s2s/handler.h"
#include "cloud/handler/shared/convert.h"
#include "cloud/model/zccontext/zccontext.h"
#include "cloud/service/auth/service.h"
#include "cloud/service/s2s/s2s.h"
#include "cloud/services/auth/service.h"
#include "cloud/util/metrics/backend_metrics.h"
#include "common/config/envtable.h"
#include "common/http/admission.h"
#include "common/json/codec.h"
#include "common/json/record.h"
#include "common/strconv/strconv.h"

namespace zc::s2s {
namespace records {

struct ShareTokenAnswer {
  std::string ShareToken;
};

}  // namespace records
}  // namespace zc::s2s

// The specialisations stand outside zc::s2s, which is closed and reopened around them, and come
// before the first Marshal call that needs them.
template <>
struct zc::json::Describe<zc::s2s::records::ShareTokenAnswer> {
  using T = zc::s2s::records::ShareTokenAnswer;
  static constexpr auto fields = zc::Fields(Field("shareToken", &T::ShareToken));
};
template <>
struct zc::json::Describe<zc::appservices::domains::DomainWithPermission> {
  using T = zc::appservices::domains::DomainWithPermission;
  // These strings are the JSON keys callers see, so renaming a C++ member leaves the answer
  // unchanged while editing a string changes the interface.
  static constexpr auto fields = zc::Fields(Field("domainId", &T::DomainID), Field("permissions", &T::Permissions));
};

namespace zc::s2s {

using namespace records;

// Gives nullopt for text that Atoi refuses and leaves its meaning to the caller. Zero is not
// filtered: "0" yields 0, and a caller for whom 0 is no id has to test for it.
std::optional<int64_t> ParseID(std::string_view text) {
  // Decimal only: a program literal's forms ("0x2", "0b10", "1_0", "010" read as octal) name
  // another number than the one a caller wrote, or one he did not mean to.
  auto v = strconv::Atoi(text);
  if (!v) return std::nullopt;
  return *v;
}

void Handler::Mount(const http::RouteGroup& group) {
  zc::openapi::RegisterOptions opts;
  opts.blocking = true;
  // The logger is captured by value, so the callback holds its own copy and does not reach into
  // the handler.
  opts.error_handler = [log = d_.Logger](http::ResponseWriter& w, http::Request& r, const Error& err, int status) {
    shared::WriteBindingError(w, r, err, status, log);
  };
  // A text the store cannot hold is the caller's mistake, answered before any work is done.
  opts.wrap_route = [log = d_.Logger](http::Handler next) { return shared::RefuseBadText(std::move(next), log); };
  api::RegisterHandlers(
      [&](std::string_view method, std::string_view path, http::RouteHandler h) {
        // A report goes to the upload service as it arrives.
        if (path == "/uploader/uploadReport") {
          // The path must equal the registered one exactly; after a rename there the upload route
          // would silently keep the default settings. They are set before h is moved into the
          // group.
          h.threaded = true;
          h.streamed_body = true;
          h.max_body_bytes = 0;
        }
        group.Handle(method, path, std::move(h));
      },
      *this, *this, opts);
}

// ---- schemes ----

void Handler::ServiceAdmissionAuthMiddleWare(http::ResponseWriter& w, http::Request& r, const http::Handler& next) {
  // An admitted request goes straight on; the context is converted only to log and answer a
  // refusal, and next is then never called.
  if (admission_->Admit(r)) return next(w, r);
  auto& c = shared::ConvertContext(w, r, d_.Logger);
  c.Log().WithField("remote", r.remote_addr).Warn("internal route refused: the caller is not a service of the system");
  c.ResponseJSONError(apperror::ErrNotAuthenticated(), true);
}

// Any other value of the header, or none at all, selects the access token lookup, so a share token
// sent without the header is looked up as an access token.
Result<model::User> Handler::resolveUserByToken(model::ZCContext& c, const std::string& token) {
  auto ctx = c.ToAppContext();
  // The tunnel server keeps what it is told here: the session is read as it stands now.
  return c.Request().header.Get("X-Token-Type") == "shareToken" ? d_.Auth->GetUserByShareToken(*ctx, token)
                                                                : d_.Auth->GetUserByAccessTokenForKeeping(*ctx, token);
}

void Handler::respondToAuthResult(model::ZCContext& c, const Error& err) {
  // A matching error is replaced by a fresh ErrNotAuthenticated, so details attached to the
  // original do not reach the caller. Other errors are passed on as they are.
  if (zc::Is(err, apperror::ErrNotAuthenticated())) {
    c.ResponseJSONError(apperror::ErrNotAuthenticated(), true);
    return;
  }
  c.ResponseJSONError(err);
}

// An access token, or a share token when X-Token-Type is exactly "shareToken".
void Handler::AccessOrShareTokenAuthMiddleWare(http::ResponseWriter& w, http::Request& r, const http::Handler& next) {
  auto& c = shared::ConvertContext(w, r, d_.Logger);
  auto user = resolveUserByToken(c, c.GetAuthToken());
  if (!user) return respondToAuthResult(c, user.error());
  // The user is stored before next runs, so what follows finds it in the context.
  c.SetUser(std::make_shared<model::User>(std::move(*user)));
  next(w, r);
}

// ---- operations ----

zc::openapi::Response Handler::HeartbeatBackend(zc::openapi::RequestContext& rc, api::HeartbeatBackendRequestObject request) {
  const std::string& host = d_.Cfg.App().HostName;
  const std::string asked = request.Params.Hostname.value_or("");
  // Headers leave with the status line, so the type is set before any branch calls WriteHeader.
  rc.writer.Header().Set("Content-Type", "text/plain; charset=utf-8");
  // An absent hostname and an empty one count the same. With a configured name of "node1", no
  // parameter gives 200 with no body, "node1" gives 200 "OK hostname node1", and "node2" gives
  // 400.
  if (asked.empty()) {
    rc.writer.WriteHeader(http::StatusOK);
  } else if (asked == host) {
    rc.writer.WriteHeader(http::StatusOK);
    (void)rc.writer.Write("OK hostname " + host);
  } else {
    rc.writer.WriteHeader(http::StatusBadRequest);
    (void)rc.writer.Write("host names not match");
  }
  return shared::Written();
}

zc::openapi::Response Handler::Metrics(zc::openapi::RequestContext& rc, api::MetricsRequestObject) {
  if (!d_.Metrics) return NotImplemented(rc, "Metrics");
  d_.Metrics->Handler()(rc.writer, rc.request);
  return shared::Written();
}

zc::openapi::Response Handler::GetSharedToken(zc::openapi::RequestContext& rc, api::GetSharedTokenRequestObject request) {
  auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
  auto id = ParseID(request.UserId);
  if (!id) {
    c.ResponseJSONError(apperror::NewValidationError("error.bad.request", "bad request"));
    return shared::Written();
  }
  c.RenderJSON(http::StatusOK, zc::json::Marshal(ShareTokenAnswer{d_.Tokens->GenerateShareToken(*id)}));
  return shared::Written();
}

zc::openapi::Response Handler::GetUserDomainsPermissions(zc::openapi::RequestContext& rc,
                                                         api::GetUserDomainsPermissionsRequestObject request) {
  auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
  // An absent, empty or unreadable id and a literal "0" all become 0 and share one refusal: "abc"
  // parses to nullopt, then 0, and answers query.param.not.set.
  const int64_t userID = ParseID(request.Params.UserId.value_or("")).value_or(0);
  if (userID == 0) {
    c.ResponseJSONError(apperror::NewValidationError("query.param.not.set", "query param [userId] must be set"));
    return shared::Written();
  }
  auto ctx = c.ToAppContext();
  auto perms = d_.Domains->GetUserDomainPermissions(*ctx, userID);
  if (!perms) {
    c.ResponseJSONError(perms.error());
    return shared::Written();
  }
  // A user without permissions gets the literal null, not an empty array; callers have to accept
  // both null and a list.
  c.RenderJSON(http::StatusOK, perms->empty() ? std::string("null") : zc::json::Marshal(*perms));
  return shared::Written();
}

// The bare list that Prometheus's HTTP service discovery reads; a failure answers 500 with the
// error's text as a JSON string, an installation of a type without federation 501 with the same.
zc::openapi::Response Handler::GetFederatePrometheus(zc::openapi::RequestContext& rc,
                                                     api::GetFederatePrometheusRequestObject) {
  // This 501 comes from NotImplemented, before a context exists; the one below comes from the
  // service's own error and carries its text.
  if (!d_.S2S) return NotImplemented(rc, "GetFederatePrometheus");
  auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
  auto ctx = c.ToAppContext();
  auto targets = d_.S2S->GetFederatePrometheusTargets(*ctx);
  if (!targets) {
    c.Log().WithError(targets.error()).Error("failed get prometheus federation targets");
    const int status = Is(targets.error(), service::s2s::ErrNoFederationHere()) ? 501 : http::StatusInternalServerError;
    // Marshalling the message quotes and escapes it, so the body stays valid JSON whatever the
    // text contains.
    c.RenderJSON(status, zc::json::Marshal(targets.error().Message()));
    return shared::Written();
  }
  c.RenderJSON(http::StatusOK, zc::json::Marshal(*targets));
  return shared::Written();
}

// Runs in a transaction of its own; success answers null.
zc::openapi::Response Handler::UserPasswordsMigrate(zc::openapi::RequestContext& rc,
                                                    api::UserPasswordsMigrateRequestObject) {
  if (!d_.S2S) return NotImplemented(rc, "UserPasswordsMigrate");
  auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
  auto ctx = c.ToAppContext();
  return answerNullOr(c, d_.S2S->MigrateUserPasswords(*ctx));
}

// Shared by operations that return no data. Nothing may be written before the call, because it
// produces the whole answer in either case.
zc::openapi::Response Handler::answerNullOr(model::ZCContext& c, const Error& err) {
  if (err) {
    c.ResponseJSONError(err);
  } else {
    c.RenderJSON(http::StatusOK, "null");
  }
  return shared::Written();
}

zc::openapi::Response Handler::NotImplemented(zc::openapi::RequestContext& rc, std::string_view operation) {
  return shared::NotImplementedAnswer(rc.request, operation, d_.Logger);
}

// Only three services are mandatory here; the optional ones are tested for null by the operations
// that use them. Every check comes before Mount, so a failure leaves no route registered.
Result<std::shared_ptr<Handler>> AddRoutes(const http::RouteGroup& zc_v1, Deps deps) {
  auto missing = [](const char* what) { return Fail(Errorf("service-to-service api: {} is required", what)); };
  if (!deps.Auth) return missing("the token service");
  if (!deps.Tokens) return missing("the token issuer");
  if (!deps.Domains) return missing("the domain application service");
  // A reference into deps, so it must not be used once deps is moved into the Handler below; the
  // admission object is built first for that reason.
  const auto& app = deps.Cfg.App();
  // A token that is set must be one nobody guesses; an empty one admits nobody by token.
  if (!app.InternalAPIToken.empty()) {
    if (Error err = zc::config::CheckDoorSecret("ZARNEXCLOUD_INTERNAL_API_TOKEN", app.InternalAPIToken)) return Fail(err);
  }
  auto admission = http::ServiceAdmission::New(app.InternalAPIToken, app.InternalAPIAllowedCIDRs);
  if (!admission) return Fail(Errorf("ZARNEXCLOUD_INTERNAL_API_ALLOWED_CIDRS: {}", admission.error()));
  auto h = std::make_shared<Handler>(std::move(deps), std::move(*admission));
  // The routes are registered with the object itself, so the caller has to hold the returned
  // pointer for as long as they can be called.
  h->Mount(zc_v1);
  return h;
}

}  // namespace zc::s2s
