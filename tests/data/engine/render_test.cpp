// Rendering of queries to SQL: the statement's parts, filters, field rendering and name rules,
// deduplication before aggregation, and the query's JSON form.
#include <functional>

#include <gtest/gtest.h>

#include "render_fixture.h"

namespace zc::data::engine {
namespace {

using namespace testing;

// Covers what surrounds the filter: the table name, paging, the cache setting, the switch to the
// status view and the checks on names that go into the SQL as text.
TEST(Statement, TablesLimitsCacheAndStatusRouting) {
  Query q;
  // Unscoped() lets the table be read without a tenant filter. A query that has neither is refused
  // with "no tenant scope for table events", as the JSON test below shows.
  q.FromTable("events").Limit(10).Unscoped();
  auto s = q.ToSQL(*kPG, Tables(), Descriptors(), nullptr);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->text, "SELECT * FROM events LIMIT ?");
  EXPECT_EQ(ArgsText(s->args), "10");
  // The flag given to the ClickHouse builder adds the cache setting at the very end, after LIMIT.
  // The temporary builder lives until the end of the full expression, which is long enough for
  // Text.
  EXPECT_EQ(Text(q, *NewClickHouseBuilder(true)), "SELECT * FROM events LIMIT ? SETTINGS use_query_cache = true");
  EXPECT_EQ(Text(q, *kPG), Text(q, *kPG)) << "rendering twice gives the same text";

  Query offset_only;
  // An offset alone is an error and not silently dropped, because the rows returned would
  // otherwise not be the ones asked for.
  offset_only.FromTable("events").Offset(20).Unscoped();
  EXPECT_EQ(Text(offset_only, *kPG), "error: build limit and offset clause: offset without limit is not supported");
  EXPECT_EQ(Text(Query(), *kPG), "error: table or subquery should be specified");

  // A status field is read from the status view, which is never split into PREWHERE.
  Query status;
  status.FromTable("events").Where(Domains({7}, {C("status.name", "eq", "new")}));
  EXPECT_EQ(Text(status, *kCH), "SELECT * FROM events_status WHERE events_status.domain__id IN (?) AND events_status.status=?");
  EXPECT_EQ(status.GetTable(), "events") << "the query is not changed";
  Query status_field;
  // Naming a status field in the select list is enough to switch the table; no clause on it is
  // needed. The scope's column prefix follows the switch to events_status.
  status_field.Select({F("status.name")}).FromTable("events").Where(Domains({7}));
  EXPECT_EQ(Text(status_field, *kPG), "SELECT \"status\" FROM events_status WHERE events_status.\"domain__id\" IN (?)");

