#include "common/fiber/fiber.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <malloc.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/context/detail/fcontext.hpp>

#include "common/fiber/loop.h"
#include "common/fiber/trim.h"
#include "common/log.h"
#include "common/tasks/worker_pool.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZC_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZC_FIBER_ASAN 1
#endif
#endif
#ifdef ZC_FIBER_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>
#endif

namespace zc::fiber {

namespace asio = boost::asio;
namespace fctx = boost::context::detail;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {
// A context can end by cancellation, which nothing announces to a wait unless its request is
// cancelled through the server: a wait looks at its context at least this often.
constexpr auto kCancelCheck = std::chrono::milliseconds(100);

size_t PageSize() {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

// A stack: base is the lowest address (the guard page), size includes the guard page.
struct Stack {
  char* base = nullptr;
  size_t size = 0;
  char* Bottom() const { return base + PageSize(); }
  size_t Usable() const { return size - PageSize(); }
};

Stack MapStack(size_t usable) {
  const size_t page = PageSize();
  const size_t total = (usable + page - 1) / page * page + page;
  void* p = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                   -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  ::mprotect(p, page, PROT_NONE);  // a fiber that overflows its stack faults here
  Stack s{static_cast<char*>(p), total};
#ifdef ZC_FIBER_ASAN
  // The leak checker scans the threads' own stacks, not mapped memory: what only the frames of
  // fibers refer to (their pending waits' operations, the objects they hold) would look leaked
  // to a check made while they run or wait. A stack is scanned as long as it is mapped.
  __lsan_register_root_region(s.Bottom(), s.Usable());
#endif
  return s;
}

void UnmapStack(const Stack& s) {
#ifdef ZC_FIBER_ASAN
  __lsan_unregister_root_region(s.Bottom(), s.Usable());
  ASAN_UNPOISON_MEMORY_REGION(s.Bottom(), s.Usable());
#endif
  ::munmap(s.base, s.size);
}

std::atomic<size_t> g_live{0};
}  // namespace

namespace detail {

struct FiberState {
  std::atomic<int> refs{1};  // the fiber's own while it runs, and every Handle and pending wake-up
  Loop::Impl* loop = nullptr;
  Task* task = nullptr;
  fctx::fcontext_t cont = nullptr;  // the fiber, while it is suspended (or not yet started)
  fctx::fcontext_t back = nullptr;  // the loop, while the fiber runs
  Stack stack;
  // Each wait has a generation of its own: a wake-up made for an older wait is dropped.
  uint64_t gen = 1;
  bool suspended = false;
  bool finished = false;
  Clock::time_point resumed_at{};  // when the loop last switched to it (YieldAfter)
  // The current wait's outcome, written by its handlers on the loop's thread.
  int ready = 0;
  bool timer_fired = false;
  FiberState* prev = nullptr;  // the loop's live fibers
  FiberState* next = nullptr;
#ifdef ZC_FIBER_ASAN
  const void* loop_bottom = nullptr;
  size_t loop_size = 0;
  void* fake_stack = nullptr;
#endif
};

// The epoll set of a loop for the descriptors of FdWatch, in Asio's reactor as one descriptor.
// Shared with the entries, which may outlive the loop.
struct LoopSet {
  std::mutex mu;  // between the loop's thread and the threads that close or move entries
  std::atomic<bool> alive{true};  // false once the loop is gone (written under mu)
  int epfd = -1;
  asio::io_context* ioc = nullptr;
  // The loop's thread only:
  std::unique_ptr<asio::posix::stream_descriptor> sd;
  bool waiting = false;  // Asio waits on the set
  size_t waits = 0;      // fibers waiting on entries of the set
  size_t holds = 0;      // HoldEvents without ReleaseEvents
};

// A watched descriptor in one loop's set (its epoll data). It lives until its watch closes and
// then until the loop has handed out the events it already took.
struct FdEntry final : EventSink {
  void OnEvents(uint32_t events) override;
  std::shared_ptr<LoopSet> set;
  int fd = -1;
  FdEntry* next = nullptr;  // the watch's entries
  // The events the set asks for (0: not in the set). Changed on the loop's thread, and by other
  // threads under set->mu while no wait runs through the entry.
  std::atomic<uint32_t> armed{0};
  std::atomic<bool> closed{false};
  // The loop's thread only: the fibers waiting, and their waits.
  FiberState* reader = nullptr;
  FiberState* writer = nullptr;
  uint64_t reader_gen = 0;
  uint64_t writer_gen = 0;
};

}  // namespace detail

using detail::FdEntry;
using detail::FiberState;
using detail::LoopSet;

namespace {
thread_local FiberState* tl_current = nullptr;

void Ref(FiberState* f) { f->refs.fetch_add(1, std::memory_order_relaxed); }
void Unref(FiberState* f) {
  if (f->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete f;
}
}  // namespace

struct Loop::Impl {
  Impl(asio::io_context& c, LoopOptions o) : ioc(c), opt(std::move(o)) {
    stack_bytes = opt.stack_bytes > 0 ? opt.stack_bytes : DefaultStackBytes();
  }

