// The version-1 client API and the service-to-service API of the started back end, over real
// HTTP: the e-mail login, introspection, renewal and their refusals; the internal routes'
// admission; the routes whose services are not part of the back end answer 501.
#include <algorithm>
#include <cctype>
#include <future>
#include <latch>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cloud/handler/rest/client/backend_client.h"
#include "cloud/handler/zn/api.h"
#include "cloud/service/s2s/hosting_manager.h"
#include "common/crypto/encryption.h"
#include "common/redis/redis_fixture.h"
#include "common/pg/secrets.h"
#include "common/xid.h"
#include "started_backend.h"

namespace zc::cloud::main {
namespace {

namespace bj = boost::json;

constexpr const char* kAnnPass = "Ann pass 1!";

// Ann logs in with a password; Bob is blocked; Cid has TOTP on; Dee may hold one web session.
// Ann reaches North with the policy on her node.
const char* kWorld = R"SQL(
INSERT INTO users (id, name, surname, password, salt, email, zn_password, locale, create_time) VALUES
  (101, 'Ann', 'Ant', encode(sha512(convert_to('saltsaltsaltsaltsaltsaltsaltsalt' || 'Ann pass 1!', 'UTF8')), 'hex'),
   'saltsaltsaltsaltsaltsaltsaltsalt', 'ann@example.com', '', 'en', now()),
  (102, 'Bob', 'Bee', encode(sha512(convert_to('saltsaltsaltsaltsaltsaltsaltsalt' || 'Ann pass 1!', 'UTF8')), 'hex'),
   'saltsaltsaltsaltsaltsaltsaltsalt', 'bob@example.com', '', 'en', now()),
  (103, 'Cid', 'Cat', encode(sha512(convert_to('saltsaltsaltsaltsaltsaltsaltsalt' || 'Ann pass 1!', 'UTF8')), 'hex'),
   'saltsaltsaltsaltsaltsaltsaltsalt', 'cid@example.com', '', 'en', now()),
  (104, 'Dee', 'Dog', encode(sha512(convert_to('saltsaltsaltsaltsaltsaltsaltsalt' || 'Ann pass 1!', 'UTF8')), 'hex'),
   'saltsaltsaltsaltsaltsaltsaltsalt', 'dee@example.com', '', 'en', now());
UPDATE users SET is_blocked = true WHERE id = 102;
UPDATE users SET session_count_web = 1 WHERE id = 104;
INSERT INTO user_totp (user_id, secret, create_time, enabled) VALUES (103, 'JBSWY3DPEHPK3PXP', now(), true);
INSERT INTO domain (id, create_user_id, create_time, name, mm_size, is_service, history_time, type) VALUES
  (201, 104, now(), 'North', 1000, false, NULL, 'vms/on-site');
INSERT INTO user_nodes (id, path, name, user_id) VALUES (11, '1.u101', 'ann@example.com', 101);
INSERT INTO domain_nodes (id, path, name, domain_id, is_hidden) VALUES (21, '1.d201', 'north', 201, false);
INSERT INTO policies (tree_users_id, tree_domains_id, tree_roles_id, from_time, user_node_path, domain_node_path)
  SELECT 11, 21, id, now() - interval '1 day', '1.u101', '1.d201' FROM role_nodes WHERE path = '1.1';
INSERT INTO direct_policies (policy_id, user_id, domain_id, role_id)
  SELECT id, 101, 201, tree_roles_id FROM policies WHERE tree_users_id = 11;
)SQL";

const std::string kServiceToken(40, 's');

// The world with the e-mails of this test process: the login limits count per e-mail in the
// shared Redis, where the tests that run at the same time would share the buckets of equal ones.
std::string Tagged(const std::string& tag) {
  std::string world = kWorld;
  const std::string from = "@example.com", to = "@" + tag + ".example.com";
  for (size_t at = world.find(from); at != std::string::npos; at = world.find(from, at + to.size())) {
    world.replace(at, from.size(), to);
  }
  return world;
}

class OlderBackend : public RunningBackend {
 public:
  explicit OlderBackend(const std::function<void(config::Config&)>& adjust = {},
                        std::function<void(ServerOptions&, config::Config&, int port)> options = {},
                        const std::string& tag = zc::RandomID())
      : RunningBackend(
            Tagged(tag),
            [&](config::Config& c) {
              // The callers' buckets of the rate limit are kept per user id in the shared Redis,
              // where the Ann (101) of every test run at the same time counts: refilled at once, so
              // that no test uses up another's. The login limit's test sets the installed rate.
              c.RateLimit().Limit = 1000;
              c.App().InternalAPIToken = kServiceToken;
              c.Auth().ShareTokenTTL.Value = std::chrono::hours(24 * 30);
              if (adjust) adjust(c);
            },
            std::move(options)),
        tag_(tag) {}

  std::string Email(const std::string& name) const { return name + "@" + tag_ + ".example.com"; }

  // A request to a path of the listener as given, with a body of the content type.
  http::testing::Response Call(std::string_view method, std::string_view path, std::string_view headers = "",
                               std::string_view body = "", std::string_view type = "application/json") const {
    std::string raw = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" +
                      std::string(headers);
    if (!body.empty()) raw += "Content-Type: " + std::string(type) + "\r\n";
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
    return http::testing::RoundTrip(static_cast<uint16_t>(Port()), raw);
  }
  http::testing::Response Login(const std::string& email, const std::string& password, const std::string& client,
                                const std::string& type = "web") const {
    return Call("POST", "/api/v1/users/login", "",
                bj::serialize(bj::object{{"email", email}, {"password", password}, {"clientId", client}, {"clientType", type}}));
  }
  http::testing::Response Introspect(const std::string& token) const {
    return Call("POST", "/api/v1/auth/introspect", "", bj::serialize(bj::object{{"token", token}}));
  }

 private:
  std::string tag_;
};

bj::object Object(const http::testing::Response& r) {
  auto v = bj::parse(r.body);
  return v.is_object() ? v.as_object() : bj::object{};
}
std::string MessageKey(const http::testing::Response& r) {
  auto o = Object(r);
  return o.contains("messageKey") ? std::string(o["messageKey"].as_string()) : "";
}
std::string Member(const http::testing::Response& r, const char* name) {
  auto o = Object(r);
  if (!o.contains("resultObject") || !o["resultObject"].is_object()) return "";
  auto& obj = o["resultObject"].as_object();
  return obj.contains(name) && obj.at(name).is_string() ? std::string(obj.at(name).as_string()) : "";
}

// Logins of one user sent at the same moment, through the version-1 and the version-3 login,
// against his own web-session limit or his group's: as many pass as the limit allows, the others
// are refused with the limit's key, and he holds exactly that many sessions. Each login counts the
// sessions where the session is written, after the one before it has written its own.
TEST(OlderAPIRoad, LoginsAtOnceTakeNoMoreSessionsThanTheLimit) {
  OlderBackend b([](config::Config& c) { c.RateLimit().Burst = 1000; });
  b.Sql("INSERT INTO global_roles (id, uid, name, permissions, rank) VALUES "
        "(910, '00000000-0000-4000-8000-000000000910', 'limited', '', 10); "
        "INSERT INTO user_groups (id, name, global_role_id) VALUES (901, 'Limited', 910)");
  struct Case {
    std::string road;  // "v1" or "v3"
    bool group;        // the group's limit rather than the user's own
    int64_t limit;
    std::string key;
  };
  const std::string own = "error.number.of.connection.user.sessions.exceeded";
  const std::string group = "error.number.of.user.sessions.in.group.exceeded";
  constexpr int kAtOnce = 8, kRounds = 3;
  int round = 0;
  for (const auto& c : std::vector<Case>{{"v1", false, 1, own}, {"v1", true, 2, group}, {"v3", false, 2, own},
                                         {"v3", true, 1, group}}) {
    for (int r = 0; r < kRounds; ++r, ++round) {
      SCOPED_TRACE(fmt::format("{} {} limit {} round {}", c.road, c.group ? "group" : "own", c.limit, r));
      b.Sql("DELETE FROM user_session WHERE user_id = 104; DELETE FROM users_user_groups WHERE user_id = 104");
      if (c.group) {
        b.Sql(fmt::format("UPDATE users SET session_count_web = NULL WHERE id = 104; "
                          "UPDATE user_groups SET session_count_web = {} WHERE id = 901; "
                          "INSERT INTO users_user_groups (user_id, user_group_id) VALUES (104, 901)",
                          c.limit));
      } else {
        b.Sql(fmt::format("UPDATE users SET session_count_web = {} WHERE id = 104", c.limit));
      }
      std::latch start(kAtOnce);
      std::vector<std::future<http::testing::Response>> logins;
      for (int i = 0; i < kAtOnce; ++i) {
        const std::string client = fmt::format("dee-{}-{}", round, i);
        logins.push_back(std::async(std::launch::async, [&, client] {
          start.arrive_and_wait();
          if (c.road == "v1") return b.Login(b.Email("dee"), kAnnPass, client);
          return b.Call("POST", "/api/v3/zc-backend/users/login", "",
                        bj::serialize(bj::object{{"email", b.Email("dee")}, {"password", kAnnPass}, {"clientID", client}}));
        }));
      }
      int64_t passed = 0;
      for (auto& f : logins) {
        auto got = f.get();
        if (got.status == 200) {
          ++passed;
          continue;
        }
        EXPECT_EQ(got.status, 403) << got.body;
        // The version-3 answer names the key as "key", the version-1 envelope as "messageKey".
        auto o = Object(got);
        const auto* key = o.if_contains(c.road == "v1" ? "messageKey" : "key");
        EXPECT_TRUE(key && key->is_string() && key->as_string() == c.key) << got.body;
      }
      EXPECT_EQ(passed, c.limit);
      EXPECT_EQ(b.Int("SELECT count(*) FROM user_session WHERE user_id = 104 AND expires_at > now()"), c.limit);
    }
  }
}

// A client's road over HTTP: log in through the version-1 login, introspect, renew, be refused
// where due.
TEST(OlderAPIRoad, LoginIntrospectRenewAndRefusals) {
  OlderBackend b;

  // A login gives a pair of a "web" session, whatever client type the body names.
  auto in = b.Login(b.Email("ann"), kAnnPass, "ann-phone", "mobile");
  ASSERT_EQ(in.status, 200) << in.body;
  auto o = Object(in);
  EXPECT_EQ(o["result"].as_string(), "Ok");
  EXPECT_EQ(o["statusCode"].as_int64(), 200);
  const std::string access = Member(in, "accessToken"), refresh = Member(in, "refreshToken");
  ASSERT_FALSE(access.empty());
  ASSERT_FALSE(refresh.empty());
  EXPECT_FALSE(o["resultObject"].as_object().contains("warning"));
  EXPECT_EQ(b.Text("SELECT client_type FROM user_session WHERE client_id = 'ann-phone' AND user_id = 101"), "web");

  // The same login as form fields.
  auto form = b.Call("POST", "/api/v1/users/login", "", "email=ann%40" + b.Email("ann").substr(4) + "&password=Ann+pass+1%21&clientId=ann-form",
                     "application/x-www-form-urlencoded");
  EXPECT_EQ(form.status, 200) << form.body;

  // Introspection tells the claims, "active" first.
  auto claims = b.Introspect(access);
  ASSERT_EQ(claims.status, 200) << claims.body;
  EXPECT_NE(claims.body.find(R"("resultObject":{"active":true,"UserID":101,)"), std::string::npos) << claims.body;
  EXPECT_EQ(Member(claims, "TokenType"), "accessToken");
  auto user_token = b.Call("POST", "/api/v1/auth/introspect-user-token", "", bj::serialize(bj::object{{"token", access}}));
  ASSERT_EQ(user_token.status, 200) << user_token.body;
  EXPECT_EQ(Object(user_token)["status"].as_int64(), 1) << user_token.body;
  EXPECT_EQ(Object(user_token)["accessData"].as_object()["authData"].as_object()["userId"].as_int64(), 101);

  // Renewal: a new pair, and the used refresh token is refused from then on.
  auto renewed = b.Call("POST", "/api/v1/auth/tokens", RunningBackend::Bearer(refresh));
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  const std::string access2 = Member(renewed, "accessToken");
  EXPECT_FALSE(access2.empty());
  EXPECT_NE(Member(renewed, "refreshToken"), refresh);
  auto again = b.Call("POST", "/api/v1/auth/tokens", RunningBackend::Bearer(refresh));
  EXPECT_EQ(again.status, 401) << again.body;
  EXPECT_EQ(MessageKey(again), "error.not.authenticated");
  EXPECT_EQ(b.Introspect(access2).status, 200);

  // Refusals of the login: the key of each answer is what clients read.
  struct Refusal {
    std::string what, email, password;
    int status;
    std::string key;
  };
  for (const auto& c : std::vector<Refusal>{
           {"wrong password", b.Email("ann"), "nope", 401, ""},
           {"unknown e-mail", b.Email("nobody"), kAnnPass, 401, ""},
           {"blocked user", b.Email("bob"), kAnnPass, 401, "error.user.blocked"},
           {"second factor on", b.Email("cid"), kAnnPass, 401, "error.not.authenticated"},
       }) {
    SCOPED_TRACE(c.what);
    auto r = b.Login(c.email, c.password, "refused-client");
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.key.empty()) EXPECT_EQ(MessageKey(r), c.key) << r.body;
    EXPECT_EQ(Member(r, "accessToken"), "");
  }
  EXPECT_EQ(b.Int("SELECT count(*) FROM user_session WHERE client_id = 'refused-client'"), 0);

