// The upload facade of both service layers. Every file the back end stores (exported media,
// backup archives, avatars, face and plate images, report files) goes through it: it checks the
// file record, charges the owner's storage quota, sends the bytes to the upload service, and keeps
// the record (table file_info); a later step that fails gives the charge back and removes the
// uploaded file. Outside a caller's transaction the charge is noted in storage_charges_pending
// until its record goes in (the note deleted with the record's insertion, or with the give-back),
// so a process that stops between the two leaves a note, and the cleaner of expired files gives
// such charges back once they are older than the partial-file lifetime (no upload under way is). Deleting removes the stored file, gives its charge back and stamps the record
// deleted; a deletion that removes the bytes only after its transaction commits notes them in
// stored_file_removal with the record, and a periodic pass removes what it still finds noted. It also makes the signed links of stored files, and runs the two periodic jobs of
// stored files: the cleaner of expired files and the mail of manual exports about to expire.
//
// Transfers to the upload service are made on the request's values but not its cancellation: a
// client that leaves does not cut a transfer short; the client's own time limit bounds it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "cloud/model/appcontext/dbcontext.h"
#include "cloud/model/file.h"
#include "cloud/model/user.h"
#include "cloud/service/uploader/client.h"
#include "cloud/service/uploader/links.h"
#include "cloud/service/uploader/quotas.h"
#include "common/error.h"
#include "common/log.h"

namespace zc::store {
class Store;
class UserPQStore;
}
namespace zc::cron {
class CronService;
}

namespace zc::service::uploader {

// The mail of the expiring-files job.
class ExpiryMails {
 public:
  virtual ~ExpiryMails() = default;
  virtual Error SendFileExpirationNotification(model::DBContext& ctx, const model::User& user,
                                               const std::vector<std::string>& fileNames, int64_t days) = 0;
};

struct Settings {
  std::string BasePath;        // BASE_PATH: scheme and host of the links
  std::string UploaderAddress; // UPLOADER_ADDR
  std::string SignSecret;      // the request-sign secret shared with the upload service
  int64_t UserDailyStorageQuota = 1073741824;
  int64_t PartialFilesTTLHours = 24;
  int64_t ExpiredFilesCleanPeriodHours = 24;
  std::string ExpiringFilesNotifierRunningTime = "09:00";
  bool ManualExportEnabled = true;  // the expiring-files mail runs only with manual exports
  // How often the stored files whose removal is still owed are tried again.
  std::chrono::seconds StoredFileRemovalRetry{60};
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  struct Params {
    Settings Cfg;
    std::shared_ptr<store::Store> Store;
    log::Logger Log;
    // Null: the HTTP client of Cfg.UploaderAddress.
    std::shared_ptr<UploaderClient> Client;
    // The process clock (TimeMachineTimeNow) when empty.
    std::function<model::Time()> Clock;
  };
  // "failed parse base path; error: ...", "failed init uploader http cllient: ...".
  static Result<std::shared_ptr<Service>> New(Params p);

