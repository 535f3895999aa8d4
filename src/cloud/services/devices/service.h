// The newer layer's device service: what the newer domain service asks of tunnel devices (the
// VMS domain a device is bound to, and the end of a bridge's firmware update once it reconnects),
// and the firmware-update log that both layers keep per device domain.
//
// The log and the reset marks live in key-value stores named "deviceUpdatingFirmwareStore" and
// "resetDevices": in Redis when a client is given (shared by every process and by both layers),
// else in this process's memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "cloud/model/appcontext/dbcontext.h"
#include "cloud/model/site.h"
#include "cloud/util/kvstore/kvstore.h"
#include "common/error.h"
#include "common/redis/client.h"
#include "common/time/time.h"

namespace zc::store {
class Store;
}

namespace zc::services::devices {

// One entry of a device domain's firmware-update log. Level 0 is the back end's start entry,
// 2 a failure; other levels are the device's own.
struct FirmwareUpdatingLog {
  Time Timestamp{};
  int64_t Level = 0;
  std::string Message;
  bool InProgress = false;

  static constexpr auto MsgpackFields() {
    return zc::Fields(msgpack::Field{"Timestamp", &FirmwareUpdatingLog::Timestamp},
                      msgpack::Field{"Level", &FirmwareUpdatingLog::Level},
                      msgpack::Field{"Message", &FirmwareUpdatingLog::Message},
                      msgpack::Field{"InProgress", &FirmwareUpdatingLog::InProgress});
  }
};

using FirmwareLogStore = kvstore::KVStore<FirmwareUpdatingLog>;
using ResetStore = kvstore::KVStore<std::string>;

inline constexpr std::chrono::seconds kFirmwareStartLogTTL{900};
inline constexpr std::chrono::seconds kFirmwareLogTTL{604800};
// An entry in progress older than this reads as failed.
inline constexpr std::chrono::seconds kFirmwareUpdateLimit{900};

// The entry as it reads: one in progress whose time lies more than 15 minutes back has failed.
FirmwareUpdatingLog AsRead(FirmwareUpdatingLog log, Time now);
// The entry turned into a failure: the old message after "failed update firmware: ", level 2.
FirmwareUpdatingLog AsFailed(FirmwareUpdatingLog log);

class Service {
 public:
  struct Params {
    std::shared_ptr<store::Store> Store;
    redis::ClientPtr Redis;  // none: both stores in memory
  };
  // "validate error: store is required" without a store.
  static Result<std::shared_ptr<Service>> New(Params p);

  // The VMS domain of one bind of the device whose own domain is deviceDomainID; the store's
  // "entry not found in store" when it has none.
  Result<int64_t> GetBindDomainIDByDeviceDomainID(model::DBContext& ctx, int64_t deviceDomainID);
  // A bridge reconnected reporting its firmware: a changed version is stored and the log cleared
  // (the update succeeded); the same version turns an entry in progress into a failure.
  Error CompleteVideoDeviceFirmwareUpdating(model::DBContext& ctx, int64_t deviceDomainID, const std::string& version);

  const std::shared_ptr<FirmwareLogStore>& UpdatingLogStore() const { return updating_log_; }
  const std::shared_ptr<ResetStore>& ResetDevicesStore() const { return reset_devices_; }

 private:
  Service(std::shared_ptr<store::Store> db, redis::ClientPtr redis);
  Error newFirmwareVersion(model::DBContext& ctx, const model::DeviceTunnel& device, const std::string& version);
  Error oldFirmwareVersion(model::DBContext& ctx, const model::DeviceTunnel& device);

  std::shared_ptr<store::Store> db_;
  std::shared_ptr<ResetStore> reset_devices_;
  std::shared_ptr<FirmwareLogStore> updating_log_;
};

}  // namespace zc::services::devices
