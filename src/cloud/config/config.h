// The back end's configuration record, read once from the environment at start-up.
//
// Every key K is looked up as "ZARNEXCLOUD_" + K first and then as K (see common/config). After
// reading, ReadConfig completes and checks the record (connection host, fallback secrets,
// encrypted database URL, range checks); a failure ends start-up. Config is a handle: every copy
// refers to the same record, so a change made at start-up (the application name) is seen by all.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/config/envtable.h"
#include "common/error.h"

namespace zc::cloud::config {

using zc::config::StringMap;
using zc::config::TrimmedList;

// An ISO 8601 duration setting ("P1D", "PT1H"): the text as given and its length, read by the
// time utilities' parser (a year 365 days, a month 30 days).
struct ISODuration {
  std::string Text;
  std::chrono::nanoseconds Value{0};
};

// Prefix of every key of the back end's record.
inline constexpr const char* kEnvPrefix = "ZARNEXCLOUD_";
// Deployment setting holding the fallback secret (64 hex digits) that the sensitive-data key and
// the unsubscribe-token secret take when they are not configured. No value is built in.
inline constexpr const char* kFallbackSecretEnv = "ZARNEXCLOUD_FALLBACK_SECRET_KEY_HEX";

// E-mail template ids of one locale.
struct EmailTemplateLocaleEnv {
  std::string NeedSetupPassword, EmailConfirm, RecoveryConfirm, DailyLimitExceeded, GrantedAccessToDomain,
      RevokeAccessToDomain, ManyFailedLoginAttempts, UserReactivation, SendOTP, FileDownload, SendVMSEvent,
      PasswordChanged, FileExpirationDate, SessionsClosing, ArchivePassword;
};
using EmailTemplateEnLocaleEnv = EmailTemplateLocaleEnv;
using EmailTemplateRuLocaleEnv = EmailTemplateLocaleEnv;
using EmailTemplatePtLocaleEnv = EmailTemplateLocaleEnv;
using EmailTemplateKoLocaleEnv = EmailTemplateLocaleEnv;

struct EmailEnv {
  std::string From, FromName, ErrorReporter, MailjetApikey, MailjetSecret, MailjetHookUser, MailjetHookPassword,
      MailjetSubjectPrefix;
  bool DomainEmailLimitterEnabled = false;
  EmailTemplateEnLocaleEnv En;
  EmailTemplateRuLocaleEnv Ru;
  EmailTemplatePtLocaleEnv Pt;
  EmailTemplateKoLocaleEnv Ko;

  EmailTemplateLocaleEnv TemplatesEn() const { return En; }
  EmailTemplateLocaleEnv TemplatesRu() const { return Ru; }
  EmailTemplateLocaleEnv TemplatesPt() const { return Pt; }
  EmailTemplateLocaleEnv TemplatesKo() const { return Ko; }
};

struct SmsTemplateLocaleEnv {
  std::string SendVMSEvent;
};

struct SmsEnv {
  SmsTemplateLocaleEnv En, Ru;
  std::string TemplatesEn() const { return En.SendVMSEvent; }
  std::string TemplatesRu() const { return Ru.SendVMSEvent; }
};

struct AuthEnv {
  bool LoginPassword = false, GoogleLoginEnabled = false, OktaLoginEnabled = false, ReveDULoginEnabled = false,
       AppleLoginEnabled = false;
  ISODuration AccessTokenTTL, RefreshTokenTTL, ShareTokenTTL, SessionsCloseTokenTTL;
  int64_t AccessTokenCurrentTimeDeltaMin = 0;
  bool VkLoginEnabled = false, FacebookLoginEnabled = false, AzureOAuthLoginEnabled = false,
       AzureSAMLLoginEnabled = false, AzureSAMLSkipSignatureValidation = false;
  std::string DarvellSamlProdPath;
  bool LdapLoginEnabled = false;
  ISODuration PasswordRecoveryTTL;
  bool UseCaptcha = false, HidePasswords = false, EnablePasswordCharRequirements = false,
       EnableUsedPasswordsCheck = false, EnableForcePasswordChange = false;
  int64_t PasswordUTF8MinLength = 0, ForcePasswordChangeInterval = 0;
  bool BlockUserFailLoginAttempts = false;
  int64_t FailLoginAttemptsLimit = 0, FailLoginAttemptsIntervalMinutes = 0;
  bool BlockTooManyTokenRefreshAttempts = false;
  int64_t BlockTooManyTokenRefreshAttemptsTimeoutMinutes = 0, TooManyTokenRefreshAttemptsLimit = 0;
  bool BlockTooManyPasswordResetAttempts = false;
  int64_t TooManyPasswordResetAttemptsLimit = 0, TooManyPasswordResetAttemptsIntervalMinutes = 0;
  bool BlockInActiveUser = false;
  int64_t BlockInActiveUserAfterDays = 0;
  bool Enable2FA = false;
  std::string Mode2FA, Coverage2FA;
  bool SkipVerifyTLS = false;
  int64_t OtpLoginAttemptsLimit = 0, OtpLoginSuspendExpireMinutes = 0, OtpExpireSeconds = 0;

