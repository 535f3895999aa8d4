// A site's whole set-up as `scripts/run --with-zarnexdata` starts it (local-zarnexcloud from its
// main with its tunnel server, configuration sync service, bundled nginx and uploader; zarnexdata
// beside it), every program on the one PostgreSQL (the test's own, as the run has its one server),
// while that server restarts in each way an operator or a crash restarts it. A site is connected
// through the tunnel; its user and its administrator walk every road they take: logins of both
// versions, the camera list, the site's page through the tunnel, the site's call for a sync, its
// events to zarnexdata and their query, an export and an upload, a password recovery mail. While
// the server is away each road is answered come-again (never a 500, never a success that loses
// what it took); once it is back each serves again from the same programs, and what was taken is
// there.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cloud/zarnexrp/fake_agent.h"
#include "cloud/zarnexrp/tunnel_fixture.h"
#include "fixtures.h"
#include "scripted_run.h"
#include "started_backend.h"
#include "support/pgserver.h"
#include "support/system.h"

namespace zc::cloud::main {
namespace {

using namespace scripted_run;

// The administrator with a site connected through the tunnel, on programs started as the run
// starts them.
class Site {
 public:
  explicit Site(Programs& s) : s_(s) {
    auto in = Login();
    EXPECT_EQ(in.status, 200) << in.body;
    admin = Str(Json(in), "accessToken");
    auto code = V3("POST", "/domainAddTokens", Bearer(admin));
    EXPECT_EQ(code.status, 200) << code.body;
    auto made = V3("POST", "/domains", "", R"({"userCode":")" + Str(Json(code), "token") +
                                               R"(","name":"Harbour","systemType":"ZarnexNext"})");
    EXPECT_EQ(made.status, 200) << made.body;
    domain = Int(Json(made), "domainId");
    token = Str(Json(made), "domainToken");
    auto me = V3("GET", "/me", Bearer(admin));
    EXPECT_EQ(me.status, 200) << me.body;
    if (Json(me).is_object() && Json(me).as_object().contains("user")) user = Int(Json(me).at("user"), "userId");
    const std::filesystem::path images = s.State() / "images";
    std::filesystem::create_directories(images);
    jpeg = uploader::testing::MakeImage(images, 64, 48, "jpg");
    agent_ = std::make_unique<zrp::testing::FakeAgent>(
        s.agent, zrp::testing::FakeAgentOptions{.domain_info = AgentDomainInfo(domain, token), .site_port = vms.Port()});
    EXPECT_TRUE(agent_->WaitMessage("Agent connected with key " + std::to_string(domain) + "_"));
    forgetful = "forgetful-" + *NewUUIDv4() + "@example.test";
    auto made_user = V3("POST", "/users", Bearer(admin),
                        bj::serialize(bj::object{{"login", forgetful}, {"password", "First-Passw0rd!"}}));
    EXPECT_EQ(made_user.status, 200) << made_user.body;
  }

  http::testing::Response Do(int port, std::string_view method, const std::string& target, const std::string& headers = "",
                             std::string_view body = "") const {
    // Every answer is judged by the road, a 5xx too.
    return Client{}.Do(port, method, target, headers + (body.empty() ? "" : kJSON), body, true);
  }
  http::testing::Response V3(std::string_view method, const std::string& path, const std::string& headers = "",
                             std::string_view body = "") const {
    return Do(s_.backend, method, "/api/v3/zc-backend" + path, headers, body);
  }
  http::testing::Response Login() const {
    return V3("POST", "/users/login", "",
              bj::serialize(bj::object{{"email", "Admin1"},
                                       {"password", s_.Cloud().at("ZARNEXCLOUD_ADMIN1_PASSWORD")},
                                       {"clientID", "restart"}}));
  }
  std::string TunnelBase() const { return "/" + s_.Cloud().at("ZARNEXRP_SERVER_NAME") + "/" + agent_->Key(); }

  std::string admin, token, jpeg, forgetful;
  int64_t domain = 0, user = 0;
  zrp::testing::Site vms;

 private:
  Programs& s_;
  std::unique_ptr<zrp::testing::FakeAgent> agent_;
};

