#include "cloud/service/uploader/service.h"

#include <fmt/format.h>

#include <utility>

#include "cloud/errors/apperror.h"
#include "cloud/errors/store.h"
#include "cloud/model/appcontext/appcontext.h"
#include "cloud/store/postgres/store.h"
#include "cloud/store/postgres/user_store.h"
#include "cloud/util/text.h"
#include "cloud/util/timeutil.h"
#include "common/pg/errors.h"

namespace zc::service::uploader {

namespace {

using namespace std::chrono_literals;

std::string Opt(const std::optional<int64_t>& v) { return v ? std::to_string(*v) : "<nil>"; }

// The record with its field names, for the refusals of a record.
std::string Describe(const model::FileInfo& f) {
  return fmt::format(
      "{{ID:{} Key:{} DomainID:{} UploadedSize:{} MimeType:{} OriginalName:{} PartIndex:{} Ready:{} TargetSize:{} "
      "UserID:{} StorageLimitType:{}}}",
      f.ID, f.Key, Opt(f.DomainID), f.UploadedSize, f.MimeType, f.OriginalName, f.PartIndex, f.Ready, f.TargetSize,
      Opt(f.UserID), f.StorageLimitType);
}

Error ValidateFileInfo(const model::FileInfo& f) {
  const std::string& kind = f.StorageLimitType;
  if (kind != "fixed" && kind != "renewable") return Errorf("wrong storage type for increasing used space: {}", kind);
  if (!f.DomainID && !f.UserID) return Errorf("parameter DomainID or UserID is not filled: {}", Describe(f));
  if (kind == "renewable" && f.DomainID && f.UserID) {
    return Errorf("only one of the params DomainID or UserID can be filled in: {}", Describe(f));
  }
  if (kind == "fixed" && (!f.DomainID || !f.UserID)) {
    return Errorf("both parameters DomainID and UserID must be filled in: {}", Describe(f));
  }
  return {};
}

// The characters a record's original name holds (its column's width).
constexpr size_t kOriginalNameChars = 256;

// A name the record cannot hold is the caller's to mend, refused before anything is charged or
// stored.
Error NameFits(const model::FileInfo& f) {
  if (util::Characters(f.OriginalName) <= kOriginalNameChars) return {};
  return apperror::NewValidationError("filename",
                                      fmt::format("filename is longer than {} characters", kOriginalNameChars))
      .Err();
}

// err as the caller's mistake when the upload service refused what the caller sent: the
// ValidationError "error.file.content.refused".
Error RefusedOr(Error err) {
  if (!Is(err, ErrRefusedByUploadService())) return err;
  return apperror::NewValidationError("error.file.content.refused", "the upload service refused the file",
                                      std::move(err));
}

// The request's values without its cancellation: a transfer outlives a client that leaves.
Context TransferContext(model::DBContext& ctx) { return WithoutCancel(ctx.GetContext()); }

// The longest a step taken back after its request ended may take.
constexpr std::chrono::seconds kTakeBackLimit{30};

}  // namespace

Service::Service(Params p)
    : cfg_(std::move(p.Cfg)),
      store_(std::move(p.Store)),
      users_(std::make_shared<store::UserPQStore>(*store_)),
      log_(std::move(p.Log)),
      client_(std::move(p.Client)),
      clock_(std::move(p.Clock)),
      quotas_(std::make_shared<Quotas>(store_, cfg_.UserDailyStorageQuota, clock_)),
      links_(std::make_shared<Links>(store_, cfg_.BasePath, cfg_.SignSecret)) {}

Result<std::shared_ptr<Service>> Service::New(Params p) {
  if (!p.Store) return Fail(Errorf("validate error: {}", NewError("store required")));
  if (!p.Client) {
    auto c = UploaderHttpClient::New(p.Cfg.UploaderAddress, "/api/v1/uploader", p.Cfg.SignSecret);
    if (!c) return Fail(c.error());
    p.Client = std::move(*c);
  }
  auto s = std::shared_ptr<Service>(new Service(std::move(p)));
  // The default running time is valid; a bad setting is refused when the job is registered.
  (void)s->SetNotifierRunningTime(s->cfg_.ExpiringFilesNotifierRunningTime);
  return s;
}

model::Time Service::now() const { return clock_ ? clock_() : util::TimeMachineTimeNow(); }

std::function<void()> Service::ReplaceUploaderClient(std::shared_ptr<UploaderClient> client) {
  auto former = client_.exchange(std::move(client));
  return [this, former] { client_.store(former); };
}

void Service::TakeBack(model::DBContext& ctx, const std::function<void(model::DBContext&)>& undo) {
  if (ctx.GetStoreTx().has_value()) return undo(ctx);
  auto [c, cancel] = WithTimeout(WithoutCancel(ctx.GetContext()), kTakeBackLimit);
  auto own = appcontext::NewAppContext(c, ctx.Log());
  undo(*own);
  cancel();
}

void Service::rollbackIncreasedUsedSpace(model::DBContext& ctx, const model::FileInfo& f, int64_t amount) {
  TakeBack(ctx, [&](model::DBContext& undo) {
    if (Error err = quotas_->DecreaseUsedSpace(undo, f, amount)) {
      undo.Log().WithError(err).Error(fmt::format("failed rollback increased used space: {}", err.Message()));
    }
  });
}

Result<int64_t> Service::chargeUpload(model::DBContext& ctx, const model::FileInfo& f, int64_t amount) {
  if (ctx.GetStoreTx().has_value()) {
    if (Error err = quotas_->IncreaseUsedSpace(ctx, f, amount)) return Fail(err);
    return 0;
  }
  const model::StorageChargePending charged{.StorageLimitType = f.StorageLimitType,
                                            .DomainID = f.DomainID,
                                            .UserID = f.UserID,
                                            .Amount = amount,
                                            .ChargedAt = now()};
  for (int attempt = 0;; ++attempt) {
    int64_t note = 0;
    Error err = store_->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
      if (Error e = quotas_->IncreaseUsedSpace(tx, f, amount)) return e;
      auto id = store_->InsertStorageChargePending(tx, charged);
      if (!id) return Errorf("failed note the charge of the upload: {}", id.error());
      note = *id;
      return {};
    });
    if (!err) return note;
    // Two first uses of one owner's quota at once: the row the other one made is read the second
    // time (the quotas do the same in a transaction of their own).
    if (attempt == 0 && pg::IsUniqueViolation(err)) continue;
    return Fail(err);
  }
}

