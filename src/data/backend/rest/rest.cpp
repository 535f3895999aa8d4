#include "data/backend/rest/rest.h"

#include <algorithm>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "common/openapi/bind.h"
#include "data/backend/rest/api.h"
#include "data/config/config.h"
#include "data/logger/logger.h"

namespace zc::data::backend::rest {
namespace {

using data::rest::Responder;

const std::string kInternal = "internal server error";
constexpr std::string_view kUnauthenticated = "unauthenticated for invalid credentials";

// A refused token's answer. Its stack-trace member is kept for the clients that read it, but
// never carries a trace of the server.
void WriteRefusedToken(http::ResponseWriter& w, const zc::Error& err) {
  boost::json::object o;
  o["description"] = err.Message();
  o["inner"] = nullptr;
  o["stacktrace"] = "stacktrace content masked";
  (void)openapi::WriteJSON(w, 401, boost::json::serialize(o));
}

template <class R>
openapi::Response Message(std::string text) {
  R r;
  r.Body.Message = std::move(text);
  return std::make_unique<R>(std::move(r));
}

std::string ParamsText(std::initializer_list<std::pair<std::string_view, std::string>> params) {
  boost::json::object o;
  for (const auto& [k, v] : params) o[k] = v;
  return boost::json::serialize(o);
}

std::optional<zc::json::RawMessage> Raw(const std::optional<std::string>& json) {
  if (!json) return std::nullopt;
  return zc::json::RawMessage{*json};
}

Report ToModel(const report::Report& r) {
  Report m;
  m.CanBeDeleted = r.CanBeDeleted;
  m.CanBeUpdated = r.CanBeUpdated;
  m.Content = Raw(r.Content);
  m.GroupId = r.GroupID.value_or("");
  m.Id = r.ID;
  m.Name = r.Name;
  m.NeedUpdate = r.NeedUpdate;
  m.PresetId = r.PresetID.value_or("");
  m.Template = r.Template;
  return m;
}

ReportSummary ToSummary(const report::Report& r) {
  ReportSummary m;
  m.CanBeDeleted = r.CanBeDeleted;
  m.CanBeUpdated = r.CanBeUpdated;
  m.GroupId = r.GroupID.value_or("");
  m.Id = r.ID;
  m.Name = r.Name;
  m.NeedUpdate = r.NeedUpdate;
  m.PresetId = r.PresetID.value_or("");
  return m;
}

ReportsSummaryList Summaries(const std::vector<report::Report>& list) {
  ReportsSummaryList out;
  out.reserve(list.size());
  for (const auto& r : list) out.push_back(ToSummary(r));
  return out;
}

// A JSON text as a result: a text value written as a JSON string.
CommonResponse ResultOf(std::optional<zc::json::RawMessage> json) {
  CommonResponse c;
  c.Result = std::move(json);
  return c;
}
CommonResponse TextResult(const std::string& text) {
  return ResultOf(zc::json::RawMessage{boost::json::serialize(boost::json::value(text))});
}

Widget ToWidget(const widget::Widget& w) {
  Widget m;
  m.Description = w.Description;
  m.Id = w.ID;
  m.Name = w.Name;
  m.NeedUpdate = w.NeedUpdate;
  m.Properties = Raw(w.Properties);
  m.Type = w.Type;
  return m;
}

WidgetsList ToWidgets(const std::vector<widget::Widget>& list) {
  WidgetsList out;
  for (const auto& w : list) out.push_back(ToWidget(w));
  return out;
}

dashboard::ParkingTemplateParams ToParams(const ParkingTemplateParams& b) {
  return dashboard::ParkingTemplateParams{b.Name,       b.LicensePlates, b.EntryCameras, b.ExitCameras,
                                          b.PeriodType, b.PeriodFrom,    b.PeriodTo};
}

ParkingTemplate ToTemplate(const dashboard::ParkingTemplate& t) {
  ParkingTemplate m;
  m.EntryCameras = t.EntryCameras;
  m.ExitCameras = t.ExitCameras;
  m.Id = t.ID;
  m.LicensePlates = t.LicensePlates;
  m.Name = t.Name;
  if (t.PeriodFrom) m.PeriodFrom = t.PeriodFrom->FormatRFC3339();
  if (t.PeriodTo) m.PeriodTo = t.PeriodTo->FormatRFC3339();
  m.PeriodType = t.PeriodType;
  return m;
}

openapi::Response StatusOnly(int status) {
  return std::make_unique<openapi::FuncResponse>([status](http::ResponseWriter& w) { return openapi::WriteStatus(w, status); });
}

class Handlers final : public StrictServerInterface, public AuthMiddleWares {
 public:
  Handlers(Services s, HandlerOptions o, http::Handler metrics)
      : s_(std::move(s)), o_(std::move(o)), metrics_(std::move(metrics)) {}