  // ---- stored files ----
  // A whole file: stored ready, TargetSize = UploadedSize; the record with its ID. A file the
  // upload service refuses (400: content it cannot read) is the ValidationError
  // "error.file.content.refused", nothing stored or charged.
  Result<model::FileInfo> UploadFile(model::DBContext& ctx, const UploadFileParams& params);
  // The first part: stored unready, expiring after the partial-file lifetime.
  Result<model::FileInfo> InitPartialFileUpload(model::DBContext& ctx, const InitPartialUploadParams& params);
  // A further part. Without an announced total (IsLegacyAPI) each part is charged its own size.
  // A part the upload service refuses (400: one its store cannot number) is the ValidationError
  // "error.file.content.refused".
  Error PartialFileUpload(model::DBContext& ctx, const PartialFileUploadParams& params);
  // The record becomes ready with expiry (none: never expires). A file the upload service
  // refuses to commit but already serves (committed there before the back end stopped) is
  // committed; one it refuses otherwise (400: parts its store cannot join) is the ValidationError
  // "error.file.content.refused", the record left unready.
  Error CommitPartialFileUpload(model::DBContext& ctx, const std::string& key, std::optional<model::Time> expiry);
  Result<std::string> DownloadFile(const std::string& key);
  Result<int64_t> DownloadFileTo(const std::string& key, io::Writer& dst);
  // A live, ready file; a key the upload service no longer knows is cleaned up all the same.
  Error DeleteFile(model::DBContext& ctx, const std::string& key);
  // As DeleteFile, but the stored bytes go only once the caller's transaction has committed (at
  // once without one): a transaction that rolls back keeps the file whole with its record and its
  // charge. The removal owed is written down with the record's deletion, so a removal that fails
  // after the commit (the upload service away, the process stopped) is made by a later pass of
  // RemoveOwedStoredFiles.
  Error DeleteFileAfterCommit(model::DBContext& ctx, const std::string& key);
  // Removes from the upload service the stored files whose records were deleted while their
  // removal was left owed; stops at the first one the upload service fails to remove (it is tried
  // again on the next pass) and returns that failure. Keys that a present record holds again are
  // left in storage.
  Error RemoveOwedStoredFiles(model::DBContext& ctx);
  // A live upload still in parts, with its parts and what it was charged.
  Error DeleteUnfinishedFile(model::DBContext& ctx, const std::string& key);
  // Whether a renewable charge of size would be refused for the user.
  Error CheckUserQuotaExceeded(model::DBContext& ctx, int64_t userID, int64_t size);

  // ---- records and links ----
  appservices::domains::bl::FileLinks CreateLinks(const std::string& key) const;
  void LoadShareAndPreviewLinks(model::FileInfo& file) const;
  Result<std::string> GetDownloadLinkByFileID(model::DBContext& ctx, int64_t id);
  Result<model::FileInfo> GetFileInfoByID(model::DBContext& ctx, int64_t id);
  // Writes only what changed; a zero expiry against none is no change. A record deleted since it
  // was read stays deleted: "failed get fileinfo" wrapping ErrEntryNotFound, as for one never found.
  // A deletion of what the file shows (a face, a plate's reference image) takes ExpireFileNow.
  Error UpdateFilenameAndExpiryTime(model::DBContext& ctx, int64_t id, const std::optional<std::string>& name,
                                    const std::optional<model::Time>& expiry);
  // The record expires now, as UpdateFilenameAndExpiryTime sets it (what it shows is gone for its
  // readers from the commit on), and its stored bytes, thumbnails included, are removed from the
  // upload service once the caller's transaction has committed (at once without one), so that the
  // links handed out for it answer 404 from then on. The record stays for the cleaner of expired
  // files, which finds the bytes gone and gives the charge back. A removal that fails is logged and
  // left to that cleaner, which removes the file with its record.
  Error ExpireFileNow(model::DBContext& ctx, int64_t id);
  // Marks the records of the key deleted and inserts file as a new record.
  Result<model::FileInfo> ReCreateFileInfo(model::DBContext& ctx, model::FileInfo file);
  // A report file of a user (type "zdreport", the user's renewable quota).
  Result<model::File> UploadReportFile(model::DBContext& ctx, model::File file, io::Reader& body);

  // ---- expired files ----
  // Registers the cleaner, the removal of the stored files still owed (every
  // StoredFileRemovalRetry) and, with manual exports, the expiring-files mail on the cron manager; "failed start exire files cleaner job: ...", "failed start expired files notifier
  // job: ...".
  Error StartSubServices(cron::CronService& cron, std::shared_ptr<ExpiryMails> mails);
  Result<std::vector<model::File>> ListExpiredFiles(model::DBContext& ctx, model::Time at);
  // Deletes every expired record's file: ready ones as DeleteFile does, unfinished partial
  // uploads with their parts and their charge. One that fails is logged and the others go on.
  // Each is locked and checked again before it goes: one whose expiry was moved past the pass's
  // time since the listing stays. Then the noted charges older than the partial-file lifetime
  // (uploads that never wrote their records) are given back, each once even when two cleaners run
  // at once.
  Error RunExpiredCleaner(model::DBContext& ctx);
  // Mails each user whose running hour it is in his zone the manual exports that expire
  // NotifyBeforeDays ahead, at most once a day.
  Error RunExpiredNotifier(model::DBContext& ctx);
  // "HH:MM" (hour in one or two digits); only the hour counts. A bad text leaves hour 0.
  Error SetNotifierRunningTime(const std::string& text);

