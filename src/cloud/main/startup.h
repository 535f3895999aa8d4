// Start-up of local-zarnexcloud: the configuration records, the servers that live in the one
// process, and the orderly stop that the first failure (or a stop request) starts.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/config/config.h"
#include "cloud/configsync/config/config.h"
#include "cloud/jobrunner/config/config.h"
#include "cloud/zarnexrp/server/config.h"
#include "cloud/main/service.h"
#include "common/context.h"
#include "common/error.h"
#include "common/logmap.h"
#include "common/tracing/exporter.h"

namespace zc::http {
class Server;
}
namespace zc::store {
class Store;
}
namespace zc::zrp::server {
class Server;
}
namespace zc::configsync::service {
class Service;
}
namespace zc::service {
class ServicesContext;
}

namespace zc::cloud::main {

// The shared error that a server returns when it ended because it was asked to: "success exit".
const Error& ErrSuccessExit();

// Makes every non-empty relative directory absolute under all_users_profile (path join with
// cleaning; an empty profile leaves the cleaned relative path). Empty and absolute values stay.
void ResolveLogDir(std::string& dir, const std::string& all_users_profile);

// Rewrites the relative log directories of the records in place and UPLOADER_LOG_DIR in the
// environment. Fatal checks: "failed to fetch dir path for logs" (no per-user configuration
// directory can be resolved), "failed set uploader log dir".
void setActualLogDirs(config::Config& backend, std::vector<std::string*> other_log_dirs);

// The database URL for the log: the password of a URL ("postgres://user:secret@host/db") or of a
// key=value string ("password=secret") removed.
std::string RedactDBURL(const std::string& url);

// Opens the PostgreSQL store (ping with back-off, migrations) as the infrastructure of the
// services: logs "initializing db" with the redacted URL at debug level, and fails with
// "failed init postgres store: <cause>".
Result<std::shared_ptr<store::Store>> OpenStore(const config::Config& cfg, const log::Logger& log,
                                                const Context& ctx = Context());

// A switch that turns TLS certificate checks off for a peer (kept for self-signed peers on
// premises): the setting, what the peer is and where (URLs without their passwords).
struct SkipVerifySwitch {
  std::string setting, what, peer;
};
// The switches that are on: the 2FA portal, LDAP, Redis (its switch, or "skip_verify" in the
// Redis address URL) and the queue.
std::vector<SkipVerifySwitch> SkipVerifySwitchesOn(const config::Config& cfg);
// One warning line on log for each switch that is on, naming the peer.
void LogSkipVerifySwitches(const config::Config& cfg, const log::Logger& log);

// The settings of the environment that begin with the program's prefix "ZARNEXCLOUD_" and that no
// part of the process reads (the back end, its tunnel server, configuration sync service and job
// runner, the built-in administrators, the deployment files), in the order given: most often a
// misspelt key, whose value the operator believes in force.
std::vector<std::string> UnknownSettings(const std::vector<std::string>& names);
// One warning "setting is not known: no part of the program reads it" (field "setting") for each
// such setting of the process's environment.
void WarnUnknownSettings(const log::Logger& log);

// A neighbour the back end calls: the setting that gives its address and the address.
struct Neighbour {
  std::string setting, address;
};
// The neighbours of the configuration: the uploader (UPLOADER_ADDR), the tunnel server's internal
// side in application type "local" (ZRP_SERVER_ADDR) and the configuration sync service
// (CONFIG_SYNC_ADDR), those with an address.
std::vector<Neighbour> Neighbours(const config::Config& cfg);
// Tries each neighbour's address with a TCP connection until it answers, ctx ends or patience has
// passed, then writes one warning line naming each neighbour it could not reach ("neighbour is not
// reachable", fields "setting", "address", "error"). Returns those neighbours.
std::vector<Neighbour> CheckNeighbours(const Context& ctx, const std::vector<Neighbour>& neighbours,
                                       std::chrono::milliseconds patience, const log::Logger& log);

// The tunnel server's settings from the environment: "failed init zrp server config: <cause>"
// when a value does not read, the validation's text when Validate refuses them.
Result<zrp::server::Config> ReadZrpConfig();

// What the assembly needs beyond the configuration; tests replace the listen address and the
// store.
struct ServerOptions {
  std::string backend_addr = ":8000";
  // The configuration sync service's listen address; empty: ":" and its port setting.
  std::string configsync_addr;
  std::function<Result<ChildPaths>()> child_paths = ChildPathsBesideExecutable;
  // The job runner's configuration record (read from the environment).
  std::function<Result<jobrunner::config::Config>()> jobrunner_config = [] {
    return jobrunner::config::ReadConfigFrom(zc::config::EnvironLookup());
  };
  // Told each step of the service layer's build as it begins (tests read the order).
  std::function<void(std::string_view)> on_step;
  // Given the built services before the queue subscriptions are made (tests add jobs of their own).
  std::function<void(::zc::service::ServicesContext&)> before_subscribe;
  // The tunnel server's settings, read and checked (Validate); none: no tunnel server (tests that
  // do not need one). A failure stops start-up.
  std::function<Result<zrp::server::Config>()> zrp_config = ReadZrpConfig;
  // The configuration sync service's settings (CONFIG_SYNC_...); none: no configuration sync
  // service (tests that do not need one). A failure stops start-up.
  std::function<Result<configsync::config::Config>()> configsync_config = [] {
    return configsync::config::ReadConfigFrom(zc::config::EnvironLookup());
  };
  // Its listeners: agents, internal API, public side (0: the configured public port), gRPC.
  struct ZrpPorts {
    int agent = 8080, internal = 8889, pub = 0, grpc = 8890;
  } zrp_ports;
  // How long the start-up check of the neighbours (CheckNeighbours) tries before it names those
  // it could not reach; zero: no check.
  std::chrono::milliseconds neighbour_patience = std::chrono::seconds(20);
  // How spans wait for their export when tracing is on (tests send them sooner).
  tracing::BatchOptions tracing_batch;
  // Waits for the database until ctx (the process context) ends.
  std::function<Result<std::shared_ptr<store::Store>>(const config::Config&, const log::Logger&, const Context&)>
      open_store = [](const config::Config& cfg, const log::Logger& log, const Context& ctx) {
        return OpenStore(cfg, log, ctx);
      };
};

// The span export of a run, when the back end's switch (ZARNEXCLOUD_OTEL_ENABLE) or the tunnel
// server's (ZARNEXRP_OTEL_ENABLE) is on: the process-wide tracer provider with the batching OTLP
// exporter of common/tracing, service "local-zarnexcloud". Spans leave in batches from a thread of
// their own; a collector that is away or slow costs requests nothing (spans beyond the queue are
// dropped and counted). Stop sends what is pending within its bound and makes spans record
// nothing any more; the destructor stops a run that was not stopped.
class TracingRun {
 public:
  // Null when both switches are off. The back end's collector and key when its switch is on,
  // else the tunnel server's; both on with two different collectors is said once at start.
  static std::shared_ptr<TracingRun> Start(const config::Config& cfg, const zrp::server::Config* zrp,
                                           const log::Logger& log, tracing::BatchOptions batch = {});
  explicit TracingRun(std::shared_ptr<tracing::TracerProvider> provider) : provider_(std::move(provider)) {}
  ~TracingRun();
  TracingRun(const TracingRun&) = delete;
  TracingRun& operator=(const TracingRun&) = delete;
  void Stop(std::chrono::milliseconds bound);