  // ---- security ----
  void AuthTokenAuthMiddleWare(http::ResponseWriter& w, http::Request& r, const http::Handler& next) override {
    const auto header = r.header.Get("Authorization");
    if (header.empty()) {
      openapi::swagger::ServeError(w, 401, 401, kUnauthenticated);
      return;
    }
    auto claims = s_.auth->AuthByZarnexNetToken(header);
    if (!claims) {
      const zc::Error& err = claims.error();
      if (Is(err, auth::ErrAuthenticationFailed()) || Is(err, auth::ErrTokenIntrospectionFailed())) {
        WriteRefusedToken(w, err);
        return;
      }
      openapi::swagger::ServeError(w, 500, 500, fmt::format("failed to authenticate by cloud token: {}", err.Message()));
      return;
    }
    data::rest::PutClaims(r, std::move(*claims));
    next(w, r);
  }

  openapi::Response NotImplemented(openapi::RequestContext&, std::string_view operation) override {
    std::string name = OperationGroup(operation) + "." + std::string(operation);
    return std::make_unique<openapi::FuncResponse>(
        [name](http::ResponseWriter& w) { return openapi::swagger::WriteNotImplemented(w, name); });
  }

  // ---- common ----
  openapi::Response GetVersionInfo(openapi::RequestContext& ctx, GetVersionInfoRequestObject) override {
    const bool full = o_.show_about_details;
    return Responder(
        [full](http::ResponseWriter& w, http::Request&) {
          w.Header().Set("Content-Type", "application/json");
          w.WriteHeader(200);
          (void)w.Write(config::BuildInfoJSON(version::GetVersionInfo(), full));
        },
        ctx.request);
  }
  openapi::Response Healthcheck(openapi::RequestContext& ctx, HealthcheckRequestObject) override {
    return Responder(middleware::HealthCheckHandlerFunc, ctx.request);
  }
  openapi::Response GetMetrics(openapi::RequestContext& ctx, GetMetricsRequestObject) override {
    return Responder(metrics_, ctx.request);
  }
  openapi::Response GetOpenAPISpec(openapi::RequestContext& ctx, GetOpenAPISpecRequestObject) override {
    return data::rest::SpecResponder(SpecJSON(), o_.show_swagger_api, ctx.request);
  }

  // ---- claims of the other analytics services ----
  openapi::Response GetAuthClaims(openapi::RequestContext&, GetAuthClaimsRequestObject req) override {
    const auto& p = req.Params;
    Result<auth::ZarnexDataClaims> claims = Fail(auth::ErrAuthenticationFailed());
    if (p.UserId) {
      claims = s_.auth->AuthByZarnexNetUserID(*p.UserId);
    } else if (p.Token && !p.Token->empty()) {
      claims = s_.auth->AuthByZarnexNetToken(*p.Token);
    } else {
      return std::make_unique<GetAuthClaims401Response>();
    }
    if (!claims) {
      const zc::Error& err = claims.error();
      if (Is(err, auth::ErrAuthenticationFailed()) || Is(err, auth::ErrTokenIntrospectionFailed())) {
        return std::make_unique<GetAuthClaims401Response>();
      }
      logger::Log().WithError(err).WithField("user_id", p.UserId.value_or(0)).Error("failed to get auth claims");
      return Message<GetAuthClaims500JSONResponse>(kInternal);
    }
    AuthClaims out;
    out.DomainId = claims->DomainID;
    // Claims of a domain token or of a cloud user id name no domains (null); those of a user's
    // token a list, possibly empty.
    if (claims->TokenType == "domainToken" || p.UserId) {
      out.Domains.reset();
    } else {
      out.Domains = claims->Domains;
    }
    AuthClaimsPermissions perms;
    const auto& u = claims->Permissions;
    perms.CanCreateDashboards = u.CanCreateDashboards;
    perms.CanEditDashboards = u.CanEditDashboards;
    perms.CanEditDashboardsInMarketplace = u.CanCreateAndEditDashboardsInMarketplace;
    perms.CanEditMonitoring = u.CanEditMonitoring;
    perms.CanExportDashboards = u.CanExportDashboards;
    perms.CanImportDashboards = u.CanImportDashboards;
    perms.CanLoadDashboards = u.CanLoadDashboards;
    perms.CanReports = u.CanReports;
    perms.CanShareDashboards = u.CanShareDashboards;
    perms.CanViewDashboards = u.CanViewDashboards;
    perms.CanViewDashboardsInMarketplace = u.CanViewDashboardsInMarketplace;
    perms.CanViewFullAudit = u.CanViewFullAudit;
    perms.CanViewMonitoring = u.CanViewMonitoring;
    perms.CanViewRecognitionLog = u.CanViewRecognitionLog;
    out.Permissions = perms;
    out.TeamRerozId = claims->TeamRerozID;
    out.TeamId = claims->TeamID;
    out.TeamName = claims->TeamName;
    out.TokenType = claims->TokenType;
    out.UserRerozId = claims->UserRerozID;
    out.UserId = claims->UserID;
    return std::make_unique<GetAuthClaims200JSONResponse>(std::move(out));
  }

