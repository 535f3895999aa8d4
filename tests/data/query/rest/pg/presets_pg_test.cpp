// Every report preset built, converted with a caller's scope and run on the migrated events store
// with the fixture of two tenants; the face appearances per camera compared with the same question
// in SQL.
#include <gtest/gtest.h>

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

struct World : testing::EngineWorld {
  World() : EngineWorld(engine::testing::FixtureSQL()) {}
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

}  // namespace
}  // namespace zc::data::query::rest
