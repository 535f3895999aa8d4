// The started back end with its identity services on PostgreSQL and Redis: the token schemes of
// API version 3 resolve real tokens, and the session-closing confirmation ends real sessions.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <future>
#include <mutex>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "cloud/main/admins.h"
#include "cloud/main/layer.h"
#include "cloud/service/container/container.h"
#include "cloud/main/startup.h"
#include "cloud/model/appcontext/appcontext.h"
#include "cloud/services/auth/saml_logins.h"
#include "cloud/services/auth/service.h"
#include "cloud/services/otp/service.h"
#include "cloud/services/otp/totp.h"
#include "cloud/appservices/user/ports.h"
#include "cloud/model/globalroles/catalogue.h"
#include "cloud/model/globalroles/permissions.h"
#include "cloud/services/user/service.h"
#include "cloud/util/metrics/backend_metrics.h"
#include "cloud/store/postgres/ldap_store.h"
#include "cloud/store/postgres/store.h"
#include "cloud/store/postgres/user_store.h"
#include "common/crypto/encryption.h"
#include "common/http/test_client.h"
#include "common/json/codec.h"
#include "common/jwt/jwt.h"
#include "common/pg/pool.h"
#include "common/pg/tx.h"
#include "common/queue/queue.h"
#include "cloud/appservices/user/private_slapd.h"
#include "install_fixture.h"
#include "mail_delivery.h"
#include "started_backend.h"
#include "support/http_server.h"
#include "support/pg_round_trips.h"
#include "support/pgdb.h"
#include "support/servers.h"
#include "support/system.h"

namespace zc::cloud::main {
namespace {

using zc::testing::ScopedEnv;

using namespace std::chrono_literals;

const char* kWorld = R"SQL(
INSERT INTO users (id, name, surname, password, email, zn_password, locale, create_time, history_time) VALUES
  (101, 'Ann', 'Ant', 'h', 'ann@example.com', '', 'en', now(), NULL),
  (102, 'Bob', 'Bee', 'h', 'bob@example.com', '', 'en', now(), NULL),
  (103, 'Cid', 'Gone', 'h', 'cid@example.com', '', 'en', now(), NULL);
INSERT INTO domain (id, create_time, name, mm_size, is_service, history_time) VALUES
  (201, now(), 'North', 1000, false, NULL), (202, now(), 'Gone', 0, false, now()),
  (203, now(), 'South', 0, false, NULL);
-- Ann reaches North through a policy on her node; nobody reaches South.
INSERT INTO user_nodes (id, path, name, user_id) VALUES (11, '1.u101', 'ann@example.com', 101);
INSERT INTO domain_nodes (id, path, name, domain_id, is_hidden) VALUES
  (21, '1.d201', 'north', 201, false), (23, '1.d203', 'south', 203, false);
INSERT INTO policies (tree_users_id, tree_domains_id, tree_roles_id, from_time, user_node_path, domain_node_path)
  SELECT 11, 21, id, now() - interval '1 day', '1.u101', '1.d201' FROM role_nodes WHERE path = '1.1';
-- What the roads make comes after these rows.
SELECT setval('users_id_seq', (SELECT max(id) FROM users));
SELECT setval('domain_id_seq', (SELECT max(id) FROM domain));
SELECT setval('user_nodes_id_seq', (SELECT max(id) FROM user_nodes));
SELECT setval('domain_nodes_id_seq', (SELECT max(id) FROM domain_nodes));
)SQL";

// The back end with this file's world.
class StartedBackend : public RunningBackend {
 public:
  explicit StartedBackend(const std::function<void(config::Config&)>& adjust = {},
                          std::function<void(ServerOptions&, config::Config&, int port)> options = {})
      : RunningBackend(kWorld, adjust, std::move(options)) {}
};


// The own profile carries the client permission token of the caller's roles, signed with the
// key pair of the settings.
TEST(StartedBackend, TheOwnProfileCarriesThePermissionTokenOfTheCallersRoles) {
  auto keys = encryption::CreateRSAKeys();
  ASSERT_TRUE(keys);
  StartedBackend b([&](config::Config& cfg) {
    cfg.Auth().PermissionsTokenPrivateKey = keys->private_pem;
    cfg.Auth().PermissionsTokenPublicKey = keys->public_pem;
  });
  b.Sql(R"SQL(
    INSERT INTO global_roles (uid, name, permissions, rank) VALUES ('viewers-uid', 'viewers', 'viewUsers=>""'::hstore, 50);
    INSERT INTO user_groups (name, is_default, global_role_id) SELECT 'viewers', false, id FROM global_roles WHERE uid = 'viewers-uid';
    INSERT INTO users_user_groups (user_id, user_group_id) SELECT 101, id FROM user_groups WHERE name = 'viewers';
  )SQL");
  const model::globalroles::PermissionTokenKeys check("", keys->public_pem);
  auto permission = [&](const model::OAuthTokens& t) {
    model::globalroles::UserPermissionResponse read;
    auto r = b.Do("GET", "/me", b.Bearer(t.AccessToken));
    EXPECT_EQ(r.status, 200) << r.body;
    auto body = boost::json::parse(r.body);
    const auto* token = body.as_object().if_contains("permission");
    EXPECT_TRUE(token && token->is_string()) << r.body;
    if (!token || !token->is_string()) return read;
    EXPECT_FALSE(check.FromJWT(std::string(token->as_string()), read)) << r.body;
    return read;
  };
  auto ann = permission(b.Login(101, "ann-web"));
  EXPECT_TRUE(ann.CanViewUsers);
  EXPECT_FALSE(ann.CanEditUsers);
  auto bob = permission(b.Login(102, "bob-web"));
  EXPECT_FALSE(bob.CanViewUsers);
}

TEST(StartedBackend, TokenSchemesResolveRealTokens) {
  StartedBackend b;
  auto ann = b.Login(101, "ann-web");

  // A live access token passes the scheme: the operation behind it answers, and
  // the settings show what only a signed-in user sees.
  EXPECT_EQ(b.Do("GET", "/me", b.Bearer(ann.AccessToken)).status, 200);
  auto settings = b.Do("GET", "/settings", b.Bearer(ann.AccessToken));
  EXPECT_EQ(settings.status, 200);
  EXPECT_NE(settings.body.find("\"googleMapAPIKey\":\"map-key\""), std::string::npos) << settings.body;
  EXPECT_EQ(b.Do("GET", "/settings").body.find("map-key"), std::string::npos);

  struct Refused {
    std::string what, token, key;
  };
  auto bob = b.Login(102, "bob-web");
  b.Sql("UPDATE user_session SET expires_at = now() - interval '1 minute' WHERE client_id = 'bob-web'");
  auto cid = b.Login(103, "cid-web");
  b.Sql("UPDATE users SET history_time = now() WHERE id = 103");
  std::string forged = ann.AccessToken;
  forged.back() = forged.back() == 'A' ? 'B' : 'A';
  for (const auto& c : std::vector<Refused>{
           {"no token", "", "error.not.authenticated"},
           {"forged signature", forged, "error.not.authenticated"},
           {"a refresh token", ann.RefreshToken, "error.not.authenticated"},
           {"a domain token", b.Auth().GenerateDomainToken(model::Domain{.ID = 201}), "error.not.authenticated"},
           {"an ended session", bob.AccessToken, "error.session.is.inactive"},
           {"a deleted user", cid.AccessToken, "error.not.authenticated"},
       }) {
    SCOPED_TRACE(c.what);
    auto r = b.Do("GET", "/me", c.token.empty() ? "" : b.Bearer(c.token));
    EXPECT_EQ(r.status, 401) << r.body;
    EXPECT_EQ(Key(r), c.key) << r.body;
    EXPECT_EQ(b.Do("GET", "/settings", c.token.empty() ? "" : b.Bearer(c.token)).body.find("map-key"),
              std::string::npos);
  }

  // Domain tokens: a live domain passes; a deleted one is named; a user token is no domain token.
  auto domain = [&](int64_t id) { return "Authorization: " + b.Auth().GenerateDomainToken(model::Domain{.ID = id}) + "\r\n"; };
  // The live domain's token reaches the operation's binding, which wants the server's name.
  auto live = b.Do("GET", "/faces/diff", domain(201));
  EXPECT_EQ(live.status, 400) << live.body;
  EXPECT_EQ(live.body, R"({"msg":"Query argument serverName is required, but not found"})");
  auto gone = b.Do("GET", "/faces/diff", domain(202));
  EXPECT_EQ(gone.status, 400) << gone.body;
  EXPECT_EQ(Key(gone), "domain.not.found.in.token");
  EXPECT_EQ(b.Do("GET", "/faces/diff", "Authorization: " + ann.AccessToken + "\r\n").status, 401);
}

TEST(StartedBackend, SessionsClosingConfirmationEndsEveryLiveSessionOnce) {
  StartedBackend b;
  auto web = b.Login(101, "ann-web");
  auto phone = b.Login(101, "ann-phone");
  auto bob = b.Login(102, "bob-web");
  for (const auto* t : {&web.AccessToken, &phone.AccessToken, &bob.AccessToken}) {
    ASSERT_EQ(b.Do("GET", "/me", b.Bearer(*t)).status, 200) << "live before";
  }

  auto missing = b.Do("POST", "/users/sessionsClosingConfirmation", "", "{}");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(Key(missing), "error.confirm.token.not.found");
  EXPECT_EQ(Key(b.Do("POST", "/users/sessionsClosingConfirmation", "", R"({"confirmToken":"no-such-token"})")),
            "error.confirm.token.not.found");

  auto token = b.Auth().CreateUserSessionsClosingToken(b.Ctx(), "ann@example.com", "en");
  ASSERT_TRUE(token) << token.error().Message();
  const std::string body = R"({"confirmToken":")" + token->Token + "\"}";
  auto done = b.Do("POST", "/users/sessionsClosingConfirmation", "", body);
  EXPECT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.body, "{}\n");
  // Ann's sessions ended at once, also those the process had just seen live; Bob's did not.
  for (const auto* t : {&web.AccessToken, &phone.AccessToken}) {
    auto r = b.Do("GET", "/me", b.Bearer(*t));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(Key(r), "error.session.is.inactive");
  }
  EXPECT_EQ(b.Do("GET", "/me", b.Bearer(bob.AccessToken)).status, 200);
  EXPECT_EQ(b.Int("SELECT count(*) FROM user_session WHERE user_id = 101 AND expires_at > now()"), 0);

  // A token is taken once; a later login stays live.
  auto again_login = b.Login(101, "ann-web");
  auto again = b.Do("POST", "/users/sessionsClosingConfirmation", "", body);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(Key(again), "error.confirm.token.already.used");
  EXPECT_EQ(b.Do("GET", "/me", b.Bearer(again_login.AccessToken)).status, 200);

  // An expired token ends nothing.
  auto late = b.Auth().CreateUserSessionsClosingToken(b.Ctx(), "ann@example.com", "en");
  ASSERT_TRUE(late);
  b.Sql("UPDATE token_confirm SET create_time = now() - interval '2 hours' WHERE token = '" + b.Store().Secrets().TokenDigest(late->Token) + "'");
  auto expired = b.Do("POST", "/users/sessionsClosingConfirmation", "", R"({"confirmToken":")" + late->Token + "\"}");
  EXPECT_EQ(Key(expired), "error.confirm.token.expired") << expired.body;
  EXPECT_EQ(b.Do("GET", "/me", b.Bearer(again_login.AccessToken)).status, 200);
}

// A NUL byte, which the store keeps in no text, in a confirmation token (no login needed) or in
// the client id of a well-signed token is bad input: 400 before any statement, never 500.
TEST(StartedBackend, ANulByteInATokenIsBadInputRefusedBeforeTheStore) {
  StartedBackend b;
  auto web = b.Login(101, "ann-web");
  auto token = b.Auth().CreateUserSessionsClosingToken(b.Ctx(), "ann@example.com", "en");
  ASSERT_TRUE(token);
  for (const std::string& confirm : {std::string("abc\\u0000def"), token->Token + "\\u0000", std::string("\\u0000")}) {
    SCOPED_TRACE(confirm);
    auto r = b.Do("POST", "/users/sessionsClosingConfirmation", "", R"({"confirmToken":")" + confirm + "\"}");
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(Key(r), "error.bad.request") << r.body;
  }
  EXPECT_EQ(b.Do("GET", "/me", b.Bearer(web.AccessToken)).status, 200) << "nothing was ended";

  // An access token of Ann, signed with the access secret, whose client id holds a NUL byte.
  model::ZarnexRerozClaims c;
  c.UserID = 101;
  c.ClientID = std::string("ann-web\0x", 9);
  c.Type = "accessToken";
  c.Version = "v2";
  c.Issuer = "Reroz";
  c.IssuedAt = model::Time::Now().Unix();
  c.ExpiresAt = c.IssuedAt + 600;
  const std::string nul_client = jwt::SignHS256(json::Marshal(c), b.Config().Auth().AccessTokenSecret);
  for (const char* path : {"/quota", "/me", "/audit"}) {
    SCOPED_TRACE(path);
    auto r = b.Do(std::string_view(path) == "/audit" ? "POST" : "GET", path, b.Bearer(nul_client), R"({"key":"k"})");
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(Key(r), "error.bad.request") << r.body;
  }
  // A login from such a client makes no session.
  model::User ann;
  ann.ID = 101;
  auto pair = b.Auth().GenerateTokens(b.Ctx(), ann, std::string("ann\0web", 7), "web", "127.0.0.1");
  ASSERT_FALSE(pair);
  EXPECT_NE(pair.error().Message().find("client id holds a NUL byte"), std::string::npos) << pair.error().Message();
  EXPECT_EQ(b.Int("SELECT count(*) FROM user_session WHERE user_id = 101"), 1);
}

// "k0=0&k1=1&...": n distinct fields, as the probe sent them before any login (10,000 are 79 KB,
// 200,000 are 1.7 MB).
std::string DistinctFields(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += (i ? "&k" : "k") + std::to_string(i) + "=" + std::to_string(i);
  return out;
}

// The probe's form bodies, sent before any login: a route that takes no login takes a small body
// (the document's x-zc-max-body-bytes, 64 KiB), so bodies of 10,000 fields and more (79 KB to
// 1.7 MB) are answered 413 from their announced length, unread; a body without a type is bound
// from the query, and a query of more fields than a form may hold is refused with 400 before
// anything is bound. The server answers others meanwhile.
TEST(StartedBackend, ManyFieldsAreRefusedBeforeAnyLoginUnreadOrUnbound) {
  StartedBackend b;
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  for (size_t n : {10000, 40000, 200000}) {
    for (const char* route : {"/users/sessionsClosingConfirmation", "/users/login"}) {
      SCOPED_TRACE(std::string(route) + " " + std::to_string(n));
      auto r = b.Send("POST", route, form, DistinctFields(n));
      EXPECT_EQ(r.status, 413) << r.body.substr(0, 200);
    }
  }
  const std::string too_many = R"x({"msg":"http: too many fields in a query string or form body (more than 10000)"})x";
  for (const char* route : {"/users/login?", "/users/sessionsClosingConfirmation?"}) {
    SCOPED_TRACE(route);
    auto r = b.Send("POST", route + DistinctFields(40000), "", "x=1");
    EXPECT_EQ(r.status, 400) << r.body.substr(0, 200);
    EXPECT_EQ(r.body, too_many);
  }
  // Below the limits a form body is bound and handled.
  auto few = b.Send("POST", "/users/sessionsClosingConfirmation", form, DistinctFields(1000) + "&confirmToken=none");
  EXPECT_EQ(few.status, 400) << few.body;
  EXPECT_EQ(Key(few), "error.confirm.token.not.found");
  EXPECT_EQ(b.Send("GET", "/about", "").status, 200);
}

