// The container life cycle and the difference of a container's devices: pure computation.
#include <gtest/gtest.h>

#include "cloud/service/site/fsm.h"
#include "cloud/service/site/internal.h"
#include "cloud/service/site/platform_diff.h"

namespace zc::service::site {
namespace {

// The test walks the full grid of 12 statuses by 10 events, so 120 pairs, of which the map allows
// 27. A new status or event has to go into the lists as well as the map: a map entry whose status
// or event is not listed is never tried.
TEST(ContainerLifeCycle, EveryStatusAndEvent) {
  const std::vector<std::string> statuses = {"",          "creating",    "active",    "not_created",
                                             "error",     "updating",    "deleting",  "deleted",
                                             "deactivating", "not_active", "activating", "encrypting"};
  const std::vector<std::string> events = {"create", "success", "failed", "error", "recreate",
                                           "delete", "update", "deactivate", "activate", "encrypt"};
  // Every allowed step; everything else is refused.
  const std::map<std::pair<std::string, std::string>, std::string> allowed = {
      {{"", "create"}, "creating"},
      {{"creating", "success"}, "active"},       {{"creating", "failed"}, "not_created"},  {{"creating", "error"}, "error"},
      {{"not_created", "recreate"}, "creating"}, {{"not_created", "delete"}, "deleted"},
      {{"active", "update"}, "updating"},        {{"active", "delete"}, "deleting"},       {{"active", "deactivate"}, "deactivating"},
      {{"active", "encrypt"}, "encrypting"},     {{"active", "failed"}, "error"},          {{"active", "error"}, "error"},
      {{"updating", "success"}, "active"},       {{"updating", "failed"}, "active"},       {{"updating", "error"}, "error"},
      {{"deleting", "success"}, "deleted"},      {{"deleting", "error"}, "error"},
      {{"error", "delete"}, "deleting"},         {{"not_active", "delete"}, "deleting"},
      {{"deactivating", "success"}, "not_active"}, {{"deactivating", "failed"}, "active"},
      {{"not_active", "activate"}, "activating"},
      {{"activating", "success"}, "active"},     {{"activating", "failed"}, "not_active"}, {{"activating", "error"}, "error"},
      {{"encrypting", "success"}, "active"},     {{"encrypting", "failed"}, "active"},
  };
  for (const auto& s : statuses) {
    for (const auto& e : events) {
      SCOPED_TRACE(s + " + " + e);
      auto got = ContainerStatusTransition(s, e);
      auto it = allowed.find({s, e});
      if (it == allowed.end()) {
        // The assertion comes before the error is read, since a result holds an error only when it
        // failed. It also ends the whole test at the first wrong pair, and the trace names that
        // pair.
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), ErrStatusOperationNotAvailable());
      } else {
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, it->second);
      }
    }
  }
}

// Builds a device as if loaded from the store, with one channel for each inner list and one stream
// for each id in it. Stored(2, "Hall", "nvr", {{201, 202}, {203}}) gives channel 21 with streams
// 201 and 202, and channel 22 with stream 203.
DevicePtr Stored(int64_t id, std::string name, std::string type, std::vector<std::vector<int64_t>> channels) {
  auto d = std::make_shared<model::ContainerVideoDevice>();
  d->ID = id;
  d->ContainerID = 9;
  d->Name = std::move(name);
  d->Type = std::move(type);
  d->VmsUID = "uid-" + std::to_string(id);
  d->ChannelsCount = static_cast<int64_t>(channels.size());
  // Channel ids follow from the device id: device 1 starts at 11, device 2 at 21. An eleventh
  // channel on device 1 would get 21 and collide with device 2, so keep the lists short.
  int64_t ch = id * 10;
  for (const auto& streams : channels) {
    auto c = std::make_shared<model::ContainerVideoDeviceChannel>();
    c->ID = ++ch;
    c->ContainerVideoDeviceID = id;
    c->Name = d->Name + "." + std::to_string(ch);
    for (int64_t s : streams) {
      auto st = std::make_shared<model::ContainerVideoDeviceStream>();
      st->ID = s;
      st->ChannelID = c->ID;
      st->Resolution = "1280X720";
      c->Streams.push_back(st);
    }
    d->Channels.push_back(c);
  }
  return d;
}

