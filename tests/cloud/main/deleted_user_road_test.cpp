// A deleted user's watch lists through the started back end over HTTP: users who own plate lists
// and face lists shared with a domain's nodes are deleted on each road a client has (one user,
// several users and one's own account over API version 3, the provisioning peer's
// service-to-service call, the SCIM peer of the brevik edition); their lists go and their
// bindings close, the domain's VMS servers are told to fetch the plate lists again, and the lists
// of a user who stays are untouched.
#include <boost/json.hpp>

#include "started_backend.h"

namespace zc::cloud::main {
namespace {

namespace bj = boost::json;

const std::string kServiceToken(40, 'd');
const std::string kScimToken(32, 's');

// Root may delete users; Ann, Bob, Cid and Eve are deleted, Dan stays. Each owns one plate list
// (with a number) bound to the domain's own node and one face list bound to the group above it.
const char* kDeletedUsersWorld = R"SQL(
INSERT INTO users (id, name, surname, password, email, zn_password, locale, create_time) VALUES
  (101, 'Root', '', 'h', 'root@example.com', '', 'en', now()),
  (102, 'Ann', '', 'h', 'ann@example.com', '', 'en', now()), (103, 'Bob', '', 'h', 'bob@example.com', '', 'en', now()),
  (104, 'Cid', '', 'h', 'cid@example.com', '', 'en', now()), (105, 'Dan', '', 'h', 'dan@example.com', '', 'en', now()),
  (106, 'Eve', '', 'h', 'eve@example.com', '', 'en', now());
INSERT INTO user_nodes (id, path, name, user_id) VALUES
  (21, '1.u101', 'root@example.com', 101), (22, '1.u102', 'ann@example.com', 102),
  (23, '1.u103', 'bob@example.com', 103), (24, '1.u104', 'cid@example.com', 104),
  (25, '1.u105', 'dan@example.com', 105), (26, '1.u106', 'eve@example.com', 106);
INSERT INTO global_roles (id, uid, name, permissions, rank) VALUES
  (10, '00000000-0000-4000-8000-000000000010', 'user-admin', '"deleteUsers"=>""', 100);
INSERT INTO user_groups (id, name, global_role_id) VALUES (60, 'UserAdmins', 10);
INSERT INTO users_user_groups (user_id, user_group_id) VALUES (101, 60);
INSERT INTO domain (id, create_time, name, mm_size, create_user_id) VALUES (201, now(), 'North', 0, 101);
INSERT INTO domain_nodes (id, path, name, domain_id) VALUES
  (10, '1.1', 'North group', NULL), (11, '1.1.d201', 'North', 201);
)SQL";

// One plate list with a number bound to node 11 and one face list bound to node 10, owned by the
// user.
std::string ListsOf(int64_t user) {
  const std::string u = std::to_string(user);
  return "WITH l AS (INSERT INTO lpr_list (owner_id, name) VALUES (" + u + ", 'Gate of " + u +
         "') RETURNING id, vms_id), n AS (INSERT INTO lpr_number (number, lpr_list_id, lpr_list_vms_id) "
         "SELECT 'A" + u + "', id, vms_id FROM l) "
         "INSERT INTO lpr_list_domain_node_bind (lpr_list_id, domain_node_id, create_time) "
         "SELECT id, 11, now() FROM l;"
         "WITH f AS (INSERT INTO face_list (owner_id, name) VALUES (" + u + ", 'Faces of " + u + "') RETURNING id) "
         "INSERT INTO face_list_domain_node_bind (face_list_id, domain_node_id, create_time) "
         "SELECT id, 10, now() FROM f;";
}

// What is live of the user's lists: plate lists, their numbers, their bindings, face lists, their
// bindings.
std::string LiveOf(RunningBackend& b, int64_t user) {
  const std::string u = std::to_string(user);
  return b.Text(
      "SELECT (SELECT count(*) FROM lpr_list WHERE owner_id = " + u + " AND history_time IS NULL) || '|' || "
      "(SELECT count(*) FROM lpr_number n JOIN lpr_list l ON l.id = n.lpr_list_id WHERE l.owner_id = " + u +
      " AND n.history_time IS NULL) || '|' || "
      "(SELECT count(*) FROM lpr_list_domain_node_bind b JOIN lpr_list l ON l.id = b.lpr_list_id "
      "WHERE l.owner_id = " + u + " AND b.history_time IS NULL) || '|' || "
      "(SELECT count(*) FROM face_list WHERE owner_id = " + u + " AND history_time IS NULL) || '|' || "
      "(SELECT count(*) FROM face_list_domain_node_bind b JOIN face_list l ON l.id = b.face_list_id "
      "WHERE l.owner_id = " + u + " AND b.history_time IS NULL)");
}

// Waits up to 30 s for the user's lists to be gone; what is left of them.
std::string GoneOf(RunningBackend& b, int64_t user) {
  std::string live;
  for (int i = 0; i < 3000; ++i) {
    live = LiveOf(b, user);
    if (live == "0|0|0|0|0") break;
    std::this_thread::sleep_for(10ms);
  }
  return live;
}

TEST(StartedBackend, ADeletedUsersWatchListsGoOnEveryRoadThatDeletesHim) {
  RunningBackend b(kDeletedUsersWorld, [](config::Config& c) {
    c.Queue().JetStreamURLs = {NatsURL()};
    c.App().InternalAPIToken = kServiceToken;
  });
  for (int64_t u : {102, 103, 104, 105, 106}) b.Sql(ListsOf(u));
  ASSERT_EQ(LiveOf(b, 102), "1|1|1|1|1");
  SubjectReader announced("deleted-user-road-sync", "reroz.domain.needlprsync");
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);

