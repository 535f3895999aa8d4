/*
 * Turns environment variables into one checked configuration record and stops the program when a
 * value cannot be used. One static table per settings group binds keys to record fields and
 * optional defaults, and ConfigTable joins these tables into a tree. LoadConfig reads the whole
 * tree through a lookup function, then works on the filled record in a fixed order: it derives
 * missing values from others, decrypts or decodes some, and checks ranges and secrets. The first
 * failure ends the load with a ConfigCheckError. ReadConfig runs this on the process environment
 * and turns a failure into a fatal stop, while ReadVariables lists the variable names concerned.
 */
#include "cloud/config/config.h"

#include "common/version/version.h"
#include "cloud/util/timeutil.h"
#include "common/crypto/encryption.h"
#include "common/logstd.h"
#include "common/strings.h"

namespace zc::config {

// Teaches the table reader to parse ISODuration fields. A specialisation has to be declared in a
// namespace that encloses the primary template, hence zc::config, and before the first use that
// would instantiate it, so it stands above all the tables.
template <>
struct ValueTraits<zc::cloud::config::ISODuration> {
  static constexpr std::string_view Name = "ISO 8601 duration";
  // An empty text stays empty and means what the parser makes of it (no time at all); a text
  // the parser cannot read stops start-up here rather than becoming 0 unnoticed.
  static Result<zc::cloud::config::ISODuration> Parse(std::string_view s) {
    // The unchecked parser supplies the value here, so an empty variable is never an error. The
    // checked parser below sees only non-empty text.
    if (s.empty()) return zc::cloud::config::ISODuration{std::string(), zc::util::ParseISO8601Duration(s)};
    auto d = zc::util::ParseISO8601DurationChecked(s);
    if (!d) return Fail(d.error());
    // Keeps the text as written beside the parsed value, so a reader of the field can have either
    // form, for example "PT1H" and the hour it stands for.
    return zc::cloud::config::ISODuration{std::string(s), *d};
  }
};

}  // namespace zc::config

