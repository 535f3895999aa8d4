#include "data/config/config.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "common/crypto/encryption.h"

namespace zc::data::config {
namespace {

using Vars = std::map<std::string, std::string>;

Result<Config> Load(Vars vars) { return LoadConfig(zc::config::MapLookup(std::move(vars))); }

TEST(DataConfig, DefaultsWhenNothingIsSet) {
  auto c = Load({});
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_TRUE(c->Build.ShowAboutDetails);
  EXPECT_FALSE(c->Build.ShowSwaggerApi);
  EXPECT_EQ(c->Run.ZarnexDataAppMode, "stage");
  EXPECT_EQ(c->Run.OemVendor, "default");
  EXPECT_EQ(c->Run.ProfilerPort, 8999);
  EXPECT_EQ(c->Run.BackendPort, 8701);
  EXPECT_EQ(c->EventStorage.Type, "clickhouse");
  EXPECT_EQ(c->EventStorage.BatchSize, 1000);
  EXPECT_EQ(c->EventStorage.BatchTimeoutSec, 1);
  EXPECT_EQ(c->Postgres.ToPoolConfig(), (PoolConfig{25, 10, std::chrono::minutes(5), std::chrono::minutes(15)}));
  EXPECT_EQ(c->EventStorage.ToPoolConfig(), (PoolConfig{25, 10, std::chrono::minutes(5), std::chrono::minutes(15)}));
  EXPECT_EQ(c->Delivery.ExporterRequestTimeoutSec, 300);
  EXPECT_FALSE(c->Delivery.UploaderFileExpiration.has_value());
  EXPECT_EQ(c->QueryOptions.ReportsEventsLimit, 500);
  EXPECT_EQ(c->QueryOptions.StatementTimeout, std::chrono::seconds(60));
  EXPECT_TRUE(c->Queue.JetStreamURLs.empty());
  EXPECT_DOUBLE_EQ(c->AnalyzerSettings.MinimumPaymentTotal, 100.0);
  EXPECT_EQ(c->Operational.CacheExpiration, std::chrono::minutes(1));
  EXPECT_EQ(c->ClientTypes.ConfigSyncClientType, "test");
  EXPECT_EQ(c->NativeBL.ConnectTimeoutSec, 1);
  EXPECT_TRUE(c->Services.SchedulerURL.ends_with(":8790/api/v1/zd-scheduler"));
  EXPECT_TRUE(c->Services.ExporterURL.ends_with(":8703/api/v1/zd-exporter"));
  EXPECT_TRUE(c->IntegrationEndpoints.ConfigSyncAddress.ends_with(":9006"));
  EXPECT_TRUE(c->IntegrationEndpoints.VmsManagerURL.ends_with(":8084"));
}

TEST(DataConfig, ValuesAreReadUnderTheirFullNames) {
  auto c = Load({{"ZARNEXDATA_POSTGRES_MAX_OPEN_CONNS", "0x10"},
                 {"ZARNEXDATA_EVENTS_STORAGE_CONN_MAX_LIFETIME", "90s"},
                 {"ZARNEXDATA_UPLOADER_FILE_EXPIRATION", "48h"},
                 {"ZARNEXDATA_JETSTREAM_URLS", "nats://a:1,nats://b:2"},
                 {"ZARNEXDATA_SHOW_SWAGGER_API", "T"},
                 {"HOSTNAME", "node-7"},
                 {"POSTGRES_MAX_IDLE_CONNS", "3"}});  // no prefix-less lookup
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Postgres.MaxOpenConns, 16);
  EXPECT_EQ(c->Postgres.MaxIdleConns, 10);
  EXPECT_EQ(c->EventStorage.ConnMaxLifetime, std::chrono::seconds(90));
  EXPECT_EQ(c->Postgres.RequestTimeout, std::chrono::seconds(30));
  EXPECT_EQ(c->Delivery.UploaderFileExpiration, std::optional<Duration>(std::chrono::hours(48)));
  EXPECT_EQ(c->Queue.JetStreamURLs, (std::vector<std::string>{"nats://a:1", "nats://b:2"}));
  EXPECT_TRUE(c->Build.ShowSwaggerApi);
  EXPECT_EQ(c->Run.HostName, "node-7");

  auto blank = Load({{"ZARNEXDATA_JETSTREAM_URLS", " "}});
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->Queue.JetStreamURLs.empty());
  auto empty_text = Load({{"ZARNEXDATA_OEM_VENDOR", ""}});
  ASSERT_TRUE(empty_text);
  EXPECT_EQ(empty_text->Run.OemVendor, "");
}