  // ---- the calling user ----
  openapi::Response GetUserInfo(openapi::RequestContext& ctx, GetUserInfoRequestObject) override {
    auto claims = data::rest::ClaimsFromRequest(ctx.request).value_or(auth::ZarnexDataClaims{});
    logger::Log().WithField("where", "getUserInfo").WithField("params", ParamsText({})).Debug("Trying to get user info");
    UserInfo out;
    out.UserId = claims.UserID;
    out.CanCreateReports = false;
    auto roles = s_.accounts->GetUserRoles(ctx.Context(), claims.UserID);
    if (!roles) {
      logger::Log().WithError(roles.error()).Error("failed to get user roles");
      if (Is(roles.error(), account::ErrUserNotFound())) {
        return Message<GetUserInfo404JSONResponse>(roles.error().Message());
      }
      return Message<GetUserInfo500JSONResponse>(kInternal);
    }
    for (const auto& role : *roles) {
      if (role.TeamID == claims.TeamID) {
        out.CanCreateReports = role.CanCreateReports;
        break;
      }
    }
    return std::make_unique<GetUserInfo200JSONResponse>(std::move(out));
  }

  openapi::Response GetUserShareToken(openapi::RequestContext& ctx, GetUserShareTokenRequestObject) override {
    auto claims = data::rest::ClaimsFromRequest(ctx.request).value_or(auth::ZarnexDataClaims{});
    logger::Log()
        .WithField("where", "getUserShareToken")
        .WithField("params", ParamsText({}))
        .Debug("Trying to get user share token");
    constexpr std::string_view kNoShare = "user does not have permissions to share dashboards";
    if (!claims.Permissions.CanShareDashboards) {
      logger::Log().WithField("permissions", auth::PermissionsJSON(claims.Permissions)).Error(kNoShare);
      return Message<GetUserShareToken403JSONResponse>(std::string(kNoShare));
    }
    return ShareTokenOf<GetUserShareToken200JSONResponse, GetUserShareToken500JSONResponse>(claims.UserRerozID);
  }

  openapi::Response SecuredGetUserShareToken(openapi::RequestContext& ctx,
                                             SecuredGetUserShareTokenRequestObject req) override {
    logger::Log()
        .WithField("where", "securedGetUserShareToken")
        .WithField("params", ParamsText({{"userId", req.UserId}}))
        .Debug("Trying to get user share token");
    auto user = s_.accounts->GetUserByID(ctx.Context(), req.UserId);
    if (!user) {
      logger::Log().WithError(user.error()).Error("failed to get user by id");
      return Message<SecuredGetUserShareToken500JSONResponse>(kInternal);
    }
    return ShareTokenOf<SecuredGetUserShareToken200JSONResponse, SecuredGetUserShareToken500JSONResponse>(
        user->RerozID);
  }

  // ---- reports ----
  openapi::Response GetPredefinedReports(openapi::RequestContext& ctx, GetPredefinedReportsRequestObject req) override {
    const std::string lang = req.Params.Lang.value_or("en");
    auto l = logger::Log().WithField("params", ParamsText({{"lang", lang}}));
    l.Debug("trying to get predefined reports");
    auto list = s_.reports->GetPredefinedReports(ctx.Context(), lang);
    if (!list) {
      l.WithError(list.error()).Error("failed to get predefined reports");
      return Message<GetPredefinedReports500JSONResponse>(kInternal);
    }
    return std::make_unique<GetPredefinedReports200JSONResponse>(Summaries(*list));
  }

  openapi::Response CreateReport(openapi::RequestContext& ctx, CreateReportRequestObject req) override {
    auto c = Caller(ctx);
    auto l = logger::Log().WithField("params", ParamsText({{"name", req.Body.Name}, {"presetId", req.Body.PresetId}}));
    l.Debug("trying to create report");
    report::Report r;
    r.Name = req.Body.Name;
    if (req.Body.Content) r.Content = req.Body.Content->text;
    r.Template = req.Body.Template;
    r.TeamID = c.TeamID;
    r.PresetID = req.Body.PresetId;
    if (!req.Body.GroupId.empty()) r.GroupID = req.Body.GroupId;
    auto made = s_.reports->CreateReport(ctx.Context(), r, c.UserID, report::Permissions{true, true, true});
    if (!made) {
      l.WithError(made.error()).Error("failed to create create report");
      if (Is(made.error(), report::ErrReportOperationNotAllowed())) {
        return Message<CreateReport403JSONResponse>(made.error().Message());
      }
      if (Is(made.error(), report::ErrPresetNotFound())) return Message<CreateReport404JSONResponse>(made.error().Message());
      return Message<CreateReport500JSONResponse>(kInternal);
    }
    l.Debug("report successfully created");
    report::Report answer = *made;
    answer.CanBeDeleted = answer.CanBeUpdated = answer.NeedUpdate = false;
    return std::make_unique<CreateReport200JSONResponse>(ToModel(answer));
  }

