// Push records: one model::Notification per registration, carrying a ready payload that the job
// runner sends unchanged: the JSON body of an APNs request for "apple_push" registrations, an FCM
// HTTP v1 message for "android_gcm" ones. Also the unsubscribe token of FCM pushes.
//
// Title, subtitle, body and category of a push are templates ({{.key}}) run against the event
// data of the push plus "serverName" (and "timestampUserLocal"/"timeZone" when the data holds a
// "timestamp"). Values are put in once: a value holding template syntax or HTML stays text, and
// every value reaches the payload through a JSON encoder.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/model/domain.h"
#include "cloud/model/email.h"
#include "cloud/model/user.h"
#include "cloud/util/collections.h"
#include "common/error.h"
#include "common/log.h"
#include "common/time/time.h"

namespace zc::encryption {
class AESGCM;
}

namespace zc::service::notification {

// Registration types.
inline constexpr std::string_view kApplePush = "apple_push";
inline constexpr std::string_view kAndroidGCM = "android_gcm";

// A text that may be absent; in payload JSON {"String": ..., "Valid": ...}.
struct NullString {
  std::string String;
  bool Valid = false;
};

// What a push says: the four texts are templates; EventData is copied per registration.
struct EventNotificationParams {
  std::string Body, Title, Subtitle, Category;
  int64_t ContentAvailable = 0;
  int64_t MutableContent = 0;
  std::vector<std::string> Recipients;  // e-mail addresses or VMS logins; empty: the whole domain
  util::AnyMap EventData;
  std::string ThreadId;  // not read
};

struct TestNotificationParams {
  std::string DeviceToken;
  int64_t Sandbox = 0;  // not read
  int64_t ServerID = 0;
  std::string Title, Subtitle, Body;
  int64_t V = 0;
};

struct SnoozeParams {
  int64_t ServerID = 0;
  std::string SnoozeUntil;  // compact layout with six fraction digits; empty clears the snooze
  std::string Timestamp;
  std::string VmsLogin;
  int64_t V = 0;
};

struct ClearNotificationsParams {
  std::string EventID;
  std::string VmsLogin;
  int64_t ServerID = 0;
  int64_t V = 0;
};

// The content of an unsubscribe token.
struct UnsubscribePayload {
  std::string DeviceToken;
  int64_t UserID = 0;
  int64_t DomainID = 0;
  int64_t ExpiresAt = 0;  // Unix seconds
};

// The zn event body's "data" member.
struct EventData {
  std::string TimestampStr;       // "timestamp", required
  std::string DetectorType;       // "type"
  std::string ObjectID;           // "objectId"
  std::string VideoSourceID;      // "videoSourceId"
  std::string VideoSourceName;    // "videoSourceName"
  std::string DeviceState;        // "state"
  std::string AlertID;            // "alertId"
  std::string DetectorEventID;    // "detectorEventId"
  std::string DetectorEventType;  // "detectorEventType"
  std::string ListName;           // "listName"
};

// The failure of a registration whose MobileAppServerID does not read as a decimal number: the
// registration's own fault, which another registration's push does not share. Its text is the
// number reader's ("strconv.ParseInt: parsing \"usp-1\": invalid syntax").
class UnreadableServerIDError final : public ErrorImpl {
 public:
  explicit UnreadableServerIDError(Error cause) : cause_(std::move(cause)) {}
  std::string Message() const override { return cause_.Message(); }
  std::vector<Error> Causes() const override { return {cause_}; }

 private:
  Error cause_;
};

// The failure of a title, subtitle, body or category that does not read as a template: the
// caller's text, with the template reader's words ("template: strTemplate:1: unclosed action").
class BadTemplateError final : public ErrorImpl {
 public:
  explicit BadTemplateError(Error cause) : cause_(std::move(cause)) {}
  std::string Message() const override { return cause_.Message(); }
  std::vector<Error> Causes() const override { return {cause_}; }

 private:
  Error cause_;
};

// The text an FCM data member gets for a value: texts as they are, integers in decimal, other
// numbers in their shortest form (an exponent below 1e-4 and from 1e6 up), "true"/"false", a time
// as "2006-01-02 15:04:05.999999999 +0000 UTC", a NullString as "{{<zone> true}}", lists and maps
// as their JSON text.
std::string DataText(const std::any& v);
// The JSON text of event data (keys in byte order).
std::string EventDataJSON(const util::AnyMap& data);

class PayloadBuilder {
 public:
  struct Options {
    std::string base_path;                                 // links: "<base>/api/v3/zc-backend/notification/unsubscribe?token=..."
    std::string revision;                                  // "rerozRevision"
    std::shared_ptr<const encryption::AESGCM> cipher;      // seals unsubscribe tokens
    log::Logger log;
  };
  explicit PayloadBuilder(Options o) : o_(std::move(o)) {}

  // A push from params for one registration of either type: the subtitle translated for its
  // locale, "serverId", "rerozRevision", "rerozURL" and "timeZone" added to its copy of the data.
  // A MobileAppServerID that is not a number fails; any other type fails "wrong device type".
  Result<model::Notification> CreateNotification(const EventNotificationParams& p, const model::UserDevice& d) const;
  Result<model::Notification> CreateAPNSNotification(const EventNotificationParams& p, const model::UserDevice& d) const;
  Result<model::Notification> CreateFCMNotification(const EventNotificationParams& p, const model::UserDevice& d) const;

  // Pushes of a zn event; the FCM one is absent when its message cannot be encoded.
  model::Notification CreateAPNSDomainNotification(const model::UserDevice& d, const model::DomainEvent& e) const;
  std::optional<model::Notification> CreateFCMDomainNotification(const model::UserDevice& d,
                                                                  const model::DomainEvent& e) const;

  // The snooze push of one registration and the snooze end (none for an empty SnoozeUntil).
  Result<std::pair<std::optional<Time>, EventNotificationParams>> CreateAPNSnoozeParams(const model::Domain& domain,
                                                                                         const SnoozeParams& p,
                                                                                         const model::UserDevice& d) const;
  EventNotificationParams CreateAPNClearParams(const model::Domain& domain, const ClearNotificationsParams& p) const;
  EventNotificationParams CreateFCMClearParams(const model::Domain& domain, const ClearNotificationsParams& p) const;

  // URL-safe Base64 (padded) of nonce || AES-GCM("<token>|<expiry>|<user id>|<domain id>"), valid
  // for one hour. "failed to encrypt data: %w".
  Result<std::string> GenerateFCMUnsubscribeToken(const model::UserDevice& d) const;
  // "failed to decrypt token: %w", "invalid token format: expected 4 parts, got %d", "device token
  // is empty", "failed to parse expriration: %w", "failed to parse user id: %w", "failed to parse
  // domain id: %w". The caller tests the expiry.
  Result<UnsubscribePayload> ParseUnsubscribeToken(std::string_view token) const;

  const log::Logger& Log() const { return o_.log; }

 private:
  Options o_;
};

}  // namespace zc::service::notification
