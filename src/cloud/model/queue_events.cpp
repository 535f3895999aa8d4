#include "cloud/model/queue_events.h"

#include <set>
#include <utility>

#include "common/json/codec.h"

namespace zj = zc::json;
using zc::json::Field;
using zc::json::kOmitEmpty;

#define ZC_DESCRIBE(Type, ...)                             \
  template <>                                              \
  struct zc::json::Describe<zc::model::Type> {             \
    using T = zc::model::Type;                             \
    static constexpr auto fields = zc::Fields(__VA_ARGS__); \
  };

ZC_DESCRIBE(DomainWentOnline, Field("domainId", &T::DomainID), Field("vmsVersionInfo", &T::VMSVersionInfo),
            Field("started", &T::Started), Field("serverName", &T::ServerName))
ZC_DESCRIBE(DomainNodeWentOnline, Field("domainId", &T::DomainID), Field("nodeName", &T::NodeName),
            Field("zrpAgentVersion", &T::ZrpAgentVersion))
ZC_DESCRIBE(DomainNodeWentOffline, Field("domainId", &T::DomainID), Field("closed", &T::Closed),
            Field("serverName", &T::ServerName))
ZC_DESCRIBE(EventMeta, Field("traceParent", &T::TraceParent))
ZC_DESCRIBE(VideoDeviceChannelData, Field("videoDeviceChannelID", &T::VideoDeviceChannelID),
            Field("vms_uid", &T::VmsUID))
ZC_DESCRIBE(VideoDeviceData, Field("videoDeviceID", &T::VideoDeviceID), Field("vms_uid", &T::VmsUID),
            Field("videoDeviceChannels", &T::Channels))
ZC_DESCRIBE(ContainerModifyStatusEvent, Field("containerId", &T::ContainerID),
            Field("containerTempId", &T::ContainerTempID), Field("event", &T::EventType),
            Field("error_key", &T::ErrorKey), Field("error_description", &T::ErrorDescription),
            Field("video_devices", &T::VideoDevices), Field("meta", &T::Meta))
ZC_DESCRIBE(CamerasConfigChangedEvent, Field("domainId", &T::DomainID))
ZC_DESCRIBE(AddMobileDeviceToIgnoreListEvent, Field("UniqueKeyToIgnore", &T::UniqueKeyToIgnore))
ZC_DESCRIBE(DeviceUnregisteredEvent, Field("UserDeviceToken", &T::UserDeviceToken))
ZC_DESCRIBE(DomainSiteModifyMessage, Field("command", &T::Command), Field("clusterName", &T::ClusterName),
            Field("vmsNodeName", &T::VMSNodeName), Field("siteId", &T::SiteID), Field("groupName", &T::GroupName),
            Field("newGroupName", &T::NewGroupName))
ZC_DESCRIBE(VirtualResource, Field("amount", &T::Amount), Field("type", &T::Type))
ZC_DESCRIBE(NomadResources, Field("cpuMHz", &T::Cpumhz, kOmitEmpty), Field("memoryMB", &T::MemoryMB, kOmitEmpty),
            Field("networkMbits", &T::NetworkMbits, kOmitEmpty), Field("basePort", &T::BasePort, kOmitEmpty),
            Field("portSpan", &T::PortSpan, kOmitEmpty), Field("virtualResources", &T::VirtualResources))
ZC_DESCRIBE(ContainerResources, Field("CPUPercent", &T::CPUPercent), Field("ArchiveSize", &T::ArchiveSize),
            Field("AddVolumeSize", &T::AddVolumeSize), Field("NodeResources", &T::NodeResources))
ZC_DESCRIBE(VideoDeviceChannelParamsForMessage, Field("videoDeviceChannelID", &T::ID),
            Field("videoDeviceChannelName", &T::VideoDeviceChannelName),
            Field("videoDeviceChannelVmsID", &T::VideoDeviceChannelVmsUID))
ZC_DESCRIBE(VideoDeviceParamsForMessage, Field("videoDeviceID", &T::VideoDeviceID),
            Field("videoDeviceName", &T::VideoDeviceName),
            Field("videoDeviceArchiveDepthDays", &T::VideoDeviceArchiveDepthDays),
            Field("videoDeviceCurentArchiveDepthDays", &T::VideoDeviceCurrentArchiveDepthDays),
            Field("videoDeviceVmsID", &T::VideoDeviceVmsUID), Field("videoDeviceType", &T::VideoDeviceType),
            Field("videoDeviceChannelsCount", &T::VideoDeviceChannelsCount),
            Field("videoDeviceChannels", &T::VideoDeviceChannels))
ZC_DESCRIBE(VideoDevicesParams, Field("addedDevices", &T::AddedDevices), Field("removedDevices", &T::RemovedDevices),
            Field("updatedDevices", &T::UpdatedDevices))
