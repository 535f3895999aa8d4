// The started back end of the tests of local-zarnexcloud's API: its configuration on a database
// of its own, the program as main runs it (RunServer) on a free loopback port, a reader of one
// queue subject, and the key of an error answer.
#pragma once

#include <unistd.h>
#include <algorithm>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <tuple>
#include <gtest/gtest.h>
#include "cloud/main/admins.h"
#include "cloud/main/layer.h"
#include "cloud/main/startup.h"
#include "cloud/model/appcontext/appcontext.h"
#include "cloud/services/auth/service.h"
#include "cloud/services/otp/service.h"
#include "cloud/services/user/service.h"
#include "cloud/util/metrics/backend_metrics.h"
#include "cloud/store/postgres/init.h"
#include "cloud/store/postgres/ldap_store.h"
#include "cloud/store/postgres/store.h"
#include "cloud/store/postgres/user_store.h"
#include "common/http/test_client.h"
#include "common/json/codec.h"
#include "common/jwt/jwt.h"
#include "common/queue/queue.h"
#include "install_fixture.h"
#include "running_backend.h"
#include "subject_reader.h"
#include "support/http_server.h"
#include "support/nats_server.h"
#include "support/pgdb.h"
#include "support/servers.h"

namespace zc::cloud::main::apitest {

// The answers of a user's add code and of the domain connected with it.
struct AddCode {
  std::string Token;  // "token"
};
struct ConnectedDomain {
  int64_t DomainID = 0;     // "domainId"
  std::string DomainToken;  // "domainToken"
};

}  // namespace zc::cloud::main::apitest

template <>
struct zc::json::Describe<zc::cloud::main::apitest::AddCode> {
  static constexpr auto fields = zc::Fields(Field("token", &zc::cloud::main::apitest::AddCode::Token));
};
template <>
struct zc::json::Describe<zc::cloud::main::apitest::ConnectedDomain> {
  using T = zc::cloud::main::apitest::ConnectedDomain;
  static constexpr auto fields = zc::Fields(Field("domainId", &T::DomainID), Field("domainToken", &T::DomainToken));
};

namespace zc::cloud::main {

using namespace std::chrono_literals;

// The nats-server of this test process. The back end and its job runner join the queue groups of
// the product's fixed subjects (mails, pushes, device notices): on the shared server they would
// take the messages of other tests run at the same time, and those tests' programs would take
// theirs.
inline std::string NatsURL() { return zc::testing::OwnNatsURL(); }

// The back end's configuration on the database at url and the test Redis, with the token secrets;
// name marks its answers apart from another program's.
inline config::Config BackendConfig(const std::string& url, const std::string& name) {
  config::Config cfg;
  cfg.App().AppName = "zezer-avivo";
  cfg.Logs().LogLevel = "fatal";
  cfg.Db().URL = url;
  cfg.App().SensitiveDataSecretKeyHex = std::string(64, 'a');
  cfg.Notifications().UnsubscribeTokenSecretHex = std::string(64, 'b');
  cfg.App().GoogleMapAPIKEY = "map-key";
  // Marks this back end's answers apart from another program that holds the port.
  cfg.App().PlatformCalculatorAddr = "calc-" + name;
  cfg.RateLimit().RedisAddr = zc::testing::RedisAddr();
  cfg.App().UserDailyStorageQuota = 500;
  auto& auth = cfg.Auth();
  auth.LoginPassword = true;
  auth.AccessTokenSecret = "access-secret";
  auth.RefreshTokenSecret = "refresh-secret";
  auth.DomainTokenSecret = "domain-secret";
  auth.DeviceTokenSecret = "device-secret";
  auth.ShareTokenSecret = "share-secret";
  auth.AccessTokenTTL.Value = std::chrono::hours(1);
  auth.RefreshTokenTTL.Value = std::chrono::hours(24);
  auth.SessionsCloseTokenTTL.Value = std::chrono::hours(1);
  auth.Mode2FA = "email";
  auth.OtpExpireSeconds = 180;
  auth.OtpLoginAttemptsLimit = 3;
  auth.OtpLoginSuspendExpireMinutes = 60;
  // The mail templates: the e-mail helper is made once per process, with the names of the first
  // configuration that asks for one, so every test of a program names the same.
  cfg.Email().En.SendOTP = "otp-template";
  cfg.Email().En.NeedSetupPassword = "en/setup.html";
  cfg.Email().Ru.NeedSetupPassword = "en/setup.html";
  return cfg;
}

// The same on the test's database.
inline config::Config BackendConfig(const zc::testing::TempDatabase& db) { return BackendConfig(db.URL(), db.Name()); }

// local-zarnexcloud as main runs it (RunServer), on a database of its own and the test Redis,
// listening on a free loopback port; the test reaches the same database through a store of its
// own and issues tokens with the same secrets.
class RunningBackend {
 public:
  // adjust changes the configuration before the start; world is run on the database once the back
  // end serves.
  // options changes the program's options before each start (ServingBackend).
  explicit RunningBackend(std::string_view world, const std::function<void(config::Config&)>& adjust = {},
                          std::function<void(ServerOptions&, config::Config&, int port)> options = {})
      : serving_(Configured(db_, adjust), {}, std::move(options)) {
    auto st = OpenStore(Config(), log::InitLogs("fatal", "", "test").BackendLogs());
    EXPECT_TRUE(st) << st.error().Message();
    if (!st) return;
    db_store_ = *st;
    Error seeded = db_store_->GetRunnerDB().ExecScript(world);
    EXPECT_FALSE(seeded) << seeded.Message();
    auth_ = std::make_unique<services::auth::Service>(services::auth::Settings::FromEnv(Config().Auth()), db_store_,
                                                      nullptr);
  }

