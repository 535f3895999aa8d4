// The HTTP/1.1 server of every program's listeners.
//
// Connections are read and written on a few Asio io threads. The server finds each request's
// route first (RouteHandler): an inline route's chain runs on the io thread that read the
// request (Flush then writes synchronously there); a blocking route's chain runs on a pool of
// handler threads (a thread per running request, kept for reuse while idle), so it may wait on
// a database, a child process or a hijacked connection without stalling other connections; its
// Flush hands the bytes to the connection's io thread and waits until they are written.
//
// Time-outs: a connection must deliver a complete request head within `read_header_timeout`
// from its first byte (or from accept), a keep-alive connection may sit idle for
// `idle_timeout` between requests, a body must arrive within `read_body_timeout`, and each write
// must finish within `write_timeout`. A body longer than `max_body_bytes` is answered 413 and
// the connection closed; a head larger than `max_header_bytes` 431.
//
//   zc::http::Server server(router, {.addr = ":8000"});
//   std::jthread t([&] { auto err = server.ListenAndServe(); ... });  // ErrServerClosed at the end
//   ...
//   auto [ctx, cancel] = zc::WithTimeout(zc::Context(), 10s);
//   server.Shutdown(ctx);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/http/http.h"
#include "common/log.h"

namespace zc::http {

// Returned by Serve and ListenAndServe after Shutdown or Close: "http: Server closed".
const Error& ErrServerClosed();

struct ServerOptions {
  // "host:port"; an empty host or ":port" listens on every address, port 0 picks a free port.
  std::string addr = ":8000";
  // Event loops (threads that read and write connections and run inline handlers); 0: one per
  // core this process may run on.
  int event_loops = 0;
  // Upper bound of handler threads running at once; further requests wait for a free one.
  int max_handler_threads = 1024;
  // A handler thread with no work for this long ends.
  std::chrono::milliseconds handler_thread_idle = std::chrono::seconds(30);

  size_t max_body_bytes = 64u << 20;
  size_t max_header_bytes = 1u << 20;
  std::chrono::milliseconds read_header_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(120);
  std::chrono::milliseconds read_body_timeout = std::chrono::minutes(5);
  std::chrono::milliseconds write_timeout = std::chrono::minutes(5);

  // Where the server reports what it cannot hand to anyone (a handler's exception, a failed
  // accept). Lines carry no request data beyond method and path.
  log::Logger error_log;
};

class Router;

// True on a thread of a server's event loop, where nothing may block.
bool OnEventLoop();

class Server {
 public:
  // Serves every request with one handler: inline unless marked Blocking.
  Server(RouteHandler handler, ServerOptions options = {});
  // Serves the router's routes; each runs inline or on the handler threads as it was registered.
  Server(const Router& router, ServerOptions options = {});
  ~Server();  // Close()s and waits for the server's threads
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listening socket. A bad address or a port in use fails here.
  Error Listen();
  // The bound address ("127.0.0.1:41234") and port, once Listen succeeded.
  std::string Addr() const;
  uint16_t Port() const;

  // Accepts and serves connections until Shutdown or Close; binds first when Listen was not
  // called. Returns ErrServerClosed() then, or the error that stopped it (a failed bind).
  Error Serve();
  Error ListenAndServe() { return Serve(); }

  // Stops accepting, closes idle connections, lets requests in flight finish (their responses
  // carry "Connection: close"), then closes their connections. Returns nil once all are done, or
  // ctx.Err() when ctx ends first; the connections left are then closed at once.
  Error Shutdown(const zc::Context& ctx);
  // Closes the listener and every connection at once; handlers still running finish on their
  // own, their writes fail.
  void Close();

  // Connections open now (hijacked ones not counted) — for tests and metrics.
  size_t OpenConnections() const;

  struct Impl;  // defined in server.cpp

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zc::http
