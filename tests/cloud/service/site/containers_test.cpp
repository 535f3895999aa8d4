// The hosted containers of managed domains through the site service the container builds: the
// placement of devices with the calculator's allocation, the commands the hosting manager reads
// (raw, envelope and all) and its replies, updates with their roll-back, deletions, the switch,
// archive encryption, recalculation and the clean-up of a deleted domain.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cloud/errors/apperror.h"
#include "cloud/service/domain/ports.h"
#include "cloud/service/domain/service.h"
#include "cloud/service/event/event.h"
#include "cloud/service/queue/queue.h"
#include "cloud/services/domain/service.h"
#include "cloud/store/postgres/store.h"
#include "common/pg/tx.h"
#include "support/nats_server.h"
#include "support/system.h"
#include "world.h"

namespace zc::service::site::testing {
namespace {

using namespace std::chrono_literals;

std::string S(const boost::json::value& v) { return boost::json::serialize(v); }

std::vector<std::string> SplitIDs(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t pos; (pos = s.find(sep, start)) != std::string::npos; start = pos + 1) out.push_back(s.substr(start, pos - start));
  out.push_back(s.substr(start));
  return out;
}

struct World2 {
  World w;
  model::User admin = w.MakeUser("admin");
  model::Domain domain = w.Managed(admin, "Shop");

  // A container of the domain with the camera "Gate", made and answered active by the manager;
  // id 0 (and the test failed) when it could not be.
  // An active container of one camera, its "create" command taken by the site's queue, so that a
  // count of commands taken after it counts only what follows.
  model::Container ActiveGate() {
    const size_t prior = w.Commands().Count();
    auto made = w.Sites().CreateContainers(*w.Ctx(), admin, {.DomainID = domain.ID, .VideoDevices = {World::Camera("Gate")}});
    EXPECT_TRUE(made) << made.error().Message();
    if (!made || made->empty()) return {};
    EXPECT_TRUE(w.Commands().Wait(prior + 1));
    const auto c = (*made)[0];
    EXPECT_EQ(w.Reply(fmt::format(R"({{"containerId":{},"event":"success"}})", c.ID), c.ID, "active"), "active");
    return c;
  }
};

std::vector<int64_t> ContainerIDs(World& w, int64_t domainID) {
  auto list = w.Text("SELECT coalesce(string_agg(id::text, ',' ORDER BY name), '') FROM containers WHERE domain_id = " +
                     std::to_string(domainID) + " AND history_time IS NULL");
  std::vector<int64_t> out;
  for (auto part : SplitIDs(list, ',')) {
    if (!part.empty()) out.push_back(std::stoll(part));
  }
  return out;
}

// The sessions of the test database that wait for a lock; of the kind named ("advisory", "tuple",
// "transactionid"), when one is.
int64_t LockWaiters(World& w, std::string_view kind = "") {
  std::string sql = "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = current_database()";
  if (!kind.empty()) sql += fmt::format(" AND wait_event = '{}'", kind);
  return w.Int(sql);
}

// A run of new devices becomes containers of one identifier, stored "creating" with their
// devices; one "create" command carries them (bridges stored, not sent), with the domain's token
// as no container runs yet; the replies make them active (with the VMS ids they name) or not
// created, and a reply for a container that does not exist is dropped.
TEST(SiteContainers, CreationTheCreateCommandAndItsReplies) {
  World2 s;
  auto& w = s.w;
  std::vector<model::VideoDeviceParams> devices;
  for (int i = 1; i <= 6; ++i) devices.push_back(World::Camera("Cam " + std::to_string(i)));
  devices.push_back({.ChannelsCount = 256, .Type = "bridge", .Name = "Bridge"});
  auto made = w.Sites().CreateContainers(*w.Ctx(), s.admin, {.DomainID = s.domain.ID, .VideoDevices = devices});
  ASSERT_TRUE(made) << made.error().Message();
  ASSERT_EQ(made->size(), 2u);
  const auto& a = (*made)[0];
  const auto& b = (*made)[1];
  ASSERT_TRUE(a.Name.starts_with("Container_") && a.Name.ends_with("_0")) << a.Name;
  EXPECT_EQ(b.Name, a.Name.substr(0, a.Name.size() - 1) + "1");
  EXPECT_EQ(a.VMSNodeName.rfind(fmt::format("-{}-{}", s.domain.ID, a.ID)), a.VMSNodeName.size() - fmt::format("-{}-{}", s.domain.ID, a.ID).size());
  EXPECT_EQ(w.Status(a.ID), "creating");
  EXPECT_EQ(w.Int("SELECT count(*) FROM container_video_devices WHERE container_id = " + std::to_string(b.ID)), 3);
  EXPECT_EQ(w.Int("SELECT archive_size_gbytes FROM containers WHERE id = " + std::to_string(a.ID)), 42);

  ASSERT_TRUE(w.Commands().Wait(1));
  ASSERT_EQ(w.Commands().Count(), 1u);
  const std::string raw = w.Commands().Raw()[0];
  auto payload = w.Commands().Payloads()[0];
  const std::string token = boost::json::value_to<std::string>(payload.at("rerozDomainToken"));
  EXPECT_FALSE(token.empty());
  auto dev = [&](const model::Container& c, size_t i) { return c.VideoDevices[i]; };
  auto added = [&](const model::Container& c, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
      const auto& d = dev(c, i);
      out += fmt::format(R"({}{{"videoDeviceID":{},"videoDeviceName":"{}","videoDeviceArchiveDepthDays":30,)"
                         R"("videoDeviceCurentArchiveDepthDays":0,"videoDeviceVmsID":"","videoDeviceType":"camera",)"
                         R"("videoDeviceChannelsCount":1,"videoDeviceChannels":[{{"videoDeviceChannelID":{},)"
                         R"("videoDeviceChannelName":"{}.0","videoDeviceChannelVmsID":""}}]}})",
                         i ? "," : "", d->ID, d->Name, d->Channels[0]->ID, d->Name);
    }
    return out;
  };
  auto entry = [&](const model::Container& c, size_t n, int cpu, int memory, int archive) {
    return fmt::format(R"({{"containerID":{},"currentContainerTempID":"","vmsNodeName":"{}","vmsGroupName":"{}",)"
                       R"("vmsGroupNewName":"","switchStatus":"","currentArchiveSize":0,"resources":{{"CPUPercent":{},)"
                       R"("ArchiveSize":{},"AddVolumeSize":0,"NodeResources":{{"memoryMB":{},"virtualResources":null}}}},)"
                       R"("maxArchiveDepthInContainer":30,"maxArchiveDepthInDomain":2592000,"archiveEncryptionPassword":"",)"
                       R"("videoDevicesParams":{{"addedDevices":[{}],"removedDevices":null,"updatedDevices":null}}}})",
                       c.ID, c.VMSNodeName, c.Name, cpu, archive, memory, added(c, n));
  };
  EXPECT_EQ(raw, R"({"isWrappedData":true,"requestId":"req-site","payload":{"command":"create","clusterName":"east",)"
                 R"("rerozDomainToken":")" + token + R"(","DomainArchivePath":"","vmsDomainName":"Shop","containers_params":[)" +
                     entry(a, 4, 40, 4096, 42) + "," + entry(b, 2, 30, 3072, 32) + R"(],"meta":{"traceParent":""}}})");

