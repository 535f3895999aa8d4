// The query model of the analytics engine: a question over the event tables held as a record
// (what to select, from which table or sub-query, with which joins, filter, set relations,
// grouping, having, order and paging), rendered to one SQL statement with "?" placeholders and an
// ordered list of arguments for ClickHouse, PostgreSQL or TimescaleDB (render.cpp and its
// neighbours). Values never enter the SQL text: only names that pass the name rules (field
// descriptors, "@" aliases, plain prefixes, known tables) and fixed texts do.
//
// Tenant scope. Every table a query touches (its own table, joined tables, sub-queries, joined
// sub-queries, set queries) is confined to the caller's tenant: "audit_events" and
// "unit_events" (and their status views) by the team, "statuses" by the team and the domains,
// every other table by the domains. The scope comes from the filters of the query (`TeamID`,
// `Domains`): a level uses its own filter's scope when it can confine its table with it, else
// the first scope found in the query (outermost first). A table that cannot be confined is
// refused ("no tenant scope for table %s"), unless the query was marked `Unscoped` by the
// service's own code. Table names are compared without regard to letter case.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/loosejson/value.h"
#include "data/engine/descriptor.h"
#include "data/engine/period.h"

namespace zc::data::engine {

class DialectQueryBuilder;

using Value = loose::Value;
using Args = std::vector<Value>;

// The names of the event tables, from the dictionary.
using EventsTables = std::set<std::string>;

// Texts of the model's enumerations (see each use for the admitted values).
using AggregationFunction = std::string;  // "sum", "avg", "max", "min", "count", "last_value"
using BuiltinFunction = std::string;      // "$now()", "extract_seconds", "extract_minutes", "coalesce_date",
                                          // "day_of_week", "row_number"
using JoinType = std::string;             // "LEFT", "RIGHT", "INNER", "ASOF" (ClickHouse)
using JoinOperator = std::string;         // "and", "or"
using SetRelationType = std::string;      // "IN", "NOT IN", "EQUAL"
using MathOperator = std::string;         // "add", "subtract", "multiply", "divide"
using TimeIntervalType = std::string;     // "second", "minute", "hour", "day", "week", "month", "year"
using Operation = std::string;            // filters.h lists them

struct TimeInterval {
  TimeIntervalType Type;
  int64_t Value = 0;  // 0: no interval
};

struct QueryFieldExpression;
struct Downsampling;

// One item of a select list (also of DISTINCT ON, a having condition, an expression, a
// downsampling). Precedence when rendered: expression, downsampling, interval, a lone built-in,
// then a column.
struct QueryField {
  std::string Field;   // a descriptor's name, or "@" and an output name of an inner query
  std::string Alias;   // "@" and the output name
  std::string Prefix;  // table or alias qualifier: letters, digits, "_"
  bool Distinct = false;
  engine::TimeInterval TimeInterval;
  AggregationFunction AggregationFunc;
  BuiltinFunction BuiltinFunc;
  std::shared_ptr<QueryFieldExpression> Expression;
  std::shared_ptr<engine::Downsampling> Downsampling;

  // The select item's SQL, without and with a result time zone.
  Result<std::string> ToSQL(const DialectQueryBuilder& builder, const EventsFieldsDescriptors& descriptors) const;
  Result<std::string> ToSQLWithTimezone(const DialectQueryBuilder& builder, const EventsFieldsDescriptors& descriptors,
                                        std::string_view zone) const;
};

struct QueryFieldExpression {
  QueryField Left;
  QueryField Right;
  MathOperator Operator;
  std::string Alias;
};

struct Downsampling {
  QueryField First;   // the x series (as a rule the time)
  QueryField Second;  // the y series
  int64_t Number = 0;  // points wanted
};

class Query;
using QueryPtr = std::shared_ptr<Query>;

struct JoinCondition {
  std::string Left;   // field on the query's side
  std::string Right;  // field on the joined side
  engine::JoinOperator JoinOperator;
  Operation Condition;
};

struct JoinConditionGroup {
  std::vector<JoinCondition> Conditions;
  JoinOperator GroupOperator;
};

struct Join {
  JoinType Type;
  std::string Alias;  // "@" and the name; required with Query
  std::string Table;
  QueryPtr Query;
  std::vector<JoinCondition> Conditions;
  std::vector<JoinConditionGroup> ConditionGroups;
};

struct RelationToSet {
  std::vector<std::string> Fields;
  SetRelationType Relation;
  QueryPtr Set;
};

struct Sort {
  std::string Field;
  bool Desc = false;
  bool DayOfWeek = false;  // carried, not rendered
};

struct Having {
  QueryField Field;
  engine::Operation Operation;
  std::string Prefix;
  engine::Value Value;
};

struct Clause {
  std::string Field;
  engine::Operation Operation;
  std::string Prefix;  // empty: the filter's table prefix
  engine::Value Value;  // a text starting with "@" names another column
  // One of the clauses made for the filter's search phrase (Filter::AddSearchClause); not part of
  // the JSON form.
  bool Search = false;
};

struct Filter {
  int64_t Version = 0;
  std::optional<TimePeriod> Period;
  std::vector<Clause> Clauses;
  std::optional<std::string> TeamID;  // the caller's team
  std::string Search;                 // a search phrase: LIKE conditions are ORed together
  std::vector<int64_t> Domains;       // the caller's domains

