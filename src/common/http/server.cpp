#include "common/http/server.h"

#include <poll.h>
#include <pthread.h>

#include <algorithm>

#include "common/http/server_internal.h"
#include "common/signals.h"

namespace zc::http {

namespace frame {

thread_local bool on_event_loop = false;
thread_local Loop* current_loop = nullptr;

// ---- Loop ---------------------------------------------------------------------------------------

void Loop::Add(Conn* c) {
  c->prev = nullptr;
  c->next = conns;
  if (conns) conns->prev = c;
  conns = c;
}

void Loop::Remove(Conn* c) {
  if (c->prev) {
    c->prev->next = c->next;
  } else if (conns == c) {
    conns = c->next;
  }
  if (c->next) c->next->prev = c->prev;
  c->prev = c->next = nullptr;
}

void Loop::AddIdle(Conn* c, Clock::time_point since) {
  c->in_idle = true;
  c->idle_since = since;
  c->idle_next = nullptr;
  c->idle_prev = idle_last;
  if (idle_last) {
    idle_last->idle_next = c;
  } else {
    idle_first = c;
    oldest_since.store(since.time_since_epoch().count(), std::memory_order_relaxed);
  }
  idle_last = c;
  // The loop's thread alone writes the count.
  idle.store(idle.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void Loop::RemoveIdle(Conn* c) {
  if (!c->in_idle) return;
  c->in_idle = false;
  if (c->idle_next) {
    c->idle_next->idle_prev = c->idle_prev;
  } else {
    idle_last = c->idle_prev;
  }
  if (c->idle_prev) {
    c->idle_prev->idle_next = c->idle_next;
  } else {
    idle_first = c->idle_next;
    oldest_since.store(idle_first ? idle_first->idle_since.time_since_epoch().count() : INT64_MAX,
                       std::memory_order_relaxed);
  }
  c->idle_prev = c->idle_next = nullptr;
  idle.store(idle.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
}

void Loop::CloseOldestIdle(std::shared_ptr<ConnectionBound> bound, int64_t asked_at) {
  // Tells the bound the close is done, also when the loop ends with it still queued.
  struct Ask {
    std::shared_ptr<ConnectionBound> bound;
    Loop* loop;
    Ask(std::shared_ptr<ConnectionBound> b, Loop* l) : bound(std::move(b)), loop(l) {}
    Ask(Ask&& o) noexcept : bound(std::move(o.bound)), loop(o.loop) {}
    ~Ask() {
      if (bound) bound->Closed(nullptr, false);
    }
    void Done(bool closed) { std::exchange(bound, nullptr)->Closed(loop, closed); }
  };
  asio::post(ioc, [ask = Ask(std::move(bound), this), asked_at]() mutable {
    Loop& loop = *ask.loop;
    // Only a connection idle since before the ask: one that became idle after it (the newcomer
    // itself, maybe) stays.
    Conn* c = loop.idle_first;
    const bool close = c != nullptr && c->idle_since.time_since_epoch().count() <= asked_at;
    ask.Done(close);
    if (close) c->Close();
  });
}

void Loop::Sweep() {
  if (this == srv.loops.front().get()) srv.TrimAfterCloses();
  auto now = Clock::now();
  for (Conn* c = conns; c != nullptr;) {
    Conn* next = c->next;  // c may leave the list
    c->CheckDeadline(now);
    c = next;
  }
}

void Loop::ScheduleSweep() {
  sweep.expires_after(srv.sweep_period);
  sweep.async_wait([this](const error_code& ec) {
    if (ec) return;
    Sweep();
    ScheduleSweep();
  });
}

void Loop::HandBack(std::shared_ptr<Conn> c) {
  bool post;
  {
    std::lock_guard lock(done_mu);
    done.push_back(std::move(c));
    post = !drain_posted;
    drain_posted = true;
  }
  if (post) asio::post(ioc, [this] { DrainDone(); });
}

void Loop::DrainDone() {
  {
    std::lock_guard lock(done_mu);
    draining.swap(done);
    drain_posted = false;
  }
  for (auto& c : draining) c->AfterPool();
  draining.clear();
}

void Loop::Resumed(fiber::Task* task) {
  const Conn& c = *static_cast<Conn::FiberRun*>(task)->conn;
  {
    std::lock_guard lock(watch_mu);
    watch_route = c.WatchName();
    watch_fiber = true;
    watch_reported = false;
  }
  Held();
}

void Loop::Held() {
  inline_since.store(Clock::now().time_since_epoch().count());
  // After the store: a watchdog about to sleep either sees the hold or has set watch_idle first
  // (both sequentially consistent), and then the one loop that takes the flag wakes it.
  if (srv.watch_idle.load() && srv.watch_idle.exchange(false)) {
    srv.watch_wakes.fetch_add(1);
    srv.watch_wakes.notify_one();
  }
}

void Loop::CloseAll() {
  while (conns) conns->Close();
}

void Loop::CloseIdle() {
  for (Conn* c = conns; c != nullptr;) {
    Conn* next = c->next;
    c->CloseIfIdle();
    c = next;
  }
}

}  // namespace frame

// ---- BodyBudget ---------------------------------------------------------------------------------

bool BodyBudget::TryTake(size_t n) {
  const size_t limit = Limit();
  size_t cur = in_use_.load(std::memory_order_relaxed);
  do {
    if (n > limit || cur > limit - n) return false;
  } while (!in_use_.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
  return true;
}

void BodyBudget::Give(size_t n) { in_use_.fetch_sub(n, std::memory_order_relaxed); }

bool BodyBudget::Fits(size_t n) const {
  const size_t limit = Limit();
  const size_t cur = InUse();
  return n <= limit && cur <= limit - n;
}

const std::shared_ptr<BodyBudget>& ProcessBodyBudget() {
  static const auto budget = std::make_shared<BodyBudget>(kDefaultBodyBudgetBytes);
  return budget;
}

// ---- Server::Impl -------------------------------------------------------------------------------

Server::Impl::Impl(std::function<const RouteHandler&(Request&)> r, ServerOptions o)
    : route(std::move(r)), opt(std::move(o)) {
  auto [ctx, cancel] = zc::WithCancel(zc::Context());
  base_ctx = ctx;
  cancel_base = cancel;
  budget = opt.body_budget ? opt.body_budget : ProcessBodyBudget();
  conn_bound = opt.connection_bound ? opt.connection_bound : ProcessConnectionBound();
  pool = opt.handler_pool;  // or one of the server's own, made when serving starts
  int n = opt.event_loops > 0 ? opt.event_loops : zc::AllowedCores();
  for (int i = 0; i < n; ++i) loops.push_back(std::make_unique<Loop>(*this));
  // Each loop looks at its deadlines a few times per shortest time-out.
  auto shortest = std::min({opt.read_header_timeout, opt.idle_timeout, opt.read_body_timeout, opt.write_timeout});
  if (opt.client_end_grace.count() > 0) shortest = std::min(shortest, opt.client_end_grace);
  sweep_period = std::clamp<Clock::duration>(shortest / 8, std::chrono::milliseconds(5), std::chrono::milliseconds(250));
}

Server::Impl::~Impl() = default;

void Server::Impl::StartAccept() {
  if (shutting_down || !acceptor || !acceptor->is_open()) return;
  acceptor->async_wait(tcp::acceptor::wait_read, [this](const error_code& ec) {
    if (ec || shutting_down) return;
    OnAcceptable();
  });
}

void Server::Impl::OnAcceptable() {
  // Take what the backlog holds (up to a bound, so the first loop's own connections get served).
  for (int i = 0; i < 64; ++i) {
    sockaddr_storage sa{};
    socklen_t len = sizeof(sa);
    int fd = ::accept4(acceptor->native_handle(), reinterpret_cast<sockaddr*>(&sa), &len,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) break;
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      if ((err == EMFILE || err == ENFILE) && OutOfDescriptors(err)) continue;
      if (err != EMFILE && err != ENFILE) {
        // Out of memory: wait a little rather than spin.
        conn_bound->Warn(opt.error_log, "accept error: " + ErrnoText(err) + "; retrying");
        RetryAcceptAfter(std::chrono::milliseconds(100));
      }
      return;
    }
    if (conn_bound->Take() > conn_bound->Limit()) {
      if (!ConnectionBound::MakeRoom(conn_bound)) {
        // At the bound and nothing idle to close for it: refused.
        conn_bound->NoteRefused();
        conn_bound->Give();
        ::close(fd);
        conn_bound->Warn(opt.error_log, "a connection refused at the bound: none is idle");
        continue;
      }
      conn_bound->Warn(opt.error_log, "idle connections closed to make room at the bound");
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::string remote = FormatAddress(reinterpret_cast<sockaddr*>(&sa));
    const size_t now_open = open.fetch_add(1) + 1;
    if (now_open > trim_mark.load(std::memory_order_relaxed)) trim_mark.store(now_open, std::memory_order_relaxed);
    Loop& loop = *loops[next_loop++ % loops.size()];
    if (&loop == loops[0].get()) {
      StartConn(loop, fd, std::move(remote));
    } else {
      asio::post(loop.ioc, [this, &loop, fd, remote = std::move(remote)]() mutable { StartConn(loop, fd, std::move(remote)); });
    }
  }
  StartAccept();
}

bool Server::Impl::OutOfDescriptors(int err) {
  // Accept fails so whether or not a client waits: wait for one before closing anything for it.
  pollfd waiting{acceptor->native_handle(), POLLIN, 0};
  if (::poll(&waiting, 1, 0) != 1) {
    StartAccept();
    return false;
  }
  conn_bound->NoteOutOfDescriptors();
  if (conn_bound->Pending() > 0 || ConnectionBound::MakeRoom(conn_bound)) {
    // An idle connection is being closed: accept again once it has (the closes happen on their
    // loops, in a moment).
    conn_bound->Warn(opt.error_log, "accept error: " + ErrnoText(err) + "; idle connections closed to make room");
    RetryAcceptAfter(std::chrono::milliseconds(2));
    return false;
  }
  // None is idle: the client waiting longest is refused, so that clients do not wait in the
  // backlog for a descriptor.
  const int refused = RefuseWithSpareDescriptor(acceptor->native_handle(), *conn_bound);
  if (refused == 0) {
    conn_bound->Warn(opt.error_log, "accept error: " + ErrnoText(err) + "; a connection refused: none is idle");
    return true;
  }
  if (refused == EAGAIN || refused == EWOULDBLOCK) {
    StartAccept();
    return false;
  }
  conn_bound->Warn(opt.error_log, "accept error: " + ErrnoText(err) + "; retrying");
  RetryAcceptAfter(std::chrono::milliseconds(100));
  return false;
}

void Server::Impl::RetryAcceptAfter(std::chrono::milliseconds wait) {
  if (!accept_retry) accept_retry.emplace(loops[0]->ioc);
  accept_retry->expires_after(wait);
  // Accepts at once: the clients that wait raise no new event.
  accept_retry->async_wait([this](const error_code& ec) {
    if (!ec && !shutting_down && acceptor && acceptor->is_open()) OnAcceptable();
  });
}

void Server::Impl::StartConn(Loop& loop, int fd, std::string remote) {
  if (shutting_down) {
    ::close(fd);
    ConnClosed();
    return;
  }
  std::make_shared<Conn>(loop, fd, std::move(remote))->Start();
}

void Server::Impl::OnEveryLoop(const std::function<void(Loop&)>& fn) {
  // A loop's part of the call: taken either by the loop, which runs fn, or by the caller once it
  // has waited long enough, so that fn (and what it refers to) is never used after the caller
  // has gone on.
  struct Part {
    std::atomic<int> state{0};  // 0 queued, 1 taken by the loop, 2 given up by the caller
    std::promise<void> done;
  };
  std::vector<std::pair<std::shared_ptr<Part>, std::future<void>>> parts;
  for (auto& l : loops) {
    bool running, stopping;
    {
      std::lock_guard lock(mu);
      running = l->running;
      stopping = loops_stopping;
    }
    if (running && stopping && l.get() != current_loop) {
      // It is about to end; Serve closes what it leaves.
      continue;
    }
    if (!running || l.get() == current_loop) {
      fn(*l);
      continue;
    }
    auto part = std::make_shared<Part>();
    parts.emplace_back(part, part->done.get_future());
    asio::post(l->ioc, [&fn, loop = l.get(), part] {
      int queued = 0;
      if (!part->state.compare_exchange_strong(queued, 1, std::memory_order_acq_rel)) return;
      fn(*loop);
      part->done.set_value();
    });
  }
  auto until = Clock::now() + std::chrono::seconds(2);
  for (auto& [part, done] : parts) {
    if (done.wait_until(until) == std::future_status::ready) continue;
    int queued = 0;
    if (part->state.compare_exchange_strong(queued, 2, std::memory_order_acq_rel)) {
      // A loop held by a handler that does not return: go on without it.
      opt.error_log.Error("http: an event loop did not answer within 2 s");
      continue;
    }
    done.wait();  // the loop has just taken it: fn ends in a moment
  }
}

void Server::Impl::StopLoops() {
  {
    std::lock_guard lock(mu);
    if (loops_stopping) return;
    loops_stopping = true;
  }
  for (auto& l : loops) {
    asio::post(l->ioc, [loop = l.get()] {
      loop->sweep.cancel();
      loop->work.reset();
      loop->StopWhenIdle();  // a fiber still running ends first (its context has ended)
    });
  }
}

void Server::Impl::Watch() {
  const auto limit = opt.inline_watchdog;
  const auto period = std::max<std::chrono::milliseconds>(limit / 2, std::chrono::milliseconds(1));
  auto none_held = [this] {
    return std::all_of(loops.begin(), loops.end(), [](const auto& l) { return l->inline_since.load() == 0; });
  };
  while (!watchdog_stop) {
    // An idle server costs the watchdog nothing: it sleeps until a loop is held or the server stops.
    if (none_held()) {
      const uint64_t seen = watch_wakes.load();
      watch_idle.store(true);
      if (none_held() && !watchdog_stop) watch_wakes.wait(seen);
      watch_idle.store(false);
      continue;
    }
    std::this_thread::sleep_for(period);
    auto now = Clock::now().time_since_epoch().count();
    for (auto& l : loops) {
      int64_t since = l->inline_since.load();
      if (since == 0 || now - since < std::chrono::duration_cast<Clock::duration>(limit).count()) continue;
      std::string route;
      bool in_fiber = false;
      {
        std::lock_guard lock(l->watch_mu);
        if (l->watch_reported || l->inline_since.load() != since) continue;
        l->watch_reported = true;
        route = l->watch_route;
        in_fiber = l->watch_fiber;
      }
      if (in_fiber) {
        opt.error_log.WithField("route", route)
            .Errorf("http: the fiber of {} has held its event loop for more than {} ms without waiting; hand "
                    "blocking work to fiber::RunBlocking or mark the route threaded",
                    route, limit.count());
      } else {
        opt.error_log.WithField("route", route)
            .Errorf("http: inline handler of {} has held its event loop for more than {} ms; mark the route blocking",
                    route, limit.count());
      }
    }
  }
}

// ---- Server -------------------------------------------------------------------------------------

bool OnEventLoop() { return on_event_loop && !fiber::InFiber(); }

const Error& ErrServerClosed() {
  static const Error& err = *new Error(NewError("http: Server closed"));
  return err;
}

Server::Server(RouteHandler handler, ServerOptions options)
    : impl_(std::make_shared<Impl>(
          [h = std::move(handler)](Request&) -> const RouteHandler& { return h; }, std::move(options))) {}

Server::Server(const Router& router, ServerOptions options)
    : impl_(std::make_shared<Impl>([router](Request& r) -> const RouteHandler& { return router.Route(r); },
                                   std::move(options))) {}

Server::~Server() {
  Close();
  std::unique_lock lock(impl_->mu);
  // Serve has left (its loops are done), and no blocking handler uses a connection any more.
  while (impl_->serving || impl_->in_pool.load() != 0) impl_->cv.wait_for(lock, std::chrono::milliseconds(5));
}

Error Server::Listen() {
  std::lock_guard lock(impl_->mu);
  if (impl_->closed || impl_->shutting_down) return ErrServerClosed();
  if (impl_->listening) return {};
  const std::string& addr = impl_->opt.addr;
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return NewError(fmt::format("listen tcp {}: missing port in address", addr));
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned long port_number = 0;
  try {
    size_t used = 0;
    port_number = std::stoul(port, &used);
    if (used != port.size() || port_number > 65535) throw std::out_of_range("port");
  } catch (...) {
    return NewError(fmt::format("listen tcp {}: invalid port \"{}\"", addr, port));
  }
  sockaddr_storage sa{};
  socklen_t sa_len = 0;
  bool any = host.empty();
  if (any) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&sa);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    in6->sin6_port = htons(static_cast<uint16_t>(port_number));
    sa_len = sizeof(sockaddr_in6);
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0 || res == nullptr) {
      std::string why = rc == EAI_SYSTEM ? ErrnoText(errno) : LowerFirst(::gai_strerror(rc));
      if (res) ::freeaddrinfo(res);
      return NewError(fmt::format("listen tcp {}: {}", addr, rc != 0 ? why : "no address"));
    }
    std::memcpy(&sa, res->ai_addr, res->ai_addrlen);
    sa_len = res->ai_addrlen;
    ::freeaddrinfo(res);
  }
  // Close-on-exec from the start: a child started at any moment never inherits the listener.
  int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 && any) {  // no IPv6 on this machine
    auto* in = reinterpret_cast<sockaddr_in*>(&sa);
    sa = {};
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_ANY);
    in->sin_port = htons(static_cast<uint16_t>(port_number));
    sa_len = sizeof(sockaddr_in);
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  }
  if (fd < 0) return NewError(fmt::format("listen tcp {}: socket: {}", addr, ErrnoText(errno)));
  int one = 1;
  int zero = 0;
  if (sa.ss_family == AF_INET6 && any) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sa_len) != 0) {
    int err = errno;
    ::close(fd);
    return NewError(fmt::format("listen tcp {}: bind: {}", addr, ErrnoText(err)));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return NewError(fmt::format("listen tcp {}: listen: {}", addr, ErrnoText(err)));
  }
  sockaddr_storage local{};
  socklen_t local_len = sizeof(local);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len);
  impl_->bound_addr = FormatAddress(reinterpret_cast<sockaddr*>(&local));
  impl_->bound_port = local.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port)
                                                  : ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  error_code ec;
  impl_->v6 = sa.ss_family == AF_INET6;
  impl_->acceptor.emplace(impl_->loops[0]->ioc);
  impl_->acceptor->assign(sa.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    impl_->acceptor.reset();
    return NewError(fmt::format("listen tcp {}: {}", addr, ec.message()));
  }
  impl_->listening = true;
  return {};
}

