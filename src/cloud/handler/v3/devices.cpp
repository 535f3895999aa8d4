// Video devices over API version 3: a user's devices listed, registered, renamed, given the
// credentials a VMS reaches them with, deleted, and maintained through their tunnels (NTP, time
// zone, reboot, firmware with its log); the devices' own login, their connection with a user's add
// code and their firmware reports; the end of a device's session; binds to VMS domains and their
// point-of-sale event sources; and the administrators' operations over every device. The device
// service checks every right; the handlers convert the records.
#include <string>
#include <utility>
#include <vector>

#include "cloud/handler/v3/handlers.h"
#include "cloud/model/site.h"
#include "cloud/service/device/service.h"
#include "cloud/util/errorsutil/errorsutil.h"
#include "common/time/layout.h"

namespace zc::v3 {

namespace {

// RFC 3339 with exactly three fraction digits, Z for UTC.
std::string MilliTime(const Time& t) {
  // The time is moved to UTC first and the offset argument is 0, so the zone part prints as Z:
  // 01:30:00.25 on 5 March at +02:00 becomes 23:30:00.250Z on 4 March. The weekday comes from the
  // unshifted time, but the layout prints no weekday, so it does not show.
  return FormatLayout("2006-01-02T15:04:05.000Z07:00", t.UTC(), t.Weekday(), 0, "");
}

// Serves the parameter types of both GetUserVideoDevices and GetAllVideoDevices. They are tied
// together only by field names, so a filter added or renamed in one must also exist in the other
// or the template stops compiling.
template <class P>
model::QueryParamsGetVideoDevices DeviceQueryOf(const P& p) {
  model::QueryParamsGetVideoDevices q;
  // Keeps "not asked for" apart from "asked for with an empty text": an absent parameter gives a
  // null pointer, a present one a pointer to its own copy. The query therefore holds no references
  // into the request.
  auto text = [](const std::optional<std::string>& v) { return v ? std::make_shared<std::string>(*v) : nullptr; };
  q.SearchParam = text(p.SearchAny);
  q.SortParams.RowName = text(p.SortBy);
  q.SortParams.Order = text(p.OrderBy);
  q.DBFilterParams.DeviceType = text(p.FilterDeviceType);
  // The pointer carries three states. Absent stays null, while an explicit false becomes a pointer
  // to false, so the presence of the parameter is tested here and not its value.
  if (p.FilterDomainBound) q.DBFilterParams.DomainBound = std::make_shared<bool>(*p.FilterDomainBound);
  // Each end of the period is optional on its own, so a query may be open on either side. The
  // order of the two dates is not compared here.
  if (p.StartDateTime) q.DBFilterParams.StartDate = std::make_shared<Time>(*p.StartDateTime);
  if (p.EndDateTime) q.DBFilterParams.EndDate = std::make_shared<Time>(*p.EndDateTime);
  // The lost-token and status filters travel in a separate group from the ones above. A new filter
  // has to be placed in the group whose data it depends on, since the service receives the two
  // groups as distinct structures.
  if (p.FilterLostToken) q.MemoryFilterParams.LostToken = std::make_shared<bool>(*p.FilterLostToken);
  q.MemoryFilterParams.DeviceStatus = text(p.FilterDeviceStatus);
  return q;
}

// Gives one API record per row in the order of the rows, so sorting and filtering must be finished
// before this call. An empty list gives an empty list, not an error.
std::vector<bp::VideoDevice> DeviceRecords(const std::vector<model::ListUserDevice>& rows) {
  std::vector<bp::VideoDevice> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    // Optional columns are flattened: a device without a bind is reported with domain id 0 and an
    // empty bind name. ExpiresAt is dereferenced only when NotAdded() is true, so that method must
    // not return true for a row without an expiry time; other rows get an empty text. The
    // designated initialisers must keep the declaration order of the record's fields.
    out.push_back({.BindDomainId = r.BindDomainID.value_or(0),
                   .BindDomainName = r.BindDomainName.value_or(""),
                   .QuilletPublicURL = r.QuilletPublicUrl,
                   .CreateTime = MilliTime(r.CreateTime),
                   .DeviceId = r.DeviceID,
                   .DomainId = r.DomainID,
                   .ExpiresAt = r.NotAdded() ? MilliTime(*r.ExpiresAt) : "",
                   .FirmwareVersion = r.Firmware.value_or(""),
                   .Id = r.ID,
                   .IsReset = r.IsReset,
                   .Name = r.Name,
                   .Online = r.Online,
                   .Perms = r.Perms,
                   .PtyURL = r.PtyUrl,
                   .Shared = r.Shared,
                   .Type = r.Type.value_or(""),
                   .WebConfiguratorURL = r.WebConfiguratorURL});
  }
  return out;
}

}  // namespace

