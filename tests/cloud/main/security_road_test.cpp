// What a hostile client tries against the started back end, walked as it would walk it: through the
// bundled nginx it names itself another address to slip past the limits of password recovery and
// of client registration and to sign its session and the logs with a forged address; it keeps an
// older recovery link to use after a newer one; it sends an avatar larger than the API takes; and
// the logs its requests leave are read for the credentials they carried.
#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cloud/main/admins.h"
#include "common/http/clientip.h"
#include "common/http/test_client.h"
#include "started_backend.h"
#include "support/recaptcha_standin.h"
#include "support/system.h"

namespace zc::cloud::main {
namespace {

using zc::testing::ScopedEnv;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char* kWorld = R"SQL(
INSERT INTO users (id, name, surname, password, salt, email, zn_password, locale, create_time) VALUES
  (301, 'Ann', 'Ant', encode(sha512(convert_to('pepperpepperpepperpepperpepper12' || 'Ann pass 1!', 'UTF8')), 'hex'),
   'pepperpepperpepperpepperpepper12', 'ann@example.com', '', 'en', now());
)SQL";

constexpr const char* kAdminPass = "Str0ng-Passw0rd!";

// What every back end of this program is given: the mail service's helper is made once per process,
// with the template names of the first configuration that asks for one.
void Common(config::Config& c) {
  c.Email().En.RecoveryConfirm = "en/recovery.html";
  c.App().BasePath = "https://cloud.example.test";
}

// A loopback address of this test's own (127.x.y.z, never 127.0.0.1), so that the limits it meets,
// which live in the shared Redis keyed by the client's address, are its own.
uint32_t OwnLoopbackAddress() {
  std::mt19937 rng(std::random_device{}());
  return (127u << 24) | ((rng() % 200 + 20) << 16) | ((rng() % 250 + 1) << 8) | (rng() % 250 + 1);
}
std::string Dotted(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) +
         "." + std::to_string(a & 255);
}

// One request from the address `from` to the port, as given (headers are "Name: value\r\n" lines).
http::testing::Response From(uint32_t from, int port, std::string_view method, std::string_view target,
                             std::string_view headers, std::string_view body = "") {
  std::string raw = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: cloud.example\r\n" +
                    "Connection: close\r\n" + std::string(headers);
  if (method != "GET") raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  raw += "\r\n" + std::string(body);
  http::testing::Conn c(static_cast<uint16_t>(port), from);
  c.Send(raw);
  return c.ReadResponse();
}

std::string Str(const std::string& body, std::string_view key) {
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return "";
  const auto* m = v.as_object().if_contains(key);
  return m && m->is_string() ? std::string(m->as_string()) : "";
}

