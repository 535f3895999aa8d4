// A tunnel device's road through the started program over HTTP: its owner registers it, the
// device logs in with its checksum and is refused a second login until its owner ends the
// session, dials the program's own tunnel server with its domain token and reads online; the
// owner binds it to his on-site VMS (whose agent makes the camera through the site's tunnel),
// renames it (the camera is told), reads and sets its NTP server and time zone and reboots it
// through the device's own tunnel, starts a firmware update whose progress the device reports
// and whose success it tells when it asks for its connect address with the new version,
// unbinds it and deletes it, which closes its tunnel. Another user is refused at each step that is
// not his, and an administrator sees every device. A user who holds a device right in the VMS
// domain a bridge is bound to reaches it through the tunnel until that right ends.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <functional>
#include <map>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/json.hpp>

#include "cloud/service/device/service.h"
#include "cloud/store/postgres/store.h"
#include "cloud/zarnexrp/fake_agent.h"
#include "common/pg/tx.h"
#include "support/http_server.h"
#include "started_backend.h"

namespace zc::cloud::main {
namespace {

// Root may manage his own and every device and connect sites; Bob only his own devices.
const char* kDeviceWorld = R"SQL(
INSERT INTO users (id, name, surname, password, email, zn_password, locale, create_time, time_zone) VALUES
  (101, 'Root', '', 'h', 'root@example.com', '', 'en', now(), 'Europe/Berlin'),
  (103, 'Bob', '', 'h', 'bob@example.com', '', 'en', now(), '');
INSERT INTO user_nodes (id, path, name, user_id) VALUES
  (21, '1.u101', 'root@example.com', 101), (23, '1.u103', 'bob@example.com', 103);
UPDATE global_roles SET permissions = '"createOnSiteDomains"=>"", "manageVideoDevices"=>"", "manageAllVideoDevices"=>""'
  WHERE uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e';
INSERT INTO user_groups (id, name, global_role_id)
  SELECT 60, 'Admins', id FROM global_roles WHERE uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e';
INSERT INTO global_roles (uid, name, permissions, rank)
  VALUES ('0c0ffee0-0000-4000-8000-000000000777', 'Device owners', '"manageVideoDevices"=>""', 20);
INSERT INTO user_groups (id, name, global_role_id)
  SELECT 61, 'Owners', id FROM global_roles WHERE uid = '0c0ffee0-0000-4000-8000-000000000777';
INSERT INTO users_user_groups (user_id, user_group_id) VALUES (101, 60), (103, 61);
)SQL";

// A device or a VMS behind its agent: each request's method, path and body are kept, and it
// answers by path.
class Peer {
 public:
  explicit Peer(std::function<std::string(const std::string& method, const std::string& path)> answer)
      : server_(http::Threaded([this, answer = std::move(answer)](http::ResponseWriter& w, http::Request& r) {
          const std::string& path = r.path;
          int status = 200;
          {
            std::lock_guard lk(mu_);
            seen_.push_back(r.method + " " + path + " " + r.body);
            if (auto it = statuses_.find(r.method + " " + path); it != statuses_.end()) status = it->second;
          }
          w.Header().Set("Content-Type", "application/json");
          w.WriteHeader(status);
          (void)w.Write(answer(r.method, path));
        })) {}
  int Port() const { return server_.port(); }
  // From now on "METHOD path" is answered with this status (the same body).
  void AnswerWith(const std::string& methodPath, int status) {
    std::lock_guard lk(mu_);
    statuses_[methodPath] = status;
  }
  // The requests whose "METHOD path" starts with prefix, with their bodies.
  std::vector<std::string> Seen(const std::string& prefix) {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& s : seen_) {
      if (s.starts_with(prefix)) out.push_back(s.substr(prefix.size()));
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
  std::map<std::string, int> statuses_;
  zc::testing::LoopbackServer server_;
};

std::string DeviceLogin(const std::string& mac, const std::string& type) {
  const std::string ts = "2026-12-19T10:00:00Z", nonce = "n-" + mac, serial = "SN-7";
  return fmt::format(
      R"({{"checksum":"{}","timestampIso":"{}","nonce":"{}","deviceInfo":{{"macAddress":"{}","serial":"{}",)"
      R"("type":"{}","deviceModel":"BX-2","pluginPlatform":"arm64","firmwareVersion":"1.0","pluginVersion":"3"}}}})",
      service::device::DeviceLoginChecksum(ts, nonce, mac, serial), ts, nonce, mac, serial, type);
}

std::string DeviceAgentInfo(int64_t domain, const std::string& token) {
  return fmt::format(
      R"({{"domain_id":"{}","version":"1.0.0","auth_token":"{}","vms_info":{{"currentNode":{{"name":"bridge"}}}},)"
      R"("private_url_prefixes":["webclient"],"version_protocol":"2","device_type":"device/tunnel",)"
      R"("agent_version":{{"version":"7.1"}}}})",
      domain, token);
}

// The back end with its tunnel server, as the device cases start it, and the tunnel's ports.
struct DeviceBackend {
  int agentPort = 0, publicPort = 0;
  RunningBackend b{kDeviceWorld,
                   [](config::Config& c) {
                     c.Queue().JetStreamURLs = {NatsURL()};
                     c.App().InternalAddr = "backend:8000";
                     c.App().TunnelDeviceCredential = "admin";
                   },
                   [this](ServerOptions& o, config::Config& c, int port) {
                     WithTunnel(o, c, port);
                     agentPort = o.zrp_ports.agent;
                     publicPort = o.zrp_ports.pub;
                   }};
};

// A device its owner registered under the MAC "02:aa:bb:cc:dd:NN", logged in as a bridge: its id,
// its domain and the domain token of its login.
struct LoggedInDevice {
  std::string id;
  int64_t domain = 0;
  std::string token;
};
LoggedInDevice RegisterAndLogIn(RunningBackend& b, const std::string& owner, const std::string& mac,
                                const std::string& name) {
  std::string digits;
  for (char ch : mac) {
    if (ch != ':') digits += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  EXPECT_EQ(b.Do("POST", "/videoDevices", owner, fmt::format(R"({{"deviceId":"{}","name":"{}"}})", mac, name)).status,
            201);
  LoggedInDevice d;
  d.id = std::to_string(b.Int("SELECT id FROM device_tunnels WHERE device_id = '" + digits + "'"));
  d.domain = b.Int("SELECT domain_id FROM device_tunnels WHERE device_id = '" + digits + "'");
  auto login = b.Do("POST", "/videoDevices/auth", "", DeviceLogin(mac, "bridge"));
  EXPECT_EQ(login.status, 200) << login.body;
  if (login.status == 200) d.token = std::string(boost::json::parse(login.body).at("domainToken").as_string());
  return d;
}

boost::json::object One(const std::string& body) {
  auto v = boost::json::parse(body);
  EXPECT_TRUE(v.is_array() && v.as_array().size() == 1) << body;
  if (!v.is_array() || v.as_array().empty()) return {};
  return v.as_array()[0].as_object();
}

TEST(StartedBackend, ATunnelDeviceFromItsRegistrationToItsDeletionOverHTTP) {
  DeviceBackend world;
  auto& b = world.b;
  const int &agentPort = world.agentPort, &publicPort = world.publicPort;
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  const auto bob = b.Bearer(b.Login(103, "bob-web").AccessToken);

  // Registration by the owner; the id is the MAC's twelve digits.
  auto made = b.Do("POST", "/videoDevices", root, R"({"deviceId":"02:aa:bb:cc:dd:01","name":"Gate"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const int64_t id = b.Int("SELECT id FROM device_tunnels WHERE device_id = '02AABBCCDD01'");
  const int64_t deviceDomain = b.Int("SELECT domain_id FROM device_tunnels WHERE device_id = '02AABBCCDD01'");
  const std::string d = std::to_string(id);
  auto pending = One(b.Do("GET", "/videoDevices?filter[deviceStatus]=notAdded", root).body);
  EXPECT_EQ(pending["name"], "Gate");
  EXPECT_TRUE(pending.contains("expiresAt"));

  // The device's login; a second one while its session lives is refused and marks it reset.
  auto login = b.Do("POST", "/videoDevices/auth", "", DeviceLogin("02:aa:bb:cc:dd:01", "bridge"));
  ASSERT_EQ(login.status, 200) << login.body;
  auto again = b.Do("POST", "/videoDevices/auth", "", DeviceLogin("02-AA-BB-CC-DD-01", "bridge"));
  EXPECT_EQ(again.status, 500);
  EXPECT_EQ(again.body, R"({"key":"error.device.forbidden.error","repeatAfterMs":1000})" "\n");
  auto wrong = b.Do("POST", "/videoDevices/auth", "", R"({"deviceInfo":{"macAddress":"02:aa:bb:cc:dd:01"}})");
  EXPECT_EQ(wrong.body, R"({"key":"error.bad.request.error","repeatAfterMs":1000})" "\n");
  EXPECT_EQ(One(b.Do("GET", "/videoDevices", root).body)["isReset"], true);
  EXPECT_EQ(Key(b.Do("DELETE", "/videoDevices/auth", bob, R"({"deviceId":"02AABBCCDD01"})")),
            "error.user.not.owner.for.device");
  ASSERT_EQ(b.Do("DELETE", "/videoDevices/auth", root, R"({"deviceId":"02AABBCCDD01"})").status, 200);
  login = b.Do("POST", "/videoDevices/auth", "", DeviceLogin("02:aa:bb:cc:dd:01", "bridge"));
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string deviceToken(boost::json::parse(login.body).at("domainToken").as_string());

  // The bridge dials the tunnel with its domain token and reads online.
  Peer bridge([](const std::string& method, const std::string& path) -> std::string {
    if (method == "GET" && path == "/api/v1/bridge/ntp") return R"({"NTPurl":"pool.ntp.org","syncIPDevices":true})";
    if (method == "GET" && path == "/api/v1/bridge/timezone") {
      return R"({"timeZone":{"timeZoneID":"Europe/Berlin","timeZoneName":"Berlin"},)"
             R"("availableTimeZones":[{"timeZoneID":"Europe/Berlin","timeZoneName":"Berlin"},{"timeZoneID":"UTC"}]})";
    }
    return "{}";
  });
  auto device = std::make_unique<zrp::testing::FakeAgent>(
      agentPort, zrp::testing::FakeAgentOptions{.domain_info = DeviceAgentInfo(deviceDomain, deviceToken),
                                                .site_port = bridge.Port()});
  ASSERT_TRUE(device->WaitMessage("Agent connected with key " + std::to_string(deviceDomain) + "_0_"));
  boost::json::object listed;
  for (int i = 0; i < 100; ++i) {
    listed = One(b.Do("GET", "/videoDevices", root).body);
    if (listed.contains("online")) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(listed["online"], true);
  EXPECT_EQ(listed["type"], "bridge");
  EXPECT_TRUE(listed.contains("webConfiguratorURL") && listed.contains("ptyURL")) << boost::json::serialize(listed);
  EXPECT_EQ(listed["perms"].as_array().size(), 5u);

  // Through the tunnel's public side the owner reaches his bridge; Bob, who holds nothing in a
  // device bound to no VMS domain, is refused as one who may not, not with a server failure.
  auto throughDevice = [&](const std::string& auth) {
    return http::testing::RoundTrip(static_cast<uint16_t>(publicPort),
                                    "GET /zrp/" + device->Key() + "/api/v1/bridge/ntp HTTP/1.1\r\nHost: t\r\n" +
                                        "Connection: close\r\n" + auth + "\r\n");
  };
  auto reached = throughDevice(root);
  EXPECT_EQ(reached.status, 200) << reached.body;
  EXPECT_EQ(reached.body, R"({"NTPurl":"pool.ntp.org","syncIPDevices":true})");
  auto stranger = throughDevice(bob);
  EXPECT_EQ(stranger.status, 401) << stranger.body;
  EXPECT_EQ(stranger.body, R"("User not authorized to have access to this url ")");
  EXPECT_EQ(bridge.Seen("GET /api/v1/bridge/ntp").size(), 1u);

  // The owner's on-site VMS, whose agent makes and changes cameras.
  Peer vms([](const std::string& method, const std::string& path) -> std::string {
    if (method == "POST" && path == "/api/v1/cc/domain/device-cameras") return R"({"cameraUID":"cam-gate"})";
    return "{}";
  });
  auto [site, siteToken] = ConnectOnSiteDomain(b, root, "Harbour");
  b.Sql("UPDATE domain SET type = 'vms/on-site-managed' WHERE id = " + std::to_string(site));
  zrp::testing::FakeAgent siteAgent(agentPort, {.domain_info = AgentDomainInfo(site, siteToken), .site_port = vms.Port()});
  ASSERT_TRUE(siteAgent.WaitMessage("Agent connected with key " + std::to_string(site) + "_0_"));

  const std::string bind = fmt::format(R"({{"deviceDomainId":{},"bindToDomainId":{},"deviceLogin":"viewer","devicePassword":"pw"}})",
                                       deviceDomain, site);
  EXPECT_EQ(Key(b.Do("POST", "/videoDevices/domainBind", bob, bind)), "error.user.has.not.required.permission.in.domain");
  auto bound = b.Do("POST", "/videoDevices/domainBind", root, bind);
  ASSERT_EQ(bound.status, 200) << bound.body;
  auto created = vms.Seen("POST /api/v1/cc/domain/device-cameras ");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_NE(created[0].find(R"("zrpLink":"zrp://backend:8000/zc/v1/videoDevices/02AABBCCDD01/connectInfo")"),
            std::string::npos)
      << created[0];
  EXPECT_NE(created[0].find(R"("login":"viewer")"), std::string::npos) << created[0];
  EXPECT_NE(created[0].find(R"("password":"pw")"), std::string::npos) << created[0];
  EXPECT_EQ(b.Text("SELECT camera_vms_uid FROM domain_device_bind WHERE device_tunnels_id = " + d), "cam-gate");
  EXPECT_NE(b.Text("SELECT password FROM device_tunnels WHERE id = " + d), "pw") << "kept encrypted";
  EXPECT_EQ(Key(b.Do("POST", "/videoDevices/domainBind", root, bind)), "error.device.already.bind");

  // The connect info behind the link, which the site's agent reads: the device's tunnel, its own
  // token and the credentials, for the system's own network only.
  auto internal = [&](const std::string& path, const std::string& headers = "") {
    return http::testing::RoundTrip(static_cast<uint16_t>(b.Port()),
                                    "GET /zc/v1" + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + headers +
                                        "\r\n");
  };
  auto info = internal("/videoDevices/02AABBCCDD01/connectInfo");
  ASSERT_EQ(info.status, 200) << info.body;
  auto connect = boost::json::parse(info.body).as_object();
  EXPECT_EQ(connect["isConnected"], true);
  EXPECT_EQ(connect["login"], "viewer");
  EXPECT_EQ(connect["password"], "pw");
  EXPECT_EQ(connect["protocolVersion"], "1.0.0");
  EXPECT_EQ(connect["domainId"], deviceDomain);
  // The path names the device's connection at the tunnel server that holds it.
  const std::string path(connect["path"].as_string());
  EXPECT_NE(path.find("/" + std::to_string(deviceDomain) + "_0_"), std::string::npos) << info.body;
  EXPECT_TRUE(std::string(connect["fullUrl"].as_string()).starts_with("http://")) << info.body;
  EXPECT_TRUE(std::string(connect["fullUrl"].as_string()).ends_with(path)) << info.body;
  EXPECT_FALSE(connect["deviceToken"].as_string().empty());
  auto pos = boost::json::parse(internal("/videoDevices/02AABBCCDD01/pos/connectInfo").body).as_object();
  EXPECT_TRUE(std::string(pos["path"].as_string()).ends_with("/mixforward")) << boost::json::serialize(pos);
  EXPECT_EQ(internal("/videoDevices/02AABBCCDD01/connectInfo", "X-Forwarded-For: 203.0.113.9\r\n").status, 401);
  // The device's own answers never carry its password.
  EXPECT_EQ(b.Do("GET", "/videoDevices", root).body.find("\"pw\""), std::string::npos);
  EXPECT_EQ(One(b.Do("GET", "/videoDevices", root).body)["bindDomainName"], "Harbour");

  // Renamed: the camera is told.
  ASSERT_EQ(b.Do("PATCH", "/videoDevices/" + d, root, R"({"name":"Gate East"})").status, 200);
  auto changed = vms.Seen("PATCH /api/v1/cc/domain/device-cameras ");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_NE(changed[0].find(R"("displayName":"Gate East")"), std::string::npos) << changed[0];
  EXPECT_NE(changed[0].find(R"("uid":"cam-gate")"), std::string::npos) << changed[0];
  EXPECT_EQ(Key(b.Do("PATCH", "/videoDevices/" + d, root, R"({"name":"   "})")), "error.bad.request");

  // Maintenance through the device's tunnel, and refusals before it.
  auto ntp = b.Do("GET", "/videoDevices/" + d + "/ntp", root);
  ASSERT_EQ(ntp.status, 200) << ntp.body;
  EXPECT_EQ(ntp.body, R"({"ntpUrl":"pool.ntp.org","syncIpDevices":true})" "\n");
  EXPECT_EQ(Key(b.Do("GET", "/videoDevices/" + d + "/ntp", bob)), "error.user.not.owner.for.device");
  ASSERT_EQ(b.Do("POST", "/videoDevices/" + d + "/ntp", root, R"({"ntpUrl":"  192.0.2.10:123 ","syncIpDevices":false})").status,
            200);
  EXPECT_EQ(bridge.Seen("POST /api/v1/bridge/ntp "), std::vector<std::string>{R"({"NTPurl":"192.0.2.10:123"})"});
  EXPECT_EQ(Key(b.Do("POST", "/videoDevices/" + d + "/ntp", root, R"({"ntpUrl":"192.0.2.10:0"})")),
            "error.bad.ntp.server.address");
  auto zone = b.Do("GET", "/videoDevices/" + d + "/timeZone", root);
  ASSERT_EQ(zone.status, 200) << zone.body;
  EXPECT_EQ(boost::json::parse(zone.body).at("currentTimeZone").at("timeZoneId"), "Europe/Berlin");
  EXPECT_EQ(boost::json::parse(zone.body).at("availableTimeZones").as_array().size(), 2u);
  ASSERT_EQ(b.Do("POST", "/videoDevices/" + d + "/timeZone", root, R"({"timeZoneId":"UTC"})").status, 200);
  EXPECT_EQ(bridge.Seen("POST /api/v1/bridge/timezone ").size(), 1u);
  ASSERT_EQ(b.Do("POST", "/videoDevices/" + d + "/reboot", root).status, 200);
  EXPECT_EQ(bridge.Seen("POST /maintain/api/v1/maintain/reboot").size(), 1u);

  // A firmware update: started by the administrator, reported by the device with its own token.
  EXPECT_EQ(Key(b.Do("POST", "/videoDevices/" + d + "/update-firmware", bob, R"({"url":"http://fw.example/2.bin"})")),
            "user.has.not.required.global.permission");
  EXPECT_EQ(Key(b.Do("GET", "/videoDevices/" + d + "/update-firmware/log", root)), "error.not.found");
  ASSERT_EQ(b.Do("POST", "/videoDevices/" + d + "/update-firmware", root, R"({"url":"http://fw.example/2.bin"})").status, 200);
  auto updates = bridge.Seen("POST /maintain/api/v1/maintain/update ");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_NE(updates[0].find("http://fw.example/2.bin"), std::string::npos) << updates[0];
  auto log = boost::json::parse(b.Do("GET", "/videoDevices/" + d + "/update-firmware/log", root).body).as_object();
  EXPECT_EQ(log["inProgress"], true);
  EXPECT_EQ(log["message"], "update process by URL starts: http://fw.example/2.bin");
  const std::string stamp(log["timestamp"].as_string());
  EXPECT_TRUE(stamp.ends_with("+01:00")) << stamp << ": the reader's zone, Berlin in winter";
  ASSERT_EQ(b.Do("POST", "/videoDevices/update-firmware/log", "Authorization: " + deviceToken + "\r\n",
                 R"({"level":1,"message":"flashing"})")
                .status,
            200);
  log = boost::json::parse(b.Do("GET", "/videoDevices/" + d + "/update-firmware/log", root).body).as_object();
  EXPECT_EQ(log["message"], "flashing");
  EXPECT_EQ(log["level"], 1);
  // The bridge asks for its connect address reporting the new version: the update has succeeded.
  auto reconnect = b.Do("POST", "/zrpConn", "Authorization: " + deviceToken + "\r\nX-Real-Ip: 10.9.8.7\r\n",
                        R"({"acceptZrpTunnelProtocol":["smux"],"area":"external","version":"1",)"
                        R"("zrpAgent":{"branchName":"main","buildNumber":"7","planKey":"ZRP","revisionNumber":"r1"},)"
                        R"("bridgeFirmwareVersion":"2.0"})");
  EXPECT_EQ(reconnect.status, 200) << reconnect.body;
  EXPECT_EQ(Key(b.Do("GET", "/videoDevices/" + d + "/update-firmware/log", root)), "error.not.found");
  EXPECT_EQ(One(b.Do("GET", "/videoDevices", root).body)["firmwareVersion"], "2.0");

  // The administrator's view; Bob sees neither it nor the device.
  auto all = b.Do("GET", "/reroz-scope/videoDevices", root);
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(One(all.body)["id"], id);
  EXPECT_EQ(Key(b.Do("GET", "/reroz-scope/videoDevices", bob)), "user.has.not.required.global.permission");
  EXPECT_EQ(b.Do("GET", "/videoDevices", bob).body, "[]\n");

  // Unbound (the camera goes from the VMS), then deleted: the device's tunnel is closed.
  EXPECT_EQ(Key(b.Do("DELETE", "/videoDevices/" + d, root)), "error.device.binded.to.domain");
  const std::string unbind = fmt::format(R"({{"deviceDomainId":{},"bindToDomainId":{}}})", deviceDomain, site);
  ASSERT_EQ(b.Do("DELETE", "/videoDevices/domainBind", root, unbind).status, 200);
  EXPECT_EQ(vms.Seen("DELETE /api/v1/cc/domain/device-cameras ").size(), 1u);
  EXPECT_EQ(b.Int("SELECT count(*) FROM domain_device_bind WHERE device_tunnels_id = " + d), 0);
  EXPECT_EQ(Key(b.Do("DELETE", "/videoDevices/" + d, bob)), "error.user.not.owner.for.device");
  ASSERT_EQ(b.Do("DELETE", "/videoDevices/" + d, root).status, 200);
  EXPECT_EQ(b.Do("GET", "/videoDevices", root).body, "[]\n");
  EXPECT_TRUE(device->Mux()->WaitClosed(netconn::Clock::now() + 10s)) << "the device's tunnel is closed";
  EXPECT_EQ(b.Int("SELECT count(*) FROM domain WHERE history_time IS NULL AND id = " + std::to_string(deviceDomain)), 0);

  // A device that holds its owner's add code connects without a login: a device domain named as it
  // says, a random UUID for a device without an id of its own, the placeholder credential kept
  // encrypted; the code is used up.
  auto code = b.Do("POST", "/domainAddTokens", root);
  ASSERT_EQ(code.status, 200) << code.body;
  const std::string userCode(boost::json::parse(code.body).at("token").as_string());
  const std::string tunnelBody =
      R"({"userCode":")" + userCode + R"(","name":"Cam on the wall","description":{"brand":"Acme","model":"C1","firmware":"1"}})";
  auto connected = b.Do("POST", "/videoDevices/tunnel", "", tunnelBody);
  ASSERT_EQ(connected.status, 200) << connected.body;
  auto joined = boost::json::parse(connected.body).as_object();
  EXPECT_FALSE(joined.contains("publicKey")) << connected.body;
  EXPECT_FALSE(joined["domainToken"].as_string().empty());
  const std::string joinedDomain = std::to_string(joined["domainId"].as_int64());
  EXPECT_EQ(b.Text("SELECT type || ' ' || name FROM domain WHERE id = " + joinedDomain), "device/tunnel Cam on the wall");
  EXPECT_EQ(b.Int("SELECT length(device_id) FROM device_tunnels WHERE domain_id = " + joinedDomain), 36);
  EXPECT_EQ(b.Text("SELECT brand || ' ' || login || ' ' || (type IS NULL)::text FROM device_tunnels WHERE domain_id = " +
                   joinedDomain),
            "Acme admin true");
  EXPECT_NE(b.Text("SELECT password FROM device_tunnels WHERE domain_id = " + joinedDomain), "admin");
  EXPECT_EQ(Key(b.Do("POST", "/videoDevices/tunnel", "", tunnelBody)), "error.add.domain.token.not.found");

  // A device that names the id of a live device is refused as registration refuses it: nothing is
  // made and the code stays usable. Without a code holding, nobody learns that the id is in use.
  const std::string takenID = b.Text("SELECT device_id FROM device_tunnels WHERE domain_id = " + joinedDomain);
  const std::string withTakenID = R"(","name":"Second","description":{"brand":"Acme","deviceId":")" + takenID + R"("}})";
  EXPECT_EQ(Key(b.Do("POST", "/videoDevices/tunnel", "", R"({"userCode":")" + userCode + withTakenID)),
            "error.add.domain.token.not.found");
  auto second = b.Do("POST", "/domainAddTokens", root);
  ASSERT_EQ(second.status, 200) << second.body;
  const std::string secondCode(boost::json::parse(second.body).at("token").as_string());
  const int64_t domainsBefore = b.Int("SELECT count(*) FROM domain");
  // What the device says of itself fits its record or is refused before anything is made.
  for (const char* field : {"deviceId", "brand", "model", "firmware"}) {
    auto tooLong = b.Do("POST", "/videoDevices/tunnel", "",
                        fmt::format(R"({{"userCode":"{}","name":"Long","description":{{"{}":"{}"}}}})", secondCode, field,
                                    std::string(201, 'x')));
    EXPECT_EQ(tooLong.status, 400) << field << ": " << tooLong.body;
    EXPECT_EQ(Key(tooLong), "error.bad.request") << field;
  }
  auto taken = b.Do("POST", "/videoDevices/tunnel", "", R"({"userCode":")" + secondCode + withTakenID);
  EXPECT_EQ(taken.status, 403) << taken.body;
  EXPECT_EQ(Key(taken), "error.already.exist.not.expire.device.with.same.deviceId");
  EXPECT_EQ(b.Int("SELECT count(*) FROM domain"), domainsBefore);
  EXPECT_EQ(b.Int("SELECT count(*) FROM device_tunnels WHERE device_id = '" + takenID + "'"), 1);
  auto fresh = b.Do("POST", "/videoDevices/tunnel", "",
                    R"({"userCode":")" + secondCode + R"(","name":"Second","description":{"deviceId":"cam-2","brand":")" +
                        std::string(200, 'x') + R"("}})");
  EXPECT_EQ(fresh.status, 200) << fresh.body;
  EXPECT_EQ(b.Int("SELECT count(*) FROM device_tunnels WHERE device_id = 'cam-2' AND history_time IS NULL"), 1);
  // The id of a registration that lapsed before its first login is taken over, as a new
  // registration of the same MAC takes it over.
  ASSERT_EQ(b.Do("POST", "/videoDevices", root, R"({"deviceId":"02:aa:bb:cc:dd:77","name":"Lapsed"})").status, 201);
  b.Sql("UPDATE device_tunnels SET expires_at = now() - interval '1 minute' WHERE device_id = '02AABBCCDD77'");
  const std::string lapsedDomain = b.Text("SELECT domain_id::text FROM device_tunnels WHERE device_id = '02AABBCCDD77'");
  auto third = b.Do("POST", "/domainAddTokens", root);
  ASSERT_EQ(third.status, 200) << third.body;
  const std::string thirdCode(boost::json::parse(third.body).at("token").as_string());
  auto takenOver = b.Do("POST", "/videoDevices/tunnel", "", R"({"userCode":")" + thirdCode +
                                                              R"(","name":"Third","description":{"deviceId":"02AABBCCDD77"}})");
  EXPECT_EQ(takenOver.status, 200) << takenOver.body;
  EXPECT_EQ(b.Text("SELECT string_agg((domain_id = " + lapsedDomain + ")::text, ',') FROM device_tunnels "
                   "WHERE device_id = '02AABBCCDD77' AND history_time IS NULL"),
            "false");
  EXPECT_EQ(b.Int("SELECT count(*) FROM domain WHERE history_time IS NULL AND id = " + lapsedDomain), 0);

  // That device has not dialled the tunnel yet: its owner's maintenance is told that it is not
  // online, and nothing is sent anywhere.
  const std::string idle = std::to_string(b.Int("SELECT id FROM device_tunnels WHERE domain_id = " + joinedDomain));
  const size_t bridged = bridge.Seen("").size();
  for (const auto& [method, path, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"GET", "/ntp", ""}, {"POST", "/ntp", R"({"ntpUrl":"192.0.2.10"})"}, {"GET", "/timeZone", ""},
           {"POST", "/timeZone", R"({"timeZoneId":"UTC"})"}, {"POST", "/reboot", ""}}) {
    auto refused = b.Do(method, "/videoDevices/" + idle + path, root, body);
    EXPECT_EQ(refused.status, 403) << method << " " << path << " " << refused.body;
    EXPECT_EQ(Key(refused), "error.device.not.online") << method << " " << path;
  }
  EXPECT_EQ(bridge.Seen("").size(), bridged);
}

// The device's tunnel cut while its reboot is on its way: the owner is told soon that the device
// failed it (502, not the back end's own 500), and not that it was done; meanwhile another
// operation on the same device is served beside it.
TEST(StartedBackend, ADevicesOperationWhoseTunnelIsCutIsAnsweredAFailure) {
  DeviceBackend world;
  auto& b = world.b;
  const int agentPort = world.agentPort;
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  const LoggedInDevice registered = RegisterAndLogIn(b, root, "02:aa:bb:cc:dd:02", "Yard");
  ASSERT_FALSE(registered.token.empty());
  const std::string& d = registered.id;
  const int64_t deviceDomain = registered.domain;
  const std::string& deviceToken = registered.token;

  // The bridge holds its answer to a reboot until the test lets it go.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, rebooting = false;
  Peer bridge([&](const std::string& method, const std::string& path) -> std::string {
    if (method == "POST" && path == "/maintain/api/v1/maintain/reboot") {
      std::unique_lock lk(mu);
      rebooting = true;
      cv.notify_all();
      cv.wait(lk, [&] { return release; });
    }
    if (path == "/api/v1/bridge/ntp") return R"({"NTPurl":"pool.ntp.org"})";
    return "{}";
  });
  auto device = std::make_unique<zrp::testing::FakeAgent>(
      agentPort, zrp::testing::FakeAgentOptions{.domain_info = DeviceAgentInfo(deviceDomain, deviceToken),
                                                .site_port = bridge.Port()});
  ASSERT_TRUE(device->WaitMessage("Agent connected with key " + std::to_string(deviceDomain) + "_0_"));
  for (int i = 0; i < 1200 && !One(b.Do("GET", "/videoDevices", root).body).contains("online"); ++i) {
    std::this_thread::sleep_for(50ms);
  }

  http::testing::Response rebooted;
  std::thread reboot([&] { rebooted = b.Do("POST", "/videoDevices/" + d + "/reboot", root); });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, zc::testing::kPatience, [&] { return rebooting; }));
  }
  // Beside the reboot in flight, the same device answers another operation.
  auto ntp = b.Do("GET", "/videoDevices/" + d + "/ntp", root);
  EXPECT_EQ(ntp.status, 200) << ntp.body;
  EXPECT_EQ(ntp.body, R"({"ntpUrl":"pool.ntp.org"})" "\n");

