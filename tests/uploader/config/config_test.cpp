#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "common/crypto/encryption.h"
#include "common/log_test_util.h"
#include "uploader/config/config.h"

namespace zc::uploader::config {
namespace {

using Vars = std::map<std::string, std::string>;

Result<Config> Load(Vars vars) { return LoadConfig(zc::config::MapLookup(std::move(vars))); }

TEST(UploaderConfig, DefaultsOfEveryField) {
  auto cfg = Load({{"UPLOADER_LOG_DIR", "/var/log/uploader"}});
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->LogDir, "/var/log/uploader");
  EXPECT_EQ(cfg->LogLevel, "debug");
  EXPECT_EQ(cfg->DBType, "postgres");
  EXPECT_EQ(cfg->StorageType, "aws");
  EXPECT_EQ(cfg->LocalStorageDir, ".");
  EXPECT_FALSE(cfg->MinioSecured);
  EXPECT_EQ(cfg->MinioStallTimeoutSec, 60);
  EXPECT_EQ(cfg->DBRequestTimeoutSec, 30);
  EXPECT_TRUE(cfg->NatsThumbsGroupDurable);
  EXPECT_FALSE(cfg->ShowSwaggerAPI);
  EXPECT_EQ(cfg->HostName, "host");
  EXPECT_EQ(cfg->NatsClientID, "uploader");
  EXPECT_TRUE(cfg->NatsJetStreamURLs.empty());
  EXPECT_EQ(cfg->NatsThumbsQueue, "thumbnails");
  EXPECT_EQ(cfg->NatsThumbsGroup, "thumbnailers");
  EXPECT_EQ(cfg->NatsThumbsWorkersCount, 1);
  EXPECT_EQ(cfg->GracefulShutdownTimeoutSec, 15);
  EXPECT_EQ(cfg->MediaThumbnailWidth, 300);
  EXPECT_EQ(cfg->MediaThumbnailHeight, 400);
  EXPECT_EQ(cfg->FaceFileMaximumSizeBytes, 4194304);
  EXPECT_EQ(cfg->MaxAsyncThumbnailFails, 3);
  EXPECT_EQ(cfg->MediaThumbnailMaxPixels, 134217728);
  EXPECT_EQ(cfg->MediaThumbnailsAtOnce, 2);
  EXPECT_EQ(cfg->AuthorizerType, "default");
  EXPECT_EQ(cfg->RequestsSignSecret, "");
  EXPECT_EQ(cfg->Version().RevisionNumber, GetVersionInfo().RevisionNumber);
}

TEST(UploaderConfig, KeyLookupOrderAndValueForms) {
  struct Case {
    Vars vars;
    std::function<void(const Config&)> check;
    std::string what;
  };
  std::vector<Case> cases = {
      {{{"UPLOADER_LOG_LEVEL", "info"}, {"UPLOADER_UPLOADER_LOG_LEVEL", "trace"}},
       [](const Config& c) { EXPECT_EQ(c.LogLevel, "trace"); }, "doubly prefixed key wins"},
      {{{"HOSTNAME", "plain"}}, [](const Config& c) { EXPECT_EQ(c.HostName, "plain"); }, "HOSTNAME as written"},
      {{{"HOSTNAME", "plain"}, {"UPLOADER_HOSTNAME", "prefixed"}},
       [](const Config& c) { EXPECT_EQ(c.HostName, "prefixed"); }, "prefixed HOSTNAME first"},
      {{{"UPLOADER_LOG_LEVEL", ""}}, [](const Config& c) { EXPECT_EQ(c.LogLevel, ""); }, "empty text stays empty"},
      {{{"UPLOADER_MINIO_BUCKET", " padded "}},
       [](const Config& c) { EXPECT_EQ(c.MinioDefaultBucket, " padded "); }, "texts are not trimmed"},
      {{{"UPLOADER_NATS_JETSTREAM_URLS", ""}},
       [](const Config& c) { EXPECT_EQ(c.NatsJetStreamURLs, std::vector<std::string>{""}); }, "empty list"},
      {{{"UPLOADER_NATS_JETSTREAM_URLS", ",nats://b:4222"}},
       [](const Config& c) { EXPECT_EQ(c.NatsJetStreamURLs, (std::vector<std::string>{"", "nats://b:4222"})); },
       "list with an empty first entry"},
      {{{"UPLOADER_NATS_JETSTREAM_URLS", "nats://a, nats://b"}},
       [](const Config& c) { EXPECT_EQ(c.NatsJetStreamURLs, (std::vector<std::string>{"nats://a", " nats://b"})); },
       "list entries untrimmed"},
      {{{"UPLOADER_MEDIA_THUMBNAIL_WIDTH", "0x20"}, {"UPLOADER_MEDIA_THUMBNAIL_HEIGHT", "-5"}},
       [](const Config& c) {
         EXPECT_EQ(c.MediaThumbnailWidth, 32);
         EXPECT_EQ(c.MediaThumbnailHeight, -5);
       },
       "integers with base prefixes and signs"},
      {{{"UPLOADER_MINIO_SECURED", "T"}, {"UPLOADER_SHOW_SWAGGER_API", "1"}},
       [](const Config& c) {
         EXPECT_TRUE(c.MinioSecured);
         EXPECT_TRUE(c.ShowSwaggerAPI);
       },
       "boolean spellings"},
      {{{"UPLOADER_PLANKEY", "PLAN-1"}, {"UPLOADER_REVISIONNUMBER", "abc"}},
       [](const Config& c) {
         EXPECT_EQ(c.PlanKey, "PLAN-1");
         EXPECT_EQ(c.RevisionNumber, "abc");
       },
       "version fields by field name"},
      {{{"UPLOADER_DB_URL", "00112233445566778899aabbccddeeff"}},
       [](const Config& c) { EXPECT_EQ(c.DBURL, "00112233445566778899aabbccddeeff"); },
       "no key: the database URL stays as written"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto cfg = Load(c.vars);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    c.check(*cfg);
  }
}

TEST(UploaderConfig, ConversionErrorsNameKeyFieldValueAndType) {
  struct Case {
    Vars vars;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {{{"UPLOADER_NATS_THUMBS_WORKERS_COUNT", ""}},
            "assigning UPLOADER_UPLOADER_NATS_THUMBS_WORKERS_COUNT to NatsThumbsWorkersCount: converting '' to type "
            "int64. details: strconv.ParseInt: parsing \"\": invalid syntax"},
           {{{"UPLOADER_UPLOADER_MINIO_SECURED", "yes"}},
            "assigning UPLOADER_UPLOADER_MINIO_SECURED to MinioSecured: converting 'yes' to type bool. details: "
            "strconv.ParseBool: parsing \"yes\": invalid syntax"},
       }) {
    auto cfg = Load(c.vars);
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().Message(), c.want);
  }
}

