/*
 * Builds the queries behind each report preset out of a request's period, its clause map and a
 * limit; nothing is run here. The counting and listing builders make one filter with BaseFilter
 * and hand it, with a list of QuerySpec, to Build, which gives one "events" query per spec in the
 * same order. Alerts puts its join of alerts, their reactions and their detector events together
 * by hand. A clause the request lacks is left out of the filter, never an error. ReportBuilders
 * ties the preset identifiers to the builders, which share no state but constant tables.
 */
#include "data/query/rest/presets.h"

#include <functional>

#include "common/json/codec.h"
#include "data/query/rest/parking.h"

namespace zc::data::query::rest {
namespace {

// One selected value: "field", "count:field@alias" or "avg:field@alias".
QueryField Field(std::string_view spec) {
  QueryField f;
  // The first colon splits off the function: "count:camera@camera_count" gives AggregationFunc
  // "count" and leaves "camera@camera_count" to be read on. Without a colon the function is not
  // set and the whole text goes on.
  size_t colon = spec.find(':');
  if (colon != std::string_view::npos) {
    f.AggregationFunc = std::string(spec.substr(0, colon));
    spec.remove_prefix(colon + 1);
  }
  // The search starts at the second character, so a name that itself begins with "@", such as
  // "@domain__id", is kept as a field. The alias keeps its sign: "event.id@last_id" gives the
  // field "event.id" and the alias "@last_id".
  size_t at = spec.find('@', 1);
  if (at != std::string_view::npos) {
    f.Alias = std::string(spec.substr(at));
    spec = spec.substr(0, at);
  }
  f.Field = std::string(spec);
  return f;
}

// The JSON text of a string, with its quotes and escapes, because a clause holds its value as
// JSON: People is written as "People", quotes included. A bare word would not parse as a value.
std::string Text(std::string_view s) {
  std::string out;
  zc::json::Writer w(out);
  w.String(s);
  return out;
}

// An equality clause the preset sets by itself, whatever the request holds. No prefix is set on
// it.
Clause Fixed(std::string field, std::string_view value) {
  Clause c;
  c.Field = std::move(field);
  c.Op = "eq";
  c.Value.text = Text(value);
  return c;
}

// A request entry with another prefix (its own dropped).
std::optional<Clause> Prefixed(const ClauseMap& clauses, const std::string& key, std::string prefix) {
  // The entry is copied before its prefix changes and the map keeps its own, so one request entry
  // can serve several filters of a report, once under "alerts" and once under "alerts_states".
  auto it = clauses.find(key);
  if (it == clauses.end()) return std::nullopt;
  Clause c = it->second;
  c.Prefix = std::move(prefix);
  return c;
}

// The key only finds the entry; what it filters is the Field, operator and prefix the entry itself
// carries. None when the request has no such entry.
std::optional<Clause> Whole(const ClauseMap& clauses, const std::string& key) {
  auto it = clauses.find(key);
  if (it == clauses.end()) return std::nullopt;
  return it->second;
}

// The base filter: the period, the fixed clauses ("field=value"), then the request's entries under
// the keys, each copied whole.
Filter BaseFilter(const std::optional<TimePeriod>& period, const ClauseMap& clauses,
                  std::initializer_list<std::pair<const char*, const char*>> fixed,
                  std::initializer_list<const char*> keys) {
  Filter f;
  f.Period = period;
  // Clauses is optional and has to exist before the first push, also when the report ends up with
  // no clause at all.
  f.Clauses.emplace();
  for (const auto& [field, value] : fixed) f.Clauses->push_back(Fixed(field, value));
  for (const char* key : keys) {
    // A key the request does not have adds nothing, so the report is simply not narrowed by it.
    // Entries of the map under keys not listed here have no effect on the report.
    if (auto c = Whole(clauses, key)) f.Clauses->push_back(std::move(*c));
  }
  return f;
}

// One query of a report in short form. The builders fill it by position, so the order of the
// members counts. Where a group list is given, its names stand among the fields too, so each row
// says which group it is of.
struct QuerySpec {
  std::vector<const char*> fields;
  std::vector<const char*> group_by;
  const char* order_by = nullptr;  // descending, with the report events limit
};

// One "events" query per spec, in the order of the specs, which is also the order of the row lists
// in the report's answer. Every query gets its own copy of the same filter, so the lists of one
// report cover the same events.
std::vector<Query> Build(const Filter& filter, const std::vector<QuerySpec>& specs, int64_t limit) {
  std::vector<Query> out;
  for (const auto& s : specs) {
    Query q;
    q.Table = "events";
    for (const char* f : s.fields) q.Fields.push_back(Field(f));
    // Left unset for a listing, rather than set to an empty list.
    if (!s.group_by.empty()) q.GroupBy = std::vector<std::string>(s.group_by.begin(), s.group_by.end());
    // The limit goes only with a sort: a listing is cut after its newest rows, while the grouped
    // counts are given no limit and so keep all their groups.
    if (s.order_by) {
      Sort by;
      by.Field = s.order_by;
      by.Desc = true;
      q.OrderBy = std::vector<Sort>{by};
      q.Limit = limit;
    }
    q.Filter = filter;
    out.push_back(std::move(q));
  }
  return out;
}

// Pairs of field and value that several builders fix; BaseFilter turns each into an equality
// clause through Fixed.
constexpr std::pair<const char*, const char*> kPeople{"detector.type", "People"};
constexpr std::pair<const char*, const char*> kFaces{"detector.type", "faceAppeared"};
constexpr std::pair<const char*, const char*> kHappened{"phase", "happened"};
constexpr std::pair<const char*, const char*> kIn{"detector.people.state", "in"};

// Specs shared by several reports. They have no sort field, so Build sets no limit on them. A
// report of this one and kByDateCamera answers two row lists, the hours first and the dates
// second.
const QuerySpec kByHourCamera{{"time.hour", "camera", "count:camera@camera_count"}, {"time.hour", "camera"}};
const QuerySpec kByDateCamera{{"time.date", "camera", "count:camera@camera_count"}, {"time.date", "camera"}};
const QuerySpec kPerCamera{{"camera", "count:camera@camera_count"}, {"camera"}};

using P = const std::optional<TimePeriod>&;
using M = const ClauseMap&;

// Narrowed by the camera group alone. Each camera has one row per people state, so a camera with
// two states gives two counts.
std::vector<Query> PeopleCounterTotal(P p, M c, int64_t l) {
  return Build(BaseFilter(p, c, {kPeople}, {"cameraGroup"}),
               {{{"camera", "detector.people.state", "count:camera@count"}, {"camera", "detector.people.state"}}}, l);
}
// The grouping takes in the people state, so the counts of one camera in one hour come as separate
// rows for each state and have to be added up for a total.
std::vector<Query> VisitorCountPerDayByHour(P p, M c, int64_t l) {
  return Build(BaseFilter(p, c, {kPeople}, {"camera", "cameraGroup"}),
               {{{"time.date", "time.hour", "camera", "detector.people.state", "count:detector.people.state@state_count"},
                 {"time.date", "time.hour", "camera", "detector.people.state"}}},
               l);
}
// Four row lists over one filter, from fine to coarse: by state, by camera, by hour over the
// cameras together, and by date. The answer keeps this order, so a list added in the middle would
// move the later ones.
std::vector<Query> Visitors(P p, M c, int64_t l) {
  return Build(BaseFilter(p, c, {kPeople}, {"camera", "cameraGroup"}),
               {{{"time.date", "time.hour", "camera", "camera.name", "detector.people.state",
                  "count:detector.people.state@state_count"},
                 {"time.date", "time.hour", "camera", "detector.people.state", "camera.name"}},
                {{"time.date", "time.hour", "camera", "count:camera@camera_count"}, {"time.date", "time.hour", "camera"}},
                {{"time.date", "time.hour", "count:time.hour@hour_count"}, {"time.date", "time.hour"}},
                {{"time.date", "count:time.date@date_count"}, {"time.date"}}},
               l);
}
// Counts "faceAppeared" events, not those of type "People" that the builders above count, so its
// figures need not agree with theirs.
std::vector<Query> VisitorsTable(P p, M c, int64_t l) {
  return Build(BaseFilter(p, c, {kFaces}, {"camera", "cameraGroup"}), {{{"camera", "count:camera@count"}, {"camera"}}}, l);
}
// The common body of the reports by hour, day and month. The time columns in when lead both the
// fields and the groups: {"time.year", "time.month"} selects year, month, camera, camera group and
// the count, grouped by the first four.
std::vector<Query> VisitorsBy(P p, M c, int64_t l, std::vector<const char*> when) {
  std::vector<const char*> fields = when, group = when;
  for (const char* f : {"camera", "camera.group"}) {
    fields.push_back(f);
    group.push_back(f);
  }
  fields.push_back("count:detector.people.state@state_count");
  // The filter fixes the state "in" and the phase "happened", so state_count is the number of
  // entries only, although the state itself is not among the columns.
  return Build(BaseFilter(p, c, {kPeople, kHappened, kIn}, {"camera", "cameraGroup"}), {{fields, group}}, l);
}
std::vector<Query> VisitorsByHour(P p, M c, int64_t l) { return VisitorsBy(p, c, l, {"time.hour"}); }
std::vector<Query> VisitorsByDay(P p, M c, int64_t l) { return VisitorsBy(p, c, l, {"time.date"}); }
// The year is grouped with the month; by the month alone, March of two years would be added into
// one row.
std::vector<Query> VisitorsByMonth(P p, M c, int64_t l) { return VisitorsBy(p, c, l, {"time.year", "time.month"}); }
// Two row lists over the same filter: counts by camera and time.min_of_day_x10, then the total of
// each camera.
std::vector<Query> ExportPeopleCount(P p, M c, int64_t l) {
  return Build(BaseFilter(p, c, {kFaces, kHappened}, {"cameraGroup"}),
               {{{"camera", "time.min_of_day_x10", "count:time.min_of_day_x10@by_min_count"}, {"camera", "time.min_of_day_x10"}},
                kPerCamera},
               l);
}
// Three row lists: by age and gender, the total of each camera, and by age. The
// "detectorFaceGender" entry is in the shared filter, so it narrows the totals as well as the
// split by gender.
std::vector<Query> Demography(P p, M c, int64_t l) {
  return Build(BaseFilter(p, c, {kFaces}, {"detectorFaceGender", "camera", "cameraGroup"}),
               {{{"camera", "detector.face.age", "detector.face.gender", "count:detector.face.gender@gender_count"},
                 {"camera", "detector.face.age", "detector.face.gender"}},
                kPerCamera,
                {{"camera", "detector.face.age", "count:detector.face.age@age_count"}, {"camera", "detector.face.age"}}},
               l);
}
// Only events of the phase "began" are counted; those of other phases of the same detector are
// left out.
std::vector<Query> LineCrossing(P p, M c, int64_t l) {
  return Build(BaseFilter(p, c, {{"detector.type", "oneLine"}, {"phase", "began"}}, {"cameraGroup"}),
               {kByHourCamera, {{"time.hour", "count:time.hour@hour_count"}, {"time.hour"}}}, l);
}

// Safety detectors.
std::vector<Query> BodyTemperature(P p, M c, int64_t l) {
  return Build(BaseFilter(p, c, {{"detector.type", "bodyTemperature"}}, {"camera", "cameraGroup"}),
               {kByHourCamera, kByDateCamera}, l);
}
// A listing: with no groups and a sort field, Build orders it newest first and cuts it at the
// limit. Both snapshot links are selected with each row.
std::vector<Query> ElevatedTemperature(P p, M c, int64_t l) {
  return Build(BaseFilter(p, c, {{"detector.type", "bodyTemperature"}}, {"cameraGroup"}),
               {{{"time.datetime", "camera", "detector.temperature.unit", "detector.temperature.value", "snapshot_url",
                  "original_snapshot_url"},
                 {},
                 "time.datetime"}},
               l);
}
// No detector type is fixed here. The "detectorType" entry of the request picks the types to
// count, and without it the filter leaves them open.
std::vector<Query> TotalPPEViolations(P p, M c, int64_t l) {
  return Build(BaseFilter(p, c, {}, {"camera", "cameraGroup", "detectorType"}),
               {{{"detector.type", "count:detector.type@count"}, {"detector.type"}}}, l);
}
// The single events under the same filter as TotalPPEViolations, newest first. This list is cut at
// the limit and the count there is not, so the two can differ in number.
std::vector<Query> PPEViolation(P p, M c, int64_t l) {
  return Build(BaseFilter(p, c, {}, {"camera", "cameraGroup", "detectorType"}),
               {{{"time.datetime", "camera", "camera.name", "detector.type", "snapshot_url", "camera.group"},
                 {},
                 "time.datetime"}},
               l);
}
std::vector<Query> SocialDistance(P p, M c, int64_t l) {
  return Build(BaseFilter(p, c, {{"detector.type", "peopleDistance"}}, {"camera", "cameraGroup"}),
               {kByHourCamera, kByDateCamera}, l);
}
std::vector<Query> FaceMaskAbsence(P p, M c, int64_t l) {
  return Build(BaseFilter(p, c, {{"detector.type", "EvasionDetected"}}, {"camera", "cameraGroup"}),
               {kByHourCamera, kByDateCamera}, l);
}
// The hourly average is a query of its own, since it cannot be had from the averages per camera:
// with one event of 10 at one camera and three of 2 at another it is 16 / 4 = 4, while the mean of
// the two averages is 6.
std::vector<Query> QueueDetected(P p, M c, int64_t l) {
  return Build(BaseFilter(p, c, {{"detector.type", "QueueDetected"}}, {"camera", "cameraGroup"}),
               {{{"time.hour", "camera", "avg:detector.queue.max@avg_queue_by_camera"}, {"time.hour", "camera"}},
                {{"time.hour", "avg:detector.queue.max@avg_queue_by_hour"}, {"time.hour"}}},
               l);
}

// Lists.
std::vector<Query> LprList(P p, M c, int64_t l) {
  // The time shown and sorted by is that of the matched event, not that of the
  // "listed_lpr_detected" event that reports the match.
  return Build(BaseFilter(p, c, {{"detector.type", "listed_lpr_detected"}}, {"detectorLprList", "cameraGroup"}),
               {{{"listedItem.matchedEvent.time.datetime", "detector.lpr.plate", "camera.name", "snapshot_url",
                  "detector.listedLpr.list"},
                 {},
                 "listedItem.matchedEvent.time.datetime"}},
               l);
}
std::vector<Query> FacesList(P p, M c, int64_t l) {
  return Build(BaseFilter(p, c, {{"detector.type", "listed_face_detected"}}, {"detectorFaceList", "cameraGroup", "camera"}),
               {{{"listedItem.item_id", "listedItem.matchedEvent.time.datetime", "detector.listedFace.score", "camera.name",
                  "snapshot_url", "thumbnail_url"},
                 {},
                 "listedItem.matchedEvent.time.datetime"}},
               l);
}
// Sorted by "detector.lpr.best_utc" while the rows show "detector.lpr.best_datetime": the sort
// field is not among the selected ones.
std::vector<Query> AllVehicles(P p, M c, int64_t l) {
  return Build(BaseFilter(p, c, {{"detector.type", "plateRecognized"}}, {"cameraGroup"}),
               {{{"detector.lpr.best_datetime", "detector.lpr.plate", "camera.name", "snapshot_url"}, {}, "detector.lpr.best_utc"}},
               l);
}

// Alerts with their reactions.
QueryField Aliased(const char* field, const char* prefix, const char* alias) {
  // A plain column of one side of the alerts join: the prefix names the side, the alias the name
  // it has in the answer.
  QueryField f;
  f.Field = field;
  f.Prefix = prefix;
  f.Alias = alias;
  return f;
}

// An equality between two fields of a join; several conditions in one list narrow the same join.
QueryJoinCondition On(const char* left, const char* right) {
  QueryJoinCondition c;
  c.Left = left;
  c.Right = right;
  c.Condition = "eq";
  return c;
}

// One query of "alerts" joined with the reactions to them and with their detector events. Both
// joins are INNER, so an alert without a matching reaction or event is not in the report. With
// full the rows also carry the server name, the rectangle, the camera group and two more times, in
// place of the server id.
std::vector<Query> Alerts(P p, M c, int64_t l, bool full) {
  auto add = [](Filter& f, std::optional<Clause> c) {
    if (c) f.Clauses->push_back(std::move(*c));
  };
  Filter alert;
  alert.Period = p;
  alert.Clauses.emplace();
  alert.Clauses->push_back(Fixed("event.type", "alert"));
  add(alert, Whole(c, "alertDetectorType"));
  // The light report passes the camera group with the prefix it came with, while the full one puts
  // it on "alerts" a few lines below.
  if (!full) add(alert, Whole(c, "cameraGroup"));
  // Reviewer and severity are looked for in the reaction, so in the outer query they belong to the
  // joined states and not to the alert.
  add(alert, Prefixed(c, "alertReviewer", "alerts_states"));
  add(alert, Prefixed(c, "alertSeverity", "alerts_states"));
  add(alert, Prefixed(c, "camera", "alerts"));
  add(alert, Prefixed(c, "server", "alerts"));
  if (full) add(alert, Prefixed(c, "cameraGroup", "alerts"));
  Filter state;
  state.Period = p;
  state.Clauses.emplace();
  state.Clauses->push_back(Fixed("event.type", "alert_state"));
  // The same wishes once more inside the subquery of the states, where "alerts" is the table read,
  // so the join starts from fewer rows.
  add(state, Prefixed(c, "alertReviewer", "alerts"));
  add(state, Prefixed(c, "alertSeverity", "alerts"));
  add(state, Prefixed(c, "camera", "alerts"));
  Filter event;
  event.Period = p;
  event.Clauses.emplace();
  // On the events side the type is held by "detector.type", so the clause is pointed there. t is a
  // copy, and the alert filter above keeps the field the request gave.
  if (auto t = Whole(c, "alertDetectorType")) {
    t->Field = "detector.type";
    event.Clauses->push_back(std::move(*t));
  }
  add(event, Whole(c, "camera"));

  Join states;
  states.Type = "INNER";
  states.Table = "alerts";
  // The alias is written with its sign, while the prefixes of the outer columns and clauses name
  // the same side without it.
  states.Alias = "@alerts_states";
  Query state_q;
  state_q.Table = "alerts";
  for (const char* f : {"alert.severity", "alert.bookmark.alert_id", "alert.reviewer", "time.datetime", "alert.bookmark.message"}) {
    state_q.Fields.push_back(Field(f));
  }
  state_q.Filter = state;
  states.Query = std::make_shared<Query>(std::move(state_q));
  // A reaction names its alert by "alert.bookmark.alert_id", so an alert with two different
  // reactions gives two rows.
  states.Conditions = std::vector<QueryJoinCondition>{On("event.id", "alert.bookmark.alert_id")};

  // Where an event id has several rows, this subquery finds the latest time of each id. Joined
  // back on both id and time, it leaves that row alone: of rows at times 1, 4 and 9 only the one
  // at 9 stays.
  Query last;
  last.Table = "events";
  last.SubqueryAlias = "@last_event";
  last.Fields = {Field("event.id@last_id"), Field("max:time.time@time")};
  last.GroupBy = std::vector<std::string>{"event.id"};
  // The same filter is set here and on the query around it. If they differed, the latest time
  // could belong to a row the outer query filters out, and the event would be lost.
  last.Filter = event;
  Query event_q;
  event_q.Table = "events";
  const std::vector<const char*> light_fields = {"event.id", "camera", "camera.group", "camera.name", "server",
                                                 "rectangle.x", "rectangle.y", "rectangle.w", "rectangle.h",
                                                 "@domain__id", "detector.type", "@utc_nanoseconds"};
  const std::vector<const char*> full_fields = {"event.id", "camera", "camera.group", "camera.name", "server.name",
                                                "rectangle.x", "rectangle.y", "rectangle.w", "rectangle.h",
                                                "@domain__id", "time.utc", "detector.type", "@utc_nanoseconds",
                                                "listedItem.matchedEvent.time.utc"};
  for (const char* f : full ? full_fields : light_fields) {
    QueryField qf;
    qf.Field = f;
    event_q.Fields.push_back(std::move(qf));
  }
  event_q.Filter = event;
  QueryJoinSubquery distinct;
  distinct.Alias = "@distinct_events";
  distinct.JoinType = "INNER";
  distinct.Conditions = std::vector<QueryJoinCondition>{On("event.id", "@last_id"), On("time.time", "@time")};
  distinct.Subquery = std::make_shared<Query>(std::move(last));
  event_q.JoinSubquery = std::move(distinct);
  Join events;
  events.Type = "INNER";
  events.Alias = "@events";
  events.Query = std::make_shared<Query>(std::move(event_q));
  events.Conditions = std::vector<QueryJoinCondition>{On("alert.detector.event.id", "event.id")};

  Query outer;
  outer.Table = "alerts";
  // Folds the rows that the joins repeat with equal values in all selected columns.
  outer.Distinct = true;
  outer.Fields = {Aliased("event.id", "alerts", "@id"), Aliased("time.datetime", "alerts", "@raised_at"),
                  Aliased("camera", "events", "@camera_id"), Aliased("camera.name", "events", "@camera_name")};
  // A column taken from "events" has to be in the field list chosen above: light_fields has
  // "server" and full_fields "server.name". A column added here needs its field there too.
  if (full) outer.Fields.push_back(Aliased("server.name", "events", "@server_name"));
  else outer.Fields.push_back(Aliased("server", "events", "@server_id"));
  for (auto f : {Aliased("alert.severity", "alerts_states", "@severity"),
                 Aliased("alert.bookmark.message", "alerts_states", "@bookmark_message"),
                 Aliased("alert.reviewer", "alerts_states", "@reviewer"),
                 Aliased("time.datetime", "alerts_states", "@reacted_at")}) {
    outer.Fields.push_back(f);
  }
  if (full) {
    for (auto f : {Aliased("rectangle.x", "events", "@rectangle_x"), Aliased("rectangle.y", "events", "@rectangle_y"),
                   Aliased("rectangle.w", "events", "@rectangle_w"), Aliased("rectangle.h", "events", "@rectangle_h")}) {
      outer.Fields.push_back(f);
    }
  }
  outer.Fields.push_back(Aliased("@domain__id", "events", "@domain__id"));
  if (full) outer.Fields.push_back(Aliased("time.utc", "events", "@time_utc"));
  outer.Fields.push_back(Aliased("detector.type", "events", "@detector_event_type"));
  outer.Fields.push_back(Aliased("@utc_nanoseconds", "events", "@utc_nanoseconds"));
  if (full) {
    outer.Fields.push_back(Aliased("camera.group", "events", "@camera_group_id"));
    outer.Fields.push_back(Aliased("listedItem.matchedEvent.time.utc", "events", "@detector_listedItem_matched_event_time_utc"));
  }
  outer.Joins = std::vector<Join>{std::move(states), std::move(events)};
  outer.Filter = std::move(alert);
  Sort by;
  by.Field = "@raised_at";
  by.Desc = true;
  // The sort goes by the alias of the alert's own time, not by the time of the reaction, so the
  // reactions to one alert stay together unless another alert was raised at the same time.
  outer.OrderBy = std::vector<Sort>{by};
  outer.Limit = l;
  return {std::move(outer)};
}
std::vector<Query> AlertsLight(P p, M c, int64_t l) { return Alerts(p, c, l, false); }
std::vector<Query> AlertsFull(P p, M c, int64_t l) { return Alerts(p, c, l, true); }

}  // namespace

// All builders have one signature, which is what lets the two of the parking header stand in the
// same table. The identifiers are what clients send, so a builder may be exchanged behind its
// identifier, but a changed identifier is an unknown preset to them.
const std::map<std::string, ReportBuilderFunc>& ReportBuilders() {
  // A static of the function is filled at the first call, once even when several threads come
  // first together; after that the map is read without a lock.
  static const std::map<std::string, ReportBuilderFunc> builders = {
      {"c5335b44-8f38-4c45-ab22-38bb63f6f2b9", &AllVehicles},
      {"68955233-314c-4ba8-946b-be188e5628bf", &LprList},
      {"71bfe27d-1465-4bb0-b7d4-fb7859c7907c", &FacesList},
      {"42b20f41-81e2-429d-bc3a-699b04f22e03", &Demography},
      {"00e2b668-af77-458c-acd9-78debc9e94da", &Visitors},
      {"74e3b4a5-7c5e-4f09-b474-cdf3bb4d51aa", &QueueDetected},
      {"29850751-b277-4943-b9cb-d8959fb93ab1", &FaceMaskAbsence},
      {"5811d98e-eb1b-433d-8091-079b13e79c3c", &SocialDistance},
      {"0ce5ee9c-a076-49cf-a971-4689439bff86", &BodyTemperature},
      {"4aeba262-c61b-4aa0-aa29-6e7e305cc2b4", &PPEViolation},
      {"f493d185-0ef1-410e-8785-d7273fc1a7d7", &LineCrossing},
      {"685c8ec6-2f2f-4f5c-9a68-796901489e64", &TotalPPEViolations},
      {"96205ba9-211e-4277-a746-601f5d488291", &VisitorsTable},
      {"68f905ad-f247-4d78-b3c7-f781f2d3caa1", &ExportPeopleCount},
      {"6661af42-39e6-4266-9744-e50c5c1e0c5a", &AlertsFull},
      {"75850a1f-3411-494d-a042-b4c2ad0a81d4", &AlertsLight},
      {"285e2164-e305-4dea-8217-7174729e46ba", &NewParkingCarsQuery},
      {"33f12f32-6db8-47a2-9aa7-b07f51b8699a", &PeopleCounterTotal},
      {"9d3fb963-d890-4cc1-be88-07c8ee8cdf2a", &VisitorsByHour},
      {"7831eb0c-c6e2-4974-98e9-41694c524348", &VisitorsByDay},
      {"108cf065-5a13-4ef5-8091-f40bf15e55d2", &VisitorsByMonth},
      {"b6549249-fa13-4b3e-8be9-0f715a549a8f", &ElevatedTemperature},
      {"1a8841c5-e0eb-4a66-bdda-4bcc5edec2ed", &VisitorCountPerDayByHour},
      {"parkingQuery", &NewBuildParkingQuery},
  };
  return builders;
}

}  // namespace zc::data::query::rest
