/*
 * Stores event rows in PostgreSQL or Timescale through one connection pool and reads them back; a
 * Flavor supplies the error texts and the way scanned bytes are read. Open makes the pool, pings
 * it and hands the client's connection to a cleaner, and Close stops the cleaner before the pool.
 * Bulk rows become COPY text grouped by table and column list, and CopyStream sends them in one
 * transaction, along with the marks of their messages when there are any. Query cells come back
 * through CellValue, and the scan function settles what was left as bytes. Writes take their
 * context from Work, so EndWaitsWhen can end their waits.
 */
#include "data/storage/postgres/client.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "common/loosejson/cast.h"
#include "common/pg/errors.h"
#include "common/pg/runner.h"
#include "common/fiber/fiber.h"
#include "common/pg/tx.h"
#include "common/time/time.h"
#include "data/db/pool.h"
#include "data/logger/logger.h"
#include "data/storage/postgres/statements.h"

namespace zc::data::storage::postgres {

// Tells a passing failure, worth another try, from a refusal of the rows. The checks run from the
// most to the least certain: a connection failure, then the server's SQLSTATE, then the message
// texts. Once there is a SQLSTATE it decides alone and the texts are not looked at.
bool StoreUnavailable(const Error& err) {
  if (!err) return false;
  // A session that could not be had or went away, as the PostgreSQL layer names it.
  if (pg::IsConnectionFailure(err)) return true;
  if (const auto code = pg::SqlState(err); !code.empty()) {
    // A server that takes no writes now (read-only: turned so while its disk is nearly full, or
    // serving as a standby) refuses every row alike, whatever it holds.
    if (code == "25006") return true;
    // The first two characters are the SQLSTATE class: connection, transaction rollback,
    // resources, operator intervention and system errors. A deadlock, "40P01", gives "40" and
    // counts as passing; a duplicate key, "23505", gives "23" and does not.
    const std::string_view cls = std::string_view(code).substr(0, 2);
    return cls == "08" || cls == "40" || cls == "53" || cls == "57" || cls == "58";
  }
  // No verdict of the server: what the PostgreSQL layer says when it could not talk to it.
  static constexpr std::string_view kTransport[] = {"pg: connect", "pg: send", "pg: receive", "pg: copy:",
                                                    "pg: pipeline did not end", "pg: timed out", "pg: COPY gave no answer"};
  static constexpr std::string_view kLost[] = {"server closed the connection", "no connection to the server",
                                               "terminating connection", "connection to server"};
  return Walk(err, [](const Error& e) {
    // Errors that wrap others are passed over, so the match is made on the innermost message and
    // not on the words a wrapper put around it.
    if (!e.Causes().empty()) return false;
    const std::string text = e.Message();
    for (auto p : kTransport) {
      if (text.starts_with(p)) return true;
    }
    // The phrases below may stand anywhere in the text, so they count only behind the layer's own
    // prefix.
    if (!text.starts_with("pg: ")) return false;
    for (auto l : kLost) {
      if (text.find(l) != std::string::npos) return true;
    }
    return false;
  });
}

namespace {

using loose::Value;

// Result types by OID: what a query hands back typed; everything else comes as bytes of text.
constexpr uint32_t kBool = 16, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25, kFloat4 = 700, kFloat8 = 701,
                   kBpchar = 1042, kVarchar = 1043, kDate = 1082, kTimestamp = 1114, kTimestamptz = 1184,
                   kUUID = 2950;

// "2024-03-05T07:08:09[.123456]" as the session's UTC gives it, read field by field; none for any
// other form (the layout reader takes those).
std::optional<loose::DateTime> PlainTimestamp(std::string_view t) {
  // The length test comes first, because the fixed positions after it are read without further
  // checks.
  if (t.size() < 19 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':') return std::nullopt;
  bool ok = true;
  // Reads n digits at a fixed position. A character that is no digit clears ok but does not stop
  // the loop, so the numbers mean nothing until ok has been tested.
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') ok = false;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  CivilTime c{num(0, 4), num(5, 2), num(8, 2), num(11, 2), num(14, 2), num(17, 2), 0};
  if (t.size() > 19) {
    // A lone dot (20 characters) has no digits, and more than 29 would be over nine digits, finer
    // than a nanosecond.
    if (t[19] != '.' || t.size() == 20 || t.size() > 29) return std::nullopt;
    const size_t digits = t.size() - 20;
    c.nanosecond = num(20, digits);
    // Scales the fraction to nanoseconds: ".123" reads as 123 and is multiplied by ten six times,
    // giving 123000000.
    for (size_t i = digits; i < 9; ++i) c.nanosecond *= 10;
  }
  if (!ok) return std::nullopt;
  auto at = Time::FromCivil(c);
  if (!at) return std::nullopt;
  return loose::DateTime{*at, 0};
}

// Turns the text of one cell into a value by its column's type. SQL NULL becomes a null value
// before the type is looked at, so it stays distinct from an empty text.
Value CellValue(const pg::Cell& c, uint32_t type) {
  if (c.null) return Value();
  std::string_view t = c.text();
  switch (type) {
    case kBool: return Value(t == "t");
    case kInt2:
    case kInt4:
    case kInt8: {
      int64_t v = 0;
      std::from_chars(t.data(), t.data() + t.size(), v);
      return Value(v);
    }
    case kFloat4:
    case kFloat8: {
      // A text that does not parse as a number is handed on as text, not lost.
      auto d = strconv::ParseFloat(t, 64);
      return d ? Value(*d) : Value(std::string(t));
    }
    case kText:
    case kBpchar:
    case kVarchar:
    case kUUID: return Value(std::string(t));
    case kTimestamp:
    case kTimestamptz:
    case kDate: {
      // "2024-03-05 07:08:09.123456[+00]" in the session's UTC.
      std::string iso(t.substr(0, 26));
      // The 26 characters kept hold the date, the time and six fraction digits. With a shorter
      // fraction, as in "2024-03-05 07:08:09.12+00", the offset is still inside and is cut off at
      // the plus sign in the next step.
      if (iso.size() > 10) iso[10] = 'T';
      if (auto plus = iso.find('+', 10); plus != std::string::npos) iso.resize(plus);
      // A date column gives ten characters and is read as midnight of that day.
      if (iso.size() == 10) iso += "T00:00:00";
      if (auto plain = PlainTimestamp(iso)) return Value(*plain);
      auto parsed = cast::ParseDefaultDateTime(iso);
      return parsed ? Value(*parsed) : Value(std::string(t));
    }
    // Types not listed, such as numeric, stay bytes, which lets GetRowsScanFunc tell them from
    // real texts and decide whether to read them as numbers.
    default: return Value(loose::Bytes(t.begin(), t.end()));
  }
}

// The SQLConn over the pool, used for the client's queries and by the cleaner. It shares ownership
// of the pool object, so it can outlive the client, though Close still closes the pool under it.
class PoolConn final : public SQLConn {
 public:
  explicit PoolConn(std::shared_ptr<pg::Pool> pool) : pool_(std::move(pool)) {}
  Result<int64_t> Exec(const Context& ctx, std::string_view sql, const std::vector<Value>& args) override {
    auto rs = Run(ctx, sql, args);
    if (!rs) return Fail(rs.error());
    return rs->RowsAffected();
  }
  Result<ResultSet> Query(const Context& ctx, std::string_view sql, const std::vector<Value>& args) override {
    auto rs = Run(ctx, sql, args);
    if (!rs) return Fail(rs.error());
    return Convert(*rs);
  }
  // A cursor inside a transaction of its own: the server keeps the result and sends it a piece
  // at a time, so neither side holds it whole. The transaction (and its pooled connection) lasts
  // until the last piece is taken or fn refuses one; it only reads, and is rolled back.
  Error QueryStream(const Context& ctx, std::string_view sql, const std::vector<Value>& args, size_t chunk,
                    const std::function<Error(const ResultSet&)>& fn) override {
    // Zero would make the first fetch return no new rows and look like the end of the result.
    if (chunk == 0) chunk = 1;
    auto tx = pg::Tx::Begin(pool_, ctx);
    if (!tx) return tx.error();
    pg::Args pa;
    pa.reserve(args.size());
    for (const auto& a : args) pa.push_back(ToArg(a));
    // A failure ends the transaction at once, so that the connection goes back to the pool.
    auto failed = [&](Error err) {
      (void)(*tx)->Rollback(WithoutCancel(ctx));
      // The caller gets the error that caused the failure; that of the rollback is dropped. The
      // rollback runs without the caller's cancellation, or a cancelled query could not end its
      // transaction in order.
      return err;
    };
    // The arguments are bound here once, and the later fetches take none. A cursor name belongs to
    // its session, so streams on other connections can use the same one.
    auto declared = (*tx)->Run(ctx, pg::Statement::Dynamic("DECLARE zd_rows NO SCROLL CURSOR FOR " + std::string(sql)), pa);
    if (!declared) return failed(declared.error());
    // The next piece is fetched (on the worker pool) while the one before it is handed on, so the
    // server makes rows while they are written; the connection serves one of them at a time.
    const pg::Statement fetch = pg::Statement::Dynamic(fmt::format("FETCH FORWARD {} FROM zd_rows", chunk));
    // The slot in which a detached fetch leaves its piece. The task and the reader share its
    // ownership, so neither can find it gone.
    struct Ahead {
      std::mutex mu;
      fiber::CondVar cv;
      bool done = false;
      Result<pg::ResultSet> rs = Fail(NewError("not fetched"));
    };
    std::shared_ptr<Ahead> ahead;
    // Begins one fetch into a fresh slot. Each fetch begun has to be collected by taken before
    // anything else is run on the transaction.
    auto start = [&] {
      ahead = std::make_shared<Ahead>();
      // The task holds its own copies of the slot, the transaction and the context and refers to
      // nothing on this stack frame.
      const bool detached = fiber::RunDetached([ahead = ahead, tx = *tx, ctx, fetch] {
        auto rs = tx->Run(ctx, fetch, {});
        std::lock_guard lock(ahead->mu);
        ahead->rs = std::move(rs);
        ahead->done = true;
        ahead->cv.notify_all();
      });
      // When no task could be started the fetch runs right here. No lock is needed, as nobody else
      // has the slot.
      if (!detached) {
        ahead->rs = (*tx)->Run(ctx, fetch, {});
        ahead->done = true;
      }
    };
    auto taken = [&] {
      std::unique_lock lock(ahead->mu);
      // done is tested under the lock the task sets it under, so a fetch that ended before the
      // wait began is not missed.
      ahead->cv.wait(lock, [&] { return ahead->done; });
      return std::move(ahead->rs);
    };
    start();
    for (;;) {
      auto rs = taken();
      if (!rs) return failed(rs.error());
      if (rs->Rows() == 0) break;
      // A piece shorter than chunk is the last. With a chunk of 100, 250 rows come as 100, 100 and
      // 50 and end there; 200 rows need a third fetch, which comes back empty and ends the loop
      // above.
      const bool more = static_cast<size_t>(rs->Rows()) == chunk;
      if (more) start();
      // Convert copies the cells out, so the piece handed on does not depend on the fetch already
      // running.
      Error refused = fn(Convert(*rs));
      if (refused) {
        if (more) (void)taken();  // the connection is free again before the rollback
        return failed(refused);
      }
      if (!more) break;
    }
    return (*tx)->Rollback(ctx);
  }

