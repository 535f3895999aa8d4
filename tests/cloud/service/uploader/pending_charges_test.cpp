// The charges of uploads whose records are not written yet: each is noted until its record goes
// in, so that a process stopping between the charge and the record leaves a note the cleaner
// gives back once, and an upload that outlived its note is charged again with its record.
#include <fmt/format.h>

#include <functional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/model/appcontext/appcontext.h"
#include "cloud/service/uploader/client.h"
#include "cloud/service/uploader/service.h"
#include "facade_fixture.h"

namespace zc::service::uploader {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Thrown by a step to stand for the process ending there: nothing after it runs.
struct ProcessStops : std::runtime_error {
  ProcessStops() : std::runtime_error("the process stops here") {}
};

// The upload service's client, with a step of the test run before each upload start goes out; a
// step's error is the start's answer.
class BeforeStart final : public UploaderClient {
 public:
  using Step = std::function<Error()>;
  explicit BeforeStart(std::shared_ptr<UploaderClient> real) : real_(std::move(real)) {}
  Step step;

  Result<FileID> UploadFile(const Context& c, const UploadFileParams& p) override {
    if (Error err = Run()) return Fail(err);
    return real_->UploadFile(c, p);
  }
  Result<FileID> InitPartialFileUpload(const Context& c, const InitPartialUploadParams& p) override {
    if (Error err = Run()) return Fail(err);
    return real_->InitPartialFileUpload(c, p);
  }
  Error PartialFileUpload(const Context& c, const PartialFileUploadParams& p) override {
    if (part_step) {
      if (Error err = part_step()) return err;
    }
    return real_->PartialFileUpload(c, p);
  }
  Step part_step;  // run before each further part goes out
  Error CommitPartialFileUpload(const Context& c, const std::string& k) override {
    return real_->CommitPartialFileUpload(c, k);
  }
  Result<std::string> DownloadFile(const Context& c, const std::string& k) override { return real_->DownloadFile(c, k); }
  Result<int64_t> DownloadFileTo(const Context& c, const std::string& k, io::Writer& dst) override {
    return real_->DownloadFileTo(c, k, dst);
  }
  Error DeleteFile(const Context& c, const std::string& k) override { return real_->DeleteFile(c, k); }

 private:
  Error Run() { return step ? step() : Error(); }
  std::shared_ptr<UploaderClient> real_;
};

class PendingCharges : public Facade {
 protected:
  void SetUp() override {
    Facade::SetUp();
    auto real = UploaderHttpClient::New(w_.up.Address(), "/api/v1/uploader", kSecret);
    ASSERT_TRUE(real) << real.error().Message();
    client_ = std::make_shared<BeforeStart>(*real);
    restore_ = svc_->ReplaceUploaderClient(client_);
    Sql("INSERT INTO storage_quota (domain_id, daily_quota, monthly_quota, fixed_quota, fixed_used, daily_used, "
        "monthly_used, daily_started, monthly_started) VALUES (10, 100, 3000, 100, 0, 0, 0, now(), now())");
    Sql("INSERT INTO storage_quota (user_id, daily_quota, monthly_quota, daily_used, monthly_used, daily_started, "
        "monthly_started) VALUES (1, 100, 3000, 0, 0, now(), now())");
  }
  void TearDown() override {
    if (restore_) restore_();
  }

