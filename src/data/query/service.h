// The query service: between the query API's handlers and the query engine. It runs one query or
// a batch on the events store with the dictionary's event tables and field descriptors, counts
// the total rows when asked, fills the computed columns (audit descriptions, composite date-times)
// and enriches the rows (list names, snapshot links, face thumbnails and cards). It also gives
// statement previews, the latest event times of a domain, the teams that have events and the
// consolidated heat map of a VMS map.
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
#include "data/engine/runner.h"
#include "data/query/budget.h"
#include "data/query/clients.h"

namespace zc::data::query {

// The image options of one query.
struct LoadImagesSettings {
  bool LoadSnapshots = false;  // snapshot URLs on event rows
  bool LoadThumbnails = false;  // face thumbnail URLs on listed face rows
  bool LoadMetainfo = false;    // face cards on listed face rows
  std::string MetainfoTargetField;  // the row key of the card; empty: detector_listedItem_item_id
};

struct BatchItem {
  engine::QueryPtr Query;
  LoadImagesSettings Settings;
};

struct QueryResult {
  engine::Rows rows;
  int64_t total = 0;  // 0 unless counted
  engine::EventsFieldsDescriptors descriptors;
  // The rows' share of the service's budget: keep it while the rows, or the answer made of them,
  // are held (null without a budget).
  ResultBudget::SharePtr held;
};

// The most of a query's text one log line holds. A longer one is logged by its start (cut at a
// character's start) and its whole size: a query of megabytes written out whole would cost the
// time to write it and make a log line of megabytes, a few of which rotate every earlier entry of
// the log file away.
inline constexpr size_t kLoggedQueryBytes = 4096;
std::string LoggedQueryText(std::string_view text);

// The most rows an answer holds whole. A query without a limit is read up to one row beyond the
// bound and refused with RowBoundError when that row comes, before any row is completed or
// enriched, rather than read and enriched without end; a query with a limit is read as asked.
inline constexpr size_t kMaxRows = 1'000'000;

// The rows of a query without a limit are more than an answer holds: the caller's to narrow.
// "result beyond <bound> rows: ask with a limit, or export it as CSV"; for the items of a batch,
// whose rows one answer holds together, "results of the batch beyond <bound> rows together: ask
// for fewer rows". With bytes, the rows read came to more bytes than an answer holds (the
// budget's answer bound): "result beyond <bound> bytes: ask for fewer rows or fields, or export
// it as CSV"; for a batch "results of the batch beyond <bound> bytes together: ask for fewer rows
// or fields".
class RowBoundError final : public ErrorImpl {
 public:
  explicit RowBoundError(size_t bound, bool batch = false, bool bytes = false)
      : bound_(bound), batch_(batch), bytes_(bytes) {}
  std::string Message() const override;

 private:
  size_t bound_;
  bool batch_;
  bool bytes_;
};

// The bytes a row holds in memory, as the budget counts them: its keys and values with what
// their containers cost.
size_t RowBytes(const loose::Object& row);
// The rows a piece read from the store holds at most while the budget counts bytes: the bytes of
// each piece are counted before the next is read.
inline constexpr size_t kCountedPieceRows = 256;

struct BatchResult {
  std::vector<engine::Rows> sets;  // one per item, in item order
  engine::EventsFieldsDescriptors descriptors;
  ResultBudget::SharePtr held;  // as QueryResult's
};

class Service {
 public:
  Service(std::shared_ptr<const engine::Engine> engine, std::shared_ptr<DictionaryClient> dictionary,
          std::shared_ptr<ZarnexNextClient> next, std::shared_ptr<ZarnexNetClient> net, size_t max_rows = kMaxRows,
          std::shared_ptr<ResultBudget> budget = nullptr)
      : queryEngine(std::move(engine)), dictClient(std::move(dictionary)), zarnexNextClient(std::move(next)),
        zarnexNetClient(std::move(net)), maxRows(max_rows), budget_(std::move(budget)) {}

