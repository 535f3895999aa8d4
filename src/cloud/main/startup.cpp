#include "cloud/main/startup.h"

#include "cloud/main/admins.h"
#include "cloud/jobrunner/jobrunner.h"
#include "cloud/main/layer.h"
#include "cloud/service/container/container.h"
#include "cloud/service/email/service.h"
#include "cloud/services/email/service.h"
#include "cloud/service/queue/queue.h"
#include "cloud/services/auth/assembly.h"
#include "common/queue/queue.h"
#include "cloud/model/appcontext/appcontext.h"
#include "cloud/service/event/event.h"
#include "cloud/store/postgres/init.h"
#include "cloud/store/postgres/user_store.h"
#include "cloud/util/metrics/backend_metrics.h"
#include "common/redis/client.h"
#include "cloud/zarnexrp/server/server.h"
#include "cloud/configsync/handlers/handlers.h"
#include "cloud/configsync/service/service.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cloud/assets/assets.h"
#include "cloud/handler/brevik/brevik.h"
#include "cloud/handler/oauth/oauth.h"
#include "cloud/main/olderapis.h"
#include "cloud/handler/reroz/api.h"
#include "cloud/handler/trusted/trusted.h"
#include "cloud/appservices/user/service.h"
#include "common/http/clientip.h"
#include "common/http/server.h"
#include "common/logstd.h"
#include "common/strings.h"
#include "common/tasks/worker_pool.h"

extern char** environ;

namespace zc::cloud::main {

using namespace std::chrono_literals;

const Error& ErrSuccessExit() {
  static const Error& err = *new Error(NewError("success exit"));
  return err;
}

namespace {

// A start-up step that cannot go on, worded as the fatal check words it: "[<what>] <cause>"
// ("[] <cause>" without a word), the cause kept. RunServer ends the process with this text.
Error StartupCheck(std::string_view what, const Error& cause) { return Errorf("[{}] {}", what, cause); }

// Go's filepath.Join followed by Clean.
std::string JoinClean(const std::string& base, const std::string& rel) {
  std::filesystem::path p = base.empty() ? std::filesystem::path(rel) : std::filesystem::path(base) / rel;
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out.empty()) out = ".";
  return out;
}

// Go's os.UserConfigDir on this platform.
Result<std::string> UserConfigDir() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0') {
    if (!std::filesystem::path(xdg).is_absolute()) {
      return Fail(NewError("path in $XDG_CONFIG_HOME is relative"));
    }
    return std::string(xdg);
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::string(home) + "/.config";
  }
  return Fail(NewError("neither $XDG_CONFIG_HOME nor $HOME are defined"));
}

std::string Env(const char* key) {
  const char* v = std::getenv(key);
  return v ? v : "";
}

}  // namespace

void ResolveLogDir(std::string& dir, const std::string& all_users_profile) {
  if (dir.empty() || std::filesystem::path(dir).is_absolute()) return;
  dir = JoinClean(all_users_profile, dir);
}

void setActualLogDirs(config::Config& backend, std::vector<std::string*> other_log_dirs) {
  if (auto dir = UserConfigDir(); !dir) FatalCheck({"failed to fetch dir path for logs"}, dir.error());
  const std::string profile = Env("ALLUSERSPROFILE");
  ResolveLogDir(backend.Logs().LogDir, profile);
  for (std::string* dir : other_log_dirs) {
    if (dir != nullptr) ResolveLogDir(*dir, profile);
  }
  std::string uploader = Env("UPLOADER_LOG_DIR");
  if (!uploader.empty() && !std::filesystem::path(uploader).is_absolute()) {
    ResolveLogDir(uploader, profile);
    if (::setenv("UPLOADER_LOG_DIR", uploader.c_str(), 1) != 0) {
      FatalCheck({"failed set uploader log dir"}, NewError(std::strerror(errno)));
    }
  }
}

// ---- tracing ----

std::shared_ptr<TracingRun> TracingRun::Start(const config::Config& cfg, const zrp::server::Config* zrp,
                                              const log::Logger& log, tracing::BatchOptions batch) {
  const auto& app = cfg.App();
  const bool backend = app.OTelTraceEnable, tunnel = zrp != nullptr && zrp->OTelTraceEnable;
  if (!backend && !tunnel) return nullptr;
  // Both components run in this process and share its one provider, so one collector takes
  // every span: the back end's when its switch is on.
  const std::string& configured = backend ? app.OTelCollectorGRPCHost : zrp->OTelCollectorGRPCHost;
  const std::string collector = configured.empty() ? "localhost:4317" : configured;
  const std::string key = backend ? app.OTelApiKey : zrp->OTelApiKey;
  if (backend && tunnel && zrp->OTelCollectorGRPCHost != app.OTelCollectorGRPCHost) {
    log.WithFields({{"setting", std::string("ZARNEXRP_OTEL_GRPC_COLLECTOR_HOST")},
                    {"address", zrp->OTelCollectorGRPCHost},
                    {"collector", configured}})
        .Warn("tracing: the process sends every span to the back end's collector, not to the tunnel server's");
  }
  tracing::TracingOptions o;
  o.service_name = "local-zarnexcloud";
  o.collector = collector;
  if (!key.empty()) o.headers.emplace_back("api-key", key);
  const auto& v = cfg.Version();
  if (!v.BuildNumber.empty()) o.resource.push_back({"service.version", v.BuildNumber});
  if (!app.HostName.empty()) o.resource.push_back({"host.name", app.HostName});
  o.resource.push_back({"process.pid", static_cast<int64_t>(::getpid())});
  o.batch = batch;
  auto provider = tracing::InitTracing(std::move(o), log);
  log.WithFields({{"collector", tracing::OTLPTracesURL(collector)},
                  {"backend", backend},
                  {"zrpserver", tunnel}})
      .Info("tracing on: spans go to the collector");
  return std::make_shared<TracingRun>(std::move(provider));
}

