// The older layer's domain service beside the newer one on one store: its own ways (the role
// service's announcement of a new domain's policy, deletions announced after the commit, the
// online and offline events, the service domain, the agent's connection keys, the name suffix of
// a renaming field, the older role test of subscriptions, the map's reads, archive passwords,
// switching and single-node managed domains) and the lock and limiter the layers share.
#include <latch>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "fixture.h"

#include "cloud/appservices/domains/core.h"
#include "cloud/errors/entity.h"
#include "cloud/model/globalroles/catalogue.h"
#include "cloud/service/domain/service.h"
#include "cloud/service/role/service.h"
#include "cloud/service/uploader/links.h"
#include "cloud/services/auth/assembly.h"
#include "cloud/store/postgres/store.h"
#include "cloud/util/ratecontrol/ratecontrol.h"
#include "common/crypto/encryption.h"
#include "common/json/codec.h"

namespace zc::appservices::domains::testing {
namespace {

using namespace std::chrono_literals;

class OlderTest : public DomainsTest {
 protected:
  // A domain created through the older layer, in a transaction of its own.
  model::Domain OlderDomain(Instance& in, const model::User& user, const std::string& name,
                            const std::string& type = "vms/on-site") {
    auto ctx = Ctx();
    model::Domain out;
    Error err = S().DoInTransactionMode(*ctx, [&](model::DBContext& tx) -> Error {
      model::DomainCreateParams p;
      p.DomainType = type;
      p.DomainName = name;
      auto d = in.older->CreateDomain(tx, &user, std::move(p));
      if (!d) return d.error();
      out = *d;
      return {};
    });
    EXPECT_FALSE(err) << err.Message();
    return out;
  }
  // Grants the global permission to the users of a group of their own.
  void GiveGlobal(const model::User& u, const std::string& perm) {
    static std::atomic<int> n{0};
    const std::string uid = "0c0ffee0-0000-4000-8000-" + fmt::format("{:012d}", 100 + n++);
    Exec("INSERT INTO global_roles (uid, name, permissions, rank) VALUES ('" + uid + "', 'r" + uid + "', '" + perm +
         "=>1', 20)");
    const std::string group = Text("INSERT INTO user_groups (name, is_default, global_role_id) SELECT 'g" + uid +
                                   "', false, id FROM global_roles WHERE uid = '" + uid + "' RETURNING id::text");
    Exec("INSERT INTO users_user_groups (user_id, user_group_id) VALUES (" + std::to_string(u.ID) + ", " + group + ")");
  }
};

// A domain the older layer creates gets its creator's administrator role, and the role service
// announces that policy; a connect through the older layer answers the code's user, uses the code
// up and sends no audit record of its own; a tunnel device's domain made before it connects is
// bare, though its region is still checked.
TEST_F(OlderTest, CreationGivesTheCreatorHisRoleAndAConnectUsesTheCodeUp) {
  auto in = NewInstance();
  auto owner = MakeUser("owner");
  auto d = OlderDomain(in, owner, "Depot");
  ASSERT_GT(d.ID, 0);
  EXPECT_EQ(Text("SELECT path::text FROM domain_nodes WHERE domain_id = " + std::to_string(d.ID)), "1.d" + std::to_string(d.ID));
  auto policies = in.queue->On("reroz.domain.policy.change");
  ASSERT_EQ(policies.size(), 1u);
  EXPECT_NE(policies[0].body.find("\"type\":\"zdEventCreatePolicy\""), std::string::npos) << policies[0].body;
  // The user sees it: the same name again takes a suffix.
  EXPECT_EQ(OlderDomain(in, owner, "Depot").Name, "Depot_1");

  auto code = in.app->ObtainDomainAddToken(*Ctx(), owner, "", 0);
  ASSERT_TRUE(code) << code.error().Message();
  auto ctx = Ctx();
  Result<DomainAddInfoJWT> added = Fail(NewError("not run"));
  ASSERT_FALSE(S().DoInTransactionMode(*ctx, [&](model::DBContext& tx) {
    added = in.older->AddDomainWithJWTByUserToken(tx, code->Token, {.DomainType = "vms/on-site", .DomainName = "Yard"});
    return added ? Error() : added.error();
  }));
  EXPECT_EQ(added->UserID, owner.ID);
  EXPECT_EQ(in.auth->ParseDomainToken(added->AuthToken)->DomainID, added->ID);
  EXPECT_EQ(AuditOf(ctx)->DomainID, added->ID);
  EXPECT_EQ(AuditOf(ctx)->UserID, owner.ID);
  EXPECT_TRUE(in.queue->On("zd.reroz.audit").empty()) << "the older layer sends no connect record";
  auto again = Ctx();
  auto second = in.older->AddDomainWithJWTByUserToken(*again, code->Token, {.DomainType = "vms/on-site"});
  ASSERT_FALSE(second);
  EXPECT_EQ(KeyOf(second.error()), "error.add.domain.token.not.found");

  // Bare: no role for anyone, no backups count or region, yet a region outside the set refused.
  auto bare = Ctx();
  model::DomainCreateParams device;
  device.DomainType = "device/tunnel";
  device.DomainName = "Depot";
  device.Region = "eu";
  auto made = in.older->CreateDomainWithoutRoleByParams(*bare, nullptr, device);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(made->Name, "Depot");
  EXPECT_EQ(Text("SELECT coalesce(backups_max_count::text, 'null') || ':' || coalesce(region, 'null') || ':' || "
                 "run_data_loader || ':' || coalesce(create_user_id::text, 'null') FROM domain WHERE id = " +
                 std::to_string(made->ID)),
            "null:null:false:null");
  EXPECT_EQ(Int("SELECT count(*) FROM domain_nodes WHERE domain_id = " + std::to_string(made->ID)), 0);
  device.Region = "mars";
  auto refused = in.older->CreateDomainWithoutRoleByParams(*bare, nullptr, device);
  ASSERT_FALSE(refused);
  EXPECT_EQ(KeyOf(refused.error()), "error.wrong.region.value");
}

// The older deletion is announced once its caller's transaction commits: a rolled-back deletion
// announces nothing and leaves the domain; a queue that refuses the message does not undo it.
TEST_F(OlderTest, ADeletionIsAnnouncedOnlyOnceItsTransactionCommits) {
  auto in = NewInstance();
  auto owner = MakeUser("owner");
  auto stranger = MakeUser("stranger");
  auto kept = OlderDomain(in, owner, "Kept");
  auto gone = OlderDomain(in, owner, "Gone");
  auto seen = [&](const std::string& e) {
    std::lock_guard l(*in.events_mu);
    return std::count(in.events->begin(), in.events->end(), e);
  };
  auto count = [&] {
    std::lock_guard l(*in.events_mu);
    return in.events->size();
  };

  auto ctx = Ctx();
  Error err = S().DoInTransactionMode(*ctx, [&](model::DBContext& tx) -> Error {
    if (auto e = in.older->DeleteDomain(tx, nullptr, &owner, kept.ID)) return e;
    return NewError("the caller fails after the deletion");
  });
  ASSERT_TRUE(err);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(in.queue->On("reroz.delete.domain").empty());
  EXPECT_TRUE(RightsEnded(*in.queue, kept.ID).empty());
  EXPECT_EQ(seen("domain.deleted:" + std::to_string(kept.ID)), 0);
  EXPECT_EQ(Text("SELECT coalesce(history_time::text, 'live') FROM domain WHERE id = " + std::to_string(kept.ID)), "live");

  // Refusals: another domain's token, a user without "delete".
  auto other = Ctx();
  EXPECT_EQ(in.older->DeleteDomain(*other, &gone, nullptr, kept.ID).Message(), "domainID can delete only himself");
  EXPECT_EQ(KeyOf(in.older->DeleteDomain(*other, nullptr, &stranger, kept.ID)),
            "error.user.has.not.required.permission.in.domain");

  in.queue->Fail("reroz.delete.domain");
  auto byVms = Ctx();
  ASSERT_FALSE(S().DoInTransactionMode(*byVms, [&](model::DBContext& tx) {
    return in.older->DeleteDomain(tx, &gone, nullptr, gone.ID);
  }));
  for (int i = 0; i < 100 && seen("domain.deleted:" + std::to_string(gone.ID)) == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_NE(Text("SELECT coalesce(history_time::text, 'live') FROM domain WHERE id = " + std::to_string(gone.ID)), "live");
  EXPECT_EQ(seen("domain.deleted:" + std::to_string(gone.ID)), 1);
  // Its users' rights there are over, though the deletion's own message was refused.
  EXPECT_EQ(RightsEnded(*in.queue, gone.ID), (std::vector<std::vector<int64_t>>{{owner.ID}}));
  (void)count;
  EXPECT_EQ(Int("SELECT count(*) FROM domain_nodes WHERE history_time IS NULL AND domain_id = " + std::to_string(gone.ID)), 0);
  // Deleted already: not found.
  EXPECT_EQ(KeyOf(in.older->DeleteDomain(*Ctx(), nullptr, nullptr, gone.ID)), "error.domain.not.found");

  in.queue->Fail("");
  ASSERT_FALSE(S().DoInTransactionMode(*Ctx(), [&](model::DBContext& tx) {
    return in.older->DeleteDomain(tx, nullptr, nullptr, kept.ID);
  }));
  auto announced = in.queue->On("reroz.delete.domain");
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_NE(announced[0].body.find("\"domainId\":" + std::to_string(kept.ID)), std::string::npos) << announced[0].body;
  EXPECT_EQ(RightsEnded(*in.queue, kept.ID), (std::vector<std::vector<int64_t>>{{owner.ID}}));
}

// A domain coming online stores its version, is synchronised, its users are told and the event
// audited; a failed synchronisation stops before the users are told; a node going offline is
// told and audited also for a deleted domain.
TEST_F(OlderTest, OnlineAndOfflineEventsReachTheDomainsUsers) {
  auto in = NewInstance();
  auto owner = MakeUser("owner");
  auto d = OlderDomain(in, owner, "Harbour");
  const std::string id = std::to_string(d.ID);
  model::DomainWentOnline online{.DomainID = d.ID,
                                 .VMSVersionInfo = {.CompanyName = "Acme", .ProductName = "ZarnexNext", .Version = "4.6.0.0"},
                                 .Started = Time::Now()};
  ASSERT_FALSE(in.older->HandleDomainWentOnline(*Ctx(), online));
  EXPECT_EQ(Text("SELECT vms_version->>'version' FROM domain WHERE id = " + id), "4.6.0.0");
  EXPECT_EQ(in.fakes->Calls(), (std::vector<std::string>{"sync:" + id, "status:" + id + ":Harbour::TheConnectionIsEstablished"}));
  auto audits = in.queue->On("zd.reroz.audit");
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_NE(audits[0].body.find("\"event_type\":\"audit.domain.online\""), std::string::npos) << audits[0].body;
  EXPECT_NE(audits[0].body.find("\"domain\":\"Harbour\""), std::string::npos) << audits[0].body;

  in.fakes->syncFails = NewError("site unreachable");
  online.ServerName = "node-2";
  auto failed = in.older->HandleDomainWentOnline(*Ctx(), online);
  EXPECT_EQ(failed.Message(), "error during handle OnDomainWentOnline - error in Synchronization service: site unreachable");
  EXPECT_EQ(in.fakes->Calls().size(), 3u) << "no status push after a failed synchronisation";
  EXPECT_EQ(in.queue->On("zd.reroz.audit").size(), 1u);

  // A version for a domain without a row changes nothing and is no error.
  EXPECT_FALSE(in.older->UpdateDomainVersion(*Ctx(), {.DomainID = d.ID + 100000}));

  ASSERT_FALSE(S().DoInTransactionMode(*Ctx(), [&](model::DBContext& tx) { return in.older->DeleteDomain(tx, nullptr, nullptr, d.ID); }));
  ASSERT_FALSE(in.older->HandleDomainNodeWentOffline(*Ctx(), {.DomainID = d.ID, .Closed = Time::Now(), .ServerName = "node-2"}));
  EXPECT_EQ(in.fakes->Calls().back(), "status:" + id + ":Harbour:node-2:TheConnectionIsLost");
  EXPECT_NE(in.queue->On("zd.reroz.audit").back().body.find("audit.domain.offline"), std::string::npos);
  EXPECT_EQ(in.older->HandleDomainNodeWentOffline(*Ctx(), {.DomainID = d.ID + 100000}).Message(),
            "error during handle OnDomainNodeWentOffline in attempt to get domain by id - domain is nil");
}

// The hidden service domain is made once, shared with every user, and found again; two starts at
// once make one.
TEST_F(OlderTest, TheServiceDomainIsMadeOnceAndSharedWithEveryUser) {
  auto in = NewInstance();
  auto ann = MakeUser("ann");
  auto bob = MakeUser("bob");
  std::vector<std::optional<model::Domain>> made(2);
  std::vector<std::thread> starts;
  for (int i = 0; i < 2; ++i) {
    starts.emplace_back([&, i] {
      auto ctx = Ctx();
      Error err = S().DoInTransactionMode(*ctx, [&](model::DBContext& tx) {
        auto [d, e] = in.older->GetServiceDomainOrCreateIfNeeded(tx);
        made[i] = d;
        return e;
      });
      EXPECT_FALSE(err) << err.Message();
    });
  }
  for (auto& t : starts) t.join();
  EXPECT_EQ(Int("SELECT count(*) FROM domain WHERE is_service AND history_time IS NULL"), 1);
  ASSERT_TRUE(made[0] && made[1]);
  EXPECT_EQ(made[0]->ID, made[1]->ID);
  EXPECT_TRUE(std::regex_match(made[0]->Name, std::regex("ServiceDomain-[a-zA-Z]{10}"))) << made[0]->Name;
  const std::string id = std::to_string(made[0]->ID);
  EXPECT_EQ(Text("SELECT is_visible || ':' || run_data_loader || ':' || run_proxy || ':' || type FROM domain WHERE id = " + id),
            "false:false:true:vms/on-site");
  for (const auto& u : {ann, bob}) {
    EXPECT_EQ(Int("SELECT count(*) FROM direct_policies WHERE domain_id = " + id + " AND user_id = " + std::to_string(u.ID)), 1)
        << u.Email;
  }
  auto found = in.older->FindServiceDomainWithCheck(*Ctx());
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->ID, made[0]->ID);
  // A second service domain makes every lookup fail.
  Exec("INSERT INTO domain (create_time, name, mm_size, type, is_service) VALUES (now(), 'x', 0, 'vms/on-site', true)");
  EXPECT_EQ(in.older->FindServiceDomainWithCheck(*Ctx()).error().Message(), "multiple service domains created");
}

// The agent's node gets its connection key on first use and the same one again; a sign token of
// another domain is refused; the VMS UID is stored even when the limiter, shared with the newer
// layer, refuses the agent.
TEST_F(OlderTest, AgentsGetTheirNodesKeysAndShareTheLimiterWithTheNewerLayer) {
  auto in = NewInstance(false);
  auto owner = MakeUser("owner");
  auto d = OlderDomain(in, owner, "Plant");
  auto other = OlderDomain(in, owner, "Other");
  const std::string token = in.auth->GenerateDomainToken(d);
  const std::string id = std::to_string(d.ID);
  for (const auto& [node, key] : std::vector<std::pair<std::string, std::string>>{
           {"alpha", id + "_0"}, {"beta", id + "_1"}, {"alpha", id + "_0"}}) {
    auto v = in.older->ValidateConnectZrpDomainJWTTokenNotTx(*Ctx(), d, token, node);
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(v->Key, key) << node;
  }
  auto foreign = in.older->ValidateConnectZrpDomainJWTTokenNotTx(*Ctx(), other, token, "alpha");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(KeyOf(foreign.error()), "error.forbidden");
  EXPECT_EQ(foreign.error().Message().find(token), std::string::npos) << "the token text is never told";
  EXPECT_EQ(KeyOf(in.older->ValidateConnectZrpDomainJWTTokenNotTx(*Ctx(), d, "not a token", "alpha").error()),
            "error.bad.request");

  GetZRPConnectAddrParams p{.DomainID = d.ID, .IP = "192.0.2.9"};
  for (int i = 0; i < 4; ++i) {
    auto ok = i % 2 ? in.app->ResolveZrpConnectInfo(*Ctx(), p) : in.older->GetZrpConnectAddr(*Ctx(), p);
    ASSERT_TRUE(ok) << i << ": " << ok.error().Message();
  }
  p.Body.Vms = ZrpConnectVms{.DomainVmsUID = "uid-9"};
  auto refused = in.older->GetZrpConnectAddr(*Ctx(), p);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsTooManyConnectionAttempts(refused.error())) << refused.error().Message();
  EXPECT_EQ(refused.error().Message().rfind("fail to check rate limit for getZrpConnectAddr, for domain id: " + id, 0), 0u);
  EXPECT_EQ(Text("SELECT vms_uid FROM domain WHERE id = " + id), "uid-9");
  EXPECT_TRUE(IsTooManyConnectionAttempts(in.app->ResolveZrpConnectInfo(*Ctx(), p).error()));
  EXPECT_EQ(in.older->GetRateLimiter(), in.app->ConnLimiter());