  device->Kill();
  reboot.join();
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(rebooted.status, 502) << rebooted.body;
  EXPECT_EQ(Key(rebooted), "error.device.failed") << rebooted.body;

  // The device gone, its operations are refused as not online, and nothing reaches it.
  for (int i = 0; i < 1200 && One(b.Do("GET", "/videoDevices", root).body).contains("online"); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  const size_t seen = bridge.Seen("").size();
  auto again = b.Do("POST", "/videoDevices/" + d + "/reboot", root);
  EXPECT_EQ(again.status, 403) << again.body;
  EXPECT_EQ(Key(again), "error.device.not.online");
  EXPECT_EQ(bridge.Seen("").size(), seen);
}


// A device that refuses or fails an operation (an error status of its own, an answer that does not
// read) is the neighbour's failure: its owner gets 502 "error.device.failed", never the back end's
// 500, and the device's next good answer is served.
TEST(StartedBackend, ADeviceThatFailsAnOperationIsAnsweredAsTheDevicesFailure) {
  DeviceBackend world;
  auto& b = world.b;
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  const LoggedInDevice dev = RegisterAndLogIn(b, root, "02:aa:bb:cc:dd:05", "Pier");
  ASSERT_FALSE(dev.token.empty());
  std::atomic<bool> garbled{false};
  Peer bridge([&](const std::string& method, const std::string& path) -> std::string {
    if (garbled) return "<html>not json";
    if (method == "GET" && path == "/api/v1/bridge/ntp") return R"({"NTPurl":"pool.ntp.org"})";
    if (method == "GET" && path == "/api/v1/bridge/timezone") return R"({"timeZone":{"timeZoneID":"UTC"}})";
    return R"({"err":1})";
  });
  zrp::testing::FakeAgent device(world.agentPort,
                                 {.domain_info = DeviceAgentInfo(dev.domain, dev.token), .site_port = bridge.Port()});
  ASSERT_TRUE(device.WaitMessage("Agent connected with key " + std::to_string(dev.domain) + "_0_"));
  for (int i = 0; i < 1200 && !One(b.Do("GET", "/videoDevices", root).body).contains("online"); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  struct Case {
    std::string method, path, body, devicePath;
    int status;
  };
  const std::vector<Case> cases = {
      {"GET", "/ntp", "", "GET /api/v1/bridge/ntp", 500},
      {"POST", "/ntp", R"({"ntpUrl":"192.0.2.10"})", "POST /api/v1/bridge/ntp", 503},
      {"GET", "/timeZone", "", "GET /api/v1/bridge/timezone", 502},
      {"POST", "/timeZone", R"({"timeZoneId":"UTC"})", "POST /api/v1/bridge/timezone", 400},
      {"POST", "/reboot", "", "POST /maintain/api/v1/maintain/reboot", 503},
      {"POST", "/update-firmware", R"({"url":"http://fw.example/3.bin"})", "POST /maintain/api/v1/maintain/update", 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " answered " + std::to_string(c.status));
    bridge.AnswerWith(c.devicePath, c.status);
    const size_t before = bridge.Seen(c.devicePath).size();
    auto failed = b.Do(c.method, "/videoDevices/" + dev.id + c.path, root, c.body);
    EXPECT_EQ(failed.status, 502) << failed.body;
    EXPECT_EQ(Key(failed), "error.device.failed") << failed.body;
    EXPECT_EQ(bridge.Seen(c.devicePath).size(), before + 1) << "the device was asked once";
  }
  // An answer of 200 that does not read is the device's failure too; its good answer is served.
  bridge.AnswerWith("GET /api/v1/bridge/ntp", 200);
  garbled = true;
  auto unreadable = b.Do("GET", "/videoDevices/" + dev.id + "/ntp", root);
  EXPECT_EQ(unreadable.status, 502) << unreadable.body;
  EXPECT_EQ(Key(unreadable), "error.device.failed");
  garbled = false;
  auto ntp = b.Do("GET", "/videoDevices/" + dev.id + "/ntp", root);
  EXPECT_EQ(ntp.status, 200) << ntp.body;
  EXPECT_EQ(ntp.body, R"({"ntpUrl":"pool.ntp.org"})" "\n");
}

// New credentials of a device bound to two on-site VMSs, the second of which refuses its camera's
// change: the change fails as the VMS's (502, naming it), nothing new is stored, and the first
// VMS's camera is given the stored credentials back. When the record holds no earlier password to
// give back, the answer names the VMS whose camera keeps the new one.
TEST(StartedBackend, ACredentialChangeOneVMSRefusesIsPutBackOnTheVMSThatTookIt) {
  DeviceBackend world;
  auto& b = world.b;
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  const LoggedInDevice dev = RegisterAndLogIn(b, root, "02:aa:bb:cc:dd:06", "Mast");
  ASSERT_FALSE(dev.token.empty());
  auto change = [&](const std::string& login, const std::string& password) {
    return b.Do("POST", "/videoDevices/updateLoginPassword", root,
                R"({"deviceInnerId":)" + dev.id + R"(,"login":")" + login + R"(","password":")" + password + R"("})");
  };
  ASSERT_EQ(change("root", "Old-Pass1").status, 200) << "unbound: only stored";

  auto vms = [](const std::string&, const std::string&) -> std::string { return "{}"; };
  Peer siteA(vms), siteB(vms);
  auto [a, tokenA] = ConnectOnSiteDomain(b, root, "North");
  auto [bb, tokenB] = ConnectOnSiteDomain(b, root, "South");
  b.Sql(fmt::format("UPDATE domain SET type = 'vms/on-site-managed' WHERE id IN ({}, {})", a, bb));
  zrp::testing::FakeAgent agentA(world.agentPort, {.domain_info = AgentDomainInfo(a, tokenA), .site_port = siteA.Port()});
  zrp::testing::FakeAgent agentB(world.agentPort, {.domain_info = AgentDomainInfo(bb, tokenB), .site_port = siteB.Port()});
  ASSERT_TRUE(agentA.WaitMessage("Agent connected with key " + std::to_string(a) + "_0_"));
  ASSERT_TRUE(agentB.WaitMessage("Agent connected with key " + std::to_string(bb) + "_0_"));
  b.Sql(fmt::format("INSERT INTO domain_device_bind (domain_id, device_tunnels_id, camera_vms_uid) VALUES "
                    "({}, {}, 'cam-north'), ({}, {}, 'cam-south')",
                    a, dev.id, bb, dev.id));
  const std::string patch = "PATCH /api/v1/cc/domain/device-cameras";
  siteB.AnswerWith(patch, 500);
  const std::string stored = b.Text("SELECT password FROM device_tunnels WHERE id = " + dev.id);

  auto refused = change("admin", "New-Pass2");
  EXPECT_EQ(refused.status, 502) << refused.body;
  EXPECT_EQ(Key(refused), "error.device.camera.change.failed") << refused.body;
  EXPECT_NE(refused.body.find(R"("values":{"domainId":")" + std::to_string(bb) + R"("})"), std::string::npos)
      << refused.body;
  EXPECT_EQ(b.Text("SELECT login || ' ' || (password = '" + stored + "')::text FROM device_tunnels WHERE id = " + dev.id),
            "root true");
  auto north = siteA.Seen(patch + " ");
  ASSERT_EQ(north.size(), 2u);
  EXPECT_NE(north[0].find(R"("password":"New-Pass2")"), std::string::npos) << north[0];
  EXPECT_NE(north[1].find(R"("login":"root")"), std::string::npos) << north[1];
  EXPECT_NE(north[1].find(R"("password":"Old-Pass1")"), std::string::npos) << north[1];
  EXPECT_NE(north[1].find(R"("uid":"cam-north")"), std::string::npos) << north[1];
  EXPECT_EQ(siteB.Seen(patch + " ").size(), 1u) << "the VMS that refused is not asked again";

  // No earlier password in the record: North's camera keeps the new one, and the answer says so.
  b.Sql("UPDATE device_tunnels SET password = NULL WHERE id = " + dev.id);
  auto kept = change("admin", "New-Pass3");
  EXPECT_EQ(kept.status, 502) << kept.body;
  EXPECT_NE(kept.body.find(R"("values":{"domainId":")" + std::to_string(bb) + R"(","notRestoredDomainIds":")" +
                           std::to_string(a) + R"("})"),
            std::string::npos)
      << kept.body;
  EXPECT_EQ(siteA.Seen(patch + " ").size(), 3u);
  EXPECT_EQ(b.Int("SELECT count(*) FROM device_tunnels WHERE password IS NULL AND login = 'root' AND id = " + dev.id), 1);

  // With both VMSs taking it, the change is stored.
  siteB.AnswerWith(patch, 200);
  ASSERT_EQ(change("admin", "New-Pass4").status, 200);
  EXPECT_EQ(b.Text("SELECT login FROM device_tunnels WHERE id = " + dev.id), "admin");
  EXPECT_NE(siteB.Seen(patch + " ").back().find(R"("password":"New-Pass4")"), std::string::npos);
}

// A bridge whose answer runs on far past what its settings take (a fault of its own, or a device
// that sends on and on) is not read to its end: its owner is told that the reading failed, the
// server keeps serving, and the device's full list of time zones, and its next answer of a fitting
// size, are served as before.
TEST(StartedBackend, ABridgeAnswerPastWhatItsSettingsTakeIsAFailureAndTheServerServesOn) {
  DeviceBackend world;
  auto& b = world.b;
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  const LoggedInDevice dev = RegisterAndLogIn(b, root, "02:aa:bb:cc:dd:04", "Quay");
  ASSERT_FALSE(dev.token.empty());
  std::string zones = R"({"timeZone":{"timeZoneID":"Asia/Kathmandu","timeZoneName":"(UTC+05:45) Kathmandu"},)"
                      R"("availableTimeZones":[)";
  for (int i = 0; i < 600; ++i) {
    zones += fmt::format(R"({}{{"timeZoneID":"Area/City_{}","timeZoneName":"(UTC-09:30) A city of the area {}"}})",
                         i ? "," : "", i, i);
  }
  zones += "]}";
  std::atomic<bool> runsOn{true};
  Peer bridge([&](const std::string&, const std::string& path) -> std::string {
    if (path == "/api/v1/bridge/timezone") return zones;
    if (runsOn) return R"({"NTPurl":"pool.ntp.org","note":")" + std::string(size_t{8} << 20, 'a') + R"("})";
    return R"({"NTPurl":"pool.ntp.org"})";
  });
  zrp::testing::FakeAgent device(world.agentPort,
                                 {.domain_info = DeviceAgentInfo(dev.domain, dev.token), .site_port = bridge.Port()});
  ASSERT_TRUE(device.WaitMessage("Agent connected with key " + std::to_string(dev.domain) + "_0_"));
  for (int i = 0; i < 1200 && !One(b.Do("GET", "/videoDevices", root).body).contains("online"); ++i) {
    std::this_thread::sleep_for(50ms);
  }

  auto ntp = b.Do("GET", "/videoDevices/" + dev.id + "/ntp", root);
  EXPECT_EQ(ntp.status, 502) << ntp.body.substr(0, 200);
  EXPECT_EQ(Key(ntp), "error.device.failed");
  EXPECT_LT(ntp.body.size(), 1024u);
  auto zone = b.Do("GET", "/videoDevices/" + dev.id + "/timeZone", root);
  ASSERT_EQ(zone.status, 200) << zone.body.substr(0, 200);
  auto read = boost::json::parse(zone.body).as_object();
  EXPECT_EQ(read.at("availableTimeZones").as_array().size(), 600u);
  EXPECT_EQ(read.at("currentTimeZone").at("timeZoneName"), "(UTC+05:45) Kathmandu");
  runsOn = false;
  ntp = b.Do("GET", "/videoDevices/" + dev.id + "/ntp", root);
  EXPECT_EQ(ntp.status, 200) << ntp.body;
  EXPECT_EQ(ntp.body, R"({"ntpUrl":"pool.ntp.org"})" "\n");
}

// A bridge that asks for its connect address reporting a firmware version longer than the device
// record holds is told that its request is wrong, and nothing changes: the record keeps no version
// and the update under way stays in progress. Its next request with a version that fits is served.
TEST(StartedBackend, ABridgeReportingAFirmwareVersionPastWhatTheRecordHoldsIsRefusedAndNothingChanges) {
  DeviceBackend world;
  auto& b = world.b;
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  const LoggedInDevice dev = RegisterAndLogIn(b, root, "02:aa:bb:cc:dd:05", "Mole");
  ASSERT_FALSE(dev.token.empty());
  Peer bridge([](const std::string&, const std::string&) -> std::string { return "{}"; });
  zrp::testing::FakeAgent device(world.agentPort,
                                 {.domain_info = DeviceAgentInfo(dev.domain, dev.token), .site_port = bridge.Port()});
  ASSERT_TRUE(device.WaitMessage("Agent connected with key " + std::to_string(dev.domain) + "_0_"));
  for (int i = 0; i < 1200 && !One(b.Do("GET", "/videoDevices", root).body).contains("online"); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(b.Do("POST", "/videoDevices/" + dev.id + "/update-firmware", root, R"({"url":"http://fw.example/3.bin"})").status,
            200);
  auto connectAddr = [&](const std::string& version) {
    return b.Do("POST", "/zrpConn", "Authorization: " + dev.token + "\r\nX-Real-Ip: 10.9.8.7\r\n",
                R"({"acceptZrpTunnelProtocol":["smux"],"area":"external","version":"1",)"
                R"("zrpAgent":{"branchName":"main","buildNumber":"7","planKey":"ZRP","revisionNumber":"r1"},)"
                R"("bridgeFirmwareVersion":")" + version + R"("})");
  };
  for (const std::string& version : {std::string(201, '7'), std::string(200, 'v') + "\u00e9"}) {
    auto refused = connectAddr(version);
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(Key(refused), "error.bad.request") << refused.body;
    EXPECT_NE(refused.body.find("bridgeFirmwareVersion"), std::string::npos) << refused.body;
  }
  EXPECT_FALSE(One(b.Do("GET", "/videoDevices", root).body).contains("firmwareVersion"));
  auto log = b.Do("GET", "/videoDevices/" + dev.id + "/update-firmware/log", root);
  ASSERT_EQ(log.status, 200) << log.body;
  EXPECT_EQ(boost::json::parse(log.body).at("inProgress"), true);

  // Two hundred characters fit, whatever their bytes.
  const std::string fits = std::string(199, 'v') + "\u00e9";
  auto served = connectAddr(fits);
  EXPECT_EQ(served.status, 200) << served.body;
  EXPECT_EQ(One(b.Do("GET", "/videoDevices", root).body)["firmwareVersion"].as_string(), std::string(199, 'v') + "\xc3\xa9");
  EXPECT_EQ(Key(b.Do("GET", "/videoDevices/" + dev.id + "/update-firmware/log", root)), "error.not.found");
}

// The owner binds one device to his site twice at once (a double click): one binding is made, the
// other is refused as already made, and the camera its VMS made for it is deleted again, so the
// VMS keeps one camera for the device.
TEST(StartedBackend, TwoBindingsOfOneDeviceAtOnceMakeOneCamera) {
  DeviceBackend world;
  auto& b = world.b;
  const int agentPort = world.agentPort;
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  const LoggedInDevice registered = RegisterAndLogIn(b, root, "02:aa:bb:cc:dd:03", "Dock");
  ASSERT_FALSE(registered.token.empty());
  const std::string& d = registered.id;
  const int64_t deviceDomain = registered.domain;
  const std::string& deviceToken = registered.token;
  Peer bridge([](const std::string&, const std::string&) -> std::string { return "{}"; });
  zrp::testing::FakeAgent device(agentPort, {.domain_info = DeviceAgentInfo(deviceDomain, deviceToken), .site_port = bridge.Port()});
  ASSERT_TRUE(device.WaitMessage("Agent connected with key " + std::to_string(deviceDomain) + "_0_"));

  // The VMS answers no camera creation until both have come, each with a camera of its own.
  std::mutex mu;
  std::condition_variable cv;
  int creations = 0;
  Peer vms([&](const std::string& method, const std::string& path) -> std::string {
    if (method != "POST" || path != "/api/v1/cc/domain/device-cameras") return "{}";
    std::unique_lock lk(mu);
    const int n = ++creations;
    cv.notify_all();
    cv.wait_for(lk, zc::testing::kPatience, [&] { return creations >= 2; });
    return R"({"cameraUID":"cam-)" + std::to_string(n) + R"("})";
  });
  auto [site, siteToken] = ConnectOnSiteDomain(b, root, "Quay");
  b.Sql("UPDATE domain SET type = 'vms/on-site-managed' WHERE id = " + std::to_string(site));
  zrp::testing::FakeAgent siteAgent(agentPort, {.domain_info = AgentDomainInfo(site, siteToken), .site_port = vms.Port()});
  ASSERT_TRUE(siteAgent.WaitMessage("Agent connected with key " + std::to_string(site) + "_0_"));
  for (int i = 0; i < 1200 && !One(b.Do("GET", "/videoDevices", root).body).contains("online"); ++i) {
    std::this_thread::sleep_for(50ms);
  }

  const std::string bind = fmt::format(R"({{"deviceDomainId":{},"bindToDomainId":{}}})", deviceDomain, site);
  http::testing::Response first, second;
  std::thread a([&] { first = b.Do("POST", "/videoDevices/domainBind", root, bind); });
  std::thread c([&] { second = b.Do("POST", "/videoDevices/domainBind", root, bind); });
  a.join();
  c.join();
  EXPECT_EQ(creations, 2);
  std::vector<int> statuses{first.status, second.status};
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{200, 403})) << first.body << " / " << second.body;
  const auto& refused = first.status == 200 ? second : first;
  EXPECT_EQ(Key(refused), "error.device.already.bind") << refused.body;
  EXPECT_EQ(b.Int("SELECT count(*) FROM domain_device_bind WHERE device_tunnels_id = " + d), 1);
  const std::string kept = b.Text("SELECT camera_vms_uid FROM domain_device_bind WHERE device_tunnels_id = " + d);
  const std::string dropped = kept == "cam-1" ? "cam-2" : "cam-1";
  auto deletions = vms.Seen("DELETE /api/v1/cc/domain/device-cameras ");
  ASSERT_EQ(deletions.size(), 1u);
  EXPECT_NE(deletions[0].find(R"("uid":")" + dropped + R"(")"), std::string::npos) << deletions[0];
}

// Holds rows in a transaction of the test's own (what sql locks or writes), so that the operations
// started meanwhile wait for them in the store; once they are let go (the transaction rolled back)
// the operations go on in the order they came.
class HeldRows {
 public:
  HeldRows(RunningBackend& b, const std::string& sql) : b_(b), tx_(pg::Tx::Begin(b.Store().DBPool(), Context())) {
    EXPECT_TRUE(tx_) << tx_.error().Message();
    if (tx_) EXPECT_FALSE((*tx_)->RunScript(Context(), sql));
  }
  ~HeldRows() { Release(); }
  // n statements of the database wait for a lock.
  bool Waiting(int n) {
    return zc::testing::Eventually([&] {
      return b_.Int("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                    "AND datname = current_database()") == n;
    });
  }
  void Release() {
    if (!tx_ || released_) return;
    released_ = true;
    EXPECT_FALSE((*tx_)->Rollback(Context()));
  }
  // Two requests in turn: first, then, once it waits on the held rows, second; once both wait the
  // rows are let go. Their answers, and whether both were seen waiting in that order.
  struct Turns {
    http::testing::Response first, second;
    bool waited = false;
  };
  Turns InTurn(const std::function<http::testing::Response()>& first,
               const std::function<http::testing::Response()>& second) {
    Turns t;
    std::thread a([&] { t.first = first(); });
    const bool first_waits = Waiting(1);
    std::thread c([&] { t.second = second(); });
    const bool both_wait = Waiting(2);
    Release();
    a.join();
    c.join();
    t.waited = first_waits && both_wait;
    return t;
  }

 private:
  RunningBackend& b_;
  Result<std::shared_ptr<pg::Tx>> tx_;
  bool released_ = false;
};

// What holds the row of the device with inner id id.
std::string DeviceRow(const std::string& id) { return "SELECT id FROM device_tunnels WHERE id = " + id + " FOR UPDATE"; }

// A managed on-site domain whose VMS holds its answer to a camera's creation until the test lets
// it go, then answers the camera `uid`; the site's agent is connected.
class HeldCameraSite {
 public:
  HeldCameraSite(DeviceBackend& world, const std::string& root, const std::string& name, std::string uid)
      : vms_([this, uid = std::move(uid)](const std::string& method, const std::string& path) -> std::string {
          if (method != "POST" || path != "/api/v1/cc/domain/device-cameras") return "{}";
          std::unique_lock lk(mu_);
          creating_ = true;
          cv_.notify_all();
          cv_.wait(lk, [&] { return !hold_; });
          return R"({"cameraUID":")" + uid + R"("})";
        }) {
    std::tie(id, token) = ConnectOnSiteDomain(world.b, root, name);
    world.b.Sql("UPDATE domain SET type = 'vms/on-site-managed' WHERE id = " + std::to_string(id));
    agent_ = std::make_unique<zrp::testing::FakeAgent>(
        world.agentPort, zrp::testing::FakeAgentOptions{.domain_info = AgentDomainInfo(id, token), .site_port = vms_.Port()});
    connected = agent_->WaitMessage("Agent connected with key " + std::to_string(id) + "_0_");
  }
  ~HeldCameraSite() { Let(); }
  // Whether the VMS has been asked to make a camera (waited for).
  bool Creating() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, zc::testing::kPatience, [&] { return creating_; });
  }
  // Lets the VMS answer, this creation and every later one.
  void Let() {
    {
      std::lock_guard lk(mu_);
      hold_ = false;
    }
    cv_.notify_all();
  }
  Peer& Vms() { return vms_; }

