// The links that e-mails and pushes carry, under the web client's public base address.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zc::util {

// Tokens and numbers are inserted as given (the tokens are URL-safe texts made by the system).
// Slashes at the end of the base address are left out, so that one slash stands before the path
// ("https://cloud.example.com/" links like "https://cloud.example.com").
struct URLMap {
  std::string BasePath;

  std::string URLConfirmRegistration(std::string_view token) const;       // <base>/emailConfirmation?token=<t>
  std::string RecoveryConfirmRegistration(std::string_view token) const;  // <base>/recoveryConfirmation?token=<t>
  std::string ReactivationConfirmation(std::string_view token) const;     // <base>/reactivationConfirmation?token=<t>
  std::string URLExportDownload(int64_t domainID, int64_t fileID) const;  // <base>/dashboard/domain/<d>/exports?file=<f>
  std::string URLDashboard() const;                                       // <base>/dashboard
  std::string SessionsClosingConfirmation(std::string_view token) const;  // <base>/sessionsClosingConfirmation?token=<t>
  std::string URLFCMUnsubscribe(std::string_view token) const;  // <base>/api/v3/zc-backend/notification/unsubscribe?token=<t>

 private:
  std::string_view Base() const;
};

}  // namespace zc::util
