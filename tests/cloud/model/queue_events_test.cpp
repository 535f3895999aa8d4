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
  p.Resources = ContainerResources{.CPUPercent = 1.5, .NodeResources = NomadResources{.CPUMHz = 100}};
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

}  // namespace
}  // namespace zc::model