  // The replies, as the hosting manager writes them.
  const int64_t d0 = dev(a, 0)->ID, ch0 = dev(a, 0)->Channels[0]->ID;
  EXPECT_EQ(w.Reply(fmt::format(R"({{"containerId":{},"containerTempId":"","event":"success","error_key":"","error_description":"",)"
                                R"("video_devices":{{"{}":{{"videoDeviceID":{},"vms_uid":"cam-uid","videoDeviceChannels":{{"{}":)"
                                R"({{"videoDeviceChannelID":{},"vms_uid":"ch-uid"}}}}}}}},"meta":{{"traceParent":""}}}})",
                                a.ID, d0, d0, ch0, ch0),
                    a.ID, "active"),
            "active");
  EXPECT_EQ(w.Text(fmt::format("SELECT vms_uid FROM container_video_devices WHERE id = {}", d0)), "cam-uid");
  EXPECT_EQ(w.Text(fmt::format("SELECT vms_uid FROM container_video_device_channels WHERE id = {}", ch0)), "ch-uid");
  EXPECT_EQ(w.Int(fmt::format("SELECT count(*) FROM container_video_devices WHERE container_id = {} AND vms_uid IS NULL", a.ID)), 3);
  EXPECT_EQ(w.Reply(fmt::format(R"({{"containerId":{},"event":"failed","error_key":"error.no.room","error_description":"no room"}})", b.ID),
                    b.ID, "not_created"),
            "not_created");
  EXPECT_EQ(w.Text(fmt::format("SELECT error_key FROM containers WHERE id = {}", b.ID)), "error.no.room");
  // A reply for no container, then a refused one (success on an active container): nothing moves.
  auto ctx = w.Ctx();
  EXPECT_FALSE(w.Sites().HandleContainerOnVMSModifyStatus(*ctx, {.ContainerID = 999999, .EventType = "success"}));
  EXPECT_EQ(w.Sites().HandleContainerOnVMSModifyStatus(*ctx, {.ContainerID = a.ID, .EventType = "success"}),
            ErrStatusOperationNotAvailable());
  EXPECT_EQ(w.Status(a.ID), "active");

  // A second run names the container that already runs and sends no token.
  w.Calc().SetPerNode(4);
  auto more = w.Sites().CreateContainers(*w.Ctx(), s.admin, {.DomainID = s.domain.ID, .VideoDevices = {World::Camera("Cam 7"), World::Camera("Cam 8"), World::Camera("Cam 9"), World::Camera("Cam 10"), World::Camera("Cam 11")}});
  ASSERT_TRUE(more) << more.error().Message();
  ASSERT_TRUE(w.Commands().Wait(2));
  auto second = w.Commands().Payloads()[1];
  EXPECT_EQ(S(second.at("command")), R"("create")");
  EXPECT_EQ(S(second.at("rerozDomainToken")), R"("")");
  EXPECT_EQ(S(second.at("wmsExistNodeName")), "\"" + a.VMSNodeName + "\"");
}

// The refusals of a change, each before anything is stored or sent.
TEST(SiteContainers, ChangesAreCheckedFirst) {
  World2 s;
  auto& w = s.w;
  auto first = w.Sites().CreateContainers(*w.Ctx(), s.admin, {.DomainID = s.domain.ID, .VideoDevices = {World::Camera("Gate")}});
  ASSERT_TRUE(first) << first.error().Message();
  const int64_t cid = (*first)[0].ID;
  ASSERT_EQ(w.Reply(fmt::format(R"({{"containerId":{},"event":"success"}})", cid), cid, "active"), "active");
  auto nvr = [](std::string name, int64_t channels) {
    return model::VideoDeviceParams{.ChannelsCount = channels, .Type = "nvr", .Name = std::move(name)};
  };
  auto other = w.Managed(s.admin, "Other");
  auto viewer = w.Holder(s.domain.ID, {"viewContainers"});
  struct Case {
    std::string what;
    model::ModifyContainerVideoDevicesParams p;
    std::string key;
    const model::User* user = nullptr;
  };
  for (const auto& k : std::vector<Case>{
           {"a repeated name goes before a wrong channel count",
            {.Added = {World::Camera("A"), World::Camera("A"), nvr("N", 3)}}, "error.video.device.name.not.unique"},
           {"an nvr with 3 channels", {.Added = {nvr("N", 3)}}, "error.video.device.wrong.channels.count"},
           {"a bridge with 257 channels",
            {.Added = {{.ChannelsCount = 257, .Type = "bridge", .Name = "B"}}}, "error.video.device.wrong.channels.count"},
           {"a name the domain has", {.Added = {World::Camera("Gate")}}, "error.video.device.name.not.unique"},
           {"a resolution the calculator does not know", {.Added = {World::Camera("X", "640x480")}},
            "error.video.device.wrong.resolution"},
           {"a detector the calculator does not know", {.Added = {World::Camera("X", "1280x720", {"Face"})}},
            "error.video.device.wrong.detectors"},
           {"an unknown device to delete", {.Deleted = {987654}}, "error.invalid.container.video.devices"},
           {"a device of another domain", {.Deleted = {(*first)[0].VideoDevices[0]->ID}}, "error.mismatch.domain.provided"},
           {"no right to change containers", {.Added = {World::Camera("Y")}}, "error.user.has.not.required.permission.in.domain",
            &viewer},
       }) {
    SCOPED_TRACE(k.what);
    const int64_t target = k.what == "a device of another domain" ? other.ID : s.domain.ID;
    auto got = w.Sites().ModifyContainerVideoDevices(*w.Ctx(), k.user ? *k.user : s.admin, target, k.p);
    ASSERT_FALSE(got);
    EXPECT_EQ(KeyOf(got.error()), k.key) << got.error().Message();
  }
  // "NONE" and a resolution in lower case pass; a container being changed makes the domain busy.
  w.Exec(fmt::format("UPDATE containers SET status = 'creating' WHERE id = {}", cid));
  auto busy = w.Sites().ModifyContainerVideoDevices(*w.Ctx(), s.admin, s.domain.ID,
                                                    {.Added = {World::Camera("Z", "1280x720", {"NONE"})}});
  ASSERT_FALSE(busy);
  EXPECT_NE(busy.error().Message().find(fmt::format("containers with ids: [{}] is modify now", cid)), std::string::npos)
      << busy.error().Message();
  EXPECT_EQ(KeyOf(busy.error()), "error.bad.request");
  EXPECT_EQ(w.Int("SELECT count(*) FROM containers"), 1);
  EXPECT_EQ(w.Commands().Count(), 1u);
}

