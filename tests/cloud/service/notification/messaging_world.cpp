/*
 * Builds the shared surroundings of the messaging tests: a seeded database, a configuration,
 * back-end queue connections and a recorder of published payloads. World::Get creates the database
 * on first use and later calls return the same one, so rows written by one test stay visible to
 * the next. Tests keep apart by putting a fresh Marker into tokens and names and by filtering what
 * Capture stored for it. A Capture has to exist before the action under test publishes, since it
 * keeps what arrives from then on.
 */
#include "messaging_world.h"

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cloud/service/queue/queue.h"
#include "cloud/util/timeutil.h"
#include "common/queue/queue.h"
#include "common/xid.h"
#include "store/postgres/store_case.h"
#include "cloud/store/postgres/init.h"
#include "support/pgdb.h"
#include "support/servers.h"
#include "support/nats_server.h"

namespace zc::messaging::testing {

namespace {

// Rows carry fixed ids so tests can name them. Inserting explicit ids does not advance a
// PostgreSQL sequence, so each setval moves it to 1000 and the next generated id is 1001, clear of
// these rows and of ids such as 109 or 112 that tests insert by hand. Users 105 and 106 share an
// address apart from letter case, and only 106 has history_time set.
const char* kWorldSQL = R"SQL(
INSERT INTO users (id, name, password, salt, email, zn_password, locale, local_user_info, phone_number, time_zone,
                   history_time) VALUES
  (101, 'Anna', 'h', 's', 'anna@example.com', '', 'ru', 'anna.vms', '+70010000001', 'Europe/Moscow', NULL),
  (102, 'Ben', 'h', 's', 'ben@example.com', '', 'en', 'ben.vms', '+10020000002', 'America/New_York', NULL),
  (103, 'Chen', 'h', 's', 'chen@example.com', '', 'zh', 'chen.vms', '+86003000003', 'Asia/Shanghai', NULL),
  (104, 'Dora', 'h', 's', 'dora@example.com', '', 'de', 'dora.vms', '+49004000004', '', NULL),
  (105, 'Eve', 'h', 's', 'Eve@Example.com', '', 'pt', NULL, NULL, '', NULL),
  (106, 'Eve old', 'h', 's', 'eve@example.com', '', 'ko', NULL, NULL, '', '2024-01-01Z');
SELECT setval('users_id_seq', 1000);

INSERT INTO domain (id, create_user_id, create_time, name, mm_size, email_limit_per_day, type, vms_version,
                    is_service, history_time) VALUES
  (201, 101, '2024-01-01Z', 'North', 100, 2, 'vms/on-site', '{"version":"5.0"}', false, NULL),
  (202, 101, '2024-01-02Z', 'South', 100, 2, 'vms/on-site', '{"version":"5.0"}', false, NULL),
  (203, 101, '2024-01-03Z', 'Gone', 100, 2, 'vms/on-site', '{"version":"5.0"}', false, '2024-02-01Z');
SELECT setval('domain_id_seq', 1000);

INSERT INTO user_nodes (id, path, name, user_id) VALUES
  (11, '1.u101', 'anna', 101), (12, '1.u102', 'ben', 102), (13, '1.u103', 'chen', 103), (14, '1.u104', 'dora', 104);
SELECT setval('user_nodes_id_seq', 1000);
INSERT INTO domain_nodes (id, path, name, domain_id, is_hidden) VALUES
  (21, '1.d201', 'north', 201, false), (22, '1.d202', 'south', 202, false);
SELECT setval('domain_nodes_id_seq', 1000);
INSERT INTO policies (id, tree_users_id, tree_domains_id, tree_roles_id, user_node_path, domain_node_path, from_time,
                      to_time) VALUES
  (31, 11, 21, 1, '1.u101', '1.d201', now() - interval '30 days', NULL),
  (32, 12, 21, 1, '1.u102', '1.d201', now() - interval '30 days', NULL),
  (33, 13, 21, 1, '1.u103', '1.d201', now() - interval '30 days', NULL),
  (34, 13, 22, 1, '1.u103', '1.d202', now() - interval '30 days', NULL);
SELECT setval('policies_id_seq', 1000);
INSERT INTO direct_policies (policy_id, user_id, domain_id, role_id) VALUES
  (31, 101, 201, 1), (32, 102, 201, 1), (33, 103, 201, 1), (34, 103, 202, 1);

INSERT INTO site (id, name, domain_id) VALUES (301, 'HQ', 201), (302, 'Yard', 201);
SELECT setval('site_id_seq', 1000);

INSERT INTO domain_subscriptions (user_id, domain_id, type, subscribe_on_detectors, subscribe_on_disconnections)
VALUES (101, 201, 'email', true, true), (102, 201, 'email', true, NULL), (103, 201, 'sms', false, true),
       (104, 201, 'sms', true, true);
)SQL";

log::Logger Quiet() { return log::Logger(nullptr, log::Level::Panic); }

}  // namespace

