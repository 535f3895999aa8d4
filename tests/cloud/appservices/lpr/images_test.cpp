// The reference image of a plate number, stored by the upload service program on loopback.
#include "fixture.h"

#include <functional>
#include <latch>
#include <thread>
#include <vector>

#include "cloud/store/postgres/store.h"
#include "common/httpclient/client.h"
#include "common/io/io.h"
#include "fixtures.h"
#include "support/running_uploader.h"
#include "support/system.h"

namespace zc::appservices::lpr::testing {
namespace {

// Given both to the upload service program and to the fixture, so that the two sides hold the same
// value.
const std::string kImagesSecret = "plates-images-sign-secret-of-32-bytes!";

// Started at the first call and shared by the tests of this process. The pointer is never deleted,
// so no destructor of it runs at exit.
zc::testing::RunningUploader& Uploader() {
  static auto* up = new zc::testing::RunningUploader(kImagesSecret);
  return *up;
}

class ImagesTest : public PlatesTest {
 protected:
  // The address and the secret are set before PlatesTest::SetUp, so that they are in place when it
  // runs. A failed ASSERT here returns from SetUp, and gtest then skips the test's body.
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
  // The declared type is the caller's choice, apart from what the bytes are. The reader only views
  // the bytes and lives for this one call.
  Error Upload(const std::string& type, const std::string& bytes, const model::User& who) {
    io::ViewReader body(bytes);
    return app->UploadImageToNumber(*Ctx(), AppService::ImagePart{.ContentType = type, .FileName = "car.png", .Body = &body},
                                    number, who);
  }
  std::string File() {
    return Text("SELECT COALESCE(file_info_id::text, '<none>') FROM lpr_number WHERE id = " + std::to_string(number));
  }
  model::User owner;
  // The plate number under test; the last test points it at a fresh one when a case has ended the
  // old one.
  int64_t number = 0;
};

TEST_F(ImagesTest, ANumberCarriesOneImageUntilItIsRemoved) {
  const std::string png = zc::uploader::testing::MakePNGBomb(16, 16);
  // The bytes are a PNG, so the refusal comes from the declared type.
  EXPECT_EQ(KeyOf(Upload("image/gif", png, owner)), "error.lpr.references.image.incorrect.file.format");
  EXPECT_EQ(KeyOf(Upload("image/png", png, MakeUser("stranger"))), "error.no.permission.add.numbers");
  EXPECT_EQ(KeyOf(app->UploadImageToNumber(*Ctx(), std::nullopt, number, owner)), "no parts found in multipart data");
  EXPECT_EQ(File(), "<none>");

  ASSERT_FALSE(Upload("image/png", png, owner));
  const std::string file = File();
  ASSERT_NE(file, "<none>");
  EXPECT_EQ(Text("SELECT mime_type || '|' || original_name || '|' || user_id FROM file_info WHERE id = " + file),
            "image/png|car.png|" + std::to_string(owner.ID));
  // A second image is refused, it does not replace the first.
  EXPECT_EQ(KeyOf(Upload("image/png", png, owner)), "error.lpr.references.image.already.exists");
  auto page = app->GetLPRListNumbers(*Ctx(), owner,
                                     {.LPRListID = Int("SELECT lpr_list_id::text FROM lpr_number WHERE id = " +
                                                       std::to_string(number))});
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_NE(page->first.front().PreviewLink.find("/thumbnail?uploaderSign="), std::string::npos)
      << page->first.front().PreviewLink;

  ASSERT_FALSE(app->DeleteImageFromNumber(*Ctx(), owner, number));
  EXPECT_EQ(File(), "<none>");
  // The removal detaches the file from the number and dates its record; the row itself stays.
  EXPECT_EQ(Text("SELECT (expire_time IS NOT NULL)::text FROM file_info WHERE id = " + file), "true");
  EXPECT_EQ(KeyOf(app->DeleteImageFromNumber(*Ctx(), owner, number)), "error.lpr.references.image.not.found");
  EXPECT_FALSE(Upload("image/png", png, owner)) << "a new image once the old one is gone";
  const std::string again = File();
  ASSERT_NE(again, "<none>");
  const int64_t listID = Int("SELECT lpr_list_id::text FROM lpr_number WHERE id = " + std::to_string(number));
  // The list now holds a number with an image and one without, and its deletion must cope with
  // both.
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
  // Sized before the threads start: each writes its own element, so no lock is needed.
  std::vector<Error> got(kAtOnce);
  {
    std::latch start(kAtOnce);
    // Declared after the latch, so destroyed before it: the end of the block joins the threads
    // while the latch still exists, and got is read only after that.
    std::vector<std::jthread> senders;
    for (int i = 0; i < kAtOnce; ++i) {
      senders.emplace_back([&, i] {
        // Nobody passes until the sixth thread arrives, so the uploads start together.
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
  // Counts over the whole user, not the number, so a file left behind by a refused upload would
  // show here as a second one.
  EXPECT_EQ(Text("SELECT count(*)::text FROM file_info WHERE history_time IS NULL AND expire_time IS NULL AND user_id = " +
                 std::to_string(owner.ID)),
            "1");
  // The day's charge must equal the size of the one file kept; a refused upload that kept its
  // charge would make it larger.
  EXPECT_EQ(Text("SELECT COALESCE(daily_used, 0)::text FROM storage_quota WHERE user_id = " + std::to_string(owner.ID)),
            Text("SELECT uploaded_size::text FROM file_info WHERE id = " + file));
}

TEST_F(ImagesTest, AnImageOverTwentyMebibytesIsRefusedWhileItIsRead) {
  std::string big = zc::uploader::testing::MakePNGBomb(16, 16);
  // One byte over the limit, the smallest size to refuse. The zeros follow a whole PNG, so the
  // start of the body is still an image.
  big.resize(AppService::kMaxImageBytes + 1, '\0');
  Error err = Upload("image/png", big, owner);
  EXPECT_EQ(KeyOf(err), "error.lpr.references.image.too.large");
  EXPECT_EQ(StatusOf(err), 413);
  EXPECT_EQ(File(), "<none>");
}

// The status of a GET of a link handed out for a stored file, sent to the upload service as the
// deployment's web server hands it on.
int StatusOfLink(const std::string& link) {
  const std::string origin = "https://cloud.example.com";
  EXPECT_TRUE(link.starts_with(origin)) << link;
  httpclient::Request req;
  // Swaps the public origin for the service's loopback address; path and query, the signature
  // included, stay as they were handed out.
  req.url = "http://" + Uploader().Address() + link.substr(origin.size());
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(20));
  req.ctx = ctx;
  // A redirect is not followed: its own status would be returned, and fail the comparison with 200
  // or 404.
  auto resp = httpclient::NoRedirectHTTPClient().Do(req);
  cancel();
  EXPECT_TRUE(resp) << resp.error().Message();
  // 0 stands for no answer and equals neither status the test expects.
  return resp ? resp->status_code : 0;
}

// However a reference image goes (removed alone, with its number deleted, deleted in bulk, moved
// away, expired, or with its list), its links answer 404 as soon as that has committed, where the
// stored file was served until the daily cleaner of expired files. One that rolls back keeps it.
TEST_F(ImagesTest, AGoneImageIsNoLongerServedByItsLinks) {
  const std::string png = zc::uploader::testing::MakePNGBomb(16, 16);
  // Read once, before any case moves or deletes the number, so that fresh numbers go into the same
  // list.
  const int64_t listID = Int("SELECT lpr_list_id::text FROM lpr_number WHERE id = " + std::to_string(number));
  auto other = app->CreateLPRList(*Ctx(), owner, {.Name = "Elsewhere"});
  ASSERT_TRUE(other) << other.error().Message();
  struct Case {
    const char* name;
    std::function<Error()> gone;
    bool kept;
  };
  // The lambdas capture by reference, so each uses the value number has when it is called, not
  // when this table is built. The list's deletion comes last because the cases before it need the
  // list.
  const Case cases[] = {
      {"the image removed", [&] { return app->DeleteImageFromNumber(*Ctx(), owner, number); }, false},
      {"a removal that rolls back",
       [&] {
         auto ctx = Ctx();
         // The removal runs on the transaction's own context, and the error returned after it
         // makes the whole transaction roll back.
         Error err = S().DoInTx(*ctx, [&](model::DBContext& tx) -> Error {
           if (Error e = app->DeleteImageFromNumber(tx, owner, number)) return e;
           return NewError("changed our mind");
         });
         // The planned error counts as success; a different one, such as a failed removal, is
         // passed on.
         return err.Message() == "changed our mind" ? Error() : err;
       },
       true},
      {"the number deleted", [&] { return app->DeleteLPRNumber(*Ctx(), owner, number); }, false},
      {"numbers deleted in bulk", [&] { return app->BulkDeleteLPRNumbers(*Ctx(), owner, {number}); }, false},
      {"the number moved", [&] { return app->MoveLPRNumbers(*Ctx(), owner, other->ID, {number}); }, false},
      {"the number expired",
       [&] {
         // Dates the expiry one second back, so the pass that follows finds the number expired
         // without a wait.
         Exec("UPDATE lpr_number SET expires_at = now() - interval '1 second' WHERE id = " + std::to_string(number));
         return app->DeleteExpiredNumbers(*Ctx());
       },
       false},
      {"the list deleted", [&] { return app->DeleteLPRList(*Ctx(), owner, listID).second; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores only what the last case took. After the image's removal the number lives and just
    // needs an upload; after the rollback both are still there; after a deletion the number is
    // added anew and then gets its image.
    if (Text("SELECT (history_time IS NULL)::text FROM lpr_number WHERE id = " + std::to_string(number)) != "true") {
      auto added = app->AddNumbersToList(*Ctx(), owner, listID, {{.Number = "P1"}});
      ASSERT_TRUE(added) << added.error().Message();
      number = added->front().ID;
    }
    if (File() == "<none>") ASSERT_FALSE(Upload("image/png", png, owner));
    // Key and links are taken before the image goes, since File() cannot lead to the record
    // afterwards. The same links are then asked before and after.
    const std::string key = Text("SELECT key FROM file_info WHERE id = " + File());
    const auto links = params.UploaderBLService->CreateLinks(key);
    // Without a 200 first, a 404 later would prove nothing.
    EXPECT_EQ(StatusOfLink(links.DownloadLink), 200);
    // The thumbnail is made beside the upload.
    EXPECT_TRUE(zc::testing::Eventually([&] { return StatusOfLink(links.ThumbnailLink) == 200; }));
    Error err = c.gone();
    ASSERT_FALSE(err) << err.Message();
    const int want = c.kept ? 200 : 404;
    EXPECT_EQ(StatusOfLink(links.DownloadLink), want);
    EXPECT_EQ(StatusOfLink(links.ThumbnailLink), want);
    // The file is still live here, and the next case uses it.
    if (c.kept) continue;
    // The record stays dated for the cleaner, which finds the bytes gone and ends the record.
    EXPECT_EQ(Text("SELECT (expire_time IS NOT NULL AND history_time IS NULL)::text FROM file_info WHERE key = '" +
                   key + "'"),
              "true");
    // Deleting a file whose bytes are already gone must succeed, and it is this call that sets
    // history_time.
    ASSERT_FALSE(params.UploaderBLService->DeleteFile(*Ctx(), key));
    EXPECT_EQ(Text("SELECT (history_time IS NOT NULL)::text FROM file_info WHERE key = '" + key + "'"), "true");
  }
}

}  // namespace
}  // namespace zc::appservices::lpr::testing
