// Car-park stays and the cars still parked, built for PostgreSQL, converted with a caller's scope
// and run on the migrated events store: compared with the same questions asked in SQL.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>

#include "common/json/codec.h"
#include "common/loosejson/cast.h"
#include "data/engine/pg/events_world.h"
#include "data/engine/runner.h"
#include "data/query/rest/convert.h"
#include "data/query/rest/parking.h"
#include "engine_world.h"
#include "pg_fixture.h"

namespace zc::data::query::rest {
namespace {

using engine::testing::kTeamA;
using engine::testing::kTeamB;

// Team A (domains 1, 2): P1 in 10:00 out 10:30 and again in 12:00 out 12:20; P2 in 11:00 and never
// out; P3 out 09:00 before its entry 09:30; P4 read by the entry camera of domain 2 at 10:10 and
// out at 10:40; a reading of P1 by another camera at 10:15. Team B (domain 3): P1 in 10:05 out 10:35.
constexpr const char* kReadings = R"sql(
INSERT INTO events (team__id, domain__id, type, detector_type, time_utc, datetime, utc_nanoseconds, camera_id, detector_lpr_plate)
SELECT team::uuid, d, 'detector', 'plateRecognized', t::timestamp, t::timestamp, 0, cam, plate FROM (VALUES
  ('aaaaaaaa-0000-4000-8000-000000000001', 1, '2024-03-01 10:00:00', 'cam_in', 'P1'),
  ('aaaaaaaa-0000-4000-8000-000000000001', 1, '2024-03-01 10:30:00', 'cam_out', 'P1'),
  ('aaaaaaaa-0000-4000-8000-000000000001', 1, '2024-03-01 12:00:00', 'cam_in', 'P1'),
  ('aaaaaaaa-0000-4000-8000-000000000001', 1, '2024-03-01 12:20:00', 'cam_out', 'P1'),
  ('aaaaaaaa-0000-4000-8000-000000000001', 1, '2024-03-01 10:15:00', 'cam_side', 'P1'),
  ('aaaaaaaa-0000-4000-8000-000000000001', 1, '2024-03-01 11:00:00', 'cam_in', 'P2'),
  ('aaaaaaaa-0000-4000-8000-000000000001', 1, '2024-03-01 09:00:00', 'cam_out', 'P3'),
  ('aaaaaaaa-0000-4000-8000-000000000001', 1, '2024-03-01 09:30:00', 'cam_in', 'P3'),
  ('aaaaaaaa-0000-4000-8000-000000000001', 2, '2024-03-01 10:10:00', 'cam_in', 'P4'),
  ('aaaaaaaa-0000-4000-8000-000000000001', 2, '2024-03-01 10:40:00', 'cam_out', 'P4'),
  ('bbbbbbbb-0000-4000-8000-000000000002', 3, '2024-03-01 10:05:00', 'cam_in', 'P1'),
  ('bbbbbbbb-0000-4000-8000-000000000002', 3, '2024-03-01 10:35:00', 'cam_out', 'P1')
) AS r(team, d, t, cam, plate);
)sql";

struct World : testing::EngineWorld {
  World() : EngineWorld(kReadings) {}
};

Clause ListClause(std::string field, std::string json) {
  Clause c;
  c.Field = std::move(field);
  c.Op = "in";
  c.Value.text = std::move(json);
  return c;
}

TimePeriod Day() {
  TimePeriod p;
  p.Type = "userdefined";
  p.From = "2024-03-01T00:00:00Z";
  p.To = "2024-03-02T00:00:00Z";
  return p;
}

// "plate in-time out-time" of each row, as the rows come.
std::string Stays(const engine::Rows& rows) {
  std::string out;
  for (const auto& r : rows) {
    auto text = [&](const char* k) {
      auto it = r.Members().find(k);
      if (it == r.Members().end()) return std::string("-");
      if (auto t = cast::TryDateTime(it->second)) return Time(t->instant).FormatRFC3339().substr(11, 5);
      return cast::TryString(it->second).value_or("?");
    };
    if (!out.empty()) out += ",";
    out += text("plate_in") + " " + text("time_utc_in") + " " + text("time_utc_out");
  }
  return out;
}

TEST(ParkingOnPostgres, StaysPairEntriesWithLaterExitsOfTheCallersDomains) {
  World w;
  auth::ZarnexDataClaims caller;
  caller.TeamID = kTeamA;
  caller.Domains = {1, 2};
  Converter conv(Dialect::Postgres, false, nullptr);
  ClauseMap clauses;
  clauses["camera_entry"] = ListClause("camera_entry", R"(["cam_in"])");
  clauses["camera_exit"] = ListClause("camera_exit", R"([7,"cam_out"])");  // the number is dropped
  auto built = NewBuildParkingQuery(Day(), clauses, 0);
  ASSERT_EQ(built.size(), 1u);
  auto c = conv.Query(built[0], caller, &w.world.descriptors);
  ASSERT_TRUE(std::holds_alternative<Converted>(c)) << std::get<ConversionError>(c).message;
  auto rows = w.engine->Exec(w.world.tables, w.world.descriptors, *std::get<Converted>(c).query);
  ASSERT_TRUE(rows) << rows.error().Message();
  // The same question in SQL: the entries that have a later exit of their plate in the caller's
  // domains.
  const std::string sql = zc::data::testing::QueryText(fmt::format(R"sql(
    SELECT string_agg(DISTINCT i.detector_lpr_plate || ' ' || to_char(i.time_utc, 'HH24:MI'), ',')
    FROM events i JOIN events o ON o.detector_lpr_plate = i.detector_lpr_plate AND i.time_utc < o.time_utc
    WHERE i.team__id = '{0}' AND o.team__id = '{0}' AND i.domain__id IN (1, 2) AND o.domain__id IN (1, 2)
      AND i.camera_id = 'cam_in' AND o.camera_id = 'cam_out'
      AND i.detector_type = 'plateRecognized' AND o.detector_type = 'plateRecognized')sql",
                                                                                  kTeamA));
  // One row per entry, with a later exit of its plate; P2 (no exit) and P3 (exit before entry) have
  // none, nor has team B's P1.
  std::set<std::string> got;
  for (const auto& r : *rows) {
    auto plate = r.Members().at("plate_in");
    auto tin = cast::TryDateTime(r.Members().at("time_utc_in"));
    auto tout = cast::TryDateTime(r.Members().at("time_utc_out"));
    ASSERT_TRUE(tin && tout);
    EXPECT_LT(tin->instant, tout->instant);
    EXPECT_EQ(cast::TryString(r.Members().at("plate_out")).value_or("x"), cast::TryString(plate).value_or("y"));
    got.insert(cast::TryString(plate).value_or("") + " " + Time(tin->instant).FormatRFC3339().substr(11, 5));
  }
  std::string joined;
  for (const auto& g : got) joined += (joined.empty() ? "" : ",") + g;
  EXPECT_EQ(joined, sql);
  EXPECT_EQ(joined, "P1 10:00,P1 12:00,P4 10:10");
  EXPECT_EQ(rows->size(), 3u) << Stays(*rows);
  // The plates clause follows only those plates.
  clauses["detector.lpr.plate"] = ListClause("detector.lpr.plate", R"(["P4"])");
  auto only = conv.Query(NewBuildParkingQuery(Day(), clauses, 0)[0], caller, &w.world.descriptors);
  auto p4 = w.engine->Exec(w.world.tables, w.world.descriptors, *std::get<Converted>(only).query);
  ASSERT_TRUE(p4) << p4.error().Message();
  EXPECT_EQ(Stays(*p4), "P4 10:10 10:40");
  // Another tenant sees its own stay only.
  caller.TeamID = kTeamB;
  caller.Domains = {3};
  clauses.erase("detector.lpr.plate");
  auto theirs = conv.Query(NewBuildParkingQuery(Day(), clauses, 0)[0], caller, &w.world.descriptors);
  auto b = w.engine->Exec(w.world.tables, w.world.descriptors, *std::get<Converted>(theirs).query);
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(Stays(*b), "P1 10:05 10:35");
}

