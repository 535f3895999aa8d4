#include "cloud/configsync/handlers/handlers.h"

#include <sys/uio.h>

#include <fmt/format.h>

#include "cloud/configsync/handlers/boilerplate/api.h"
#include "cloud/configsync/handlers/convert.h"
#include "cloud/errors/apperror.h"
#include "cloud/model/appcontext/appcontext.h"
#include "cloud/util/errorsutil/httperror/httperror.h"
#include "cloud/util/memoizer/memoizer.h"
#include "common/commonutil/requestid.h"
#include "common/http/admission.h"
#include "common/http/answer_budget.h"
#include "common/openapi/held.h"
#include "common/http/middleware.h"
#include "common/http/texts.h"
#include "common/pg/caller.h"
#include "common/pg/request_bound.h"
#include "common/httpclient/incoming.h"
#include "common/json/codec.h"
#include "common/unavailable.h"

namespace zc::configsync::handlers {

namespace bp = zc::configsync::boilerplate;
using service::Ctx;

namespace {

constexpr std::string_view kAuthKey = "auth";
constexpr std::string_view kUserIDKey = "userID";

std::shared_ptr<appcontext::AppContext> createContext(const Context& ctx) { return appcontext::NewAppContext(ctx); }

zc::openapi::Response Answer(std::shared_ptr<httperror::HTTPError> e) {
  return std::make_unique<zc::openapi::FuncResponse>([e](http::ResponseWriter& w) { return e->WriteResponse(w); });
}

// Logs the failure once, at error level for a failure of the service and as a warning for a
// client's mistake (an answer below 500).
void LogFailure(const model::CFAppContext& ctx, const Error& err, int status) {
  if (!err) return;
  if (status >= 500) {
    ctx.Log().WithError(err).Error("request handle error");
  } else {
    ctx.Log().WithError(err).Warn("request handle error");
  }
}

// Logs the failure once and answers it by its kind.
// A list that would hold more rows of one domain than a read takes is refused as asked for
// (400, naming the bound), not answered as a failure of the service.
Error Answerable(const Error& err) {
  if (!Is(err, store::ErrTooManyRows())) return err;
  return apperror::NewValidationError(
      "error.bad.request", fmt::format("too many rows for one domain: more than {}", store::kMaxRowsPerDomain), err);
}

zc::openapi::Response handleError(const model::CFAppContext& ctx, const Error& err) {
  auto answer = httperror::AppErrToHttpErr(Answerable(err));
  LogFailure(ctx, err, answer->Status());
  return Answer(std::move(answer));
}

void WriteError(http::ResponseWriter& w, const model::CFAppContext& ctx, const Error& err) {
  auto answer = httperror::AppErrToHttpErr(err);
  LogFailure(ctx, err, answer->Status());
  (void)answer->WriteResponse(w);
}

// A JSON body written as it stands (null, or a list made of stored texts).
zc::openapi::Response RawJSON(int status, std::string json) {
  return std::make_unique<zc::openapi::FuncResponse>(
      [status, json = std::move(json)](http::ResponseWriter& w) { return zc::openapi::WriteJSON(w, status, json); });
}

// The list of layouts as one JSON array of their texts, with a line feed after it:
// "[" text ("," text)* "]\n".
size_t LayoutsAnswerBytes(size_t text_bytes, size_t count) { return text_bytes + (count ? count - 1 : 0) + 3; }

// The lease goes after the texts, so that the bytes are given back once they are free.
struct HeldLayouts {
  http::AnswerBudget::Lease lease;
  store::Store::LayoutTexts texts;
};

// Writes the list with its length, in pieces taken from where the texts are.
Error WriteLayouts(http::ResponseWriter& w, const store::Store::LayoutTexts& texts) {
  static constexpr std::string_view kOpen = "[", kComma = ",", kClose = "]\n";
  const auto piece = [](std::string_view v) { return iovec{const_cast<char*>(v.data()), v.size()}; };
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Content-Length", std::to_string(LayoutsAnswerBytes(texts.Bytes(), texts.size())));
  w.WriteHeader(200);
  constexpr size_t kPiecesAtOnce = 64;
  std::vector<iovec> pieces;
  pieces.reserve(kPiecesAtOnce + 2);
  pieces.push_back(piece(kOpen));
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) pieces.push_back(piece(kComma));
    pieces.push_back(piece(texts[i]));
    if (pieces.size() >= kPiecesAtOnce) {
      if (auto n = http::WriteBuffers(w, pieces); !n) return n.error();
      pieces.clear();
    }
  }
  pieces.push_back(piece(kClose));
  auto n = http::WriteBuffers(w, pieces);
  return n ? Error() : n.error();
}