namespace zc::cloud::config {
namespace {

using zc::config::EnvTable;
using zc::config::Lookup;

// Keys of one locale's e-mail templates: ZARNEXCLOUD_EMAIL_TEMPLATE_<L>_<SUFFIX>. Portuguese has
// no sessions-closing template; Korean has neither that nor the file-expiration one. A template a
// locale does not have reads no variable and stays empty.
EnvTable<EmailTemplateLocaleEnv> EmailTemplates(const std::string& l, bool file_expiration, bool sessions_closing) {
  using T = EmailTemplateLocaleEnv;
  // With l = "EN" the prefix is ZARNEXCLOUD_EMAIL_TEMPLATE_EN_, so the one-time-password template
  // is read from ZARNEXCLOUD_EMAIL_TEMPLATE_EN_SEND_OTP. The locale code goes in unchanged and has
  // to be in the case the variables use.
  const std::string p = "ZARNEXCLOUD_EMAIL_TEMPLATE_" + l + "_";
  // These twelve templates exist in every locale. A new template that some locale lacks belongs
  // below under a flag of its own, not in this list. Suffix and field name can differ, as
  // PASSWORD_WAS_CHANGED and PasswordChanged do, so both are spelled out.
  std::vector<zc::config::EnvEntry<T>> entries = {
      {p + "NEED_SETUP_PASSWORD", ZC_ENV_FIELD(T, NeedSetupPassword)},
      {p + "EMAIL_CONFIRM", ZC_ENV_FIELD(T, EmailConfirm)},
      {p + "RECOVERY_CONFIRM", ZC_ENV_FIELD(T, RecoveryConfirm)},
      {p + "DAILY_LIMIT_EXCEEDED", ZC_ENV_FIELD(T, DailyLimitExceeded)},
      {p + "GRANTED_ACCESS_TO_DOMAIN", ZC_ENV_FIELD(T, GrantedAccessToDomain)},
      {p + "REVOKE_ACCESS_TO_DOMAIN", ZC_ENV_FIELD(T, RevokeAccessToDomain)},
      {p + "MANY_FAILED_LOGIN_ATTEMPTS", ZC_ENV_FIELD(T, ManyFailedLoginAttempts)},
      {p + "USER_REACTIVATION", ZC_ENV_FIELD(T, UserReactivation)},
      {p + "SEND_OTP", ZC_ENV_FIELD(T, SendOTP)},
      {p + "FILE_DOWNLOAD", ZC_ENV_FIELD(T, FileDownload)},
      {p + "SEND_VMS_EVENT", ZC_ENV_FIELD(T, SendVMSEvent)},
      {p + "PASSWORD_WAS_CHANGED", ZC_ENV_FIELD(T, PasswordChanged)},
  };
  // A missing template gets no entry at all rather than one with a blank key, because a blank key
  // does not mean "do not read": it is looked up under a name made from the field, as in
  // VersionTable. EN and RU end up with 15 entries, PT with 14 and KO with 13.
  if (file_expiration) entries.emplace_back(p + "FILE_EXPIRATION_DATE", ZC_ENV_FIELD(T, FileExpirationDate));
  if (sessions_closing) entries.emplace_back(p + "SESSIONS_CLOSING", ZC_ENV_FIELD(T, SessionsClosing));
  entries.emplace_back(p + "ARCHIVE_PASSWORD", ZC_ENV_FIELD(T, ArchivePassword));
  return EnvTable<T>(std::move(entries));
}

// Joins the sender settings with one nested table per locale. The nested entries carry no key,
// only the member to fill and the table that fills it; the full variable names are already in the
// locale tables.
const EnvTable<EmailEnv>& EmailTable() {
  using T = EmailEnv;
  // The locale tables are static and come before the table that refers to them: function-level
  // statics are initialised in the order of their declarations, once, and stay until the program
  // ends. The two flags are file expiration and sessions closing, in that order, so swapping them
  // would compile and read the wrong variables.
  static const EnvTable<EmailTemplateLocaleEnv> en = EmailTemplates("EN", true, true);
  static const EnvTable<EmailTemplateLocaleEnv> ru = EmailTemplates("RU", true, true);
  static const EnvTable<EmailTemplateLocaleEnv> pt = EmailTemplates("PT", true, false);
  static const EnvTable<EmailTemplateLocaleEnv> ko = EmailTemplates("KO", false, false);
  // The third element of an entry is the text used as its default. The domain limiter is therefore
  // on unless the variable turns it off, while the entries without a third element have no
  // built-in value.
  static const EnvTable<T> t = {
      {"ZARNEXCLOUD_EMAIL_FROM", ZC_ENV_FIELD(T, From)},
      {"ZARNEXCLOUD_EMAIL_FROM_NAME", ZC_ENV_FIELD(T, FromName)},
      {"ZARNEXCLOUD_EMAIL_ERROR_REPORTER", ZC_ENV_FIELD(T, ErrorReporter)},
      {"ZARNEXCLOUD_EMAIL_MAILJET_APIKEY", ZC_ENV_FIELD(T, MailjetApikey)},
      {"ZARNEXCLOUD_EMAIL_MAILJET_SECRET", ZC_ENV_FIELD(T, MailjetSecret)},
      {"ZARNEXCLOUD_EMAIL_MAILJET_HOOK_USER", ZC_ENV_FIELD(T, MailjetHookUser)},
      {"ZARNEXCLOUD_EMAIL_MAILJET_HOOK_PASSWORD", ZC_ENV_FIELD(T, MailjetHookPassword)},
      {"ZARNEXCLOUD_EMAIL_MAILJET_SUBJECT_PREFIX", ZC_ENV_FIELD(T, MailjetSubjectPrefix)},
      {"ZARNEXCLOUD_EMAIL_DOMAIN_LIMITTER_ENABLED", ZC_ENV_FIELD(T, DomainEmailLimitterEnabled), "true"},
      {&T::En, en},
      {&T::Ru, ru},
      {&T::Pt, pt},
      {&T::Ko, ko},
  };
  return t;
}

// Text messages have templates in English and Russian only, with the event template as the single
// one, so the keys are written out in full instead of being built from a locale code as for
// e-mail.
const EnvTable<SmsEnv>& SmsTable() {
  using L = SmsTemplateLocaleEnv;
  static const EnvTable<L> en = {{"ZARNEXCLOUD_SMS_TEMPLATE_EN_SEND_VMS_EVENT", ZC_ENV_FIELD(L, SendVMSEvent)}};
  static const EnvTable<L> ru = {{"ZARNEXCLOUD_SMS_TEMPLATE_RU_SEND_VMS_EVENT", ZC_ENV_FIELD(L, SendVMSEvent)}};
  static const EnvTable<SmsEnv> t = {{&SmsEnv::En, en}, {&SmsEnv::Ru, ru}};
  return t;
}

// Binds the sign-in settings: enabled methods, token lifetimes, password rules, attempt limits,
// second factor and the credentials of the identity providers. LoadConfig makes further demands on
// some of them after the read, so an entry without a default here is not always optional.
const EnvTable<AuthEnv>& AuthTable() {
  using T = AuthEnv;
  // Units are carried by the keys (minutes, days, seconds), except for the TTL entries, whose
  // defaults are ISO 8601 texts: P1D is one day, P1M one month and PT1H one hour. The M means
  // months before the T and minutes after it, so P1M and PT1M differ greatly. The five token
  // secrets and the TOTP issuer have no default on purpose of the later checks: leaving them unset
  // ends the start in LoadConfig.
  static const EnvTable<T> t = {
      {"ZARNEXCLOUD_AUTH_LOGIN_PASSWORD_ENABLED", ZC_ENV_FIELD(T, LoginPassword), "true"},
      {"ZARNEXCLOUD_AUTH_GOOGLE_LOGIN_ENABLED", ZC_ENV_FIELD(T, GoogleLoginEnabled), "true"},
      {"ZARNEXCLOUD_OKTA_ENABLED", ZC_ENV_FIELD(T, OktaLoginEnabled)},
      {"ZARNEXCLOUD_REVEDU_ENABLED", ZC_ENV_FIELD(T, ReveDULoginEnabled)},
      {"ZARNEXCLOUD_AUTH_APPLE_LOGIN_ENABLED", ZC_ENV_FIELD(T, AppleLoginEnabled)},
      {"ZARNEXCLOUD_AUTH_ACCESS_TOKEN_TTL", ZC_ENV_FIELD(T, AccessTokenTTL), "P1D"},
      {"ZARNEXCLOUD_AUTH_REFRESH_TOKEN_TTL", ZC_ENV_FIELD(T, RefreshTokenTTL), "P1M"},
      {"ZARNEXCLOUD_AUTH_SHARE_TOKEN_TTL", ZC_ENV_FIELD(T, ShareTokenTTL), "P1M"},
      {"ZARNEXCLOUD_AUTH_SESSIONS_CLOSE_TOKEN_TTL", ZC_ENV_FIELD(T, SessionsCloseTokenTTL), "PT1H"},
      {"ZARNEXCLOUD_AUTH_ACCESS_TOKEN_CURRENT_TIME_DELTA_MIN", ZC_ENV_FIELD(T, AccessTokenCurrentTimeDeltaMin), "0"},
      {"ZARNEXCLOUD_AUTH_VK_LOGIN_ENABLED", ZC_ENV_FIELD(T, VkLoginEnabled)},
      {"ZARNEXCLOUD_AUTH_FACEBOOK_LOGIN_ENABLED", ZC_ENV_FIELD(T, FacebookLoginEnabled)},
      {"ZARNEXCLOUD_AUTH_AZURE_OAUTH_LOGIN_ENABLED", ZC_ENV_FIELD(T, AzureOAuthLoginEnabled)},
      {"ZARNEXCLOUD_AUTH_AZURE_SAML_LOGIN_ENABLED", ZC_ENV_FIELD(T, AzureSAMLLoginEnabled)},
      {"ZARNEXCLOUD_AUTH_AZURE_SAML_SKIP_SIGNATURE_VALIDATION", ZC_ENV_FIELD(T, AzureSAMLSkipSignatureValidation)},
      {"ZARNEXCLOUD_AUTH_DARVELL_SAML_PROD_PATH", ZC_ENV_FIELD(T, DarvellSamlProdPath), "video.darvell.local"},
      {"ZARNEXCLOUD_AUTH_DARVELL_SAML_PROD_ISSUER", ZC_ENV_FIELD(T, DarvellSamlProdIssuer)},
      {"ZARNEXCLOUD_AUTH_DARVELL_SAML_PROD_CERTIFICATE", ZC_ENV_FIELD(T, DarvellSamlProdCertificate)},
      {"ZARNEXCLOUD_AUTH_DARVELL_SAML_ACCEPTANCE_ISSUER", ZC_ENV_FIELD(T, DarvellSamlAcceptanceIssuer)},
      {"ZARNEXCLOUD_AUTH_DARVELL_SAML_ACCEPTANCE_CERTIFICATE", ZC_ENV_FIELD(T, DarvellSamlAcceptanceCertificate)},
      {"ZARNEXCLOUD_AUTH_DARVELL_SAML_QUALITY_ISSUER", ZC_ENV_FIELD(T, DarvellSamlQualityIssuer)},
      {"ZARNEXCLOUD_AUTH_DARVELL_SAML_QUALITY_CERTIFICATE", ZC_ENV_FIELD(T, DarvellSamlQualityCertificate)},
      {"ZARNEXCLOUD_AUTH_DARVELL_SAML_MAIL_DOMAIN", ZC_ENV_FIELD(T, DarvellSamlMailDomain)},
      {"ZARNEXCLOUD_AUTH_LDAP_LOGIN_ENABLED", ZC_ENV_FIELD(T, LdapLoginEnabled)},
      {"ZARNEXCLOUD_AUTH_PASSWORD_RECOVERY_TTL", ZC_ENV_FIELD(T, PasswordRecoveryTTL), "PT1H"},
      {"ZARNEXCLOUD_AUTH_USE_CAPTCHA", ZC_ENV_FIELD(T, UseCaptcha)},
      {"ZARNEXCLOUD_AUTH_HIDE_PASSWORDS", ZC_ENV_FIELD(T, HidePasswords)},
      {"ZARNEXCLOUD_AUTH_ENABLE_PASSWORD_CHAR_REQUIREMENTS", ZC_ENV_FIELD(T, EnablePasswordCharRequirements)},
      {"ZARNEXCLOUD_AUTH_ENABLE_USED_PASSWORDS_CHECK", ZC_ENV_FIELD(T, EnableUsedPasswordsCheck)},
      {"ZARNEXCLOUD_AUTH_ENABLE_FORCE_PASSWORD_CHANGE", ZC_ENV_FIELD(T, EnableForcePasswordChange)},
      {"ZARNEXCLOUD_AUTH_PASSWORD_MIN_UTF8_LENGTH", ZC_ENV_FIELD(T, PasswordUTF8MinLength), "8"},
      {"ZARNEXCLOUD_AUTH_FORCE_PASSWORD_CHANGE_INTERVAL_DAYS", ZC_ENV_FIELD(T, ForcePasswordChangeInterval), "45"},
      {"ZARNEXCLOUD_AUTH_ENABLE_BLOCK_USER_FAIL_LOGIN_ATTEMPTS", ZC_ENV_FIELD(T, BlockUserFailLoginAttempts)},
      {"ZARNEXCLOUD_AUTH_FAIL_LOGIN_ATTEMPTS_LIMIT", ZC_ENV_FIELD(T, FailLoginAttemptsLimit), "5"},
      {"ZARNEXCLOUD_AUTH_FAIL_LOGIN_ATTEMPTS_INTERVAL_MINUTES", ZC_ENV_FIELD(T, FailLoginAttemptsIntervalMinutes), "15"},
      {"ZARNEXCLOUD_AUTH_ENABLE_BLOCK_TOO_MANY_TOKEN_REFRESH_ATTEMPTS", ZC_ENV_FIELD(T, BlockTooManyTokenRefreshAttempts), "true"},
      {"ZARNEXCLOUD_AUTH_BLOCK_TOO_MANY_TOKEN_REFRESH_ATTEMPTS_TIMEOUT_MINUTES",
       ZC_ENV_FIELD(T, BlockTooManyTokenRefreshAttemptsTimeoutMinutes), "5"},
      {"ZARNEXCLOUD_AUTH_TOO_MANY_TOKEN_REFRESH_ATTEMPTS_LIMIT", ZC_ENV_FIELD(T, TooManyTokenRefreshAttemptsLimit), "5000"},
      {"ZARNEXCLOUD_AUTH_ENABLE_BLOCK_IP_TOO_MANY_PASSWORD_RESET_ATTEMPTS",
       ZC_ENV_FIELD(T, BlockTooManyPasswordResetAttempts), "true"},
      {"ZARNEXCLOUD_AUTH_TOO_MANY_PASSWORD_RESET_ATTEMPTS_LIMIT", ZC_ENV_FIELD(T, TooManyPasswordResetAttemptsLimit), "5"},
      {"ZARNEXCLOUD_AUTH_TOO_MANY_PASSWORD_RESET_ATTEMPTS_INTERVAL_MINUTES",
       ZC_ENV_FIELD(T, TooManyPasswordResetAttemptsIntervalMinutes), "15"},
      {"ZARNEXCLOUD_AUTH_ENABLE_BLOCK_INACTIVE_USER", ZC_ENV_FIELD(T, BlockInActiveUser)},
      {"ZARNEXCLOUD_AUTH_BLOCK_INACTIVE_USER_AFTER_DAYS", ZC_ENV_FIELD(T, BlockInActiveUserAfterDays), "90"},
      {"ZARNEXCLOUD_AUTH_ENABLE_2FA", ZC_ENV_FIELD(T, Enable2FA)},
      {"ZARNEXCLOUD_AUTH_2FA_MODE", ZC_ENV_FIELD(T, Mode2FA), "email"},
      {"ZARNEXCLOUD_AUTH_2FA_COVERAGE", ZC_ENV_FIELD(T, Coverage2FA), "admins"},
      {"ZARNEXCLOUD_AUTH_2FA_PORTAL_TLS_SKIP_VERIFY", ZC_ENV_FIELD(T, SkipVerifyTLS)},
      {"ZARNEXCLOUD_AUTH_2FA_LOGIN_FAIL_ATTEMPTS_LIMIT", ZC_ENV_FIELD(T, OtpLoginAttemptsLimit), "3"},
      {"ZARNEXCLOUD_AUTH_2FA_LOGIN_SUSPEND_PERIOD_MINUTES", ZC_ENV_FIELD(T, OtpLoginSuspendExpireMinutes), "60"},
      {"ZARNEXCLOUD_AUTH_2FA_OTP_EXPIRE_SECONDS", ZC_ENV_FIELD(T, OtpExpireSeconds), "180"},
      {"ZARNEXCLOUD_AUTH_ACCESS_TOKEN_SECRET", ZC_ENV_FIELD(T, AccessTokenSecret)},
      {"ZARNEXCLOUD_AUTH_REFRESH_TOKEN_SECRET", ZC_ENV_FIELD(T, RefreshTokenSecret)},
      {"ZARNEXCLOUD_AUTH_DEVICE_TOKEN_SECRET", ZC_ENV_FIELD(T, DeviceTokenSecret)},
      {"ZARNEXCLOUD_AUTH_DOMAIN_TOKEN_SECRET", ZC_ENV_FIELD(T, DomainTokenSecret)},
      {"ZARNEXCLOUD_AUTH_SHARE_TOKEN_SECRET", ZC_ENV_FIELD(T, ShareTokenSecret)},
      {"ZARNEXCLOUD_AUTH_GOOGLE_WEB_CLIENT_ID", ZC_ENV_FIELD(T, GoogleWebClientID)},
      {"ZARNEXCLOUD_AUTH_GOOGLE_WEB_CLIENT_SECRET", ZC_ENV_FIELD(T, GoogleWebClientSecret)},
      {"ZARNEXCLOUD_AUTH_GOOGLE_IOS_CLIENT_ID", ZC_ENV_FIELD(T, GoogleIOSClientID)},
      {"ZARNEXCLOUD_AUTH_GOOGLE_ANDROID_CLIENT_ID", ZC_ENV_FIELD(T, GoogleAndroidClientID)},
      {"ZARNEXCLOUD_OKTA_DOMAIN", ZC_ENV_FIELD(T, OktaDomain)},
      {"ZARNEXCLOUD_OKTA_CLIENT_ID", ZC_ENV_FIELD(T, OktaClientID)},
      {"ZARNEXCLOUD_OKTA_CLIENT_SECRET", ZC_ENV_FIELD(T, OktaClientSecret)},
      {"ZARNEXCLOUD_REVEDU_DOMAIN", ZC_ENV_FIELD(T, ReveDUDomain)},
      {"ZARNEXCLOUD_REVEDU_CLIENT_ID", ZC_ENV_FIELD(T, ReveDUClientID)},
      {"ZARNEXCLOUD_REVEDU_CLIENT_SECRET", ZC_ENV_FIELD(T, ReveDUClientSecret)},
      {"ZARNEXCLOUD_AUTH_APPLE_KEY_ID", ZC_ENV_FIELD(T, AppleKeyID)},
      {"ZARNEXCLOUD_AUTH_APPLE_PRIVATE_KEY", ZC_ENV_FIELD(T, ApplePrivateKey)},
      {"ZARNEXCLOUD_AUTH_APPLE_CLIENT_ID", ZC_ENV_FIELD(T, AppleClientId)},
      {"ZARNEXCLOUD_AUTH_PERMISSIONS_TOKEN_PRIVATE_KEY", ZC_ENV_FIELD(T, PermissionsTokenPrivateKey)},
      {"ZARNEXCLOUD_AUTH_PERMISSIONS_TOKEN_PUBLIC_KEY", ZC_ENV_FIELD(T, PermissionsTokenPublicKey)},
      {"ZARNEXCLOUD_AUTH_VK_WEB_CLIENT_ID", ZC_ENV_FIELD(T, VKWebClientID)},
      {"ZARNEXCLOUD_AUTH_VK_WEB_CLIENT_SECRET", ZC_ENV_FIELD(T, VKWebClientSecret)},
      {"ZARNEXCLOUD_AUTH_VK_APP_TOKEN", ZC_ENV_FIELD(T, VKAppToken)},
      {"ZARNEXCLOUD_AUTH_FACEBOOK_WEB_CLIENT_ID", ZC_ENV_FIELD(T, FacebookWebClientID)},
      {"ZARNEXCLOUD_AUTH_FACEBOOK_WEB_CLIENT_SECRET", ZC_ENV_FIELD(T, FacebookWebClientSecret)},
      {"ZARNEXCLOUD_AUTH_AZURE_TENANT_ID", ZC_ENV_FIELD(T, AzureTenantID)},
      {"ZARNEXCLOUD_AUTH_AZURE_CLIENT_ID", ZC_ENV_FIELD(T, AzureClientID)},
      {"ZARNEXCLOUD_AUTH_AZURE_SECRET", ZC_ENV_FIELD(T, AzureSecret)},
      {"ZARNEXCLOUD_AUTH_AZURE_SAML_METADATA_URL", ZC_ENV_FIELD(T, AzureSAMLMetadataUrl)},
      {"ZARNEXCLOUD_AUTH_AZURE_SAML_ENTITY_ID", ZC_ENV_FIELD(T, AzureSAMLEntityId)},
      {"ZARNEXCLOUD_AUTH_RECAPTCHA_PROJECT_ID", ZC_ENV_FIELD(T, ReCaptchaProjectID)},
      {"ZARNEXCLOUD_AUTH_RECAPTCHA_SITE_KEY", ZC_ENV_FIELD(T, ReCaptchaSiteKey)},
      {"ZARNEXCLOUD_AUTH_RECAPTCHA_ACCOUNT_FILE_PATH", ZC_ENV_FIELD(T, ReCaptchaAccountFilePath)},
      // Where the reCAPTCHA Enterprise API answers (tests point it at a stand-in).
      {"ZARNEXCLOUD_AUTH_RECAPTCHA_API_URL", ZC_ENV_FIELD(T, ReCaptchaAPIURL), "https://recaptchaenterprise.googleapis.com"},
      {"ZARNEXCLOUD_AUTH_2FA_LOGIN", ZC_ENV_FIELD(T, Login2FA)},
      {"ZARNEXCLOUD_AUTH_2FA_PASSWORD", ZC_ENV_FIELD(T, Password2FA)},
      {"ZARNEXCLOUD_AUTH_2FA_PORTAL_BASE_URL", ZC_ENV_FIELD(T, Portal2FABaseURL)},
      {"ZARNEXCLOUD_AUTH_SMS_PORTAL_NAME", ZC_ENV_FIELD(T, SMSPortalName)},
      {"ZARNEXCLOUD_AUTH_TOTP_ISSUER", ZC_ENV_FIELD(T, TOTPIssuer)},
  };
  return t;
}

// Binds the database settings. URL may hold either a plain connection URL or its encrypted form in
// hex; LoadConfig replaces the second by the first, so code that gets its Config from there sees
// the plain form.
const EnvTable<DbEnv>& DbTable() {
  using T = DbEnv;
  static const EnvTable<T> t = {
      {"ZARNEXCLOUD_DB_URL", ZC_ENV_FIELD(T, URL)},
      {"ZARNEXCLOUD_DB_QUERY_EXEC_MODE_EXEC", ZC_ENV_FIELD(T, QueryExecModeExec), "false"},
      {"ZARNEXCLOUD_DB_MAX_IDLE_CONNS", ZC_ENV_FIELD(T, MaxIdleConns), "4"},
      {"ZARNEXCLOUD_DB_MAX_OPEN_CONNS", ZC_ENV_FIELD(T, MaxOpenConns), "16"},
      {"ZARNEXCLOUD_DB_REQUEST_TIMEOUT", ZC_ENV_FIELD(T, RequestTimeout), "30s"},
  };
  return t;
}

// The main program and the job runner each have a level and a directory of their own. Both levels
// start at "debug", and setting one does not change the other.
const EnvTable<LogEnv>& LogTable() {
  using T = LogEnv;
  static const EnvTable<T> t = {
      {"ZARNEXCLOUD_LOG_LEVEL", ZC_ENV_FIELD(T, LogLevel), "debug"},
      {"ZARNEXCLOUD_LOG_DIR", ZC_ENV_FIELD(T, LogDir)},
      {"ZARNEXCLOUD_JOBRUNNER_LOG_LEVEL", ZC_ENV_FIELD(T, JobrunnerLogLevel), "debug"},
      {"ZARNEXCLOUD_JOBRUNNER_LOG_DIR", ZC_ENV_FIELD(T, JobrunnerLogDir)},
  };
  return t;
}

// Binds the four build fields so that the Version group is part of the same tree. What is read
// here does not last: LoadConfig overwrites the whole group at its end.
const EnvTable<VersionEnv>& VersionTable() {
  using T = VersionEnv;
  // No key names: looked up as ZARNEXCLOUD_<FIELD> and always replaced by the build information.
  static const EnvTable<T> t = {
      {"", ZC_ENV_FIELD(T, PlanKey)},
      {"", ZC_ENV_FIELD(T, BranchName)},
      {"", ZC_ENV_FIELD(T, BuildNumber)},
      {"", ZC_ENV_FIELD(T, RevisionNumber)},
  };
  return t;
}

// Binds the installation-wide choices. Both logout times are in minutes. The key with CLOUDUI
// fills the field RerozUIAutoLogoutTTLMin, so a search for the field's name does not find its
// variable.
const EnvTable<SettingsEnv>& SettingsTable() {
  using T = SettingsEnv;
  static const EnvTable<T> t = {
      {"ZARNEXCLOUD_INSTALLATION_TYPE", ZC_ENV_FIELD(T, InstallationType), "reroz"},
      {"ZARNEXCLOUD_TIME_ZONE", ZC_ENV_FIELD(T, TimeZone), "Local"},
      {"ZARNEXCLOUD_WEBCLIENT_AUTO_LOGOUT_TTL_MIN", ZC_ENV_FIELD(T, WebclientAutoLogoutTTLMin), "15"},
      {"ZARNEXCLOUD_CLOUDUI_AUTO_LOGOUT_TTL_MIN", ZC_ENV_FIELD(T, RerozUIAutoLogoutTTLMin), "30"},
  };
  return t;
}

// Binds the application's general settings, the largest group. Several defaults are missing here
// because they depend on other values and are worked out in LoadConfig: ZrpConnectionHost from
// BasePath, SensitiveDataSecretKeyHex from the fallback secret, and OTelCollectorGRPCHost only
// when tracing is on.
const EnvTable<AppEnv>& AppTable() {
  using T = AppEnv;
  // Keys are not uniform: some start with ZARNEXCLOUD_ and others, such as BASE_PATH or HOSTNAME,
  // do not, and RODER_MODE fills DarvellMode. Change a key and existing deployments lose that
  // setting. The two CIDR defaults list just the IPv4 and IPv6 loopback ranges, so any other
  // network has to be named by the variable. ZrpAgentPoolSize and DomainTypesForBackups are held
  // to fixed values later, so a new default for either has to pass those checks.
  static const EnvTable<T> t = {
      {"", ZC_ENV_FIELD(T, AppName)},
      {"BASE_PATH", ZC_ENV_FIELD(T, BasePath)},
      {"APP_MODE", ZC_ENV_FIELD(T, Mode)},
      {"APP_EXTERNAL_CONTAINER_ADDRESS", ZC_ENV_FIELD(T, ExternalContainerAddress)},
      {"HOSTNAME", ZC_ENV_FIELD(T, HostName)},
      {"RODER_MANAGER_SUPERVISOR_ADDRESS", ZC_ENV_FIELD(T, RODERManagerSupervisorAddr)},
      {"RODER_MANAGER_ADDR", ZC_ENV_FIELD(T, RODERManagerAddr)},
      {"CONFIG_SYNC_ADDR", ZC_ENV_FIELD(T, ConfigSyncAddr)},
      {"ZRP_CONNECTION_HOST", ZC_ENV_FIELD(T, ZrpConnectionHost)},
      {"ZRP_CONNECTION_INTERNAL_HOST", ZC_ENV_FIELD(T, ZrpConnectionInternalHost)},
      {"ZARNEXCLOUD_ENV_ENCRYPT_KEY_HEX", ZC_ENV_FIELD(T, EnvEncryptKeyHex)},
      {"ZARNEXCLOUD_PLATFORM_CALCULATOR_ADDR", ZC_ENV_FIELD(T, PlatformCalculatorAddr)},
      {"ZARNEXCLOUD_GOOGLE_MAP_API_KEY", ZC_ENV_FIELD(T, GoogleMapAPIKEY)},
      {"ZARNEXCLOUD_YANDEX_MAP_API_KEY", ZC_ENV_FIELD(T, YandexMapAPIKEY)},
      {"ZARNEXCLOUD_OPEN_STREET_MAP_API_KEY", ZC_ENV_FIELD(T, OpenStreetMapAPIKEY)},
      {"ZARNEXCLOUD_OPEN_STREET_MAP_TILES_SRC", ZC_ENV_FIELD(T, OpenStreetMapTilesSrc)},
      {"ZARNEXCLOUD_MAPBOX_API_KEY", ZC_ENV_FIELD(T, MapboxAPIKEY)},
      {"ZARNEXCLOUD_MAPBOX_TILES_SRC", ZC_ENV_FIELD(T, MapboxTilesSrc)},
      {"ZARNEXCLOUD_PROJECT_NAME", ZC_ENV_FIELD(T, AppProjectName)},
      {"ZARNEXCLOUD_SENSITIVE_DATA_SECRET_KEY_HEX", ZC_ENV_FIELD(T, SensitiveDataSecretKeyHex)},
      {"ZARNEXCLOUD_REDIS_SENTINEL_MASTER_NAME", ZC_ENV_FIELD(T, RedisSentinelMasterName)},
      {"ZARNEXCLOUD_REDIS_SENTINEL_USER_NAME", ZC_ENV_FIELD(T, RedisSentinelUserName)},
      {"ZARNEXCLOUD_REDIS_SENTINEL_PASSWORD", ZC_ENV_FIELD(T, RedisSentinelPassword)},
      {"ZARNEXCLOUD_REDIS_USER_NAME", ZC_ENV_FIELD(T, RedisUserName)},
      {"ZARNEXCLOUD_REDIS_PASSWORD", ZC_ENV_FIELD(T, RedisPassword)},
      {"ZARNEXCLOUD_BREVIK_CLIENT_ID", ZC_ENV_FIELD(T, BrevikClientID)},
      {"ZARNEXCLOUD_BREVIK_CLIENT_1F", ZC_ENV_FIELD(T, BrevikClient1F)},
      {"ZARNEXCLOUD_BREVIK_CLIENT_2F", ZC_ENV_FIELD(T, BrevikClient2F)},
      {"ZARNEXCLOUD_BREVIK_IDP_JWKS", ZC_ENV_FIELD(T, BrevikIdPKeySet)},
      {"ZARNEXCLOUD_BREVIK_SCIM_PROXY_TOKEN", ZC_ENV_FIELD(T, BrevikScimProxyToken)},
      {"ZARNEXCLOUD_TRUSTED_TOKEN_SECRET", ZC_ENV_FIELD(T, TrustedTokenSecret)},
      {"ZARNEXCLOUD_INTERNAL_API_TOKEN", ZC_ENV_FIELD(T, InternalAPIToken)},
      {"ZARNEXCLOUD_INTERNAL_API_ALLOWED_CIDRS", ZC_ENV_FIELD(T, InternalAPIAllowedCIDRs), "127.0.0.0/8,::1/128"},
      {"ZARNEXCLOUD_TRUSTED_PROXY_CIDRS", ZC_ENV_FIELD(T, TrustedProxyCIDRs), "127.0.0.0/8,::1/128"},
      {"ZARNEXCLOUD_TYPE", ZC_ENV_FIELD(T, AppType), "unification"},
      {"DEFAULT_SEARCH_LANGUAGE", ZC_ENV_FIELD(T, DefaultSearchLanguage), "en"},
      {"SHOW_SWAGGER_API", ZC_ENV_FIELD(T, ShowSwaggerAPI)},
      {"SHOW_ABOUT_DETAILS", ZC_ENV_FIELD(T, ShowAboutDetails)},
      {"MM_SIZE", ZC_ENV_FIELD(T, MmSize)},
      {"EVENT_LIMIT", ZC_ENV_FIELD(T, EventLimit), "10000"},
      {"APP_CONSUL_ADDRESS", ZC_ENV_FIELD(T, ConsulAddress), "consul:8500"},
      {"ZRP_SERVER_ADDR", ZC_ENV_FIELD(T, ZRPServerAddr), "zrpserver:8889"},
      {"RODER_MODE", ZC_ENV_FIELD(T, DarvellMode)},
      {"RODER_MODE_DOMAIN_WITH_SINGLE_NODE_MAX_NUMBER", ZC_ENV_FIELD(T, RODERModeDomainWithSingleNodeMaxNumber), "1"},
      {"UPLOADER_ADDR", ZC_ENV_FIELD(T, UploaderAddress), "uploader:8001"},
      {"USER_DAILY_STORAGE_QUOTA", ZC_ENV_FIELD(T, UserDailyStorageQuota), "1073741824"},
      {"ZRP_CONNECTION_SECURED", ZC_ENV_FIELD(T, ZrpConnectionSecured), "true"},
      {"ROLE_SCHEME_NAME", ZC_ENV_FIELD(T, RoleSchemeName), "default"},
      {"ZRP_CONNECTION_INTERNAL_SECURED", ZC_ENV_FIELD(T, ZrpConnectionInternalSecured), "true"},
      {"ZARNEXCLOUD_ZRP_AGENT_GET_ALL_UNITS_INTERVAL", ZC_ENV_FIELD(T, ZrpAgentGetAllUnitsInterval), "0s"},
      {"ZARNEXCLOUD_ZRP_AGENT_SYNC_SECURITY_INTERVAL_MINUTES", ZC_ENV_FIELD(T, ZrpAgentSyncSecurityIntervalMinutes), "15"},
      {"ZARNEXCLOUD_ZRP_MAX_HIGH_LOADED_REQUESTS_COUNT", ZC_ENV_FIELD(T, ZrpMaxHighLoadedRequestsCount), "3"},
      {"ZARNEXCLOUD_ZRP_AGENT_CONNECT_POOL_SIZE", ZC_ENV_FIELD(T, ZrpAgentPoolSize), "1"},
      {"ZARNEXCLOUD_APP_SERVICE_DOMAIN_ENABLE", ZC_ENV_FIELD(T, ServiceDomainEnable), "false"},
      {"ZARNEXCLOUD_APP_SERVICE_DOMAIN_ROLE_NAME", ZC_ENV_FIELD(T, ServiceDomainRoleName), "serviceRole"},
      {"ZARNEXCLOUD_SECURITY_SYNC_SUBS_COUNT", ZC_ENV_FIELD(T, SecuritySyncSubsCount), "10"},
      {"ZARNEXCLOUD_AUDIT_MODE", ZC_ENV_FIELD(T, AuditMode), "false"},
      {"ZARNEXCLOUD_APP_INTERNAL_ADDR", ZC_ENV_FIELD(T, InternalAddr), "backend:8000"},
      {"ZARNEXCLOUD_APP_TUNNEL_DEVICE_CREDENTIAL", ZC_ENV_FIELD(T, TunnelDeviceCredential), "admin"},
      {"ZARNEXCLOUD_USER_PERMISSION_DOMAIN_MEDIA_FILES", ZC_ENV_FIELD(T, UserPermissionDomainMediaFiles), "true"},
      {"ZARNEXCLOUD_USER_PERMISSION_DOMAIN_MANUAL_EXPORT", ZC_ENV_FIELD(T, UserPermissionDomainManualExport), "true"},
      {"ZARNEXCLOUD_USER_PERMISSION_CLASSIFIER", ZC_ENV_FIELD(T, UserPermissionClassifier), "false"},
      {"ZARNEXCLOUD_USER_CLASSIFIER_INDICES_LIMIT", ZC_ENV_FIELD(T, UserClassifierIndicesLimit), "3"},
      {"ZARNEXCLOUD_PLATFORM_CALCULATOR_SCHEME", ZC_ENV_FIELD(T, PlatformCalculatorScheme), "https"},
      {"ZARNEXCLOUD_PLATFORM_CALCULATOR_MAX_CPU_LOAD_PER_SERVER", ZC_ENV_FIELD(T, PlatformCalculatorMaxCPULoadPerServer), "70"},
      {"ZARNEXCLOUD_PLATFORM_CALCULATOR_USE_BANDWIDTH", ZC_ENV_FIELD(T, PlatformCalculatorUseBandwidth), "false"},
      {"ZARNEXCLOUD_PLATFORM_CALCULATOR_CPU_MODEL", ZC_ENV_FIELD(T, PlatformCalculatorCPUModel),
       "Intel Core i3-10300 (3700 MHz)"},
      {"ZARNEXCLOUD_PLATFORM_CALCULATOR_CLUSTER_CPU_MODEL_MAP", ZC_ENV_FIELD(T, PlatformCalculatorClusterCPUModelMap)},
      {"ZARNEXCLOUD_PLATFORM_CALCULATOR_GPU_MODEL", ZC_ENV_FIELD(T, PlatformCalculatorGPUModel), "Nvidia RTX A2000 (12GB)"},
      {"ZARNEXCLOUD_PLATFORM_CALCULATOR_MAX_DEVICES_ON_CPU_PER_NODE", ZC_ENV_FIELD(T, PlatformCalculatorMaxCamerasOnCPUPerNode), "30"},
      {"ZARNEXCLOUD_PLATFORM_CALCULATOR_MAX_GPU_LOAD_PER_GPU", ZC_ENV_FIELD(T, PlatformCalculatorMaxGPULoadPerGPU), "80"},
      {"ZARNEXCLOUD_PLATFORM_CALCULATOR_PRERECORD", ZC_ENV_FIELD(T, PlatformCalculatorPrerecord), "30"},
      {"ZARNEXCLOUD_ZRP_AGENT_SUBSCRIBE_IP_DEVICE_STATE_EVENTS", ZC_ENV_FIELD(T, ZrpAgentSubscribeIPDeviceStateEvents), "false"},
      {"ZARNEXCLOUD_DOMAIN_BACKUPS_ENABLE", ZC_ENV_FIELD(T, DomainBackupsEnable), "false"},
      {"ZARNEXCLOUD_DOMAIN_BACKUPS_DOMAIN_TYPES", ZC_ENV_FIELD(T, DomainTypesForBackups)},
      {"ZARNEXCLOUD_REMOTE_DOMAINS_REGIONS_SET", ZC_ENV_FIELD(T, RemoteDomainsRegionsSet)},
      {"ZARNEXCLOUD_MANAGED_DOMAINS_REGIONS_SET", ZC_ENV_FIELD(T, ManagedDomainsRegionsSet)},
      {"ZARNEXCLOUD_VIDEO_STORAGE_PATHS", ZC_ENV_FIELD(T, VideoStoragePaths)},
      {"ZARNEXCLOUD_DELETE_EXPIRED_NUMBERS_INTERVAL_MINUTES", ZC_ENV_FIELD(T, DeleteExpiredNumbersIntervalMinutes), "5"},
      {"ZARNEXCLOUD_DELETE_EXPIRED_POLICIES_INTERVAL_MINUTES", ZC_ENV_FIELD(T, DeleteExpiredPoliciesIntervalMinutes), "5"},
      {"ZARNEXCLOUD_NEW_GET_ZRP_MECHANISM", ZC_ENV_FIELD(T, GetZRPAddrNew), "false"},
      {"RODER_MANAGER_CLUSTERS_NAME", ZC_ENV_FIELD(T, Clusters)},
      {"ZARNEXCLOUD_OTEL_ENABLE", ZC_ENV_FIELD(T, OTelTraceEnable), "false"},
      {"ZARNEXCLOUD_OTEL_GRPC_COLLECTOR_HOST", ZC_ENV_FIELD(T, OTelCollectorGRPCHost)},
      {"ZARNEXCLOUD_OTEL_API_KEY", ZC_ENV_FIELD(T, OTelApiKey)},
      {"ZARNEXCLOUD_REDIS_TLS_ENABLED", ZC_ENV_FIELD(T, RedisTLSEnabled), "false"},
      {"ZARNEXCLOUD_REDIS_TLS_SKIP_VERIFY", ZC_ENV_FIELD(T, RedisTLSSkipVerify), "false"},
      {"ZARNEXCLOUD_REDIS_SENTINEL_ADDRS", ZC_ENV_FIELD(T, RedisSentinelHosts)},
      {"ZARNEXCLOUD_REDIS_SD_TTL_SECONDS", ZC_ENV_FIELD(T, RedisServiceDiscoveryTTLSeconds), "30"},
  };
  return t;
}

// Binds the push notification settings. UnsubscribeTokenSecretHex has no default here since
// LoadConfig fills it from the fallback secret and then insists on hex text.
const EnvTable<NotificationsEnv>& NotificationsTable() {
  using T = NotificationsEnv;
  // The event date format is a layout in the style of Go's reference date: 02 stands for the day,
  // January for the month's name and 2006 for the year. It is not a date to be kept up to date.
  // The ignore-list timeout is in seconds, so 14400 is four hours.
  static const EnvTable<T> t = {
      {"ZARNEXCLOUD_NOTIFICATIONS_MODE", ZC_ENV_FIELD(T, Mode)},
      {"ZARNEXCLOUD_NOTIFICATIONS_APNS_KEY_ID", ZC_ENV_FIELD(T, APNSKeyID)},
      {"ZARNEXCLOUD_NOTIFICATIONS_APNS_TEAM_ID", ZC_ENV_FIELD(T, APNSTeamID)},
      {"ZARNEXCLOUD_NOTIFICATIONS_APNS_AUTH_KEY", ZC_ENV_FIELD(T, APNSAuthKey)},
      {"ZARNEXCLOUD_NOTIFICATIONS_FCM_FILE_PATH", ZC_ENV_FIELD(T, FCMFilePathV2)},
      {"ZARNEXCLOUD_NOTIFICATIONS_FCM_FILE_PATH_V3", ZC_ENV_FIELD(T, FCMFilePathV3)},
      {"ZARNEXCLOUD_NOTIFICATIONS_SEND_QUEUE_CONSUMERS", ZC_ENV_FIELD(T, SendQueueConsumers), "5"},
      {"ZARNEXCLOUD_NOTIFICATIONS_SEND_VMS_EVENTS", ZC_ENV_FIELD(T, SendVMSEvents), "false"},
      {"ZARNEXCLOUD_NOTIFICATIONS_SEND_VMS_EVENTS_DATE_FORMAT", ZC_ENV_FIELD(T, SendVMSEventsDateFormat), "02 January 2006"},
      {"ZARNEXCLOUD_NOTIFICATIONS_ENABLE_DEVICES_IGNORE_LIST", ZC_ENV_FIELD(T, EnableDevicesIgnoreList), "true"},
      {"ZARNEXCLOUD_NOTIFICATIONS_DEVICES_IGNORE_LIST_TIMEOUT_SEC", ZC_ENV_FIELD(T, DevicesIgnoreListTimeOut), "14400"},
      {"ZARNEXCLOUD_NOTIFICATIONS_UNSUBSCRIBE_TOKEN_SECRET_HEX", ZC_ENV_FIELD(T, UnsubscribeTokenSecretHex)},
  };
  return t;
}

// Binds two sets of limits: the general limit with its burst and Redis settings, and the one for
// getting ZRP connections. The refill default is a fraction, 0.07 per second or one in about 14
// seconds, so that field needs a type that holds fractions.
const EnvTable<RateLimitEnv>& RateLimitTable() {
  using T = RateLimitEnv;
  static const EnvTable<T> t = {
      {"ZARNEXCLOUD_RATE_LIMIT_LIMIT", ZC_ENV_FIELD(T, Limit), "1"},
      {"ZARNEXCLOUD_RATE_LIMIT_BURST", ZC_ENV_FIELD(T, Burst), "5"},
      {"ZARNEXCLOUD_RATE_LIMIT_REDIS_ADDR", ZC_ENV_FIELD(T, RedisAddr)},
      {"ZARNEXCLOUD_RATE_LIMIT_REDIS_POOL_SIZE", ZC_ENV_FIELD(T, RedisPoolSize), "5"},
      {"ZARNEXCLOUD_GET_ZRP_CONN_LIMITER_REFILL_BUCKET_COUNT_PER_SEC", ZC_ENV_FIELD(T, GetZrpConnRefillBucketCountPerSec), "0.07"},
      {"ZARNEXCLOUD_GET_ZRP_CONN_LIMITER_BUCKET_SIZE", ZC_ENV_FIELD(T, GetZrpConnBucketSize), "4"},
  };
  return t;
}

// Binds the message queue settings. None of the entries has a default, and LoadConfig neither
// fills nor checks these fields, so they reach their users just as the environment gives them.
const EnvTable<QueueEnv>& QueueTable() {
  using T = QueueEnv;
  static const EnvTable<T> t = {
      {"ZARNEXCLOUD_QUEUE_URL", ZC_ENV_FIELD(T, QueueURL)},
      {"ZARNEXCLOUD_STAN_CLUSTER_ID", ZC_ENV_FIELD(T, StanClusterID)},
      {"ZARNEXCLOUD_JETSTREAM_URLS", ZC_ENV_FIELD(T, JetStreamURLs)},
      {"ZARNEXCLOUD_QUEUE_TLS_ENABLE", ZC_ENV_FIELD(T, TLSEnable)},
      {"ZARNEXCLOUD_QUEUE_TLS_SKIP_VERIFY", ZC_ENV_FIELD(T, TLSSkipVerify)},
      {"ZARNEXCLOUD_QUEUE_SPOOL_DIR", ZC_ENV_FIELD(T, SpoolDir)},
  };
  return t;
}

// Binds the upload service's settings. Mind the units: the partial-file lifetime and the clean-up
// period are in hours, the two keep periods in days. An empty SignSecret is allowed at this point
// and is replaced by the access-token secret in LoadConfig.
const EnvTable<UploaderEnv>& UploaderTable() {
  using T = UploaderEnv;
  static const EnvTable<T> t = {
      {"ZARNEXCLOUD_UPLOADER_PARTIAL_FILES_TTL_HOURS", ZC_ENV_FIELD(T, PartialFilesTTLHours), "24"},
      {"ZARNEXCLOUD_UPLOADER_EXPIRED_FILES_CLEAN_PERIOD_HOURS", ZC_ENV_FIELD(T, ExpiredFilesCleanPeriodHours), "24"},
      {"ZARNEXCLOUD_UPLOADER_KEEP_MMEXPORT_FILE_PERIOD_DAYS", ZC_ENV_FIELD(T, KeepMMExportFilePeriod), "31"},
      {"ZARNEXCLOUD_UPLOADER_KEEP_MANUAL_EXPORT_FILE_PERIOD_DAYS", ZC_ENV_FIELD(T, KeepManualExportFilePeriod), "14"},
      {"ZARNEXCLOUD_UPLOADER_EXPIRING_FILES_NOTIFIER_RUNNING_TIME", ZC_ENV_FIELD(T, ExpiringFilesNotifierRunningTime), "09:00"},
      {"ZARNEXCLOUD_UPLOADER_SIGN_SECRET", ZC_ENV_FIELD(T, SignSecret)},
  };
  return t;
}

// Binds the directory server settings. Two of them are not final after the table read: LoadConfig
// sets LdapPort again from LDAP_PORT and decodes LdapAdminPassw from Base64.
const EnvTable<LdapEnv>& LdapTable() {
  using T = LdapEnv;
  // ATTRIBUT in the two search-filter keys is the spelling that the environment has to use;
  // changing it here would leave those filters unread.
  static const EnvTable<T> t = {
      {"LDAP_SERVER_IP_ADDR", ZC_ENV_FIELD(T, LdapServerIPAddr)},
      {"LDAP_PORT", ZC_ENV_FIELD(T, LdapPort), "389"},
      {"LDAP_BASE_DN", ZC_ENV_FIELD(T, LdapBaseDn)},
      {"LDAP_ADMIN_DN", ZC_ENV_FIELD(T, LdapAdminDn)},
      {"LDAP_ADMIN_PASSWORD", ZC_ENV_FIELD(T, LdapAdminPassw)},
      {"LDAP_SEARCH_FILTER_ATTRIBUT_FOR_ONE_USER", ZC_ENV_FIELD(T, LdapSearchFilterForOneUser)},
      {"LDAP_SEARCH_FILTER_ATTRIBUT_FOR_ALL_USERS", ZC_ENV_FIELD(T, LdapSearchFilterAllUsers)},
      {"LDAP_COMMON_NAME", ZC_ENV_FIELD(T, LdapCommonName)},
      {"LDAP_DISTINGUISHED_NAME", ZC_ENV_FIELD(T, LdapDistinguishedName)},
      {"ZARNEXCLOUD_LDAP_SKIP_TLS_VERIFY", ZC_ENV_FIELD(T, LdapSkipTLSVerify), "false"},
  };
  return t;
}

// Binds the streaming server's settings. The ports 1935, 554 and 322 are the usual ones of RTMP,
// RTSP and RTSPS; RTMPS gets 1936, the number next to plain RTMP.
const EnvTable<StreamingEnv>& StreamingTable() {
  using T = StreamingEnv;
  static const EnvTable<T> t = {
      {"ZARNEXCLOUD_STREAMING_RTMP_SECURE", ZC_ENV_FIELD(T, RTMPSecure), "optional"},
      {"ZARNEXCLOUD_STREAMING_RTSP_SECURE", ZC_ENV_FIELD(T, RTSPSecure), "optional"},
      {"ZARNEXCLOUD_STREAMING_RTMP_PORT", ZC_ENV_FIELD(T, RTMPPort), "1935"},
      {"ZARNEXCLOUD_STREAMING_RTMPS_PORT", ZC_ENV_FIELD(T, RTMPSPort), "1936"},
      {"ZARNEXCLOUD_STREAMING_RTSP_PORT", ZC_ENV_FIELD(T, RTSPPort), "554"},
      {"ZARNEXCLOUD_STREAMING_RTSPS_PORT", ZC_ENV_FIELD(T, RTSPSPort), "322"},
      {"ZARNEXCLOUD_STREAMING_SERVER_ADDRESS", ZC_ENV_FIELD(T, ServerAddress), "mediaserver:9997"},
      {"ZARNEXCLOUD_STREAMING_KEY_PREFIX", ZC_ENV_FIELD(T, KeyPrefix)},
  };
  return t;
}

// Binds the settings of the OAuth authorisation server, which is off by default. The lifetimes use
// the short form (60s, 10m) here, not the ISO 8601 form of the token lifetimes in AuthTable, so a
// value cannot simply be carried over from one group to the other.
const EnvTable<OAuthEnv>& OAuthTable() {
  using T = OAuthEnv;
  static const EnvTable<T> t = {
      {"ZARNEXCLOUD_OAUTH_AS_ENABLED", ZC_ENV_FIELD(T, Enabled), "false"},
      {"ZARNEXCLOUD_OAUTH_AS_BASE_URL", ZC_ENV_FIELD(T, BaseURL)},
      {"ZARNEXCLOUD_OAUTH_AUTH_CODE_TTL", ZC_ENV_FIELD(T, AuthCodeTTL), "60s"},
      {"ZARNEXCLOUD_OAUTH_LOGIN_REQUEST_TTL", ZC_ENV_FIELD(T, LoginRequestTTL), "10m"},
      {"ZARNEXCLOUD_OAUTH_DCR_ENABLED", ZC_ENV_FIELD(T, DCREnabled), "true"},
      {"ZARNEXCLOUD_OAUTH_DCR_RATE_LIMIT", ZC_ENV_FIELD(T, DCRRateLimit), "10"},
      {"ZARNEXCLOUD_OAUTH_LOGIN_REQUEST_RATE_LIMIT", ZC_ENV_FIELD(T, LoginRequestRateLimit), "60"},
  };
  return t;
}

// Returns a string of its own, so the result does not depend on the argument's lifetime and the
// caller may change it, as LoadConfig does when it puts a default port into an empty result.
std::string Trim(std::string_view s) { return std::string(TrimSpace(s)); }

// Wraps a failure in the error type that ReadConfig looks for. Whether messages is empty matters:
// a filled list leads ReadConfig to the fatal check with that list, an empty one to a stop with
// the error's own text.
Error Check(std::vector<std::string> messages, Error err) {
  return Error(std::make_shared<ConfigCheckError>(std::move(messages), std::move(err)));
}

// For checks whose text says it all: the text becomes the cause and the message list stays empty,
// which selects the second way of stopping in ReadConfig.
Error Check(std::string_view text) { return Check({}, NewError(std::string(text))); }


// The secrets of the five token kinds: each long enough to guard its door, and each its own,
// so that no kind of token can ever pass for another.
Error CheckTokenSecrets(const AuthEnv& a) {
  // Pairs each variable name with a pointer to its value, so no secret is copied. The pointers
  // lead into the caller's record and are used only during this call. A new token kind has to be
  // added here to be covered by both loops.
  const std::pair<std::string_view, const std::string*> secrets[] = {
      {"ZARNEXCLOUD_AUTH_ACCESS_TOKEN_SECRET", &a.AccessTokenSecret},
      {"ZARNEXCLOUD_AUTH_REFRESH_TOKEN_SECRET", &a.RefreshTokenSecret},
      {"ZARNEXCLOUD_AUTH_DEVICE_TOKEN_SECRET", &a.DeviceTokenSecret},
      {"ZARNEXCLOUD_AUTH_DOMAIN_TOKEN_SECRET", &a.DomainTokenSecret},
      {"ZARNEXCLOUD_AUTH_SHARE_TOKEN_SECRET", &a.ShareTokenSecret},
  };
  // This loop has to come first: two unset secrets are equal texts, and the comparison below would
  // report them as duplicates instead of saying what is wrong with each. The array's order decides
  // which name is reported when several fail.
  for (const auto& [key, value] : secrets) {
    if (auto err = zc::config::CheckDoorSecret(key, *value); err) return err;
  }
  // With j below i each pair is compared once and no secret with itself, which makes ten
  // comparisons for five secrets. If the refresh secret (index 1) equals the access secret (index
  // 0), the message names the refresh variable first, then the access one. The values themselves
  // stay out of the text.
  for (size_t i = 0; i < std::size(secrets); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (*secrets[i].second == *secrets[j].second) {
        return NewError(fmt::format("{} is the same as {}: every token kind needs a secret of its own",
                                    secrets[i].first, secrets[j].first));
      }
    }
  }
  return Error();
}

}  // namespace