  // A deleted domain is told so, with no error; a corvial one is refused.
  auto corvial = OlderDomain(in, owner, "Old", "vms/corvial");
  EXPECT_FALSE(in.older->GetZrpConnectAddr(*Ctx(), {.DomainID = corvial.ID, .IP = "192.0.2.10"}));
  auto missing = in.older->GetZrpConnectAddr(*Ctx(), {.DomainID = d.ID + 100000, .IP = "192.0.2.10"});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->Reason, "domain.deleted.in.reroz");
}

// Agents of several new nodes of one domain, and of one new node twice, connecting at the same
// moment: each is answered with a key, every node with one key of its own, numbered as ever.
TEST_F(OlderTest, AgentsOfNewNodesConnectingAtOnceEachGetOneKeyOfTheirNode) {
  auto in = NewInstance(false);
  auto owner = MakeUser("owner");
  auto d = OlderDomain(in, owner, "Campus");
  const std::string token = in.auth->GenerateDomainToken(d);
  const std::string id = std::to_string(d.ID);
  int known = 0;  // the domain's nodes so far
  for (int round = 0; round < 3; ++round) {
    std::vector<std::string> nodes;
    for (int i = 0; i < 8; ++i) nodes.push_back(fmt::format("r{}-n{}", round, i));
    for (int i = 0; i < 6; ++i) nodes.push_back(fmt::format("r{}-twin", round));
    std::vector<Result<zc::service::domain::ZRPValidationResult>> got(nodes.size(), Fail(NewError("not run")));
    std::latch start(static_cast<std::ptrdiff_t>(nodes.size()));
    std::vector<std::thread> agents;
    for (size_t i = 0; i < nodes.size(); ++i) {
      agents.emplace_back([&, i] {
        start.arrive_and_wait();
        got[i] = in.older->ValidateConnectZrpDomainJWTTokenNotTx(*Ctx(), d, token, nodes[i]);
      });
    }
    for (auto& t : agents) t.join();
    std::map<std::string, std::set<std::string>> keysOf;
    for (size_t i = 0; i < nodes.size(); ++i) {
      ASSERT_TRUE(got[i]) << round << " " << nodes[i] << ": " << got[i].error().Message();
      keysOf[nodes[i]].insert(got[i]->Key);
    }
    std::set<std::string> all, expected;
    for (const auto& [node, keys] : keysOf) {
      EXPECT_EQ(keys.size(), 1u) << round << " " << node;
      all.insert(keys.begin(), keys.end());
    }
    for (int n = known; n < known + 9; ++n) expected.insert(id + "_" + std::to_string(n));
    EXPECT_EQ(all, expected) << round;
    known += 9;
    EXPECT_EQ(Text("SELECT count(*)::text FROM zrp_domain_nodes WHERE domain_id = " + id), std::to_string(known));
    // The keys stay: a later connection of each node gets its key again.
    for (const auto& [node, keys] : keysOf) {
      auto again = in.older->ValidateConnectZrpDomainJWTTokenNotTx(*Ctx(), d, token, node);
      ASSERT_TRUE(again) << again.error().Message();
      EXPECT_EQ(again->Key, *keys.begin()) << node;
    }
  }
}

