// The notification service of the older service layer: the pushes about what happens in a domain
// (VMS events through the zn API and API version 3, a domain going online, a node going offline,
// test, snooze and clear pushes), the registry of push registrations (table user_device) with its
// ignore list, and VMS alerts by e-mail and SMS for the domain's subscribers.
//
// A push becomes one model::Notification per registration (payloads.h), published on
// "reroz.notification.push" for the job runner, which talks to APNs and FCM; a registration whose
// server id does not read as a number is passed over and logged, the others still get the push.
// Registration lists
// are cached per domain and recipient for a short while (30 s, 60 s), a failure to read them too,
// but for a database that was away (it is read again at the next event); a token the push services
// refused stays on the ignore list ("ignoreList:<token>" in Redis, else this process) for
// ZARNEXCLOUD_NOTIFICATIONS_DEVICES_IGNORE_LIST_TIMEOUT_SEC.
//
// Code by area: service.cpp (construction, pushes), devices.cpp (registrations), vms_alerts.cpp
// (alerts by e-mail and SMS).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/config/config.h"
#include "cloud/service/container/container.h"
#include "cloud/service/notification/payloads.h"
#include "cloud/service/notification/ports.h"
#include "cloud/util/kvstore/kvstore.h"
#include "cloud/util/memoizer/memoizer.h"
#include "common/log.h"
#include "common/redis/client.h"

namespace zc::store {
class Store;
}

namespace zc::service::notification {

// "device is not subscribed for pushes": a test push for a token the domain does not know.
const Error& ErrDeviceNotSubscribed();
// "user not found", "user haven't got role in provided domain".
const Error& ErrUserNotFound();
const Error& ErrUserHasNoRoleInDomain();

// A registration request of a VMS for one of its users' phones.
struct CreateUserDeviceParams {
  std::string BundleID, DeviceID, DeviceToken, Locale, LocaleID, Os;
  int64_t Sandbox = 0;
  int64_t ServerID = 0;
  std::string ServerName, Timezone, Usp;
  int64_t V = 0;  // not read
  std::string VmsLogin;
  std::string MessageType;  // "both", "data" or "notification"
};

struct NotificationSettingsParams {
  std::string APNSTeamID;
};

// VMS detector event types that reach the detector alarm group.
const std::vector<std::string>& AllowedDetectorEventTypes();

class Service final : public service::NotificationService, public service::VMSEventService {
 public:
  struct Params {
    cloud::config::Config cfg;
    std::shared_ptr<store::Store> store;
    redis::ClientPtr redis;  // null: the ignore list lives in this process
    log::Logger log;
    Neighbours neighbours;
  };
  // Fails when the unsubscribe key (ZARNEXCLOUD_NOTIFICATIONS_UNSUBSCRIBE_TOKEN_SECRET_HEX) is not
  // a hex AES key, or a neighbour other than the configuration sync client is missing.
  static Result<std::shared_ptr<Service>> New(Params p);

  // ---- pushes (service.cpp) ----
  Result<model::DomainEvent> HandleZnDomainEvent(model::DBContext& ctx, const model::Domain& domain,
                                                 const std::string& type, const EventData& data);
  Result<std::vector<model::Notification>> HandleSendEvent(model::DBContext& ctx, const model::Domain& domain,
                                                           const EventNotificationParams& params);
  // subtitle: "TheConnectionIsEstablished" or "TheConnectionIsLost"; nodeName may be empty.
  Error HandlerSentStatusDomainEvent(model::DBContext& ctx, const model::Domain& domain, const std::string& nodeName,
                                     const std::string& subtitle, Time at);
  Error HandleSendTest(model::DBContext& ctx, const model::Domain& domain, const TestNotificationParams& params);
  Error HandleSendSnooze(model::DBContext& ctx, const model::Domain& domain, const SnoozeParams& params);
  Error HandleSendClear(model::DBContext& ctx, const model::Domain& domain, const ClearNotificationsParams& params);
  void ClearCache();

