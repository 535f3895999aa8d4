// Queue records of the back end: keys as the other programs write and read them.
#include <gtest/gtest.h>

#include "cloud/model/queue_events.h"

namespace zc::model {
namespace {

TEST(QueueEvents, ContainerCommandForm) {
  ContainerModifyMessage m;
  m.Command = "create";
  EXPECT_EQ(ToJSON(m),
            R"({"command":"create","clusterName":"","rerozDomainToken":"","DomainArchivePath":"",)"
            R"("containers_params":null,"meta":{"traceParent":""}})");
  m.VMSDomainName = "d";
  m.VMSExistNodeName = "n";
  ContainerParamsForMessage p;
  p.ContainerID = 3;
  p.MaxArchiveDepthInContainer = 18446744073709551615ull;
  p.Resources = ContainerResources{.CPUPercent = 1.5, .NodeResources = NomadResources{.Cpumhz = 100}};
  m.ContainersParams = std::vector<ContainerParamsForMessage>{p};
  const std::string text = ToJSON(m);
  EXPECT_NE(text.find(R"("vmsDomainName":"d","wmsExistNodeName":"n")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("NodeResources":{"cpuMHz":100,"virtualResources":null})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("maxArchiveDepthInContainer":18446744073709551615)"), std::string::npos) << text;
  ContainerModifyMessage back;
  ASSERT_FALSE(FromJSON(text, back));
  ASSERT_TRUE(back.ContainersParams);
  EXPECT_EQ(back.ContainersParams->at(0).MaxArchiveDepthInContainer, 18446744073709551615ull);
}

TEST(QueueEvents, ConsumedRecordsReadInAnyLetterCase) {
  DomainWentOnline on;
  ASSERT_FALSE(FromJSON(R"({"DOMAINID":7,"vmsversioninfo":{"PRODUCT_NAME":"p"},"started":"2024-05-01T10:00:00.5Z",)"
                        R"("serverName":null,"other":1})",
                        on));
  EXPECT_EQ(on.DomainID, 7);
  EXPECT_EQ(on.VMSVersionInfo.ProductName, "p");
  EXPECT_FALSE(on.ServerName);
  EXPECT_EQ(on.Started.UnixNano() ? *on.Started.UnixNano() % 1000000000 : -1, 500000000);

  ContainerModifyStatusEvent st;
  ASSERT_FALSE(FromJSON(R"({"containerId":1,"event":"started","video_devices":{"12":{"videoDeviceID":12,)"
                        R"("vms_uid":"u","videoDeviceChannels":{"5":{"videoDeviceChannelID":5,"vms_uid":"c"}}}},)"
                        R"("meta":{"traceParent":"00-x"}})",
                        st));
  ASSERT_TRUE(st.VideoDevices);
  EXPECT_EQ(st.VideoDevices->at(12).Channels->at(5).VmsUID, "c");
  EXPECT_EQ(st.Meta.TraceParent, "00-x");

  DeviceUnregisteredEvent dev;
  ASSERT_FALSE(FromJSON(R"({"userdevicetoken":"t"})", dev));
  EXPECT_EQ(dev.UserDeviceToken, "t");
  EXPECT_EQ(ToJSON(dev), R"({"UserDeviceToken":"t"})");
  EXPECT_EQ(ToJSON(AddMobileDeviceToIgnoreListEvent{"k"}), R"({"UniqueKeyToIgnore":"k"})");
  EXPECT_EQ(ToJSON(DomainSiteModifyMessage{.Command = 2, .SiteID = 4}),
            R"({"command":2,"clusterName":"","vmsNodeName":"","siteId":4,"groupName":"","newGroupName":""})");
  // An array where an object is expected is refused.
  CamerasConfigChangedEvent cams;
  EXPECT_TRUE(FromJSON("[1]", cams));
}


// The figures of a record, for failure messages.
std::string Figures(const NomadResources& r) {
  return std::to_string(r.Cpumhz) + "/" + std::to_string(r.MemoryMB) + "/" + std::to_string(r.NetworkMbits) + "/" +
         std::to_string(r.BasePort) + "/" + std::to_string(r.PortSpan);
}

NomadResources Node(int64_t cpu, int64_t mem, int64_t net, int64_t base = 0, int64_t span = 0) {
  return NomadResources{.Cpumhz = cpu, .MemoryMB = mem, .NetworkMbits = net, .BasePort = base, .PortSpan = span};
}

std::vector<VirtualResource> Virt(std::initializer_list<std::pair<int64_t, const char*>> v) {
  std::vector<VirtualResource> out;
  for (const auto& [a, t] : v) out.push_back({.Amount = a, .Type = t});
  return out;
}

TEST(NodeResources, EmptyLooksAtCPUMemoryAndNetworkOnly) {
  struct Case {
    NomadResources r;
    bool empty;
  };
  const Case cases[] = {
      {Node(0, 0, 0), true},
      {Node(0, 0, 0, 20000, 100).SetVirtualResources(Virt({{5, "decLoad"}})), true},
      {Node(1, 0, 0), false},
      {Node(0, 1, 0), false},
      {Node(0, 0, 1), false},
      {Node(-1, 0, 0), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.r.Empty(), c.empty) << Figures(c.r);
}

TEST(NodeResources, SettersChainAndReplaceIfBiggerTakesOnlyGreaterFigures) {
  NomadResources r;
  r.SetCPU(1000).SetMemoryMB(2048).SetPortSpan(50).SetVirtualResources(Virt({{3, "smLoad"}}));
  EXPECT_EQ(r.Cpumhz, 1000);
  EXPECT_EQ(r.MemoryMB, 2048);
  EXPECT_EQ(r.PortSpan, 50);
  ASSERT_TRUE(r.VirtualResources);
  EXPECT_EQ(r.VirtualResources->at(0).Type, "smLoad");

  struct Case {
    const char* what;
    NomadResources ours;
    std::optional<NomadResources> other;
    NomadResources want;
  };
  const Case cases[] = {
      {"no other record", Node(10, 20, 30, 1, 2), std::nullopt, Node(10, 20, 30, 1, 2)},
      {"each greater figure", Node(10, 20, 30), Node(11, 19, 31), Node(11, 20, 31)},
      {"zeros never replace", Node(10, 20, 30), Node(0, 0, 0), Node(10, 20, 30)},
      {"into zeros", Node(0, 0, 0), Node(5, 6, 7), Node(5, 6, 7)},
      {"negatives of ours give way", Node(-5, 0, 0), Node(-1, 0, 0), Node(-1, 0, 0)},
      {"ports stay", Node(1, 1, 1, 100, 10), Node(2, 2, 2, 200, 20), Node(2, 2, 2, 100, 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NomadResources got = c.ours;
    got.SetVirtualResources(Virt({{1, "incomingTraffic"}}));
    NomadResources other = c.other.value_or(NomadResources{});
    other.SetVirtualResources(Virt({{9, "outgoingTraffic"}}));
    got.ReplaceIfBigger(c.other ? &other : nullptr);
    EXPECT_TRUE(got.IsEqualTo(c.want)) << Figures(got);
    ASSERT_TRUE(got.VirtualResources);
    EXPECT_EQ(got.VirtualResources->at(0).Type, "incomingTraffic");  // never taken over
  }
}

TEST(NodeResources, EqualityOfFiguresAndOfVirtualResources) {
  struct Case {
    const char* what;
    NomadResources a, b;
    bool equal;
  };
  const Case figures[] = {
      {"alike", Node(1, 2, 3, 4, 5), Node(1, 2, 3, 4, 5), true},
      {"virtual resources are not compared", Node(1, 2, 3).SetVirtualResources(Virt({{1, "x"}})), Node(1, 2, 3), true},
      {"CPU", Node(9, 2, 3, 4, 5), Node(1, 2, 3, 4, 5), false},
      {"memory", Node(1, 9, 3, 4, 5), Node(1, 2, 3, 4, 5), false},
      {"network", Node(1, 2, 9, 4, 5), Node(1, 2, 3, 4, 5), false},
      {"base port", Node(1, 2, 3, 9, 5), Node(1, 2, 3, 4, 5), false},
      {"port span", Node(1, 2, 3, 4, 9), Node(1, 2, 3, 4, 5), false},
  };
  for (const auto& c : figures) EXPECT_EQ(c.a.IsEqualTo(c.b), c.equal) << c.what;

  auto with = [](std::optional<std::vector<VirtualResource>> v) { return NomadResources{}.SetVirtualResources(v); };
  const Case lists[] = {
      {"both none", with(std::nullopt), with(std::nullopt), true},
      {"none and empty", with(std::nullopt), with(Virt({})), true},
      {"same order", with(Virt({{1, "decLoad"}, {2, "smLoad"}})), with(Virt({{1, "decLoad"}, {2, "smLoad"}})), true},
      {"other order", with(Virt({{1, "decLoad"}, {2, "smLoad"}})), with(Virt({{2, "smLoad"}, {1, "decLoad"}})), true},
      {"other length", with(Virt({{1, "decLoad"}})), with(Virt({{1, "decLoad"}, {1, "decLoad"}})), false},
      {"another amount", with(Virt({{1, "decLoad"}})), with(Virt({{2, "decLoad"}})), false},
      {"another type", with(Virt({{1, "decLoad"}})), with(Virt({{1, "smLoad"}})), false},
      {"figures are not compared", Node(1, 1, 1).SetVirtualResources(Virt({{1, "t"}})),
       Node(2, 2, 2).SetVirtualResources(Virt({{1, "t"}})), true},
      // A set comparison: duplicates on the other side are found among ours all the same.
      {"duplicates not counted", with(Virt({{1, "a"}, {2, "b"}})), with(Virt({{1, "a"}, {1, "a"}})), true},
      {"duplicates of ours", with(Virt({{1, "a"}, {1, "a"}})), with(Virt({{1, "a"}, {2, "b"}})), false},
  };
  for (const auto& c : lists) EXPECT_EQ(c.a.IsEqualToVurtualResources(c.b), c.equal) << c.what;
}

TEST(NodeResources, ReplaceTakesEveryField) {
  NomadResources r = Node(1, 2, 3, 4, 5).SetVirtualResources(Virt({{1, "a"}}));
  const NomadResources other = Node(6, 0, 8, 9, 0).SetVirtualResources(Virt({{7, "b"}, {8, "c"}}));
  r.Replace(other).SetCPU(60);
  EXPECT_TRUE(r.IsEqualTo(Node(60, 0, 8, 9, 0))) << Figures(r);
  EXPECT_TRUE(r.IsEqualToVurtualResources(other));
  r.Replace(NomadResources{});
  EXPECT_TRUE(r.Empty());
  EXPECT_FALSE(r.VirtualResources);
}

}  // namespace
}  // namespace zc::model