  asio::io_context& ioc;
  LoopOptions opt;
  size_t stack_bytes = 0;
  std::vector<Stack> free_stacks;
  size_t stacks_out = 0;
  // Changed on the loop's thread only; read from any (Live).
  std::atomic<size_t> live{0};
  FiberState* live_head = nullptr;
  std::shared_ptr<LoopSet> fdset;  // made at the first FdWatch wait

  Stack TakeStack() {
    Stack s;
    if (!free_stacks.empty()) {
      s = free_stacks.back();
      free_stacks.pop_back();
    } else {
      s = MapStack(stack_bytes);
    }
    ++stacks_out;
    return s;
  }

  void GiveStack(Stack s) {
    --stacks_out;
    if (free_stacks.size() < opt.cached_stacks) {
#ifdef ZC_FIBER_ASAN
      ASAN_UNPOISON_MEMORY_REGION(s.Bottom(), s.Usable());
#endif
      free_stacks.push_back(s);
    } else {
      UnmapStack(s);
    }
  }
};

namespace {

void Finish(FiberState* f);

// Runs the fiber until it waits or ends; on the loop's thread, outside any fiber.
void Resume(FiberState* f) {
  Loop::Impl* loop = f->loop;
  f->suspended = false;
  f->resumed_at = Clock::now();
  tl_current = f;
  if (loop->opt.observer) loop->opt.observer->Resumed(f->task);
#ifdef ZC_FIBER_ASAN
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(&fake, f->stack.Bottom(), f->stack.Usable());
#endif
  f->cont = fctx::jump_fcontext(f->cont, f).fctx;
#ifdef ZC_FIBER_ASAN
  __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
  tl_current = nullptr;
  if (loop->opt.observer) loop->opt.observer->Suspended(f->task);
  if (f->finished) Finish(f);
}

void Finish(FiberState* f) {
  Loop::Impl* loop = f->loop;
  if (f->prev) {
    f->prev->next = f->next;
  } else {
    loop->live_head = f->next;
  }
  if (f->next) f->next->prev = f->prev;
  loop->live.fetch_sub(1, std::memory_order_relaxed);
  g_live.fetch_sub(1, std::memory_order_relaxed);
  loop->GiveStack(f->stack);
  f->stack = Stack{};
  Task* task = f->task;
  f->task = nullptr;
  Unref(f);
  task->Done();
}

// Gives the loop back until something resumes the fiber.
void Suspend() {
  FiberState* f = tl_current;
  f->suspended = true;
#ifdef ZC_FIBER_ASAN
  __sanitizer_start_switch_fiber(&f->fake_stack, f->loop_bottom, f->loop_size);
#endif
  f->back = fctx::jump_fcontext(f->back, nullptr).fctx;
#ifdef ZC_FIBER_ASAN
  __sanitizer_finish_switch_fiber(f->fake_stack, &f->loop_bottom, &f->loop_size);
#endif
}

// On the loop's thread, on its own stack: resumes f if it still waits in wait `gen` (0: any).
void WakeHere(FiberState* f, uint64_t gen) {
  if (f->finished || !f->suspended) return;
  if (gen != 0 && gen != f->gen) return;
  Resume(f);
}

// A wake-up that keeps its fiber alive until it has run.
struct WakeOp {
  FiberState* f;
  uint64_t gen;
  WakeOp(FiberState* fs, uint64_t g) : f(fs), gen(g) { Ref(f); }
  WakeOp(const WakeOp& o) : f(o.f), gen(o.gen) { Ref(f); }
  WakeOp(WakeOp&& o) noexcept : f(std::exchange(o.f, nullptr)), gen(o.gen) {}
  WakeOp& operator=(const WakeOp&) = delete;
  ~WakeOp() {
    if (f) Unref(f);
  }
  void operator()() const { WakeHere(f, gen); }
};

// From any thread (or from a fiber): resumes f soon on its loop if it still waits in `gen`.
void PostWake(FiberState* f, uint64_t gen) { asio::post(f->loop->ioc, WakeOp(f, gen)); }

// The generation of one wait of the running fiber; wake-ups made for it are dropped once it
// ends.
struct WaitScope {
  FiberState* f;
  uint64_t gen;
  explicit WaitScope(FiberState* fs) : f(fs), gen(++fs->gen) {
    f->ready = 0;
    f->timer_fired = false;
  }
  ~WaitScope() { ++f->gen; }
};

// A timer that wakes the waiting fiber; armed again only once it has fired.
class WaitTimer {
 public:
  WaitTimer(FiberState* f, uint64_t gen) : f_(f), gen_(gen), timer_(f->loop->ioc) {}
  void ArmAt(Clock::time_point at) {
    if (armed_ && !f_->timer_fired && at >= at_) return;
    f_->timer_fired = false;
    armed_ = true;
    at_ = at;
    timer_.expires_at(at);
    timer_.async_wait([op = WakeOp(f_, gen_)](const error_code& ec) {
      if (ec || op.f->gen != op.gen) return;
      op.f->timer_fired = true;
      op();
    });
  }

