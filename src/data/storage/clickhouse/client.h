// The ClickHouse events store over ClickHouse's HTTP interface.
//
// The configured URL names the HTTP interface: "clickhouse://user:password@host:8123/database"
// (or http:// and https:// forms); its path is the database, its query options are passed on as
// settings. The user and password travel in the X-ClickHouse-User and X-ClickHouse-Key headers,
// never in a URL or a log line.
//
// Modes: "standalone" (the host must resolve to one address), "cluster" (DDL runs on every
// address the host resolves to) and "cluster-ddl" (DDL runs once with ON CLUSTER; nothing is
// resolved); any other text behaves like cluster.
//
// Bulk inserts send one INSERT ... VALUES request per table and column list. ClickHouse has no
// transactions over HTTP: a group is written when its request is answered, so a failure can leave
// the groups sent before it written.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/httpclient/client.h"
#include "common/log.h"
#include "data/storage/clickhouse/errors.h"
#include "data/storage/storage.h"

namespace zc::data::storage::clickhouse {

// Where statements go and as whom.
struct Endpoint {
  std::string base;      // "http://host:8123/"
  std::string database;  // "default" when the URL has no path
  std::string user;
  std::string password;
  std::vector<std::pair<std::string, std::string>> settings;  // the URL's query options
};

// Errors: the URL parser's.
Result<Endpoint> ParseURL(std::string_view url);
// The URL without its user information.
std::string Redact(std::string_view url);
// The URL with its host replaced by ip (the port kept).
std::string ReplicaURL(std::string_view url, std::string_view ip);

// Values as ClickHouse literals: numbers, quoted texts (backslash escapes), times as
// '2024-03-05T07:08:09.123456789Z' (read with best-effort parsing), NULL.
void AppendLiteral(std::string& out, const Value& v);
// The statement with each "?" outside quotes replaced by the next argument's literal.
Result<std::string> BindArgs(std::string_view sql, const std::vector<Value>& args);

// One server: statements over HTTP.
class Conn final : public SQLConn {
 public:
  Conn(Endpoint ep, std::shared_ptr<httpclient::Transport> transport);

  Error Ping(const Context& ctx);
  // Sends sql (and data after it, for INSERT ... VALUES) and returns the answer body.
  Result<std::string> Send(const Context& ctx, std::string_view sql, std::string_view data = {});
  Result<int64_t> Exec(const Context& ctx, std::string_view sql, const std::vector<Value>& args = {}) override;
  // Read in the JSONCompact format: numbers, texts, times, lists and tuples come back typed.
  Result<ResultSet> Query(const Context& ctx, std::string_view sql, const std::vector<Value>& args = {}) override;

  // The request Send makes (for tests of request bodies).
  httpclient::Request MakeRequest(const Context& ctx, std::string_view sql, std::string_view data) const;

 private:
  Endpoint ep_;
  std::shared_ptr<httpclient::Transport> transport_;
};

// Host name to IP addresses (text), in the resolver's order.
using Resolver = std::function<Result<std::vector<std::string>>(const std::string& host)>;
Resolver SystemResolver();

struct Options {
  std::shared_ptr<httpclient::Transport> transport;  // null: the process's libcurl transport
  Resolver resolver;                                  // null: SystemResolver()
};

class Client final : public EventsStorageClient {
 public:
  // Errors: "parse clickhouse storage URL: %w", "lookup clickhouse host IPs: %w",
  // "no IP-addresses resolved from host %s", "more than one instance resolved from url %s but
  // ClickHouse mode is standalone", "open clickhouse connection: %w", "ping clickhouse
  // connection: %w".
  static Result<std::shared_ptr<Client>> NewEventsStorageClient(std::string_view url, std::string_view mode,
                                                                Options opts = {});

  Error BulkInsert(const std::vector<Item>& items) override;
  Error Close() override;
  Error CreateMaterializedView(std::string_view view, std::string_view statement) override;
  Error CreateTable(std::string_view table, std::string_view engine, std::string_view statement) override;
  Error CreateView(std::string_view view, std::string_view statement) override;
  Error DropView(std::string_view statement) override;
  std::shared_ptr<SQLConn> GetConnection() override { return conn_; }
  std::string GetName() const override { return "ClickHouse"; }
  RowsScanFunc GetRowsScanFunc() const override;
  Error Insert(const std::vector<std::string>& columns, const std::vector<Value>& values,
               std::string_view table) override;
  std::string SetVarsPlaceholders(std::string_view statement, int) const override { return std::string(statement); }
  // See ServerUnavailable.
  bool Unavailable(const Error& err) const override;

  const std::vector<std::string>& Replicas() const { return replicas_; }
  const std::string& Mode() const { return mode_; }

 private:
  Client(std::shared_ptr<Conn> conn, std::vector<std::string> replicas, std::string mode, Options opts)
      : conn_(std::move(conn)), replicas_(std::move(replicas)), mode_(std::move(mode)), opts_(std::move(opts)) {}
  Error CreateViewKind(std::string_view kind, std::string_view view, std::string_view statement);
  std::vector<std::string> RedactedReplicas() const;

  std::shared_ptr<Conn> conn_;
  std::vector<std::string> replicas_;
  std::string mode_;
  Options opts_;
};

// Opens and pings a handle on one URL. Errors: "open clickhouse connection: %w", "ping
// clickhouse connection: %w" (a server exception is logged with its code, message and stack).
Result<std::shared_ptr<Conn>> MakeConnection(std::string_view url, const Options& opts);

// Exists check, engine check and rename to <table>_bak when the engine differs.
// Errors: "check table exists: %w", "get table engine: %w", "rename table to backup: %w".
Error RenameTableIfNeeded(Conn& conn, std::string_view engine, std::string_view table);

// The two column names and the point count of a "largestTriangleThreeBuckets(N)(x,y)" column.
struct Downsampled {
  int64_t points = 0;
  std::string x, y;
};
// Nothing when the name does not hold largestTriangleThreeBuckets. Errors: "failed to parse
// number: %w", "number is less than 1: %s", "wrong number of columns: %s".
Result<std::optional<Downsampled>> ParseColumnNamesFromFunc(std::string_view name);

// The row-scan function of the store.
Result<std::vector<loose::Object>> ScanRows(const ResultSet& rs);

}  // namespace zc::data::storage::clickhouse