  // The web-session limit: Dee's one session is all she may hold.
  EXPECT_EQ(b.Login(b.Email("dee"), kAnnPass, "dee-1").status, 200);
  auto second = b.Login(b.Email("dee"), kAnnPass, "dee-2");
  EXPECT_EQ(second.status, 403) << second.body;
  EXPECT_EQ(MessageKey(second), "error.number.of.connection.user.sessions.exceeded");

  // Introspection refusals: a body without a token, a token that is no token, an ended session,
  // a blocked user.
  auto no_token = b.Call("POST", "/api/v1/auth/introspect", "", "{}");
  EXPECT_EQ(no_token.status, 400);
  EXPECT_EQ(MessageKey(no_token), "error.bad.request");
  EXPECT_EQ(b.Call("POST", "/api/v1/auth/introspect", "", "{\"token\":").status, 400);
  EXPECT_EQ(b.Introspect("eyJnot.a.token").status, 401);
  auto garbage_user = b.Call("POST", "/api/v1/auth/introspect-user-token", "", R"({"token":"garbage"})");
  EXPECT_EQ(garbage_user.status, 200);
  EXPECT_EQ(Object(garbage_user)["status"].as_int64(), 0) << garbage_user.body;
  b.Sql("UPDATE user_session SET expires_at = now() - interval '1 minute' WHERE client_id = 'ann-form'");
  auto form_token = Member(form, "accessToken");
  auto ended = b.Introspect(form_token);
  EXPECT_EQ(ended.status, 401) << ended.body;
  // Nor does an ended session renew.
  auto ended_renewal = b.Call("POST", "/api/v1/auth/tokens", RunningBackend::Bearer(Member(form, "refreshToken")));
  EXPECT_EQ(ended_renewal.status, 401) << ended_renewal.body;
  EXPECT_EQ(MessageKey(ended_renewal), "error.session.is.inactive");

  // A blocked user's live session neither introspects nor renews.
  b.Sql("UPDATE users SET is_blocked = true WHERE id = 101");
  EXPECT_EQ(b.Introspect(access2).status, 401);
  auto blocked_renewal = b.Call("POST", "/api/v1/auth/tokens", RunningBackend::Bearer(Member(renewed, "refreshToken")));
  EXPECT_EQ(blocked_renewal.status, 401) << blocked_renewal.body;
  EXPECT_EQ(MessageKey(blocked_renewal), "error.user.blocked");
  EXPECT_EQ(Member(blocked_renewal, "accessToken"), "");
}

// The client id a login names goes into both tokens and keys the session row. One too long for
// either (an index row holds some 2.7 kB; a token verifies up to 8 kB) was answered 500 by the
// store, or given a pair of tokens that every request then refused: through both versions' logins
// it is a bad request that writes no session, and one at the bound logs in and works.
TEST(OlderAPIRoad, AClientIdTooLongForItsTokensIsABadRequest) {
  OlderBackend b;
  std::mt19937 rng(20261230);
  auto random_text = [&](size_t n) {
    static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string s(n, ' ');
    for (auto& ch : s) ch = kLetters[rng() % kLetters.size()];
    return s;
  };
  auto login = [&](const std::string& road, const std::string& client) {
    if (road == "v1") return b.Login(b.Email("ann"), kAnnPass, client);
    return b.Call("POST", "/api/v3/zc-backend/users/login", "",
                  bj::serialize(bj::object{{"email", b.Email("ann")}, {"password", kAnnPass}, {"clientID", client}}));
  };
  auto access_of = [&](const std::string& road, const http::testing::Response& r) {
    if (road == "v1") return Member(r, "accessToken");
    auto o = Object(r);
    const auto* t = o.if_contains("accessToken");
    return t && t->is_string() ? std::string(t->as_string()) : std::string();
  };
  struct Case {
    std::string what, client;
  };
  const std::vector<Case> too_long{
      {"random text past the session's index", random_text(3000)},
      {"a repeated letter past the token's length", std::string(7000, 'a')},
      {"one byte past the bound", random_text(1025)},
  };
  for (const std::string road : {"v1", "v3"}) {
    for (const auto& c : too_long) {
      SCOPED_TRACE(road + ": " + c.what);
      auto r = login(road, c.client);
      EXPECT_EQ(r.status, 400) << r.body.substr(0, 300);
      auto o = Object(r);
      const auto* key = o.if_contains(road == "v1" ? "messageKey" : "key");
      EXPECT_TRUE(key && key->is_string() && key->as_string() == "error.bad.request") << r.body.substr(0, 300);
      EXPECT_TRUE(access_of(road, r).empty());
    }
    EXPECT_EQ(b.Int("SELECT count(*) FROM user_session WHERE user_id = 101"), 0) << road;

    SCOPED_TRACE(road + ": at the bound");
    const std::string client = random_text(1024);
    auto in = login(road, client);
    ASSERT_EQ(in.status, 200) << in.body.substr(0, 300);
    const std::string access = access_of(road, in);
    ASSERT_FALSE(access.empty()) << in.body.substr(0, 300);
    auto sessions = b.Call("GET", "/api/v1/users/101/sessions", RunningBackend::Bearer(access));
    EXPECT_EQ(sessions.status, 200) << sessions.body.substr(0, 300);
    EXPECT_EQ(b.Introspect(access).status, 200);
    b.Sql("DELETE FROM user_session WHERE user_id = 101");
  }
}

// A client id that is not UTF-8 is a bad request through every form a login takes, and writes no
// session: raw bytes in a form or a JSON body, and escapes of lone surrogates in JSON. The
// version-3 login read from form fields gave a pair whose tokens carried the id changed (each stray
// byte made U+FFFD), so that different ids shared one session.
TEST(OlderAPIRoad, AClientIdThatIsNotUTF8IsABadRequest) {
  OlderBackend b;
  const std::string v1 = "/api/v1/users/login", v3 = "/api/v3/zc-backend/users/login";
  const std::string form = "application/x-www-form-urlencoded";
  auto form_body = [&](std::string_view client) {
    return "email=" + b.Email("ann") + "&password=Ann+pass+1%21&clientId=" + std::string(client);
  };
  auto json_body = [&](std::string_view member, std::string_view client) {
    return R"({"email":")" + b.Email("ann") + R"(","password":"Ann pass 1!",")" + std::string(member) + R"(":")" +
           std::string(client) + "\"}";
  };
  struct Case {
    std::string what, path, body, type;
  };
  const std::vector<Case> cases{
      {"v1 form: a stray byte", v1, form_body("ann%FFweb"), form},
      {"v1 form: a sequence cut short", v1, form_body("ann%C3"), form},
      {"v1 form: an encoded surrogate", v1, form_body("%ED%A0%80"), form},
      {"v1 form: an overlong slash", v1, form_body("%C0%AF"), form},
      {"v1 JSON: a stray byte", v1, json_body("clientId", "ann\xffweb"), "application/json"},
      {"v1 JSON: a lone low surrogate", v1, json_body("clientId", "\\udc00"), "application/json"},
      {"v1 JSON: a lone high surrogate", v1, json_body("clientId", "ann\\ud800"), "application/json"},
      {"v3 JSON: a stray byte", v3, json_body("clientID", "ann\xffweb"), "application/json"},
      {"v3 JSON: a lone low surrogate", v3, json_body("clientID", "\\udc00"), "application/json"},
      {"v3 form: a stray byte", v3, form_body("ann%FFweb") + "&clientID=ann%FFweb", form},
      {"v1 form: an address that is not UTF-8", v1, "email=ann%FF" + b.Email("ann").substr(3) + "&password=Ann+pass+1%21&clientId=x", form},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = b.Call("POST", c.path, "", c.body, c.type);
    EXPECT_EQ(r.status, 400) << r.body.substr(0, 300);
    auto o = Object(r);
    const auto* key = o.if_contains(c.path == v1 ? "messageKey" : "key");
    EXPECT_TRUE(key && key->is_string() && key->as_string() == "error.bad.request") << r.body.substr(0, 300);
    EXPECT_EQ(b.Int("SELECT count(*) FROM user_session WHERE user_id = 101"), 0);
    b.Sql("DELETE FROM user_session WHERE user_id = 101");
  }
}

// Tokens that vouch for no user, handed to the introspections and the renewal: another kind's
// token, a kind no token has, and the pair of a user deleted while his session still stands. Each
// is refused as a token that does not verify (401, or an answer of status 0), never a 500.
TEST(OlderAPIRoad, TokensOfNoUserAreRefusedNeverFailed) {
  OlderBackend b;
  auto b64 = [](std::string_view text) {
    std::string out = encryption::Base64Encode(std::vector<uint8_t>(text.begin(), text.end()));
    std::ranges::replace(out, '+', '-');
    std::ranges::replace(out, '/', '_');
    while (!out.empty() && out.back() == '=') out.pop_back();
    return out;
  };
  const std::string header = b64(R"({"alg":"HS256","typ":"JWT"})");
  struct Case {
    std::string what, token, type;
    int introspected;  // the status of /auth/introspect
  };
  for (const auto& c : std::vector<Case>{
           {"a domain token", b.Auth().GenerateDomainToken(model::Domain{.ID = 201}), "domainToken", 200},
           {"a device token", b.Auth().GenerateDeviceToken(201), "device", 200},
           {"an unsigned domain token", header + "." + b64(R"({"Type":"domainToken","DomainID":201})") + ".c2ln", "domainToken", 401},
           {"a kind no token has", header + "." + b64(R"({"Type":"superToken","UserID":101})") + ".c2ln", "superToken", 401},
       }) {
    SCOPED_TRACE(c.what);
    auto user = b.Call("POST", "/api/v1/auth/introspect-user-token", "", bj::serialize(bj::object{{"token", c.token}}));
    ASSERT_EQ(user.status, 200) << user.body;
    EXPECT_EQ(user.body, R"({"status":0,"error":"unknown token type: )" + c.type + R"(","tokenType":""})");
    EXPECT_EQ(b.Introspect(c.token).status, c.introspected);
  }

  // Ann is deleted while her session still stands.
  auto in = b.Login(b.Email("ann"), kAnnPass, "ann-gone");
  const std::string access = Member(in, "accessToken"), refresh = Member(in, "refreshToken");
  ASSERT_FALSE(refresh.empty()) << in.body;
  const std::string session = "SELECT refresh_token FROM user_session WHERE client_id = 'ann-gone'";
  const std::string held = b.Text(session);
  b.Sql("UPDATE users SET history_time = now() WHERE id = 101");
  for (const auto& [kind, token] : {std::pair{"access", access}, std::pair{"refresh", refresh}}) {
    SCOPED_TRACE(kind);
    auto claims = b.Introspect(token);
    EXPECT_EQ(claims.status, 401) << claims.body;
    EXPECT_EQ(MessageKey(claims), "error.not.authenticated");
    auto user = b.Call("POST", "/api/v1/auth/introspect-user-token", "", bj::serialize(bj::object{{"token", token}}));
    ASSERT_EQ(user.status, 200) << user.body;
    EXPECT_EQ(Object(user)["status"].as_int64(), 0) << user.body;
    EXPECT_FALSE(Object(user).contains("accessData")) << user.body;
  }
  auto renewal = b.Call("POST", "/api/v1/auth/tokens", RunningBackend::Bearer(refresh));
  EXPECT_EQ(renewal.status, 401) << renewal.body;
  EXPECT_EQ(MessageKey(renewal), "error.not.authenticated");
  EXPECT_EQ(Member(renewal, "accessToken"), "");
  EXPECT_EQ(b.Text(session), held) << "the refused renewal moved the session";
}

// A user logs out of every client: neither token of the ended session vouches for him any more,
// at either introspection, which the system's services ask (the refresh token too, which
// renewed nothing already but was still told valid); a login after it is.
TEST(OlderAPIRoad, ALoggedOutUsersTokensVouchForNothing) {
  OlderBackend b;
  auto in = b.Login(b.Email("ann"), kAnnPass, "ann-out");
  const std::string access = Member(in, "accessToken"), refresh = Member(in, "refreshToken");
  ASSERT_FALSE(refresh.empty()) << in.body;
  for (const auto& token : {access, refresh}) {
    ASSERT_EQ(b.Introspect(token).status, 200);
  }
  auto out = b.Call("DELETE", "/api/v1/users/101/sessions", RunningBackend::Bearer(access));
  ASSERT_EQ(out.status, 200) << out.body;
  for (const auto& [kind, token] : {std::pair{"access", access}, std::pair{"refresh", refresh}}) {
    SCOPED_TRACE(kind);
    auto claims = b.Introspect(token);
    EXPECT_EQ(claims.status, 401) << claims.body;
    EXPECT_EQ(MessageKey(claims), "error.session.is.inactive");
    auto user = b.Call("POST", "/api/v1/auth/introspect-user-token", "", bj::serialize(bj::object{{"token", token}}));
    ASSERT_EQ(user.status, 200) << user.body;
    EXPECT_EQ(user.body, R"({"status":0,"error":"failed check session with error: error.session.is.inactive: session is inactive","tokenType":""})");
  }
  EXPECT_EQ(b.Call("POST", "/api/v1/auth/tokens", RunningBackend::Bearer(refresh)).status, 401);

  auto again = b.Login(b.Email("ann"), kAnnPass, "ann-out");
  for (const char* name : {"accessToken", "refreshToken"}) {
    SCOPED_TRACE(name);
    auto user = b.Call("POST", "/api/v1/auth/introspect-user-token", "",
                       bj::serialize(bj::object{{"token", Member(again, name)}}));
    EXPECT_EQ(Object(user)["status"].as_int64(), 1) << user.body;
  }
}