// The host part (with port) of a URL, as a URL parser finds it; errors like Go's net/url.
Result<std::string> URLHost(std::string_view raw) {
  // Gives every failure the same form, with the whole input quoted before the reason, so the
  // operator sees which value was meant.
  auto fail = [&](std::string_view why) {
    return Fail(NewError(fmt::format("parse \"{}\": {}", raw, why)));
  };
  // Covers the whole input, before the fragment and the query are cut off. The cast is needed
  // because char may be signed: a UTF-8 byte such as 0xC3 would then be negative, count as less
  // than 0x20 and be refused.
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  }
  // The fragment goes first, so that a "?", "/" or "@" inside it cannot be taken for a part of the
  // address. Without a "#", find returns npos and substr keeps the whole text.
  std::string_view rest = raw.substr(0, raw.find('#'));
  // Scheme: a letter, then letters, digits, "+", "-", "."; up to the first ":".
  size_t i = 0;
  for (; i < rest.size(); ++i) {
    char c = rest[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool more = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    // Digits and "+", "-", "." count only after the first character. A text that starts with a
    // digit therefore has no scheme and leaves the loop through the break.
    if (letter || (i > 0 && more)) continue;
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      // Changes the very text that the loop walks over, so i no longer fits it; the break that
      // follows is what makes this step valid.
      rest.remove_prefix(i + 1);
    }
    break;
  }
  rest = rest.substr(0, rest.find('?'));
  // Without "//" there is no host part, and that is a success with an empty string, not an error.
  // This covers an empty input, and also "host:8000", where "host" is read as the scheme and
  // "8000" is what remains.
  if (!rest.starts_with("//")) return std::string();
  rest.remove_prefix(2);
  // Cutting at the first "/" before looking for "@" keeps an "@" in the path from being taken for
  // the end of the user part.
  std::string_view authority = rest.substr(0, rest.find('/'));
  // The last "@" is the one that ends the user part, since a password may contain one:
  // "user:p@ss@host" gives "host".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // A port must be digits.
  size_t colon = authority.rfind(':');
  // In a bracketed IPv6 address only a colon after the "]" starts a port. In "[::1]:8443" the last
  // colon is at 5 and the bracket at 4, so "8443" is checked; in "[::1]" the last colon is at 2,
  // inside the brackets, and there is no port to check.
  if (colon != std::string_view::npos && (authority.find(']') == std::string_view::npos || colon > authority.find(']'))) {
    std::string_view port = authority.substr(colon);
    // Only the form is checked, not the range. A colon with nothing after it passes too, as the
    // loop then has no character to refuse.
    for (char c : port.substr(1)) {
      if (c < '0' || c > '9') return fail(fmt::format("invalid port \"{}\" after host", port));
    }
  }
  // The port stays on the result; LoadConfig relies on this to tell whether it still has to add
  // one.
  return std::string(authority);
}