 private:
  FiberState* f_;
  uint64_t gen_;
  asio::steady_timer timer_;
  bool armed_ = false;
  Clock::time_point at_{};
};

Result<int> PollFd(int fd, int events, const Context& ctx, std::optional<SteadyTime> until) {
  pollfd p{};
  p.fd = fd;
  if (events & kWaitRead) p.events |= POLLIN;
  if (events & kWaitWrite) p.events |= POLLOUT;
  const auto deadline = ctx.Deadline();
  for (;;) {
    if (auto err = ctx.Err(); err) return Fail(err);
    auto now = Clock::now();
    auto end = now + kCancelCheck;
    if (deadline) end = std::min(end, *deadline);
    if (until) {
      if (now >= *until) return Fail(ErrTimedOut());
      end = std::min(end, *until);
    }
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(end - now, Clock::duration::zero()));
    p.revents = 0;
    int n = ::poll(&p, 1, static_cast<int>(ms.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(NewError(std::string("poll: ") + std::strerror(errno)));
    }
    if (n == 0) continue;
    if (p.revents & POLLNVAL) return Fail(NewError("poll: descriptor is not open"));
    int ready = 0;
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) ready |= kWaitRead;
    if (p.revents & POLLOUT) ready |= kWaitWrite;
    if (ready & events) return ready & events;
    if (ready) return ready;
  }
}

Clock::time_point NextCheck(Clock::time_point now, const std::optional<SteadyTime>& a,
                            const std::optional<SteadyTime>& b) {
  auto at = now + kCancelCheck;
  if (a) at = std::min(at, *a);
  if (b) at = std::min(at, *b);
  return at;
}

// Suspends the fiber in wait `gen` until its handlers set f->ready (what it returns), ctx ends or
// `until` passes; it looks at its context at least every kCancelCheck.
Result<int> AwaitReady(FiberState* f, uint64_t gen, const Context& ctx, std::optional<SteadyTime> until) {
  WaitTimer timer(f, gen);
  const auto deadline = ctx.Deadline();
  for (;;) {
    if (f->ready) return f->ready;
    if (auto err = ctx.Err(); err) return Fail(err);
    const auto now = Clock::now();
    if (until && now >= *until) return Fail(ErrTimedOut());
    timer.ArmAt(NextCheck(now, deadline, until));
    Suspend();
  }
}

Result<int> WaitFdInFiber(FiberState* f, int fd, int events, const Context& ctx, std::optional<SteadyTime> until) {
  if (auto err = ctx.Err(); err) return Fail(err);
  asio::posix::stream_descriptor sd(f->loop->ioc);
  error_code ec;
  sd.assign(fd, ec);
  int dup_fd = -1;
  if (ec == boost::system::errc::file_exists) {
    // Another fiber of this loop waits on the same descriptor: wait on a copy of it.
    dup_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup_fd < 0) return Fail(NewError(std::string("fiber: wait: ") + std::strerror(errno)));
    ec.clear();
    sd.assign(dup_fd, ec);
  }
  struct CloseDup {
    int fd;
    ~CloseDup() {
      if (fd >= 0) ::close(fd);
    }
  } close_dup{dup_fd};
  if (ec) return Fail(NewError("fiber: wait: " + ec.message()));
  WaitScope scope(f);
  auto on_ready = [f, gen = scope.gen](int bit) {
    return [bit, op = WakeOp(f, gen)](const error_code& ec) {
      if (ec == asio::error::operation_aborted || op.f->gen != op.gen) return;
      op.f->ready |= bit;  // an error counts as readable: reading tells what it was
      op();
    };
  };
  if (events & kWaitRead) sd.async_wait(asio::posix::descriptor_base::wait_read, on_ready(kWaitRead));
  if (events & kWaitWrite) sd.async_wait(asio::posix::descriptor_base::wait_write, on_ready(kWaitWrite));
  Result<int> result = AwaitReady(f, scope.gen, ctx, until);
  // Stops watching without closing; handlers still queued belong to an ended wait.
  sd.release();
  return result;
}

bool SleepInFiber(FiberState* f, SteadyTime until, const Context& ctx) {
  WaitScope scope(f);
  WaitTimer timer(f, scope.gen);
  const auto deadline = ctx.Deadline();
  for (;;) {
    if (ctx.Done()) return true;
    const auto now = Clock::now();
    if (now >= until) return false;
    timer.ArmAt(NextCheck(now, deadline, until));
    Suspend();
  }
}

bool ContextWaitHook(const Context& ctx, SteadyTime until, bool& ended) {
  FiberState* f = tl_current;
  if (f == nullptr) return false;
  ended = SleepInFiber(f, until, ctx);
  return true;
}

// The pool of RunBlocking for loops that were given none.
const std::shared_ptr<tasks::WorkerPool>& ProcessBlockingPool() {
  static const auto pool = std::make_shared<tasks::WorkerPool>(
      tasks::WorkerPool::Options{.name = "fiber-blocking", .threads = 16, .queue_capacity = 4096, .logger = std::nullopt});
  return pool;
}

}  // namespace

// ---- fiber.h ------------------------------------------------------------------------------------

bool InFiber() { return tl_current != nullptr; }

const Error& ErrTimedOut() {
  static const Error& err = *new Error(NewError("fiber: timed out"));
  return err;
}

Result<int> WaitFd(int fd, int events, const Context& ctx, std::optional<SteadyTime> until) {
  if (FiberState* f = tl_current) return WaitFdInFiber(f, fd, events, ctx, until);
  return PollFd(fd, events, ctx, until);
}

bool SleepUntil(SteadyTime until, const Context& ctx) {
  if (FiberState* f = tl_current) return SleepInFiber(f, until, ctx);
  return ctx.WaitFor(until - Clock::now());
}

bool RunDetached(std::function<void()> fn) {
  FiberState* f = tl_current;
  const auto& pool = f != nullptr && f->loop->opt.blocking_pool ? f->loop->opt.blocking_pool : ProcessBlockingPool();
  return !pool->TrySubmit(std::move(fn));
}

bool TrimFreePagesDetached(std::function<void()> done) {
  static std::atomic<bool> trimming{false};
  if (trimming.exchange(true)) return false;
  if (!RunDetached([done = std::move(done)] {
        ::malloc_trim(0);
        trimming = false;
        if (done) done();
      })) {
    trimming = false;
    return false;
  }
  return true;
}

void detail::RunOnPool(void (*call)(void*) noexcept, void* arg) {
  FiberState* f = tl_current;
  struct Job final : tasks::WorkerPool::Task {
    void (*call)(void*) noexcept;
    void* arg;
    FiberState* f;
    uint64_t gen;
    std::atomic<bool> done{false};
    void Run() noexcept override {
      call(arg);
      // The fiber may go on (and this object end) as soon as done is set: keep what the
      // wake-up needs first.
      WakeOp wake(f, gen);
      done.store(true, std::memory_order_release);
      asio::post(wake.f->loop->ioc, std::move(wake));
    }
  };
  WaitScope scope(f);
  Job job;
  job.call = call;
  job.arg = arg;
  job.f = f;
  job.gen = scope.gen;
  const auto& pool = f->loop->opt.blocking_pool ? f->loop->opt.blocking_pool : ProcessBlockingPool();
  for (;;) {
    Error err = pool->TrySubmit(&job);
    if (!err) break;
    if (err == tasks::ErrPoolStopped()) {
      call(arg);
      return;
    }
    // The pool's queue is full: wait for room as the fiber, not as the loop's thread.
    WaitTimer timer(f, scope.gen);
    timer.ArmAt(Clock::now() + std::chrono::milliseconds(1));
    while (!f->timer_fired) Suspend();
    f->timer_fired = false;
  }
  while (!job.done.load(std::memory_order_acquire)) Suspend();
}

// ---- FdWatch ------------------------------------------------------------------------------------

namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

uint32_t EpollEvents(int events) {
  uint32_t ev = 0;
  if (events & kWaitRead) ev |= EPOLLIN | EPOLLRDHUP;
  if (events & kWaitWrite) ev |= EPOLLOUT;
  return ev;
}

// Sets the events the set asks of e's descriptor (none: out of the set). On e's loop, or under
// e->set->mu; the set must be alive.
int SetArmed(FdEntry* e, uint32_t ev) {
  const uint32_t was = e->armed.load(std::memory_order_relaxed);
  if (ev == was) return 0;
  epoll_event ee{};
  ee.events = ev;
  ee.data.ptr = static_cast<EventSink*>(e);
  int rc;
  if (ev == 0) {
    rc = ::epoll_ctl(e->set->epfd, EPOLL_CTL_DEL, e->fd, nullptr);
    if (rc != 0 && errno == ENOENT) rc = 0;
  } else if (was == 0) {
    rc = ::epoll_ctl(e->set->epfd, EPOLL_CTL_ADD, e->fd, &ee);
    if (rc != 0 && errno == EEXIST) rc = ::epoll_ctl(e->set->epfd, EPOLL_CTL_MOD, e->fd, &ee);
  } else {
    rc = ::epoll_ctl(e->set->epfd, EPOLL_CTL_MOD, e->fd, &ee);
    if (rc != 0 && errno == ENOENT) rc = ::epoll_ctl(e->set->epfd, EPOLL_CTL_ADD, e->fd, &ee);
  }
  if (rc != 0) return errno;
  e->armed.store(ev, std::memory_order_relaxed);
  return 0;
}

// From any thread while no wait runs through e: takes e's descriptor out of its set.
void Unarm(FdEntry* e) {
  std::lock_guard lock(e->set->mu);
  if (e->set->alive.load(std::memory_order_relaxed) && !e->closed.load(std::memory_order_relaxed)) SetArmed(e, 0);
}

}  // namespace