// The cars still parked: plates whose latest entry is later than their latest exit (P3), or that
// have no exit (P2); P1 and P4 left. Newest entries first.
TEST(ParkingOnPostgres, CarsStillParked) {
  World w;
  auth::ZarnexDataClaims caller;
  caller.TeamID = kTeamA;
  caller.Domains = {1, 2};
  Converter conv(Dialect::Postgres, false, nullptr);
  ClauseMap clauses;
  Clause in = ListClause("camera", R"(["cam_in"])");
  Clause out = ListClause("camera", R"(["cam_out"])");
  clauses["cameraIn"] = in;
  clauses["cameraOut"] = out;
  auto built = NewParkingCarsQuery(Day(), clauses, 0);
  ASSERT_EQ(built.size(), 1u);
  auto c = conv.Query(built[0], caller, &w.world.descriptors);
  ASSERT_TRUE(std::holds_alternative<Converted>(c)) << std::get<ConversionError>(c).message;
  auto rows = w.engine->Exec(w.world.tables, w.world.descriptors, *std::get<Converted>(c).query);
  ASSERT_TRUE(rows) << rows.error().Message();
  std::string plates;
  for (const auto& r : *rows) {
    auto it = r.Members().find("plate");
    plates += (plates.empty() ? "" : ",") + (it == r.Members().end() ? "-" : cast::TryString(it->second).value_or("?"));
  }
  EXPECT_EQ(plates, "P2,P3");
}

TEST(ParkingOnPostgres, TheClickHouseFormNeedsABoundedPeriod) {
  EXPECT_TRUE(NewBuildParkingQueryClickHouse(std::nullopt, {}, 500).empty());
  TimePeriod forever;
  forever.Type = "forever";
  EXPECT_TRUE(NewBuildParkingQueryClickHouse(forever, {}, 500).empty());
  auto q = NewBuildParkingQueryClickHouse(Day(), {}, 500);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].Limit, 500);
  EXPECT_EQ(q[0].Subquery->JoinSubquery->JoinType.value_or(""), "ASOF");
  EXPECT_EQ(q[0].Subquery->Subquery->Table, "lpr_events");
  // A missing filter is refused; clauses without a field are skipped, a later one of a field wins.
  EXPECT_EQ(ExtractParkingQueryParams(std::nullopt).error().Message(), "filter is required");
  Filter f;
  f.Clauses.emplace();
  f.Clauses->push_back(ListClause("detector.lpr.plate", R"(["A"])"));
  f.Clauses->push_back(Clause{});
  f.Clauses->push_back(ListClause("detector.lpr.plate", R"(["B"])"));
  auto m = ExtractParkingQueryParams(f);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size(), 1u);
  EXPECT_EQ(m->at("detector.lpr.plate").Value.text, R"(["B"])");
}

}  // namespace
}  // namespace zc::data::query::rest
