// Small records of the login flows: the settings of one login method and a user's second-factor
// settings.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace zc::model {

// The settings of one login method (such as a login through an outside identity provider).
struct LoginParams {
  bool Enabled = false;
  std::optional<std::map<std::string, std::string>> Properties;  // none until a property is set

  // Sets a property (making the map when absent) and returns the same record.
  LoginParams& WithParam(const std::string& key, const std::string& value) {
    if (!Properties) Properties.emplace();
    (*Properties)[key] = value;
    return *this;
  }
};

// A user's second-factor settings: one-time codes sent by the back end, and time-based codes of
// an authenticator app.
class MfaUserSettings {
 public:
  MfaUserSettings() = default;
  MfaUserSettings(bool rerozBasedOTPEnabled, bool totpEnabled)
      : rerozBasedOTPEnabled_(rerozBasedOTPEnabled), totpEnabled_(totpEnabled) {}

  bool IsRerozBasedOTPEnabled() const { return rerozBasedOTPEnabled_; }
  bool IsTotpEnabled() const { return totpEnabled_; }
  MfaUserSettings WithRerozBasedOTPEnabled(bool v) const { return {v, totpEnabled_}; }
  MfaUserSettings WithTotpEnabled(bool v) const { return {rerozBasedOTPEnabled_, v}; }
  // True when either kind of second factor is on.
  bool IsNeed2FA() const { return rerozBasedOTPEnabled_ || totpEnabled_; }

  friend bool operator==(const MfaUserSettings&, const MfaUserSettings&) = default;

 private:
  bool rerozBasedOTPEnabled_ = false;
  bool totpEnabled_ = false;
};

}  // namespace zc::model
