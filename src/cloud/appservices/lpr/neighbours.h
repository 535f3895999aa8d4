// The back end's services behind the plate-list application service's narrow neighbours: the
// queue, the older synchronisation service's stored versions and the upload service's file
// records.
#pragma once

#include <memory>

#include "cloud/appservices/lpr/bl.h"

namespace zc::queue {
class Publisher;
}
namespace zc::service::synchronization {
class Service;
}
namespace zc::service::uploader {
class Service;
}

namespace zc::appservices::lpr {

std::shared_ptr<bl::QueueService> NewQueue(std::shared_ptr<queue::Publisher> publisher);
std::shared_ptr<bl::SynchronizationService> NewSync(std::shared_ptr<service::synchronization::Service> s);
std::shared_ptr<bl::UploaderService> NewUploader(std::shared_ptr<service::uploader::Service> files);

}  // namespace zc::appservices::lpr