  // Runs the query; a query selecting "audit.event.description" gets the fields a description
  // needs appended (the query keeps them). Errors: "failed to get tables from dictionary: %w",
  // "failed to get events fields descriptor from dictionary: %w", "failed to get total rows count
  // from query: failed to execute total query: %w", "query execution failed: %w" (the engine's
  // QueryError stays reachable), "failed to get audit description templates: %w", "failed to get
  // create audit description: %w", the composite date-time fields' own, and RowBoundError (not
  // wrapped) for a query without a limit whose rows are more than the service's bound. With a
  // budget the query first takes its share (its limit, or the bound), shrunk to the rows read once
  // they are, and held by the result; ErrResultsBusy (not wrapped) when it does not fit in time.
  // A budget that counts bytes has the rows read in pieces, each counted in the share as it
  // comes: rows beyond the bytes an answer holds end the reading with RowBoundError (bytes, not
  // wrapped), rows that do not fit beside the others' with ErrResultsBusy.
  Result<QueryResult> ExecuteQuery(const Context& ctx, engine::Query& query, const LoadImagesSettings& settings,
                                   std::string_view token, std::string_view lang, bool internal, int64_t user) const;
  // ExecuteQuery for results too large to hold (no total): the rows go to sink in pieces of at
  // most chunk rows, each piece completed as ExecuteQuery completes its rows, with the field
  // descriptors. An error of the sink ends the run and is returned as it is; the others are
  // ExecuteQuery's.
  using RowsSink = std::function<Error(engine::Rows&, const engine::EventsFieldsDescriptors&)>;
  Error StreamQuery(const Context& ctx, engine::Query& query, const LoadImagesSettings& settings,
                    std::string_view token, std::string_view lang, bool internal, int64_t user, size_t chunk,
                    const RowsSink& sink) const;
  // Every item or nothing: the first failure ends the batch ("query execution failed: %w", or
  // RowBoundError). The items' rows together are no more than the bound of one answer: each item,
  // with a limit or without, is read up to one row beyond what the items before it left. The share
  // of a batch is its items' together (at most the bound), taken as ExecuteQuery's.
  Result<BatchResult> ExecuteBatchQuery(const Context& ctx, const std::vector<BatchItem>& items, std::string_view token,
                                        std::optional<int64_t> user, bool internal) const;
  // Error: "failed to get query preview: %w".
  Result<engine::Statement> GetQueryPreview(const Context& ctx, const engine::Query& query) const;
  // Error: "failed to get latest events time: %w".
  Result<engine::Rows> GetLatestEventsTime(int64_t domain) const;
  // The teams that have events (across tenants: for the service's internal route), at most limit
  // when it is positive. Error: "failed to execute teams query: %w".
  Result<std::vector<std::string>> SecuredGetTeams(int limit) const;
  // Error: "failed to get consolidated heatmap: %w".
  Result<HeatMap> GetConsolidatedHeatMap(const Context& ctx, std::string_view token, int64_t domain,
                                         std::string_view server, std::string_view map, const engine::TimePeriod& period,
                                         const std::vector<std::string>& cameras) const;

  // Adds to rows what the events store does not hold (list names, snapshot URLs, face thumbnails
  // and cards) as the settings ask; failures are logged, never returned.
  void LoadImages(const LoadImagesSettings& settings, engine::Rows& rows, std::string_view token,
                  std::optional<int64_t> user, bool internal) const;

 private:
  // What completing a query's rows needs, fetched once per query: the audit sentences and domain
  // names when the query asks for descriptions, the composite date-time fields it selects.
  struct Completion {
    bool audit = false;
    AuditTemplates templates;
    std::vector<Domain> domains;
    std::vector<std::pair<std::string, const engine::FieldDescriptor*>> steps;  // in field order; null: description
  };
  // The description fields a query asking for "audit.event.description" needs, added to it.
  static void AddDescriptionFields(engine::Query& query);
  Result<Completion> CompletionOf(const engine::Query& query, const engine::EventsFieldsDescriptors& descriptors,
                                  std::string_view lang, int64_t user) const;
  static Error Complete(const Completion& c, engine::Rows& rows, std::string_view lang);
  // The query's rows, a query without a limit read up to one row beyond the bound (through a copy,
  // engine::Query::Capped); RowBoundError when that row comes. An item of a batch is read so whatever
  // its limit (when that is beyond the rows left), with the rows the items before it left as the
  // bound.
  // With a share of a budget that counts bytes, the rows are read in pieces counted in it.
  Result<engine::Rows> BoundedExec(const Context& ctx, const engine::EventsTables& tables,
                                   const engine::EventsFieldsDescriptors& descriptors, engine::Query& query,
                                   ResultBudget::Share* share) const;
  Result<engine::Rows> BoundedExec(const Context& ctx, const engine::EventsTables& tables,
                                   const engine::EventsFieldsDescriptors& descriptors, engine::Query& query,
                                   size_t left, bool batch, ResultBudget::Share* share) const;
  // The rows of a statement, through the share's count of bytes when it has one.
  Result<engine::Rows> Read(const Context& ctx, const engine::EventsTables& tables,
                            const engine::EventsFieldsDescriptors& descriptors,
                            const engine::SQLStatementBuilder& statement, bool batch,
                            ResultBudget::Share* share) const;
  Result<int64_t> GetTotal(const Context& ctx, const engine::Query& query, const engine::EventsTables& tables,
                           const engine::EventsFieldsDescriptors& descriptors) const;

