// The user application service beside its anchors, in one run against the test servers
// (ZC_TEST_PG_URL, ZC_TEST_REDIS_ADDR):
// - token renewal through the service (the blocker's check in Redis, the token checks, the user
//   read, the session row replaced in a transaction) beside pgbench sending the same statements
//   prepared;
// - the first synchronisation of an LDAP source whose directory (a slapd of the run's own) holds
//   5,000 users beside ldapsearch reading the same entries with the same page size, each with its
//   time and its peak resident size.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <fstream>
#include <future>
#include <regex>

#include "cloud/appservices/infrastructure/audit/audit.h"
#include "cloud/service/cron/cron.h"
#include "cloud/service/event/event.h"
#include "cloud/appservices/user/service.h"
#include "cloud/appservices/user/storeports.h"
#include "cloud/model/appcontext/appcontext.h"
#include "cloud/services/auth/assembly.h"
#include "cloud/services/otp/service.h"
#include "cloud/services/user/service.h"
#include "cloud/store/postgres/init.h"
#include "cloud/store/postgres/ldap_store.h"
#include "cloud/store/postgres/store.h"
#include "cloud/store/postgres/user_store.h"
#include "cloud/util/metrics/backend_metrics.h"
#include "cloud/util/timeutil.h"
#include "cloud/appservices/user/private_slapd.h"
#include "common/queue/queue.h"
#include "common/redis/client.h"
#include "support/pg_server.h"

namespace {

using namespace zc;
using namespace zc::appservices::user;
using bench::Must;
using bench::PgbenchTPS;

// Messages the services publish are dropped and reported as sent, so neither a login nor a
// synchronisation depends on a queue server.
class NoQueue final : public queue::Publisher {
 public:
  Error PublishEventJSON(const Context&, std::string_view, std::string_view) override { return {}; }
};

// The order of the members matters: db comes first, so it is destroyed after the store and the
// services that use it.
struct World {
  bench::RunDatabase db{"zc_bench_userapp"};
  std::shared_ptr<store::Store> store;
  std::shared_ptr<services::user::Service> users;
  std::shared_ptr<AppService> app;
  log::Logger log{log::StandardLogger().GetSink(), log::Level::Error};
  model::User user;
  std::string script = "/tmp/zc_bench_renewal.sql";

