// The device service of the started container on PostgreSQL and Redis: registration and the
// device's own login with its session, the lists with their permissions, filters and reset marks,
// names and credentials, removal, the checks of binding and unbinding, and the firmware log with
// its end at reconnection. What needs a device's tunnel runs in the started program's road test.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cloud/errors/apperror.h"
#include "cloud/model/site.h"
#include "cloud/service/device/service.h"
#include "cloud/services/devices/service.h"
#include "cloud/service/vsaasmanager/client.h"
#include "cloud/service/zrp/service.h"
#include "cloud/store/postgres/store.h"
#include "cloud/zarnexrp/registry/conn_client.h"
#include "cloud/zarnexrp/zrpagent/handlers/httpclient/agent_client.h"
#include "cloud/zarnexrp/zrpagent/handlers/httpclient/bridge_client.h"
#include "common/http/http.h"
#include "support/http_server.h"
#include "support/system.h"
#include "../site/world.h"

namespace zc::service::device {
namespace {

using site::testing::KeyOf;
using site::testing::World;

// The tunnel servers' registry as the back end asks it: the domains set online have one
// connection each (none by default).
class Registry {
 public:
  Registry()
      : server_(http::Threaded([this](http::ResponseWriter& w, http::Request&) {
          std::string conns;
          {
            std::lock_guard lk(mu_);
            for (int64_t id : online_) {
              if (!conns.empty()) conns += ",";
              conns += fmt::format(R"({{"domain_id":{0},"connections":[{{"conn_key":"{0}_0"}}]}})", id);
            }
          }
          w.Header().Set("Content-Type", "application/json");
          w.WriteHeader(200);
          (void)w.Write(R"({"domain_connections":[)" + conns + "]}");
        })) {}
  void SetOnline(int64_t domainID) {
    std::lock_guard lk(mu_);
    online_.push_back(domainID);
  }
  // The container's tunnel-connection service, asking this registry.
  void Install(ServicesContext& sc) {
    auto registry = zc::zrp::registry::ConnServiceHTTPClient::New("local", "127.0.0.1:" + std::to_string(server_.port()), nullptr);
    sc.SetZRPConnections(registry);
    const ServicesContext* c = &sc;
    sc.ReplaceZRPService(std::make_shared<tunnel::Service>(tunnel::Service::Params{
        .Registry = registry,
        .Agents = std::make_shared<zrpagent::httpclient::Client>(false),
        .Bridges = std::make_shared<zrpagent::httpclient::BridgeClient>(),
        .Events = sc.EventService(),
        .CreateContext = [c](const Context& ctx) { return c->CreateContext(ctx); }}));
  }

 private:
  std::mutex mu_;
  std::vector<int64_t> online_;
  zc::testing::LoopbackServer server_;
};

// The hosting manager, which runs outside the system: it makes cameras and point-of-sale sources
// with the uids it counts up, keeps what it was asked ("METHOD path body"), fails the deletions
// while told to, and holds its answers to camera creations until as many as it was told came.
class HostingManager {
 public:
  HostingManager()
      : server_(http::Threaded([this](http::ResponseWriter& w, http::Request& r) {
          std::unique_lock lk(mu_);
          seen_.push_back(r.method + " " + r.path + " " + r.body);
          w.Header().Set("Content-Type", "application/json");
          if (r.method == "DELETE" && failDeletes_) {
            w.WriteHeader(500);
            (void)w.Write(R"({"message":"node busy"})");
            return;
          }
          if (r.path.ends_with("/nodes/cameras") && r.method == "POST") {
            ++creations_;
            cv_.notify_all();
            cv_.wait_for(lk, zc::testing::kPatience, [&] { return creations_ >= holdUntil_; });
            w.WriteHeader(200);
            (void)w.Write(fmt::format(R"({{"cameraUID":"hm-cam-{}"}})", ++made_));
            return;
          }
          w.WriteHeader(200);
          if (r.path.ends_with("/nodes/event-source/pos")) {
            (void)w.Write(fmt::format(R"({{"uid":"hm-pos-{}"}})", ++made_));
          } else {
            (void)w.Write("{}");
          }
        })) {}
  void Install(ServicesContext& sc) {
    auto c = vsaasmanager::Client::NewRODERManagerClient("127.0.0.1:" + std::to_string(server_.port()));
    ASSERT_TRUE(c);
    sc.SetRODERManagerService(*c);
  }
  std::vector<std::string> Seen(const std::string& prefix) {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& x : seen_) {
      if (x.starts_with(prefix)) out.push_back(x.substr(prefix.size()));
    }
    return out;
  }
  void FailDeletes(bool on) {
    std::lock_guard lk(mu_);
    failDeletes_ = on;
  }
  // No camera is made until n creations have been asked for in all.
  void HoldCreationsUntil(int n) {
    std::lock_guard lk(mu_);
    holdUntil_ = n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
  std::condition_variable cv_;
  int made_ = 0, creations_ = 0, holdUntil_ = 0;
  bool failDeletes_ = false;
  zc::testing::LoopbackServer server_;
};

// The world with a user who may manage his own devices and an administrator of all of them.
class Devices : public ::testing::Test {
 protected:
  Devices()
      : w([this](ServicesContext& sc) {
          registry.Install(sc);
          manager.Install(sc);
        }),
        owner(w.MakeUser("owner")),
        admin(w.MakeUser("admin")) {
    w.GiveGlobal(owner, "manageVideoDevices");
    w.GiveGlobal(admin, "manageAllVideoDevices");
  }

  Service& D() { return *w.SC().DeviceService(); }

