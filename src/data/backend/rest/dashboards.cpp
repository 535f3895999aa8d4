// The dashboard operations of the analytics back end's REST surface.
#include "data/backend/rest/handlers.h"

namespace zc::data::backend::rest::handlers {

// Serves one page of the marketplace's dashboards. Missing, zero or negative paging values fall
// back to page 1 and 10 rows; the log keeps the values as they were sent, with 0 for a missing
// one.
openapi::Response Handlers::GetPredefinedDashboards(openapi::RequestContext& ctx, GetPredefinedDashboardsRequestObject req) {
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
  // Answers a huge page number with an empty list and total 0 without asking the service. Up to
  // this bound, page times rows stays near 1.1e15 (2^40 times 1000), well inside int64_t.
  if (page > (int64_t{1} << 40)) return std::make_unique<GetPredefinedDashboards200JSONResponse>(
      GetPredefinedDashboards200JSONResponseBody{std::vector<DashboardInfo>{}, 0});
  // The last argument is the negated right: true for a caller who may view the marketplace but not
  // create or edit there.
  auto list = s_.dashboards->GetPredefinedDashboards(ctx.Context(), q.Q.value_or(""), page, rows,
                                                     !p.CanCreateAndEditDashboardsInMarketplace);
  if (!list) {
    l.WithError(list.error()).Error("failed to get predefined dashboards");
    return FailureAnswer<GetPredefinedDashboards500JSONResponse>(list.error());
  }
  GetPredefinedDashboards200JSONResponseBody body;
  // Result must hold a vector before the loop, since push_back goes through it. With no rows the
  // answer then carries an empty list rather than an unset member.
  body.Result = std::vector<DashboardInfo>{};
  for (const auto& d : *list) body.Result->push_back(ToInfo(d));
  // The total travels on the rows themselves, so it is read from the first one; an empty page has
  // no row to read it from and gives 0.
  body.Total = list->empty() ? 0 : list->front().RowsCount;
  return std::make_unique<GetPredefinedDashboards200JSONResponse>(std::move(body));
}

// Creates a dashboard owned by the caller: FromParams takes the owner from the claims, not from
// the request body.
openapi::Response Handlers::CreateDashboard(openapi::RequestContext& ctx, CreateDashboardRequestObject req) {
  auto c = Caller(ctx);
  auto l = logger::Log().WithField("params", ParamsText({{"title", req.Body.Title.value_or("")}}));
  l.Debug("trying to create dashboard");
  // Lengths are checked before rights, so an overlong title, description or language is answered
  // 400 even to a caller who would be refused with 403.
  if (auto why = DashboardTooLong(req.Body)) return Message<CreateDashboard400JSONResponse>(*why);
  const auto& p = c.Permissions;
  // Either flag makes this a marketplace matter that needs a second right. With Public true and
  // ServiceMode false, a caller holding only CanCreateDashboards gets 403; with both false that
  // one right is enough.
  const bool market = req.Body.Public || req.Body.ServiceMode;
  if (!p.CanCreateDashboards || (market && !p.CanCreateAndEditDashboardsInMarketplace)) {
    return Refuse<CreateDashboard403JSONResponse>(l, p, "user does not have permissions to create dashboards",
                                                  std::pair{req.Body.Public, req.Body.ServiceMode});
  }
  auto made = s_.dashboards->CreateDashboard(ctx.Context(), FromParams(req.Body, c.UserID));
  if (!made) {
    l.WithError(made.error()).Error("failed to create dashboard");
    return FailureAnswer<CreateDashboard500JSONResponse>(made.error());
  }
  l.Debug("dashboard successfully created");
  return std::make_unique<CreateDashboard200JSONResponse>(ToDashboard(*made, c.UserID));
}

// Replaces a dashboard's fields with those of the body. The stored dashboard is not read here, so
// the market check below covers only the flags being asked for; the marketplace right is also
// handed to the service with the update.
openapi::Response Handlers::UpdateDashboard(openapi::RequestContext& ctx, UpdateDashboardRequestObject req) {
  auto c = Caller(ctx);
  auto l = logger::Log().WithField("params", ParamsText({{"dashboardId", req.DashboardId}}));
  l.Debug("trying to update dashboard");
  if (auto why = DashboardTooLong(req.Body)) return Message<UpdateDashboard400JSONResponse>(*why);
  const auto& p = c.Permissions;
  const bool market = req.Body.Public || req.Body.ServiceMode;
  if (!p.CanEditDashboards || (market && !p.CanCreateAndEditDashboardsInMarketplace)) {
    return Refuse<UpdateDashboard403JSONResponse>(l, p, "user does not have permissions to edit dashboards",
                                                  std::pair{req.Body.Public, req.Body.ServiceMode});
  }
  auto d = FromParams(req.Body, c.UserID);
  // FromParams leaves the ID unset; the one from the request must be filled in before the service
  // is called, or the update would name no dashboard.
  d.ID = req.DashboardId;
  auto stored = s_.dashboards->UpdateDashboard(ctx.Context(), d, p.CanCreateAndEditDashboardsInMarketplace);
  if (!stored) {
    // The template arguments go by position: not found, forbidden, failed. Access denied and
    // update not allowed both take the second, and an unavailable database gives 503 in place of
    // the third.
    return DashboardError<UpdateDashboard404JSONResponse, UpdateDashboard403JSONResponse, UpdateDashboard500JSONResponse>(
        l, stored.error(), "failed to update dashboard");
  }
  l.Debug("dashboard successfully updated");
  return std::make_unique<UpdateDashboard200JSONResponse>(ToDashboard(*stored, c.UserID));
}

// Deletes in a fixed order: general right, read, marketplace right, scheduled deliveries, then the
// dashboard. The read has to come before the second check, which depends on the stored flags and
// owner and not on anything the request says.
openapi::Response Handlers::DeleteDashboard(openapi::RequestContext& ctx, DeleteDashboardRequestObject req) {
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
  // A dashboard without an owner counts as a marketplace one even when both flags are false, so
  // CanEditDashboards alone does not let a caller delete it.
  if ((d->Public || d->ServiceMode || !d->UserID) && !p.CanCreateAndEditDashboardsInMarketplace) {
    return Refuse<DeleteDashboard403JSONResponse>(l, p, "user does not have permissions to delete dashboards from marketplace",
                                                  std::pair{d->Public, d->ServiceMode});
  }
  // The deliveries go first: with the scheduler away nothing is deleted and the caller is told
  // to come again, where a dashboard deleted before would be left named by its deliveries.
  if (s_.drop_from_deliveries) {
    // The hook is optional: when it is unset, deletion goes straight on. Any error from it ends
    // the request with 503 and Retry-After while the dashboard is still in place.
    if (auto err = s_.drop_from_deliveries(ctx.Context(), "dashboards", req.DashboardId); err) {
      l.WithError(err).Error("failed to delete dashboard from scheduled tasks");
      return DeliveriesNotDropped();
    }
  }
  if (auto err = s_.dashboards->DeleteDashboard(ctx.Context(), req.DashboardId); err) {
    return DashboardError<DeleteDashboard404JSONResponse, DeleteDashboard403JSONResponse, DeleteDashboard500JSONResponse>(
        l, err, "failed to delete dashboard");
  }
  l.Debug("dashboard successfully deleted");
  return std::make_unique<DeleteDashboard204Response>();
}

// Reads one dashboard on behalf of the caller. The view is counted on entry, before the rights are
// checked, so refused and failed requests count as well.
openapi::Response Handlers::GetDashboard(openapi::RequestContext& ctx, GetDashboardRequestObject req) {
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
  // Each flag asks for its own right, and a dashboard with both set needs both. With ServiceMode
  // true and Public false, a caller who may only view the marketplace is refused, because service
  // mode asks for the right to create and edit there.
  if ((d->Public && !p.CanViewDashboardsInMarketplace) || (d->ServiceMode && !p.CanCreateAndEditDashboardsInMarketplace)) {
    return Refuse<GetDashboard403JSONResponse>(l, p, "user does not have permissions to view or edit dashboards in marketplace",
                                               std::pair{d->Public, d->ServiceMode});
  }
  l.Debug("Dashboard successfully retrieved");
  // The caller's ID is passed only to work out Owner, which is true when the dashboard has an
  // owner equal to a non-empty caller ID.
  return std::make_unique<GetDashboard200JSONResponse>(ToDashboard(*d, c.UserID));
}

// Fork, clone and install differ only in texts, response types and the service method given as a
// member pointer; Take does the work. It reads the source first, so an unknown ID is answered 404
// even to a caller without the right to create.
openapi::Response Handlers::ForkDashboard(openapi::RequestContext& ctx, ForkDashboardRequestObject req) {
  return Take<ForkDashboard200JSONResponse, ForkDashboard403JSONResponse, ForkDashboard403JSONResponse,
              ForkDashboard404JSONResponse, ForkDashboard500JSONResponse>(
      ctx, req.DashboardId, "trying to fork dashboard", "failed to fork dashboard", "dashboard successfully forked",
      &dashboard::Service::ForkDashboard);
}

openapi::Response Handlers::CloneDashboard(openapi::RequestContext& ctx, CloneDashboardRequestObject req) {
  // The second type is the answer to ErrInstallOwnDashboard and the third the one for refusals.
  // Here and in ForkDashboard both are 403, so only the last two types differ in status.
  return Take<CloneDashboard200JSONResponse, CloneDashboard403JSONResponse, CloneDashboard403JSONResponse,
              CloneDashboard404JSONResponse, CloneDashboard500JSONResponse>(
      ctx, req.DashboardId, "trying to clone dashboard", "failed to clone dashboard", "dashboard successfully cloned",
      &dashboard::Service::CloneDashboard);
}

openapi::Response Handlers::InstallDashboard(openapi::RequestContext& ctx, InstallDashboardRequestObject req) {
  // Unlike fork and clone, the second type is a 400: installing one's own dashboard is reported as
  // a bad request, apart from the 403 of a missing right or of service mode.
  return Take<InstallDashboard200JSONResponse, InstallDashboard400JSONResponse, InstallDashboard403JSONResponse,
              InstallDashboard404JSONResponse, InstallDashboard500JSONResponse>(
      ctx, req.DashboardId, "trying to install dashboard", "failed to install dashboard",
      "dashboard successfully installed", &dashboard::Service::InstallDashboard);
}

// Undoes an installation for the calling user. It asks for CanEditDashboards, whereas installing
// goes through Take and asks for CanCreateDashboards.
openapi::Response Handlers::UninstallDashboard(openapi::RequestContext& ctx, UninstallDashboardRequestObject req) {
  auto c = Caller(ctx);
  auto l = logger::Log().WithField("params", ParamsText({{"dashboardId", req.DashboardId}}));
  l.Debug("trying to uninstall dashboard");
  const auto& p = c.Permissions;
  if (!p.CanEditDashboards) {
    return Refuse<UninstallDashboard403JSONResponse>(l, p, "user does not have permissions to edit or delete dashboards");
  }
  if (auto err = s_.dashboards->UninstallDashboard(ctx.Context(), req.DashboardId, c.UserID); err) {
    l.WithError(err).Error("failed to uninstall dashboard");
    // Errors are mapped by hand because "not installed" needs a 400, which DashboardError does not
    // know. The rest go to FailureStatus: 503 for an unavailable database, otherwise a 500 without
    // a JSON message.
    if (Is(err, dashboard::ErrDashboardNotFound())) return Message<UninstallDashboard404JSONResponse>(err.Message());
    if (Is(err, dashboard::ErrDashboardNotInstalled())) return Message<UninstallDashboard400JSONResponse>(err.Message());
    return FailureStatus(err);
  }
  l.Debug("dashboard successfully uninstalled");
  return std::make_unique<UninstallDashboard200Response>();
}

// Sets service mode to the value in the body, so the same call turns it on and off. While it is
// on, Take refuses to fork, clone or install the dashboard, and GetDashboard asks for the
// marketplace editing right.
openapi::Response Handlers::ServiceDashboard(openapi::RequestContext& ctx, ServiceDashboardRequestObject req) {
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

openapi::Response Handlers::ManageDashboardSharing(openapi::RequestContext& ctx, ManageDashboardSharingRequestObject req) {
  auto c = Caller(ctx);
  auto l = logger::Log().WithField("params", ParamsText({{"dashboardId", req.DashboardId}}));
  l.Debug("trying to manage dashboard sharing");
  const auto& p = c.Permissions;
  if (!p.CanShareDashboards) {
    return Refuse<ManageDashboardSharing403JSONResponse>(l, p, "user does not have permissions to share dashboards");
  }
  // The general right to share is settled above; whether this caller may share this dashboard is
  // left to the service, which gets the ID and the marketplace right. The type is written
  // dashboard::Caller because plain Caller names the member function here. A list missing from the
  // body is passed as an empty one.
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

openapi::Response Handlers::GetDashboardUsers(openapi::RequestContext& ctx, GetDashboardUsersRequestObject req) {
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
    // Access denied is the one dashboard error with its own status here. FailureAnswer takes the
    // others, hiding their text behind the internal error message or answering 503 when the
    // database is unavailable.
    if (Is(users.error(), dashboard::ErrDashboardAccessDenied())) {
      return Message<GetDashboardUsers403JSONResponse>(users.error().Message());
    }
    return FailureAnswer<GetDashboardUsers500JSONResponse>(users.error());
  }
  return std::make_unique<GetDashboardUsers200JSONResponse>(std::move(*users));
}

// Lists the caller's own dashboards under a memory budget. The steps depend on each other: the
// size is summed first, a share of the budget is taken for it, and only then are the rows read.
openapi::Response Handlers::GetUserDashboards(openapi::RequestContext& ctx, GetUserDashboardsRequestObject req) {
  auto c = Caller(ctx);
  auto l = logger::Log().WithField("params", ParamsText({{"userId", req.UserId}}));
  l.Debug("trying to get user dashboards");
  const auto& p = c.Permissions;
  if (!p.CanViewDashboards) {
    return Refuse<GetUserDashboards403JSONResponse>(l, p, "user does not have permissions to view dashboards");
  }
  // For caller "u7", both "my" and "u7" pass and "u8" gets 401. The empty check stops an empty
  // requested ID from matching a caller who has no ID. From here on only c.UserID is used.
  if (req.UserId != "my" && (req.UserId != c.UserID || c.UserID.empty())) {
    return std::make_unique<GetUserDashboards401Response>();
  }
  auto size = s_.dashboards->SizeOfUserDashboards(ctx.Context(), c.UserID);
  if (!size) {
    l.WithError(size.error()).Error("failed to get user dashboards");
    return FailureAnswer<GetUserDashboards500JSONResponse>(size.error());
  }
  // For 10 rows of 1,000,000 bytes in all, the answer is put at 1,000,000 + 10 * 512 = 1,005,120
  // bytes and the share at twice that, 2,010,240. Failing to get it within list_wait is answered
  // 503 before any row is read.
  auto share = TakeListShare(ctx.Context(), o_.list_wait, *size);
  if (!share) {
    l.WithError(share.error()).Warn("no room for user dashboards");
    return ComeAgain(kNoRoomForList);
  }
  auto list = s_.dashboards->GetUserDashboards(ctx.Context(), c.UserID);
  if (!list) {
    l.WithError(list.error()).Error("failed to get user dashboards");
    return FailureAnswer<GetUserDashboards500JSONResponse>(list.error());
  }
  // The share moves into the answer, which resizes it to the finished text and holds it until that
  // is written. The size passed here is the single estimate, not the doubled one, as it only
  // reserves the text. Capturing c by reference works because ListAnswer converts every item
  // before it returns; the deferred writer uses only the text.
  return ListAnswer(std::move(*share), std::move(*list), ListAnswerBytes(*size),
                    [&](dashboard::Dashboard&& d) { return ToDashboard(std::move(d), c.UserID); });
}

// Reads a dashboard by ID alone for the routes under /secured/, with no caller claims and no
// permission checks of its own; admission happens in the route wrapper before this runs.
openapi::Response Handlers::SecuredGetDashboard(openapi::RequestContext& ctx, SecuredGetDashboardRequestObject req) {
  auto l = logger::Log().WithField("params", ParamsText({{"dashboardId", req.DashboardId}}));
  l.Debug("trying to get dashboard securely");
  auto d = s_.dashboards->GetDashboardByID(ctx.Context(), req.DashboardId);
  if (!d) {
    // The 500 type also fills the forbidden place, so an access error is answered 500, though with
    // its own message rather than the internal one.
    return DashboardError<SecuredGetDashboard404JSONResponse, SecuredGetDashboard500JSONResponse,
                          SecuredGetDashboard500JSONResponse>(l, d.error(), "failed to get dashboard");
  }
  // With an empty caller ID, Owner is false whoever owns the dashboard.
  return std::make_unique<SecuredGetDashboard200JSONResponse>(ToDashboard(*d, ""));
}

}  // namespace zc::data::backend::rest::handlers
