// The Redis form of the periodical counter: one key per caller key,
// "counter:" ":" name ":" key, holding the count with the period as its lifetime.
#pragma once

#include <memory>
#include <string>

#include "cloud/util/counter/periodical_counter.h"
#include "common/redis/cmd_exec.h"

namespace zc::redis {

class RedisPeriodicalCounter : public util::PeriodicalCounter {
 public:
  RedisPeriodicalCounter(ClientPtr client, const std::string& name, util::PeriodFunc period);

  // The first increment and its lifetime are one atomic step, so a key never stays without a
  // lifetime (a key found without one, left by an older writer, gets it at the next count).
  Result<int64_t> Count(const Context& ctx, const std::string& key) override;
  Error Reset(const Context& ctx, const std::string& key) override;
  Error ResetAllCounters(const Context& ctx) override;

  // "counter:" ":" name
  const std::string& KeyPrefix() const { return key_prefix_; }
  std::string FullKey(const std::string& key) const { return key_prefix_ + ":" + key; }

 private:
  RedisCmdExec cmd_;
  std::string key_prefix_;
  util::PeriodFunc period_;
};

std::shared_ptr<RedisPeriodicalCounter> NewRedisPeriodicalCounter(ClientPtr client, const std::string& name,
                                                                  util::PeriodFunc period);

}  // namespace zc::redis