// A road a user or the site takes, the status it answers when it serves.
struct Road {
  const char* what;
  int serves;
  std::function<http::testing::Response(const std::string& tag)> call;
  // Its answer while the database is away when it takes the work for later (0: none does).
  int kept = 0;
};

std::vector<Road> Roads(Programs& s, Site& site) {
  const std::string admin = Bearer(site.admin), vms = "Authorization: " + site.token + "\r\n";
  return {
      {"log in (version 3)", 200, [&](const std::string&) { return site.Login(); }},
      {"log in (version 1)", 200,
       [&](const std::string&) {
         return site.Do(s.backend, "POST", "/api/v1/users/login", "",
                        bj::serialize(bj::object{{"email", "Admin1"},
                                                 {"password", s.Cloud().at("ZARNEXCLOUD_ADMIN1_PASSWORD")},
                                                 {"clientId", "restart-v1"}}));
       }},
      {"the domain list", 200, [&, admin](const std::string&) { return site.V3("GET", "/domains", admin); }},
      {"the camera list", 200,
       [&, admin](const std::string&) { return site.Do(s.configsync, "GET", "/api/v1/configsync/cameras", admin); }},
      {"the site's call for a sync", 201,
       [&](const std::string&) {
         return site.Do(s.configsync, "POST", "/api/v1/configsync/sync", Bearer(site.token));
       }},
      {"the site's event to zarnexdata", 200,
       [&](const std::string& tag) {
         return site.Do(s.supplier, "POST", "/api/v1/data/any/push", Bearer(site.token),
                        R"([{"type":"motion","object_class":")" + tag + R"(","time_utc":"2024-05-10T12:00:00"}])");
       },
       // The events go to the queue, and the writer stores them once the database is back.
       200},
      {"zarnexdata's query", 200,
       [&, admin](const std::string&) {
         return site.Do(s.query, "POST", "/api/v2/zd-query/query", admin,
                        R"({"table":"events","fields":[{"field":"event.object.class","alias":"@cls"}],)"
                        R"("filter":{"period":{"type":"forever"}},"limit":500})");
       }},
      {"the site's export", 200,
       [&, vms](const std::string& tag) {
         return site.Do(s.backend, "POST", "/zn/api/v2/mmexport?name=" + tag + ".jpg&reason=restart",
                        vms + "Content-Type: application/octet-stream\r\n", site.jpeg);
       }},
      {"an avatar's upload", 200,
       [&, admin](const std::string&) {
         return site.Do(s.backend, "POST", "/api/v3/zc-backend/users/" + std::to_string(site.user) + "/avatar",
                        admin + "Content-Type: image/jpeg\r\n", site.jpeg);
       }},
      {"a password recovery", 201,
       [&](const std::string&) { return site.V3("POST", "/users/passwordRecovery", "", "\"" + site.forgetful + "\""); }},
  };
}

// The walks log in and ask for recoveries more often than the default limits let one address.
void Unlimited(Programs& s) {
  s.SetCloud("ZARNEXCLOUD_RATE_LIMIT_BURST", "1000");
  s.SetCloud("ZARNEXCLOUD_RATE_LIMIT_LIMIT", "100");
  s.SetCloud("ZARNEXCLOUD_AUTH_TOO_MANY_PASSWORD_RESET_ATTEMPTS_LIMIT", "1000");
}

// The roads walked in phases, and what the programs took meanwhile: the events zarnexdata
// acknowledged and the recoveries the back end did.
struct Walker {
  Programs& s;
  Site& site;
  std::vector<Road> roads = Roads(s, site);
  std::set<std::string> taken;
  int asked = 0, n = 0;