std::string Server::Addr() const {
  std::lock_guard lock(impl_->mu);
  return impl_->bound_addr;
}

uint16_t Server::Port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->bound_port;
}

Error Server::Serve() {
  Impl* impl = impl_.get();
  if (impl->closed || impl->shutting_down) return ErrServerClosed();
  if (auto err = Listen(); err) return err;
  {
    std::lock_guard lock(impl->mu);
    if (impl->serving) return NewError("http: Serve called twice");
    if (impl->closed || impl->shutting_down) return ErrServerClosed();
    impl->serving = true;
    for (auto& l : impl->loops) {
      l->work.emplace(l->ioc.get_executor());
      l->running = true;
    }
  }
  if (!impl->opt.connection_bound) FollowDescriptorLimit();
  KeepSpareDescriptor();
  if (!impl->pool) {
    size_t threads = static_cast<size_t>(std::max(1, impl->opt.handler_threads));
    impl->pool = std::make_shared<tasks::WorkerPool>(tasks::WorkerPool::Options{
        .name = "http-handlers", .threads = threads, .queue_capacity = std::max<size_t>(threads * 64, 4096),
        .logger = impl->opt.error_log});
  }
  for (auto& l : impl->loops) l->fibers.SetBlockingPool(impl->pool);
  if (impl->opt.inline_watchdog.count() > 0) {
    impl->watchdog = std::thread([impl] { impl->Watch(); });
    // Named here, before the loops serve: a name the thread gave itself could come after.
    ::pthread_setname_np(impl->watchdog.native_handle(), "http-watchdog");
  }
  auto run = [impl](Loop& loop) {
    on_event_loop = true;
    current_loop = &loop;
    loop.ScheduleSweep();
    loop.fibers.HoldEvents();
    for (;;) {
      try {
        loop.ioc.run();
        break;
      } catch (const std::exception& e) {
        impl->opt.error_log.Errorf("http: event loop: {}", e.what());
      } catch (...) {
        impl->opt.error_log.Error("http: event loop: unknown exception");
      }
    }
    on_event_loop = false;
    current_loop = nullptr;
    std::lock_guard lock(impl->mu);
    loop.running = false;
  };
  for (size_t i = 1; i < impl->loops.size(); ++i) {
    Loop* loop = impl->loops[i].get();
    loop->thread = std::thread([run, loop] {
      // Process signals are for the thread that waits for them (the first loop keeps the
      // caller's mask).
      BlockProcessSignalsButFaults();
      run(*loop);
    });
  }
  asio::post(impl->loops[0]->ioc, [impl] { impl->StartAccept(); });
  run(*impl->loops[0]);
  for (size_t i = 1; i < impl->loops.size(); ++i) impl->loops[i]->thread.join();
  // No loop runs now: close what is left (connections of blocking handlers still running).
  if (impl->acceptor) {
    error_code ec;
    impl->acceptor->close(ec);
  }
  for (auto& l : impl->loops) l->CloseAll();
  if (impl->watchdog.joinable()) {
    impl->watchdog_stop = true;
    impl->watch_wakes.fetch_add(1);
    impl->watch_wakes.notify_all();
    impl->watchdog.join();
  }
  {
    std::lock_guard lock(impl->mu);
    impl->serving = false;
  }
  impl->cv.notify_all();
  return ErrServerClosed();
}