// The bearer token: "empty auth header", "invalid auth header", wrapped in "failed get bearer jwt".
Result<std::string> BearerToken(const http::Request& r) {
  auto t = httpclient::GetJWTFromRequest(r);
  if (!t) return Fail(Errorf("failed get bearer jwt: {}", t.error()));
  if (t->empty()) return Fail(Errorf("failed get bearer jwt: {}", httpclient::ErrInvalidAuthHeader()));
  return *t;
}

}  // namespace

class Handler final : public bp::StrictServerInterface, public bp::AuthMiddleWares {
 public:
  Handler(bool show_spec, log::Logger logger, std::shared_ptr<service::Service> service,
          std::shared_ptr<const http::ServiceAdmission> admission)
      : show_spec_(show_spec),
        logger_(std::move(logger)),
        service_(std::move(service)),
        admission_(std::move(admission)),
        answers_(http::ProcessAnswerBudget()),
        memo_(memoize::NewInMemoryMemoizer<int64_t>(std::chrono::seconds(600), std::chrono::seconds(5))) {}

  // ---- schemes ----

  void AuthTokenAuthMiddleWare(http::ResponseWriter& w, http::Request& r, const http::Handler& next) override {
    auto ctx = createContext(r.ctx);
    auto token = BearerToken(r);
    int64_t user_id = 0;
    Error err;
    if (!token) {
      err = token.error();
    } else {
      auto [id, failed] = memo_->Memoize(*token, [&]() -> std::pair<int64_t, Error> {
        auto data = service_->AuthUserFunc(*token);
        if (!data) return {0, data.error()};
        return {data->Auth ? data->Auth->UserID : 0, Error()};
      });
      user_id = id;
      err = failed;
      if (!err && user_id == 0) err = service::ErrNotAuthenticated();
      // A back end that could not check the token (away, or its database away) says nothing of
      // it: the caller is asked to come again, and the next request asks again.
      if (Is(err, ErrUnavailable())) {
        memo_->Delete(*token);
        WriteError(w, *ctx, err);
        return;
      }
    }
    if (err) {
      WriteError(w, *ctx, Errorf("{} auth error: {}", apperror::ErrNotAuthenticated(), err));
      return;
    }
    // The user's requests share the service's database connections as one caller.
    r.ctx = pg::WithCaller(r.ctx, fmt::format("user:{}", user_id)).WithValue(std::string(kUserIDKey), user_id);
    next(w, r);
  }

  void DomainTokenAuthMiddleWare(http::ResponseWriter& w, http::Request& r, const http::Handler& next) override {
    auto ctx = createContext(r.ctx);
    auto token = BearerToken(r);
    if (!token) {
      // No credential is no failure of the service: the caller is not authenticated.
      WriteError(w, *ctx, Errorf("auth error: {}:", Errorf("{} {}", apperror::ErrNotAuthenticated(), token.error())));
      return;
    }
    auto result = service_->AuthDomainFunc(*token);
    if (!result) {
      WriteError(w, *ctx, Errorf("auth error: {}:", Errorf("failed auth by token: {}", result.error())));
      return;
    }
    r.ctx = pg::WithCaller(r.ctx, fmt::format("domain:{}", result->DomainID)).WithValue(std::string(kAuthKey), *result);
    next(w, r);
  }

  void ServiceAdmissionAuthMiddleWare(http::ResponseWriter& w, http::Request& r, const http::Handler& next) override {
    if (!admission_->Admit(r)) {
      auto ctx = createContext(r.ctx);
      WriteError(w, *ctx, Errorf("internal route refused: {}", apperror::ErrNotAuthenticated()));
      return;
    }
    next(w, r);
  }

  // ---- callers ----

