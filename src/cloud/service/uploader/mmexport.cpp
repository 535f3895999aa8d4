/*
 * Keeps the records of exported media files in step with the stored bytes behind them, from upload
 * through listing and editing to deletion and sharing by link. Bytes and their FileInfo go through
 * p_.Files, the export's own row through p_.Store; an upload stores first and records second, and
 * takes the storage back when the record fails. An upload in parts runs as init, parts, commit,
 * and the later steps look the unfinished file up again by domain and id. Reads through a shared
 * link pass checkShared before any byte is fetched.
 */
#include "cloud/service/uploader/mmexport.h"

#include <fmt/format.h>

#include <chrono>
#include <unordered_set>

#include "cloud/errors/apperror.h"
#include "cloud/errors/store.h"
#include "cloud/model/audit.h"
#include "cloud/service/uploader/links.h"
#include "cloud/service/uploader/service.h"
#include "cloud/store/postgres/store.h"
#include "cloud/util/errors.h"
#include "cloud/util/ratecontrol/ratecontrol.h"
#include "cloud/util/text.h"
#include "cloud/util/timeutil.h"
#include "common/http/http.h"
#include "common/slowhash/slowhash.h"

namespace zc::service::uploader {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kMMExportType = "mmexport";

Error BadRequest(const Error& cause) {
  return apperror::NewValidationError("error.bad.request", "bad request", cause).Err();
}
Error ExportNotFound() {
  return apperror::NewNotFoundError("error.file.is.not.found", "Export file not found").Err();
}

// A text given for a comment: blank means none.
std::optional<std::string> CommentOf(const std::string& text) {
  // Text of nothing but whitespace becomes none, which is how a comment is cleared. Other text is
  // kept as given, untrimmed: " a " stays " a ".
  if (text.find_first_not_of(" \t\r\n\v\f") == std::string::npos) return std::nullopt;
  return text;
}

// A new name or comment of an export: text its column can hold (a name at most 256 characters).
// A failed download of a shared file: one the upload service no longer holds (its record left
// behind by a deletion that stopped half-way) is not found, as a deleted one is.
Error downloadFailed(const Error& err) {
  if (Is(err, ErrFileNotFoundInStorage())) {
    return apperror::NewNotFoundError("error.file.is.not.found", "Export file not found", err).Err();
  }
  return Errorf("failed download file from file store: {}", err);
}

// An absent value passes, as there is nothing to change. A limit of 0 characters means no limit,
// which is how comments are checked.
Error CheckChangedText(std::string_view what, const std::optional<std::string>& value, size_t chars) {
  if (!value) return {};
  std::string refused;
  // Length comes last, so characters are counted only in text already known to be valid UTF-8. The
  // limit is in characters, not bytes: 256 letters of two bytes each pass a limit of 256.
  if (value->find('\0') != std::string::npos) {
    refused = fmt::format("{} holds a NUL byte", what);
  } else if (!util::ValidUTF8(*value)) {
    refused = fmt::format("{} is not valid UTF-8", what);
  } else if (chars > 0 && util::Characters(*value) > chars) {
    refused = fmt::format("{} is longer than {} characters", what, chars);
  }
  if (refused.empty()) return {};
  return apperror::NewValidationError("error.bad.request", refused).Err();
}

}  // namespace

// The origin is read from p_ and not from the moved parameter, so p_ must stay declared ahead of
// origin_ in the class.
MMExportFileService::MMExportFileService(Params p) : p_(std::move(p)), origin_(OriginOf(p_.BasePath)) {
  if (!p_.WrongPasswords) {
    // A caller that gives no blocker gets one made here, so checkShared can use WrongPasswords
    // without testing it for null.
    p_.WrongPasswords = util::InitRateBlockerOnFloatingTime(nullptr, log::Logger(log::StderrSink(), log::Level::Error),
                                                            "sharedFileLinkPasswords", true, 10, 10min, 10min);
  }
}

// Refuses the three services that the methods use without a null test. The other parameters may be
// left out: Audit is tested before use, Clock has a fallback in now(), and the constructor fills
// in WrongPasswords.
Result<std::shared_ptr<MMExportFileService>> MMExportFileService::New(Params p) {
  if (!p.Files) return Fail(NewError("uploader service is required"));
  if (!p.Store) return Fail(NewError("store is required"));
  if (!p.Perms) return Fail(NewError("domain permissions service is required"));
  return std::shared_ptr<MMExportFileService>(new MMExportFileService(std::move(p)));
}

