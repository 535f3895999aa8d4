// The older HTTP APIs of the back end (the version-1 client API, the VMS API and the
// service-to-service API)
// over the older layer's identity services, which are built here over the same identity core,
// store and neighbours as the newer layer's.
#pragma once

#include <memory>

#include "cloud/config/config.h"
#include "cloud/handler/reroz/api.h"
#include "cloud/main/layer.h"
#include "common/error.h"
#include "common/logmap.h"

namespace zc::service {
class ServicesContext;
}
namespace zc::services::email {
class Service;
}
namespace zc::model {
class Services;
}

namespace zc::cloud::main {

// What the older APIs keep alive: their handlers and the older layer's services.
struct OlderAPIs {
  std::shared_ptr<void> keep;
  Error err;  // the first failure of a builder, reported after GetAPI
};

// Fills builders.client_routes, builders.zn_routes and builders.s2s_routes. The builders run
// inside GetAPI; their failure is kept in out->err. out must outlive the GetAPI call. frame is the
// older layer's part the request frame uses (domain tokens, live domains, transactions).
void AddOlderAPIBuilders(reroz::Builders& builders, const config::Config& cfg, const log::LogMap& logs,
                         const IdentityServices& identity, const UserApp& app, service::ServicesContext& services,
                         std::shared_ptr<store::Store> db, std::shared_ptr<services::email::Service> mails,
                         std::shared_ptr<model::Services> frame, OlderAPIs* out);

}  // namespace zc::cloud::main
