#include "cloud/handler/zn/zn.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cloud/appservices/domains/service.h"
#include "cloud/handler/shared/convert.h"
#include "cloud/handler/shared/ratelimit.h"
#include "cloud/handler/zn/api.h"
#include "cloud/model/apperror/apperror.h"
#include "cloud/model/domainauth/domainauth.h"
#include "cloud/model/zccontext/zccontext.h"
#include "cloud/service/domain/service.h"
#include "cloud/service/notification/service.h"
#include "cloud/services/auth/service.h"
#include "cloud/store/postgres/errors.h"
#include "cloud/store/postgres/store.h"
#include "cloud/util/metrics/backend_metrics.h"
#include "common/json/codec.h"
#include "common/json/record.h"
#include "common/strconv/strconv.h"

namespace zc::zn::records {

struct DomainAddJWTParams {
  std::optional<std::string> UserToken;  // "userToken", required
  std::optional<std::string> Name;       // "name", required
};
struct DomainAuthToken {
  std::string AuthToken;  // "authToken"
};
struct EventBody {
  std::string Type;                                           // "type"
  std::optional<service::notification::EventData> Data;       // "data"
};
struct Addr {
  std::string Email;  // "Email", matched without regard to case
};

}  // namespace zc::zn::records

template <>
struct zc::json::Describe<zc::zn::records::DomainAddJWTParams> {
  using T = zc::zn::records::DomainAddJWTParams;
  static constexpr auto fields = zc::Fields(Field("userToken", &T::UserToken), Field("name", &T::Name));
};
template <>
struct zc::json::Describe<zc::appservices::domains::DomainAddInfoJWT> {
  using T = zc::appservices::domains::DomainAddInfoJWT;
  static constexpr auto fields = zc::Fields(Field("id", &T::ID), Field("userId", &T::UserID),
                                            Field("authToken", &T::AuthToken), Field("publicKey", &T::PublicKey));
};
template <>
struct zc::json::Describe<zc::zn::records::DomainAuthToken> {
  using T = zc::zn::records::DomainAuthToken;
  static constexpr auto fields = zc::Fields(Field("authToken", &T::AuthToken));
};
template <>
struct zc::json::Describe<zc::service::notification::EventData> {
  using T = zc::service::notification::EventData;
  static constexpr auto fields = zc::Fields(
      Field("timestamp", &T::TimestampStr), Field("type", &T::DetectorType), Field("objectId", &T::ObjectID),
      Field("videoSourceId", &T::VideoSourceID), Field("videoSourceName", &T::VideoSourceName),
      Field("state", &T::DeviceState), Field("alertId", &T::AlertID), Field("detectorEventId", &T::DetectorEventID),
      Field("detectorEventType", &T::DetectorEventType), Field("listName", &T::ListName));
};
template <>
struct zc::json::Describe<zc::zn::records::EventBody> {
  using T = zc::zn::records::EventBody;
  static constexpr auto fields = zc::Fields(Field("type", &T::Type), Field("data", &T::Data));
};
template <>
struct zc::json::Describe<zc::zn::records::Addr> {
  static constexpr auto fields = zc::Fields(Field("Email", &zc::zn::records::Addr::Email));
};

namespace zc::zn {

using namespace records;

namespace {

constexpr int64_t kMaxBodyBytes = 1024 * 1024;

Error BadRequest(const Error& cause) { return apperror::NewValidationError("error.bad.request", "bad request", cause); }

// The answer of an operation with a plain text body.
void Text(model::ZCContext& c, int status, std::string_view text) {
  c.Abort();
  c.Writer().Header().Set("Content-Type", "text/plain; charset=utf-8");
  c.Writer().WriteHeader(status);
  if (!text.empty()) (void)c.Writer().Write(text);
}

// Whether the domain check stored a domain: it did exactly when it let the request on.
bool Authenticated(const model::ZCContext& c) {
  const auto* v = c.Get(model::kAuthenticatedDomainKey);
  const auto* d = v ? std::any_cast<std::shared_ptr<model::Domain>>(v) : nullptr;
  return d && *d;
}

}  // namespace

class Handler final : public api::StrictServerInterface, public api::AuthMiddleWares {
 public:
  explicit Handler(Deps deps) : d_(std::move(deps)), auth_(*d_.Frame) {
    const auto& rl = d_.Cfg.RateLimit();
    for (auto* l : {&domain_, &event_, &mail_}) *l = shared::newRateLimit(rl.Burst, nullptr, rl.Limit, d_.Redis);
  }

  void Mount(const http::RouteGroup& group) {
    zc::openapi::RegisterOptions opts;
    opts.blocking = true;
    opts.error_handler = [log = d_.Logger](http::ResponseWriter& w, http::Request& r, const Error& err, int status) {
      shared::WriteBindingError(w, r, err, status, log);
    };
    api::RegisterHandlersWithOptions(group, *this, *this, opts);
  }

  // ---- schemes ----