Error Server::Shutdown(const zc::Context& ctx) {
  Impl* impl = impl_.get();
  impl->shutting_down = true;
  impl->OnEveryLoop([impl](Loop& loop) {
    if (&loop == impl->loops[0].get() && impl->acceptor) {
      error_code ec;
      impl->acceptor->close(ec);
    }
    // Idle connections go at once; the others close after their current response.
    loop.CloseIdle();
  });
  auto reg = ctx.OnDone([impl] {
    std::lock_guard lock(impl->mu);
    impl->cv.notify_all();
  });
  {
    std::unique_lock lock(impl->mu);
    while (impl->open.load() > 0 && !ctx.Done()) impl->cv.wait_for(lock, std::chrono::milliseconds(50));
  }
  if (impl->open.load() > 0) {
    Close();
    return ctx.Err() ? ctx.Err() : ErrCanceled();
  }
  impl->cancel_base();
  impl->StopLoops();
  return {};
}

void Server::Close() {
  Impl* impl = impl_.get();
  impl->shutting_down = true;
  impl->closed = true;
  impl->cancel_base();
  impl->OnEveryLoop([impl](Loop& loop) {
    if (&loop == impl->loops[0].get() && impl->acceptor) {
      error_code ec;
      impl->acceptor->close(ec);
    }
    loop.CloseAll();
  });
  impl->StopLoops();
}

size_t Server::OpenConnections() const { return impl_->open.load(); }

Server::PoolStats Server::Pool() const {
  return {.left_pool = impl_->left_pool.load(),
          .queued = impl_->pool ? impl_->pool->Pending() : 0,
          .streams = impl_->streams_on_pool.load()};
}

Server::FiberStats Server::Fibers() const {
  std::mutex mu;
  FiberStats out;
  impl_->OnEveryLoop([&](Loop& loop) {
    auto st = loop.fibers.GetStats();
    std::lock_guard lock(mu);
    out.running += st.live;
    out.stacks += st.stacks;
    out.stack_reserved += st.stack_reserved;
    out.stack_resident += st.stack_resident;
  });
  return out;
}

size_t Server::RunningFibers() const {
  // Read from here, not asked of each loop: a loop busy for more than OnEveryLoop's 2 s would be
  // left out, and the count came out too low (0 while thousands still ran).
  size_t running = 0;
  for (const auto& l : impl_->loops) running += l->fibers.Live();
  return running;
}

}  // namespace zc::http
