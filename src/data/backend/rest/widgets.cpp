// The widget and parking-template operations of the analytics back end's REST surface.
#include "data/backend/rest/handlers.h"

namespace zc::data::backend::rest::handlers {

// Predefined widgets are the same for every caller: no claims are read and no user id is passed
// on.
openapi::Response Handlers::GetWidgets(openapi::RequestContext& ctx, GetWidgetsRequestObject) {
  logger::Log().Debug("trying to get predefined widgets");
  auto list = s_.widgets->GetPredefinedWidgets(ctx.Context());
  if (!list) {
    logger::Log().WithError(list.error()).Error("failed to get predefined widgets");
    return FailureAnswer<GetWidgets500JSONResponse>(list.error());
  }
  return std::make_unique<GetWidgets200JSONResponse>(ToWidgets(*list));
}

// Works on the caller's own widgets only: the id comes from the claims, as the request names no
// user. Success has no body, hence 204.
openapi::Response Handlers::UpdateWidgetsFromPresets(openapi::RequestContext& ctx, UpdateWidgetsFromPresetsRequestObject) {
  auto c = Caller(ctx);
  auto l = logger::Log().WithField("params", ParamsText({}));
  l.Debug("trying to update user widgets from presets");
  if (auto err = s_.widgets->UpdateWidgetsFromPresets(ctx.Context(), c.UserID); err) {
    l.WithError(err).Error("failed to update widget from presets");
    return FailureAnswer<UpdateWidgetsFromPresets500JSONResponse>(err);
  }
  return std::make_unique<UpdateWidgetsFromPresets204Response>();
}

// Reads a list that may be large, so the order is fixed: check the owner, ask for the size, take a
// share of the answer budget for it, and only then load the widgets. Loading first would fill
// memory before the budget had a say.
openapi::Response Handlers::GetUserWidgets(openapi::RequestContext& ctx, GetUserWidgetsRequestObject req) {
  auto c = Caller(ctx);
  auto l = logger::Log().WithField("params", ParamsText({{"userId", req.UserId}}));
  l.Debug("trying to get user widgets");
  // The id in the path must be the caller's own. The second test is needed because Caller gives
  // empty claims when there are none: an empty path id would equal an empty UserID and pass the
  // first.
  if (req.UserId != c.UserID || c.UserID.empty()) return Message<GetUserWidgets403JSONResponse>("invalid user id");
  auto size = s_.widgets->SizeOfUserWidgets(ctx.Context(), c.UserID);
  if (!size) {
    l.WithError(size.error()).Error("failed to get user widgets");
    return FailureAnswer<GetUserWidgets500JSONResponse>(size.error());
  }
  // Waits at most list_wait, 5 seconds unless the options say otherwise. A share that cannot be
  // had is no failure of the server, so it is logged as a warning and the caller is told to come
  // again.
  auto share = TakeListShare(ctx.Context(), o_.list_wait, *size);
  if (!share) {
    l.WithError(share.error()).Warn("no room for user widgets");
    return ComeAgain(kNoRoomForList);
  }
  auto list = s_.widgets->GetUserWidgets(ctx.Context(), c.UserID);
  if (!list) {
    l.WithError(list.error()).Error("failed to get user widgets");
    return FailureAnswer<GetUserWidgets500JSONResponse>(list.error());
  }
  // The share moves into the answer together with the list, so it is not given back when this
  // function returns. The byte estimate comes from the size asked for earlier, not from the list
  // just read. Widgets are moved, not copied, into their answer form.
  return ListAnswer(std::move(*share), std::move(*list), ListAnswerBytes(*size),
                    [](widget::Widget&& w) { return ToWidget(std::move(w)); });
}

// Makes a widget for the caller himself. Owner and text lengths are checked before the service is
// called, so a refused request leaves nothing stored. No ID is set here; the answer is built from
// the widget the service returns.
openapi::Response Handlers::CreateWidget(openapi::RequestContext& ctx, CreateWidgetRequestObject req) {
  auto c = Caller(ctx);
  auto l = logger::Log().WithField("params", ParamsText({{"userId", req.UserId}, {"type", req.Body.Type}}));
  l.Debug("trying to create widget");
  if (req.UserId != c.UserID || c.UserID.empty()) return Message<CreateWidget403JSONResponse>("invalid user id");
  if (auto why = WidgetTooLong(req.Body)) return Message<CreateWidget400JSONResponse>(*why);
  widget::Widget w;
  w.UserID = req.UserId;
  w.Name = req.Body.Name;
  w.Description = req.Body.Description;
  w.Type = req.Body.Type;
  // The properties are passed on as their JSON text, without being taken apart here.
  w.Properties = req.Body.Properties.text;
  auto made = s_.widgets->CreateWidget(ctx.Context(), std::move(w));
  if (!made) {
    l.WithError(made.error()).Error("failed to create widget");
    return FailureAnswer<CreateWidget500JSONResponse>(made.error());
  }
  l.Debug("widget successfully created");
  return std::make_unique<CreateWidget200JSONResponse>(ToWidget(*made));
}

// Replaces the name, description, type and properties together with what the body holds. The check
// on the path covers only the user id; whether the widget itself is his is decided by the service,
// whose refusal becomes the second 403 below.
openapi::Response Handlers::UpdateWidget(openapi::RequestContext& ctx, UpdateWidgetRequestObject req) {
  auto c = Caller(ctx);
  auto l = logger::Log().WithField("params", ParamsText({{"userId", req.UserId}, {"widgetId", req.WidgetId}}));
  l.Debug("trying to update widget");
  if (req.UserId != c.UserID || c.UserID.empty()) {
    return Message<UpdateWidget403JSONResponse>("widget not belongs to user");
  }
  if (auto why = WidgetTooLong(req.Body)) return Message<UpdateWidget400JSONResponse>(*why);
  widget::Widget w;
  w.ID = req.WidgetId;
  // Equal to the claims' UserID by the check above, so the service judges ownership against the
  // caller.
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
    // An id that names no widget (never made, or deleted before or during the change) is the
    // caller's to mend, not the server's failure.
    if (Is(stored.error(), widget::ErrWidgetNotFound())) {
      return Message<UpdateWidget404JSONResponse>(stored.error().Message());
    }
    return FailureAnswer<UpdateWidget500JSONResponse>(stored.error());
  }
  l.Debug("widget successfully updated");
  return std::make_unique<UpdateWidget200JSONResponse>(ToWidget(*stored));
}

