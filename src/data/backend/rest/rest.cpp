#include "data/backend/rest/rest.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "common/openapi/bind.h"
#include "data/backend/rest/api.h"
#include "data/config/config.h"
#include "data/logger/logger.h"

namespace zc::data::backend::rest {
namespace {

// The title and description of a monitoring page that its columns cannot hold (1024 and 4096
// characters), named: the client's mistake, refused before the store is asked.
std::optional<std::string> LongerThanItsColumn(std::string_view title, std::string_view description) {
  auto characters = [](std::string_view s) {
    size_t n = 0;
    for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    return n;
  };
  if (characters(title) > 1024) return std::string("title is longer than 1024 characters");
  if (characters(description) > 4096) return std::string("description is longer than 4096 characters");
  return std::nullopt;
}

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

std::optional<zc::json::RawMessage> RawOrNull(const std::optional<std::string>& json) {
  if (!json) return std::nullopt;
  return zc::json::RawMessage{*json};
}

Dashboard ToDashboard(const dashboard::Dashboard& d, std::string_view caller) {
  Dashboard m;
  m.CommonFilter = d.CommonFilter;
  m.CommonFilterValue = RawOrNull(d.CommonFilterValue);
  m.Description = d.Description;
  m.ForkId = d.ForkID.value_or("");
  m.ForkRevision = d.ForkRevision.value_or("");
  m.Id = d.ID;
  m.Installed = d.Installed;
  m.Lang = d.Lang;
  m.Layout = RawOrNull(d.Layout);
  m.Owner = d.UserID && !caller.empty() && *d.UserID == caller;
  m.Public = d.Public;
  m.Revision = d.Revision;
  m.ServiceMode = d.ServiceMode;
  m.Style = RawOrNull(d.Style);
  m.Tags = d.Tags;
  m.Title = d.Title;
  m.UpdateInstalled = d.UpdateInstalled;
  m.Version = d.Version;
  m.Widgets = RawOrNull(d.Widgets);
  return m;
}

DashboardInfo ToInfo(const dashboard::Dashboard& d) {
  DashboardInfo m;
  m.Description = d.Description;
  m.Downloads = d.Downloads;
  m.Id = d.ID;
  m.Lang = d.Lang;
  m.OwnerName = d.Owner;
  m.Public = d.Public;
  m.Revision = d.Revision;
  m.ServiceMode = d.ServiceMode;
  m.Tags = d.Tags;
  m.Title = d.Title;
  m.Trend = d.Trend;
  return m;
}

std::optional<std::string> TextOf(const std::optional<zc::json::RawMessage>& raw) {
  if (!raw) return std::nullopt;
  return raw->text;
}

dashboard::Dashboard FromParams(const DashboardParams& b, const std::string& owner) {
  dashboard::Dashboard d;
  d.Title = b.Title.value_or("");
  d.Description = b.Description.value_or("");
  d.Tags = b.Tags.value_or("");
  d.Lang = b.Lang.value_or("");
  d.Version = b.Version.value_or(0);
  d.Revision = b.Revision.value_or("");
  d.Public = b.Public;
  d.ServiceMode = b.ServiceMode;
  d.Widgets = TextOf(b.Widgets);
  d.Layout = TextOf(b.Layout);
  d.Style = TextOf(b.Style);
  d.CommonFilter = b.CommonFilter;
  d.CommonFilterValue = TextOf(b.CommonFilterValue);
  if (!b.ForkId.empty()) d.ForkID = b.ForkId;
  d.UserID = owner;
  return d;
}

Monitoring ToPage(const monitoring::Monitoring& m, bool null_documents) {
  Monitoring out;
  out.Description = m.Description;
  out.Id = m.ID;
  out.Layout = RawOrNull(m.Layout);
  out.Widgets = RawOrNull(m.Widgets);
  // A listed page whose document column is NULL carries null.
  if (null_documents && !out.Layout) out.Layout = zc::json::RawMessage{"null"};
  if (null_documents && !out.Widgets) out.Widgets = zc::json::RawMessage{"null"};
  out.Public = m.Public;
  out.Title = m.Title;
  return out;
}

std::vector<Monitoring> ToPages(const std::vector<monitoring::Monitoring>& list) {
  std::vector<Monitoring> out;
  for (const auto& m : list) out.push_back(ToPage(m, true));
  return out;
}

openapi::Response StatusOnly(int status) {
  return std::make_unique<openapi::FuncResponse>([status](http::ResponseWriter& w) { return openapi::WriteStatus(w, status); });
}

class Handlers final : public StrictServerInterface, public AuthMiddleWares {
 public:
  Handlers(Services s, HandlerOptions o, http::Handler metrics)
      : s_(std::move(s)), o_(std::move(o)), metrics_(std::move(metrics)) {}

