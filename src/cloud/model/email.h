// Messages to people as they travel on the queue (e-mail, SMS, push) and the Prometheus target
// groups of federation.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/record.h"
#include "common/pg/record.h"

namespace zc::model {

using zc::json::Time;

struct FileAttachment {
  std::string ContentType;    // "content_type"
  std::string Base64Content;  // "base64_content"
  std::string FileName;       // "file_name"
};

struct Attachment {
  std::string Name;         // "name"
  std::string DownloadURL;  // "download_url"
};

// An e-mail; JSON members are named like the fields.
struct Email {
  int64_t ID = 0;
  std::string Subject;
  std::optional<std::string> Body;
  std::string Recipient;
  std::optional<std::string> TemplateID;
  std::optional<std::string> VarsPayload;  // a JSON object of texts, held as text
  std::optional<std::string> ExternalID;
  Time CreateTime{};
  std::string SentStatus;  // "not_sent", "sent" or "error"
  std::optional<Time> LastTryTime;
  Time NextTryTime{};
  std::string LastMessage;
  int RetryCount = 0;
  bool Blocked = false;
  std::vector<FileAttachment> FileAttachments;  // null when none
  std::vector<Attachment> LinkAttachments;      // null when none

  bool IsStatusError() const { return SentStatus == "error"; }
  // The template variables; none when unset; a payload that does not read gives what was read.
  std::optional<std::map<std::string, std::string>> ParseVarsPayload() const;
  std::string ShortDescription() const;
};

// The addresses a recipient text names, as the job runner mails them: split at every comma,
// else at every semicolon; the parts are kept as they are (white space and empty ones too).
std::vector<std::string> SplitRecipients(std::string_view recipients);

// An address to which no mail is sent.
struct BlockedEmail {
  int64_t ID = 0;        // id
  std::string Email;     // email: lower-cased and trimmed by the callers
  Time TimeCreated{};    // time_created
  std::string Reason;    // reason
};

struct SMS {
  std::string Body;               // "body"
  std::string TemplateID;         // "template_id"
  std::string DomainName;         // "domain_name"
  int64_t DomainId = 0;           // "domain_id"
  std::string ServerName;         // "server_name"
  std::string CameraName;         // "camera_name"
  std::string EventType;          // "event_type"
  std::string EventDate;          // "event_date"
  std::string EventTime;          // "event_time"
  std::string ImageLink;          // "image_link"
  std::vector<std::string> To;    // "to"
  std::string RateLimitPerHour;   // "rate_limit_per_hour"
  std::string NeedToWaitSeconds;  // "need_to_wait_seconds"

  std::string ShortDescription() const;
};

// One alert of a VMS as mails and SMS state it; the VMS-event mail passes it as a variable.
struct DetectorEventParams {
  std::string DomainName;         // "domain_name"
  std::string DetectorEventType;  // "detector_event_type"
  std::string ServerId;           // "server_id": the camera's site names
  std::string CameraName;         // "camera_name"
  std::string Date;               // "date"
  std::string Time;               // "time"
};

// A subscriber of a domain's alerts by e-mail.
struct EmailsRecipient {
  std::string Email;                     // "email"
  std::string Locale;                    // "locale"
  bool SendDetectorAlarms = false;       // "sendDetectorAlarms"
  bool SendDisconnectionAlarms = false;  // "sendDisconnectionAlarms"
};

// One domain of the access-granted mail.
struct AnalizedDomain {
  std::string DomainLink;  // "domain_link": an HTML link to the dashboard named after the domain
  std::string DomainName;  // "DomainName"
  std::string RoleName;    // "RoleName"
  bool IsRoleNew = false;  // "IsRoleNew"
};

// A push message; JSON members are named like the fields.
struct Notification {
  std::string NotificationType;
  int64_t UserDeviceID = 0;
  std::string Payload;
  int Priority = 0;
  std::string PushType;
  Time CreateTime{};
  int RetryCount = 0;
  std::string SentStatus;
  std::string LastMessage;
  std::string UserDeviceToken;
  std::string DomainEventType;
  std::string BundleID;
  int64_t Sandbox = 0;
  int64_t DomainId = 0;
};

// A target group of Prometheus HTTP service discovery.
struct FederatePrometheusTargets {
  std::vector<std::string> Targets;                          // "targets"
  std::optional<std::map<std::string, std::string>> Labels;  // "labels"

  FederatePrometheusTargets& WithLabel(const std::string& name, const std::string& value);
  FederatePrometheusTargets& WithTarget(std::string target) {
    Targets.push_back(std::move(target));
    return *this;
  }
};

struct PrometheusData {
  std::string Host;             // "host"
  std::string ClusterNodeName;  // "clusterNodeName"
};

struct ClusterPrometheusData {
  std::string ClusterName;                                     // "clusterName"
  std::vector<std::shared_ptr<PrometheusData>> PrometheusHosts;  // "prometheuses"
};

}  // namespace zc::model

