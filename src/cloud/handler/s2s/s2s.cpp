#include "cloud/handler/s2s/s2s.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "cloud/appservices/domains/service.h"
#include "cloud/handler/s2s/api.h"
#include "cloud/handler/shared/convert.h"
#include "cloud/model/apperror/apperror.h"
#include "cloud/model/zccontext/zccontext.h"
#include "cloud/service/auth/service.h"
#include "cloud/service/domain/service.h"
#include "cloud/service/s2s/s2s.h"
#include "cloud/services/auth/service.h"
#include "cloud/util/metrics/backend_metrics.h"
#include "common/config/envtable.h"
#include "common/http/admission.h"
#include "common/json/codec.h"
#include "common/json/record.h"
#include "common/strconv/strconv.h"
#include "common/xid.h"
#include "cloud/store/postgres/errors.h"
#include "cloud/store/postgres/store.h"

namespace zc::s2s {
namespace records {

struct ShareTokenAnswer {
  std::string ShareToken;
};

// What the tunnel server sends of a new agent connection.
struct ZrpDomainToken {
  std::string SignToken;  // "signToken"
  bool IsJWT = false;     // "isJWT"
  std::string NodeName;   // "nodeName"
};
struct ZRPValidationAnswer {
  std::string Key;         // "key"
  int64_t DeviceType = 0;  // "deviceType": 1 for a camera behind a device tunnel
  std::string AuthError;   // "auth_error"
};

}  // namespace records
}  // namespace zc::s2s

template <>
struct zc::json::Describe<zc::s2s::records::ShareTokenAnswer> {
  using T = zc::s2s::records::ShareTokenAnswer;
  static constexpr auto fields = zc::Fields(Field("shareToken", &T::ShareToken));
};
template <>
struct zc::json::Describe<zc::s2s::records::ZrpDomainToken> {
  using T = zc::s2s::records::ZrpDomainToken;
  static constexpr auto fields =
      zc::Fields(Field("signToken", &T::SignToken), Field("isJWT", &T::IsJWT), Field("nodeName", &T::NodeName));
};
template <>
struct zc::json::Describe<zc::s2s::records::ZRPValidationAnswer> {
  using T = zc::s2s::records::ZRPValidationAnswer;
  static constexpr auto fields =
      zc::Fields(Field("key", &T::Key), Field("deviceType", &T::DeviceType), Field("auth_error", &T::AuthError));
};
template <>
struct zc::json::Describe<zc::appservices::domains::DomainWithPermission> {
  using T = zc::appservices::domains::DomainWithPermission;
  static constexpr auto fields = zc::Fields(Field("domainId", &T::DomainID), Field("permissions", &T::Permissions));
};

namespace zc::s2s {

using namespace records;

namespace {

// A decimal 64-bit integer, the whole text.
std::optional<int64_t> ParseID(std::string_view text) {
  auto v = strconv::ParseInt(text);
  if (!v) return std::nullopt;
  return *v;
}

}  // namespace

class Handler final : public api::StrictServerInterface, public api::AuthMiddleWares {
 public:
  Handler(Deps deps, std::shared_ptr<const http::ServiceAdmission> admission)
      : d_(std::move(deps)), admission_(std::move(admission)) {}

  void Mount(const http::RouteGroup& group) {
    zc::openapi::RegisterOptions opts;
    opts.blocking = true;
    opts.error_handler = [log = d_.Logger](http::ResponseWriter& w, http::Request& r, const Error& err, int status) {
      shared::WriteBindingError(w, r, err, status, log);
    };
    api::RegisterHandlersWithOptions(group, *this, *this, opts);
  }

  // ---- schemes ----

  void ServiceAdmissionAuthMiddleWare(http::ResponseWriter& w, http::Request& r, const http::Handler& next) override {
    if (admission_->Admit(r)) return next(w, r);
    auto& c = shared::ConvertContext(w, r, d_.Logger);
    c.Log().WithField("remote", r.remote_addr).Warn("internal route refused: the caller is not a service of the system");
    c.ResponseJSONError(apperror::ErrNotAuthenticated(), true);
  }

