// Report mail delivery: when a task fires, the report exporter renders its reports, dashboards and
// monitoring pages into one zip archive, the archive is stored through the cloud's upload service,
// and one e-mail per recipient is queued on "reroz.notification.email" with the archive's download
// link and a personal unsubscribe link. The unsubscribe link carries a sign: the task id and the
// address, sealed with AES-256-GCM under the scheduler's unsubscribe secret.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json/record.h"
#include "data/scheduler/task.h"

namespace zc::data::queue {
class Client;
}

namespace zc::data::scheduler {

// The queue subject of e-mails, whose consumer renders the named template and sends the message.
inline constexpr std::string_view kEmailSubject = "reroz.notification.email";

// The queue client of the e-mail subject.
class QueuePublisher {
 public:
  virtual ~QueuePublisher() = default;
  // Sends what is kept while the server takes it (a few seconds at most), then closes.
  virtual Error Close() = 0;
  // Publishes a value that is JSON text. A mail tells of a report already exported and stored,
  // whose run is not made again: one the queue's server cannot take now (it is away, its store is
  // full) is kept and sent once it can.
  virtual Error PublishEvent(const Context& ctx, std::string_view json) = 0;
};

// A queue client of zarnexdata as the scheduler publishes through it.
std::shared_ptr<QueuePublisher> QueuePublisherOf(std::unique_ptr<data::queue::Client> client);

// What the exporter is asked to render.
struct ExportRequest {
  std::string UserID;
  std::string UserRerozID;
  std::string TeamID;
  std::string Timezone;
  std::string Format;
  std::string Locale;
  std::vector<std::string> ReportsIDs;
  std::vector<std::string> DashboardsIDs;
  std::vector<std::string> MonitoringIDs;
};

// The report exporter: the Base64 text of a zip archive.
class ExporterClient {
 public:
  virtual ~ExporterClient() = default;
  virtual Result<std::string> ExportReports(const ExportRequest& req) = 0;
};

// The cloud's upload of a report file: the download URL.
class ZnClient {
 public:
  virtual ~ZnClient() = default;
  virtual Result<std::string> UploadFile(std::string_view user_reroz_id, std::string_view file_name,
                                         std::string_view bytes) = 0;
};

// The job gauge.
class MetricsRegisterer {
 public:
  virtual ~MetricsRegisterer() = default;
  virtual void RegisterJob() = 0;
  virtual void RemoveJob() = 0;
};

// What one firing of a task runs.
class JobHandler {
 public:
  virtual ~JobHandler() = default;
  virtual Error Handle(const ScheduledTask& task, std::string_view vendor) = 0;
};

// What one run exports, built from the task (its type plays no part).
struct DeliveryPayload {
  std::string UserID;
  std::string TeamID;
  std::string UserRerozID;
  std::vector<std::string> ReportsIDs;
  std::vector<std::string> DashboardsIDs;
  std::vector<std::string> MonitoringIDs;
  std::string Timezone;
  std::string Locale;
  std::string Recipient;
  std::string Format;
};

// Decodes the task's payload; a failure is logged ("failed to scan task payload", with the
// stored payload) and returned.
Result<DeliveryPayload> NewDeliveryPayload(const ScheduledTask& task);

// A recipient list as people write one: pieces separated by "," or ";" (the job runner takes both
// for separators, so neither can be part of one address it mails), each trimmed of blanks (spaces,
// tabs, line breaks, and Unicode's others such as the no-break space, utf8::TrimSpace). A piece
// written "Bob Smith <bob@x.test>" names the address between its brackets; a display name in
// double quotes at the start of a piece may hold the separators ("Smith, Bob" <bob@x.test>), and
// a quote that is never closed quotes nothing. Empty pieces, and brackets with nothing in them,
// are dropped.
// No other check of the addresses is made.
struct RecipientPiece {
  std::string text;     // the piece as written, trimmed
  std::string address;  // the address it names
};
std::vector<RecipientPiece> SplitRecipientPieces(std::string_view text);
// The pieces' texts written back as one list that SplitRecipientPieces reads as these pieces.
std::string JoinRecipientPieces(const std::vector<std::string>& pieces);
// The addresses of the list, in its order.
std::vector<std::string> SplitAndTrimEmails(std::string_view text);

// A 12-byte random nonce, then the AES-GCM ciphertext with its tag, in URL-safe Base64 with
// padding. Errors: "failed to create AES cipher: %w" (a key of another length than 16, 24 or 32
// bytes), "failed to read nonce: %w".
Result<std::string> EncryptAESGCM(std::string_view key, std::string_view plain);
// The reverse. Errors, in the order tested: "failed to decode encrypted string: %w", "failed to
// create AES cipher: %w", "ciphertext too short", "failed to decrypt ciphertext: %w". All but the
// cipher's (the key's fault) wrap ErrSealRefused: the text was not sealed under this key.
Result<std::string> DecryptAESGCM(std::string_view key, std::string_view text);
// A text that is not Base64, too short, damaged, forged or sealed under another key.
const Error& ErrSealRefused();
// "taskID:email" split at its first ":". Error: "invalid format, expected 'taskID:email'".
Result<std::pair<std::string, std::string>> ParseTaskIDEmail(std::string_view text);

// One attachment of an e-mail record (never filled: the report travels as a link).
struct MailAttachment {
  std::string ContentType;
  std::string FileName;
  std::string Base64Content;
};

// The e-mail record published for one recipient.
struct JobRunnerPayload {
  std::string Recipient;
  std::vector<MailAttachment> FileAttachments;  // null when empty
  std::string Body;
  std::string Subject;
  std::string TemplateID;   // "<locale>/file-download.html"
  std::string VarsPayload;  // {"confirm_link": ..., "unsubscribe_link": ...} as text
};

// The subject of an e-mail for its locale: "en" -> "Report file created", "ru" -> "Создан файл
// отчета", any other the English one.
std::string_view SubjectOfLocale(std::string_view locale);

// The handler of every job: export, upload, one queued e-mail per recipient. Every failure ends
// the delivery at once (the next firing starts again from the beginning); only a cloud away for a
// moment is waited out by the upload client, and a queue server away by the publisher. An
// exporter's answer that is no Base64, or that holds no archive (an empty text), ends it before
// anything is stored: "failed to decode reports archive from base64: ...".
class MailJobHandler final : public JobHandler {
 public:
  MailJobHandler(std::shared_ptr<ExporterClient> exporter, std::shared_ptr<QueuePublisher> queue,
                 std::shared_ptr<ZnClient> zn, std::string unsubscribe_sign_secret)
      : exporter_(std::move(exporter)), queue_(std::move(queue)), zn_(std::move(zn)),
        secret_(std::move(unsubscribe_sign_secret)) {}
  Error Handle(const ScheduledTask& task, std::string_view vendor) override;

 private:
  std::shared_ptr<ExporterClient> exporter_;
  std::shared_ptr<QueuePublisher> queue_;
  std::shared_ptr<ZnClient> zn_;
  std::string secret_;
};

}  // namespace zc::data::scheduler

template <>
struct zc::json::Describe<zc::data::scheduler::MailAttachment> {
  using T = zc::data::scheduler::MailAttachment;
  static constexpr auto fields = zc::Fields(zc::json::Field("content_type", &T::ContentType),
                                            zc::json::Field("file_name", &T::FileName),
                                            zc::json::Field("base64_content", &T::Base64Content));
};

template <>
struct zc::json::Describe<zc::data::scheduler::JobRunnerPayload> {
  using T = zc::data::scheduler::JobRunnerPayload;
  static constexpr auto fields = zc::Fields(
      zc::json::Field("Recipient", &T::Recipient),
      zc::json::Field("FileAttachments", &T::FileAttachments, zc::json::kNullWhenEmpty),
      zc::json::Field("Body", &T::Body), zc::json::Field("Subject", &T::Subject),
      zc::json::Field("TemplateID", &T::TemplateID), zc::json::Field("VarsPayload", &T::VarsPayload));
};
