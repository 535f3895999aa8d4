/*
 * Builds the user application service on real parts: one migrated database per test process, the
 * test Redis and a publisher that records. AppWorld::Get makes the database once, and NewInstance
 * then puts a fresh set of services over it, so several instances in one test behave like several
 * back ends sharing their data. Tests create users and role groups through the helpers, call the
 * service with a context from Ctx, and read the effects back from the audit record, the recorded
 * publications, SQL or the deletion counter. Settings, providers and the captcha verifier must be
 * in place before NewInstance runs.
 */
#include "app_fixture.h"

#include "cloud/services/error_key.h"

#include <atomic>
#include <random>
#include <regex>

#include <unistd.h>

#include "cloud/service/cron/cron.h"
#include "cloud/store/postgres/init.h"
#include "cloud/store/postgres/role_store.h"

namespace zc::appservices::user::testing {

using namespace std::chrono_literals;

// Returns a new value on each call, so a test can change its copy through NewInstance's adjust
// without touching other tests.
cloud::config::Config AppConfig() {
  cloud::config::Config cfg;
  cfg.App().AppName = "zezer-avivo";
  cfg.App().BasePath = "https://cloud.example.com";
  cfg.App().AuditMode = true;
  cfg.App().SensitiveDataSecretKeyHex = std::string(64, 'a');
  // This has to be a reference: the assignments below must land in cfg, which is what gets
  // returned.
  auto& a = cfg.Auth();
  a.LoginPassword = true;
  a.AccessTokenSecret = "access-secret-access-secret-access-1";
  a.RefreshTokenSecret = "refresh-secret-refresh-secret-refresh";
  a.DomainTokenSecret = "domain-secret-domain-secret-domain-12";
  a.DeviceTokenSecret = "device-secret-device-secret-device-12";
  a.ShareTokenSecret = "share-secret-share-secret-share-12345";
  a.AccessTokenTTL.Value = std::chrono::hours(24);
  a.RefreshTokenTTL.Value = std::chrono::hours(24 * 30);
  a.SessionsCloseTokenTTL.Value = std::chrono::hours(1);
  a.PasswordRecoveryTTL.Value = std::chrono::hours(1);
  a.BlockUserFailLoginAttempts = true;
  a.FailLoginAttemptsLimit = 5;
  a.FailLoginAttemptsIntervalMinutes = 15;
  a.BlockTooManyPasswordResetAttempts = true;
  a.TooManyPasswordResetAttemptsLimit = 5;
  a.TooManyPasswordResetAttemptsIntervalMinutes = 15;
  a.BlockTooManyTokenRefreshAttempts = true;
  // Far above the limits of 5 used for logins and password resets, so a test that wants this block
  // to trigger should lower it through adjust.
  a.TooManyTokenRefreshAttemptsLimit = 5000;
  a.BlockTooManyTokenRefreshAttemptsTimeoutMinutes = 5;
  a.Mode2FA = "email";
  a.Coverage2FA = "admins";
  a.OtpExpireSeconds = 180;
  a.OtpLoginAttemptsLimit = 3;
  a.OtpLoginSuspendExpireMinutes = 60;
  a.TOTPIssuer = "Zarnex";
  // Every mail kind has a template, so every mail can be composed.
  for (auto* loc : {&cfg.Email().En, &cfg.Email().Ru}) {
    // Both languages get the same template names, so a template name in a sent mail does not tell
    // which language was chosen.
    loc->SendOTP = "tpl-otp";
    loc->ManyFailedLoginAttempts = "tpl-many-failed";
    loc->SessionsClosing = "tpl-sessions-closing";
    loc->EmailConfirm = "tpl-email-confirm";
    loc->RecoveryConfirm = "tpl-recovery";
    loc->PasswordChanged = "tpl-password-changed";
    loc->NeedSetupPassword = "tpl-need-setup";
  }
  return cfg;
}

// The first call does the whole setup and later calls return the same object. The database is
// declared before the world because the initialiser reads its URL. The world is allocated and not
// deleted, so its store handle is not torn down among the static destructors at exit.
AppWorld& AppWorld::Get() {
  static zc::testing::TempDatabase database{store::Migrations()};
  static AppWorld* world = [] {
    auto* w = new AppWorld();
    cloud::config::DbEnv env;
    env.URL = database.URL();
    env.MaxIdleConns = 4;
    env.MaxOpenConns = 32;
    // The key is the same string AppConfig sets as SensitiveDataSecretKeyHex; change both together
    // so that the store and the services keep working with one key. The logger writes to the
    // standard sink, but only at level Panic, which keeps routine store messages out of the test
    // output.
    auto s = store::InitPostgresStore(env, std::string(64, 'a'), log::Logger(log::StandardLogger().GetSink(), log::Level::Panic));
    if (!s) {
      std::fprintf(stderr, "app fixture: %s\n", s.error().Message().c_str());
      // Get must return a usable world and no test can run without one, so a failed setup ends the
      // process instead of failing a single test.
      std::abort();
    }
    w->db = *s;
    w->url = database.URL();
    // Groups of the fixture: one per global role the store seeds, and two with session limits.
    const char* sql = R"SQL(
INSERT INTO user_groups (id, name, is_default, global_role_id)
  SELECT 900 + row_number() OVER (ORDER BY id), 'role-' || name, uid <> 'aa225a98-d7a6-48be-903b-196a09dfcb7e' AND
         id = (SELECT min(id) FROM global_roles WHERE uid <> 'aa225a98-d7a6-48be-903b-196a09dfcb7e'), id
  FROM global_roles;
INSERT INTO user_groups (id, name, is_default, global_role_id, session_count_web)
  SELECT 950, 'web-1', false, min(id), 1 FROM global_roles WHERE uid <> 'aa225a98-d7a6-48be-903b-196a09dfcb7e';
INSERT INTO user_groups (id, name, is_default, global_role_id, session_count_web)
  SELECT 951, 'web-3', false, min(id), 3 FROM global_roles WHERE uid <> 'aa225a98-d7a6-48be-903b-196a09dfcb7e';
)SQL";
    // Every test process has a database of its own but shares Redis, whose counters and parked
    // logins are keyed by user id: ids start at a random point so that processes never share one.
    std::random_device rd;
    // The remainder is taken first and then multiplied, so possible starts lie 1000 apart: a
    // remainder of 7 gives 7001 and 8 gives 8001. The largest start is 999999999999001, well
    // inside a signed 64-bit id.
    const uint64_t start = ((static_cast<uint64_t>(rd()) << 16) ^ rd()) % 1000000000000ULL * 1000 + 1;
    // Lies between 1 and 2000000000, which still fits a signed 32-bit integer and leaves over 147
    // million ids above it.
    const uint32_t small = rd() % 2000000000u + 1;
    // LDAP sources and groups likewise: their sync states and locks live in Redis under their ids.
    const std::string restart = "ALTER SEQUENCE users_id_seq RESTART WITH " + std::to_string(start) +
                                "; ALTER SEQUENCE ldap_sources_id_seq RESTART WITH " + std::to_string(small) +
                                "; ALTER SEQUENCE ldap_groups_id_seq RESTART WITH " + std::to_string(small);
    if (auto err = w->db->GetRunnerDB().ExecScript(restart)) {
      std::fprintf(stderr, "app fixture: %s\n", err.Message().c_str());
      std::abort();
    }
    // Group ids are 900 plus the role's position by id. With roles 1, 2 and 3, where role 1 has
    // the excluded uid, the groups are 901, 902 and 903, and 902 is the default one. Positions up
    // to 49 stay below the fixed ids 950 and 951, so a fiftieth seeded role would need those two
    // moved.
    if (auto err = w->db->GetRunnerDB().ExecScript(sql)) {
      std::fprintf(stderr, "app fixture: %s\n", err.Message().c_str());
      std::abort();
    }
    return w;
  }();
  return *world;
}

