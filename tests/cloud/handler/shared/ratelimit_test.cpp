// The older APIs' rate limiter on loopback: the local bucket, keys, two instances sharing one
// Redis window, a Redis that cannot be reached, the per-domain limiter without a domain.
#include "cloud/handler/shared/ratelimit.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/redis/redis_fixture.h"
#include "common/logmap.h"
#include "common/http/middleware.h"
#include "common/http/router.h"
#include "support/http_server.h"

namespace zc::shared {
namespace {

using namespace std::chrono_literals;

// Keeps the log lines written through it.
struct Lines : log::Sink {
  std::mutex mu;
  std::vector<std::string> lines;
  void Write(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }
  size_t Count(std::string_view needle) {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (const auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
  }
};

// The older request frame's service locator, as far as these routes use it.
class Locator final : public model::Services {
 public:
  explicit Locator(log::Logger log) : logs_(std::map<std::string, log::Logger, std::less<>>{{"backendLogs", log}}) {}
  const log::LogMap& LogMap() const override { return logs_; }
  model::AuthService& AuthService() override { throw std::logic_error("not used"); }
  model::DomainService& DomainService() override { throw std::logic_error("not used"); }
  model::TransactionService& TransactionService() override { throw std::logic_error("not used"); }

 private:
  log::LogMap logs_;
};

// GET /things answered {"result":"Ok","statusCode":200} behind the limiter, keyed by the query's
// "who" (or "about" for all callers), with the request middleware in front.
class Limited {
 public:
  Limited(std::shared_ptr<RateLimiter> limiter, model::ZCHandler before = nullptr)
      : sink_(std::make_shared<Lines>()), log_(sink_, log::Level::Debug), locator_(log_) {
    router_.Use(http::NewMiddlewareWithOptions(log_, "XRequestIDKey", {}, {}).Func());
    std::vector<model::ZCHandler> chain;
    if (before) chain.push_back(before);
    chain.push_back(limiter->HandleFunc());
    chain.push_back([](model::ZCContext& c) { c.JSONResponseOk(OkResponse{}); });
    router_.GET("/things", http::Blocking(model::Handle(locator_, chain)));
    limiter_ = std::move(limiter);
    server_ = std::make_unique<zc::testing::LoopbackServer>(router_);
  }
  http::testing::Response Get(std::string_view who = "") const {
    return server_->Do("GET", "/things" + (who.empty() ? std::string() : "?who=" + std::string(who)));
  }
  Lines& Log() { return *sink_; }