void detail::FdEntry::OnEvents(uint32_t ev) {
  FdEntry* e = this;
  if (e->closed.load(std::memory_order_acquire)) return;
  int ready = 0;
  if (ev & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) ready |= kWaitRead;
  if (ev & (EPOLLOUT | EPOLLERR | EPOLLHUP)) ready |= kWaitWrite;
  FiberState* r = (ready & kWaitRead) ? e->reader : nullptr;
  FiberState* w = (ready & kWaitWrite) ? e->writer : nullptr;
  // An event that no fiber waits for leaves the set until a wait asks for it again:
  // level-triggered, it would come back at every turn of the loop. A hang-up or an error nobody
  // waits for takes the descriptor out altogether (the set reports them whatever it asks for).
  uint32_t mask = ~0u;
  if (!e->reader && (ev & (EPOLLIN | EPOLLRDHUP))) mask &= ~static_cast<uint32_t>(EPOLLIN | EPOLLRDHUP);
  if (!e->writer && (ev & EPOLLOUT)) mask &= ~static_cast<uint32_t>(EPOLLOUT);
  if (!e->reader && !e->writer && (ev & (EPOLLERR | EPOLLHUP))) mask = 0;
  if (const uint32_t armed = e->armed.load(std::memory_order_relaxed); (armed & mask) != armed) {
    // A thread closing the watch or moving it to another loop changes the entry under the lock.
    std::lock_guard lock(e->set->mu);
    if (!e->closed.load(std::memory_order_relaxed)) SetArmed(e, e->armed.load(std::memory_order_relaxed) & mask);
  }
  if (r == nullptr && w == nullptr) return;
  const uint64_t rg = e->reader_gen, wg = e->writer_gen;
  if (r) r->ready |= ready & kWaitRead;
  if (w) w->ready |= ready & kWaitWrite;
  // The first may end its wait, or its fiber, before the second is woken.
  if (w == r) w = nullptr;
  if (r) Ref(r);
  if (w) Ref(w);
  if (r) WakeHere(r, rg);
  if (w) WakeHere(w, wg);
  if (r) Unref(r);
  if (w) Unref(w);
}

