// The PostgreSQL and TimescaleDB events stores: twins on the PostgreSQL layer (one pool, bound
// parameters, COPY FROM STDIN for bulk inserts), with texts of their own and one difference in
// how numbers of unknown type come back from queries.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/pg/pool.h"
#include "data/config/config.h"
#include "data/storage/cleaner/cleaner.h"
#include "data/storage/storage.h"

namespace zc::data::storage::postgres {

// What differs between the twins.
struct Flavor {
  Dialect dialect;
  std::string pool_scope;
  std::string open, close_after_ping, ping, close, begin, commit, prepare_insert, execute_insert, bulk_begin,
      bulk_prepare, bulk_row, bulk_commit, scan_columns, scan_row;
  std::string materialized_views;
  // TimescaleDB reads numbers of unknown type as integers or floats where they parse.
  bool numbers_from_bytes = false;
};
const Flavor& PostgresFlavor();
const Flavor& TimescaleFlavor();

// Whether err says the server could not be had rather than that it refused a statement: no
// answer of the server at all (not reached, the session lost, a time-out), or an answer of the
// classes that end or refuse sessions and pass (08 connection exception, 40 transaction
// rollback, 53 insufficient resources, 57 operator intervention, 58 system error), or the refusal
// of a server that takes no writes now (25006, read-only).
bool StoreUnavailable(const Error& err);

class Client final : public EventsStorageClient {
 public:
  // Opens the pool on url, applies and logs the pool settings, pings, and starts the rows
  // cleaner when ttl_days is positive. A positive statement_timeout bounds each statement of the
  // pool's connections.
  static Result<std::shared_ptr<Client>> Open(const Flavor& flavor, std::string_view url, int64_t ttl_days,
                                              const std::optional<config::PoolConfig>& pool,
                                              cleaner::Options cleaner_opts = {},
                                              std::chrono::milliseconds statement_timeout = {});
  ~Client() override;

  // All groups (one COPY per table and column list) in one transaction: all rows are written or
  // none, so a failed insert can be tried again whole.
  Error BulkInsert(const std::vector<Item>& items) override;
  bool EncodesRows() const override { return true; }
  Result<std::vector<EncodedRows>> EncodeRows(const std::vector<Item>& items) const override;
  Error InsertEncoded(const std::vector<EncodedRows>& groups) override;
  // Values tab-separated, the line ended by a newline.
  void AppendEncodedRow(std::string& data, std::span<const Value> values) const override;
  // One COPY for the first group's table and column list, the other groups copied at Finish.
  std::unique_ptr<EncodedRowsStream> StreamEncoded() override;
  // The marks are kept in zd_writer.written_messages, made when the first stream is asked for.
  Result<std::vector<MessageMark>> Written(std::span<const MessageMark> marks) override;
  Error ForgetMarks(std::chrono::seconds kept) override;
  // See StoreUnavailable.
  bool Unavailable(const Error& err) const override { return StoreUnavailable(err); }
  // The writes, the record of written messages and RunInTransaction run under ctx.
  void EndWaitsWhen(Context ctx) override;
  Error Close() override;
  Error CreateMaterializedView(std::string_view view, std::string_view statement) override;
  Error CreateTable(std::string_view, std::string_view, std::string_view) override { return {}; }
  Error CreateView(std::string_view, std::string_view) override { return {}; }
  Error DropView(std::string_view) override { return {}; }
  std::shared_ptr<SQLConn> GetConnection() override { return conn_; }
  std::string GetName() const override { return "postgres"; }
  RowsScanFunc GetRowsScanFunc() const override;
  Error Insert(const std::vector<std::string>& columns, const std::vector<Value>& values,
               std::string_view table) override;
  std::string SetVarsPlaceholders(std::string_view statement, int n) const override;

  // Runs fn in one transaction (rolled back when fn fails or throws).
  Error RunInTransaction(const std::function<Error(pg::Executor&)>& fn);
  const std::shared_ptr<pg::Pool>& Pool() const { return pool_; }
  bool HasCleaner() const { return cleaner_ != nullptr; }
  cleaner::RowsCleaner* Cleaner() const { return cleaner_.get(); }

 private:
  Client(const Flavor& f, std::shared_ptr<pg::Pool> pool);
  const Flavor& flavor_;
  std::shared_ptr<pg::Pool> pool_;
  std::shared_ptr<SQLConn> conn_;
  std::unique_ptr<cleaner::RowsCleaner> cleaner_;
  // Makes the record of written messages once (see StreamEncoded); a store that refuses it is
  // not asked again.
  void MakeMarks();
  // Whether the record of written messages is known to exist: streams record marks only then.
  std::shared_ptr<std::atomic<bool>> marks_made_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex marks_mu_;
  bool marks_refused_ = false;
  std::mutex close_mu_;
  bool closed_ = false;
  // The context of the store's own work (see EndWaitsWhen).
  Context Work();
  std::mutex work_mu_;
  Context work_;
};

// The PostgreSQL store: events in `postgres_dsn`, or in the metadata database when it is empty.
// A positive statement_timeout bounds each statement the client runs.
Result<std::shared_ptr<Client>> NewEventsStorageClientWithPool(std::string_view metadata_url,
                                                               std::string_view postgres_dsn, int64_t ttl_days,
                                                               const std::optional<config::PoolConfig>& pool,
                                                               std::chrono::milliseconds statement_timeout = {});
// The TimescaleDB store (no fallback URL).
Result<std::shared_ptr<Client>> NewTimescaleEventsStorageClientWithPool(std::string_view timescale_dsn,
                                                                        int64_t ttl_days,
                                                                        const std::optional<config::PoolConfig>& pool,
                                                                        std::chrono::milliseconds statement_timeout = {});

// One value in the COPY text form (NULL as \N, texts escaped, times as UTC wall-clock time).
void AppendCopyValue(std::string& out, const Value& v);

}  // namespace zc::data::storage::postgres
