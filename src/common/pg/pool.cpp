#include "common/pg/pool.h"

#include <algorithm>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/fiber/fiber.h"
#include "common/pg/bound.h"
#include "common/pg/caller_mark.h"
#include "common/pg/errors.h"
#include "common/pg/failed_statement.h"

namespace zc::pg {

namespace {
// How often the idle connections of every pool are looked at.
constexpr auto kReapPeriod = std::chrono::milliseconds(250);
// How long a connection must have waited in the pool before its socket is looked at when it is
// borrowed.
constexpr auto kLookAfterIdle = std::chrono::milliseconds(1);
}  // namespace

// One thread of the process closes the connections that stayed idle too long in any pool (a pool
// at rest is called by nobody). It starts with the first pool and lives as long as the process.
class IdleReaper {
 public:
  static IdleReaper& Get() {
    static IdleReaper* reaper = new IdleReaper();  // never destroyed: its thread never ends
    return *reaper;
  }
  void Add(Pool* p) {
    std::lock_guard lock(mu_);
    pools_.push_back(p);
  }
  // After Remove returns, the thread no longer touches p.
  void Remove(Pool* p) {
    std::lock_guard lock(mu_);
    std::erase(pools_, p);
  }

 private:
  IdleReaper() {
    std::thread([this] {
      for (;;) {
        std::this_thread::sleep_for(kReapPeriod);
        std::lock_guard lock(mu_);
        for (Pool* p : pools_) p->Reap();
      }
    }).detach();
  }
  std::mutex mu_;
  std::vector<Pool*> pools_;
};

Result<std::shared_ptr<Pool>> Pool::New(std::string_view conninfo, PoolOptions opts) {
  auto cfg = ConnConfig::Parse(conninfo);
  if (!cfg) return Fail(cfg.error());
  if (opts.statement_timeout.count() > 0) {
    for (size_t i = 0; i < cfg->keys.size(); ++i) {
      if (cfg->keys[i] == "options") cfg->values[i] += fmt::format(" -c statement_timeout={}", opts.statement_timeout.count());
    }
  }
  std::shared_ptr<Pool> pool(new Pool(std::move(*cfg), opts));
  IdleReaper::Get().Add(pool.get());
  return pool;
}

Pool::~Pool() {
  IdleReaper::Get().Remove(this);
  Close();
}

void Pool::TakeStale(SteadyTime now, std::vector<std::unique_ptr<Conn>>& drop) {
  // idle_ holds the connections in the order they came back: the front ones waited longest.
  const size_t keep = opts_.max_idle > 0 ? static_cast<size_t>(opts_.max_idle) : 0;
  size_t surplus = idle_.size() > keep ? idle_.size() - keep : 0;
  for (auto it = idle_.begin(); it != idle_.end();) {
    const bool past_grace = surplus > 0 && now - (*it)->IdleSince() >= opts_.idle_grace;
    if (past_grace || Expired(**it, now)) {
      if (surplus > 0) --surplus;
      --open_;
      drop.push_back(std::move(*it));
      it = idle_.erase(it);
    } else {
      ++it;
    }
  }
}

void Pool::Reap() {
  std::vector<std::unique_ptr<Conn>> drop;
  std::lock_guard lock(mu_);
  TakeStale(std::chrono::steady_clock::now(), drop);
  // The shares of callers that hold nothing and wait for nothing now.
  std::erase_if(shares_, [](const auto& entry) { return entry.second.held == 0 && !entry.second.first; });
}

void Pool::Lease::Reset() {
  if (pool_ && conn_) pool_->Release(std::move(conn_), mark_.get(), share_);
  conn_.reset();
  mark_.reset();
  share_ = nullptr;
  pool_ = nullptr;
}

bool Pool::Expired(const Conn& c, SteadyTime now) const {
  return opts_.max_lifetime.count() > 0 && now - c.Born() >= opts_.max_lifetime;
}

void Pool::Share::Push(ShareWaiter* w) {
  w->prev = last;
  w->next = nullptr;
  (last ? last->next : first) = w;
  last = w;
}

void Pool::Share::Remove(ShareWaiter* w) {
  (w->prev ? w->prev->next : first) = w->next;
  (w->next ? w->next->prev : last) = w->prev;
  w->prev = w->next = nullptr;
}

int Pool::ShareLimit() const {
  if (opts_.max_open <= 0 || opts_.caller_share < 0) return 0;
  if (opts_.caller_share > 0) return opts_.caller_share;
  return std::max(1, opts_.max_open / 4);
}

Pool::Share* Pool::TryCount(CallerMark& mark) {
  // The entry stays while the caller is away for a while (Reap drops it): a busy caller's
  // requests find it without making it again.
  Share& share = shares_.try_emplace(mark.key).first->second;
  const int limit = ShareLimit();
  // A request that holds a connection goes on: what it holds comes back only once it has gone on.
  if (limit <= 0 || mark.held.load(std::memory_order_relaxed) > 0 || (share.held < limit && !share.first)) {
    Count(share, mark);
    return &share;
  }
  return nullptr;
}

Result<Pool::Share*> Pool::EnterShare(const Context& ctx, CallerMark& mark) {
  // Declared before the lock: the registration of the wait goes after the lock is released, and
  // the waiter is in no queue by then.
  std::optional<fiber::CondWait> waiter;
  ShareWaiter me;
  std::unique_lock lock(mu_);
  if (closed_) return Fail(NewError("pg: pool is closed"));
  if (Share* counted = TryCount(mark)) return counted;
  Share& share = shares_.find(std::string_view(mark.key))->second;
  ++share_waits_;
  me.mark = &mark;
  share.Push(&me);
  // Bounded by the context alone: the wait is for the caller's own work, not for a silent server.
  waiter.emplace(ctx);
  for (;;) {
    if (me.granted) return &share;
    Error err = closed_ ? NewError("pg: pool is closed") : ctx.Err();
    if (err) {
      share.Remove(&me);
      GrantShare(share);
      return Fail(err);
    }
    waiter->Wait(me.cv, lock);
  }
}

void Pool::Count(Share& s, CallerMark& mark) {
  ++s.held;
  if (mark.held.fetch_add(1, std::memory_order_relaxed) > 0 || !s.first) return;
  // The request holds a connection now: another acquisition of it that waits already (one of its
  // tasks running beside this one) goes on too, as it would had it come now.
  for (ShareWaiter* w = s.first; w;) {
    ShareWaiter* next = w->next;
    if (w->mark == &mark) {
      s.Remove(w);
      ++s.held;
      mark.held.fetch_add(1, std::memory_order_relaxed);
      Wake(*w);
    }
    w = next;
  }
}

void Pool::Wake(ShareWaiter& w) {
  w.granted = true;
  // Under the lock: the waiter (and its condition variable) is gone once it has the lock again.
  w.cv.notify_one();
}

void Pool::GrantShare(Share& s) {
  const int limit = ShareLimit();
  while (s.first && (limit <= 0 || s.held < limit)) {
    ShareWaiter* next = s.first;
    s.Remove(next);
    Count(s, *next->mark);
    Wake(*next);
  }
}

void Pool::LeaveShare(Share& s, CallerMark& mark) {
  mark.held.fetch_sub(1, std::memory_order_relaxed);
  --s.held;
  GrantShare(s);
}

const Error& Pool::ErrShareTaken() {
  static const Error& err = *new Error(NewError("pg: the caller's share is taken"));
  return err;
}

Result<Pool::Lease> Pool::Acquire(const Context& ctx) {
  const std::shared_ptr<CallerMark>* mark = CallerMarkOf(ctx);
  if (!mark) return AcquireConn(ctx, nullptr, nullptr);
  // Counted in the share under the pool's lock as the connection is looked for; a caller whose
  // share is taken waits for his turn first, then for a connection.
  Share* share = nullptr;
  auto lease = AcquireConn(ctx, mark->get(), &share);
  if (!lease && !share && lease.error() == ErrShareTaken()) {
    auto turn = EnterShare(ctx, **mark);
    if (!turn) return Fail(turn.error());
    share = *turn;
    lease = AcquireConn(ctx, mark->get(), &share);
  }
  if (!lease) {
    if (share) {
      std::lock_guard lock(mu_);
      LeaveShare(*share, **mark);
    }
    return Fail(lease.error());
  }
  lease->mark_ = *mark;
  lease->share_ = share;
  return lease;
}

Result<Pool::Lease> Pool::AcquireConn(const Context& ctx, CallerMark* mark, Share** counted) {
  std::vector<std::unique_ptr<Conn>> stale;
  const std::thread::id self = std::this_thread::get_id();
  // A fiber waits until a connection comes back or its context ends, which wakes it (a thread
  // looks at its context every 100 ms). Looking at its context once a second cost every fiber
  // queued here a turn of its loop each second: with 10,000 of them on two loops and a loaded
  // host, those turns took most of the loops' time from the fibers that held the 16
  // connections, and the queue drained in 52-75 s instead of 20-31 s (checking build, the
  // test's cores loaded).
  // Work under a bound (bound.h) waits for a connection no longer than that: a server that stopped
  // answering holds every connection of the pool.
  const auto bound = AnswerBound(ctx);
  std::optional<SteadyTime> until;
  if (bound) until = std::chrono::steady_clock::now() + *bound;
  fiber::CondWait waiter(ctx, until);
  std::unique_lock lock(mu_);
  if (mark && !*counted && !closed_) {
    *counted = TryCount(*mark);
    if (!*counted) return Fail(ErrShareTaken());
  }
  bool counted_wait = false;
  for (;;) {
    if (closed_) return Fail(NewError("pg: pool is closed"));
    auto now = std::chrono::steady_clock::now();
    while (!idle_.empty()) {
      // The connection this thread used last, when it is idle: the server process behind it
      // and this thread keep working together (a connection that wanders from thread to thread
      // costs about a third of the throughput of short statements); else the latest released.
      auto pick = idle_.end() - 1;
      for (auto it = idle_.begin(); it != idle_.end(); ++it) {
        if ((*it)->LastUser() == self) {
          pick = it;
          break;
        }
      }
      std::unique_ptr<Conn> c = std::move(*pick);
      idle_.erase(pick);
      if (c->Broken() || Expired(*c, now)) {
        --open_;
        stale.push_back(std::move(c));
        continue;
      }
      lock.unlock();
      stale.clear();
      // A session the server ended while the connection waited here (a restart, an
      // administrator) is found before a statement goes to it, and replaced. One given back
      // moments ago is taken as it is: the look costs a system call (about 2 us on this host,
      // a tenth of a short read's CPU), and a session lost since fails its statement as
      // before (a read runs again), while a restart takes far longer than that.
      if (now - c->IdleSince() >= kLookAfterIdle && !c->Alive()) {
        c.reset();
        lock.lock();
        --open_;
        continue;
      }
      c->SetLastUser(self);
      return Lease(this, std::move(c));
    }
    if (opts_.max_open <= 0 || open_ < opts_.max_open) {
      ++open_;
      ++opened_;
      lock.unlock();
      stale.clear();
      auto c = Conn::Open(cfg_, ctx);
      if (!c) {
        lock.lock();
        --open_;
        lock.unlock();
        cv_.notify_one();
        return Fail(c.error());
      }
      (*c)->SetLastUser(self);
      return Lease(this, std::move(*c));
    }
    if (auto err = ctx.Err(); err) return Fail(err);
    if (until && std::chrono::steady_clock::now() >= *until) {
      return Fail(WrapWithText(fmt::format("pg: no pooled connection came within {} ms", bound->count()),
                               {Error(std::make_shared<ConnectionError>(ConnectionError::kUnreachable, "pg: no pooled connection")),
                                ErrNoAnswer()}));
    }
    if (!counted_wait) {
      ++waits_;
      counted_wait = true;
    }
    ++waiters_;
    waiter.Wait(cv_, lock);
    --waiters_;
  }
}

void Pool::Release(std::unique_ptr<Conn> conn, CallerMark* mark, Share* share) {
  std::vector<std::unique_ptr<Conn>> drop;
  {
    std::lock_guard lock(mu_);
    if (share) LeaveShare(*share, *mark);
    auto now = std::chrono::steady_clock::now();
    // A connection left inside a transaction block is closed: closing rolls it back.
    // One beyond max_idle is kept too, and closed once it has stayed unused for idle_grace; with
    // max_idle 0 none is kept (but for a caller waiting for it).
    bool keep = !closed_ && !conn->Broken() && conn->Idle() && !Expired(*conn, now) &&
                (opts_.max_idle > 0 || waiters_ > 0);
    if (keep) {
      conn->SetIdleSince(now);
      idle_.push_back(std::move(conn));
    } else {
      --open_;
      drop.push_back(std::move(conn));
    }
    TakeStale(now, drop);
  }
  cv_.notify_one();
}

bool Pool::MayRunAgain(const Context& ctx, const Conn& c, const Error& err, bool read_only) {
  // A server that did not answer within the work's bound is not asked again: the caller would
  // wait twice as long.
  if (!err || !c.Broken() || !IsConnectionFailure(err) || ctx.Err() || Is(err, ErrNoAnswer())) return false;
  if (!c.Sent()) return true;
  // Sent: a read may go again, unless the server ended the session on purpose while it ran (an
  // administrator's pg_terminate_backend, a shutdown): that is no lost connection to mend.
  return read_only && SqlState(err).empty();
}

Error Pool::Unanswered(const Conn& c, const Error& err, bool read_only) {
  if (!err || !Is(err, ErrNoAnswer())) return Error();
  // A read, or a statement that never left, changed nothing: the caller may come again. A write
  // may yet be applied once the server goes on, and says so by its error alone.
  if (read_only || !c.Sent()) return SessionLostWithNothingDone(err);
  return err;
}

Error Pool::NotRunAgain(const Error& err, bool read_only) { return read_only ? SessionLostWithNothingDone(err) : err; }

Result<ResultSet> Pool::Run(const Context& ctx, const Statement& stmt, std::span<const Arg> args) {
  // Arguments that cannot be sent fail before a connection is taken.
  if (const Error& err = stmt.Check(); err) return Fail(err);
  for (const Arg& a : args) {
    if (a.err) return Fail(a.err);
  }
  auto lease = Acquire(ctx);
  if (!lease) return Fail(lease.error());
  auto res = (*lease)->Run(ctx, stmt, args, !opts_.exec_mode);
  if (!res) {
    if (auto silent = Unanswered(**lease, res.error(), stmt.ReadOnly())) return Fail(silent);
  }
  if (res) return res;
  if (!MayRunAgain(ctx, **lease, res.error(), stmt.ReadOnly())) return Fail(NotRunAgain(res.error(), stmt.ReadOnly()));
  lease->Reset();
  auto fresh = Acquire(ctx);
  if (!fresh) return Fail(fresh.error());
  res = (*fresh)->Run(ctx, stmt, args, !opts_.exec_mode);
  if (!res) return Fail(NotRunAgain(res.error(), stmt.ReadOnly()));
  return res;
}

Error Pool::RunRows(const Context& ctx, const Statement& stmt, std::span<const Arg> args, size_t piece,
                    const std::function<Error(std::span<const ResultSet>)>& fn) {
  if (const Error& err = stmt.Check(); err) return err;
  for (const Arg& a : args) {
    if (a.err) return a.err;
  }
  bool handed = false;
  const auto counted = [&](std::span<const ResultSet> rows) {
    handed = true;
    return fn(rows);
  };
  auto lease = Acquire(ctx);
  if (!lease) return lease.error();
  Error err = (*lease)->RunRows(ctx, stmt, args, piece, counted);
  if (!err || handed) return err;
  if (auto silent = Unanswered(**lease, err, stmt.ReadOnly())) return silent;
  if (!MayRunAgain(ctx, **lease, err, stmt.ReadOnly())) return NotRunAgain(err, stmt.ReadOnly());
  lease->Reset();
  auto fresh = Acquire(ctx);
  if (!fresh) return fresh.error();
  err = (*fresh)->RunRows(ctx, stmt, args, piece, counted);
  if (err && !handed) return NotRunAgain(err, stmt.ReadOnly());
  return err;
}

Result<std::vector<ResultSet>> Pool::RunPipeline(const Context& ctx, std::span<const Queued> items,
                                                 const Meanwhile& meanwhile) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (const Error& err = items[i].stmt->Check(); err) return Fail(FailedStatement(i, err));
    for (const Arg& a : items[i].args) {
      if (a.err) return Fail(FailedStatement(i, a.err));
    }
  }
  auto lease = Acquire(ctx);
  if (!lease) return Fail(lease.error());
  // meanwhile runs at most once, also when the statements go twice.
  bool ran = false;
  Meanwhile once;
  if (meanwhile) {
    once = [&] {
      if (!std::exchange(ran, true)) meanwhile();
    };
  }
  auto res = (*lease)->RunPipeline(ctx, items, !opts_.exec_mode, once);
  if (res) return res;
  const bool read_only = std::ranges::all_of(items, [](const Queued& q) { return q.stmt->ReadOnly(); });
  if (auto silent = Unanswered(**lease, res.error(), read_only)) return Fail(silent);
  if (!MayRunAgain(ctx, **lease, res.error(), read_only)) return Fail(NotRunAgain(res.error(), read_only));
  lease->Reset();
  auto fresh = Acquire(ctx);
  if (!fresh) return Fail(fresh.error());
  res = (*fresh)->RunPipeline(ctx, items, !opts_.exec_mode, once);
  if (!res) return Fail(NotRunAgain(res.error(), read_only));
  return res;
}