template <>
struct zc::json::Describe<zc::model::FileAttachment> {
  using T = zc::model::FileAttachment;
  static constexpr auto fields = zc::Fields(Field("content_type", &T::ContentType),
                                                 Field("base64_content", &T::Base64Content),
                                                 Field("file_name", &T::FileName));
};
template <>
struct zc::json::Describe<zc::model::Attachment> {
  using T = zc::model::Attachment;
  static constexpr auto fields = zc::Fields(Field("name", &T::Name), Field("download_url", &T::DownloadURL));
};
template <>
struct zc::json::Describe<zc::model::Email> {
  using T = zc::model::Email;
  static constexpr auto fields = zc::Fields(
      Field("ID", &T::ID), Field("Subject", &T::Subject), Field("Body", &T::Body), Field("Recipient", &T::Recipient),
      Field("TemplateID", &T::TemplateID), Field("VarsPayload", &T::VarsPayload), Field("ExternalID", &T::ExternalID),
      Field("CreateTime", &T::CreateTime), Field("SentStatus", &T::SentStatus), Field("LastTryTime", &T::LastTryTime),
      Field("NextTryTime", &T::NextTryTime), Field("LastMessage", &T::LastMessage),
      Field("RetryCount", &T::RetryCount), Field("Blocked", &T::Blocked),
      Field("FileAttachments", &T::FileAttachments, kNullWhenEmpty),
      Field("LinkAttachments", &T::LinkAttachments, kNullWhenEmpty));
};
template <>
struct zc::json::Describe<zc::model::SMS> {
  using T = zc::model::SMS;
  static constexpr auto fields = zc::Fields(
      Field("body", &T::Body), Field("template_id", &T::TemplateID), Field("domain_name", &T::DomainName),
      Field("domain_id", &T::DomainId), Field("server_name", &T::ServerName), Field("camera_name", &T::CameraName),
      Field("event_type", &T::EventType), Field("event_date", &T::EventDate), Field("event_time", &T::EventTime),
      Field("image_link", &T::ImageLink), Field("to", &T::To, kNullWhenEmpty),
      Field("rate_limit_per_hour", &T::RateLimitPerHour), Field("need_to_wait_seconds", &T::NeedToWaitSeconds));
};
template <>
struct zc::json::Describe<zc::model::DetectorEventParams> {
  using T = zc::model::DetectorEventParams;
  static constexpr auto fields = zc::Fields(
      Field("domain_name", &T::DomainName), Field("detector_event_type", &T::DetectorEventType),
      Field("server_id", &T::ServerId), Field("camera_name", &T::CameraName), Field("date", &T::Date),
      Field("time", &T::Time));
};
template <>
struct zc::json::Describe<zc::model::EmailsRecipient> {
  using T = zc::model::EmailsRecipient;
  static constexpr auto fields =
      zc::Fields(Field("email", &T::Email), Field("locale", &T::Locale),
                 Field("sendDetectorAlarms", &T::SendDetectorAlarms),
                 Field("sendDisconnectionAlarms", &T::SendDisconnectionAlarms));
};
template <>
struct zc::json::Describe<zc::model::AnalizedDomain> {
  using T = zc::model::AnalizedDomain;
  static constexpr auto fields = zc::Fields(Field("domain_link", &T::DomainLink), Field("DomainName", &T::DomainName),
                                            Field("RoleName", &T::RoleName), Field("IsRoleNew", &T::IsRoleNew));
};
template <>
struct zc::json::Describe<zc::model::Notification> {
  using T = zc::model::Notification;
  static constexpr auto fields = zc::Fields(
      Field("NotificationType", &T::NotificationType), Field("UserDeviceID", &T::UserDeviceID),
      Field("Payload", &T::Payload), Field("Priority", &T::Priority), Field("PushType", &T::PushType),
      Field("CreateTime", &T::CreateTime), Field("RetryCount", &T::RetryCount), Field("SentStatus", &T::SentStatus),
      Field("LastMessage", &T::LastMessage), Field("UserDeviceToken", &T::UserDeviceToken),
      Field("DomainEventType", &T::DomainEventType), Field("BundleID", &T::BundleID), Field("Sandbox", &T::Sandbox),
      Field("DomainId", &T::DomainId));
};
template <>
struct zc::json::Describe<zc::model::FederatePrometheusTargets> {
  using T = zc::model::FederatePrometheusTargets;
  static constexpr auto fields = zc::Fields(Field("targets", &T::Targets), Field("labels", &T::Labels));
};
template <>
struct zc::json::Describe<zc::model::PrometheusData> {
  using T = zc::model::PrometheusData;
  static constexpr auto fields = zc::Fields(Field("host", &T::Host), Field("clusterNodeName", &T::ClusterNodeName));
};
template <>
struct zc::json::Describe<zc::model::ClusterPrometheusData> {
  using T = zc::model::ClusterPrometheusData;
  static constexpr auto fields =
      zc::Fields(Field("clusterName", &T::ClusterName), Field("prometheuses", &T::PrometheusHosts));
};

template <>
struct zc::pg::Columns<zc::model::BlockedEmail> {
  using T = zc::model::BlockedEmail;
  static constexpr auto fields = zc::Fields(Col("id", &T::ID), Col("email", &T::Email),
                                                 Col("time_created", &T::TimeCreated), Col("reason", &T::Reason));
};
