// The query service: its own events-store client, the query engine of the store's dialect, the
// query service over the in-process dictionary, the clients of its neighbours (the cloud, the VMS
// manager, the configuration sync service, the VMS web servers), and its REST frame on its own
// thread.
#include <algorithm>
#include <thread>

#include "common/pg/errors.h"
#include "common/unavailable.h"
#include "data/backend/account/account.h"
#include "data/client/configsync.h"
#include "data/client/vmsmanager.h"
#include "data/client/zarnexnet.h"
#include "data/client/zarnexnext.h"
#include "data/dictionary/client/client.h"
#include "data/dictionary/dictionary.h"
#include "data/engine/runner.h"
#include "data/logger/logger.h"
#include "data/main/eventschema.h"
#include "data/main/services.h"
#include "data/query/rest/convert.h"
#include "data/query/rest/rest.h"
#include "data/schema/registry.h"
#include "data/schema/schema.h"
#include "data/storagefactory/factory.h"

namespace zc::data::main {
namespace {

// The back end's accounts as the query service reads them (the author of an audit entry).
class QueryAccounts final : public query::rest::AccountClient {
 public:
  explicit QueryAccounts(std::shared_ptr<backend::account::AccountClient> c) : c_(std::move(c)) {}
  Result<std::optional<query::rest::Account>> GetUserByID(const Context& ctx, std::string_view id) override {
    auto u = c_->GetUserByID(ctx, id);
    if (!u) return Fail(u.error());
    if (!*u) return std::optional<query::rest::Account>();
    return std::optional<query::rest::Account>(query::rest::Account{(*u)->ID, (*u)->Name, (*u)->RerozID});
  }
  Result<std::optional<query::rest::TeamAccount>> GetTeamByID(const Context& ctx, std::string_view id) override {
    auto t = c_->GetTeamByID(ctx, id);
    if (!t) return Fail(t.error());
    return std::optional<query::rest::TeamAccount>(query::rest::TeamAccount{t->ID, t->Name, t->RerozID});
  }

 private:
  std::shared_ptr<backend::account::AccountClient> c_;
};

// The configuration sync service as the field service reads it: a domain's cameras with their
// detectors, by full access point, and the camera groups of some domains.
class QueryConfigSync final : public query::ConfigSyncClient {
 public:
  explicit QueryConfigSync(std::shared_ptr<client::ConfigSyncRestClient> c) : c_(std::move(c)) {}
  Result<std::map<std::string, query::SyncedCamera>> GetCamerasByParams(int64_t domain, bool with_groups,
                                                                        bool trim_hosts) override {
    auto cameras = c_->GetCamerasByParams(domain, with_groups, trim_hosts);
    if (!cameras) return Fail(cameras.error());
    std::map<std::string, query::SyncedCamera> out;
    for (auto& [key, c] : *cameras) out[key] = query::SyncedCamera{c.AccessPoint, c.DisplayID, c.DisplayName};
    return out;
  }
  Result<std::map<std::string, std::string>> GetGroupNamesByDomainsList(const std::vector<int64_t>& domains) override {
    return c_->GetGroupNamesByDomainsList(domains);
  }

