// Result enrichment: list names, snapshot links, face thumbnails and cards added to event rows.
#include <gtest/gtest.h>

#include "common/loosejson/cast.h"
#include "data/query/service.h"
#include "fakes.h"

namespace zc::data::query {
namespace {

using testing::FakeCloud;

loose::DateTime At(std::string_view text) { return *cast::ParseDefaultDateTime(text); }

loose::Object Event(std::string camera = "hosts/S1/cam.2/video:0:0", int64_t domain = 7) {
  loose::Object r;
  r.Put("camera_id", loose::Value(std::move(camera)));
  r.Put("time_utc", loose::Value(At("2024-03-01T05:30:00")));
  r.Put("utc_nanoseconds", loose::Value(uint64_t{250000000}));
  r.Put("domain__id", loose::Value(domain));
  r.Put("rectangle_x", loose::Value(0.1));
  r.Put("rectangle_y", loose::Value(0.2));
  r.Put("rectangle_w", loose::Value(0.3));
  r.Put("rectangle_h", loose::Value(0.4));
  return r;
}

struct World {
  std::shared_ptr<FakeCloud> cloud = std::make_shared<FakeCloud>();
  Service service{nullptr, nullptr, nullptr, cloud};
  World() { cloud->conn_info = {{7, "https://vms.example/", "http://10.0.0.7:8080"}, {8, "https://eight.example", ""}}; }
};

LoadImagesSettings Snapshots() {
  LoadImagesSettings s;
  s.LoadSnapshots = true;
  return s;
}

TEST(Enrichment, SnapshotLinks) {
  World w;
  engine::Rows rows = {Event()};
  w.service.LoadImages(Snapshots(), rows, "tok", std::nullopt, false);
  EXPECT_EQ(rows[0].GetFieldAsString("snapshot_url"),
            "https://vms.example/archive/media/hosts/S1/cam.2/video:0:0/20240301T053000.250000?threshold=1000&"
            "crop_x=0.100000&crop_y=0.200000&crop_width=0.300000&crop_height=0.400000&authToken=tok");
  EXPECT_EQ(rows[0].GetFieldAsString("original_snapshot_url"),
            "https://vms.example/archive/media/hosts/S1/cam.2/video:0:0/20240301T053000.250000?threshold=1000&w=320&h=240&"
            "authToken=tok");
  EXPECT_EQ(w.cloud->calls["GetDomainConnInfo"], 1);

  // No token, no region: no authToken, no crop.
  engine::Rows plain = {Event()};
  plain[0].Remove("rectangle_h");
  w.service.LoadImages(Snapshots(), plain, "", std::nullopt, false);
  EXPECT_EQ(plain[0].GetFieldAsString("snapshot_url"),
            "https://vms.example/archive/media/hosts/S1/cam.2/video:0:0/20240301T053000.250000?threshold=1000&w=320&h=240");

  // The internal address, even when empty.
  engine::Rows internal = {Event(), Event("c", 8)};
  w.service.LoadImages(Snapshots(), internal, "tok", std::nullopt, true);
  EXPECT_TRUE(internal[0].GetFieldAsString("snapshot_url").starts_with("http://10.0.0.7:8080/archive/media/"));
  EXPECT_TRUE(internal[1].GetFieldAsString("snapshot_url").starts_with("/archive/media/c/"));

  // A matched event's time, to the second, plus the row's nanoseconds.
  engine::Rows matched = {Event()};
  matched[0].Put("detector_listedItem_matched_event_time_utc", loose::Value("2024-03-01T04:00:01.999"));
  w.service.LoadImages(Snapshots(), matched, "", std::nullopt, false);
  EXPECT_NE(matched[0].GetFieldAsString("original_snapshot_url").find("/20240301T040001.250000?"), std::string::npos);

  // What would end or change the path, and a token's own separators, are escaped.
  engine::Rows hostile = {Event("hosts/S1/cam?x=1#f/../v 1:0")};
  w.service.LoadImages(Snapshots(), hostile, "a&b=c", std::nullopt, false);
  EXPECT_EQ(hostile[0].GetFieldAsString("original_snapshot_url"),
            "https://vms.example/archive/media/hosts/S1/v%201:0/20240301T053000.250000?threshold=1000&w=320&h=240&"
            "authToken=a%26b%3Dc");
  engine::Rows query = {Event("cam?authToken=stolen#x")};
  w.service.LoadImages(Snapshots(), query, "", std::nullopt, false);
  EXPECT_EQ(query[0].GetFieldAsString("original_snapshot_url"),
            "https://vms.example/archive/media/cam%3FauthToken%3Dstolen%23x/20240301T053000.250000?threshold=1000&w=320&h=240");

  // A domain the cloud did not answer for, a row without camera or domain: no links.
  engine::Rows missing = {Event("c", 99), Event(""), Event("c", 0)};
  w.service.LoadImages(Snapshots(), missing, "", std::nullopt, false);
  for (const auto& r : missing) EXPECT_TRUE(r.GetField("snapshot_url").IsNull());

  // A failed lookup serves the whole answer: the cloud is not asked again row by row.
  World failing;
  failing.cloud->conn_info_error = NewError("cloud down");
  engine::Rows two = {Event(), Event()};
  failing.service.LoadImages(Snapshots(), two, "", std::nullopt, false);
  EXPECT_EQ(failing.cloud->calls["GetDomainConnInfo"], 1);
  EXPECT_TRUE(two[0].GetField("snapshot_url").IsNull());
}

// The cloud out of reach while the links of a large answer are made: it is asked once for the
// addresses of all the answer's domains, and the failure is logged once with the number of rows
// left without links, not once a row; what else a row lacks is still told row by row, and the
// list names and cards go on as the cloud gives them.
TEST(Enrichment, AFailedAddressLookupServesTheWholeAnswer) {
  struct Case {
    const char* name;
    int rows, domains;
    bool without_camera;  // one more row, whose own fault is its own line
  } cases[] = {{"one domain", 1000, 1, false}, {"many domains", 1000, 50, false}, {"a row at fault", 300, 3, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.cloud->conn_info_error = NewError("dial tcp 127.0.0.1:1: connect: connection refused");
    w.cloud->face_lists = {{"fl1", "Staff"}};
    engine::Rows rows;
    for (int i = 0; i < c.rows; ++i) {
      rows.push_back(Event("hosts/S1/cam.2/video:0:0", 1 + i % c.domains));
      rows.back().Put("detector_type", loose::Value("listed_face_detected"));
      rows.back().Put("detector_listedItem_list_id", loose::Value("fl1"));
    }
    if (c.without_camera) rows.push_back(Event("", 1));
    auto lines = testing::ErrorLines::Install();
    w.service.LoadImages(Snapshots(), rows, "tok", std::nullopt, false);
    testing::ErrorLines::Uninstall();
    EXPECT_EQ(w.cloud->calls["GetDomainConnInfo"], 1);
    EXPECT_EQ(static_cast<int>(w.cloud->last_conn_info_ids.size()), c.domains);
    EXPECT_EQ(lines->Count("failed to prefetch domain connection info for snapshot URLs"), 1);
    EXPECT_EQ(lines->Count("failed to perform post-query operation for result row"), c.without_camera ? 2 : 1);
    EXPECT_EQ(lines->Total(), c.without_camera ? 3 : 2);
    for (const auto& r : rows) {
      EXPECT_TRUE(r.GetField("snapshot_url").IsNull());
      EXPECT_TRUE(r.GetField("original_snapshot_url").IsNull());
    }
    EXPECT_EQ(rows.front().GetFieldAsString("detector_listedItem_list_name"), "Staff");
  }
}

TEST(Enrichment, ListNamesThumbnailsAndCards) {
  World w;
  w.cloud->face_lists = {{"fl1", "Staff"}};
  w.cloud->lpr_lists = {{"pl1", "Blocked"}};
  FacePreview preview;
  preview.VmsID = "face1";
  preview.PreviewLink = "//cloud/face1.jpg";
  preview.Meta = FaceMetaInfo{"Ann", "", "Lee", "", "", "", "f", 30, "//cloud/face1.jpg"};
  w.cloud->previews = {preview};

  auto listed = [](const char* type, const char* list, const char* item) {
    loose::Object r;
    r.Put("detector_type", loose::Value(type));
    r.Put("detector_listedItem_list_id", loose::Value(list));
    r.Put("detector_listedItem_item_id", loose::Value(item));
    return r;
  };
  engine::Rows rows = {listed("listed_face_detected", "fl1", "face1"),
                       listed("listed_face_detected", "00000000-0000-0000-0000-000000000000", "face2"),
                       listed("listed_lpr_detected", "pl1", "plate1"), listed("listed_lpr_detected", "pl-unknown", "plate2")};
  LoadImagesSettings s;
  s.LoadThumbnails = true;
  s.LoadMetainfo = true;
  w.service.LoadImages(s, rows, "tok", std::nullopt, false);
  EXPECT_EQ(rows[0].GetFieldAsString("detector_listedFace_list_name"), "Staff");
  EXPECT_EQ(rows[0].GetFieldAsString("detector_listedItem_list_name"), "Staff");
  EXPECT_EQ(rows[0].GetFieldAsString("thumbnail_url"), "//cloud/face1.jpg");
  EXPECT_EQ(*rows[0].GetField("detector_listedItem_item_id").As<loose::Object>()->JSON(),
            R"({"additionalComment":"","age":30,"comment":"","department":"","gender":"f","name":"Ann","surname":"Lee",)"
            R"("thumbnail_url":"//cloud/face1.jpg","title":""})");
  EXPECT_TRUE(rows[1].GetField("detector_listedItem_list_name").IsNull());
  EXPECT_EQ(w.cloud->last_preview_ids, (std::vector<std::string>{"face1", "face2"}));
  EXPECT_EQ(rows[2].GetFieldAsString("detector_listedLpr_list_name"), "Blocked");
  EXPECT_TRUE(rows[3].GetField("detector_listedItem_list_name").IsNull());
  EXPECT_EQ(w.cloud->calls["GetFacesLists"], 1);
  EXPECT_EQ(w.cloud->calls["GetLPRLists"], 1);
  EXPECT_EQ(w.cloud->calls["GetFacesPreviews"], 1);

  // A card to a field of its own; by user id when there is no token.
  World by_user;
  by_user.cloud->face_lists = {{"fl1", "Staff"}};
  by_user.cloud->previews = {preview};
  engine::Rows one = {listed("listed_face_detected", "fl1", "face1")};
  s.LoadThumbnails = false;
  s.MetainfoTargetField = "card";
  by_user.service.LoadImages(s, one, "", 42, false);
  EXPECT_EQ(one[0].GetFieldAsString("detector_listedItem_item_id"), "face1");
  EXPECT_TRUE(one[0].GetField("card").IsObject());
  EXPECT_EQ(by_user.cloud->calls["GetFacesListsByUserID"], 1);

  // Nothing asked when nothing needs it.
  World quiet;
  engine::Rows faces = {listed("listed_face_detected", "fl1", "face1")};
  quiet.service.LoadImages(LoadImagesSettings{}, faces, "tok", std::nullopt, false);
  EXPECT_EQ(quiet.cloud->calls["GetFacesPreviews"], 0);
  engine::Rows plain = {Event()};
  quiet.service.LoadImages(LoadImagesSettings{}, plain, "tok", std::nullopt, false);
  EXPECT_EQ(quiet.cloud->Calls(), 1) << "only the face lists for the listed row";
  World none;
  engine::Rows untouched = {Event()};
  none.service.LoadImages(LoadImagesSettings{}, untouched, "tok", std::nullopt, false);
  EXPECT_EQ(none.cloud->Calls(), 0);
  EXPECT_EQ(*untouched[0].JSON(), *Event().JSON());
}

}  // namespace
}  // namespace zc::data::query
