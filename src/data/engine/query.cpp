// The query's builders, its scope, and its JSON form.
#include "data/engine/query.h"

#include <deque>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "common/json/codec.h"
#include "common/json/record.h"
#include "common/log.h"
#include "common/loosejson/cast.h"
#include "common/loosejson/from_boost.h"

namespace zc::data::engine {

// The builders below store their argument and return the same object, so calls can be chained in
// one expression. A setter replaces what an earlier call stored rather than adding to it;
// JoinTableWithGroups is the exception and appends. Nothing is validated at this stage. Distinct,
// CountRows and Unscoped only switch a flag on, and no builder here switches it off again.
Query& Query::Distinct() {
  distinct_ = true;
  return *this;
}
Query& Query::DistinctOn(std::vector<QueryField> fields) {
  distinct_on_ = std::move(fields);
  return *this;
}
Query& Query::Select(std::vector<QueryField> fields) {
  fields_ = std::move(fields);
  return *this;
}
// Has the same effect as Select but returns nothing, for callers that swap the field list of an
// existing query outside a chain.
void Query::SetFields(std::vector<QueryField> fields) { fields_ = std::move(fields); }
Query& Query::SelectRaw(std::string sql) {
  raw_fields_ = std::move(sql);
  return *this;
}
Query& Query::FromTable(std::string table) {
  table_ = std::move(table);
  return *this;
}
// The table name is left as it was, and FromTable likewise leaves the subquery, so a query can
// hold both at once. The alias is kept next to the subquery, not inside it.
Query& Query::FromSubquery(QueryPtr subquery, std::string alias) {
  subquery_ = std::move(subquery);
  subquery_alias_ = std::move(alias);
  return *this;
}
// Replaces the whole filter, including the TeamID and Domains that ScopeTo writes into it. ScopeTo
// therefore has to run after the last call to Where.
Query& Query::Where(engine::Filter filter) {
  filter_ = std::move(filter);
  return *this;
}
// The SQL text and its arguments are stored as a pair and replaced together, so arguments of an
// earlier text cannot linger behind a new one. The structured filter is held separately and stays
// in place.
Query& Query::WhereRaw(std::string sql, Args args) {
  raw_where_clauses_ = std::move(sql);
  raw_where_args_ = std::move(args);
  return *this;
}
Query& Query::RelatesToSet(std::vector<RelationToSet> relations) {
  relations_to_sets_ = std::move(relations);
  return *this;
}
Query& Query::GroupBy(std::vector<std::string> names) {
  group_by_ = std::move(names);
  return *this;
}
Query& Query::Having(engine::Having having) {
  having_ = std::move(having);
  return *this;
}
Query& Query::Limit(int64_t limit) {
  limit_ = limit;
  return *this;
}
Query& Query::Offset(int64_t offset) {
  offset_ = offset;
  return *this;
}
Query& Query::OrderBy(std::vector<Sort> sorts) {
  order_by_ = std::move(sorts);
  return *this;
}
Query& Query::Joins(std::vector<Join> joins) {
  joins_ = std::move(joins);
  return *this;
}
// Assigns a list of one element, so joins set before this call are dropped. To get several joins,
// pass them to Joins together or append with JoinTableWithGroups.
Query& Query::JoinTable(JoinType type, std::string table, std::vector<JoinCondition> conditions) {
  Join j;
  j.Type = std::move(type);
  j.Table = std::move(table);
  j.Conditions = std::move(conditions);
  joins_ = {std::move(j)};
  return *this;
}
Query& Query::JoinTableWithGroups(JoinType type, std::string table, std::vector<JoinConditionGroup> groups) {
  Join j;
  j.Type = std::move(type);
  j.Table = std::move(table);
  j.ConditionGroups = std::move(groups);
  // Appends, so repeated calls build up a list in call order, and joins already present are kept.
  joins_.push_back(std::move(j));
  return *this;
}
Query& Query::JoinSubquery(JoinType type, QueryPtr query, std::string alias, std::vector<JoinCondition> conditions) {
  Join j;
  j.Type = std::move(type);
  j.Query = std::move(query);
  j.Alias = std::move(alias);
  j.Conditions = std::move(conditions);
  joins_ = {std::move(j)};
  return *this;
}
Query& Query::JoinSubqueryWithGroups(JoinType type, QueryPtr query, std::string alias,
                                     std::vector<JoinConditionGroup> groups) {
  Join j;
  j.Type = std::move(type);
  j.Query = std::move(query);
  j.Alias = std::move(alias);
  j.ConditionGroups = std::move(groups);
  joins_ = {std::move(j)};
  return *this;
}
Query& Query::CountRows() {
  count_rows_ = true;
  return *this;
}
Query& Query::WithResultTimezone(std::string zone) {
  result_timezone_ = std::move(zone);
  return *this;
}
Query& Query::Raw(std::string sql, Args args) {
  raw_text_ = std::move(sql);
  raw_args_ = std::move(args);
  return *this;
}
Query& Query::Unscoped() {
  unscoped_ = true;
  return *this;
}

// Walks the query and every query nested in it, breadth first, and writes the same team and
// domains into their filters, overwriting earlier values. Nested queries are changed in place
// through their pointers. Call it once the tree is complete: a subquery, join or set attached
// later is not visited. Repeating the call is harmless, but the queries must not form a cycle,
// since visited ones are not remembered and the loop would not end.
Query& Query::ScopeTo(std::optional<std::string> team, std::vector<int64_t> domains) {
  std::deque<Query*> queue{this};
  while (!queue.empty()) {
    Query* q = queue.front();
    queue.pop_front();
    // Subqueries, joined queries and sets are queued without a null test, so a join on a plain
    // table puts a null pointer here. This one check covers all three sources.
    if (!q) continue;
    // A query that reads a table must carry the scope even when nobody gave it a filter, so an
    // empty filter is created first and then filled by the next step. A query without a table,
    // such as one selecting from a subquery, gets no filter of its own; the scope lands in the
    // subquery when the walk reaches it.
    if (!q->filter_ && !q->table_.empty()) q->filter_.emplace();
    if (q->filter_) {
      // An absent team is written too: passing nullopt clears a TeamID that the filter already
      // had. An empty domain list likewise replaces the old one.
      q->filter_->TeamID = team;
      q->filter_->Domains = domains;
    }
    queue.push_back(q->subquery_.get());
    for (auto& j : q->joins_) queue.push_back(j.Query.get());
    for (auto& r : q->relations_to_sets_) queue.push_back(r.Set.get());
  }
  return *this;
}

// The JSON form: writing (for the log of a failed query) and reading (a query document).
class QueryJSON {
 public:
  // ---- writing ----
  static Error Write(std::string& out, const Query& q) {
    // The first member is written by hand because the Member helper starts with a comma. Nested
    // queries are appended to the same string by recursion. On an error the string is left cut off
    // in the middle, so the caller must discard it.
    out += "{\"Distinct\":";
    out += q.distinct_ ? "true" : "false";
    out += ",\"Fields\":";
    WriteList(out, q.fields_, WriteField);
    Member(out, "RawFields", q.raw_fields_);
    Member(out, "Table", q.table_);
    out += ",\"Subquery\":";
    if (q.subquery_) {
      if (auto err = Write(out, *q.subquery_); err) return err;
    } else {
      out += "null";
    }
    Member(out, "SubqueryAlias", q.subquery_alias_);
    out += ",\"Joins\":";
    // The loop is written out, here and for the sets and clauses, because the callback of
    // WriteList returns nothing, while writing a join can fail and has to stop the whole document.
    // An empty list still becomes null, as WriteList would have it.
    if (q.joins_.empty()) {
      out += "null";
    } else {
      out += '[';
      for (size_t i = 0; i < q.joins_.size(); ++i) {
        if (i) out += ',';
        if (auto err = WriteJoin(out, q.joins_[i]); err) return err;
      }
      out += ']';
    }
    out += ",\"Filter\":";
    if (q.filter_) {
      if (auto err = WriteFilter(out, *q.filter_); err) return err;
    } else {
      out += "null";
    }
    Member(out, "RawWhereClauses", q.raw_where_clauses_);
    out += ",\"RawWhereArgs\":";
    if (auto err = WriteValues(out, q.raw_where_args_); err) return err;
    out += ",\"RelationsToSets\":";
    if (q.relations_to_sets_.empty()) {
      out += "null";
    } else {
      out += '[';
      for (size_t i = 0; i < q.relations_to_sets_.size(); ++i) {
        const auto& r = q.relations_to_sets_[i];
        if (i) out += ',';
        out += "{\"Fields\":";
        WriteStrings(out, r.Fields);
        Member(out, "Relation", r.Relation);
        out += ",\"Set\":";
        // A relation without a set is written as null, which the reader turns back into an empty
        // pointer.
        if (r.Set) {
          if (auto err = Write(out, *r.Set); err) return err;
        } else {
          out += "null";
        }
        out += '}';
      }
      out += ']';
    }
    out += ",\"GroupBy\":";
    WriteStrings(out, q.group_by_);
    out += fmt::format(",\"Limit\":{},\"Offset\":{}", q.limit_, q.offset_);
    out += ",\"OrderBy\":";
    // The sort keys are lower case, unlike the capitalised members around them. The reader looks
    // up exactly these spellings, so both sides have to change together.
    WriteList(out, q.order_by_, [](std::string& o, const Sort& s) {
      o += "{\"field\":";
      log::AppendJSONString(o, s.Field);
      o += s.Desc ? ",\"desc\":true" : ",\"desc\":false";
      o += s.DayOfWeek ? ",\"dayOfWeek\":true}" : ",\"dayOfWeek\":false}";
    });
    Member(out, "RawText", q.raw_text_);
    out += ",\"RawArgs\":";
    if (auto err = WriteValues(out, q.raw_args_); err) return err;
    out += '}';
    return {};
  }

