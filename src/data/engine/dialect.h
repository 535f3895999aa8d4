// The dialect builders: everything in a rendered statement that differs between ClickHouse,
// PostgreSQL and TimescaleDB. A builder only makes SQL fragments and "?" placeholders; the events
// store's client turns the placeholders into its own markers when the statement runs. Builders
// are immutable and shared by every request thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "data/engine/period.h"
#include "data/engine/query.h"
#include "data/storage/storage.h"

namespace zc::data::engine {

using storage::Dialect;

// The list delimiter of multi-valued text columns (camera groups): the unit separator.
inline constexpr char kListDelimiter = '\x1f';
// The event-time column.
inline constexpr std::string_view kTimeColumn = "time_utc";

class DialectQueryBuilder {
 public:
  virtual ~DialectQueryBuilder() = default;

  // "sum", "avg", "max", "min", "count", "last_value" over the column ("DISTINCT column" when
  // distinct). Error: "invalid aggregation function".
  virtual Result<std::string> ApplyAggregationFuncToColumn(std::string_view function, std::string_view column,
                                                           bool distinct) const = 0;
  virtual std::string ApplyDownsampling(std::string_view first, std::string_view second, int64_t points) const = 0;
  // The statement's suffix for the query cache, possibly empty.
  virtual std::string ApplyQueryCache() const = 0;
  // The expression read in the zone (the zone is written as an escaped string literal).
  virtual std::string ApplyResultTimezone(std::string_view expression, std::string_view zone) const = 0;
  // The calendar date of the event time in the zone.
  virtual std::string ApplyResultTimezoneToDate(std::string_view zone) const = 0;
  // The function (without the "$" of a lone "$now()") over the first argument. Errors: "invalid
  // builtin function", "empty arguments list for builtin function. invalid builtin function".
  virtual Result<std::string> BuiltinFuncToColumn(std::string_view function,
                                                  const std::vector<std::string>& args) const = 0;
  virtual std::string ColumnForDialect(std::string_view name) const = 0;
  // The item the inner statement of a downsampling needs besides its fields, if any.
  virtual std::optional<QueryField> CreateDownsamplingSubqueryField(std::string_view first) const = 0;
  // What follows the inner statement of a downsampling, and whether the inner WHERE arguments
  // must be bound once more for it.
  virtual std::pair<std::string, bool> CreateDownsamplingSubquerySuffix(int64_t points, std::string_view table,
                                                                        std::string_view where) const = 0;
  virtual Dialect GetDialect() const = 0;
  // The database server's own message when err (or an error it wraps) is the server's report on
  // the statement; none where the server ended the session or would not start one.
  virtual std::optional<std::string> GetErrorMessage(const Error& err) const = 0;
  // The join keyword. Errors: "invalid join type", "unsupported join type for dialect".
  virtual Result<std::string> Join(std::string_view type) const = 0;
  // Error: "offset without limit is not supported".
  virtual Result<Fragment> LimitAndOffsetClause(int64_t limit, int64_t offset) const = 0;
  // Any (or all) of n patterns found in the column, ignoring case.
  virtual std::string MatchInSet(std::string_view column, size_t n, bool all) const = 0;
  // What a match is compared with. Error: "invalid operation".
  virtual Result<std::string> MatchOperationToResult(std::string_view operation) const = 0;
  // One pattern matched against a column and compared with a result: a format whose two "{}"
  // take the column and the result of MatchOperationToResult.
  virtual std::string_view RegexMatchFormat() const = 0;
  // Any stored item of the delimited column equals one of the placeholders.
  virtual std::string SearchInDelimitedString(std::string_view column, std::string_view placeholders) const = 0;
  virtual bool SupportsPREWHERE() const = 0;
  virtual std::string TimeInterval(const engine::TimeInterval& interval, std::string_view alias) const = 0;
  virtual Result<Fragment> TimePeriodClause(const TimePeriod& period, std::string_view prefix) const = 0;
  // The expression of a virtual field over the event time in the zone (hour, week, month, year,
  // hour_x2, hour_x4); none for any other key.
  virtual std::optional<std::string> UTCDerivedColumnExpression(std::string_view key,
                                                                std::string_view zone) const = 0;
  // The placeholder for a value compared with the column.
  virtual std::string WrapClauseValue(std::string_view column) const = 0;
  // A value the user gives for a regular-expression match, made to match only itself.
  virtual std::string MatchPattern(std::string_view text) const = 0;
  // The text of a column that a search phrase is matched against.
  virtual std::string SearchedText(std::string_view column) const = 0;
};

// The builders. The ClickHouse one writes the query-cache setting when asked to.
std::shared_ptr<const DialectQueryBuilder> NewClickHouseBuilder(bool query_cache = false);
std::shared_ptr<const DialectQueryBuilder> NewPostgresBuilder();
std::shared_ptr<const DialectQueryBuilder> NewTimescaleBuilder();
// The builder of a store's dialect. Error: "unknown dialect" (storage::ErrUnknownDialect).
Result<std::shared_ptr<const DialectQueryBuilder>> BuilderForDialect(Dialect dialect);

// The period formats of each dialect (TimescaleDB uses PostgreSQL's).
const PeriodFormats& ClickHousePeriodFormats();
const PeriodFormats& PostgresPeriodFormats();

// A zone name as an SQL string literal's content: single quotes doubled, and for ClickHouse
// backslashes doubled as well.
std::string EscapeZone(std::string_view zone, bool clickhouse);

}  // namespace zc::data::engine
