// A client's mistakes through the started back end over HTTP: each is answered with a 4xx, the
// API's error key and a description that names what was wrong, and a refused request leaves the
// tables as they were.
#include <algorithm>
#include <boost/json.hpp>

#include <cctype>
#include <functional>
#include <iostream>
#include <map>
#include <set>

#include <fmt/format.h>

#include "cloud/handler/rest/api.h"
#include "cloud/handler/s2s/api.h"
#include "cloud/handler/zn/api.h"
#include "started_backend.h"
#include "support/document_sweep.h"
#include "support/running_uploader.h"

namespace zc::cloud::main {
namespace {

namespace bj = boost::json;

// root may make managed domains (also with a single node), manage plate lists, see every policy and
// delete users.
const char* kMistakesWorld = R"SQL(
INSERT INTO users (id, name, surname, password, email, zn_password, locale, create_time) VALUES
  (101, 'Root', '', 'h', 'root@example.com', '', 'en', now()),
  (102, 'Guest', '', 'h', 'guest@example.com', '', 'en', now());
INSERT INTO user_nodes (id, path, name, user_id) VALUES (21, '1.u101', 'root@example.com', 101),
  (22, '1.u102', 'guest@example.com', 102);
UPDATE global_roles SET permissions = '"createManagedDomains"=>"", "createManagedDomainsWithSingleNode"=>"",
  "editLPR"=>"", "viewDomainPolices"=>"", "deleteUsers"=>"", "viewUsers"=>""'
  WHERE uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e';
INSERT INTO user_groups (id, name, global_role_id)
  SELECT 60, 'Admins', id FROM global_roles WHERE uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e';
INSERT INTO users_user_groups (user_id, user_group_id) VALUES (101, 60);
)SQL";

// The rows of the tables a refused request could touch, as one text.
std::string Fingerprint(RunningBackend& b) {
  return b.Text(
      "SELECT concat_ws('|', (SELECT count(*) FROM users WHERE history_time IS NULL), (SELECT count(*) FROM domain), "
      "(SELECT count(*) FROM domain_nodes), (SELECT count(*) FROM containers), (SELECT count(*) FROM lpr_list), "
      "(SELECT md5(coalesce(string_agg(number || ':' || coalesce(comment, ''), ',' ORDER BY id), '')) FROM lpr_number), "
      "(SELECT count(*) FROM policies))");
}

struct Answer {
  int status = 0;
  std::string key, description;
};

Answer Read(const http::testing::Response& r) {
  Answer a{.status = r.status};
  auto v = bj::parse(r.body);
  if (!v.is_object()) return a;
  const auto& o = v.as_object();
  if (o.contains("key") && o.at("key").is_string()) a.key = o.at("key").as_string();
  if (o.contains("description") && o.at("description").is_string()) a.description = o.at("description").as_string();
  return a;
}

TEST(ClientMistakes, AreAnsweredWithTheirMemberAndChangeNothing) {
  RunningBackend b(kMistakesWorld, [](config::Config& c) {
    c.Queue().JetStreamURLs = {NatsURL()};
    c.App().RODERModeDomainWithSingleNodeMaxNumber = 3;
  });
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  auto made = b.Do("POST", "/lpr/list", root, R"({"name":"Gate"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string list = "/lpr/list/" + std::to_string(bj::parse(made.body).at("id").as_int64());
  ASSERT_EQ(b.Do("POST", list + "/number", root, R"([{"number":"B200","comment":"visitor"},{"number":"C300"}])").status,
            201);
  const std::string field = std::to_string(b.Int("SELECT id FROM domain_fields WHERE name = 'name'"));
  // 12 MiB of `{}`: four million records of a route that has no count of its own, gigabytes once
  // read.
  std::string braces = "[{}";
  for (int i = 1; i < 4 << 20; ++i) braces += ",{}";
  braces += "]";

  struct Case {
    const char* what;
    const char* method;
    std::string path;
    std::string body;
    int status;
    const char* key;
    const char* description;  // a part of it
  } cases[] = {
      {"a NUL byte in a search", "GET", list + "/number?filter%5Bany%5D=B%002", "", 400, "error.bad.request",
       "query parameter filter[any] holds a NUL byte"},
      {"invalid UTF-8 in a search", "GET", list + "/number?filter%5Bany%5D=%FF%FE", "", 400, "error.bad.request",
       "query parameter filter[any] is not valid UTF-8"},
      {"a NUL in a body's text", "POST", "/lpr/list", R"({"name":"Ga\u0000te"})", 400, "error.bad.request",
       "name holds a NUL character"},
      {"invalid UTF-8 in a body", "POST", "/lpr/list", "{\"name\":\"\xff\"}", 400, "error.bad.request", "UTF-8"},
      {"a negative page limit", "GET", list + "/number?page%5Blimit%5D=-1", "", 400, "error.bad.request",
       "page[limit] must not be negative"},
      {"a negative page offset", "GET", list + "/number?page%5Boffset%5D=-5", "", 400, "error.bad.request",
       "page[offset] must not be negative"},
      {"a negative page of lists", "GET", "/lpr/list?page%5Blimit%5D=-1", "", 400, "error.bad.request",
       "page[limit] must not be negative"},
      {"a search no plate number can hold", "GET", list + "/number?filter%5Bany%5D=A.1", "", 400,
       "error.plate.number.contains.incorrect.symbols", "filter[any]: "},
      {"users to delete under another member's name", "DELETE", "/users", R"({"ids":[102]})", 400, "error.bad.request",
       "userIds"},
      {"policies of no node", "GET", "/policies", "", 400, "error.query.params.not.set", "domainNodeId or userNodeId"},
      {"a plate number that does not exist", "DELETE", "/lpr/number/987654321", "", 404, "error.not.found",
       "does not exist"},
      {"a negative page of users", "GET", "/users?page%5Blimit%5D=-1", "", 400, "error.bad.request",
       "page[limit] must not be negative"},
      {"an image sent as JSON where a multipart body is taken", "POST", "/lpr/987654321/image", "{}", 400,
       "error.bad.request", "isn't multipart/form-data"},
      {"an avatar that is no image", "POST", "/users/101/avatar", "plain words, no picture", 400, "error.bad.request",
       "the avatar is not an image"},
      {"a TOTP code with no password step before it", "PATCH", "/users/totp",
       R"({"clientID":"web","email":"root@example.com","totp":"123456"})", 400, "error.bad.request",
       "log in with the password first"},
      {"more records in a body than a read may make", "POST", "/policies/bulk", braces, 400, "error.bad.request",
       "failed decode body: json: the document takes more than 268435456 bytes once read"},
      // Refused inside the transaction that makes the domain: nothing of it stays.
      {"a single-node domain without a name", "POST", "/domainWithNode",
       R"({"domainManagedFields":[{"id":)" + field + R"(,"value":""}]})", 400, "error.domain.name.required",
       "domain name is required"},
  };
  for (const auto& c : cases) {
    const std::string before = Fingerprint(b);
    auto got = Read(b.Do(c.method, c.path, root, c.body));
    EXPECT_EQ(got.status, c.status) << c.what;
    EXPECT_EQ(got.key, c.key) << c.what;
    EXPECT_FALSE(got.description.empty()) << c.what;
    EXPECT_NE(got.description.find(c.description), std::string::npos) << c.what << ": " << got.description;
    EXPECT_EQ(Fingerprint(b), before) << c.what;
  }
  EXPECT_EQ(b.Int("SELECT count(*) FROM users WHERE id = 102 AND history_time IS NULL"), 1);

  // A search counts what it found, so that a client can page through it.
  auto page = b.Do("GET", list + "/number?filter%5Bany%5D=b2", root);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(bj::parse(page.body).at("totalCount").as_int64(), 1) << page.body;
  auto comment = b.Do("GET", list + "/number?filter%5Bany%5D=VISIT", root);
  ASSERT_EQ(comment.status, 200) << comment.body;
  EXPECT_EQ(bj::parse(comment.body).at("totalCount").as_int64(), 1) << comment.body;
  auto all = b.Do("GET", list + "/number", root);
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(bj::parse(all.body).at("totalCount").as_int64(), 2) << all.body;
}

// Texts, passwords and scores up to what the store keeps are taken (a sign-up's password too, kept
// sealed until its confirmation); one beyond is the client's mistake, answered 400 with what was wrong,
// and leaves the tables as they were.
TEST(ClientMistakes, ValuesBeyondWhatTheStoreKeepsAreRefusedAndThoseUpToItAreTaken) {
  RunningBackend b(kMistakesWorld, [](config::Config& c) { c.Queue().JetStreamURLs = {NatsURL()}; });
  b.Sql("UPDATE global_roles SET permissions = permissions || '\"editUsers\"=>\"\", \"manageUserGroups\"=>\"\", "
        "\"manageGlobalRoles\"=>\"\", \"manageDoaminRoles\"=>\"\", \"editDomainPolices\"=>\"\"'::hstore "
        "WHERE uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e'");
  // A domain under the tree's root, whose VMS learns the grants made there.
  b.Sql("INSERT INTO domain (id, create_time, name, mm_size, is_service) VALUES (201, now(), 'North', 0, false); "
        "INSERT INTO domain_nodes (id, path, name, domain_id, is_hidden) VALUES (31, '1.d201', 'north', 201, false)");
  const std::string treeRoot = std::to_string(b.Int("SELECT id FROM domain_nodes WHERE path = '1'"));
  const std::string role =
      std::to_string(b.Int("SELECT id FROM global_roles WHERE uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e'"));
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  auto list = b.Do("POST", "/lpr/list", root, R"({"name":"Gate","score":0.5})");
  ASSERT_EQ(list.status, 201) << list.body;
  const std::string listPath = "/lpr/list/" + std::to_string(bj::parse(list.body).at("id").as_int64());
  auto victim = b.Do("POST", "/users", root, R"({"login":"vic@example.com","password":"Victim-Passw0rd!"})");
  ASSERT_EQ(victim.status, 200) << victim.body;
  const std::string vic = "/users/" + std::to_string(bj::parse(victim.body).at("id").as_int64());
  auto group = b.Do("POST", "/user-group", root, R"({"name":"Operators","globalRoleID":)" + role + "}");
  ASSERT_EQ(group.status, 200) << group.body;
  const std::string groupID = std::to_string(bj::parse(group.body).at("id").as_int64());
  auto watchers = b.Do("POST", "/roles/global", root, R"({"name":"Watchers","permissions":["changePassword"]})");
  ASSERT_EQ(watchers.status, 201) << watchers.body;
  const std::string watchersID = std::to_string(bj::parse(watchers.body).at("id").as_int64());
  auto viewers = b.Do("POST", "/roles/domain", root, R"({"name":"Viewers","permissions":["viewWebClient"]})");
  ASSERT_EQ(viewers.status, 201) << viewers.body;
  const std::string viewersID = std::to_string(bj::parse(viewers.body).at("id").as_int64());

  auto text = [](const std::string& s) { return bj::serialize(bj::value(s)); };
  auto password = [](size_t bytes) { return "Ab1!" + std::string(bytes - 4, 'p'); };
  std::string letters100, letters101, letters256, letters257;  // two bytes each
  for (int i = 0; i < 100; ++i) letters100 += "\xc3\xa9";
  letters101 = letters100 + "\xc3\xa9";
  for (int i = 0; i < 256; ++i) letters256 += "\xc3\xa9";
  letters257 = letters256 + "\xc3\xa9";
  // An address of n characters.
  auto address = [](const std::string& tag, size_t n) {
    const std::string domain = "@" + std::string(40, 'd') + ".example.com";
    return tag + std::string(n - tag.size() - domain.size(), 'a') + domain;
  };
  auto signup = [&](const std::string& email, const std::string& more) {
    return R"({"clientID":"cli","email":")" + email + R"(","password":"Sign-Up-Passw0rd!")" + more + "}";
  };
  const std::string pw35 = password(35), pw128 = password(128);
  const std::string pw35Body = R"({"clientID":"cli","email":"pw35@example.com","password":)" + text(pw35) + "}";
  const std::string pw128Body = R"({"clientID":"cli","email":"pw128@example.com","password":)" + text(pw128) + "}";
  const std::string auth = root;

  struct Case {
    const char* what;
    const char* method;
    std::string path;
    bool signedIn;
    std::string body;
    int status;
    const char* key;          // for a refusal
    const char* description;  // text it holds
  } refused[] = {
      {"a list score above 1", "POST", "/lpr/list", true, R"({"name":"High","score":1.5})", 400, "error.bad.request",
       "score must be between 0 and 1"},
      {"a list score below 0", "POST", "/lpr/list", true, R"({"name":"Low","score":-0.5})", 400, "error.bad.request",
       "score must be between 0 and 1"},
      {"a list's score changed to 2", "PATCH", listPath, true, R"({"score":2})", 400, "error.bad.request",
       "score must be between 0 and 1"},
      {"a new user's password of 129 bytes", "POST", "/users", true,
       R"({"login":"long@example.com","password":)" + text(password(129)) + "}", 400,
       "error.compliance.password.complexity.policies", "insufficient password complexity"},
      {"a new user without a login", "POST", "/users", true, R"({"password":"Absent-Passw0rd!"})", 400,
       "error.bad.request", "login is a required field"},
      {"a new user whose login is blanks alone", "POST", "/users", true,
       R"({"login":" \t  ","password":"Blank-Passw0rd!"})", 400, "error.bad.request", "login is a required field"},
      {"a password of 129 bytes set by an administrator", "PUT", vic + "/password", true,
       R"({"password":)" + text(password(129)) + "}", 400, "error.compliance.password.complexity.policies",
       "insufficient password complexity"},
      {"a name of 101 characters", "PATCH", vic, true, R"({"name":)" + text(letters101) + "}", 400,
       "error.bad.request", "name must be a maximum of 100 characters"},
      {"a surname of 101 characters", "PATCH", vic, true, R"({"surname":)" + text(letters101) + "}", 400,
       "error.bad.request", "surname must be a maximum of 100 characters"},
      {"a middle name of 101 characters", "PATCH", vic, true, R"({"middleName":)" + text(letters101) + "}", 400,
       "error.bad.request", "middleName must be a maximum of 100 characters"},
      {"a sign-up password of 129 bytes", "POST", "/users/signup", false,
       R"({"clientID":"cli","email":"pw129@example.com","password":)" + text(password(129)) + "}", 400,
       "error.compliance.password.complexity.policies", "insufficient password complexity"},
      {"a sign-up address of 101 characters", "POST", "/users/signup", false, signup(address("e101", 101), ""), 400,
       "error.bad.request", "email must be a maximum of 100 characters"},
      {"a sign-up name of 101 characters", "POST", "/users/signup", false,
       signup("name101@example.com", R"(,"name":)" + text(letters101)), 400, "error.bad.request",
       "name must be a maximum of 100 characters"},
      {"a sign-up surname of 101 characters", "POST", "/users/signup", false,
       signup("surname101@example.com", R"(,"surname":)" + text(letters101)), 400, "error.bad.request",
       "surname must be a maximum of 100 characters"},
      {"a sign-up locale of 11 characters", "POST", "/users/signup", false,
       signup("locale11@example.com", R"(,"locale":"de-DE-x-abc")"), 400, "error.bad.request",
       "locale must be a maximum of 10 characters"},
      {"a user group name of 257 characters", "POST", "/user-group", true,
       R"({"name":)" + text(letters257) + R"(,"globalRoleID":)" + role + "}", 400, "error.bad.request",
       "name must be a maximum of 256 characters"},
      {"a user group renamed to 257 characters", "PATCH", "/user-groups", true,
       R"({"userGroupUpdate":[{"id":)" + groupID + R"(,"name":)" + text(letters257) + "}]}", 400, "error.bad.request",
       "name must be a maximum of 256 characters"},
      {"a global role renamed to 257 characters", "PATCH", "/roles/global", true,
       R"([{"id":)" + watchersID + R"(,"name":)" + text(letters257) + R"(,"permissions":["changePassword"]}])", 400,
       "error.bad.request", "name must be a maximum of 256 characters"},
      {"a global role with an empty list of permissions", "POST", "/roles/global", true,
       R"({"name":"Empty","permissions":[]})", 400, "error.bad.request",
       "validation error: permissions must contain at least 1 item"},
      {"a global role with no list of permissions", "POST", "/roles/global", true, R"({"name":"None"})", 400,
       "error.bad.request", "validation error: permissions is a required field"},
      {"a global role with a null list of permissions", "POST", "/roles/global", true,
       R"({"name":"None","permissions":null})", 400, "error.bad.request",
       "validation error: permissions is a required field"},
      {"a domain role's VMS name of 257 characters", "POST", "/roles/domain", true,
       R"({"name":"Long","vmsRoleName":)" + text(letters257) + R"(,"permissions":["viewWebClient"]})", 400,
       "error.bad.request", "vmsRoleName must be a maximum of 256 characters"},
      {"a domain role's VMS name changed to 257 characters", "PATCH", "/roles/domain", true,
       R"([{"id":)" + viewersID + R"(,"name":"Viewers","vmsRoleName":)" + text(letters257) +
           R"(,"permissions":["viewWebClient"]}])",
       400, "error.bad.request", "vmsRoleName must be a maximum of 256 characters"},
  };
  for (const auto& c : refused) {
    const std::string before = Fingerprint(b) + "|" + b.Text("SELECT count(*)::text FROM token_confirm") + "|" +
                               b.Text("SELECT md5(password || zn_password || name || coalesce(surname, '') || "
                                      "coalesce(middle_name, '')) FROM users WHERE email = 'vic@example.com'") +
                               "|" + b.Text("SELECT score::text FROM lpr_list ORDER BY id LIMIT 1") + "|" +
                               b.Text("SELECT count(*) || md5(string_agg(name, ',' ORDER BY id)) FROM user_groups") + "|" +
                               b.Text("SELECT md5(string_agg(name, ',' ORDER BY id)) FROM global_roles") + "|" +
                               b.Text("SELECT md5(string_agg(concat_ws(':', name, vms_role_name), ',' ORDER BY id)) FROM role_nodes");
    auto got = Read(b.Do(c.method, c.path, c.signedIn ? auth : "", c.body));
    EXPECT_EQ(got.status, c.status) << c.what;
    EXPECT_EQ(got.key, c.key) << c.what;
    EXPECT_NE(got.description.find(c.description), std::string::npos) << c.what << ": " << got.description;
    EXPECT_EQ(Fingerprint(b) + "|" + b.Text("SELECT count(*)::text FROM token_confirm") + "|" +
                  b.Text("SELECT md5(password || zn_password || name || coalesce(surname, '') || "
                         "coalesce(middle_name, '')) FROM users WHERE email = 'vic@example.com'") +
                  "|" + b.Text("SELECT score::text FROM lpr_list ORDER BY id LIMIT 1") + "|" +
                  b.Text("SELECT count(*) || md5(string_agg(name, ',' ORDER BY id)) FROM user_groups") + "|" +
                  b.Text("SELECT md5(string_agg(name, ',' ORDER BY id)) FROM global_roles") + "|" +
                  b.Text("SELECT md5(string_agg(concat_ws(':', name, vms_role_name), ',' ORDER BY id)) FROM role_nodes"),
              before)
        << c.what;
  }
  // A login of blanks alone is answered word for word as an absent one, and no user without an
  // address is stored.
  EXPECT_EQ(Read(b.Do("POST", "/users", auth, R"({"login":"   ","password":"Blank-Passw0rd!"})")).description,
            Read(b.Do("POST", "/users", auth, R"({"password":"Absent-Passw0rd!"})")).description);
  EXPECT_EQ(b.Int("SELECT count(*) FROM users WHERE btrim(email) = ''"), 0);

  Case taken[] = {
      {"a new user's login with blanks around it", "POST", "/users", true,
       R"({"login":"  padded@example.com\t","password":"Padded-Passw0rd!"})", 200, "", ""},
      {"a list score of 1", "POST", "/lpr/list", true, R"({"name":"Top","score":1})", 201, "", ""},
      {"a list score of 0", "POST", "/lpr/list", true, R"({"name":"Bottom","score":0})", 201, "", ""},
      {"a list's score changed to 1", "PATCH", listPath, true, R"({"score":1})", 200, "", ""},
      {"a new user's password of 128 bytes", "POST", "/users", true,
       R"({"login":"longest@example.com","password":)" + text(pw128) + "}", 200, "", ""},
      {"a password of 128 bytes set by an administrator", "PUT", vic + "/password", true,
       R"({"password":)" + text(pw128) + "}", 200, "", ""},
      {"names of 100 characters", "PATCH", vic, true,
       R"({"name":)" + text(letters100) + R"(,"surname":)" + text(letters100) + R"(,"middleName":)" +
           text(letters100) + "}",
       200, "", ""},
      {"a sign-up password of 35 bytes", "POST", "/users/signup", false, pw35Body, 201, "", ""},
      {"a sign-up password of 128 bytes", "POST", "/users/signup", false, pw128Body, 201, "", ""},
      {"a sign-up address, name, surname and locale at their bounds", "POST", "/users/signup", false,
       signup(address("e100", 100), R"(,"name":)" + text(letters100) + R"(,"surname":)" + text(letters100) +
                                        R"(,"locale":"de-DE-x-ab")"),
       201, "", ""},
      {"a user group name of 256 characters", "POST", "/user-group", true,
       R"({"name":)" + text(letters256) + R"(,"globalRoleID":)" + role + "}", 200, "", ""},
      {"a global role renamed to 256 characters", "PATCH", "/roles/global", true,
       R"([{"id":)" + watchersID + R"(,"name":)" + text(letters256) + R"(,"permissions":["changePassword"]}])", 200, "", ""},
      {"a domain role's VMS name of 256 characters", "POST", "/roles/domain", true,
       R"({"name":"Longest","vmsRoleName":)" + text(letters256) + R"(,"permissions":["viewWebClient"]})", 201, "", ""},
      {"a domain role named with 200 characters", "POST", "/roles/domain", true,
       R"({"name":)" + text(letters100 + letters100) + R"(,"permissions":["viewWebClient"]})", 201, "", ""},
  };
  for (const auto& c : taken) {
    auto got = b.Do(c.method, c.path, c.signedIn ? auth : "", c.body);
    EXPECT_EQ(got.status, c.status) << c.what << ": " << got.body;
  }
  EXPECT_EQ(b.Int("SELECT count(*) FROM users WHERE email = 'padded@example.com' AND history_time IS NULL"), 1);
  // Grants of those roles on the domain's VMS, which learns the VMS role names they give: a grant
  // of the role with a VMS name of 256 characters, of the role named with 200, and one overriding
  // the name with 256.
  const std::string longest = std::to_string(b.Int("SELECT id FROM role_nodes WHERE name = 'Longest'"));
  const std::string named = std::to_string(b.Int("SELECT id FROM role_nodes WHERE length(name) = 200"));
  const std::string grant = R"({"domainNodeId":)" + treeRoot + R"(,"userEmail":"vic@example.com","roleNodeId":)";
  for (const auto& [what, body] :
       {std::pair{"the VMS name of 256 characters", grant + longest + "}"},
        std::pair{"the role's name of 200 characters", grant + named + "}"},
        std::pair{"an override of 256 characters",
                  grant + viewersID + R"(,"vmsRoleNameOverride":)" + text("o" + letters256.substr(2)) + "}"}}) {
    auto granted = b.Do("POST", "/policies", root, body);
    EXPECT_EQ(granted.status, 200) << what << ": " << granted.body;
  }
  // The VMS learns the role's name of 200 characters and the override of 256 in full.
  EXPECT_EQ(b.Text("SELECT string_agg(DISTINCT length(role_name)::text, ',') FROM role_sync_audit "
                   "WHERE domain_id = 201 AND length(role_name) > 128"),
            "200,256")
      << b.Text("SELECT string_agg(concat_ws(':', type, length(role_name)), ' ' ORDER BY id) FROM role_sync_audit");
  auto overlong = Read(b.Do("POST", "/policies", root,
                            grant + viewersID + R"(,"vmsRoleNameOverride":)" + text(letters257) + "}"));
  EXPECT_EQ(overlong.status, 400);
  EXPECT_NE(overlong.description.find("vmsRoleNameOverride must be a maximum of 256 characters"), std::string::npos)
      << overlong.description;
  EXPECT_EQ(b.Text("SELECT string_agg(score::text, ',' ORDER BY id) FROM lpr_list"), "1,1,0");
  EXPECT_EQ(b.Text("SELECT length(name) || ' ' || length(surname) || ' ' || length(middle_name) FROM users "
                   "WHERE email = 'vic@example.com'"),
            "100 100 100");

  // The longest passwords log in.
  auto login = [&](const std::string& email, const std::string& pw) {
    return b.Do("POST", "/users/login", "", R"({"email":")" + email + R"(","password":)" + text(pw) + R"(,"clientID":"cli"})")
        .status;
  };
  EXPECT_EQ(login("longest@example.com", pw128), 200);
  EXPECT_EQ(login("vic@example.com", pw128), 200);
  // The pending sign-ups keep their passwords sealed: 32 + 2n characters for n bytes.
  EXPECT_EQ(b.Text("SELECT string_agg(length(password)::text, ',' ORDER BY id) FROM token_confirm "
                   "WHERE email IN ('pw35@example.com', 'pw128@example.com')"),
            "102,288");
}

// ---- the sweep of the served documents -----------------------------------------------------------

// The tables a refused request must leave as they were, in one text (row counts and a hash of
// the rows of the main tables).
std::string SweepFingerprint(RunningBackend& b) {
  static const char* kTables[] = {"user_groups", "users_user_groups", "user_nodes", "domain", "domain_nodes",
                                  "policies", "role_nodes", "global_roles", "lpr_list", "lpr_number", "containers",
                                  "domain_fields", "face_list", "face_list_domain_node_bind"};
  // A user's row changes with his sessions (the times of his last activity and login): his name,
  // address, blocking and deletion are what a refused request must not touch.
  std::string sql =
      "SELECT concat_ws('|', (SELECT count(*) || ':' || md5(coalesce(string_agg(concat_ws(',', id, email, name, "
      "surname, is_blocked, history_time), ';' ORDER BY id), '')) FROM users)";
  for (const char* t : kTables) {
    sql += fmt::format(", (SELECT count(*) || ':' || md5(coalesce(string_agg(x::text, ',' ORDER BY x::text), '')) "
                       "FROM {} x)",
                       t);
  }
  return b.Text(sql + ")");
}

// root in the administrators' group with the rights the installation gives it (and the right to
// connect a site), so that hostile values reach past the permission checks; the site's own token
// opens the routes of the VMS installations.
const char* kSweepWorld = R"SQL(
INSERT INTO users (id, name, surname, password, email, zn_password, locale, create_time) VALUES
  (101, 'Root', '', 'h', 'root@example.com', '', 'en', now()),
  (102, 'Guest', '', 'h', 'guest@example.com', '', 'en', now());
INSERT INTO user_nodes (id, path, name, user_id) VALUES (21, '1.u101', 'root@example.com', 101),
  (22, '1.u102', 'guest@example.com', 102);
UPDATE global_roles SET permissions = permissions || '"createOnSiteDomains"=>""'::hstore
  WHERE uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e';
INSERT INTO user_groups (id, name, global_role_id)
  SELECT 60, 'Admins', id FROM global_roles WHERE uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e';
INSERT INTO users_user_groups (user_id, user_group_id) VALUES (101, 60);
)SQL";

constexpr const char* kSweepServiceToken = "sweep-service-token-0123456789abcdef";

// Operations that still answer 5xx to hostile values, each with the reason; their answers are
// listed in the test's output, not counted. Keep this list short: mend an operation and take it out.
const std::set<std::string, std::less<>> kKnown5xx = {
    // A failed device login answers 500 with "repeatAfterMs", as the device agents expect.
    "AuthVideoDeviceByDeviceID",
    // A test push to a device without a registration answers 512 with its description, which the
    // VMS servers read (not 404).
    "NotificationTest",
    // An unknown device domain (0 in an empty body) ends in the older layer's plain "domain with id
    // [0] not found", whose callers read its text (the zn form route answers it 500 as documented).
    "BindDeviceToDomainGlobalScope",
};

// The credentials of a swept operation's scheme. Each request gets a fresh session, so that one
// operation's effect on it (a logout, a block) never changes another's answer.
std::function<std::string(const zc::testing::sweep::Operation&)> SweepAuth(RunningBackend& b, LiveSite& site) {
  return [&b, &site](const zc::testing::sweep::Operation& op) -> std::string {
    if (op.security == "AuthToken" || op.security == "AccessToken" || op.security == "AccessOrShareToken") {
      return b.Bearer(b.Login(101, "sweep-web").AccessToken);
    }
    if (op.security == "RefreshToken") return b.Bearer(b.Login(101, "sweep-web").RefreshToken);
    if (op.security.starts_with("DomainToken") || op.security == "DomainAuth") return "Authorization: " + site.Token() + "\r\n";
    if (op.security == "ServiceAdmission") return std::string("X-Service-Token: ") + kSweepServiceToken + "\r\n";
    return "";
  };
}

// Sweeps one document of the started back end with hostile values: fails on any 5xx (but those of
// kKnown5xx, 501 for a service the installation has not and 503 for a neighbour it does not run)
// and on any refused request that changed the main tables.
void SweepHostile(RunningBackend& b, const std::string& name, const std::string& json, LiveSite& site, int at_least) {
  namespace sw = zc::testing::sweep;
  const auto walk = sw::Operations(json);
  sw::Settings s;
  s.port = b.Port();
  s.fingerprint = [&] { return SweepFingerprint(b); };
  s.auth = SweepAuth(b, site);
  sw::Tally tally;
  std::vector<sw::Record> faults, changed;
  // The refusals whose answer names nothing: an error object with an empty or no description (an
  // unknown route, method or token aside, which name nothing of the request's values).
  std::set<std::string> mute;
  for (const auto& op : walk.ops) {
    for (auto& r : sw::Run(s, op, sw::HostileRequests(walk, op), tally)) {
      if (r.status == 0 || (r.status >= 500 && r.status != 501 && r.status != 503)) faults.push_back(r);
      if (r.status >= 400 && r.status < 500 && r.status != 401 && r.status != 404 && r.status != 405) {
        boost::system::error_code ec;
        auto v = bj::parse(r.body, ec);
        const bj::object* o = !ec && v.is_object() ? &v.as_object() : nullptr;
        const bj::value* d = o && o->contains("description") ? &o->at("description") : nullptr;
        if (o && o->contains("key") && (!d || (d->is_string() && d->as_string().empty()))) mute.insert(r.op);
      }
      if (r.changed && r.status >= 400) changed.push_back(std::move(r));
    }
  }
  std::cout << name << ": " << walk.ops.size() << " operations, " << tally.Line() << "\n";
  std::string muted;
  for (const auto& m : mute) muted += m + " ";
  EXPECT_TRUE(mute.empty()) << name << ": " << mute.size() << " operations refused a request with no description: " << muted;
  EXPECT_GT(tally.sent, at_least) << name;
  std::set<std::string> ops;
  for (const auto& f : faults) {
    if (kKnown5xx.contains(f.op)) {
      std::cout << "known 5xx: " << f.op << ": " << f.request << " -> " << f.status << " " << sw::Cut(f.body) << "\n";
      continue;
    }
    ops.insert(f.op);
    ADD_FAILURE() << name << " " << f.op << ": " << f.request << " -> " << f.status << " " << sw::Cut(f.body);
  }
  for (const auto& c : changed) {
    ADD_FAILURE() << name << " refused, yet changed " << c.what_changed << ": " << c.op << ": " << c.request << " -> "
                  << c.status << " " << sw::Cut(c.body);
  }
  std::string list;
  for (const auto& o : ops) list += o + " ";
  EXPECT_TRUE(ops.empty()) << name << ": " << ops.size() << " operations answered 5xx: " << list;
}

// The back end as the sweeps start it, with its tunnel server and its configuration sync service
// (as scripts/run starts them), the queue, the service token and the served document.
class SweptBackend {
 public:
  SweptBackend()
      : b_(
            kSweepWorld,
            [](config::Config& c) {
              c.Queue().JetStreamURLs = {NatsURL()};
              // The failures of the requests are logged with their causes, for the list above.
              c.Logs().LogLevel = "error";
              c.App().ShowSwaggerAPI = true;
              c.App().RODERModeDomainWithSingleNodeMaxNumber = 3;
              c.App().InternalAPIToken = kSweepServiceToken;
              // Each operation takes many requests of one user in a row: the limiter would answer
              // them before their values are read.
              c.RateLimit().Burst = 100000;
              c.RateLimit().Limit = 100000;
            },
            [this](ServerOptions& o, config::Config& c, int port) {
              WithTunnel(o, c, port);
              WithConfigSync(o, c, port, csdb_, kSweepServiceToken, "127.0.0.1:" + std::to_string(o.zrp_ports.internal));
            }) {}
  RunningBackend* operator->() { return &b_; }
  RunningBackend& operator*() { return b_; }