// Follows UpdateWidget: the path's user is checked here and the widget's owner by the service.
// Refusal and unknown id are told apart from real failures, so that only the latter reach
// FailureAnswer.
openapi::Response Handlers::DeleteWidget(openapi::RequestContext& ctx, DeleteWidgetRequestObject req) {
  auto c = Caller(ctx);
  auto l = logger::Log().WithField("params", ParamsText({{"userId", req.UserId}, {"widgetId", req.WidgetId}}));
  l.Debug("trying to delete widget");
  if (req.UserId != c.UserID || c.UserID.empty()) {
    return Message<DeleteWidget403JSONResponse>("widget not belongs to user");
  }
  if (auto err = s_.widgets->DeleteWidget(ctx.Context(), req.WidgetId, c.UserID); err) {
    l.WithError(err).Error("failed to delete widget");
    if (Is(err, widget::ErrWidgetOperationNotAllowed())) return Message<DeleteWidget403JSONResponse>(err.Message());
    if (Is(err, widget::ErrWidgetNotFound())) return Message<DeleteWidget404JSONResponse>(err.Message());
    return FailureAnswer<DeleteWidget500JSONResponse>(err);
  }
  l.Debug("widget successfully deleted");
  return std::make_unique<DeleteWidget204Response>();
}

// Parking templates are kept by the claims' UserRerozID, not by the UserID that widgets use;
// mixing the two up would look for another owner's templates. The request names no user, so there
// is no id to compare and no 403. No templates give 200 with an empty list.
openapi::Response Handlers::GetParkingTemplates(openapi::RequestContext& ctx, GetParkingTemplatesRequestObject) {
  auto c = Caller(ctx);
  auto list = s_.parking_templates->Get(ctx.Context(), c.UserRerozID);
  if (!list) {
    logger::Log().WithError(list.error()).Error("failed to get parking templates");
    return FailureAnswer<GetParkingTemplates500JSONResponse>(list.error());
  }
  std::vector<ParkingTemplate> out;
  for (const auto& t : *list) out.push_back(ToTemplate(t));
  return std::make_unique<GetParkingTemplates200JSONResponse>(std::move(out));
}