// Two domains of one user renamed at once to a name in use (a short one, and one with no room
// for its suffix) take two free names.
TEST_F(OlderTest, DomainsRenamedAlikeAtOnceTakeDistinctNames) {
  auto first = NewInstance();
  auto second = NewInstance();
  auto owner = MakeUser("twins");
  const std::string nameField = Text("SELECT id::text FROM domain_fields WHERE name = 'name'");
  for (const std::string& name : {std::string("Twins"), std::string(100, 't')}) {
    SCOPED_TRACE(name);
    OlderDomain(first, owner, name);
    for (int round = 0; round < 5; ++round) {
      auto a = OlderDomain(first, owner, "First " + std::to_string(round));
      auto b = OlderDomain(first, owner, "Second " + std::to_string(round));
      Error errors[2];
      std::thread one([&] { errors[0] = first.older->UpsertDomainFields(*Ctx(), owner, a.ID, {{.ID = std::stoll(nameField), .Value = name}}); });
      std::thread two([&] { errors[1] = second.older->UpsertDomainFields(*Ctx(), owner, b.ID, {{.ID = std::stoll(nameField), .Value = name}}); });
      one.join();
      two.join();
      EXPECT_FALSE(errors[0]) << errors[0].Message();
      EXPECT_FALSE(errors[1]) << errors[1].Message();
    }
    const std::string prefix = name.substr(0, 5);
    EXPECT_EQ(Text("SELECT count(*) || ' ' || count(DISTINCT name) || ' ' || (max(octet_length(name)) <= 100) "
                   "FROM domain WHERE left(name, 5) = '" + prefix + "'"),
              "11 11 true")
        << Text("SELECT string_agg(name, ' ' ORDER BY id) FROM domain WHERE left(name, 5) = '" + prefix + "'");
  }
}

