// The trusted partners' token API: the secret's check and the customer id's check as tables, the
// start-up refusals, and the road of a partner through the started back end over HTTP.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/ranges.h>

#include "cloud/handler/trusted/trusted.h"
#include "cloud/main/started_backend.h"
#include "common/http/router.h"
#include "common/pg/pool.h"
#include "common/pg/tx.h"
#include "support/system.h"

namespace zc::trusted {
namespace {

const std::string kSecret = "partner-secret-0123456789abcdef-0123456789";

TEST(TrustedTokens, TheSecretIsTheBearerValueComparedWhole) {
  struct Case {
    std::string header, secret;
    bool admitted;
  } cases[] = {
      {"Bearer " + kSecret, kSecret, true},
      {"bearer " + kSecret, kSecret, true},  // the scheme's name in any letter case
      {"BEARER " + kSecret, kSecret, true},
      {"", kSecret, false},
      {"Bearer ", kSecret, false},
      {"Bearer", kSecret, false},
      {kSecret, kSecret, false},  // no scheme
      {"Basic " + kSecret, kSecret, false},
      {"Bearer  " + kSecret, kSecret, false},  // two spaces: the value differs
      {"Bearer " + kSecret + " ", kSecret, false},
      {"Bearer " + kSecret.substr(0, kSecret.size() - 1), kSecret, false},
      {"Bearer " + kSecret + "x", kSecret, false},
      {"Bearer " + std::string(kSecret.size(), '\0'), kSecret, false},
      // An empty secret admits nobody, whatever is sent.
      {"", "", false},
      {"Bearer ", "", false},
      {"Bearer x", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("header [" + c.header + "] secret [" + c.secret + "]");
    EXPECT_EQ(Admitted(c.header, c.secret), c.admitted);
  }
}

TEST(TrustedTokens, ACustomerIDMustBeAUsableName) {
  const std::string ok[] = {"cust-42", "Клиент 7", "a b", std::string(kMaxCustomerIDBytes, 'x')};
  for (const auto& id : ok) EXPECT_FALSE(CheckCustomerID(id)) << id;
  const std::pair<std::string, std::string> refused[] = {
      {std::string("a\0b", 3), "customer_id holds a control character"},
      {"a\nb", "customer_id holds a control character"},
      {"a\x7f", "customer_id holds a control character"},
      {"\xff\xfe", "customer_id is not valid UTF-8"},
      {"x@evil.example", "customer_id holds \"@\""},
      {std::string(kMaxCustomerIDBytes + 1, 'x'), "customer_id is longer than 255 bytes"},
  };
  for (const auto& [id, why] : refused) {
    Error err = CheckCustomerID(id);
    ASSERT_TRUE(err) << id;
    EXPECT_EQ(err.Message(), why);
  }
}

// Where the routes are served, a missing secret or mail domain stops start-up before anything
// is mounted.
TEST(TrustedTokens, NoStartWithoutTheSecretOrTheMailDomain) {
  http::Router router;
  auto group = router.Group("api/v1");
  struct Case {
    std::string secret, mailDomain, error;
  } cases[] = {
      {"", "customers.example", "ZARNEXCLOUD_TRUSTED_TOKEN_SECRET is empty: set a random secret of at least 32 bytes"},
      {"  ", "customers.example", "ZARNEXCLOUD_TRUSTED_TOKEN_SECRET is empty: set a random secret of at least 32 bytes"},
      {"short", "customers.example",
       "ZARNEXCLOUD_TRUSTED_TOKEN_SECRET is 5 bytes long: set a random secret of at least 32 bytes"},
      {kSecret, " ", "ZARNEXCLOUD_AUTH_DARVELL_SAML_MAIL_DOMAIN is empty: the customers' users need a mail domain"},
  };
  for (const auto& c : cases) {
    cloud::config::Config cfg;
    cfg.App().TrustedTokenSecret = c.secret;
    cfg.Auth().DarvellSamlMailDomain = c.mailDomain;
    auto made = InitTrustedHandlers(group, Deps{.Cfg = cfg});
    ASSERT_FALSE(made) << c.error;
    EXPECT_EQ(made.error().Message(), c.error);
  }
}

// The customers "cust-42" and "cust-race" have their (managed) domains; "lone" has none; two
// managed domains are named "twin".
const char* kWorld = R"SQL(
INSERT INTO domain (id, create_time, name, mm_size, is_service, history_time, type) VALUES
  (301, now(), 'cust-42', 1000, false, NULL, 'vms/managed'), (302, now(), 'twin', 0, false, NULL, 'vms/managed'),
  (303, now(), 'twin', 0, false, NULL, 'vms/managed'), (304, now(), 'gone', 0, false, now(), 'vms/managed'),
  (305, now(), 'cust-race', 1000, false, NULL, 'vms/managed');
INSERT INTO domain_nodes (id, path, name, domain_id, is_hidden) VALUES
  (31, '1.d301', 'cust-42', 301, false), (32, '1.d302', 'twin', 302, false), (33, '1.d303', 'twin', 303, false),
  (35, '1.d305', 'cust-race', 305, false);
)SQL";

std::string ReadLogs(const std::string& dir) {
  std::string all;
  for (const auto& f : std::filesystem::recursive_directory_iterator(dir)) {
    if (!f.is_regular_file()) continue;
    std::ifstream in(f.path());
    std::stringstream s;
    s << in.rdbuf();
    all += s.str();
  }
  return all;
}

TEST(TrustedTokensRoad, APartnerObtainsTokensForItsCustomerAndIsRefusedWhereDue) {
  const std::string logDir = std::filesystem::temp_directory_path() / ("trusted-logs-" + std::to_string(::getpid()));
  std::filesystem::remove_all(logDir);
  std::filesystem::create_directories(logDir);
  cloud::main::RunningBackend b(kWorld, [&](cloud::config::Config& cfg) {
    cfg.App().Mode = "test";
    cfg.App().ShowSwaggerAPI = true;
    cfg.App().TrustedTokenSecret = kSecret;
    cfg.Auth().DarvellSamlMailDomain = "customers.example";
    cfg.Logs().LogLevel = "info";
    cfg.Logs().LogDir = logDir;
    cfg.Queue().JetStreamURLs = {cloud::main::NatsURL()};  // the role given is announced
  });
  auto get = [&](const std::string& target, const std::string& headers = "") {
    std::string raw = "GET " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + headers + "\r\n";
    return http::testing::RoundTrip(static_cast<uint16_t>(b.Port()), raw);
  };
  const std::string partner = "Authorization: Bearer " + kSecret + "\r\n";
  auto json = [](const http::testing::Response& r) { return boost::json::parse(r.body); };

  // The document, as the partner reads it.
  auto doc = get("/api/v1/trusted/swagger");
  ASSERT_EQ(doc.status, 200) << doc.body;
  EXPECT_EQ(doc.Get("content-type"), "application/json");
  auto api = boost::json::parse(json(doc).at("api").as_string());
  EXPECT_EQ(api.at("info").at("title"), "Trusted Token API");
  EXPECT_EQ(api.at("servers").at(0).at("url"), "/api/v1");
  EXPECT_TRUE(api.at("paths").as_object().contains("/trusted/tokens"));

  // Refusals before anything is looked up.
  struct Refusal {
    std::string what, target, headers;
    int status;
    std::string body;
  };
  const std::string notAuthenticated = R"({"code":401,"description":"not authenticated","key":"error.not.authenticated"})";
  for (const auto& r : std::vector<Refusal>{
           {"no secret", "/api/v1/trusted/tokens?customer_id=cust-42", "", 401, notAuthenticated},
           {"another secret", "/api/v1/trusted/tokens?customer_id=cust-42", "Authorization: Bearer " + kSecret + "0\r\n", 401,
            notAuthenticated},
           {"the secret without the scheme", "/api/v1/trusted/tokens?customer_id=cust-42", "Authorization: " + kSecret + "\r\n",
            401, notAuthenticated},
           {"no customer", "/api/v1/trusted/tokens", partner, 404,
            R"({"code":404,"description":"customer_id not found","key":"customer_id not found"})"},
           {"an empty customer", "/api/v1/trusted/tokens?customer_id=", partner, 404,
            R"({"code":404,"description":"customer_id not found","key":"customer_id not found"})"},
           {"a NUL byte", "/api/v1/trusted/tokens?customer_id=cust%00-42", partner, 400,
            R"({"code":400,"description":"bad request","key":"error.bad.request"})"},
           {"an address", "/api/v1/trusted/tokens?customer_id=x%40evil.example", partner, 400,
            R"({"code":400,"description":"bad request","key":"error.bad.request"})"},
           {"an over-long id", "/api/v1/trusted/tokens?customer_id=" + std::string(300, 'x'), partner, 400,
            R"({"code":400,"description":"bad request","key":"error.bad.request"})"},
           {"a customer without a domain", "/api/v1/trusted/tokens?customer_id=lone", partner, 401,
            R"({"code":401,"description":"domain not found for customer","key":"domain.not.found.for.customer"})"},
           {"a customer whose domain is deleted", "/api/v1/trusted/tokens?customer_id=gone", partner, 401,
            R"({"code":401,"description":"domain not found for customer","key":"domain.not.found.for.customer"})"},
           {"two domains of that name", "/api/v1/trusted/tokens?customer_id=twin", partner, 409,
            R"({"code":409,"description":"too many domains with name twin","key":"too many domains with name twin"})"},
       }) {
    SCOPED_TRACE(r.what);
    auto a = get(r.target, r.headers);
    EXPECT_EQ(a.status, r.status) << a.body;
    EXPECT_EQ(a.body, r.body + "\n");
  }
  // A refused customer leaves no user behind: the creation was rolled back with the refusal.
  EXPECT_EQ(b.Int("SELECT count(*) FROM users WHERE email IN ('lone@customers.example', 'twin@customers.example', "
                  "'gone@customers.example')"),
            0);
  EXPECT_EQ(b.Int("SELECT count(*) FROM user_session"), 0);

  // The customer's tokens: a new user with the customer's address, the domain's role and a web
  // session of the partner's client.
  auto first = get("/api/v1/trusted/tokens?customer_id=cust-42", partner);
  ASSERT_EQ(first.status, 200) << first.body;
  auto tokens = json(first);
  ASSERT_EQ(tokens.as_object().size(), 2u) << first.body;
  const std::string access(tokens.at("accessToken").as_string());
  ASSERT_FALSE(access.empty());
  EXPECT_FALSE(tokens.at("refreshToken").as_string().empty());
  const int64_t userID = b.Int("SELECT id FROM users WHERE email = 'cust-42@customers.example'");
  ASSERT_GT(userID, 0);
  EXPECT_EQ(b.Text("SELECT name FROM users WHERE id = " + std::to_string(userID)), "cust-42");
  EXPECT_EQ(b.Int("SELECT create_user_id FROM domain WHERE id = 301"), userID);
  EXPECT_EQ(b.Int("SELECT count(*) FROM direct_policies WHERE user_id = " + std::to_string(userID) + " AND domain_id = 301"), 1);
  EXPECT_EQ(b.Int("SELECT count(*) FROM user_session WHERE user_id = " + std::to_string(userID) +
                  " AND client_type = 'web' AND client_id ~ '^trusted-cust-42-[0-9a-v]{20}$'"),
            1);

  // The client uses them as any user's.
  auto me = b.Do("GET", "/me", cloud::main::RunningBackend::Bearer(access));
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_NE(me.body.find("cust-42@customers.example"), std::string::npos) << me.body;

  // A second call finds the same user and the role already given: one more session, nothing else.
  auto second = get("/api/v1/trusted/tokens?customer_id=cust-42", partner);
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_NE(json(second).at("accessToken"), tokens.at("accessToken"));
  EXPECT_EQ(b.Int("SELECT count(*) FROM users WHERE email = 'cust-42@customers.example'"), 1);
  EXPECT_EQ(b.Int("SELECT count(*) FROM policies p JOIN user_nodes u ON u.id = p.tree_users_id WHERE u.user_id = " +
                  std::to_string(userID)),
            1);
  EXPECT_EQ(b.Int("SELECT count(*) FROM user_session WHERE user_id = " + std::to_string(userID)), 2);

  // kAtOnce calls for "cust-race" sent at the same moment; each must get its tokens.
  constexpr int kAtOnce = 4;
  const auto callAtOnce = [&] {
    std::vector<http::testing::Response> answers(kAtOnce);
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    for (int i = 0; i < kAtOnce; ++i) {
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < kAtOnce) std::this_thread::yield();
        answers[i] = get("/api/v1/trusted/tokens?customer_id=cust-race", partner);
      });
    }
    for (auto& t : threads) t.join();
    for (const auto& a : answers) EXPECT_EQ(a.status, 200) << a.body;
  };
  const std::string hisPolicies = "SELECT p.id FROM policies p JOIN user_nodes n ON n.id = p.tree_users_id JOIN users u "
                                  "ON u.id = n.user_id WHERE u.email = 'cust-race@customers.example'";

  // A customer's first calls at once (a partner that asks again before its first answer): one
  // user is made, and the calls that lost the race to make him, run again, find his grant: it is
  // announced once.
  cloud::main::SubjectReader raceGrants("trusted-race-policies", "reroz.domain.policy.change");
  callAtOnce();
  EXPECT_EQ(b.Int("SELECT count(*) FROM users WHERE email = 'cust-race@customers.example' AND history_time IS NULL"), 1);
  EXPECT_EQ(b.Int("SELECT count(*) FROM user_session s JOIN users u ON u.id = s.user_id "
                  "WHERE u.email = 'cust-race@customers.example'"),
            kAtOnce);
  EXPECT_EQ(b.Int("SELECT count(*) FROM (" + hisPolicies + ") p"), 1);
  {
    const std::string mark = fmt::format("\"policyId\":{},", b.Int("SELECT id FROM (" + hisPolicies + ") p"));
    auto seen = raceGrants.Collect([&](const std::vector<std::string>& events) {
      return std::any_of(events.begin(), events.end(), [&](const std::string& e) { return e.find(mark) != std::string::npos; });
    });
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                            [](const std::string& e) { return e.find("\"domainIds\":[305]") != std::string::npos; }),
              1)
        << fmt::format("{}", fmt::join(seen, "\n"));
  }

  // The customer's user who holds no role in the domain any more (his grant withdrawn), called for
  // at once: one grant is made again.
  b.Sql("DELETE FROM direct_policies WHERE policy_id IN (" + hisPolicies + ")");
  b.Sql("DELETE FROM policies WHERE id IN (" + hisPolicies + ")");
  callAtOnce();
  EXPECT_EQ(b.Int("SELECT count(*) FROM policies WHERE id IN (" + hisPolicies + ") AND (to_time IS NULL OR to_time > now())"), 1)
      << "one grant in force";

  // A blocked account gets no session.
  b.Sql("UPDATE users SET is_blocked = true WHERE id = " + std::to_string(userID));
  auto blocked = get("/api/v1/trusted/tokens?customer_id=cust-42", partner);
  EXPECT_EQ(blocked.status, 403) << blocked.body;
  EXPECT_EQ(blocked.body, R"({"code":403,"description":"user is blocked","key":"error.user.blocked"})" "\n");
  EXPECT_EQ(b.Int("SELECT count(*) FROM user_session WHERE user_id = " + std::to_string(userID)), 2);

  // The security log names each attempt and never the secret or a token.
  const std::string logs = ReadLogs(logDir);
  EXPECT_NE(logs.find("successful user log in"), std::string::npos);
  EXPECT_NE(logs.find("failed user log in"), std::string::npos);
  EXPECT_NE(logs.find("\"customerID\":\"cust-42\""), std::string::npos);
  EXPECT_EQ(logs.find(kSecret), std::string::npos);
  EXPECT_EQ(logs.find(access), std::string::npos);
  std::filesystem::remove_all(logDir);
}

