// A user's change of their own settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cloud/model/user.h"

namespace zc::model {

struct UpdateSelfUpdatePTwoFactorAuth {
  std::string Otp;
  bool TwoFactorAuthState = false;
};

// Only the given parts change.
struct UserSelfUpdateParams {
  std::string IP;  // the caller's address
  std::optional<UpdateSelfUpdatePTwoFactorAuth> TwoFactorAuth;
  std::optional<UserNotifySettings> UserNotify;
  std::optional<std::string> Timezone;
  std::optional<std::string> Locale;
  std::optional<int64_t> InactiveLogoutTTLMin;
};

}  // namespace zc::model
