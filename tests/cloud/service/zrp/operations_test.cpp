// The operations on VMS servers and device bridges, carried through the tunnel server to the
// recording site: which connections they go through, and how their failures read.
#include "world.h"

namespace zc::service::tunnel::testing {
namespace {

using zc::zrp::testing::FreshDomain;

// The error of a result; none when it holds a value.
template <class T>
Error ErrorOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

TEST(TunnelOperations, OneConnectionOperationsSendOneRequestThroughOneConnection) {
  World w;
  w.site.Set("PUT /api/v1/cc/domain", {});
  w.site.Set("POST /api/v1/cc/domain/device-cameras", {.body = R"({"cameraUID":"cam-7"})"});
  auto ctx = w.Ctx();
  const int64_t d = FreshDomain();
  // key -> node
  std::map<std::string, std::string> nodes;
  for (const char* node : {"node-1", "node-1", "node-2"}) nodes[w.Connect(d, node)] = node;

  ASSERT_FALSE(w.service->UpdateDomainFriendlyName(*ctx, Domain(d), "Harbour"));
  auto renamed = w.site.Calls("/api/v1/cc/domain");
  ASSERT_EQ(renamed.size(), 1u) << "three connections on two nodes, one request";
  EXPECT_EQ(renamed[0].method, "PUT");
  EXPECT_TRUE(nodes.contains(renamed[0].conn_key)) << renamed[0].conn_key;
  EXPECT_EQ(renamed[0].body, R"({"domainName":"Harbour"})");
  EXPECT_EQ(w.log->With({"change domain friendly name", fmt::format("\"domainId\":{}", d), "\"newDomainName\":\"Harbour\""})
                .size(),
            1u);

  model::DeviceTunnel device;
  device.DeviceID = "AABBCCDDEEFF";
  auto uid = w.service->CreateDeviceCamera(*ctx, Domain(d), device);
  ASSERT_TRUE(uid) << uid.error().Message();
  EXPECT_EQ(*uid, "cam-7");

  // Failures name the node (or the camera) and the connection they went through: want gives the
  // text's start for a node and a key.
  for (const auto& [key, node] : nodes) w.site.FailThrough(key, 500);
  using Want = std::function<std::string(const std::string& node, const std::string& key)>;
  struct Case {
    std::string name;
    std::function<Error()> call;
    Want want;
  };
  auto byNode = [](std::string what) {
    return [what](const std::string& node, const std::string& key) {
      return fmt::format("{} by node {}, with conn key {}: ", what, node, key);
    };
  };
  auto withNodeName = [](std::string what) {
    return [what](const std::string& node, const std::string& key) {
      return fmt::format("{} with node-name {}, with conn key {}: ", what, node, key);
    };
  };
  auto byKey = [](std::string what) {
    return [what](const std::string&, const std::string& key) { return fmt::format("{} with conn key {}: ", what, key); };
  };
  model::ChangeDeviceCameraParams change;
  change.Uid = "cam-7";
  const std::vector<Case> cases = {
      {"rename", [&] { return w.service->UpdateDomainFriendlyName(*ctx, Domain(d), "x"); }, byNode("failed edit domain name")},
      {"unbind", [&] { return w.service->UnbindVMS(*ctx, d); }, byNode("failed unbind vms")},
      {"security", [&] { return w.service->UpdateDomainSecurity(*ctx, Domain(d), model::Sync{}); },
       byNode("failed apply security change set")},
      {"camera", [&] { return ErrorOf(w.service->CreateDeviceCamera(*ctx, Domain(d), device)); },
       byKey("failed create device camera")},
      {"camera change", [&] { return w.service->ChangeDeviceCameraParams(*ctx, Domain(d), change); },
       byKey("failed change device camera params with uid cam-7")},
      {"camera deletion", [&] { return w.service->DeleteDeviceCamera(*ctx, Domain(d), "cam-7"); },
       byKey("failed delete device camera with uid cam-7")},
      {"reboot", [&] { return w.service->RebootDevice(*ctx, Domain(d)); }, withNodeName("failed reboot device")},
      {"firmware", [&] { return w.service->UpdateDeviceFirmware(*ctx, Domain(d), "http://fw"); },
       withNodeName("failed update device firmware")},
      {"ntp", [&] { return w.service->SetNTP(*ctx, Domain(d), {}); }, byNode("failed set NTP")},
      {"time zone", [&] { return ErrorOf(w.service->GetTimeZone(*ctx, Domain(d))); }, byNode("failed get time zone")},
  };
  for (const auto& c : cases) {
    const size_t before = w.site.Calls().size();
    Error err = c.call();
    auto sent = w.site.Calls();
    ASSERT_EQ(sent.size(), before + 1) << c.name;
    const std::string& key = sent.back().conn_key;
    ASSERT_TRUE(nodes.contains(key)) << c.name << ": " << key;
    EXPECT_TRUE(err.Message().starts_with(c.want(nodes[key], key))) << c.name << ": " << err.Message();
    EXPECT_NE(err.Message().find("refused"), std::string::npos) << c.name << ": the agent's answer is kept";
  }
  EXPECT_EQ(w.log->With({"generated security changeSet: \\n "}).size(), 1u);
}

TEST(TunnelOperations, DeviceBridgeSettingsTravelThroughTheTunnel) {
  World w;
  w.site.Set("GET /api/v1/bridge/ntp", {.body = R"({"NTPurl":"pool.ntp.example","syncIPDevices":true})"});
  w.site.Set("POST /maintain/api/v1/maintain/update", {});
  auto ctx = w.Ctx();
  const int64_t d = FreshDomain();
  const std::string key = w.Connect(d, "bridge");
  auto ntp = w.service->GetNTP(*ctx, Domain(d));
  ASSERT_TRUE(ntp) << ntp.error().Message();
  EXPECT_EQ(ntp->NTPurl, "pool.ntp.example");
  EXPECT_TRUE(ntp->SyncIPDevices);
  ASSERT_FALSE(w.service->UpdateDeviceFirmware(*ctx, Domain(d), "http://fw.example/1.bin"));
  auto sent = w.site.Calls("/maintain/api/v1/maintain/update");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].conn_key, key);
  EXPECT_EQ(sent[0].body, R"({"url":"http://fw.example/1.bin"})");
  for (const char* msg : {"getting NTP", "updating device firmware"}) {
    EXPECT_EQ(w.log->With({msg, fmt::format("\"domainId\":{}", d)}).size(), 1u) << msg;
  }
}

TEST(TunnelOperations, PerNodeOperationsVisitEveryNodeAndWordTheirFailures) {
  World w;
  auto ctx = w.Ctx();
  const int64_t d = FreshDomain();
  const std::string k1 = w.Connect(d, "node-1"), k2 = w.Connect(d, "node-2");

  // The data loader answers 204; its 200 is a failure, and the walk stops there.
  w.site.Set("POST /api/v1/cc/domains/data-loader", {.status = 204, .content_type = ""});
  ASSERT_FALSE(w.service->ChangeDomainDataLoaderState(*ctx, Domain(d), false));
  auto switched = w.site.Calls("/api/v1/cc/domains/data-loader");
  ASSERT_EQ(switched.size(), 2u);
  for (const auto& s : switched) EXPECT_NE(s.target.find("enabled=false"), std::string::npos) << s.target;
  EXPECT_NE(switched[0].conn_key, switched[1].conn_key);
  w.site.Set("POST /api/v1/cc/domains/data-loader", {.status = 200});
  Error err = w.service->ChangeDomainDataLoaderState(*ctx, Domain(d), true);
  EXPECT_EQ(w.site.Calls("/api/v1/cc/domains/data-loader").size(), 3u);
  EXPECT_TRUE(err.Message().starts_with(
      fmt::format("failed execute action via node node-1 and conn {}: failed change data loader state by node node-1, "
                  "with conn key {}: ",
                  k1, k1)))
      << err.Message();

  // Plate lists: every node fails, one error names them all.
  const std::string k3 = w.Connect(d, "node-3");
  w.site.Set("POST /api/v1/cc/lpr/sync", {.status = 503, .content_type = "text/plain", .body = "busy"});
  err = w.service->SyncLPR(*ctx, Domain(d));
  EXPECT_EQ(w.site.Calls("/api/v1/cc/lpr/sync").size(), 3u);
  EXPECT_TRUE(err.Message().starts_with("3 errors occurred:")) << err.Message();
  for (const auto& [node, key] : std::vector<std::pair<std::string, std::string>>{{"node-1", k1}, {"node-2", k2}, {"node-3", k3}}) {
    EXPECT_NE(err.Message().find(fmt::format("failed exec cloud client operation via node {} for conn {} with error: "
                                             "failed sync LPRs by node {}, with conn key {}: ",
                                             node, key, node, key)),
              std::string::npos)
        << err.Message();
  }
  w.site.Set("POST /api/v1/cc/faces/sync", {});
  EXPECT_FALSE(w.service->SyncFaces(*ctx, Domain(d)));
  EXPECT_EQ(w.site.Calls("/api/v1/cc/faces/sync").size(), 3u);
}

TEST(TunnelOperations, BackupsGoThroughTheConnectionGiven) {
  World w;
  auto ctx = w.Ctx();
  const int64_t d = FreshDomain();
  w.Connect(d, "node-1");
  const std::string k2 = w.Connect(d, "node-2");
  auto nodes = w.service->ListZrpDomainConnectionsGroupByNodes(*ctx, d);
  ASSERT_TRUE(nodes) << nodes.error().Message();
  ASSERT_EQ(nodes->size(), 2u);
  const auto conn = nodes->at("node-2").front();
  ASSERT_EQ(conn->ConnKey, k2);

  w.site.Set("POST /api/v1/cc/backups/make",
             {.body = R"({"createdTimeUtc":"2026-12-19T09:00:00Z","fileName":"b.tar","fileSizeBytes":42,"hashMd5":"aGFzaA=="})"});
  auto made = w.service->MakeBackup(*ctx, *conn);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(made->NodeName, "node-2");
  EXPECT_EQ(made->FileName, "b.tar");
  EXPECT_EQ(made->SizeBytes, 42);
  w.site.Set("POST /api/v1/cc/backups/make", {.content_type = "text/plain", .body = "not ready"});
  made = w.service->MakeBackup(*ctx, *conn);
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().Message().starts_with(fmt::format("failed make backup by node node-2, with conn key {}: ", k2)))
      << made.error().Message();
  EXPECT_NE(made.error().Message().find("empty json body; raw body: not ready"), std::string::npos)
      << made.error().Message();