// A customer's first call whose provisioning the database ends after the role was given (the
// test holds the domain's row until the call waits to write it, then ends the call's statement):
// nothing of it stays, and nothing of it was announced. The partner's next call makes the user
// and the grant, and the grant is announced once.
TEST(TrustedTokensRoad, AProvisioningUndoneAnnouncesNothingAndTheNextAnnouncesOnce) {
  cloud::main::RunningBackend b(kWorld, [&](cloud::config::Config& cfg) {
    cfg.App().Mode = "test";
    cfg.App().TrustedTokenSecret = kSecret;
    cfg.Auth().DarvellSamlMailDomain = "customers.example";
    cfg.Queue().JetStreamURLs = {cloud::main::NatsURL()};
  });
  b.Sql("INSERT INTO domain (id, create_time, name, mm_size, is_service, type) VALUES "
        "(306, now(), 'cust-held', 0, false, 'vms/managed');"
        "INSERT INTO domain_nodes (id, path, name, domain_id, is_hidden) VALUES (36, '1.d306', 'cust-held', 306, false)");
  cloud::main::SubjectReader policies("trusted-held-policies", "reroz.domain.policy.change");
  auto call = [&] {
    return http::testing::RoundTrip(static_cast<uint16_t>(b.Port()),
                                    "GET /api/v1/trusted/tokens?customer_id=cust-held HTTP/1.1\r\nHost: t\r\n"
                                    "Connection: close\r\nAuthorization: Bearer " + kSecret + "\r\n\r\n");
  };

  auto pool = pg::Pool::New(b.Config().Db().URL, {.max_open = 1, .max_idle = 1});
  ASSERT_TRUE(pool) << pool.error().Message();
  auto hold = pg::Tx::Begin(*pool, Context());
  ASSERT_TRUE(hold) << hold.error().Message();
  ASSERT_FALSE((*hold)->RunScript(Context(), "SELECT 1 FROM domain WHERE id = 306 FOR NO KEY UPDATE"));
  http::testing::Response undone;
  std::thread first([&] { undone = call(); });
  const auto waiting = "FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = current_database()";
  const bool waited = zc::testing::Eventually([&] { return b.Int(std::string("SELECT count(*) ") + waiting) == 1; });
  b.Int(std::string("SELECT count(*) FROM (SELECT pg_cancel_backend(pid) ") + waiting + ") c");
  first.join();
  EXPECT_FALSE((*hold)->Rollback(Context()));
  ASSERT_TRUE(waited) << "the call did not wait for the domain's row";
  EXPECT_EQ(undone.status, 500) << undone.body;
  EXPECT_EQ(b.Int("SELECT count(*) FROM users WHERE email = 'cust-held@customers.example'"), 0);
  EXPECT_EQ(b.Int("SELECT count(*) FROM policies WHERE tree_domains_id = 36"), 0);

  auto made = call();
  ASSERT_EQ(made.status, 200) << made.body;
  const int64_t granted = b.Int("SELECT id FROM policies WHERE tree_domains_id = 36 AND to_time IS NULL");
  const std::string mark = fmt::format("\"policyId\":{},", granted);
  auto seen = policies.Collect([&](const std::vector<std::string>& events) {
    return std::any_of(events.begin(), events.end(), [&](const std::string& e) { return e.find(mark) != std::string::npos; });
  });
  std::vector<std::string> held;
  std::copy_if(seen.begin(), seen.end(), std::back_inserter(held),
               [](const std::string& e) { return e.find("\"domainIds\":[306]") != std::string::npos; });
  ASSERT_EQ(held.size(), 1u) << fmt::format("{}", fmt::join(held, "\n"));
  EXPECT_NE(held[0].find(mark), std::string::npos) << held[0];
  EXPECT_NE(held[0].find("\"type\":\"zdEventCreatePolicy\""), std::string::npos) << held[0];
}

