#include "cloud/service/site/platform_diff.h"

#include <algorithm>
#include <set>

namespace zc::service::site {

std::vector<DevicePtr> DeepCopyVideoDevices(const std::vector<DevicePtr>& devices) {
  std::vector<DevicePtr> out;
  out.reserve(devices.size());
  for (const auto& d : devices) {
    if (!d) continue;
    auto copy = std::make_shared<model::ContainerVideoDevice>(*d);
    for (auto& ch : copy->Channels) {
      if (!ch) continue;
      ch = std::make_shared<model::ContainerVideoDeviceChannel>(*ch);
      for (auto& s : ch->Streams) {
        if (s) s = std::make_shared<model::ContainerVideoDeviceStream>(*s);
      }
    }
    out.push_back(std::move(copy));
  }
  return out;
}

StreamPtr NewStream(const model::StreamParams& p, int64_t channelID) {
  auto s = std::make_shared<model::ContainerVideoDeviceStream>();
  s->ChannelID = channelID;
  s->Resolution = p.Resolution;
  s->FPS = p.Fps;
  s->Codec = p.CodecName;
  s->Bitrate = p.Bitrate;
  s->Detectors = p.Detectors;
  return s;
}

namespace {

ChannelPtr NewChannel(const model::VideoDeviceChannelParams& p, int64_t deviceID) {
  auto ch = std::make_shared<model::ContainerVideoDeviceChannel>();
  ch->ContainerVideoDeviceID = deviceID;
  ch->Name = p.Name;
  for (const auto& s : p.Streams) ch->Streams.push_back(NewStream(s));
  return ch;
}

}  // namespace

std::vector<DevicePtr> PlatformDiff::Devices() const {
  std::vector<DevicePtr> out;
  out.reserve(videoDevices_.size());
  for (const auto& [id, d] : videoDevices_) out.push_back(d);
  return out;
}

void PlatformDiff::Update(int64_t containerID, const std::vector<model::VideoDeviceParams>& requested,
                          bool removeUnlisted) {
  updatedDevices_.clear();
  addedDevices_.clear();
  removedDevices_.clear();
  addedStreams_.clear();
  removedStreams_.clear();
  addedChannels_.clear();
  removedChannels_.clear();
  if (removeUnlisted && !videoDevices_.empty()) {
    std::set<int64_t> listed;
    for (const auto& r : requested) {
      if (r.ID != 0) listed.insert(r.ID);
    }
    for (auto it = videoDevices_.begin(); it != videoDevices_.end();) {
      if (!listed.count(it->first)) {
        removedDevices_.push_back(it->second);
        it = videoDevices_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& r : requested) {
    auto it = r.ID != 0 ? videoDevices_.find(r.ID) : videoDevices_.end();
    // A device added earlier in this run sits under a key of its own, never a requested id.
    if (it != videoDevices_.end() && it->first > 0) {
      updateVideoDevice(it->second, r);
    } else {
      addDevice(containerID, r);
    }
  }
}

void PlatformDiff::updateVideoDevice(const DevicePtr& stored, const model::VideoDeviceParams& requested) {
  // Channels the request does not name go, with their streams.
  std::set<int64_t> requestedChannels;
  for (const auto& c : requested.Channels) requestedChannels.insert(c.ID);
  std::vector<ChannelPtr> kept;
  for (const auto& ch : stored->Channels) {
    if (!ch) continue;
    if (requestedChannels.count(ch->ID)) {
      kept.push_back(ch);
    } else {
      removedChannels_.push_back(ch);
    }
  }
  for (const auto& ch : kept) {
    for (const auto& rc : requested.Channels) {
      if (rc.ID != ch->ID) continue;
      ch->Name = rc.Name;
      auto [keptStreams, newStreams] = updateStreams(ch, rc.Streams);
      ch->Streams = keptStreams;
      ch->Streams.insert(ch->Streams.end(), newStreams.begin(), newStreams.end());
      addedStreams_.insert(addedStreams_.end(), newStreams.begin(), newStreams.end());
    }
  }
  // Requested channels that match none kept become new channels of the device, also when none
  // of its stored channels is left.
  std::set<int64_t> keptIDs;
  for (const auto& ch : kept) keptIDs.insert(ch->ID);
  for (const auto& rc : requested.Channels) {
    if (rc.ID != 0 && keptIDs.count(rc.ID)) continue;
    auto ch = NewChannel(rc, stored->ID);
    addedChannels_.push_back(ch);
    kept.push_back(std::move(ch));
  }
  auto updated = std::make_shared<model::ContainerVideoDevice>();
  updated->ID = stored->ID;
  updated->ContainerID = stored->ContainerID;
  updated->VmsUID = stored->VmsUID;
  updated->Type = stored->Type;
  updated->ChannelsCount = requested.ChannelsCount;
  updated->ArchiveDepthDays = requested.ArchiveDepthDays;
  updated->PercentRecordsPerDay = requested.PercentRecordsPerDay;
  updated->Name = requested.Name;
  updated->Channels = std::move(kept);
  updatedDevices_.push_back(updated);
  videoDevices_[stored->ID] = std::move(updated);
}

std::pair<std::vector<StreamPtr>, std::vector<StreamPtr>> PlatformDiff::updateStreams(
    const ChannelPtr& kept, const std::vector<model::StreamParams>& requested) {
  std::set<int64_t> requestedIDs;
  for (const auto& s : requested) {
    if (s.ID != 0) requestedIDs.insert(s.ID);
  }
  for (const auto& s : kept->Streams) {
    if (s && !requestedIDs.count(s->ID)) removedStreams_.push_back(s);
  }
  std::vector<StreamPtr> keptOut, added;
  for (const auto& r : requested) {
    if (r.ID == 0) {
      added.push_back(NewStream(r, kept->ID));
      continue;
    }
    auto it = std::find_if(kept->Streams.begin(), kept->Streams.end(),
                           [&](const StreamPtr& s) { return s && s->ID == r.ID; });
    if (it == kept->Streams.end()) continue;  // a stream of another channel: dropped
    auto changed = NewStream(r, (*it)->ChannelID);
    changed->ID = (*it)->ID;
    **it = *changed;
    keptOut.push_back(std::move(changed));
  }
  return {std::move(keptOut), std::move(added)};
}

void PlatformDiff::addDevice(int64_t containerID, const model::VideoDeviceParams& requested) {
  auto d = std::make_shared<model::ContainerVideoDevice>();
  d->ContainerID = containerID;
  d->Name = requested.Name;
  d->ArchiveDepthDays = requested.ArchiveDepthDays;
  d->Type = requested.Type;
  d->ChannelsCount = requested.ChannelsCount;
  d->PercentRecordsPerDay = requested.PercentRecordsPerDay;
  for (const auto& c : requested.Channels) d->Channels.push_back(NewChannel(c, 0));
  addedDevices_.push_back(d);
  videoDevices_[nextAddedKey_--] = std::move(d);
}

}  // namespace zc::service::site