  Error Register(const model::User& u, const std::string& mac, const std::string& name = "Gate") {
    return D().CreateInactiveDevice(*w.Ctx(), u, name, mac);
  }
  // A login of the device as its firmware sends it, with the checksum over what it sends.
  Result<std::string> Login(const std::string& mac, const std::string& type = "bridge", std::string checksum = "") {
    AuthVideoDeviceParams p;
    p.TimestampIso = "2024-05-01T10:00:00Z";
    p.Nonce = "nonce-1";
    p.Info.MacAddress = mac;
    p.Info.Serial = "SN-42";
    p.Info.Type = type;
    p.Info.DeviceModel = "BX-2";
    p.Info.PluginPlatform = "arm64";
    p.Checksum = checksum.empty() ? DeviceLoginChecksum(p.TimestampIso, p.Nonce, mac, p.Info.Serial) : checksum;
    return D().AuthDeviceByDeviceID(*w.Ctx(), p);
  }
  static std::string LoginKey(const Result<std::string>& r) {
    if (r) return "";
    auto e = zc::As<model::AuthDeviceError>(r.error());
    return e ? e->Key : "not a login error: " + r.error().Message();
  }
  int64_t InnerID(const std::string& deviceID) {
    return w.Int("SELECT id FROM device_tunnels WHERE history_time IS NULL AND device_id = '" + deviceID + "'");
  }
  int64_t DomainOf(const std::string& deviceID) {
    return w.Int("SELECT domain_id FROM device_tunnels WHERE history_time IS NULL AND device_id = '" + deviceID + "'");
  }
  std::vector<model::ListUserDevice> Mine(const model::User& u, model::QueryParamsGetVideoDevices q = {}) {
    auto rows = D().GetUserDevices(*w.Ctx(), u, q);
    EXPECT_TRUE(rows) << rows.error().Message();
    return rows ? *rows : std::vector<model::ListUserDevice>{};
  }
  // An on-site managed domain of the owner's, bound to the device with a camera already made.
  int64_t BindTo(const std::string& deviceID, const std::string& name) {
    const std::string domain = w.Text(fmt::format(
        "INSERT INTO domain (create_user_id, create_time, name, mm_size, type) VALUES ({}, now(), '{}', 0, "
        "'vms/on-site-managed') RETURNING id::text",
        owner.ID, name));
    w.Exec(fmt::format("INSERT INTO domain_device_bind (domain_id, device_tunnels_id, camera_vms_uid) VALUES ({}, {}, 'cam-{}')",
                       domain, InnerID(deviceID), name));
    return std::stoll(domain);
  }

  Registry registry;
  HostingManager manager;
  World w;
  model::User owner, admin;
};

TEST_F(Devices, ADeviceRegistersLogsInOnceAndLogsInAgainOnlyAfterItsOwnerEndsTheSession) {
  ASSERT_FALSE(Register(owner, "aa:bb:cc:dd:ee:ff"));
  EXPECT_EQ(w.Text("SELECT name || ' ' || (expires_at > now() + interval '14 minutes')::text FROM device_tunnels "
                   "WHERE device_id = 'AABBCCDDEEFF'"),
            "Gate true");
  EXPECT_EQ(w.Text("SELECT type || ' ' || create_user_id::text FROM domain WHERE id = " +
                   std::to_string(DomainOf("AABBCCDDEEFF"))),
            "device/tunnel " + std::to_string(owner.ID));

  // Refused logins, each with the key the device is told.
  struct Case {
    const char* what;
    std::string mac, checksum, key;
  } cases[] = {
      {"the checksum over the normalised MAC", "aa:bb:cc:dd:ee:ff", "ef7+4LrCCZhWml8s8XADG2lETj4=", "error.bad.request.error"},
      {"a checksum without its padding", "aa:bb:cc:dd:ee:ff", "yJDFNkkfoukA2rtD5zs5xRMewv8", "error.bad.request.error"},
      {"eleven digits with their own checksum", "AABBCCDDEEF", "", "error.bad.request.error"},
      {"a device nobody registered", "AA:BB:CC:DD:EE:00", "", "error.device.not.found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(LoginKey(Login(c.mac, "bridge", c.checksum)), c.key);
  }

  // The first login, over the MAC as sent: the device becomes active with what it reported.
  auto token = Login("aa:bb:cc:dd:ee:ff");
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_FALSE(token->empty());
  EXPECT_EQ(w.Text("SELECT type || ' ' || model || ' ' || platform || ' ' || (expires_at IS NULL)::text FROM "
                   "device_tunnels WHERE device_id = 'AABBCCDDEEFF'"),
            "bridge BX-2 arm64 true");
  EXPECT_EQ(w.Int("SELECT count(*) FROM domain_session WHERE client_id = 'AABBCCDDEEFF'"), 1);

  // Again, spelt otherwise: refused while the session lives, and listed as having lost its token.
  EXPECT_EQ(LoginKey(Login("AA-BB-CC-DD-EE-FF")), "error.device.forbidden.error");
  auto rows = Mine(owner);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].IsReset);
  EXPECT_EQ(rows[0].Perms, DevicePermissions());
  EXPECT_FALSE(rows[0].Shared);

  // Only the owner ends the session; then the device logs in again.
  auto stranger = w.MakeUser("stranger");
  w.GiveGlobal(stranger, "manageVideoDevices");
  EXPECT_EQ(KeyOf(D().DeleteDeviceSession(*w.Ctx(), stranger, "aa:bb:cc:dd:ee:ff")), "error.user.not.owner.for.device");
  auto bad = D().DeleteDeviceSession(*w.Ctx(), owner, "not-a-mac");
  EXPECT_EQ(KeyOf(bad), "error.bad.mac.address");
  auto v = zc::As<apperror::ValidationError>(bad);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->App().Values->at("mac"), "not-a-mac");
  ASSERT_FALSE(D().DeleteDeviceSession(*w.Ctx(), owner, "AABBCCDDEEFF"));
  rows = Mine(owner);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].IsReset) << "the reset mark goes with the session";
  EXPECT_TRUE(Login("aa:bb:cc:dd:ee:ff"));
}

TEST_F(Devices, ADeviceThatReportedNoTypeHoldsASessionButIsNotActive) {
  ASSERT_FALSE(Register(owner, "02:00:00:00:00:01"));
  ASSERT_TRUE(Login("02:00:00:00:00:01", ""));
  EXPECT_EQ(LoginKey(Login("02:00:00:00:00:01", "")), "error.device.forbidden.error");
  auto rows = Mine(owner);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].IsReset) << "only an active device is marked as reset";
}