// Declares devices and dbctx in the handler's own scope, so it must stand once, as a plain
// statement at the top, and never as the body of an unbraced if. The name must be a string
// literal, because it is joined to "zc-" by literal concatenation. The final semicolon comes from
// the place of use.
#define ZC_DEVICES_OR_501(name)                        \
  auto devices = services_.devices;                    \
  if (!devices) return NotImplemented(ctx, name);      \
  auto dbctx = createContext(ctx.Context());           \
  dbctx->Log().Debug("zc-" name)

// An expression that relies on the dbctx declared by the macro above, so it works only after it.
// The text is put in front of the service's error before handleError turns it into the response
// that the handler returns.
#define ZC_DEVICE_FAIL(text, err) handleError(dbctx->GetContext(), errorsutil::WrapErr(text, err))

// ---- a user's devices ----

zc::openapi::Response backendV3Handlers::GetUserVideoDevices(zc::openapi::RequestContext& ctx,
                                                             bp::GetUserVideoDevicesRequestObject request) {
  // When the device service is not set up this line already returns, before the user is read. The
  // same holds in the other handlers of the devices, which is why the macro comes first in them.
  ZC_DEVICES_OR_501("GetUserVideoDevices");
  auto user = getUserFromRequestCtx(ctx);
  // The user is dereferenced directly, so the operation relies on authentication having put one in
  // the request context before the handler runs.
  auto rows = devices->GetUserDevices(*dbctx, *user, DeviceQueryOf(request.Params));
  if (!rows) return ZC_DEVICE_FAIL("failed get user devices", rows.error());
  return std::make_unique<bp::GetUserVideoDevices200JSONResponse>(DeviceRecords(*rows));
}

// Registers a device by name and device id and answers 201 without a body. A client that needs the
// new record has to read it from the device list.
zc::openapi::Response backendV3Handlers::CreateInactiveVideoDevice(zc::openapi::RequestContext& ctx,
                                                                   bp::CreateInactiveVideoDeviceRequestObject request) {
  ZC_DEVICES_OR_501("CreateInactiveVideoDevice");
  auto user = getUserFromRequestCtx(ctx);
  // An Error tests true when it holds a failure, so the branch is the failure path and falling
  // through means success. The handlers whose service call returns a bare Error use this form;
  // those that return a value test the result with a negation instead.
  if (auto err = devices->CreateInactiveDevice(*dbctx, *user, request.Body.Name, request.Body.DeviceId)) {
    return ZC_DEVICE_FAIL("failed create inactive device", err);
  }
  return std::make_unique<bp::CreateInactiveVideoDevice201Response>();
}

// The device is named by the inner id in the request itself; there is no body to read. The user
// goes along so that the service can decide whether this device may be deleted.
zc::openapi::Response backendV3Handlers::DeleteUserVideoDevice(zc::openapi::RequestContext& ctx,
                                                               bp::DeleteUserVideoDeviceRequestObject request) {
  ZC_DEVICES_OR_501("DeleteUserVideoDevice");
  auto user = getUserFromRequestCtx(ctx);
  if (auto err = devices->DeleteUserDevice(*dbctx, *user, request.DeviceInnerId)) {
    return ZC_DEVICE_FAIL("failed delete user device", err);
  }
  return std::make_unique<bp::DeleteUserVideoDevice200Response>();
}

// Shares its service method with VideoDeviceUpdateLoginPassword. What separates the two is which
// members of UpdateDeviceParams they fill: here the name alone, there the login and password.
zc::openapi::Response backendV3Handlers::UpdateUserFieldsForVideoDevice(
    zc::openapi::RequestContext& ctx, bp::UpdateUserFieldsForVideoDeviceRequestObject request) {
  ZC_DEVICES_OR_501("UpdateUserFieldsForVideoDevice");
  auto user = getUserFromRequestCtx(ctx);
  // A body that breaks its limits is answered at once, without the "failed ..." prefix, and the
  // service is not called.
  if (auto err = validate(request.Body)) return handleError(dbctx->GetContext(), err);
  model::UpdateDeviceParams p;
  p.Name = request.Body.Name;
  if (auto err = devices->UpdateUserFieldsForVideoDevice(*dbctx, *user, request.DeviceInnerId, p)) {
    return ZC_DEVICE_FAIL("failed user fields for video device", err);
  }
  return std::make_unique<bp::UpdateUserFieldsForVideoDevice200Response>();
}