  static Result<int64_t> DomainOf(const zc::openapi::RequestContext& rc) {
    const auto* r = rc.Context().ValueAs<service::IntrospectResult>(kAuthKey);
    if (!r || r->DomainID == 0) return Fail(service::ErrNotAuthenticated());
    return r->DomainID;
  }
  static Result<int64_t> getUserIdFromCtx(const zc::openapi::RequestContext& rc) {
    const auto* id = rc.Context().ValueAs<int64_t>(kUserIDKey);
    if (!id || *id == 0) return Fail(service::ErrNotAuthenticated());
    return *id;
  }

  // A user route whose reading of the user's rights in the back end failed, though his token was
  // accepted (perhaps minutes ago, by a check kept since): when the back end no longer vouches for
  // the token (its user deleted or blocked, its session ended), the request is one of nobody and
  // the kept check goes; otherwise the failure stands.
  zc::openapi::Response rightsUnread(const zc::openapi::RequestContext& rc, const model::CFAppContext& ctx,
                                     const Error& err) {
    if (!Is(err, ErrUnavailable())) {
      if (auto token = BearerToken(rc.request)) {
        auto data = service_->AuthUserFunc(*token);
        if (!data && Is(data.error(), apperror::ErrNotAuthenticated())) {
          memo_->Delete(*token);
          return handleError(ctx, Errorf("{} auth error: {}", apperror::ErrNotAuthenticated(), data.error()));
        }
      }
    }
    return handleError(ctx, err);
  }

  // A list read whose size is known only once it is read (a site's or a user's cameras, groups,
  // objects) takes a small share of the budget of large answers before its read (one that goes
  // ahead of large answers waiting, so these lists are not held behind another service's or
  // tenant's), and its answer comes to hold the bytes it writes: as many such reads as the shares
  // fit run at once, and the rest wait their turn.
  Result<http::AnswerBudget::Lease> takeListShare(const zc::openapi::RequestContext& rc) {
    auto lease = answers_->Take(rc.Context(), std::max<size_t>(answers_->Limit() / http::AnswerBudget::kSmallShare, 1));
    if (!lease) {
      return Fail(WrapWithText("the request ended while its answer waited for room", {ErrUnavailable(), lease.error()}));
    }
    return std::move(*lease);
  }

  // ---- operations ----

  zc::openapi::Response GetCamerasList(zc::openapi::RequestContext& rc, bp::GetCamerasListRequestObject req) override {
    auto ctx = createContext(rc.Context());
    auto user = getUserIdFromCtx(rc);
    if (!user) return handleError(*ctx, user.error());
    auto share = takeListShare(rc);
    if (!share) return handleError(*ctx, share.error());
    QueryParamsGetCamerasList q{.SearchName = req.Params.FilterName, .EnabledOnly = req.Params.EnabledOnly.value_or(false)};
    auto cams = service_->ExternalGetCamerasList(*ctx, *user, q);
    if (!cams) return rightsUnread(rc, *ctx, cams.error());
    bp::CameraList out;
    out.reserve(cams->size());
    for (const auto& c : *cams) out.push_back(ToCameraExternal(c));
    return zc::openapi::Held(std::move(*share), std::make_unique<bp::GetCamerasList200JSONResponse>(std::move(out)));
  }

  zc::openapi::Response GetDomainGroupsByUser(zc::openapi::RequestContext& rc, bp::GetDomainGroupsByUserRequestObject) override {
    auto ctx = createContext(rc.Context());
    auto user = getUserIdFromCtx(rc);
    if (!user) return handleError(*ctx, user.error());
    auto share = takeListShare(rc);
    if (!share) return handleError(*ctx, share.error());
    auto groups = service_->GetDomainGroupsByUser(*ctx, *user);
    if (!groups) return rightsUnread(rc, *ctx, groups.error());
    return zc::openapi::Held(std::move(*share), std::make_unique<bp::GetDomainGroupsByUser200JSONResponse>(ToShortGroups(*groups)));
  }

  zc::openapi::Response StartGroupSyncByDomainID(zc::openapi::RequestContext& rc, bp::StartGroupSyncByDomainIDRequestObject) override {
    auto ctx = createContext(rc.Context());
    auto domain = DomainOf(rc);
    if (!domain) return handleError(*ctx, domain.error());
    if (Error err = service_->SyncGroupsForDomainAsync(*ctx, *domain)) return handleError(*ctx, err);
    return std::make_unique<bp::StartGroupSyncByDomainID201Response>();
  }

  zc::openapi::Response Heartbeat(zc::openapi::RequestContext&, bp::HeartbeatRequestObject) override {
    return std::make_unique<bp::Heartbeat200Response>();
  }