  // A domain token, else a signed request.
  void DomainAuthAuthMiddleWare(http::ResponseWriter& w, http::Request& r, const http::Handler& next) override {
    auto& c = shared::ConvertContext(w, r, d_.Logger);
    auth_.CheckDomainAuthorization(c);
    if (Authenticated(c)) next(w, r);
  }

  void SignedRequestAuthMiddleWare(http::ResponseWriter& w, http::Request& r, const http::Handler& next) override {
    auto& c = shared::ConvertContext(w, r, d_.Logger);
    auth_.CheckHmacV2(c);
    if (Authenticated(c)) next(w, r);
  }

  // The e-mail route's form signature: HMAC-SHA1 of the domain's secret over the form's values.
  void FormSignAuthMiddleWare(http::ResponseWriter& w, http::Request& r, const http::Handler& next) override {
    auto& c = shared::ConvertContext(w, r, d_.Logger);
    const std::string_view raw = r.PathParam("domainId");
    auto id = strconv::ParseInt(raw);
    if (!id) return Text(c, http::StatusBadRequest, "can't parse domain id + " + std::string(raw));
    (void)r.ParseForm();
    http::Values form;
    for (const auto& p : r.PostForm().Pairs()) form.Add(p.name, p.value);
    for (const auto& p : r.Query().Pairs()) form.Add(p.name, p.value);
    auto [payload, sign, ignored] = model::ExtractParamsForSign(form);
    (void)ignored;
    auto ctx = c.ToAppContext();
    auto domain = d_.Frame->DomainService().FindByID(*ctx, *id);
    if (!domain) return Text(c, http::StatusInternalServerError, domain.error().Message());
    if (!*domain) return Text(c, http::StatusInternalServerError, "domain.not.found.by.id");
    // A domain without a secret has nothing to sign with: an empty key would be anyone's.
    const auto& secret = (*domain)->Secret;
    const std::string expected =
        model::CalculateSign(std::string_view(reinterpret_cast<const char*>(secret.data()), secret.size()), payload);
    if (secret.empty() || !model::ConstantTimeEqual(expected, sign)) {
      c.Log().WithField("domainId", *id).Warn("sign not valid");
      return Text(c, http::StatusBadRequest, "");
    }
    c.SetDomain(std::move(*domain));
    next(w, r);
  }

  // ---- operations ----

  zc::openapi::Response AddDomainWithJWTByUserCode(zc::openapi::RequestContext& rc,
                                                   api::AddDomainWithJWTByUserCodeRequestObject) override {
    auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
    DomainAddJWTParams body;
    Error bound = c.BindWithReadLimit(body, kMaxBodyBytes);
    if (!bound && (!body.UserToken || body.UserToken->empty() || !body.Name || body.Name->empty())) {
      bound = NewError("userToken and name are required");
    }
    if (bound) {
      c.ResponseJSONError(BadRequest(bound));
      return shared::Written();
    }
    auto ctx = c.ToAppContext();
    appservices::domains::DomainAddInfoJWT out;
    Error err = d_.Store->DoInTransactionMode(*ctx, [&](model::DBContext& tx) -> Error {
      appservices::domains::DomainInfo info{.DomainType = std::string(model::DomainTypeVMSOnSite), .DomainName = *body.Name};
      auto added = d_.Domains->AddDomainWithJWTByUserToken(tx, *body.UserToken, info);
      if (!added) return added.error();
      out = std::move(*added);
      return Error();
    });
    if (err) {
      c.ResponseJSONError(err);
      return shared::Written();
    }
    if (d_.Metrics) d_.Metrics->CountDomainCreated();
    c.RenderJSON(http::StatusCreated, zc::json::Marshal(out));
    return shared::Written();
  }

  // A domain removes itself, and only itself.
  zc::openapi::Response DeleteDomain(zc::openapi::RequestContext& rc, api::DeleteDomainRequestObject) override {
    auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
    if (!allow(c, *domain_, "domain:{}")) return shared::Written();
    auto domain = c.GetDomainFromContext();
    auto ctx = c.ToAppContext();
    Error err = d_.Store->DoInTransactionMode(
        *ctx, [&](model::DBContext& tx) { return d_.Domains->DeleteDomain(tx, domain.get(), nullptr, domain->ID); });
    if (err) {
      c.ResponseJSONError(err);
      return shared::Written();
    }
    if (d_.Metrics) d_.Metrics->CountDomainDeleted();
    c.ResponseJSONSuccess(std::string("DomainAuthInfo"));
    return shared::Written();
  }

  // A new token of the domain that proved its secret.
  zc::openapi::Response CreateAuthToken(zc::openapi::RequestContext& rc, api::CreateAuthTokenRequestObject) override {
    auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
    if (!allow(c, *domain_, "domain:{}")) return shared::Written();
    c.RenderJSON(http::StatusOK, zc::json::Marshal(DomainAuthToken{d_.Tokens->GenerateDomainToken(*c.GetDomainFromContext())}));
    return shared::Written();
  }

