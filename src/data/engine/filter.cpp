// Filters and clause operations: a Filter becomes condition text with one "?" per value.
#include <fmt/format.h>

#include "common/loosejson/cast.h"
#include "common/strings.h"
#include "data/engine/render_internal.h"

namespace zc::data::engine {

const Error& ErrInvalidOperation() {
  static const Error& err = *new Error(NewError("invalid operation"));
  return err;
}

// isnulloreq yields just the opening of its condition; AliasComparison adds the comparison after
// it. The contains family is not in the table and fails here, as the dialects spell it.
Result<std::string> OperationToSQL(std::string_view op) {
  static constexpr std::pair<std::string_view, std::string_view> kOps[] = {
      {"gt", ">"},    {"lt", "<"},         {"gte", ">="},         {"lte", "<="},          {"eq", "="},
      {"neq", "<>"},  {"in", "IN"},        {"nin", "NOT IN"},     {"like", "LIKE"},       {"notlike", "NOT LIKE"},
      {"isnull", "IS NULL"}, {"isnotnull", "IS NOT NULL"}, {"isnulloreq", "IS NULL OR"}};
  for (const auto& [name, sql] : kOps) {
    if (name == op) return std::string(sql);
  }
  return Fail(ErrInvalidOperation());
}

Result<std::string> JoinOperatorToSQL(std::string_view op) {
  if (op == "and") return std::string("AND");
  if (op == "or") return std::string("OR");
  return Fail(ErrInvalidOperation());
}

// A single pass, so the % made from * is not escaped again: a_b* becomes a\_b%.
std::string WildcardToSQLLike(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 4);
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '%': out += "\\%"; break;
      case '_': out += "\\_"; break;
      case '*': out += '%'; break;
      case '?': out += '_'; break;
      default: out += c;
    }
  }
  return out;
}

// Only a userdefined period needs a bound, and one of the two is enough; a filter without a period
// is not valid.
bool Filter::IsValid() const {
  if (!Period) return false;
  return !(Period->Type == "userdefined" && !Period->From && !Period->To);
}

// The Search flag does two things later: FilterConditions matches the column as text and takes a
// leading "@" literally, and JoinConditions may join the clause with OR. That OR needs the
// filter's Search text to be non-empty; otherwise these clauses are joined with AND.
Filter& Filter::AddSearchClause(std::string field, engine::Value pattern) {
  Clause c;
  c.Field = std::move(field);
  c.Operation = "like";
  c.Value = std::move(pattern);
  c.Search = true;
  Clauses.push_back(std::move(c));
  return *this;
}

namespace detail {
namespace {

// convertToInterfaceSlice: only a list is a set of values.
Result<std::vector<Value>> ToList(const Value& value) {
  const Value v = cast::indirect(value);
  // A lone text or number is refused, not taken as a set of one; the error names the type as it
  // came in, before cast::indirect.
  if (const auto* list = v.As<std::shared_ptr<loose::List>>(); list && *list) return **list;
  return Fail(NewError(fmt::format("unsupported slice type: {}", value.TypeName())));
}

std::string Placeholders(size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    out += '?';
  }
  return out;
}

// A value matched by the dialect's text search: the user's text matches only itself. Any other
// value (a number, a list, an object) is matched as its JSON text, which is no pattern either.
// A text longer than kMaxMatchedTextBytes is the caller's mistake: "text to match too long: at
// most 1024 bytes".
Result<Value> MatchValue(const DialectQueryBuilder& b, const Value& v) {
  // A null goes through unchanged, to be bound as null and not as the text null.
  if (v.IsNull()) return v;
  std::optional<std::string> text;
  if (const auto* s = v.As<std::string>()) {
    text = *s;
  } else if (auto json = loose::ToJSON(v)) {
    text = std::move(*json);
  } else {
    return v;
  }
  // Bytes are counted before MatchPattern, whose backslashes can make the bound text longer than
  // the limit.
  if (text->size() > kMaxMatchedTextBytes) {
    return Fail(NewError(fmt::format("text to match too long: at most {} bytes", kMaxMatchedTextBytes)));
  }
  // On PostgreSQL the number 1.5 becomes the text 1\.5.
  return Value(b.MatchPattern(*text));
}

bool IsMatchOperation(std::string_view op) {
  return op == "like" || op == "notlike" || op == "contains" || op == "containsor" || op == "containsand" ||
         op == "notcontains";
}

// handleAliasAsClauseValue: a text value starting with "@" names another column. Empty when the
// clause is not such a comparison.
Result<std::string> AliasComparison(const Clause& c, const DialectQueryBuilder& b, const EventsFieldsDescriptors& d,
                                    std::string_view table_prefix, std::string_view column) {
  const auto* text = c.Value.As<std::string>();
  if (!text || text->empty() || text->front() != '@') return std::string();
  auto other = SanitizeField(*text, b, d, IsValidTypeForFilter);
  if (!other) return Fail(other.error());
  auto op = OperationToSQL(c.Operation);
  if (!op) return Fail(op.error());
  // A prefix set on the clause wins over the one of the statement.
  const std::string_view prefix = c.Prefix.empty() ? table_prefix : std::string_view(c.Prefix);
  auto qualified = AppendPrefix(prefix, column);
  if (!qualified) return Fail(qualified.error());
  const std::string& o = c.Operation;
  if (o == "eq" || o == "gt" || o == "lt" || o == "gte" || o == "lte" || o == "neq") {
    return fmt::format("{} {} {}", *qualified, *op, *other);
  }
  // The operator text here is IS NULL OR, so the result reads (x IS NULL OR x = y).
  if (o == "isnulloreq") return fmt::format("({} {} {} = {})", *qualified, *op, *qualified, *other);
  // With like or notlike a leading "@" has no special meaning, and the caller renders an ordinary
  // clause.
  return std::string();
}

}  // namespace

