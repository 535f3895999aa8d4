/*
 * Assembles the configuration sync service from its settings and holds the circuit breaker that
 * guards its camera syncs. NewService builds the queue, service discovery, store and clients in
 * turn, stops at the first failure, and hands them to the service in one Deps; the event
 * subscriptions are left to its caller. The breaker counts outcomes under one mutex and moves
 * between closed, open and half-open as calls come in, since no timer drives it. Background runs
 * get a context of their own, cut loose from the request that asked for them.
 */
#include "cloud/configsync/service/service.h"

#include <random>

#include <fmt/format.h>

#include "cloud/configsync/service/clients.h"
#include "cloud/errors/apperror.h"
#include "cloud/model/appcontext/appcontext.h"
#include "cloud/util/discovery/discovery.h"
#include "cloud/util/retrier/retrier.h"
#include "common/commonutil/requestid.h"
#include "common/http/middleware.h"
#include "common/redis/client.h"
#include "common/strings.h"
#include "common/xid.h"

namespace zc::configsync::service {

const Error& ErrNotAuthenticated() {
  // The error is allocated once and never destroyed, so the reference stays valid even while other
  // statics are torn down at exit.
  static const Error& err = *new Error(apperror::ErrNotAuthenticated());
  return err;
}

const Error& ErrSyncTimeout() {
  static const Error& err = *new Error(NewError("request is taking too long to complete"));
  return err;
}

Error ErrTooManyUnits() { return apperror::NewValidationError("error.bad.request", "too many units for one domain"); }

// ---- circuit breaker ----

CircuitBreaker::CircuitBreaker(Settings s, log::Logger logger, Clock clock)
    : s_(std::move(s)), logger_(std::move(logger)), clock_(clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); }) {
  // The first counting window starts at construction; with the default settings it ends 600 s
  // later.
  expiry_ = clock_() + s_.interval;
}

const Error& CircuitBreaker::ErrOpenState() {
  static const Error& err = *new Error(NewError("circuit breaker is open"));
  return err;
}

const Error& CircuitBreaker::ErrTooManyRequests() {
  static const Error& err = *new Error(NewError("too many requests"));
  return err;
}

std::string CircuitBreaker::StateName(State s) {
  switch (s) {
    case State::kClosed:
      return "closed";
    case State::kHalfOpen:
      return "half-open";
    case State::kOpen:
      return "open";
  }
  return fmt::format("unknown state: {}", static_cast<int>(s));
}

// The caller holds the mutex. Each real change starts the counters from zero, while a change to
// the same state returns early and keeps them.
void CircuitBreaker::setState(State s, std::chrono::steady_clock::time_point now) {
  if (s == state_) return;
  const State prev = state_;
  state_ = s;
  requests_ = failures_ = successes_in_row_ = 0;
  // Closed gets a counting window and open gets its waiting time. Half-open gets no expiry,
  // because only the outcomes of its trial runs end it.
  expiry_ = s == State::kClosed ? now + s_.interval : s == State::kOpen ? now + s_.open_timeout
                                                                        : std::chrono::steady_clock::time_point{};
  logger_.Debug(fmt::format("{} change state from {} to {}", s_.name, StateName(prev), StateName(s)));
}

CircuitBreaker::State CircuitBreaker::currentState(std::chrono::steady_clock::time_point now) {
  // An elapsed window forgets its failures: with the default limit of 4, three failures in one
  // window and one in the next do not open the breaker.
  if (state_ == State::kClosed && now >= expiry_) {
    requests_ = failures_ = successes_in_row_ = 0;
    expiry_ = now + s_.interval;
  } else if (state_ == State::kOpen && now >= expiry_) {
    setState(State::kHalfOpen, now);
  }
  return state_;
}

CircuitBreaker::State CircuitBreaker::CurrentState() {
  std::lock_guard lock(mu_);
  return currentState(clock_());
}

bool CircuitBreaker::Refuses() {
  std::lock_guard lock(mu_);
  const State at = currentState(clock_());
  // This applies the same tests as Execute but counts no request, so asking takes no trial run
  // away.
  return at == State::kOpen || (at == State::kHalfOpen && requests_ >= s_.max_half_open);
}

std::optional<std::chrono::milliseconds> CircuitBreaker::OpenFor() {
  std::lock_guard lock(mu_);
  const auto now = clock_();
  if (currentState(now) != State::kOpen) return std::nullopt;
  // The state was just brought up to date with the same time, so the difference is above zero.
  // Rounding down can still give 0 ms when less than a millisecond is left.
  return std::chrono::duration_cast<std::chrono::milliseconds>(expiry_ - now);
}

Error CircuitBreaker::Execute(const std::function<Error()>& fn, const std::function<bool(const Error&)>& is_failure) {
  State at;
  {
    std::lock_guard lock(mu_);
    at = currentState(clock_());
    if (at == State::kOpen) return ErrOpenState();
    if (at == State::kHalfOpen && requests_ >= s_.max_half_open) return ErrTooManyRequests();
    // The run is counted before it starts, so runs under way hold their places: with the default
    // of 3, a fourth half-open request is refused even if none has finished. The lock is then
    // released, and fn runs without blocking other callers.
    ++requests_;
  }
  Error err = fn();
  const bool failed = is_failure(err);
  std::lock_guard lock(mu_);
  const auto now = clock_();
  if (currentState(now) != at) return err;  // the generation the run began in has passed
  if (failed) {
    ++failures_;
    successes_in_row_ = 0;
    // One failed trial run opens the breaker again. While closed, the failures of the window add
    // up, and successes between them do not lower the count.
    if (at == State::kHalfOpen || failures_ >= s_.trip_failures) setState(State::kOpen, now);
  } else {
    ++successes_in_row_;
    if (at == State::kHalfOpen && successes_in_row_ >= s_.max_half_open) setState(State::kClosed, now);
  }
  return err;
}

