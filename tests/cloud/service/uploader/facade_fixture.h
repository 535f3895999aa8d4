// The world of the upload facade's tests: a migrated database of the back end's with two users
// and a domain, the uploader program started on loopback, and the facade over both.
#pragma once

#include <fmt/format.h>

#include <mutex>

#include <gtest/gtest.h>

#include "cloud/model/appcontext/appcontext.h"
#include "cloud/service/uploader/service.h"
#include "cloud/store/postgres/init.h"
#include "cloud/store/postgres/store.h"
#include "support/running_uploader.h"

namespace zc::service::uploader::testing {

using namespace std::chrono_literals;

// The uploader program is started with this secret and the facade gets it as SignSecret, so both
// sides sign and check with the same value.
inline const std::string kSecret = "facade-test-sign-secret-of-thirty-two-bytes";
// These ids repeat the rows of kWorld; change them together.
constexpr int64_t kDomain = 10, kUser = 1, kOther = 2;

inline const char* kWorld = R"SQL(
INSERT INTO users (id, name, password, email, zn_password, locale, time_zone) VALUES
  (1, 'Ann', 'h', 'ann@example.com', '', 'en', 'Asia/Tokyo'),
  (2, 'Bob', 'h', 'bob@example.com', '', 'en', '');
INSERT INTO domain (id, create_time, name, mm_size) VALUES (10, now(), 'north', 1000000000);
)SQL";

struct World {
  // Members are built in this order and destroyed in reverse, so the database exists before the
  // store connects and is the last to go.
  zc::testing::TempDatabase db{store::Migrations()};
  std::shared_ptr<store::Store> store;
  zc::testing::RunningUploader up{kSecret};
  World() {
    cloud::config::DbEnv env;
    env.URL = db.URL();
    env.MaxIdleConns = 4;
    // One connection would not do: a test can hold a transaction open while another thread waits
    // on it and Int polls the same store.
    env.MaxOpenConns = 16;
    auto s = store::InitPostgresStore(env, std::string(64, 'a'), log::Logger(log::StderrSink(), log::Level::Panic));
    EXPECT_TRUE(s) << s.error().Message();
    store = *s;
    // ExecScript returns an error that is true on failure, hence EXPECT_FALSE for success.
    EXPECT_FALSE(store->GetRunnerDB().ExecScript(kWorld));
  }
};

// GoogleTest builds a new fixture for each test, so each starts with its own database, uploader
// and clock, and quota counters never carry over.
class Facade : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings cfg;
    cfg.BasePath = "https://cloud.example.com:8443/app";
    cfg.UploaderAddress = w_.up.Address();
    cfg.SignSecret = kSecret;
    cfg.UserDailyStorageQuota = 1000;
    svc_ = Make(cfg);
  }
  std::shared_ptr<Service> Make(const Settings& cfg, std::shared_ptr<UploaderClient> client = nullptr) {
    // The clock calls back into the fixture, so a later Pin also moves services made earlier.
    auto s = Service::New({.Cfg = cfg,
                           .Store = w_.store,
                           .Log = log::Logger(log::StderrSink(), log::Level::Panic),
                           .Client = std::move(client),
                           .Clock = [this] { return Now(); }});
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : nullptr;
  }
  model::Time Now() {
    std::lock_guard lock(mu_);
    return pinned_ ? *pinned_ : model::Time::Now();
  }
  // Moves the service's clock and both store clocks to one instant. SQL's now() and direct calls
  // of model::Time::Now(), as in Renewable, still follow real time.
  void Pin(model::Time t) {
    std::lock_guard lock(mu_);
    pinned_ = t;
    w_.store->SetClocks([t] { return t; }, [t] { return t; });
  }
  // A failed query fails the test and gives -1, which no count or usage sum equals.
  int64_t Int(const std::string& sql) {
    auto v = w_.store->GetRunnerDB().Get<int64_t>(pg::Statement::Dynamic(sql));
    EXPECT_TRUE(v) << sql << ": " << v.error().Message();
    return v ? *v : -1;
  }
  void Sql(const std::string& sql) { EXPECT_FALSE(w_.store->GetRunnerDB().ExecScript(sql)) << sql; }
  model::DBContext& Ctx() { return *ctx_; }

  static model::FileInfo Renewable(std::optional<int64_t> domain, std::optional<int64_t> user, int64_t size,
                                   int64_t total = 0) {
    model::FileInfo f;
    f.OriginalName = "f.bin";
    f.MimeType = "application/octet-stream";
    f.UploadedSize = size;
    f.TargetSize = total;
    f.DomainID = domain;
    f.UserID = user;
    f.StorageLimitType = "renewable";
    f.CreationTime = model::Time::Now();
    return f;
  }
  // The size in f is passed on as given, not measured, so callers match it to the bytes:
  // Renewable(std::nullopt, kOther, 4) goes with "bobs".
  Result<model::FileInfo> Upload(const model::FileInfo& f, const std::string& bytes) {
    io::StringReader body(bytes);
    return svc_->UploadFile(Ctx(), {.FileType = "mmexport", .Body = &body, .FileInfo = f});
  }
  int64_t UserDailyUsed(int64_t user) {
    // COALESCE turns a NULL counter into 0, but a user without a quota row still yields no row.
    return Int(fmt::format("SELECT COALESCE(daily_used, 0) FROM storage_quota WHERE user_id = {}", user));
  }
  int64_t UserMonthlyUsed(int64_t user) {
    return Int(fmt::format("SELECT COALESCE(monthly_used, 0) FROM storage_quota WHERE user_id = {}", user));
  }

  World w_;
  std::shared_ptr<Service> svc_;
  std::shared_ptr<appcontext::AppContext> ctx_ = appcontext::NewAppContext(Context());
  // Guards pinned_, which service threads may read through Now while a test pins the time.
  std::mutex mu_;
  std::optional<model::Time> pinned_;
};

}  // namespace zc::service::uploader::testing
