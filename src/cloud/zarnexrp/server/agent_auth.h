// Agent authentication: an agent that has described itself may register a connection when it
// speaks handshake version "1.0.0" and the back end accepts its token. A refusal is remembered
// for the domain and that very token, for a back-off that doubles with every refusal (5 s, 10 s,
// ... at most 5 minutes) and starts again after a successful authentication, so an agent with a
// bad token costs the back end fewer and fewer requests, and never blocks the domain's valid agent.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "cloud/model/connection.h"
#include "cloud/zarnexrp/server/backend_client.h"
#include "common/cache/lru_cache.h"
#include "common/error.h"
#include "common/log.h"

namespace zc::zrp::server {

inline constexpr std::string_view kAgentHandshakeVersion = "1.0.0";
inline constexpr std::chrono::seconds kAgentAuthFirstBackoff{5};
inline constexpr std::chrono::minutes kAgentAuthMaxBackoff{5};

struct AgentAuthResult {
  std::string key_prefix;  // domain id "_" node index
  int64_t device_type = 0;
};

class ZRPAgentAuthChecker {
 public:
  explicit ZRPAgentAuthChecker(BackendClientPtr backend);

  // The connection-key prefix and device type, or why the agent is refused: "version of agent
  // and server doesn't match", "auth error by cache: <refusal>", the back end's refusal text, or
  // the back-end request's own error (not remembered).
  Result<AgentAuthResult> CheckAuthentication(const std::string& request_id, const log::Logger& log,
                                              const model::DomainInfoMsg& msg);

  // The back-off that the next refusal of this domain and token would be remembered for.
  std::chrono::nanoseconds NextBackoff(const model::DomainInfoMsg& msg);

 private:
  Error addToErrCacheAndReturnError(const std::string& refusal, const std::string& cache_key);
  static std::string CacheKey(const model::DomainInfoMsg& msg);

  std::mutex mu_;
  std::unordered_map<std::string, std::chrono::nanoseconds> err_cache_duration_;
  cache::LRUCache<std::string> err_cache_;
  BackendClientPtr backend_;
};

}  // namespace zc::zrp::server
