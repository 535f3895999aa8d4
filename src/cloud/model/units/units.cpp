/*
 * Lets two snapshots of mirrored units be compared: a dynamic cast tests the kind first, then one
 * field decides whether they differ.
 */
#include "cloud/model/units/units.h"

namespace zc::model::units {

// DisplayID and the Data fields take no part, so a changed uid alone is no difference.
bool RemoteArchive::DiffersFrom(const RemoteUnit& other) const {
  const auto* a = dynamic_cast<const RemoteArchive*>(&other);
  return a == nullptr || a->Size != Size;
}

bool RemoteDetector::DiffersFrom(const RemoteUnit& other) const {
  const auto* d = dynamic_cast<const RemoteDetector*>(&other);
  return d == nullptr || d->DetectorType != DetectorType;
}

}  // namespace zc::model::units