 private:
  std::shared_ptr<client::ConfigSyncRestClient> c_;
};

}  // namespace

void StartQuery(const config::Config& cfg, Server& srv) {
  // A statement the store cannot finish within the bound is ended by the store and answered as
  // refused, so that no caller holds the pool's connections (and the store's processors) for
  // ever while the others wait.
  auto opened = storagefactory::NewClientByDialect(
      cfg.Postgres.DSN, cfg.EventStorage,
      std::chrono::duration_cast<std::chrono::milliseconds>(cfg.QueryOptions.StatementTimeout));
  if (opened.err) Fatal("events storage client creation error: ", opened.err);
  srv.queryStorage = opened.client;
  auto engine = engine::QueryEngine::New(opened.client, opened.dialect);
  if (!engine) Fatal("query engine creation error: ", engine.error());

  // The in-process dictionary: the field registry and the dictionaries over the metadata store
  // (migrated by the dictionary service, which started first), with an audit service of its own.
  auto registry_repo = std::make_shared<schema::PostgresRepository>(srv.metadata);
  auto builders = StatementBuildersOf(cfg, opened.dialect);
  if (!builders) Fatal("events storage statement builders: ", builders.error());
  auto dictionary = std::make_shared<dictionary::DictionaryClient>(
      std::make_shared<schema::Schema>(registry_repo, opened.client->GetConnection(), builders->ddl),
      std::make_shared<schema::FieldService>(registry_repo),
      std::make_shared<dictionary::table::Service>(
          std::make_shared<dictionary::table::PostgresRepository>(srv.metadata)),
      std::make_shared<dictionary::audit::Service>(
          std::make_shared<dictionary::audit::PostgresRepository>(srv.metadata)));
  auto manager = client::VMSManagerRestClient::New(cfg.IntegrationEndpoints.VmsManagerURL, {});
  if (!manager) Fatal("failed to create vms manager rest client: ", manager.error());
  client::ZarnexNetRestClient::Options cloud_opts;
  cloud_opts.service_token = cfg.Run.InternalAPIToken;
  auto cloud = client::ZarnexNetRestClient::New(cfg.IntegrationEndpoints.RerozURL, cloud_opts);
  if (!cloud) Fatal("failed to create ZarnexNet rest client: ", cloud.error());
  client::ConfigSyncRestClient::Options cs_opts;
  cs_opts.service_token = cfg.Run.InternalAPIToken;
  auto configsync = client::ConfigSyncRestClient::New(cfg.IntegrationEndpoints.ConfigSyncAddress, cs_opts);
  if (!configsync) Fatal("ConfigSync client creation failed: ", configsync.error());
  // The domains' VMS web servers, each found through the cloud's connection info.
  auto vms = std::make_shared<client::ZarnexNextRestClient>(*cloud);

  // The accounts of the back end, whose tables the query service migrates first.
  auto account_repo = std::make_shared<backend::account::PostgresRepository>(srv.metadata);
  if (auto err = account_repo->Migrate(); err) Fatal("account migrations failed: ", err);
  auto accounts = std::make_shared<QueryAccounts>(std::make_shared<backend::account::AccountClient>(
      std::make_shared<backend::account::Service>(account_repo)));

  auto registry = std::make_shared<metrics::Registry>();  // the query service's own
  query::rest::Services services;
  services.accounts = accounts;
  // The rows of results held at once across every request of the service (4 of the largest
  // answers and small queries beside them by default), and their bytes, at once and in one answer.
  std::shared_ptr<query::ResultBudget> budget;
  const auto& qo = cfg.QueryOptions;
  if (qo.ResultRowsBudget > 0 || qo.ResultBytesBudget > 0 || qo.AnswerBytesBound > 0) {
    budget = query::ResultBudget::New({.rows = static_cast<size_t>(std::max<int64_t>(qo.ResultRowsBudget, 0)),
                                       .bytes = static_cast<size_t>(std::max<int64_t>(qo.ResultBytesBudget, 0)),
                                       .answer_bytes = static_cast<size_t>(std::max<int64_t>(qo.AnswerBytesBound, 0))});
  }
  services.query = std::make_shared<query::Service>(*engine, dictionary, vms, *cloud, query::kMaxRows, budget);
  services.dictionary = dictionary;
  services.cloud = *cloud;
  services.directory = *cloud;
  services.vms_manager = *manager;
  services.fields = std::make_shared<query::field::Service>(
      *engine, dictionary, std::make_shared<QueryConfigSync>(*configsync), *cloud, *manager, vms, cfg.Run.OemVendor);
  services.heatmaps = std::make_shared<query::heatmap::Service>(vms);
  services.metrics = std::make_shared<query::rest::Registry>(*registry);
  // The events store says which of its failures are its absence; the metadata database's are the
  // PostgreSQL layer's.
  services.store_away = [store = opened.client](const Error& err) {
    return Is(err, ErrUnavailable()) || pg::IsConnectionFailure(err) || store->Unavailable(err);
  };
  services.unsafe_place = [](const Error& err) { return Is(err, client::ErrUnsafePathValue()); };
  if (const auto& spec = query::rest::SpecJSON(); !spec) Fatal("failed to load swagger spec: ", spec.error());
  auto requests = std::make_shared<middleware::MetricsRegistry>(registry, "query");
  query::rest::HandlerOptions opts;
  static_cast<data::rest::SurfaceOptions&>(opts) = SurfaceOptionsOf(cfg, srv);
  opts.app_mode = cfg.Run.ZarnexDataAppMode;
  opts.dialect = static_cast<int>(opened.dialect);
  opts.result_timezone_enabled = cfg.QueryOptions.ResultTimezoneEnabled;
  opts.reports_events_limit = cfg.QueryOptions.ReportsEventsLimit;
  // Half the events store's connections at most go to exports whose clients may read slowly or
  // never; the rest stay for the other queries.
  if (cfg.EventStorage.MaxOpenConns > 0) {
    opts.max_streamed_exports = static_cast<size_t>(std::max<int64_t>(1, cfg.EventStorage.MaxOpenConns / 2));
  }
  auto server = std::make_shared<rest::Server>(
      Bounded(cfg, query::rest::NewHandler(std::move(services), std::move(opts), requests, requests->Handler()),
              Work::kEventQueries),
      static_cast<int>(cfg.Run.QueryPort), "query");
  if (auto err = server->Listen(); err) logger::Log().WithError(err).Fatal("web-server start error");
  srv.queryWebServer = server;
  std::thread([server] {
    if (auto err = server->Serve(); err) logger::Log().WithError(err).Fatal("web-server start error");
  }).detach();
}

}  // namespace zc::data::main
