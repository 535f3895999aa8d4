// Maintenance of tunnel devices through their own tunnels: NTP, time zone, reboot and firmware,
// with the firmware-update log of each device domain.
#include <fmt/format.h>

#include "cloud/errors/apperror.h"
#include "cloud/errors/entity.h"
#include "cloud/errors/store.h"
#include "cloud/model/connection.h"
#include "cloud/model/textutil.h"
#include "cloud/service/device/internal.h"
#include "cloud/service/device/service.h"
#include "cloud/service/domain/service.h"
#include "cloud/service/zrp/service.h"
#include "cloud/services/globalperms/service.h"
#include "cloud/store/postgres/store.h"
#include "cloud/util/errorsutil/httperror/httperror.h"
#include "cloud/util/timeutil.h"
#include "cloud/zarnexrp/zrpagent/handlers/httpclient/bridge_client.h"

namespace zc::service::device {

using namespace detail;
using services::devices::FirmwareUpdatingLog;

namespace {
// A device without a tunnel connection cannot be reached: its owner is told that it is not
// online, as a bind to it tells him, not that the server failed. A device that was reached and
// failed the call (it answered an error status or an answer that does not read, or its tunnel
// broke off meanwhile) is a neighbour's failure: 502 "error.device.failed", the cause kept for
// the log.
Error Unreached(Error err) {
  if (zc::Is(err, model::ErrDomainNotConnected())) return ForbiddenSame("error.device.not.online");
  if (zc::Is(err, zrpagent::httpclient::ErrDeviceFailed())) {
    auto answer = std::make_shared<httperror::HTTPError>(502, "the device failed the request", "error.device.failed");
    return WrapWithText(err.Message(), {err, Error(std::shared_ptr<const ErrorImpl>(std::move(answer)))});
  }
  return err;
}
}  // namespace

Result<model::Domain> Service::maintenanceAccess(model::DBContext& ctx, const model::User& user, int64_t innerID) {
  model::Domain out;
  Error err = db().DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    const bool admin = !checkGlobal(tx, user, kManageAllVideoDevices);
    if (!admin) {
      if (auto e = checkGlobal(tx, user, kManageVideoDevices)) return e;
    }
    auto device = db().GetTunnelDeviceByInnerDeviceID(tx, innerID);
    if (!device) return DeviceNotFound(device.error());
    auto domain = n_.Domains()->FindByIDEnsureExist(tx, device->DomainID);
    if (!domain) return domain.error();
    if (!admin && domain->UserID.value_or(0) != user.ID) return NotOwner();
    out = *domain;
    return {};
  });
  if (err) return Fail(err);
  return out;
}

Result<model::Domain> Service::firmwareAccess(model::DBContext& ctx, const model::User& user, int64_t innerID) {
  model::Domain out;
  Error err = db().DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    if (auto e = checkGlobal(tx, user, kManageAllVideoDevices)) return Errorf("failed to check perm: {}", e);
    auto device = db().GetTunnelDeviceByInnerDeviceID(tx, innerID);
    if (!device) {
      if (zc::Is(device.error(), store::ErrEntryNotFound())) return DeviceNotFound(device.error());
      return Errorf("failed to get tunnel device by inner id: {}", device.error());
    }
    auto domain = n_.Domains()->FindByIDEnsureExist(tx, device->DomainID);
    if (!domain) return Errorf("failed to find ensure exist: {}", domain.error());
    out = *domain;
    return {};
  });
  if (err) return Fail(err);
  return out;
}

Result<zrpmodels::NTPInfo> Service::GetVideoDeviceNTP(model::DBContext& ctx, const model::User& user, int64_t innerID) {
  auto domain = maintenanceAccess(ctx, user, innerID);
  if (!domain) return Fail(Errorf("failed check access: {}", domain.error()));
  auto info = n_.Tunnel()->GetNTP(ctx, *domain);
  if (!info) return Fail(Errorf("failed get NTP info with error: {}", Unreached(info.error())));
  return info;
}

Error Service::SetVideoDeviceNTP(model::DBContext& ctx, const model::User& user, int64_t innerID,
                                 zrpmodels::NTPInfo info) {
  info.NTPurl = std::string(model::text::TrimSpace(info.NTPurl));
  if (!info.NTPurl.empty() && !model::IsValidNTPAddress(info.NTPurl)) {
    return apperror::NewValidationError("error.bad.ntp.server.address", "incorrect ntp address");
  }
  auto domain = maintenanceAccess(ctx, user, innerID);
  if (!domain) return Errorf("failed check access: {}", domain.error());
  if (auto err = n_.Tunnel()->SetNTP(ctx, *domain, info)) {
    return Errorf("failed set NTP info with error: {}", Unreached(err));
  }
  return {};
}

