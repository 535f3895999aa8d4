#include "uploader/config/config.h"

#include <algorithm>

#include <mutex>
#include <ostream>

#include <fmt/format.h>

#include "common/buildinfo/buildinfo.h"
#include "common/crypto/encryption.h"
#include "common/logfile.h"
#include "common/strings.h"

namespace zc::uploader::config {
namespace {

using zc::config::EnvTable;

// A list split at every ","; an empty text is one empty entry.
Result<std::vector<std::string>> ParseList(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    out.emplace_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

const EnvTable<Config>& Table() {
  using T = Config;
  static const EnvTable<T> table = {
      {"", ZC_ENV_FIELD(T, PlanKey)},
      {"", ZC_ENV_FIELD(T, BranchName)},
      {"", ZC_ENV_FIELD(T, BuildNumber)},
      {"", ZC_ENV_FIELD(T, RevisionNumber)},
      {"UPLOADER_LOG_DIR", ZC_ENV_FIELD(T, LogDir), ""},
      {"UPLOADER_LOG_LEVEL", ZC_ENV_FIELD(T, LogLevel), "debug"},
      {"UPLOADER_ENV_ENCRYPT_KEY_HEX", ZC_ENV_FIELD(T, EnvEncryptKeyHex), ""},
      {"UPLOADER_DB_TYPE", ZC_ENV_FIELD(T, DBType), "postgres"},
      {"UPLOADER_DB_URL", ZC_ENV_FIELD(T, DBURL), ""},
      {"UPLOADER_DB_REQUEST_TIMEOUT_SEC", ZC_ENV_FIELD(T, DBRequestTimeoutSec), "30"},
      {"UPLOADER_STORAGE_TYPE", ZC_ENV_FIELD(T, StorageType), "aws"},
      {"UPLOADER_LOCAL_STORAGE_DIR", ZC_ENV_FIELD(T, LocalStorageDir), "."},
      {"UPLOADER_MINIO_REGION", ZC_ENV_FIELD(T, MinioRegion), ""},
      {"UPLOADER_MINIO_ACCESS_KEY", ZC_ENV_FIELD(T, MinioAccessKey), ""},
      {"UPLOADER_MINIO_SECRET_KEY", ZC_ENV_FIELD(T, MinioSecretKey), ""},
      {"UPLOADER_MINIO_USERNAME", ZC_ENV_FIELD(T, MinioUserName), ""},
      {"UPLOADER_MINIO_BUCKET", ZC_ENV_FIELD(T, MinioDefaultBucket), ""},
      {"UPLOADER_MINIO_BUCKET_FOR_BACKUPS", ZC_ENV_FIELD(T, MinioBackupsBucket), ""},
      {"UPLOADER_MINIO_ENDPOINT", ZC_ENV_FIELD(T, MinioEndpoint), ""},
      {"UPLOADER_MINIO_SECURED", ZC_ENV_FIELD(T, MinioSecured), "false"},
      {"UPLOADER_MINIO_STALL_TIMEOUT_SEC", ZC_ENV_FIELD(T, MinioStallTimeoutSec), "60"},
      {"UPLOADER_NATS_THUMBS_GROUP_DURABLE", ZC_ENV_FIELD(T, NatsThumbsGroupDurable), "true"},
      {"UPLOADER_SHOW_SWAGGER_API", ZC_ENV_FIELD(T, ShowSwaggerAPI), "false"},
      {"HOSTNAME", ZC_ENV_FIELD(T, HostName), "host"},
      {"UPLOADER_NATS_CLUSTER_ID", ZC_ENV_FIELD(T, NatsClusterID), ""},
      {"UPLOADER_NATS_CLIENT_ID", ZC_ENV_FIELD(T, NatsClientID), "uploader"},
      {"UPLOADER_NATS_URL", ZC_ENV_FIELD(T, NatsURL), ""},
      {"UPLOADER_NATS_JETSTREAM_URLS", ZC_ENV_FIELD(T, NatsJetStreamURLs), nullptr, ParseList},
      {"UPLOADER_NATS_SPOOL_DIR", ZC_ENV_FIELD(T, NatsSpoolDir), ""},
      {"UPLOADER_NATS_THUMBS_QUEUE", ZC_ENV_FIELD(T, NatsThumbsQueue), "thumbnails"},
      {"UPLOADER_NATS_THUMBS_GROUP", ZC_ENV_FIELD(T, NatsThumbsGroup), "thumbnailers"},
      {"UPLOADER_NATS_THUMBS_WORKERS_COUNT", ZC_ENV_FIELD(T, NatsThumbsWorkersCount), "1"},
      {"UPLOADER_NATS_TLS_ENABLE", ZC_ENV_FIELD(T, QueueEnableTLS), "false"},
      {"UPLOADER_NATS_TLS_SKIP_VERIFY", ZC_ENV_FIELD(T, QueueTLSSkipVerify), "false"},
      {"UPLOADER_GRACEFUL_SHUTDOWN_TIMEOUT_SEC", ZC_ENV_FIELD(T, GracefulShutdownTimeoutSec), "15"},
      {"UPLOADER_MEDIA_THUMBNAIL_WIDTH", ZC_ENV_FIELD(T, MediaThumbnailWidth), "300"},
      {"UPLOADER_MEDIA_THUMBNAIL_HEIGHT", ZC_ENV_FIELD(T, MediaThumbnailHeight), "400"},
      {"UPLOADER_FACE_FILE_MAXIMUM_SIZE_BYTES", ZC_ENV_FIELD(T, FaceFileMaximumSizeBytes), "4194304"},
      {"UPLOADER_MAX_ASYNC_THUMBNAIL_FAILS", ZC_ENV_FIELD(T, MaxAsyncThumbnailFails), "3"},
      {"UPLOADER_MEDIA_THUMBNAIL_MAX_PIXELS", ZC_ENV_FIELD(T, MediaThumbnailMaxPixels), "134217728"},
      {"UPLOADER_MEDIA_THUMBNAILS_AT_ONCE", ZC_ENV_FIELD(T, MediaThumbnailsAtOnce), "2"},
      {"UPLOADER_AUTHORIZER_URL", ZC_ENV_FIELD(T, AuthorizerURL), ""},
      {"UPLOADER_AUTHORIZER_TYPE", ZC_ENV_FIELD(T, AuthorizerType), "default"},
      {"UPLOADER_REQUESTS_SIGN_SECRET", ZC_ENV_FIELD(T, RequestsSignSecret), ""},
      {"UPLOADER_TRUSTED_PROXY_CIDRS", ZC_ENV_FIELD(T, TrustedProxyCIDRs), "127.0.0.0/8,::1/128", ParseList},
  };
  return table;
}

// The key looked up first for a field: the prefix and the table's key (for the version fields,
// which have none, the prefix and the field name in upper case).
std::string FirstKey(const std::string& field) {
  for (const auto& e : Table().Entries()) {
    if (e.FieldName() != field) continue;
    if (e.Key().empty()) return kEnvPrefix + zc::config::EnvEntry<Config>::Upper(field);
    return kEnvPrefix + e.Key();
  }
  return field;
}

void Member(std::string& out, std::string_view key) {
  if (out.size() > 1) out += ',';
  log::AppendJSONString(out, key, false);
  out += ':';
}
void Member(std::string& out, std::string_view key, const std::string& v) {
  Member(out, key);
  log::AppendJSONString(out, v, false);
}
void Member(std::string& out, std::string_view key, bool v) {
  Member(out, key);
  out += v ? "true" : "false";
}
void Member(std::string& out, std::string_view key, int64_t v) {
  Member(out, key);
  out += std::to_string(v);
}
void Member(std::string& out, std::string_view key, const std::vector<std::string>& v) {
  Member(out, key);
  if (v.empty()) {
    out += "null";
    return;
  }
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ',';
    log::AppendJSONString(out, v[i], false);
  }
  out += ']';
}
void Masked(std::string& out, std::string_view key, const std::string& v) {
  Member(out, key, v.empty() ? std::string() : std::string("***"));
}
// Addresses may carry a user and password ("nats://svc:pw@queue:4222"): the password is written
// as "xxxxx"; a queue server's may carry a token alone ("nats://token@queue:4222"), written so
// too (RedactedQueueURL).
void Address(std::string& out, std::string_view key, const std::string& v,
             std::string (*redacted)(std::string_view) = RedactedURL) {
  Member(out, key, redacted(v));
}
void Address(std::string& out, std::string_view key, const std::vector<std::string>& v,
             std::string (*redacted)(std::string_view) = RedactedURL) {
  std::vector<std::string> all;
  all.reserve(v.size());
  for (const auto& url : v) all.push_back(redacted(url));
  Member(out, key, all);
}

}  // namespace

std::vector<std::string> UnknownSettings(const std::vector<std::string>& names) {
  std::vector<std::string> read = Table().Variables(kEnvPrefix);
  // The back end that starts the uploader hands it its own environment, which names the uploader's
  // address for the back end's calls under the uploader's prefix.
  read.emplace_back("UPLOADER_ADDR");
  std::vector<std::string> out;
  for (const auto& name : names) {
    if (name.starts_with(kEnvPrefix) && std::find(read.begin(), read.end(), name) == read.end()) out.push_back(name);
  }
  return out;
}

const VersionInfo& GetVersionInfo() {
  static const VersionInfo info{std::string(buildinfo::PlanKey()), std::string(buildinfo::RepositoryBranch()),
                                std::string(buildinfo::BuildNumber()), std::string(buildinfo::RepositoryRevision())};
  return info;
}

std::string FormatVersion(const VersionInfo& v) {
  return fmt::format("{{PlanKey:{} BranchName:{} BuildNumber:{} RevisionNumber:{}}}", v.PlanKey, v.BranchName,
                     v.BuildNumber, v.RevisionNumber);
}

std::string VersionJSON(const VersionInfo& v) {
  std::string out = "{";
  Member(out, "PlanKey", v.PlanKey);
  Member(out, "BranchName", v.BranchName);
  Member(out, "BuildNumber", v.BuildNumber);
  Member(out, "RevisionNumber", v.RevisionNumber);
  return out + "}";
}

Result<Config> LoadConfig(const zc::config::Lookup& lookup) {
  Config cfg;
  const VersionInfo& v = GetVersionInfo();
  cfg.PlanKey = v.PlanKey;
  cfg.BranchName = v.BranchName;
  cfg.BuildNumber = v.BuildNumber;
  cfg.RevisionNumber = v.RevisionNumber;
  if (auto err = Table().Read(cfg, {.prefix = kEnvPrefix, .lookup = lookup}); err) {
    if (auto conv = As<zc::config::ConversionError>(err)) {
      return Fail(WrapWithText(fmt::format("assigning {} to {}: converting '{}' to type {}. details: {}",
                                           FirstKey(conv->Field()), conv->Field(), conv->Value(), conv->Type(),
                                           conv->Cause()),
                               {conv->Cause()}));
    }
    return Fail(err);
  }
  // A graceful limit of 99999999999 s cut the stop short, or ended it on an overflow.
  for (auto [key, seconds] : {std::pair{"UPLOADER_GRACEFUL_SHUTDOWN_TIMEOUT_SEC", cfg.GracefulShutdownTimeoutSec},
                              std::pair{"UPLOADER_DB_REQUEST_TIMEOUT_SEC", cfg.DBRequestTimeoutSec},
                              std::pair{"UPLOADER_MINIO_STALL_TIMEOUT_SEC", cfg.MinioStallTimeoutSec}}) {
    if (auto err = zc::config::CheckSettingSeconds(key, seconds); err) return Fail(err);
  }
  if (!cfg.EnvEncryptKeyHex.empty()) {
    auto plain = encryption::AESCFBDecryptHexTextWithHexKey(cfg.EnvEncryptKeyHex, cfg.DBURL);
    if (!plain) return Fail(Errorf("failed decrypt DB URL: {}", plain.error()));
    cfg.DBURL = std::move(*plain);
  }
  return cfg;
}

std::string MaskedJSON(const Config& c) {
  std::string out = "{";
  Member(out, "PlanKey", c.PlanKey);
  Member(out, "BranchName", c.BranchName);
  Member(out, "BuildNumber", c.BuildNumber);
  Member(out, "RevisionNumber", c.RevisionNumber);
  Member(out, "LogDir", c.LogDir);
  Member(out, "LogLevel", c.LogLevel);
  Masked(out, "EnvEncryptKeyHex", c.EnvEncryptKeyHex);
  Member(out, "DBType", c.DBType);
  Masked(out, "DBURL", c.DBURL);
  Member(out, "DBRequestTimeoutSec", c.DBRequestTimeoutSec);
  Member(out, "StorageType", c.StorageType);
  Member(out, "LocalStorageDir", c.LocalStorageDir);
  Member(out, "MinioRegion", c.MinioRegion);
  Masked(out, "MinioAccessKey", c.MinioAccessKey);
  Masked(out, "MinioSecretKey", c.MinioSecretKey);
  Member(out, "MinioUserName", c.MinioUserName);
  Member(out, "MinioDefaultBucket", c.MinioDefaultBucket);
  Member(out, "MinioBackupsBucket", c.MinioBackupsBucket);
  Address(out, "MinioEndpoint", c.MinioEndpoint);
  Member(out, "MinioSecured", c.MinioSecured);
  Member(out, "MinioStallTimeoutSec", c.MinioStallTimeoutSec);
  Member(out, "NatsThumbsGroupDurable", c.NatsThumbsGroupDurable);
  Member(out, "ShowSwaggerAPI", c.ShowSwaggerAPI);
  Member(out, "HostName", c.HostName);
  Member(out, "NatsClusterID", c.NatsClusterID);
  Member(out, "NatsClientID", c.NatsClientID);
  Address(out, "NatsURL", c.NatsURL, RedactedQueueURL);
  Address(out, "NatsJetStreamURLs", c.NatsJetStreamURLs, RedactedQueueURL);
  Member(out, "NatsThumbsQueue", c.NatsThumbsQueue);
  Member(out, "NatsThumbsGroup", c.NatsThumbsGroup);
  Member(out, "NatsThumbsWorkersCount", c.NatsThumbsWorkersCount);
  Member(out, "QueueEnableTLS", c.QueueEnableTLS);
  Member(out, "QueueTLSSkipVerify", c.QueueTLSSkipVerify);
  Member(out, "GracefulShutdownTimeoutSec", c.GracefulShutdownTimeoutSec);
  Member(out, "MediaThumbnailWidth", c.MediaThumbnailWidth);
  Member(out, "MediaThumbnailHeight", c.MediaThumbnailHeight);
  Member(out, "FaceFileMaximumSizeBytes", c.FaceFileMaximumSizeBytes);
  Member(out, "MaxAsyncThumbnailFails", c.MaxAsyncThumbnailFails);
  Member(out, "MediaThumbnailMaxPixels", c.MediaThumbnailMaxPixels);
  Member(out, "MediaThumbnailsAtOnce", c.MediaThumbnailsAtOnce);
  Address(out, "AuthorizerURL", c.AuthorizerURL);
  Member(out, "AuthorizerType", c.AuthorizerType);
  Masked(out, "RequestsSignSecret", c.RequestsSignSecret);
  Member(out, "TrustedProxyCIDRs", c.TrustedProxyCIDRs);
  return out + "}";
}

Error SetEnvFromFile(const std::vector<std::string>& args, std::ostream& diag) {
  std::string program = args.empty() ? std::string("uploader") : args.front();
  FileFlag flag{program, "env-file", "Path to file with env values"};
  std::vector<std::string> rest(args.empty() ? args.begin() : args.begin() + 1, args.end());
  auto path = ParseFileFlag(rest, flag, diag);
  if (!path) {
    std::string text = path.error().Message();
    bool help = text == "flag: help requested";
    return Error(std::make_shared<CommandLineError>(std::move(text), help));
  }
  if (path->empty()) return {};
  return LoadEnvFile(*path, RefusedEnvName::kFail);
}

log::Logger InitLogger(const Config& cfg) {
  log::Level level = log::ParseLevel(cfg.LogLevel).value_or(log::Level::Warn);
  if (cfg.LogDir.empty()) return log::Logger(log::StdoutSink(), level);
  auto sink = std::make_shared<log::RotatingFileWriter>(log::RotatingFileOptions{
      .filename = cfg.LogDir + "/uploader.log",
      .max_size_bytes = 1 << 20,
      .max_backups = 20,
      .max_age = std::chrono::hours(28 * 24),
      .compress = false,
  });
  return log::Logger(std::move(sink), level);
}

}  // namespace zc::uploader::config
