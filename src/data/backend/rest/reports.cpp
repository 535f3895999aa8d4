// The report operations of the analytics back end's REST surface.
#include "data/backend/rest/handlers.h"

#include <fmt/format.h>

#include "common/openapi/bind.h"
#include "common/openapi/schema.h"
#include "common/uuid.h"

namespace zc::data::backend::rest::handlers {

openapi::Response Handlers::GetPredefinedReports(openapi::RequestContext& ctx, GetPredefinedReportsRequestObject req) {
  const std::string lang = req.Params.Lang.value_or("en");
  auto l = logger::Log().WithField("params", ParamsText({{"lang", lang}}));
  l.Debug("trying to get predefined reports");
  auto list = s_.reports->GetPredefinedReports(ctx.Context(), lang);
  if (!list) {
    l.WithError(list.error()).Error("failed to get predefined reports");
    return FailureAnswer<GetPredefinedReports500JSONResponse>(list.error());
  }
  return std::make_unique<GetPredefinedReports200JSONResponse>(Summaries(*list));
}

namespace {

// A name that its column cannot hold (1024 characters), or a group that is no UUID: the caller's
// to mend, refused before the store is asked.
std::optional<std::string> ReportRefused(std::string_view name, std::string_view group) {
  if (auto why = data::rest::LongerThan("name", name, 1024)) return why;
  if (!group.empty() && !openapi::swagger::IsUUIDText(group)) return "groupId is not a UUID";
  return std::nullopt;
}

}  // namespace

openapi::Response Handlers::CreateReport(openapi::RequestContext& ctx, CreateReportRequestObject req) {
  auto c = Caller(ctx);
  auto l = logger::Log().WithField("params", ParamsText({{"name", req.Body.Name}, {"presetId", req.Body.PresetId}}));
  l.Debug("trying to create report");
  if (auto why = ReportRefused(req.Body.Name, req.Body.GroupId)) return Message<CreateReport400JSONResponse>(*why);
  // A caller with no user of the analytics behind its token (a domain's token) holds no role to
  // create reports with.
  if (c.UserID.empty()) {
    return Message<CreateReport403JSONResponse>("user has no reports creation permission, report creation failed");
  }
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
    return FailureAnswer<CreateReport500JSONResponse>(made.error());
  }
  l.Debug("report successfully created");
  report::Report answer = *made;
  answer.CanBeDeleted = answer.CanBeUpdated = answer.NeedUpdate = false;
  return std::make_unique<CreateReport200JSONResponse>(ToModel(answer));
}

openapi::Response Handlers::UpdateReportsFromPresets(openapi::RequestContext& ctx, UpdateReportsFromPresetsRequestObject) {
  auto c = Caller(ctx);
  auto l = logger::Log().WithField("params", ParamsText({}));
  l.Debug("trying to update reports from presets");
  if (auto err = s_.reports->UpdateReportsFromPresets(ctx.Context(), c.UserID, c.TeamID); err) {
    l.WithError(err).Error("failed to update reports from presets");
    if (Is(err, report::ErrReportUserNotAdmin())) return Message<UpdateReportsFromPresets403JSONResponse>(err.Message());
    return FailureAnswer<UpdateReportsFromPresets500JSONResponse>(err);
  }
  return std::make_unique<UpdateReportsFromPresets204Response>();
}

openapi::Response Handlers::UpdateReport(openapi::RequestContext& ctx, UpdateReportRequestObject req) {
  auto c = Caller(ctx);
  auto l = logger::Log().WithField("params", ParamsText({{"reportId", req.ReportId}, {"name", req.Body.Name}}));
  l.Debug("trying to update report");
  if (auto why = ReportRefused(req.Body.Name, req.Body.GroupId)) return Message<UpdateReport422JSONResponse>(*why);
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
    return FailureAnswer<UpdateReport500JSONResponse>(err);
  }
  l.Debug("report successfully updated");
  return std::make_unique<UpdateReport200JSONResponse>(ToModel(r));
}