// A time in seconds beyond what the clocks count once added to the present is refused, naming the
// setting; the longest one allowed, 100 years, is taken as given.
TEST(UploaderConfig, TimesBeyondAHundredYearsAreRefused) {
  for (const char* key : {"UPLOADER_GRACEFUL_SHUTDOWN_TIMEOUT_SEC", "UPLOADER_DB_REQUEST_TIMEOUT_SEC",
                          "UPLOADER_MINIO_STALL_TIMEOUT_SEC"}) {
    auto cfg = Load({{key, "99999999999"}});
    ASSERT_FALSE(cfg) << key;
    EXPECT_EQ(cfg.error().Message(), std::string(key) + " must be at most 3153600000 (100 years), not 99999999999");
    auto longest = Load({{key, "3153600000"}});
    EXPECT_TRUE(longest) << key << ": " << longest.error().Message();
  }
}

TEST(UploaderConfig, EncryptedDatabaseURL) {
  std::string key = "000102030405060708090a0b0c0d0e0f";
  auto enc = encryption::AESCFBEncryptToHexTextWithHexKey(key, "postgres://u:p@db/uploader");
  ASSERT_TRUE(enc);
  auto cfg = Load({{"UPLOADER_ENV_ENCRYPT_KEY_HEX", key}, {"UPLOADER_DB_URL", *enc}});
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->DBURL, "postgres://u:p@db/uploader");

  for (std::string bad : {std::string("0011"), std::string("0123456789abcdef0123456789abcdef0"), std::string("zz")}) {
    auto failed = Load({{"UPLOADER_ENV_ENCRYPT_KEY_HEX", key}, {"UPLOADER_DB_URL", bad}});
    ASSERT_FALSE(failed) << bad;
    EXPECT_TRUE(failed.error().Message().starts_with("failed decrypt DB URL: ")) << failed.error().Message();
  }
}

