/*
 * Finds the camera UID of a video device through the configuration sync client: the call made for
 * a user checks the id's form, then that user's right in the domain, and only then runs the bare
 * lookup.
 */
#include "cloud/services/configsync/service.h"

#include <algorithm>

#include "cloud/configsync/client/client.h"
#include "cloud/errors/apperror.h"
#include "cloud/services/domainperms/service.h"
#include "common/httpclient/client.h"

namespace zc::services::configsync {

Result<std::string> Service::CameraUID(model::DBContext& ctx, int64_t domainID, const std::string& deviceID) {
  auto got = client_->GetCameraUIDByDeviceID(ctx.GetContext(), ctx.GetXRequestID(), domainID, deviceID);
  if (!got) {
    if (Is(got.error(), httpclient::ErrHTTPEntityNotFound())) return Fail(apperror::ErrNotFound());
    return Fail(Errorf("failed get camera uid from configsync: {}", got.error()));
  }
  return std::move(*got);
}

Result<std::string> Service::GetCameraUIDByDeviceID(model::DBContext& ctx, const model::User& user, int64_t domainID,
                                                    const std::string& deviceID) {
  // all_of is true for an empty range, so the empty id needs its own test.
  if (deviceID.empty() || !std::all_of(deviceID.begin(), deviceID.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Fail(apperror::NewValidationError("error.bad.request", "deviceId must be made of decimal digits").Err());
  }
  // Without a checker the call fails instead of going on, so the lookup below is reached only
  // after a domain check has passed.
  if (!perms_) return Fail(NewError("failed get camera uid: no domain permission checks"));
  if (Error refused = perms_->CheckUserHasAnyPermInDomain(ctx, domainID, user)) return Fail(refused);
  return CameraUID(ctx, domainID, deviceID);
}

}  // namespace zc::services::configsync
