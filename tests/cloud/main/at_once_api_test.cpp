// Operations sent at the same moment through the started back end over HTTP: of a unique thing
// asked for many times at once exactly one is made and the others are refused as a duplicate is
// refused one at a time; a change that meets another change of the same rows leaves them as one of
// the two orders would.
#include <boost/json.hpp>

#include <future>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include "common/pg/pool.h"
#include "common/pg/tx.h"
#include "started_backend.h"
#include "support/held_transaction.h"
#include "support/system.h"

namespace zc::cloud::main {
namespace {

namespace bj = boost::json;

// root holds every global right and owns the plate list 'Gate'; 'Staff' is the default group,
// 'Night' a group to delete, cid a user to put into it, dan one to change.
const char* kAtOnceWorld = R"SQL(
INSERT INTO users (id, name, surname, password, email, zn_password, locale, create_time) VALUES
  (101, 'Root', '', 'h', 'root@example.com', '', 'en', now()),
  (104, 'Cid', '', 'h', 'cid@example.com', '', 'en', now()),
  (105, 'Dan', '', 'h', 'dan@example.com', '', 'en', now());
INSERT INTO user_nodes (id, path, name, user_id) VALUES (21, '1.u101', 'root@example.com', 101),
  (24, '1.u104', 'cid@example.com', 104), (25, '1.u105', 'dan@example.com', 105);
INSERT INTO user_groups (id, name, global_role_id)
  SELECT 60, 'Admins', id FROM global_roles WHERE uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e';
INSERT INTO user_groups (id, name, global_role_id, is_default)
  SELECT 63, 'Staff', id, true FROM global_roles WHERE uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e';
INSERT INTO user_groups (id, name, global_role_id)
  SELECT 64, 'Night', id FROM global_roles WHERE uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e';
INSERT INTO users_user_groups (user_id, user_group_id) VALUES (101, 60);
INSERT INTO lpr_list (id, owner_id, name) VALUES (70, 101, 'Gate');
)SQL";

constexpr int kAtOnce = 16;

std::string KeyOf(const std::string& body) {
  bj::error_code ec;
  auto v = bj::parse(body, ec);
  if (ec || !v.is_object() || !v.as_object().contains("key")) return "";
  return std::string(v.as_object().at("key").as_string());
}

// The same creation sent kAtOnce times at once, the i-th body made by body(i): the answers'
// statuses with their error keys ("200" for a success), counted.
std::map<std::string, int> AtOnce(RunningBackend& b, const std::string& auth, const std::string& path,
                                  const std::function<std::string(int)>& body) {
  std::vector<std::future<http::testing::Response>> sent;
  for (int i = 0; i < kAtOnce; ++i) {
    sent.push_back(std::async(std::launch::async, [&, i] { return b.Do("POST", path, auth, body(i)); }));
  }
  std::map<std::string, int> seen;
  for (auto& f : sent) {
    auto r = f.get();
    seen[r.status < 300 ? std::to_string(r.status) : fmt::format("{} {}", r.status, KeyOf(r.body))]++;
  }
  return seen;
}

TEST(AtOnce, AUserMadeManyTimesAtOnceIsMadeOnceAndTheOthersAreRefusedAsDuplicates) {
  RunningBackend b(kAtOnceWorld, [](config::Config& c) { c.Queue().JetStreamURLs = {NatsURL()}; });
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  struct Row {
    const char* name;
    std::function<std::string(int)> body;
    std::string duplicate;
    const char* made;  // the rows that show the one user made
  } rows[] = {
      {"one login in two letter cases",
       [](int i) { return fmt::format(R"({{"login":"{}@example.com","password":"Race-Passw0rd!x"}})", i % 2 ? "Eve" : "eve"); },
       "400 error.user.already.exists", "SELECT count(*) FROM users WHERE email = 'eve@example.com'"},
      {"one phone number under sixteen logins",
       [](int i) {
         return fmt::format(R"({{"login":"phone{}@example.com","password":"Race-Passw0rd!x","phoneNumber":"+4915550001"}})", i);
       },
       "400 error.phone.number.already.exist", "SELECT count(*) FROM users WHERE phone_number = '+4915550001'"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto seen = AtOnce(b, root, "/users", r.body);
    EXPECT_EQ(seen, (std::map<std::string, int>{{"200", 1}, {r.duplicate, kAtOnce - 1}}));
    EXPECT_EQ(b.Int(r.made), 1);
  }
}

// Holds a transaction of its own on the back end's database from construction to Commit.
class HeldChange : public zc::testing::HeldTransaction {
 public:
  HeldChange(RunningBackend& b, const std::string& sql) : HeldTransaction(b.Config().Db().URL, sql), b_(b) {}
  // Whether `waiting` sessions of the database wait for a lock (the one this change holds, or one
  // that a session waiting for it holds).
  bool Met(int waiting = 1) {
    return zc::testing::Eventually([&] {
      return b_.Int("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = current_database()") ==
             waiting;
    });
  }

 private:
  RunningBackend& b_;
};

// An add code asked for while another request of the same user is making one: both answer the
// one code made.
TEST(AtOnce, AnAddCodeAskedForWhileOneIsBeingMadeIsThatCode) {
  RunningBackend b(kAtOnceWorld, [](config::Config& c) { c.Queue().JetStreamURLs = {NatsURL()}; });
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  HeldChange making(b, "INSERT INTO domain_add_token (user_id, create_time, token) VALUES (101, now(), 'held-code')");
  http::testing::Response asked;
  std::thread ask([&] { asked = b.Do("POST", "/domainAddTokens", root); });
  const bool met = making.Met();
  making.Commit();
  ask.join();
  ASSERT_TRUE(met) << "the request did not meet the code being made";
  ASSERT_EQ(asked.status, 200) << asked.body;
  EXPECT_NE(asked.body.find(R"("token":"held-code")"), std::string::npos) << asked.body;
  EXPECT_EQ(b.Int("SELECT count(*) FROM domain_add_token WHERE user_id = 101"), 1);

  // Sixteen at once once that code is used up: one new code, the same in every answer.
  b.Sql("DELETE FROM domain_add_token");
  std::vector<std::future<http::testing::Response>> sent;
  for (int i = 0; i < kAtOnce; ++i) {
    sent.push_back(std::async(std::launch::async, [&] { return b.Do("POST", "/domainAddTokens", root); }));
  }
  std::set<std::string> codes;
  for (auto& f : sent) {
    auto r = f.get();
    ASSERT_EQ(r.status, 200) << r.body;
    codes.insert(std::string(bj::parse(r.body).at("token").as_string()));
  }
  EXPECT_EQ(codes.size(), 1u);
  EXPECT_EQ(b.Int("SELECT count(*) FROM domain_add_token WHERE user_id = 101"), 1);
}

// A phone number given to a user while another change is giving it to someone else: refused as
// taken once that change commits, as it would be refused after it.
TEST(AtOnce, APhoneNumberTakenByAChangeUnderWayIsRefusedAsTaken) {
  RunningBackend b(kAtOnceWorld, [](config::Config& c) { c.Queue().JetStreamURLs = {NatsURL()}; });
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  HeldChange other(b, "UPDATE users SET phone_number = '+4915550009' WHERE id = 104");
  http::testing::Response changed;
  std::thread change([&] { changed = b.Do("PATCH", "/users/105", root, R"({"phoneNumber":"+4915550009"})"); });
  const bool met = other.Met();
  other.Commit();
  change.join();
  ASSERT_TRUE(met) << "the change did not meet the other";
  EXPECT_EQ(changed.status, 400) << changed.body;
  EXPECT_EQ(KeyOf(changed.body), "error.phone.number.already.exist");
  EXPECT_EQ(b.Text("SELECT coalesce(phone_number, '') FROM users WHERE id = 105"), "");
}

// A change of a plate list that finds the list changed by another since it began is applied
// after that other one, not refused.
TEST(AtOnce, AChangeOfAListThatMeetsAnotherIsAppliedAfterIt) {
  RunningBackend b(kAtOnceWorld, [](config::Config& c) { c.Queue().JetStreamURLs = {NatsURL()}; });
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  HeldChange other(b, "UPDATE lpr_list SET description = 'by another' WHERE id = 70");
  http::testing::Response renamed;
  std::thread rename([&] { renamed = b.Do("PATCH", "/lpr/list/70", root, R"({"name":"Gate 2"})"); });
  const bool met = other.Met();
  other.Commit();
  rename.join();
  ASSERT_TRUE(met) << "the change did not meet the other";
  EXPECT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(b.Text("SELECT name || '|' || description FROM lpr_list WHERE id = 70"), "Gate 2|by another");

  // Sixteen changes of it at once: each answered 200, and one of them is the list's state.
  std::vector<std::future<http::testing::Response>> sent;
  for (int i = 0; i < kAtOnce; ++i) {
    sent.push_back(std::async(std::launch::async, [&, i] {
      return b.Do("PATCH", "/lpr/list/70", root, fmt::format(R"({{"description":"change {}"}})", i));
    }));
  }
  for (auto& f : sent) {
    auto r = f.get();
    EXPECT_EQ(r.status, 200) << r.body;
  }
  EXPECT_THAT(b.Text("SELECT description FROM lpr_list WHERE id = 70"), ::testing::StartsWith("change "));

  // One that meets the list's deletion leaves it deleted and is answered as one of a missing list.
  HeldChange deletion(b, "UPDATE lpr_list SET history_time = now() WHERE id = 70");
  http::testing::Response late;
  std::thread change([&] { late = b.Do("PATCH", "/lpr/list/70", root, R"({"name":"Gate 3"})"); });
  const bool metDeletion = deletion.Met();
  deletion.Commit();
  change.join();
  ASSERT_TRUE(metDeletion) << "the change did not meet the deletion";
  EXPECT_EQ(late.status, 404) << late.body;
  EXPECT_EQ(KeyOf(late.body), "error.lpr.list.not.found");
  EXPECT_EQ(b.Text("SELECT name || '|' || (history_time IS NULL) FROM lpr_list WHERE id = 70"), "Gate 2|false");
}

// A user put into a group while the group is being deleted: the addition's link is held open
// while the deletion runs, as a slower addition holds it. The user ends in the default group, as
// a member of the group would, and no link to the deleted group stays.
TEST(AtOnce, AUserPutIntoAGroupAsItIsDeletedMovesToTheDefaultGroup) {
  RunningBackend b(kAtOnceWorld, [](config::Config& c) { c.Queue().JetStreamURLs = {NatsURL()}; });
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);

  HeldChange adding(b, "INSERT INTO users_user_groups (user_id, user_group_id) SELECT 104, g.id "
                      "FROM user_groups g WHERE g.id = 64 AND g.history_time IS NULL FOR SHARE OF g");
  http::testing::Response deleted;
  std::thread deletion([&] { deleted = b.Do("DELETE", "/user-groups/64", root); });
  const bool waited = adding.Met();
  adding.Commit();
  deletion.join();
  ASSERT_TRUE(waited) << "the deletion did not meet the addition";
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(b.Text("SELECT string_agg(user_group_id::text, ',' ORDER BY user_group_id) FROM users_user_groups "
                   "WHERE user_id = 104"),
            "63");
  EXPECT_EQ(b.Int("SELECT count(*) FROM users_user_groups WHERE user_group_id = 64"), 0);

  // Once the group is gone, a user put into it is refused and linked to nothing.
  auto late = b.Do("POST", "/user-groups/users", root, R"([{"userID":104,"groupID":64}])");
  EXPECT_EQ(late.status / 100, 4) << late.body;
  EXPECT_EQ(b.Int("SELECT count(*) FROM users_user_groups WHERE user_group_id = 64"), 0);
}

// A plate number added while the list is being deleted: refused as a number of no list once the
// deletion commits, and no number stays live in the deleted list. Numbers added to one list at the
// same moment are all added.
TEST(AtOnce, ANumberAddedToAListAsItIsDeletedIsRefusedAndNotKept) {
  RunningBackend b(kAtOnceWorld, [](config::Config& c) { c.Queue().JetStreamURLs = {NatsURL()}; });
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  auto many = AtOnce(b, root, "/lpr/list/70/number", [](int i) { return fmt::format(R"([{{"number":"AT{}"}}])", i); });
  EXPECT_EQ(many, (std::map<std::string, int>{{"201", kAtOnce}}));
  EXPECT_EQ(b.Int("SELECT count(*) FROM lpr_number WHERE lpr_list_id = 70 AND history_time IS NULL"), kAtOnce);

  HeldChange deletion(b, "UPDATE lpr_number SET history_time = now() WHERE lpr_list_id = 70 AND history_time IS NULL; "
                         "UPDATE lpr_list SET history_time = now() WHERE id = 70");
  http::testing::Response added;
  std::thread add([&] { added = b.Do("POST", "/lpr/list/70/number", root, R"([{"number":"LATE1"}])"); });
  const bool met = deletion.Met();
  deletion.Commit();
  add.join();
  EXPECT_TRUE(met) << "the add did not meet the deletion";
  EXPECT_EQ(added.status, 404) << added.body;
  EXPECT_EQ(KeyOf(added.body), "error.lpr.list.not.found");
  EXPECT_EQ(b.Int("SELECT count(*) FROM lpr_number WHERE lpr_list_id = 70 AND history_time IS NULL"), 0);
}

// A file of plate numbers imported, and a number moved, into a list while it is being deleted: the
// import's task ends in error naming the list gone, the move is refused as one into no list, and
// the deleted list keeps no live number.
TEST(AtOnce, AnImportOrAMoveIntoAListAsItIsDeletedLeavesNoLiveNumberInIt) {
  RunningBackend b(kAtOnceWorld, [](config::Config& c) { c.Queue().JetStreamURLs = {NatsURL()}; });
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  const auto deletionOf = [](const std::string& id) {
    return "UPDATE lpr_number SET history_time = now() WHERE lpr_list_id = " + id +
           " AND history_time IS NULL; UPDATE lpr_list SET history_time = now() WHERE id = " + id;
  };
  const auto live = [&](const std::string& id) {
    return b.Int("SELECT count(*) FROM lpr_number WHERE history_time IS NULL AND lpr_list_id = " + id);
  };
  {
    SCOPED_TRACE("an import");
    const std::string id = b.Text("INSERT INTO lpr_list (owner_id, name) VALUES (101, 'Imported') RETURNING id::text");
    HeldChange deletion(b, deletionOf(id));
    auto started = b.Send("POST", "/lpr/list/" + id + "/import/csv", root + "Content-Type: text/csv\r\n", "S1\nS2\n");
    ASSERT_EQ(started.status, 201) << started.body;
    const bool met = deletion.Met();
    deletion.Commit();
    EXPECT_TRUE(met) << "the import did not meet the deletion";
    http::testing::Response task;
    EXPECT_TRUE(zc::testing::Eventually([&] {
      task = b.Do("GET", "/lpr/list/import/task", root);
      return task.status == 200 && task.body.find(R"("status":"running")") == std::string::npos;
    })) << task.body;
    EXPECT_EQ(task.body,
              R"({"errors":["lpr list not found: the list was deleted during the import"],"status":"error"})" "\n");
    EXPECT_EQ(live(id), 0);
  }
  {
    SCOPED_TRACE("a move");
    const std::string from = b.Text("INSERT INTO lpr_list (owner_id, name) VALUES (101, 'From') RETURNING id::text");
    const std::string to = b.Text("INSERT INTO lpr_list (owner_id, name) VALUES (101, 'To') RETURNING id::text");
    auto added = b.Do("POST", "/lpr/list/" + from + "/number", root, R"([{"number":"MOVED1"}])");
    ASSERT_EQ(added.status, 201) << added.body;
    const std::string number =
        b.Text("SELECT id::text FROM lpr_number WHERE history_time IS NULL AND lpr_list_id = " + from);
    HeldChange deletion(b, deletionOf(to));
    http::testing::Response moved;
    std::thread move([&] {
      moved = b.Do("POST", "/lpr/move", root, R"({"listId":)" + to + R"(,"lprIds":[)" + number + "]}");
    });
    const bool met = deletion.Met();
    deletion.Commit();
    move.join();
    EXPECT_TRUE(met) << "the move did not meet the deletion";
    EXPECT_EQ(moved.status, 404) << moved.body;
    EXPECT_EQ(KeyOf(moved.body), "error.not.found.destination.list");
    EXPECT_EQ(live(to), 0);
    EXPECT_EQ(live(from), 1);
  }
}

// A write sent while another transaction holds the same row made and not yet committed.
struct WhileHeld {
  const char* name;
  std::string held;  // the other request's row, not yet committed
  std::string auth, method, path, body;
  std::string state;  // the row once both are in
  std::string want;
};

// Each write meets its held row, is answered 200 once that commits, and leaves the state wanted.
void WriteEachWhileHeld(RunningBackend& b, const std::vector<WhileHeld>& rows) {
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    HeldChange other(b, r.held);
    http::testing::Response set;
    std::thread change([&] { set = b.Do(r.method, r.path, r.auth, r.body); });
    const bool met = other.Met();
    other.Commit();
    change.join();
    ASSERT_TRUE(met) << "the change did not meet the other";
    EXPECT_EQ(set.status, 200) << set.body;
    EXPECT_EQ(b.Text(r.state), r.want);
  }
}