  // Single-row reading (pg::Pool::RunRows): the pieces are made of the rows as they come.
  Error QueryRows(const Context& ctx, std::string_view sql, const std::vector<Value>& args, size_t chunk,
                  const std::function<Error(const ResultSet&)>& fn) override {
    pg::Args pa;
    pa.reserve(args.size());
    for (const auto& a : args) pa.push_back(ToArg(a));
    return pool_->RunRows(ctx, pg::Statement::Dynamic(std::string(sql)), pa, chunk,
                          [&](std::span<const pg::ResultSet> rows) -> Error {
                            // Every row's result names the same columns: they are read once.
                            ResultSet piece;
                            std::vector<uint32_t> types;
                            for (const auto& rs : rows) {
                              // The first result that has columns fills both lists; later ones
                              // find types filled and add their rows alone.
                              if (types.empty()) {
                                for (int c = 0; c < rs.Cols(); ++c) {
                                  piece.Columns.emplace_back(rs.ColumnName(c));
                                  types.push_back(rs.ColumnType(c));
                                }
                              }
                              for (int r = 0; r < rs.Rows(); ++r) {
                                std::vector<Value> row;
                                row.reserve(types.size());
                                for (int c = 0; c < rs.Cols(); ++c) {
                                  row.push_back(CellValue(rs.At(r, c), types[static_cast<size_t>(c)]));
                                }
                                piece.Rows.push_back(std::move(row));
                              }
                            }
                            return fn(piece);
                          });
  }