// Sites that users connected themselves, named as they like: 312 after the customer "cust-1",
// whose managed domain 311 was provisioned, and 313 to 316 (one of each type a user's site may
// have) after customers that have no domain yet, 317 after "cust-new" before the operator
// provisions him. Their owner is the ordinary user 151.
const char* kSitesNamedAfterCustomers = R"SQL(
INSERT INTO users (id, name, surname, password, email, zn_password, locale, create_time) VALUES
  (151, 'Normal', '', 'h', 'normal1@x.example', '', 'en', now());
INSERT INTO domain (id, create_time, name, mm_size, is_service, type, create_user_id) VALUES
  (311, now(), 'cust-1', 1000, false, 'vms/managed', NULL),
  (312, now(), 'cust-1', 0, false, 'vms/on-site', 151),
  (313, now(), 'cust-9', 0, false, 'vms/on-site', 151),
  (314, now(), 'cust-onsite-managed', 0, false, 'vms/on-site-managed', 151),
  (315, now(), 'cust-corvial', 0, false, 'vms/corvial', 151),
  (316, now(), 'cust-tunnel', 0, false, 'device/tunnel', 151),
  (317, now(), 'cust-new', 0, false, 'vms/on-site', 151);
INSERT INTO domain_nodes (id, path, name, domain_id, is_hidden) VALUES
  (311, '1.d311', 'cust-1', 311, false), (312, '1.d312', 'cust-1', 312, false), (313, '1.d313', 'cust-9', 313, false),
  (314, '1.d314', 'cust-onsite-managed', 314, false), (315, '1.d315', 'cust-corvial', 315, false),
  (316, '1.d316', 'cust-tunnel', 316, false), (317, '1.d317', 'cust-new', 317, false);
)SQL";