// The time by which shared links are judged expired; a Clock given in the parameters takes the
// place of the default source.
model::Time MMExportFileService::now() const { return p_.Clock ? p_.Clock() : util::TimeMachineTimeNow(); }

// Manual and other exports have separate keep periods, counted in days of 24 hours from the moment
// of the call: a setting of 7 gives an expiry 168 hours ahead.
model::Time MMExportFileService::keepUntil(bool manual) const {
  const int64_t days = manual ? p_.KeepManualExportFilePeriodDays : p_.KeepMMExportFilePeriodDays;
  return model::Time::Now() + std::chrono::hours(24 * days);
}

// Only the key goes into the address. Expiry and password are looked up in the record when the
// link is used, so changing either leaves the link itself the same.
std::string MMExportFileService::SharedFileLink(const std::string& key) const {
  return origin_ + "/shared/file?key=" + http::QueryEscape(key);
}

// ---- uploads ----

Result<model::MmExportFile> MMExportFileService::UploadMMExportFile(model::DBContext& ctx, model::MmExportFile file,
                                                                    io::Reader& body) {
  // A reference into file: the fields set here, and the stored info copied back over them below,
  // are part of the record that is saved and returned.
  auto& info = file.File.FileInfo;
  info.ExpireTime = keepUntil(file.IsManual);
  // Set before the upload, which is handed this info, because used storage is accounted by limit
  // type.
  info.StorageLimitType = file.IsManual ? "fixed" : "renewable";
  auto stored = p_.Files->UploadFile(ctx, {.FileType = std::string(kMMExportType), .Body = &body, .FileInfo = info});
  if (!stored) return Fail(Errorf("failed upload file: {}", stored.error()));
  info = *stored;
  file.File.FileInfoID = stored->ID;
  // The bytes are already stored, so without this undo a failed row would leave a file that no
  // export names. A failure of the undo is only logged; the caller gets the error that caused it.
  if (Error err = p_.Store->CreateFile(ctx, file)) {
    Service::TakeBack(ctx, [&](model::DBContext& back) {
      if (Error undo = p_.Files->DeleteFile(back, stored->Key)) {
        back.Log().WithError(err).Error(
            fmt::format("rollback UploadFile with key {} failed with error {}", stored->Key, undo.Message()));
      }
    });
    return Fail(Errorf("failed create mmexport file: {}", err));
  }
  return file;
}

Result<model::MmExportFile> MMExportFileService::InitMMExportPartialFileUpload(model::DBContext& ctx,
                                                                               model::MmExportFile file,
                                                                               io::Reader& first) {
  // A TargetSize of 0 means no size was announced, and the size checks here, for each part and at
  // commit are then skipped. With 100 announced, a first part of 100 is taken and one of 120
  // refused.
  auto& info = file.File.FileInfo;
  // A whole below 0, or a first part larger than the whole, can never be committed: the sender's
  // mistake, refused before anything is stored or charged (as a further part beyond it is).
  if (info.TargetSize < 0 || (info.TargetSize != 0 && info.UploadedSize > info.TargetSize)) {
    return Fail(BadRequest(Errorf("uploaded file is larger than expected: uploaded {}, expected {}", info.UploadedSize,
                                  info.TargetSize)));
  }
  // Unlike in UploadMMExportFile, no keep period is set here; the commit sets it.
  info.StorageLimitType = file.IsManual ? "fixed" : "renewable";
  auto stored = p_.Files->InitPartialFileUpload(ctx, {.FileType = std::string(kMMExportType), .Body = &first,
                                                      .FileInfo = info});
  if (!stored) return Fail(Errorf("failed upload file: {}", stored.error()));
  info = *stored;
  file.File.FileInfoID = stored->ID;
  if (Error err = p_.Store->CreateFile(ctx, file)) {
    // The unfinished upload goes with its part and its charge, as the cleaner removes one.
    Service::TakeBack(ctx, [&](model::DBContext& back) {
      if (Error undo = p_.Files->DeleteUnfinishedFile(back, stored->Key)) {
        back.Log().WithError(err).Error(fmt::format(
            "rollback InitMMExportPartialFileUpload with key {} failed with error {}", stored->Key, undo.Message()));
      }
    });
    return Fail(err);
  }
  return file;
}

