// Choosing connections, asking sites for more, the runners and dropping a domain's connections.
#include <set>

#include "common/error.h"
#include "world.h"

namespace zc::service::tunnel::testing {
namespace {

using zc::zrp::testing::FreshDomain;

std::string ChosenKey(const Result<ChosenConns>& got, int64_t domain) {
  if (!got) return "error: " + got.error().Message();
  auto it = got->find(domain);
  return it == got->end() ? std::string() : it->second->ConnKey;
}

TEST(TunnelConnections, SelectionSteersAwayFromBusyConnectionsAndAsksForOneMoreWhenAllAreBusy) {
  World w;
  auto ctx = w.Ctx();
  // busy: 3, 5 and 3 heavy requests; mixed: 2 and 3; even: two idle connections.
  const int64_t busy = FreshDomain(), mixed = FreshDomain(), even = FreshDomain(), offline = FreshDomain();
  std::set<std::string> busyKeys;
  for (int heavy : {3, 5, 3}) {
    auto k = w.Connect(busy, "node-1");
    w.Heavy(k, heavy);
    busyKeys.insert(k);
  }
  const std::string two = w.Connect(mixed, "node-1"), three = w.Connect(mixed, "node-2");
  w.Heavy(two, 2);
  w.Heavy(three, 3);
  const std::string e1 = w.Connect(even, "node-1"), e2 = w.Connect(even, "node-1");

  std::map<std::string, int> evenChosen;
  for (int i = 0; i < 40; ++i) {
    auto got = w.service->SelectConnectionForDomains(*ctx, {busy, mixed, even, offline});
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->size(), 3u) << "a domain without connections is left out";
    EXPECT_TRUE(busyKeys.contains(ChosenKey(got, busy))) << "a saturated domain still gets one of its connections";
    EXPECT_EQ(ChosenKey(got, mixed), two) << "count 3 is not below the default threshold of 3";
    ++evenChosen[ChosenKey(got, even)];
  }
  EXPECT_EQ(evenChosen.size(), 2u) << "the draw among equals is random";
  EXPECT_GT(evenChosen[e1], 0);
  EXPECT_GT(evenChosen[e2], 0);

  // Every selection that found the domain saturated asked once, with the domain's whole list;
  // the others never did.
  auto asked = w.Requests(busy, 40);
  ASSERT_EQ(asked.size(), 40u);
  EXPECT_EQ(std::set<std::string>(asked[0].keys.begin(), asked[0].keys.end()), busyKeys);
  EXPECT_TRUE(w.Requests(mixed).empty());
  EXPECT_TRUE(w.Requests(even).empty());
}

TEST(TunnelConnections, CapabilitiesOutweighLoadAndADomainWithoutThemIsLeftOut) {
  World w;
  auto ctx = w.Ctx();
  const std::string web = R"(["agent.cap.web.server"])";
  const int64_t capable = FreshDomain(), lacking = FreshDomain();
  const std::string idle = w.Connect(capable, "node-1");
  const std::string loaded = w.Connect(capable, "node-2", web);
  w.Heavy(loaded, 4);
  w.Connect(lacking, "node-1", R"(["agent.cap.web.server.other"])");

  for (int i = 0; i < 10; ++i) {
    auto got = w.service->SelectConnectionForDomains(*ctx, {capable, lacking}, {"agent.cap.web.server"});
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(ChosenKey(got, capable), loaded);
    EXPECT_FALSE(got->contains(lacking)) << "capabilities match exactly, not by prefix";
  }
  EXPECT_TRUE(w.Requests(capable).empty()) << "a low-loaded connection existed";
  EXPECT_NE(ChosenKey(w.service->SelectConnectionForDomains(*ctx, {capable}), capable), "");
  (void)idle;
}

TEST(TunnelConnections, ASiteIsAskedForANewConnectionThroughANodeBelowThePoolSize) {
  World w({.MaxHighLoadedRequestsCount = 3, .AgentPoolSize = 2});
  // Node a's agent stands in front of a site of its own, to tell its requests apart.
  RecordingSite siteA;
  siteA.Set("POST /new-conn", {.status = 200});
  w.site.Set("POST /new-conn", {.status = 200});
  auto ctx = w.Ctx();
  const int64_t d = FreshDomain();
  const std::string a = w.Connect(d, "node-a", "[]", siteA.Port());
  const std::string b1 = w.Connect(d, "node-b"), b2 = w.Connect(d, "node-b");
  for (const auto& k : {a, b1, b2}) w.Heavy(k, 3);

  auto got = w.service->SelectConnectionForDomains(*ctx, {d});
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(w.log->Wait({"finish handle create domain new conn event", std::to_string(d)}));
  ASSERT_EQ(siteA.Calls("/new-conn").size(), 1u);
  EXPECT_EQ(siteA.Calls("/new-conn")[0].method, "POST");
  EXPECT_TRUE(w.site.Calls("/new-conn").empty()) << "node-b already holds the pool size";
  EXPECT_EQ(w.log->With({"create new conn for node node-a via conn " + a}).size(), 1u);
  EXPECT_EQ(w.log->With({"start handle create domain new conn event", "\"service\":\"zrpService\""}).size(), 1u);

  // Node a's agent refuses: the attempt is logged with its error and nothing else qualifies.
  siteA.Set("POST /new-conn", {.status = 500, .content_type = "text/plain", .body = "no"});
  auto list = w.registry->ListZrpDomainConnections(Context(), {d});
  ASSERT_TRUE(list);
  w.service->CreateNewConnForDomain(*ctx, d, list->at(d));
  EXPECT_EQ(siteA.Calls("/new-conn").size(), 2u);
  EXPECT_TRUE(w.site.Calls("/new-conn").empty());
  auto failed = w.log->With({"failed create new conn for node node-a via conn " + a, "\"level\":\"error\""});
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("bad status code 500"), std::string::npos) << failed[0];
  EXPECT_EQ(w.log->With({"max conns count reached for all online nodes"}).size(), 1u);

