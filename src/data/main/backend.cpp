// The analytics back end: its account tables, the cloud client and the token check over the
// accounts, and its REST surface on its own listener.
#include <thread>

#include "data/backend/account/account.h"
#include "data/backend/auth/auth.h"
#include "data/backend/rest/rest.h"
#include "data/logger/logger.h"
#include "data/main/server.h"

namespace zc::data::main {
namespace {

void Fatal(std::string_view what, const Error& err) { logger::Log().Fatal(std::string(what) + err.Message()); }

// The accounts as the token check sees them.
class TokenAccounts final : public backend::auth::Accounts {
 public:
  explicit TokenAccounts(std::shared_ptr<backend::account::AccountClient> c) : c_(std::move(c)) {}
  Result<std::string> GetUserByRerozID(const Context& ctx, int64_t id) override { return c_->GetUserByRerozID(ctx, id); }
  Result<std::pair<std::string, std::string>> GetTeamByRerozID(const Context& ctx, int64_t id) override {
    return c_->GetTeamByRerozID(ctx, id);
  }

 private:
  std::shared_ptr<backend::account::AccountClient> c_;
};

}  // namespace

void StartBackend(const config::Config& cfg, Server& srv) {
  auto repo = std::make_shared<backend::account::PostgresRepository>(srv.metadata);
  if (auto err = repo->Migrate(); err) Fatal("account migrations failed: ", err);
  auto accounts = std::make_shared<backend::account::Service>(repo);

  backend::auth::RestClientOptions copts;
  copts.service_token = cfg.Run.InternalAPIToken;
  auto cloud = backend::auth::ZarnexNetRestClient::New(cfg.IntegrationEndpoints.RerozURL, copts);
  if (!cloud) Fatal("ZarnexNet client creation error: ", cloud.error());
  auto auth_service = std::make_shared<backend::auth::ZarnexNetAuthService>(
      std::make_shared<TokenAccounts>(std::make_shared<backend::account::AccountClient>(accounts)), *cloud);

  auto registry = std::make_shared<metrics::Registry>();  // the back end's own
  auto requests = std::make_shared<middleware::MetricsRegistry>(registry, "backend");
  if (const auto& spec = backend::rest::SpecJSON(); !spec) Fatal("failed to load swagger spec: ", spec.error());
  backend::rest::Services services;
  services.accounts = accounts;
  services.auth = auth_service;
  backend::rest::HandlerOptions opts;
  opts.admission = InternalAdmission(cfg);
  opts.show_swagger_api = cfg.Build.ShowSwaggerApi;
  opts.show_about_details = cfg.Build.ShowAboutDetails;
  auto server = std::make_shared<rest::Server>(
      backend::rest::NewHandler(std::move(services), std::move(opts), requests, requests->Handler()),
      static_cast<int>(cfg.Run.BackendPort), "backend");
  if (auto err = server->Listen(); err) logger::Log().WithError(err).Fatal("web-server start error");
  srv.backendWebServer = server;
  std::thread([server] {
    if (auto err = server->Serve(); err) logger::Log().WithError(err).Fatal("web-server start error");
  }).detach();
}

}  // namespace zc::data::main