TEST_F(Devices, RegistrationLimitsNamesAndTheReuseOfALapsedDeviceID) {
  // Names: the handler's limit is 200 characters, the device domain's name (20 characters ahead)
  // at most 100 bytes.
  EXPECT_EQ(KeyOf(Register(owner, "02:00:00:00:01:00", "   ")), "error.bad.name.for.device");
  EXPECT_EQ(KeyOf(Register(owner, "02:00:00:00:01:00", std::string(201, 'n'))), "error.bad.name.for.device");
  EXPECT_EQ(KeyOf(Register(owner, "02:00:00:00:01:00", std::string(200, 'n'))), "error.domain.name.too.long");
  EXPECT_EQ(KeyOf(Register(owner, "02:00:00:00:01:0", "Gate")), "error.bad.mac.address");
  EXPECT_EQ(KeyOf(Register(w.MakeUser("nobody"), "02:00:00:00:01:00")), "user.has.not.required.global.permission");
  ASSERT_FALSE(Register(owner, "02:00:00:00:01:00", "  " + std::string(80, 'n') + "  "));
  EXPECT_EQ(w.Int("SELECT length(name) FROM device_tunnels WHERE device_id = '020000000100'"), 80);

  // Five pending registrations, then no sixth; one that logs in makes room.
  for (int i = 1; i < 5; ++i) ASSERT_FALSE(Register(owner, fmt::format("02:00:00:00:01:0{}", i)));
  EXPECT_EQ(KeyOf(Register(owner, "02:00:00:00:01:09")), "error.too.many.not.connected.devices");
  ASSERT_TRUE(Login("02:00:00:00:01:01"));
  ASSERT_FALSE(Register(owner, "02:00:00:00:01:09"));

  // An id in use, pending or active and whoever holds it, is refused; a lapsed one is taken over.
  auto other = w.MakeUser("other");
  w.GiveGlobal(other, "manageVideoDevices");
  EXPECT_EQ(KeyOf(Register(other, "02:00:00:00:01:01")), "error.already.exist.not.expire.device.with.same.deviceId");
  EXPECT_EQ(KeyOf(Register(other, "02:00:00:00:01:02")), "error.already.exist.not.expire.device.with.same.deviceId");
  const int64_t lapsedDomain = DomainOf("020000000102");
  w.Exec("UPDATE device_tunnels SET expires_at = now() - interval '1 minute' WHERE device_id = '020000000102'");
  EXPECT_EQ(LoginKey(Login("02:00:00:00:01:02")), "error.device.not.found");
  ASSERT_FALSE(Register(other, "02:00:00:00:01:02"));
  EXPECT_EQ(w.Int("SELECT count(*) FROM device_tunnels WHERE device_id = '020000000102' AND history_time IS NULL"), 1);
  EXPECT_EQ(w.Int("SELECT count(*) FROM domain WHERE history_time IS NOT NULL AND id = " + std::to_string(lapsedDomain)), 1);
  EXPECT_NE(DomainOf("020000000102"), lapsedDomain);
}

TEST_F(Devices, ListsShowOwnAndSharedDevicesWithTheirRightsAndFilters) {
  ASSERT_FALSE(Register(owner, "02:00:00:00:02:01", "Alpha"));
  ASSERT_FALSE(Register(owner, "02:00:00:00:02:02", "Beta"));
  ASSERT_TRUE(Login("02:00:00:00:02:01"));
  // Alpha is bound to two domains; a user holding "deviceUnbind" alone in one of them sees it there.
  const int64_t yard = BindTo("020000000201", "Yard");
  BindTo("020000000201", "Dock");
  auto sharer = w.Holder(yard, {"deviceUnbind", "viewWebClient"});
  w.GiveGlobal(sharer, "manageVideoDevices");

  auto own = Mine(owner);
  ASSERT_EQ(own.size(), 3u) << "a row per bind, and the unbound device once";
  // The sharer gets the device's rows, each with what he holds in its bound domain.
  auto shared = Mine(sharer);
  ASSERT_EQ(shared.size(), 2u);
  for (const auto& r : shared) {
    EXPECT_TRUE(r.Shared);
    if (r.BindDomainID.value_or(0) == yard) {
      EXPECT_EQ(r.Perms, std::vector<std::string>{"deviceUnbind"});
    } else {
      EXPECT_TRUE(r.Perms.empty()) << "nothing held in Dock";
    }
  }

  auto all = D().GetAllDevices(*w.Ctx(), admin, {});
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_GE(all->size(), 3u);
  for (const auto& r : *all) EXPECT_EQ(r.Perms, DevicePermissions());
  EXPECT_EQ(KeyOf(D().GetAllDevices(*w.Ctx(), owner, {}).error()), "user.has.not.required.global.permission");

  // Filters in memory: nothing is online here; Beta has not logged in yet.
  auto status = [&](const std::string& s) {
    model::QueryParamsGetVideoDevices q;
    q.MemoryFilterParams.DeviceStatus = std::make_shared<std::string>(s);
    std::vector<std::string> names;
    for (const auto& r : Mine(owner, q)) names.push_back(r.Name);
    return fmt::format("{}", fmt::join(names, ","));
  };
  EXPECT_EQ(status("online"), "");
  EXPECT_EQ(status("offline"), "Alpha,Alpha");
  EXPECT_EQ(status("notAdded"), "Beta");
  EXPECT_EQ(status("pending"), "Beta");

  model::QueryParamsGetVideoDevices backwards;
  backwards.DBFilterParams.StartDate = std::make_shared<Time>(Time::Now());
  backwards.DBFilterParams.EndDate = std::make_shared<Time>(Time::Now() - std::chrono::hours(1));
  EXPECT_EQ(KeyOf(D().GetUserDevices(*w.Ctx(), owner, backwards).error()), "error.bad.request");
}