  zc::openapi::Response GetCamerasByParams(zc::openapi::RequestContext& rc, bp::GetCamerasByParamsRequestObject req) override {
    auto ctx = createContext(rc.Context());
    auto share = takeListShare(rc);
    if (!share) return handleError(*ctx, share.error());
    const auto& p = req.Params;
    GetCamerasParams params;
    params.Filters = GetCamerasFilters{.DisplayID = p.FilterDisplayId, .AccessPoints = p.FilterAccessPoints};
    params.DomainID = p.DomainId.value_or(0);
    params.DomainIDs = p.DomainIds.value_or(std::vector<int64_t>{});
    params.NodeName = p.NodeName;
    params.Include = p.Include.value_or(std::vector<std::string>{});
    auto cams = service_->GetCamerasByParams(*ctx, params);
    if (!cams) return handleError(*ctx, cams.error());
    if (cams->empty()) return RawJSON(200, "null");
    std::vector<bp::Camera> out;
    out.reserve(cams->size());
    for (const auto& c : *cams) out.push_back(ToCamera(c));
    return zc::openapi::Held(std::move(*share), std::make_unique<bp::GetCamerasByParams200JSONResponse>(std::move(out)));
  }

  zc::openapi::Response GetGroupNamesByCameraAccessPoint(zc::openapi::RequestContext& rc,
                                                         bp::GetGroupNamesByCameraAccessPointRequestObject req) override {
    auto ctx = createContext(rc.Context());
    auto names = service_->GroupNamesByCameraAccessPoint(*ctx, req.Body.DomainId, req.Body.AccessPoint);
    if (!names) return handleError(*ctx, names.error());
    return std::make_unique<bp::GetGroupNamesByCameraAccessPoint200JSONResponse>(bp::GroupNames{std::move(*names)});
  }

  zc::openapi::Response GetCameraUIDByDeviceID(zc::openapi::RequestContext& rc, bp::GetCameraUIDByDeviceIDRequestObject req) override {
    auto ctx = createContext(rc.Context());
    auto uid = service_->CameraUIDByDeviceID(*ctx, req.Params.DomainId, req.Params.DeviceId);
    if (!uid) return handleError(*ctx, uid.error());
    return std::make_unique<bp::GetCameraUIDByDeviceID200JSONResponse>(bp::CameraUID{std::move(*uid)});
  }

  zc::openapi::Response GetGroupNamesByDomainsList(zc::openapi::RequestContext& rc,
                                                   bp::GetGroupNamesByDomainsListRequestObject req) override {
    auto ctx = createContext(rc.Context());
    auto share = takeListShare(rc);
    if (!share) return handleError(*ctx, share.error());
    auto groups = service_->GetGroupShortInfoByDomainIDs(*ctx, req.Params.DomainIds);
    if (!groups) return handleError(*ctx, groups.error());
    return zc::openapi::Held(std::move(*share), std::make_unique<bp::GetGroupNamesByDomainsList200JSONResponse>(ToShortGroups(*groups)));
  }

  zc::openapi::Response GetGroupsByDomainID(zc::openapi::RequestContext& rc, bp::GetGroupsByDomainIDRequestObject) override {
    auto ctx = createContext(rc.Context());
    auto domain = DomainOf(rc);
    if (!domain) return handleError(*ctx, domain.error());
    auto share = takeListShare(rc);
    if (!share) return handleError(*ctx, share.error());
    auto groups = service_->GetGroups(*ctx, *domain);
    if (!groups) return handleError(*ctx, groups.error());
    bp::Groups out;
    if (!groups->empty()) {
      out.Groups.emplace();
      for (const auto& g : *groups) out.Groups->push_back(ToGroup(g));
    }
    return zc::openapi::Held(std::move(*share), std::make_unique<bp::GetGroupsByDomainID200JSONResponse>(std::move(out)));
  }

  zc::openapi::Response GetObjects(zc::openapi::RequestContext& rc, bp::GetObjectsRequestObject req) override {
    auto ctx = createContext(rc.Context());
    auto share = takeListShare(rc);
    if (!share) return handleError(*ctx, share.error());
    auto objects = service_->GetObjects(*ctx, req.Params.DomainId, req.Params.Include);
    if (!objects) return handleError(*ctx, objects.error());
    return zc::openapi::Held(std::move(*share), std::make_unique<bp::GetObjects200JSONResponse>(ToDomainObjects(*objects)));
  }