// A domain's subscription, custom field or name of a directory set while another request is
// making the same row: the change is applied over the other one once that commits, not answered as
// an internal failure.
TEST(AtOnce, ASubscriptionFieldOrDirectoryNameSetWhileAnotherMakesItIsAppliedAfterIt) {
  RunningBackend b(kAtOnceWorld, [](config::Config& c) { c.Queue().JetStreamURLs = {NatsURL()}; });
  b.Sql("UPDATE global_roles SET permissions = '\"createManagedDomains\"=>\"\"' "
        "WHERE uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e'");
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  auto made = b.Do("POST", "/domains/managed", root, R"({"domainManagedFields":[{"id":5,"value":"Plant"}]})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = std::to_string(b.Int("SELECT id FROM domain WHERE name = 'Plant'"));
  // A VMS's domain and a directory it reads users from.
  b.Sql("INSERT INTO domain (id, create_user_id, create_time, name, mm_size, type) "
        "VALUES (302, 101, now(), 'Office', 0, 'vms/on-site');"
        "INSERT INTO ldap_sources (id, source_name, ldap_server_network_name, port, admin_name, search_base_dn, "
        "search_filter, ldap_attr_user_login, ldap_attr_dn) VALUES (80, 'Corp', 'ldap.example.com', 389, "
        "'cn=admin', 'dc=example', '(objectClass=person)', 'uid', 'dn')");
  WriteEachWhileHeld(b, {
      {"a subscription",
       "INSERT INTO domain_subscriptions (user_id, domain_id, type) VALUES (101, " + id + ", 'sms')", root, "POST",
       "/domains/subscriptions",
       R"({"userId":101,"domainId":)" + id + R"(,"type":"email","subscribeOnDetectors":true})",
       "SELECT count(*) || ' ' || min(type) || ' ' || bool_and(subscribe_on_detectors) FROM domain_subscriptions "
       "WHERE domain_id = " + id,
       "1 email true"},
      {"a custom field", "INSERT INTO domain_fields_values (field_id, domain_id, value) VALUES (2, " + id + ", 'held')",
       root, "PUT", "/domains/" + id + "/fields", R"({"domainManagedFields":[{"id":2,"value":"SN-9"}]})",
       "SELECT count(*) || ' ' || min(value) FROM domain_fields_values WHERE field_id = 2 AND domain_id = " + id,
       "1 SN-9"},
      {"the name a VMS knows a directory by",
       "INSERT INTO ldap_sources_domain_vms_uid (domain_id, source_id, vms_uid) VALUES (302, 80, 'held')",
       DomainBearer(b, 302), "PUT", "/ldap/vmsuid", R"({"Id":80,"vmsUID":"vms-7"})",
       "SELECT count(*) || ' ' || min(vms_uid) FROM ldap_sources_domain_vms_uid WHERE domain_id = 302", "1 vms-7"},
  });
}

// A sign-in of a client while another sign-in of the same client and user (one that does not wait
// for the user's sessions, as a second factor's does not) is writing its session, and a VMS
// server's report of the versions it took while another report of the same server is being
// written: each is applied over the other once that commits, not answered as an internal failure.
TEST(AtOnce, ASessionOrServerVersionWrittenWhileAnotherMakesItIsAppliedAfterIt) {
  RunningBackend b(kAtOnceWorld, [](config::Config& c) { c.Queue().JetStreamURLs = {NatsURL()}; });
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  auto made = b.Do("POST", "/users", root, R"({"login":"sue@example.com","password":"Race-Passw0rd!x"})");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string sue = std::to_string(b.Int("SELECT id FROM users WHERE email = 'sue@example.com'"));
  b.Sql("INSERT INTO domain (id, create_user_id, create_time, name, mm_size, type) "
        "VALUES (303, 101, now(), 'Depot', 0, 'vms/on-site')");
  const auto vms = DomainBearer(b, 303);
  WriteEachWhileHeld(b, {
      {"a session of one client and user",
       "INSERT INTO user_session (client_id, client_type, refresh_token, ip, expires_at, user_id, started_at) "
       "VALUES ('cli', 'web', 'held', '10.0.0.9', now() + interval '1 day', " + sue + ", now() - interval '1 hour')",
       "", "POST", "/users/login", R"({"email":"sue@example.com","password":"Race-Passw0rd!x","clientID":"cli"})",
       // The other sign-in's session goes on, under this sign-in's token, from its start.
       "SELECT count(*) || ' ' || bool_and(refresh_token <> 'held') || ' ' || "
       "bool_and(started_at < now() - interval '30 minutes') FROM user_session WHERE user_id = " + sue,
       "1 true true"},
      {"the version of the faces a server took",
       "INSERT INTO zn_sync_faces (domain_id, domain_version, server_name) VALUES (303, '2026-01-01', 'srv-1')",
       vms, "POST", "/faces/status", R"({"serverName":"srv-1","version":"20261231T120000"})",
       "SELECT count(*) || ' ' || min(domain_version)::text FROM zn_sync_faces WHERE domain_id = 303",
       "1 2026-12-31 12:00:00"},
      {"the version of the plates a server took",
       "INSERT INTO zn_sync_lpr (domain_id, domain_version, server_name) VALUES (303, '2026-01-01Z', 'srv-1')",
       vms, "POST", "/lpr/status", R"({"serverName":"srv-1","version":"2026-12-31T12:00:00Z"})",
       "SELECT count(*) || ' ' || bool_and(domain_version = '2026-12-31T12:00:00Z') FROM zn_sync_lpr "
       "WHERE domain_id = 303",
       "1 true"},
  });
}

// A VMS asks for its domain's first key pair while the domain's row is being changed (its online
// report writes the version): the pair is made once the change commits, and the change is kept.
TEST(AtOnce, AFirstKeyPairAskedForWhileTheDomainChangesIsMadeAfterTheChange) {
  RunningBackend b(kAtOnceWorld, [](config::Config& c) { c.Queue().JetStreamURLs = {NatsURL()}; });
  b.Sql("INSERT INTO domain (id, create_user_id, create_time, name, mm_size, type) "
        "VALUES (301, 101, now(), 'Keyed', 0, 'vms/on-site')");
  HeldChange online(b, R"(UPDATE domain SET vms_version = '{"version":"4.6.1"}' WHERE id = 301)");
  http::testing::Response asked;
  std::thread ask([&] { asked = b.Do("PUT", "/domains/301/publickey", DomainBearer(b, 301)); });
  const bool met = online.Met();
  online.Commit();
  ask.join();
  ASSERT_TRUE(met) << "the request did not meet the change";
  ASSERT_EQ(asked.status, 200) << asked.body;
  const auto key = std::string(bj::parse(asked.body).at("publicKey").as_string());
  EXPECT_FALSE(key.empty());
  EXPECT_EQ(b.Text("SELECT public_key FROM domain WHERE id = 301"), key);
  EXPECT_EQ(b.Text("SELECT vms_version::json->>'version' FROM domain WHERE id = 301"), "4.6.1");
}

// A domain deleted while a move of its node is under way (the tree's lock and the node held, the
// move about to record the change for the domain's row): the deletion waits for the move and then
// deletes, where it took the domain's row first and deadlocked with it.
TEST(AtOnce, ADomainDeletedWhileItsNodeIsMovedWaitsForTheMove) {
  RunningBackend b(kAtOnceWorld, [](config::Config& c) { c.Queue().JetStreamURLs = {NatsURL()}; });
  b.Sql("INSERT INTO domain (id, create_user_id, create_time, name, mm_size, type) "
        "VALUES (302, 101, now(), 'Moving', 0, 'vms/on-site');"
        "INSERT INTO domain_nodes (id, path, name, domain_id, is_hidden) VALUES (32, '1.d302', 'Moving', 302, false);"
        "INSERT INTO role_nodes (id, path, name, vms_role_name, permissions) VALUES "
        "(40, '1.40', 'remover', 'remover', '\"delete\"=>\"\"');"
        "INSERT INTO policies (tree_users_id, tree_domains_id, tree_roles_id, from_time, user_node_path, domain_node_path) "
        "VALUES (21, 32, 40, now() - interval '1 day', '1.u101', '1.d302');"
        "INSERT INTO direct_policies (policy_id, user_id, domain_id, role_id) "
        "SELECT id, 101, 302, 40 FROM policies WHERE tree_domains_id = 32");
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  HeldChange move(b, "SELECT pg_advisory_xact_lock(hashtextextended('domain_nodes', 0)); "
                     "UPDATE domain_nodes SET name = name WHERE domain_id = 302");
  http::testing::Response deleted;
  std::thread deletion([&] { deleted = b.Do("DELETE", "/users/domains/302", root); });
  const bool met = move.Met();
  Error moved = move.Run("SELECT 1 FROM domain WHERE id = 302 FOR KEY SHARE");
  move.Commit();
  deletion.join();
  ASSERT_TRUE(met) << "the deletion did not meet the move";
  EXPECT_FALSE(moved) << moved.Message();
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(b.Int("SELECT count(*) FROM domain WHERE id = 302 AND history_time IS NULL"), 0);
  EXPECT_EQ(b.Int("SELECT count(*) FROM domain_nodes WHERE domain_id = 302 AND history_time IS NULL"), 0);
}

// A domain's node moved while a grant on it replaces the user's policy there: the grant has closed
// the policy in force and waits to open the new one (for an overlapping opening of the same pair,
// held open here and then undone), and the move comes in between. The move waits for the grant,
// which holds the node from before it closed anything, and then carries the new policy to the
// node's new path. It took the node first and waited for the closed policy, the new policy's
// reference then waited for the node, and the move was undone as a deadlock (500).
TEST(AtOnce, ADomainNodeMovedWhileAGrantOnItReplacesAPolicyWaitsForTheGrant) {
  RunningBackend b(kAtOnceWorld, [](config::Config& c) { c.Queue().JetStreamURLs = {NatsURL()}; });
  b.Sql("INSERT INTO domain (id, create_user_id, create_time, name, mm_size, type) "
        "VALUES (303, 101, now(), 'Tenant', 0, 'vms/on-site');"
        "INSERT INTO domain_nodes (id, path, name, domain_id, is_hidden) VALUES "
        "(33, '1.1', 'East', NULL, false), (34, '1.2', 'West', NULL, false), (35, '1.1.d303', 'Tenant', 303, false);"
        // Cid is an operator of the domain from yesterday for another hour.
        "INSERT INTO policies (id, tree_users_id, tree_domains_id, tree_roles_id, from_time, to_time, user_node_path, "
        "domain_node_path) VALUES (900, 24, 35, 2, now() - interval '1 day', now() + interval '1 hour', '1.u104', "
        "'1.1.d303');"
        "INSERT INTO direct_policies (policy_id, user_id, domain_id, role_id) VALUES (900, 104, 303, 2)");
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  // An opening for Cid on the node from tomorrow, uncommitted: the grant's own opening, which
  // overlaps it, waits for it once the grant has closed policy 900. Its references are not
  // checked, so that it holds neither the node nor Cid's node.
  std::optional<HeldChange> opening;
  opening.emplace(b, "SET LOCAL session_replication_role = replica; "
                     "INSERT INTO policies (tree_users_id, tree_domains_id, tree_roles_id, from_time, user_node_path, "
                     "domain_node_path) VALUES (24, 35, 2, now() + interval '1 day', '1.u104', '1.1.d303')");
  http::testing::Response granted, moved;
  std::thread grant([&] {
    granted = b.Do("POST", "/policies", root, R"({"domainNodeId":35,"roleNodeId":2,"userNodeId":24})");
  });
  const bool grantWaits = opening->Met(1);
  std::thread move([&] {
    moved = b.Do("POST", "/trees/domains/move", root, R"({"domainNodeIds":[35],"newParentId":34})");
  });
  const bool moveWaits = opening->Met(2);
  opening.reset();
  grant.join();
  move.join();
  ASSERT_TRUE(grantWaits) << "the grant did not meet the opening";
  ASSERT_TRUE(moveWaits) << "the move did not meet the grant";
  EXPECT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(granted.status, 200) << granted.body;
  EXPECT_EQ(b.Text("SELECT path::text FROM domain_nodes WHERE id = 35"), "1.2.d303");
  // Policy 900 closed, one new one in force, every policy of the node on its new path.
  EXPECT_EQ(b.Int("SELECT count(*) FROM policies WHERE id = 900 AND to_time < now()"), 1);
  EXPECT_EQ(b.Int("SELECT count(*) FROM policies WHERE tree_domains_id = 35 AND id <> 900 AND to_time IS NULL"), 1);
  EXPECT_EQ(b.Int("SELECT count(*) FROM policies WHERE tree_domains_id = 35 AND domain_node_path <> '1.2.d303'"), 0);
  EXPECT_EQ(b.Int("SELECT count(*) FROM direct_policies dp JOIN policies p ON p.id = dp.policy_id "
                  "WHERE dp.user_id = 104 AND dp.domain_id = 303 AND p.to_time IS NULL"),
            1);
  EXPECT_EQ(b.Int("SELECT count(*) FROM direct_policies WHERE policy_id = 900"), 0);
}

// A change of a group that meets another change of the same group, the other one's transaction
// holding the group's row as it would on its way: the first change writes what it changes, and
// nothing it did not change, once the other commits.
struct MeetingCase {
  const char* what;
  std::string held;            // the other change, held open
  std::string method, path, body;
  int status;
  std::string key;             // of the refusal, if refused
  std::string state, expected; // read once both ended
};

// A group's state as "live|deleted:name:role:default" ("-" for a group that is not the default one).
std::string GroupState(int64_t id) {
  return fmt::format("SELECT CASE WHEN g.history_time IS NULL THEN 'live' ELSE 'deleted' END || ':' || g.name || ':' || "
                     "CASE WHEN r.uid = 'f14e888d-f0da-4900-9454-969bdfb8697b' THEN 'the default role' ELSE r.name END || ':' || "
                     "CASE WHEN g.is_default THEN 'default' ELSE '-' END "
                     "FROM user_groups g JOIN global_roles r ON r.id = g.global_role_id WHERE g.id = {}",
                     id);
}

void RunMeetings(RunningBackend& b, const std::string& root, const std::vector<MeetingCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HeldChange other(b, c.held);
    http::testing::Response got;
    std::thread change([&] { got = b.Do(c.method, c.path, root, c.body); });
    const bool met = other.Met();
    other.Commit();
    change.join();
    EXPECT_TRUE(met) << "the change did not meet the other";
    EXPECT_EQ(got.status, c.status) << got.body;
    if (!c.key.empty()) EXPECT_EQ(KeyOf(got.body), c.key) << got.body;
    EXPECT_EQ(b.Text(c.state), c.expected);
  }
}