HeardDeletions::HeardDeletions()
    : bus_(std::make_shared<event::Service>(std::make_shared<event::Bus>(event::Bus::Options{.threads = 1}))) {
  // The handler holds its own shared pointer to the state, so a delivery that arrives while this
  // object is being destroyed still finds the mutex and maps alive. Subscribing yields an error
  // value, which is false on success. Id 0 is reserved for marks and is never counted as a user.
  EXPECT_FALSE(bus_->SubscribeUserDeleted([st = st_](int64_t id) {
    std::lock_guard lock(st->mu);
    if (id == 0) {
      ++st->marks;
    } else {
      ++st->times[id];
    }
    st->cv.notify_all();
  }));
}

// Marks are counted over the object's whole life. The second call waits for two marks, so a late
// first one cannot satisfy it. The times are not reset either: a user heard once before and once
// after an earlier call is reported with 2.
std::map<int64_t, int> HeardDeletions::Settled() {
  const int want = ++sent_;
  auto ctx = appcontext::NewAppContext(Context(), log::StandardLogger());
  bus_->PublishUserDeleted(*ctx, 0);
  std::unique_lock lock(st_->mu);
  // The condition is tested before sleeping, so a mark delivered between the publication and the
  // lock is not missed.
  if (!st_->cv.wait_for(lock, std::chrono::seconds(30), [&] { return st_->marks >= want; })) {
    ADD_FAILURE() << "the event bus did not deliver its mark";
    return {};
  }
  return st_->times;
}