void TracingRun::Stop(std::chrono::milliseconds bound) {
  std::lock_guard lock(mu_);
  if (!provider_) return;
  // New spans record nothing from here on; what is queued goes within the bound.
  if (tracing::GetTracerProvider() == provider_) tracing::SetTracerProvider(nullptr);
  auto [ctx, cancel] = WithTimeout(Context(), bound);
  (void)provider_->Shutdown(ctx);
  cancel();
  provider_.reset();
}

TracingRun::~TracingRun() { Stop(3s); }

// ---- Server ----

Server::Server(config::Config cfg, log::LogMap logs, std::unique_ptr<http::Server> backend)
    : cfg_(std::move(cfg)), logs_(std::move(logs)), backend_(std::move(backend)) {}

Server::~Server() {
  if (neighbours_stop_) neighbours_stop_();
  if (zrp_stop_) zrp_stop_();
  if (backend_) backend_->Close();
  if (configsync_) configsync_->Close();
  tasks_.clear();  // joins
}

std::vector<std::string> Server::NotBuilt() {
  std::vector<std::string> out;
  for (const auto& s : service::NotBuiltServices()) out.push_back("older layer's " + s);
  return out;
}

void Server::StartZrpServer() {
  if (!zrp_run_) return;
  auto [ctx, cancel] = WithCancel(Context());
  zrp_stop_ = cancel;
  tasks_.emplace_back([this, ctx = ctx] {
    Error err = zrp_run_(ctx);
    // Its listeners end when the service stops; an end before that is a failure.
    if (err && !ctx.Done() && !Is(err, ErrSuccessExit())) {
      logs_.BackendLogs().WithError(err).Error("zrpserver stopped with error");
      if (err_ch_ != nullptr) err_ch_->Send(Errorf("zrpserver stopped with error: {}", err));
    }
  });
}

void Server::RunBackendWindows(OneSlot<Error>& err_ch) {
  err_ch_ = &err_ch;
  tasks_.emplace_back([this, &err_ch] {
    if (create_users_) {
      if (Error failed = CreateUsersStartupError(create_users_()); failed) err_ch.Send(failed);
    }
    Error err = backend_->ListenAndServe();
    err_ch.Send(Errorf("failed start backend server: {}", err));
  });
}

void Server::SetConfigSync(std::unique_ptr<http::Server> server, std::shared_ptr<configsync::service::Service> service) {
  configsync_ = std::move(server);
  configsync_service_ = std::move(service);
}

void Server::RunConfigSyncWindows(OneSlot<Error>& err_ch) {
  if (!configsync_) return;
  tasks_.emplace_back([this, &err_ch] {
    Error err = configsync_->ListenAndServe();
    if (err && !Is(err, http::ErrServerClosed())) {
      logs_.BackendLogs().WithError(err).Error("configsync server stopped with error");
      err_ch.Send(
          Errorf("failed start config sync server: {}", Errorf("configsync server stopped with error: {}", err)));
    }
  });
}

Error Server::RunBackendLinux() {
  if (create_users_) {
    if (Error failed = CreateUsersStartupError(create_users_()); failed) return failed;
  }
  Error err = backend_->ListenAndServe();
  if (Is(err, http::ErrServerClosed())) return Errorf("{}:{}", err, ErrSuccessExit());
  if (err) return Errorf("backend server stopped with error: {}", err);
  return Error();
}

void Server::StartNeighbourCheck(std::vector<Neighbour> neighbours, std::chrono::milliseconds patience) {
  if (neighbours.empty() || patience <= std::chrono::milliseconds::zero()) return;
  auto [ctx, cancel] = WithCancel(Context());
  neighbours_stop_ = cancel;
  // Detached: a name look-up that hangs never holds up a stop; the task ends with its context
  // and writes nothing after it.
  std::thread([ctx = ctx, neighbours = std::move(neighbours), patience, log = logs_.BackendLogs()] {
    (void)CheckNeighbours(ctx, neighbours, patience, log);
  }).detach();
}

void Server::Shutdown() {
  if (neighbours_stop_) neighbours_stop_();
  if (zrp_stop_) zrp_stop_();
  auto [ctx, cancel] = WithTimeout(Context(), 5s);
  if (auto err = backend_->Shutdown(ctx); err) {
    logs_.BackendLogs().WithError(err).Error("backend server shutdown");
  }
  cancel();
  if (configsync_) {
    auto [cs_ctx, cs_cancel] = WithTimeout(Context(), 5s);
    if (auto err = configsync_->Shutdown(cs_ctx); err) logs_.BackendLogs().Error("configSync server shutdown");
    cs_cancel();
  }
  // The listeners have let their requests end: what runs beside them stops now, before the process
  // exits (the cron manager gives up its leader lock here, so another process leads at once).
  if (stop_runners_) stop_runners_();
  // Last, so that the spans of the stop go too; a collector away costs the stop at most 3 s.
  if (tracing_) tracing_->Stop(3s);
}

// ---- assembly ----