// Finds an unfinished upload by domain and id together, for the part and commit steps. Not finding
// one is answered as the sender's bad request; other store errors pass through unchanged.
Result<model::MmExportFile> MMExportFileService::findPartial(model::DBContext& ctx, int64_t domainID, int64_t id) {
  auto f = p_.Store->FindPartialFileByDomainAndID(ctx, id, domainID);
  if (!f) {
    if (Is(f.error(), store::ErrEntryNotFound())) return Fail(BadRequest(f.error()));
    return Fail(f.error());
  }
  return f;
}

Result<model::MmExportFile> MMExportFileService::MMExportFilePartUpload(model::DBContext& ctx, int64_t domainID,
                                                                        int64_t id, int64_t index, int64_t partSize,
                                                                        io::Reader& body) {
  auto f = findPartial(ctx, domainID, id);
  if (!f) return Fail(f.error());
  const auto& info = f->File.FileInfo;
  if (info.TargetSize != 0) {
    // A part sent again takes the place of the one counted under its index.
    auto counted = p_.Store->CountedFilePartSize(ctx, info.Key, index);
    if (!counted) return Fail(Errorf("failed read the counted part: {}", counted.error()));
    int64_t sum = 0;
    // The new total is what was uploaded, less the part being replaced, plus the new part. With 80
    // uploaded, 30 of it under this index and a target of 100, a new part of 45 gives 95 and
    // passes, while 55 gives 105 and is refused. partSize comes from the sender, so a negative one
    // is refused first and the addition is checked for overflow.
    if (partSize < 0 || __builtin_add_overflow(info.UploadedSize - *counted, partSize, &sum) || sum > info.TargetSize) {
      // The sender's mistake: the upload stays as it was.
      return Fail(BadRequest(Errorf("uploaded file is larger than expected: uploaded {}, expected {}",
                                    info.UploadedSize - *counted + std::max<int64_t>(partSize, 0), info.TargetSize)));
    }
  }
  // An upload with no announced size is passed on as one of the legacy API, without the total
  // check above.
  if (Error err = p_.Files->PartialFileUpload(ctx, {.Key = info.Key,
                                                    .Index = index,
                                                    .PartSize = partSize,
                                                    .Body = &body,
                                                    .IsLegacyAPI = info.TargetSize == 0})) {
    ctx.Log().WithError(err).Debug("cannot upload file part");
    return Fail(err);
  }
  // This is the record as read before the part was stored, so its UploadedSize does not count this
  // part.
  return f;
}

Result<model::MmExportFile> MMExportFileService::CommitMMExportPartialFileUpload(model::DBContext& ctx,
                                                                                 int64_t domainID, int64_t id) {
  // Filled inside the transaction and read after it, only when there was no error; by then it is
  // sure to hold a value.
  std::optional<model::MmExportFile> found;
  Error err = p_.Store->DoInTransactionMode(ctx, [&](model::DBContext& tx) -> Error {
    auto f = findPartial(tx, domainID, id);
    if (!f) return f.error();
    found = *f;
    const auto& info = f->File.FileInfo;
    // The parts must add up exactly: with 100 announced, 90 uploaded is refused.
    if (info.TargetSize != 0 && info.TargetSize != info.UploadedSize) {
      // The sender's mistake: the upload stays open for the parts still to come.
      return BadRequest(
          Errorf("partial uploaded file size {} not equal expected size {}", info.UploadedSize, info.TargetSize));
    }
    // The keep period is counted from the commit, so the time spent sending parts does not shorten
    // it.
    return p_.Files->CommitPartialFileUpload(tx, info.Key, keepUntil(f->IsManual));
  });
  if (err) return Fail(err);
  // Read before the commit, so the returned record does not show the expiry just set.
  return std::move(*found);
}

// ---- reads ----

Error MMExportFileService::addLinks(model::MmExportFile& f) const {
  // Fills the links in place. The call reports no failure, so the returned error is always empty,
  // though the callers do test it.
  p_.Files->LoadShareAndPreviewLinks(f.File.FileInfo);
  return {};
}