namespace {

bool Watched(const LoopSet& set) { return set.waits > 0 || set.holds > 0; }

void WaitSetEvents(Loop::Impl* loop, const std::shared_ptr<LoopSet>& set);

void OnSetReady(Loop::Impl* loop, const std::shared_ptr<LoopSet>& set) {
  constexpr int kBatch = 64;
  epoll_event events[kBatch];
  for (;;) {
    int n = ::epoll_wait(set->epfd, events, kBatch, 0);
    if (n < 0 && errno == EINTR) continue;
    // What a fiber woken earlier in the batch closed (a watch, a connection) stays until after it.
    for (int i = 0; i < n; ++i) static_cast<EventSink*>(events[i].data.ptr)->OnEvents(events[i].events);
    if (n < kBatch) break;
  }
  if (Watched(*set) && !set->waiting) WaitSetEvents(loop, set);
}

// Asio waits on the set while fibers wait on its entries or the set is held (so that a loop whose
// fibers are done has no work left); starting the wait has Asio look at the set's state again, so
// events that came meanwhile are not lost.
void WaitSetEvents(Loop::Impl* loop, const std::shared_ptr<LoopSet>& set) {
  set->waiting = true;
  set->sd->async_wait(asio::posix::descriptor_base::wait_read, [loop, set](const error_code& ec) {
    if (ec || !set->alive.load(std::memory_order_acquire)) return;
    set->waiting = false;
    OnSetReady(loop, set);
  });
}

// The loop's set, made at its first use. Making it takes descriptors (the set's, and those of
// Asio's reactor when the loop has none yet): when the process has none left, it fails with the
// system's error and the next use tries again. Nothing is kept of a set that could not be made.
Error MakeSet(Loop::Impl* loop) {
  if (loop->fdset) return {};
  int epfd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epfd < 0) return NewError("fiber: epoll_create1: " + ErrnoText(errno));
  auto set = std::make_shared<LoopSet>();
  set->epfd = epfd;
  set->ioc = &loop->ioc;
  try {
    set->sd = std::make_unique<asio::posix::stream_descriptor>(loop->ioc, epfd);
  } catch (const std::exception& e) {
    ::close(epfd);
    return NewError(std::string("fiber: event set: ") + e.what());
  }
  loop->fdset = std::move(set);
  return {};
}