// Roles given to groups while the groups change: a role given to a group deleted at the same
// moment is refused as one given to a missing group and the group stays deleted; one given while
// the group is renamed keeps the new name; a role deleted while one of its groups is deleted moves
// the group to the default role and leaves it deleted; a new default group made while the old one
// is given a role leaves that role to it.
TEST(AtOnce, AGroupsRoleGivenAsTheGroupChangesChangesOnlyItsRole) {
  RunningBackend b(kAtOnceWorld, [](config::Config& c) { c.Queue().JetStreamURLs = {NatsURL()}; });
  b.Sql("INSERT INTO global_roles (id, uid, name, permissions, deprecated) VALUES "
        "(910, '7d2e4b63-8e1f-4c9a-8b32-4f6d8c0e2a10', 'Watchers', '\"viewUsers\"=>\"\"', false), "
        "(911, '7d2e4b63-8e1f-4c9a-8b32-4f6d8c0e2a11', 'Readers', '\"viewUsers\"=>\"\"', false), "
        "(912, '7d2e4b63-8e1f-4c9a-8b32-4f6d8c0e2a12', 'Old', '\"viewUsers\"=>\"\"', true);"
        "INSERT INTO user_groups (id, name, global_role_id) VALUES (70, 'Evening', 911), (71, 'Day', 911), (72, 'Late', 912);"
        // Staff is the one default group.
        "UPDATE user_groups SET is_default = false WHERE is_default AND id <> 63");
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  // How a role given to a group that never was is answered.
  auto missing = b.Do("POST", "/roles/global/assign", root, R"({"globalRoleId":910,"userGroupId":999})");
  ASSERT_EQ(missing.status, 400) << missing.body;
  ASSERT_EQ(KeyOf(missing.body), "error.user.group.name.not.exist") << missing.body;

  RunMeetings(b, root, {
      {"given as the group is deleted", "UPDATE user_groups SET history_time = now() WHERE id = 70",
       "POST", "/roles/global/assign", R"({"globalRoleId":910,"userGroupId":70})", 400, "error.user.group.name.not.exist",
       GroupState(70), "deleted:Evening:Readers:-"},
      {"given as the group is renamed", "UPDATE user_groups SET name = 'Day shift' WHERE id = 71",
       "POST", "/roles/global/assign", R"({"globalRoleId":910,"userGroupId":71})", 200, "",
       GroupState(71), "live:Day shift:Watchers:-"},
      {"role deleted as its group is deleted", "UPDATE user_groups SET history_time = now() WHERE id = 72",
       "DELETE", "/roles/global/912", "", 200, "",
       GroupState(72), "deleted:Late:the default role:-"},
      {"a new default group as the old one is given a role", "UPDATE user_groups SET global_role_id = 910 WHERE id = 63",
       "POST", "/user-group", R"({"name":"New staff","globalRoleID":911,"isDefaultGroup":true})", 200, "",
       GroupState(63), "live:Staff:Watchers:-"},
  });
  EXPECT_EQ(b.Int("SELECT count(*) FROM global_roles WHERE id = 912"), 0);
  EXPECT_EQ(b.Text("SELECT string_agg(name, ',') FROM user_groups WHERE is_default AND history_time IS NULL"), "New staff");
}

