// Push delivery of the job runner: each notification taken from "reroz.notification.push" goes
// once to the push service of its platform: Apple's (APNs, HTTP/2 with an ES256 provider token,
// production or sandbox endpoint) or Google's (FCM HTTP v1 with a service account's OAuth token),
// under a global rate limit shared by every job runner on one Redis. The notification arrives
// complete; the sender only picks endpoint and credentials and reads the answer. A token the push
// service reports dead is announced to the back end: "jobrunner.event.device.unregistered" for an
// unregistered device, "jobrunner.event.add.mobile.device.to.ignore.list" for a token refused for
// this app. Every push message is acknowledged; nothing is sent twice.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/model/email.h"
#include "common/context.h"
#include "common/error.h"
#include "common/log.h"

namespace zc::util {
class BucketRateLimiter;
}
namespace zc::jobrunner::service {
class SenderService;
}

namespace zc::jobrunner::sender {

class Registry;

// "error.device.unregistered" and "error.wrong.bundle.id", compared by identity.
const Error& ErrDeviceUnregistered();
const Error& ErrWrongBundleID();

// The APNs topic of a device registered without a bundle id: the mobile client app's.
inline constexpr std::string_view kDefaultBundleID = "com.zarnexcloud.mobile";
// The push limiter's name, which keys its bucket (the e-mail limiter's is another).
inline constexpr std::string_view kPushSenderGlobalLimiter = "pushSenderGlobalLimiter";

struct APNSRequest {
  std::string DeviceToken;
  std::string Topic;
  std::string Payload;  // the body, sent unchanged
  int Priority = 0;     // 0: not sent
  std::string PushType;
};

struct APNSResponse {
  int StatusCode = 0;
  std::string Reason;
  std::string ApnsID;
  int64_t Timestamp = 0;
  // {"StatusCode":..,"Reason":..,"ApnsID":..,"Timestamp":..}
  std::string JSON() const;
};

class APNSPushSender {
 public:
  virtual ~APNSPushSender() = default;
  // An answer of the push service, or the error that kept one from coming.
  virtual Result<APNSResponse> Push(const APNSRequest& req) = 0;
};

// A refusal of the FCM service with its messaging error code ("UNREGISTERED", ...; empty when the
// answer named none).
class FCMError final : public ErrorImpl {
 public:
  FCMError(int status, std::string code, std::string message)
      : status_(status), code_(std::move(code)), message_(std::move(message)) {}
  std::string Message() const override { return message_; }
  int Status() const { return status_; }
  const std::string& Code() const { return code_; }

 private:
  int status_;
  std::string code_, message_;
};

class FCMPushSender {
 public:
  virtual ~FCMPushSender() = default;
  // messageJSON: a message of FCM HTTP v1 (its keys "token", "data", ...). The message id.
  virtual Result<std::string> Send(const Context& ctx, std::string_view messageJSON) = 0;
};

// Where the push services are; tests point them at stand-ins.
struct PushEndpoints {
  std::string apns_production = "https://api.push.apple.com";
  std::string apns_sandbox = "https://api.sandbox.push.apple.com";
  std::string fcm = "https://fcm.googleapis.com";
  std::chrono::seconds timeout{60};
};

// The APNs client of one endpoint. The key (ZARNEXCLOUD_NOTIFICATIONS_APNS_AUTH_KEY: PEM PKCS #8
// EC key, "\n" written as backslash-n allowed) signs the provider token, renewed every 50 minutes.
// A key that does not parse is logged at start naming the setting; every push then fails.
std::shared_ptr<APNSPushSender> NewAPNSClient(std::string endpoint, std::string_view key_id, std::string_view team_id,
                                              std::string_view auth_key, std::chrono::seconds timeout,
                                              const log::Logger& log);

// The FCM client from a service account's credentials (JSON): project_id, client_email,
// private_key (RSA, PEM), private_key_id, token_uri. "failed read fcm credentials: ...".
Result<std::shared_ptr<FCMPushSender>> NewFcmClient(std::string_view credentials_json, std::string fcm_base,
                                                    std::chrono::seconds timeout);

// The FCM v1 message of a notification's payload (a JSON object; only the keys of a message are
// kept: data, notification, android, webpush, apns, fcm_options, token, condition, read in any
// letter case) and its "token". "failed decode fcm message: ..." for anything else.
struct FCMPayload {
  std::string MessageJSON;
  std::string Token;
};
Result<FCMPayload> FCMMessageOfPayload(std::string_view payload);

class PushSender {
 public:
  virtual ~PushSender() = default;
  virtual Error SendNotification(const Context& ctx, const model::Notification& n) = 0;
};

class PushSenderReal final : public PushSender {
 public:
  Error SendNotification(const Context& ctx, const model::Notification& n) override;
  // Limit, send, count: "fail to check push global rate; error: ...", "fail to send push
  // message; error: ...".
  Error Process(const Context& ctx, const model::Notification& n);
  // The subscription handler's work for one message: always success.
  Error Handle(const Context& ctx, const model::Notification& n);
  const std::string& SenderID() const { return sender_id_; }

 private:
  friend Result<std::shared_ptr<PushSender>> InitNewPushSender(const Context&, std::shared_ptr<service::SenderService>,
                                                               std::shared_ptr<Registry>, PushEndpoints);
  Error processAPNS(const log::Logger& log, const model::Notification& n);
  Error processFCM(const Context& ctx, const log::Logger& log, const model::Notification& n);
  Error ignoreDevice(const std::string& token);

  std::string sender_id_;
  std::shared_ptr<service::SenderService> services_;
  std::shared_ptr<APNSPushSender> apns_prod_, apns_dev_;
  std::shared_ptr<FCMPushSender> fcm_;
  std::shared_ptr<Registry> metrics_;
  std::shared_ptr<util::BucketRateLimiter> limiter_;
};

class PushSenderNothing final : public PushSender {
 public:
  Error SendNotification(const Context& ctx, const model::Notification& n) override;
};

// Builds the sender and subscribes to "reroz.notification.push" (ZARNEXCLOUD_NOTIFICATIONS_SEND_QUEUE_CONSUMERS
// at once); with ZARNEXCLOUD_NOTIFICATIONS_MODE "nothing" a sender that sends nothing and no
// subscription. Errors: the FCM credentials that cannot be read or used, the subscription's.
Result<std::shared_ptr<PushSender>> InitNewPushSender(const Context& ctx, std::shared_ptr<service::SenderService> services,
                                                      std::shared_ptr<Registry> registry, PushEndpoints endpoints = {});

}  // namespace zc::jobrunner::sender
