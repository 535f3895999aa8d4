// Watch-list search on the migrated events store: the search query of a face list and of a plate
// list, converted with a caller's scope and run, folded into date groups; the members and days
// compared with the same question in SQL.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "data/engine/pg/events_world.h"
#include "data/engine/runner.h"
#include "data/query/rest/convert.h"
#include "data/query/fakes.h"
#include "data/query/rest/watchlist.h"
#include "data/query/service.h"
#include "engine_world.h"
#include "pg_fixture.h"

namespace zc::data::query::rest {
namespace {

using engine::testing::kTeamA;

constexpr const char* kFaces = "11111111-aaaa-4aaa-8aaa-000000000001";
constexpr const char* kPlates = "22222222-bbbb-4bbb-8bbb-000000000002";

// Matches of the face list on two days (one member at 23:59 and again at 00:01), of another list,
// of another tenant's domain and of the plate list.
std::string MatchesSQL() {
  return fmt::format(R"sql(
INSERT INTO events (team__id, domain__id, type, detector_type, time_utc, id, camera_id, detector_id,
                    "detector_listedItem_list_id", "detector_listedItem_item_id", rectangle_x, rectangle_y,
                    rectangle_w, rectangle_h, detector_lpr_plate, utc_nanoseconds) VALUES
  ('{0}', 1, 'detector', 'listed_face_detected', '2024-05-01 23:59:00', md5('w1')::uuid, 'camW1', 'det1', '{1}', 'b0000000-0000-4000-8000-00000000000b', 0.1, 0.2, 0.3, 0.4, NULL, 0),
  ('{0}', 1, 'detector', 'listed_face_detected', '2024-05-02 00:01:00', md5('w2')::uuid, 'camW1', 'det1', '{1}', 'b0000000-0000-4000-8000-00000000000b', 0.1, 0.2, 0.3, 0.4, NULL, 0),
  ('{0}', 2, 'detector', 'listed_face_detected', '2024-05-02 08:00:00.25', md5('w3')::uuid, 'camW2', 'det2', '{1}', 'a0000000-0000-4000-8000-00000000000a', 0.5, 0.5, 0.1, 0.1, NULL, 0),
  ('{0}', 2, 'detector', 'listed_face_detected', '2024-05-02 09:00:00', md5('w4')::uuid, 'camW2', 'det2', '{1}', 'a0000000-0000-4000-8000-00000000000a', 0.5, 0.5, 0.1, 0.1, NULL, 0),
  ('{0}', 2, 'detector', 'listed_face_detected', '2024-05-02 10:00:00', md5('w5')::uuid, 'camW1', 'det1', '{1}', 'a0000000-0000-4000-8000-00000000000a', 0.5, 0.5, 0.1, 0.1, NULL, 0),
  ('{0}', 1, 'detector', 'listed_face_detected', '2024-05-02 11:00:00', md5('w6')::uuid, 'camW1', 'det1', '{1}', NULL, 0, 0, 0, 0, NULL, 0),
  ('{0}', 1, 'detector', 'listed_face_detected', '2024-05-02 12:00:00', md5('w7')::uuid, 'camW1', 'det1', '33333333-cccc-4ccc-8ccc-000000000003', 'f0000000-0000-4000-8000-00000000000f', 0, 0, 0, 0, NULL, 0),
  ('bbbbbbbb-0000-4000-8000-000000000002', 3, 'detector', 'listed_face_detected', '2024-05-02 13:00:00', md5('w8')::uuid, 'camW1', 'det1', '{1}', 'a0000000-0000-4000-8000-00000000000a', 0, 0, 0, 0, NULL, 0),
  ('{0}', 1, 'detector', 'listed_lpr_detected', '2024-05-02 14:00:00', md5('w9')::uuid, 'camW1', 'det3', '{2}', 'c0000000-0000-4000-8000-00000000000c', 0, 0, 0, 0, 'K100EE', 0),
  ('{0}', 1, 'detector', 'listed_face_detected', '2024-05-04 14:00:00', md5('w10')::uuid, 'camW1', 'det1', '{1}', 'a0000000-0000-4000-8000-00000000000a', 0, 0, 0, 0, NULL, 0);
)sql",
                     kTeamA, kFaces, kPlates);
}

struct World : testing::EngineWorld {
  World() : EngineWorld(MatchesSQL()) {}