 private:
  // Copies a whole result into rows of values. The column types are gathered first, so that they
  // are not asked for again with every cell.
  static ResultSet Convert(const pg::ResultSet& rs) {
    ResultSet out;
    for (int c = 0; c < rs.Cols(); ++c) out.Columns.emplace_back(rs.ColumnName(c));
    out.Rows.reserve(static_cast<size_t>(rs.Rows()));
    std::vector<uint32_t> types;
    for (int c = 0; c < rs.Cols(); ++c) types.push_back(rs.ColumnType(c));
    for (int r = 0; r < rs.Rows(); ++r) {
      std::vector<Value> row;
      row.reserve(static_cast<size_t>(rs.Cols()));
      for (int c = 0; c < rs.Cols(); ++c) row.push_back(CellValue(rs.At(r, c), types[static_cast<size_t>(c)]));
      out.Rows.push_back(std::move(row));
    }
    return out;
  }
  Result<pg::ResultSet> Run(const Context& ctx, std::string_view sql, const std::vector<Value>& args) {
    pg::Args pa;
    pa.reserve(args.size());
    for (const auto& a : args) pa.push_back(ToArg(a));
    return pool_->Run(ctx, pg::Statement::Dynamic(std::string(sql)), pa);
  }
  // Makes a bound argument of a value, following references first. An argument left as constructed
  // stands for SQL NULL.
  static pg::Arg ToArg(const Value& in) {
    Value v = cast::indirect(in);
    if (v.IsNull()) return pg::Arg{};
    std::string text;
    AppendCopyValue(text, v);  // the COPY text form is the plain text form for these kinds
    pg::Arg a;
    a.null = false;
    if (auto s = v.As<std::string>()) {
      // The protocol would end a text value at a NUL byte and compare what came before it.
      if (s->find('\0') != std::string::npos) {
        // The error travels inside the argument, as this function has no other way to report it.
        a.err = NewError("a text value holds a NUL byte, which PostgreSQL cannot store");
      }
      // The raw text is sent, not the COPY form made above: a bound argument is not unescaped by
      // the server, so a tab would arrive as a backslash and a "t".
      a.data = *s;
    } else if (v.As<loose::DateTime>()) {
      a.data = text;
    } else {
      a.data = text;
    }
    return a;
  }
  std::shared_ptr<pg::Pool> pool_;
};

// Escapes a text for the COPY text format, where a tab ends a field, a line feed ends a row and a
// backslash begins an escape. A text made of a backslash and "N" comes out with two backslashes,
// so it is not taken for the null mark.
void AppendEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\0': break;  // PostgreSQL texts cannot hold a NUL
      default: out.push_back(c);
    }
  }
}

// Lets the cleaner use the PostgreSQL statement builder through its own interface. The postgres::
// qualifier is needed because the plain name would find the base class here.
class DeleteBuilder final : public cleaner::StatementBuilder {
 public:
  std::string DeleteTTLRows(std::string_view t, std::string_view c, int64_t h) const override {
    return postgres::StatementBuilder().DeleteTTLRows(t, c, h);
  }
};

}  // namespace