// Unlike the rename, this operation takes the inner device id from the body, next to the
// credentials, so the request carries everything in one place.
zc::openapi::Response backendV3Handlers::VideoDeviceUpdateLoginPassword(
    zc::openapi::RequestContext& ctx, bp::VideoDeviceUpdateLoginPasswordRequestObject request) {
  ZC_DEVICES_OR_501("VideoDeviceUpdateLoginPassword");
  auto user = getUserFromRequestCtx(ctx);
  if (auto err = validate(request.Body)) return handleError(dbctx->GetContext(), err);
  // The name is left at its default, so the service sees an update that concerns the credentials
  // alone. Filling another member here would widen what this operation changes.
  model::UpdateDeviceParams p;
  p.Login = request.Body.Login;
  p.Password = request.Body.Password;
  if (auto err = devices->UpdateUserFieldsForVideoDevice(*dbctx, *user, request.Body.DeviceInnerId, p)) {
    return ZC_DEVICE_FAIL("failed update video device login pass", err);
  }
  return std::make_unique<bp::VideoDeviceUpdateLoginPassword200Response>();
}

// ---- maintenance through the device's tunnel ----

zc::openapi::Response backendV3Handlers::GetVideoDeviceNTP(zc::openapi::RequestContext& ctx,
                                                           bp::GetVideoDeviceNTPRequestObject request) {
  ZC_DEVICES_OR_501("GetVideoDeviceNTP");
  auto user = getUserFromRequestCtx(ctx);
  // The result holds either the settings or an error, so it has to be tested before it is
  // dereferenced. A failure to obtain the settings becomes an error answer and not an empty
  // record.
  auto info = devices->GetVideoDeviceNTP(*dbctx, *user, request.DeviceInnerId);
  if (!info) return ZC_DEVICE_FAIL("failed get NTP for video device", info.error());
  return std::make_unique<bp::GetVideoDeviceNTP200JSONResponse>(
      bp::NtpInfo{.NtpUrl = info->NTPurl, .SyncIpDevices = info->SyncIPDevices});
}

zc::openapi::Response backendV3Handlers::SetVideoDeviceNTP(zc::openapi::RequestContext& ctx,
                                                           bp::SetVideoDeviceNTPRequestObject request) {
  ZC_DEVICES_OR_501("SetVideoDeviceNTP");
  auto user = getUserFromRequestCtx(ctx);
  // Both settings are always sent together, built from the body. A client that wants to change
  // only the server address must therefore repeat the current SyncIpDevices value, which it can
  // read with GetVideoDeviceNTP.
  zrpmodels::NTPInfo info{.NTPurl = request.Body.NtpUrl, .SyncIPDevices = request.Body.SyncIpDevices};
  if (auto err = devices->SetVideoDeviceNTP(*dbctx, *user, request.DeviceInnerId, info)) {
    return ZC_DEVICE_FAIL("failed set NTP for video device", err);
  }
  return std::make_unique<bp::SetVideoDeviceNTP200Response>();
}

zc::openapi::Response backendV3Handlers::GetVideoDeviceTimeZone(zc::openapi::RequestContext& ctx,
                                                                bp::GetVideoDeviceTimeZoneRequestObject request) {
  ZC_DEVICES_OR_501("GetVideoDeviceTimeZone");
  auto user = getUserFromRequestCtx(ctx);
  auto info = devices->GetVideoDeviceTimeZone(*dbctx, *user, request.DeviceInnerId);
  if (!info) return ZC_DEVICE_FAIL("failed get time zone for video device", info.error());
  // The answer joins the zone now in use and the zones that can be chosen, so a client can fill a
  // selection from one call. The ids listed here are in the form that SetVideoDeviceTimeZone
  // takes.
  bp::VideoDeviceTimeZones out;
  out.CurrentTimeZone = {.TimeZoneId = info->Zone.TimeZoneID, .TimeZoneName = info->Zone.TimeZoneName};
  // The order of the service's list is kept. With no available zones the loop adds nothing and the
  // current zone is still returned.
  for (const auto& z : info->AvailableTimeZones) {
    out.AvailableTimeZones.push_back({.TimeZoneId = z.TimeZoneID, .TimeZoneName = z.TimeZoneName});
  }
  return std::make_unique<bp::GetVideoDeviceTimeZone200JSONResponse>(std::move(out));
}

