// The README's first steps, walked over HTTP as a new user walks them after
// `scripts/run --with-zarnexdata`: the programs start from the files scripts/dev-env writes
// (local-zarnexcloud from its main, which starts the bundled nginx and the uploader; zarnexdata
// beside it), and the road goes from the administrator's first login to a report and a dashboard.
// Every answer below 500 unless the road asks for a failure; every program's log free of error
// lines the road did not provoke.
//
// The programs' listeners have fixed ports (8000, 8001, 8088, 8889, 8789, ...) that other programs
// on a shared machine may hold: every fixed port of the files moves to a free one, in the
// listeners and in every setting that names it alike, and the programs get databases, a
// nats-server and a redis-server of their own. Nothing else of the files changes.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cloud/config/config.h"
#include "cloud/main/startup.h"
#include "cloud/services/otp/totp.h"
#include "cloud/store/postgres/store.h"
#include "cloud/zarnexrp/fake_agent.h"
#include "cloud/zarnexrp/tunnel_fixture.h"
#include "common/config/envtable.h"
#include "common/crypto/encryption.h"
#include "common/http/test_client.h"
#include "common/log.h"
#include "common/pg/statement.h"
#include "common/process/process.h"
#include "common/uuid.h"
#include "fake_exporter.h"
#include "fixtures.h"
#include "scripted_run.h"
#include "started_backend.h"
#include "support/nats_server.h"
#include "support/pgdb.h"
#include "support/redis_server.h"
#include "support/system.h"

