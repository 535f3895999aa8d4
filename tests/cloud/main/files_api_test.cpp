// The road of a stored file through the started back end and the uploader program on loopback: a
// user uploads an avatar over HTTP, it is charged to the user's quota, and its signed link opens
// the converted picture at the upload service; a forged link, a missing login and an upload beyond
// the budget are refused.
#include <filesystem>

#include "fixtures.h"
#include "started_backend.h"
#include "support/running_uploader.h"

namespace zc::cloud::main {
namespace {

const char* kFilesWorld = R"SQL(
INSERT INTO users (id, name, surname, password, email, zn_password, locale, create_time) VALUES
  (301, 'Ann', '', 'h', 'ann@example.com', '', 'en', now());
)SQL";

// The text of one string member of a JSON answer.
std::string JSONString(const std::string& body, const std::string& name) {
  auto at = body.find("\"" + name + "\":\"");
  if (at == std::string::npos) return "";
  at += name.size() + 4;
  std::string out = body.substr(at, body.find('"', at) - at);
  // Go's encoder writes "&" as \u0026.
  for (size_t i; (i = out.find("\\u0026")) != std::string::npos;) out.replace(i, 6, "&");
  return out;
}

const std::string kSignSecret = "road-test-upload-sign-secret-of-32-bytes";

TEST(StartedBackend, AUserUploadsAnAvatarAndReadsItBackThroughItsSignedLink) {
  zc::testing::RunningUploader up(kSignSecret);
  RunningBackend b(kFilesWorld, [&](config::Config& c) {
    c.App().UploaderAddress = up.Address();
    // The public address is where users' links point: here the upload service itself.
    c.App().BasePath = "http://" + up.Address();
    c.Uploader().SignSecret = kSignSecret;
    c.App().UserDailyStorageQuota = 400000;
  });
  const auto ann = b.Bearer(b.Login(301, "ann-web").AccessToken);
  auto dir = std::filesystem::temp_directory_path() / ("zc-avatar-" + *NewUUIDv4());
  std::filesystem::create_directories(dir);
  const std::string png = uploader::testing::MakeImage(dir, 900, 600, "png");
  ASSERT_TRUE(uploader::testing::IsPNG(png));

  // Without a login: refused, nothing stored.
  auto anonymous = b.Send("POST", "/users/301/avatar", "Content-Type: application/octet-stream\r\n", png);
  EXPECT_EQ(anonymous.status, 401) << anonymous.body;

  auto made = b.Send("POST", "/users/999/avatar", ann + "Content-Type: application/octet-stream\r\n", png);
  ASSERT_EQ(made.status, 200) << made.body;
  auto link = JSONString(made.body, "downloadLink");
  ASSERT_TRUE(link.starts_with("http://" + up.Address() + "/api/v1/uploader/file/")) << made.body;
  const std::string key = b.Text("SELECT avatar_key FROM users WHERE id = 301");
  EXPECT_NE(link.find("/file/" + key + "?uploaderSign="), std::string::npos) << link;
  // The avatar is the caller's, whatever the path names; charged to his renewable quota.
  EXPECT_EQ(b.Int("SELECT daily_used FROM storage_quota WHERE user_id = 301"), static_cast<int64_t>(png.size()));
  EXPECT_EQ(b.Int(fmt::format("SELECT count(*) FROM file_info WHERE key = '{}' AND ready AND user_id = 301 AND "
                              "storage_limit_type = 'renewable' AND mime_type = 'image/jpeg'",
                              key)),
            1);

  // The link opens the picture, converted to JPEG.
  const std::string target = link.substr(link.find("/api/"));
  auto picture = http::testing::RoundTrip(up.Port(), "GET " + target + " HTTP/1.1\r\nHost: u\r\nConnection: close\r\n\r\n");
  ASSERT_EQ(picture.status, 200) << picture.body;
  EXPECT_TRUE(uploader::testing::IsJPEG(picture.body));
  // A link whose sign was made for another key opens nothing.
  std::string forged = target;
  forged.replace(forged.find(key), key.size(), "00000000-0000-4000-8000-000000000000");
  auto refused = http::testing::RoundTrip(up.Port(), "GET " + forged + " HTTP/1.1\r\nHost: u\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(refused.status, 403) << refused.body;

  // A picture beyond what the day's budget has left (but within the 4 MiB an avatar may have) is
  // refused with the quota's error.
  const std::string big = uploader::testing::MakeImage(dir, 1000, 1000, "bmp");
  ASSERT_GT(big.size() + png.size(), 400000u);
  ASSERT_LE(big.size(), 4u * 1024 * 1024);
  auto over = b.Send("POST", "/users/301/avatar", ann + "Content-Type: application/octet-stream\r\n", big);
  EXPECT_EQ(over.status, 413) << over.body;
  EXPECT_EQ(Key(over), "daily quota exceeded");
  EXPECT_EQ(b.Text("SELECT avatar_key FROM users WHERE id = 301"), key);
  EXPECT_EQ(b.Int("SELECT daily_used FROM storage_quota WHERE user_id = 301"), static_cast<int64_t>(png.size()));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zc::cloud::main