// Adds the display fields of a manual export and leaves other exports untouched. It must run on a
// record whose key, size and recording times are already loaded.
void MMExportFileService::addInfoForManualExport(model::MmExportFile& f) const {
  if (!f.IsManual) return;
  f.SizeFormatted = util::FormatFileSize(f.File.FileInfo.UploadedSize);
  f.DurationFormatted = log::FormatDuration(f.RecordingEnd - f.RecordingStart);
  // An expired link is left out, as is one never made, so a listing shows a link only while its
  // expiry lies ahead.
  if (f.LinkExpiryTime && *f.LinkExpiryTime > now()) f.SharedLink = SharedFileLink(f.File.FileInfo.Key);
}

// Not bound to a domain, and without the display fields of manual exports; FindFileByDomainAndID
// gives both. A missing file is an empty result, so callers must test the optional as well as the
// error.
Result<std::optional<model::MmExportFile>> MMExportFileService::FindFileByID(model::DBContext& ctx, int64_t id) {
  auto f = p_.Store->FindFileByID(ctx, id);
  if (!f) {
    if (Is(f.error(), store::ErrEntryNotFound())) return std::optional<model::MmExportFile>();
    return Fail(f.error());
  }
  if (Error err = addLinks(*f)) return Fail(err);
  return std::optional<model::MmExportFile>(std::move(*f));
}

Result<std::optional<model::MmExportFile>> MMExportFileService::FindFileByDomainAndID(model::DBContext& ctx,
                                                                                      int64_t domainID, int64_t id) {
  auto f = p_.Store->FindFileByIDAndDomainID(ctx, id, domainID);
  if (!f) {
    if (Is(f.error(), store::ErrEntryNotFound())) return std::optional<model::MmExportFile>();
    return Fail(f.error());
  }
  Error links = addLinks(*f);
  addInfoForManualExport(*f);
  if (links) return Fail(links);
  return std::optional<model::MmExportFile>(std::move(*f));
}

// Hands on the store's answer as it is: no links are added, and a missing file stays the store's
// not-found error and does not become an empty result.
Result<model::MmExportFile> MMExportFileService::GetFileByFileInfoID(model::DBContext& ctx, int64_t fileInfoID) {
  return p_.Store->FindMMExportFileByFileInfoID(ctx, fileInfoID);
}

Result<model::MmExportFilePage> MMExportFileService::ListFiles(model::DBContext& ctx,
                                                               const model::ListFilesParams& params) {
  ctx.Log().Debug("ListFiles");
  auto page = p_.Store->ListFiles(ctx, params);
  if (!page) {
    // A field name the store does not know comes from the caller's list parameters, so it is
    // reported as a bad request.
    if (Is(page.error(), util::ErrUnknownField())) return Fail(BadRequest(page.error()));
    return Fail(page.error());
  }
  for (auto& f : page->Files) {
    // The entries are completed in place, and one failure gives up the whole page.
    if (Error err = addLinks(*f)) return Fail(err);
    addInfoForManualExport(*f);
  }
  return page;
}

Result<model::MmExportUnreadyFilePage> MMExportFileService::ListUnreadyFiles(model::DBContext& ctx,
                                                                             const model::ListFilesParams& params) {
  ctx.Log().Debug("ListUnreadyFiles");
  // Unfinished uploads are listed as the store returns them, with no download links or display
  // fields.
  return p_.Store->ListUnreadyFiles(ctx, params);
}

Result<std::vector<model::MmExportFile>> MMExportFileService::ListManualExportFilesNeedNotify(model::DBContext& ctx,
                                                                                            int64_t userID,
                                                                                            model::Time from,
                                                                                            model::Time to) {
  auto files = p_.Store->GetManualExportFilesNeedNotify(ctx, userID, from, to);
  if (!files) {
    return Fail(Errorf("failed to get manual export files which need to file expired notification: {}", files.error()));
  }
  return files;
}

// ---- changes ----

Result<model::MmExportFile> MMExportFileService::findForUser(model::DBContext& ctx, int64_t id) {
  // The look-up is by id alone, whatever the domain. Callers must therefore check the user's right
  // in the file's own domain before acting on the result, as the update and the two shared-link
  // methods do.
  auto f = p_.Store->FindMMexportFileByID(ctx, id);
  if (!f) {
    if (Is(f.error(), store::ErrEntryNotFound())) return Fail(ExportNotFound());
    return Fail(Errorf("failed find mmexport file: {}", f.error()));
  }
  return f;
}