  openapi::Response UpdateReportsFromPresets(openapi::RequestContext& ctx, UpdateReportsFromPresetsRequestObject) override {
    auto c = Caller(ctx);
    auto l = logger::Log().WithField("params", ParamsText({}));
    l.Debug("trying to update reports from presets");
    if (auto err = s_.reports->UpdateReportsFromPresets(ctx.Context(), c.UserID, c.TeamID); err) {
      l.WithError(err).Error("failed to update reports from presets");
      if (Is(err, report::ErrReportUserNotAdmin())) return Message<UpdateReportsFromPresets403JSONResponse>(err.Message());
      return Message<UpdateReportsFromPresets500JSONResponse>(kInternal);
    }
    return std::make_unique<UpdateReportsFromPresets204Response>();
  }

  openapi::Response UpdateReport(openapi::RequestContext& ctx, UpdateReportRequestObject req) override {
    auto c = Caller(ctx);
    auto l = logger::Log().WithField("params", ParamsText({{"reportId", req.ReportId}, {"name", req.Body.Name}}));
    l.Debug("trying to update report");
    report::Report r;
    r.ID = req.ReportId;
    r.Name = req.Body.Name;
    if (req.Body.Content) r.Content = req.Body.Content->text;
    r.Template = req.Body.Template;
    r.TeamID = c.TeamID;
    if (!req.Body.PresetId.empty()) r.PresetID = req.Body.PresetId;
    if (!req.Body.GroupId.empty()) r.GroupID = req.Body.GroupId;
    if (auto err = s_.reports->UpdateReport(ctx.Context(), r, c.UserID); err) {
      l.WithError(err).Error("failed to update report");
      if (Is(err, report::ErrReportNotFound())) return Message<UpdateReport404JSONResponse>(err.Message());
      if (Is(err, report::ErrReportOperationNotAllowed())) return Message<UpdateReport403JSONResponse>(err.Message());
      return Message<UpdateReport500JSONResponse>(kInternal);
    }
    l.Debug("report successfully updated");
    return std::make_unique<UpdateReport200JSONResponse>(ToModel(r));
  }

  openapi::Response DeleteReport(openapi::RequestContext& ctx, DeleteReportRequestObject req) override {
    auto c = Caller(ctx);
    auto l = logger::Log().WithField("params", ParamsText({{"reportId", req.ReportId}}));
    l.Debug("trying to delete report");
    if (auto err = s_.reports->DeleteReport(ctx.Context(), req.ReportId, c.UserID, c.TeamID); err) {
      l.WithError(err).Error("failed to delete report");
      if (Is(err, report::ErrReportNotFound())) return Message<DeleteReport404JSONResponse>(err.Message());
      if (Is(err, report::ErrReportOperationNotAllowed())) return Message<DeleteReport403JSONResponse>(err.Message());
      return Message<DeleteReport500JSONResponse>(kInternal);
    }
    l.Debug("report successfully deleted");
    return std::make_unique<DeleteReport204Response>();
  }

  openapi::Response GetReportContent(openapi::RequestContext& ctx, GetReportContentRequestObject req) override {
    auto c = Caller(ctx);
    auto l = logger::Log().WithField("params", ParamsText({{"reportId", req.ReportId}}));
    l.Debug("trying to get report content");
    auto content = s_.reports->GetReportContent(ctx.Context(), req.ReportId, c.UserID, c.TeamID);
    if (!content) {
      l.WithError(content.error()).Error("failed to get report content");
      if (Is(content.error(), report::ErrReportNotFound())) return Message<GetReportContent404JSONResponse>(content.error().Message());
      if (Is(content.error(), report::ErrReportOperationNotAllowed())) {
        return Message<GetReportContent403JSONResponse>(content.error().Message());
      }
      return Message<GetReportContent500JSONResponse>(kInternal);
    }
    return std::make_unique<GetReportContent200JSONResponse>(ResultOf(Raw(*content)));
  }

