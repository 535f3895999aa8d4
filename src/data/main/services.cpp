/*
 * Holds what the service starts share: the fatal end of a start-up step, the settings and options
 * derived from the configuration, and the ordered stop of whatever was started. SetStartupStop
 * records a context and its thread; Fatal later compares a failure with them to choose between
 * ending the process and throwing StartupStopped. The stop state is one per process and guarded by
 * a mutex, because Fatal may be called from any thread.
 */
#include "data/main/services.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/pg/request_bound.h"
#include "data/backend/roder/roder.h"
#include "data/logger/logger.h"
#include "data/scheduler/service.h"

namespace zc::data::main {

namespace {
struct Stop {
  std::mutex mu;
  Context ctx;
  std::thread::id thread;
};
// Allocated on first use and never freed, so it stays valid for threads still running while the
// process exits.
Stop& StartupStop() {
  static Stop* s = new Stop();
  return *s;
}
}  // namespace

void SetStartupStop(Context stop) {
  auto& s = StartupStop();
  std::lock_guard lock(s.mu);
  s.ctx = std::move(stop);
  s.thread = std::this_thread::get_id();
}

void Fatal(std::string_view what, const Error& err) {
  {
    auto& s = StartupStop();
    std::unique_lock lock(s.mu);
    const Error stopped = s.ctx.Err();
    const bool on_startup = s.thread == std::this_thread::get_id();
    lock.unlock();
    // All three must hold: the stop has ended, this is the start-up's thread, and the failure
    // carries the stop's own error. An unrelated failure during a stop is still fatal, and another
    // thread never throws, as nothing there would catch it.
    if (stopped && on_startup && Is(err, stopped)) throw StartupStopped{};
  }
  logger::Log().Fatal(std::string(what) + err.Message());
}

std::shared_ptr<http::Router> Bounded(const config::Config& cfg, std::shared_ptr<http::Router> router, Work work) {
  auto bound = cfg.Postgres.RequestTimeout;
  // A request timeout of 0 skips this branch and stays 0, whatever the statement limit is.
  if (work == Work::kEventQueries && bound.count() > 0) {
    const auto statements = cfg.QueryOptions.StatementTimeout;
    // With a 30 s request timeout, a 60 s statement limit gives max(30, 70) = 70 s, a 5 s limit
    // gives max(30, 15) = 30 s, and a limit of 0 gives 0.
    bound = statements.count() > 0 ? std::max(bound, statements + std::chrono::seconds(10)) : config::Duration::zero();
  }
  router->Use(pg::BoundEachRequest(std::chrono::duration_cast<std::chrono::milliseconds>(bound)));
  return router;
}

queue::Config QueueConfigOf(const config::Config& cfg, std::string host) {
  queue::Config q;
  q.HostName = std::move(host);
  q.NatsClusterID = cfg.Queue.NatsClusterID;
  q.NatsURL = cfg.Queue.NatsURL;
  q.JetStreamURLs = cfg.Queue.JetStreamURLs;
  q.TLSEnable = cfg.Queue.TLSEnable;
  q.TLSSkipVerify = cfg.Queue.TLSSkipVerify;
  q.SpoolDir = cfg.Queue.SpoolDir;
  return q;
}

// A setting that can't be parsed ends the start-up here, so callers always get a usable admission.
std::shared_ptr<const http::ServiceAdmission> InternalAdmission(const config::Config& cfg) {
  auto a = http::ServiceAdmission::New(cfg.Run.InternalAPIToken, cfg.Run.InternalAPIAllowedCIDRs);
  if (!a) Fatal("internal API admission setting failed: ", a.error());
  return *a;
}

// Needs srv.authenticator to be set already: the pointer is copied into both callbacks, and a
// later change of srv doesn't reach them.
data::rest::SurfaceOptions SurfaceOptionsOf(const config::Config& cfg, const Server& srv) {
  data::rest::SurfaceOptions opts;
  auto authenticator = srv.authenticator;
  opts.auth_by_token = [authenticator](const Context& ctx, std::string_view t) {
    return authenticator->AuthByToken(ctx, t);
  };
  opts.auth_by_share_token = [authenticator](const Context& ctx, std::string_view t) {
    return authenticator->AuthByShareToken(ctx, t);
  };
  opts.admission = InternalAdmission(cfg);
  opts.show_swagger_api = cfg.Build.ShowSwaggerApi;
  return opts;
}

// Each handle is tested because a start-up cut short leaves the later ones null.
void Server::Shutdown() {
  logger::Log().Info("Shutting down ZarnexData server");
  auto step = [](const Error& err, std::string_view what) {
    if (err) logger::Log().WithError(err).Error(std::string(what));
  };
  if (dictionaryWebServer) step(dictionaryWebServer->Shutdown(), "dictionary web-server shutdown error");
  if (writerWebServer) step(writerWebServer->Shutdown(), "writer web-server shutdown error");
  if (writerService) writerService->Stop();
  if (supplierWebServer) step(supplierWebServer->Shutdown(), "supplier web-server shutdown error");
  if (supplierService) step(supplierService->Stop(), "supplier service close error");
  if (queryWebServer) step(queryWebServer->Shutdown(), "query web-server shutdown error");
  if (provisioning) step(provisioning->Stop(), "roder service stop error");
  if (backendWebServer) step(backendWebServer->Shutdown(), "backend web-server shutdown error");
  // The scheduler's requests end before its task service stops under them.
  if (schedulerWebServer) step(schedulerWebServer->ShutdownAndWait(), "scheduler web-server shutdown error");
  if (schedulerService) step(schedulerService->Stop(), "scheduler service stop error");
  if (debugWebServer) {
    // Starts from an empty context, so only the 15 s limit bounds this wait and not the start-up's
    // stop, which may have ended already.
    auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(15));
    step(debugWebServer->Shutdown(ctx), "debug and profiler web-server shutdown error");
    cancel();
  }
}

}  // namespace zc::data::main
