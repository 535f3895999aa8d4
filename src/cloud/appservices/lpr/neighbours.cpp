// The adapters that serve the plate-list application service's ports with the back end's
// services: the queue with its subjects, the older layer's synchronisation service (the versions
// VMS servers reported) and its upload facade (the reference images' file records). The plate
// lists reach those older classes here and through the ports only.
#include "cloud/appservices/lpr/neighbours.h"

#include "cloud/model/appcontext/announce.h"
#include "cloud/model/appcontext/dbcontext.h"
#include "cloud/model/domain.h"
#include "cloud/model/queue_subjects.h"
#include "cloud/service/synchronization/service.h"
#include "cloud/service/uploader/service.h"
#include "common/io/io.h"
#include "common/json/record.h"
#include "common/queue/queue.h"

namespace zc::appservices::lpr {

namespace {

// Three adapters turn calls on the service's own interfaces into calls on the queue publisher, the
// synchronisation service and the upload service. Each holds its target in a shared pointer, so
// the target lives at least as long as the adapter, and adds no state of its own. Errors come back
// to the caller unchanged. The methods use the pointer without a check, so the factories at the
// end must be given non-null ones.
class Queue final : public bl::QueueService {
 public:
  explicit Queue(std::shared_ptr<queue::Publisher> p) : p_(std::move(p)) {}
  Error PublishDomainNeedLPRSynchronization(model::DBContext& ctx, const std::vector<int64_t>& ids) override {
    // An empty id list is not filtered out here: it is announced as an event that names no
    // domains.
    return model::Announce(*p_, ctx, service::queue::kNeedLPRSyncSubject, json::Marshal(model::DomainsEvent{ids}));
  }

 private:
  std::shared_ptr<queue::Publisher> p_;
};

class Sync final : public bl::SynchronizationService {
 public:
  explicit Sync(std::shared_ptr<service::synchronization::Service> s) : s_(std::move(s)) {}
  Result<model::DomainLPRSyncStatus> GetLPRSyncStatus(model::DBContext& ctx, const model::Domain& domain,
                                                      const std::string& serverName) override {
    return s_->GetLPRSyncStatus(ctx, domain, serverName);
  }
  Error ResetLPRSyncStatus(model::DBContext& ctx, int64_t domainID) override {
    return s_->ResetLPRSyncStatus(ctx, domainID);
  }

 private:
  std::shared_ptr<service::synchronization::Service> s_;
};

class Uploader final : public bl::UploaderService {
 public:
  explicit Uploader(std::shared_ptr<service::uploader::Service> f) : f_(std::move(f)) {}
  Result<model::FileInfo> GetFileInfoByID(model::DBContext& ctx, int64_t id) override {
    return f_->GetFileInfoByID(ctx, id);
  }
  // Deleting a number's image calls this before clearing the number's file id, so a failure here
  // leaves the number still pointing at its file.
  Error ExpireFileNow(model::DBContext& ctx, int64_t id) override { return f_->ExpireFileNow(ctx, id); }
  Result<model::FileInfo> UploadImage(model::DBContext& ctx, model::FileInfo record, std::string_view bytes) override {
    // The reader lives on this stack frame and only views the caller's bytes, so the upload must
    // be done with it on return.
    io::ViewReader body(bytes);
    // Copied first because the record that owns the string is moved into the same request. A PNG
    // record thus passes "image/png" as Convert too.
    const std::string type = record.MimeType;
    return f_->UploadFile(ctx, {.FileType = "plate", .Body = &body, .Convert = type, .ScaleTo = 512,
                                .FileInfo = std::move(record)});
  }
  // Takes the storage key, not the id; an upload whose id could not be set on its number is undone
  // this way.
  Error DeleteFile(model::DBContext& ctx, const std::string& key) override { return f_->DeleteFile(ctx, key); }
  bl::FileLinks CreateLinks(const std::string& key) override {
    auto l = f_->CreateLinks(key);
    return {.DownloadLink = l.DownloadLink, .ThumbnailLink = l.ThumbnailLink};
  }

 private:
  std::shared_ptr<service::uploader::Service> f_;
};

}  // namespace

std::shared_ptr<bl::QueueService> NewQueue(std::shared_ptr<queue::Publisher> publisher) {
  return std::make_shared<Queue>(std::move(publisher));
}
std::shared_ptr<bl::SynchronizationService> NewSync(std::shared_ptr<service::synchronization::Service> s) {
  return std::make_shared<Sync>(std::move(s));
}
std::shared_ptr<bl::UploaderService> NewUploader(std::shared_ptr<service::uploader::Service> files) {
  return std::make_shared<Uploader>(std::move(files));
}

}  // namespace zc::appservices::lpr