  // ---- security ----
  // The routes under /secured/: admitted before this by the wrapper of every route of the
  // surface (SecuredRoutesAdmission).
  void ServiceAdmissionAuthMiddleWare(http::ResponseWriter& w, http::Request& r, const http::Handler& next) override {
    next(w, r);
  }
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
      // A report is its query document: one sent without it is the caller's to mend.
      if (Is(made.error(), report::ErrReportNoContent())) {
        return Message<CreateReport400JSONResponse>("content is required: a report is its query document");
      }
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

  // ---- dashboards ----
  template <class R>
  openapi::Response Refuse(const log::Logger& l, const auth::UserPermissions& p, std::string text,
                           std::optional<std::pair<bool, bool>> flags = std::nullopt) {
    auto e = l.WithField("permissions", auth::PermissionsJSON(p));
    if (flags) e = e.WithField("public", flags->first).WithField("serviceMode", flags->second);
    e.Error(text);
    return Message<R>(std::move(text));
  }

  // The recognised errors of the dashboard service, with their statuses; others are 500.
  template <class NotFound, class Forbidden, class Failed>
  openapi::Response DashboardError(const log::Logger& l, const zc::Error& err, std::string_view line) {
    l.WithError(err).Error(line);
    if (Is(err, dashboard::ErrDashboardNotFound())) return Message<NotFound>(err.Message());
    if (Is(err, dashboard::ErrDashboardAccessDenied()) || Is(err, dashboard::ErrDashboardUpdateNotAllowed())) {
      return Message<Forbidden>(err.Message());
    }
    return Message<Failed>(kInternal);
  }

  openapi::Response GetPredefinedDashboards(openapi::RequestContext& ctx, GetPredefinedDashboardsRequestObject req) override {
    auto c = Caller(ctx);
    const auto& q = req.Params;
    auto l = logger::Log().WithField(
        "params", ParamsText({{"q", q.Q.value_or("")}, {"lang", q.Lang.value_or("")},
                              {"page", std::to_string(q.Page.value_or(0))},
                              {"rowsPerPage", std::to_string(q.RowsPerPage.value_or(0))}}));
    l.Debug("trying to get predefined dashboards");
    const auto& p = c.Permissions;
    if (!p.CanViewDashboardsInMarketplace) {
      return Refuse<GetPredefinedDashboards403JSONResponse>(l, p, "user does not have permissions to view dashboards in marketplace");
    }
    const int64_t page = q.Page && *q.Page > 0 ? *q.Page : 1;
    int64_t rows = q.RowsPerPage && *q.RowsPerPage > 0 ? *q.RowsPerPage : 10;
    rows = std::min<int64_t>(rows, 1000);  // one page is bounded
    if (page > (int64_t{1} << 40)) return std::make_unique<GetPredefinedDashboards200JSONResponse>(
        GetPredefinedDashboards200JSONResponseBody{std::vector<DashboardInfo>{}, 0});
    auto list = s_.dashboards->GetPredefinedDashboards(ctx.Context(), q.Q.value_or(""), page, rows,
                                                       !p.CanCreateAndEditDashboardsInMarketplace);
    if (!list) {
      l.WithError(list.error()).Error("failed to get predefined dashboards");
      return Message<GetPredefinedDashboards500JSONResponse>(kInternal);
    }
    GetPredefinedDashboards200JSONResponseBody body;
    body.Result = std::vector<DashboardInfo>{};
    for (const auto& d : *list) body.Result->push_back(ToInfo(d));
    body.Total = list->empty() ? 0 : list->front().RowsCount;
    return std::make_unique<GetPredefinedDashboards200JSONResponse>(std::move(body));
  }