// A change that puts a new device into a running container updates it: the whole device list
// written, the previous form saved under a key the command carries; a failed reply puts that
// form back (the new device gone, the key's row removed) and a successful one keeps it.
TEST(SiteContainers, AnUpdateAndItsRollBack) {
  World2 s;
  auto& w = s.w;
  w.Calc().SetPerNode(8);
  const auto c = s.ActiveGate();
  ASSERT_NE(c.ID, 0);
  const int64_t gate = c.VideoDevices[0]->ID;

  for (const std::string reply : {"failed", "success"}) {
    SCOPED_TRACE(reply);
    const size_t before = w.Commands().Count();
    auto changed = w.Sites().ModifyContainerVideoDevices(*w.Ctx(), s.admin, s.domain.ID, {.Added = {World::Camera("Hall")}});
    ASSERT_TRUE(changed) << changed.error().Message();
    EXPECT_EQ(w.Status(c.ID), "updating");
    EXPECT_EQ(w.Int(fmt::format("SELECT count(*) FROM container_video_devices WHERE container_id = {}", c.ID)), 2);
    ASSERT_TRUE(w.Commands().Wait(before + 1));
    auto m = w.Commands().Payloads()[before];
    EXPECT_EQ(S(m.at("command")), R"("update")");
    const auto& p = m.at("containers_params").as_array()[0].as_object();
    const std::string key = boost::json::value_to<std::string>(p.at("currentContainerTempID"));
    EXPECT_EQ(w.Int("SELECT count(*) FROM temp_storage WHERE key = '" + key + "'"), 1);
    const auto& dp = p.at("videoDevicesParams").as_object();
    EXPECT_EQ(dp.at("addedDevices").as_array().size(), 1u);
    EXPECT_EQ(S(dp.at("removedDevices")), "[]");
    ASSERT_EQ(dp.at("updatedDevices").as_array().size(), 1u);
    const auto& kept = dp.at("updatedDevices").as_array()[0].as_object();
    EXPECT_EQ(kept.at("videoDeviceID").as_int64(), gate);
    EXPECT_EQ(kept.at("videoDeviceArchiveDepthDays").as_int64(), 30);
    EXPECT_EQ(kept.at("videoDeviceCurentArchiveDepthDays").as_int64(), 30);
    EXPECT_EQ(p.at("resources").as_object().at("AddVolumeSize").as_int64(), 10);  // 21 GB for two devices against 11 for one
    const std::string want = reply == "failed" ? "active" : "active";
    EXPECT_EQ(w.Reply(fmt::format(R"({{"containerId":{},"containerTempId":"{}","event":"{}","error_key":"{}"}})", c.ID, key,
                                  reply, reply == "failed" ? "error.vms.down" : ""),
                      c.ID, want),
              want);
    if (reply == "failed") {
      for (int i = 0; i < 100 && w.Int("SELECT count(*) FROM temp_storage WHERE key = '" + key + "'") != 0; ++i) {
        std::this_thread::sleep_for(20ms);
      }
      EXPECT_EQ(w.Int("SELECT count(*) FROM temp_storage WHERE key = '" + key + "'"), 0);
      EXPECT_EQ(w.Int(fmt::format("SELECT count(*) FROM container_video_devices WHERE container_id = {}", c.ID)), 1);
      EXPECT_EQ(w.Text(fmt::format("SELECT error_key FROM containers WHERE id = {}", c.ID)), "error.vms.down");
      EXPECT_EQ(w.Int(fmt::format("SELECT id FROM container_video_devices WHERE container_id = {}", c.ID)), gate);
    } else {
      EXPECT_EQ(w.Int(fmt::format("SELECT count(*) FROM container_video_devices WHERE container_id = {}", c.ID)), 2);
    }
  }
  // A failed update reply without its key, or with a key of no row, leaves the container updating.
  auto changed = w.Sites().ModifyContainerVideoDevices(*w.Ctx(), s.admin, s.domain.ID, {.Added = {World::Camera("Yard")}});
  ASSERT_TRUE(changed) << changed.error().Message();
  auto ctx = w.Ctx();
  for (const std::string key : {"", "no-such-key"}) {
    EXPECT_TRUE(w.Sites().HandleContainerOnVMSModifyStatus(*ctx, {.ContainerID = c.ID, .ContainerTempID = key, .EventType = "failed"}));
    EXPECT_EQ(w.Status(c.ID), "updating");
  }
  // A recalculation is refused while the container is updating.
  EXPECT_EQ(KeyOf(w.Sites().RecalculateContainerResources(*w.Ctx(), c.ID)),
            "error.operation.not.available.for.current.container.status");
}

// A recalculation waits for its reply in "updating" with the form saved, so a failed reply puts
// the container back as it was, not in error.
TEST(SiteContainers, ARecalculationIsAnUpdateWithoutChanges) {
  World2 s;
  auto& w = s.w;
  const auto c = s.ActiveGate();
  ASSERT_NE(c.ID, 0);
  ASSERT_FALSE(w.Sites().RecalculateContainerResources(*w.Ctx(), c.ID));
  EXPECT_EQ(w.Status(c.ID), "updating");
  ASSERT_TRUE(w.Commands().Wait(2));
  auto m = w.Commands().Payloads()[1];
  const auto& p = m.at("containers_params").as_array()[0].as_object();
  EXPECT_EQ(S(m.at("command")), R"("update")");
  EXPECT_EQ(S(p.at("videoDevicesParams")), R"({"addedDevices":[],"removedDevices":[],"updatedDevices":[]})");
  const std::string key = boost::json::value_to<std::string>(p.at("currentContainerTempID"));
  EXPECT_FALSE(key.empty());
  EXPECT_EQ(w.Reply(fmt::format(R"({{"containerId":{},"containerTempId":"{}","event":"failed"}})", c.ID, key), c.ID, "active"),
            "active");
  EXPECT_EQ(KeyOf(w.Sites().RecalculateContainerResources(*w.Ctx(), 424242)), "error.bad.request");
}

// Deleting every device of a container deletes it: "deleting" and a delete command naming the
// container that stays; the domain's last container is kept while a site is live.
TEST(SiteContainers, DeletingTheDevicesOfAContainer) {
  World2 s;
  auto& w = s.w;
  w.Calc().SetPerNode(1);
  auto made = w.Sites().CreateContainers(*w.Ctx(), s.admin,
                                         {.DomainID = s.domain.ID, .VideoDevices = {World::Camera("A"), World::Camera("B")}});
  ASSERT_TRUE(made) << made.error().Message();
  ASSERT_EQ(made->size(), 2u);
  for (const auto& c : *made) ASSERT_EQ(w.Reply(fmt::format(R"({{"containerId":{},"event":"success"}})", c.ID), c.ID, "active"), "active");
  const auto& a = (*made)[0];
  const auto& b = (*made)[1];
  auto gone = w.Sites().ModifyContainerVideoDevices(*w.Ctx(), s.admin, s.domain.ID, {.Deleted = {b.VideoDevices[0]->ID}});
  ASSERT_TRUE(gone) << gone.error().Message();
  EXPECT_EQ(w.Status(b.ID), "deleting");
  ASSERT_TRUE(w.Commands().Wait(2));
  auto m = w.Commands().Payloads()[1];
  EXPECT_EQ(S(m.at("command")), R"("delete")");
  EXPECT_EQ(S(m.at("wmsExistNodeName")), "\"" + a.VMSNodeName + "\"");
  EXPECT_EQ(w.Reply(fmt::format(R"({{"containerId":{},"event":"success"}})", b.ID), b.ID, "deleted"), "deleted");
  EXPECT_FALSE(w.Text(fmt::format("SELECT coalesce(history_time::text, '') FROM containers WHERE id = {}", b.ID)).empty());

  // The deleted container's device, named again by a stale form, is no device of the domain's.
  const int64_t stale = b.VideoDevices[0]->ID;
  const model::VideoDeviceUpdateParams renamed{.ArchiveDepthDays = 30, .ID = stale, .Name = "B again", .PercentRecordsPerDay = 50};
  for (const auto& [what, p] : std::vector<std::pair<std::string, model::ModifyContainerVideoDevicesParams>>{
           {"deleted again", {.Deleted = {stale}}},
           {"changed", {.Changed = {renamed}}},
           {"deleted beside a live one", {.Deleted = {a.VideoDevices[0]->ID, stale}}},
       }) {
    SCOPED_TRACE(what);
    auto got = w.Sites().ModifyContainerVideoDevices(*w.Ctx(), s.admin, s.domain.ID, p);
    ASSERT_FALSE(got);
    EXPECT_EQ(KeyOf(got.error()), "error.invalid.container.video.devices") << got.error().Message();
  }
  EXPECT_EQ(w.Status(a.ID), "active");
  EXPECT_EQ(w.Commands().Count(), 2u);

  // The last container: refused while a site is live.
  auto site = w.Sites().CreateSite(*w.Ctx(), s.admin, s.domain.ID, {.Name = "Front"});
  ASSERT_TRUE(site) << site.error().Message();
  auto last = w.Sites().ModifyContainerVideoDevices(*w.Ctx(), s.admin, s.domain.ID, {.Deleted = {a.VideoDevices[0]->ID}});
  ASSERT_FALSE(last);
  EXPECT_EQ(KeyOf(last.error()), "error.exist.sites");
  EXPECT_EQ(w.Status(a.ID), "active");
}

// A change that fails after one of its commands was made sends nothing: the commands go once the
// change has committed.
TEST(SiteContainers, AChangeThatFailsSendsNoCommand) {
  World2 s;
  auto& w = s.w;
  w.Calc().SetPerNode(2);
  auto made = w.Sites().CreateContainers(*w.Ctx(), s.admin,
                                         {.DomainID = s.domain.ID, .VideoDevices = {World::Camera("A"), World::Camera("B")}});
  ASSERT_TRUE(made) << made.error().Message();
  const auto c = (*made)[0];
  ASSERT_EQ(w.Reply(fmt::format(R"({{"containerId":{},"event":"success"}})", c.ID), c.ID, "active"), "active");
  ASSERT_TRUE(w.Commands().Wait(1));
  // Two new devices make a new container (its create command is made first); renaming A like B
  // then fails the update of the running one.
  model::VideoDeviceUpdateParams rename{.ArchiveDepthDays = 30, .ID = c.VideoDevices[0]->ID, .Name = "B",
                                        .PercentRecordsPerDay = 50};
  auto got = w.Sites().ModifyContainerVideoDevices(
      *w.Ctx(), s.admin, s.domain.ID,
      {.Added = {World::Camera("C"), World::Camera("D")}, .Changed = {rename}});
  ASSERT_FALSE(got);
  EXPECT_EQ(KeyOf(got.error()), "error.video.device.name.not.unique");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(w.Commands().Count(), 1u);
  EXPECT_EQ(w.Int(fmt::format("SELECT count(*) FROM containers WHERE domain_id = {}", s.domain.ID)), 1);
  EXPECT_EQ(w.Status(c.ID), "active");
}

