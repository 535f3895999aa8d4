// The monitoring-page operations of the analytics back end's REST surface.
#include "data/backend/rest/handlers.h"

namespace zc::data::backend::rest::handlers {

openapi::Response Handlers::GetMonitoringList(openapi::RequestContext& ctx, GetMonitoringListRequestObject) {
  auto c = Caller(ctx);
  auto l = logger::Log().WithField("params", ParamsText({}));
  l.Debug("Trying to get monitoring list");
  if (!c.Permissions.CanViewMonitoring) {
    return Refuse<GetMonitoringList403JSONResponse>(l, c.Permissions, "user does not have permissions to get monitoring list");
  }
  auto size = s_.monitoring->SizeOfMonitoringListForUser(ctx.Context(), c.UserID);
  if (!size) {
    l.WithError(size.error()).Error("failed to get monitoring list");
    return FailureStatus(size.error());
  }
  auto share = TakeListShare(ctx.Context(), o_.list_wait, *size);
  if (!share) {
    l.WithError(share.error()).Warn("no room for monitoring list");
    return ComeAgain(kNoRoomForList);
  }
  auto list = s_.monitoring->GetMonitoringListForUser(ctx.Context(), c.UserID);
  if (!list) {
    l.WithError(list.error()).Error("failed to get monitoring list");
    return FailureStatus(list.error());
  }
  return ListAnswer(std::move(*share), std::move(*list), ListAnswerBytes(*size),
                    [](monitoring::Monitoring&& m) { return ToPage(std::move(m), true); });
}

openapi::Response Handlers::GetPublicMonitoringList(openapi::RequestContext& ctx, GetPublicMonitoringListRequestObject) {
  auto c = Caller(ctx);
  auto l = logger::Log().WithField("params", ParamsText({}));
  l.Debug("Trying to get public monitoring list");
  if (!c.Permissions.CanViewMonitoring) {
    return Refuse<GetPublicMonitoringList403JSONResponse>(l, c.Permissions,
                                                          "user does not have permissions to get public monitoring list");
  }
  auto size = s_.monitoring->SizeOfPublicMonitoringList(ctx.Context());
  if (!size) {
    l.WithError(size.error()).Error("failed to get public monitoring list");
    return FailureStatus(size.error());
  }
  auto share = TakeListShare(ctx.Context(), o_.list_wait, *size);
  if (!share) {
    l.WithError(share.error()).Warn("no room for public monitoring list");
    return ComeAgain(kNoRoomForList);
  }
  auto list = s_.monitoring->GetPublicMonitoringList(ctx.Context());
  if (!list) {
    l.WithError(list.error()).Error("failed to get public monitoring list");
    return FailureStatus(list.error());
  }
  return ListAnswer(std::move(*share), std::move(*list), ListAnswerBytes(*size),
                    [](monitoring::Monitoring&& m) { return ToPage(std::move(m), true); });
}

monitoring::Monitoring Handlers::PageOf(const MonitoringParams& b, std::string id, std::string owner) {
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

openapi::Response Handlers::CreateMonitoring(openapi::RequestContext& ctx, CreateMonitoringRequestObject req) {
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
    return FailureStatus(id.error());
  }
  return std::make_unique<CreateMonitoring200JSONResponse>(CreateMonitoring200JSONResponseBody{*id});
}

openapi::Response Handlers::UpdateMonitoring(openapi::RequestContext& ctx, UpdateMonitoringRequestObject req) {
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
    return FailureStatus(stored.error());
  }
  if (!*stored) return Message<UpdateMonitoring404JSONResponse>("monitoring not found");
  if (((*stored)->Public || req.Body.Public) && !p.CanCreateAndEditDashboardsInMarketplace) {
    return Refuse<UpdateMonitoring403JSONResponse>(l, p, "user does not have permissions to update public monitoring");
  }
  auto page = PageOf(req.Body, req.MonitoringId, c.UserID);
  if (auto err = s_.monitoring->UpdateMonitoring(ctx.Context(), page); err) {
    l.WithError(err).Error("Failed to update monitoring");
    // Another user's page is refused, as its install is: the caller's to mend, nothing failed.
    if (Is(err, monitoring::ErrMonitoringOperationNotAllowed())) return Message<UpdateMonitoring403JSONResponse>(err.Message());
    if (Is(err, monitoring::ErrMonitoringNotFound())) return Message<UpdateMonitoring404JSONResponse>(err.Message());
    return FailureStatus(err);
  }
  return std::make_unique<UpdateMonitoring200JSONResponse>(ToPage(page, false));
}

