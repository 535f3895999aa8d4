// The one-time-code service of the identity core: TOTP with reserved codes as a second factor.
//
// Pending logins (the client address parked at the password step) and attempt counters live in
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
#include "cloud/model/user.h"
#include "cloud/services/otp/documents.h"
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
};

class Service {
 public:
  // "failed params validate: config is required" (TotpStore likewise).
  static Result<std::shared_ptr<Service>> New(InitParams params);

  Result<bool> IsEnabledTOTP(model::DBContext& ctx, int64_t userID);
  // Parks the client address of a login that passed its password step.
  Error TOTPSaveUser(model::DBContext& ctx, const std::string& email, const std::string& clientAddr);
  Error TOTPVerifyOnLoginAttempt(model::DBContext& ctx, const std::string& email, const std::string& clientAddr,
                                 const VerifyTOTPInput& input, bool mustBeEnabled);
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

  // Tests only: the clock of code checks.
  void SetClock(std::function<int64_t()> unixNow) { unixNow_ = std::move(unixNow); }

 private:
  explicit Service(InitParams p);
  const cloud::config::AuthEnv& Auth() const { return cfg_.Auth(); }
  std::chrono::nanoseconds SuspendPeriod() const;
  Result<model::UserTOTP> verifyUserSettingsAndOTP(model::DBContext& ctx, const VerifyTOTPInput& input,
                                                   bool mustBeEnabled, bool checkCode);
  Result<model::UserTOTP> verifyMapped(model::DBContext& ctx, const VerifyTOTPInput& input, bool mustBeEnabled,
                                       bool checkCode);
  Result<std::string> openSecret(const std::string& stored) const;
  Result<std::vector<std::string>> sealCodes(const std::vector<std::string>& codes) const;

  cloud::config::Config cfg_;
  std::shared_ptr<store::UserPQStore> store_;
  std::shared_ptr<kvstore::KVStore<std::string>> parked_;
  std::shared_ptr<util::PeriodicalCounter> attempts_;
  TOTPConfigStore configs_;
  std::function<int64_t()> unixNow_;
};

}  // namespace zc::services::otp