void AppTest::SetUp() {
  log = log::Logger(lines, log::Level::Debug);
  redis::InitParams p;
  p.Addr = zc::testing::RedisAddr();
  auto c = redis::InitRedisClient(Context(), p);
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an empty
  // Redis client.
  ASSERT_TRUE(c) << c.error().Message();
  redis = *c;
}

// The cron manager without an election: this process runs its jobs.
std::shared_ptr<cron::Service> TestCron(std::shared_ptr<store::Store> db, log::Logger log) {
  auto c = cron::Service::New("test", cron::NewPQStore(db), {cron::WithLogger(log)});
  EXPECT_TRUE(c) << c.error().Message();
  EXPECT_FALSE((*c)->Start());
  return *c;
}

// Checks use EXPECT because ASSERT needs a function returning void. Each call also starts a cron
// service and creates a new publisher and event bus, so what one instance publishes is not mixed
// with another's.
AppTest::Instance AppTest::NewInstance(const std::function<void(cloud::config::Config&)>& adjust, bool withRedis) {
  Instance in;
  in.cfg = AppConfig();
  // Runs before any service is built, so all of them start from the adjusted settings.
  if (adjust) adjust(in.cfg);
  in.published = std::make_shared<RecordingPublisher>();
  auto db = AppWorld::Get().db;
  auto st = std::make_shared<store::UserServicePQStore>(store::UserPQStore(*db), store::LdapPQStore(*db));
  auto users = services::user::Service::New({.Cfg = in.cfg, .Logger = std::make_shared<log::Logger>(log), .Store = st});
  EXPECT_TRUE(users) << users.error().Message();
  in.users = *users;
  // The same choice goes to the auth, one-time code and application services; withRedis false
  // gives all three a null client.
  redis::ClientPtr r = withRedis ? redis : nullptr;
  // Made on the first call and passed to the auth service of each later instance as well.
  static auto registry = metrics::InitBackendMetrics();
  auto auth = services::auth::AuthService::New({.Cfg = in.cfg,
                                                .Logger = log,
                                                .Store = db,
                                                .Redis = r,
                                                .Metrics = registry,
                                                .Providers = providers.value_or(services::auth::ProviderOptions{}),
                                                .Social = social.value_or(services::auth::SocialEndpoints{})});
  EXPECT_TRUE(auth) << auth.error().Message();
  in.auth = *auth;
  auto otp = services::otp::Service::New(
      {.Cfg = in.cfg, .Redis = r, .TotpStore = std::make_shared<store::UserPQStore>(*db), .Queue = in.published});
  EXPECT_TRUE(otp) << otp.error().Message();
  in.otp = *otp;
  auto audit = audit::AuditManager::New(in.cfg.App().AuditMode, in.published, log);
  auto n = NewStoreNeighbours(in.cfg, db, in.published, log);
  // The configuration is copied here, so changing in.cfg afterwards does not reach the application
  // service. The internal queue wraps this instance's own bus, which is why in.deleted hears the
  // deletions this service announces.
  InitParams p{.Cfg = std::make_shared<cloud::config::Config>(in.cfg),
               .Logger = std::make_shared<log::Logger>(log),
               .Redis = r,
               .Transactor = n.Transactor,
               .AuditService = *audit,
               .InternalQueue = std::make_shared<BusEvents>(in.deleted->Bus()),
               .Queue = n.Queue,
               .User = in.users,
               .Auth = in.auth,
               .Otp = in.otp,
               .UsersGroups = n.UsersGroups,
               .GlobalRoles = n.GlobalRoles,
               .Domains = n.Domains,
               .DomainRoles = n.DomainRoles,
               .DomainSync = n.DomainSync,
               .GlobalPerms = n.GlobalPerms,
               .DomainPerms = n.DomainPerms,
               .Email = n.Email,
               .Cron = TestCron(db, log),
               .Captcha = captcha};
  auto app = AppService::New(std::move(p));
  EXPECT_TRUE(app) << app.error().Message();
  in.app = *app;
  return in;
}

std::shared_ptr<appcontext::AppContext> AppTest::Ctx(const std::string& ip) {
  auto ctx = appcontext::NewAppContext(Context(), log);
  auto msg = model::NewAuditMessage("");
  msg->IPAddress = ip;
  msg->TimeZone = "Europe/Berlin";
  // The context stores a shared pointer, so AuditOf returns this very record, including whatever
  // the service wrote into it during the call.
  ctx->AddValueToContext(audit::kAuditKey, msg);
  return ctx;
}

