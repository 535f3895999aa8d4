// What a VMS server reads of its face changes: the face records with their full names and left-out
// keys, and the version in the compact layout.
#include <gtest/gtest.h>

#include <string>

#include "cloud/handler/v3/handlers.h"
#include "cloud/service/face/service.h"
#include "common/json/record.h"

namespace zc::v3 {
namespace {

// Feeds face changes through convertFacesChangeset and compares the marshalled records with exact
// JSON text, so key names, key order and left-out keys are all pinned. The helper builds a face
// with fixed ids, comment and share link and varies just the two name parts. One test sends such
// faces through the changed and removed lists, together with a list description; the other checks
// how the version time is printed with and without milliseconds.
model::FaceDescription Face(std::string name, std::optional<std::string> surname) {
  model::FaceDescription f;
  f.VmsID = "face-1";
  f.FaceListVmsID = "list-1";
  f.Name = std::move(name);
  f.Surname = std::move(surname);
  f.Comment = "c";
  f.File.FileInfo.ShareLink = "https://u/file/k?uploaderSign=s";
  return f;
}

TEST(V3FaceRecords, AVMSServersChangesKeepTheirKeysAndNames) {
  struct Case {
    model::FaceDescription face;
    std::string json;
  } cases[] = {
      {Face("Ann", "Lee"),
       R"({"additionalComment":"","comment":"c","faceListId":"list-1","fullName":"Ann Lee","id":"face-1",)"
       R"("imageURL":"https://u/file/k?uploaderSign=s","name":"Ann","surName":"Lee"})"},
      {Face("Ann", std::nullopt),
       R"({"additionalComment":"","comment":"c","faceListId":"list-1","fullName":"Ann","id":"face-1",)"
       R"("imageURL":"https://u/file/k?uploaderSign=s","name":"Ann"})"},
      {Face("Ann", ""),
       R"({"additionalComment":"","comment":"c","faceListId":"list-1","fullName":"Ann","id":"face-1",)"
       R"("imageURL":"https://u/file/k?uploaderSign=s","name":"Ann"})"},
      {Face("", "Lee"),
       R"({"additionalComment":"","comment":"c","faceListId":"list-1","fullName":" Lee","id":"face-1",)"
       R"("imageURL":"https://u/file/k?uploaderSign=s","surName":"Lee"})"},
  };
  // An absent surname and an empty one give the same record: no surName key, and a full name
  // without a trailing space. An empty name loses its key as well, but the joining space stays, so
  // the full name becomes " Lee".
  for (const auto& c : cases) {
    service::face::FaceSynchronizationStatus s;
    s.ChangedFaces = {c.face};
    auto out = convertFacesChangeset(s);
    // Faces is dereferenced on the next line, so a changeset without it must end the test here.
    ASSERT_TRUE(out.Faces);
    ASSERT_EQ(out.Faces->Changed.size(), 1u);
    EXPECT_EQ(json::Marshal(out.Faces->Changed[0]), c.json);
  }
  // Age, gender, title and department only when the face has them.
  auto full = Face("Ann", "Lee");
  full.Age = 30;
  full.Gender = "female";
  full.Title = "Dr";
  full.Department = "Sales";
  full.AdditionalComment = "vip";
  service::face::FaceSynchronizationStatus s;
  s.RemovedFaces = {full};
  s.ChangedLists = {model::FaceListDescription{.ID = 7, .Name = "VIP", .Description = "d", .Score = 0.8, .VmsID = "l"}};
  auto out = convertFacesChangeset(s);
  EXPECT_EQ(json::Marshal(out.Faces->Removed[0]),
            R"({"additionalComment":"vip","age":30,"comment":"c","department":"Sales","faceListId":"list-1",)"
            R"("fullName":"Ann Lee","gender":"female","id":"face-1","imageURL":"https://u/file/k?uploaderSign=s",)"
            R"("name":"Ann","surName":"Lee","title":"Dr"})");
  // The id written is VmsID, "l"; the numeric ID 7 does not appear in the record.
  EXPECT_EQ(json::Marshal(out.Lists->Changed[0]), R"({"description":"d","id":"l","name":"VIP","score":0.8})");
}

TEST(V3FaceRecords, TheVersionIsWrittenInTheCompactLayout) {
  service::face::FaceSynchronizationStatus s;
  s.Version = *Time::FromUnixMilli(1706696100000);  // 2024-01-31 10:15:00 UTC
  // Without changes, faces and lists are still written, as empty objects.
  auto whole = convertFacesChangeset(s);
  EXPECT_EQ(whole.Version, "20240131T101500");
  EXPECT_EQ(json::Marshal(whole), R"({"faces":{},"lists":{},"version":"20240131T101500"})");
  // 120 ms later the fraction appears with its trailing zero cut: ".12", not ".120".
  s.Version = *Time::FromUnixMilli(1706696100120);
  EXPECT_EQ(convertFacesChangeset(s).Version, "20240131T101500.12");
}

}  // namespace
}  // namespace zc::v3
