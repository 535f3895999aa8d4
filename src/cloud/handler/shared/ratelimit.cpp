/*
 * Turns a request into a key, asks the allowers for a verdict and either runs the rest of the
 * chain or stops it with a 429. newRateLimit puts Redis before the in-process bucket, so the
 * bucket is asked only when Redis failed or no client was given. NewDomainLimitHandler is the same
 * limiter with a key made from the authenticated domain, so the step that stores that domain must
 * run before it.
 */
#include "cloud/handler/shared/ratelimit.h"

#include <stdexcept>

#include <fmt/format.h>

#include "common/json/codec.h"

namespace zc::shared {

// The error is allocated once and never deleted, so the reference stays valid even while other
// statics are being destroyed.
const Error& ErrAllowersConfiguredIncorrectly() {
  static const Error& err = *new Error(NewError("error.allowers.configured.incorrectly"));
  return err;
}

namespace {

class redisAllower final : public allower {
 public:
  redisAllower(redis::ClientPtr client, int64_t burst, double rate)
      : limiter_(std::move(client), log::Logger(log::StderrSink(), log::Level::Info), util::kRedisAllower, burst, rate) {}
  // A full shared window refuses; only a failure of Redis is an error.
  std::pair<bool, Error> Allow(const Context& ctx, const std::string& key) override { return limiter_.Allow(ctx, key); }
  std::string_view Name() const override { return util::kRedisAllower; }

 private:
  util::RedisBucketRateLimiter limiter_;
};

class localAllower final : public allower {
 public:
  localAllower(int64_t burst, double rate) : bucket_(log::Logger(), "localAllower", burst, rate) {}
  // Never fails: a refusal of the bucket is a refusal.
  std::pair<bool, Error> Allow(const Context& ctx, const std::string& key) override {
    // CheckRate answers true for a key over its rate, hence the negation.
    return {!bucket_.CheckRate(ctx, key), Error()};
  }
  std::string_view Name() const override { return "localAllower"; }

 private:
  util::LocalBucketRateLimiter bucket_;
};

}  // namespace

std::pair<bool, Error> RateLimiter::Allowed(const std::string& key, const log::Logger& log) const {
  // A refusal without an error is an answer too: it returns at once and later allowers are not
  // asked. An empty list falls through to the error.
  for (const auto& a : Allowers) {
    auto [allowed, err] = a->Allow(Context(), key);
    if (!err) return {allowed, Error()};
    log.WithError(err).WithField("allower", std::string(a->Name())).Error("Error on allow");
  }
  return {false, ErrAllowersConfiguredIncorrectly()};
}

void RateLimiter::Handle(model::ZCContext& c) const {
  std::string key = genKeyFunc ? genKeyFunc(c) : std::string();
  auto [allowed, err] = Allowed(key, c.Log());
  if (err) throw std::runtime_error(err.Message());  // answered 500 by the request middleware
  if (!allowed) {
    c.Abort();
    c.Writer().WriteHeader(http::StatusTooManyRequests);
    return;
  }
  c.Next();
}

model::ZCHandler RateLimiter::HandleFunc() const {
  // Captures the bare this, so the limiter must outlive the handler; NewDomainLimitHandler
  // captures the shared pointer instead.
  return [this](model::ZCContext& c) { Handle(c); };
}

std::shared_ptr<RateLimiter> newRateLimit(int64_t burst, KeyFunc key, double rate, redis::ClientPtr client) {
  std::vector<std::shared_ptr<allower>> allowers;
  if (client) allowers.push_back(std::make_shared<redisAllower>(std::move(client), burst, rate));
  allowers.push_back(std::make_shared<localAllower>(burst, rate));
  return std::make_shared<RateLimiter>(std::move(key), std::move(allowers));
}

model::ZCHandler NewDomainLimitHandler(const cloud::config::RateLimitEnv& env, std::string_view format,
                                       redis::ClientPtr client) {
  std::string fmt_text(format);
  auto limiter = newRateLimit(
      env.Burst,
      [fmt_text](model::ZCContext& c) {
        const std::any* v = c.Get(model::kAuthenticatedDomainKey);
        // The pointer form of any_cast gives null for another type, so a missing, mistyped or null
        // domain ends in the same throw.
        const auto* d = v ? std::any_cast<std::shared_ptr<model::Domain>>(v) : nullptr;
        if (d == nullptr || !*d) throw std::runtime_error("Domain not exists in context");
        std::string key = fmt_text;
        // With id 42, "domain:%d:upload" becomes "domain:42:upload". A format without "%d" gives
        // all domains one common key.
        if (auto at = key.find("%d"); at != std::string::npos) key.replace(at, 2, std::to_string((*d)->ID));
        return key;
      },
      env.Limit, std::move(client));
  return [limiter](model::ZCContext& c) { limiter->Handle(c); };
}

std::string OkResponse::Body::JSON() const {
  std::string out;
  zc::json::Writer w(out);
  w.BeginObject();
  w.Key("result");
  w.String(Result);
  w.Key("statusCode");
  w.Int(StatusCode);
  w.EndObject();
  return out;
}

}  // namespace zc::shared