  openapi::Response CreateDashboard(openapi::RequestContext& ctx, CreateDashboardRequestObject req) override {
    auto c = Caller(ctx);
    auto l = logger::Log().WithField("params", ParamsText({{"title", req.Body.Title.value_or("")}}));
    l.Debug("trying to create dashboard");
    const auto& p = c.Permissions;
    const bool market = req.Body.Public || req.Body.ServiceMode;
    if (!p.CanCreateDashboards || (market && !p.CanCreateAndEditDashboardsInMarketplace)) {
      return Refuse<CreateDashboard403JSONResponse>(l, p, "user does not have permissions to create dashboards",
                                                    std::pair{req.Body.Public, req.Body.ServiceMode});
    }
    auto made = s_.dashboards->CreateDashboard(ctx.Context(), FromParams(req.Body, c.UserID));
    if (!made) {
      l.WithError(made.error()).Error("failed to create dashboard");
      return Message<CreateDashboard500JSONResponse>(kInternal);
    }
    l.Debug("dashboard successfully created");
    return std::make_unique<CreateDashboard200JSONResponse>(ToDashboard(*made, c.UserID));
  }

  openapi::Response UpdateDashboard(openapi::RequestContext& ctx, UpdateDashboardRequestObject req) override {
    auto c = Caller(ctx);
    auto l = logger::Log().WithField("params", ParamsText({{"dashboardId", req.DashboardId}}));
    l.Debug("trying to update dashboard");
    const auto& p = c.Permissions;
    const bool market = req.Body.Public || req.Body.ServiceMode;
    if (!p.CanEditDashboards || (market && !p.CanCreateAndEditDashboardsInMarketplace)) {
      return Refuse<UpdateDashboard403JSONResponse>(l, p, "user does not have permissions to edit dashboards",
                                                    std::pair{req.Body.Public, req.Body.ServiceMode});
    }
    auto d = FromParams(req.Body, c.UserID);
    d.ID = req.DashboardId;
    auto stored = s_.dashboards->UpdateDashboard(ctx.Context(), d, p.CanCreateAndEditDashboardsInMarketplace);
    if (!stored) {
      return DashboardError<UpdateDashboard404JSONResponse, UpdateDashboard403JSONResponse, UpdateDashboard500JSONResponse>(
          l, stored.error(), "failed to update dashboard");
    }
    l.Debug("dashboard successfully updated");
    return std::make_unique<UpdateDashboard200JSONResponse>(ToDashboard(*stored, c.UserID));
  }

  openapi::Response DeleteDashboard(openapi::RequestContext& ctx, DeleteDashboardRequestObject req) override {
    auto c = Caller(ctx);
    auto l = logger::Log().WithField("params", ParamsText({{"dashboardId", req.DashboardId}}));
    l.Debug("trying to delete dashboard");
    const auto& p = c.Permissions;
    if (!p.CanEditDashboards) {
      return Refuse<DeleteDashboard403JSONResponse>(l, p, "user does not have permissions to edit dashboards");
    }
    auto d = s_.dashboards->GetDashboard(ctx.Context(), req.DashboardId, c.UserID);
    if (!d) {
      return DashboardError<DeleteDashboard404JSONResponse, DeleteDashboard403JSONResponse, DeleteDashboard500JSONResponse>(
          l, d.error(), "failed to get dashboard");
    }
    if ((d->Public || d->ServiceMode || !d->UserID) && !p.CanCreateAndEditDashboardsInMarketplace) {
      return Refuse<DeleteDashboard403JSONResponse>(l, p, "user does not have permissions to delete dashboards from marketplace",
                                                    std::pair{d->Public, d->ServiceMode});
    }
    if (auto err = s_.dashboards->DeleteDashboard(ctx.Context(), req.DashboardId); err) {
      return DashboardError<DeleteDashboard404JSONResponse, DeleteDashboard403JSONResponse, DeleteDashboard500JSONResponse>(
          l, err, "failed to delete dashboard");
    }
    if (s_.drop_from_deliveries) {
      // The dashboard stays deleted when its deliveries cannot be dropped.
      if (auto err = s_.drop_from_deliveries(ctx.Context(), "dashboards", req.DashboardId); err) {
        l.WithError(err).Error("failed to delete dashboard from scheduled tasks");
        return Message<DeleteDashboard500JSONResponse>(kInternal);
      }
    }
    l.Debug("dashboard successfully deleted");
    return std::make_unique<DeleteDashboard204Response>();
  }