// The default group is one group, however its changes meet: a group made the default while
// another change makes a group the default ends as the one default (the later of the two), and so
// does one given the flag; sixteen made the default at once leave one of them the default; where
// the data holds two default groups, a new default one takes the flag from both.
TEST(AtOnce, GroupsMadeTheDefaultAtOnceLeaveOneDefaultGroup) {
  RunningBackend b(kAtOnceWorld, [](config::Config& c) { c.Queue().JetStreamURLs = {NatsURL()}; });
  b.Sql("INSERT INTO global_roles (id, uid, name, permissions, deprecated) VALUES "
        "(911, '7d2e4b63-8e1f-4c9a-8b32-4f6d8c0e2a11', 'Readers', '\"viewUsers\"=>\"\"', false);"
        "INSERT INTO user_groups (id, name, global_role_id) VALUES (71, 'Day', 911);"
        "UPDATE user_groups SET is_default = false WHERE is_default AND id <> 63");
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  const std::string defaults =
      "SELECT string_agg(name, ',' ORDER BY name) FROM user_groups WHERE is_default AND history_time IS NULL";
  const auto another = [](int id, const char* name) {
    return fmt::format("UPDATE user_groups SET is_default = false WHERE is_default AND history_time IS NULL;"
                       "INSERT INTO user_groups (id, name, global_role_id, is_default) VALUES ({}, '{}', 911, true)",
                       id, name);
  };
  RunMeetings(b, root, {
      {"made the default as another is made the default", another(73, "Other staff"),
       "POST", "/user-group", R"({"name":"New staff","globalRoleID":911,"isDefaultGroup":true})", 200, "",
       defaults, "New staff"},
      {"given the flag as another is made the default", another(74, "Weekend"),
       "PATCH", "/user-groups", R"({"userGroupUpdate":[{"id":71,"isDefaultGroup":true}]})", 200, "",
       defaults, "Day"},
  });

  auto seen = AtOnce(b, root, "/user-group", [](int i) {
    return fmt::format(R"({{"name":"Shift {}","globalRoleID":911,"isDefaultGroup":true}})", i);
  });
  EXPECT_EQ(seen, (std::map<std::string, int>{{"200", kAtOnce}}));
  EXPECT_EQ(b.Int("SELECT count(*) FROM user_groups WHERE is_default AND history_time IS NULL"), 1);

  b.Sql("UPDATE user_groups SET is_default = true WHERE id IN (63, 71)");
  auto made = b.Do("POST", "/user-group", root, R"({"name":"Sole staff","globalRoleID":911,"isDefaultGroup":true})");
  EXPECT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(b.Text(defaults), "Sole staff");
}