  // ---- reading ----
  static Result<QueryPtr> Read(const boost::json::value& v) {
    const auto* o = v.if_object();
    if (!o) return Fail(NewError("a query is an object"));
    auto q = NewQuery();
    // SQL text in a document is refused, not ignored. Null and the empty string pass because Write
    // emits these members even when they are unset: "RawText":"" is accepted, while
    // "RawText":"SELECT 1" or a number fails. Nested queries also come through Read, so the rule
    // holds at every depth.
    for (const char* raw : {"RawFields", "RawWhereClauses", "RawText"}) {
      if (const auto* m = o->if_contains(raw); m && !m->is_null() && !(m->is_string() && m->as_string().empty())) {
        return Fail(NewError(fmt::format("SQL text is not accepted: {}", raw)));
      }
    }
    for (const char* raw : {"RawWhereArgs", "RawArgs"}) {
      // Null and the empty array pass for the same reason: an unset argument list is written as
      // null. Other values fail, even an empty object.
      if (const auto* m = o->if_contains(raw); m && !m->is_null() && !(m->is_array() && m->as_array().empty())) {
        return Fail(NewError(fmt::format("SQL arguments are not accepted: {}", raw)));
      }
    }
    // From here on each helper writes straight into the new query and leaves the default when the
    // member is absent or null. The first error ends the reading, and the half-filled query is
    // dropped with it.
    if (auto err = Bool(*o, "Distinct", q->distinct_); err) return Fail(err);
    if (auto err = Bool(*o, "CountRows", q->count_rows_); err) return Fail(err);
    if (auto err = Fields(*o, "DistinctOn", q->distinct_on_); err) return Fail(err);
    if (auto err = Fields(*o, "Fields", q->fields_); err) return Fail(err);
    if (auto err = Text(*o, "Table", q->table_); err) return Fail(err);
    if (auto err = Text(*o, "SubqueryAlias", q->subquery_alias_); err) return Fail(err);
    if (auto err = Text(*o, "ResultTimezone", q->result_timezone_); err) return Fail(err);
    if (auto err = SubQuery(*o, "Subquery", q->subquery_); err) return Fail(err);
    // Absent or null means no joins, but a member of another type is an error: "Joins":{} gives
    // "Joins: wrong type". The other lists follow the same pattern.
    if (const auto* joins = Member(*o, "Joins")) {
      if (!joins->is_array()) return Fail(TypeError("Joins"));
      for (const auto& jv : joins->as_array()) {
        auto j = ReadJoin(jv);
        if (!j) return Fail(j.error());
        q->joins_.push_back(std::move(*j));
      }
    }
    if (const auto* f = Member(*o, "Filter")) {
      auto filter = ReadFilter(*f);
      if (!filter) return Fail(filter.error());
      // An empty object still yields a filter, with default contents, whereas an absent or null
      // member leaves the query without one.
      q->filter_ = std::move(*filter);
    }
    if (const auto* rels = Member(*o, "RelationsToSets")) {
      if (!rels->is_array()) return Fail(TypeError("RelationsToSets"));
      for (const auto& rv : rels->as_array()) {
        const auto* ro = rv.if_object();
        if (!ro) return Fail(TypeError("RelationsToSets"));
        RelationToSet r;
        if (auto err = Strings(*ro, "Fields", r.Fields); err) return Fail(err);
        if (auto err = Text(*ro, "Relation", r.Relation); err) return Fail(err);
        if (auto err = SubQuery(*ro, "Set", r.Set); err) return Fail(err);
        q->relations_to_sets_.push_back(std::move(r));
      }
    }
    if (auto err = Strings(*o, "GroupBy", q->group_by_); err) return Fail(err);
    if (const auto* h = Member(*o, "Having")) {
      const auto* ho = h->if_object();
      if (!ho) return Fail(TypeError("Having"));
      // Built in a local and moved in at the end, so the query has a Having only if the document
      // gives one. The key "Field" is capitalised while the other three are lower case.
      engine::Having having;
      if (const auto* f = Member(*ho, "Field")) {
        auto field = ReadField(*f);
        if (!field) return Fail(field.error());
        having.Field = std::move(*field);
      }
      if (auto err = Text(*ho, "operation", having.Operation); err) return Fail(err);
      if (auto err = Text(*ho, "prefix", having.Prefix); err) return Fail(err);
      if (auto err = AnyValue(*ho, "value", having.Value); err) return Fail(err);
      q->having_ = std::move(having);
    }
    if (auto err = Int(*o, "Limit", q->limit_); err) return Fail(err);
    if (auto err = Int(*o, "Offset", q->offset_); err) return Fail(err);
    if (const auto* sorts = Member(*o, "OrderBy")) {
      if (!sorts->is_array()) return Fail(TypeError("OrderBy"));
      for (const auto& sv : sorts->as_array()) {
        const auto* so = sv.if_object();
        if (!so) return Fail(TypeError("OrderBy"));
        Sort s;
        if (auto err = Text(*so, "field", s.Field); err) return Fail(err);
        if (auto err = Bool(*so, "desc", s.Desc); err) return Fail(err);
        if (auto err = Bool(*so, "dayOfWeek", s.DayOfWeek); err) return Fail(err);
        q->order_by_.push_back(std::move(s));
      }
    }
    return q;
  }