  int64_t id = 0;
  std::string token;
  bool connected = false;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = true, creating_ = false;
  Peer vms_;
  std::unique_ptr<zrp::testing::FakeAgent> agent_;
};

// The owner binds a device to his site and deletes it at the same moment. Whichever comes first,
// no bind outlives its device: a device deleted while the VMS made its camera is not bound (the
// camera is deleted again), and a deletion that meets a bind committed meanwhile is refused as the
// deletion of a bound device.
TEST(StartedBackend, ABindAndTheDeletionOfItsDeviceAtOnceLeaveNoBindOfADeletedDevice) {
  DeviceBackend world;
  auto& b = world.b;
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  HeldCameraSite held_site(world, root, "Harbour", "cam-raced");
  ASSERT_TRUE(held_site.connected);
  const int64_t site = held_site.id;
  Peer bridge([](const std::string&, const std::string&) -> std::string { return "{}"; });
  auto online = [&](const LoggedInDevice& dev) {
    auto agent = std::make_unique<zrp::testing::FakeAgent>(
        world.agentPort,
        zrp::testing::FakeAgentOptions{.domain_info = DeviceAgentInfo(dev.domain, dev.token), .site_port = bridge.Port()});
    EXPECT_TRUE(agent->WaitMessage("Agent connected with key " + std::to_string(dev.domain) + "_0_"));
    EXPECT_TRUE(zc::testing::Eventually([&] { return b.Do("GET", "/videoDevices/" + dev.id + "/ntp", root).status == 200; }));
    return agent;
  };
  auto bindOf = [&](const LoggedInDevice& dev) {
    return fmt::format(R"({{"deviceDomainId":{},"bindToDomainId":{}}})", dev.domain, site);
  };

  // The deletion comes while the VMS makes the camera.
  {
    const LoggedInDevice dev = RegisterAndLogIn(b, root, "02:aa:bb:cc:dd:09", "Jetty");
    ASSERT_FALSE(dev.token.empty());
    auto agent = online(dev);
    http::testing::Response bound;
    std::thread binding([&] { bound = b.Do("POST", "/videoDevices/domainBind", root, bindOf(dev)); });
    EXPECT_TRUE(held_site.Creating());
    auto deleted = b.Do("DELETE", "/videoDevices/" + dev.id, root);
    held_site.Let();
    binding.join();
    EXPECT_EQ(deleted.status, 200) << deleted.body;
    EXPECT_EQ(bound.status, 404) << bound.body;
    EXPECT_EQ(Key(bound), "error.not.found.device") << bound.body;
    EXPECT_EQ(b.Int("SELECT count(*) FROM domain_device_bind WHERE device_tunnels_id = " + dev.id), 0);
    auto dropped = held_site.Vms().Seen("DELETE /api/v1/cc/domain/device-cameras ");
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_NE(dropped[0].find(R"("uid":"cam-raced")"), std::string::npos) << dropped[0];
  }

  // The deletion checks the device unbound while a bind waits to be stored; the bind is stored
  // first.
  {
    const LoggedInDevice dev = RegisterAndLogIn(b, root, "02:aa:bb:cc:dd:0a", "Slip");
    ASSERT_FALSE(dev.token.empty());
    auto agent = online(dev);
    HeldRows held(b, DeviceRow(dev.id));
    auto [bound, deleted, waited] = held.InTurn([&] { return b.Do("POST", "/videoDevices/domainBind", root, bindOf(dev)); },
                                                [&] { return b.Do("DELETE", "/videoDevices/" + dev.id, root); });
    ASSERT_TRUE(waited) << "the bind and the deletion did not both wait";
    EXPECT_EQ(bound.status, 200) << bound.body;
    EXPECT_EQ(deleted.status, 403) << deleted.body;
    EXPECT_EQ(Key(deleted), "error.device.binded.to.domain") << deleted.body;
    EXPECT_EQ(b.Int("SELECT count(*) FROM device_tunnels WHERE history_time IS NULL AND id = " + dev.id), 1);
    EXPECT_EQ(b.Int("SELECT count(*) FROM domain_device_bind WHERE device_tunnels_id = " + dev.id), 1);
  }
}