 private:
  std::shared_ptr<Lines> sink_;
  log::Logger log_;
  Locator locator_;
  http::Router router_;
  std::shared_ptr<RateLimiter> limiter_;
  std::unique_ptr<zc::testing::LoopbackServer> server_;
};

std::string ByWho(model::ZCContext& c) {
  std::string who(c.Request().Query().Get("who"));
  return who.empty() ? "about" : "user:" + who;
}

TEST(RateLimit, TheLocalBucketAllowsABurstThenTheRate) {
  // One token every two seconds. A refusal is asserted only where the requests it follows came
  // within a token's time of each other, which a loaded machine may take longer than.
  constexpr double kRate = 0.5;
  constexpr auto kToken = std::chrono::milliseconds(2000);
  Limited l(newRateLimit(5, ByWho, kRate, nullptr));
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) {
    auto resp = l.Get();
    EXPECT_EQ(resp.status, 200) << i;
    EXPECT_EQ(resp.body, R"({"result":"Ok","statusCode":200})");
  }
  auto refused = l.Get();
  if (std::chrono::steady_clock::now() - start < kToken) {
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.body, "");
    EXPECT_FALSE(refused.Has("content-type"));
  }
  // Each user has a bucket of his own; "about" is one key for all callers.
  EXPECT_EQ(l.Get("1").status, 200);
  EXPECT_EQ(l.Get("2").status, 200);
  // A token and a tenth come back; the first request takes one, the next finds nine tenths.
  std::this_thread::sleep_for(kToken * 11 / 10);
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(l.Get().status, 200);
  auto again = l.Get();
  if (std::chrono::steady_clock::now() - start < kToken * 9 / 10) EXPECT_EQ(again.status, 429);
}

TEST(RateLimit, TwoInstancesShareTheRedisWindow) {
  auto client = zc::testing::RedisClient();
  std::string who = RandomID();
  // Two processes' limiters: each has its own local bucket, both count in the one window.
  Limited a(newRateLimit(5, ByWho, 1, client));
  Limited b(newRateLimit(5, ByWho, 1, client));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(a.Get(who).status, 200) << i;
  for (int i = 0; i < 2; ++i) EXPECT_EQ(b.Get(who).status, 200) << i;
  // The window is full: refused, although a's own bucket still has tokens.
  EXPECT_EQ(a.Get(who).status, 429);
  EXPECT_EQ(b.Get(who).status, 429);
  EXPECT_EQ(a.Log().Count("Error on allow"), 0u);
  // Another key has a window of its own.
  EXPECT_EQ(a.Get(who + "x").status, 200);
}

TEST(RateLimit, ARedisFailureLeavesTheDecisionToTheLocalBucket) {
  redis::InitParams p;
  p.Addr = "127.0.0.1:1";  // nothing listens there
  Limited l(newRateLimit(2, ByWho, 1, *redis::NewClient(p)));
  EXPECT_EQ(l.Get().status, 200);
  EXPECT_EQ(l.Get().status, 200);
  EXPECT_EQ(l.Get().status, 429);
  EXPECT_EQ(l.Log().Count(R"("msg":"Error on allow")"), 3u);
  EXPECT_EQ(l.Log().Count(R"("allower":"redisAllower")"), 3u);
}

TEST(RateLimit, AllAllowersFailing) {
  struct Broken : allower {
    std::pair<bool, Error> Allow(const Context&, const std::string&) override { return {true, NewError("down")}; }
    std::string_view Name() const override { return "broken"; }
  };
  RateLimiter limiter(nullptr, {std::make_shared<Broken>()});
  auto [allowed, err] = limiter.Allowed("k", log::Logger(std::make_shared<Lines>(), log::Level::Error));
  EXPECT_FALSE(allowed);
  EXPECT_TRUE(Is(err, ErrAllowersConfiguredIncorrectly()));
}

TEST(RateLimit, APerDomainLimiterNeedsTheAuthenticatedDomain) {
  cloud::config::RateLimitEnv env;
  env.Burst = 1;
  env.Limit = 1;
  auto domain_limiter = NewDomainLimitHandler(env, "domain:%d:upload", nullptr);
  // Without the domain authentication in front: the request middleware's 500.
  {
    auto sink = std::make_shared<Lines>();
    log::Logger log(sink, log::Level::Debug);
    Locator locator(log);
    http::Router router;
    router.Use(http::NewMiddlewareWithOptions(log, "XRequestIDKey", {}, {}).Func());
    router.GET("/up", http::Blocking(model::Handle(locator, {domain_limiter, [](model::ZCContext& c) {
                                                   c.JSONResponseOk(OkResponse{});
                                                 }})));
    zc::testing::LoopbackServer server(router);
    auto resp = server.Do("GET", "/up");
    EXPECT_EQ(resp.status, 500);
    EXPECT_EQ(resp.body, R"({"Message":"internal.server.error"})" "\n");
  }
  // With a domain: keyed by its id.
  auto with_domain = [](int64_t id) {
    return [id](model::ZCContext& c) {
      auto d = std::make_shared<model::Domain>();
      d->ID = id;
      c.SetDomain(d);
      c.Next();
    };
  };
  auto sink = std::make_shared<Lines>();
  log::Logger log(sink, log::Level::Debug);
  Locator locator(log);
  http::Router router;
  router.GET("/d/1", http::Blocking(model::Handle(locator, {with_domain(1), domain_limiter, [](model::ZCContext& c) {
                                                  c.JSONResponseOk(OkResponse{});
                                                }})));
  router.GET("/d/2", http::Blocking(model::Handle(locator, {with_domain(2), domain_limiter, [](model::ZCContext& c) {
                                                  c.JSONResponseOk(OkResponse{});
                                                }})));
  zc::testing::LoopbackServer server(router);
  EXPECT_EQ(server.Do("GET", "/d/1").status, 200);
  EXPECT_EQ(server.Do("GET", "/d/1").status, 429);
  EXPECT_EQ(server.Do("GET", "/d/2").status, 200);
}

}  // namespace
}  // namespace zc::shared
