// What a site's agent reports through the agent API and the back end keeps of it: a node's
// backup archive, the cameras and camera groups of a domain or node, the domain's VMS nodes, and
// a change of a device camera's name or credentials.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/time/time.h"

namespace zc::model {

// A backup archive made by one VMS node.
struct NodeBackupInfo {
  std::string NodeName;
  std::string FileName;
  int64_t SizeBytes = 0;
  Time CreatedUTC{};
  std::string HashMD5Base64;  // Base64 of the MD5 digest of the archive
};

// A camera as a VMS reports it; ID, DomainID, Created and Updated are filled by the caller.
struct RemoteCamera {
  int64_t ID = 0;
  int64_t DomainID = 0;
  std::string VMSUid;
  std::string NodeName;
  std::string DisplayID;
  std::string AccessPoint;
  std::string DisplayName;
  std::string Comment;
  std::vector<std::string> GroupsIDs;
  double GeoLatitude = 0;
  double GeoLongitude = 0;
  double GeoAzimuth = 0;
  std::string Model;
  std::string Vendor;
  std::string Version;
  std::string IpAddress;
  std::string SerialNumber;
  int64_t CountStreams = 0;
  std::optional<bool> Enabled;
  Time Created{};
  Time Updated{};
};
using RemoteCameras = std::vector<RemoteCamera>;

// A camera group as a VMS reports it.
struct RemoteGroup {
  std::string GroupID;
  std::string Name;
  std::string Description;
  std::string Parent;
  std::vector<std::string> Groups;
};
using RemoteGroups = std::vector<RemoteGroup>;

// One node of a domain's VMS; State is the agent's number, passed on unchanged.
struct VMSDomainNode {
  std::string Name;
  std::string DisplayName;
  int32_t State = 0;
};

// A change of a device camera on its VMS.
struct ChangeDeviceCameraParams {
  std::string Uid;
  std::string DisplayName;
  std::string Login;
  std::string Password;
  std::string IPAddress;
  int Port = 0;
};

}  // namespace zc::model
