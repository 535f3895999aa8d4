// The rendering of a whole query: select list, source, joins, WHERE (with the tenant scope of
// every table), set relations, grouping, having, ordering, paging and downsampling, and the
// deduplication before aggregation of distinct-keyed aggregates.
#include <deque>

#include <fmt/format.h>

#include "common/strings.h"
#include "data/engine/render_internal.h"
#include "data/engine/zone.h"

namespace zc::data::engine {

using detail::Condition;
using detail::Scope;
using detail::ScopeKind;

const Error& ErrNoTenantScope() {
  static const Error& err = *new Error(NewError("no tenant scope"));
  return err;
}

class Renderer {
 public:
  Renderer(const DialectQueryBuilder& b, const EventsTables& t, const EventsFieldsDescriptors& d)
      : b_(b), tables_(t), d_(d) {}

  Result<Statement> Render(const Query& q, const Downsampling* ds) {
    tree_scope_ = TreeScope(q);
    return ToSQL(q, ds);
  }

 private:
  // The first scope found in the query, outermost level first.
  static Scope TreeScope(const Query& top) {
    std::deque<const Query*> queue{&top};
    while (!queue.empty()) {
      const Query* q = queue.front();
      queue.pop_front();
      if (!q) continue;
      if (q->filter_) {
        Scope s = detail::ScopeOf(*q->filter_);
        if (!s.Empty()) return s;
      }
      queue.push_back(q->subquery_.get());
      for (const auto& j : q->joins_) queue.push_back(j.Query.get());
      for (const auto& r : q->relations_to_sets_) queue.push_back(r.Set.get());
    }
    return Scope{};
  }

  // The scope conditions of a table read by a level with that filter (or none). Error when the
  // table cannot be confined and the query is not one of the service's own cross-tenant ones.
  Result<std::vector<Condition>> TableScope(std::string_view table, const Filter* own) {
    const ScopeKind kind = detail::ScopeKindOf(table);
    const Scope own_scope = own ? detail::ScopeOf(*own) : Scope{};
    const Scope* chosen = nullptr;
    if (own_scope.Confines(kind)) {
      chosen = &own_scope;
    } else if (tree_scope_.Confines(kind)) {
      chosen = &tree_scope_;
    } else if (unscoped_) {
      chosen = &own_scope;  // the filter's own conditions, as far as they go
    } else {
      return Fail(Errorf("{} for table {}", ErrNoTenantScope(), table));
    }
    return detail::ScopeConditions(b_, kind, *chosen, table);
  }

  Result<Statement> ToSQL(const Query& q, const Downsampling* ds);
  Result<Statement> DistinctOnBeforeAggregation(const Query& s);
  // What ends the order of a paged level so that no two of its rows are equal in it (see the
  // ORDER BY of ToSQL): the group of a grouped level; the row's place in its table for a level
  // that reads an events table of PostgreSQL or TimescaleDB alone (no view, join, sub-query,
  // DISTINCT or aggregate); else, for a PostgreSQL or TimescaleDB level of a select list of
  // output_columns columns, those columns by their positions: rows equal in every column are one
  // row to whoever reads the answer (and DISTINCT rows differ in one). None for an aggregate over
  // all rows, DISTINCT ON (whose keys lead its order), a select list of "*" or SQL text, a
  // downsampling, or ClickHouse's levels without a group.
  std::vector<std::string> TieBreakers(const Query& q, const std::string& table, const std::vector<std::string>& groups,
                                       const Downsampling* field_ds, size_t output_columns) const;
  Error Joins(const Query& q, const std::string& table, std::string& out, Args& args);