  for (const char* partial : {"false", ""}) {
    RecordingSite::Answer a{.content_type = "application/octet-stream", .body = "piece"};
    if (*partial) a.headers["X-Partial"] = partial;
    w.site.Set("POST /api/v1/cc/backups/download", a);
    auto piece = w.service->PartialDownloadBackup(*ctx, 10, 5, *conn);
    ASSERT_TRUE(piece) << piece.error().Message();
    EXPECT_EQ(piece->Bytes, "piece");
    EXPECT_FALSE(piece->More) << "X-Partial: " << partial;
  }
  w.site.Set("POST /api/v1/cc/backups/restore", {.status = 409, .content_type = "text/plain", .body = "busy"});
  model::NodeBackupInfo info;
  info.NodeName = "node-2";
  info.HashMD5Base64 = "aGFzaA==";
  Error err = w.service->RestoreBackup(*ctx, *conn, "full", info, "archive");
  EXPECT_TRUE(err.Message().starts_with(fmt::format("failed restore backup by node node-2, with conn key {}: ", k2)))
      << err.Message();
  auto restored = w.site.Calls("/api/v1/cc/backups/restore");
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(restored[0].body, "archive");
  EXPECT_EQ(restored[0].conn_key, k2);
}

TEST(TunnelOperations, ADeletedDomainsVMSIsUnboundFromTheCloud) {
  World w;
  w.site.Set("DELETE /api/v1/cc/domain/unbind", {});
  auto ctx = w.Ctx();
  const int64_t d = FreshDomain(), offline = FreshDomain();
  const std::string key = w.Connect(d, "node-1");

  w.events->PublishDomainDeleted(*ctx, d);
  ASSERT_TRUE(w.log->Wait({"finish handle deleted domain event", fmt::format("\"domainId\":{}", d)}));
  auto unbound = w.site.Calls("/api/v1/cc/domain/unbind");
  ASSERT_EQ(unbound.size(), 1u);
  EXPECT_EQ(unbound[0].method, "DELETE");
  EXPECT_EQ(unbound[0].conn_key, key);
  EXPECT_EQ(w.log->With({"start handle deleted domain event", "\"service\":\"zrpService\"", "\"level\":\"debug\""}).size(), 1u);
  EXPECT_EQ(w.log->With({"finish handle deleted domain event", "\"level\":\"debug\""}).size(), 1u);

  // Without a connection: one error line, nothing sent.
  w.events->PublishDomainDeleted(*ctx, offline);
  ASSERT_TRUE(w.log->Wait({"finish handle deleted domain event", fmt::format("\"domainId\":{}", offline)}));
  auto failed = w.log->With({"finish handle deleted domain event", fmt::format("\"domainId\":{}", offline)});
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("\"level\":\"error\""), std::string::npos) << failed[0];
  EXPECT_NE(failed[0].find("domain not connected"), std::string::npos) << failed[0];
  EXPECT_EQ(w.site.Calls("/api/v1/cc/domain/unbind").size(), 1u);
}

}  // namespace
}  // namespace zc::service::tunnel::testing

namespace zc::service::tunnel::testing {
namespace {

// A service that stops while its reaction waits on a slow VMS cancels the call and ends at once.
TEST(TunnelOperations, AStoppingServiceCancelsTheCallsOfItsReactions) {
  World w;
  w.site.Set("DELETE /api/v1/cc/domain/unbind", {});
  w.site.Delay("/api/v1/cc/domain/unbind", 6s);
  auto ctx = w.Ctx();
  const int64_t d = FreshDomain();
  w.Connect(d, "node-1");
  w.events->PublishDomainDeleted(*ctx, d);
  for (int i = 0; i < 500 && w.site.Calls("/api/v1/cc/domain/unbind").empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(w.site.Calls("/api/v1/cc/domain/unbind").size(), 1u);

  const auto start = std::chrono::steady_clock::now();
  w.service->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  auto ended = w.log->With({"finish handle deleted domain event", "\"level\":\"error\""});
  ASSERT_EQ(ended.size(), 1u);
  // No reaction starts once the service has stopped.
  w.events->PublishDomainDeleted(*ctx, d);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(w.log->With({"start handle deleted domain event"}).size(), 1u);
}

}  // namespace
}  // namespace zc::service::tunnel::testing