// Sixteen clients at once announce 60 MB bodies to routes that need a token, without one, with a
// forged one or with a token of another kind: each gets the scheme's 401 while it has sent only
// the head and a kilobyte, so no body is read; a valid token's body is read, within the route's
// own limit.
TEST(StartedBackend, BodiesWithoutAValidTokenAreRefusedUnread) {
  StartedBackend b;
  auto ann = b.Login(101, "ann-web");
  std::string forged = ann.AccessToken;
  forged.back() = forged.back() == 'A' ? 'B' : 'A';
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"no token", ""},
      {"forged", b.Bearer(forged)},
      {"a refresh token", b.Bearer(ann.RefreshToken)},
      {"a domain token", b.Bearer(b.Auth().GenerateDomainToken(model::Domain{.ID = 201}))},
  };
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < 16; ++i) {
    const auto& [what, auth] = refused[i % refused.size()];
    const std::string path = i % 2 ? "/audit" : "/user-groups/users";
    answers.push_back(std::async(std::launch::async, [&b, what, auth, path]() -> std::string {
      http::testing::Conn c(static_cast<uint16_t>(b.Port()));
      c.Send("POST /api/v3/zc-backend" + path + " HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n" + auth +
             "Content-Length: " + std::to_string(60u << 20) + "\r\n\r\n" + std::string(1024, '{'));
      auto r = c.ReadResponse(false, std::chrono::seconds(20));
      if (r.status != 401 || Key(r) != "error.not.authenticated" || r.Get("connection") != "close") {
        return what + " " + path + ": " + std::to_string(r.status) + " " + r.body;
      }
      return "";
    }));
  }
  for (auto& a : answers) EXPECT_EQ(a.get(), "");
  // A live token's body is read and handled; past the route's own limit (64 KiB for /audit) 413.
  EXPECT_EQ(b.Do("POST", "/audit", b.Bearer(ann.AccessToken), R"({"key":"audit.x"})").status, 200);
  auto big = b.Do("POST", "/audit", b.Bearer(ann.AccessToken), R"({"key":")" + std::string(70000, 'k') + "\"}");
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(b.Send("GET", "/about", "").status, 200);
}

TEST(StartedBackend, ConcurrentConfirmationsTakeTheTokenOnce) {
  StartedBackend b;
  b.Login(101, "ann-web");
  auto token = b.Auth().CreateUserSessionsClosingToken(b.Ctx(), "ann@example.com", "en");
  ASSERT_TRUE(token);
  const std::string body = R"({"confirmToken":")" + token->Token + "\"}";
  std::vector<std::future<int>> runs;
  for (int i = 0; i < 6; ++i) {
    runs.push_back(std::async(std::launch::async,
                              [&] { return b.Do("POST", "/users/sessionsClosingConfirmation", "", body).status; }));
  }
  int ok = 0, refused = 0;
  for (auto& r : runs) {
    int status = r.get();
    ok += status == 200;
    refused += status == 400;
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(refused, 5);
}

TEST(StartedBackend, QuotasOfTheCallersDomainsAndOwnAccount) {
  StartedBackend b;
  const std::string ann = b.Bearer(b.Login(101, "ann-web").AccessToken);
  // Nothing asked, another user's account, domains Ann does not reach (deleted, unreached, unknown):
  // no content.
  for (const char* query : {"", "?userID=102", "?domainsId=202,203,999"}) {
    SCOPED_TRACE(query);
    auto r = b.Do("GET", std::string("/quota") + query, ann);
    EXPECT_EQ(r.status, 204) << r.body;
    EXPECT_EQ(r.body, "");
  }
  EXPECT_EQ(b.Int("SELECT count(*) FROM storage_quota"), 0) << "nothing is made for what is not answered";
  EXPECT_EQ(b.Do("GET", "/quota?domainsId=201,x", ann).status, 400);

  // Ann's domain and her own account: made on first use from the domain's size and the setting.
  auto both = b.Do("GET", "/quota?domainsId=203,201&userID=101", ann);
  EXPECT_EQ(both.status, 200) << both.body;
  EXPECT_EQ(both.body,
            R"([{"dailySize":1000,"dailyStarted":"0001-01-01T00:00:00Z","dailyUsed":0,"entityId":"201","entityType":"domain",)"
            R"("fixedUsed":0,"monthlySize":30000,"monthlyStarted":"0001-01-01T00:00:00Z","monthlyUsed":0},)"
            R"({"dailySize":500,"dailyStarted":"0001-01-01T00:00:00Z","dailyUsed":0,"entityId":"101","entityType":"user",)"
            R"("fixedUsed":0,"monthlySize":15000,"monthlyStarted":"0001-01-01T00:00:00Z","monthlyUsed":0}])" "\n");
  EXPECT_EQ(b.Int("SELECT count(*) FROM storage_quota"), 2);

  // A day window that has run its course starts again with nothing used; the month goes on.
  b.Sql("UPDATE storage_quota SET daily_used = 400, daily_started = now() - interval '25 hours', monthly_used = 900, "
        "monthly_started = now() - interval '10 days', fixed_quota = 50, fixed_used = 20 WHERE domain_id = 201");
  auto again = b.Do("GET", "/quota?domainsId=201", ann);
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_NE(again.body.find(R"("dailyUsed":0,"entityId":"201")"), std::string::npos) << again.body;
  EXPECT_NE(again.body.find(R"("fixedSize":50,"fixedUsed":20,"monthlySize":30000)"), std::string::npos) << again.body;
  EXPECT_NE(again.body.find(R"("monthlyUsed":900)"), std::string::npos) << again.body;
  EXPECT_EQ(b.Text("SELECT daily_used || ' ' || (daily_started > now() - interval '1 minute') FROM storage_quota "
                   "WHERE domain_id = 201"),
            "0 true");
  EXPECT_EQ(b.Int("SELECT count(*) FROM storage_quota"), 2) << "a row is made once";
}

// The back end on a database reached through a relay that counts its round trips.
struct CountedBackend {
  std::unique_ptr<zc::testing::PgRoundTrips> trips;
  StartedBackend b{[this](config::Config& cfg) {
    trips = std::make_unique<zc::testing::PgRoundTrips>(zc::testing::PgRoundTrips::PortOf(cfg.Db().URL));
    cfg.Db().URL = trips->RelayedURL(cfg.Db().URL);
  }};
  // The fewest round trips one request took over a few of them (a first statement on a new
  // connection is prepared on its own, and the program's background work shares the count).
  int64_t Fewest(const std::string& path, const std::string& token, int status) {
    int64_t fewest = -1;
    for (int i = 0; i < 6; ++i) {
      const int64_t before = trips->Count();
      auto r = b.Do("GET", path, token);
      EXPECT_EQ(r.status, status) << path << ": " << r.body;
      const int64_t took = trips->Count() - before;
      if (fewest < 0 || took < fewest) fewest = took;
    }
    return fewest;
  }
};

// The listing of the caller's own quota reads his quota row in the round trip of his user's row,
// and his own profile its six reads; a listing that names another user reads nothing more than
// his user's row.
TEST(StartedBackend, TheCallersOwnReadsGoInTheRoundTripOfHisUserRow) {
  CountedBackend c;
  const std::string ann = c.b.Bearer(c.b.Login(101, "ann-web").AccessToken);
  // Her row is made by the first listing, under its lock; the ones after only read it.
  ASSERT_EQ(c.b.Do("GET", "/quota?userID=101", ann).status, 200);
  EXPECT_EQ(c.Fewest("/quota?userID=101", ann, 200), 1);
  EXPECT_EQ(c.Fewest("/quota?userID=102", ann, 204), 1);
  EXPECT_EQ(c.Fewest("/me", ann, 200), 1);
  auto shown = c.b.Do("GET", "/quota?userID=101", ann);
  EXPECT_EQ(shown.body,
            R"([{"dailySize":500,"dailyStarted":"0001-01-01T00:00:00Z","dailyUsed":0,"entityId":"101","entityType":"user",)"
            R"("fixedUsed":0,"monthlySize":15000,"monthlyStarted":"0001-01-01T00:00:00Z","monthlyUsed":0}])" "\n");
}

// The rows read ahead are only read: the caller's user row alone decides, and a caller it
// refuses gets the answer any other route gives him, with nothing made or shown for him. A change
// made by plain SQL a moment before is what the next request sees, of either row.
TEST(StartedBackend, TheStoredUserRowAloneAdmitsTheCallerOfAReadAhead) {
  struct {
    const char* name;
    const char* change;
    const char* undo;
    const char* key;
  } const cases[] = {
      {"blocked", "UPDATE users SET is_blocked = true WHERE id = 101", "UPDATE users SET is_blocked = false WHERE id = 101",
       "error.user.blocked"},
      {"removed", "UPDATE users SET history_time = now() WHERE id = 101",
       "UPDATE users SET history_time = NULL WHERE id = 101", "error.not.authenticated"},
      {"password changed after the token", "UPDATE users SET zn_change_time = now() + interval '1 minute' WHERE id = 101",
       "UPDATE users SET zn_change_time = now() - interval '1 hour' WHERE id = 101", "error.session.is.inactive"},
  };
  StartedBackend b;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ann = b.Bearer(b.Login(101, std::string("ann-") + c.name).AccessToken);
    ASSERT_EQ(b.Do("GET", "/quota?userID=101", ann).status, 200);
    b.Sql("UPDATE storage_quota SET daily_used = 321 WHERE user_id = 101");
    auto fresh = b.Do("GET", "/quota?userID=101", ann);
    EXPECT_NE(fresh.body.find(R"("dailyUsed":321,"entityId":"101")"), std::string::npos) << fresh.body;

    // Without a quota row, so that a refused request that made one would show.
    b.Sql("DELETE FROM storage_quota WHERE user_id = 101");
    b.Sql(c.change);
    // A route that reads nothing ahead.
    const auto elsewhere = b.Do("GET", "/roles/global/permissions", ann);
    EXPECT_EQ(elsewhere.status, 401) << elsewhere.body;
    EXPECT_EQ(Key(elsewhere), c.key) << elsewhere.body;
    for (const char* query : {"/quota?userID=101", "/quota?domainsId=201&userID=101", "/me"}) {
      SCOPED_TRACE(query);
      auto refused = b.Do("GET", query, ann);
      EXPECT_EQ(refused.status, elsewhere.status);
      EXPECT_EQ(refused.body, elsewhere.body);
    }
    EXPECT_EQ(b.Int("SELECT count(*) FROM storage_quota WHERE user_id = 101"), 0) << "made for a refused caller";
    b.Sql(c.undo);
    auto again = b.Do("GET", "/quota?userID=101", ann);
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(b.Int("SELECT count(*) FROM storage_quota WHERE user_id = 101"), 1);
  }
}

// A failure of a read sent ahead is its handler's, answered as its own read's failure is; the
// user's row still decides alone: a blocked caller is refused as such, and a live one's other
// routes serve him meanwhile.
TEST(StartedBackend, AFailedReadAheadIsItsHandlersFailure) {
  struct {
    const char* path;
    const char* other;
    const char* breaks;
    const char* mends;
  } const cases[] = {
      {"/quota?userID=101", "/me", "ALTER TABLE storage_quota RENAME COLUMN user_id TO owner_user_id",
       "ALTER TABLE storage_quota RENAME COLUMN owner_user_id TO user_id"},
      {"/me", "/quota?userID=101", "ALTER TABLE user_totp RENAME COLUMN user_id TO owner_user_id",
       "ALTER TABLE user_totp RENAME COLUMN owner_user_id TO user_id"},
  };
  StartedBackend b;
  const std::string ann = b.Bearer(b.Login(101, "ann-web").AccessToken);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_EQ(b.Do("GET", c.path, ann).status, 200);
    ASSERT_EQ(b.Do("GET", c.other, ann).status, 200);
    b.Sql(c.breaks);
    auto failed = b.Do("GET", c.path, ann);
    EXPECT_EQ(failed.status, 500) << failed.body;
    EXPECT_EQ(Key(failed), "internal.server.error") << failed.body;
    EXPECT_EQ(b.Do("GET", c.other, ann).status, 200);
    b.Sql("UPDATE users SET is_blocked = true WHERE id = 101");
    auto blocked = b.Do("GET", c.path, ann);
    EXPECT_EQ(blocked.status, 401) << blocked.body;
    EXPECT_EQ(Key(blocked), "error.user.blocked") << blocked.body;
    b.Sql("UPDATE users SET is_blocked = false WHERE id = 101");
    b.Sql(c.mends);
    EXPECT_EQ(b.Do("GET", c.path, ann).status, 200);
  }
}

// Requests that all find no row make it once between them; the ones that lose the race to make
// it read the winner's row instead of failing.
TEST(StartedBackend, AQuotaUsedFirstByManyRequestsAtOnceIsMadeOnce) {
  struct {
    const char* query;
    const char* owner;
  } const cases[] = {
      {"/quota?domainsId=201", "domain_id = 201"},
      {"/quota?userID=101", "user_id = 101"},
  };
  StartedBackend b;
  const std::string ann = b.Bearer(b.Login(101, "ann-web").AccessToken);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    std::vector<std::future<int>> runs;
    for (int i = 0; i < 8; ++i) {
      runs.push_back(std::async(std::launch::async, [&] { return b.Do("GET", c.query, ann).status; }));
    }
    for (auto& r : runs) EXPECT_EQ(r.get(), 200);
    EXPECT_EQ(b.Int(std::string("SELECT count(*) FROM storage_quota WHERE ") + c.owner), 1);
  }
}

// The listing only shows quotas: while an upload holds an owner's row, the listing answers at once
// with what was last committed. A row whose window must start again is written, so that listing
// waits for the holder, as an upload would, and then shows the new window.
TEST(StartedBackend, TheQuotaListingDoesNotWaitBehindAnUploadUnlessAWindowStartsAgain) {
  StartedBackend b;
  const std::string ann = b.Bearer(b.Login(101, "ann-web").AccessToken);
  const std::string both = "/quota?domainsId=201&userID=101";
  ASSERT_EQ(b.Do("GET", both, ann).status, 200);  // both rows are made

  // An upload's transaction: the rows read for use, new counters written, not yet committed.
  struct Holder {
    std::promise<void> held, release;
    std::future<Error> done;
  };
  auto hold = [&b](Holder& h, std::function<Error(model::DBContext&)> work) {
    h.done = std::async(std::launch::async, [&b, &h, work = std::move(work)] {
      auto ctx = appcontext::NewAppContext(Context());
      bool told = false;
      Error err = b.Store().DoInTx(*ctx, [&](model::DBContext& tx) -> Error {
        if (Error e = work(tx)) return e;
        told = true;
        h.held.set_value();
        h.release.get_future().wait();
        return Error();
      });
      if (!told) h.held.set_value();
      return err;
    });
    h.held.get_future().wait();
  };
  auto charge = [&b](model::DBContext& tx) -> Error {
    auto user = b.Store().GetQuotaForUser(tx, 101);
    if (!user) return user.error();
    auto domain = b.Store().GetQuotaForDomain(tx, 201);
    if (!domain) return domain.error();
    user->DailyUsed = 77;
    domain->DailyUsed = 88;
    if (Error e = b.Store().UpdateUsedSpaceForUser(tx, *user)) return e;
    return b.Store().UpdateUsedSpaceForDomain(tx, *domain);
  };
  {
    Holder upload;
    hold(upload, charge);
    auto listing = std::async(std::launch::async, [&] { return b.Do("GET", both, ann); });
    const bool at_once = listing.wait_for(30s) == std::future_status::ready;
    upload.release.set_value();
    EXPECT_TRUE(at_once) << "the listing waited for the upload's transaction";
    auto r = listing.get();
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find(R"("dailyUsed":0,"entityId":"201")"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(R"("dailyUsed":0,"entityId":"101")"), std::string::npos) << r.body;
    EXPECT_FALSE(upload.done.get());
  }
  auto committed = b.Do("GET", both, ann);
  EXPECT_NE(committed.body.find(R"("dailyUsed":88,"entityId":"201")"), std::string::npos) << committed.body;
  EXPECT_NE(committed.body.find(R"("dailyUsed":77,"entityId":"101")"), std::string::npos) << committed.body;

  // Ann's day has run its course: the listing starts it again, after the upload that holds it.
  b.Sql("UPDATE storage_quota SET daily_started = now() - interval '25 hours' WHERE user_id = 101");
  {
    Holder upload;
    hold(upload, [&b](model::DBContext& tx) {
      auto q = b.Store().GetQuotaForUser(tx, 101);
      return q ? Error() : q.error();
    });
    auto listing = std::async(std::launch::async, [&] { return b.Do("GET", "/quota?userID=101", ann); });
    EXPECT_EQ(listing.wait_for(200ms), std::future_status::timeout) << "the window started again under no lock";
    upload.release.set_value();
    auto r = listing.get();
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find(R"("dailyUsed":0,"entityId":"101")"), std::string::npos) << r.body;
    EXPECT_FALSE(upload.done.get());
  }
  EXPECT_EQ(b.Text("SELECT daily_used || ' ' || (daily_started > now() - interval '1 minute') FROM storage_quota "
                   "WHERE user_id = 101"),
            "0 true");
}

// Audit mode on, its records going to the test's nats-server.
void AuditModeOnTheTestsQueue(config::Config& c) {
  c.App().AuditMode = true;
  c.Queue().JetStreamURLs = {NatsURL()};
}

