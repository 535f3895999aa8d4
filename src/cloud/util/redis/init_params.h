// The Redis client settings of local-zarnexcloud's parts (the back end, the job runner) from
// their application section: the single server's address, or the Sentinel hosts with the master
// name and the Sentinel and Redis credentials (always passed, used only when hosts are given).
#pragma once

#include <string>

#include "common/redis/client.h"

namespace zc::redis {

// Whether a client is to be made at all: an address or at least one Sentinel host.
template <class AppSection>
bool Configured(const AppSection& app, const std::string& addr) {
  return !addr.empty() || !app.RedisSentinelHosts.values.empty();
}

template <class AppSection>
InitParams ParamsFromApp(const AppSection& app, std::string addr, int pool_size) {
  InitParams p;
  p.Addr = std::move(addr);
  p.Password = app.RedisPassword;
  p.PoolSize = pool_size;
  p.TLSEnabled = app.RedisTLSEnabled;
  p.TLSSkipVerify = app.RedisTLSSkipVerify;
  p.Sentinel = SentinelParams{.Addrs = app.RedisSentinelHosts.values,
                              .MasterName = app.RedisSentinelMasterName,
                              .SentinelUsername = app.RedisSentinelUserName,
                              .SentinelPassword = app.RedisSentinelPassword,
                              .RedisUsername = app.RedisUserName,
                              .RedisPassword = app.RedisPassword};
  return p;
}

}  // namespace zc::redis
