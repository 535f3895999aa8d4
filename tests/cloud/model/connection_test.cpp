#include <gtest/gtest.h>

#include "cloud/model/connection.h"

namespace zc::model {
namespace {

ConnectionInfo Conn(std::vector<std::string> prefixes, std::string additional = "") {
  ConnectionInfo c;
  c.DomainID = 5;
  c.ConnKey = "K";
  c.PublicHost = "H";
  c.AdditionalPublicHost = std::move(additional);
  c.ZrpPrefix = "S";
  c.PrivateURLPrefixes = std::move(prefixes);
  c.ZRPInstanceS2SAddress = "s2s:8889";
  c.ZRPInstanceAddress = "inst:443";
  c.ZRPInstanceAgentAddress = "agent:8080";
  c.NameZrpServer = "S";
  return c;
}

std::shared_ptr<ConnectionInfo> OnNode(std::string node) {
  auto c = std::make_shared<ConnectionInfo>(Conn({}));
  if (!node.empty()) {
    c->DomainInfoMsg = std::make_shared<DomainInfoMsg>();
    c->DomainInfoMsg->VMSInfo = std::make_shared<VMSInfo>();
    c->DomainInfoMsg->VMSInfo->CurrentNode = VMSNode{node};
  }
  return c;
}

TEST(ConnectionInfo, JSONFormPinnedFieldByField) {
  auto c = Conn({"webclient"}, "H2");
  c.DomainInfoMsg = std::make_shared<DomainInfoMsg>();
  c.DomainInfoMsg->DomainID = "5";
  c.DomainInfoMsg->Version = "1";
  c.DomainInfoMsg->Capabilities = std::make_shared<AgentCapabilities>();
  c.DomainInfoMsg->Capabilities->VMSCapabilities = {"agent.cap.web.server"};
  c.HTTPErrTimestamp = 1700000000000000000;
  const std::string want =
      R"({"domain_id":5,"conn_key":"K","publicHost":"H","additionalPublicHost":"H2","zrpPrefix":"S",)"
      R"("private_url_prefixes":["webclient"],"zrp_instance_s2s_address":"s2s:8889",)"
      R"("zrp_instance_address":"inst:443","zrp_instance_agent_address":"agent:8080",)"
      R"("domainInfoMsg":{"domain_id":"5","version":"1","vms_info":null,"private_url_prefixes":[],"version_protocol":"",)"
      R"("device_type":"","agent_version":null,"capabilities":{"vms_caps":["agent.cap.web.server"]}},)"
      R"("name_zrp_server":"S","httpErrTimestamp":1700000000000000000,"highLoadedRequestsCount":0})";
  EXPECT_EQ(zc::json::Marshal(c), want);
  auto back = zc::json::Unmarshal<ConnectionInfo>(want);
  ASSERT_TRUE(back);
  EXPECT_EQ(zc::json::Marshal(*back), want);
  EXPECT_TRUE(back->HasWebServerCapability());

  auto resp = zc::json::Unmarshal<ZRPDomainConnectionResponse>(R"({"domain_connections":[{"domain_id":5,"connections":[)" +
                                                               want + "]}]}");
  ASSERT_TRUE(resp);
  auto conns = resp->ToDomainConns();
  ASSERT_TRUE(conns.IsExistConns(5));
  EXPECT_EQ((*conns.GetRandomConn(5))->ConnKey, "K");
}

TEST(ConnectionInfo, URLsByPrefixList) {
  struct Case {
    std::vector<std::string> prefixes;
    std::string additional;
    std::string web, failover, configurator, addWeb, addConfigurator, internalWeb, publicInternal;
  };
  const Case cases[] = {
      {{}, "", "//H/S/K/", "", "//H/S/K/configurator/", "", "", "//s2s:8889/S/K/", "//inst:443/S/K/"},
      {{"webclient", "failover"}, "A", "//H/S/K/webclient/", "//H/S/K/failover/", "//H/S/K/webclient/configurator/",
       "//A/S/K/webclient/", "//A/S/K/webclient/configurator/", "//s2s:8889/S/K/webclient/",
       "//inst:443/S/K/webclient/"},
      {{"failover"}, "A", "", "//H/S/K/failover/", "configurator/", "", "", "", ""},
      {{"WebClient"}, "", "", "", "configurator/", "", "", "", ""},
      {{}, "A", "//H/S/K/", "", "//H/S/K/configurator/", "//A/S/K/", "//A/S/K/configurator/", "//s2s:8889/S/K/",
       "//inst:443/S/K/"},
  };
  for (const auto& c : cases) {
    auto conn = Conn(c.prefixes, c.additional);
    SCOPED_TRACE(::testing::PrintToString(c.prefixes) + " additional=" + c.additional);
    EXPECT_EQ(conn.GetWebClientURL(), c.web);
    EXPECT_EQ(conn.GetFailoverURL(), c.failover);
    EXPECT_EQ(conn.GetWebConfiguratorURL(), c.configurator);
    EXPECT_EQ(conn.GetAdditionalWebClientURL(), c.addWeb);
    EXPECT_EQ(conn.GetAdditionalWebConfiguratorURL(), c.addConfigurator);
    EXPECT_EQ(conn.GetInternalWebClientURL(), c.internalWeb);
    EXPECT_EQ(conn.GetPublicInternalWebClientURL(), c.publicInternal);
    // The prefixes are never consulted for these.
    EXPECT_EQ(conn.GetPublicZRPURL(), "H/S/K/");
    EXPECT_EQ(conn.GetQuilletPublicURL(), "//H/S/K/quillet");
    EXPECT_EQ(conn.GetBridgePtyURL(), "//H/S/K/api/v1/bridge/pty");
  }
}

TEST(ConnectionInfo, Capabilities) {
  auto c = Conn({});
  EXPECT_FALSE(c.HasCapability("agent.cap.web.server"));
  c.DomainInfoMsg = std::make_shared<DomainInfoMsg>();
  EXPECT_FALSE(c.HasCapability("agent.cap.web.server"));
  c.DomainInfoMsg->Capabilities = std::make_shared<AgentCapabilities>();
  c.DomainInfoMsg->Capabilities->VMSCapabilities = {"agent.cap.nbl.proxy", "agent.cap.web.configurator"};
  EXPECT_TRUE(c.HasNblProxyCapability());
  EXPECT_TRUE(c.HasWebConfiguratorCapability());
  EXPECT_FALSE(c.HasWebServerCapability());
  EXPECT_FALSE(c.HasCapability("AGENT.CAP.NBL.PROXY"));
  EXPECT_FALSE(c.HasAllCapabilities({}));
  EXPECT_TRUE(c.HasAllCapabilities({"agent.cap.nbl.proxy"}));
  EXPECT_TRUE(c.HasAllCapabilities({"agent.cap.nbl.proxy", "agent.cap.web.configurator"}));
  EXPECT_FALSE(c.HasAllCapabilities({"agent.cap.nbl.proxy", "agent.cap.web.server"}));
  c.SetHTTpErrTime(77);
  EXPECT_EQ(c.HTTPErrTimestamp, 77);
}

TEST(ConnectionCollections, LookupsAndGrouping) {
  DomainConns conns;
  EXPECT_TRUE(conns.IsEmpty());
  conns.AddConns(1, ConnsSet{});
  EXPECT_FALSE(conns.IsExistConns(1));
  EXPECT_TRUE(zc::Is(conns.GetDomainConns(1).error(), ErrDomainNotConnected()));
  EXPECT_TRUE(zc::Is(conns.GetRandomConn(1).error(), ErrDomainNotConnected()));
  EXPECT_TRUE(zc::Is(conns.NodeConnsForDomain(1).error(), ErrDomainNotConnected()));
  EXPECT_TRUE(zc::Is(conns.GetDomainConns(2).error(), ErrDomainNotConnected()));
  EXPECT_EQ(ErrDomainNotConnected().Message(), "domain not connected");

  auto a = OnNode("n1"), b = OnNode("n2"), c = OnNode("n1"), d = OnNode("");
  conns.AddConns(1, ConnsSet{a, b, c, d});
  ASSERT_TRUE(conns.IsExistConns(1));
  auto nodes = conns.NodeConnsForDomain(1);
  ASSERT_TRUE(nodes);
  EXPECT_EQ(nodes->at("n1"), (ConnsSet{a, c}));
  EXPECT_EQ(nodes->at(""), (ConnsSet{d}));
  EXPECT_TRUE(zc::Is(nodes->GetRandomConn("n3").error(), ErrNodeNotConnected()));
  EXPECT_EQ(ErrNodeNotConnected().Message(), "node not connected");
  for (int i = 0; i < 20; ++i) EXPECT_EQ(*nodes->GetRandomConn("n2"), b);

  ConnsSet one{a};
  for (int i = 0; i < 20; ++i) EXPECT_EQ(one.GetRandomConn(), a);
  EXPECT_EQ(ConnsSet{}.GetRandomConn(), nullptr);
  // Every element can be chosen.
  std::set<ConnectionInfo*> seen;
  for (int i = 0; i < 400; ++i) seen.insert(conns.GetRandomConn(1)->get());
  EXPECT_EQ(seen.size(), 4u);
}

}  // namespace
}  // namespace zc::model