const std::string& NatsURL() { return ::zc::testing::OwnNatsURL(); }

// Both statics are initialised once, on the first call. The World is allocated on the heap and
// never deleted, so references to it stay valid until the process ends.
World& World::Get() {
  static ::zc::testing::TempDatabase db{::zc::store::Migrations()};
  static World* world = [] {
    auto* w = new World();
    w->store = store::fixture::OpenStore(db.URL(), std::string(64, 'c'), "messaging");
    if (auto err = w->store->GetRunnerDB().ExecScript(kWorldSQL); err) store::fixture::Fatal("messaging", "world", err);
    return w;
  }();
  return *world;
}

std::shared_ptr<appcontext::AppContext> World::Ctx() const { return appcontext::NewAppContext(Context(), Quiet()); }

// Must also find domain 203, whose history_time is set, because a test asks for kGone. A failed
// lookup is recorded without stopping the test, which goes on with a default Domain.
model::Domain World::Domain(int64_t id) const {
  auto ctx = Ctx();
  auto d = store->GetAnyByID(*ctx, id);
  EXPECT_TRUE(d) << d.error().Message();
  return d ? *d : model::Domain{};
}

// Fills in the ID alone and does not touch the store, so the other fields keep their defaults and
// an unknown id goes unnoticed.
model::User World::User(int64_t id) const {
  model::User u;
  u.ID = id;
  return u;
}

// ASSERT_FALSE leaves only this function; the calling test is marked failed but keeps running.
void World::Sql(const std::string& sql) const {
  auto err = store->GetRunnerDB().ExecScript(sql);
  ASSERT_FALSE(err) << err.Message();
}

// Writes straight to the store, past the checks the service makes at registration, so a test can
// plant a server id that is not a number. A service that has already read the domain's
// registrations may need ClearCache to see the new one.
model::UserDevice World::Device(int64_t user, int64_t domain, std::string_view type, std::string token,
                                std::string locale, std::string tz, std::string serverID) const {
  model::UserDevice d;
  d.UserID = user;
  d.DomainID = domain;
  d.DeviceType = std::string(type);
  d.DeviceToken = std::move(token);
  d.Locale = std::move(locale);
  // An empty tz leaves the field unset instead of storing an empty zone name.
  if (!tz.empty()) d.Timezone = std::move(tz);
  d.MobileAppServerID = std::move(serverID);
  d.BundleID = "com.example.app";
  d.MessageType = "both";
  d.CreateTime = util::TimeMachineTimeNow();
  auto ctx = Ctx();
  EXPECT_FALSE(store->Save(*ctx, d));
  return d;
}

cloud::config::Config MessagingConfig() {
  cloud::config::Config cfg;
  cfg.App().AppName = "zezer-avivo";
  cfg.App().HostName = "test";
  cfg.App().BasePath = "https://cloud.test";
  cfg.Queue().JetStreamURLs = {NatsURL()};
  cfg.Email().DomainEmailLimitterEnabled = true;
  // Pointers into cfg let one loop fill four locales. Chen's zh and Dora's de have no entry; the
  // alert test expects both to get the English SMS template.
  const std::pair<cloud::config::EmailTemplateLocaleEnv*, std::string> locales[] = {
      {&cfg.Email().En, "en"}, {&cfg.Email().Ru, "ru"}, {&cfg.Email().Pt, "pt"}, {&cfg.Email().Ko, "ko"}};
  for (auto& [l, name] : locales) {
    // For "ru" and "SendVMSEvent" this gives "ru/SendVMSEvent.html", the TemplateID the alert test
    // expects.
    auto id = [&](std::string_view kind) { return fmt::format("{}/{}.html", name, kind); };
    l->NeedSetupPassword = id("NeedSetupPassword");
    l->EmailConfirm = id("EmailConfirm");
    l->RecoveryConfirm = id("RecoveryConfirm");
    l->DailyLimitExceeded = id("DailyLimitExceeded");
    l->GrantedAccessToDomain = id("GrantedAccessToDomain");
    l->RevokeAccessToDomain = id("RevokeAccessToDomain");
    l->ManyFailedLoginAttempts = id("ManyFailedLoginAttempts");
    // The kind in the path differs from the field name here and for PasswordChanged.
    l->UserReactivation = id("ReactivationUser");
    l->SendOTP = id("SendOTP");
    l->FileDownload = id("FileDownload");
    l->SendVMSEvent = id("SendVMSEvent");
    l->PasswordChanged = id("PasswordWasChanged");
    l->FileExpirationDate = id("FileExpirationDate");
    l->SessionsClosing = id("SessionsClosing");
    l->ArchivePassword = id("ArchivePassword");
  }
  cfg.Sms().En.SendVMSEvent = "sms-en";
  cfg.Sms().Ru.SendVMSEvent = "sms-ru";
  // 64 hex digits make a 32-byte AES key. The removal test seals an expired token with this same
  // setting.
  cfg.Notifications().UnsubscribeTokenSecretHex = std::string(64, 'e');
  // A layout written with Go's reference date: 31 March 2024 comes out as "31 March 2024", with a
  // two-digit day.
  cfg.Notifications().SendVMSEventsDateFormat = "02 January 2006";
  cfg.Notifications().DevicesIgnoreListTimeOut = 14400;
  cfg.Notifications().APNSTeamID = "TEAM42";
  // The alert test's 00:59:59 UTC on 2024-03-31 becomes 01:59:59 here, one second before summer
  // time starts.
  cfg.Settings().TimeZone = "Europe/Berlin";
  return cfg;
}