  std::string AccessTokenSecret, RefreshTokenSecret, DeviceTokenSecret, DomainTokenSecret, ShareTokenSecret,
      GoogleWebClientID, GoogleWebClientSecret, GoogleIOSClientID, GoogleAndroidClientID, OktaDomain, OktaClientID,
      OktaClientSecret, ReveDUDomain, ReveDUClientID, ReveDUClientSecret, AppleKeyID, ApplePrivateKey, AppleClientId,
      VKWebClientID, VKWebClientSecret, VKAppToken, FacebookWebClientID, FacebookWebClientSecret, AzureTenantID,
      AzureClientID, AzureSecret, AzureSAMLMetadataUrl, AzureSAMLEntityId, ReCaptchaProjectID, ReCaptchaSiteKey,
      ReCaptchaAccountFilePath, ReCaptchaAPIURL, Login2FA, Password2FA, Portal2FABaseURL, SMSPortalName, TOTPIssuer;
  // The customer's own SAML identity providers: issuer URL and signing certificate (Base64 of
  // DER) of production and of the acceptance- and quality-test providers, and the mail domain of
  // the customer's users. Empty by default; a provider without a certificate is not trusted.
  std::string DarvellSamlProdIssuer, DarvellSamlProdCertificate, DarvellSamlAcceptanceIssuer,
      DarvellSamlAcceptanceCertificate, DarvellSamlQualityIssuer, DarvellSamlQualityCertificate,
      DarvellSamlMailDomain;
  // The RSA key pair (PKCS #1 PEM texts) that signs and checks the client permission token of the
  // caller's own profile; without a private key the profile carries no such token.
  std::string PermissionsTokenPrivateKey, PermissionsTokenPublicKey;

  // Users may change their own second-factor setting: coverage "perUser" or "all".
  bool CanChange2FA() const { return Coverage2FA == "perUser" || Coverage2FA == "all"; }
};

struct DbEnv {
  std::string URL;
  bool QueryExecModeExec = false;
  // As the settings' defaults (ZARNEXCLOUD_DB_MAX_IDLE_CONNS, ZARNEXCLOUD_DB_MAX_OPEN_CONNS), so
  // that a configuration made in code pools its connections as a start from the settings does.
  int64_t MaxIdleConns = 4, MaxOpenConns = 16;
  // How long a request waits on the database at each step (a pooled connection, a new one, the
  // server's next bytes of an answer) before it is answered 503 (pg::WithAnswerBound); 0: as long
  // as it takes. The program's own work (migrations, jobs, backups) is not bound by it.
  std::chrono::nanoseconds RequestTimeout{0};