// The owner binds a device to his site while the site's VMS deletes the site. The deletion comes
// while the VMS makes the camera: the bind is refused as a bind to a deleted site is refused, and
// the device is bound to no deleted site, so that its owner may delete it after.
TEST(StartedBackend, ABindToASiteDeletedMeanwhileLeavesTheDeviceUnbound) {
  DeviceBackend world;
  auto& b = world.b;
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  HeldCameraSite held_site(world, root, "Pier", "cam-orphan");
  ASSERT_TRUE(held_site.connected);
  const int64_t site = held_site.id;
  const std::string& siteToken = held_site.token;
  const LoggedInDevice dev = RegisterAndLogIn(b, root, "02:aa:bb:cc:dd:0e", "Mooring");
  ASSERT_FALSE(dev.token.empty());
  Peer bridge([](const std::string&, const std::string&) -> std::string { return "{}"; });
  zrp::testing::FakeAgent agent(world.agentPort,
                                {.domain_info = DeviceAgentInfo(dev.domain, dev.token), .site_port = bridge.Port()});
  ASSERT_TRUE(agent.WaitMessage("Agent connected with key " + std::to_string(dev.domain) + "_0_"));
  ASSERT_TRUE(zc::testing::Eventually([&] { return b.Do("GET", "/videoDevices/" + dev.id + "/ntp", root).status == 200; }));
  const std::string bind = fmt::format(R"({{"deviceDomainId":{},"bindToDomainId":{}}})", dev.domain, site);

  http::testing::Response bound;
  std::thread binding([&] { bound = b.Do("POST", "/videoDevices/domainBind", root, bind); });
  EXPECT_TRUE(held_site.Creating());
  auto gone = b.Do("DELETE", "/domains/" + std::to_string(site), "Authorization: " + siteToken + "\r\n");
  held_site.Let();
  binding.join();
  ASSERT_EQ(gone.status, 200) << gone.body;
  ASSERT_EQ(b.Int("SELECT count(*) FROM domain WHERE history_time IS NULL AND id = " + std::to_string(site)), 0);
  const auto later = b.Do("POST", "/videoDevices/domainBind", root, bind);
  EXPECT_NE(later.status, 200) << later.body;
  EXPECT_EQ(bound.status, later.status) << bound.body;
  EXPECT_EQ(Key(bound), Key(later)) << bound.body << " / " << later.body;
  EXPECT_EQ(b.Int("SELECT count(*) FROM domain_device_bind WHERE device_tunnels_id = " + dev.id), 0);
  auto deleted = b.Do("DELETE", "/videoDevices/" + dev.id, root);
  EXPECT_EQ(deleted.status, 200) << deleted.body;
}

