/*
 * Builds the nested queries that pair a plate's entry and exit readings into stays, and that find
 * cars whose latest entry is later than their latest exit. ExtractParkingQueryParams first indexes
 * the request's clauses by field, and the three builders read that map. Each builder works from
 * the inside out: readings of the two sides, a join on the plate, then outer layers that filter or
 * reduce the pairs. The layers are tied together by alias texts alone, so a renamed alias must
 * change in every layer that mentions it. Nothing is executed here; the result is a list of at
 * most one query.
 */
#include "data/query/rest/parking.h"

#include <boost/json.hpp>

#include "common/json/codec.h"

namespace zc::data::query::rest {
namespace {

QueryField F(std::string field, std::string alias = "", std::string prefix = "") {
  QueryField f;
  f.Field = std::move(field);
  f.Alias = std::move(alias);
  f.Prefix = std::move(prefix);
  return f;
}

QueryField Agg(std::string field, std::string func, std::string alias) {
  QueryField f = F(std::move(field), std::move(alias));
  f.AggregationFunc = std::move(func);
  return f;
}

// The field may be empty for a function that takes no column, as with "$now()" below.
QueryField Builtin(std::string field, std::string func, std::string alias = "", std::string prefix = "") {
  QueryField f = F(std::move(field), std::move(alias), std::move(prefix));
  f.BuiltinFunc = std::move(func);
  return f;
}

// The alias goes on the expression, not on the field that wraps it, whose own Field and Alias stay
// empty.
QueryField Expr(QueryField left, std::string op, QueryField right, std::string alias) {
  auto e = std::make_shared<QueryFieldExpression>();
  e->Left = std::move(left);
  e->Operator = std::move(op);
  e->Right = std::move(right);
  e->Alias = std::move(alias);
  QueryField f;
  f.Expression = std::move(e);
  return f;
}

// Clause values are JSON, so a text must be quoted and escaped: plateRecognized becomes
// "plateRecognized" with its quotes.
std::string Text(std::string_view s) {
  std::string out;
  zc::json::Writer w(out);
  w.String(s);
  return out;
}

std::string TextList(const std::vector<std::string>& items) {
  std::string out;
  zc::json::Writer w(out);
  w.BeginArray();
  for (const auto& i : items) w.String(i);
  w.EndArray();
  return out;
}

// value_json must already be valid JSON, made by Text or TextList or written out like the number
// 0; it is stored without a check.
Clause C(std::string field, std::string op, std::string value_json, std::string prefix = "") {
  Clause c;
  c.Field = std::move(field);
  c.Op = std::move(op);
  c.Value.text = std::move(value_json);
  c.Prefix = std::move(prefix);
  return c;
}

QueryJoinCondition On(std::string left, std::string condition, std::string right) {
  QueryJoinCondition c;
  c.Left = std::move(left);
  c.Condition = std::move(condition);
  c.Right = std::move(right);
  return c;
}

Sort By(std::string field, bool desc) {
  Sort s;
  s.Field = std::move(field);
  s.Desc = desc;
  return s;
}

// A Query cannot contain another Query by value, so nested ones are held by shared pointer.
std::shared_ptr<Query> Box(Query q) { return std::make_shared<Query>(std::move(q)); }

QueryJoinSubquery JoinSub(std::string alias, std::string type, std::vector<QueryJoinCondition> on, Query q) {
  QueryJoinSubquery j;
  j.Alias = std::move(alias);
  j.JoinType = std::move(type);
  j.Conditions = std::move(on);
  j.Subquery = Box(std::move(q));
  return j;
}

// The texts of a clause's list value (other members dropped); none when absent or not a list.
std::vector<std::string> Texts(const ClauseMap& clauses, const std::string& field) {
  std::vector<std::string> out;
  auto it = clauses.find(field);
  if (it == clauses.end()) return out;
  boost::system::error_code ec;
  auto v = boost::json::parse(it->second.Value.text.empty() ? "null" : it->second.Value.text, ec);
  if (ec || !v.is_array()) return out;
  for (const auto& item : v.get_array()) {
    if (item.is_string()) out.emplace_back(item.get_string());
  }
  return out;
}

TimePeriod Forever() {
  TimePeriod p;
  p.Type = "forever";
  return p;
}

// The columns of a stay, spelled as SideFields aliases them for the sides "in" and "out".
// EntrySide relies on the positions here, so inserting or moving a name means adjusting its
// ranges.
const char* kStay[] = {"@time_in",        "@plate_in",         "@camera_entry",   "domain.id",       "@time_utc_in",
                       "@utc_nanoseconds_in", "@datetime_in",  "@time_out",       "@plate_out",      "@camera_exit",
                       "@time_utc_out",   "@utc_nanoseconds_out", "@datetime_out", "@rectangle_x_in", "@rectangle_y_in",
                       "@rectangle_w_in", "@rectangle_h_in",   "@rectangle_x_out", "@rectangle_y_out",
                       "@rectangle_w_out", "@rectangle_h_out"};

// Positions 0 to 6 and 13 to 16 come from the entry reading, 7 to 12 and 17 to 20 from the exit
// reading. "domain.id" at 3 exists on both sides and is taken from the entry.
bool EntrySide(size_t i) { return i < 7 || (i >= 13 && i < 17); }

// The fields of one side's readings.
std::vector<QueryField> SideFields(const std::string& side, const std::string& camera) {
  // The side's suffix keeps the two joined sub-queries apart: the plate is "@plate_in" in one and
  // "@plate_out" in the other. "domain.id" keeps its name on both, so the layer above the join
  // needs a prefix to select it.
  return {F("time.datetime", "@time_" + side),
          F("detector.lpr.plate", "@plate_" + side),
          F("camera", camera),
          F("domain.id"),
          F("time.utc", "@time_utc_" + side),
          F("time.utc_nano", "@utc_nanoseconds_" + side),
          F("time.datetime", "@datetime_" + side),
          F("rectangle.x", "@rectangle_x_" + side),
          F("rectangle.y", "@rectangle_y_" + side),
          F("rectangle.w", "@rectangle_w_" + side),
          F("rectangle.h", "@rectangle_h_" + side)};
}

Query SideQuery(const std::string& table, const std::string& side, const std::string& camera, Filter filter) {
  Query q;
  q.Table = table;
  q.Fields = SideFields(side, camera);
  q.Filter = std::move(filter);
  return q;
}

std::vector<QueryField> StayFields(bool prefixed) {
  std::vector<QueryField> out;
  for (size_t i = 0; i < std::size(kStay); ++i) {
    // Prefixes name the joined sub-queries without the "@" that their aliases carry. The outermost
    // layer reads from one sub-query and needs none.
    out.push_back(F(kStay[i], "", prefixed ? (EntrySide(i) ? "cam_in" : "cam_out") : ""));
  }
  return out;
}

Filter SideFilter(const TimePeriod& period, bool detector_clause, const std::vector<std::string>& cameras,
                  const std::vector<std::string>& plates) {
  Filter f;
  f.Period = period;
  f.Clauses.emplace();
  if (detector_clause) f.Clauses->push_back(C("detector.type", "eq", Text("plateRecognized")));
  // An empty list adds no clause, so it means any camera rather than none; the plates below follow
  // the same rule.
  if (!cameras.empty()) f.Clauses->push_back(C("camera", "in", TextList(cameras)));
  if (!plates.empty()) f.Clauses->push_back(C("detector.lpr.plate", "in", TextList(plates)));
  return f;
}

}  // namespace

// Fails without a filter, while a filter without clauses gives an empty map. Clauses with no field
// name are skipped.
Result<ClauseMap> ExtractParkingQueryParams(const std::optional<Filter>& filter) {
  if (!filter) return Fail(NewError("filter is required"));
  ClauseMap out;
  if (filter->Clauses) {
    for (const auto& c : *filter->Clauses) {
      if (!c.Field || c.Field->empty()) continue;
      // Of several clauses on one field the last one wins.
      out[*c.Field] = c;
    }
  }
  return out;
}

// Pairs each entry with the exits of the same plate, keeps the pairs where the exit is later, then
// reduces them to one row per entry. For an entry at 10:00 and exits at 09:00, 11:00 and 15:00,
// the filter leaves two pairs and the outer layer one. Without a period it covers all time.
std::vector<Query> NewBuildParkingQuery(const std::optional<TimePeriod>& period, const ClauseMap& clauses, int64_t) {
  const TimePeriod p = period.value_or(Forever());
  const auto plates = Texts(clauses, "detector.lpr.plate");
  Query pairing;
  pairing.Fields = StayFields(true);
  Filter later;
  later.Clauses.emplace();
  // The right-hand operand is the exit's column alias, passed as a JSON text like any other value.
  later.Clauses->push_back(C("@time_in", "lt", Text("@time_out"), "cam_in"));
  pairing.Filter = std::move(later);
  pairing.OrderBy = std::vector<Sort>{By("@time_in", true)};
  pairing.SubqueryAlias = "@cam_in";
  pairing.Subquery = Box(SideQuery("events", "in", "@camera_entry",
                                   SideFilter(p, true, Texts(clauses, "camera_entry"), plates)));
  pairing.JoinSubquery = JoinSub("@cam_out", "INNER", {On("@plate_in", "eq", "@plate_out")},
                                 SideQuery("events", "out", "@camera_exit",
                                           SideFilter(p, true, Texts(clauses, "camera_exit"), plates)));
  Query outer;
  // Entry time and plate together identify an entry, so a plate that came in twice keeps both
  // stays.
  outer.DistinctOn = std::vector<QueryField>{F("@time_in"), F("@plate_in")};
  outer.Fields = StayFields(false);
  outer.SubqueryAlias = "@res";
  outer.Subquery = Box(std::move(pairing));
  return {std::move(outer)};
}

std::vector<Query> NewBuildParkingQueryClickHouse(const std::optional<TimePeriod>& period, const ClauseMap& clauses,
                                                  int64_t limit) {
  // An open-ended period gives no query at all, so the caller must be ready for an empty list.
  if (!period || period->Type.value_or("") == "forever") return {};
  const auto plates = Texts(clauses, "detector.lpr.plate");
  Query pairing;
  pairing.Fields = StayFields(true);
  pairing.OrderBy = std::vector<Sort>{By("@time_in", true)};
  pairing.SubqueryAlias = "@cam_in";
  pairing.Subquery = Box(SideQuery("lpr_events", "in", "@camera_entry",
                                   SideFilter(*period, false, Texts(clauses, "camera_entry"), plates)));
  // An ASOF join matches each entry with the closest later exit: an entry at 10:00 with exits at
  // 11:00 and 15:00 gets 11:00. This replaces both the time filter and the DISTINCT ON of the
  // builder above.
  pairing.JoinSubquery = JoinSub("@cam_out", "ASOF", {On("@plate_in", "eq", "@plate_out"), On("@time_in", "lt", "@time_out")},
                                 SideQuery("lpr_events", "out", "@camera_exit",
                                           SideFilter(*period, false, Texts(clauses, "camera_exit"), plates)));
  Query outer;
  outer.Fields = StayFields(false);
  outer.Limit = limit;
  outer.SubqueryAlias = "@res";
  outer.Subquery = Box(std::move(pairing));
  return {std::move(outer)};
}

// Takes each plate's latest entry and latest exit, subtracts them, and keeps the plates whose
// entry is later. The entry's own event is then joined back for its snapshot and camera name,
// which the grouped query cannot carry.
std::vector<Query> NewParkingCarsQuery(const std::optional<TimePeriod>& period, const ClauseMap& clauses, int64_t) {
  const TimePeriod p = period.value_or(Forever());
  auto side_filter = [&](const char* camera_key) {
    Filter f;
    f.Period = p;
    f.Clauses.emplace();
    f.Clauses->push_back(C("detector.type", "eq", Text("plateRecognized")));
    // These clauses are passed on whole, with the operator the request gave, unlike the lists that
    // Texts extracts for the other builders.
    for (const char* key : {camera_key, "cameraGroup"}) {
      if (auto it = clauses.find(key); it != clauses.end()) f.Clauses->push_back(it->second);
    }
    return f;
  };
  Query entries;
  entries.Table = "events";
  // Grouping by plate leaves one row per car, with its latest entry. The time spent runs from that
  // entry to now.
  entries.Fields = {Agg("time.datetime", "max", "@time_in"), F("detector.lpr.plate"),
                    Expr(Builtin("", "$now()"), "subtract", Agg("time.utc", "max", ""), "@time_spent")};
  entries.Filter = side_filter("cameraIn");
  entries.GroupBy = std::vector<std::string>{"detector.lpr.plate"};
  entries.OrderBy = std::vector<Sort>{By("@time_in", false)};
  Query exits;
  exits.Table = "events";
  exits.Fields = {Agg("time.datetime", "max", "@time_out"), F("detector.lpr.plate", "@plate")};
  exits.Filter = side_filter("cameraOut");
  exits.GroupBy = std::vector<std::string>{"detector.lpr.plate"};
  Query against;
  against.Fields = {F("@time_in", "", "cars_left"), F("detector.lpr.plate", "", "cars_left"),
                    F("@time_out", "", "cars_out"), F("@time_spent", "", "cars_left"),
                    Expr(F("@time_in"), "subtract", Builtin("@time_out", "coalesce_date"), "@diff")};
  against.SubqueryAlias = "@cars_left";
  against.Subquery = Box(std::move(entries));
  // LEFT keeps cars that have no exit reading. Their "@time_out" has no value, which is why the
  // difference above passes it through coalesce_date: in SQL, subtracting a null gives null, and
  // the later test would drop the car.
  against.JoinSubquery = JoinSub("@cars_out", "LEFT", {On("detector.lpr.plate", "eq", "@plate")}, std::move(exits));
  Query diffs;
  // A separate layer, because the difference must exist as a column before it can be turned into
  // the number that the outer filter compares with 0.
  diffs.Fields = {F("@time_in"), F("detector.lpr.plate"), F("@time_out"), F("@time_spent"),
                  Builtin("@diff", "extract_seconds", "@diff")};
  diffs.SubqueryAlias = "@cars_left_with_in_out_diff";
  diffs.Subquery = Box(std::move(against));
  Query snapshots;
  snapshots.Table = "events";
  snapshots.Fields = {F("snapshot_url"), F("detector.lpr.plate"), F("camera.name"), F("@team__id"), F("time.datetime"),
                      F("@utc_offset")};
  Filter period_only;
  period_only.Period = p;
  snapshots.Filter = std::move(period_only);
  Query outer;
  outer.Table = "events";
  outer.Fields = {F("detector.lpr.plate", "@plate", "cars_on_parking"), F("@time_in", "", "cars_on_parking"),
                  Builtin("@time_spent", "extract_seconds", "@time_spent"), F("snapshot_url", "", "lpr_with_snapshot"),
                  F("@time_out", "", "cars_on_parking"), F("camera.name", "", "lpr_with_snapshot"),
                  F("@diff", "", "cars_on_parking")};
  Filter later;
  later.Period = p;
  later.Clauses.emplace();
  // In at 12:00 and out at 11:00 gives 3600, so the car is still parked; in at 10:00 and out at
  // 11:00 gives -3600, so it has left.
  later.Clauses->push_back(C("@diff", "gt", "0", "cars_on_parking"));
  outer.Filter = std::move(later);
  outer.OrderBy = std::vector<Sort>{By("@time_in", true)};
  outer.SubqueryAlias = "@cars_on_parking";
  outer.Subquery = Box(std::move(diffs));
  // "@time_in" is the maximum of time.datetime, so it equals the time of a real event, and plate
  // and time together find that event again. The snapshots use the same period as the entries, so
  // the event is within their range.
  outer.JoinSubquery = JoinSub("@lpr_with_snapshot", "INNER",
                               {On("detector.lpr.plate", "eq", "detector.lpr.plate"), On("@time_in", "eq", "time.datetime")},
                               std::move(snapshots));
  return {std::move(outer)};
}

}  // namespace zc::data::query::rest
