// What the pieces of the query rendering share: the name rules, field rendering, the scope of a
// table, and the filter's conditions. Internal to the engine library.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "data/engine/dialect.h"
#include "data/engine/query.h"

namespace zc::data::engine::detail {

using Validator = bool (*)(std::string_view type);

// Name rules.
Result<std::string> SanitizeAlias(std::string_view text);
Result<std::string> SanitizePrefix(std::string_view text);
Result<std::string> SanitizeBuiltinFunction(std::string_view text);
Error SanitizeTable(std::string_view table, const EventsTables& tables);
std::string ColumnForAlias(const DialectQueryBuilder& b, std::string_view name);
Result<std::string> SanitizeField(std::string_view name, const DialectQueryBuilder& b,
                                  const EventsFieldsDescriptors& d, Validator validator);
// A field rendered as a select item, with the result time zone (empty: none).
Result<std::string> FieldToSQL(const QueryField& f, const DialectQueryBuilder& b, const EventsFieldsDescriptors& d,
                               std::string_view zone);
// appendPrefix: the lower-cased prefix, ".", and the text; the text alone for an empty prefix.
Result<std::string> AppendPrefix(std::string_view prefix, std::string_view text);

// Which tenant columns confine a table: by the lower-cased name without a "_status" suffix.
enum class ScopeKind { kTeam, kTeamAndDomains, kDomains };
ScopeKind ScopeKindOf(std::string_view table);

struct Scope {
  std::optional<std::string> team;
  std::vector<int64_t> domains;
  bool HasTeam() const { return team && !team->empty(); }
  bool Empty() const { return !HasTeam() && domains.empty(); }
  // Whether this scope confines a table of that kind.
  bool Confines(ScopeKind kind) const;
};
Scope ScopeOf(const Filter& f);

// One condition of a filter with its arguments, and how it is placed.
struct Condition {
  std::string text;
  Args args;
  bool prewhere = false;  // may go before WHERE on ClickHouse
  bool search = false;    // one of the search phrase's clauses: ORed with the others
};

// The scope conditions of a table prefix: the team (P of "team__id=?") and the domains (P of
// "domain__id IN (?,...)") that the kind uses and the scope has.
Result<std::vector<Condition>> ScopeConditions(const DialectQueryBuilder& b, ScopeKind kind, const Scope& scope,
                                               std::string_view prefix);

// The conditions of a filter after the given scope conditions: the period, then each clause.
Result<std::vector<Condition>> FilterConditions(const Filter& f, const DialectQueryBuilder& b,
                                                const EventsFieldsDescriptors& d, std::string_view prefix,
                                                std::vector<Condition> scope);
// The condition text and arguments of conditions: the search clauses (when the filter has a
// search phrase) ORed in one group after the others, which are ANDed.
Fragment JoinConditions(const std::vector<Condition>& conditions, bool search);

// convertOperation: the condition of one operation on a rendered column; an empty text when an
// "in"-like operation has an empty list.
Result<Fragment> ConvertOperation(const DialectQueryBuilder& b, std::string_view column, std::string_view operation,
                                  std::string_view clause_prefix, std::string_view table_prefix, const Value& value);

}  // namespace zc::data::engine::detail
