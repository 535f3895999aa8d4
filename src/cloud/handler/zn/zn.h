// The API that VMS installations call (api/zn/openapi.yaml): a VMS connects as a new domain with
// a user's add code, fetches a domain token with a signed request, removes itself, reports events
// (alerts are pushed to the domain's users), sends e-mail through the cloud with a form
// signature, and uploads its exported media files (whole, or in parts with a commit), deletes them
// and is redirected to the download of one.
//
// Uploads take their bodies as streams, straight to the upload service: a body of any size costs
// bounded memory when the domain presents its token. A signed request is checked over its whole
// body, which is then held in memory: such a body may be at most kMaxSignedUploadBytes.
//
// Every step of a request shares one ZCContext (cloud/handler/shared/convert.h). The domain is
// authenticated by its token or a signed request (cloud/model/domainauth), then counted in the
// route's per-domain rate-limit bucket.
#pragma once

#include <cstdint>
#include <memory>

#include "cloud/config/config.h"
#include "common/error.h"
#include "common/http/router.h"
#include "common/log.h"
#include "common/redis/client.h"

namespace zc::model {
class Services;
}
namespace zc::service::domain {
class Service;
}
namespace zc::service::notification {
class Service;
}
namespace zc::services::auth {
class Service;
}
namespace zc::store {
class Store;
}
namespace zc::metrics {
class BackendRegistry;
}
namespace zc::service::uploader {
class Service;
class MMExportFileService;
}

namespace zc::zn {

struct Deps {
  cloud::config::Config Cfg;
  log::Logger Logger;                                  // the back end's "backendLogs"
  std::shared_ptr<model::Services> Frame;              // domain tokens, live domains, transactions
  std::shared_ptr<service::domain::Service> Domains;   // connection by code, removal, e-mail
  std::shared_ptr<services::auth::Service> Tokens;     // domain tokens
  std::shared_ptr<service::notification::Service> Notifications;  // events; may be null: 501
  std::shared_ptr<store::Store> Store;                 // transactions
  std::shared_ptr<metrics::BackendRegistry> Metrics;   // may be null
  redis::ClientPtr Redis;                              // may be null: the limits of this process
  // The exported media files and the upload facade (download links); may be null: the file
  // routes answer 501.
  std::shared_ptr<service::uploader::MMExportFileService> Exports;
  std::shared_ptr<service::uploader::Service> Files;
};

// The most bytes of an upload a signed request (no domain token) may send.
inline constexpr int64_t kMaxSignedUploadBytes = 16 << 20;

class Handler;

// Mounts the routes on the router's root group; the handler must outlive the router. Fails for a
// missing dependency or rate-limit settings that are not above zero.
Result<std::shared_ptr<Handler>> AddRoutes(const http::RouteGroup& root, Deps deps);

}  // namespace zc::zn