  openapi::Response GetDashboard(openapi::RequestContext& ctx, GetDashboardRequestObject req) override {
    if (s_.count_dashboard_view) s_.count_dashboard_view();
    auto c = Caller(ctx);
    auto l = logger::Log().WithField("params", ParamsText({{"dashboardId", req.DashboardId}}));
    l.Debug("trying to get dashboard");
    const auto& p = c.Permissions;
    if (!p.CanViewDashboards) return Refuse<GetDashboard403JSONResponse>(l, p, "user does not have permissions to view dashboards");
    auto d = s_.dashboards->GetDashboard(ctx.Context(), req.DashboardId, c.UserID);
    if (!d) {
      return DashboardError<GetDashboard404JSONResponse, GetDashboard403JSONResponse, GetDashboard500JSONResponse>(
          l, d.error(), "failed to get dashboard with extended info");
    }
    if ((d->Public && !p.CanViewDashboardsInMarketplace) || (d->ServiceMode && !p.CanCreateAndEditDashboardsInMarketplace)) {
      return Refuse<GetDashboard403JSONResponse>(l, p, "user does not have permissions to view or edit dashboards in marketplace",
                                                 std::pair{d->Public, d->ServiceMode});
    }
    l.Debug("Dashboard successfully retrieved");
    return std::make_unique<GetDashboard200JSONResponse>(ToDashboard(*d, c.UserID));
  }

  // Fork, clone and install: the dashboard is read first, then the right, then the service mode.
  template <class OK, class Bad, class Forbidden, class NotFound, class Failed>
  openapi::Response Take(openapi::RequestContext& ctx, const std::string& id, std::string_view opening,
                         std::string_view failure, std::string_view success,
                         Result<dashboard::Dashboard> (dashboard::Service::*op)(const Context&, std::string_view,
                                                                                  std::string_view)) {
    auto c = Caller(ctx);
    auto l = logger::Log().WithField("params", ParamsText({{"dashboardId", id}}));
    l.Debug(opening);
    auto d = s_.dashboards->GetDashboardByID(ctx.Context(), id);
    if (!d) return DashboardError<NotFound, Forbidden, Failed>(l, d.error(), "failed to get dashboard");
    const auto& p = c.Permissions;
    if (!p.CanCreateDashboards) return Refuse<Forbidden>(l, p, "user does not have permissions to create dashboards");
    if (d->ServiceMode) {
      l.WithField("serviceMode", true).Error("dashboard is in the service mode");
      return Message<Failed>("dashboard is in the service mode");
    }
    auto made = ((*s_.dashboards).*op)(ctx.Context(), id, c.UserID);
    if (!made) {
      if (Is(made.error(), dashboard::ErrInstallOwnDashboard())) {
        l.WithError(made.error()).Error(failure);
        return Message<Bad>(made.error().Message());
      }
      return DashboardError<NotFound, Forbidden, Failed>(l, made.error(), failure);
    }
    l.Debug(success);
    return std::make_unique<OK>(ToDashboard(*made, c.UserID));
  }

