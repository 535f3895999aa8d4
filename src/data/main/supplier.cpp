// The supplier: the recoveries' table, the intake service with its three queue clients, the
// configuration sync client and the column types of the event tables (read from the events
// store's catalog as the writer reads them), and its REST frame, served on a thread of its own.
#include <thread>

#include "data/client/configsync.h"
#include "data/dictionary/catalog.h"
#include "data/logger/logger.h"
#include "data/main/services.h"
#include "data/supplier/recovery.h"
#include "data/supplier/rest/rest.h"
#include "data/supplier/service.h"

namespace zc::data::main {
namespace {

std::shared_ptr<queue::Client> QueueClient(const config::Config& cfg, std::string host, std::string_view subject,
                                           std::string_view failure, bool group = false) {
  auto c = QueueConfigOf(cfg, std::move(host)).NewClient("zd-supplier", subject, group);
  if (!c) Fatal(failure, c.error());
  return std::shared_ptr<queue::Client>(std::move(*c));
}

}  // namespace

void StartSupplier(const config::Config& cfg, Server& srv) {
  auto repo = std::make_shared<supplier::recovery::PostgresRepository>(srv.metadata);
  if (auto err = repo->Migrate(); err) Fatal("recovery migrations failed: ", err);
  auto registry = std::make_shared<metrics::Registry>();  // the supplier's own, never the default
  supplier::Collaborators c;
  c.metrics = std::make_shared<supplier::Metrics>(*registry);
  c.eventsPub = supplier::PublisherOf(QueueClient(cfg, "zd-server", "zd.events", "failed to create events publisher: "));
  c.rerozPub = supplier::PublisherOf(
      QueueClient(cfg, cfg.Run.HostName, "zd.vms.alerts", "failed to create vms alerts publisher: "));
  // The cloud's audit events come through a durable consumer ("zd-supplier-zdrerozaudit"): a
  // start resumes after the last message handled instead of writing again every audit event the
  // queue still holds, and the processes of one installation share it.
  c.auditEventsSub = supplier::SubscriberOf(
      QueueClient(cfg, "zd-server", "zd.reroz.audit", "failed to create audit events subscriber: ", true));
  client::ConfigSyncRestClient::Options cs_opts;
  cs_opts.service_token = cfg.Run.InternalAPIToken;
  auto cs = client::ConfigSyncRestClient::New(cfg.IntegrationEndpoints.ConfigSyncAddress, cs_opts);
  if (!cs) Fatal("ConfigSync client creation failed: ", cs.error());
  c.configSync = supplier::ConfigSyncOf(*cs);
  // Each push is checked against the columns the writer encodes it for, read from the same
  // catalog over the writer's store (built before the supplier).
  if (!srv.writerStorage) Fatal("supplier start error: ", NewError("the writer's events store is not built"));
  auto catalog = std::make_shared<dictionary::CatalogColumns>(srv.writerStorage->GetConnection(),
                                                              storage::DialectFromString(cfg.EventStorage.Type).first);
  c.columnTypes = [catalog](const Context& ctx) { return catalog->GetSchemaColumns(ctx); };
  auto authenticator = srv.authenticator;
  c.authByUserID = [authenticator](int64_t user) { return authenticator->AuthByZarnexNetUserID(user); };
  srv.supplierService = std::make_shared<supplier::Service>(std::move(c));
  if (auto err = srv.supplierService->Start(); err) Fatal("failed to start events processing service: ", err);

  auto recoveries = std::make_shared<supplier::recovery::Service>(repo);
  if (const auto& spec = supplier::rest::SpecJSON(); !spec) Fatal("failed to load swagger spec: ", spec.error());
  auto requests = std::make_shared<middleware::MetricsRegistry>(registry, "supplier");
  supplier::rest::HandlerOptions opts;
  opts.auth_by_token = [authenticator](const Context& ctx, std::string_view t) {
    return authenticator->AuthByToken(ctx, t);
  };
  opts.recover_limit = cfg.SupplierRecovery.EventsLimit;
  opts.recover_time_limit = cfg.SupplierRecovery.EventsTimeLimit;
  opts.show_swagger_api = cfg.Build.ShowSwaggerApi;
  auto server = std::make_shared<rest::Server>(
      Bounded(cfg, supplier::rest::NewHandler(srv.supplierService, recoveries, std::move(opts), requests,
                                              requests->Handler())),
      static_cast<int>(cfg.Run.SupplierPort), "supplier");
  if (auto err = server->Listen(); err) logger::Log().WithError(err).Fatal("web-server start error");
  srv.supplierWebServer = server;
  std::thread([server] {
    if (auto err = server->Serve(); err) logger::Log().WithError(err).Fatal("web-server start error");
  }).detach();
}

}  // namespace zc::data::main