TEST(DataConfig, PresentButBadValuesStopLoading) {
  struct Case {
    const char* key;
    const char* value;
  } cases[] = {
      {"ZARNEXDATA_POSTGRES_MAX_OPEN_CONNS", ""},
      {"ZARNEXDATA_POSTGRES_MAX_OPEN_CONNS", "many"},
      {"ZARNEXDATA_SHOW_ABOUT_DETAILS", "yes"},
      {"ZARNEXDATA_POSTGRES_CONN_MAX_IDLE_TIME", "5"},
      {"ZARNEXDATA_UPLOADER_FILE_EXPIRATION", ""},
      {"ZARNEXDATA_ANALYZER_MINIMUM_PAYMENT_TOTAL", "lots"},
      {"ZARNEXDATA_INDEXER_WORKERS_COUNT", ""},  // read although no service uses it
      {"ZARNEXDATA_PROFILER_PORT", "65536"},
      {"ZARNEXDATA_PROFILER_PORT", "-1"},
      {"ZARNEXDATA_BACKEND_PORT", "70000"},
      {"ZARNEXDATA_BACKEND_PORT", ""},
  };
  for (const auto& c : cases) {
    auto got = Load({{c.key, c.value}});
    ASSERT_FALSE(got) << c.key << "=" << c.value;
    const std::string msg = got.error().Message();
    EXPECT_TRUE(msg.starts_with("load config from env: ")) << msg;
    EXPECT_NE(msg.find(c.key), std::string::npos) << msg;
    EXPECT_NE(msg.find(std::string("\"") + c.value + "\""), std::string::npos) << msg;
  }
}

// A time in seconds beyond what the clocks count once added to the present stops loading, naming
// the setting; 100 years, the longest, is taken.
TEST(DataConfig, TimesBeyondAHundredYearsStopLoading) {
  for (const char* key : {"ZARNEXDATA_EVENTS_STORAGE_BATCH_TIMEOUT_SEC", "ZARNEXDATA_EXPORTER_REQUEST_TIMEOUT_SEC",
                          "ZARNEXDATA_ANALYZER_ITEM_SKIP_TIMEOUT_SECONDS", "ZARNEXDATA_ANALYZER_CASH_RECOUNT_TIMEOUT_SECONDS",
                          "ZARNEXDATA_ANALYZER_NO_RECEIPT_TIMEOUT_SECONDS", "ZARNEXDATA_GRACEFUL_SHUTDOWN_TIMEOUT_SEC",
                          "ZARNEXDATA_NATIVEBL_CONNECT_TIMEOUT_SEC", "ZARNEXDATA_EVENTS_FIELDS_STORAGE_BATCH_TIMEOUT_SEC"}) {
    auto got = Load({{key, "99999999999"}});
    ASSERT_FALSE(got) << key;
    EXPECT_EQ(got.error().Message(),
              std::string("load config from env: ") + key + " must be at most 3153600000 (100 years), not 99999999999");
    auto longest = Load({{key, "3153600000"}});
    EXPECT_TRUE(longest) << key << ": " << longest.error().Message();
  }
}

TEST(DataConfig, DatabaseURLsAreDecryptedWithTheKey) {
  const std::string key = "000102030405060708090a0b0c0d0e0f";
  auto enc = [&](std::string_view plain) { return *encryption::AESCFBEncryptToHexTextWithHexKey(key, plain); };
  auto c = Load({{"ZARNEXDATA_ENCRYPT_KEY_HEX", key},
                 {"ZARNEXDATA_POSTGRES_URL", enc("postgres://u:secret@db/meta")},
                 {"ZARNEXDATA_TIMESCALE_URL", enc("postgres://ts/events")},
                 {"ZARNEXDATA_CLICKHOUSE_URL", enc("clickhouse://ch:9000/analytics")}});
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Postgres.DSN, "postgres://u:secret@db/meta");
  EXPECT_EQ(c->EventStorage.PostgresDSN, "");
  EXPECT_EQ(c->EventStorage.TimescaleDSN, "postgres://ts/events");
  EXPECT_EQ(c->EventStorage.ClickHouseDSN, "clickhouse://ch:9000/analytics");

  auto plain = Load({{"ZARNEXDATA_POSTGRES_URL", "postgres://u:secret@db/meta"}});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Postgres.DSN, "postgres://u:secret@db/meta");

  struct Case {
    Vars vars;
    std::string want;
  } cases[] = {
      {{{"ZARNEXDATA_ENCRYPT_KEY_HEX", key}, {"ZARNEXDATA_POSTGRES_URL", "postgres://u:secret@db/meta"}},
       "decrypt database URLs: decrypt database URL 1 (***): decode encrypted text: "},
      {{{"ZARNEXDATA_ENCRYPT_KEY_HEX", "zz"}, {"ZARNEXDATA_TIMESCALE_URL", "00"}},
       "decrypt database URLs: decrypt database URL 3 (***): decode hex key: "},
      {{{"ZARNEXDATA_ENCRYPT_KEY_HEX", "0011"}, {"ZARNEXDATA_CLICKHOUSE_URL", "00"}},
       "decrypt database URLs: decrypt database URL 4 (***): create aes cipher: crypto/aes: invalid key size 2"},
      {{{"ZARNEXDATA_ENCRYPT_KEY_HEX", key}, {"ZARNEXDATA_POSTGRES_STORAGE_URL", "0011"}},
       "decrypt database URLs: decrypt database URL 2 (***): "},
  };
  for (const auto& c : cases) {
    auto got = Load(c.vars);
    ASSERT_FALSE(got) << c.want;
    const std::string msg = got.error().Message();
    EXPECT_TRUE(msg.starts_with(c.want)) << msg;
    EXPECT_EQ(msg.find("secret"), std::string::npos) << msg;
  }
}

