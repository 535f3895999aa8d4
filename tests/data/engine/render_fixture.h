// Descriptors, tables and helpers shared by the rendering tests.
#pragma once

#include <string>
#include <vector>

#include "data/engine/dialect.h"
#include "data/engine/query.h"

namespace zc::data::engine::testing {

// Key is the column written into the SQL and Type decides where the field may be used. Fields
// names other descriptors, so "pair" with {"a", "c"} renders as two columns, a,c.
inline FieldDescriptor D(std::string key, std::string type, std::vector<std::string> fields = {}) {
  FieldDescriptor d;
  d.Key = std::move(key);
  d.Type = std::move(type);
  d.Fields = std::move(fields);
  return d;
}

// The builders of the three dialects.
inline const auto kCH = NewClickHouseBuilder(false);
inline const auto kPG = NewPostgresBuilder();
inline const auto kTS = NewTimescaleBuilder();

// The map's keys are the names queries use and D's first argument is the column: "camera" renders
// as camera_id. "loop" names itself as its part, and the column of "bad.key" holds a quote; the
// tests expect both to be refused.
inline const EventsFieldsDescriptors& Descriptors() {
  static const EventsFieldsDescriptors d = {
      {"time.utc", D("time_utc", "datetime")},
      {"date", D("date", "date")},
      {"hour", D("hour", "set")},
      {"week", D("week", "set")},
      {"camera", D("camera_id", "dictionary")},
      {"a", D("a", "string")},
      {"c", D("c", "string")},
      {"object", D("object_id", "set")},
      {"id", D("id", "string")},
      {"domain.id", D("domain__id", "set")},
      {"quality", D("recognition_quality", "number")},
      {"params", D("parameters", "json")},
      {"duration", D("duration", "datetimeperiod")},
      {"pair", D("pair", "composite", {"a", "c"})},
      {"loop", D("loop", "composite", {"loop"})},
      {"status.name", D("status", "set")},
      {"camera.group", D("camera_group_id", "set")},
      {"plate", D("detector_lpr_plate", "string")},
      {"bad.key", D("x\"; DROP TABLE events; --", "string")},
  };
  return d;
}

// The values are positional, so they must stay in the order of EventsTables' fields. lpr_events is
// not listed, yet the tests expect that name to be accepted.
inline const EventsTables& Tables() {
  static const EventsTables t = {"events",      "alerts",      "pos_events", "audit_events",
                                 "psim_events", "acfa_events", "analyzer_events", "t1"};
  return t;
}

// The trailing arguments run alias, aggregation, prefix: F("pair", "", "", "events_status") sets
// just the prefix.
inline QueryField F(std::string field, std::string alias = "", std::string agg = "", std::string prefix = "") {
  QueryField f;
  f.Field = std::move(field);
  f.Alias = std::move(alias);
  f.AggregationFunc = std::move(agg);
  f.Prefix = std::move(prefix);
  return f;
}

// Leaving out v gives an empty Value, which suits operations that take none, such as "isnull".
inline Clause C(std::string field, std::string op, Value v = {}, std::string prefix = "") {
  Clause c;
  c.Field = std::move(field);
  c.Operation = std::move(op);
  c.Value = std::move(v);
  c.Prefix = std::move(prefix);
  return c;
}

inline Filter Domains(std::vector<int64_t> domains, std::vector<Clause> clauses = {}) {
  Filter f;
  f.Domains = std::move(domains);
  f.Clauses = std::move(clauses);
  return f;
}

inline Value List(std::vector<Value> items) { return Value(loose::List(std::move(items))); }

// The statement's text, or "error: " and the error.
inline std::string Text(const Query& q, const DialectQueryBuilder& b) {
  // An error becomes text too, so one EXPECT_EQ can check either outcome.
  auto s = q.ToSQL(b, Tables(), Descriptors(), nullptr);
  return s ? s->text : "error: " + s.error().Message();
}

// The arguments in their %v form, separated by blanks.
inline std::string ArgsText(const Args& args) {
  std::string out;
  for (const auto& a : args) {
    // The blank goes in front of a later argument, so 4, 2 and 3 give "4 2 3" with none at the
    // end.
    if (!out.empty()) out += ' ';
    out += a.DefaultText();
  }
  return out;
}

// The order is that of the placeholders in the text, which differs between dialects for some
// queries.
inline std::string ArgsOf(const Query& q, const DialectQueryBuilder& b) {
  auto s = q.ToSQL(b, Tables(), Descriptors(), nullptr);
  return s ? ArgsText(s->args) : "error: " + s.error().Message();
}

}  // namespace zc::data::engine::testing