  // With the default pool size of one, a node's single connection already fills it.
  World one;
  const int64_t d1 = FreshDomain();
  const std::string only = one.Connect(d1, "node-1");
  one.Heavy(only, 3);
  auto ctx1 = one.Ctx();
  ASSERT_TRUE(one.service->SelectConnectionForDomains(*ctx1, {d1}));
  ASSERT_TRUE(one.log->Wait({"finish handle create domain new conn event"}));
  EXPECT_TRUE(one.site.Calls("new-conn").empty());
  EXPECT_EQ(one.log->With({"max conns count reached for all online nodes"}).size(), 1u);
}

TEST(TunnelConnections, RunnersGoThroughOneConnectionOrOnePerNode) {
  World w;
  auto ctx = w.Ctx();
  const int64_t d = FreshDomain();
  std::set<std::string> keys;
  for (const char* node : {"node-1", "node-2", "node-3", "node-3"}) keys.insert(w.Connect(d, node));

  // Any: one connection (the registry's first, whose order is its own), the action's error
  // unchanged.
  std::string used;
  const Error mine = NewError("mine");
  Error err = w.service->DoWithAnyRerozClientConnection(*ctx, d, [&](const Context&, const model::ConnectionInfo& c) {
    used = c.ConnKey;
    return mine;
  });
  EXPECT_TRUE(Is(err, mine));
  EXPECT_EQ(err.Message(), "mine");
  EXPECT_TRUE(keys.contains(used)) << used;

  // Sequential: one connection per node; the first failure ends the walk.
  std::vector<std::string> nodes;
  err = w.service->DoWithAllNodesSequential(*ctx, d, [&](const Context&, const model::ConnectionInfo& c) {
    nodes.push_back(c.GetVMSNodeName());
    return nodes.size() == 2 ? NewError("refused") : Error();
  });
  ASSERT_EQ(nodes.size(), 2u) << "the third node is not visited";
  EXPECT_EQ(err.Message().rfind(fmt::format("failed execute action via node {} and conn ", nodes[1]), 0), 0u)
      << err.Message();
  EXPECT_TRUE(err.Message().ends_with(": refused")) << err.Message();
  nodes.clear();
  EXPECT_FALSE(w.service->DoWithAllNodesSequential(*ctx, d, [&](const Context&, const model::ConnectionInfo& c) {
    nodes.push_back(c.GetVMSNodeName());
    return Error();
  }));
  EXPECT_EQ(nodes, (std::vector<std::string>{"node-1", "node-2", "node-3"}));

  // A domain without connections.
  const int64_t none = FreshDomain();
  auto noop = [](const Context&, const model::ConnectionInfo&) { return Error(); };
  err = w.service->DoWithAnyRerozClientConnection(*ctx, none, noop);
  EXPECT_TRUE(err.Message().starts_with("failed get any domain connection: ")) << err.Message();
  EXPECT_TRUE(Is(err, model::ErrDomainNotConnected()));
  for (Error e : {w.service->DoWithAllNodesSequential(*ctx, none, noop), w.service->DoWithAllNodesParallel(*ctx, none, noop)}) {
    EXPECT_TRUE(e.Message().starts_with(fmt::format("failed list domain {} connections: ", none))) << e.Message();
    EXPECT_TRUE(Is(e, model::ErrDomainNotConnected()));
  }
}