  const DialectQueryBuilder& b_;
  const EventsTables& tables_;
  const EventsFieldsDescriptors& d_;
  Scope tree_scope_;
  bool unscoped_ = false;
};

namespace {

constexpr std::string_view kDeduplicatedAlias = "@deduplicated";

std::string StripAt(std::string_view s) {
  if (!s.empty() && s.front() == '@') s.remove_prefix(1);
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void Append(Args& to, const Args& from) { to.insert(to.end(), from.begin(), from.end()); }

// The text after the WHERE keyword of a raw WHERE part; none when it does not start with it.
std::optional<std::string_view> AfterWhereKeyword(std::string_view raw) {
  while (!raw.empty() && (raw.front() == ' ' || raw.front() == '\t' || raw.front() == '\n')) raw.remove_prefix(1);
  if (raw.size() < 6 || !EqualFold(raw.substr(0, 5), "where")) return std::nullopt;
  const char next = raw[5];
  if (next != ' ' && next != '\t' && next != '\n' && next != '(') return std::nullopt;
  raw.remove_prefix(5);
  while (!raw.empty() && (raw.front() == ' ' || raw.front() == '\t' || raw.front() == '\n')) raw.remove_prefix(1);
  return raw;
}

}  // namespace

// Deduplication before aggregation: a query whose aggregates run over rows made unique by
// DISTINCT ON keys that are not grouped, read through a projection.
class Dedup {
 public:
  // The sub-query shape: one table, no sub-query or joins, DISTINCT ON keys none of which is
  // grouped, some grouping and an aggregate.
  static bool IsDistinctAggregateQuery(const Query& s) {
    if (s.table_.empty() || s.subquery_ || !s.joins_.empty() || s.distinct_on_.empty() || s.group_by_.empty()) {
      return false;
    }
    for (const auto& key : s.distinct_on_) {
      for (const auto& g : s.group_by_) {
        if (key.Field == g) return false;
      }
    }
    return HasAggregate(s);
  }

  static bool HasAggregate(const Query& s) {
    for (const auto& f : s.fields_) {
      if (!f.AggregationFunc.empty()) return true;
    }
    return false;
  }

  static bool IsSubqueryProjectionPrefix(const Query& q, std::string_view prefix) {
    if (prefix.empty()) return true;
    if (q.subquery_alias_.empty()) return false;
    auto p = detail::SanitizePrefix(prefix);
    auto a = detail::SanitizeAlias(q.subquery_alias_);
    return p && a && *p == *a;
  }

  static bool IsTransparent(const Query& q, const QueryField& f, const QueryField& g) {
    return !f.Expression && !f.Downsampling && f.TimeInterval.Value == 0 && f.BuiltinFunc.empty() &&
           !f.Prefix.empty() && IsSubqueryProjectionPrefix(q, f.Prefix) && f.Field == g.Field &&
           EqualFold(f.Alias, g.Alias) && f.Distinct == g.Distinct && f.AggregationFunc == g.AggregationFunc;
  }

  static bool IsDistinctAggregateSubqueryProjection(const Query& q) {
    if (!q.table_.empty() || !q.subquery_) return false;
    if (!q.raw_fields_.empty() || !q.result_timezone_.empty() || q.distinct_ || !q.distinct_on_.empty() ||
        !q.joins_.empty() || q.filter_ || !q.raw_where_clauses_.empty() || !q.relations_to_sets_.empty() ||
        !q.group_by_.empty() || q.having_ || !q.order_by_.empty() || q.limit_ != 0 || q.offset_ != 0) {
      return false;
    }
    const Query& s = *q.subquery_;
    if (q.fields_.empty() || q.fields_.size() != s.fields_.size()) return false;
    for (size_t i = 0; i < q.fields_.size(); ++i) {
      if (!IsTransparent(q, q.fields_[i], s.fields_[i])) return false;
    }
    return HasAggregate(s) && IsDistinctAggregateQuery(s);
  }

  static QueryField ResolveSubqueryFieldAlias(const Query& q, const QueryField& f) {
    if (f.Alias.empty() || !IsDistinctAggregateSubqueryProjection(q)) return f;
    for (const auto& g : q.subquery_->fields_) {
      if (g.Field == f.Field && EqualFold(g.Alias, f.Alias)) {
        QueryField copy = f;
        copy.Field = g.Alias;
        if (copy.AggregationFunc == g.AggregationFunc) {
          copy.AggregationFunc.clear();
          copy.Distinct = false;
        }
        return copy;
      }
    }
    return f;
  }

  static bool ShouldApplyDistinctOnBeforeAggregation(const Query& s, const Downsampling* ds) {
    return s.dedup_before_agg_ && !ds && IsDistinctAggregateQuery(s);
  }

  static QueryPtr Marked(const Query& s) {
    auto copy = std::make_shared<Query>(s);
    copy->dedup_before_agg_ = true;
    return copy;
  }