Result<zrpmodels::TimeZoneInfo> Service::GetVideoDeviceTimeZone(model::DBContext& ctx, const model::User& user,
                                                                int64_t innerID) {
  auto domain = maintenanceAccess(ctx, user, innerID);
  if (!domain) return Fail(Errorf("failed check access: {}", domain.error()));
  auto info = n_.Tunnel()->GetTimeZone(ctx, *domain);
  if (!info) return Fail(Errorf("failed get time zone info with error: {}", Unreached(info.error())));
  return info;
}

Error Service::SetVideoDeviceTimeZone(model::DBContext& ctx, const model::User& user, int64_t innerID,
                                      const zrpmodels::TimeZoneInfo& info) {
  auto domain = maintenanceAccess(ctx, user, innerID);
  if (!domain) return Errorf("failed check access: {}", domain.error());
  if (auto err = n_.Tunnel()->SetTimeZone(ctx, *domain, info)) {
    return Errorf("failed set time zone info with error: {}", Unreached(err));
  }
  return {};
}

Error Service::RebootVideoDevice(model::DBContext& ctx, const model::User& user, int64_t innerID) {
  auto domain = maintenanceAccess(ctx, user, innerID);
  if (!domain) return Errorf("failed check access: {}", domain.error());
  if (auto err = n_.Tunnel()->RebootDevice(ctx, *domain)) {
    return Errorf("failed reboot device with error: {}", Unreached(err));
  }
  return {};
}

Error Service::UpdateVideoDeviceFirmware(model::DBContext& ctx, const model::User& user, int64_t innerID,
                                         const std::string& url) {
  auto domain = firmwareAccess(ctx, user, innerID);
  if (!domain) return Errorf("failed check access: {}", domain.error());
  auto device = db().GetTunnelDeviceByInnerDeviceID(ctx, innerID);
  if (!device) return Errorf("failed get tunnel device with error: {}", device.error());
  if (!device->IsBridge()) return apperror::ErrDeviceTypeNotSupported();
  FirmwareUpdatingLog start{.Timestamp = Time::Now(),
                            .Level = 0,
                            .Message = fmt::format("update process by URL starts: {}", url),
                            .InProgress = true};
  if (auto err = shared_->UpdatingLogStore()->Save(ctx.GetContext(), std::to_string(device->DomainID), start,
                                                   services::devices::kFirmwareStartLogTTL)) {
    return Errorf("failed set log for starting device updating firmware with error: {}", err);
  }
  if (auto err = n_.Tunnel()->UpdateDeviceFirmware(ctx, *domain, url)) {
    return Errorf("failed update device firmware with error: {}", Unreached(err));
  }
  return {};
}

Error Service::SetVideoDeviceFirmwareUpdatingLog(model::DBContext& ctx, const model::Domain& domain, int64_t level,
                                                 const std::string& message) {
  FirmwareUpdatingLog entry{.Timestamp = Time::Now(), .Level = level, .Message = message, .InProgress = true};
  if (auto err = shared_->UpdatingLogStore()->Save(ctx.GetContext(), std::to_string(domain.ID), entry,
                                                   services::devices::kFirmwareLogTTL)) {
    return Errorf("failed save device updating firmware log with error: {}", err);
  }
  return {};
}

Result<FirmwareLogReading> Service::GetVideoDeviceFirmwareUpdatingLog(model::DBContext& ctx, const model::User& user,
                                                                      int64_t innerID) {
  auto domain = firmwareAccess(ctx, user, innerID);
  if (!domain) return Fail(Errorf("failed check access: {}", domain.error()));
  auto log = shared_->UpdatingLogStore()->Get(ctx.GetContext(), std::to_string(domain->ID));
  if (!log) {
    if (zc::Is(log.error(), model::ErrEntityNotFound())) return Fail(apperror::ErrNotFound());
    return Fail(Errorf("failed get device firmware updating log with error: {}", log.error()));
  }
  auto zone = util::LoadLocation(user.Timezone);
  if (!zone) return Fail(Errorf("failed parse timezone with error: {}", zone.error()));
  FirmwareLogReading out;
  out.Log = services::devices::AsRead(*log, Time::Now());
  out.OffsetSeconds = util::UTCOffsetAt(out.Log.Timestamp, *zone);
  return out;
}

Error Service::CompleteVideoDeviceFirmwareUpdating(model::DBContext& ctx, const model::Domain& domain,
                                                   const std::string& version) {
  return shared_->CompleteVideoDeviceFirmwareUpdating(ctx, domain.ID, version);
}

}  // namespace zc::service::device
