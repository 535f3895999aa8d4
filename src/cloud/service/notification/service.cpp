/*
 * Turns domain events, test requests, snoozes and clears into push records and puts them on the
 * queue. A handler first finds the registrations concerned, has payloads_ build one record for
 * each, then publishes through publish or publishPush; a failed publish ends the handler, and what
 * was queued before it stays queued. The two event handlers build their whole batch before the
 * first record goes out, while snooze and clear work registration by registration. Those event
 * handlers also share userDeviceMemoizer_, so they can work from a device list up to a minute old;
 * test, snooze and clear read the store directly.
 */
#include "cloud/service/notification/service.h"

#include <set>

#include <fmt/format.h>

#include "cloud/errors/apperror.h"
#include "cloud/errors/entity.h"
#include "cloud/service/notification/texts.h"
#include "cloud/service/queue/queue.h"
#include "cloud/store/postgres/store.h"
#include "cloud/util/timeutil.h"
#include "common/crypto/encryption.h"
#include "common/pg/errors.h"
#include "common/unavailable.h"
#include "common/version/version.h"

namespace zc::service::notification {

namespace {

using namespace std::chrono_literals;

// The first two are the memoizer's defaults and apply to HandleZnDomainEvent. HandleSendEvent
// passes the third with each result, failures included.
constexpr auto kDomainDevicesLifetime = 60s;
constexpr auto kDomainDevicesErrorLifetime = 1s;
constexpr auto kSendEventDevicesLifetime = 30s;

// What a log line may say of a push: never its payload.
std::vector<log::Field> Describe(const model::Notification& n) {
  // The device token is left out too; the registration's id is enough to find it.
  return {{"notificationType", n.NotificationType}, {"userDeviceId", n.UserDeviceID}, {"domainId", n.DomainId}};
}

}  // namespace

// Allocated once and never freed, so the reference stays good even while other statics are being
// destroyed at exit. The same holds for the errors below.
const Error& ErrDeviceNotSubscribed() {
  static const Error& e = *new Error(NewError("device is not subscribed for pushes"));
  return e;
}
// Result of getDevicesByUserAndDomain when the lookup itself worked but gave no user.
const Error& ErrUserNotFound() {
  static const Error& e = *new Error(NewError("user not found"));
  return e;
}
const Error& ErrUserHasNoRoleInDomain() {
  static const Error& e = *new Error(NewError("user haven't got role in provided domain"));
  return e;
}

// Refuses to build a service that lacks a required neighbour or has an unreadable token key, so
// such a set-up fails at start and not at the first push. Only configsync may be missing.
Result<std::shared_ptr<Service>> Service::New(Params p) {
  // Refers into p, so it must not be used once p is moved at the end.
  const auto& n = p.neighbours;
  if (!p.store) return Fail(NewError("store is required"));
  if (!n.users || !n.roles || !n.domains || !n.mails || !n.queue) {
    return Fail(NewError("the user, role, domain, mail and queue services are required"));
  }
  auto cipher = encryption::NewAESGCMFromHex(p.cfg.Notifications().UnsubscribeTokenSecretHex);
  if (!cipher) {
    return Fail(Errorf("bad value for param: ZARNEXCLOUD_NOTIFICATIONS_UNSUBSCRIBE_TOKEN_SECRET_HEX: {}", cipher.error()));
  }
  if (!n.configsync) {
    p.log.Warn("no configuration sync client: VMS alert mails and SMS name no sites of their cameras");
  }
  PayloadBuilder payloads({.base_path = p.cfg.App().BasePath,
                           .revision = version::GetVersionInfo().RevisionNumber,
                           .cipher = *cipher,
                           .log = p.log});
  // The move of p comes last: the payload builder above copied its settings out of it.
  return std::shared_ptr<Service>(new Service(std::move(p), std::move(payloads)));
}

// Reads the settings from p_, since p has been moved from by the time the body runs.
Service::Service(Params p, PayloadBuilder payloads) : p_(std::move(p)), payloads_(std::move(payloads)) {
  const auto& cfg = p_.cfg;
  ignoreList_ = kvstore::NewKVStore<std::string>(p_.redis, kvstore::kIgnoreListPrefix);
  smsTemplates_ = {{"en", cfg.Sms().En.SendVMSEvent}, {"ru", cfg.Sms().Ru.SendVMSEvent}};
  timeZone_ = cfg.Settings().TimeZone;
  dateFormat_ = cfg.Notifications().SendVMSEventsDateFormat;
  // The configured number counts seconds.
  ignoreListExpiration_ = std::chrono::seconds(cfg.Notifications().DevicesIgnoreListTimeOut);
  userDeviceMemoizer_ = memoize::NewInMemoryMemoizer<DeviceList>(kDomainDevicesLifetime, kDomainDevicesErrorLifetime);
  // Site names are kept for an hour, a failed lookup for a minute.
  siteNameMemoizer_ = memoize::NewInMemoryMemoizer<std::string>(1h, 60s);
}

// The next event reads its registrations from the store again. The ignore list lives in Redis and
// is not touched.
void Service::ClearCache() {
  userDeviceMemoizer_->Clear();
  siteNameMemoizer_->Clear();
}

// Asked anew for each push because the container's slot may hold another queue later. The result
// can be null, which publishPush turns into an error.
std::shared_ptr<service::queue::QueueService> Service::queue() const {
  return p_.neighbours.queue ? p_.neighbours.queue() : nullptr;
}

// Does not log a failure: publish adds that for the handlers, and HandleSendTest logs the outcome
// itself.
Error Service::publishPush(model::DBContext& ctx, const model::Notification& n) {
  auto q = queue();
  if (!q) return Errorf("no queue connected to publish on {}", service::queue::kPushSubject);
  return q->PublishNotificationMsg(ctx, n);
}

// Logs the failure with the record's ids and passes the same error on, so callers need not log it
// again. An empty Error means success.
Error Service::publish(model::DBContext& ctx, const model::Notification& n, std::string_view failure) {
  if (Error err = publishPush(ctx, n)) {
    ctx.Log().WithError(err).WithFields(Describe(n)).Error(failure);
    return err;
  }
  return {};
}

// Drops the registrations whose token has a non-empty entry in the ignore list and keeps the order
// of the rest. A token with no entry, or with an empty one, is allowed.
Result<std::vector<model::UserDevice>> Service::getAllowedDevices(model::DBContext& ctx,
                                                                  const std::vector<model::UserDevice>& devices) {
  std::vector<model::UserDevice> out;
  out.reserve(devices.size());
  for (const auto& d : devices) {
    auto ignored = ignoreList_->Get(ctx.GetContext(), d.DeviceToken);
    if (ignored) {
      if (!ignored->empty()) continue;
    } else if (!Is(ignored.error(), model::ErrEntityNotFound())) {
      // A failed lookup is not taken as "not ignored": the whole call fails.
      return Fail(ignored.error());
    }
    out.push_back(d);
  }
  return out;
}

// An empty list is a success and means a known user without active registrations; an unknown user
// is an error. The ignore list is not applied here, HandleSendEvent does that itself.
Result<std::vector<model::UserDevice>> Service::getDevicesByUserAndDomain(model::DBContext& ctx,
                                                                          const std::string& recipient,
                                                                          const model::Domain& domain) {
  // The recipient is an address or a VMS login of this domain's user.
  auto found = getValidatedUserByLocalUserInfo(ctx, domain, recipient);
  // Two levels to test: the outer one says whether the lookup worked, the inner one whether it
  // found a user.
  if (!found) return Fail(found.error());
  if (!*found) return Fail(ErrUserNotFound());
  const model::User& user = **found;
  auto devices = p_.store->ListActiveDevicesByUserIDAndDomainID(ctx, user.ID, domain);
  if (!devices) {
    ctx.Log().WithError(devices.error()).Error("listActiveDevicesByUserIDAndDomainID returned error");
    return Fail(devices.error());
  }
  return std::move(*devices);
}

Result<model::DomainEvent> Service::HandleZnDomainEvent(model::DBContext& ctx, const model::Domain& domain,
                                                        const std::string& type, const EventData& data) {
  // Keeps a missing member apart from a text: an empty string becomes an absent value.
  auto orNull = [](const std::string& s) { return s.empty() ? std::nullopt : std::optional<std::string>(s); };
  model::DomainEvent e;
  e.Type = type;
  auto ts = util::ParseVMSTime(data.TimestampStr);
  // A timestamp that does not read is the sender's fault, so it is reported as a bad request.
  if (!ts) return Fail(apperror::NewValidationError("error.bad.request", "bad request", ts.error()));
  e.Timestamp = *ts;
  e.CreateTime = util::TimeMachineTimeNow();
  e.ObjectID = orNull(data.ObjectID);
  e.VideoSourceID = orNull(data.VideoSourceID);
  e.DetectorType = orNull(data.DetectorType);
  e.DeviceState = orNull(data.DeviceState);
  e.VideoSourceName = orNull(data.VideoSourceName);
  e.AlertID = orNull(data.AlertID);
  e.DetectorEventID = orNull(data.DetectorEventID);
  e.DetectorEventType = orNull(data.DetectorEventType);
  ctx.Log().WithField("domainId", domain.ID).Debug("domain event received");
  // Such an event goes back to the caller with DomainID not set, and no registrations are read for
  // it.
  if (!e.MustBeSentAsNotification()) return e;

  e.DomainID = domain.ID;
  // The prefix differs from the one HandleSendEvent uses for the same store query, so the two
  // lists are cached apart, each with its own lifetime: "notification.domainId:7" for 60 seconds
  // here, "domainDevices.domainId:7" for 30 there.
  auto [devices, err] = userDeviceMemoizer_->Memoize(fmt::format("notification.domainId:{}", domain.ID), [&] {
    auto list = p_.store->ListDevicesByDomain(ctx, domain.ID);
    if (!list) return std::pair<DeviceList, Error>(nullptr, list.error());
    return std::pair<DeviceList, Error>(std::make_shared<const std::vector<model::UserDevice>>(std::move(*list)), {});
  });
  // Must come before the loop, because a failed load leaves devices null.
  if (err) return Fail(err);

  std::vector<model::Notification> records;
  for (const auto& d : *devices) {
    std::optional<model::Notification> n;
    if (d.DeviceType == kApplePush) {
      n = payloads_.CreateAPNSDomainNotification(d, e);
    } else if (d.DeviceType == kAndroidGCM) {
      n = payloads_.CreateFCMDomainNotification(d, e);
    } else {
      // An unknown type costs just this registration its push; n stays empty and is skipped below.
      ctx.Log().WithField("deviceType", d.DeviceType).Error("Unknown deviceType");
    }
    if (!n) continue;
    n->UserDeviceToken = d.DeviceToken;
    n->DomainEventType = e.Type;
    n->BundleID = d.BundleID.value_or("");
    records.push_back(std::move(*n));
  }
  for (const auto& n : records) {
    if (Error failed = publish(ctx, n, "Error on publishing message to queue")) return Fail(failed);
    ctx.Log().Debug("Published to queue");
  }
  return e;
}

// Pushes to the named recipients, or to the whole domain when none are named, and returns the
// records it published. One recipient that cannot be resolved fails the event for the others too,
// before anything is sent.
Result<std::vector<model::Notification>> Service::HandleSendEvent(model::DBContext& ctx, const model::Domain& domain,
                                                                  const EventNotificationParams& params) {
  ctx.Log().WithField("domainId", domain.ID).Debug("HandleSendEvent");
  auto load = [&](const std::string& key, auto&& loader) -> Result<DeviceList> {
    // The loader chooses the lifetime along with its result. An unknown recipient is remembered
    // for 30 seconds: if the user is added 5 seconds after the first event, events naming him can
    // still be refused for about 25 more.
    auto [list, err] = userDeviceMemoizer_->MemoizeWithTTL(key, [&] {
      Result<std::vector<model::UserDevice>> got = loader();
      // A database that was away says nothing of the registrations: the next event reads them
      // again, so that a restart of the server does not refuse the domain's events after it.
      if (!got) {
        const bool away = Is(got.error(), ErrUnavailable()) || pg::IsConnectionFailure(got.error());
        return std::tuple<DeviceList, memoize::Duration, Error>(
            nullptr, away ? memoize::Duration::zero() : memoize::Duration(kSendEventDevicesLifetime), got.error());
      }
      return std::tuple<DeviceList, memoize::Duration, Error>(
          std::make_shared<const std::vector<model::UserDevice>>(std::move(*got)), kSendEventDevicesLifetime, {});
    });
    if (err) return Fail(err);
    return list;
  };

  std::vector<model::UserDevice> devices;
  if (!params.Recipients.empty()) {
    // One push per registration: a recipient named twice, or by his e-mail and his VMS login,
    // gets each of his pushes once.
    std::set<int64_t> taken;
    for (const auto& recipient : params.Recipients) {
      // The key holds the recipient as written, so an e-mail and a VMS login of one user are
      // cached as two lists; taken brings them together below.
      auto list = load(fmt::format("userDevices.email:{}.domainId:{}", recipient, domain.ID),
                       [&] { return getDevicesByUserAndDomain(ctx, recipient, domain); });
      if (!list) return Fail(list.error());
      if ((*list)->empty()) continue;
      // Applied after the cache, so a token put on the ignore list is left out from the next event
      // on, without waiting for the cached list to expire. It also returns copies, which is why
      // the loop below may move from them while the cached list stays intact.
      auto allowed = getAllowedDevices(ctx, **list);
      if (!allowed) return Fail(allowed.error());
      for (auto& d : *allowed) {
        // With lists {4, 9} and {9, 12} the second adds only 12, as insert reports 9 as already
        // present.
        if (taken.insert(d.ID).second) devices.push_back(std::move(d));
      }
    }
  } else {
    auto list = load(fmt::format("domainDevices.domainId:{}", domain.ID),
                     [&] { return p_.store->ListDevicesByDomain(ctx, domain.ID); });
    if (!list) return Fail(list.error());
    auto allowed = getAllowedDevices(ctx, **list);
    if (!allowed) return Fail(allowed.error());
    for (auto& d : *allowed) {
      // A registration that the list holds under another domain gets no push.
      if (d.DomainID == domain.ID) devices.push_back(std::move(d));
    }
  }

  std::vector<model::Notification> records;
  records.reserve(devices.size());
  for (const auto& d : devices) {
    auto n = payloads_.CreateNotification(params, d);
    // For example, a MobileAppServerID of "usp-1".
    if (!n && As<UnreadableServerIDError>(n.error())) {
      // One registration with a server id that does not read must not silence the others.
      ctx.Log().WithError(n.error()).WithField("userDeviceId", d.ID).Error("registration skipped: unreadable server id");
      continue;
    }
    // The texts are the caller's: one that does not read is refused before any push goes out.
    if (!n && As<BadTemplateError>(n.error())) {
      return Fail(apperror::NewValidationError("error.bad.request", "bad request", n.error()));
    }
    // Other failures, such as a device type the builder does not know, refuse the event for all
    // its registrations.
    if (!n) return Fail(n.error());
    records.push_back(std::move(*n));
  }
  // Kept apart from the building loop, so that a refusal there leaves nothing on the queue.
  for (const auto& n : records) {
    if (Error err = publish(ctx, n, "QueueService.PublishNotificationMsg returned error")) return Fail(err);
  }
  return records;
}

// Names no recipients, so the push goes to the whole domain. The builder fills in serverName and
// the local time for each registration.
Error Service::HandlerSentStatusDomainEvent(model::DBContext& ctx, const model::Domain& domain,
                                            const std::string& nodeName, const std::string& subtitle, Time at) {
  EventNotificationParams p;
  // The timestamp is needed for the body: timestampUserLocal exists only when the data holds one.
  p.EventData = {{"domainId", domain.ID}, {"timestamp", FormatCompact6(at)}};
  p.Title = "{{.serverName}}";
  if (!nodeName.empty()) {
    // The node's name is data, never part of the template: a name holding template syntax is
    // shown as it is.
    p.Title += ": {{.nodeName}}";
    p.EventData["nodeName"] = nodeName;
  }
  p.Subtitle = subtitle;
  p.Body = "{{.timestampUserLocal}}";
  p.Category = "background";
  p.ContentAvailable = 0;
  p.MutableContent = 1;
  auto sent = HandleSendEvent(ctx, domain, p);
  return sent ? Error() : sent.error();
}

Error Service::HandleSendTest(model::DBContext& ctx, const model::Domain& domain, const TestNotificationParams& params) {
  auto d = p_.store->GetDeviceByToken(ctx, params.DeviceToken, domain);
  // Just the store's not-found error means "not subscribed"; other failures are passed on as they
  // are.
  if (!d) return Is(d.error(), store::ErrEntryNotFound()) ? ErrDeviceNotSubscribed() : d.error();
  // Compared as text, so a stored id that is not a number is simply a mismatch and needs no
  // parsing.
  if (std::to_string(params.ServerID) != d->MobileAppServerID) {
    return apperror::NewValidationError("error.server.id.not.correct", "serverId is not correct");
  }
  EventNotificationParams p;
  p.Category = "test";
  p.ContentAvailable = 1;
  p.Title = params.Title;
  p.Subtitle = params.Subtitle;
  p.Body = params.Body;
  // A registration with a delete time still gets its test push, with "subscribed" set to "false".
  // The flag is wrapped in std::string so that the map holds a text and not a char pointer.
  p.EventData = {{"domainId", domain.ID},
                 {"timestamp", FormatCompact6(util::TimeMachineTimeNow())},
                 {"v", params.V},
                 {"subscribed", std::string(d->DeleteTime ? "false" : "true")}};
  auto n = payloads_.CreateNotification(p, *d);
  if (!n) return n.error();
  ctx.Log().WithField("timeZone", d->Timezone.value_or("")).Debug("Time zone in event ...");
  Error err = publishPush(ctx, *n);
  log::LogWithError(ctx.Log(), err, "QueueService.PublishNotificationMsg completed");
  return err;
}

// Stores the snooze end for the user's registrations and sends a push to the Apple ones. A failure
// part way leaves the registrations already handled as they are.
Error Service::HandleSendSnooze(model::DBContext& ctx, const model::Domain& domain, const SnoozeParams& params) {
  // The end of the snooze is read before any registration is changed or pushed to.
  if (!params.SnoozeUntil.empty()) {
    if (auto t = ParseCompact6(params.SnoozeUntil); !t) {
      return apperror::NewValidationError("error.bad.request", "bad request", t.error());
    }
  }
  auto devices = getDevicesByUserAndDomain(ctx, params.VmsLogin, domain);
  if (!devices) return devices.error();
  for (const auto& d : *devices) {
    if (d.DeviceType != kApplePush) {
      // The snooze push is an APNs payload; another registration only takes the snooze end, and
      // only when it belongs to the server that asked.
      if (d.MobileAppServerID != std::to_string(params.ServerID)) continue;
      // Stays absent for an empty SnoozeUntil, which clears the stored snooze.
      std::optional<Time> until;
      if (!params.SnoozeUntil.empty()) {
        auto t = ParseCompact6(params.SnoozeUntil);
        if (!t) return t.error();
        until = *t;
      }
      if (Error err = p_.store->SetSnoozeUserDevice(ctx, until, d.DeviceToken)) return err;
      continue;
    }
    auto snooze = payloads_.CreateAPNSnoozeParams(domain, params, d);
    if (!snooze) return snooze.error();
    // The record tells the registration's snooze state before this request.
    auto n = payloads_.CreateAPNSNotification(snooze->second, d);
    if (!n) return n.error();
    // Stored before the push goes out, so no device is told of a snooze that was not saved. If
    // publishing then fails, the stored end remains.
    if (Error err = p_.store->SetSnoozeUserDevice(ctx, snooze->first, d.DeviceToken)) return err;
    if (Error err = publish(ctx, *n, "QueueService.PublishNotificationMsg returned error")) return err;
  }
  return {};
}

Error Service::HandleSendClear(model::DBContext& ctx, const model::Domain& domain,
                               const ClearNotificationsParams& params) {
  auto devices = getDevicesByUserAndDomain(ctx, params.VmsLogin, domain);
  if (!devices) return devices.error();
  for (const auto& d : *devices) {
    // A placeholder, since a Result cannot start out empty; each branch that goes on replaces it.
    Result<model::Notification> n = Fail(Error());
    if (d.DeviceType == kApplePush) {
      n = payloads_.CreateAPNSNotification(payloads_.CreateAPNClearParams(domain, params), d);
    } else if (d.DeviceType == kAndroidGCM) {
      n = payloads_.CreateFCMNotification(payloads_.CreateFCMClearParams(domain, params), d);
    } else {
      // Unlike in HandleZnDomainEvent, an unknown type ends the request, and the registrations
      // after it get no push.
      return Errorf("invalid device type: {}", d.DeviceType);
    }
    if (!n) return n.error();
    if (Error err = publish(ctx, *n, "QueueService.PublishNotificationMsg returned error")) return err;
  }
  return {};
}

}  // namespace zc::service::notification
