// Push notifications over API version 3: a VMS installation, with its domain token, registers and
// removes its users' phones, pushes events to them, clears and snoozes their pushes and sends a
// test push; a signed-in user reads the push settings the mobile app needs; the unsubscribe link of
// an Android push ends its registration without a login. The notification service does the work.
#include <string>
#include <utility>

#include "cloud/errors/apperror.h"
#include "cloud/handler/v3/access.h"
#include "cloud/handler/v3/handlers.h"
#include "cloud/service/notification/service.h"
#include "cloud/util/collections.h"
#include "cloud/util/errorsutil/errorsutil.h"

namespace zc::v3 {

namespace {

namespace notif = zc::service::notification;

// "both", "data" and "notification" as sent; anything else (nothing included) is "both".
std::string PushMessageType(const std::string& sent) {
  // The comparison is exact, so "Data" with a capital becomes "both", as does an empty string. An
  // unknown value never causes a refusal.
  return sent == "both" || sent == "data" || sent == "notification" ? sent : std::string("both");
}

// The event's data with the calling domain and the push's templates written in.
Result<notif::EventNotificationParams> EventParamsOf(const bp::NotificationEventParams& b, int64_t domainID) {
  // One maker for both refusals below, so a client gets the same error whether the event data is
  // absent, null or unreadable.
  auto refused = [] { return apperror::NewValidationError("unable to parse event data", "unable to parse event data").Err(); };
  // A JSON null arrives as the text "null", not as an absent value, so it is tested by itself and
  // treated as if nothing had been sent.
  if (!b.EventData || b.EventData->text == "null") return Fail(refused());
  auto data = util::AnyMapFromJSON(b.EventData->text);
  if (!data) return Fail(refused());
  (*data)["domainId"] = domainID;
  // The keys are written after parsing, so they replace members of the same name in the event
  // data: a domainId of 7 sent by domain 12 goes on as 12. An empty title, subtitle or body writes
  // nothing, and a template already in the data then stays.
  if (!b.Title.empty()) (*data)["titleTemplate"] = b.Title;
  if (!b.Subtitle.empty()) (*data)["subtitleTemplate"] = b.Subtitle;
  if (!b.Body.empty()) (*data)["bodyTemplate"] = b.Body;
  // The rule differs from the three above: an empty category is written too, and only
  // "configurationUpdate" leaves the key alone.
  if (b.Category != "configurationUpdate") (*data)["categoryTemplate"] = b.Category;
  // The texts travel twice, as plain fields and as templates inside the data. The map is moved, so
  // it must be complete before this point.
  return notif::EventNotificationParams{.Body = b.Body,
                                        .Title = b.Title,
                                        .Subtitle = b.Subtitle,
                                        .Category = b.Category,
                                        .ContentAvailable = b.ContentAvailable,
                                        .MutableContent = b.MutableContent,
                                        .Recipients = b.Recipients,
                                        .EventData = std::move(*data)};
}

// A VMS login that names no user is the VMS's mistake: 404, naming the member. One of a user
// without a role in the domain is one too: 400, as at the registration of a phone.
Error LoginRefusal(Error err) {
  // Unwrapped only: a registration wraps it as its own 400 already.
  if (Is(err, notif::ErrUserHasNoRoleInDomain()) && !std::dynamic_pointer_cast<const apperror::Kind>(err.Shared())) {
    // For example, a bare "no role" error from a clear or snooze becomes a 400 here, with the
    // original kept as its cause. If the error is already an apperror::Kind, this step is skipped
    // and its own status stands.
    return apperror::NewValidationError("error.bad.request", "bad request", err).Err();
  }
  // Anything that isn't about the login passes through untouched, so other failures keep their own
  // kind and status.
  if (!Is(err, notif::ErrUserNotFound())) return err;
  return apperror::NewNotFoundError("error.user.not.found", "vmsLogin names no user", err).Err();
}

}  // namespace

zc::openapi::Response backendV3Handlers::CreateUserDevice(zc::openapi::RequestContext& ctx,
                                                          bp::CreateUserDeviceRequestObject request) {
  auto notes = services_.notifications;
  // The two handlers here that open a transaction, this one and DeleteUserDevice, also require
  // services_.older; the others need only the notification service.
  if (!notes || !services_.older) return NotImplemented(ctx, "CreateUserDevice");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-CreateUserDevice");
  // The caller is a domain and not a user: the phone's owner is found from the VmsLogin in the
  // body, which is why a bad login has to be explained by LoginRefusal.
  auto domain = getDomainFromRequestCtx(ctx);
  const auto& b = request.Body;
  notif::CreateUserDeviceParams params{.BundleID = b.BundleId,
                                       .DeviceID = b.DeviceId,
                                       .DeviceToken = b.DeviceToken,
                                       .Locale = b.Locale,
                                       .LocaleID = b.LocaleId,
                                       .Os = b.Os,
                                       .Sandbox = b.Sandbox,
                                       .ServerID = b.ServerId,
                                       .ServerName = b.ServerName,
                                       .Timezone = b.Timezone,
                                       .Usp = b.Usp,
                                       .V = b.V,
                                       .VmsLogin = b.VmsLogin,
                                       .MessageType = PushMessageType(b.MessageType)};
  // Saving the device and binding it to its user share one transaction, through tx. The lambda
  // reduces the service's result to its error, since the transaction only needs to know whether it
  // failed and the answer below doesn't use the saved device.
  Error err = InTransactionDo(*this, *dbctx, [&](model::DBContext& tx) -> Error {
    auto saved = notes->SaveDeviceWithBindToUser(tx, *domain, params);
    return saved ? Error() : saved.error();
  });
  // LoginRefusal gets the error before the text is put around it, because it looks at whether the
  // error itself is already an apperror::Kind. The handlers below keep the same order.
  if (err) return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed create user device", LoginRefusal(err)));
  return std::make_unique<bp::CreateUserDevice200JSONResponse>(
      bp::DescriptionResponse{.Description = "notification.create.user.device"});
}

zc::openapi::Response backendV3Handlers::DeleteUserDevice(zc::openapi::RequestContext& ctx,
                                                          bp::DeleteUserDeviceRequestObject request) {
  auto notes = services_.notifications;
  if (!notes || !services_.older) return NotImplemented(ctx, "DeleteUserDevice");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-DeleteUserDevice");
  auto domain = getDomainFromRequestCtx(ctx);
  Error err = InTransactionDo(*this, *dbctx, [&](model::DBContext& tx) {
    // Both halves are needed: the login comes from the body and the device token from the request
    // beside it.
    return notes->DeleteUserDevice(tx, *domain, request.Body.VmsLogin, request.DeviceToken);
  });
  if (err) return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed delete user device", LoginRefusal(err)));
  return std::make_unique<bp::DeleteUserDevice200Response>();
}

// Passes a clear for one event on to the service for the user named by VmsLogin, within the
// calling domain.
zc::openapi::Response backendV3Handlers::Clear(zc::openapi::RequestContext& ctx, bp::ClearRequestObject request) {
  auto notes = services_.notifications;
  if (!notes) return NotImplemented(ctx, "Clear");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-Clear");
  auto domain = getDomainFromRequestCtx(ctx);
  const auto& b = request.Body;
  if (Error err = notes->HandleSendClear(
          *dbctx, *domain, {.EventID = b.EventId, .VmsLogin = b.VmsLogin, .ServerID = b.ServerId, .V = b.V})) {
    return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed notifications clear", LoginRefusal(err)));
  }
  // The success body is a fixed empty JSON object, as in Snooze: clients get valid JSON but no
  // details.
  return std::make_unique<bp::Clear200JSONResponse>(zc::json::RawMessage{"{}"});
}

zc::openapi::Response backendV3Handlers::Snooze(zc::openapi::RequestContext& ctx, bp::SnoozeRequestObject request) {
  auto notes = services_.notifications;
  if (!notes) return NotImplemented(ctx, "Snooze");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-Snooze");
  auto domain = getDomainFromRequestCtx(ctx);
  const auto& b = request.Body;
  // The end of the snooze and the timestamp are passed on as sent; no check against the present
  // time is made here.
  if (Error err = notes->HandleSendSnooze(*dbctx, *domain,
                                          {.ServerID = b.ServerId,
                                           .SnoozeUntil = b.SnoozeUntil,
                                           .Timestamp = b.Timestamp,
                                           .VmsLogin = b.VmsLogin,
                                           .V = b.V})) {
    return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed snooze", LoginRefusal(err)));
  }
  return std::make_unique<bp::Snooze200JSONResponse>(zc::json::RawMessage{"{}"});
}

zc::openapi::Response backendV3Handlers::NotificationEvent(zc::openapi::RequestContext& ctx,
                                                           bp::NotificationEventRequestObject request) {
  auto notes = services_.notifications;
  if (!notes) return NotImplemented(ctx, "NotificationEvent");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-NotificationEvent");
  auto domain = getDomainFromRequestCtx(ctx);
  // The event is converted in full before the service is called, so bad event data is refused with
  // nothing sent. The domain id comes from the request context and not from the body.
  auto params = EventParamsOf(request.Body, domain->ID);
  // This error skips LoginRefusal: no login has been looked up yet, and EventParamsOf has already
  // made it a validation error.
  if (!params) return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed convert params", params.error()));
  // Just the failure of this result is looked at. On success the client gets a fixed description,
  // whatever the service returned.
  auto sent = notes->HandleSendEvent(*dbctx, *domain, *params);
  if (!sent) return handleError(dbctx->GetContext(), errorsutil::WrapErr("failed send event notification", LoginRefusal(sent.error())));
  return std::make_unique<bp::NotificationEvent200JSONResponse>(
      bp::DescriptionResponse{.Description = "notification.event.send"});
}

zc::openapi::Response backendV3Handlers::NotificationTest(zc::openapi::RequestContext& ctx,
                                                          bp::NotificationTestRequestObject request) {
  auto notes = services_.notifications;
  if (!notes) return NotImplemented(ctx, "NotificationTest");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-NotificationTest");
  auto domain = getDomainFromRequestCtx(ctx);
  const auto& b = request.Body;
  // The device id stands in when the token is empty: with an empty DeviceToken and a DeviceId of
  // "abc", the test goes to "abc". If both are set, the token wins. Sandbox is fixed at 0 and
  // isn't taken from the request.
  Error err = notes->HandleSendTest(*dbctx, *domain,
                                    {.DeviceToken = b.DeviceToken.empty() ? b.DeviceId : b.DeviceToken,
                                     .Sandbox = 0,
                                     .ServerID = b.ServerId,
                                     .Title = b.Title,
                                     .Subtitle = b.Subtitle,
                                     .Body = b.Body,
                                     .V = b.V});
  if (!err) return std::make_unique<bp::NotificationTest200Response>();
  // No LoginRefusal here, as a test push names a device and carries no login.
  err = errorsutil::WrapErr("failed send test", err);
  // A token the domain has no live registration for is its own answer, not an error kind.
  if (Is(err, notif::ErrDeviceNotSubscribed())) {
    logErr(dbctx->GetContext(), err);
    // The client gets the bare message of the known error under status 512, while the wrapped text
    // goes to the log alone.
    return std::make_unique<bp::NotificationTest512JSONResponse>(
        bp::DescriptionResponse{.Description = notif::ErrDeviceNotSubscribed().Message()});
  }
  return handleError(dbctx->GetContext(), err);
}

zc::openapi::Response backendV3Handlers::GetNotificationSettings(zc::openapi::RequestContext& ctx,
                                                                 bp::GetNotificationSettingsRequestObject) {
  auto notes = services_.notifications;
  if (!notes) return NotImplemented(ctx, "GetNotificationSettings");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-GetNotificationSettings");
  auto user = getUserFromRequestCtx(ctx);
  // The settings come back as a plain value with no error to test, so once the service is present
  // this handler has a single outcome.
  auto settings = notes->GetSettings(*dbctx, *user);
  return std::make_unique<bp::GetNotificationSettings200JSONResponse>(
      bp::NotificationSettings{.APNSTeamID = std::move(settings.APNSTeamID)});
}

// Holding an unexpired token the back end sealed is what allows the removal.
zc::openapi::Response backendV3Handlers::UnsubscribePush(zc::openapi::RequestContext& ctx,
                                                         bp::UnsubscribePushRequestObject request) {
  auto notes = services_.notifications;
  if (!notes) return NotImplemented(ctx, "UnsubscribePush");
  auto dbctx = createContext(ctx.Context());
  dbctx->Log().Debug("zc-UnsubscribePush");
  // Neither a user nor a domain is read from the context: the token in the link is all the service
  // gets, and it alone decides which registration ends.
  if (Error err = notes->UnsubscribeFCMDevice(*dbctx, request.Params.Token)) return handleError(dbctx->GetContext(), err);
  return std::make_unique<bp::UnsubscribePush200Response>();
}

}  // namespace zc::v3
