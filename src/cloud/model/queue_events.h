// Records the back end exchanges over the queue beside those of the domain, e-mail and audit
// records: tunnel domains going online and offline, hosting-manager container commands and
// statuses, site changes, camera counts, VMS alerts as the handler takes them, and the two
// notices of the job runner about mobile devices. Keys are a contract with the other programs;
// reading ignores unknown keys and matches keys in any letter case.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/model/connection.h"
#include "cloud/model/domain.h"
#include "common/error.h"
#include "common/json/record.h"
#include "common/queue/model.h"

namespace zc::model {

struct DomainWentOnline {
  int64_t DomainID = 0;                     // "domainId"
  model::VMSVersionInfo VMSVersionInfo;     // "vmsVersionInfo"
  zc::Time Started;                         // "started"
  std::optional<std::string> ServerName;    // "serverName"
};

struct DomainNodeWentOnline {
  int64_t DomainID = 0;         // "domainId"
  std::string NodeName;         // "nodeName"
  std::string ZrpAgentVersion;  // "zrpAgentVersion"
};

struct DomainNodeWentOffline {
  int64_t DomainID = 0;                   // "domainId"
  zc::Time Closed;                        // "closed"
  std::optional<std::string> ServerName;  // "serverName"
};

struct EventMeta {
  std::string TraceParent;  // "traceParent": W3C trace parent, empty without a trace
};

struct VideoDeviceChannelData {
  int64_t VideoDeviceChannelID = 0;  // "videoDeviceChannelID"
  std::string VmsUID;                // "vms_uid"
};

struct VideoDeviceData {
  int64_t VideoDeviceID = 0;                                   // "videoDeviceID"
  std::string VmsUID;                                          // "vms_uid"
  std::optional<std::map<int64_t, VideoDeviceChannelData>> Channels;  // "videoDeviceChannels"
};

// A hosted container's new status from the hosting manager.
struct ContainerModifyStatusEvent {
  int64_t ContainerID = 0;        // "containerId"
  std::string ContainerTempID;    // "containerTempId"
  std::string EventType;          // "event"
  std::string ErrorKey;           // "error_key"
  std::string ErrorDescription;   // "error_description"
  std::optional<std::map<int64_t, VideoDeviceData>> VideoDevices;  // "video_devices"
  EventMeta Meta;                 // "meta"
};

struct CamerasConfigChangedEvent {
  int64_t DomainID = 0;  // "domainId"
};

// VMS alerts as the handler takes them.
struct EventsVMS {
  int64_t DomainID = 0;                                               // "domain_id"
  std::optional<std::vector<queue::model::LooseObject>> Events;        // "events"
};

struct AddMobileDeviceToIgnoreListEvent {
  std::string UniqueKeyToIgnore;  // "UniqueKeyToIgnore"
};

struct DeviceUnregisteredEvent {
  std::string UserDeviceToken;  // "UserDeviceToken"
};

// A site of a domain was created (0), changed (1) or deleted (2).
struct DomainSiteModifyMessage {
  int64_t Command = 0;       // "command"
  std::string ClusterName;   // "clusterName"
  std::string VMSNodeName;   // "vmsNodeName"
  int64_t SiteID = 0;        // "siteId"
  std::string GroupName;     // "groupName"
  std::string NewGroupName;  // "newGroupName"
};

struct VirtualResource {
  int64_t Amount = 0;  // "amount"
  std::string Type;    // "type"
};

struct NomadResources {
  int64_t Cpumhz = 0, MemoryMB = 0, NetworkMbits = 0, BasePort = 0, PortSpan = 0;  // left out when 0
  std::optional<std::vector<VirtualResource>> VirtualResources;                    // "virtualResources"

