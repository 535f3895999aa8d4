// The handlers of the analytics back end's REST surface: the helpers that convert between the
// surface's records and the services', and the class that serves the operations. Its methods are
// written by area: rest.cpp (security, common routes, claims, the caller, domains), reports.cpp,
// widgets.cpp (widgets and parking templates), dashboards.cpp and monitoring.cpp. Include from
// those files only.
#pragma once

#include "data/backend/rest/rest.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "common/http/answer_budget.h"
#include "common/openapi/bind.h"
#include "common/openapi/held.h"
#include "common/unavailable.h"
#include "data/backend/rest/api.h"
#include "data/config/config.h"
#include "data/logger/logger.h"

namespace zc::data::backend::rest {
namespace handlers {

using data::rest::LongerThanItsColumn;
using data::rest::Responder;

const std::string kInternal = "internal server error";
constexpr std::string_view kUnauthenticated = "unauthenticated for invalid credentials";

// A 503 with Retry-After and the message: the caller comes again in a moment.
inline openapi::Response ComeAgain(std::string_view message) {
  return std::make_unique<openapi::FuncResponse>([message = std::string(message)](http::ResponseWriter& w) {
    w.Header().Set("Retry-After", std::string(data::rest::kRetryAfterSeconds));
    boost::json::object o;
    o["message"] = message;
    return openapi::WriteJSON(w, 503, boost::json::serialize(o));
  });
}

// The answer of a deletion whose scheduled deliveries could not be dropped (the scheduler away):
// nothing is deleted, and the caller tries again.
inline constexpr std::string_view kDeliveriesNotDropped = "scheduled deliveries could not be dropped, try again later";
inline openapi::Response DeliveriesNotDropped() { return ComeAgain(kDeliveriesNotDropped); }

// The answer of an operation whose database work could not be done now (the database could not
// be reached, or a read lost its session to a restart or an ended connection): it changed nothing,
// and the caller comes again once the database is back.
inline constexpr std::string_view kDatabaseAway = "database unavailable, try again later";
inline openapi::Response DatabaseAway() { return ComeAgain(kDatabaseAway); }

// Lists whose records carry stored documents (a user's dashboards and widgets, the monitoring
// pages) come to hundreds of MiB for a user with many large ones. Such a list takes its bytes
// from the process's answer budget before its rows are read, from its size as the database sums
// it (common::ListSize): the rows and the records made of them hold about kListInHand times that
// at once. Lists at once wait their turn; one that finds no room within the options' list_wait is
// answered 503 with Retry-After (kNoRoomForList), and nothing is read.
inline constexpr size_t kListInHand = 2;
// What a record adds to its texts in the answer: its keys, flags and numbers.
inline constexpr size_t kListRecordBytes = 512;
inline constexpr std::string_view kNoRoomForList = "too many large lists at once, try again later";

inline size_t ListAnswerBytes(const common::ListSize& size) {
  return static_cast<size_t>(std::max<int64_t>(size.bytes, 0)) +
         static_cast<size_t>(std::max<int64_t>(size.rows, 0)) * kListRecordBytes;
}

// The share of a list of that size, waited for no longer than wait (nor past ctx).
inline Result<http::AnswerBudget::Lease> TakeListShare(const Context& ctx, std::chrono::nanoseconds wait,
                                                       const common::ListSize& size) {
  auto [bounded, cancel] = WithTimeout(ctx, wait);
  auto lease = http::ProcessAnswerBudget()->Take(bounded, kListInHand * ListAnswerBytes(size));
  cancel();
  return lease;
}

// The answer 200 of a list: the JSON array of the records made from the items, written as the
// generated answer of the whole list writes it. Each item is let go once its record is written,
// so that the items and the answer are never both held whole; the share is made what the answer
// came to and held until the answer has been written.
template <class Item, class To>
openapi::Response ListAnswer(http::AnswerBudget::Lease share, std::vector<Item> items, size_t expected, To to_record) {
  auto text = std::make_shared<std::string>();
  text->reserve(expected + 3);
  text->push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text->push_back(',');
    auto record = to_record(std::move(items[i]));
    items[i] = Item{};
    text->append(openapi::NoHTMLEscape(zc::json::Marshal(record)));
  }
  items = std::vector<Item>();
  text->append("]\n");
  share.Resize(text->capacity());
  return openapi::Held(std::move(share), std::make_unique<openapi::FuncResponse>([text](http::ResponseWriter& w) -> zc::Error {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    auto n = w.Write(*text);
    return n ? zc::Error() : n.error();
  }));
}

// The answer of a failed operation: 503 for a database away (DatabaseAway), else R (a 500
// response) with the internal failure's message.
template <class R>
openapi::Response FailureAnswer(const zc::Error& err) {
  if (Is(err, ErrUnavailable())) return DatabaseAway();
  R r;
  r.Body.Message = kInternal;
  return std::make_unique<R>(std::move(r));
}

// A refused token's answer. Its stack-trace member is kept for the clients that read it, but
// never carries a trace of the server.
inline void WriteRefusedToken(http::ResponseWriter& w, const zc::Error& err) {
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

inline std::string ParamsText(std::initializer_list<std::pair<std::string_view, std::string>> params) {
  boost::json::object o;
  for (const auto& [k, v] : params) o[k] = v;
  return boost::json::serialize(o);
}

inline std::optional<zc::json::RawMessage> Raw(const std::optional<std::string>& json) {
  if (!json) return std::nullopt;
  return zc::json::RawMessage{*json};
}

inline Report ToModel(const report::Report& r) {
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

inline ReportSummary ToSummary(const report::Report& r) {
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

inline ReportsSummaryList Summaries(const std::vector<report::Report>& list) {
  ReportsSummaryList out;
  out.reserve(list.size());
  for (const auto& r : list) out.push_back(ToSummary(r));
  return out;
}

// A JSON text as a result: a text value written as a JSON string.
inline CommonResponse ResultOf(std::optional<zc::json::RawMessage> json) {
  CommonResponse c;
  c.Result = std::move(json);
  return c;
}
inline CommonResponse TextResult(const std::string& text) {
  return ResultOf(zc::json::RawMessage{boost::json::serialize(boost::json::value(text))});
}

inline Widget ToWidget(const widget::Widget& w) {
  Widget m;
  m.Description = w.Description;
  m.Id = w.ID;
  m.Name = w.Name;
  m.NeedUpdate = w.NeedUpdate;
  m.Properties = Raw(w.Properties);
  m.Type = w.Type;
  return m;
}

// The record of a listed widget, its texts moved rather than copied.
inline Widget ToWidget(widget::Widget&& w) {
  Widget m;
  m.Description = std::move(w.Description);
  m.Id = std::move(w.ID);
  m.Name = std::move(w.Name);
  m.NeedUpdate = w.NeedUpdate;
  if (w.Properties) m.Properties = zc::json::RawMessage{std::move(*w.Properties)};
  m.Type = std::move(w.Type);
  return m;
}

inline WidgetsList ToWidgets(const std::vector<widget::Widget>& list) {
  WidgetsList out;
  for (const auto& w : list) out.push_back(ToWidget(w));
  return out;
}

inline dashboard::ParkingTemplateParams ToParams(const ParkingTemplateParams& b) {
  return dashboard::ParkingTemplateParams{b.Name,       b.LicensePlates, b.EntryCameras, b.ExitCameras,
                                          b.PeriodType, b.PeriodFrom,    b.PeriodTo};
}

inline ParkingTemplate ToTemplate(const dashboard::ParkingTemplate& t) {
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

inline std::optional<zc::json::RawMessage> RawOrNull(const std::optional<std::string>& json) {
  if (!json) return std::nullopt;
  return zc::json::RawMessage{*json};
}

inline std::optional<zc::json::RawMessage> RawOrNull(std::optional<std::string>&& json) {
  if (!json) return std::nullopt;
  return zc::json::RawMessage{std::move(*json)};
}

// The record of a listed dashboard, its texts moved rather than copied.
inline Dashboard ToDashboard(dashboard::Dashboard&& d, std::string_view caller) {
  Dashboard m;
  m.CommonFilter = d.CommonFilter;
  m.CommonFilterValue = RawOrNull(std::move(d.CommonFilterValue));
  m.Description = std::move(d.Description);
  m.ForkId = std::move(d.ForkID).value_or("");
  m.ForkRevision = std::move(d.ForkRevision).value_or("");
  m.Id = std::move(d.ID);
  m.Installed = d.Installed;
  m.Lang = std::move(d.Lang);
  m.Layout = RawOrNull(std::move(d.Layout));
  m.Owner = d.UserID && !caller.empty() && *d.UserID == caller;
  m.Public = d.Public;
  m.Revision = std::move(d.Revision);
  m.ServiceMode = d.ServiceMode;
  m.Style = RawOrNull(std::move(d.Style));
  m.Tags = std::move(d.Tags);
  m.Title = std::move(d.Title);
  m.UpdateInstalled = d.UpdateInstalled;
  m.Version = d.Version;
  m.Widgets = RawOrNull(std::move(d.Widgets));
  return m;
}

inline Dashboard ToDashboard(const dashboard::Dashboard& d, std::string_view caller) {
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

inline DashboardInfo ToInfo(const dashboard::Dashboard& d) {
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

inline std::optional<std::string> TextOf(const std::optional<zc::json::RawMessage>& raw) {
  if (!raw) return std::nullopt;
  return raw->text;
}

// The texts of a dashboard that its columns cannot hold, named (title 1024, description 4096 and
// language 16 characters).
inline std::optional<std::string> DashboardTooLong(const DashboardParams& b) {
  if (auto why = LongerThanItsColumn(b.Title.value_or(""), b.Description.value_or(""))) return why;
  return data::rest::LongerThan("lang", b.Lang.value_or(""), 16);
}

// The same for a widget: name 1024, description 1024 and type 128 characters.
template <class Body>
std::optional<std::string> WidgetTooLong(const Body& b) {
  if (auto why = data::rest::LongerThan("name", b.Name, 1024)) return why;
  if (auto why = data::rest::LongerThan("description", b.Description, 1024)) return why;
  return data::rest::LongerThan("type", b.Type, 128);
}

inline dashboard::Dashboard FromParams(const DashboardParams& b, const std::string& owner) {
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

inline Monitoring ToPage(const monitoring::Monitoring& m, bool null_documents) {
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

// The record of a listed page (null_documents: as ToPage's), its texts moved rather than copied.
inline Monitoring ToPage(monitoring::Monitoring&& m, bool null_documents) {
  Monitoring out;
  out.Description = std::move(m.Description);
  out.Id = std::move(m.ID);
  out.Layout = RawOrNull(std::move(m.Layout));
  out.Widgets = RawOrNull(std::move(m.Widgets));
  if (null_documents && !out.Layout) out.Layout = zc::json::RawMessage{"null"};
  if (null_documents && !out.Widgets) out.Widgets = zc::json::RawMessage{"null"};
  out.Public = m.Public;
  out.Title = std::move(m.Title);
  return out;
}

inline std::vector<Monitoring> ToPages(const std::vector<monitoring::Monitoring>& list) {
  std::vector<Monitoring> out;
  for (const auto& m : list) out.push_back(ToPage(m, true));
  return out;
}

inline openapi::Response StatusOnly(int status) {
  return std::make_unique<openapi::FuncResponse>([status](http::ResponseWriter& w) { return openapi::WriteStatus(w, status); });
}

// The bare 500 of a failed operation, or 503 for a database away (DatabaseAway).
inline openapi::Response FailureStatus(const zc::Error& err) {
  return Is(err, ErrUnavailable()) ? DatabaseAway() : StatusOnly(500);
}

class Handlers final : public StrictServerInterface, public AuthMiddleWares {
 public:
  Handlers(Services s, HandlerOptions o, http::Handler metrics)
      : s_(std::move(s)), o_(std::move(o)), metrics_(std::move(metrics)) {}

  // ---- security ----
  // The routes under /secured/: admitted before this by the wrapper of every route of the
  // surface (SecuredRoutesAdmission).
  void ServiceAdmissionAuthMiddleWare(http::ResponseWriter& w, http::Request& r, const http::Handler& next) override;
  void AuthTokenAuthMiddleWare(http::ResponseWriter& w, http::Request& r, const http::Handler& next) override;
  openapi::Response NotImplemented(openapi::RequestContext&, std::string_view operation) override;

  // ---- common ----
  openapi::Response GetVersionInfo(openapi::RequestContext& ctx, GetVersionInfoRequestObject) override;
  openapi::Response Healthcheck(openapi::RequestContext& ctx, HealthcheckRequestObject) override;
  openapi::Response GetMetrics(openapi::RequestContext& ctx, GetMetricsRequestObject) override;
  openapi::Response GetOpenAPISpec(openapi::RequestContext& ctx, GetOpenAPISpecRequestObject) override;

  // ---- claims of the other analytics services ----
  openapi::Response GetAuthClaims(openapi::RequestContext&, GetAuthClaimsRequestObject req) override;

  // ---- the calling user ----
  openapi::Response GetUserInfo(openapi::RequestContext& ctx, GetUserInfoRequestObject) override;
  openapi::Response GetUserShareToken(openapi::RequestContext& ctx, GetUserShareTokenRequestObject) override;
  openapi::Response SecuredGetUserShareToken(openapi::RequestContext& ctx,
                                             SecuredGetUserShareTokenRequestObject req) override;

  // ---- reports ----
  openapi::Response GetPredefinedReports(openapi::RequestContext& ctx, GetPredefinedReportsRequestObject req) override;
  openapi::Response CreateReport(openapi::RequestContext& ctx, CreateReportRequestObject req) override;
  openapi::Response UpdateReportsFromPresets(openapi::RequestContext& ctx, UpdateReportsFromPresetsRequestObject) override;
  openapi::Response UpdateReport(openapi::RequestContext& ctx, UpdateReportRequestObject req) override;
  openapi::Response DeleteReport(openapi::RequestContext& ctx, DeleteReportRequestObject req) override;
  openapi::Response GetReportContent(openapi::RequestContext& ctx, GetReportContentRequestObject req) override;
  openapi::Response GetReportTemplate(openapi::RequestContext& ctx, GetReportTemplateRequestObject req) override;

  template <class OK, class NotFound, class Failed>
  openapi::Response Filters(const Context& ctx, const log::Logger& l, std::string_view report_id,
                            std::string_view user_id) {
    auto f = s_.reports->GetUserReportFilters(ctx, report_id, user_id);
    if (!f) {
      l.WithError(f.error()).Error("failed to get user reports filters");
      if (Is(f.error(), report::ErrReportFilterNotFound()) || Is(f.error(), report::ErrReportNotFound())) {
        return Message<NotFound>(f.error().Message());
      }
      return FailureAnswer<Failed>(f.error());
    }
    return std::make_unique<OK>(ResultOf(Raw(*f)));
  }

  openapi::Response GetUserReportFilters(openapi::RequestContext& ctx, GetUserReportFiltersRequestObject req) override;
  openapi::Response SecuredGetUserReportFilters(openapi::RequestContext& ctx,
                                                SecuredGetUserReportFiltersRequestObject req) override;
  openapi::Response EditReportFilters(openapi::RequestContext& ctx, EditReportFiltersRequestObject req) override;
  openapi::Response GetUserReports(openapi::RequestContext& ctx, GetUserReportsRequestObject req) override;
  openapi::Response GetUserReportTemplate(openapi::RequestContext& ctx, GetUserReportTemplateRequestObject req) override;
  openapi::Response SecuredGetUserReportTemplate(openapi::RequestContext& ctx,
                                                 SecuredGetUserReportTemplateRequestObject req) override;
  openapi::Response SecuredGetUserReports(openapi::RequestContext& ctx, SecuredGetUserReportsRequestObject req) override;
  openapi::Response ChangeReportsVendor(openapi::RequestContext& ctx, ChangeReportsVendorRequestObject req) override;

  // ---- domains ----
  openapi::Response GetDomainCameras(openapi::RequestContext& ctx, GetDomainCamerasRequestObject req) override;

  // ---- widgets ----
  openapi::Response GetWidgets(openapi::RequestContext& ctx, GetWidgetsRequestObject) override;
  openapi::Response UpdateWidgetsFromPresets(openapi::RequestContext& ctx, UpdateWidgetsFromPresetsRequestObject) override;
  openapi::Response GetUserWidgets(openapi::RequestContext& ctx, GetUserWidgetsRequestObject req) override;
  openapi::Response CreateWidget(openapi::RequestContext& ctx, CreateWidgetRequestObject req) override;
  openapi::Response UpdateWidget(openapi::RequestContext& ctx, UpdateWidgetRequestObject req) override;
  openapi::Response DeleteWidget(openapi::RequestContext& ctx, DeleteWidgetRequestObject req) override;

  // ---- parking templates ----
  openapi::Response GetParkingTemplates(openapi::RequestContext& ctx, GetParkingTemplatesRequestObject) override;
  openapi::Response CreateParkingTemplate(openapi::RequestContext& ctx, CreateParkingTemplateRequestObject req) override;
  openapi::Response UpdateParkingTemplate(openapi::RequestContext& ctx, UpdateParkingTemplateRequestObject req) override;
  openapi::Response DeleteParkingTemplate(openapi::RequestContext& ctx, DeleteParkingTemplateRequestObject req) override;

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
    return FailureAnswer<Failed>(err);
  }

  openapi::Response GetPredefinedDashboards(openapi::RequestContext& ctx, GetPredefinedDashboardsRequestObject req) override;
  openapi::Response CreateDashboard(openapi::RequestContext& ctx, CreateDashboardRequestObject req) override;
  openapi::Response UpdateDashboard(openapi::RequestContext& ctx, UpdateDashboardRequestObject req) override;
  openapi::Response DeleteDashboard(openapi::RequestContext& ctx, DeleteDashboardRequestObject req) override;
  openapi::Response GetDashboard(openapi::RequestContext& ctx, GetDashboardRequestObject req) override;

  // Fork, clone and install: the dashboard is read first, then the right, then the service mode
  // (a dashboard in it is refused to everyone, 403: nothing failed).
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
      return Message<Forbidden>("dashboard is in the service mode");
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

  openapi::Response ForkDashboard(openapi::RequestContext& ctx, ForkDashboardRequestObject req) override;
  openapi::Response CloneDashboard(openapi::RequestContext& ctx, CloneDashboardRequestObject req) override;
  openapi::Response InstallDashboard(openapi::RequestContext& ctx, InstallDashboardRequestObject req) override;
  openapi::Response UninstallDashboard(openapi::RequestContext& ctx, UninstallDashboardRequestObject req) override;
  openapi::Response ServiceDashboard(openapi::RequestContext& ctx, ServiceDashboardRequestObject req) override;
  openapi::Response ManageDashboardSharing(openapi::RequestContext& ctx, ManageDashboardSharingRequestObject req) override;
  openapi::Response GetDashboardUsers(openapi::RequestContext& ctx, GetDashboardUsersRequestObject req) override;
  openapi::Response GetUserDashboards(openapi::RequestContext& ctx, GetUserDashboardsRequestObject req) override;
  openapi::Response SecuredGetDashboard(openapi::RequestContext& ctx, SecuredGetDashboardRequestObject req) override;

  // ---- monitoring ----
  openapi::Response GetMonitoringList(openapi::RequestContext& ctx, GetMonitoringListRequestObject) override;
  openapi::Response GetPublicMonitoringList(openapi::RequestContext& ctx, GetPublicMonitoringListRequestObject) override;
  static monitoring::Monitoring PageOf(const MonitoringParams& b, std::string id, std::string owner);
  openapi::Response CreateMonitoring(openapi::RequestContext& ctx, CreateMonitoringRequestObject req) override;
  openapi::Response UpdateMonitoring(openapi::RequestContext& ctx, UpdateMonitoringRequestObject req) override;
  openapi::Response DeleteMonitoring(openapi::RequestContext& ctx, DeleteMonitoringRequestObject req) override;
  openapi::Response InstallMonitoring(openapi::RequestContext& ctx, InstallMonitoringRequestObject req) override;
  openapi::Response UninstallMonitoring(openapi::RequestContext& ctx, UninstallMonitoringRequestObject req) override;

 private:
  static auth::ZarnexDataClaims Caller(openapi::RequestContext& ctx);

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

}  // namespace handlers

}  // namespace zc::data::backend::rest