// Works on deep copies keyed by device id, so each case starts from the same stored devices
// whatever the case before it did. Two devices with one id would leave only the later in the map.
PlatformDiff Diff(const std::vector<DevicePtr>& stored) {
  std::map<int64_t, DevicePtr> m;
  for (const auto& d : DeepCopyVideoDevices(stored)) m[d->ID] = d;
  return PlatformDiff(std::move(m));
}

TEST(PlatformDifference, WhatChanges) {
  const std::vector<DevicePtr> stored = {Stored(1, "Gate", "camera", {{101}}), Stored(2, "Hall", "nvr", {{201, 202}, {203}})};
  // The request repeats everything: every device updated, nothing else.
  {
    auto diff = Diff(stored);
    std::vector<model::VideoDeviceParams> same;
    // Turning the stored devices into parameters keeps their ids, and it is by id that the request
    // is matched with what is stored.
    for (const auto& d : stored) same.push_back(internal::ToParams(*d));
    diff.Update(9, same, true);
    // An update counts each stored device the request names, even when no value differs.
    EXPECT_EQ(diff.UpdatedDevices().size(), 2u);
    EXPECT_TRUE(diff.AddedDevices().empty() && diff.RemovedDevices().empty() && diff.AddedChannels().empty() &&
                diff.RemovedChannels().empty() && diff.AddedStreams().empty() && diff.RemovedStreams().empty());
    EXPECT_EQ(stored[0]->Channels[0]->Streams[0]->Resolution, "1280X720") << "the stored form is untouched";
  }
  // Hall's second channel goes, its first loses stream 202 and gains one; a stream of another
  // channel is dropped; Gate is left out and removed only with the flag; a device of an unknown
  // id is new; type and VMS id never change.
  for (bool removeUnlisted : {true, false}) {
    SCOPED_TRACE(removeUnlisted);
    auto diff = Diff(stored);
    auto hall = internal::ToParams(*stored[1]);
    hall.Type = "camera";
    hall.VmsUID = "other";
    hall.Channels.resize(1);
    // Stream 201 is known and takes the new resolution, 0 is a new stream, and 101 belongs to
    // Gate's channel 11, so it is neither added nor updated here. Stream 202 is missing and so
    // removed, which leaves two streams.
    hall.Channels[0].Streams = {{.ID = 201, .Resolution = "1920X1080"}, {.ID = 0, .Resolution = "640X480"}, {.ID = 101}};
    model::VideoDeviceParams fresh{.ID = 77, .Channels = {{.Name = "Yard.0", .Streams = {{.ID = 5}}}}, .Type = "camera", .Name = "Yard"};
    diff.Update(9, {hall, fresh}, removeUnlisted);
    ASSERT_EQ(diff.UpdatedDevices().size(), 1u);
    const auto& u = diff.UpdatedDevices()[0];
    EXPECT_EQ(u->Type, "nvr");
    EXPECT_EQ(u->VmsUID.value_or(""), "uid-2");
    ASSERT_EQ(u->Channels.size(), 1u);
    ASSERT_EQ(u->Channels[0]->Streams.size(), 2u);
    EXPECT_EQ(u->Channels[0]->Streams[0]->Resolution, "1920X1080");
    EXPECT_EQ(u->Channels[0]->Streams[1]->ID, 0);
    ASSERT_EQ(diff.RemovedChannels().size(), 1u);
    EXPECT_EQ(diff.RemovedChannels()[0]->ID, 22);
    ASSERT_EQ(diff.RemovedStreams().size(), 1u);
    // Stream 203 goes with its channel 22 and is not listed on its own.
    EXPECT_EQ(diff.RemovedStreams()[0]->ID, 202);
    // Only Hall's new stream counts; the stream of the new device Yard comes with its device.
    EXPECT_EQ(diff.AddedStreams().size(), 1u);
    ASSERT_EQ(diff.AddedDevices().size(), 1u);
    // The unknown ids from the request, 77 for the device and 5 for its stream, are reset to 0.
    EXPECT_EQ(diff.AddedDevices()[0]->ID, 0);
    EXPECT_EQ(diff.AddedDevices()[0]->Channels[0]->Streams[0]->ID, 0);
    EXPECT_EQ(diff.RemovedDevices().size(), removeUnlisted ? 1u : 0u);
    // The result holds Hall and Yard, plus Gate when unlisted devices are kept.
    EXPECT_EQ(diff.Devices().size(), removeUnlisted ? 2u : 3u);
  }
  // A device whose stored channels are all replaced gets the requested ones as new channels.
  {
    auto diff = Diff(stored);
    auto gate = internal::ToParams(*stored[0]);
    // Gate's only stored channel, 11, is not named, so it is removed while the channel with id 0
    // is added.
    gate.Channels = {{.ID = 0, .Name = "Gate.new", .Streams = {{.ID = 0}}}};
    diff.Update(9, {gate}, false);
    ASSERT_EQ(diff.UpdatedDevices().size(), 1u);
    ASSERT_EQ(diff.UpdatedDevices()[0]->Channels.size(), 1u);
    EXPECT_EQ(diff.UpdatedDevices()[0]->Channels[0]->Name, "Gate.new");
    EXPECT_EQ(diff.AddedChannels().size(), 1u);
    EXPECT_EQ(diff.RemovedChannels().size(), 1u);
  }
}