  // Each road serves, or (away) is answered come-again. With thaw, a road's answer that does not
  // come within the tests' patience fails the walk, and thaw lets the server go on.
  void Walk(std::string_view phase, bool away, const std::function<void()>& thaw = {}) {
    SCOPED_TRACE(phase);
    for (const auto& road : roads) {
      const std::string tag = fmt::format("restart-{}", ++n);
      auto answer = std::async(std::launch::async, [&] { return road.call(tag); });
      if (thaw && answer.wait_for(zc::testing::kPatience) != std::future_status::ready) {
        ADD_FAILURE() << road.what << ": no answer while the server is frozen";
        thaw();
      }
      auto r = answer.get();
      if (away) {
        if (r.status != road.kept) {
          EXPECT_EQ(r.status, 503) << road.what << ": " << r.body;
          EXPECT_FALSE(r.Get("retry-after").empty()) << road.what << ": come again, but when?";
        }
      } else {
        EXPECT_EQ(r.status, road.serves) << road.what << ": " << r.body;
      }
      if (r.status == 200 && std::string_view(road.what) == "the site's event to zarnexdata") taken.insert(tag);
      if (r.status == 201 && std::string_view(road.what) == "a password recovery") ++asked;
    }
    // The site's page through the tunnel, for a user the tunnel has let through before: it keeps
    // what the back end said of him, and needs no database to let him through again.
    auto page = site.Do(s.tunnel_public, "GET", site.TunnelBase() + "/webclient/index.html", Bearer(site.admin));
    EXPECT_EQ(page.status, 200) << "the site's page: " << page.body;
  }

  // What was taken is there: every event zarnexdata acknowledged, a mail for every recovery (and
  // the one that welcomed the user), and both programs run as they were started.
  void Kept() {
    const auto& query = *std::ranges::find_if(roads, [](const Road& r) { return std::string_view(r.what) == "zarnexdata's query"; });
    http::testing::Response rows;
    EXPECT_TRUE(zc::testing::Eventually([&] {
      rows = query.call("");
      return std::ranges::all_of(taken, [&](const std::string& t) { return rows.body.find("\"" + t + "\"") != std::string::npos; });
    })) << taken.size() << " events taken; " << rows.body;
    std::vector<std::string> mails;
    EXPECT_TRUE(zc::testing::Eventually(
        [&] { return (mails = SinkMailsTo(site.forgetful)).size() >= static_cast<size_t>(asked + 1); }))
        << mails.size() << " mails for " << asked << " recoveries";
    EXPECT_TRUE(s.Running()) << s.CloudOut() << s.DataOut();
  }
};

TEST(SetUpDatabaseRestart, EveryRoadComesAgainWhileTheDatabaseIsAwayAndServesOnceItIsBack) {
  zc::testing::PrivatePostgres pg;
  ASSERT_FALSE(pg.URL().empty());
  Programs s("", &pg);
  Unlimited(s);
  ASSERT_NO_FATAL_FAILURE(s.Start());
  Site site(s);
  ASSERT_FALSE(HasFailure());
  Walker w{s, site};
  w.Walk("started", false);
  ASSERT_NO_FATAL_FAILURE(zc::testing::ThroughEachRestart(
      pg, [&](std::string_view phase) { w.Walk(phase, false); }, [&](std::string_view phase) { w.Walk(phase, true); }));
  pg.Kill();
  w.Walk("killed", true);
  pg.Start();
  w.Walk("started after the kill", false);
  w.Kept();
}

// The server frozen for longer than each program's bound on its requests' waits for the database
// (each made short here): every road is answered come-again once its bound passes, while the
// server stays frozen, and serves again once it goes on.
TEST(SetUpDatabaseRestart, AFrozenDatabaseHoldsEveryRoadNoLongerThanItsBound) {
  zc::testing::PrivatePostgres pg;
  ASSERT_FALSE(pg.URL().empty());
  Programs s("", &pg);
  Unlimited(s);
  s.SetCloud("ZARNEXCLOUD_DB_REQUEST_TIMEOUT", "2s");
  s.SetCloud("CONFIG_SYNC_DB_REQUEST_TIMEOUT", "2s");
  s.SetData("ZARNEXDATA_POSTGRES_REQUEST_TIMEOUT", "2s");
  // The query service waits out its statements' own limit (and 10 s more) on a silent server.
  s.SetData("ZARNEXDATA_QUERY_STATEMENT_TIMEOUT", "2s");
  s.SetUploader("UPLOADER_DB_REQUEST_TIMEOUT_SEC", "2");
  ASSERT_NO_FATAL_FAILURE(s.Start());
  Site site(s);
  ASSERT_FALSE(HasFailure());
  Walker w{s, site};
  w.Walk("started", false);
  pg.Stop();
  w.Walk("frozen", true, [&] { pg.Continue(); });
  pg.Continue();
  w.Walk("going on", false);
  w.Kept();
}

}  // namespace
}  // namespace zc::cloud::main
