/*
 * Settles a bridge's firmware update when the device reports its version, and derives how a log
 * entry reads. CompleteVideoDeviceFirmwareUpdating loads the device and branches on the reported
 * version: a new one goes to the database and ends the log, an unchanged one marks a running entry
 * as failed. The log is keyed by the device's own domain id as decimal text, so other users of the
 * log store must build the same key.
 */
#include "cloud/services/devices/service.h"

#include <fmt/format.h>

#include "cloud/errors/apperror.h"
#include "cloud/errors/entity.h"
#include "cloud/store/postgres/store.h"

namespace zc::services::devices {

FirmwareUpdatingLog AsFailed(FirmwareUpdatingLog log) {
  log.Message = fmt::format("failed update firmware: {}", log.Message);
  log.Level = 2;
  log.InProgress = false;
  return log;
}

// The failure is worked out at read time and not saved. With the 900 s limit, an entry started at
// 12:00:00 still reads as running at 12:15:00 and as failed at 12:15:01.
FirmwareUpdatingLog AsRead(FirmwareUpdatingLog log, Time now) {
  if (log.InProgress && now - log.Timestamp > kFirmwareUpdateLimit) return AsFailed(std::move(log));
  return log;
}

Result<std::shared_ptr<Service>> Service::New(Params p) {
  if (!p.Store) return Fail(Errorf("validate error: {}", NewError("store is required")));
  return std::shared_ptr<Service>(new Service(std::move(p.Store), std::move(p.Redis)));
}

Service::Service(std::shared_ptr<store::Store> db, redis::ClientPtr redis)
    : db_(std::move(db)),
      reset_devices_(kvstore::NewKVStore<std::string>(redis, kvstore::kResetDevicesPrefix)),
      updating_log_(kvstore::NewKVStore<FirmwareUpdatingLog>(redis, kvstore::kDeviceUpdatingFirmwareStorePrefix)) {}

Result<int64_t> Service::GetBindDomainIDByDeviceDomainID(model::DBContext& ctx, int64_t deviceDomainID) {
  return db_->GetBindDomainIDByDeviceDomainID(ctx, deviceDomainID);
}

Error Service::CompleteVideoDeviceFirmwareUpdating(model::DBContext& ctx, int64_t deviceDomainID,
                                                   const std::string& version) {
  auto device = db_->GetTunnelDeviceByDomainID(ctx, deviceDomainID);
  if (!device) return Errorf("failed get tunnel device: {}", device.error());
  if (!device->IsBridge()) return apperror::ErrDeviceTypeNotSupported();
  if (device->IsEqualFirmwareVersion(version)) return oldFirmwareVersion(ctx, *device);
  return newFirmwareVersion(ctx, *device, version);
}

Error Service::newFirmwareVersion(model::DBContext& ctx, const model::DeviceTunnel& device, const std::string& version) {
  model::UpdateDeviceParams p;
  p.Firmware = version;
  // The version is stored before the log is cleared, so a failed database write leaves the entry
  // in place.
  if (auto err = db_->UpdateDeviceInfo(ctx, device.ID, p)) return Errorf("failed update device firmware version: {}", err);
  if (auto err = updating_log_->Delete(ctx.GetContext(), std::to_string(device.DomainID))) {
    return Errorf("failed clear device updating firmware log with error: {}", err);
  }
  return {};
}

Error Service::oldFirmwareVersion(model::DBContext& ctx, const model::DeviceTunnel& device) {
  const std::string key = std::to_string(device.DomainID);
  auto log = updating_log_->Get(ctx.GetContext(), key);
  if (!log) {
    // No entry means no update was being followed: a plain reconnect on the same version, not an
    // error.
    if (zc::Is(log.error(), model::ErrEntityNotFound())) return {};
    return Errorf("failed get device firmware updating log with error: {}", log.error());
  }
  // A finished entry is left alone; otherwise each reconnect would put the failure prefix before
  // its message again.
  if (!log->InProgress) return {};
  if (auto err = updating_log_->Save(ctx.GetContext(), key, AsFailed(*log), kFirmwareLogTTL)) {
    return Errorf("failed save device updating firmware log with error: {}", err);
  }
  return {};
}

}  // namespace zc::services::devices