  openapi::Response GetReportTemplate(openapi::RequestContext& ctx, GetReportTemplateRequestObject req) override {
    auto c = Caller(ctx);
    auto l = logger::Log().WithField("params", ParamsText({{"reportId", req.ReportId}}));
    l.Debug("trying to get report template");
    auto t = s_.reports->GetReportTemplate(ctx.Context(), req.ReportId, c.UserID, c.TeamID);
    if (!t) {
      l.WithError(t.error()).Error("failed to get report template");
      if (Is(t.error(), report::ErrReportNotFound())) return Message<GetReportTemplate404JSONResponse>(t.error().Message());
      if (Is(t.error(), report::ErrReportOperationNotAllowed())) {
        return Message<GetReportTemplate403JSONResponse>(t.error().Message());
      }
      return Message<GetReportTemplate500JSONResponse>(kInternal);
    }
    return std::make_unique<GetReportTemplate200JSONResponse>(TextResult(*t));
  }

  template <class OK, class NotFound, class Failed>
  openapi::Response Filters(const Context& ctx, const log::Logger& l, std::string_view report_id,
                            std::string_view user_id) {
    auto f = s_.reports->GetUserReportFilters(ctx, report_id, user_id);
    if (!f) {
      l.WithError(f.error()).Error("failed to get user reports filters");
      if (Is(f.error(), report::ErrReportFilterNotFound())) return Message<NotFound>(f.error().Message());
      return Message<Failed>(kInternal);
    }
    return std::make_unique<OK>(ResultOf(Raw(*f)));
  }

  openapi::Response GetUserReportFilters(openapi::RequestContext& ctx, GetUserReportFiltersRequestObject req) override {
    auto c = Caller(ctx);
    auto l = logger::Log().WithField("params", ParamsText({{"reportId", req.ReportId}}));
    l.Debug("trying to get user report filters");
    return Filters<GetUserReportFilters200JSONResponse, GetUserReportFilters404JSONResponse,
                   GetUserReportFilters500JSONResponse>(ctx.Context(), l, req.ReportId, c.UserID);
  }

  openapi::Response SecuredGetUserReportFilters(openapi::RequestContext& ctx,
                                                SecuredGetUserReportFiltersRequestObject req) override {
    auto l = logger::Log().WithField("params", ParamsText({{"userId", req.UserId}, {"reportId", req.ReportId}}));
    return Filters<SecuredGetUserReportFilters200JSONResponse, SecuredGetUserReportFilters404JSONResponse,
                   SecuredGetUserReportFilters500JSONResponse>(ctx.Context(), l, req.ReportId, req.UserId);
  }

  openapi::Response EditReportFilters(openapi::RequestContext& ctx, EditReportFiltersRequestObject req) override {
    auto c = Caller(ctx);
    auto l = logger::Log().WithField("params", ParamsText({{"reportId", req.ReportId}}));
    l.Debug("trying to edit reports filters");
    if (auto err = s_.reports->EditReportFilters(ctx.Context(), req.ReportId, c.UserID, req.Body.text); err) {
      l.WithError(err).Error("failed to edit report filters");
      if (Is(err, report::ErrReportFilterNotFound())) return Message<EditReportFilters404JSONResponse>(err.Message());
      return Message<EditReportFilters500JSONResponse>(kInternal);
    }
    return std::make_unique<EditReportFilters204Response>();
  }

  openapi::Response GetUserReports(openapi::RequestContext& ctx, GetUserReportsRequestObject req) override {
    auto c = Caller(ctx);
    const std::string lang = req.Params.Lang.value_or("en");
    auto l = logger::Log().WithField("params", ParamsText({{"userId", req.UserId}, {"lang", lang}}));
    l.Debug("trying to get user reports");
    if (req.UserId != c.UserID || c.UserID.empty()) return std::make_unique<GetUserReports401Response>();
    auto list = s_.reports->GetUserReports(ctx.Context(), c.UserID, c.TeamID, lang);
    if (!list) {
      l.WithError(list.error()).Error("failed to get user reports");
      return Message<GetUserReports500JSONResponse>(kInternal);
    }
    return std::make_unique<GetUserReports200JSONResponse>(Summaries(*list));
  }

  openapi::Response GetUserReportTemplate(openapi::RequestContext& ctx, GetUserReportTemplateRequestObject req) override {
    auto c = Caller(ctx);
    auto l = logger::Log().WithField("params", ParamsText({{"reportId", req.ReportId}}));
    l.Debug("trying to get user report template");
    auto t = s_.reports->GetUserReportTemplate(ctx.Context(), req.ReportId, report::Caller{c.UserID, c.TeamID});
    if (!t) {
      l.WithError(t.error()).Error("failed to get user report template");
      if (Is(t.error(), report::ErrReportOperationNotAllowed())) {
        return Message<GetUserReportTemplate403JSONResponse>(t.error().Message());
      }
      return Message<GetUserReportTemplate500JSONResponse>(kInternal);
    }
    return std::make_unique<GetUserReportTemplate200JSONResponse>(TextResult(*t));
  }