  openapi::Response ForkDashboard(openapi::RequestContext& ctx, ForkDashboardRequestObject req) override {
    return Take<ForkDashboard200JSONResponse, ForkDashboard403JSONResponse, ForkDashboard403JSONResponse,
                ForkDashboard404JSONResponse, ForkDashboard500JSONResponse>(
        ctx, req.DashboardId, "trying to fork dashboard", "failed to fork dashboard", "dashboard successfully forked",
        &dashboard::Service::ForkDashboard);
  }
  openapi::Response CloneDashboard(openapi::RequestContext& ctx, CloneDashboardRequestObject req) override {
    return Take<CloneDashboard200JSONResponse, CloneDashboard403JSONResponse, CloneDashboard403JSONResponse,
                CloneDashboard404JSONResponse, CloneDashboard500JSONResponse>(
        ctx, req.DashboardId, "trying to clone dashboard", "failed to clone dashboard", "dashboard successfully cloned",
        &dashboard::Service::CloneDashboard);
  }
  openapi::Response InstallDashboard(openapi::RequestContext& ctx, InstallDashboardRequestObject req) override {
    return Take<InstallDashboard200JSONResponse, InstallDashboard400JSONResponse, InstallDashboard403JSONResponse,
                InstallDashboard404JSONResponse, InstallDashboard500JSONResponse>(
        ctx, req.DashboardId, "trying to install dashboard", "failed to install dashboard",
        "dashboard successfully installed", &dashboard::Service::InstallDashboard);
  }

  openapi::Response UninstallDashboard(openapi::RequestContext& ctx, UninstallDashboardRequestObject req) override {
    auto c = Caller(ctx);
    auto l = logger::Log().WithField("params", ParamsText({{"dashboardId", req.DashboardId}}));
    l.Debug("trying to uninstall dashboard");
    const auto& p = c.Permissions;
    if (!p.CanEditDashboards) {
      return Refuse<UninstallDashboard403JSONResponse>(l, p, "user does not have permissions to edit or delete dashboards");
    }
    if (auto err = s_.dashboards->UninstallDashboard(ctx.Context(), req.DashboardId, c.UserID); err) {
      l.WithError(err).Error("failed to uninstall dashboard");
      if (Is(err, dashboard::ErrDashboardNotFound())) return Message<UninstallDashboard404JSONResponse>(err.Message());
      if (Is(err, dashboard::ErrDashboardNotInstalled())) return Message<UninstallDashboard400JSONResponse>(err.Message());
      return StatusOnly(500);
    }
    l.Debug("dashboard successfully uninstalled");
    return std::make_unique<UninstallDashboard200Response>();
  }

  openapi::Response ServiceDashboard(openapi::RequestContext& ctx, ServiceDashboardRequestObject req) override {
    auto c = Caller(ctx);
    auto l = logger::Log().WithField("params", ParamsText({{"dashboardId", req.DashboardId}}));
    l.Debug("trying to set service mode for the dashboard");
    const auto& p = c.Permissions;
    if (!p.CanCreateAndEditDashboardsInMarketplace) {
      return Refuse<ServiceDashboard403JSONResponse>(l, p, "user does not have permissions to edit dashboards");
    }
    if (auto err = s_.dashboards->SetServiceMode(ctx.Context(), req.DashboardId, req.Body.ServiceMode); err) {
      return DashboardError<ServiceDashboard404JSONResponse, ServiceDashboard403JSONResponse, ServiceDashboard500JSONResponse>(
          l, err, "failed to set service mode for the dashboard");
    }
    l.Debug("successfully set service mode for the dashboard");
    return std::make_unique<ServiceDashboard200Response>();
  }

  openapi::Response ManageDashboardSharing(openapi::RequestContext& ctx, ManageDashboardSharingRequestObject req) override {
    auto c = Caller(ctx);
    auto l = logger::Log().WithField("params", ParamsText({{"dashboardId", req.DashboardId}}));
    l.Debug("trying to manage dashboard sharing");
    const auto& p = c.Permissions;
    if (!p.CanShareDashboards) {
      return Refuse<ManageDashboardSharing403JSONResponse>(l, p, "user does not have permissions to share dashboards");
    }
    auto err = s_.dashboards->ManageDashboardSharing(
        ctx.Context(), req.DashboardId, dashboard::Caller{c.UserID, p.CanCreateAndEditDashboardsInMarketplace},
        req.Body.ShareWithUsers.value_or(std::vector<int64_t>{}), req.Body.RemoveFromUsers.value_or(std::vector<int64_t>{}));
    if (err) {
      return DashboardError<ManageDashboardSharing404JSONResponse, ManageDashboardSharing403JSONResponse,
                            ManageDashboardSharing500JSONResponse>(l, err, "failed to manage dashboard sharing");
    }
    l.Debug("successfully managed dashboard sharing");
    return std::make_unique<ManageDashboardSharing200Response>();
  }