  // The URL with a 10 s statement time-out as one more query parameter.
  std::string URLWithStatementTimeout() const;
};

struct LogEnv {
  std::string LogLevel, LogDir, JobrunnerLogLevel, JobrunnerLogDir;
};

struct VersionEnv {
  std::string PlanKey, BranchName, BuildNumber, RevisionNumber;
};

struct SettingsEnv {
  std::string InstallationType, TimeZone;
  int64_t WebclientAutoLogoutTTLMin = 0, RerozUIAutoLogoutTTLMin = 0;
};

struct AppEnv {
  std::string AppName, BasePath, Mode, ExternalContainerAddress, HostName, RODERManagerSupervisorAddr,
      RODERManagerAddr, ConfigSyncAddr, ZrpConnectionHost, ZrpConnectionInternalHost, EnvEncryptKeyHex,
      PlatformCalculatorAddr, GoogleMapAPIKEY, YandexMapAPIKEY, OpenStreetMapAPIKEY, OpenStreetMapTilesSrc,
      MapboxAPIKEY, MapboxTilesSrc, AppProjectName, SensitiveDataSecretKeyHex, RedisSentinelMasterName,
      RedisSentinelUserName, RedisSentinelPassword, RedisUserName, RedisPassword, BrevikClientID, BrevikClient1F,
      BrevikClient2F;
  // The key set (JWKS JSON) with which the brevik edition's identity provider signs its tokens;
  // empty: no brevik token is accepted.
  std::string BrevikIdPKeySet;
  // The brevik edition's SCIM routes are served only to requests that the TLS proxy in front of
  // the back end (nginx, which verifies the directory's client certificate) forwards with this
  // secret in the header X-Scim-Proxy-Token; a brevik installation without it does not start.
  std::string BrevikScimProxyToken;
  // The secret a trusted partner sends as its bearer value to obtain tokens for its customers
  // (/api/v1/trusted/tokens, served in roder mode or APP_MODE "test"); where those routes are
  // served, the back end does not start without it.
  std::string TrustedTokenSecret;
  // Service admission of the internal routes (/zc/v1): the system's own services send this token
  // in X-Service-Token (empty: no token is accepted), or connect directly from these networks.
  std::string InternalAPIToken;
  std::vector<std::string> InternalAPIAllowedCIDRs = {"127.0.0.0/8", "::1/128"};
  // The proxies whose forwarding headers (X-Forwarded-For, X-Real-IP) name the client for rate
  // limits, audit and logs: loopback by default, where the bundled nginx runs.
  std::vector<std::string> TrustedProxyCIDRs = {"127.0.0.0/8", "::1/128"};