  // ---- registrations (devices.cpp) ----
  Result<model::UserDevice> SaveDeviceWithBindToUser(model::DBContext& ctx, const model::Domain& domain,
                                                     const CreateUserDeviceParams& params);
  Result<std::vector<model::UserDevice>> ListUserDevices(model::DBContext& ctx, const model::User& user);
  Error DeleteUserDevice(model::DBContext& ctx, const model::Domain& domain, const std::string& vmsLogin,
                         const std::string& deviceToken);
  Error UnsubscribeFCMDevice(model::DBContext& ctx, const std::string& token);
  Error DeleteUserDeviceByToken(model::DBContext& ctx, const std::string& token) override;
  Error DeleteAllUserDevicesForDomain(model::DBContext& ctx, int64_t domainID, int64_t userID);
  Error DeleteAllUserDevices(model::DBContext& ctx, int64_t userID);
  Error HandleAddMobileDevicesToIgnoreList(model::DBContext& ctx,
                                           const model::AddMobileDeviceToIgnoreListEvent& e) override;
  NotificationSettingsParams GetSettings(model::DBContext& ctx, const model::User& user);

  // ---- VMS alerts (vms_alerts.cpp) ----
  Error HandleVMSEvent(model::DBContext& ctx, const model::EventsVMS& e) override;
  Error SendSMS(model::DBContext& ctx, const model::SMS& sms);

  const PayloadBuilder& Payloads() const { return payloads_; }

 private:
  using DeviceList = std::shared_ptr<const std::vector<model::UserDevice>>;
  explicit Service(Params p, PayloadBuilder payloads);

  Result<std::vector<model::UserDevice>> getAllowedDevices(model::DBContext& ctx,
                                                           const std::vector<model::UserDevice>& devices);
  Result<std::vector<model::UserDevice>> getDevicesByUserAndDomain(model::DBContext& ctx, const std::string& recipient,
                                                                   const model::Domain& domain);
  Result<std::optional<model::User>> getValidatedUserByLocalUserInfo(model::DBContext& ctx, const model::Domain& domain,
                                                                     const std::string& login);
  std::shared_ptr<service::queue::QueueService> queue() const;
  Error publishPush(model::DBContext& ctx, const model::Notification& n);
  // Publishes a push; a failure is logged with the given text and returned.
  Error publish(model::DBContext& ctx, const model::Notification& n, std::string_view failure);

  // The members of a VMS alert event that are read, as texts.
  struct VMSAlert {
    std::string type, detectorEventType, initiatorType, macroName, cameraID, cameraName, timeUTC;
  };
  Result<std::vector<model::DetectorEventParams>> getNotificationParams(model::DBContext& ctx, int64_t domainID,
                                                                        const std::vector<VMSAlert>& events,
                                                                        const std::string& fallbackType);
  Error sendEventGroupToEmailGroup(model::DBContext& ctx, int64_t domainID,
                                   const std::vector<model::EmailsRecipient>& recipients,
                                   const std::vector<model::DetectorEventParams>& params);
  void sendEventGroupToSMSGroup(model::DBContext& ctx, int64_t domainID, const std::vector<std::string>& numbers,
                                const std::vector<model::DetectorEventParams>& params, const std::string& locale);
  Result<std::string> getCameraSiteName(model::DBContext& ctx, int64_t domainID, const std::string& cameraID);

  Params p_;
  PayloadBuilder payloads_;
  std::map<std::string, std::string> smsTemplates_;  // locale -> "SendVMSEvent" template id
  std::string timeZone_;
  std::string dateFormat_;
  std::chrono::seconds ignoreListExpiration_;
  std::shared_ptr<kvstore::KVStore<std::string>> ignoreList_;
  std::shared_ptr<memoize::InMemoryMemoizer<DeviceList>> userDeviceMemoizer_;
  std::shared_ptr<memoize::InMemoryMemoizer<std::string>> siteNameMemoizer_;
};

}  // namespace zc::service::notification
