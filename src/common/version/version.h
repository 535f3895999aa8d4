// The build's version information, fixed when the program is built.
#pragma once

#include <string>

namespace zc::version {

struct VersionInfo {
  std::string PlanKey;         // the build plan's key
  std::string BranchName;      // the source branch
  std::string BuildNumber;     // the build number
  std::string RevisionNumber;  // the full source revision hash
  std::string Version;         // "1.0"
};

struct VersionInfoShort {
  std::string BranchName;
  std::string BuildNumber;
};

// Built once on first use (thread-safe) and shared read-only afterwards.
const VersionInfo& GetVersionInfo();
const VersionInfoShort& GetVersionInfoShort();

// JSON with the field names as keys: {"PlanKey":...,"BranchName":...,...}.
std::string ToJSON(const VersionInfo& v);
std::string ToJSON(const VersionInfoShort& v);

}  // namespace zc::version
