#include "cloud/util/urlmap.h"

#include <fmt/format.h>

namespace zc::util {

std::string URLMap::URLConfirmRegistration(std::string_view token) const {
  return fmt::format("{}/emailConfirmation?token={}", BasePath, token);
}
std::string URLMap::RecoveryConfirmRegistration(std::string_view token) const {
  return fmt::format("{}/recoveryConfirmation?token={}", BasePath, token);
}
std::string URLMap::ReactivationConfirmation(std::string_view token) const {
  return fmt::format("{}/reactivationConfirmation?token={}", BasePath, token);
}
std::string URLMap::URLExportDownload(int64_t domainID, int64_t fileID) const {
  return fmt::format("{}/dashboard/domain/{}/exports?file={}", BasePath, domainID, fileID);
}
std::string URLMap::URLDashboard() const { return fmt::format("{}/dashboard", BasePath); }
std::string URLMap::SessionsClosingConfirmation(std::string_view token) const {
  return fmt::format("{}/sessionsClosingConfirmation?token={}", BasePath, token);
}
std::string URLMap::URLFCMUnsubscribe(std::string_view token) const {
  return fmt::format("{}/api/v3/zc-backend/notification/unsubscribe?token={}", BasePath, token);
}

}  // namespace zc::util