// Changes the comment, name and expiry of a manual export. All refusals come before the
// transaction opens: unknown file, wrong kind, missing right, then unfit text, and the first that
// applies decides the answer.
Error MMExportFileService::UpdateMMExportFile(model::DBContext& ctx, const model::User& user, int64_t id,
                                              const std::optional<std::string>& name,
                                              const std::optional<std::string>& comment,
                                              const std::optional<model::Time>& expiry) {
  auto f = findForUser(ctx, id);
  if (!f) return f.error();
  if (!f->IsManual) {
    return apperror::NewNotFoundError("error.file.is.not.support",
                                      "The update is only supported for manually exported files")
        .Err();
  }
  // The check returns an error, so a true condition means refused; a failure of the check itself
  // also ends as forbidden. A file without a domain is checked against domain 0.
  if (p_.Perms->CheckPermInDomain(ctx, f->File.FileInfo.DomainID.value_or(0), user, "useManualExport")) {
    return apperror::NewForbiddenError("error.no.permission.to.update", "User has no permission to update mmexport file")
        .Err();
  }
  if (Error bad = CheckChangedText("filename", name, 256)) return bad;
  if (Error bad = CheckChangedText("comment", comment, 0)) return bad;
  Error err = p_.Store->DoInTransactionMode(ctx, [&](model::DBContext& tx) -> Error {
    if (comment) {
      // An absent comment is left alone, while a blank one becomes none and clears the stored
      // text. The comparison spares a write when nothing changes.
      auto wanted = CommentOf(*comment);
      if (wanted != f->Comment) {
        if (Error e = p_.Store->SetMMExportComment(tx, f->ID, wanted)) {
          return Errorf("failed update mmexport file comment: {}", e);
        }
      }
    }
    // Shares the transaction with the comment: an error returned here ends the whole change, so a
    // new comment is not kept without the rest.
    if (Error e = p_.Files->UpdateFilenameAndExpiryTime(tx, f->File.FileInfoID, name, expiry)) {
      // Deleted since it was read above.
      if (Is(e, store::ErrEntryNotFound())) return ExportNotFound();
      return Errorf("failed update mmexport file name and expiry date: {}", e);
    }
    return {};
  });
  if (err) return Errorf("failed commit transaction for updating mmexport file: {}", err);
  return {};
}

std::pair<std::optional<model::MmExportFile>, Error> MMExportFileService::DeleteMMExportFile(model::DBContext& ctx,
                                                                                             int64_t domainID,
                                                                                             int64_t id) {
  // The look-up ties the id to the domain, so a file of another domain is answered as not found.
  auto f = FindFileByDomainAndID(ctx, domainID, id);
  if (!f) return {std::nullopt, f.error()};
  if (!*f) return {std::nullopt, apperror::ErrNotFound()};
  // Two deletions of the file at once: the later waits for the earlier and then finds it gone, as
  // it would a moment later.
  auto live = p_.Store->LockLiveFileInfo(ctx, (*f)->File.FileInfo.Key);
  if (!live) return {std::nullopt, live.error()};
  // The first look-up takes no lock, so the file may have gone since; this second test catches
  // that before DeleteFile is called.
  if (!*live) return {std::nullopt, apperror::ErrNotFound()};
  Error err = p_.Files->DeleteFile(ctx, (*f)->File.FileInfo.Key);
  // The record goes back together with the error, so the caller can still name the file when its
  // deletion failed.
  return {std::move(*f), err};
}