  Query unknown;
  // A table name is written into the statement as text and cannot be bound as an argument, so an
  // unknown one has to stop the rendering.
  unknown.FromTable("evil; DROP").Unscoped();
  EXPECT_EQ(Text(unknown, *kPG), "error: unknown table evil; DROP");
  Query zone;
  // The zone also ends up as a quoted literal in the statement, so its name is checked first, even
  // though this query selects no time field.
  zone.FromTable("events").WithResultTimezone("Nowhere/Town").Unscoped();
  EXPECT_EQ(Text(zone, *kPG), "error: unknown time zone: Nowhere/Town");
}

// The same filter is rendered for both dialects, then with another table, with a join and with a
// foreign prefix, to pin which conditions may move to PREWHERE.
TEST(Statement, PrewhereOnClickHouseOnly) {
  Query q;
  // One clause of each kind: the plain comparison on camera can go to PREWHERE, while the pattern
  // on plate stays in WHERE.
  q.FromTable("events").Where(Domains({1, 2}, {C("camera", "eq", "c1"), C("plate", "like", "K*")}));
  EXPECT_EQ(Text(q, *kCH),
            "SELECT * FROM events PREWHERE events.domain__id IN (?,?) AND events.camera_id=? WHERE "
            "lower(events.detector_lpr_plate) LIKE lower(?)");
  // Arguments run through PREWHERE first and WHERE after it: two domains, the camera, then the
  // pattern, with "K*" already turned into "K%".
  EXPECT_EQ(ArgsOf(q, *kCH), "1 2 c1 K%");
  EXPECT_EQ(Text(q, *kPG),
            "SELECT * FROM events WHERE events.\"domain__id\" IN (?,?) AND events.\"camera_id\"=? AND "
            "lower(events.\"detector_lpr_plate\") LIKE lower(?)");
  // The copy keeps the filter and changes just the table. The column prefixes follow the new name,
  // and lpr_events gets no PREWHERE even on ClickHouse.
  Query lpr = q;
  lpr.FromTable("lpr_events");
  EXPECT_EQ(Text(lpr, *kCH),
            "SELECT * FROM lpr_events WHERE lpr_events.domain__id IN (?,?) AND lpr_events.camera_id=? AND "
            "lower(lpr_events.detector_lpr_plate) LIKE lower(?)");
  // With a join, everything goes to WHERE; the joined table is read through its tenant's rows.
  Query joined = q;
  // The condition reads left field, right field, relation, operator: events.camera_id on the left,
  // alerts.camera_id on the right.
  joined.JoinTable("LEFT", "alerts", {{"camera", "camera", "", "eq"}});
  EXPECT_EQ(Text(joined, *kCH),
            "SELECT * FROM events ANY LEFT JOIN (SELECT * FROM alerts WHERE alerts.domain__id IN (?,?)) alerts ON "
            "events.camera_id=alerts.camera_id WHERE events.domain__id IN (?,?) AND events.camera_id=? AND "
            "lower(events.detector_lpr_plate) LIKE lower(?)");
  // The scope is bound twice. The joined table's sub-query stands before the outer WHERE in the
  // text, so its "1 2" comes first and the outer "1 2 c1 K%" follows.
  EXPECT_EQ(ArgsOf(joined, *kCH), "1 2 1 2 c1 K%");
  // A clause of another table goes to WHERE.
  Query other;
  // No join declares "j" here. The prefix is rendered as given, and it alone decides that the
  // clause does not belong to the table being read.
  other.FromTable("events").Where(Domains({1}, {C("camera", "eq", "c1", "j")}));
  EXPECT_EQ(Text(other, *kCH), "SELECT * FROM events PREWHERE events.domain__id IN (?) WHERE j.camera_id=?");
}

// Checks how queries nest: as a set to compare with, as the source of rows and as a joined table,
// together with the shapes of join conditions and the errors for incomplete ones.
TEST(Statement, SetRelationsSubqueriesAndJoins) {
  auto set = NewQuery();
  // Both relations below share this query. It is rendered once for each, so its domain argument
  // appears twice in the outer statement.
  set->Select({F("camera")}).FromTable("alerts").Where(Domains({1}));
  RelationToSet one{{"camera"}, "IN", set};
  // Two fields make a row value in parentheses, while the single field of the relation above is
  // written bare.
  RelationToSet two{{"camera", "time.utc"}, "NOT IN", set};
  Query q;
  q.FromTable("events").Where(Domains({1})).RelatesToSet({one, two});
  EXPECT_EQ(Text(q, *kPG),
            "SELECT * FROM events WHERE events.\"domain__id\" IN (?) AND \"camera_id\" IN (SELECT \"camera_id\" FROM alerts "
            "WHERE alerts.\"domain__id\" IN (?)) AND (\"camera_id\",\"time_utc\") NOT IN (SELECT \"camera_id\" FROM alerts "
            "WHERE alerts.\"domain__id\" IN (?))");
  // One domain for the outer table and one for each rendering of the set, in the order they stand
  // in the text.
  EXPECT_EQ(ArgsOf(q, *kPG), "1 1 1");
  Query no_filter;
  // EQUAL renders as "=". Even with Unscoped(), the outer table is limited to domain 1, which
  // comes from the set's own filter.
  no_filter.FromTable("events").RelatesToSet({RelationToSet{{"camera"}, "EQUAL", set}}).Unscoped();
  // The outer table takes the scope found in the set.
  EXPECT_EQ(Text(no_filter, *kCH),
            "SELECT * FROM events PREWHERE events.domain__id IN (?) WHERE camera_id = (SELECT camera_id FROM alerts PREWHERE "
            "alerts.domain__id IN (?))");
  Query bad = no_filter;
  bad.RelatesToSet({RelationToSet{{"camera"}, "LIKE", set}});
  EXPECT_EQ(Text(bad, *kPG), "error: unknown set relation operator");
  // A relation with no fields has nothing to put on the left of IN, so it is refused whatever the
  // set is.
  bad.RelatesToSet({RelationToSet{{}, "IN", set}});
  EXPECT_EQ(Text(bad, *kPG), "error: subquery and field should be specified");

  auto inner = NewQuery();
  // The alias is written without its "@" after AS. The outer query refers to it as "@cam", which
  // tells the renderer that this is an alias and not a descriptor's name.
  inner->Select({F("camera", "@cam")}).FromTable("events").Where(Domains({3}));
  Query outer;
  // The outer query needs no scope of its own: it reads the sub-query, and that one carries domain
  // 3.
  outer.Select({F("@cam")}).FromSubquery(inner, "@dataset").Limit(5);
  EXPECT_EQ(Text(outer, *kPG),
            "SELECT \"cam\" FROM (SELECT \"camera_id\" AS cam FROM events WHERE events.\"domain__id\" IN (?)) AS dataset LIMIT ?");
  // The inner query's domain is bound before the outer limit, because the sub-query stands first
  // in the text.
  EXPECT_EQ(ArgsOf(outer, *kPG), "3 5");

  // Joins: keyword, table or sub-query, alias, conditions (plain AND, plain OR, groups).
  Query join;
  join.FromTable("events").JoinTable("INNER", "t1", {{"a", "c", "", "eq"}});
  // Joins replaces the whole list, so the join set by JoinTable one line earlier is gone and the
  // text has a single one. The table's alias "b", and not t1, then prefixes the right-hand column.
  join.Joins({Join{"INNER", "@b", "t1", nullptr, {{"a", "c", "", "eq"}}, {}}}).Unscoped();
  // INNER stays as it is on ClickHouse, whereas the LEFT and RIGHT joins below gain ANY there.
  EXPECT_EQ(Text(join, *kCH), "SELECT * FROM events INNER JOIN t1 b ON events.a=b.c");
  EXPECT_EQ(Text(join, *kPG), "SELECT * FROM events INNER JOIN t1 b ON \"events\".\"a\"=\"b\".\"c\"");
  // Inside a group, the third string of a condition links it to the one before: "or" on the second
  // gives (a=c OR a<>a). The string after the list links the group to its neighbours.
  JoinConditionGroup g1{{{"a", "c", "", "eq"}, {"a", "a", "or", "neq"}}, "or"};
  JoinConditionGroup g2{{{"c", "c", "", "gt"}}, "or"};
  Query groups;
  // A lone group gets one pair of parentheses, and its own "or" has nothing to link to.
  groups.FromTable("events").Unscoped().JoinTableWithGroups("LEFT", "alerts", {g1});
  EXPECT_EQ(Text(groups, *kCH), "SELECT * FROM events ANY LEFT JOIN alerts ON (events.a=alerts.c OR events.a<>alerts.a)");
  // JoinTableWithGroups appends, so the list is emptied first; otherwise the earlier join would be
  // rendered as well. With two groups an outer pair of parentheses encloses the whole OR.
  groups.Joins({}).JoinTableWithGroups("LEFT", "alerts", {g1, g2});
  EXPECT_EQ(Text(groups, *kCH),
            "SELECT * FROM events ANY LEFT JOIN alerts ON ((events.a=alerts.c OR events.a<>alerts.a) OR (events.c>alerts.c))");
  // Plain conditions and groups together: the plain ones marked "or" are gathered in parentheses
  // and ANDed with the rest. Without the parentheses, AND would bind tighter than OR and the join
  // would match other rows.
  groups.Joins({Join{"RIGHT", "", "alerts", nullptr, {{"a", "a", "", "eq"}, {"c", "c", "or", "lt"}, {"c", "a", "or", "gt"}},
                     {JoinConditionGroup{{{"a", "c", "", "eq"}}, "and"}}}});
  EXPECT_EQ(Text(groups, *kCH),
            "SELECT * FROM events ANY RIGHT JOIN alerts ON events.a=alerts.a AND (events.c<alerts.c OR events.c>alerts.a) AND "
            "(events.a=alerts.c)");
  groups.Joins({Join{"INNER", "", "alerts", nullptr, {}, {}}});
  EXPECT_EQ(Text(groups, *kCH), "SELECT * FROM events INNER JOIN alerts ON ");
  // An unknown link between conditions and an unknown comparison, as in the next case, end in the
  // same error.
  groups.Joins({Join{"INNER", "", "alerts", nullptr, {}, {JoinConditionGroup{{{"a", "c", "", "eq"}, {"a", "c", "xor", "eq"}}, "and"}}}});
  EXPECT_EQ(Text(groups, *kCH), "error: invalid operation");
  groups.Joins({Join{"INNER", "", "alerts", nullptr, {{"a", "c", "", "between"}}, {}}});
  EXPECT_EQ(Text(groups, *kCH), "error: invalid operation");
  // The join's keyword is checked by the dialect, and the message is wrapped with the step that
  // failed.
  groups.Joins({Join{"ASOF", "", "alerts", nullptr, {}, {}}});
  EXPECT_EQ(Text(groups, *kPG), "error: build join clause: unsupported join type for dialect");
  // A join needs a table's name or a sub-query; here both are absent.
  groups.Joins({Join{"INNER", "", "", nullptr, {}, {}}});
  EXPECT_EQ(Text(groups, *kPG), "error: table or query for join should be specified");
  auto joined = NewQuery();
  joined->Select({F("camera")}).FromTable("alerts").Where(Domains({1}));
  // JoinSubquery replaces the earlier joins, so the incomplete one above no longer counts and the
  // missing alias is what gets reported.
  groups.JoinSubquery("LEFT", joined, "", {{"camera", "camera", "", "eq"}});
  EXPECT_EQ(Text(groups, *kPG), "error: subquery alias should be specified");
  groups.JoinSubquery("LEFT", joined, "@al", {{"camera", "camera", "", "eq"}});
  // groups was marked Unscoped, yet the outer events table is limited to domain 1: the scope is
  // taken over from the joined sub-query. Both placeholders stand for that domain.
  EXPECT_EQ(Text(groups, *kPG),
            "SELECT * FROM events LEFT JOIN (SELECT \"camera_id\" FROM alerts WHERE alerts.\"domain__id\" IN (?)) AS al ON "
            "\"events\".\"camera_id\"=\"al\".\"camera_id\" WHERE events.\"domain__id\" IN (?)");
}

// One query with nearly every clause pins their order in the text, the order of their arguments
// and where a time zone is applied.
TEST(Statement, GroupingHavingOrderingAndZones) {
  Query q;
  Having having;
  // The aggregate is repeated in HAVING as an expression and not through its alias, so count(id)
  // appears there although the select list calls it n.
  having.Field = F("id", "", "count");
  having.Operation = "gt";
  having.Value = Value(int64_t{2});
  // "date" and "hour" are computed from time_utc once a zone is set, so that they follow local
  // days. For max the zone is applied outside the aggregate: the latest moment is found first and
  // converted afterwards. The count is left without a zone.
  q.Select({F("date"), F("hour"), F("time.utc", "@last", "max"), F("id", "@n", "count")})
      .FromTable("events")
      .Where(Domains({4}))
      .GroupBy({"date", "hour", "camera"})
      .Having(having)
      .OrderBy({Sort{"quality", true, false}, Sort{"hour", false, false}})
      .Limit(3)
      .Offset(6)
      .WithResultTimezone("Europe/Moscow");
  // The number field is cast for ordering, while "hour" is sorted by its output name. GROUP BY and
  // the order's tail repeat the full expressions, and camera_id takes part in both without being
  // selected.
  EXPECT_EQ(Text(q, *kPG),
            "SELECT ((time_utc AT TIME ZONE 'UTC') AT TIME ZONE 'Europe/Moscow')::date AS \"date\",EXTRACT(HOUR FROM "
            "(time_utc AT TIME ZONE 'UTC') AT TIME ZONE 'Europe/Moscow')::integer AS \"hour\","
            "(max(\"time_utc\") AT TIME ZONE 'UTC') AT TIME ZONE 'Europe/Moscow' AS last,count(\"id\") AS n FROM events "
            "WHERE events.\"domain__id\" IN (?) GROUP BY ((time_utc AT TIME ZONE 'UTC') AT TIME ZONE 'Europe/Moscow')::date,"
            "EXTRACT(HOUR FROM (time_utc AT TIME ZONE 'UTC') AT TIME ZONE 'Europe/Moscow')::integer,\"camera_id\" HAVING count(\"id\")>? ORDER BY CAST(\"recognition_quality\" AS NUMERIC) DESC,\"hour\" ASC,"
            // A page of groups ends its order in the group.
            "((time_utc AT TIME ZONE 'UTC') AT TIME ZONE 'Europe/Moscow')::date,EXTRACT(HOUR FROM (time_utc AT TIME ZONE "
            "'UTC') AT TIME ZONE 'Europe/Moscow')::integer,\"camera_id\" LIMIT ? OFFSET ?");
  // Domain 4, the HAVING bound 2, limit 3, offset 6.
  EXPECT_EQ(ArgsOf(q, *kPG), "4 2 3 6");
  EXPECT_EQ(Text(q, *kCH),
            "SELECT toDate(toTimeZone(time_utc, 'Europe/Moscow')) AS date,toHour(toTimeZone(time_utc, 'Europe/Moscow')) AS "
            "hour,toTimeZone(max(time_utc), 'Europe/Moscow') AS last,count(id) AS n FROM events PREWHERE "
            "events.domain__id IN (?) GROUP BY toDate(toTimeZone(time_utc, 'Europe/Moscow')),toHour(toTimeZone(time_utc, "
            "'Europe/Moscow')),camera_id HAVING count(id)>? ORDER BY "
            "toInt64(recognition_quality) DESC,hour ASC,toDate(toTimeZone(time_utc, 'Europe/Moscow')),"
            "toHour(toTimeZone(time_utc, 'Europe/Moscow')),camera_id LIMIT ?,?");
  // ClickHouse's "LIMIT ?,?" takes the offset first, so the last two arguments are 6 3 here and 3
  // 6 on PostgreSQL. Changing the text without the arguments would return the wrong page.
  EXPECT_EQ(ArgsOf(q, *kCH), "4 2 6 3");
  // Virtual time fields follow the zone in the select list and in the grouping.
  Query hours;
  // The zone matters for grouping as well: an event late on Sunday in UTC already falls into
  // Monday's ISO week in Tokyo.
  hours.Select({F("week")}).FromTable("events").Where(Domains({4})).GroupBy({"week"}).WithResultTimezone("Asia/Tokyo");
  EXPECT_EQ(Text(hours, *kCH),
            "SELECT toISOWeek(toTimeZone(time_utc, 'Asia/Tokyo')) AS week FROM events PREWHERE events.domain__id IN (?) "
            "GROUP BY toISOWeek(toTimeZone(time_utc, 'Asia/Tokyo'))");
  // The copy takes the changed Having and leaves q as it was. HAVING accepts comparisons, and
  // "between" is not among them.
  Query unknown_op = q;
  having.Operation = "between";
  unknown_op.Having(having);
  EXPECT_EQ(Text(unknown_op, *kPG), "error: invalid operation");
}

// A paged level's order ends in what makes its rows unique, so that pages read one after another
// are slices of one order: with rows the request's sort items leave equal, PostgreSQL returned
// them in another order for each page, and the pages skipped some rows and repeated others.
TEST(Statement, APagedOrderEndsInWhatMakesARowUnique) {
  // Returns a new query by value, so a case can add its limit or offset without touching the
  // others.
  auto plain = [] {
    Query q;
    q.Select({F("id"), F("camera")}).FromTable("events").Where(Domains({4})).OrderBy({Sort{"camera", false, false}});
    return q;
  };
  // The text up to the end of the requested order. The cases built on it append just what paging
  // adds, which keeps the difference visible.
  const std::string select = "SELECT \"id\",\"camera_id\" FROM events WHERE events.\"domain__id\" IN (?) ORDER BY \"camera_id\" ASC";
  // The builders are borrowed from the fixture's namespace-scope pointers, which outlive the test.
  // Queries are stored as functions and built when their case runs.
  const struct {
    const char* name;
    std::function<Query()> query;
    const DialectQueryBuilder* builder;
    std::string text;
  } cases[] = {
      {"a page of a table: its row's place there", [&] { return plain().Limit(10).Offset(20); }, kPG.get(),
       select + ",events.tableoid,events.ctid LIMIT ? OFFSET ?"},
      {"the first page too", [&] { return plain().Limit(10); }, kTS.get(),
       select + ",events.tableoid,events.ctid LIMIT ?"},
      {"the statuses table",
       [] {
         // The statuses table is scoped by team and by domains together, so both have to be set.
         // The row's place is added after an order that already sorts by id.
         Filter f = Domains({4});
         f.TeamID = "t";
         Query q;
         q.Select({F("id")}).FromTable("statuses").Where(f).OrderBy({Sort{"id", true, false}}).Limit(5);
         return q;
       },
       kPG.get(),
       "SELECT \"id\" FROM statuses WHERE statuses.\"team__id\"=? AND statuses.\"domain__id\" IN (?) ORDER BY \"id\" DESC,"
       "statuses.tableoid,statuses.ctid LIMIT ?"},
      {"a page of groups: the group",
       [] {
         // object is grouped but not selected, and the order still has to end in it: two groups of
         // one camera with equal counts differ in nothing else.
         Query q;
         q.Select({F("camera"), F("id", "@n", "count")})
             .FromTable("events")
             .Where(Domains({4}))
             .GroupBy({"camera", "object"})
             .OrderBy({Sort{"@n", true, false}})
             .Limit(10);
         return q;
       },
       kCH.get(),
       "SELECT camera_id,count(id) AS n FROM events PREWHERE events.domain__id IN (?) GROUP BY camera_id,object_id ORDER BY "
       "n DESC,camera_id,object_id LIMIT ?"},
      // Not paged: the whole answer, in the order asked; also read up to the service's bound of an
      // answer (all its rows or a refusal), unless from an offset.
      {"no limit", plain, kPG.get(), select},
      {"the bound of a whole answer", [&] { return plain().Capped(11); }, kPG.get(), select + " LIMIT ?"},
      {"the bound from an offset", [&] { return plain().Offset(5).Capped(11); }, kPG.get(),
       select + ",events.tableoid,events.ctid LIMIT ? OFFSET ?"},
      // No place of a row to be had (a view, a sub-query, DISTINCT): every column of the select
      // list, by its position; a composite field is its parts' columns.
      {"a status view",
       [] {
         // The positions count columns and not select items: status is 1 and the two parts of pair
         // are 2 and 3. Counting items would stop at 2 and leave column c out of the order.
         Query q;
         q.Select({F("status.name"), F("pair", "", "", "events_status")})
             .FromTable("events")
             .Where(Domains({4}))
             .OrderBy({Sort{"status.name", false, false}})
             .Limit(3);
         return q;
       },
       kPG.get(),
       "SELECT \"status\",\"events_status\".\"a\",\"events_status\".\"c\" FROM events_status WHERE "
       "events_status.\"domain__id\" IN (?) ORDER BY \"status\" ASC,1,2,3 LIMIT ?"},
      {"a sub-query",
       [&] {
         // The sub-query is not paged itself, so its text stays exactly as in the unpaged case;
         // the tail is added to the outer level alone.
         Query q;
         q.Select({F("id")}).FromSubquery(std::make_shared<Query>(plain()), "@s").OrderBy({Sort{"id", false, false}}).Limit(3);
         return q;
       },
       kPG.get(), "SELECT \"id\" FROM (" + select + ") AS s ORDER BY \"id\" ASC,1 LIMIT ?"},
      {"distinct",
       [] {
         // PostgreSQL requires the ORDER BY expressions of a SELECT DISTINCT to be in the select
         // list. A row's place would break that, while a position refers to a selected column.
         Query q;
         q.Distinct().Select({F("camera")}).FromTable("events").Where(Domains({4})).OrderBy({Sort{"camera", false, false}}).Limit(3);
         return q;
       },
       kPG.get(), "SELECT DISTINCT \"camera_id\" FROM events WHERE events.\"domain__id\" IN (?) ORDER BY \"camera_id\" ASC,1 LIMIT ?"},
      // ClickHouse takes a number there for a position only where a setting says so.
      {"ClickHouse", [&] { return plain().Limit(10); }, kCH.get(),
       "SELECT id,camera_id FROM events PREWHERE events.domain__id IN (?) ORDER BY camera_id ASC LIMIT ?"},
      // Nothing to end it with: every column ("*") of a view, an aggregate over all rows.
      {"every column of a view",
       [] {
         // The clause on status.name moves the read to the view, and with no select list there are
         // no positions to name.
         Query q;
         q.FromTable("events").Where(Domains({4}, {C("status.name", "eq", "new")})).OrderBy({Sort{"status.name", false, false}}).Limit(3);
         return q;
       },
       kPG.get(),
       "SELECT * FROM events_status WHERE events_status.\"domain__id\" IN (?) AND events_status.\"status\"=? ORDER BY "
       "\"status\" ASC LIMIT ?"},
      {"an aggregate over all rows",
       [] {
         // Without GROUP BY the aggregate gives a single row, so there is no tie to settle.
         Query q;
         q.Select({F("id", "@n", "count")}).FromTable("events").Where(Domains({4})).OrderBy({Sort{"@n", false, false}}).Limit(3);
         return q;
       },
       kPG.get(), "SELECT count(\"id\") AS n FROM events WHERE events.\"domain__id\" IN (?) ORDER BY \"n\" ASC LIMIT ?"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Text(c.query(), *c.builder), c.text) << c.name;
  }
}

// Thinning a series to about Number points takes a different shape in each dialect: an aggregate
// with parameters, a filter over row numbers, or lttb unpacked into rows.
TEST(Statement, DownsamplingShapes) {
  auto ds = std::make_shared<Downsampling>();
  // First is the axis the series is ordered by, Second the value, and Number how many points are
  // wanted.
  ds->First = F("time.utc");
  ds->Second = F("quality");
  ds->Number = 100;
  QueryField field;
  field.Downsampling = ds;
  auto inner = NewQuery();
  inner->Select({F("time.utc"), F("quality")}).FromTable("events").Where(Domains({5})).Limit(1000);
  Query q;
  // The sub-query gets no alias here. PostgreSQL and TimescaleDB write their own, x and
  // downsampled, and ClickHouse does without.
  q.Select({field}).FromSubquery(inner, "");
  EXPECT_EQ(Text(q, *kCH),
            "SELECT largestTriangleThreeBuckets(100)(time_utc, recognition_quality) FROM (SELECT time_utc,recognition_quality "
            "FROM events PREWHERE events.domain__id IN (?) LIMIT ?)");
  // Keeps the rows whose number divides by the step, which is the row count over 100. For 1000
  // rows the step is 10 and rows 10, 20 and so on up to 1000 remain, 100 in all. For 50 rows the
  // integer division gives 0, and greatest raises it to 1 so that no row is lost and mod does not
  // divide by zero.
  EXPECT_EQ(Text(q, *kPG),
            "SELECT \"time_utc\", \"recognition_quality\" FROM (SELECT \"time_utc\",\"recognition_quality\","
            "row_number() over (order by \"time_utc\") FROM events WHERE events.\"domain__id\" IN (?) LIMIT ?) x WHERE "
            "mod(row_number, (SELECT greatest(count(*) / 100, 1) FROM events WHERE events.\"domain__id\" IN (?))) = 0");
  // The scope is bound again at the end, because the count reads the table a second time in a
  // sub-query of its own.
  EXPECT_EQ(ArgsOf(q, *kPG), "5 1000 5");
  // lttb returns one packed series. unnest turns it into rows with the columns time and value,
  // which are renamed to the original columns so that the answer has the same names as in the
  // other dialects.
  EXPECT_EQ(Text(q, *kTS),
            "SELECT time as \"time_utc\", value as \"recognition_quality\" FROM unnest((SELECT lttb(\"time_utc\", "
            "\"recognition_quality\", 100) FROM (SELECT \"time_utc\",\"recognition_quality\" FROM events WHERE "
            "events.\"domain__id\" IN (?) LIMIT ?) AS downsampled))");
}

// Two tables: clauses with their text and arguments in two dialects, then clauses with the error
// that three dialects must agree on.
TEST(Filters, ClauseOperations) {
  struct Case {
    // A like value with "*" or "?" becomes a pattern that ignores case: "K*0?E" gives K%0_E under
    // lower(). Without either sign the text goes unchanged into a plain LIKE, so "100%" keeps its
    // percent sign as a wildcard. A literal "_" or backslash is escaped only in the first form.
    Clause clause;
    // contains searches for literal text here, so "a.b" is bound as it is. In the camera.group
    // case "in" splits the stored string into its parts and asks for an overlap, while "nin"
    // compares the whole string.
    const char* clickhouse;
    // contains is a regular expression match here, so a single value is escaped before it is
    // bound: "a.b" becomes a\.b, and "(" becomes \( and stays a valid pattern.
    const char* postgres;
    // The expected arguments, joined by blanks. Where the dialects bind different values, the
    // ClickHouse ones stand before a bar and the PostgreSQL ones after it.
    const char* args;
  } cases[] = {
      {C("time.utc", "eq", "V"), "events.time_utc=?", "events.\"time_utc\"=?", "V"},
      {C("camera", "neq", "x", "Cam"), "cam.camera_id<>?", "cam.\"camera_id\"<>?", "x"},
      {C("quality", "gte", 5.0), "events.recognition_quality>=?", "events.\"recognition_quality\">=?", "5"},
      {C("camera", "in", List({"a", "b"})), "events.camera_id IN (?,?)", "events.\"camera_id\" IN (?,?)", "a b"},
      {C("camera", "nin", List({1.0})), "events.camera_id NOT IN (?)", "events.\"camera_id\" NOT IN (?)", "1"},
      {C("camera", "in", List({})), "", "", ""},
      {C("camera.group", "in", List({"g1", "g2"})), "hasAny(splitByChar('\x1f', assumeNotNull(events.camera_group_id)), [?,?])",
       "string_to_array(events.\"camera_group_id\", '\x1f') && ARRAY [?,?]", "g1 g2"},
      {C("camera.group", "nin", List({"g1"})), "events.camera_group_id NOT IN (?)", "events.\"camera_group_id\" NOT IN (?)", "g1"},
      {C("plate", "like", "K*0?E"), "lower(events.detector_lpr_plate) LIKE lower(?)", "lower(events.\"detector_lpr_plate\") LIKE lower(?)", "K%0_E"},
      {C("plate", "like", "a_b\\c*"), "lower(events.detector_lpr_plate) LIKE lower(?)", "lower(events.\"detector_lpr_plate\") LIKE lower(?)", "a\\_b\\\\c%"},
      {C("plate", "like", "abc"), "events.detector_lpr_plate LIKE ?", "events.\"detector_lpr_plate\" LIKE ?", "abc"},
      {C("plate", "like", "100%"), "events.detector_lpr_plate LIKE ?", "events.\"detector_lpr_plate\" LIKE ?", "100%"},
      {C("plate", "notlike", "K*"), "lower(events.detector_lpr_plate) NOT LIKE lower(?)", "lower(events.\"detector_lpr_plate\") NOT LIKE lower(?)", "K%"},
      {C("plate", "isnull"), "events.detector_lpr_plate IS NULL", "events.\"detector_lpr_plate\" IS NULL", ""},
      {C("plate", "isnotnull"), "events.detector_lpr_plate IS NOT NULL", "events.\"detector_lpr_plate\" IS NOT NULL", ""},
      {C("camera", "isnulloreq", "V", "p"), "(p.camera_id IS NULL OR p.camera_id = ?)", "(p.\"camera_id\" IS NULL OR p.\"camera_id\" = ?)", "V"},
      {C("date", "eq", "2024-01-02"), "events.date=parseDateTimeBestEffortOrNull(?)", "events.\"date\"=?", "2024-01-02"},
      {C("plate", "contains", "a.b"), "multiSearchAnyCaseInsensitiveUTF8(ifNull(events.detector_lpr_plate, ''), [?])=1",
       "(events.\"detector_lpr_plate\" ~* ?)=true", "a.b|a\\.b"},
      {C("plate", "notcontains", "("), "multiSearchAnyCaseInsensitiveUTF8(ifNull(events.detector_lpr_plate, ''), [?])=0",
       "(events.\"detector_lpr_plate\" ~* ?)=false", "(|\\("},
      {C("plate", "containsor", List({"a", "b"})), "multiSearchAnyCaseInsensitiveUTF8(ifNull(events.detector_lpr_plate, ''), [?, ?])",
       "events.\"detector_lpr_plate\" ~* ANY(ARRAY[?, ?])", "a b"},
      {C("plate", "containsand", List({"x"})),
       "arrayAll(x -> x > 0, multiSearchAllPositionsCaseInsensitiveUTF8(ifNull(events.detector_lpr_plate, ''), [?]))",
       "(SELECT bool_and(events.\"detector_lpr_plate\" ~* pattern) FROM unnest(ARRAY[?]) AS pattern)", "x"},
      {C("plate", "containsor", List({})), "", "", ""},
      // A value naming another column compares the two columns.
      {C("quality", "gt", "@c"), "events.recognition_quality > c", "events.\"recognition_quality\" > \"c\"", ""},
      {C("camera", "isnulloreq", "@cam"), "(events.camera_id IS NULL OR events.camera_id = cam)",
       "(events.\"camera_id\" IS NULL OR events.\"camera_id\" = \"cam\")", ""},
      {C("plate", "like", "@x"), "events.detector_lpr_plate LIKE ?", "events.\"detector_lpr_plate\" LIKE ?", "@x"},
  };
  for (const auto& c : cases) {
    for (auto [b, want] : {std::pair{kCH.get(), c.clickhouse}, std::pair{kPG.get(), c.postgres}}) {
      // A filter without domains renders on its own; the demand for a tenant scope comes from the
      // query and not from the filter.
      Filter f;
      f.Clauses = {c.clause};
      // "events" becomes the column prefix unless the clause brings its own, which is written in
      // lower case: "Cam" gives cam.camera_id.
      auto out = f.ToSQL(*b, Descriptors(), "events");
      ASSERT_TRUE(out) << c.clause.Field << " " << c.clause.Operation << ": " << out.error().Message();
      // An empty list for "in" or "containsor" yields no text at all, so such a clause does not
      // narrow the result.
      EXPECT_EQ(out->text, want) << c.clause.Field << " " << c.clause.Operation;
      std::string args = c.args;
      // With "a.b|a\.b", ClickHouse is checked against the part before the bar and PostgreSQL
      // against the part after it. Without a bar both are checked against the same string, so no
      // expected argument may contain one.
      if (auto bar = args.find('|'); bar != std::string::npos) {
        args = b == kCH.get() ? args.substr(0, bar) : args.substr(bar + 1);
      }
      EXPECT_EQ(ArgsText(out->args), args) << c.clause.Field << " " << c.clause.Operation;
    }
  }

  struct Failure {
    // The bound on matched text is inclusive: 1024 bytes pass and 1025 fail. A list inside a list
    // is measured as its JSON text, so 1024 letters plus two quotes and two brackets make 1028
    // bytes and are refused.
    Clause clause;
    // An empty text means that the clause must render without an error.
    const char* error;
  } failures[] = {
      {C("camera", "between", List({1.0, 2.0})), "invalid operation"},
      {C("camera", "eq", "@x y"), "invalid alias: @x y"},
      {C("camera", "in", "@other"), "failed to convert set values: unsupported slice type: string"},
      {C("camera", "in", 3.0), "failed to convert set values: unsupported slice type: float64"},
      {C("camera", "nin", Value()), "failed to convert set values: unsupported slice type: <nil>"},
      {C("camera", "eq", "@c", ""), ""},
      {C("camera", "between", "@c"), "invalid operation"},
      {C("params", "eq", "x"), "field [params] can't be used for query. invalid field"},
      {C("duration", "eq", "x"), "field [duration] can't be used for query. invalid field"},
      {C("pair", "eq", "x"), "field [pair] can't be used for query. invalid field"},
      {C("nothing", "eq", "x"), "invalid alias: nothing"},
      {C("camera", "eq", "x", "p q"), "invalid prefix: p q"},
      // A text to match is bounded, in every dialect, also as an item of a list or as JSON text.
      {C("plate", "contains", std::string(kMaxMatchedTextBytes, 'x')), ""},
      {C("plate", "notcontains", std::string(kMaxMatchedTextBytes + 1, 'x')), "text to match too long: at most 1024 bytes"},
      {C("plate", "containsor", List({"x", std::string(kMaxMatchedTextBytes + 1, 'x')})),
       "text to match too long: at most 1024 bytes"},
      {C("plate", "containsand", List({List({std::string(kMaxMatchedTextBytes, 'x')})})),
       "text to match too long: at most 1024 bytes"},
  };
  // The messages must not depend on the dialect, so every failure runs through the three builders.
  for (const auto* b : {kPG.get(), kTS.get(), kCH.get()}) {
    for (const auto& f : failures) {
      Filter filter;
      filter.Clauses = {f.clause};
      auto out = filter.ToSQL(*b, Descriptors(), "events");
      // There is no error to compare for these cases, so the loop moves on before the checks that
      // read one.
      if (*f.error == 0) {
        EXPECT_TRUE(out) << f.clause.Operation << ": " << out.error().Message();
        continue;
      }
      // This has to be an ASSERT, because the next line reads the error, which a successful result
      // does not have.
      ASSERT_FALSE(out) << f.clause.Operation;
      EXPECT_EQ(out.error().Message(), f.error);
    }
  }
  Filter invalid_field;
  invalid_field.Clauses = {C("params", "eq", "x")};
  // Is() compares the kind of error and not its message, so a caller can recognise an invalid
  // field whatever its name is.
  EXPECT_TRUE(Is(invalid_field.ToSQL(*kPG, Descriptors(), "").error(), ErrInvalidField()));

  // A json field can be selected but not filtered; a datetimeperiod field can be neither.
  EXPECT_FALSE(IsValidTypeForFilter("json"));
  EXPECT_TRUE(IsValidTypeForQuery("json"));
  EXPECT_FALSE(IsValidTypeForFilter("datetimeperiod"));
  EXPECT_FALSE(IsValidTypeForQuery("datetimeperiod"));
  EXPECT_EQ(WildcardToSQLLike("K*0?E"), "K%0_E");
  EXPECT_EQ(WildcardToSQLLike("50%_\\"), "50\\%\\_\\\\");
}

// Follows a filter's parts into the statement: the search group, the scope that suits the table,
// the period, and the split between PREWHERE and WHERE.
TEST(Filters, SearchScopePeriodAndPrewhereSplit) {
  // The search phrase's clauses form one OR group; the caller's own clauses stay ANDed.
  Filter search = Domains({1}, {C("plate", "like", "c1*"), C("camera", "eq", "b")});
  // Search holds the phrase, but the statement is built from the clauses added below. Their
  // patterns are bound as passed, percent signs included.
  search.Search = "x";
  search.AddSearchClause("a", "%x%").AddSearchClause("c", "%x%");
  auto s = search.ToSQL(*kPG, Descriptors(), "events");
  ASSERT_TRUE(s) << s.error().Message();
  // The OR group needs its parentheses: AND binds tighter, so without them a match in column c
  // would be enough on its own and would bypass the scope.
  EXPECT_EQ(s->text,
            "events.\"domain__id\" IN (?) AND lower(events.\"detector_lpr_plate\") LIKE lower(?) AND events.\"camera_id\"=? "
            "AND (CAST(events.\"a\" AS TEXT) LIKE ? OR CAST(events.\"c\" AS TEXT) LIKE ?)");
  EXPECT_EQ(ArgsText(s->args), "1 c1% b %x% %x%");
  // A single search clause needs no parentheses, and with no table given the column has no prefix.
  Filter single;
  single.Search = "x";
  single.AddSearchClause("a", "%x%");
  EXPECT_EQ(single.ToSQL(*kPG, Descriptors(), "")->text, "CAST(\"a\" AS TEXT) LIKE ?");
  EXPECT_EQ(single.ToSQL(*kCH, Descriptors(), "")->text, "toString(a) LIKE ?");
  // A phrase that starts with "@" is text like any other, not a column's name.
  Filter at;
  // In an ordinary comparison such a value would be read as a column: "eq" with "@c" compares two
  // columns. AddSearchClause has to bind it as an argument instead.
  at.Search = "@x*";
  at.AddSearchClause("a", "@x%");
  auto atText = at.ToSQL(*kPG, Descriptors(), "");
  ASSERT_TRUE(atText) << atText.error().Message();
  EXPECT_EQ(atText->text, "CAST(\"a\" AS TEXT) LIKE ?");
  EXPECT_EQ(ArgsText(atText->args), "@x%");

  // Scope by the table: team for audit and unit events, domains elsewhere.
  Filter scoped = Domains({1, 2});
  // Team and domains are both set, so the expectations below depend on the table's name alone.
  scoped.TeamID = "t-1";
  EXPECT_EQ(scoped.ToSQL(*kCH, Descriptors(), "audit_events")->text, "audit_events.team__id=?");
  EXPECT_EQ(scoped.ToSQL(*kCH, Descriptors(), "unit_events")->text, "unit_events.team__id=?");
  EXPECT_EQ(scoped.ToSQL(*kCH, Descriptors(), "events")->text, "events.domain__id IN (?,?)");
  // statuses uses both parts of the scope, the team first, so its arguments follow in that order
  // too.
  EXPECT_EQ(scoped.ToSQL(*kCH, Descriptors(), "statuses")->text, "statuses.team__id=? AND statuses.domain__id IN (?,?)");
  // With no table name the domains are used, and the column stands without a prefix.
  EXPECT_EQ(scoped.ToSQL(*kCH, Descriptors(), "")->text, "domain__id IN (?,?)");

  // PREWHERE: scope, period and plain comparisons of the own table; WHERE the rest.
  Filter split = Domains({9}, {C("camera", "eq", "c"), C("plate", "like", "p"), C("camera", "eq", "d", "j")});
  // The period's four values are its type, start, end and zone. A relative type needs no bounds,
  // since the server's clock supplies them, and so it binds no arguments.
  split.Period = TimePeriod{"last_1_hour", {}, {}, ""};
  auto p = split.ToSQLWithPrewhere(*kCH, Descriptors(), "events");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->prewhere,
            "events.domain__id IN (?) AND events.time_utc >= toTimeZone(now(), 'UTC') - INTERVAL 1 hour AND "
            "events.time_utc <= toTimeZone(now(), 'UTC') AND events.camera_id=?");
  EXPECT_EQ(p->where, "events.detector_lpr_plate LIKE ? AND j.camera_id=?");
  // One argument list serves both parts, PREWHERE's first: 9 and c, then p and d for WHERE. The
  // period adds nothing between them.
  EXPECT_EQ(ArgsText(p->args), "9 c p d");
  // A userdefined period without a start or an end would not limit anything, so it is an error and
  // not an open range.
  Filter bad_period = Domains({9});
  bad_period.Period = TimePeriod{"userdefined", {}, {}, ""};
  EXPECT_EQ(bad_period.ToSQL(*kPG, Descriptors(), "events").error().Message(),
            "build time period clause: period start or period end should be specified. invalid period value");
  // IsValid agrees with the rendering: the domains alone do not make up for a broken period.
  EXPECT_FALSE(bad_period.IsValid());
  EXPECT_FALSE(Filter().IsValid());
  // One bound is enough. With the start set, the same filter becomes valid although the end is
  // still absent.
  bad_period.Period->From = FromReading(2024, 1, 1, 0, 0, 0);
  EXPECT_TRUE(bad_period.IsValid());
}

