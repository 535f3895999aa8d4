// The notification service against the loopback PostgreSQL, Redis and nats-server: push
// registrations, pushes about a domain, and VMS alerts by e-mail and SMS.
#include "cloud/service/notification/service.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloud/service/email/service.h"
#include "cloud/service/notification/neighbours.h"
#include "cloud/service/notification/texts.h"
#include "cloud/service/queue/queue.h"
#include "cloud/services/error_key.h"
#include "cloud/store/postgres/user_store.h"
#include "cloud/util/timeutil.h"
#include "common/crypto/encryption.h"
#include "common/redis/client.h"
#include "messaging_world.h"
#include "support/servers.h"

namespace zc::service::notification {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using namespace messaging::testing;

// The server's zone of this test binary, set before anything reads it.
const bool kZoneSet = [] { return setenv("TZ", "Europe/Berlin", 1) == 0; }();

constexpr std::string_view kPush = "reroz.notification.push";
constexpr std::string_view kSMS = "reroz.notification.sms";
constexpr std::string_view kMail = "reroz.notification.email";

redis::ClientPtr Redis() {
  redis::InitParams p;
  p.Addr = ::zc::testing::RedisAddr();
  auto c = redis::InitRedisClient(Context(), p);
  EXPECT_TRUE(c) << c.error().Message();
  return c ? *c : nullptr;
}

class FixedConfigSync final : public ConfigSync {
 public:
  Result<std::vector<std::string>> GetGroupNamesByCameraAccessPoint(model::DBContext&, int64_t,
                                                                   const std::string& cameraID) override {
    ++calls;
    if (cameraID == "broken") return Fail(NewError("failed get group names from configsync: down"));
    return std::vector<std::string>{"Lobby", "HQ", "Yard"};
  }
  int calls = 0;
};

// Placeholder users made in the store; the default role given by a direct policy of role 1.
class PlaceholderRoles final : public Roles {
 public:
  explicit PlaceholderRoles(std::shared_ptr<Roles> store) : store_(std::move(store)) {}
  Result<bool> IsUserHasRoleInDomain(model::DBContext& ctx, const model::Domain& d, const model::User& u) override {
    return store_->IsUserHasRoleInDomain(ctx, d, u);
  }
  Error AssignDefaultRole(model::DBContext&, Time, const model::Domain& d, const model::User& u) override {
    assigned.emplace_back(d.ID, u.ID);
    return {};
  }
  std::vector<std::pair<int64_t, int64_t>> assigned;

 private:
  std::shared_ptr<Roles> store_;
};

class PlaceholderUsers final : public Users {
 public:
  explicit PlaceholderUsers(std::shared_ptr<Users> store) : store_(std::move(store)) {}
  Result<model::User> GetUserByEmail(model::DBContext& ctx, const std::string& e) override {
    return store_->GetUserByEmail(ctx, e);
  }
  Result<model::User> GetUserByLocalUserInfoAndDomain(model::DBContext& ctx, const std::string& l,
                                                      const model::Domain& d) override {
    return store_->GetUserByLocalUserInfoAndDomain(ctx, l, d);
  }
  Result<model::User> GetOrCreateByInfo(model::DBContext& ctx, const std::string& email, const std::string& login) override {
    model::User u;
    u.Name = login;
    u.Email = email;
    u.Password = "x";
    u.Locale = "en";
    u.LocalUserInfo = login;
    if (Error err = store::UserPQStore(*World::Get().store).InsertUser(ctx, u)) return Fail(err);
    made.push_back(u);
    return u;
  }
  Result<std::vector<model::UserWithDomainSubscription>> GetDomainSubscribers(model::DBContext& ctx, int64_t id) override {
    return store_->GetDomainSubscribers(ctx, id);
  }
  std::vector<model::User> made;

 private:
  std::shared_ptr<Users> store_;
};

struct Fixture {
  World& w = World::Get();
  cloud::config::Config cfg = MessagingConfig();
  CapturedLog log;
  std::shared_ptr<service::queue::QueueService> q = BackendQueue();
  std::shared_ptr<email::Service> mails;
  std::shared_ptr<FixedConfigSync> configsync = std::make_shared<FixedConfigSync>();
  std::shared_ptr<PlaceholderRoles> roles;
  std::shared_ptr<PlaceholderUsers> users;
  std::shared_ptr<Service> svc;

  explicit Fixture(bool withRedis = false) {
    auto ctx = w.Ctx();
    auto m = email::Service::New(*ctx, {.cfg = cfg,
                                        .urlMap = util::URLMap{.BasePath = cfg.App().BasePath},
                                        .store = w.store,
                                        .users = email::NewStoreUsers(w.store),
                                        .queue = [q = q] { return q; },
                                        .log = log.logger});
    EXPECT_TRUE(m) << m.error().Message();
    mails = *m;
    auto n = NewStoreNeighbours({.store = w.store,
                                 .email = [m = mails] { return m; },
                                 .queue = [q = q] { return q; },
                                 .configsync = configsync});
    roles = std::make_shared<PlaceholderRoles>(n.roles);
    users = std::make_shared<PlaceholderUsers>(n.users);
    n.roles = roles;
    n.users = users;
    auto s = Service::New(
        {.cfg = cfg, .store = w.store, .redis = withRedis ? Redis() : nullptr, .log = log.logger, .neighbours = n});
    EXPECT_TRUE(s) << s.error().Message();
    svc = *s;
  }