// A renaming "name" field takes the older layer's free name among the user's domains, and the
// stored value carries it too.
TEST_F(OlderTest, ARenamingFieldTakesAFreeNameAmongTheUsersDomains) {
  auto in = NewInstance();
  auto owner = MakeUser("owner");
  auto d = OlderDomain(in, owner, "Store");
  OlderDomain(in, owner, "Mall");
  OlderDomain(in, owner, "Mall_2");
  const std::string nameField = Text("SELECT id::text FROM domain_fields WHERE name = 'name'");
  const std::string contacts = Text("SELECT id::text FROM domain_fields WHERE name = 'contacts'");
  auto ctx = Ctx();
  ASSERT_FALSE(in.older->UpsertDomainFields(*ctx, owner, d.ID,
                                            {{.ID = std::stoll(contacts), .Value = "ops@example.com"},
                                             {.ID = std::stoll(nameField), .Value = "Mall"}}));
  const std::string id = std::to_string(d.ID);
  EXPECT_EQ(Text("SELECT name FROM domain WHERE id = " + id), "Mall_3");
  EXPECT_EQ(Text("SELECT name FROM domain_nodes WHERE domain_id = " + id), "Mall_3");
  EXPECT_EQ(Text("SELECT value FROM domain_fields_values WHERE field_id = " + nameField + " AND domain_id = " + id), "Mall_3");
  EXPECT_EQ(ToJSON(*AuditOf(ctx)).find("\"newFieldValue\":\"ops@example.com\"") != std::string::npos, true);
  // A second value that fails writes nothing, not even the first.
  auto refused = in.older->UpsertDomainFields(*Ctx(), owner, d.ID,
                                              {{.ID = std::stoll(contacts), .Value = "x"},
                                               {.ID = std::stoll(Text("SELECT id::text FROM domain_fields WHERE name = 'storageDepth'")),
                                                .Value = "15"}});
  EXPECT_EQ(KeyOf(refused), "error.bad.field.value");
  EXPECT_EQ(Text("SELECT value FROM domain_fields_values WHERE field_id = " + contacts + " AND domain_id = " + id),
            "ops@example.com");
}

// Subscriptions: the older layer asks the role service whether the subscribed user holds a role
// in the domain.
TEST_F(OlderTest, ASubscribedUserNeedsARoleInTheDomain) {
  auto in = NewInstance();
  auto owner = MakeUser("owner");
  auto guest = MakeUser("guest", false, "+4915100000");
  auto d = OlderDomain(in, owner, "Quay");
  auto refused = in.older->CreateDomainSubscription(*Ctx(), owner, guest.ID, d.ID, "sms", true, false);
  EXPECT_EQ(KeyOf(refused), "error.has.no.role.in.domain");
  EXPECT_EQ(StatusOf(refused), 403);
  ASSERT_FALSE(in.older->CreateDomainSubscription(*Ctx(), owner, owner.ID, d.ID, "email", true, true));
  auto s = in.older->GetDomainSubscription(*Ctx(), owner.ID, d.ID);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->Type.value_or(""), "email");
  EXPECT_EQ(KeyOf(in.older->CreateDomainSubscription(*Ctx(), owner, owner.ID, d.ID, "sms", true, true)),
            "error.user.has.not.phone.number");
  ASSERT_FALSE(in.older->DeleteDomainSubscription(*Ctx(), owner, owner.ID, d.ID));
  EXPECT_FALSE(in.older->GetDomainSubscription(*Ctx(), owner.ID, d.ID));
}