// The owner deletes a device twice at once (a double click) while the device is online: both
// deletions are answered done, the device and its domain are deleted and its tunnel is closed.
TEST(StartedBackend, TwoDeletionsOfOneDeviceAtOnceAreBothDone) {
  DeviceBackend world;
  auto& b = world.b;
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  const LoggedInDevice dev = RegisterAndLogIn(b, root, "02:aa:bb:cc:dd:0b", "Berth");
  ASSERT_FALSE(dev.token.empty());
  Peer bridge([](const std::string&, const std::string&) -> std::string { return "{}"; });
  zrp::testing::FakeAgent agent(world.agentPort,
                                {.domain_info = DeviceAgentInfo(dev.domain, dev.token), .site_port = bridge.Port()});
  ASSERT_TRUE(agent.WaitMessage("Agent connected with key " + std::to_string(dev.domain) + "_0_"));
  ASSERT_TRUE(zc::testing::Eventually([&] { return b.Do("GET", "/videoDevices/" + dev.id + "/ntp", root).status == 200; }));

  HeldRows held(b, DeviceRow(dev.id));
  const auto deletion = [&] { return b.Do("DELETE", "/videoDevices/" + dev.id, root); };
  auto [first, second, waited] = held.InTurn(deletion, deletion);
  ASSERT_TRUE(waited) << "the two deletions did not both wait";
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(b.Int("SELECT count(*) FROM device_tunnels WHERE history_time IS NULL AND id = " + dev.id), 0);
  EXPECT_EQ(b.Int("SELECT count(*) FROM domain WHERE history_time IS NULL AND id = " + std::to_string(dev.domain)), 0);
  EXPECT_EQ(b.Int("SELECT count(*) FROM domain_session WHERE domain_id = " + std::to_string(dev.domain)), 0);
  EXPECT_TRUE(agent.Mux()->WaitClosed(netconn::Clock::now() + 10s)) << "the device's tunnel is closed";
}