Error Service::settleCharge(model::DBContext& ctx, const model::FileInfo& f, int64_t amount, int64_t note,
                            Error& charge_err, const std::function<Error(model::DBContext&)>& step) {
  return store_->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    auto deleted = store_->DeleteStorageChargePending(tx, note);
    if (!deleted) return Errorf("failed drop the note of the upload's charge: {}", deleted.error());
    if (*deleted == 0) {
      // The upload outlived its note, and the cleaner has given its charge back: the step
      // brings the charge again, or does not go in.
      if (Error e = quotas_->IncreaseUsedSpace(tx, f, amount)) {
        charge_err = e;
        return e;
      }
    }
    return step(tx);
  });
}

Error Service::recordUpload(model::DBContext& ctx, model::FileInfo& f, int64_t amount, int64_t note,
                            Error& charge_err) {
  if (note == 0) return store_->InsertFileInfo(ctx, f);
  return settleCharge(ctx, f, amount, note, charge_err,
                      [&](model::DBContext& tx) { return store_->InsertFileInfo(tx, f); });
}

void Service::giveBackUpload(model::DBContext& ctx, const model::FileInfo& f, int64_t amount, int64_t note) {
  if (note == 0) return rollbackIncreasedUsedSpace(ctx, f, amount);
  TakeBack(ctx, [&](model::DBContext& back) {
    Error err = store_->DoInTx(back, [&](model::DBContext& tx) -> Error {
      auto deleted = store_->DeleteStorageChargePending(tx, note);
      if (!deleted) return deleted.error();
      // No note: the cleaner has given the charge back already.
      if (*deleted == 0) return {};
      return quotas_->DecreaseUsedSpace(tx, f, amount);
    });
    // The note stays with the charge: the cleaner gives it back later.
    if (err) back.Log().WithError(err).Error(fmt::format("failed rollback increased used space: {}", err.Message()));
  });
}