// Coordinates within their bounds are kept as latitude and longitude; the map's reads leave out
// what a domain does not have and say offline for a domain without a web-serving connection.
TEST_F(OlderTest, CoordinatesAndTheMapsReads) {
  auto in = NewInstance();
  auto owner = MakeUser("owner");
  auto stranger = MakeUser("stranger");
  auto a = OlderDomain(in, owner, "A");
  auto b = OlderDomain(in, owner, "B");
  struct Case {
    double lat, lng;
    std::string key;
  } cases[] = {{90, -180, ""}, {-90, 180, ""}, {90.0001, 0, "error.invalid.coordinates"}, {0, 180.5, "error.invalid.coordinates"}};
  for (const auto& c : cases) {
    EXPECT_EQ(KeyOf(in.older->AssignDomainCoords(*Ctx(), owner, a.ID, c.lat, c.lng)), c.key) << c.lat << "," << c.lng;
  }
  EXPECT_EQ(KeyOf(in.older->AssignDomainCoords(*Ctx(), stranger, a.ID, 1, 2)), "error.forbidden.update.domain.coordinates");
  EXPECT_EQ(KeyOf(in.older->AssignDomainCoords(*Ctx(), owner, a.ID + 100000, 1, 2)), "error.domain.not.found");
  ASSERT_FALSE(in.older->AssignDomainCoords(*Ctx(), owner, a.ID, 52.5, 13.4));
  auto coords = in.older->GetDomainsCoordinates(*Ctx(), {a.ID, b.ID});
  ASSERT_TRUE(coords) << coords.error().Message();
  ASSERT_EQ(coords->size(), 1u);
  EXPECT_DOUBLE_EQ(coords->at(a.ID).Lat, 52.5);
  EXPECT_DOUBLE_EQ(coords->at(a.ID).Lng, 13.4);
  ASSERT_FALSE(in.older->DeleteDomainCoords(*Ctx(), owner, a.ID));
  EXPECT_TRUE(in.older->GetDomainsCoordinates(*Ctx(), {a.ID})->empty());

  auto conn = std::make_shared<model::ConnectionInfo>();
  conn->ConnKey = std::to_string(b.ID) + "_0";
  conn->PublicHost = "tunnel.example";
  conn->ZrpPrefix = "zrp";
  conn->DomainInfoMsg = std::make_shared<model::DomainInfoMsg>();
  conn->DomainInfoMsg->Capabilities = std::make_shared<model::AgentCapabilities>();
  conn->DomainInfoMsg->Capabilities->VMSCapabilities = {std::string(model::AgentCapWebServer)};
  in.registry->Set(b.ID, {conn});
  auto links = in.older->GetDomainsLinks(*Ctx(), {a.ID, b.ID, b.ID + 100000});
  ASSERT_TRUE(links) << links.error().Message();
  ASSERT_EQ(links->size(), 2u);
  EXPECT_FALSE(links->at(a.ID).Online);
  EXPECT_EQ(links->at(a.ID).WebClientURL, "");
  EXPECT_TRUE(links->at(b.ID).Online);
  EXPECT_EQ(links->at(b.ID).WebClientURL, "//tunnel.example/zrp/" + conn->ConnKey + "/");
  EXPECT_EQ(links->at(b.ID).WebConfiguratorURL, "") << "no configurator capability";
  auto types = in.older->GetDomainsTypes(*Ctx(), {a.ID, b.ID});
  EXPECT_EQ(types->at(a.ID), "vms/on-site");
}

// Managed domains of the older layer: the free name with its field, the archive password set
// once and read back in the clear, the deletion by a field's value recording the deleting user
// and announced after the commit; switching needs "editContainers" before the site service is
// asked; the single-node variant counts the user's managed domains and asks for one container of
// sixteen cameras named after the domain without blanks.
TEST_F(OlderTest, ManagedDomainsTheirPasswordsSwitchingAndTheSingleNodeVariant) {
  auto in = NewInstance(true, nullptr, [](cloud::config::Config& c) {
    c.App().RODERModeDomainWithSingleNodeMaxNumber = 1;
    c.App().PlatformCalculatorAddr = "calculator.test:443";
  });
  auto admin = MakeUser("admin");
  auto viewer = MakeUser("viewer");
  GiveGlobal(admin, "createManagedDomains");
  GiveGlobal(admin, "createManagedDomainsWithSingleNode");
  const int64_t nameField = Int("SELECT id FROM domain_fields WHERE name = 'name'");
  const int64_t contacts = Int("SELECT id FROM domain_fields WHERE name = 'contacts'");
  auto first = in.older->CreateManagedDomain(*Ctx(), admin,
                                             {.ArchiveEncryptionNeeded = true,
                                              .DomainManagedFields = {{.ID = nameField, .Value = "My Shop"},
                                                                      {.ID = contacts, .Value = "SN-9"}}});
  ASSERT_TRUE(first) << first.error().Message();
  auto second = in.older->CreateManagedDomain(*Ctx(), admin, {.DomainManagedFields = {{.ID = nameField, .Value = "My Shop"}}});
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->Name, "My Shop_1");
  EXPECT_EQ(Text("SELECT value FROM domain_fields_values WHERE field_id = " + std::to_string(nameField) +
                 " AND domain_id = " + std::to_string(second->ID)),
            "My Shop_1");
  EXPECT_EQ(KeyOf(in.older->CreateManagedDomain(*Ctx(), admin, {.DomainManagedFields = {{.ID = contacts, .Value = "x"}}}).error()),
            "error.domain.name.required");

  auto pw = in.older->GetDomainArchivePassword(*Ctx(), first->ID);
  ASSERT_TRUE(pw && pw->IsSet) << (pw ? "not set" : pw.error().Message());
  EXPECT_TRUE(std::regex_match(pw->Password, std::regex("[a-zA-Z0-9]{32}")));
  ASSERT_FALSE(in.older->GenAndSetDomainArchivesPasswordIfNeeded(*Ctx(), first->ID));
  EXPECT_EQ(in.older->GetDomainArchivePassword(*Ctx(), first->ID)->Password, pw->Password) << "never replaced";
  EXPECT_FALSE(in.older->GetDomainArchivePassword(*Ctx(), second->ID)->IsSet);
  ASSERT_FALSE(in.older->GenAndSetDomainArchivesPasswordIfNeeded(*Ctx(), second->ID));
  EXPECT_TRUE(in.older->GetDomainArchivePassword(*Ctx(), second->ID)->IsSet);

  // Switching: the check's refusal reaches no site; by a field's value otherwise.
  EXPECT_EQ(KeyOf(in.older->SwitchManagedDomain(*Ctx(), viewer, {.DomainID = first->ID, .Status = "activate"})),
            "error.user.has.not.required.permission.in.domain");
  EXPECT_EQ(KeyOf(in.older->SwitchManagedDomain(*Ctx(), admin, {.Status = "activate"})), "error.params.not.set");
  EXPECT_TRUE(in.fakes->Calls().empty());
  Exec("INSERT INTO role_nodes (path, name, vms_role_name, permissions) VALUES "
       "('1.77', 'containers', 'containers', '\"editContainers\"=>\"\"')");
  Grant(viewer, first->ID, "1.77");
  Error switched = in.older->SwitchManagedDomain(
      *Ctx(), viewer, {.Field = model::DomainManagedFieldParam{.Name = "contacts", .Value = "SN-9"}, .Status = "deactivate"});
  ASSERT_FALSE(switched) << switched.Message();
  EXPECT_EQ(in.fakes->Calls(), std::vector<std::string>{"switch:" + std::to_string(first->ID) + ":deactivate"});

  // The single-node variant: at the limit, refused; below it, one container of sixteen cameras.
  EXPECT_EQ(KeyOf(in.older->CreateSingleNodeManagedDomain(*Ctx(), admin, {{.ID = nameField, .Value = "Kiosk"}}).error()),
            "error.domain.creation.limit.exceeded");
  auto byID = in.older->DeleteManagedDomain(*Ctx(), admin, {.DomainID = second->ID});
  ASSERT_TRUE(byID) << byID.error().Message();
  auto byField = in.older->DeleteManagedDomain(
      *Ctx(), admin, {.Field = model::DomainManagedFieldParam{.Name = "contacts", .Value = "SN-9"}});
  ASSERT_TRUE(byField) << byField.error().Message();
  EXPECT_EQ(byField->ID, first->ID);
  EXPECT_EQ(Int("SELECT history_user_id FROM domain WHERE id = " + std::to_string(first->ID)), admin.ID);
  EXPECT_EQ(in.queue->On("reroz.delete.domain").size(), 2u);
  EXPECT_EQ(KeyOf(in.older->DeleteManagedDomain(*Ctx(), admin, {.DomainID = first->ID}).error()), "error.domain.not.found");
  auto single = in.older->CreateSingleNodeManagedDomain(*Ctx(), admin, {{.ID = nameField, .Value = "Corner Kiosk"}});
  ASSERT_TRUE(single) << single.error().Message();
  EXPECT_EQ(single->ContainerIDs, std::vector<int64_t>{7001});
  auto container = in.fakes->LastContainer();
  ASSERT_TRUE(container);
  EXPECT_EQ(container->Name, "CornerKiosk");
  ASSERT_EQ(container->VideoDevices.size(), 16u);
  EXPECT_EQ(container->VideoDevices[15].Name, "Video Camera 16");
  EXPECT_EQ(container->VideoDevices[15].Channels.at(0).Name, "Video Camera 16.1");
  EXPECT_EQ(container->VideoDevices[0].Channels.at(0).Streams.at(0).Resolution, "1280X720");
}

