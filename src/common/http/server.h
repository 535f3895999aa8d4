// The HTTP/1.1 server of every program's listeners.
//
// One event loop per core the process may run on (sched_getaffinity), each an Asio io_context
// run by one thread. The listener hands accepted connections to the loops in turn, and a
// connection stays on its loop for its whole life: its reads, its writes and its time-outs all
// happen there, with no locks and no strands. The server finds each request's route first
// (RouteHandler):
// - an inline route's chain (middleware and handler) runs on the loop at once, and its answer
//   leaves with one non-blocking send (what the socket does not take is written as the socket
//   drains). An inline handler must never wait: every other connection of its loop waits too.
// - a blocking route's chain runs as a fiber on the same loop (common/fiber): it starts at once,
//   and each time it waits (the database, Redis, the queue, an outside service, a sleep) the loop
//   serves its other connections until the wait is over. Its answer leaves as an inline one; its
//   Flush waits (as a fiber) until the bytes are written. Work a fiber hands to
//   fiber::RunBlocking runs on the handler pool. While the fiber runs the server watches the
//   connection: when the client closes it (or the server does), the request's context ends and
//   the fiber is woken, so a statement it waits for is cancelled. At most `max_fibers` run at
//   once; more are answered 503.
// - a threaded route's chain (Threaded, StreamedBody) runs on the handler pool (a fixed set of
//   threads, each woken on its own); its answer is handed back to the connection's loop, which
//   sends it. Its Flush waits until the bytes are written. Once the answer has started, a Write of
//   256 KiB or more hands its bytes to the loop at once and waits only until the bytes handed
//   over before them are written: a streamed body's next piece is made while the last one
//   leaves. A handler that takes the connection over (Hijack) leaves the pool's count for as
//   long as it runs, and the pool starts another thread in its place. So does a chain that has
//   waited `leave_pool_after` on its client (its body's next bytes, or room in the socket for its
//   answer), up to `max_threads_waiting_on_clients` of them at once: slow clients do not hold
//   the pool from the others. With `leave_pool_when_held`, a chain that has run that long gives
//   its place up at its next exchange with its client, busy or not, within the same bound: long
//   steady transfers do not hold it either. With `max_streams_on_pool`, a streamed route's
//   request past that many queued or running on the pool is answered 503 from its head, unread.
//   A streamed route may run a request that announces no body as a fiber instead
//   (RouteHandler::fiber_without_body), as a blocking route's.
//
// Time-outs: a connection must deliver a complete request head within `read_header_timeout`
// from its first byte (or from accept), a keep-alive connection may sit idle for
// `idle_timeout` between requests, a body must arrive within `read_body_timeout`, and each write
// must finish within `write_timeout`. Each connection keeps one deadline; each loop sweeps its
// connections a few times per shortest time-out and closes those past it. A body longer than
// `max_body_bytes` (or than its route's own limit) is answered 413 and the connection closed,
// before it is read when its length is announced; a head larger than
// `max_header_bytes` 431. A route that takes its body as a stream (StreamedBody) has no body limit;
// its body holds the connection for as long as it keeps coming: `read_body_timeout` is then the
// longest wait for its next bytes (time its handler takes to read what came does not count).
// Every socket the server opens is close-on-exec, so child processes
// never inherit the listener or a connection.
//
// Memory of bodies: the bytes of request bodies that servers hold (whole bodies as they arrive,
// and what each streamed body's buffer holds that its handler has not read yet) are counted
// against one BodyBudget, by default the process's, so that many large bodies at once cannot
// exhaust memory: a body that does not fit is answered 503 (at once when its announced length does
// not fit, else when its bytes reach the limit) and the connection closed, and the budget is given
// back when its request ends. A streamed body takes its part as its bytes come and gives it back
// as its handler reads them, so one announced and never sent holds nothing; it is answered 503 when
// not even its first bytes fit, and later bytes that find no room wait (unread, as when its buffer
// is full) until there is some. A route's head check (RouteHandler::head_check) refuses a request
// before any of its body is read; the router's 404 and 405 answers read no body either.
//
// Request heads count against the same budget: what a head holds in memory (its bytes, its list
// of fields, the part of a line still in the read buffer) past its first 8 KiB, from the read that
// takes it there until its request ends. A head that finds no room is answered 503 and the
// connection closed, so that heads that never end hold at most the budget, whatever the number of
// connections; ordinary heads are never counted.
//
// Connections: the connections that servers hold (the process's by default) are bounded below
// the descriptor limit (ConnectionBound). One accepted at the bound, or that finds no descriptor,
// has the oldest idle connection closed for it (between requests or before the first, nothing of
// a request read); only when none is idle is it refused, closed at once. One warning every 10 s
// at most says so, with the bound's counters.
//
//   zc::http::Server server(router, {.addr = ":8000"});
//   std::jthread t([&] { auto err = server.ListenAndServe(); ... });  // ErrServerClosed at the end
//   ...
//   auto [ctx, cancel] = zc::WithTimeout(zc::Context(), 10s);
//   server.Shutdown(ctx);
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/http/conn_bound.h"
#include "common/http/http.h"
#include "common/log.h"