std::string RedactDBURL(const std::string& url) {
  if (url.find("://") != std::string::npos) {
    auto span = URLPasswordSpan(url);
    std::string out = span ? url.substr(0, span->first - 1) + url.substr(span->second) : url;
    // A password given as a query parameter goes too.
    const size_t q = out.find('?');
    if (q == std::string::npos) return out;
    const size_t hash = out.find('#', q);
    const std::string params = out.substr(q + 1, hash == std::string::npos ? std::string::npos : hash - q - 1);
    std::string kept;
    bool dropped = false;
    for (size_t from = 0; from <= params.size();) {
      const size_t amp = std::min(params.find('&', from), params.size());
      const std::string_view param = std::string_view(params).substr(from, amp - from);
      from = amp + 1;
      if (param.starts_with("password=")) {
        dropped = true;
        continue;
      }
      if (!kept.empty()) kept += '&';
      kept += param;
    }
    if (!dropped) return out;
    return out.substr(0, q) + (kept.empty() ? "" : "?" + kept) +
           (hash == std::string::npos ? std::string() : out.substr(hash));
  }
  // key=value form: drop the password pair (its value may be quoted).
  std::string out;
  size_t i = 0;
  while (i < url.size()) {
    size_t start = i;
    while (i < url.size() && url[i] == ' ') ++i;
    size_t key_start = i;
    while (i < url.size() && url[i] != '=' && url[i] != ' ') ++i;
    std::string key = url.substr(key_start, i - key_start);
    if (i < url.size() && url[i] == '=') {
      ++i;
      if (i < url.size() && url[i] == '\'') {
        for (++i; i < url.size() && url[i] != '\''; ++i) {
          if (url[i] == '\\') ++i;
        }
        if (i < url.size()) ++i;
      } else {
        while (i < url.size() && url[i] != ' ') ++i;
      }
    }
    if (key != "password") out += url.substr(start, i - start);
    if (i == start) ++i;
  }
  while (!out.empty() && out.front() == ' ') out.erase(out.begin());
  return out;
}

Result<std::shared_ptr<store::Store>> OpenStore(const config::Config& cfg, const log::Logger& log,
                                                const Context& ctx) {
  log.WithField("dbUrl", RedactDBURL(cfg.Db().URL)).Debug("initializing db");
  // Without its setting the store would wait a quarter of an hour for a server nobody named.
  if (TrimSpace(cfg.Db().URL).empty()) {
    return Fail(Errorf("failed init postgres store: {}",
                       NewError("ZARNEXCLOUD_DB_URL is not set: set the PostgreSQL connection URL of the back end")));
  }
  auto opened = store::InitPostgresStore(cfg.Db(), cfg.App().SensitiveDataSecretKeyHex, log, ctx);
  if (!opened) return Fail(Errorf("failed init postgres store: {}", opened.error()));
  return *opened;
}

std::vector<SkipVerifySwitch> SkipVerifySwitchesOn(const config::Config& cfg) {
  std::vector<SkipVerifySwitch> on;
  auto or_unset = [](std::string v) { return v.empty() ? std::string("(not set)") : v; };
  if (cfg.Auth().SkipVerifyTLS) {
    on.push_back({"ZARNEXCLOUD_AUTH_2FA_PORTAL_TLS_SKIP_VERIFY", "2FA portal",
                  or_unset(RedactedURL(cfg.Auth().Portal2FABaseURL))});
  }
  if (cfg.LDAP().LdapSkipTLSVerify) {
    on.push_back({"ZARNEXCLOUD_LDAP_SKIP_TLS_VERIFY", "LDAP server",
                  cfg.LDAP().LdapServerIPAddr.empty()
                      ? or_unset("")
                      : fmt::format("{}:{}", cfg.LDAP().LdapServerIPAddr, cfg.LDAP().LdapPort)});
  }
  std::string redis = cfg.RateLimit().RedisAddr;
  if (!cfg.App().RedisSentinelHosts.values.empty()) {
    redis = "sentinels " + fmt::format("{}", fmt::join(cfg.App().RedisSentinelHosts.values, ","));
  }
  if (cfg.App().RedisTLSSkipVerify) {
    on.push_back({"ZARNEXCLOUD_REDIS_TLS_SKIP_VERIFY", "Redis server", or_unset(RedactedURL(redis))});
  }
  // An address URL may turn the checks off by itself, also without the TLS switch.
  const std::string& addr = cfg.RateLimit().RedisAddr;
  if (addr.starts_with("redis://") || addr.starts_with("rediss://")) {
    if (auto o = zc::redis::ParseURL(addr); o && o->tls_skip_verify) {
      on.push_back({"skip_verify of ZARNEXCLOUD_RATE_LIMIT_REDIS_ADDR", "Redis server", RedactedURL(addr)});
    }
  }
  if (cfg.Queue().TLSSkipVerify) {
    std::vector<std::string> servers;
    for (const auto& u : cfg.Queue().JetStreamURLs) servers.push_back(RedactedQueueURL(u));
    if (servers.empty() && !cfg.Queue().QueueURL.empty()) servers.push_back(RedactedQueueURL(cfg.Queue().QueueURL));
    on.push_back({"ZARNEXCLOUD_QUEUE_TLS_SKIP_VERIFY", "queue server", or_unset(fmt::format("{}", fmt::join(servers, ",")))});
  }
  return on;
}

void LogSkipVerifySwitches(const config::Config& cfg, const log::Logger& log) {
  for (const auto& s : SkipVerifySwitchesOn(cfg)) {
    log.WithFields({{"setting", s.setting}, {"peer", s.peer}})
        .Warn(fmt::format("TLS certificate checks are off for the {} {}: {} is on", s.what, s.peer, s.setting));
  }
}