// Each successful branch returns as many "?" as arguments, in the same order, since values are
// bound by position. Where the column lands inside a function or appears twice it is prefixed
// first; elsewhere the prefix can go before the finished text, which starts with the column.
Result<Fragment> ConvertOperation(const DialectQueryBuilder& b, std::string_view column, std::string_view operation,
                                  std::string_view clause_prefix, std::string_view table_prefix, const Value& value) {
  const std::string_view prefix = clause_prefix.empty() ? table_prefix : clause_prefix;
  auto P = [&](std::string_view text) { return AppendPrefix(prefix, text); };
  const std::string_view op = operation;
  if (op == "eq" || op == "gt" || op == "lt" || op == "gte" || op == "lte" || op == "neq") {
    // Used below without a check, as the table in OperationToSQL holds each of these names.
    auto sql = OperationToSQL(op);
    auto text = P(fmt::format("{}{}{}", column, *sql, b.WrapClauseValue(column)));
    if (!text) return Fail(text.error());
    return Fragment{std::move(*text), {value}};
  }
  if (op == "in" || op == "nin" || op == "containsor" || op == "containsand") {
    auto list = ToList(value);
    if (!list) return Fail(Errorf("failed to convert set values: {}", list.error()));
    // No values, no condition: FilterConditions drops the empty fragment, so an empty set does not
    // narrow the result.
    if (list->empty()) return Fragment{};
    if (op == "containsor" || op == "containsand") {
      auto qualified = P(column);
      if (!qualified) return Fail(qualified.error());
      Fragment f{b.MatchInSet(*qualified, list->size(), op == "containsand"), {}};
      f.args.reserve(list->size());
      for (const auto& v : *list) {
        auto matched = MatchValue(b, v);
        if (!matched) return Fail(matched.error());
        f.args.push_back(std::move(*matched));
      }
      return f;
    }
    // PostgreSQL columns come quoted, so the quotes go before the name is compared.
    std::string bare;
    for (char c : column) {
      if (c != '"') bare += c;
    }
    Result<std::string> text;
    // This column holds several items in one delimited text, which a plain IN would compare as a
    // whole.
    if (op == "in" && EqualFold(bare, "camera_group_id")) {
      auto qualified = P(column);
      if (!qualified) return Fail(qualified.error());
      text = b.SearchInDelimitedString(*qualified, Placeholders(list->size()));
    } else {
      text = P(fmt::format("{} {} ({})", column, *OperationToSQL(op), Placeholders(list->size())));
      if (!text) return Fail(text.error());
    }
    // The list is moved only now, after its size has set the number of placeholders.
    return Fragment{std::move(*text), std::move(*list)};
  }
  if (op == "like" || op == "notlike") {
    const auto* s = value.As<std::string>();
    // A text with wildcards is matched without regard to case: Cam* binds as Cam%, with lower() on
    // both sides. Any other text is bound as it stands, so case counts, and % or _ in it act as
    // LIKE's own wildcards.
    if (s && (s->find('*') != std::string::npos || s->find('?') != std::string::npos)) {
      auto qualified = P(column);
      if (!qualified) return Fail(qualified.error());
      return Fragment{fmt::format("lower({}) {}LIKE lower(?)", *qualified, op == "notlike" ? "NOT " : ""),
                      {Value(WildcardToSQLLike(*s))}};
    }
    auto text = P(fmt::format("{} {} ?", column, *OperationToSQL(op)));
    if (!text) return Fail(text.error());
    return Fragment{std::move(*text), {value}};
  }
  if (op == "isnull" || op == "isnotnull") {
    auto text = P(fmt::format("{} {}", column, *OperationToSQL(op)));
    if (!text) return Fail(text.error());
    return Fragment{std::move(*text), {}};
  }
  if (op == "isnulloreq") {
    auto qualified = P(column);
    if (!qualified) return Fail(qualified.error());
    // The parentheses keep the OR together once JoinConditions puts AND around it.
    return Fragment{fmt::format("({} IS NULL OR {} = {})", *qualified, *qualified, b.WrapClauseValue(column)), {value}};
  }
  if (op == "contains" || op == "notcontains") {
    auto result = b.MatchOperationToResult(op);
    if (!result) return Fail(Errorf("match operation to result: {}", result.error()));
    auto qualified = P(column);
    if (!qualified) return Fail(qualified.error());
    auto matched = MatchValue(b, value);
    if (!matched) return Fail(matched.error());
    // For notcontains with a.b on PostgreSQL this gives (x ~* ?)=false and the argument a\.b.
    return Fragment{fmt::format(fmt::runtime(b.RegexMatchFormat()), *qualified, *result), {std::move(*matched)}};
  }
  // An operation nobody knows is a mistake of the caller: dropping it silently would widen the
  // result.
  return Fail(ErrInvalidOperation());
}

