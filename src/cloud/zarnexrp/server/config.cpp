/*
 * Builds the server's Config from environment variables in two stages. ReadConfig asks one lookup
 * function for each key, trims or parses the text, fills defaults and stops at the first number,
 * port or domain type it can't accept. Config::Validate must run after it: it checks the address
 * formats, completes some fields in place and opens the Redis client, using three values that
 * ReadConfig left in the record. ConfigKeys runs ReadConfig with a recording lookup, so the list
 * of keys follows the reader without a second table.
 */
#include "cloud/zarnexrp/server/config.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "common/config/envtable.h"
#include "common/env.h"
#include "common/strings.h"

namespace zc::zrp::server {

namespace {

// Two indexes move inward until they meet, so a blank string gives "". The cast matters: isspace
// is undefined for a negative char, which a byte above 127 can be.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// "TRUE" and " true " switch a flag on; any other text, such as "1", "yes" or an unset key, leaves
// it off without an error.
bool Flag(const std::string& v) { return EqualFold(Trim(v), "true"); }

// Returns at least one element, and empty parts are kept: "" gives {""} and "a," gives {"a", ""}.
// Validate relies on this when it counts the parts of a host:port value.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    out.emplace_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

// Go's strconv.Atoi on the trimmed value (or the default text when it is empty).
Result<int64_t> ReadIntParam(const std::string& key, const std::string& raw, std::string_view def) {
  std::string v = Trim(raw);
  // The default takes the same path as a given value, so a bad default would be reported like bad
  // input.
  if (v.empty()) v = std::string(def);
  std::string_view digits = v;
  bool neg = false;
  // from_chars accepts no sign for an unsigned type, so one sign is taken off first. A second one,
  // as in "+-5", then fails as invalid syntax.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  uint64_t u = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
  // Syntax is tested before range because from_chars moves p past all the digits even on overflow:
  // twenty nines followed by "x" is invalid syntax, twenty nines alone is out of range. The test
  // for empty digits covers a lone "-".
  if (digits.empty() || ec == std::errc::invalid_argument || p != digits.data() + digits.size()) {
    return Fail(Errorf("failed parse param [{}] as int with error: strconv.Atoi: parsing \"{}\": invalid syntax", key,
                       v));
  }
  // The negative side reaches one further: -9223372036854775808 is accepted, 9223372036854775808
  // is not.
  if (ec == std::errc::result_out_of_range || u > (neg ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1)) {
    return Fail(Errorf("failed parse param [{}] as int with error: strconv.Atoi: parsing \"{}\": value out of range",
                       key, v));
  }
  // Negating in unsigned arithmetic avoids signed overflow for the lowest value: with u = 2^63, 0
  // - u is again 2^63, which converts to INT64_MIN.
  return neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
}

std::vector<std::string> ReadArraySettingString(const std::string& raw) {
  // Split would turn an unset key into one empty element, and Validate would then take
  // RedisSentinelHosts as configured.
  if (raw.empty()) return {};
  auto parts = Split(raw, ',');
  for (auto& p : parts) p = Trim(p);
  return parts;
}

}  // namespace

// Order and duplicates are kept. "vms/ managed, device/tunnel" reads as two types, while a
// trailing comma leaves an empty element that is refused as unknown.
Result<std::vector<std::string>> ParseForDomainTypeFromString(std::string_view raw) {
  std::string s;
  for (char c : raw) {
    if (c != ' ') s.push_back(c);
  }
  if (s.empty()) return Fail(NewError("empty raw string"));
  auto parts = Split(s, ',');
  for (const auto& p : parts) {
    if (p != kDomainTypeOnSite && p != kDomainTypeDeviceTunnel && p != kDomainTypeManaged) {
      return Fail(Errorf("unknown for domain type: {}", p));
    }
  }
  return parts;
}

Result<Config> ReadConfig(EnvLookup lookup) {
  if (!lookup) {
    // The environment file named on the command line is already loaded: main loads it before any
    // configuration is read.
    lookup = [](std::string_view key) -> std::optional<std::string> {
      // The key is copied because a string_view need not end in a null byte, which getenv needs.
      const char* v = std::getenv(std::string(key).c_str());
      return v ? std::optional<std::string>(v) : std::nullopt;
    };
  }
  // Unset and empty become the same "", so a default below applies to both.
  auto get = [&](std::string_view key) { return lookup(key).value_or(""); };
  Config c;
  c.DockerID = get("HOSTNAME");
  c.ZRPInstanceName = get("ZARNEXRP_SERVER_NAME");
  // The name must be settled before the two instance addresses are built from it further down.
  if (c.ZRPInstanceName.empty()) c.ZRPInstanceName = c.DockerID;
  auto port = ReadIntParam("ZARNEXRP_PUBLIC_HANDLER_PORT", get("ZARNEXRP_PUBLIC_HANDLER_PORT"), "8888");
  if (!port) return Fail(port.error());
  // The instance announces this port to users: 0 would announce ":0".
  if (auto err = zc::config::CheckListenPort("ZARNEXRP_PUBLIC_HANDLER_PORT", *port)) return Fail(err);
  c.ZRPPublicHandlerPort = *port;
  auto ws = ReadIntParam("ZARNEXRP_WS_VIDEO_TRAFFIC_BUFFER_MB", get("ZARNEXRP_WS_VIDEO_TRAFFIC_BUFFER_MB"), "150");
  if (!ws) return Fail(ws.error());
  c.WSVideoTrafficBufferMB = *ws;
  auto grpc = ReadIntParam("ZARNEXRP_GRPC_VIDEO_TRAFFIC_BUFFER_MB", get("ZARNEXRP_GRPC_VIDEO_TRAFFIC_BUFFER_MB"), "150");
  if (!grpc) return Fail(grpc.error());
  c.GRPCVideoTrafficBufferMB = *grpc;
  auto download = ReadIntParam("ZARNEXRP_DEBUG_DOWNLOAD_MAX_BYTES", get("ZARNEXRP_DEBUG_DOWNLOAD_MAX_BYTES"), "10485760");
  if (!download) return Fail(download.error());
  c.DebugDownloadMaxBytes = *download;
  std::string types = Trim(get("ZARNEXRP_FOR_DOMAIN_TYPES"));
  // The default is substituted here, before parsing, since the parser refuses an empty list.
  if (types.empty()) types = "vms/on-site,vms/managed,device/tunnel";
  auto parsed = ParseForDomainTypeFromString(types);
  if (!parsed) {
    return Fail(Errorf("failed parse env param [ZARNEXRP_FOR_DOMAIN_TYPES] with error: {}", parsed.error()));
  }
  c.ForDomainTypes = std::move(*parsed);
  auto sd = ReadIntParam("ZARNEXRP_REDIS_SD_TTL_SECONDS", get("ZARNEXRP_REDIS_SD_TTL_SECONDS"), "5");
  if (!sd) return Fail(Errorf("failed parse env param [ZARNEXRP_REDIS_SD_TTL_SECONDS] with error: {}", sd.error()));
  c.RedisServiceDiscoveryTTLSeconds = *sd;
  c.ZRPInstanceAgentAddress = get("ZARNEXRP_INTERNAL_AGENT_ADDRESS");
  c.StanClusterID = Trim(get("ZARNEXCLOUD_STAN_CLUSTER_ID"));
  c.QueueURL = Trim(get("ZARNEXCLOUD_QUEUE_URL"));
  // Split is used directly, so an unset key gives a list holding one empty string; a test for an
  // empty list doesn't tell whether the key was set.
  c.JetStreamUrls = Split(Trim(get("ZARNEXCLOUD_JETSTREAM_URLS")), ',');
  c.QueueTLSEnabled = Flag(get("ZARNEXRP_QUEUE_TLS_ENABLE"));
  c.QueueTLSSkipVerify = Flag(get("ZARNEXRP_QUEUE_TLS_SKIP_VERIFY"));
  c.ZRPPublicHost = Trim(get("ZARNEXRP_PUBLIC_ADDR"));
  c.ZRPAdditionalPublicHost = Trim(get("ZARNEXRP_ADDITIONAL_PUBLIC_ADDR"));
  c.ZarnexRerozAddr = Trim(get("ZARNEXRP_ZARNEXCLOUD_ADDR"));
  c.Region = Trim(get("ZARNEXRP_REGION"));
  if (c.Region.empty()) c.Region = "common";
  c.ConsulAddress = get("ZARNEXRP_CONSUL_ADDRESS");
  c.DomainConnRedisAddr = Trim(get("ZARNEXRP_DOMAIN_CONN_REDIS_ADDR"));
  c.RedisSentinelHosts = ReadArraySettingString(get("ZARNEXRP_REDIS_SENTINEL_HOSTS"));
  c.RedisSentinelMasterName = Trim(get("ZARNEXRP_REDIS_SENTINEL_MASTER_NAME"));
  c.RedisSentinelUserName = Trim(get("ZARNEXRP_REDIS_SENTINEL_USER_NAME"));
  c.RedisSentinelPassword = Trim(get("ZARNEXRP_REDIS_SENTINEL_PASSWORD"));
  c.RedisUserName = Trim(get("ZARNEXRP_REDIS_USER_NAME"));
  c.RedisPassword = Trim(get("ZARNEXRP_REDIS_PASSWORD"));
  c.TLSCert = Trim(get("ZARNEXRP_TLS_CERT"));
  c.TLSKey = Trim(get("ZARNEXRP_TLS_PRIVATE_KEY"));
  c.MonDomainAuthToken = Trim(get("ZARNEXRP_MON_DOMAIN_AUTH_TOKEN"));
  c.LogDir = Trim(get("ZRPSERVER_LOG_DIR"));
  c.LogLevel = Trim(get("ZRPSERVER_LOG_LEVEL"));
  c.ConnCheckEnable = Flag(get("ZARNEXRP_CONN_CHECK_ENABLE"));
  c.AuditMode = Flag(get("ZARNEXCLOUD_AUDIT_MODE"));
  c.WSProxyV2Disabled = Flag(get("ZARNEXRP_WS_PROXY_V2_DISABLE"));
  c.WSVideoTrafficOptDisable = Flag(get("ZARNEXRP_WS_VIDEO_TRAFFIC_OPTIMIZATION_DISABLE"));
  c.GRPCVideoTrafficOptDisable = Flag(get("ZARNEXRP_GRPC_VIDEO_TRAFFIC_OPTIMIZATION_DISABLE"));
  c.ZrpserverConnectedAgentsMetric = Flag(get("ZARNEXCLOUD_ZRPSERVER_CONNECTED_AGENTS_BY_DOMAIN"));
  c.OTelTraceEnable = Flag(get("ZARNEXRP_OTEL_ENABLE"));
  c.OTelCollectorGRPCHost = Trim(get("ZARNEXRP_OTEL_GRPC_COLLECTOR_HOST"));
  c.OTelApiKey = Trim(get("ZARNEXRP_OTEL_API_KEY"));
  c.InternalAPIToken = Trim(get("ZARNEXCLOUD_INTERNAL_API_TOKEN"));
  c.InternalAPIAllowedCIDRs = ReadArraySettingString(get("ZARNEXCLOUD_INTERNAL_API_ALLOWED_CIDRS"));
  c.WSAllowedOrigins = ReadArraySettingString(get("ZARNEXRP_WS_ALLOWED_ORIGINS"));
  c.ServiceName = "zarnexrp";
  // The port in this address is fixed, while the next one uses the configured port: name "node"
  // and port 8888 give "node:8889" and "node:8888". Validate may replace this one.
  c.ZRPInstanceS2SAddress = c.ZRPInstanceName + ":8889";
  c.ZRPInstanceAddress = fmt::format("{}:{}", c.ZRPInstanceName, c.ZRPPublicHandlerPort);
  c.Version = version::GetVersionInfo();
  // Kept for Validate, which reads these three itself.
  c.zarnexcloud_zrp_server_addr_ = Trim(get("ZARNEXCLOUD_ZRP_SERVER_ADDR"));
  // These two are compared without trimming, unlike the values read through Flag.
  c.redis_tls_enabled_ = EqualFold(get("ZARNEXRP_REDIS_TLS_ENABLED"), "true");
  c.redis_tls_skip_verify_ = EqualFold(get("ZARNEXRP_REDIS_TLS_SKIP_VERIFY"), "true");
  return c;
}

// Each lookup answers "unset", so ReadConfig runs on its defaults to the end. A default that no
// longer parsed would cut the list short at its key.
std::vector<std::string> ConfigKeys() {
  std::vector<std::string> keys;
  (void)ReadConfig([&keys](std::string_view k) -> std::optional<std::string> {
    keys.emplace_back(k);
    return std::nullopt;
  });
  return keys;
}

// Stops at the first error, and changes made before it stay in the record.
Error Config::Validate(std::function<Result<redis::ClientPtr>(const redis::InitParams&)> open_redis) {
  if (ZRPPublicHost.empty()) return NewError("param [ZARNEXRP_PUBLIC_ADDR] not set");
  auto host_parts = Split(ZRPPublicHost, ':');
  // "host" becomes "host:443", "host:8443" is kept, and "host:1:2" is refused.
  if (host_parts.size() == 1) {
    ZRPPublicHost += ":443";
  } else if (host_parts.size() > 2) {
    return Errorf("bad value {} for param [ZARNEXRP_PUBLIC_ADDR]", ZRPPublicHost);
  }
  if (ZarnexRerozAddr.empty()) return NewError("reroz addr not specified");
  // The agent address is optional; once set, it must have exactly two parts, the second being the
  // text "8080".
  if (!ZRPInstanceAgentAddress.empty()) {
    auto p = Split(ZRPInstanceAgentAddress, ':');
    if (p.size() != 2) {
      return Errorf("bad format for ZARNEXRP_INTERNAL_AGENT_ADDRESS: {}, need host:port format",
                    ZRPInstanceAgentAddress);
    }
    if (p[1] != "8080") {
      return Errorf("bad port for ZARNEXRP_INTERNAL_AGENT_ADDRESS: {}, need port 8080", ZRPInstanceAgentAddress);
    }
  }
  if (!ConsulAddress.empty() && Split(ConsulAddress, ':').size() != 2) {
    return Errorf("bad format for ZARNEXRP_CONSUL_ADDRESS: {}, need host:port format", ConsulAddress);
  }
  // With neither a Redis address nor sentinel hosts, no client is opened and the address from
  // ZARNEXCLOUD_ZRP_SERVER_ADDR takes the place of the one built from the instance name.
  if (DomainConnRedisAddr.empty() && RedisSentinelHosts.empty()) {
    ZRPInstanceS2SAddress = zarnexcloud_zrp_server_addr_;
  } else {
    redis::InitParams p;
    p.Addr = DomainConnRedisAddr;
    p.Password = RedisPassword;
    p.PoolSize = 5;
    p.TLSEnabled = redis_tls_enabled_;
    p.TLSSkipVerify = redis_tls_skip_verify_;
    p.Sentinel = redis::SentinelParams{.Addrs = RedisSentinelHosts,
                                       .MasterName = RedisSentinelMasterName,
                                       .SentinelUsername = RedisSentinelUserName,
                                       .SentinelPassword = RedisSentinelPassword,
                                       .RedisUsername = RedisUserName,
                                       .RedisPassword = RedisPassword};
    auto client = open_redis ? open_redis(p) : redis::InitRedisClient(Context(), p);
    if (!client) return Errorf("unable to connect to redis with error: {}", client.error());
    RedisClient = *client;
  }
  // Zero is kept; a negative value such as -5 becomes 1.
  if (RedisServiceDiscoveryTTLSeconds < 0) RedisServiceDiscoveryTTLSeconds = 1;
  if (OTelTraceEnable && OTelCollectorGRPCHost.empty()) OTelCollectorGRPCHost = "localhost:4317";
  return Error();
}

}  // namespace zc::zrp::server