  openapi::Response SecuredGetUserReportTemplate(openapi::RequestContext& ctx,
                                                 SecuredGetUserReportTemplateRequestObject req) override {
    auto l = logger::Log().WithField("params", ParamsText({{"userId", req.UserId}, {"reportId", req.ReportId}}));
    l.Debug("trying to get user report template");
    auto t = s_.reports->GetUserReportTemplate(ctx.Context(), req.ReportId, std::nullopt);
    if (!t) {
      l.WithError(t.error()).Error("failed to get user report template");
      return Message<SecuredGetUserReportTemplate500JSONResponse>(kInternal);
    }
    return std::make_unique<SecuredGetUserReportTemplate200JSONResponse>(TextResult(*t));
  }

  openapi::Response SecuredGetUserReports(openapi::RequestContext& ctx, SecuredGetUserReportsRequestObject req) override {
    auto l = logger::Log().WithField("params", ParamsText({{"teamId", req.TeamId}, {"userId", req.UserId}}));
    l.Debug("trying to get user reports");
    if (ctx.request.body.empty()) return StatusOnly(500);
    auto list = s_.reports->GetUserFullReports(ctx.Context(), req.UserId, req.TeamId,
                                               req.Body.Ids.value_or(std::vector<std::string>{}));
    if (!list) {
      l.WithError(list.error()).Error("failed to get user reports");
      return Message<SecuredGetUserReports500JSONResponse>(kInternal);
    }
    ReportsList out;
    for (const auto& r : *list) out.push_back(ToModel(r));
    return std::make_unique<SecuredGetUserReports200JSONResponse>(std::move(out));
  }

  openapi::Response ChangeReportsVendor(openapi::RequestContext& ctx, ChangeReportsVendorRequestObject req) override {
    auto l = logger::Log().WithField("vendor", req.Vendor);
    l.Info("Attempting to change reports vendor");
    if (auto err = s_.reports->ChangeVendor(ctx.Context(), req.Vendor); err) {
      l.WithError(err).Error("Failed to change reports vendor");
      return Message<ChangeReportsVendor500JSONResponse>(kInternal);
    }
    l.Info("Successfully changed reports vendor");
    return std::make_unique<ChangeReportsVendor204Response>();
  }

  // ---- domains ----
  openapi::Response GetDomainCameras(openapi::RequestContext& ctx, GetDomainCamerasRequestObject req) override {
    auto c = Caller(ctx);
    auto l = logger::Log().WithField("params", ParamsText({{"domainId", std::to_string(req.DomainId)}}));
    l.Debug("trying to get domain cameras");
    // The caller reads its own domains only: the domain of a domain token, or one the user holds
    // rights on.
    const bool own = (c.DomainID != 0 && c.DomainID == req.DomainId) ||
                     std::find(c.Domains.begin(), c.Domains.end(), req.DomainId) != c.Domains.end();
    if (!own) {
      l.Error("the domain is not one of the caller's");
      return Message<GetDomainCameras403JSONResponse>("domain access forbidden");
    }
    if (!s_.domain_cameras) {
      l.Error("failed to get domain cameras");
      return Message<GetDomainCameras500JSONResponse>(kInternal);
    }
    auto cameras = s_.domain_cameras(req.DomainId);
    if (!cameras) {
      l.WithError(cameras.error()).Error("failed to get domain cameras");
      return Message<GetDomainCameras500JSONResponse>(kInternal);
    }
    DomainCamerasList out;
    for (auto& [ap, detectors] : *cameras) {
      DomainCamera d;
      d.AccessPoint = ap;
      d.Detectors = detectors;
      out.push_back(std::move(d));
    }
    l.Debug("got domain cameras");
    return std::make_unique<GetDomainCameras200JSONResponse>(std::move(out));
  }

  // ---- widgets ----
  openapi::Response GetWidgets(openapi::RequestContext& ctx, GetWidgetsRequestObject) override {
    logger::Log().Debug("trying to get predefined widgets");
    auto list = s_.widgets->GetPredefinedWidgets(ctx.Context());
    if (!list) {
      logger::Log().WithError(list.error()).Error("failed to get predefined widgets");
      return Message<GetWidgets500JSONResponse>(kInternal);
    }
    return std::make_unique<GetWidgets200JSONResponse>(ToWidgets(*list));
  }