// "2006-01-02 15:04:05.000000" in UTC.
void AppendTimestamp(std::string& out, const zc::Time& t) {
  const auto c = t.UTC();
  // The finished text takes 26 characters.
  char buf[32];
  char* p = buf;
  // Writes a number with leading zeros, filling its places from the right: 7 with two digits gives
  // "07". Higher digits that do not fit are dropped.
  auto put = [&p](int v, int digits) {
    for (int i = digits - 1; i >= 0; --i) {
      p[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    p += digits;
  };
  put(c.year, 4);
  *p++ = '-';
  put(c.month, 2);
  *p++ = '-';
  put(c.day, 2);
  *p++ = ' ';
  put(c.hour, 2);
  *p++ = ':';
  put(c.minute, 2);
  *p++ = ':';
  put(c.second, 2);
  *p++ = '.';
  // The division cuts and does not round: 123456789 nanoseconds become "123456", the microseconds
  // PostgreSQL keeps.
  put(c.nanosecond / 1000, 6);
  out.append(buf, p);
}

// Appends one value as a COPY field, without the separator, which AppendEncodedRow adds. ToArg and
// Insert also use it for the text form of bound values that are not texts.
void AppendCopyValue(std::string& out, const Value& in) {
  // A reference is followed; any other value is written where it stands, without a copy.
  const Value* cur = &in;
  Value followed;
  if (in.As<Value::Ref>() != nullptr) {
    followed = cast::indirect(in);
    cur = &followed;
  }
  const Value& v = *cur;
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::nullptr_t>) {
          // This mark is written without escaping; with its backslash doubled it would be an
          // ordinary text.
          out += "\\N";
        } else if constexpr (std::is_same_v<X, bool>) {
          // bool is an integral type too, so its branch has to stand before the integer one.
          out += x ? "t" : "f";
        } else if constexpr (std::is_integral_v<X>) {
          // The longest 64-bit integer takes 20 characters, sign included, so the conversion
          // cannot run out of room.
          char buf[24];
          auto [p, ec] = std::to_chars(buf, buf + sizeof buf, x);
          out.append(buf, p);
        } else if constexpr (std::is_floating_point_v<X>) {
          // The special values are spelled out as PostgreSQL writes them, since to_chars has
          // spellings of its own.
          if (std::isnan(x)) {
            out += "NaN";
          } else if (std::isinf(x)) {
            out += x > 0 ? "Infinity" : "-Infinity";
          } else {
            char buf[32];
            // Without a precision, to_chars gives the shortest text that reads back as the same
            // number, so nothing is lost on the way.
            auto [p, ec] = std::to_chars(buf, buf + sizeof buf, x);
            out.append(buf, p);
          }
        } else if constexpr (std::is_same_v<X, std::string>) {
          AppendEscaped(out, x);
        } else if constexpr (std::is_same_v<X, loose::Bytes>) {
          AppendEscaped(out, std::string_view(reinterpret_cast<const char*>(x.data()), x.size()));
        } else if constexpr (std::is_same_v<X, loose::DateTime>) {
          AppendTimestamp(out, x.instant);
        } else {
          // Objects, lists and whatever else has no branch above go in as JSON text. If that
          // cannot be made, the field holds the JSON word null, which is not SQL NULL.
          auto text = loose::ToJSON(v);
          AppendEscaped(out, text ? *text : "null");
        }
      },
      v.Get());
}

const Flavor& PostgresFlavor() {
  // The fields are set by position, so these texts must keep the order of Flavor's members. The
  // object is made once and lives to the end of the program, which lets clients and streams refer
  // to it without owning it.
  static const Flavor f{Dialect::Postgres,
                        "events_storage_postgres",
                        "open postgres connection: {}",
                        "Postgres events storage connection close failed after ping error",
                        "ping postgres connection: {}",
                        "close postgres connection: {}",
                        "begin transaction: {}",
                        "commit transaction: {}",
                        "prepare insert statement: {}",
                        "execute insert statement: {}",
                        "begin bulk insert transaction: {}",
                        "prepare bulk insert statement: {}",
                        "bulk insert row: {}",
                        "commit bulk insert: {}",
                        "get row columns: {}",
                        "scan row: {}",
                        "Materialized views are not supported for Postgres",
                        false};
  return f;
}

const Flavor& TimescaleFlavor() {
  static const Flavor f{Dialect::Timescale,
                        "events_storage_timescale",
                        "failed to open postgres connection: {}",
                        "Timescale events storage connection close failed after ping error",
                        "failed to ping postgres connection: {}",
                        "failed to close postgres connection: {}",
                        "failed to begin transaction: {}",
                        "failed to commit transaction: {}",
                        "failed to prepare insert statement: {}",
                        "failed to execute insert statement: {}",
                        "failed to begin bulk insert transaction: {}",
                        "failed to prepare bulk copy statement: {}",
                        "failed to execute bulk insert statement: {}",
                        "failed to commit bulk insert batch: {}",
                        "failed to fetch rows columns: {}",
                        "failed to scan row values: {}",
                        "Materialized views are not supported for Timescale",
                        true};
  return f;
}

Client::Client(const Flavor& f, std::shared_ptr<pg::Pool> pool)
    : flavor_(f), pool_(std::move(pool)), conn_(std::make_shared<PoolConn>(pool_)) {}

// Close may have been called before; it then returns at once.
Client::~Client() { (void)Close(); }

