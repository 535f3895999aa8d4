#include "cloud/configsync/handlers/convert.h"

namespace zc::configsync::handlers {

bp::CameraExternal ToCameraExternal(const CFCamera& c) {
  bp::CameraExternal out;
  out.AccessPoint = c.AccessPoint;
  out.Coords.Lat = c.GeoLatitude.value_or(0);
  out.Coords.Lng = c.GeoLongitude.value_or(0);
  out.DomainId = c.DomainID;
  out.Name = c.DisplayName.value_or("");
  return out;
}

std::vector<bp::ShortGroup> ToShortGroups(const std::vector<GroupShortInfo>& groups) {
  std::vector<bp::ShortGroup> out;
  out.reserve(groups.size());
  for (const auto& g : groups) out.push_back({g.DomainID, g.GroupID, g.GroupName});
  return out;
}

bp::Group ToGroup(const CFGroup& g) {
  bp::Group out;
  out.Description = g.Description.value_or("");
  out.GroupId = g.GroupID;
  if (!g.Groups.empty()) out.Groups = g.Groups;
  out.Name = g.Name.value_or("");
  out.Parent = g.Parent.value_or("");
  return out;
}

bp::Detector ToDetector(const CFDetector& d) {
  bp::Detector out;
  out.AccessPoint = d.AccessPoint.value_or("");
  out.CameraAccessPoint = d.CameraAccessPoint.value_or("");
  out.CreatedTime = d.Created;
  out.NodeName = d.NodeName;
  out.Type = d.DetectorType;
  out.VmsUid = d.VmsUid;
  return out;
}

bp::Archive ToArchive(const CFArchive& a) {
  bp::Archive out;
  out.CreatedTime = a.Created;
  out.DisplayID = a.DisplayID.value_or("");
  out.NodeName = a.NodeName;
  out.SizeGB = a.Size.value_or(0);
  out.VmsUid = a.VmsUid;
  return out;
}

namespace {

bp::Camera Common(const CFCamera& c) {
  bp::Camera out;
  out.AccessPoint = c.AccessPoint;
  out.Comment = c.Comment.value_or("");
  out.CreatedTime = c.Created;
  out.DisplayId = c.DisplayID;
  out.DisplayName = c.DisplayName.value_or("");
  out.GeoAzimuth = c.GeoAzimuth.value_or(0);
  out.GeoLatitude = c.GeoLatitude.value_or(0);
  out.GeoLongitude = c.GeoLongitude.value_or(0);
  out.IpAddress = c.IpAddress.value_or("");
  out.Model = c.Model;
  out.NodeName = c.NodeName.value_or("");
  out.Vendor = c.Vendor;
  out.Version = c.Version.value_or("");
  out.VmsUid = c.VmsUid.value_or("");
  return out;
}

}  // namespace

bp::Camera ToCamera(const CameraResponse& c) {
  bp::Camera out = Common(c);
  out.CountStreams = c.CountStreams;
  out.SerialNumber = c.SerialNumber.value_or("");
  for (const auto& d : c.Detectors) out.Detectors.push_back(ToDetector(d));
  out.Groups = ToShortGroups(c.Groups);
  return out;
}

bp::Camera ToObjectCamera(const CFCamera& c) {
  bp::Camera out = Common(c);
  out.GroupIds = c.GroupsIDs;
  return out;
}

bp::DomainObjects ToDomainObjects(const service::Service::Objects& o) {
  bp::DomainObjects out;
  if (!o.Archives.empty()) {
    out.Archives.emplace();
    for (const auto& a : o.Archives) out.Archives->push_back(ToArchive(a));
  }
  if (!o.Cameras.empty()) {
    out.Cameras.emplace();
    for (const auto& c : o.Cameras) out.Cameras->push_back(ToObjectCamera(c));
  }
  if (!o.Detectors.empty()) {
    out.Detectors.emplace();
    for (const auto& d : o.Detectors) out.Detectors->push_back(ToDetector(d));
  }
  return out;
}

bp::DomainObjectsAmount ToObjectsAmount(const ObjectsAmounts& amounts) {
  bp::DomainObjectsAmount out;
  for (const auto& [domain, nodes] : amounts) {
    bp::DomainObjectsAmountItem item;
    item.DomainId = domain;
    for (const auto& [name, a] : nodes) {
      bp::NodeAmountItem n;
      n.Name = name;
      auto& amount = n.Amount.emplace();
      amount.Archives = a.Archives;
      amount.Cameras = a.Cameras;
      if (a.Detectors) {
        amount.Detectors.Total = a.Detectors->Total;
        for (const auto& t : a.Detectors->Types) amount.Detectors.Types.push_back({t.Amount, t.DetectorType});
      }
      item.Nodes.push_back(std::move(n));
    }
    out.push_back(std::move(item));
  }
  return out;
}

namespace {

model::units::RemoteUnitArray Units(const std::optional<std::vector<bp::Unit>>& units) {
  model::units::RemoteUnitArray out;
  if (!units) return out;
  out.reserve(units->size());
  for (const auto& u : *units) {
    if (u.Detector) {
      auto d = std::make_shared<model::units::RemoteDetector>();
      d->Data = {u.Uid, u.Type};
      d->DetectorType = u.Detector->DetectorType;
      d->CameraAccessPoint = u.Detector->CameraAccessPoint;
      d->AccessPoint = u.Detector->AccessPoint;
      out.push_back(std::move(d));
    } else if (u.Archive) {
      auto a = std::make_shared<model::units::RemoteArchive>();
      a->Data = {u.Uid, std::string(kUnitTypeArchive)};
      a->Size = u.Archive->Size;
      a->DisplayID = u.Archive->DisplayID;
      out.push_back(std::move(a));
    } else {
      out.push_back(nullptr);  // an entry of no kind, which the unit sync ignores
    }
  }
  return out;
}

}  // namespace

model::units::RemoteUnitDiff ToRemoteUnitDiff(const bp::UnitDiffs& body) {
  model::units::RemoteUnitDiff d;
  d.NodeName = body.NodeName;
  d.NotCached = body.NotCache;
  d.Added = Units(body.Added);
  d.Changed = Units(body.Changed);
  d.Removed = Units(body.Removed);
  return d;
}

}  // namespace zc::configsync::handlers