// An allocation that leaves a new device out, or places one twice, is no placement: the change
// fails and stores and sends nothing, so no device the user asked for is dropped without a word
// and none is stored twice. A running node the answer names twice takes the devices of both.
TEST(SiteContainers, AnAllocationThatMisplacesADeviceStoresNothing) {
  World2 s;
  auto& w = s.w;
  const auto c = s.ActiveGate();
  ASSERT_NE(c.ID, 0);
  ASSERT_TRUE(w.Commands().Wait(1));
  auto device = [](const std::string& name, int64_t id = 0) {
    return fmt::format(R"({{"videoDeviceId":{},"videoDeviceName":"{}"}})", id, name);
  };
  auto node = [](const std::string& name, const std::vector<std::string>& devices) {
    return fmt::format(R"({{"nodeName":"{}","devices":[{}],"cpuLoad":10,"serverMemory":1024,"archiveGigabytes":10.5}})", name,
                       fmt::join(devices, ","));
  };
  const std::string gate = device("Gate", c.VideoDevices[0]->ID);
  struct Case {
    std::string what, existing, fresh;
  };
  for (const auto& k : std::vector<Case>{
           {"one of the two left out", node(c.VMSNodeName, {gate}), node("new-0", {device("A")})},
           {"one left out of every node", node(c.VMSNodeName, {gate}), ""},
           {"one in two new nodes", node(c.VMSNodeName, {gate}),
            node("new-0", {device("A"), device("B")}) + "," + node("new-1", {device("A")})},
           {"one in the running node and in a new one", node(c.VMSNodeName, {gate, device("A")}),
            node("new-0", {device("A"), device("B")})},
           {"one twice in the running node", node(c.VMSNodeName, {gate, device("A"), device("A"), device("B")}), ""},
       }) {
    SCOPED_TRACE(k.what);
    w.Calc().ScriptAllocation({.body = fmt::format(R"({{"existingNodesResponse":[{}],"newNodes":[{}]}})", k.existing, k.fresh)});
    auto got = w.Sites().ModifyContainerVideoDevices(*w.Ctx(), s.admin, s.domain.ID,
                                                     {.Added = {World::Camera("A"), World::Camera("B")}});
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Message().find("the calculator placed video device"), std::string::npos) << got.error().Message();
    EXPECT_EQ(w.Int(fmt::format("SELECT count(*) FROM containers WHERE domain_id = {}", s.domain.ID)), 1);
    EXPECT_EQ(w.Int(fmt::format("SELECT count(*) FROM container_video_devices WHERE container_id = {}", c.ID)), 1);
    EXPECT_EQ(w.Status(c.ID), "active");
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(w.Commands().Count(), 1u);
  // An answer that places each once is taken, also when it names the running node twice: that
  // container takes the new devices of both entries.
  w.Calc().ScriptAllocation({.body = fmt::format(R"({{"existingNodesResponse":[{},{}],"newNodes":[{}]}})",
                                                 node(c.VMSNodeName, {gate, device("A")}), node(c.VMSNodeName, {device("C")}),
                                                 node("new-0", {device("B")}))});
  auto placed = w.Sites().ModifyContainerVideoDevices(*w.Ctx(), s.admin, s.domain.ID,
                                                      {.Added = {World::Camera("A"), World::Camera("B"), World::Camera("C")}});
  ASSERT_TRUE(placed) << placed.error().Message();
  EXPECT_EQ(w.Int(fmt::format("SELECT count(*) FROM containers WHERE domain_id = {} AND history_time IS NULL", s.domain.ID)), 2);
  EXPECT_EQ(w.Text(fmt::format("SELECT string_agg(name, ',' ORDER BY name) FROM container_video_devices WHERE container_id = {}",
                               c.ID)),
            "A,C,Gate");
}

