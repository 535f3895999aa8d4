/*
 * Brings the process up and takes it down under a service control handler. RunServer puts the
 * handler on a runner thread and waits on two slots; the handler's Execute calls Run, which
 * connects the database, migrates the schemas and starts the services one after another into a
 * shared Server. While Run works, a helper thread reads the control requests, and it must be
 * finished before Execute reads the same queue itself. The started Server, or the error of the
 * nginx start, then travels back to RunServer through its slot.
 */
#include "data/main/server.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/metrics/profiler.h"
#include "data/dictionary/catalog.h"
#include "data/logger/logger.h"
#include "data/main/eventschema.h"
#include "data/queue/client.h"
#include "data/schema/registry.h"
#include "data/storagefactory/factory.h"
#include "data/middleware/middleware.h"
#include "data/writer/rest/api.h"
#include "data/writer/metrics.h"

namespace zc::data::main {

namespace {

// Gives the writer the event tables' column types from the catalog. The mutex guards only ctx_,
// which one thread may replace while another is about to read it.
class CatalogDictionary final : public writer::DictionaryClient {
 public:
  explicit CatalogDictionary(dictionary::CatalogColumns c) : catalog_(std::move(c)) {}
  Result<storage::datatype::StorageColumnsTypes> GetSchemaColumns() override {
    Context ctx;
    {
      // Copies the context under the lock and queries outside it, so a slow catalog read doesn't
      // hold up EndWaitsWhen. A context set during a read takes effect from the next read.
      std::lock_guard lock(mu_);
      ctx = ctx_;
    }
    return catalog_.GetSchemaColumns(ctx);
  }
  void EndWaitsWhen(Context ctx) override {
    std::lock_guard lock(mu_);
    ctx_ = std::move(ctx);
  }

