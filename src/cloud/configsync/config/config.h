// The configuration sync service's settings, read from the environment (keys CONFIG_SYNC_...).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/config/envtable.h"
#include "common/error.h"

namespace zc::configsync::config {

struct Config {
  int64_t Port = 9006;
  std::string AppType;  // "local": one machine, no Redis and no discovery
  std::string QueueURL;
  std::vector<std::string> JetStreamUrls;
  // The folder of its queue's kept messages; empty: kept in memory alone.
  std::string QueueSpoolDir;
  std::string RedisUrl;
  std::vector<std::string> RedisSentinelHosts;
  std::string RedisSentinelMasterName;
  std::string RedisSentinelUserName;
  std::string RedisSentinelPassword;
  std::string RedisUserName;
  std::string RedisPassword;
  std::string ConsulAddr;
  std::string BackendAddr;    // "host:port" of the back end's API
  std::string ZRPServerAddr;  // "host:port" of the tunnel server's internal API (local mode)
  std::string StanClusterID;
  std::string Hostname;
  std::string DBURL;  // in plain text once read
  std::string EnvEncryptKeyHex;
  std::string LogDir;
  std::string LogLevel;
  std::string StoreSchemeName;
  bool ShowSwaggerSpec = false;
  bool RedisTLSEnabled = false;
  bool RedisTLSSkipVerify = false;
  bool QueueTLSEnabled = false;
  bool QueueTLSSkipVerify = false;
  // Who may call the /internal routes: the header X-Service-Token equal to this token (also sent
  // to the back end's internal routes), or a direct connection from these networks.
  std::string InternalAPIToken;
  std::vector<std::string> InternalAPIAllowedCIDRs;
  // How long a request waits on the database at each step (a pooled connection, a new one, the
  // server's next bytes of an answer) before it is answered 503 (pg::WithAnswerBound); 0: as long
  // as it takes. The service's own work (migrations, the queue's handlers) is not bound by it.
  std::chrono::nanoseconds DBRequestTimeout = std::chrono::seconds(30);

  bool IsLocal() const { return AppType == "local"; }
};

// Reads the settings in their fixed order; the first bad one gives the error start-up stops with:
// "bad format for param: %s error: %s", the two queue texts, "<KEY> can`t be empty", "failed
// decrypt DB URL: %w", a short internal token.
Result<Config> ReadConfigFrom(const zc::config::Lookup& lookup);
// The process environment's settings; a bad one ends the process with its text.
Config ReadConfig();
// Every key the settings are read from.
std::vector<std::string> ConfigKeys();

}  // namespace zc::configsync::config
