// The query engine: the one object through which zarnexdata runs queries on the events store. It
// renders a statement with the store's dialect builder, lets the store's client turn the "?"
// placeholders into its own markers, runs it and returns the rows as JSON objects. Immutable once
// built; any number of request threads call it at once (the store's pool carries the statements).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/loosejson/value.h"
#include "data/engine/dialect.h"
#include "data/engine/query.h"
#include "data/storage/storage.h"

namespace zc::data::engine {

// The database server refused a statement: its text is the server's own message.
class QueryError final : public ErrorImpl {
 public:
  QueryError(std::string preview, std::string message)
      : QueryPreview(std::move(preview)), ErrorMessage(std::move(message)) {}
  std::string QueryPreview;  // the statement with its values written in
  std::string ErrorMessage;  // the server's message
  std::string Message() const override { return ErrorMessage; }
};

// The most values one statement may carry to PostgreSQL or TimescaleDB (their protocol's bound).
inline constexpr size_t kMaxStatementValues = 65535;

// The statement could not be made from the query: a field, alias, prefix, table, operation or
// period the rules refuse, or more values than the store takes. The caller's fault, unlike a
// failure of the store: "build SQL statement: <cause>".
class StatementError final : public ErrorImpl {
 public:
  explicit StatementError(Error cause) : cause_(std::move(cause)) {}
  std::string Message() const override { return "build SQL statement: " + cause_.Message(); }
  std::vector<Error> Causes() const override { return {cause_}; }
  const Error& Cause() const { return cause_; }

 private:
  Error cause_;
};

using Rows = std::vector<loose::Object>;

// What the query services run queries with.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual Result<Rows> Exec(const EventsTables& tables, const EventsFieldsDescriptors& descriptors,
                            const SQLStatementBuilder& statement, const Context& ctx = Context()) const = 0;
  virtual Result<Statement> GetQueryPreview(const EventsTables& tables, const EventsFieldsDescriptors& descriptors,
                                            const SQLStatementBuilder& statement) const = 0;
  // Exec for results too large to hold: the rows go to sink in pieces of at most chunk rows, in
  // order. An error of the sink ends the run and is returned as it is; the others are Exec's.
  // This form runs Exec and hands all rows over at once.
  virtual Error Stream(const EventsTables& tables, const EventsFieldsDescriptors& descriptors,
                       const SQLStatementBuilder& statement, size_t chunk, const std::function<Error(Rows&)>& sink,
                       const Context& ctx = Context()) const;
  virtual Result<Rows> GetLatestEventsTime(int64_t domain, const Context& ctx = Context()) const = 0;
  // Exec whose rows go to sink in pieces of at most chunk rows as the store sends them, the
  // statement run as Exec runs it, for a reader that may stop early (an error of the sink ends
  // the run and is returned as it is; the others are Exec's). This form runs Exec and hands all
  // rows over at once.
  virtual Error Scan(const EventsTables& tables, const EventsFieldsDescriptors& descriptors,
                     const SQLStatementBuilder& statement, size_t chunk, const std::function<Error(Rows&)>& sink,
                     const Context& ctx = Context()) const;
};

class QueryEngine final : public Engine {
 public:
  QueryEngine(std::shared_ptr<storage::EventsStorageClient> client, std::shared_ptr<const DialectQueryBuilder> builder,
              storage::RowsScanFunc scan);
  // The engine of a store: the builder of its dialect (ClickHouse without the query cache) and
  // its row reader. Error: "unknown dialect".
  static Result<std::shared_ptr<QueryEngine>> New(std::shared_ptr<storage::EventsStorageClient> client, Dialect dialect);

  // The statement rendered with the engine's builder. Error: a StatementError.
  Result<Statement> Prepare(const EventsTables& tables, const EventsFieldsDescriptors& descriptors,
                            const SQLStatementBuilder& statement) const;
  // Renders and runs; the rows in the store's order (none: an empty list). A statement the server
  // refuses gives a QueryError; a failure without the server's verdict on it (a session it ended
  // among them) "execute query: %w". The context bounds the run (none by default).
  Result<Rows> Exec(const EventsTables& tables, const EventsFieldsDescriptors& descriptors,
                    const SQLStatementBuilder& statement, const Context& ctx = Context()) const override;
  // Through the store's cursor (SQLConn::QueryStream): a piece is read while the one before it has
  // been handed on, never the whole result.
  Error Stream(const EventsTables& tables, const EventsFieldsDescriptors& descriptors,
               const SQLStatementBuilder& statement, size_t chunk, const std::function<Error(Rows&)>& sink,
               const Context& ctx = Context()) const override;
  // Through the store's reading of rows as they come (SQLConn::QueryRows).
  Error Scan(const EventsTables& tables, const EventsFieldsDescriptors& descriptors,
             const SQLStatementBuilder& statement, size_t chunk, const std::function<Error(Rows&)>& sink,
             const Context& ctx = Context()) const override;
  // The statement with its values written in place of the "?" (integers in decimal, floats with
  // six decimals, texts and bytes between single quotes, times as 'YYYY-MM-DD hh:mm:ss' in their
  // own zone, anything else in its %v form); for reading, never run.
  Result<Statement> GetQueryPreview(const EventsTables& tables, const EventsFieldsDescriptors& descriptors,
                                    const SQLStatementBuilder& statement) const override;
  // The latest event time per event type of a domain over the event tables: objects with
  // "domain__id", "type" and "latest_event_time_utc". Error: "execute latest events time query: %w".
  Result<Rows> GetLatestEventsTime(int64_t domain, const Context& ctx = Context()) const override;
  std::string ColumnForDialect(std::string_view name) const { return builder_->ColumnForDialect(name); }
  const DialectQueryBuilder& Builder() const { return *builder_; }

 private:
  // Stream (through the cursor) or Scan.
  Error Read(const EventsTables& tables, const EventsFieldsDescriptors& descriptors,
             const SQLStatementBuilder& statement, size_t chunk, const std::function<Error(Rows&)>& sink,
             const Context& ctx, bool cursor) const;
  std::shared_ptr<storage::EventsStorageClient> client_;
  std::shared_ptr<const DialectQueryBuilder> builder_;
  storage::RowsScanFunc scan_;
};

// The statement text with the values written in, as GetQueryPreview gives it.
std::string PreviewText(std::string_view text, const Args& args);
// The statement of GetLatestEventsTime for a dialect, with "?" placeholders (seven of them).
std::string LatestEventsTimeStatement(Dialect dialect);

}  // namespace zc::data::engine