 private:
  dictionary::CatalogColumns catalog_;
  std::mutex mu_;
  Context ctx_;
};

// The writer: events store, "zd-writer" subscription to "zd.events", metrics, the service.
void StartWriter(const config::Config& cfg, Server& srv) {
  auto registry = std::make_shared<metrics::Registry>();  // the writer's own, never the default
  auto wm = writer::NewPrometheusMetricsRegistry(*registry);
  auto opened = storagefactory::NewClientByDialect(cfg.Postgres.DSN, cfg.EventStorage);
  if (opened.err) Fatal("events storage client creation error: ", opened.err);
  // The subscription is a durable consumer (joined as the client's queue group) so that a restart
  // resumes after the last message taken.
  auto sub = QueueConfigOf(cfg, "zd-server").NewClient("zd-writer", "zd.events", true);
  if (!sub) Fatal("failed to create events writer queue client: ", sub.error());
  // Reads the catalog over the same connection object the writer stores events through, so it
  // describes the tables being written to.
  auto dict = std::make_shared<CatalogDictionary>(
      dictionary::CatalogColumns(opened.client->GetConnection(), opened.dialect));
  writer::Options opts;
  opts.batch_size = cfg.EventStorage.BatchSize;
  opts.batch_flush_period = std::chrono::seconds(cfg.EventStorage.BatchTimeoutSec);
  // StartSupplier reads this handle to build its own catalog and fails without it, so the writer
  // has to start before the supplier.
  srv.writerStorage = opened.client;
  srv.writerService = std::make_shared<writer::Service>(
      writer::BatchWriterOf(opened.client), writer::SubscriberOf(std::shared_ptr<queue::Client>(std::move(*sub))), wm,
      dict, opts);
  if (auto err = srv.writerService->Start(); err) Fatal("writer service start error: ", err);
  auto requests = std::make_shared<middleware::MetricsRegistry>(registry, "writer");
  if (const auto& spec = writer::rest::SpecJSON(); !spec) Fatal("failed to load swagger spec: ", spec.error());
  srv.writerWebServer = std::make_shared<writer::rest::Server>(
      writer::rest::NewHandler(requests, requests->Handler(), cfg.Build.ShowSwaggerApi), writer::rest::kPort);
}

// _Exit runs no destructors or exit handlers while other threads still work; it doesn't flush
// stdio either, hence the fflush before it.
[[noreturn]] void ExitAfterListenerError(const Error& err) {
  logger::Log().WithError(err).Error("debug and profiler web-server start error");
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace

http::ServerOptions ProfilingServerOptions(int64_t port) {
  http::ServerOptions opts;
  opts.addr = fmt::format("127.0.0.1:{}", port);
  opts.event_loops = 1;
  opts.handler_threads = 2;
  opts.read_header_timeout = std::chrono::seconds(15);
  opts.read_body_timeout = std::chrono::seconds(15);
  opts.write_timeout = std::chrono::seconds(15);
  opts.idle_timeout = std::chrono::seconds(60);
  return opts;
}

std::shared_ptr<http::Server> StartProfilingListener(int64_t port) {
  auto server = std::make_shared<http::Server>(http::Blocking(zc::metrics::ProfilingHandler("/secured/debug/pprof")),
                                               ProfilingServerOptions(port));
  // Listens before the thread starts, so a bind failure is found here and the address logged next
  // is the bound one.
  if (auto err = server->Listen(); err) ExitAfterListenerError(err);
  logger::Log().WithField("addr", server->Addr()).Info("starting debug and profiler web-server");
  std::thread([server] {
    auto err = server->Serve();
    // ErrServerClosed is what Serve returns after an ordinary Shutdown, so only other errors end
    // the process.
    if (err && !Is(err, http::ErrServerClosed())) ExitAfterListenerError(err);
    logger::Log().Info("debug and profiler web-server stopped");
  }).detach();
  return server;
}

// The order matters: logging first, then the stop that Fatal consults, the database, the
// migrations, the authenticator and last the services. On a stop it returns a Server that may be
// only partly filled, so callers must expect null handles.
std::shared_ptr<Server> Run(const config::Config& cfg, const Context& stop) {
  logger::Init(cfg.Log.Level, {logger::NewRotateFileHook(cfg.Log.Dir)});
  // A misspelt key leaves its setting at its default: said once, at start.
  {
    std::vector<std::string> names;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      // Keeps the part before the first '=': "A=b=c" gives "A". An entry without '=' is kept
      // whole, since find then returns npos.
      std::string_view entry(*e);
      names.emplace_back(entry.substr(0, entry.find('=')));
    }
    for (const auto& name : config::UnknownSettings(names)) {
      logger::Log().WithField("setting", name).Warn("setting is not known: no part of the program reads it");
    }
  }
  // Must come before the first step that can call Fatal, and on this thread, because Fatal
  // compares both the stop's error and the thread id.
  SetStartupStop(stop);
  auto srv = std::make_shared<Server>();
  srv->metadata = db::ConnectPostgresWithPool(cfg.Postgres.DSN, cfg.Postgres.ToPoolConfig(), stop);
  if (!srv->metadata) return srv;  // the stop came while the database was not answering
  srv->metadata->StopWaitsWhen(stop);
  try {
    // The field registry is seeded before any service reads it, and the event tables reach their
    // current columns before any service writes them.
    if (auto err = schema::PostgresRepository(srv->metadata).Migrate(); err) Fatal("Schema migrations failed: ", err);
    {
      auto events = storagefactory::NewClientByDialect(cfg.Postgres.DSN, cfg.EventStorage);
      if (events.err) Fatal("events storage client creation error: ", events.err);
      // This client serves the migration alone. The error is kept until the client is closed,
      // because Fatal doesn't return.
      const Error err = MigrateEventsSchema(cfg, srv->metadata, events.client, events.dialect);
      (void)events.client->Close();
      if (err) Fatal("Schema update error: ", err);
    }
    auth::Options auth_opts;
    auth_opts.service_token = cfg.Run.InternalAPIToken;
    auto authenticator = auth::ZarnexDataAuthenticator::New(cfg.Services.BackendURL, std::move(auth_opts));
    if (!authenticator) Fatal("authenticator creation failed: ", authenticator.error());
    srv->authenticator = *authenticator;
    // Runs in list order on this thread. The stop is checked before each start, so one that
    // arrives during a step lets no later service begin.
    for (auto start : {StartDictionary, StartWriter, StartSupplier, StartQuery, StartBackend, StartScheduler}) {
      if (stop.Done()) return srv;
      start(cfg, *srv);
    }
    if (stop.Done()) return srv;
    srv->debugWebServer = StartProfilingListener(cfg.Run.ProfilerPort);
  } catch (const StartupStopped&) {
    // A wait of a step ended on the stop: what started before it is in srv.
  }
  return srv;
}

namespace {

// Control requests that come while the services start: a stop or shutdown ends the start-up's
// stop context (Run then starts nothing more), an interrogation is answered. Finish hands the
// requests that follow back to the caller.
class StartupRequests {
 public:
  // The thread starts in the constructor's body, once all members are initialised. It keeps a
  // pointer to status and a reference to requests, so both must outlive this object.
  StartupRequests(service::RequestQueue& requests, const service::StatusReporter& status, CancelFunc stop)
      : requests_(requests) {
    thread_ = std::thread([this, report = &status, stop = std::move(stop)] {
      for (;;) {
        const auto r = requests_.Pop();
        // The wake-up request is told from real ones by command 0 together with this object's own
        // address as context.
        if (r.cmd == 0 && r.context == reinterpret_cast<uintptr_t>(this)) return;  // Finish's
        if (r.cmd == static_cast<uint32_t>(service::ServiceCmd::Stop) ||
            r.cmd == static_cast<uint32_t>(service::ServiceCmd::Shutdown)) {
          // Set before the stop is triggered, so the flag already holds when Run returns because
          // of it. The loop goes on and still answers interrogations until Finish.
          stopped_ = true;
          stop();
        } else if (r.cmd == static_cast<uint32_t>(service::ServiceCmd::Interrogate)) {
          (*report)(r.current_status);
        } else {
          logger::Log().WithField("cmd", static_cast<int64_t>(r.cmd)).Debug("unexpected control request");
        }
      }
    });
  }
  ~StartupRequests() { (void)Finish(); }
  // Whether a stop or shutdown came.
  bool Finish() {
    // After the first call the thread is no longer joinable, so a repeat, such as the
    // destructor's, only returns the stored answer. The join ensures that just one reader of the
    // queue is left.
    if (thread_.joinable()) {
      service::ChangeRequest wake;
      wake.context = reinterpret_cast<uintptr_t>(this);
      requests_.Push(wake);
      thread_.join();
    }
    return stopped_;
  }

