// A plate list's road through the started back end over HTTP: a user makes a list, adds numbers by
// hand and from a CSV file, binds the list to his domain's node and reads it back; the domain's
// VMS server, with its domain token, fetches the changes, reports its version and fetches nothing
// more until the list changes again; zarnexdata's client reads the user's lists and the numbers'
// comments with the internal token; a user without plate-list rights is refused.
#include <boost/json.hpp>
#include <fmt/format.h>

#include <thread>
#include <vector>

#include "cloud/appservices/lpr/builds.h"
#include "cloud/handler/v3/plates.h"
#include "common/pg/conn.h"
#include "common/pg/pool.h"
#include "common/pg/runner.h"
#include "common/pg/tx.h"
#include "data/client/zarnexnet.h"
#include "fixtures.h"
#include "support/running_uploader.h"
#include "support/zip_archive.h"
#include "started_backend.h"
#include "support/system.h"

namespace zc::cloud::main {
namespace {

namespace bj = boost::json;

const std::string kServiceToken(40, 'p');

const char* kPlatesWorld = R"SQL(
INSERT INTO users (id, name, surname, password, email, zn_password, locale, create_time) VALUES
  (101, 'Root', '', 'h', 'root@example.com', '', 'en', now()),
  (102, 'Guest', '', 'h', 'guest@example.com', '', 'en', now());
INSERT INTO user_nodes (id, path, name, user_id) VALUES (21, '1.u101', 'root@example.com', 101),
  (22, '1.u102', 'guest@example.com', 102);
UPDATE global_roles SET permissions = '"createOnSiteDomains"=>"", "editLPR"=>""'
  WHERE uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e';
INSERT INTO user_groups (id, name, global_role_id)
  SELECT 60, 'Admins', id FROM global_roles WHERE uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e';
INSERT INTO users_user_groups (user_id, user_group_id) VALUES (101, 60);
)SQL";

std::string Key(const http::testing::Response& r) {
  auto v = bj::parse(r.body);
  return v.is_object() && v.as_object().contains("key") ? std::string(v.as_object().at("key").as_string()) : "";
}

std::vector<std::string> Numbers(const bj::value& changes, const char* part) {
  std::vector<std::string> out;
  const auto& numbers = changes.at("numbers").as_object();
  if (!numbers.contains(part)) return out;
  for (const auto& n : numbers.at(part).as_array()) out.emplace_back(n.at("number").as_string());
  std::sort(out.begin(), out.end());
  return out;
}

// The role the connection gave the domain's connector (user node 21) on the domain's node may
// also share and manage plate lists.
void LetTheConnectorManagePlateLists(RunningBackend& b, int64_t leaf) {
  b.Sql("UPDATE role_nodes SET permissions = permissions || '\"canBindLPRListToDomainNode\"=>\"\", "
        "\"canManageLPRList\"=>\"\"' WHERE id IN (SELECT tree_roles_id FROM policies WHERE tree_users_id = 21 AND "
        "tree_domains_id = " + std::to_string(leaf) + ")");
}

// A change is stamped when it is written and may commit only after a pull has read the tables:
// the version that pull hands out still lets the server's next pull read the change, and once
// nothing is in flight a pull after the reported version reads nothing again.
TEST(PlatesAPI, AChangeCommittedAfterAPullReadReachesTheNextPull) {
  RunningBackend b(kPlatesWorld, [](config::Config& c) { c.Queue().JetStreamURLs = {NatsURL()}; });
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  const auto [domain, token] = ConnectOnSiteDomain(b, root, "Depot");
  ASSERT_NE(domain, 0);
  const std::string vms = "Authorization: " + token + "\r\n";
  const int64_t leaf = b.Int("SELECT id FROM domain_nodes WHERE domain_id = " + std::to_string(domain));
  LetTheConnectorManagePlateLists(b, leaf);
  auto made = b.Do("POST", "/lpr/list", root, R"({"name":"Gate"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const int64_t id = bj::parse(made.body).at("id").as_int64();
  ASSERT_EQ(b.Do("POST", "/lpr/list/" + std::to_string(id) + "/number", root, R"([{"number":"A111"}])").status, 201);
  ASSERT_EQ(b.Do("POST", "/lpr/list/bindToDomainNodes", root,
                 "{\"lprListIds\":[" + std::to_string(id) + "],\"domainNodesIDs\":[" + std::to_string(leaf) + "]}")
                .status,
            200);
  // Pulls and reports what it pulled, as a VMS server does.
  auto pull = [&] {
    auto got = b.Do("GET", "/lpr/diff?serverName=srv-1", vms);
    EXPECT_EQ(got.status, 200) << got.body;
    auto changes = bj::parse(got.body);
    auto saved = b.Do("POST", "/lpr/status", vms,
                      R"({"serverName":"srv-1","version":")" + std::string(changes.at("version").as_string()) + R"("})");
    EXPECT_EQ(saved.status, 200) << saved.body;
    return changes;
  };
  EXPECT_EQ(Numbers(pull(), "changed"), (std::vector<std::string>{"A111"}));

  // A writer on a connection of its own stamps a number and commits only after the next pull read.
  auto cfg = pg::ConnConfig::Parse(b.Config().Db().URL);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  auto writer = pg::Conn::Open(*cfg, Context());
  ASSERT_TRUE(writer) << writer.error().Message();
  ASSERT_FALSE((*writer)->RunScript(Context(),
                                    "BEGIN; INSERT INTO lpr_number (number, lpr_list_id, lpr_list_vms_id, change_time) "
                                    "SELECT 'K777', id, vms_id, clock_timestamp() FROM lpr_list WHERE id = " +
                                        std::to_string(id)));
  EXPECT_EQ(Numbers(pull(), "changed"), std::vector<std::string>{}) << "not committed yet";
  ASSERT_FALSE((*writer)->RunScript(Context(), "COMMIT"));

  EXPECT_EQ(Numbers(pull(), "changed"), (std::vector<std::string>{"K777"}));
  auto quiet = pull();
  EXPECT_TRUE(quiet.at("numbers").as_object().empty()) << quiet;
}

TEST(PlatesAPI, AListsRoadFromItsOwnerToTheVMSServers) {
  RunningBackend b(kPlatesWorld, [](config::Config& c) {
    c.Queue().JetStreamURLs = {NatsURL()};
    c.App().InternalAPIToken = kServiceToken;
  });
  SubjectReader announced("plates-road-sync", "reroz.domain.needlprsync");
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  const auto guest = b.Bearer(b.Login(102, "guest-web").AccessToken);
  const auto [domain, token] = ConnectOnSiteDomain(b, root, "Depot");
  ASSERT_NE(domain, 0);
  const std::string vms = "Authorization: " + token + "\r\n";
  const int64_t leaf = b.Int("SELECT id FROM domain_nodes WHERE domain_id = " + std::to_string(domain));
  LetTheConnectorManagePlateLists(b, leaf);

  // The list and its numbers.
  auto made = b.Do("POST", "/lpr/list", root, R"({"name":"  Gate ","description":"Main gate"})");
  ASSERT_EQ(made.status, 201) << made.body;
  auto list = bj::parse(made.body).as_object();
  const int64_t id = list.at("id").as_int64();
  EXPECT_EQ(list.at("name").as_string(), "Gate");
  EXPECT_DOUBLE_EQ(list.at("score").as_double(), 0.85);
  const std::string path = "/lpr/list/" + std::to_string(id);
  EXPECT_EQ(b.Do("POST", "/lpr/list", root, R"({"name":"Gate"})").status, 400);
  auto added = b.Do("POST", path + "/number", root, "[{\"number\":\"\xd0\xb0" "123\xd0\xb2\xd1\x81\",\"comment\":\"staff\"}]");
  ASSERT_EQ(added.status, 201) << added.body;
  EXPECT_EQ(bj::parse(added.body).at(0).at("number").as_string(), "A123BC");
  EXPECT_EQ(Key(b.Do("POST", path + "/number", root, R"([{"number":"A.1"}])")),
            "error.plate.number.contains.incorrect.symbols");

  // A CSV file in the background, polled until it is done.
  auto import = b.Send("POST", path + "/import/csv", root + "Content-Type: text/csv\r\n",
                       "B200,visitor\nC300,,2099-01-01T00:00:00Z\n");
  ASSERT_EQ(import.status, 201) << import.body;
  EXPECT_EQ(import.body, R"({"status":"running"})" "\n");
  std::string state;
  for (int i = 0; i < 500; ++i) {
    auto task = b.Do("GET", "/lpr/list/import/task", root);
    ASSERT_EQ(task.status, 200) << task.body;
    state = std::string(bj::parse(task.body).at("status").as_string());
    if (state != "running") break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(state, "done");
  ASSERT_EQ(b.Do("DELETE", "/lpr/list/import/task", root).status, 200);
  EXPECT_EQ(Key(b.Do("GET", "/lpr/list/import/task", root)), "error.add.numbers.task.not.found");

  auto page = b.Do("GET", path + "/number?filter%5Bany%5D=b2&sort=lpr_number&sortBy=number", root);
  ASSERT_EQ(page.status, 200) << page.body;
  auto p = bj::parse(page.body);
  // The total is the search's, as the page is.
  EXPECT_EQ(p.at("totalCount").as_int64(), 1);
  ASSERT_EQ(p.at("lprNumber").as_array().size(), 1u);
  EXPECT_EQ(p.at("lprNumber").at(0).at("number").as_string(), "B200");
  EXPECT_EQ(b.Int("SELECT count(*) FROM user_predefined_api_settings WHERE user_id = 101 AND "
                  "operation_id = 'getLPRListNumbers'"),
            1);
  auto csv = b.Do("GET", path + "/csv", root);
  ASSERT_EQ(csv.status, 200) << csv.body;
  EXPECT_NE(csv.body.find("C300,,2099-01-01T00:00:00Z\n"), std::string::npos) << csv.body;

  // Shared with the domain's node.
  EXPECT_EQ(b.Do("POST", "/lpr/list/bindToDomainNodes", root, "{\"lprListIds\":[" + std::to_string(id) + "]}").status, 400);
  auto bound = b.Do("POST", "/lpr/list/bindToDomainNodes", root,
                    "{\"lprListIds\":[" + std::to_string(id) + "],\"domainNodesIDs\":[" + std::to_string(leaf) + "]}");
  ASSERT_EQ(bound.status, 200) << bound.body;
  auto nodes = b.Do("GET", path + "/bindingsToDomainNodes", root);
  EXPECT_EQ(nodes.body, "[" + std::to_string(leaf) + "]\n");
  auto lists = b.Do("GET", "/lpr/list", root);
  ASSERT_EQ(lists.status, 200) << lists.body;
  EXPECT_TRUE(bj::parse(lists.body).at(0).at("isShared").as_bool()) << lists.body;
  auto sent = announced.Collect([&](const std::vector<std::string>& seen) {
    return std::any_of(seen.begin(), seen.end(),
                       [&](const std::string& m) { return m.find(std::to_string(domain)) != std::string::npos; });
  });
  EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [&](const std::string& m) {
    return m.find("\"domainIds\":[" + std::to_string(domain) + "]") != std::string::npos;
  })) << ::testing::PrintToString(sent);

  // The VMS server fetches everything, reports its version and then fetches nothing.
  EXPECT_EQ(b.Do("GET", "/lpr/diff?serverName=srv-1", root).status, 401) << "a user's token is not a domain's";
  EXPECT_EQ(b.Do("GET", "/lpr/diff", vms).status, 400);
  auto diff = b.Do("GET", "/lpr/diff?serverName=srv-1", vms);
  ASSERT_EQ(diff.status, 200) << diff.body;
  auto changes = bj::parse(diff.body);
  ASSERT_EQ(changes.at("lists").at("changed").as_array().size(), 1u) << diff.body;
  EXPECT_EQ(changes.at("lists").at("changed").at(0).at("name").as_string(), "Gate");
  EXPECT_EQ(Numbers(changes, "changed"), (std::vector<std::string>{"A123BC", "B200", "C300"}));
  auto vmsIDs = b.Do("GET", "/lpr/list/vms", vms);
  ASSERT_EQ(vmsIDs.status, 200) << vmsIDs.body;
  EXPECT_EQ(bj::parse(vmsIDs.body).at(0).as_string(), changes.at("lists").at("changed").at(0).at("vmsId").as_string());
  const std::string version(changes.at("version").as_string());
  ASSERT_EQ(b.Do("POST", "/lpr/status", vms, R"({"serverName":"srv-1","version":")" + version + R"("})").status, 200);
  auto quiet = bj::parse(b.Do("GET", "/lpr/diff?serverName=srv-1", vms).body);
  EXPECT_TRUE(quiet.at("lists").as_object().empty()) << quiet;
  EXPECT_TRUE(quiet.at("numbers").as_object().empty()) << quiet;
  // A server name the status row cannot hold (more than 64 characters) is the server's mistake:
  // refused in words, and nothing stored; 64 characters, of any script, are kept.
  std::string longest;
  for (int i = 0; i < 64; ++i) longest += "\u00e9";  // é
  auto kept = b.Do("POST", "/lpr/status", vms, R"({"serverName":")" + longest + R"(","version":")" + version + R"("})");
  EXPECT_EQ(kept.status, 200) << kept.body;
  auto tooLong =
      b.Do("POST", "/lpr/status", vms, R"({"serverName":")" + longest + R"(x","version":")" + version + R"("})");
  EXPECT_EQ(tooLong.status, 400) << tooLong.body;
  EXPECT_NE(tooLong.body.find("serverName is longer than 64 characters"), std::string::npos) << tooLong.body;
  EXPECT_EQ(b.Int("SELECT count(*) FROM zn_sync_lpr WHERE domain_id = " + std::to_string(domain)), 2);
  // A pull under such a name is refused alike: its version could never be reported, and the
  // server would be sent everything on every pull.
  std::string longestQuery;
  for (int i = 0; i < 64; ++i) longestQuery += "%C3%A9";
  EXPECT_EQ(b.Do("GET", "/lpr/diff?serverName=" + longestQuery, vms).status, 200);
  auto longPull = b.Do("GET", "/lpr/diff?serverName=" + longestQuery + "x", vms);
  EXPECT_EQ(longPull.status, 400) << longPull.body;
  EXPECT_NE(longPull.body.find("serverName is longer than 64 characters"), std::string::npos) << longPull.body;

  // zarnexdata reads the user's lists (by token and by id) and the comments of the numbers it met.
  data::client::ZarnexNetRestClient::Options opts;
  opts.service_token = kServiceToken;
  auto cloud = data::client::ZarnexNetRestClient::New("http://127.0.0.1:" + std::to_string(b.Port()), opts);
  ASSERT_TRUE(cloud) << cloud.error().Message();
  const std::string listVmsID(changes.at("lists").at("changed").at(0).at("vmsId").as_string());
  auto byToken = (*cloud)->GetLPRLists(b.Login(101, "zarnexdata").AccessToken, std::nullopt, std::nullopt);
  ASSERT_TRUE(byToken) << byToken.error().Message();
  ASSERT_EQ(byToken->size(), 1u);
  EXPECT_EQ(byToken->front().ID, listVmsID);
  EXPECT_EQ(byToken->front().Name, "Gate");
  auto byID = (*cloud)->GetLPRListsByUserID(101, std::nullopt, std::nullopt);
  ASSERT_TRUE(byID) << byID.error().Message();
  ASSERT_EQ(byID->size(), 1u);
  EXPECT_EQ(byID->front().ID, listVmsID);
  std::vector<std::string> numberIDs;
  std::map<std::string, std::string> comments;
  for (const auto& n : changes.at("numbers").at("changed").as_array()) {
    numberIDs.emplace_back(n.at("vmsId").as_string());
    comments[std::string(n.at("vmsId").as_string())] = std::string(n.at("comment").as_string());
  }
  auto info = (*cloud)->GetLprNumberInfo(numberIDs);
  ASSERT_TRUE(info) << info.error().Message();
  ASSERT_EQ(info->size(), 3u);
  for (const auto& i : *info) EXPECT_EQ(i.Comment, comments[i.VmsID]) << i.VmsID;
  const std::string relayed = "X-Forwarded-For: 203.0.113.9\r\n";
  auto raw = http::testing::RoundTrip(static_cast<uint16_t>(b.Port()),
                                      "GET /zc/v1/lprLists?userId=101 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" +
                                          relayed + "\r\n");
  EXPECT_EQ(raw.status, 401) << raw.body;
  auto listed = http::testing::RoundTrip(
      static_cast<uint16_t>(b.Port()), "GET /zc/v1/lprLists?userId=101 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" +
                                           relayed + "X-Service-Token: " + kServiceToken + "\r\n\r\n");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.body.find("canEdit"), std::string::npos) << listed.body;
  EXPECT_NE(listed.body.find("\"listSize\":3"), std::string::npos) << listed.body;
  // A negative bound of the page is the caller's mistake, as on version 3.
  for (const char* paging : {"page[limit]=-1", "page[offset]=-1", "page[limit]=-5&page[offset]=2"}) {
    auto odd = http::testing::RoundTrip(static_cast<uint16_t>(b.Port()),
                                        std::string("GET /zc/v1/lprLists?userId=101&") + paging +
                                            " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + relayed +
                                            "X-Service-Token: " + kServiceToken + "\r\n\r\n");
    EXPECT_EQ(odd.status, 400) << paging << ": " << odd.body;
    EXPECT_NE(odd.body.find(R"("messageKey":"error.bad.request")"), std::string::npos) << odd.body;
  }
  // The one-off migration meets the live binding of the list to its owner's domain and binds nothing.
  auto migrated = http::testing::RoundTrip(
      static_cast<uint16_t>(b.Port()), "GET /zc/v1/lists/lpr/sync HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" +
                                           relayed + "X-Service-Token: " + kServiceToken + "\r\n\r\n");
  EXPECT_EQ(migrated.status, 500) << migrated.body;
  EXPECT_EQ(b.Int("SELECT count(*) FROM lpr_list_domain_node_bind"), 1);

