// The mirror's records in the API's wire form, and the pushed units in the service's form.
#pragma once

#include <vector>

#include "cloud/configsync/handlers/boilerplate/api.h"
#include "cloud/configsync/service/service.h"

namespace zc::configsync::handlers {

namespace bp = zc::configsync::boilerplate;

bp::CameraExternal ToCameraExternal(const CFCamera& c);
std::vector<bp::ShortGroup> ToShortGroups(const std::vector<GroupShortInfo>& groups);
bp::Group ToGroup(const CFGroup& g);
bp::Detector ToDetector(const CFDetector& d);
bp::Archive ToArchive(const CFArchive& a);
// As GET /internal/cameras writes it: with countStreams, serialNumber, detectors and groups.
bp::Camera ToCamera(const CameraResponse& c);
// As GET /internal/objects writes it: with groupIds.
bp::Camera ToObjectCamera(const CFCamera& c);
bp::DomainObjects ToDomainObjects(const service::Service::Objects& o);
bp::DomainObjectsAmount ToObjectsAmount(const ObjectsAmounts& amounts);
// A unit with a detector part is a detector (its archive part ignored), else one with an
// archive part an archive of type "MultimediaStorage"; a unit with neither is an empty entry.
model::units::RemoteUnitDiff ToRemoteUnitDiff(const bp::UnitDiffs& body);

}  // namespace zc::configsync::handlers