TEST_F(Devices, NamesAndCredentialsChangeOnlyForTheOwnerOrARightInABoundDomain) {
  ASSERT_FALSE(Register(owner, "02:00:00:00:03:01", "Gate"));
  const int64_t id = InnerID("020000000301");
  model::UpdateDeviceParams rename;
  rename.Name = "  Gate East  ";
  ASSERT_FALSE(D().UpdateUserFieldsForVideoDevice(*w.Ctx(), owner, id, rename));
  EXPECT_EQ(w.Text("SELECT name FROM device_tunnels WHERE id = " + std::to_string(id)), "Gate East");

  // Credentials are kept encrypted.
  model::UpdateDeviceParams creds;
  creds.Login = "viewer";
  creds.Password = "s3cret";
  ASSERT_FALSE(D().UpdateUserFieldsForVideoDevice(*w.Ctx(), owner, id, creds));
  const std::string stored = w.Text("SELECT password FROM device_tunnels WHERE id = " + std::to_string(id));
  EXPECT_NE(stored, "s3cret");
  auto opened = w.S().Secrets().Open(stored);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "s3cret");

  auto stranger = w.MakeUser("stranger");
  w.GiveGlobal(stranger, "manageVideoDevices");
  EXPECT_EQ(KeyOf(D().UpdateUserFieldsForVideoDevice(*w.Ctx(), stranger, id, rename)), "error.user.not.owner.for.device");
  EXPECT_EQ(KeyOf(D().UpdateUserFieldsForVideoDevice(*w.Ctx(), owner, 987654321, rename)), "error.not.found.device");
  model::UpdateDeviceParams longName;
  longName.Name = std::string(201, 'x');
  EXPECT_EQ(KeyOf(D().UpdateUserFieldsForVideoDevice(*w.Ctx(), owner, id, longName)), "error.bad.name.for.device");
  EXPECT_EQ(KeyOf(D().UpdateAnyFieldsForVideoDevice(*w.Ctx(), owner, id, rename)), "user.has.not.required.global.permission");

  // A hosted bind without its container: the camera cannot be told, so nothing is stored.
  const std::string hosted = w.Text(fmt::format(
      "INSERT INTO domain (create_user_id, create_time, name, mm_size, type) VALUES ({}, now(), 'Hosted', 0, 'vms/managed') "
      "RETURNING id::text", owner.ID));
  w.Exec(fmt::format("INSERT INTO domain_device_bind (domain_id, device_tunnels_id, camera_vms_uid) VALUES ({}, {}, 'c1')",
                     hosted, id));
  model::UpdateDeviceParams again;
  again.Name = "Gate West";
  auto refused = D().UpdateAnyFieldsForVideoDevice(*w.Ctx(), admin, id, again);
  ASSERT_TRUE(refused);
  EXPECT_NE(refused.Message().find("conatainer empty for bind with id: "), std::string::npos) << refused.Message();
  EXPECT_EQ(w.Text("SELECT name FROM device_tunnels WHERE id = " + std::to_string(id)), "Gate East");
}

TEST_F(Devices, OnlyAnUnboundDeviceIsDeletedAndItsDomainAndSessionGoWithIt) {
  ASSERT_FALSE(Register(owner, "02:00:00:00:04:01"));
  ASSERT_FALSE(Register(owner, "02:00:00:00:04:02"));
  ASSERT_TRUE(Login("02:00:00:00:04:01"));
  const int64_t bound = InnerID("020000000401"), loose = InnerID("020000000402");
  const int64_t looseDomain = DomainOf("020000000402");
  BindTo("020000000401", "Yard");

  EXPECT_EQ(KeyOf(D().DeleteUserDevice(*w.Ctx(), owner, bound)), "error.device.binded.to.domain");
  EXPECT_EQ(KeyOf(D().DeleteAnyUnbindedDevice(*w.Ctx(), admin, bound)), "error.device.binded.to.domain");
  EXPECT_TRUE(zc::Is(D().DeleteUserDevice(*w.Ctx(), owner, 987654321), store::ErrEntryNotFound()));
  auto stranger = w.MakeUser("stranger");
  w.GiveGlobal(stranger, "manageVideoDevices");
  EXPECT_EQ(KeyOf(D().DeleteUserDevice(*w.Ctx(), stranger, loose)), "error.user.not.owner.for.device");

  ASSERT_FALSE(D().DeleteUserDevice(*w.Ctx(), owner, loose));
  EXPECT_EQ(w.Int("SELECT count(*) FROM device_tunnels WHERE history_time IS NULL AND id = " + std::to_string(loose)), 0);
  EXPECT_EQ(w.Int("SELECT count(*) FROM domain WHERE history_time IS NULL AND id = " + std::to_string(looseDomain)), 0);
  for (const auto& r : Mine(owner)) EXPECT_NE(r.ID, loose);
  ASSERT_FALSE(Register(owner, "02:00:00:00:04:02")) << "the id is free again";
}

TEST_F(Devices, BindAndUnbindChecksComeBeforeAnyRemoteStep) {
  ASSERT_FALSE(Register(owner, "02:00:00:00:05:01"));
  const int64_t deviceDomain = DomainOf("020000000501");
  const std::string site = w.Text(fmt::format(
      "INSERT INTO domain (create_user_id, create_time, name, mm_size, type) VALUES ({}, now(), 'Site', 0, "
      "'vms/on-site-managed') RETURNING id::text",
      owner.ID));
  const int64_t target = std::stoll(site);
  w.Grant(owner, target, {"viewWebClient"});

  // A pending device is not bound; the device domain must be a device's; only its owner binds.
  EXPECT_EQ(KeyOf(D().BindDomainToDevice(*w.Ctx(), owner, deviceDomain, target, "", "")), "error.device.not.active");
  EXPECT_EQ(KeyOf(D().BindDomainToDevice(*w.Ctx(), owner, target, target, "", "")), "error.device.domain.bad.type");
  auto guest = w.Holder(target, {"viewWebClient"});
  EXPECT_EQ(KeyOf(D().BindDomainToDevice(*w.Ctx(), guest, deviceDomain, target, "", "")), "error.device.forbidden.for.user");
  EXPECT_EQ(KeyOf(D().BindDomainToDevice(*w.Ctx(), w.MakeUser("none"), deviceDomain, target, "", "")),
            "error.user.has.not.required.permission.in.domain");
  EXPECT_EQ(KeyOf(D().BindDeviceToDomainGlobalScope(*w.Ctx(), owner, deviceDomain, target, "", "")),
            "user.has.not.required.global.permission");
  EXPECT_EQ(KeyOf(D().BindDeviceToDomainGlobalScope(*w.Ctx(), admin, deviceDomain, target, "", "")), "error.device.not.active");

  // Unbinding what is not bound changes nothing; a non-owner needs "deviceUnbind" in the very
  // domain he unbinds from, not in another of the device's binds.
  ASSERT_FALSE(D().DeleteBindDeviceFromDomain(*w.Ctx(), owner, deviceDomain, target));
  const int64_t yard = BindTo("020000000501", "Yard");
  const int64_t dock = BindTo("020000000501", "Dock");
  auto unbinder = w.Holder(yard, {"deviceUnbind"});
  w.Grant(unbinder, dock, {"viewWebClient"});
  EXPECT_EQ(KeyOf(D().DeleteBindDeviceFromDomain(*w.Ctx(), unbinder, deviceDomain, dock)), "error.device.forbidden.for.user");
  EXPECT_EQ(KeyOf(D().DeleteBindDeviceFromDomain(*w.Ctx(), unbinder, target, yard)), "error.to.bind.domain.bad.type");
  // Allowed in Yard: the check passes and the camera's removal is asked of the site (which has no
  // tunnel here), so the bind stays.
  auto passed = D().DeleteBindDeviceFromDomain(*w.Ctx(), unbinder, deviceDomain, yard);
  ASSERT_TRUE(passed);
  EXPECT_NE(passed.Message().find("failed delete device camera on site managed domain " + std::to_string(yard)),
            std::string::npos)
      << passed.Message();
  EXPECT_EQ(w.Int("SELECT count(*) FROM domain_device_bind WHERE domain_id = " + std::to_string(yard)), 1);
}

