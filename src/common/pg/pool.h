// A pool of connections, shared by every task of a process.
//
// Connections are opened on demand up to max_open (a caller waits for one to come back when all
// are in use), and a connection older than max_lifetime is closed instead of being reused. At
// rest at most max_idle stay open: a connection given back beyond them is kept for idle_grace
// and closed only when it has stayed unused that long, so a busy pool reuses its connections
// instead of opening a session per burst (closing at once made a pool of 16 with 4 idle open a
// hundred sessions in a few seconds under load). Declared statements are prepared on each connection at
// first use unless exec_mode is set, in which case every statement is sent with its text and its
// argument types in one round trip and nothing is prepared or cached on the server.
//
// The pool is the Executor outside transactions: each statement borrows a connection for its
// own run.
//
// One caller (a request's user, domain or device, named by its context: caller.h) holds at most
// a share of the connections at once: caller_share, a quarter of max_open (at least one) unless
// set. A request of that caller that finds the share taken waits for the caller's own earlier
// work to give a connection back, in the order they came, for as long as its context lasts (the
// answer bound of bound.h counts from the end of that wait): the acquisitions of other callers
// go ahead meanwhile, so one user's costly reads sent by the hundred no longer hold every
// connection while another's small request waits behind them. A request that holds a connection
// already (an open transaction, a pipeline's, in this pool or another) never waits for its share,
// or requests of one caller that each hold one and want a second would wait for each other for
// ever: only the first acquisition of a request waits, and the rest count towards the share.
// Work without a caller waits for the pool alone.
//
// A connection the server has ended (a restart, an administrator, a crash) is never handed out
// again: an idle one is looked at when it is borrowed (its socket, no round trip: Conn::Alive;
// skipped for one given back less than a millisecond before, as a busy pool's are),
// and one that fails with a failure of the session (IsConnectionFailure) is closed when it comes
// back. A statement that failed so runs once more on a fresh connection when it cannot have
// taken effect: nothing of it had left, or it only reads (Statement::ReadOnly) and the session
// was lost without the server ending it on purpose. A write that may have been applied reports
// its error; a transaction (tx.h) never runs anything again, its caller decides.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/fiber/fiber.h"
#include "common/pg/caller.h"
#include "common/pg/conn.h"
#include "common/pg/runner.h"

namespace zc::pg {

struct PoolOptions {
  int max_open = 16;  // 0 or less: no limit
  int max_idle = 4;   // 0 or less: none kept
  std::chrono::milliseconds max_lifetime = std::chrono::seconds(30);
  // How long a connection beyond max_idle may stay unused before it is closed.
  std::chrono::milliseconds idle_grace = std::chrono::seconds(5);
  bool exec_mode = false;
  // The longest any one statement of the pool's connections may run before the server ends it
  // (SQLSTATE 57014); 0 leaves the server's own setting.
  std::chrono::milliseconds statement_timeout{0};
  // How many connections one caller (caller.h) may hold at once: 0 a quarter of max_open, at
  // least one; less than 0 as many as the pool has. No share applies without max_open.
  int caller_share = 0;
};

class Pool final : public Executor {
  struct Share;

 public:
  // Parses conninfo (URL or key=value form); no connection is made yet.
  static Result<std::shared_ptr<Pool>> New(std::string_view conninfo, PoolOptions opts = {});
  ~Pool() override;

  class Lease {
   public:
    Lease() = default;
    Lease(Pool* pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}
    Lease(Lease&& other) noexcept
        : pool_(other.pool_),
          conn_(std::move(other.conn_)),
          mark_(std::move(other.mark_)),
          share_(std::exchange(other.share_, nullptr)) {}
    Lease& operator=(Lease&& other) noexcept {
      Reset();
      pool_ = other.pool_;
      conn_ = std::move(other.conn_);
      mark_ = std::move(other.mark_);
      share_ = std::exchange(other.share_, nullptr);
      return *this;
    }
    ~Lease() { Reset(); }
    Conn* operator->() const { return conn_.get(); }
    Conn& operator*() const { return *conn_; }
    explicit operator bool() const { return conn_ != nullptr; }
    // Gives the connection back to the pool now.
    void Reset();

   private:
    friend class Pool;
    Pool* pool_ = nullptr;
    std::unique_ptr<Conn> conn_;
    std::shared_ptr<CallerMark> mark_;  // the request whose share the connection counts in
    Share* share_ = nullptr;
  };

  // A connection for the caller alone until the lease ends. Waits while the caller's share is
  // taken (a context that names one: caller.h), then while max_open are in use.
  Result<Lease> Acquire(const Context& ctx);