ZC_DESCRIBE(ContainerParamsForMessage, Field("containerID", &T::ContainerID),
            Field("currentContainerTempID", &T::CurrentContainerTempID), Field("vmsNodeName", &T::VMSNodeName),
            Field("vmsGroupName", &T::VMSGroupName), Field("vmsGroupNewName", &T::VMSGroupNewName),
            Field("switchStatus", &T::SwitchStatus), Field("currentArchiveSize", &T::CurrentArchiveSize),
            Field("resources", &T::Resources), Field("maxArchiveDepthInContainer", &T::MaxArchiveDepthInContainer),
            Field("maxArchiveDepthInDomain", &T::MaxArchiveDepthInDomain),
            Field("archiveEncryptionPassword", &T::ArchiveEncryptionPassword),
            Field("videoDevicesParams", &T::VideoDevicesParams))
ZC_DESCRIBE(ContainerModifyMessage, Field("command", &T::Command), Field("clusterName", &T::ClusterName),
            Field("rerozDomainToken", &T::RerozDomainToken), Field("DomainArchivePath", &T::DomainArchivePath),
            Field("vmsDomainName", &T::VMSDomainName, kOmitEmpty),
            Field("wmsExistNodeName", &T::VMSExistNodeName, kOmitEmpty),
            Field("containers_params", &T::ContainersParams), Field("meta", &T::Meta))

#undef ZC_DESCRIBE

ZC_JSON_INSTANTIATE(zc::model::DomainWentOnline);
ZC_JSON_INSTANTIATE(zc::model::DomainNodeWentOnline);
ZC_JSON_INSTANTIATE(zc::model::DomainNodeWentOffline);
ZC_JSON_INSTANTIATE(zc::model::ContainerModifyStatusEvent);
ZC_JSON_INSTANTIATE(zc::model::CamerasConfigChangedEvent);
ZC_JSON_INSTANTIATE(zc::model::AddMobileDeviceToIgnoreListEvent);
ZC_JSON_INSTANTIATE(zc::model::DeviceUnregisteredEvent);
ZC_JSON_INSTANTIATE(zc::model::DomainSiteModifyMessage);
ZC_JSON_INSTANTIATE(zc::model::ContainerModifyMessage);

namespace zc::model {

#define ZC_FORMS(Type)                                                                          \
  std::string ToJSON(const Type& e) { return zj::Marshal(e); }                                 \
  Error FromJSON(std::string_view text, Type& out) { return zj::UnmarshalInto(text, out); }

ZC_FORMS(DomainWentOnline)
ZC_FORMS(DomainNodeWentOnline)
ZC_FORMS(DomainNodeWentOffline)
ZC_FORMS(ContainerModifyStatusEvent)
ZC_FORMS(CamerasConfigChangedEvent)
ZC_FORMS(AddMobileDeviceToIgnoreListEvent)
ZC_FORMS(DeviceUnregisteredEvent)
ZC_FORMS(ContainerModifyMessage)
#undef ZC_FORMS

std::string ToJSON(const DomainSiteModifyMessage& e) { return zj::Marshal(e); }


bool NomadResources::Empty() const { return Cpumhz == 0 && MemoryMB == 0 && NetworkMbits == 0; }

NomadResources& NomadResources::SetCPU(int64_t mhz) {
  Cpumhz = mhz;
  return *this;
}

NomadResources& NomadResources::SetPortSpan(int64_t span) {
  PortSpan = span;
  return *this;
}

NomadResources& NomadResources::SetMemoryMB(int64_t mb) {
  MemoryMB = mb;
  return *this;
}

NomadResources& NomadResources::SetVirtualResources(std::optional<std::vector<VirtualResource>> resources) {
  VirtualResources = std::move(resources);
  return *this;
}

NomadResources& NomadResources::ReplaceIfBigger(const NomadResources* other) {
  if (other == nullptr) return *this;
  auto take = [](int64_t& ours, int64_t theirs) {
    if (theirs != 0 && theirs > ours) ours = theirs;
  };
  take(Cpumhz, other->Cpumhz);
  take(MemoryMB, other->MemoryMB);
  take(NetworkMbits, other->NetworkMbits);
  return *this;
}

bool NomadResources::IsEqualTo(const NomadResources& other) const {
  return Cpumhz == other.Cpumhz && MemoryMB == other.MemoryMB && NetworkMbits == other.NetworkMbits &&
         BasePort == other.BasePort && PortSpan == other.PortSpan;
}

bool NomadResources::IsEqualToVurtualResources(const NomadResources& other) const {
  static const std::vector<VirtualResource> kNone;
  const auto& ours = VirtualResources ? *VirtualResources : kNone;
  const auto& theirs = other.VirtualResources ? *other.VirtualResources : kNone;
  if (ours.size() != theirs.size()) return false;
  std::set<std::pair<int64_t, std::string_view>> have;
  for (const auto& r : ours) have.emplace(r.Amount, r.Type);
  for (const auto& r : theirs) {
    if (!have.contains({r.Amount, r.Type})) return false;
  }
  return true;
}

NomadResources& NomadResources::Replace(const NomadResources& other) {
  if (&other != this) *this = other;
  return *this;
}

}  // namespace zc::model