// The loop's set for the callers that cannot do without it (they fail with an exception).
const std::shared_ptr<LoopSet>& SetOf(Loop::Impl* loop) {
  if (auto err = MakeSet(loop); err) throw std::runtime_error(err.Message());
  return loop->fdset;
}

}  // namespace

void FdWatch::Watch(int fd) {
  Close();
  std::lock_guard lock(mu_);
  fd_ = fd;
  own_ = false;
}

Error FdWatch::WatchCopy(int fd) {
  Close();
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return NewError("fiber: watch: " + ErrnoText(errno));
  std::lock_guard lock(mu_);
  fd_ = copy;
  own_ = true;
  return {};
}

void FdWatch::Close() {
  std::lock_guard lock(mu_);
  for (FdEntry* e = entries_; e != nullptr;) {
    FdEntry* next = e->next;
    std::unique_lock set_lock(e->set->mu);
    e->closed.store(true, std::memory_order_release);
    if (e->set->alive.load(std::memory_order_relaxed)) {
      SetArmed(e, 0);
      // Events of the entry that its loop already took are handed out first.
      asio::post(*e->set->ioc, [owned = std::unique_ptr<FdEntry>(e)] {});
    } else {
      set_lock.unlock();
      delete e;
    }
    e = next;
  }
  entries_ = current_ = nullptr;
  active_ = 0;
  if (own_ && fd_ >= 0) ::close(fd_);
  fd_ = -1;
  own_ = false;
}

Result<int> FdWatch::Wait(int events, const Context& ctx, std::optional<SteadyTime> until) {
  FiberState* f = tl_current;
  if (f == nullptr) {
    int fd;
    {
      std::lock_guard lock(mu_);
      if (fd_ < 0) return Fail(NewError("fiber: wait: no descriptor watched"));
      fd = fd_;
      // A loop whose set kept the descriptor would be woken for its events.
      if (active_ == 0 && current_ != nullptr) {
        Unarm(current_);
        current_ = nullptr;
      }
    }
    return PollFd(fd, events, ctx, until);
  }
  if (auto err = ctx.Err(); err) return Fail(err);
  Loop::Impl* loop = f->loop;
  // Without a set (no descriptor left for it) the wait fails as a failed epoll_ctl does: the
  // caller sees an error, and its fiber is not ended by an exception.
  if (auto err = MakeSet(loop); err) return Fail(std::move(err));
  const std::shared_ptr<LoopSet>& set = loop->fdset;
  FdEntry* e = nullptr;
  int fd;
  {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return Fail(NewError("fiber: wait: no descriptor watched"));
    fd = fd_;
    if (active_ == 0 || current_->set == set) {
      for (FdEntry* x = entries_; x != nullptr; x = x->next) {
        if (x->set == set) {
          e = x;
          break;
        }
      }
      if (e == nullptr) {
        e = new FdEntry();
        e->set = set;
        e->fd = fd_;
        e->next = entries_;
        entries_ = e;
      }
      if (((events & kWaitRead) && e->reader) || ((events & kWaitWrite) && e->writer)) {
        e = nullptr;
      } else {
        if (current_ != nullptr && current_ != e) Unarm(current_);
        current_ = e;
        ++active_;
      }
    }
  }
  // Another fiber waits the same way, or a fiber of another loop waits: a wait of its own.
  if (e == nullptr) return WaitFdInFiber(f, fd, events, ctx, until);
  struct Leave {
    FdWatch* w;
    ~Leave() {
      std::lock_guard lock(w->mu_);
      --w->active_;
    }
  } leave{this};
  if (int err = SetArmed(e, e->armed.load(std::memory_order_relaxed) | EpollEvents(events)); err != 0) {
    return Fail(NewError("fiber: wait: epoll_ctl: " + ErrnoText(err)));
  }
  WaitScope scope(f);
  if (events & kWaitRead) {
    e->reader = f;
    e->reader_gen = scope.gen;
  }
  if (events & kWaitWrite) {
    e->writer = f;
    e->writer_gen = scope.gen;
  }
  ++set->waits;
  if (!set->waiting) WaitSetEvents(loop, set);
  Result<int> result = AwaitReady(f, scope.gen, ctx, until);
  if (e->reader == f) e->reader = nullptr;
  if (e->writer == f) e->writer = nullptr;
  --set->waits;
  return result;
}

