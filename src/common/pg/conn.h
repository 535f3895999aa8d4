// One connection to PostgreSQL over libpq's non-blocking interface. Pools and transactions own
// connections; stores never see one.
//
// Every session starts with the settings the value codecs rely on: client_encoding UTF8,
// DateStyle ISO, TimeZone UTC, extra_float_digits 3 and bytea_output hex. Waiting is done by
// WaitSocket alone (wait.h). When the context ends while a statement runs, the server is asked to
// cancel it and the connection is marked broken (its pool closes it); the caller does not wait
// for the cancel request to reach the server (it is sent from a thread of its own), which a
// frozen server would never take.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/fiber/fiber.h"
#include "common/pg/rows.h"
#include "common/pg/runner.h"
#include "common/pg/statement.h"
#include "common/pg/value.h"

struct pg_conn;    // libpq's PGconn
struct pg_result;  // libpq's PGresult

namespace zc::pg {

// A parsed connection string (URL or key=value form) with the session settings added.
struct ConnConfig {
  std::vector<std::string> keys;
  std::vector<std::string> values;
  std::optional<std::chrono::seconds> connect_timeout;
  // A host is a name that libpq looks up with a blocking call when it connects (a fiber then
  // connects on the worker pool).
  bool needs_lookup = false;

  // The parser's error, as libpq words it, when conninfo is not a connection string.
  static Result<ConnConfig> Parse(std::string_view conninfo);
};

class Conn {
 public:
  static Result<std::unique_ptr<Conn>> Open(const ConnConfig& cfg, const Context& ctx);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs one statement with its arguments. With prepare, a declared statement is prepared on
  // this connection at first use and run by name afterwards; otherwise it is sent with its text.
  Result<ResultSet> Run(const Context& ctx, const Statement& stmt, std::span<const Arg> args, bool prepare);
  // Runs the statements in one round trip (libpq's pipeline mode, one sync after the last): their
  // answers in order. The first failure is the result, and the statements after it are not run;
  // inside a transaction block the failure leaves the transaction failed, as after one statement.
  // Statements are prepared as Run prepares them (the preparations go in the same round trip).
  // meanwhile, when given, runs once the statements have left, before their answers are read.
  Result<std::vector<ResultSet>> RunPipeline(const Context& ctx, std::span<const Queued> items, bool prepare,
                                             const Meanwhile& meanwhile = {});
  // Runs one statement (sent with its text, never prepared) and hands its rows to fn as the server
  // sends them, in pieces of at most piece rows or about kRowsPieceBytes of values (whichever
  // comes first), each row its own result (libpq's single-row mode), so that the rows are never held whole and the statement runs as Run would run it (a
  // cursor would keep it from parallel plans). An error of fn ends the reading and is returned as
  // it is: the statement is cancelled and the connection is not used again. A failure of the
  // statement after some rows comes after the pieces of those rows.
  Error RunRows(const Context& ctx, const Statement& stmt, std::span<const Arg> args, size_t piece,
                const std::function<Error(std::span<const ResultSet>)>& fn);
  static constexpr size_t kRowsPieceBytes = 1u << 20;
  // Sends text in the simple protocol: no arguments, several statements allowed. For fixed SQL
  // only (migrations, transaction control).
  Error RunScript(const Context& ctx, std::string_view sql);
  // Runs a "COPY ... FROM STDIN" statement with data in the COPY text form; the rows copied.
  Result<int64_t> CopyIn(const Context& ctx, std::string_view copy_sql, std::string_view data);
  // The same in steps, for data that arrives while the copy runs: CopyStart sends the statement,
  // CopyPut sends rows (whole lines, any number of calls), CopyEnd ends the copy and gives the rows
  // copied. With an abort reason, CopyEnd makes the server fail the copy with that text instead.
  Error CopyStart(const Context& ctx, std::string_view copy_sql);
  Error CopyPut(const Context& ctx, std::string_view data);
  Result<int64_t> CopyEnd(const Context& ctx, const char* abort_reason = nullptr);

  // The connection cannot be used again (lost, ended by the server, or left mid-statement).
  bool Broken() const;
  // For a connection outside any statement: not broken, and its socket holds nothing (an idle
  // session's server sends nothing unasked; what it sends before it closes, and the close, make
  // the socket readable). One poll(2) with no wait, no round trip; a dead one is marked broken.
  bool Alive();
  // Whether the last statement run (Run, RunPipeline, RunScript, a copy) may have reached the
  // server: false when it failed before any of its bytes were handed to libpq to send.
  bool Sent() const { return sent_; }
  // Outside any transaction block.
  bool Idle() const;
  SteadyTime Born() const { return born_; }
  // The thread that used the connection last (the pool hands a thread its own connection back).
  std::thread::id LastUser() const { return last_user_; }
  void SetLastUser(std::thread::id id) { last_user_ = id; }
  // Since when the connection waits in its pool unused.
  SteadyTime IdleSince() const { return idle_since_; }
  void SetIdleSince(SteadyTime t) { idle_since_ = t; }

 private:
  explicit Conn(pg_conn* c);
  Error Flush(const Context& ctx);
  Result<ResultSet> Collect(const Context& ctx);
  // The error a failed statement's answer carries (a ServerError when it has a SQLSTATE).
  Error ResultError(pg_result* r);
  Error WaitFor(int events, const Context& ctx);
  Result<int> WaitReady(int events, const Context& ctx);
  Error ConnError(std::string_view what);
  // A failed read of the answer: the server's own error when it sent one before it closed.
  Error ReceiveError();
  Result<ResultSet> RunOnce(const Context& ctx, const Statement& stmt, std::span<const Arg> args, bool prepare);
  Result<std::vector<ResultSet>> PipelineOnce(const Context& ctx, std::span<const Queued> items, bool prepare,
                                              uint32_t& stale_plan, const Meanwhile& meanwhile);
  // Whether err is the server's "cached plan must not change result type".
  static bool StalePlan(const Error& err);

  pg_conn* conn_;
  // The socket's registration in the epoll set of the loop whose fibers wait on it, from the
  // connection's start to its close; it watches a copy of the socket, which libpq closes on its
  // own when the connection is lost (its number could then go to another socket).
  fiber::FdWatch watch_;
  SteadyTime born_;
  bool broken_ = false;
  bool sent_ = false;
  std::thread::id last_user_;
  SteadyTime idle_since_{};
  // Declared statements by id (ids count up from 1 as the program declares them): whether the
  // statement is prepared here, and the generation of its server-side name.
  struct Prepared {
    uint32_t generation = 0;
    bool prepared = false;
  };
  std::vector<Prepared> prepared_;
  Prepared& PreparedOf(uint32_t id) {
    if (id >= prepared_.size()) prepared_.resize(static_cast<size_t>(id) + 1);
    return prepared_[id];
  }
  // The server-side name of a declared statement's current generation, "zc<id>_<generation>".
  struct StatementName {
    char text[32];
  };
  StatementName NameOf(uint32_t id);
};

}  // namespace zc::pg