std::vector<std::string> UnknownSettings(const std::vector<std::string>& names) {
  static const std::set<std::string> known = [] {
    std::set<std::string> k;
    for (auto& v : config::ReadVariables()) k.insert(std::move(v));
    for (auto& v : zrp::server::ConfigKeys()) k.insert(std::move(v));
    for (auto& v : configsync::config::ConfigKeys()) k.insert(std::move(v));
    (void)jobrunner::config::ReadConfigFrom([&k](const std::string& key) -> std::optional<std::string> {
      k.insert(key);
      return std::nullopt;
    });
    k.insert(kAdmin1PasswordEnv);
    k.insert(kAdmin2PasswordEnv);
    k.insert("ZARNEXCLOUD_ASSETS_DIR");
    for (const auto& name : assets::AssetNames()) k.insert(assets::AssetPathSetting(name));
    return k;
  }();
  std::vector<std::string> out;
  for (const auto& name : names) {
    if (name.starts_with(config::kEnvPrefix) && !known.contains(name)) out.push_back(name);
  }
  return out;
}

void WarnUnknownSettings(const log::Logger& log) {
  std::vector<std::string> names;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    names.emplace_back(entry.substr(0, entry.find('=')));
  }
  for (const auto& name : UnknownSettings(names)) {
    log.WithField("setting", name).Warn("setting is not known: no part of the program reads it");
  }
}

std::vector<Neighbour> Neighbours(const config::Config& cfg) {
  std::vector<Neighbour> out;
  auto add = [&](std::string setting, const std::string& address) {
    std::string a(TrimSpace(address));
    if (!a.empty()) out.push_back({std::move(setting), std::move(a)});
  };
  add("UPLOADER_ADDR", cfg.App().UploaderAddress);
  if (cfg.App().IsLocalAppType()) add("ZRP_SERVER_ADDR", cfg.App().ZRPServerAddr);
  add("CONFIG_SYNC_ADDR", cfg.App().ConfigSyncAddr);
  return out;
}

namespace {

// One TCP connection to "host:port" (a URL's scheme and path are dropped), bounded by limit: nil
// when it was accepted.
Error DialOnce(const std::string& address, std::chrono::milliseconds limit) {
  std::string hostport = address;
  if (auto scheme = hostport.find("://"); scheme != std::string::npos) hostport = hostport.substr(scheme + 3);
  hostport = hostport.substr(0, hostport.find('/'));
  const size_t colon = hostport.rfind(':');
  if (colon == std::string::npos) return NewError("missing port in address");
  std::string host = hostport.substr(0, colon), port = hostport.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "127.0.0.1";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return NewError(fmt::format("lookup {}: {}", host, ::gai_strerror(rc)));
  }
  Error last = NewError("no address");
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = NewError(std::strerror(errno));
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      rc = ::poll(&p, 1, static_cast<int>(limit.count())) == 1 ? 0 : -1;
      int soerr = 0;
      socklen_t len = sizeof(soerr);
      if (rc == 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr != 0) {
        errno = soerr;
        rc = -1;
      } else if (rc != 0) {
        errno = ETIMEDOUT;
      }
    }
    const int err = errno;
    ::close(fd);
    if (rc == 0) {
      ::freeaddrinfo(res);
      return Error();
    }
    last = NewError(fmt::format("dial tcp {}: {}", hostport, std::strerror(err)));
  }
  ::freeaddrinfo(res);
  return last;
}

// A user's or a domain's deletion leaves its clean-up to this process's event handlers, which run
// after the deletion's commit: a stop on the way (or a database away then) leaves a deleted
// user's plate and face lists live, or a deleted domain's sites and backups. Once every handler
// is subscribed, each such user and domain is announced deleted once more, and the handlers
// finish the work.
void AnnounceUnfinishedDeletions(service::ServicesContext& services, store::Store& db, const Context& ctx) {
  auto events = services.EventService();
  if (!events) return;
  auto look = services.CreateContext(ctx);
  const auto again = [&](const Result<std::vector<int64_t>>& found, std::string_view failed, const char* field,
                         std::string_view line, const std::function<void(int64_t)>& announce) {
    if (!found) {
      look->Log().WithError(found.error()).Error(failed);
      return;
    }
    for (int64_t id : *found) {
      look->Log().WithField(field, id).Info(line);
      announce(id);
    }
  };
  again(db.GetDeletedOwnersOfLiveLists(*look), "failed look for lists of deleted users", "userId",
        "deleted user still owns lists: announcing his deletion again",
        [&](int64_t id) { events->PublishUserDeleted(*look, id); });
  again(db.GetDeletedDomainsWithSitesOrBackups(*look), "failed look for sites and backups of deleted domains", "domainId",
        "deleted domain still has sites or backups: announcing its deletion again",
        [&](int64_t id) { events->PublishDomainDeleted(*look, id); });
}

}  // namespace