void Service::rollbackUploadFile(model::DBContext& ctx, const std::string& key) {
  if (Error err = Client()->DeleteFile(TransferContext(ctx), key); err && err != ErrFileNotFoundInStorage()) {
    ctx.Log().WithError(err).Error("failed delete file for rollback upload");
  }
}

Result<model::FileInfo> Service::UploadFile(model::DBContext& ctx, const UploadFileParams& params) {
  model::FileInfo f = params.FileInfo;
  if (Error err = ValidateFileInfo(f)) return Fail(Wrap("wrong upload params", err));
  if (Error err = NameFits(f)) return Fail(err);
  const int64_t charge = Charge(f);
  auto note = chargeUpload(ctx, f, charge);
  if (!note) return Fail(Wrap("failed increase used space", note.error()));
  auto id = Client()->UploadFile(TransferContext(ctx), params);
  if (!id) {
    giveBackUpload(ctx, f, charge, *note);
    // The file the caller sent is what the upload service refused (content it cannot read): the
    // caller's to mend, and nothing of it is kept there either.
    return Fail(RefusedOr(Wrap("failed upload file", id.error())));
  }
  f.Key = id->Key;
  f.TargetSize = f.UploadedSize;
  f.Ready = true;
  Error charge_err;
  if (Error err = recordUpload(ctx, f, charge, *note, charge_err)) {
    rollbackUploadFile(ctx, f.Key);
    if (charge_err) return Fail(Wrap("failed increase used space", charge_err));
    giveBackUpload(ctx, f, charge, *note);
    return Fail(Wrap("failed create fileinfo for uploaded file", err));
  }
  return f;
}

Result<model::FileInfo> Service::InitPartialFileUpload(model::DBContext& ctx, const InitPartialUploadParams& params) {
  model::FileInfo f = params.FileInfo;
  if (Error err = ValidateFileInfo(f)) return Fail(Wrap("wrong init partial upload params", err));
  if (Error err = NameFits(f)) return Fail(err);
  const int64_t charge = Charge(f);
  auto note = chargeUpload(ctx, f, charge);
  if (!note) return Fail(Wrap("failed increase used space during init partial file upload", note.error()));
  auto id = Client()->InitPartialFileUpload(TransferContext(ctx), params);
  if (!id) {
    giveBackUpload(ctx, f, charge, *note);
    return Fail(RefusedOr(Wrap("failed init partial upload", id.error())));
  }
  f.Key = id->Key;
  f.ExpireTime = now() + std::chrono::hours(cfg_.PartialFilesTTLHours);
  Error charge_err;
  if (Error err = recordUpload(ctx, f, charge, *note, charge_err)) {
    rollbackUploadFile(ctx, f.Key);
    if (charge_err) return Fail(Wrap("failed increase used space during init partial file upload", charge_err));
    giveBackUpload(ctx, f, charge, *note);
    return Fail(Wrap("failed create fileinfo for partial uploading file", err));
  }
  return f;
}