 private:
  std::mutex mu_;
  std::shared_ptr<tracing::TracerProvider> provider_;
};

// The servers of the process. Parts that this build does not contain yet are listed by
// NotBuilt() and skipped by start-up.
class Server final : public ServiceHost {
 public:
  Server(config::Config cfg, log::LogMap logs, std::unique_ptr<http::Server> backend);
  ~Server() override;

  std::string AppName() const override { return cfg_.App().AppName; }
  std::string LogDir() const override { return cfg_.Logs().LogDir; }
  void StartZrpServer() override;
  void RunBackendWindows(OneSlot<Error>& err_ch) override;
  void RunConfigSyncWindows(OneSlot<Error>& err_ch) override;
  void Shutdown() override;

  // The back end in the calling task: "backend server stopped with error: ...", or the
  // server-closed error joined with ErrSuccessExit() after a requested stop.
  Error RunBackendLinux();

  // The tunnel server's run, once that server is part of the build. A run that fails is logged
  // at error level and stops the process through the error channel like the other servers.
  void SetZrpRunner(std::function<Error(const Context&)> run) { zrp_run_ = std::move(run); }
  void SetErrorChannel(OneSlot<Error>* err_ch) { err_ch_ = err_ch; }
  // The configuration sync service's listener and the service behind it, when this run has one.
  void SetConfigSync(std::unique_ptr<http::Server> server, std::shared_ptr<configsync::service::Service> service);
  const std::shared_ptr<configsync::service::Service>& ConfigSyncService() const { return configsync_service_; }
  // The tunnel server, when this run has one.
  void SetZrpServer(std::shared_ptr<zrp::server::Server> s) { zrp_ = std::move(s); }
  const std::shared_ptr<zrp::server::Server>& ZrpServer() const { return zrp_; }
  // Ensures the built-in administrators before the back end serves (see admins.h); start-up
  // without a store has none to ensure.
  void SetCreateUsers(std::function<Error()> create_users) { create_users_ = std::move(create_users); }
  // Checks the neighbours once the servers run, in a task of its own that a stop ends.
  void StartNeighbourCheck(std::vector<Neighbour> neighbours, std::chrono::milliseconds patience);

