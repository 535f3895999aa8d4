// What the device service's sources share.
#pragma once

#include <string>

#include "cloud/errors/apperror.h"
#include "common/error.h"

namespace zc::service::device::detail {

inline constexpr const char* kManageVideoDevices = "manageVideoDevices";
inline constexpr const char* kManageAllVideoDevices = "manageAllVideoDevices";

// "error.not.found.device": no device with that inner id (or device id).
inline Error DeviceNotFound(const Error& cause) {
  return apperror::NewNotFoundError("error.not.found.device", "no device found with this device inner ID", cause);
}
inline Error NotOwner(const Error& cause = {}) {
  return apperror::NewForbiddenError("error.user.not.owner.for.device", "user not owner for device", cause);
}
inline Error ForbiddenSame(const std::string& key) { return apperror::NewForbiddenError(key, key); }
inline Error BadMAC(const std::string& mac, const Error& cause) {
  return apperror::NewValidationError("error.bad.mac.address", "bad MAC for device", cause).WithValue("mac", mac);
}

}  // namespace zc::service::device::detail
