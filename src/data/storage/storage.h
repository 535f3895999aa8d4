// The events store: one interface over the three databases that can hold zarnexdata's events
// (ClickHouse, PostgreSQL, TimescaleDB), the bulk-insert row, the dialect numbers, the fixed
// lists of event tables and the map of column types to PostgreSQL types.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/loosejson/value.h"

namespace zc::data::storage {

using loose::Value;

// One row to insert: values are already of the kinds their column types ask for.
struct Item {
  std::vector<std::string> Columns;
  std::vector<Value> Values;
  std::string TableName;
};

enum class Dialect : int { ClickHouse = 1, Postgres = 2, Timescale = 3, Unknown = 4 };

// "clickhouse" 1, "postgres" 2, "timescale" 3 (exact); anything else gives 4 and the error
// "<text>. unknown dialect".
std::pair<Dialect, Error> DialectFromString(std::string_view text);
// The shared "unknown dialect" error value.
const Error& ErrUnknownDialect();

// events, alerts, pos_events, audit_events, psim_events, acfa_events, analyzer_events.
const std::vector<std::string>& EventTables();
// EventTables, then statuses and lpr_events.
const std::vector<std::string>& StorageTables();
// ClickHouse column type name -> PostgreSQL type of DDL statements (no entry for Json).
const std::map<std::string, std::string, std::less<>>& PostgresTypeMap();

// One result set as the database gave it: column names and rows of values. Text and numbers
// come as their kinds; values the driver cannot type (numeric results, unknown types) come as
// bytes of their text.
struct ResultSet {
  std::vector<std::string> Columns;
  std::vector<std::vector<Value>> Rows;
};

// The store's pooled database handle for statements of their own (schema, migrations, queries).
// Placeholders are the dialect's own ($1.. for PostgreSQL, ? for ClickHouse).
class SQLConn {
 public:
  virtual ~SQLConn() = default;
  // Rows affected.
  virtual Result<int64_t> Exec(const Context& ctx, std::string_view sql, const std::vector<Value>& args = {}) = 0;
  virtual Result<ResultSet> Query(const Context& ctx, std::string_view sql, const std::vector<Value>& args = {}) = 0;
  // The rows of a query handed to fn in pieces of at most chunk rows, in order, so that a large
  // result is never held whole; the columns come with every piece. An error of fn ends the
  // reading and is returned as it is. Stores without a cursor read the whole result and hand it
  // over at once.
  virtual Error QueryStream(const Context& ctx, std::string_view sql, const std::vector<Value>& args, size_t chunk,
                            const std::function<Error(const ResultSet&)>& fn) {
    (void)chunk;
    auto rs = Query(ctx, sql, args);
    if (!rs) return rs.error();
    return fn(*rs);
  }
  // The rows of a query as the server sends them, handed to fn in pieces of at most chunk rows, in
  // order, the statement run as Query runs it (no cursor, which would keep it from plans that
  // QueryStream's reader need not have): for a reader that stops once it has had enough. An error
  // of fn ends the reading and is returned as it is. Stores that cannot read so read the whole
  // result and hand it over at once.
  virtual Error QueryRows(const Context& ctx, std::string_view sql, const std::vector<Value>& args, size_t chunk,
                          const std::function<Error(const ResultSet&)>& fn) {
    (void)chunk;
    auto rs = Query(ctx, sql, args);
    if (!rs) return rs.error();
    return fn(*rs);
  }
};

// Rows of one table and column list, encoded in the store's bulk form (the COPY text form for the
// PostgreSQL stores), ready to be sent.
struct EncodedRows {
  std::string TableName;
  std::vector<std::string> Columns;
  std::string Data;
  size_t Rows = 0;
};

// A queue message as the store records it beside the rows it brought: its stream sequence and a
// digest of its body (a stream made anew numbers its messages from 1 again, so the sequence alone
// could name another message).
struct MessageMark {
  int64_t Sequence = 0;
  int64_t Digest = 0;
  bool operator==(const MessageMark&) const = default;
};

// Rows sent into an open bulk insert while a batch is still filling, so that the end of the batch
// only has to end the insert and commit. It holds one transaction (and with it the row locks of
// the table it writes) from the first Put until Finish or its destruction.
class EncodedRowsStream {
 public:
  // Rolls back what was not finished.
  virtual ~EncodedRowsStream() = default;
  // Sends the group's rows into the open insert when the group is of the table and column list
  // of the first group put, and returns true; returns false, sending nothing, for a group of
  // another table or column list, and once the stream has failed. Safe from several threads.
  virtual bool Put(const EncodedRows& g) = 0;
  // Ends the insert, writes the other groups in the same transaction and commits: all rows that
  // Put took and those of rest are written, or none. The stream's first error when it had one.
  virtual Error Finish(const std::vector<EncodedRows>& rest) = 0;
  // The messages whose rows these are, recorded by Finish in the same transaction (each mark
  // replacing one of the same sequence), so that a message delivered again after the commit is
  // known as written (EventsStorageClient::Written). Ignored by a store without a record.
  virtual void Mark(std::vector<MessageMark> marks) { (void)marks; }
};

// Turns a result set into one object per row keyed by column name, with the store's conversions.
using RowsScanFunc = std::function<Result<std::vector<loose::Object>>(const ResultSet&)>;

class EventsStorageClient {
 public:
  virtual ~EventsStorageClient() = default;
  // Rows grouped by table and column list, each group in its own transaction.
  virtual Error BulkInsert(const std::vector<Item>& items) = 0;
  virtual Error Close() = 0;
  virtual Error CreateMaterializedView(std::string_view view, std::string_view statement) = 0;
  virtual Error CreateTable(std::string_view table, std::string_view engine, std::string_view statement) = 0;
  virtual Error CreateView(std::string_view view, std::string_view statement) = 0;
  virtual Error DropView(std::string_view statement) = 0;
  virtual std::shared_ptr<SQLConn> GetConnection() = 0;
  virtual std::string GetName() const = 0;
  virtual RowsScanFunc GetRowsScanFunc() const = 0;
  // One row in its own transaction.
  virtual Error Insert(const std::vector<std::string>& columns, const std::vector<Value>& values,
                       std::string_view table) = 0;
  virtual std::string SetVarsPlaceholders(std::string_view statement, int n) const = 0;