// ---- futex --------------------------------------------------------------------------------------

namespace {

// A fiber parked on a word (a futex of fibers): found by the word's address in a fixed table of
// buckets, each with its own lock.
struct Parked {
  const void* addr;
  FiberState* f;
  uint64_t gen;
  bool woken = false;
  Parked* prev = nullptr;
  Parked* next = nullptr;
};

struct ParkBucket {
  std::mutex mu;
  // The fibers parked here in the order they came: a wake of some of a word's waiters takes the
  // longest waiting first, so that a pool's queue is served in turn and no waiter is passed over
  // by later ones until its time runs out.
  Parked* head = nullptr;
  Parked* tail = nullptr;
  // Threads (not fibers) in the kernel's wait on a word of this bucket, counted under mu: a wake
  // that finds none and has woken its fibers makes no system call.
  int sleepers = 0;

  void Link(Parked* p) {
    p->prev = tail;
    p->next = nullptr;
    if (tail) {
      tail->next = p;
    } else {
      head = p;
    }
    tail = p;
  }
  void Unlink(Parked* p) {
    if (p->prev) {
      p->prev->next = p->next;
    } else {
      head = p->next;
    }
    if (p->next) {
      p->next->prev = p->prev;
    } else {
      tail = p->prev;
    }
    p->prev = p->next = nullptr;
  }
};

ParkBucket& BucketOf(const void* addr) {
  static ParkBucket buckets[256];
  auto v = reinterpret_cast<uintptr_t>(addr) >> 2;
  return buckets[static_cast<uint32_t>((v * 0x9E3779B97F4A7C15ull) >> 56)];
}

void FutexWaitInFiber(FiberState* f, std::atomic<uint32_t>& word, uint32_t expected, std::optional<SteadyTime> until) {
  WaitScope scope(f);
  Parked p{&word, f, scope.gen};
  ParkBucket& b = BucketOf(&word);
  {
    std::lock_guard lock(b.mu);
    if (word.load(std::memory_order_acquire) != expected) return;
    b.Link(&p);
  }
  {
    WaitTimer timer(f, scope.gen);
    if (until) timer.ArmAt(*until);
    Suspend();  // woken, timed out or interrupted: each ends the wait
  }
  std::lock_guard lock(b.mu);
  if (!p.woken) b.Unlink(&p);
}

}  // namespace

void FutexWait(std::atomic<uint32_t>& word, uint32_t expected, std::optional<SteadyTime> until) {
  if (FiberState* f = tl_current) return FutexWaitInFiber(f, word, expected, until);
  auto* addr = reinterpret_cast<uint32_t*>(&word);
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  // Counted before the kernel looks at the word. A waker changes the word and then takes the
  // bucket's lock: taken after this count, it sees the count and makes the call; taken before,
  // the word had changed before the count, and the kernel's look at it returns at once.
  ParkBucket& b = BucketOf(&word);
  {
    std::lock_guard lock(b.mu);
    ++b.sleepers;
  }
  if (!until) {
    ::syscall(SYS_futex, addr, FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
  } else {
    // An absolute time of the monotonic clock, which steady_clock reads.
    auto since = until->time_since_epoch();
    if (since.count() < 0) since = since.zero();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    timespec ts{static_cast<time_t>(secs.count()),
                static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count())};
    ::syscall(SYS_futex, addr, FUTEX_WAIT_BITSET_PRIVATE, expected, &ts, nullptr, FUTEX_BITSET_MATCH_ANY);
  }
  std::lock_guard lock(b.mu);
  --b.sleepers;
}

void FutexWake(std::atomic<uint32_t>& word, int n) {
  int woken = 0;
  bool sleepers = false;
  {
    ParkBucket& b = BucketOf(&word);
    std::lock_guard lock(b.mu);
    sleepers = b.sleepers > 0;
    for (Parked* p = b.head; p != nullptr && woken < n;) {
      Parked* next = p->next;
      if (p->addr == &word) {
        b.Unlink(p);
        p->woken = true;
        PostWake(p->f, p->gen);  // under the lock: the node lives as long as its wait
        ++woken;
      }
      p = next;
    }
  }
  if (woken < n && sleepers) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, n - woken, nullptr, nullptr, 0);
  }
}

// ---- loop.h -------------------------------------------------------------------------------------

