// Name rules and the rendering of select items: every name that reaches SQL text passes here.
#include <algorithm>

#include <fmt/format.h>

#include "data/engine/render_internal.h"

namespace zc::data::engine {
namespace detail {
namespace {

// The explicit ranges accept ASCII letters, digits and underscore whatever the locale, and a
// negative char simply fails every comparison. Letting another character through here loosens
// aliases, prefixes, status tables and descriptor keys at once.
bool PlainChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// An empty view passes, because all_of holds on an empty range.
bool Plain(std::string_view s) { return std::all_of(s.begin(), s.end(), PlainChar); }

// Folds only ASCII capitals and works on a copy, so the caller's text keeps its case for error
// messages.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Keys of descriptors come from the field registry; they are written unquoted on ClickHouse, so
// anything but a plain dotted name is refused.
bool PlainKey(std::string_view key) {
  // The separate empty check is needed because all_of alone would accept an empty key.
  return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) { return PlainChar(c) || c == '.'; });
}

// Composite fields name other fields; a registry whose composites name each other in a circle
// must not recurse forever.
constexpr int kMaxCompositeDepth = 8;

// Resolves a name in two ways: a name in the registry becomes its descriptor's key, and one not
// found there must be an alias reference such as @total. A composite calls back into this function
// for each listed field and joins the results with commas, so fields a and b become the two
// rendered columns with one comma between them. The first part that fails ends the whole field
// with its error.
Result<std::string> SanitizeFieldAt(std::string_view name, const DialectQueryBuilder& b,
                                    const EventsFieldsDescriptors& d, Validator validator, int depth) {
  auto it = d.find(std::string(name));
  if (it == d.end()) {
    // Not in the registry, so the text itself has to prove harmless: SanitizeAlias demands the @
    // mark and plain characters before the name becomes a column.
    auto alias = SanitizeAlias(name);
    if (!alias) return Fail(alias.error());
    return ColumnForAlias(b, *alias);
  }
  const FieldDescriptor& desc = it->second;
  // The validator judges the descriptor's type, not the name, and runs again for every part of a
  // composite, so a part of a refused type refuses the composite too.
  if (!validator(desc.Type)) return Fail(Errorf("field [{}] can't be used for query. {}", name, ErrInvalidField()));
  if (desc.Type == "composite") {
    // The outermost field has depth 0, so composites at depths 0 to 7 expand and one met at depth
    // 8 is refused. A circle in the registry therefore ends as an error instead of exhausting the
    // stack.
    if (depth >= kMaxCompositeDepth) return Fail(Errorf("field [{}] can't be used for query. {}", name, ErrInvalidField()));
    std::string out;
    for (size_t i = 0; i < desc.Fields.size(); ++i) {
      auto part = SanitizeFieldAt(desc.Fields[i], b, d, validator, depth + 1);
      if (!part) return Fail(part.error());
      if (i) out += ',';
      out += *part;
    }
    return out;
  }
  if (!PlainKey(desc.Key)) return Fail(Errorf("field [{}] can't be used for query. {}", name, ErrInvalidField()));
  return b.ColumnForDialect(desc.Key);
}

// The match is exact: "hour" passes, while "hours" and "Hour" do not.
bool IsInterval(std::string_view unit) {
  static constexpr std::string_view kUnits[] = {"second", "minute", "hour", "day", "week", "month", "year"};
  return std::find(std::begin(kUnits), std::end(kUnits), unit) != std::end(kUnits);
}

// Renders both operands through FieldToSQL, which in turn calls this function when an operand is
// itself an expression. With operands rendered as a and b, operator "add" and alias @Total, the
// result is "a+b AS total".
Result<std::string> ExpressionToSQL(const QueryFieldExpression& e, const DialectQueryBuilder& b,
                                    const EventsFieldsDescriptors& d) {
  auto op = MathOperatorToSQL(e.Operator);
  if (!op) return Fail(op.error());
  // Operands get an empty zone, so they are computed on the stored values and no conversion slips
  // inside the arithmetic.
  auto left = FieldToSQL(e.Left, b, d, "");
  if (!left) return Fail(left.error());
  auto right = FieldToSQL(e.Right, b, d, "");
  if (!right) return Fail(right.error());
  std::string out = *left + *op + *right;
  if (!e.Alias.empty()) {
    auto alias = SanitizeAlias(e.Alias);
    if (!alias) return Fail(alias.error());
    out += " AS " + *alias;
  }
  return out;
}

}  // namespace