class Firmware : public Devices {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Register(owner, "02:00:00:00:06:01", "Bridge"));
    ASSERT_TRUE(Login("02:00:00:00:06:01", "bridge"));
    id = InnerID("020000000601");
    domain.ID = DomainOf("020000000601");
    auto shared = services::devices::Service::New({.Store = w.SC().Store(), .Redis = w.SC().RedisClient()});
    ASSERT_TRUE(shared);
    logs = (*shared)->UpdatingLogStore();
  }
  services::devices::FirmwareUpdatingLog Stored() {
    auto got = logs->Get(Context(), std::to_string(domain.ID));
    EXPECT_TRUE(got) << got.error().Message();
    return got ? *got : services::devices::FirmwareUpdatingLog{};
  }
  int64_t id = 0;
  model::Domain domain;
  std::shared_ptr<services::devices::FirmwareLogStore> logs;
};

TEST_F(Firmware, TheLogReadsInProgressFailsAfterFifteenMinutesAndEndsAtReconnection) {
  EXPECT_EQ(KeyOf(D().GetVideoDeviceFirmwareUpdatingLog(*w.Ctx(), admin, id).error()), "error.not.found");
  ASSERT_FALSE(D().SetVideoDeviceFirmwareUpdatingLog(*w.Ctx(), domain, 1, "downloading"));
  auto read = D().GetVideoDeviceFirmwareUpdatingLog(*w.Ctx(), admin, id);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_TRUE(read->Log.InProgress);
  EXPECT_EQ(read->Log.Message, "downloading");

  // Sixteen minutes after the last report it reads as failed; what is stored stays.
  auto old = Stored();
  old.Timestamp = Time::Now() - std::chrono::minutes(16);
  ASSERT_FALSE(logs->Save(Context(), std::to_string(domain.ID), old, std::chrono::hours(1)));
  read = D().GetVideoDeviceFirmwareUpdatingLog(*w.Ctx(), admin, id);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->Log.InProgress);
  EXPECT_EQ(read->Log.Level, 2);
  EXPECT_EQ(read->Log.Message, "failed update firmware: downloading");
  EXPECT_TRUE(Stored().InProgress);

  // The reader's zone decides the offset; an unknown one fails.
  w.Exec(fmt::format("UPDATE users SET time_zone = 'Asia/Tokyo' WHERE id = {}", admin.ID));
  auto tokyo = admin;
  tokyo.Timezone = "Asia/Tokyo";
  read = D().GetVideoDeviceFirmwareUpdatingLog(*w.Ctx(), tokyo, id);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->OffsetSeconds, 9 * 3600);
  tokyo.Timezone = "Mars/Olympus";
  auto unknown = D().GetVideoDeviceFirmwareUpdatingLog(*w.Ctx(), tokyo, id);
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().Message().find("failed parse timezone with error: "), std::string::npos);

  // The bridge reconnects with the version it had: the update in progress has failed.
  w.Exec(fmt::format("UPDATE device_tunnels SET firmware = '1.0' WHERE id = {}", id));
  ASSERT_FALSE(D().SetVideoDeviceFirmwareUpdatingLog(*w.Ctx(), domain, 1, "flashing"));
  ASSERT_FALSE(D().CompleteVideoDeviceFirmwareUpdating(*w.Ctx(), domain, "1.0"));
  auto failed = Stored();
  EXPECT_FALSE(failed.InProgress);
  EXPECT_EQ(failed.Level, 2);
  EXPECT_EQ(failed.Message, "failed update firmware: flashing");
  // Once more with the same version: a finished entry stays as it is.
  ASSERT_FALSE(D().CompleteVideoDeviceFirmwareUpdating(*w.Ctx(), domain, "1.0"));
  EXPECT_EQ(Stored().Message, "failed update firmware: flashing");
  // With a new version: stored, and the log is gone.
  ASSERT_FALSE(D().CompleteVideoDeviceFirmwareUpdating(*w.Ctx(), domain, "1.1"));
  EXPECT_EQ(w.Text(fmt::format("SELECT firmware FROM device_tunnels WHERE id = {}", id)), "1.1");
  EXPECT_EQ(KeyOf(D().GetVideoDeviceFirmwareUpdatingLog(*w.Ctx(), admin, id).error()), "error.not.found");
}

TEST_F(Firmware, OnlyAnAdministratorUpdatesABridgeAndTheChecksComeFirst) {
  auto byOwner = D().UpdateVideoDeviceFirmware(*w.Ctx(), owner, id, "http://fw.example/1.1.bin");
  EXPECT_EQ(KeyOf(byOwner), "user.has.not.required.global.permission");
  EXPECT_NE(byOwner.Message().find("failed check access: failed to check perm: "), std::string::npos);
  EXPECT_EQ(KeyOf(D().UpdateVideoDeviceFirmware(*w.Ctx(), admin, 987654321, "u")), "error.not.found.device");

  ASSERT_FALSE(Register(owner, "02:00:00:00:06:02", "Cam"));
  ASSERT_TRUE(Login("02:00:00:00:06:02", "camera"));
  const int64_t camera = InnerID("020000000602");
  EXPECT_EQ(KeyOf(D().UpdateVideoDeviceFirmware(*w.Ctx(), admin, camera, "u")), "error.device.type.not.supported");
  EXPECT_EQ(KeyOf(D().CompleteVideoDeviceFirmwareUpdating(*w.Ctx(), model::Domain{.ID = DomainOf("020000000602")}, "2")),
            "error.device.type.not.supported");

  // The bridge: the start entry is written before the device is asked (and stays when the device
  // cannot be reached).
  auto err = D().UpdateVideoDeviceFirmware(*w.Ctx(), admin, id, "http://fw.example/1.1.bin");
  ASSERT_TRUE(err) << "no tunnel here";
  auto start = Stored();
  EXPECT_TRUE(start.InProgress);
  EXPECT_EQ(start.Level, 0);
  EXPECT_EQ(start.Message, "update process by URL starts: http://fw.example/1.1.bin");
}