// An installation whose settings name no platform calculator makes no hosted node: the
// single-node variant is refused before anything is made, for a user who may make one.
TEST_F(OlderTest, TheSingleNodeVariantWithoutAPlatformCalculatorMakesNothing) {
  auto in = NewInstance(true, nullptr, [](cloud::config::Config& c) {
    c.App().RODERModeDomainWithSingleNodeMaxNumber = 1;
    c.App().PlatformCalculatorAddr.clear();
  });
  auto admin = MakeUser("admin");
  GiveGlobal(admin, "createManagedDomains");
  GiveGlobal(admin, "createManagedDomainsWithSingleNode");
  const int64_t nameField = Int("SELECT id FROM domain_fields WHERE name = 'name'");
  const int64_t domains = Int("SELECT count(*) FROM domain");
  auto single = in.older->CreateSingleNodeManagedDomain(*Ctx(), admin, {{.ID = nameField, .Value = "Kiosk"}});
  ASSERT_FALSE(single);
  EXPECT_TRUE(Is(single.error(), model::ErrPlatformCalculatorNotConfigured())) << single.error().Message();
  EXPECT_EQ(Int("SELECT count(*) FROM domain"), domains);
  EXPECT_FALSE(in.fakes->LastContainer());
  // The right is still checked first.
  auto viewer = MakeUser("viewer");
  auto refused = in.older->CreateSingleNodeManagedDomain(*Ctx(), viewer, {{.ID = nameField, .Value = "Kiosk"}});
  ASSERT_FALSE(refused);
  EXPECT_FALSE(Is(refused.error(), model::ErrPlatformCalculatorNotConfigured()));
}

// The diagnostics summary needs "viewDiagnostics" before it reads anything, then asks the
// configuration sync service for the user's domains with its include list.
TEST_F(OlderTest, TheDiagnosticsSummaryNeedsItsPermissionFirst) {
  auto in = NewInstance();
  auto owner = MakeUser("owner");
  auto d = OlderDomain(in, owner, "Mine");
  auto refused = in.older->GetDiagnosticsSummary(*Ctx(), owner);
  ASSERT_FALSE(refused);
  EXPECT_EQ(KeyOf(refused.error()), "user.has.not.required.global.permission");
  EXPECT_TRUE(in.fakes->Calls().empty());
  GiveGlobal(owner, "viewDiagnostics");
  auto summary = in.older->GetDiagnosticsSummary(*Ctx(), owner);
  ASSERT_TRUE(summary) << summary.error().Message();
  EXPECT_EQ(in.fakes->Calls(),
            std::vector<std::string>{"amounts:" + std::to_string(d.ID) + ",:cameras,detectors,archives,"});
  EXPECT_EQ(summary->at(d.ID).at("node-1").Cameras, 3);
}