// A device keeps a name no other device of the domain's containers has, also when it is renamed:
// a new name that another container's device holds, or takes in the same change, is refused
// before anything is stored or sent; names that change places are no clash.
TEST(SiteContainers, ARenamedDeviceKeepsItsNameUniqueInTheDomain) {
  World2 s;
  auto& w = s.w;
  w.Calc().SetPerNode(1);
  auto made = w.Sites().CreateContainers(*w.Ctx(), s.admin,
                                         {.DomainID = s.domain.ID, .VideoDevices = {World::Camera("A"), World::Camera("B")}});
  ASSERT_TRUE(made) << made.error().Message();
  ASSERT_EQ(made->size(), 2u);
  for (const auto& c : *made) ASSERT_EQ(w.Reply(fmt::format(R"({{"containerId":{},"event":"success"}})", c.ID), c.ID, "active"), "active");
  ASSERT_TRUE(w.Commands().Wait(1));
  const size_t commands = w.Commands().Count();
  const int64_t a = (*made)[0].VideoDevices[0]->ID, b = (*made)[1].VideoDevices[0]->ID;
  auto renamed = [](int64_t id, const std::string& name) {
    return model::VideoDeviceUpdateParams{.ArchiveDepthDays = 30, .ID = id, .Name = name, .PercentRecordsPerDay = 50,
                                          .Channels = World::Camera(name).Channels};
  };
  auto names = [&] {
    return w.Text(fmt::format("SELECT string_agg(d.name, ',' ORDER BY d.id) FROM container_video_devices d "
                              "JOIN containers c ON c.id = d.container_id WHERE c.domain_id = {}",
                              s.domain.ID));
  };
  for (const auto& [what, p] : std::vector<std::pair<std::string, model::ModifyContainerVideoDevicesParams>>{
           {"like the other container's device", {.Changed = {renamed(a, "B")}}},
           {"like a device added beside it", {.Added = {World::Camera("C")}, .Changed = {renamed(a, "C")}}},
           {"both like one another", {.Changed = {renamed(a, "D"), renamed(b, "D")}}},
       }) {
    SCOPED_TRACE(what);
    auto got = w.Sites().ModifyContainerVideoDevices(*w.Ctx(), s.admin, s.domain.ID, p);
    ASSERT_FALSE(got);
    EXPECT_EQ(KeyOf(got.error()), "error.video.device.name.not.unique") << got.error().Message();
    EXPECT_EQ(names(), "A,B");
    EXPECT_EQ(w.Int(fmt::format("SELECT count(*) FROM containers WHERE domain_id = {}", s.domain.ID)), 2);
    for (const auto& c : *made) EXPECT_EQ(w.Status(c.ID), "active");
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(w.Commands().Count(), commands);
  // The two names change places.
  auto swapped = w.Sites().ModifyContainerVideoDevices(*w.Ctx(), s.admin, s.domain.ID,
                                                       {.Changed = {renamed(a, "B"), renamed(b, "A")}});
  ASSERT_TRUE(swapped) << swapped.error().Message();
  EXPECT_EQ(names(), "B,A");
}

template <class T>
Error ErrOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

// The sessions of the test database that keep a transaction open while they wait for something
// other than the database (the calculator's answer, say).
int64_t IdleInTransaction(World& w) {
  return w.Int("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND state LIKE 'idle in transaction%'");
}

// Lets a held allocation go on every way out of a test, before the calls waiting on it are joined.
struct ReleaseOnExit {
  World& w;
  ~ReleaseOnExit() { w.Calc().Release(); }
};

// An operation that waits on a slow calculator holds no connection and no lock of the store
// meanwhile: no session waits in a transaction, and another change of the same domain goes
// through while the first one is held (a handful of saves on one domain took the whole pool while
// each waited for the first one's answer). Once answered, the held operation runs its transaction
// and finds the container that the other change left updating, so it is refused and stores
// nothing; the container gets one update command, for the other change's device alone.
TEST(SiteContainers, TwoChangesAtOnceOneAfterTheOther) {
  struct Case {
    std::string what;
    std::function<Error(World2&, const model::Container&)> held;
    std::string key, says;
  };
  for (const auto& k : std::vector<Case>{
           {"a change of devices",
            [](World2& s, const model::Container&) {
              return ErrOf(s.w.Sites().ModifyContainerVideoDevices(*s.w.Ctx(), s.admin, s.domain.ID,
                                                                   {.Added = {World::Camera("Hall")}}));
            },
            "error.bad.request", "containers with ids: [{}] is modify now"},
           {"a recalculation",
            [](World2& s, const model::Container& c) { return s.w.Sites().RecalculateContainerResources(*s.w.Ctx(), c.ID); },
            "error.operation.not.available.for.current.container.status", "operation is not available"},
       }) {
    SCOPED_TRACE(k.what);
    World2 s;
    auto& w = s.w;
    const auto c = s.ActiveGate();
    ASSERT_NE(c.ID, 0);
    ASSERT_TRUE(w.Commands().Wait(1));

    w.Calc().HoldNextAllocation();
    auto held = std::async(std::launch::async, [&] { return k.held(s, c); });
    std::future<Error> other;
    bool through = false;
    {
      ReleaseOnExit release{w};
      ASSERT_TRUE(w.Calc().WaitHeld());
      EXPECT_EQ(IdleInTransaction(w), 0);
      EXPECT_EQ(LockWaiters(w), 0);
      other = std::async(std::launch::async, [&] {
        return ErrOf(w.Sites().ModifyContainerVideoDevices(*w.Ctx(), s.admin, s.domain.ID, {.Added = {World::Camera("Yard")}}));
      });
      through = other.wait_for(20s) == std::future_status::ready;
    }
    Error refused = held.get();
    Error err = other.get();
    ASSERT_TRUE(through) << "the other change waited for the held one";
    ASSERT_FALSE(err) << err.Message();
    ASSERT_TRUE(refused);
    EXPECT_EQ(KeyOf(refused), k.key) << refused.Message();
    EXPECT_NE(refused.Message().find(fmt::format(fmt::runtime(k.says), c.ID)), std::string::npos) << refused.Message();
    EXPECT_EQ(w.Status(c.ID), "updating");
    EXPECT_EQ(w.Text(fmt::format("SELECT string_agg(name, ',' ORDER BY name) FROM container_video_devices WHERE container_id = {}", c.ID)),
              "Gate,Yard");
    ASSERT_TRUE(w.Commands().Wait(2));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(w.Commands().Count(), 2u);
    auto m = w.Commands().Payloads()[1];
    EXPECT_EQ(S(m.at("command")), R"("update")");
    const auto& added = m.at("containers_params").as_array()[0].as_object().at("videoDevicesParams").as_object().at("addedDevices");
    ASSERT_EQ(added.as_array().size(), 1u);
    EXPECT_EQ(S(added.as_array()[0].as_object().at("videoDeviceName")), R"("Yard")");
  }
}

// The calculator's answer is taken only by a transaction that read the rows it was asked for:
// rows changed while the calculator was asked make the change ask again, and its command carries
// what the transaction read. Rows that change at every answer refuse the change after three more
// tries (409), and nothing is stored or sent.
TEST(SiteContainers, RowsChangedWhileTheCalculatorIsAsked) {
  World2 s;
  auto& w = s.w;
  const auto c = s.ActiveGate();
  ASSERT_NE(c.ID, 0);
  ASSERT_TRUE(w.Commands().Wait(1));
  const int64_t gate = c.VideoDevices[0]->ID;
  const auto allocations = [&] { return w.Calc().AskedFor("/calc/api/v1/nodesAllocation"); };
  const size_t before = allocations().size();

  w.Calc().HoldNextAllocation();
  auto changed = std::async(std::launch::async, [&] {
    return ErrOf(w.Sites().ModifyContainerVideoDevices(*w.Ctx(), s.admin, s.domain.ID, {.Added = {World::Camera("Hall")}}));
  });
  {
    ReleaseOnExit release{w};
    ASSERT_TRUE(w.Calc().WaitHeld());
    w.Exec(fmt::format("UPDATE container_video_devices SET archive_depth_days = 12 WHERE id = {}", gate));
  }
  Error err = changed.get();
  ASSERT_FALSE(err) << err.Message();
  // The placement for the rows before and after, then the container's stored and new forms.
  const auto asked = allocations();
  ASSERT_EQ(asked.size(), before + 4);
  auto gateDays = [&](size_t i) {
    return boost::json::parse(asked[i].body).at("platformRequest").at("cameraRequests").at("existingConfiguration").at(0)
        .at("devices").at(0).at("archiveDays").as_int64();
  };
  EXPECT_EQ(gateDays(before), 30);
  EXPECT_EQ(gateDays(before + 1), 12);
  ASSERT_TRUE(w.Commands().Wait(2));
  auto m = w.Commands().Payloads()[1];
  const auto& p = m.at("containers_params").as_array()[0].as_object();
  const auto& kept = p.at("videoDevicesParams").as_object().at("updatedDevices").as_array();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].as_object().at("videoDeviceCurentArchiveDepthDays").as_int64(), 12);
  const std::string key = boost::json::value_to<std::string>(p.at("currentContainerTempID"));
  ASSERT_EQ(w.Reply(fmt::format(R"({{"containerId":{},"containerTempId":"{}","event":"success"}})", c.ID, key), c.ID, "active"),
            "active");

  // Rows that change at every answer.
  w.Calc().OnAllocation([&] {
    w.Exec(fmt::format("UPDATE container_video_devices SET archive_depth_days = archive_depth_days + 1 WHERE id = {}", gate));
  });
  const size_t tries = allocations().size();
  auto refused = w.Sites().ModifyContainerVideoDevices(*w.Ctx(), s.admin, s.domain.ID, {.Added = {World::Camera("Yard")}});
  w.Calc().OnAllocation(nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(KeyOf(refused.error()), "error.containers.changed") << refused.error().Message();
  EXPECT_EQ(allocations().size(), tries + 4);
  EXPECT_EQ(w.Status(c.ID), "active");
  EXPECT_EQ(w.Int(fmt::format("SELECT count(*) FROM containers WHERE domain_id = {}", s.domain.ID)), 1);
  EXPECT_EQ(w.Text(fmt::format("SELECT string_agg(name, ',' ORDER BY name) FROM container_video_devices WHERE container_id = {}", c.ID)),
            "Gate,Hall");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(w.Commands().Count(), 2u);
}


// A queue that takes nothing any more: every command published through it fails.
std::shared_ptr<queue::QueueService> ClosedQueue() {
  ::zc::queue::NewQueueParams p;
  p.Logger = log::Logger(log::StandardLogger().GetSink(), log::Level::Panic);
  p.ServiceName = "site-closed-queue";
  p.JetStreamURLs = {zc::testing::OwnNatsURL()};
  auto q = ::zc::queue::NewQueueV2(std::move(p));
  EXPECT_TRUE(q) << q.error().Message();
  if (!q) return nullptr;
  std::shared_ptr<::zc::queue::Queue> shared(std::move(*q));
  EXPECT_FALSE(shared->Disconnect());
  return std::make_shared<queue::Service>(shared, nullptr);
}