  std::string AppType, DefaultSearchLanguage;
  bool ShowSwaggerAPI = false, ShowAboutDetails = false;
  int64_t MmSize = 0, EventLimit = 0;
  std::string ConsulAddress, ZRPServerAddr;
  bool DarvellMode = false;
  int64_t RODERModeDomainWithSingleNodeMaxNumber = 0;
  std::string UploaderAddress;
  int64_t UserDailyStorageQuota = 0;
  bool ZrpConnectionSecured = false;
  std::string RoleSchemeName;
  bool ZrpConnectionInternalSecured = false;
  std::chrono::nanoseconds ZrpAgentGetAllUnitsInterval{0};
  int64_t ZrpAgentSyncSecurityIntervalMinutes = 0, ZrpMaxHighLoadedRequestsCount = 0, ZrpAgentPoolSize = 0;
  bool ServiceDomainEnable = false;
  std::string ServiceDomainRoleName;
  int64_t SecuritySyncSubsCount = 0;
  bool AuditMode = false;
  std::string InternalAddr;
  // The login and password written for a device that connects with a user's add code.
  std::string TunnelDeviceCredential;
  bool UserPermissionDomainMediaFiles = false, UserPermissionDomainManualExport = false,
       UserPermissionClassifier = false;
  int64_t UserClassifierIndicesLimit = 0;
  std::string PlatformCalculatorScheme;
  int64_t PlatformCalculatorMaxCPULoadPerServer = 0;
  bool PlatformCalculatorUseBandwidth = false;
  std::string PlatformCalculatorCPUModel;
  StringMap PlatformCalculatorClusterCPUModelMap;
  std::string PlatformCalculatorGPUModel;
  int64_t PlatformCalculatorMaxCamerasOnCPUPerNode = 0, PlatformCalculatorMaxGPULoadPerGPU = 0,
          PlatformCalculatorPrerecord = 0;
  bool ZrpAgentSubscribeIPDeviceStateEvents = false, DomainBackupsEnable = false;
  std::vector<std::string> DomainTypesForBackups, RemoteDomainsRegionsSet, ManagedDomainsRegionsSet,
      VideoStoragePaths;
  int64_t DeleteExpiredNumbersIntervalMinutes = 0;
  int64_t DeleteExpiredPoliciesIntervalMinutes = 5;  // as its setting's default
  bool GetZRPAddrNew = false;
  std::vector<std::string> Clusters;
  bool OTelTraceEnable = false;
  std::string OTelCollectorGRPCHost, OTelApiKey;
  bool RedisTLSEnabled = false, RedisTLSSkipVerify = false;
  TrimmedList RedisSentinelHosts;
  int64_t RedisServiceDiscoveryTTLSeconds = 0;

  std::string GetPlatformCalcURL() const;
  bool IsLocalAppType() const;
  bool IsTestAppName() const;
  bool IsBrevikProject() const;
  // Roder mode or APP_MODE "test": the trusted partners' token routes are served.
  bool ServesTrustedTokens() const { return DarvellMode || Mode == "test"; }
};

struct NotificationsEnv {
  std::string Mode, APNSKeyID, APNSTeamID, APNSAuthKey, FCMFilePathV2, FCMFilePathV3;
  int64_t SendQueueConsumers = 0;
  bool SendVMSEvents = false;
  std::string SendVMSEventsDateFormat;  // a Go reference-date layout
  bool EnableDevicesIgnoreList = false;
  int64_t DevicesIgnoreListTimeOut = 0;  // seconds
  std::string UnsubscribeTokenSecretHex;
};

struct RateLimitEnv {
  // The defaults of their settings, so that a configuration made in code limits as the settings do.
  double Limit = 1;
  int64_t Burst = 5;
  std::string RedisAddr;
  int64_t RedisPoolSize = 0;
  double GetZrpConnRefillBucketCountPerSec = 0;
  int64_t GetZrpConnBucketSize = 0;
};

struct QueueEnv {
  std::string QueueURL, StanClusterID;
  std::vector<std::string> JetStreamURLs;
  bool TLSEnable = false, TLSSkipVerify = false;
  // The process's folder of kept messages (each queue's in a folder of its own under it); empty:
  // kept in memory alone.
  std::string SpoolDir;
};

// The defaults of their settings, so that a configuration made in code behaves as the settings do.
struct UploaderEnv {
  int64_t PartialFilesTTLHours = 24, ExpiredFilesCleanPeriodHours = 24, KeepMMExportFilePeriod = 31,
          KeepManualExportFilePeriod = 14;
  std::string ExpiringFilesNotifierRunningTime = "09:00";  // "HH:MM"
  // The secret the upload service checks request signs and links with
  // (ZARNEXCLOUD_UPLOADER_SIGN_SECRET); the access-token secret when unset.
  std::string SignSecret;
  // How often the stored files whose removal is still owed are tried again (no setting of its own).
  std::chrono::seconds StoredFileRemovalRetry{60};
};

struct LdapEnv {
  std::string LdapServerIPAddr;
  int64_t LdapPort = 0;
  std::string LdapBaseDn, LdapAdminDn, LdapAdminPassw, LdapSearchFilterForOneUser, LdapSearchFilterAllUsers,
      LdapCommonName, LdapDistinguishedName;
  bool LdapSkipTLSVerify = false;
};

struct StreamingEnv {
  std::string RTMPSecure, RTSPSecure;
  int64_t RTMPPort = 0, RTMPSPort = 0, RTSPPort = 0, RTSPSPort = 0;
  std::string ServerAddress, KeyPrefix;
};

struct OAuthEnv {
  bool Enabled = false;
  std::string BaseURL;
  std::chrono::nanoseconds AuthCodeTTL{0}, LoginRequestTTL{0};
  bool DCREnabled = false;
  int64_t DCRRateLimit = 0;
  // Sign-ins parked per client address: a burst of this many, refilled over the login request's
  // lifetime; 0: none.
  int64_t LoginRequestRateLimit = 0;
};

// The whole record, sections in this order.
struct configEnv {
  EmailEnv Email;
  SmsEnv Sms;
  AuthEnv Auth;
  DbEnv Db;
  LogEnv Logs;
  VersionEnv Version;
  SettingsEnv Settings;
  AppEnv App;
  NotificationsEnv Notifications;
  RateLimitEnv RateLimit;
  QueueEnv Queue;
  UploaderEnv Uploader;
  LdapEnv LDAP;
  StreamingEnv Streaming;
  OAuthEnv OAuth;
};

// A handle to the one record; copies share it.
class Config {
 public:
  Config() : rec_(std::make_shared<configEnv>()) {}
  explicit Config(std::shared_ptr<configEnv> rec) : rec_(std::move(rec)) {}