TEST(TunnelConnections, TheParallelRunnerRunsFiveAtOnceAndReportsEveryFailure) {
  World w;
  auto ctx = w.Ctx();
  const int64_t d = FreshDomain();
  std::map<std::string, std::string> keyOf;
  for (int i = 1; i <= 8; ++i) keyOf[fmt::format("node-{}", i)] = w.Connect(d, fmt::format("node-{}", i));

  std::atomic<int> now{0}, most{0}, ran{0};
  Error err = w.service->DoWithAllNodesParallel(*ctx, d, [&](const Context&, const model::ConnectionInfo& c) {
    const int n = ++now;
    for (int m = most.load(); n > m && !most.compare_exchange_weak(m, n);) {
    }
    std::this_thread::sleep_for(150ms);
    --now;
    ++ran;
    const std::string node = c.GetVMSNodeName();
    return node == "node-3" || node == "node-7" ? NewError("down " + node) : Error();
  });
  EXPECT_EQ(ran.load(), 8) << "a failure cancels nothing";
  EXPECT_EQ(most.load(), 5);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("2 errors occurred:")) << err.Message();
  for (const char* node : {"node-3", "node-7"}) {
    EXPECT_NE(err.Message().find(fmt::format("failed exec cloud client operation via node {} for conn {} with error: down {}",
                                             node, keyOf[node], node)),
              std::string::npos)
        << err.Message();
  }
}

TEST(TunnelConnections, DroppingADomainTriesEveryConnectionAndNamesTheFailures) {
  World w;
  auto ctx = w.Ctx();
  const int64_t offline = FreshDomain();
  EXPECT_FALSE(w.service->DisconnectDomain(*ctx, offline));
  auto online = w.service->IsDomainOnline(*ctx, offline);
  ASSERT_TRUE(online);
  EXPECT_FALSE(*online);

  const int64_t d = FreshDomain();
  const std::string k1 = w.Connect(d, "node-1"), k2 = w.Connect(d, "node-2");
  // A record left by an instance that is gone: its address answers nothing.
  model::ConnectionInfo stale;
  stale.DomainID = d;
  stale.ConnKey = fmt::format("{}_0_stale1", d);
  stale.NameZrpServer = "zrp-gone";
  stale.ZRPInstanceS2SAddress = fmt::format("127.0.0.1:{}", ::zc::testing::FreeLoopbackPort());
  ASSERT_FALSE(w.store->SaveConnectionInfo(Context(), stale));
  online = w.service->IsDomainOnline(*ctx, d);
  ASSERT_TRUE(online);
  EXPECT_TRUE(*online);
  auto found = w.service->FindOnlineDomainsFrom(*ctx, {offline, d});
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, std::vector<int64_t>{d});

  Error err = w.service->DisconnectDomain(*ctx, d);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("failed delete connection " + stale.ConnKey + ": ")) << err.Message();
  EXPECT_EQ(err.Message().find('\n'), std::string::npos) << "one failure, one line: " << err.Message();
  ASSERT_TRUE(w.tunnel.WaitPool(0)) << "both live connections were dropped";
  auto left = w.registry->ListZrpDomainConnections(Context(), {d});
  ASSERT_TRUE(left);
  ASSERT_EQ(left->count(d), 1u);
  ASSERT_EQ(left->at(d).size(), 1u);
  EXPECT_EQ(left->at(d).front()->ConnKey, stale.ConnKey);
  (void)k1;
  (void)k2;
}

}  // namespace
}  // namespace zc::service::tunnel::testing