TEST_F(Firmware, MaintenanceIsForTheOwnerOrAnAdministratorAndAnNTPAddressIsCheckedFirst) {
  auto stranger = w.MakeUser("stranger");
  w.GiveGlobal(stranger, "manageVideoDevices");
  EXPECT_EQ(KeyOf(D().GetVideoDeviceNTP(*w.Ctx(), stranger, id).error()), "error.user.not.owner.for.device");
  EXPECT_EQ(KeyOf(D().RebootVideoDevice(*w.Ctx(), w.MakeUser("none"), id)), "user.has.not.required.global.permission");
  EXPECT_EQ(KeyOf(D().GetVideoDeviceTimeZone(*w.Ctx(), owner, 987654321).error()), "error.not.found.device");
  // The owner and the administrator pass the check and reach the tunnel (which is not here).
  for (const auto* u : {&owner, &admin}) {
    auto got = D().GetVideoDeviceNTP(*w.Ctx(), *u, id);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Message().find("failed get NTP info with error: "), std::string::npos) << got.error().Message();
  }
  for (const char* bad : {"192.0.2.10:0", " 192.0.2.10:65536 ", "bad_host"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(KeyOf(D().SetVideoDeviceNTP(*w.Ctx(), w.MakeUser("none"), id, {.NTPurl = bad})),
              "error.bad.ntp.server.address");
  }
}


// A hosted domain with an active container on node "node-<name>" that has a free slot of each
// kind given.
class Hosted : public Devices {
 protected:
  model::Domain Plant(const std::string& name, const std::vector<std::string>& slots) {
    auto d = w.Managed(owner, name, "east");
    const std::string container = w.Text(fmt::format(
        "INSERT INTO containers (domain_id, name, vms_node_name, status) VALUES ({}, '{}', 'node-{}', 'active') "
        "RETURNING id::text",
        d.ID, name, name));
    for (const auto& t : slots) {
      w.Exec(fmt::format("INSERT INTO container_video_devices (container_id, name, channels_count, type, archive_depth_days, "
                         "percent_records_per_day, create_time) VALUES ({}, '{}', 1, '{}', 7, 100, now())",
                         container, t, t));
    }
    return d;
  }
  // A logged-in device of the owner's, online.
  int64_t OnlineDevice(const std::string& mac, const std::string& name, const std::string& type) {
    EXPECT_FALSE(Register(owner, mac, name));
    EXPECT_TRUE(Login(mac, type));
    auto id = model::TruncateMACAddress(mac);
    registry.SetOnline(DomainOf(*id));
    return InnerID(*id);
  }
};

TEST_F(Hosted, ABridgeTakesAFreeSlotItsRenameReachesEveryBoundCameraAndItsUnbindFreesTheSlot) {
  const int64_t id = OnlineDevice("02:00:00:00:07:01", "Shop 1", "bridge");
  const int64_t deviceDomain = DomainOf("020000000701");
  auto plant = Plant("Plant", {"camera", "bridge"});
  auto mill = Plant("Mill", {"bridge"});

  // A device not online is not bound; one that is takes the bridge slot, the camera made on the
  // container's node with the credentials given, which the device keeps.
  ASSERT_FALSE(Register(owner, "02:00:00:00:07:09", "Idle"));
  ASSERT_TRUE(Login("02:00:00:00:07:09", "bridge"));
  EXPECT_EQ(KeyOf(D().BindDomainToDevice(*w.Ctx(), owner, DomainOf("020000000709"), plant.ID, "", "")),
            "error.device.not.online");
  ASSERT_FALSE(D().BindDomainToDevice(*w.Ctx(), owner, deviceDomain, plant.ID, "viewer", "pw"));
  auto made = manager.Seen("POST /api/v1/vsaasmgr/nodes/cameras ");
  ASSERT_EQ(made.size(), 1u);
  for (const char* part : {R"("clusterName":"east")", R"("nodeName":"node-Plant")", R"("login":"viewer")",
                           R"("password":"pw")", R"("deviceType":"bridge")"}) {
    EXPECT_NE(made[0].find(part), std::string::npos) << part << " in " << made[0];
  }
  EXPECT_EQ(w.Text(fmt::format("SELECT vms_uid FROM container_video_devices WHERE type = 'bridge' AND container_id = "
                               "(SELECT container_id FROM domain_device_bind WHERE device_tunnels_id = {} AND domain_id = {})",
                               id, plant.ID)),
            "hm-cam-1");
  EXPECT_EQ(w.Text(fmt::format("SELECT login FROM device_tunnels WHERE id = {}", id)), "viewer");
  EXPECT_EQ(KeyOf(D().BindDomainToDevice(*w.Ctx(), owner, deviceDomain, plant.ID, "", "")), "error.device.already.bind");
  ASSERT_FALSE(D().BindDomainToDevice(*w.Ctx(), owner, deviceDomain, mill.ID, "", ""));

  // A camera needs a "quillet" slot, which neither has.
  const int64_t cam = OnlineDevice("02:00:00:00:07:02", "Cam", "camera");
  (void)cam;
  EXPECT_EQ(KeyOf(D().BindDomainToDevice(*w.Ctx(), owner, DomainOf("020000000702"), plant.ID, "", "")),
            "error.not.found.free.container.device");

  // The new name goes to the cameras of both binds, in the transaction of the change.
  model::UpdateDeviceParams rename;
  rename.Name = "Shop 2";
  ASSERT_FALSE(D().UpdateUserFieldsForVideoDevice(*w.Ctx(), owner, id, rename));
  auto changed = manager.Seen("PUT /api/v1/vsaasmgr/camera ");
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_NE(changed[0].find("hm-cam-1"), std::string::npos) << changed[0];
  EXPECT_NE(changed[1].find("hm-cam-2"), std::string::npos) << changed[1];
  EXPECT_NE(changed[1].find(R"("nodeName":"node-Mill")"), std::string::npos) << changed[1];

  // Unbinding from Plant: the camera goes from its node, the bind from the store, the slot is free.
  ASSERT_FALSE(D().DeleteBindDeviceFromDomain(*w.Ctx(), owner, deviceDomain, plant.ID));
  auto deleted = manager.Seen("DELETE /api/v1/vsaasmgr/nodes/cameras ");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_NE(deleted[0].find("hm-cam-1"), std::string::npos) << deleted[0];
  EXPECT_EQ(w.Int(fmt::format("SELECT count(*) FROM domain_device_bind WHERE device_tunnels_id = {}", id)), 1);
  EXPECT_EQ(w.Int(fmt::format("SELECT count(*) FROM container_video_devices cvd JOIN containers c ON c.id = cvd.container_id "
                              "WHERE c.domain_id = {} AND cvd.type = 'bridge' AND coalesce(cvd.vms_uid, '') = ''",
                              plant.ID)),
            1);
}

