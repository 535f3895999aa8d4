// VMS alerts by e-mail and SMS: the alerts a VMS installation raised (forwarded by the analytics
// service on "zd.vms.alerts") go to the domain's subscribers as detector alarms and disconnection
// alarms, one mail per alert and subscriber and one SMS record per alert and group of numbers.
#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cloud/service/notification/service.h"
#include "cloud/service/queue/queue.h"
#include "cloud/store/postgres/store.h"
#include "cloud/util/timeutil.h"
#include "common/loosejson/value.h"

namespace zc::service::notification {

namespace {

using namespace std::chrono_literals;

// Stands in as the event type of a disconnection alarm whose alert has no detector_event_type.
constexpr std::string_view kDisconnectedFallbackType = "Camera_Is_Disconnected";

// The part of a subscriber that SMS sending needs. The two flags are independent, so one number
// can be in both alarm groups.
struct SmsRecipient {
  std::string SmsNumber;
  std::string Locale;
  bool SendDetectorAlarms = false;
  bool SendDisconnectionAlarms = false;
};

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes of non-ASCII text can have where char is signed.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Types are compared exactly, case included, so the mixed spellings must stay as they are:
// "People" matches, "people" does not.
const std::vector<std::string>& AllowedDetectorEventTypes() {
  static const std::vector<std::string> types = {"oneLine",       "longInZone",   "moveInZone",
                                                 "People",        "QueueDetected", "listed_lpr_detected"};
  return types;
}

// A missing queue is reported as an error, which lets the caller log it and go on.
Error Service::SendSMS(model::DBContext& ctx, const model::SMS& sms) {
  auto q = queue();
  if (!q) return Errorf("no queue connected to publish on {}", service::queue::kSMSSubject);
  return q->PublishSMSNotification(ctx, sms);
}

// A camera's site name is made of its configuration groups that are also site names of the domain.
// Without a camera id or a configuration sync client the name is empty, which is not an error, so
// the alert still goes out.
Result<std::string> Service::getCameraSiteName(model::DBContext& ctx, int64_t domainID, const std::string& cameraID) {
  if (cameraID.empty() || !p_.neighbours.configsync) return std::string();
  // The domain id in the key keeps equal camera ids of different domains apart. The lambda hands
  // back the value, how long to keep it and the error together, so each outcome sets its own
  // lifetime.
  auto [names, err] = siteNameMemoizer_->MemoizeWithTTL(fmt::format("{}-{}", domainID, cameraID), [&] {
    using Out = std::tuple<std::string, memoize::Duration, Error>;
    auto groups = p_.neighbours.configsync->GetGroupNamesByCameraAccessPoint(ctx, domainID, cameraID);
    if (!groups) return Out{"", 60s, groups.error()};
    auto sites = p_.neighbours.domains->ListSiteNames(ctx, domainID);
    if (!sites) return Out{"", 60s, sites.error()};
    std::vector<std::string> kept;
    // The order of the groups is kept: groups A, B, C with sites C, A give "A, C".
    for (const auto& g : *groups) {
      if (std::find(sites->begin(), sites->end(), g) != sites->end()) kept.push_back(g);
    }
    std::string joined = fmt::format("{}", fmt::join(kept, ", "));
    // An empty name gets one minute, so that a camera put into a site soon shows it; a found name
    // gets an hour. The lifetime has to be worked out before joined is moved from in the next
    // statement.
    const memoize::Duration ttl = joined.empty() ? memoize::Duration(60s) : memoize::Duration(1h);
    return Out{std::move(joined), ttl, {}};
  });
  if (err) return Fail(err);
  return names;
}

// Builds one entry per alert, in the same order. It is all or nothing: a time that does not
// convert or a site lookup that fails ends the call with that error and no entries.
Result<std::vector<model::DetectorEventParams>> Service::getNotificationParams(model::DBContext& ctx, int64_t domainID,
                                                                               const std::vector<VMSAlert>& events,
                                                                               const std::string& fallbackType) {
  auto domain = p_.neighbours.domains->GetDomainAnyByID(ctx, domainID);
  if (!domain) return Fail(domain.error());
  std::vector<model::DetectorEventParams> out;
  out.reserve(events.size());
  for (const auto& e : events) {
    // The date and clock are written in the service's own time zone and format, the same for all
    // recipients.
    auto when = util::TimeConverterVmsUtcToRerozTimeZone(e.timeUTC, timeZone_, dateFormat_);
    if (!when) return Fail(when.error());
    auto sites = getCameraSiteName(ctx, domainID, e.cameraID);
    if (!sites) return Fail(sites.error());
    // ServerId carries the joined site names from getCameraSiteName and may be empty. The fallback
    // type is used just for an alert that has no detector type of its own.
    out.push_back({.DomainName = domain->Name,
                   .DetectorEventType = e.detectorEventType.empty() ? fallbackType : e.detectorEventType,
                   .ServerId = std::move(*sites),
                   .CameraName = e.cameraName,
                   .Date = std::move(when->date),
                   .Time = std::move(when->clock)});
  }
  return out;
}

// Stops at the first alert whose mail fails and returns that error. Mails for earlier alerts have
// been handed over by then, and later alerts are not tried.
Error Service::sendEventGroupToEmailGroup(model::DBContext& ctx, int64_t domainID,
                                          const std::vector<model::EmailsRecipient>& recipients,
                                          const std::vector<model::DetectorEventParams>& params) {
  if (recipients.empty() || params.empty()) return {};
  std::vector<std::string> emails;
  // The address list serves the log lines; the mail service gets the recipients themselves, with
  // their locales.
  for (const auto& r : recipients) emails.push_back(r.Email);
  for (const auto& p : params) {
    ctx.Log()
        .WithField("Emails to send", fmt::format("{}", fmt::join(emails, ", ")))
        .Debug(fmt::format("Sending VMS event email-notification based on event type: {} from camera: {} from domain: {}",
                           p.DetectorEventType, p.CameraName, p.ServerId));
    auto sent = p_.neighbours.mails->SendDomainEmailUnLimited(ctx, domainID, p, recipients, {});
    if (!sent) {
      ctx.Log().WithError(sent.error()).WithField("emails", fmt::format("{}", fmt::join(emails, ", ")))
          .Error("failed send vms event email");
      return sent.error();
    }
  }
  return {};
}

// Unlike the e-mail group, a failure here is logged and the next alert is still tried, so there is
// nothing to return.
void Service::sendEventGroupToSMSGroup(model::DBContext& ctx, int64_t domainID, const std::vector<std::string>& numbers,
                                       const std::vector<model::DetectorEventParams>& params,
                                       const std::string& locale) {
  if (numbers.empty() || params.empty()) return;
  const std::string to = fmt::format("{}", fmt::join(numbers, ", "));
  // The map must hold an "en" template, because the result of this second lookup is dereferenced
  // in the loop.
  auto tmpl = smsTemplates_.find(locale);
  if (tmpl == smsTemplates_.end()) tmpl = smsTemplates_.find("en");
  for (const auto& p : params) {
    ctx.Log()
        .WithField("numbers to send SMS", to)
        .Debug(fmt::format("Sending VMS event SMS-notification based on event type: {} from camera: {} from domain: {}",
                           p.DetectorEventType, p.CameraName, p.ServerId));
    model::SMS sms;
    sms.TemplateID = tmpl->second;
    sms.DomainName = p.DomainName;
    sms.DomainId = domainID;
    sms.ServerName = p.ServerId;
    sms.CameraName = p.CameraName;
    sms.EventType = p.DetectorEventType;
    sms.EventDate = p.Date;
    sms.EventTime = p.Time;
    // One record carries all numbers of the group, which is why they must share a template
    // language.
    sms.To = numbers;
    if (Error err = SendSMS(ctx, sms)) {
      ctx.Log().WithError(err).WithField("smsAddresses", to).Error("failed send vms event sms");
    }
  }
}

// Sorts the alerts into the two alarm groups, resolves their display values, then sends mail first
// and SMS second. An error up to the end of the mails ends the handling, so no SMS is sent after a
// failed mail.
Error Service::HandleVMSEvent(model::DBContext& ctx, const model::EventsVMS& e) {
  ctx.Log().Debug("start handle vms event");
  std::vector<model::UserWithDomainSubscription> subscribers;
  // The transaction covers just the reading of the subscribers. Site lookups, mails and SMS run
  // after it has ended, with the outer context.
  Error err = p_.store->DoInTransactionMode(ctx, [&](model::DBContext& tx) -> Error {
    auto got = p_.neighbours.users->GetDomainSubscribers(tx, e.DomainID);
    if (!got) return got.error();
    subscribers = std::move(*got);
    return {};
  });
  if (err) return err;
  if (subscribers.empty()) return {};

  // Alerts only; a macro whose name speaks of a disconnection is a disconnection alarm, an
  // allowed detector type a detector alarm; one alert may be both.
  std::vector<VMSAlert> detector, disconnection;
  const auto& allowed = AllowedDetectorEventTypes();
  // An absent event list counts as empty. An entry that does not parse or is not a JSON object is
  // skipped, and the others are still handled.
  for (const auto& raw : e.Events.value_or(std::vector<zc::queue::model::LooseObject>{})) {
    auto parsed = loose::ParseJSON(raw.json);
    if (!parsed || !parsed->IsObject()) continue;
    loose::Object o;
    // A parsed object comes in one of two forms, a loose::Object or a shared plain map. Both are
    // brought to loose::Object so that the fields are read in one way.
    if (const auto* obj = parsed->As<loose::Object>()) {
      o = *obj;
    } else {
      o = loose::Object(*parsed->As<std::shared_ptr<loose::PlainMap>>());
    }
    VMSAlert a{.type = o.GetFieldAsString("type"),
               .detectorEventType = o.GetFieldAsString("detector_event_type"),
               .initiatorType = o.GetFieldAsString("initiator_type"),
               .macroName = o.GetFieldAsString("macro_name"),
               .cameraID = o.GetFieldAsString("camera_id"),
               .cameraName = o.GetFieldAsString("camera_name"),
               .timeUTC = o.GetFieldAsString("time_utc")};
    if (a.type != "alert") continue;
    // The initiator type must match exactly, while the macro name is searched without regard to
    // case: "Camera DISCONNECTED" contains "disconnect" once lowered.
    if (a.initiatorType == "AIT_MACRO" && Lower(a.macroName).find("disconnect") != std::string::npos) {
      disconnection.push_back(a);
    }
    // There is no else, on purpose of the rule above: a "oneLine" alert raised by a macro named
    // "On disconnect" enters both lists, and a subscriber to both alarms gets it twice.
    if (std::find(allowed.begin(), allowed.end(), a.detectorEventType) != allowed.end()) detector.push_back(a);
  }

  std::vector<model::DetectorEventParams> detectorParams, disconnectionParams;
  // An empty group is not resolved, which spares the domain lookup. The empty fallback has no
  // effect here, since each alert in this list has a type from the allowed list.
  if (!detector.empty()) {
    auto p = getNotificationParams(ctx, e.DomainID, detector, "");
    if (!p) return p.error();
    detectorParams = std::move(*p);
  }
  if (!disconnection.empty()) {
    auto p = getNotificationParams(ctx, e.DomainID, disconnection, std::string(kDisconnectedFallbackType));
    if (!p) return p.error();
    disconnectionParams = std::move(*p);
  }
  if (detectorParams.empty() && disconnectionParams.empty()) return {};

  std::vector<SmsRecipient> sms;
  std::vector<model::EmailsRecipient> mail;
  // An unset flag counts as not subscribed. A subscription whose type is neither "sms" nor "email"
  // gets nothing from this method.
  for (const auto& s : subscribers) {
    const auto& sub = s.DomainSubscription;
    const bool detectors = sub.SubscribeOnDetectors.value_or(false);
    const bool disconnections = sub.SubscribeOnDisconnections.value_or(false);
    const std::string type = sub.Type.value_or("");
    if (type == "sms") {
      sms.push_back({s.PhoneNumber.valid ? s.PhoneNumber.value : "", s.Locale, detectors, disconnections});
    } else if (type == "email") {
      mail.push_back({s.Email, s.Locale, detectors, disconnections});
    }
  }

  if (!mail.empty()) {
    std::vector<model::EmailsRecipient> toDetector, toDisconnection;
    for (const auto& r : mail) {
      if (r.SendDetectorAlarms) toDetector.push_back(r);
      if (r.SendDisconnectionAlarms) toDisconnection.push_back(r);
    }
    // Detector mails go first; if they fail, the disconnection mails are not sent either. An empty
    // recipient or alert list makes the call a successful no-op.
    if (Error err = sendEventGroupToEmailGroup(ctx, e.DomainID, toDetector, detectorParams)) return err;
    if (Error err = sendEventGroupToEmailGroup(ctx, e.DomainID, toDisconnection, disconnectionParams)) return err;
  }

  // Each SMS is written in its recipients' language: numbers are grouped by the locale of their
  // template ("en" or "ru"; any other locale reads English), in the order the locales first appear.
  auto templateLocale = [&](const std::string& l) { return smsTemplates_.contains(l) ? l : std::string("en"); };
  // With templates for "en" and "ru", recipients in "ru", "de" and "en" give the list "ru", "en";
  // the "de" number joins the English group.
  std::vector<std::string> locales;
  for (const auto& r : sms) {
    const std::string l = templateLocale(r.Locale);
    if (std::find(locales.begin(), locales.end(), l) == locales.end()) locales.push_back(l);
  }
  for (const auto& locale : locales) {
    std::vector<std::string> toDetector, toDisconnection;
    for (const auto& r : sms) {
      // The locale goes through the same mapping as when the list was built, otherwise numbers in
      // a locale without a template would match no group.
      if (templateLocale(r.Locale) != locale) continue;
      if (r.SendDetectorAlarms) toDetector.push_back(r.SmsNumber);
      if (r.SendDisconnectionAlarms) toDisconnection.push_back(r.SmsNumber);
    }
    sendEventGroupToSMSGroup(ctx, e.DomainID, toDetector, detectorParams, locale);
    sendEventGroupToSMSGroup(ctx, e.DomainID, toDisconnection, disconnectionParams, locale);
  }
  // Reached even when some SMS could not be published; those failures are in the log alone.
  return {};
}

}  // namespace zc::service::notification