Error Service::PartialFileUpload(model::DBContext& ctx, const PartialFileUploadParams& params) {
  std::optional<model::FileInfo> charged;
  int64_t note = 0;
  if (params.IsLegacyAPI) {
    // No total was announced at the start: each part is charged its own size, noted as a start's
    // charge is until the part is counted.
    auto f = store_->GetUnreadyFileInfoByKey(ctx, params.Key);
    if (!f) return Wrap("failed get unready partial file", f.error());
    auto noted = chargeUpload(ctx, *f, params.PartSize);
    if (!noted) return Wrap("failed increase used space partial file part upload", noted.error());
    note = *noted;
    charged = std::move(*f);
  }
  if (Error err = Client()->PartialFileUpload(TransferContext(ctx), params)) {
    if (charged) giveBackUpload(ctx, *charged, params.PartSize, note);
    // A part the upload service refused (one its store cannot number) is the caller's to mend.
    return RefusedOr(Wrap("failed partial upload file", err));
  }
  // The upload service keeps one part per index: a part sent again (its answer was lost) replaced
  // the earlier one there, and is counted here in its place, and charged in its place.
  if (note == 0) {
    auto before = store_->CountFilePart(ctx, params.Key, params.Index, params.PartSize);
    if (!before) return Wrap("failed partial upload file", before.error());
    if (charged && *before) rollbackIncreasedUsedSpace(ctx, *charged, **before);
    return {};
  }
  // The part counted, its note dropped and the charge of a part it replaced given back together.
  Error charge_err;
  Error err = settleCharge(ctx, *charged, params.PartSize, note, charge_err, [&](model::DBContext& tx) -> Error {
    auto before = store_->CountFilePart(tx, params.Key, params.Index, params.PartSize);
    if (!before) return before.error();
    if (*before && **before > 0) return quotas_->DecreaseUsedSpace(tx, *charged, **before);
    return {};
  });
  if (err) {
    giveBackUpload(ctx, *charged, params.PartSize, note);
    return Wrap("failed partial upload file", err);
  }
  return {};
}

Error Service::CommitPartialFileUpload(model::DBContext& ctx, const std::string& key,
                                       std::optional<model::Time> expiry) {
  auto f = store_->GetUnreadyFileInfoByKey(ctx, key);
  if (!f) return Wrap("failed get unready partial file", f.error());
  if (Error err = Client()->CommitPartialFileUpload(TransferContext(ctx), key)) {
    // A commit the upload service made, whose answer or whose record's update here was lost (the
    // back end stopped between the two), is refused when the sender commits again: the file it
    // already serves is committed, and only the record is left to mark.
    // A commit refused otherwise (parts its store cannot join) is the caller's to mend: the upload
    // stays open.
    if (!servedWhole(ctx, key)) return RefusedOr(Wrap("failed commit partial upload file", err));
    ctx.Log().WithError(err).WithField("fileKey", key).Warn("partial upload was committed already, marking it ready");
  }
  f->Ready = true;
  f->ExpireTime = expiry;
  if (Error err = store_->UpdateFileInfo(ctx, *f)) return Wrap("failed set ready for commit partial upload file", err);
  if (Error err = store_->ForgetFileParts(ctx, key)) {
    ctx.Log().WithError(err).WithField("fileKey", key).Warn("the committed upload's parts are still listed");
  }
  return {};
}

// Whether the upload service serves the file: it answers a download of finished files alone. The
// download stops at its first bytes.
bool Service::servedWhole(model::DBContext& ctx, const std::string& key) {
  struct FirstBytes final : io::Writer {
    Error Write(std::string_view) override {
      seen = true;
      return NewError("enough of the file was read");
    }
    bool seen = false;
  } probe;
  (void)Client()->DownloadFileTo(TransferContext(ctx), key, probe);
  return probe.seen;
}

Result<std::string> Service::DownloadFile(const std::string& key) {
  auto bytes = Client()->DownloadFile(Context::Background(), key);
  if (!bytes) return Fail(Wrap("failed download file", bytes.error()));
  return bytes;
}

Result<int64_t> Service::DownloadFileTo(const std::string& key, io::Writer& dst) {
  auto n = Client()->DownloadFileTo(Context::Background(), key, dst);
  if (!n) return Fail(Wrap("failed download file", n.error()));
  return n;
}

