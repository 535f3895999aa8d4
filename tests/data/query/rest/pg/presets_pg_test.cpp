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

// The shared fixture, with people-counter states and phases, face genders and best plate times of
// its own, and line crossings, broken social distances and queues of both tenants.
std::string PresetsFixture() {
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
)sql";
}

struct World : testing::EngineWorld {
  World() : EngineWorld(PresetsFixture()) {}
};

auth::ZarnexDataClaims CallerA() {
  auth::ZarnexDataClaims c;
  c.TeamID = kTeamA;
  c.Domains = {1, 2};
  return c;
}

TimePeriod LastDays() {
  TimePeriod p;
  p.Type = "last_90_days";
  return p;
}

TEST(ReportPresetsOnPostgres, EveryPresetRunsWithItsQueriesInOrder) {
  World w;
  Converter conv(Dialect::Postgres, false, nullptr);
  const std::map<std::string, size_t> counts = {
      {"00e2b668-af77-458c-acd9-78debc9e94da", 4}, {"42b20f41-81e2-429d-bc3a-699b04f22e03", 3},
      {"68f905ad-f247-4d78-b3c7-f781f2d3caa1", 2}, {"f493d185-0ef1-410e-8785-d7273fc1a7d7", 2},
      {"0ce5ee9c-a076-49cf-a971-4689439bff86", 2}, {"5811d98e-eb1b-433d-8091-079b13e79c3c", 2},
      {"29850751-b277-4943-b9cb-d8959fb93ab1", 2}, {"74e3b4a5-7c5e-4f09-b474-cdf3bb4d51aa", 2}};
  ClauseMap clauses;
  Clause group;
  group.Field = "camera.group";
  group.Op = "in";
  group.Value.text = "[]";
  clauses["cameraGroup"] = group;
  EXPECT_EQ(ReportBuilders().size(), 24u);
  for (const auto& [id, builder] : ReportBuilders()) {
    if (id == "parkingQuery") continue;
    auto queries = builder(LastDays(), clauses, 500);
    auto it = counts.find(id);
    EXPECT_EQ(queries.size(), it == counts.end() ? 1u : it->second) << id;
    auto items = conv.Queries(queries, CallerA());
    ASSERT_TRUE((std::holds_alternative<std::vector<BatchItem>>(items))) << id << ": "
                                                                        << std::get<ConversionError>(items).message;
    for (const auto& item : std::get<std::vector<BatchItem>>(items)) {
      auto rows = w.engine->Exec(w.world.tables, w.world.descriptors, *item.Query);
      EXPECT_TRUE(rows) << id << ": " << (rows ? "" : rows.error().Message());
      if (rows && item.Query->GetLimit() != 0) EXPECT_LE(rows->size(), 500u) << id;
    }
  }
}

TEST(ReportPresetsOnPostgres, FaceAppearancesPerCameraMatchSQL) {
  World w;
  Converter conv(Dialect::Postgres, false, nullptr);
  TimePeriod forever;
  forever.Type = "forever";
  auto queries = ReportBuilders().at("96205ba9-211e-4277-a746-601f5d488291")(forever, {}, 500);
  ASSERT_EQ(queries.size(), 1u);
  auto c = conv.Query(queries[0], CallerA(), nullptr);
  ASSERT_TRUE(std::holds_alternative<Converted>(c)) << std::get<ConversionError>(c).message;
  auto rows = w.engine->Exec(w.world.tables, w.world.descriptors, *std::get<Converted>(c).query);
  ASSERT_TRUE(rows) << rows.error().Message();
  std::map<std::string, int64_t> got;
  for (const auto& r : *rows) {
    got[cast::TryString(r.Members().at("camera_id")).value_or("?")] = cast::TryInt64(r.Members().at("count")).value_or(-1);
  }
  std::string text;
  for (const auto& [camera, n] : got) text += (text.empty() ? "" : ",") + camera + "=" + std::to_string(n);
  EXPECT_EQ(text, zc::data::testing::QueryText(fmt::format(
                      "SELECT string_agg(camera_id || '=' || n, ',' ORDER BY camera_id) FROM (SELECT camera_id, "
                      "count(camera_id) AS n FROM events WHERE team__id = '{}' AND domain__id IN (1, 2) AND "
                      "detector_type = 'faceAppeared' GROUP BY camera_id) s",
                      kTeamA)));
  EXPECT_FALSE(got.empty());
}

// Each preset's query beside the same question written in SQL over caller A's domains: the rows'
// columns joined by "|" (a null as ""), sorted, compared whole.
TEST(ReportPresetsOnPostgres, WhatThePresetsCountMatchesSQL) {
  World w;
  Converter conv(Dialect::Postgres, false, nullptr);
  TimePeriod forever;
  forever.Type = "forever";
  const std::string scope = fmt::format("team__id = '{}' AND domain__id IN (1, 2)", kTeamA);
  struct Case {
    const char* name;
    const char* preset;
    size_t query;
    std::vector<const char*> columns;  // of the preset's rows, in this order
    std::string sql;                   // one text per row, the same columns joined by "|"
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
  };
  for (const auto& c : cases) {
    auto queries = ReportBuilders().at(c.preset)(forever, {}, 500);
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
        line += (i ? "|" : "") + (it == r.Members().end() ? std::string() : cast::TryString(it->second).value_or(""));
      }
      got.push_back(std::move(line));
    }
    std::sort(got.begin(), got.end());
    EXPECT_FALSE(got.empty()) << c.name;
    EXPECT_EQ(fmt::format("{}", fmt::join(got, "\n")),
              zc::data::testing::QueryText("SELECT string_agg(x, E'\\n' ORDER BY x COLLATE \"C\") FROM (" + c.sql + ") t(x)"))
        << c.name;
  }
}

}  // namespace
}  // namespace zc::data::query::rest