  // A user without plate-list rights sees no list, makes none and may not read this one.
  auto none = b.Do("GET", "/lpr/list", guest);
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.body, "[]\n");
  EXPECT_EQ(Key(b.Do("POST", "/lpr/list", guest, R"({"name":"Mine"})")), "user.has.not.required.global.permission");
  auto foreign = b.Do("GET", path + "/number", guest);
  EXPECT_EQ(foreign.status, 403) << foreign.body;
  EXPECT_EQ(Key(foreign), "error.permission.denied.get.lists");
  EXPECT_EQ(b.Do("GET", "/lpr/list", "").status, 401);

  // Bodies and parameters the operations' rules refuse, before any service is asked.
  const std::string eleven = "[1,2,3,4,5,6,7,8,9,10,11]";
  for (const auto& [what, method, target, body] : std::vector<std::tuple<std::string, std::string, std::string, std::string>>{
           {"a description of 1025 characters", "POST", "/lpr/list", R"({"name":"Long","description":")" + std::string(1025, 'd') + "\"}"},
           {"a score below 0.1", "PATCH", path, R"({"score":0.05})"},
           {"a name of 101 characters", "PATCH", path, R"({"name":")" + std::string(101, 'n') + "\"}"},
           {"eleven lists", "POST", "/lpr/list/bindToDomainNodes", R"({"lprListIds":)" + eleven + R"(,"domainNodesIDs":[1]})"},
           {"no domain", "POST", "/lpr/sync", ""},
           {"a number of 51 characters", "PATCH", "/lpr/number/1", R"({"number":")" + std::string(51, 'N') + "\"}"},
           {"an expiry that is no time", "PATCH", "/lpr/number/1", R"({"expiresAt":"tomorrow"})"},
       }) {
    SCOPED_TRACE(what);
    auto refused = b.Do(method, target, root, body);
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(Key(refused), "error.bad.request") << refused.body;
  }
  EXPECT_EQ(b.Int("SELECT count(*) FROM lpr_list WHERE name = 'Long'"), 0);
  EXPECT_EQ(b.Do("PATCH", path, root, "{}").status, 200) << "no field is a change of nothing";
  // A number renamed to one its list already holds is the client's mistake, and changes nothing.
  const int64_t b200 = b.Int("SELECT id FROM lpr_number WHERE number = 'B200' AND history_time IS NULL");
  auto twin = b.Do("PATCH", "/lpr/number/" + std::to_string(b200), root, R"({"number":"c300"})");
  EXPECT_EQ(twin.status, 400) << twin.body;
  EXPECT_EQ(Key(twin), "error.lpr.number.already.exists") << twin.body;
  EXPECT_EQ(b.Int("SELECT count(*) FROM lpr_number WHERE number = 'B200' AND history_time IS NULL"), 1);
  // A number changed to wildcards only, or to blanks, is refused as the add refuses it.
  for (const auto& [given, key] : std::vector<std::pair<std::string, std::string>>{
           {"*", "error.plate.number.only.wildcards"}, {"   ", "error.lpr.add.number.params.validate"}}) {
    SCOPED_TRACE(given);
    auto refused = b.Do("PATCH", "/lpr/number/" + std::to_string(b200), root, R"({"number":")" + given + "\"}");
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(Key(refused), key) << refused.body;
  }
  EXPECT_EQ(b.Int("SELECT count(*) FROM lpr_number WHERE number = 'B200' AND history_time IS NULL"), 1);

  // The owner deletes the list: the server learns it is gone.
  ASSERT_EQ(b.Do("DELETE", path, root).status, 200);
  auto gone = bj::parse(b.Do("GET", "/lpr/diff?serverName=srv-1", vms).body);
  ASSERT_TRUE(gone.at("lists").as_object().contains("removed")) << gone;
  EXPECT_EQ(gone.at("lists").at("removed").at(0).at("name").as_string(), "Gate");
  EXPECT_EQ(Numbers(gone, "removed"), (std::vector<std::string>{"A123BC", "B200", "C300"}));
}