  static model::FileInfo Fixed(int64_t size) {
    auto f = Renewable(kDomain, kUser, size);
    f.StorageLimitType = "fixed";
    return f;
  }
  Result<model::FileInfo> Start(const model::FileInfo& f, bool partial) {
    const std::string bytes(static_cast<size_t>(f.UploadedSize), 'b');
    if (!partial) return Upload(f, bytes);
    io::StringReader body(bytes);
    return svc_->InitPartialFileUpload(Ctx(), {.FileType = "mmexport", .Body = &body, .FileInfo = f});
  }
  // An upload whose process stops once it has sent the start's request.
  void StopsWhileSending(const model::FileInfo& f, bool partial) {
    client_->step = []() -> Error { throw ProcessStops(); };
    EXPECT_THROW((void)Start(f, partial), ProcessStops);
    client_->step = nullptr;
  }
  // What the owner of f has used of the budget f is charged to.
  int64_t Used(const model::FileInfo& f) {
    if (f.StorageLimitType == "fixed") return Int("SELECT fixed_used FROM storage_quota WHERE domain_id = 10");
    if (f.DomainID) return Int("SELECT daily_used FROM storage_quota WHERE domain_id = 10");
    return UserDailyUsed(*f.UserID);
  }
  int64_t Notes() { return Int("SELECT count(*) FROM storage_charges_pending"); }
  void AgeNotes() { Sql("UPDATE storage_charges_pending SET charged_at = charged_at - interval '25 hours'"); }
  // Two passes of the cleaner at once, each on a context of its own.
  void TwoCleanersAtOnce() {
    std::vector<std::thread> ts;
    Error errs[2];
    for (auto& err : errs) {
      ts.emplace_back([&] {
        auto ctx = appcontext::NewAppContext(Context());
        err = svc_->RunExpiredCleaner(*ctx);
      });
    }
    for (auto& t : ts) t.join();
    for (const auto& err : errs) EXPECT_FALSE(err) << err.Message();
  }

