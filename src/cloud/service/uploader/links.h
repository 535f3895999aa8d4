// Signed links of stored files and the link lines of a domain's exported media files, as both
// service layers hand them out: a link carries the sign of the file's key (the back end's
// access-token secret, which the upload service must hold as its request-sign secret) and points
// at the scheme and host of BASE_PATH; an exported file's line points at the domain's exports
// page of the web client.
#pragma once

#include <memory>
#include <string>

#include "cloud/appservices/domains/bl.h"

namespace zc::store {
class Store;
}

namespace zc::service::uploader {

// "<scheme>://<host>" of an address, without its path, query and fragment; empty for an address
// without a scheme (a bare host name reads as a path).
std::string OriginOf(const std::string& base);

class Links final : public appservices::domains::bl::UploaderLinks {
 public:
  // basePath: BASE_PATH; secret: the access-token secret.
  Links(std::shared_ptr<store::Store> store, std::string basePath, std::string secret);

  Result<std::optional<model::Attachment>> GetMMExportFileAttachment(model::DBContext& ctx, int64_t domainID,
                                                                     int64_t fileID) override;
  // <scheme>://<host>/api/v1/uploader/file/<key>[/thumbnail]?uploaderSign=<sign>
  appservices::domains::bl::FileLinks CreateLinks(const std::string& fileKey) override;

 private:
  std::shared_ptr<store::Store> store_;
  std::string basePath_;
  std::string origin_;  // scheme and host of the base path
  std::string secret_;
};

}  // namespace zc::service::uploader