Error MMExportFileService::BulkDeleteMMExportFiles(model::DBContext& ctx, const model::User& user,
                                                   const std::vector<int64_t>& ids) {
  std::vector<std::string> names;
  // The ids are a set: one named twice is deleted once (its second look-up would find it gone).
  std::vector<int64_t> unique;
  // Keeps the order of first appearance: 5, 3, 5 becomes 5, 3.
  std::unordered_set<int64_t> seen;
  for (int64_t id : ids) {
    if (seen.insert(id).second) unique.push_back(id);
  }
  // Wrapped in a lambda so that an early return ends only the deletions, and the audit step below
  // still runs.
  Error err = [&]() -> Error {
    for (int64_t id : unique) {
      auto f = p_.Store->FindMMexportFileByID(ctx, id);
      if (!f) return f.error();
      // Noted before the right is checked, so the audit also names the file at which the work
      // stopped: with A deleted, B refused and C still to come, it lists A and B.
      names.push_back(f->File.FileInfo.OriginalName);
      // Checked file by file, since the ids may lie in different domains and the right needed
      // depends on whether the export is manual.
      if (Error refused = p_.Perms->CheckPermInDomain(ctx, f->File.FileInfo.DomainID.value_or(0), user,
                                                      DeletionRight(f->IsManual))) {
        return refused;
      }
      // The stored bytes go once the caller's transaction commits: a later refusal rolls the
      // records back and leaves every file whole.
      if (Error e = p_.Files->DeleteFileAfterCommit(ctx, f->File.FileInfo.Key)) {
        ctx.Log().Error(fmt::format("delete mmexportFIle with key {} failed with error {}", f->File.FileInfo.Key,
                                    e.Message()));
        return e;
      }
    }
    return {};
  }();
  // The audit service and a message in the context are both optional; without either one, the
  // names are dropped and the result is the same.
  if (p_.Audit) {
    if (auto msg = p_.Audit->AuditMessageFromContext(ctx.GetContext())) {
      loose::List list;
      for (auto& n : names) list.emplace_back(n);
      msg->WithAdditionalParam("deletedFiles", loose::Value(std::move(list)));
    }
  }
  return err;
}

// ---- shared links ----

Result<std::string> MMExportFileService::CreateSharedFileLink(model::DBContext& ctx,
                                                              const CreateSharedLinkParams& params) {
  auto f = findForUser(ctx, params.FileID);
  if (!f) return Fail(f.error());
  // The right is tested before the kind of export, so a user without it gets the same answer for
  // manual and other exports.
  if (p_.Perms->CheckPermInDomain(ctx, f->File.FileInfo.DomainID.value_or(0), params.User, "useManualExport")) {
    return Fail(apperror::NewForbiddenError("error.no.permission.to.create.link",
                                            "User has no permission to create shared link for mm export file")
                    .Err());
  }
  if (!f->IsManual) {
    return Fail(apperror::NewNotFoundError("error.file.is.not.found",
                                           "Shared link creation is supported for manually exported files only")
                    .Err());
  }
  // Without a password the one set before stays.
  std::optional<std::string> hash;
  // Hashed before anything is written: a password that cannot be hashed is a bad request and
  // leaves an existing link as it was.
  if (params.Password) {
    auto made = slowhash::HashPassword(*params.Password);
    if (!made) return Fail(BadRequest(made.error()));
    hash = std::move(*made);
  }
  if (Error err = p_.Store->ShareMMExportFile(ctx, f->ID, params.ExpiresAt, hash)) {
    return Fail(Errorf("failed update mmexport file: {}", err));
  }
  // The address depends on the key alone, so sharing a file again gives the same link, now with
  // the new expiry.
  return SharedFileLink(f->File.FileInfo.Key);
}

Error MMExportFileService::DeleteSharedFileLink(model::DBContext& ctx, const model::User& user, int64_t id) {
  auto f = findForUser(ctx, id);
  if (!f) return f.error();
  if (p_.Perms->CheckPermInDomain(ctx, f->File.FileInfo.DomainID.value_or(0), user, "useManualExport")) {
    return apperror::NewForbiddenError("error.no.permission.to.delete.link",
                                       "User has no permission to delete shared link for mm export file")
        .Err();
  }
  // The kind of export is not tested here, unlike when a link is created.
  if (Error err = p_.Store->UnshareMMExportFile(ctx, f->ID)) return Errorf("failed update mmexport file: {}", err);
  return {};
}