  openapi::Response UpdateWidgetsFromPresets(openapi::RequestContext& ctx, UpdateWidgetsFromPresetsRequestObject) override {
    auto c = Caller(ctx);
    auto l = logger::Log().WithField("params", ParamsText({}));
    l.Debug("trying to update user widgets from presets");
    if (auto err = s_.widgets->UpdateWidgetsFromPresets(ctx.Context(), c.UserID); err) {
      l.WithError(err).Error("failed to update widget from presets");
      return Message<UpdateWidgetsFromPresets500JSONResponse>(kInternal);
    }
    return std::make_unique<UpdateWidgetsFromPresets204Response>();
  }

  openapi::Response GetUserWidgets(openapi::RequestContext& ctx, GetUserWidgetsRequestObject req) override {
    auto c = Caller(ctx);
    auto l = logger::Log().WithField("params", ParamsText({{"userId", req.UserId}}));
    l.Debug("trying to get user widgets");
    if (req.UserId != c.UserID || c.UserID.empty()) return Message<GetUserWidgets403JSONResponse>("invalid user id");
    auto list = s_.widgets->GetUserWidgets(ctx.Context(), c.UserID);
    if (!list) {
      l.WithError(list.error()).Error("failed to get user widgets");
      return Message<GetUserWidgets500JSONResponse>(kInternal);
    }
    return std::make_unique<GetUserWidgets200JSONResponse>(ToWidgets(*list));
  }

  openapi::Response CreateWidget(openapi::RequestContext& ctx, CreateWidgetRequestObject req) override {
    auto c = Caller(ctx);
    auto l = logger::Log().WithField("params", ParamsText({{"userId", req.UserId}, {"type", req.Body.Type}}));
    l.Debug("trying to create widget");
    if (req.UserId != c.UserID || c.UserID.empty()) return Message<CreateWidget403JSONResponse>("invalid user id");
    widget::Widget w;
    w.UserID = req.UserId;
    w.Name = req.Body.Name;
    w.Description = req.Body.Description;
    w.Type = req.Body.Type;
    w.Properties = req.Body.Properties.text;
    auto made = s_.widgets->CreateWidget(ctx.Context(), std::move(w));
    if (!made) {
      l.WithError(made.error()).Error("failed to create widget");
      return Message<CreateWidget500JSONResponse>(kInternal);
    }
    l.Debug("widget successfully created");
    return std::make_unique<CreateWidget200JSONResponse>(ToWidget(*made));
  }

  openapi::Response UpdateWidget(openapi::RequestContext& ctx, UpdateWidgetRequestObject req) override {
    auto c = Caller(ctx);
    auto l = logger::Log().WithField("params", ParamsText({{"userId", req.UserId}, {"widgetId", req.WidgetId}}));
    l.Debug("trying to update widget");
    if (req.UserId != c.UserID || c.UserID.empty()) {
      return Message<UpdateWidget403JSONResponse>("widget not belongs to user");
    }
    widget::Widget w;
    w.ID = req.WidgetId;
    w.UserID = req.UserId;
    w.Name = req.Body.Name;
    w.Description = req.Body.Description;
    w.Type = req.Body.Type;
    w.Properties = req.Body.Properties.text;
    auto stored = s_.widgets->UpdateWidget(ctx.Context(), w);
    if (!stored) {
      l.WithError(stored.error()).Error("failed to update widget");
      if (Is(stored.error(), widget::ErrWidgetOperationNotAllowed())) {
        return Message<UpdateWidget403JSONResponse>(stored.error().Message());
      }
      return Message<UpdateWidget500JSONResponse>(kInternal);
    }
    l.Debug("widget successfully updated");
    return std::make_unique<UpdateWidget200JSONResponse>(ToWidget(*stored));
  }

  openapi::Response DeleteWidget(openapi::RequestContext& ctx, DeleteWidgetRequestObject req) override {
    auto c = Caller(ctx);
    auto l = logger::Log().WithField("params", ParamsText({{"userId", req.UserId}, {"widgetId", req.WidgetId}}));
    l.Debug("trying to delete widget");
    if (req.UserId != c.UserID || c.UserID.empty()) {
      return Message<DeleteWidget403JSONResponse>("widget not belongs to user");
    }
    if (auto err = s_.widgets->DeleteWidget(ctx.Context(), req.WidgetId, c.UserID); err) {
      l.WithError(err).Error("failed to delete widget");
      if (Is(err, widget::ErrWidgetOperationNotAllowed())) return Message<DeleteWidget403JSONResponse>(err.Message());
      return Message<DeleteWidget500JSONResponse>(kInternal);
    }
    l.Debug("widget successfully deleted");
    return std::make_unique<DeleteWidget204Response>();
  }