// Returns the URL with a limit of ten seconds per statement and leaves the stored one as it is.
// The parameter is joined with "&", so URL has to contain a "?" with at least one parameter:
// "...?a=b" becomes "...?a=b&statement_timeout=10s".
std::string DbEnv::URLWithStatementTimeout() const { return fmt::format("{}&statement_timeout={}s", URL, 10); }

std::string AppEnv::GetPlatformCalcURL() const {
  return fmt::format("{}://{}", PlatformCalculatorScheme, PlatformCalculatorAddr);
}
// Space around the value is ignored but case is not: " local " matches and "Local" does not. The
// table's default, "unification", gives false.
bool AppEnv::IsLocalAppType() const { return Trim(AppType) == "local"; }
bool AppEnv::IsTestAppName() const { return Trim(AppName) == "tests"; }
// Also decides in LoadConfig whether the SCIM proxy token is required, so a different project name
// lifts that demand.
bool AppEnv::IsBrevikProject() const { return Trim(AppProjectName) == "brevik"; }

// The root of the tree, used both for reading and for listing the variables. A group whose table
// is not entered here would keep its fields unread, with no error to show it. The table is built
// on the first call and shared from then on.
const zc::config::EnvTable<configEnv>& ConfigTable() {
  using T = configEnv;
  static const EnvTable<T> t = {
      {&T::Email, EmailTable()},         {&T::Sms, SmsTable()},
      {&T::Auth, AuthTable()},           {&T::Db, DbTable()},
      {&T::Logs, LogTable()},            {&T::Version, VersionTable()},
      {&T::Settings, SettingsTable()},   {&T::App, AppTable()},
      {&T::Notifications, NotificationsTable()}, {&T::RateLimit, RateLimitTable()},
      {&T::Queue, QueueTable()},         {&T::Uploader, UploaderTable()},
      {&T::LDAP, LdapTable()},           {&T::Streaming, StreamingTable()},
      {&T::OAuth, OAuthTable()},
  };
  return t;
}

