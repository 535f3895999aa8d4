// The reference image of a plate number, stored by the upload service program on loopback.
#include "fixture.h"

#include <latch>
#include <thread>
#include <vector>

#include "cloud/store/postgres/store.h"
#include "common/io/io.h"
#include "fixtures.h"
#include "support/running_uploader.h"

namespace zc::appservices::lpr::testing {
namespace {

const std::string kImagesSecret = "plates-images-sign-secret-of-32-bytes!";

zc::testing::RunningUploader& Uploader() {
  static auto* up = new zc::testing::RunningUploader(kImagesSecret);
  return *up;
}

class ImagesTest : public PlatesTest {
 protected:
  void SetUp() override {
    uploaderAddr = Uploader().Address();
    uploaderSecret = kImagesSecret;
    PlatesTest::SetUp();
    owner = MakeUser("photographer");
    auto made = app->CreateLPRList(*Ctx(), owner, {.Name = "Pictured"});
    ASSERT_TRUE(made);
    auto added = app->AddNumbersToList(*Ctx(), owner, made->ID, {{.Number = "P1"}});
    ASSERT_TRUE(added);
    number = added->front().ID;
  }
  Error Upload(const std::string& type, const std::string& bytes, const model::User& who) {
    io::ViewReader body(bytes);
    return app->UploadImageToNumber(*Ctx(), AppService::ImagePart{.ContentType = type, .FileName = "car.png", .Body = &body},
                                    number, who);
  }
  std::string File() {
    return Text("SELECT COALESCE(file_info_id::text, '<none>') FROM lpr_number WHERE id = " + std::to_string(number));
  }
  model::User owner;
  int64_t number = 0;
};

TEST_F(ImagesTest, ANumberCarriesOneImageUntilItIsRemoved) {
  const std::string png = zc::uploader::testing::MakePNGBomb(16, 16);
  EXPECT_EQ(KeyOf(Upload("image/gif", png, owner)), "error.lpr.references.image.incorrect.file.format");
  EXPECT_EQ(KeyOf(Upload("image/png", png, MakeUser("stranger"))), "error.no.permission.add.numbers");
  EXPECT_EQ(KeyOf(app->UploadImageToNumber(*Ctx(), std::nullopt, number, owner)), "no parts found in multipart data");
  EXPECT_EQ(File(), "<none>");

  ASSERT_FALSE(Upload("image/png", png, owner));
  const std::string file = File();
  ASSERT_NE(file, "<none>");
  EXPECT_EQ(Text("SELECT mime_type || '|' || original_name || '|' || user_id FROM file_info WHERE id = " + file),
            "image/png|car.png|" + std::to_string(owner.ID));
  EXPECT_EQ(KeyOf(Upload("image/png", png, owner)), "error.lpr.references.image.already.exists");
  auto page = app->GetLPRListNumbers(*Ctx(), owner,
                                     {.LPRListID = Int("SELECT lpr_list_id::text FROM lpr_number WHERE id = " +
                                                       std::to_string(number))});
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_NE(page->first.front().PreviewLink.find("/thumbnail?uploaderSign="), std::string::npos)
      << page->first.front().PreviewLink;

  ASSERT_FALSE(app->DeleteImageFromNumber(*Ctx(), owner, number));
  EXPECT_EQ(File(), "<none>");
  EXPECT_EQ(Text("SELECT (expire_time IS NOT NULL)::text FROM file_info WHERE id = " + file), "true");
  EXPECT_EQ(KeyOf(app->DeleteImageFromNumber(*Ctx(), owner, number)), "error.lpr.references.image.not.found");
  EXPECT_FALSE(Upload("image/png", png, owner)) << "a new image once the old one is gone";
  const std::string again = File();
  ASSERT_NE(again, "<none>");
  const int64_t listID = Int("SELECT lpr_list_id::text FROM lpr_number WHERE id = " + std::to_string(number));
  ASSERT_TRUE(app->AddNumbersToList(*Ctx(), owner, listID, {{.Number = "P2"}}));
  // The list's deletion expires the images of its numbers.
  ASSERT_FALSE(app->DeleteLPRList(*Ctx(), owner, listID).second);
  EXPECT_EQ(Text("SELECT (expire_time IS NOT NULL)::text FROM file_info WHERE id = " + again), "true");
}

// Images sent to one number at once: the number takes one of them, the others are refused as
// they would be a moment later, and their files go with their charge: no live file of no number.
TEST_F(ImagesTest, ImagesSentAtOnceLeaveOneImageAndNoFileOfNoNumber) {
  const std::string png = zc::uploader::testing::MakePNGBomb(16, 16);
  constexpr int kAtOnce = 6;
  std::vector<Error> got(kAtOnce);
  {
    std::latch start(kAtOnce);
    std::vector<std::jthread> senders;
    for (int i = 0; i < kAtOnce; ++i) {
      senders.emplace_back([&, i] {
        start.arrive_and_wait();
        got[i] = Upload("image/png", png, owner);
      });
    }
  }
  int taken = 0;
  for (const auto& err : got) {
    if (!err) {
      ++taken;
      continue;
    }
    EXPECT_EQ(KeyOf(err), "error.lpr.references.image.already.exists") << err.Message();
  }
  EXPECT_EQ(taken, 1);
  const std::string file = File();
  ASSERT_NE(file, "<none>");
  EXPECT_EQ(Text("SELECT count(*)::text FROM file_info WHERE history_time IS NULL AND expire_time IS NULL AND user_id = " +
                 std::to_string(owner.ID)),
            "1");
  EXPECT_EQ(Text("SELECT COALESCE(daily_used, 0)::text FROM storage_quota WHERE user_id = " + std::to_string(owner.ID)),
            Text("SELECT uploaded_size::text FROM file_info WHERE id = " + file));
}

TEST_F(ImagesTest, AnImageOverTwentyMebibytesIsRefusedWhileItIsRead) {
  std::string big = zc::uploader::testing::MakePNGBomb(16, 16);
  big.resize(AppService::kMaxImageBytes + 1, '\0');
  Error err = Upload("image/png", big, owner);
  EXPECT_EQ(KeyOf(err), "error.lpr.references.image.too.large");
  EXPECT_EQ(StatusOf(err), 413);
  EXPECT_EQ(File(), "<none>");
}

}  // namespace
}  // namespace zc::appservices::lpr::testing
