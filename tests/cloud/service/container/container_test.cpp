/*
 * Starts the service container on temporary databases and checks its start order, its failures and
 * what the started services do with queue messages, stored passwords and domain sharing. Tests
 * take the configuration from BaseConfig, change the settings under test and call InitServices,
 * mostly through Start, which also writes the start steps to a Journal. The queue tests publish
 * JSON through a separate queue client and look for the effect in a Recorder behind fake services,
 * in the database and Redis, or in the mail messages that a Reader collects. Handling is
 * asynchronous, so these tests poll up to a time limit, and wait on after it where a surplus
 * message would be a failure.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "cloud/model/appcontext/appcontext.h"
#include "cloud/service/container/container.h"
#include "cloud/service/domain/service.h"
#include "cloud/service/cron/cron.h"
#include "cloud/service/queue/queue.h"
#include "cloud/service/role/service.h"
#include "cloud/store/postgres/init.h"
#include "cloud/store/postgres/store.h"
#include "cloud/util/discovery/discovery.h"
#include <map>
#include <set>

#include <boost/json.hpp>
#include "cloud/service/s2s/s2s.h"
#include "common/crypto/encryption.h"
#include "common/queue/queue.h"
#include "common/redis/client.h"
#include "common/xid.h"
#include "common/httpclient/loopback_server.h"
#include "support/nats_server.h"
#include "support/pgdb.h"
#include "support/servers.h"
#include "support/system.h"
#include "container_world.h"

namespace zc::service {
namespace {

using namespace std::chrono_literals;

using testing::BaseConfig;
using testing::Logs;
using testing::Open;
using testing::OwnQueue;

// Keeps the names of the start steps in the order they are reported. The hook captures this, so a
// Journal has to stay in place, neither moved nor destroyed, for as long as the hook can be
// called.
struct Journal {
  std::mutex mu;
  std::vector<std::string> steps;
  std::function<void(std::string_view)> Hook() {
    return [this](std::string_view s) {
      std::lock_guard l(mu);
      steps.emplace_back(s);
    };
  }
};

// Gives both halves of a start: the services context and the infrastructure under it. Tests that
// must put fakes in before the subscriptions fill in InitOptions themselves instead of calling
// this.
Result<std::pair<std::shared_ptr<ServicesContext>, InfrastructureServices>> Start(const cloud::config::Config& cfg,
                                                                                   Journal& journal,
                                                                                   Context ctx = Context()) {
  InitOptions o;
  o.ctx = ctx;
  o.open_store = Open;
  o.on_step = journal.Hook();
  // Role migration is replaced by a step that succeeds without doing anything. An empty Error
  // means success and a filled one tests as true, which is why calls that must succeed stand in
  // ASSERT_FALSE throughout these tests.
  o.migrate_roles = [](model::DBContext&) { return Error(); };
  return InitServices(cfg, Logs(), std::move(o));
}

// Gives an address for a dependency that should not answer. The port is looked up and not held, so
// the address should be used soon after the call.
std::string UnusedAddr() { return "127.0.0.1:" + std::to_string(zc::testing::FreeLoopbackPort()); }

TEST(ServiceContainer, BuildsInItsOrderAndHandsTheCronManagerToTheServices) {
  zc::testing::TempDatabase db;
  Journal journal;
  auto built = Start(BaseConfig(db), journal);
  ASSERT_TRUE(built) << built.error().Message();
  // The whole list is compared, so a step added, dropped, renamed or moved in the start has to be
  // changed here as well. The test of missing dependencies uses some of the same names as its last
  // steps.
  const std::vector<std::string> order = {"postgres store",        "redis client",     "service discovery",
                                          "cron manager",          "default domain limits", "url map",
                                          "event bus",             "tunnel connection registry", "tunnel service",
                                          "permission services",   "role service",        "price-calculator client", "hosting-manager client",
                                          "streaming service",     "metrics registry",      "configuration sync client", "e-mail service",
                                          "notification service",  "upload facade",         "audit service",       "exported-media service",
                                          "backup service",        "synchronisation service", "domain service",      "site service",        "device service",
                                          "plate-list service",    "user-groups service",   "face service",
                                          "queue service",
                                          "s2s service",           "queue subscriptions", "role scheme",
                                          "initial metric values"};
  EXPECT_EQ(journal.steps, order);
  // The names refer into built, which therefore has to live as long as they are used.
  auto& [sc, infra] = *built;
  ASSERT_TRUE(infra.PGStore && infra.RedisCli && infra.ServiceDiscovery);
  EXPECT_EQ(infra.ServiceDiscovery->Type(), "redis");  // no Consul address
  ASSERT_TRUE(sc->CronService() && sc->EventService() && sc->QueueService() && sc->S2SService());
  ASSERT_TRUE(sc->RODERManagerService() && sc->ZRPConnections() && sc->ZRPService());
  ASSERT_TRUE(sc->RoleService() && sc->GlobalPermsService() && sc->DomainPermsService() && sc->GlobalRoleService());
  ASSERT_TRUE(sc->Domains() && sc->AuditService() && sc->Sites() && sc->SiteService() && sc->CalculatorService());
  ASSERT_TRUE(sc->LPRService() && sc->UserGroupsService());
  EXPECT_FALSE(sc->SessionService()) << "no identity services in this build: no session rules over them";
  EXPECT_TRUE(NotBuiltServices().empty());
  // The two getters give the same object through different interfaces. The cast to DomainService
  // comes before the comparison because the addresses of a base and of its derived object may
  // differ.
  EXPECT_EQ(sc->DomainService().get(), static_cast<DomainService*>(sc->Domains().get()))
      << "the queue reactions reach the domain service";
  // No user yet: the domain role scheme was written in the role-scheme step.
  auto roles = infra.PGStore->GetRunnerDB().Get<int64_t>(pg::Statement::Dynamic("SELECT count(*) FROM role_nodes"));
  ASSERT_TRUE(roles);
  EXPECT_GT(*roles, 1);
  // The role service's start put its expired-policy job on the manager.
  EXPECT_GE(std::dynamic_pointer_cast<cron::Service>(sc->CronService())->ScheduledCount(), 1u);
  // The services register their stored job types on the running manager; a type registers once.
  ASSERT_FALSE(sc->CronService()->RegisterFuncForJobTypeAndRunRelatedJobs("sync_with_ldap_server",
                                                                          [](const cron::CronJob&) { return Error(); }));
  // The registration just above succeeded, so this identical one must be refused. The error
  // carries the job type, which tells a maintainer which of the registered types clashed.
  EXPECT_EQ(sc->CronService()
                ->RegisterFuncForJobTypeAndRunRelatedJobs("sync_with_ldap_server", [](const cron::CronJob&) { return Error(); })
                .Message(),
            "job type sync_with_ldap_server is already registered");
  // A request context for work without a request.
  auto ctx = sc->CreateContext();
  EXPECT_FALSE(ctx->GetXRequestID().empty());
  // A replaced queue service comes back exactly.
  auto former = sc->QueueService();
  // Replacing hands back a function that undoes it. A null service is allowed as the replacement,
  // and the getter then gives null until restore is called. Comparing with former shows that the
  // same object is back and not a new one.
  auto restore = sc->ReplaceQueueService(nullptr);
  EXPECT_FALSE(sc->QueueService());
  restore();
  EXPECT_EQ(sc->QueueService(), former);
}

TEST(ServiceContainer, LocalTypeHasNoDiscoveryAndRunsJobsWithoutElection) {
  zc::testing::TempDatabase db;
  auto cfg = BaseConfig(db);
  // The spaces belong to the case. With neither a Redis address nor a Consul address, a start of
  // the base type fails at service discovery, as the next test shows, so this start can only
  // succeed if the type is recognised in spite of the spaces.
  cfg.App().AppType = " local ";
  cfg.RateLimit().RedisAddr.clear();
  cfg.Queue().JetStreamURLs.clear();
  cfg.App().MmSize = 7;
  cfg.App().EventLimit = 9;
  Journal journal;
  auto built = Start(cfg, journal);
  ASSERT_TRUE(built) << built.error().Message();
  auto& [sc, infra] = *built;
  EXPECT_FALSE(infra.ServiceDiscovery);
  EXPECT_FALSE(infra.RedisCli);
  EXPECT_FALSE(sc->QueueService());
  // Discovery is not just absent from the result: its step is never reported. The subscriptions
  // step is likewise left out when there is no queue to subscribe on.
  EXPECT_EQ(std::count(journal.steps.begin(), journal.steps.end(), "service discovery"), 0);
  EXPECT_EQ(std::count(journal.steps.begin(), journal.steps.end(), "queue subscriptions"), 0);
  // The start copies these settings into values of the model namespace, outside the container.
  // MmSize 7 and EventLimit 9 arrive as set, while the e-mail limit, which this test leaves alone,
  // is 100.
  EXPECT_EQ(model::DefaultMMSize, 7);
  EXPECT_EQ(model::DefaultEmailLimit, 100);
  EXPECT_EQ(model::DefaultEventLimit, 9);
  // Without election this process runs its jobs. The job's count is shared with it: the job runs
  // on until the container goes, after this scope's locals.
  auto runs = std::make_shared<std::atomic<int>>(0);
  cron::CronJob job;
  job.CronCode = "@every 1s";
  job.Type = "probe";
  ASSERT_FALSE(sc->CronService()->RunJob(job, [runs] { ++*runs; }));
  // The job is due every second, but the loop allows 600 waits of 100 ms, about a minute, so that
  // a slow machine does not fail the test. It ends at the first run.
  for (int i = 0; i < 600 && *runs == 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_GT(runs->load(), 0);
}

// Each dependency missing in turn, in the order start-up meets them: the error names the first
// one missing and no step after it begins.
TEST(ServiceContainer, TheFirstMissingDependencyIsNamedAndNothingAfterItStarts) {
  // One dependency made unusable: set spoils the configuration, want_prefix is how the error must
  // begin, and last_step is the step in which the start must stop.
  struct Case {
    std::string name;
    std::function<void(cloud::config::Config&)> set;
    std::string want_prefix;
    std::string last_step;
    // How long the start may take: the missing database is waited for while the context lasts;
    // the other cases start the database's schema first, which takes a loaded machine seconds.
    std::chrono::seconds within = 120s;
  } cases[] = {
      {"database", [](cloud::config::Config& c) { c.Db().URL = "postgres://app@" + UnusedAddr() + "/zc?sslmode=disable"; },
       "failed init infra services: failed init postgres store: ", "postgres store", 3s},
      {"redis", [](cloud::config::Config& c) { c.RateLimit().RedisAddr = UnusedAddr(); },
       "failed init infra services: failed init redis client: ", "redis client"},
      {"service discovery",
       [](cloud::config::Config& c) {
         // Both sources of discovery have to go, since either would do. The Consul address is two
         // spaces and not empty, and the error still speaks of an empty address, so a blank one
         // counts as none.
         c.RateLimit().RedisAddr.clear();
         c.App().ConsulAddress = "  ";
       },
       "failed init infra services: failed init service discovery: failed create sd instance because empty addr and "
       "nil redis client",
       "service discovery"},
      {"queue", [](cloud::config::Config& c) { c.Queue().JetStreamURLs = {"nats://" + UnusedAddr()}; },
       "failed init app services: failed init queue: ", "queue service"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh database, so nothing that an earlier case wrote before it failed can
    // affect the next.
    zc::testing::TempDatabase db;
    auto cfg = BaseConfig(db);
    c.set(cfg);
    Journal journal;
    // The context's limit bounds the start itself. For the missing database it is what ends the
    // waiting, after 3 s; the other cases should fail by themselves well within their 120 s.
    auto [ctx, cancel] = WithTimeout(Context(), c.within);
    auto built = Start(cfg, journal, ctx);
    cancel();
    ASSERT_FALSE(built);
    // Searching backwards from position 0 can match only at the start of the text, so this is a
    // test for the prefix. The rest of the message comes from the layer that failed and is left
    // open, except for service discovery, where the expected text is given in full.
    EXPECT_EQ(built.error().Message().rfind(c.want_prefix, 0), 0u) << built.error().Message();
    ASSERT_FALSE(journal.steps.empty());
    // A step is reported before its work is done, so the step that failed is itself the last
    // entry. Any later entry would mean that the start went on after the failure.
    EXPECT_EQ(journal.steps.back(), c.last_step);
  }
}

TEST(S2S, StoredVMSPasswordsBecomeTheirHashesOnce) {
  zc::testing::TempDatabase db;
  auto cfg = BaseConfig(db);
  // The migration needs only the store, so the container is started without a queue.
  cfg.Queue().JetStreamURLs.clear();
  Journal journal;
  auto built = Start(cfg, journal);
  ASSERT_TRUE(built) << built.error().Message();
  auto& sc = built->first;
  auto& st = *sc->Store();
  auto ctx = sc->CreateContext();
  // An empty installation: nothing to do, nothing written.
  ASSERT_FALSE(sc->S2SService()->MigrateUserPasswords(*ctx));
  // Passwords may be stored sealed or as plain text, and the migration has to handle both. User
  // 301 gets the sealed form of pw-one, user 302 has pw-two in plain text, and user 303 has no
  // password at all.
  const std::string sealed = *st.Secrets().Seal("pw-one");
  ASSERT_FALSE(st.GetRunnerDB().ExecScript(
      "INSERT INTO users (id, name, surname, password, email, zn_password, locale, create_time, history_time) VALUES "
      "(301, 'A', 'A', 'h', 'a@example.com', '" + sealed + "', 'en', now(), NULL),"
      "(302, 'B', 'B', 'h', 'b@example.com', 'pw-two', 'en', now(), NULL),"
      "(303, 'C', 'C', 'h', 'c@example.com', '', 'en', now(), NULL);"
      "INSERT INTO domain (id, create_time, name, mm_size, is_service, history_time) VALUES (401, now(), 'D', 0, false, NULL);"
      "INSERT INTO role_sync_audit (domain_id, \"time\", type, \"index\", user_id, user_password, is_active) VALUES "
      "(401, now(), 'user', 1, 301, '" + sealed + "', true), (401, now(), 'user', 2, 302, 'pw-two', false);"));
  ASSERT_FALSE(sc->S2SService()->MigrateUserPasswords(*ctx));
  auto rows = st.GetRunnerDB().Select<std::tuple<int64_t, std::string, std::string>>(
      pg::Statement::Dynamic("SELECT id, zn_password, COALESCE(zn_password_hash, '') FROM users ORDER BY id"));
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 3u);
  // The stored password is emptied and its hash put beside it. The sealed value is opened first:
  // the expected hash is that of pw-one, not of the sealed text. Comparing for equality works
  // because the same password gives the same hash each time.
  EXPECT_EQ((*rows)[0], std::make_tuple(int64_t{301}, std::string(), *encryption::EncryptVMSPassword("pw-one")));
  EXPECT_EQ((*rows)[1], std::make_tuple(int64_t{302}, std::string(), *encryption::EncryptVMSPassword("pw-two")));
  EXPECT_EQ(std::get<1>((*rows)[2]), "");
  auto audits = st.GetRunnerDB().Select<std::tuple<std::string, std::string>>(
      pg::Statement::Dynamic("SELECT user_password, COALESCE(zn_password_hash, '') FROM role_sync_audit ORDER BY \"index\""));
  ASSERT_TRUE(audits) << audits.error().Message();
  ASSERT_EQ(audits->size(), 2u);
  // The audit rows carry their own copy of the password. The active row of user 301 is converted
  // like the user's own row, while the inactive one of user 302 keeps pw-two and gets no hash,
  // although that user's row in users was converted.
  EXPECT_EQ((*audits)[0], std::make_tuple(std::string(), *encryption::EncryptVMSPassword("pw-one")));
  EXPECT_EQ((*audits)[1], std::make_tuple(std::string("pw-two"), std::string()));  // not active: kept
  // A second run finds nothing and changes nothing.
  ASSERT_FALSE(sc->S2SService()->MigrateUserPasswords(*ctx));
}

// The reactions' services as fakes that count and can fail.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> calls;
  // What the fakes return after recording the call. Empty means success; a filled one makes every
  // handling fail, and the failed handling is still counted.
  Error fail;
  void Add(std::string s) {
    std::lock_guard l(mu);
    calls.push_back(std::move(s));
  }
  size_t Count() {
    std::lock_guard l(mu);
    return calls.size();
  }
};

class FakeNotifications final : public NotificationService {
 public:
  explicit FakeNotifications(Recorder& r) : r_(r) {}
  Error DeleteUserDeviceByToken(model::DBContext& ctx, const std::string& token) override {
    // The request ID is recorded as well, to show that the ID in the publisher's context travels
    // with the message and reaches the context that the handler gets.
    r_.Add("unregistered " + token + " " + ctx.GetXRequestID());
    return r_.fail;
  }
  Error HandleAddMobileDevicesToIgnoreList(model::DBContext&, const model::AddMobileDeviceToIgnoreListEvent& e) override {
    r_.Add("ignore " + e.UniqueKeyToIgnore);
    return r_.fail;
  }

 private:
  Recorder& r_;
};

class FakeVMS final : public VMSEventService {
 public:
  explicit FakeVMS(Recorder& r) : r_(r) {}
  Error HandleVMSEvent(model::DBContext&, const model::EventsVMS& e) override {
    // The list of events may be absent, which is recorded as 0. A message for domain 7 with two
    // events becomes "vms 7 2".
    r_.Add("vms " + std::to_string(e.DomainID) + " " + std::to_string(e.Events ? e.Events->size() : 0));
    return r_.fail;
  }

 private:
  Recorder& r_;
};

class FakeSync final : public SynchronizationService {
 public:
  explicit FakeSync(Recorder& r) : r_(r) {}
  // Domain 404's site is not connected.
  Error SynchronizeSecurityWithDomain(model::DBContext&, const model::Domain& d) override {
    r_.Add("security " + std::to_string(d.ID));
    // The cause is wrapped in another message, as a real service would do it, so the reaction has
    // to recognise it inside the chain and cannot just compare the error. This result does not
    // depend on fail.
    if (d.ID == 404) return Errorf("failed apply security: {}", model::ErrDomainNotConnected());
    return r_.fail;
  }
  // As the service joins its domains' failures: domain 404's is that its site is not connected.
  Error SynchronizeFacesWithDomain(model::DBContext&, const std::vector<int64_t>& ids) override {
    r_.Add("faces " + std::to_string(ids.size()));
    // For domains 5 and 404 the result joins an ordinary failure with a not-connected one; for 404
    // alone it holds only the latter. The reaction must tell these apart, because only the first
    // is worth another attempt.
    if (std::find(ids.begin(), ids.end(), 404) == ids.end()) return r_.fail;
    std::vector<Error> failed;
    for (int64_t id : ids) {
      failed.push_back(id == 404 ? Errorf("failed sync faces for domain 404: {}", model::ErrDomainNotConnected()) : r_.fail);
    }
    return Join(failed);
  }
  Error SynchronizeLPRWithDomain(model::DBContext&, const std::vector<int64_t>& ids) override {
    r_.Add("lpr " + std::to_string(ids.size()));
    return r_.fail;
  }

 private:
  Recorder& r_;
};

// The tests publish through a queue client of their own, so the messages reach a container by way
// of the server and not by a direct call.
std::unique_ptr<zc::queue::Queue> Publisher() { return OwnQueue("reactions-test-publisher"); }

// Returns as soon as at least n calls are there, so it says nothing about surplus ones; a caller
// that needs an exact number has to wait on and count again. The last check covers a call that
// arrives during the final sleep.
bool WaitFor(Recorder& r, size_t n, std::chrono::milliseconds d = 10s) {
  for (auto until = std::chrono::steady_clock::now() + d; std::chrono::steady_clock::now() < until;) {
    if (r.Count() >= n) return true;
    std::this_thread::sleep_for(20ms);
  }
  return r.Count() >= n;
}

// Each message is handled by one of the two processes; one whose handler failed is offered again
// after the queue's delay (5 s), not at once.
TEST(QueueReactions, HandledOnceAcrossTwoProcessesAndNotAtOnceAgainWhenTheyFail) {
  zc::testing::TempDatabase db;
  auto cfg = BaseConfig(db);
  cfg.Notifications().SendVMSEvents = true;
  cfg.Notifications().EnableDevicesIgnoreList = false;
  Recorder rec;
  rec.fail = NewError("service failed");
  // Two back-end processes in one queue group.
  std::vector<std::shared_ptr<ServicesContext>> backends;
  for (int i = 0; i < 2; ++i) {
    Journal journal;
    InitOptions o;
    o.open_store = Open;
    o.on_step = journal.Hook();
    // Runs before the container subscribes, so no message can reach the real services that the
    // fakes replace.
    o.before_subscribe = [&](ServicesContext& sc) {
      sc.SetNotificationService(std::make_shared<FakeNotifications>(rec));
      sc.SetVMSEventService(std::make_shared<FakeVMS>(rec));
      sc.SetSynchronizationService(std::make_shared<FakeSync>(rec));
    };
    auto built = InitServices(cfg, Logs(), std::move(o));
    ASSERT_TRUE(built) << built.error().Message();
    backends.push_back(built->first);
  }
  auto pub = Publisher();
  ASSERT_TRUE(pub);
  auto [ctx, cancel] = WithCancel(Context());
  Context with_id = ctx.WithValue("XRequestIDKey", std::string("req-42"));
  // No failed message comes again within 5 s of its failure, so until then each handling is a
  // first delivery.
  const auto first_deliveries_until = std::chrono::steady_clock::now() + 4500ms;
  for (int i = 0; i < 10; ++i) {
    ASSERT_FALSE(pub->PublishEventJSON(with_id, "jobrunner.event.device.unregistered",
                                       R"({"UserDeviceToken":"tok)" + std::to_string(i) + R"("})"));
  }
  // A security sync without a domain is refused before the service; one with a domain is handled.
  ASSERT_FALSE(pub->PublishEventJSON(Context(), "reroz.domain.need.security.sync", R"({"domain":null})"));
  // The key is in capitals here and the message is still understood, so the reaction does not
  // depend on the case of the key.
  ASSERT_FALSE(pub->PublishEventJSON(Context(), "reroz.domain.need.security.sync", R"({"DOMAIN":{"id":5}})"));
  ASSERT_FALSE(pub->PublishEventJSON(Context(), "reroz.domain.needfacesync", R"({"domainIds":[1,2,3]})"));
  // VMS alerts: without a domain id the handler is not called.
  ASSERT_FALSE(pub->PublishEventJSON(Context(), "zd.vms.alerts", R"({"domainID":0,"events":[{}]})"));
  ASSERT_FALSE(pub->PublishEventJSON(Context(), "zd.vms.alerts", R"({"domainID":7,"events":[{"a":1},{"b":2}]})"));
  // Ignore-list notices are not consumed with the setting off.
  ASSERT_FALSE(pub->PublishEventJSON(Context(), "jobrunner.event.add.mobile.device.to.ignore.list",
                                     R"({"UniqueKeyToIgnore":"k"})"));
  // Thirteen calls are due: ten unregistered devices, one security sync, one face sync and one VMS
  // alert. The sync without a domain, the alert with domain 0 and the ignore-list notice must add
  // none.
  ASSERT_TRUE(WaitFor(rec, 13));
  // A second handling by the other process would show by now.
  const bool in_time = std::chrono::steady_clock::now() + 1s <= first_deliveries_until;
  std::this_thread::sleep_until(std::max(first_deliveries_until, std::chrono::steady_clock::now()));
  // Held until the test ends, so that calls cannot change while it is read. Being declared after
  // the containers, the lock is released before they are destroyed, and a handler waiting in Add
  // can go on.
  std::lock_guard l(rec.mu);
  if (in_time) EXPECT_EQ(rec.calls.size(), 13u) << ::testing::PrintToString(rec.calls);
  // Putting the calls in a set merges repeats of the same message, so this check also holds when
  // some failed messages have already been offered again.
  std::set<std::string> seen(rec.calls.begin(), rec.calls.end());
  EXPECT_EQ(seen.size(), 13u);  // each handled once
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(seen.count("unregistered tok" + std::to_string(i) + " req-42")) << i;
  EXPECT_TRUE(seen.count("security 5"));
  EXPECT_TRUE(seen.count("faces 3"));
  EXPECT_TRUE(seen.count("vms 7 2"));
  EXPECT_FALSE(seen.count("ignore k"));
  cancel();
}

// A failed sync is offered again after the queue's delay; one whose every domain's site is not
// connected is not, since a site is synchronised when it connects.
TEST(QueueReactions, AFailedSyncIsOfferedAgainUnlessItsSiteIsNotConnected) {
  zc::testing::TempDatabase db;
  auto cfg = BaseConfig(db);
  Recorder rec;
  rec.fail = NewError("service failed");
  Journal journal;
  InitOptions o;
  o.open_store = Open;
  o.on_step = journal.Hook();
  // Only the synchronisation service is replaced; the other services of this container remain the
  // real ones.
  o.before_subscribe = [&](ServicesContext& sc) { sc.SetSynchronizationService(std::make_shared<FakeSync>(rec)); };
  auto built = InitServices(cfg, Logs(), std::move(o));
  ASSERT_TRUE(built) << built.error().Message();
  auto pub = Publisher();
  ASSERT_TRUE(pub);
  ASSERT_FALSE(pub->PublishEventJSON(Context(), "reroz.domain.need.security.sync", R"({"DOMAIN":{"id":5}})"));
  ASSERT_FALSE(pub->PublishEventJSON(Context(), "reroz.domain.need.security.sync", R"({"DOMAIN":{"id":404}})"));
  // Faces of two domains, one of them not connected; of that one alone.
  ASSERT_FALSE(pub->PublishEventJSON(Context(), "reroz.domain.needfacesync", R"({"domainIds":[5,404]})"));
  ASSERT_FALSE(pub->PublishEventJSON(Context(), "reroz.domain.needfacesync", R"({"domainIds":[404]})"));
  // Counts the exact text of a call. "faces 2" stands for the message with domains 5 and 404,
  // "faces 1" for the one with 404 alone.
  auto count = [&](const std::string& call) {
    std::lock_guard l(rec.mu);
    return std::count(rec.calls.begin(), rec.calls.end(), call);
  };
  // The second offers are due about 5 s after the first failures, so 15 s leaves room for a slow
  // machine. Domains 5 and 404 together must be offered again because domain 5 failed for an
  // ordinary reason.
  ASSERT_TRUE(zc::testing::Eventually([&] { return count("security 5") >= 2 && count("faces 2") >= 2; }, 15s))
      << "a failed sync came once";
  // The four messages were published together, so a second offer for domain 404 would be due at
  // about the same time as those just seen. The extra second gives it time to arrive before the
  // counts are read.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(count("security 404"), 1);
  EXPECT_EQ(count("faces 1"), 1);
}

// The job runner's notices reach the back end's own notification service: the registration of an
// unregistered token is deleted, an ignored key is kept in the ignore list for the configured time.
TEST(QueueReactions, DeviceNoticesOfTheJobRunnerDeleteAndIgnore) {
  zc::testing::TempDatabase db;
  auto cfg = BaseConfig(db);
  cfg.Notifications().EnableDevicesIgnoreList = true;
  cfg.Notifications().DevicesIgnoreListTimeOut = 600;
  Journal journal;
  auto built = Start(cfg, journal);
  ASSERT_TRUE(built) << built.error().Message();
  auto& sc = built->first;
  auto& st = *sc->Store();
  ASSERT_FALSE(st.GetRunnerDB().ExecScript(
      "INSERT INTO users (id, name, surname, password, email, zn_password, locale, create_time, history_time) VALUES "
      "(501, 'A', 'A', 'h', 'dev@example.com', '', 'en', now(), NULL);"
      "INSERT INTO user_device (user_id, device_type, device_token, create_time) VALUES "
      "(501, 'ios', 'dead-token', now()), (501, 'ios', 'live-token', now());"));
  auto pub = Publisher();
  ASSERT_TRUE(pub);
  // A random key means that an entry found in Redis can only come from this test's message and not
  // from an earlier run.
  const std::string key = "ignored-" + RandomID();
  ASSERT_FALSE(pub->PublishEventJSON(Context(), "jobrunner.event.device.unregistered", R"({"UserDeviceToken":"dead-token"})"));
  ASSERT_FALSE(pub->PublishEventJSON(Context(), "jobrunner.event.add.mobile.device.to.ignore.list",
                                     R"({"UniqueKeyToIgnore":")" + key + R"("})"));
  auto ctx = sc->CreateContext();
  // Gives the tokens whose registrations are still open, that is, without a history_time. A failed
  // query gives "?", which never equals the expected list, so it cannot pass for a finished
  // deletion.
  auto live = [&] {
    auto rows = st.GetRunnerDB().Select<std::string>(pg::Statement::Dynamic(
        "SELECT device_token FROM user_device WHERE history_time IS NULL ORDER BY device_token"));
    return rows ? *rows : std::vector<std::string>{"?"};
  };
  auto redis = redis::InitRedisClient(Context(), redis::InitParams{.Addr = zc::testing::RedisAddr()});
  ASSERT_TRUE(redis);
  std::string ignored;
  int64_t ttl = 0;
  // The two notices are handled independently, so the loop waits for both effects, in either
  // order, for 200 rounds of 50 ms, which is at least 10 s. The checks after it then report what
  // is missing.
  for (int i = 0; i < 200; ++i) {
    auto v = (*redis)->Do(Context(), {"GET", "ignoreList:" + key});
    if (v && !v->str.empty()) ignored = v->str;
    if (live() == std::vector<std::string>{"live-token"} && !ignored.empty()) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(live(), std::vector<std::string>{"live-token"});
  EXPECT_NE(ignored.find("ignore"), std::string::npos);  // MessagePack of the text "ignore"
  auto t = (*redis)->Do(Context(), {"TTL", "ignoreList:" + key});
  ASSERT_TRUE(t);
  ttl = t->integer;
  // Redis answers TTL with -1 for a key without expiry and -2 for a missing key, so the lower
  // bound rules out both. Values between 501 and 600 allow for the time that has passed since the
  // key was written with its 600 s.
  EXPECT_GT(ttl, 500);
  EXPECT_LE(ttl, 600);
}

// Reads one subject on this process's nats-server, as the job runner would.
class Reader {
 public:
  // If there is no queue, the reader stays usable and Wait gives an empty list, so the failure
  // shows in the test's own count. The check on listening is an EXPECT because the ASSERT macros
  // return from the function and cannot be used in a constructor.
  explicit Reader(std::string_view subject) : q_(OwnQueue("reactions-test-reader")) {
    if (!q_) return;
    zc::queue::model::ListenEventParams lp;
    EXPECT_FALSE(q_->ListenEvent(Context(), subject, &lp, [this](const Context&, std::string_view m) {
      std::lock_guard l(mu_);
      seen_.emplace_back(m);
      return Error();
    }));
  }
  // The callback uses mu_ and seen_ through this, and these members are destroyed before q_.
  // Listening is therefore stopped here, while they still exist.
  ~Reader() {
    if (q_) q_->StopListening();
  }
  // Polls for up to about 10 s until n messages are there, then sleeps for settle so that a
  // surplus one can still arrive. The result is everything seen since construction, not only what
  // is new since the last call, so a second call in the same test has to ask for the running
  // total.
  std::vector<std::string> Wait(size_t n, std::chrono::milliseconds settle) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard l(mu_);
        if (seen_.size() >= n) break;
      }
      std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(settle);
    std::lock_guard l(mu_);
    return seen_;
  }

 private:
  std::unique_ptr<zc::queue::Queue> q_;
  std::mutex mu_;
  std::vector<std::string> seen_;
};

// A VMS alert from zarnexdata reaches the back end's own notification service: each subscriber by
// e-mail gets one mail for the alarm, in their language, naming the sites among the camera's
// groups that the configuration sync service gives (a loopback stand-in here, which counts the
// calls: the names are cached). An event that is no alert mails nobody.
TEST(QueueReactions, AVMSAlertBecomesOneMailPerSubscriber) {
  // The loopback server handles requests outside the test's own thread, hence the atomic counter
  // and the mutex around the stored request body.
  std::atomic<int> lookups{0};
  std::mutex asked_mu;
  std::string asked;
  zc::testing::LoopbackPeer configsync([&](zc::http::ResponseWriter& w, zc::http::Request& r) {
    // Other paths get 404 and are not counted, so lookups is the number of real questions for a
    // camera's groups.
    if (r.path != "/api/v1/configsync/internal/cameras/groups") {
      w.WriteHeader(404);
      return;
    }
    ++lookups;
    {
      std::lock_guard l(asked_mu);
      asked = std::string(r.body);
    }
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(R"({"groupNames":["Yard","Gate site","Lobby"]})");
  });
  zc::testing::TempDatabase db;
  auto cfg = BaseConfig(db);
  cfg.App().ConfigSyncAddr = "127.0.0.1:" + std::to_string(configsync.Port());
  cfg.App().InternalAPIToken = "container-test-service-token";
  cfg.Notifications().SendVMSEvents = true;
  // The layout is written as the reference date 2 January 2006 would look: two-digit day, full
  // month name, year. An alert of 31 March 2024 thus reads "31 March 2024".
  cfg.Notifications().SendVMSEventsDateFormat = "02 January 2006";
  cfg.Settings().TimeZone = "Europe/Berlin";
  cfg.Email().En.SendVMSEvent = "en/SendVMSEvent.html";
  cfg.Email().Ru.SendVMSEvent = "ru/SendVMSEvent.html";
  Journal journal;
  auto built = Start(cfg, journal);
  ASSERT_TRUE(built) << built.error().Message();
  auto& st = *built->first->Store();
  // Users 601 and 602 subscribe to detectors, 603 only to disconnections, so two mails are due.
  // The domain's sites are Lobby, Gate site and Roof and the camera's groups are Yard, Gate site
  // and Lobby: Yard is not a site and Roof is not among the groups, which leaves "Gate site,
  // Lobby".
  ASSERT_FALSE(st.GetRunnerDB().ExecScript(R"SQL(
    INSERT INTO users (id, name, surname, password, email, zn_password, locale, create_time) VALUES
      (601, 'Anna', 'A', 'h', 'anna@example.com', '', 'ru', now()),
      (602, 'Ben', 'B', 'h', 'ben@example.com', '', 'en', now()),
      (603, 'Cid', 'C', 'h', 'cid@example.com', '', 'en', now());
    INSERT INTO domain (id, create_time, name, mm_size, is_service) VALUES (701, now(), 'North', 0, false);
    INSERT INTO site (id, name, domain_id) VALUES (711, 'Lobby', 701), (712, 'Gate site', 701), (713, 'Roof', 701);
    INSERT INTO domain_subscriptions (user_id, domain_id, type, subscribe_on_detectors, subscribe_on_disconnections)
      VALUES (601, 701, 'email', true, false), (602, 701, 'email', true, true), (603, 701, 'email', false, true);)SQL"));
  Reader mails("reroz.notification.email");
  auto pub = Publisher();
  ASSERT_TRUE(pub);
  // This event differs from the next one only in its type, "state" instead of "alert", so a third
  // or fourth mail would show that the type was ignored.
  ASSERT_FALSE(pub->PublishEventJSON(
      Context(), "zd.vms.alerts",
      R"({"domainID":701,"events":[{"type":"state","detector_event_type":"oneLine","camera_id":"c1","camera_name":"Gate",)"
      R"("time_utc":"2024-03-31T00:59:59"}]})"));
  ASSERT_FALSE(pub->PublishEventJSON(
      Context(), "zd.vms.alerts",
      R"({"domainID":701,"events":[{"type":"alert","detector_event_type":"oneLine","camera_id":"c1","camera_name":"Gate",)"
      R"("time_utc":"2024-03-31T00:59:59"}]})"));
  // Two mails are expected, and another 1.5 s is allowed for one too many: from the state event,
  // or for user 603.
  auto got = mails.Wait(2, 1500ms);
  ASSERT_EQ(got.size(), 2u) << ::testing::PrintToString(got) << " lookups " << lookups.load();
  std::map<std::string, std::string> subjects;
  for (const auto& m : got) {
    auto v = boost::json::parse(m).as_object();
    const std::string to(v.at("Recipient").as_string());
    subjects[to] = std::string(v.at("Subject").as_string());
    EXPECT_EQ(v.at("TemplateID").as_string(), to == "anna@example.com" ? "ru/SendVMSEvent.html" : "en/SendVMSEvent.html");
    // The template variables are JSON text inside a string field of the message, so they need a
    // second parse. In them the domain ID is a string, whereas the request to the configuration
    // sync service carries it as a number.
    auto vars = boost::json::parse(v.at("VarsPayload").as_string()).as_object();
    EXPECT_EQ(vars.at("domainId").as_string(), "701");
    const auto& params = vars.at("detector_event_params").as_object();
    EXPECT_EQ(params.at("camera_name").as_string(), "Gate");
    EXPECT_EQ(params.at("server_id").as_string(), "Gate site, Lobby");  // the sites among the groups, in group order
    EXPECT_EQ(params.at("date").as_string(), "31 March 2024");
    // The time is shown in the configured zone. Berlin changes to summer time on that day at 01:00
    // UTC, so 00:59:59 UTC is still one hour ahead, 01:59:59; one second later the local time
    // would be 03:00:00.
    EXPECT_EQ(params.at("time").as_string(), "01:59:59");
  }
  // Comparing the whole map also catches two mails to the same recipient, since the second would
  // overwrite the first and leave a single entry.
  EXPECT_EQ(subjects, (std::map<std::string, std::string>{{"anna@example.com", "North - Gate site, Lobby - Тревожное событие"},
                                                          {"ben@example.com", "North - Gate site, Lobby - Alarm Event"}}));
  // Two mails were written in two languages, but the groups were asked for once.
  EXPECT_EQ(lookups.load(), 1);
  std::lock_guard l(asked_mu);
  auto q = boost::json::parse(asked).as_object();
  EXPECT_EQ(q.at("domainId").as_int64(), 701);
  // The camera's ID from the event is what the service is asked for as the access point.
  EXPECT_EQ(q.at("accessPoint").as_string(), "c1");
}

// The domain role service sends through the container's messaging: sharing a domain in a
// transaction mails the target through the e-mail service once the transaction commits (nothing
// when it rolls back), the domain's name shown as text; unsharing removes the target's push
// registrations of that domain only, through the notification service, and mails the revocation.
TEST(ServiceContainer, TheRoleServiceMailsAndRemovesPushRegistrationsThroughTheContainer) {
  zc::testing::TempDatabase db;
  auto cfg = BaseConfig(db);
  cfg.App().BasePath = "https://cloud.test";
  cfg.Email().En.GrantedAccessToDomain = "en/GrantedAccessToDomain.html";
  cfg.Email().En.RevokeAccessToDomain = "en/RevokeAccessToDomain.html";
  Journal journal;
  auto built = Start(cfg, journal);
  ASSERT_TRUE(built) << built.error().Message();
  auto& sc = built->first;
  auto& st = *sc->Store();
  // User 801 holds the role at path 1 on domain 901, as a policy valid since yesterday and as a
  // direct policy, and can so share the domain. User 802 starts without a policy but with a push
  // registration in each of two domains, so that unsharing one can be seen to leave the other. The
  // markup in the first domain's name tests its escaping in the mail.
  ASSERT_FALSE(st.GetRunnerDB().ExecScript(R"SQL(
    INSERT INTO users (id, name, surname, password, email, zn_password, locale, create_time) VALUES
      (801, 'Ann', 'A', 'h', 'ann@example.com', '', 'en', now()),
      (802, 'Bob', 'B', 'h', 'bob@example.com', '', 'en', now());
    INSERT INTO domain (id, create_time, name, mm_size, is_service) VALUES
      (901, now(), 'North <i>x</i>', 0, false), (902, now(), 'South', 0, false);
    INSERT INTO user_nodes (id, path, name, user_id) VALUES
      (811, '1.u801', 'ann@example.com', 801), (812, '1.u802', 'bob@example.com', 802);
    INSERT INTO domain_nodes (id, path, name, domain_id, is_hidden) VALUES (921, '1.d901', 'north', 901, false);
    INSERT INTO policies (tree_users_id, tree_domains_id, tree_roles_id, from_time, user_node_path, domain_node_path)
      SELECT 811, 921, id, now() - interval '1 day', '1.u801', '1.d901' FROM role_nodes WHERE path = '1';
    INSERT INTO direct_policies (policy_id, user_id, domain_id, role_id)
      SELECT id, 801, 901, tree_roles_id FROM policies WHERE tree_users_id = 811;
    INSERT INTO user_device (user_id, domain_id, device_type, device_token, create_time) VALUES
      (802, 901, 'ios', 'bob-north', now()), (802, 902, 'ios', 'bob-south', now());)SQL"));
  auto ctx = sc->CreateContext();
  auto domain = st.GetAnyByID(*ctx, 901);
  ASSERT_TRUE(domain) << domain.error().Message();
  model::User ann, bob;
  ann.ID = 801;
  ann.Email = "ann@example.com";
  ann.Name = "Ann";
  bob.ID = 802;
  bob.Email = "bob@example.com";
  bob.Name = "Bob";
  Reader mails("reroz.notification.email");
  // Shares domain 901 from user 801 to user 802 in one transaction. With commit false the share
  // itself succeeds and the error returned afterwards rolls the transaction back.
  auto share = [&](bool commit) {
    return st.DoInTransactionMode(*ctx, [&](model::DBContext& tx) -> Error {
      if (Error err = sc->RoleService()->DirectShareDomain(tx, *domain, ann, bob, "operator", "")) return err;
      return commit ? Error() : NewError("changed my mind");
    });
  };
  EXPECT_EQ(share(false).Message(), "changed my mind");
  ASSERT_FALSE(share(true));
  // The rolled-back share came first, so a mail wrongly sent for it would make two here. The
  // settle time of 1.5 s lets such a mail arrive before the count is checked.
  auto got = mails.Wait(1, 1500ms);
  ASSERT_EQ(got.size(), 1u) << ::testing::PrintToString(got);
  auto granted = boost::json::parse(got[0]).as_object();
  EXPECT_EQ(granted.at("Recipient").as_string(), "bob@example.com");
  EXPECT_EQ(granted.at("TemplateID").as_string(), "en/GrantedAccessToDomain.html");
  const std::string vars(granted.at("VarsPayload").as_string());
  EXPECT_NE(vars.find("North \\u0026lt;i\\u0026gt;x\\u0026lt;/i\\u0026gt;"), std::string::npos) << vars;
  EXPECT_EQ(vars.find("<i>"), std::string::npos) << vars;

  ASSERT_FALSE(st.DoInTransactionMode(*ctx, [&](model::DBContext& tx) -> Error {
    return sc->RoleService()->DirectUnshareDomain(tx, *domain, ann, bob, "operator");
  }));
  // Read without polling, so the push registration has to be gone by the time the unsharing
  // transaction returns. The mail, by contrast, goes through the queue and is waited for below.
  auto live = st.GetRunnerDB().Select<std::string>(pg::Statement::Dynamic(
      "SELECT device_token FROM user_device WHERE history_time IS NULL ORDER BY device_token"));
  ASSERT_TRUE(live) << live.error().Message();
  EXPECT_EQ(*live, std::vector<std::string>{"bob-south"});
  // The reader still holds the mail about the granted access, so the total asked for is two and
  // the revocation is the second entry.
  got = mails.Wait(2, 1500ms);
  ASSERT_EQ(got.size(), 2u) << ::testing::PrintToString(got);
  auto revoked = boost::json::parse(got[1]).as_object();
  EXPECT_EQ(revoked.at("Recipient").as_string(), "bob@example.com");
  EXPECT_EQ(revoked.at("TemplateID").as_string(), "en/RevokeAccessToDomain.html");
}

}  // namespace
}  // namespace zc::service