std::vector<Neighbour> CheckNeighbours(const Context& ctx, const std::vector<Neighbour>& neighbours,
                                       std::chrono::milliseconds patience, const log::Logger& log) {
  const auto until = std::chrono::steady_clock::now() + patience;
  std::vector<Neighbour> left = neighbours;
  std::vector<Error> why(left.size());
  for (;;) {
    std::vector<Neighbour> still;
    std::vector<Error> still_why;
    for (size_t i = 0; i < left.size(); ++i) {
      if (Error err = DialOnce(left[i].address, std::chrono::milliseconds(500)); err) {
        still.push_back(left[i]);
        still_why.push_back(err);
      }
    }
    left = std::move(still);
    why = std::move(still_why);
    if (left.empty() || ctx.Done() || std::chrono::steady_clock::now() >= until) break;
    ctx.WaitFor(std::chrono::milliseconds(250));
    if (ctx.Done()) break;
  }
  // A stop during the check names nothing: the neighbours were not given their time.
  if (ctx.Done()) return {};
  for (size_t i = 0; i < left.size(); ++i) {
    log.WithFields({{"setting", left[i].setting}, {"address", RedactedURL(left[i].address)}})
        .WithError(why[i])
        .Warn(fmt::format("neighbour is not reachable: {} {} does not answer", left[i].setting,
                          RedactedURL(left[i].address)));
  }
  return left;
}

size_t HandlerThreads(const config::DbEnv& db) {
  if (db.MaxOpenConns <= 0) return 64;
  return static_cast<size_t>(std::clamp<int64_t>(4 * db.MaxOpenConns, 16, 512));
}

Result<zrp::server::Config> ReadZrpConfig() {
  auto cfg = zrp::server::ReadConfig();
  if (!cfg) return Fail(Errorf("failed init zrp server config: {}", cfg.error()));
  if (Error err = cfg->Validate(); err) return Fail(err);
  return cfg;
}

