/*
 * Renders the SQL fragments that differ between the three databases. Shared tables of templates
 * cover aggregations, builtin functions and virtual time fields, and a flag or a struct member
 * picks the spelling for the database at hand. One class serves ClickHouse, one PostgreSQL, and
 * the TimescaleDB class derives from the latter, replacing downsampling and the way a time is read
 * as UTC. Where a method returns arguments beside its text, their order has to follow the
 * placeholders. The factories at the end hand out the builders, which hold no state that changes
 * after construction.
 */
#include "data/engine/dialect.h"

#include <fmt/format.h>

#include "common/pg/errors.h"
#include "data/storage/clickhouse/errors.h"

namespace zc::data::engine {
namespace {

// The error object is allocated once and never freed, so the reference stays valid even while
// other statics are destroyed at exit. The four below work the same way.
const Error& ErrInvalidAggregation() {
  static const Error& err = *new Error(NewError("invalid aggregation function"));
  return err;
}
const Error& ErrInvalidBuiltin() {
  static const Error& err = *new Error(NewError("invalid builtin function"));
  return err;
}
const Error& ErrInvalidJoinType() {
  static const Error& err = *new Error(NewError("invalid join type"));
  return err;
}
const Error& ErrUnsupportedJoin() {
  static const Error& err = *new Error(NewError("unsupported join type for dialect"));
  return err;
}
const Error& ErrOffsetWithoutLimit() {
  static const Error& err = *new Error(NewError("offset without limit is not supported"));
  return err;
}
std::string Placeholders(size_t n, std::string_view separator) {
  std::string out;
  out.reserve(n * (1 + separator.size()));
  for (size_t i = 0; i < n; ++i) {
    if (i) out += separator;
    out += '?';
  }
  return out;
}

// The template of an aggregation ("{}" slots all take the column), or none.
std::optional<std::string_view> AggregationTemplate(std::string_view fn, bool postgres) {
  if (fn == "avg") return postgres ? "avg({})::real" : "avg({})";
  if (fn == "sum") return "sum({})";
  if (fn == "max") return "max({})";
  if (fn == "min") return "min({})";
  if (fn == "count") return "count({})";
  // PostgreSQL has last_value only as a window function, so the column is used twice there, which
  // is why the slots are numbered.
  if (fn == "last_value") return postgres ? "last_value({0}) over (order by {0})" : "last_value({})";
  return std::nullopt;
}

Result<std::string> Aggregate(std::string_view fn, std::string_view column, bool distinct, bool postgres) {
  auto tmpl = AggregationTemplate(fn, postgres);
  if (!tmpl) return Fail(ErrInvalidAggregation());
  // DISTINCT travels inside the slot: avg over x becomes avg(DISTINCT x), with ::real after it on
  // PostgreSQL.
  const std::string c = distinct ? fmt::format("DISTINCT {}", column) : std::string(column);
  return fmt::format(fmt::runtime(*tmpl), c);
}

struct Builtin {
  std::string_view name;
  bool needs_argument;
  std::string_view clickhouse;  // empty: not on ClickHouse
  std::string_view postgres;
};
// Both spellings have to give the same numbers: day_of_week runs from 1 for Monday to 7 for Sunday
// in each, and extract_minutes counts whole minutes since the epoch, so 125 seconds give 2.
// coalesce_date puts the epoch in place of null.
constexpr Builtin kBuiltins[] = {
    {"now()", false, "now()", "now()"},
    {"day_of_week", true, "toDayOfWeek({})", "extract(isodow from {})"},
    {"coalesce_date", true, "coalesce({}, toDateTime(0))", "coalesce({}, to_timestamp(0))"},
    {"extract_minutes", true, "floor(toUnixTimestamp({})/60)", "floor(extract(epoch from {})/60)"},
    {"extract_seconds", true, "{}", "floor(extract(epoch from {}))"},
    {"row_number", true, "", "row_number() over (order by {})"},
};

Result<std::string> BuiltinCall(std::string_view fn, const std::vector<std::string>& args, bool postgres) {
  for (const auto& b : kBuiltins) {
    if (b.name != fn) continue;
    const std::string_view tmpl = postgres ? b.postgres : b.clickhouse;
    // A function without a spelling here ends in the same error as an unknown name, before its
    // arguments are looked at.
    if (tmpl.empty()) break;
    if (!b.needs_argument) return std::string(tmpl);
    if (args.empty()) return Fail(Errorf("empty arguments list for builtin function. {}", ErrInvalidBuiltin()));
    return fmt::format(fmt::runtime(tmpl), args.front());
  }
  return Fail(ErrInvalidBuiltin());
}

// The result is what RegexMatchFormat compares the match with: the contains operations want the
// true value, notcontains the false one.
Result<std::string> MatchResult(std::string_view op, std::string_view yes, std::string_view no) {
  if (op == "contains" || op == "containsor" || op == "containsand") return std::string(yes);
  if (op == "notcontains") return std::string(no);
  return Fail(ErrInvalidOperation());
}

// The six virtual fields over the event time: ClickHouse template, PostgreSQL template.
struct Derived {
  std::string_view key, clickhouse, postgres;
};
// The ClickHouse slot takes a zone name, as the time column is already in the template; the
// PostgreSQL slot takes a time converted to the zone beforehand. The whole-number division rounds
// hours down to their block: 15 gives 14 for hour_x2 and 12 for hour_x4. Weeks are ISO weeks but
// years are calendar years, so 1 January can have week 53.
constexpr Derived kDerived[] = {
    {"hour", "toHour(toTimeZone(time_utc, '{}'))", "EXTRACT(HOUR FROM {})::integer"},
    {"week", "toISOWeek(toTimeZone(time_utc, '{}'))", "EXTRACT(WEEK FROM {})::integer"},
    {"month", "toMonth(toTimeZone(time_utc, '{}'))", "EXTRACT(MONTH FROM {})::integer"},
    {"year", "toYear(toTimeZone(time_utc, '{}'))", "EXTRACT(YEAR FROM {})::integer"},
    {"hour_x2", "intDiv(toHour(toTimeZone(time_utc, '{}')), 2) * 2", "EXTRACT(HOUR FROM {})::integer / 2 * 2"},
    {"hour_x4", "intDiv(toHour(toTimeZone(time_utc, '{}')), 4) * 4", "EXTRACT(HOUR FROM {})::integer / 4 * 4"},
};

const Derived* FindDerived(std::string_view key) {
  for (const auto& d : kDerived) {
    if (d.key == key) return &d;
  }
  return nullptr;
}

class ClickHouseBuilder final : public DialectQueryBuilder {
 public:
  explicit ClickHouseBuilder(bool query_cache) : query_cache_(query_cache) {}