  World() {
    cloud::config::DbEnv env;
    env.URL = db.URL();
    env.MaxIdleConns = 4;
    env.MaxOpenConns = 8;
    auto s = store::InitPostgresStore(env, std::string(64, 'a'), log);
    Must(s ? Error() : s.error(), "store");
    store = *s;
    cloud::config::Config cfg;
    cfg.App().SensitiveDataSecretKeyHex = std::string(64, 'a');
    auto& a = cfg.Auth();
    a.AccessTokenSecret = "access-secret-access-secret-access-1";
    a.RefreshTokenSecret = "refresh-secret-refresh-secret-refresh";
    a.DomainTokenSecret = "domain-secret-domain-secret-domain-12";
    a.DeviceTokenSecret = "device-secret-device-secret-device-12";
    a.ShareTokenSecret = "share-secret-share-secret-share-12345";
    a.AccessTokenTTL.Value = std::chrono::hours(24);
    a.RefreshTokenTTL.Value = std::chrono::hours(24 * 30);
    // The blocker is switched on so that its check is part of each measured renewal. A renewal it
    // refused would come back as an error and end the benchmark.
    a.BlockTooManyTokenRefreshAttempts = true;
    a.TooManyTokenRefreshAttemptsLimit = 5000;
    a.BlockTooManyTokenRefreshAttemptsTimeoutMinutes = 5;
    redis::InitParams rp;
    // The variable is tested before use because a string cannot be built from a null pointer. Only
    // an unset variable selects the local default; one that is set but empty is passed on as it
    // is.
    rp.Addr = std::getenv("ZC_TEST_REDIS_ADDR") ? std::getenv("ZC_TEST_REDIS_ADDR") : "127.0.0.1:6379";
    auto r = redis::InitRedisClient(Context(), rp);
    Must(r ? Error() : r.error(), "redis");
    auto st = std::make_shared<store::UserServicePQStore>(store::UserPQStore(*store), store::LdapPQStore(*store));
    auto u = services::user::Service::New({.Cfg = cfg, .Logger = std::make_shared<log::Logger>(log), .Store = st});
    Must(u ? Error() : u.error(), "user service");
    users = *u;
    auto auth = services::auth::AuthService::New(
        {.Cfg = cfg, .Logger = log, .Store = store, .Redis = *r, .Metrics = metrics::InitBackendMetrics()});
    Must(auth ? Error() : auth.error(), "auth");
    auto publisher = std::make_shared<NoQueue>();
    auto otp = services::otp::Service::New(
        {.Cfg = cfg, .Redis = *r, .TotpStore = std::make_shared<store::UserPQStore>(*store), .Queue = publisher});
    Must(otp ? Error() : otp.error(), "otp");
    auto auditor = appservices::audit::AuditManager::New(false, publisher, log);
    auto n = NewStoreNeighbours(cfg, store, publisher, log);
    auto app_ = AppService::New({.Cfg = std::make_shared<cloud::config::Config>(cfg), .Logger = std::make_shared<log::Logger>(log),
                                 .Redis = *r, .Transactor = n.Transactor, .AuditService = *auditor,
                                 .InternalQueue = std::make_shared<BusEvents>(
                                     std::make_shared<event::Service>(std::make_shared<event::Bus>())),
                                 .Queue = n.Queue, .User = users,
                                 .Auth = *auth, .Otp = *otp, .UsersGroups = n.UsersGroups, .GlobalRoles = n.GlobalRoles,
                                 .Domains = n.Domains, .DomainRoles = n.DomainRoles, .DomainSync = n.DomainSync,
                                 .GlobalPerms = n.GlobalPerms, .DomainPerms = n.DomainPerms, .Email = n.Email,
                                 .Cron = *cron::Service::New("bench", cron::NewPQStore(store))});
    Must(app_ ? Error() : app_.error(), "app");
    app = *app_;
    auto ctx = appcontext::NewAppContext(Context(), log);
    // A default group has to exist before the first user is created below. The aggregate min(id)
    // without GROUP BY yields exactly one row, so exactly one group is inserted.
    Must(store->GetRunnerDB().ExecScript(
             "INSERT INTO user_groups (name, is_default, global_role_id) SELECT 'bench', true, min(id) FROM global_roles"),
         "group");
    model::UserCreateInternalParams cp;
    cp.Email = "renewal@example.com";
    cp.Name = "renewal";
    // BM_RenewTokenThroughTheService logs in with the same literal, so the two must be changed
    // together.
    cp.Password = "Bench pass 1!";
    cp.Locale = "en";
    cp.SpecifyPassword = true;
    auto made = users->CreateUser(*ctx, cp);
    Must(made ? Error() : made.error(), "user");
    user = made->first;
    // The statements of one renewal, as pgbench sends them prepared.
    std::ofstream f(script);
    // The id is known only after CreateUser, so the script is written last; the stream closes at
    // the end of the constructor, before pgbench can read the file. No session row is made here:
    // the UPDATE relies on the one belonging to the login as bench-client in the first benchmark.
    // Without a match it still succeeds but changes nothing, and pgbench would then measure less
    // work.
    f << fmt::format("SELECT * FROM users WHERE id = {} AND history_time IS NULL;\n", user.ID)
      << "BEGIN;\n"
      << fmt::format("UPDATE user_session SET refresh_token = md5(random()::text), expires_at = now() + interval '30 days' "
                     "WHERE client_id = 'bench-client' AND user_id = {} AND expires_at > now();\n",
                     user.ID)
      << "COMMIT;\n";
  }
  // The destructor body runs before the members are destroyed, so the path is still valid here.
  ~World() { std::remove(script.c_str()); }
};

// The world is built on the first call and shared from then on. The benchmarks that use it call
// this ahead of their loops, which keeps the set-up out of the timed part.
World& W() {
  static World w;
  return w;
}

void BM_RenewTokenThroughTheService(benchmark::State& state) {
  auto& w = W();
  auto ctx = appcontext::NewAppContext(Context(), w.log);
  auto login = w.app->Authenticate(*ctx, {.Email = w.user.Email, .Password = "Bench pass 1!", .ClientID = "bench-client",
                                          .ClientType = "web", .IP = "10.9.9.9"});
  // A login can succeed and still carry no tokens, so both cases are checked before the token is
  // read.
  if (!login || !login->AuthTokens) {
    state.SkipWithError(login ? "no tokens" : login.error().Message().c_str());
    return;
  }
  std::string refresh = login->AuthTokens->RefreshToken;
  for (auto _ : state) {
    auto c = appcontext::NewAppContext(Context(), w.log);
    // Each renewal yields the refresh token that the next one presents, so the iterations form a
    // chain and cannot be spread over threads sharing one login.
    auto next = w.app->RenewTokenByRefreshToken(*c, refresh, "10.9.9.9");
    if (!next) {
      state.SkipWithError(next.error().Message().c_str());
      break;
    }
    refresh = std::move(next->RefreshToken);
  }
  // kIsRate divides the count by the elapsed time, which is wall time because of UseRealTime, so
  // the figure can be set beside the transactions per second of pgbench.
  state.counters["renewals_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RenewTokenThroughTheService)->UseRealTime()->MinTime(5);

// The same store work without the service: the user read and the session row replaced in a
// transaction, through the store as the service calls it.
void BM_RenewalStoreWorkAlone(benchmark::State& state) {
  // The session is put together by hand with the client id and user of the login above, so the
  // update addresses the same session without any token being issued or checked.
  auto& w = W();
  auto ctx = appcontext::NewAppContext(Context(), w.log);
  model::UserSession s;
  s.ClientID = "bench-client";
  s.UserID = w.user.ID;
  s.ExpiresAt = util::TimeMachineTimeNow() + std::chrono::hours(24);
  for (auto _ : state) {
    auto c = appcontext::NewAppContext(Context(), w.log);
    auto u = store::UserPQStore(*w.store).GetUserByID(*c, w.user.ID);
    if (!u) {
      state.SkipWithError(u.error().Message().c_str());
      break;
    }
    Error err = w.store->DoInTx(*c, [&](model::DBContext& tx) -> Error {
      // The current token must be saved before the next line overwrites it, because the update
      // receives both the old and the new one.
      s.OldRefreshToken = s.RefreshToken;
      s.RefreshToken = std::to_string(state.iterations());
      auto n = w.store->UpdateSession(tx, s);
      // Returning an empty Error lets the transaction commit; an error from the update is passed
      // out through DoInTx and ends the benchmark.
      return n ? Error() : n.error();
    });
    if (err) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  state.counters["renewals_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RenewalStoreWorkAlone)->UseRealTime()->MinTime(5);

// Anchor: the store's round trips of one renewal, pgbench, prepared, one client.
void BM_PgbenchRenewalStatements(benchmark::State& state) {
  // pgbench repeats the script for five seconds by itself, so a single iteration is enough. The
  // time the library reports is the length of that whole run, and only the counter is meaningful.
  // The URL is quoted because it may contain characters special to a shell, such as the question
  // mark before its parameters.
  auto& w = W();
  double tps = 0;
  for (auto _ : state) {
    std::string out;
    auto got = PgbenchTPS(fmt::format("-c 1 -j 1 -T 5 -f {} '{}'", w.script, w.db.URL()), &out);
    if (!got) {
      state.SkipWithError(out.c_str());
      break;
    }
    tps = *got;
  }
  state.counters["renewals_per_s"] = tps;
}
BENCHMARK(BM_PgbenchRenewalStatements)->Iterations(1)->UseRealTime();

// This reads the peak resident size of this process, so the separate slapd is not included. For a
// line such as "VmHWM:   1234 kB", substr(6) drops the label, stol skips the blanks and stops at
// the unit, giving 1234. The result is 0 if the line is not found.
long PeakKB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}
// On Linux, writing 5 to this file lowers the recorded peak to the current resident size. The
// temporary stream closes at the end of the statement, so the reset is done before the next PeakKB
// call. A failed write is not reported, and growth would then count from the older peak.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The first synchronisation of a source whose directory holds range(0) users, all imported.
void BM_LdapSyncThroughTheService(benchmark::State& state) {
  auto& w = W();
  const int n = static_cast<int>(state.range(0));
  // The counter survives between calls, so each directory gets its own tag: the first, with 1,000
  // users in process 4242, is "r0n1000p4242x". All runs import into the one database of the shared
  // World.
  static int dir = 0;
  zc::appservices::user::testing::PrivateSlapd directory(n, 0, fmt::format("r{}n{}p{}x", dir++, n, ::getpid()));
  double seconds = 0;
  long peak = 0, before = 0;
  // Like the database, this number outlives a single run, so role, group and source names do not
  // repeat. Round 0 makes bench-ldap-0, ldap-admins-0 and the source bench-1000-0. It is
  // incremented only in the source name, after both scripts have used it; moving the increment up
  // would separate the membership from its group.
  static int round = 0;
  for (auto _ : state) {
    // Creating the administrator's rights and the source is preparation and stays out of the
    // measured time.
    state.PauseTiming();
    auto ctx = appcontext::NewAppContext(Context(), w.log);
    Must(w.store->GetRunnerDB().ExecScript(fmt::format(
             "INSERT INTO global_roles (uid, name, permissions, rank) VALUES ('bench-ldap-{0}', 'bench ldap {0}', "
             "'manageLdapSources=>1'::hstore, 50); INSERT INTO user_groups (name, is_default, global_role_id) "
             "SELECT 'ldap-admins-{0}', false, id FROM global_roles WHERE uid = 'bench-ldap-{0}'",
             round)),
         "admin group");
    auto admin = w.user;
    Must(w.store->GetRunnerDB().ExecScript(fmt::format(
             "INSERT INTO users_user_groups (user_id, user_group_id) SELECT {}, id FROM user_groups WHERE name = 'ldap-admins-{}'",
             admin.ID, round)),
         "admin membership");
    auto src = directory.Source(fmt::format("bench-{}-{}", n, round++));
    // The check below expects all n directory users, so those outside any LDAP group have to be
    // imported as well.
    src.ImportNonGroupLdapUsers = true;
    auto made = w.app->CreateLdapSource(*ctx, admin, src);
    Must(made ? Error() : made.error(), "source");
    // The peak is reset only after the source exists, so the growth covers the synchronisation and
    // not the preparation.
    ResetPeak();
    before = PeakKB();
    // The start call takes a callback for the end of the work, and the wait below turns this into
    // a blocking measurement. The callback refers to this local promise, so the wait must also
    // come before the scope is left. If the callback were never called, the wait would not return.
    std::promise<void> done;
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    Must(w.app->StartSyncLdapSource(*ctx, made->ID, [&] { done.set_value(); }), "start");
    done.get_future().wait();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.PauseTiming();
    // The peak is read before the count query and the second synchronisation can raise it.
    peak = PeakKB();
    auto count = w.store->GetRunnerDB().Get<int64_t>(pg::Statement::Dynamic(
        fmt::format("SELECT count(*) FROM users WHERE ldap_source_id = {} AND history_time IS NULL", made->ID)));
    // The run of every later schedule: the same directory again, nothing to change.
    ResetPeak();
    const long beforeRepeat = PeakKB();
    // A promise can be fulfilled only once, so the second run needs its own.
    std::promise<void> again;
    const auto t1 = std::chrono::steady_clock::now();
    Must(w.app->StartSyncLdapSource(*ctx, made->ID, [&] { again.set_value(); }), "start again");
    again.get_future().wait();
    state.counters["repeat_seconds"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
    state.counters["repeat_peak_rss_growth_kb"] = static_cast<double>(PeakKB() - beforeRepeat);
    // The timer is started again before the loop can end, on the error path too, so each pause is
    // matched by a resume.
    state.ResumeTiming();
    // The callback carries no result, so the number of current rows for this source is what shows
    // whether the import was complete.
    if (!count || *count != n) {
      state.SkipWithError("not every user was imported");
      break;
    }
  }
  state.counters["seconds"] = seconds;
  state.counters["peak_rss_growth_kb"] = static_cast<double>(peak - before);
}
// A first synchronisation happens once per source, and every further iteration would need a new
// source, so the count is fixed instead of left to the library.
BENCHMARK(BM_LdapSyncThroughTheService)->Arg(1000)->Arg(5000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Anchor: ldapsearch reading the same entries, 500 to a page, its time and peak resident size.
void BM_LdapsearchSameEntries(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  // This benchmark builds its own directory and does not call W(), so it needs neither PostgreSQL
  // nor Redis.
  zc::appservices::user::testing::PrivateSlapd directory(n, 0);
  double seconds = 0;
  long peak = 0;
  for (auto _ : state) {
    // The clock starts before the fork, so the time includes starting the program as well as
    // reading the entries.
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
      // Only standard output is discarded, so messages ldapsearch writes to standard error remain
      // visible.
      int fd = ::open("/dev/null", O_WRONLY);
      ::dup2(fd, 1);
      ::execlp("ldapsearch", "ldapsearch", "-x", "-LLL", "-H", directory.URL().c_str(), "-D", "cn=admin,dc=sync,dc=test", "-w",
               "admin-secret", "-b", "dc=sync,dc=test", "-E", "pr=500/noprompt", "(objectClass=inetOrgPerson)", "entryDN", "uid",
               "cn", nullptr);
      ::_exit(127);
    }
    int status = 0;
    rusage ru{};
    ::wait4(pid, &status, 0, &ru);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Linux gives this value in kilobytes, the same unit as PeakKB. It is an absolute peak,
    // whereas the service benchmark reports growth over a starting size.
    peak = ru.ru_maxrss;
    // The exit code is meaningful only after a normal exit, so that is tested first. If the
    // program could not be started, the child exits with 127 and is caught here as well.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("ldapsearch failed");
  }
  // Both counters hold the values of the last of the three iterations, not a mean.
  state.counters["seconds"] = seconds;
  state.counters["peak_rss_kb"] = static_cast<double>(peak);
}
BENCHMARK(BM_LdapsearchSameEntries)->Arg(1000)->Arg(5000)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