zc::openapi::Response backendV3Handlers::SetVideoDeviceTimeZone(zc::openapi::RequestContext& ctx,
                                                                bp::SetVideoDeviceTimeZoneRequestObject request) {
  ZC_DEVICES_OR_501("SetVideoDeviceTimeZone");
  auto user = getUserFromRequestCtx(ctx);
  // Only the id is filled in. The zone's name and the list of available zones, which the same
  // structure carries when it is read, stay at their defaults, so the id alone must identify the
  // zone.
  zrpmodels::TimeZoneInfo info;
  info.Zone.TimeZoneID = request.Body.TimeZoneId;
  if (auto err = devices->SetVideoDeviceTimeZone(*dbctx, *user, request.DeviceInnerId, info)) {
    return ZC_DEVICE_FAIL("failed set TimeZone for video device", err);
  }
  return std::make_unique<bp::SetVideoDeviceTimeZone200Response>();
}

zc::openapi::Response backendV3Handlers::RebootVideoDevice(zc::openapi::RequestContext& ctx,
                                                           bp::RebootVideoDeviceRequestObject request) {
  ZC_DEVICES_OR_501("RebootVideoDevice");
  auto user = getUserFromRequestCtx(ctx);
  // Success means that the service accepted the call without an error. The handler does not wait
  // for the device to come back, so a client must watch its state separately.
  if (auto err = devices->RebootVideoDevice(*dbctx, *user, request.DeviceInnerId)) {
    return ZC_DEVICE_FAIL("failed reboot video device", err);
  }
  return std::make_unique<bp::RebootVideoDevice200Response>();
}

zc::openapi::Response backendV3Handlers::UpdateVideoDeviceFirmware(zc::openapi::RequestContext& ctx,
                                                                   bp::UpdateVideoDeviceFirmwareRequestObject request) {
  ZC_DEVICES_OR_501("UpdateVideoDeviceFirmware");
  auto user = getUserFromRequestCtx(ctx);
  // The firmware address is passed on as received; this layer neither opens nor parses it.
  // Progress is not part of this answer and is read with GetVideoDeviceFirmwareUpdatingLog.
  if (auto err = devices->UpdateVideoDeviceFirmware(*dbctx, *user, request.DeviceInnerId, request.Body.Url)) {
    return ZC_DEVICE_FAIL("failed update video device firmware", err);
  }
  return std::make_unique<bp::UpdateVideoDeviceFirmware200Response>();
}

zc::openapi::Response backendV3Handlers::GetVideoDeviceFirmwareUpdatingLog(
    zc::openapi::RequestContext& ctx, bp::GetVideoDeviceFirmwareUpdatingLogRequestObject request) {
  ZC_DEVICES_OR_501("GetVideoDeviceFirmwareUpdatingLog");
  auto user = getUserFromRequestCtx(ctx);
  auto read = devices->GetVideoDeviceFirmwareUpdatingLog(*dbctx, *user, request.DeviceInnerId);
  if (!read) return ZC_DEVICE_FAIL("failed get video device updating log", read.error());
  // The timestamp is written with the offset the service returns beside the log entry, not in UTC
  // as the device list's times are. With an offset of 7200 seconds, an entry made at 10:00 UTC
  // reads 12:00 at +02:00.
  return std::make_unique<bp::GetVideoDeviceFirmwareUpdatingLog200JSONResponse>(
      bp::FirmwareUpdatingLog{.InProgress = read->Log.InProgress,
                              .Level = read->Log.Level,
                              .Message = read->Log.Message,
                              .Timestamp = read->Log.Timestamp.FormatRFC3339Nano(read->OffsetSeconds)});
}

// ---- what the devices themselves call ----

