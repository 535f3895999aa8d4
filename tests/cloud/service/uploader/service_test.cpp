// The upload facade on a migrated database of its own with the uploader program started on
// loopback: records, charges and their undoing, partial uploads, deletion, links, record updates,
// report files and the two jobs of expired files.
#include "cloud/service/uploader/service.h"

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "cloud/errors/apperror.h"
#include "cloud/errors/store.h"
#include "cloud/model/appcontext/appcontext.h"
#include "cloud/service/cron/cron.h"
#include "cloud/service/uploader/client.h"
#include "cloud/store/postgres/init.h"
#include "cloud/store/postgres/store.h"
#include "common/crypto/encryption.h"
#include "common/http/http.h"
#include "common/http/test_client.h"
#include "facade_fixture.h"

namespace zc::service::uploader {
namespace {

using namespace std::chrono_literals;

using namespace testing;

TEST_F(Facade, AWholeFileIsChargedStoredAndRecordedAndDeletingGivesAllBack) {
  auto f = Upload(Renewable(std::nullopt, kUser, 10), "0123456789");
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_GT(f->ID, 0);
  EXPECT_TRUE(f->Ready);
  EXPECT_EQ(f->TargetSize, 10);
  // The user's first quota row: the setting's daily budget and 30 times it, both windows started.
  EXPECT_EQ(Int("SELECT daily_quota FROM storage_quota WHERE user_id = 1"), 1000);
  EXPECT_EQ(Int("SELECT monthly_quota FROM storage_quota WHERE user_id = 1"), 30000);
  EXPECT_EQ(UserDailyUsed(kUser), 10);
  EXPECT_EQ(Int("SELECT monthly_used FROM storage_quota WHERE user_id = 1"), 10);
  EXPECT_EQ(Int("SELECT count(*) FROM storage_quota WHERE user_id = 1 AND daily_started IS NOT NULL AND "
                "monthly_started IS NOT NULL"),
            1);
  auto bytes = svc_->DownloadFile(f->Key);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "0123456789");

  ASSERT_FALSE(svc_->DeleteFile(Ctx(), f->Key));
  EXPECT_EQ(UserDailyUsed(kUser), 0);
  EXPECT_EQ(Int(fmt::format("SELECT count(*) FROM file_info WHERE key = '{}' AND history_time IS NOT NULL AND "
                            "history_reason = ''",
                            f->Key)),
            1);
  EXPECT_EQ(w_.up.StoredFiles(), 0u);
  // Deleted once: a second delete finds no record.
  Error again = svc_->DeleteFile(Ctx(), f->Key);
  EXPECT_TRUE(again.Message().starts_with("failed get file info; error: ")) << again.Message();
  EXPECT_TRUE(Is(again, store::ErrEntryNotFound()));
}

TEST_F(Facade, RecordsThatNameTheWrongOwnersAreRefusedBeforeAnythingIsCharged) {
  auto fixed_without_user = Renewable(kDomain, std::nullopt, 5);
  fixed_without_user.StorageLimitType = "fixed";
  auto no_kind = Renewable(kDomain, std::nullopt, 5);
  no_kind.StorageLimitType = "";
  struct Case {
    std::string name;
    model::FileInfo file;
    std::string error;
  } cases[] = {
      {"renewable with both owners", Renewable(kDomain, kUser, 5),
       "wrong upload params; error: only one of the params DomainID or UserID can be filled in: {ID:0"},
      {"fixed without its user", fixed_without_user,
       "wrong upload params; error: both parameters DomainID and UserID must be filled in: {"},
      {"no storage kind", no_kind, "wrong upload params; error: wrong storage type for increasing used space: "},
      {"no owner", Renewable(std::nullopt, std::nullopt, 5),
       "wrong upload params; error: parameter DomainID or UserID is not filled: {"},
  };
  for (const auto& c : cases) {
    auto r = Upload(c.file, "12345");
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Message().starts_with(c.error)) << c.name << ": " << r.error().Message();
  }
  EXPECT_EQ(Int("SELECT count(*) FROM storage_quota"), 0);
  EXPECT_EQ(Int("SELECT count(*) FROM file_info"), 0);
  EXPECT_EQ(w_.up.StoredFiles(), 0u);
}