  Result<std::string> ApplyAggregationFuncToColumn(std::string_view fn, std::string_view column,
                                                   bool distinct) const override {
    return Aggregate(fn, column, distinct, false);
  }
  std::string ApplyDownsampling(std::string_view first, std::string_view second, int64_t points) const override {
    return fmt::format("largestTriangleThreeBuckets({})({}, {})", points, first, second);
  }
  std::string ApplyQueryCache() const override { return query_cache_ ? " SETTINGS use_query_cache = true" : ""; }
  std::string ApplyResultTimezone(std::string_view expression, std::string_view zone) const override {
    return fmt::format("toTimeZone({}, '{}')", expression, EscapeZone(zone, true));
  }
  std::string ApplyResultTimezoneToDate(std::string_view zone) const override {
    // The shift to the zone comes before the cut to a date: 23:30 UTC is already the next day in a
    // zone one hour ahead.
    return fmt::format("toDate(toTimeZone(time_utc, '{}'))", EscapeZone(zone, true));
  }
  Result<std::string> BuiltinFuncToColumn(std::string_view fn, const std::vector<std::string>& args) const override {
    return BuiltinCall(fn, args, false);
  }
  std::string ColumnForDialect(std::string_view name) const override { return std::string(name); }
  std::optional<QueryField> CreateDownsamplingSubqueryField(std::string_view) const override { return std::nullopt; }
  std::pair<std::string, bool> CreateDownsamplingSubquerySuffix(int64_t, std::string_view,
                                                                std::string_view) const override {
    return {"", false};
  }
  Dialect GetDialect() const override { return Dialect::ClickHouse; }
  std::optional<std::string> GetErrorMessage(const Error& err) const override {
    // Code 0 is not taken as a report from the server, so the caller gets no message for it.
    if (auto ex = As<storage::clickhouse::ServerException>(err); ex && ex->code != 0) return ex->message;
    return std::nullopt;
  }
  // ANY keeps the outer joins from multiplying rows: a row of the kept side pairs with at most one
  // match, whereas INNER JOIN yields all matching pairs.
  Result<std::string> Join(std::string_view type) const override {
    if (type == "LEFT") return std::string("ANY LEFT JOIN");
    if (type == "RIGHT") return std::string("ANY RIGHT JOIN");
    if (type == "INNER") return std::string("INNER JOIN");
    if (type == "ASOF") return std::string("ASOF INNER JOIN");
    return Fail(ErrInvalidJoinType());
  }
  Result<Fragment> LimitAndOffsetClause(int64_t limit, int64_t offset) const override {
    if (offset > 0 && limit <= 0) return Fail(ErrOffsetWithoutLimit());
    if (limit <= 0) return Fragment{};
    // ClickHouse reads the offset before the limit in this form: limit 10 and offset 20 bind as
    // 20, 10.
    if (offset > 0) return Fragment{" LIMIT ?,?", {Value(offset), Value(limit)}};
    return Fragment{" LIMIT ?", {Value(limit)}};
  }
  // The all form gets one position per pattern, counted from 1 and 0 where nothing is found, so
  // patterns found at 4 and 0 fail the test. ifNull turns a null column into an empty text.
  std::string MatchInSet(std::string_view column, size_t n, bool all) const override {
    const std::string list = "[" + Placeholders(n, ", ") + "]";
    if (all) {
      return fmt::format("arrayAll(x -> x > 0, multiSearchAllPositionsCaseInsensitiveUTF8(ifNull({}, ''), {}))",
                         column, list);
    }
    return fmt::format("multiSearchAnyCaseInsensitiveUTF8(ifNull({}, ''), {})", column, list);
  }
  Result<std::string> MatchOperationToResult(std::string_view op) const override { return MatchResult(op, "1", "0"); }
  // The "?" is left for the pattern. As a null column is read as empty text, it passes a
  // notcontains with a non-empty pattern.
  std::string_view RegexMatchFormat() const override {
    return "multiSearchAnyCaseInsensitiveUTF8(ifNull({}, ''), [?])={}";
  }
  // Whole items are compared after the split, so a search for 1 does not find an item 12.
  std::string SearchInDelimitedString(std::string_view column, std::string_view placeholders) const override {
    return fmt::format("hasAny(splitByChar('{}', assumeNotNull({})), [{}])", kListDelimiter, column, placeholders);
  }
  bool SupportsPREWHERE() const override { return true; }
  std::string TimeInterval(const engine::TimeInterval& interval, std::string_view alias) const override {
    if (alias.empty()) return fmt::format(" INTERVAL {} {}", interval.Value, interval.Type);
    return fmt::format(" INTERVAL {} {} as {}", interval.Value, interval.Type, alias);
  }
  Result<Fragment> TimePeriodClause(const TimePeriod& period, std::string_view prefix) const override {
    return engine::TimePeriodClause(period, prefix, ClickHousePeriodFormats());
  }
  std::optional<std::string> UTCDerivedColumnExpression(std::string_view key, std::string_view zone) const override {
    const auto* d = FindDerived(key);
    if (!d) return std::nullopt;
    return fmt::format(fmt::runtime(d->clickhouse), EscapeZone(zone, true));
  }
  // A text that cannot be parsed as a time becomes null, so the comparison holds for no row
  // instead of failing the statement.
  std::string WrapClauseValue(std::string_view column) const override {
    return column == "date" || column == "datetime" ? "parseDateTimeBestEffortOrNull(?)" : "?";
  }
  // The ClickHouse search functions take plain text, where an added backslash would become part of
  // what is looked for.
  std::string MatchPattern(std::string_view text) const override { return std::string(text); }
  // Read as text: like takes no other type (the events' ids are UUID), and a String column reads
  // as itself.
  std::string SearchedText(std::string_view column) const override { return fmt::format("toString({})", column); }