Error Service::deleteRecord(model::DBContext& ctx, const model::FileInfo& f) {
  if (Error err = Client()->DeleteFile(TransferContext(ctx), f.Key)) {
    if (err != ErrFileNotFoundInStorage()) return Wrap("failed delete file from storage", err);
    ctx.Log().Warn(fmt::format("file with key={} already deleted from storage, proceeding with DB cleanup", f.Key));
  }
  return forgetRecord(ctx, f);
}

// The record stamped deleted and its charge given back, in one transaction: a process that stops
// between the two leaves neither done, so the next pass of the cleaner gives the charge back
// once. Only the deletion that stamps the record gives back: of two at once (a user's and the
// cleaner's), the later one finds it stamped and leaves the quota alone.
Error Service::forgetRecord(model::DBContext& ctx, const model::FileInfo& f) {
  return store_->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    auto stamped = store_->StampFileInfoDeleted(tx, f.Key, "");
    if (!stamped) return Wrap("failed delete file info during delete file", stamped.error());
    if (*stamped == 0) return {};
    if (Error err = store_->ForgetFileParts(tx, f.Key)) return Wrap("failed delete file info during delete file", err);
    if (Error err = quotas_->DecreaseUsedSpace(tx, f, Charge(f))) {
      return Wrap("failed decrease used space during delete file", err);
    }
    return {};
  });
}

Error Service::DeleteFileAfterCommit(model::DBContext& ctx, const std::string& key) {
  auto f = store_->GetPresentFileInfoByKey(ctx, key);
  if (!f) return Wrap("failed get file info", f.error());
  Error err = store_->DoInTx(ctx, [&](model::DBContext& tx) -> Error {
    if (Error e = forgetRecord(tx, *f)) return e;
    if (Error e = store_->QueueStoredFileRemoval(tx, key)) return Wrap("failed note the stored file's removal", e);
    return {};
  });
  if (err) return err;
  ctx.AddAfterCommitFunc("deleteStoredFile:" + key,
                         [self = shared_from_this(), c = TransferContext(ctx), key, log = ctx.Log()] {
                           auto own = appcontext::NewAppContext(c, log);
                           if (Error e = self->removeOwed(*own, key)) {
                             log.WithError(e).WithField("fileKey", key).Error(
                                 "failed delete stored file after its record was deleted, it is tried again later");
                           }
                         });
  return {};
}

Error Service::removeOwed(model::DBContext& ctx, const std::string& key) {
  Error err = Client()->DeleteFile(TransferContext(ctx), key);
  if (err && err != ErrFileNotFoundInStorage()) return Wrap("failed delete file from storage", err);
  if (Error e = store_->DropStoredFileRemoval(ctx, key)) return Wrap("failed drop the stored file's removal", e);
  return {};
}

Error Service::RemoveOwedStoredFiles(model::DBContext& ctx) {
  constexpr int64_t kBatch = 100;
  for (;;) {
    auto keys = store_->ListStoredFileRemovals(ctx, kBatch);
    if (!keys) return Wrap("failed list stored files to remove", keys.error());
    for (const auto& key : *keys) {
      if (Error err = removeOwed(ctx, key)) return err;
    }
    if (static_cast<int64_t>(keys->size()) < kBatch) return {};
  }
}

Error Service::DeleteFile(model::DBContext& ctx, const std::string& key) {
  auto f = store_->GetPresentFileInfoByKey(ctx, key);
  if (!f) return Wrap("failed get file info", f.error());
  return deleteRecord(ctx, *f);
}

Error Service::DeleteUnfinishedFile(model::DBContext& ctx, const std::string& key) {
  auto f = store_->GetUnreadyFileInfoByKey(ctx, key);
  if (!f) return Wrap("failed get file info", f.error());
  // Legacy uploads were charged part by part: what they hold is what was charged.
  model::FileInfo charged = *f;
  return deleteRecord(ctx, charged);
}

Error Service::CheckUserQuotaExceeded(model::DBContext& ctx, int64_t userID, int64_t size) {
  return quotas_->CheckUserQuotaExceeded(ctx, userID, size);
}

// ---- records and links ----

