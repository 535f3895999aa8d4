// The query service's REST surface under /api/v2/zd-query (port 8789): queries, batches, CSV
// export, statement previews, the latest event times and the teams that have events, the values
// of event fields and the heat maps of the VMS, beside the common routes. A heat map is given only
// for a domain of the caller's. Every query reads only what its caller may: the conversion gives it the caller's
// team and domains. Routes under /secured/ take no user token and are served to the system's own
// services only (service admission).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/http/admission.h"
#include "common/http/router.h"
#include "common/metrics/metrics.h"
#include "data/middleware/middleware.h"
#include "data/query/field/field.h"
#include "data/query/heatmap/heatmap.h"
#include "data/query/service.h"
#include "data/rest/frame.h"

namespace zc::data::query::rest {

inline constexpr int kPort = 8789;

class AccountClient;

// The query metrics: "query_events_fields_requests_duration_sec",
// "query_heatmap_requests_duration_sec", "query_exec_query_duration_sec" (histograms by "status",
// "ok" or "error") and the counter "query_exec_query_requests".
class Registry {
 public:
  explicit Registry(metrics::Registry& registry);
  void RegisterFieldsRequestDuration(const Error& err, std::chrono::nanoseconds d);
  void RegisterHeatMapRequestDuration(const Error& err, std::chrono::nanoseconds d);
  void RegisterExecQueryRequestDuration(const Error& err, std::chrono::nanoseconds d);
  void RegisterExecQueryRequest();

 private:
  std::shared_ptr<metrics::HistogramVec> fields_;
  std::shared_ptr<metrics::HistogramVec> heatmap_;
  std::shared_ptr<metrics::HistogramVec> exec_;
  std::shared_ptr<metrics::CounterMetric> requests_;
};

struct Services {
  std::shared_ptr<Service> query;
  std::shared_ptr<field::Service> fields;
  std::shared_ptr<heatmap::Service> heatmaps;
  std::shared_ptr<DictionaryClient> dictionary;
  std::shared_ptr<ZarnexNetClient> cloud;  // domain addresses of snapshot links
  std::shared_ptr<CloudDirectoryClient> directory;  // the cloud's users and their domains
  std::shared_ptr<VMSManagerClient> vms_manager;  // the cameras of a report's sites
  std::shared_ptr<AccountClient> accounts;  // may be null: callers without full audit read no audit entries
  std::shared_ptr<Registry> metrics;
  // Whether an error of a query's work says a store could not be had (not reached, restarting,
  // its session lost) rather than that it refused the query; null: never.
  std::function<bool(const zc::Error&)> store_away;
  // Whether a heat map's failure is the caller's camera, node or video source refused by the VMS
  // web-server client because it would leave its place in the web server's paths (a "." or ".."
  // segment): the caller's mistake; null: never.
  std::function<bool(const zc::Error&)> unsafe_place;
};

struct HandlerOptions : data::rest::SurfaceOptions {
  std::string app_mode = "stage";  // "prod" in any case masks the store's messages
  int dialect = 2;                 // 1 ClickHouse, 2 PostgreSQL, 3 TimescaleDB
  bool result_timezone_enabled = false;
  int64_t reports_events_limit = 500;  // stays of a parking query on ClickHouse
  // The streamed CSV exports that may run at once (0: any number). Each holds a connection of the
  // events store for as long as its client takes to read it, so that a few clients that never
  // read would otherwise hold every connection; one beyond is answered 503 with "Retry-After: 1".
  // One caller (the claims' user, else domain) runs at most a quarter of them (at least one), so
  // that one user's clients that stall leave the others exporting; his next is answered the same.
  size_t max_streamed_exports = 0;
};

std::shared_ptr<http::Router> NewHandler(Services services, HandlerOptions opts,
                                         std::shared_ptr<middleware::RequestMetricsRegistry> registry,
                                         http::Handler metrics_handler);

// The document's JSON (generated with the surface; checked to load before anything is built).
const Result<std::string>& SpecJSON();

// The user token of an Authorization value: without one leading "Bearer " or "bearer ".
std::string UserToken(std::string_view authorization);

// Rows keyed by event-field names instead of column keys (the "fields" view): the value of a
// column key goes to the name of every field of that key, and the key is dropped unless it is one
// of those names itself; the values of JSON fields are decoded from their text.
void ReplaceEventKeysWithFields(engine::Rows& rows, const engine::EventsFieldsDescriptors& descriptors);

// Rows as CSV, written a piece at a time: the columns are the keys of the first row written, in
// byte order, for every later row (a key a row lacks gives an empty cell, keys only later rows
// have are not written); the separator is the first byte of separator (a comma when empty; a byte
// of 128 or more stands for U+0080 to U+00FF); cells are quoted when they hold the separator, a
// quote, CR or LF, begin with white space or are "\."; lines end with a line feed. A text cell (a
// column name too: a pivot's columns are values) that a spreadsheet would take as a formula, one
// beginning with = + - @ TAB or CR, is written with a single quote before it, unless it is a plain
// decimal number; numbers, times and other typed values are written as they are. With header the
// column names come first, before the first row. No rows: nothing at all.
class CSVWriter {
 public:
  CSVWriter(std::string_view separator, bool header);
  // Appends the lines of rows to out. Errors (a separator that is NUL, a quote, CR or LF, once
  // there is a row): "failed writing headers to CSV: %w", "failed writing row values to CSV: %w".
  zc::Error Append(std::string& out, const engine::Rows& rows);
  bool Started() const { return started_; }

 private:
  std::string sep_;
  bool header_;
  bool started_ = false;
  std::vector<std::string> columns_;
};

// All rows as one CSV text (CSVWriter).
Result<std::string> ConvertQueryResultToCSV(const engine::Rows& rows, std::string_view separator, bool header);
// Whether no CSV text can be written with separator (its first byte NUL, a quote, CR or LF).
bool CSVSeparatorRefused(std::string_view separator);
// The cells of a pivot's cross table beside its row keys (its groups times its columns) at most:
// as many as the rows an answer holds. A table with a value in every cell has no more cells than
// the rows it was made of, so such a pivot of any answer fits; a table of many groups and many
// columns made of few rows is mostly empty cells, each held in memory and written.
inline constexpr size_t kMaxPivotCells = kMaxRows;
// Gives every row a member (null where it had none) for each key any row has: the rows of a
// pivot differ in their columns, and the CSV text takes its columns from the first row. row_keys
// of the keys are the pivot's row keys, not counted as cells. Error, with the rows unchanged:
// "pivot beyond %d cells: %d rows of %d columns" when the rows times the other keys are more than
// max_cells.
zc::Error CompleteColumns(engine::Rows& rows, size_t row_keys, size_t max_cells = kMaxPivotCells);

}  // namespace zc::data::query::rest