Error Pool::RunScript(const Context& ctx, std::string_view sql) {
  auto lease = Acquire(ctx);
  if (!lease) return lease.error();
  Error err = (*lease)->RunScript(ctx, sql);
  if (auto silent = Unanswered(**lease, err, ReadsOnly(sql))) return silent;
  if (!MayRunAgain(ctx, **lease, err, ReadsOnly(sql))) return NotRunAgain(err, ReadsOnly(sql));
  lease->Reset();
  auto fresh = Acquire(ctx);
  if (!fresh) return fresh.error();
  return NotRunAgain((*fresh)->RunScript(ctx, sql), ReadsOnly(sql));
}

Result<int64_t> Pool::CopyIn(const Context& ctx, std::string_view copy_sql, std::string_view data) {
  auto lease = Acquire(ctx);
  if (!lease) return Fail(lease.error());
  auto res = (*lease)->CopyIn(ctx, copy_sql, data);
  if (res || !MayRunAgain(ctx, **lease, res.error(), false)) return res;
  lease->Reset();
  auto fresh = Acquire(ctx);
  if (!fresh) return Fail(fresh.error());
  return (*fresh)->CopyIn(ctx, copy_sql, data);
}

Error Pool::Ping(const Context& ctx) { return RunScript(ctx, ";"); }

