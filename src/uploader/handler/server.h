// The uploader's HTTP server: the request middleware (request id under "requestID", access log,
// the 500 answer of a failing handler, "/swagger.json" refused), one request per connection, the
// API routes under /api/v1/uploader (every one blocking: they wait on storage, the database and
// child processes; the POST and PUT routes read their bodies as streams, with no size limit) with
// the frame's JSON error answers, and the documentation page.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/http/router.h"
#include "common/http/server.h"
#include "common/log.h"
#include "uploader/handler/api.h"
#include "uploader/service/uploader.h"

namespace zc::uploader::handler {

inline constexpr std::string_view kBasePath = "/api/v1/uploader";
inline constexpr std::string_view kListenAddr = ":8001";
// The longest wait for the next bytes of an upload's body.
inline constexpr std::chrono::seconds kBodyStallTimeout{120};
// How long a request's chain keeps its thread's place in the handler pool while it moves a file
// (http::ServerOptions::leave_pool_when_held): a short request waits no longer than about this
// behind steady transfers.
inline constexpr std::chrono::seconds kPoolPlaceHeld{2};
// The handler pool's threads that uploads never hold between them once they have given their
// places up: deletions and the reads of downloads always find one of them within about
// kPoolPlaceHeld. Uploads past the pool's threads and those that may leave it, less these, are
// answered 503 from their heads (http::ServerOptions::max_streams_on_pool).
inline constexpr size_t kThreadsKeptFromUploads = 16;

// The router of the service; handlers must outlive it. access_log receives the request lines.
http::Router BindAPI(UploaderHandlers& handlers, const log::Logger& access_log);

// The server options of the uploader on addr.
http::ServerOptions ServerOptionsFor(std::string addr, const log::Logger& service_log);

// Serves until stop ends, then shuts down gracefully: requests in progress may finish within
// graceful, after which the rest are cut ("HTTP server Shutdown: %v" is logged) and their
// contexts end. Handlers still running then finish on their own: the server's destructor waits
// for them. Fails only when the listener cannot be opened. on_listening, when given, learns the
// port once the listener is open.
Error Serve(http::Server& server, const Context& stop, std::chrono::seconds graceful, const log::Logger& service_log,
            const std::function<void(uint16_t)>& on_listening = {});

}  // namespace zc::uploader::handler
