// Units mirrored from VMS servers (archives, detectors) and the difference between two
// snapshots of them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zc::model::units {

class RemoteUnit {
 public:
  virtual ~RemoteUnit() = default;
  virtual bool DiffersFrom(const RemoteUnit& other) const = 0;
  virtual std::string GetType() const = 0;
  virtual std::string GetUid() const = 0;
};

struct RemoteUnitData {
  std::string Uid;   // uid
  std::string Type;  // type
};

class RemoteArchive final : public RemoteUnit {
 public:
  RemoteUnitData Data;
  int64_t Size = 0;
  std::string DisplayID;

  // Differs when the other unit is no archive or its size differs.
  bool DiffersFrom(const RemoteUnit& other) const override;
  std::string GetType() const override { return Data.Type; }
  std::string GetUid() const override { return Data.Uid; }
  int64_t GetSize() const { return Size; }
};

class RemoteDetector final : public RemoteUnit {
 public:
  RemoteUnitData Data;
  std::string DetectorType;
  std::string CameraAccessPoint;
  std::string AccessPoint;

  // Differs when the other unit is no detector or its detector type differs.
  bool DiffersFrom(const RemoteUnit& other) const override;
  std::string GetType() const override { return Data.Type; }
  std::string GetUid() const override { return Data.Uid; }
  const std::string& GetDetectorType() const { return DetectorType; }
  const std::string& GetAccessPoint() const { return AccessPoint; }
  const std::string& GetCameraAccessPoint() const { return CameraAccessPoint; }
};

using RemoteUnitArray = std::vector<std::shared_ptr<RemoteUnit>>;

struct RemoteUnitDiff {
  std::string NodeName;
  bool NotCached = false;
  RemoteUnitArray Added;
  RemoteUnitArray Changed;
  RemoteUnitArray Removed;

  bool IsEmpty() const { return Added.empty() && Changed.empty() && Removed.empty(); }
};

}  // namespace zc::model::units