// A command that cannot go out once its change has committed undoes the change, and the
// operation says so: a change of devices, a recalculation, the switch and the encryption each
// fail, and the running container stays as it was.
TEST(SiteContainers, ACommandThatCannotGoOutIsNoSuccess) {
  World2 s;
  auto& w = s.w;
  const auto c = s.ActiveGate();
  ASSERT_NE(c.ID, 0);
  auto closed = ClosedQueue();
  ASSERT_TRUE(closed);
  auto restore = w.SC().ReplaceQueueService(closed);
  struct Operation {
    std::string what, says;
    std::function<Error()> run;
  };
  const std::vector<Operation> operations = {
      {"a new device in the running container",
       "error while modifying containers in domain {}: failed publish container command: ",
       [&] {
         return ErrOf(
             w.Sites().ModifyContainerVideoDevices(*w.Ctx(), s.admin, s.domain.ID, {.Added = {World::Camera("Hall")}}));
       }},
      {"new devices in a new container",
       "error while modifying containers in domain {}: failed publish container command: ",
       [&] {
         return ErrOf(w.Sites().ModifyContainerVideoDevices(
             *w.Ctx(), s.admin, s.domain.ID,
             {.Added = {World::Camera("A"), World::Camera("B"), World::Camera("C"), World::Camera("D"), World::Camera("E")}}));
       }},
      {"a recalculation", "failed publish container command: ",
       [&] { return w.Sites().RecalculateContainerResources(*w.Ctx(), c.ID); }},
      {"the switch", "failed publish switch container event: ",
       [&] { return w.Sites().SwitchDomainContainers(*w.Ctx(), s.domain.ID, "deactivate"); }},
      {"the encryption", "failed produced operation for encrypt container with error: failed publish container command: ",
       [&] { return w.Sites().EncryptDomainContainersArchives(*w.Ctx(), s.admin, s.domain.ID); }},
  };
  for (const auto& [what, says, run] : operations) {
    SCOPED_TRACE(what);
    Error err = run();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().rfind(fmt::format(fmt::runtime(says), s.domain.ID), 0), 0u) << err.Message();
    EXPECT_EQ(w.Text(fmt::format("SELECT status || '|' || archive_encrypted::text FROM containers WHERE id = {}", c.ID)),
              "active|false");
    EXPECT_EQ(w.Text(fmt::format("SELECT string_agg(d.name, ',') FROM container_video_devices d JOIN containers c "
                                 "ON c.id = d.container_id WHERE c.domain_id = {} AND c.history_time IS NULL",
                                 s.domain.ID)),
              "Gate");
    EXPECT_EQ(w.Int(fmt::format("SELECT count(*) FROM containers WHERE domain_id = {}", s.domain.ID)), 1);
  }
  restore();
  EXPECT_EQ(w.Commands().Count(), 1u);
}

// A change whose command would outgrow what the queue server takes in one message (1 MiB here)
// is refused as the user's to split, 400 "error.container.command.too.large" naming the bound,
// and leaves nothing behind: no container, no device, no command. With no running container to
// take any of them, the new devices all go into one "create" command, and the refusal comes
// before the calculator is asked; beside a running container it comes once the placement is
// known, before anything commits. A smaller batch is then saved as usual.
TEST(SiteContainers, AChangeTooLargeForOneCommandIsRefusedAndLeavesNothing) {
  World2 s;
  auto& w = s.w;
  std::vector<model::VideoDeviceParams> many;
  for (int i = 0; i < 2400; ++i) {
    many.push_back(World::Camera(fmt::format("Camera {:04} at the north quay {}", i, std::string(60, 'q'))));
  }
  auto allocations = [&] { return w.Calc().AskedFor("/calc/api/v1/nodesAllocation").size(); };
  auto refused = [&](const char* what, size_t allocationsAfter, const char* atLeast) {
    SCOPED_TRACE(what);
    auto made = w.Sites().ModifyContainerVideoDevices(*w.Ctx(), s.admin, s.domain.ID, {.Added = many});
    ASSERT_FALSE(made);
    EXPECT_EQ(KeyOf(made.error()), "error.container.command.too.large") << made.error().Message();
    auto v = zc::As<apperror::ValidationError>(made.error());
    ASSERT_TRUE(v);
    EXPECT_NE(v->App().Desc.find(fmt::format("of {}", atLeast)), std::string::npos) << v->App().Desc;
    EXPECT_NE(v->App().Desc.find("save them in smaller batches"), std::string::npos) << v->App().Desc;
    ASSERT_TRUE(v->App().Values);
    EXPECT_EQ(v->App().Values->at("maxCommandBytes"), std::to_string((int64_t{1} << 20) - 512));
    EXPECT_GT(std::stoll(v->App().Values->at("commandBytes")), (int64_t{1} << 20));
    EXPECT_EQ(allocations(), allocationsAfter);
    EXPECT_EQ(w.Int(fmt::format("SELECT count(*) FROM container_video_devices d JOIN containers c ON c.id = d.container_id "
                                "WHERE c.domain_id = {} AND d.name LIKE 'Camera %'",
                                s.domain.ID)),
              0);
  };
  refused("no container runs yet", 0, "at least ");
  EXPECT_EQ(w.Int(fmt::format("SELECT count(*) FROM containers WHERE domain_id = {}", s.domain.ID)), 0);
  EXPECT_EQ(w.Commands().Count(), 0u);

  const auto gate = s.ActiveGate();
  ASSERT_NE(gate.ID, 0);
  const size_t asked = allocations();
  refused("beside the running container", asked + 1, "");
  EXPECT_EQ(w.Int(fmt::format("SELECT count(*) FROM containers WHERE domain_id = {}", s.domain.ID)), 1);
  EXPECT_EQ(w.Status(gate.ID), "active");
  EXPECT_EQ(w.Commands().Count(), 1u) << "only the running container's own create";

  many.resize(20);
  auto saved = w.Sites().ModifyContainerVideoDevices(*w.Ctx(), s.admin, s.domain.ID, {.Added = many});
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_TRUE(w.Commands().Wait(3));
}

// The switch moves every container that allows the event, after its commit, one command each.
TEST(SiteContainers, TheSwitch) {
  World2 s;
  auto& w = s.w;
  w.Calc().SetPerNode(1);
  auto made = w.Sites().CreateContainers(*w.Ctx(), s.admin,
                                         {.DomainID = s.domain.ID, .VideoDevices = {World::Camera("A"), World::Camera("B"), World::Camera("C")}});
  ASSERT_TRUE(made) << made.error().Message();
  ASSERT_EQ(made->size(), 3u);
  const std::vector<std::string> statuses = {"active", "error", "not_active"};
  for (size_t i = 0; i < 3; ++i) w.Exec(fmt::format("UPDATE containers SET status = '{}' WHERE id = {}", statuses[i], (*made)[i].ID));
  auto ctx = w.Ctx();
  EXPECT_EQ(KeyOf(w.Sites().SwitchDomainContainers(*ctx, s.domain.ID, "pause")), "error.container.status.switch.bad.event");
  ASSERT_FALSE(w.Sites().SwitchDomainContainers(*ctx, s.domain.ID, "deactivate"));
  EXPECT_EQ(w.Status((*made)[0].ID), "deactivating");
  EXPECT_EQ(w.Status((*made)[1].ID), "error");
  EXPECT_EQ(w.Status((*made)[2].ID), "not_active");
  ASSERT_TRUE(w.Commands().Wait(2));
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(w.Commands().Count(), 2u);
  auto m = w.Commands().Payloads()[1];
  EXPECT_EQ(S(m.at("containers_params").as_array()[0].as_object().at("switchStatus")), R"("deactivate")");
  // The older domain service switches through the site service after its own check.
  auto other = w.Managed(s.admin, "Empty");
  EXPECT_EQ(KeyOf(w.SC().Domains()->SwitchManagedDomain(*ctx, s.admin, {.DomainID = other.ID, .Status = "activate"})),
            "error.domain.has.no.containers");
}