namespace zc::tasks {
class WorkerPool;
}  // namespace zc::tasks

namespace zc::http {

// Returned by Serve and ListenAndServe after Shutdown or Close: "http: Server closed".
const Error& ErrServerClosed();

class Router;

// True where an inline handler runs: on a server's event loop, outside a fiber. Nothing may
// wait there (in a fiber, waits yield: fiber::InFiber()).
bool OnEventLoop();

// The bytes of request bodies and heads held in memory, counted by every server that shares it.
// Safe for concurrent use.
class BodyBudget {
 public:
  explicit BodyBudget(size_t limit) : limit_(limit) {}
  // Takes n bytes when they fit under the limit; false (and nothing taken) when they do not.
  bool TryTake(size_t n);
  void Give(size_t n);
  // Whether n more bytes would fit now (nothing is taken).
  bool Fits(size_t n) const;
  size_t InUse() const { return in_use_.load(std::memory_order_relaxed); }
  size_t Limit() const { return limit_.load(std::memory_order_relaxed); }
  void SetLimit(size_t limit) { limit_.store(limit, std::memory_order_relaxed); }

 private:
  std::atomic<size_t> limit_;
  std::atomic<size_t> in_use_{0};
};

// The budget every server of the process shares unless given its own: 256 MiB.
inline constexpr size_t kDefaultBodyBudgetBytes = 256u << 20;
const std::shared_ptr<BodyBudget>& ProcessBodyBudget();

struct ServerOptions {
  // "host:port"; an empty host or ":port" listens on every address, port 0 picks a free port.
  std::string addr = ":8000";
  // Event loops; 0: one per core this process may run on.
  int event_loops = 0;
  // The pool that runs threaded routes and the work fibers hand over (fiber::RunBlocking), when
  // it is shared with other servers or other work of the program. Without one the server makes
  // its own of `handler_threads` threads.
  std::shared_ptr<tasks::WorkerPool> handler_pool;
  int handler_threads = 64;
  // A threaded chain that has waited this long on its client (the next bytes of its streamed
  // body, or room in the socket for its answer) gives its pool thread's place to a new thread,
  // so that clients who send or read slowly do not hold the pool from the others; its own
  // thread goes on with it and ends with it. At most `max_threads_waiting_on_clients` such
  // threads at once per server (each holds its stack and what its request holds); past that a
  // waiting chain keeps its place. 0 in either: chains keep their places.
  std::chrono::milliseconds leave_pool_after = std::chrono::seconds(1);
  size_t max_threads_waiting_on_clients = 128;
  // A threaded chain that has run on its pool thread this long, busy or not, gives the thread's
  // place up as well, at its next exchange with its client (a read of its streamed body, a write
  // of its answer), within the same max_threads_waiting_on_clients: clients who send or read
  // steadily for a long time (large uploads and downloads) do not hold the pool from short
  // requests either. 0: only waits on clients count.
  std::chrono::milliseconds leave_pool_when_held = std::chrono::milliseconds(0);
  // Requests of streamed routes queued for or running on the handler pool at once; more are
  // answered 503 (Retry-After) from their heads, before any of their bodies is read. Below
  // handler_threads + max_threads_waiting_on_clients, clients that send their bodies slowly,
  // however many, leave the difference of the pool's threads to every other request once their
  // chains have given their places up, and a stream past the bound is refused at once instead of
  // queued behind them. 0: no bound.
  size_t max_streams_on_pool = 0;
  // Requests of blocking routes running at once as fibers, over every loop; more are answered
  // 503. Each holds a stack, of which it touches a few pages.
  size_t max_fibers = 10000;
  // The address space reserved per fiber stack (0: fiber::DefaultStackBytes(), 256 KiB).
  size_t fiber_stack_bytes = 0;