  // The search's engine query as the handler converts it for a caller of team A's domains 1 and 2.
  Converted Convert(const SearchByWatchlistRequest& req) {
    auth::ZarnexDataClaims c;
    c.TeamID = kTeamA;
    c.Domains = {1, 2};
    Converter conv(Dialect::Postgres, false, nullptr);
    auto converted = conv.Query(BuildSearchByWatchlistQuery(req, req.ListType.value_or("") == "lpr"), c,
                                &world.descriptors);
    EXPECT_TRUE(std::holds_alternative<Converted>(converted)) << std::get<ConversionError>(converted).message;
    return std::holds_alternative<Converted>(converted) ? std::get<Converted>(converted) : Converted{};
  }

  // The search as the handler runs it, folded by the report type.
  std::vector<WatchlistDateGroup> Search(const SearchByWatchlistRequest& req, const std::string& report = "") {
    const Converted q = Convert(req);
    if (!q.query) return {};
    EXPECT_TRUE(q.settings.LoadSnapshots) << "the rectangle asks for snapshot links";
    auto rows = engine->Exec(world.tables, world.descriptors, *q.query);
    EXPECT_TRUE(rows) << rows.error().Message();
    return rows ? BuildDateGroups(*rows, report) : std::vector<WatchlistDateGroup>{};
  }
};

SearchByWatchlistRequest Faces() {
  SearchByWatchlistRequest r;
  r.ListId = kFaces;
  r.BeginTime = "20240501T000000.000";
  r.EndTime = "20240503T000000.000";
  r.Cameras = {DomainCameras{{}, 1}};
  return r;
}

constexpr const char* kMemberA = "a0000000-0000-4000-8000-00000000000a";
constexpr const char* kMemberB = "b0000000-0000-4000-8000-00000000000b";

// "date:member@HH:MM:SS/order,..." of the groups, the members A and B by their letters.
std::string Text(const std::vector<WatchlistDateGroup>& groups) {
  std::string out;
  for (const auto& g : groups) {
    for (const auto& i : g.Results.value_or(std::vector<WatchlistResultItem>{})) {
      const std::string member = i.ItemId == kMemberA ? "A" : i.ItemId == kMemberB ? "B" : i.ItemId;
      out += fmt::format("{}{}:{}@{}/{}", out.empty() ? "" : ",", g.Date, member, i.Timestamp.substr(11), i.Order);
    }
  }
  return out;
}

TEST(WatchlistSearchOnPostgres, MatchesOfTheCallersDomainsByDayAndMember) {
  World w;
  auto groups = w.Search(Faces());
  // Every match of the list in the span, by day and member, as SQL tells them.
  EXPECT_EQ(Text(groups),
            "2024-05-01:B@23:59:00Z/undefined,"
            "2024-05-02:@11:00:00Z/undefined,"
            "2024-05-02:A@08:00:00.25Z/undefined,2024-05-02:A@09:00:00Z/undefined,"
            "2024-05-02:A@10:00:00Z/undefined,2024-05-02:B@00:01:00Z/undefined");
  EXPECT_EQ(zc::data::testing::QueryText(fmt::format(
                "SELECT string_agg(d || ':' || m || '=' || n, ',' ORDER BY d, m) FROM (SELECT time_utc::date::text AS d, "
                "coalesce(\"detector_listedItem_item_id\"::text, '') AS m, count(*) AS n FROM events WHERE team__id = '{}' AND domain__id IN "
                "(1, 2) AND detector_type = 'listed_face_detected' AND \"detector_listedItem_list_id\" = '{}' AND "
                "time_utc BETWEEN '2024-05-01' AND '2024-05-03' GROUP BY 1, 2) s",
                kTeamA, kFaces)),
            fmt::format("2024-05-01:{1}=1,2024-05-02:=1,2024-05-02:{0}=3,2024-05-02:{1}=1", kMemberA, kMemberB));
  ASSERT_EQ(groups.size(), 2u);
  const auto& first = groups[1].Results->at(1);
  EXPECT_EQ(first.DomainId, 2);
  EXPECT_EQ(first.CameraId, "camW2");
  EXPECT_EQ(first.DetectorId, "det2");
  EXPECT_EQ(first.ListId, kFaces);
  EXPECT_DOUBLE_EQ(first.RectangleX, 0.5);
  EXPECT_DOUBLE_EQ(first.RectangleW, 0.1);
  EXPECT_EQ(first.Plate, "") << "only the plate form selects the plate";
  EXPECT_FALSE(first.HasSnapshot);
  EXPECT_FALSE(first.MetaInfo);
}

TEST(WatchlistSearchOnPostgres, ModesCamerasLimitsAndPlates) {
  World w;
  EXPECT_EQ(Text(w.Search(Faces(), "firstAndLast")),
            "2024-05-01:B@23:59:00Z/first,"
            "2024-05-02:@11:00:00Z/first,"
            "2024-05-02:A@08:00:00.25Z/first,2024-05-02:A@10:00:00Z/last,"
            "2024-05-02:B@00:01:00Z/first");
  EXPECT_EQ(Text(w.Search(Faces(), "uniqueVisits")),
            "2024-05-01:B@23:59:00Z/undefined,2024-05-02:@11:00:00Z/undefined,"
            "2024-05-02:A@08:00:00.25Z/undefined,2024-05-02:B@00:01:00Z/undefined");
  // A camera list (with and without the "hosts/" prefix) narrows the search; the limit takes the
  // oldest matches before they are grouped.
  auto on_camera = Faces();
  on_camera.Cameras = {DomainCameras{{"hosts/camW2"}, 2}, DomainCameras{{}, 1}};
  EXPECT_EQ(Text(w.Search(on_camera, "firstAndLast")),
            "2024-05-02:A@08:00:00.25Z/first,2024-05-02:A@09:00:00Z/last");
  auto limited = Faces();
  limited.Limit = 2;
  EXPECT_EQ(Text(w.Search(limited, "firstAndLast")), "2024-05-01:B@23:59:00Z/first,2024-05-02:B@00:01:00Z/first");
  auto plates = Faces();
  plates.ListId = kPlates;
  plates.ListType = "lpr";
  auto found = w.Search(plates);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Results->at(0).Plate, "K100EE");
  EXPECT_FALSE(found[0].Results->at(0).MetaInfo);
}