  // ---- quotas ----
  Quotas& QuotaService() { return *quotas_; }
  const std::shared_ptr<Quotas>& SharedQuotas() const { return quotas_; }
  const std::shared_ptr<Links>& SharedLinks() const { return links_; }

  // Runs undo with the context in which a step already taken for ctx's request is taken back: ctx
  // itself within the caller's transaction (the undo goes with it), else ctx's values without its
  // cancellation for a bounded time. A client that leaves cancels its request, and what was
  // committed for it (a charge, a record) would otherwise stay.
  static void TakeBack(model::DBContext& ctx, const std::function<void(model::DBContext&)>& undo);

  // Puts client in place of the current one; the function puts the former one back.
  std::function<void()> ReplaceUploaderClient(std::shared_ptr<UploaderClient> client);
  std::shared_ptr<UploaderClient> Client() const { return client_.load(); }

 private:
  explicit Service(Params p);
  model::Time now() const;
  // The charge of a record: its announced total, else what it holds.
  static int64_t Charge(const model::FileInfo& f) { return f.TargetSize > 0 ? f.TargetSize : f.UploadedSize; }
  void rollbackIncreasedUsedSpace(model::DBContext& ctx, const model::FileInfo& f, int64_t amount);
  // The charge of an upload's start. Outside a caller's transaction the charge and its note (in
  // storage_charges_pending) commit together: the note's id. Inside one, the caller's transaction
  // holds the charge with the record, and nothing is noted (0).
  Result<int64_t> chargeUpload(model::DBContext& ctx, const model::FileInfo& f, int64_t amount);
  // The step that settles an upload charged under note (its record going in, a part counted) and
  // the note's deletion, in one transaction. A note already gone (the upload outlived it, and the
  // cleaner gave the charge back) is charged again in that transaction, before the step; a
  // refusal of that charge is also put in charge_err.
  Error settleCharge(model::DBContext& ctx, const model::FileInfo& f, int64_t amount, int64_t note, Error& charge_err,
                     const std::function<Error(model::DBContext&)>& step);
  // The record of an upload charged under note (0: none), settled with it.
  Error recordUpload(model::DBContext& ctx, model::FileInfo& f, int64_t amount, int64_t note, Error& charge_err);
  // Gives an upload's charge back with its note, in one transaction; nothing when the note is
  // gone (the cleaner gave the charge back). Without a note, as rollbackIncreasedUsedSpace.
  void giveBackUpload(model::DBContext& ctx, const model::FileInfo& f, int64_t amount, int64_t note);
  // Gives back each noted charge charged at `by` or before, its note deleted in the same
  // transaction: a charge whose upload never wrote its record (its process stopped on the way).
  Error giveBackStaleCharges(model::DBContext& ctx, model::Time by);
  void rollbackUploadFile(model::DBContext& ctx, const std::string& key);
  bool servedWhole(model::DBContext& ctx, const std::string& key);
  Error deleteRecord(model::DBContext& ctx, const model::FileInfo& f);
  Error forgetRecord(model::DBContext& ctx, const model::FileInfo& f);
  // Removes the stored file of key and, once it is gone, the note that its removal is owed.
  Error removeOwed(model::DBContext& ctx, const std::string& key);
  Error startNotifier(cron::CronService& cron);

  Settings cfg_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<store::UserPQStore> users_;
  log::Logger log_;
  std::atomic<std::shared_ptr<UploaderClient>> client_;
  std::function<model::Time()> clock_;
  std::shared_ptr<Quotas> quotas_;
  std::shared_ptr<Links> links_;
  std::shared_ptr<ExpiryMails> mails_;
  mutable std::shared_mutex notifier_mu_;
  int notifier_hour_ = 9;  // under notifier_mu_
};

}  // namespace zc::service::uploader