// Lookups with rules of their own.
TEST_F(OlderTest, LookupsWithRulesOfTheirOwn) {
  auto in = NewInstance();
  auto owner = MakeUser("owner");
  auto one = OlderDomain(in, owner, "Solo");
  auto twinA = OlderDomain(in, owner, "Twin");
  Exec("INSERT INTO domain (create_time, name, mm_size, type, backups_max_count, vms_uid, cluster_name) VALUES "
       "(now(), 'Twin', 0, 'vms/managed', 9, 'uid-x', 'blue')");
  const int64_t twinB = Int("SELECT max(id) FROM domain WHERE name = 'Twin'");
  auto ctx = Ctx();
  EXPECT_EQ(in.older->FindSingleByNameEnsure(*ctx, "Solo").value()->ID, one.ID);
  EXPECT_FALSE(in.older->FindSingleByNameEnsure(*ctx, "Nobody").value());
  EXPECT_EQ(in.older->FindSingleByNameEnsure(*ctx, "Twin").error().Message(), "too many domains with name Twin");
  // A hosted customer's lookup sees the managed domains only: the on-site namesakes do not count.
  EXPECT_EQ(in.older->FindSingleManagedByNameEnsure(*ctx, "Twin").value()->ID, twinB);
  EXPECT_FALSE(in.older->FindSingleManagedByNameEnsure(*ctx, "Solo").value());
  auto managedTwin = OlderDomain(in, MakeUser("other"), "Twin", "vms/managed");
  EXPECT_EQ(in.older->FindSingleManagedByNameEnsure(*ctx, "Twin").error().Message(), "too many domains with name Twin");
  Exec("UPDATE domain SET history_time = now() WHERE id = " + std::to_string(managedTwin.ID));
  EXPECT_EQ(in.older->FindByIDEnsureExist(*ctx, twinB + 100000).error().Message(),
            "domain with id [" + std::to_string(twinB + 100000) + "] not found");
  auto custom = in.older->GetDomainByIDCustomResp(*ctx, twinB, false, true, true);
  ASSERT_TRUE(custom) << custom.error().Message();
  EXPECT_EQ(custom->BackupsMaxCount.value_or(0), 9);
  EXPECT_FALSE(custom->VmsUID) << "backup depth wins over the VMS UID";
  EXPECT_EQ(in.older->GetActiveClusterNameByDomainID(*ctx, twinB).value(), "blue");
  EXPECT_EQ(in.older->GetActiveClusterNameByDomainID(*ctx, one.ID).value(), "");
  Exec("UPDATE domain SET history_time = now() WHERE id = " + std::to_string(twinB));
  EXPECT_EQ(in.older->GetClusterNameByDomainID(*ctx, twinB).value(), "blue");
  EXPECT_EQ(KeyOf(in.older->GetActiveClusterNameByDomainID(*ctx, twinB).error()), "error.cluster.not.found");
  EXPECT_EQ(in.older->FindSingleByNameEnsure(*ctx, "Twin").value()->ID, twinA.ID) << "a deleted namesake does not count";
  model::domainroles::DomainNode leaf{.ID = 1, .DomainID = twinB};
  EXPECT_EQ(in.older->GetDomainIDsInDomainNode(*ctx, leaf).value(), std::vector<int64_t>{twinB});
  ASSERT_FALSE(in.older->UnmarkDomainAsDeleted(*ctx, twinB));
  EXPECT_EQ(in.older->FindByID(*ctx, twinB)->ID, twinB);

  // Quotas and regions: the older layer tells a missing domain its own way; an empty region writes
  // nothing; a region outside the set is refused.
  GiveGlobal(owner, "updateUploadQuota");
  const int64_t missing = twinB + 100000;
  EXPECT_EQ(in.older->UpdateQuotaByDomainID(*ctx, owner, missing, owner.ID, 5, std::nullopt).Message(),
            "domain with id [" + std::to_string(missing) + "] not found");
  EXPECT_EQ(KeyOf(in.app->UpdateQuotaByDomainID(*Ctx(), owner, missing, owner.ID, 5, std::nullopt)), "error.domain.not.found");
  ASSERT_FALSE(in.older->UpdateQuotaByDomainID(*ctx, owner, one.ID, owner.ID, 500, std::nullopt));
  EXPECT_EQ(Int("SELECT mm_size FROM domain WHERE id = " + std::to_string(one.ID)), 500);
  EXPECT_FALSE(in.older->UpdateDomainRegion(*ctx, owner, one.ID, "", false));
  EXPECT_EQ(KeyOf(in.older->UpdateDomainRegion(*ctx, owner, one.ID, "mars", false)), "error.wrong.region.value");
  ASSERT_FALSE(in.older->UpdateDomainRegion(*ctx, owner, one.ID, "us", true));
  EXPECT_EQ(Text("SELECT region FROM domain WHERE id = " + std::to_string(one.ID)), "us");
  EXPECT_EQ(in.registry->SiteCalls().back(), "disconnect:" + std::to_string(one.ID));
}

// A size reaches the domain's quota row, or the row of the user it is for when the domain has
// none; a fixed size for a domain without a row makes the row from the domain's media size first.
TEST_F(OlderTest, QuotaSizesReachTheDomainsRowElseTheUsersAndAFixedSizeMakesTheRow) {
  auto in = NewInstance(true);
  auto admin = MakeUser("quota-admin");
  GiveGlobal(admin, "updateUploadQuota");
  GiveGlobal(admin, "updateUploadFixedQuota");
  auto d = OlderDomain(in, admin, "Quota site");
  const std::string id = std::to_string(d.ID), user = std::to_string(admin.ID);
  Exec("DELETE FROM storage_quota WHERE domain_id = " + id + " OR user_id = " + user);
  Exec("INSERT INTO storage_quota (user_id, daily_quota, monthly_quota) VALUES (" + user + ", 1, 30)");
  ASSERT_FALSE(in.app->UpdateQuotaByDomainID(*Ctx(), admin, d.ID, admin.ID, 7, std::nullopt));
  EXPECT_EQ(Text("SELECT daily_quota || '/' || monthly_quota FROM storage_quota WHERE user_id = " + user), "7/210");
  EXPECT_EQ(Int("SELECT count(*) FROM storage_quota WHERE domain_id = " + id), 0);
  EXPECT_EQ(Int("SELECT mm_size FROM domain WHERE id = " + id), 7);
  ASSERT_FALSE(in.app->UpdateQuotaByDomainID(*Ctx(), admin, d.ID, std::nullopt, std::nullopt, 50));
  EXPECT_EQ(Text("SELECT daily_quota || '/' || monthly_quota || '/' || fixed_quota FROM storage_quota WHERE domain_id = " + id),
            "7/210/50");
  // Now the domain has its row: the next size goes there, the user's row stays.
  ASSERT_FALSE(in.app->UpdateQuotaByDomainID(*Ctx(), admin, d.ID, admin.ID, 9, std::nullopt));
  EXPECT_EQ(Text("SELECT daily_quota || '/' || monthly_quota || '/' || fixed_quota FROM storage_quota WHERE domain_id = " + id),
            "9/270/50");
  EXPECT_EQ(Text("SELECT daily_quota::text FROM storage_quota WHERE user_id = " + user), "7");

  // The backup count: an unknown id changes no row and is no failure; a deleted domain's row takes it.
  GiveGlobal(admin, "editDomainBackupUpdate");
  const int64_t rows_before = Int("SELECT count(*) FROM domain WHERE backups_max_count = 11");
  EXPECT_FALSE(in.app->UpdateBackupDepthByUserGlobalMode(*Ctx(), admin, d.ID + 1000000, 11));
  EXPECT_EQ(Int("SELECT count(*) FROM domain WHERE backups_max_count = 11"), rows_before);
  Exec("UPDATE domain SET history_time = now() WHERE id = " + id);
  EXPECT_FALSE(in.app->UpdateBackupDepthByUserGlobalMode(*Ctx(), admin, d.ID, 11));
  EXPECT_EQ(Int("SELECT backups_max_count FROM domain WHERE id = " + id), 11);
}