  zc::openapi::Response GetObjectsAmount(zc::openapi::RequestContext& rc, bp::GetObjectsAmountRequestObject req) override {
    auto ctx = createContext(rc.Context());
    auto amounts = service_->GetObjectsAmount(*ctx, req.Params.DomainIds, req.Params.Include);
    if (!amounts) return handleError(*ctx, amounts.error());
    if (amounts->empty()) return RawJSON(200, "null");
    return std::make_unique<bp::GetObjectsAmount200JSONResponse>(ToObjectsAmount(*amounts));
  }

  zc::openapi::Response GetApi(zc::openapi::RequestContext& rc, bp::GetApiRequestObject) override {
    auto ctx = createContext(rc.Context());
    if (!show_spec_) return handleError(*ctx, apperror::NewNotFoundError("api.not.found", "api not found description"));
    const auto& spec = bp::SpecJSON();
    if (!spec) return handleError(*ctx, spec.error());
    return std::make_unique<bp::GetApi200JSONResponse>(bp::API{*spec});
  }

  zc::openapi::Response StartSyncByDomainID(zc::openapi::RequestContext& rc, bp::StartSyncByDomainIDRequestObject) override {
    auto ctx = createContext(rc.Context());
    auto domain = DomainOf(rc);
    if (!domain) return handleError(*ctx, domain.error());
    // A run the breaker would refuse would not take place: the caller is asked to come again
    // (503 with Retry-After) rather than told it is scheduled.
    if (service_->CameraSyncsHeldBack()) {
      return handleError(*ctx, WrapWithText("camera syncs are held back after repeated time-outs, try again later",
                                            {ErrUnavailable()}));
    }
    if (Error err = service_->SyncConfigForDomainAsync(*ctx, *domain, std::chrono::milliseconds(0))) return handleError(*ctx, err);
    return std::make_unique<bp::StartSyncByDomainID201Response>();
  }

  zc::openapi::Response SaveUnitSyncByDomainID(zc::openapi::RequestContext& rc, bp::SaveUnitSyncByDomainIDRequestObject req) override {
    auto ctx = createContext(rc.Context());
    auto domain = DomainOf(rc);
    if (!domain) return handleError(*ctx, domain.error());
    if (Error err = service_->SaveUnitsForDomain(*ctx, *domain, ToRemoteUnitDiff(req.Body))) return handleError(*ctx, err);
    return std::make_unique<bp::SaveUnitSyncByDomainID201Response>();
  }

  // The answer's bytes are held in the budget of large answers before the layouts are read, until
  // the answer has left: as many as the layouts may come to, then what they came to. A request
  // that finds no room waits its turn. The texts go out from the database's answer as they are,
  // none copied into a body of its own.
  zc::openapi::Response ListLayoutsForUser(zc::openapi::RequestContext& rc, bp::ListLayoutsForUserRequestObject) override {
    auto ctx = createContext(rc.Context());
    auto user = getUserIdFromCtx(rc);
    if (!user) return handleError(*ctx, user.error());
    auto count = service_->CountUserLayouts(*ctx, *user);
    if (!count) return handleError(*ctx, Errorf("failed to list user layouts: {}", count.error()));
    const auto n = static_cast<size_t>(*count);
    auto lease = answers_->Take(rc.Context(), LayoutsAnswerBytes(n * store::Store::kMaxLayoutTextBytes, n));
    if (!lease) {
      return handleError(*ctx, Errorf("failed to list user layouts: {}",
                                      WrapWithText("the request ended while its answer waited for room",
                                                   {ErrUnavailable(), lease.error()})));
    }
    auto layouts = service_->ListUserLayoutTexts(*ctx, *user);
    if (!layouts) return handleError(*ctx, Errorf("failed to list user layouts: {}", layouts.error()));
    // What they came to: less, or more for layouts kept before their text was bound or made
    // since they were counted.
    lease->Resize(LayoutsAnswerBytes(layouts->Bytes(), layouts->size()));
    auto held = std::make_shared<HeldLayouts>(std::move(*lease), std::move(*layouts));
    return std::make_unique<zc::openapi::FuncResponse>(
        [held](http::ResponseWriter& w) { return WriteLayouts(w, held->texts); });
  }