void Pool::SetMaxOpen(int n) {
  {
    std::lock_guard lock(mu_);
    opts_.max_open = n;
    // A larger pool has larger shares.
    for (auto& [key, share] : shares_) GrantShare(share);
  }
  cv_.notify_all();
}

int Pool::MaxOpen() {
  std::lock_guard lock(mu_);
  return opts_.max_open;
}

void Pool::SetMaxIdle(int n) {
  std::vector<std::unique_ptr<Conn>> drop;
  std::lock_guard lock(mu_);
  opts_.max_idle = n;
  const size_t keep = n > 0 ? static_cast<size_t>(n) : 0;
  while (idle_.size() > keep) {
    drop.push_back(std::move(idle_.front()));
    idle_.erase(idle_.begin());
    --open_;
  }
}

void Pool::SetMaxLifetime(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  opts_.max_lifetime = d;
}

Pool::Stats Pool::GetStats() {
  std::lock_guard lock(mu_);
  return Stats{open_, static_cast<int>(idle_.size()), waits_, opened_, share_waits_};
}

void Pool::Close() {
  std::vector<std::unique_ptr<Conn>> drop;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& [key, share] : shares_) {
      for (ShareWaiter* w = share.first; w; w = w->next) w->cv.notify_one();
    }
    open_ -= static_cast<int>(idle_.size());
    drop = std::move(idle_);
    idle_.clear();
  }
  cv_.notify_all();
}

}  // namespace zc::pg