// An ended session's access token stays refused when the same client logs in again, on either
// road and whichever way the session ended; the new login's token works. A second login while
// the session is live (another window of that client) leaves the first window's token working.
TEST(OlderAPIRoad, AnEndedSessionsTokenStaysRefusedAfterTheSameClientLogsInAgain) {
  OlderBackend b;
  auto login = [&](const std::string& road, const std::string& client) {
    if (road == "v1") return Member(b.Login(b.Email("ann"), kAnnPass, client), "accessToken");
    auto r = b.Call("POST", "/api/v3/zc-backend/users/login", "",
                    bj::serialize(bj::object{{"email", b.Email("ann")}, {"password", kAnnPass}, {"clientID", client}}));
    auto o = Object(r);
    return o.contains("accessToken") ? std::string(o["accessToken"].as_string()) : std::string();
  };
  // What a user's route of each API answers the token (Ann has no quota: 204).
  auto reach = [&](const std::string& token) {
    return std::pair{b.Call("GET", "/api/v1/users/101/sessions", RunningBackend::Bearer(token)).status,
                     b.Call("GET", "/api/v3/zc-backend/quota", RunningBackend::Bearer(token)).status};
  };
  struct Case {
    std::string what, road;
    std::function<void(const std::string& token)> end;
  };
  for (const auto& c : std::vector<Case>{
           {"v1: the user's sessions deleted", "v1",
            [&](const std::string& t) {
              ASSERT_EQ(b.Call("DELETE", "/api/v1/users/101/sessions", RunningBackend::Bearer(t)).status, 200);
            }},
           {"v3: a logout", "v3",
            [&](const std::string& t) {
              auto out = b.Call("POST", "/api/v3/zc-backend/users/logout", RunningBackend::Bearer(t));
              ASSERT_EQ(out.status, 200) << out.body;
            }},
       }) {
    SCOPED_TRACE(c.what);
    const std::string client = "ann-again-" + c.road;
    const std::string first = login(c.road, client);
    ASSERT_FALSE(first.empty());
    const std::string window = login(c.road, client);  // a second window of the live session
    EXPECT_EQ(reach(first), std::pair(200, 204));
    c.end(first);
    EXPECT_EQ(reach(first), std::pair(401, 401));
    const std::string second = login(c.road, client);
    ASSERT_FALSE(second.empty());
    for (const auto& old : {first, window}) {
      EXPECT_EQ(reach(old), std::pair(401, 401)) << "the ended session's token came back";
      auto claims = b.Introspect(old);
      EXPECT_EQ(claims.status, 401) << claims.body;
      EXPECT_EQ(MessageKey(claims), "error.session.is.inactive");
    }
    EXPECT_EQ(reach(second), std::pair(200, 204));
    EXPECT_EQ(b.Introspect(second).status, 200);
  }
}

// A refresh token renews once: after its renewal, or after a newer login from the same client,
// it renews nothing, and neither introspection tells it valid any more, though its session goes
// on (they did, to the services that ask them); the session's current refresh token is told valid.
TEST(OlderAPIRoad, ASpentRefreshTokenVouchesForNothing) {
  OlderBackend b;
  auto in = b.Login(b.Email("ann"), kAnnPass, "ann-spent");
  const std::string first = Member(in, "refreshToken");
  ASSERT_FALSE(first.empty()) << in.body;
  auto renewed = b.Call("POST", "/api/v1/auth/tokens", RunningBackend::Bearer(first));
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  const std::string second = Member(renewed, "refreshToken");
  auto again = b.Login(b.Email("ann"), kAnnPass, "ann-spent");
  const std::string third = Member(again, "refreshToken");
  ASSERT_FALSE(third.empty()) << again.body;

  struct Case {
    std::string what, token;
    bool current;
  };
  for (const auto& c : std::vector<Case>{{"renewed", first, false}, {"replaced by a login", second, false},
                                         {"the session's own", third, true}}) {
    SCOPED_TRACE(c.what);
    auto claims = b.Introspect(c.token);
    EXPECT_EQ(claims.status, c.current ? 200 : 401) << claims.body;
    if (!c.current) EXPECT_EQ(MessageKey(claims), "error.not.authenticated");
    auto user = b.Call("POST", "/api/v1/auth/introspect-user-token", "", bj::serialize(bj::object{{"token", c.token}}));
    ASSERT_EQ(user.status, 200) << user.body;
    EXPECT_EQ(Object(user)["status"].as_int64(), c.current ? 1 : 0) << user.body;
    if (!c.current) {
      EXPECT_EQ(user.body, R"({"status":0,"error":"failed check session with error: error.not.authenticated: not authenticated","tokenType":""})");
    }
  }
  // The session itself goes on: its access token still vouches for Ann.
  EXPECT_EQ(b.Introspect(Member(again, "accessToken")).status, 200);
}