 private:
  zc::testing::TempDatabase csdb_;  // made before the back end, gone after it
  RunningBackend b_;
};

TEST(ClientMistakes, NoOperationOfTheServedDocumentAnswers5xxToHostileValues) {
  SweptBackend b;
  LiveSite site(*b, [&] { return b->Bearer(b->Login(101, "sweep-web").AccessToken); }, "Swept site");
  auto served = b->Do("GET", "/swagger");
  ASSERT_EQ(served.status, 200) << served.body;
  SweepHostile(*b, "v3", served.body, site, 1000);
}

// A body longer than its operation takes (the document's x-zc-max-body-bytes, or the back end's
// 64 MiB for an operation without a limit of its own) is refused unread with 413 and the Error
// record the document names for every error, whoever sends it; nothing is changed.
TEST(ClientMistakes, BodiesOverTheirOperationsLimitAreAnsweredAsTheDocumentSays) {
  namespace sw = zc::testing::sweep;
  SweptBackend b;
  LiveSite site(*b, [&] { return b->Bearer(b->Login(101, "sweep-web").AccessToken); }, "Swept site");
  auto served = b->Do("GET", "/swagger");
  ASSERT_EQ(served.status, 200) << served.body;
  const auto walk = sw::Operations(served.body);
  sw::Settings s;
  s.port = b->Port();
  s.fingerprint = [&] { return SweepFingerprint(*b); };
  s.auth = SweepAuth(*b, site);
  const auto no_ids = [](auto&&...) { return std::vector<std::string>{}; };
  std::vector<const sw::Operation*> limited;
  const sw::Operation* unlimited = nullptr;
  for (const auto& op : walk.ops) {
    if (!op.takes_body || op.answers_over_limit) continue;
    if (op.max_body_bytes > 0) limited.push_back(&op);
    else if (!unlimited && op.content_type == "application/json") unlimited = &op;
  }
  ASSERT_GT(limited.size(), 20u);
  ASSERT_NE(unlimited, nullptr);
  limited.push_back(unlimited);
  sw::Tally tally;
  for (const auto* op : limited) {
    const size_t limit = op->max_body_bytes > 0 ? op->max_body_bytes : size_t{64} << 20;
    auto rq = sw::LegalRequest(walk, *op, no_ids);
    rq.body = std::string(limit + 1, ' ');
    const auto got = sw::Run(s, *op, {rq}, tally)[0];
    SCOPED_TRACE(op->id + " " + rq.Shown());
    EXPECT_EQ(got.status, 413) << sw::Cut(got.body);
    EXPECT_FALSE(got.changed) << got.what_changed;
    for (const auto& m : sw::AnswerMismatches(walk, *op, got)) ADD_FAILURE() << m;
    EXPECT_TRUE(got.content_type.starts_with("application/json")) << got.content_type;
    boost::system::error_code ec;
    const auto v = bj::parse(got.body, ec);
    ASSERT_FALSE(ec) << got.body;
    ASSERT_TRUE(v.is_object()) << got.body;
    const auto& o = v.as_object();
    EXPECT_EQ(o.contains("code") ? o.at("code").as_int64() : 0, 413) << got.body;
    EXPECT_EQ(o.contains("key") ? std::string(o.at("key").as_string()) : "", "error.body.too.large") << got.body;
    const std::string description = o.contains("description") ? std::string(o.at("description").as_string()) : "";
    EXPECT_NE(description.find(op->max_body_bytes > 0 ? std::to_string(limit) + " bytes" : "larger than"),
              std::string::npos)
        << got.body;
  }
  std::cout << "bodies over their limit: " << limited.size() << " operations, " << tally.Line() << "\n";
}

// What an operation cannot do without, its served document requires: a request without it is
// refused with 400, in the key the operation gives an empty value (a body's member) or in the
// frame's words (a query parameter), and nothing is made.
TEST(ClientMistakes, WhatAnOperationCannotDoWithoutItsDocumentRequires) {
  namespace sw = zc::testing::sweep;
  SweptBackend b;
  LiveSite site(*b, [&] { return b->Bearer(b->Login(101, "sweep-web").AccessToken); }, "Swept site");
  auto served = b->Do("GET", "/swagger");
  ASSERT_EQ(served.status, 200) << served.body;
  const auto walk = sw::Operations(served.body);
  const std::string root = b->Bearer(b->Login(101, "sweep-web").AccessToken);
  const std::string vms = "Authorization: " + site.Token() + "\r\n";
  const std::string role = std::to_string(b->Int("SELECT id FROM global_roles ORDER BY id LIMIT 1"));
  const std::string no_server = R"({"msg":"Query argument serverName is required, but not found"})";
  const std::string loader = "/domains/" + std::to_string(site.ID()) + "/dataLoader";
  struct Case {
    const char* op;
    const char* member;
    const char* method;
    std::string path, auth, body;
    const char* key;     // of the Error record; none: the frame's binding answer below
    std::string answer;  // the whole answer of the frame's binding
  } cases[] = {
      {"CreateLPRList", "name", "POST", "/lpr/list", root, R"({"description":"no name"})", "error.lpr.list.name.empty"},
      {"CreateDomainRole", "name", "POST", "/roles/domain", root, R"({"permissions":["viewWebClient"]})",
       "error.domain.role.name.is.empty"},
      {"CreateDomainRole", "name", "POST", "/roles/domain", root, R"({"name":null,"permissions":["viewWebClient"]})",
       "error.domain.role.name.is.empty"},
      {"CreateUserGroup", "name", "POST", "/user-group", root, R"({"globalRoleID":)" + role + "}",
       "error.user.group.name.is.empty"},
      {"CreateUserGroup", "globalRoleID", "POST", "/user-group", root, R"({"name":"Without a role"})",
       "error.user.group.global.role.id.is.empty"},
      {"CreateCorvialDomain", "name", "POST", "/domains/corvial", root, "{}", "error.domain.name.required"},
      {"CreateUserDevice", "os", "POST", "/devices", vms, R"({"bundleId":"b","deviceToken":"t"})", "error.unknown.os"},
      {"CreateUserDevice", "bundleId", "POST", "/devices", vms, R"({"os":"iOS","deviceToken":"t"})",
       "error.empty.bundle.id"},
      {"SaveFaceSyncStatus", "version", "POST", "/faces/status", vms, R"({"serverName":"srv-1"})", "error.bad.request"},
      {"GetLPRDiff", "serverName", "GET", "/lpr/diff", vms, "", nullptr, no_server},
      {"GetLPRDiff", "serverName", "GET", "/lpr/diff?serverName=", vms, "", nullptr, no_server},
      {"GetFaceDiff", "serverName", "GET", "/faces/diff", vms, "", nullptr, no_server},
      {"GetFaceDiff", "serverName", "GET", "/faces/diff?serverName=", vms, "", nullptr, no_server},
      // A member that false or an empty text may fill: absent (or null) it names nothing.
      {"ChangeDomainDataLoaderState", "enabled", "PUT", loader, root, "{}", "error.bad.request"},
      {"ChangeDomainDataLoaderState", "enabled", "PUT", loader, root, "null", "error.bad.request"},
      {"ChangeDomainDataLoaderState", "enabled", "PUT", loader, root, R"({"enabled":null})", "error.bad.request"},
      {"ChangeUserPhoneNumber", "phoneNumber", "PATCH", "/users/phoneNumber", root, "{}", "error.bad.request"},
      {"ChangeUserPhoneNumber", "phoneNumber", "PATCH", "/users/phoneNumber", root, "null", "error.bad.request"},
  };
  const std::string loaderState = "SELECT run_data_loader::text FROM domain WHERE id = " + std::to_string(site.ID());
  const std::string phone = "SELECT coalesce(phone_number, '-') FROM users WHERE id = 101";
  b->Sql("UPDATE domain SET run_data_loader = true WHERE id = " + std::to_string(site.ID()));
  b->Sql("UPDATE users SET phone_number = '+15550100' WHERE id = 101");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " without " + c.member + ": " + c.method + " " + c.path);
    auto op = std::find_if(walk.ops.begin(), walk.ops.end(), [&](const sw::Operation& o) { return o.id == c.op; });
    ASSERT_NE(op, walk.ops.end());
    const bool param = std::any_of(op->params.begin(), op->params.end(), [&](const sw::Param& p) {
      return p.name == c.member && p.required;
    });
    EXPECT_TRUE(param || op->required_members.contains(c.member)) << "the document does not require it";
    const std::string before = SweepFingerprint(*b);
    auto got = b->Do(c.method, c.path, c.auth, c.body);
    EXPECT_EQ(got.status, 400) << got.body;
    if (c.key) {
      EXPECT_EQ(Read(got).key, c.key) << got.body;
    } else {
      EXPECT_EQ(got.body, c.answer);
    }
    EXPECT_EQ(SweepFingerprint(*b), before);
    EXPECT_EQ(b->Text(loaderState), "true");
    EXPECT_EQ(b->Text(phone), "+15550100");
  }
  // Given, false turns the loader off.
  EXPECT_EQ(b->Do("PUT", loader, root, R"({"enabled":false})").status, 204);
  EXPECT_EQ(b->Text(loaderState), "false");
  // Refused when absent on the roads of their own (a site's name: the sites' road, which gives the
  // caller the right in a managed domain): their documents say so too.
  for (const auto& [id, member] : {std::pair{"CreateDomainSite", "name"}}) {
    auto op = std::find_if(walk.ops.begin(), walk.ops.end(), [&](const sw::Operation& o) { return o.id == id; });
    ASSERT_NE(op, walk.ops.end()) << id;
    EXPECT_TRUE(op->required_members.contains(member)) << id << " does not require " << member;
  }
  // Named, the server pulls its changes.
  EXPECT_EQ(b->Do("GET", "/lpr/diff?serverName=srv-1", vms).status, 200);
  EXPECT_EQ(b->Do("GET", "/faces/diff?serverName=srv-1", vms).status, 200);
}