  std::shared_ptr<BeforeStart> client_;
  std::function<void()> restore_;
};

// The process stops while the body is on its way: the charge stays, noted, until the note is
// older than the partial-file lifetime; then two cleaners at once give it back once, and a note
// still young is left.
TEST_F(PendingCharges, AChargeWhoseRecordNeverCameIsGivenBackOnceByTheCleaner) {
  struct Case {
    std::string name;
    model::FileInfo file;
    bool partial;
  } cases[] = {
      {"a user's file", Renewable(std::nullopt, kUser, 7), false},
      {"a domain's file", Renewable(kDomain, std::nullopt, 7), false},
      {"a domain's fixed file", Fixed(7), false},
      {"a domain's upload in parts", Renewable(kDomain, std::nullopt, 3, 7), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sql("DELETE FROM storage_charges_pending; UPDATE storage_quota SET daily_used = 0, monthly_used = 0, "
        "fixed_used = 0");
    // A recorded file beside it: a second give-back would take its charge too.
    auto kept = Upload(c.file.StorageLimitType == "fixed" ? Fixed(10) : Renewable(c.file.DomainID, c.file.UserID, 10),
                       std::string(10, 'k'));
    ASSERT_TRUE(kept) << kept.error().Message();
    ASSERT_EQ(Used(c.file), 10);

    for (int i = 0; i < 3; ++i) StopsWhileSending(c.file, c.partial);
    EXPECT_EQ(Used(c.file), 10 + 3 * 7);
    EXPECT_EQ(Notes(), 3);

    // Not yet older than the lifetime: a live upload could still be under way.
    ASSERT_FALSE(svc_->RunExpiredCleaner(Ctx()));
    EXPECT_EQ(Used(c.file), 10 + 3 * 7);
    EXPECT_EQ(Notes(), 3);

    AgeNotes();
    StopsWhileSending(c.file, c.partial);
    TwoCleanersAtOnce();
    EXPECT_EQ(Used(c.file), 10 + 7);
    EXPECT_EQ(Notes(), 1);
    ASSERT_FALSE(svc_->RunExpiredCleaner(Ctx()));
    EXPECT_EQ(Used(c.file), 10 + 7);
  }
}

// A refused record (a trigger stands for the database refusing it) and a start the upload
// service refuses give the charge back with its note; an upload that goes in leaves no note and
// is charged its size once. A give-back that fails itself leaves the note, and the cleaner gives
// the charge back later. Inside a caller's transaction nothing is noted: its rollback takes the
// charge back with the record.
TEST_F(PendingCharges, UploadsLeaveNoNoteAndAFailedOneLeavesNoCharge) {
  Sql(R"SQL(
CREATE FUNCTION refuse_named() RETURNS trigger AS $$
BEGIN
  IF NEW.original_name = 'refused.bin' THEN RAISE EXCEPTION 'refused'; END IF;
  RETURN NEW;
END $$ LANGUAGE plpgsql;
CREATE TRIGGER refuse_named BEFORE INSERT ON file_info FOR EACH ROW EXECUTE FUNCTION refuse_named();
)SQL");
  auto refused_record = Renewable(std::nullopt, kUser, 5);
  refused_record.OriginalName = "refused.bin";
  auto refused_parts = Renewable(std::nullopt, kUser, 5, 9);
  refused_parts.OriginalName = "refused.bin";
  struct Case {
    std::string name;
    model::FileInfo file;
    bool partial;
    bool start_refused;
    int64_t charged;
  } cases[] = {
      {"a whole file", Renewable(std::nullopt, kUser, 5), false, false, 5},
      {"a start in parts, charged its total", Renewable(std::nullopt, kUser, 5, 9), true, false, 9},
      {"a fixed file", Fixed(6), false, false, 6},
      {"a record refused", refused_record, false, false, 0},
      {"a record in parts refused", refused_parts, true, false, 0},
      {"a start the upload service refuses", Renewable(std::nullopt, kUser, 5), false, true, 0},
      {"a start in parts the upload service refuses", Fixed(6), true, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t before = Used(c.file);
    const size_t stored = w_.up.StoredFiles();
    if (c.start_refused) client_->step = [] { return NewError("the upload service is away"); };
    auto r = Start(c.file, c.partial);
    client_->step = nullptr;
    EXPECT_EQ(r.has_value(), c.charged > 0) << (r ? "" : r.error().Message());
    EXPECT_EQ(Used(c.file), before + c.charged);
    EXPECT_EQ(Notes(), 0);
    EXPECT_EQ(w_.up.StoredFiles(), stored + (c.charged > 0 ? 1 : 0));
  }

  Sql(R"SQL(
CREATE TABLE refuse_give_back (on_ boolean);
INSERT INTO refuse_give_back VALUES (true);
CREATE FUNCTION refuse_give_back() RETURNS trigger AS $$
BEGIN
  IF NEW.daily_used < OLD.daily_used AND EXISTS (SELECT 1 FROM refuse_give_back) THEN RAISE EXCEPTION 'refused'; END IF;
  RETURN NEW;
END $$ LANGUAGE plpgsql;
CREATE TRIGGER refuse_give_back BEFORE UPDATE ON storage_quota FOR EACH ROW EXECUTE FUNCTION refuse_give_back();
)SQL");
  const auto away = Renewable(std::nullopt, kUser, 4);
  const int64_t before = Used(away);
  client_->step = [] { return NewError("the upload service is away"); };
  EXPECT_FALSE(Start(away, false));
  client_->step = nullptr;
  EXPECT_EQ(Used(away), before + 4);
  EXPECT_EQ(Notes(), 1);
  Sql("DELETE FROM refuse_give_back");
  AgeNotes();
  ASSERT_FALSE(svc_->RunExpiredCleaner(Ctx()));
  EXPECT_EQ(Used(away), before);
  EXPECT_EQ(Notes(), 0);

  Error err = w_.store->DoInTransactionMode(Ctx(), [&](model::DBContext& tx) -> Error {
    io::StringReader body("12345");
    auto r = svc_->UploadFile(tx, {.FileType = "mmexport", .Body = &body, .FileInfo = away});
    if (!r) return r.error();
    EXPECT_EQ(Notes(), 0);
    return NewError("the caller rolls back");
  });
  EXPECT_EQ(err.Message(), "the caller rolls back");
  EXPECT_EQ(Used(away), before);
  EXPECT_EQ(Notes(), 0);
}

// The upload outlived its note (the cleaner gave the charge back while the body was on its way):
// its record charges it again, or, when that no longer fits, the upload is refused as its start
// would have been, and its stored file removed.
TEST_F(PendingCharges, AnUploadThatOutlivedItsNoteIsChargedAgainWithItsRecord) {
  struct Case {
    std::string name;
    model::FileInfo file;
    bool partial;
    int64_t taken_meanwhile;  // charged to the same budget while the body was on its way
    const Error* refusal;
  } cases[] = {
      {"it still fits", Renewable(kDomain, std::nullopt, 40), false, 60, nullptr},
      {"it fits in parts", Renewable(kDomain, std::nullopt, 10, 40), true, 60, nullptr},
      {"it no longer fits", Renewable(kDomain, std::nullopt, 40), false, 61, &ErrDailyQuotaExceeded()},
      {"its fixed space no longer fits", Fixed(40), false, 61, &ErrFixedQuotaExceeded()},
      {"in parts, it no longer fits", Renewable(kDomain, std::nullopt, 10, 40), true, 61, &ErrDailyQuotaExceeded()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sql("UPDATE file_info SET history_time = now(); "
        "UPDATE storage_quota SET daily_used = 0, monthly_used = 0, fixed_used = 0");
    const size_t stored = w_.up.StoredFiles();
    client_->step = [&] {
      AgeNotes();
      EXPECT_FALSE(svc_->RunExpiredCleaner(*appcontext::NewAppContext(Context())));
      EXPECT_EQ(Used(c.file), 0);
      EXPECT_EQ(Notes(), 0);
      EXPECT_FALSE(svc_->QuotaService().IncreaseUsedSpace(*appcontext::NewAppContext(Context()), c.file,
                                                          c.taken_meanwhile));
      return Error();
    };
    auto r = Start(c.file, c.partial);
    client_->step = nullptr;
    EXPECT_EQ(Notes(), 0);
    if (!c.refusal) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(Used(c.file), c.taken_meanwhile + 40);
      EXPECT_EQ(Int(fmt::format("SELECT count(*) FROM file_info WHERE key = '{}' AND history_time IS NULL", r->Key)),
                1);
      EXPECT_EQ(w_.up.StoredFiles(), stored + 1);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), *c.refusal)) << r.error().Message();
    EXPECT_TRUE(r.error().Message().starts_with(c.partial ? "failed increase used space during init partial file "
                                                            "upload; error: "
                                                          : "failed increase used space; error: "))
        << r.error().Message();
    auto kind = As<apperror::LimitExceededError>(r.error());
    ASSERT_TRUE(kind);
    EXPECT_EQ(kind->Status(), 413);
    EXPECT_EQ(Used(c.file), c.taken_meanwhile);
    EXPECT_EQ(Int("SELECT count(*) FROM file_info WHERE history_time IS NULL"), 0);
    EXPECT_EQ(w_.up.StoredFiles(), stored);
  }
}

// The further parts of an upload whose start announced no total are charged each its own size,
// noted as a start's charge: a process that stops while a part goes out leaves the note, which the
// cleaner gives back once; a part counted leaves none, and a part sent again is charged once.
TEST_F(PendingCharges, APartWithoutATotalIsNotedUntilItIsCounted) {
  auto f = Start(Renewable(std::nullopt, kUser, 4), true);
  ASSERT_TRUE(f) << f.error().Message();
  ASSERT_EQ(UserDailyUsed(kUser), 4);
  auto part = [&](int64_t index, int64_t size) {
    io::StringReader body(std::string(static_cast<size_t>(size), 'p'));
    return svc_->PartialFileUpload(
        Ctx(), {.Key = f->Key, .Index = index, .PartSize = size, .Body = &body, .IsLegacyAPI = true});
  };
  ASSERT_FALSE(part(1, 5));
  EXPECT_EQ(UserDailyUsed(kUser), 4 + 5);
  EXPECT_EQ(Notes(), 0);
  ASSERT_FALSE(part(1, 5));  // sent again, its answer lost: charged in its place
  EXPECT_EQ(UserDailyUsed(kUser), 4 + 5);
  EXPECT_EQ(Notes(), 0);

  client_->part_step = []() -> Error { throw ProcessStops(); };
  EXPECT_THROW((void)part(2, 6), ProcessStops);
  client_->part_step = nullptr;
  EXPECT_EQ(UserDailyUsed(kUser), 4 + 5 + 6);
  EXPECT_EQ(Notes(), 1);
  AgeNotes();
  TwoCleanersAtOnce();
  EXPECT_EQ(UserDailyUsed(kUser), 4 + 5);
  EXPECT_EQ(Notes(), 0);

  // A part the upload service refuses takes its charge and its note back with it.
  client_->part_step = [] { return NewError("refused"); };
  EXPECT_TRUE(part(2, 6));
  client_->part_step = nullptr;
  EXPECT_EQ(UserDailyUsed(kUser), 4 + 5);
  EXPECT_EQ(Notes(), 0);
}

}  // namespace
}  // namespace zc::service::uploader
