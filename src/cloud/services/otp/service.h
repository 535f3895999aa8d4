// The one-time-code service of the identity core: cloud-based codes sent by e-mail or SMS or made
// by a telecom's OTP portal, and TOTP with reserved codes, as a second factor.
//
// Cloud-based codes, their attempt counters and locks live in Redis when a client is given,
// shared by every instance, else in this process's memory (see reroz_otp.h). Pending logins (the client address parked at the password step) and attempt counters live in
// Redis when a client is given, shared by every instance, else in this process's memory. The
// per-user TOTP verifiers are per process; a verifier is rebuilt whenever the secret read from
// the store differs from the one it was made with.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/config/config.h"
#include "cloud/model/appcontext/dbcontext.h"
#include "cloud/model/login/login.h"
#include "cloud/model/user.h"
#include "cloud/services/otp/documents.h"
#include "cloud/services/otp/reroz_otp.h"
#include "cloud/services/otp/totp.h"
#include "cloud/util/counter/periodical_counter.h"
#include "cloud/util/kvstore/kvstore.h"
#include "common/error.h"
#include "common/redis/client.h"

namespace zc::store {
class UserPQStore;
}

namespace zc::services::otp {

struct VerifyTOTPInput {
  std::string TOTP;
  int64_t UserID = 0;
};
using VerifyTOTPCreateParams = VerifyTOTPInput;

struct InitParams {
  std::optional<cloud::config::Config> Cfg;
  redis::ClientPtr Redis;  // may be null: memory forms
  std::shared_ptr<store::UserPQStore> TotpStore;
  std::shared_ptr<queue::Publisher> Queue;
};

// The answer of MfaUserSettings: the settings, and an error for an unknown coverage setting
// (the TOTP part is still filled then).
struct MfaUserSettingsOutcome {
  model::MfaUserSettings Settings;
  Error Err;
};

class Service {
 public:
  // Checks in this order: "config is required", "TotpStore is required", "queue publisher is
  // required", each as "failed params validate: %w". The sender of cloud-based codes follows the
  // 2FA mode: "email", "sms" or "mirelta" (exactly); any other mode leaves none, and sending and
  // verifying such codes then fail.
  static Result<std::shared_ptr<Service>> New(InitParams params);

  // ---- cloud-based codes ----

  // A new code for the user (replacing an earlier one), stored and sent; a failed send removes it.
  Error RerozBasedOTPGenerateAndSend(model::DBContext& ctx, const model::User* user);
  // Sends the user's code again (a new one when it has expired); after five sends the code is
  // removed and the status says the limit is reached.
  Result<model::OTPResendStatus> RerozBasedOTPResend(model::DBContext& ctx, const model::User& user);
  // The cloud-based code, then TOTP (with the parked client address); a success resets both.
  VerifyOutcome VerifyAnyTypeOTP(model::DBContext& ctx, const model::User& user, const std::string& code,
                                 const std::string& clientAddr);
  // The user's second-factor flag, or "all users" when 2FA is on for all and the flag is unset.
  bool IsEnabled2FA(const model::User& user) const;
  bool IsNeedPhoneConfirm(const std::optional<std::string>& phone) const;
  MfaUserSettingsOutcome GetMfaUserSettings(model::DBContext& ctx, const model::User& user, bool isAdmin);
  // Puts a counting stand-in in place of the queue publisher of the e-mail or SMS sender; the
  // returned function puts the previous one back. None for the portal or no sender.
  std::function<void()> ReplacePublisher();

  Result<bool> IsEnabledTOTP(model::DBContext& ctx, int64_t userID);
  // Parks the client address of a login that passed its password step.
  Error TOTPSaveUser(model::DBContext& ctx, const std::string& email, const std::string& clientAddr);
  // Ends the user's logins that passed the password step and wait for their second factor (the
  // code sent, the TOTP step parked): a change of his password ends them with his sessions, as
  // they checked the password he had before.
  Error EndPendingLogins(model::DBContext& ctx, const model::User& user);
  Error TOTPVerifyOnLoginAttempt(model::DBContext& ctx, const std::string& email, const std::string& clientAddr,
                                 const VerifyTOTPInput& input, bool mustBeEnabled);
  // Whether a login of the e-mail that passed its password step from clientAddr waits for its
  // code; nothing is counted.
  Result<bool> TOTPLoginPending(model::DBContext& ctx, const std::string& email, const std::string& clientAddr);
  Result<model::UserTOTP> TOTPVerifyUserSettingsAndOTP(model::DBContext& ctx, const VerifyTOTPInput& input,
                                                       bool mustBeEnabled);
  Result<std::string> TOTPGenerateURL(const std::string& email, const std::string& secret) const;
  std::vector<std::string> TOTPGenerateReservedCodes() const;
  Result<std::string> CreateTotp(model::DBContext& ctx, const model::User& user);
  Result<QrCode> GenerateTotpQrCode(model::DBContext& ctx, const model::User& user, const std::string& secret);
  Error CreateVerifyTotp(model::DBContext& ctx, const VerifyTOTPCreateParams& params);
  Error DeleteVerifyTotp(model::DBContext& ctx, const VerifyTOTPCreateParams& params);
  Error RenewTotpReservedCodes(model::DBContext& ctx, int64_t userID);
  // The codes readable.
  Result<std::vector<model::UserTOTPReservedCode>> GetTotpReservedCodes(model::DBContext& ctx, int64_t userID);
  Result<std::string> GetTotpReservedCodesPDF(model::DBContext& ctx, int64_t userID);
  // Drops the parked address and the attempt count of the e-mail; errors ignored.
  void TOTPResetLoginCounter(model::DBContext& ctx, const std::string& email);

  // (secret, issuer, cloud base URL, account) → the otpauth URL.
  static Result<std::string> GenerateURL(const std::string& secret, const std::string& issuer,
                                         const std::string& baseURL, const std::string& account);

  // Tests only: the cloud-based authenticator.
  RerozBasedOtpAuthenticator& RerozBased() { return *rerozBasedOTP_; }

  // Tests only: the clock of code checks.
  void SetClock(std::function<int64_t()> unixNow) { unixNow_ = std::move(unixNow); }

 private:
  explicit Service(InitParams p);
  void resetLoginCounters(model::DBContext& ctx, const model::User& user, const std::string& clientAddr);
  const cloud::config::AuthEnv& Auth() const { return cfg_.Auth(); }
  std::chrono::nanoseconds SuspendPeriod() const;
  Result<model::UserTOTP> verifyUserSettingsAndOTP(model::DBContext& ctx, const VerifyTOTPInput& input,
                                                   bool mustBeEnabled, bool checkCode);
  Result<model::UserTOTP> verifyMapped(model::DBContext& ctx, const VerifyTOTPInput& input, bool mustBeEnabled,
                                       bool checkCode);
  Result<std::string> openSecret(const std::string& stored) const;
  Result<std::vector<std::string>> sealCodes(const std::vector<std::string>& codes) const;

  cloud::config::Config cfg_;
  std::unique_ptr<RerozBasedOtpAuthenticator> rerozBasedOTP_;
  std::shared_ptr<store::UserPQStore> store_;
  std::shared_ptr<kvstore::KVStore<std::string>> parked_;
  std::shared_ptr<util::PeriodicalCounter> attempts_;
  TOTPConfigStore configs_;
  std::function<int64_t()> unixNow_;
};

}  // namespace zc::services::otp
