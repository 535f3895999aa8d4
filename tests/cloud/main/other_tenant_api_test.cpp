// Two tenants of one installation through the started back end: every operation of the v3, v1, zc
// and zn documents that names things by id, sent by the first tenant's owner, by a user of his of no
// rank, and by his site, with the ids of the second tenant's users, groups, site, tree nodes and
// lists. None reads or changes the second tenant's rows, none answers with its names, none
// answers 5xx.
#include <boost/json.hpp>

#include <cctype>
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

// The word in every name of the second tenant's: no answer to the first may hold it.
constexpr const char* kMarker = "Qzvmark";

// root runs the installation and is not one of the tenants. Alice owns the first tenant, Amy is a
// user of no group; Bob owns the second, Bea is his user. Both owners may connect sites and keep
// plate and face lists, in groups of their own.
const char* kTenantsWorld = R"SQL(
INSERT INTO users (id, name, surname, password, email, zn_password, locale, create_time) VALUES
  (101, 'Root', '', 'h', 'root@example.com', '', 'en', now()),
  (201, 'Alice', 'First', 'h', 'alice@first.example', '', 'en', now()),
  (202, 'Amy', 'First', 'h', 'amy@first.example', '', 'en', now()),
  (301, 'Bob Qzvmark', 'Qzvmark', 'h', 'bob-qzvmark@second.example', '', 'en', now()),
  (302, 'Bea Qzvmark', 'Qzvmark', 'h', 'bea-qzvmark@second.example', '', 'en', now());
INSERT INTO user_nodes (id, path, name, user_id) VALUES (21, '1.u101', 'root@example.com', 101),
  (31, '1.u201', 'alice@first.example', 201), (32, '1.u202', 'amy@first.example', 202),
  (41, '1.u301', 'bob-qzvmark@second.example', 301), (42, '1.u302', 'bea-qzvmark@second.example', 302);
INSERT INTO user_groups (id, name, global_role_id)
  SELECT 60, 'Admins', id FROM global_roles WHERE uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e';
INSERT INTO global_roles (uid, name, permissions, rank) VALUES ('5a1e0000-0000-4000-8000-00000000000a', 'Site owners',
  '"createOnSiteDomains"=>"", "editLPR"=>"", "createFaceLists"=>""', 10);
INSERT INTO user_groups (id, name, global_role_id)
  SELECT 61, 'Owners of the first', id FROM global_roles WHERE uid = '5a1e0000-0000-4000-8000-00000000000a';
INSERT INTO user_groups (id, name, global_role_id)
  SELECT 62, 'Owners Qzvmark', id FROM global_roles WHERE uid = '5a1e0000-0000-4000-8000-00000000000a';
INSERT INTO users_user_groups (user_id, user_group_id) VALUES (101, 60), (201, 61), (301, 62);
)SQL";

constexpr const char* kServiceToken = "tenants-service-token-0123456789";

// A tenant's things (the second's unless said).
struct Second {
  int64_t domain = 0;
  std::string domain_token;
  std::vector<int64_t> domain_nodes;
  int64_t list = 0, number = 0;
  std::vector<int64_t> users = {301, 302}, user_nodes = {41, 42};
  int64_t group = 62;
};

// The second tenant's rows, in one text.
std::string SecondsRows(RunningBackend& b, const Second& s) {
  const std::string d = std::to_string(s.domain), l = std::to_string(s.list);
  auto rows = [](const std::string& from) {
    return "(SELECT count(*) || ':' || md5(coalesce(string_agg(x::text, ',' ORDER BY x::text), '')) FROM " + from + ")";
  };
  return b.Text(
      "SELECT concat_ws('|', (SELECT md5(string_agg(concat_ws(',', id, email, name, surname, is_blocked, history_time, "
      "password, two_factor_auth, ldap_login, phone_number, avatar_key), ';' ORDER BY id)) FROM users WHERE id IN (301, 302)), "
      "(SELECT md5(string_agg(concat_ws(',', id, name, secret, history_time, create_user_id), ';')) FROM domain WHERE id = " + d + "), " +
      rows("domain_nodes x WHERE domain_id = " + d) + ", " + rows("user_nodes x WHERE user_id IN (301, 302)") + ", " +
      rows("user_groups x WHERE id = 62") + ", " + rows("users_user_groups x WHERE user_id IN (301, 302) OR user_group_id = 62") +
      ", " + rows("lpr_list x WHERE id = " + l) + ", " + rows("lpr_number x WHERE lpr_list_id = " + l) + ", " +
      rows("policies x WHERE tree_users_id IN (41, 42) OR tree_domains_id IN (SELECT id FROM domain_nodes WHERE domain_id = " + d + ")") +
      ", " + rows("containers x WHERE domain_id = " + d) + ")");
}

