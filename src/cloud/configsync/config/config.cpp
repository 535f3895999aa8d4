#include "cloud/configsync/config/config.h"

#include "common/crypto/encryption.h"
#include "common/logstd.h"
#include "common/strconv/strconv.h"
#include "common/strings.h"

namespace zc::configsync::config {

namespace {

std::string Trim(std::string_view s) { return std::string(TrimSpace(s)); }

// Every item between commas (one empty item for an empty text).
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

std::vector<std::string> SplitTrimmed(const std::string& v) {
  std::vector<std::string> out;
  if (v.empty()) return out;
  for (auto& item : Split(v, ',')) out.push_back(Trim(item));
  return out;
}

bool Flag(const std::string& v) { return EqualFold(v, "true"); }

}  // namespace

Result<Config> ReadConfigFrom(const zc::config::Lookup& lookup) {
  auto get = [&](const char* key) {
    auto v = lookup(key);
    return v ? Trim(*v) : std::string();
  };
  auto required = [&](const char* key) -> Result<std::string> {
    std::string v = get(key);
    if (v.empty()) return Fail(NewError(std::string(key) + " can`t be empty"));
    return v;
  };
  Config c;
  c.AppType = get("CONFIG_SYNC_TYPE");
  c.EnvEncryptKeyHex = get("CONFIG_SYNC_ENV_ENCRYPT_KEY_HEX");
  if (std::string port = get("CONFIG_SYNC_PORT"); !port.empty()) {
    auto n = strconv::Atoi(port);
    if (!n) return Fail(Errorf("bad format for param: {} error: {}", "CONFIG_SYNC_PORT", n.error()));
    if (auto err = zc::config::CheckListenPort("CONFIG_SYNC_PORT", *n)) return Fail(err);
    c.Port = *n;
  }
  c.QueueURL = get("CONFIG_SYNC_QUEUE_URL");
  c.JetStreamUrls = Split(get("CONFIG_SYNC_QUEUE_JETSTREAM_URLS"), ',');
  c.QueueSpoolDir = get("CONFIG_SYNC_QUEUE_SPOOL_DIR");
  const bool no_jetstream = c.JetStreamUrls.size() == 1 && c.JetStreamUrls[0].empty();
  if (c.QueueURL.empty() && no_jetstream) {
    return Fail(NewError("CONFIG_SYNC_QUEUE_URL and CONFIG_SYNC_QUEUE_JETSTREAM_URLS can't be empty at same time"));
  }
  c.StanClusterID = get("CONFIG_SYNC_STAN_CLUSTER_ID");
  if (c.StanClusterID.empty() && no_jetstream) {
    return Fail(NewError("CONFIG_SYNC_STAN_CLUSTER_ID and CONFIG_SYNC_QUEUE_JETSTREAM_URLS can't be empty at same time"));
  }
  c.RedisUrl = get("CONFIG_SYNC_REDIS_URL");
  if (c.RedisUrl.empty()) c.RedisUrl = "localhost:6379";
  c.RedisSentinelHosts = SplitTrimmed(get("CONFIG_SYNC_REDIS_SENTINEL_HOSTS"));
  c.RedisSentinelMasterName = get("CONFIG_SYNC_REDIS_SENTINEL_MASTER_NAME");
  c.RedisSentinelUserName = get("CONFIG_SYNC_REDIS_SENTINEL_USER_NAME");
  c.RedisSentinelPassword = get("CONFIG_SYNC_REDIS_SENTINEL_PASSWORD");
  c.RedisUserName = get("CONFIG_SYNC_REDIS_USER_NAME");
  c.RedisPassword = get("CONFIG_SYNC_REDIS_PASSWORD");
  c.ConsulAddr = get("CONFIG_SYNC_CONSUL_ADDRESS");
  auto backend = required("CONFIG_SYNC_BACKEND_ADDR");
  if (!backend) return Fail(backend.error());
  c.BackendAddr = *backend;
  c.ZRPServerAddr = get("CONFIG_SYNC_ZRP_SERVER_ADDR");
  if (c.ZRPServerAddr.empty()) c.ZRPServerAddr = "localhost:8889";
  auto db = required("CONFIG_SYNC_DB_URL");
  if (!db) return Fail(db.error());
  c.DBURL = *db;
  c.StoreSchemeName = get("CONFIG_SYNC_DB_SCHEME_NAME");
  if (std::string bound = get("CONFIG_SYNC_DB_REQUEST_TIMEOUT"); !bound.empty()) {
    auto d = strconv::ParseDuration(bound);
    if (!d) return Fail(Errorf("bad format for param: {} error: {}", "CONFIG_SYNC_DB_REQUEST_TIMEOUT", d.error()));
    c.DBRequestTimeout = *d;
  }
  c.Hostname = get("HOSTNAME");
  if (c.Hostname.empty()) c.Hostname = "host";
  if (!c.EnvEncryptKeyHex.empty()) {
    auto plain = encryption::AESCFBDecryptHexTextWithHexKey(c.EnvEncryptKeyHex, c.DBURL);
    if (!plain) return Fail(Errorf("failed decrypt DB URL: {}", plain.error()));
    c.DBURL = *plain;
  }
  c.ShowSwaggerSpec = Flag(get("SHOW_SWAGGER_API"));
  c.LogDir = get("CONFIG_SYNC_LOG_DIR");
  c.LogLevel = get("CONFIG_SYNC_LOG_LEVEL");
  if (c.LogLevel.empty()) c.LogLevel = "debug";
  c.RedisTLSEnabled = Flag(get("CONFIG_SYNC_REDIS_TLS_ENABLED"));
  c.RedisTLSSkipVerify = Flag(get("CONFIG_SYNC_REDIS_TLS_SKIP_VERIFY"));
  c.QueueTLSEnabled = Flag(get("CONFIG_SYNC_QUEUE_TLS_ENABLE"));
  c.QueueTLSSkipVerify = Flag(get("CONFIG_SYNC_QUEUE_TLS_SKIP_VERIFY"));
  c.InternalAPIToken = get("CONFIG_SYNC_INTERNAL_API_TOKEN");
  if (!c.InternalAPIToken.empty()) {
    if (Error err = zc::config::CheckDoorSecret("CONFIG_SYNC_INTERNAL_API_TOKEN", c.InternalAPIToken)) return Fail(err);
  }
  c.InternalAPIAllowedCIDRs = SplitTrimmed(get("CONFIG_SYNC_INTERNAL_API_ALLOWED_CIDRS"));
  if (c.InternalAPIAllowedCIDRs.empty()) c.InternalAPIAllowedCIDRs = {"127.0.0.0/8", "::1/128"};
  return c;
}

std::vector<std::string> ConfigKeys() {
  return {"CONFIG_SYNC_TYPE", "CONFIG_SYNC_ENV_ENCRYPT_KEY_HEX", "CONFIG_SYNC_PORT", "CONFIG_SYNC_QUEUE_URL",
          "CONFIG_SYNC_QUEUE_JETSTREAM_URLS", "CONFIG_SYNC_QUEUE_SPOOL_DIR", "CONFIG_SYNC_STAN_CLUSTER_ID", "CONFIG_SYNC_REDIS_URL",
          "CONFIG_SYNC_REDIS_SENTINEL_HOSTS", "CONFIG_SYNC_REDIS_SENTINEL_MASTER_NAME",
          "CONFIG_SYNC_REDIS_SENTINEL_USER_NAME", "CONFIG_SYNC_REDIS_SENTINEL_PASSWORD", "CONFIG_SYNC_REDIS_USER_NAME",
          "CONFIG_SYNC_REDIS_PASSWORD", "CONFIG_SYNC_CONSUL_ADDRESS", "CONFIG_SYNC_BACKEND_ADDR",
          "CONFIG_SYNC_ZRP_SERVER_ADDR", "CONFIG_SYNC_DB_URL", "CONFIG_SYNC_DB_SCHEME_NAME",
          "CONFIG_SYNC_DB_REQUEST_TIMEOUT", "HOSTNAME",
          "SHOW_SWAGGER_API", "CONFIG_SYNC_LOG_DIR", "CONFIG_SYNC_LOG_LEVEL", "CONFIG_SYNC_REDIS_TLS_ENABLED",
          "CONFIG_SYNC_REDIS_TLS_SKIP_VERIFY", "CONFIG_SYNC_QUEUE_TLS_ENABLE", "CONFIG_SYNC_QUEUE_TLS_SKIP_VERIFY",
          "CONFIG_SYNC_INTERNAL_API_TOKEN", "CONFIG_SYNC_INTERNAL_API_ALLOWED_CIDRS"};
}

Config ReadConfig() {
  auto c = ReadConfigFrom(zc::config::EnvironLookup());
  if (!c) FatalCheck({"failed init configsync config"}, c.error());
  return *c;
}

}  // namespace zc::configsync::config