 private:
  bool query_cache_;
};

// The PostgreSQL spelling, and the base for TimescaleDB. The methods that convert event times to a
// zone go through Reading, so the derived class changes just that step.
class PostgresBuilder : public DialectQueryBuilder {
 public:
  Result<std::string> ApplyAggregationFuncToColumn(std::string_view fn, std::string_view column,
                                                   bool distinct) const override {
    return Aggregate(fn, column, distinct, true);
  }
  // The points are not used here: the two columns are selected as they are, and
  // CreateDownsamplingSubquerySuffix thins the rows.
  std::string ApplyDownsampling(std::string_view first, std::string_view second, int64_t) const override {
    return fmt::format("{}, {}", first, second);
  }
  std::string ApplyQueryCache() const override { return ""; }
  // The first conversion marks the reading as UTC, which gives an absolute time; the second gives
  // the wall clock in the zone. Without the first, the second would take the time as the zone's
  // own and shift it the other way.
  std::string ApplyResultTimezone(std::string_view expression, std::string_view zone) const override {
    return fmt::format("({} AT TIME ZONE 'UTC') AT TIME ZONE '{}'", Reading(expression), EscapeZone(zone, false));
  }
  std::string ApplyResultTimezoneToDate(std::string_view zone) const override {
    return fmt::format("(({} AT TIME ZONE 'UTC') AT TIME ZONE '{}')::date", Reading("time_utc"), EscapeZone(zone, false));
  }
  Result<std::string> BuiltinFuncToColumn(std::string_view fn, const std::vector<std::string>& args) const override {
    return BuiltinCall(fn, args, true);
  }
  // The quotes keep the case of the name; ConvertOperation strips them before it compares a column
  // with a known name.
  std::string ColumnForDialect(std::string_view name) const override {
    std::string out;
    out.reserve(name.size() + 2);
    out += '"';
    out += name;
    out += '"';
    return out;
  }
  std::optional<QueryField> CreateDownsamplingSubqueryField(std::string_view first) const override {
    QueryField f;
    f.Field = std::string(first);
    f.BuiltinFunc = "row_number";
    return f;
  }
  // Every k-th row, k being the matching rows over the points wanted, at least 1 (fewer rows than
  // points keep them all).
  std::pair<std::string, bool> CreateDownsamplingSubquerySuffix(int64_t points, std::string_view source,
                                                                std::string_view where) const override {
    // With 1000 matching rows and 300 points the division gives 3, so rows 3, 6, 9 and so on stay,
    // 333 in all; points must not be 0. The where text is repeated in the inner count, which is
    // why its arguments have to be bound again.
    return {fmt::format(" x WHERE mod(row_number, (SELECT greatest(count(*) / {}, 1) FROM {}{})) = 0", points,
                        source, where),
            true};
  }
  Dialect GetDialect() const override { return Dialect::Postgres; }
  std::optional<std::string> GetErrorMessage(const Error& err) const override {
    // A session the server ended under the statement, or would not start (a restart, an
    // administrator), is the store's absence, not its verdict on the statement.
    if (pg::IsConnectionFailure(err)) return std::nullopt;
    if (auto se = As<pg::ServerError>(err)) return se->message;
    return std::nullopt;
  }
  Result<std::string> Join(std::string_view type) const override {
    if (type == "LEFT") return std::string("LEFT JOIN");
    if (type == "RIGHT") return std::string("RIGHT JOIN");
    if (type == "INNER") return std::string("INNER JOIN");
    if (type == "ASOF") return Fail(ErrUnsupportedJoin());
    return Fail(ErrInvalidJoinType());
  }
  Result<Fragment> LimitAndOffsetClause(int64_t limit, int64_t offset) const override {
    if (offset > 0 && limit == 0) return Fail(ErrOffsetWithoutLimit());
    // Text and arguments grow together, limit first, the reverse of the ClickHouse order.
    Fragment f;
    if (limit > 0) {
      f.text += " LIMIT ?";
      f.args.emplace_back(limit);
    }
    if (offset > 0) {
      f.text += " OFFSET ?";
      f.args.emplace_back(offset);
    }
    return f;
  }
  std::string MatchInSet(std::string_view column, size_t n, bool all) const override {
    const std::string list = "ARRAY[" + Placeholders(n, ", ") + "]";
    // The patterns are turned into rows so that bool_and can demand a match with each; they are
    // regular expressions, hence the escaping in MatchPattern.
    if (all) return fmt::format("(SELECT bool_and({} ~* pattern) FROM unnest({}) AS pattern)", column, list);
    return fmt::format("{} ~* ANY({})", column, list);
  }
  Result<std::string> MatchOperationToResult(std::string_view op) const override {
    return MatchResult(op, "true", "false");
  }
  std::string_view RegexMatchFormat() const override { return "({} ~* ?)={}"; }
  std::string SearchInDelimitedString(std::string_view column, std::string_view placeholders) const override {
    return fmt::format("string_to_array({}, '{}') && ARRAY [{}]", column, kListDelimiter, placeholders);
  }
  bool SupportsPREWHERE() const override { return false; }
  std::string TimeInterval(const engine::TimeInterval& interval, std::string_view alias) const override {
    if (alias.empty()) return fmt::format(" INTERVAL '{} {}'", interval.Value, interval.Type);
    return fmt::format(" INTERVAL '{} {}' as {}", interval.Value, interval.Type, alias);
  }
  Result<Fragment> TimePeriodClause(const TimePeriod& period, std::string_view prefix) const override {
    return engine::TimePeriodClause(period, prefix, PostgresPeriodFormats());
  }
  std::optional<std::string> UTCDerivedColumnExpression(std::string_view key, std::string_view zone) const override {
    const auto* d = FindDerived(key);
    if (!d) return std::nullopt;
    const std::string t =
        fmt::format("({} AT TIME ZONE 'UTC') AT TIME ZONE '{}'", Reading("time_utc"), EscapeZone(zone, false));
    return fmt::format(fmt::runtime(d->postgres), t);
  }
  // Read as text: LIKE has no operator for a column of another type (the events' ids are uuid),
  // and a text column reads as itself.
  std::string SearchedText(std::string_view column) const override {
    return fmt::format("CAST({} AS TEXT)", column);
  }
  std::string WrapClauseValue(std::string_view) const override { return "?"; }
  // The user's text matches only itself: every character with a meaning in a regular expression
  // is escaped.
  std::string MatchPattern(std::string_view text) const override {
    std::string out;
    out.reserve(text.size() + 8);
    // A text a.b becomes a\.b, so the dot matches a dot alone.
    for (char c : text) {
      if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
      out += c;
    }
    return out;
  }