// Each route takes only its own kind of token: a user's route refuses a refresh, share, domain or
// device token, the renewal refuses an access token, and a site's route refuses a device's or a
// user's token. The header is read as clients send it: with or without "Bearer ", the first of two
// headers; the scheme's word in lower case is no scheme, so the token is not found.
TEST(OlderAPIRoad, EachRouteTakesOnlyItsOwnKindOfToken) {
  OlderBackend b;
  auto in = b.Login(b.Email("ann"), kAnnPass, "ann-kinds");
  const std::string access = Member(in, "accessToken"), refresh = Member(in, "refreshToken");
  ASSERT_FALSE(refresh.empty()) << in.body;
  const std::string device = b.Auth().GenerateDeviceToken(201);
  auto auth = [](const std::string& value) { return "Authorization: " + value + "\r\n"; };
  struct Case {
    std::string what, method, path, headers;
    int status;
  };
  for (const auto& c : std::vector<Case>{
           {"an access token", "GET", "/api/v1/users/101/sessions", RunningBackend::Bearer(access), 200},
           {"an access token alone", "GET", "/api/v1/users/101/sessions", auth(access), 200},
           {"the first of two headers", "GET", "/api/v1/users/101/sessions", RunningBackend::Bearer(access) + auth("Bearer x"), 200},
           {"a stranger's header first", "GET", "/api/v1/users/101/sessions", auth("Bearer x") + RunningBackend::Bearer(access), 401},
           {"the scheme in lower case", "GET", "/api/v1/users/101/sessions", auth("bearer " + access), 401},
           {"a refresh token for a user's route", "GET", "/api/v1/users/101/sessions", RunningBackend::Bearer(refresh), 401},
           {"a share token for a user's route", "GET", "/api/v1/users/101/sessions",
            RunningBackend::Bearer(b.Auth().GenerateShareToken(101)), 401},
           {"a domain token for a user's route", "GET", "/api/v1/users/101/sessions", DomainBearer(b, 201), 401},
           {"a device token for a user's route", "GET", "/api/v1/users/101/sessions", RunningBackend::Bearer(device), 401},
           {"an access token for the renewal", "POST", "/api/v1/auth/tokens", RunningBackend::Bearer(access), 401},
           {"a device token for a site's route", "GET", "/zn/api/v2/download/files/999", RunningBackend::Bearer(device), 403},
           {"an access token for a site's route", "GET", "/zn/api/v2/download/files/999", RunningBackend::Bearer(access), 403},
       }) {
    SCOPED_TRACE(c.what);
    auto r = b.Call(c.method, c.path, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
  }
  // The site's own token passes the same route's check.
  EXPECT_NE(b.Call("GET", "/zn/api/v2/download/files/999", DomainBearer(b, 201)).status, 403);
}

// A site's download of a file it has not, and of an id that is no number, is refused with an
// answer the VMS API's document lists, so that the site's generated client reads it as the error
// it is.
TEST(OlderAPIRoad, ASitesDownloadOfNoFileOfItsOwnIsRefusedAsItsDocumentSays) {
  OlderBackend b;
  auto spec = boost::json::parse(zc::zn::api::SpecJSON().value());
  const auto& listed = spec.at_pointer("/paths/~1zn~1api~1v2~1download~1files~1{fileId}/get/responses").as_object();
  for (const auto& [id, status, key] : {std::tuple{"999", 404, "error.not.found"}, std::tuple{"abc", 400, "error.bad.request"}}) {
    SCOPED_TRACE(id);
    auto r = b.Call("GET", std::string("/zn/api/v2/download/files/") + id, DomainBearer(b, 201));
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_NE(r.body.find(std::string("\"messageKey\":\"") + key + "\""), std::string::npos) << r.body;
    EXPECT_TRUE(listed.contains(std::to_string(status)));
  }
}

// Sites and devices keep their domain's and device's tokens for ever; deleting the domain revokes
// them: introspected after it, neither vouches for the domain any more (the device's token was
// still told active, and the configuration sync let it in as the domain).
TEST(OlderAPIRoad, ADeletedDomainsTokensVouchForNothing) {
  OlderBackend b;
  for (const auto& [kind, token] : {std::pair{"domain", b.Auth().GenerateDomainToken(model::Domain{.ID = 201})},
                                    std::pair{"device", b.Auth().GenerateDeviceToken(201)}}) {
    SCOPED_TRACE(kind);
    auto live = b.Introspect(token);
    ASSERT_EQ(live.status, 200) << live.body;
    EXPECT_NE(live.body.find(R"("DomainID":201)"), std::string::npos) << live.body;
  }
  b.Sql("UPDATE domain SET history_time = now() WHERE id = 201");
  for (const auto& [kind, token] : {std::pair{"domain", b.Auth().GenerateDomainToken(model::Domain{.ID = 201})},
                                    std::pair{"device", b.Auth().GenerateDeviceToken(201)}}) {
    SCOPED_TRACE(kind);
    auto gone = b.Introspect(token);
    EXPECT_EQ(gone.status, 401) << gone.body;
    EXPECT_EQ(MessageKey(gone), "error.not.authenticated");
  }
}

// A site's agent connects to a tunnel server, which asks the back end whether the agent's domain
// token opens the domain the agent names (a route anyone may call: the token is its check). What
// the agent got wrong is answered 4xx.
TEST(OlderAPIRoad, ASitesConnectionCheckRefusesWhatTheAgentGotWrong) {
  OlderBackend b;
  const std::string north = b.Auth().GenerateDomainToken(model::Domain{.ID = 201});
  const std::string other = b.Auth().GenerateDomainToken(model::Domain{.ID = 202});
  auto check = [&](const std::string& id, const bj::object& body) {
    return b.Call("POST", "/zc/v1/zrp/domainLocations", "X-Forwarded-For: 203.0.113.9\r\nX-ZarnexReroz-DomainId: " + id + "\r\n",
                  bj::serialize(body));
  };
  struct Case {
    std::string what, id;
    bj::object body;
    int status;
    std::string key;
  };
  for (const auto& c : std::vector<Case>{
           {"a domain that is not there", "999", {{"isJWT", true}, {"signToken", north}}, 404, "error.not.found"},
           {"a signature that is no token", "201", {{"isJWT", false}, {"signToken", "sig"}}, 400, "error.bad.request"},
           {"another domain's token", "201", {{"isJWT", true}, {"signToken", other}}, 403, "error.forbidden"},
           {"no token at all", "201", {{"isJWT", true}, {"signToken", "garbage"}}, 400, "error.bad.request"},
           {"a node name longer than its column", "201",
            {{"isJWT", true}, {"signToken", north}, {"nodeName", std::string(257, 'n')}}, 400, "error.bad.request"},
       }) {
    SCOPED_TRACE(c.what);
    auto r = check(c.id, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(MessageKey(r), c.key) << r.body;
    EXPECT_EQ(Member(r, "key"), "") << r.body;
  }
  EXPECT_EQ(b.Int("SELECT count(*) FROM domain WHERE id = 999"), 0);
  EXPECT_EQ(b.Int("SELECT count(*) FROM zrp_domain_nodes WHERE domain_id = 201"), 0);

  // The domain's own token is let in under the node's key; a name is counted in characters, as
  // its column counts them.
  auto in = check("201", {{"isJWT", true}, {"signToken", north}, {"nodeName", "node-a"}});
  ASSERT_EQ(in.status, 200) << in.body;
  EXPECT_EQ(Member(in, "key"), "201_0") << in.body;
  std::string wide;
  for (int i = 0; i < 256; ++i) wide += "\u00e9";
  auto widest = check("201", {{"isJWT", true}, {"signToken", north}, {"nodeName", wide}});
  ASSERT_EQ(widest.status, 200) << widest.body;
  EXPECT_EQ(Member(widest, "key"), "201_1") << widest.body;

  // The header names the domain as a decimal number (a sign and leading zeros are a decimal's;
  // the blanks around a field's value are not the value's): a program literal's other bases name
  // another number than the decimal they read as ("0311" is 311, not 201 in octal), and a hex
  // form is refused as the text that no decimal number is.
  struct Form {
    std::string id;
    int status;
    std::string key;  // the connection's key when let in, else the error's key
  };
  for (const auto& f : std::vector<Form>{
           {"0201", 200, "201_0"}, {"+201", 200, "201_0"}, {" 201 ", 200, "201_0"},
           {"0xc9", 400, ""}, {"0XC9", 400, ""}, {"0o311", 400, ""}, {"0b11001001", 400, ""}, {"2_01", 400, ""},
           {"201abc", 400, ""}, {"201.0", 400, ""}, {"9223372036854775808", 400, ""},
           {"0311", 404, "error.not.found"}, {"-201", 404, "error.not.found"},
       }) {
    SCOPED_TRACE(f.id);
    auto r = check(f.id, {{"isJWT", true}, {"signToken", north}, {"nodeName", "node-a"}});
    EXPECT_EQ(r.status, f.status) << r.body;
    EXPECT_EQ(Member(r, "key"), f.status == 200 ? f.key : "") << r.body;
    if (f.status != 200) EXPECT_EQ(MessageKey(r), f.key) << r.body;
  }
  EXPECT_EQ(b.Int("SELECT count(*) FROM zrp_domain_nodes WHERE domain_id = 201"), 2);
}

// A VMS's signed requests and its e-mail route's form signature name their domain by id: one
// that names a domain which is not there (never was, or deleted) is refused as a bad signature is,
// whichever route it calls, and nothing is done.
TEST(OlderAPIRoad, SignedRequestsOfADomainThatIsNotThereAreRefused) {
  OlderBackend b;
  b.Sql("INSERT INTO domain (id, create_user_id, create_time, name, mm_size, is_service, history_time, type) VALUES "
        "(203, 104, now(), 'Gone', 1000, false, now(), 'vms/on-site')");
  struct Case {
    std::string what, method, path, headers;
    int status;
    std::string key;
  };
  for (const auto& id : {"999", "203"}) {
    const std::string named = std::string("X-ZarnexReroz-DomainId: ") + id + "\r\n";
    for (const auto& c : std::vector<Case>{
             {"the token of a signed VMS", "GET", "/zn/api/v2/authToken", named + "X-ZarnexReroz-Sign: abc\r\n", 403, "error.forbidden"},
             {"a signed removal", "DELETE", "/zn/api/v2/domains", named + "X-ZarnexReroz-Sign: abc\r\n", 403, "error.forbidden"},
             {"a signed request without its signature", "GET", "/zn/api/v2/authToken", named, 403, "error.forbidden"},
         }) {
      SCOPED_TRACE(std::string(id) + ": " + c.what);
      auto r = b.Call(c.method, c.path, c.headers);
      EXPECT_EQ(r.status, c.status) << r.body;
      EXPECT_EQ(MessageKey(r), c.key) << r.body;
    }
    SCOPED_TRACE(std::string(id) + ": the e-mail route");
    auto mail = b.Call("POST", std::string("/domain/") + id + "/simpleSendmail", "",
                       R"(subj=a&body=b&addresses=[{"Email":"x@example.com"}]&sign=abc)", "application/x-www-form-urlencoded");
    EXPECT_EQ(mail.status, 404) << mail.body;
    EXPECT_EQ(mail.body, "domain.not.found.by.id");
  }
  EXPECT_EQ(b.Int("SELECT count(*) FROM domain WHERE history_time IS NULL AND id = 203"), 0);
  // The one that is there is still told a missing signature.
  auto unsigned_ = b.Call("GET", "/zn/api/v2/authToken", "X-ZarnexReroz-DomainId: 201\r\n");
  EXPECT_EQ(unsigned_.status, 400) << unsigned_.body;
  EXPECT_EQ(MessageKey(unsigned_), "header.not.found");
}

// A client's list pages with bounds that name no page (a negative offset or limit): the first page
// of the default size, as for bounds that are no numbers, where the store refused them and the
// client got a 500.
TEST(OlderAPIRoad, ListPagesWithNegativeBoundsAreTheFirstPage) {
  // The domain list asks the program's tunnel server for the domains' connections.
  OlderBackend b({}, WithTunnel);
  const std::string access = Member(b.Login(b.Email("ann"), kAnnPass, "ann-pages-1"), "accessToken");
  ASSERT_FALSE(access.empty());
  ASSERT_EQ(b.Login(b.Email("ann"), kAnnPass, "ann-pages-2").status, 200);
  struct Case {
    std::string path;
    int64_t count;  // what the first page holds
  };
  for (const auto& c : std::vector<Case>{{"/api/v1/users/101/sessions", 2}, {"/api/v1/domains", 1}}) {
    for (const std::string query : {"page[limit]=abc", "page[limit]=-1", "page[offset]=-5",
                                    "page[offset]=-1&page[limit]=-9223372036854775808"}) {
      SCOPED_TRACE(c.path + "?" + query);
      auto r = b.Call("GET", c.path + "?" + query, RunningBackend::Bearer(access));
      ASSERT_EQ(r.status, 200) << r.body;
      auto o = Object(r);
      EXPECT_EQ(o["countInPage"].as_int64(), c.count) << r.body;
      EXPECT_EQ(o["totalCount"].as_int64(), c.count) << r.body;
    }
  }
  // A bound that names a page still does.
  auto second = b.Call("GET", "/api/v1/users/101/sessions?page[offset]=1&page[limit]=1", RunningBackend::Bearer(access));
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(Object(second)["countInPage"].as_int64(), 1) << second.body;
  EXPECT_EQ(Object(second)["totalCount"].as_int64(), 2) << second.body;
}

// The caller's domain lists ask the tunnel server for the domains' connections: with no tunnel
// server to ask (this back end runs without one, and no service discovery finds one), both
// versions answer 503 with Retry-After in their own error form, where they answered 500.
TEST(OlderAPIRoad, DomainListsWithoutATunnelServerToAskSayComeAgain) {
  OlderBackend b;
  const std::string access = Member(b.Login(b.Email("ann"), kAnnPass, "ann-no-tunnel"), "accessToken");
  ASSERT_FALSE(access.empty());
  struct Case {
    std::string path, body;
  };
  for (const auto& c : std::vector<Case>{
           {"/api/v1/domains", R"({"result":"Error","resultObject":null,"messageKey":"internal.server.error","statusCode":503})"},
           {"/api/v3/zc-backend/domains", R"({"code":503,"description":"service.unavailable","key":"service.unavailable"})"
                                          "\n"}}) {
    SCOPED_TRACE(c.path);
    auto r = b.Call("GET", c.path, RunningBackend::Bearer(access));
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Get("retry-after"), "1");
  }
  // What needs no tunnel still answers.
  EXPECT_EQ(b.Call("GET", "/api/v1/users/101/sessions", RunningBackend::Bearer(access)).status, 200);
}

// The frame of the version-1 API: a route answers once the caller passed its scheme, which refuses
// first; a path id that is not a number is a bad request; an ended session is told apart.
TEST(OlderAPIRoad, TheFrameOfTheVersion1API) {
  OlderBackend b;
  auto ann = b.Login(b.Email("ann"), kAnnPass, "ann-web");
  const std::string access = Member(ann, "accessToken");
  ASSERT_FALSE(access.empty()) << ann.body;

  // Every route's service is part of the back end now: the face lists answer (ann has none).
  auto lists = b.Call("GET", "/api/v1/faceLists", RunningBackend::Bearer(access));
  EXPECT_EQ(lists.status, 200) << lists.body;
  EXPECT_EQ(lists.body, R"({"result":"Ok","statusCode":200,"resultObject":[]})");
  EXPECT_EQ(b.Call("GET", "/api/v1/domains").status, 401);
  EXPECT_EQ(MessageKey(b.Call("GET", "/api/v1/faceLists", "Authorization: garbage\r\n")), "error.not.authenticated");
  // A path id that is not a number: the older envelope's bad request, after the scheme.
  auto bad = b.Call("GET", "/api/v1/users/abc/sessions", RunningBackend::Bearer(access));
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_EQ(MessageKey(bad), "error.bad.request");
  // An ended session is told apart from a bad token.
  const std::string ended = Member(b.Login(b.Email("ann"), kAnnPass, "ann-ended"), "accessToken");
  b.Sql("UPDATE user_session SET expires_at = now() - interval '1 minute' WHERE client_id = 'ann-ended'");
  EXPECT_EQ(MessageKey(b.Call("GET", "/api/v1/domains", RunningBackend::Bearer(ended))), "error.session.is.inactive");

  // The upload service's retired authorisation call of this API is always refused, with the bare
  // error record rather than the envelope.
  auto up = b.Call("POST", "/api/v1/uploader/auth", "", "{}");
  EXPECT_EQ(up.status, 403);
  EXPECT_EQ(up.body, R"({"code":403,"description":"error.forbidden","key":"error.forbidden"})");

  // The build information and the echo of the caller's own request.
  auto about = b.Call("GET", "/api/v1/about");
  EXPECT_EQ(about.status, 200) << about.body;
  EXPECT_NE(about.body.find(R"("resultObject":{"buildNumber":)"), std::string::npos) << about.body;
  auto echo = b.Call("POST", "/api/v1/test?x=1", "X-Mine: yes\r\n", "hello", "text/plain");
  EXPECT_EQ(echo.status, 200);
  EXPECT_EQ(echo.body.rfind("POST /api/v1/test?x=1 HTTP/1.1\r\n", 0), 0u) << echo.body;
  EXPECT_NE(echo.body.find("X-Mine: yes\r\n"), std::string::npos);
  EXPECT_TRUE(echo.body.ends_with("\r\n\r\nhello")) << echo.body;
}

// A client's road over the version-1 API: log in from two clients, read one's own domains with
// their rights as flags, list one's sessions page by page and close them all; another user's
// sessions are refused, and a domain's creator is told to anyone.
TEST(OlderAPIRoad, TheCallersDomainsAndSessions) {
  // The domain lists ask the program's tunnel server for the domains' connections.
  OlderBackend b([](config::Config& c) { c.App().UserPermissionDomainMediaFiles = true; }, WithTunnel);
  const std::string phone = Member(b.Login(b.Email("ann"), kAnnPass, "ann-phone"), "accessToken");
  const std::string web = Member(b.Login(b.Email("ann"), kAnnPass, "ann-web"), "accessToken");
  ASSERT_FALSE(phone.empty());
  ASSERT_FALSE(web.empty());

  auto domains = b.Call("GET", "/api/v1/domains", RunningBackend::Bearer(web));
  ASSERT_EQ(domains.status, 200) << domains.body;
  auto page = Object(domains);
  EXPECT_EQ(page["result"].as_string(), "Ok");
  EXPECT_EQ(page["countInPage"].as_int64(), 1);
  EXPECT_EQ(page["totalCount"].as_int64(), 1);
  auto& north = page["resultObject"].as_array().at(0).as_object();
  EXPECT_EQ(north.at("id").as_int64(), 201);
  EXPECT_EQ(north.at("name").as_string(), "North");
  EXPECT_EQ(north.at("type").as_string(), "vms/on-site");
  EXPECT_EQ(north.at("status").as_string(), "offline");
  EXPECT_FALSE(north.at("armedMode").as_bool());
  auto& flags = north.at("permissions").as_object();
  EXPECT_TRUE(flags.at("canViewWebClient").as_bool());
  EXPECT_TRUE(flags.at("canUseMediaFiles").as_bool()) << "an on-site domain with the media-files setting on";
  EXPECT_FALSE(flags.at("canViewContainers").as_bool());
  EXPECT_FALSE(flags.at("canRename").as_bool());
  EXPECT_FALSE(north.contains("secret"));
  auto bobs = b.Call("GET", "/api/v1/domains", RunningBackend::Bearer(Member(b.Login(b.Email("dee"), kAnnPass, "dee-web"), "accessToken")));
  EXPECT_EQ(bobs.status, 200);
  EXPECT_EQ(Object(bobs)["totalCount"].as_int64(), 0) << bobs.body;

  // The creator of a domain, told without a login; an unknown domain is not found.
  auto creator = b.Call("GET", "/api/v1/domains/201/user");
  EXPECT_EQ(creator.status, 200);
  EXPECT_EQ(creator.body, R"({"userId":104})");
  auto unknown = b.Call("GET", "/api/v1/domains/999/user");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(MessageKey(unknown), "error.not.found");

  // Her sessions, one page at a time, newest first; another user's are refused.
  auto first = b.Call("GET", "/api/v1/users/101/sessions?page[limit]=1", RunningBackend::Bearer(web));
  ASSERT_EQ(first.status, 200) << first.body;
  auto listed = Object(first);
  EXPECT_EQ(listed["countInPage"].as_int64(), 1);
  EXPECT_EQ(listed["totalCount"].as_int64(), 2);
  auto& session = listed["resultObject"].as_array().at(0).as_object();
  EXPECT_EQ(session.at("client_id").as_string(), "ann-web");
  EXPECT_EQ(session.at("client_type").as_string(), "web");
  for (const char* key : {"id", "ip", "expires_at"}) EXPECT_TRUE(session.contains(key)) << key;
  EXPECT_FALSE(session.contains("refresh_token"));
  auto others = b.Call("GET", "/api/v1/users/102/sessions", RunningBackend::Bearer(web));
  EXPECT_EQ(others.status, 401);
  EXPECT_EQ(MessageKey(others), "error.not.authenticated");
  EXPECT_EQ(b.Call("DELETE", "/api/v1/users/102/sessions", RunningBackend::Bearer(web)).status, 401);

  auto closed = b.Call("DELETE", "/api/v1/users/101/sessions", RunningBackend::Bearer(phone));
  ASSERT_EQ(closed.status, 200) << closed.body;
  EXPECT_EQ(closed.body, R"({"result":"Ok","resultObject":"OK","messageKey":"","statusCode":200})");
  EXPECT_EQ(MessageKey(b.Call("GET", "/api/v1/domains", RunningBackend::Bearer(web))), "error.session.is.inactive");
}

// Mailjet's webhook blocks every address its events name, admitted only with the configured
// credentials; with no credentials configured nobody is admitted.
TEST(OlderAPIRoad, MailjetsWebhookBlocksTheAddressesItReports) {
  OlderBackend b([](config::Config& c) {
    c.Email().MailjetHookUser = "hook";
    c.Email().MailjetHookPassword = "hook-secret";
  });
  auto basic = [](const std::string& user, const std::string& password) {
    const std::string pair = user + ":" + password;
    return "Authorization: Basic " + encryption::Base64Encode(encryption::AsBytes(pair)) + "\r\n";
  };
  std::string tag = zc::RandomID();
  std::transform(tag.begin(), tag.end(), tag.begin(), [](unsigned char ch) { return std::tolower(ch); });
  const std::string events = R"([{"event":"bounce"},{"event":"spam","email":"  Blocked-)" + tag +
                             R"(@Example.COM "},{"email":7}])";
  for (const auto& [what, headers] : std::vector<std::pair<std::string, std::string>>{
           {"no credentials", ""}, {"a wrong password", basic("hook", "nope")}, {"a wrong user", basic("hoo", "hook-secret")}}) {
    SCOPED_TRACE(what);
    auto r = b.Call("POST", "/api/v1/mailjetEvents", headers, events);
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(MessageKey(r), "error.forbidden");
  }
  EXPECT_EQ(b.Int("SELECT count(*) FROM blocked_email WHERE email LIKE '%" + tag + "%'"), 0);

  auto taken = b.Call("POST", "/api/v1/mailjetEvents", basic("hook", "hook-secret"), events);
  EXPECT_EQ(taken.status, 200) << taken.body;
  EXPECT_EQ(taken.body, "");
  EXPECT_EQ(b.Text("SELECT email FROM blocked_email WHERE email LIKE '%" + tag + "%'"),
            "blocked-" + tag + "@example.com");
  auto object = b.Call("POST", "/api/v1/mailjetEvents", basic("hook", "hook-secret"), R"({"email":"x@example.com"})");
  EXPECT_EQ(object.status, 400);
  EXPECT_EQ(object.body, "null");
  EXPECT_EQ(b.Call("POST", "/api/v1/mailjetEvents", basic("hook", "hook-secret"), "[]").status, 200);

  OlderBackend unset;
  EXPECT_EQ(unset.Call("POST", "/api/v1/mailjetEvents", basic("", ""), "[]").status, 403);
}