// Every line the back end's logs hold.
std::string AllLogs(const std::string& dir) {
  std::string all;
  for (const auto& f : fs::directory_iterator(dir)) {
    std::ifstream in(f.path());
    all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return all;
}

// The bundled nginx folder (deploy/nginx: its start script and its configuration, as installed
// beside the program), copied with the configuration's two addresses changed to the test's ports.
// The program starts it itself, as it starts its child programs in production.
class BundledNginx {
 public:
  BundledNginx() : dir_(fs::temp_directory_path() / ("zc-nginx-road-" + std::to_string(::getpid()))) {
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "nginx");
    for (auto name : {"nginx", "nginx.conf"}) {
      fs::copy_file(fs::path(ZC_SOURCE_DIR) / "deploy" / "nginx" / name, dir_ / "nginx" / name);
    }
    std::ofstream(dir_ / "uploader") << "#!/bin/sh\nexec sleep 600\n";
    fs::permissions(dir_ / "uploader", fs::perms::owner_all);
    std::ifstream in(dir_ / "nginx" / "nginx.conf");
    conf_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    port_ = zc::testing::FreeLoopbackPort();
  }
  ~BundledNginx() { fs::remove_all(dir_); }

  // The options of a start on the back end's port: nginx forwards its port to it.
  void Options(ServerOptions& o, int backend_port) {
    std::string conf = std::regex_replace(conf_, std::regex("127\\.0\\.0\\.1:8088"), "127.0.0.1:" + std::to_string(port_));
    conf = std::regex_replace(conf, std::regex("127\\.0\\.0\\.1:8000"), "127.0.0.1:" + std::to_string(backend_port));
    std::ofstream(dir_ / "nginx" / "nginx.conf", std::ios::trunc) << conf;
    auto d = dir_;
    o.child_paths = [d]() -> Result<ChildPaths> {
      return ChildPaths{(d / "uploader").string(), (d / "nginx").string(), (d / "nginx" / "nginx").string()};
    };
  }
  int Port() const { return port_; }
  // What nginx's access log holds so far.
  std::string AccessLog() const {
    std::ifstream in(dir_ / "nginx" / "logs" / "access.log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  fs::path dir_;
  std::string conf_;
  int port_ = 0;
};

// Whether the bundled nginx, asked from the address from, comes to forward to the back end.
bool Forwards(const BundledNginx& nginx, uint32_t from) {
  return zc::testing::Eventually(
      [&] {
        try {
          return From(from, nginx.Port(), "GET", "/api/v3/zc-backend/settings", "").status == 200;
        } catch (const std::exception&) {
          return false;
        }
      },
      zc::testing::kPatience, 20ms);
}

// Headers a client sends to name itself another address: every form it may try, each naming an
// address of the documentation range 198.51.100.0/24 (or, for a claim of loopback, 127.0.0.9).
std::vector<std::string> ForgedAddressHeaders() {
  std::vector<std::string> out = {
      "X-Forwarded-For: 198.51.100.1\r\n",
      "X-Real-IP: 198.51.100.2\r\n",
      "X-Forwarded-For: 198.51.100.3\r\nX-Real-IP: 198.51.100.4\r\n",
      "X-Forwarded-For: 198.51.100.5\r\nX-Forwarded-For: 198.51.100.6\r\n",
      "x-forwarded-for: 198.51.100.7\r\n",
      "X-FORWARDED-FOR: 198.51.100.8\r\n",
      "X-Forwarded-For:    198.51.100.9   \r\n",
      "X-Forwarded-For: 198.51.100.10, 198.51.100.11\r\n",
      "X-Forwarded-For: 198.51.100.12,127.0.0.1\r\n",
      "X-Forwarded-For: 127.0.0.9\r\n",
      "X-Forwarded-For: 2001:db8::13\r\n",
      "X-Forwarded-For: [2001:db8::14]\r\n",
      "X-Forwarded-For: ::ffff:198.51.100.15\r\n",
      "X-Forwarded-For: unknown, 198.51.100.16\r\n",
      "X-Forwarded-For: garbage\r\n",
      "X-Forwarded-For: \r\n",
      "X-Real-Ip: 198.51.100.17\r\nx-real-ip: 198.51.100.18\r\n",
      "Forwarded: for=198.51.100.19\r\n",
      "X-Forwarded-For: 198.51.100.20\r\nX-Forwarded-For: 198.51.100.21, 198.51.100.22\r\nX-Real-IP: [::1]\r\n",
      "X-Client-IP: 198.51.100.23\r\nTrue-Client-IP: 198.51.100.24\r\n",
  };
  return out;
}

// Through the bundled nginx, however a client names itself, the back end sees the address nginx
// saw: the recovery limit (5) and the registration limit (10) hold against a new forged address on
// every try, the session records the true address, and no log line carries a forged one.
TEST(SecurityRoad, ThroughTheBundledNginxAClientCannotChooseItsAddress) {
  ScopedEnv admin1(kAdmin1PasswordEnv, kAdminPass);
  const std::string logs = (fs::temp_directory_path() / ("zc-nginx-road-logs-" + std::to_string(::getpid()))).string();
  fs::remove_all(logs);
  fs::create_directories(logs);
  BundledNginx nginx;
  RunningBackend b(
      kWorld,
      [&](config::Config& c) {
        Common(c);
        c.Logs().LogLevel = "debug";
        c.Logs().LogDir = logs;
        c.Auth().BlockTooManyPasswordResetAttempts = true;
        c.Auth().TooManyPasswordResetAttemptsLimit = 5;
        c.Auth().TooManyPasswordResetAttemptsIntervalMinutes = 15;
        c.OAuth().Enabled = true;
        c.OAuth().DCREnabled = true;
        c.OAuth().DCRRateLimit = 10;
        c.OAuth().BaseURL = "http://127.0.0.1:" + std::to_string(nginx.Port());
        c.OAuth().AuthCodeTTL = 60s;
        c.OAuth().LoginRequestTTL = 10min;
      },
      [&](ServerOptions& o, config::Config&, int port) { nginx.Options(o, port); });
  const uint32_t me = OwnLoopbackAddress();
  const std::string mine = Dotted(me);
  ASSERT_TRUE(Forwards(nginx, me)) << "nginx never forwarded";
  const auto forged = ForgedAddressHeaders();
  ASSERT_EQ(forged.size(), 20u);

  // Password recovery: five mails per address, whatever address each try names.
  int accepted = 0, limited = 0;
  for (const auto& h : forged) {
    auto r = From(me, nginx.Port(), "POST", "/api/v3/zc-backend/users/passwordRecovery",
                  "Content-Type: application/json\r\n" + h, R"("nobody-road@example.com")");
    if (r.status == 201) ++accepted;
    if (r.status == 429) ++limited;
    EXPECT_TRUE(r.status == 201 || r.status == 429) << h << r.status << " " << r.body;
  }
  EXPECT_EQ(accepted, 5);
  EXPECT_EQ(limited, 15);

  // Dynamic client registration: ten per address.
  int registered = 0, refused = 0;
  for (int i = 0; i < 15; ++i) {
    auto r = From(me, nginx.Port(), "POST", "/oauth/register",
                  "Content-Type: application/json\r\n" + forged[static_cast<size_t>(i)],
                  R"({"redirect_uris":["https://c.example/cb"],"client_name":"road"})");
    if (r.status == 201) ++registered;
    if (r.status == 429) ++refused;
  }
  EXPECT_EQ(registered, 10);
  EXPECT_EQ(refused, 5);

  // Malformed forms: nginx refuses them or drops the header, and nothing else reaches the back end.
  std::string hops;
  for (int i = 0; i < 400; ++i) hops += "198.51.100.40, ";
  int answered = 0;
  for (const std::string& h : {std::string("X-Forwarded-For : 198.51.100.30\r\n"),
                               std::string("X-Forwarded-For:\t198.51.100.31\r\n"),
                               std::string("X-Forwarded-For: 198.51.100.32\r\n 198.51.100.33\r\n"),
                               std::string("X_Forwarded_For: 198.51.100.34\r\n"),
                               std::string("X-Forwarded-For: 198.51.100.35\0\r\n", 33),
                               std::string("X-Forwarded-For: 198.51.100.36%2c198.51.100.37\r\n"),
                               "X-Forwarded-For: " + hops + "198.51.100.38\r\n"}) {
    auto r = From(me, nginx.Port(), "GET", "/api/v3/zc-backend/settings", h);
    EXPECT_TRUE(r.status == 200 || r.status == 400) << h.substr(0, 40) << " " << r.status;
    ++answered;
  }
  EXPECT_EQ(answered, 7);

  // The session of a login with a forged address records the true one.
  auto login = From(me, nginx.Port(), "POST", "/api/v3/zc-backend/users/login",
                    "Content-Type: application/json\r\nX-Forwarded-For: 198.51.100.99\r\nX-Real-IP: 198.51.100.98\r\n",
                    R"({"email":"admin1","password":")" + std::string(kAdminPass) + R"(","clientID":"road-nginx"})");
  ASSERT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(b.Text("SELECT ip FROM user_session WHERE client_id = 'road-nginx'"), mine);

  // The request log names the true address for each request through nginx, never a forged one.
  ASSERT_TRUE(zc::testing::Eventually([&] { return AllLogs(logs).find("\"remote\":\"" + mine + "\"") != std::string::npos; }))
      << AllLogs(logs).substr(0, 4000);
  const std::string all = AllLogs(logs);
  for (int i = 1; i <= 96; ++i) {
    EXPECT_EQ(all.find("198.51.100." + std::to_string(i) + "\""), std::string::npos) << "198.51.100." << i;
  }
  EXPECT_EQ(all.find("2001:db8::"), std::string::npos);
  EXPECT_EQ(all.find("127.0.0.9"), std::string::npos);
  fs::remove_all(logs);
}

// The bundled nginx's access log names each request it forwards, and none of the credentials that
// links carry in their query (file signs, unsubscribe tokens, share passwords) or in their path
// (streaming keys, also with escaped letters), nor one in the page a browser came from.
TEST(SecurityRoad, ThroughTheBundledNginxItsAccessLogHoldsNoCredential) {
  ScopedEnv admin1(kAdmin1PasswordEnv, kAdminPass);
  BundledNginx nginx;
  RunningBackend b(
      kWorld, [&](config::Config& c) { Common(c); },
      [&](ServerOptions& o, config::Config&, int port) { nginx.Options(o, port); });
  const uint32_t me = OwnLoopbackAddress();
  ASSERT_TRUE(Forwards(nginx, me)) << "nginx never forwarded";
  const std::string auth = b.Bearer(b.Login(301, "road-access-log").AccessToken);
  struct Case {
    const char* method;
    std::string target, headers, secret;
  } cases[] = {
      {"GET", "/api/v1/uploader/file/5b0c9f0e-0000-4000-8000-000000000001?uploaderSign=SIGNa1b2c3", "", "SIGNa1b2c3"},
      {"GET", "/api/v3/zc-backend/notification/unsubscribe?token=TOKENd4e5f6", "", "TOKENd4e5f6"},
      {"GET", "/api/v3/zc-backend/mmexport/k1/shared/download?x=1&password=PASSg7h8i9", "", "PASSg7h8i9"},
      {"DELETE", "/api/v3/zc-backend/streaming/keys/KEYj1k2l3", auth, "KEYj1k2l3"},
      {"DELETE", "/api/v3/zc-backend/streaming/%6Beys/KEYm4n5o6", auth, "KEYm4n5o6"},
      {"GET", "/api/v3/zc-backend/settings", "Referer: https://cloud.example.test/recovery?token=REFp7q8r9\r\n",
       "REFp7q8r9"},
  };
  for (const auto& c : cases) From(me, nginx.Port(), c.method, c.target, c.headers);
  // nginx writes a request's line once it has answered it.
  ASSERT_TRUE(zc::testing::Eventually([&] { return nginx.AccessLog().find("/settings") != std::string::npos; }))
      << nginx.AccessLog();
  const std::string log = nginx.AccessLog();
  for (const auto& c : cases) {
    EXPECT_EQ(log.find(c.secret), std::string::npos) << c.target << "\n" << log;
  }
  // The paths themselves stay, for the operator who reads the log.
  EXPECT_NE(log.find("GET /api/v3/zc-backend/notification/unsubscribe"), std::string::npos) << log;
  EXPECT_NE(log.find("DELETE /api/v3/zc-backend/streaming/keys/"), std::string::npos) << log;
}

// The bundled plain-HTTP front has no client certificate to verify: what a client writes under the
// names the SCIM routes' TLS proxy vouches with (its verification, its secret) is dropped, so the
// routes answer such a request as one with neither, while the same request from the proxy's
// place (loopback, straight to the back end) is served.
TEST(SecurityRoad, ThroughTheBundledNginxAClientCannotVouchForItsOwnCertificate) {
  ScopedEnv admin1(kAdmin1PasswordEnv, kAdminPass);
  const std::string token = "scim-proxy-secret-0123456789abcdef-road";
  BundledNginx nginx;
  RunningBackend b(
      kWorld,
      [&](config::Config& c) {
        Common(c);
        c.App().AppProjectName = "brevik";
        c.App().BrevikScimProxyToken = token;
      },
      [&](ServerOptions& o, config::Config&, int port) { nginx.Options(o, port); });
  const uint32_t me = OwnLoopbackAddress();
  ASSERT_TRUE(Forwards(nginx, me)) << "nginx never forwarded";
  for (const std::string& vouch : {"X-SSL-Client-Verify: SUCCESS\r\nX-Scim-Proxy-Token: " + token + "\r\n",
                                   "x-ssl-client-verify: SUCCESS\r\nx-scim-proxy-token: " + token + "\r\n"}) {
    SCOPED_TRACE(vouch);
    EXPECT_EQ(From(me, nginx.Port(), "GET", "/api/scim/Users", vouch).status, 401);
    EXPECT_EQ(From(INADDR_LOOPBACK, b.Port(), "GET", "/api/scim/Users", vouch).status, 200);
  }
}

// Through the bundled nginx a body reaches the back end as it would directly: one the route takes
// (a plate list's CSV of a few MiB, sent with a length or in chunks) is the back end's to answer,
// not nginx's 413, and one over the route's own limit gets the back end's 413 (the API's error
// record), not a 502 of nginx cut off from its answer.
TEST(SecurityRoad, ThroughTheBundledNginxBodiesMeetTheBackEndsOwnLimits) {
  ScopedEnv admin1(kAdmin1PasswordEnv, kAdminPass);
  BundledNginx nginx;
  RunningBackend b(
      kWorld, [&](config::Config& c) { Common(c); },
      [&](ServerOptions& o, config::Config&, int port) { nginx.Options(o, port); });
  const uint32_t me = OwnLoopbackAddress();
  ASSERT_TRUE(Forwards(nginx, me)) << "nginx never forwarded";
  auto login = From(me, nginx.Port(), "POST", "/api/v3/zc-backend/users/login", "Content-Type: application/json\r\n",
                    R"({"email":"admin1","password":")" + std::string(kAdminPass) + R"(","clientID":"road-bodies"})");
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string auth = "Authorization: Bearer " + Str(login.body, "accessToken") + "\r\n";
  auto list = From(me, nginx.Port(), "POST", "/api/v3/zc-backend/lpr/list", auth + "Content-Type: application/json\r\n",
                   R"({"name":"Gate"})");
  ASSERT_EQ(list.status, 201) << list.body;
  const std::string import = "/api/v3/zc-backend/lpr/list/" +
                             std::to_string(boost::json::parse(list.body).at("id").as_int64()) + "/import/csv";
  // More than nginx's own limit of 1 MiB, in a few thousand lines.
  std::string csv;
  for (int i = 0; csv.size() < (3u << 19); ++i) {
    csv += "B" + std::to_string(100000 + i) + "," + std::string(200, 'c') + "\n";
  }

  auto sent = From(me, nginx.Port(), "POST", import, auth + "Content-Type: text/csv\r\n", csv);
  EXPECT_EQ(sent.status, 201) << sent.body.substr(0, 300);
  EXPECT_EQ(Str(sent.body, "status"), "running") << sent.body.substr(0, 300);
  // The next import waits until this one has ended and is cleared.
  ASSERT_TRUE(zc::testing::Eventually([&] {
    auto task = From(me, nginx.Port(), "GET", "/api/v3/zc-backend/lpr/list/import/task", auth);
    return task.status == 200 && Str(task.body, "status") != "running";
  })) << "the import never ended";
  EXPECT_LT(From(me, nginx.Port(), "DELETE", "/api/v3/zc-backend/lpr/list/import/task", auth).status, 300);

  // In chunks: nginx passes them on as they come.
  {
    std::string chunked;
    for (size_t at = 0; at < csv.size(); at += 65536) {
      const std::string slice = csv.substr(at, 65536);
      chunked += fmt::format("{:x}\r\n{}\r\n", slice.size(), slice);
    }
    chunked += "0\r\n\r\n";
    http::testing::Conn c(static_cast<uint16_t>(nginx.Port()), me);
    ASSERT_TRUE(c.Send("POST " + import + " HTTP/1.1\r\nHost: cloud.example\r\nConnection: close\r\n" + auth +
                       "Content-Type: text/csv\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked));
    auto r = c.ReadResponse();
    EXPECT_EQ(r.status, 201) << r.body.substr(0, 300);
  }

  // Over the route's limit (16 MiB): the back end's answer, after nginx has sent it all.
  const std::string huge((20u << 20), 'x');
  auto over = From(me, nginx.Port(), "POST", import, auth + "Content-Type: text/csv\r\n", huge);
  EXPECT_EQ(over.status, 413) << over.body.substr(0, 300);
  EXPECT_EQ(over.Get("content-type"), "application/json") << over.body.substr(0, 300);
  EXPECT_EQ(over.body,
            R"({"code":413,"description":"the request body is larger than the 16777216 bytes this operation takes",)"
            R"("key":"error.body.too.large"})" "\n");
}

// The mails of the recovery road that carry address, read from the queue as the mail service reads
// them: the tokens of their links, in the order sent.
std::vector<std::string> RecoveryTokens(const std::vector<std::string>& mails, const std::string& address) {
  std::vector<std::string> out;
  const std::regex link("recoveryConfirmation\\?token=([A-Za-z0-9]+)");
  for (const auto& m : mails) {
    if (m.find(address) == std::string::npos) continue;
    std::smatch got;
    if (std::regex_search(m, got, link)) out.push_back(got[1]);
  }
  return out;
}

// A recovery link mailed before a newer one that was used opens nothing, and the table never holds
// a token a reader of the database could use; every token kind redeemed ends the others of its
// kind.
TEST(SecurityRoad, AnOlderRecoveryLinkDiesWithTheUseOfANewerOne) {
  SubjectReader mails("security-road-mails-" + std::to_string(::getpid()), "reroz.notification.email");
  RunningBackend b(kWorld, [](config::Config& c) {
    Common(c);
    c.Queue().JetStreamURLs = {NatsURL()};
    c.Auth().BlockTooManyPasswordResetAttempts = true;
    c.Auth().TooManyPasswordResetAttemptsLimit = 5;
    c.Auth().TooManyPasswordResetAttemptsIntervalMinutes = 15;
  });
  const uint32_t me = OwnLoopbackAddress();
  for (int i = 0; i < 2; ++i) {
    auto asked = From(me, b.Port(), "POST", "/api/v3/zc-backend/users/passwordRecovery",
                      "Content-Type: application/json\r\n", R"("ann@example.com")");
    ASSERT_EQ(asked.status, 201) << asked.body;
  }
  std::vector<std::string> tokens;
  ASSERT_TRUE(mails.WaitFor([&](const std::vector<std::string>& seen) {
    tokens = RecoveryTokens(seen, "ann@example.com");
    return tokens.size() >= 2;
  })) << "no recovery mails";
  ASSERT_EQ(tokens.size(), 2u);
  ASSERT_NE(tokens[0], tokens[1]);

  // The table holds neither token: a reader of it has nothing to mail himself.
  EXPECT_EQ(b.Int("SELECT count(*) FROM token_confirm WHERE email = 'ann@example.com'"), 2);
  EXPECT_EQ(b.Int("SELECT count(*) FROM token_confirm WHERE token IN ('" + tokens[0] + "', '" + tokens[1] + "')"), 0);
  EXPECT_EQ(b.Int("SELECT count(*) FROM token_confirm WHERE email = 'ann@example.com' AND token ~ '^[0-9a-f]{64}$'"), 2);
  // The stored value itself is no link.
  const std::string stored = b.Text("SELECT token FROM token_confirm WHERE email = 'ann@example.com' LIMIT 1");
  auto with_stored = From(me, b.Port(), "POST", "/api/v3/zc-backend/users/recoveryConfirmation",
                          "Content-Type: application/json\r\n",
                          R"({"clientID":"web-client","confirmToken":")" + stored + R"(","newPassword":"Stolen pass 1!"})");
  EXPECT_EQ(with_stored.status, 400) << with_stored.body;
  EXPECT_EQ(Key(with_stored), "error.confirm.token.not.found");

  // The newer link sets the password; the older one is spent with it.
  auto newer = From(me, b.Port(), "POST", "/api/v3/zc-backend/users/recoveryConfirmation",
                    "Content-Type: application/json\r\n",
                    R"({"clientID":"web-client","confirmToken":")" + tokens[1] + R"(","newPassword":"New pass 2!"})");
  ASSERT_EQ(newer.status, 200) << newer.body;
  auto older = From(me, b.Port(), "POST", "/api/v3/zc-backend/users/recoveryConfirmation",
                    "Content-Type: application/json\r\n",
                    R"({"clientID":"web-client","confirmToken":")" + tokens[0] + R"(","newPassword":"Attacker pass 3!"})");
  EXPECT_EQ(older.status, 400) << older.body;
  EXPECT_EQ(Key(older), "error.confirm.token.already.used");
  auto login = [&](const std::string& password) {
    return From(me, b.Port(), "POST", "/api/v3/zc-backend/users/login", "Content-Type: application/json\r\n",
                R"({"email":"ann@example.com","password":")" + password + R"(","clientID":"web-client"})");
  };
  EXPECT_EQ(login("New pass 2!").status, 200);
  EXPECT_NE(login("Attacker pass 3!").status, 200);
}

// An avatar larger than 4 MiB is refused whole with the API's error answer, and nothing is stored.
TEST(SecurityRoad, AnAvatarOverFourMiBIsRefusedAndNothingIsStored) {
  ScopedEnv admin1(kAdmin1PasswordEnv, kAdminPass);
  RunningBackend b(kWorld, Common);
  auto login = b.Do("POST", "/users/login", "", R"({"email":"admin1","password":")" + std::string(kAdminPass) +
                                                    R"(","clientID":"avatar-web"})");
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string access = Str(login.body, "accessToken");
  const int64_t id = b.Int("SELECT id FROM users WHERE email = 'admin1' AND history_time IS NULL");
  for (size_t size : {size_t{4 * 1024 * 1024 + 1}, size_t{6 * 1024 * 1024}}) {
    SCOPED_TRACE(size);
    const std::string picture(size, '\xff');
    auto r = b.Send("POST", "/users/" + std::to_string(id) + "/avatar",
                    RunningBackend::Bearer(access) + "Content-Type: application/octet-stream\r\n", picture);
    EXPECT_EQ(r.status, 413) << r.body;
    EXPECT_EQ(Key(r), "error.file.too.large") << r.body;
    EXPECT_EQ(b.Int("SELECT count(*) FROM users WHERE id = " + std::to_string(id) + " AND avatar_key IS NOT NULL"), 0);
  }
}

// The request dumps a refused request leaves in the log at debug level show none of the
// credentials it carried: neither a user's nor a service's.
TEST(SecurityRoad, RequestDumpsInTheLogMaskEveryCredential) {
  const std::string logs = (fs::temp_directory_path() / ("zc-dump-road-logs-" + std::to_string(::getpid()))).string();
  fs::remove_all(logs);
  fs::create_directories(logs);
  const std::string service_token(40, 's');
  RunningBackend b(kWorld, [&](config::Config& c) {
    Common(c);
    c.Logs().LogLevel = "debug";
    c.Logs().LogDir = logs;
    c.App().InternalAPIToken = service_token;
  });
  const std::string secrets =
      "Authorization: Bearer SECRET-A\r\nX-Service-Token: " + service_token +
      "\r\nCookie: sid=SECRET-C\r\nX-Uploader-Sign: SECRET-D\r\nX-ZarnexReroz-Sign: SECRET-E\r\n"
      "X-Api-Key: SECRET-F\r\nProxy-Authorization: Basic SECRET-G\r\nX-Reroz-Auth: SECRET-H\r\n"
      "X-Reroz-Connkey: SECRET-I\r\nX-Scim-Proxy-Token: SECRET-J\r\n";
  const uint32_t me = OwnLoopbackAddress();
  // Refusals of the older API, which log the request they refused; a service route with the right
  // token, and one with the token in its query.
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/v1/auth/tokens"},
           {"GET", "/api/v1/users/me"},
           {"GET", "/zc/v1/users/domains/permissions?userId=301"},
           {"GET", "/api/v3/zc-backend/me?authToken=SECRET-K"},
       }) {
    auto r = From(me, b.Port(), method, target, secrets + "Content-Type: application/json\r\n", method == "GET" ? "" : "{}");
    EXPECT_LT(r.status, 500) << target << " " << r.body;
  }
  // A refresh token that is no token is the client's mistake: refused as unauthenticated.
  auto renewal = From(me, b.Port(), "POST", "/api/v1/auth/tokens", secrets + "Content-Type: application/json\r\n", "{}");
  EXPECT_EQ(renewal.status, 401) << renewal.body;
  EXPECT_NE(renewal.body.find(R"("messageKey":"error.not.authenticated")"), std::string::npos) << renewal.body;
  ASSERT_TRUE(zc::testing::Eventually([&] { return AllLogs(logs).find("X-Service-Token: ***") != std::string::npos; }))
      << "no request dump in the log: " << AllLogs(logs).substr(0, 4000);
  const std::string all = AllLogs(logs);
  EXPECT_EQ(all.find(service_token), std::string::npos);
  for (char c = 'A'; c <= 'K'; ++c) {
    if (c == 'B') continue;
    EXPECT_EQ(all.find(std::string("SECRET-") + c), std::string::npos) << "SECRET-" << c;
  }
  fs::remove_all(logs);
}

// A trusted-proxy setting with an entry that names no network stops start-up: the program never
// serves believing an address rule it did not understand.
TEST(SecurityRoad, ATrustedProxySettingThatNamesNoNetworkStopsStartUp) {
  zc::testing::TempDatabase db;
  config::Config cfg = BackendConfig(db);
  cfg.App().TrustedProxyCIDRs = {"127.0.0.0/8", "nginx.internal"};
  auto server = NewRerozServer(Context(), cfg,
                               ServerOptions{.backend_addr = "127.0.0.1:0", .zrp_config = nullptr, .configsync_config = nullptr});
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().Message(),
            "bad value for param: ZARNEXCLOUD_TRUSTED_PROXY_CIDRS: invalid trusted proxy \"nginx.internal\"");
  // The rule in force stays loopback.
  http::Request r;
  r.remote_addr = "127.0.0.1:1";
  r.header.Add("X-Real-IP", "203.0.113.70");
  EXPECT_EQ(http::ClientIP(r), "203.0.113.70");
}

