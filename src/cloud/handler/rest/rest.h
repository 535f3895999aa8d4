// The version-1 client API under /api/v1 (api/v1/openapi.yaml): the e-mail login, the renewal of
// a token pair, the introspection of tokens for other services, the build information, the echo
// of a request, the caller's domains and sessions, a domain's creator, Mailjet's event webhook,
// and a domain's exported media files: listed (ready ones paged, sorted and filtered; unfinished
// manual exports), described, deleted, and downloaded without a login through a live shared link
// (streamed from the upload service), and the face lists with their faces and photo uploads (the
// shared handlers of cloud/handler/shared/faces.h; a photo's body goes to the upload service as it
// arrives).
//
// Every step of a request shares one ZCContext (cloud/handler/shared/convert.h). The access-token
// scheme checks the token and its session, then the caller's rate-limit bucket "user:<id>"; the
// refresh-token scheme does the same with a refresh token. The e-mail login counts its attempts
// per e-mail ("login:<e-mail>") and refuses users whose second factor is on (they log in through
// API version 3, which asks for the code) and users at their web-session limit.
#pragma once

#include <functional>
#include <memory>

#include "cloud/config/config.h"
#include "cloud/handler/shared/roder.h"
#include "common/error.h"
#include "common/http/router.h"
#include "common/log.h"
#include "common/redis/client.h"

namespace zc::service::auth {
class Service;
}
namespace zc::service::user {
class Service;
}
namespace zc::service::session {
class Service;
}
namespace zc::services::auth {
class Service;
class AuthService;
}
namespace zc::services::otp {
class Service;
}
namespace zc::appservices::user {
class AppService;
class GlobalRoles;
}  // namespace zc::appservices::user
namespace zc::store {
class Store;
}
namespace zc::appservices::domains {
class AppService;
}
namespace zc::service::email {
class Service;
}
namespace zc::service::uploader {
class MMExportFileService;
}
namespace zc::services::domainperms {
class Service;
}
namespace zc::shared {
class FaceListHandlerShared;
}

namespace zc::rest {

struct Deps {
  cloud::config::Config Cfg;
  log::Logger Logger;  // the back end's "backendLogs"
  std::shared_ptr<service::auth::Service> Auth;          // the users behind tokens, introspection
  std::shared_ptr<service::user::Service> Users;         // the password check
  std::shared_ptr<service::session::Service> Sessions;   // the web-session limit
  std::shared_ptr<services::auth::Service> Tokens;       // issuing and renewing pairs
  std::shared_ptr<services::otp::Service> Otp;           // whether a user's second factor is on
  std::shared_ptr<appservices::user::GlobalRoles> Roles;  // whether a user is an administrator
  std::shared_ptr<appservices::user::AppService> App;    // the access-token check, Azure SAML
  std::shared_ptr<store::Store> Store;                   // transactions
  redis::ClientPtr Redis;                                // may be null: the limits of this process
  // The caller's domains and a domain's creator; may be null: those routes answer 501.
  std::shared_ptr<appservices::domains::AppService> Domains;
  // The addresses Mailjet reports blocked; may be null: the hook answers 501.
  std::shared_ptr<service::email::Service> Email;
  // The exported media files and the domain rights their routes check ("viewMediaFiles" for the
  // lists, "deleteMediaFiles" for a deletion, any right for a file's description); either null:
  // the file routes answer 501.
  std::shared_ptr<service::uploader::MMExportFileService> Exports;
  std::shared_ptr<services::domainperms::Service> DomainPerms;
  // The face lists, their faces and photo uploads; may be null: those routes answer 501.
  std::shared_ptr<shared::FaceListHandlerShared> Faces;
  // The customer SAML login: the customer's identity providers, the provisioning of the
  // customer's user in the customer's domain, and what follows a user made there (after the
  // commit). SAML null: the login answers 501.
  std::shared_ptr<services::auth::AuthService> SAML;
  handler::shared::RoderDeps Roder;
  std::function<void(model::DBContext&, const model::User&)> AfterUserMade;
};

class Handler;

// Mounts the routes on the /api/v1 group; the handler must outlive the router. Routes of the
// document that the settings switch off are not mounted: with RODER_MODE the Azure SAML
// receiver, the Mailjet hook and the exported-file routes; the customer SAML login only with
// RODER_MODE or APP_MODE "test"; the e-mail login only while ZARNEXCLOUD_AUTH_ENABLE_2FA is off.
// Fails for a missing dependency or a BASE_PATH that is not a URL.
Result<std::shared_ptr<Handler>> AddClientRoutes(const http::RouteGroup& api_v1, Deps deps);

}  // namespace zc::rest