zc::openapi::Response backendV3Handlers::AuthVideoDeviceByDeviceID(zc::openapi::RequestContext& ctx,
                                                                   bp::AuthVideoDeviceByDeviceIDRequestObject request) {
  // No user or domain is read here, because this call is the login itself: what the caller proves
  // has to come from the checksum, nonce and timestamp in the body.
  ZC_DEVICES_OR_501("AuthVideoDeviceByDeviceID");
  const auto& b = request.Body;
  // The body is copied into the service's own type field by field. A new item of device
  // information must be added in both structures, and the initialisers must follow the declaration
  // order.
  service::device::AuthVideoDeviceParams p{.Checksum = b.Checksum,
                                           .Info = {.FirmwareVersion = b.DeviceInfo.FirmwareVersion,
                                                    .Licence = b.DeviceInfo.Licence,
                                                    .MacAddress = b.DeviceInfo.MacAddress,
                                                    .PluginPlatform = b.DeviceInfo.PluginPlatform,
                                                    .PluginVersion = b.DeviceInfo.PluginVersion,
                                                    .DeviceModel = b.DeviceInfo.DeviceModel,
                                                    .Serial = b.DeviceInfo.Serial,
                                                    .Type = b.DeviceInfo.Type},
                                           .Nonce = b.Nonce,
                                           .TimestampIso = b.TimestampIso};
  auto token = devices->AuthDeviceByDeviceID(*dbctx, p);
  if (!token) {
    // The error is wrapped before its type is examined, so the lookup below has to find
    // AuthDeviceError beneath the added text.
    auto err = errorsutil::WrapErr("failed auth device by device id", token.error());
    // The device is told the key and when to try again; nothing is logged for it.
    if (auto refused = zc::As<model::AuthDeviceError>(err)) {
      // This refusal is a 500 with a body of its own, and the pause is a fixed 1000 ms, one
      // second, whatever the key says.
      return std::make_unique<bp::AuthVideoDeviceByDeviceID500JSONResponse>(
          bp::DeviceLoginError{.Key = refused->Key, .RepeatAfterMs = 1000});
    }
    // Failures of any other type take the common route and carry no hint about when to repeat.
    return handleError(dbctx->GetContext(), err);
  }
  return std::make_unique<bp::AuthVideoDeviceByDeviceID200JSONResponse>(bp::DomainTokenResult{.DomainToken = *token});
}

// A device that is not yet known adds itself here. There is no user in the context: the code in
// the body stands for the user who issued it, and the service resolves it.
zc::openapi::Response backendV3Handlers::ConnectTunnelVideoDevice(zc::openapi::RequestContext& ctx,
                                                                  bp::ConnectTunnelVideoDeviceRequestObject request) {
  ZC_DEVICES_OR_501("ConnectTunnelVideoDevice");
  // Texts longer than the device record keeps are refused before the code is looked at.
  if (auto err = validate(request.Body)) return handleError(dbctx->GetContext(), err);
  const auto& d = request.Body.Description;
  // The name comes from the body's top level and the rest from its description. The service
  // answers with the new domain's id and token, which are the credentials the device receives in
  // this reply.
  auto added = devices->ConnectTunnelDevice(
      *dbctx, request.Body.UserCode, request.Body.Name,
      {.Brand = d.Brand, .Model = d.Model, .Firmware = d.Firmware, .DeviceID = d.DeviceId});
  if (!added) return ZC_DEVICE_FAIL("failed connect device", added.error());
  return std::make_unique<bp::ConnectTunnelVideoDevice200JSONResponse>(
      bp::ConnectDomainResult{.DomainId = added->ID, .DomainToken = added->AuthToken});
}

zc::openapi::Response backendV3Handlers::SetVideoDeviceFirmwareUpdatingLog(
    zc::openapi::RequestContext& ctx, bp::SetVideoDeviceFirmwareUpdatingLogRequestObject request) {
  ZC_DEVICES_OR_501("SetVideoDeviceFirmwareUpdatingLog");
  // The caller is a domain, not a user. The device is identified by its token's domain and the
  // body names no device, so a device cannot choose whose log it writes to.
  auto domain = getDomainFromRequestCtx(ctx);
  if (auto err = devices->SetVideoDeviceFirmwareUpdatingLog(*dbctx, *domain, request.Body.Level, request.Body.Message)) {
    return ZC_DEVICE_FAIL("failed set video device updating log", err);
  }
  return std::make_unique<bp::SetVideoDeviceFirmwareUpdatingLog200Response>();
}

// ---- sessions and binds ----