  // The servers and steps that this build leaves out.
  static std::vector<std::string> NotBuilt();

  const log::LogMap& Logs() const { return logs_; }
  // The store every service runs on (null only where a test starts without one).
  const std::shared_ptr<store::Store>& Store() const { return store_; }
  void SetStore(std::shared_ptr<store::Store> s) { store_ = std::move(s); }
  config::Config& Config() { return cfg_; }
  http::Server& Backend() { return *backend_; }
  // Keeps what the back end's handler uses alive as long as the server.
  void KeepAlive(std::shared_ptr<void> p) { keep_alive_.push_back(std::move(p)); }
  // What Shutdown stops once the listeners have closed (the services' queue listening, cron
  // manager, event bus and clean-ups).
  void SetStopRunners(std::function<void()> stop) { stop_runners_ = std::move(stop); }
  // The run's span export (null when tracing is off): Shutdown sends what is pending, last.
  void SetTracing(std::shared_ptr<TracingRun> tracing) { tracing_ = std::move(tracing); }

 private:
  config::Config cfg_;
  log::LogMap logs_;
  std::vector<std::shared_ptr<void>> keep_alive_;
  std::unique_ptr<http::Server> backend_;
  std::unique_ptr<http::Server> configsync_;
  std::shared_ptr<configsync::service::Service> configsync_service_;
  std::shared_ptr<store::Store> store_;
  std::function<Error(const Context&)> zrp_run_;
  std::function<void()> zrp_stop_;
  std::shared_ptr<zrp::server::Server> zrp_;
  std::function<Error()> create_users_;
  std::function<void()> stop_runners_;
  OneSlot<Error>* err_ch_ = nullptr;
  std::function<void()> neighbours_stop_;
  std::shared_ptr<TracingRun> tracing_;
  // Tasks are declared last so that they are joined before the servers they use go away.
  std::vector<std::jthread> tasks_;
};

// Threads of the pool that runs the listeners' blocking routes: four per database connection
// (most blocking handlers wait on the database), at least 16 and at most 512; 64 when the
// database pool has no limit.
size_t HandlerThreads(const config::DbEnv& db);

// createBackendServer: the back end's loggers, the HTTP handler with the request middleware and
// the listener (not yet listening); then the tunnel server, the configuration sync service and the
// job runner. A step that cannot go on fails with the fatal check's text, "[<what>] <cause>":
// "[failed create backend] ...", "[failed init zrp logger] ...", the configuration sync
// service's "[failed init logger] ...", "[failed init service] ...", "[] ..." (a subscription)
// and "[failed init configsync handlers] ..."; the tunnel server's construction "fail to create
// zrpserver: ...".
Result<std::unique_ptr<Server>> NewRerozServer(const Context& ctx, config::Config cfg, const ServerOptions& opts);

// Runs everything until the first reported error (returned after the services are stopped) or
// until a stop request ends the service control loop (the process then exits with status 0).
// `on_clean_exit` is called in that case; main passes a function that exits the process.
Error RunServer(const Context& ctx, config::Config cfg, const ServerOptions& opts,
                std::function<void()> on_clean_exit);

}  // namespace zc::cloud::main