// Two bridges bound to one hosted domain at once both draw the first free slot while their cameras
// are made: the one stored second takes another free slot (its first camera deleted, one made
// there), or, with no slot left, is refused as finding none, its camera deleted; a slot never
// holds two binds.
TEST_F(Hosted, TwoBridgesBoundAtOnceNeverShareASlot) {
  struct Case {
    std::string name;
    int slots;  // of type "bridge"
    int bound;  // binds made
  };
  const std::vector<Case> cases = {{"Wharf", 2, 2}, {"Depot", 1, 1}};
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    auto site = Plant(c.name, {"bridge"});
    for (int more = 2; more <= c.slots; ++more) {
      w.Exec(fmt::format("INSERT INTO container_video_devices (container_id, name, channels_count, type, archive_depth_days, "
                         "percent_records_per_day, create_time) SELECT id, 'bridge {}', 1, 'bridge', 7, 100, now() "
                         "FROM containers WHERE domain_id = {}",
                         more, site.ID));
    }
    const int64_t a = OnlineDevice(fmt::format("02:00:00:00:{:02}:01", i + 8), "A", "bridge");
    const int64_t b = OnlineDevice(fmt::format("02:00:00:00:{:02}:02", i + 8), "B", "bridge");
    const int64_t domainA = DomainOf(fmt::format("02000000{:02}01", i + 8));
    const int64_t domainB = DomainOf(fmt::format("02000000{:02}02", i + 8));
    const size_t madeBefore = manager.Seen("POST /api/v1/vsaasmgr/nodes/cameras ").size();
    const size_t deletedBefore = manager.Seen("DELETE /api/v1/vsaasmgr/nodes/cameras ").size();
    manager.HoldCreationsUntil(static_cast<int>(madeBefore) + 2);
    Error first, second;
    std::thread ta([&] { first = D().BindDomainToDevice(*w.Ctx(), owner, domainA, site.ID, "", ""); });
    std::thread tb([&] { second = D().BindDomainToDevice(*w.Ctx(), owner, domainB, site.ID, "", ""); });
    ta.join();
    tb.join();
    const int ok = (first ? 0 : 1) + (second ? 0 : 1);
    EXPECT_EQ(ok, c.bound) << (first ? first.Message() : "") << " / " << (second ? second.Message() : "");
    if (c.bound == 1) {
      EXPECT_EQ(KeyOf(first ? first : second), "error.not.found.free.container.device");
    }
    const std::string binds = fmt::format("FROM domain_device_bind WHERE domain_id = {} AND device_tunnels_id IN ({}, {})",
                                          site.ID, a, b);
    EXPECT_EQ(w.Int("SELECT count(*) " + binds), c.bound);
    EXPECT_EQ(w.Int("SELECT count(DISTINCT container_device_id) " + binds), c.bound);
    // Each bind's camera is the one its slot holds.
    EXPECT_EQ(w.Int(fmt::format("SELECT count(*) FROM domain_device_bind b JOIN container_video_devices s "
                                "ON s.id = b.container_device_id AND s.vms_uid = b.camera_vms_uid "
                                "WHERE b.domain_id = {} AND b.device_tunnels_id IN ({}, {})",
                                site.ID, a, b)),
              c.bound);
    const size_t made = manager.Seen("POST /api/v1/vsaasmgr/nodes/cameras ").size() - madeBefore;
    const size_t deleted = manager.Seen("DELETE /api/v1/vsaasmgr/nodes/cameras ").size() - deletedBefore;
    EXPECT_EQ(made - deleted, static_cast<size_t>(c.bound)) << made << " made, " << deleted << " deleted";
  }
}

// A user who does not own the device renames it with "deviceRename" in its bound domain and
// changes its credentials with "deviceChangeCredentials" there; neither right stands for the other.
TEST_F(Hosted, ASharerChangesWhatHisRightInTheBoundDomainCovers) {
  const int64_t id = OnlineDevice("02:00:00:00:09:01", "Door", "bridge");
  auto plant = Plant("Works", {"bridge"});
  ASSERT_FALSE(D().BindDomainToDevice(*w.Ctx(), owner, DomainOf("020000000901"), plant.ID, "", ""));
  auto renamer = w.Holder(plant.ID, {"deviceRename"});
  auto keeper = w.Holder(plant.ID, {"deviceChangeCredentials"});
  for (const auto* u : {&renamer, &keeper}) w.GiveGlobal(*u, "manageVideoDevices");
  model::UpdateDeviceParams rename, creds;
  rename.Name = "Back door";
  creds.Login = "guard";
  creds.Password = "g-pass";

  EXPECT_EQ(KeyOf(D().UpdateUserFieldsForVideoDevice(*w.Ctx(), renamer, id, creds)), "error.user.not.owner.for.device");
  EXPECT_EQ(KeyOf(D().UpdateUserFieldsForVideoDevice(*w.Ctx(), keeper, id, rename)), "error.user.not.owner.for.device");
  ASSERT_FALSE(D().UpdateUserFieldsForVideoDevice(*w.Ctx(), renamer, id, rename));
  ASSERT_FALSE(D().UpdateUserFieldsForVideoDevice(*w.Ctx(), keeper, id, creds));
  EXPECT_EQ(w.Text(fmt::format("SELECT name || ' ' || login FROM device_tunnels WHERE id = {}", id)), "Back door guard");
  auto changed = manager.Seen("PUT /api/v1/vsaasmgr/camera ");
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_NE(changed[1].find(R"("Password":"g-pass")"), std::string::npos) << changed[1];
}