  http::testing::Response Do(std::string_view method, std::string_view path, std::string_view headers = "",
                             std::string_view body = "") const {
    std::string raw = std::string(method) + " /api/v3/zc-backend" + std::string(path) +
                      " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + std::string(headers);
    if (method != "GET") raw += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    raw += "\r\n" + std::string(body);
    return http::testing::RoundTrip(static_cast<uint16_t>(Port()), raw);
  }
  static std::string Bearer(const std::string& token) { return "Authorization: Bearer " + token + "\r\n"; }
  // The request as given: headers and body, with no Content-Type added.
  http::testing::Response Send(std::string_view method, std::string_view target, std::string_view headers,
                               std::string_view body = "") const {
    std::string raw = std::string(method) + " /api/v3/zc-backend" + std::string(target) +
                      " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + std::string(headers) +
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
    return http::testing::RoundTrip(static_cast<uint16_t>(Port()), raw);
  }

  // The request to the target as given, with a JSON body when there is one.
  http::testing::Response Raw(const std::string& method, const std::string& target, const std::string& headers,
                              const std::string& body = "") const {
    std::string raw = method + " " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + headers;
    if (!body.empty()) raw += "Content-Type: application/json\r\n";
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return http::testing::RoundTrip(static_cast<uint16_t>(Port()), raw);
  }

  model::DBContext& Ctx() { return *ctx_; }
  services::auth::Service& Auth() { return *auth_; }
  // A login of the user from the client: a token pair with its session.
  model::OAuthTokens Login(int64_t id, const std::string& client) {
    model::User u;
    u.ID = id;
    u.Name = "user";
    auto pair = auth_->GenerateTokens(Ctx(), u, client, "web", "127.0.0.1");
    EXPECT_TRUE(pair) << pair.error().Message();
    return pair ? *pair : model::OAuthTokens{};
  }
  std::string Text(const std::string& sql) {
    auto v = db_store_->GetRunnerDB().Get<std::string>(pg::Statement::Dynamic(sql));
    EXPECT_TRUE(v) << sql;
    return v ? *v : "";
  }
  int64_t Int(const std::string& sql) {
    auto v = db_store_->GetRunnerDB().Get<int64_t>(pg::Statement::Dynamic(sql));
    EXPECT_TRUE(v) << sql;
    return v ? *v : -1;
  }
  void Sql(const std::string& sql) {
    Error err = db_store_->GetRunnerDB().ExecScript(sql);
    EXPECT_FALSE(err) << sql << ": " << err.Message();
  }
  const config::Config& Config() const { return serving_.Config(); }
  int Port() const { return serving_.Port(); }
  store::Store& Store() { return *db_store_; }

 private:
  static config::Config Configured(const zc::testing::TempDatabase& db, const std::function<void(config::Config&)>& adjust) {
    config::Config cfg = BackendConfig(db);
    if (adjust) adjust(cfg);
    return cfg;
  }