  // Stores with a bulk form let callers encode rows ahead of the insert (on other threads, while
  // more rows arrive): EncodeRows groups the items by table and column list in first-seen order;
  // InsertEncoded writes groups as BulkInsert would write their items.
  virtual bool EncodesRows() const { return false; }
  virtual Result<std::vector<EncodedRows>> EncodeRows(const std::vector<Item>&) const {
    return Fail(NewError("rows encoding not supported"));
  }
  virtual Error InsertEncoded(const std::vector<EncodedRows>&) { return NewError("rows encoding not supported"); }
  // One row (values of the kinds their columns ask for, in column order) appended to a group's
  // data in the bulk form, as EncodeRows writes it.
  virtual void AppendEncodedRow(std::string& data, std::span<const Value> values) const {
    (void)data;
    (void)values;
  }
  // A stream of encoded rows into one transaction; null for a store without one.
  virtual std::unique_ptr<EncodedRowsStream> StreamEncoded() { return nullptr; }
  // Of marks, those a committed stream recorded (EncodedRowsStream::Mark), matched on sequence and
  // digest; none for a store without a record.
  virtual Result<std::vector<MessageMark>> Written(std::span<const MessageMark> marks) {
    (void)marks;
    return std::vector<MessageMark>{};
  }
  // Forgets the marks recorded longer ago than kept.
  virtual Error ForgetMarks(std::chrono::seconds kept) {
    (void)kept;
    return {};
  }

  // Ends the waits of the operations above on the store's server once ctx ends: one under way
  // fails with ctx's error, and so does every one after it. For the owner of a store of its own
  // (the event writer) whose stop must not wait on a server that does not answer. A store that
  // does not wait on a server of its own ignores it.
  virtual void EndWaitsWhen(Context ctx) { (void)ctx; }

  // Whether err, from one of the operations above, says the store could not be had (not reached,
  // restarting, its session lost, out of resources for now) rather than that it refused the rows:
  // the same rows may go through once it is back.
  virtual bool Unavailable(const Error& err) const {
    (void)err;
    return false;
  }
};

}  // namespace zc::data::storage