  static std::vector<QueryField> FieldsForDistinctOnBeforeAggregation(const Query& s) {
    std::vector<QueryField> out;
    std::vector<std::string> taken;
    auto take = [&](const std::string& name) {
      if (name.empty() || std::find(taken.begin(), taken.end(), name) != taken.end()) return false;
      taken.push_back(name);
      return true;
    };
    auto add = [&](const std::string& name, const std::string& prefix, const std::string& builtin) {
      if (!take(name)) return;
      QueryField f;
      f.Field = name;
      f.Prefix = prefix;
      f.BuiltinFunc = builtin;
      out.push_back(std::move(f));
    };
    for (const auto& key : s.distinct_on_) add(key.Field, key.Prefix, key.BuiltinFunc);
    for (const auto& g : s.group_by_) add(g, "", "");
    for (const auto& field : s.fields_) add(field.Field, field.Prefix, field.BuiltinFunc);
    return out;
  }
};

std::vector<std::string> Renderer::TieBreakers(const Query& q, const std::string& table,
                                               const std::vector<std::string>& groups,
                                               const Downsampling* field_ds, size_t output_columns) const {
  // The service's bound of a whole answer read from its start: all its rows, or a refusal.
  if (q.answer_bound_ && q.offset_ == 0) return {};
  if (!groups.empty()) return groups;
  if (!q.distinct_on_.empty() || !q.raw_fields_.empty() || field_ds || Dedup::HasAggregate(q)) return {};
  // The status views have no place of a row; "statuses" is a table.
  const bool view = table.find("status") != std::string::npos && table != "statuses";
  if (b_.GetDialect() != Dialect::ClickHouse && !table.empty() && !view && !q.subquery_ && q.joins_.empty() &&
      !q.distinct_) {
    return {table + ".tableoid", table + ".ctid"};
  }
  // ClickHouse reads a number in ORDER BY as a position only where its setting says so
  // (enable_positional_arguments), else as a constant: its levels keep the order asked.
  if (b_.GetDialect() == Dialect::ClickHouse) return {};
  std::vector<std::string> out;
  for (size_t i = 1; i <= output_columns; ++i) out.push_back(std::to_string(i));
  return out;
}

namespace {

// The columns a select item's text gives: one, and one more for each comma outside parentheses
// and quotes (a composite field is its parts' columns).
size_t OutputColumnsOf(std::string_view item) {
  size_t columns = 1;
  int depth = 0;
  char quote = 0;
  for (char c : item) {
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == ',' && depth == 0) {
      ++columns;
    }
  }
  return columns;
}

}  // namespace

Result<Statement> Renderer::DistinctOnBeforeAggregation(const Query& s) {
  auto inner = std::make_shared<Query>(s);
  inner->fields_ = Dedup::FieldsForDistinctOnBeforeAggregation(s);
  inner->group_by_.clear();
  inner->having_.reset();
  inner->order_by_.clear();
  inner->limit_ = 0;
  inner->offset_ = 0;
  inner->result_timezone_.clear();

  Query outer = s;
  outer.distinct_ = false;
  outer.distinct_on_.clear();
  for (auto& f : outer.fields_) f.Prefix.clear();
  outer.table_.clear();
  outer.filter_.reset();
  outer.raw_where_clauses_.clear();
  outer.raw_where_args_.clear();
  outer.relations_to_sets_.clear();
  outer.subquery_ = std::move(inner);
  outer.subquery_alias_ = std::string(kDeduplicatedAlias);
  return ToSQL(outer, nullptr);
}

Error Renderer::Joins(const Query& q, const std::string& table, std::string& out, Args& args) {
  for (const auto& j : q.joins_) {
    if (j.Table.empty() && !j.Query) return NewError("table or query for join should be specified");
    auto keyword = b_.Join(j.Type);
    if (!keyword) return Errorf("build join clause: {}", keyword.error());
    std::string left = table;
    if (left.empty()) {
      auto a = detail::SanitizeAlias(q.subquery_alias_);
      if (!a) return a.error();
      left = std::move(*a);
    }
    std::string right;
    if (j.Query) {
      if (j.Alias.empty()) return NewError("subquery alias should be specified");
      auto a = detail::SanitizeAlias(j.Alias);
      if (!a) return a.error();
      right = std::move(*a);
      auto sub = ToSQL(*j.Query, nullptr);
      if (!sub) return sub.error();
      out += fmt::format(" {} ({}) AS {}", *keyword, sub->text, right);
      Append(args, sub->args);
    } else {
      if (auto err = detail::SanitizeTable(j.Table, tables_); err) return err;
      right = j.Table;
      if (!j.Alias.empty()) {
        auto a = detail::SanitizeAlias(j.Alias);
        if (!a) return a.error();
        right = std::move(*a);
      }
      auto scope = TableScope(j.Table, nullptr);
      if (!scope) return scope.error();
      if (scope->empty()) {
        out += fmt::format(" {} {}", *keyword, j.Table);
        if (!j.Alias.empty()) out += " " + right;
      } else {
        // The joined table is read through its tenant's rows only, whatever the join type.
        auto where = detail::JoinConditions(*scope, false);
        out += fmt::format(" {} (SELECT * FROM {} WHERE {}) {}", *keyword, j.Table, where.text,
                           b_.ColumnForDialect(right));
        Append(args, where.args);
      }
    }
    std::vector<std::string> ands, ors;
    auto condition = [&](const JoinCondition& c) -> Result<std::string> {
      auto op = OperationToSQL(c.Condition);
      if (!op) return Fail(op.error());
      auto l = detail::SanitizeField(c.Left, b_, d_, IsValidTypeForQuery);
      if (!l) return Fail(l.error());
      auto r = detail::SanitizeField(c.Right, b_, d_, IsValidTypeForQuery);
      if (!r) return Fail(r.error());
      return fmt::format("{}.{}{}{}.{}", b_.ColumnForDialect(left), *l, *op, b_.ColumnForDialect(right), *r);
    };
    for (const auto& c : j.Conditions) {
      auto text = condition(c);
      if (!text) return text.error();
      (c.JoinOperator == "or" ? ors : ands).push_back(std::move(*text));
    }
    std::vector<std::string> parts;
    if (!ands.empty()) parts.push_back(fmt::format("{}", fmt::join(ands, " AND ")));
    if (!ors.empty()) parts.push_back(fmt::format("({})", fmt::join(ors, " OR ")));
    std::vector<std::string> group_ands, group_ors;
    for (const auto& g : j.ConditionGroups) {
      std::string text;
      for (size_t i = 0; i < g.Conditions.size(); ++i) {
        auto c = condition(g.Conditions[i]);
        if (!c) return c.error();
        if (i == 0) {
          text = "(" + *c;
        } else {
          auto op = JoinOperatorToSQL(g.Conditions[i].JoinOperator);
          if (!op) return op.error();
          text += " " + *op + " " + *c;
        }
      }
      if (!g.Conditions.empty()) text += ")";
      (g.GroupOperator == "or" ? group_ors : group_ands).push_back(std::move(text));
    }
    if (!group_ands.empty()) parts.push_back(fmt::format("{}", fmt::join(group_ands, " AND ")));
    if (!group_ors.empty()) {
      if (group_ors.size() == 1 && group_ands.empty()) {
        parts.push_back(group_ors.front());
      } else {
        parts.push_back(fmt::format("({})", fmt::join(group_ors, " OR ")));
      }
    }
    out += fmt::format(" ON {}", fmt::join(parts, " AND "));
  }
  return {};
}

Result<Statement> Renderer::ToSQL(const Query& q, const Downsampling* ds) {
  if (!q.raw_text_.empty()) return Statement{q.raw_text_, q.raw_args_};
  if (q.table_.empty() && !q.subquery_) return Fail(NewError("table or subquery should be specified"));
  if (!q.result_timezone_.empty()) {
    if (auto zone = LookupZone(q.result_timezone_); !zone) return Fail(zone.error());
  }
  const bool was_unscoped = unscoped_;
  unscoped_ = unscoped_ || q.unscoped_;
  struct Restore {
    bool& flag;
    bool value;
    ~Restore() { flag = value; }
  } restore{unscoped_, was_unscoped};

  if (b_.GetDialect() == Dialect::ClickHouse && !ds && Dedup::IsDistinctAggregateSubqueryProjection(q)) {
    return ToSQL(*Dedup::Marked(*q.subquery_), nullptr);
  }
  if (Dedup::ShouldApplyDistinctOnBeforeAggregation(q, ds)) return DistinctOnBeforeAggregation(q);

  std::string out;
  out.reserve(256);
  Args args;
  if (ds) out += '(';
  out += "SELECT ";
  if (q.distinct_) out += "DISTINCT ";

  if (!q.distinct_on_.empty()) {
    std::string keys;
    for (size_t i = 0; i < q.distinct_on_.size(); ++i) {
      const auto& k = q.distinct_on_[i];
      auto column = detail::SanitizeField(k.Field, b_, d_, IsValidTypeForQuery);
      if (!column) return Fail(column.error());
      if (i) keys += ',';
      if (!k.Prefix.empty()) {
        auto p = detail::SanitizePrefix(k.Prefix);
        if (!p) return Fail(p.error());
        keys += *p + ".";
      }
      keys += *column;
    }
    out += "DISTINCT ON (" + keys + ") ";
  }

  // Status routing: a status field is read from the table's status view.
  std::string table = q.table_;
  if (!table.empty() && table.find("status") == std::string::npos) {
    bool routed = false;
    if (q.filter_) {
      for (const auto& c : q.filter_->Clauses) routed = routed || c.Field.find("status") != std::string::npos;
    }
    for (const auto& f : q.fields_) routed = routed || f.Field.find("status") != std::string::npos;
    if (routed) table += "_status";
  }

  const std::vector<QueryField>* fields = &q.fields_;
  std::vector<QueryField> extended;
  if (ds) {
    if (auto extra = b_.CreateDownsamplingSubqueryField(ds->First.Field)) {
      bool has_row_number = false;
      for (const auto& f : q.fields_) has_row_number = has_row_number || f.BuiltinFunc == "row_number";
      if (!has_row_number) {
        extended = q.fields_;
        extended.push_back(std::move(*extra));
        fields = &extended;
      }
    }
  }

  const Downsampling* field_ds = nullptr;
  size_t output_columns = 0;  // 0: not known ("*", SQL text)
  if (!q.raw_fields_.empty()) {
    out += q.raw_fields_;
  } else if (fields->empty()) {
    out += '*';
  } else {
    for (size_t i = 0; i < fields->size(); ++i) {
      const QueryField resolved = Dedup::ResolveSubqueryFieldAlias(q, (*fields)[i]);
      auto text = detail::FieldToSQL(resolved, b_, d_, q.result_timezone_);
      if (!text) return Fail(text.error());
      if (i) out += ',';
      out += *text;
      output_columns += OutputColumnsOf(*text);
      if (!field_ds && (*fields)[i].Downsampling) field_ds = (*fields)[i].Downsampling.get();
    }
  }

  out += " FROM ";
  std::string source;  // what the row count of a downsampling reads
  Args source_args;
  if (q.subquery_) {
    const Query* sub = q.subquery_.get();
    QueryPtr marked;
    if (!field_ds && Dedup::IsDistinctAggregateSubqueryProjection(q)) {
      marked = Dedup::Marked(*q.subquery_);
      sub = marked.get();
    }
    auto s = ToSQL(*sub, field_ds);
    if (!s) return Fail(s.error());
    source = field_ds ? s->text : "(" + s->text + ")";
    if (!q.subquery_alias_.empty()) {
      auto alias = detail::SanitizeAlias(q.subquery_alias_);
      if (!alias) return Fail(alias.error());
      source += " AS " + *alias;
    }
    out += source;
    source_args = s->args;
    Append(args, s->args);
  } else {
    if (auto err = detail::SanitizeTable(table, tables_); err) return Fail(err);
    out += table;
    source = table;
  }

  if (auto err = Joins(q, table, out, args); err) return Fail(err);

  // WHERE: the scope of the level's table first, then the filter or the raw text, then the sets.
  std::string where;
  Args where_args;
  const Filter* filter = q.filter_ ? &*q.filter_ : nullptr;
  std::vector<Condition> scope;
  if (!table.empty()) {
    auto s = TableScope(table, filter);
    if (!s) return Fail(s.error());
    scope = std::move(*s);
  }
  if (!q.raw_where_clauses_.empty()) {
    if (scope.empty()) {
      where = " " + q.raw_where_clauses_;
      where_args = q.raw_where_args_;
    } else {
      auto rest = AfterWhereKeyword(q.raw_where_clauses_);
      if (!rest) return Fail(NewError("raw WHERE text should start with WHERE"));
      auto s = detail::JoinConditions(scope, false);
      where = fmt::format(" WHERE {} AND ({})", s.text, *rest);
      where_args = std::move(s.args);
      Append(where_args, q.raw_where_args_);
    }
    out += where;
  } else {
    std::string prefix;
    if (!table.empty()) {
      prefix = table;
    } else if (!q.joins_.empty()) {
      prefix = StripAt(q.joins_.front().Alias);
    } else if (!q.subquery_alias_.empty()) {
      prefix = StripAt(q.subquery_alias_);
    }
    bool wrote_where = false;
    if (filter || !scope.empty()) {
      if (table.empty() && filter) {
        auto own = detail::ScopeConditions(b_, detail::ScopeKindOf(prefix), detail::ScopeOf(*filter), prefix);
        if (!own) return Fail(own.error());
        scope = std::move(*own);
      }
      std::vector<Condition> conds;
      if (filter) {
        auto c = detail::FilterConditions(*filter, b_, d_, prefix, std::move(scope));
        if (!c) return Fail(c.error());
        conds = std::move(*c);
      } else {
        conds = std::move(scope);
      }
      const bool search = filter && !filter->Search.empty();
      const bool prewhere = b_.SupportsPREWHERE() && q.joins_.empty() && !q.subquery_ &&
                            table.find("status") == std::string::npos && table != "lpr_events";
      if (prewhere) {
        std::vector<Condition> pre, rest;
        for (auto& c : conds) (c.prewhere ? pre : rest).push_back(std::move(c));
        auto p = detail::JoinConditions(pre, false);
        auto w = detail::JoinConditions(rest, search);
        if (!p.text.empty()) out += " PREWHERE " + p.text;
        Append(args, p.args);
        if (!w.text.empty()) {
          where = " WHERE " + w.text;
          out += where;
          wrote_where = true;
        }
        where_args = std::move(w.args);
      } else {
        auto w = detail::JoinConditions(conds, search);
        if (!w.text.empty()) {
          where = " WHERE " + w.text;
          out += where;
          wrote_where = true;
        }
        where_args = std::move(w.args);
      }
    }
    std::vector<std::string> relations;
    for (const auto& r : q.relations_to_sets_) {
      if (!r.Set || r.Fields.empty()) return Fail(NewError("subquery and field should be specified"));
      auto set = ToSQL(*r.Set, nullptr);
      if (!set) return Fail(set.error());
      std::string_view rel;
      if (r.Relation == "IN") {
        rel = "IN";
      } else if (r.Relation == "EQUAL") {
        rel = "=";
      } else if (r.Relation == "NOT IN") {
        rel = "NOT IN";
      } else {
        return Fail(NewError("unknown set relation operator"));
      }
      std::string columns;
      for (size_t i = 0; i < r.Fields.size(); ++i) {
        auto c = detail::SanitizeField(r.Fields[i], b_, d_, IsValidTypeForQuery);
        if (!c) return Fail(c.error());
        if (i) columns += ',';
        columns += *c;
      }
      if (r.Fields.size() > 1) columns = "(" + columns + ")";
      relations.push_back(fmt::format("{} {} ({})", columns, rel, set->text));
      Append(where_args, set->args);
    }
    if (!relations.empty()) {
      const std::string text = fmt::format("{}{}", wrote_where ? " AND " : " WHERE ", fmt::join(relations, " AND "));
      out += text;
      where += text;
    }
  }
  Append(args, where_args);

  std::vector<std::string> group_items;
  if (!q.group_by_.empty()) {
    std::vector<std::string>& items = group_items;
    items.reserve(q.group_by_.size());
    for (const auto& name : q.group_by_) {
      const auto it = d_.find(name);
      if (!q.result_timezone_.empty() && it != d_.end()) {
        if (it->second.Type == "date") {
          items.push_back(b_.ApplyResultTimezoneToDate(q.result_timezone_));
          continue;
        }
        if (auto derived = b_.UTCDerivedColumnExpression(it->second.Key, q.result_timezone_)) {
          items.push_back(std::move(*derived));
          continue;
        }
      }
      auto c = detail::SanitizeField(name, b_, d_, IsValidTypeForQuery);
      if (!c) return Fail(c.error());
      items.push_back(std::move(*c));
    }
    out += fmt::format(" GROUP BY {}", fmt::join(items, ","));
  }

  if (q.having_) {
    auto field = detail::FieldToSQL(q.having_->Field, b_, d_, "");
    if (!field) return Fail(field.error());
    auto cond = detail::ConvertOperation(b_, *field, q.having_->Operation, q.having_->Prefix, "", q.having_->Value);
    if (!cond) return Fail(cond.error());
    if (!cond->text.empty()) out += " HAVING " + cond->text;
    Append(args, cond->args);
  }

  if (!q.order_by_.empty()) {
    std::vector<std::string> items;
    for (const auto& s : q.order_by_) {
      auto c = detail::SanitizeField(s.Field, b_, d_, IsValidTypeForQuery);
      if (!c) return Fail(c.error());
      std::string column = std::move(*c);
      // A number field is sorted by its value read as a number, whatever its column holds
      // (numbers in text too). On PostgreSQL as NUMERIC, which keeps fractions and every 64-bit
      // integer: read as BIGINT, 0.6, 0.7, 0.8 and 0.9 were all 1 and sorted in no order.
      if (auto it = d_.find(s.Field); it != d_.end() && it->second.Type == "number") {
        column = b_.GetDialect() == Dialect::ClickHouse ? fmt::format("toInt64({})", column)
                                                        : fmt::format("CAST({} AS NUMERIC)", column);
      }
      items.push_back(column + (s.Desc ? " DESC" : " ASC"));
    }
    // A page must be the same slice of one order whichever page is asked: rows the sort items
    // leave equal would otherwise come in any order each time, and pages read one after another
    // skip some of them and repeat others. So a paged level ends its order in what makes a row
    // unique there (TieBreakers): a grouped level's group, a plain read of an events table the
    // row's place in it (its table, a partition or a chunk, and its tuple there), another level
    // its select list's columns. That needs no index and adds no sort: the plan sorts on the
    // request's items as before (or reads them from an index and sorts only the runs of equal
    // ones), comparing these only where the items tie.
    if (q.limit_ > 0 || q.offset_ > 0) {
      for (auto& tie : TieBreakers(q, table, group_items, field_ds, output_columns)) items.push_back(std::move(tie));
    }
    out += fmt::format(" ORDER BY {}", fmt::join(items, ","));
  }

  auto paging = b_.LimitAndOffsetClause(q.limit_, q.offset_);
  if (!paging) return Fail(Errorf("build limit and offset clause: {}", paging.error()));
  out += paging->text;
  Append(args, paging->args);

  if (ds) {
    out += ')';
    // The row count reads the level's own source; a sub-query there needs a name of its own.
    if (q.subquery_ && q.subquery_alias_.empty()) source += " AS src";
    auto [suffix, again] = b_.CreateDownsamplingSubquerySuffix(ds->Number, source, where);
    out += suffix;
    if (again) {
      Append(args, source_args);
      Append(args, where_args);
    }
  }
  out += b_.ApplyQueryCache();
  return Statement{std::move(out), std::move(args)};
}

Query Query::Capped(int64_t rows) const {
  Query out = *this;
  if (!Dedup::IsDistinctAggregateSubqueryProjection(*this)) {
    out.limit_ = rows;
    out.answer_bound_ = true;
    return out;
  }
  if (subquery_->limit_ == 0 || subquery_->limit_ > rows) {
    auto sub = std::make_shared<Query>(*subquery_);
    sub->limit_ = rows;
    sub->answer_bound_ = true;
    out.subquery_ = std::move(sub);
  }
  return out;
}

Result<Statement> Query::ToSQL(const DialectQueryBuilder& builder, const EventsTables& tables,
                               const EventsFieldsDescriptors& descriptors, const Downsampling* downsampling) const {
  return Renderer(builder, tables, descriptors).Render(*this, downsampling);
}

}  // namespace zc::data::engine