// Mailjet's events that cannot all be stored (here the store refuses one address) are not
// answered as taken: none of the list is kept and the answer asks Mailjet to send it again, where
// a 200 told it they were while the list's transaction kept none. Sent again, all are stored.
TEST(OlderAPIRoad, MailjetsEventsThatCannotBeStoredAreNotTakenAsStored) {
  OlderBackend b([](config::Config& c) {
    c.Email().MailjetHookUser = "hook";
    c.Email().MailjetHookPassword = "hook-secret";
  });
  const std::string pair = "hook:hook-secret";
  const std::string basic = "Authorization: Basic " + encryption::Base64Encode(encryption::AsBytes(pair)) + "\r\n";
  std::string tag = zc::RandomID();
  std::transform(tag.begin(), tag.end(), tag.begin(), [](unsigned char ch) { return std::tolower(ch); });
  b.Sql("CREATE FUNCTION refuse_one_address() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "IF NEW.email LIKE 'refused-%' THEN RAISE EXCEPTION 'refused address'; END IF; RETURN NEW; END $$; "
        "CREATE TRIGGER refuse_one_address BEFORE INSERT ON blocked_email FOR EACH ROW EXECUTE FUNCTION refuse_one_address()");
  const std::string events = R"([{"event":"bounce","email":"first-)" + tag + R"(@example.com"},{"event":"spam","email":"refused-)" +
                             tag + R"(@example.com"},{"event":"blocked","email":"last-)" + tag + R"(@example.com"}])";
  auto refused = b.Call("POST", "/api/v1/mailjetEvents", basic, events);
  EXPECT_GE(refused.status, 500) << refused.body;
  EXPECT_EQ(b.Int("SELECT count(*) FROM blocked_email WHERE email LIKE '%" + tag + "%'"), 0);

  b.Sql("DROP TRIGGER refuse_one_address ON blocked_email");
  auto taken = b.Call("POST", "/api/v1/mailjetEvents", basic, events);
  EXPECT_EQ(taken.status, 200) << taken.body;
  EXPECT_EQ(b.Int("SELECT count(*) FROM blocked_email WHERE email LIKE '%" + tag + "%'"), 3);
}

// The e-mail login counts its attempts per e-mail: with the default limits, the sixth within a
// second is refused with 429 and an empty key, while another e-mail still logs in. The address is
// the same whatever the case of its letters, as the account is found (PostgreSQL's lower(), which
// lowers letters beyond ASCII too): spelling it anew does not open another count, and the count is
// kept under the address in small letters alone.
TEST(OlderAPIRoad, TheLoginLimitCountsPerEmail) {
  OlderBackend b([](config::Config& c) { c.RateLimit().Limit = 1; });
  auto redis = zc::testing::RedisClient();
  ASSERT_TRUE(redis);
  const std::string id = zc::RandomID();
  struct Case {
    std::string what;
    std::vector<std::string> spellings;  // the first in small letters
  };
  const std::vector<Case> cases = {
      {"ASCII letters",
       {"flood-" + id + "@example.com", "FLOOD-" + id + "@example.com", "Flood-" + id + "@Example.COM",
        "fLOOD-" + id + "@EXAMPLE.com"}},
      {"letters beyond ASCII",
       {"jürgen-ж-" + id + "@example.com", "jÜrgen-ж-" + id + "@example.com", "jürgen-Ж-" + id + "@example.com",
        "JÜRGEN-Ж-" + id + "@EXAMPLE.com"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int refused = 0;
    for (int i = 0; i < 8; ++i) {
      auto r = b.Login(c.spellings[i % c.spellings.size()], "nope", "flood");
      if (r.status == 429) {
        ++refused;
        EXPECT_EQ(MessageKey(r), "") << r.body;
      }
    }
    EXPECT_GE(refused, 1);
    for (const auto& typed : c.spellings) {
      auto exists = redis->Do(Context(), {"EXISTS", "redisAllower:login:" + typed});
      ASSERT_TRUE(exists) << exists.error().Message();
      EXPECT_EQ(exists->integer, typed == c.spellings.front() ? 1 : 0) << typed;
    }
  }
  EXPECT_EQ(b.Login(b.Email("ann"), kAnnPass, "ann-after-flood").status, 200);
}

// The login limit's key holds the address as typed, in small letters, up to the longest an
// account may have (even one that looks like a digest); a longer one is counted under its digest,
// so that what a caller sends does not set the size of the limiter's entries in Redis or in the
// process. Such an address is still limited, and still refused as an unknown user.
TEST(OlderAPIRoad, TheLoginLimitsKeyOfAnAddressHasABoundedSize) {
  OlderBackend b([](config::Config& c) { c.RateLimit().Limit = 1; });
  auto redis = zc::testing::RedisClient();
  ASSERT_TRUE(redis);
  const std::string id = zc::RandomID();
  const std::string domain = "@Example.COM";
  auto lower = [](std::string s) {
    std::ranges::transform(s, s.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    return s;
  };
  auto padded = [&](const std::string& tag, size_t size) {
    std::string local = "Long-" + tag + "-" + id;
    return local + std::string(size - local.size() - domain.size(), 'X') + domain;
  };
  struct Case {
    std::string what, email;
    bool digested;
  };
  const Case cases[] = {
      {"a plain address", "Plain-" + id + domain, false},
      {"the longest an account may have", padded("edge", 320), false},
      {"one byte longer", padded("over", 321), true},
      {"sixty thousand bytes", padded("huge", 60000), true},
      {"one that begins like a digest", "#sha256:" + id + domain, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string typed = lower(c.email);
    const std::string digest =
        "#sha256:" + encryption::HexEncode(encryption::CalcSHA256(encryption::AsBytes(typed)));
    const std::string key = "redisAllower:login:" + (c.digested ? digest : typed);
    int refused = 0;
    for (int i = 0; i < 8; ++i) {
      auto r = b.Login(i % 2 ? c.email : typed, "nope", "bounded");
      if (r.status == 429) {
        ++refused;
        EXPECT_EQ(MessageKey(r), "") << r.body.substr(0, 200);
      } else {
        EXPECT_EQ(r.status, 401) << r.body.substr(0, 200);
      }
    }
    EXPECT_GE(refused, 1) << "the address is limited whatever its size";
    auto exists = redis->Do(Context(), {"EXISTS", key});
    ASSERT_TRUE(exists) << exists.error().Message();
    EXPECT_EQ(exists->integer, 1) << key.substr(0, 100);
    if (c.digested) {
      auto raw = redis->Do(Context(), {"EXISTS", "redisAllower:login:" + typed});
      ASSERT_TRUE(raw) << raw.error().Message();
      EXPECT_EQ(raw->integer, 0) << "nothing is kept under the address itself";
    }
  }
}

// The service-to-service routes admit the system's own services (the token, or a direct
// connection from loopback) and refuse anything relayed without the token.
TEST(OlderAPIRoad, InternalRoutesAdmitOnlyTheSystemsServices) {
  OlderBackend b;
  struct Case {
    std::string what, headers;
    int status;
  };
  for (const auto& path : {std::string("/zc/v1/shared/token/101"), std::string("/zc/v1/users/domains/permissions?userId=101")}) {
    for (const auto& c : std::vector<Case>{
             {"direct from loopback", "", 200},
             {"relayed, no token", "X-Forwarded-For: 203.0.113.9\r\n", 401},
             {"relayed, wrong token", "X-Real-IP: 203.0.113.9\r\nX-Service-Token: " + std::string(40, 'x') + "\r\n", 401},
             {"relayed, right token", "X-Forwarded-For: 203.0.113.9\r\nX-Service-Token: " + kServiceToken + "\r\n", 200},
         }) {
      SCOPED_TRACE(path + ": " + c.what);
      auto r = b.Call("GET", path, c.headers);
      EXPECT_EQ(r.status, c.status) << r.body;
      if (c.status == 401) EXPECT_EQ(MessageKey(r), "error.not.authenticated");
    }
  }
  // The share token is a real one of that user.
  auto share = b.Call("GET", "/zc/v1/shared/token/101");
  auto token = std::string(Object(share)["shareToken"].as_string());
  auto claims = b.Introspect(token);
  EXPECT_EQ(claims.status, 200) << claims.body;
  EXPECT_EQ(Member(claims, "TokenType"), "shareToken");
  EXPECT_EQ(b.Call("GET", "/zc/v1/shared/token/abc").status, 400);

  // Ann's permissions in her one domain; an id that is not a number is no user.
  auto perms = b.Call("GET", "/zc/v1/users/domains/permissions?userId=101");
  ASSERT_EQ(perms.status, 200) << perms.body;
  auto parsed = bj::parse(perms.body);
  ASSERT_TRUE(parsed.is_array()) << perms.body;
  auto list = parsed.as_array();
  ASSERT_EQ(list.size(), 1u) << perms.body;
  EXPECT_EQ(list[0].as_object().at("domainId").as_int64(), 201);
  EXPECT_TRUE(list[0].as_object().at("permissions").is_object());
  EXPECT_EQ(b.Call("GET", "/zc/v1/users/domains/permissions?userId=104").body, "null");
  for (const auto& q : {"", "?userId=abc", "?userId=0"}) {
    auto r = b.Call("GET", std::string("/zc/v1/users/domains/permissions") + q);
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_EQ(MessageKey(r), "query.param.not.set") << q;
  }

  // The heartbeat takes no credentials and compares the host name exactly.
  auto beat = b.Call("GET", "/zc/v1/heartbeat/backend", "X-Forwarded-For: 203.0.113.9\r\n");
  EXPECT_EQ(beat.status, 200);
  EXPECT_EQ(beat.body, "");
  const std::string host = b.Config().App().HostName;
  if (!host.empty()) {
    EXPECT_EQ(b.Call("GET", "/zc/v1/heartbeat/backend?hostname=" + host).body, "OK hostname " + host);
  }
  auto other = b.Call("GET", "/zc/v1/heartbeat/backend?hostname=not-this-host");
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(other.body, "host names not match");

  // The connect info of a device nobody registered: 404 to a service, 401 to anyone else.
  EXPECT_EQ(b.Call("GET", "/zc/v1/videoDevices/1/connectInfo").status, 404);
  EXPECT_EQ(b.Call("GET", "/zc/v1/videoDevices/1/connectInfo", "X-Forwarded-For: 203.0.113.9\r\n").status, 401);
  EXPECT_EQ(b.Call("GET", "/zc/v1/metrics").status, 200);
  EXPECT_EQ(b.Call("GET", "/zc/v1/metrics", "X-Forwarded-For: 203.0.113.9\r\n").status, 401);
}

// A central Prometheus asks the started back end of a data centre where to scrape: the hosts of
// the hosting clusters (from a stand-in of the hosting manager, which runs outside the system); a
// failing hosting manager gives 500 with the error's text; a caller relayed without the token is
// refused. The one-off password migration hashes a stored VMS password and answers null.
TEST(OlderAPIRoad, FederationTargetsAndThePasswordMigration) {
  service::s2s::HostingManager hosting;
  OlderBackend b([&](config::Config& c) {
    c.App().AppType = "datacenter";
    c.App().RODERManagerAddr = hosting.Addr();
  });
  hosting.Answer(200, R"([{"clusterName":"east","prometheusHosts":[{"host":"10.1.0.5:9090","clusterNodeName":"east-a"}]}])");
  auto targets = b.Call("GET", "/zc/v1/prometheus/federate/config");
  EXPECT_EQ(targets.status, 200) << targets.body;
  EXPECT_EQ(targets.body, R"([{"targets":["10.1.0.5:9090"],"labels":{"cluster":"east","node_name":"east-a","type":"datacenter"}}])");
  ASSERT_FALSE(hosting.Asked().empty());
  EXPECT_TRUE(hosting.Asked().back().starts_with("GET /api/v1/vsaasmgr/cluster/prometheus/hosts X-Request-Id="))
      << hosting.Asked().back();
  EXPECT_EQ(b.Call("GET", "/zc/v1/prometheus/federate/config", "X-Forwarded-For: 203.0.113.9\r\n").status, 401);
  hosting.Answer(500, "down", "text/plain");
  auto failed = b.Call("GET", "/zc/v1/prometheus/federate/config");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body,
            R"("failed get prometheus urls with error: failed exec get prometheus hosts request: error internal error )"
            R"(status code: 500, body: down ")");

  b.Sql("UPDATE users SET zn_password = 'vms-pass-1' WHERE id = 103");
  auto migrated = b.Call("POST", "/zc/v1/users/passwords/migrate");
  EXPECT_EQ(migrated.status, 200) << migrated.body;
  EXPECT_EQ(migrated.body, "null");
  EXPECT_EQ(b.Text("SELECT zn_password || '|' || (zn_password_hash <> '')::text FROM users WHERE id = 103"), "|true");
  EXPECT_EQ(b.Call("POST", "/zc/v1/users/passwords/migrate", "X-Forwarded-For: 203.0.113.9\r\n").status, 401);
}

// The domain routes of the system's other services: domains by id and by user for zarnexdata
// (ids and names under "ID" and "Name"), one level of a user's domain tree, a domain's custom
// fields; every failure of those a bad request.
TEST(OlderAPIRoad, DomainsForTheSystemsServices) {
  OlderBackend b;
  auto all = b.Call("GET", "/zc/v1/domains");
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(all.body, R"([{"ID":201,"Name":"North"}])");
  auto one = b.Call("GET", "/zc/v1/domains/201");
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(bj::parse(one.body).as_object().at("name").as_string(), "North") << one.body;
  EXPECT_TRUE(bj::parse(one.body).as_object().contains("type")) << one.body;

  struct Case {
    std::string what, method, target, body;
    int status;
    std::string answer;  // the whole body, or the message key of a refusal
  };
  for (const auto& c : std::vector<Case>{
           {"a user's domains", "GET", "/zc/v1/zarnexdata/domains?userId=101", "", 200,
            R"({"domains":[{"ID":201,"Name":"North"}],"groups":null})"},
           {"the root level of his tree", "GET", "/zc/v1/zarnexdata/domains?userId=101&tree=true", "", 200,
            R"({"domains":[{"ID":201,"Name":"North"}],"groups":[]})"},
           {"a user without domains", "GET", "/zc/v1/zarnexdata/domains?userId=104", "", 200,
            R"({"domains":[],"groups":null})"},
           {"several users in the order asked", "POST", "/zc/v1/zarnexdata/domains", R"({"userIds":[104,101]})", 200,
            R"([{"userId":104,"domains":{"domains":[],"groups":null}},)"
            R"({"userId":101,"domains":{"domains":[{"ID":201,"Name":"North"}],"groups":null}}])"},
           {"an unknown user", "GET", "/zc/v1/zarnexdata/domains?userId=999", "", 400, "error.bad.request"},
           {"no user", "GET", "/zc/v1/zarnexdata/domains", "", 400, "error.bad.request"},
           {"a user id that is no number", "GET", "/zc/v1/zarnexdata/domains?userId=x", "", 400, "error.bad.request"},
           {"an unknown user among several", "POST", "/zc/v1/zarnexdata/domains", R"({"userIds":[101,999]})", 400,
            "error.bad.request"},
           {"no users", "POST", "/zc/v1/zarnexdata/domains", R"({"userIds":[]})", 400, "body.param.not.set"},
           {"a body that is no object", "POST", "/zc/v1/zarnexdata/domains", "[1]", 400, "error.bad.request"},
           {"an unknown domain", "GET", "/zc/v1/domains/999", "", 400, "error.bad.request"},
       }) {
    SCOPED_TRACE(c.what);
    auto r = b.Call(c.method, c.target, "", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.answer);
    } else {
      EXPECT_EQ(MessageKey(r), c.answer) << r.body;
    }
  }

  b.Sql("INSERT INTO domain_fields_values (field_id, domain_id, value) SELECT id, 201, 'SN-1' FROM domain_fields ORDER BY id LIMIT 1");
  auto fields = b.Call("GET", "/zc/v1/domains/201/fields");
  ASSERT_EQ(fields.status, 200) << fields.body;
  EXPECT_NE(fields.body.find(R"("value":"SN-1")"), std::string::npos) << fields.body;
  EXPECT_EQ(b.Call("GET", "/zc/v1/domains/201/fields", "X-Forwarded-For: 203.0.113.9\r\n").status, 401);

  // The back end's own client reads the same routes, as the tunnel server and the configuration
  // sync service would: every domain's id and name, one domain with its type, and the refusal of
  // an unknown one as an error that carries the back end's answer.
  auto client = rest::client::NewBackendClientV1AndS2s("127.0.0.1:" + std::to_string(b.Port()), kServiceToken);
  auto listed = client->ListAllDomainsBasicData(Context());
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().ID, 201);
  EXPECT_EQ(listed->front().Name, "North");
  EXPECT_EQ(listed->front().Type, "");
  auto single = client->GetDomainBasicDataByID(Context(), 201);
  ASSERT_TRUE(single) << single.error().Message();
  EXPECT_EQ(single->ID, 201);
  EXPECT_EQ(single->Name, "North");
  EXPECT_EQ(single->Type, bj::parse(one.body).as_object().at("type").as_string());
  auto unknown = client->GetDomainBasicDataByID(Context(), 999);
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().Message().find("status: 400"), std::string::npos) << unknown.error().Message();
  EXPECT_NE(unknown.error().Message().find("error.bad.request"), std::string::npos) << unknown.error().Message();
}