 protected:
  // A time as the UTC reading the zone conversions start from: the column itself, a timestamp
  // without time zone holding the UTC reading.
  virtual std::string Reading(std::string_view time) const { return std::string(time); }
};

class TimescaleBuilder final : public PostgresBuilder {
 public:
  // Two parentheses stay open after unnest, and CreateDownsamplingSubquerySuffix below closes
  // them; the two texts have to change together. unnest gives rows with time and value, which are
  // renamed to the two columns asked for.
  std::string ApplyDownsampling(std::string_view first, std::string_view second, int64_t points) const override {
    return fmt::format("time as {}, value as {} FROM unnest((SELECT lttb({}, {}, {})", first, second, first, second,
                       points);
  }
  std::string ApplyQueryCache() const override { return ""; }
  std::optional<QueryField> CreateDownsamplingSubqueryField(std::string_view) const override { return std::nullopt; }
  std::pair<std::string, bool> CreateDownsamplingSubquerySuffix(int64_t, std::string_view,
                                                                std::string_view) const override {
    return {" AS downsampled))", false};
  }
  Dialect GetDialect() const override { return Dialect::Timescale; }

 protected:
  // TimescaleDB's event times are timestamps with time zone (its analyzer events' without): taken
  // "AT TIME ZONE 'UTC'" such a time would give its reading, and the zone's conversion after it
  // would shift it back instead of forward. Cast to a timestamp first (the session's zone is UTC),
  // either kind is the UTC reading.
  std::string Reading(std::string_view time) const override { return fmt::format("({})::timestamp", time); }
};

}  // namespace

// For a'b both forms give a''b. For a\b ClickHouse gets a\\b, as it reads a backslash in a literal
// as an escape, while PostgreSQL by default takes it as it is.
std::string EscapeZone(std::string_view zone, bool clickhouse) {
  std::string out;
  out.reserve(zone.size());
  for (char c : zone) {
    if (c == '\'') out += '\'';
    if (clickhouse && c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// In order: a span back from now, an upper bound alone, a lower bound alone, and both with the
// lower first. All bounds are inclusive.
const PeriodFormats& ClickHousePeriodFormats() {
  static const PeriodFormats f{
      "{} >= toTimeZone(now(), 'UTC') - INTERVAL {} AND {} <= toTimeZone(now(), 'UTC')", "{} <= ?", "{} >= ?",
      "{} >= ? AND {} <= ?"};
  return f;
}

// Same order as for ClickHouse. Given bounds and column are both cut to the second, so an event at
// 10:00:05.7 still meets an upper bound of 10:00:05. timezone('UTC', now()) gives the UTC reading
// without a zone, and the cast gives the placeholder its type.
const PeriodFormats& PostgresPeriodFormats() {
  static const PeriodFormats f{
      "{} >= timezone('UTC', now()) - INTERVAL '{}' AND {} <= timezone('UTC', now())",
      "date_trunc('second', {}) <= date_trunc('second', ?::timestamp)",
      "date_trunc('second', {}) >= date_trunc('second', ?::timestamp)",
      "date_trunc('second', {}) >= date_trunc('second', ?::timestamp) AND date_trunc('second', {}) <= "
      "date_trunc('second', ?::timestamp)"};
  return f;
}

// A new object per call, because the setting lives in the builder; the two factories below share
// one object each.
std::shared_ptr<const DialectQueryBuilder> NewClickHouseBuilder(bool query_cache) {
  return std::make_shared<ClickHouseBuilder>(query_cache);
}

std::shared_ptr<const DialectQueryBuilder> NewPostgresBuilder() {
  static const auto b = std::make_shared<PostgresBuilder>();
  return b;
}

std::shared_ptr<const DialectQueryBuilder> NewTimescaleBuilder() {
  static const auto b = std::make_shared<TimescaleBuilder>();
  return b;
}

Result<std::shared_ptr<const DialectQueryBuilder>> BuilderForDialect(Dialect dialect) {
  switch (dialect) {
    case Dialect::ClickHouse: return NewClickHouseBuilder(false);
    case Dialect::Postgres: return NewPostgresBuilder();
    case Dialect::Timescale: return NewTimescaleBuilder();
    default: return Fail(storage::ErrUnknownDialect());
  }
}

}  // namespace zc::data::engine