TEST(DataConfig, ProductionNeedsTheUnsubscribeSecret) {
  EXPECT_TRUE(Load({{"ZARNEXDATA_APP_MODE", "stage"}}));
  auto prod = Load({{"ZARNEXDATA_APP_MODE", "PROD"}});
  ASSERT_FALSE(prod);
  EXPECT_EQ(prod.error().Message(), "ZARNEXDATA_UNSUBSCRIBE_SIGN_SECRET is required in production mode");
  EXPECT_FALSE(Load({{"ZARNEXDATA_APP_MODE", "prod"}, {"ZARNEXDATA_UNSUBSCRIBE_SIGN_SECRET", " \t"}}));
  EXPECT_TRUE(Load({{"ZARNEXDATA_APP_MODE", "Prod"}, {"ZARNEXDATA_UNSUBSCRIBE_SIGN_SECRET", "s"}}));
}

// A token that admits other programs, or a key that signs uploads, that is short enough to guess
// stops loading, naming the setting; unset, neither is used.
TEST(DataConfig, GuessableDoorSecretsStopLoading) {
  for (const char* key : {"ZARNEXDATA_INTERNAL_API_TOKEN", "ZARNEXDATA_UPLOADER_SIGN_SECRET"}) {
    SCOPED_TRACE(key);
    const std::vector<std::string> guessable = {"a", " ", std::string(31, 's'), " " + std::string(31, 's') + " "};
    for (const std::string& value : guessable) {
      auto got = Load({{key, value}});
      ASSERT_FALSE(got) << value;
      EXPECT_TRUE(got.error().Message().starts_with(std::string("load config from env: ") + key + " is "))
          << got.error().Message();
      EXPECT_NE(got.error().Message().find("set a random secret of at least 32 bytes"), std::string::npos);
      EXPECT_EQ(got.error().Message().find(std::string(31, 's')), std::string::npos) << "the value is not shown";
    }
    EXPECT_TRUE(Load({{key, std::string(32, 's')}}));
    EXPECT_TRUE(Load({{key, ""}}));
  }
}

TEST(DataConfig, ClickHouseDatabaseName) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"clickhouse://u:p@ch:9000/analytics", "analytics"},
      {"clickhouse://ch:9000//analytics?x=1", "analytics"},
      {"http://ch:8123/analytics", "default"},
      {"clickhouse://ch:9000", "default"},
      {"clickhouse://ch:9000/", "default"},
      {"::not a url::", "default"},
      {"", "default"},
  };
  for (const auto& c : cases) {
    EventStorage s;
    s.ClickHouseDSN = c.url;
    EXPECT_EQ(s.GetClickhouseDBFromURL(), c.want) << c.url;
  }
}

