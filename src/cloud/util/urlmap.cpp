/*
 * Builds links by putting a fixed path and the caller's token or ids behind the trimmed base
 * address; nothing is escaped on the way.
 */
#include "cloud/util/urlmap.h"

#include <fmt/format.h>

namespace zc::util {

std::string_view URLMap::Base() const {
  std::string_view base = BasePath;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return base;
}

std::string URLMap::URLConfirmRegistration(std::string_view token) const {
  return fmt::format("{}/emailConfirmation?token={}", Base(), token);
}
std::string URLMap::RecoveryConfirmRegistration(std::string_view token) const {
  return fmt::format("{}/recoveryConfirmation?token={}", Base(), token);
}
std::string URLMap::ReactivationConfirmation(std::string_view token) const {
  return fmt::format("{}/reactivationConfirmation?token={}", Base(), token);
}
std::string URLMap::URLExportDownload(int64_t domainID, int64_t fileID) const {
  return fmt::format("{}/dashboard/domain/{}/exports?file={}", Base(), domainID, fileID);
}
std::string URLMap::URLDashboard() const { return fmt::format("{}/dashboard", Base()); }
std::string URLMap::SessionsClosingConfirmation(std::string_view token) const {
  return fmt::format("{}/sessionsClosingConfirmation?token={}", Base(), token);
}
std::string URLMap::URLFCMUnsubscribe(std::string_view token) const {
  return fmt::format("{}/api/v3/zc-backend/notification/unsubscribe?token={}", Base(), token);
}

}  // namespace zc::util