// Gives a client only once the database has answered a ping; otherwise the pool is closed and the
// flavor's error returned. The cleaner is attached last, after the client and its connection
// exist.
Result<std::shared_ptr<Client>> Client::Open(const Flavor& flavor, std::string_view url, int64_t ttl_days,
                                             const std::optional<config::PoolConfig>& requested,
                                             cleaner::Options cleaner_opts, std::chrono::milliseconds statement_timeout) {
  const auto applied = db::ResolvePoolConfig(requested);
  pg::PoolOptions po;
  po.max_open = static_cast<int>(applied.MaxOpenConns);
  po.max_idle = static_cast<int>(applied.MaxIdleConns);
  po.max_lifetime = std::chrono::duration_cast<std::chrono::milliseconds>(applied.ConnMaxLifetime);
  po.statement_timeout = statement_timeout;
  auto pool = pg::Pool::New(url, po);
  if (!pool) return Fail(Errorf(fmt::runtime(flavor.open), pool.error()));
  logger::Log().WithFields(db::AppliedConfigLogFields(flavor.pool_scope, requested, applied)).Info("database pool config applied");
  // The limit keeps a server that does not answer from holding up the start for more than about 30
  // seconds.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
  if (auto err = (*pool)->Ping(ctx); err) {
    cancel();
    (*pool)->Close();
    // There is a code only when the server itself answered, for example to refuse the login; a
    // failure to reach it is returned without this log entry.
    if (auto code = pg::SqlState(err); !code.empty()) {
      auto se = As<pg::ServerError>(err);
      logger::Log().WithFields({{"error", err.Message()}, {"code", code}, {"message", se ? se->message : ""}})
          .Error("Postgres connection error");
    }
    return Fail(Errorf(fmt::runtime(flavor.ping), err));
  }
  cancel();
  std::shared_ptr<Client> c(new Client(flavor, *pool));
  if (!cleaner_opts.has_table) {
    // The function captures the connection and not the client. The client owns the cleaner, which
    // is given this function, so a captured client would keep itself alive.
    auto conn = c->conn_;
    cleaner_opts.has_table = [conn](const std::string& table) -> Result<bool> {
      // to_regclass gives NULL for a table that does not exist, where a direct use of the name
      // would be an error.
      auto rs = conn->Query(Context(), "SELECT to_regclass($1) IS NOT NULL", {Value(table)});
      if (!rs) return Fail(rs.error());
      return !rs->Rows.empty() && !rs->Rows[0].empty() && rs->Rows[0][0].As<bool>() && *rs->Rows[0][0].As<bool>();
    };
  }
  // The age limit is passed in hours: 7 days become 168.
  c->cleaner_ = cleaner::RowsCleaner::New(c->conn_, StorageTables(), "time_utc", ttl_days * 24,
                                          std::make_shared<DeleteBuilder>(), std::move(cleaner_opts));
  return c;
}

Error Client::Close() {
  // The lock is held through the whole shutdown, so a second caller returns only after the first
  // has finished.
  std::lock_guard lock(close_mu_);
  if (closed_) return {};
  closed_ = true;
  // The cleaner deletes through this pool, so it is stopped while the pool is still open.
  if (cleaner_) cleaner_->Stop();
  if (pool_) pool_->Close();
  return {};
}

Error Client::CreateMaterializedView(std::string_view, std::string_view) {
  logger::Log().Fatal(flavor_.materialized_views);
}

std::string Client::SetVarsPlaceholders(std::string_view statement, int n) const {
  return postgres::SetVarsPlaceholders(statement, n);
}

// Sets the context for work begun from now on. Operations take a copy from Work when they start,
// so a stream already open keeps the one it was made with.
void Client::EndWaitsWhen(Context ctx) {
  std::lock_guard lock(work_mu_);
  work_ = std::move(ctx);
}

Context Client::Work() {
  std::lock_guard lock(work_mu_);
  return work_;
}

// Runs fn in a transaction of its own: committed when fn gives no error, rolled back when it gives
// one or throws. The errors of fn are returned as they are, while those of begin and commit get
// the flavor's text.
Error Client::RunInTransaction(const std::function<Error(pg::Executor&)>& fn) {
  const Context ctx = Work();
  auto tx = pg::Tx::Begin(pool_, ctx);
  if (!tx) return Errorf(fmt::runtime(flavor_.begin), tx.error());
  Error err;
  try {
    err = fn(**tx);
  } catch (...) {
    // An exception must not leave the transaction open on a pooled connection. It is thrown on
    // after the rollback.
    if (auto rb = (*tx)->Rollback(ctx); rb) logger::Log().WithError(rb).Error("Postgres transaction rollback error");
    throw;
  }
  if (err) {
    // A failed rollback is only logged, so that the caller still sees why fn failed.
    if (auto rb = (*tx)->Rollback(ctx); rb) logger::Log().WithError(rb).Error("Postgres transaction rollback error");
    return err;
  }
  if (auto c = (*tx)->Commit(ctx); c) return Errorf(fmt::runtime(flavor_.commit), c);
  return {};
}

Error Client::Insert(const std::vector<std::string>& columns, const std::vector<Value>& values, std::string_view table) {
  // Checked before a connection is taken, since the statement is built from the columns and the
  // arguments from the values.
  if (columns.size() != values.size()) {
    return Errorf(fmt::runtime(flavor_.prepare_insert), NewError("column and value counts differ"));
  }
  const std::string sql = InsertStatement(columns, table);
  const Context ctx = Work();
  return RunInTransaction([&](pg::Executor& ex) -> Error {
    pg::Args args;
    for (const auto& v : values) {
      pg::Arg a;
      // Texts are bound as they are; other values in their text form.
      const Value plain = cast::indirect(v);
      // A null value keeps the argument as constructed, which is SQL NULL.
      if (!plain.IsNull()) {
        a.null = false;
        if (const auto* s = plain.As<std::string>()) {
          a.data = *s;
        } else {
          AppendCopyValue(a.data, plain);
        }
      }
      args.push_back(std::move(a));
    }
    auto rs = ex.Run(ctx, pg::Statement::Dynamic(sql), args);
    if (!rs) return Errorf(fmt::runtime(flavor_.execute_insert), rs.error());
    return {};
  });
}

