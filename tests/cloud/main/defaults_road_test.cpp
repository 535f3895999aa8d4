// The program started as scripts/run starts it, with the settings scripts/dev-env writes: every
// neighbour it calls is reachable on one machine, a restart right after a stop listens, and its
// log tells the operator what is wrong (and only that).
//
// The program's listeners have fixed ports (8000 for the back end, 8889 for the tunnel's internal
// side, ...) that other programs on a shared machine may hold: each case moves every fixed port of
// the file to a free one, in the listeners and in every setting that names it alike, and gives the
// programs a database, a nats-server and a redis-server of their own. Nothing else of the file
// changes.
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <algorithm>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "cloud/config/config.h"
#include "cloud/handler/rest/api.h"
#include "cloud/handler/s2s/api.h"
#include "cloud/handler/zn/api.h"
#include "cloud/main/startup.h"
#include "cloud/store/postgres/store.h"
#include "common/config/envtable.h"
#include "common/http/server.h"
#include "common/http/test_client.h"
#include "common/netconn/netconn.h"
#include "common/pg/statement.h"
#include "common/uuid.h"
#include "data/config/config.h"
#include "fixtures.h"
#include "install_fixture.h"
#include "support/nats_server.h"
#include "support/pgdb.h"
#include "support/redis_server.h"
#include "support/calculator_standin.h"
#include "support/running_uploader.h"
#include "support/document_sweep.h"
#include "support/system.h"

namespace zc::cloud::main {
namespace {

using namespace std::chrono_literals;
using Vars = std::map<std::string, std::string>;
namespace bj = boost::json;

Vars ParseEnvFile(const std::string& text) {
  Vars out;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? text.size() : end + 1;
    if (auto eq = line.find('='); eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// The file scripts/dev-env writes for this run's servers (ZC_PORT_BASE), its secrets under state.
Vars DevEnv(const std::filesystem::path& state, const std::string& args = "") {
  auto made = zc::testing::RunShell("ZC_STATE='" + state.string() + "' bash '" ZC_SOURCE_DIR "/scripts/dev-env' " + args);
  EXPECT_EQ(made.status, 0) << made.out;
  return ParseEnvFile(made.out);
}

// The lines of every log file in dir.
std::vector<std::string> LogLines(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);) out.push_back(e.path().filename().string() + ": " + line);
  }
  return out;
}

bool AtLevel(const std::string& line, std::string_view level) {
  return line.find("\"level\":\"" + std::string(level) + "\"") != std::string::npos;
}

// The error lines; the checking build's notes on fibers that held their loop (a diagnostic of
// that build, slowed by its sanitizers) are not among them.
std::vector<std::string> ErrorLines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.find("has held its event loop for more than") != std::string::npos) continue;
    if (AtLevel(l, "error") || AtLevel(l, "fatal") || AtLevel(l, "panic")) out.push_back(l);
  }
  return out;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// local-zarnexcloud as scripts/run starts it, in this process (RunServer, as main runs it), with