 private:
  service::RequestQueue& requests_;
  std::atomic<bool> stopped_{false};
  std::thread thread_;
};

}  // namespace

std::pair<bool, uint32_t> WinServiceWrapper::Execute(const std::vector<std::string>&, service::RequestQueue& requests,
                                                     const service::StatusReporter& status) {
  using service::ServiceState;
  status({ServiceState::StartPending});
  service::LogToSyslog("info", "Starting Reports service");
  auto [stop, ask_stop] = WithCancel(Context::Background());
  StartupRequests early(requests, status, ask_stop);
  auto srv = Run(cfg_, stop);
  // Finish is called even when Run completed normally: a stop may have come after Run's last
  // check, and then nginx is not started.
  if (early.Finish()) {
    logger::Log().Info("a stop was asked for during start-up");
    status({ServiceState::StopPending});
    srv->Shutdown();
    status({ServiceState::Stopped});
    return {false, 0};
  }
  // nginx starts only after the services have, and Running is reported only once it is up.
  auto nginx = service::RunNginxCmd(cfg_.Run.OemVendor, service::ChildPathsBesideExecutable);
  if (!nginx) {
    err_ch_.Send(nginx.error());
    return {true, 1};
  }
  status({ServiceState::Running, service::kAcceptStop | service::kAcceptShutdown});
  // Wakes RunServer, which returns this Server to its caller; both then share ownership.
  srv_ch_.Send(srv);
  for (;;) {
    auto r = requests.Pop();
    if (r.cmd == static_cast<uint32_t>(service::ServiceCmd::Stop) ||
        r.cmd == static_cast<uint32_t>(service::ServiceCmd::Shutdown)) {
      status({ServiceState::StopPending});
      // nginx is stopped before the services, the reverse of the start.
      service::StopNginx(*nginx);
      srv->Shutdown();
      status({ServiceState::Stopped});
      return {false, 0};
    }
    if (r.cmd == static_cast<uint32_t>(service::ServiceCmd::Interrogate)) {
      status(r.current_status);
      continue;
    }
    logger::Log().WithField("cmd", static_cast<int64_t>(r.cmd)).Debug("unexpected control request");
  }
}

Result<std::shared_ptr<Server>> RunServer(const config::Config& cfg) {
  auto interactive = service::IsInteractive();
  if (!interactive) return Fail(interactive.error());
  const std::string name = cfg.Run.OemVendor;
  if (!*interactive) service::RegisterEventSource(name);
  // Both slots outlive the runner's thread, which ends the process.
  static service::OneSlot<std::shared_ptr<Server>> srv_ch;
  static service::OneSlot<Error> err_ch;
  // Both slots signal one condition variable, so a single wait covers whichever is filled first.
  auto mu = std::make_shared<std::mutex>();
  auto cv = std::make_shared<std::condition_variable>();
  srv_ch.ShareWaitWith(mu, cv);
  err_ch.ShareWaitWith(mu, cv);
  // Allocated once and never deleted, because the detached runner thread uses it until the process
  // ends. It stores references to the slots, which are static for the same reason.
  static WinServiceWrapper* handler = new WinServiceWrapper(cfg, srv_ch, err_ch);
  std::thread([name, interactive = *interactive] {
    Error err = interactive ? service::RunConsole(name, *handler) : service::RunServiceManager(name, *handler);
    if (!err) {
      std::fflush(nullptr);
      std::_Exit(0);
    }
    // A failed start has already put its error on the error slot.
  }).detach();
  for (;;) {
    // The slots take the shared lock themselves: wait without holding it while receiving.
    if (auto s = srv_ch.TryReceive()) return *s;
    if (auto e = err_ch.TryReceive()) return Fail(*e);
    std::unique_lock lock(*mu);
    // The slots are checked without the lock, so a send can fall between the checks and this wait
    // and its signal be missed. The timeout limits that delay to about 200 ms.
    cv->wait_for(lock, std::chrono::milliseconds(200));
  }
}

}  // namespace zc::data::main