// A tenant's ids for a slot named so (after the path segment before it).
sw::IdSource SecondsIds(const Second& s) {
  return [s](const std::string& name, const std::string& segment, const std::string& type) -> std::vector<std::string> {
    const auto slot = IdSlot(name, segment, type);
    if (!slot) return {};
    const std::string& what = *slot;
    auto str = [](std::vector<int64_t> v) {
      std::vector<std::string> out;
      for (auto x : v) {
        if (x != 0) out.push_back(std::to_string(x));
      }
      return out;
    };
    if (what.find("group") != std::string::npos) return str({s.group});
    if (what.find("usernode") != std::string::npos) return str(s.user_nodes);
    if (what.find("user") != std::string::npos || what.find("member") != std::string::npos) return str(s.users);
    if (what.find("node") != std::string::npos || what.find("container") != std::string::npos) return str(s.domain_nodes);
    if (what.find("domain") != std::string::npos || what.find("site") != std::string::npos) return str({s.domain});
    if (what.find("number") != std::string::npos) return str({s.number});
    if (what.find("list") != std::string::npos || what.find("lpr") != std::string::npos) return str({s.list});
    // Any other id: each kind of the tenant's in turn.
    return str({s.domain, s.users.front(), s.list});
  };
}

struct Sender {
  const char* who;
  std::function<std::string(const sw::Operation&)> auth;
};

