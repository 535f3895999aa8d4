// The configuration sync service's mirror of what each domain's VMS servers hold: cameras,
// camera groups, archives and detectors (units), the record of the sync runs and the users'
// layouts, with their column forms; the per-node counts the service answers, the queries'
// parameters and the unit statistics it publishes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/json/record.h"
#include "common/pg/record.h"
#include "common/time/time.h"

namespace zc::configsync {

// One mirrored VMS camera (cf_cameras). A camera is identified within its domain by its access
// point; ID is the row key, made when the camera is first mirrored.
struct CFCamera {
  std::string ID;  // canonical UUID text
  std::optional<std::string> VmsUid;
  std::optional<std::string> NodeName;
  int64_t DomainID = 0;
  std::string AccessPoint;
  std::string DisplayID;
  std::optional<std::string> DisplayName;
  std::optional<std::string> Comment;
  std::vector<std::string> GroupsIDs;  // NULL reads as an empty list
  std::optional<double> GeoLatitude;
  std::optional<double> GeoLongitude;
  std::optional<double> GeoAzimuth;
  std::string Model;
  std::string Vendor;
  std::optional<std::string> Version;
  std::optional<std::string> IpAddress;
  std::optional<std::string> SerialNumber;
  int64_t CountStreams = 0;
  std::optional<bool> Enabled;
  Time Created;
  Time Updated;
};

// One mirrored camera group (cf_groups), identified within its domain by its VMS group id.
struct CFGroup {
  std::string ID;
  int64_t DomainID = 0;
  std::string GroupID;
  std::optional<std::string> Name;
  std::optional<std::string> Description;
  std::optional<std::string> Parent;  // the parent's group id; empty for a top group
  std::vector<std::string> Groups;    // the child group ids as the agent lists them
  Time Created;
  Time Updated;
};

// What archives and detectors share: the unit type and the unit's uid in the VMS.
class CFUnit {
 public:
  virtual ~CFUnit() = default;
  virtual std::string GetType() const = 0;
  virtual std::string GetUid() const = 0;
};

inline constexpr std::string_view kUnitTypeArchive = "MultimediaStorage";
inline constexpr std::string_view kUnitTypeAVDetector = "AVDetector";
inline constexpr std::string_view kUnitTypeAppDataDetector = "AppDataDetector";
inline bool IsDetectorType(std::string_view t) { return t == kUnitTypeAVDetector || t == kUnitTypeAppDataDetector; }

// One archive (storage unit) of a node (cf_archives).
struct CFArchive final : CFUnit {
  std::string ID;
  int64_t DomainID = 0;
  std::optional<std::string> DisplayID;
  std::string VmsUid;
  std::string NodeName;
  std::optional<int64_t> Size;  // in the unit the VMS reports
  Time Created;
  Time Updated;

  std::string GetType() const override { return std::string(kUnitTypeArchive); }
  std::string GetUid() const override { return VmsUid; }
};

// One detector of a node (cf_detectors).
struct CFDetector final : CFUnit {
  std::string ID;
  int64_t DomainID = 0;
  std::string VmsUid;
  std::string NodeName;
  std::string Type;          // "AVDetector" or "AppDataDetector"
  std::string DetectorType;  // what it detects
  std::optional<std::string> CameraAccessPoint;
  std::optional<std::string> AccessPoint;
  Time Created;
  Time Updated;