  std::shared_ptr<const engine::Engine> queryEngine;
  std::shared_ptr<DictionaryClient> dictClient;
  std::shared_ptr<ZarnexNextClient> zarnexNextClient;
  std::shared_ptr<ZarnexNetClient> zarnexNetClient;
  // The budget's share of the rows a query may read, or of the items of a batch together.
  Result<ResultBudget::SharePtr> TakeShare(const Context& ctx, const std::vector<const engine::Query*>& queries) const;

  size_t maxRows;  // 0: no bound
  std::shared_ptr<ResultBudget> budget_;  // null: none
};

// An offset "hours:minutes" or "minutes" as minutes. Errors: "failed to parse hours: %w",
// "failed to parse minutes: %w", "invalid time: %s".
Result<int64_t> ParseTime(std::string_view text);
// The date-time of a composite field from its components in the row (a date-time as the base,
// texts and integers as offsets), written under the field name as "2006-01-02T15:04:05[.99]Z".
Error HandleCompositeDatetimeField(const engine::FieldDescriptor& descriptor, const std::string& field,
                                   loose::Object& row);

// A face card as the object rows carry: "name", "comment", "surname", "title",
// "additionalComment", "department", "gender", "age" and "thumbnail_url".
loose::Value FaceCard(const FaceMetaInfo& meta);

// Row keys to the keys holding them, for the snapshot links.
using AliasMap = std::map<std::string, std::string>;
// The identity map of the snapshot step's keys.
const AliasMap& SnapshotAliases();
// The region of an event.
struct ROI {
  double X = 0, Y = 0, Width = 0, Height = 0;
};
// The web-server addresses of the domains of one answer's rows, asked of the cloud once for all
// of them: the addresses it gave by domain id, or the failure of that one lookup ("failed to get
// domain connection info: %w"), which then stands for every row of the answer, so that a cloud
// out of reach costs an answer one request and not one per row.
struct DomainAddresses {
  std::map<int64_t, DomainInfo> info;
  Error failure;
};
// The addresses of the domains that rows hold under "domain__id" (0 skipped), in one lookup; a
// failure is logged ("failed to prefetch domain connection info for snapshot URLs") and kept.
DomainAddresses LookUpDomainAddresses(const engine::Rows& rows, ZarnexNetClient& net);
// Writes the cropped and whole snapshot URLs of an event row (camera id and token escaped), the
// base from addresses when given, else asked of the cloud for this row alone. Errors: "failed to
// get <key> alias: %w", "camera id not found at event", "time.utc invalid or absent", "domain id
// not found at event", "failed to get domain connection info: %w" (with addresses, their failure
// itself), "web server url not found".
Error SetSnapshotURL(loose::Object& row, const AliasMap& aliases, std::string_view token, bool internal,
                     const DomainAddresses* addresses, ZarnexNetClient& net);
// The URL path and query of a snapshot: "/archive/media/<camera>/<time>" and "threshold=1000",
// the crop or "w=320&h=240", and "authToken=<token>" when there is one.
std::pair<std::string, std::string> SnapshotPathAndQuery(std::string_view camera, std::string_view time,
                                                         std::string_view token, const std::optional<ROI>& roi);

}  // namespace zc::data::query