// Encodes the items into one COPY text per group, without touching the database. Rows keep their
// order within a group but not across groups. One item with unequal counts fails the whole call.
Result<std::vector<EncodedRows>> Client::EncodeRows(const std::vector<Item>& items) const {
  // One group per table and column list (column order included), in first-seen order.
  std::map<std::string, size_t> index;
  std::vector<EncodedRows> groups;
  std::string key;
  for (const auto& item : items) {
    if (item.Values.size() != item.Columns.size()) {
      return Fail(Errorf(fmt::runtime(flavor_.bulk_row), NewError("column and value counts differ")));
    }
    key.assign(item.TableName);
    for (const auto& c : item.Columns) {
      // The separator keeps lists apart that would run together: the columns "a","bc" and "ab","c"
      // would otherwise share one key.
      key.push_back('\x1f');
      key += c;
    }
    // The size before the push is the index the new group will get: 0 for the first, 1 for the
    // second. A known key keeps its index and the size goes unused.
    auto [it, fresh] = index.try_emplace(key, groups.size());
    if (fresh) groups.push_back({item.TableName, item.Columns, {}, 0});
    // The reference holds for this item alone, as a later push may move the groups.
    auto& g = groups[it->second];
    AppendEncodedRow(g.Data, item.Values);
    ++g.Rows;
  }
  return groups;
}

// Writes one row, so that 1 and "abc" become "1", a tab, "abc" and a line feed. The values are
// escaped, so a bare tab or line feed in the data is a separator and nothing else.
void Client::AppendEncodedRow(std::string& data, std::span<const Value> values) const {
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) data.push_back('\t');
    AppendCopyValue(data, values[i]);
  }
  data.push_back('\n');
}

Error Client::BulkInsert(const std::vector<Item>& items) {
  // Everything is encoded before a transaction is opened, so a malformed item costs no round trip.
  auto groups = EncodeRows(items);
  if (!groups) return groups.error();
  return InsertEncoded(*groups);
}

namespace {

// The record of the messages whose rows are written, in a schema of its own so that the catalog
// of the events tables never shows it. A message is recorded once per delivery that wrote it; a
// sequence recorded again (a stream made anew) takes the newer digest.
constexpr std::string_view kMarksTable = "zd_writer.written_messages";
// Writers of several processes on one database may make it at the same moment (handed their
// first messages at once): without the lock, which is held to the end of the script's own
// transaction, the later one's "IF NOT EXISTS" still failed on the catalog's unique index, and that
// writer went on without the record.
constexpr std::string_view kMarksSchema =
    "SELECT pg_advisory_xact_lock(hashtext('zd_writer.written_messages'));"
    "CREATE SCHEMA IF NOT EXISTS zd_writer;"
    "CREATE TABLE IF NOT EXISTS zd_writer.written_messages (stream_seq bigint PRIMARY KEY,"
    " body_digest bigint NOT NULL, written_at timestamptz NOT NULL DEFAULT now());"
    "CREATE INDEX IF NOT EXISTS written_messages_written_at ON zd_writer.written_messages (written_at)";
// Whether this role may use the record as the writer does (made by another role, it may not).
constexpr std::string_view kMarksUsable =
    "SELECT has_table_privilege('zd_writer.written_messages', 'SELECT') AND "
    "has_table_privilege('zd_writer.written_messages', 'INSERT') AND "
    "has_table_privilege('zd_writer.written_messages', 'UPDATE') AND "
    "has_table_privilege('zd_writer.written_messages', 'DELETE')";

// The marks' sequences and digests as two bigint array arguments.
pg::Args MarkArgs(std::span<const MessageMark> marks, bool digests) {
  // Builds array literals by hand: the marks (5, 90) and (6, 70) give "{5,6}" and "{90,70}". Equal
  // positions belong to one mark, which unnest relies on when it pairs them again. No marks give
  // "{}", a valid empty array.
  pg::Args args(digests ? 2 : 1);
  for (auto& a : args) {
    a.null = false;
    a.data = "{";
  }
  for (size_t i = 0; i < marks.size(); ++i) {
    const char* sep = i ? "," : "";
    args[0].data += fmt::format("{}{}", sep, marks[i].Sequence);
    if (digests) args[1].data += fmt::format("{}{}", sep, marks[i].Digest);
  }
  for (auto& a : args) a.data += "}";
  return args;
}

// One transaction that takes rows while they are still being gathered. The first Put opens it and
// starts a COPY for that group's table and columns; later Puts can only continue that COPY. Finish
// ends it, copies the remaining groups, records the marks and commits. After the first error the
// transaction is gone, and Finish returns that error. The public methods hold mu_, while Begin,
// Failed and Abandon expect it to be held already.
class CopyStream final : public EncodedRowsStream {
 public:
  CopyStream(const Flavor& flavor, std::shared_ptr<pg::Pool> pool, std::shared_ptr<std::atomic<bool>> marks_made,
             Context ctx)
      : flavor_(flavor), pool_(std::move(pool)), marks_made_(std::move(marks_made)), ctx_(std::move(ctx)) {}
  // A stream dropped before Finish leaves no rows behind, as its transaction is rolled back.
  ~CopyStream() override {
    std::lock_guard lock(mu_);
    Abandon();
  }

  // False means that the group was not taken as part of the running COPY. For another table or
  // column list the stream stays usable, and such a group can go to Finish among the rest; after
  // an error Finish reports that error.
  bool Put(const EncodedRows& g) override {
    std::lock_guard lock(mu_);
    if (err_ || finished_) return false;
    if (!tx_) {
      if (!Begin()) return false;
      if (auto err = tx_->CopyStart(ctx_, CopyStatement(g.TableName, g.Columns)); err) {
        Failed(Errorf(fmt::runtime(flavor_.bulk_commit), err));
        return false;
      }
      copying_ = true;
      // Remembered because a COPY has one table and one column list from start to end, and each
      // later group is compared with them.
      table_ = g.TableName;
      columns_ = g.Columns;
    } else if (!copying_ || g.TableName != table_ || g.Columns != columns_) {
      return false;
    }
    if (auto err = tx_->CopyPut(ctx_, g.Data); err) {
      Failed(Errorf(fmt::runtime(flavor_.bulk_commit), err));
      return false;
    }
    return true;
  }