  Result<ResultSet> Run(const Context& ctx, const Statement& stmt, std::span<const Arg> args) override;
  Result<std::vector<ResultSet>> RunPipeline(const Context& ctx, std::span<const Queued> items,
                                             const Meanwhile& meanwhile = {}) override;
  Error RunScript(const Context& ctx, std::string_view sql) override;
  Result<int64_t> CopyIn(const Context& ctx, std::string_view copy_sql, std::string_view data) override;
  // Conn::RunRows on a pooled connection; run once more on a fresh one, as Run does, only while
  // no row has been handed on.
  Error RunRows(const Context& ctx, const Statement& stmt, std::span<const Arg> args, size_t piece,
                const std::function<Error(std::span<const ResultSet>)>& fn);

  // One round trip on a pooled connection (opening one when none is idle).
  Error Ping(const Context& ctx);

  void SetMaxOpen(int n);
  void SetMaxIdle(int n);
  void SetMaxLifetime(std::chrono::milliseconds d);
  bool ExecMode() const { return opts_.exec_mode; }
  int MaxOpen();

  struct Stats {
    int open = 0;
    int idle = 0;
    int64_t waits = 0;   // acquisitions that had to wait for a connection
    int64_t opened = 0;  // connections opened since the start
    // Acquisitions that had to wait for their caller's share (counted apart from waits, which
    // they may make too once their turn has come).
    int64_t share_waits = 0;
  };
  Stats GetStats();

  // Closes the idle connections and refuses new acquisitions; leases still out close their
  // connection when they end.
  void Close();

 private:
  Pool(ConnConfig cfg, PoolOptions opts) : cfg_(std::move(cfg)), opts_(opts) {}
  // A connection, once one is idle or may be opened. With a mark and *counted null, the
  // acquisition is counted in its caller's share first, under the same lock (*counted is set), or
  // fails with ErrShareTaken when the share is taken.
  Result<Lease> AcquireConn(const Context& ctx, CallerMark* mark, Share** counted);
  void Release(std::unique_ptr<Conn> conn, CallerMark* mark, Share* share);

  // One acquisition waiting for its caller's share; it lives on the waiter's stack.
  struct ShareWaiter {
    fiber::CondVar cv;
    CallerMark* mark = nullptr;
    ShareWaiter* prev = nullptr;
    ShareWaiter* next = nullptr;
    bool granted = false;  // the share counts it already
  };
  // What one caller holds of the pool, and his acquisitions that wait for a turn, in order.
  struct Share {
    int held = 0;  // connections out for the caller, and turns given to its waiters
    ShareWaiter* first = nullptr;
    ShareWaiter* last = nullptr;
    void Push(ShareWaiter* w);
    void Remove(ShareWaiter* w);
  };
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  static const Error& ErrShareTaken();
  // How many connections one caller may hold; 0 for no limit (under mu_).
  int ShareLimit() const;
  // Counts the acquisition in its caller's share when the share has room or the request holds a
  // connection already; null when it must wait for its turn (under mu_).
  Share* TryCount(CallerMark& mark);
  // Counts the acquisition in its caller's share, waiting for its turn while the share is taken.
  Result<Share*> EnterShare(const Context& ctx, CallerMark& mark);
  // Gives back what was counted (under mu_) and lets the caller's next waiters go.
  void LeaveShare(Share& s, CallerMark& mark);
  // Lets the waiters of s go while the share has room (under mu_).
  void GrantShare(Share& s);
  // Counts one acquisition of mark's request in s, and lets its request's other waiters go.
  void Count(Share& s, CallerMark& mark);
  static void Wake(ShareWaiter& w);
  // Whether a statement that failed with err on c may run once more on a fresh connection.
  static bool MayRunAgain(const Context& ctx, const Conn& c, const Error& err, bool read_only);
  // For a statement whose server did not answer within its work's bound (bound.h): err, marked
  // as a neighbour's absence when the statement cannot have taken effect; nil for other errors.
  static Error Unanswered(const Conn& c, const Error& err, bool read_only);
  // The failure of a statement that is not run again: a read whose session ended under it (a
  // shutdown, a terminated server process, a lost connection) changed nothing, and is marked so
  // (SessionLostWithNothingDone), for its caller to be asked to come again; err otherwise.
  static Error NotRunAgain(const Error& err, bool read_only);
  bool Expired(const Conn& c, SteadyTime now) const;
  // Moves the idle connections past their lifetime, and those beyond max_idle past their grace,
  // to drop (under mu_).
  void TakeStale(SteadyTime now, std::vector<std::unique_ptr<Conn>>& drop);
  // Every pool's stale idle connections are closed by one thread of the process.
  friend class IdleReaper;
  void Reap();

  const ConnConfig cfg_;
  std::mutex mu_;
  fiber::CondVar cv_;  // a fiber waits for a connection as a fiber
  PoolOptions opts_;
  std::vector<std::unique_ptr<Conn>> idle_;
  int open_ = 0;
  int waiters_ = 0;
  int64_t waits_ = 0;
  int64_t opened_ = 0;
  int64_t share_waits_ = 0;
  std::unordered_map<std::string, Share, KeyHash, std::equal_to<>> shares_;
  bool closed_ = false;
};

}  // namespace zc::pg
