// The back end's HTTP assembly: which route groups are mounted, in which order and under which
// settings, how a failing builder stops it, and what the request logger around the router skips.
#include "cloud/handler/reroz/api.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/logmap.h"
#include "support/http_server.h"

namespace zc::reroz {
namespace {

// Builders that note their name when they run and mount one route that answers with it.
struct Recorded {
  // Filled while GetAPI runs the builders, so its order is the mounting order. The builders hold a
  // pointer to this object, which must therefore stay alive and in place until the assembly is
  // done.
  std::vector<std::string> ran;

  // The name is noted when the builder runs, not when a request arrives. The route's handler keeps
  // its own copy of the name and does not touch the record.
  RouteBuilder Plain(std::string name, std::string path) {
    return [this, name, path](const http::RouteGroup& g) {
      ran.push_back(name);
      g.GET(path, [name](http::ResponseWriter& w, http::Request&) { (void)w.Write(name); });
    };
  }
  FallibleRouteBuilder Fallible(std::string name, std::string path, Error fail = {}) {
    return [this, name, path, fail](const http::RouteGroup& g) -> Error {
      // Noted before the failure is looked at, so a builder that fails is still the last entry in
      // ran, though it mounts no route.
      ran.push_back(name);
      if (fail) return fail;
      g.GET(path, [name](http::ResponseWriter& w, http::Request&) { (void)w.Write(name); });
      return {};
    };
  }
  // An empty Error means success, so All() with no arguments gives builders that all succeed. Some
  // paths are relative to a prefix the assembly adds ("/client" answers at /api/v1/client), others
  // are already whole ("/zn/api/v2/zn").
  Builders All(Error trusted_fails = {}, Error oauth_fails = {}) {
    Builders b;
    b.client_routes = Plain("client", "/client");
    b.zn_routes = Plain("zn", "/zn/api/v2/zn");
    // The one builder that gets two groups. It notes a single name, and its two differently named
    // routes show whether the groups were passed in the right order: /zc/v1/s2s and
    // /api/v1/s2s-client.
    b.s2s_routes = [this](const http::RouteGroup& zc_v1, const http::RouteGroup& api_v1) {
      ran.push_back("s2s");
      zc_v1.GET("/s2s", [](http::ResponseWriter& w, http::Request&) { (void)w.Write("s2s"); });
      api_v1.GET("/s2s-client", [](http::ResponseWriter& w, http::Request&) { (void)w.Write("s2s-client"); });
    };
    b.brevik_routes = Plain("brevik", "/api/scim/Users");
    b.trusted_handlers = Fallible("trusted", "/trusted/tokens", trusted_fails);
    b.uploader_client_routes = Plain("uploader-client", "/faces/upload");
    b.uploader_zn_routes = Plain("uploader-zn", "/zn/api/v2/upload");
    b.oauth_handlers = Fallible("oauth", "/.well-known/oauth-authorization-server", oauth_fails);
    return b;
  }
};

// The tests fill this with designated initializers, which must follow the order of the fields
// here. A field left out keeps its default, so each case names only what it changes.
struct Settings {
  std::string project;
  bool darvell = false;
  std::string mode;
  bool oauth = false;
};

cloud::config::Config ConfigOf(const Settings& s) {
  cloud::config::Config cfg;
  cfg.App().AppProjectName = s.project;
  cfg.App().DarvellMode = s.darvell;
  cfg.App().Mode = s.mode;
  cfg.OAuth().Enabled = s.oauth;
  return cfg;
}

const log::LogMap& Logs() {
  static const log::LogMap logs = log::InitLogs("fatal", "", "test");
  return logs;
}

TEST(API, GroupsAreMountedInTheirOrderUnderTheirSettings) {
  // What runs whatever the settings are. The conditional groups fit in at fixed places: brevik
  // after s2s, then trusted, and oauth at the very end.
  const std::vector<std::string> always = {"client", "zn", "s2s", "uploader-client", "uploader-zn"};
  struct Case {
    const char* name;
    Settings settings;
    std::vector<std::string> ran;
  };
  // The project name is compared without its surrounding blanks but with its letter case: " brevik
  // " mounts the group, "Brevik" does not. For the trusted routes either setting is enough, so
  // DarvellMode mounts them even with the mode "prod".
  const Case cases[] = {
      {"defaults", {}, always},
      {"brevik with blanks around it", {.project = " brevik "},
       {"client", "zn", "s2s", "brevik", "uploader-client", "uploader-zn"}},
      {"Brevik in another case", {.project = "Brevik"}, always},
      {"test mode mounts the trusted routes", {.mode = "test"},
       {"client", "zn", "s2s", "trusted", "uploader-client", "uploader-zn"}},
      {"roder mode mounts them too", {.darvell = true, .mode = "prod"},
       {"client", "zn", "s2s", "trusted", "uploader-client", "uploader-zn"}},
      {"production does not", {.mode = "prod"}, always},
      {"the OAuth server comes last", {.oauth = true},
       {"client", "zn", "s2s", "uploader-client", "uploader-zn", "oauth"}},
      {"everything", {.project = "brevik", .mode = "test", .oauth = true},
       {"client", "zn", "s2s", "brevik", "trusted", "uploader-client", "uploader-zn", "oauth"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each case, otherwise the names of earlier cases would pile up in ran.
    Recorded rec;
    auto api = GetAPI(ConfigOf(c.settings), Logs(), v3::Services{}, rec.All());
    ASSERT_TRUE(api.has_value()) << api.error().Message();
    // Comparing the whole list also catches a group mounted twice or one that should be absent.
    EXPECT_EQ(rec.ran, c.ran);
  }
}

TEST(API, RoutesOfEachGroupAnswerUnderTheirPrefix) {
  Recorded rec;
  // These settings switch on each conditional group, so one router can be asked for all the
  // prefixes.
  auto api = GetAPI(ConfigOf({.project = "brevik", .mode = "test", .oauth = true}), Logs(), v3::Services{}, rec.All());
  ASSERT_TRUE(api.has_value()) << api.error().Message();
  zc::testing::LoopbackServer server(api->router);
  struct Case {
    const char* path;
    int status;
    const char* body;
  };
  // The about route comes from none of the recorded builders: the assembly mounts it itself, and
  // its body is left unchecked. The two profiling paths must not be served.
  const Case cases[] = {
      {"/api/v1/client", 200, "client"},
      {"/zn/api/v2/zn", 200, "zn"},
      {"/zc/v1/s2s", 200, "s2s"},
      {"/api/v1/s2s-client", 200, "s2s-client"},
      {"/api/scim/Users", 200, "brevik"},
      {"/api/v1/trusted/tokens", 200, "trusted"},
      {"/api/v1/faces/upload", 200, "uploader-client"},
      {"/zn/api/v2/upload", 200, "uploader-zn"},
      {"/.well-known/oauth-authorization-server", 200, "oauth"},
      {"/api/v3/zc-backend/about", 200, nullptr},
      {"/debug/pprof/", 404, nullptr},
      {"/debug/pprof/allocs", 404, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto resp = server.Do("GET", c.path);
    EXPECT_EQ(resp.status, c.status);
    // A std::string must not be compared with a null pointer, so a case without a body checks the
    // status only.
    if (c.body != nullptr) EXPECT_EQ(resp.body, c.body);
  }
  // Without the settings the conditional groups are not there.
  Recorded plain;
  auto bare = GetAPI(ConfigOf({.mode = "prod"}), Logs(), v3::Services{}, plain.All());
  ASSERT_TRUE(bare.has_value());
  zc::testing::LoopbackServer bare_server(bare->router);
  for (const char* path : {"/api/scim/Users", "/api/v1/trusted/tokens", "/.well-known/oauth-authorization-server"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(bare_server.Do("GET", path).status, 404);
  }
}

TEST(API, AFailingBuilderStopsTheAssemblyWithItsStep) {
  struct Case {
    const char* name;
    bool trusted_fails;
    std::string want;
    std::vector<std::string> ran;
  };
  // The message is the step's own prefix followed by the builder's error. In the first case the
  // OAuth builder would fail too, but the assembly stops at "trusted" and never reaches it, nor
  // the uploaders.
  const Case cases[] = {
      {"trusted", true, "failed init trusted handlers: no signing key", {"client", "zn", "s2s", "trusted"}},
      {"oauth", false, "failed init oauth handlers: bad TTL",
       {"client", "zn", "s2s", "trusted", "uploader-client", "uploader-zn", "oauth"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorded rec;
    Error trusted = c.trusted_fails ? NewError("no signing key") : Error();
    auto api = GetAPI(ConfigOf({.mode = "test", .oauth = true}), Logs(), v3::Services{},
                      rec.All(trusted, NewError("bad TTL")));
    ASSERT_FALSE(api.has_value());
    EXPECT_EQ(api.error().Message(), c.want);
    EXPECT_EQ(rec.ran, c.ran);
  }
}

TEST(API, TheRequestLoggerSkipsOnlyItsExactPaths) {
  Recorded rec;
  Builders b;
  // Only this builder is set. The assembly is expected to succeed with the others left empty.
  b.client_routes = [](const http::RouteGroup& g) {
    g.GET("/about", [](http::ResponseWriter& w, http::Request&) { (void)w.Write("about"); });
    g.GET("/about/", [](http::ResponseWriter& w, http::Request&) { (void)w.Write("about/"); });
  };
  auto api = GetAPI(cloud::config::Config{}, Logs(), v3::Services{}, b);
  ASSERT_TRUE(api.has_value());
  zc::testing::LoopbackServer server(api->router);
  struct Case {
    const char* path;
    bool logged;  // passes the request logger: the request id is echoed
  };
  // The query is not part of the compared path, but a trailing slash is. The last case also ends
  // in "/about" and is logged all the same, so the match is on the full path and not on its end.
  // An unknown route is logged too.
  const Case cases[] = {
      {"/api/v1/about", false},
      {"/api/v1/about?x=1", false},
      {"/api/v1/about/", true},
      {"/zc/v1/heartbeat/backend", false},
      {"/api/v1/auth/introspect", false},
      {"/no/such/route", true},
      {"/api/v3/zc-backend/about", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto resp = server.Do("GET", c.path);
    // The status does not decide the case, since some of these paths have no route here; it is
    // printed only to help when the check fails.
    EXPECT_EQ(resp.Has("x-request-id"), c.logged) << resp.status;
  }
}

}  // namespace
}  // namespace zc::reroz