// What the upload service does not admit (an empty body, a start without a name) and a name its
// record cannot hold are the caller's mistakes, refused with nothing charged or stored.
TEST_F(Facade, AnEmptyFileANamelessOneAndATooLongNameAreTheCallersMistakes) {
  auto nameless = Renewable(std::nullopt, kUser, 5);
  nameless.OriginalName = "";
  auto long_name = Renewable(std::nullopt, kUser, 5);
  long_name.OriginalName = std::string(254, 'n') + "\u00e9\u00e9.x";  // 257 characters
  auto fits = Renewable(std::nullopt, kUser, 5);
  fits.OriginalName = std::string(254, 'n') + "\u00e9\u00e9";  // 256 characters, 258 bytes
  struct Case {
    std::string name;
    model::FileInfo file;
    std::string bytes;
    std::string key;
    bool partial;
  } cases[] = {
      {"empty body", Renewable(std::nullopt, kUser, 0), "", "error.file.content.refused", false},
      {"empty first part", Renewable(std::nullopt, kUser, 0, 100), "", "error.file.content.refused", true},
      {"no name", nameless, "12345", "error.file.content.refused", false},
      {"name of 257 characters", long_name, "12345", "filename", false},
      {"name of 257 characters, in parts", long_name, "12345", "filename", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    io::StringReader body(c.bytes);
    auto r = c.partial ? svc_->InitPartialFileUpload(Ctx(), {.FileType = "mmexport", .Body = &body, .FileInfo = c.file})
                       : Upload(c.file, c.bytes);
    ASSERT_FALSE(r);
    auto v = As<apperror::ValidationError>(r.error());
    ASSERT_TRUE(v) << r.error().Message();
    EXPECT_EQ(v->App().Key, c.key) << r.error().Message();
  }
  EXPECT_EQ(Int("SELECT count(*) FROM file_info"), 0);
  EXPECT_EQ(UserDailyUsed(kUser), 0);
  EXPECT_EQ(w_.up.StoredFiles(), 0u);
  auto stored = Upload(fits, "12345");
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(Int("SELECT char_length(original_name) FROM file_info"), 256);
}

TEST_F(Facade, BudgetsRefuseWhatDoesNotFitAndARefusedUploadGivesItsChargeBack) {
  Sql("INSERT INTO storage_quota (user_id, daily_quota, monthly_quota, daily_used, monthly_used, daily_started, "
      "monthly_started) VALUES (1, 100, 3000, 90, 90, now(), now()), (2, 100, 3000, 0, 2995, now(), now())");
  struct Case {
    std::string name;
    int64_t user, size;
    const Error* refusal;
  } cases[] = {
      {"a charge that reaches the daily budget", kUser, 10, nullptr},
      {"one byte beyond it", kUser, 1, &ErrDailyQuotaExceeded()},
      {"the monthly budget comes first", kOther, 10, &ErrMonthlyQuotaExceeded()},
  };
  for (const auto& c : cases) {
    auto r = Upload(Renewable(std::nullopt, c.user, c.size), std::string(static_cast<size_t>(c.size), 'z'));
    if (!c.refusal) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(Is(r.error(), *c.refusal)) << c.name << ": " << r.error().Message();
    EXPECT_TRUE(r.error().Message().starts_with("failed increase used space; error: failed increase user used space:"))
        << r.error().Message();
    auto kind = As<apperror::LimitExceededError>(r.error());
    ASSERT_TRUE(kind) << c.name;
    EXPECT_EQ(kind->Status(), 413);
  }
  EXPECT_EQ(UserDailyUsed(kUser), 100);

  // A total beyond 64 bits is refused as exceeding, never wrapped round.
  Sql("UPDATE storage_quota SET daily_quota = 9223372036854775807, monthly_quota = 9223372036854775807 WHERE "
      "user_id = 2");
  io::StringReader part("abc");
  auto huge = svc_->InitPartialFileUpload(
      Ctx(), {.FileType = "mmexport", .Body = &part, .FileInfo = Renewable(std::nullopt, kOther, 3, INT64_MAX - 1)});
  ASSERT_FALSE(huge);
  EXPECT_TRUE(Is(huge.error(), ErrMonthlyQuotaExceeded())) << huge.error().Message();

  // The upload service refuses the upload (another secret): the charge goes back.
  Settings cfg;
  cfg.BasePath = "https://cloud.example.com";
  cfg.UploaderAddress = w_.up.Address();
  cfg.SignSecret = "not-the-secret-of-the-upload-service-at-all";
  cfg.UserDailyStorageQuota = 1000;
  auto refused = Make(cfg);
  io::StringReader body("12345");
  auto r = refused->UploadFile(Ctx(), {.FileType = "mmexport", .Body = &body,
                                       .FileInfo = Renewable(std::nullopt, kOther, 5)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "failed upload file; error: http response with error; error: status code 0 key: invalid request sign");
  EXPECT_EQ(Int("SELECT monthly_used FROM storage_quota WHERE user_id = 2"), 2995);
}

// A window is over once it has lasted its length, and also when it "began" after now: its start
// was written under a clock that was ahead, or one set back since. Such a window starts again at
// now, with nothing used, instead of holding its count until that start plus its length.
TEST_F(Facade, AWindowThatRanItsCourseOrBeganAfterNowStartsAgain) {
  const auto now = *model::Time::FromUnix(model::Time::Now().Unix());
  Pin(now);
  const std::string at = fmt::format("to_timestamp({})", now.Unix());
  struct Case {
    std::string name;
    std::string daily_start, monthly_start;  // intervals from now
    int64_t daily_used, monthly_used;
    const Error* refusal;
    int64_t daily_after, monthly_after;
    bool daily_restarted, monthly_restarted;
  } cases[] = {
      {"a day not yet over keeps its count", "-23 hours", "-1 day", 95, 95, &ErrDailyQuotaExceeded(), 95, 95, false,
       false},
      {"a day over starts again", "-24 hours", "-1 day", 95, 95, nullptr, 10, 105, true, false},
      {"a day that began two days ahead starts again", "2 days", "-1 day", 95, 95, nullptr, 10, 105, true, false},
      {"a day that began an hour ahead starts again", "1 hour", "-1 day", 95, 95, nullptr, 10, 105, true, false},
      {"a month not yet over keeps its count", "-1 hour", "-719 hours", 0, 2995, &ErrMonthlyQuotaExceeded(), 0, 2995,
       false, false},
      {"a month that began a year ahead starts again", "-1 hour", "365 days", 0, 2995, nullptr, 10, 10, false, true},
      {"both ahead start again", "1 second", "1 second", 100, 3000, nullptr, 10, 10, true, true},
  };
  for (const auto& c : cases) {
    Sql(fmt::format("DELETE FROM storage_quota WHERE user_id = 1; INSERT INTO storage_quota (user_id, daily_quota, "
                    "monthly_quota, daily_used, monthly_used, daily_started, monthly_started) VALUES (1, 100, 3000, "
                    "{}, {}, {} + interval '{}', {} + interval '{}')",
                    c.daily_used, c.monthly_used, at, c.daily_start, at, c.monthly_start));
    auto r = Upload(Renewable(std::nullopt, kUser, 10), "0123456789");
    if (c.refusal) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(Is(r.error(), *c.refusal)) << c.name << ": " << r.error().Message();
    } else {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Message();
    }
    EXPECT_EQ(UserDailyUsed(kUser), c.daily_after) << c.name;
    EXPECT_EQ(UserMonthlyUsed(kUser), c.monthly_after) << c.name;
    EXPECT_EQ(Int(fmt::format("SELECT (daily_started = {})::int FROM storage_quota WHERE user_id = 1", at)),
              c.daily_restarted ? 1 : 0)
        << c.name;
    EXPECT_EQ(Int(fmt::format("SELECT (monthly_started = {})::int FROM storage_quota WHERE user_id = 1", at)),
              c.monthly_restarted ? 1 : 0)
        << c.name;
  }
}

// A client that leaves cancels its request's context: the steps already committed for it are
// taken back all the same, whether it left while sending the body (the transfer fails) or just
// after its last byte (then the upload may be stored and recorded, or its record refused).
TEST_F(Facade, AClientThatLeavesMidUploadLeavesNoChargeAndNoFile) {
  // The body's reader ends the request as the frame does when the client's connection closes.
  class Leaving final : public io::Reader {
   public:
    Leaving(std::string bytes, bool after_last, CancelFunc cancel)
        : bytes_(std::move(bytes)), after_last_(after_last), cancel_(std::move(cancel)) {}
    Result<size_t> Read(char* buf, size_t n) override {
      if (!after_last_) {
        cancel_();
        return Fail(NewError("connection closed by the client"));
      }
      if (pos_ == bytes_.size()) {
        cancel_();
        return size_t{0};
      }
      const size_t k = std::min(n, bytes_.size() - pos_);
      std::copy_n(bytes_.data() + pos_, k, buf);
      pos_ += k;
      return k;
    }

   private:
    std::string bytes_;
    bool after_last_;
    CancelFunc cancel_;
    size_t pos_ = 0;
  };
  Sql("INSERT INTO storage_quota (domain_id, fixed_quota, fixed_used) VALUES (10, 1000000, 0)");
  for (const bool after_last : {false, true}) {
    SCOPED_TRACE(after_last ? "left after the last byte" : "left while sending");
    auto [c, cancel] = WithCancel(Context());
    auto ctx = appcontext::NewAppContext(c);
    Leaving body(std::string(300, 'q'), after_last, cancel);
    model::FileInfo f = Renewable(kDomain, kUser, 300);
    f.StorageLimitType = "fixed";
    auto r = svc_->UploadFile(*ctx, {.FileType = "mmexport", .Body = &body, .FileInfo = f});
    // Refused and taken back whole, or (the last byte in) stored, recorded and charged.
    if (!after_last) EXPECT_FALSE(r);
    if (!r) EXPECT_FALSE(r.error().Message().starts_with("wrong upload params")) << r.error().Message();
    EXPECT_EQ(Int("SELECT fixed_used FROM storage_quota WHERE domain_id = 10"),
              Int("SELECT COALESCE(sum(uploaded_size), 0) FROM file_info WHERE history_time IS NULL"));
  }
}

TEST_F(Facade, TwoChargesAtTheLimitAtOnceLetOnlyOneThrough) {
  Sql("INSERT INTO storage_quota (domain_id, daily_quota, monthly_quota) VALUES (10, 100, 3000)");
  std::atomic<int> passed{0}, refused{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 2; ++i) {
    ts.emplace_back([&] {
      auto ctx = appcontext::NewAppContext(Context());
      auto f = Renewable(kDomain, std::nullopt, 60);
      for (int round = 0; round < 5; ++round) {
        Error err = svc_->QuotaService().IncreaseUsedSpace(*ctx, f, 60);
        if (!err) {
          ++passed;
          break;
        }
        if (Is(err, ErrDailyQuotaExceeded())) {
          ++refused;
          break;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(passed.load(), 1);
  EXPECT_EQ(refused.load(), 1);
  EXPECT_EQ(Int("SELECT daily_used FROM storage_quota WHERE domain_id = 10"), 60);
}

TEST_F(Facade, PartsWithoutATotalAreChargedEachTheirOwnSize) {
  const std::string mib(1 << 20, 'p');
  Sql("INSERT INTO storage_quota (domain_id, daily_quota, monthly_quota) VALUES (10, 100000000, 3000000000)");
  io::StringReader first(mib);
  auto started = Renewable(kDomain, std::nullopt, 1 << 20);
  started.PartIndex = 1;
  auto f = svc_->InitPartialFileUpload(Ctx(), {.FileType = "backupZip", .Body = &first, .FileInfo = started});
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_FALSE(f->Ready);
  ASSERT_TRUE(f->ExpireTime);
  EXPECT_NEAR(std::chrono::duration<double>(*f->ExpireTime - model::Time::Now()).count(), 24 * 3600, 60);
  for (int64_t index : {2, 3}) {
    io::StringReader part(mib);
    ASSERT_FALSE(svc_->PartialFileUpload(
        Ctx(), {.Key = f->Key, .Index = index, .PartSize = 1 << 20, .Body = &part, .IsLegacyAPI = true}));
  }
  EXPECT_EQ(Int("SELECT daily_used FROM storage_quota WHERE domain_id = 10"), 3 << 20);
  EXPECT_EQ(Int(fmt::format("SELECT part_index FROM file_info WHERE key = '{}'", f->Key)), 3);
  EXPECT_EQ(Int(fmt::format("SELECT uploaded_size FROM file_info WHERE key = '{}'", f->Key)), 3 << 20);

  // An open upload cannot be deleted as a stored file.
  Error open = svc_->DeleteFile(Ctx(), f->Key);
  EXPECT_TRUE(open.Message().starts_with("failed get file info")) << open.Message();

  // Committed without an expiry: ready and never expiring.
  Error committed = svc_->CommitPartialFileUpload(Ctx(), f->Key, std::nullopt);
  ASSERT_FALSE(committed) << committed.Message();
  EXPECT_EQ(Int(fmt::format("SELECT count(*) FROM file_info WHERE key = '{}' AND ready AND expire_time IS NULL", f->Key)), 1);
  auto bytes = svc_->DownloadFile(f->Key);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, mib + mib + mib);
  ASSERT_FALSE(svc_->DeleteFile(Ctx(), f->Key));
  EXPECT_EQ(Int("SELECT daily_used FROM storage_quota WHERE domain_id = 10"), 0);
}

TEST_F(Facade, AKeyTheUploadServiceNoLongerKnowsIsStillCleanedUp) {
  auto f = Upload(Renewable(std::nullopt, kUser, 4), "abcd");
  ASSERT_TRUE(f);
  ASSERT_FALSE(svc_->Client()->DeleteFile(Context(), f->Key));
  ASSERT_FALSE(svc_->DeleteFile(Ctx(), f->Key));
  EXPECT_EQ(UserDailyUsed(kUser), 0);
  EXPECT_EQ(Int(fmt::format("SELECT count(*) FROM file_info WHERE key = '{}' AND history_time IS NULL", f->Key)), 0);
}

TEST_F(Facade, LinksCarryTheSignOfTheKeyAtTheHostOfTheBasePath) {
  auto links = svc_->CreateLinks("0a1b-2c");
  const std::string sign = http::QueryEscape(encryption::HMACSHA256URLBase64(kSecret, "0a1b-2c"));
  EXPECT_TRUE(sign.ends_with("%3D"));
  EXPECT_EQ(links.DownloadLink, "https://cloud.example.com:8443/api/v1/uploader/file/0a1b-2c?uploaderSign=" + sign);
  EXPECT_EQ(links.ThumbnailLink,
            "https://cloud.example.com:8443/api/v1/uploader/file/0a1b-2c/thumbnail?uploaderSign=" + sign);
  for (std::string base : {"", "cloud.example.com"}) {
    Settings cfg;
    cfg.BasePath = base;
    cfg.UploaderAddress = w_.up.Address();
    cfg.SignSecret = kSecret;
    auto bare = Make(cfg);
    EXPECT_EQ(bare->CreateLinks("k").DownloadLink,
              "/api/v1/uploader/file/k?uploaderSign=" + http::QueryEscape(encryption::HMACSHA256URLBase64(kSecret, "k")))
        << base;
  }

  // A link opens the file at the upload service itself.
  auto f = Upload(Renewable(std::nullopt, kUser, 3), "xyz");
  ASSERT_TRUE(f);
  auto link = svc_->GetDownloadLinkByFileID(Ctx(), f->ID);
  ASSERT_TRUE(link);
  const std::string path = link->substr(link->find("/api/"));
  auto answer = http::testing::RoundTrip(w_.up.Port(), "GET " + path + " HTTP/1.1\r\nHost: u\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "xyz");
}

TEST_F(Facade, RecordUpdatesWriteOnlyWhatChanged) {
  auto f = Upload(Renewable(std::nullopt, kUser, 3), "xyz");
  ASSERT_TRUE(f);
  Sql("CREATE TABLE writes (n int); INSERT INTO writes VALUES (0);"
      "CREATE FUNCTION count_write() RETURNS trigger AS $$ BEGIN UPDATE writes SET n = n + 1; RETURN NEW; END $$ "
      "LANGUAGE plpgsql; CREATE TRIGGER w AFTER UPDATE ON file_info FOR EACH ROW EXECUTE FUNCTION count_write();");
  ASSERT_FALSE(svc_->UpdateFilenameAndExpiryTime(Ctx(), f->ID, "f.bin", std::nullopt));
  ASSERT_FALSE(svc_->UpdateFilenameAndExpiryTime(Ctx(), f->ID, std::nullopt, model::Time{}));
  EXPECT_EQ(Int("SELECT n FROM writes"), 0);
  const auto until = model::Time::Now() + 48h;
  ASSERT_FALSE(svc_->UpdateFilenameAndExpiryTime(Ctx(), f->ID, "renamed.bin", until));
  EXPECT_EQ(Int("SELECT n FROM writes"), 1);
  auto read = svc_->GetFileInfoByID(Ctx(), f->ID);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->OriginalName, "renamed.bin");
  EXPECT_EQ(read->ExpireTime->Unix(), until.Unix());

  // Re-created: the old record is deleted, the same key lives on under a new one.
  auto again = svc_->ReCreateFileInfo(Ctx(), *read);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_NE(again->ID, f->ID);
  Error gone = svc_->UpdateFilenameAndExpiryTime(Ctx(), f->ID, "x", std::nullopt);
  EXPECT_TRUE(gone.Message().starts_with("failed get fileinfo: ")) << gone.Message();
  EXPECT_TRUE(Is(gone, store::ErrEntryNotFound()));

  // A report file of a user who does not exist is refused before anything is charged.
  model::File report;
  report.FileInfo = Renewable(std::nullopt, 999, 3);
  io::StringReader body("rep");
  auto r = svc_->UploadReportFile(Ctx(), report, body);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("failed to get user with id=999: ")) << r.error().Message();
  EXPECT_EQ(Int("SELECT count(*) FROM storage_quota WHERE user_id = 999"), 0);
  report.FileInfo.UserID = kOther;
  io::StringReader body2("rep");
  auto stored = svc_->UploadReportFile(Ctx(), report, body2);
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_FALSE(stored->FileInfo.Key.empty());
  EXPECT_EQ(UserDailyUsed(kOther), 3);
}

TEST_F(Facade, TheCleanerDeletesWhatHasExpiredAndUnfinishedUploadsWithTheirCharge) {
  const auto now = model::Time::Now();
  Pin(now);
  auto due = Upload(Renewable(std::nullopt, kUser, 3), "due");
  auto later = Upload(Renewable(std::nullopt, kUser, 5), "later");
  auto never = Upload(Renewable(std::nullopt, kUser, 2), "no");
  ASSERT_TRUE(due && later && never);
  ASSERT_FALSE(svc_->UpdateFilenameAndExpiryTime(Ctx(), due->ID, std::nullopt, now));
  ASSERT_FALSE(svc_->UpdateFilenameAndExpiryTime(Ctx(), later->ID, std::nullopt, now + 1s));
  io::StringReader first("part");
  auto open = svc_->InitPartialFileUpload(Ctx(), {.FileType = "mmexport", .Body = &first,
                                                  .FileInfo = Renewable(std::nullopt, kUser, 4, 40)});
  ASSERT_TRUE(open);
  EXPECT_EQ(UserMonthlyUsed(kUser), 3 + 5 + 2 + 40);

  // Nothing has expired but the one due now.
  ASSERT_FALSE(svc_->RunExpiredCleaner(Ctx()));
  EXPECT_EQ(UserMonthlyUsed(kUser), 5 + 2 + 40);
  EXPECT_EQ(Int("SELECT count(*) FROM file_info WHERE history_time IS NULL"), 3);

  // A day later the open upload has outlived its lifetime too: gone with its part and charge.
  Pin(now + 25h);
  ASSERT_FALSE(svc_->RunExpiredCleaner(Ctx()));
  EXPECT_EQ(UserMonthlyUsed(kUser), 2);
  EXPECT_EQ(Int("SELECT count(*) FROM file_info WHERE history_time IS NULL"), 1);
  EXPECT_EQ(w_.up.StoredFiles(), 1u);
  auto left = svc_->DownloadFile(never->Key);
  EXPECT_TRUE(left);
}

// The cleaner stopped after the stored file went but before its record was stamped (a record
// update refused stands for the process ending there): the next pass gives the charge back once,
// and a user's deletion of a file the cleaner has just deleted gives nothing back again.
TEST_F(Facade, AnExpiredFileIsGivenBackOnceWhateverStopsOrRacesItsDeletion) {
  const auto now = model::Time::Now();
  Pin(now);
  auto due = Upload(Renewable(std::nullopt, kUser, 3), "due");
  auto kept = Upload(Renewable(std::nullopt, kUser, 4), "kept");
  ASSERT_TRUE(due && kept);
  ASSERT_FALSE(svc_->UpdateFilenameAndExpiryTime(Ctx(), due->ID, std::nullopt, now));
  EXPECT_EQ(UserMonthlyUsed(kUser), 7);
  Sql(R"SQL(
CREATE FUNCTION refuse_stamp() RETURNS trigger AS $$
BEGIN
  IF NEW.history_time IS NOT NULL AND OLD.history_time IS NULL THEN RAISE EXCEPTION 'stopped'; END IF;
  RETURN NEW;
END $$ LANGUAGE plpgsql;
CREATE TRIGGER refuse_stamp BEFORE UPDATE ON file_info FOR EACH ROW EXECUTE FUNCTION refuse_stamp();
)SQL");
  ASSERT_FALSE(svc_->RunExpiredCleaner(Ctx()));
  EXPECT_EQ(w_.up.StoredFiles(), 1u);
  EXPECT_EQ(Int("SELECT count(*) FROM file_info WHERE history_time IS NULL"), 2);
  EXPECT_EQ(UserMonthlyUsed(kUser), 7);

  Sql("DROP TRIGGER refuse_stamp ON file_info");
  ASSERT_FALSE(svc_->RunExpiredCleaner(Ctx()));
  EXPECT_EQ(Int("SELECT count(*) FROM file_info WHERE history_time IS NULL"), 1);
  EXPECT_EQ(UserMonthlyUsed(kUser), 4);

  // Two deletions of one file at once: the second read the record while the first one's
  // transaction had stamped it but not yet committed, and waits behind it.
  auto other = Upload(Renewable(std::nullopt, kUser, 6), "other6");
  ASSERT_TRUE(other);
  EXPECT_EQ(UserMonthlyUsed(kUser), 10);
  std::thread second;
  Error second_err;
  Error first = w_.store->DoInTransactionMode(Ctx(), [&](model::DBContext& tx) -> Error {
    if (Error err = svc_->DeleteFile(tx, kept->Key)) return err;
    second = std::thread([&] {
      auto ctx = appcontext::NewAppContext(Context());
      second_err = svc_->DeleteFile(*ctx, kept->Key);
    });
    while (Int("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'") ==
           0) {
      std::this_thread::sleep_for(5ms);
    }
    return {};
  });
  second.join();
  ASSERT_FALSE(first) << first.Message();
  EXPECT_FALSE(second_err) << second_err.Message();
  EXPECT_EQ(UserMonthlyUsed(kUser), 6);
  EXPECT_EQ(Int("SELECT count(*) FROM file_info WHERE history_time IS NULL"), 1);
}

// The upload service's client, with a step of the test run before the first deletion goes out.
class BeforeFirstDeletion final : public UploaderClient {
 public:
  BeforeFirstDeletion(std::shared_ptr<UploaderClient> real, std::function<void(const std::string&)> step)
      : real_(std::move(real)), step_(std::move(step)) {}
  Result<FileID> UploadFile(const Context& c, const UploadFileParams& p) override { return real_->UploadFile(c, p); }
  Result<FileID> InitPartialFileUpload(const Context& c, const InitPartialUploadParams& p) override {
    return real_->InitPartialFileUpload(c, p);
  }
  Error PartialFileUpload(const Context& c, const PartialFileUploadParams& p) override {
    return real_->PartialFileUpload(c, p);
  }
  Error CommitPartialFileUpload(const Context& c, const std::string& k) override {
    return real_->CommitPartialFileUpload(c, k);
  }
  Result<std::string> DownloadFile(const Context& c, const std::string& k) override { return real_->DownloadFile(c, k); }
  Result<int64_t> DownloadFileTo(const Context& c, const std::string& k, io::Writer& dst) override {
    return real_->DownloadFileTo(c, k, dst);
  }
  Error DeleteFile(const Context& c, const std::string& k) override {
    if (auto step = std::exchange(step_, nullptr)) step(k);
    return real_->DeleteFile(c, k);
  }

 private:
  std::shared_ptr<UploaderClient> real_;
  std::function<void(const std::string&)> step_;
};

// The cleaner lists the expired files, then deletes them one after another: a keep period
// lengthened meanwhile (by its owner, while the first file of the pass goes) keeps that file.
TEST_F(Facade, AKeepPeriodLengthenedWhileTheCleanerRunsKeepsTheFile) {
  const auto now = model::Time::Now();
  Pin(now);
  auto real = UploaderHttpClient::New(w_.up.Address(), "/api/v1/uploader", kSecret);
  ASSERT_TRUE(real) << real.error().Message();
  std::shared_ptr<Service> svc;
  std::string lengthened;
  auto client = std::make_shared<BeforeFirstDeletion>(*real, [&](const std::string& deleted) {
    auto other = w_.store->GetRunnerDB().Get<int64_t>(pg::Statement::Dynamic(fmt::format(
        "SELECT id FROM file_info WHERE history_time IS NULL AND key <> '{}' ORDER BY id LIMIT 1", deleted)));
    ASSERT_TRUE(other);
    auto own = appcontext::NewAppContext(Context());
    EXPECT_FALSE(svc->UpdateFilenameAndExpiryTime(*own, *other, std::nullopt, now + 240h));
    lengthened = std::to_string(*other);
  });
  Settings cfg;
  cfg.BasePath = "https://cloud.example.com";
  cfg.UploaderAddress = w_.up.Address();
  cfg.SignSecret = kSecret;
  cfg.UserDailyStorageQuota = 1000;
  svc = Make(cfg, client);
  ASSERT_TRUE(svc);
  for (const std::string bytes : {"first", "other"}) {
    io::StringReader body(bytes);
    auto f = svc->UploadFile(Ctx(), {.FileType = "mmexport", .Body = &body, .FileInfo = Renewable(std::nullopt, kUser, 5)});
    ASSERT_TRUE(f) << f.error().Message();
    ASSERT_FALSE(svc->UpdateFilenameAndExpiryTime(Ctx(), f->ID, std::nullopt, now));
  }
  ASSERT_FALSE(svc->RunExpiredCleaner(Ctx()));
  ASSERT_FALSE(lengthened.empty());
  EXPECT_EQ(Int("SELECT count(*) FROM file_info WHERE history_time IS NULL AND id = " + lengthened), 1);
  EXPECT_EQ(Int("SELECT count(*) FROM file_info WHERE history_time IS NULL"), 1);
  EXPECT_EQ(w_.up.StoredFiles(), 1u);
  EXPECT_EQ(UserMonthlyUsed(kUser), 5);
}

// Registrations of the cron manager, and the mails the notifier would send.
class Recorder final : public cron::CronService, public ExpiryMails {
 public:
  Error RegisterFuncForJobTypeAndRunRelatedJobs(const std::string&, cron::JobFunc) override { return {}; }
  Error CreateAndRunJob(const model::CronJob&) override { return {}; }
  Error RunJob(const model::CronJob& job, std::function<void()>) override {
    jobs.push_back(job);
    return {};
  }
  Error UpdateJob(const model::CronJob&) override { return {}; }
  Error DeleteJob(const std::string&) override { return {}; }
  Result<model::CronJob> GetJobByID(model::DBContext&, const std::string&) override { return model::CronJob{}; }
  Result<std::vector<model::CronJob>> GetJobsByType(model::DBContext&, const std::string&) override {
    return std::vector<model::CronJob>{};
  }
  Error SendFileExpirationNotification(model::DBContext&, const model::User& user, const std::vector<std::string>& names,
                                       int64_t days) override {
    mails.push_back(fmt::format("{}: {} in {} days", user.Email, fmt::join(names, ","), days));
    return {};
  }
  std::vector<model::CronJob> jobs;
  std::vector<std::string> mails;
};

TEST_F(Facade, ManualExportsAboutToExpireAreMailedOnceADayInTheUsersHour) {
  Recorder cron;
  auto rec = std::shared_ptr<Recorder>(&cron, [](Recorder*) {});
  ASSERT_FALSE(svc_->StartSubServices(cron, rec));
  ASSERT_EQ(cron.jobs.size(), 3u);
  EXPECT_EQ(cron.jobs[0].Type, "deleteExpiredFilesJob");
  EXPECT_EQ(cron.jobs[0].CronCode, "0 */24 * * *");
  EXPECT_EQ(cron.jobs[1].Type, "expiredFilesNotifierJob");
  EXPECT_EQ(cron.jobs[1].CronCode, "*/10 * * * *");
  EXPECT_EQ(cron.jobs[2].Type, "removeOwedStoredFilesJob");
  EXPECT_EQ(cron.jobs[2].CronCode, "@every 60s");

  // 00:30 UTC is 09:30 in Tokyo, Ann's zone; the running hour is 09.
  auto now = model::Time::ParseRFC3339("2024-03-01T00:30:00Z");
  ASSERT_TRUE(now);
  Pin(*now);
  Sql("INSERT INTO user_notify (user_id, notify_before_days) VALUES (1, 3), (2, 3)");
  auto add = [&](const std::string& name, int64_t user, bool manual, model::Time expiry) {
    Sql(fmt::format("WITH f AS (INSERT INTO file_info (key, create_time, user_id, domain_id, uploaded_size, mime_type, "
                    "original_name, ready, expire_time, storage_limit_type) VALUES ('{0}', now(), {1}, 10, 1, 'video/mp4', "
                    "'{0}', true, '{2}', 'fixed') RETURNING id) INSERT INTO mm_export_file (reason, file_info_id, "
                    "is_manual, recording_start, recording_end) SELECT 'r', id, {3}, now(), now() FROM f",
                    name, user, expiry.FormatRFC3339(), manual));
  };
  add("clip.mp4", kUser, true, *now + 77h);     // 3 days and 5 hours ahead
  add("auto.mp4", kUser, false, *now + 77h);    // not a manual export
  add("far.mp4", kUser, true, *now + 100h);     // beyond the window
  add("bobs.mp4", kOther, true, *now + 77h);    // Bob's zone (UTC) is at 00:30

  ASSERT_FALSE(svc_->RunExpiredNotifier(Ctx()));
  ASSERT_EQ(cron.mails.size(), 1u);
  EXPECT_EQ(cron.mails[0], "ann@example.com: clip.mp4 in 3 days");
  // Ten minutes later Ann was mailed within the day: nothing more.
  Pin(*now + 10min);
  ASSERT_FALSE(svc_->RunExpiredNotifier(Ctx()));
  EXPECT_EQ(cron.mails.size(), 1u);

  // Running times: only the hour counts; a bad text is refused.
  for (std::string ok : {"21:45", "9:00", "00:00"}) EXPECT_FALSE(svc_->SetNotifierRunningTime(ok)) << ok;
  for (std::string bad : {"9", "09:0", "24:00", "ab:cd", "09:00x"}) EXPECT_TRUE(svc_->SetNotifierRunningTime(bad)) << bad;

  // Without manual exports the cleaner and the owed removals are registered.
  Settings cfg;
  cfg.UploaderAddress = w_.up.Address();
  cfg.SignSecret = kSecret;
  cfg.ManualExportEnabled = false;
  Recorder only;
  ASSERT_FALSE(Make(cfg)->StartSubServices(only, nullptr));
  ASSERT_EQ(only.jobs.size(), 2u);
  EXPECT_EQ(only.jobs[0].Type, "deleteExpiredFilesJob");
  EXPECT_EQ(only.jobs[1].Type, "removeOwedStoredFilesJob");
}

// A user whose stored zone no clock can be read in (a name the zone database does not have) gets
// no mail; everyone else still gets theirs in their own hour.
TEST_F(Facade, OneUsersUnknownZoneStopsNoOneElsesMail) {
  Recorder cron;
  auto rec = std::shared_ptr<Recorder>(&cron, [](Recorder*) {});
  ASSERT_FALSE(svc_->StartSubServices(cron, rec));
  auto now = model::Time::ParseRFC3339("2024-03-01T00:30:00Z");  // 09:30 in Tokyo, Ann's zone
  ASSERT_TRUE(now);
  Pin(*now);
  Sql("UPDATE users SET time_zone = 'Mars/Base' WHERE id = 2");
  Sql("INSERT INTO user_notify (user_id, notify_before_days) VALUES (2, 3), (1, 3)");
  for (auto [name, user] : {std::pair{"clip.mp4", kUser}, std::pair{"bobs.mp4", kOther}}) {
    Sql(fmt::format("WITH f AS (INSERT INTO file_info (key, create_time, user_id, domain_id, uploaded_size, mime_type, "
                    "original_name, ready, expire_time, storage_limit_type) VALUES ('{0}', now(), {1}, 10, 1, 'video/mp4', "
                    "'{0}', true, '{2}', 'fixed') RETURNING id) INSERT INTO mm_export_file (reason, file_info_id, "
                    "is_manual, recording_start, recording_end) SELECT 'r', id, true, now(), now() FROM f",
                    name, user, (*now + 77h).FormatRFC3339()));
  }
  EXPECT_FALSE(svc_->RunExpiredNotifier(Ctx()));
  ASSERT_EQ(cron.mails.size(), 1u);
  EXPECT_EQ(cron.mails[0], "ann@example.com: clip.mp4 in 3 days");
}

// The cleaner's period is the step of its job's hour field: one beyond a day ran once a day
// whatever it said, and none or a negative one stopped the start without naming its setting. Such
// a period is refused, and the setting named, before any job is registered; 1 and 24 run.
TEST_F(Facade, ACleanerPeriodBeyondADayStopsTheStartAndNamesItsSetting) {
  for (const int64_t hours : {int64_t{0}, int64_t{-3}, int64_t{25}, int64_t{48}}) {
    SCOPED_TRACE(hours);
    Settings cfg;
    cfg.UploaderAddress = w_.up.Address();
    cfg.SignSecret = kSecret;
    cfg.ExpiredFilesCleanPeriodHours = hours;
    Recorder jobs;
    const std::string said = Make(cfg)->StartSubServices(jobs, nullptr).Message();
    EXPECT_EQ(said, "failed start exire files cleaner job: ZARNEXCLOUD_UPLOADER_EXPIRED_FILES_CLEAN_PERIOD_HOURS "
                    "must be a number of hours from 1 to 24, is " + std::to_string(hours));
    EXPECT_TRUE(jobs.jobs.empty());
  }
  for (const int64_t hours : {int64_t{1}, int64_t{24}}) {
    Settings cfg;
    cfg.UploaderAddress = w_.up.Address();
    cfg.SignSecret = kSecret;
    cfg.ManualExportEnabled = false;
    cfg.ExpiredFilesCleanPeriodHours = hours;
    Recorder jobs;
    ASSERT_FALSE(Make(cfg)->StartSubServices(jobs, nullptr));
    ASSERT_EQ(jobs.jobs.size(), 2u);
    EXPECT_EQ(jobs.jobs[0].CronCode, "0 */" + std::to_string(hours) + " * * *");
  }
}

// A user may ask to be told of expiries any number of days ahead: a number beyond what the clock
// reaches asks for a window no file's expiry lies in, so nothing is mailed and the pass goes on to
// the next user, where the count of hours overflowed.
TEST_F(Facade, AWarningAskedForBeyondTheClocksReachMailsNothing) {
  Recorder cron;
  auto rec = std::shared_ptr<Recorder>(&cron, [](Recorder*) {});
  ASSERT_FALSE(svc_->StartSubServices(cron, rec));
  // 09:30 in Tokyo, Ann's zone, at the default running hour.
  auto now = model::Time::ParseRFC3339("2024-03-01T00:30:00Z");
  ASSERT_TRUE(now);
  Pin(*now);
  Sql(fmt::format("WITH f AS (INSERT INTO file_info (key, create_time, user_id, domain_id, uploaded_size, mime_type, "
                  "original_name, ready, expire_time, storage_limit_type) VALUES ('far.mp4', now(), {}, {}, 1, "
                  "'video/mp4', 'far.mp4', true, '9999-12-31T00:00:00Z', 'fixed') RETURNING id) INSERT INTO "
                  "mm_export_file (reason, file_info_id, is_manual, recording_start, recording_end) "
                  "SELECT 'r', id, true, now(), now() FROM f",
                  kUser, kDomain));
  for (const int64_t days : {int64_t{384307168202282326}, std::numeric_limits<int64_t>::max()}) {
    SCOPED_TRACE(days);
    Sql(fmt::format("DELETE FROM user_notify; INSERT INTO user_notify (user_id, notify_before_days) VALUES ({}, {})", kUser, days));
    EXPECT_FALSE(svc_->RunExpiredNotifier(Ctx()));
    EXPECT_TRUE(cron.mails.empty());
  }
}

}  // namespace
}  // namespace zc::service::uploader