TEST(StartedBackend, AuditMessagesOfUsersArePublishedForTheirOwnDomains) {
  StartedBackend b(AuditModeOnTheTestsQueue);
  // A reader of the audit trail, as the analytics program is.
  SubjectReader reader("audit-reader", "zd.reroz.audit");

  const std::string ann = b.Bearer(b.Login(101, "ann-web").AccessToken) + "Time-Zone: Europe/Berlin\r\nX-Real-Ip: 10.1.2.3\r\n";
  EXPECT_EQ(b.Do("POST", "/audit", ann, R"({"key":"audit.x"})").status, 200);
  EXPECT_EQ(b.Do("POST", "/audit", ann, R"({"key":"audit.x","error":"boom"})").status, 200);
  auto empty = b.Do("POST", "/audit", ann, "{}");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(Key(empty), "error.bad.request");
  auto foreign = b.Do("POST", "/audit", ann, R"({"key":"audit.y","domainId":203,"domain":"South"})");
  EXPECT_EQ(foreign.status, 403) << foreign.body;
  EXPECT_EQ(b.Do("POST", "/audit", ann, R"({"key":"audit.z","domainId":201,"domain":"claimed"})").status, 200);
  // One record of 50 MB, more than the queue takes: refused before it is read, never answered
  // 200 for a record that would be dropped.
  auto huge = b.Do("POST", "/audit", ann, R"({"key":")" + std::string(50u << 20, 'k') + "\"}");
  EXPECT_EQ(huge.status, 413);

  auto seen = reader.Collect([](const auto& seen) { return seen.size() >= 3; }, 300ms);  // and nothing else follows
  ASSERT_EQ(seen.size(), 3u);
  auto has = [](const std::string& event, const std::string& part) {
    return event.find(part) != std::string::npos;
  };
  for (const auto& part : {R"("event_type":"audit.x.success")", R"("user_id":101)", R"("user_name":"ann@example.com")",
                           R"("ip":"10.1.2.3")", R"("time_zone":"Europe/Berlin")", R"("parameters":{"domain name":""})"}) {
    EXPECT_TRUE(has(seen[0], part)) << part << " in " << seen[0];
  }
  EXPECT_FALSE(has(seen[0], R"("error")")) << seen[0];
  EXPECT_TRUE(has(seen[1], R"("event_type":"audit.x.failed")")) << seen[1];
  EXPECT_TRUE(has(seen[1], R"("error":"boom")")) << seen[1];
  // The name of the domain is the stored one, not the one the client claims.
  EXPECT_TRUE(has(seen[2], R"("event_type":"audit.z.success")")) << seen[2];
  EXPECT_TRUE(has(seen[2], R"("domain":"North")")) << seen[2];
  EXPECT_TRUE(has(seen[2], R"("domain_id":201)")) << seen[2];
  EXPECT_TRUE(has(seen[2], R"("parameters":{"domain name":"North"})")) << seen[2];
}

// The records of a signed-in user's own actions name him, refused or not: the analytics program
// takes no record without a user, so a refused password change without its actor never reached
// the audit trail.
TEST(StartedBackend, AuditMessagesOfSignedInActionsNameTheActorWhateverTheOutcome) {
  StartedBackend b(AuditModeOnTheTestsQueue);
  SubjectReader reader("actor-reader", "zd.reroz.audit");
  const std::string ann = b.Bearer(b.Login(101, "ann-web").AccessToken) + "X-Real-Ip: 10.1.2.4\r\n";
  struct Case {
    const char* what;
    const char* method;
    const char* path;
    const char* body;
    const char* event_type;
  } cases[] = {
      {"a wrong old password", "POST", "/users/changePassword",
       R"({"clientId":"ann-web","oldPassword":"Not-Hers-1!","newPassword":"New-Passw0rd-1!"})",
       "audit.auth.change.password.failed"},
      {"no old password", "POST", "/users/changePassword", R"({"clientId":"ann-web","newPassword":"New-Passw0rd-1!"})",
       "audit.auth.change.password.failed"},
      {"the logout", "POST", "/users/logout", "", "audit.user.logout.success"},
  };
  for (const auto& c : cases) {
    auto r = b.Do(c.method, c.path, ann, c.body);
    EXPECT_NE(r.status / 100, 5) << c.what << ": " << r.body;
  }
  const size_t want = std::size(cases);
  auto seen = reader.Collect([&](const auto& seen) { return seen.size() >= want; });
  ASSERT_EQ(seen.size(), want);
  for (size_t i = 0; i < want; ++i) {
    SCOPED_TRACE(cases[i].what);
    for (const std::string part : {fmt::format(R"("event_type":"{}")", cases[i].event_type), std::string(R"("user_id":101)"),
                                   std::string(R"("user_name":"ann@example.com")"), std::string(R"("ip":"10.1.2.4")")}) {
      EXPECT_NE(seen[i].find(part), std::string::npos) << part << " in " << seen[i];
    }
  }
}

// The own settings take a locale and a time zone of the lengths the user record holds, the zone
// one of the time zone database or none; a longer one, or a zone no clock can be read in, is the
// client's mistake (400), refused before anything is stored, never a 500.
TEST(StartedBackend, OwnSettingsLongerThanTheUserRecordHoldsAreRefused) {
  StartedBackend b;
  const std::string ann = b.Bearer(b.Login(101, "ann-web").AccessToken);
  struct Case {
    const char* what;
    std::string body;
    int status;
  } cases[] = {
      {"a locale and a zone", R"({"locale":"de","timezone":"Europe/Berlin"})", 200},
      {"a locale of eleven characters", R"({"locale":"de-DE-x-walk"})", 400},
      {"a zone of 129 characters", R"({"timezone":")" + std::string(129, 'z') + R"("})", 400},
      {"a zone the database does not know", R"({"timezone":"Mars/Base"})", 400},
      {"a zone that is a path", R"({"timezone":"../../etc/passwd"})", 400},
      {"the host's own zone", R"({"timezone":"Local"})", 400},
      {"no zone", R"({"timezone":""})", 200},
      {"the locale at its bound and a zone", R"({"locale":"de-DE-x-ab","timezone":"Pacific/Chatham"})", 200},
  };
  for (const auto& c : cases) {
    auto r = b.Do("PATCH", "/users/settings", ann, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (c.status == 400) EXPECT_EQ(Key(r), "error.bad.request") << c.what;
  }
  EXPECT_EQ(b.Text("SELECT locale || ' ' || time_zone FROM users WHERE id = 101"), "de-DE-x-ab Pacific/Chatham");
}

// With audit mode on and no queue to carry the records, a reported action is refused (503), not
// answered as recorded.
TEST(StartedBackend, AuditMessagesWithoutAQueueAreRefused) {
  StartedBackend b([](config::Config& c) { c.App().AuditMode = true; });
  const std::string ann = b.Bearer(b.Login(101, "ann-web").AccessToken);
  auto r = b.Do("POST", "/audit", ann, R"({"key":"audit.x"})");
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(Key(r), "error.queue.unavailable");
}

TEST(StartedBackend, AuditMessagesWithAuditModeOffAreAnsweredAndDropped) {
  StartedBackend b;
  const std::string ann = b.Bearer(b.Login(101, "ann-web").AccessToken);
  EXPECT_EQ(b.Do("POST", "/audit", ann, R"({"key":"audit.x"})").status, 200);
  EXPECT_EQ(b.Do("POST", "/audit", ann, R"({"key":"audit.x","domainId":201})").status, 200);
  EXPECT_EQ(b.Do("POST", "/audit", ann, R"({"key":"audit.x","domainId":202})").status, 403) << "a deleted domain";
  EXPECT_EQ(b.Do("POST", "/audit", ann, R"({"domainId":201})").status, 400);
}

TEST(StartedBackend, LoginTypesFollowTheSettings) {
  StartedBackend b([](config::Config& c) {
    c.Auth().GoogleLoginEnabled = true;
    c.Auth().GoogleWebClientID = "google-web";
    c.Auth().GoogleWebClientSecret = "google-secret";
    c.Auth().AzureOAuthLoginEnabled = true;
    c.Auth().AzureTenantID = "tenant-1";
    c.Auth().AzureClientID = "azure-app";
    c.Auth().AzureSecret = "azure-secret";
    c.Auth().OktaClientID = "okta-app";
    c.Auth().OktaDomain = "corp.okta.example";
    c.Auth().FacebookWebClientSecret = "fb-secret";
  });
  auto r = b.Do("GET", "/users/loginTypes");
  ASSERT_EQ(r.status, 200) << r.body;
  // Every method but Azure SAML (not built while its login is off) and the brevik login, with
  // its flag and public identifiers; a method that is off still names them.
  EXPECT_EQ(r.body,
            R"({"apple":{"clientId":"","enabled":false},)"
            R"("azureOAuth":{"clientId":"azure-app","enabled":true,"tenant":"tenant-1"},)"
            R"("facebook":{"clientId":"","enabled":false},)"
            R"("googlePlus":{"clientId":"google-web","enabled":true},)"
            R"("loginPassword":{"enabled":true},)"
            R"("okta":{"clientId":"okta-app","domain":"corp.okta.example","enabled":false},)"
            R"("vk":{"clientId":"","enabled":false}})"
            "\n");
  for (const char* secret : {"google-secret", "azure-secret", "fb-secret"}) {
    EXPECT_EQ(r.body.find(secret), std::string::npos) << secret;
  }
}

// With Azure SAML login on, start-up reads the identity provider's metadata and the login types
// name its addresses.
TEST(StartedBackend, LoginTypesNameTheAzureSAMLProviderReadAtStart) {
  const std::string dir = (std::filesystem::temp_directory_path() / ("zc-azure-idp-" + std::to_string(::getpid()))).string();
  auto made = zc::testing::RunShell("mkdir -p '" + dir + "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + dir +
                                    "/idp.key' -out '" + dir + "/idp.crt' -days 2 -subj /CN=azure-idp >/dev/null 2>&1 && "
                                    "grep -v -- ----- '" + dir + "/idp.crt' | tr -d '\\n'");
  std::filesystem::remove_all(dir);
  ASSERT_EQ(made.status, 0);
  const std::string& cert = made.out;
  const std::string metadata =
      R"(<md:EntityDescriptor xmlns:md="urn:oasis:names:tc:SAML:2.0:metadata" xmlns:ds="http://www.w3.org/2000/09/xmldsig#" entityID="https://idp.example.org"><md:IDPSSODescriptor protocolSupportEnumeration="urn:oasis:names:tc:SAML:2.0:protocol"><md:KeyDescriptor use="signing"><ds:KeyInfo><ds:X509Data><ds:X509Certificate>)" +
      cert +
      R"(</ds:X509Certificate></ds:X509Data></ds:KeyInfo></md:KeyDescriptor><md:SingleLogoutService Binding="b" Location="https://idp.example.org/slo"/><md:SingleSignOnService Binding="b" Location="https://idp.example.org/sso"/></md:IDPSSODescriptor></md:EntityDescriptor>)";
  zc::testing::LoopbackServer idp([&](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(200);
    (void)w.Write(metadata);
  });
  StartedBackend b([&](config::Config& c) {
    c.Auth().AzureSAMLLoginEnabled = true;
    c.Auth().AzureSAMLMetadataUrl = "http://127.0.0.1:" + std::to_string(idp.port()) + "/metadata";
    c.Auth().AzureSAMLEntityId = "cloud-app";
  });
  auto r = b.Do("GET", "/users/loginTypes");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find(R"("azureSaml":{"enabled":true,"entityId":"cloud-app","loginUrl":"https://idp.example.org/sso",)"
                        R"("logoutUrl":"https://idp.example.org/slo"})"),
            std::string::npos)
      << r.body;

  // A login starts with a request the back end issues: its id, which Azure's answer must carry
  // (any back-end process of the installation recognises it), and Azure's sign-in URL with it.
  auto req = b.Do("GET", "/users/loginByAzureSAML/request");
  ASSERT_EQ(req.status, 200) << req.body;
  auto body = boost::json::parse(req.body).as_object();
  const std::string id(body.at("requestId").as_string());
  const std::string url(body.at("loginUrl").as_string());
  EXPECT_TRUE(url.starts_with("https://idp.example.org/sso?SAMLRequest=")) << url;
  auto ids = services::auth::LoginRequestIDs::New(b.Config().App().SensitiveDataSecretKeyHex);
  ASSERT_TRUE(ids);
  EXPECT_TRUE(ids->Issued(id, model::Time::Now().Unix())) << id;
  EXPECT_NE(boost::json::parse(b.Do("GET", "/users/loginByAzureSAML/request").body).at("requestId").as_string(), id);
}

TEST(StartedBackend, AzureSAMLRequestsAreRefusedWithTheLoginOff) {
  StartedBackend b;
  auto r = b.Do("GET", "/users/loginByAzureSAML/request");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(Key(r), "error.azure.saml.login.disabled");
}

TEST(StartedBackend, LoginTypesOfTheBrevikEditionArePasswordAndBrevikOnly) {
  StartedBackend b([](config::Config& c) {
    c.App().AppProjectName = "brevik";
    c.App().BrevikScimProxyToken = std::string(32, 's');  // the edition's SCIM routes need it
    c.Auth().LoginPassword = false;
    c.Auth().GoogleLoginEnabled = true;
  });
  auto r = b.Do("GET", "/users/loginTypes");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"loginPassword":{"enabled":false},"brevik":{"enabled":true}})" "\n");
}

// Start-up stops with the cause when a configured login cannot be set up: an outside provider
// that cannot be reached, a customer provider's certificate that does not parse.
TEST(StartedBackend, ALoginThatCannotBeSetUpStopsStartUp) {
  struct Case {
    std::string what;
    std::function<void(config::Config&)> adjust;
    std::string error;
  };
  const std::string bad_cert = "bm90IGEgY2VydGlmaWNhdGU=";
  for (const auto& c : std::vector<Case>{
           {"Okta without its server",
            [](config::Config& cfg) {
              cfg.Auth().OktaLoginEnabled = true;
              cfg.Auth().OktaDomain = "127.0.0.1:" + std::to_string(zc::testing::FreeLoopbackPort());
              cfg.Auth().OktaClientID = "okta-app";
            },
            "failed init service layer: failed init app services: failed init auth bl service: failed init okta oidc "
            "authentication service: "},
           {"the quality-test provider's certificate",
            [&](config::Config& cfg) {
              cfg.App().BasePath = "https://video-test.customer.example";
              cfg.Auth().DarvellSamlProdPath = "video.customer.example";
              cfg.Auth().DarvellSamlQualityIssuer = "https://qt.idp.example";
              cfg.Auth().DarvellSamlQualityCertificate = bad_cert;
            },
            "failed init auth bl service: failed make SAML service provider for https://qt.idp.example: "},
           {"the production provider's certificate on the production host",
            [&](config::Config& cfg) {
              cfg.App().BasePath = "https://video.customer.example";
              cfg.Auth().DarvellSamlProdPath = "video.customer.example";
              cfg.Auth().DarvellSamlProdIssuer = "https://prod.idp.example";
              cfg.Auth().DarvellSamlProdCertificate = bad_cert;
              // The test providers are not used there.
              cfg.Auth().DarvellSamlQualityCertificate = bad_cert;
            },
            "failed init auth bl service: failed make SAML service provider for https://prod.idp.example: "},
       }) {
    SCOPED_TRACE(c.what);
    zc::testing::TempDatabase db;
    config::Config cfg = BackendConfig(db);
    c.adjust(cfg);
    auto server = NewRerozServer(Context(), cfg, ServerOptions{.backend_addr = "127.0.0.1:0", .zrp_config = nullptr, .configsync_config = nullptr});
    ASSERT_FALSE(server);
    EXPECT_NE(server.error().Message().find(c.error), std::string::npos) << server.error().Message();
  }
}

