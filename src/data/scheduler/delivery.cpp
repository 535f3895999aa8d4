/*
 * Carries one fired task from its stored payload to one queued mail record per recipient.
 * MailJobHandler::Handle runs the steps in a fixed order, each feeding the next: payload, export,
 * Base64 decoding, upload, then a loop over the addresses. The upload's link serves twice, as the
 * download link and as the source of the host for the unsubscribe links. Failures are logged where
 * they occur and returned, so a failed step stops everything after it.
 */
#include "data/scheduler/delivery.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "common/crypto/encryption.h"
#include "common/json/codec.h"
#include "common/strings.h"
#include "data/logger/logger.h"
#include "data/queue/client.h"

ZC_JSON_INSTANTIATE(zc::data::scheduler::MailAttachment);
ZC_JSON_INSTANTIATE(zc::data::scheduler::JobRunnerPayload);

namespace zc::data::scheduler {
namespace {

// The template variables of one e-mail.
struct MailVars {
  // Holds the download link of the uploaded archive, the same for every recipient.
  std::string ConfirmLink;
  // Differs per recipient, since its sign seals the address.
  std::string UnsubscribeLink;
};

}  // namespace
}  // namespace zc::data::scheduler

// A specialization must stand in a namespace enclosing the template, so the anonymous namespace is
// closed before it and reopened after. It must also precede the json::Marshal call on MailVars in
// Handle.
template <>
struct zc::json::Describe<zc::data::scheduler::MailVars> {
  using T = zc::data::scheduler::MailVars;
  static constexpr auto fields =
      zc::Fields(zc::json::Field("confirm_link", &T::ConfirmLink), zc::json::Field("unsubscribe_link", &T::UnsubscribeLink));
};

namespace zc::data::scheduler {
namespace {

constexpr std::string_view kArchiveName = "exported.zip";
constexpr std::string_view kTemplateFile = "file-download.html";

// The scheme and host (with its port) of an absolute URL; empty when it has none.
Result<std::pair<std::string, std::string>> SchemeAndHost(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return Fail(NewError(fmt::format("parse \"{}\": missing protocol scheme", url)));
  const std::string_view scheme = url.substr(0, sep);
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return Fail(NewError(fmt::format("parse \"{}\": invalid scheme", url)));
    }
  }
  std::string_view rest = url.substr(sep + 3);
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  // The cast matters where char is signed: bytes above 0x7F would be negative there and count as
  // control characters.
  for (char c : host) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '"' || c == '<' || c == '>' || c == '\\') {
      return Fail(NewError(fmt::format("parse \"{}\": invalid character in host name", url)));
    }
  }
  return std::pair<std::string, std::string>{std::string(scheme), std::string(host)};
}

// The exporter's Base64 text of the archive. It may come broken into lines, as MIME and many
// encoders write Base64 (or end with a line feed): line feeds and carriage returns are not part of
// the text, as standard Base64 decoders read it; any other byte outside the alphabet fails.
Result<encryption::Bytes> DecodeArchiveText(std::string& text) {
  // Edits the caller's string in place: "UEsD\r\nBBQ=" becomes "UEsDBBQ=".
  std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
  return encryption::Base64Decode(text);
}

class ClientPublisher final : public QueuePublisher {
 public:
  explicit ClientPublisher(std::unique_ptr<data::queue::Client> c) : c_(std::move(c)) {}
  Error Close() override { return c_->Close(); }
  Error PublishEvent(const Context& ctx, std::string_view json) override { return c_->PublishEventKept(ctx, json); }

 private:
  std::unique_ptr<data::queue::Client> c_;
};

}  // namespace

// The publisher becomes the client's sole owner, so the client lives until the last shared pointer
// is gone.
std::shared_ptr<QueuePublisher> QueuePublisherOf(std::unique_ptr<data::queue::Client> client) {
  return std::make_shared<ClientPublisher>(std::move(client));
}

Result<DeliveryPayload> NewDeliveryPayload(const ScheduledTask& task) {
  ScheduledTaskPayload p;
  // A task without a payload is scanned as the JSON text null, while the log line below shows it
  // as an empty string.
  if (auto err = p.Scan(task.Payload.value_or("null")); err) {
    logger::Log().WithError(err).WithField("payload", task.Payload.value_or("")).Error("failed to scan task payload");
    return Fail(err);
  }
  DeliveryPayload d;
  d.UserID = task.UserID;
  d.TeamID = task.TeamID;
  d.UserRerozID = task.UserRerozID;
  // The lists are moved out of the local p; the task is const, so its fields are copied.
  d.ReportsIDs = std::move(p.ReportsIDs);
  d.DashboardsIDs = std::move(p.DashboardsIDs);
  d.MonitoringIDs = std::move(p.MonitoringIDs);
  d.Timezone = task.Timezone;
  d.Locale = std::move(p.Locale);
  d.Recipient = std::move(p.Recipient);
  d.Format = task.Format;
  return d;
}