// With the captcha on, a web login passes only with a token that reCAPTCHA Enterprise (a
// stand-in of Google's endpoints on loopback) judges human; the system's own applications skip
// it; the assessment goes to the configured project with the site key.
TEST(SecurityRoad, TheCaptchaGuardsTheWebLoginThroughReCaptchaEnterprise) {
  zc::testing::ReCaptchaStandIn google;
  const fs::path dir = fs::temp_directory_path() / ("security-road-captcha-" + std::to_string(::getpid()));
  const std::string account = google.WriteCredentials(dir);
  RunningBackend b(kWorld, [&](config::Config& c) {
    Common(c);
    c.Auth().UseCaptcha = true;
    c.Auth().ReCaptchaProjectID = "road-project";
    c.Auth().ReCaptchaSiteKey = "road-site-key";
    c.Auth().ReCaptchaAccountFilePath = account;
    c.Auth().ReCaptchaAPIURL = google.URL();
  });
  const std::string web = R"({"email":"ann@example.com","password":"Ann pass 1!","clientID":"web-client"})";
  struct Row {
    std::string query;
    int status;
  } rows[] = {{"", 403}, {"?captchaCode=almost", 403}, {"?captchaCode=expired", 403},
              {"?captchaCode=broken", 403}, {"?captchaCode=human", 200}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.query);
    auto login = b.Do("POST", "/users/login" + r.query, "", web);
    EXPECT_EQ(login.status, r.status) << login.body;
    if (r.status == 403) EXPECT_EQ(Key(login), "error.captcha.not.verified");
    if (r.status == 200) EXPECT_NE(login.body.find("accessToken"), std::string::npos) << login.body;
  }
  const auto asked = google.Assessments();
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(asked[0].path, "/v1/projects/road-project/assessments");
  EXPECT_NE(asked[0].body.find(R"("siteKey":"road-site-key")"), std::string::npos) << asked[0].body;
  // The desktop application asks no assessment.
  auto desktop = b.Do("POST", "/users/login", "",
                      R"({"email":"ann@example.com","password":"Ann pass 1!","clientID":"desktop.vms.client.7"})");
  EXPECT_EQ(desktop.status, 200) << desktop.body;
  EXPECT_EQ(google.Assessments().size(), 4u);
  fs::remove_all(dir);
}