 private:
  // Writes one text member after an earlier one, hence the leading comma. Only the text is
  // escaped; the key goes out as it is and must be a plain name. The overload further down with
  // the same name looks up a member when reading, and the arguments decide which one is meant.
  static void Member(std::string& out, std::string_view key, const std::string& text) {
    out += ",\"";
    out += key;
    out += "\":";
    log::AppendJSONString(out, text);
  }

  // Writes the elements in order, separated by commas. An empty list becomes null rather than [],
  // and the list readers take null as "keep the default", which is an empty list again. The
  // callback cannot report failure, so lists whose elements can fail need their own loop.
  template <class T, class F>
  static void WriteList(std::string& out, const std::vector<T>& list, F write) {
    if (list.empty()) {
      out += "null";
      return;
    }
    out += '[';
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) out += ',';
      write(out, list[i]);
    }
    out += ']';
  }

  static void WriteStrings(std::string& out, const std::vector<std::string>& list) {
    WriteList(out, list, [](std::string& o, const std::string& s) { log::AppendJSONString(o, s); });
  }

  // Uses the default writing options. The result must be checked, because a value may have no JSON
  // form.
  static Error WriteValue(std::string& out, const Value& v) {
    loose::JSONWriting how;
    return loose::AppendJSON(out, v, how);
  }

  // Same shape as WriteList, but stops at the first value that cannot be written and passes its
  // error up.
  static Error WriteValues(std::string& out, const Args& values) {
    if (values.empty()) {
      out += "null";
      return {};
    }
    out += '[';
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) out += ',';
      if (auto err = WriteValue(out, values[i]); err) return err;
    }
    out += ']';
    return {};
  }

  // Calls itself for the two sides of an expression and the two fields of a downsampling, so
  // nested fields come out in full. It depends on that nesting being finite: a field that reaches
  // itself through these pointers would recurse without end.
  static void WriteField(std::string& out, const QueryField& f) {
    out += "{\"Field\":";
    log::AppendJSONString(out, f.Field);
    Member(out, "Alias", f.Alias);
    Member(out, "Prefix", f.Prefix);
    out += f.Distinct ? ",\"Distinct\":true" : ",\"Distinct\":false";
    out += ",\"TimeInterval\":{\"Type\":";
    log::AppendJSONString(out, f.TimeInterval.Type);
    // In a format string "}}" stands for one literal brace, so the value 5 is written as
    // ,"Value":5} and that brace closes the TimeInterval object opened two steps earlier. The
    // Number of the downsampling is closed in the same way.
    out += fmt::format(",\"Value\":{}}}", f.TimeInterval.Value);
    Member(out, "AggregationFunc", f.AggregationFunc);
    Member(out, "BuiltinFunc", f.BuiltinFunc);
    out += ",\"Expression\":";
    if (f.Expression) {
      out += "{\"Left\":";
      WriteField(out, f.Expression->Left);
      out += ",\"Right\":";
      WriteField(out, f.Expression->Right);
      Member(out, "Operator", f.Expression->Operator);
      Member(out, "Alias", f.Expression->Alias);
      out += '}';
    } else {
      out += "null";
    }
    out += ",\"Downsampling\":";
    if (f.Downsampling) {
      out += "{\"First\":";
      WriteField(out, f.Downsampling->First);
      out += ",\"Second\":";
      WriteField(out, f.Downsampling->Second);
      out += fmt::format(",\"Number\":{}}}", f.Downsampling->Number);
    } else {
      out += "null";
    }
    out += '}';
  }

  // Shared by a join's own conditions and by each of its condition groups, so both have the same
  // form, just as Conditions reads both.
  static void WriteConditions(std::string& out, const std::vector<JoinCondition>& list) {
    WriteList(out, list, [](std::string& o, const JoinCondition& c) {
      o += "{\"Left\":";
      log::AppendJSONString(o, c.Left);
      Member(o, "Right", c.Right);
      Member(o, "JoinOperator", c.JoinOperator);
      Member(o, "Condition", c.Condition);
      o += '}';
    });
  }

  static Error WriteJoin(std::string& out, const Join& j) {
    out += "{\"Type\":";
    log::AppendJSONString(out, j.Type);
    Member(out, "Alias", j.Alias);
    Member(out, "Table", j.Table);
    out += ",\"Query\":";
    // A joined query is written in full through Write, whose error is the only way this function
    // can fail.
    if (j.Query) {
      if (auto err = Write(out, *j.Query); err) return err;
    } else {
      out += "null";
    }
    out += ",\"Conditions\":";
    WriteConditions(out, j.Conditions);
    out += ",\"ConditionGroups\":";
    WriteList(out, j.ConditionGroups, [](std::string& o, const JoinConditionGroup& g) {
      o += "{\"Conditions\":";
      WriteConditions(o, g.Conditions);
      Member(o, "GroupOperator", g.GroupOperator);
      o += '}';
    });
    out += '}';
    return {};
  }

  static Error WriteFilter(std::string& out, const Filter& f) {
    // The doubled brace is the escape for one literal opening brace; the matching one is appended
    // at the end of the function.
    out += fmt::format("{{\"version\":{},\"period\":", f.Version);
    if (f.Period) {
      out += "{\"type\":";
      log::AppendJSONString(out, f.Period->Type);
      // The loop holds pointers to the two optional bounds, which avoids copying them: *t is the
      // optional and **t the moment inside it. An open bound is written as null. ToDateTime keeps
      // the offset, so the text shows the clock reading of the bound's own zone.
      for (const auto& [key, t] : {std::pair{"from", &f.Period->From}, std::pair{"to", &f.Period->To}}) {
        out += fmt::format(",\"{}\":", key);
        if (*t) {
          log::AppendJSONString(out, cast::FormatRFC3339Nano(ToDateTime(**t)));
        } else {
          out += "null";
        }
      }
      Member(out, "timezone", f.Period->Timezone);
      out += '}';
    } else {
      out += "null";
    }
    out += ",\"clauses\":";
    if (f.Clauses.empty()) {
      out += "null";
    } else {
      out += '[';
      for (size_t i = 0; i < f.Clauses.size(); ++i) {
        const auto& c = f.Clauses[i];
        if (i) out += ',';
        out += "{\"field\":";
        log::AppendJSONString(out, c.Field);
        Member(out, "operation", c.Operation);
        Member(out, "prefix", c.Prefix);
        out += ",\"value\":";
        if (auto err = WriteValue(out, c.Value); err) return err;
        out += '}';
      }
      out += ']';
    }
    out += ",\"team_id\":";
    // An absent team is written as null and an empty team as "", so the two can be told apart in
    // the output.
    if (f.TeamID) {
      log::AppendJSONString(out, *f.TeamID);
    } else {
      out += "null";
    }
    Member(out, "search", f.Search);
    out += ",\"Domains\":";
    WriteList(out, f.Domains, [](std::string& o, int64_t d) { o += std::to_string(d); });
    out += '}';
    return {};
  }

  // Readers: an absent member and null leave the default.
  static const boost::json::value* Member(const boost::json::object& o, std::string_view key) {
    // Folds "absent" and "null" into one null pointer, so the readers need a single test for both.
    // A caller that must tell them apart has to use if_contains itself, as AnyValue does.
    const auto* m = o.if_contains(key);
    return m && !m->is_null() ? m : nullptr;
  }
  static Error TypeError(std::string_view key) { return NewError(fmt::format("{}: wrong type", key)); }
  static Error Text(const boost::json::object& o, std::string_view key, std::string& out) {
    const auto* m = Member(o, key);
    if (!m) return {};
    // A member of the wrong type is an error and is not converted: the number 5 for a text member
    // fails, and the target keeps its old value.
    if (!m->is_string()) return TypeError(key);
    out = std::string(m->as_string());
    return {};
  }
  static Error Bool(const boost::json::object& o, std::string_view key, bool& out) {
    const auto* m = Member(o, key);
    if (!m) return {};
    if (!m->is_bool()) return TypeError(key);
    out = m->as_bool();
    return {};
  }
  static Error Int(const boost::json::object& o, std::string_view key, int64_t& out) {
    const auto* m = Member(o, key);
    if (!m) return {};
    // Boost.JSON parses whole numbers that fit as int64. One just above that range, such as
    // 9223372036854775808, arrives as uint64, matches neither branch and ends as "wrong type".
    if (m->is_int64()) {
      out = m->as_int64();
      return {};
    }
    // Numbers written with a fraction or an exponent arrive as doubles even when they are whole.
    // So 1e3 is accepted as 1000, while 1.5 fails because the conversion gives 1, which differs
    // from 1.5. The upper bound is exclusive since 2^63 itself does not fit, while the lower one,
    // -2^63, does.
    if (m->is_double()) {
      const double d = m->as_double();
      // Only a whole number in the range of a 64-bit integer (checked before the conversion).
      if (d >= -9223372036854775808.0 && d < 9223372036854775808.0 && d == static_cast<double>(static_cast<int64_t>(d))) {
        out = static_cast<int64_t>(d);
        return {};
      }
    }
    return TypeError(key);
  }
  static Error Strings(const boost::json::object& o, std::string_view key, std::vector<std::string>& out) {
    const auto* m = Member(o, key);
    if (!m) return {};
    if (!m->is_array()) return TypeError(key);
    for (const auto& e : m->as_array()) {
      // Null is not skipped inside a list: ["a", null] is an error, although null for the whole
      // list is allowed.
      if (!e.is_string()) return TypeError(key);
      out.emplace_back(e.as_string());
    }
    return {};
  }
  static Error AnyValue(const boost::json::object& o, std::string_view key, Value& out) {
    // Looks the member up directly instead of through Member, because null can be meant as a value
    // here, for example as the operand of a clause. Only a missing key leaves the target
    // untouched.
    const auto* m = o.if_contains(key);
    if (!m) return {};
    bool finite = true;
    out = loose::FromBoost(*m, finite);
    // The conversion reports through this flag, and a document whose value comes back as not
    // finite is refused.
    if (!finite) return TypeError(key);
    return {};
  }
  // Goes back into Read, so a nested query passes the same checks as the outer one, including the
  // refusal of SQL text. The target is assigned only after the nested query was read completely.
  static Error SubQuery(const boost::json::object& o, std::string_view key, QueryPtr& out) {
    const auto* m = Member(o, key);
    if (!m) return {};
    auto q = Read(*m);
    if (!q) return q.error();
    out = std::move(*q);
    return {};
  }
  static Error Fields(const boost::json::object& o, std::string_view key, std::vector<QueryField>& out) {
    const auto* m = Member(o, key);
    if (!m) return {};
    if (!m->is_array()) return TypeError(key);
    for (const auto& e : m->as_array()) {
      auto f = ReadField(e);
      if (!f) return f.error();
      out.push_back(std::move(*f));
    }
    return {};
  }

  // Recurses for the sides of an expression and of a downsampling. A member left out keeps its
  // default, so an empty object is a valid field; whether names and functions make sense is not
  // checked here.
  static Result<QueryField> ReadField(const boost::json::value& v) {
    const auto* o = v.if_object();
    if (!o) return Fail(TypeError("Fields"));
    QueryField f;
    if (auto err = Text(*o, "Field", f.Field); err) return Fail(err);
    if (auto err = Text(*o, "Alias", f.Alias); err) return Fail(err);
    if (auto err = Text(*o, "Prefix", f.Prefix); err) return Fail(err);
    if (auto err = Bool(*o, "Distinct", f.Distinct); err) return Fail(err);
    if (const auto* ti = Member(*o, "TimeInterval")) {
      const auto* t = ti->if_object();
      if (!t) return Fail(TypeError("TimeInterval"));
      if (auto err = Text(*t, "Type", f.TimeInterval.Type); err) return Fail(err);
      if (auto err = Int(*t, "Value", f.TimeInterval.Value); err) return Fail(err);
    }
    if (auto err = Text(*o, "AggregationFunc", f.AggregationFunc); err) return Fail(err);
    if (auto err = Text(*o, "BuiltinFunc", f.BuiltinFunc); err) return Fail(err);
    if (const auto* e = Member(*o, "Expression")) {
      const auto* eo = e->if_object();
      if (!eo) return Fail(TypeError("Expression"));
      auto expr = std::make_shared<QueryFieldExpression>();
      // Each pair joins a key to the address of the field it fills. Copying the pair copies only
      // the pointer, so the assignment reaches the expression itself. A side that is missing stays
      // a default field and is not an error.
      for (auto [key, slot] : {std::pair{"Left", &expr->Left}, std::pair{"Right", &expr->Right}}) {
        if (const auto* side = Member(*eo, key)) {
          auto field = ReadField(*side);
          if (!field) return Fail(field.error());
          *slot = std::move(*field);
        }
      }
      if (auto err = Text(*eo, "Operator", expr->Operator); err) return Fail(err);
      if (auto err = Text(*eo, "Alias", expr->Alias); err) return Fail(err);
      f.Expression = std::move(expr);
    }
    if (const auto* d = Member(*o, "Downsampling")) {
      const auto* dobj = d->if_object();
      if (!dobj) return Fail(TypeError("Downsampling"));
      auto ds = std::make_shared<engine::Downsampling>();
      // Works like the expression above: the pointers lead into the object owned by ds, which is
      // handed to the field once both sides and the number have been read.
      for (auto [key, slot] : {std::pair{"First", &ds->First}, std::pair{"Second", &ds->Second}}) {
        if (const auto* side = Member(*dobj, key)) {
          auto field = ReadField(*side);
          if (!field) return Fail(field.error());
          *slot = std::move(*field);
        }
      }
      if (auto err = Int(*dobj, "Number", ds->Number); err) return Fail(err);
      f.Downsampling = std::move(ds);
    }
    return f;
  }

  // The key is fixed because joins and condition groups both use the name "Conditions". Elements
  // are added to the list one by one, so on an error it may hold the earlier ones; the callers
  // give up the whole join in that case.
  static Error Conditions(const boost::json::object& o, std::vector<JoinCondition>& out) {
    const auto* m = Member(o, "Conditions");
    if (!m) return {};
    if (!m->is_array()) return TypeError("Conditions");
    for (const auto& cv : m->as_array()) {
      const auto* co = cv.if_object();
      if (!co) return TypeError("Conditions");
      JoinCondition c;
      if (auto err = Text(*co, "Left", c.Left); err) return err;
      if (auto err = Text(*co, "Right", c.Right); err) return err;
      if (auto err = Text(*co, "JoinOperator", c.JoinOperator); err) return err;
      if (auto err = Text(*co, "Condition", c.Condition); err) return err;
      out.push_back(std::move(c));
    }
    return {};
  }

  // The table and the query are both optional and independent here: a join that names neither, or
  // both, is read without an error. The join type is taken as text and not compared with known
  // ones.
  static Result<Join> ReadJoin(const boost::json::value& v) {
    const auto* o = v.if_object();
    if (!o) return Fail(TypeError("Joins"));
    Join j;
    if (auto err = Text(*o, "Type", j.Type); err) return Fail(err);
    if (auto err = Text(*o, "Alias", j.Alias); err) return Fail(err);
    if (auto err = Text(*o, "Table", j.Table); err) return Fail(err);
    if (auto err = SubQuery(*o, "Query", j.Query); err) return Fail(err);
    if (auto err = Conditions(*o, j.Conditions); err) return Fail(err);
    if (const auto* groups = Member(*o, "ConditionGroups")) {
      if (!groups->is_array()) return Fail(TypeError("ConditionGroups"));
      for (const auto& gv : groups->as_array()) {
        const auto* go = gv.if_object();
        if (!go) return Fail(TypeError("ConditionGroups"));
        JoinConditionGroup g;
        if (auto err = Conditions(*go, g.Conditions); err) return Fail(err);
        if (auto err = Text(*go, "GroupOperator", g.GroupOperator); err) return Fail(err);
        j.ConditionGroups.push_back(std::move(g));
      }
    }
    return j;
  }

  // Reads a bound as an RFC 3339 text and keeps its offset next to the instant.
  // "2024-05-10T15:00:00+03:00" gives the instant 12:00 UTC with an offset of 10800 seconds, and
  // Reading() returns 15:00 again. An absent or null bound stays open.
  static Error Moment(const boost::json::object& o, std::string_view key, std::optional<ZonedTime>& out) {
    const auto* m = Member(o, key);
    if (!m) return {};
    if (!m->is_string()) return TypeError(key);
    int offset = 0;
    auto t = Time::ParseRFC3339(std::string_view(m->as_string()), &offset);
    if (!t) return Errorf("{}: {}", key, t.error());
    auto nanos = t->UnixNano();
    // The conversion has its own check because a well-formed date can still be out of range:
    // 64-bit nanoseconds since 1970 reach only from 1677 to 2262, so a date in the year 3000 has
    // no such count.
    if (!nanos) return Errorf("{}: {}", key, nanos.error());
    out = ZonedTime{Instant(std::chrono::nanoseconds(*nanos)), std::chrono::seconds(offset)};
    return {};
  }

  // The scope members ("team_id", "Domains") are not read: the scope comes from credentials.
  static Result<Filter> ReadFilter(const boost::json::value& v) {
    const auto* o = v.if_object();
    if (!o) return Fail(TypeError("Filter"));
    Filter f;
    if (auto err = Int(*o, "version", f.Version); err) return Fail(err);
    if (auto err = Text(*o, "search", f.Search); err) return Fail(err);
    if (const auto* p = Member(*o, "period")) {
      const auto* po = p->if_object();
      if (!po) return Fail(TypeError("period"));
      // The type name and the zone are taken as plain text. An unknown name is not noticed while
      // reading; it shows up as an error only when the bounds or the condition of the period are
      // worked out.
      TimePeriod period;
      if (auto err = Text(*po, "type", period.Type); err) return Fail(err);
      if (auto err = Text(*po, "timezone", period.Timezone); err) return Fail(err);
      if (auto err = Moment(*po, "from", period.From); err) return Fail(err);
      if (auto err = Moment(*po, "to", period.To); err) return Fail(err);
      f.Period = std::move(period);
    }
    if (const auto* cs = Member(*o, "clauses")) {
      if (!cs->is_array()) return Fail(TypeError("clauses"));
      for (const auto& cv : cs->as_array()) {
        const auto* co = cv.if_object();
        if (!co) return Fail(TypeError("clauses"));
        Clause c;
        if (auto err = Text(*co, "field", c.Field); err) return Fail(err);
        if (auto err = Text(*co, "operation", c.Operation); err) return Fail(err);
        if (auto err = Text(*co, "prefix", c.Prefix); err) return Fail(err);
        // A clause with "value":null passes that null through the value conversion, while one
        // without the key keeps the default value.
        if (auto err = AnyValue(*co, "value", c.Value); err) return Fail(err);
        f.Clauses.push_back(std::move(c));
      }
    }
    return f;
  }
};

// Returns either the whole document or an error; the partly written text is dropped on failure.
// The reserved 512 bytes are just a starting size, and the string grows beyond them when needed.
Result<std::string> Query::MarshalJSON() const {
  std::string out;
  out.reserve(512);
  if (auto err = QueryJSON::Write(out, *this); err) return Fail(Errorf("marshal query: {}", err));
  return out;
}

// Works in two stages, from text to a JSON tree and from the tree to a query, and errors of both
// carry the prefix "parse query". The result has no scope of its own, so ScopeTo has to be applied
// to it afterwards.
Result<QueryPtr> Query::ParseJSON(std::string_view json) {
  boost::system::error_code ec;
  boost::json::parse_options opts;
  // The readers recurse along the nesting of the document, so this limit on the parser bounds
  // their recursion as well as its own.
  opts.max_depth = json::kMaxDepth;
  boost::json::value v = json::ParseBounded(json, ec, opts);
  // Has to be tested before the tree is read: after a parse error the value does not represent the
  // document.
  if (ec) return Fail(Errorf("parse query: {}", NewError(ec.message())));
  auto q = QueryJSON::Read(v);
  if (!q) return Fail(Errorf("parse query: {}", q.error()));
  return q;
}

}  // namespace zc::data::engine