  Error Finish(const std::vector<EncodedRows>& rest) override {
    std::lock_guard lock(mu_);
    // Set before anything can fail, so that no Put is accepted after this call, whatever its
    // outcome.
    finished_ = true;
    if (err_) return err_;
    // Nothing was streamed. Without remaining groups there is no transaction to make, and the
    // marks are not recorded either; otherwise one is opened for the rest.
    if (!tx_) {
      if (rest.empty()) return {};
      if (!Begin()) return err_;
    }
    if (copying_) {
      // Cleared before the call, so that a failure here does not make Abandon end the same COPY
      // again. The COPY has to end first, because the connection takes no other statement while it
      // runs.
      copying_ = false;
      if (auto n = tx_->CopyEnd(ctx_); !n) return Failed(Errorf(fmt::runtime(flavor_.bulk_commit), n.error()));
    }
    for (const auto& g : rest) {
      if (auto n = tx_->CopyIn(ctx_, CopyStatement(g.TableName, g.Columns), g.Data); !n) {
        return Failed(Errorf(fmt::runtime(flavor_.bulk_commit), n.error()));
      }
    }
    // The marks go into the transaction of the rows, so both are committed or neither is: a
    // recorded message has its rows stored. Without the record table the rows are committed alone.
    if (!marks_.empty() && marks_made_->load()) {
      // A sequence may stand only once among the marks, because PostgreSQL refuses an ON CONFLICT
      // update that meets the same row twice in one statement.
      static const std::string kRecord = fmt::format(
          "INSERT INTO {} (stream_seq, body_digest) SELECT * FROM unnest($1::bigint[], $2::bigint[]) "
          "ON CONFLICT (stream_seq) DO UPDATE SET body_digest = excluded.body_digest, written_at = now()",
          kMarksTable);
      auto args = MarkArgs(marks_, true);
      if (auto rs = tx_->Run(ctx_, pg::Statement::Dynamic(kRecord), args); !rs) {
        return Failed(Errorf(fmt::runtime(flavor_.bulk_commit), rs.error()));
      }
    }
    // The transaction is taken out of the member first, so that Failed finds none to roll back
    // after a commit has been tried.
    auto tx = std::move(tx_);
    if (auto err = tx->Commit(ctx_); err) return Failed(Errorf(fmt::runtime(flavor_.bulk_commit), err));
    return {};
  }

  // Replaces the marks set before. They are read in Finish, so they have to be set before it is
  // called.
  void Mark(std::vector<MessageMark> marks) override {
    std::lock_guard lock(mu_);
    marks_ = std::move(marks);
  }

 private:
  // Opens the transaction, or puts the error in err_ and returns false. That error stays, so the
  // stream does not try a second time.
  bool Begin() {
    auto tx = pg::Tx::Begin(pool_, ctx_);
    if (!tx) {
      err_ = Errorf(fmt::runtime(flavor_.bulk_begin), tx.error());
      return false;
    }
    tx_ = std::move(*tx);
    return true;
  }

  // Keeps the first error and gives up the transaction.
  Error Failed(Error err) {
    if (!err_) err_ = std::move(err);
    Abandon();
    return err_;
  }

  // Ends whatever is open and does nothing when there is no transaction, so it can follow any
  // failure and the destructor can call it too.
  void Abandon() {
    if (!tx_) return;
    if (copying_) {
      copying_ = false;
      (void)tx_->CopyEnd(ctx_, "insert abandoned");  // fails the copy, so that the rollback can run
    }
    if (auto rb = tx_->Rollback(ctx_); rb) logger::Log().WithError(rb).Error("Postgres transaction rollback error");
    tx_.reset();
  }

  const Flavor& flavor_;
  std::shared_ptr<pg::Pool> pool_;
  // Shared with the client and read in Finish, so a record table made after this stream was opened
  // still counts.
  std::shared_ptr<std::atomic<bool>> marks_made_;
  Context ctx_;
  std::mutex mu_;
  std::shared_ptr<pg::Tx> tx_;
  std::vector<MessageMark> marks_;
  bool copying_ = false;
  bool finished_ = false;
  Error err_;
  std::string table_;
  std::vector<std::string> columns_;
};

}  // namespace

Error Client::InsertEncoded(const std::vector<EncodedRows>& groups) {
  // Without a Put before it, Finish opens the transaction itself and copies the groups one after
  // another; all are stored or none. No marks are set on this way.
  return CopyStream(flavor_, pool_, marks_made_, Work()).Finish(groups);
}

std::unique_ptr<EncodedRowsStream> Client::StreamEncoded() {
  // The record is tried before the stream takes its transaction, so its table is in place by the
  // time Finish writes the marks.
  MakeMarks();
  return std::make_unique<CopyStream>(flavor_, pool_, marks_made_, Work());
}

// Makes the table of written messages once per client. It ends in one of three states: made,
// refused for good, or still open after a passing failure, when the next call tries again.
void Client::MakeMarks() {
  if (marks_made_->load()) return;
  std::lock_guard lock(marks_mu_);
  // Looked at again under the lock, since another thread may have settled it while this one
  // waited.
  if (marks_made_->load() || marks_refused_) return;
  const Context ctx = Work();
  auto err = pool_->RunScript(ctx, kMarksSchema);
  if (!err) {
    // The script also succeeds when the table is already there under another owner, so the role's
    // rights are asked for separately.
    auto usable = pool_->Run(ctx, pg::Statement::Dynamic(std::string(kMarksUsable)), {});
    if (usable && usable->Rows() > 0 && usable->At(0, 0).text() == "t") {
      marks_made_->store(true);
      return;
    }
    err = usable ? NewError("the role may not read and write zd_writer.written_messages") : usable.error();
  }
  if (StoreUnavailable(err) || ctx.Done()) return;  // tried again with the next stream
  // Without the right to make it (or another refusal) the rows are written all the same, only
  // without the record.
  marks_refused_ = true;
  logger::Log()
      .WithError(err)
      .Error("the record of written messages cannot be made: a message delivered again after its rows were "
             "committed is written again");
}