  zc::openapi::Response HandleZnEvent(zc::openapi::RequestContext& rc, api::HandleZnEventRequestObject) override {
    if (!d_.Notifications) return NotImplemented(rc, "HandleZnEvent");
    auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
    if (!allow(c, *event_, "domain:{}:event")) return shared::Written();
    EventBody body;
    Error bound = c.BindWithReadLimit(body, kMaxBodyBytes);
    if (!bound && (!body.Data || body.Data->TimestampStr.empty())) bound = NewError("data.timestamp is required");
    if (bound) {
      c.ResponseJSONError(BadRequest(bound));
      return shared::Written();
    }
    c.Log().WithField("eventParams", zc::json::Marshal(body)).Debug("received an event");
    auto ctx = c.ToAppContext();
    auto event = d_.Notifications->HandleZnDomainEvent(*ctx, *c.GetDomainFromContext(), body.Type, *body.Data);
    if (!event) {
      c.ResponseJSONError(event.error());
      return shared::Written();
    }
    c.ResponseJSONSuccessStatus(http::StatusCreated, *event);
    return shared::Written();
  }

  // The VMS's mail: one per address within the domain's daily limit. Addresses that are not a
  // JSON list of {"Email"} with an address each are refused rather than mailed to nobody.
  zc::openapi::Response SendMail(zc::openapi::RequestContext& rc, api::SendMailRequestObject request) override {
    auto& c = shared::ConvertContext(rc.writer, rc.request, d_.Logger);
    if (!allow(c, *mail_, "domain:{}:simpleSendmail")) return shared::Written();
    auto id = strconv::ParseInt(request.DomainId);
    if (!id) {
      c.ResponseJSONError(BadRequest(id.error()));
      return shared::Written();
    }
    const auto& form = rc.request.PostForm();
    std::vector<Addr> addrs;
    Error bad = zc::json::UnmarshalInto(form.Get("addresses"), addrs);
    std::vector<std::string> recipients;
    for (const auto& a : addrs) {
      if (a.Email.empty()) bad = NewError("an address without an e-mail");
      recipients.push_back(a.Email);
    }
    if (!bad && recipients.empty()) bad = NewError("no addresses");
    if (bad) {
      c.ResponseJSONError(BadRequest(Errorf("addresses: {}", bad)));
      return shared::Written();
    }
    std::vector<int64_t> attachments;
    if (zc::json::UnmarshalInto(form.Get("attachments"), attachments)) attachments.clear();
    auto ctx = c.ToAppContext();
    Error err = d_.Store->DoInTransactionMode(*ctx, [&](model::DBContext& tx) {
      return d_.Domains->Send(tx, *id, std::string(form.Get("subj")), std::string(form.Get("body")), recipients,
                              attachments);
    });
    if (err) {
      c.ResponseJSONError(err);
      return shared::Written();
    }
    c.ResponseJSONSuccess(std::string("ok"));
    return shared::Written();
  }

  zc::openapi::Response NotImplemented(zc::openapi::RequestContext& rc, std::string_view operation) override {
    return shared::NotImplementedAnswer(rc.request, operation, d_.Logger);
  }

 private:
  // The authenticated domain's bucket of the limiter; 429 with an empty body when it is empty or
  // the limiter cannot decide.
  static bool allow(model::ZCContext& c, const shared::RateLimiter& limiter, std::string_view format) {
    const std::string key = fmt::format(fmt::runtime(format), c.GetDomainFromContext()->ID);
    auto [allowed, err] = limiter.Allowed(key, c.Log());
    if (allowed && !err) return true;
    c.Abort();
    c.Writer().WriteHeader(http::StatusTooManyRequests);
    return false;
  }

  Deps d_;
  model::DomainAuthHandler auth_;
  // "domain:<id>" (removal, token, file deletion), "domain:<id>:event", "domain:<id>:simpleSendmail".
  std::shared_ptr<shared::RateLimiter> domain_, event_, mail_;
};

Result<std::shared_ptr<Handler>> AddRoutes(const http::RouteGroup& root, Deps deps) {
  auto missing = [](const char* what) { return Fail(Errorf("vms api: {} is required", what)); };
  if (!deps.Frame) return missing("the domain check");
  if (!deps.Domains) return missing("the domain service");
  if (!deps.Tokens) return missing("the token issuer");
  if (!deps.Store) return missing("the store");
  const auto& rl = deps.Cfg.RateLimit();
  if (!(rl.Limit > 0)) return Fail(Errorf("ZARNEXCLOUD_RATE_LIMIT_LIMIT must be above 0, is {}", rl.Limit));
  if (rl.Burst <= 0) return Fail(Errorf("ZARNEXCLOUD_RATE_LIMIT_BURST must be above 0, is {}", rl.Burst));
  auto h = std::make_shared<Handler>(std::move(deps));
  h->Mount(root);
  return h;
}

}  // namespace zc::zn