// The captcha switched on without what guards it stops the start, naming the setting.
TEST(SecurityRoad, TheCaptchaWithoutItsSettingsStopsStartUp) {
  zc::testing::ReCaptchaStandIn google;
  const fs::path dir = fs::temp_directory_path() / ("security-road-nocaptcha-" + std::to_string(::getpid()));
  zc::testing::TempDatabase db;
  struct Row {
    std::string setting;
    std::function<void(config::Config&)> unset;
  } rows[] = {
      {"ZARNEXCLOUD_AUTH_RECAPTCHA_SITE_KEY", [](config::Config& c) { c.Auth().ReCaptchaSiteKey.clear(); }},
      {"ZARNEXCLOUD_AUTH_RECAPTCHA_PROJECT_ID", [](config::Config& c) { c.Auth().ReCaptchaProjectID.clear(); }},
      {"not set path to service account file", [](config::Config& c) { c.Auth().ReCaptchaAccountFilePath.clear(); }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.setting);
    config::Config cfg = BackendConfig(db);
    cfg.Auth().UseCaptcha = true;
    cfg.Auth().ReCaptchaProjectID = "p";
    cfg.Auth().ReCaptchaSiteKey = "k";
    cfg.Auth().ReCaptchaAccountFilePath = google.WriteCredentials(dir);
    cfg.Auth().ReCaptchaAPIURL = google.URL();
    r.unset(cfg);
    auto server = NewRerozServer(Context(), cfg,
                                 ServerOptions{.backend_addr = "127.0.0.1:0", .zrp_config = nullptr, .configsync_config = nullptr});
    ASSERT_FALSE(server);
    EXPECT_NE(server.error().Message().find("failed init captcha: " + r.setting), std::string::npos)
        << server.error().Message();
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zc::cloud::main
