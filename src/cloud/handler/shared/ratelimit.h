// The request-rate limiter of the older APIs (version 1, zn, zc/v1 and the upload routes): a
// list of allowers asked in order, the first that answers without an error decides.
//
//   - the Redis allower ("redisAllower", when a Redis client is given): a sliding window of
//     burst / rate seconds shared by every process on that Redis; a full window refuses;
//   - the local allower ("localAllower"): a token bucket per key in this process (rate per
//     second, burst capacity, starting full), dropped burst / rate seconds after it was made.
// A Redis failure is logged ("Error on allow") and the local bucket decides.
//
//   auto limiter = shared::newRateLimit(cfg.RateLimit().Burst, keyByUser, cfg.RateLimit().Limit, redis);
//   group.GET("/x", model::Handle(services, {auth, limiter->HandleFunc(), handler}));
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/config/config.h"
#include "cloud/model/zccontext/resultholder.h"
#include "cloud/model/zccontext/zccontext.h"
#include "cloud/util/ratecontrol/ratecontrol.h"
#include "common/redis/client.h"
#include "common/context.h"
#include "common/error.h"
#include "common/log.h"

namespace zc::shared {

// "error.allowers.configured.incorrectly"
const Error& ErrAllowersConfiguredIncorrectly();

class allower {
 public:
  virtual ~allower() = default;
  // Allowed or refused; an error when it could not decide.
  virtual std::pair<bool, Error> Allow(const Context& ctx, const std::string& key) = 0;
  virtual std::string_view Name() const = 0;
};

// The key of a request (the authenticated user's or domain's, a fixed one for a whole route).
using KeyFunc = std::function<std::string(model::ZCContext&)>;

class RateLimiter {
 public:
  RateLimiter(KeyFunc key, std::vector<std::shared_ptr<allower>> allowers)
      : genKeyFunc(std::move(key)), Allowers(std::move(allowers)) {}

  // The middleware step: 429 with no body when refused (nothing later runs), the rest of the
  // chain when allowed.
  void Handle(model::ZCContext& c) const;
  model::ZCHandler HandleFunc() const;

  // Asks the allowers in order; an allower that fails is logged at error level ("Error on allow",
  // fields allower and error) and the next is asked. Every allower failing: refused with
  // ErrAllowersConfiguredIncorrectly().
  std::pair<bool, Error> Allowed(const std::string& key, const log::Logger& log) const;

  KeyFunc genKeyFunc;
  std::vector<std::shared_ptr<allower>> Allowers;
};

// A limiter with the Redis allower (when client is set) and the local allower.
std::shared_ptr<RateLimiter> newRateLimit(int64_t burst, KeyFunc key, double rate, redis::ClientPtr client);

// A limiter keyed by the authenticated domain ("AuthenticatedDomainKey"), the key made from
// format with the domain's id in place of "%d" ("domain:%d:upload"); a request without an
// authenticated domain is an internal failure ("Domain not exists in context").
model::ZCHandler NewDomainLimitHandler(const cloud::config::RateLimitEnv& env, std::string_view format,
                                       redis::ClientPtr client);

// The older APIs' plain success answer {"result":"Ok","statusCode":200}.
class OkResponse final : public util::CommonSuccessResponse {
 public:
  struct Body final : util::BodyWithStatus {
    std::string Result = "Ok";
    int StatusCode = 200;
    int HTTPStatus() const override { return StatusCode; }
    std::string JSON() const override;
  };
  Body body;
  const util::BodyWithStatus& ResponseBody() const override { return body; }
};

}  // namespace zc::shared