// An import's task, polled until it ends.
bj::object EndedImport(RunningBackend& b, const std::string& user) {
  for (;;) {
    auto task = b.Do("GET", "/lpr/list/import/task", user);
    EXPECT_EQ(task.status, 200) << task.body;
    if (task.status != 200) return {};
    auto o = bj::parse(task.body).as_object();
    if (o.at("status").as_string() != "running") return o;
    std::this_thread::sleep_for(20ms);
  }
}

// A list bound to a group node of the tree: deleting the node over HTTP ends the binding once the
// deletion is committed, and the deleted node takes no binding after.
TEST(PlatesAPI, ADeletedGroupNodeTakesItsBindingsAndTakesNoMore) {
  RunningBackend b(R"SQL(
INSERT INTO users (id, name, surname, password, email, zn_password, locale, create_time) VALUES
  (101, 'Root', '', 'h', 'root@example.com', '', 'en', now());
INSERT INTO user_nodes (id, path, name, user_id) VALUES (21, '1.u101', 'root@example.com', 101);
INSERT INTO domain_nodes (id, path, name, domain_id) VALUES (10, '1.1', 'Region', NULL), (11, '1.1.1', 'Gates', NULL);
SELECT setval(pg_get_serial_sequence('domain_nodes', 'id'), 100);
INSERT INTO role_nodes (id, path, name, vms_role_name, permissions) VALUES
  (20, '1.2', 'binder', 'binder', '"canBindLPRListToDomainNode"=>"", "viewWebClient"=>""');
UPDATE global_roles SET permissions = permissions || '"editLPR"=>""' WHERE uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e';
INSERT INTO user_groups (id, name, global_role_id)
  SELECT 60, 'Admins', id FROM global_roles WHERE uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e';
INSERT INTO users_user_groups (user_id, user_group_id) VALUES (101, 60);
INSERT INTO policies (tree_users_id, tree_domains_id, tree_roles_id, from_time, user_node_path, domain_node_path)
  VALUES (21, 10, 20, now() - interval '1 minute', '1.u101', '1.1');
)SQL",
                   [](config::Config& c) { c.Queue().JetStreamURLs = {NatsURL()}; });
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  // The right to bind is held above the group (node 10): the group itself holds no policy and may go.
  auto made = b.Do("POST", "/lpr/list", root, R"({"name":"Gates"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = std::to_string(bj::parse(made.body).at("id").as_int64());
  const std::string bind = "{\"lprListIds\":[" + id + "],\"domainNodesIDs\":[11]}";
  auto bound = b.Do("POST", "/lpr/list/bindToDomainNodes", root, bind);
  ASSERT_EQ(bound.status, 200) << bound.body;
  EXPECT_EQ(b.Do("GET", "/lpr/list/" + id + "/bindingsToDomainNodes", root).body, "[11]\n");

  auto deleted = b.Do("DELETE", "/trees/domains/11", root);
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_TRUE(zc::testing::Eventually([&] {
    return b.Int("SELECT count(*) FROM lpr_list_domain_node_bind WHERE domain_node_id = 11 AND history_time IS NULL") == 0;
  })) << "the deleted node's binding stayed live";
  EXPECT_EQ(b.Do("GET", "/lpr/list/" + id + "/bindingsToDomainNodes", root).body, "[]\n");
  auto late = b.Do("POST", "/lpr/list/bindToDomainNodes", root, bind);
  EXPECT_EQ(late.status, 404) << late.body;
  EXPECT_EQ(Key(late), "error.domain.node.not.found");
  EXPECT_EQ(b.Int("SELECT count(*) FROM lpr_list_domain_node_bind WHERE domain_node_id = 11 AND history_time IS NULL"), 0);
}

