// Every report preset built, converted with a caller's scope and run on the migrated events store
// with the fixture of two tenants; what the presets count compared with the same questions in SQL.
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "common/loosejson/cast.h"
#include "data/engine/pg/events_world.h"
#include "data/engine/runner.h"
#include "data/query/rest/convert.h"
#include "data/query/rest/presets.h"
#include "engine_world.h"
#include "pg_fixture.h"

namespace zc::data::query::rest {
namespace {

using engine::testing::kTeamA;

// The shared fixture, with people-counter states, phases, camera groups and months, face genders,
// phases and ten-minute slots, best plate times and watch-list matches of its own; line crossings,
// broken social distances, queues, body temperatures, absent masks, listed plates and protective
// equipment missing, of both tenants; alerts on detector events with their reactions.
std::string PresetsFixture() {
  // The order of the statements matters: the UPDATEs pick their rows by detector_type or id, so
  // one that fills hour, date and datetime has to come after the INSERT of those rows, and the
  // cases below group by these columns. For g = 6 the first INSERT gives a oneLine event of tenant
  // A in domain 1 on cam2, at 2024-04-02 06:00, phase began; its hour then becomes 6. The
  // ten-minute slot relies on integer division: for 10:37, 37 / 10 is 3, so the slot reads 10:30.
  return std::string(engine::testing::FixtureSQL()) + R"sql(
UPDATE events SET detector_people_state = (ARRAY['in', 'out', 'in'])[1 + abs(hashtext(id::text)) % 3],
                  phase = (ARRAY['happened', 'began'])[1 + abs(hashtext(camera_id || id::text)) % 2]
  WHERE detector_type = 'People';
UPDATE events SET detector_face_gender = (ARRAY['male', 'female'])[1 + abs(hashtext(id::text)) % 2]
  WHERE detector_type = 'faceAppeared';
UPDATE events SET detector_lpr_best_utc = time_utc - interval '1 second' WHERE detector_type = 'plateRecognized';
INSERT INTO events (team__id, domain__id, type, detector_type, time_utc, id, camera_id, phase, detector_queue_max)
SELECT CASE WHEN g % 5 = 0 THEN 'bbbbbbbb-0000-4000-8000-000000000002'::uuid
            ELSE 'aaaaaaaa-0000-4000-8000-000000000001'::uuid END,
       CASE WHEN g % 5 = 0 THEN 3 ELSE g % 2 + 1 END, 'detector',
       (ARRAY['oneLine', 'peopleDistance', 'QueueDetected'])[1 + g % 3],
       timestamp '2024-04-01' + make_interval(hours => g * 5), md5('safety' || g)::uuid, 'cam' || (g % 4),
       (ARRAY['began', 'happened'])[1 + g % 2], g % 7
FROM generate_series(1, 120) g;
UPDATE events SET hour = extract(hour FROM time_utc), date = time_utc::date, datetime = time_utc
  WHERE detector_type IN ('oneLine', 'peopleDistance', 'QueueDetected');
)sql" + std::string(R"sql(
UPDATE events SET phase = (ARRAY['happened', 'began'])[1 + abs(hashtext(id::text || 'phase')) % 2],
                  min_of_day_x10 = to_char(date_trunc('hour', time_utc) +
                                           (extract(minute FROM time_utc)::int / 10) * interval '10 minutes', 'HH24:MI')
  WHERE detector_type = 'faceAppeared';
UPDATE events SET year = extract(year FROM time_utc), month = extract(month FROM time_utc),
                  camera_group_id = (ARRAY['g1', 'g2' || chr(31) || 'g3', NULL])[1 + abs(hashtext(id::text || 'group')) % 3]
  WHERE detector_type = 'People';
UPDATE events SET "detector_listedItem_matched_event_time_datetime" = time_utc - interval '3 seconds',
                  "detector_listedItem_item_id" = md5('item' || id::text)::uuid,
                  "detector_listedItem_list_id" = md5('face list' || camera_id)::uuid,
                  "detector_listedFace_score" = (abs(hashtext(id::text)) % 100) / 100.0
  WHERE detector_type = 'listed_face_detected';
INSERT INTO events (team__id, domain__id, type, detector_type, time_utc, id, camera_id, camera_name, camera_group_id,
                    detector_temperature_value, detector_temperature_unit, detector_lpr_plate,
                    "detector_listedItem_matched_event_time_datetime", "detector_listedItem_list_id", utc_nanoseconds)
SELECT CASE WHEN g % 6 = 0 THEN 'bbbbbbbb-0000-4000-8000-000000000002'::uuid
            ELSE 'aaaaaaaa-0000-4000-8000-000000000001'::uuid END,
       CASE WHEN g % 6 = 0 THEN 3 ELSE g % 2 + 1 END, 'detector',
       (ARRAY['bodyTemperature', 'EvasionDetected', 'listed_lpr_detected', 'noHelmet', 'noVest'])[1 + g % 5],
       timestamp '2024-05-01' + make_interval(hours => g * 7, secs => g), md5('more' || g)::uuid,
       'cam' || (g % 3), 'Camera ' || (g % 3), CASE WHEN g % 4 = 0 THEN 'g1' END,
       36 + (g % 30) / 10.0, (ARRAY['C', 'F'])[1 + g % 2], 'P' || g,
       timestamp '2024-05-01' + make_interval(hours => g * 7) - interval '2 seconds', md5('lpr list' || (g % 2))::uuid,
       g * 1000
FROM generate_series(1, 150) g;
UPDATE events SET hour = extract(hour FROM time_utc), date = time_utc::date, datetime = time_utc
  WHERE id IN (SELECT md5('more' || g)::uuid FROM generate_series(1, 150) g);
-- Alerts on detector events, each event in two rows (its phases: the later one by time of day is
-- the one an alert shows), with their reactions: alert 11 has none, alert 5 two, alert 12 is of
-- the other tenant.
INSERT INTO events (team__id, domain__id, type, detector_type, time_utc, datetime, time, id, camera_id, camera_name,
                    camera_group_id, server_id, server_name, rectangle_x, rectangle_y, rectangle_w, rectangle_h,
                    utc_nanoseconds, phase, "detector_listedItem_matched_event_time_utc")
SELECT CASE WHEN g = 12 THEN 'bbbbbbbb-0000-4000-8000-000000000002'::uuid
            ELSE 'aaaaaaaa-0000-4000-8000-000000000001'::uuid END,
       CASE WHEN g = 12 THEN 3 ELSE g % 2 + 1 END, 'detector', (ARRAY['motion', 'intrusion'])[1 + g % 2],
       timestamp '2024-06-01 08:00' + make_interval(hours => g, mins => ph),
       timestamp '2024-06-01 08:00' + make_interval(hours => g, mins => ph),
       to_char(timestamp '2024-06-01 08:00' + make_interval(hours => g, mins => ph), 'HH24:MI:SS'),
       md5('alerted' || g)::uuid, 'cam' || (g % 3), CASE WHEN ph = 1 THEN 'stale' ELSE 'Camera ' || (g % 3) END,
       CASE WHEN g % 3 = 0 THEN NULL ELSE 'g' || g END, 'srv' || (g % 2), 'Server ' || (g % 2) || ' ' || ph,
       g / 10.0 + 0.05, ph / 10.0 + 0.05, 0.25, 0.35, g * 100 + ph, CASE WHEN ph = 1 THEN 'began' ELSE 'ended' END,
       CASE WHEN g % 4 = 0 THEN NULL ELSE timestamp '2024-05-31' + make_interval(hours => g) END
FROM generate_series(1, 12) g, generate_series(1, 2) ph;
INSERT INTO alerts (team__id, domain__id, type, time_utc, datetime, id, detector_event_id, camera_id, severity)
SELECT CASE WHEN g = 12 THEN 'bbbbbbbb-0000-4000-8000-000000000002'::uuid
            ELSE 'aaaaaaaa-0000-4000-8000-000000000001'::uuid END,
       CASE WHEN g = 12 THEN 3 ELSE g % 2 + 1 END, 'alert',
       timestamp '2024-06-01 08:10' + make_interval(hours => g), timestamp '2024-06-01 08:10' + make_interval(hours => g),
       md5('raised' || g)::uuid, md5('alerted' || g)::uuid, 'cam' || (g % 3), 'unset'
FROM generate_series(1, 12) g;
INSERT INTO alerts (team__id, domain__id, type, time_utc, datetime, id, alert_id, camera_id, severity, reviewer,
                    bookmark_message)
SELECT a.team__id, a.domain__id, 'alert_state', a.time_utc + make_interval(mins => 20 + k),
       a.time_utc + make_interval(mins => 20 + k), md5('reacted' || g || '-' || k)::uuid, a.id, a.camera_id,
       (ARRAY['high', 'low'])[1 + (g + k) % 2], (ARRAY['ann', 'bob'])[k], 'seen ' || g || '-' || k
FROM generate_series(1, 12) g JOIN alerts a ON a.id = md5('raised' || g)::uuid, generate_series(1, 2) k
WHERE g <> 11 AND (k = 1 OR g = 5);
)sql");
}

// A test that gets past its World has the rows loaded and the engine ready: the base constructor
// migrates first, runs the fixture next and makes the engine last. An error from the migration or
// the engine is thrown as std::runtime_error, which fails the test before any preset is built.
struct World : testing::EngineWorld {
  World() : EngineWorld(PresetsFixture()) {}
};

// The fixture puts tenant B's rows in domain 3, so a query that lost its tenant or its domain
// condition would count rows the SQL side leaves out. The SQL below writes the same domains by
// hand as IN (1, 2); change the two together.
auth::ZarnexDataClaims CallerA() {
  auth::ZarnexDataClaims c;
  c.TeamID = kTeamA;
  c.Domains = {1, 2};
  return c;
}

// The period moves with the clock while the rows this fixture inserts have fixed dates in 2024, so
// whether it holds any of them depends on the day of the run. The tests that use it therefore
// check that queries run and keep their limit, and the tests that compare counts use the period
// "forever".
TimePeriod LastDays() {
  TimePeriod p;
  p.Type = "last_90_days";
  return p;
}

TEST(ReportPresetsOnPostgres, EveryPresetRunsWithItsQueriesInOrder) {
  World w;
  Converter conv(Dialect::Postgres, false, nullptr);
  // How many queries a preset builds, for those that build more than one; an id that is not listed
  // here is expected to build exactly one. The order matters to WhatThePresetsCountMatchesSQL,
  // which picks a query by its index in the same list.
  const std::map<std::string, size_t> counts = {
      {"00e2b668-af77-458c-acd9-78debc9e94da", 4}, {"42b20f41-81e2-429d-bc3a-699b04f22e03", 3},
      {"68f905ad-f247-4d78-b3c7-f781f2d3caa1", 2}, {"f493d185-0ef1-410e-8785-d7273fc1a7d7", 2},
      {"0ce5ee9c-a076-49cf-a971-4689439bff86", 2}, {"5811d98e-eb1b-433d-8091-079b13e79c3c", 2},
      {"29850751-b277-4943-b9cb-d8959fb93ab1", 2}, {"74e3b4a5-7c5e-4f09-b474-cdf3bb4d51aa", 2}};
  ClauseMap clauses;
  // A filter with an empty list, as JSON text. It is handed to every builder that runs here, so
  // each has to give a query that converts and runs with it present. The map's key is the name of
  // the report parameter, the clause's Field the name of the event field, and the two differ.
  Clause group;
  group.Field = "camera.group";
  group.Op = "in";
  group.Value.text = "[]";
  clauses["cameraGroup"] = group;
  // A preset added or removed changes this number. The loop picks up a new one by itself and
  // expects one query of it, so a preset with more also needs an entry in counts.
  EXPECT_EQ(ReportBuilders().size(), 24u);
  for (const auto& [id, builder] : ReportBuilders()) {
    // This key is passed over in both loops. Car-park stays are tested in parking_pg_test.cpp,
    // where the entry and exit cameras are given as clauses.
    if (id == "parkingQuery") continue;
    auto queries = builder(LastDays(), clauses, 500);
    auto it = counts.find(id);
    EXPECT_EQ(queries.size(), it == counts.end() ? 1u : it->second) << id;
    // The whole list is converted in one call, which gives either the batch items or a single
    // error. The assertion has to stop the test here, since std::get of the items below would
    // throw on an error. The message after << is evaluated only when the assertion fails, so
    // reading the ConversionError there does not throw on success.
    auto items = conv.Queries(queries, CallerA());
    ASSERT_TRUE((std::holds_alternative<std::vector<BatchItem>>(items))) << id << ": "
                                                                        << std::get<ConversionError>(items).message;
    for (const auto& item : std::get<std::vector<BatchItem>>(items)) {
      auto rows = w.engine->Exec(w.world.tables, w.world.descriptors, *item.Query);
      EXPECT_TRUE(rows) << id << ": " << (rows ? "" : rows.error().Message());
      // EXPECT_TRUE above lets the test go on after a failure, so rows is tested again before it
      // is read. The cap is the 500 given to the builder; a query that carries a limit of 0 is not
      // held to it.
      if (rows && item.Query->GetLimit() != 0) EXPECT_LE(rows->size(), 500u) << id;
    }
  }
}

// With the results in the period's time zone every preset runs too: the queries that read a
// sub-query's time columns by name find them under their names.
TEST(ReportPresetsOnPostgres, EveryPresetRunsInThePeriodsTimeZone) {
  World w;
  // The second argument is what differs from the other tests of this file: with true the results
  // come in the time zone of the period, which is set two lines below, and the time columns are
  // then converted in the query. An outer query still has to find its sub-query's columns under
  // their own names, and one that did not would fail when it runs.
  Converter conv(Dialect::Postgres, true, nullptr);
  TimePeriod period = LastDays();
  period.TimeZone = "Europe/Berlin";
  for (const auto& [id, builder] : ReportBuilders()) {
    if (id == "parkingQuery") continue;
    // No clauses at all are given here, where the test above passes an empty camera group list, so
    // between them the builders are run with the parameter absent and with it present but empty.
    auto items = conv.Queries(builder(period, {}, 500), CallerA());
    ASSERT_TRUE((std::holds_alternative<std::vector<BatchItem>>(items))) << id << ": "
                                                                        << std::get<ConversionError>(items).message;
    for (const auto& item : std::get<std::vector<BatchItem>>(items)) {
      auto rows = w.engine->Exec(w.world.tables, w.world.descriptors, *item.Query);
      EXPECT_TRUE(rows) << id << ": " << (rows ? "" : rows.error().Message());
    }
  }
}

TEST(ReportPresetsOnPostgres, FaceAppearancesPerCameraMatchSQL) {
  World w;
  Converter conv(Dialect::Postgres, false, nullptr);
  // A period without bounds takes in the fixture's fixed dates whatever the day of the run, and it
  // is why the SQL compared with below has no condition on time.
  TimePeriod forever;
  forever.Type = "forever";
  // The preset is looked up by its id; at() throws std::out_of_range if the id is gone, which
  // fails the test instead of adding an empty builder.
  auto queries = ReportBuilders().at("96205ba9-211e-4277-a746-601f5d488291")(forever, {}, 500);
  ASSERT_EQ(queries.size(), 1u);
  // This conversion is done without the descriptors of the world, as a null pointer; the engine
  // gets them when it runs the query. The caller's tenant and domains are added here, not by the
  // builder, which never sees the claims.
  auto c = conv.Query(queries[0], CallerA(), nullptr);
  ASSERT_TRUE(std::holds_alternative<Converted>(c)) << std::get<ConversionError>(c).message;
  auto rows = w.engine->Exec(w.world.tables, w.world.descriptors, *std::get<Converted>(c).query);
  ASSERT_TRUE(rows) << rows.error().Message();
  // The map puts the cameras in order, so the order in which the engine returns its groups does
  // not matter and the text can be compared with string_agg ordered by camera_id. Counts of 4 on
  // cam1 and 7 on cam2 would read cam1=4,cam2=7.
  std::map<std::string, int64_t> got;
  for (const auto& r : *rows) {
    // A missing column throws from at(). A value that cannot be read becomes "?" or -1, which
    // shows up in the compared text where it would otherwise pass for a real camera or a count of
    // zero.
    got[cast::TryString(r.Members().at("camera_id")).value_or("?")] = cast::TryInt64(r.Members().at("count")).value_or(-1);
  }
  std::string text;
  for (const auto& [camera, n] : got) text += (text.empty() ? "" : ",") + camera + "=" + std::to_string(n);
  EXPECT_EQ(text, zc::data::testing::QueryText(fmt::format(
                      "SELECT string_agg(camera_id || '=' || n, ',' ORDER BY camera_id) FROM (SELECT camera_id, "
                      "count(camera_id) AS n FROM events WHERE team__id = '{}' AND domain__id IN (1, 2) AND "
                      "detector_type = 'faceAppeared' GROUP BY camera_id) s",
                      kTeamA)));
  // Two results without rows could agree with each other, so the comparison proves something only
  // when there are faces to count.
  EXPECT_FALSE(got.empty());
}

// A report filter entry: the field, the operation and the value as JSON text.
Clause ReportEntry(const char* field, const char* op, const char* value) {
  Clause c;
  c.Field = field;
  c.Op = op;
  // Being JSON, a string value brings its own double quotes, as in R"("high")", and a list its
  // brackets, as in R"(["cam1"])". The bare word high would not be valid JSON.
  c.Value.text = value;
  return c;
}

// Each preset's query beside the same question written in SQL over caller A's domains: the rows'
// columns joined by "|" (a null as ""), sorted, compared whole. A case may give report filter
// entries and a report events limit of its own.
TEST(ReportPresetsOnPostgres, WhatThePresetsCountMatchesSQL) {
  World w;
  Converter conv(Dialect::Postgres, false, nullptr);
  TimePeriod forever;
  forever.Type = "forever";
  // The columns are qualified by the name passed in, so one condition serves a table and an alias
  // alike: scope_of("e") starts with e.team__id. Joined queries need it once for each of their
  // tables, or rows of another tenant could enter through the join.
  const auto scope_of = [](const char* table) {
    return fmt::format("{0}.team__id = '{1}' AND {0}.domain__id IN (1, 2)", table, kTeamA);
  };
  const std::string scope = scope_of("events");
  // A time as the engine's rows give it.
  const auto at = [](const std::string& column) {
    // The T and the Z stand in double quotes so that to_char copies them and does not read them as
    // part of a pattern. No zone is converted: 2024-06-01 11:10:00 becomes 2024-06-01T11:10:00Z. A
    // null column stays null, so a caller with a nullable time has to wrap the result in coalesce.
    return "to_char(" + column + ", 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"')";
  };
  // The alerts with their reactions and their detector event's latest row (by time of day): the
  // columns of either form, the conditions of a case, and the newest limit of them.
  const auto alerts = [&](const std::string& columns, const std::string& where, int limit) {
    // The inner join on reactions drops an alert that has none and gives one with two reactions
    // two rows, so the limit counts reactions, not alerts. The lateral query chooses the latest
    // event row before the conditions in where are applied; they filter the chosen row and cannot
    // make an earlier one take its place. raised_at is selected beside x because SELECT DISTINCT
    // can only be ordered by what it selects. The text in where is either empty or begins with
    // AND.
    return fmt::format(
        "SELECT x FROM (SELECT DISTINCT {0} AS x, a.datetime AS raised_at FROM alerts a "
        "JOIN alerts s ON s.alert_id = a.id AND s.type = 'alert_state' AND {1} "
        "JOIN LATERAL (SELECT * FROM events e WHERE e.id = a.detector_event_id AND {2} ORDER BY e.time DESC "
        "LIMIT 1) e ON true WHERE a.type = 'alert' AND {3} {4} ORDER BY raised_at DESC LIMIT {5}) q",
        columns, scope_of("s"), scope_of("e"), scope_of("a"), where, limit);
  };
  // In PostgreSQL a null operand makes the whole || text null, and string_agg then skips that row
  // without a sign. The columns joined here are ones the fixture fills for its alerts, their
  // reactions and their events, so they need no coalesce.
  const std::string light_alert =
      "a.id || '|' || " + at("a.datetime") + " || '|' || e.camera_id || '|' || e.camera_name || '|' || e.server_id || "
      "'|' || s.severity || '|' || s.bookmark_message || '|' || s.reviewer || '|' || " + at("s.datetime") +
      " || '|' || e.domain__id || '|' || e.detector_type || '|' || e.utc_nanoseconds";
  // Two columns can be null here and are wrapped in coalesce: the fixture leaves the camera group
  // out when g is divisible by 3 and the matched time when g is divisible by 4. Without it, alerts
  // such as 3 and 4 would vanish from the expected text while the preset still returned them.
  const std::string full_alert =
      "a.id || '|' || " + at("a.datetime") + " || '|' || e.camera_id || '|' || e.camera_name || '|' || e.server_name || "
      "'|' || s.severity || '|' || s.bookmark_message || '|' || s.reviewer || '|' || " + at("s.datetime") +
      " || '|' || e.rectangle_x || '|' || e.rectangle_y || '|' || e.rectangle_w || '|' || e.rectangle_h || '|' || "
      "e.domain__id || '|' || " + at("e.time_utc") + " || '|' || e.detector_type || '|' || e.utc_nanoseconds || '|' || "
      "coalesce(e.camera_group_id, '') || '|' || coalesce(" + at("e.\"detector_listedItem_matched_event_time_utc\"") +
      ", '')";
  // The names follow the order of light_alert piece by piece, as the two texts are compared by
  // position. They are the names in the preset's rows, so e.detector_type is read as
  // detector_event_type and the two datetimes as raised_at and reacted_at.
  const std::vector<const char*> light_columns = {"id", "raised_at", "camera_id", "camera_name", "server_id",
                                                  "severity", "bookmark_message", "reviewer", "reacted_at",
                                                  "domain__id", "detector_event_type", "utc_nanoseconds"};
  // The same pairing with full_alert. The last name is all in lower case, unlike the quoted column
  // in the SQL, and the lookup in a row is exact: spelled otherwise it would not be found, would
  // read as "" and would differ for each alert whose event has a matched time.
  const std::vector<const char*> full_columns = {
      "id", "raised_at", "camera_id", "camera_name", "server_name", "severity", "bookmark_message", "reviewer",
      "reacted_at", "rectangle_x", "rectangle_y", "rectangle_w", "rectangle_h", "domain__id", "time_utc",
      "detector_event_type", "utc_nanoseconds", "camera_group_id", "detector_listeditem_matched_event_time_utc"};
  // Of the alerts the fixture adds, which are on cam0 to cam2, only those on cam1 pass: 1, 4, 7
  // and 10. Some cases give this filter to a preset that is expected to ignore it, and their SQL
  // has no camera condition for that reason.
  const ClauseMap some_cameras = {{"camera", ReportEntry("camera", "in", R"(["cam1","cam3","cam7"])")}};
  // The type filter is a parameter of the preset, not built into it: the case that counts per type
  // without this clause expects every detector type back.
  const ClauseMap ppe_types = {{"detectorType", ReportEntry("detector.type", "in", R"(["noHelmet","noVest"])")}};
  // One query of one preset and the SQL that should agree with it. The columns and the SQL's
  // joined text have to list the same things in the same order. The SQL must select a single text
  // column, because the comparison wraps it as a sub-query named t(x).
  struct Case {
    const char* name;
    const char* preset;
    // The index of the query in the list the builder returns, from 0; the "visitors: people per
    // day" case reads the last of four with 3.
    size_t query;
    std::vector<const char*> columns;  // of the preset's rows, in this order
    std::string sql;                   // one text per row, the same columns joined by "|"
    ClauseMap clauses = {};
    // Passed to the builder as the report's events limit, so a case that sets it has to repeat the
    // number in its SQL. With 7, the newest body temperatures among the rows added here are g =
    // 145, 140, 135, 130, 125, 115 and 110, as 150 and 120 belong to tenant B.
    int64_t limit = 500;
  } cases[] = {
      {"people counted per camera and state", "33f12f32-6db8-47a2-9aa7-b07f51b8699a", 0,
       {"camera_id", "detector_people_state", "count"},
       "SELECT camera_id || '|' || coalesce(detector_people_state, '') || '|' || count(camera_id) FROM events WHERE " +
           scope + " AND detector_type = 'People' GROUP BY camera_id, detector_people_state"},
      {"visitors per hour and camera (those who came in)", "9d3fb963-d890-4cc1-be88-07c8ee8cdf2a", 0,
       {"hour", "camera_id", "camera_group_id", "state_count"},
       "SELECT hour || '|' || camera_id || '|' || coalesce(camera_group_id, '') || '|' || count(detector_people_state) "
       "FROM events WHERE " + scope +
           " AND detector_type = 'People' AND phase = 'happened' AND detector_people_state = 'in' "
           "GROUP BY hour, camera_id, camera_group_id"},
      {"people per day, hour, camera and state", "1a8841c5-e0eb-4a66-bdda-4bcc5edec2ed", 0,
       {"date", "hour", "camera_id", "detector_people_state", "state_count"},
       "SELECT to_char(date, 'YYYY-MM-DD\"T00:00:00Z\"') || '|' || hour || '|' || camera_id || '|' || "
       "coalesce(detector_people_state, '') || '|' || count(detector_people_state) FROM events WHERE " + scope +
           " AND detector_type = 'People' GROUP BY date, hour, camera_id, detector_people_state"},
      {"visitors: people per day", "00e2b668-af77-458c-acd9-78debc9e94da", 3, {"date", "date_count"},
       "SELECT to_char(date, 'YYYY-MM-DD\"T00:00:00Z\"') || '|' || count(date) FROM events WHERE " + scope +
           " AND detector_type = 'People' GROUP BY date"},
      {"lines crossed per hour and camera", "f493d185-0ef1-410e-8785-d7273fc1a7d7", 0,
       {"hour", "camera_id", "camera_count"},
       "SELECT hour || '|' || camera_id || '|' || count(camera_id) FROM events WHERE " + scope +
           " AND detector_type = 'oneLine' AND phase = 'began' GROUP BY hour, camera_id"},
      {"social distance broken per day and camera", "5811d98e-eb1b-433d-8091-079b13e79c3c", 1,
       {"date", "camera_id", "camera_count"},
       "SELECT to_char(date, 'YYYY-MM-DD\"T00:00:00Z\"') || '|' || camera_id || '|' || count(camera_id) FROM events "
       "WHERE " + scope + " AND detector_type = 'peopleDistance' GROUP BY date, camera_id"},
      {"the longest queues on average per hour", "74e3b4a5-7c5e-4f09-b474-cdf3bb4d51aa", 1,
       {"hour", "avg_queue_by_hour"},
       "SELECT hour || '|' || avg(detector_queue_max)::float8 FROM events WHERE " + scope +
           " AND detector_type = 'QueueDetected' GROUP BY hour"},
      {"demography: faces per camera", "42b20f41-81e2-429d-bc3a-699b04f22e03", 1, {"camera_id", "camera_count"},
       "SELECT camera_id || '|' || count(camera_id) FROM events WHERE " + scope +
           " AND detector_type = 'faceAppeared' GROUP BY camera_id"},
      {"demography: ages per camera", "42b20f41-81e2-429d-bc3a-699b04f22e03", 2,
       {"camera_id", "detector_face_age", "age_count"},
       "SELECT camera_id || '|' || coalesce(detector_face_age::text, '') || '|' || count(detector_face_age) FROM "
       "events WHERE " + scope + " AND detector_type = 'faceAppeared' GROUP BY camera_id, detector_face_age"},
      {"demography: genders per camera and age", "42b20f41-81e2-429d-bc3a-699b04f22e03", 0,
       {"camera_id", "detector_face_age", "detector_face_gender", "gender_count"},
       "SELECT camera_id || '|' || coalesce(detector_face_age::text, '') || '|' || coalesce(detector_face_gender, '') "
       "|| '|' || count(detector_face_gender) FROM events WHERE " + scope +
           " AND detector_type = 'faceAppeared' GROUP BY camera_id, detector_face_age, detector_face_gender"},
      {"all vehicles: the latest 500 plates", "c5335b44-8f38-4c45-ab22-38bb63f6f2b9", 0,
       {"detector_lpr_plate", "camera_name"},
       "SELECT coalesce(detector_lpr_plate, '') || '|' || coalesce(camera_name, '') FROM (SELECT * FROM events WHERE " +
           scope + " AND detector_type = 'plateRecognized' ORDER BY detector_lpr_best_utc DESC LIMIT 500) s"},
      {"body temperatures per hour and camera", "0ce5ee9c-a076-49cf-a971-4689439bff86", 0,
       {"hour", "camera_id", "camera_count"},
       "SELECT hour || '|' || camera_id || '|' || count(*) FROM events WHERE " + scope +
           " AND detector_type = 'bodyTemperature' GROUP BY hour, camera_id"},
      {"body temperatures per day and camera", "0ce5ee9c-a076-49cf-a971-4689439bff86", 1,
       {"date", "camera_id", "camera_count"},
       "SELECT to_char(date, 'YYYY-MM-DD\"T00:00:00Z\"') || '|' || camera_id || '|' || count(*) FROM events WHERE " +
           scope + " AND detector_type = 'bodyTemperature' GROUP BY date, camera_id"},
      {"absent masks per hour and camera", "29850751-b277-4943-b9cb-d8959fb93ab1", 0,
       {"hour", "camera_id", "camera_count"},
       "SELECT hour || '|' || camera_id || '|' || count(*) FROM events WHERE " + scope +
           " AND detector_type = 'EvasionDetected' GROUP BY hour, camera_id"},
      {"absent masks per day and camera", "29850751-b277-4943-b9cb-d8959fb93ab1", 1,
       {"date", "camera_id", "camera_count"},
       "SELECT to_char(date, 'YYYY-MM-DD\"T00:00:00Z\"') || '|' || camera_id || '|' || count(*) FROM events WHERE " +
           scope + " AND detector_type = 'EvasionDetected' GROUP BY date, camera_id"},
      {"elevated temperatures: the newest, the report's cameras not narrowing them",
       "b6549249-fa13-4b3e-8be9-0f715a549a8f", 0,
       {"datetime", "camera_id", "detector_temperature_unit", "detector_temperature_value", "utc_nanoseconds"},
       "SELECT " + at("datetime") + " || '|' || camera_id || '|' || detector_temperature_unit || '|' || "
       "detector_temperature_value || '|' || utc_nanoseconds FROM (SELECT * FROM events WHERE " + scope +
           " AND detector_type = 'bodyTemperature' ORDER BY datetime DESC LIMIT 7) s",
       some_cameras, 7},
      {"protective equipment missing: the newest of the types asked for", "4aeba262-c61b-4aa0-aa29-6e7e305cc2b4", 0,
       {"datetime", "camera_id", "camera_name", "detector_type", "camera_group_id", "utc_nanoseconds"},
       "SELECT " + at("datetime") + " || '|' || camera_id || '|' || camera_name || '|' || detector_type || '|' || "
       "coalesce(camera_group_id, '') || '|' || utc_nanoseconds FROM (SELECT * FROM events WHERE " + scope +
           " AND detector_type IN ('noHelmet', 'noVest') ORDER BY datetime DESC LIMIT 6) s",
       ppe_types, 6},
      {"protective equipment missing, counted per type", "685c8ec6-2f2f-4f5c-9a68-796901489e64", 0,
       {"detector_type", "count"},
       "SELECT detector_type || '|' || count(*) FROM events WHERE " + scope +
           " AND detector_type IN ('noHelmet', 'noVest') GROUP BY detector_type",
       ppe_types},
      {"without a type every event is counted per type", "685c8ec6-2f2f-4f5c-9a68-796901489e64", 0,
       {"detector_type", "count"},
       "SELECT detector_type || '|' || count(*) FROM events WHERE " + scope + " GROUP BY detector_type"},
      {"people seen per camera and ten minutes", "68f905ad-f247-4d78-b3c7-f781f2d3caa1", 0,
       {"camera_id", "min_of_day_x10", "by_min_count"},
       "SELECT camera_id || '|' || min_of_day_x10 || '|' || count(*) FROM events WHERE " + scope +
           " AND detector_type = 'faceAppeared' AND phase = 'happened' GROUP BY camera_id, min_of_day_x10"},
      {"people seen per camera", "68f905ad-f247-4d78-b3c7-f781f2d3caa1", 1, {"camera_id", "camera_count"},
       "SELECT camera_id || '|' || count(*) FROM events WHERE " + scope +
           " AND detector_type = 'faceAppeared' AND phase = 'happened' GROUP BY camera_id"},
      {"visitors per day, camera and group", "7831eb0c-c6e2-4974-98e9-41694c524348", 0,
       {"date", "camera_id", "camera_group_id", "state_count"},
       "SELECT to_char(date, 'YYYY-MM-DD\"T00:00:00Z\"') || '|' || camera_id || '|' || coalesce(camera_group_id, '') "
       "|| '|' || count(*) FROM events WHERE " + scope +
           " AND detector_type = 'People' AND phase = 'happened' AND detector_people_state = 'in' "
           "GROUP BY date, camera_id, camera_group_id"},
      {"visitors per month, camera and group", "108cf065-5a13-4ef5-8091-f40bf15e55d2", 0,
       {"year", "month", "camera_id", "camera_group_id", "state_count"},
       "SELECT year || '|' || month || '|' || camera_id || '|' || coalesce(camera_group_id, '') || '|' || count(*) "
       "FROM events WHERE " + scope +
           " AND detector_type = 'People' AND phase = 'happened' AND detector_people_state = 'in' "
           "GROUP BY year, month, camera_id, camera_group_id"},
      {"listed plates: the newest matches, the report's cameras not narrowing them",
       "68955233-314c-4ba8-946b-be188e5628bf", 0,
       {"detector_listedItem_matched_event_time_datetime", "detector_lpr_plate", "camera_name",
        "detector_listedItem_list_id", "utc_nanoseconds"},
       "SELECT " + at("\"detector_listedItem_matched_event_time_datetime\"") + " || '|' || detector_lpr_plate || '|' || "
       "camera_name || '|' || \"detector_listedItem_list_id\" || '|' || utc_nanoseconds FROM (SELECT * FROM events "
       "WHERE " + scope + " AND detector_type = 'listed_lpr_detected' "
           "ORDER BY \"detector_listedItem_matched_event_time_datetime\" DESC LIMIT 5) s",
       some_cameras, 5},
      {"listed faces: the newest matches on the report's cameras", "71bfe27d-1465-4bb0-b7d4-fb7859c7907c", 0,
       {"detector_listedItem_item_id", "detector_listedItem_matched_event_time_datetime", "detector_listedFace_score",
        "camera_name", "camera_id"},
       "SELECT \"detector_listedItem_item_id\" || '|' || " + at("\"detector_listedItem_matched_event_time_datetime\"") +
           " || '|' || \"detector_listedFace_score\" || '|' || camera_name || '|' || camera_id FROM (SELECT * FROM "
           "events WHERE " + scope + " AND detector_type = 'listed_face_detected' AND camera_id IN ('cam1', 'cam3', "
           "'cam7') ORDER BY \"detector_listedItem_matched_event_time_datetime\" DESC LIMIT 8) s",
       some_cameras, 8},
      {"alerts with their reactions", "75850a1f-3411-494d-a042-b4c2ad0a81d4", 0, light_columns,
       alerts(light_alert, "", 500)},
      {"the newest alerts", "75850a1f-3411-494d-a042-b4c2ad0a81d4", 0, light_columns, alerts(light_alert, "", 3), {}, 3},
      {"alerts on some cameras", "75850a1f-3411-494d-a042-b4c2ad0a81d4", 0, light_columns,
       alerts(light_alert,
              "AND a.camera_id IN ('cam1', 'cam3', 'cam7') AND s.camera_id IN ('cam1', 'cam3', 'cam7') "
              "AND e.camera_id IN ('cam1', 'cam3', 'cam7')",
              500),
       some_cameras},
      {"alerts of a severity", "75850a1f-3411-494d-a042-b4c2ad0a81d4", 0, light_columns,
       alerts(light_alert, "AND s.severity = 'high'", 500),
       {{"alertSeverity", ReportEntry("alert.severity", "eq", R"("high")")}}},
      {"alerts in full", "6661af42-39e6-4266-9744-e50c5c1e0c5a", 0, full_columns, alerts(full_alert, "", 500)},
      {"alerts in full reacted to by a reviewer", "6661af42-39e6-4266-9744-e50c5c1e0c5a", 0, full_columns,
       alerts(full_alert, "AND s.reviewer = 'bob'", 500),
       {{"alertReviewer", ReportEntry("alert.reviewer", "eq", R"("bob")")}}},
  };
  // A failed ASSERT ends the whole test and leaves the later cases unrun, while a failed EXPECT
  // only marks its case. The asserts stand where the next step could not go on: no such query, no
  // converted query, no rows to read.
  for (const auto& c : cases) {
    auto queries = ReportBuilders().at(c.preset)(forever, c.clauses, c.limit);
    // This comes before queries[c.query], which does not check its index.
    ASSERT_GT(queries.size(), c.query) << c.name;
    auto converted = conv.Query(queries[c.query], CallerA(), nullptr);
    ASSERT_TRUE(std::holds_alternative<Converted>(converted)) << c.name << ": "
                                                              << std::get<ConversionError>(converted).message;
    auto rows = w.engine->Exec(w.world.tables, w.world.descriptors, *std::get<Converted>(converted).query);
    ASSERT_TRUE(rows) << c.name << ": " << rows.error().Message();
    std::vector<std::string> got;
    for (const auto& r : *rows) {
      std::string line;
      for (size_t i = 0; i < c.columns.size(); ++i) {
        auto it = r.Members().find(c.columns[i]);
        // A column the row lacks, a null and a value that has no text form all read as "", the
        // same text coalesce gives on the SQL side. An hour of 6 on cam2 counted 3 times gives
        // 6|cam2|3, and with a null camera group between them 6|cam2||3.
        line += (i ? "|" : "") + (it == r.Members().end() ? std::string() : cast::TryString(it->second).value_or(""));
      }
      got.push_back(std::move(line));
    }
    // std::string sorts by bytes, and COLLATE "C" makes PostgreSQL do the same, so 10|cam0|1 comes
    // before 6|cam2|1 on both sides. Under a language's collation the separators could be weighed
    // differently and equal sets would come out in different orders. It also means that the order
    // of the engine's own rows is not checked; with a limit, only which rows were kept is.
    std::sort(got.begin(), got.end());
    EXPECT_FALSE(got.empty()) << c.name;
    // Both sides become one text with a row on each line, so a missing, extra or repeated row
    // fails the case just as a wrong count does, and the failure prints the two lists whole.
    EXPECT_EQ(fmt::format("{}", fmt::join(got, "\n")),
              zc::data::testing::QueryText("SELECT string_agg(x, E'\\n' ORDER BY x COLLATE \"C\") FROM (" + c.sql + ") t(x)"))
        << c.name;
  }
}

}  // namespace
}  // namespace zc::data::query::rest
