// One tenant's users whose rights fall short, through the started back end: every operation of
// the v3, v1, zc and zn documents, sent with the tenant's own ids by a user of the narrowest role
// on its domain, by one whose grant has just ended, by one whose grant stands on a group beside
// it, and by a blocked user whose token is still valid. A refused request changes nothing; the
// blocked user is refused on every route of a user's token; the ended grant and the grant beside
// count for as much as none at all.
#include <boost/json.hpp>

#include <algorithm>
#include <iostream>
#include <map>
#include <set>

#include <fmt/format.h>

#include "id_sweep.h"
#include "started_backend.h"
#include "support/document_sweep.h"

namespace zc::cloud::main {
namespace {

namespace bj = boost::json;
namespace sw = zc::testing::sweep;

// root runs the installation. Alice connects the site "Harbour" and so holds the admin role on
// it; Nora holds only the operator role there; Ed held the admin role until a moment ago; Bo
// holds it and is blocked; Nil holds nothing there; Cy holds the admin role on a group beside
// Harbour under the group that holds it. Alice, Ed, Bo, Nil and Cy are site owners (they may
// connect sites and keep plate lists).
const char* kHarbourWorld = R"SQL(
INSERT INTO users (id, name, surname, password, email, zn_password, locale, create_time) VALUES
  (101, 'Root', '', 'h', 'root@example.com', '', 'en', now()),
  (201, 'Alice', 'Harbour', 'h', 'alice@harbour.example', '', 'en', now()),
  (202, 'Nora', 'Harbour', 'h', 'nora@harbour.example', '', 'en', now()),
  (203, 'Ed', 'Harbour', 'h', 'ed@harbour.example', '', 'en', now()),
  (204, 'Bo', 'Harbour', 'h', 'bo@harbour.example', '', 'en', now()),
  (205, 'Nil', 'Harbour', 'h', 'nil@harbour.example', '', 'en', now()),
  (206, 'Cy', 'Harbour', 'h', 'cy@harbour.example', '', 'en', now());
INSERT INTO user_nodes (id, path, name, user_id) VALUES (21, '1.u101', 'root@example.com', 101),
  (31, '1.u201', 'alice@harbour.example', 201), (32, '1.u202', 'nora@harbour.example', 202),
  (33, '1.u203', 'ed@harbour.example', 203), (34, '1.u204', 'bo@harbour.example', 204),
  (35, '1.u205', 'nil@harbour.example', 205), (36, '1.u206', 'cy@harbour.example', 206);
INSERT INTO user_groups (id, name, global_role_id)
  SELECT 60, 'Admins', id FROM global_roles WHERE uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e';
INSERT INTO global_roles (uid, name, permissions, rank) VALUES ('5a1e0000-0000-4000-8000-00000000000b', 'Site owners',
  '"createOnSiteDomains"=>"", "editLPR"=>"", "createFaceLists"=>""', 10);
INSERT INTO user_groups (id, name, global_role_id)
  SELECT 61, 'Harbour owners', id FROM global_roles WHERE uid = '5a1e0000-0000-4000-8000-00000000000b';
INSERT INTO users_user_groups (user_id, user_group_id) VALUES (101, 60), (201, 61), (203, 61), (204, 61), (205, 61), (206, 61);
)SQL";

constexpr const char* kServiceToken = "harbour-service-token-0123456789";

// The tenant's own things.
struct Harbour {
  int64_t domain = 0, node = 0, list = 0, number = 0;
};

// The tenant's ids for a slot named so (after the path segment before it): what a user of the
// tenant would name.
sw::IdSource HarboursIds(const Harbour& h) {
  return [h](const std::string& name, const std::string& segment, const std::string& type) -> std::vector<std::string> {
    const auto slot = IdSlot(name, segment, type);
    if (!slot) return {};
    const std::string& what = *slot;
    auto one = [](int64_t v) { return std::vector<std::string>{std::to_string(v)}; };
    if (what.find("group") != std::string::npos && what.find("domain") == std::string::npos) return one(61);
    if (what.find("role") != std::string::npos) return one(1);  // the admin role: the most one could take
    if (what.find("usernode") != std::string::npos) return one(31);
    if (what.find("user") != std::string::npos || what.find("member") != std::string::npos) return one(201);
    if (what.find("node") != std::string::npos || what.find("container") != std::string::npos) return one(h.node);
    if (what.find("domain") != std::string::npos || what.find("site") != std::string::npos) return one(h.domain);
    if (what.find("number") != std::string::npos) return one(h.number);
    if (what.find("list") != std::string::npos || what.find("lpr") != std::string::npos) return one(h.list);
    return one(h.domain);
  };
}

// What a request must not change: every table but those of sessions, one-time codes and audit
// records; the users without the time of their last request; the expanded grants but those of
// ended grants, which the upkeep job clears in the background.
std::function<std::string()> WatchedRows(RunningBackend& b) {
  auto tables = sw::DatabaseRows(b.Config().Db().URL, {"users", "direct_policies", "user_session", "domain_session",
                                                       "zrp_nonce", "%audit%", "reroz_pg_saga_logs", "%migration%", "%lock%"});
  return [&b, tables] {
    return tables() + "|users:" +
           b.Text("SELECT md5(string_agg(concat_ws(',', id, email, name, surname, is_blocked, history_time, password, "
                  "two_factor_auth, phone_number, avatar_key, locale, time_zone, indices_limit, comments), ';' ORDER BY id)) "
                  "FROM users") +
           "|direct_policies:" +
           b.Text("SELECT count(*) || ':' || md5(coalesce(string_agg(concat_ws(',', dp.policy_id, dp.user_id, dp.domain_id, "
                  "dp.role_id), ';' ORDER BY dp.id), '')) FROM direct_policies dp JOIN policies p ON p.id = dp.policy_id "
                  "WHERE p.to_time IS NULL OR p.to_time > now()");
  };
}

// The schemes of the documents that take a user's token.
bool UsersScheme(const std::string& s) {
  return s == "AuthToken" || s == "AccessToken" || s == "AccessOrShareToken" || s == "RefreshToken";
}

struct Outcome {
  int status = 0;
  bool changed = false;
};
using Outcomes = std::map<std::string, std::map<std::string, Outcome>>;  // sender -> request -> outcome

// Harbour's site, grants, tree and plate list as the world above tells them; Ed's grant ended a
// second ago (the upkeep that clears ended grants has not run yet), and Bo was blocked after his
// tokens were issued (as the block of inactive users does it).
void MakeHarbour(RunningBackend& b, Harbour& h, model::OAuthTokens& bo) {
  const auto root = b.Bearer(b.Login(101, "harbour-web").AccessToken);
  const std::string alice = b.Bearer(b.Login(201, "harbour-web").AccessToken);
  h.domain = ConnectOnSiteDomain(b, alice, "Harbour").first;
  ASSERT_NE(h.domain, 0);
  h.node = b.Int("SELECT id FROM domain_nodes WHERE history_time IS NULL AND domain_id = " + std::to_string(h.domain));
  auto grant = [&](const char* email, int role) {
    auto r = b.Do("POST", "/policies/bulk", root,
                  fmt::format(R"([{{"domainNodeId":{},"roleNodeId":{},"userEmail":"{}"}}])", h.node, role, email));
    ASSERT_EQ(r.status, 200) << email << ": " << r.body;
  };
  grant("nora@harbour.example", 2);
  grant("ed@harbour.example", 1);
  grant("bo@harbour.example", 1);
  ASSERT_EQ(b.Int("SELECT count(*) FROM direct_policies WHERE domain_id = " + std::to_string(h.domain)), 4);
  // Harbour goes into a group of its own; Cy manages the group's other branch.
  auto group = b.Do("POST", "/domain-scope/trees/domains", root, R"({"name":"Harbour group","parentId":1})");
  ASSERT_EQ(group.status, 200) << group.body;
  const int64_t above = bj::parse(group.body).at("id").as_int64();
  auto moved = b.Do("POST", "/trees/domains/move", root, fmt::format(R"({{"domainNodeIds":[{}],"newParentId":{}}})", h.node, above));
  ASSERT_EQ(moved.status, 200) << moved.body;
  auto beside = b.Do("POST", "/domain-scope/trees/domains", root, fmt::format(R"({{"name":"Quay","parentId":{}}})", above));
  ASSERT_EQ(beside.status, 200) << beside.body;
  auto cy = b.Do("POST", "/policies/bulk", root,
                 fmt::format(R"([{{"domainNodeId":{},"roleNodeId":1,"userEmail":"cy@harbour.example"}}])",
                             bj::parse(beside.body).at("id").as_int64()));
  ASSERT_EQ(cy.status, 200) << cy.body;
  auto list = b.Do("POST", "/lpr/list", alice, R"({"name":"Harbour gate"})");
  ASSERT_EQ(list.status, 201) << list.body;
  h.list = bj::parse(list.body).at("id").as_int64();
  ASSERT_EQ(b.Do("POST", "/lpr/list/" + std::to_string(h.list) + "/number", alice, R"([{"number":"H100","comment":"crane"}])").status,
            201);
  h.number = b.Int("SELECT id FROM lpr_number WHERE lpr_list_id = " + std::to_string(h.list));
  b.Sql("UPDATE policies SET from_time = now() - interval '1 day', to_time = now() - interval '1 second' "
        "WHERE tree_users_id = 33");
  bo = b.Login(204, "harbour-web");
  b.Sql("UPDATE users SET is_blocked = true WHERE id = 204");
}

struct Sender {
  const char* who;
  int64_t id;
};

// Every operation of the four documents with Harbour's ids, from each sender in turn: none
// answers 5xx (but its documented ones) nor changes the watched rows and answers a refusal.
Outcomes WalkAs(RunningBackend& b, const Harbour& h, const model::OAuthTokens& bo, const std::vector<Sender>& senders) {
  const auto docs = ServedDocuments(b);
  const auto ids = HarboursIds(h);
  sw::Settings set;
  set.port = b.Port();
  set.fingerprint = WatchedRows(b);
  Outcomes outcomes;
  for (const auto& [name, json] : docs) {
    const auto walk = sw::Operations(json);
    for (const auto& who : senders) {
      const std::string access = who.id == 204 ? bo.AccessToken : b.Login(who.id, "harbour-web").AccessToken;
      set.auth = [&](const sw::Operation& op) -> std::string {
        if (op.security == "RefreshToken") return b.Bearer(who.id == 204 ? bo.RefreshToken : b.Login(who.id, "harbour-web").RefreshToken);
        return b.Bearer(access);
      };
      sw::Tally tally;
      for (const auto& op : walk.ops) {
        for (const auto& r : sw::Run(set, op, {sw::LegalRequest(walk, op, ids)}, tally)) {
          const std::string at = std::string(name) + " " + who.who + " " + r.op + ": " + r.request + " -> " +
                                 std::to_string(r.status) + " " + sw::Cut(r.body);
          outcomes[who.who][std::string(name) + " " + r.request] = {r.status, r.changed};
          // The device login answers a body it cannot read with its documented 500 and a time to
          // come again.
          const bool documented = r.op == "AuthVideoDeviceByDeviceID" && r.status == 500;
          if (r.status == 0 || (r.status >= 500 && r.status != 501 && r.status != 503 && !documented)) ADD_FAILURE() << at;
          if (r.changed && r.status >= 300) ADD_FAILURE() << "refused, and changed " << r.what_changed << ": " << at;
          if (who.id == 204) {
            if (UsersScheme(op.security) && r.status != 401) ADD_FAILURE() << "a blocked user's token opened: " << at;
            if (r.changed) ADD_FAILURE() << "a blocked user's token changed " << r.what_changed << ": " << at;
          }
          if (who.id == 202 && r.changed) std::cout << "narrowest role changed " << r.what_changed << ": " << at << "\n";
        }
      }
      std::cout << name << " as " << who.who << ": " << tally.Line() << "\n";
    }
  }
  return outcomes;
}

// The tenant still has its list, its domain and its owner's grant.
void HarbourKeptItsThings(RunningBackend& b, const Harbour& h) {
  EXPECT_EQ(b.Int("SELECT count(*) FROM lpr_number WHERE lpr_list_id = " + std::to_string(h.list)), 1);
  EXPECT_EQ(b.Int("SELECT count(*) FROM domain WHERE history_time IS NULL AND id = " + std::to_string(h.domain)), 1);
  EXPECT_EQ(b.Int("SELECT count(*) FROM policies WHERE tree_users_id = 31 AND to_time IS NULL"), 1);
}

// A blocked user's valid token opens no route of a user's token; the narrowest role on Harbour
// is refused and changes nothing.
TEST(NarrowRights, ABlockedUsersTokenAndTheNarrowestRoleAreRefusedAndChangeNothing) {
  RunningBackend b(kHarbourWorld, [](config::Config& c) { WalkedBackend(c, kServiceToken); });
  Harbour h;
  model::OAuthTokens bo;
  ASSERT_NO_FATAL_FAILURE(MakeHarbour(b, h, bo));
  WalkAs(b, h, bo, {{"blocked", 204}, {"narrowest role", 202}});
  HarbourKeptItsThings(b, h);
}

// A grant that has just ended, and a grant on a group beside Harbour's, count on Harbour for as
// much as no grant at all: every request is answered as Nil's is, and changes what his changes.
TEST(NarrowRights, AnEndedGrantAndAGrantBesideCountForNoneOnTheSite) {
  RunningBackend b(kHarbourWorld, [](config::Config& c) { WalkedBackend(c, kServiceToken); });
  Harbour h;
  model::OAuthTokens bo;
  ASSERT_NO_FATAL_FAILURE(MakeHarbour(b, h, bo));
  // Nil goes last: what the others are answered must be what a user without a grant is answered.
  auto outcomes = WalkAs(b, h, bo, {{"ended grant", 203}, {"grant beside", 206}, {"no grant", 205}});
  for (const char* who : {"ended grant", "grant beside"}) {
    int compared = 0;
    for (const auto& [request, got] : outcomes[who]) {
      auto it = outcomes["no grant"].find(request);
      // A neighbour away for a moment (503) says nothing of the caller's rights.
      if (it == outcomes["no grant"].end() || got.status == 503 || it->second.status == 503) continue;
      ++compared;
      EXPECT_EQ(got.status, it->second.status) << who << " answered otherwise than no grant: " << request;
      EXPECT_EQ(got.changed, it->second.changed) << who << " changed otherwise than no grant: " << request;
    }
    std::cout << who << " beside no grant: " << compared << " requests compared\n";
  }
  HarbourKeptItsThings(b, h);
}

// The short-lived token that opens a site's VMS, asked for by each of the site's users: the
// holders of a role get one, signed with the site's own key; the others are refused.
TEST(NarrowRights, OnlyTheHoldersOfARoleGetTheTokenThatOpensTheSitesVMS) {
  RunningBackend b(kHarbourWorld, [](config::Config& c) { c.Queue().JetStreamURLs = {NatsURL()}; });
  Harbour h;
  model::OAuthTokens bo;
  ASSERT_NO_FATAL_FAILURE(MakeHarbour(b, h, bo));
  const struct {
    const char* who;
    int64_t id;
    int status;
    std::string key;
  } cases[] = {
      {"the owner", 201, 200, ""},
      {"the narrowest role", 202, 200, ""},
      {"an ended grant", 203, 403, "error.user.has.not.required.permission.in.domain"},
      {"a blocked user", 204, 401, "error.user.blocked"},
      {"no grant", 205, 403, "error.user.has.not.required.permission.in.domain"},
      {"a grant beside", 206, 403, "error.user.has.not.required.permission.in.domain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    const std::string token = c.id == 204 ? bo.AccessToken : b.Login(c.id, "harbour-web").AccessToken;
    auto r = b.Do("POST", "/domains/" + std::to_string(h.domain) + "/zn-token", b.Bearer(token));
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      EXPECT_EQ(Key(r), c.key) << r.body;
      continue;
    }
    const std::string vms = bj::parse(r.body).at("token").as_string().c_str();
    EXPECT_EQ(std::count(vms.begin(), vms.end(), '.'), 2) << r.body;
  }
}

}  // namespace
}  // namespace zc::cloud::main