TEST(OtherTenant, NoOperationReadsOrChangesAnotherTenantsThings) {
  RunningBackend b(kTenantsWorld, [](config::Config& c) { WalkedBackend(c, kServiceToken); },
                   WithTunnel);  // the program's own tunnel server, as scripts/run starts it
  auto owner = [&](int64_t id) { return b.Bearer(b.Login(id, "tenant-web").AccessToken); };
  // Each tenant's site, and the second tenant's plate list with a number.
  LiveSite first_site(b, [&] { return owner(201); }, "First site");
  const auto second_site = ConnectOnSiteDomain(b, owner(301), std::string("Site ") + kMarker);
  ASSERT_NE(second_site.first, 0);
  Second s{.domain = second_site.first, .domain_token = second_site.second};
  auto list = b.Do("POST", "/lpr/list", owner(301), fmt::format(R"({{"name":"Gate {}"}})", kMarker));
  ASSERT_EQ(list.status, 201) << list.body;
  s.list = bj::parse(list.body).at("id").as_int64();
  ASSERT_EQ(b.Do("POST", "/lpr/list/" + std::to_string(s.list) + "/number", owner(301),
                 fmt::format(R"([{{"number":"Q100","comment":"visitor {}"}}])", kMarker))
                .status,
            201);
  s.number = b.Int("SELECT id FROM lpr_number WHERE lpr_list_id = " + std::to_string(s.list));
  for (int64_t n = 0;; ++n) {
    const int64_t id = b.Int(fmt::format("SELECT coalesce((SELECT id FROM domain_nodes WHERE domain_id = {} ORDER BY id OFFSET {}), 0)", s.domain, n));
    if (id <= 0 || n >= 3) break;
    s.domain_nodes.push_back(id);
  }
  ASSERT_FALSE(s.domain_nodes.empty());

  const auto docs = ServedDocuments(b);
  // The first tenant's senders: each operation gets the credential of its scheme that the sender
  // holds (a user's token for a service's route too: it must not open it).
  const Sender senders[] = {
      {"owner", [&](const sw::Operation& op) -> std::string {
         if (op.security.starts_with("DomainToken") || op.security == "DomainAuth") return "Authorization: " + first_site.Token() + "\r\n";
         if (op.security == "RefreshToken") return b.Bearer(b.Login(201, "tenant-web").RefreshToken);
         return owner(201);
       }},
      {"user of no rank", [&](const sw::Operation& op) -> std::string {
         if (op.security == "RefreshToken") return b.Bearer(b.Login(202, "tenant-web").RefreshToken);
         return owner(202);
       }},
  };
  const auto ids = SecondsIds(s);
  // The first tenant's own things, which its owner names beside the second's in one list.
  Second first{.domain = first_site.ID(), .users = {201, 202}, .user_nodes = {31, 32}, .group = 61};
  first.domain_nodes.push_back(b.Int("SELECT id FROM domain_nodes WHERE domain_id = " + std::to_string(first.domain)));
  const auto firsts = SecondsIds(first);
  sw::Settings set;
  set.port = b.Port();
  set.fingerprint = [&] { return SecondsRows(b, s); };
  set.fingerprint_reads = false;
  set.markers = {kMarker, Lower(kMarker)};
  for (const auto& [name, json] : docs) {
    const auto walk = sw::Operations(json);
    for (const auto& who : senders) {
      set.auth = who.auth;
      sw::Tally tally;
      int ops = 0;
      for (const auto& op : walk.ops) {
        auto requests = sw::ForeignRequests(walk, op, ids);
        if (&who == &senders[0]) {
          for (auto& mixed : sw::MixedListRequests(walk, op, firsts, ids)) requests.push_back(std::move(mixed));
        }
        if (requests.empty()) continue;
        ++ops;
        for (const auto& r : sw::Run(set, op, requests, tally)) {
          // 512: the answer of a test push to a device without a registration, which the VMS servers read.
          const bool documented = r.op == "NotificationTest" && r.status == 512;
          if (r.status == 0 || (r.status >= 500 && r.status != 501 && r.status != 503 && !documented)) {
            ADD_FAILURE() << name << " " << who.who << " " << r.op << ": " << r.request << " -> " << r.status << " " << sw::Cut(r.body);
          }
          if (r.changed) {
            ADD_FAILURE() << name << " " << who.who << " changed the second tenant's rows: " << r.op << ": " << r.request
                          << " -> " << r.status << " " << sw::Cut(r.body);
          }
          if (!r.leaked.empty()) {
            ADD_FAILURE() << name << " " << who.who << " read the second tenant's names: " << r.op << ": " << r.request
                          << " -> " << r.status << " " << sw::Cut(r.body, 600);
          }
        }
      }
      std::cout << name << " as the first tenant's " << who.who << ": " << ops << " operations with ids, " << tally.Line() << "\n";
    }
  }
  // The second tenant still has what it had.
  EXPECT_EQ(b.Int("SELECT count(*) FROM users WHERE id IN (301, 302) AND history_time IS NULL AND NOT is_blocked"), 2);
  EXPECT_EQ(b.Int("SELECT count(*) FROM lpr_number WHERE lpr_list_id = " + std::to_string(s.list)), 1);
}

