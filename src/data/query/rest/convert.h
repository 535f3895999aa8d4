// The query model of the query API turned into the engine's queries: structural rules the
// document cannot state, the caller's scope on every query that reads a table, the search phrase
// expanded into text conditions, and the images the result rows need. Also the two camera-group
// filters of result rows and the merge of a report's site cameras into its camera clause.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "data/auth/auth.h"
#include "data/engine/query.h"
#include "data/query/rest/api.h"
#include "data/query/service.h"

namespace zc::data::query::rest {

// The local account of a caller (the analytics back end's accounts), for the caller's own audit
// entries.
struct Account {
  std::string ID;
  std::string Name;
  int64_t RerozID = 0;  // the cloud's user id
};

struct TeamAccount {
  std::string ID;
  std::string Name;
  int64_t RerozID = 0;  // the cloud's id of the team's owner
};

class AccountClient {
 public:
  virtual ~AccountClient() = default;
  // No account and no error: the account is unknown.
  virtual Result<std::optional<Account>> GetUserByID(const Context& ctx, std::string_view id) = 0;
  // No team and no error: the team is unknown.
  virtual Result<std::optional<TeamAccount>> GetTeamByID(const Context& ctx, std::string_view id) {
    (void)ctx;
    (void)id;
    return std::optional<TeamAccount>();
  }
};

// A user's last activity as GET /users/info writes it: RFC 3339 in UTC with exactly three fraction
// digits ("2026-05-06T07:08:09.000Z"), the zero instant "0001-01-01T00:00:00.000Z" when unset.
json::RawMessage LastActivityTimeJSON(const std::optional<Time>& t);

// Bounds of one query of a request (and of each of its sub-queries): the rows it may ask for,
// the fields it may select and the clauses of its filter. Beyond them it is refused.
inline constexpr int64_t kMaxLimit = 1'000'000;
inline constexpr size_t kMaxFields = 1000;
inline constexpr size_t kMaxClauses = 1000;
// Sub-queries, joined queries and set queries within one another.
inline constexpr int kMaxNesting = 8;
// The queries of one batch, each run in turn by the one request.
inline constexpr size_t kMaxBatchQueries = 1000;
// The distinct sites of one report, whose cameras the VMS hosting manager is asked for in turn.
inline constexpr size_t kMaxReportSites = 1000;

// Which dialect the events store speaks: 1 ClickHouse, 2 PostgreSQL, 3 TimescaleDB.
enum class Dialect { ClickHouse = 1, Postgres = 2, Timescale = 3 };

struct Converted {
  engine::QueryPtr query;  // null: the caller may read no rows
  LoadImagesSettings settings;
};

// A conversion refused: the text answered to the client.
struct ConversionError {
  std::string message;
};

template <class T>
using Conversion = std::variant<T, ConversionError>;

class Converter {
 public:
  Converter(Dialect dialect, bool result_timezone, std::shared_ptr<AccountClient> accounts)
      : dialect_(dialect), result_timezone_(result_timezone), accounts_(std::move(accounts)) {}

  // One query: an engine query with its image settings, no query when the caller may read no
  // rows, or the refusal. descriptors may be null: then no search conditions are made.
  Conversion<Converted> Query(const rest::Query& q, const auth::ZarnexDataClaims& c,
                              const engine::EventsFieldsDescriptors* descriptors) const;
  // Several queries (batch, presets), without search conditions; the first refusal ends it.
  Conversion<std::vector<BatchItem>> Queries(const std::vector<rest::Query>& qs, const auth::ZarnexDataClaims& c) const;
  // The filter of the caller's own audit entries (all of the team's with the full-audit right),
  // the request's filter settings applied.
  Conversion<engine::Filter> AuditFilter(const std::optional<Filter>& request, const auth::ZarnexDataClaims& c) const;

 private:
  Conversion<engine::QueryField> Field(const QueryField& f) const;
  Conversion<Converted> QueryAt(const rest::Query& q, const auth::ZarnexDataClaims& c,
                                const engine::EventsFieldsDescriptors* descriptors, int depth) const;
  Conversion<engine::RelationToSet> Relation(const QueryRelationToSet& r, const auth::ZarnexDataClaims& c,
                                             int depth) const;
  void Prefix(engine::QueryField& f, const rest::Query& q) const;
  // A join of the audit table by a caller without the full-audit right joins the sub-query of
  // its own entries, under the table's name when the join names none.
  Conversion<engine::Join> JoinOfTable(engine::Join j, const auth::ZarnexDataClaims& c) const;

  Dialect dialect_;
  bool result_timezone_;
  std::shared_ptr<AccountClient> accounts_;
};

// The caller's scope (team and domains, whatever the table: the engine confines each table by
// what fits it) and the request filter's settings. Errors: those of the clauses and the period.
Result<engine::Filter> ConvertFilterFromRequest(const std::optional<Filter>& f, const auth::ZarnexDataClaims& c,
                                                std::string_view table);
// The audit table or its status view, in any letter case.
bool IsAuditTable(std::string_view table);
// The caller's own audit entries (all of them with the full-audit right). f gets the clause on
// the user's name appended.
Result<engine::Filter> ConvertAuditFilterFromRequest(std::optional<Filter>& f, const auth::ZarnexDataClaims& c,
                                                     const Account& user);
// Errors: "failed to parse time string '%s': %w".
Result<engine::TimePeriod> ConvertTimePeriodFromRequest(const TimePeriod& p);
// RFC 3339, or the compact form 20240301T101500[.123] read as UTC.
Result<engine::ZonedTime> ParseTimeString(std::string_view text);
// A phrase with "*" or "?" as it is, any other one as "%phrase%".
std::string BuildSearchClause(std::string_view phrase);
// A clause's operand: a lone number as an integer or a double, the rest as it is (numbers in lists
// as their decimal texts). Error: "failed to convert numeric clause value to float64: %w".
Result<engine::Value> ClauseValue(const zc::json::RawMessage& raw);

// Merges the ids of the report's site cameras into the "camera" clause. Errors (the refusal's
// text): "invalid clause value %v for IN operation", "... for EQ operation".
std::optional<ConversionError> AppendSitesCamerasToClauses(std::map<std::string, Clause>& clauses,
                                                           const std::vector<std::string>& ids);

// The group ids the first "camera.group" clause allows (empty: no filtering).
std::set<std::string> AllowedCameraGroups(const std::optional<Filter>& f);
// Keeps in each row's "camera_group_id" only the allowed groups (none allowed: rows unchanged).
void FilterCameraGroupIDs(engine::Rows& rows, const std::set<std::string>& allowed);
// Drops the default camera group from rows that list other groups too.
void FilterDefaultCameraGroup(engine::Rows& rows);

}  // namespace zc::data::query::rest
