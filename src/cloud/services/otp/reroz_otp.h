// The cloud-based one-time codes: six digits that the system makes and sends by e-mail or SMS,
// or that a telecom's OTP portal makes, sends and checks. Codes, attempt counters and locks live
// in Redis when a client is given (shared by every instance), else in this process's memory.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cloud/config/config.h"
#include "cloud/model/appcontext/dbcontext.h"
#include "cloud/model/user.h"
#include "cloud/services/helpers/emailhelper/emailhelper.h"
#include "cloud/util/counter/periodical_counter.h"
#include "cloud/util/kvstore/kvstore.h"
#include "cloud/util/locker/locker.h"
#include "cloud/util/msgpack/msgpack.h"
#include "common/error.h"
#include "common/httpclient/client.h"
#include "common/queue/queue.h"
#include "common/redis/client.h"

namespace zc::services::otp {

// Queue subjects of the code senders.
inline constexpr std::string_view kEmailSubject = "reroz.notification.email";
inline constexpr std::string_view kSMSSubject = "reroz.notification.sms";

// The stored code record (MessagePack under "redisOTPStore:<user id>").
struct StoredOTP : model::OTP {
  static constexpr auto MsgpackFields() {
    return zc::Fields(msgpack::Field{"Code", &model::OTP::Code}, msgpack::Field{"ExpiresAt", &model::OTP::ExpiresAt},
                           msgpack::Field{"SendCount", &model::OTP::SendCount},
                           msgpack::Field{"ExpireIntervalSec", &model::OTP::ExpireIntervalSec});
  }
};
using OtpStore = kvstore::RedisOTPStore<StoredOTP>;

// A verification's answer: a status, an error, or (when locking failed after the status was
// known) both.
struct VerifyOutcome {
  std::optional<model::OTPVerifyStatus> Status;
  Error Err;
};

// Sends a code to the user and checks what the user entered.
class SenderVerifier {
 public:
  virtual ~SenderVerifier() = default;
  virtual Error Send(model::DBContext& ctx, const model::User& user, const std::string& code) = 0;
  virtual Result<model::OTPVerifyStatus> Verify(model::DBContext& ctx, const model::User& user, const model::OTP& stored,
                                                const std::string& code) = 0;
};

// A publisher that only counts: what ReplacePublisher puts in place of the queue.
class FakePublisher final : public queue::Publisher {
 public:
  Error PublishEventJSON(const Context&, std::string_view, std::string_view) override {
    ++sendOTPCount_;
    return {};
  }
  int SendOTPCount() const { return sendOTPCount_; }

 private:
  std::atomic<int> sendOTPCount_{0};
};

// The e-mail and SMS senders: they publish on the queue and compare codes locally.
class PublishingSenderVerifier : public SenderVerifier {
 public:
  explicit PublishingSenderVerifier(std::shared_ptr<queue::Publisher> publisher) : publisher_(std::move(publisher)) {}

  // Equal codes (byte for byte) succeed unless expired; a wrong code is wrong even when expired.
  Result<model::OTPVerifyStatus> Verify(model::DBContext& ctx, const model::User& user, const model::OTP& stored,
                                        const std::string& code) override;

  // Puts publisher in place; the one it replaced.
  std::shared_ptr<queue::Publisher> SwapPublisher(std::shared_ptr<queue::Publisher> publisher);

 protected:
  std::shared_ptr<queue::Publisher> Publisher() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<queue::Publisher> publisher_;
};

class EmailOTPSenderVerifier final : public PublishingSenderVerifier {
 public:
  EmailOTPSenderVerifier(std::shared_ptr<const emailhelper::EmailHelper> helper, std::shared_ptr<queue::Publisher> publisher)
      : PublishingSenderVerifier(std::move(publisher)), helper_(std::move(helper)) {}
  Error Send(model::DBContext& ctx, const model::User& user, const std::string& code) override;

 private:
  std::shared_ptr<const emailhelper::EmailHelper> helper_;
};

class SMSSenderVerifier final : public PublishingSenderVerifier {
 public:
  using PublishingSenderVerifier::PublishingSenderVerifier;
  Error Send(model::DBContext& ctx, const model::User& user, const std::string& code) override;
};

// The telecom operator's OTP portal ("mirelta" mode): the portal makes, sends and checks codes.
class MireltaOTPSenderVerifier final : public SenderVerifier {
 public:
  // baseURL gets the operation names appended as they stand, so it ends with "/".
  MireltaOTPSenderVerifier(std::string baseURL, std::string login, std::string password, bool skipVerifyTLS);
  Error Send(model::DBContext& ctx, const model::User& user, const std::string& code) override;
  Result<model::OTPVerifyStatus> Verify(model::DBContext& ctx, const model::User& user, const model::OTP& stored,
                                        const std::string& code) override;

 private:
  // POSTs body to baseURL + op; the answer for HTTP 200 and 400 to 451.
  Result<httpclient::Response> post(std::string_view op, std::string_view prefix, const std::string& phone,
                           const std::string& body) const;

  std::string baseURL_, login_, password_;
  httpclient::Client client_;
};

class RerozBasedOtpAuthenticator {
 public:
  RerozBasedOtpAuthenticator(const cloud::config::Config& cfg, redis::ClientPtr redis,
                             std::shared_ptr<SenderVerifier> senderVerifier);

  Error GenerateAndSend(model::DBContext& ctx, const model::User* user);
  VerifyOutcome Verify(model::DBContext& ctx, const model::User* user, const std::string& code,
                       const std::string& clientAddr);
  Result<model::OTPResendStatus> OTPResend(model::DBContext& ctx, const model::User& user);
  void ResetLoginCounter(model::DBContext& ctx, const model::User& user, const std::string& clientAddr);
  // Takes back the user's code not used yet: a login waiting for it gets no session from it.
  Error Forget(model::DBContext& ctx, const model::User& user);

  const std::shared_ptr<SenderVerifier>& Sender() const { return senderVerifier_; }

 private:
  Error lockIfNotLocked(model::DBContext& ctx, model::OTPVerifyStatus& status, const std::string& key);

  std::shared_ptr<OtpStore> otpStore_;
  std::shared_ptr<util::PeriodicalCounter> attempts_;
  std::shared_ptr<util::Locker> locker_;
  int otpExpireSeconds_;
  int64_t loginAttemptLimit_;
  std::shared_ptr<SenderVerifier> senderVerifier_;
};

// The attempt key of a user: the decimal user id and "-". The client address is left out: it
// comes from a header the client sets.
std::string AttemptKey(int64_t userID);

}  // namespace zc::services::otp