openapi::Response Handlers::DeleteMonitoring(openapi::RequestContext& ctx, DeleteMonitoringRequestObject req) {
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
    return FailureStatus(stored.error());
  }
  if (!*stored) return Message<DeleteMonitoring404JSONResponse>("monitoring not found");
  if ((*stored)->Public && !p.CanCreateAndEditDashboardsInMarketplace) {
    return Refuse<DeleteMonitoring403JSONResponse>(l, p, "user does not have permissions to delete public monitoring");
  }
  // Only the owner deletes a page, and nobody else's request may take it out of the deliveries:
  // the owner is tested before the scheduler is asked.
  if ((*stored)->UserID != c.UserID) {
    l.WithError(monitoring::ErrMonitoringOperationNotAllowed()).Error("Failed to delete monitoring");
    return Message<DeleteMonitoring403JSONResponse>(monitoring::ErrMonitoringOperationNotAllowed().Message());
  }
  // The deliveries go first, as a dashboard's do: with the scheduler away the page stays.
  if (s_.drop_from_deliveries) {
    if (auto err = s_.drop_from_deliveries(ctx.Context(), "monitoring", req.MonitoringId); err) {
      l.WithError(err).Error("Failed to delete monitoring from scheduled tasks");
      return DeliveriesNotDropped();
    }
  }
  if (auto err = s_.monitoring->DeleteMonitoring(ctx.Context(), req.MonitoringId, c.UserID); err) {
    l.WithError(err).Error("Failed to delete monitoring");
    if (Is(err, monitoring::ErrMonitoringOperationNotAllowed())) return Message<DeleteMonitoring403JSONResponse>(err.Message());
    if (Is(err, monitoring::ErrMonitoringNotFound())) return Message<DeleteMonitoring404JSONResponse>(err.Message());
    return FailureStatus(err);
  }
  l.Debug("monitoring successfully deleted");
  return std::make_unique<DeleteMonitoring204Response>();
}

openapi::Response Handlers::InstallMonitoring(openapi::RequestContext& ctx, InstallMonitoringRequestObject req) {
  auto c = Caller(ctx);
  auto l = logger::Log().WithField("params", ParamsText({{"monitoringId", req.Body.MonitoringId}}));
  l.Debug("Trying to install monitoring");
  if (!c.Permissions.CanEditMonitoring) {
    return Refuse<InstallMonitoring403JSONResponse>(l, c.Permissions, "user does not have permissions to install monitoring");
  }
  if (auto err = s_.monitoring->InstallMonitoring(ctx.Context(), req.Body.MonitoringId, c.UserID); err) {
    l.WithError(err).Error("Failed to install monitoring");
    if (Is(err, monitoring::ErrMonitoringOperationNotAllowed())) return Message<InstallMonitoring403JSONResponse>(err.Message());
    if (Is(err, monitoring::ErrMonitoringNotFound())) return data::rest::ErrorResponse(404, err.Message());
    return FailureStatus(err);
  }
  return std::make_unique<InstallMonitoring204Response>();
}

openapi::Response Handlers::UninstallMonitoring(openapi::RequestContext& ctx, UninstallMonitoringRequestObject req) {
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
    return FailureStatus(err);
  }
  return std::make_unique<UninstallMonitoring204Response>();
}

}  // namespace zc::data::backend::rest::handlers