// kDomains leaves out the team, kTeam leaves out the domains, and another kind takes both; a part
// the scope does not set adds nothing. Both conditions may go to PREWHERE.
Result<std::vector<Condition>> ScopeConditions(const DialectQueryBuilder& b, ScopeKind kind, const Scope& scope,
                                               std::string_view prefix) {
  std::vector<Condition> out;
  if (kind != ScopeKind::kDomains && scope.HasTeam()) {
    auto text = AppendPrefix(prefix, b.ColumnForDialect("team__id") + "=?");
    if (!text) return Fail(text.error());
    out.push_back(Condition{std::move(*text), {Value(*scope.team)}, true, false});
  }
  if (kind != ScopeKind::kTeam && !scope.domains.empty()) {
    auto text = AppendPrefix(prefix, fmt::format("{} IN ({})", b.ColumnForDialect("domain__id"),
                                                 Placeholders(scope.domains.size())));
    if (!text) return Fail(text.error());
    Condition c{std::move(*text), {}, true, false};
    c.args.reserve(scope.domains.size());
    for (int64_t id : scope.domains) c.args.emplace_back(id);
    out.push_back(std::move(c));
  }
  return out;
}

// Appends to the conditions it is given, so those of the scope come first, then the period, then
// the clauses in their order. The first error ends it with no partial result.
Result<std::vector<Condition>> FilterConditions(const Filter& f, const DialectQueryBuilder& b,
                                                const EventsFieldsDescriptors& d, std::string_view prefix,
                                                std::vector<Condition> out) {
  if (f.Period) {
    auto p = SanitizePrefix(prefix);
    if (!p) return Fail(p.error());
    auto period = b.TimePeriodClause(*f.Period, *p);
    if (!period) return Fail(Errorf("build time period clause: {}", period.error()));
    if (!period->text.empty() || !period->args.empty()) {
      out.push_back(Condition{std::move(period->text), std::move(period->args), true, false});
    }
  }
  for (const auto& c : f.Clauses) {
    auto column = SanitizeField(c.Field, b, d, IsValidTypeForFilter);
    if (!column) return Fail(column.error());
    // A search phrase is the user's text: one that starts with "@" names no column.
    auto alias = c.Search ? Result<std::string>(std::string()) : AliasComparison(c, b, d, prefix, *column);
    if (!alias) return Fail(alias.error());
    if (!alias->empty()) {
      out.push_back(Condition{std::move(*alias), {}, true, c.Search});
      continue;
    }
    Result<Fragment> cond;
    if (c.Search) {
      // A search phrase is matched against the column's text, whatever the column's own type.
      auto qualified = AppendPrefix(c.Prefix.empty() ? prefix : std::string_view(c.Prefix), *column);
      if (!qualified) return Fail(qualified.error());
      // The prefix is already inside the text expression; passing it again would put it in front
      // of the function call, so both prefixes are empty.
      cond = ConvertOperation(b, b.SearchedText(*qualified), c.Operation, "", "", c.Value);
    } else {
      cond = ConvertOperation(b, *column, c.Operation, c.Prefix, prefix, c.Value);
    }
    if (!cond) return Fail(cond.error());
    // An empty text would leave JoinConditions with an AND that joins nothing.
    if (cond->text.empty()) continue;
    // Of the clauses that get this far, those on the statement's own table and without text
    // matching go to PREWHERE; the prefixes are compared without regard to case.
    const bool own_table = c.Prefix.empty() || EqualFold(c.Prefix, prefix);
    out.push_back(Condition{std::move(cond->text), std::move(cond->args), own_table && !IsMatchOperation(c.Operation),
                            c.Search});
  }
  return out;
}