// The owner registers a device twice at once (a double click): one registration is made and the
// other is refused as a registration of an id in use is refused, with no domain left for it.
TEST(StartedBackend, TwoRegistrationsOfOneDeviceAtOnceMakeOneDevice) {
  DeviceBackend world;
  auto& b = world.b;
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  ASSERT_EQ(b.Do("POST", "/videoDevices", root, R"({"deviceId":"02:aa:bb:cc:dd:10","name":"Keel"})").status, 201);
  const int64_t domainsBefore = b.Int("SELECT count(*) FROM domain");
  // A registration of the id not yet committed: both wait for it at their own, then one finds the
  // other's.
  HeldRows held(b, "INSERT INTO device_tunnels (name, device_id, domain_id, create_time) "
                   "SELECT 'held', '02AABBCCDD11', domain_id, now() FROM device_tunnels WHERE device_id = '02AABBCCDD10'");
  const std::string body = R"({"deviceId":"02:aa:bb:cc:dd:11","name":"Hull"})";
  const auto registration = [&] { return b.Do("POST", "/videoDevices", root, body); };
  auto [first, second, waited] = held.InTurn(registration, registration);
  ASSERT_TRUE(waited) << "the two registrations did not both wait";
  std::vector<int> statuses{first.status, second.status};
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{201, 403})) << first.body << " / " << second.body;
  const auto& refused = first.status == 201 ? second : first;
  EXPECT_EQ(Key(refused), "error.already.exist.not.expire.device.with.same.deviceId") << refused.body;
  EXPECT_EQ(b.Int("SELECT count(*) FROM device_tunnels WHERE history_time IS NULL AND device_id = '02AABBCCDD11'"), 1);
  EXPECT_EQ(b.Int("SELECT count(*) FROM domain"), domainsBefore + 1);
}

