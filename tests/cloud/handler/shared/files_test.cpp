// What the older APIs read of an uploaded file: its type by its name, the announced length, and
// the exported file its query describes.
#include "cloud/handler/shared/files.h"

#include <gtest/gtest.h>

#include "cloud/errors/apperror.h"

namespace zc::shared {
namespace {

// Letter case does not matter, and a dot counts only in the last path component, after either kind
// of slash. "archive.tar.gz" is judged by "gz" alone, which has no type here, while ".avi" counts
// as an extension with nothing before it.
TEST(UploadedFiles, TheTypeComesFromTheLastExtensionOfTheName) {
  const struct {
    const char* name;
    const char* type;  // "" for none
  } cases[] = {
      {"report.PDF", "application/pdf"}, {"clip.exe", "video/x-msvideo"}, {"a.b.mkv", "video/x-matroska"},
      {"x.JpEg", "image/jpeg"},          {"x.zip", "application/zip"},    {"archive.tar.gz", ""},
      {"noext", ""},                     {"dir.mp4/file", ""},           {"dir.mp4\\file", ""},
      {".avi", "video/x-msvideo"},       {"x.", ""},
  };
  for (const auto& c : cases) {
    auto got = MimeTypeOfFileName(c.name);
    EXPECT_EQ(got ? std::string(*got) : "", c.type) << c.name;
  }
}

TEST(UploadedFiles, TheBodyLengthMustBeAnnounced) {
  const struct {
    const char* header;  // nullptr: absent
    int64_t want;        // -1: refused
  } cases[] = {{"12", 12}, {"0", 0}, {nullptr, -1}, {"-3", -1}, {"1e3", -1}, {"", -1}};
  // Zero is a valid length. An absent header and an empty one are separate cases with the same
  // refusal, and "1e3" is refused because only plain digits count.
  for (const auto& c : cases) {
    http::Request r;
    if (c.header) r.header.Add("Content-Length", c.header);
    auto got = AnnouncedBodyLength(r);
    if (c.want < 0) {
      ASSERT_FALSE(got) << (c.header ? c.header : "absent");
      auto v = As<apperror::ValidationError>(got.error());
      ASSERT_TRUE(v);
      EXPECT_EQ(v->App().Key, "Content-Length");
    } else {
      ASSERT_TRUE(got) << c.header;
      EXPECT_EQ(*got, c.want);
    }
  }
}

// The user lookup handed to ReadExportUpload. An unknown address is a successful answer holding no
// user, not an error, so the refusal "400 username" must come from the code under test.
Result<std::optional<model::User>> Ann(const std::string& email) {
  if (email != "ann@example.com") return std::nullopt;
  model::User u;
  u.ID = 5;
  u.Email = "ann@example.com";
  return std::optional<model::User>(u);
}

// Gives the status and the key, such as "400 name". An error without a key leaves the blank at the
// end, hence "415 " in the table. "plain" equals no expected value, so an untyped error fails its
// case.
std::string KeyOf(const Error& e) {
  if (auto k = As<apperror::Kind>(e)) return std::to_string(k->Status()) + " " + k->App().Key;
  return "plain";
}

TEST(UploadedFiles, AQueryDescribesTheExportOrNamesWhatIsWrong) {
  // Starts with "&" so that it can be appended to a query. The end carries a fraction of a second,
  // which must be accepted.
  const std::string span = "&recordingStart=20260301T100000&recordingEnd=20260301T100130.5";
  // The manual fields are required only when isManual reads as true: "1", "t" and "True" do, "yes"
  // does not and passes without a username. The name's limit is 256 characters, extension
  // included: 252 letters and ".pdf" fit, 253 make 257 and are refused.
  const struct {
    std::string query;
    std::string refused;  // "" when read
  } cases[] = {
      {"name=clip.mp4&reason=motion" + span, ""},
      {"name=report.pdf&reason=r", ""},
      {"reason=r", "400 name"},
      {"name=report.pdf", "400 reason"},
      {"name=x.gz&reason=r", "415 "},
      {"name=clip.mp4&reason=r&recordingStart=20260301T100000", "400 recordingEnd"},
      {"name=clip.mp4&reason=r&recordingEnd=20260301T100000", "400 recordingStart"},
      {"name=clip.exe&reason=r&recordingStart=2026-03-01", "400 recordingStart"},
      {"name=r.pdf&reason=r&isManual=yes", ""},
      {"name=r.pdf&reason=r&isManual=1", "400 username"},
      {"name=r.pdf&reason=r&isManual=True&username=eve%40example.com", "400 username"},
      {"name=r.pdf&reason=r&isManual=t&username=ann%40example.com", "400 cameraAccessPoint"},
      {"name=r.pdf&reason=r&isManual=t&username=ann%40example.com&cameraAccessPoint=c", "400 timezone"},
      {"name=r.pdf&reason=r&isManual=t&username=ann%40example.com&cameraAccessPoint=c&timezone=x", "400 timezone"},
      // What no column can hold: a NUL, bytes no cleaning reaches, more characters than a column.
      {"name=a%00.pdf&reason=r", "400 name"},
      {"name=" + std::string(253, 'a') + ".pdf&reason=r", "400 name"},
      {"name=" + std::string(252, 'a') + ".pdf&reason=r", ""},
      {"name=" + std::string(250, 'a') + "%D0%96%D0%96.pdf&reason=r", ""},  // 256 characters in 258 bytes
      {"name=r.pdf&reason=%FF", "400 reason"},
      {"name=r.pdf&reason=r&isManual=t&username=ann%00", "400 username"},
      {"name=r.pdf&reason=r&isManual=t&username=ann%40example.com&timezone=0&cameraAccessPoint=" + std::string(257, 'c'),
       "400 cameraAccessPoint"},
      {"name=r.pdf&reason=r&isManual=t&username=ann%40example.com&timezone=0&cameraAccessPoint=c&cameraName=%00",
       "400 cameraName"},
      {"name=r.pdf&reason=r&isManual=t&username=ann%40example.com&timezone=0&cameraAccessPoint=c&filename=" +
           std::string(257, 'f'),
       "400 filename"},
      {"name=r.pdf&reason=r&isManual=t&username=ann%40example.com&timezone=0&cameraAccessPoint=c&comment=a%00", "400 comment"},
  };
  for (const auto& c : cases) {
    // Parsing decodes the percent escapes, so "%00" and "%FF" reach the reader as raw bytes.
    auto [q, err] = http::ParseQuery(c.query);
    ASSERT_FALSE(err);
    // Here 10 is the announced body length and 7 the domain's id.
    auto got = ReadExportUpload(q, 10, 7, model::Time::Now(), Ann);
    EXPECT_EQ(got ? "" : KeyOf(got.error()), c.refused) << c.query;
  }
}

TEST(UploadedFiles, AManualExportCarriesItsUserCameraLocalTimesAndCleanTexts) {
  // The invalid bytes in cameraName, filename and comment are dropped, whereas the same byte in
  // reason is refused in the table above.
  auto [q, err] = http::ParseQuery(
      "name=clip%FF.mp4&reason=manual&recordingStart=20260301T100000&recordingEnd=20260301T100130&isManual=1"
      "&username=ann%40example.com&cameraAccessPoint=hosts%2Fn%2FDeviceDravo.4&cameraName=Gate%FE&timezone=-90"
      "&filename=door%FF.mp4&comment=front%FF");
  ASSERT_FALSE(err);
  auto f = ReadExportUpload(q, 1234, 7, model::Time::Now(), Ann);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_TRUE(f->IsManual);
  EXPECT_EQ(f->File.FileInfo.MimeType, "video/mp4");
  // Taken from filename, which for a manual export replaces the name parameter.
  EXPECT_EQ(f->File.FileInfo.OriginalName, "door.mp4");
  EXPECT_EQ(f->File.FileInfo.UploadedSize, 1234);
  EXPECT_EQ(f->File.FileInfo.DomainID, 7);
  // The id comes from the user that Ann returned, not from the query.
  EXPECT_EQ(f->File.FileInfo.UserID, 5);
  EXPECT_EQ(f->Username, "ann@example.com");
  EXPECT_EQ(f->CameraID, "hosts/n/DeviceDravo.4");
  EXPECT_EQ(f->CameraName, "Gate");
  EXPECT_EQ(f->Comment, "front");
  EXPECT_EQ(f->Reason, "manual");
  // Ninety minutes west: the local times an hour and a half before the UTC ones.
  EXPECT_EQ(*f->RecordingStartLocal - f->RecordingStart, std::chrono::minutes(-90));
  // The timezone is in minutes and is added to the UTC time: 10:01:30 with -90 becomes 08:31:30.
  EXPECT_EQ(*f->RecordingEndLocal - f->RecordingEnd, std::chrono::minutes(-90));
  EXPECT_EQ(f->RecordingEnd - f->RecordingStart, std::chrono::seconds(90));

  // A file name of invalid bytes alone cleans to nothing and leaves the export's name.
  auto [bare, bad] = http::ParseQuery(
      "name=report.pdf&reason=r&isManual=1&username=ann%40example.com&cameraAccessPoint=c&timezone=0"
      "&filename=%A0%A0");
  ASSERT_FALSE(bad);
  auto g = ReadExportUpload(bare, 1, 7, model::Time::Now(), Ann);
  ASSERT_TRUE(g) << g.error().Message();
  // The byte A0 cannot start a UTF-8 character, so both are dropped. The empty result must not
  // overwrite the name "report.pdf".
  EXPECT_EQ(g->File.FileInfo.OriginalName, "report.pdf");
}

}  // namespace
}  // namespace zc::shared