TEST(DataConfig, SecretSectionsAreMaskedInJSON) {
  auto c = Load({{"ZARNEXDATA_POSTGRES_URL", "postgres://u:pw@h/db"},
                 {"ZARNEXDATA_ENCRYPT_KEY_HEX", ""},
                 {"ZARNEXDATA_UNSUBSCRIBE_SIGN_SECRET", "unsub-secret"},
                 {"ZARNEXDATA_NATIVEBL_PASSWORD", "bl-pass"}});
  ASSERT_TRUE(c);
  EXPECT_EQ(*c->Postgres.MarshalJSON(),
            R"({"Version":0,"MaxOpenConns":25,"MaxIdleConns":10,"ConnMaxIdleTime":300000000000,)"
            R"("ConnMaxLifetime":900000000000,"DSN":"***","EncryptKeyHex":"***"})");
  EXPECT_EQ(*c->Delivery.MarshalJSON(),
            R"({"ExporterRequestTimeoutSec":300,"UploaderFileExpiration":null,"UploaderSignSecret":"***",)"
            R"("UnsubscribeSignSecret":"***","SchedulerRedisURL":"***"})");
  auto es = *c->EventStorage.MarshalJSON();
  EXPECT_TRUE(es.ends_with(R"("ClickHouseDSN":"***","PostgresDSN":"***","TimescaleDSN":"***"})")) << es;
  EXPECT_EQ(*c->NativeBL.MarshalJSON(),
            R"({"Address":"localhost:50051","User":"","ConnectTimeoutSec":1,"Password":"***"})");
  EXPECT_EQ(c->ZarnexNext.MarshalJSON()->find("bl-pass"), std::string::npos);
}

class EnvFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("zd-env-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(std::string_view text) {
    auto p = (dir_ / "env").string();
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  std::filesystem::path dir_;
};

TEST_F(EnvFile, LinesAreTakenAsWritten) {
  ::setenv("ZD_T_OLD", "before", 1);
  auto path = Write("ZD_T_A=b=c\r\nZD_T_B = d\nno equals sign\n\n#ZD_T_C=1\nZD_T_OLD=after\nZD_T_E=");
  std::ostringstream diag;
  ASSERT_FALSE(SetEnvFromFile({"-env-file", path}, diag));
  EXPECT_STREQ(std::getenv("ZD_T_A"), "b=c");
  EXPECT_STREQ(std::getenv("ZD_T_B "), " d");
  EXPECT_STREQ(std::getenv("#ZD_T_C"), "1");
  EXPECT_STREQ(std::getenv("ZD_T_OLD"), "after");
  EXPECT_STREQ(std::getenv("ZD_T_E"), "");
}

TEST_F(EnvFile, Failures) {
  std::ostringstream diag;
  EXPECT_FALSE(SetEnvFromFile({}, diag));  // no option: nothing to do

  auto missing = SetEnvFromFile({"-env-file=" + (dir_ / "none").string()}, diag);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing.Message().starts_with("open env file \"" + (dir_ / "none").string() + "\": ")) << missing.Message();

  auto long_line = Write("K=" + std::string(70 * 1024, 'x') + "\n");
  auto scan = SetEnvFromFile({"-env-file", long_line}, diag);
  ASSERT_TRUE(scan);
  EXPECT_TRUE(scan.Message().starts_with("scan env file \"" + long_line + "\": ")) << scan.Message();

  std::ostringstream usage;
  auto unknown = SetEnvFromFile({"-pathToEnv", "x"}, usage);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown.Message(), "flag provided but not defined: -pathToEnv");
  EXPECT_NE(usage.str().find("-env-file string\n    \tPath to file with env values"), std::string::npos) << usage.str();
}

TEST(DataConfig, VersionAnswers) {
  zc::version::VersionInfo v{"PK", "main", "42", "abc", "1.0"};
  EXPECT_EQ(BuildInfoJSON(v, true), R"({"branch":"main","build":"42","planKey":"PK","revision":"abc"})");
  EXPECT_EQ(BuildInfoJSON(v, false), R"({"branch":"main","build":"42"})");
  EXPECT_EQ(BuildInfoJSON({"", "b", "1", "", ""}, true), R"({"branch":"b","build":"1"})");
}

}  // namespace
}  // namespace zc::data::config

namespace zc::data::config {
namespace {

// A key of zarnexdata's prefix that no setting is read under is named; its settings (those of
// scripts/dev-env --zarnexdata among them) and other programs' keys are not.
TEST(DataConfig, OnlyUnknownSettingsOfItsPrefixAreNamed) {
  EXPECT_EQ(UnknownSettings({"ZARNEXDATA_POSTGRES_URL", "ZARNEXDATA_POSTGRESS_URL", "ZARNEXDATA_SCHEDULER_URL",
                             "ZARNEXDATA_SCHEDULER_PORT", "ZARNEXDATA_UNSUBSCRIBE_SIGN_SECRET",
                             "ZARNEXDATA_INTERNAL_API_TOKEN", "ZARNEXDATA_UPLOADER_SIGN_SECRET",
                             "ZARNEXDATA_SCHEDULER_REDIS_URL", "ZARNEXCLOUD_DB_URL", "HOSTNAME"}),
            (std::vector<std::string>{"ZARNEXDATA_POSTGRESS_URL"}));
}

}  // namespace
}  // namespace zc::data::config
