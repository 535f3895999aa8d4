#include "cloud/config/config.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloud/configsync/config/config.h"
#include "cloud/jobrunner/config/config.h"
#include "cloud/zarnexrp/server/config.h"

#include "common/version/version.h"
#include "support/secrets.h"
#include "support/system.h"
#include "common/crypto/encryption.h"

namespace zc::cloud::config {
namespace {

using namespace std::chrono_literals;
using Vars = std::map<std::string, std::string>;

const std::string kFallback(64, 'A');

Result<Config> Load(Vars vars) {
  vars.emplace(kFallbackSecretEnv, kFallback);
  for (const auto& [k, v] : zc::testing::TokenSecretVars()) vars.emplace(k, v);
  vars.emplace("ZARNEXCLOUD_AUTH_TOTP_ISSUER", "Zarnex");
  return LoadConfig(zc::config::MapLookup(std::move(vars)));
}

Config MustLoad(Vars vars) {
  auto cfg = Load(std::move(vars));
  EXPECT_TRUE(cfg) << cfg.error().Message();
  return cfg ? *cfg : Config();
}

// The text of a failed load, and its fatal-check message list.
std::pair<std::string, std::vector<std::string>> LoadError(Vars vars) {
  auto cfg = Load(std::move(vars));
  EXPECT_FALSE(cfg);
  if (cfg) return {};
  auto check = As<ConfigCheckError>(cfg.error());
  EXPECT_TRUE(check);
  return {cfg.error().Message(), check ? check->Messages() : std::vector<std::string>{}};
}

TEST(Config, DefaultsWhenNothingIsSet) {
  Config c = MustLoad({});
  EXPECT_TRUE(c.Auth().LoginPassword);
  EXPECT_FALSE(c.Auth().Enable2FA);
  EXPECT_EQ(c.Auth().AccessTokenTTL.Value, 24h);
  EXPECT_EQ(c.Auth().AccessTokenTTL.Text, "P1D");
  EXPECT_EQ(c.Auth().RefreshTokenTTL.Value, 30 * 24h);
  EXPECT_EQ(c.Auth().SessionsCloseTokenTTL.Value, 1h);
  EXPECT_EQ(c.Auth().Mode2FA, "email");
  EXPECT_EQ(c.Auth().Coverage2FA, "admins");
  EXPECT_FALSE(c.Auth().CanChange2FA());
  EXPECT_EQ(c.Auth().OtpExpireSeconds, 180);
  EXPECT_EQ(c.Auth().TooManyTokenRefreshAttemptsLimit, 5000);
  EXPECT_TRUE(c.Email().DomainEmailLimitterEnabled);
  EXPECT_EQ(c.Db().MaxIdleConns, 4);
  EXPECT_EQ(c.Db().MaxOpenConns, 16);
  EXPECT_EQ(c.Db().RequestTimeout, 30s);
  EXPECT_EQ(c.Logs().LogLevel, "debug");
  EXPECT_EQ(c.Settings().InstallationType, "reroz");
  EXPECT_EQ(c.Settings().TimeZone, "Local");
  EXPECT_EQ(c.App().AppType, "unification");
  EXPECT_EQ(c.App().EventLimit, 10000);
  EXPECT_EQ(c.App().MmSize, 0);
  EXPECT_EQ(c.App().UserDailyStorageQuota, 1073741824);
  EXPECT_EQ(c.App().ZrpAgentGetAllUnitsInterval, 0ns);
  EXPECT_EQ(c.App().ZrpAgentPoolSize, 1);
  EXPECT_EQ(c.App().PlatformCalculatorCPUModel, "Intel Core i3-10300 (3700 MHz)");
  EXPECT_TRUE(c.App().PlatformCalculatorClusterCPUModelMap.empty());
  EXPECT_EQ(c.App().RedisServiceDiscoveryTTLSeconds, 30);
  EXPECT_EQ(c.App().ZrpConnectionHost, ":443");  // empty base path
  EXPECT_EQ(c.App().SensitiveDataSecretKeyHex, kFallback);
  EXPECT_EQ(c.Notifications().UnsubscribeTokenSecretHex, kFallback);
  EXPECT_EQ(c.Notifications().SendVMSEventsDateFormat, "02 January 2006");
  EXPECT_EQ(c.Notifications().DevicesIgnoreListTimeOut, 14400);
  EXPECT_EQ(c.RateLimit().Limit, 1.0);
  EXPECT_EQ(c.RateLimit().GetZrpConnRefillBucketCountPerSec, 0.07);
  EXPECT_EQ(c.Uploader().ExpiringFilesNotifierRunningTime, "09:00");
  EXPECT_EQ(c.LDAP().LdapPort, 389);
  EXPECT_EQ(c.Streaming().RTSPSPort, 322);
  EXPECT_EQ(c.Streaming().RTMPSecure, "optional");
  EXPECT_EQ(c.OAuth().AuthCodeTTL, 60s);
  EXPECT_EQ(c.OAuth().LoginRequestTTL, 10min);
  EXPECT_TRUE(c.OAuth().DCREnabled);
  EXPECT_EQ(c.App().OTelCollectorGRPCHost, "");
  // The version section is the build's.
  EXPECT_EQ(c.Version().RevisionNumber, version::GetVersionInfo().RevisionNumber);
}

TEST(Config, PrefixedKeyFirstThenBare) {
  Config c = MustLoad({
      {"ZARNEXCLOUD_ZARNEXCLOUD_DB_URL", "postgres://prefixed?x=1"},
      {"ZARNEXCLOUD_DB_URL", "postgres://bare?x=1"},
      {"HOSTNAME", "node-7"},
      {"ZARNEXCLOUD_EVENT_LIMIT", "0x10"},
      {"EVENT_LIMIT", "99"},
      {"ZARNEXCLOUD_AUTH_LOGIN_PASSWORD_ENABLED", "F"},
      {"ZARNEXCLOUD_EMAIL_TEMPLATE_KO_SEND_OTP", "ko-otp"},
      {"ZARNEXCLOUD_EMAIL_TEMPLATE_KO_SESSIONS_CLOSING", "not a key of Korean"},
      {"ZARNEXCLOUD_SMS_TEMPLATE_RU_SEND_VMS_EVENT", "sms-ru"},
      {"ZARNEXCLOUD_APPNAME", "tests"},
      {"ZARNEXCLOUD_PLANKEY", "overwritten"},
  });
  EXPECT_EQ(c.Db().URL, "postgres://prefixed?x=1");
  EXPECT_EQ(c.Db().URLWithStatementTimeout(), "postgres://prefixed?x=1&statement_timeout=10s");
  EXPECT_EQ(c.App().HostName, "node-7");
  EXPECT_EQ(c.App().EventLimit, 16);
  EXPECT_FALSE(c.Auth().LoginPassword);
  EXPECT_EQ(c.Email().TemplatesKo().SendOTP, "ko-otp");
  EXPECT_EQ(c.Email().TemplatesKo().SessionsClosing, "");
  EXPECT_EQ(c.Sms().TemplatesRu(), "sms-ru");
  EXPECT_TRUE(c.App().IsTestAppName());
  EXPECT_EQ(c.Version().PlanKey, version::GetVersionInfo().PlanKey);
  // A copy of the handle shares the record.
  Config copy = c;
  copy.App().AppName = "zezer-avivo";
  EXPECT_EQ(c.App().AppName, "zezer-avivo");
}

TEST(Config, ConversionsAndTheirErrors) {
  Config c = MustLoad({
      {"ZARNEXCLOUD_REDIS_SENTINEL_ADDRS", " a:1 , b:2 "},
      {"ZARNEXCLOUD_VIDEO_STORAGE_PATHS", " a , b "},
      {"ZARNEXCLOUD_REMOTE_DOMAINS_REGIONS_SET", "   "},
      {"ZARNEXCLOUD_PLATFORM_CALCULATOR_CLUSTER_CPU_MODEL_MAP", "c1:Xeon,c2:Epyc"},
      {"ZARNEXCLOUD_AUTH_ACCESS_TOKEN_CURRENT_TIME_DELTA_MIN", "-1_0"},
      {"ZARNEXCLOUD_AUTH_2FA_COVERAGE", "perUser"},
      {"ZARNEXCLOUD_OAUTH_AUTH_CODE_TTL", "1m30s"},
      {"ZARNEXCLOUD_AUTH_ACCESS_TOKEN_TTL", "PT15M"},
  });
  EXPECT_EQ(c.App().RedisSentinelHosts.values, (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(c.App().VideoStoragePaths, (std::vector<std::string>{" a ", " b "}));
  EXPECT_TRUE(c.App().RemoteDomainsRegionsSet.empty());
  EXPECT_EQ(c.App().PlatformCalculatorClusterCPUModelMap, (StringMap{{"c1", "Xeon"}, {"c2", "Epyc"}}));
  EXPECT_EQ(c.Auth().AccessTokenCurrentTimeDeltaMin, -10);
  EXPECT_TRUE(c.Auth().CanChange2FA());
  EXPECT_EQ(c.OAuth().AuthCodeTTL, 90s);
  EXPECT_EQ(c.Auth().AccessTokenTTL.Value, 15min);
  // A trimmed list of blanks is one empty entry; empty gives none.
  EXPECT_EQ(MustLoad({{"ZARNEXCLOUD_REDIS_SENTINEL_ADDRS", "  "}}).App().RedisSentinelHosts.values,
            std::vector<std::string>{""});
  EXPECT_TRUE(MustLoad({{"ZARNEXCLOUD_REDIS_SENTINEL_ADDRS", ""}}).App().RedisSentinelHosts.values.empty());
  // Unset booleans are false; an empty one is a conversion error naming variable, field, text, type.
  EXPECT_FALSE(MustLoad({}).Auth().Enable2FA);
  struct Case {
    Vars vars;
    std::string error;
  } cases[] = {
      {{{"ZARNEXCLOUD_AUTH_ENABLE_2FA", ""}},
       "env: failed to read variable ZARNEXCLOUD_AUTH_ENABLE_2FA into field \"Enable2FA\" of type bool from \"\": "
       "strconv.ParseBool: parsing \"\": invalid syntax"},
      {{{"EVENT_LIMIT", "ten"}},
       "env: failed to read variable EVENT_LIMIT into field \"EventLimit\" of type int64 from \"ten\": "
       "strconv.ParseInt: parsing \"ten\": invalid syntax"},
      {{{"ZARNEXCLOUD_PLATFORM_CALCULATOR_CLUSTER_CPU_MODEL_MAP", "c1:Xeon,c2"}},
       "env: failed to read variable ZARNEXCLOUD_PLATFORM_CALCULATOR_CLUSTER_CPU_MODEL_MAP into field "
       "\"PlatformCalculatorClusterCPUModelMap\" of type map[string]string from \"c1:Xeon,c2\": invalid map item: \"c2\""},
      {{{"ZARNEXCLOUD_AUTH_REFRESH_TOKEN_TTL", "30d"}},
       "env: failed to read variable ZARNEXCLOUD_AUTH_REFRESH_TOKEN_TTL into field \"RefreshTokenTTL\" of type ISO 8601 "
       "duration from \"30d\": invalid ISO 8601 duration \"30d\""},
      {{{"ZARNEXCLOUD_RATE_LIMIT_LIMIT", ""}},
       "env: failed to read variable ZARNEXCLOUD_RATE_LIMIT_LIMIT into field \"Limit\" of type float64 from \"\": "
       "strconv.ParseFloat: parsing \"\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto [text, messages] = LoadError(c.vars);
    EXPECT_EQ(text, c.error);
    EXPECT_EQ(messages, std::vector<std::string>{"failed to read environment into the configuration record"});
  }
}

TEST(Config, ConnectionHostCompletion) {
  struct Case {
    Vars vars;
    std::string host;
  } cases[] = {
      {{{"BASE_PATH", "https://cloud.example.com:8443/ui"}}, "cloud.example.com:8443"},
      {{{"BASE_PATH", "https://user@cloud.example.com/ui"}}, "cloud.example.com:443"},
      {{{"BASE_PATH", "cloud.example.com"}}, ":443"},
      {{{"ZRP_CONNECTION_HOST", "zrp.example.com"}, {"BASE_PATH", "https://other:1"}}, "zrp.example.com:443"},
      {{{"ZRP_CONNECTION_HOST", "zrp.example.com:9000"}}, "zrp.example.com:9000"},
  };
  for (const auto& c : cases) EXPECT_EQ(MustLoad(c.vars).App().ZrpConnectionHost, c.host);
  auto [text, messages] = LoadError({{"BASE_PATH", "https://cloud.example.com:http/"}});
  EXPECT_EQ(messages, std::vector<std::string>{"invalid base path url https://cloud.example.com:http/"});
  EXPECT_EQ(text, "parse \"https://cloud.example.com:http/\": invalid port \":http\" after host");
  EXPECT_EQ(LoadError({{"BASE_PATH", "://x"}}).first, "parse \"://x\": missing protocol scheme");
}

TEST(Config, EncryptedDatabaseURL) {
  const std::string key = "00112233445566778899aabbccddeeff";
  const std::string url = "postgres://zc:secret@db:5432/zc?sslmode=disable";
  auto value = *zc::encryption::AESCFBEncryptToHexTextWithHexKey(key, url);
  EXPECT_EQ(MustLoad({{"ZARNEXCLOUD_DB_URL", value}, {"ZARNEXCLOUD_ENV_ENCRYPT_KEY_HEX", key}}).Db().URL, url);
  // A plain URL is used as given, also when a key is set; without a key nothing is decrypted.
  EXPECT_EQ(MustLoad({{"ZARNEXCLOUD_DB_URL", url}, {"ZARNEXCLOUD_ENV_ENCRYPT_KEY_HEX", key}}).Db().URL, url);
  EXPECT_EQ(MustLoad({{"ZARNEXCLOUD_DB_URL", value}}).Db().URL, value);
  auto [bad_key, m1] = LoadError({{"ZARNEXCLOUD_ENV_ENCRYPT_KEY_HEX", "xyz"}});
  EXPECT_EQ(bad_key, "ZARNEXCLOUD_ENV_ENCRYPT_KEY_HEX not hex format");
  auto [bad_size, m2] = LoadError({{"ZARNEXCLOUD_DB_URL", value}, {"ZARNEXCLOUD_ENV_ENCRYPT_KEY_HEX", "0011"}});
  EXPECT_EQ(m2, std::vector<std::string>{"failed decrypt DB URL"});
  EXPECT_EQ(bad_size, "crypto/aes: invalid key size 2");
}

TEST(Config, RangeAndFormChecks) {
  struct Case {
    Vars vars;
    std::string error;  // empty: passes
  } cases[] = {
      {{{"ZARNEXCLOUD_ZRP_AGENT_CONNECT_POOL_SIZE", "1"}}, ""},
      {{{"ZARNEXCLOUD_ZRP_AGENT_CONNECT_POOL_SIZE", "5"}}, ""},
      {{{"ZARNEXCLOUD_ZRP_AGENT_CONNECT_POOL_SIZE", "0"}}, "bad value for param: ZARNEXCLOUD_ZRP_AGENT_CONNECT_POOL_SIZE, must be in interval [1..5]"},
      {{{"ZARNEXCLOUD_ZRP_AGENT_CONNECT_POOL_SIZE", "6"}}, "bad value for param: ZARNEXCLOUD_ZRP_AGENT_CONNECT_POOL_SIZE, must be in interval [1..5]"},
      {{{"ZARNEXCLOUD_ZRP_AGENT_CONNECT_POOL_SIZE", "-1"}}, "bad value for param: ZARNEXCLOUD_ZRP_AGENT_CONNECT_POOL_SIZE, must be in interval [1..5]"},
      {{{"ZARNEXCLOUD_AUTH_2FA_LOGIN_FAIL_ATTEMPTS_LIMIT", "256"}}, ""},
      {{{"ZARNEXCLOUD_AUTH_2FA_LOGIN_FAIL_ATTEMPTS_LIMIT", "257"}}, "OtpLoginAttemptsLimit bigger than 256, which makes this setting useless and insecure"},
      {{{"ZARNEXCLOUD_DOMAIN_BACKUPS_DOMAIN_TYPES", "remote,bridge"}}, ""},
      {{{"ZARNEXCLOUD_DOMAIN_BACKUPS_DOMAIN_TYPES", "datacenter"}}, ""},
      {{{"ZARNEXCLOUD_DOMAIN_BACKUPS_DOMAIN_TYPES", "remote, bridge"}}, "bad domain types for backup, see: ZARNEXCLOUD_DOMAIN_BACKUPS_DOMAIN_TYPES"},
      {{{"ZARNEXCLOUD_DOMAIN_BACKUPS_DOMAIN_TYPES", "Remote"}}, "bad domain types for backup, see: ZARNEXCLOUD_DOMAIN_BACKUPS_DOMAIN_TYPES"},
      // LDAP_PORT is converted by the lookup first (program literal) and then again in decimal.
      {{{"LDAP_PORT", "0x10"}}, "parseInt func failed with error: strconv.Atoi: parsing \"0x10\": invalid syntax"},
      {{{"LDAP_PORT", "abc"}},
       "env: failed to read variable LDAP_PORT into field \"LdapPort\" of type int64 from \"abc\": strconv.ParseInt: "
       "parsing \"abc\": invalid syntax"},
      {{{"LDAP_ADMIN_PASSWORD", "not base64!"}}, "convert base64 to string failed with error: illegal base64 data at input byte 3"},
      {{{"ZARNEXCLOUD_NOTIFICATIONS_UNSUBSCRIBE_TOKEN_SECRET_HEX", "abc"}},
       "bad value for param: ZARNEXCLOUD_NOTIFICATIONS_UNSUBSCRIBE_TOKEN_SECRET_HEX must be a valid hex string with length 32"},
  };
  for (const auto& c : cases) {
    auto cfg = Load(c.vars);
    if (c.error.empty()) {
      EXPECT_TRUE(cfg) << c.vars.begin()->second << ": " << cfg.error().Message();
    } else {
      ASSERT_FALSE(cfg) << c.vars.begin()->second;
      EXPECT_EQ(cfg.error().Message(), c.error);
    }
  }
  // Without a fallback secret and without the setting, start-up stops: no key is built in.
  auto none = LoadConfig(zc::config::MapLookup({}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "bad value for param: ZARNEXCLOUD_NOTIFICATIONS_UNSUBSCRIBE_TOKEN_SECRET_HEX must be a valid hex string with length 32");
}

TEST(Config, Completions) {
  EXPECT_EQ(MustLoad({{"ZARNEXCLOUD_LDAP_PORT", "1636"}}).LDAP().LdapPort, 389);
  EXPECT_EQ(MustLoad({{"LDAP_PORT", "1636"}}).LDAP().LdapPort, 1636);
  EXPECT_EQ(MustLoad({{"LDAP_PORT", "0636"}}).LDAP().LdapPort, 636);  // decimal in the second reading
  EXPECT_EQ(MustLoad({{"LDAP_ADMIN_PASSWORD", "cGFzc3dvcmQ="}}).LDAP().LdapAdminPassw, "password");
  EXPECT_EQ(MustLoad({{"ZARNEXCLOUD_REDIS_SD_TTL_SECONDS", "-5"}}).App().RedisServiceDiscoveryTTLSeconds, 1);
  EXPECT_EQ(MustLoad({{"ZARNEXCLOUD_REDIS_SD_TTL_SECONDS", "0"}}).App().RedisServiceDiscoveryTTLSeconds, 0);
  EXPECT_EQ(MustLoad({{"ZARNEXCLOUD_OTEL_ENABLE", "true"}}).App().OTelCollectorGRPCHost, "localhost:4317");
  EXPECT_EQ(MustLoad({{"ZARNEXCLOUD_OTEL_ENABLE", "true"}, {"ZARNEXCLOUD_OTEL_GRPC_COLLECTOR_HOST", "otel:4317"}})
                .App().OTelCollectorGRPCHost,
            "otel:4317");
  Config c = MustLoad({{"ZARNEXCLOUD_SENSITIVE_DATA_SECRET_KEY_HEX", "beef"},
                       {"ZARNEXCLOUD_NOTIFICATIONS_UNSUBSCRIBE_TOKEN_SECRET_HEX", "cafe"},
                       {"ZARNEXCLOUD_TYPE", " local "},
                       {"ZARNEXCLOUD_PROJECT_NAME", "brevik"},
                       {"ZARNEXCLOUD_BREVIK_SCIM_PROXY_TOKEN", std::string(32, 'p')},
                       {"ZARNEXCLOUD_PLATFORM_CALCULATOR_ADDR", "calc:9000"}});
  EXPECT_EQ(c.App().SensitiveDataSecretKeyHex, "beef");
  EXPECT_EQ(c.Notifications().UnsubscribeTokenSecretHex, "cafe");
  EXPECT_TRUE(c.App().IsLocalAppType());
  EXPECT_TRUE(c.App().IsBrevikProject());
  EXPECT_EQ(c.App().GetPlatformCalcURL(), "https://calc:9000");
  DbEnv db{.URL = "postgres://h/db"};
  EXPECT_EQ(db.URLWithStatementTimeout(), "postgres://h/db&statement_timeout=10s");
}

TEST(Config, EmptyDurationTextStaysEmpty) {
  // An empty ISO 8601 setting is a text like any other: it starts, with no time at all; a text
  // the parser cannot read still stops start-up (ConversionsAndTheirErrors).
  Config c = MustLoad({{"ZARNEXCLOUD_AUTH_ACCESS_TOKEN_TTL", ""},
                       {"ZARNEXCLOUD_AUTH_PASSWORD_RECOVERY_TTL", ""},
                       {"ZARNEXCLOUD_AUTH_SHARE_TOKEN_TTL", ""}});
  for (const ISODuration* d : {&c.Auth().AccessTokenTTL, &c.Auth().PasswordRecoveryTTL, &c.Auth().ShareTokenTTL}) {
    EXPECT_EQ(d->Text, "");
    EXPECT_EQ(d->Value, 0ns);
  }
  EXPECT_EQ(c.Auth().RefreshTokenTTL.Text, "P1M");
}

TEST(Config, TemplatesALocaleLacksReadNoVariable) {
  // Portuguese has no sessions-closing template, Korean neither that nor file expiration: no
  // variable (not even one named after the field) fills them.
  Config c = MustLoad({{"ZARNEXCLOUD_SESSIONSCLOSING", "s"},
                       {"ZARNEXCLOUD_FILEEXPIRATIONDATE", "f"},
                       {"ZARNEXCLOUD_EMAIL_TEMPLATE_PT_SESSIONS_CLOSING", "pt-s"},
                       {"ZARNEXCLOUD_EMAIL_TEMPLATE_KO_FILE_EXPIRATION_DATE", "ko-f"},
                       {"ZARNEXCLOUD_EMAIL_TEMPLATE_PT_FILE_EXPIRATION_DATE", "pt-f"},
                       {"ZARNEXCLOUD_EMAIL_TEMPLATE_RU_SESSIONS_CLOSING", "ru-s"}});
  EXPECT_EQ(c.Email().TemplatesPt().SessionsClosing, "");
  EXPECT_EQ(c.Email().TemplatesKo().SessionsClosing, "");
  EXPECT_EQ(c.Email().TemplatesKo().FileExpirationDate, "");
  EXPECT_EQ(c.Email().TemplatesPt().FileExpirationDate, "pt-f");
  EXPECT_EQ(c.Email().TemplatesRu().SessionsClosing, "ru-s");
  EXPECT_EQ(c.Email().TemplatesEn().SessionsClosing, "");
  auto vars = ReadVariables();
  std::set<std::string> names(vars.begin(), vars.end());
  for (const char* none : {"ZARNEXCLOUD_SESSIONSCLOSING", "ZARNEXCLOUD_FILEEXPIRATIONDATE", "ZARNEXCLOUD_",
                           "ZARNEXCLOUD_EMAIL_TEMPLATE_KO_SESSIONS_CLOSING"}) {
    EXPECT_FALSE(names.contains(none)) << none;
  }
  for (const char* some : {"ZARNEXCLOUD_EMAIL_TEMPLATE_EN_SESSIONS_CLOSING", "ZARNEXCLOUD_ZARNEXCLOUD_DB_URL",
                           "HOSTNAME", "ZARNEXCLOUD_APPNAME", "LDAP_PORT", kFallbackSecretEnv}) {
    EXPECT_TRUE(names.contains(some)) << some;
  }
}

// The development environment file that scripts/run writes: each key it sets must be a variable
// the back end reads, or the program starts without what the file meant to give it.
TEST(Config, DevelopmentEnvironmentSetsOnlyKeysTheBackEndReads) {
  auto state = std::filesystem::temp_directory_path() / ("zc-dev-env-" + std::to_string(::getpid()));
  std::filesystem::create_directories(state);
  std::string cmd = "ZC_STATE='" + state.string() + "' ZC_PORT_BASE=40000 bash '" ZC_SOURCE_DIR "/scripts/dev-env'";
  auto [status, out] = zc::testing::RunShell(cmd);
  ASSERT_EQ(status, 0) << out;
  // The secrets are made once per state directory, readable by their owner only.
  auto again = zc::testing::RunShell(cmd);
  EXPECT_EQ(again.out, out);
  size_t secret_files = 0;
  for (const auto& e : std::filesystem::directory_iterator(state)) {
    ++secret_files;
    EXPECT_EQ(e.status().permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_read |
                                                                          std::filesystem::perms::owner_write)
        << e.path();
  }
  // The secret key, the five token secrets, the internal token zarnexdata shares and the built-in
  // administrator's password.
  EXPECT_EQ(secret_files, 8u);
  std::filesystem::remove_all(state);

  auto vars = ReadVariables();
  std::set<std::string> read(vars.begin(), vars.end());
  // The tunnel server, the configuration sync service and the job runner in the same process read
  // their own keys, and so does the start-up that makes the built-in administrators.
  for (const auto& k : zrp::server::ConfigKeys()) read.insert(k);
  for (const auto& k : configsync::config::ConfigKeys()) read.insert(k);
  read.insert("ZARNEXCLOUD_ADMIN1_PASSWORD");
  (void)jobrunner::config::ReadConfigFrom([&read](const std::string& k) -> std::optional<std::string> {
    read.insert(k);
    return std::nullopt;
  });
  std::vector<std::string> keys;
  Vars file;
  for (size_t start = 0; start < out.size();) {
    size_t end = out.find('\n', start);
    std::string line = out.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? out.size() : end + 1;
    if (auto eq = line.find('='); eq != std::string::npos) {
      keys.push_back(line.substr(0, eq));
      file[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  EXPECT_GE(keys.size(), 5u) << out;
  for (const auto& key : keys) EXPECT_TRUE(read.contains(key)) << key << " is read by no configuration table";
  // The file alone is a configuration the back end starts with: every token kind has a random
  // secret of its own.
  auto cfg = LoadConfig(zc::config::MapLookup(file));
  ASSERT_TRUE(cfg) << cfg.error().Message();
  std::set<std::string> secrets;
  for (const auto& [key, value] : zc::testing::TokenSecretVars()) {
    EXPECT_THAT(file[key], ::testing::MatchesRegex("[0-9a-f]{64}")) << key;
    secrets.insert(file[key]);
  }
  EXPECT_EQ(secrets.size(), 5u);
  // The file points the back end at the servers scripts/run starts.
  for (const char* want : {"ZARNEXCLOUD_DB_URL=postgres://postgres@127.0.0.1:40432/",
                           "ZARNEXCLOUD_RATE_LIMIT_REDIS_ADDR=127.0.0.1:40379\n",
                           "ZARNEXCLOUD_JETSTREAM_URLS=nats://127.0.0.1:40222\n"}) {
    EXPECT_NE(out.find(want), std::string::npos) << want << " in\n" << out;
  }
  // And at its neighbours on this machine: the in-process tunnel server's internal side (port
  // 8889) for the sites' connections, the uploader it starts (port 8001), under a host name that
  // resolves; the TOTP keys name the installation.
  EXPECT_TRUE(cfg->App().IsLocalAppType());
  EXPECT_EQ(cfg->App().ZRPServerAddr, "127.0.0.1:8889");
  EXPECT_EQ(cfg->App().UploaderAddress, "127.0.0.1:8001");
  EXPECT_EQ(cfg->App().HostName, "localhost");
  // Its own address inside the installation (in the targets it gives Prometheus to federate and
  // the devices' connection links) is this machine's, not a container's host name.
  EXPECT_EQ(cfg->App().InternalAddr, "127.0.0.1:8000");
  // The tunnel server's connections give its internal address under that name, so that the back
  // end's calls to a site (its security synchronisation) reach the tunnel server that holds it.
  auto zrp = zrp::server::ReadConfig([&file](std::string_view k) -> std::optional<std::string> {
    auto it = file.find(std::string(k));
    return it == file.end() ? std::nullopt : std::optional<std::string>(it->second);
  });
  ASSERT_TRUE(zrp) << zrp.error().Message();
  EXPECT_EQ(zrp->ZRPInstanceS2SAddress, "localhost:8889");
  EXPECT_FALSE(cfg->Auth().TOTPIssuer.empty());
  // The links it hands out name the bundled nginx, which hands the uploader's routes to the
  // uploader; a new domain may store exported media.
  EXPECT_EQ(cfg->App().BasePath, "http://127.0.0.1:8088");
  EXPECT_GT(cfg->App().MmSize, 0);
  // Every mail the back end sends has its English template there, a file of the bundled ones:
  // a mail without one is not sent (the reminders of expiring exports, a VMS's alarm, ...).
  const auto& en = cfg->Email().En;
  const std::pair<const char*, const std::string*> templates[] = {
      {"need setup password", &en.NeedSetupPassword}, {"email confirm", &en.EmailConfirm},
      {"recovery confirm", &en.RecoveryConfirm},     {"daily limit exceeded", &en.DailyLimitExceeded},
      {"granted access", &en.GrantedAccessToDomain}, {"revoked access", &en.RevokeAccessToDomain},
      {"failed logins", &en.ManyFailedLoginAttempts}, {"reactivation", &en.UserReactivation},
      {"one-time code", &en.SendOTP},                 {"file download", &en.FileDownload},
      {"VMS event", &en.SendVMSEvent},                {"password changed", &en.PasswordChanged},
      {"file expiration", &en.FileExpirationDate},    {"sessions closing", &en.SessionsClosing},
      {"archive password", &en.ArchivePassword},
  };
  for (const auto& [what, name] : templates) {
    EXPECT_FALSE(name->empty()) << what;
    if (name->empty()) continue;
    EXPECT_TRUE(std::filesystem::is_regular_file(file["ZARNEXCLOUD_EMAIL_TEMPLATE_PATH"] + "/" + *name)) << *name;
  }
}

// No token secret is built in: each must be set, long enough and its kind's own, or start-up
// stops naming the key.
TEST(Config, TokenSecretsMustBeLongAndEachItsOwn) {
  const std::string access = "ZARNEXCLOUD_AUTH_ACCESS_TOKEN_SECRET";
  const std::string refresh = "ZARNEXCLOUD_AUTH_REFRESH_TOKEN_SECRET";
  const std::string share = "ZARNEXCLOUD_AUTH_SHARE_TOKEN_SECRET";
  const std::string domain = "ZARNEXCLOUD_AUTH_DOMAIN_TOKEN_SECRET";
  const std::string device = "ZARNEXCLOUD_AUTH_DEVICE_TOKEN_SECRET";
  const std::string scim = "ZARNEXCLOUD_BREVIK_SCIM_PROXY_TOKEN";
  const std::string trusted = "ZARNEXCLOUD_TRUSTED_TOKEN_SECRET";
  const std::string mailDomain = "ZARNEXCLOUD_AUTH_DARVELL_SAML_MAIL_DOMAIN";
  const std::string good(32, 'x');
  struct Case {
    Vars vars;
    std::string error;  // empty: passes
  } cases[] = {
      {{{access, ""}}, access + " is empty: set a random secret of at least 32 bytes"},
      {{{access, "   "}}, access + " is empty: set a random secret of at least 32 bytes"},
      {{{domain, ""}}, domain + " is empty: set a random secret of at least 32 bytes"},
      {{{device, "short"}}, device + " is 5 bytes long: set a random secret of at least 32 bytes"},
      {{{share, std::string(31, 's')}}, share + " is 31 bytes long: set a random secret of at least 32 bytes"},
      {{{share, std::string(32, 's')}}, ""},
      {{{access, good}, {refresh, good}}, refresh + " is the same as " + access + ": every token kind needs a secret of its own"},
      {{{domain, good}, {share, good}}, share + " is the same as " + domain + ": every token kind needs a secret of its own"},
      // The SCIM routes' proxy secret, in the edition that serves them.
      {{{"ZARNEXCLOUD_PROJECT_NAME", " brevik "}}, scim + " is empty: set a random secret of at least 32 bytes"},
      {{{"ZARNEXCLOUD_PROJECT_NAME", "brevik"}, {scim, "short"}}, scim + " is 5 bytes long: set a random secret of at least 32 bytes"},
      {{{"ZARNEXCLOUD_PROJECT_NAME", "brevik"}, {scim, good}}, ""},
      {{{"ZARNEXCLOUD_PROJECT_NAME", "other"}}, ""},
      // The trusted partners' secret, where their token routes are served.
      {{{"APP_MODE", "test"}}, trusted + " is empty: set a random secret of at least 32 bytes"},
      {{{"RODER_MODE", "true"}, {trusted, " \t "}}, trusted + " is empty: set a random secret of at least 32 bytes"},
      {{{"RODER_MODE", "true"}, {trusted, "partner"}}, trusted + " is 7 bytes long: set a random secret of at least 32 bytes"},
      {{{"APP_MODE", "test"}, {trusted, good}, {mailDomain, "partner.example"}}, ""},
      // and the mail domain of the partners' users, which those routes cannot do without.
      {{{"APP_MODE", "test"}, {trusted, good}}, mailDomain + " is empty: the customers' users need a mail domain"},
      {{{"RODER_MODE", "true"}, {trusted, good}, {mailDomain, "  "}},
       mailDomain + " is empty: the customers' users need a mail domain"},
      {{{"APP_MODE", "prod"}}, ""},
      // The upload service's sign secret, when one of its own is set.
      {{{"ZARNEXCLOUD_UPLOADER_SIGN_SECRET", "short"}},
       "ZARNEXCLOUD_UPLOADER_SIGN_SECRET is 5 bytes long: set a random secret of at least 32 bytes"},
  };
  for (const auto& c : cases) {
    auto cfg = Load(c.vars);
    if (c.error.empty()) {
      EXPECT_TRUE(cfg) << c.vars.begin()->first << ": " << cfg.error().Message();
    } else {
      ASSERT_FALSE(cfg) << c.vars.begin()->first << "=" << c.vars.begin()->second;
      EXPECT_EQ(cfg.error().Message(), c.error);
    }
  }
  // Unset altogether: the first kind's key is named.
  Vars none = {{kFallbackSecretEnv, kFallback}};
  auto unset = LoadConfig(zc::config::MapLookup(none));
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().Message(), access + " is empty: set a random secret of at least 32 bytes");
}

// The upload service signs with a secret of its own when one is set, else with the access-token
// secret.
TEST(Config, TheUploadSignSecretDefaultsToTheAccessTokenSecret) {
  auto shared = Load({});
  ASSERT_TRUE(shared) << shared.error().Message();
  EXPECT_EQ(shared->Uploader().SignSecret, shared->Auth().AccessTokenSecret);
  const std::string own(40, 'u');
  auto apart = Load({{"ZARNEXCLOUD_UPLOADER_SIGN_SECRET", own}});
  ASSERT_TRUE(apart) << apart.error().Message();
  EXPECT_EQ(apart->Uploader().SignSecret, own);
  EXPECT_NE(apart->Auth().AccessTokenSecret, own);
}

TEST(ConfigDeathTest, ReadConfigStopsStartUpWithTheMessage) {
  ::setenv(kFallbackSecretEnv, kFallback.c_str(), 1);
  for (const auto& [k, v] : zc::testing::TokenSecretVars()) ::setenv(k.c_str(), v.c_str(), 1);
  ::setenv("ZARNEXCLOUD_AUTH_TOTP_ISSUER", "Zarnex", 1);
  ::setenv("ZARNEXCLOUD_ZRP_AGENT_CONNECT_POOL_SIZE", "9", 1);
  EXPECT_EXIT(ReadConfig(), ::testing::ExitedWithCode(2),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} bad value for param: "
              "ZARNEXCLOUD_ZRP_AGENT_CONNECT_POOL_SIZE, must be in interval \\[1\\.\\.5\\]\npanic: bad value");
  ::setenv("ZARNEXCLOUD_ZRP_AGENT_CONNECT_POOL_SIZE", "x", 1);
  EXPECT_DEATH(ReadConfig(), "\\[failed to read environment into the configuration record\\] env: failed to read "
                             "variable ZARNEXCLOUD_ZRP_AGENT_CONNECT_POOL_SIZE");
  ::unsetenv("ZARNEXCLOUD_ZRP_AGENT_CONNECT_POOL_SIZE");
  EXPECT_EQ(ReadConfig().App().ZrpAgentPoolSize, 1);
  ::setenv("ZARNEXCLOUD_AUTH_ACCESS_TOKEN_SECRET", "", 1);
  EXPECT_EXIT(ReadConfig(), ::testing::ExitedWithCode(2),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} ZARNEXCLOUD_AUTH_ACCESS_TOKEN_SECRET is empty: set a random "
              "secret of at least 32 bytes\npanic: ");
}

}  // namespace
}  // namespace zc::cloud::config

namespace zc::cloud::config {
namespace {

// A TOTP key's issuer names the installation in the user's authenticator: start-up refuses an
// empty one, and the development file gives one.
TEST(Config, AnEmptyTOTPIssuerIsRefused) {
  Vars vars = {{kFallbackSecretEnv, std::string(64, 'A')}};
  for (const auto& [k, v] : zc::testing::TokenSecretVars()) vars.emplace(k, v);
  for (const char* issuer : {"", "  "}) {
    vars["ZARNEXCLOUD_AUTH_TOTP_ISSUER"] = issuer;
    auto cfg = LoadConfig(zc::config::MapLookup(vars));
    ASSERT_FALSE(cfg) << "issuer '" << issuer << "'";
    EXPECT_EQ(cfg.error().Message(),
              "ZARNEXCLOUD_AUTH_TOTP_ISSUER is empty: set the name that authenticator apps show for this installation");
  }
  vars["ZARNEXCLOUD_AUTH_TOTP_ISSUER"] = "Zarnex";
  auto cfg = LoadConfig(zc::config::MapLookup(vars));
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Auth().TOTPIssuer, "Zarnex");
}

}  // namespace
}  // namespace zc::cloud::config