  size_t max_body_bytes = 64u << 20;
  // What the server holds of a streamed body that its handler has not read yet, per request (the
  // bytes held count against the body budget; the rest of the buffer does not).
  size_t stream_buffer_bytes = 1u << 20;
  // Where the bytes of bodies in memory are counted; none: ProcessBodyBudget().
  std::shared_ptr<BodyBudget> body_budget;
  // Where the connections this server holds are counted and bounded (conn_bound.h); none:
  // ProcessConnectionBound(), below the process's descriptor limit.
  std::shared_ptr<ConnectionBound> connection_bound;
  size_t max_header_bytes = 1u << 20;
  std::chrono::milliseconds read_header_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(120);
  std::chrono::milliseconds read_body_timeout = std::chrono::minutes(5);
  std::chrono::milliseconds write_timeout = std::chrono::minutes(5);
  // A client that ends its side of the connection once its request is in may be waiting for the
  // answer (a half-close) or may have gone; the two look alike. Its request runs on, and its
  // context ends once this long has passed without a byte of the answer leaving (an answer that
  // flows runs to its end: a client that has gone resets the connection it is written to). A
  // connection that breaks ends the context at once, as does 0 here.
  std::chrono::milliseconds client_end_grace = std::chrono::seconds(5);

  // An inline handler, or a fiber between two waits, that holds its loop longer than this is
  // reported on error_log with its route, once per request (0: nobody watches). Watched by
  // default in debug builds.
#ifdef NDEBUG
  std::chrono::milliseconds inline_watchdog{0};
#else
  std::chrono::milliseconds inline_watchdog{5};
#endif

  // Where the server reports what it cannot hand to anyone (a handler's exception, a failed
  // accept, a loop held too long). Lines carry no request data beyond method and path or route.
  log::Logger error_log;
};

class Server {
 public:
  // Serves every request with one handler: inline unless marked Blocking.
  Server(RouteHandler handler, ServerOptions options = {});
  // Serves the router's routes; each runs inline, as a fiber or on the handler pool as it was
  // registered.
  Server(const Router& router, ServerOptions options = {});
  // Close()s, then waits for the loops (which end once their fibers have) and for the threaded
  // handlers still running.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listening socket. A bad address or a port in use fails here.
  Error Listen();
  // The bound address ("127.0.0.1:41234") and port, once Listen succeeded.
  std::string Addr() const;
  uint16_t Port() const;

  // Accepts and serves connections until Shutdown or Close; binds first when Listen was not
  // called. The calling thread runs the first event loop. Returns ErrServerClosed() then, or the
  // error that stopped it (a failed bind).
  Error Serve();
  Error ListenAndServe() { return Serve(); }

  // Stops accepting, closes idle connections, lets requests in flight finish (their responses
  // carry "Connection: close"), then closes their connections. Returns nil once all are done, or
  // ctx.Err() when ctx ends first; the connections left are then closed at once.
  Error Shutdown(const zc::Context& ctx);
  // Closes the listener and every connection at once; the contexts of requests running as
  // fibers end, threaded handlers still running finish on their own; their writes fail.
  void Close();

  // Connections open now (hijacked ones not counted) — for tests and metrics.
  size_t OpenConnections() const;

  // The handler pool as this server sees it (for tests and metrics): chains whose threads have
  // given their places up (ServerOptions::leave_pool_after, leave_pool_when_held) and are still
  // running, requests queued for a thread of the pool (all of the pool's queue when it is
  // shared), and the requests of streamed routes the pool holds (ServerOptions::
  // max_streams_on_pool).
  struct PoolStats {
    size_t left_pool = 0;
    size_t queued = 0;
    size_t streams = 0;  // requests of streamed routes queued or running on the pool
  };
  PoolStats Pool() const;

  // The fibers of the server's loops and the memory of their stacks (asks every loop; for tests
  // and reports, not hot paths).
  struct FiberStats {
    size_t running = 0;
    size_t stacks = 0;          // in use and kept for reuse
    size_t stack_reserved = 0;  // address space
    size_t stack_resident = 0;  // bytes in memory
  };
  FiberStats Fibers() const;
  // Only the count of fibers alive on the server's loops: cheap enough to poll, where Fibers()
  // asks the kernel about every page of every stack.
  size_t RunningFibers() const;

  struct Impl;  // defined in server.cpp

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zc::http