// A user with four devices waiting for their first login registers two more at once: one is made
// and the other is refused as a sixth registration after them is refused, so that the user never
// has more than five devices waiting.
TEST(StartedBackend, TwoRegistrationsAtOnceByAUserWithRoomForOneMoreDeviceMakeOne) {
  DeviceBackend world;
  auto& b = world.b;
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(b.Do("POST", "/videoDevices", root,
                   fmt::format(R"({{"deviceId":"02:aa:bb:cc:de:0{}","name":"Skiff {}"}})", i, i))
                  .status,
              201);
  }
  const int64_t domainsBefore = b.Int("SELECT count(*) FROM domain");
  // Registrations of both ids not yet committed: each registration has counted the user's waiting
  // devices when it meets the one of its id at its insert.
  HeldRows held(b, "INSERT INTO device_tunnels (name, device_id, domain_id, create_time) "
                   "SELECT 'held', ids.id, dt.domain_id, now() FROM device_tunnels dt, "
                   "(VALUES ('02AABBCCDE10'), ('02AABBCCDE11')) AS ids (id) WHERE dt.device_id = '02AABBCCDE00'");
  auto [first, second, waited] =
      held.InTurn([&] { return b.Do("POST", "/videoDevices", root, R"({"deviceId":"02:aa:bb:cc:de:10","name":"Dory"})"); },
                  [&] { return b.Do("POST", "/videoDevices", root, R"({"deviceId":"02:aa:bb:cc:de:11","name":"Punt"})"); });
  ASSERT_TRUE(waited) << "the two registrations did not both wait";
  EXPECT_EQ(first.status, 201) << first.body;
  const auto sixth = b.Do("POST", "/videoDevices", root, R"({"deviceId":"02:aa:bb:cc:de:12","name":"Yawl"})");
  EXPECT_EQ(sixth.status, 403) << sixth.body;
  EXPECT_EQ(Key(sixth), "error.too.many.not.connected.devices") << sixth.body;
  EXPECT_EQ(second.status, sixth.status) << second.body;
  EXPECT_EQ(Key(second), Key(sixth)) << second.body;
  EXPECT_EQ(b.Int("SELECT count(*) FROM device_tunnels WHERE history_time IS NULL AND expires_at > now()"), 5);
  EXPECT_EQ(b.Int("SELECT count(*) FROM domain"), domainsBefore + 1);
}