// The one gate for checking and downloading a shared file. The password comes last, after the
// tests for kind, link, expiry, finished upload and domain, so wrong passwords are counted only
// against a link that could otherwise be served. Keep new conditions ahead of the password step
// for the same reason.
Result<model::MmExportFile> MMExportFileService::checkShared(model::DBContext& ctx, const std::string& key,
                                                             const std::optional<std::string>& password) {
  auto f = p_.Store->FindMMExportFileByKey(ctx, key);
  if (!f) {
    if (Is(f.error(), store::ErrEntryNotFound())) return Fail(ExportNotFound());
    return Fail(Errorf("failed find mmexport file: {}", f.error()));
  }
  if (!f->IsManual) {
    return Fail(apperror::NewNotFoundError("error.file.is.not.found",
                                           "Downloading from shared link is supported for manually exported files only")
                    .Err());
  }
  // An absent expiry is how the record says that the file is not shared.
  if (!f->LinkExpiryTime) return Fail(apperror::NewNotFoundError("error.link.is.not.valid", "Wrong link").Err());
  // The moment of expiry itself still counts as valid; the link is refused only after it.
  if (*f->LinkExpiryTime < now()) {
    return Fail(apperror::NewForbiddenError("error.link.has.expired", "This link expiry time was reached").Err());
  }
  // An export still being uploaded in parts has no bytes to give yet: as one that is not there,
  // to the check as to the download.
  if (!f->File.FileInfo.Ready) {
    return Fail(apperror::NewNotFoundError("error.file.is.not.found", "Export file is not uploaded yet").Err());
  }
  // The link is its domain's: a removed domain's exports are served by none of their links, as
  // if they were gone.
  if (auto owner = p_.Store->FindDomainByFileInfoID(ctx, f->File.FileInfoID); !owner) {
    if (Is(owner.error(), store::ErrEntryNotFound())) return Fail(ExportNotFound());
    return Fail(Errorf("failed find mmexport file's domain: {}", owner.error()));
  }
  // Without a password on the link the check ends here: one sent anyway is ignored, and nothing is
  // counted.
  if (!f->AccessPassword) return f;
  const Context& c = ctx.GetContext();
  // Counted by export and not by caller: wrong passwords from different callers add up for one
  // link, and other links are not affected.
  const std::string counted = "link:" + std::to_string(f->ID);
  auto tooMany = [] {
    return apperror::NewLoadError("error.too.many.wrong.passwords", "Too many wrong passwords, try again later").Err();
  };
  // A wrong password is counted after the check: where it could not be, no password is checked;
  // and guesses at once wait for those under way where these might fill the limit.
  auto [check, checkErr, attempt] = p_.WrongPasswords->CheckBeforeAttempt(c, counted);
  // attempt is not read below, but as a named variable it lives until the function returns, so
  // whatever it holds is kept until a wrong password has been counted.
  if (checkErr) return Fail(checkErr);
  if (check.blocked) return Fail(tooMany());
  bool ok = false;
  // When no password was sent, ok stays false, so the request is counted and answered like a wrong
  // password. An error of the check itself returns at once and is not counted.
  if (password) {
    auto checked = p_.Store->CheckExportAccessPassword(ctx, *f, *password);
    if (!checked) return Fail(checked.error());
    ok = *checked;
  }
  if (!ok) {
    // If the failure cannot be counted, that error is returned in place of the wrong-password
    // answer.
    if (Error err = p_.WrongPasswords->CountFailedAttempt(c, counted)) return Fail(err);
    return Fail(apperror::NewUnauthenticatedError("error.wrong.password", "Wrong password").Err());
  }
  return f;
}

Error MMExportFileService::CheckSharedFile(model::DBContext& ctx, const std::string& key,
                                           const std::optional<std::string>& password) {
  // The same gate as for a download, so a wrong password given here uses up the same allowance.
  auto f = checkShared(ctx, key, password);
  return f ? Error() : f.error();
}

Result<std::pair<model::MmExportFile, std::string>> MMExportFileService::DownloadSharedFile(
    model::DBContext& ctx, const std::string& key, const std::optional<std::string>& password) {
  auto f = checkShared(ctx, key, password);
  if (!f) return Fail(f.error());
  // Returns the whole content in memory; DownloadSharedFileTo writes it to a writer instead.
  auto bytes = p_.Files->DownloadFile(key);
  if (!bytes) return Fail(downloadFailed(bytes.error()));
  return std::make_pair(std::move(*f), std::move(*bytes));
}

Result<model::MmExportFile> MMExportFileService::DownloadSharedFileTo(model::DBContext& ctx, const std::string& key,
                                                                      const std::optional<std::string>& password,
                                                                      const std::function<io::Writer&(const model::MmExportFile&)>& open) {
  auto f = checkShared(ctx, key, password);
  if (!f) return Fail(f.error());
  // open is called only once the check has passed, so the caller can prepare its answer from the
  // record before the first byte, and is not asked for a writer on a refusal. The writer it
  // returns must outlive this call. An error after this point may come when some bytes are already
  // written.
  auto n = p_.Files->DownloadFileTo(key, open(*f));
  if (!n) return Fail(downloadFailed(n.error()));
  return f;
}

}  // namespace zc::service::uploader