// the development environment file in its environment.
class DefaultSetUp {
 public:
  explicit DefaultSetUp(const std::function<void(Vars&)>& adjust = {}) {
    state_ = std::filesystem::temp_directory_path() / ("zc-defaults-" + *NewUUIDv4());
    logs_ = state_ / "logs";
    std::filesystem::create_directories(logs_);
    vars_ = DevEnv(state_ / "secrets");
    const int base = std::atoi(std::getenv("ZC_PORT_BASE") ? std::getenv("ZC_PORT_BASE") : "25000");
    // The uploader the back end starts, keyed with the back end's access-token secret as
    // scripts/run keys it.
    // It serves its document, which the walk of the operations reads.
    uploader_ = std::make_unique<zc::testing::RunningUploader>(vars_["ZARNEXCLOUD_AUTH_ACCESS_TOKEN_SECRET"],
                                                               [](uploader::config::Config& c) { c.ShowSwaggerAPI = true; });
    backend_ = zc::testing::FreeLoopbackPort();
    ports_ = {.agent = zc::testing::FreeLoopbackPort(), .internal = zc::testing::FreeLoopbackPort(),
              .pub = zc::testing::FreeLoopbackPort(), .grpc = zc::testing::FreeLoopbackPort()};
    configsync_ = zc::testing::FreeLoopbackPort();
    // All at once: a free port may be another setting's fixed one (see MovePorts).
    zc::testing::MovePorts(vars_, {{8000, backend_},
                                   {8889, ports_.internal},
                                   {8080, ports_.agent},
                                   {8890, ports_.grpc},
                                   {9006, configsync_},
                                   {8001, uploader_->Port()},
                                   {base + 888, ports_.pub},
                                   // Fixed Redis keys (the tunnel registry's, the rate limiter's):
                                   // a Redis of the test's own.
                                   {base + 379, zc::testing::OwnRedisPort()}});
    for (const char* key : {"ZARNEXCLOUD_DB_URL", "CONFIG_SYNC_DB_URL"}) vars_[key] = db_.URL();
    for (const char* key : {"ZARNEXCLOUD_JETSTREAM_URLS", "CONFIG_SYNC_QUEUE_JETSTREAM_URLS"}) {
      vars_[key] = zc::testing::OwnNatsURL();
    }
    // The lines go to files the case reads.
    for (const char* key : {"ZARNEXCLOUD_LOG_DIR", "ZRPSERVER_LOG_DIR", "CONFIG_SYNC_LOG_DIR"}) vars_[key] = logs_.string();
    if (adjust) adjust(vars_);
    for (const auto& [k, v] : vars_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  ~DefaultSetUp() {
    if (run_.valid()) Stop();
    uploader_.reset();
    std::error_code ec;
    std::filesystem::remove_all(state_, ec);
  }

  ServerOptions Options() const {
    ServerOptions opts;
    opts.backend_addr = "127.0.0.1:" + std::to_string(backend_);
    opts.configsync_addr = "127.0.0.1:" + std::to_string(configsync_);
    opts.zrp_ports = ports_;
    opts.child_paths = install_.Paths();
    opts.neighbour_patience = patience_;
    return opts;
  }
  void SetNeighbourPatience(std::chrono::milliseconds p) { patience_ = p; }

  // Starts the program; with wait, until it answers.
  void Start(bool wait = true) {
    auto cfg = config::LoadConfig(zc::config::EnvironLookup());
    ASSERT_TRUE(cfg) << cfg.error().Message();
    cfg->App().AppName = "zezer-avivo";
    auto [ctx, cancel] = WithCancel(Context());
    cancel_ = cancel;
    run_ = std::async(std::launch::async, [cfg = *cfg, opts = Options(), ctx = ctx] { return RunServer(ctx, cfg, opts, [] {}); });
    if (!wait) return;
    ASSERT_TRUE(zc::testing::Eventually([&] {
      if (run_.wait_for(0s) == std::future_status::ready) return true;
      try {
        return Get("/api/v3/zc-backend/settings").status == 200;
      } catch (const std::exception&) {
        return false;
      }
    }, zc::testing::kPatience, 20ms));
    ASSERT_NE(run_.wait_for(0s), std::future_status::ready) << "the program ended: " << run_.get().Message();
  }
  // A stop request, as a terminating signal makes one: the run ends without an error.
  void Stop() {
    cancel_();
    ASSERT_EQ(run_.wait_for(60s), std::future_status::ready) << "the program did not stop";
    Error err = run_.get();
    EXPECT_FALSE(err) << err.Message();
  }

  http::testing::Response Send(std::string_view method, std::string_view target, std::string_view headers = "",
                               std::string_view body = "") const {
    std::string raw = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                      "Connection: close\r\n" + std::string(headers);
    if (method != "GET") raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    raw += "\r\n" + std::string(body);
    return http::testing::RoundTrip(static_cast<uint16_t>(backend_), raw);
  }
  http::testing::Response Get(std::string_view target, std::string_view headers = "") const {
    return Send("GET", target, headers);
  }
  http::testing::Response V3(std::string_view method, const std::string& path, const std::string& headers = "",
                             std::string_view body = "") const {
    return Send(method, "/api/v3/zc-backend" + path,
                headers + (method == "GET" ? "" : "Content-Type: application/json\r\n"), body);
  }

  // The built-in administrator's login with the file's password: "Authorization: Bearer ...".
  std::string AdminBearer() const {
    auto login = V3("POST", "/users/login", "",
                    bj::serialize(bj::object{{"email", "admin1"},
                                             {"password", vars_.at("ZARNEXCLOUD_ADMIN1_PASSWORD")},
                                             {"clientID", "web-client"}}));
    EXPECT_EQ(login.status, 200) << login.body;
    if (login.status != 200) return "";
    return "Authorization: Bearer " + std::string(bj::parse(login.body).at("accessToken").as_string()) + "\r\n";
  }

  int64_t Int(const std::string& sql) {
    if (!db_store_) {
      auto st = OpenStore(*config::LoadConfig(zc::config::EnvironLookup()), log::InitLogs("fatal", "", "test").BackendLogs());
      EXPECT_TRUE(st) << st.error().Message();
      if (!st) return -1;
      db_store_ = *st;
    }
    auto v = db_store_->GetRunnerDB().Get<int64_t>(pg::Statement::Dynamic(sql));
    EXPECT_TRUE(v) << sql;
    return v ? *v : -1;
  }

  std::vector<std::string> Lines() const { return LogLines(logs_); }
  const Vars& Settings() const { return vars_; }
  const ServerOptions::ZrpPorts& TunnelPorts() const { return ports_; }
  int BackendPort() const { return backend_; }
  int ConfigSyncPort() const { return configsync_; }
  zc::testing::RunningUploader& Uploader() { return *uploader_; }
  const std::filesystem::path& State() const { return state_; }
  std::future<Error>& Run() { return run_; }

 private:
  std::filesystem::path state_, logs_;
  Vars vars_;
  zc::testing::TempDatabase db_;
  std::unique_ptr<zc::testing::RunningUploader> uploader_;
  Install install_;
  int backend_ = 0, configsync_ = 0;
  ServerOptions::ZrpPorts ports_;
  std::chrono::milliseconds patience_ = 20s;
  std::function<void()> cancel_;
  std::future<Error> run_;
  std::shared_ptr<store::Store> db_store_;
};

// A domain with its node made by the administrator: the answer's status, and the domain made (0
// when none was).
struct Made {
  int status = 0;
  int64_t id = 0;
  std::string body;
};
Made MadeDomain(DefaultSetUp& s, const std::string& admin, const std::string& name) {
  const std::string field = std::to_string(s.Int("SELECT id FROM domain_fields WHERE name = 'name'"));
  auto made = s.V3("POST", "/domainWithNode", admin, R"({"domainManagedFields":[{"id":)" + field + R"(,"value":")" + name + R"("}]})");
  EXPECT_LT(made.status, 500) << made.body;
  return {made.status, s.Int("SELECT coalesce(max(id), 0) FROM domain WHERE name LIKE '" + name + "%'"), made.body};
}

// A domain that a VMS connected with an add code of the administrator's, named name: its id and
// its token (0 and "" when a step was refused, each refusal a test failure).
struct Connected {
  int64_t id = 0;
  std::string token;
};
Connected ConnectedDomain(DefaultSetUp& s, const std::string& admin, const std::string& name) {
  auto code = s.V3("POST", "/domainAddTokens", admin);
  EXPECT_EQ(code.status, 200) << code.body;
  if (code.status != 200) return {};
  auto connected = s.V3("POST", "/domains", "",
                        R"({"userCode":")" + std::string(bj::parse(code.body).at("token").as_string()) + R"(","name":")" +
                            name + R"(","systemType":"ZarnexNext"})");
  EXPECT_EQ(connected.status, 200) << connected.body;
  if (connected.status != 200) return {};
  const auto answer = bj::parse(connected.body);
  return {answer.at("domainId").as_int64(), std::string(answer.at("domainToken").as_string())};
}

// The platform calculator runs outside the system (no address in the file): the case names a
// stand-in of it on loopback, which places a node's sixteen cameras in one container.
void NameCalculator(Vars& v, const zc::testing::CalculatorStandIn& calc) {
  v["ZARNEXCLOUD_PLATFORM_CALCULATOR_ADDR"] = calc.Addr();
  v["ZARNEXCLOUD_PLATFORM_CALCULATOR_SCHEME"] = "http";
}

