// What the plate-list application service needs of its neighbours that it does not take as they
// are: the queue message that tells domains to fetch their plate lists again, the stored versions
// of the VMS servers, and the file records of reference images. The wiring puts the back end's
// services behind them (neighbours.h); tests may put their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cloud/model/file.h"
#include "common/error.h"

namespace zc::model {
class DBContext;
struct Domain;
}  // namespace zc::model

namespace zc::appservices::lpr::bl {

class QueueService {
 public:
  virtual ~QueueService() = default;
  // "reroz.domain.needlprsync" {"domainIds": [...]}, at once (also for an empty list).
  virtual Error PublishDomainNeedLPRSynchronization(model::DBContext& ctx, const std::vector<int64_t>& ids) = 0;
};

// The versions the VMS servers of a domain last reported.
class SynchronizationService {
 public:
  virtual ~SynchronizationService() = default;
  // The zero version when nothing is stored for the pair.
  virtual Result<model::DomainLPRSyncStatus> GetLPRSyncStatus(model::DBContext& ctx, const model::Domain& domain,
                                                              const std::string& serverName) = 0;
  virtual Error ResetLPRSyncStatus(model::DBContext& ctx, int64_t domainID) = 0;
};

struct FileLinks {
  std::string DownloadLink;
  std::string ThumbnailLink;
};

// The file records of reference images.
class UploaderService {
 public:
  virtual ~UploaderService() = default;
  virtual Result<model::FileInfo> GetFileInfoByID(model::DBContext& ctx, int64_t id) = 0;
  // The record's expiry time set to now (its name kept), so that the expiry of stored files
  // removes it, and its stored bytes removed once the caller's transaction commits: its links
  // answer 404 from then on.
  virtual Error ExpireFileNow(model::DBContext& ctx, int64_t id) = 0;
  virtual FileLinks CreateLinks(const std::string& fileKey) = 0;
  // Stores an image ("plate" files, converted to its own type and scaled to 512) with the record
  // given; the record with its id and key.
  virtual Result<model::FileInfo> UploadImage(model::DBContext& ctx, model::FileInfo record, std::string_view bytes) = 0;
  // Removes a stored file and its record by key.
  virtual Error DeleteFile(model::DBContext& ctx, const std::string& key) = 0;
};

}  // namespace zc::appservices::lpr::bl