std::shared_ptr<zc::queue::Queue> BackendConnection() { return BackendConnection(NatsURL()); }

std::shared_ptr<zc::queue::Queue> BackendConnection(const std::string& url) {
  zc::queue::NewQueueParams p;
  p.Logger = Quiet();
  p.ServiceName = "zezer-avivo";
  p.Hostname = "test";
  p.JetStreamURLs = {url};
  auto q = zc::queue::NewQueueV2(std::move(p));
  EXPECT_TRUE(q) << q.error().Message();
  // Callers get null after a recorded failure, and BackendQueue passes that null on.
  if (!q) return nullptr;
  return std::shared_ptr<zc::queue::Queue>(std::move(*q));
}

std::shared_ptr<service::queue::QueueService> BackendQueue() { return BackendQueue(NatsURL()); }

std::shared_ptr<service::queue::QueueService> BackendQueue(const std::string& url) {
  auto q = BackendConnection(url);
  if (!q) return nullptr;
  return std::make_shared<service::queue::Service>(std::move(q), nullptr);
}

Capture::Capture(std::vector<std::string> subjects) {
  zc::queue::NewQueueParams p;
  p.Logger = Quiet();
  // A NATS queue group hands each message to one member, so a name shared with another subscriber
  // could split the payloads between them.
  p.ServiceName = "capture-" + RandomID();
  p.Hostname = "test";
  p.JetStreamURLs = {NatsURL()};
  auto q = zc::queue::NewQueueV2(std::move(p));
  EXPECT_TRUE(q) << q.error().Message();
  // Leaves q_ null: the destructor then does nothing and WaitFor finds no payloads.
  if (!q) return;
  q_ = std::shared_ptr<zc::queue::Queue>(std::move(*q));
  for (const auto& s : subjects) {
    zc::queue::model::ListenEventParams lp;
    // One thread keeps payloads in delivery order, which tests rely on when they index the second
    // or fourth push.
    lp.HandleInNumberThreads = 1;
    auto err = q_->ListenEventInQueueGroup(Context::Background(), s, &lp, [this, s](const Context&, std::string_view body) {
      std::lock_guard lock(mu_);
      got_[s].emplace_back(body);
      cv_.notify_all();
      return Error();
    });
    EXPECT_FALSE(err) << err.Message();
  }
}

// Members are destroyed in reverse order, so q_ would outlive got_, cv_ and mu_, which the
// handlers use. Listening therefore has to end here, in the body.
Capture::~Capture() {
  if (!q_) return;
  // No handler may run once this object is gone: closing the connection alone does not wait for
  // a handler that is taking a message.
  q_->StopListening();
  (void)q_->Disconnect();
}

std::vector<std::string> Capture::On(std::string_view subject) const {
  std::lock_guard lock(mu_);
  auto it = got_.find(subject);
  return it == got_.end() ? std::vector<std::string>{} : it->second;
}

// Nothing is consumed: after one push was awaited, waiting for the second takes n = 2 and returns
// both. The marker matches as a substring, so "m1" also finds "m1a". Reaching the limit is no
// failure; the result may hold fewer or more than n, and the caller checks the size.
std::vector<std::string> Capture::WaitFor(std::string_view subject, std::string_view marker, size_t n,
                                          std::chrono::milliseconds limit) const {
  // Reads got_, so it runs only with mu_ held; wait_for holds the lock whenever it evaluates the
  // predicate.
  auto matching = [&] {
    std::vector<std::string> out;
    auto it = got_.find(subject);
    if (it == got_.end()) return out;
    for (const auto& b : it->second) {
      if (b.find(marker) != std::string::npos) out.push_back(b);
    }
    return out;
  };
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limit, [&] { return matching().size() >= n; });
  return matching();
}

std::vector<std::string> Capture::Settled(std::string_view subject, std::string_view marker,
                                          std::chrono::milliseconds wait) const {
  // Sleeps without the lock so handlers can go on storing. The whole wait is spent each time,
  // which is what lets a test show that nothing further came.
  std::this_thread::sleep_for(wait);
  // With n = 0 the condition holds at once, so this only filters what has arrived.
  return WaitFor(subject, marker, 0, std::chrono::milliseconds(0));
}


std::string Marker() { return "m" + RandomID(); }

}  // namespace zc::messaging::testing