// A user of the default global role (no right to make domains) who logs in with the built-in
// administrator's password: "Authorization: Bearer ...".
std::string GuestBearer(DefaultSetUp& s) {
  const int64_t made = s.Int(
      "WITH u AS (INSERT INTO users (name, surname, password, salt, email, zn_password, locale, create_time) "
      "SELECT 'Guest', '', password, salt, 'guest@example.com', zn_password, 'en', now() FROM users WHERE email = 'admin1' "
      "RETURNING id), n AS (INSERT INTO user_nodes (path, name, user_id) SELECT ('1.u' || id)::ltree, "
      "'guest@example.com', id FROM u RETURNING user_id), g AS (INSERT INTO users_user_groups (user_id, user_group_id) "
      "SELECT n.user_id, (SELECT ug.id FROM user_groups ug JOIN global_roles r ON r.id = ug.global_role_id "
      "WHERE r.uid = 'f14e888d-f0da-4900-9454-969bdfb8697b' ORDER BY ug.id LIMIT 1) FROM n RETURNING user_id) "
      "SELECT count(*) FROM g");
  EXPECT_EQ(made, 1);
  auto login = s.V3("POST", "/users/login", "",
                    bj::serialize(bj::object{{"email", "guest@example.com"},
                                             {"password", s.Settings().at("ZARNEXCLOUD_ADMIN1_PASSWORD")},
                                             {"clientID", "web-client"}}));
  EXPECT_EQ(login.status, 200) << login.body;
  if (login.status != 200) return "";
  return "Authorization: Bearer " + std::string(bj::parse(login.body).at("accessToken").as_string()) + "\r\n";
}

// The built-in administrator makes a domain with its node: he holds every global right, the
// single-node one among them, and that right lets him equip the node although the default role
// tree gives the domain's "admin" no container rights. A user of the default global role is
// refused, and nothing of his request stays. The domain operations ask the program's own tunnel
// server for the sites' connections: once a domain exists, the list, the domain and the next
// creation (which counts the caller's domains with their connections) answer without a failure of
// the server (a second domain with one node is beyond the default limit of one: a 4xx).
TEST(DefaultSetUp, DomainsAnswerOnceTheyExist) {
  zc::testing::CalculatorStandIn calc;
  calc.SetPerNode(16);
  DefaultSetUp s([&](Vars& v) { NameCalculator(v, calc); });
  s.Start();
  const std::string admin = s.AdminBearer();
  ASSERT_FALSE(admin.empty());
  const std::string guest = GuestBearer(s);
  ASSERT_FALSE(guest.empty());
  const Made refused = MadeDomain(s, guest, "Pier");
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_NE(refused.body.find(R"("key":"user.has.not.required.global.permission")"), std::string::npos) << refused.body;
  EXPECT_EQ(refused.id, 0);
  EXPECT_EQ(s.Int("SELECT count(*) FROM domain_nodes WHERE name LIKE 'Pier%'"), 0);

  const Made harbour = MadeDomain(s, admin, "Harbour");
  ASSERT_EQ(harbour.status, 201) << harbour.body;
  const int64_t first = harbour.id;
  ASSERT_GT(first, 0) << harbour.body;
  auto answer = bj::parse(harbour.body).as_object();
  EXPECT_EQ(answer.at("domainId").as_int64(), first);
  ASSERT_EQ(answer.at("siteId").as_array().size(), 1u) << harbour.body;
  EXPECT_EQ(s.Int("SELECT count(*) FROM container_video_devices WHERE container_id = " +
                  std::to_string(answer.at("siteId").as_array()[0].as_int64())),
            16);
  auto list = s.V3("GET", "/domains", admin);
  EXPECT_EQ(list.status, 200) << list.body;
  auto one = s.V3("GET", "/domains/" + std::to_string(first), admin);
  EXPECT_LT(one.status, 500) << one.body;
  const Made quay = MadeDomain(s, admin, "Quay");
  if (quay.status / 100 == 2) {
    EXPECT_GT(quay.id, first) << quay.body;
  } else {
    EXPECT_EQ(quay.status, 400) << quay.body;
    EXPECT_NE(quay.body.find(R"("key":"error.domain.creation.limit.exceeded")"), std::string::npos) << quay.body;
  }
  list = s.V3("GET", "/domains", admin);
  EXPECT_EQ(list.status, 200) << list.body;
}