// Renders single select items without a statement around them, then checks which table names a
// query accepts.
TEST(Fields, NameRulesAndSelectItems) {
  struct Case {
    QueryField field;
    // The zone for time fields. It applies to time.utc and to a maximum of it but not to a count,
    // and it turns "date" from a stored column into an expression over time_utc. UTC is written
    // out like any other zone.
    const char* zone;
    const char* clickhouse;
    const char* postgres;
  };
  // A time interval takes precedence over the field's name: "ignored" has no descriptor and would
  // be an error if it were looked up.
  QueryField interval;
  interval.Field = "ignored";
  interval.TimeInterval = {"day", 5};
  QueryField bad_interval = interval;
  // The interval's type is written into the statement and not bound, so a type outside the known
  // words has to be refused.
  bad_interval.TimeInterval.Type = "day'; DROP";
  QueryField now;
  // The "$" marks a built-in that stands alone, without a column; the same name without it is
  // refused.
  now.BuiltinFunc = "$now()";
  QueryField bare_now;
  bare_now.BuiltinFunc = "now()";
  // Without the "$", the built-in is applied to the field's column. Both dialects count days from
  // Monday as 1 to Sunday as 7, so the results agree.
  QueryField dow = F("time.utc", "@dow");
  dow.BuiltinFunc = "day_of_week";
  // A composite expands to its parts' columns. One alias or aggregate cannot serve several
  // columns, so both are dropped here, while the prefix is put on each part in lower case.
  QueryField composite = F("pair", "@ignored", "count");
  composite.Prefix = "T";
  QueryField prefixed = F("camera");
  prefixed.Prefix = "Cam";
  QueryField distinct = F("id", "@n", "count");
  distinct.Distinct = true;
  QueryField add;
  // An expression holds the two operands, the operator's name and the alias: "add" gives a+c AS s.
  add.Expression = std::make_shared<QueryFieldExpression>(QueryFieldExpression{F("a"), F("c"), "add", "@s"});
  QueryField bad_op;
  bad_op.Expression = std::make_shared<QueryFieldExpression>(QueryFieldExpression{F("a"), F("c"), "modulo", ""});
  // An alias must start with "@" and is lowered: "@Total" gives total, and "Total" is an error. As
  // a field, "@visits" refers to an alias, while "visits" is looked up as a descriptor and fails.
  // "loop" contains itself, so its expansion must end in an error and not run on without end.
  const Case cases[] = {
      {F("camera", "@Total"), "", "camera_id AS total", "\"camera_id\" AS total"},
      {F("camera", "Total"), "", "error: invalid alias: Total", "error: invalid alias: Total"},
      {F("camera", "@"), "", "camera_id AS ", "\"camera_id\" AS "},
      {F("@count"), "", "`count`", "\"count\""},
      {F("@visits"), "", "visits", "\"visits\""},
      {F("visits"), "", "error: invalid alias: visits", "error: invalid alias: visits"},
      {composite, "", "t.a,t.c", "\"t\".\"a\",\"t\".\"c\""},
      {F("pair"), "Europe/Moscow", "a,c", "\"a\",\"c\""},
      {F("loop"), "", "error: field [loop] can't be used for query. invalid field",
       "error: field [loop] can't be used for query. invalid field"},
      {F("bad.key"), "", "error: field [bad.key] can't be used for query. invalid field",
       "error: field [bad.key] can't be used for query. invalid field"},
      {F("time.utc", "", "count"), "UTC", "count(time_utc)", "count(\"time_utc\")"},
      {F("time.utc", "@m", "max"), "UTC", "toTimeZone(max(time_utc), 'UTC') AS m",
       "(max(\"time_utc\") AT TIME ZONE 'UTC') AT TIME ZONE 'UTC' AS m"},
      {F("time.utc"), "Asia/Tokyo", "toTimeZone(time_utc, 'Asia/Tokyo') AS time_utc",
       "(\"time_utc\" AT TIME ZONE 'UTC') AT TIME ZONE 'Asia/Tokyo' AS \"time_utc\""},
      {F("time.utc", "@at"), "Asia/Tokyo", "toTimeZone(time_utc, 'Asia/Tokyo') AS at",
       "(\"time_utc\" AT TIME ZONE 'UTC') AT TIME ZONE 'Asia/Tokyo' AS at"},
      {F("date"), "Asia/Tokyo", "toDate(toTimeZone(time_utc, 'Asia/Tokyo')) AS date",
       "((time_utc AT TIME ZONE 'UTC') AT TIME ZONE 'Asia/Tokyo')::date AS \"date\""},
      {F("date", "@d"), "", "date AS d", "\"date\" AS d"},
      {interval, "", " INTERVAL 5 day", " INTERVAL '5 day'"},
      {bad_interval, "", "error: invalid time interval type: day'; DROP", "error: invalid time interval type: day'; DROP"},
      {add, "", "a+c AS s", "\"a\"+\"c\" AS s"},
      {bad_op, "", "error: invalid math operator", "error: invalid math operator"},
      {now, "", "now()", "now()"},
      {bare_now, "", "error: invalid builtin function: now()", "error: invalid builtin function: now()"},
      {dow, "", "toDayOfWeek(time_utc) AS dow", "extract(isodow from \"time_utc\") AS dow"},
      {prefixed, "", "cam.camera_id", "\"cam\".\"camera_id\""},
      {distinct, "", "count(DISTINCT id) AS n", "count(DISTINCT \"id\") AS n"},
      {F("id", "", "median"), "", "error: apply aggregation function to column: invalid aggregation function",
       "error: apply aggregation function to column: invalid aggregation function"},
  };
  for (const auto& c : cases) {
    for (auto [b, want] : {std::pair{kCH.get(), c.clickhouse}, std::pair{kPG.get(), c.postgres}}) {
      auto out = c.field.ToSQLWithTimezone(*b, Descriptors(), c.zone);
      // The result and the error go through one comparison, so a case can expect a failure in one
      // dialect and text in the other.
      EXPECT_EQ(out ? *out : "error: " + out.error().Message(), want) << c.field.Field << " " << c.field.Alias;
    }
  }
  // row_number is known to PostgreSQL, where the downsampling above uses it; ClickHouse's builder
  // must refuse it and not emit a call.
  QueryField row_number = F("time.utc");
  row_number.BuiltinFunc = "row_number";
  auto ch = row_number.ToSQL(*kCH, Descriptors());
  ASSERT_FALSE(ch);
  EXPECT_EQ(ch.error().Message(), "apply builtin function to column: invalid builtin function");

  // Tables: the dictionary's, lpr_events, and plain names of status views.
  for (const char* ok : {"events", "lpr_events", "events_status", "Audit_Events_status", "status_view"}) {
    Query q;
    q.FromTable(ok).Unscoped();
    EXPECT_EQ(Text(q, *kPG), std::string("SELECT * FROM ") + ok) << ok;
  }
  // Containing "status" is not enough: a blank, a quote or a semicolon disqualifies the name. Case
  // matters for the dictionary's tables, so EVENTS is unknown.
  for (const char* bad : {"events status", "x'status", "status;", "nothing", "EVENTS", ""}) {
    Query q;
    q.FromTable(bad).Unscoped();
    EXPECT_NE(Text(q, *kPG).find("error: "), std::string::npos) << bad;
  }
}