// zarnexdata's page of users: live users only, filtered by a part of the e-mail (taken literally)
// and by online state, sorted and paged, each with its group names, its live sessions' addresses
// and whether it has any; the page's bounds; a bad page is a bad request; nobody but the system's
// services reads it.
TEST(OlderAPIRoad, TheUserListForZarnexdata) {
  OlderBackend b;
  const std::string tag = b.Email("");  // "@<tag>.example.com", the e-mails of this test's users
  b.Sql(fmt::format(R"SQL(
INSERT INTO user_groups (id, name) VALUES (801, 'Night shift {0}'), (802, 'Auditors {0}'), (803, 'Gone {0}');
UPDATE user_groups SET history_time = now() WHERE id = 803;
INSERT INTO users_user_groups (user_id, user_group_id) VALUES (101, 801), (101, 802), (101, 803), (103, 802);
UPDATE users SET last_activity_time = '2026-03-04T05:06:07Z' WHERE id = 101;
INSERT INTO user_session (client_id, refresh_token, ip, expires_at, user_id) VALUES
  ('ann-a', 'r1', '198.51.100.7', now() + interval '1 hour', 101),
  ('ann-b', 'r2', '198.51.100.8', now() + interval '2 hours', 101),
  ('cid-old', 'r3', '198.51.100.9', now() - interval '1 minute', 103);
INSERT INTO users (id, name, password, salt, email, zn_password, locale, create_time, history_time)
  VALUES (105, 'Eve', '', '', 'eve{0}', '', 'en', now(), now());
INSERT INTO users (id, name, password, salt, email, zn_password, locale, create_time)
  SELECT 1000 + g, 'Many', '', '', 'many' || lpad(g::text, 2, '0') || '{0}', '', 'en', now() - make_interval(secs => g)
  FROM generate_series(1, 24) g;
)SQL",
                    tag));
  auto page = [&](const std::string& query) {
    auto r = b.Call("GET", "/zc/v1/zarnexdata/users?" + query);
    EXPECT_EQ(r.status, 200) << query << ": " << r.body;
    std::vector<std::string> emails;
    auto v = bj::parse(r.body);
    if (v.is_array()) {
      for (const auto& u : v.as_array()) emails.emplace_back(u.as_object().at("email").as_string());
    }
    return emails;
  };
  const std::string mine = "searchByEmail=" + tag.substr(1);

  // Ann's and Dee's records whole: the groups still live, the live sessions' addresses (newest
  // expiry first), the zero time for a user never active.
  auto ann = b.Call("GET", "/zc/v1/zarnexdata/users?searchByEmail=ANN" + tag);
  ASSERT_EQ(ann.status, 200) << ann.body;
  EXPECT_EQ(ann.body, fmt::format(R"([{{"id":101,"email":"ann{}","lastActivityTime":"2026-03-04T05:06:07Z",)"
                                  R"("userGroupNames":["Auditors {}","Night shift {}"],)"
                                  R"("userSessionIPs":["198.51.100.8","198.51.100.7"],"isOnline":true}}])",
                                  tag, tag, tag));
  auto dee = b.Call("GET", "/zc/v1/zarnexdata/users?searchByEmail=dee" + tag);
  EXPECT_EQ(dee.body, fmt::format(R"([{{"id":104,"email":"dee{}","lastActivityTime":"0001-01-01T00:00:00Z",)"
                                  R"("userGroupNames":[],"userSessionIPs":[],"isOnline":false}}])",
                                  tag));

  const std::vector<std::string> four = {"ann" + tag, "bob" + tag, "cid" + tag, "dee" + tag};
  struct Case {
    std::string what, query;
    std::vector<std::string> emails;  // empty: only the count is checked
    size_t count;
  };
  for (const auto& c : std::vector<Case>{
           {"by e-mail, ascending", mine + "&sortBy=email&orderBy=asc&pageLimit=4", four, 4},
           {"a page further on", mine + "&sortBy=email&orderBy=asc&pageLimit=2&pageOffset=1",
            {"bob" + tag, "cid" + tag}, 2},
           {"descending unless asc", mine + "&sortBy=email&orderBy=up&pageLimit=1", {"many24" + tag}, 1},
           {"online only: an ended session does not count", mine + "&onlineOnly=true", {"ann" + tag}, 1},
           {"online only needs a true boolean", mine + "&onlineOnly=yes", {}, 10},
           {"ten by default", mine, {}, 10},
           {"a limit that is no number is the default", mine + "&pageLimit=ten", {}, 10},
           {"a limit of 0 is 20", mine + "&pageLimit=0", {}, 20},
           {"a limit above the cap: all of them; the deleted user left out", mine + "&pageLimit=20000", {}, 28},
           {"an offset that is no number is 0", mine + "&sortBy=email&orderBy=asc&pageLimit=1&pageOffset=x",
            {"ann" + tag}, 1},
           {"the search is literal", "searchByEmail=%25" + tag, {}, 0},
       }) {
    SCOPED_TRACE(c.what);
    auto got = page(c.query);
    EXPECT_EQ(got.size(), c.count);
    if (!c.emails.empty()) EXPECT_EQ(got, c.emails);
  }

  auto bad = b.Call("GET", "/zc/v1/zarnexdata/users?pageOffset=-1");
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_EQ(MessageKey(bad), "error.bad.request");
  EXPECT_EQ(b.Call("GET", "/zc/v1/zarnexdata/users", "X-Forwarded-For: 203.0.113.9\r\n").status, 401);
  EXPECT_EQ(b.Call("GET", "/zc/v1/zarnexdata/users",
                   "X-Forwarded-For: 203.0.113.9\r\nX-Service-Token: " + kServiceToken + "\r\n").status,
            200);
}