openapi::Response Handlers::DeleteReport(openapi::RequestContext& ctx, DeleteReportRequestObject req) {
  auto c = Caller(ctx);
  auto l = logger::Log().WithField("params", ParamsText({{"reportId", req.ReportId}}));
  l.Debug("trying to delete report");
  if (auto err = s_.reports->DeleteReport(ctx.Context(), req.ReportId, c.UserID, c.TeamID); err) {
    l.WithError(err).Error("failed to delete report");
    if (Is(err, report::ErrReportNotFound())) return Message<DeleteReport404JSONResponse>(err.Message());
    if (Is(err, report::ErrReportOperationNotAllowed())) return Message<DeleteReport403JSONResponse>(err.Message());
    if (Is(err, report::ErrDeliveriesNotDropped())) return DeliveriesNotDropped();
    return FailureAnswer<DeleteReport500JSONResponse>(err);
  }
  l.Debug("report successfully deleted");
  return std::make_unique<DeleteReport204Response>();
}

openapi::Response Handlers::GetReportContent(openapi::RequestContext& ctx, GetReportContentRequestObject req) {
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
    return FailureAnswer<GetReportContent500JSONResponse>(content.error());
  }
  return std::make_unique<GetReportContent200JSONResponse>(ResultOf(Raw(*content)));
}

openapi::Response Handlers::GetReportTemplate(openapi::RequestContext& ctx, GetReportTemplateRequestObject req) {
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
    return FailureAnswer<GetReportTemplate500JSONResponse>(t.error());
  }
  return std::make_unique<GetReportTemplate200JSONResponse>(TextResult(*t));
}

openapi::Response Handlers::GetUserReportFilters(openapi::RequestContext& ctx, GetUserReportFiltersRequestObject req) {
  auto c = Caller(ctx);
  auto l = logger::Log().WithField("params", ParamsText({{"reportId", req.ReportId}}));
  l.Debug("trying to get user report filters");
  return Filters<GetUserReportFilters200JSONResponse, GetUserReportFilters404JSONResponse,
                 GetUserReportFilters500JSONResponse>(ctx.Context(), l, req.ReportId, c.UserID);
}

openapi::Response Handlers::SecuredGetUserReportFilters(openapi::RequestContext& ctx,
                                              SecuredGetUserReportFiltersRequestObject req) {
  auto l = logger::Log().WithField("params", ParamsText({{"userId", req.UserId}, {"reportId", req.ReportId}}));
  return Filters<SecuredGetUserReportFilters200JSONResponse, SecuredGetUserReportFilters404JSONResponse,
                 SecuredGetUserReportFilters500JSONResponse>(ctx.Context(), l, req.ReportId, req.UserId);
}

openapi::Response Handlers::EditReportFilters(openapi::RequestContext& ctx, EditReportFiltersRequestObject req) {
  auto c = Caller(ctx);
  auto l = logger::Log().WithField("params", ParamsText({{"reportId", req.ReportId}}));
  l.Debug("trying to edit reports filters");
  // Filters are a user's own: a caller with no user behind its token (a domain's) keeps none.
  if (c.UserID.empty()) return Message<EditReportFilters401JSONResponse>("invalid user id");
  if (auto err = s_.reports->EditReportFilters(ctx.Context(), req.ReportId, c.UserID, req.Body.text); err) {
    l.WithError(err).Error("failed to edit report filters");
    if (Is(err, report::ErrReportFilterNotFound())) return Message<EditReportFilters404JSONResponse>(err.Message());
    return FailureAnswer<EditReportFilters500JSONResponse>(err);
  }
  return std::make_unique<EditReportFilters204Response>();
}

openapi::Response Handlers::GetUserReports(openapi::RequestContext& ctx, GetUserReportsRequestObject req) {
  auto c = Caller(ctx);
  const std::string lang = req.Params.Lang.value_or("en");
  auto l = logger::Log().WithField("params", ParamsText({{"userId", req.UserId}, {"lang", lang}}));
  l.Debug("trying to get user reports");
  if (req.UserId != c.UserID || c.UserID.empty()) return std::make_unique<GetUserReports401Response>();
  auto list = s_.reports->GetUserReports(ctx.Context(), c.UserID, c.TeamID, lang);
  if (!list) {
    l.WithError(list.error()).Error("failed to get user reports");
    return FailureAnswer<GetUserReports500JSONResponse>(list.error());
  }
  return std::make_unique<GetUserReports200JSONResponse>(Summaries(*list));
}