  openapi::Response GetDashboardUsers(openapi::RequestContext& ctx, GetDashboardUsersRequestObject req) override {
    auto c = Caller(ctx);
    auto l = logger::Log().WithField("params", ParamsText({{"dashboardId", req.DashboardId}}));
    l.Debug("trying to get dashboard users");
    const auto& p = c.Permissions;
    if (!p.CanViewDashboards) {
      return Refuse<GetDashboardUsers403JSONResponse>(l, p, "user does not have permissions to view dashboards");
    }
    auto users = s_.dashboards->GetDashboardUsers(ctx.Context(), req.DashboardId,
                                                  dashboard::Caller{c.UserID, p.CanCreateAndEditDashboardsInMarketplace});
    if (!users) {
      l.WithError(users.error()).Error("failed to get dashboard users");
      if (Is(users.error(), dashboard::ErrDashboardAccessDenied())) {
        return Message<GetDashboardUsers403JSONResponse>(users.error().Message());
      }
      return Message<GetDashboardUsers500JSONResponse>(kInternal);
    }
    return std::make_unique<GetDashboardUsers200JSONResponse>(std::move(*users));
  }

  openapi::Response GetUserDashboards(openapi::RequestContext& ctx, GetUserDashboardsRequestObject req) override {
    auto c = Caller(ctx);
    auto l = logger::Log().WithField("params", ParamsText({{"userId", req.UserId}}));
    l.Debug("trying to get user dashboards");
    const auto& p = c.Permissions;
    if (!p.CanViewDashboards) {
      return Refuse<GetUserDashboards403JSONResponse>(l, p, "user does not have permissions to view dashboards");
    }
    if (req.UserId != "my" && (req.UserId != c.UserID || c.UserID.empty())) {
      return std::make_unique<GetUserDashboards401Response>();
    }
    auto list = s_.dashboards->GetUserDashboards(ctx.Context(), c.UserID);
    if (!list) {
      l.WithError(list.error()).Error("failed to get user dashboards");
      return Message<GetUserDashboards500JSONResponse>(kInternal);
    }
    std::vector<Dashboard> out;
    for (const auto& d : *list) out.push_back(ToDashboard(d, c.UserID));
    return std::make_unique<GetUserDashboards200JSONResponse>(std::move(out));
  }

  openapi::Response SecuredGetDashboard(openapi::RequestContext& ctx, SecuredGetDashboardRequestObject req) override {
    auto l = logger::Log().WithField("params", ParamsText({{"dashboardId", req.DashboardId}}));
    l.Debug("trying to get dashboard securely");
    auto d = s_.dashboards->GetDashboardByID(ctx.Context(), req.DashboardId);
    if (!d) {
      return DashboardError<SecuredGetDashboard404JSONResponse, SecuredGetDashboard500JSONResponse,
                            SecuredGetDashboard500JSONResponse>(l, d.error(), "failed to get dashboard");
    }
    return std::make_unique<SecuredGetDashboard200JSONResponse>(ToDashboard(*d, ""));
  }

  // ---- monitoring ----
  openapi::Response GetMonitoringList(openapi::RequestContext& ctx, GetMonitoringListRequestObject) override {
    auto c = Caller(ctx);
    auto l = logger::Log().WithField("params", ParamsText({}));
    l.Debug("Trying to get monitoring list");
    if (!c.Permissions.CanViewMonitoring) {
      return Refuse<GetMonitoringList403JSONResponse>(l, c.Permissions, "user does not have permissions to get monitoring list");
    }
    auto list = s_.monitoring->GetMonitoringListForUser(ctx.Context(), c.UserID);
    if (!list) {
      l.WithError(list.error()).Error("failed to get monitoring list");
      return StatusOnly(500);
    }
    return std::make_unique<GetMonitoringList200JSONResponse>(ToPages(*list));
  }