// A hosted customer's provisioning by the operator's peer: his user and managed domain made with
// the domain's own token, its creator found, the domain deleted and restored, a user deleted.
TEST(OlderAPIRoad, AHostedCustomersProvisioning) {
  OlderBackend b([](config::Config& c) {
    c.Auth().DarvellSamlMailDomain = "customers.example";
    c.Queue().JetStreamURLs = {NatsURL()};  // the new domain's policy is announced
  });
  const std::string customer = "acme-" + zc::RandomID();
  auto made = b.Call("POST", "/zc/v1/roder", "", R"({"customerId":")" + customer + R"("})");
  ASSERT_EQ(made.status, 200) << made.body;
  auto o = Object(made);
  const int64_t user = o["userId"].as_int64(), domain = o["domainId"].as_int64();
  EXPECT_EQ(o["userName"].as_string(), customer);
  EXPECT_EQ(o["domainOwnerId"].as_int64(), 0);
  EXPECT_EQ(b.Text("SELECT email FROM users WHERE id = " + std::to_string(user)), customer + "@customers.example");
  EXPECT_EQ(b.Text(fmt::format("SELECT type || '|' || name || '|' || create_user_id FROM domain WHERE id = {}", domain)),
            fmt::format("vms/managed|{}|{}", customer, user));
  auto claims = b.Introspect(std::string(o["authToken"].as_string()));
  EXPECT_EQ(claims.status, 200) << claims.body;
  EXPECT_NE(claims.body.find(fmt::format(R"("DomainID":{})", domain)), std::string::npos) << claims.body;

  auto owner = b.Call("GET", "/zc/v1/roder/" + customer + "/domainUser");
  EXPECT_EQ(owner.status, 200);
  EXPECT_EQ(owner.body, fmt::format(R"({{"userId":{},"userName":"","domainId":0,"authToken":"","domainOwnerId":0}})", user));
  auto nobody = b.Call("GET", "/zc/v1/roder/nobody-" + customer + "/domainUser");
  EXPECT_EQ(nobody.status, 500);
  EXPECT_EQ(MessageKey(nobody), "internal.server.error");

  auto deleted = b.Call("DELETE", "/zc/v1/roder", "", R"({"customerId":")" + customer + R"("})");
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.body, fmt::format(R"({{"domainOwnerId":0,"domainId":{},"userId":{}}})", domain, user));
  EXPECT_EQ(b.Int(fmt::format("SELECT count(*) FROM domain WHERE id = {} AND history_time IS NOT NULL", domain)), 1);
  EXPECT_EQ(b.Call("DELETE", "/zc/v1/roder", "", R"({"customerId":")" + customer + R"("})").status, 500);
  auto restored = b.Call("POST", "/zc/v1/roder/unmarkDelete", "", fmt::format(R"({{"domainId":{}}})", domain));
  EXPECT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(restored.body, "null");
  EXPECT_EQ(b.Int(fmt::format("SELECT count(*) FROM domain WHERE id = {} AND history_time IS NULL", domain)), 1);

  auto gone = b.Call("DELETE", "/zc/v1/roder/user/104");
  EXPECT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(gone.body, "null");
  EXPECT_EQ(b.Call("DELETE", "/zc/v1/roder/user/104").status, 400);

  for (const auto& body : {std::string("{}"), std::string("garbage"), std::string(R"({"customerId":""})")}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(MessageKey(b.Call("POST", "/zc/v1/roder", "", body)), "error.bad.request");
    EXPECT_EQ(MessageKey(b.Call("DELETE", "/zc/v1/roder", "", body)), "error.bad.request");
  }
  EXPECT_EQ(MessageKey(b.Call("POST", "/zc/v1/roder/unmarkDelete", "", "{}")), "error.bad.request");
  EXPECT_EQ(b.Call("POST", "/zc/v1/roder", "X-Forwarded-For: 203.0.113.9\r\n", R"({"customerId":"x"})").status, 401);
}

// The provisioning peer sends a customer's creation again when its answer was lost, or sends it
// twice at once: the customer keeps one user and one domain, the one that the customer's lookups
// and deletion find, and every answer names that domain with a token of it.
TEST(OlderAPIRoad, ACustomersProvisioningSentAgainKeepsItsOneDomain) {
  OlderBackend b([](config::Config& c) {
    c.Auth().DarvellSamlMailDomain = "customers.example";
    c.Queue().JetStreamURLs = {NatsURL()};
  });
  constexpr int kSends = 4;
  for (const bool atOnce : {false, true}) {
    SCOPED_TRACE(atOnce ? "at once" : "one after the other");
    const std::string customer = "again-" + zc::RandomID();
    const std::string body = R"({"customerId":")" + customer + R"("})";
    std::vector<http::testing::Response> answers;
    if (atOnce) {
      std::latch start(kSends);
      std::vector<std::future<http::testing::Response>> sent;
      for (int i = 0; i < kSends; ++i) {
        sent.push_back(std::async(std::launch::async, [&] {
          start.arrive_and_wait();
          return b.Call("POST", "/zc/v1/roder", "", body);
        }));
      }
      for (auto& f : sent) answers.push_back(f.get());
    } else {
      for (int i = 0; i < kSends; ++i) answers.push_back(b.Call("POST", "/zc/v1/roder", "", body));
    }
    std::set<int64_t> domains, users;
    for (const auto& a : answers) {
      ASSERT_EQ(a.status, 200) << a.body;
      auto o = Object(a);
      domains.insert(o["domainId"].as_int64());
      users.insert(o["userId"].as_int64());
      auto claims = b.Introspect(std::string(o["authToken"].as_string()));
      EXPECT_NE(claims.body.find(fmt::format(R"("DomainID":{})", o["domainId"].as_int64())), std::string::npos)
          << claims.body;
    }
    ASSERT_EQ(domains.size(), 1u);
    ASSERT_EQ(users.size(), 1u);
    const int64_t user = *users.begin(), domain = *domains.begin();
    EXPECT_EQ(b.Int(fmt::format("SELECT count(*) FROM domain WHERE create_user_id = {} AND history_time IS NULL", user)), 1);
    EXPECT_EQ(b.Int("SELECT count(*) FROM users WHERE email = '" + customer + "@customers.example'"), 1);
    auto owner = b.Call("GET", "/zc/v1/roder/" + customer + "/domainUser");
    EXPECT_EQ(owner.status, 200) << owner.body;
    EXPECT_EQ(Object(owner)["userId"].as_int64(), user);
    auto deleted = b.Call("DELETE", "/zc/v1/roder", "", body);
    ASSERT_EQ(deleted.status, 200) << deleted.body;
    EXPECT_EQ(Object(deleted)["domainId"].as_int64(), domain);
    // Once deleted, the customer is made a new domain.
    auto anew = b.Call("POST", "/zc/v1/roder", "", body);
    ASSERT_EQ(anew.status, 200) << anew.body;
    EXPECT_NE(Object(anew)["domainId"].as_int64(), domain);
    EXPECT_EQ(b.Call("GET", "/zc/v1/roder/" + customer + "/domainUser").status, 200);
  }
}

// Sites that Ann connected herself under customers' names: one named as a customer whom the peer
// provisions afterwards, one as a customer who has no domain. Neither is taken for a customer's:
// the customer's creation, sent again, its lookup and its deletion find his managed domain, and a
// customer without one is told so, the site left alone.
TEST(OlderAPIRoad, ASiteAUserNamedAfterACustomerIsNeverHis) {
  OlderBackend b([](config::Config& c) {
    c.Auth().DarvellSamlMailDomain = "customers.example";
    c.Queue().JetStreamURLs = {NatsURL()};
  });
  const std::string customer = "site-" + zc::RandomID(), lone = "lone-" + zc::RandomID();
  b.Sql(fmt::format("INSERT INTO domain (id, create_user_id, create_time, name, mm_size, is_service, history_time, type) "
                    "VALUES (210, 101, now(), '{}', 0, false, NULL, 'vms/on-site'), "
                    "(211, 101, now(), '{}', 0, false, NULL, 'vms/on-site');"
                    "INSERT INTO domain_nodes (id, path, name, domain_id, is_hidden) VALUES "
                    "(30, '1.d210', 's1', 210, false), (31, '1.d211', 's2', 211, false)",
                    customer, lone));
  const std::string body = R"({"customerId":")" + customer + R"("})";
  auto made = b.Call("POST", "/zc/v1/roder", "", body);
  ASSERT_EQ(made.status, 200) << made.body;
  const int64_t user = Object(made)["userId"].as_int64(), domain = Object(made)["domainId"].as_int64();
  EXPECT_NE(domain, 210);
  auto again = b.Call("POST", "/zc/v1/roder", "", body);
  EXPECT_EQ(again.status, 200) << again.body;
  if (again.status == 200) EXPECT_EQ(Object(again)["domainId"].as_int64(), domain);
  auto owner = b.Call("GET", "/zc/v1/roder/" + customer + "/domainUser");
  EXPECT_EQ(owner.status, 200) << owner.body;
  if (owner.status == 200) EXPECT_EQ(Object(owner)["userId"].as_int64(), user);
  auto deleted = b.Call("DELETE", "/zc/v1/roder", "", body);
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  if (deleted.status == 200) EXPECT_EQ(Object(deleted)["domainId"].as_int64(), domain);

  auto nobody = b.Call("GET", "/zc/v1/roder/" + lone + "/domainUser");
  EXPECT_EQ(nobody.status, 500) << nobody.body;
  EXPECT_EQ(MessageKey(nobody), "internal.server.error");
  EXPECT_EQ(b.Call("DELETE", "/zc/v1/roder", "", R"({"customerId":")" + lone + R"("})").status, 500);

  EXPECT_EQ(b.Int("SELECT count(*) FROM domain WHERE id IN (210, 211) AND history_time IS NULL AND create_user_id = 101 "
                  "AND type = 'vms/on-site'"),
            2);
}

// Another service reads one user's time zone; the provisioning peer deletes a user and makes him
// live again, which zarnexdata's user list shows. Relayed without the internal token, each is
// refused.
TEST(OlderAPIRoad, OneUserAndADeletedUsersReturnForTheSystemsServices) {
  OlderBackend b;
  const std::string service = "X-Forwarded-For: 203.0.113.9\r\nX-Service-Token: " + kServiceToken + "\r\n";
  ASSERT_EQ(b.Login(b.Email("ann"), kAnnPass, "ann-web").status, 200);
  b.Sql("UPDATE users SET time_zone = 'Europe/Berlin' WHERE id = 101");

  // One user: the id always, the time zone when asked for; an unknown user is a bad request.
  EXPECT_EQ(b.Call("GET", "/zc/v1/users/101", service).body, R"({"userId":101,"timeZone":""})");
  EXPECT_EQ(b.Call("GET", "/zc/v1/users/101?params=locale&params=timeZone", service).body,
            R"({"userId":101,"timeZone":"Europe/Berlin"})");
  for (const auto& path : {"/zc/v1/users/999999", "/zc/v1/users/abc"}) {
    SCOPED_TRACE(path);
    auto r = b.Call("GET", path, service);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(MessageKey(r), "error.bad.request");
  }

  // A deleted user comes back live, without his sessions.
  const std::string mine = "/zc/v1/zarnexdata/users?sortBy=email&orderBy=asc&searchByEmail=" + b.Email("").substr(1);
  auto emails = [&](const std::string& query = "") {
    auto r = b.Call("GET", mine + query, service);
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> out;
    auto v = bj::parse(r.body);
    if (v.is_array()) {
      for (const auto& u : v.as_array()) out.emplace_back(u.at("email").as_string());
    }
    return out;
  };
  const std::vector<std::string> all{b.Email("ann"), b.Email("bob"), b.Email("cid"), b.Email("dee")};
  EXPECT_EQ(emails(), all);
  EXPECT_EQ(emails("&onlineOnly=true"), (std::vector<std::string>{b.Email("ann")}));
  ASSERT_EQ(b.Call("DELETE", "/zc/v1/roder/user/101", service).status, 200);
  EXPECT_EQ(emails().size(), 3u);
  EXPECT_EQ(b.Call("GET", "/zc/v1/users/101", service).status, 400);
  auto back = b.Call("POST", "/zc/v1/roder/user/101/unmark", service);
  EXPECT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(back.body, "null");
  EXPECT_EQ(emails(), all);
  EXPECT_TRUE(emails("&onlineOnly=true").empty());
  EXPECT_EQ(b.Call("GET", "/zc/v1/users/101", service).status, 200);

  const std::string relayed = "X-Forwarded-For: 203.0.113.9\r\n";
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/zc/v1/users/101"}, {"POST", "/zc/v1/roder/user/101/unmark"}}) {
    SCOPED_TRACE(method + " " + path);
    auto r = b.Call(method, path, relayed);
    EXPECT_EQ(r.status, 401) << r.body;
    EXPECT_EQ(MessageKey(r), "error.not.authenticated");
  }
}