// With search set, conditions A, S1, B, S2, where S1 and S2 are search clauses, become A AND B AND
// (S1 OR S2). Arguments are collected in that same order, not in the order of the input. Without
// search, everything is joined with AND.
Fragment JoinConditions(const std::vector<Condition>& conditions, bool search) {
  Fragment out;
  size_t searches = 0;
  for (const auto& c : conditions) {
    if (search && c.search) {
      ++searches;
      continue;
    }
    if (!out.text.empty()) out.text += " AND ";
    out.text += c.text;
    out.args.insert(out.args.end(), c.args.begin(), c.args.end());
  }
  // Also the way out when search is off, as the count then stays 0.
  if (searches == 0) return out;
  if (!out.text.empty()) out.text += " AND ";
  // One search clause needs no parentheses; several do, since AND binds tighter than OR.
  if (searches > 1) out.text += '(';
  bool first = true;
  for (const auto& c : conditions) {
    if (!c.search) continue;
    if (!first) out.text += " OR ";
    first = false;
    out.text += c.text;
    out.args.insert(out.args.end(), c.args.begin(), c.args.end());
  }
  if (searches > 1) out.text += ')';
  return out;
}

}  // namespace detail

// Gives the bare condition without a WHERE keyword; it is empty when neither the scope nor the
// filter restricts anything.
Result<Fragment> Filter::ToSQL(const DialectQueryBuilder& builder, const EventsFieldsDescriptors& descriptors,
                               std::string_view table_prefix) const {
  auto scope = detail::ScopeConditions(builder, detail::ScopeKindOf(table_prefix), detail::ScopeOf(*this), table_prefix);
  if (!scope) return Fail(scope.error());
  auto conds = detail::FilterConditions(*this, builder, descriptors, table_prefix, std::move(*scope));
  if (!conds) return Fail(conds.error());
  return detail::JoinConditions(*conds, !Search.empty());
}

Result<Filter::PrewhereSplit> Filter::ToSQLWithPrewhere(const DialectQueryBuilder& builder,
                                                        const EventsFieldsDescriptors& descriptors,
                                                        std::string_view table_prefix) const {
  auto scope = detail::ScopeConditions(builder, detail::ScopeKindOf(table_prefix), detail::ScopeOf(*this), table_prefix);
  if (!scope) return Fail(scope.error());
  auto conds = detail::FilterConditions(*this, builder, descriptors, table_prefix, std::move(*scope));
  if (!conds) return Fail(conds.error());
  std::vector<detail::Condition> pre, rest;
  for (auto& c : *conds) (c.prewhere ? pre : rest).push_back(std::move(c));
  // Search clauses made by AddSearchClause are like matches and so land in rest; the OR group is
  // needed there alone.
  auto p = detail::JoinConditions(pre, false);
  auto w = detail::JoinConditions(rest, !Search.empty());
  PrewhereSplit out{std::move(p.text), std::move(w.text), std::move(p.args)};
  // PREWHERE stands before WHERE in a statement, so its arguments are bound first.
  out.args.insert(out.args.end(), w.args.begin(), w.args.end());
  return out;
}

}  // namespace zc::data::engine
