/*
 * Admits an agent by three checks in rising order of cost: its version, a remembered refusal, then
 * the back end. One key ties two stores together: the cache holds the refusal text for its
 * back-off, and the map holds the length of the next back-off, which must outlive the cached text
 * for the doubling to work. mu_ guards the map and is not held during the back-end call.
 */
#include "cloud/zarnexrp/server/agent_auth.h"

#include <algorithm>

#include "cloud/zarnexrp/util/util.h"

namespace zc::zrp::server {

ZRPAgentAuthChecker::ZRPAgentAuthChecker(BackendClientPtr backend)
    : err_cache_(cache::Settings{.max_size = 5000, .items_to_prune = 500}), backend_(std::move(backend)) {}

std::string ZRPAgentAuthChecker::CacheKey(const model::DomainInfoMsg& msg) {
  // The domain the agent claims and a digest of the token it presents: refusals of a bad token
  // never touch another agent of the domain.
  const std::string& token = msg.SignToken.empty() ? msg.AuthToken : msg.SignToken;
  // The letter keeps the same text apart when it is presented once as SignToken and once as
  // AuthToken.
  return msg.DomainID + "\x1f" + (msg.SignToken.empty() ? "j" : "s") + zrp::util::SHA256Hex(token);
}

Result<AgentAuthResult> ZRPAgentAuthChecker::CheckAuthentication(const std::string& request_id,
                                                                 const log::Logger& log,
                                                                 const model::DomainInfoMsg& msg) {
  if (msg.Version != kAgentHandshakeVersion) {
    log.WithFields({{"clientVersion", msg.Version},
                    {"serverVersion", std::string(kAgentHandshakeVersion)},
                    {"domainId", msg.DomainID}})
        .Error("Version of agent and server doesn't match");
    return Fail(NewError("version of agent and server doesn't match"));
  }
  const std::string key = CacheKey(msg);
  // A refusal answered from the cache does not lengthen the back-off; only a new one from the back
  // end does.
  if (auto cached = err_cache_.GetLive(key)) return Fail(Errorf("auth error by cache: {}", cached->Value()));
  auto res = backend_->ValidateSignTokenOnDomainConnect(request_id, msg);
  if (!res) return Fail(res.error());
  if (!res->AuthError.empty()) return Fail(addToErrCacheAndReturnError(res->AuthError, key));
  {
    std::lock_guard lk(mu_);
    err_cache_duration_.erase(key);
  }
  return AgentAuthResult{res->Key, res->DeviceType};
}

std::chrono::nanoseconds ZRPAgentAuthChecker::NextBackoff(const model::DomainInfoMsg& msg) {
  std::lock_guard lk(mu_);
  auto it = err_cache_duration_.find(CacheKey(msg));
  return it == err_cache_duration_.end() ? std::chrono::nanoseconds(kAgentAuthFirstBackoff) : it->second;
}

Error ZRPAgentAuthChecker::addToErrCacheAndReturnError(const std::string& refusal, const std::string& key) {
  std::chrono::nanoseconds d;
  {
    std::lock_guard lk(mu_);
    // The first refusal is kept 5 s and stores 10 s for the next. The sixth is kept 160 s and
    // stores 300 s, the cap, instead of 320 s.
    auto [it, inserted] = err_cache_duration_.try_emplace(key, kAgentAuthFirstBackoff);
    d = it->second;
    it->second = std::min<std::chrono::nanoseconds>(d * 2, kAgentAuthMaxBackoff);
    // The table is bounded like the cache: a flood of distinct tokens cannot grow it forever.
    if (err_cache_duration_.size() > 5000) err_cache_duration_.clear();
  }
  err_cache_.Set(key, refusal, d);
  return NewError(refusal);
}

}  // namespace zc::zrp::server