  // No period, or "userdefined" without bounds, is not valid.
  bool IsValid() const;

  // Appends the clause that searches one field for the search phrase ("like" with the pattern).
  // With a search phrase, these clauses are ORed in one group, ANDed with all other conditions.
  Filter& AddSearchClause(std::string field, engine::Value pattern);

  // The condition (possibly empty) and its arguments, the table prefix qualifying the columns:
  // the scope of the filter's own team and domains (by the prefix's table kind), the period, then
  // the clauses.
  Result<Fragment> ToSQL(const DialectQueryBuilder& builder, const EventsFieldsDescriptors& descriptors,
                         std::string_view table_prefix) const;
  // The same split for ClickHouse: the scope, the period and the plain comparisons of the
  // filter's own table go before WHERE; arguments of the first part come first.
  struct PrewhereSplit {
    std::string prewhere;
    std::string where;
    Args args;
  };
  Result<PrewhereSplit> ToSQLWithPrewhere(const DialectQueryBuilder& builder, const EventsFieldsDescriptors& descriptors,
                                          std::string_view table_prefix) const;
};

// The operations of clauses: "gt", "lt", "gte", "lte", "eq", "neq", "in", "nin", "like",
// "notlike", "isnull", "isnotnull", "isnulloreq" have an SQL operator; "contains",
// "notcontains", "containsor" and "containsand" are matches rendered by the dialect. Any other
// operation fails with "invalid operation".
Result<std::string> OperationToSQL(std::string_view operation);
// "and" AND, "or" OR; else "invalid operation".
Result<std::string> JoinOperatorToSQL(std::string_view op);
// "add" +, "subtract" -, "multiply" *, "divide" /; else "invalid math operator".
Result<std::string> MathOperatorToSQL(std::string_view op);
// A search pattern with * and ? as a LIKE pattern: backslash, % and _ escaped first.
std::string WildcardToSQLLike(std::string_view text);
// The most bytes of one text a match operation ("contains", "notcontains", "containsor",
// "containsand") takes: PostgreSQL compiles each into a regular expression, at a cost that grows
// with the square of its length, for every row once a statement holds more of them than the
// server keeps compiled.
inline constexpr size_t kMaxMatchedTextBytes = 1024;
// The field types a filter may compare, and those a query may select.
bool IsValidTypeForFilter(std::string_view type);
bool IsValidTypeForQuery(std::string_view type);

// Shared error values, recognisable through wrapping.
const Error& ErrInvalidOperation();  // "invalid operation"
const Error& ErrInvalidField();      // "invalid field"
const Error& ErrNoTenantScope();     // "no tenant scope", wrapped as "no tenant scope for table %s"

// What one rendering gives: the statement with "?" placeholders and its arguments in order.
struct Statement {
  std::string text;
  Args args;
};

// Anything the runner can render.
class SQLStatementBuilder {
 public:
  virtual ~SQLStatementBuilder() = default;
  virtual Result<Statement> ToSQL(const DialectQueryBuilder& builder, const EventsTables& tables,
                                  const EventsFieldsDescriptors& descriptors, const Downsampling* downsampling) const = 0;
};

class Query final : public SQLStatementBuilder {
 public:
  Query() = default;

