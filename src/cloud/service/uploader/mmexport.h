// The media files that VMS servers export (recordings, snapshots, documents), automatic or manual
// (made by a user, kept against the domain's fixed allowance), each an mm_export_file row over
// its stored file's record. Uploads come whole or in parts; users list, rename, comment, keep and
// delete them, and share a manual export with people without an account through a link that
// expires and may need a password.
//
// Shared-link passwords are kept as salted slow hashes; an older unsalted digest still opens its
// link once and is replaced. Wrong passwords are counted per link: past ten within ten minutes the
// link is refused (429) for ten minutes, the right password included.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cloud/model/appcontext/dbcontext.h"
#include "cloud/model/file.h"
#include "cloud/model/user.h"
#include "common/error.h"
#include "common/io/io.h"

namespace zc::store {
class Store;
}
namespace zc::util {
class RateBlockerOnFloatingTime;
}
namespace zc::model {
class AuditService;
}

namespace zc::service::uploader {

class Service;

// The domain permission check ("useManualExport", "deleteMediaFiles").
class DomainPermissions {
 public:
  virtual ~DomainPermissions() = default;
  virtual Error CheckPermInDomain(model::DBContext& ctx, int64_t domainID, const model::User& user,
                                  std::string_view perm) = 0;
};

struct CreateSharedLinkParams {
  model::User User;
  int64_t FileID = 0;
  std::optional<std::string> Password;
  model::Time ExpiresAt{};
};

// The right that deleting an exported file asks in its domain: "useManualExport" for a manual
// export, "deleteMediaFiles" for any other.
inline std::string_view DeletionRight(bool manual) { return manual ? "useManualExport" : "deleteMediaFiles"; }

class MMExportFileService {
 public:
  struct Params {
    std::shared_ptr<Service> Files;
    std::shared_ptr<store::Store> Store;
    std::shared_ptr<DomainPermissions> Perms;
    std::shared_ptr<model::AuditService> Audit;  // may be null
    // Wrong shared-link passwords per link; null: the ten-in-ten-minutes blocker in memory.
    std::shared_ptr<util::RateBlockerOnFloatingTime> WrongPasswords;
    std::string BasePath;  // BASE_PATH: scheme and host of shared links
    int64_t KeepMMExportFilePeriodDays = 31;
    int64_t KeepManualExportFilePeriodDays = 14;
    std::function<model::Time()> Clock;  // the process clock when empty
  };
  static Result<std::shared_ptr<MMExportFileService>> New(Params p);

  // A whole file: stored ready with its keep period, then its export record; the stored file is
  // removed again when the record cannot be written.
  Result<model::MmExportFile> UploadMMExportFile(model::DBContext& ctx, model::MmExportFile file, io::Reader& body);
  // The first part (file.File.FileInfo.UploadedSize bytes; TargetSize the announced total or 0).
  Result<model::MmExportFile> InitMMExportPartialFileUpload(model::DBContext& ctx, model::MmExportFile file,
                                                            io::Reader& first);
  // A further part of an unfinished export of the domain; the record as it was before the part.
  Result<model::MmExportFile> MMExportFilePartUpload(model::DBContext& ctx, int64_t domainID, int64_t id, int64_t index,
                                                     int64_t partSize, io::Reader& body);
  Result<model::MmExportFile> CommitMMExportPartialFileUpload(model::DBContext& ctx, int64_t domainID, int64_t id);

  // None (and no error) when there is no such ready file.
  Result<std::optional<model::MmExportFile>> FindFileByID(model::DBContext& ctx, int64_t id);
  Result<std::optional<model::MmExportFile>> FindFileByDomainAndID(model::DBContext& ctx, int64_t domainID, int64_t id);
  Result<model::MmExportFile> GetFileByFileInfoID(model::DBContext& ctx, int64_t fileInfoID);
  Result<model::MmExportFilePage> ListFiles(model::DBContext& ctx, const model::ListFilesParams& params);
  Result<model::MmExportUnreadyFilePage> ListUnreadyFiles(model::DBContext& ctx, const model::ListFilesParams& params);
  Result<std::vector<model::MmExportFile>> ListManualExportFilesNeedNotify(model::DBContext& ctx, int64_t userID,
                                                                           model::Time from, model::Time to);

  // Manual exports only; absent arguments change nothing, a blank comment clears it. A name or
  // comment no column can hold (a NUL byte, not UTF-8, a name over 256 characters) is refused as
  // "error.bad.request" with "<filename|comment> holds a NUL byte", "... is not valid UTF-8" or
  // "filename is longer than 256 characters". Only what it changes is written: a link, password
  // or deletion made meanwhile stays; a file deleted since it was read is "error.file.is.not.found".
  Error UpdateMMExportFile(model::DBContext& ctx, const model::User& user, int64_t id,
                           const std::optional<std::string>& name, const std::optional<std::string>& comment,
                           const std::optional<model::Time>& expiry);
  // The record found, and the error of its deletion.
  std::pair<std::optional<model::MmExportFile>, Error> DeleteMMExportFile(model::DBContext& ctx, int64_t domainID,
                                                                          int64_t id);
  // In the given order; the first failure stops. In the caller's transaction the stored bytes go
  // only after its commit, so a rolled-back run deletes nothing; without one, what was deleted
  // before the failure stays deleted. The audit record of the request gets "deletedFiles".
  Error BulkDeleteMMExportFiles(model::DBContext& ctx, const model::User& user, const std::vector<int64_t>& ids);

  // ---- shared links ----
  // Each writes the link's expiry and password alone, so a comment changed meanwhile stays.
  Result<std::string> CreateSharedFileLink(model::DBContext& ctx, const CreateSharedLinkParams& params);
  Error DeleteSharedFileLink(model::DBContext& ctx, const model::User& user, int64_t id);
  Error CheckSharedFile(model::DBContext& ctx, const std::string& key, const std::optional<std::string>& password);
  // The record and the whole file.
  Result<std::pair<model::MmExportFile, std::string>> DownloadSharedFile(model::DBContext& ctx, const std::string& key,
                                                                          const std::optional<std::string>& password);
  // The record once the link is checked; open gives the writer the file's bytes go to as they
  // arrive (it sees the record first, to answer with its type and size). The error of the link
  // check comes before open is called; one of the transfer after it.
  Result<model::MmExportFile> DownloadSharedFileTo(
      model::DBContext& ctx, const std::string& key, const std::optional<std::string>& password,
      const std::function<io::Writer&(const model::MmExportFile&)>& open);
  // "<scheme>://<host>/shared/file?key=<key>".
  std::string SharedFileLink(const std::string& key) const;

 private:
  explicit MMExportFileService(Params p);
  model::Time now() const;
  model::Time keepUntil(bool manual) const;
  Result<model::MmExportFile> findPartial(model::DBContext& ctx, int64_t domainID, int64_t id);
  Result<model::MmExportFile> findForUser(model::DBContext& ctx, int64_t id);
  Error addLinks(model::MmExportFile& f) const;
  void addInfoForManualExport(model::MmExportFile& f) const;
  Result<model::MmExportFile> checkShared(model::DBContext& ctx, const std::string& key,
                                          const std::optional<std::string>& password);

  Params p_;
  std::string origin_;
};

}  // namespace zc::service::uploader