std::string_view SubjectOfLocale(std::string_view locale) {
  // The match is exact: "ru-RU" or "RU" gets the English subject.
  if (locale == "ru") return "Создан файл отчета";
  return "Report file created";
}

Error MailJobHandler::Handle(const ScheduledTask& task, std::string_view /*vendor*/) {
  auto log = logger::Log();
  auto d = NewDeliveryPayload(task);
  if (!d) return d.error();  // logged by NewDeliveryPayload

  // Filled by position: the six strings and three lists must follow ExportRequest's declaration
  // order, as a swap of two strings would still compile. The locale goes out as stored, even when
  // empty.
  ExportRequest req{d->UserID,     d->UserRerozID, d->TeamID,        d->Timezone,     d->Format,
                    d->Locale,     d->ReportsIDs,  d->DashboardsIDs, d->MonitoringIDs};
  auto archive = exporter_->ExportReports(req);
  if (!archive) {
    log.WithError(archive.error()).Error("failed to export reports or dashboards or monitoring");
    return Errorf("failed to export reports: {}", archive.error());
  }
  log.Debug("exportReports successfully finished the task");

  auto bytes = DecodeArchiveText(*archive);
  if (!bytes) {
    log.WithError(bytes.error()).Error("failed to decode reports archive from base64");
    return Errorf("failed to decode reports archive from base64: {}", bytes.error());
  }
  // An empty text decodes to no archive at all: nothing is stored and no mail tells of a file.
  if (bytes->empty()) {
    log.Error("the exporter answered no archive");
    return Errorf("failed to decode reports archive from base64: {}", NewError("the exporter answered no archive"));
  }
  // The view only borrows the decoded bytes, which stay alive in this scope through the call.
  auto link = zn_->UploadFile(d->UserRerozID, kArchiveName,
                              std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!link) {
    log.WithError(link.error()).Error("failed uploading file to storage");
    return Errorf("failed to upload file to storage: {}", link.error());
  }
  // The link carries its access signature: it is not logged.
  log.Debug("Report successfully uploaded to cloud");
  auto origin = SchemeAndHost(*link);
  if (!origin) {
    log.WithError(origin.error()).Error("failed to parse downloadUrl");
    return Errorf("failed to parse download URL: {}", origin.error());
  }

  // The fallback covers only an empty locale: "" gives "en/file-download.html", while "de" gives
  // "de/file-download.html" with the English subject.
  const std::string locale = d->Locale.empty() ? "en" : d->Locale;
  const std::string subject(SubjectOfLocale(locale));
  const std::string template_id = fmt::format("{}/{}", locale, kTemplateFile);
  // Mails published before a failing address stay published. A list without addresses skips the
  // loop and ends in success.
  for (const auto& address : SplitAndTrimEmails(d->Recipient)) {
    // The address follows the first ":", where ParseTaskIDEmail splits, so a task ID must not
    // contain one. The URL-safe Base64 result goes into the query as it is.
    auto sign = EncryptAESGCM(secret_, task.ID + ":" + address);
    if (!sign) {
      log.WithError(sign.error()).Error("failed to encrypt unsubscribe signature");
      return sign.error();
    }
    MailVars vars{*link, fmt::format("{}://{}/api/v1/zd-scheduler/tasks/unsubscribe?sign={}", origin->first,
                                     origin->second, *sign)};
    JobRunnerPayload mail;
    mail.Recipient = address;
    mail.Subject = subject;
    mail.TemplateID = template_id;
    // The variables travel as JSON text inside a string field, so they are marshalled here and
    // escaped again with the whole record.
    mail.VarsPayload = json::Marshal(vars);
    if (auto err = queue_->PublishEvent(Context::Background(), json::Marshal(mail)); err) {
      log.WithError(err).Error("failed to send mail task to the queue");
      return Errorf("failed to publish mail task event: {}", err);
    }
  }
  return {};
}

}  // namespace zc::data::scheduler