Result<std::unique_ptr<Server>> NewRerozServer(const Context& ctx, config::Config cfg, const ServerOptions& opts) {
  // The tunnel server's and the configuration sync service's settings are read first: a failure
  // stops start-up before anything opens.
  std::optional<zrp::server::Config> zcfg;
  if (opts.zrp_config) {
    auto read = opts.zrp_config();
    if (!read) return Fail(read.error());
    zcfg = std::move(*read);
  }
  std::optional<configsync::config::Config> cscfg;
  if (opts.configsync_config) {
    auto read = opts.configsync_config();
    if (!read) return Fail(Errorf("failed init configsync config: {}", read.error()));
    cscfg = std::move(*read);
    const char* profile = std::getenv("ALLUSERSPROFILE");
    ResolveLogDir(cscfg->LogDir, profile ? profile : "");
  }

  // The client address of every request (limits, audit, logs) believes forwarding headers only
  // from the proxies the installation names.
  if (Error err = http::SetTrustedProxies(cfg.App().TrustedProxyCIDRs)) {
    return Fail(Errorf("bad value for param: ZARNEXCLOUD_TRUSTED_PROXY_CIDRS: {}", err));
  }

  // createBackendServer: a failure of it stops start-up as "[failed create backend] <cause>".
  static constexpr std::string_view kCreateBackend = "failed create backend";
  log::LogMap logs = log::InitLogs(cfg.Logs().LogLevel, cfg.Logs().LogDir, cfg.App().HostName);
  const auto& version = cfg.Version();
  logs.BackendLogs()
      .WithField("version", fmt::format("{{PlanKey:{} BranchName:{} BuildNumber:{} RevisionNumber:{}}}",
                                        version.PlanKey, version.BranchName, version.BuildNumber,
                                        version.RevisionNumber))
      .WithField("app", std::string("backend"))
      .Debug("application starting");
  // The switches stay for self-signed peers on premises, but never unnoticed.
  LogSkipVerifySwitches(cfg, logs.BackendLogs());
  // Spans are exported from here on when tracing is on; a start-up that fails stops it again.
  std::shared_ptr<TracingRun> tracing =
      TracingRun::Start(cfg, zcfg ? &*zcfg : nullptr, logs.BackendLogs(), opts.tracing_batch);
  // A misspelt key leaves its setting at its default: said once, at start.
  WarnUnknownSettings(logs.BackendLogs());

  // InitServices: the infrastructure and the older layer's container in their order; start-up
  // stops at the first step that fails, and nothing after it starts. A test may start without a
  // store: then nothing of the service layer is built.
  std::shared_ptr<service::ServicesContext> services;
  std::shared_ptr<store::Store> db;
  std::shared_ptr<queue::Queue> queue;
  v3::Services v3_services;
  IdentityServices identity;
  UserApp user_app;
  std::function<Error()> create_users;
  if (opts.open_store) {
    service::InitOptions init;
    init.ctx = ctx;
    init.open_store = opts.open_store;
    init.on_step = opts.on_step;
    init.before_subscribe = opts.before_subscribe;
    init.build_identity = [&](service::ServicesContext& sc) -> Error {
      auto built = NewIdentityServices(cfg, logs, sc.Store(), sc.RedisClient(), sc.QueuePublisher(), sc.Metrics());
      if (!built) return built.error();
      sc.SetIdentityServices(built->Auth, built->User, built->Otp);
      // The sessions a request ends are told to every process over the queue; a process without
      // one serves alone, and has forgotten them already.
      built->Auth->AnnounceEndedSessions(
          [c = &sc](const Context& on, std::string_view subject, std::string_view eventJSON) -> Error {
            auto q = c->QueueService();
            auto conn = q ? q->GetQueue() : nullptr;
            return conn ? conn->PublishEventKept(on, subject, eventJSON) : Error();
          });
      return Error();
    };
    init.migrate_roles = [&](model::DBContext& tx) -> Error {
      // The first user groups of an installation, before anything reads them.
      if (Error err = MigrateUserGroupsIfNeeded(*db, tx)) return Errorf("failed migrate user groups: {}", err);
      // Second-factor secrets that an earlier installation kept in the clear are encrypted once.
      if (auto sealed = store::UserPQStore(*db).SealClearTOTPSecrets(tx); !sealed) {
        return Errorf("failed encrypt clear totp secrets: {}", sealed.error());
      }
      // Confirmation tokens that an earlier installation kept as mailed are kept as digests.
      if (auto digested = db->DigestReadableTokens(tx); !digested) {
        return Errorf("failed digest readable confirmation tokens: {}", digested.error());
      }
      return Error();
    };
    // The store is known to the hooks once the infrastructure is built.
    auto open = init.open_store;
    init.open_store = [&db, open](const config::Config& c, const log::Logger& l, const Context& x) {
      auto opened = open(c, l, x);
      if (opened) db = *opened;
      return opened;
    };
    auto built = service::InitServices(cfg, logs, std::move(init));
    if (!built) return Fail(StartupCheck(kCreateBackend, Errorf("failed init service layer: {}", built.error())));
    services = built->first;
    if (auto q = services->QueueService()) queue = q->GetQueue();
    identity = IdentityServices{.Auth = services->AuthService(),
                                .User = services->UserService(),
                                .Otp = services->OtpService(),
                                .Users = std::make_shared<store::UserPQStore>(*db)};
    // The user application service registers its jobs on the container's running cron manager.
    // The newer layer's e-mail service shares the older one's blocked addresses.
    auto mail_ctx = services->CreateContext(ctx);
    auto mails = services::email::Service::New(*mail_ctx, {.Cfg = cfg,
                                                           .Logger = logs.BackendLogs(),
                                                           .Store = db,
                                                           .URLMap = services->URLMap(),
                                                           .Redis = services->RedisClient(),
                                                           .Queue = services->QueuePublisher(),
                                                           .Blocked = services->EmailService()->Blocked()});
    if (!mails) {
      return Fail(StartupCheck(kCreateBackend, Errorf("failed init service layer: {}",
                                                      Errorf("failed init email bl service: {}", mails.error()))));
    }
    auto app = NewUserApp(cfg, identity, logs, db, services->RedisClient(), services->QueuePublisher(),
                          services->CronService(), services->EventService(), *mails, services->Uploader(),
                          services->UserGroupsService());
    if (!app) return Fail(StartupCheck(kCreateBackend, Errorf("failed init service layer: {}", app.error())));
    user_app = std::move(*app);
    auto domain_app = NewDomainApp(cfg, identity, user_app, logs, *services, built->second.ServiceDiscovery, *mails);
    if (!domain_app) return Fail(StartupCheck(kCreateBackend, Errorf("failed init service layer: {}", domain_app.error())));
    user_app.Domains = std::move(*domain_app);
    auto plates_app = NewPlatesApp(cfg, user_app, logs, *services);
    if (!plates_app) return Fail(StartupCheck(kCreateBackend, Errorf("failed init service layer: {}", plates_app.error())));
    user_app.Plates = std::move(*plates_app);
    AnnounceUnfinishedDeletions(*services, *db, ctx);
    AccessServices access{.GlobalPerms = services->GlobalPermsService(),
                          .DomainPerms = services->DomainPermsService(),
                          .Roles = services->RoleService(),
                          .GlobalRoles = services->GlobalRoleService()};
    v3_services = NewV3Services(cfg, identity, user_app, access, logs, db);
    v3_services.diagnostics = NewDiagnostics(services->Domains());
    v3_services.managed_domains = NewManagedDomains(services->Domains());
    v3_services.synchronization = NewRestartSync(services->Synchronizations());
    v3_services.backups = services->BackupService();
    v3_services.mm_export = services->MMExportFileService();
    v3_services.sites = services->Sites();
    v3_services.calculator = services->CalculatorService();
    v3_services.notifications = services->Notifications();
    v3_services.streaming = services->StreamingService();
    v3_services.sync_versions = services->Synchronizations();
    v3_services.devices = services->DeviceService();
    v3_services.faces = services->FaceService();

    // The built-in administrators, made before the back end serves.
    std::shared_ptr<AdminUsers> admins = NewAdminUsers(db, identity.User, queue, cfg, logs.BackendLogs());
    auto accounts = BuiltInAdmins(
        [](std::string_view key) -> std::optional<std::string> {
          const char* v = std::getenv(std::string(key).c_str());
          return v ? std::optional<std::string>(v) : std::nullopt;
        },
        logs.BackendLogs());
    create_users = [db, admins, accounts, log = logs.BackendLogs(), url = cfg.Db().URL, ctx] {
      return createUsers(
          *admins, accounts,
          [&](const std::function<Error(model::DBContext&)>& fn) {
            // Run again when the database restarts under it.
            return store::DoInTxAtStart(*db, [&] { return appcontext::NewAppContext(Context(), log); }, fn, log, ctx, url);
          },
          log);
    };
  }

  // The route groups in their order (reroz::GetAPI); a group whose handlers reach the store,
  // Redis, the queue or another service is blocking, answers made from memory stay inline.
  reroz::Builders builders;
  std::shared_ptr<oauth::Server> oauth_server;
  if (user_app.App) {
    builders.oauth_handlers = [&](const http::RouteGroup& root) -> Error {
      auto made = oauth::InitOAuthHandlers(root, oauth::Deps{.Cfg = cfg,
                                                             .App = user_app.App,
                                                             .Clients = oauth::NewStoreClients(db),
                                                             .Logger = logs.BackendLogs(),
                                                             .Redis = services->RedisClient()});
      if (!made) return made.error();
      oauth_server = std::move(*made);
      return Error();
    };
  }
  // The brevik edition's SCIM routes (GetAPI mounts them only in that edition).
  std::shared_ptr<brevik::Handler> scim_handler;
  Error scim_err;
  if (user_app.App && services) {
    builders.brevik_routes = [&](const http::RouteGroup& root) {
      auto made = brevik::AddRoutes(
          root, brevik::Deps{.Cfg = cfg, .App = user_app.App, .Roles = services->GlobalRoleService(), .Logger = logs.BackendLogs()});
      if (!made) {
        scim_err = made.error();
        return;
      }
      scim_handler = std::move(*made);
    };
    builders.brevik_unrouted = [log = logs.BackendLogs()](http::ResponseWriter& w, http::Request& r, int status) {
      return brevik::AnswerUnrouted(w, r, status, log);
    };
  }
  // The trusted partners' token API (GetAPI mounts it in roder mode or APP_MODE "test").
  std::shared_ptr<trusted::Handler> trusted_handler;
  if (user_app.App && services) {
    builders.trusted_handlers = [&](const http::RouteGroup& api_v1) -> Error {
      auto app = user_app.App;
      auto made = trusted::InitTrustedHandlers(
          api_v1,
          trusted::Deps{
              .Cfg = cfg,
              .Logger = logs.BackendLogs(),
              .Store = db,
              .Auth = services->AuthService(),
              .Roder = {.GetOrCreateUser = [app](model::DBContext& ctx,
                                                 const model::AuthUserInfo& info) { return app->GetOrCreateUserByInfo(ctx, info); },
                        .Store = db,
                        .Roles = services->RoleService()},
              .AfterUserMade = [app](model::DBContext& ctx, const model::User& user) { app->AfterUserMadeByInfo(ctx, user); }});
      if (!made) return made.error();
      trusted_handler = std::move(*made);
      return Error();
    };
  }
  // The version-1 client API and the service-to-service API over the older layer's services.
  OlderAPIs older;
  if (user_app.App && user_app.Domains && services) {
    AddOlderAPIBuilders(builders, cfg, logs, identity, user_app, *services, db, nullptr, v3_services.older, &older);
  }
  auto api = reroz::GetAPI(cfg, logs, std::move(v3_services), std::move(builders));
  if (!api) return Fail(StartupCheck(kCreateBackend, Errorf("failed init api: {}", api.error())));
  if (scim_err) return Fail(StartupCheck(kCreateBackend, Errorf("failed init api: failed init scim handlers: {}", scim_err)));
  if (older.err) return Fail(StartupCheck(kCreateBackend, Errorf("failed init api: {}", older.err)));

  http::ServerOptions server_opts;
  server_opts.addr = opts.backend_addr;
  server_opts.error_log = logs.BackendLogs();
  const size_t handler_threads = HandlerThreads(cfg.Db());
  server_opts.handler_pool = std::make_shared<tasks::WorkerPool>(tasks::WorkerPool::Options{
      .name = "http-handlers", .threads = handler_threads, .queue_capacity = handler_threads * 64,
      .logger = logs.BackendLogs()});
  auto backend = std::make_unique<http::Server>(api->router, server_opts);
  auto server = std::make_unique<Server>(std::move(cfg), std::move(logs), std::move(backend));
  server->SetStore(std::move(db));
  server->SetCreateUsers(std::move(create_users));
  server->SetTracing(std::move(tracing));
  // The container first: it goes first and stops the cron manager before the services its jobs use.
  server->KeepAlive(services);
  if (services) server->SetStopRunners([services] { services->StopRunners(); });
  server->KeepAlive(api->v3);
  server->KeepAlive(user_app.App);
  server->KeepAlive(oauth_server);
  server->KeepAlive(scim_handler);
  server->KeepAlive(trusted_handler);
  server->KeepAlive(older.keep);

  // The tunnel server, after the back end, with its own logger ("zrpserver") and settings.
  if (zcfg) {
    auto zlog = log::InitLogger(zcfg->LogDir, zcfg->LogLevel.empty() ? "info" : zcfg->LogLevel, "zrpserver",
                                zcfg->DockerID);
    if (!zlog) return Fail(StartupCheck("failed init zrp logger", zlog.error()));
    const auto ports = opts.zrp_ports;
    const int pub_port = ports.pub != 0 ? ports.pub : static_cast<int>(zcfg->ZRPPublicHandlerPort);
    auto zrp = zrp::server::Server::New(std::move(*zcfg), *zlog, queue);
    if (!zrp) return Fail(Errorf("fail to create zrpserver: {}", zrp.error()));
    std::shared_ptr<zrp::server::Server> zsrv(std::move(*zrp));
    server->KeepAlive(zsrv);
    server->SetZrpServer(zsrv);
    server->SetZrpRunner([zsrv, ports, pub_port](const Context& c) {
      return zsrv->Run(c, ports.agent, ports.internal, pub_port, ports.grpc);
    });
  }

  // The configuration sync service, with its own logger ("configsync"), database, queue
  // connection and listener.
  if (cscfg) {
    auto cslog = log::InitLogger(cscfg->LogDir, cscfg->LogLevel, "configsync", cscfg->Hostname);
    if (!cslog) return Fail(StartupCheck("failed init logger", cslog.error()));
    auto svc = configsync::service::NewService(*cscfg, *cslog, ctx);
    if (!svc) return Fail(StartupCheck("failed init service", svc.error()));
    for (auto subscribe : {&configsync::service::Service::SubscribeDomainWentOnline,
                           &configsync::service::Service::SubscribeDomainNodeWentOnline,
                           &configsync::service::Service::SubscribeDomainDeleted}) {
      if (Error err = ((**svc).*subscribe)()) return Fail(StartupCheck("", err));
    }
    auto api = configsync::handlers::GetHandler(*cscfg, *svc, *cslog);
    if (!api) return Fail(StartupCheck("failed init configsync handlers", api.error()));
    auto kept = std::make_shared<configsync::handlers::API>(std::move(*api));
    http::ServerOptions cs_opts;
    cs_opts.addr = opts.configsync_addr.empty() ? ":" + std::to_string(cscfg->Port) : opts.configsync_addr;
    cs_opts.error_log = *cslog;
    cs_opts.handler_threads = 16;
    server->KeepAlive(kept);
    server->SetConfigSync(std::make_unique<http::Server>(kept->router, cs_opts), *svc);
  }

  // The job runner, after the back end, with its own record, queue connection and Redis client.
  if (opts.jobrunner_config) {
    auto jr_cfg = opts.jobrunner_config();
    if (!jr_cfg) return Fail(jr_cfg.error());
    // Every mail the runner sends, whoever published it, is held against the back end's blocked
    // addresses (zarnexdata's report mails too), a set this process keeps up to date.
    std::function<bool(std::string_view)> blocked;
    if (services && services->EmailService()) {
      blocked = [set = services->EmailService()->Blocked()](std::string_view recipients) {
        return set && set->Catches(recipients);
      };
    }
    auto jr = jobrunner::Start(server->Logs().BackendLogs(), std::move(*jr_cfg), ctx, std::move(blocked));
    if (!jr) return Fail(Errorf("failed init jobrunner: {}", jr.error()));
    server->KeepAlive(*jr);
  }

  std::string missing;
  for (const auto& name : Server::NotBuilt()) {
    if (!missing.empty()) missing += ", ";
    missing += name;
  }
  if (!missing.empty()) {
    server->Logs().BackendLogs().WithField("notBuilt", missing).Warn("start-up skips what this build does not contain");
  }
  return server;
}


