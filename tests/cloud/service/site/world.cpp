/*
 * Sets up a running site service for tests and gives them helpers to seed data and watch results.
 * The constructor fills a configuration, has InitServices build the services from it, then opens a
 * second queue connection that plays the hosting manager and hangs two taps on it. Seeding helpers
 * write rows by SQL and go through the store or the services where the real code path matters.
 * Queue traffic arrives asynchronously, so Tap::Wait and World::Reply poll until a deadline.
 */
#include "world.h"

#include <unistd.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cloud/service/domain/ports.h"
#include "cloud/service/domain/service.h"
#include "cloud/services/auth/assembly.h"
#include "cloud/services/domainrole/service.h"
#include "cloud/store/postgres/init.h"
#include "cloud/store/postgres/store.h"
#include "cloud/store/postgres/user_store.h"
#include "cloud/util/metrics/backend_metrics.h"
#include "common/commonutil/requestid.h"
#include "support/nats_server.h"
#include "support/servers.h"
#include "../../services/error_key.h"

namespace zc::service::site::testing {

using namespace std::chrono_literals;

std::string KeyOf(const Error& err) { return services::testing::Key(err); }

// The handler keeps a bare pointer to this tap, so the tap has to stay alive as long as the queue
// may deliver. The mutex guards raw_ between the delivering side and the test that reads it.
Tap::Tap(::zc::queue::Queue& q, const std::string& subject) {
  ::zc::queue::model::ListenEventParams p;
  // An empty Error means success here. A failed subscription is recorded as a test failure, but
  // the tap is still constructed and simply stays empty.
  auto err = q.Backend().ListenForEvent(subject, p, [this](std::string_view body) {
    std::lock_guard l(mu_);
    raw_.emplace_back(body);
    return Error();
  });
  EXPECT_FALSE(err) << err.Message();
}

std::vector<std::string> Tap::Raw() {
  std::lock_guard l(mu_);
  return raw_;
}

// Works on the copy that Raw() returns, so the lock is not held while parsing. A message that is
// not a JSON object with an object under "payload" makes this throw.
std::vector<boost::json::object> Tap::Payloads() {
  std::vector<boost::json::object> out;
  for (const auto& r : Raw()) {
    auto v = boost::json::parse(r);
    out.push_back(v.as_object().at("payload").as_object());
  }
  return out;
}

size_t Tap::Count() {
  std::lock_guard l(mu_);
  return raw_.size();
}

// Polls every 10 ms on the steady clock, which changes of the system time do not move. With n = 0
// and a positive limit it returns true at once.
bool Tap::Wait(size_t n, std::chrono::milliseconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (Count() >= n) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One more look after the deadline catches a message that came during the last sleep; with a
  // limit of zero it is the only look.
  return Count() >= n;
}

namespace {

log::LogMap Logs() { return log::InitLogs("fatal", "", "test"); }

Result<std::shared_ptr<store::Store>> Open(const cloud::config::Config& c, const log::Logger& l, const Context& x) {
  auto s = store::InitPostgresStore(c.Db(), c.App().SensitiveDataSecretKeyHex, l, x);
  if (!s) return Fail(Errorf("failed init postgres store: {}", s.error()));
  return *s;
}

// Answers with default amounts and no error whatever ids are asked for, so callers see a
// successful count instead of a failed lookup.
class NoCounts final : public domain::ConfigSync {
 public:
  Result<domain::ObjectsAmounts> GetVMSObjectsAmount(model::DBContext&, const std::vector<int64_t>&,
                                                     const std::vector<std::string>&) override {
    return domain::ObjectsAmounts{};
  }
};

}  // namespace

World::World(std::function<void(ServicesContext&)> before_subscribe) : db_(store::Migrations()) {
  cloud::config::Config cfg;
  auto& app = cfg.App();
  // The process id keeps the names of test processes running side by side apart.
  app.AppName = "zezer-avivo-sites-" + std::to_string(::getpid());
  app.AppType = "local";
  // The scheme whose administrator holds every domain permission, the container ones among them.
  app.RoleSchemeName = "test";
  app.SecuritySyncSubsCount = 1;
  // The value must consist of hex digits: 64 of them stand for 32 bytes. The token secrets below
  // are plain text, so a letter such as 'g' is fine there.
  app.SensitiveDataSecretKeyHex = std::string(64, 'a');
  app.PlatformCalculatorAddr = calc_.Addr();
  app.PlatformCalculatorScheme = "http";
  app.PlatformCalculatorCPUModel = "Intel Core i3-10300 (3700 MHz)";
  app.PlatformCalculatorMaxCPULoadPerServer = 70;
  cfg.Db().URL = db_.URL();
  cfg.Notifications().UnsubscribeTokenSecretHex = std::string(64, 'b');
  cfg.Auth().AccessTokenSecret = std::string(40, 'c');
  cfg.Auth().RefreshTokenSecret = std::string(40, 'd');
  cfg.Auth().DomainTokenSecret = std::string(40, 'e');
  cfg.Auth().DeviceTokenSecret = std::string(40, 'f');
  cfg.Auth().ShareTokenSecret = std::string(40, 'g');
  cfg.RateLimit().RedisAddr = zc::testing::RedisAddr();
  // Must be the same server as the manager's connection below, or commands and replies would never
  // meet.
  cfg.Queue().JetStreamURLs = {zc::testing::OwnNatsURL()};
  InitOptions o;
  o.open_store = Open;
  o.migrate_roles = [](model::DBContext&) { return Error(); };
  // The lambda copies cfg at this point, so settings have to be complete above; a later change to
  // cfg would not reach the auth service.
  o.build_identity = [cfg](ServicesContext& sc) -> Error {
    auto auth = services::auth::AuthService::New(
        {.Cfg = cfg, .Logger = sc.LogMap().BackendLogs(), .Store = sc.Store(), .Metrics = sc.Metrics()});
    if (!auth) return auth.error();
    sc.SetIdentityServices(*auth, nullptr, nullptr);
    return Error();
  };
  // The configuration sync service mirrors VMS nodes this test has none of: it counts nothing
  // unless the test sets counts of its own.
  o.before_subscribe = [hook = std::move(before_subscribe)](ServicesContext& sc) {
    // Set before the hook runs, so that a hook which sets its own ConfigSync has the last word.
    sc.SetConfigSync(std::make_shared<NoCounts>());
    // The hook is empty by default, and calling an empty std::function throws.
    if (hook) hook(sc);
  };
  auto built = InitServices(cfg, Logs(), std::move(o));
  if (!built) {
    ADD_FAILURE() << built.error().Message();
    return;
  }
  sc_ = built->first;
  ::zc::queue::NewQueueParams p;
  p.Logger = log::Logger(log::StandardLogger().GetSink(), log::Level::Panic);
  p.ServiceName = "vsaasmanager-standin";
  p.JetStreamURLs = {zc::testing::OwnNatsURL()};
  auto q = ::zc::queue::NewQueueV2(std::move(p));
  if (!q) {
    ADD_FAILURE() << q.error().Message();
    return;
  }
  // The taps subscribe through this connection, so it has to be in place first.
  manager_ = std::move(*q);
  commands_ = std::make_unique<Tap>(*manager_, "reroz.container.modify");
  site_commands_ = std::make_unique<Tap>(*manager_, "reroz.domain.site.modify");
}

// Members are destroyed in reverse order, the taps before manager_, while its handlers still point
// into the taps. Listening therefore stops first. The null check covers a constructor that
// returned early.
World::~World() {
  if (manager_) manager_->StopListening();
}

store::Store& World::S() { return *sc_->Store(); }

std::shared_ptr<model::DBContext> World::Ctx() {
  return sc_->CreateContext(Context().WithValue(std::string(commonutil::kXRequestIDKey), std::string("req-site")));
}

// The query has to yield one text value, hence the ::text casts in callers. On failure the result
// is "", on which Int() throws because std::stoll finds no number.
std::string World::Text(const std::string& sql) {
  auto v = S().GetRunnerDB().Get<std::string>(pg::Statement::Dynamic(sql));
  EXPECT_TRUE(v) << sql << ": " << v.error().Message();
  return v ? *v : std::string();
}

void World::Exec(const std::string& sql) { EXPECT_FALSE(S().GetRunnerDB().ExecScript(sql)) << sql; }

// The name is spliced into the SQL unescaped, so it must not hold a single quote. The counter
// keeps emails distinct: the first "holder" may become "holder.0", the next user gets 1. The user
// is read back through the store to obtain the model the services work with.
model::User World::MakeUser(const std::string& name) {
  static std::atomic<int> n{0};
  const std::string email = name + "." + std::to_string(n++) + "@example.com";
  const std::string id = Text("INSERT INTO users (name, surname, password, email, zn_password, locale, create_time) VALUES ('" +
                              name + "', '', 'h', '" + email + "', '', 'en', now()) RETURNING id::text");
  Exec("INSERT INTO user_nodes (path, name, user_id) VALUES ('1.u" + id + "', '" + email + "', " + id + ")");
  auto ctx = Ctx();
  auto u = store::UserPQStore(S()).GetUserByID(*ctx, std::stoll(id));
  EXPECT_TRUE(u) << u.error().Message();
  return u ? *u : model::User{};
}

// Links three rows: a role with the permission, a group carrying that role, and the user's
// membership. The counter fills the last twelve digits of the uid, so the first call ends in
// 000000000100 and repeated calls do not collide.
void World::GiveGlobal(const model::User& u, const std::string& perm) {
  static std::atomic<int> n{0};
  const std::string uid = "0c0ffee0-0000-4000-8000-" + fmt::format("{:012d}", 100 + n++);
  Exec("INSERT INTO global_roles (uid, name, permissions, rank) VALUES ('" + uid + "', 'r" + uid + "', '" + perm +
       "=>1', 20)");
  const std::string group = Text("INSERT INTO user_groups (name, is_default, global_role_id) SELECT 'g" + uid +
                                 "', false, id FROM global_roles WHERE uid = '" + uid + "' RETURNING id::text");
  Exec("INSERT INTO users_user_groups (user_id, user_group_id) VALUES (" + std::to_string(u.ID) + ", " + group + ")");
}

model::Domain World::Managed(const model::User& creator, const std::string& name, const std::string& cluster,
                             bool encrypted) {
  GiveGlobal(creator, "createManagedDomains");
  // The field's id is looked up in the migrated database instead of being assumed.
  const int64_t nameField = Int("SELECT id FROM domain_fields WHERE name = 'name'");
  auto d = sc_->Domains()->CreateManagedDomain(
      *Ctx(), creator,
      {.ArchiveEncryptionNeeded = encrypted, .ClusterName = cluster, .DomainManagedFields = {{.ID = nameField, .Value = name}}});
  EXPECT_TRUE(d) << d.error().Message();
  if (!d) return {};
  // The cluster the hosting manager runs the domain's containers on.
  Exec(fmt::format("UPDATE domain SET cluster_name = '{}' WHERE id = {}", cluster, d->ID));
  // The object was returned before the UPDATE, so its copy of the cluster name is brought in line
  // by hand.
  d->ClusterName = cluster;
  return *d;
}

model::User World::Holder(int64_t domainID, const std::vector<std::string>& perms) {
  auto u = MakeUser("holder");
  Grant(u, domainID, perms);
  return u;
}

void World::Grant(const model::User& u, int64_t domainID, const std::vector<std::string>& perms) {
  static std::atomic<int> n{0};
  std::vector<std::string> kv;
  for (const auto& p : perms) kv.push_back("\"" + p + "\"=>\"\"");
  const std::string path = "1.9" + std::to_string(n++);
  Exec("INSERT INTO role_nodes (path, name, vms_role_name, permissions) VALUES ('" + path + "', 'r" + path + "', 'r" +
       path + "', '" + fmt::format("{}", fmt::join(kv, ",")) + "')");
  cloud::config::Config cfg;
  auto roles = services::domainrole::Service::NewDomainRolesService({.Cfg = cfg, .Store = sc_->Store(), .AdminRolePath = path});
  EXPECT_TRUE(roles);
  auto ctx = Ctx();
  auto d = S().GetActiveByID(*ctx, domainID);
  EXPECT_TRUE(d);
  Error err = S().DoInTx(*ctx, [&](model::DBContext& tx) -> Error {
    // The time passed is a minute old, so it lies before the checks a test makes afterwards.
    auto id = (*roles)->AssignDefaultRole(tx, Time::Now() - std::chrono::minutes(1), *d, u);
    return id ? Error() : id.error();
  });
  EXPECT_FALSE(err) << err.Message();
}

std::string World::Status(int64_t containerID) {
  return Text("SELECT status FROM containers WHERE id = " + std::to_string(containerID));
}

// Returns as soon as the status matches, otherwise the last one seen after 10 s, so the caller
// still has to compare. If the container already has the wanted status, the first look succeeds
// and says nothing about the reply having been handled.
std::string World::Reply(const std::string& json, int64_t containerID, const std::string& want) {
  auto err = manager_->PublishEventJSON(Context(), "vsaasmanager.container.status", json);
  EXPECT_FALSE(err) << err.Message();
  std::string got;
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    got = Status(containerID);
    if (got == want) return got;
    std::this_thread::sleep_for(20ms);
  }
  return got;
}

// The single channel is named after the camera: "cam" gets the channel "cam.0".
model::VideoDeviceParams World::Camera(const std::string& name, const std::string& resolution,
                                       std::vector<std::string> detectors) {
  return {.ArchiveDepthDays = 30,
          .ChannelsCount = 1,
          .PercentRecordsPerDay = 50,
          .Channels = {{.Name = name + ".0",
                        .Streams = {{.Bitrate = 1, .CodecName = "H264", .Resolution = resolution,
                                     .Detectors = std::move(detectors), .Fps = 25}}}},
          .Type = "camera",
          .Name = name};
}

}  // namespace zc::service::site::testing
