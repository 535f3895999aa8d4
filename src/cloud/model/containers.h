// How callers describe the video devices of hosted containers (the records a creation, a change
// or a spreadsheet import carries), what the platform calculator answers about nodes, and the
// calculator's detectors and resolutions. In memory only: none has a JSON form of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/model/queue_events.h"

namespace zc::model {

struct StreamParams {
  int64_t ID = 0;
  double Bitrate = 0;
  std::string CodecName;
  std::string Resolution;
  std::vector<std::string> Detectors;
  int64_t Fps = 0;
};

struct VideoDeviceChannelParams {
  int64_t ID = 0;
  std::string Name;
  std::string VmsUID;
  std::vector<StreamParams> Streams;
};

struct VideoDeviceParams {
  int64_t ArchiveDepthDays = 0;
  int64_t ChannelsCount = 0;
  int64_t ID = 0;  // 0 for a device not stored yet
  int64_t PercentRecordsPerDay = 0;
  std::vector<VideoDeviceChannelParams> Channels;
  std::string Type;
  std::string VmsUID;
  std::string Name;
};

// A change of a stored device.
struct VideoDeviceUpdateParams {
  int64_t ArchiveDepthDays = 0;
  int64_t ID = 0;
  std::string Name;
  int64_t PercentRecordsPerDay = 0;
  std::vector<VideoDeviceChannelParams> Channels;
};

struct ModifyContainerVideoDevicesParams {
  std::vector<VideoDeviceParams> Added;
  std::vector<VideoDeviceUpdateParams> Changed;
  std::vector<int64_t> Deleted;
};

struct ContainerParams {
  std::string Name;
  int64_t DomainID = 0;
  bool ArchiveEncrypted = false;
  std::vector<VideoDeviceParams> VideoDevices;
  std::optional<ContainerResources> Resources;
};

// One device of a node as the calculator placed it; ID 0 for a device not stored yet.
struct ContainerVideoDeviceInfo {
  int64_t ID = 0;
  std::string Name;
};

// One node of the calculator's answer: its devices and what it needs.
struct ContainerConfigurationInfo {
  std::string NodeName;
  std::vector<ContainerVideoDeviceInfo> Devices;
  ContainerResources Resources;
};

struct Detector {
  int64_t ID = 0;
  std::string Definition;
  bool Experimental = false;
  bool NoneDetector = false;
  bool X32Available = false;
  bool X64Available = false;
};

struct Resolution {
  int64_t ID = 0;
  std::string Definition;
  double Multiplication = 0;
  std::string ResolutionName;  // "resolution", such as "1280X720"
  int64_t Width = 0;
  int64_t Height = 0;
};

}  // namespace zc::model