zc::openapi::Response backendV3Handlers::DeleteDeviceSession(zc::openapi::RequestContext& ctx,
                                                             bp::DeleteDeviceSessionRequestObject request) {
  ZC_DEVICES_OR_501("DeleteDeviceSession");
  auto user = getUserFromRequestCtx(ctx);
  // The session is addressed by the DeviceId of the body, not by the inner id used in the
  // maintenance operations. The two identifiers must not be interchanged.
  if (auto err = devices->DeleteDeviceSession(*dbctx, *user, request.Body.DeviceId)) {
    return ZC_DEVICE_FAIL("failed delete device session", err);
  }
  return std::make_unique<bp::DeleteDeviceSession200Response>();
}

zc::openapi::Response backendV3Handlers::BindVideoDeviceToDomain(zc::openapi::RequestContext& ctx,
                                                                 bp::BindVideoDeviceToDomainRequestObject request) {
  ZC_DEVICES_OR_501("BindVideoDeviceToDomain");
  auto user = getUserFromRequestCtx(ctx);
  const auto& b = request.Body;
  // The order of the two domains matters: first the device's own domain, then the one it is bound
  // to. The login and password go with the bind.
  if (auto err = devices->BindDomainToDevice(*dbctx, *user, b.DeviceDomainId, b.BindToDomainId, b.DeviceLogin,
                                             b.DevicePassword)) {
    return ZC_DEVICE_FAIL("failed bind domain to device", err);
  }
  return std::make_unique<bp::BindVideoDeviceToDomain200Response>();
}

zc::openapi::Response backendV3Handlers::BindDeviceToDomainGlobalScope(
    zc::openapi::RequestContext& ctx, bp::BindDeviceToDomainGlobalScopeRequestObject request) {
  ZC_DEVICES_OR_501("BindDeviceToDomainGlobalScope");
  auto user = getUserFromRequestCtx(ctx);
  const auto& b = request.Body;
  // Takes the same arguments in the same order as the user-scope bind but calls another service
  // method, and that method is where the wider scope is decided. The failure text is the same for
  // both, so the debug line is what tells them apart in a log.
  if (auto err = devices->BindDeviceToDomainGlobalScope(*dbctx, *user, b.DeviceDomainId, b.BindToDomainId,
                                                        b.DeviceLogin, b.DevicePassword)) {
    return ZC_DEVICE_FAIL("failed bind domain to device", err);
  }
  return std::make_unique<bp::BindDeviceToDomainGlobalScope200Response>();
}

zc::openapi::Response backendV3Handlers::DeleteBindVideoDeviceFromDomain(
    zc::openapi::RequestContext& ctx, bp::DeleteBindVideoDeviceFromDomainRequestObject request) {
  ZC_DEVICES_OR_501("DeleteBindVideoDeviceFromDomain");
  auto user = getUserFromRequestCtx(ctx);
  // The bind is identified by the pair of domains alone, in the same order as when it was made; no
  // credentials are needed to remove it.
  if (auto err = devices->DeleteBindDeviceFromDomain(*dbctx, *user, request.Body.DeviceDomainId,
                                                     request.Body.BindToDomainId)) {
    return ZC_DEVICE_FAIL("failed delete bind device from domain", err);
  }
  return std::make_unique<bp::DeleteBindVideoDeviceFromDomain200Response>();
}

// The global-scope unbind takes the user-scope checks (a right in the domain unbound, and
// ownership or "deviceUnbind" there).
zc::openapi::Response backendV3Handlers::DeleteBindAnyVideoDeviceFromDomain(
    zc::openapi::RequestContext& ctx, bp::DeleteBindAnyVideoDeviceFromDomainRequestObject request) {
  ZC_DEVICES_OR_501("DeleteBindAnyVideoDeviceFromDomain");
  auto user = getUserFromRequestCtx(ctx);
  // The call and the failure text equal those of DeleteBindVideoDeviceFromDomain, so a change to
  // the unbind rules in the service affects both operations.
  if (auto err = devices->DeleteBindDeviceFromDomain(*dbctx, *user, request.Body.DeviceDomainId,
                                                     request.Body.BindToDomainId)) {
    return ZC_DEVICE_FAIL("failed delete bind device from domain", err);
  }
  return std::make_unique<bp::DeleteBindAnyVideoDeviceFromDomain200Response>();
}