openapi::Response Handlers::GetUserReportTemplate(openapi::RequestContext& ctx, GetUserReportTemplateRequestObject req) {
  auto c = Caller(ctx);
  auto l = logger::Log().WithField("params", ParamsText({{"reportId", req.ReportId}}));
  l.Debug("trying to get user report template");
  auto t = s_.reports->GetUserReportTemplate(ctx.Context(), req.ReportId, report::Caller{c.UserID, c.TeamID});
  if (!t) {
    l.WithError(t.error()).Error("failed to get user report template");
    if (Is(t.error(), report::ErrReportOperationNotAllowed())) {
      return Message<GetUserReportTemplate403JSONResponse>(t.error().Message());
    }
    return FailureAnswer<GetUserReportTemplate500JSONResponse>(t.error());
  }
  return std::make_unique<GetUserReportTemplate200JSONResponse>(TextResult(*t));
}

openapi::Response Handlers::SecuredGetUserReportTemplate(openapi::RequestContext& ctx,
                                               SecuredGetUserReportTemplateRequestObject req) {
  auto l = logger::Log().WithField("params", ParamsText({{"userId", req.UserId}, {"reportId", req.ReportId}}));
  l.Debug("trying to get user report template");
  auto t = s_.reports->GetUserReportTemplate(ctx.Context(), req.ReportId, std::nullopt);
  if (!t) {
    l.WithError(t.error()).Error("failed to get user report template");
    return FailureAnswer<SecuredGetUserReportTemplate500JSONResponse>(t.error());
  }
  return std::make_unique<SecuredGetUserReportTemplate200JSONResponse>(TextResult(*t));
}

openapi::Response Handlers::SecuredGetUserReports(openapi::RequestContext& ctx, SecuredGetUserReportsRequestObject req) {
  auto l = logger::Log().WithField("params", ParamsText({{"teamId", req.TeamId}, {"userId", req.UserId}}));
  l.Debug("trying to get user reports");
  // The body is optional: none names no reports, and asks for all of them as an empty list does.
  auto ids = req.Body.Ids.value_or(std::vector<std::string>{});
  // The reports are named by their UUIDs (in any of a UUID's text forms, passed on in the
  // canonical one): any other text names none and is the caller's mistake.
  for (size_t i = 0; i < ids.size(); ++i) {
    auto canonical = CanonicalUUID(ids[i]);
    if (!canonical) {
      return data::rest::ErrorResponse(
          400, openapi::swagger::InvalidTypeMessage(fmt::format("ids.{}", i), "body", "uuid", ids[i]));
    }
    ids[i] = std::move(*canonical);
  }
  auto list = s_.reports->GetUserFullReports(ctx.Context(), req.UserId, req.TeamId, ids);
  if (!list) {
    l.WithError(list.error()).Error("failed to get user reports");
    // A user the service does not know has no reports to give: the caller named the wrong one.
    if (Is(list.error(), account::ErrUserNotFound())) return data::rest::ErrorResponse(404, "user not found");
    return FailureAnswer<SecuredGetUserReports500JSONResponse>(list.error());
  }
  ReportsList out;
  for (const auto& r : *list) out.push_back(ToModel(r));
  return std::make_unique<SecuredGetUserReports200JSONResponse>(std::move(out));
}

openapi::Response Handlers::ChangeReportsVendor(openapi::RequestContext& ctx, ChangeReportsVendorRequestObject req) {
  auto l = logger::Log().WithField("vendor", req.Vendor);
  l.Info("Attempting to change reports vendor");
  if (auto err = s_.reports->ChangeVendor(ctx.Context(), req.Vendor); err) {
    l.WithError(err).Error("Failed to change reports vendor");
    return FailureAnswer<ChangeReportsVendor500JSONResponse>(err);
  }
  l.Info("Successfully changed reports vendor");
  return std::make_unique<ChangeReportsVendor204Response>();
}

}  // namespace zc::data::backend::rest::handlers