  std::string GetType() const override { return Type; }
  std::string GetUid() const override { return VmsUid; }
};

using CFUnitPtr = std::shared_ptr<CFUnit>;
using CFUnits = std::vector<CFUnitPtr>;

// One applied camera or group sync run that changed something (cf_syncs).
struct CFSync {
  std::string ID;
  int64_t DomainID = 0;
  Time Started;
  Time Finished;
  int64_t Added = 0;
  int64_t Changed = 0;
  int64_t Removed = 0;
};

// One user's layout (cf_layouts): an opaque JSON object keyed by its member "id".
struct CFUserLayout {
  std::string ID;
  int64_t UserID = 0;
  std::string Data;  // the object as JSON text
};

struct GroupShortInfo {
  std::string GroupID;    // group_id
  std::string GroupName;  // group_name
  int64_t DomainID = 0;   // domain_id
};

// A camera with its detectors and groups, as the camera query answers it.
struct CameraResponse : CFCamera {
  std::vector<CFDetector> Detectors;
  std::vector<GroupShortInfo> Groups;
};

// A camera's access point, display id and name with the groups that hold it.
struct CFCameraGroups {
  std::string AccessPoint;
  std::string DisplayID;
  std::string DisplayName;
  std::vector<GroupShortInfo> Groups;
};

// Rows of the count queries.
struct CFObjectsAmountDB {
  int64_t DomainID = 0;
  std::string NodeName;
  int64_t Count = 0;
};
struct CFDetectorTypesAmountDB {
  int64_t DomainID = 0;
  std::string DetectorType;
  std::string NodeName;
  int64_t Amount = 0;
};

// The counts of one node.
struct VMSDetectorTypesAmount {
  std::string DetectorType;
  int64_t Amount = 0;
};
struct VMSDetectorsAmount {
  int64_t Total = 0;
  std::vector<VMSDetectorTypesAmount> Types;
};
struct VMSObjectsAmount {
  int64_t Cameras = 0;
  int64_t Archives = 0;  // the sum of the node's archive sizes
  std::optional<VMSDetectorsAmount> Detectors;
};
// Domain id -> node name -> counts.
using ObjectsAmounts = std::map<int64_t, std::map<std::string, VMSObjectsAmount>>;

struct GetCamerasFilters {
  std::optional<std::string> DisplayID;
  std::optional<std::vector<std::string>> AccessPoints;
};

struct GetCamerasParams {
  std::optional<GetCamerasFilters> Filters;
  int64_t DomainID = 0;
  std::vector<int64_t> DomainIDs;
  std::optional<std::string> NodeName;
  std::vector<std::string> Include;
};

struct QueryParamsGetCamerasList {
  std::optional<std::string> SearchName;
  bool EnabledOnly = false;
};

// One statistic of one node, published on "zd.reroz.unit".
struct UnitStatistics {
  std::string EventType;  // "unit.statistics.success"
  int64_t DomainID = 0;
  std::string UnitType;       // "unit.type.camera", "unit.type.archive", "unit.type.detector"
  std::string NodeName;
  std::string ParameterName;  // "unit.parameter.name.camera", "unit.parameter.name.archive" or a detector type
  int64_t ParameterValue = 0;
  Time Timestamp;
};
// The record printed with its field names, for the log.
std::string FormatUnitStatistics(const UnitStatistics& s);

struct GroupsConfigChangedEvent {
  int64_t DomainID = 0;  // "domainId"
};

// ---- the group tree ----

// A node of a domain's group tree; children in the order they were added.
class GroupNode {
 public:
  std::string GroupID;
  std::string Name;

  // Whether this node or one below it has the id (false for an absent node).
  static bool HasChild(const GroupNode* n, std::string_view id);
  // This node or the first one below it with the id, depth first; null when none.
  static const GroupNode* FindNode(const GroupNode* n, std::string_view id);
  const std::vector<GroupNode*>& Children() const { return children_; }

 private:
  friend class CFGroupTree;
  std::vector<GroupNode*> children_;
  // The tree's bookkeeping: how many parents link the node, and the node's set of linked nodes
  // (a disjoint-set forest) while every node has at most one parent.
  int parents_ = 0;
  GroupNode* set_ = this;
  size_t set_size_ = 1;
};

// A domain's camera groups linked by their parents, built from the stored groups in the order
// they are listed; the last group without a parent is the root.
class CFGroupTree {
 public:
  void Add(const CFGroup& g);
  // The node with the id under the root; null for an absent tree, a tree without root or an id
  // that is not reachable from the root.
  static const GroupNode* FindNode(const CFGroupTree* t, std::string_view id);
  // The first child of the root that holds one of the ids (tried in order); the root when no id
  // is found; an empty node when the tree has no root; null for an absent tree.
  static const GroupNode* FindFirstLevel(const CFGroupTree* t, const std::vector<std::string>& ids);
  const GroupNode* Root() const { return root_; }

 private:
  GroupNode* nodeFor(const std::string& id);
  // Whether linking node below p would put node below itself.
  bool closesLoop(GroupNode* node, GroupNode* p);
  // What the look-ups read, made once after the last Add: the nodes the root reaches, each with
  // the first child of the root (in order) it lies under.
  void index() const;

  // The look-ups go by id through the map and the index, so that a site's deep or wide tree
  // costs one walk, not one per look-up.
  std::unordered_map<std::string, std::unique_ptr<GroupNode>> nodes_;
  GroupNode* root_ = nullptr;
  GroupNode empty_;
  // Once a node has two parents the links no longer form a forest, and loops are looked for by
  // a walk.
  bool shared_children_ = false;
  mutable bool indexed_ = false;
  mutable std::unordered_map<const GroupNode*, const GroupNode*> first_level_;
};

// ---- access points ----

// Everything before the last ":" of an access point of three or more ":"-separated parts (the
// part that all streams of one camera share). Fails with "unexpected access point format for: %s".
Result<std::string> GetAccessPointCommonPart(std::string_view access_point);

// The key of a layout object: its member "id" parsed as a UUID (canonical, in braces, behind
// "urn:uuid:" or 32 hexadecimal digits) in canonical lower-case form. Errors: "id not found",
// "bad id format: %w".
Result<std::string> ParseLayoutUUID(std::string_view text);

}  // namespace zc::configsync