// A global role deleted while a group takes it: either the group's write came first and the
// deletion moves the group to the default role with the role's other groups, or the deletion came
// first and the group's write is refused as one naming a missing role. Never an error of the
// server, and no group names a deleted role.
TEST(AtOnce, AGlobalRoleDeletedAsAGroupTakesItEndsOneWayOrTheOther) {
  RunningBackend b(kAtOnceWorld, [](config::Config& c) { c.Queue().JetStreamURLs = {NatsURL()}; });
  b.Sql("INSERT INTO global_roles (id, uid, name, permissions, deprecated) VALUES "
        "(911, '7d2e4b63-8e1f-4c9a-8b32-4f6d8c0e2a11', 'Readers', '\"viewUsers\"=>\"\"', false), "
        "(920, '7d2e4b63-8e1f-4c9a-8b32-4f6d8c0e2a20', 'Temp A', '\"viewUsers\"=>\"\"', true), "
        "(921, '7d2e4b63-8e1f-4c9a-8b32-4f6d8c0e2a21', 'Temp B', '\"viewUsers\"=>\"\"', true), "
        "(922, '7d2e4b63-8e1f-4c9a-8b32-4f6d8c0e2a22', 'Temp C', '\"viewUsers\"=>\"\"', false), "
        "(923, '7d2e4b63-8e1f-4c9a-8b32-4f6d8c0e2a23', 'Temp D', '\"viewUsers\"=>\"\"', false);"
        "INSERT INTO user_groups (id, name, global_role_id) VALUES (81, 'Given', 911), (82, 'Asking', 911)");
  const auto root = b.Bearer(b.Login(101, "root-web").AccessToken);
  RunMeetings(b, root, {
      {"deleted as a group is made with it", "INSERT INTO user_groups (id, name, global_role_id) VALUES (80, 'Made', 920)",
       "DELETE", "/roles/global/920", "", 200, "", GroupState(80), "live:Made:the default role:-"},
      {"deleted as a group is given it", "UPDATE user_groups SET global_role_id = 921 WHERE id = 81",
       "DELETE", "/roles/global/921", "", 200, "", GroupState(81), "live:Given:the default role:-"},
      {"given to a group as it is deleted", "DELETE FROM global_roles WHERE id = 922",
       "POST", "/roles/global/assign", R"({"globalRoleId":922,"userGroupId":82})", 400, "error.global.role.not.exist",
       GroupState(82), "live:Asking:Readers:-"},
      {"a group made with it as it is deleted", "DELETE FROM global_roles WHERE id = 923",
       "POST", "/user-group", R"({"name":"Late made","globalRoleID":923})", 400, "error.global.role.not.exist",
       "SELECT count(*)::text FROM user_groups WHERE name = 'Late made'", "0"},
  });
  EXPECT_EQ(b.Int("SELECT count(*) FROM global_roles WHERE id IN (920, 921, 922, 923)"), 0);
}

}  // namespace
}  // namespace zc::cloud::main