// Turns an alias reference into the bare lower-case name: "@Total_1" gives "total_1", while
// "total" (no mark) and "@a.b" (a dot) are refused. Definitions and references both go through
// here, so @Total and @total meet under one name.
Result<std::string> SanitizeAlias(std::string_view text) {
  // The empty test must stay first, since front() on an empty view is undefined.
  if (text.empty() || text.front() != '@' || !Plain(text.substr(1))) {
    return Fail(NewError(fmt::format("invalid alias: {}", text)));
  }
  return Lower(text.substr(1));
}

Result<std::string> SanitizePrefix(std::string_view text) {
  if (!Plain(text)) return Fail(NewError(fmt::format("invalid prefix: {}", text)));
  return Lower(text);
}

// Drops the leading $ and keeps the parentheses: "$now()" gives "now()". The size test guards
// front() against empty text.
Result<std::string> SanitizeBuiltinFunction(std::string_view text) {
  if (text.size() < 3 || text.front() != '$' || !text.ends_with("()")) {
    return Fail(NewError(fmt::format("invalid builtin function: {}", text)));
  }
  return std::string(text.substr(1));
}

Error SanitizeTable(std::string_view table, const EventsTables& tables) {
  // A table passes if it is registered, is the one fixed name, or contains "status" and has plain
  // characters only. The comparison is case-sensitive, and an empty Error means accepted.
  if (tables.count(std::string(table)) || table == "lpr_events" ||
      (table.find("status") != std::string_view::npos && Plain(table))) {
    return {};
  }
  return NewError(fmt::format("unknown table {}", table));
}

// On ClickHouse a column named like one of the listed aggregates is put in backticks, so that
// count is read as a column and not as the function. The whole name must match: counter goes the
// ordinary way through the dialect.
std::string ColumnForAlias(const DialectQueryBuilder& b, std::string_view name) {
  if (b.GetDialect() == Dialect::ClickHouse) {
    const std::string lower = Lower(name);
    for (std::string_view fn : {"avg", "sum", "max", "min", "count", "last_value"}) {
      if (lower == fn) return fmt::format("`{}`", name);
    }
  }
  return b.ColumnForDialect(name);
}

Result<std::string> SanitizeField(std::string_view name, const DialectQueryBuilder& b,
                                  const EventsFieldsDescriptors& d, Validator validator) {
  // Depth starts at 0 here; only the recursion for composites raises it.
  return SanitizeFieldAt(name, b, d, validator, 0);
}

// Checks and lower-cases the prefix only; text is appended as it stands, so it must already be
// rendered or checked.
Result<std::string> AppendPrefix(std::string_view prefix, std::string_view text) {
  if (prefix.empty()) return std::string(text);
  auto p = SanitizePrefix(prefix);
  if (!p) return Fail(p.error());
  std::string out = std::move(*p);
  out += '.';
  out += text;
  return out;
}