// An aggregate with DISTINCT ON is rewritten to deduplicate first when an outer query merely
// passes its fields through. DISTINCT ON works after grouping: with three rows of one object in
// one hour the literal form counts 3, while the rewritten form keeps one row and counts 1.
TEST(Dedup, DistinctKeyedAggregatesDeduplicateFirst) {
  // Builds a new query on each call, so the cases below can change its grouping or fields without
  // affecting one another.
  auto aggregate = [] {
    auto s = NewQuery();
    QueryField key = F("object");
    s->DistinctOn({key})
        .Select({F("hour", "@hour"), F("id", "@cnt", "count")})
        .FromTable("events")
        .Where(Domains({1}))
        .GroupBy({"hour"});
    return s;
  };
  // The outer fields repeat the inner ones under the sub-query's prefix, and that is what triggers
  // the rewriting. "Sub" and "@CNT" show that the match ignores case.
  auto marked_text = [&](const DialectQueryBuilder& b) {
    Query outer;
    QueryField h = F("hour", "@hour");
    h.Prefix = "sub";
    QueryField n = F("id", "@CNT", "count");
    n.Prefix = "Sub";
    outer.Select({h, n}).FromSubquery(aggregate(), "@sub");
    return Text(outer, b);
  };
  // The innermost query selects the key and then the columns that the grouping and the aggregate
  // need. The outer level reads the finished count as sub.cnt and does not count again.
  EXPECT_EQ(marked_text(*kPG),
            "SELECT \"sub\".\"hour\" AS hour,\"sub\".\"cnt\" AS cnt FROM (SELECT \"hour\" AS hour,count(\"id\") AS cnt FROM "
            "(SELECT DISTINCT ON (\"object_id\") \"object_id\",\"hour\",\"id\" FROM events WHERE events.\"domain__id\" IN (?)) "
            "AS deduplicated GROUP BY \"hour\") AS sub");
  // ClickHouse drops the projection.
  EXPECT_EQ(marked_text(*kCH),
            "SELECT hour AS hour,count(id) AS cnt FROM (SELECT DISTINCT ON (object_id) object_id,hour,id FROM events "
            "PREWHERE events.domain__id IN (?)) AS deduplicated GROUP BY hour");
  // Alone, or when the key is also grouped, the aggregate renders literally.
  EXPECT_EQ(Text(*aggregate(), *kCH),
            "SELECT DISTINCT ON (object_id) hour AS hour,count(id) AS cnt FROM events PREWHERE events.domain__id IN (?) "
            "GROUP BY hour");
  auto grouped = aggregate();
  // GroupBy replaces the grouping, which now includes the key. The rewriting is off, and the outer
  // count stays an aggregate over sub.id.
  grouped->GroupBy({"hour", "object"});
  Query outer;
  QueryField h = F("hour", "@hour");
  h.Prefix = "sub";
  QueryField n = F("id", "@cnt", "count");
  n.Prefix = "sub";
  outer.Select({h, n}).FromSubquery(grouped, "@sub");
  EXPECT_EQ(Text(outer, *kPG),
            "SELECT \"sub\".\"hour\" AS hour,count(\"sub\".\"id\") AS cnt FROM (SELECT DISTINCT ON (\"object_id\") \"hour\" AS "
            "hour,count(\"id\") AS cnt FROM events WHERE events.\"domain__id\" IN (?) GROUP BY \"hour\",\"object_id\") AS sub");
  // Fields without the sub-query's prefix, or with another aggregation, are no projection.
  Query plain;
  plain.Select({F("hour", "@hour"), F("id", "@cnt", "count")}).FromSubquery(aggregate(), "@sub");
  EXPECT_EQ(Text(plain, *kPG).find("deduplicated"), std::string::npos);
  Query other_agg;
  // The inner query offers count(id) as cnt. Asking for max(id) under that alias is a different
  // value, so it may not be read as the finished column.
  QueryField m = F("id", "@cnt", "max");
  m.Prefix = "sub";
  other_agg.Select({h, m}).FromSubquery(aggregate(), "@sub");
  EXPECT_EQ(Text(other_agg, *kPG).find("deduplicated"), std::string::npos);
  // A field that is both a key and a select field is selected once, in its key's place.
  auto twice = aggregate();
  // Select replaces the fields, and object is now both the key and the first of them.
  twice->Select({F("object", "@object"), F("hour", "@hour"), F("id", "@cnt", "count")});
  Query twice_outer;
  // h and n are reused from above; o adds the key so that the outer fields match the inner ones
  // again.
  QueryField o = F("object", "@object");
  o.Prefix = "sub";
  twice_outer.Select({o, h, n}).FromSubquery(twice, "@sub");
  EXPECT_NE(Text(twice_outer, *kPG).find("SELECT DISTINCT ON (\"object_id\") \"object_id\",\"hour\",\"id\" FROM"), std::string::npos)
      << Text(twice_outer, *kPG);
}