// The configuration sync service's road through a domain's security synchronisation: it asks
// for a sync that makes the domain's records again from what its users hold now, reads the
// records (all, or those not applied yet) and the change set a push would carry, with the VMS
// password readable; relayed without the internal token it is refused.
TEST(OlderAPIRoad, ADomainsSecuritySyncForTheSystemsServices) {
  OlderBackend b([](config::Config& c) { c.Queue().JetStreamURLs = {NatsURL()}; });
  auto box = pg::SecretBox::New(std::string(64, 'a'));
  ASSERT_TRUE(box);
  auto sealed = box->Seal("ann-vms-pass");
  ASSERT_TRUE(sealed);
  b.Sql("UPDATE users SET zn_password = '" + *sealed + "', zn_password_hash = 'ann-hash' WHERE id = 101");
  const std::string relayed = "X-Forwarded-For: 203.0.113.9\r\n";
  const std::string service = relayed + "X-Service-Token: " + kServiceToken + "\r\n";
  auto records = [&](const std::string& query = "") {
    auto r = b.Call("GET", "/zc/v1/domains/201/audits" + query, service);
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = bj::parse(r.body);
    return v.is_array() ? v.as_array() : bj::array{};
  };
  EXPECT_EQ(b.Call("GET", "/zc/v1/domains/201/audits", service).body, "null");

  // A sync with reset: Ann, who holds a policy in North, is recorded as an active VMS user.
  auto synced = b.Call("POST", "/zc/v1/domains/201/sync?reset=true", service);
  EXPECT_EQ(synced.status, 200) << synced.body;
  EXPECT_EQ(synced.body, "");
  auto all = records();
  ASSERT_FALSE(all.empty());
  const bj::object* ann = nullptr;
  for (const auto& v : all) {
    const auto& o = v.as_object();
    EXPECT_EQ(o.at("DomainID").as_int64(), 201);
    EXPECT_FALSE(o.at("IsApplied").as_bool());
    if (o.at("Type").as_string() == "user" && o.at("UserID").is_int64() && o.at("UserID").as_int64() == 101) ann = &o;
  }
  ASSERT_NE(ann, nullptr) << bj::serialize(all);
  std::vector<std::string> keys;
  for (const auto& kv : *ann) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ID", "Time", "DomainID", "Index", "Type", "UserID", "UserName", "UserLogin",
                                            "UserPassword", "ZNPasswordHash", "RoleID", "RoleName", "RerozRoleID",
                                            "IsApplied", "IsActive"}));
  EXPECT_EQ(ann->at("UserLogin").as_string(), b.Email("ann"));
  EXPECT_EQ(ann->at("UserPassword").as_string(), "ann-vms-pass");
  EXPECT_EQ(ann->at("ZNPasswordHash").as_string(), "ann-hash");
  EXPECT_TRUE(ann->at("RoleID").is_null());
  EXPECT_TRUE(ann->at("IsActive").as_bool());
  const int64_t annRecord = ann->at("ID").as_int64();

  // The change set of the pending records carries Ann with her readable password.
  auto diff = b.Call("GET", "/zc/v1/domains/201/diff", service);
  ASSERT_EQ(diff.status, 200) << diff.body;
  auto sync = bj::parse(diff.body).as_object();
  EXPECT_TRUE(sync.contains("timestamp")) << diff.body;
  const auto& users = sync.at("diffs").at("users");
  ASSERT_TRUE(users.is_array()) << diff.body;
  ASSERT_EQ(users.as_array().size(), 1u) << diff.body;
  EXPECT_EQ(users.as_array()[0].at("id").as_int64(), 101);
  EXPECT_EQ(users.as_array()[0].at("password").as_string(), "ann-vms-pass");

  // Once Ann's record reached the VMS it is no longer pending: any onlyNotApplied leaves it out,
  // "false" included; the change set leaves her out unless it folds every record.
  b.Sql(fmt::format("UPDATE role_sync_audit SET is_applied = true WHERE id = {}", annRecord));
  EXPECT_EQ(records().size(), all.size());
  for (const auto& q : {"?onlyNotApplied=true", "?onlyNotApplied=false"}) {
    SCOPED_TRACE(q);
    auto pending = records(q);
    EXPECT_EQ(pending.size(), all.size() - 1);
    for (const auto& v : pending) EXPECT_NE(v.at("ID").as_int64(), annRecord);
  }
  auto pendingDiff = bj::parse(b.Call("GET", "/zc/v1/domains/201/diff", service).body);
  EXPECT_TRUE(pendingDiff.at("diffs").at("users").as_array().empty()) << pendingDiff;
  auto wholeDiff = bj::parse(b.Call("GET", "/zc/v1/domains/201/diff?all=1", service).body);
  EXPECT_EQ(wholeDiff.at("diffs").at("users").as_array().size(), 1u) << wholeDiff;

  // "yes" is no boolean text: the records stay as they are; "1" makes them again.
  EXPECT_EQ(b.Call("POST", "/zc/v1/domains/201/sync?reset=yes", service).status, 200);
  EXPECT_EQ(b.Int(fmt::format("SELECT count(*) FROM role_sync_audit WHERE id = {} AND is_applied", annRecord)), 1);
  EXPECT_EQ(b.Call("POST", "/zc/v1/domains/201/sync?reset=1", service).status, 200);
  EXPECT_EQ(b.Int(fmt::format("SELECT count(*) FROM role_sync_audit WHERE id = {}", annRecord)), 0);
  EXPECT_EQ(b.Int("SELECT count(*) FROM role_sync_audit WHERE domain_id = 201 AND NOT is_applied"),
            static_cast<int64_t>(all.size()));

  // Ann, whose global role lets her, changes her password: the VMS of her domain is to learn the
  // new one, and the pending records say so.
  b.Sql("INSERT INTO global_roles (uid, name, permissions, rank) VALUES "
        "('changers-uid', 'changers', 'changePassword=>\"\"'::hstore, 50);"
        "INSERT INTO user_groups (name, is_default, global_role_id) "
        "SELECT 'changers', false, id FROM global_roles WHERE uid = 'changers-uid';"
        "INSERT INTO users_user_groups (user_id, user_group_id) SELECT 101, id FROM user_groups WHERE name = 'changers'");
  const std::string access = Member(b.Login(b.Email("ann"), kAnnPass, "ann-web"), "accessToken");
  ASSERT_FALSE(access.empty());
  auto changed = b.Call("POST", "/api/v3/zc-backend/users/changePassword", RunningBackend::Bearer(access),
                        bj::serialize(bj::object{{"clientId", "ann-web"}, {"newPassword", "Ann new pass 2!"},
                                                 {"oldPassword", kAnnPass}}));
  ASSERT_EQ(changed.status, 200) << changed.body;
  auto after = records("?onlyNotApplied=1");
  ASSERT_EQ(after.size(), all.size() + 1);
  const auto& last = after.back().as_object();
  EXPECT_EQ(last.at("Type").as_string(), "user");
  EXPECT_EQ(last.at("UserID").as_int64(), 101);
  EXPECT_EQ(last.at("UserPassword").as_string(), "Ann new pass 2!");
  auto changedDiff = bj::parse(b.Call("GET", "/zc/v1/domains/201/diff", service).body);
  EXPECT_EQ(changedDiff.at("diffs").at("users").at(0).at("password").as_string(), "Ann new pass 2!") << changedDiff;

  // An administrator blocks Ann: the change set switches her account off at the VMS, her roles
  // kept; unblocked, it is on again with her current password.
  b.Sql("INSERT INTO global_roles (uid, name, permissions, rank) VALUES "
        "('blockers-uid', 'blockers', 'blockUsers=>\"\"'::hstore, 100);"
        "INSERT INTO user_groups (name, is_default, global_role_id) "
        "SELECT 'blockers', false, id FROM global_roles WHERE uid = 'blockers-uid';"
        "INSERT INTO users_user_groups (user_id, user_group_id) SELECT id, (SELECT id FROM user_groups WHERE name = "
        "'blockers') FROM users WHERE email = '" + b.Email("dee") + "'");
  const std::string blocker = Member(b.Login(b.Email("dee"), kAnnPass, "dee-web"), "accessToken");
  ASSERT_FALSE(blocker.empty());
  for (const bool block : {true, false}) {
    SCOPED_TRACE(block ? "blocked" : "unblocked");
    auto set = b.Call("PATCH", "/api/v3/zc-backend/users/101/block", RunningBackend::Bearer(blocker),
                      bj::serialize(bj::object{{"isBlocked", block}}));
    ASSERT_EQ(set.status, 200) << set.body;
    auto stateDiff = bj::parse(b.Call("GET", "/zc/v1/domains/201/diff", service).body);
    const auto& users = stateDiff.at("diffs").at("users").as_array();
    ASSERT_EQ(users.size(), 1u) << stateDiff;
    EXPECT_EQ(users[0].at("id").as_int64(), 101);
    EXPECT_EQ(users[0].at("isActive").as_bool(), !block) << stateDiff;
    EXPECT_EQ(users[0].at("password").as_string(), "Ann new pass 2!") << stateDiff;
    EXPECT_EQ(b.Int("SELECT count(*) FROM role_sync_audit WHERE domain_id = 201 AND user_id = 101 AND "
                    "type = 'user_role' AND NOT is_active"),
              0);
  }
  const int64_t pending = b.Int("SELECT count(*) FROM role_sync_audit WHERE domain_id = 201 AND NOT is_applied");

  // Ids that name no domain, and a domain that is not there (deleted, or never made).
  for (const auto& path : {"/zc/v1/domains/abc/audits", "/zc/v1/domains/0/diff", "/zc/v1/domains/x/sync"}) {
    SCOPED_TRACE(path);
    auto r = b.Call(std::string(path).ends_with("sync") ? "POST" : "GET", path, service);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(MessageKey(r), "error.domainId.not.set");
  }
  b.Sql("INSERT INTO domain (id, create_user_id, create_time, name, mm_size, is_service, history_time, type) VALUES "
        "(202, 104, now(), 'Gone', 1000, false, now(), 'vms/on-site')");
  for (const auto& path : {"/zc/v1/domains/999/audits", "/zc/v1/domains/202/diff"}) {
    SCOPED_TRACE(path);
    auto r = b.Call("GET", path, service);
    EXPECT_EQ(r.status, 404) << r.body;
    EXPECT_EQ(MessageKey(r), "error.domain.not.found");
  }

  // Relayed without the token, or with a wrong one, every route is refused and nothing is reset.
  const std::string wrong = relayed + "X-Service-Token: " + std::string(40, 'x') + "\r\n";
  for (const auto& headers : {relayed, wrong}) {
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/zc/v1/domains/201/audits"}, {"GET", "/zc/v1/domains/201/diff"},
             {"POST", "/zc/v1/domains/201/sync?reset=true"}}) {
      SCOPED_TRACE(method + " " + path);
      auto r = b.Call(method, path, headers);
      EXPECT_EQ(r.status, 401) << r.body;
      EXPECT_EQ(MessageKey(r), "error.not.authenticated");
    }
  }
  EXPECT_EQ(b.Int("SELECT count(*) FROM role_sync_audit WHERE domain_id = 201 AND NOT is_applied"), pending);
}

// A domain's records made again by several sync requests at once (a service that retries, two
// services at one time) are made once: the domain holds the records and the live VMS role names
// that one reset makes, no more (each reset names its roles anew).
TEST(OlderAPIRoad, ResetsOfADomainsRecordsAtOnceMakeThemOnce) {
  OlderBackend b([](config::Config& c) { c.Queue().JetStreamURLs = {NatsURL()}; });
  const std::string service = "X-Service-Token: " + kServiceToken + "\r\n";
  const std::string records =
      "SELECT count(*) || ':' || coalesce(string_agg(type || '/' || coalesce(user_id::text, '-'), ',' "
      "ORDER BY type, user_id), '') || ' roles:' || (SELECT count(*) FROM vms_role_names WHERE domain_id = 201 AND "
      "history_time IS NULL) FROM role_sync_audit WHERE domain_id = 201";
  ASSERT_EQ(b.Call("POST", "/zc/v1/domains/201/sync?reset=true", service).status, 200);
  const std::string once = b.Text(records);
  ASSERT_NE(once.substr(0, 2), "0:") << once;
  constexpr int kAtOnce = 6, kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::latch start(kAtOnce);
    std::vector<std::future<http::testing::Response>> sent;
    for (int i = 0; i < kAtOnce; ++i) {
      sent.push_back(std::async(std::launch::async, [&] {
        start.arrive_and_wait();
        return b.Call("POST", "/zc/v1/domains/201/sync?reset=true", service);
      }));
    }
    for (auto& f : sent) {
      auto r = f.get();
      EXPECT_EQ(r.status, 200) << r.body;
    }
    EXPECT_EQ(b.Text(records), once);
  }
}

// Settings the older APIs cannot work with stop start-up with their name: a service token that is
// set but short, a rate of requests or a burst that is not above zero.
TEST(OlderAPIRoad, SettingsTheyCannotWorkWithStopStartUp) {
  struct Case {
    std::function<void(config::Config&)> set;
    std::string says;
  };
  for (const auto& c : std::vector<Case>{
           {[](config::Config& cfg) { cfg.App().InternalAPIToken = "short"; },
            "ZARNEXCLOUD_INTERNAL_API_TOKEN is 5 bytes long"},
           {[](config::Config& cfg) { cfg.App().InternalAPIAllowedCIDRs = {"10.0.0.0/33"}; },
            "ZARNEXCLOUD_INTERNAL_API_ALLOWED_CIDRS"},
           {[](config::Config& cfg) { cfg.RateLimit().Limit = 0; }, "ZARNEXCLOUD_RATE_LIMIT_LIMIT must be above 0"},
           {[](config::Config& cfg) { cfg.RateLimit().Burst = -1; }, "ZARNEXCLOUD_RATE_LIMIT_BURST must be above 0"},
       }) {
    SCOPED_TRACE(c.says);
    zc::testing::TempDatabase db;
    config::Config cfg = BackendConfig(db);
    c.set(cfg);
    auto server = NewRerozServer(Context(), cfg, ServerOptions{.backend_addr = "127.0.0.1:0", .zrp_config = nullptr, .configsync_config = nullptr});
    ASSERT_FALSE(server);
    EXPECT_NE(server.error().Message().find(c.says), std::string::npos) << server.error().Message();
  }
}

}  // namespace
}  // namespace zc::cloud::main