  openapi::Response GetPublicMonitoringList(openapi::RequestContext& ctx, GetPublicMonitoringListRequestObject) override {
    auto c = Caller(ctx);
    auto l = logger::Log().WithField("params", ParamsText({}));
    l.Debug("Trying to get public monitoring list");
    if (!c.Permissions.CanViewMonitoring) {
      return Refuse<GetPublicMonitoringList403JSONResponse>(l, c.Permissions,
                                                            "user does not have permissions to get public monitoring list");
    }
    auto list = s_.monitoring->GetPublicMonitoringList(ctx.Context());
    if (!list) {
      l.WithError(list.error()).Error("failed to get public monitoring list");
      return StatusOnly(500);
    }
    return std::make_unique<GetPublicMonitoringList200JSONResponse>(ToPages(*list));
  }

  static monitoring::Monitoring PageOf(const MonitoringParams& b, std::string id, std::string owner) {
    monitoring::Monitoring m;
    m.ID = std::move(id);
    m.Title = b.Title;
    m.Description = b.Description;
    m.UserID = std::move(owner);
    m.Layout = TextOf(b.Layout);
    m.Widgets = TextOf(b.Widgets);
    m.Public = b.Public;
    return m;
  }

  openapi::Response CreateMonitoring(openapi::RequestContext& ctx, CreateMonitoringRequestObject req) override {
    auto c = Caller(ctx);
    auto l = logger::Log().WithField("params", ParamsText({{"title", req.Body.Title}}));
    l.Debug("Trying to create monitoring");
    if (ctx.request.body.empty()) return Message<CreateMonitoring400JSONResponse>("monitoring is nil");
    if (auto why = LongerThanItsColumn(req.Body.Title, req.Body.Description)) {
      return Message<CreateMonitoring400JSONResponse>(*why);
    }
    const auto& p = c.Permissions;
    if (!p.CanEditMonitoring) {
      return Refuse<CreateMonitoring403JSONResponse>(l, p, "user does not have permissions to create monitoring");
    }
    if (req.Body.Public && !p.CanCreateAndEditDashboardsInMarketplace) {
      return Refuse<CreateMonitoring403JSONResponse>(l, p, "user does not have permissions to create public monitoring");
    }
    auto id = s_.monitoring->CreateMonitoring(ctx.Context(), PageOf(req.Body, "", c.UserID));
    if (!id) {
      l.WithError(id.error()).Error("Failed to create monitoring");
      return StatusOnly(500);
    }
    return std::make_unique<CreateMonitoring200JSONResponse>(CreateMonitoring200JSONResponseBody{*id});
  }

  openapi::Response UpdateMonitoring(openapi::RequestContext& ctx, UpdateMonitoringRequestObject req) override {
    auto c = Caller(ctx);
    auto l = logger::Log().WithField("params", ParamsText({{"monitoringId", req.MonitoringId}}));
    l.Debug("Trying to update monitoring");
    if (ctx.request.body.empty()) return Message<UpdateMonitoring400JSONResponse>("monitoring is nil");
    if (auto why = LongerThanItsColumn(req.Body.Title, req.Body.Description)) {
      return Message<UpdateMonitoring400JSONResponse>(*why);
    }
    const auto& p = c.Permissions;
    if (!p.CanEditMonitoring) {
      return Refuse<UpdateMonitoring403JSONResponse>(l, p, "user does not have permissions to update monitoring");
    }
    auto stored = s_.monitoring->GetMonitoringByID(ctx.Context(), req.MonitoringId);
    if (!stored) {
      l.WithError(stored.error()).Error("Failed to update monitoring");
      return StatusOnly(500);
    }
    if (!*stored) return Message<UpdateMonitoring404JSONResponse>("monitoring not found");
    if (((*stored)->Public || req.Body.Public) && !p.CanCreateAndEditDashboardsInMarketplace) {
      return Refuse<UpdateMonitoring403JSONResponse>(l, p, "user does not have permissions to update public monitoring");
    }
    auto page = PageOf(req.Body, req.MonitoringId, c.UserID);
    if (auto err = s_.monitoring->UpdateMonitoring(ctx.Context(), page); err) {
      l.WithError(err).Error("Failed to update monitoring");
      return StatusOnly(500);
    }
    return std::make_unique<UpdateMonitoring200JSONResponse>(ToPage(page, false));
  }

