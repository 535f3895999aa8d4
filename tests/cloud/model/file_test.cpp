/*
 * Checks the file and watch-list records: their JSON, the small predicates and setters on file
 * info, the expansion of file kinds into MIME types, the parsing of list parameters from a
 * request, and the validation of list entries. Validators and parsers return an error object that
 * is false on success, which is why success is asserted with the FALSE macros. Several tests
 * change one record step by step, so a field must be reset before the next rule can surface.
 */
#include <gtest/gtest.h>

#include "cloud/model/file.h"
#include "common/http/http.h"

namespace zc::model {
namespace {

// Builds the request the parameter parser reads, with the domain id both in the path text and as a
// path parameter. The order of statements matters: target is put together from r.raw_query after
// query was moved there, and domainId is moved away only after it was copied into target.
http::Request Req(std::string query, std::string domainId = "12") {
  http::Request r;
  r.method = "GET";
  r.raw_query = std::move(query);
  r.target = "/api/domains/" + domainId + "/files?" + r.raw_query;
  r.params.push_back({"domainId", std::move(domainId)});
  return r;
}

TEST(FileRecords, JSONOfExportedFileWithEmbeddedFileInfo) {
  MmExportFile f;
  f.ID = 3;
  f.Reason = "incident";
  f.RecordingStart = *zc::Time::ParseRFC3339("2024-01-01T10:00:00Z");
  f.RecordingEnd = *zc::Time::ParseRFC3339("2024-01-01T10:05:00Z");
  f.IsManual = true;
  // The password has no key in the expected text, so marshaling leaves it out; the same holds for
  // the FileInfoID 77 below.
  f.AccessPassword = "archive-pass";
  f.File.FileInfoID = 77;
  // The embedded info is flattened into the outer object: Key appears as fileKey, UploadedSize as
  // size and OriginalName as name. The id in the text stays the outer 3, not 77.
  f.File.FileInfo.ID = 77;
  f.File.FileInfo.Key = "k1";
  f.File.FileInfo.CreationTime = *zc::Time::ParseRFC3339("2024-01-01T11:00:00Z");
  f.File.FileInfo.MimeType = "video/mp4";
  f.File.FileInfo.OriginalName = "clip.mp4";
  f.File.FileInfo.UploadedSize = 10;
  const std::string want =
      R"({"id":3,"reason":"incident","username":null,"comment":null,"recordingStart":"2024-01-01T10:00:00Z",)"
      R"("recordingEnd":"2024-01-01T10:05:00Z","recordingStartLocal":null,"recordingEndLocal":null,"cameraId":null,)"
      R"("cameraName":null,"IsManual":true,"sharingExpireTime":null,"fileKey":"k1","createTime":"2024-01-01T11:00:00Z",)"
      R"("domainId":null,"size":10,"mimeType":"video/mp4","name":"clip.mp4","userId":null,"expiryTime":null})";
  EXPECT_EQ(zc::json::Marshal(f), want);
  auto back = zc::json::Unmarshal<MmExportFile>(want);
  ASSERT_TRUE(back);
  EXPECT_EQ(zc::json::Marshal(*back), want);
}

TEST(FileRecords, KindsAndFileInfoMethods) {
  FileInfo fi;
  fi.MimeType = "image/png";
  // Kinds are matched on exact MIME types, not on the part before the slash: image/png is no image
  // here, and the upper case in video/MP4 below fails too.
  EXPECT_FALSE(fi.IsImage() || fi.IsVideo() || fi.IsPdf());
  fi.MimeType = "image/jpeg";
  EXPECT_TRUE(fi.IsImage());
  fi.MimeType = "video/MP4";
  EXPECT_FALSE(fi.IsVideo());
  fi.IncrementSize(5);
  fi.IncrementSize(6);
  EXPECT_EQ(fi.UploadedSize, 11);
  fi.SetHistoryReason("");
  EXPECT_EQ(fi.HistoryReason, "");

  File f;
  f.FileInfoID = 4;
  // A null pointer leaves the stored id alone, whereas a real one replaces both the id and the
  // info.
  f.SetFileInfo(nullptr);
  EXPECT_EQ(f.FileInfoID, 4);
  fi.ID = 9;
  f.SetFileInfo(&fi);
  EXPECT_EQ(f.FileInfoID, 9);
  EXPECT_EQ(f.GetFileInfo().UploadedSize, 11);

  const std::string& cols = FileColumnsStr();
  EXPECT_TRUE(cols.starts_with("f.id \"file_info.id\",\nf.key \"file_info.key\",\n")) << cols;
  EXPECT_TRUE(cols.ends_with("f.storage_limit_type \"file_info.storage_limit_type\"")) << cols;
  // 15 line breaks with none at the end mean 16 columns, so a column added to the list changes
  // this number.
  EXPECT_EQ(std::count(cols.begin(), cols.end(), '\n'), 15);
}

TEST(FileRecords, FileKindFilter) {
  EXPECT_EQ(*MimeTypesOfFileKinds("video,pdf"),
            (std::vector<std::string>{"video/x-matroska", "video/x-msvideo", "video/mp4", "application/pdf"}));
  EXPECT_TRUE(MimeTypesOfFileKinds("")->empty());
  // The list is split on commas and each item must match exactly, so a space, upper case or an
  // empty item after a trailing comma is refused, though an entirely empty filter is accepted.
  for (const char* bad : {"video, pdf", "VIDEO", "video,", "audio"}) {
    auto r = MimeTypesOfFileKinds(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "unknown.field");
  }
}

TEST(ListMmExportFilesParameters, ParseAndValidate) {
  ListMmExportFilesParameters p;
  auto r = Req("sort=name,-createTime&filter[fileType]=image&filter[name]=cl&page[limit]=500"
               "&filter[createTime][start]=2024-01-01T00:00:00Z");
  ASSERT_FALSE(p.ParseAndValidateParams(r));
  EXPECT_EQ(p.GetDomain()->ID, 12);
  EXPECT_EQ(p.SortBy(), (std::vector<std::string>{"name", "-createTime"}));
  EXPECT_EQ(p.MimeTypesFilter(), (std::vector<std::string>{"image/jpeg"}));
  EXPECT_EQ(p.NameFilter(), "cl");
  // The requested 500 is lowered to 200 rather than refused; without a limit the value is 20, as
  // checked below.
  EXPECT_EQ(p.ListPageParamsImpl.Limit(), 200);
  ASSERT_TRUE(p.CreateTimeStart());
  EXPECT_FALSE(p.CreateTimeEnd());

  ListMmExportFilesParameters empty;
  ASSERT_FALSE(empty.ParseAndValidateParams(Req("")));
  EXPECT_TRUE(empty.SortBy().empty());
  EXPECT_EQ(empty.ListPageParamsImpl.Limit(), 20);

  // The path id is reported before the file kind, the file kind before the time.
  ListMmExportFilesParameters order;
  EXPECT_TRUE(order.ParseAndValidateParams(Req("filter[fileType]=x", "abc")).Message().find("abc") !=
              std::string::npos);
  EXPECT_EQ(order.ParseAndValidateParams(Req("filter[fileType]=x&filter[createTime][end]=bad")).Message(),
            "unknown.field");
  // A date without a time of day is not accepted.
  EXPECT_TRUE(order.ParseAndValidateParams(Req("filter[createTime][end]=2024-01-01")));
  // A query parameter named domainId is checked as well, so x fails although the path carries 12.
  EXPECT_TRUE(order.ParseAndValidateParams(Req("domainId=x")));
}

TEST(WatchListRecords, Validation) {
  FaceMetaParams f;
  f.Title = std::string(255, 't');
  EXPECT_FALSE(f.Validate());
  f.Title = std::string(256, 't');
  EXPECT_EQ(f.Validate().Message(), "len of field [title] must be <= 255");
  f.Title.reset();
  f.Surname = std::string(256, 's');
  f.Department = std::string(256, 'd');
  // Both fields are too long, and department is reported first although surname was set first.
  EXPECT_EQ(f.Validate().Message(), "len of field [department] must be <= 255");
  f.Department.reset();
  EXPECT_EQ(f.Validate().Message(), "len of field [surname] must be <= 255");
  f.Surname.reset();
  f.Gender = "Male";
  EXPECT_EQ(f.Validate().Message(), "bad gender value, must be in [female, male, unknown]");
  f.Gender = "unknown";
  EXPECT_FALSE(f.Validate());
  // Unset name and comment are written as null, while other unset fields such as gender are left
  // out.
  FaceMetaParams absent;
  EXPECT_EQ(zc::json::Marshal(absent), R"({"name":null,"comment":null})");

  AddNumberToLPRListParams n;
  // A new record has an empty number, whose length 0 is below the lower bound.
  EXPECT_EQ(n.Validate().Message(), "number len should be at [1..50]");
  n.Number = std::string(51, '1');
  EXPECT_EQ(n.Validate().Message(), "number len should be at [1..50]");
  n.Number = std::string(50, '1');
  n.Comment = std::make_shared<std::string>(255, 'c');
  EXPECT_FALSE(n.Validate());
  n.Comment = std::make_shared<std::string>(256, 'c');
  EXPECT_EQ(n.Validate().Message(), "comment in body should be at most 255 chars long");

  LPRNumber num;
  EXPECT_FALSE(num.IsHasImage());
  // Presence counts, not the value, so id 0 still means an image.
  num.FileInfoId = 0;
  EXPECT_TRUE(num.IsHasImage());
  AddNumbersFromFileTask task{"running", {}};
  EXPECT_TRUE(task.IsStatusRunning());
}

}  // namespace
}  // namespace zc::model
