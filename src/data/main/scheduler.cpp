// The report scheduler: its table's migrations, the queue client of the e-mail subject, the
// exporter's and the cloud's clients, the task scheduler (stored tasks loaded in the background),
// and its REST surface on its own listener.
#include <thread>

#include "common/redis/client.h"
#include "data/client/delivery.h"
#include "data/logger/logger.h"
#include "data/main/services.h"
#include "data/scheduler/metrics.h"
#include "data/scheduler/rest/rest.h"
#include "data/scheduler/service.h"

namespace zc::data::main {

// Needs srv.metadata and srv.authenticator, which Run sets before it calls any service's start. A
// failed step before the listener goes through Fatal, which may throw StartupStopped back to Run;
// the listener's and the threads' failures call the logger's Fatal directly, so they never turn
// into that exception.
void StartScheduler(const config::Config& cfg, Server& srv) {
  auto repo = std::make_shared<scheduler::PostgresRepository>(srv.metadata);
  if (auto err = repo->Migrate(); err) Fatal("Schema migrations failed: ", err);

  auto q = QueueConfigOf(cfg, "zd-scheduler").NewClient("zd-scheduler", scheduler::kEmailSubject, false);
  if (!q) Fatal("failed to create scheduler queue client: ", q.error());
  auto exporter = client::ExporterRestClient::New(cfg.Services.ExporterURL,
                                                  std::chrono::seconds(cfg.Delivery.ExporterRequestTimeoutSec));
  if (!exporter) Fatal("exporter client creation error: ", exporter.error());
  client::ReportUploadClient::Options uopts;
  uopts.service_token = cfg.Run.InternalAPIToken;
  // With no expiration configured, file_lifetime keeps the default that the options type gives it.
  if (cfg.Delivery.UploaderFileExpiration) uopts.file_lifetime = *cfg.Delivery.UploaderFileExpiration;
  auto uploads = client::ReportUploadClient::New(cfg.IntegrationEndpoints.RerozURL,
                                                 cfg.IntegrationEndpoints.ZarnexNetPublicURL,
                                                 cfg.Delivery.UploaderSignSecret, std::move(uopts));
  if (!uploads) Fatal("ZarnexNet client creation error: ", uploads.error());

  scheduler::Service::Options sopts;
  // An empty URL makes no Redis connection and leaves run_lock unset and pick_up_every at its
  // default.
  if (!cfg.Delivery.SchedulerRedisURL.empty()) {
    redis::InitParams rp;
    rp.Addr = cfg.Delivery.SchedulerRedisURL;
    // The connection gets 30 s. The cancel comes before the result is checked, so the context is
    // released whether or not it succeeded.
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
    auto rc = redis::InitRedisClient(ctx, rp);
    cancel();
    if (!rc) Fatal("failed to connect to the scheduler's redis: ", rc.error());
    sopts.run_lock = scheduler::NewRedisRunLock(*rc);
    // Several schedulers share the tasks: each takes up what the others make.
    sopts.pick_up_every = std::chrono::seconds(30);
  }
  auto registry = std::make_shared<metrics::Registry>();  // the scheduler's own
  // Request metrics and job metrics share one registry, kept alive by the shared pointer held
  // here.
  auto requests = std::make_shared<middleware::MetricsRegistry>(registry, "scheduler");
  auto jobs = std::make_shared<scheduler::Registry>(*registry);
  auto service = scheduler::Service::New(repo, scheduler::QueuePublisherOf(std::move(*q)), *exporter, *uploads, jobs,
                                         cfg.Run.OemVendor, cfg.Delivery.UnsubscribeSignSecret, std::move(sopts));
  if (!service) Fatal("failed to create scheduler service: ", service.error());
  // Recorded before the loading thread starts, so that Shutdown can stop the service even if a
  // later step ends the start-up.
  srv.schedulerService = *service;
  // The stored tasks load while the start-up goes on. The thread is detached, so it captures its
  // own shared pointer to keep the service alive until the load returns.
  std::thread([s = *service] {
    if (auto err = s->InitScheduler(Context::Background()); err) {
      logger::Log().WithError(err).Fatal("failed to init scheduler");
    }
  }).detach();

  if (const auto& spec = scheduler::rest::SpecJSON(); !spec) Fatal("failed to load swagger spec: ", spec.error());
  auto authenticator = srv.authenticator;
  scheduler::rest::HandlerOptions opts;
  // Captures the authenticator by value: the handler outlives this call and must not hold a
  // reference to srv.
  opts.auth_by_token = [authenticator](const Context& ctx, std::string_view t) {
    return authenticator->AuthByToken(ctx, t);
  };
  opts.admission = InternalAdmission(cfg);
  opts.show_swagger_api = cfg.Build.ShowSwaggerApi;
  // Bounded is called without a Work argument, so kReads applies and each database wait gets the
  // plain Postgres request timeout.
  auto server = std::make_shared<rest::Server>(
      Bounded(cfg, scheduler::rest::NewHandler(*service, std::move(opts), requests, requests->Handler())),
      static_cast<int>(cfg.Run.SchedulerPort), "scheduler");
  server->WatchSignals(false);  // a plain listener: only the process's stop ends it
  // Binding happens on the caller's thread, so a port that can't be bound ends the process before
  // the server is recorded; only the serving moves to a thread.
  if (auto err = server->Listen(); err) logger::Log().WithError(err).Fatal("web-server start error");
  srv.schedulerWebServer = server;
  std::thread([server] {
    if (auto err = server->Serve(); err) logger::Log().WithError(err).Fatal("web-server start error");
  }).detach();
}

}  // namespace zc::data::main