TEST(PlatformDifference, ChangedDevicesAsParameters) {
  auto stored = Stored(2, "Hall", "nvr", {{201}, {202}});
  model::Container c;
  c.Name = "C";
  c.DomainID = 4;
  c.VideoDevices = {Stored(1, "Gate", "camera", {{101}}), stored};
  // Designated initializers must follow the order in which the members are declared, so these
  // fields cannot be rearranged freely.
  model::VideoDeviceUpdateParams first{.ArchiveDepthDays = 5, .ID = 2, .Name = "First"};
  model::VideoDeviceUpdateParams later{.ArchiveDepthDays = 9, .ID = 2, .Name = "Hall 2", .Channels = {{}, {}, {}}};
  // Device 1 is left out by its id, and both changes name device 2, where the later name stands.
  auto p = internal::ParamsWithout(c, {1}, {first, later});
  EXPECT_EQ(p.Name, "C");
  ASSERT_EQ(p.VideoDevices.size(), 1u);
  EXPECT_EQ(p.VideoDevices[0].Name, "Hall 2");
  // The count follows the three channels of the later change, not the two stored ones, while type
  // and VMS id still come from the stored device.
  EXPECT_EQ(p.VideoDevices[0].ChannelsCount, 3);
  EXPECT_EQ(p.VideoDevices[0].Type, "nvr");
  EXPECT_EQ(p.VideoDevices[0].VmsUID, "uid-2");
  // The limits of channel counts by type.
  auto dev = [](std::string type, int64_t n) { return model::VideoDeviceParams{.ChannelsCount = n, .Type = std::move(type), .Name = type + std::to_string(n)}; };
  // The limits are not just upper bounds: an nvr with 3 channels is refused although 128 pass. A
  // bridge passes at 256 and fails at 257, a camera passes with 1 and fails with 2.
  for (const auto& [d, ok] : std::vector<std::pair<model::VideoDeviceParams, bool>>{
           {dev("camera", 2), false}, {dev("nvr", 3), false}, {dev("bridge", 257), false},
           {dev("nvr", 128), true}, {dev("bridge", 256), true}, {dev("encoder", 999), true}, {dev("camera", 1), true}}) {
    SCOPED_TRACE(d.Name);
    // The validation returns an error that tests true on failure, so its negation means the device
    // was accepted.
    EXPECT_EQ(!internal::ValidateVideoDevices({d}), ok);
  }
}

}  // namespace
}  // namespace zc::service::site
