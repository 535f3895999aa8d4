// What the files of zarnexdata's services share: the record of the handles that must be stopped,
// the start-up's fatal end, the queue settings and the options every REST surface takes; and the
// start of each service, one file each (backend.cpp, dictionary.cpp, query.cpp, scheduler.cpp,
// supplier.cpp). The process frame (server.h) calls these; they know nothing of it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/http/admission.h"
#include "common/http/router.h"
#include "common/http/server.h"
#include "data/auth/auth.h"
#include "data/config/config.h"
#include "data/db/postgres.h"
#include "data/queue/client.h"
#include "data/rest/frame.h"
#include "data/supplier/service.h"
#include "data/writer/rest/rest.h"
#include "data/writer/service.h"

namespace zc::data::backend::roder {
class Service;
}
namespace zc::data::scheduler {
class Service;
}

namespace zc::data::main {

// Ends the process with the log line "<what><err>": a start-up step that cannot go on. A step
// that failed because the start-up's stop ended its wait (err carries that stop's error) throws
// StartupStopped instead, on the start-up's thread, for Run to stop what had started.
[[noreturn]] void Fatal(std::string_view what, const Error& err);
struct StartupStopped {};
// The stop of the start-up under way, which Fatal compares a failure with; Run sets it first.
void SetStartupStop(Context stop);

// The handles of everything that must be stopped.
class Server {
 public:
  std::shared_ptr<db::Postgres> metadata;
  std::shared_ptr<auth::ZarnexDataAuthenticator> authenticator;
  std::shared_ptr<rest::Server> dictionaryWebServer;
  std::shared_ptr<storage::EventsStorageClient> dictionaryStorage;
  std::shared_ptr<writer::Service> writerService;
  std::shared_ptr<writer::rest::Server> writerWebServer;  // built, never served
  std::shared_ptr<supplier::Service> supplierService;
  std::shared_ptr<rest::Server> supplierWebServer;
  std::shared_ptr<storage::EventsStorageClient> writerStorage;
  std::shared_ptr<rest::Server> queryWebServer;
  std::shared_ptr<rest::Server> backendWebServer;
  std::shared_ptr<backend::roder::Service> provisioning;
  std::shared_ptr<storage::EventsStorageClient> queryStorage;
  std::shared_ptr<rest::Server> schedulerWebServer;
  std::shared_ptr<scheduler::Service> schedulerService;
  // The profiling listener: loopback only, on the configured port.
  std::shared_ptr<http::Server> debugWebServer;

  // Stops in order: the dictionary's web server, the writer's web server (which was never
  // served), the writer's event service (which writes what it buffered), the supplier's web server
  // and event service, the query service's web server, the back end's provisioning and web server,
  // the scheduler's web server (waiting up to 15 s for its requests), the task scheduler (which
  // waits for the runs in progress and closes its queue client), the profiling listener
  // (gracefully, up to 15 s). A failing step is logged with its message and the next one runs.
  // No acknowledged event depends on this order: the supplier answers a push only once the queue
  // has stored its events, and what the writer had not taken waits in its durable consumer.
  void Shutdown();
};

// The dictionary service, started and served (dictionary.cpp).
void StartDictionary(const config::Config& cfg, Server& srv);
// The supplier, started and served (supplier.cpp).
void StartSupplier(const config::Config& cfg, Server& srv);
// The query service, started and served (query.cpp).
void StartQuery(const config::Config& cfg, Server& srv);
// The analytics back end: account migrations, the cloud client, the token check and its REST
// surface, started and served (backend.cpp).
void StartBackend(const config::Config& cfg, Server& srv);
// The report scheduler: its migrations, the task scheduler with the stored tasks loaded in the
// background, and its REST surface, started and served (scheduler.cpp).
void StartScheduler(const config::Config& cfg, Server& srv);
// The queue settings with the host name a client is made with.
queue::Config QueueConfigOf(const config::Config& cfg, std::string host);
// The token checks, the admission of internal routes and the document setting of a surface.
data::rest::SurfaceOptions SurfaceOptionsOf(const config::Config& cfg, const Server& srv);
// What a service's requests do with the databases.
enum class Work {
  kReads,         // reads and changes that answer at once
  kEventQueries,  // also the users' queries on the event store, which may compute a while
};
// The router with the bound of ZARNEXDATA_POSTGRES_REQUEST_TIMEOUT on each wait of its requests'
// database work, so that a database that stops answering holds none of them for ever. A service
// of event queries keeps at least ZARNEXDATA_QUERY_STATEMENT_TIMEOUT and 10 s more: its server
// ends such a statement at that limit and says nothing while it computes; with no limit there
// (0) its requests keep no bound.
std::shared_ptr<http::Router> Bounded(const config::Config& cfg, std::shared_ptr<http::Router> router,
                                      Work work = Work::kReads);
// Who may call the internal (/secured) routes of the services.
std::shared_ptr<const http::ServiceAdmission> InternalAdmission(const config::Config& cfg);

}  // namespace zc::data::main