// Returns those of the given marks whose rows are already stored. An error means that this cannot
// be known for now; an empty answer also stands for a database that keeps no readable record.
Result<std::vector<MessageMark>> Client::Written(std::span<const MessageMark> marks) {
  std::vector<MessageMark> out;
  if (marks.empty()) return out;
  MakeMarks();
  // After a passing failure to make the table the read below is still tried: another writer may
  // have made it, and otherwise the error of the read decides.
  if (!marks_made_->load()) {
    std::lock_guard lock(marks_mu_);
    if (marks_refused_) return out;  // no record is kept: nothing is known as written
  }
  static const std::string kRead =
      fmt::format("SELECT stream_seq, body_digest FROM {} WHERE stream_seq = ANY($1::bigint[])", kMarksTable);
  const Context ctx = Work();
  auto rs = pool_->Run(ctx, pg::Statement::Dynamic(kRead), MarkArgs(marks, false));
  if (!rs) {
    if (StoreUnavailable(rs.error()) || ctx.Done()) return Fail(Errorf("read written messages: {}", rs.error()));
    // No record on this database (not made yet, or not for this role): nothing is known as
    // written, and the rows are written again rather than held back.
    if (pg::SqlState(rs.error()) != "42P01" && pg::SqlState(rs.error()) != "3F000") {
      // 42P01 (no such table) and 3F000 (no such schema) just mean that there is no record yet and
      // pass in silence; other refusals are logged.
      logger::Log().WithError(rs.error()).Warn("the record of written messages cannot be read");
    }
    return out;
  }
  for (int i = 0; i < rs->Rows(); ++i) {
    MessageMark m;
    const auto seq = rs->At(i, 0).text();
    const auto digest = rs->At(i, 1).text();
    std::from_chars(seq.data(), seq.data() + seq.size(), m.Sequence);
    std::from_chars(digest.data(), digest.data() + digest.size(), m.Digest);
    // The whole mark has to match, not the sequence alone. If 7 was asked for with digest 111 and
    // the table holds 7 with 222, another message once had that number and this one is not
    // reported as written.
    if (std::ranges::find(marks, m) != marks.end()) out.push_back(m);
  }
  return out;
}

// Removes marks older than the given time, judged by the server's clock, which also set
// written_at. A message delivered again after its mark is gone is no longer recognised.
Error Client::ForgetMarks(std::chrono::seconds kept) {
  if (!marks_made_->load()) return {};
  static const std::string kForget =
      fmt::format("DELETE FROM {} WHERE written_at < now() - make_interval(secs => $1::bigint)", kMarksTable);
  pg::Args args(1);
  args[0].null = false;
  args[0].data = std::to_string(kept.count());
  if (auto rs = pool_->Run(Work(), pg::Statement::Dynamic(kForget), args); !rs) {
    return Errorf("forget written messages: {}", rs.error());
  }
  return {};
}

RowsScanFunc Client::GetRowsScanFunc() const {
  // The flag is copied, so the returned function does not refer to the client and may outlive it.
  const bool numbers = flavor_.numbers_from_bytes;
  return [numbers](const ResultSet& rs) -> Result<std::vector<loose::Object>> {
    std::vector<loose::Object> out;
    out.reserve(rs.Rows.size());
    for (const auto& row : rs.Rows) {
      loose::Object o;
      for (size_t i = 0; i < rs.Columns.size() && i < row.size(); ++i) {
        const Value& v = row[i];
        if (const auto* b = v.As<loose::Bytes>()) {
          std::string text(b->begin(), b->end());
          if (numbers) {
            int64_t n = 0;
            auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
            // The number must take up the whole text: "12" becomes an integer, "12.5" stops at the
            // dot and goes on to the float reader, and so does an integer too large for 64 bits.
            // What neither reads stays text.
            if (ec == std::errc() && p == text.data() + text.size()) {
              o.Put(rs.Columns[i], n);
              continue;
            }
            if (auto d = strconv::ParseFloat(text, 64)) {
              o.Put(rs.Columns[i], *d);
              continue;
            }
          }
          o.Put(rs.Columns[i], std::move(text));
        } else {
          o.Put(rs.Columns[i], v);
        }
      }
      out.push_back(std::move(o));
    }
    return out;
  };
}

Result<std::shared_ptr<Client>> NewEventsStorageClientWithPool(std::string_view metadata_url,
                                                               std::string_view postgres_dsn, int64_t ttl_days,
                                                               const std::optional<config::PoolConfig>& pool,
                                                               std::chrono::milliseconds statement_timeout) {
  // An empty events DSN means that the events live in the metadata database.
  return Client::Open(PostgresFlavor(), postgres_dsn.empty() ? metadata_url : postgres_dsn, ttl_days, pool, {},
                      statement_timeout);
}

Result<std::shared_ptr<Client>> NewTimescaleEventsStorageClientWithPool(std::string_view timescale_dsn,
                                                                        int64_t ttl_days,
                                                                        const std::optional<config::PoolConfig>& pool,
                                                                        std::chrono::milliseconds statement_timeout) {
  return Client::Open(TimescaleFlavor(), timescale_dsn, ttl_days, pool, {}, statement_timeout);
}

}  // namespace zc::data::storage::postgres