  // No CPU, memory or network asked for; ports and virtual resources are not looked at.
  bool Empty() const;
  // The setters change the record and return it, for chaining.
  NomadResources& SetCPU(int64_t mhz);
  NomadResources& SetPortSpan(int64_t span);
  NomadResources& SetMemoryMB(int64_t mb);
  NomadResources& SetVirtualResources(std::optional<std::vector<VirtualResource>> resources);
  // CPU, memory and network each take the other's figure when it is set and greater than ours;
  // ports and virtual resources stay. Nothing without another record.
  NomadResources& ReplaceIfBigger(const NomadResources* other);
  // CPU, memory, network, base port and port span alike (virtual resources not compared).
  bool IsEqualTo(const NomadResources& other) const;
  // Lists of one length where every (amount, type) of the other's occurs in ours: compared as
  // sets, duplicates are not counted.
  bool IsEqualToVurtualResources(const NomadResources& other) const;
  // Takes every field of the other, virtual resources included.
  NomadResources& Replace(const NomadResources& other);
};

struct ContainerResources {
  double CPUPercent = 0;                               // "CPUPercent"
  int64_t ArchiveSize = 0;                             // "ArchiveSize"
  int64_t AddVolumeSize = 0;                           // "AddVolumeSize"
  std::optional<model::NomadResources> NodeResources;  // "NodeResources"
};

struct VideoDeviceChannelParamsForMessage {
  int64_t ID = 0;                        // "videoDeviceChannelID"
  std::string VideoDeviceChannelName;    // "videoDeviceChannelName"
  std::string VideoDeviceChannelVmsUID;  // "videoDeviceChannelVmsID"
};

struct VideoDeviceParamsForMessage {
  int64_t VideoDeviceID = 0;                       // "videoDeviceID"
  std::string VideoDeviceName;                     // "videoDeviceName"
  int64_t VideoDeviceArchiveDepthDays = 0;         // "videoDeviceArchiveDepthDays"
  int64_t VideoDeviceCurrentArchiveDepthDays = 0;  // "videoDeviceCurentArchiveDepthDays"
  std::string VideoDeviceVmsUID;                   // "videoDeviceVmsID"
  std::string VideoDeviceType;                     // "videoDeviceType"
  int64_t VideoDeviceChannelsCount = 0;            // "videoDeviceChannelsCount"
  std::optional<std::vector<VideoDeviceChannelParamsForMessage>> VideoDeviceChannels;  // "videoDeviceChannels"
};

struct VideoDevicesParams {
  std::optional<std::vector<VideoDeviceParamsForMessage>> AddedDevices;    // "addedDevices"
  std::optional<std::vector<VideoDeviceParamsForMessage>> RemovedDevices;  // "removedDevices"
  std::optional<std::vector<VideoDeviceParamsForMessage>> UpdatedDevices;  // "updatedDevices"
};

struct ContainerParamsForMessage {
  int64_t ContainerID = 0;                  // "containerID"
  std::string CurrentContainerTempID;       // "currentContainerTempID"
  std::string VMSNodeName;                  // "vmsNodeName"
  std::string VMSGroupName;                 // "vmsGroupName"
  std::string VMSGroupNewName;              // "vmsGroupNewName"
  std::string SwitchStatus;                 // "switchStatus"
  int64_t CurrentArchiveSize = 0;           // "currentArchiveSize"
  std::optional<ContainerResources> Resources;  // "resources"
  uint64_t MaxArchiveDepthInContainer = 0;  // "maxArchiveDepthInContainer"
  uint64_t MaxArchiveDepthInDomain = 0;     // "maxArchiveDepthInDomain"
  // The hosting manager's contract carries it; message bodies are never logged.
  std::string ArchiveEncryptionPassword;    // "archiveEncryptionPassword"
  std::optional<model::VideoDevicesParams> VideoDevicesParams;  // "videoDevicesParams"
};

// A command to the hosting manager about a domain's containers.
struct ContainerModifyMessage {
  std::string Command;            // "command"
  std::string ClusterName;        // "clusterName"
  std::string RerozDomainToken;   // "rerozDomainToken"
  std::string DomainArchivePath;  // "DomainArchivePath"
  std::string VMSDomainName;      // "vmsDomainName", left out when empty
  std::string VMSExistNodeName;   // "wmsExistNodeName", left out when empty
  std::optional<std::vector<ContainerParamsForMessage>> ContainersParams;  // "containers_params"
  EventMeta Meta;                 // "meta"
};

std::string ToJSON(const DomainWentOnline& e);
std::string ToJSON(const DomainNodeWentOnline& e);
std::string ToJSON(const DomainNodeWentOffline& e);
std::string ToJSON(const ContainerModifyStatusEvent& e);
std::string ToJSON(const CamerasConfigChangedEvent& e);
std::string ToJSON(const AddMobileDeviceToIgnoreListEvent& e);
std::string ToJSON(const DeviceUnregisteredEvent& e);
std::string ToJSON(const DomainSiteModifyMessage& e);
std::string ToJSON(const ContainerModifyMessage& e);
Error FromJSON(std::string_view text, DomainWentOnline& out);
Error FromJSON(std::string_view text, DomainNodeWentOnline& out);
Error FromJSON(std::string_view text, DomainNodeWentOffline& out);
Error FromJSON(std::string_view text, ContainerModifyStatusEvent& out);
Error FromJSON(std::string_view text, CamerasConfigChangedEvent& out);
Error FromJSON(std::string_view text, AddMobileDeviceToIgnoreListEvent& out);
Error FromJSON(std::string_view text, DeviceUnregisteredEvent& out);
Error FromJSON(std::string_view text, ContainerModifyMessage& out);

}  // namespace zc::model
