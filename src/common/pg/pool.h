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
#include <string_view>
#include <vector>

#include "common/fiber/fiber.h"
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
};

class Pool final : public Executor {
 public:
  // Parses conninfo (URL or key=value form); no connection is made yet.
  static Result<std::shared_ptr<Pool>> New(std::string_view conninfo, PoolOptions opts = {});
  ~Pool() override;

  class Lease {
   public:
    Lease() = default;
    Lease(Pool* pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&& other) noexcept {
      Reset();
      pool_ = other.pool_;
      conn_ = std::move(other.conn_);
      return *this;
    }
    ~Lease() { Reset(); }
    Conn* operator->() const { return conn_.get(); }
    Conn& operator*() const { return *conn_; }
    explicit operator bool() const { return conn_ != nullptr; }
    // Gives the connection back to the pool now.
    void Reset();

   private:
    Pool* pool_ = nullptr;
    std::unique_ptr<Conn> conn_;
  };

  // A connection for the caller alone until the lease ends. Waits while max_open are in use.
  Result<Lease> Acquire(const Context& ctx);

  Result<ResultSet> Run(const Context& ctx, const Statement& stmt, std::span<const Arg> args) override;
  Result<std::vector<ResultSet>> RunPipeline(const Context& ctx, std::span<const Queued> items,
                                             const Meanwhile& meanwhile = {}) override;
  Error RunScript(const Context& ctx, std::string_view sql) override;
  Result<int64_t> CopyIn(const Context& ctx, std::string_view copy_sql, std::string_view data) override;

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
  };
  Stats GetStats();

  // Closes the idle connections and refuses new acquisitions; leases still out close their
  // connection when they end.
  void Close();

 private:
  Pool(ConnConfig cfg, PoolOptions opts) : cfg_(std::move(cfg)), opts_(opts) {}
  void Release(std::unique_ptr<Conn> conn);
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
  bool closed_ = false;
};

}  // namespace zc::pg