  // An access token, or a share token when X-Token-Type is exactly "shareToken".
  void AccessOrShareTokenAuthMiddleWare(http::ResponseWriter& w, http::Request& r, const http::Handler& next) override {
    auto& c = shared::ConvertContext(w, r, d_.Logger);
    auto ctx = c.ToAppContext();
    const std::string token = c.GetAuthToken();
    auto user = r.header.Get("X-Token-Type") == "shareToken" ? d_.Auth->GetUserByShareToken(*ctx, token)
                                                             : d_.Auth->GetUserByAccessToken(*ctx, token);
    if (!user) {
      if (zc::Is(user.error(), apperror::ErrNotAuthenticated())) {
        c.ResponseJSONError(apperror::ErrNotAuthenticated(), true);
      } else {
        c.ResponseJSONError(user.error());
      }
      return;
    }
    c.SetUser(std::make_shared<model::User>(std::move(*user)));
    next(w, r);
  }

  // ---- operations ----

  zc::openapi::Response HeartbeatBackend(zc::openapi::RequestContext& rc, api::HeartbeatBackendRequestObject request) override {
    const std::string& host = d_.Cfg.App().HostName;
    const std::string asked = request.Params.Hostname.value_or("");
    rc.writer.Header().Set("Content-Type", "text/plain; charset=utf-8");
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

  zc::openapi::Response Metrics(zc::openapi::RequestContext& rc, api::MetricsRequestObject) override {
    if (!d_.Metrics) return NotImplemented(rc, "Metrics");
    d_.Metrics->Handler()(rc.writer, rc.request);
    return shared::Written();
  }

  zc::openapi::Response GetSharedToken(zc::openapi::RequestContext& rc, api::GetSharedTokenRequestObject request) override {
    auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
    auto id = ParseID(request.UserId);
    if (!id) {
      c.ResponseJSONError(apperror::NewValidationError("error.bad.request", "bad request"));
      return shared::Written();
    }
    c.RenderJSON(http::StatusOK, zc::json::Marshal(ShareTokenAnswer{d_.Tokens->GenerateShareToken(*id)}));
    return shared::Written();
  }

  zc::openapi::Response GetUserDomainsPermissions(zc::openapi::RequestContext& rc,
                                                  api::GetUserDomainsPermissionsRequestObject request) override {
    auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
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
    c.RenderJSON(http::StatusOK, perms->empty() ? std::string("null") : zc::json::Marshal(*perms));
    return shared::Written();
  }

  // The bare list that Prometheus's HTTP service discovery reads; a failure answers 500 with the
  // error's text as a JSON string.
  zc::openapi::Response GetFederatePrometheus(zc::openapi::RequestContext& rc,
                                              api::GetFederatePrometheusRequestObject) override {
    if (!d_.S2S) return NotImplemented(rc, "GetFederatePrometheus");
    auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
    auto ctx = c.ToAppContext();
    auto targets = d_.S2S->GetFederatePrometheusTargets(*ctx);
    if (!targets) {
      c.Log().WithError(targets.error()).Error("failed get prometheus federation targets");
      c.RenderJSON(http::StatusInternalServerError, zc::json::Marshal(targets.error().Message()));
      return shared::Written();
    }
    c.RenderJSON(http::StatusOK, zc::json::Marshal(*targets));
    return shared::Written();
  }

  // Runs in a transaction of its own; success answers null.
  zc::openapi::Response UserPasswordsMigrate(zc::openapi::RequestContext& rc,
                                             api::UserPasswordsMigrateRequestObject) override {
    if (!d_.S2S) return NotImplemented(rc, "UserPasswordsMigrate");
    auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
    auto ctx = c.ToAppContext();
    if (Error err = d_.S2S->MigrateUserPasswords(*ctx)) {
      c.ResponseJSONError(err);
      return shared::Written();
    }
    c.RenderJSON(http::StatusOK, "null");
    return shared::Written();
  }

  // A site's agent has connected to a tunnel server, which asks whether it may stay and under which
  // key: the agent's domain token must be of the domain it names.
  zc::openapi::Response ZrpValidateDomainToken(zc::openapi::RequestContext& rc,
                                               api::ZrpValidateDomainTokenRequestObject request) override {
    auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
    if (!d_.OlderDomains) return NotImplemented(rc, "ZrpValidateDomainToken");
    auto domainID = ParseID(rc.request.header.Get("X-ZarnexReroz-DomainId"));
    if (!domainID) {
      c.ResponseJSONError(apperror::NewValidationError("", "unable to parse domain id from header").Err());
      return shared::Written();
    }
    ZrpDomainToken token;
    if (auto err = zc::json::UnmarshalInto(request.Body.Data(), token)) {
      c.ResponseJSONError(apperror::NewValidationError("", "unable to bind zrp domain token", err).Err());
      return shared::Written();
    }
    auto ctx = c.ToAppContext();
    auto domain = d_.OlderDomains->GetDomainAnyByID(*ctx, *domainID);
    if (!domain) {
      c.ResponseJSONError(zc::Is(domain.error(), store::ErrEntryNotFound()) ? NewError("domain not found") : domain.error());
      return shared::Written();
    }
    // A deleted domain's agent is told so and kept out.
    if (domain->HistoryTime) {
      c.ResponseJSONSuccess(ZRPValidationAnswer{.Key = zc::RandomID(), .AuthError = "domain.in.history"});
      return shared::Written();
    }
    int64_t deviceType = 0;
    if (domain->IsTypeTunnelDevice()) {
      auto device = d_.Store->GetTunnelDeviceByDomainID(*ctx, domain->ID);
      if (!device) {
        c.ResponseJSONError(device.error());
        return shared::Written();
      }
      if (device->Type && *device->Type == "camera") deviceType = 1;
    }
    if (!token.IsJWT) {
      c.ResponseJSONError(NewError("bad sign token format"));
      return shared::Written();
    }
    auto checked = d_.OlderDomains->ValidateConnectZrpDomainJWTTokenNotTx(*ctx, *domain, token.SignToken, token.NodeName);
    if (!checked) {
      c.ResponseJSONError(checked.error());
      return shared::Written();
    }
    c.ResponseJSONSuccess(ZRPValidationAnswer{.Key = checked->Key, .DeviceType = deviceType});
    return shared::Written();
  }

  zc::openapi::Response NotImplemented(zc::openapi::RequestContext& rc, std::string_view operation) override {
    return shared::NotImplementedAnswer(rc.request, operation, d_.Logger);
  }

 private:
  Deps d_;
  std::shared_ptr<const http::ServiceAdmission> admission_;
};

Result<std::shared_ptr<Handler>> AddRoutes(const http::RouteGroup& zc_v1, Deps deps) {
  auto missing = [](const char* what) { return Fail(Errorf("service-to-service api: {} is required", what)); };
  if (!deps.Auth) return missing("the token service");
  if (!deps.Tokens) return missing("the token issuer");
  if (!deps.Domains) return missing("the domain application service");
  const auto& app = deps.Cfg.App();
  // A token that is set must be one nobody guesses; an empty one admits nobody by token.
  if (!app.InternalAPIToken.empty()) {
    if (Error err = zc::config::CheckDoorSecret("ZARNEXCLOUD_INTERNAL_API_TOKEN", app.InternalAPIToken)) return Fail(err);
  }
  auto admission = http::ServiceAdmission::New(app.InternalAPIToken, app.InternalAPIAllowedCIDRs);
  if (!admission) return Fail(Errorf("ZARNEXCLOUD_INTERNAL_API_ALLOWED_CIDRS: {}", admission.error()));
  auto h = std::make_shared<Handler>(std::move(deps), std::move(*admission));
  h->Mount(zc_v1);
  return h;
}

}  // namespace zc::s2s