// A change of the hosted domain's devices lets go of the slot a bridge is bound to; its camera
// leaves the node only once the change has committed. A change that fails on another container
// after the slot was let go keeps the bind and the camera it names; the same change without the
// fault takes both away.
TEST_F(Hosted, ACameraLeavesItsNodeOnlyWithTheChangeThatLetsGoOfItsSlot) {
  const int64_t id = OnlineDevice("02:00:00:00:10:01", "Yard", "bridge");
  auto quay = Plant("Quay", {"camera", "bridge"});
  ASSERT_FALSE(D().BindDomainToDevice(*w.Ctx(), owner, DomainOf("020000001001"), quay.ID, "", ""));
  const std::string first = w.Text(fmt::format("SELECT id::text FROM containers WHERE domain_id = {}", quay.ID));
  const int64_t slot = w.Int(fmt::format(
      "SELECT id FROM container_video_devices WHERE container_id = {} AND type = 'bridge'", first));
  // A second container of the domain, made after the first, with a camera.
  const std::string second = w.Text(fmt::format(
      "INSERT INTO containers (domain_id, name, vms_node_name, status) VALUES ({}, 'Quay 2', 'node-Quay-2', 'active') "
      "RETURNING id::text",
      quay.ID));
  const int64_t camera = w.Int(fmt::format(
      "INSERT INTO container_video_devices (container_id, name, channels_count, type, archive_depth_days, "
      "percent_records_per_day, create_time) VALUES ({}, 'Quay 2 camera', 1, 'camera', 7, 100, now()) RETURNING id",
      second));
  const std::string binds =
      fmt::format("SELECT count(*) FROM domain_device_bind WHERE device_tunnels_id = {} AND domain_id = {}", id, quay.ID);
  ASSERT_EQ(w.Int(binds), 1);

  // The slot goes from the first container; the second's camera is given two channels, which a
  // camera cannot have, so the whole change fails after the first container was changed.
  model::VideoDeviceUpdateParams twoChannels{.ArchiveDepthDays = 7, .ID = camera, .Name = "Quay 2 camera",
                                             .PercentRecordsPerDay = 100, .Channels = {{.Name = "a"}, {.Name = "b"}}};
  auto failed = w.Sites().ModifyContainerVideoDevices(*w.Ctx(), owner, quay.ID,
                                                      {.Changed = {twoChannels}, .Deleted = {slot}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(KeyOf(failed.error()), "error.video.device.wrong.channels.count") << failed.error().Message();
  EXPECT_EQ(w.Int(binds), 1);
  EXPECT_EQ(w.Text(fmt::format("SELECT vms_uid FROM container_video_devices WHERE id = {}", slot)), "hm-cam-1");
  EXPECT_TRUE(manager.Seen("DELETE /api/v1/vsaasmgr/nodes/cameras ").empty());

  auto done = w.Sites().ModifyContainerVideoDevices(*w.Ctx(), owner, quay.ID, {.Deleted = {slot}});
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(w.Int(binds), 0);
  auto deleted = manager.Seen("DELETE /api/v1/vsaasmgr/nodes/cameras ");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_NE(deleted[0].find(R"("uid":"hm-cam-1")"), std::string::npos) << deleted[0];
  EXPECT_NE(deleted[0].find(R"("nodeName":"node-Quay")"), std::string::npos) << deleted[0];
}

TEST_F(Hosted, APointOfSaleSourceIsMadeOncePerBindAndItsFailedDeletionKeepsIt) {
  const int64_t id = OnlineDevice("02:00:00:00:08:01", "Shop 1", "bridge");
  auto plant = Plant("Market", {"bridge"});
  // A login without a password goes to the camera as given and is not kept.
  ASSERT_FALSE(D().BindDomainToDevice(*w.Ctx(), owner, DomainOf("020000000801"), plant.ID, "viewer", ""));
  auto made0 = manager.Seen("POST /api/v1/vsaasmgr/nodes/cameras ");
  ASSERT_EQ(made0.size(), 1u);
  EXPECT_NE(made0[0].find(R"("login":"viewer")"), std::string::npos) << made0[0];
  EXPECT_EQ(w.Int(fmt::format("SELECT count(*) FROM device_tunnels WHERE id = {} AND login IS NULL", id)), 1);

  ASSERT_FALSE(D().CreatePosEventSource(*w.Ctx(), owner, id, plant.ID, "T-1"));
  auto made = manager.Seen("POST /api/v1/vsaasmgr/nodes/event-source/pos ");
  ASSERT_EQ(made.size(), 1u);
  EXPECT_NE(made[0].find(R"("name":"BridgePosSource-Shop 1")"), std::string::npos) << made[0];
  EXPECT_NE(made[0].find(R"("terminalId":"T-1")"), std::string::npos) << made[0];
  EXPECT_NE(made[0].find("/zc/v1/videoDevices/020000000801/pos/connectInfo"), std::string::npos) << made[0];
  const std::string uid = w.Text(fmt::format("SELECT event_source_uid FROM domain_device_bind WHERE device_tunnels_id = {}", id));
  EXPECT_EQ(uid.rfind("hm-pos-", 0), 0u) << uid;
  EXPECT_EQ(KeyOf(D().CreatePosEventSource(*w.Ctx(), owner, id, plant.ID, "T-2")), "error.already.exist.pos");

  // The hosting manager refuses the deletion: the bind keeps its source.
  manager.FailDeletes(true);
  auto refused = D().DeletePosEventSource(*w.Ctx(), owner, id, plant.ID);
  ASSERT_TRUE(refused);
  EXPECT_NE(refused.Message().find("failed delete pos event source by vsaasmanager: "), std::string::npos);
  EXPECT_EQ(w.Text(fmt::format("SELECT event_source_uid FROM domain_device_bind WHERE device_tunnels_id = {}", id)), uid);
  manager.FailDeletes(false);
  ASSERT_FALSE(D().DeletePosEventSource(*w.Ctx(), owner, id, plant.ID));
  EXPECT_EQ(w.Int(fmt::format("SELECT count(*) FROM domain_device_bind WHERE device_tunnels_id = {} AND event_source_uid IS NULL",
                              id)),
            1);
  EXPECT_EQ(KeyOf(D().DeletePosEventSource(*w.Ctx(), owner, id, plant.ID)), "error.not.exist.pos");

  // A camera takes no point-of-sale source.
  const int64_t cam = OnlineDevice("02:00:00:00:08:02", "Cam", "camera");
  EXPECT_EQ(KeyOf(D().CreatePosEventSource(*w.Ctx(), owner, cam, plant.ID, "T-3")), "error.wrong.device.or.state");
}

}  // namespace
}  // namespace zc::service::device