// Covers which builder calls append and which replace, raw SQL parts, and the JSON form written
// out and read back.
TEST(QueryModel, BuildersAndJSONForm) {
  Query q;
  // JoinTable replaces the list, so the join on "a" is gone and just "b" is left.
  // JoinTableWithGroups appends.
  q.JoinTableWithGroups("LEFT", "a", {}).JoinTable("INNER", "b", {});
  EXPECT_EQ(q.GetJoins().size(), 1u);
  EXPECT_EQ(q.GetJoins()[0].Table, "b");
  q.JoinTableWithGroups("LEFT", "c", {}).JoinTableWithGroups("LEFT", "d", {});
  EXPECT_EQ(q.GetJoins().size(), 3u);
  // JoinSubqueryWithGroups replaces too: the three joins collected so far become one.
  q.JoinSubqueryWithGroups("LEFT", NewQuery(), "@s", {});
  EXPECT_EQ(q.GetJoins().size(), 1u);
  Query raw;
  // Raw fields take the place of the selected ones, so camera_id is not in the text. The raw
  // condition loses its WHERE and is ANDed to the filter in parentheses.
  raw.Select({F("camera")}).SelectRaw("count(*) AS total").FromTable("events").Where(Domains({1})).WhereRaw("WHERE x = ?", {Value(int64_t{5})});
  EXPECT_EQ(Text(raw, *kPG), "SELECT count(*) AS total FROM events WHERE events.\"domain__id\" IN (?) AND (x = ?)");
  // The filter's domain comes before the raw text's value, as in the statement.
  EXPECT_EQ(ArgsOf(raw, *kPG), "1 5");
  raw.WhereRaw("x = ?", {});
  EXPECT_EQ(Text(raw, *kPG), "error: raw WHERE text should start with WHERE");
  // The scope stays outside the raw text's own OR.
  raw.WhereRaw("WHERE x = ? OR 1=1", {Value(int64_t{5})});
  // Without the parentheses "domain AND x = ? OR 1=1" would be true for every row, because AND
  // binds tighter than OR, and the domain would no longer limit anything.
  EXPECT_EQ(Text(raw, *kPG), "SELECT count(*) AS total FROM events WHERE events.\"domain__id\" IN (?) AND (x = ? OR 1=1)");
  Query own;
  // With no filter in front, the raw text is used word for word, its own WHERE included and
  // without added parentheses.
  own.SelectRaw("count(*) AS total").FromTable("events").WhereRaw("WHERE x = ? OR 1=1", {Value(int64_t{5})}).Unscoped();
  EXPECT_EQ(Text(own, *kPG), "SELECT count(*) AS total FROM events WHERE x = ? OR 1=1");

  Query logged;
  // This query has no scope and would not render, but its JSON form can still be written.
  logged.FromTable("events").WhereRaw("WHERE a = ?", {Value(int64_t{5})});
  auto json = logged.MarshalJSON();
  ASSERT_TRUE(json);
  // Unset lists and sub-queries are written as null and not left out, and raw arguments keep their
  // JSON type: 5 stays a number.
  EXPECT_EQ(*json,
            R"({"Distinct":false,"Fields":null,"RawFields":"","Table":"events","Subquery":null,"SubqueryAlias":"","Joins":null,)"
            R"("Filter":null,"RawWhereClauses":"WHERE a = ?","RawWhereArgs":[5],"RelationsToSets":null,"GroupBy":null,)"
            R"("Limit":0,"Offset":0,"OrderBy":null,"RawText":"","RawArgs":null})");
  auto inner = NewQuery();
  Filter f = Domains({3}, {C("camera", "in", List({"x"}))});
  f.TeamID = "t";
  // The start keeps its own offset of three hours in the JSON form, and the missing end is written
  // as null.
  f.Period = TimePeriod{"userdefined", FromReading(2024, 5, 1, 8, 0, 0, std::chrono::hours(3)), {}, "Europe/Moscow"};
  // The two flags of Sort are descending and day of week, in that order.
  inner->Select({F("camera", "@c")}).FromTable("events").Where(f).OrderBy({Sort{"camera", true, true}});
  Query outer;
  outer.FromSubquery(inner, "@dataset").Limit(2);
  auto nested = outer.MarshalJSON();
  ASSERT_TRUE(nested);
  EXPECT_NE(nested->find(R"("Subquery":{"Distinct":false,"Fields":[{"Field":"camera","Alias":"@c","Prefix":"","Distinct":false,)"
                         R"("TimeInterval":{"Type":"","Value":0},"AggregationFunc":"","BuiltinFunc":"","Expression":null,)"
                         R"("Downsampling":null}])"),
            std::string::npos)
      << *nested;
  EXPECT_NE(nested->find(R"("Filter":{"version":0,"period":{"type":"userdefined","from":"2024-05-01T08:00:00+03:00","to":null,)"
                         R"("timezone":"Europe/Moscow"},"clauses":[{"field":"camera","operation":"in","prefix":"","value":["x"]}],)"
                         R"("team_id":"t","search":"","Domains":[3]})"),
            std::string::npos)
      << *nested;
  EXPECT_NE(nested->find(R"("OrderBy":[{"field":"camera","desc":true,"dayOfWeek":true}])"), std::string::npos);

  // Read back: the same statement once the caller's scope is given again.
  auto parsed = Query::ParseJSON(*nested);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  // Domains is written to the JSON form but ignored on reading, so a document cannot choose whose
  // rows it reads; ScopeTo has to follow ParseJSON before the query can be rendered.
  EXPECT_EQ(Text(**parsed, *kPG), "error: no tenant scope for table events") << "the document's scope is not read";
  (*parsed)->ScopeTo("t", {3});
  // ScopeTo is called on the outer query and must reach the sub-query, since that is where the
  // events table and its filter are. Equal text and arguments show that nothing else was lost on
  // the way.
  EXPECT_EQ(Text(**parsed, *kPG), Text(outer, *kPG));
  EXPECT_EQ(ArgsOf(**parsed, *kPG), ArgsOf(outer, *kPG));

  // MarshalJSON writes the raw parts, but ParseJSON refuses a document that sets one: a whole
  // statement, fields, conditions or arguments, also inside a sub-query.
  for (const char* refused : {R"({"Table":"events","RawText":"DROP TABLE events"})",
                              R"j({"Table":"events","RawFields":"pg_sleep(10)"})j",
                              R"({"Table":"events","RawWhereClauses":"WHERE 1=1"})",
                              R"({"Table":"events","RawArgs":[1]})",
                              R"({"Table":"events","Subquery":{"RawText":"x"}})"}) {
    auto r = Query::ParseJSON(refused);
    ASSERT_FALSE(r) << refused;
    EXPECT_TRUE(r.error().Message().starts_with("parse query: SQL ")) << r.error().Message();
  }
  // Wrong types and unreadable dates fail, and so do numbers that do not fit: 1.5 and 1e30 are no
  // valid limit, and 1e999 is beyond a double.
  for (const char* malformed : {"", "[]", R"({"Limit":"5"})", R"({"Limit":1.5})", R"({"Limit":1e30})",
                                R"({"Fields":[{"Downsampling":{"Number":188888888888888888888888888888888800}}]})",
                                R"({"Fields":[1]})",
                                R"({"Filter":{"period":{"type":"userdefined","from":"yesterday"}}})",
                                R"({"Filter":{"clauses":[{"value":1e999}]}})", "{\"Table\":\"events\""}) {
    EXPECT_FALSE(Query::ParseJSON(malformed)) << malformed;
  }
  std::string deep;
  // Seventy opening levels, a null and seventy closing braces form well-formed JSON, so the
  // refusal can come from the depth alone.
  for (int i = 0; i < 70; ++i) deep += R"({"Subquery":)";
  deep += "null";
  for (int i = 0; i < 70; ++i) deep += "}";
  EXPECT_FALSE(Query::ParseJSON(deep)) << "nesting beyond the reader's depth";
}

}  // namespace
}  // namespace zc::data::engine
