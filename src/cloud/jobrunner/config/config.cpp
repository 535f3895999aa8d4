/*
 * Maps configuration keys to the fields of a Config through one table per section, then derives
 * and decrypts the values that depend on others. ReadConfigFrom fills the sections in a fixed
 * order through ReadSection and stops at the first error. Only after that does it work out the
 * connection host, open the database URL and SMTP password, and open the push credentials of a
 * local installation. The section tables are function-local statics, built on first call and
 * shared by later reads. ReadConfig runs the same path over the process environment.
 */
#include "cloud/jobrunner/config/config.h"

#include <fstream>
#include <sstream>

#include "cloud/config/config.h"
#include "common/crypto/encryption.h"
#include "common/logstd.h"
#include "common/version/version.h"

namespace zc::jobrunner::config {
namespace {

using zc::config::EnvTable;

// Short name for the field macro, undefined after the last table, so a new table has to stand
// before that point.
#define F ZC_ENV_FIELD

// Builds the key table of one language's e-mail templates. It returns by value; EmailTable keeps
// the results in statics.
EnvTable<EmailTemplateLocaleEnv> LocaleTable(const std::string& loc, bool sessions_closing) {
  using T = EmailTemplateLocaleEnv;
  // With loc "EN" the first key below becomes ZARNEXCLOUD_EMAIL_TEMPLATE_EN_NEED_SETUP_PASSWORD.
  const std::string p = "ZARNEXCLOUD_EMAIL_TEMPLATE_" + loc + "_";
  std::vector<zc::config::EnvEntry<T>> e = {
      {p + "NEED_SETUP_PASSWORD", F(T, NeedSetupPassword)},
      {p + "EMAIL_CONFIRM", F(T, EmailConfirm)},
      {p + "RECOVERY_CONFIRM", F(T, RecoveryConfirm)},
      {p + "DAILY_LIMIT_EXCEEDED", F(T, DailyLimitExceeded)},
      {p + "GRANTED_ACCESS_TO_DOMAIN", F(T, GrantedAccessToDomain)},
      {p + "REVOKE_ACCESS_TO_DOMAIN", F(T, RevokeAccessToDomain)},
      {p + "MANY_FAILED_LOGIN_ATTEMPTS", F(T, ManyFailedLoginAttempts)},
      {p + "USER_REACTIVATION", F(T, UserReactivation)},
      {p + "SEND_OTP", F(T, SendOTP)},
      {p + "FILE_DOWNLOAD", F(T, FileDownload)},
      {p + "SEND_VMS_EVENT", F(T, SendVMSEvent)},
      {p + "PASSWORD_WAS_CHANGED", F(T, PasswordChanged)},
  };
  // Without the flag the table has no such key, so for "RU" a setting
  // ZARNEXCLOUD_EMAIL_TEMPLATE_RU_SESSIONS_CLOSING is not looked up and SessionsClosing stays
  // empty.
  if (sessions_closing) e.push_back({p + "SESSIONS_CLOSING", F(T, SessionsClosing)});
  return EnvTable<T>(std::move(e));
}

const EnvTable<EmailEnv>& EmailTable() {
  using T = EmailEnv;
  // The two language tables must be declared before t, whose last two entries nest them under En
  // and Ru. Being static too, they live as long as t does.
  static const auto en = LocaleTable("EN", true);
  static const auto ru = LocaleTable("RU", false);
  static const EnvTable<T> t = {
      {"ZARNEXCLOUD_EMAIL_TYPE", F(T, Type), "nothing"},
      {"ZARNEXCLOUD_EMAIL_FROM", F(T, From)},
      {"ZARNEXCLOUD_EMAIL_FROM_NAME", F(T, FromName)},
      {"ZARNEXCLOUD_EMAIL_ERROR_REPORTER", F(T, ErrorReporter)},
      {"ZARNEXCLOUD_EMAIL_MAILJET_APIKEY", F(T, MailjetApikey)},
      {"ZARNEXCLOUD_EMAIL_MAILJET_SECRET", F(T, MailjetSecret)},
      {"ZARNEXCLOUD_EMAIL_MAILJET_HOOK_USER", F(T, MailjetHookUser)},
      {"ZARNEXCLOUD_EMAIL_MAILJET_HOOK_PASSWORD", F(T, MailjetHookPassword)},
      {"ZARNEXCLOUD_EMAIL_MAILJET_SUBJECT_PREFIX", F(T, MailjetSubjectPrefix)},
      {"ZARNEXCLOUD_SMTP_SERVER", F(T, SmtpServer)},
      {"ZARNEXCLOUD_SMTP_PORT", F(T, SmtpPort)},
      {"ZARNEXCLOUD_SMTP_USERNAME", F(T, SmtpUserName)},
      {"ZARNEXCLOUD_SMTP_PASSWORD", F(T, SmtpPassword)},
      {"ZARNEXCLOUD_SMTP_TLS_SKIP_VERIFY", F(T, SmtpTLSSkipVerify), "false"},
      {"ZARNEXCLOUD_EMAIL_TEMPLATE_PATH", F(T, EmailTemplatePath)},
      {&T::En, en},
      {&T::Ru, ru},
  };
  return t;
}

const EnvTable<SMSEnv>& SMSTable() {
  using T = SMSEnv;
  static const EnvTable<T> t = {
      {"ZARNEXCLOUD_SMS_PORTAL_TYPE", F(T, PortalType), "nothing"},
      {"ZARNEXCLOUD_SMS_PORTAL_BASE_URL", F(T, PortalBaseURL)},
      {"ZARNEXCLOUD_SMS_PORTAL_ACCOUNT", F(T, PortalAccount)},
      {"ZARNEXCLOUD_SMS_PORTAL_LOGIN", F(T, PortalLogin)},
      {"ZARNEXCLOUD_SMS_PORTAL_PASSWORD", F(T, PortalPassword)},
      {"ZARNEXCLOUD_SMS_PORTAL_FROM", F(T, PortalFromText)},
      {"ZARNEXCLOUD_SMS_TEMPLATE_PATH", F(T, PortalTemplatePath)},
  };
  return t;
}

const EnvTable<EventEnv>& EventTable() {
  using T = EventEnv;
  static const EnvTable<T> t = {
      {"ZARNEXCLOUD_EVENT_PORTAL_TYPE", F(T, Type), "nothing"},
      {"ZARNEXCLOUD_EVENT_PORTAL_BASE_URL", F(T, PortalBaseURL)},
      {"ZARNEXCLOUD_EVENT_PORTAL_APP_KEY", F(T, PortalAppKey)},
  };
  return t;
}

const EnvTable<DbEnv>& DbTable() {
  using T = DbEnv;
  // The defaults 4 and 16 repeat the member initialisers of DbEnv; change both places together.
  static const EnvTable<T> t = {
      {"ZARNEXCLOUD_DB_URL", F(T, URL)},
      {"ZARNEXCLOUD_DB_MAX_IDLE_CONNS", F(T, MaxIdleConns), "4"},
      {"ZARNEXCLOUD_DB_MAX_OPEN_CONNS", F(T, MaxOpenConns), "16"},
  };
  return t;
}

const EnvTable<LogEnv>& LogTable() {
  using T = LogEnv;
  static const EnvTable<T> t = {
      {"ZARNEXCLOUD_LOG_LEVEL", F(T, LogLevel), "debug"},
      {"ZARNEXCLOUD_LOG_DIR", F(T, LogDir)},
      {"ZARNEXCLOUD_JOBRUNNER_LOG_LEVEL", F(T, JobrunnerLogLevel), "debug"},
      {"ZARNEXCLOUD_JOBRUNNER_LOG_DIR", F(T, JobrunnerLogDir)},
  };
  return t;
}

const EnvTable<AppEnv>& AppTable() {
  using T = AppEnv;
  // AppName has no key here: the code that starts the job runner sets it. ZrpConnectionHost and
  // EnvEncryptKeyHex have no default, and empty has a meaning for both: the host is then taken
  // from BasePath, and no value is decrypted with that key.
  static const EnvTable<T> t = {
      {"ZARNEXCLOUD_JOBRUNNER_TYPE", F(T, AppType)},
      {"ZARNEXCLOUD_BASE_PATH", F(T, BasePath)},
      {"HOSTNAME", F(T, HostName)},
      {"ZARNEXCLOUD_ZRP_CONNECTION_HOST", F(T, ZrpConnectionHost)},
      {"ZARNEXCLOUD_ENV_ENCRYPT_KEY_HEX", F(T, EnvEncryptKeyHex)},
      {"ZARNEXCLOUD_APP_MODE", F(T, Mode)},
      {"ZARNEXCLOUD_SECURITY_SYNC_SUBS_COUNT", F(T, SecuritySyncSubsCount), "10"},
      {"ZARNEXCLOUD_REDIS_TLS_ENABLED", F(T, RedisTLSEnabled), "false"},
      {"ZARNEXCLOUD_REDIS_TLS_SKIP_VERIFY", F(T, RedisTLSSkipVerify), "false"},
      {"ZARNEXCLOUD_JOBRUNNER_REDIS_SENTINEL_ADDRS", F(T, RedisSentinelHosts)},
      {"ZARNEXCLOUD_JOBRUNNER_REDIS_SENTINEL_MASTER_NAME", F(T, RedisSentinelMasterName)},
      {"ZARNEXCLOUD_JOBRUNNER_REDIS_SENTINEL_USER_NAME", F(T, RedisSentinelUserName)},
      {"ZARNEXCLOUD_JOBRUNNER_REDIS_SENTINEL_PASSWORD", F(T, RedisSentinelPassword)},
      {"ZARNEXCLOUD_JOBRUNNER_REDIS_USER_NAME", F(T, RedisUserName)},
      {"ZARNEXCLOUD_JOBRUNNER_REDIS_PASSWORD", F(T, RedisPassword)},
  };
  return t;
}

const EnvTable<NotificationsEnv>& NotificationsTable() {
  using T = NotificationsEnv;
  // Mode has no default, so an unset mode is empty, which ReadConfigFrom does not treat as
  // "nothing". FCMCredentialsJSON has no key either, because it is filled from the decrypted file.
  static const EnvTable<T> t = {
      {"ZARNEXCLOUD_NOTIFICATIONS_MODE", F(T, Mode)},
      {"ZARNEXCLOUD_NOTIFICATIONS_APNS_KEY_ID", F(T, APNSKeyID)},
      {"ZARNEXCLOUD_NOTIFICATIONS_APNS_TEAM_ID", F(T, APNSTeamID)},
      {"ZARNEXCLOUD_NOTIFICATIONS_APNS_AUTH_KEY", F(T, APNSAuthKey)},
      {"ZARNEXCLOUD_NOTIFICATIONS_FCM_ACCOUNT_V3_FILE_PATH", F(T, FCMFilePathV3)},
      {"ZARNEXCLOUD_NOTIFICATIONS_SEND_QUEUE_CONSUMERS", F(T, SendQueueConsumers), "5"},
      {"ZARNEXCLOUD_NOTIFICATIONS_USE_PREDEFINED_PARAMS", F(T, UsePredefinedParams), "false"},
      {"ZARNEXCLOUD_NOTIFICATIONS_PREDEFINED_PARAMS_KEY_HEX", F(T, PredefinedParamsKeyHex)},
  };
  return t;
}

const EnvTable<QueueEnv>& QueueTable() {
  using T = QueueEnv;
  static const EnvTable<T> t = {
      {"ZARNEXCLOUD_QUEUE_URL", F(T, QueueURL)},
      {"ZARNEXCLOUD_STAN_CLUSTER_ID", F(T, StanClusterID)},
      {"ZARNEXCLOUD_JETSTREAM_URLS", F(T, JetStreamURLs)},
      {"ZARNEXCLOUD_QUEUE_TLS_ENABLE", F(T, TLSEnable), "false"},
      {"ZARNEXCLOUD_QUEUE_TLS_SKIP_VERIFY", F(T, TLSSkipVerify), "false"},
      {"ZARNEXCLOUD_QUEUE_SPOOL_DIR", F(T, SpoolDir)},
  };
  return t;
}

const EnvTable<RateLimitEnv>& RateLimitTable() {
  using T = RateLimitEnv;
  // The limits are double fields and the bursts int64_t, so only a limit has room for a fraction.
  static const EnvTable<T> t = {
      {"ZARNEXCLOUD_JOBRUNNER_RATE_LIMITER_ENABLED", F(T, Enabled), "true"},
      {"ZARNEXCLOUD_JOBRUNNER_RATE_LIMITER_MODE", F(T, RateLimiterMode), "local"},
      {"ZARNEXCLOUD_JOBRUNNER_REDIS_ADDRESS", F(T, RedisAddr), "localhost:6379"},
      {"ZARNEXCLOUD_JOBRUNNER_EMAIL_RATE_GLOBAL_LIMIT", F(T, EmailRateLimitGlobal), "30"},
      {"ZARNEXCLOUD_JOBRUNNER_EMAIL_RATE_GLOBAL_BURST", F(T, EmailRateBurstGlobal), "300"},
      {"ZARNEXCLOUD_JOBRUNNER_PUSH_RATE_GLOBAL_LIMIT", F(T, PushRateLimitGlobal), "30"},
      {"ZARNEXCLOUD_JOBRUNNER_PUSH_RATE_GLOBAL_BURST", F(T, PushRateBurstGlobal), "300"},
      {"ZARNEXCLOUD_JOBRUNNER_SMS_RATE_GLOBAL_LIMIT", F(T, SmsRateLimitGlobal), "30"},
      {"ZARNEXCLOUD_JOBRUNNER_SMS_RATE_GLOBAL_BURST", F(T, SmsRateBurstGlobal), "300"},
  };
  return t;
}

#undef F

// Reads one section into out. The section name only forms the longer key: "DB" gives the prefix
// ZARNEXCLOUD_DB_, so the URL is looked for as ZARNEXCLOUD_DB_ZARNEXCLOUD_DB_URL before
// ZARNEXCLOUD_DB_URL.
template <class S>
Error ReadSection(const EnvTable<S>& table, S& out, const char* section, const zc::config::Lookup& lookup) {
  return table.Read(out, {.prefix = std::string("ZARNEXCLOUD_") + section + "_", .lookup = lookup});
}

// A value stored encrypted is hex of even length; anything else is plain text.
Result<std::string> OpenIfEncrypted(const std::string& key_hex, const std::string& value) {
  // A database URL with "://" in it is not hex and comes back unchanged, so plain settings keep
  // working when a key is configured.
  if (!encryption::IsHexText(value)) return value;
  // The text carries its own IV: a 5-byte password is stored as 16 + 5 = 21 bytes, that is 42 hex
  // digits.
  return encryption::AESCFBDecryptHexTextWithHexKey(key_hex, value);
}

}  // namespace

// Works in two stages, because later steps need fields of several sections: the key that opens DB
// and Email values belongs to App, which is read after both. On any error the half-filled record
// is dropped and only the error is returned.
Result<Config> ReadConfigFrom(const zc::config::Lookup& lookup) {
  Config c;
  auto fail = [](const Error& err) { return Fail(Errorf("failed read jobrunner config: {}", err)); };
  // The order of these reads decides which error is reported when several sections hold bad
  // values.
  if (Error e = ReadSection(EmailTable(), c.Email, "EMAIL", lookup); e) return fail(e);
  if (Error e = ReadSection(SMSTable(), c.SMS, "SMS", lookup); e) return fail(e);
  if (Error e = ReadSection(EventTable(), c.Event, "EVENT", lookup); e) return fail(e);
  if (Error e = ReadSection(DbTable(), c.DB, "DB", lookup); e) return fail(e);
  if (Error e = ReadSection(LogTable(), c.Log, "LOG", lookup); e) return fail(e);
  if (Error e = ReadSection(AppTable(), c.App, "APP", lookup); e) return fail(e);
  if (Error e = ReadSection(NotificationsTable(), c.Notifications, "NOTIFICATIONS", lookup); e) return fail(e);
  if (Error e = ReadSection(QueueTable(), c.Queue, "QUEUE", lookup); e) return fail(e);
  // The section name is RATELIMIT, without an underscore, unlike the keys in its table.
  if (Error e = ReadSection(RateLimitTable(), c.RateLimit, "RATELIMIT", lookup); e) return fail(e);

  AppEnv& app = c.App;
  // A configured host wins; BasePath is parsed only when there is none, so a malformed BasePath
  // causes an error here only in that case.
  if (app.ZrpConnectionHost.empty()) {
    auto host = cloud::config::URLHost(app.BasePath);
    if (!host) return Fail(Errorf("invalid base path url {}: {}", app.BasePath, host.error()));
    app.ZrpConnectionHost = *host;
  }
  // Runs after the fallback so that configured and derived hosts both get a port: "host" becomes
  // "host:443", while "host:8443" stays as it is.
  if (app.ZrpConnectionHost.find(':') == std::string::npos) app.ZrpConnectionHost += ":443";

  // Without a key both values are used exactly as configured, even if they look like hex.
  if (!app.EnvEncryptKeyHex.empty()) {
    // An empty URL is skipped, so it stays empty and cannot cause a decryption error. The SMTP
    // password below follows the same rule.
    if (!c.DB.URL.empty()) {
      auto v = OpenIfEncrypted(app.EnvEncryptKeyHex, c.DB.URL);
      if (!v) return Fail(Errorf("failed decrypt DB URL: {}", v.error()));
      c.DB.URL = *v;
    }
    if (!c.Email.SmtpPassword.empty()) {
      auto v = OpenIfEncrypted(app.EnvEncryptKeyHex, c.Email.SmtpPassword);
      if (!v) return Fail(Errorf("failed decrypt SMTP Password: {}", v.error()));
      c.Email.SmtpPassword = *v;
    }
  }

  NotificationsEnv& n = c.Notifications;
  // All three conditions are needed; otherwise the push fields keep their configured values and
  // the key is not used.
  if (app.AppType == "local" && n.Mode != "nothing" && n.UsePredefinedParams) {
    const std::string& key = n.PredefinedParamsKeyHex;
    // Pairs a field with the text of its error, so that the loop can decrypt in place and still
    // name the field that failed.
    struct Item {
      std::string* value;
      const char* what;
    };
    for (Item it : {Item{&n.APNSAuthKey, "failed decode APNSAuthKey"}, Item{&n.APNSTeamID, "failed decode APNSTeamID"},
                    Item{&n.APNSKeyID, "failed decode APNSKeyID"}}) {
      // Unlike OpenIfEncrypted, this has no plain-text way through: each of the three values must
      // be encrypted, and with the push key, not the one from App.
      auto v = encryption::AESCFBDecryptHexTextWithHexKey(key, *it.value);
      if (!v) return Fail(Errorf("{}: {}", it.what, v.error()));
      *it.value = *v;
    }
    // An empty path means there are no FCM credentials to open, and FCMCredentialsJSON stays
    // empty.
    if (!n.FCMFilePathV3.empty()) {
      // Called on the spot, so that each failure inside can return early and get the same prefix
      // below.
      auto v = [&]() -> Result<std::string> {
        // Binary mode keeps the ciphertext bytes from being changed by newline translation.
        std::ifstream in(n.FCMFilePathV3, std::ios::binary);
        if (!in) return Fail(NewError("open " + n.FCMFilePathV3 + ": no such file or not readable"));
        // The size is taken from the end position and checked against the limit before any memory
        // is reserved for the content.
        in.seekg(0, std::ios::end);
        const auto size = static_cast<uint64_t>(in.tellg());
        if (size > encryption::kMaxEncryptedFileSize) return Fail(NewError("file is too large"));
        in.seekg(0);
        std::string data(size, '\0');
        in.read(data.data(), static_cast<std::streamsize>(size));
        // The file holds raw bytes, not hex text, so the key is decoded here and the byte form of
        // the decryption is used.
        auto keyb = encryption::HexDecode(key);
        if (!keyb) return Fail(keyb.error());
        std::vector<uint8_t> buf(data.begin(), data.end());
        auto plain = encryption::AESCFBDecrypt(*keyb, buf);
        if (!plain) return Fail(plain.error());
        return std::string(plain->begin(), plain->end());
      }();
      if (!v) return Fail(Errorf("failed decode fcm json file: {}", v.error()));
      n.FCMCredentialsJSON = std::move(*v);
    }
  }

  const auto& version = zc::version::GetVersionInfo();
  // Filled by position from the build's own version data, not from the lookup. All four members
  // are strings, so a changed order would still compile; keep it equal to the order in VersionEnv.
  c.Version = {version.PlanKey, version.BranchName, version.BuildNumber, version.RevisionNumber};
  return c;
}

Config ReadConfig() {
  auto c = ReadConfigFrom(zc::config::EnvironLookup());
  // The process ends here on failure, so the dereference below is reached only with a value.
  if (!c) FatalCheck({"failed read jobrunner config"}, c.error());
  return *c;
}

}  // namespace zc::jobrunner::config