// The key and the stored type must both match what Ctx put in. A context without a record gives
// null.
std::shared_ptr<model::AuditMessage> AppTest::AuditOf(const std::shared_ptr<appcontext::AppContext>& ctx) const {
  const auto* m = ctx->GetContext().ValueAs<std::shared_ptr<model::AuditMessage>>(audit::kAuditKey);
  return m ? *m : nullptr;
}

// The process id separates parallel test processes and the counter separates calls within one. In
// process 4711, "bob" becomes bob.4711.0 before the @ sign, then bob.4711.1.
std::string AppTest::Unique(const std::string& name) const {
  static std::atomic<int> n{0};
  return name + "." + std::to_string(::getpid()) + "." + std::to_string(n++) + "@example.com";
}

// Goes through the user service of a throwaway instance without Redis, and the user is then
// visible to other instances through the shared database. Groups are added directly in the store
// afterwards, so the returned model is as CreateUser gave it.
model::User AppTest::MakeUser(const std::string& name, const std::string& password, std::vector<int64_t> groups) {
  auto in = NewInstance({}, false);
  auto ctx = appcontext::NewAppContext(Context(), log);
  model::UserCreateInternalParams p;
  p.Email = Unique(name);
  p.Name = name;
  p.Password = password;
  p.Locale = "en";
  p.SpecifyPassword = true;
  auto made = in.users->CreateUser(*ctx, p);
  EXPECT_TRUE(made) << made.error().Message();
  if (!made) return {};
  if (!groups.empty()) {
    EXPECT_FALSE(S().AddUserToGroups(*ctx, made->first.ID, groups));
  }
  return made->first;
}

int64_t AppTest::MakeRoleGroup(const std::string& name, const std::vector<std::string>& perms, int64_t rank,
                               bool deprecated) {
  const std::string unique = Unique(name);
  std::string hstore;
  // Two permissions "view" and "edit" become view=>1,edit=>1, while an empty list is stored as
  // NULL and not as an empty hstore. Names and permissions go into the SQL as they stand, so pass
  // plain words.
  for (const auto& p : perms) hstore += (hstore.empty() ? "" : ",") + p + "=>1";
  auto role = Text("INSERT INTO global_roles (uid, name, permissions, rank, deprecated) VALUES (md5('" + unique +
                   "'), 'role " + unique + "', " + (perms.empty() ? std::string("NULL") : "'" + hstore + "'::hstore") +
                   ", " + std::to_string(rank) + ", " + (deprecated ? "true" : "false") + ") RETURNING id::text");
  auto group = Text("INSERT INTO user_groups (name, is_default, global_role_id) VALUES ('group " + unique +
                    "', false, " + role + ") RETURNING id::text");
  return std::stoll(group);
}

// Looks from the newest message to the oldest, and through all SMS before mail, so an SMS code
// wins even when a mail was sent later. Gives an empty string when no code is found.
std::string AppTest::LastCode(const RecordingPublisher& p) {
  for (const char* subject : {"reroz.notification.sms", "reroz.notification.email"}) {
    auto sent = p.On(subject);
    std::smatch m;
    for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
      // The quotes are matched with a backslash before them because the mail data is JSON held
      // inside a JSON string: otp\":\"482913\" yields 482913.
      static const std::regex mail(R"(otp\\":\\"([0-9]+)\\")");
      static const std::regex sms(R"(verification code: ([0-9]+))");
      if (std::regex_search(it->body, m, mail) || std::regex_search(it->body, m, sms)) return m[1];
    }
  }
  return "";
}

std::string AppTest::Text(const std::string& sql) {
  auto ctx = appcontext::NewAppContext(Context(), log);
  // The value is read as a string, so queries for other types cast it, as MakeRoleGroup does with
  // id::text. A failure is recorded together with the SQL, and the caller gets an empty string.
  auto v = S().GetRunnerDB().Get<std::string>(pg::Statement::Dynamic(sql));
  EXPECT_TRUE(v) << sql << ": " << v.error().Message();
  return v ? *v : std::string();
}

void AppTest::Exec(const std::string& sql) { EXPECT_FALSE(S().GetRunnerDB().ExecScript(sql)) << sql; }

std::string AppTest::KeyOf(const Error& err) { return services::testing::Key(err); }

int AppTest::StatusOf(const Error& err) { return services::testing::Status(err); }

}  // namespace zc::appservices::user::testing
