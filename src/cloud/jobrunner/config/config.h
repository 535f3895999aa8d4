// The job runner's configuration record, read once at start-up.
//
// Each key K of a section S is looked up as "ZARNEXCLOUD_" + S + "_" + K first (for example
// ZARNEXCLOUD_EMAIL_ZARNEXCLOUD_EMAIL_TYPE) and then as K; a key that is present, even empty,
// replaces the default. Encrypted values (hex of a 16-byte IV and the AES-CFB ciphertext) are
// opened with ZARNEXCLOUD_ENV_ENCRYPT_KEY_HEX; the predefined push credentials of a local
// installation with the key in ZARNEXCLOUD_NOTIFICATIONS_PREDEFINED_PARAMS_KEY_HEX.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/config/envtable.h"
#include "common/error.h"

namespace zc::jobrunner::config {

using zc::config::TrimmedList;

struct EmailTemplateLocaleEnv {
  std::string NeedSetupPassword, EmailConfirm, RecoveryConfirm, DailyLimitExceeded, GrantedAccessToDomain,
      RevokeAccessToDomain, ManyFailedLoginAttempts, UserReactivation, SendOTP, FileDownload, SendVMSEvent,
      PasswordChanged, SessionsClosing;
};

struct EmailEnv {
  std::string Type, From, FromName, ErrorReporter, MailjetApikey, MailjetSecret, MailjetHookUser,
      MailjetHookPassword, MailjetSubjectPrefix, SmtpServer;
  int64_t SmtpPort = 0;
  std::string SmtpUserName, SmtpPassword;
  bool SmtpTLSSkipVerify = false;
  std::string EmailTemplatePath;
  EmailTemplateLocaleEnv En, Ru;
  EmailTemplateLocaleEnv TemplatesEn() const { return En; }
  EmailTemplateLocaleEnv TemplatesRu() const { return Ru; }
};

struct SMSEnv {
  std::string PortalType, PortalBaseURL, PortalAccount, PortalLogin, PortalPassword, PortalFromText,
      PortalTemplatePath;
};

struct EventEnv {
  std::string Type, PortalBaseURL, PortalAppKey;
};

struct DbEnv {
  std::string URL;
  // As the settings' defaults, so that a configuration made in code pools as a started one does.
  int64_t MaxIdleConns = 4, MaxOpenConns = 16;
};

struct LogEnv {
  std::string LogLevel, LogDir, JobrunnerLogLevel, JobrunnerLogDir;
};

struct VersionEnv {
  std::string PlanKey, BranchName, BuildNumber, RevisionNumber;
};

struct AppEnv {
  std::string AppType, AppName, BasePath, HostName, ZrpConnectionHost, EnvEncryptKeyHex, Mode;
  int64_t SecuritySyncSubsCount = 0;
  bool RedisTLSEnabled = false, RedisTLSSkipVerify = false;
  TrimmedList RedisSentinelHosts;
  std::string RedisSentinelMasterName, RedisSentinelUserName, RedisSentinelPassword, RedisUserName, RedisPassword;
};

struct NotificationsEnv {
  std::string Mode, APNSKeyID, APNSTeamID, APNSAuthKey, FCMFilePathV3;
  int64_t SendQueueConsumers = 0;
  bool UsePredefinedParams = false;
  std::string PredefinedParamsKeyHex;
  // The decrypted predefined FCM credentials (JSON), held in memory only.
  std::string FCMCredentialsJSON;
};

struct QueueEnv {
  std::string QueueURL, StanClusterID;
  std::vector<std::string> JetStreamURLs;
  bool TLSEnable = false, TLSSkipVerify = false;
  // The process's folder of kept messages (each queue's in a folder of its own under it); empty:
  // kept in memory alone.
  std::string SpoolDir;
};

struct RateLimitEnv {
  bool Enabled = true;
  std::string RateLimiterMode, RedisAddr;
  double EmailRateLimitGlobal = 0, PushRateLimitGlobal = 0, SmsRateLimitGlobal = 0;
  int64_t EmailRateBurstGlobal = 0, PushRateBurstGlobal = 0, SmsRateBurstGlobal = 0;
};

struct Config {
  EmailEnv Email;
  SMSEnv SMS;
  EventEnv Event;
  DbEnv DB;
  LogEnv Log;
  VersionEnv Version;
  AppEnv App;
  NotificationsEnv Notifications;
  QueueEnv Queue;
  RateLimitEnv RateLimit;
};

// Reads, derives and decrypts the record. Errors: "failed read jobrunner config: <cause>",
// "invalid base path url <base path>: <cause>", "failed decrypt DB URL: <cause>", "failed decrypt
// SMTP Password: <cause>", "failed decode APNSAuthKey: ...", "failed decode APNSTeamID: ...",
// "failed decode APNSKeyID: ...", "failed decode fcm json file: ...".
Result<Config> ReadConfigFrom(const zc::config::Lookup& lookup);
// ReadConfigFrom over the environment; a failure ends the process with its message.
Config ReadConfig();

}  // namespace zc::jobrunner::config