// ---- the service ----

Service::Service(Deps d) : d_(std::move(d)) {
  node_delay_ = [] {
    thread_local std::mt19937 gen{std::random_device{}()};
    // The draw is in whole seconds from 0 to 29, both included: a draw of 12 gives 42000 ms. Each
    // thread has its own generator, so no lock is needed.
    return std::chrono::milliseconds(1000 * (30 + static_cast<int64_t>(std::uniform_int_distribution<int>(0, 29)(gen))));
  };
}

Service::~Service() = default;

Result<IntrospectResult> Service::AuthDomainFunc(const std::string& token) { return d_.backend->AuthDomain(token); }

Result<UserAccessControlData> Service::AuthUserFunc(const std::string& token) { return d_.backend->AuthUser(token); }

std::shared_ptr<model::DBContext> Service::backgroundContext(Ctx& ctx) const {
  const auto* id = ctx.GetContext().ValueAs<std::string>(commonutil::kXRequestIDKey);
  std::string request_id = id ? *id : std::string();
  log::Logger log = ctx.Log();
  // Starting from the background context keeps the caller's cancellation and deadline away from a
  // run that goes on after the request has ended.
  Context bg = Context::Background()
                   .WithValue(std::string(commonutil::kXRequestIDKey), request_id)
                   .WithValue(std::string(http::kLoggerKey), log);
  return appcontext::NewAppContext(bg, log);
}

namespace {

std::optional<redis::InitParams> RedisParams(const config::Config& cfg) {
  redis::InitParams p;
  p.Addr = cfg.RedisUrl;
  p.Password = cfg.RedisPassword;
  p.PoolSize = 1;
  p.TLSEnabled = cfg.RedisTLSEnabled;
  p.TLSSkipVerify = cfg.RedisTLSSkipVerify;
  p.Sentinel = redis::SentinelParams{.Addrs = cfg.RedisSentinelHosts,
                                     .MasterName = cfg.RedisSentinelMasterName,
                                     .SentinelUsername = cfg.RedisSentinelUserName,
                                     .SentinelPassword = cfg.RedisSentinelPassword,
                                     .RedisUsername = cfg.RedisUserName,
                                     .RedisPassword = cfg.RedisPassword};
  return p;
}

}  // namespace

Result<std::shared_ptr<Service>> NewService(const config::Config& cfg, const log::Logger& logger, const Context& ctx) {
  Deps d;
  d.cfg = cfg;
  d.logger = logger;
  const std::string client_id = RandomID();
  auto q = NewQueue(logger, client_id, cfg);
  if (!q) return Fail(Errorf("failed to init queue fo configsync: {}", q.error()));
  d.queue = *q;

  std::shared_ptr<discovery::ServiceDiscovery> sd;
  // Local mode comes first and needs no outside server. Otherwise a Consul address that is more
  // than blanks is chosen, and Redis serves when there is none.
  if (cfg.IsLocal()) {
    sd = std::make_shared<discovery::DummyServiceDiscovery>();
  } else if (!std::string(TrimSpace(cfg.ConsulAddr)).empty()) {
    auto consul = discovery::NewServiceDiscovery(cfg.ConsulAddr, nullptr, logger);
    if (!consul) return Fail(Errorf("failed to init service discovery: {}", consul.error()));
    sd = *consul;
  } else {
    auto client = redis::InitRedisClient(ctx, *RedisParams(cfg));
    if (!client) {
      return Fail(Errorf("failed to init service discovery: {}", Errorf("failed init redis client: {}", client.error())));
    }
    auto made = discovery::NewServiceDiscovery("", *client, logger);
    if (!made) return Fail(Errorf("failed to init service discovery: {}", made.error()));
    sd = *made;
  }

  auto st = store::Store::InitPostgresStore({.DBURL = cfg.DBURL, .Scheme = cfg.StoreSchemeName}, logger, ctx);
  if (!st) return Fail(Errorf("failed to init postgres store: {}", st.error()));
  // The migrations run before the service exists, so no query of the service meets a schema that
  // is not yet up to date.
  if (Error err = (*st)->ApplyMigrations(cfg.DBURL, ctx)) return Fail(Errorf("failed apply postgres migrations: {}", err));
  d.store = *st;
  d.backend = NewBackendClient(cfg.BackendAddr, cfg.InternalAPIToken);
  d.zrp = NewZRPServiceClient(cfg, sd);
  // In local mode the key store gets no Redis settings, matching the choice made for the
  // discovery.
  auto keys = retrier::NewKeyStore(cfg.IsLocal() ? std::nullopt : RedisParams(cfg), retrier::kConfigSyncMarkLifetime,
                                   logger.WithField("module", std::string("retrier")));
  d.retrier = retrier::NewNonBlockingRetrierForKey(retrier::kConfigSyncRetrierName, keys);
  d.breaker = std::make_shared<CircuitBreaker>(CircuitBreaker::Settings{}, logger);
  return std::make_shared<Service>(std::move(d));
}

}  // namespace zc::configsync::service