appservices::domains::bl::FileLinks Service::CreateLinks(const std::string& key) const {
  return links_->CreateLinks(key);
}

void Service::LoadShareAndPreviewLinks(model::FileInfo& file) const {
  auto links = CreateLinks(file.Key);
  file.ShareLink = std::move(links.DownloadLink);
  file.PreviewLink = std::move(links.ThumbnailLink);
}

Result<std::string> Service::GetDownloadLinkByFileID(model::DBContext& ctx, int64_t id) {
  auto f = store_->GetPresentFileInfoByID(ctx, id);
  if (!f) return Fail(f.error());
  LoadShareAndPreviewLinks(*f);
  return f->ShareLink;
}

Result<model::FileInfo> Service::GetFileInfoByID(model::DBContext& ctx, int64_t id) {
  return store_->GetPresentFileInfoByID(ctx, id);
}

Error Service::UpdateFilenameAndExpiryTime(model::DBContext& ctx, int64_t id, const std::optional<std::string>& name,
                                           const std::optional<model::Time>& expiry) {
  auto f = store_->GetPresentFileInfoByID(ctx, id);
  if (!f) return Errorf("failed get fileinfo: {}", f.error());
  std::optional<std::string> newName;
  if (name && *name != f->OriginalName) newName = name;
  std::optional<model::Time> newExpiry;
  if (expiry && *expiry != f->ExpireTime.value_or(model::Time{})) newExpiry = expiry;
  if (!newName && !newExpiry) return {};
  // Only what changed is written: a record deleted meanwhile stays deleted.
  auto n = store_->RenameLiveFileInfo(ctx, id, newName, newExpiry);
  if (!n) return Errorf("failed update original_name and expiry_time: {}", n.error());
  if (*n == 0) return Errorf("failed get fileinfo: {}", store::ErrEntryNotFound());
  return {};
}

Error Service::ExpireFileNow(model::DBContext& ctx, int64_t id) {
  auto f = store_->GetPresentFileInfoByID(ctx, id);
  if (!f) return Errorf("failed get fileinfo: {}", f.error());
  if (Error err = UpdateFilenameAndExpiryTime(ctx, id, std::nullopt, zc::Time::Now())) return err;
  ctx.AddAfterCommitFunc("removeExpiredStoredFile:" + f->Key,
                         [self = shared_from_this(), c = TransferContext(ctx), key = f->Key, log = ctx.Log()] {
                           Error err = self->Client()->DeleteFile(c, key);
                           if (err && err != ErrFileNotFoundInStorage()) {
                             log.WithError(err).WithField("fileKey", key).Error(
                                 "failed remove the stored file of an expired record, the cleaner of expired files "
                                 "removes it");
                           }
                         });
  return {};
}

Result<model::FileInfo> Service::ReCreateFileInfo(model::DBContext& ctx, model::FileInfo file) {
  if (Error err = store_->DeleteFileInfoByKey(ctx, file.Key, "")) {
    return Fail(Wrap("failed delete fileinfo by key for recreate", err));
  }
  file.ID = 0;
  if (Error err = store_->InsertFileInfo(ctx, file)) return Fail(err);
  return file;
}

Result<model::File> Service::UploadReportFile(model::DBContext& ctx, model::File file, io::Reader& body) {
  const int64_t userID = file.FileInfo.UserID.value_or(0);
  auto user = users_->GetUserByID(ctx, userID);
  if (!user) return Fail(Errorf("failed to get user with id={}: {}", userID, user.error()));
  file.FileInfo.StorageLimitType = "renewable";
  UploadFileParams p{.FileType = "zdreport", .Body = &body, .FileInfo = file.FileInfo};
  auto stored = UploadFile(ctx, p);
  if (!stored) return Fail(Errorf("failed upload file: {}", stored.error()));
  file.FileInfo.Key = stored->Key;
  file.FileInfo.ID = stored->ID;
  file.FileInfoID = stored->ID;
  return file;
}

}  // namespace zc::service::uploader