  openapi::Response DeleteMonitoring(openapi::RequestContext& ctx, DeleteMonitoringRequestObject req) override {
    auto c = Caller(ctx);
    auto l = logger::Log().WithField("params", ParamsText({{"monitoringId", req.MonitoringId}}));
    l.Debug("Trying to delete monitoring");
    const auto& p = c.Permissions;
    if (!p.CanEditMonitoring) {
      return Refuse<DeleteMonitoring403JSONResponse>(l, p, "user does not have permissions to delete monitoring");
    }
    auto stored = s_.monitoring->GetMonitoringByID(ctx.Context(), req.MonitoringId);
    if (!stored) {
      l.WithError(stored.error()).Error("Failed to delete monitoring");
      return StatusOnly(500);
    }
    if (!*stored) return Message<DeleteMonitoring404JSONResponse>("monitoring not found");
    if ((*stored)->Public && !p.CanCreateAndEditDashboardsInMarketplace) {
      return Refuse<DeleteMonitoring403JSONResponse>(l, p, "user does not have permissions to delete public monitoring");
    }
    if (auto err = s_.monitoring->DeleteMonitoring(ctx.Context(), req.MonitoringId, c.UserID); err) {
      l.WithError(err).Error("Failed to delete monitoring");
      return StatusOnly(500);
    }
    if (s_.drop_from_deliveries) {
      // The page stays deleted when its deliveries cannot be dropped.
      if (auto err = s_.drop_from_deliveries(ctx.Context(), "monitoring", req.MonitoringId); err) {
        l.WithError(err).Error("Failed to delete monitoring from scheduled tasks");
        return std::make_unique<openapi::FuncResponse>([](http::ResponseWriter& w) {
          return openapi::WriteJSON(w, 500, R"({"message":"internal server error"})");
        });
      }
    }
    l.Debug("monitoring successfully deleted");
    return std::make_unique<DeleteMonitoring204Response>();
  }

  openapi::Response InstallMonitoring(openapi::RequestContext& ctx, InstallMonitoringRequestObject req) override {
    auto c = Caller(ctx);
    auto l = logger::Log().WithField("params", ParamsText({{"monitoringId", req.Body.MonitoringId}}));
    l.Debug("Trying to install monitoring");
    if (!c.Permissions.CanEditMonitoring) {
      return Refuse<InstallMonitoring403JSONResponse>(l, c.Permissions, "user does not have permissions to install monitoring");
    }
    if (auto err = s_.monitoring->InstallMonitoring(ctx.Context(), req.Body.MonitoringId, c.UserID); err) {
      l.WithError(err).Error("Failed to install monitoring");
      if (Is(err, monitoring::ErrMonitoringOperationNotAllowed())) return Message<InstallMonitoring403JSONResponse>(err.Message());
      return StatusOnly(500);
    }
    return std::make_unique<InstallMonitoring204Response>();
  }

  openapi::Response UninstallMonitoring(openapi::RequestContext& ctx, UninstallMonitoringRequestObject req) override {
    auto c = Caller(ctx);
    auto l = logger::Log().WithField("params", ParamsText({{"monitoringId", req.Body.MonitoringId}}));
    l.Debug("Trying to uninstall monitoring");
    if (!c.Permissions.CanEditMonitoring) {
      return Refuse<UninstallMonitoring403JSONResponse>(l, c.Permissions,
                                                        "user does not have permissions to uninstall monitoring");
    }
    if (auto err = s_.monitoring->UninstallMonitoring(ctx.Context(), req.Body.MonitoringId, c.UserID); err) {
      l.WithError(err).Error("Failed to uninstall monitoring");
      if (Is(err, monitoring::ErrMonitoringNotFound())) return Message<UninstallMonitoring404JSONResponse>(err.Message());
      return StatusOnly(500);
    }
    return std::make_unique<UninstallMonitoring204Response>();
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