// A VMS's mail: a line per exported file of its domain, the reference image of the plate the
// body names, the domain's daily limit; both layers make the same lines.
TEST_F(OlderTest, AVMSsMailCarriesItsFilesAndThePlatesReferenceImage) {
  auto in = NewInstance(true, nullptr, [](cloud::config::Config& c) {
    c.Email().DomainEmailLimitterEnabled = true;
    c.Email().En.DailyLimitExceeded = "tpl-daily-limit";
  });
  auto owner = MakeUser("owner");
  auto d = OlderDomain(in, owner, "Gate");
  auto other = OlderDomain(in, owner, "Other");
  Exec("UPDATE domain SET email_limit_per_day = 2 WHERE id = " + std::to_string(d.ID));
  auto file = [&](int64_t domain, const std::string& name, const std::string& key) {
    const std::string info = Text("INSERT INTO file_info (key, create_time, domain_id, uploaded_size, mime_type, original_name, "
                                  "ready, target_size) VALUES ('" + key + "', now(), " + std::to_string(domain) +
                                  ", 1, 'video/mp4', '" + name + "', true, 1) RETURNING id::text");
    return Int("INSERT INTO mm_export_file (reason, recording_start, recording_end, file_info_id) VALUES "
               "('alarm', now(), now(), " + info + ") RETURNING id");
  };
  const int64_t mine = file(d.ID, "clip.mp4", "k-mine");
  const int64_t theirs = file(other.ID, "theirs.mp4", "k-theirs");
  const std::string image = Text("INSERT INTO file_info (key, create_time, domain_id, uploaded_size, mime_type, original_name, "
                                 "ready, target_size) VALUES ('plate-key', now(), NULL, 1, 'image/png', 'p.png', true, 1) "
                                 "RETURNING id::text");
  const std::string list = Text("INSERT INTO lpr_list (owner_id, name) VALUES (" + std::to_string(owner.ID) +
                                ", 'watch') RETURNING id::text");
  Exec("INSERT INTO lpr_number (lpr_list_id, number, file_info_id) VALUES (" + list + ", 'AB123C', " + image + ")");
  Exec("INSERT INTO lpr_list_domain_node_bind (lpr_list_id, domain_node_id, create_time) SELECT " + list +
       ", id, now() FROM domain_nodes WHERE domain_id = " + std::to_string(d.ID));
  const std::string body = "Alarm\r\nat the gate\n  lpr_number:  ab123c  \nlpr_number: ZZ9";
  ASSERT_FALSE(in.older->Send(*Ctx(), d.ID, "Alarm", body, {"ops@example.com"}, {mine, theirs}));
  auto lines = in.fakes->LastMailLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].Name, "clip.mp4");
  EXPECT_EQ(lines[0].DownloadURL, "https://cloud.example.com/dashboard/domain/" + std::to_string(d.ID) + "/exports?file=" +
                                      std::to_string(mine));
  EXPECT_EQ(lines[1].Name, "Reference image");
  const std::string sign = encryption::HMACSHA256URLBase64(DomainsConfig().Auth().AccessTokenSecret, "plate-key");
  EXPECT_EQ(lines[1].DownloadURL, "https://cloud.example.com/api/v1/uploader/file/plate-key/thumbnail?uploaderSign=" +
                                      std::regex_replace(sign, std::regex("="), "%3D"));
  EXPECT_EQ(in.fakes->Calls().back(), "mail:" + std::to_string(d.ID) + ":2:ops@example.com,");

  // The newer layer: the same lines, through its own sender and the daily limit.
  for (int i = 0; i < 4; ++i) {
    Error sent = in.app->SendMail(*Ctx(), d.ID, "Alarm", body, {"ops@example.com"}, {mine});
    ASSERT_FALSE(sent) << i << ": " << sent.Message();
  }
  auto mails = in.queue->On("reroz.notification.email");
  ASSERT_EQ(mails.size(), 3u) << "two mails, then the limit's notice, then nothing";
  EXPECT_NE(mails[0].body.find("Reference image: https://cloud.example.com/api/v1/uploader/file/plate-key/thumbnail"),
            std::string::npos)
      << mails[0].body;
  ASSERT_FALSE(S().DoInTransactionMode(*Ctx(), [&](model::DBContext& tx) { return in.older->DeleteDomain(tx, nullptr, nullptr, d.ID); }));
  EXPECT_EQ(in.older->Send(*Ctx(), d.ID, "s", "b", {"x@example.com"}, {}).Message(),
            "domain.not.found.by.id." + std::to_string(d.ID));
  EXPECT_EQ(in.app->SendMail(*Ctx(), d.ID, "s", "b", {"x@example.com"}, {}).Message(),
            "domain.not.found.by.id." + std::to_string(d.ID));
}

TEST(MailPlateNumber, TheFirstLineThatBeginsWithThePrefixCounts) {
  struct Case {
    const char* body;
    const char* number;
  } cases[] = {
      {"a\nb\n  lpr_number:  ab123c  ", "ab123c"},
      {"lpr_number:\nlpr_number: X1", ""},      // the first such line counts, even empty
      {"LPR_NUMBER: X1", ""},                   // the prefix is compared exactly
      {"lpr_number : X1", ""},                  // so is the colon's place
      {"see lpr_number: X1", ""},               // only at the line's start
      {"lpr_number:X2\r\n", "X2"},              // a carriage return goes with the trimming
      {"lpr_number", ""},                       // shorter than the prefix
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractLPRNumberFromEmailBody(c.body), c.number) << c.body;
}

}  // namespace
}  // namespace zc::appservices::domains::testing