// A list of many pages of the export (and more than the server gathers before it starts an
// answer) is copied to the client page by page: chunked, with no length announced, and whole, in
// the order of the numbers' ids, as the lines were imported.
TEST(PlatesAPI, ALongListsExportArrivesWholeAndInOrder) {
  RunningBackend b(std::string(kPlatesWorld), [](config::Config& c) { c.Queue().JetStreamURLs = {NatsURL()}; });
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  auto made = b.Do("POST", "/lpr/list", root, R"({"name":"Long"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string path = "/lpr/list/" + std::to_string(bj::parse(made.body).at("id").as_int64());
  std::string lines, want;
  for (int i = 0; i < 40000; ++i) {
    lines += fmt::format("L{:06},c{}\n", i, i % 7);
    want += fmt::format("L{:06},c{},\n", i, i % 7);
  }
  auto started = b.Send("POST", path + "/import/csv", root + "Content-Type: text/csv\r\n", lines);
  ASSERT_EQ(started.status, 201) << started.body;
  EXPECT_EQ(EndedImport(b, root).at("status").as_string(), "done");
  auto csv = b.Do("GET", path + "/csv", root);
  ASSERT_EQ(csv.status, 200) << csv.body;
  EXPECT_TRUE(csv.chunked);
  EXPECT_FALSE(csv.Has("content-length"));
  EXPECT_EQ(csv.Get("content-type"), "application/csv");
  EXPECT_TRUE(csv.body == want) << csv.body.size() << " bytes, not " << want.size();
}

// What CSV exports hold in hand while their clients take them is leased from a budget of the
// exports' own, none of the process's budget of large answers (the sites' pulls, imports, the
// other large lists): exports that find no room wait their turn a while before their answers
// start, then each arrives whole, and every lease is given back; one caller holds at most a
// quarter of the exports the budget holds, and an export that finds no room for long is asked to
// come again, with nothing begun.
TEST(PlatesAPI, ExportsWaitForRoomInABudgetOfTheirOwnAndOneCallerTakesAQuarterOfIt) {
  RunningBackend b(std::string(kPlatesWorld), [](config::Config& c) { c.Queue().JetStreamURLs = {NatsURL()}; });
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  auto made = b.Do("POST", "/lpr/list", root, R"({"name":"Exported"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string path = "/lpr/list/" + std::to_string(bj::parse(made.body).at("id").as_int64());
  std::string lines, want;
  for (int i = 0; i < 5000; ++i) {
    lines += fmt::format("E{:05}\n", i);
    want += fmt::format("E{:05},,\n", i);
  }
  ASSERT_EQ(b.Send("POST", path + "/import/csv", root + "Content-Type: text/csv\r\n", lines).status, 201);
  EXPECT_EQ(EndedImport(b, root).at("status").as_string(), "done");

  // The process's budget taken whole holds no export up.
  const auto& large = http::ProcessAnswerBudget();
  {
    auto all = large->Take(Context(), large->Limit());
    ASSERT_TRUE(all);
    auto got = b.Do("GET", path + "/csv", root);
    ASSERT_EQ(got.status, 200) << got.body.substr(0, 300);
    EXPECT_TRUE(got.body == want);
  }

  const auto& budget = v3::CsvExportBudget();
  ASSERT_EQ(budget->Limit(), 64u << 20);
  auto exports_at_once = [&](size_t n, std::vector<http::testing::Response>& got) {
    std::vector<std::thread> exports;
    for (size_t i = 0; i < n; ++i) exports.emplace_back([&, i] { got[i] = b.Do("GET", path + "/csv", root); });
    return exports;
  };
  {
    // Four of the caller's exports wait for room; his fifth at once is asked to come again.
    auto mine = budget->Take(Context(), budget->Limit());
    ASSERT_TRUE(mine);
    std::vector<http::testing::Response> got(4);
    auto exports = exports_at_once(4, got);
    EXPECT_TRUE(zc::testing::Eventually([&] { return budget->Waiting() == 4; })) << budget->Waiting();
    auto fifth = b.Do("GET", path + "/csv", root);
    EXPECT_EQ(fifth.status, 503) << fifth.body;
    EXPECT_EQ(Key(fifth), "service.unavailable") << fifth.body;
    EXPECT_FALSE(fifth.Get("retry-after").empty());
    mine->Release();
    for (auto& t : exports) t.join();
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].status, 200) << got[i].body.substr(0, 300);
      EXPECT_TRUE(got[i].body == want) << i << ": " << got[i].body.size() << " bytes, not " << want.size();
    }
  }
  EXPECT_TRUE(zc::testing::Eventually([&] { return budget->Held() == 0; })) << budget->Held();
  {
    // No room for long: come again, and no lease is left behind.
    auto mine = budget->Take(Context(), budget->Limit());
    ASSERT_TRUE(mine);
    auto got = b.Do("GET", path + "/csv", root);
    EXPECT_EQ(got.status, 503) << got.body;
    EXPECT_FALSE(got.Get("retry-after").empty());
    EXPECT_EQ(budget->Waiting(), 0u);
  }
  EXPECT_TRUE(zc::testing::Eventually([&] { return budget->Held() == 0; })) << budget->Held();
  auto again = b.Do("GET", path + "/csv", root);
  ASSERT_EQ(again.status, 200) << again.body.substr(0, 300);
  EXPECT_TRUE(again.body == want);
}

