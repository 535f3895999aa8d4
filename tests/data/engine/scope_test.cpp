// Every table a query touches is confined to the caller's tenant, and no text a caller can set
// reaches the SQL text except as a bound argument or a name that passed the name rules.
#include <functional>

#include <gtest/gtest.h>

#include "render_fixture.h"

namespace zc::data::engine {
namespace {

using namespace testing;

// The team and the domains are separate halves of the scope, and each table takes the half it
// needs: with Scoped("t", {3}) events is confined by domain 3, audit_events by team "t" and
// statuses by both. A null team and an empty one are distinct inputs, so the cases below use both.
Filter Scoped(std::optional<std::string> team, std::vector<int64_t> domains, std::vector<Clause> clauses = {}) {
  Filter f;
  f.TeamID = std::move(team);
  f.Domains = std::move(domains);
  f.Clauses = std::move(clauses);
  return f;
}

// Each case builds one query and compares the whole Postgres statement, so a missing, extra or
// misplaced tenant condition fails it. A table whose half of the scope is absent must be refused
// rather than read unconfined: events with only a team, audit_events with only domains, statuses
// with either one missing.
TEST(TenantScope, EveryTableCarriesItsTenant) {
  struct Case {
    const char* name;
    // Called inside the loop, under the case's trace. The chained setters hand back a reference to
    // a temporary, so each lambda moves the query out and returns it by value before that
    // temporary dies.
    std::function<Query()> query;
    const char* postgres;  // "error: ..." for a refusal
    // The bound arguments in placeholder order, separated by spaces. It stays empty for a refusal,
    // where it is not compared, and for the unscoped query, which binds nothing.
    const char* args;
  };
  // In the letter case entries the FROM clause keeps the caller's spelling while the tenant
  // condition uses the lower-case name. So "statuseS" must still be known as statuses and get both
  // of its conditions.
  const Case cases[] = {
      {"events by domains", [] { return std::move(Query().FromTable("events").Where(Scoped("", {1, 2}))); },
       "SELECT * FROM events WHERE events.\"domain__id\" IN (?,?)", "1 2"},
      {"events by a team alone", [] { return std::move(Query().FromTable("events").Where(Scoped("t", {}))); },
       "error: no tenant scope for table events", ""},
      {"events without scope", [] { return std::move(Query().FromTable("events").Where(Scoped(std::nullopt, {}))); },
       "error: no tenant scope for table events", ""},
      {"events without filter", [] { return std::move(Query().FromTable("events")); },
       "error: no tenant scope for table events", ""},
      {"audit by team", [] { return std::move(Query().FromTable("audit_events").Where(Scoped("t", {1}))); },
       "SELECT * FROM audit_events WHERE audit_events.\"team__id\"=?", "t"},
      {"full-audit caller (team, no own-entries clause)",
       [] { return std::move(Query().FromTable("audit_events").Where(Scoped("t", {}))); },
       "SELECT * FROM audit_events WHERE audit_events.\"team__id\"=?", "t"},
      {"audit without team", [] { return std::move(Query().FromTable("audit_events").Where(Scoped("", {1}))); },
       "error: no tenant scope for table audit_events", ""},
      {"audit status view by team",
       [] { return std::move(Query().FromTable("audit_events").Where(Scoped("t", {1}, {C("status.name", "eq", "ok")}))); },
       "SELECT * FROM audit_events_status WHERE audit_events_status.\"team__id\"=? AND audit_events_status.\"status\"=?",
       "t ok"},
      {"letter case of a status view", [] { return std::move(Query().FromTable("Audit_Events_status").Where(Scoped("t", {1}))); },
       "SELECT * FROM Audit_Events_status WHERE audit_events_status.\"team__id\"=?", "t"},
      {"unit events status view", [] { return std::move(Query().FromTable("unit_events_status").Where(Scoped("t", {1}))); },
       "SELECT * FROM unit_events_status WHERE unit_events_status.\"team__id\"=?", "t"},
      {"statuses by team and domains", [] { return std::move(Query().FromTable("statuses").Where(Scoped("t", {3}))); },
       "SELECT * FROM statuses WHERE statuses.\"team__id\"=? AND statuses.\"domain__id\" IN (?)", "t 3"},
      {"statuses in another letter case", [] { return std::move(Query().FromTable("statuseS").Where(Scoped("t", {3}))); },
       "SELECT * FROM statuseS WHERE statuses.\"team__id\"=? AND statuses.\"domain__id\" IN (?)", "t 3"},
      {"statuses without domains", [] { return std::move(Query().FromTable("statuses").Where(Scoped("t", {}))); },
       "error: no tenant scope for table statuses", ""},
      {"statuses without team", [] { return std::move(Query().FromTable("statuses").Where(Scoped("", {3}))); },
       "error: no tenant scope for table statuses", ""},
      {"lpr events", [] { return std::move(Query().FromTable("lpr_events").Where(Scoped("t", {4}))); },
       "SELECT * FROM lpr_events WHERE lpr_events.\"domain__id\" IN (?)", "4"},
      {"events status view", [] { return std::move(Query().FromTable("events").Where(Scoped("t", {4}, {C("status.name", "eq", "x")}))); },
       "SELECT * FROM events_status WHERE events_status.\"domain__id\" IN (?) AND events_status.\"status\"=?", "4 x"},
      {"a join of events from audit events",
       [] {
         // The joined table is confined inside a sub-select of its own, not by the outer WHERE.
         // Its placeholder therefore comes first in the text, and the arguments read "1 t": domain
         // 1 for events, then the team for audit_events.
         return std::move(Query().FromTable("audit_events").Where(Scoped("t", {1})).JoinTable("LEFT", "events", {{"a", "a", "", "eq"}}));
       },
       "SELECT * FROM audit_events LEFT JOIN (SELECT * FROM events WHERE events.\"domain__id\" IN (?)) \"events\" ON "
       "\"audit_events\".\"a\"=\"events\".\"a\" WHERE audit_events.\"team__id\"=?",
       "1 t"},
      {"a join of audit events from events",
       [] {
         // The same pair joined the other way round, so the arguments turn into "t 1". The alias
         // is given as "@au" and is written without its "@", both after the sub-select and in the
         // ON condition.
         Join j{"INNER", "@au", "audit_events", nullptr, {{"a", "a", "", "eq"}}, {}};
         return std::move(Query().FromTable("events").Where(Scoped("t", {1})).Joins({j}));
       },
       "SELECT * FROM events INNER JOIN (SELECT * FROM audit_events WHERE audit_events.\"team__id\"=?) \"au\" ON "
       "\"events\".\"a\"=\"au\".\"a\" WHERE events.\"domain__id\" IN (?)",
       "t 1"},
      {"a join the scope cannot confine",
       [] { return std::move(Query().FromTable("audit_events").Where(Scoped("t", {})).JoinTable("LEFT", "events", {{"a", "a", "", "eq"}})); },
       "error: no tenant scope for table events", ""},
      {"a sub-query without filter takes the outer scope",
       [] {
         // The inner query has no filter, so it must inherit the outer one. Domain 5 is bound
         // twice: once on events inside, and once on the derived table d outside.
         auto inner = NewQuery();
         // The inner field names its column cam through the alias "@cam", and the outer query
         // selects that alias with F("@cam"). This is why the outer SELECT reads "cam" and not
         // "camera_id".
         inner->Select({F("camera", "@cam")}).FromTable("events");
         return std::move(Query().Select({F("@cam")}).FromSubquery(inner, "@d").Where(Scoped("", {5})));
       },
       "SELECT \"cam\" FROM (SELECT \"camera_id\" AS cam FROM events WHERE events.\"domain__id\" IN (?)) AS d WHERE "
       "d.\"domain__id\" IN (?)",
       "5 5"},
      {"an outer table reading a set of the caller's rows",
       [] {
         // Here the scope travels the other way: only the set has a filter, and the outer events
         // table must be confined by it too. Domain 6 is bound first for the outer table and then
         // for the set.
         auto set = NewQuery();
         set->Select({F("camera")}).FromTable("events").Where(Scoped("", {6}));
         return std::move(Query().Distinct().Select({F("camera")}).FromTable("events").RelatesToSet({{{"camera"}, "IN", set}}));
       },
       "SELECT DISTINCT \"camera_id\" FROM events WHERE events.\"domain__id\" IN (?) AND \"camera_id\" IN (SELECT "
       "\"camera_id\" FROM events WHERE events.\"domain__id\" IN (?))",
       "6 6"},
      {"a set without scope of its own", [] {
         // The set reads a different table, alerts, and has no filter. It takes domain 7 from the
         // outer query, and the condition is written with the set's own table name.
         auto set = NewQuery();
         set->Select({F("camera")}).FromTable("alerts");
         return std::move(Query().FromTable("events").Where(Scoped("", {7})).RelatesToSet({{{"camera"}, "IN", set}}));
       },
       "SELECT * FROM events WHERE events.\"domain__id\" IN (?) AND \"camera_id\" IN (SELECT \"camera_id\" FROM alerts WHERE "
       "alerts.\"domain__id\" IN (?))",
       "7 7"},
      {"the service's own cross-tenant question", [] { return std::move(Query().Distinct().SelectRaw("team__id").FromTable("events").Unscoped()); },
       "SELECT DISTINCT team__id FROM events", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One const query is rendered for several back ends in turn, so rendering must not depend on
    // what an earlier rendering did.
    const Query q = c.query();
    // Text gives either the statement or "error: " with the message, which lets one expected
    // string serve for both outcomes.
    EXPECT_EQ(Text(q, *kPG), c.postgres);
    if (std::string_view(c.postgres).starts_with("error: ")) {
      // A refusal comes from the scope rules and not from a dialect, so its text must be the same
      // for all three back ends.
      EXPECT_EQ(Text(q, *kCH), c.postgres);
      EXPECT_EQ(Text(q, *kTS), c.postgres);
      // The message alone does not show which error it is. Callers can tell this refusal apart
      // only if the error also matches ErrNoTenantScope, so that is checked on the error itself.
      auto err = q.ToSQL(*kPG, Tables(), Descriptors(), nullptr).error();
      EXPECT_TRUE(Is(err, ErrNoTenantScope()));
      continue;
    }
    // The placeholders must be filled in the same order for both back ends. A swapped pair, such
    // as "t 1" for "1 t", would leave the SQL text unchanged and still confine the query to the
    // wrong values.
    EXPECT_EQ(ArgsOf(q, *kPG), c.args);
    EXPECT_EQ(ArgsOf(q, *kCH), c.args);
  }
}

// Texts a caller can set, each with the marker "zq" so that any of it in the SQL text shows.
using namespace std::string_view_literals;
// Every entry needs the marker "zq", or the search for it proves nothing. The sv suffix keeps the
// full length of "zq\0x", which would otherwise end at its zero byte. An entry that starts with
// "@" is handled as a column name by the value checks below, so the first character matters.
const std::string_view kHostile[] = {
    "zq'; DROP TABLE events; --"sv, "zq\\' OR 'a'='a"sv, "zq/**/OR/**/1=1"sv, "zq$1"sv, "zq\\u0027"sv, "zq\"x"sv,
    "zq\xca\xbc"sv, "zq\n;"sv, "zq`x`"sv, "zq%"sv, "@zq'"sv, "$zq()"sv, "zq) OR (1=1"sv, "@zq;--"sv, "zq\0x"sv,
};

// Two groups of slots get each hostile text. Where a name or keyword is expected, a refusal is as
// good as a statement without the marker. Where a value is expected, the text must be accepted and
// bound, apart from those starting with "@".
TEST(Injection, CallerTextsNeverReachTheStatement) {
  using Build = std::function<Query(const std::string&)>;
  // A query that renders by itself: it has a team and a domain, so a refusal in a case built on it
  // is not due to a lacking scope.
  auto base = [] { return std::move(Query().FromTable("events").Where(Scoped("t", {1}))); };
  auto with_field = [&](QueryField f) { return std::move(base().Select({std::move(f)})); };
  // Each entry puts the text into the named slot, or into a few related ones, and keeps the rest
  // of the query ordinary. A new setter that takes a name, an operator or a keyword needs an entry
  // here to be covered.
  const std::pair<const char*, Build> names[] = {
      {"field name", [&](const std::string& p) { return with_field(F(p)); }},
      {"alias", [&](const std::string& p) { return with_field(F("camera", p)); }},
      {"alias with @", [&](const std::string& p) { return with_field(F("camera", "@" + p)); }},
      {"prefix", [&](const std::string& p) {
         // The field name stays a valid one, so that the prefix is the only hostile part and is
         // not hidden behind a refusal of the name.
         QueryField f = F("camera");
         f.Prefix = p;
         return with_field(f);
       }},
      {"aggregation", [&](const std::string& p) { return with_field(F("camera", "", p)); }},
      {"builtin", [&](const std::string& p) {
         QueryField f = F("camera");
         f.BuiltinFunc = p;
         return with_field(f);
       }},
      {"lone builtin", [&](const std::string& p) {
         // With no field name the builtin stands alone in the select list, a different shape from
         // the builtin applied to a column above.
         QueryField f;
         f.BuiltinFunc = p;
         return with_field(f);
       }},
      {"interval unit", [&](const std::string& p) {
         // The unit is a text while the count 3 is a number, so only the unit can carry the
         // hostile text.
         QueryField f;
         f.TimeInterval = {p, 3};
         return with_field(f);
       }},
      {"math operator and expression alias", [&](const std::string& p) {
         QueryField f;
         // The operands are plain names. The text goes in as the operator between them and, with
         // "@" in front, as the alias of the whole expression.
         f.Expression = std::make_shared<QueryFieldExpression>(QueryFieldExpression{F("a"), F("c"), p, "@" + p});
         return with_field(f);
       }},
      {"table", [&](const std::string& p) { return std::move(base().FromTable(p)); }},
      {"join table", [&](const std::string& p) { return std::move(base().JoinTable("LEFT", p, {{"a", "a", "", "eq"}})); }},
      {"join type", [&](const std::string& p) { return std::move(base().JoinTable(p, "alerts", {{"a", "a", "", "eq"}})); }},
      {"join alias", [&](const std::string& p) {
         return std::move(base().Joins({Join{"LEFT", p, "alerts", nullptr, {{"a", "a", "", "eq"}}, {}}}));
       }},
      {"join condition sides", [&](const std::string& p) { return std::move(base().JoinTable("LEFT", "alerts", {{p, p, "", "eq"}})); }},
      {"join condition operation", [&](const std::string& p) { return std::move(base().JoinTable("LEFT", "alerts", {{"a", "a", "", p}})); }},
      {"join group operator", [&](const std::string& p) {
         // The text is both the operator that links the second condition to the first and the
         // operator of the group, hence a group of two conditions: a single one would have nothing
         // to link.
         return std::move(base().JoinTableWithGroups("LEFT", "alerts", {JoinConditionGroup{{{"a", "a", "", "eq"}, {"c", "c", p, "eq"}}, p}}));
       }},
      {"sub-query alias", [&](const std::string& p) {
         // The inner query carries its own scope, so that the alias is what is being tried and not
         // the tenant rule.
         auto inner = NewQuery();
         inner->FromTable("events").Where(Scoped("t", {1}));
         return std::move(Query().FromSubquery(inner, p));
       }},
      {"order key", [&](const std::string& p) { return std::move(base().OrderBy({Sort{p, true, false}})); }},
      {"group name", [&](const std::string& p) { return std::move(base().GroupBy({p})); }},
      {"distinct key", [&](const std::string& p) {
         QueryField k = F(p);
         return std::move(base().DistinctOn({k}));
       }},
      {"distinct key prefix", [&](const std::string& p) {
         QueryField k = F("camera");
         k.Prefix = p;
         return std::move(base().DistinctOn({k}));
       }},
      {"set fields and relation", [&](const std::string& p) {
         // The set is valid and scoped. The text stands in for the compared field and for the
         // relation, where an ordinary query has "IN".
         auto set = NewQuery();
         set->FromTable("alerts").Where(Scoped("t", {1}));
         return std::move(base().RelatesToSet({RelationToSet{{p}, p, set}}));
       }},
      {"clause field", [&](const std::string& p) { return std::move(base().Where(Scoped("t", {1}, {C(p, "eq", "v")}))); }},
      {"clause prefix", [&](const std::string& p) { return std::move(base().Where(Scoped("t", {1}, {C("camera", "eq", "v", p)}))); }},
      {"clause operation", [&](const std::string& p) { return std::move(base().Where(Scoped("t", {1}, {C("camera", p, "v")}))); }},
      {"clause value naming a column", [&](const std::string& p) {
         // A value that begins with "@" names a column instead of being bound, so it belongs with
         // the names and not with the values below.
         return std::move(base().Where(Scoped("t", {1}, {C("camera", "eq", Value("@" + p))})));
       }},
      {"result time zone", [&](const std::string& p) { return std::move(base().WithResultTimezone(p)); }},
      {"period time zone and type", [&](const std::string& p) {
         // The period has two texts a caller can set. The outer filter tries the time zone with
         // the valid type "today", and the set's filter tries the type with an empty zone, so one
         // statement covers both.
         Filter f = Scoped("t", {1});
         f.Period = TimePeriod{"today", {}, {}, p};
         Filter g = Scoped("t", {1});
         g.Period = TimePeriod{p, {}, {}, ""};
         auto inner = NewQuery();
         inner->FromTable("events").Where(g);
         return std::move(base().Where(f).RelatesToSet({RelationToSet{{"camera"}, "IN", inner}}));
       }},
      {"having operation", [&](const std::string& p) {
         // The aggregate, count over id, and the value 1.0 are ordinary; the operation alone is
         // hostile.
         Having h;
         h.Field = F("id", "", "count");
         h.Operation = p;
         h.Value = Value(1.0);
         return std::move(base().GroupBy({"camera"}).Having(h));
       }},
  };
  for (std::string_view raw : kHostile) {
    // Built from the view with its length, so the zero byte inside "zq\0x" survives into the
    // query.
    const std::string payload(raw);
    for (const auto& [slot, build] : names) {
      const Query q = build(payload);
      for (const auto* b : {kCH.get(), kPG.get(), kTS.get()}) {
        auto s = q.ToSQL(*b, Tables(), Descriptors(), nullptr);
        if (!s) continue;  // refused
        // Only the statement is searched. The marker may well be among the arguments, where it is
        // data.
        EXPECT_EQ(s->text.find("zq"), std::string::npos) << slot << " with " << payload << ": " << s->text;
      }
    }
  }

  // Values: bound as arguments, never written.
  using BuildValue = std::function<Query(const Value&)>;
  // Each entry passes the value through a different operation, since each may build its condition
  // and its arguments in its own way. The list in "in" has a second, harmless element, so more
  // than one placeholder is written.
  const std::pair<const char*, BuildValue> values[] = {
      {"eq", [&](const Value& v) { return std::move(base().Where(Scoped("t", {1}, {C("camera", "eq", v)}))); }},
      {"in", [&](const Value& v) { return std::move(base().Where(Scoped("t", {1}, {C("camera", "in", List({v, Value("x")}))}))); }},
      {"like", [&](const Value& v) { return std::move(base().Where(Scoped("t", {1}, {C("plate", "like", v)}))); }},
      {"contains", [&](const Value& v) { return std::move(base().Where(Scoped("t", {1}, {C("plate", "contains", v)}))); }},
      {"containsand", [&](const Value& v) { return std::move(base().Where(Scoped("t", {1}, {C("plate", "containsand", List({v}))}))); }},
      {"isnulloreq", [&](const Value& v) { return std::move(base().Where(Scoped("t", {1}, {C("camera", "isnulloreq", v)}))); }},
      {"search", [&](const Value& v) {
         // The value is used by two search clauses on different columns. The search text has the
         // marker as well, so that text must stay out of the statement too.
         Filter f = Scoped("t", {1});
         f.Search = "zq";
         f.AddSearchClause("plate", v).AddSearchClause("camera", v);
         return std::move(base().Where(f));
       }},
      {"having", [&](const Value& v) {
         Having h;
         h.Field = F("id", "", "count");
         h.Operation = "eq";
         // The count is compared with a text. The value must still be bound as it is, not written
         // into the HAVING clause.
         h.Value = v;
         return std::move(base().GroupBy({"camera"}).Having(h));
       }},
      {"team", [&](const Value& v) { return std::move(Query().FromTable("audit_events").Where(Scoped(*v.As<std::string>(), {}))); }},
  };
  for (std::string_view raw : kHostile) {
    const Value payload{std::string(raw)};
    for (const auto& [slot, build] : values) {
      const Query q = build(payload);
      for (const auto* b : {kCH.get(), kPG.get(), kTS.get()}) {
        auto s = q.ToSQL(*b, Tables(), Descriptors(), nullptr);
        // Stricter than for names: a refused value fails the test unless it starts with "@".
        // Otherwise a renderer that refused every odd text would pass without binding anything.
        if (!s) {
          // A text starting with "@" names a column, and such a name is refused by the alias rule.
          EXPECT_TRUE(raw.starts_with("@")) << slot << ": " << s.error().Message();
          continue;
        }
        EXPECT_EQ(s->text.find("zq"), std::string::npos) << slot << ": " << s->text;
        // Absence from the statement is not enough, as a dropped condition would also leave no
        // trace. The marker is looked for within each argument instead of comparing the whole
        // text, so an operation may add to the value.
        bool bound = false;
        for (const auto& a : s->args) bound = bound || a.DefaultText().find("zq") != std::string::npos;
        EXPECT_TRUE(bound) << slot << " with " << raw;
        // One argument per placeholder.
        size_t marks = 0;
        // With the hostile text kept out of the statement, each question mark counted is a
        // placeholder: "IN (?,?)" gives 2 and needs two arguments. A difference would shift the
        // later values onto the wrong conditions.
        for (char ch : s->text) marks += ch == '?';
        EXPECT_EQ(marks, s->args.size()) << slot << ": " << s->text;
      }
    }
  }
}

}  // namespace
}  // namespace zc::data::engine