  // Builders: each sets what it names and returns the query, without validation.
  Query& Distinct();
  Query& DistinctOn(std::vector<QueryField> fields);
  Query& Select(std::vector<QueryField> fields);
  void SetFields(std::vector<QueryField> fields);
  const std::vector<QueryField>& GetFields() const { return fields_; }
  // A select list given as SQL text by the service's own code; never from a caller's input.
  Query& SelectRaw(std::string sql);
  Query& FromTable(std::string table);
  Query& FromSubquery(QueryPtr subquery, std::string alias);
  Query& Where(Filter filter);
  // A WHERE part (its keyword included) given as SQL text by the service's own code.
  Query& WhereRaw(std::string sql, Args args);
  Query& RelatesToSet(std::vector<RelationToSet> relations);
  Query& GroupBy(std::vector<std::string> names);
  Query& Having(engine::Having having);
  Query& Limit(int64_t limit);
  Query& Offset(int64_t offset);
  int64_t GetOffset() const { return offset_; }
  int64_t GetLimit() const { return limit_; }
  // A copy that reads at most rows rows (the bound of an answer): the copy's limit is rows. A
  // projection over a distinct-keyed aggregation keeps its limit of 0, without which it is not
  // rewritten (statement.cpp), and its sub-query takes the bound instead, unless that has a
  // smaller limit: the projection has its sub-query's rows one for one. Read from its start, such
  // a copy is the whole answer or refused, not a page: its order is not made total (statement.cpp).
  Query Capped(int64_t rows) const;
  Query& OrderBy(std::vector<Sort> sorts);
  Query& Joins(std::vector<Join> joins);
  // Replaces the joins with one join of the table.
  Query& JoinTable(JoinType type, std::string table, std::vector<JoinCondition> conditions);
  // Appends a join of the table.
  Query& JoinTableWithGroups(JoinType type, std::string table, std::vector<JoinConditionGroup> groups);
  // Replace the joins with one join of the sub-query.
  Query& JoinSubquery(JoinType type, QueryPtr query, std::string alias, std::vector<JoinCondition> conditions);
  Query& JoinSubqueryWithGroups(JoinType type, QueryPtr query, std::string alias,
                                std::vector<JoinConditionGroup> groups);
  Query& CountRows();
  bool GetCountRows() const { return count_rows_; }
  Query& WithResultTimezone(std::string zone);
  const std::string& GetResultTimezone() const { return result_timezone_; }
  // A whole statement given as SQL text by the service's own code: it is the rendering.
  Query& Raw(std::string sql, Args args);
  // Marks a query of the service's own that reads across tenants (such as the list of teams that
  // have events): a table that no scope of the query confines is read whole instead of refused.
  Query& Unscoped();
  // Gives every filter of the query and of its sub-queries, joined sub-queries and sets this team
  // and these domains, and the query a filter when it reads a table without one: the scope of a
  // query read from a caller's document comes from the caller's credentials, never from the
  // document.
  Query& ScopeTo(std::optional<std::string> team, std::vector<int64_t> domains);

  const std::string& GetTable() const { return table_; }
  const QueryPtr& GetSubquery() const { return subquery_; }
  const std::optional<engine::Filter>& GetFilter() const { return filter_; }
  std::optional<engine::Filter>& MutableFilter() { return filter_; }
  const std::vector<Join>& GetJoins() const { return joins_; }

  // The statement for the dialect (render.cpp). The query is not changed.
  Result<Statement> ToSQL(const DialectQueryBuilder& builder, const EventsTables& tables,
                          const EventsFieldsDescriptors& descriptors, const Downsampling* downsampling) const override;

  // The JSON form written to the log for a failed query. Error: "marshal query: %w".
  Result<std::string> MarshalJSON() const;
  // Reads the JSON form (as MarshalJSON writes it, plus the members "DistinctOn", "Having",
  // "ResultTimezone" and "CountRows"): the reader of a query document from outside. SQL text is
  // refused in every member that would carry it ("RawFields", "RawWhereClauses", "RawText" and
  // their arguments), and the filters' scope members ("team_id", "Domains") are not read: call
  // ScopeTo with the caller's credentials. Nesting is bounded by the JSON reader's depth limit.
  // Errors: "parse query: %w".
  static Result<QueryPtr> ParseJSON(std::string_view json);

 private:
  friend class Renderer;
  friend class Dedup;
  friend class QueryJSON;

  bool distinct_ = false;
  std::vector<QueryField> distinct_on_;
  std::vector<QueryField> fields_;
  std::string raw_fields_;
  std::string table_;
  QueryPtr subquery_;
  std::string subquery_alias_;
  bool dedup_before_agg_ = false;
  std::vector<Join> joins_;
  std::optional<engine::Filter> filter_;
  std::string raw_where_clauses_;
  Args raw_where_args_;
  std::vector<RelationToSet> relations_to_sets_;
  std::vector<std::string> group_by_;
  std::optional<engine::Having> having_;
  std::vector<Sort> order_by_;
  int64_t limit_ = 0;
  int64_t offset_ = 0;
  std::string raw_text_;
  Args raw_args_;
  bool count_rows_ = false;
  std::string result_timezone_;
  bool unscoped_ = false;
  // The limit is the bound of a whole answer (Capped), not a page the caller asked for.
  bool answer_bound_ = false;
};

// A new empty query.
inline QueryPtr NewQuery() { return std::make_shared<Query>(); }

}  // namespace zc::data::engine
