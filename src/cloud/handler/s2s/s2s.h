// The service-to-service API under /zc/v1 (api/zcv1/openapi.yaml) that the system's other
// services call: the heartbeat, the metrics, a user's share token and a user's permissions in
// his domains (zarnexdata's token check), the tunnel server's routes (a new agent connection, a
// user's rights in a domain, a domain's VMS access, the tunnel servers of domains), the
// Prometheus federation targets with the proxy that scrapes a VMS node through one of its tunnel
// connections, a domain's security synchronisation (its audit records, its change set, a sync
// request), hosted containers and sites (lists, counts, recalculation, maintenance), users for
// zarnexdata and the provisioning peer, the media server's check of a publisher's streaming key,
// and the one-off migration of stored VMS passwords. The routes
// whose services are not part of the back end are mounted and answer 501 "error.not.implemented".
//
// Every route but the heartbeat, the metrics, the streaming key check and the site
// authentication admits only the system's own services: the header X-Service-Token equal to
// ZARNEXCLOUD_INTERNAL_API_TOKEN, or a direct connection from ZARNEXCLOUD_INTERNAL_API_ALLOWED_CIDRS
// (loopback by default) without forwarding headers (common/http/admission.h); any other request
// answers 401 "error.not.authenticated".
#pragma once

#include <memory>

#include "cloud/config/config.h"
#include "common/error.h"
#include "common/http/router.h"
#include "common/log.h"

namespace zc::service::auth {
class Service;
}
namespace zc::services::auth {
class Service;
}
namespace zc::services::user {
class Service;
}
namespace zc::service::user {
class Service;
}
namespace zc::appservices::user {
class AppService;
}
namespace zc::service::domain {
class Service;
}
namespace zc::store {
class Store;
}
namespace zc::appservices::domains {
class AppService;
}
namespace zc::metrics {
class BackendRegistry;
}
namespace zc::service::s2s {
class S2SService;
}
namespace zc::zrp::registry {
class ConnServiceHTTPClient;
}
namespace zc::service::tunnel {
class Service;
}

namespace zc::service::uploader {
class Service;
}
namespace zc::service::synchronization {
class Service;
}
namespace zc::service::site {
class Service;
}
namespace zc::service::streaming {
class Service;
}
namespace zc::service::device {
class Service;
}

namespace zc::appservices::lpr {
class AppService;
}
namespace zc::shared {
class FaceListHandlerShared;
}

namespace zc::s2s {

struct Deps {
  cloud::config::Config Cfg;
  log::Logger Logger;  // the back end's "backendLogs"
  std::shared_ptr<service::auth::Service> Auth;                // the users behind access and share tokens
  std::shared_ptr<services::auth::Service> Tokens;             // share tokens
  std::shared_ptr<appservices::domains::AppService> Domains;  // a user's domain permissions
  std::shared_ptr<metrics::BackendRegistry> Metrics;           // may be null: /metrics answers 501
  // The federation targets and the password migration; may be null: both answer 501.
  std::shared_ptr<service::s2s::S2SService> S2S;
  // The older layer's domain service and the store: the tunnel server's check of a new agent
  // connection; may be null: that route answers 501.
  std::shared_ptr<service::domain::Service> OlderDomains;
  std::shared_ptr<store::Store> Store;
  // The tunnel servers' connection registry: which tunnel server holds a domain's connections;
  // may be null: that route answers 501.
  std::shared_ptr<zc::zrp::registry::ConnServiceHTTPClient> ZrpConns;
  // The tunnel-connection service: the federation proxy's connection of a VMS node; may be null:
  // that route answers 501.
  std::shared_ptr<service::tunnel::Service> Tunnel;
  // Users by id (zarnexdata's domain lists and its user list), the older layer's user deletion and the user of an
  // outside identity (a hosted customer's provisioning); each may be null: its routes answer 501.
  std::shared_ptr<services::user::Service> Users;
  std::shared_ptr<service::user::Service> OlderUsers;
  std::shared_ptr<appservices::user::AppService> App;
  // The upload facade: the report files zarnexdata's scheduler stores; may be null: that route
  // answers 501.
  std::shared_ptr<service::uploader::Service> Files;
  // The security synchronisation: a domain's audit records, its change set and a sync request
  // (with the older domain service and the store); may be null: those routes answer 501.
  std::shared_ptr<service::synchronization::Service> Sync;
  // The site service: the hosted containers and sites of domains, their counts per user, the
  // recalculation of a container and the containers' maintenance; may be null: those routes
  // answer 501.
  std::shared_ptr<service::site::Service> Sites;
  // The streaming keys: the media server's check of a publisher; may be null: that route answers
  // 501.
  std::shared_ptr<service::streaming::Service> Streaming;
  // The plate lists a user sees, the comments of plate numbers and the one-off binding of lists
  // to their owners' domains (with the store); may be null: those routes answer 501.
  std::shared_ptr<appservices::lpr::AppService> Plates;
  // The tunnel devices: the connect info their tunnel links point to; may be null: those routes
  // answer 501.
  std::shared_ptr<service::device::Service> Devices;
  // Face lists: the lists a user sees, faces' previews, the migration to bindings; may be null:
  // those routes answer 501.
  std::shared_ptr<shared::FaceListHandlerShared> Faces;
};

class Handler;

// Mounts the routes on the /zc/v1 group; the handler must outlive the router. Fails for a
// missing dependency or an allowed network that does not parse.
Result<std::shared_ptr<Handler>> AddRoutes(const http::RouteGroup& zc_v1, Deps deps);

}  // namespace zc::s2s