  zc::openapi::Response CreateLayoutForUser(zc::openapi::RequestContext& rc, bp::CreateLayoutForUserRequestObject req) override {
    auto ctx = createContext(rc.Context());
    auto user = getUserIdFromCtx(rc);
    if (!user) return handleError(*ctx, user.error());
    auto id = service_->CreateLayout(*ctx, *user, req.Body.text);
    if (!id) return handleError(*ctx, Errorf("failed create user layout: {}", id.error()));
    return std::make_unique<bp::CreateLayoutForUser201JSONResponse>(bp::LayoutCreateResp{std::move(*id)});
  }

  zc::openapi::Response UpdateLayoutsForUser(zc::openapi::RequestContext& rc, bp::UpdateLayoutsForUserRequestObject req) override {
    auto ctx = createContext(rc.Context());
    auto user = getUserIdFromCtx(rc);
    if (!user) return handleError(*ctx, user.error());
    std::vector<std::string> layouts;
    layouts.reserve(req.Body.size());
    for (auto& l : req.Body) layouts.push_back(std::move(l.text));
    if (Error err = service_->UpdateLayouts(*ctx, *user, layouts)) {
      return handleError(*ctx, Errorf("failed update user layouts: {}", err));
    }
    return std::make_unique<bp::UpdateLayoutsForUser200Response>();
  }

  zc::openapi::Response DeleteLayoutsForUser(zc::openapi::RequestContext& rc, bp::DeleteLayoutsForUserRequestObject req) override {
    auto ctx = createContext(rc.Context());
    auto user = getUserIdFromCtx(rc);
    if (!user) return handleError(*ctx, user.error());
    std::vector<std::string> ids;
    ids.reserve(req.Body.size());
    for (const auto& text : req.Body) {
      auto id = ParseLayoutUUID(text);
      if (!id) return handleError(*ctx, apperror::NewValidationError("error.bad.request", "wrong uid", id.error()));
      ids.push_back(std::move(*id));
    }
    if (Error err = service_->DeleteUserLayouts(*ctx, *user, ids)) {
      return handleError(*ctx, Errorf("failed delete user layouts: {}", err));
    }
    return std::make_unique<bp::DeleteLayoutsForUser200Response>();
  }

 private:
  bool show_spec_;
  log::Logger logger_;
  std::shared_ptr<service::Service> service_;
  std::shared_ptr<const http::ServiceAdmission> admission_;
  std::shared_ptr<http::AnswerBudget> answers_;
  std::shared_ptr<memoize::InMemoryMemoizer<int64_t>> memo_;
};

Result<API> GetHandler(const config::Config& cfg, std::shared_ptr<service::Service> service, const log::Logger& logger) {
  auto admission = http::ServiceAdmission::New(cfg.InternalAPIToken, cfg.InternalAPIAllowedCIDRs);
  if (!admission) return Fail(Errorf("CONFIG_SYNC_INTERNAL_API_ALLOWED_CIDRS: {}", admission.error()));
  API api;
  api.handler = std::make_shared<Handler>(cfg.ShowSwaggerSpec, logger, std::move(service), std::move(*admission));
  auto mw = http::NewMiddlewareWithOptions(logger, std::string(commonutil::kXRequestIDKey),
                                           {std::string(kBasePath) + "/heartbeat"}, {});
  api.router.Use(mw.Func());
  // A database that stops answering holds no request longer than this at any step: the request
  // is answered 503 and the caller comes again.
  api.router.Use(pg::BoundEachRequest(std::chrono::duration_cast<std::chrono::milliseconds>(cfg.DBRequestTimeout)));
  zc::openapi::RegisterOptions opts;
  opts.base_url = std::string(kBasePath);
  opts.blocking = true;
  // A text the store cannot hold is the caller's mistake, answered before any work is done.
  opts.wrap_route = [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      if (auto bad = http::FindBadText(r)) {
        (void)httperror::AppErrToHttpErr(apperror::NewValidationError("error.bad.request", bad.Message(), bad).Err())
            ->WriteResponse(w);
        return;
      }
      next(w, r);
    };
  };
  bp::RegisterHandlersWithOptions(api.router.Group(""), *api.handler, *api.handler, opts);
  return api;
}

}  // namespace zc::configsync::handlers