zc::openapi::Response backendV3Handlers::CreatePosEventSourceForVideoDevice(
    zc::openapi::RequestContext& ctx, bp::CreatePosEventSourceForVideoDeviceRequestObject request) {
  ZC_DEVICES_OR_501("CreatePosEventSourceForVideoDevice");
  auto user = getUserFromRequestCtx(ctx);
  const auto& b = request.Body;
  // The event source belongs to a device and a domain together, and the terminal id is given only
  // at creation.
  if (auto err = devices->CreatePosEventSource(*dbctx, *user, b.DeviceInnerId, b.BindToDomainId, b.TerminalId)) {
    return ZC_DEVICE_FAIL("failed create pos event source", err);
  }
  return std::make_unique<bp::CreatePosEventSourceForVideoDevice201Response>();
}

zc::openapi::Response backendV3Handlers::DeletePosEventSourceForVideoDevice(
    zc::openapi::RequestContext& ctx, bp::DeletePosEventSourceForVideoDeviceRequestObject request) {
  ZC_DEVICES_OR_501("DeletePosEventSourceForVideoDevice");
  auto user = getUserFromRequestCtx(ctx);
  // No terminal id is sent: the device's inner id and the domain are all the service gets to find
  // the event source.
  if (auto err = devices->DeletePosEventSource(*dbctx, *user, request.Body.DeviceInnerId, request.Body.BindToDomainId)) {
    return ZC_DEVICE_FAIL("failed delete pos event source", err);
  }
  return std::make_unique<bp::DeletePosEventSourceForVideoDevice200Response>();
}

// ---- every device, for administrators ----

zc::openapi::Response backendV3Handlers::GetAllVideoDevices(zc::openapi::RequestContext& ctx,
                                                            bp::GetAllVideoDevicesRequestObject request) {
  // This name starts with a small letter, so the debug line reads "zc-getAllVideoDevices". A log
  // search that respects case has to use that spelling.
  ZC_DEVICES_OR_501("getAllVideoDevices");
  auto user = getUserFromRequestCtx(ctx);
  // Filters and record conversion are the same as in the user's own list; only the service method
  // differs, and with it the set of devices and the right that is checked.
  auto rows = devices->GetAllDevices(*dbctx, *user, DeviceQueryOf(request.Params));
  if (!rows) return ZC_DEVICE_FAIL("failed get user devices", rows.error());
  return std::make_unique<bp::GetAllVideoDevices200JSONResponse>(DeviceRecords(*rows));
}

zc::openapi::Response backendV3Handlers::DeleteAnyUnbindedVideoDevice(
    zc::openapi::RequestContext& ctx, bp::DeleteAnyUnbindedVideoDeviceRequestObject request) {
  ZC_DEVICES_OR_501("DeleteAnyUnbindedVideoDevice");
  auto user = getUserFromRequestCtx(ctx);
  // Deletion here goes through its own service method, which receives the same inner id as the
  // user's deletion. The failure text is shared with DeleteUserVideoDevice.
  if (auto err = devices->DeleteAnyUnbindedDevice(*dbctx, *user, request.DeviceInnerId)) {
    return ZC_DEVICE_FAIL("failed delete user device", err);
  }
  return std::make_unique<bp::DeleteAnyUnbindedVideoDevice200Response>();
}

zc::openapi::Response backendV3Handlers::UpdateAnyFieldsForVideoDevice(
    zc::openapi::RequestContext& ctx, bp::UpdateAnyFieldsForVideoDeviceRequestObject request) {
  ZC_DEVICES_OR_501("UpdateAnyFieldsForVideoDevice");
  auto user = getUserFromRequestCtx(ctx);
  if (auto err = validate(request.Body)) return handleError(dbctx->GetContext(), err);
  // As in the user's rename, only the name is carried over. Login and password stay unset, so this
  // operation offers no way to change credentials.
  model::UpdateDeviceParams p;
  p.Name = request.Body.Name;
  if (auto err = devices->UpdateAnyFieldsForVideoDevice(*dbctx, *user, request.DeviceInnerId, p)) {
    return ZC_DEVICE_FAIL("failed user fields for video device", err);
  }
  return std::make_unique<bp::UpdateAnyFieldsForVideoDevice200Response>();
}

#undef ZC_DEVICES_OR_501
#undef ZC_DEVICE_FAIL

}  // namespace zc::v3