TEST(ClientMistakes, NoOperationOfTheOlderDocumentsAnswers5xxToHostileValues) {
  SweptBackend b;
  LiveSite site(*b, [&] { return b->Bearer(b->Login(101, "sweep-web").AccessToken); }, "Swept site");
  for (const auto& [name, spec] : {std::pair{"v1", &zc::rest::api::SpecJSON()}, std::pair{"zc", &zc::s2s::api::SpecJSON()},
                                   std::pair{"zn", &zc::zn::api::SpecJSON()}}) {
    ASSERT_TRUE(*spec) << name;
    SweepHostile(*b, name, **spec, site, 50);
  }
}

// The configuration sync service inside the program, beside its tunnel server, as scripts/run
// starts it: its document swept with the credential of each scheme; no refused request changes the
// back end's tables or the service's own.
TEST(ClientMistakes, NoOperationOfTheConfigurationSyncAnswers5xxToHostileValues) {
  namespace sw = zc::testing::sweep;
  zc::testing::TempDatabase csdb;
  int cs_port = 0;
  RunningBackend b(
      kSweepWorld,
      [](config::Config& c) {
        c.Queue().JetStreamURLs = {NatsURL()};
        c.Logs().LogLevel = "error";
        c.App().InternalAPIToken = kSweepServiceToken;
      },
      [&](ServerOptions& o, config::Config& c, int port) {
        WithTunnel(o, c, port);
        cs_port = WithConfigSync(o, c, port, csdb, kSweepServiceToken, "127.0.0.1:" + std::to_string(o.zrp_ports.internal));
        auto made = o.configsync_config;
        o.configsync_config = [made]() -> Result<configsync::config::Config> {
          auto cfg = made();
          if (cfg) cfg->ShowSwaggerSpec = true;
          return cfg;
        };
      });
  LiveSite site(b, [&] { return b.Bearer(b.Login(101, "sweep-web").AccessToken); }, "Swept site");
  http::testing::Response doc;
  for (int i = 0; i < 2000 && doc.status != 200; ++i) {  // the service starts after the back end serves
    try {
      doc = http::testing::RoundTrip(static_cast<uint16_t>(cs_port),
                                     "GET /api/v1/configsync/swagger HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    } catch (const std::exception&) {
    }
    if (doc.status != 200) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(doc.status, 200) << doc.body;
  std::string json = doc.body;
  // The document is served as one JSON text, {"api": "<document>"}.
  if (auto v = bj::parse(json); v.is_object() && v.as_object().contains("api") && v.as_object().at("api").is_string()) {
    json = std::string(v.as_object().at("api").as_string());
  }
  const auto walk = sw::Operations(json);
  const auto cs_rows = sw::DatabaseRows(csdb.URL(), {"%migration%", "%lock%"});
  sw::Settings s;
  s.port = cs_port;
  s.fingerprint = [&] { return SweepFingerprint(b) + "|" + cs_rows(); };
  s.auth = [&](const sw::Operation& op) -> std::string {
    if (op.security == "AuthToken") return b.Bearer(b.Login(101, "sweep-web").AccessToken);
    if (op.security == "DomainToken") return "Authorization: Bearer " + site.Token() + "\r\n";
    if (op.security == "ServiceAdmission") return std::string("X-Service-Token: ") + kSweepServiceToken + "\r\n";
    return "";
  };
  sw::Tally tally;
  for (const auto& op : walk.ops) {
    for (const auto& r : sw::Run(s, op, sw::HostileRequests(walk, op), tally)) {
      if (r.status == 0 || (r.status >= 500 && r.status != 501 && r.status != 503)) {
        ADD_FAILURE() << r.op << ": " << r.request << " -> " << r.status << " " << sw::Cut(r.body);
      }
      if (r.changed && r.status >= 400) ADD_FAILURE() << "refused, yet changed: " << r.op << ": " << r.request << " -> " << r.status;
    }
  }
  std::cout << "configuration sync: " << walk.ops.size() << " operations, " << tally.Line() << "\n";
  EXPECT_GT(tally.sent, 100);
}

// The uploader as its program runs it: its document swept; no refused request stores a file or
// changes its tables.
TEST(ClientMistakes, NoOperationOfTheUploaderAnswers5xxToHostileValues) {
  namespace sw = zc::testing::sweep;
  zc::testing::RunningUploader up("sweep-sign-secret-0123456789abcdef",
                                  [](uploader::config::Config& c) { c.ShowSwaggerAPI = true; });
  auto doc = http::testing::RoundTrip(up.Port(), "GET /api/v1/uploader/swagger HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  ASSERT_EQ(doc.status, 200) << doc.body;
  const auto walk = sw::Operations(doc.body);
  const auto rows = sw::DatabaseRows(up.Database().URL(), {"%migration%", "%lock%"});
  sw::Settings s;
  s.port = up.Port();
  s.fingerprint = [&] { return rows() + "|" + std::to_string(up.StoredFiles()); };
  sw::Tally tally;
  // The frame's own refusals (a failed binding 422, a body's type 415) are answers the document
  // lists, in the record the frame writes.
  std::map<int, int> frame_answers;
  for (const auto& op : walk.ops) {
    auto requests = sw::HostileRequests(walk, op);
    const auto legal = sw::LegalRequest(walk, op, [](auto&&...) { return std::vector<std::string>{}; });
    if (op.takes_body) {
      requests.push_back(legal);
      requests.back().content_type = "text/plain";
    }
    if (std::any_of(op.params.begin(), op.params.end(), [](const auto& p) { return p.in == "query" && p.required; })) {
      requests.push_back(legal);  // without its required query parameters
      requests.back().target = legal.target.substr(0, legal.target.find('?'));
    }
    for (const auto& r : sw::Run(s, op, requests, tally)) {
      if (r.status == 0 || (r.status >= 500 && r.status != 501 && r.status != 503)) {
        ADD_FAILURE() << r.op << ": " << r.request << " -> " << r.status << " " << sw::Cut(r.body);
      }
      if (r.changed && r.status >= 400) ADD_FAILURE() << "refused, yet changed: " << r.op << ": " << r.request << " -> " << r.status;
      if (r.status == 415 || r.status == 422) {
        ++frame_answers[r.status];
        for (const auto& m : sw::AnswerMismatches(walk, op, r)) ADD_FAILURE() << r.op << ": " << r.request << " -> " << m;
      }
    }
  }
  EXPECT_GT(frame_answers[415], 0);
  EXPECT_GT(frame_answers[422], 0);
  std::cout << "uploader: " << walk.ops.size() << " operations, " << tally.Line() << "\n";
  EXPECT_GT(tally.sent, 50);
}

}  // namespace
}  // namespace zc::cloud::main