// The process builds a bounded number of pulls at once and keeps a pull's place until its answer
// has left: new servers that pull together past the bound wait their turn (none is refused), and
// each gets the same change set, in pages larger than one read (the numbers in the order of their
// ids).
TEST(PlatesAPI, PullsPastTheBoundWaitTheirTurnAndGetTheSameSet) {
  RunningBackend b(kPlatesWorld, [](config::Config& c) { c.Queue().JetStreamURLs = {NatsURL()}; });
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  const auto [domain, token] = ConnectOnSiteDomain(b, root, "Queue");
  ASSERT_NE(domain, 0);
  const std::string vms = "Authorization: " + token + "\r\n";
  const int64_t leaf = b.Int("SELECT id FROM domain_nodes WHERE domain_id = " + std::to_string(domain));
  LetTheConnectorManagePlateLists(b, leaf);
  auto made = b.Do("POST", "/lpr/list", root, R"({"name":"Queued"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = std::to_string(bj::parse(made.body).at("id").as_int64());
  std::string lines;
  std::vector<std::string> want;
  for (int i = 0; i < 25000; ++i) {
    lines += fmt::format("Q{:06}\n", i);
    want.push_back(fmt::format("Q{:06}", i));
  }
  ASSERT_EQ(b.Send("POST", "/lpr/list/" + id + "/import/csv", root + "Content-Type: text/csv\r\n", lines).status, 201);
  EXPECT_EQ(EndedImport(b, root).at("status").as_string(), "done");
  ASSERT_EQ(b.Do("POST", "/lpr/list/bindToDomainNodes", root,
                 "{\"lprListIds\":[" + id + "],\"domainNodesIDs\":[" + std::to_string(leaf) + "]}")
                .status,
            200);

  const auto& budget = http::ProcessAnswerBudget();
  constexpr size_t kPulls = 5;
  // The test holds the whole budget of large answers, so that every pull waits its turn.
  auto mine = budget->Take(Context(), budget->Limit());
  ASSERT_TRUE(mine);
  std::vector<http::testing::Response> got(kPulls);
  std::vector<std::thread> pulls;
  for (size_t i = 0; i < kPulls; ++i) {
    pulls.emplace_back([&, i] { got[i] = b.Do("GET", "/lpr/diff?serverName=queued-" + std::to_string(i), vms); });
  }
  ASSERT_TRUE(zc::testing::Eventually([&] { return budget->Waiting() == kPulls; })) << budget->Waiting();
  budget->ResetPeak();
  mine->Release();
  for (auto& t : pulls) t.join();
  // Each pull takes half of the budget: never more than two build at once.
  EXPECT_LE(budget->Peak(), budget->Limit());
  EXPECT_EQ(budget->Held(), 0u);
  auto withoutVersion = [](const std::string& body) { return body.substr(0, body.rfind(",\"version\"")); };
  for (size_t i = 0; i < kPulls; ++i) {
    ASSERT_EQ(got[i].status, 200) << got[i].body.substr(0, 300);
    EXPECT_EQ(withoutVersion(got[i].body), withoutVersion(got[0].body)) << i;
  }
  auto changes = bj::parse(got[0].body);
  std::vector<std::string> numbers;
  for (const auto& n : changes.at("numbers").at("changed").as_array()) numbers.emplace_back(n.at("number").as_string());
  EXPECT_TRUE(numbers == want) << numbers.size() << " numbers";
}

// One user's pile of slow list reads holds no more than his share of the back end's database
// connections: another user's GET /me is answered while they all wait, and they are all answered
// once they may go on.
TEST(PlatesAPI, OneUsersPileOfSlowReadsLeavesAnotherUserServed) {
  // Four connections: a user's share is one.
  RunningBackend b(kPlatesWorld, [](config::Config& c) {
    c.Queue().JetStreamURLs = {NatsURL()};
    c.Db().MaxOpenConns = 4;
  });
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  const auto guest = b.Bearer(b.Login(102, "guest-web").AccessToken);
  auto made = b.Do("POST", "/lpr/list", root, R"({"name":"Slow"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = std::to_string(bj::parse(made.body).at("id").as_int64());
  ASSERT_EQ(b.Do("POST", "/lpr/list/" + id + "/number", root, R"([{"number":"S1"}])").status, 201);

  // The numbers' table is locked by the test: each of the user's reads waits for it, holding the
  // connection it reads on.
  auto pool = pg::Pool::New(b.Config().Db().URL, {.max_open = 1, .max_idle = 1});
  ASSERT_TRUE(pool) << pool.error().Message();
  auto lock = pg::Tx::Begin(*pool, Context());
  ASSERT_TRUE(lock) << lock.error().Message();
  ASSERT_FALSE(pg::Runner(**lock, Context()).ExecScript("LOCK TABLE lpr_number IN ACCESS EXCLUSIVE MODE"));
  constexpr int kReads = 8;
  std::vector<http::testing::Response> got(kReads);
  std::vector<std::thread> reads;
  for (int i = 0; i < kReads; ++i) {
    reads.emplace_back([&, i] { got[i] = b.Do("GET", "/lpr/list/" + id + "/number?page[offset]=0&page[limit]=10", root); });
  }
  const auto waiting = pg::Statement::Dynamic(
      "SELECT count(*) FROM pg_locks WHERE relation = 'lpr_number'::regclass AND NOT granted");
  ASSERT_TRUE(zc::testing::Eventually([&] {
    auto n = pg::Runner(**lock, Context()).Get<int64_t>(waiting);
    return n && *n >= 1;
  }));
  // Time for the rest of the pile to arrive; a pool served in order would let it take every
  // connection.
  std::this_thread::sleep_for(300ms);

  http::testing::Response me;
  try {
    http::testing::Conn c(static_cast<uint16_t>(b.Port()));
    c.Send("GET /api/v3/zc-backend/me HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + guest + "\r\n");
    me = c.ReadResponse(false, 20s);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "GET /me waited behind the other user's reads: " << e.what();
  }
  EXPECT_EQ(me.status, 200) << me.body;
  auto n = pg::Runner(**lock, Context()).Get<int64_t>(waiting);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1) << "the user's reads wait for his one connection, not at the table";

  ASSERT_FALSE((*lock)->Commit(Context()));
  for (auto& t : reads) t.join();
  for (int i = 0; i < kReads; ++i) {
    EXPECT_EQ(got[i].status, 200) << i << ": " << got[i].body;
    EXPECT_NE(got[i].body.find("S1"), std::string::npos) << i << ": " << got[i].body;
  }
}

// Files a user should not send, and lists of someone else: each refused in words, none a 5xx,
// and what was good in a file saved.
TEST(PlatesAPI, HostileImportsAndAnotherUsersListsAreRefusedInWords) {
  RunningBackend b(std::string(kPlatesWorld) + R"SQL(
INSERT INTO users (id, name, surname, password, email, zn_password, locale, create_time) VALUES
  (103, 'Eve', '', 'h', 'eve@example.com', '', 'en', now());
INSERT INTO user_nodes (id, path, name, user_id) VALUES (23, '1.u103', 'eve@example.com', 103);
INSERT INTO users_user_groups (user_id, user_group_id) VALUES (103, 60);
)SQL",
                   [](config::Config& c) { c.Queue().JetStreamURLs = {NatsURL()}; });
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  const auto eve = b.Bearer(b.Login(103, "eve-web").AccessToken);
  auto made = b.Do("POST", "/lpr/list", root, R"({"name":"Gate"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const int64_t id = bj::parse(made.body).at("id").as_int64();
  const std::string path = "/lpr/list/" + std::to_string(id);
  const std::string csv = "Content-Type: text/csv\r\n";

  // Thousands of one number, a byte order mark, NUL bytes, a line in UTF-16, another separator.
  std::string body = "\xEF\xBB\xBF" "D1,first\r\n";
  for (int i = 0; i < 3000; ++i) body += "d1,again\n";
  body += "N1,nul" + std::string(1, '\0') + "\n";
  body += "S1;semicolon\n";
  body += std::string("U\0" "1\0", 4) + "\n";
  body += "LAST,\"quoted, comma\"\n";
  auto started = b.Send("POST", path + "/import/csv", root + csv, body);
  ASSERT_EQ(started.status, 201) << started.body;
  auto task = EndedImport(b, root);
  EXPECT_EQ(task.at("status").as_string(), "error");
  EXPECT_EQ(bj::serialize(task.at("errors")),
            R"(["record #3002: comment holds a NUL byte","record #3003: incorrect symbol ';' in plate number",)"
            R"("record #3004: number holds a NUL byte"])");
  EXPECT_EQ(b.Int("SELECT count(*) FROM lpr_number WHERE history_time IS NULL AND lpr_list_id = " + std::to_string(id)), 2);
  EXPECT_EQ(b.Int("SELECT count(*) FROM lpr_number WHERE number = 'D1' AND comment = 'again'"), 1);
  EXPECT_EQ(b.Int("SELECT count(*) FROM lpr_number WHERE number = 'LAST' AND comment = 'quoted, comma'"), 1);
  ASSERT_EQ(b.Do("DELETE", "/lpr/list/import/task", root).status, 200);

  // An add of numbers holds at most 1000: the longest such body (numbers and comments at their
  // bounds, every letter escaped, pretty-printed) is taken, and one of megabytes beyond it is
  // refused from its announced length, before it is read and decoded.
  {
    auto bulk = b.Do("POST", "/lpr/list", root, R"({"name":"Bulk"})");
    ASSERT_EQ(bulk.status, 201) << bulk.body;
    const std::string bulkID = std::to_string(bj::parse(bulk.body).at("id").as_int64());
    auto escaped = [](char first, size_t n) {
      std::string out;
      for (size_t i = 0; i < n; ++i) out += fmt::format("\\u{:04X}", static_cast<unsigned>(i == 0 ? first : 'A'));
      return out;
    };
    std::string longest = "[\n";
    for (int i = 0; i < 1000; ++i) {
      std::string number = fmt::format("{:04d}", i) + std::string(46, 'Z');
      std::string spelled;
      for (char ch : number) spelled += fmt::format("\\u{:04X}", static_cast<unsigned>(ch));
      longest += std::string(i ? ",\n" : "") + "  {\n    \"number\": \"" + spelled + "\",\n    \"comment\": \"" +
                 escaped('C', 255) + "\",\n    \"expiresAt\": \"2099-01-01T00:00:00.123456789+00:00\"\n  }";
    }
    longest += "\n]\n";
    auto taken = b.Do("POST", "/lpr/list/" + bulkID + "/number", root, longest);
    EXPECT_EQ(taken.status, 201) << taken.body.substr(0, 300);
    std::string empties = "[{}";
    while (empties.size() < (8u << 20)) empties += ",{}";
    empties += "]";
    auto refused = b.Do("POST", "/lpr/list/" + bulkID + "/number", root, empties);
    EXPECT_EQ(refused.status, 413) << refused.body.substr(0, 300);
    EXPECT_EQ(b.Int("SELECT count(*) FROM lpr_number WHERE history_time IS NULL AND length(number) = 50 AND lpr_list_id = " +
                    bulkID),
              1000);
    ASSERT_EQ(b.Do("DELETE", "/lpr/list/" + bulkID, root).status, 200);
  }

  // A file beyond the limit, and a workbook cut short.
  auto big = b.Send("POST", path + "/import/csv", root + csv, std::string(11'534'337, 'A'));
  EXPECT_EQ(big.status, 403) << big.body;
  EXPECT_EQ(Key(big), "error.too.big.import.file");
  auto huge = b.Send("POST", path + "/import/csv", root + csv, std::string(17'000'000, 'A'));
  EXPECT_EQ(huge.status, 413) << huge.body;
  auto cut = b.Send("POST", path + "/import/excel", root + "Content-Type: application/octet-stream\r\n",
                    std::string("PK\x03\x04\x14\x00\x00\x00", 8));
  EXPECT_EQ(cut.status, 400) << cut.body;
  EXPECT_EQ(Key(cut), "error.parse.import.file");

  // Workbooks no spreadsheet program writes: rows numbered far apart are read as the rows they
  // are; a part that declares a document type, and rows that each name the last column, are
  // refused within the bound of what a workbook may unpack to.
  const std::string workbook =
      R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
      R"(<sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>)";
  const std::string rels =
      R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
      R"(<Relationship Id="rId1" Type="worksheet" Target="worksheets/s.xml"/></Relationships>)";
  auto book = [&](const std::string& sheet, const std::string& shared) {
    std::vector<std::pair<std::string, std::string>> parts{
        {"xl/workbook.xml", workbook}, {"xl/_rels/workbook.xml.rels", rels}, {"xl/worksheets/s.xml", sheet}};
    if (!shared.empty()) parts.emplace_back("xl/sharedStrings.xml", shared);
    return zc::testing::ZipArchive(parts);
  };
  const std::string entities = zc::testing::NestedEntities(4);
  std::string wide = "<worksheet><sheetData>";
  for (int i = 1; i <= 1000; ++i) wide += R"(<row><c r="XFD)" + std::to_string(i) + R"("><v>1</v></c></row>)";
  wide += "</sheetData></worksheet>";
  const std::string xlsx = "Content-Type: application/octet-stream\r\n";
  auto far = b.Send("POST", path + "/import/excel", root + xlsx,
                    book(R"(<worksheet><sheetData><row r="1"><c t="inlineStr"><is><t>W1</t></is></c></row>)"
                         R"(<row r="18446744073709551615"><c t="inlineStr"><is><t>W2</t></is></c></row></sheetData></worksheet>)",
                         ""));
  ASSERT_EQ(far.status, 201) << far.body;
  EXPECT_EQ(EndedImport(b, root).at("status").as_string(), "done");
  EXPECT_EQ(b.Int("SELECT count(*) FROM lpr_number WHERE history_time IS NULL AND number IN ('W1', 'W2')"), 2);
  auto declared = b.Send("POST", path + "/import/excel", root + xlsx,
                         book("<worksheet><sheetData/></worksheet>", entities + "<sst><si><t>&e4;</t></si></sst>"));
  EXPECT_EQ(declared.status, 400) << declared.body;
  EXPECT_EQ(Key(declared), "error.parse.import.file");
  auto last = b.Send("POST", path + "/import/excel", root + xlsx, book(wide, ""));
  ASSERT_EQ(last.status, 201) << last.body;
  task = EndedImport(b, root);
  EXPECT_EQ(task.at("status").as_string(), "error");
  EXPECT_EQ(bj::serialize(task.at("errors")), R"(["row #1 in sheet 'S': failed to get next row"])");
  ASSERT_EQ(b.Do("DELETE", "/lpr/list/import/task", root).status, 200);
  EXPECT_EQ(b.Int("SELECT count(*) FROM lpr_number WHERE history_time IS NULL AND lpr_list_id = " + std::to_string(id)), 4);
  b.Sql("UPDATE lpr_number SET history_time = now() WHERE number IN ('W1', 'W2')");

  // Numbers added by hand are held to the same text.
  for (const std::string& bad : {std::string(R"([{"number":"A\u0000B"}])"), std::string(R"([{"number":"AB","comment":"x\u0000"}])")}) {
    SCOPED_TRACE(bad);
    auto r = b.Do("POST", path + "/number", root, bad);
    EXPECT_EQ(r.status, 400) << r.body;
  }

  // Another user's list, and a list that is not there.
  const int64_t number = b.Int("SELECT id FROM lpr_number WHERE number = 'LAST'");
  struct Foreign {
    const char* what;
    std::string method, target, body;
    int status;
  } foreign[] = {
      {"an import into it", "POST", path + "/import/csv", "E1\n", 403},
      {"its export", "GET", path + "/csv", "", 403},
      {"its numbers", "GET", path + "/number", "", 403},
      {"a number added", "POST", path + "/number", R"([{"number":"E2"}])", 403},
      {"a number changed", "PATCH", "/lpr/number/" + std::to_string(number), R"({"comment":"mine"})", 403},
      {"a number deleted", "DELETE", "/lpr/number/" + std::to_string(number), "", 403},
      {"the list deleted", "DELETE", path, "", 403},
      {"an import into no list", "POST", "/lpr/list/999999/import/csv", "E1\n", 404},
      {"the export of no list", "GET", "/lpr/list/999999/csv", "", 404},
  };
  for (const auto& f : foreign) {
    SCOPED_TRACE(f.what);
    auto r = f.method == "POST" && f.target.find("/import/") != std::string::npos
                 ? b.Send(f.method, f.target, eve + csv, f.body)
                 : b.Do(f.method, f.target, eve, f.body);
    EXPECT_EQ(r.status, f.status) << r.body;
  }
  EXPECT_EQ(b.Int("SELECT count(*) FROM lpr_number WHERE history_time IS NULL AND lpr_list_id = " + std::to_string(id)), 2);
  EXPECT_EQ(b.Int("SELECT count(*) FROM lpr_number WHERE number = 'LAST' AND comment = 'quoted, comma'"), 1);
  EXPECT_EQ(b.Int("SELECT count(*) FROM lpr_list WHERE history_time IS NULL AND id = " + std::to_string(id)), 1);
}

const std::string kImageSignSecret = "plates-road-upload-sign-secret-32-bytes";

// A multipart body of one part.
std::string OnePart(const std::string& type, const std::string& bytes) {
  return "--plate-boundary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"dir/car.png\"\r\n"
         "Content-Type: " + type + "\r\n\r\n" + bytes + "\r\n--plate-boundary--\r\n";
}

TEST(PlatesAPI, ANumbersReferenceImageThroughTheUploadService) {
  zc::testing::RunningUploader up(kImageSignSecret);
  RunningBackend b(kPlatesWorld, [&](config::Config& c) {
    c.Queue().JetStreamURLs = {NatsURL()};
    c.App().UploaderAddress = up.Address();
    c.Uploader().SignSecret = kImageSignSecret;
  });
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  auto made = b.Do("POST", "/lpr/list", root, R"({"name":"Pictured"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const int64_t list = bj::parse(made.body).at("id").as_int64();
  auto added = b.Do("POST", "/lpr/list/" + std::to_string(list) + "/number", root, R"([{"number":"P1"}])");
  ASSERT_EQ(added.status, 201) << added.body;
  const std::string image = "/lpr/" + std::to_string(bj::parse(added.body).at(0).at("id").as_int64()) + "/image";
  const std::string multipart = root + "Content-Type: multipart/form-data; boundary=plate-boundary\r\n";
  const std::string png = zc::uploader::testing::MakePNGBomb(16, 16);

  EXPECT_EQ(Key(b.Send("POST", image, multipart, OnePart("image/gif", png))),
            "error.lpr.references.image.incorrect.file.format");
  // A body that holds no part of its boundary, or one cut short before its part's headers end: the
  // client's mistake, and the number stays without an image.
  for (const std::string body : {std::string("--plate-boundary\r\n"), std::string("no parts at all"),
                                 std::string("--plate-boundary\r\nContent-Type: image/png\r\n")}) {
    auto refused = b.Send("POST", image, multipart, body);
    EXPECT_EQ(refused.status, 400) << body << ": " << refused.body;
    EXPECT_EQ(Key(refused), "error.bad.request") << refused.body;
  }
  EXPECT_EQ(b.Int("SELECT count(*) FROM lpr_number WHERE number = 'P1' AND file_info_id IS NOT NULL"), 0);
  auto stored = b.Send("POST", image, multipart, OnePart("image/png", png));
  ASSERT_EQ(stored.status, 200) << stored.body;
  EXPECT_EQ(b.Text("SELECT original_name FROM file_info WHERE id = (SELECT file_info_id FROM lpr_number "
                   "WHERE number = 'P1')"),
            "car.png");
  EXPECT_EQ(Key(b.Send("POST", image, multipart, OnePart("image/png", png))), "error.lpr.references.image.already.exists");
  auto page = b.Do("GET", "/lpr/list/" + std::to_string(list) + "/number", root);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_NE(std::string(bj::parse(page.body).at("lprNumber").at(0).at("imagePreviewLink").as_string()).find("/thumbnail"),
            std::string::npos)
      << page.body;
  ASSERT_EQ(b.Do("DELETE", image, root).status, 200);
  EXPECT_EQ(Key(b.Do("DELETE", image, root)), "error.lpr.references.image.not.found");
  EXPECT_EQ(b.Send("POST", image, multipart, OnePart("image/png", std::string(21u << 20, 'x'))).status, 413);
}

}  // namespace
}  // namespace zc::cloud::main