// A device logs in while its owner deletes it, or logs in twice at once (a login sent again): each
// is answered as if they came one after the other. A login that meets a deletion made meanwhile
// finds no device and leaves no session; of two logins the second is refused while the first's
// session lives, and the device is marked reset as a second login marks it.
TEST(StartedBackend, ALoginMeetingADeletionOrAnotherLoginOfItsDeviceIsAnsweredAsOneAfterTheOther) {
  DeviceBackend world;
  auto& b = world.b;
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  struct Case {
    std::string name, mac;
    bool deleteFirst;  // else a login first
    int firstStatus, secondStatus;
    std::string secondKey;
    int64_t sessions;
  };
  for (const auto& tc : std::vector<Case>{
           {"a deletion, then a login", "02:aa:bb:cc:dd:0c", true, 200, 500, "error.device.not.found", 0},
           {"two logins", "02:aa:bb:cc:dd:0d", false, 200, 500, "error.device.forbidden.error", 1}}) {
    SCOPED_TRACE(tc.name);
    std::string digits;
    for (char ch : tc.mac) {
      if (ch != ':') digits += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    ASSERT_EQ(b.Do("POST", "/videoDevices", root, R"({"deviceId":")" + tc.mac + R"(","name":"Buoy"})").status, 201);
    const std::string id = std::to_string(b.Int("SELECT id FROM device_tunnels WHERE device_id = '" + digits + "'"));
    const int64_t domain = b.Int("SELECT domain_id FROM device_tunnels WHERE device_id = '" + digits + "'");
    auto login = [&] { return b.Do("POST", "/videoDevices/auth", "", DeviceLogin(tc.mac, "bridge")); };

    HeldRows held(b, DeviceRow(id));
    auto [first, second, waited] =
        held.InTurn([&] { return tc.deleteFirst ? b.Do("DELETE", "/videoDevices/" + id, root) : login(); }, login);
    ASSERT_TRUE(waited) << "the two did not both wait";
    EXPECT_EQ(first.status, tc.firstStatus) << first.body;
    EXPECT_EQ(second.status, tc.secondStatus) << second.body;
    EXPECT_EQ(Key(second), tc.secondKey) << second.body;
    EXPECT_EQ(b.Int("SELECT count(*) FROM domain_session WHERE domain_id = " + std::to_string(domain)), tc.sessions);
    if (!tc.deleteFirst) EXPECT_EQ(One(b.Do("GET", "/videoDevices", root).body)["isReset"], true);
  }
}

// A device that lost its token keeps logging in while its owner ends its session. A login that
// comes while the owner's reset is being made waits for it and is answered as one after it: it
// logs in, and the device is not left marked reset once it holds its new session.
TEST(StartedBackend, ALoginDuringItsOwnersResetOfTheSessionComesAfterTheReset) {
  DeviceBackend world;
  auto& b = world.b;
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  const LoggedInDevice dev = RegisterAndLogIn(b, root, "02:aa:bb:cc:dd:20", "Ketch");
  ASSERT_FALSE(dev.token.empty());
  auto login = [&] { return b.Do("POST", "/videoDevices/auth", "", DeviceLogin("02:aa:bb:cc:dd:20", "bridge")); };
  ASSERT_EQ(Key(login()), "error.device.forbidden.error");
  ASSERT_EQ(One(b.Do("GET", "/videoDevices", root).body)["isReset"], true);

  // The reset waits at the removal of the session, the rest of it made.
  HeldRows held(b, "SELECT 1 FROM domain_session WHERE domain_id = " + std::to_string(dev.domain) + " FOR UPDATE");
  http::testing::Response reset, again;
  std::atomic<bool> loggedIn = false;
  std::thread a([&] { reset = b.Do("DELETE", "/videoDevices/auth", root, R"({"deviceId":"02AABBCCDD20"})"); });
  const bool resetWaits = held.Waiting(1);
  std::thread c([&] {
    again = login();
    loggedIn = true;
  });
  const bool loginDoneOrWaits = zc::testing::Eventually([&] {
    return loggedIn || b.Int("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                             "AND datname = current_database()") == 2;
  });
  held.Release();
  a.join();
  c.join();
  ASSERT_TRUE(resetWaits && loginDoneOrWaits) << "the reset did not wait";
  EXPECT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(b.Int("SELECT count(*) FROM domain_session WHERE domain_id = " + std::to_string(dev.domain)), 1);
  EXPECT_EQ(One(b.Do("GET", "/videoDevices", root).body)["isReset"], false);
}

// Cid holds a device right in the VMS domain a bridge is bound to, and reaches the bridge through
// the tunnel by it. Once his right there ends, he reaches the bridge no more from his next request
// on, though his token has not run out and the tunnel kept its answer about him in the bridge's
// own domain: each road (his policy in the bound domain closed by its id, the bridge unbound from
// that domain). The owner keeps his reach.
TEST(StartedBackend, AUserWhoseRightInTheBoundDomainEndsReachesTheBridgeNoMore) {
  DeviceBackend world;
  auto& b = world.b;
  const int agentPort = world.agentPort, publicPort = world.publicPort;
  b.Sql(R"(UPDATE global_roles SET permissions = permissions || '"editDomainPolices"=>"", "viewDomainPolices"=>""'::hstore
             WHERE uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e';
           INSERT INTO users (id, name, surname, password, email, zn_password, locale, create_time, time_zone) VALUES
             (104, 'Cid', '', 'h', 'cid@example.com', '', 'en', now(), '');
           INSERT INTO user_nodes (id, path, name, user_id) VALUES (24, '1.u104', 'cid@example.com', 104);
           INSERT INTO role_nodes (id, path, name, vms_role_name, permissions) VALUES
             (70, '1.7', 'bridges', 'bridges', '"deviceRename"=>""'))");
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  const LoggedInDevice dev = RegisterAndLogIn(b, root, "02:aa:bb:cc:dd:07", "Gate");
  ASSERT_FALSE(dev.token.empty());
  Peer bridge([](const std::string&, const std::string&) -> std::string { return R"({"NTPurl":"pool.ntp.org"})"; });
  zrp::testing::FakeAgent device(agentPort, {.domain_info = DeviceAgentInfo(dev.domain, dev.token), .site_port = bridge.Port()});
  ASSERT_TRUE(device.WaitMessage("Agent connected with key " + std::to_string(dev.domain) + "_0_"));
  Peer vms([](const std::string& method, const std::string& path) -> std::string {
    if (method == "POST" && path == "/api/v1/cc/domain/device-cameras") return R"({"cameraUID":"cam-gate"})";
    return "{}";
  });
  auto [site, siteToken] = ConnectOnSiteDomain(b, root, "Harbour");
  const std::string s = std::to_string(site);
  b.Sql("UPDATE domain SET type = 'vms/on-site-managed' WHERE id = " + s);
  zrp::testing::FakeAgent siteAgent(agentPort, {.domain_info = AgentDomainInfo(site, siteToken), .site_port = vms.Port()});
  ASSERT_TRUE(siteAgent.WaitMessage("Agent connected with key " + s + "_0_"));
  const std::string bind = fmt::format(R"({{"deviceDomainId":{},"bindToDomainId":{}}})", dev.domain, site);
  const std::string inner = std::to_string(b.Int("SELECT id FROM device_tunnels WHERE domain_id = " + std::to_string(dev.domain)));
  const int64_t node = b.Int("SELECT id FROM domain_nodes WHERE domain_id = " + s);
  auto through = [&](const std::string& auth) {
    return http::testing::RoundTrip(static_cast<uint16_t>(publicPort),
                                    "GET /zrp/" + device.Key() + "/api/v1/bridge/ntp HTTP/1.1\r\nHost: t\r\n" +
                                        "Connection: close\r\n" + auth + "\r\n");
  };

  struct Case {
    std::string road;
    std::string method, path, body;  // "{policy}" stands for his policy's id
  };
  for (const auto& c : std::vector<Case>{
           {"his policy in the bound domain closed by its id", "DELETE", "/policies/{policy}", ""},
           {"the bridge unbound from the domain", "DELETE", "/videoDevices/domainBind", bind},
       }) {
    SCOPED_TRACE(c.road);
    if (b.Int("SELECT count(*) FROM domain_device_bind WHERE device_tunnels_id = " + inner) == 0) {
      auto bound = b.Do("POST", "/videoDevices/domainBind", root,
                        bind.substr(0, bind.size() - 1) + R"(,"deviceLogin":"viewer","devicePassword":"pw"})");
      ASSERT_EQ(bound.status, 200) << bound.body;
    }
    auto given = b.Do("POST", "/policies/bulk", root,
                      fmt::format(R"([{{"domainNodeId":{},"roleNodeId":70,"userEmail":"cid@example.com"}}])", node));
    ASSERT_EQ(given.status, 200) << given.body;
    const std::string cid = b.Bearer(b.Login(104, "cid-web").AccessToken);
    // Reached once, his answer about the bridge is kept by the tunnel; the owner's too.
    ASSERT_EQ(through(cid).status, 200);
    ASSERT_EQ(through(root).status, 200);
    std::string path = c.path;
    if (auto at = path.find("{policy}"); at != std::string::npos) {
      path.replace(at, 8, std::to_string(b.Int("SELECT p.id FROM policies p JOIN user_nodes u ON u.id = p.tree_users_id "
                                               "WHERE u.user_id = 104 AND (p.to_time IS NULL OR p.to_time > now())")));
    }
    auto taken = b.Do(c.method, path, root, c.body);
    ASSERT_LT(taken.status, 300) << taken.body;
    int seen = 0;
    for (int i = 0; i < 200; ++i) {
      seen = through(cid).status;
      if (seen != 200) break;
      std::this_thread::sleep_for(25ms);
    }
    EXPECT_EQ(seen, 401);
    EXPECT_EQ(through(root).status, 200) << "the owner lost his reach";
  }
}

// A user given every device by his global role ("manageAllVideoDevices") reaches any bridge
// through the tunnel; once a change of his groups or roles takes that right from him, his next
// request is refused, while another holder keeps his reach.
TEST(StartedBackend, AUserWhoseGlobalRightToEveryDeviceEndsReachesTheBridgeNoMore) {
  DeviceBackend world;
  auto& b = world.b;
  const int agentPort = world.agentPort, publicPort = world.publicPort;
  b.Sql(R"(UPDATE global_roles SET permissions = permissions || '"manageGlobalRoles"=>"", "manageUserGroups"=>"", "assignGlobalRole"=>"", "editUsers"=>""'::hstore
             WHERE uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e';
           INSERT INTO users (id, name, surname, password, email, zn_password, locale, create_time, time_zone) VALUES
             (105, 'Dee', '', 'h', 'dee@example.com', '', 'en', now(), ''),
             (106, 'Eve', '', 'h', 'eve@example.com', '', 'en', now(), '');
           INSERT INTO user_nodes (id, path, name, user_id) VALUES
             (25, '1.u105', 'dee@example.com', 105), (26, '1.u106', 'eve@example.com', 106);
           INSERT INTO global_roles (uid, name, permissions) VALUES
             ('0c0ffee0-0000-4000-8000-000000000999', 'Plain', '"manageVideoDevices"=>""'),
             ('0c0ffee0-0000-4000-8000-000000000aaa', 'Fleet two', '"manageAllVideoDevices"=>""');
           INSERT INTO user_groups (id, name, global_role_id) SELECT 63, 'Plain', id FROM global_roles
             WHERE uid = '0c0ffee0-0000-4000-8000-000000000999';
           INSERT INTO user_groups (id, name, global_role_id) SELECT 64, 'Fleet two', id FROM global_roles
             WHERE uid = '0c0ffee0-0000-4000-8000-000000000aaa';
           UPDATE user_groups SET is_default = (id = 63);
           INSERT INTO users_user_groups (user_id, user_group_id) VALUES (106, 64))");
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  const LoggedInDevice dev = RegisterAndLogIn(b, root, "02:aa:bb:cc:dd:08", "Pier");
  ASSERT_FALSE(dev.token.empty());
  Peer bridge([](const std::string&, const std::string&) -> std::string { return R"({"NTPurl":"pool.ntp.org"})"; });
  zrp::testing::FakeAgent device(agentPort, {.domain_info = DeviceAgentInfo(dev.domain, dev.token), .site_port = bridge.Port()});
  ASSERT_TRUE(device.WaitMessage("Agent connected with key " + std::to_string(dev.domain) + "_0_"));
  auto through = [&](const std::string& auth) {
    return http::testing::RoundTrip(static_cast<uint16_t>(publicPort),
                                    "GET /zrp/" + device.Key() + "/api/v1/bridge/ntp HTTP/1.1\r\nHost: t\r\n" +
                                        "Connection: close\r\n" + auth + "\r\n");
  };
  const std::string plain = std::to_string(b.Int("SELECT id FROM global_roles WHERE name = 'Plain'"));
  const std::string eve = b.Bearer(b.Login(106, "eve-web").AccessToken);

  struct Case {
    std::string road;
    std::string method, path, body;  // "{fleet}" stands for the id of his role
  };
  for (const auto& c : std::vector<Case>{
           {"his role's permissions cut", "PATCH", "/roles/global", R"([{"id":{fleet},"permissions":["manageVideoDevices"]}])"},
           {"his group given another role", "POST", "/roles/global/assign",
            R"({"globalRoleId":)" + plain + R"(,"userGroupId":62})"},
           {"he leaves his group", "DELETE", "/user-groups/users", R"([{"groupID":62,"userID":105}])"},
           {"he is moved to another group", "POST", "/user-groups/move-users",
            R"({"fromGroupID":62,"toGroupID":63,"userIds":[105]})"},
           {"his group deleted", "DELETE", "/user-groups/62", ""},
           {"his role deleted", "DELETE", "/roles/global/{fleet}", ""},
       }) {
    SCOPED_TRACE(c.road);
    // Each road starts from Dee in the group "Fleet", whose role gives him every device.
    b.Sql(R"(INSERT INTO global_roles (uid, name, permissions, deprecated)
               VALUES ('0c0ffee0-0000-4000-8000-000000000888', 'Fleet', '"manageAllVideoDevices"=>""', true)
               ON CONFLICT (uid) DO UPDATE SET permissions = EXCLUDED.permissions, deprecated = true;
             INSERT INTO user_groups (id, name, global_role_id) SELECT 62, 'Fleet', id FROM global_roles
               WHERE uid = '0c0ffee0-0000-4000-8000-000000000888'
               ON CONFLICT (id) DO UPDATE SET history_time = NULL, global_role_id = EXCLUDED.global_role_id;
             DELETE FROM users_user_groups WHERE user_id = 105;
             INSERT INTO users_user_groups (user_id, user_group_id) VALUES (105, 62))");
    const std::string fleet = std::to_string(b.Int("SELECT id FROM global_roles WHERE name = 'Fleet'"));
    const std::string dee = b.Bearer(b.Login(105, "dee-web").AccessToken);
    // Reached once, his answer about the bridge is kept by the tunnel; Eve's too.
    ASSERT_EQ(through(dee).status, 200);
    ASSERT_EQ(through(eve).status, 200);
    std::string path = c.path, body = c.body;
    for (std::string* s : {&path, &body}) {
      if (auto at = s->find("{fleet}"); at != std::string::npos) s->replace(at, 7, fleet);
    }
    auto taken = b.Do(c.method, path, root, body);
    ASSERT_LT(taken.status, 300) << taken.body;
    ASSERT_EQ(b.Int("SELECT count(*) FROM users_user_groups uug JOIN user_groups g ON g.id = uug.user_group_id "
                    "AND g.history_time IS NULL JOIN global_roles r ON r.id = g.global_role_id "
                    "WHERE uug.user_id = 105 AND r.permissions ? 'manageAllVideoDevices'"),
              0);
    int seen = 0;
    for (int i = 0; i < 200; ++i) {
      seen = through(dee).status;
      if (seen != 200) break;
      std::this_thread::sleep_for(25ms);
    }
    EXPECT_EQ(seen, 401);
    EXPECT_EQ(through(eve).status, 200) << "another holder lost his reach";
  }
}

}  // namespace
}  // namespace zc::cloud::main