namespace {

// The texts of a parking template that their columns cannot hold (255 characters each).
std::optional<std::string> ParkingTemplateTooLong(const ParkingTemplateParams& b) {
  // Only the first text that is too long is reported: with both over the limit the answer speaks
  // of the name, and periodType comes up on the next try.
  if (auto why = data::rest::LongerThan("name", b.Name, 255)) return why;
  return data::rest::LongerThan("periodType", b.PeriodType, 255);
}

}  // namespace

// Answers 201 with the new template's id alone. Lengths are checked here, while the period is
// checked behind Create, so a 400 can come from either place.
openapi::Response Handlers::CreateParkingTemplate(openapi::RequestContext& ctx, CreateParkingTemplateRequestObject req) {
  auto c = Caller(ctx);
  if (auto why = ParkingTemplateTooLong(req.Body)) return Message<CreateParkingTemplate400JSONResponse>(*why);
  auto id = s_.parking_templates->Create(ctx.Context(), c.UserRerozID, ToParams(req.Body));
  if (!id) {
    logger::Log().WithError(id.error()).Error("failed to create parking template");
    // A period that is no date-time is the caller's to mend.
    if (Is(id.error(), dashboard::ErrBadPeriod())) return Message<CreateParkingTemplate400JSONResponse>(id.error().Message());
    return FailureAnswer<CreateParkingTemplate500JSONResponse>(id.error());
  }
  return std::make_unique<CreateParkingTemplate201JSONResponse>(*id);
}

openapi::Response Handlers::UpdateParkingTemplate(openapi::RequestContext& ctx, UpdateParkingTemplateRequestObject req) {
  auto c = Caller(ctx);
  if (auto why = ParkingTemplateTooLong(req.Body)) return Message<UpdateParkingTemplate400JSONResponse>(*why);
  // The template's id goes together with the caller's UserRerozID, so the service can tell whose
  // template is meant; the id alone says nothing of its owner.
  if (auto err = s_.parking_templates->Update(ctx.Context(), req.Params.Id, c.UserRerozID, ToParams(req.Body)); err) {
    logger::Log().WithError(err).Error("failed to update parking template");
    if (Is(err, dashboard::ErrBadPeriod())) return Message<UpdateParkingTemplate400JSONResponse>(err.Message());
    return FailureAnswer<UpdateParkingTemplate500JSONResponse>(err);
  }
  return std::make_unique<UpdateParkingTemplate204Response>();
}

// With no body there are no texts or period to check, so every failure here goes to FailureAnswer.
openapi::Response Handlers::DeleteParkingTemplate(openapi::RequestContext& ctx, DeleteParkingTemplateRequestObject req) {
  auto c = Caller(ctx);
  if (auto err = s_.parking_templates->Delete(ctx.Context(), req.Params.Id, c.UserRerozID); err) {
    logger::Log().WithError(err).Error("failed to delete parking template");
    return FailureAnswer<DeleteParkingTemplate500JSONResponse>(err);
  }
  return std::make_unique<DeleteParkingTemplate204Response>();
}

}  // namespace zc::data::backend::rest::handlers