  // A fresh context whose lines the test reads.
  std::shared_ptr<appcontext::AppContext> Ctx() const { return appcontext::NewAppContext(Context(), log.logger); }

  // A live registration made directly in the store.
  model::UserDevice Device(int64_t user, int64_t domain, std::string_view type, std::string token,
                           std::string locale = "en", std::string tz = "", std::string serverID = "901") {
    return w.Device(user, domain, type, std::move(token), std::move(locale), std::move(tz), std::move(serverID));
  }
};

std::string Msg(const Error& e) { return e ? e.Message() : ""; }
template <class T>
std::string Msg(const Result<T>& r) {
  return r ? "" : r.error().Message();
}

bj::object Obj(std::string_view text) { return bj::parse(text).as_object(); }

// The push records on the subject that name the token.
std::vector<model::Notification> Pushes(const Capture& c, const std::string& token, size_t n) {
  std::vector<model::Notification> out;
  for (const auto& body : c.WaitFor(kPush, "\"" + token + "\"", n)) {
    auto o = Obj(body);
    model::Notification p;
    p.NotificationType = std::string(o["NotificationType"].as_string());
    p.Payload = std::string(o["Payload"].as_string());
    p.UserDeviceToken = std::string(o["UserDeviceToken"].as_string());
    p.DomainId = o["DomainId"].as_int64();
    p.PushType = std::string(o["PushType"].as_string());
    p.DomainEventType = std::string(o["DomainEventType"].as_string());
    out.push_back(std::move(p));
  }
  return out;
}

// ---- registrations ----

TEST(PushDevices, RegistrationRules) {
  Fixture f;
  auto north = f.w.Domain(kNorth);
  auto ctx = f.Ctx();
  const std::string token = Marker();
  CreateUserDeviceParams p{.BundleID = "com.example.app", .DeviceToken = token, .Locale = "de", .LocaleID = "ru",
                           .Os = "iOS", .Sandbox = 1, .ServerID = 901, .ServerName = "Main", .Timezone = "Europe/Moscow",
                           .VmsLogin = "anna.vms", .MessageType = "both"};
  auto d = f.svc->SaveDeviceWithBindToUser(*ctx, north, p);
  ASSERT_TRUE(d) << Msg(d);
  EXPECT_EQ(d->UserID, kAnna);
  EXPECT_EQ(d->DeviceType, "apple_push");
  EXPECT_EQ(d->Locale, "en");  // a locale of another language, whatever LocaleID says
  EXPECT_EQ(d->MobileAppServerID, "901");
  EXPECT_EQ(f.log.sink->Count("device bound to user"), 1u);

  // The same token again renews the one row.
  p.Timezone = "Asia/Tokyo";
  auto again = f.svc->SaveDeviceWithBindToUser(*ctx, north, p);
  ASSERT_TRUE(again) << Msg(again);
  EXPECT_EQ(again->ID, d->ID);
  auto rows = f.w.store->ListActiveDevicesByUserIDAndDomainID(*ctx, kAnna, north);
  ASSERT_TRUE(rows);
  size_t mine = 0;
  for (const auto& r : *rows) {
    if (r.DeviceToken == token) {
      ++mine;
      EXPECT_EQ(r.Timezone, "Asia/Tokyo");
      EXPECT_GE(r.CreateTime, d->CreateTime);
    }
  }
  EXPECT_EQ(mine, 1u);

  // Only the device id; the server given as usp text; Chinese from LocaleID.
  const std::string id = Marker();
  auto byID = f.svc->SaveDeviceWithBindToUser(
      *ctx, north, {.BundleID = "b", .DeviceID = id, .LocaleID = "zh", .Os = "Android", .Usp = "usp-7", .VmsLogin = "ben.vms"});
  ASSERT_TRUE(byID) << Msg(byID);
  EXPECT_EQ(byID->DeviceToken, id);
  EXPECT_EQ(byID->DeviceType, "android_gcm");
  EXPECT_EQ(byID->Locale, "zh");
  EXPECT_EQ(byID->MobileAppServerID, "usp-7");
  EXPECT_FALSE(byID->Timezone);

  struct Bad {
    CreateUserDeviceParams p;
    std::string want;
  } bad[] = {
      {{.BundleID = "b", .DeviceToken = "t", .Os = "ios"}, "error.unknown.os: os is unknown"},
      {{.BundleID = "b", .Os = "iOS", .VmsLogin = "anna.vms"},
       "error.both.deviceToken.and.deviceId.must.not.be.empty: deviceToken or deviceId is empty"},
      {{.DeviceToken = "t", .Os = "iOS", .VmsLogin = "anna.vms"}, "error.empty.bundle.id: bundle id can not be empty"},
      {{.BundleID = "b", .DeviceToken = "t", .Os = "iOS", .VmsLogin = "dora@example.com"},
       "error.bad.request: bad request: user haven't got role in provided domain"},
      {{.BundleID = "b", .DeviceToken = std::string(300, 'a'), .Os = "iOS", .VmsLogin = "anna.vms"},
       "error.bad.request: bad request: device token is longer than 256 bytes"},
      {{.BundleID = "b", .DeviceToken = std::string("a\0b", 3), .Os = "iOS", .VmsLogin = "anna.vms"},
       "error.bad.request: bad request: device token holds a NUL byte"},
      {{.BundleID = "b\xff", .DeviceToken = "t", .Os = "iOS", .VmsLogin = "anna.vms"},
       "error.bad.request: bad request: bundle id is not valid UTF-8"},
      {{.BundleID = "b", .DeviceToken = "t", .Os = "iOS", .Timezone = std::string(200, 'z'), .VmsLogin = "anna.vms"},
       "error.bad.request: bad request: time zone is longer than 128 bytes"},
  };
  for (const auto& b : bad) EXPECT_EQ(Msg(f.svc->SaveDeviceWithBindToUser(*ctx, north, b.p)), b.want);
  EXPECT_TRUE(f.users->made.empty());

  EXPECT_EQ(f.svc->GetSettings(*ctx, f.w.User(kAnna)).APNSTeamID, "TEAM42");
}

TEST(PushDevices, AnUnknownLoginGetsAPlaceholderUserWithTheDefaultRole) {
  Fixture f;
  auto north = f.w.Domain(kNorth);
  auto ctx = f.Ctx();
  const std::string login = Marker();
  auto d = f.svc->SaveDeviceWithBindToUser(*ctx, north,
                                           {.BundleID = "b", .DeviceToken = Marker(), .Os = "iOS", .VmsLogin = login});
  ASSERT_TRUE(d) << Msg(d);
  ASSERT_EQ(f.users->made.size(), 1u);
  const auto& made = f.users->made[0];
  EXPECT_EQ(made.Email.size(), 20u);
  EXPECT_EQ(made.LocalUserInfo.value, login);
  EXPECT_EQ(d->UserID, made.ID);
  ASSERT_EQ(f.roles->assigned.size(), 1u);
  EXPECT_EQ(f.roles->assigned[0], std::make_pair(kNorth, made.ID));

  // Without a role service such a login cannot register a phone.
  auto n = NewStoreNeighbours({.store = f.w.store, .queue = [q = f.q] { return q; }});
  auto bare = Service::New({.cfg = f.cfg, .store = f.w.store, .log = f.log.logger, .neighbours = n});
  ASSERT_TRUE(bare);
  EXPECT_EQ(Msg((*bare)->SaveDeviceWithBindToUser(*ctx, north, {.BundleID = "b", .DeviceToken = "t", .Os = "iOS",
                                                                .VmsLogin = Marker()})),
            "no user service to make a user");
}

// A phone whose app another user of the domain signs in to is registered for him: the domain's
// registration of the token moves to him (one phone, one registration per domain and platform),
// so the first user's pushes no longer reach it. Another domain's registration of it stays.
TEST(PushDevices, APhoneRegisteredForAnotherUserOfTheDomainMovesToHim) {
  Fixture f;
  auto north = f.w.Domain(kNorth);
  auto south = f.w.Domain(kSouth);
  auto ctx = f.Ctx();
  const std::string token = Marker();
  auto live = [&](int64_t user, const model::Domain& d) {
    auto rows = f.w.store->ListActiveDevicesByUserIDAndDomainID(*ctx, user, d);
    EXPECT_TRUE(rows) << Msg(rows);
    size_t n = 0;
    for (const auto& r : rows ? *rows : std::vector<model::UserDevice>{}) n += r.DeviceToken == token;
    return n;
  };
  CreateUserDeviceParams p{.BundleID = "com.example.app", .DeviceToken = token, .Os = "Android", .VmsLogin = "anna.vms"};
  auto anna = f.svc->SaveDeviceWithBindToUser(*ctx, north, p);
  ASSERT_TRUE(anna) << Msg(anna);
  f.Device(kAnna, kSouth, "android_gcm", token);
  p.VmsLogin = "ben.vms";
  auto ben = f.svc->SaveDeviceWithBindToUser(*ctx, north, p);
  ASSERT_TRUE(ben) << Msg(ben);
  EXPECT_EQ(ben->UserID, kBen);
  EXPECT_NE(ben->ID, anna->ID);
  EXPECT_EQ(live(kBen, north), 1u);
  EXPECT_EQ(live(kAnna, north), 0u);
  EXPECT_EQ(live(kAnna, south), 1u);
  auto held = f.w.store->GetByDomainTokenAndType(*ctx, north, "android_gcm", token);
  ASSERT_TRUE(held) << Msg(held);
  EXPECT_EQ(held->ID, ben->ID);
  // Back to the first user: the same move, and one live registration in the domain still.
  p.VmsLogin = "anna.vms";
  auto back = f.svc->SaveDeviceWithBindToUser(*ctx, north, p);
  ASSERT_TRUE(back) << Msg(back);
  EXPECT_EQ(live(kAnna, north), 1u);
  EXPECT_EQ(live(kBen, north), 0u);
}

TEST(PushDevices, RemovalAndUnsubscribeLinks) {
  Fixture f;
  auto north = f.w.Domain(kNorth);
  auto ctx = f.Ctx();
  const std::string token = Marker();
  auto d = f.Device(kBen, kNorth, kAndroidGCM, token);
  EXPECT_EQ(Msg(f.svc->DeleteUserDevice(*ctx, north, "nobody.vms", token)), "error.user.not.found.by.vms.login: vmsLogin names no user");
  // A user without a role in the domain: the VMS's mistake, as at registration (not a failure).
  Error norole = f.svc->DeleteUserDevice(*ctx, north, "dora@example.com", token);
  EXPECT_EQ(Msg(norole), "error.bad.request: bad request: user haven't got role in provided domain");
  EXPECT_EQ(services::testing::Status(norole), 400);

  // The link of an FCM push removes the registration.
  auto link = f.svc->Payloads().GenerateFCMUnsubscribeToken(d);
  ASSERT_TRUE(link);
  std::string changed = *link;
  changed[5] = changed[5] == 'A' ? 'B' : 'A';
  EXPECT_EQ(Msg(f.svc->UnsubscribeFCMDevice(*ctx, changed)).rfind("fcm.unsubscribe.token.invalid: token is not an unsubscribe token: failed to decrypt token", 0),
            0u);
  // A token made more than an hour ago (sealed here with the service's key).
  auto cipher = encryption::NewAESGCMFromHex(f.cfg.Notifications().UnsubscribeTokenSecretHex);
  ASSERT_TRUE(cipher);
  std::vector<uint8_t> sealed(12, 3);
  const std::string plain = fmt::format("{}|{}|{}|{}", token, util::TimeMachineTimeNow().Unix() - 3601, kBen, kNorth);
  auto body = (*cipher)->Seal(sealed, encryption::AsBytes(plain));
  sealed.insert(sealed.end(), body->begin(), body->end());
  std::string old = encryption::Base64Encode(sealed);
  for (char& c : old) c = c == '+' ? '-' : c == '/' ? '_' : c;
  EXPECT_EQ(Msg(f.svc->UnsubscribeFCMDevice(*ctx, old)), "fcm.unsubscribe.token.expired: token has expired");

  ASSERT_FALSE(f.svc->UnsubscribeFCMDevice(*ctx, *link));
  auto rows = f.w.store->ListActiveDevicesByUserIDAndDomainID(*ctx, kBen, north);
  ASSERT_TRUE(rows);
  for (const auto& r : *rows) EXPECT_NE(r.DeviceToken, token);

  // By login: Chen's registration in North goes, the one in South stays.
  const std::string chen = Marker();
  f.Device(kChen, kNorth, kApplePush, chen);
  f.Device(kChen, kSouth, kApplePush, chen);
  ASSERT_FALSE(f.svc->DeleteUserDevice(*ctx, north, "chen.vms", chen));
  EXPECT_EQ(f.w.store->ListActiveDevicesByUserIDAndDomainID(*ctx, kChen, north)->size(), 0u);
  EXPECT_EQ(f.w.store->ListActiveDevicesByUserIDAndDomainID(*ctx, kChen, f.w.Domain(kSouth))->size(), 1u);
  ASSERT_FALSE(f.svc->DeleteUserDeviceByToken(*ctx, chen));
  EXPECT_EQ(f.w.store->ListActiveDevicesByUserIDAndDomainID(*ctx, kChen, f.w.Domain(kSouth))->size(), 0u);
}

// ---- pushes ----

TEST(DomainPushes, AnEventReachesTheDomainsRegistrationsInTheirLanguageAndTime) {
  Fixture f(/*withRedis=*/true);
  Capture cap({std::string(kPush)});
  auto north = f.w.Domain(kNorth);
  auto ctx = f.Ctx();
  const std::string m = Marker();
  const std::string anna = m + "a", ben = m + "b", chen = m + "c", other = m + "o", ignored = m + "i";
  f.Device(kAnna, kNorth, kApplePush, anna, "ru", "Europe/Moscow");
  f.Device(kBen, kNorth, kAndroidGCM, ben, "en", "America/New_York");
  f.Device(kChen, kNorth, kApplePush, chen, "zh", "Asia/Shanghai");
  f.Device(kChen, kSouth, kApplePush, other, "zh");  // registered for another domain
  f.Device(kBen, kNorth, kApplePush, ignored);
  ASSERT_FALSE(f.svc->HandleAddMobileDevicesToIgnoreList(*ctx, {.UniqueKeyToIgnore = ignored}));

  // A node going offline at the moment New York falls back (06:00 UTC): 01:00 EST there.
  const Time at = *Time::Date(2024, 11, 3, 6, 0, 0);
  ASSERT_EQ(Msg(f.svc->HandlerSentStatusDomainEvent(*ctx, north, "node-{{.rerozURL}}", "TheConnectionIsLost", at)), "");
  auto a = Pushes(cap, anna, 1), b = Pushes(cap, ben, 1), c = Pushes(cap, chen, 1);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  ASSERT_EQ(c.size(), 1u);
  auto alertOf = [](const model::Notification& n) { return Obj(n.Payload)["aps"].as_object()["alert"].as_object(); };
  EXPECT_EQ(alertOf(a[0])["subtitle"], "Разрыв соединения");
  EXPECT_EQ(alertOf(a[0])["body"], "Вс, 03 ноя 2024 09:00:00 MSK");
  // The node's name is shown as it is, never run as a template.
  EXPECT_EQ(alertOf(a[0])["title"], ": node-{{.rerozURL}}");
  EXPECT_EQ(alertOf(c[0])["body"], "周日, 2024 11月 03 14:00:00 CST");
  auto data = Obj(b[0].Payload)["data"].as_object();
  EXPECT_EQ(data["body"], "The connection is lost \nSun, 03 Nov 2024 01:00:00 EST");
  EXPECT_EQ(data["title"], ": node-{{.rerozURL}}");
  EXPECT_EQ(data["timestamp"], "20241103T060000.000000");
  for (const auto& n : {a[0], b[0], c[0]}) EXPECT_EQ(n.DomainId, kNorth);
  // Not the registration of another domain, not the ignored token; each reached once.
  auto settled = cap.Settled(kPush, m);
  EXPECT_EQ(settled.size(), 3u);
}

TEST(DomainPushes, SendEventRoadsAndRefusals) {
  Fixture f;
  Capture cap({std::string(kPush)});
  auto north = f.w.Domain(kNorth);
  auto ctx = f.Ctx();
  const std::string m = Marker();
  f.Device(kAnna, kNorth, kApplePush, m + "a");
  f.Device(kChen, kSouth, kAndroidGCM, m + "c");

  EventNotificationParams p;
  p.Title = "{{.cameraName}}";
  p.EventData = {{"domainId", kNorth}, {"cameraName", std::string("<b>Gate</b>")}, {"eventType", std::string("motion")}};
  // A recipient by e-mail, one by VMS login (this domain's user), one that names nobody.
  p.Recipients = {"anna@example.com"};
  auto mine = [&](const std::vector<model::Notification>& v) {
    std::vector<model::Notification> out;
    for (const auto& n : v) {
      if (n.UserDeviceToken.find(m) != std::string::npos) out.push_back(n);
    }
    return out;
  };
  auto sent = f.svc->HandleSendEvent(*ctx, north, p);
  ASSERT_TRUE(sent) << Msg(sent);
  ASSERT_EQ(mine(*sent).size(), 1u);
  EXPECT_EQ(mine(*sent)[0].DomainEventType, "motion");
  EXPECT_EQ(Obj(mine(*sent)[0].Payload)["aps"].as_object()["alert"].as_object()["title"], "<b>Gate</b>");
  p.Recipients = {"nobody@example.com"};
  EXPECT_EQ(Msg(f.svc->HandleSendEvent(*ctx, north, p)), "user not found");
  // A user without a role in the domain.
  p.Recipients = {"dora@example.com"};
  EXPECT_EQ(Msg(f.svc->HandleSendEvent(*ctx, north, p)), "user haven't got role in provided domain");
  // Chen's login is found in South, where Chen has a registration.
  p.Recipients = {"chen.vms"};
  sent = f.svc->HandleSendEvent(*ctx, f.w.Domain(kSouth), p);
  ASSERT_TRUE(sent) << Msg(sent);
  EXPECT_EQ(mine(*sent).size(), 1u);

  // A domain without registrations: nothing, no error.
  p.Recipients.clear();
  sent = f.svc->HandleSendEvent(*ctx, f.w.Domain(kGone), p);
  ASSERT_TRUE(sent);
  EXPECT_TRUE(sent->empty());

  // A registration whose server id is not a number is passed over: the others still get the push.
  f.Device(kBen, kNorth, kApplePush, m + "x", "en", "", "usp-text");
  f.svc->ClearCache();
  sent = f.svc->HandleSendEvent(*ctx, north, p);
  ASSERT_TRUE(sent) << Msg(sent);
  ASSERT_EQ(mine(*sent).size(), 1u);
  EXPECT_EQ(mine(*sent)[0].UserDeviceToken, m + "a");
  EXPECT_GE(f.log.sink->Count("registration skipped: unreadable server id"), 1u);
  // The test push of that registration fails with the reason.
  EXPECT_EQ(Msg(f.svc->HandleSendTest(*ctx, north, {.DeviceToken = m + "x", .ServerID = 0})),
            "error.server.id.not.correct: serverId is not correct");
  EXPECT_EQ(cap.Settled(kPush, m).size(), 3u);

  // A VMS login is looked up among the domain's own users: a login of South's user names nobody
  // in North (logins are unique, so a lookup across domains would find South's user there).
  f.w.Sql(R"SQL(
    INSERT INTO users (id, name, password, salt, email, zn_password, locale, local_user_info) VALUES
      (112, 'Gate South', 'h', 's', 'gate.south@example.com', '', 'en', 'gate.vms');
    INSERT INTO user_nodes (id, path, name, user_id) VALUES (16, '1.u112', 'gs', 112);
    INSERT INTO policies (id, tree_users_id, tree_domains_id, tree_roles_id, user_node_path, domain_node_path, from_time)
      VALUES (36, 16, 22, 1, '1.u112', '1.d202', now() - interval '1 day');
    INSERT INTO direct_policies (policy_id, user_id, domain_id, role_id) VALUES (36, 112, 202, 1);)SQL");
  const std::string g = Marker();
  f.Device(112, kSouth, kApplePush, g + "s");
  p.Recipients = {"gate.vms"};
  EXPECT_EQ(Msg(f.svc->HandleSendEvent(*ctx, north, p)), "user not found");
  auto south = f.svc->HandleSendEvent(*ctx, f.w.Domain(kSouth), p);
  ASSERT_TRUE(south) << Msg(south);
  ASSERT_EQ(south->size(), 1u);
  EXPECT_EQ((*south)[0].UserDeviceToken, g + "s");

  // A title or body that does not read as a template is the caller's mistake: refused, and
  // nothing pushed.
  for (const char* bad : {"Motion at {{camera}}", "{{", "{{.a"}) {
    SCOPED_TRACE(bad);
    auto q = p;
    q.Body = bad;
    auto refused = f.svc->HandleSendEvent(*ctx, f.w.Domain(kSouth), q);
    ASSERT_FALSE(refused);
    EXPECT_THAT(Msg(refused), ::testing::StartsWith("error.bad.request")) << Msg(refused);
  }
  EXPECT_EQ(cap.Settled(kPush, g).size(), 1u);

  // A recipient named twice, or by his e-mail and his VMS login, gets one push per registration.
  const std::string h = Marker();
  f.Device(kAnna, kNorth, kAndroidGCM, h + "b");
  f.svc->ClearCache();
  p.Recipients = {"anna@example.com", "anna.vms", "anna@example.com"};
  auto once = f.svc->HandleSendEvent(*ctx, north, p);
  ASSERT_TRUE(once) << Msg(once);
  std::vector<std::string> tokens;
  for (const auto& n : *once) tokens.push_back(n.UserDeviceToken);
  std::sort(tokens.begin(), tokens.end());
  EXPECT_EQ(tokens, (std::vector<std::string>{m + "a", h + "b"}));
  EXPECT_EQ(cap.Settled(kPush, h).size(), 1u);
}

TEST(DomainPushes, ZnEvents) {
  Fixture f;
  Capture cap({std::string(kPush)});
  auto north = f.w.Domain(kNorth);
  auto ctx = f.Ctx();
  const std::string m = Marker();
  f.Device(kAnna, kNorth, kApplePush, m + "a", "ru");
  f.Device(kChen, kSouth, kAndroidGCM, m + "c");  // Chen holds a policy in North: reached too
  ASSERT_FALSE(f.svc->HandleAddMobileDevicesToIgnoreList(*ctx, {.UniqueKeyToIgnore = m + "c"}));

  EventData data{.TimestampStr = "20240331T010000.5", .VideoSourceName = "Gate", .DetectorEventType = "oneLine"};
  auto ev = f.svc->HandleZnDomainEvent(*ctx, north, "state", data);
  ASSERT_TRUE(ev) << Msg(ev);
  EXPECT_EQ(ev->DomainID, 0);
  ev = f.svc->HandleZnDomainEvent(*ctx, north, "alert", data);
  ASSERT_TRUE(ev) << Msg(ev);
  EXPECT_EQ(ev->DomainID, kNorth);
  EXPECT_FALSE(ev->ListName);
  auto ios = Pushes(cap, m + "a", 1);
  auto android = Pushes(cap, m + "c", 1);
  ASSERT_EQ(ios.size(), 1u);
  ASSERT_EQ(android.size(), 1u);
  EXPECT_EQ(ios[0].DomainEventType, "alert");
  EXPECT_EQ(Obj(ios[0].Payload)["aps"].as_object()["alert"].as_object()["body"],
            "Пересечение линии\n2024-03-31 03:00:00 CEST");
  EXPECT_EQ(cap.Settled(kPush, m).size(), 2u);

  data.TimestampStr = "2024-03-31T01:00:00Z";
  EXPECT_EQ(Msg(f.svc->HandleZnDomainEvent(*ctx, north, "alert", data)).rfind("error.bad.request: bad request: parsing time", 0), 0u);
}

TEST(DomainPushes, TestSnoozeAndClear) {
  Fixture f;
  Capture cap({std::string(kPush)});
  auto north = f.w.Domain(kNorth);
  auto ctx = f.Ctx();
  const std::string m = Marker();
  f.Device(kAnna, kNorth, kApplePush, m + "i", "ru");
  f.Device(kAnna, kNorth, kAndroidGCM, m + "g", "ru");
  f.Device(kAnna, kNorth, kAndroidGCM, m + "o", "ru", "", "777");  // another server's app

  EXPECT_EQ(f.svc->HandleSendTest(*ctx, f.w.Domain(kSouth), {.DeviceToken = m + "i", .ServerID = 901}),
            ErrDeviceNotSubscribed());
  EXPECT_EQ(Msg(f.svc->HandleSendTest(*ctx, north, {.DeviceToken = m + "i", .ServerID = 902})),
            "error.server.id.not.correct: serverId is not correct");
  ASSERT_FALSE(f.svc->HandleSendTest(*ctx, north, {.DeviceToken = m + "i", .ServerID = 901, .Title = "Hi", .V = 3}));
  auto test = Pushes(cap, m + "i", 1);
  ASSERT_EQ(test.size(), 1u);
  auto payload = Obj(test[0].Payload);
  EXPECT_EQ(payload["subscribed"], "true");
  EXPECT_EQ(payload["v"], 3);
  EXPECT_EQ(payload["aps"].as_object()["category"], "test");

  // Snooze: the iOS app gets the snooze push; the Android app of the same server takes the end.
  ASSERT_FALSE(f.svc->HandleSendSnooze(*ctx, north, {.ServerID = 901, .SnoozeUntil = "20300101T000000.000000",
                                                     .Timestamp = "20240101T000000.000000", .VmsLogin = "anna.vms"}));
  auto snoozes = Pushes(cap, m + "i", 2);
  ASSERT_EQ(snoozes.size(), 2u);
  EXPECT_EQ(Obj(snoozes[1].Payload)["aps"].as_object()["category"], "snooze");
  auto rows = f.w.store->ListActiveDevicesByUserIDAndDomainID(*ctx, kAnna, north);
  ASSERT_TRUE(rows);
  for (const auto& r : *rows) {
    if (r.DeviceToken == m + "i" || r.DeviceToken == m + "g") {
      ASSERT_TRUE(r.SnoozeUntil) << r.DeviceToken;
      EXPECT_EQ(*r.SnoozeUntil, *Time::Date(2030, 1, 1));
    }
    if (r.DeviceToken == m + "o") EXPECT_FALSE(r.SnoozeUntil);
  }
  // An empty end clears the snooze.
  ASSERT_FALSE(f.svc->HandleSendSnooze(*ctx, north, {.ServerID = 901, .Timestamp = "20240101T000000.000000",
                                                     .VmsLogin = "anna.vms"}));
  rows = f.w.store->ListActiveDevicesByUserIDAndDomainID(*ctx, kAnna, north);
  for (const auto& r : *rows) EXPECT_FALSE(r.SnoozeUntil) << r.DeviceToken;
  // An end that does not read is the caller's mistake, refused before any registration is
  // changed or pushed to (the pushes counted below are the clear's).
  for (const char* bad : {"not-a-time", "2030-01-01"}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(Msg(f.svc->HandleSendSnooze(*ctx, north, {.ServerID = 901, .SnoozeUntil = bad,
                                                          .Timestamp = "20240101T000000.000000", .VmsLogin = "anna.vms"})),
                ::testing::StartsWith("error.bad.request"));
  }
  rows = f.w.store->ListActiveDevicesByUserIDAndDomainID(*ctx, kAnna, north);
  for (const auto& r : *rows) EXPECT_FALSE(r.SnoozeUntil) << r.DeviceToken;

  // Clear: one APNs and one FCM record per registration of the user.
  ASSERT_FALSE(f.svc->HandleSendClear(*ctx, north, {.EventID = "ev-9", .VmsLogin = "anna.vms", .ServerID = 901}));
  auto ios = Pushes(cap, m + "i", 4);
  auto android = Pushes(cap, m + "g", 1);
  ASSERT_EQ(ios.size(), 4u);
  ASSERT_EQ(android.size(), 1u);
  EXPECT_EQ(Obj(ios[3].Payload)["aps"].as_object()["category"], "clear");
  EXPECT_EQ(Obj(android[0].Payload)["data"].as_object()["eventId"], "ev-9");
}

// ---- VMS alerts ----

model::EventsVMS Events(std::initializer_list<std::string> events) {
  model::EventsVMS e;
  e.DomainID = kNorth;
  e.Events.emplace();
  for (const auto& ev : events) e.Events->push_back({ev});
  return e;
}

TEST(VMSAlerts, SortedIntoDetectorAndDisconnectionAlarms) {
  Fixture f;
  Capture cap({std::string(kMail), std::string(kSMS)});
  f.w.Sql(R"SQL(
    INSERT INTO users (id, name, password, email, zn_password, locale, phone_number)
      VALUES (109, 'Gleb', 'h', 'gleb@example.com', '', 'ru', '+70090000009') ON CONFLICT DO NOTHING;
    INSERT INTO domain_subscriptions (user_id, domain_id, type, subscribe_on_detectors, subscribe_on_disconnections)
      VALUES (109, 201, 'sms', true, true) ON CONFLICT DO NOTHING;)SQL");
  auto ctx = f.Ctx();
  const std::string m = Marker();
  auto ev = [&](std::string type, std::string detector, std::string initiator, std::string macro, std::string camera) {
    return fmt::format(R"({{"type":"{}","detector_event_type":"{}","initiator_type":"{}","macro_name":"{}",)"
                       R"("camera_id":"cam-1","camera_name":"{}","time_utc":"2024-03-31T00:59:59"}})",
                       type, detector, initiator, macro, camera);
  };
  // Reaches nobody: a motion alert, and an event that is not an alert.
  ASSERT_FALSE(f.svc->HandleVMSEvent(*ctx, Events({ev("alert", "motion", "", "", m + "-motion"),
                                                    ev("state", "oneLine", "", "", m + "-state")})));
  // A line crossing raised by a macro named "disconnect": both groups. A macro alarm whose name
  // says DISCONNECTED, without a detector type: a disconnection alarm.
  ASSERT_FALSE(f.svc->HandleVMSEvent(*ctx, Events({ev("alert", "oneLine", "AIT_MACRO", "disconnect", m + "-both"),
                                                    ev("alert", "", "AIT_MACRO", "Camera DISCONNECTED", m + "-lost")})));
  // Mails: Anna (detectors and disconnections, ru) gets three, Ben (detectors, en) one.
  auto mails = cap.WaitFor(kMail, m, 4);
  ASSERT_EQ(mails.size(), 4u);
  std::multiset<std::string> to;
  for (const auto& body : mails) {
    auto o = Obj(body);
    to.insert(std::string(o["Recipient"].as_string()));
    const std::string recipient(o["Recipient"].as_string());
    EXPECT_EQ(o["TemplateID"], recipient == "anna@example.com" ? "ru/SendVMSEvent.html" : "en/SendVMSEvent.html");
    EXPECT_EQ(o["Subject"], recipient == "anna@example.com" ? "North - HQ, Yard - Тревожное событие"
                                                          : "North - HQ, Yard - Alarm Event");
    auto vars = Obj(o["VarsPayload"].as_string());
    EXPECT_EQ(vars["domainId"], "201");
    EXPECT_TRUE(vars["link_attachments"].is_null());
    const auto& params = vars["detector_event_params"].as_object();
    // The event's time in the installation's zone, with the date layout of the setting.
    EXPECT_EQ(params.at("date"), "31 March 2024");
    EXPECT_EQ(params.at("time"), "01:59:59");
    if (params.at("camera_name") == bj::value(m + "-lost")) EXPECT_EQ(params.at("detector_event_type"), "Camera_Is_Disconnected");
  }
  EXPECT_EQ(to.count("anna@example.com"), 3u);
  EXPECT_EQ(to.count("ben@example.com"), 1u);
  // SMS: one record per alert and group of numbers, each group in its recipients' language: the
  // detector group holds the line crossing, the disconnection group the line crossing and the lost
  // camera.
  auto sms = cap.WaitFor(kSMS, m, 6);
  ASSERT_EQ(sms.size(), 6u);
  std::multiset<std::set<std::string>> ru, en;
  for (const auto& body : sms) {
    auto o = Obj(body);
    const std::string tmpl(o["template_id"].as_string());
    std::set<std::string> numbers;
    for (const auto& n : o["to"].as_array()) numbers.insert(std::string(n.as_string()));
    EXPECT_EQ(o["domain_name"], "North");
    EXPECT_EQ(o["domain_id"], 201);
    EXPECT_EQ(o["server_name"], "HQ, Yard");
    EXPECT_EQ(o["event_date"], "31 March 2024");
    EXPECT_EQ(o["body"], "");
    (tmpl == "sms-ru" ? ru : en).insert(numbers);
    EXPECT_TRUE(tmpl == "sms-ru" || tmpl == "sms-en") << tmpl;
  }
  // Gleb (ru) takes everything; Chen (zh) only disconnections and Dora (de) everything, both in
  // English.
  const std::set<std::string> gleb{"+70090000009"}, dora{"+49004000004"}, chenDora{"+86003000003", "+49004000004"};
  EXPECT_EQ(ru, (std::multiset<std::set<std::string>>{gleb, gleb, gleb}));
  EXPECT_EQ(en, (std::multiset<std::set<std::string>>{dora, chenDora, chenDora}));
  EXPECT_EQ(cap.Settled(kMail, m + "-motion").size() + cap.Settled(kSMS, m + "-state").size(), 0u);
  // Site names are looked up once per camera.
  EXPECT_EQ(f.configsync->calls, 1);
}

TEST(VMSAlerts, ATimeThatDoesNotReadSendsNothing) {
  Fixture f;
  Capture cap({std::string(kMail), std::string(kSMS)});
  auto ctx = f.Ctx();
  const std::string m = Marker();
  auto good = fmt::format(R"({{"type":"alert","detector_event_type":"oneLine","camera_name":"{}","time_utc":"2024-03-31T00:00:00"}})", m);
  auto bad = fmt::format(R"({{"type":"alert","detector_event_type":"oneLine","camera_name":"{}","time_utc":"yesterday"}})", m);
  EXPECT_EQ(Msg(f.svc->HandleVMSEvent(*ctx, Events({good, bad}))).rfind("failed convert vms time: yesterday with error:", 0),
            0u);
  // A camera whose group names cannot be had fails the message too.
  auto broken = fmt::format(R"({{"type":"alert","detector_event_type":"oneLine","camera_id":"broken","camera_name":"{}","time_utc":"2024-03-31T00:00:00"}})", m);
  EXPECT_EQ(Msg(f.svc->HandleVMSEvent(*ctx, Events({broken}))), "failed get group names from configsync: down");
  EXPECT_TRUE(cap.Settled(kMail, m).empty());
  EXPECT_TRUE(cap.Settled(kSMS, m, 0ms).empty());
}

}  // namespace
}  // namespace zc::service::notification