  // One user over API version 3; a request that names nobody deletes nobody.
  EXPECT_EQ(b.Do("DELETE", "/users/987654", root).status, 404);
  auto one = b.Do("DELETE", "/users/102", root);
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(GoneOf(b, 102), "0|0|0|0|0");

  // Several users over API version 3 (one here, so that the others stay for the next road).
  auto many = b.Do("DELETE", "/users", root, R"({"userIds":[103]})");
  ASSERT_EQ(many.status, 200) << many.body;
  EXPECT_EQ(GoneOf(b, 103), "0|0|0|0|0");

  // One's own account over API version 3.
  auto own = b.Do("DELETE", "/me", b.Bearer(b.Login(106, "eve-web").AccessToken));
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(GoneOf(b, 106), "0|0|0|0|0");

  // The provisioning peer's call, which the older layer's user service serves (relayed, so that
  // only the service's token admits it).
  const std::string relayed = "X-Forwarded-For: 203.0.113.9\r\n";
  EXPECT_EQ(b.Raw("DELETE", "/zc/v1/roder/user/104", relayed).status, 401) << "the call needs the service's token";
  EXPECT_EQ(LiveOf(b, 104), "1|1|1|1|1");
  auto peer = b.Raw("DELETE", "/zc/v1/roder/user/104", relayed + "X-Service-Token: " + kServiceToken + "\r\n");
  ASSERT_EQ(peer.status, 200) << peer.body;
  EXPECT_EQ(GoneOf(b, 104), "0|0|0|0|0");

  // Each list's binding was closed once, and Dan's lists are as they were.
  EXPECT_EQ(b.Int("SELECT count(*) FROM lpr_list_domain_node_bind b JOIN lpr_list l ON l.id = b.lpr_list_id "
                  "WHERE l.owner_id IN (102, 103, 104, 106) AND b.history_time IS NOT NULL"),
            4);
  EXPECT_EQ(LiveOf(b, 105), "1|1|1|1|1");
  EXPECT_EQ(b.Int("SELECT count(*) FROM users WHERE id IN (102, 103, 104, 106) AND history_time IS NOT NULL"), 4);
  // The domain's VMS servers are told to fetch the plate lists again.
  auto sent = announced.Collect([](const std::vector<std::string>& seen) { return seen.size() >= 4; });
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(),
                          [](const std::string& m) { return m.find("\"domainIds\":[201]") != std::string::npos; }),
            4)
      << ::testing::PrintToString(sent);
}

TEST(StartedBackend, AUserTheSCIMPeerDeletesLosesHisWatchLists) {
  RunningBackend b(kDeletedUsersWorld, [](config::Config& c) {
    c.App().AppProjectName = "brevik";
    c.App().BrevikScimProxyToken = kScimToken;
  });
  const std::string peer = "X-Scim-Proxy-Token: " + kScimToken + "\r\nX-SSL-Client-Verify: SUCCESS\r\n";
  auto made = b.Raw("POST", "/api/scim/Users", peer,
                  R"({"schemas":["urn:ietf:params:scim:schemas:core:2.0:User"],"userName":"zed",)"
                  R"("name":{"givenName":"Zed","familyName":"Zeta"},)"
                  R"("emails":[{"value":"zed@example.com","type":"external"}],"active":true})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id(bj::parse(made.body).at("id").as_string());
  const int64_t zed = std::stoll(id);
  b.Sql(ListsOf(zed));
  b.Sql(ListsOf(105));
  ASSERT_EQ(LiveOf(b, zed), "1|1|1|1|1");

  EXPECT_EQ(b.Raw("DELETE", "/api/scim/Users/" + id, "X-Scim-Proxy-Token: " + kScimToken + "\r\n").status, 401);
  EXPECT_EQ(LiveOf(b, zed), "1|1|1|1|1");
  auto gone = b.Raw("DELETE", "/api/scim/Users/" + id, peer);
  ASSERT_EQ(gone.status, 204) << gone.body;
  EXPECT_EQ(GoneOf(b, zed), "0|0|0|0|0");
  EXPECT_EQ(LiveOf(b, 105), "1|1|1|1|1");
  // Deleting him again finds nobody and changes nothing.
  EXPECT_EQ(b.Raw("DELETE", "/api/scim/Users/" + id, peer).status, 404);
  EXPECT_EQ(LiveOf(b, 105), "1|1|1|1|1");
}

}  // namespace
}  // namespace zc::cloud::main