// Every kind of token the back end issues, in every place a client may put one, against one route
// of each group: only the kinds the group's scheme names open it, and only in the places it names
// (a route is opened when it does its work: its answer is a 2xx, or 404 for the unknown file).
TEST(TokenKinds, OnlyTheKindsEachRouteGroupNamesOpenIt) {
  RunningBackend b(kTenantsWorld, [](config::Config& c) {
    c.Queue().JetStreamURLs = {NatsURL()};
    // Thirty renewals of one user in a row: the limiter is not what is tried here.
    c.RateLimit().Burst = 100000;
    c.RateLimit().Limit = 100000;
    c.App().InternalAPIToken = kServiceToken;
    c.App().InternalAPIAllowedCIDRs = {"192.0.2.0/24"};
  });
  LiveSite site(b, [&] { return b.Bearer(b.Login(201, "kinds-web").AccessToken); }, "Kinds site");
  struct Kind {
    const char* name;
    std::function<std::string()> make;
  };
  const Kind kinds[] = {
      {"access", [&] { return b.Login(201, "kinds-web").AccessToken; }},
      {"refresh", [&] { return b.Login(201, "kinds-web").RefreshToken; }},
      {"device", [&] { return b.Auth().GenerateDeviceToken(site.ID()); }},
      {"share", [&] { return b.Auth().GenerateShareToken(201); }},
      {"domain", [&] { return site.Token(); }},
      {"service", [&] { return std::string(kServiceToken); }},
  };
  struct Scheme {
    const char* name;
    std::function<std::pair<std::string, std::string>(const std::string&)> put;  // headers, query
  };
  const Scheme schemes[] = {
      {"bearer", [](const std::string& t) { return std::pair{"Authorization: Bearer " + t + "\r\n", std::string()}; }},
      {"plain", [](const std::string& t) { return std::pair{"Authorization: " + t + "\r\n", std::string()}; }},
      {"query", [](const std::string& t) { return std::pair{std::string(), "authToken=" + t}; }},
      {"cookie", [](const std::string& t) {
         return std::pair{"Cookie: authToken=" + t + "; token=" + t + "; access_token=" + t + "\r\n", std::string()};
       }},
      {"service header", [](const std::string& t) { return std::pair{"X-Service-Token: " + t + "\r\n", std::string()}; }},
  };
  struct Group {
    const char* name;
    const char* method;
    std::string target;
    std::set<std::string> opens;  // "kind/scheme"
  };
  const Group groups[] = {
      {"v3 user's", "GET", "/api/v3/zc-backend/me", {"access/bearer", "access/plain"}},
      {"v3 site's", "GET", "/api/v3/zc-backend/lpr/list/vms", {"domain/bearer", "domain/plain"}},
      {"v1 user's", "GET", "/api/v1/faceLists", {"access/bearer", "access/plain", "access/query"}},
      {"v1 renewal", "POST", "/api/v1/auth/tokens", {"refresh/bearer", "refresh/plain", "refresh/query"}},
      {"zc service's", "GET", "/zc/v1/faceLists?userId=201", {"service/service header"}},
      {"zn site's", "GET", "/zn/api/v2/download/files/987654321", {"domain/bearer", "domain/plain", "domain/query"}},
  };
  int sent = 0, opened = 0;
  std::map<std::string, int> by_status;
  for (const auto& g : groups) {
    for (const auto& k : kinds) {
      for (const auto& sc : schemes) {
        const std::string combo = std::string(k.name) + "/" + sc.name;
        auto [headers, query] = sc.put(k.make());
        std::string target = g.target + (query.empty() ? "" : (g.target.find('?') == std::string::npos ? "?" : "&") + query);
        std::string raw = std::string(g.method) + " " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + headers;
        if (std::string_view(g.method) != "GET") raw += "Content-Length: 0\r\n";
        auto r = http::testing::RoundTrip(static_cast<uint16_t>(b.Port()), raw + "\r\n");
        ++sent;
        ++by_status[std::to_string(r.status)];
        const bool opens = r.status < 300 || r.status == 404;
        opened += opens ? 1 : 0;
        EXPECT_LT(r.status, 500) << g.name << " " << combo << ": " << r.body;
        EXPECT_EQ(opens, g.opens.contains(combo)) << g.name << " " << combo << " -> " << r.status << " " << sw::Cut(r.body);
      }
    }
  }
  std::string statuses;
  for (const auto& [st, n] : by_status) statuses += " " + st + ":" + std::to_string(n);
  std::cout << "token kinds: " << sent << " requests, " << opened << " opened; by status" << statuses << "\n";
}

}  // namespace
}  // namespace zc::cloud::main