// Everything one run shares with the service control task, which may outlive RunServer when the
// run ends on an error (the control loop then waits for requests that will not come).
struct RunState {
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::condition_variable> cv = std::make_shared<std::condition_variable>();
  OneSlot<ServiceHost*> srv_ch;
  OneSlot<Error> err_ch;
  std::unique_ptr<ServiceWrapper> wrapper;
  std::atomic<bool> runner_done{false};
  // Last, so that it goes first: its tasks still send on the channels while they stop.
  std::unique_ptr<Server> server;
};

Error RunServer(const Context& ctx, config::Config cfg, const ServerOptions& opts,
                std::function<void()> on_clean_exit) {
  auto interactive = IsInteractive();
  if (!interactive) return interactive.error();
  LogToSyslog("info", fmt::format("interactive mode: {}", *interactive));
  const std::string app = cfg.App().AppName;
  if (!*interactive) RegisterEventSource(app);

  LogToSyslog("info", fmt::format(
                          "Create {} server...if the base is unavailable, it will be wait 15 minutes for connect", app));
  auto server = NewRerozServer(ctx, cfg, opts);
  if (!server) {
    // A stop request while start-up waited (for the database): nothing runs yet, the stop is done.
    if (ctx.Done()) {
      LogToSyslog("info", "stop requested during start-up: " + server.error().Message());
      return Error();
    }
    AbortWithPanic(server.error().Message());
  }

  auto st = std::make_shared<RunState>();
  st->server = std::move(*server);
  st->srv_ch.ShareWaitWith(st->mu, st->cv);
  st->err_ch.ShareWaitWith(st->mu, st->cv);
  st->server->SetErrorChannel(&st->err_ch);
  st->wrapper = std::make_unique<ServiceWrapper>(*st->server, st->srv_ch, st->err_ch, st->server->Logs().BackendLogs(),
                                                 opts.child_paths);
  // The neighbours are given their time to start (the uploader is a child of this process), then
  // each one that does not answer is named.
  st->server->StartNeighbourCheck(Neighbours(st->server->Config()), opts.neighbour_patience);
  // The end of the process context (a terminating signal) is a stop request at any moment of
  // start-up, also before the runner has begun to listen for signals itself.
  DoneRegistration stop_link = ctx.OnDone([st] { st->wrapper->RequestStop(); });

  const bool console = *interactive;
  std::thread runner([st, app, console, on_clean_exit] {
    Error err = console ? RunConsole(app, *st->wrapper) : RunServiceManager(app, *st->wrapper);
    if (!err && on_clean_exit) on_clean_exit();
    {
      std::lock_guard lock(*st->mu);
      st->runner_done = true;
    }
    st->cv->notify_all();
  });

  const log::Logger& logger = st->server->Logs().BackendLogs();
  Error first;
  for (;;) {
    {
      std::unique_lock lock(*st->mu);
      st->cv->wait_for(lock, 200ms);
    }
    if (st->srv_ch.TryReceive()) logger.Info("all services started");
    if (auto e = st->err_ch.TryReceive()) {
      first = *e;
      break;
    }
    if (st->runner_done) {
      // The control loop ended cleanly and on_clean_exit returned (tests): nothing is left.
      runner.join();
      st->wrapper->StopServices();
      return Error();
    }
  }
  if (st->wrapper->StopRequested()) {
    // A requested stop ends the listeners with their closed errors; the stop itself decides.
    runner.join();
    return Error();
  }
  st->wrapper->StopServices();
  runner.detach();
  return first;
}

}  // namespace zc::cloud::main
