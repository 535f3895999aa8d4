// Settings of the tunnel server, read from the environment under their plain names (no program
// prefix is added and no other name is tried), then checked and completed by Validate, which also
// opens the Redis client of the connection registry when one is configured.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/redis/client.h"
#include "common/version/version.h"

namespace zc::zrp::server {

// Domain types an instance may serve.
inline constexpr std::string_view kDomainTypeOnSite = "vms/on-site";
inline constexpr std::string_view kDomainTypeManaged = "vms/managed";
inline constexpr std::string_view kDomainTypeDeviceTunnel = "device/tunnel";

struct Config {
  std::string QueueURL;
  std::string StanClusterID;
  std::vector<std::string> JetStreamUrls;
  bool QueueTLSEnabled = false;
  bool QueueTLSSkipVerify = false;
  std::string ZRPInstanceName;
  std::string ZRPInstanceS2SAddress;
  std::string ZRPInstanceAddress;
  std::string ZRPInstanceAgentAddress;
  int64_t ZRPPublicHandlerPort = 8888;
  std::string ServiceName = "zarnexrp";
  std::string ZRPPublicHost;
  std::string ZRPAdditionalPublicHost;
  std::string ZarnexRerozAddr;
  std::string DeviceTokenSecret;  // not read from the environment
  std::string ShareTokenSecret;   // not read from the environment
  std::string DockerID;
  std::string ConsulAddress;
  std::string DomainConnRedisAddr;
  std::vector<std::string> RedisSentinelHosts;
  std::string RedisSentinelMasterName;
  std::string RedisSentinelUserName;
  std::string RedisSentinelPassword;  // secret
  std::string RedisUserName;
  std::string RedisPassword;  // secret
  std::string VMSManagerAddr;  // not read from the environment
  std::string TLSCert;
  std::string TLSKey;
  std::string Region;
  redis::ClientPtr RedisClient;  // set by Validate when Redis is configured
  version::VersionInfo Version;
  std::string MonDomainAuthToken;  // secret
  std::string LogDir;
  std::string LogLevel;
  std::vector<std::string> ForDomainTypes;
  int64_t WSVideoTrafficBufferMB = 150;
  int64_t GRPCVideoTrafficBufferMB = 150;
  // The most bytes one download of /debug/download delivers (ZARNEXRP_DEBUG_DOWNLOAD_MAX_BYTES);
  // a larger size is refused with 400.
  int64_t DebugDownloadMaxBytes = 10485760;
  bool WSProxyV2Disabled = false;
  bool WSVideoTrafficOptDisable = false;
  bool GRPCVideoTrafficOptDisable = false;
  bool AuditMode = false;
  bool ConnCheckEnable = false;
  bool ZrpserverConnectedAgentsMetric = false;
  int64_t RedisServiceDiscoveryTTLSeconds = 5;
  bool OTelTraceEnable = false;
  std::string OTelCollectorGRPCHost;
  std::string OTelApiKey;  // secret
  // Who may call the internal API besides the system's services with the token
  // (ZARNEXCLOUD_INTERNAL_API_TOKEN, ZARNEXCLOUD_INTERNAL_API_ALLOWED_CIDRS: loopback by default).
  std::string InternalAPIToken;  // secret
  std::vector<std::string> InternalAPIAllowedCIDRs;
  // Origins beside the request's host and the public hosts from which WebSocket sessions may be
  // opened (ZARNEXRP_WS_ALLOWED_ORIGINS, a comma-separated list).
  std::vector<std::string> WSAllowedOrigins;

  // Checks the record and completes it (see the .cpp); opens the Redis client through open_redis
  // (InitRedisClient with a ping when not given).
  Error Validate(std::function<Result<redis::ClientPtr>(const redis::InitParams&)> open_redis = nullptr);

  // Read by ReadConfig for Validate: ZARNEXCLOUD_ZRP_SERVER_ADDR (trimmed), and whether
  // ZARNEXRP_REDIS_TLS_ENABLED and ZARNEXRP_REDIS_TLS_SKIP_VERIFY equal "true" in any case.
  std::string zarnexcloud_zrp_server_addr_;
  bool redis_tls_enabled_ = false;
  bool redis_tls_skip_verify_ = false;
};

// Looks a key up in the environment; none when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// Reads the record from lookup (the process environment when none is given, into which main has
// loaded the optional environment file named on the command line). Fails only on an integer or
// domain-type value that does not read.
Result<Config> ReadConfig(EnvLookup lookup = nullptr);

// The environment keys ReadConfig reads (with the three Validate reads), in the order read.
std::vector<std::string> ConfigKeys();

// The domain-type list: blanks removed anywhere, split at ","; each element one of the three
// types. "empty raw string"; "unknown for domain type: %s".
Result<std::vector<std::string>> ParseForDomainTypeFromString(std::string_view raw);

}  // namespace zc::zrp::server