// Only the managed domain that provisioning made is a customer's: a site an ordinary user connected
// under a customer's name neither breaks that customer's login nor becomes the domain of a
// customer who has none.
TEST(TrustedTokensRoad, ASiteAUserConnectedIsNeverACustomersDomain) {
  cloud::main::RunningBackend b(kSitesNamedAfterCustomers, [&](cloud::config::Config& cfg) {
    cfg.App().Mode = "test";
    cfg.App().TrustedTokenSecret = kSecret;
    cfg.Auth().DarvellSamlMailDomain = "customers.example";
    cfg.Queue().JetStreamURLs = {cloud::main::NatsURL()};
  });
  auto get = [&](const std::string& customer) {
    return http::testing::RoundTrip(static_cast<uint16_t>(b.Port()),
                                    "GET /api/v1/trusted/tokens?customer_id=" + customer +
                                        " HTTP/1.1\r\nHost: t\r\nConnection: close\r\nAuthorization: Bearer " + kSecret +
                                        "\r\n\r\n");
  };
  const std::string usersSites = "312, 313, 314, 315, 316, 317";

  // Customers whose name only a user's site carries: refused as customers without a domain, and
  // no user of theirs is left behind.
  const std::string notFound = R"({"code":401,"description":"domain not found for customer","key":"domain.not.found.for.customer"})";
  for (const char* id : {"cust-9", "cust-onsite-managed", "cust-corvial", "cust-tunnel"}) {
    SCOPED_TRACE(id);
    auto a = get(id);
    EXPECT_EQ(a.status, 401) << a.body;
    EXPECT_EQ(a.body, notFound + "\n");
    EXPECT_EQ(b.Int(std::string("SELECT count(*) FROM users WHERE email = '") + id + "@customers.example'"), 0);
  }
  EXPECT_EQ(b.Int("SELECT count(*) FROM domain WHERE id IN (313, 314, 315, 316) AND create_user_id = 151"), 4);
  EXPECT_EQ(b.Int("SELECT count(*) FROM direct_policies WHERE domain_id IN (313, 314, 315, 316)"), 0);

  // The provisioned customer beside a user's site of his name: his tokens, in his own domain, as
  // often as asked.
  for (int call = 1; call <= 2; ++call) {
    SCOPED_TRACE(call);
    auto a = get("cust-1");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_NE(a.body.find("\"accessToken\""), std::string::npos) << a.body;
  }
  const int64_t customer = b.Int("SELECT id FROM users WHERE email = 'cust-1@customers.example'");
  ASSERT_GT(customer, 0);
  EXPECT_EQ(b.Int("SELECT create_user_id FROM domain WHERE id = 311"), customer);
  EXPECT_EQ(b.Int("SELECT count(*) FROM direct_policies WHERE user_id = " + std::to_string(customer) + " AND domain_id = 311"), 1);

  // A customer the operator provisions after a user named a site after him: the partner's call
  // lands in the managed domain that provisioning made, with the user it made.
  auto provisioned = b.Raw("POST", "/zc/v1/roder", "", R"({"customerId":"cust-new"})");
  ASSERT_EQ(provisioned.status, 200) << provisioned.body;
  const auto made = boost::json::parse(provisioned.body);
  auto fresh = get("cust-new");
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  EXPECT_EQ(b.Int("SELECT id FROM users WHERE email = 'cust-new@customers.example'"), made.at("userId").as_int64());
  EXPECT_EQ(b.Int("SELECT count(*) FROM direct_policies WHERE domain_id = " +
                  std::to_string(made.at("domainId").as_int64()) + " AND user_id = " +
                  std::to_string(made.at("userId").as_int64())),
            1);

  // The users' sites are as their owner left them: his, and nobody was given a role there.
  EXPECT_EQ(b.Int("SELECT count(*) FROM domain WHERE id IN (" + usersSites + ") AND create_user_id = 151"), 6);
  EXPECT_EQ(b.Int("SELECT count(*) FROM direct_policies WHERE domain_id IN (" + usersSites + ")"), 0);
  EXPECT_EQ(b.Int("SELECT count(*) FROM policies p JOIN domain_nodes n ON n.id = p.tree_domains_id "
                  "WHERE n.domain_id IN (" + usersSites + ")"),
            0);
}

// Without the setting that shows API documents, the document is not served.
TEST(TrustedTokensRoad, TheDocumentIsHiddenUnlessShown) {
  cloud::main::RunningBackend b("", [](cloud::config::Config& cfg) {
    cfg.App().DarvellMode = true;
    cfg.App().TrustedTokenSecret = kSecret;
    cfg.Auth().DarvellSamlMailDomain = "customers.example";
  });
  auto r = http::testing::RoundTrip(static_cast<uint16_t>(b.Port()),
                                    "GET /api/v1/trusted/swagger HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "");
}

}  // namespace
}  // namespace zc::trusted