// Renders one select item. The forms are tried in a fixed order, expression, downsampling, time
// interval and then plain field, and the first one present decides the result. A plain field is
// built from the inside out: column, builtin, prefix, zone conversion, aggregation, alias. An
// empty zone means no conversion.
Result<std::string> FieldToSQL(const QueryField& f, const DialectQueryBuilder& b, const EventsFieldsDescriptors& d,
                               std::string_view zone) {
  if (f.Expression) {
    auto expr = ExpressionToSQL(*f.Expression, b, d);
    if (!expr) return Fail(expr.error());
    if (f.BuiltinFunc.empty()) return expr;
    auto applied = b.BuiltinFuncToColumn(f.BuiltinFunc, {*expr});
    if (!applied) return Fail(Errorf("apply builtin function to column: {}", applied.error()));
    return applied;
  }
  if (f.Downsampling) {
    // Both inner fields are rendered without a zone, as the operands of an expression are.
    auto first = FieldToSQL(f.Downsampling->First, b, d, "");
    if (!first) return Fail(first.error());
    auto second = FieldToSQL(f.Downsampling->Second, b, d, "");
    if (!second) return Fail(second.error());
    return b.ApplyDownsampling(*first, *second, f.Downsampling->Number);
  }
  if (f.TimeInterval.Value != 0) {
    std::string alias;
    if (!f.Alias.empty()) {
      auto a = SanitizeAlias(f.Alias);
      if (!a) return Fail(a.error());
      alias = std::move(*a);
    }
    // The unit is written into the statement as it is: only the interval units pass.
    if (!IsInterval(f.TimeInterval.Type)) {
      return Fail(NewError(fmt::format("invalid time interval type: {}", f.TimeInterval.Type)));
    }
    return b.TimeInterval(f.TimeInterval, alias);
  }

  std::string expr;
  std::string default_name;
  // Stays null for a lone builtin and for an alias reference, which have no descriptor; the
  // type-dependent steps below test it for that reason. It points into d and is valid only while d
  // is unchanged.
  const FieldDescriptor* desc = nullptr;
  // A builtin standing alone takes no argument, so its name is checked and passed with an empty
  // argument list.
  if (!f.BuiltinFunc.empty() && f.Field.empty() && f.Alias.empty()) {
    auto name = SanitizeBuiltinFunction(f.BuiltinFunc);
    if (!name) return Fail(name.error());
    auto applied = b.BuiltinFuncToColumn(*name, {});
    if (!applied) return Fail(Errorf("apply builtin function to column: {}", applied.error()));
    expr = std::move(*applied);
  } else {
    if (auto it = d.find(f.Field); it != d.end()) desc = &it->second;
    auto column = SanitizeField(f.Field, b, d, IsValidTypeForQuery);
    if (!column) return Fail(column.error());
    expr = std::move(*column);
    if (!f.BuiltinFunc.empty()) {
      auto applied = b.BuiltinFuncToColumn(f.BuiltinFunc, {expr});
      if (!applied) return Fail(Errorf("apply builtin function to column: {}", applied.error()));
      expr = std::move(*applied);
    }
    // A composite is a list of columns, not one value, so it returns here and skips the zone,
    // aggregation and alias steps, which each work on a single expression.
    if (desc && desc->Type == "composite") {
      if (f.Prefix.empty()) return expr;
      auto p = SanitizePrefix(f.Prefix);
      if (!p) return Fail(p.error());
      const std::string qualifier = b.ColumnForDialect(*p);
      std::string out;
      size_t start = 0;
      while (true) {
        // Puts the qualifier before every part of the list: with qualifier t, "a,b" becomes
        // "t.a,t.b". The last part has no comma after it, so npos both copies the rest and ends
        // the loop.
        const size_t comma = expr.find(',', start);
        if (!out.empty()) out += ',';
        out += qualifier;
        out += '.';
        out.append(expr, start, comma == std::string::npos ? std::string::npos : comma - start);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      return out;
    }
    if (!f.Prefix.empty() && f.BuiltinFunc.empty()) {
      auto p = SanitizePrefix(f.Prefix);
      if (!p) return Fail(p.error());
      expr = b.ColumnForDialect(*p) + "." + expr;
    }
  }

  const bool is_date = desc && desc->Type == "date";
  const bool is_datetime = desc && desc->Type == "datetime";
  // Without an aggregate the value itself is converted. With one, conversion waits until after the
  // aggregate has run on the stored values.
  if (!zone.empty() && f.AggregationFunc.empty()) {
    if (is_date) {
      expr = b.ApplyResultTimezoneToDate(zone);
      default_name = b.ColumnForDialect(desc->Key);
    } else if (is_datetime) {
      // Named after its column, as it is without a zone: the store would name the converted
      // value after the conversion ("timezone"), so that two such fields came out under one key
      // and a query reading a sub-query's column by its name found none.
      expr = b.ApplyResultTimezone(expr, zone);
      default_name = b.ColumnForDialect(desc->Key);
    } else if (desc) {
      // Other described types are replaced only when the dialect offers an expression derived from
      // the UTC column; otherwise the column stays as rendered and gets no default name.
      if (auto derived = b.UTCDerivedColumnExpression(desc->Key, zone)) {
        expr = std::move(*derived);
        default_name = b.ColumnForDialect(desc->Key);
      }
    }
  }
  if (!f.AggregationFunc.empty()) {
    auto agg = b.ApplyAggregationFuncToColumn(f.AggregationFunc, expr, f.Distinct);
    if (!agg) return Fail(Errorf("apply aggregation function to column: {}", agg.error()));
    expr = std::move(*agg);
    // These three aggregates of a datetime yield a datetime again, so their result still needs the
    // zone. A count yields a number and must not be converted.
    if (is_datetime && !zone.empty() &&
        (f.AggregationFunc == "max" || f.AggregationFunc == "min" || f.AggregationFunc == "last_value")) {
      expr = b.ApplyResultTimezone(expr, zone);
    }
  }
  if (!f.Alias.empty()) {
    auto alias = SanitizeAlias(f.Alias);
    if (!alias) return Fail(alias.error());
    return expr + " AS " + *alias;
  }
  // An explicit alias has already returned above, so the column's own name is only a fallback for
  // converted values.
  if (!default_name.empty()) return expr + " AS " + default_name;
  return expr;
}

ScopeKind ScopeKindOf(std::string_view table) {
  std::string name = Lower(table);
  // Removes the seven characters of "_status", so that "unit_events_status" is scoped like
  // "unit_events". A table not named below falls to the domain scope.
  if (name.ends_with("_status")) name.resize(name.size() - 7);
  if (name == "audit_events" || name == "unit_events") return ScopeKind::kTeam;
  if (name == "statuses") return ScopeKind::kTeamAndDomains;
  return ScopeKind::kDomains;
}

// Tells whether this scope holds enough to restrict a table of the given kind. With
// kTeamAndDomains, a team without domains, or domains without a team, is not enough.
bool Scope::Confines(ScopeKind kind) const {
  switch (kind) {
    case ScopeKind::kTeam: return HasTeam();
    case ScopeKind::kTeamAndDomains: return HasTeam() && !domains.empty();
    case ScopeKind::kDomains: return !domains.empty();
  }
  return false;
}

Scope ScopeOf(const Filter& f) { return Scope{f.TeamID, f.Domains}; }

}  // namespace detail