// A face photo goes to the uploader at the address the file gives.
TEST(DefaultSetUp, AFacePhotoIsStoredByTheUploader) {
  DefaultSetUp s;
  s.Start();
  const std::string admin = s.AdminBearer();
  ASSERT_FALSE(admin.empty());
  const std::string json = "Content-Type: application/json\r\n";
  auto made = s.Send("POST", "/api/v1/faceLists", admin + json, R"({"name":"VIP"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const int64_t list = bj::parse(made.body).at("resultObject").at("id").as_int64();
  auto dir = s.State() / "images";
  std::filesystem::create_directories(dir);
  const std::string png = uploader::testing::MakeImage(dir, 320, 240, "png");
  auto photo = s.Send("POST", "/api/v1/faceLists/" + std::to_string(list) + "/faces?name=Ann%20Lee",
                      admin + "Content-Type: image/png\r\n", png);
  EXPECT_EQ(photo.status, 201) << photo.body;
}

// Whether a TCP connection to 127.0.0.1:port is accepted.
bool Accepts(int port) {
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(c);
  return ok;
}

// Connections that the program closed first leave their ports in TIME_WAIT: a start right after
// the stop still listens on every port of the back end and the tunnel server.
TEST(DefaultSetUp, ARestartRightAfterAStopListens) {
  DefaultSetUp s;
  s.Start();
  const auto ports = s.TunnelPorts();
  // The tunnel server starts beside the back end: its sides listen soon after the back end serves.
  std::string silent;
  auto listening = [&] {
    for (int port : {s.BackendPort(), ports.agent, ports.internal, ports.pub, ports.grpc}) {
      if (!Accepts(port)) {
        silent = std::to_string(port);
        return false;
      }
    }
    return true;
  };
  EXPECT_TRUE(zc::testing::Eventually(listening)) << silent;
  // The back end and the tunnel's internal side close these connections first (Connection: close).
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s.Get("/api/v3/zc-backend/settings").status, 200);
  for (int port : {ports.internal, ports.pub}) {
    (void)http::testing::RoundTrip(static_cast<uint16_t>(port),
                                   "GET /zrp/api/v1/metrics HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  }
  s.Stop();
  s.Start();
  EXPECT_TRUE(zc::testing::Eventually(listening)) << silent;
  EXPECT_EQ(s.Get("/api/v3/zc-backend/settings").status, 200);
}

// The default set-up logs no error for a client's mistakes and none for a clean stop; a setting of
// the program's prefix that nothing reads is named once; every neighbour answers, so none is named.
TEST(DefaultSetUp, TheLogTellsTheOperatorOnlyWhatIsWrong) {
  DefaultSetUp s([](Vars& v) { v["ZARNEXCLOUD_FOO"] = "bar"; });
  s.SetNeighbourPatience(30s);
  s.Start();
  const std::string admin = s.AdminBearer();
  ASSERT_FALSE(admin.empty());
  // Client mistakes: a wrong password, a missing token, an unknown domain, a body that is no JSON.
  EXPECT_EQ(s.V3("POST", "/users/login", "", R"({"email":"admin1","password":"wrong-Passw0rd!","clientID":"web-client"})")
                .status / 100, 4);
  EXPECT_EQ(s.V3("GET", "/domains").status, 401);
  EXPECT_EQ(s.V3("GET", "/domains/987654321", admin).status / 100, 4);
  EXPECT_EQ(s.V3("POST", "/domainWithNode", admin, "{").status, 400);
  s.Stop();
  const auto lines = s.Lines();
  EXPECT_EQ(ErrorLines(lines), std::vector<std::string>()) << Joined(lines);
  int unknown = 0, unreachable = 0, refusals = 0;
  for (const auto& l : lines) {
    if (l.find("ZARNEXCLOUD_FOO") != std::string::npos) {
      ++unknown;
      EXPECT_TRUE(AtLevel(l, "warning")) << l;
    }
    if (l.find("neighbour is not reachable") != std::string::npos) ++unreachable;
    if (l.find("request handle error") != std::string::npos) {
      ++refusals;
      EXPECT_TRUE(AtLevel(l, "warning")) << l;
    }
  }
  EXPECT_EQ(unknown, 1) << Joined(lines);
  EXPECT_EQ(unreachable, 0) << Joined(lines);
  EXPECT_GE(refusals, 2) << Joined(lines);
}

// A neighbour whose address answers nothing is named at start in one line.
TEST(DefaultSetUp, ANeighbourThatDoesNotAnswerIsNamedAtStart) {
  auto [fd, refusing] = zc::testing::RefusingLoopbackPort();
  DefaultSetUp s([refusing = refusing](Vars& v) { v["UPLOADER_ADDR"] = "127.0.0.1:" + std::to_string(refusing); });
  // The other neighbours (the tunnel server, the configuration sync service) start beside the back
  // end: within the check's patience, however loaded the machine.
  s.SetNeighbourPatience(20s);
  s.Start();
  std::vector<std::string> named;
  EXPECT_TRUE(zc::testing::Eventually([&] {
    named.clear();
    for (const auto& l : s.Lines()) {
      if (l.find("neighbour is not reachable") != std::string::npos) named.push_back(l);
    }
    return !named.empty();
  }));
  s.Stop();
  ::close(fd);
  ASSERT_EQ(named.size(), 1u) << Joined(named);
  EXPECT_NE(named[0].find("UPLOADER_ADDR"), std::string::npos) << named[0];
  EXPECT_NE(named[0].find("127.0.0.1:" + std::to_string(refusing)), std::string::npos) << named[0];
  EXPECT_TRUE(AtLevel(named[0], "warning")) << named[0];
}

// A database that is down at start: each retry is a warning that names the setting and the
// address, the password masked; a stop request ends the wait.
TEST(DefaultSetUp, ADatabaseThatIsDownAtStartIsNamedInEachRetry) {
  auto [fd, refusing] = zc::testing::RefusingLoopbackPort();
  const std::string url = "postgres://postgres:s3cr3t-pw@127.0.0.1:" + std::to_string(refusing) + "/postgres?sslmode=disable";
  DefaultSetUp s([&](Vars& v) { v["ZARNEXCLOUD_DB_URL"] = url; });
  s.Start(false);
  std::vector<std::string> retries;
  EXPECT_TRUE(zc::testing::Eventually([&] {
    retries.clear();
    for (const auto& l : s.Lines()) {
      if (l.find("database is not reachable yet") != std::string::npos) retries.push_back(l);
    }
    return retries.size() >= 2;
  }));
  s.Stop();
  ::close(fd);
  for (const auto& l : s.Lines()) EXPECT_EQ(l.find("s3cr3t-pw"), std::string::npos) << l;
  ASSERT_GE(retries.size(), 2u);
  for (const auto& l : retries) {
    EXPECT_TRUE(AtLevel(l, "warning")) << l;
    EXPECT_NE(l.find(R"("setting":"ZARNEXCLOUD_DB_URL")"), std::string::npos) << l;
    EXPECT_NE(l.find("postgres://postgres:xxxxx@127.0.0.1:" + std::to_string(refusing) + "/postgres"), std::string::npos) << l;
  }
}

// zarnexdata's file gives its back end the scheduler it starts itself, and its host name resolves.
// The scheduler's report links name the installation's public address, as the back end's file
// links do, where the bundled nginx hands them to the uploader; without one no report was mailed.
TEST(DefaultSetUp, ZarnexdataReachesItsOwnScheduler) {
  auto state = std::filesystem::temp_directory_path() / ("zc-defaults-" + *NewUUIDv4());
  Vars data = DevEnv(state, "--zarnexdata");
  Vars cloud = DevEnv(state, "");
  std::filesystem::remove_all(state);
  EXPECT_EQ(data["ZARNEXDATA_ZARNEXNET_PUBLIC_URL"], cloud["BASE_PATH"]);
  EXPECT_EQ(data["ZARNEXDATA_UPLOADER_SIGN_SECRET"], cloud["ZARNEXCLOUD_AUTH_ACCESS_TOKEN_SECRET"]);
  EXPECT_EQ(data["ZARNEXDATA_SCHEDULER_URL"],
            "http://127.0.0.1:" + data["ZARNEXDATA_SCHEDULER_PORT"] + "/api/v1/zd-scheduler");
  EXPECT_EQ(data["HOSTNAME"], "localhost");
  // Every key of the file is one zarnexdata reads.
  std::vector<std::string> keys;
  for (const auto& [k, v] : data) keys.push_back(k);
  EXPECT_EQ(data::config::UnknownSettings(keys), std::vector<std::string>());
}


// ---- every operation, called as a client calls it ------------------------------------------------

// A login by e-mail and password: "Authorization: Bearer ...", or "" when it is refused.
std::string LoginBearer(DefaultSetUp& s, const std::string& email, std::string* refresh = nullptr) {
  auto login = s.V3("POST", "/users/login", "",
                    bj::serialize(bj::object{{"email", email},
                                             {"password", s.Settings().at("ZARNEXCLOUD_ADMIN1_PASSWORD")},
                                             {"clientID", "web-client"}}));
  if (login.status != 200) return "";
  if (refresh) {
    *refresh = "Authorization: Bearer " + std::string(bj::parse(login.body).at("refreshToken").as_string()) + "\r\n";
  }
  return "Authorization: Bearer " + std::string(bj::parse(login.body).at("accessToken").as_string()) + "\r\n";
}

// One who calls the operations: his login, kept until an answer says it ended.
struct Caller {
  std::string name, email, bearer, refresh;
};

// Answers that differ from the document on purpose: the operation, the status and why. They are
// listed in the test's output, not counted. Keep this list short: mend an operation and take it out.
struct Kept {
  int status;
  const char* why;
};
const std::map<std::string, Kept, std::less<>> kKeptAnswers = {
    // The installation's uploader child is a stand-in here (the uploader runs beside it): the
    // probe answers its documented 503 "child process down: uploader".
    {"GetReadiness", {503, "the fixture's uploader child is a stand-in"}},
    // A test push to a device without a registration answers 512 with its description, which the
    // VMS servers read.
    {"NotificationTest", {512, "the VMS servers read the 512"}},
    // A failed device login answers 500 with "repeatAfterMs", as the device agents expect.
    {"AuthVideoDeviceByDeviceID", {500, "the device agents read the 500 with repeatAfterMs"}},
    // A customer without a domain answers the older layer's 500 "internal.server.error", which
    // the provisioning peer reads.
    {"roderGetCustomerDomainUserID", {500, "the provisioning peer reads the 500"}},
    // The form signature of a VMS's mail cannot be checked without its domain: a domain that is
    // gone answers 500 with the look-up's text, which the VMS installations read.
    {"sendMail", {500, "the VMS installations read the 500 of a gone domain's form sign"}},
};

// The operations called after every other, in this order: each ends what the others need (the
// caller's sessions, his password, the caller himself, the site's domain).
const std::vector<std::string> kCalledLast = {
    // what the other removals name
    "DeleteDomainSite", "DeleteDomainNodeTree", "DeleteUserNodeTree", "DeleteManagedDomain", "DeleteCorvialDomain",
    "DeleteDomainByUser", "DeleteUser", "DeleteUsers", "DeleteUserGroup", "DeleteLPRList",
    // the caller's sessions, his password, the site's domain and the caller himself
    "UserLogout", "SessionsDelete", "ChangePassword", "DeleteDomainByVms", "DeleteCurrentUser"};

// Walks every operation of a served document with a legal request, as each caller, and gives each
// answer that differs from what the document says of it.
std::vector<std::string> WalkLegally(DefaultSetUp& s, const std::string& doc_name, const std::string& json,
                                     const std::string& base, std::vector<Caller>& callers,
                                     const std::function<zc::testing::sweep::IdSource(const zc::testing::sweep::Operation&)>& ids,
                                     const std::function<std::string(const zc::testing::sweep::Operation&, Caller&)>& auth,
                                     int port,
                                     const std::function<bool(const zc::testing::sweep::Operation&)>& only = {}) {
  namespace sw = zc::testing::sweep;
  const auto walk = sw::Operations(json, base);
  EXPECT_TRUE(walk.schemas) << doc_name;
  // Reads first, then what makes and changes, then what removes; kCalledLast at the end.
  std::vector<const sw::Operation*> order;
  for (int phase = 0; phase < 3; ++phase) {
    for (const auto& op : walk.ops) {
      if (only && !only(op)) continue;
      if (std::ranges::find(kCalledLast, op.id) != kCalledLast.end()) continue;
      const int of = op.method == "GET" ? 0 : op.method == "DELETE" ? 2 : 1;
      if (of == phase) order.push_back(&op);
    }
  }
  for (const auto& last : kCalledLast) {
    for (const auto& op : walk.ops) {
      if (op.id == last && (!only || only(op))) order.push_back(&op);
    }
  }
  std::vector<std::string> out;
  sw::Tally tally;
  // Each operation as each caller in turn, so that both find what the operation names.
  for (const auto* op : order) {
    for (auto& caller : callers) {
      const auto rq = sw::LegalRequest(walk, *op, ids(*op));
      sw::Settings st;
      st.port = port;
      st.auth = [&](const sw::Operation& o) { return auth(o, caller); };
      auto got = sw::Run(st, *op, {rq}, tally);
      // A login that an earlier operation ended (a logout, a closing of the sessions): once more
      // with a new one.
      if (got[0].status == 401 && !op->security.empty() && !caller.email.empty()) {
        caller.bearer = LoginBearer(s, caller.email, &caller.refresh);
        got = sw::Run(st, *op, {rq}, tally);
      }
      auto kept = kKeptAnswers.find(op->id);
      const bool known = kept != kKeptAnswers.end() && kept->second.status == got[0].status;
      for (const auto& m : sw::AnswerMismatches(walk, *op, got[0])) {
        if (known) {
          std::cout << "kept (" << kept->second.why << "): " << doc_name << " " << op->id << " -> " << m << "\n";
          continue;
        }
        out.push_back(doc_name + " as " + caller.name + ": " + op->id + " (" + rq.Shown() + ") -> " +
                      std::to_string(got[0].status) + ": " + m);
      }
    }
  }
  std::cout << doc_name << ": " << walk.ops.size() << " operations, " << tally.Line() << "\n";
  return out;
}

// Every operation of the back end's documents (API version 3, version 1, the service routes' zc
// and the zn API), of the configuration sync's and of the uploader's, called with a legal request
// against things that exist, as a user of the default global role and as the built-in
// administrator: no answer is a 5xx (but those of kKeptAnswers), every status is one the document
// lists for the operation, and every body has the content type and the JSON the document gives.
// Before them, each operation of the back end's documents that names a domain is called the same
// way with the id of a domain that its owner removed, and answers as its document says too.
TEST(DefaultSetUp, EveryOperationAnswersALegalRequestAsItsDocumentSays) {
  zc::testing::CalculatorStandIn calc;
  calc.SetPerNode(2);
  DefaultSetUp s([&](Vars& v) { NameCalculator(v, calc); });
  s.Start();
  const std::string admin = s.AdminBearer();
  ASSERT_FALSE(admin.empty());
  const std::string guest = GuestBearer(s);
  ASSERT_FALSE(guest.empty());

  // What the operations name: a managed domain with its node and site, an on-site domain that a
  // VMS connected (its token opens the VMS's routes), a user and his node, a group, a plate list
  // with a number, a face list.
  const Made harbour = MadeDomain(s, admin, "Harbour");
  ASSERT_EQ(harbour.status, 201) << harbour.body;
  const std::string domain = std::to_string(harbour.id);
  const std::string site = std::to_string(bj::parse(harbour.body).at("siteId").as_array()[0].as_int64());
  const std::string domain_node =
      std::to_string(s.Int("SELECT id FROM domain_nodes WHERE domain_id = " + domain + " ORDER BY id LIMIT 1"));
  const int64_t device_id = s.Int("SELECT coalesce(min(id), 0) FROM container_video_devices WHERE container_id = " + site);
  const std::string device = device_id ? std::to_string(device_id) : "";
  const Connected connected = ConnectedDomain(s, admin, "Quay site");
  ASSERT_NE(connected.id, 0);
  const std::string vms_domain = std::to_string(connected.id);
  const std::string& vms_token = connected.token;
  const std::string user = std::to_string(s.Int(
      "WITH u AS (INSERT INTO users (name, surname, password, salt, email, zn_password, locale, create_time) "
      "SELECT 'Walker', '', password, salt, 'walker@example.com', zn_password, 'en', now() FROM users WHERE email = "
      "'admin1' RETURNING id), n AS (INSERT INTO user_nodes (path, name, user_id) SELECT ('1.u' || id)::ltree, "
      "'walker@example.com', id FROM u RETURNING user_id) SELECT user_id FROM n"));
  const std::string user_node = std::to_string(s.Int("SELECT id FROM user_nodes WHERE user_id = " + user));
  const std::string group = std::to_string(s.Int(
      "INSERT INTO user_groups (name, global_role_id) SELECT 'Walkers', id FROM global_roles WHERE uid = "
      "'f14e888d-f0da-4900-9454-969bdfb8697b' RETURNING id"));
  const std::string global_role = std::to_string(s.Int("SELECT id FROM global_roles ORDER BY id LIMIT 1"));
  auto list = s.V3("POST", "/lpr/list", admin, R"({"name":"Gate"})");
  ASSERT_EQ(list.status, 201) << list.body;
  const std::string lpr_list = std::to_string(bj::parse(list.body).at("id").as_int64());
  ASSERT_EQ(s.V3("POST", "/lpr/list/" + lpr_list + "/number", admin, R"([{"number":"B200","comment":"visitor"}])").status, 201);
  const std::string number = std::to_string(s.Int("SELECT id FROM lpr_number ORDER BY id LIMIT 1"));
  auto faces = s.Send("POST", "/api/v1/faceLists", admin + "Content-Type: application/json\r\n", R"({"name":"VIP"})");
  ASSERT_EQ(faces.status, 201) << faces.body;
  const std::string face_list = std::to_string(bj::parse(faces.body).at("resultObject").at("id").as_int64());

  namespace sw = zc::testing::sweep;
  // The ids by the name of the slot and the segment before it; the domain of the VMS's routes is
  // the connected one.
  auto ids = [&](const sw::Operation& op) -> sw::IdSource {
    const bool vms = op.security.starts_with("DomainToken");
    return [&, vms](const std::string& name, const std::string& segment, const std::string&) -> std::vector<std::string> {
      std::string l;
      for (char c : name) l += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (l == "domainid" || l == "domainids" || (l == "id" && segment == "domains")) return {vms ? vms_domain : domain};
      if (l == "domainnodeid" || l == "domainnodeids" || l == "nodeid" || l == "parentid") return {domain_node};
      if (l == "siteid" || l == "containerid") return {site};
      if (!device.empty() && (l == "deviceinnerid" || l == "videodeviceid" || l == "videodeviceids" || l == "deviceid")) {
        return {device};
      }
      if (l == "userid" || l == "userids" || (l == "ids" && op.path == "/users")) return {user};
      if (l == "usernodeid" || l == "usernodeids") return {user_node};
      if (l == "groupid" || l == "usergroupid" || l == "usergroupids" || l == "groupids") return {group};
      if (l == "roleid" && segment == "global") return {global_role};
      if (l == "lprlistid" || l == "lprlistids" || l == "listid") return {lpr_list};
      if (l == "lprnumberid" || l == "numberid" || l == "numberids") return {number};
      if (l == "facelistid" || l == "facelistids") return {face_list};
      return {};
    };
  };
  std::vector<Caller> callers = {{"a user", "guest@example.com"}, {"the administrator", "admin1"}};
  for (auto& c : callers) c.bearer = LoginBearer(s, c.email, &c.refresh);
  auto auth = [&](const sw::Operation& op, Caller& c) -> std::string {
    if (op.security == "AuthToken" || op.security == "AccessToken" || op.security == "AccessOrShareToken") return c.bearer;
    if (op.security.starts_with("DomainToken") || op.security == "DomainAuth") return "Authorization: " + vms_token + "\r\n";
    if (op.security == "RefreshToken") return c.refresh;
    if (op.security == "ServiceAdmission") {
      return "X-Service-Token: " + s.Settings().at("ZARNEXCLOUD_INTERNAL_API_TOKEN") + "\r\n";
    }
    return "";
  };
  auto gone_served = s.V3("GET", "/swagger");
  ASSERT_EQ(gone_served.status, 200) << gone_served.body;
  std::vector<std::string> found;
  // First, every operation that names a domain, with the id of one that a VMS connected and its
  // owner removed: a gone domain is the client's mistake, answered as the document says. (Before
  // the walk of the others, whose last operations end the callers.)
  const Connected gone_made = ConnectedDomain(s, admin, "Pier site");
  ASSERT_NE(gone_made.id, 0);
  const std::string gone = std::to_string(gone_made.id);
  auto removed = s.V3("DELETE", "/users/domains/" + gone, admin);
  ASSERT_EQ(removed.status, 200) << removed.body;
  ASSERT_EQ(s.Int("SELECT count(*) FROM domain WHERE id = " + gone + " AND history_time IS NULL"), 0);
  auto gone_ids = [&](const sw::Operation& op) -> sw::IdSource {
    auto others = ids(op);
    return [&, others](const std::string& name, const std::string& segment, const std::string& type) -> std::vector<std::string> {
      std::string l;
      for (char c : name) l += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (l.find("domainid") != std::string::npos || (l == "id" && segment == "domains")) return {gone};
      return others(name, segment, type);
    };
  };
  auto names_a_domain = [](const sw::Operation& op) {
    // The VMS's own routes name the connected domain by its token, not the removed one; the
    // removals that end what the walk after names wait for it.
    if (op.security.starts_with("DomainToken") || op.security == "DomainAuth") return false;
    if (std::ranges::find(kCalledLast, op.id) != kCalledLast.end()) return false;
    auto lower = [](const std::string& t) {
      std::string l;
      for (char c : t) l += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return l;
    };
    for (const auto& p : op.params) {
      if (lower(p.name).find("domainid") != std::string::npos || (p.name == "id" && op.path.find("/domains/{") != std::string::npos)) {
        return true;
      }
    }
    for (const auto& m : op.id_members) {
      if (lower(m.name).find("domainid") != std::string::npos) return true;
    }
    return false;
  };
  const std::vector<std::pair<std::string, const std::string*>> docs = {
      {"v3 (a removed domain)", &gone_served.body},
      {"v1 (a removed domain)", &*zc::rest::api::SpecJSON()},
      {"zc (a removed domain)", &*zc::s2s::api::SpecJSON()},
      {"zn (a removed domain)", &*zc::zn::api::SpecJSON()}};
  for (const auto& [name, doc] : docs) {
    for (auto& f : WalkLegally(s, name, *doc, "", callers, gone_ids, auth, s.BackendPort(), names_a_domain)) {
      found.push_back(f);
    }
  }

  // Then every operation against things that exist.
  auto served = s.V3("GET", "/swagger");
  ASSERT_EQ(served.status, 200) << served.body;
  for (auto& f : WalkLegally(s, "v3", served.body, "", callers, ids, auth, s.BackendPort())) found.push_back(f);
  for (const auto& [name, doc] : {std::pair{"v1", &zc::rest::api::SpecJSON()}, std::pair{"zc", &zc::s2s::api::SpecJSON()},
                                  std::pair{"zn", &zc::zn::api::SpecJSON()}}) {
    ASSERT_TRUE(*doc) << name;
    for (auto& f : WalkLegally(s, name, **doc, "", callers, ids, auth, s.BackendPort())) found.push_back(f);
  }

  // The configuration sync service beside it, with the same callers and the site's token.
  http::testing::Response cs_doc =
      http::testing::RoundTrip(static_cast<uint16_t>(s.ConfigSyncPort()),
                               "GET /api/v1/configsync/swagger HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(cs_doc.status, 200) << cs_doc.body;
  std::string cs_json = cs_doc.body;
  // The document is served as one JSON text, {"api": "<document>"}.
  boost::system::error_code ec;
  if (auto v = bj::parse(cs_json, ec); !ec && v.is_object() && v.as_object().contains("api") && v.as_object().at("api").is_string()) {
    cs_json = std::string(v.as_object().at("api").as_string());
  }
  auto cs_auth = [&](const sw::Operation& op, Caller& c) -> std::string {
    if (op.security == "AuthToken") return c.bearer;
    if (op.security == "DomainToken") return "Authorization: Bearer " + vms_token + "\r\n";
    if (op.security == "ServiceAdmission") {
      return "X-Service-Token: " + s.Settings().at("CONFIG_SYNC_INTERNAL_API_TOKEN") + "\r\n";
    }
    return "";
  };
  if (cs_doc.status == 200) {
    for (auto& f : WalkLegally(s, "configuration sync", cs_json, "", callers, ids, cs_auth, s.ConfigSyncPort())) {
      found.push_back(f);
    }
  }

  // The uploader, called as a user's client calls it: with his token, put to the back end's
  // authorizer.
  auto up_doc = http::testing::RoundTrip(s.Uploader().Port(),
                                         "GET /api/v1/uploader/swagger HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(up_doc.status, 200) << up_doc.body;
  auto up_auth = [&](const sw::Operation& op, Caller& c) -> std::string { return op.security.empty() ? "" : c.bearer; };
  if (up_doc.status == 200) {
    for (auto& f : WalkLegally(s, "uploader", up_doc.body, "", callers, ids, up_auth, s.Uploader().Port())) {
      found.push_back(f);
    }
  }
  for (const auto& f : found) ADD_FAILURE() << f;
  s.Stop();
  if (!found.empty()) {
    for (const auto& l : s.Lines()) {
      if (l.find("\"level\":\"error\"") != std::string::npos || l.find("handle error") != std::string::npos) {
        std::cout << l << "\n";
      }
    }
  }
}

// The id of a domain that was deleted, or that never existed, named by a client: the older layer's
// look-ups answer it 404 "error.domain.not.found" (or the route's refusal when a right is checked
// first), never 500. The e-mail route of the VMS API keeps its 500 with the look-up's text: its form
// signature cannot be checked without the domain, and the VMS installations read that answer. A
// live domain's records are still answered.
TEST(DefaultSetUp, AGoneDomainsIdIsAnsweredNotFound) {
  zc::testing::CalculatorStandIn calc;
  calc.SetPerNode(2);
  DefaultSetUp s([&](Vars& v) { NameCalculator(v, calc); });
  s.Start();
  const std::string admin = s.AdminBearer();
  ASSERT_FALSE(admin.empty());
  const Made harbour = MadeDomain(s, admin, "Harbour");
  ASSERT_EQ(harbour.status, 201) << harbour.body;
  const std::string deleted = std::to_string(harbour.id);
  auto removal = s.V3("DELETE", "/users/domains/" + deleted, admin);
  ASSERT_EQ(removal.status, 200) << removal.body;
  ASSERT_EQ(s.Int("SELECT count(*) FROM domain WHERE id = " + deleted + " AND history_time IS NOT NULL"), 1);
  const std::string unknown = "987654321";
  ASSERT_EQ(s.Int("SELECT count(*) FROM domain WHERE id = " + unknown), 0);
  // A live domain beside them, connected by a VMS.
  const Connected connected = ConnectedDomain(s, admin, "Quay site");
  ASSERT_NE(connected.id, 0);
  const std::string live = std::to_string(connected.id);

  const std::string json = "Content-Type: application/json\r\n";
  const std::string service = "X-Service-Token: " + s.Settings().at("ZARNEXCLOUD_INTERNAL_API_TOKEN") + "\r\n";
  auto bind = [](const std::string& id, bool with_login) {
    return R"({"bindToDomainId":)" + id + R"(,"deviceDomainId":)" + id +
           (with_login ? R"(,"deviceLogin":"cam","devicePassword":"cam-Passw0rd"})" : "}");
  };
  struct Case {
    std::string what, method, target, headers, body;
    int status;
    std::string key;  // the answer's key ("key" or "messageKey"), or its whole text
  };
  const std::string forbidden = "error.user.has.not.required.permission.in.domain";
  std::vector<Case> cases;
  for (const auto& [name, id] : {std::pair{"deleted", deleted}, std::pair{"unknown", unknown}}) {
    const bool gone = std::string(name) == "deleted";
    // The global-scope binds check a global right; the others the caller's rights in the domain,
    // which he held in the deleted one and holds in no unknown one.
    cases.push_back({std::string(name) + ": a device bound (global scope)", "POST",
                     "/api/v3/zc-backend/global-scope/videoDevices/domainBind", admin + json, bind(id, true), 404,
                     "error.domain.not.found"});
    cases.push_back({std::string(name) + ": a device's bind removed (global scope)", "DELETE",
                     "/api/v3/zc-backend/global-scope/videoDevices/domainBind", admin + json, bind(id, false),
                     gone ? 404 : 403, gone ? "error.domain.not.found" : forbidden});
    cases.push_back({std::string(name) + ": a device bound", "POST", "/api/v3/zc-backend/videoDevices/domainBind",
                     admin + json, bind(id, true), gone ? 404 : 403, gone ? "error.domain.not.found" : forbidden});
    cases.push_back({std::string(name) + ": a device's bind removed", "DELETE", "/api/v3/zc-backend/videoDevices/domainBind",
                     admin + json, bind(id, false), gone ? 404 : 403, gone ? "error.domain.not.found" : forbidden});
    cases.push_back({std::string(name) + ": roles in bulk", "POST", "/api/v3/zc-backend/roles/bulk", admin + json,
                     R"({"domainIds":[)" + id +
                         R"(],"name":"Night shift","user":{"email":"admin1"},"vmsNodes":["node-1"],"vmsRoleName":"Operators"})",
                     404, "error.domain.not.found"});
    cases.push_back({std::string(name) + ": the role-sync audits", "GET", "/zc/v1/domains/" + id + "/audits", service, "",
                     404, "error.domain.not.found"});
    cases.push_back({std::string(name) + ": the security difference", "GET", "/zc/v1/domains/" + id + "/diff?all=1",
                     service, "", 404, "error.domain.not.found"});
    cases.push_back({std::string(name) + ": a VMS's mail", "POST", "/domain/" + id + "/simpleSendmail",
                     "Content-Type: application/x-www-form-urlencoded\r\n",
                     "subj=Gate&body=Opened&addresses=%5B%7B%22Email%22%3A%22a%40example.com%22%7D%5D&sign=x", 404,
                     "domain.not.found.by.id"});
  }
  // The live domain's records, for the same caller.
  cases.push_back({"live: the role-sync audits", "GET", "/zc/v1/domains/" + live + "/audits", service, "", 200, ""});
  cases.push_back({"live: the security difference", "GET", "/zc/v1/domains/" + live + "/diff?all=1", service, "", 200, ""});

  for (const auto& c : cases) {
    auto got = s.Send(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(got.status, c.status) << c.what << ": " << got.body;
    if (c.key.empty()) continue;
    boost::system::error_code ec;
    auto v = bj::parse(got.body, ec);
    if (ec || !v.is_object()) {
      EXPECT_EQ(got.body, c.key) << c.what;
      continue;
    }
    const auto& o = v.as_object();
    const auto* key = o.if_contains("key") ? o.if_contains("key") : o.if_contains("messageKey");
    ASSERT_NE(key, nullptr) << c.what << ": " << got.body;
    EXPECT_EQ(bj::value_to<std::string>(*key), c.key) << c.what << ": " << got.body;
  }
  s.Stop();
  const auto lines = s.Lines();
  // A client's mistake is no error of the server's: none of the 404s is logged as one.
  for (const auto& l : ErrorLines(lines)) {
    EXPECT_EQ(l.find("domain with id ["), std::string::npos) << l;
  }
}

// ---- the listeners ----------------------------------------------------------------------------

// A connection the listener's side closed first, left in TIME_WAIT on the listener's port.
void CloseFromTheServer(int port, const std::function<void(int)>& server_close) {
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  server_close(c);
  ::close(c);
}

// Both listener kinds of the programs (the HTTP frame's and the tunnel's) listen again on their
// port while connections they closed wait in TIME_WAIT.
TEST(DefaultSetUp, ListenersListenAgainBesideTheirClosedConnections) {
  const int port = zc::testing::FreeLoopbackPort();
  for (int round = 0; round < 2; ++round) {
    http::ServerOptions o;
    o.addr = "127.0.0.1:" + std::to_string(port);
    http::Server server([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(204); }, o);
    ASSERT_FALSE(server.Listen()) << "round " << round;
    std::thread serving([&] { (void)server.Serve(); });
    auto r = http::testing::RoundTrip(static_cast<uint16_t>(port), "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(r.status, 204);
    auto [ctx, cancel] = WithTimeout(Context(), 5s);
    EXPECT_FALSE(server.Shutdown(ctx));
    cancel();
    serving.join();
  }
  const int tunnel = zc::testing::FreeLoopbackPort();
  for (int round = 0; round < 2; ++round) {
    auto ln = netconn::Listener::Listen("127.0.0.1", tunnel);
    ASSERT_TRUE(ln) << "round " << round << ": " << ln.error().Message();
    CloseFromTheServer(tunnel, [&](int) {
      auto conn = (*ln)->Accept();
      ASSERT_TRUE(conn);
      (void)(*conn)->Close();
    });
    (*ln)->Close();
  }
}

}  // namespace
}  // namespace zc::cloud::main