// Encryption makes the domain's password once, sends it to every active container whose
// archive is not encrypted yet, and a failed reply clears the flag again.
TEST(SiteContainers, ArchiveEncryption) {
  World2 s;
  auto& w = s.w;
  const Error early = w.Sites().SendDomainContainersArchivePassword(*w.Ctx(), s.admin, s.domain.ID);
  EXPECT_EQ(early.Message(), "domain archives password is not set");
  EXPECT_EQ(KeyOf(early), "error.archive.password.not.set") << "the caller's turn: a conflict, not a failure";
  const auto c = s.ActiveGate();
  ASSERT_NE(c.ID, 0);
  for (const std::string reply : {"failed", "success"}) {
    SCOPED_TRACE(reply);
    const size_t before = w.Commands().Count();
    ASSERT_FALSE(w.Sites().EncryptDomainContainersArchives(*w.Ctx(), s.admin, s.domain.ID));
    EXPECT_EQ(w.Status(c.ID), "encrypting");
    ASSERT_TRUE(w.Commands().Wait(before + 1));
    auto m = w.Commands().Payloads()[before];
    EXPECT_EQ(S(m.at("command")), R"("encrypt")");
    const std::string password =
        boost::json::value_to<std::string>(m.at("containers_params").as_array()[0].as_object().at("archiveEncryptionPassword"));
    EXPECT_EQ(password.size(), 32u);
    auto stored = w.SC().Domains()->GetDomainArchivePassword(*w.Ctx(), s.domain.ID);
    ASSERT_TRUE(stored && stored->IsSet);
    EXPECT_EQ(stored->Password, password);
    EXPECT_EQ(w.Reply(fmt::format(R"({{"containerId":{},"event":"{}"}})", c.ID, reply), c.ID, "active"), "active");
    EXPECT_EQ(w.Text(fmt::format("SELECT archive_encrypted::text FROM containers WHERE id = {}", c.ID)),
              reply == "failed" ? "false" : "true");
  }
  // Nothing is left to encrypt.
  const size_t before = w.Commands().Count();
  ASSERT_FALSE(w.Sites().EncryptDomainContainersArchives(*w.Ctx(), s.admin, s.domain.ID));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(w.Commands().Count(), before);
}

// A password that another request stored while this one made its own is kept: the containers
// are sent the one password that the domain keeps and mails. Here the other request is played by
// a session that holds the domain's row while the encryption reads it has none, and stores a
// password of its own before it lets the encryption write.
TEST(SiteContainers, APasswordStoredMeanwhileIsKept) {
  World2 s;
  auto& w = s.w;
  const auto c = s.ActiveGate();
  ASSERT_NE(c.ID, 0);
  const size_t before = w.Commands().Count();
  auto theirs = ::zc::services::domain::NewArchivePasswordEncrypted(std::string(64, 'a'));
  ASSERT_TRUE(theirs) << theirs.error().Message();
  const auto& pool = w.S().DBPool();
  auto other = pg::Tx::Begin(pool, Context());
  ASSERT_TRUE(other) << other.error().Message();
  ASSERT_FALSE((*other)->RunScript(Context(), fmt::format("SELECT 1 FROM domain WHERE id = {} FOR UPDATE", s.domain.ID)));
  auto encryption = std::async(std::launch::async, [&] {
    auto ctx = w.Ctx();
    return w.Sites().EncryptDomainContainersArchives(*ctx, s.admin, s.domain.ID);
  });
  EXPECT_TRUE(zc::testing::Eventually([&] { return LockWaiters(w) == 1; }));
  ASSERT_FALSE((*other)->RunScript(
      Context(), fmt::format("UPDATE domain SET archive_password_encrypted = '{}' WHERE id = {}", *theirs, s.domain.ID)));
  ASSERT_FALSE((*other)->Commit(Context()));
  Error err = encryption.get();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(w.Text(fmt::format("SELECT archive_password_encrypted FROM domain WHERE id = {}", s.domain.ID)), *theirs);
  auto kept = w.SC().Domains()->GetDomainArchivePassword(*w.Ctx(), s.domain.ID);
  ASSERT_TRUE(kept && kept->IsSet);
  ASSERT_TRUE(w.Commands().Wait(before + 1));
  auto m = w.Commands().Payloads()[before];
  EXPECT_EQ(S(m.at("command")), R"("encrypt")");
  EXPECT_EQ(boost::json::value_to<std::string>(m.at("containers_params").as_array()[0].as_object().at("archiveEncryptionPassword")),
            kept->Password);
  EXPECT_EQ(w.Status(c.ID), "encrypting");
}

// A container that another request encrypted while this one waited for the domain's containers
// is left alone: it gets no second "encrypt" command and stays as that request left it. The other
// request is played by two sessions: one holds the domain's row, where the encryption waits to
// store the domain's new password once past its check of the containers; the other then takes the
// domain's containers, lets the encryption read them, and marks the container encrypted while the
// encryption waits to encrypt it.
TEST(SiteContainers, AContainerEncryptedMeanwhileGetsNoSecondCommand) {
  World2 s;
  auto& w = s.w;
  const auto c = s.ActiveGate();
  ASSERT_NE(c.ID, 0);
  const auto& pool = w.S().DBPool();
  auto domainRow = pg::Tx::Begin(pool, Context());
  ASSERT_TRUE(domainRow) << domainRow.error().Message();
  ASSERT_FALSE(
      (*domainRow)->RunScript(Context(), fmt::format("SELECT 1 FROM domain WHERE id = {} FOR UPDATE", s.domain.ID)));
  auto encryption = std::async(std::launch::async, [&] {
    auto ctx = w.Ctx();
    return w.Sites().EncryptDomainContainersArchives(*ctx, s.admin, s.domain.ID);
  });
  // Past its check of the domain's containers, it waits to store the password.
  EXPECT_TRUE(zc::testing::Eventually([&] { return LockWaiters(w, "transactionid") + LockWaiters(w, "tuple") == 1; }));
  auto containers = pg::Tx::Begin(pool, Context());
  ASSERT_TRUE(containers) << containers.error().Message();
  ASSERT_FALSE((*containers)->RunScript(
      Context(), fmt::format("SELECT pg_advisory_xact_lock(hashtextextended('domainContainers:{}', 0))", s.domain.ID)));
  ASSERT_FALSE((*domainRow)->Commit(Context()));
  // It has read the container unencrypted, and waits to encrypt it.
  EXPECT_TRUE(zc::testing::Eventually([&] { return LockWaiters(w, "advisory") == 1; }));
  ASSERT_FALSE(
      (*containers)->RunScript(Context(), fmt::format("UPDATE containers SET archive_encrypted = true WHERE id = {}", c.ID)));
  ASSERT_FALSE((*containers)->Commit(Context()));
  Error err = encryption.get();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(w.Status(c.ID), "active");
  EXPECT_EQ(w.Text(fmt::format("SELECT archive_encrypted::text FROM containers WHERE id = {}", c.ID)), "true");
  auto password = w.SC().Domains()->GetDomainArchivePassword(*w.Ctx(), s.domain.ID);
  ASSERT_TRUE(password);
  EXPECT_TRUE(password->IsSet);
}