// The empty zone leaves stored dates and datetimes unconverted.
Result<std::string> QueryField::ToSQL(const DialectQueryBuilder& builder, const EventsFieldsDescriptors& descriptors) const {
  return detail::FieldToSQL(*this, builder, descriptors, "");
}

Result<std::string> QueryField::ToSQLWithTimezone(const DialectQueryBuilder& builder,
                                                  const EventsFieldsDescriptors& descriptors,
                                                  std::string_view zone) const {
  return detail::FieldToSQL(*this, builder, descriptors, zone);
}

bool IsValidTypeForFilter(std::string_view type) {
  return type == "set" || type == "date" || type == "number" || type == "string" || type == "datetime" ||
         type == "dictionary";
}

// Selecting allows two types more than filtering: json and composite can be read but not compared
// in a filter.
bool IsValidTypeForQuery(std::string_view type) {
  return IsValidTypeForFilter(type) || type == "json" || type == "composite";
}

const Error& ErrInvalidField() {
  // Allocated once and never deleted, so the reference stays valid even while other static objects
  // are being destroyed at exit.
  static const Error& err = *new Error(NewError("invalid field"));
  return err;
}

Result<std::string> MathOperatorToSQL(std::string_view op) {
  if (op == "add") return std::string("+");
  if (op == "subtract") return std::string("-");
  if (op == "multiply") return std::string("*");
  if (op == "divide") return std::string("/");
  return Fail(NewError("invalid math operator"));
}

}  // namespace zc::data::engine