  zc::testing::TempDatabase db_{store::Migrations()};
  ServingBackend serving_;
  std::shared_ptr<store::Store> db_store_;
  std::unique_ptr<services::auth::Service> auth_;
  std::shared_ptr<appcontext::AppContext> ctx_ = appcontext::NewAppContext(Context());
};

// The program's tunnel server on loopback ports of its own: the domain lists and details ask its
// registry for the domains' connections, and the calls to the sites go through its internal API.
inline void WithTunnel(ServerOptions& o, config::Config& c, int port) {
  o.zrp_ports = {.agent = zc::testing::FreeLoopbackPort(), .internal = zc::testing::FreeLoopbackPort(),
                 .pub = zc::testing::FreeLoopbackPort(), .grpc = zc::testing::FreeLoopbackPort()};
  o.zrp_config = [port, internal = o.zrp_ports.internal]() -> Result<zrp::server::Config> {
    zrp::server::Config z;
    z.ZRPInstanceName = "zrp-domain-test";
    z.ZRPPublicHost = "tunnel.example:443";
    z.ZarnexRerozAddr = "127.0.0.1:" + std::to_string(port);
    z.ZRPInstanceS2SAddress = "127.0.0.1:" + std::to_string(internal);
    z.DockerID = "zrp-host";
    return z;
  };
  c.App().AppType = "local";
  c.App().ZRPServerAddr = "127.0.0.1:" + std::to_string(o.zrp_ports.internal);
}

// The program's configuration sync service on a free loopback port and a database of its own (at
// db_url, or the test's); the back end calls it with token (its InternalAPIToken must be the
// same), and it asks the tunnel server at zrp_addr for the sites' agents. Returns the service's
// port.
inline int WithConfigSync(ServerOptions& o, config::Config& c, int port, std::string db_url, std::string token,
                          std::string zrp_addr) {
  const int cs = zc::testing::FreeLoopbackPort();
  c.App().ConfigSyncAddr = "127.0.0.1:" + std::to_string(cs);
  o.configsync_addr = c.App().ConfigSyncAddr;
  o.configsync_config = [db_url = std::move(db_url), port, token = std::move(token), zrp_addr = std::move(zrp_addr)]()
      -> Result<configsync::config::Config> {
    configsync::config::Config s;
    s.AppType = "local";
    s.BackendAddr = "127.0.0.1:" + std::to_string(port);
    s.ZRPServerAddr = zrp_addr;
    s.DBURL = db_url;
    s.JetStreamUrls = {NatsURL()};
    s.LogLevel = "fatal";
    s.Hostname = "test";
    s.InternalAPIToken = token;
    s.InternalAPIAllowedCIDRs = {"127.0.0.0/8"};
    return s;
  };
  return cs;
}
inline int WithConfigSync(ServerOptions& o, config::Config& c, int port, const zc::testing::TempDatabase& db,
                          std::string token, std::string zrp_addr) {
  return WithConfigSync(o, c, port, db.URL(), std::move(token), std::move(zrp_addr));
}

// The authorization header of the domain's own token (a VMS's).
inline std::string DomainBearer(RunningBackend& b, int64_t id) {
  return "Authorization: " + b.Auth().GenerateDomainToken(model::Domain{.ID = id}) + "\r\n";
}

// A new on-site domain connected with an add code of the user whose authorization header is
// given (he needs the global "createOnSiteDomains"): its id and its own token.
inline std::pair<int64_t, std::string> ConnectOnSiteDomain(RunningBackend& b, const std::string& user,
                                                           const std::string& name) {
  auto code = b.Do("POST", "/domainAddTokens", user);
  EXPECT_EQ(code.status, 200) << code.body;
  apitest::AddCode got;
  EXPECT_FALSE(json::UnmarshalInto(code.body, got)) << code.body;
  auto site = b.Do("POST", "/domains", "",
                   R"({"userCode":")" + got.Token + R"(","name":")" + name + R"(","systemType":"ZarnexNext"})");
  EXPECT_EQ(site.status, 200) << site.body;
  apitest::ConnectedDomain made;
  EXPECT_FALSE(json::UnmarshalInto(site.body, made)) << site.body;
  return {made.DomainID, made.DomainToken};
}

// An on-site domain of the user whose authorization header owner gives, connected again when an
// operation removed it (a VMS may remove its own domain), so that each request of a site's route
// carries a live domain's token.
class LiveSite {
 public:
  LiveSite(RunningBackend& b, std::function<std::string()> owner, std::string name)
      : b_(b), owner_(std::move(owner)), name_(std::move(name)) {
    Connect();
  }
  const std::string& Token() {
    if (b_.Int("SELECT count(*) FROM domain WHERE history_time IS NULL AND id = " + std::to_string(id_)) != 1) Connect();
    return token_;
  }
  int64_t ID() const { return id_; }

 private:
  void Connect() {
    std::tie(id_, token_) = ConnectOnSiteDomain(b_, owner_(), name_);
    EXPECT_NE(id_, 0);
  }
  RunningBackend& b_;
  std::function<std::string()> owner_;
  std::string name_;
  int64_t id_ = 0;
  std::string token_;
};

// What a site's agent of that domain tells the tunnel server, with the domain's token, its VMS of
// version 4.6.2.0 on node-1 and a web server behind the "webclient" prefix.
inline std::string AgentDomainInfo(int64_t domain, const std::string& token, const std::string& node = "node-1") {
  return fmt::format(
      R"({{"domain_id":"{}","version":"1.0.0","auth_token":"{}","vms_info":{{"version":{{"company_name":"Tolvane",)"
      R"("product_name":"ZarnexNext","version":"4.6.2.0","revision_number":"9"}},"currentNode":{{"name":"{}"}}}},)"
      R"("private_url_prefixes":["webclient"],"version_protocol":"2","device_type":"vms/on-site",)"
      R"("agent_version":{{"version":"7.1"}},"capabilities":{{"vms_caps":["agent.cap.web.server"]}}}})",
      domain, token, node);
}

inline std::string Key(const http::testing::Response& r) {
  auto at = r.body.find("\"key\":\"");
  if (at == std::string::npos) return "";
  at += 7;
  return r.body.substr(at, r.body.find('"', at) - at);
}

}  // namespace zc::cloud::main