// A deleted domain's containers and sites go in the site service's own task: an active container
// to "deleting" with one command, one that never came up deleted at once.
TEST(SiteContainers, TheCleanUpOfADeletedDomain) {
  World2 s;
  auto& w = s.w;
  w.Calc().SetPerNode(1);
  auto made = w.Sites().CreateContainers(*w.Ctx(), s.admin,
                                         {.DomainID = s.domain.ID, .VideoDevices = {World::Camera("A"), World::Camera("B")}});
  ASSERT_TRUE(made) << made.error().Message();
  const auto& a = (*made)[0];
  const auto& b = (*made)[1];
  ASSERT_EQ(w.Reply(fmt::format(R"({{"containerId":{},"event":"success"}})", a.ID), a.ID, "active"), "active");
  ASSERT_EQ(w.Reply(fmt::format(R"({{"containerId":{},"event":"failed"}})", b.ID), b.ID, "not_created"), "not_created");
  ASSERT_TRUE(w.Sites().CreateSite(*w.Ctx(), s.admin, s.domain.ID, {.Name = "Front"}));
  w.SC().EventService()->PublishDomainDeleted(*w.Ctx(), s.domain.ID);
  for (int i = 0; i < 500 && w.Status(a.ID) != "deleting"; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(w.Status(a.ID), "deleting");
  EXPECT_EQ(w.Status(b.ID), "deleted");
  ASSERT_TRUE(w.Commands().Wait(2));
  auto m = w.Commands().Payloads()[1];
  EXPECT_EQ(S(m.at("command")), R"("delete")");
  EXPECT_EQ(S(m.at("containers_params")), fmt::format(R"([{{"containerID":{},"currentContainerTempID":"","vmsNodeName":"{}",)"
                                                         R"("vmsGroupName":"","vmsGroupNewName":"","switchStatus":"",)"
                                                         R"("currentArchiveSize":0,"resources":null,)"
                                                         R"("maxArchiveDepthInContainer":0,"maxArchiveDepthInDomain":0,)"
                                                         R"("archiveEncryptionPassword":"","videoDevicesParams":null}}])",
                                                         a.ID, a.VMSNodeName));
  for (int i = 0; i < 100 && w.Int(fmt::format("SELECT count(*) FROM site WHERE domain_id = {} AND history_time IS NULL", s.domain.ID)) != 0; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(w.Int(fmt::format("SELECT count(*) FROM site WHERE domain_id = {} AND history_time IS NULL", s.domain.ID)), 0);
}

// The two queue reactions, fed the bytes their publishers write: a status reply moves its
// container; a camera-count change marks a container whose node reports more cameras than it
// holds, keeps the mark, and clears it once the node is back within bounds or no longer named.
class Counts final : public domain::ConfigSync {
 public:
  std::mutex mu;
  domain::ObjectsAmounts answer;
  std::atomic<int> calls{0};
  Result<domain::ObjectsAmounts> GetVMSObjectsAmount(model::DBContext&, const std::vector<int64_t>&,
                                                     const std::vector<std::string>& include) override {
    EXPECT_EQ(include, std::vector<std::string>{"cameras"});
    std::lock_guard l(mu);
    ++calls;
    return answer;
  }
};

// A managed domain whose configuration sync service answers the counts it is given.
struct CountedShop {
  std::shared_ptr<Counts> counts = std::make_shared<Counts>();
  World w{[c = counts](ServicesContext& sc) { sc.SetConfigSync(c); }};
  model::User admin = w.MakeUser("admin");
  model::Domain domain = w.Managed(admin, "Shop");

  void Answer(domain::ObjectsAmounts a) {
    std::lock_guard l(counts->mu);
    counts->answer = std::move(a);
  }
  // A container of the domain with the camera "Gate", being created; id 0 (and the test failed)
  // when it could not be made.
  model::Container Gate() {
    auto made = w.Sites().CreateContainers(*w.Ctx(), admin, {.DomainID = domain.ID, .VideoDevices = {World::Camera("Gate")}});
    EXPECT_TRUE(made) << made.error().Message();
    return made && !made->empty() ? (*made)[0] : model::Container{};
  }
};

TEST(SiteContainers, TheQueueReactions) {
  CountedShop s;
  auto& w = s.w;
  auto& counts = s.counts;
  const auto& domain = s.domain;
  const auto c = s.Gate();
  ASSERT_NE(c.ID, 0);
  EXPECT_EQ(w.Reply(fmt::format(R"({{"containerId":{},"containerTempId":"","event":"error","error_key":"e.k","error_description":"broken"}})", c.ID),
                    c.ID, "error"),
            "error");
  EXPECT_EQ(w.Text(fmt::format("SELECT error_description FROM containers WHERE id = {}", c.ID)), "broken");

  auto mark = [&] {
    return w.Text(fmt::format("SELECT coalesce(objects_limit_exceeded_time::text, '') FROM containers WHERE id = {}", c.ID));
  };
  auto publish = [&](const std::string& body, int calls) {
    ASSERT_FALSE(w.Manager().PublishEventJSON(Context(), "reroz.domain.cameras.config.changed", body));
    for (int i = 0; i < 500 && counts->calls < calls; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);
  };
  // The mark is written after the count is asked for: on a busy machine, a while after.
  auto markBecomes = [&](auto want) {
    for (int i = 0; i < 250 && !want(mark()); ++i) std::this_thread::sleep_for(20ms);
    return mark();
  };
  auto cleared = [](const std::string& m) { return m.empty(); };
  auto set = [](const std::string& m) { return !m.empty(); };
  {
    std::lock_guard l(counts->mu);
    counts->answer = {{domain.ID, {{c.VMSNodeName, {.Cameras = 5}}}}};
  }
  publish(fmt::format(R"({{"domainId":{}}})", domain.ID), 1);
  const std::string first = markBecomes(set);
  EXPECT_FALSE(first.empty());
  publish(fmt::format(R"({{"domainId":{}}})", domain.ID), 2);
  EXPECT_EQ(mark(), first) << "kept while the node reports more";
  {
    std::lock_guard l(counts->mu);
    counts->answer = {{domain.ID, {{c.VMSNodeName, {.Cameras = 1}}}}};
  }
  publish(fmt::format(R"({{"domainId":{}}})", domain.ID), 3);
  EXPECT_EQ(markBecomes(cleared), "");
  {
    std::lock_guard l(counts->mu);
    counts->answer = {{domain.ID, {{c.VMSNodeName, {.Cameras = 9}}}}};
  }
  publish(fmt::format(R"({{"domainId":{}}})", domain.ID), 4);
  EXPECT_FALSE(markBecomes(set).empty());
  {
    std::lock_guard l(counts->mu);
    counts->answer = {};
  }
  publish(fmt::format(R"({{"domainId":{}}})", domain.ID), 5);
  EXPECT_EQ(markBecomes(cleared), "") << "a node no longer named";
  // An undecodable body reaches no service.
  ASSERT_FALSE(w.Manager().PublishEventJSON(Context(), "reroz.domain.cameras.config.changed", R"({"domainId":"x"})"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(counts->calls, 5);
}

// The objects mark is written while a reply of the hosting manager commits: the status the reply
// wrote stays, the mark is set or cleared all the same. Here the reply is played by a session
// that holds the container's row while the count is taken and commits once the mark waits for it.
TEST(SiteContainers, TheObjectsMarkKeepsTheStatusAReplyWroteMeanwhile) {
  CountedShop s;
  const auto c = s.Gate();
  ASSERT_NE(c.ID, 0);
  const auto& pool = s.w.S().DBPool();
  auto waiting = [&] {
    return pg::Runner(*pool, Context())
        .Get<int64_t>(pg::Statement::Dynamic("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
                                             "datname = current_database() AND pid <> pg_backend_pid()"))
        .value_or(-1);
  };
  struct Case {
    int64_t cameras;     // the node reports
    std::string status;  // the reply writes meanwhile
    bool marked;
  };
  for (const auto& k : std::vector<Case>{{5, "active", true}, {1, "updating", false}}) {
    SCOPED_TRACE(k.status);
    s.Answer({{s.domain.ID, {{c.VMSNodeName, {.Cameras = k.cameras}}}}});
    auto reply = pg::Tx::Begin(pool, Context());
    ASSERT_TRUE(reply) << reply.error().Message();
    ASSERT_FALSE((*reply)->RunScript(Context(), fmt::format("SELECT 1 FROM containers WHERE id = {} FOR UPDATE", c.ID)));
    auto mark = std::async(std::launch::async, [&] {
      auto ctx = s.w.Ctx();
      return s.w.Sites().HandleDomainsVMSObjectsChange(*ctx, s.domain.ID);
    });
    EXPECT_TRUE(zc::testing::Eventually([&] { return waiting() == 1; }));
    ASSERT_FALSE((*reply)->RunScript(Context(), fmt::format("UPDATE containers SET status = '{}' WHERE id = {}", k.status, c.ID)));
    ASSERT_FALSE((*reply)->Commit(Context()));
    Error err = mark.get();
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(s.w.Status(c.ID), k.status);
    EXPECT_EQ(s.w.Int(fmt::format("SELECT count(*) FROM containers WHERE id = {} AND objects_limit_exceeded_time IS NOT NULL", c.ID)),
              k.marked ? 1 : 0);
  }
}

}  // namespace
}  // namespace zc::service::site::testing
