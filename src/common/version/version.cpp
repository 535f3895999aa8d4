#include "common/version/version.h"

#include "common/buildinfo/buildinfo.h"
#include "common/log.h"

namespace zc::version {
namespace {

void AppendMember(std::string& out, const char* key, const std::string& value) {
  out += out.size() > 1 ? "," : "";
  zc::log::AppendJSONString(out, key);
  out += ':';
  zc::log::AppendJSONString(out, value);
}

}  // namespace

const VersionInfo& GetVersionInfo() {
  static const VersionInfo info{std::string(buildinfo::PlanKey()), std::string(buildinfo::RepositoryBranch()),
                               std::string(buildinfo::BuildNumber()), std::string(buildinfo::RepositoryRevision()),
                               std::string(buildinfo::Version())};
  return info;
}

const VersionInfoShort& GetVersionInfoShort() {
  static const VersionInfoShort info{GetVersionInfo().BranchName, GetVersionInfo().BuildNumber};
  return info;
}

std::string ToJSON(const VersionInfo& v) {
  std::string out = "{";
  AppendMember(out, "PlanKey", v.PlanKey);
  AppendMember(out, "BranchName", v.BranchName);
  AppendMember(out, "BuildNumber", v.BuildNumber);
  AppendMember(out, "RevisionNumber", v.RevisionNumber);
  AppendMember(out, "Version", v.Version);
  return out + "}";
}

std::string ToJSON(const VersionInfoShort& v) {
  std::string out = "{";
  AppendMember(out, "BranchName", v.BranchName);
  AppendMember(out, "BuildNumber", v.BuildNumber);
  return out + "}";
}

}  // namespace zc::version