// The one-time codes go out on the back end's queue as start-up assembles the services.
TEST(IdentityServices, OneTimeCodesAreSentOnTheQueue) {
  zc::testing::TempDatabase db;
  config::Config cfg = BackendConfig(db);
  cfg.Queue().JetStreamURLs = {NatsURL()};
  auto logs = log::InitLogs("fatal", "", "test");
  // The container as start-up builds it, with the identity services start-up hands it.
  auto build = [&](const config::Config& c) {
    service::InitOptions init;
    init.open_store = [](const config::Config& c, const log::Logger& l, const Context& x) { return OpenStore(c, l, x); };
    init.build_identity = [&](service::ServicesContext& sc) -> Error {
      auto built = NewIdentityServices(c, logs, sc.Store(), sc.RedisClient(), sc.QueuePublisher(), sc.Metrics());
      if (!built) return built.error();
      sc.SetIdentityServices(built->Auth, built->User, built->Otp);
      return Error();
    };
    return service::InitServices(c, logs, std::move(init));
  };

  // The mail service's side of the queue.
  SubjectReader reader("mail-reader", "reroz.notification.email");

  auto services = build(cfg);
  ASSERT_TRUE(services) << services.error().Message();
  auto identity = services->first;
  ASSERT_TRUE(identity->QueueService());
  model::User user;
  user.ID = 900000 + (::getpid() % 100000);
  user.Email = "otp-" + db.Name() + "@example.com";
  user.Locale = "en";
  auto ctx = appcontext::NewAppContext(Context());
  Error sent = identity->OtpService()->RerozBasedOTPGenerateAndSend(*ctx, &user);
  ASSERT_FALSE(sent) << sent.Message();

  auto to_user = [&](const std::string& e) { return e.find(user.Email) != std::string::npos; };
  auto seen = reader.Collect([&](const auto& seen) { return std::any_of(seen.begin(), seen.end(), to_user); });
  auto mail = std::find_if(seen.begin(), seen.end(), to_user);
  ASSERT_NE(mail, seen.end()) << "no mail to " << user.Email;
  EXPECT_NE(mail->find("otp-template"), std::string::npos) << *mail;
  // The code in the mail is the one the service checks.
  const std::string marker = R"(\"otp\":\")";
  auto at = mail->find(marker);
  ASSERT_NE(at, std::string::npos) << *mail;
  std::string code = mail->substr(at + marker.size(), 6);
  auto verified = identity->OtpService()->VerifyAnyTypeOTP(*ctx, user, code, "");
  ASSERT_TRUE(verified.Status) << code << ": " << verified.Err.Message();
  EXPECT_TRUE(verified.Status->IsSuccess()) << code;

  // Without a queue the code cannot go out: the send fails and says why.
  config::Config unqueued_cfg = cfg;
  unqueued_cfg.Queue().JetStreamURLs.clear();
  auto unqueued = build(unqueued_cfg);
  ASSERT_TRUE(unqueued) << unqueued.error().Message();
  EXPECT_FALSE(unqueued->first->QueueService());
  Error refused = unqueued->first->OtpService()->RerozBasedOTPGenerateAndSend(*ctx, &user);
  EXPECT_NE(refused.Message().find("no queue connected to publish on reroz.notification.email"), std::string::npos)
      << refused.Message();
}

TEST(StartedBackend, BuiltInAdministratorsAreMadeWithTheirSettingsPasswords) {
  ScopedEnv admin1(kAdmin1PasswordEnv, "Str0ng-Passw0rd!");
  ScopedEnv admin2(kAdmin2PasswordEnv, "weak");
  SubjectReader reader("analytics-reader", "reroz.user.create");
  StartedBackend b([](config::Config& c) {
    c.Queue().JetStreamURLs = {NatsURL()};
    c.Auth().EnablePasswordCharRequirements = true;
    c.Auth().PasswordUTF8MinLength = 8;
  });

  // Admin1 is an administrator of the installation; Admin2's password breaks the rules in force,
  // so that account is not made and start-up goes on.
  const int64_t id = b.Int("SELECT id FROM users WHERE email = 'admin1' AND history_time IS NULL");
  ASSERT_GT(id, 0);
  EXPECT_EQ(b.Int("SELECT count(*) FROM users WHERE lower(email) = 'admin2'"), 0);
  EXPECT_EQ(b.Text("SELECT name FROM users WHERE id = " + std::to_string(id)), "Admin1");
  EXPECT_EQ(b.Text("SELECT g.name FROM users_user_groups m JOIN user_groups g ON g.id = m.user_group_id "
                   "JOIN global_roles r ON r.id = g.global_role_id WHERE m.user_id = " + std::to_string(id) +
                   " AND r.uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e'"),
            "reroz-admin");
  EXPECT_EQ(b.Text("SELECT path::text FROM user_nodes WHERE user_id = " + std::to_string(id)), "1.u" + std::to_string(id));
  EXPECT_EQ(b.Int("SELECT notify_before_days FROM user_notify WHERE user_id = " + std::to_string(id)), 3);

  // The stored password is the setting's, in its hashed form only.
  auto users = services::user::Service::New(
      {.Cfg = b.Config(), .Logger = std::make_shared<log::Logger>(log::StderrSink(), log::Level::Fatal),
       .Store = std::make_shared<store::UserServicePQStore>(store::UserPQStore(b.Store()), store::LdapPQStore(b.Store()))});
  ASSERT_TRUE(users) << users.error().Message();
  auto stored = store::UserPQStore(b.Store()).GetUserByID(b.Ctx(), id);
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_FALSE((*users)->CheckPassword(b.Ctx(), *stored, "Str0ng-Passw0rd!"));
  EXPECT_TRUE((*users)->CheckPassword(b.Ctx(), *stored, "weak"));
  EXPECT_EQ(b.Int("SELECT count(*) FROM users WHERE password LIKE '%Str0ng%' OR zn_password LIKE '%Str0ng%'"), 0);

  // The analytics side hears of the new user.
  const std::string want = R"("userID":)" + std::to_string(id);
  auto seen = reader.Collect([&](const auto& seen) {
    return std::any_of(seen.begin(), seen.end(), [&](const std::string& e) { return e.find(want) != std::string::npos; });
  });
  auto event = std::find_if(seen.begin(), seen.end(), [&](const std::string& e) { return e.find(want) != std::string::npos; });
  ASSERT_NE(event, seen.end()) << "no user-create event for " << id;
  EXPECT_NE(event->find(R"("userName":"admin1")"), std::string::npos) << *event;
}