  // ---- parking templates ----
  openapi::Response GetParkingTemplates(openapi::RequestContext& ctx, GetParkingTemplatesRequestObject) override {
    auto c = Caller(ctx);
    auto list = s_.parking_templates->Get(ctx.Context(), c.UserRerozID);
    if (!list) {
      logger::Log().WithError(list.error()).Error("failed to get parking templates");
      return Message<GetParkingTemplates500JSONResponse>(kInternal);
    }
    std::vector<ParkingTemplate> out;
    for (const auto& t : *list) out.push_back(ToTemplate(t));
    return std::make_unique<GetParkingTemplates200JSONResponse>(std::move(out));
  }

  openapi::Response CreateParkingTemplate(openapi::RequestContext& ctx, CreateParkingTemplateRequestObject req) override {
    auto c = Caller(ctx);
    auto id = s_.parking_templates->Create(ctx.Context(), c.UserRerozID, ToParams(req.Body));
    if (!id) {
      logger::Log().WithError(id.error()).Error("failed to create parking template");
      // A period that is no date-time is the caller's to mend.
      if (Is(id.error(), dashboard::ErrBadPeriod())) return Message<CreateParkingTemplate400JSONResponse>(id.error().Message());
      return Message<CreateParkingTemplate500JSONResponse>(kInternal);
    }
    return std::make_unique<CreateParkingTemplate201JSONResponse>(*id);
  }

  openapi::Response UpdateParkingTemplate(openapi::RequestContext& ctx, UpdateParkingTemplateRequestObject req) override {
    auto c = Caller(ctx);
    if (auto err = s_.parking_templates->Update(ctx.Context(), req.Params.Id, c.UserRerozID, ToParams(req.Body)); err) {
      logger::Log().WithError(err).Error("failed to update parking template");
      if (Is(err, dashboard::ErrBadPeriod())) return Message<UpdateParkingTemplate400JSONResponse>(err.Message());
      return Message<UpdateParkingTemplate500JSONResponse>(kInternal);
    }
    return std::make_unique<UpdateParkingTemplate204Response>();
  }

  openapi::Response DeleteParkingTemplate(openapi::RequestContext& ctx, DeleteParkingTemplateRequestObject req) override {
    auto c = Caller(ctx);
    if (auto err = s_.parking_templates->Delete(ctx.Context(), req.Params.Id, c.UserRerozID); err) {
      logger::Log().WithError(err).Error("failed to delete parking template");
      return Message<DeleteParkingTemplate500JSONResponse>(kInternal);
    }
    return std::make_unique<DeleteParkingTemplate204Response>();
  }

 private:
  static auth::ZarnexDataClaims Caller(openapi::RequestContext& ctx) {
    return data::rest::ClaimsFromRequest(ctx.request).value_or(auth::ZarnexDataClaims{});
  }

  template <class OK, class Failed>
  openapi::Response ShareTokenOf(int64_t reroz_id) {
    auto token = s_.auth->GetShareToken(reroz_id);
    if (!token) {
      logger::Log().WithError(token.error()).Error("failed to get user share token");
      return Message<Failed>(kInternal);
    }
    ShareTokenInfo out;
    out.ShareToken = std::move(*token);
    return std::make_unique<OK>(std::move(out));
  }

  Services s_;
  HandlerOptions o_;
  http::Handler metrics_;
};

}  // namespace

std::string OperationGroup(std::string_view name) {
  for (const auto& r : Routes()) {
    if (r.name != name) continue;
    const std::string_view p = r.path;
    if (p.find("widgets") != std::string_view::npos) return "widgets";
    if (p.find("share/token") != std::string_view::npos || p == "/userInfo") return "users";
    if (p.find("/auth/") != std::string_view::npos) return "private";
    if (p.starts_with("/domains")) return "domains";
    if (p.find("monitoring") != std::string_view::npos) return "monitoring";
    if (p.find("dashboards") != std::string_view::npos) return "dashboards";
    if (p.find("reports") != std::string_view::npos || p.find("{reportId}") != std::string_view::npos) {
      return "reports";
    }
    return "common";
  }
  return "common";
}

std::shared_ptr<http::Router> NewHandler(Services services, HandlerOptions opts,
                                         std::shared_ptr<middleware::RequestMetricsRegistry> registry,
                                         http::Handler metrics_handler) {
  data::rest::SurfaceOptions so;
  so.admission = opts.admission;
  so.show_swagger_api = opts.show_swagger_api;
  auto handlers = std::make_shared<Handlers>(std::move(services), std::move(opts), std::move(metrics_handler));
  return data::rest::MountSurface(handlers, std::move(registry), kBasePath, SpecJSON, "ZarnexData Backend", so,
                                  [](const http::RouteGroup& g, AuthMiddleWares& a, StrictServerInterface& si,
                                     const openapi::RegisterOptions& ro) { RegisterHandlersWithOptions(g, a, si, ro); });
}

}  // namespace zc::data::backend::rest
