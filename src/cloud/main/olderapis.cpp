/*
 * Builds the older layer's auth, session and user services at once, then leaves three callbacks in
 * the builders that make the HTTP handlers when GetAPI runs them. All that is built goes into one
 * shared Held object, which the caller owns through out->keep and the callbacks share. Errors have
 * no return path: they land in out->err, where the first one stops the steps that follow. The
 * caller therefore has to read out->err after this call as well as after GetAPI.
 */
#include "cloud/main/olderapis.h"

#include <utility>

#include "cloud/appservices/user/service.h"
#include "cloud/appservices/user/storeports.h"
#include "cloud/handler/rest/rest.h"
#include "cloud/handler/s2s/s2s.h"
#include "cloud/handler/shared/faces.h"
#include "cloud/handler/zn/zn.h"
#include "cloud/service/auth/service.h"
#include "cloud/service/container/container.h"
#include "cloud/service/domain/service.h"
#include "cloud/service/session/service.h"
#include "cloud/service/user/service.h"
#include "cloud/services/auth/assembly.h"

namespace zc::cloud::main {

namespace {

// Owner of what the older APIs run on, shared by the three callbacks and out->keep. The services
// are filled in right away; client, s2s and zn stay null until their callback has succeeded.
struct Held {
  std::shared_ptr<service::auth::Service> auth;
  std::shared_ptr<service::session::Service> sessions;
  std::shared_ptr<service::user::Service> users;
  // Members are destroyed in reverse order of declaration, so Held drops its handlers before the
  // services declared above them. Keep new handlers below the services.
  std::shared_ptr<rest::Handler> client;
  std::shared_ptr<s2s::Handler> s2s;
  std::shared_ptr<zn::Handler> zn;
  // Null when the container has no face service. The client and service-to-service handlers are
  // given this same instance.
  std::shared_ptr<shared::FaceListHandlerShared> faces;
};

}  // namespace

// The callbacks capture cfg and services by reference, so both must outlive the GetAPI call, as
// out must. identity and app are copied into the callbacks as they stand now: app.Domains and
// app.Plates have to be set before this call, since a later assignment to the caller's UserApp is
// not seen.
void AddOlderAPIBuilders(reroz::Builders& builders, const config::Config& cfg, const log::LogMap& logs,
                         const IdentityServices& identity, const UserApp& app, service::ServicesContext& services,
                         std::shared_ptr<store::Store> db, std::shared_ptr<services::email::Service> mails,
                         std::shared_ptr<model::Services> frame, OlderAPIs* out) {
  auto held = std::make_shared<Held>();
  // The shared_ptr<void> still remembers how to delete a Held, so the header need not know the
  // type. It is set before anything can fail, so whatever was built by then has its owner in out.
  out->keep = held;
  const log::Logger& log = logs.BackendLogs();
  // mails is moved from here and must not be used below; n.Email is what the services built here
  // take. db is copied because later steps need it.
  auto n = appservices::user::NewStoreNeighbours(cfg, db, services.QueuePublisher(), log, std::move(mails));
  held->auth = std::make_shared<service::auth::Service>(cfg, log, identity.Auth, identity.User, db);
  // The container's session service; one of the same build when the container holds none.
  held->sessions = services.SessionService()
                       ? services.SessionService()
                       : std::make_shared<service::session::Service>(identity.Auth, n.UsersGroups, n.Email, db);
  // The users it deletes are announced on the container's event bus, as the newer layer's are.
  std::shared_ptr<appservices::user::InternalQueueService> bus;
  // Without an event service bus stays null and is passed on as null.
  if (services.EventService()) bus = std::make_shared<appservices::user::BusEvents>(services.EventService());
  // Needs held->sessions, so the session service has to be chosen first. Designated initializers
  // must follow the order in which the struct declares its fields, here and in the Deps below.
  auto users = service::user::Service::New({.Cfg = cfg,
                                            .Logger = log,
                                            .Redis = services.RedisClient(),
                                            .Users = identity.User,
                                            .Tokens = identity.Auth,
                                            .Otp = identity.Otp,
                                            .Sessions = held->sessions,
                                            .Transactor = n.Transactor,
                                            .GlobalRoles = n.GlobalRoles,
                                            .Email = n.Email,
                                            .Captcha = app.App ? app.App->CaptchaVerifierInUse() : nullptr,
                                            .App = app.App,
                                            .UsersGroups = n.UsersGroups,
                                            .DomainRoles = n.DomainRoles,
                                            .Queue = n.Queue,
                                            .InternalQueue = bus});
  // Returns before any callback is assigned, so the builders keep what the caller had in them and
  // held->users stays null.
  if (!users) {
    out->err = Errorf("failed init older user service: {}", users.error());
    return;
  }
  held->users = std::move(*users);
  if (services.FaceService()) {
    held->faces = std::make_shared<shared::FaceListHandlerShared>(shared::FaceHandlerDeps{
        .Faces = services.FaceService(),
        .Files = services.Uploader(),
        .Store = db,
        .GlobalPerms = services.GlobalPermsService(),
        .Audit = services.AuditService()});
  }

  // The accessors of services inside the callback are called when GetAPI runs it, not now, so they
  // give what the container holds at that moment.
  builders.client_routes = [=, &cfg, &services](const http::RouteGroup& group) {
    // Keeps the first failure: if the user service is built but the version-1 handlers fail, the
    // other two callbacks, run after this one, add no routes and the version-1 message stays in
    // out->err.
    if (out->err) return;
    auto made = rest::AddClientRoutes(group, rest::Deps{.Cfg = cfg,
                                                        .Logger = log,
                                                        .Auth = held->auth,
                                                        .Users = held->users,
                                                        .Sessions = held->sessions,
                                                        .Tokens = identity.Auth,
                                                        .Otp = identity.Otp,
                                                        .Roles = n.GlobalRoles,
                                                        .App = app.App,
                                                        .Store = db,
                                                        .Redis = services.RedisClient(),
                                                        .Domains = app.Domains,
                                                        .Email = services.EmailService(),
                                                        .Exports = services.MMExportFileService(),
                                                        .DomainPerms = services.DomainPermsService(),
                                                        .Faces = held->faces,
                                                        .SAML = identity.Auth,
                                                        .Roder = {.GetOrCreateUser =
                                                                      [app = app.App](model::DBContext& ctx,
                                                                                      const model::AuthUserInfo& info) {
                                                                        // The lambda captures only the application service's
                                                                        // pointer, not the whole UserApp, and so keeps that
                                                                        // service alive for as long as the handler holds the
                                                                        // lambda.
                                                                        return app->GetOrCreateUserByInfo(ctx, info);
                                                                      },
                                                                  .Store = db,
                                                                  .Roles = services.RoleService()},
                                                        .AfterUserMade = [app = app.App](model::DBContext& ctx,
                                                                                         const model::User& user) {
                                                          app->AfterUserMadeByInfo(ctx, user);
                                                        }});
    if (!made) {
      out->err = Errorf("failed init version-1 handlers: {}", made.error());
      return;
    }
    // Moved into held so that the handler lives on through out->keep after this callback and the
    // builders are gone.
    held->client = std::move(*made);
  };
  // The only one of the three callbacks that uses frame; its copy of the pointer keeps the frame
  // services alive until it runs.
  builders.zn_routes = [=, &cfg, &services](const http::RouteGroup& root) {
    if (out->err) return;
    auto made = zn::AddRoutes(root, zn::Deps{.Cfg = cfg,
                                             .Logger = log,
                                             .Frame = frame,
                                             .Domains = services.Domains(),
                                             .Tokens = identity.Auth,
                                             .Notifications = services.Notifications(),
                                             .Store = db,
                                             .Metrics = services.Metrics(),
                                             .Redis = services.RedisClient(),
                                             .Exports = services.MMExportFileService(),
                                             .Files = services.Uploader()});
    if (!made) {
      out->err = Errorf("failed init vms api handlers: {}", made.error());
      return;
    }
    held->zn = std::move(*made);
  };
  // Routes are added to the first group only; the second is accepted to fit the builder's
  // signature and left unnamed.
  builders.s2s_routes = [=, &cfg, &services](const http::RouteGroup& zc_v1, const http::RouteGroup&) {
    if (out->err) return;
    // Takes both layers side by side: Users and Domains are the newer services, OlderUsers and
    // OlderDomains the older ones. In the client's Deps above, Users is the older service instead.
    auto made = s2s::AddRoutes(zc_v1, s2s::Deps{.Cfg = cfg,
                                                .Logger = log,
                                                .Auth = held->auth,
                                                .Tokens = identity.Auth,
                                                .Domains = app.Domains,
                                                .Metrics = services.Metrics(),
                                                .S2S = services.S2SService(),
                                                .OlderDomains = services.Domains(),
                                                .Store = db,
                                                .ZrpConns = services.ZRPConnections(),
                                                .Tunnel = services.ZRPService(),
                                                .Users = identity.User,
                                                .OlderUsers = held->users,
                                                .App = app.App,
                                                .Files = services.Uploader(),
                                                .Sync = services.Synchronizations(),
                                                .Sites = services.Sites(),
                                                .Streaming = services.StreamingService(),
                                                .Plates = app.Plates,
                                                .Devices = services.DeviceService(),
                                                .Faces = held->faces});
    // On failure held->s2s stays null, while handlers made by earlier callbacks remain in held;
    // out->err is what tells the caller that the set is incomplete.
    if (!made) {
      out->err = Errorf("failed init service-to-service handlers: {}", made.error());
      return;
    }
    held->s2s = std::move(*made);
  };
}

}  // namespace zc::cloud::main