// A search without a limit whose matches are more than an answer holds is refused in words by the
// query service before any match gets its snapshot links, list name or face card (the cloud is
// asked nothing), and its query keeps no limit; a search within the bound, or with a limit, is
// answered with its links. The six matches of the face list in the span against a bound of five.
TEST(WatchlistSearchOnPostgres, MoreMatchesThanAnAnswerHoldsAreRefusedBeforeTheyAreEnriched) {
  World w;
  auto dictionary = std::make_shared<query::testing::FakeDictionary>();
  dictionary->tables = w.world.tables;
  dictionary->descriptors = w.world.descriptors;
  struct Case {
    const char* name;
    size_t bound;
    int64_t limit;
    std::string refusal;  // empty: answered
    size_t rows;
  } cases[] = {
      {"beyond the bound", 5, 0, "result beyond 5 rows: ask with a limit, or export it as CSV", 0},
      {"at the bound", 6, 0, "", 6},
      {"with a limit", 5, 3, "", 3},
      {"a limit beyond the bound", 5, 6, "", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cloud = std::make_shared<query::testing::FakeCloud>();
    cloud->conn_info = {{1, "https://one.example", ""}, {2, "https://two.example", ""}};
    Service service(w.engine, dictionary, nullptr, cloud, c.bound);
    auto req = Faces();
    req.Limit = c.limit;
    auto converted = w.Convert(req);
    ASSERT_TRUE(converted.query);
    LoadImagesSettings settings = converted.settings;
    settings.LoadMetainfo = true;
    settings.MetainfoTargetField = std::string(kWatchlistMetaInfoKey);
    auto ran = service.ExecuteQuery(Context(), *converted.query, settings, "tok", "", false, 7);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(ran);
      EXPECT_EQ(ran.error().Message(), c.refusal);
      EXPECT_TRUE(As<RowBoundError>(ran.error()));
      EXPECT_EQ(cloud->Calls(), 0);
      EXPECT_EQ(converted.query->GetLimit(), 0);
      continue;
    }
    ASSERT_TRUE(ran) << ran.error().Message();
    ASSERT_EQ(ran->rows.size(), c.rows);
    EXPECT_EQ(cloud->calls["GetDomainConnInfo"], 1);
    for (const auto& row : ran->rows) EXPECT_TRUE(row.GetFieldAsString("snapshot_url").starts_with("https://")) << *row.JSON();
  }
}

}  // namespace
}  // namespace zc::data::query::rest