// Returns the names of the variables that a load looks at: those of the table tree and the two
// that LoadConfig asks the lookup for directly. A further direct lookup there needs its name added
// here.
std::vector<std::string> ReadVariables() {
  std::vector<std::string> out = ConfigTable().Variables(kEnvPrefix);
  out.push_back(kFallbackSecretEnv);
  out.push_back("LDAP_PORT");
  return out;
}

// Fills a new record and returns it only when every step has succeeded; a failure never hands out
// a half-finished record. The values come through lookup alone, so a caller can supply settings
// from a source other than the process environment. Later steps use the results of earlier ones,
// so their order is part of the behaviour.
Result<Config> LoadConfig(const Lookup& lookup) {
  auto rec = std::make_shared<configEnv>();
  zc::config::ReadOptions opts{.prefix = kEnvPrefix, .lookup = lookup};
  // 1. The lookup itself.
  if (auto err = ConfigTable().Read(*rec, opts); err) {
    return Fail(Check({"failed to read environment into the configuration record"}, err));
  }
  // A reference into the record, so the changes below are made in the record itself.
  AppEnv& app = rec->App;
  // 2. The tunnel connection host defaults to the host part of the public base path.
  if (app.ZrpConnectionHost.empty()) {
    auto host = URLHost(app.BasePath);
    if (!host) return Fail(Check({"invalid base path url " + app.BasePath}, host.error()));
    app.ZrpConnectionHost = *host;
  }
  // 3. The sensitive-data key falls back to the deployment's secret.
  std::string fallback = lookup(kFallbackSecretEnv).value_or("");
  // A value set for the key itself wins. The same fallback serves the unsubscribe-token secret
  // further down, so without values of their own the two are equal.
  if (app.SensitiveDataSecretKeyHex.empty()) app.SensitiveDataSecretKeyHex = fallback;
  // 4. The default TLS port.
  if (app.ZrpConnectionHost.find(':') == std::string::npos) app.ZrpConnectionHost += ":443";
  // 5. An encrypted database URL (pure hex text) is decrypted with the environment key.
  if (!app.EnvEncryptKeyHex.empty()) {
    // The key is checked whenever it is set, even if the URL turns out to be plain, so a mistyped
    // key shows at once.
    if (!zc::encryption::IsHexText(app.EnvEncryptKeyHex)) {
      return Fail(Check("ZARNEXCLOUD_ENV_ENCRYPT_KEY_HEX not hex format"));
    }
    // The form of the URL decides: a plain one holds characters such as ":" and "/" that are not
    // hex digits, so it is left as it is. A deployment may thus set the key and still give the URL
    // in plain text.
    if (zc::encryption::IsHexText(rec->Db.URL)) {
      auto plain = zc::encryption::AESCFBDecryptHexTextWithHexKey(app.EnvEncryptKeyHex, rec->Db.URL);
      if (!plain) return Fail(Check({"failed decrypt DB URL"}, plain.error()));
      // Replaces the stored URL, so everything that reads it afterwards, such as
      // URLWithStatementTimeout, works with the decrypted text.
      rec->Db.URL = std::move(*plain);
    }
  }
  // 6 to 8. Range and form checks.
  if (rec->Auth.OtpLoginAttemptsLimit > 256) {
    return Fail(Check("OtpLoginAttemptsLimit bigger than 256, which makes this setting useless and insecure"));
  }
  // An empty list passes, as there is nothing to check. Entries have to match one of the three
  // names exactly, and the first that does not ends the load.
  for (const auto& type : app.DomainTypesForBackups) {
    if (type != "datacenter" && type != "remote" && type != "bridge") {
      return Fail(Check("bad domain types for backup, see: ZARNEXCLOUD_DOMAIN_BACKUPS_DOMAIN_TYPES"));
    }
  }
  // Both ends are allowed, so 1 and 5 pass while 0 and 6 fail. The table's default of 1 lies
  // inside the range.
  if (app.ZrpAgentPoolSize < 1 || app.ZrpAgentPoolSize > 5) {
    return Fail(Check("bad value for param: ZARNEXCLOUD_ZRP_AGENT_CONNECT_POOL_SIZE, must be in interval [1..5]"));
  }
  // 9. The LDAP port comes from LDAP_PORT alone (decimal, trimmed, 389 when unset or empty).
  {
    // An unset variable and one made of spaces both end up as an empty text and so as port 389,
    // while " 636 " is read as 636.
    std::string port = Trim(lookup("LDAP_PORT").value_or(""));
    if (port.empty()) port = "389";
    auto v = zc::strconv::Atoi(port);
    // The empty message list makes ReadConfig stop with this text alone, as the range checks do.
    if (!v) return Fail(Check({}, Errorf("parseInt func failed with error: {}", v.error())));
    // Overwrites what the table read stored in this field, so the value from this block is the one
    // that counts.
    rec->LDAP.LdapPort = *v;
  }
  // 10. The LDAP administrator password is given in Base64.
  if (!rec->LDAP.LdapAdminPassw.empty()) {
    // Each non-empty password is taken as Base64. One given in plain text is not recognised as
    // such: it fails here or is turned into other bytes.
    auto plain = zc::encryption::Base64Decode(rec->LDAP.LdapAdminPassw);
    if (!plain) return Fail(Check({}, Errorf("convert base64 to string failed with error: {}", plain.error())));
    // Copies by range, not as a C string, so a zero byte within the decoded password does not cut
    // it short.
    rec->LDAP.LdapAdminPassw.assign(plain->begin(), plain->end());
  }
  // 11. The unsubscribe-token secret.
  auto& unsubscribe = rec->Notifications.UnsubscribeTokenSecretHex;
  // unsubscribe refers to the field itself, so the fallback is stored in the record.
  if (unsubscribe.empty()) unsubscribe = fallback;
  // Stands after the fallback on purpose of covering it: when the deployment's secret is used
  // here, it has to be hex text as well.
  if (!zc::encryption::IsHexText(unsubscribe)) {
    return Fail(Check("bad value for param: ZARNEXCLOUD_NOTIFICATIONS_UNSUBSCRIBE_TOKEN_SECRET_HEX must be a valid hex "
                      "string with length 32"));
  }
  // The token secrets: none is built in, so a start without them stops here.
  if (auto err = CheckTokenSecrets(rec->Auth); err) return Fail(Check(err.Message()));
  // The issuer that authenticator apps show beside a user's TOTP key: a key without one cannot be
  // told apart from another installation's.
  if (Trim(rec->Auth.TOTPIssuer).empty()) {
    // The test is on the trimmed text, so an issuer made only of spaces is refused too; the stored
    // value itself is not trimmed.
    return Fail(Check("ZARNEXCLOUD_AUTH_TOTP_ISSUER is empty: set the name that authenticator apps show for this "
                      "installation"));
  }
  // The upload service's sign secret: the access-token secret unless one of its own is set.
  if (rec->Uploader.SignSecret.empty()) rec->Uploader.SignSecret = rec->Auth.AccessTokenSecret;
  // Runs after the fallback, so the value that will be used is the one checked. The access-token
  // secret has already passed this check in CheckTokenSecrets; what is new here is a sign secret
  // of the service's own.
  if (auto err = zc::config::CheckDoorSecret("ZARNEXCLOUD_UPLOADER_SIGN_SECRET", rec->Uploader.SignSecret); err) {
    return Fail(Check(err.Message()));
  }
  // The secret between the SCIM routes and their TLS proxy, in the edition that has them.
  if (app.IsBrevikProject()) {
    // Only this project needs the token. In the others an empty value is accepted and the start
    // goes on.
    if (auto err = zc::config::CheckDoorSecret("ZARNEXCLOUD_BREVIK_SCIM_PROXY_TOKEN", app.BrevikScimProxyToken); err) {
      return Fail(Check(err.Message()));
    }
  }
  // The trusted partners' secret, where their token routes are served.
  if (app.ServesTrustedTokens()) {
    // Asked for only while ServesTrustedTokens says yes, so an installation without these routes
    // can leave the secret unset.
    if (auto err = zc::config::CheckDoorSecret("ZARNEXCLOUD_TRUSTED_TOKEN_SECRET", app.TrustedTokenSecret); err) {
      return Fail(Check(err.Message()));
    }
    // The partners' users are made under this domain; without it the routes cannot be served,
    // and a start that went on would stop later, after its connections were opened.
    if (TrimSpace(rec->Auth.DarvellSamlMailDomain).empty()) {
      return Fail(Check("ZARNEXCLOUD_AUTH_DARVELL_SAML_MAIL_DOMAIN is empty: the customers' users need a mail domain"));
    }
  }
  // 12. The default trace collector.
  if (app.OTelTraceEnable && app.OTelCollectorGRPCHost.empty()) app.OTelCollectorGRPCHost = "localhost:4317";
  // 13. A negative service-discovery lifetime becomes 1 s.
  if (app.RedisServiceDiscoveryTTLSeconds < 0) app.RedisServiceDiscoveryTTLSeconds = 1;
  // 14. The build information.
  const auto& v = zc::version::GetVersionInfo();
  // The four values go in by position, so their order has to follow that of VersionEnv's members;
  // if a member is added or moved there, this line has to change with it.
  rec->Version = VersionEnv{v.PlanKey, v.BranchName, v.BuildNumber, v.RevisionNumber};
  // Hands the finished record over to Config without a copy. No step changes the record after
  // this.
  return Config(std::move(rec));
}

// The form for program start: it returns a usable configuration or does not return at all, so
// callers have no error to handle.
Config ReadConfig() {
  auto cfg = LoadConfig(zc::config::EnvironLookup());
  if (cfg) return *cfg;
  // The fatal checks of the lookup, the base path and the database URL carry their message
  // list; the range and form checks stop with their own text.
  auto check = As<ConfigCheckError>(cfg.error());
  // For example, a base path that cannot be parsed has a message and stops through FatalCheck,
  // with the parser's error as the cause. A pool size of 9 has no message and goes on to the line
  // below.
  if (check && !check->Messages().empty()) zc::FatalCheck(check->Messages(), check->Causes().front());
  // Must not return, since there is no configuration to give back at this point. It also catches
  // an error that is not a ConfigCheckError.
  zc::AbortWithPanic(cfg.error().Message());
}

}  // namespace zc::cloud::config