// The first start of an installation makes one user group per global role and turns the users'
// legacy roles into memberships; a later start changes nothing.
TEST(UserGroups, TheFirstStartMakesOneGroupPerGlobalRole) {
  zc::testing::TempDatabase db;
  config::Config cfg = BackendConfig(db);
  auto st = OpenStore(cfg, log::InitLogs("fatal", "", "test").BackendLogs());
  ASSERT_TRUE(st) << st.error().Message();
  auto runner = (*st)->GetRunnerDB();
  ASSERT_FALSE(runner.ExecScript(R"SQL(
INSERT INTO users (id, name, surname, password, email, zn_password, locale, create_time, global_role_id) VALUES
  (301, 'Ann', 'Ant', 'h', 'ann@example.com', '', 'en', now(),
   (SELECT id FROM global_roles WHERE uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e')),
  (302, 'Bob', 'Bee', 'h', 'bob@example.com', '', 'en', now(),
   (SELECT id FROM global_roles WHERE uid = 'f14e888d-f0da-4900-9454-969bdfb8697b'));
)SQL"));
  auto ctx = appcontext::NewAppContext(Context());
  auto migrate = [&] {
    return (*st)->DoInTransactionMode(*ctx, [&](model::DBContext& tx) { return MigrateUserGroupsIfNeeded(**st, tx); });
  };
  ASSERT_FALSE(migrate());
  auto text = [&](const std::string& sql) {
    auto v = runner.Get<std::string>(pg::Statement::Dynamic(sql));
    EXPECT_TRUE(v) << sql;
    return v ? *v : "";
  };
  EXPECT_EQ(text("SELECT string_agg(g.name || ':' || g.is_default::text, ',' ORDER BY g.name) FROM user_groups g "
                 "JOIN global_roles r ON r.id = g.global_role_id AND r.name = g.name"),
            "reroz-admin:false,reroz-user:true");
  EXPECT_EQ(text("SELECT string_agg(m.user_id || ':' || g.name, ',' ORDER BY m.user_id) FROM users_user_groups m "
                 "JOIN user_groups g ON g.id = m.user_group_id"),
            "301:reroz-admin,302:reroz-user");
  EXPECT_EQ(text("SELECT count(*)::text FROM information_schema.columns WHERE table_name = 'users' "
                 "AND column_name = 'global_role_id' AND table_catalog = current_database()"),
            "0");

  ASSERT_FALSE(runner.ExecScript("UPDATE user_groups SET history_time = now()"));
  ASSERT_FALSE(migrate()) << "groups exist, deleted ones too: nothing to do";
  EXPECT_EQ(text("SELECT count(*)::text FROM user_groups"), "2");
}

// ---- the identity operations as clients walk them ----------------------------------------------

namespace road {

namespace bj = boost::json;

bj::value Json(const http::testing::Response& r) {
  boost::system::error_code ec;
  auto v = bj::parse(r.body, ec);
  EXPECT_FALSE(ec) << r.body;
  return v;
}

std::string Str(const bj::value& v, std::string_view key) {
  const auto* o = v.if_object();
  const auto* m = o ? o->if_contains(key) : nullptr;
  return m && m->is_string() ? std::string(m->as_string()) : std::string();
}

using main::MailDelivery;
using main::SinkMails;

// The current TOTP code of the user's stored secret, steps ahead.
std::string TotpCode(StartedBackend& b, int64_t userID, int step) {
  zc::testing::WaitForTotpWindowRoom();
  auto secret = b.Store().Secrets().Open(b.Text("SELECT secret FROM user_totp WHERE user_id = " + std::to_string(userID)));
  EXPECT_TRUE(secret);
  auto key = services::otp::Base32Decode(secret ? *secret : "");
  EXPECT_TRUE(key);
  return services::otp::TOTPCodeAt(key ? *key : "", std::time(nullptr) / 30 + step);
}

// The administrator role holds every global permission (as the default role scheme gives it) and
// ranks above every other role.
void GrantAdministrators(StartedBackend& b) {
  std::string perms;
  for (const auto& p : model::globalroles::GlobalPermsSet()) perms += (perms.empty() ? "" : ",") + ("\"" + p + "\"=>\"\"");
  b.Sql("UPDATE global_roles SET permissions = '" + perms + "'::hstore, rank = 100 WHERE uid = '" +
        std::string(appservices::user::kAdminGlobalRoleUID) + "'");
}

std::string LoginBody(const std::string& email, const std::string& password) {
  return bj::serialize(bj::object{{"email", email}, {"password", password}, {"clientID", "web-client"}});
}

}  // namespace road

// A new installation from its first login to a logout, as its clients walk it: the built-in
// administrator logs in, enrols TOTP and logs in again with it, renews the tokens, makes a user
// (whose set-up mail reaches the SMTP sink) and a user group, connects the LDAP directory, checks
// it and synchronises it; a directory user logs in with the directory's password until the
// administrator blocks him; the administrator logs out and the old token is refused.
TEST(IdentityRoad, ANewInstallationFromTheFirstLoginToTheLogout) {
  using road::Json;
  using road::Str;
  const std::string adminPass = "Str0ng-Passw0rd!";
  ScopedEnv admin1(kAdmin1PasswordEnv, adminPass);
  road::MailDelivery mails;
  StartedBackend b([](config::Config& c) {
    c.Queue().JetStreamURLs = {NatsURL()};
    c.App().AuditMode = true;
    c.App().BasePath = "https://cloud.example.test";
    c.Auth().TOTPIssuer = "Zarnex";
  });
  const int64_t adminID = b.Int("SELECT id FROM users WHERE email = 'admin1' AND history_time IS NULL");
  ASSERT_GT(adminID, 0);
  road::GrantAdministrators(b);
  // Synchronisation states and locks live in the shared Redis, keyed by the source's id: this
  // database's sources start at a point of their own.
  const int64_t firstSource = std::random_device()() % 2000000000u + 1;
  b.Sql("ALTER SEQUENCE ldap_sources_id_seq RESTART WITH " + std::to_string(firstSource) +
        "; ALTER SEQUENCE ldap_groups_id_seq RESTART WITH " + std::to_string(firstSource));

  // The first login with the password alone.
  auto first = b.Do("POST", "/users/login", "", road::LoginBody("admin1", adminPass));
  ASSERT_EQ(first.status, 200) << first.body;
  std::string access = Str(Json(first), "accessToken");
  ASSERT_FALSE(access.empty()) << first.body;
  EXPECT_TRUE(Str(Json(first), "needOTPCheck").empty());

  // TOTP: made, switched on with a code of the authenticator, listed reserve codes.
  auto qr = b.Do("POST", "/users/totp", b.Bearer(access));
  ASSERT_EQ(qr.status, 200) << qr.body;
  EXPECT_TRUE(Str(Json(qr), "qrCode").starts_with("data:image/png;base64,")) << qr.body;
  auto on = b.Do("POST", "/users/totp/verify", b.Bearer(access),
                 R"({"totp":")" + road::TotpCode(b, adminID, -1) + R"("})");
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(on.body, "");
  auto codes = b.Do("GET", "/users/totp/reserved-codes", b.Bearer(access));
  ASSERT_EQ(codes.status, 200) << codes.body;
  EXPECT_EQ(Json(codes).as_array().size(), 10u) << codes.body;

  // The next login stops at the second factor and ends with the TOTP code.
  auto second = b.Do("POST", "/users/login", "", road::LoginBody("admin1", adminPass));
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(second.body, R"({"activatedTOTP":true,"needOTPCheck":true,"totpEnabledProviders":["microsoft"]})" "\n");
  auto wrong = b.Do("PATCH", "/users/totp", "", R"({"clientID":"web-client","email":"admin1","totp":"000000x"})");
  EXPECT_EQ(wrong.status, 400) << wrong.body;
  EXPECT_EQ(Key(wrong), "error.totp.invalid.code");
  auto totp = b.Do("PATCH", "/users/totp", "",
                   R"({"clientID":"web-client","email":"admin1","totp":")" + road::TotpCode(b, adminID, 0) + R"("})");
  ASSERT_EQ(totp.status, 200) << totp.body;
  access = Str(Json(totp), "accessToken");
  std::string refresh = Str(Json(totp), "refreshToken");
  ASSERT_FALSE(access.empty());
  ASSERT_FALSE(refresh.empty());

  // Renewal: the refresh token gives a new pair once.
  auto renewed = b.Do("POST", "/auth/tokens", b.Bearer(refresh));
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  access = Str(Json(renewed), "accessToken");
  EXPECT_NE(Str(Json(renewed), "refreshToken"), refresh);
  auto again = b.Do("POST", "/auth/tokens", b.Bearer(refresh));
  EXPECT_EQ(again.status, 401) << again.body;
  auto empty = b.Do("POST", "/auth/tokens");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(Key(empty), "error.token.is.empty");

  // The profile: the administrator with the second factor on.
  auto me = b.Do("GET", "/me", b.Bearer(access));
  ASSERT_EQ(me.status, 200) << me.body;
  auto meUser = Json(me).at("user");
  EXPECT_EQ(meUser.at("userId").as_int64(), adminID);
  EXPECT_EQ(Str(meUser, "login"), "admin1");
  EXPECT_TRUE(meUser.at("activatedTOTP").as_bool());
  EXPECT_EQ(boost::json::serialize(meUser.at("enabledTOTP")), R"(["microsoft"])");
  EXPECT_EQ(Str(meUser, "createdTime"), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(Json(me).at("userNotifySettings").at("needNotify").as_bool()) << me.body;
  auto other = b.Do("GET", "/users/" + std::to_string(adminID + 1000), b.Bearer(access));
  EXPECT_EQ(other.status, 400) << other.body;
  EXPECT_EQ(Key(other), "error.user.not.found");

  // A user, whose set-up mail goes out through the queue to the SMTP sink, and a group.
  const std::string newbie = "newbie-" + std::to_string(::getpid()) + "@example.test";
  auto made = b.Do("POST", "/users", b.Bearer(access), R"({"login":")" + newbie + R"(","password":"Newbie-Passw0rd!"})");
  ASSERT_EQ(made.status, 200) << made.body;
  const int64_t newbieID = Json(made).at("id").as_int64();
  auto taken = b.Do("POST", "/users", b.Bearer(access), R"({"login":")" + newbie + R"("})");
  EXPECT_EQ(taken.status, 400);
  EXPECT_EQ(Key(taken), "error.user.already.exists");
  auto tooLong = b.Do("POST", "/users", b.Bearer(access), R"({"login":")" + std::string(101, 'a') + R"("})");
  EXPECT_EQ(tooLong.status, 400);
  EXPECT_EQ(Key(tooLong), "error.bad.request");
  // The waits allow a minute: the sanitizer build on a busy machine runs several times slower.
  for (int i = 0; i < 1200 && road::SinkMails(newbie).empty(); ++i) std::this_thread::sleep_for(50ms);
  auto sent = road::SinkMails(newbie);
  ASSERT_EQ(sent.size(), 1u) << "no set-up mail for " << newbie;
  EXPECT_NE(sent[0].find("Set your password"), std::string::npos) << sent[0];

  auto groups = b.Do("GET", "/user-groups", b.Bearer(access));
  ASSERT_EQ(groups.status, 200) << groups.body;
  int64_t roleID = 0;
  const auto groupList = Json(groups);
  for (const auto& g : groupList.as_array()) {
    if (g.as_object().contains("isDefaultGroup")) roleID = g.at("globalRoleID").as_int64();
  }
  ASSERT_GT(roleID, 0) << groups.body;
  auto group = b.Do("POST", "/user-group", b.Bearer(access),
                    R"({"name":"Operators","globalRoleID":)" + std::to_string(roleID) + R"(,"sessionCountWeb":2})");
  ASSERT_EQ(group.status, 200) << group.body;
  const int64_t groupID = Json(group).at("id").as_int64();
  EXPECT_EQ(group.body, R"({"globalRoleID":)" + std::to_string(roleID) + R"(,"id":)" + std::to_string(groupID) +
                            R"(,"name":"Operators","sessionCountWeb":2})" "\n");
  auto twice = b.Do("POST", "/user-group", b.Bearer(access), R"({"name":"Operators","globalRoleID":)" + std::to_string(roleID) + "}");
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(Key(twice), "error.duplicated.user.group.name");
  // A global role that does not exist is the caller's mistake, and no group is made.
  auto roleless = b.Do("POST", "/user-group", b.Bearer(access), R"({"name":"Nobody's","globalRoleID":999999})");
  EXPECT_EQ(roleless.status, 400) << roleless.body;
  EXPECT_EQ(Key(roleless), "error.global.role.not.exist");
  EXPECT_EQ(b.Int("SELECT count(*) FROM user_groups WHERE name = 'Nobody''s'"), 0);
  auto join = b.Do("POST", "/user-groups/users", b.Bearer(access),
                   R"([{"userID":)" + std::to_string(newbieID) + R"(,"groupID":)" + std::to_string(groupID) + "}]");
  EXPECT_EQ(join.status, 200) << join.body;
  auto listed = b.Do("GET", "/user-groups/" + std::to_string(groupID), b.Bearer(access));
  EXPECT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(b.Int("SELECT count(*) FROM users_user_groups WHERE user_group_id = " + std::to_string(groupID)), 1);

  // The directory: made, checked (its users read), synchronised.
  std::string url = zc::testing::RequiredEnv("ZC_TEST_LDAP_URL");
  const std::string port = url.substr(url.rfind(':') + 1);
  const std::string source = R"({"sourceName":"Corp","ldapServerNetworkName":"127.0.0.1","port":)" + port +
                             R"(,"adminName":"cn=admin,dc=example,dc=test","adminPass":"admin-secret",)"
                             R"j("searchBaseDN":"dc=example,dc=test","searchFilter":"(&(objectClass=inetOrgPerson)(uid=*))",)j"
                             R"("ldapAttrDN":"entryDN","ldapAttrUserLogin":"uid","ldapAttrUserName":"cn"})";
  auto noPort = b.Do("POST", "/ldap", b.Bearer(access), R"({"sourceName":"x"})");
  EXPECT_EQ(noPort.status, 400);
  EXPECT_EQ(Key(noPort), "error.bad.request");
  auto created = b.Do("POST", "/ldap", b.Bearer(access), source);
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(created.body, "{}\n");
  auto sources = b.Do("GET", "/ldap", b.Bearer(access));
  ASSERT_EQ(sources.status, 200) << sources.body;
  ASSERT_EQ(Json(sources).as_array().size(), 1u) << sources.body;
  auto src = Json(sources).as_array()[0];
  const int64_t sourceID = src.at("Id").as_int64();
  EXPECT_EQ(Str(src, "adminPass"), "********");
  EXPECT_FALSE(src.as_object().contains("vmsUID"));
  EXPECT_EQ(Str(src.at("syncInfo"), "status"), "not.started.yet") << sources.body;
  EXPECT_EQ(b.Do("GET", "/ldap/source/groups?LdapSourceID=" + std::to_string(sourceID), b.Bearer(access)).body, "[]\n");
  auto dirUsers = b.Do("GET", "/ldap/users?LdapID=" + std::to_string(sourceID), b.Bearer(access));
  ASSERT_EQ(dirUsers.status, 200) << dirUsers.body;
  EXPECT_NE(dirUsers.body.find(R"("login":"alice")"), std::string::npos) << dirUsers.body;
  auto missing = b.Do("GET", "/ldap/users?ldapid=" + std::to_string(sourceID), b.Bearer(access));
  EXPECT_EQ(missing.body, R"({"msg":"Query argument LdapID is required, but not found"})");
  auto sync = b.Do("POST", "/ldap/users/sync?LdapID=" + std::to_string(sourceID), b.Bearer(access));
  ASSERT_EQ(sync.status, 200) << sync.body;
  EXPECT_EQ(sync.body, "[]\n");
  std::string status;
  for (int i = 0; i < 1200 && status != "completed.successfully" && status != "failed"; ++i) {
    std::this_thread::sleep_for(50ms);
    status = Str(Json(b.Do("GET", "/ldap", b.Bearer(access))).as_array()[0].at("syncInfo"), "status");
  }
  ASSERT_EQ(status, "completed.successfully");

  // The directory user logs in with the directory's password and sees himself as such.
  auto alice = b.Do("POST", "/users/login", "", road::LoginBody("alice", "alice-pass"));
  ASSERT_EQ(alice.status, 200) << alice.body;
  const std::string aliceToken = Str(Json(alice), "accessToken");
  auto aliceMe = b.Do("GET", "/me", b.Bearer(aliceToken));
  ASSERT_EQ(aliceMe.status, 200) << aliceMe.body;
  EXPECT_EQ(Json(aliceMe).at("user").at("ldapSourceId").as_int64(), sourceID);
  const int64_t aliceID = Json(aliceMe).at("user").at("userId").as_int64();
  auto badPass = b.Do("POST", "/users/login", "", road::LoginBody("alice", "not-her-pass"));
  EXPECT_EQ(badPass.status, 401);
  EXPECT_EQ(Key(badPass), "error.wrong.password");

  // The administrator finds and blocks her: her next call is refused, and so is her login.
  auto found = b.Do("GET", "/users?filter[any]=alic", b.Bearer(access));
  ASSERT_EQ(found.status, 200) << found.body;
  ASSERT_EQ(Json(found).as_array().size(), 1u) << found.body;
  EXPECT_EQ(Json(found).as_array()[0].at("id").as_int64(), aliceID);
  EXPECT_FALSE(Json(found).as_array()[0].at("isBlocked").as_bool());
  auto self = b.Do("PATCH", "/users/" + std::to_string(adminID) + "/block", b.Bearer(access), R"({"isBlocked":true})");
  EXPECT_EQ(self.status, 400);
  EXPECT_EQ(Key(self), "error.bad.request");
  auto block = b.Do("PATCH", "/users/" + std::to_string(aliceID) + "/block", b.Bearer(access), R"({"isBlocked":true})");
  ASSERT_EQ(block.status, 200) << block.body;
  EXPECT_EQ(block.body, "");
  EXPECT_EQ(b.Do("GET", "/me", b.Bearer(aliceToken)).status, 401);
  auto blockedLogin = b.Do("POST", "/users/login", "", road::LoginBody("alice", "alice-pass"));
  EXPECT_EQ(blockedLogin.status, 401);
  EXPECT_EQ(Key(blockedLogin), "error.user.blocked");
  auto ldapDelete = b.Do("DELETE", "/users/" + std::to_string(aliceID), b.Bearer(access));
  EXPECT_EQ(ldapDelete.status, 403);
  EXPECT_EQ(Key(ldapDelete), "error.forbidden.delete.ldap.user");

  // Logout ends the session: the old token is refused.
  auto out = b.Do("POST", "/users/logout", b.Bearer(access));
  ASSERT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(out.body, "{}\n");
  auto after = b.Do("GET", "/me", b.Bearer(access));
  EXPECT_EQ(after.status, 401);
}

// A password guessed over HTTP: after the allowed failures even the right password is refused
// while the block holds, however the client says where it comes from.
TEST(IdentityRoad, ALoginBruteForceIsRefusedWhileTheBlockHolds) {
  using road::Json;
  using road::Str;
  const std::string adminPass = "Str0ng-Passw0rd!";
  ScopedEnv admin1(kAdmin1PasswordEnv, adminPass);
  StartedBackend b([](config::Config& c) {
    c.Auth().BlockUserFailLoginAttempts = true;
    c.Auth().FailLoginAttemptsLimit = 5;
    c.Auth().FailLoginAttemptsIntervalMinutes = 15;
  });
  road::GrantAdministrators(b);
  auto admin = b.Do("POST", "/users/login", "", road::LoginBody("admin1", adminPass));
  ASSERT_EQ(admin.status, 200) << admin.body;
  const std::string access = Str(Json(admin), "accessToken");
  // Two victims of their own (the blocks live in the shared Redis, keyed by the address).
  const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(std::time(nullptr));
  for (bool forwarded : {false, true}) {
    SCOPED_TRACE(forwarded ? "a new X-Forwarded-For each try" : "one client");
    const std::string victim = "victim-" + std::string(forwarded ? "fwd-" : "") + tag + "@example.test";
    ASSERT_EQ(b.Do("POST", "/users", b.Bearer(access), R"({"login":")" + victim + R"(","password":"Victim-Passw0rd!"})").status,
              200);
    int wrong = 0, blocked = 0;
    for (int i = 0; i < 20; ++i) {
      std::string headers = forwarded ? "X-Forwarded-For: 10.9." + std::to_string(i) + ".1\r\n" : "";
      auto r = b.Do("POST", "/users/login", headers, road::LoginBody(victim, "guess-" + std::to_string(i)));
      if (r.status == 401 && Key(r) == "error.wrong.password") ++wrong;
      if (r.status == 403 && Key(r) == "error.user.temporarily.blocked.for.login") ++blocked;
    }
    EXPECT_EQ(wrong, 5);
    EXPECT_EQ(blocked, 15);
    std::string headers = forwarded ? "X-Forwarded-For: 10.9.99.1\r\n" : "";
    auto right = b.Do("POST", "/users/login", headers, road::LoginBody(victim, "Victim-Passw0rd!"));
    EXPECT_EQ(right.status, 403) << right.body;
    EXPECT_EQ(Key(right), "error.user.temporarily.blocked.for.login");
    EXPECT_EQ(Str(Json(right), "accessToken"), "");
  }
  // The same guesses sent at once get no more of them checked: those beyond the limit wait for
  // the ones under way, then meet the block.
  const std::string victim = "victim-burst-" + tag + "@example.test";
  ASSERT_EQ(b.Do("POST", "/users", b.Bearer(access), R"({"login":")" + victim + R"(","password":"Victim-Passw0rd!"})").status,
            200);
  std::vector<std::future<http::testing::Response>> guesses;
  for (int i = 0; i < 20; ++i) {
    guesses.push_back(std::async(std::launch::async, [&, i] {
      return b.Do("POST", "/users/login", "", road::LoginBody(victim, "guess-" + std::to_string(i)));
    }));
  }
  int wrong = 0, blocked = 0;
  for (auto& g : guesses) {
    auto r = g.get();
    if (r.status == 401 && Key(r) == "error.wrong.password") ++wrong;
    else if (r.status == 403 && Key(r) == "error.user.temporarily.blocked.for.login") ++blocked;
    else ADD_FAILURE() << r.status << " " << r.body;
  }
  EXPECT_LE(wrong, 5) << "guesses checked at once";
  EXPECT_EQ(wrong + blocked, 20);
  auto right = b.Do("POST", "/users/login", "", road::LoginBody(victim, "Victim-Passw0rd!"));
  EXPECT_EQ(right.status, 403) << right.body;
  EXPECT_EQ(Key(right), "error.user.temporarily.blocked.for.login");
}

// A source's sync schedule becomes a job of a table that holds a cron code of 50 characters and
// a zone of 20. A longer code or zone (valid ones both) is the administrator's mistake: refused
// with nothing stored, neither the source nor its job, and a change to it leaves the stored
// source and job as they were. A job the table refuses for any other reason fails the save as a
// whole: a source saved without its job was answered as saved and never synchronised.
TEST(IdentityRoad, ASourceIsSavedWithItsSyncJobOrNotAtAll) {
  using road::Json;
  using road::Str;
  const std::string adminPass = "Str0ng-Passw0rd!";
  ScopedEnv admin1(kAdmin1PasswordEnv, adminPass);
  appservices::user::testing::PrivateSlapd directory(1, 1);
  StartedBackend b([](config::Config& c) { c.Queue().JetStreamURLs = {NatsURL()}; });
  road::GrantAdministrators(b);
  auto admin = b.Do("POST", "/users/login", "", road::LoginBody("admin1", adminPass));
  ASSERT_EQ(admin.status, 200) << admin.body;
  const std::string auth = b.Bearer(Str(Json(admin), "accessToken"));
  auto sourceBody = [&](const std::string& name, const std::string& code, const std::string& zone, int64_t id = 0) {
    boost::json::object o{{"sourceName", name}, {"ldapServerNetworkName", "127.0.0.1"}, {"port", directory.Port()},
                          {"adminName", "cn=admin,dc=sync,dc=test"}, {"adminPass", "admin-secret"},
                          {"searchBaseDN", "dc=sync,dc=test"}, {"searchFilter", "(objectClass=inetOrgPerson)"},
                          {"ldapAttrDN", "entryDN"}, {"ldapAttrUserLogin", "uid"}, {"ldapAttrUserName", "cn"},
                          {"syncSchedule", {{"cronCode", code}, {"timezone", zone}}}};
    if (id) o["Id"] = id;
    return boost::json::serialize(o);
  };
  const std::string code50 = "0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16 3 * * 1-5";
  const std::string code51 = "0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17 * * * *";
  const std::string zone20 = "America/Indiana/Knox";
  const std::string zone30 = "America/Argentina/Buenos_Aires";
  const std::string jobs = "SELECT count(*) FROM cron_jobs WHERE type = 'sync_with_ldap_server'";
  const std::string sources = "SELECT count(*) FROM ldap_sources";
  const std::string groups = "SELECT count(*) FROM user_groups WHERE type = 'ldap'";

  // Schedules refused: too long for the job table, an interval the cron would run every second, or
  // a day that never comes, which it would never run (answered in the cron's words).
  const struct {
    const char* what;
    std::string code, zone;
    const char* words = nullptr;
  } tooLong[] = {
      {"a zone of 30 characters", "0 3 * * *", zone30},
      {"a code of 51 characters", code51, "UTC"},
      {"an interval of no time", "@every 0s", "UTC", "the interval of @every 0s is shorter than one second"},
      {"an interval below none", "@every -5s", "UTC", "the interval of @every -5s is shorter than one second"},
      {"an interval of a nanosecond", "@every 1ns", zone20, "the interval of @every 1ns is shorter than one second"},
      {"the 30th of February", "0 3 30 2 *", zone20, "the schedule 0 3 30 2 * has no due time within five years"},
  };
  for (const auto& c : tooLong) {
    auto r = b.Do("POST", "/ldap", auth, sourceBody("Timed", c.code, c.zone));
    EXPECT_EQ(r.status, 400) << c.what << ": " << r.body;
    EXPECT_EQ(Key(r), "error.bad.request") << c.what << ": " << r.body;
    if (c.words) EXPECT_EQ(Str(Json(r), "description"), c.words) << r.body;
  }
  EXPECT_EQ(b.Int(sources), 0);
  EXPECT_EQ(b.Int(jobs), 0);

  auto made = b.Do("POST", "/ldap", auth, sourceBody("Timed", code50, zone20));
  ASSERT_EQ(made.status, 200) << made.body;
  const int64_t id = b.Int("SELECT id FROM ldap_sources");
  const std::string job = "SELECT j.cron_code || '|' || j.time_zone FROM cron_jobs j JOIN ldap_sources s "
                          "ON j.id::text = (s.sync_schedule::json)->>'CronJobId' WHERE s.id = " + std::to_string(id);
  ASSERT_EQ(b.Text(job), code50 + "|" + zone20);
  const int64_t ldapGroups = b.Int(groups);
  for (const auto& c : tooLong) {
    auto r = b.Do("PUT", "/ldap", auth, sourceBody("Timed", c.code, c.zone, id));
    EXPECT_EQ(r.status, 400) << "a change to " << c.what << ": " << r.body;
    EXPECT_EQ(Key(r), "error.bad.request") << c.what << ": " << r.body;
    if (c.words) EXPECT_EQ(Str(Json(r), "description"), c.words) << r.body;
    EXPECT_EQ(b.Text(job), code50 + "|" + zone20) << c.what;
    EXPECT_EQ(b.Int(jobs), 1) << c.what;
  }

  // The job table refuses sync jobs: neither a new source nor a changed schedule is kept, and
  // neither is answered as saved.
  b.Sql("ALTER TABLE cron_jobs ADD CONSTRAINT refuse_sync_jobs CHECK (type <> 'sync_with_ldap_server') NOT VALID");
  auto second = b.Do("POST", "/ldap", auth, sourceBody("Second", "0 4 * * *", "UTC"));
  EXPECT_EQ(second.status, 500) << second.body;
  EXPECT_EQ(b.Int(sources), 1);
  EXPECT_EQ(b.Int(groups), ldapGroups);
  auto changed = b.Do("PUT", "/ldap", auth, sourceBody("Renamed", "0 4 * * *", "UTC", id));
  EXPECT_EQ(changed.status, 500) << changed.body;
  EXPECT_EQ(b.Text("SELECT source_name FROM ldap_sources WHERE id = " + std::to_string(id)), "Timed");
  EXPECT_EQ(b.Text(job), code50 + "|" + zone20);
  EXPECT_EQ(b.Int(jobs), 1);
  b.Sql("ALTER TABLE cron_jobs DROP CONSTRAINT refuse_sync_jobs");
  auto again = b.Do("PUT", "/ldap", auth, sourceBody("Renamed", "0 4 * * *", "UTC", id));
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(b.Text(job), "0 4 * * *|UTC");
  EXPECT_EQ(b.Int(jobs), 1);
}

// A directory of its own walked over HTTP by its administrator and its users: a source made,
// one group of it mapped, its members logging in with the directory's passwords and nobody
// else, whatever a login name carries; memberships changed in the directory and followed by the
// next run; runs while the directory is away; the source deleted with its users.
TEST(IdentityRoad, ADirectorysUsersLogInAsItSaysAndNoOneElse) {
  using road::Json;
  using road::Str;
  const std::string adminPass = "Str0ng-Passw0rd!";
  ScopedEnv admin1(kAdmin1PasswordEnv, adminPass);
  appservices::user::testing::PrivateSlapd directory(3, 2);  // group0: users 0 and 2; group1: user 1
  StartedBackend b([](config::Config& c) { c.Queue().JetStreamURLs = {NatsURL()}; });
  road::GrantAdministrators(b);
  // Synchronisation states and locks live in the shared Redis, keyed by the source's id.
  const int64_t firstSource = std::random_device()() % 2000000000u + 1;
  b.Sql("ALTER SEQUENCE ldap_sources_id_seq RESTART WITH " + std::to_string(firstSource) +
        "; ALTER SEQUENCE ldap_groups_id_seq RESTART WITH " + std::to_string(firstSource));
  auto admin = b.Do("POST", "/users/login", "", road::LoginBody("admin1", adminPass));
  ASSERT_EQ(admin.status, 200) << admin.body;
  const std::string auth = b.Bearer(Str(Json(admin), "accessToken"));
  auto sourceBody = [&](const std::string& filter, const std::string& pass, int64_t id = 0,
                        int64_t port = 0) {
    boost::json::object o{{"sourceName", "Sync"}, {"ldapServerNetworkName", "127.0.0.1"},
                          {"port", port != 0 ? port : directory.Port()},
                          {"adminName", "cn=admin,dc=sync,dc=test"}, {"adminPass", pass},
                          {"searchBaseDN", "dc=sync,dc=test"}, {"searchFilter", filter}, {"ldapAttrDN", "entryDN"},
                          {"ldapAttrUserLogin", "uid"}, {"ldapAttrUserName", "cn"}, {"importNonGroupLdapUsers", false}};
    if (id) o["Id"] = id;
    return boost::json::serialize(o);
  };
  const std::string filter = "(objectClass=inetOrgPerson)";

  // The administrator's mistakes are refused as such and make nothing.
  struct Mistake {
    const char* name;
    std::string filter, pass;
    int64_t port;
    const char* key;
  } mistakes[] = {
      {"a filter the directory cannot read", "(uid=", "admin-secret", 0, "error.failed.execute.users.ldap.search.query"},
      {"a wrong bind password", filter, "not-the-secret", 0, "error.ldap.admin.credentials.do.not.work"},
      {"a port where no directory listens", filter, "admin-secret", zc::testing::FreeLoopbackPort(),
       "error.cant.connect.to.ldap.server"},
      {"a port past the last", filter, "admin-secret", 4294967297, "error.cant.connect.to.ldap.server"},
  };
  auto refused = [&](const char* method, int64_t id) {
    for (const auto& m : mistakes) {
      auto r = b.Do(method, "/ldap", auth, sourceBody(m.filter, m.pass, id, m.port));
      EXPECT_EQ(r.status, 400) << method << ", " << m.name << ": " << r.body;
      EXPECT_EQ(Key(r), m.key) << method << ", " << m.name << ": " << r.body;
      EXPECT_EQ(r.body.find("secret"), std::string::npos) << m.name << ": the bind password is never shown: " << r.body;
    }
  };
  refused("POST", 0);
  EXPECT_EQ(b.Int("SELECT count(*) FROM ldap_sources"), 0);

  ASSERT_EQ(b.Do("POST", "/ldap", auth, sourceBody(filter, "admin-secret")).status, 200);
  const int64_t id = b.Int("SELECT id FROM ldap_sources");
  const std::string ids = std::to_string(id);
  // The same mistakes in a change of the source are refused alike and change nothing.
  refused("PUT", id);
  EXPECT_EQ(b.Int("SELECT port FROM ldap_sources"), directory.Port());
  auto listed = b.Do("GET", "/ldap", auth);
  EXPECT_EQ(Str(Json(listed).as_array()[0], "adminPass"), "********");
  EXPECT_EQ(listed.body.find("admin-secret"), std::string::npos) << listed.body;
  ASSERT_EQ(b.Do("POST", "/ldap/source/groups?LdapSourceID=" + ids, auth, R"(["cn=group0,ou=groups,dc=sync,dc=test"])").status,
            200);
  auto sync = [&] {
    auto started = b.Do("POST", "/ldap/users/sync?LdapID=" + ids, auth);
    EXPECT_EQ(started.status, 200) << started.body;
    std::string status;
    for (int i = 0; i < 1200; ++i) {
      auto sources = Json(b.Do("GET", "/ldap", auth)).as_array();
      status = Str(sources[0].at("syncInfo"), "status");
      if (status == "completed.successfully") return status;
      if (status == "failed") return status + ": " + Str(sources[0].at("syncInfo"), "msg");
      std::this_thread::sleep_for(50ms);
    }
    return status;
  };
  ASSERT_EQ(sync(), "completed.successfully");
  auto live = [&](const std::string& login) {
    return b.Int("SELECT count(*) FROM users WHERE ldap_login = '" + login + "' AND history_time IS NULL");
  };
  EXPECT_EQ(live("user00000"), 1);
  EXPECT_EQ(live("user00001"), 0) << "not in the mapped group";
  EXPECT_EQ(live("user00002"), 1);
  // Members hold the group's role through its cloud user group.
  const std::string groupRole = "SELECT count(*) FROM users_user_groups g JOIN users u ON u.id = g.user_id "
                                "WHERE g.user_group_id = (SELECT user_group_id FROM ldap_groups WHERE source_id = " + ids +
                                ") AND u.history_time IS NULL AND u.ldap_login = ";
  EXPECT_EQ(b.Int(groupRole + "'user00000'"), 1);

  // Logins: the directory decides the password; names that carry filter or DN characters, a
  // NUL, an empty or huge value log nobody in.
  auto login = [&](const std::string& name, const std::string& password) {
    return b.Do("POST", "/users/login", "", road::LoginBody(name, password));
  };
  auto in = login("user00000", "pass-00000");
  ASSERT_EQ(in.status, 200) << in.body;
  const std::string userToken = Str(Json(in), "accessToken");
  const int64_t userID = Json(b.Do("GET", "/me", b.Bearer(userToken))).at("user").at("userId").as_int64();
  // The name in other letter case, or with blanks around it, is the same user or nobody.
  for (const std::string variant : {"USER00000", " user00000", "user00000 "}) {
    auto r = login(variant, "pass-00000");
    EXPECT_LT(r.status, 500) << "'" << variant << "': " << r.body;
    if (r.status != 200) continue;
    auto me = b.Do("GET", "/me", b.Bearer(Str(Json(r), "accessToken")));
    EXPECT_EQ(Json(me).at("user").at("userId").as_int64(), userID) << "'" << variant << "'";
  }
  struct Attempt {
    const char* name;
    std::string login, password;
  } attempts[] = {
      {"a wrong password", "user00000", "pass-00002"},
      {"an empty password", "user00000", ""},
      {"another member's password", "user00002", "pass-00000"},
      {"a wildcard", "*", "pass-00000"},
      {"a wildcard in the name", "user0000*", "pass-00000"},
      {"a filter", "user00000)(uid=*", "pass-00000"},
      {"a DN", "uid=user00000,ou=people,dc=sync,dc=test", "pass-00000"},
      {"a backslash", "user00000\\", "pass-00000"},
      {"a NUL", std::string("user00000\0x", 11), "pass-00000"},
      {"a user of no mapped group", "user00001", "pass-00001"},
      {"a huge name", std::string(100000, 'u'), "pass-00000"},
  };
  for (const auto& a : attempts) {
    auto r = login(a.login, a.password);
    EXPECT_NE(r.status, 200) << a.name << ": " << r.body;
    EXPECT_LT(r.status, 500) << a.name << ": " << r.body;
    EXPECT_EQ(r.body.find("accessToken"), std::string::npos) << a.name << ": " << r.body;
  }

  // The directory changes: user00000 leaves the group, user00001 joins it; the next run follows.
  ASSERT_EQ(directory.Modify("dn: cn=group0,ou=groups,dc=sync,dc=test\nchangetype: modify\ndelete: member\n"
                             "member: uid=user00000,ou=people,dc=sync,dc=test\n-\nadd: member\n"
                             "member: uid=user00001,ou=people,dc=sync,dc=test\n\n"),
            0);
  ASSERT_EQ(sync(), "completed.successfully");
  EXPECT_EQ(live("user00000"), 0);
  EXPECT_EQ(live("user00001"), 1);
  EXPECT_EQ(b.Int(groupRole + "'user00001'"), 1);
  EXPECT_EQ(b.Do("GET", "/me", b.Bearer(userToken)).status, 401) << "the removed user's session ends";
  EXPECT_NE(login("user00000", "pass-00000").status, 200);
  EXPECT_EQ(login("user00001", "pass-00001").status, 200);

  // A run or a login while the directory is away changes nobody; the next run, with the
  // directory back, completes.
  directory.Kill();
  EXPECT_TRUE(sync().starts_with("failed: ")) << "the run's state says why";
  EXPECT_EQ(live("user00001"), 1);
  EXPECT_EQ(live("user00002"), 1);
  auto away = login("user00001", "pass-00001");
  EXPECT_NE(away.status, 200) << away.body;
  EXPECT_NE(Key(away), "error.wrong.password") << away.body;
  directory.Start();
  ASSERT_EQ(sync(), "completed.successfully");
  EXPECT_EQ(live("user00001"), 1);

  // A source that does not exist is neither run nor changed.
  const std::string unknown = std::to_string(id + 1000);
  auto runUnknown = b.Do("POST", "/ldap/users/sync?LdapID=" + unknown, auth);
  EXPECT_EQ(runUnknown.status, 404) << runUnknown.body;
  EXPECT_EQ(Key(runUnknown), "error.ldap.source.not.found");
  auto changeUnknown = b.Do("PUT", "/ldap", auth, sourceBody(filter, "admin-secret", id + 1000));
  EXPECT_EQ(changeUnknown.status, 404) << changeUnknown.body;
  EXPECT_EQ(Key(changeUnknown), "error.not.found");

  // The masked password keeps the stored one for the server it was given for only: moved to
  // another port, the source must be given its password again, and stays as it was.
  {
    auto moved = boost::json::parse(sourceBody(filter, "********", id)).as_object();
    moved["port"] = zc::testing::FreeLoopbackPort();
    auto refused = b.Do("PUT", "/ldap", auth, boost::json::serialize(moved));
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(Key(refused), "error.bad.request") << refused.body;
    EXPECT_EQ(b.Int("SELECT port FROM ldap_sources WHERE id = " + ids), directory.Port());
    auto kept = b.Do("PUT", "/ldap", auth, sourceBody(filter, "********", id));
    EXPECT_EQ(kept.status, 200) << kept.body;
  }

  // The source deleted: its users with it, their logins refused.
  ASSERT_EQ(b.Do("DELETE", "/ldap?ID=" + ids, auth).status, 200);
  EXPECT_EQ(b.Int("SELECT count(*) FROM users WHERE ldap_source_id = " + ids + " AND history_time IS NULL"), 0);
  EXPECT_NE(login("user00001", "pass-00001").status, 200);
  EXPECT_EQ(b.Do("GET", "/ldap", auth).body, "[]\n");
}

// The administrator's listing of a directory's users while the directory has stopped answering
// (slapd frozen): answered within the directory client's stall limit as a directory that cannot
// be reached; once the directory runs again, its users.
TEST(IdentityRoad, TheUsersOfADirectoryThatStopsAnsweringAreAnsweredAsUnreachable) {
  using road::Json;
  using road::Str;
  const std::string adminPass = "Str0ng-Passw0rd!";
  ScopedEnv admin1(kAdmin1PasswordEnv, adminPass);
  appservices::user::testing::PrivateSlapd directory(3, 1);
  // The real directory client, with a stall limit of a second.
  StartedBackend b([](config::Config& c) { c.Queue().JetStreamURLs = {NatsURL()}; },
                   [](ServerOptions& o, config::Config& cfg, int) {
                     o.before_subscribe = [key = cfg.App().SensitiveDataSecretKeyHex](service::ServicesContext& sc) {
                       sc.UserService()->ReplaceLdapRequester(
                           services::user::NewLdapV3Impl(log::Logger(), key, {.limits = {.stall = 1s}}));
                     };
                   });
  road::GrantAdministrators(b);
  auto admin = b.Do("POST", "/users/login", "", road::LoginBody("admin1", adminPass));
  ASSERT_EQ(admin.status, 200) << admin.body;
  const std::string auth = b.Bearer(Str(Json(admin), "accessToken"));
  boost::json::object source{{"sourceName", "Frozen"}, {"ldapServerNetworkName", "127.0.0.1"},
                             {"port", directory.Port()}, {"adminName", "cn=admin,dc=sync,dc=test"},
                             {"adminPass", "admin-secret"}, {"searchBaseDN", "dc=sync,dc=test"},
                             {"searchFilter", "(objectClass=inetOrgPerson)"}, {"ldapAttrDN", "entryDN"},
                             {"ldapAttrUserLogin", "uid"}, {"ldapAttrUserName", "cn"}};
  auto made = b.Do("POST", "/ldap", auth, boost::json::serialize(source));
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string users = "/ldap/users?LdapID=" + std::to_string(b.Int("SELECT id FROM ldap_sources"));
  auto before = b.Do("GET", users, auth);
  ASSERT_EQ(before.status, 200) << before.body;
  ASSERT_EQ(Json(before).as_array().size(), 3u) << before.body;

  directory.Freeze();
  // Whatever the back end does, the directory runs again after a while.
  std::promise<void> answered;
  auto thaw = std::async(std::launch::async, [&directory, done = answered.get_future()] {
    if (done.wait_for(10s) == std::future_status::timeout) directory.Thaw();
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto frozen = b.Do("GET", users, auth);
  const auto took = std::chrono::steady_clock::now() - t0;
  answered.set_value();
  thaw.get();
  directory.Thaw();
  EXPECT_EQ(frozen.status, 500) << frozen.body;
  EXPECT_EQ(Key(frozen), "error.cant.connect.to.ldap.server") << frozen.body;
  EXPECT_GE(took, 1s - 50ms);
  EXPECT_LT(took, 4s);
  auto after = b.Do("GET", users, auth);
  ASSERT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(Json(after).as_array().size(), 3u) << after.body;
}

// Folders of the user tree made at the same moment by LDAP sources, by a source's groups and by
// the tree's own creation each take a path of their own: the two creations of each row are held
// at their first write into the tree until both have come that far, then let go together.
TEST(IdentityRoad, FoldersMadeAtOnceForSourcesAndGroupsTakePathsOfTheirOwn) {
  using road::Json;
  using road::Str;
  const std::string adminPass = "Str0ng-Passw0rd!";
  ScopedEnv admin1(kAdmin1PasswordEnv, adminPass);
  appservices::user::testing::PrivateSlapd directory(2, 2);
  StartedBackend b([](config::Config& c) { c.Queue().JetStreamURLs = {NatsURL()}; });
  road::GrantAdministrators(b);
  const int64_t firstSource = std::random_device()() % 2000000000u + 1;
  b.Sql("ALTER SEQUENCE ldap_sources_id_seq RESTART WITH " + std::to_string(firstSource) +
        "; ALTER SEQUENCE ldap_groups_id_seq RESTART WITH " + std::to_string(firstSource) +
        "; SELECT setval('user_nodes_id_seq', 1000)");  // above the nodes the world wrote by id
  auto admin = b.Do("POST", "/users/login", "", road::LoginBody("admin1", adminPass));
  ASSERT_EQ(admin.status, 200) << admin.body;
  const std::string auth = b.Bearer(Str(Json(admin), "accessToken"));
  auto source = [&](const std::string& name) {
    return boost::json::serialize(boost::json::object{
        {"sourceName", name}, {"ldapServerNetworkName", "127.0.0.1"}, {"port", directory.Port()},
        {"adminName", "cn=admin,dc=sync,dc=test"}, {"adminPass", "admin-secret"}, {"searchBaseDN", "dc=sync,dc=test"},
        {"searchFilter", "(objectClass=inetOrgPerson)"}, {"ldapAttrDN", "entryDN"}, {"ldapAttrUserLogin", "uid"},
        {"ldapAttrUserName", "cn"}, {"importNonGroupLdapUsers", false}});
  };
  ASSERT_EQ(b.Do("POST", "/ldap", auth, source("Office")).status, 200);
  const std::string groups = "/ldap/source/groups?LdapSourceID=" + std::to_string(firstSource);
  auto pool = pg::Pool::New(b.Config().Db().URL, {.max_open = 1, .max_idle = 1});
  ASSERT_TRUE(pool) << pool.error().Message();
  struct Call {
    std::string path, body;
  };
  const struct {
    const char* what;
    Call one, two;
    std::multiset<int> statuses;
    std::vector<std::string> folders;  // each made once
    const char* refusal;                // the key of the refused one, if any
  } cases[] = {
      {"two sources", {"/ldap", source("North")}, {"/ldap", source("South")}, {200, 200}, {"LDAP - North", "LDAP - South"}, ""},
      {"a source and a folder of the tree", {"/ldap", source("East")}, {"/trees/users", R"({"name":"Night shift","parentId":1})"},
       {200, 200}, {"LDAP - East", "Night shift"}, ""},
      {"two groups of one source", {groups, R"(["cn=group0,ou=groups,dc=sync,dc=test"])"},
       {groups, R"(["cn=group1,ou=groups,dc=sync,dc=test"])"}, {200, 200}, {"group0", "group1"}, ""},
      {"two sources of one name", {"/ldap", source("West")}, {"/ldap", source("West")}, {200, 400}, {"LDAP - West"},
       "error.user.group.name.already.exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto hold = pg::Tx::Begin(*pool, Context());
    ASSERT_TRUE(hold) << hold.error().Message();
    ASSERT_FALSE((*hold)->RunScript(Context(), "LOCK TABLE user_nodes IN SHARE MODE"));
    http::testing::Response one, two;
    std::thread first([&] { one = b.Do("POST", c.one.path, auth, c.one.body); });
    std::thread second([&] { two = b.Do("POST", c.two.path, auth, c.two.body); });
    const bool waiting = zc::testing::Eventually([&] {
      return b.Int("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = current_database()") == 2;
    });
    EXPECT_FALSE((*hold)->Rollback(Context()));
    first.join();
    second.join();
    EXPECT_TRUE(waiting) << "the two creations did not both wait";
    EXPECT_EQ((std::multiset<int>{one.status, two.status}), c.statuses) << one.body << two.body;
    if (*c.refusal) {
      const auto& refused = one.status == 400 ? one : two;
      EXPECT_EQ(Key(refused), c.refusal) << refused.body;
    }
    for (const auto& f : c.folders) {
      EXPECT_EQ(b.Int("SELECT count(*) FROM user_nodes WHERE history_time IS NULL AND name = '" + f + "'"), 1) << f;
    }
  }
  // Every source stands on its own folder, every group on its own folder under its source's.
  EXPECT_EQ(b.Int("SELECT count(*) FROM ldap_sources"), 5);
  EXPECT_EQ(b.Int("SELECT count(DISTINCT user_node_id) FROM ldap_sources"), 5);
  EXPECT_EQ(b.Int("SELECT count(*) FROM ldap_groups g JOIN user_nodes n ON n.id = g.user_node_id "
                  "JOIN ldap_sources s ON s.id = g.source_id JOIN user_nodes p ON p.id = s.user_node_id "
                  "WHERE subpath(n.path, 0, nlevel(n.path) - 1) = p.path"),
            2);
}

// A request to the version-1 API of the back end.
http::testing::Response V1(const RunningBackend& b, std::string_view method, std::string_view path,
                           std::string_view headers = "", std::string_view body = "") {
  std::string raw = std::string(method) + " /api/v1" + std::string(path) + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" +
                    std::string(headers);
  if (!body.empty()) raw += "Content-Type: application/json\r\n";
  raw += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  return http::testing::RoundTrip(static_cast<uint16_t>(b.Port()), raw);
}

// A helpdesk of rank 50 (holding the rights to block, edit and delete users and to manage user
// groups) is refused 403 on every operation against the administrator, who ranks 100, and the
// administrator keeps his account and logs in; on a user of no rank the same operations work,
// and a blocked user's tokens of both API versions are refused at once.
TEST(IdentityRoad, AHelpdeskCannotTouchAnAdministratorAndABlockedUserIsShutOut) {
  using road::Json;
  using road::Str;
  namespace bj = boost::json;
  const std::string adminPass = "Str0ng-Passw0rd!";
  ScopedEnv admin1(kAdmin1PasswordEnv, adminPass);
  StartedBackend b;
  road::GrantAdministrators(b);
  const int64_t adminID = b.Int("SELECT id FROM users WHERE email = 'admin1' AND history_time IS NULL");
  const int64_t adminGroup = b.Int(
      "SELECT ug.id FROM user_groups ug JOIN global_roles gr ON gr.id = ug.global_role_id WHERE gr.uid = '" +
      std::string(appservices::user::kAdminGlobalRoleUID) + "' AND ug.history_time IS NULL ORDER BY ug.id LIMIT 1");
  b.Sql(R"SQL(
    INSERT INTO global_roles (uid, name, permissions, rank) VALUES ('helpdesk-uid', 'helpdesk',
      'editUsers=>"", blockUsers=>"", deleteUsers=>"", viewUsers=>"", manageUserGroups=>"", manageSupportGroup=>""'::hstore, 50);
    INSERT INTO user_groups (name, is_default, global_role_id) SELECT 'helpdesk', false, id FROM global_roles WHERE uid = 'helpdesk-uid';
  )SQL");
  const int64_t helpdeskGroup = b.Int("SELECT id FROM user_groups WHERE name = 'helpdesk'");
  auto admin = b.Do("POST", "/users/login", "", road::LoginBody("admin1", adminPass));
  ASSERT_EQ(admin.status, 200) << admin.body;
  const std::string adminToken = Str(Json(admin), "accessToken");
  auto makeUser = [&](const std::string& login, std::optional<int64_t> group) {
    bj::object body{{"login", login}, {"password", "Helpdesk-Passw0rd!"}};
    if (group) body["userGroupId"] = *group;
    auto made = b.Do("POST", "/users", b.Bearer(adminToken), bj::serialize(body));
    EXPECT_EQ(made.status, 200) << made.body;
    return b.Int("SELECT id FROM users WHERE email = '" + login + "' AND history_time IS NULL");
  };
  const int64_t helpdeskID = makeUser("helpdesk@example.test", helpdeskGroup);
  auto helpdesk = b.Do("POST", "/users/login", "", road::LoginBody("helpdesk@example.test", "Helpdesk-Passw0rd!"));
  ASSERT_EQ(helpdesk.status, 200) << helpdesk.body;
  const std::string hd = b.Bearer(Str(Json(helpdesk), "accessToken"));

  struct Op {
    std::string name, method, path, body;
  };
  auto ops = [&](int64_t id, int64_t fromGroup) {
    const std::string u = std::to_string(id);
    return std::vector<Op>{
        {"block", "PATCH", "/users/" + u + "/block", R"({"isBlocked":true})"},
        {"update", "PATCH", "/users/" + u, R"({"name":"pwned","sessionCountWeb":1,"useLdapAuth":true})"},
        {"inactivity limit", "PATCH", "/users/" + u, R"({"inactiveLogoutTTLMin":1})"},
        {"password", "PUT", "/users/" + u + "/password", R"({"password":"Taken-Over-Passw0rd!"})"},
        {"into a group", "POST", "/user-groups/users", fmt::format(R"([{{"groupID":{},"userID":{}}}])", helpdeskGroup, id)},
        {"out of his group", "DELETE", "/user-groups/users", fmt::format(R"([{{"groupID":{},"userID":{}}}])", fromGroup, id)},
        {"moved", "POST", "/user-groups/move-users",
         fmt::format(R"({{"fromGroupID":{},"toGroupID":{},"userIds":[{}]}})", fromGroup, helpdeskGroup, id)},
        {"into the support group", "POST", "/user-groups/support", fmt::format(R"({{"userIds":[{}]}})", id)},
        {"his group's limits", "PATCH", "/user-groups",
         fmt::format(R"({{"userGroupUpdate":[{{"id":{},"sessionCountWeb":1,"maxInactiveLogoutTTLMin":1}}]}})", fromGroup)},
        {"his group deleted", "DELETE", "/user-groups/" + std::to_string(fromGroup), ""},
        {"bulk delete", "DELETE", "/users", fmt::format(R"({{"userIds":[{}]}})", id)},
        {"delete", "DELETE", "/users/" + u, ""},
    };
  };
  const std::string snapshot =
      "SELECT concat_ws('|', name, session_count_web, use_ldap_auth, inactive_logout_ttl_min, is_blocked, password, "
      "history_time, (SELECT string_agg(user_group_id::text, ',' ORDER BY user_group_id) FROM users_user_groups "
      "WHERE user_id = users.id), (SELECT concat_ws(',', session_count_web, max_inactive_logout_ttl_min, history_time) "
      "FROM user_groups WHERE id = " + std::to_string(adminGroup) + ")) FROM users WHERE id = " + std::to_string(adminID);
  const std::string before = b.Text(snapshot);
  for (const auto& op : ops(adminID, adminGroup)) {
    SCOPED_TRACE(op.name);
    auto r = b.Do(op.method, op.path, hd, op.body);
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(b.Text(snapshot), before);
  }
  auto again = b.Do("POST", "/users/login", "", road::LoginBody("admin1", adminPass));
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(b.Do("GET", "/me", b.Bearer(adminToken)).status, 200);

  // On himself: the self rules hold, and he cannot climb into the administrators' group.
  const std::string self = std::to_string(helpdeskID);
  const std::string groupsOfHelpdesk =
      "SELECT string_agg(user_group_id::text, ',' ORDER BY user_group_id) FROM users_user_groups WHERE user_id = " + self;
  const std::string mine = b.Text(groupsOfHelpdesk);
  struct Own {
    std::string name, method, path, body;
    int status;
  } own[] = {
      {"block himself", "PATCH", "/users/" + self + "/block", R"({"isBlocked":true})", 400},
      {"delete himself", "DELETE", "/users/" + self, "", 400},
      {"into the administrators", "POST", "/user-groups/users", fmt::format(R"([{{"groupID":{},"userID":{}}}])", adminGroup, helpdeskID), 403},
      {"moved to the administrators", "POST", "/user-groups/move-users",
       fmt::format(R"({{"fromGroupID":{},"toGroupID":{},"userIds":[{}]}})", helpdeskGroup, adminGroup, helpdeskID), 403},
      {"renames himself", "PATCH", "/users/" + self, R"({"name":"Helpdesk"})", 200},
  };
  for (const auto& op : own) {
    SCOPED_TRACE(op.name);
    auto r = b.Do(op.method, op.path, hd, op.body);
    EXPECT_EQ(r.status, op.status) << r.body;
  }
  EXPECT_EQ(b.Text(groupsOfHelpdesk), mine);

  // A user of no rank: the helpdesk edits him, and his tokens of both versions hold until he is
  // blocked, then neither does.
  const int64_t victimID = makeUser("victim@example.test", std::nullopt);
  auto v3 = b.Do("POST", "/users/login", "", road::LoginBody("victim@example.test", "Helpdesk-Passw0rd!"));
  ASSERT_EQ(v3.status, 200) << v3.body;
  const std::string v3Token = Str(Json(v3), "accessToken");
  auto v1 = V1(b, "POST", "/users/login", "",
               bj::serialize(bj::object{{"email", "victim@example.test"}, {"password", "Helpdesk-Passw0rd!"}, {"clientId", "v1-client"}}));
  ASSERT_EQ(v1.status, 200) << v1.body;
  const std::string v1Token = Str(Json(v1).as_object()["resultObject"], "accessToken");
  ASSERT_FALSE(v1Token.empty()) << v1.body;
  const std::string sessions = "/users/" + std::to_string(victimID) + "/sessions";
  ASSERT_EQ(V1(b, "GET", sessions, b.Bearer(v1Token)).status, 200);
  ASSERT_EQ(b.Do("GET", "/me", b.Bearer(v3Token)).status, 200);
  auto edited = b.Do("PATCH", "/users/" + std::to_string(victimID), hd, R"({"name":"Edited"})");
  EXPECT_EQ(edited.status, 200) << edited.body;
  auto blocked = b.Do("PATCH", "/users/" + std::to_string(victimID) + "/block", hd, R"({"isBlocked":true})");
  ASSERT_EQ(blocked.status, 200) << blocked.body;
  EXPECT_EQ(V1(b, "GET", sessions, b.Bearer(v1Token)).status, 401);
  EXPECT_EQ(b.Do("GET", "/me", b.Bearer(v3Token)).status, 401);
  auto introspected = V1(b, "POST", "/auth/introspect-user-token", "", bj::serialize(bj::object{{"token", v1Token}}));
  EXPECT_EQ(introspected.status, 200) << introspected.body;
  EXPECT_EQ(Json(introspected).as_object()["status"].as_int64(), 0) << introspected.body;

  // Blocked where no session was ended (by another instance, or by hand in the database): the
  // flag alone shuts him out of both versions and the introspection.
  const int64_t otherID = makeUser("other@example.test", std::nullopt);
  auto o1 = V1(b, "POST", "/users/login", "",
               bj::serialize(bj::object{{"email", "other@example.test"}, {"password", "Helpdesk-Passw0rd!"}, {"clientId", "v1-other"}}));
  ASSERT_EQ(o1.status, 200) << o1.body;
  const std::string o1Token = Str(Json(o1).as_object()["resultObject"], "accessToken");
  const std::string o1Refresh = Str(Json(o1).as_object()["resultObject"], "refreshToken");
  auto o3 = b.Do("POST", "/users/login", "", road::LoginBody("other@example.test", "Helpdesk-Passw0rd!"));
  ASSERT_EQ(o3.status, 200) << o3.body;
  const std::string o3Token = Str(Json(o3), "accessToken");
  const std::string otherSessions = "/users/" + std::to_string(otherID) + "/sessions";
  ASSERT_EQ(V1(b, "GET", otherSessions, b.Bearer(o1Token)).status, 200);
  b.Sql("UPDATE users SET is_blocked = true WHERE id = " + std::to_string(otherID));
  auto refusedV1 = V1(b, "GET", otherSessions, b.Bearer(o1Token));
  EXPECT_EQ(refusedV1.status, 401) << refusedV1.body;
  EXPECT_NE(refusedV1.body.find("error.user.blocked"), std::string::npos) << refusedV1.body;
  auto refusedV3 = b.Do("GET", "/me", b.Bearer(o3Token));
  EXPECT_EQ(refusedV3.status, 401) << refusedV3.body;
  EXPECT_EQ(Key(refusedV3), "error.user.blocked");
  for (const std::string& token : {o1Token, o1Refresh}) {
    auto active = V1(b, "POST", "/auth/introspect", "", bj::serialize(bj::object{{"token", token}}));
    EXPECT_EQ(active.body.find("\"active\":true"), std::string::npos) << active.body;
    EXPECT_NE(active.status, 500) << active.body;
  }
  (void)helpdeskID;
}

// A login of either version that read the user while an administrator set a new password, and
// checked the old one, is refused and leaves no session once PUT /users/{id}/password is
// answered. The set is held by a trigger just after its write of the new password (the user's row
// held, nothing committed) until the login has checked the old password and waits for that row.
TEST(IdentityRoad, ALoginThatCheckedThePasswordBeforeAnAdministratorSetItIsRefused) {
  using road::Json;
  using road::Str;
  namespace bj = boost::json;
  const std::string adminPass = "Str0ng-Passw0rd!";
  const std::string oldPass = "Before-Passw0rd!";
  const std::string newPass = "Changed-Passw0rd!9";
  ScopedEnv admin1(kAdmin1PasswordEnv, adminPass);
  StartedBackend b;
  road::GrantAdministrators(b);
  auto admin = b.Do("POST", "/users/login", "", road::LoginBody("admin1", adminPass));
  ASSERT_EQ(admin.status, 200) << admin.body;
  const std::string auth = b.Bearer(Str(Json(admin), "accessToken"));
  b.Sql("CREATE FUNCTION hold_password_change() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "IF NEW.zn_change_time IS DISTINCT FROM OLD.zn_change_time THEN PERFORM pg_advisory_xact_lock_shared(48017); "
        "END IF; RETURN NEW; END $$; "
        "CREATE TRIGGER hold_password_change AFTER UPDATE ON users FOR EACH ROW EXECUTE FUNCTION hold_password_change()");
  auto pool = pg::Pool::New(b.Config().Db().URL, {.max_open = 1, .max_idle = 1});
  ASSERT_TRUE(pool) << pool.error().Message();
  const struct {
    const char* what;
    std::function<http::testing::Response(const std::string& login)> login;
  } roads[] = {
      {"version 3",
       [&](const std::string& login) {
         return b.Do("POST", "/users/login", "",
                     bj::serialize(bj::object{{"email", login}, {"password", oldPass}, {"clientID", "held-login"}}));
       }},
      {"version 1",
       [&](const std::string& login) {
         return V1(b, "POST", "/users/login", "",
                   bj::serialize(bj::object{{"email", login}, {"password", oldPass}, {"clientId", "held-login"}}));
       }},
  };
  auto waiting = [&](int64_t n) {
    return zc::testing::Eventually([&] {
      return b.Int("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = current_database()") == n;
    });
  };
  int n = 0;
  for (const auto& road : roads) {
    SCOPED_TRACE(road.what);
    const std::string login = "held" + std::to_string(++n) + "@example.test";
    auto made = b.Do("POST", "/users", auth, bj::serialize(bj::object{{"login", login}, {"password", oldPass}}));
    ASSERT_EQ(made.status, 200) << made.body;
    const std::string id = std::to_string(b.Int("SELECT id FROM users WHERE email = '" + login + "' AND history_time IS NULL"));
    auto hold = pg::Tx::Begin(*pool, Context());
    ASSERT_TRUE(hold) << hold.error().Message();
    ASSERT_FALSE((*hold)->RunScript(Context(), "SELECT pg_advisory_xact_lock(48017)"));
    auto set = std::async(std::launch::async, [&] {
      return b.Do("PUT", "/users/" + id + "/password", auth, bj::serialize(bj::object{{"password", newPass}}));
    });
    EXPECT_TRUE(waiting(1)) << "the password set was not held after its write";
    auto held = std::async(std::launch::async, [&] { return road.login(login); });
    EXPECT_TRUE(waiting(2)) << "the login did not come to wait for the changing user's row";
    EXPECT_FALSE((*hold)->Rollback(Context()));
    auto changed = set.get();
    ASSERT_EQ(changed.status, 200) << changed.body;
    auto refused = held.get();
    EXPECT_EQ(refused.status, 401) << refused.body;
    EXPECT_EQ(refused.body.find("accessToken"), std::string::npos) << refused.body;
    EXPECT_EQ(b.Int("SELECT count(*) FROM user_session WHERE user_id = " + id +
                    " AND client_id = 'held-login' AND expires_at > now()"),
              0);
    auto fresh = b.Do("POST", "/users/login", "", road::LoginBody(login, newPass));
    EXPECT_EQ(fresh.status, 200) << fresh.body;
  }
}

// The client type of a login is one of the three, as written; right logins at once never lock
// the account.
TEST(IdentityRoad, ClientTypesAreCheckedAndRightLoginsAtOnceNeverLock) {
  using road::Json;
  using road::Str;
  namespace bj = boost::json;
  const std::string adminPass = "Str0ng-Passw0rd!";
  ScopedEnv admin1(kAdmin1PasswordEnv, adminPass);
  StartedBackend b([](config::Config& c) {
    c.Auth().BlockUserFailLoginAttempts = true;
    c.Auth().FailLoginAttemptsLimit = 5;
    c.Auth().FailLoginAttemptsIntervalMinutes = 15;
  });
  road::GrantAdministrators(b);
  auto admin = b.Do("POST", "/users/login", "", road::LoginBody("admin1", adminPass));
  ASSERT_EQ(admin.status, 200) << admin.body;
  const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(std::time(nullptr));
  const std::string user = "parallel-" + tag + "@example.test";
  ASSERT_EQ(b.Do("POST", "/users", b.Bearer(Str(Json(admin), "accessToken")),
                 R"({"login":")" + user + R"(","password":"Parallel-Passw0rd!"})").status,
            200);
  b.Sql("UPDATE users SET session_count_web = 1 WHERE email = '" + user + "'");
  auto login = [&](const std::string& client, std::optional<std::string> type, const std::string& password) {
    bj::object body{{"email", user}, {"password", password}, {"clientID", client}};
    if (type) body["clientType"] = *type;
    return b.Do("POST", "/users/login", "", bj::serialize(body));
  };
  ASSERT_EQ(login("web-first", std::nullopt, "Parallel-Passw0rd!").status, 200);
  for (const char* type : {"WEB", "Web", "foo", "web ", "mobile\u00a0"}) {
    SCOPED_TRACE(type);
    auto r = login(std::string("c-") + type, std::string(type), "Parallel-Passw0rd!");
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(Key(r), "error.bad.request");
  }
  // The web limit holds for the web type by any of its names.
  EXPECT_EQ(login("web-second", std::string("web"), "Parallel-Passw0rd!").status, 403);
  EXPECT_EQ(login("web-third", std::nullopt, "Parallel-Passw0rd!").status, 403);
  b.Sql("UPDATE users SET session_count_web = NULL WHERE email = '" + user + "'");

  // Sixteen right logins at once, twice: every one answered 200, and the account stays open.
  for (int round = 0; round < 2; ++round) {
    std::vector<std::future<int>> at;
    for (int i = 0; i < 16; ++i) {
      at.push_back(std::async(std::launch::async, [&, i] {
        return login("p-" + std::to_string(round) + "-" + std::to_string(i), std::string("mobile"), "Parallel-Passw0rd!")
            .status;
      }));
    }
    for (auto& f : at) EXPECT_EQ(f.get(), 200);
  }
  EXPECT_EQ(login("after", std::nullopt, "Parallel-Passw0rd!").status, 200);
}


// No road sets an empty password: an administrator's reset and a user's own change are refused
// with the password rules' answer, whatever the rules say, and the account keeps its password.
TEST(IdentityRoad, NoRoadSetsAnEmptyPassword) {
  using road::Json;
  using road::Str;
  const std::string adminPass = "Str0ng-Passw0rd!";
  ScopedEnv admin1(kAdmin1PasswordEnv, adminPass);
  StartedBackend b;
  road::GrantAdministrators(b);
  auto admin = b.Do("POST", "/users/login", "", road::LoginBody("admin1", adminPass));
  ASSERT_EQ(admin.status, 200) << admin.body;
  const std::string adminToken = b.Bearer(Str(Json(admin), "accessToken"));
  const std::string login = "keeps-" + std::to_string(::getpid()) + "@example.test";
  const std::string pass = "Keeps-Passw0rd!";
  auto made = b.Do("POST", "/users", adminToken, R"({"login":")" + login + R"(","password":")" + pass + R"("})");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string id = std::to_string(Json(made).at("id").as_int64());
  const std::string stored = b.Text("SELECT password FROM users WHERE id = " + id);

  for (const char* body : {R"({"password":""})", "{}", "null"}) {
    SCOPED_TRACE(body);
    auto r = b.Do("PUT", "/users/" + id + "/password", adminToken, body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(Key(r), "error.compliance.password.complexity.policies") << r.body;
  }
  auto user = b.Do("POST", "/users/login", "", road::LoginBody(login, pass));
  ASSERT_EQ(user.status, 200) << user.body;
  auto own = b.Do("POST", "/users/changePassword", b.Bearer(Str(Json(user), "accessToken")),
                  R"({"clientId":"web-client","oldPassword":")" + pass + R"(","newPassword":""})");
  EXPECT_EQ(own.status, 400) << own.body;
  EXPECT_EQ(b.Text("SELECT password FROM users WHERE id = " + id), stored);
  EXPECT_NE(b.Do("POST", "/users/login", "", road::LoginBody(login, "")).status, 200);
  EXPECT_EQ(b.Do("POST", "/users/login", "", road::LoginBody(login, pass)).status, 200);
}

// The built-in administrator, given every global right, logged in: his bearer ("" when the login
// failed).
constexpr const char* kGroupsAdminPass = "Str0ng-Passw0rd!";
std::string GroupsAdmin(StartedBackend& b) {
  road::GrantAdministrators(b);
  auto admin = b.Do("POST", "/users/login", "", road::LoginBody("admin1", kGroupsAdminPass));
  EXPECT_EQ(admin.status, 200) << admin.body;
  const std::string token = road::Str(road::Json(admin), "accessToken");
  return token.empty() ? "" : b.Bearer(token);
}

// Users moved from one group to another end as members of the target once, whichever of the two
// they held: one already in both only leaves the source; one in the target alone stays there.
TEST(IdentityRoad, MovedUsersEndInTheTargetGroupOnceWhateverTheyAlreadyHeld) {
  namespace bj = boost::json;
  using road::Json;
  using road::Str;
  ScopedEnv admin1(kAdmin1PasswordEnv, kGroupsAdminPass);
  StartedBackend b;
  const std::string auth = GroupsAdmin(b);
  ASSERT_FALSE(auth.empty());
  const std::string role = std::to_string(b.Int("SELECT global_role_id FROM user_groups WHERE is_default LIMIT 1"));
  auto group = [&](const std::string& name) {
    auto made = b.Do("POST", "/user-group", auth, R"({"name":")" + name + R"(","globalRoleID":)" + role + "}");
    EXPECT_EQ(made.status, 200) << made.body;
    return Json(made).at("id").as_int64();
  };
  const int64_t from = group("Night shift"), to = group("Day shift");
  std::vector<int64_t> users;
  for (const char* login : {"only-from@example.test", "both@example.test", "only-to@example.test"}) {
    auto made = b.Do("POST", "/users", auth, bj::serialize(bj::object{{"login", login}, {"password", "Moved-Passw0rd!"}}));
    ASSERT_EQ(made.status, 200) << made.body;
    users.push_back(b.Int(fmt::format("SELECT id FROM users WHERE email = '{}' AND history_time IS NULL", login)));
  }
  auto join = [&](int64_t user, int64_t g) {
    auto r = b.Do("POST", "/user-groups/users", auth, fmt::format(R"([{{"userID":{},"groupID":{}}}])", user, g));
    EXPECT_EQ(r.status, 200) << r.body;
  };
  join(users[0], from);
  join(users[1], from);
  join(users[1], to);
  join(users[2], to);
  auto memberships = [&] {
    return b.Text(fmt::format("SELECT coalesce(string_agg(user_id || ':' || CASE user_group_id WHEN {} THEN 'from' ELSE 'to' END, "
                              "',' ORDER BY user_id, user_group_id), '') FROM users_user_groups WHERE user_group_id IN ({}, {})",
                              from, from, to));
  };
  const std::string body =
      fmt::format(R"({{"fromGroupID":{},"toGroupID":{},"userIds":[{},{},{}]}})", from, to, users[0], users[1], users[2]);
  auto moved = b.Do("POST", "/user-groups/move-users", auth, body);
  ASSERT_EQ(moved.status, 200) << moved.body;
  const std::string after = fmt::format("{0}:to,{1}:to,{2}:to", users[0], users[1], users[2]);
  EXPECT_EQ(memberships(), after);
  // Again, and onto the group itself: nothing more changes.
  EXPECT_EQ(b.Do("POST", "/user-groups/move-users", auth, body).status, 200);
  auto same = b.Do("POST", "/user-groups/move-users", auth,
                   fmt::format(R"({{"fromGroupID":{0},"toGroupID":{0},"userIds":[{1}]}})", to, users[1]));
  EXPECT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(memberships(), after);
}

// A group deleted while a change of it or a move of users into it waits for its row stays deleted,
// with no member: the change does not bring it back, the move does not fill it. (The deletion is
// made here by hand, its row held, so that the other request comes in between.)
TEST(IdentityRoad, AGroupDeletedMeanwhileStaysDeletedAndEmpty) {
  namespace bj = boost::json;
  using road::Json;
  using road::Str;
  ScopedEnv admin1(kAdmin1PasswordEnv, kGroupsAdminPass);
  StartedBackend b;
  const std::string auth = GroupsAdmin(b);
  ASSERT_FALSE(auth.empty());
  const std::string role = std::to_string(b.Int("SELECT global_role_id FROM user_groups WHERE is_default LIMIT 1"));
  auto made = b.Do("POST", "/users", auth, bj::serialize(bj::object{{"login", "mover@example.test"}, {"password", "Moved-Passw0rd!"}}));
  ASSERT_EQ(made.status, 200) << made.body;
  const int64_t user = b.Int("SELECT id FROM users WHERE email = 'mover@example.test' AND history_time IS NULL");
  const int64_t home = b.Int("SELECT user_group_id FROM users_user_groups WHERE user_id = " + std::to_string(user));
  auto pool = pg::Pool::New(b.Config().Db().URL, {.max_open = 1, .max_idle = 0});
  ASSERT_TRUE(pool) << pool.error().Message();

  struct Case {
    const char* name;
    std::function<std::string(int64_t)> method, path, body;
  } cases[] = {
      {"renamed", [](int64_t) { return "PATCH"; }, [](int64_t) { return "/user-groups"; },
       [](int64_t g) { return fmt::format(R"({{"userGroupUpdate":[{{"id":{},"name":"Renamed {}"}}]}})", g, g); }},
      {"users moved in", [](int64_t) { return "POST"; }, [](int64_t) { return "/user-groups/move-users"; },
       [&](int64_t g) { return fmt::format(R"({{"fromGroupID":{},"toGroupID":{},"userIds":[{}]}})", home, g, user); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto group = b.Do("POST", "/user-group", auth, fmt::format(R"({{"name":"Doomed {}","globalRoleID":{}}})", c.name, role));
    ASSERT_EQ(group.status, 200) << group.body;
    const int64_t id = Json(group).at("id").as_int64();
    auto held = pg::Tx::Begin(*pool, Context());
    ASSERT_TRUE(held);
    ASSERT_FALSE(pg::Runner(**held, Context()).ExecScript(fmt::format("SELECT id FROM user_groups WHERE id = {} FOR UPDATE", id)));
    http::testing::Response answer;
    std::thread other([&] { answer = b.Do(c.method(id), c.path(id), auth, c.body(id)); });
    // The request waits on the row (or has read it and waits to write), then the deletion ends.
    std::this_thread::sleep_for(500ms);
    ASSERT_FALSE(pg::Runner(**held, Context()).ExecScript(fmt::format("UPDATE user_groups SET history_time = now() WHERE id = {}", id)));
    ASSERT_FALSE((*held)->Commit(Context()));
    held->reset();
    other.join();
    EXPECT_LT(answer.status, 500) << answer.body;
    EXPECT_EQ(b.Int(fmt::format("SELECT count(*) FROM user_groups WHERE id = {} AND history_time IS NULL", id)), 0)
        << "the deleted group is live again; the request answered " << answer.status << " " << answer.body;
    EXPECT_EQ(b.Int(fmt::format("SELECT count(*) FROM users_user_groups WHERE user_group_id = {}", id)), 0)
        << "the deleted group has members; the request answered " << answer.status << " " << answer.body;
  }
}

}  // namespace
}  // namespace zc::cloud::main