template <>
struct zc::pg::Columns<zc::configsync::CFCamera> {
  using T = zc::configsync::CFCamera;
  static constexpr auto fields = zc::Fields(
      Col("id", &T::ID), Col("vms_uid", &T::VmsUid), Col("node_name", &T::NodeName), Col("domain_id", &T::DomainID),
      Col("access_point", &T::AccessPoint), Col("display_id", &T::DisplayID), Col("display_name", &T::DisplayName),
      Col("comment", &T::Comment), Col("group_ids", &T::GroupsIDs), Col("geo_latitude", &T::GeoLatitude),
      Col("geo_longitude", &T::GeoLongitude), Col("geo_azimuth", &T::GeoAzimuth), Col("model", &T::Model),
      Col("vendor", &T::Vendor), Col("version", &T::Version), Col("ip_address", &T::IpAddress),
      Col("serial_number", &T::SerialNumber), Col("count_streams", &T::CountStreams, kNullAsZero),
      Col("enabled", &T::Enabled), Col("created", &T::Created), Col("updated", &T::Updated));
};
template <>
struct zc::pg::Columns<zc::configsync::CFGroup> {
  using T = zc::configsync::CFGroup;
  static constexpr auto fields = zc::Fields(Col("id", &T::ID), Col("domain_id", &T::DomainID),
                                            Col("group_id", &T::GroupID), Col("name", &T::Name),
                                            Col("description", &T::Description), Col("parent", &T::Parent),
                                            Col("groups", &T::Groups), Col("created", &T::Created),
                                            Col("updated", &T::Updated));
};
template <>
struct zc::pg::Columns<zc::configsync::CFArchive> {
  using T = zc::configsync::CFArchive;
  static constexpr auto fields =
      zc::Fields(Col("id", &T::ID), Col("domain_id", &T::DomainID), Col("display_id", &T::DisplayID),
                 Col("vms_uid", &T::VmsUid), Col("node_name", &T::NodeName), Col("size", &T::Size),
                 Col("created", &T::Created), Col("updated", &T::Updated));
};
template <>
struct zc::pg::Columns<zc::configsync::CFDetector> {
  using T = zc::configsync::CFDetector;
  static constexpr auto fields = zc::Fields(
      Col("id", &T::ID), Col("domain_id", &T::DomainID), Col("vms_uid", &T::VmsUid), Col("node_name", &T::NodeName),
      Col("type", &T::Type), Col("detector_type", &T::DetectorType),
      Col("camera_access_point", &T::CameraAccessPoint), Col("access_point", &T::AccessPoint),
      Col("created", &T::Created), Col("updated", &T::Updated));
};
template <>
struct zc::pg::Columns<zc::configsync::CFSync> {
  using T = zc::configsync::CFSync;
  static constexpr auto fields =
      zc::Fields(Col("id", &T::ID), Col("domain_id", &T::DomainID), Col("started", &T::Started),
                 Col("finished", &T::Finished), Col("added", &T::Added), Col("changed", &T::Changed),
                 Col("removed", &T::Removed));
};
template <>
struct zc::pg::Columns<zc::configsync::CFUserLayout> {
  using T = zc::configsync::CFUserLayout;
  static constexpr auto fields = zc::Fields(Col("id", &T::ID), Col("user_id", &T::UserID), Col("data", &T::Data));
};
template <>
struct zc::pg::Columns<zc::configsync::GroupShortInfo> {
  using T = zc::configsync::GroupShortInfo;
  static constexpr auto fields =
      zc::Fields(Col("group_id", &T::GroupID), Col("group_name", &T::GroupName), Col("domain_id", &T::DomainID));
};
template <>
struct zc::pg::Columns<zc::configsync::CFObjectsAmountDB> {
  using T = zc::configsync::CFObjectsAmountDB;
  static constexpr auto fields =
      zc::Fields(Col("domain_id", &T::DomainID), Col("node_name", &T::NodeName), Col("count", &T::Count));
};
template <>
struct zc::pg::Columns<zc::configsync::CFDetectorTypesAmountDB> {
  using T = zc::configsync::CFDetectorTypesAmountDB;
  static constexpr auto fields = zc::Fields(Col("domain_id", &T::DomainID), Col("detector_type", &T::DetectorType),
                                            Col("node_name", &T::NodeName), Col("amount", &T::Amount));
};

template <>
struct zc::json::Describe<zc::configsync::UnitStatistics> {
  using T = zc::configsync::UnitStatistics;
  static constexpr auto fields =
      zc::Fields(Field("event_type", &T::EventType), Field("domain_id", &T::DomainID), Field("unit_type", &T::UnitType),
                 Field("node_name", &T::NodeName), Field("parameter_name", &T::ParameterName),
                 Field("parameter_value", &T::ParameterValue), Field("timestamp", &T::Timestamp));
};
template <>
struct zc::json::Describe<zc::configsync::GroupsConfigChangedEvent> {
  static constexpr auto fields = zc::Fields(Field("domainId", &zc::configsync::GroupsConfigChangedEvent::DomainID));
};
