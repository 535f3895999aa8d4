// Helpers the site service's sources share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "cloud/errors/apperror.h"
#include "cloud/model/containers.h"
#include "cloud/model/site.h"
#include "cloud/service/site/platform_diff.h"
#include "common/error.h"

namespace zc::service::site::internal {

inline Error BadRequest(std::string cause) {
  return apperror::NewValidationError("error.bad.request", "bad request", NewError(std::move(cause))).Err();
}

inline Error OperationNotAvailable() {
  return apperror::NewValidationError("error.operation.not.available.for.current.container.status",
                                      "operation is not available for current container status")
      .Err();
}

// A sibling service this build does not carry.
inline Error Missing(std::string_view what) { return Errorf("no {} in this build", what); }

template <class T>
Error ErrOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

// "error.video.device.name.not.unique" naming every name the list holds more than once.
Error UniqueNames(const std::vector<std::string>& names);
// Names repeated in the list first ("error.video.device.name.not.unique"), then channel counts
// outside the limits of the device's type ("error.video.device.wrong.channels.count").
Error ValidateVideoDevices(const std::vector<model::VideoDeviceParams>& devices);
// Stored device -> parameters, with channels and streams.
model::VideoDeviceParams ToParams(const model::ContainerVideoDevice& d);
// Parameters -> device records in memory (no ids, no VMS ids), order kept at every level.
std::vector<DevicePtr> DevicesFromParams(const std::vector<model::VideoDeviceParams>& params);
// A change of a stored device as the parameters of the device: the change's fields, the channel
// count its channels give, type and VMS id of the stored device.
model::VideoDeviceParams ChangedParams(const model::VideoDeviceUpdateParams& change,
                                       const model::ContainerVideoDevice& stored);
// The container as update parameters without the deleted devices (stored order), a changed one
// taken from its change (the later of two changes of one id).
model::ContainerParams ParamsWithout(const model::Container& c, const std::vector<int64_t>& deleted,
                                     const std::vector<model::VideoDeviceUpdateParams>& changes = {});

}  // namespace zc::service::site::internal