  AppEnv& App() const { return rec_->App; }
  AuthEnv& Auth() const { return rec_->Auth; }
  DbEnv& Db() const { return rec_->Db; }
  EmailEnv& Email() const { return rec_->Email; }
  LdapEnv& LDAP() const { return rec_->LDAP; }
  LogEnv& Logs() const { return rec_->Logs; }
  NotificationsEnv& Notifications() const { return rec_->Notifications; }
  OAuthEnv& OAuth() const { return rec_->OAuth; }
  QueueEnv& Queue() const { return rec_->Queue; }
  RateLimitEnv& RateLimit() const { return rec_->RateLimit; }
  SettingsEnv& Settings() const { return rec_->Settings; }
  SmsEnv& Sms() const { return rec_->Sms; }
  StreamingEnv& Streaming() const { return rec_->Streaming; }
  UploaderEnv& Uploader() const { return rec_->Uploader; }
  VersionEnv& Version() const { return rec_->Version; }

 private:
  std::shared_ptr<configEnv> rec_;
};

// A failed start-up check of the record: the message list of the fatal check (empty for the
// range and form checks, which stop with their own text) and the error.
class ConfigCheckError : public ErrorImpl {
 public:
  ConfigCheckError(std::vector<std::string> messages, Error cause)
      : messages_(std::move(messages)), cause_(std::move(cause)) {}
  std::string Message() const override { return cause_.Message(); }
  std::vector<Error> Causes() const override { return {cause_}; }
  const std::vector<std::string>& Messages() const { return messages_; }

 private:
  std::vector<std::string> messages_;
  Error cause_;
};

// The key table of the whole record (exposed for tests and documentation tools).
const zc::config::EnvTable<configEnv>& ConfigTable();

// The host part (with port) of a URL, as a URL parser finds it; errors like Go's net/url.
Result<std::string> URLHost(std::string_view raw);

// Every environment variable that reading the record looks at: the table's names (prefixed and
// bare), the fallback secret and LDAP_PORT.
std::vector<std::string> ReadVariables();

// Reads, completes and checks the record from the variables that lookup finds. Every failure
// is a ConfigCheckError.
Result<Config> LoadConfig(const zc::config::Lookup& lookup);

// LoadConfig over the process environment; a failure ends start-up (the standard-log line of a
// fatal check, then the panic exit), so there is no error to handle.
Config ReadConfig();

}  // namespace zc::cloud::config