TEST(UploaderConfig, MaskedRecordHidesSecrets) {
  auto cfg = Load({{"UPLOADER_DB_URL", "postgres://u:secret@db"},
                   {"UPLOADER_MINIO_ACCESS_KEY", "AKIA-secret"},
                   {"UPLOADER_MINIO_SECRET_KEY", "s3-secret"},
                   {"UPLOADER_REQUESTS_SIGN_SECRET", "sign-secret"},
                   {"UPLOADER_MINIO_BUCKET", "files"}});
  ASSERT_TRUE(cfg);
  std::string json = MaskedJSON(*cfg);
  EXPECT_EQ(json.find("secret"), std::string::npos) << json;
  EXPECT_NE(json.find("\"DBURL\":\"***\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"EnvEncryptKeyHex\":\"\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"MinioDefaultBucket\":\"files\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"NatsJetStreamURLs\":null"), std::string::npos) << json;
}

// The record logged at start writes the passwords of the addresses it names as "xxxxx" and keeps
// the rest of each address.
TEST(UploaderConfig, MaskedRecordHidesThePasswordsOfAddresses) {
  struct Case {
    const char* key;
    const char* value;
    const char* logged;
  } cases[] = {
      {"UPLOADER_NATS_URL", "nats://svc:n4ts-pw@queue:4222", R"("NatsURL":"nats://svc:xxxxx@queue:4222")"},
      {"UPLOADER_NATS_JETSTREAM_URLS", "nats://a:js-pw1@q1:4222,nats://q2:4222",
       R"("NatsJetStreamURLs":["nats://a:xxxxx@q1:4222","nats://q2:4222"])"},
      {"UPLOADER_AUTHORIZER_URL", "http://up:auth-pw@backend:8000/zc/v1",
       R"("AuthorizerURL":"http://up:xxxxx@backend:8000/zc/v1")"},
      {"UPLOADER_MINIO_ENDPOINT", "https://k:s3-pw@minio:9000", R"("MinioEndpoint":"https://k:xxxxx@minio:9000")"},
      {"UPLOADER_NATS_URL", "nats://queue:4222", R"("NatsURL":"nats://queue:4222")"},
      // A queue server's token, a user with no password.
      {"UPLOADER_NATS_URL", "tls://tok-pw@queue:4222", R"("NatsURL":"tls://xxxxx@queue:4222")"},
      {"UPLOADER_NATS_JETSTREAM_URLS", "nats://tok-pw@q1:4222,q2-pw@q2:4222",
       R"("NatsJetStreamURLs":["nats://xxxxx@q1:4222","xxxxx@q2:4222"])"},
  };
  for (const auto& c : cases) {
    auto cfg = Load({{c.key, c.value}});
    ASSERT_TRUE(cfg) << c.key;
    const std::string json = MaskedJSON(*cfg);
    EXPECT_EQ(json.find("-pw"), std::string::npos) << json;
    EXPECT_NE(json.find(c.logged), std::string::npos) << json;
  }
}

class EnvFileTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& content) {
    std::string path = (dir_.path() / "env").string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  log::testutil::TempDir dir_;
};

TEST_F(EnvFileTest, LinesSetVariablesAsWritten) {
  ::unsetenv("ZCU_NONE");
  std::string path = Write("ZCU_TWO=a=b\nZCU_SPACES = v\nno equals sign\nZCU_CR=x\r\n#ZCU_HASH=1\n");
  std::ostringstream diag;
  ASSERT_FALSE(SetEnvFromFile({"uploader", "--env-file", path}, diag));
  EXPECT_STREQ(std::getenv("ZCU_TWO"), "a=b");
  EXPECT_STREQ(std::getenv("ZCU_SPACES "), " v");
  EXPECT_STREQ(std::getenv("ZCU_CR"), "x");
  EXPECT_STREQ(std::getenv("#ZCU_HASH"), "1");
  EXPECT_EQ(std::getenv("ZCU_NONE"), nullptr);
}

TEST_F(EnvFileTest, FailuresAndCommandLine) {
  std::ostringstream diag;
  // A variable that cannot be set ends the reading.
  Error err = SetEnvFromFile({"uploader", "-env-file=" + Write("ZCU_BEFORE=1\n=empty name\nZCU_AFTER=1\n")}, diag);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "setenv: invalid argument");
  EXPECT_EQ(std::getenv("ZCU_AFTER"), nullptr);

  EXPECT_TRUE(SetEnvFromFile({"uploader", "-env-file", (dir_.path() / "missing").string()}, diag));
  EXPECT_FALSE(SetEnvFromFile({"uploader"}, diag));
  EXPECT_FALSE(SetEnvFromFile({"uploader", "-env-file", ""}, diag));

  std::ostringstream usage;
  err = SetEnvFromFile({"/opt/bin/uploader", "-h"}, usage);
  ASSERT_TRUE(err);
  auto cl = As<CommandLineError>(err);
  ASSERT_TRUE(cl);
  EXPECT_TRUE(cl->Help());
  EXPECT_EQ(usage.str(), "Usage of /opt/bin/uploader:\n  -env-file string\n    \tPath to file with env values\n");

  err = SetEnvFromFile({"uploader", "-pathToEnv", "x"}, diag);
  ASSERT_TRUE(As<CommandLineError>(err));
  EXPECT_FALSE(As<CommandLineError>(err)->Help());
  EXPECT_EQ(err.Message(), "flag provided but not defined: -pathToEnv");
}

TEST_F(EnvFileTest, ServiceLogGoesToItsFileAtTheNamedLevel) {
  Config cfg;
  cfg.LogDir = (dir_.path() / "logs").string();
  cfg.LogLevel = "no-such-level";
  log::Logger logger = InitLogger(cfg);
  EXPECT_EQ(logger.GetLevel(), log::Level::Warn);
  logger.Info("dropped");
  logger.Warn("kept");
  std::string text = log::testutil::ReadFile(dir_.path() / "logs" / "uploader.log");
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  EXPECT_NE(text.find("\"msg\":\"kept\""), std::string::npos) << text;

  cfg.LogLevel = "WARNING";
  EXPECT_EQ(InitLogger(cfg).GetLevel(), log::Level::Warn);
  cfg.LogLevel = "Trace";
  EXPECT_EQ(InitLogger(cfg).GetLevel(), log::Level::Trace);
}

}  // namespace
}  // namespace zc::uploader::config

namespace zc::uploader::config {
namespace {

// A key of the uploader's prefix that no setting is read under is named; the settings that
// scripts/run gives it, the back end's address of it that it inherits from the back end, and other
// programs' keys, are not.
TEST(UploaderConfig, OnlyUnknownSettingsOfItsPrefixAreNamed) {
  EXPECT_EQ(UnknownSettings({"UPLOADER_DB_URL", "UPLOADER_DB_URI", "UPLOADER_LOG_DIR", "UPLOADER_UPLOADER_LOG_LEVEL",
                             "UPLOADER_NATS_JETSTREAM_URLS", "UPLOADER_REQUESTS_SIGN_SECRET", "UPLOADER_ADDR",
                             "ZARNEXCLOUD_FOO", "HOSTNAME"}),
            (std::vector<std::string>{"UPLOADER_DB_URI"}));
}

}  // namespace
}  // namespace zc::uploader::config