size_t DefaultStackBytes() {
#ifdef ZC_FIBER_ASAN
  return 1u << 20;
#else
  return 256u << 10;
#endif
}

Handle::Handle(detail::FiberState* f) : f_(f) {
  if (f_) Ref(f_);
}
Handle::Handle(const Handle& o) : f_(o.f_) {
  if (f_) Ref(f_);
}
Handle::~Handle() {
  if (f_) Unref(f_);
}
void Handle::Wake() const {
  if (f_) PostWake(f_, 0);
}

Handle Current() { return Handle(tl_current); }

void SuspendUntilWoken() { Suspend(); }

bool YieldAfter(std::chrono::nanoseconds slice) {
  FiberState* f = tl_current;
  if (f == nullptr || Clock::now() - f->resumed_at < slice) return false;
  // Behind whatever the loop has ready: the wake-up goes to the end of its queue, and the loop
  // looks at its descriptors on the way.
  WaitScope scope(f);
  PostWake(f, scope.gen);
  Suspend();
  return true;
}

Loop::Loop(asio::io_context& ioc, LoopOptions options) : impl_(std::make_unique<Impl>(ioc, std::move(options))) {
  zc::detail::SetWaitHook(&ContextWaitHook);
}

Loop::~Loop() {
  for (const Stack& s : impl_->free_stacks) UnmapStack(s);
  if (auto& set = impl_->fdset) {
    {
      // Entries of watches still open are deleted by their watch from now on.
      std::lock_guard lock(set->mu);
      set->alive.store(false, std::memory_order_release);
    }
    set->sd.reset();  // closes the set: every descriptor leaves it
  }
}

void Loop::SetBlockingPool(std::shared_ptr<tasks::WorkerPool> pool) { impl_->opt.blocking_pool = std::move(pool); }
void Loop::SetObserver(Observer* observer) { impl_->opt.observer = observer; }

namespace {
// The first code of every fiber, on its own stack.
void FiberMain(fctx::transfer_t t) {
  auto* f = static_cast<FiberState*>(t.data);
  f->back = t.fctx;
#ifdef ZC_FIBER_ASAN
  __sanitizer_finish_switch_fiber(nullptr, &f->loop_bottom, &f->loop_size);
#endif
  try {
    f->task->Run();
  } catch (const std::exception& e) {
    log::StandardLogger().Errorf("fiber: exception: {}", e.what());
  } catch (...) {
    log::StandardLogger().Error("fiber: unknown exception");
  }
  f->finished = true;
#ifdef ZC_FIBER_ASAN
  __sanitizer_start_switch_fiber(nullptr, f->loop_bottom, f->loop_size);
#endif
  fctx::jump_fcontext(f->back, nullptr);  // never comes back: the loop frees the stack
  __builtin_unreachable();
}
}  // namespace

Handle Loop::Start(Task* task) {
  Stack stack = impl_->TakeStack();  // first: a stack that cannot be had leaves nothing behind
  auto* f = new FiberState();
  f->loop = impl_.get();
  f->task = task;
  f->stack = stack;
  f->cont = fctx::make_fcontext(f->stack.base + f->stack.size, f->stack.Usable(), &FiberMain);
  f->next = impl_->live_head;
  if (f->next) f->next->prev = f;
  impl_->live_head = f;
  impl_->live.fetch_add(1, std::memory_order_relaxed);
  g_live.fetch_add(1, std::memory_order_relaxed);
  Handle h(f);
  Resume(f);
  return h;
}

size_t Loop::Live() const { return impl_->live.load(std::memory_order_relaxed); }

int Loop::EventSet() { return SetOf(impl_.get())->epfd; }

void Loop::HoldEvents() {
  const auto& set = SetOf(impl_.get());
  ++set->holds;
  if (!set->waiting) WaitSetEvents(impl_.get(), set);
}

void Loop::ReleaseEvents() {
  if (impl_->fdset && impl_->fdset->holds > 0) --impl_->fdset->holds;
}

Loop::Stats Loop::GetStats() const {
  Stats st;
  st.live = impl_->live.load(std::memory_order_relaxed);
  const size_t page = PageSize();
  std::vector<unsigned char> vec;
  auto count = [&](const Stack& s) {
    ++st.stacks;
    st.stack_reserved += s.size;
    vec.resize(s.Usable() / page);
    if (::mincore(s.Bottom(), s.Usable(), vec.data()) != 0) return;
    for (unsigned char v : vec) {
      if (v & 1) st.stack_resident += page;
    }
  };
  for (FiberState* f = impl_->live_head; f != nullptr; f = f->next) count(f->stack);
  for (const Stack& s : impl_->free_stacks) count(s);
  return st;
}

size_t LiveFibers() { return g_live.load(std::memory_order_relaxed); }

}  // namespace zc::fiber
