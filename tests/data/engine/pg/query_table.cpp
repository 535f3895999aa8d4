/*
 * Builds a table of cases, each pairing a query made through the engine's builder with
 * hand-written SQL for the rows expected from the fixture. QueryTable passes one vector through
 * five functions that append to it. Queries sit in lambdas, so each call builds a new one, while
 * the SQL is kept as text. Aliases written with @ in the builder appear without it in the SQL. A
 * trailing true marks the cases whose expected SQL orders its result. Row counts quoted below
 * follow from the fixture's row number g.
 */
#include "query_table.h"

#include <fmt/format.h>

#include "../render_fixture.h"
#include "events_world.h"

namespace zc::data::engine::testing {
namespace {

// Lets a clause take a braced list as one value, as in L({"g1", "g10"}).
Value L(std::vector<Value> items) { return List(std::move(items)); }

Filter Scope(std::optional<std::string> team, std::vector<int64_t> domains, std::vector<Clause> clauses = {}) {
  Filter f;
  f.TeamID = std::move(team);
  f.Domains = std::move(domains);
  f.Clauses = std::move(clauses);
  return f;
}

// For events and alerts this selects the same rows as domain__id IN (1, 2), because the fixture
// puts team A's rows in those domains alone. Audit events break that link, see Tenants.
Filter ScopeA(std::vector<Clause> clauses = {}) { return Scope(kTeamA, {1, 2}, std::move(clauses)); }

// Both bounds stay empty, so the type has to name a period that is counted from the current time.
// An explicit range is built by hand in Periods.
Filter Period(std::string type, std::string zone = "") {
  Filter f = ScopeA();
  f.Period = TimePeriod{std::move(type), {}, {}, std::move(zone)};
  return f;
}

// The alias @n matches the column n of CountSQL, so the two results have the same shape.
QueryPtr Count(std::string table, Filter f) {
  auto q = NewQuery();
  q->Select({F("event.id", "@n", "count")}).FromTable(std::move(table)).Where(std::move(f));
  return q;
}

// A count of the events of team A's domains passing the filter.
QueryPtr CountEvents(Filter f) { return Count("events", std::move(f)); }

// The parentheses keep an OR inside the domain condition. Without them "a IS NULL OR a = 'x'"
// would also count domain 3's rows on its second half, as AND binds tighter than OR.
std::string CountSQL(std::string_view where) {
  return fmt::format("SELECT count(id) AS n FROM events WHERE domain__id IN (1, 2) AND ({})", where);
}

// First is the time axis and Second the value drawn on it. The inner query of a downsampling case
// must select the same two fields.
std::shared_ptr<Downsampling> Points(int64_t n) {
  auto ds = std::make_shared<Downsampling>();
  ds->First = F("time.utc");
  ds->Second = F("recognition.quality");
  ds->Number = n;
  return ds;
}

// Limiting alerts before the join, not in the outer WHERE, keeps the events that have no alert in
// a left join.
constexpr const char* kAlertsA = "(SELECT * FROM alerts WHERE domain__id IN (1, 2))";
// The same expression the fixture counts its times back from, so the period bounds and the rows
// share one midnight.
constexpr const char* kDayStart = "date_trunc('day', timezone('UTC', now()))";

void Aggregates(std::vector<TableQuery>& t) {
  t.push_back({"count per camera, ordered",
               [] {
                 auto q = NewQuery();
                 q->Select({F("camera"), F("event.id", "@n", "count")})
                     .FromTable("events")
                     .Where(ScopeA())
                     .GroupBy({"camera"})
                     .OrderBy({Sort{"camera", false, false}});
                 return q;
               },
               "SELECT camera_id, count(*) AS n FROM events WHERE domain__id IN (1, 2) GROUP BY camera_id ORDER BY camera_id",
               true});
  // The expected average is cast to real, so it is compared in single precision.
  t.push_back({"sum, avg, max, min per detector type",
               [] {
                 auto q = NewQuery();
                 q->Select({F("detector.type"), F("recognition.quality", "@s", "sum"), F("recognition.quality", "@a", "avg"),
                            F("detector.face.age", "@mx", "max"), F("detector.face.age", "@mn", "min")})
                     .FromTable("events")
                     .Where(ScopeA())
                     .GroupBy({"detector.type"});
                 return q;
               },
               "SELECT detector_type, sum(recognition_quality) AS s, CAST(avg(recognition_quality) AS real) AS a, "
               "max(detector_face_age) AS mx, min(detector_face_age) AS mn FROM events WHERE domain__id IN (1, 2) "
               "GROUP BY detector_type"});
  // The two hand-written events carry no object, and count(DISTINCT ...) skips NULL. The expected
  // SQL counts rows instead, so it has to drop NULL itself: objects are g % 50, which gives 50,
  // and a NULL row would make it 51.
  t.push_back({"count of distinct objects",
               [] {
                 auto q = NewQuery();
                 QueryField f = F("detector.quorvex.object.id", "@objects", "count");
                 f.Distinct = true;
                 q->Select({f}).FromTable("events").Where(ScopeA());
                 return q;
               },
               "SELECT count(*) AS objects FROM (SELECT DISTINCT detector_quorvex_object_id FROM events WHERE domain__id "
               "IN (1, 2) AND detector_quorvex_object_id IS NOT NULL) d"});
  // The expected SQL needs no window. PostgreSQL's default frame ends at the last peer of the
  // current row, and peers in an order by quality share one quality, so the last value is the
  // row's own.
  t.push_back({"last value up to each row's peers",
               [] {
                 auto q = NewQuery();
                 q->Select({F("recognition.quality", "@lv", "last_value")})
                     .FromTable("events")
                     .Where(ScopeA({C("camera", "eq", "cam4")}));
                 return q;
               },
               "SELECT recognition_quality AS lv FROM events WHERE domain__id IN (1, 2) AND camera_id = 'cam4'"});
  // A fixed three hours can stand for the zone because Moscow keeps no daylight saving time.
  t.push_back({"the latest time in a zone three hours east",
               [] {
                 auto q = NewQuery();
                 q->Select({F("time.utc", "@last", "max")})
                     .FromTable("events")
                     .Where(ScopeA({C("camera", "eq", "cam2")}))
                     .WithResultTimezone("Europe/Moscow");
                 return q;
               },
               "SELECT max(time_utc) + interval '3 hours' AS last FROM events WHERE domain__id IN (1, 2) AND camera_id = "
               "'cam2'"});
  // Grouping has to use the shifted time, not the stored date and hour columns, which hold UTC.
  // Event g = 1 lies at 17:00:01 yesterday in UTC, which is hour 2 of today in Tokyo. The expected
  // GROUP BY 1, 2 refers to the two shifted output columns.
  t.push_back({"dates and hours in Tokyo",
               [] {
                 auto q = NewQuery();
                 q->Select({F("time.date"), F("time.hour"), F("event.id", "@n", "count")})
                     .FromTable("events")
                     .Where(ScopeA())
                     .GroupBy({"time.date", "time.hour"})
                     .WithResultTimezone("Asia/Tokyo");
                 return q;
               },
               "SELECT (time_utc + interval '9 hours')::date AS date, extract(hour FROM time_utc + interval '9 hours')::int "
               "AS hour, count(*) AS n FROM events WHERE domain__id IN (1, 2) GROUP BY 1, 2"});
  // The limit sits right on the fixture's edge. Team A has 200 generated events per camera, and
  // the two hand-written ones raise cam1 to 202, so cam1 is the single row expected. With "gte" in
  // place of "gt" all ten cameras would pass.
  t.push_back({"having more than two hundred per camera",
               [] {
                 auto q = NewQuery();
                 Having h;
                 h.Field = F("event.id", "", "count");
                 h.Operation = "gt";
                 h.Value = Value(int64_t{200});
                 q->Select({F("camera"), F("event.id", "@n", "count")})
                     .FromTable("events")
                     .Where(ScopeA())
                     .GroupBy({"camera"})
                     .Having(h);
                 return q;
               },
               "SELECT * FROM (SELECT camera_id, count(*) AS n FROM events WHERE domain__id IN (1, 2) GROUP BY camera_id) c "
               "WHERE n > 200"});
  // Event id breaks the ties, without which the page would not be determined. Twenty of team A's
  // events share the top quality 24.75, and OFFSET 11 LIMIT 7 takes rows 12 to 18, so the whole
  // page lies inside that tie. In Sort, the first flag set to true corresponds to DESC.
  t.push_back({"ordered by a number, paged",
               [] {
                 auto q = NewQuery();
                 q->Select({F("event.id"), F("recognition.quality")})
                     .FromTable("events")
                     .Where(ScopeA())
                     .OrderBy({Sort{"recognition.quality", true, false}, Sort{"event.id", false, false}})
                     .Limit(7)
                     .Offset(11);
                 return q;
               },
               "SELECT id, recognition_quality FROM events WHERE domain__id IN (1, 2) ORDER BY recognition_quality DESC, id "
               "OFFSET 11 LIMIT 7",
               true});
  // Qualities step by 0.25 with twenty of team A's rows on each, so the first sixty are those at
  // 0, 0.25 and 0.5. An order that lost the fractions would mix them with the rows at 0.75 and
  // sort the lot by id.
  t.push_back({"ordered by a number with fractions",
               [] {
                 auto q = NewQuery();
                 q->Select({F("event.id"), F("recognition.quality")})
                     .FromTable("events")
                     .Where(ScopeA())
                     .OrderBy({Sort{"recognition.quality", false, false}, Sort{"event.id", false, false}})
                     .Limit(60);
                 return q;
               },
               "SELECT id, recognition_quality FROM events WHERE domain__id IN (1, 2) ORDER BY recognition_quality, id "
               "LIMIT 60",
               true});
  t.push_back({"limit alone",
               [] {
                 auto q = NewQuery();
                 q->Select({F("event.id")}).FromTable("events").Where(ScopeA()).OrderBy({Sort{"event.id", true, false}}).Limit(4);
                 return q;
               },
               "SELECT id FROM events WHERE domain__id IN (1, 2) ORDER BY id DESC LIMIT 4", true});
  // GROUP BY without an aggregate gives the same ten cameras as DISTINCT does.
  t.push_back({"distinct cameras",
               [] {
                 auto q = NewQuery();
                 q->Distinct().Select({F("camera")}).FromTable("events").Where(ScopeA());
                 return q;
               },
               "SELECT camera_id FROM events WHERE domain__id IN (1, 2) GROUP BY camera_id"});
  // Here a missing object counts as one object, unlike in the plain distinct count above. The
  // expected SQL maps NULL to -1, which cannot collide with the generated objects 0 to 49. Each
  // camera sees five objects, for cam1 the objects 1, 11, 21, 31 and 41, and its two events
  // without an object add one more, making six.
  t.push_back({"distinct objects counted per camera (deduplicated before aggregation)",
               [] {
                 auto s = NewQuery();
                 s->DistinctOn({F("detector.quorvex.object.id")})
                     .Select({F("camera", "@camera"), F("event.id", "@n", "count")})
                     .FromTable("events")
                     .Where(ScopeA())
                     .GroupBy({"camera"});
                 auto q = NewQuery();
                 // The outer fields name the sub-query as "sub", without the @ it is given in
                 // FromSubquery. The count is already made inside, where the deduplication
                 // happens.
                 q->Select({F("camera", "@camera", "", "sub"), F("event.id", "@n", "count", "sub")}).FromSubquery(s, "@sub");
                 return q;
               },
               "SELECT camera_id AS camera, count(DISTINCT coalesce(detector_quorvex_object_id, -1)) AS n FROM events WHERE "
               "domain__id IN (1, 2) GROUP BY camera_id"});
  // day_of_week is expected to follow ISO, Monday 1 to Sunday 7. extract_minutes means whole
  // minutes since the epoch, not the minute within the hour, and coalesce_date puts the epoch in
  // place of a NULL.
  t.push_back({"built-in functions and an expression",
               [] {
                 auto q = NewQuery();
                 QueryField dow = F("time.utc", "@dow");
                 dow.BuiltinFunc = "day_of_week";
                 QueryField minutes = F("time.utc", "@minutes");
                 minutes.BuiltinFunc = "extract_minutes";
                 QueryField matched = F("listedItem.matchedEvent.time.utc", "@matched");
                 matched.BuiltinFunc = "coalesce_date";
                 QueryField sum;
                 // Adds two columns of the same row. Event g = 37 has face age 37 and object count
                 // 37 % 9 = 1, so its total is 38.
                 sum.Expression = std::make_shared<QueryFieldExpression>(
                     QueryFieldExpression{F("detector.face.age"), F("object.count"), "add", "@total"});
                 q->Select({F("event.id"), dow, minutes, matched, sum})
                     .FromTable("events")
                     .Where(ScopeA({C("camera", "eq", "cam7")}));
                 return q;
               },
               "SELECT id, extract(isodow FROM time_utc) AS dow, floor(extract(epoch FROM time_utc) / 60) AS minutes, "
               "coalesce(\"detector_listedItem_matched_event_time_utc\", 'epoch'::timestamptz) AS matched, "
               "detector_face_age + object_count AS total FROM events WHERE domain__id IN (1, 2) AND camera_id = 'cam7'"});
  // Three selected fields give four columns: the interval is a constant that reads no column, and
  // datetime.hour spreads into date and hour.
  t.push_back({"an interval and a composite field",
               [] {
                 auto q = NewQuery();
                 QueryField interval;
                 interval.TimeInterval = {"day", 5};
                 interval.Alias = "@iv";
                 q->Select({F("event.id"), interval, F("datetime.hour")})
                     .FromTable("events")
                     .Where(ScopeA({C("camera", "eq", "cam3")}));
                 return q;
               },
               "SELECT id, interval '5 days' AS iv, date, hour FROM events WHERE domain__id IN (1, 2) AND camera_id = 'cam3'"});
  // Team A has 200 events on cam5, so the step is 200 / 10 = 20 and rows 20, 40 and so on up to
  // 200 remain in time order. No two generated events share a time, which makes the row numbers
  // definite.
  t.push_back({"downsampled to ten points",
               [] {
                 auto inner = NewQuery();
                 inner->Select({F("time.utc"), F("recognition.quality")})
                     .FromTable("events")
                     .Where(ScopeA({C("camera", "eq", "cam5")}));
                 QueryField field;
                 field.Downsampling = Points(10);
                 auto q = NewQuery();
                 q->Select({field}).FromSubquery(inner, "");
                 return q;
               },
               "SELECT time_utc, recognition_quality FROM (SELECT time_utc, recognition_quality, row_number() OVER (ORDER BY "
               "time_utc) AS rn FROM events WHERE domain__id IN (1, 2) AND camera_id = 'cam5') r WHERE rn % (SELECT count(*) "
               "/ 10 FROM events WHERE domain__id IN (1, 2) AND camera_id = 'cam5') = 0"});
  // Face age 15 and object 15 meet at g = 15 and each 400 after it, eight events up to 2815, of
  // which 815 and 2015 belong to team B. The step of the case above would be 6 / 100 = 0 in
  // integer division, and a modulo by zero is an error in PostgreSQL, so the expected SQL simply
  // takes the six rows.
  t.push_back({"downsampling six rows to a hundred points keeps the six",
               [] {
                 auto inner = NewQuery();
                 inner->Select({F("time.utc"), F("recognition.quality")})
                     .FromTable("events")
                     .Where(ScopeA({C("detector.face.age", "eq", 15.0), C("detector.quorvex.object.id", "eq", 15.0)}));
                 QueryField field;
                 field.Downsampling = Points(100);
                 auto q = NewQuery();
                 q->Select({field}).FromSubquery(inner, "");
                 return q;
               },
               "SELECT time_utc, recognition_quality FROM events WHERE domain__id IN (1, 2) AND detector_face_age = 15 AND "
               "detector_quorvex_object_id = 15"});
}

// Each clause stands beside the WHERE text it must equal in effect, and the count is what gets
// compared. Negative text operations leave out rows without a plate, since strpos of NULL is NULL
// and never equals 0.
void FilterOperations(std::vector<TableQuery>& t) {
  // An empty "in" list is expected to restrict nothing. Camera groups are stored as one text
  // joined by chr(31) and compared element by element, so g1 does not match g10. In "like", * and
  // ? are the wildcards while % and _ are plain characters: x_y%* finds X_Y%3 but not XqY%4.
  // "contains" ignores case and reads its text literally, so a.b finds A.B1 but not AXB2. In the
  // "containsor" list, * has no term of its own; read as a wildcard it would match each plate. A
  // value that starts with @ names a column.
  const std::pair<Clause, std::string> ops[] = {
      {C("camera", "eq", "cam3"), "camera_id = 'cam3'"},
      {C("camera", "neq", "cam3"), "camera_id <> 'cam3'"},
      {C("recognition.quality", "gt", 20.0), "recognition_quality > 20"},
      {C("recognition.quality", "lt", 2.5), "recognition_quality < 2.5"},
      {C("detector.face.age", "gte", 70.0), "detector_face_age >= 70"},
      {C("detector.face.age", "lte", 3.0), "detector_face_age <= 3"},
      {C("camera", "in", L({"cam1", "cam2"})), "camera_id IN ('cam1', 'cam2')"},
      {C("camera", "nin", L({"cam1", "cam2"})), "camera_id NOT IN ('cam1', 'cam2')"},
      {C("camera", "in", L({})), "true"},
      {C("camera.group", "in", L({"g1", "g10"})),
       "'g1' = ANY(string_to_array(camera_group_id, chr(31))) OR 'g10' = ANY(string_to_array(camera_group_id, chr(31)))"},
      {C("detector.lpr.plate", "like", "K10E3"), "detector_lpr_plate = 'K10E3'"},
      {C("detector.lpr.plate", "like", "k*e?"), "upper(detector_lpr_plate) ~ '^K.*E.$'"},
      {C("detector.lpr.plate", "like", "x_y%*"), "detector_lpr_plate LIKE 'X!_Y!%%' ESCAPE '!'"},
      {C("detector.lpr.plate", "notlike", "*E*"), "strpos(lower(detector_lpr_plate), 'e') = 0"},
      {C("detector.lpr.plate", "isnull"), "detector_lpr_plate IS NULL"},
      {C("detector.lpr.plate", "isnotnull"), "detector_lpr_plate IS NOT NULL"},
      {C("detector.lpr.plate", "isnulloreq", "zz top3"), "detector_lpr_plate IS NULL OR detector_lpr_plate = 'zz top3'"},
      {C("detector.lpr.plate", "contains", "a.b"), "strpos(lower(detector_lpr_plate), 'a.b') > 0"},
      {C("detector.lpr.plate", "contains", "(2"), "strpos(detector_lpr_plate, '(2') > 0"},
      {C("detector.lpr.plate", "notcontains", "a.b"), "strpos(lower(detector_lpr_plate), 'a.b') = 0"},
      // A list where one text belongs is matched as its text, as any text is: not as a pattern.
      {C("detector.lpr.plate", "contains", L({"K10E3"})), "strpos(detector_lpr_plate, '[\"K10E3\"]') > 0"},
      {C("detector.lpr.plate", "containsor", L({"ZZ", "k(", "*"})),
       "strpos(lower(detector_lpr_plate), 'zz') > 0 OR strpos(lower(detector_lpr_plate), 'k(') > 0"},
      {C("detector.lpr.plate", "containsand", L({"x", "%"})),
       "strpos(lower(detector_lpr_plate), 'x') > 0 AND strpos(detector_lpr_plate, '%') > 0"},
      {C("detector.face.age", "gt", "@object_count"), "detector_face_age > object_count"},
  };
  for (const auto& [clause, where] : ops) {
    // The clause is captured by copy because the entry outlives the local array. Names repeat
    // where a field is tried with the same operation more than once, so they cannot serve as keys.
    t.push_back({fmt::format("filter {} {}", clause.Field, clause.Operation),
                 [clause] { return CountEvents(ScopeA({clause})); }, CountSQL(where)});
  }
  t.push_back({"a search phrase over two fields beside the caller's own clause",
               [] {
                 Filter f = ScopeA({C("detector.type", "eq", "plateRecognized")});
                 f.Search = "1";
                 // The search clauses are joined to each other by OR, and the group is joined to
                 // the caller's clause by AND. Unlike the "like" operation above, they take % as
                 // the wildcard.
                 f.AddSearchClause("camera", "%1%").AddSearchClause("detector.lpr.plate", "%1%");
                 return CountEvents(f);
               },
               CountSQL("detector_type = 'plateRecognized' AND (camera_id LIKE '%1%' OR detector_lpr_plate LIKE '%1%')")});
  // EXISTS counts an event once however many statuses it has, and the team comparison keeps one
  // tenant's status from marking another's event. Statuses exist for events 1 to 900, of which 600
  // are team A's.
  t.push_back({"a status of the event, read from the status view",
               [] { return CountEvents(ScopeA({C("status.event.id", "isnotnull")})); },
               "SELECT count(*) AS n FROM events e WHERE domain__id IN (1, 2) AND EXISTS (SELECT 1 FROM statuses s WHERE "
               "s.event_id = e.id AND s.team__id = e.team__id)"});
}

void Periods(std::vector<TableQuery>& t) {
  // The upper bound is the next midnight, exclusive, so the event at 23:59:59.5 counts and the one
  // 0.2 seconds into tomorrow does not. With g = 1440 and g = 2880, which land at 00:24 and 00:48
  // today, three events are expected.
  t.push_back({"today includes its last half second", [] { return CountEvents(Period("today")); },
               CountSQL(fmt::format("time_utc >= {0} AND time_utc < {0} + interval '1 day'", kDayStart))});
  // Both sides are shifted before the dates are compared, since a Moscow day starts at 21:00 UTC.
  // The event at 23:59:59.5 UTC already belongs to the next Moscow date.
  t.push_back({"today in Moscow", [] { return CountEvents(Period("today", "Europe/Moscow")); },
               CountSQL("(time_utc + interval '3 hours')::date = (timezone('UTC', now()) + interval '3 hours')::date")});
  t.push_back({"yesterday", [] { return CountEvents(Period("yesterday")); },
               CountSQL(fmt::format("time_utc >= {0} - interval '1 day' AND time_utc < {0}", kDayStart))});
  // The week starts on Monday but ends with today, not with Sunday, so tomorrow's event stays out
  // even when it falls in the same week.
  t.push_back({"this week", [] { return CountEvents(Period("this_week")); },
               CountSQL(fmt::format("time_utc >= date_trunc('week', {0}) AND time_utc < {0} + interval '1 day'", kDayStart))});
  // Stepping back from the first of the month gives a whole calendar month of whatever length. In
  // January it runs from 1 December up to, but not including, 1 January.
  t.push_back({"previous month", [] { return CountEvents(Period("previous_month")); },
               CountSQL(fmt::format(
                   "time_utc >= date_trunc('month', {0}) - interval '1 month' AND time_utc < date_trunc('month', {0})",
                   kDayStart))});
  // A window that slides with the clock and does not start at midnight. Its upper end is the
  // current time, which shuts out events dated later today.
  t.push_back({"last 7 days", [] { return CountEvents(Period("last_7_days")); },
               CountSQL("time_utc >= timezone('UTC', now()) - interval '7 days' AND time_utc <= timezone('UTC', now())")});
  // No bound at either end, so tomorrow's event counts too and the total is 2002.
  t.push_back({"forever", [] { return CountEvents(Period("forever")); }, CountSQL("true")});
  // The expected SQL cuts times to the second before comparing, so an event a fraction of a second
  // after the upper bound would still be inside it.
  t.push_back({"user-defined bounds, both inclusive",
               [] {
                 // Midnight is worked out when the query is built, not when the table is, because
                 // the SQL beside it takes its day from now() when it runs.
                 const Instant midnight(std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()));
                 Filter f = ScopeA();
                 // The two-hour offset goes with the instant and does not move it: the expected
                 // bounds are still UTC midnights.
                 f.Period = TimePeriod{"userdefined", ZonedTime{midnight - std::chrono::days(20), std::chrono::hours(2)},
                                       ZonedTime{midnight - std::chrono::days(15), std::chrono::hours(2)}, ""};
                 return CountEvents(f);
               },
               CountSQL(fmt::format("date_trunc('second', time_utc) >= {0} - interval '20 days' AND date_trunc('second', "
                                    "time_utc) <= {0} - interval '15 days'",
                                    kDayStart))});
}

void JoinsAndSets(std::vector<TableQuery>& t) {
  // Face age 7 means g % 80 = 7, which is always cam7, while alerts exist for cam0 to cam6 alone.
  // Each expected row therefore has a NULL severity, and a condition on alerts placed in the outer
  // WHERE would lose them all.
  t.push_back({"left join of the tenant's alerts",
               [] {
                 auto q = NewQuery();
                 q->Select({F("camera", "@camera", "", "events"), F("alert.severity", "@severity", "", "al")})
                     .FromTable("events")
                     .Where(ScopeA({C("detector.face.age", "eq", 7.0)}))
                     .Joins({Join{"LEFT", "@al", "alerts", nullptr, {{"camera", "camera", "", "eq"}}, {}}});
                 return q;
               },
               fmt::format("SELECT e.camera_id AS camera, a.severity FROM events e LEFT JOIN {} a ON e.camera_id = a.camera_id "
                           "WHERE e.domain__id IN (1, 2) AND e.detector_face_age = 7",
                           kAlertsA)});
  t.push_back({"inner join with a condition group",
               [] {
                 auto q = NewQuery();
                 // The first condition has no connector because nothing precedes it, and the
                 // second adds the domain with "and". An alert pairs with an event when both
                 // camera and domain agree.
                 JoinConditionGroup g{{{"camera", "camera", "", "eq"}, {"domain.id", "domain.id", "and", "eq"}}, "and"};
                 q->Select({F("event.id", "@n", "count", "events")})
                     .FromTable("events")
                     .Where(ScopeA())
                     .JoinTableWithGroups("INNER", "alerts", {g});
                 return q;
               },
               fmt::format("SELECT count(e.id) AS n FROM events e JOIN {} a ON e.camera_id = a.camera_id AND e.domain__id = "
                           "a.domain__id WHERE e.domain__id IN (1, 2)",
                           kAlertsA)});
  // The expected SQL is an inner join. Alerts without a matching event come out with a NULL event
  // domain, which fails the condition on domains 1 and 2. Ages below 3 occur on cam0 to cam2, so
  // the alerts of cam3 to cam6 are such rows.
  t.push_back({"right join keeps only the tenant's rows",
               [] {
                 auto q = NewQuery();
                 q->Select({F("event.id", "@n", "count", "events")})
                     .FromTable("events")
                     .Where(ScopeA({C("detector.face.age", "lt", 3.0)}))
                     .JoinTable("RIGHT", "alerts", {{"camera", "camera", "", "eq"}});
                 return q;
               },
               fmt::format("SELECT count(e.id) AS n FROM events e JOIN {} a ON e.camera_id = a.camera_id WHERE e.domain__id "
                           "IN (1, 2) AND e.detector_face_age < 3",
                           kAlertsA)});
  // The second condition compares an event's own time with @latest, a column that exists only as
  // an alias inside the sub-query. Cameras without alerts drop out, and the others keep the events
  // older than their last alert.
  t.push_back({"join of a sub-query",
               [] {
                 auto latest = NewQuery();
                 latest->Select({F("camera"), F("time.utc", "@latest", "max")})
                     .FromTable("alerts")
                     .Where(ScopeA())
                     .GroupBy({"camera"});
                 auto q = NewQuery();
                 q->Select({F("event.id", "@n", "count", "events")})
                     .FromTable("events")
                     .Where(ScopeA())
                     .JoinSubquery("INNER", latest, "@la", {{"camera", "camera", "", "eq"}, {"time.utc", "@latest", "", "lt"}});
                 return q;
               },
               "SELECT count(e.id) AS n FROM events e JOIN (SELECT camera_id, max(time_utc) AS latest FROM alerts WHERE "
               "domain__id IN (1, 2) GROUP BY camera_id) la ON e.camera_id = la.camera_id AND e.time_utc < la.latest WHERE "
               "e.domain__id IN (1, 2)"});
  // Returns a new set on each call, so the cases that use it share no query object. They capture
  // the lambda by copy, as it goes out of scope before they run.
  auto high = [] {
    auto set = NewQuery();
    set->Select({F("camera")}).FromTable("alerts").Where(ScopeA({C("alert.severity", "eq", "high")}));
    return set;
  };
  // High alerts cover cam0 to cam6, which gives 7 * 200 events plus the two extra on cam1, 1402 in
  // all.
  t.push_back({"cameras in the set of high alerts",
               [high] {
                 auto q = CountEvents(ScopeA());
                 q->RelatesToSet({RelationToSet{{"camera"}, "IN", high()}});
                 return q;
               },
               CountSQL("camera_id IN (SELECT camera_id FROM alerts WHERE domain__id IN (1, 2) AND severity = 'high')")});
  // The complement of the case above: cam7 to cam9 with 600 events. NOT IN would match nothing if
  // the set held a NULL, but each alert in the fixture has a camera.
  t.push_back({"cameras outside the set",
               [high] {
                 auto q = CountEvents(ScopeA());
                 q->RelatesToSet({RelationToSet{{"camera"}, "NOT IN", high()}});
                 return q;
               },
               CountSQL("camera_id NOT IN (SELECT camera_id FROM alerts WHERE domain__id IN (1, 2) AND severity = 'high')")});
  t.push_back({"a domain equal to a one-row set",
               [] {
                 auto set = NewQuery();
                 // max reduces the set to one row, which a comparison with = requires, since
                 // PostgreSQL rejects a scalar sub-query that returns several. Low alerts reach
                 // domain 2 within team A's scope, so the 1000 events of domain 2 are counted.
                 set->Select({F("domain.id", "@d", "max")}).FromTable("alerts").Where(ScopeA({C("alert.severity", "eq", "low")}));
                 auto q = CountEvents(ScopeA());
                 q->RelatesToSet({RelationToSet{{"domain.id"}, "EQUAL", set}});
                 return q;
               },
               CountSQL("domain__id = (SELECT max(domain__id) FROM alerts WHERE domain__id IN (1, 2) AND severity = 'low')")});
  // Camera and time are matched as a pair, because the time alone could belong to another camera.
  // The outer query is given no filter, yet the expected SQL limits it to the team's domains as
  // well. Fixture times do not repeat, so one row per camera is expected, ten in all.
  t.push_back({"latest value of each camera through a set of two fields",
               [] {
                 auto inner = NewQuery();
                 inner->Select({F("camera"), F("time.utc", "@max_time", "max")})
                     .FromTable("events")
                     .Where(ScopeA())
                     .GroupBy({"camera"});
                 auto q = NewQuery();
                 q->Distinct()
                     .Select({F("camera", "@key", "", "events"), F("time.utc", "", "", "events")})
                     .FromTable("events")
                     .RelatesToSet({RelationToSet{{"camera", "time.utc"}, "IN", inner}});
                 return q;
               },
               "SELECT DISTINCT camera_id AS key, time_utc FROM events WHERE domain__id IN (1, 2) AND (camera_id, time_utc) IN "
               "(SELECT camera_id, max(time_utc) FROM events WHERE domain__id IN (1, 2) GROUP BY camera_id)"});
}

void Tenants(std::vector<TableQuery>& t) {
  // The counterpart of team A's scope: g % 3 = 2 gives domain 3 exactly 1000 events.
  t.push_back({"team B sees its own domain only", [] { return Count("events", Scope(kTeamB, {3})); },
               "SELECT count(*) AS n FROM events WHERE domain__id = 3"});
  // Statuses are limited by team and by domain. In the fixture both conditions pick the same 600
  // rows, 300 for each of the two status names.
  t.push_back({"statuses by team and domains",
               [] {
                 auto q = NewQuery();
                 q->Select({F("statuses.name"), F("statuses.event.id", "@n", "count")})
                     .FromTable("statuses")
                     .Where(ScopeA())
                     .GroupBy({"statuses.name"});
                 return q;
               },
               fmt::format("SELECT status, count(*) AS n FROM statuses WHERE team__id = '{}' AND domain__id IN (1, 2) GROUP BY "
                           "status",
                           kTeamA)});
  // Audit events are limited by team alone. Team A owns the odd g, and g = 5 sits in domain 3, so
  // a domain filter would cut its 60 rows to 40. Odd rows share one event type, which leaves a
  // single group.
  t.push_back({"audit events by team",
               [] {
                 auto q = NewQuery();
                 q->Select({F("audit.event.type"), F("event.id", "@n", "count")})
                     .FromTable("audit_events")
                     .Where(ScopeA())
                     .GroupBy({"audit.event.type"});
                 return q;
               },
               fmt::format("SELECT event_type, count(*) AS n FROM audit_events WHERE team__id = '{}' GROUP BY event_type", kTeamA)});
  // The team condition must reach the joined table too. Team A has 20 audit entries in each of
  // domains 1 and 2, so its 2002 events give 40040 pairs. Team B has as many entries in those
  // domains, and letting them in would double the count.
  t.push_back({"events joined to audit events read the team's audit entries only",
               [] {
                 auto q = NewQuery();
                 q->Select({F("event.id", "@n", "count", "events")})
                     .FromTable("events")
                     .Where(ScopeA())
                     .Joins({Join{"INNER", "@au", "audit_events", nullptr, {{"domain.id", "domain.id", "", "eq"}}, {}}});
                 return q;
               },
               fmt::format("SELECT count(e.id) AS n FROM events e JOIN audit_events a ON a.domain__id = e.domain__id AND "
                           "a.team__id = '{}' WHERE e.domain__id IN (1, 2)",
                           kTeamA)});
}

}  // namespace

// Returns a new table on each call. The entries own their text and captured values, so they stay
// usable after the functions that added them have returned.
std::vector<TableQuery> QueryTable() {
  std::vector<TableQuery> t;
  Aggregates(t);
  FilterOperations(t);
  Periods(t);
  JoinsAndSets(t);
  Tenants(t);
  return t;
}

}  // namespace zc::data::engine::testing
