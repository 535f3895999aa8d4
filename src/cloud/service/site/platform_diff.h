// The difference between a container's stored devices (with their channels and streams) and a
// requested device list: a working copy of the stored devices changed into the requested form,
// and what changed, for the store (which rows to update, create and delete) and for the hosting
// manager (which devices were added, removed and updated). Pure computation.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "cloud/model/containers.h"
#include "cloud/model/site.h"

namespace zc::service::site {

using DevicePtr = std::shared_ptr<model::ContainerVideoDevice>;
using ChannelPtr = std::shared_ptr<model::ContainerVideoDeviceChannel>;
using StreamPtr = std::shared_ptr<model::ContainerVideoDeviceStream>;

// A deep copy: new device, channel and stream records with the same values.
std::vector<DevicePtr> DeepCopyVideoDevices(const std::vector<DevicePtr>& devices);
// A new stream of a channel (id 0) from its parameters.
StreamPtr NewStream(const model::StreamParams& p, int64_t channelID = 0);

class PlatformDiff {
 public:
  // The working set: the container's stored devices (deep copies) under their ids. A device
  // added by Update is kept under a key of its own that no stored id takes.
  explicit PlatformDiff(std::map<int64_t, DevicePtr> devices) : videoDevices_(std::move(devices)) {}

  // Changes the working set into the requested form. A requested device names a stored one by a
  // non-zero id of this container; any other is new. With removeUnlisted, stored devices the
  // request does not name are removed. Channels and streams the request omits are always removed.
  void Update(int64_t containerID, const std::vector<model::VideoDeviceParams>& requested, bool removeUnlisted);

  // The container's new device set (in no defined order).
  std::vector<DevicePtr> Devices() const;
  const std::vector<DevicePtr>& UpdatedDevices() const { return updatedDevices_; }
  const std::vector<DevicePtr>& AddedDevices() const { return addedDevices_; }
  const std::vector<DevicePtr>& RemovedDevices() const { return removedDevices_; }
  const std::vector<StreamPtr>& AddedStreams() const { return addedStreams_; }
  const std::vector<StreamPtr>& RemovedStreams() const { return removedStreams_; }
  const std::vector<ChannelPtr>& AddedChannels() const { return addedChannels_; }
  const std::vector<ChannelPtr>& RemovedChannels() const { return removedChannels_; }

 private:
  void updateVideoDevice(const DevicePtr& stored, const model::VideoDeviceParams& requested);
  void addDevice(int64_t containerID, const model::VideoDeviceParams& requested);
  std::pair<std::vector<StreamPtr>, std::vector<StreamPtr>> updateStreams(
      const ChannelPtr& kept, const std::vector<model::StreamParams>& requested);

  std::map<int64_t, DevicePtr> videoDevices_;
  std::vector<DevicePtr> updatedDevices_, addedDevices_, removedDevices_;
  std::vector<StreamPtr> addedStreams_, removedStreams_;
  std::vector<ChannelPtr> addedChannels_, removedChannels_;
  int64_t nextAddedKey_ = -1;
};

}  // namespace zc::service::site