namespace zc::cloud::main {
namespace {

using namespace scripted_run;

// The TOTP code of the user's authenticator (the secret the QR code carries), `step` windows of 30
// seconds from now: a code once taken is not taken again, so each use takes a window of its own.
std::string TotpCode(Programs& s, int64_t user, int step) {
  zc::testing::WaitForTotpWindowRoom();
  auto secret = s.Store().Secrets().Open(s.Text("SELECT secret FROM user_totp WHERE user_id = " + std::to_string(user)));
  EXPECT_TRUE(secret);
  auto key = services::otp::Base32Decode(secret ? *secret : "");
  EXPECT_TRUE(key);
  return services::otp::TOTPCodeAt(key ? *key : "", std::time(nullptr) / 30 + step);
}

// A free port of the run may be another setting's fixed one: moved one after the other, the
// backend's new port 23706 would have gone along with the dictionary's move to 23707, and two
// listeners of zarnexdata would have shared it.
TEST(FirstSteps, TheFilesPortsAreMovedAllAtOnce) {
  Vars vars = {{"BACKEND_PORT", "23701"}, {"DICTIONARY_PORT", "23706"},
               {"BACKEND_URL", "http://127.0.0.1:23701/api/v1/zd-backend"},
               {"BOTH", "127.0.0.1:23706,127.0.0.1:237060,127.0.0.1:23701"}, {"OTHER", "23701x"},
               {"ELSEWHERE", "10.0.0.1:23701"}};
  zc::testing::MovePorts(vars, {{23701, 23706}, {23706, 23707}});
  EXPECT_EQ(vars["BACKEND_PORT"], "23706");
  EXPECT_EQ(vars["DICTIONARY_PORT"], "23707");
  EXPECT_EQ(vars["BACKEND_URL"], "http://127.0.0.1:23706/api/v1/zd-backend");
  EXPECT_EQ(vars["BOTH"], "127.0.0.1:23707,127.0.0.1:237060,127.0.0.1:23706");
  EXPECT_EQ(vars["OTHER"], "23701x");
  EXPECT_EQ(vars["ELSEWHERE"], "10.0.0.1:23701");
}

// The port and the target of a link the back end hands out ("http://127.0.0.1:<port><target>"); port 0
// when it names another host.
std::pair<int, std::string> LinkTarget(const std::string& link) {
  static const std::regex form(R"(^http://127\.0\.0\.1:([0-9]+)(/.*)$)");
  std::smatch m;
  if (!std::regex_match(link, m, form)) return {0, ""};
  return {std::stoi(m[1].str()), m[2].str()};
}

// The administrator's login (his Authorization header) and a domain connected with his add code
// (its id and its VMS's domain token). A step that fails fails the test, and leaves what it would
// have given empty.
struct AdminSite {
  std::string admin;
  int64_t domain = 0;
  std::string domainToken;
};
AdminSite AdminWithSite(const Programs& s, const Client& c, const std::string& client, const std::string& name) {
  auto v3 = [&](std::string_view method, const std::string& path, const std::string& auth, std::string_view body) {
    return c.Do(s.backend, method, "/api/v3/zc-backend" + path, auth + (body.empty() ? "" : kJSON), body);
  };
  AdminSite out;
  auto login = v3("POST", "/users/login", "",
                  bj::serialize(bj::object{{"email", "Admin1"},
                                           {"password", s.Cloud().at("ZARNEXCLOUD_ADMIN1_PASSWORD")},
                                           {"clientID", client}}));
  EXPECT_EQ(login.status, 200) << login.body;
  out.admin = Bearer(Str(Json(login), "accessToken"));
  auto code = v3("POST", "/domainAddTokens", out.admin, "");
  EXPECT_EQ(code.status, 200) << code.body;
  auto made = v3("POST", "/domains", "",
                 R"({"userCode":")" + Str(Json(code), "token") + R"(","name":")" + name + R"(","systemType":"ZarnexNext"})");
  EXPECT_EQ(made.status, 200) << made.body;
  out.domain = Int(Json(made), "domainId");
  out.domainToken = Str(Json(made), "domainToken");
  return out;
}

// The stored files' road: a site's VMS exports a picture with its domain token, the administrator
// lists it, downloads it by the link the back end gives and deletes it; his avatar's link serves it
// too. The links name the installation's public address (the bundled nginx), which hands them to
// the uploader.
TEST(FirstSteps, TheStoredFilesRoadUnderTheDefaultSetUp) {
  Programs s;
  ASSERT_NO_FATAL_FAILURE(s.Start());
  Client c;
  auto v3 = [&](std::string_view method, const std::string& path, const std::string& auth = "", std::string_view body = "") {
    return c.Do(s.backend, method, "/api/v3/zc-backend" + path, auth + (body.empty() ? "" : kJSON), body);
  };
  auto follow = [&](const std::string& link) {
    auto [port, target] = LinkTarget(link);
    EXPECT_EQ(port, s.nginx) << link;
    return c.Do(port, "GET", target);
  };
  const AdminSite dock = AdminWithSite(s, c, "files", "Dock");
  ASSERT_GT(dock.domain, 0);
  const std::string& admin = dock.admin;
  const int64_t domain = dock.domain;
  const std::string site = "Authorization: " + dock.domainToken + "\r\n";
  auto one = v3("GET", "/domains/" + std::to_string(domain), admin);
  ASSERT_EQ(one.status, 200) << one.body;
  const int64_t node = Int(Json(one), "domainNodeId");

  const fs::path images = s.State() / "images";
  fs::create_directories(images);
  const std::string jpeg = uploader::testing::MakeImage(images, 64, 48, "jpg");
  int64_t file = 0;
  {
    SCOPED_TRACE("the site's export, within the media allowance of a new domain");
    auto exported = c.Do(s.backend, "POST", "/zn/api/v2/mmexport?name=gate.jpg&reason=road",
                         site + "Content-Type: application/octet-stream\r\n", jpeg);
    ASSERT_EQ(exported.status, 200) << exported.body;
    file = Int(Json(exported).at("resultObject"), "id");
    ASSERT_GT(file, 0) << exported.body;
  }
  {
    SCOPED_TRACE("the administrator's list and download, with a role that shows the domain's files");
    auto role = v3("POST", "/roles/domain", admin, R"({"name":"media","permissions":["viewMediaFiles","deleteMediaFiles"]})");
    ASSERT_EQ(role.status, 201) << role.body;
    auto policy = v3("POST", "/policies", admin,
                     fmt::format(R"({{"domainNodeId":{},"roleNodeId":{},"userEmail":"admin1"}})", node, Int(Json(role), "id")));
    ASSERT_EQ(policy.status, 200) << policy.body;
    auto list = c.Do(s.backend, "GET", "/api/v1/domains/" + std::to_string(domain) + "/files", admin);
    ASSERT_EQ(list.status, 200) << list.body;
    ASSERT_EQ(Json(list).at("resultObject").as_array().size(), 1u) << list.body;
    EXPECT_EQ(Int(Json(list).at("resultObject").as_array()[0], "id"), file) << list.body;
    auto meta = c.Do(s.backend, "GET", "/api/v1/files/" + std::to_string(file), admin);
    ASSERT_EQ(meta.status, 200) << meta.body;
    const std::string link = Str(Json(meta).at("resultObject"), "downloadLink");
    auto got = follow(link);
    EXPECT_EQ(got.status, 200) << link;
    EXPECT_EQ(got.body, jpeg) << "the exported bytes";

    auto gone = c.Do(s.backend, "DELETE", "/api/v1/files/" + std::to_string(file), admin);
    EXPECT_EQ(gone.status, 200) << gone.body;
    auto after = c.Do(s.backend, "GET", "/api/v1/domains/" + std::to_string(domain) + "/files", admin);
    ASSERT_EQ(after.status, 200) << after.body;
    EXPECT_TRUE(Json(after).at("resultObject").as_array().empty()) << after.body;
    EXPECT_EQ(follow(link).status, 404) << "the stored bytes are gone";
  }
  {
    SCOPED_TRACE("the administrator's avatar, served by its link");
    auto me = v3("GET", "/me", admin);
    ASSERT_EQ(me.status, 200) << me.body;
    const int64_t id = Int(Json(me).at("user"), "userId");
    auto avatar = c.Do(s.backend, "POST", "/api/v3/zc-backend/users/" + std::to_string(id) + "/avatar",
                       admin + "Content-Type: image/jpeg\r\n", jpeg);
    ASSERT_EQ(avatar.status, 200) << avatar.body;
    auto got = follow(Str(Json(avatar), "downloadLink"));
    EXPECT_EQ(got.status, 200) << avatar.body;
    EXPECT_TRUE(uploader::testing::IsJPEG(got.body));
  }
}

// A stored file of some megabytes downloaded through the public address by a client slower than
// the uploader: nginx passes the answer at the client's pace through its memory buffers, never
// through a file of its temporary folder, whose full disk cut such downloads short after their
// 200 (the file arrives whole either way while that disk has room, so what the test looks at is
// whether nginx wrote the answer to a temporary file at all).
TEST(FirstSteps, ADownloadThroughThePublicAddressNeverWaitsInNginxsTemporaryFiles) {
  Programs s;
  ASSERT_NO_FATAL_FAILURE(s.Start());
  Client c;
  const AdminSite yard = AdminWithSite(s, c, "large-files", "Yard");
  ASSERT_GT(yard.domain, 0);
  std::string bytes(6 << 20, '\0');
  uint32_t x = 2463534242u;
  for (char& b : bytes) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b = static_cast<char>(x);
  }
  auto exported = c.Do(s.backend, "POST", "/zn/api/v2/mmexport?name=yard.zip&reason=road",
                       "Authorization: " + yard.domainToken + "\r\nContent-Type: application/octet-stream\r\n", bytes);
  ASSERT_EQ(exported.status, 200) << exported.body;
  const int64_t file = Int(Json(exported).at("resultObject"), "id");
  auto one = c.Do(s.backend, "GET", "/api/v3/zc-backend/domains/" + std::to_string(yard.domain), yard.admin);
  ASSERT_EQ(one.status, 200) << one.body;
  auto role = c.Do(s.backend, "POST", "/api/v3/zc-backend/roles/domain", yard.admin + kJSON,
                   R"({"name":"yard-media","permissions":["viewMediaFiles"]})");
  ASSERT_EQ(role.status, 201) << role.body;
  auto policy = c.Do(s.backend, "POST", "/api/v3/zc-backend/policies", yard.admin + kJSON,
                     fmt::format(R"({{"domainNodeId":{},"roleNodeId":{},"userEmail":"admin1"}})",
                                 Int(Json(one), "domainNodeId"), Int(Json(role), "id")));
  ASSERT_EQ(policy.status, 200) << policy.body;
  auto meta = c.Do(s.backend, "GET", "/api/v1/files/" + std::to_string(file), yard.admin);
  ASSERT_EQ(meta.status, 200) << meta.body;
  auto [port, target] = LinkTarget(Str(Json(meta).at("resultObject"), "downloadLink"));
  ASSERT_EQ(port, s.nginx);
  const fs::path got = s.State() / "yard.zip";
  // About three seconds at this pace, where the uploader gives it all in a fraction of one.
  auto fetched = zc::testing::RunShell(fmt::format("curl -sS --limit-rate 2M -o '{}' -w '%{{http_code}}' 'http://127.0.0.1:{}{}'",
                                                   got.string(), port, target));
  EXPECT_EQ(fetched.status, 0) << fetched.out;
  EXPECT_EQ(fetched.out, "200");
  EXPECT_TRUE(Slurp(got) == bytes) << "the download is not the stored file (" << fs::file_size(got) << " bytes)";
  const std::string log = s.NginxLog();
  EXPECT_EQ(log.find("buffered to a temporary file"), std::string::npos) << log;
}

// A password forgotten and set again by the link of a mail, and a user made without one who logs in
// with the mailed one: the job runner mails through the SMTP sink that scripts/run starts, with the
// set-up's templates. The recovery link names the installation's public address and carries the
// token that sets the new password, once.
TEST(FirstSteps, ThePasswordRecoveryRoadUnderTheDefaultSetUp) {
  Programs s;
  ASSERT_NO_FATAL_FAILURE(s.Start());
  Client c;
  auto v3 = [&](std::string_view method, const std::string& path, const std::string& auth = "", std::string_view body = "") {
    return c.Do(s.backend, method, "/api/v3/zc-backend" + path, auth + (body.empty() ? "" : kJSON), body);
  };
  auto login = [&](const std::string& email, const std::string& password) {
    return v3("POST", "/users/login", "",
              bj::serialize(bj::object{{"email", email}, {"password", password}, {"clientID", "mail"}}));
  };
  auto mails = [&](const std::string& address, size_t count) {
    std::vector<std::string> got;
    EXPECT_TRUE(zc::testing::Eventually([&] { return (got = SinkMailsTo(address)).size() >= count; }))
        << got.size() << " mails to " << address << "\n" << s.CloudOut().substr(0, 2000);
    return got;
  };
  auto admin = login("Admin1", s.Cloud().at("ZARNEXCLOUD_ADMIN1_PASSWORD"));
  ASSERT_EQ(admin.status, 200) << admin.body;
  const std::string user = "forgetful-" + std::to_string(::getpid()) + "-" + *NewUUIDv4() + "@example.test";
  auto made = v3("POST", "/users", Bearer(Str(Json(admin), "accessToken")),
                 bj::serialize(bj::object{{"login", user}, {"password", "First-Passw0rd!"}}));
  ASSERT_EQ(made.status, 200) << made.body;
  auto welcome = mails(user, 1);
  ASSERT_EQ(welcome.size(), 1u);
  EXPECT_NE(welcome[0].find("Subject: Successful registration"), std::string::npos) << welcome[0];

  auto asked = v3("POST", "/users/passwordRecovery", "", "\"" + user + "\"");
  ASSERT_EQ(asked.status, 201) << asked.body;
  auto got = mails(user, 2);
  ASSERT_EQ(got.size(), 2u);
  static const std::regex link(R"re(href="http://127\.0\.0\.1:([0-9]+)/recoveryConfirmation\?token=([A-Za-z0-9]+)")re");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(got[1], m, link)) << got[1];
  EXPECT_EQ(std::stoi(m[1].str()), s.nginx) << "the link names the public address";
  const std::string token = m[2].str();

  auto set = v3("POST", "/users/recoveryConfirmation", "",
                bj::serialize(bj::object{{"clientID", "mail"}, {"confirmToken", token}, {"newPassword", "Second-Passw0rd!"}}));
  EXPECT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(login(user, "First-Passw0rd!").status, 401);
  EXPECT_EQ(login(user, "Second-Passw0rd!").status, 200);
  auto again = v3("POST", "/users/recoveryConfirmation", "",
                  bj::serialize(bj::object{{"clientID", "mail"}, {"confirmToken", token}, {"newPassword", "Third-Passw0rd!"}}));
  EXPECT_EQ(again.status, 400) << again.body;
  EXPECT_EQ(ErrorKey(again), "error.confirm.token.already.used");
  EXPECT_EQ(login(user, "Second-Passw0rd!").status, 200);
  auto changed = mails(user, 3);
  ASSERT_EQ(changed.size(), 3u);
  EXPECT_NE(changed[2].find("Subject: Account Password Was Changed"), std::string::npos) << changed[2];

  // A user made without a password is mailed the one made for him, logs in with it and sets his own.
  const std::string invited = "invited-" + std::to_string(::getpid()) + "-" + *NewUUIDv4() + "@example.test";
  auto made_bare = v3("POST", "/users", Bearer(Str(Json(admin), "accessToken")), bj::serialize(bj::object{{"login", invited}}));
  ASSERT_EQ(made_bare.status, 200) << made_bare.body;
  auto setup = mails(invited, 1);
  ASSERT_EQ(setup.size(), 1u);
  const auto from = setup[0].find("with the password "), to = setup[0].find(" and set one of your own");
  ASSERT_TRUE(from != std::string::npos && to != std::string::npos && to > from) << setup[0];
  std::string given = setup[0].substr(from + 18, to - from - 18);
  for (auto [escaped, plain] : std::vector<std::pair<std::string, std::string>>{
           {"&lt;", "<"}, {"&gt;", ">"}, {"&#34;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}}) {
    for (size_t at; (at = given.find(escaped)) != std::string::npos;) given.replace(at, escaped.size(), plain);
  }
  auto first = login(invited, given);
  ASSERT_EQ(first.status, 200) << first.body << " with " << given;
  auto own = v3("POST", "/users/changePassword", Bearer(Str(Json(first), "accessToken")),
                bj::serialize(bj::object{{"clientId", "mail"}, {"oldPassword", given}, {"newPassword", "Own-Passw0rd!"}}));
  EXPECT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(login(invited, "Own-Passw0rd!").status, 200);
}

// A sign-up is mailed its confirmation in every locale the back end knows, and in an unknown one:
// the set-up's English templates serve the locales it has no templates of, where a locale of the
// back end's with no template set answered 201 and mailed nothing.
TEST(FirstSteps, ASignUpInEveryLocaleIsMailedItsConfirmationUnderTheDefaultSetUp) {
  Programs s;
  ASSERT_NO_FATAL_FAILURE(s.Start());
  Client c;
  static const std::regex link(R"re(href="http://127\.0\.0\.1:([0-9]+)/[^"]*token=[A-Za-z0-9]+)re");
  std::vector<std::pair<std::string, std::string>> asked;
  for (const char* locale : {"en", "ru", "pt", "ko", "de"}) {
    const std::string address = std::string("signup-") + locale + "-" + std::to_string(::getpid()) + "-" +
                                *NewUUIDv4() + "@example.test";
    auto made = c.Do(s.backend, "POST", "/api/v3/zc-backend/users/signup", kJSON,
                     bj::serialize(bj::object{
                         {"clientID", "web"}, {"email", address}, {"password", "Signup-Passw0rd!"}, {"locale", locale}}));
    ASSERT_EQ(made.status, 201) << locale << ": " << made.body;
    asked.emplace_back(locale, address);
  }
  for (const auto& [locale, address] : asked) {
    SCOPED_TRACE(locale);
    std::vector<std::string> got;
    EXPECT_TRUE(zc::testing::Eventually([&] { return !(got = SinkMailsTo(address)).empty(); }, 90s))
        << "no confirmation mailed\n" << s.CloudOut().substr(0, 3000);
    if (got.empty()) continue;
    EXPECT_EQ(got.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(got[0], m, link)) << got[0];
    EXPECT_EQ(std::stoi(m[1].str()), s.nginx) << "the link names the public address";
  }
}

// The queue server comes back without its store (a lost disk) under the running programs: every
// stream and consumer is gone. local-zarnexcloud, not restarted, says it is not ready while the
// server is away and ready once it is back, and the job runner in it sends the mail of a password
// recovery asked then: the back end's publish makes the mails' stream anew, and the runner's
// consumer is made again on it.
TEST(FirstSteps, MailsAreSentAgainAfterTheQueueServerLosesItsStore) {
  zc::testing::NatsServer nats;
  ASSERT_TRUE(nats.Start());
  Programs s(nats.URL());
  ASSERT_NO_FATAL_FAILURE(s.Start());
  Client c;
  auto v3 = [&](std::string_view method, const std::string& path, const std::string& auth = "", std::string_view body = "") {
    return c.Do(s.backend, method, "/api/v3/zc-backend" + path, auth + (body.empty() ? "" : kJSON), body);
  };
  auto ready = [&] { return c.Do(s.backend, "GET", "/api/v3/zc-backend/ready", "", "", true); };
  auto mails = [&](const std::string& address, size_t count) {
    std::vector<std::string> got;
    EXPECT_TRUE(zc::testing::Eventually([&] { return (got = SinkMailsTo(address)).size() >= count; }, 90s))
        << got.size() << " mails to " << address << "\n" << s.CloudOut().substr(0, 4000);
    return got;
  };
  auto admin = v3("POST", "/users/login", "",
                  bj::serialize(bj::object{{"email", "Admin1"},
                                           {"password", s.Cloud().at("ZARNEXCLOUD_ADMIN1_PASSWORD")},
                                           {"clientID", "mail"}}));
  ASSERT_EQ(admin.status, 200) << admin.body;
  const std::string user = "wiped-" + std::to_string(::getpid()) + "-" + *NewUUIDv4() + "@example.test";
  auto made = v3("POST", "/users", Bearer(Str(Json(admin), "accessToken")),
                 bj::serialize(bj::object{{"login", user}, {"password", "First-Passw0rd!"}}));
  ASSERT_EQ(made.status, 200) << made.body;
  ASSERT_EQ(mails(user, 1).size(), 1u);
  EXPECT_TRUE(zc::testing::Eventually([&] { return ready().status == 200; })) << ready().body;

  nats.Stop();
  http::testing::Response away;
  EXPECT_TRUE(zc::testing::Eventually([&] { return (away = ready()).status == 503; })) << away.body;
  EXPECT_EQ(ErrorKey(away), "error.queue.unavailable") << away.body;
  nats.WipeStore();
  ASSERT_TRUE(nats.Start());
  http::testing::Response back;
  EXPECT_TRUE(zc::testing::Eventually([&] { return (back = ready()).status == 200; }, 90s)) << back.body;

  auto asked = v3("POST", "/users/passwordRecovery", "", "\"" + user + "\"");
  ASSERT_EQ(asked.status, 201) << asked.body;
  auto got = mails(user, 2);
  ASSERT_EQ(got.size(), 2u) << "the mail asked for after the loss was never sent";
  EXPECT_NE(got[1].find("recoveryConfirmation?token="), std::string::npos) << got[1];
  EXPECT_EQ(ready().status, 200) << ready().body;
}

// The mails of work answered while nats-server is away, when local-zarnexcloud is killed
// (SIGKILL: a crash, an OOM kill, a service manager's hard stop) before the server is back: the
// program started again sends them, each once.
TEST(FirstSteps, MailsAnsweredWhileTheQueueServerIsAwayOutliveTheBackEndsKill) {
  zc::testing::NatsServer nats;
  ASSERT_TRUE(nats.Start());
  Programs s(nats.URL());
  ASSERT_NO_FATAL_FAILURE(s.Start());
  Client c;
  auto v3 = [&](std::string_view method, const std::string& path, const std::string& auth = "", std::string_view body = "",
                bool fails = false) {
    return c.Do(s.backend, method, "/api/v3/zc-backend" + path, auth + (body.empty() ? "" : kJSON), body, fails);
  };
  auto ready = [&] { return c.Do(s.backend, "GET", "/api/v3/zc-backend/ready", "", "", true); };
  auto admin = v3("POST", "/users/login", "",
                  bj::serialize(bj::object{{"email", "Admin1"},
                                           {"password", s.Cloud().at("ZARNEXCLOUD_ADMIN1_PASSWORD")},
                                           {"clientID", "mail"}}));
  ASSERT_EQ(admin.status, 200) << admin.body;
  const std::string tag = "killed-" + std::to_string(::getpid()) + "-" + *NewUUIDv4();
  const std::string user = tag + "-forgetful@example.test";
  auto made = v3("POST", "/users", Bearer(Str(Json(admin), "accessToken")),
                 bj::serialize(bj::object{{"login", user}, {"password", "First-Passw0rd!"}}));
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_TRUE(zc::testing::Eventually([&] { return SinkMailsTo(user).size() == 1; }, 90s));

  nats.Stop();
  http::testing::Response away;
  EXPECT_TRUE(zc::testing::Eventually([&] { return (away = ready()).status == 503; })) << away.body;
  auto asked = v3("POST", "/users/passwordRecovery", "", "\"" + user + "\"");
  ASSERT_EQ(asked.status, 201) << asked.body;
  // A user made meanwhile is answered 200 with his welcome mail to come, or asked to come again.
  const std::string newcomer = tag + "-newcomer@example.test";
  auto welcomed = v3("POST", "/users", Bearer(Str(Json(admin), "accessToken")),
                     bj::serialize(bj::object{{"login", newcomer}, {"password", "First-Passw0rd!"}}), true);
  ASSERT_TRUE(welcomed.status == 200 || welcomed.status == 503) << welcomed.status << " " << welcomed.body;
  ASSERT_NO_FATAL_FAILURE(s.KillCloud());
  ASSERT_TRUE(nats.Start());
  ASSERT_NO_FATAL_FAILURE(s.StartCloud());

  std::vector<std::string> got;
  EXPECT_TRUE(zc::testing::Eventually([&] { return (got = SinkMailsTo(user)).size() >= 2; }, 90s))
      << "the recovery mail answered 201 was lost with the killed program\n" << s.CloudOut().substr(0, 4000);
  const size_t welcomes = welcomed.status == 200 ? 1 : 0;
  EXPECT_TRUE(zc::testing::Eventually([&] { return SinkMailsTo(newcomer).size() >= welcomes; }, 90s))
      << "the welcome mail answered 200 was lost with the killed program";
  std::this_thread::sleep_for(1s);
  got = SinkMailsTo(user);
  // The recovery mail answered while the server was away goes once. (The welcome mail, sent before
  // the server went, may go again should the server have gone before it kept its acknowledgement:
  // a mail server's delivery cannot be undone, and that is no mail of this outage.)
  const auto recoveries = std::count_if(got.begin(), got.end(), [](const std::string& m) {
    return m.find("recoveryConfirmation?token=") != std::string::npos;
  });
  std::string all;
  for (const auto& m : got) all += m.substr(0, 400) + "\n---\n";
  EXPECT_EQ(recoveries, 1) << all;
  EXPECT_LE(got.size(), 3u) << all;
  EXPECT_EQ(SinkMailsTo(newcomer).size(), welcomes);
}

// The whole set-up while its nats-server and its Redis (the test's own) go away and come back:
// killed, stopped, frozen, Redis started again empty, Redis frozen. Every event a site pushed and
// was answered 200 for is stored, and every user the administrator made (answered 200) gets his
// mail once, without a program started again. While a server is away an answer is an error the
// caller can tell (a 503 of the supplier or the back end), never a 200 for what is then lost.
TEST(FirstSteps, WhatTheSetUpAcknowledgedArrivesThroughItsServersOutages) {
  zc::testing::NatsServer nats;
  ASSERT_TRUE(nats.Start());
  zc::testing::RedisServer redis;
  ASSERT_TRUE(redis.Start());
  Programs s(nats.URL(), nullptr, redis.Port());
  ASSERT_NO_FATAL_FAILURE(s.Start());
  Client c;
  auto v3 = [&](std::string_view method, const std::string& path, const std::string& auth = "", std::string_view body = "",
                bool fails = false) {
    return c.Do(s.backend, method, "/api/v3/zc-backend" + path, auth + (body.empty() ? "" : kJSON), body, fails);
  };
  const AdminSite harbour = AdminWithSite(s, c, "outages", "Harbour");
  ASSERT_FALSE(harbour.domainToken.empty());
  const std::string& admin = harbour.admin;
  const std::string& domainToken = harbour.domainToken;

  const std::string tag = "outage-" + std::to_string(::getpid()) + "-" + *NewUUIDv4();
  std::vector<std::string> pushed, made;
  int n = 0;
  // One event pushed by the site; while a server is away it may be refused, with the supplier's
  // word to push it again.
  auto push = [&](bool away) {
    const std::string name = tag + "-e" + std::to_string(++n);
    auto r = c.Do(s.supplier, "POST", "/api/v1/data/any/push", Bearer(domainToken) + kJSON,
                  R"([{"type":"motion","object_class":")" + name + R"(","time_utc":"2024-05-10T12:00:00"}])", away);
    if (r.status == 200) {
      pushed.push_back(name);
    } else {
      EXPECT_TRUE(away && r.status == 503) << r.status << " " << r.body;
    }
    return r.status;
  };
  // One user made by the administrator, whose mail must come; while a server is away the back end
  // may ask to come again.
  auto make = [&](bool away) {
    const std::string user = tag + "-u" + std::to_string(++n) + "@example.test";
    auto r = v3("POST", "/users", admin, bj::serialize(bj::object{{"login", user}, {"password", "First-Passw0rd!"}}), away);
    if (r.status == 200) {
      made.push_back(user);
    } else {
      EXPECT_TRUE(away && r.status == 503) << r.status << " " << r.body;
    }
  };

  struct Away {
    const char* how;
    std::function<void()> leave, back;
  };
  const std::vector<Away> outages = {
      {"nats-server killed", [&] { nats.Kill(); }, [&] { ASSERT_TRUE(nats.Start()); }},
      {"nats-server stopped", [&] { nats.Stop(); }, [&] { ASSERT_TRUE(nats.Start()); }},
      {"nats-server frozen", [&] { nats.Freeze(); }, [&] { nats.Thaw(); }},
      {"Redis started again empty", [&] { redis.Stop(); }, [&] { ASSERT_TRUE(redis.Restart()); }},
      {"Redis frozen", [&] { redis.Pause(); }, [&] { redis.Resume(); }},
  };
  for (const auto& away : outages) {
    SCOPED_TRACE(away.how);
    // Answered just before the server goes: the last of these are what a lost store would lose.
    for (int i = 0; i < 20; ++i) ASSERT_EQ(push(false), 200);
    make(false);
    away.leave();
    push(true);
    make(true);
    away.back();
    // Served again by the same programs.
    EXPECT_TRUE(zc::testing::Eventually([&] { return push(true) == 200; }, 90s));
    make(false);
    ASSERT_TRUE(s.Running()) << s.CloudOut().substr(0, 4000) << s.DataOut().substr(0, 4000);
  }

  // Every event answered 200 is stored.
  std::map<std::string, int> stored;
  auto read = [&] {
    auto got = zc::testing::RunShell("psql '" + s.DataDB() + "' -qAt -c \"SELECT substring(e::text from '" + tag +
                                     "-e[0-9]+'), count(*) FROM events e WHERE e::text LIKE '%" + tag + "-e%' GROUP BY 1\"");
    stored.clear();
    std::istringstream in(got.out);
    for (std::string line; std::getline(in, line);) {
      if (auto bar = line.find('|'); bar != std::string::npos) stored[line.substr(0, bar)] = std::atoi(line.c_str() + bar + 1);
    }
    return std::all_of(pushed.begin(), pushed.end(), [&](const std::string& e) { return stored.count(e) != 0; });
  };
  EXPECT_TRUE(zc::testing::Eventually(read, 90s)) << [&] {
    std::string lost;
    for (const auto& e : pushed) {
      if (stored.count(e) == 0) lost += e + " ";
    }
    return "answered 200 and never stored: " + lost;
  }();
  // Every user made gets his mail, once.
  for (const auto& user : made) {
    EXPECT_TRUE(zc::testing::Eventually([&] { return !SinkMailsTo(user).empty(); }, 90s)) << user << " was never mailed";
  }
  std::this_thread::sleep_for(1s);
  for (const auto& user : made) EXPECT_EQ(SinkMailsTo(user).size(), 1u) << user;
  EXPECT_TRUE(s.Running());
}

// A scheduled report as its owner and its recipients meet it: the administrator, signed in to the
// back end, orders a report by mail from zarnexdata's scheduler; at its firing the exporter (a
// service outside the system, played by a loopback peer) renders it, the back end stores it, and
// the job runner mails each recipient through the SMTP sink. The mail's links name the
// installation's public address: the download link gives the archive, and the unsubscribe link
// takes the recipient off the task. A recipient whose address the mail service reported as
// bouncing (blocked through its hook, here named in other letter case) gets none.
TEST(FirstSteps, TheScheduledReportRoadUnderTheDefaultSetUp) {
  data::testing::FakeExporter exporter;
  Programs s;
  s.SetData("ZARNEXDATA_EXPORTER_URL", exporter.URL());
  s.SetCloud("ZARNEXCLOUD_EMAIL_MAILJET_HOOK_USER", "hook");
  s.SetCloud("ZARNEXCLOUD_EMAIL_MAILJET_HOOK_PASSWORD", "hook-secret");
  ASSERT_NO_FATAL_FAILURE(s.Start());
  ASSERT_TRUE(zc::testing::Eventually(
      [&] { return s.DataOut().find("Serving zarnex data scheduler at http://") != std::string::npos; }, 60s))
      << s.DataOut();
  Client c;
  auto login = c.Do(s.backend, "POST", "/api/v3/zc-backend/users/login", kJSON,
                    bj::serialize(bj::object{{"email", "Admin1"},
                                             {"password", s.Cloud().at("ZARNEXCLOUD_ADMIN1_PASSWORD")},
                                             {"clientID", "reports"}}));
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string admin = Bearer(Str(Json(login), "accessToken"));
  auto scheduler = [&](std::string_view method, const std::string& path, std::string_view body = "") {
    return c.Do(s.scheduler, method, "/api/v1/zd-scheduler" + path, admin + (body.empty() ? "" : kJSON), body);
  };
  const std::string mark = "reader-" + std::to_string(::getpid()) + "-" + *NewUUIDv4();
  const std::string first = mark + "-1@example.test", second = mark + "-2@example.test";
  const std::string bounced = mark + "-3@example.test";
  auto hook = c.Do(s.backend, "POST", "/api/v1/mailjetEvents",
                   "Authorization: Basic " + encryption::Base64Encode(encryption::AsBytes(std::string("hook:hook-secret"))) +
                       "\r\n" + kJSON,
                   bj::serialize(bj::array{bj::object{{"event", "bounce"}, {"email", bounced}}}));
  ASSERT_EQ(hook.status, 200) << hook.body;
  std::string bounced_typed = bounced;
  std::ranges::transform(bounced_typed, bounced_typed.begin(), [](unsigned char ch) { return std::toupper(ch); });
  // The administrator is known to zarnexdata once the back end's announcement of him is taken.
  http::testing::Response made;
  ASSERT_TRUE(zc::testing::Eventually(
      [&] {
        made = c.Do(s.scheduler, "POST", "/api/v1/zd-scheduler/tasks", admin + kJSON,
                    bj::serialize(bj::object{
                        {"title", "Visitors"}, {"description", "every second"}, {"cronArguments", "* * * * * *"},
                        {"timezone", "Europe/Berlin"}, {"format", "pdf"}, {"type", "reports"},
                        {"payload", bj::object{{"reports_ids", bj::array{"a1000000-0000-4000-8000-000000000001"}},
                                               {"recipient", first + ", " + second + ", " + bounced_typed},
                                               {"locale", "en"}}}}),
                    true);
        return made.status == 200;
      },
      60s, 200ms))
      << made.status << " " << made.body;
  const std::string id = Str(Json(made), "id");
  std::vector<std::string> to_first, to_second;
  EXPECT_TRUE(zc::testing::Eventually(
      [&] { return !(to_first = SinkMailsTo(first)).empty() && !(to_second = SinkMailsTo(second)).empty(); }, 90s))
      << s.DataOut().substr(0, 4000);
  // Once mailed, it fires no more.
  EXPECT_EQ(scheduler("PUT", "/tasks/" + id, R"({"cronArguments":"0 0 0 1 1 *"})").status, 204);
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(SinkMailsTo(bounced).empty() && SinkMailsTo(bounced_typed).empty()) << "a blocked address is mailed";
  ASSERT_FALSE(to_first.empty());
  ASSERT_FALSE(to_second.empty());
  const std::string& mail = to_first[0];
  EXPECT_NE(mail.find("Subject: Report file created"), std::string::npos) << mail;
  EXPECT_EQ(exporter.Calls().empty(), false);

  static const std::regex download(R"re(href="http://127\.0\.0\.1:([0-9]+)(/api/v1/uploader/file/[^"]+)")re");
  static const std::regex unsubscribe(R"re(href="http://127\.0\.0\.1:([0-9]+)(/api/v1/zd-scheduler/tasks/unsubscribe\?sign=[^"]+)")re");
  std::smatch d, u;
  ASSERT_TRUE(std::regex_search(mail, d, download)) << mail;
  ASSERT_TRUE(std::regex_search(mail, u, unsubscribe)) << mail;
  EXPECT_EQ(std::stoi(d[1].str()), s.nginx) << "the download link names the public address";
  EXPECT_EQ(std::stoi(u[1].str()), s.nginx) << "the unsubscribe link names the public address";
  auto archive = c.Do(s.nginx, "GET", d[2].str());
  EXPECT_EQ(archive.status, 200);
  EXPECT_EQ(archive.body, data::testing::FakeExporter::kArchive);

  // The first recipient follows his link: the dashboard page, and the task mails the others only.
  auto left = c.Do(s.nginx, "GET", u[2].str());
  EXPECT_EQ(left.status, 302) << left.body;
  EXPECT_EQ(left.Get("location"), "/dashboard?notifications=unsubscribed");
  auto task = scheduler("GET", "/tasks/" + id);
  ASSERT_EQ(task.status, 200) << task.body;
  bj::value read = Json(task);
  EXPECT_EQ(Str(read.is_object() ? read.as_object()["payload"] : bj::value(), "recipient"), second + "," + bounced_typed)
      << task.body;
  // Only that route of the scheduler is the public's.
  EXPECT_EQ(c.Do(s.nginx, "DELETE", "/api/v1/zd-scheduler/secured/tasks/user/1").status, 404);
  EXPECT_EQ(scheduler("DELETE", "/tasks/" + id).status, 204);
}

TEST(FirstSteps, TheReadmesRoadUnderTheDefaultSetUp) {
  Programs s;
  ASSERT_NO_FATAL_FAILURE(s.Start());
  Client c;
  const std::string adminPass = s.Cloud().at("ZARNEXCLOUD_ADMIN1_PASSWORD");
  auto v3 = [&](std::string_view method, const std::string& path, const std::string& auth = "", std::string_view body = "",
                bool fails = false) {
    return c.Do(s.backend, method, "/api/v3/zc-backend" + path, auth + (body.empty() ? "" : kJSON), body, fails);
  };
  auto login = [&](const std::string& email, const std::string& password, const std::string& client) {
    return v3("POST", "/users/login", "",
              bj::serialize(bj::object{{"email", email}, {"password", password}, {"clientID", client}}));
  };

  std::string admin;
  int64_t adminID = 0;
  {
    SCOPED_TRACE("the administrator's login, through nginx as through the back end");
    // The README's login: version 1, the name as the README writes it.
    auto first = c.Do(s.nginx, "POST", "/api/v1/users/login", kJSON,
                      bj::serialize(bj::object{{"email", "Admin1"}, {"password", adminPass}, {"clientId", "cli"}}));
    ASSERT_EQ(first.status, 200) << first.body;
    admin = Str(Json(first).at("resultObject"), "accessToken");
    ASSERT_FALSE(admin.empty()) << first.body;
    auto me = v3("GET", "/me", Bearer(admin));
    ASSERT_EQ(me.status, 200) << me.body;
    adminID = Int(Json(me).at("user"), "userId");
    ASSERT_GT(adminID, 0) << me.body;
    EXPECT_EQ(login("Admin1", "not-" + adminPass, "cli").status, 401);
  }

  int64_t domain = 0, domainNode = 0;
  std::string domainToken;
  {
    SCOPED_TRACE("a domain and its node: an on-site VMS connected with the administrator's add code");
    auto code = v3("POST", "/domainAddTokens", Bearer(admin));
    ASSERT_EQ(code.status, 200) << code.body;
    auto made = v3("POST", "/domains", "",
                   R"({"userCode":")" + Str(Json(code), "token") + R"(","name":"Harbour","systemType":"ZarnexNext"})");
    ASSERT_EQ(made.status, 200) << made.body;
    domain = Int(Json(made), "domainId");
    domainToken = Str(Json(made), "domainToken");
    ASSERT_GT(domain, 0) << made.body;
    ASSERT_FALSE(domainToken.empty()) << made.body;
    auto one = v3("GET", "/domains/" + std::to_string(domain), Bearer(admin));
    ASSERT_EQ(one.status, 200) << one.body;
    domainNode = Int(Json(one), "domainNodeId");
    ASSERT_GT(domainNode, 0) << one.body;
    auto list = v3("GET", "/domains", Bearer(admin));
    EXPECT_EQ(list.status, 200) << list.body;
    EXPECT_NE(list.body.find("\"Harbour\""), std::string::npos) << list.body;
  }

  {
    SCOPED_TRACE("a domain with a hosted node, which needs the platform calculator the default set-up has not");
    const std::string field = s.Text("SELECT id::text FROM domain_fields WHERE name = 'name'");
    auto hosted = v3("POST", "/domainWithNode", Bearer(admin),
                     R"({"domainManagedFields":[{"id":)" + field + R"(,"value":"Pier"}]})", true);
    EXPECT_EQ(hosted.status, 501) << hosted.body;
    EXPECT_EQ(ErrorKey(hosted), "error.not.implemented") << hosted.body;
    EXPECT_EQ(s.Text("SELECT count(*)::text FROM domain WHERE name LIKE 'Pier%'"), "0") << "nothing made";
  }

  // Users, groups and their rights.
  const std::string tag = std::to_string(::getpid());
  const std::string opEmail = "operator-" + tag + "@example.test", guestEmail = "guest-" + tag + "@example.test";
  std::string opPass = "Operator-Passw0rd!";
  const std::string guestPass = "Guest-Passw0rd!";
  int64_t opID = 0, guestID = 0, region = 0;
  {
    SCOPED_TRACE("users, a group with its global role, a nested domain tree, a role and a policy");
    auto role = v3("POST", "/roles/global", Bearer(admin), R"({"name":"Operators","permissions":["changePassword"]})");
    ASSERT_EQ(role.status, 201) << role.body;
    const int64_t roleID = Int(Json(role), "id");
    auto group = v3("POST", "/user-group", Bearer(admin),
                    R"({"name":"Operators","globalRoleID":)" + std::to_string(roleID) + R"(,"sessionCountWeb":5})");
    ASSERT_EQ(group.status, 200) << group.body;
    const int64_t groupID = Int(Json(group), "id");
    for (auto [email, pass, id] : std::vector<std::tuple<std::string, std::string, int64_t*>>{
             {opEmail, opPass, &opID}, {guestEmail, guestPass, &guestID}}) {
      auto made = v3("POST", "/users", Bearer(admin), R"({"login":")" + email + R"(","password":")" + pass + R"("})");
      ASSERT_EQ(made.status, 200) << made.body;
      *id = Int(Json(made), "id");
      ASSERT_GT(*id, 0) << made.body;
    }
    auto joined = v3("POST", "/user-groups/users", Bearer(admin),
                     fmt::format(R"([{{"userID":{},"groupID":{}}}])", opID, groupID));
    ASSERT_EQ(joined.status, 200) << joined.body;
    auto shift = v3("POST", "/trees/users", Bearer(admin), R"({"name":"Night shift","parentId":1})");
    EXPECT_EQ(shift.status, 200) << shift.body;

    // The domain's node goes below a region of the domain tree; the policy is given on the region.
    auto parents = v3("GET", "/reroz-scope/trees/domains/" + std::to_string(domainNode) + "/parents", Bearer(admin));
    ASSERT_EQ(parents.status, 200) << parents.body;
    ASSERT_TRUE(Json(parents).is_array() && !Json(parents).as_array().empty()) << parents.body;
    const int64_t root = Int(Json(parents).as_array().front(), "id");
    auto north = v3("POST", "/domain-scope/trees/domains", Bearer(admin),
                    R"({"name":"North","parentId":)" + std::to_string(root) + "}");
    ASSERT_EQ(north.status, 200) << north.body;
    region = Int(Json(north), "id");
    auto moved = v3("POST", "/trees/domains/move", Bearer(admin),
                    fmt::format(R"({{"domainNodeIds":[{}],"newParentId":{}}})", domainNode, region));
    ASSERT_EQ(moved.status, 200) << moved.body;
    auto viewer = v3("POST", "/roles/domain", Bearer(admin), R"({"name":"viewer","permissions":["viewWebClient"]})");
    ASSERT_EQ(viewer.status, 201) << viewer.body;
    auto policy = v3("POST", "/policies", Bearer(admin),
                     fmt::format(R"({{"domainNodeId":{},"roleNodeId":{},"userEmail":"{}"}})", region,
                                 Int(Json(viewer), "id"), opEmail));
    ASSERT_EQ(policy.status, 200) << policy.body;
    // The scheme's administrator role does not share lists: the administrator gives himself a role
    // that does, on the region.
    auto lists = v3("POST", "/roles/domain", Bearer(admin),
                    R"({"name":"lists","permissions":["canViewFaceList","canManageFaceList",)"
                    R"("canBindFaceListToDomainNode","canViewLPRList","canManageLPRList","canBindLPRListToDomainNode"]})");
    ASSERT_EQ(lists.status, 201) << lists.body;
    auto mine = v3("POST", "/policies", Bearer(admin),
                   fmt::format(R"({{"domainNodeId":{},"roleNodeId":{},"userEmail":"admin1"}})", region,
                               Int(Json(lists), "id")));
    ASSERT_EQ(mine.status, 200) << mine.body;
  }

  std::string op, opRefresh;
  {
    SCOPED_TRACE("each user sees and does only what he may");
    auto opLogin = login(opEmail, opPass, "op-web");
    ASSERT_EQ(opLogin.status, 200) << opLogin.body;
    op = Str(Json(opLogin), "accessToken");
    auto guestLogin = login(guestEmail, guestPass, "guest-web");
    ASSERT_EQ(guestLogin.status, 200) << guestLogin.body;
    const std::string guest = Str(Json(guestLogin), "accessToken");
    const std::string d = "/domains/" + std::to_string(domain);
    auto opSees = v3("GET", "/domains", Bearer(op));
    EXPECT_EQ(opSees.status, 200) << opSees.body;
    EXPECT_NE(opSees.body.find("\"Harbour\""), std::string::npos) << "the region's policy reaches the domain below it";
    EXPECT_EQ(v3("GET", d, Bearer(op)).status, 200);
    auto guestSees = v3("GET", "/domains", Bearer(guest));
    EXPECT_EQ(guestSees.status, 200) << guestSees.body;
    EXPECT_EQ(guestSees.body.find("\"Harbour\""), std::string::npos) << guestSees.body;
    EXPECT_EQ(v3("GET", d, Bearer(guest)).status / 100, 4);
    auto noUsers = v3("POST", "/users", Bearer(op), R"({"login":"intruder@example.test"})");
    EXPECT_EQ(noUsers.status, 403) << noUsers.body;
    EXPECT_EQ(v3("POST", "/roles/domain", Bearer(op), R"({"name":"mine","permissions":["viewWebClient"]})").status, 403);
    EXPECT_EQ(v3("GET", d).status, 401);
  }

  {
    SCOPED_TRACE("a password change");
    const std::string next = "Operator-N3w-Passw0rd!";
    auto wrong = v3("POST", "/users/changePassword", Bearer(op),
                    bj::serialize(bj::object{{"clientId", "op-web"}, {"newPassword", next}, {"oldPassword", "not-it"}}));
    EXPECT_EQ(wrong.status / 100, 4) << wrong.body;
    auto changed = v3("POST", "/users/changePassword", Bearer(op),
                      bj::serialize(bj::object{{"clientId", "op-web"}, {"newPassword", next}, {"oldPassword", opPass}}));
    ASSERT_EQ(changed.status, 200) << changed.body;
    EXPECT_EQ(login(opEmail, opPass, "op-web").status, 401) << "the old password is gone";
    opPass = next;
    auto again = login(opEmail, opPass, "op-web");
    ASSERT_EQ(again.status, 200) << again.body;
    op = Str(Json(again), "accessToken");
    opRefresh = Str(Json(again), "refreshToken");
  }

  {
    SCOPED_TRACE("TOTP switched on, then a login with a code");
    auto qr = v3("POST", "/users/totp", Bearer(op));
    ASSERT_EQ(qr.status, 200) << qr.body;
    EXPECT_TRUE(Str(Json(qr), "qrCode").starts_with("data:image/png;base64,")) << qr.body;
    auto on = v3("POST", "/users/totp/verify", Bearer(op), R"({"totp":")" + TotpCode(s, opID, -1) + R"("})");
    ASSERT_EQ(on.status, 200) << on.body;
    auto half = login(opEmail, opPass, "op-web");
    ASSERT_EQ(half.status, 200) << half.body;
    EXPECT_EQ(Str(Json(half), "accessToken"), "") << half.body;
    EXPECT_NE(half.body.find("\"needOTPCheck\":true"), std::string::npos) << half.body;
    auto wrong = v3("PATCH", "/users/totp", "", bj::serialize(bj::object{{"clientID", "op-web"}, {"email", opEmail},
                                                                        {"totp", "000000x"}}));
    EXPECT_EQ(wrong.status, 400) << wrong.body;
    auto full = v3("PATCH", "/users/totp", "", bj::serialize(bj::object{{"clientID", "op-web"}, {"email", opEmail},
                                                                       {"totp", TotpCode(s, opID, 0)}}));
    ASSERT_EQ(full.status, 200) << full.body;
    op = Str(Json(full), "accessToken");
    opRefresh = Str(Json(full), "refreshToken");
    ASSERT_FALSE(op.empty()) << full.body;
    ASSERT_FALSE(opRefresh.empty()) << full.body;
  }

  {
    SCOPED_TRACE("a site agent connects through the tunnel, and a user reaches the site");
    // The agent first asks, with its domain token, where and how to dial, and dials as told: the
    // agent side of this set-up has no certificate and speaks plain TCP, so it is told so.
    auto where = v3("POST", "/zrpConn", Bearer(domainToken),
                    R"({"area":"external","acceptZrpTunnelProtocol":["yamux"],)"
                    R"("zrpAgent":{"branchName":"main","buildNumber":"1","planKey":"ZRP","revisionNumber":"r1"}})");
    ASSERT_EQ(where.status, 200) << where.body;
    EXPECT_EQ(Str(Json(where), "connAddr"), "127.0.0.1:" + std::to_string(s.agent)) << where.body;
    const auto told = Json(where);
    const auto* secured = told.is_object() ? told.as_object().if_contains("connSecured") : nullptr;
    ASSERT_TRUE(secured && secured->is_bool()) << where.body;
    EXPECT_FALSE(secured->as_bool()) << "told to dial TLS where none is spoken: " << where.body;
    zrp::testing::Site site;
    zrp::testing::FakeAgent agent(s.agent, {.domain_info = AgentDomainInfo(domain, domainToken), .site_port = site.Port()});
    ASSERT_TRUE(agent.WaitMessage("Agent connected with key " + std::to_string(domain) + "_0_"));
    const std::string base = "/" + s.Cloud().at("ZARNEXRP_SERVER_NAME") + "/" + agent.Key();
    auto through = [&](const std::string& token) {
      return c.Do(s.tunnel_public, "GET", base + "/webclient/index.html", token.empty() ? "" : Bearer(token));
    };
    // The operator's policy on the region gives him the web client of the site below it.
    http::testing::Response reached;
    EXPECT_TRUE(zc::testing::Eventually([&] {
      reached = through(op);
      return reached.status == 200;
    })) << reached.status << " " << reached.body;
    EXPECT_NE(site.LastHeadOf("GET ").find("/webclient/index.html"), std::string::npos);
    EXPECT_EQ(through("").status, 401);
    // His role gives the web client, not the web configurator, in whatever spelling the site's
    // web server (on Windows, blind to letter case and to the slash's direction) would read.
    for (const char* path : {"/configurator/index.html", "/Configurator/index.html", "/webclient%5CCONFIGURATOR/x"}) {
      auto refused = c.Do(s.tunnel_public, "GET", base + path, Bearer(op));
      EXPECT_EQ(refused.status, 403) << path << " " << refused.body;
      EXPECT_EQ(refused.body, "User has no valid permissions to access this url ") << path;
    }
    for (const char* head : {"GET /configurator", "GET /Configurator", "GET /webclient%5C"}) {
      EXPECT_EQ(site.CountOf(head), 0) << head;
    }
    auto guest = login(guestEmail, guestPass, "guest-site");
    EXPECT_EQ(through(Str(Json(guest), "accessToken")).status / 100, 4) << "the guest holds nothing there";
    // A user the administrator deletes reaches the site no more from his next request on, though
    // the tunnel had kept his answer and his access token has not run out.
    const std::string leaverEmail = "leaver-" + tag + "@example.test";
    auto leaverMade = v3("POST", "/users", Bearer(admin),
                         R"({"login":")" + leaverEmail + R"(","password":")" + guestPass + R"("})");
    ASSERT_EQ(leaverMade.status, 200) << leaverMade.body;
    const std::string viewerRole = s.Text("SELECT id::text FROM role_nodes WHERE name = 'viewer'");
    auto leaverPolicy = v3("POST", "/policies", Bearer(admin),
                           fmt::format(R"({{"domainNodeId":{},"roleNodeId":{},"userEmail":"{}"}})", region, viewerRole,
                                       leaverEmail));
    ASSERT_EQ(leaverPolicy.status, 200) << leaverPolicy.body;
    const std::string leaver = Str(Json(login(leaverEmail, guestPass, "leaver-site")), "accessToken");
    EXPECT_TRUE(zc::testing::Eventually([&] { return through(leaver).status == 200; }));
    auto deleted = v3("DELETE", "/users/" + std::to_string(Int(Json(leaverMade), "id")), Bearer(admin));
    ASSERT_EQ(deleted.status, 200) << deleted.body;
    EXPECT_TRUE(zc::testing::Eventually([&] { return through(leaver).status == 401; })) << "the deleted user still reaches the site";
    // The site stays connected until the back end has synchronised it: the security changed
    // before it connected reaches it through the tunnel server's internal API.
    EXPECT_TRUE(zc::testing::Eventually([&] { return site.CountOf("POST /api/v1/cc/domain/security") > 0; }))
        << "the connected site was never given its security";
    EXPECT_TRUE(zc::testing::Eventually(
        [&] { return s.CloudOut().find(R"("msg":"OnDomainWentOnline handler finished")") != std::string::npos; }))
        << "the back end never finished with the site's connection";
  }

  {
    SCOPED_TRACE("refresh and logout");
    auto renewed = v3("POST", "/auth/tokens", Bearer(opRefresh));
    ASSERT_EQ(renewed.status, 200) << renewed.body;
    EXPECT_EQ(v3("POST", "/auth/tokens", Bearer(opRefresh)).status, 401) << "a refresh token serves once";
    const std::string renewedAccess = Str(Json(renewed), "accessToken");
    EXPECT_EQ(v3("GET", "/me", Bearer(renewedAccess)).status, 200);
    auto out = v3("POST", "/users/logout", Bearer(renewedAccess));
    ASSERT_EQ(out.status, 200) << out.body;
    EXPECT_EQ(v3("GET", "/me", Bearer(renewedAccess)).status, 401);
  }

  {
    SCOPED_TRACE("a plate list with a CSV import and export that round-trip");
    const std::string csv = "B200,visitor\nC300,,2099-01-01T00:00:00Z\n";
    std::string exported;
    for (const char* name : {"Gate", "Gate copy"}) {
      auto made = v3("POST", "/lpr/list", Bearer(admin), bj::serialize(bj::object{{"name", name}}));
      ASSERT_EQ(made.status, 201) << made.body;
      const std::string path = "/lpr/list/" + std::to_string(Int(Json(made), "id"));
      auto import = c.Do(s.backend, "POST", "/api/v3/zc-backend" + path + "/import/csv",
                         Bearer(admin) + "Content-Type: text/csv\r\n", exported.empty() ? csv : exported);
      ASSERT_EQ(import.status, 201) << import.body;
      std::string state;
      ASSERT_TRUE(zc::testing::Eventually([&] {
        state = Str(Json(v3("GET", "/lpr/list/import/task", Bearer(admin))), "status");
        return state != "running";
      }));
      EXPECT_EQ(state, "done");
      EXPECT_EQ(v3("DELETE", "/lpr/list/import/task", Bearer(admin)).status, 200);
      auto out = v3("GET", path + "/csv", Bearer(admin));
      ASSERT_EQ(out.status, 200) << out.body;
      EXPECT_NE(out.body.find("B200"), std::string::npos) << out.body;
      EXPECT_NE(out.body.find("C300,,2099-01-01T00:00:00Z"), std::string::npos) << out.body;
      if (exported.empty()) {
        exported = out.body;
      } else {
        EXPECT_EQ(out.body, exported) << "what was exported imports as it was";
      }
    }
  }

  const fs::path images = s.State() / "images";
  fs::create_directories(images);
  const std::string png = uploader::testing::MakeImage(images, 320, 240, "png");
  {
    SCOPED_TRACE("a face list with a photo, which the domain's VMS fetches");
    auto made = c.Do(s.backend, "POST", "/api/v1/faceLists", Bearer(admin) + kJSON, R"({"name":"VIP"})");
    ASSERT_EQ(made.status, 201) << made.body;
    const int64_t list = Int(Json(made).at("resultObject"), "id");
    auto photo = c.Do(s.backend, "POST", "/api/v1/faceLists/" + std::to_string(list) + "/faces?name=Ann%20Lee",
                      Bearer(admin) + "Content-Type: image/png\r\n", png);
    ASSERT_EQ(photo.status, 201) << photo.body;
    auto bound = v3("POST", "/faces/list/bindToDomainNodes", Bearer(admin),
                    fmt::format(R"({{"faceListIds":[{}],"domainNodesIDs":[{}]}})", list, domainNode));
    ASSERT_EQ(bound.status, 200) << bound.body;
    auto diff = v3("GET", "/faces/diff?serverName=srv-1", "Authorization: " + domainToken + "\r\n");
    ASSERT_EQ(diff.status, 200) << diff.body;
    const bj::value changes = Json(diff);
    const auto& faces = changes.at("faces").at("changed").as_array();
    ASSERT_EQ(faces.size(), 1u) << diff.body;
    const std::string image = Str(faces[0], "imageURL");
    ASSERT_NE(image.find("/api/v1/uploader/file/"), std::string::npos) << image;
    auto fetched = c.Do(s.uploader, "GET", image.substr(image.find("/api/")));
    EXPECT_EQ(fetched.status, 200);
    EXPECT_TRUE(uploader::testing::IsJPEG(fetched.body)) << "stored converted to JPEG";
  }

  {
    SCOPED_TRACE("an upload and its thumbnail, signed with the uploader's secret");
    const std::string secret = s.Uploader().at("UPLOADER_REQUESTS_SIGN_SECRET");
    auto sign = [&](const std::string& text) { return encryption::HMACSHA256URLBase64(secret, text); };
    const std::string size = std::to_string(png.size());
    auto unsigned_ = c.Do(s.uploader, "POST",
                          "/api/v1/uploader/file?fileSize=" + size + "&mimeType=image/png&name=photo.png&type=avatar",
                          "Content-Type: application/octet-stream\r\n", png);
    EXPECT_EQ(unsigned_.status, 403) << unsigned_.body;
    auto stored = c.Do(s.uploader, "POST",
                       "/api/v1/uploader/file?fileSize=" + size + "&mimeType=image/png&name=photo.png&type=avatar",
                       "X-Uploader-Sign: " + sign(size) + "\r\nContent-Type: application/octet-stream\r\n", png);
    ASSERT_EQ(stored.status / 100, 2) << stored.body;
    const std::string key = Str(Json(stored), "key");
    ASSERT_FALSE(key.empty()) << stored.body;
    http::testing::Response thumb;
    EXPECT_TRUE(zc::testing::Eventually([&] {
      thumb = c.Do(s.uploader, "GET", "/api/v1/uploader/file/" + key + "/thumbnail", "X-Uploader-Sign: " + sign(key) + "\r\n");
      return thumb.status == 200;
    })) << thumb.status << " " << thumb.body;
    EXPECT_TRUE(uploader::testing::IsJPEG(thumb.body));
    auto whole = c.Do(s.uploader, "GET", "/api/v1/uploader/file/" + key, "X-Uploader-Sign: " + sign(key) + "\r\n");
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, png);

    // A device's file whose name (500 CJK letters) and type run long is stored whole, and its
    // download through the public address carries them within what nginx takes of an answer's
    // headers: the name cut to 255 bytes with its extension, the type as no type.
    std::string name;
    for (int i = 0; i < 500; ++i) name += "\xe5\x90\x8d";
    name += ".txt";
    const std::string long_type = "text/" + std::string(4000, 'x');
    auto named = c.Do(s.uploader, "POST",
                      "/api/v1/uploader/file?fileSize=3&mimeType=" + http::QueryEscape(long_type) +
                          "&name=" + http::QueryEscape(name) + "&type=t",
                      "X-Uploader-Sign: " + sign("3") + "\r\nContent-Type: application/octet-stream\r\n", "abc");
    ASSERT_EQ(named.status, 200) << named.body;
    const std::string named_key = Str(Json(named), "key");
    auto through = c.Do(s.nginx, "GET", "/api/v1/uploader/file/" + named_key, "X-Uploader-Sign: " + sign(named_key) + "\r\n");
    EXPECT_EQ(through.status, 200) << through.body.substr(0, 300);
    EXPECT_EQ(through.body, "abc");
    EXPECT_EQ(through.Get("content-type"), "application/octet-stream");
    const std::string disposition = through.Get("content-disposition");
    EXPECT_TRUE(disposition.ends_with("%E5%90%8D.txt")) << disposition;
    EXPECT_LE(disposition.size(), 40 + 3 * 255) << disposition;
  }

  {
    SCOPED_TRACE("an event pushed by the site and queried back by the administrator");
    const std::string pushed = "first-steps-" + tag;
    auto push = c.Do(s.supplier, "POST", "/api/v1/data/any/push", Bearer(domainToken) + kJSON,
                     R"([{"type":"motion","object_class":")" + pushed + R"(","time_utc":"2024-05-10T12:00:00"}])");
    ASSERT_EQ(push.status, 200) << push.body;
    const std::string q = R"({"table":"events","fields":[{"field":"event.object.class","alias":"@cls"}],)"
                          R"("filter":{"period":{"type":"forever"}},"limit":5})";
    http::testing::Response rows;
    EXPECT_TRUE(zc::testing::Eventually([&] {
      rows = c.Do(s.query, "POST", "/api/v2/zd-query/query", Bearer(admin) + kJSON, q);
      return rows.body.find(pushed) != std::string::npos;
    })) << rows.status << " " << rows.body;
    auto stranger = login(guestEmail, guestPass, "guest-query");
    auto none = c.Do(s.query, "POST", "/api/v2/zd-query/query", Bearer(Str(Json(stranger), "accessToken")) + kJSON, q);
    EXPECT_EQ(none.body.find(pushed), std::string::npos) << "not the guest's domain: " << none.body;
  }

  {
    SCOPED_TRACE("a report and a dashboard made and deleted");
    const std::string zd = "/api/v1/zd-backend";
    EXPECT_TRUE(zc::testing::Eventually(
        [&] { return c.Do(s.data_backend, "GET", zd + "/userInfo", Bearer(admin), "", true).status == 200; }))
        << "zarnexdata made no account for the administrator";
    // zarnexdata's own nginx, beside its executable, fronts its back end and its query service.
    EXPECT_EQ(c.Do(s.data_nginx, "GET", zd + "/userInfo", Bearer(admin)).status, 200);
    EXPECT_EQ(c.Do(s.data_nginx, "POST", "/api/v2/zd-query/query", Bearer(admin) + kJSON,
                   R"({"table":"events","fields":[{"field":"camera"}],"filter":{"period":{"type":"forever"}},"limit":5})")
                  .status,
              200);
    auto report = c.Do(s.data_backend, "POST", zd + "/reports", Bearer(admin) + kJSON,
                       R"({"name":"First report","presetId":"00e2b668-af77-458c-acd9-78debc9e94da","content":{"a":1}})");
    ASSERT_EQ(report.status, 200) << report.body;
    const std::string reportID = Str(Json(report), "id");
    ASSERT_FALSE(reportID.empty()) << report.body;
    EXPECT_EQ(c.Do(s.data_backend, "DELETE", zd + "/reports/" + reportID, Bearer(admin)).status, 204);
    EXPECT_EQ(c.Do(s.data_backend, "GET", zd + "/reports/" + reportID + "/content", Bearer(admin)).status, 404);
    auto dash = c.Do(s.data_backend, "POST", zd + "/dashboards", Bearer(admin) + kJSON,
                     R"({"title":"First","description":"D","tags":"road","lang":"en","revision":"r1","version":2,"widgets":[],"layout":{"lg":[]}})");
    ASSERT_EQ(dash.status, 200) << dash.body;
    const std::string dashID = Str(Json(dash), "id");
    ASSERT_FALSE(dashID.empty()) << dash.body;
    EXPECT_EQ(c.Do(s.data_backend, "DELETE", zd + "/dashboards/" + dashID, Bearer(admin)).status / 100, 2);
    EXPECT_EQ(c.Do(s.data_backend, "GET", zd + "/dashboards/" + dashID, Bearer(admin)).status, 404);

    // A published dashboard another user installed leaves his list, widgets and all, once its owner
    // makes it private again, and comes back when it is published anew.
    const std::string guest = Str(Json(login(guestEmail, guestPass, "guest-board")), "accessToken");
    EXPECT_TRUE(zc::testing::Eventually(
        [&] { return c.Do(s.data_backend, "GET", zd + "/userInfo", Bearer(guest), "", true).status == 200; }))
        << "zarnexdata made no account for the guest";
    auto board = [](bool pub, std::string_view widgets) {
      return std::string("{") + (pub ? R"("public":true,)" : "") +
             R"("title":"Harbour board","description":"D","tags":"road","lang":"en","revision":"r1","version":2,)" +
             R"("widgets":)" + std::string(widgets) + "}";
    };
    auto shown = c.Do(s.data_backend, "POST", zd + "/dashboards", Bearer(admin) + kJSON, board(true, "[]"));
    ASSERT_EQ(shown.status, 200) << shown.body;
    const std::string shownID = Str(Json(shown), "id");
    EXPECT_EQ(c.Do(s.data_backend, "PUT", zd + "/dashboards/" + shownID + "/install", Bearer(guest)).status, 200);
    auto guestList = [&] { return c.Do(s.data_backend, "GET", zd + "/users/my/dashboards", Bearer(guest)); };
    EXPECT_NE(guestList().body.find(shownID), std::string::npos) << guestList().body;
    auto hidden = c.Do(s.data_backend, "PUT", zd + "/dashboards/" + shownID, Bearer(admin) + kJSON,
                       board(false, R"(["night plan"])"));
    ASSERT_EQ(hidden.status, 200) << hidden.body;
    auto list = guestList();
    EXPECT_EQ(list.status, 200);
    EXPECT_EQ(list.body.find(shownID), std::string::npos) << list.body;
    EXPECT_EQ(list.body.find("night plan"), std::string::npos) << list.body;
    EXPECT_EQ(c.Do(s.data_backend, "GET", zd + "/dashboards/" + shownID, Bearer(guest)).status, 403);
    ASSERT_EQ(c.Do(s.data_backend, "PUT", zd + "/dashboards/" + shownID, Bearer(admin) + kJSON, board(true, "[]")).status,
              200);
    EXPECT_NE(guestList().body.find(shownID), std::string::npos) << guestList().body;
    EXPECT_EQ(c.Do(s.data_backend, "DELETE", zd + "/dashboards/" + shownID, Bearer(admin)).status / 100, 2);
  }

  {
    SCOPED_TRACE("the served documents");
    EXPECT_EQ(v3("GET", "/about").status, 200);
    for (auto [port, path] : std::vector<std::pair<int, std::string>>{
             {s.backend, "/api/v3/zc-backend/swagger"},
             {s.nginx, "/api/v3/zc-backend/swagger"},
             {s.uploader, "/api/v1/uploader/swagger"},
             {s.query, "/swagger.json"},
             {s.data_backend, "/swagger.json"},
             {s.dictionary, "/swagger.json"},
             {s.supplier, "/swagger.json"},
             {s.scheduler, "/api/v1/zd-scheduler/swagger"}}) {
      SCOPED_TRACE(path);
      auto doc = c.Do(port, "GET", path);
      EXPECT_EQ(doc.status, 200);
      EXPECT_TRUE(Json(doc).is_object() && Json(doc).as_object().contains("paths")) << doc.body.substr(0, 200);
    }
  }

  {
    SCOPED_TRACE("zarnexdata stopped first, as Ctrl+C to scripts/run stops it");
    s.StopData();
    // Its nginx went with it; local-zarnexcloud's, which the back end's links name, serves on.
    EXPECT_EQ(c.Do(s.nginx, "GET", "/api/v3/zc-backend/settings").status, 200);
    EXPECT_TRUE(zc::testing::Eventually([&] { return !zc::testing::AcceptsOnLoopback(s.data_nginx); }))
        << "zarnexdata's nginx outlived it";
  }

  s.Stop();
  // Lines the road provokes on purpose, each with its reason.
  const std::vector<std::string> asked = {
      // The road changes the domain's security and shares lists with it before its site connects:
      // each synchronisation finds the domain without a connection (the site is synchronised when
      // it connects).
      "domain not connected",
      // One that crosses the stand-in site's going finds its connection's proxy gone, or, when the
      // agent goes in the middle of the request, gets the tunnel's 502 (the site is synchronised
      // when it connects again).
      R"(failed apply domain sercurity config by HTTP: error entity not found status code: 404, body: Proxy with key )",
      R"(failed apply domain sercurity config by HTTP: error internal error status code: 502, body: )",
      // Requests into the site without a token and with the guest's, who holds nothing there.
      R"("msg":"failed auth public request")",
      R"("msg":"fail send user domains request")",
      // The operator's requests for the web configurator, which his role does not give.
      R"("msg":"failed auth public request: forbidden")",
      // The security synchronisation after the deletion of a user reads the role changes that name
      // him, and finds him gone.
      R"("msg":"user by ID - )",
      // The upload without a sign.
      R"("error":"request sign required","level":"error","msg":"upload authorization failed")",
      // The event is pushed before the configuration sync service holds a mirror of the site's
      // cameras (the stand-in site serves none yet): the supplier stores it without their names.
      R"("msg":"failed to fetch domain cameras from ConfigSync")",
      // The stand-in site's agent tells of no capabilities: the configuration sync service, told
      // the site connected, finds no agent that lists its groups or its cameras.
      R"(nodes with capapabilities [agent.cap.list.groups] not connected)",
      R"(nodes with capapabilities [agent.cap.list.cameras] not connected)",
      // The deletion of the user deleted a moment after his creation, handled (on its own
      // subject) before his creation: it finds no account yet, and its next delivery deletes it.
      R"("error":"failed to get user role and team: user not found","level":"error","msg":"failed to handle user deletion event")",
      R"("consumer-subject":"reroz.user.delete","error":"failed to get user role and team: user not found")",
      // The report and the dashboard asked for after their deletion.
      R"("error":"report not found","level":"error","msg":"failed to get report content")",
      R"("error":"dashboard not found","level":"error","msg":"failed to get dashboard with extended info")",
      // The guest reading the dashboard made private again.
      R"("error":"dashboard access denied","level":"error","msg":"failed to get dashboard with extended info")",
  };
  std::vector<std::string> unasked;
  for (const auto& [name, text] : s.Logs()) {
    for (const auto& line : ErrorLines(name, text)) {
      bool known = false;
      for (const auto& a : asked) known = known || line.find(a) != std::string::npos;
      if (!known) unasked.push_back(line);
    }
  }
  std::string all;
  for (const auto& l : unasked) all += l + "\n";
  EXPECT_TRUE(unasked.empty()) << all;
}

// zarnexdata's services as a client reaches them, directly and through its nginx: the method is
// read in upper case and the path cleaned, so a trailing slash, repeated slashes or dot segments
// reach the route they name; a HEAD where the document has only GET is answered 405 with the
// Allow header and no body.
TEST(FirstSteps, ZarnexdataRoutesTakePathsCleanedAndMethodsInAnyCase) {
  Programs s;
  s.Start();
  struct Surface {
    const char* name;
    int port;
    std::string base;
  } surfaces[] = {{"supplier", s.supplier, "/api/v1/data"},
                  {"dictionary", s.dictionary, "/api/v1/zd-dictionary"},
                  {"query", s.query, "/api/v2/zd-query"},
                  {"back end", s.data_backend, "/api/v1/zd-backend"},
                  {"query through nginx", s.data_nginx, "/api/v2/zd-query"},
                  {"back end through nginx", s.data_nginx, "/api/v1/zd-backend"}};
  for (const auto& surface : surfaces) {
    SCOPED_TRACE(surface.name);
    const std::string& b = surface.base;
    // The services start one after the other, behind the query service that Start waits for.
    ASSERT_TRUE(zc::testing::Eventually([&] {
      try {
        return http::testing::RoundTrip(static_cast<uint16_t>(surface.port),
                                        "GET " + b + "/heartbeat HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
                   .status == 200;
      } catch (const std::exception&) {
        return false;
      }
    }));
    struct Case {
      std::string request;
      int status;
      std::string allow;
      bool versioned;  // the answer is the version record
    } cases[] = {
        {"GET " + b + "/heartbeat", 200, "", false},
        {"GET " + b + "/heartbeat/", 200, "", false},
        {"GET " + b + "//heartbeat", 200, "", false},
        {"GET " + b + "/./heartbeat", 200, "", false},
        {"GET " + b + "/ready/../heartbeat", 200, "", false},
        {"get " + b + "/heartbeat", 200, "", false},
        {"Get " + b + "/", 200, "", true},
        {"GET " + b, 200, "", true},
        {"GET " + b + "/docs/", 200, "", false},
        {"HEAD " + b + "/heartbeat", 405, "GET", false},
        {"DELETE " + b + "/heartbeat/", 405, "GET", false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.request);
      // nginx takes methods in capitals only: its own 400 is no answer of the service.
      const std::string method = c.request.substr(0, c.request.find(' '));
      if (surface.port == s.data_nginx && method.find_first_of("abcdefghijklmnopqrstuvwxyz") != std::string::npos) {
        continue;
      }
      const bool head = method == "HEAD";
      // nginx's location of the query service ends in a slash: it sends the base path without one
      // on to it with a redirect of its own.
      if (surface.port == s.data_nginx && b == "/api/v2/zd-query" && c.request == "GET " + b) continue;
      auto r = http::testing::RoundTrip(static_cast<uint16_t>(surface.port),
                                        c.request + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", head);
      EXPECT_EQ(r.status, c.status) << r.body;
      EXPECT_EQ(r.Get("allow"), c.allow);
      if (head) EXPECT_EQ(r.body, "");
      if (c.versioned) EXPECT_TRUE(r.body.starts_with(R"({"branch":)")) << r.body;
    }
  }
}

}  // namespace
}  // namespace zc::cloud::main
