#include "common/pg/conn.h"

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "common/fiber/fiber.h"
#include "common/pg/bound.h"
#include "common/pg/errors.h"
#include "common/pg/failed_statement.h"
#include "common/pg/wait.h"
#include "common/strings.h"
#include "common/tasks/worker_pool.h"

namespace zc::pg {

namespace {

constexpr std::string_view kSessionOptions =
    "-c DateStyle=ISO -c TimeZone=UTC -c IntervalStyle=postgres -c extra_float_digits=3 -c bytea_output=hex";
constexpr size_t kCopyChunk = 64 * 1024;

std::string Trimmed(const char* msg) {
  std::string s = msg ? msg : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

void IgnoreNotice(void*, const char*) {}

// Whether libpq must look the host list up by name: anything but addresses and socket folders.
bool HostsNeedLookup(std::string_view hosts) {
  while (!hosts.empty()) {
    size_t comma = hosts.find(',');
    std::string_view h = hosts.substr(0, comma);
    if (!h.empty() && h.front() != '/' && h.front() != '@') {
      std::string text(h);
      in6_addr a6{};
      in_addr a4{};
      if (::inet_pton(AF_INET, text.c_str(), &a4) != 1 && ::inet_pton(AF_INET6, text.c_str(), &a6) != 1) return true;
    }
    if (comma == std::string_view::npos) break;
    hosts.remove_prefix(comma + 1);
  }
  return false;
}

// Asks the server to stop the statement of a connection being left, from a thread of its own:
// libpq's cancel request waits for the server's answer, which a stopped server never gives, and
// neither a fiber on its loop nor a thread whose wait has ended may wait for it. Requests beyond the queue are dropped (the connection
// is closed anyway; the server ends the statement when it finds its client gone).
void CancelLater(PGcancel* cancel) {
  static tasks::WorkerPool pool(tasks::WorkerPool::Options{
      .name = "pg-cancel", .threads = 2, .queue_capacity = 1024, .logger = std::nullopt});
  Error err = pool.TrySubmit([cancel] {
    char buf[256];
    PQcancel(cancel, buf, sizeof buf);
    PQfreeCancel(cancel);
  });
  if (err) PQfreeCancel(cancel);
}

// libpq's parse errors quote the text they stumbled on: a URL written with quotes around it
// ("postgres://u:pw@db/x" in an environment file) came back whole, its password with it. The
// password is written as "xxxxx" wherever the message holds it after the user's name.
std::string WithoutPassword(std::string msg, std::string_view conninfo) {
  auto span = URLPasswordSpan(conninfo);
  if (!span || span->second <= span->first) return msg;
  const std::string secret = ":" + std::string(conninfo.substr(span->first, span->second - span->first)) + "@";
  for (size_t at = msg.find(secret); at != std::string::npos; at = msg.find(secret, at + 7)) {
    msg.replace(at, secret.size(), ":xxxxx@");
  }
  return msg;
}

std::string Field(const PGresult* r, int code) {
  const char* v = PQresultErrorField(r, code);
  return v ? v : "";
}

}  // namespace

Result<ConnConfig> ConnConfig::Parse(std::string_view conninfo) {
  char* errmsg = nullptr;
  std::string text(conninfo);
  PQconninfoOption* opts = PQconninfoParse(text.c_str(), &errmsg);
  if (!opts) {
    std::string msg = errmsg ? WithoutPassword(Trimmed(errmsg), conninfo) : "out of memory";
    if (errmsg) PQfreemem(errmsg);
    return Fail(NewError(msg));
  }
  ConnConfig cfg;
  std::string options;
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    if (!o->val) continue;
    std::string_view key = o->keyword;
    if (key == "options") {
      options = o->val;
      continue;
    }
    if (key == "client_encoding") continue;
    if (key == "port") {
      // libpq would only find a bad port when connecting; a bad setting is reported here.
      std::string_view ports = o->val;
      while (true) {
        size_t comma = ports.find(',');
        std::string_view p = ports.substr(0, comma);
        int n = 0;
        auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
        if (!p.empty() && (ec != std::errc() || end != p.data() + p.size() || n < 1 || n > 65535)) {
          // The message first: p points into the options about to be freed.
          Error err = NewError("invalid port \"" + std::string(p) + "\"");
          PQconninfoFree(opts);
          return Fail(err);
        }
        if (comma == std::string_view::npos) break;
        ports.remove_prefix(comma + 1);
      }
    }
    if (key == "connect_timeout") {
      int secs = 0;
      std::string_view v = o->val;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
      if (ec == std::errc() && secs > 0) cfg.connect_timeout = std::chrono::seconds(std::max(secs, 2));
    }
    cfg.keys.emplace_back(key);
    cfg.values.emplace_back(o->val);
  }
  PQconninfoFree(opts);
  for (size_t i = 0; i < cfg.keys.size(); ++i) {
    if (cfg.keys[i] == "hostaddr" && !cfg.values[i].empty()) {
      cfg.needs_lookup = false;
      break;
    }
    if (cfg.keys[i] == "host") cfg.needs_lookup = HostsNeedLookup(cfg.values[i]);
  }
  if (!options.empty()) options += ' ';
  options += kSessionOptions;
  cfg.keys.emplace_back("options");
  cfg.values.push_back(std::move(options));
  cfg.keys.emplace_back("client_encoding");
  cfg.values.emplace_back("UTF8");
  return cfg;
}

namespace {

// libpq's refusals of an option's value, which it makes on the settings alone before it looks up
// or dials anything: "invalid sslmode value: \"x\"" (and of the other modes), "invalid port
// number: \"x\"", "invalid integer value \"x\" for connection option \"y\"", and host,
// address and port lists of different lengths.
bool RefusedSetting(std::string_view why) {
  if (why.starts_with("invalid ")) {
    return why.find(" value: \"") != std::string_view::npos || why.starts_with("invalid port number") ||
           why.starts_with("invalid integer value");
  }
  return why.starts_with("could not match ");
}

}  // namespace

Conn::Conn(pg_conn* c) : conn_(c), born_(std::chrono::steady_clock::now()) {}

Conn::~Conn() {
  watch_.Close();
  PQfinish(conn_);
}

Result<std::unique_ptr<Conn>> Conn::Open(const ConnConfig& cfg, const Context& ctx) {
  // libpq resolves names with a blocking call inside PQconnectStartParams.
  if (cfg.needs_lookup && fiber::InFiber()) return fiber::RunBlocking([&] { return Open(cfg, ctx); });
  std::vector<const char*> keys, values;
  for (size_t i = 0; i < cfg.keys.size(); ++i) {
    keys.push_back(cfg.keys[i].c_str());
    values.push_back(cfg.values[i].c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* c = PQconnectStartParams(keys.data(), values.data(), 0);
  if (!c) return Fail(NewError("pg: connect: out of memory"));
  std::unique_ptr<Conn> conn(new Conn(c));
  auto unreachable = [](std::string_view why) {
    return Error(std::make_shared<ConnectionError>(ConnectionError::kUnreachable, fmt::format("pg: connect: {}", why)));
  };
  if (PQstatus(c) == CONNECTION_BAD) {
    const std::string why = Trimmed(PQerrorMessage(c));
    if (RefusedSetting(why)) return Fail(WrapWithText("pg: connect: " + why, {ErrBadConnectionSetting()}));
    return Fail(unreachable(why));
  }
  // The earlier of the connection's own time-out and the bound of the work it is made for.
  std::optional<SteadyTime> until = AnswerDeadline(ctx);
  bool bound_first = until.has_value();
  if (cfg.connect_timeout) {
    const SteadyTime own = std::chrono::steady_clock::now() + *cfg.connect_timeout;
    if (!until || own < *until) {
      until = own;
      bound_first = false;
    }
  }
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  for (;;) {
    if (st == PGRES_POLLING_OK) break;
    if (st == PGRES_POLLING_FAILED) return Fail(unreachable(Trimmed(PQerrorMessage(c))));
    int events = st == PGRES_POLLING_READING ? kWaitRead : kWaitWrite;
    auto ready = WaitSocket(PQsocket(c), events, ctx, until);
    if (!ready) {
      if (ready.error() == ErrWaitTimedOut()) {
        Error timed = unreachable("timed out");
        return Fail(bound_first ? WrapWithText(timed.Message(), {timed, ErrNoAnswer()}) : timed);
      }
      return Fail(ready.error());
    }
    st = PQconnectPoll(c);
  }
  if (PQsetnonblocking(c, 1) != 0) return Fail(unreachable(Trimmed(PQerrorMessage(c))));
  PQsetNoticeProcessor(c, IgnoreNotice, nullptr);
  // Without a descriptor for the copy the connection waits on its socket alone.
  (void)conn->watch_.WatchCopy(PQsocket(c));
  return conn;
}

bool Conn::Broken() const { return broken_ || PQstatus(conn_) != CONNECTION_OK; }

bool Conn::Alive() {
  if (Broken()) return false;
  // An idle session's server says nothing until asked; anything waiting on the socket is the
  // end of the session (its last words and the close), or a hang-up. No byte is sent or read.
  pollfd p{.fd = PQsocket(conn_), .events = POLLIN | POLLRDHUP, .revents = 0};
  const int n = ::poll(&p, 1, 0);
  if (n == 0) return true;
  if (n < 0 && errno == EINTR) return true;
  broken_ = true;
  return false;
}

bool Conn::Idle() const { return PQtransactionStatus(conn_) == PQTRANS_IDLE; }

Error Conn::ConnError(std::string_view what) {
  broken_ = true;
  return Error(std::make_shared<ConnectionError>(ConnectionError::kLost,
                                                 fmt::format("pg: {}: {}", what, Trimmed(PQerrorMessage(conn_)))));
}

Error Conn::ReceiveError() {
  Error lost = ConnError("receive");
  // What the server said before it closed (an administrator's termination, a shutdown) is still
  // in libpq's buffer and tells more than the close does: a session the server ended on purpose
  // is not one lost on the way.
  Error said;
  for (int i = 0; i < 64; ++i) {
    PGresult* r = PQgetResult(conn_);
    if (!r) break;
    if (!said && PQresultStatus(r) == PGRES_FATAL_ERROR && !Field(r, PG_DIAG_SQLSTATE).empty()) said = ResultError(r);
    PQclear(r);
  }
  return said ? said : lost;
}

Error Conn::WaitFor(int events, const Context& ctx) {
  auto ready = WaitReady(events, ctx);
  return ready ? Error() : ready.error();
}

Result<int> Conn::WaitReady(int events, const Context& ctx) {
  const auto bound = AnswerBound(ctx);
  std::optional<SteadyTime> until;
  if (bound) until = std::chrono::steady_clock::now() + *bound;
  auto ready = watch_.Watching() ? WaitSocket(watch_, events, ctx, until) : WaitSocket(PQsocket(conn_), events, ctx, until);
  if (ready) return ready;
  // The statement is abandoned: ask the server to stop it, and never reuse this connection, whose
  // protocol state is now unknown.
  broken_ = true;
  const bool silent = bound && ready.error() == ErrWaitTimedOut();
  // No caller waits for the cancel request to be taken: a server that stays silent (frozen, its
  // host gone quiet) would never take it, and a caller whose context ended, or whose wait reached
  // its bound, must go on at once, whatever the server does.
  if (PGcancel* cancel = PQgetCancel(conn_)) CancelLater(cancel);
  if (silent) {
    return Fail(WrapWithText(fmt::format("pg: the server did not answer within {} ms", bound->count()),
                             {Error(std::make_shared<ConnectionError>(ConnectionError::kLost, "pg: no answer")), ErrNoAnswer()}));
  }
  return ready;
}

Error Conn::Flush(const Context& ctx) {
  for (;;) {
    int r = PQflush(conn_);
    if (r == 0) return Error();
    if (r < 0) return ConnError("send");
    auto ready = WaitReady(kWaitRead | kWaitWrite, ctx);
    if (!ready) return ready.error();
    if ((*ready & kWaitRead) && !PQconsumeInput(conn_)) return ConnError("receive");
  }
}

Error Conn::ResultError(pg_result* r) {
  std::string code = Field(r, PG_DIAG_SQLSTATE);
  if (code.empty()) {
    // libpq's own words: about the session when it is gone ("server closed the connection
    // unexpectedly"), else about the answer.
    if (PQstatus(conn_) != CONNECTION_OK) {
      broken_ = true;
      return Error(std::make_shared<ConnectionError>(ConnectionError::kLost, "pg: " + Trimmed(PQresultErrorMessage(r))));
    }
    return NewError("pg: " + Trimmed(PQresultErrorMessage(r)));
  }
  // The server ends the session after such an answer (an administrator, a shutdown, a crash of
  // another server process): the connection is not used again.
  if (IsSessionEndState(code)) broken_ = true;
  auto se = std::make_shared<ServerError>();
  se->severity = Field(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (se->severity.empty()) se->severity = Field(r, PG_DIAG_SEVERITY);
  se->code = std::move(code);
  se->message = Field(r, PG_DIAG_MESSAGE_PRIMARY);
  se->detail = Field(r, PG_DIAG_MESSAGE_DETAIL);
  se->hint = Field(r, PG_DIAG_MESSAGE_HINT);
  se->schema = Field(r, PG_DIAG_SCHEMA_NAME);
  se->table = Field(r, PG_DIAG_TABLE_NAME);
  se->column = Field(r, PG_DIAG_COLUMN_NAME);
  se->constraint = Field(r, PG_DIAG_CONSTRAINT_NAME);
  return Error(std::move(se));
}

Result<ResultSet> Conn::Collect(const Context& ctx) {
  Error err;
  ResultSet keep;
  for (;;) {
    while (PQisBusy(conn_)) {
      if (auto werr = WaitFor(kWaitRead, ctx); werr) return Fail(werr);
      // The answer's error, when one came before the close, is the statement's failure.
      if (!PQconsumeInput(conn_)) {
        Error lost = ReceiveError();
        return Fail(err ? err : lost);
      }
    }
    PGresult* r = PQgetResult(conn_);
    if (!r) break;
    ExecStatusType st = PQresultStatus(r);
    if (st == PGRES_FATAL_ERROR || st == PGRES_NONFATAL_ERROR || st == PGRES_BAD_RESPONSE) {
      if (!err) err = ResultError(r);
      PQclear(r);
      continue;
    }
    if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) {
      // Not expected here: leave the connection, which is now in copy mode, to be closed.
      PQclear(r);
      broken_ = true;
      return Fail(NewError("pg: unexpected COPY answer"));
    }
    keep = ResultSet(r);
  }
  if (err) return Fail(err);
  return keep;
}

namespace {

// A statement's arguments in the arrays libpq takes.
struct ParamArrays {
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  std::vector<Oid> types;

  void Fill(std::span<const Arg> args) {
    values.assign(args.size(), nullptr);
    lengths.assign(args.size(), 0);
    formats.assign(args.size(), 0);
    types.assign(args.size(), 0);
    for (size_t i = 0; i < args.size(); ++i) {
      const Arg& a = args[i];
      values[i] = a.null ? nullptr : a.data.c_str();
      lengths[i] = static_cast<int>(a.data.size());
      formats[i] = a.binary ? 1 : 0;
      types[i] = a.type;
    }
  }
};

}  // namespace

Conn::StatementName Conn::NameOf(uint32_t id) {
  StatementName out{};
  auto end = fmt::format_to_n(out.text, sizeof(out.text) - 1, "zc{}_{}", id, PreparedOf(id).generation);
  *end.out = '\0';
  return out;
}

Result<ResultSet> Conn::RunOnce(const Context& ctx, const Statement& stmt, std::span<const Arg> args,
                                bool prepare) {
  const int n = static_cast<int>(args.size());
  ParamArrays p;
  p.Fill(args);
  auto& [values, lengths, formats, types] = p;
  const std::string& sql = stmt.SQL();
  if (prepare && stmt.Id() != 0) {
    const uint32_t id = stmt.Id();
    const StatementName name = NameOf(id);
    if (!PreparedOf(id).prepared) {
      if (!PQsendPrepare(conn_, name.text, sql.c_str(), n, types.data())) return Fail(ConnError("send"));
      if (auto err = Flush(ctx); err) return Fail(err);
      auto res = Collect(ctx);
      if (!res) return Fail(res.error());
      PreparedOf(id).prepared = true;
    }
    sent_ = true;
    if (!PQsendQueryPrepared(conn_, name.text, n, values.data(), lengths.data(), formats.data(), 0)) {
      return Fail(ConnError("send"));
    }
  } else {
    sent_ = true;
    if (!PQsendQueryParams(conn_, sql.c_str(), n, types.data(), values.data(), lengths.data(), formats.data(), 0)) {
      return Fail(ConnError("send"));
    }
  }
  if (auto err = Flush(ctx); err) return Fail(err);
  return Collect(ctx);
}

Error Conn::RunRows(const Context& ctx, const Statement& stmt, std::span<const Arg> args, size_t piece,
                    const std::function<Error(std::span<const ResultSet>)>& fn) {
  sent_ = false;
  if (const Error& err = stmt.Check(); err) return err;
  for (const Arg& a : args) {
    if (a.err) return a.err;
  }
  if (piece == 0) piece = 1;
  ParamArrays p;
  p.Fill(args);
  auto& [values, lengths, formats, types] = p;
  sent_ = true;
  if (!PQsendQueryParams(conn_, stmt.SQL().c_str(), static_cast<int>(args.size()), types.data(), values.data(),
                         lengths.data(), formats.data(), 0)) {
    return ConnError("send");
  }
  // Before anything else is done with the connection, as libpq asks.
  const bool single = PQsetSingleRowMode(conn_) == 1;
  if (auto err = Flush(ctx); err) return err;
  Error failed;
  std::vector<ResultSet> rows;
  rows.reserve(std::min<size_t>(piece, 1024));
  size_t bytes = 0;  // of the values of the rows of the piece
  for (;;) {
    while (PQisBusy(conn_)) {
      if (auto werr = WaitFor(kWaitRead, ctx); werr) return werr;
      if (!PQconsumeInput(conn_)) {
        Error lost = ReceiveError();
        return failed ? failed : lost;
      }
    }
    PGresult* r = PQgetResult(conn_);
    if (!r) break;
    const ExecStatusType st = PQresultStatus(r);
    if (st == PGRES_FATAL_ERROR || st == PGRES_NONFATAL_ERROR || st == PGRES_BAD_RESPONSE) {
      if (!failed) failed = ResultError(r);
      PQclear(r);
      continue;
    }
    if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) {
      PQclear(r);
      broken_ = true;
      return NewError("pg: unexpected COPY answer");
    }
    // The rows' own results; the last, of no rows, ends them (all of them, out of single-row mode).
    if (st != PGRES_SINGLE_TUPLE && !(st == PGRES_TUPLES_OK && PQntuples(r) > 0 && !single)) {
      PQclear(r);
      continue;
    }
    rows.emplace_back(r);
    for (int c = 0; c < PQnfields(r); ++c) bytes += static_cast<size_t>(PQgetlength(r, 0, c)) + 16;
    const bool full = rows.size() >= piece || bytes >= kRowsPieceBytes || !single;
    if (!full) continue;
    bytes = 0;
    if (failed) continue;
    if (Error refused = fn(rows); refused) {
      // The rest is not read: the server is asked to stop, and the connection, whose answer is
      // half read, goes.
      broken_ = true;
      if (PGcancel* cancel = PQgetCancel(conn_)) CancelLater(cancel);
      return refused;
    }
    rows.clear();
  }
  if (failed) return failed;
  if (!rows.empty()) {
    if (Error refused = fn(rows); refused) return refused;
  }
  return {};
}

bool Conn::StalePlan(const Error& err) {
  auto se = As<ServerError>(err);
  return se && se->code == "0A000" && se->message.find("cached plan") != std::string::npos;
}

Result<ResultSet> Conn::Run(const Context& ctx, const Statement& stmt, std::span<const Arg> args, bool prepare) {
  sent_ = false;
  if (const Error& err = stmt.Check(); err) return Fail(err);
  for (const Arg& a : args) {
    if (a.err) return Fail(a.err);
  }
  auto res = RunOnce(ctx, stmt, args, prepare);
  if (res || !prepare || stmt.Id() == 0) return res;
  // A table changed under a prepared statement ("cached plan must not change result type"):
  // prepare it again under a new name, and run it once more when no transaction was spoiled.
  if (!StalePlan(res.error())) return res;
  Prepared& p = PreparedOf(stmt.Id());
  p.prepared = false;
  ++p.generation;
  if (!Idle()) return res;
  return RunOnce(ctx, stmt, args, prepare);
}

Result<std::vector<ResultSet>> Conn::RunPipeline(const Context& ctx, std::span<const Queued> items, bool prepare,
                                                 const Meanwhile& meanwhile) {
  sent_ = false;
  for (size_t i = 0; i < items.size(); ++i) {
    if (const Error& err = items[i].stmt->Check(); err) return Fail(FailedStatement(i, err));
    for (const Arg& a : items[i].args) {
      if (a.err) return Fail(FailedStatement(i, a.err));
    }
  }
  if (items.empty()) return std::vector<ResultSet>();
  // As Run: a statement prepared before a table changed is prepared again under a new name, and
  // the whole pipeline runs once more when no transaction was spoiled; the first such statement
  // stops the pipeline, so each run mends one.
  for (size_t tries = 0;; ++tries) {
    uint32_t stale = 0;
    auto res = PipelineOnce(ctx, items, prepare, stale, meanwhile);
    if (res || stale == 0) return res;
    Prepared& p = PreparedOf(stale);
    p.prepared = false;
    ++p.generation;
    if (!Idle() || tries == items.size()) return res;
  }
}

Result<std::vector<ResultSet>> Conn::PipelineOnce(const Context& ctx, std::span<const Queued> items, bool prepare,
                                                  uint32_t& stale_plan, const Meanwhile& meanwhile) {
  // What comes back, in order: per statement its preparation's answer (when it is prepared now)
  // and its own, then the sync. Each entry: the statement's index, and whether it is the answer
  // to a preparation.
  struct Expect {
    size_t item;
    bool preparation;
  };
  std::vector<Expect> expect;
  expect.reserve(items.size() + 4);
  std::vector<uint32_t> preparing;
  if (!PQenterPipelineMode(conn_)) return Fail(ConnError("pipeline"));
  // libpq sends what it holds once it holds 8 KiB: from here the statements may be on their way.
  sent_ = true;
  ParamArrays p;
  auto& [values, lengths, formats, types] = p;
  for (size_t i = 0; i < items.size(); ++i) {
    const Statement& stmt = *items[i].stmt;
    const int n = static_cast<int>(items[i].args.size());
    p.Fill(items[i].args);
    bool sent;
    if (prepare && stmt.Id() != 0) {
      const uint32_t id = stmt.Id();
      const StatementName name = NameOf(id);
      if (!PreparedOf(id).prepared && std::ranges::find(preparing, id) == preparing.end()) {
        if (!PQsendPrepare(conn_, name.text, stmt.SQL().c_str(), n, types.data())) return Fail(ConnError("send"));
        preparing.push_back(id);
        expect.push_back({i, true});
      }
      sent = PQsendQueryPrepared(conn_, name.text, n, values.data(), lengths.data(), formats.data(), 0) != 0;
    } else {
      sent = PQsendQueryParams(conn_, stmt.SQL().c_str(), n, types.data(), values.data(), lengths.data(),
                               formats.data(), 0) != 0;
    }
    if (!sent) return Fail(ConnError("send"));
    expect.push_back({i, false});
  }
  if (!PQpipelineSync(conn_)) return Fail(ConnError("send"));
  if (auto err = Flush(ctx); err) return Fail(err);
  if (meanwhile) meanwhile();

  std::vector<ResultSet> out(items.size());
  Error first;  // with the failed statement's place
  auto next = [&]() -> Result<PGresult*> {
    while (PQisBusy(conn_)) {
      if (auto werr = WaitFor(kWaitRead, ctx); werr) return Fail(werr);
      if (!PQconsumeInput(conn_)) return Fail(ReceiveError());
    }
    return PQgetResult(conn_);
  };
  for (const Expect& e : expect) {
    // One statement's answers, up to the null that ends them.
    for (;;) {
      auto got = next();
      if (!got) return Fail(first ? first : got.error());
      PGresult* r = *got;
      if (!r) break;
      ExecStatusType st = PQresultStatus(r);
      if (st == PGRES_FATAL_ERROR || st == PGRES_NONFATAL_ERROR || st == PGRES_BAD_RESPONSE) {
        Error err = ResultError(r);
        PQclear(r);
        if (prepare && items[e.item].stmt->Id() != 0 && StalePlan(err)) stale_plan = items[e.item].stmt->Id();
        if (!first) first = FailedStatement(e.item, std::move(err));
        continue;
      }
      if (st == PGRES_PIPELINE_ABORTED) {
        PQclear(r);
        continue;
      }
      if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH || st == PGRES_PIPELINE_SYNC) {
        PQclear(r);
        broken_ = true;
        return Fail(NewError("pg: unexpected answer in a pipeline"));
      }
      if (e.preparation) {
        PQclear(r);
        PreparedOf(items[e.item].stmt->Id()).prepared = true;
      } else {
        out[e.item] = ResultSet(r);
      }
    }
  }
  // The sync's own answer ends the pipeline.
  auto sync = next();
  if (!sync) return Fail(first ? first : sync.error());
  const bool synced = *sync && PQresultStatus(*sync) == PGRES_PIPELINE_SYNC;
  if (*sync) PQclear(*sync);
  if (!synced || !PQexitPipelineMode(conn_)) {
    // A lost connection ends the pipeline early: its first error tells more than the end does.
    broken_ = true;
    if (first) return Fail(first);
    return Fail(NewError("pg: pipeline did not end: " + Trimmed(PQerrorMessage(conn_))));
  }
  if (first) return Fail(first);
  return out;
}

Error Conn::RunScript(const Context& ctx, std::string_view sql) {
  std::string text(sql);
  sent_ = true;
  if (!PQsendQuery(conn_, text.c_str())) return ConnError("send");
  if (auto err = Flush(ctx); err) return err;
  auto res = Collect(ctx);
  return res ? Error() : res.error();
}

Error Conn::CopyStart(const Context& ctx, std::string_view copy_sql) {
  std::string text(copy_sql);
  sent_ = true;
  if (!PQsendQuery(conn_, text.c_str())) return ConnError("send");
  if (auto err = Flush(ctx); err) return err;
  while (PQisBusy(conn_)) {
    if (auto err = WaitFor(kWaitRead, ctx); err) return err;
    if (!PQconsumeInput(conn_)) return ConnError("receive");
  }
  PGresult* r = PQgetResult(conn_);
  if (!r) return NewError("pg: COPY gave no answer");
  if (const auto st = PQresultStatus(r); st != PGRES_COPY_IN) {
    // The statement failed (its error comes with the answer) or was no COPY FROM STDIN.
    Error err = st == PGRES_FATAL_ERROR || st == PGRES_NONFATAL_ERROR || st == PGRES_BAD_RESPONSE
                    ? ResultError(r)
                    : NewError("pg: statement is not a COPY FROM STDIN");
    PQclear(r);
    auto rest = Collect(ctx);
    if (!rest) return rest.error();
    return err;
  }
  PQclear(r);
  return Error();
}

Error Conn::CopyPut(const Context& ctx, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    size_t len = std::min(kCopyChunk, data.size() - off);
    int put = PQputCopyData(conn_, data.data() + off, static_cast<int>(len));
    if (put < 0) return ConnError("copy");
    if (put == 0) {
      if (auto err = WaitFor(kWaitWrite, ctx); err) return err;
      if (PQflush(conn_) < 0) return ConnError("copy");
      continue;
    }
    off += len;
  }
  return Error();
}

Result<int64_t> Conn::CopyEnd(const Context& ctx, const char* abort_reason) {
  for (;;) {
    int end = PQputCopyEnd(conn_, abort_reason);
    if (end < 0) return Fail(ConnError("copy"));
    if (end == 1) break;
    if (auto err = WaitFor(kWaitWrite, ctx); err) return Fail(err);
  }
  if (auto err = Flush(ctx); err) return Fail(err);
  auto res = Collect(ctx);
  if (!res) return Fail(res.error());
  return res->RowsAffected();
}

Result<int64_t> Conn::CopyIn(const Context& ctx, std::string_view copy_sql, std::string_view data) {
  if (auto err = CopyStart(ctx, copy_sql); err) return Fail(err);
  if (auto err = CopyPut(ctx, data); err) return Fail(err);
  return CopyEnd(ctx, nullptr);
}

}  // namespace zc::pg
